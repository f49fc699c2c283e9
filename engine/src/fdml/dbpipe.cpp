#include "fdml/dbpipe.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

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

namespace {

// Squared distances of at most (h - 1)^2 along the columns in G, row-major; the largest G is "no feature".
template <class G>
std::vector<float> distance_transform_as(std::span<const float> plane, std::size_t w, std::size_t h) {
  constexpr G none = std::numeric_limits<G>::max();
  const std::unique_ptr<G[]> g = platform::large_scratch<G>(w * h);  // filled whole by the first scan
  // Down and up each column, strips of columns side by side.
  constexpr std::size_t strip = 128;
  par::for_each(0, (w + strip - 1) / strip, 1, [&](std::size_t s) {
    const std::size_t x0 = s * strip, n = std::min(w, x0 + strip) - x0;
    std::vector<G> near(n, none);  // squared distance to the nearest feature above, then below
    for (std::size_t y = 0; y < h; ++y) {
      const float* in = plane.data() + y * w + x0;
      G* col = g.get() + y * w + x0;
      for (std::size_t l = 0; l < n; ++l) {
        // The distance to the last feature grows by one per row: d^2 + 2d + 1 from d^2 kept as d.
        near[l] = in[l] > 0.0f ? 0 : near[l] == none ? none : static_cast<G>(near[l] + 1);
        col[l] = near[l];
      }
    }
    std::fill(near.begin(), near.end(), none);
    for (std::size_t y = h; y-- > 0;) {
      const float* in = plane.data() + y * w + x0;
      G* col = g.get() + y * w + x0;
      for (std::size_t l = 0; l < n; ++l) {
        near[l] = in[l] > 0.0f ? 0 : near[l] == none ? none : static_cast<G>(near[l] + 1);
        const G up = col[l];
        const G d = std::min(up, near[l]);
        col[l] = d == none ? none : static_cast<G>(d * d);
      }
    }
  });
  std::vector<float> out = platform::large_vector<float>(w * h);
  par::for_chunks(0, h, par::grain_for(4 * w), [&](std::size_t y0, std::size_t y1) {
    std::vector<std::size_t> v(w);
    std::vector<double> z(w + 1);
    for (std::size_t y = y0; y < y1; ++y) {
      float* dst = out.data() + y * w;
      const G* row = g.get() + y * w;
      std::size_t k = 0;  // number of sites on the stack
      for (std::size_t q = 0; q < w; ++q) {
        const G gv = row[q];
        if (gv == none) continue;
        const double fq = static_cast<double>(q) * static_cast<double>(q) + static_cast<double>(gv);
        double s = -std::numeric_limits<double>::infinity();
        while (k > 0) {
          const std::size_t top = v[k - 1];
          const double ft = static_cast<double>(top) * static_cast<double>(top) + static_cast<double>(row[top]);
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
        const std::uint64_t d2 = static_cast<std::uint64_t>(row[v[j]]) + static_cast<std::uint64_t>(d) * d;
        dst[x] = static_cast<float>(std::sqrt(static_cast<double>(d2)));
      }
    }
  });
  return out;
}

}  // namespace

std::vector<float> distance_transform(std::span<const float> plane, std::size_t w, std::size_t h) {
  if (h <= 65535) return distance_transform_as<std::uint32_t>(plane, w, h);
  return distance_transform_as<std::uint64_t>(plane, w, h);
}

}  // namespace quillan::dbpipe
