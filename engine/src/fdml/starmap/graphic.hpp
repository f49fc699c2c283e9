// The graphic post stage: text and drawn annotations burnt into the picture (bright, flat, sharp-edged
// components lined up in rows or columns), found so that star removal can leave them untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "output.hpp"

namespace quillan::fdml::starmap {

struct GlyphBox {
  std::size_t row_min = 0, row_max = 0, col_min = 0, col_max = 0;  // inclusive
  std::size_t area = 0;
  float mean_row = 0.0f, mean_col = 0.0f;
  float halo = 0.0f;      // light just outside the component, relative to its contrast
  float contrast = 0.0f;  // component mean minus the median 7 to 8 px away
};

// The box of one component (pixel indices) of `mask` measured on the luminance.
GlyphBox measure_glyph(std::span<const std::size_t> pixels, std::span<const std::uint8_t> mask,
                       std::span<const float> lum, std::size_t width, std::size_t height);

// A byte plane with 1 on graphics, or none when the picture holds none. Appends (label, seconds).
std::optional<std::vector<std::uint8_t>> graphic_mask(std::span<const std::span<const float>> planes,
                                                      std::size_t width, std::size_t height,
                                                      std::vector<output::StageTiming>& timings,
                                                      std::string_view label);

}  // namespace quillan::fdml::starmap
