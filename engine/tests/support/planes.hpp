// Small planes made by code for the image-operation tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace quillan::testing_planes {

// Uniform values in [lo, hi) from a fixed seed; `nan_every` > 0 puts a NaN at every such index.
inline std::vector<float> random_plane(std::size_t n, std::uint32_t seed, float lo = 0.0f, float hi = 1.0f,
                                       std::size_t nan_every = 0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = d(gen);
  if (nan_every)
    for (std::size_t i = nan_every / 2; i < n; i += nan_every) p[i] = std::numeric_limits<float>::quiet_NaN();
  return p;
}

// Gaussian stars of `amp` and sigma `s` on a flat sky with seeded noise.
inline std::vector<float> star_field(std::size_t w, std::size_t h, std::uint32_t seed, std::size_t stars,
                                     float amp = 0.5f, float s = 1.5f, float sky = 0.1f, float noise = 0.005f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> nd(0.0f, noise);
  std::uniform_real_distribution<float> ux(4.0f, static_cast<float>(w) - 5.0f), uy(4.0f, static_cast<float>(h) - 5.0f);
  std::vector<float> p(w * h);
  for (float& v : p) v = sky + nd(gen);
  for (std::size_t k = 0; k < stars; ++k) {
    const float cx = ux(gen), cy = uy(gen);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
        p[y * w + x] += amp * std::exp(-(dx * dx + dy * dy) / (2 * s * s));
      }
  }
  return p;
}

}  // namespace quillan::testing_planes
