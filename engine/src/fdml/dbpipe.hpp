// The pre-stage maps of the denoise and deblur models and the exact Euclidean distance transform.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace quillan::dbpipe {

// 1.0 where a sample is at least 0.999 times the plane's numeric maximum (when that is positive), else
// 0.0; all zeros for a plane without a positive maximum.
std::vector<float> saturation_map(std::span<const float> plane);

// The FWHM in pixels of cell k (column k mod c, row k div c) of a c x c grid over the plane, non-finite
// when the cell gives no measurement.
using CellFwhm = std::function<float(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t c,
                                     std::size_t k)>;
// Measures every cell, replaces unmeasured cells by the lower median m of the measured ones (3.0 when none),
// spreads the c x c grid bilinearly over the frame: (map, m). c >= 1.
std::pair<std::vector<float>, float> fwhm_grid_map(std::span<const float> plane, std::size_t w, std::size_t h,
                                                   std::size_t c, const CellFwhm& cell_fwhm);

// The FWHM of the unsaturated stars of cell k, or NaN: cells below 64 x 64 px, fewer than 5 clear
// candidates, or no star that a detection at the found width confirms.
float fwhm_cell(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t c, std::size_t k);
// fwhm_grid_map over fwhm_cell.
std::pair<std::vector<float>, float> fwhm_grid_map(std::span<const float> plane, std::size_t w, std::size_t h,
                                                   std::size_t c);

// clamp(ln(local noise / (eps + sky sigma)), -2, 2) of the plane's 5 x 5 box residual, 32-pixel blocks.
std::vector<float> noise_sigma_map(std::span<const float> plane, std::size_t w, std::size_t h, float eps);

// Exact Euclidean distance of every pixel to the nearest feature (a value greater than 0), rounded to f32;
// +inf everywhere when there is no feature.
std::vector<float> distance_transform(std::span<const float> plane, std::size_t w, std::size_t h);

}  // namespace quillan::dbpipe
