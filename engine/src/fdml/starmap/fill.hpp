// The masked multiscale fill (normalised convolution at growing scales), the grain template and the
// floor planes that the pipeline makes beside the network run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillan::fdml::starmap {

using Planes = std::vector<std::vector<float>>;

// Copies of the planes in which every pixel whose mask byte is 1 is replaced by the weighted mean of the
// known pixels around it: Gaussian weights of 1.5 and 3 px at full resolution, then 1.5 to 96 px on a
// 4x coarser grid, and the median of the known pixels for what is left.
Planes fill_masked_multiscale(std::span<const std::span<const float>> planes, std::size_t width, std::size_t height,
                              std::span<const std::uint8_t> mask);

// Zero-mean noise planes from a pixel hash, blurred with sigma 0.5, and their standard deviation.
struct GrainTemplate {
  Planes planes;
  float std = 0.0f;
};
GrainTemplate grain_template(std::size_t count, std::size_t width, std::size_t height);

struct FloorAndGrain {
  Planes floor;
  double seconds = 0.0;
  std::optional<GrainTemplate> grain;
};
// The sky under the star mask M (pixels above 0.05 filled), lowered by 3 sigma; the grain when wanted.
FloorAndGrain floor_and_grain(std::span<const float> p0, std::span<const float> p1, std::span<const float> p2,
                              std::span<const float> star_mask, std::size_t width, std::size_t height, float sigma,
                              bool grain);

}  // namespace quillan::fdml::starmap
