#include "fdml/v10z.hpp"

#include <cmath>
#include <limits>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/skymask.hpp"

namespace quillan::v10z {

std::vector<float> sky_samples_strided(std::span<const float> plane, std::size_t w, std::size_t h,
                                       std::size_t step) {
  const skymask::SkyFlags flags = skymask::active_sky_mask(w * h);
  std::vector<float> out;
  for (std::size_t y = 0; y < h; y += step)
    for (std::size_t x = 0; x < w; x += step) {
      const std::size_t i = y * w + x;
      if (!flags || ((*flags)[i] & 1)) out.push_back(plane[i]);
    }
  return out;
}

std::vector<std::uint8_t> valid_interior_mask(std::span<const std::span<const float>> planes, std::size_t w,
                                              std::size_t h) {
  const std::size_t n = w * h;
  std::vector<float> neg(n, -0.0f);
  if (!planes.empty()) {
    par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t i) {
      bool finite = true;
      float mx = -std::numeric_limits<float>::infinity();
      for (const auto& p : planes) {
        finite = finite && std::isfinite(p[i]);
        mx = imgops::max_num(mx, p[i]);
      }
      neg[i] = finite && mx > 0.0f ? -1.0f : -0.0f;
    });
  }
  const std::vector<float> eroded = imgops::max_filter(neg, w, h, 9);
  std::vector<std::uint8_t> out(n, 0);
  par::for_each(0, h, par::grain_for(w), [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      out[i] = eroded[i] < -0.5f && x >= 4 && y >= 4 && x + 4 < w && y + 4 < h ? 1 : 0;
    }
  });
  return out;
}

std::vector<float> mean_of_planes(std::span<const std::span<const float>> planes, std::size_t n, float divisor) {
  std::vector<float> out(n);
  par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t i) {
    float s = -0.0f;
    for (const auto& p : planes) s += p[i];
    out[i] = s / divisor;
  });
  return out;
}

}  // namespace quillan::v10z
