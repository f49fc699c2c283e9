// The local sky background: window quantiles on a 16-pixel node grid, smoothed and spread over the frame.
#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "fdml/crowd.hpp"
#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/skymask.hpp"
#include "platform.hpp"

namespace quillan::crowd {

namespace {

constexpr float kNaN = std::bit_cast<float>(std::uint32_t{0x7FC00000});

struct Grid {
  std::size_t w = 0, h = 0, nx = 0, ny = 0;
};

Grid grid_of(std::size_t w, std::size_t h) { return {w, h, (w + 15) / 16 + 1, (h + 15) / 16 + 1}; }

// The q-quantile of the finite samples of each node's window (sky samples only with `flags`); NaN where
// there is none or, with flags, fewer than 64.
std::vector<float> node_grid(const Grid& g, std::span<const float> plane, const std::uint8_t* flags, float q) {
  std::vector<float> grid(g.nx * g.ny);
  par::for_chunks(0, g.nx * g.ny, 4, [&](std::size_t n0, std::size_t n1) {
    std::vector<float> s;
    s.reserve(32 * 32);
    for (std::size_t node = n0; node < n1; ++node) {
      const std::size_t gx = node % g.nx, gy = node / g.nx;
      s.clear();
      for (std::size_t yy = 16 * gy; yy < 16 * gy + 32; ++yy) {
        const std::size_t y = std::min(yy, g.h - 1);
        for (std::size_t xx = 16 * gx; xx < 16 * gx + 32; ++xx) {
          const std::size_t i = y * g.w + std::min(xx, g.w - 1);
          if (flags && !(flags[i] & 1)) continue;
          if (std::isfinite(plane[i])) s.push_back(plane[i]);
        }
      }
      grid[node] = (flags && s.size() < 64) || s.empty() ? kNaN : imgops::quantile_finite(s, q);
    }
  });
  return grid;
}

// The node grid smoothed and interpolated back to the frame: pixel (x, y) is the 16-fold bilinear
// enlargement of the grid read at (max(x - 8, 0), max(y - 8, 0)).
std::vector<float> spread(const Grid& g, const std::optional<std::vector<float>>& grid) {
  if (!grid) return std::vector<float>(g.w * g.h, kNaN);
  const std::vector<float> smooth = imgops::gaussian_blur(*grid, g.nx, g.ny, 1.5f);
  auto taps = [](std::size_t cells, std::size_t count) {
    const std::size_t up = 16 * cells;
    const float s = static_cast<float>(cells) / static_cast<float>(up);
    const std::vector<imgops::LinearTap> all = imgops::linear_taps(
        up, cells, [s](std::size_t i) { return std::max(s * (static_cast<float>(i) + 0.5f) - 0.5f, 0.0f); });
    std::vector<imgops::LinearTap> t(count);
    for (std::size_t i = 0; i < count; ++i) t[i] = all[std::min(i >= 8 ? i - 8 : 0, up - 1)];
    return t;
  };
  std::vector<float> out = platform::large_vector<float>(g.w * g.h);
  imgops::interpolate(smooth, g.nx, taps(g.nx, g.w), taps(g.ny, g.h), out);
  return out;
}

}  // namespace

std::optional<std::vector<float>> fill_nan_grid(std::vector<float> grid, std::size_t gx, std::size_t gy) {
  if (std::all_of(grid.begin(), grid.end(), [](float v) { return std::isnan(v); })) return std::nullopt;
  while (std::any_of(grid.begin(), grid.end(), [](float v) { return std::isnan(v); })) {
    const std::vector<float> snap = grid;
    for (std::size_t y = 0; y < gy; ++y)
      for (std::size_t x = 0; x < gx; ++x) {
        if (!std::isnan(snap[y * gx + x])) continue;
        float sum = 0.0f;
        int count = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            if (dy == 0 && dx == 0) continue;
            const auto yy = static_cast<std::ptrdiff_t>(y) + dy, xx = static_cast<std::ptrdiff_t>(x) + dx;
            if (yy < 0 || xx < 0 || yy >= static_cast<std::ptrdiff_t>(gy) || xx >= static_cast<std::ptrdiff_t>(gx))
              continue;
            const float v = snap[static_cast<std::size_t>(yy) * gx + static_cast<std::size_t>(xx)];
            if (std::isfinite(v)) {
              sum += v;
              ++count;
            }
          }
        if (count > 0) grid[y * gx + x] = sum / static_cast<float>(count);
      }
  }
  return grid;
}

std::vector<float> local_sky_background(std::span<const float> plane, std::size_t width, std::size_t height,
                                        float q) {
  const Grid g = grid_of(width, height);
  const skymask::SkyFlags flags = skymask::active_sky_mask(width * height);
  std::optional<std::vector<float>> grid;
  if (flags) grid = fill_nan_grid(node_grid(g, plane, flags->data(), q), g.nx, g.ny);
  if (!grid) grid = fill_nan_grid(node_grid(g, plane, nullptr, q), g.nx, g.ny);
  return spread(g, grid);
}

}  // namespace quillan::crowd
