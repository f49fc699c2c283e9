#include "fdml/dbpipe.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "platform.hpp"
#include "fdml/skymask.hpp"

namespace quillan::dbpipe {

std::vector<float> saturation_map(std::span<const float> plane) {
  const float mx = imgops::plane_max(plane);
  if (mx > 0.0f) return imgops::mark_at_least(plane, mx * 0.999f);
  return std::vector<float>(plane.size(), 0.0f);
}

std::pair<std::vector<float>, float> fwhm_grid_map(std::span<const float> plane, std::size_t w, std::size_t h,
                                                   std::size_t c, const CellFwhm& cell_fwhm) {
  std::vector<float> cells(c * c);
  par::for_each(0, c * c, 1, [&](std::size_t k) { cells[k] = cell_fwhm(plane, w, h, c, k); });
  std::vector<float> finite;
  for (float v : cells)
    if (std::fabs(v) <= std::numeric_limits<float>::max()) finite.push_back(v);
  const float m = finite.empty() ? 3.0f : imgops::median_f32(finite);
  for (float& v : cells)
    if (!(std::fabs(v) <= std::numeric_limits<float>::max())) v = m;
  return {imgops::resize_bilinear(cells, c, c, w, h), m};
}

std::vector<float> noise_sigma_map(std::span<const float> plane, std::size_t w, std::size_t h, float eps) {
  const std::vector<float> r = imgops::box5_residual(plane, w, h);
  const float floor = eps + skymask::sky_mad_sigma(r);
  std::vector<float> b = imgops::block_noise_map(r, w, h, 32, false);
  imgops::log_noise_ratio(b, floor);
  return b;
}

std::vector<float> distance_transform(std::span<const float> plane, std::size_t w, std::size_t h) {
  constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> g = platform::large_vector<std::uint64_t>(w * h, none);  // column-major
  par::for_each(0, w, par::grain_for(2 * h), [&](std::size_t x) {
    std::uint64_t* col = g.data() + x * h;
    bool seen = false;
    std::size_t last = 0;
    for (std::size_t y = 0; y < h; ++y) {
      if (plane[y * w + x] > 0.0f) {
        seen = true;
        last = y;
      }
      if (seen) col[y] = static_cast<std::uint64_t>(y - last) * (y - last);
    }
    seen = false;
    std::size_t next = 0;
    for (std::size_t y = h; y-- > 0;) {
      if (plane[y * w + x] > 0.0f) {
        seen = true;
        next = y;
      }
      if (seen) col[y] = std::min(col[y], static_cast<std::uint64_t>(next - y) * (next - y));
    }
  });
  std::vector<float> out = platform::large_vector<float>(w * h);
  par::for_chunks(0, h, par::grain_for(4 * w), [&](std::size_t y0, std::size_t y1) {
    std::vector<std::size_t> v(w);
    std::vector<double> z(w + 1);
    for (std::size_t y = y0; y < y1; ++y) {
      float* dst = out.data() + y * w;
      std::size_t k = 0;  // number of sites on the stack
      auto gq = [&](std::size_t q) { return g[q * h + y]; };
      for (std::size_t q = 0; q < w; ++q) {
        const std::uint64_t gv = gq(q);
        if (gv == none) continue;
        const double fq = static_cast<double>(q) * static_cast<double>(q) + static_cast<double>(gv);
        double s = -std::numeric_limits<double>::infinity();
        while (k > 0) {
          const std::size_t top = v[k - 1];
          const double ft = static_cast<double>(top) * static_cast<double>(top) + static_cast<double>(gq(top));
          s = (fq - ft) / (2.0 * (static_cast<double>(q) - static_cast<double>(top)));
          if (s <= z[k - 1]) {
            --k;
            s = -std::numeric_limits<double>::infinity();
          } else {
            break;
          }
        }
        v[k] = q;
        z[k] = s;
        ++k;
      }
      if (k == 0) {
        std::fill(dst, dst + w, std::numeric_limits<float>::infinity());
        continue;
      }
      std::size_t j = 0;
      for (std::size_t x = 0; x < w; ++x) {
        while (j + 1 < k && z[j + 1] < static_cast<double>(x)) ++j;
        const std::size_t d = x > v[j] ? x - v[j] : v[j] - x;
        const std::uint64_t d2 = gq(v[j]) + static_cast<std::uint64_t>(d) * d;
        dst[x] = static_cast<float>(std::sqrt(static_cast<double>(d2)));
      }
    }
  });
  return out;
}

}  // namespace quillan::dbpipe
