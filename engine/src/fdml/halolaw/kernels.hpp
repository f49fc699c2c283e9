// Inline forms of the operations that the ray, ring and band sampling of the bright-star removal
// repeats millions of times per frame. Each gives exactly the value of its imgops counterpart.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "fdml/imgops.hpp"

namespace quillan::fdml::halolaw {

// The image operations' maxNum / minNum and NaN-passing clamp, used throughout the stage.
using imgops::clamp_pass_nan;
using imgops::max_num;
using imgops::min_num;

// imgops::bilinear_at, bit for bit: coordinates clamped into the frame (NaN passes and reads index 0).
inline float sample_at(const float* plane, std::size_t w, std::size_t h, float x, float y) {
  const float xm = static_cast<float>(w - 1), ym = static_cast<float>(h - 1);
  x = x < 0.0f ? 0.0f : (x > xm ? xm : x);
  y = y < 0.0f ? 0.0f : (y > ym ? ym : y);
  const float fxf = std::floor(x), fyf = std::floor(y);
  const std::size_t x0 = fxf >= 0.0f ? static_cast<std::size_t>(fxf) : 0;
  const std::size_t y0 = fyf >= 0.0f ? static_cast<std::size_t>(fyf) : 0;
  const std::size_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  const float* r0 = plane + y0 * w;
  const float* r1 = plane + y1 * w;
  return (1.0f - fy) * ((1.0f - fx) * r0[x0] + fx * r0[x1]) + fy * ((1.0f - fx) * r1[x0] + fx * r1[x1]);
}

// The four pixels and weights of one bilinear reading, shared by planes of one size: read_tap gives
// sample_at's value bit for bit.
struct BilinearTap {
  std::size_t i00 = 0, i01 = 0, i10 = 0, i11 = 0;
  float fx = 0.0f, fy = 0.0f;
};
inline BilinearTap tap_at(std::size_t w, std::size_t h, float x, float y) {
  const float xm = static_cast<float>(w - 1), ym = static_cast<float>(h - 1);
  x = x < 0.0f ? 0.0f : (x > xm ? xm : x);
  y = y < 0.0f ? 0.0f : (y > ym ? ym : y);
  const float fxf = std::floor(x), fyf = std::floor(y);
  const std::size_t x0 = fxf >= 0.0f ? static_cast<std::size_t>(fxf) : 0;
  const std::size_t y0 = fyf >= 0.0f ? static_cast<std::size_t>(fyf) : 0;
  const std::size_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  return {y0 * w + x0, y0 * w + x1, y1 * w + x0, y1 * w + x1, x - static_cast<float>(x0), y - static_cast<float>(y0)};
}
inline float read_tap(const float* plane, const BilinearTap& t) {
  return (1.0f - t.fy) * ((1.0f - t.fx) * plane[t.i00] + t.fx * plane[t.i01]) +
         t.fy * ((1.0f - t.fx) * plane[t.i10] + t.fx * plane[t.i11]);
}

// imgops::median_f32 without reordering the values: the element at position (n - 1) / 2 of the IEEE total
// order, selected on integer keys; NaN for an empty list.
inline float median_of(std::span<const float> values) {
  const std::size_t n = values.size();
  if (n == 0) return std::numeric_limits<float>::quiet_NaN();
  std::array<std::int32_t, 512> small;
  std::vector<std::int32_t> big;
  std::int32_t* keys = small.data();
  if (n > small.size()) {
    big.resize(n);
    keys = big.data();
  }
  for (std::size_t i = 0; i < n; ++i) keys[i] = imgops::total_key(values[i]);
  const std::size_t k = (n - 1) / 2;
  std::nth_element(keys, keys + k, keys + n);
  const auto b = static_cast<std::uint32_t>(keys[k]);
  return std::bit_cast<float>(keys[k] < 0 ? b ^ 0x7FFFFFFFu : b);
}

}  // namespace quillan::fdml::halolaw
