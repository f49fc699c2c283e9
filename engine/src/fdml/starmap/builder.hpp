// The star maps of one frame: noise, saturation and clip level, star width, the ranked star list, the
// bright-star measurement with its spike directions, the disc maps and the bright-star table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "fdml/starmap/record.hpp"

namespace quillan::fdml::starmap {

struct StarMapsInput {
  std::span<const float> p0, p1, p2;  // a one-plane frame passes its plane three times
  std::size_t width = 0, height = 0;
};

// `cap` bounds the strongest stars the bright stage considers; `starfix` is the star-fix request and
// `model_option` the model's star option. Reads STARFIX_MODE and the active sky mask once per call.
StarMaps build_star_maps(const StarMapsInput& in, std::size_t cap, bool starfix, bool model_option);

// ---- disc stamps and the disc dump -------------------------------------------------------------------

// Paints 1.0 over dy^2 + dx^2 <= radius^2 + 0.5 around each (row, col), clamped into the grid; while
// QUILLAN_FDML_DUMP is present every centre is also recorded in the disc dump (width of the grid, row, col, radius).
void stamp_discs(std::span<float> plane, std::size_t width, std::size_t height,
                 std::span<const std::array<std::int64_t, 2>> centres, std::int64_t radius);

// ---- per-star disc measurement and spike directions --------------------------------------------------

struct MeasuredStar {
  std::size_t k = 0;
  float y = 0, x = 0;
  float radius = 0;        // min(R, 320)
  float scale = 1;
  float spike_radius = 0;
  std::uint8_t saturated = 0;
  std::uint8_t wide = 0;
  std::uint8_t star_class = 0;
};

struct StarDisc {
  std::optional<std::array<float, 3>> fragment;  // (y, x, r)
  std::optional<MeasuredStar> measured;
  std::optional<std::array<float, 4>> guard;     // (y, x, inner, outer)
};

struct HaloOutlier {
  float ratio = 0, limit = 0, y = 0, x = 0, s = 0;
};

struct AnnulusSlot {
  bool present = false;
  float width = 0, ratio = 0;
};

// What every star of one builder call shares.
struct DiscContext {
  std::span<const std::size_t> peaks;
  std::size_t width = 0, height = 0;
  std::span<const float> radii, angles;  // profile radii and angles
  std::span<const float> lum;
  float sigma = 0;
  std::span<const float> star_radius;
  std::span<const std::uint8_t> satmask2;
  std::span<const float> blob_radius;
  float fwhm = 3;
  bool fw_boot = false, starfix_mode = false, model_option = false, starfix = false, guard_mode = false;
  float clip = 1;
  std::span<const AnnulusSlot> annulus;  // per star, empty without the guard
  std::span<const std::array<float, 3>> nebulae;  // (x, y, r)
  std::span<const float> background;
  float sky_level = 0;  // L1
  std::mutex* lists_lock = nullptr;
  std::vector<HaloOutlier>* halo_outliers = nullptr;
  std::vector<std::array<float, 2>>* nebula_members = nullptr;
};

StarDisc measure_star_disc(const DiscContext& ctx, std::size_t k);

struct SpikeRay {
  float angle = 0, length = 0;
};

struct SpikeContext {
  std::span<const float> lum, background;
  std::size_t width = 0, height = 0;
  float sigma = 0, sky_level1 = 0, sky_level2 = 0;
  std::span<const float> strength;
  std::span<const float> angles720;
  bool guard_mode = false, starfix_mode = false, model_option = false, spike_fit = false;
};

// The diffraction spikes of one measured star, at most 8, in ascending angle order.
std::vector<SpikeRay> spike_directions(const SpikeContext& ctx, const MeasuredStar& star);

}  // namespace quillan::fdml::starmap
