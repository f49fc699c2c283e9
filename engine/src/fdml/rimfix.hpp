// The rim fix: the post stage that lifts the dark rims and holes a star-removal network leaves where it
// took stars out, back towards the local background, inside the removed-star footprint and on 64-px cells
// that hold rim pixels. Also its noise and level maps on 32-px cells and the exact fast median.
//
// Planes are f32, row-major, w x h, index y * w + x. Byte planes hold one byte per pixel. Sky flags are the
// active sky mask of the frame (a byte equal to 1 marks sky), or none. Every operation here gives the same
// bytes for any number of worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillan::rimfix {

using Plane = std::vector<float>;
using Bytes = std::vector<std::uint8_t>;

// ---- noise and level maps ----------------------------------------------------------------------------

// A robust sigma map of a zero-centred plane: 1.4826 times the lower median of |x| per 32 x 32 cell
// (edge cells repeat their last row and column; with sky flags only sky positions count and cells of at
// most 63 of them are filled from their neighbours), 3 x 3 box mean of the grid, bilinear to w x h, floored
// at 0.3 times the median of the map over the sky pixels.
Plane cell_scale_map(std::span<const float> x, std::size_t w, std::size_t h, const Bytes* sky);
// The low level of the sky: the 20 % quantile per 32 x 32 cell, filled, box-meaned and resized as
// cell_scale_map, without a floor.
Plane block_level_map(std::span<const float> p, std::size_t w, std::size_t h, const Bytes* sky);

// ---- components, cells, lift -------------------------------------------------------------------------

enum class Variant { Full, Plain };

// The four per-plane maps of the rim tests.
struct RimChannelMaps {
  Plane closed;    // grey closing of the blurred plane with side k
  Plane residual;  // closed - blurred
  Plane level;     // block_level_map of the blurred plane
  Plane bias;      // cell_scale_map(residual) / 1.4826
};

// Everything the component, cell and lift steps read; all per-plane lists hold n entries.
struct RimInputs {
  std::span<const RimChannelMaps> maps;
  std::span<const Plane> blurred;  // working planes blurred with sigma 0.7
  std::span<const Plane> noise;    // their local noise sigma
  std::span<const std::uint8_t> footprint;
  std::span<const std::uint8_t> outside;  // 1 outside the input's valid interior
  std::span<const std::optional<Bytes>> components;
  std::span<const Plane> planes;  // the working planes
  std::size_t w = 0, h = 0;
  Variant variant = Variant::Full;
};

// residual > 3 noise and level - blurred > 3 noise at pixel i of plane c (a NaN fails).
bool rim_candidate(const RimInputs& in, std::size_t c, std::size_t i);

// Per plane, the rim-candidate components (8-connected) that lie wholly inside the footprint; nothing for
// every plane in the plain variant. Only maps, blurred, noise, footprint, w, h and variant are read.
std::vector<std::optional<Bytes>> rim_components(const RimInputs& in);

// The accepted 64-px cells, increasing: a footprint rim candidate (of a kept component) within the cell
// widened by 1, and in the full variant a pixel within the cell widened by 8 where one plane's deficit
// exceeds its common part by more than 3 noise sigmas.
std::vector<std::size_t> rim_cells(const RimInputs& in);

// The new values of one accepted cell.
struct CellPatch {
  std::size_t row_start = 0, row_end = 0, col_start = 0, col_end = 0;  // the cell rectangle, ends exclusive
  std::vector<std::vector<float>> values;  // per plane, the rectangle row-major
};
CellPatch lift_cell(const RimInputs& in, std::size_t cell);

// ---- the stage ---------------------------------------------------------------------------------------

struct RimFixResult {
  std::vector<Plane> planes;   // the working planes with the accepted cells rewritten
  std::vector<Bytes> changed;  // 1 where planes[c] differs from the working value
};

// The window side of the closing and the footprint: 2 max(r, 2) + 1 with r = round-half-away(fwhm / 2)
// (0 for a negative or NaN value).
std::size_t rim_window_side(float fwhm);

// The rim fix of 1 or 3 working planes against the frame's input planes (at least as many). Nothing when
// there is no footprint or no rim candidate inside it. FDML_RIM_FIX exactly "8" selects the plain variant;
// QUILLAN_FDML_PROFILE (any value) prints the step times on standard error. Both are read on every call.
std::optional<RimFixResult> rim_fix(std::span<const Plane> planes, std::span<const std::span<const float>> input_planes,
                                    std::size_t w, std::size_t h, float fwhm);

}  // namespace quillan::rimfix
