// The diffraction-spike fit of the bright-star removal: one spike of one star, treated as a ray from the
// star's centre, is sampled in a band, its centreline followed, the star's own glow inside the band modelled
// from spike-free directions, and the spike either subtracted as a fitted model (8 or more clear rows) or
// capped at the band's side level. The fit never writes the planes: it returns pixel ceilings per plane.
//
// Angles are radians in pixel axes: 0 along increasing column, pi/2 along increasing row. Lengths in px.
// Everything runs on the calling thread; all lists are private to the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fdml/starmap/record.hpp"

namespace quillan::fdml::spikefit {

// A ceiling for one pixel: the caller lowers the pixel to `value` when that is smaller.
struct PixelEdit {
  std::uint64_t pixel = 0;  // row * width + column
  float value = 0.0f;
};

// The sampling band of one spike: rows along the ray every half pixel, columns across it every half pixel.
struct SpikeBand {
  std::size_t n_along = 0;   // 2 trunc(length); 0 for a negative or NaN length
  std::size_t M = 0;         // trunc(w + 2.5 w): the columns run from -M to +M
  std::size_t n_across = 0;  // 4 M + 1
  std::vector<float> a;      // along offset of each row: 0.5 r
  std::vector<float> c;      // across offset of each column: 0.5 i - M
  std::vector<std::uint8_t> core;    // |c| <= 1.5 w
  std::vector<std::size_t> side;     // |c| >= 2.5 w, increasing
  std::vector<std::size_t> inner;    // |c| <= w
  std::vector<std::size_t> centre;   // |c| <= max(0.25 w, 1); always holds c = 0
};
SpikeBand spike_band(float length, float w);

// Y and X of every band sample (n_along * n_across each, row-major by along row); `offsets` (one per row,
// or empty for none) shifts the rows across the ray.
struct BandGrid {
  std::vector<float> Y, X;
};
BandGrid build_band_grid(const SpikeBand& band, float cy, float cx, float sin_t, float cos_t,
                         std::span<const float> offsets);
// imgops::bilinear_at of every plane at every band sample.
std::vector<std::vector<float>> sample_band(std::span<const std::span<const float>> planes, std::size_t width,
                                            std::size_t height, const BandGrid& grid);
// Per plane, the lower median of each row's side samples (NaN without side columns).
std::vector<std::vector<float>> band_side_medians(const std::vector<std::vector<float>>& samples,
                                                  std::span<const std::size_t> side, std::size_t n_along,
                                                  std::size_t n_across);

// The centreline offsets O_r (|O_r| <= w) from a weighted line through the row centroids of the significant
// rows, or an empty list when fewer than 8 rows are significant.
std::vector<float> fit_centreline(const SpikeBand& band, const std::vector<std::vector<float>>& samples,
                                  const std::vector<std::vector<float>>& side_medians, float w);

// The free directions (2-degree steps more than 8 degrees from every known spike angle) of the star's halo
// profile inside the band.
std::vector<float> free_directions(std::span<const float> known_angles);

// The least-squares non-increasing sequence of equal weights by pooling adjacent violators in f64; equal
// neighbours are not merged and a NaN mean never merges. Empty in, empty out.
std::vector<float> isotonic_nonincreasing(std::span<const float> values);

// The pixel ceilings of one spike, one list per plane (a pixel may appear several times; the smallest
// value wins). `star` must index `row` and `col`; w > 0 is the band scale (the stage passes
// max(2 fwhm, 3)); frame_peak is the largest value of all planes (-inf when none).
std::vector<std::vector<PixelEdit>> fit_diffraction_spikes(std::span<const std::span<const float>> planes,
                                                           std::size_t width, std::size_t height,
                                                           const starmap::BrightStars& stars, std::size_t star,
                                                           float angle, float length, float fwhm, float w,
                                                           float frame_peak);

}  // namespace quillan::fdml::spikefit
