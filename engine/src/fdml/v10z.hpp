// The strided sky sample, the valid-interior mask and the per-pixel mean of planes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillan::v10z {

// plane[y * w + x] for y, x = 0, step, 2 step, ... (row by row), only at sky pixels while a mask of w * h
// pixels is active; maybe empty. step >= 1.
std::vector<float> sky_samples_strided(std::span<const float> plane, std::size_t w, std::size_t h,
                                       std::size_t step);

// 1 where the pixel's whole 9 x 9 neighbourhood lies inside the frame and holds data in every plane
// (every plane finite there, the largest value positive); 0 elsewhere. w * h bytes.
std::vector<std::uint8_t> valid_interior_mask(std::span<const std::span<const float>> planes, std::size_t w,
                                              std::size_t h);

// (-0 + p0[i] + p1[i] + ...) / divisor in f32, i < n.
std::vector<float> mean_of_planes(std::span<const std::span<const float>> planes, std::size_t n, float divisor);

}  // namespace quillan::v10z
