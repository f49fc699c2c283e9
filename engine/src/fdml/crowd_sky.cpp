// The local sky background: window quantiles on a 16-pixel node grid, smoothed and spread over the frame.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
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

constexpr std::size_t kBlock = 256;  // samples of one 16 x 16 block
constexpr std::size_t kRun = 512;    // samples of one column of a node row: 16 wide, 32 high (two blocks)

// The IEEE total order as an unsigned key, and back.
std::uint32_t key_of(float v) {
  const auto b = std::bit_cast<std::uint32_t>(v);
  return b & 0x80000000u ? ~b : b | 0x80000000u;
}
float value_of(std::uint32_t k) { return std::bit_cast<float>(k & 0x80000000u ? k & 0x7FFFFFFFu : ~k); }

// Sorts n <= kRun keys ascending: least significant byte first, only the bytes in which the keys differ. The
// four byte histograms come from one reading of the keys.
void sort_keys(std::uint32_t* keys, std::uint32_t* scratch, std::size_t n) {
  if (n < 2) return;
  std::uint16_t at[4][256] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t k = keys[i];
    ++at[0][k & 255u];
    ++at[1][(k >> 8) & 255u];
    ++at[2][(k >> 16) & 255u];
    ++at[3][k >> 24];
  }
  std::uint32_t* src = keys;
  std::uint32_t* dst = scratch;
  for (unsigned b = 0; b < 4; ++b) {
    const unsigned shift = 8 * b;
    if (at[b][(keys[0] >> shift) & 255u] == n) continue;  // one value of this byte: nothing to order
    std::uint16_t sum = 0;
    for (std::uint16_t& a : at[b]) {
      const std::uint16_t c = a;
      a = sum;
      sum = static_cast<std::uint16_t>(sum + c);
    }
    for (std::size_t i = 0; i < n; ++i) dst[at[b][(src[i] >> shift) & 255u]++] = src[i];
    std::swap(src, dst);
  }
  if (src != keys) std::copy(src, src + n, keys);
}

// The k-th smallest (from 0) of the union of the ascending runs a and b, and the next one when there is one.
std::pair<std::uint32_t, std::optional<std::uint32_t>> kth_of_two(std::span<const std::uint32_t> a,
                                                                  std::span<const std::uint32_t> b, std::size_t k) {
  // The k + 1 smallest are the first i of a and the first k + 1 - i of b, for the least i with
  // a[i] >= b[k - i] (where both exist).
  std::size_t lo = k + 1 > b.size() ? k + 1 - b.size() : 0, hi = std::min(k + 1, a.size());
  while (lo < hi) {
    const std::size_t i = lo + (hi - lo) / 2, j = k + 1 - i;
    if (j > 0 && i < a.size() && a[i] < b[j - 1]) lo = i + 1;
    else hi = i;
  }
  const std::size_t i = lo, j = k + 1 - i;
  std::uint32_t kth = 0;
  if (i > 0) kth = a[i - 1];
  if (j > 0) kth = std::max(kth, b[j - 1]);
  std::optional<std::uint32_t> next;
  if (i < a.size()) next = a[i];
  if (j < b.size()) next = next ? std::min(*next, b[j]) : b[j];
  return {kth, next};
}

// The rank k of imgops::quantile_finite's q-quantile of n samples: it reads the k-th and the (k + 1)-th smallest.
std::size_t quantile_rank(std::size_t n, float q) {
  const float p = static_cast<float>(n - 1) * q;
  return std::min(imgops::to_size_saturating(std::floor(p)), n - 1);
}

// imgops::quantile_finite's value for the n samples of the runs a and b. Either run may be cut short, down to
// its first k + 2 samples for the rank k of q: no later sample is read.
float quantile_of_two(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, std::size_t n, float q) {
  const float p = static_cast<float>(n - 1) * q;
  const std::size_t k = quantile_rank(n, q);
  const auto [vk, nk] = kth_of_two(a, b, k);
  const float v = value_of(vk);
  const float next = nk ? value_of(*nk) : v;
  const float frac = p - static_cast<float>(k);
  return (1.0f - frac) * v + frac * next;
}

// The first `count` keys of the merge of the ascending runs a and b into out.
void merge_prefix(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, std::size_t count,
                  std::uint32_t* out) {
  std::size_t i = 0, j = 0, o = 0;
  while (o < count && i < a.size() && j < b.size()) {
    const std::uint32_t x = a[i], y = b[j];
    const bool from_b = y < x;
    out[o++] = from_b ? y : x;
    j += from_b;
    i += !from_b;
  }
  for (; o < count && i < a.size(); ++i) out[o++] = a[i];
  for (; o < count && j < b.size(); ++j) out[o++] = b[j];
}

