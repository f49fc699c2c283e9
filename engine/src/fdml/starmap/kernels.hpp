// The star maps' building blocks: element-wise plane kernels, the saturation-mask kernels, the 4x-cell
// components, the small-list star order, the sky grid sample, detection at one scale, the FWHM probe and
// the saturated-star annulus entry, the 4x-grid upsampling and the ray samples.
//
// Planes are f32, row-major, width x height; byte masks hold one byte per pixel, set when bit 0 is 1.
// Element-wise kernels run on the data-parallel pool; every output element depends only on the inputs at
// its index, so results never depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "fdml/imgops.hpp"
#include "fdml/starmap/record.hpp"

namespace quillan::fdml::starmap {

using Mask = std::vector<std::uint8_t>;

// ---- element-wise kernels ----------------------------------------------------------------------------

Plane plane_mean3(std::span<const float> p0, std::span<const float> p1, std::span<const float> p2);
void add_scalar(std::span<float> plane, float s);
Plane plane_sub(std::span<const float> a, std::span<const float> b);    // over the shorter length
Plane plane_div(std::span<const float> a, std::span<const float> b);    // over the shorter length, IEEE
Plane plane_negate(std::span<const float> a);
void plane_max_into(std::span<float> a, std::span<const float> b);      // NaN operands ignored
void clamp01(std::span<float> plane);                                   // NaN stays NaN
Plane bytes_to_f32(std::span<const std::uint8_t> mask);
// 1 where the NaN-ignoring maximum of the three planes exceeds t.
Mask saturation_mask3(std::span<const float> p0, std::span<const float> p1, std::span<const float> p2, float t);
// 1 where flags is set and a == b (IEEE equality).
Mask peak_equal_mask(std::span<const std::uint8_t> flags, std::span<const float> a, std::span<const float> b);
// Where A or B is set: v = max(v, P); then where B is set: v = 3721 Q + 1000.
void priority_overlay(std::span<float> v, std::span<const std::uint8_t> A, std::span<const std::uint8_t> B,
                      std::span<const float> P, std::span<const float> Q);
// For pixels of set cells (4 x 4 cells, `grid_width` across): mask = median of three > t, else 0.
void grow_saturation(std::span<std::uint8_t> mask, std::span<const std::uint8_t> cells, std::size_t grid_width,
                     std::size_t width, std::span<const float> p0, std::span<const float> p1,
                     std::span<const float> p2, float t);

// ---- components, order, sky sample -------------------------------------------------------------------

struct CellComponents {
  std::vector<std::vector<std::size_t>> components;  // cell indices, listed as label_components lists them
  std::size_t grid_width = 0, grid_height = 0;
};
// The 8-connected components of the 4 x 4 cells that hold a set pixel.
CellComponents mask_components4(std::span<const std::uint8_t> mask, std::size_t width, std::size_t height);

// Larger values[k] first, equal values by ascending k, in the IEEE total order.
void sort_indices_desc(std::vector<std::size_t>& indices, std::span<const float> values);

// The plane on the 16-pixel grid (rows and columns 0, 16, 32, ...) in raster order, sky pixels only
// when a sky mask is given.
std::vector<float> sky_grid_samples(std::span<const float> plane, const std::vector<std::uint8_t>* sky,
                                    std::size_t width, std::size_t height);

// ---- detection at one scale --------------------------------------------------------------------------

struct FineNoise {
  std::span<const float> relative;  // relative noise plane N
  float floor = 1e-9f;              // its floor c
};

struct DetectionContext {
  std::span<const float> image;   // the background-free luminance
  std::size_t width = 0, height = 0;
  bool model_option = false;      // exact statistics of the block noise map
  std::optional<FineNoise> fine;
  float k = 4.0f;                 // threshold factor
  const std::vector<std::uint8_t>* sky = nullptr;  // active sky flags of this size, or none
  std::span<const std::uint8_t> satmask;           // saturation mask (bit 0)
};

// Peaks of the frame smoothed to a star of FWHM f: k noise units above the 9-pixel local level, the
// maximum of their 5 x 5 neighbourhood, on sky, and compact (or very bright, or saturated).
Detection detect_at_scale(const DetectionContext& ctx, float f);
// The same, its planes taken from `pool` (a pool of frame-sized planes) where it has spares, and its
// scratch plane given back to it.
Detection detect_at_scale(const DetectionContext& ctx, float f, imgops::PlanePool& pool);

// ---- FWHM probe and annulus entries ------------------------------------------------------------------

// Peaks of a scale-3 detection far above their noise, unsaturated and at least 13 px inside the frame;
// ascending pixel indices.
std::vector<std::size_t> fwhm_candidates(const Detection& d, std::span<const std::uint8_t> satmask,
                                         std::size_t width, std::size_t height);
// The diameter of the disc whose area is the count of pixels of the 11 x 11 window above half the peak
// over the annulus background.
float fwhm_probe(std::span<const float> plane, std::size_t width, std::size_t height, std::size_t candidate);

struct ProfileTables {
  std::vector<float> radii;   // 37 radii: 1 .. 11, then 12 x 25^(j / 25)
  std::vector<float> angles;  // 64 angles k 2 pi / 64
};
const ProfileTables& profile_tables();

struct AnnulusEntry {
  float s = 0.0f;  // the star's scale
  float b = 0.0f;  // the profile left at 2 s, relative to its peak-to-floor range
};
// The entry of star k of `peaks` when its peak is saturated (satmask2 set), else none.
std::pair<std::size_t, std::optional<AnnulusEntry>>
annulus_entry(std::span<const std::size_t> peaks, std::size_t k, std::span<const std::uint8_t> satmask2,
              std::span<const float> blob_radius, std::span<const float> lum, std::size_t width,
              std::size_t height, const ProfileTables& tables);

// ---- grid upsampling and ray samples -----------------------------------------------------------------

// Per pixel, the larger of its value and its 4 x 4 cell's value on the coarse grid.
Plane upsample4_max(std::span<const float> fine, std::size_t width, std::size_t height,
                    std::span<const float> coarse, std::size_t grid_width);
void upsample4_max_into(std::span<float> fine, std::size_t width, std::size_t height, std::span<const float> coarse,
                        std::size_t grid_width);

struct Ray {
  float x0 = 0.0f, y0 = 0.0f;        // start (column, row)
  float c = 1.0f, s = 0.0f;          // unit direction (cos, sin)
  float step = 1.0f;                 // step length
  std::span<const float> offsets;    // perpendicular offsets
  std::span<const std::size_t> use;  // indices of the offsets in use
};
// The lower median of the bilinear samples across the ray at distance a x step.
float ray_median_sample(const Ray& ray, std::span<const float> plane, std::size_t width, std::size_t height,
                        std::size_t a);

}  // namespace quillan::fdml::starmap