// For each q, the q-quantile of the finite samples of each node's window (sky samples only with `flags`); NaN where
// there is none or, with flags, fewer than 64. Node (gx, gy)'s window, coordinates clamped, is the column
// runs gx and gx + 1 of node row gy (x from 16 c, 16 wide, y from 16 gy, 32 high), and run c is blocks
// (c, gy) and (c, gy + 1) of 16 x 16 pixels. Each block is sorted once for the two node rows that share it,
// a run is merged from its blocks only as far as its windows' quantiles read, and a window's order
// statistics are selected from its two runs. With `todo` (a byte per node), only the marked nodes are
// computed into `grids`, which hold the others.
void node_grids(const Grid& g, std::span<const float> plane, const std::uint8_t* flags, std::span<const float> qs,
                std::span<std::vector<float>> grids, std::span<const std::uint8_t> todo = {}) {
  for (std::vector<float>& grid : grids) grid.resize(g.nx * g.ny);
  const std::size_t runs = g.nx + 1;
  auto wanted = [&](std::size_t gx, std::size_t gy) { return todo.empty() || (gx < g.nx && todo[gy * g.nx + gx]); };
  auto run_wanted = [&](std::size_t c, std::size_t gy) { return wanted(c, gy) || (c > 0 && wanted(c - 1, gy)); };
  const float q_top = qs.empty() ? 0.0f : *std::max_element(qs.begin(), qs.end());
  // The sorted keys of block (c, by) into out; returns their count.
  auto sort_block = [&](std::size_t c, std::size_t by, std::uint32_t* out, std::uint32_t* scratch) {
    std::size_t xs[16];
    for (std::size_t x = 0; x < 16; ++x) xs[x] = std::min(16 * c + x, g.w - 1);
    std::size_t count = 0;
    for (std::size_t r = 0; r < 16; ++r) {
      const std::size_t row = std::min(16 * by + r, g.h - 1) * g.w;
      for (const std::size_t x : xs) {
        const std::size_t i = row + x;
        const float v = plane[i];
        out[count] = key_of(v);
        count += std::isfinite(v) && (!flags || (flags[i] & 1));
      }
    }
    sort_keys(out, scratch, count);
    return count;
  };
  // Node rows in chunks: a chunk sorts the blocks of the row above its first node row once more. An update
  // touches few rows (where a fit changed the plane), so its chunks are short, to spread them over the pool.
  const std::size_t chunk = todo.empty() ? 12 : 3, chunks = (g.ny + chunk - 1) / chunk;
  par::for_each(0, chunks, 1, [&](std::size_t ci) {
    const std::size_t gy0 = ci * chunk, gy1 = std::min(g.ny, gy0 + chunk);
    const std::unique_ptr<std::uint32_t[]> keys(new std::uint32_t[runs * (kRun + 2 * kBlock)]);
    std::uint32_t* const merged = keys.get();
    std::uint32_t* upper = merged + runs * kRun;
    std::uint32_t* lower = upper + runs * kBlock;
    std::uint32_t scratch[kBlock];
    std::vector<std::size_t> upper_n(runs), lower_n(runs), sizes(runs), kept(runs);
    std::vector<std::uint8_t> upper_have(runs, 0), lower_have(runs, 0);
    for (std::size_t gy = gy0; gy < gy1; ++gy) {
      for (std::size_t c = 0; c < runs; ++c) {
        if (!run_wanted(c, gy)) continue;
        if (!upper_have[c]) upper_n[c] = sort_block(c, gy, upper + c * kBlock, scratch);
        lower_n[c] = sort_block(c, gy + 1, lower + c * kBlock, scratch);
        lower_have[c] = 1;
        sizes[c] = upper_n[c] + lower_n[c];
        kept[c] = 0;
      }
      // How far each run is read: k + 2 samples for the largest rank k of its windows.
      for (std::size_t gx = 0; gx < g.nx; ++gx) {
        if (!wanted(gx, gy)) continue;
        const std::size_t n = sizes[gx] + sizes[gx + 1];
        if (n == 0) continue;
        const std::size_t read = quantile_rank(n, q_top) + 2;
        kept[gx] = std::max(kept[gx], std::min(read, sizes[gx]));
        kept[gx + 1] = std::max(kept[gx + 1], std::min(read, sizes[gx + 1]));
      }
      for (std::size_t c = 0; c < runs; ++c)
        if (run_wanted(c, gy))
          merge_prefix({upper + c * kBlock, upper_n[c]}, {lower + c * kBlock, lower_n[c]}, kept[c],
                       merged + c * kRun);
      for (std::size_t gx = 0; gx < g.nx; ++gx) {
        if (!wanted(gx, gy)) continue;
        const std::size_t n = sizes[gx] + sizes[gx + 1];
        const std::span<const std::uint32_t> a{merged + gx * kRun, kept[gx]};
        const std::span<const std::uint32_t> b{merged + (gx + 1) * kRun, kept[gx + 1]};
        for (std::size_t j = 0; j < qs.size(); ++j)
          grids[j][gy * g.nx + gx] = (flags && n < 64) || n == 0 ? kNaN : quantile_of_two(a, b, n, qs[j]);
      }
      std::swap(upper, lower);
      std::swap(upper_n, lower_n);
      std::swap(upper_have, lower_have);
      std::fill(lower_have.begin(), lower_have.end(), std::uint8_t{0});
    }
  });
}

// node_grids into fresh grids.
std::vector<std::vector<float>> node_grids(const Grid& g, std::span<const float> plane, const std::uint8_t* flags,
                                           std::span<const float> qs) {
  std::vector<std::vector<float>> grids(qs.size());
  node_grids(g, plane, flags, qs, grids);
  return grids;
}

// Marks the nodes whose windows read a pixel where `plane` and `base` differ in their bits.
std::vector<std::uint8_t> changed_nodes(const Grid& g, std::span<const float> plane, std::span<const float> base) {
  // Block (bx, by): x from 16 bx, y from 16 by, 16 x 16, clamped; node (gx, gy) reads blocks gx, gx + 1 and
  // gy, gy + 1.
  const std::size_t bx = g.nx + 1, by = g.ny + 1;
  std::vector<std::uint8_t> block(bx * by, 0);
  par::for_each(0, by, 1, [&](std::size_t j) {
    const std::size_t y0 = std::min(16 * j, g.h - 1), y1 = std::min(16 * j + 15, g.h - 1);
    for (std::size_t i = 0; i < bx; ++i) {
      const std::size_t x0 = std::min(16 * i, g.w - 1), x1 = std::min(16 * i + 15, g.w - 1);
      for (std::size_t y = y0; y <= y1 && !block[j * bx + i]; ++y)
        block[j * bx + i] = std::memcmp(plane.data() + y * g.w + x0, base.data() + y * g.w + x0,
                                        (x1 - x0 + 1) * sizeof(float)) != 0;
    }
  });
  std::vector<std::uint8_t> nodes(g.nx * g.ny);
  for (std::size_t gy = 0; gy < g.ny; ++gy)
    for (std::size_t gx = 0; gx < g.nx; ++gx)
      nodes[gy * g.nx + gx] = block[gy * bx + gx] | block[gy * bx + gx + 1] | block[(gy + 1) * bx + gx] |
                              block[(gy + 1) * bx + gx + 1];
  return nodes;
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

namespace {

// The node grids of local_sky_backgrounds, holes filled (none where a grid has no value at all).
std::vector<std::optional<std::vector<float>>> filled_grids(const Grid& g, std::span<const float> plane,
                                                            std::span<const float> qs) {
  const skymask::SkyFlags flags = skymask::active_sky_mask(g.w * g.h);
  std::vector<std::optional<std::vector<float>>> out(qs.size());
  std::vector<std::vector<float>> masked;
  if (flags) masked = node_grids(g, plane, flags->data(), qs);
  std::vector<std::vector<float>> plain;
  for (std::size_t j = 0; j < qs.size(); ++j) {
    if (flags) out[j] = fill_nan_grid(std::move(masked[j]), g.nx, g.ny);
    if (!out[j]) {
      // Every window short of sky samples: all of them, for this quantile as for any other.
      if (plain.empty()) plain = node_grids(g, plane, nullptr, qs);
      out[j] = fill_nan_grid(std::move(plain[j]), g.nx, g.ny);
    }
  }
  return out;
}

}  // namespace

std::vector<std::vector<float>> local_sky_backgrounds(std::span<const float> plane, std::size_t width,
                                                      std::size_t height, std::span<const float> qs) {
  const Grid g = grid_of(width, height);
  const std::vector<std::optional<std::vector<float>>> grids = filled_grids(g, plane, qs);
  std::vector<std::vector<float>> out(qs.size());
  for (std::size_t j = 0; j < qs.size(); ++j) out[j] = spread(g, grids[j]);
  return out;
}

std::vector<float> local_sky_background(std::span<const float> plane, std::size_t width, std::size_t height,
                                        float q) {
  return std::move(local_sky_backgrounds(plane, width, height, {&q, 1})[0]);
}

SkyTracker::SkyTracker(std::size_t width, std::size_t height, float q) : SkyTracker(width, height, std::vector{q}) {}

SkyTracker::SkyTracker(std::size_t width, std::size_t height, std::vector<float> qs)
    : width_(width), height_(height), qs_(std::move(qs)) {}

void SkyTracker::track(std::span<const float> plane) {
  const Grid g = grid_of(width_, height_);
  if (skymask::active_sky_mask(width_ * height_)) {
    last_ = {};
    nodes_.clear();
    filled_ = filled_grids(g, plane, qs_);
    return;
  }
  filled_.clear();
  if (last_.empty() || nodes_.size() != qs_.size()) {
    nodes_.assign(qs_.size(), {});
    node_grids(g, plane, nullptr, qs_, nodes_);
  } else {
    node_grids(g, plane, nullptr, qs_, nodes_, changed_nodes(g, plane, last_));
  }
  last_ = plane;
}

std::vector<float> SkyTracker::background(std::size_t j) const {
  const Grid g = grid_of(width_, height_);
  if (!filled_.empty()) return spread(g, filled_.at(j));
  return spread(g, fill_nan_grid(nodes_.at(j), g.nx, g.ny));
}

std::vector<float> SkyTracker::background(std::span<const float> plane) {
  track(plane);
  return background(0);
}

}  // namespace quillan::crowd
