/*
 * Finds text-like overlays in a frame and returns a byte mask of them, or nothing when too few
 * bright shapes line up. Very bright regions are measured for contrast and edge sharpness, and
 * those that form a row or column of similar shapes become seeds. The seeds' boxes then attract
 * nearby regions from a lower brightness level, each accepted region extending the reach for the
 * next, until a pass adds nothing or the pass limit is met. The collected pixels are finally
 * widened by a maximum filter.
 */
#include "fdml/starmap/graphic.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include <fmt/format.h>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "platform.hpp"

namespace quillan::fdml::starmap {

namespace {

constexpr std::size_t kGrain = std::size_t{1} << 15;

// Limits are inclusive, hence the + 1 in the sizes: rows 4 to 6 make 3.
struct Bounds {
  std::size_t row_min = 0, row_max = 0, col_min = 0, col_max = 0;
  std::size_t rows() const { return row_max - row_min + 1; }
  std::size_t cols() const { return col_max - col_min + 1; }
};

// Needs at least one pixel; an empty list would leave the minimum above the maximum.
Bounds bounds_of(std::span<const std::size_t> pixels, std::size_t width) {
  Bounds b{SIZE_MAX, 0, SIZE_MAX, 0};
  for (const std::size_t i : pixels) {
    const std::size_t y = i / width, x = i % width;
    b.row_min = std::min(b.row_min, y);
    b.row_max = std::max(b.row_max, y);
    b.col_min = std::min(b.col_min, x);
    b.col_max = std::max(b.col_max, x);
  }
  return b;
}

// A pixel passes only if every plane reaches the level, so strongly coloured light drops out: 0.9,
// 0.9, 0.5 fails at 0.85.
std::vector<std::uint8_t> bright_mask(std::span<const std::span<const float>> planes, std::size_t n, float level) {
  std::vector<std::uint8_t> m(n);
  par::for_each(0, n, kGrain, [&](std::size_t i) {
    bool all = true;
    for (const auto& p : planes) all = all && p[i] >= level;
    m[i] = all ? 1 : 0;
  });
  return m;
}

// The join boxes of the grown text, indexed by 64-pixel cells; boxes over more than 2048 cells sit in
// a list of their own.
class JoinBoxes {
public:
  // Cell counts are rounded up so that the partial cells at the right and bottom exist: a width of
  // 100 gives 2 columns. The gap is built into the cells on insertion, so it must be the same one
  // the caller uses to compare boxes.
  JoinBoxes(std::size_t width, std::size_t height, std::size_t gap)
      : width_(width), height_(height), gap_(gap), gx_(std::max<std::size_t>(1, (width + 63) / 64)),
        gy_(std::max<std::size_t>(1, (height + 63) / 64)), cells_(gx_ * gy_) {}

  std::size_t size() const { return boxes_.size(); }
  const Bounds& operator[](std::size_t j) const { return boxes_[j]; }
  const std::vector<std::size_t>& large() const { return large_; }
  const std::vector<std::size_t>& cell(std::size_t cy, std::size_t cx) const { return cells_[cy * gx_ + cx]; }

  // A box's index is its insertion order and never changes, which lets callers remember how many
  // boxes they have already compared. With a gap of 10, rows 70 to 120 reach from 60 to 130 and
  // are entered in cell rows 0 to 2.
  void insert(const Bounds& b) {
    const std::size_t j = boxes_.size();
    boxes_.push_back(b);
    // The reach of the box: g pixels on every side, floored at the frame's top and left edges.
    const std::size_t r0 = (b.row_min < gap_ ? 0 : b.row_min - gap_) / 64;
    const std::size_t r1 = std::min(height_ - 1, b.row_max + gap_) / 64;
    const std::size_t c0 = (b.col_min < gap_ ? 0 : b.col_min - gap_) / 64;
    const std::size_t c1 = std::min(width_ - 1, b.col_max + gap_) / 64;
    // Keeps one huge box from writing its index into thousands of cells. The price is that every
    // lookup has to scan large() as well as the cells.
    if ((r1 - r0 + 1) * (c1 - c0 + 1) > 2048) {
      large_.push_back(j);
      return;
    }
    for (std::size_t cy = r0; cy <= r1; ++cy)
      for (std::size_t cx = c0; cx <= c1; ++cx) cells_[cy * gx_ + cx].push_back(j);
  }

private:
  std::size_t width_, height_, gap_, gx_, gy_;
  std::vector<Bounds> boxes_;
  std::vector<std::size_t> large_;
  std::vector<std::vector<std::size_t>> cells_;
};

}  // namespace

// Compares the region's mean brightness with rings around it. A core of 0.95 on a background of
// 0.10 has contrast 0.85; if the ring at distance 2 averages 0.12, halo is 0.02 / 0.85, about
// 0.02, as for a hard edge, while a ring at 0.50 gives about 0.47, as for a soft glow. The pixel
// list must not be empty, since the means divide by its size.
GlyphBox measure_glyph(std::span<const std::size_t> pixels, std::span<const std::uint8_t> mask,
                       std::span<const float> lum, std::size_t width, std::size_t height) {
  const Bounds b = bounds_of(pixels, width);
  GlyphBox g{b.row_min, b.row_max, b.col_min, b.col_max, pixels.size(), 0.0f, 0.0f, 0.0f, 0.0f};
  double sr = 0, sc = 0;
  for (const std::size_t i : pixels) {
    sr += static_cast<double>(i / width);
    sc += static_cast<double>(i % width);
  }
  g.mean_row = static_cast<float>(sr / static_cast<double>(pixels.size()));
  g.mean_col = static_cast<float>(sc / static_cast<double>(pixels.size()));

  // The window extends 9 pixels past the box, clipped to the frame, which leaves room for the
  // distances up to 8 used below; y1 and x1 are exclusive.
  const std::size_t y0 = b.row_min >= 9 ? b.row_min - 9 : 0, y1 = std::min(b.row_max + 10, height);
  const std::size_t x0 = b.col_min >= 9 ? b.col_min - 9 : 0, x1 = std::min(b.col_max + 10, width);
  const std::size_t ww = x1 - x0, wh = y1 - y0;
  constexpr std::uint8_t kFar = 255;
  std::vector<std::uint8_t> dist(ww * wh, kFar);
  std::deque<std::size_t> queue;
  for (const std::size_t i : pixels) {
    const std::size_t j = (i / width - y0) * ww + (i % width - x0);
    dist[j] = 0;
    queue.push_back(j);
  }
  // Breadth-first search from all region pixels at once, diagonal steps included, so the first
  // distance written to a cell is its smallest. Cells at 8 are not expanded, which keeps real
  // distances well clear of the 255 marker.
  while (!queue.empty()) {
    const std::size_t j = queue.front();
    queue.pop_front();
    if (dist[j] >= 8) continue;
    const std::size_t y = j / ww, x = j % ww;
    for (std::size_t yy = y ? y - 1 : 0; yy <= std::min(wh - 1, y + 1); ++yy)
      for (std::size_t xx = x ? x - 1 : 0; xx <= std::min(ww - 1, x + 1); ++xx) {
        const std::size_t q = yy * ww + xx;
        if (dist[q] != kFar) continue;
        dist[q] = static_cast<std::uint8_t>(dist[j] + 1);
        queue.push_back(q);
      }
  }
  double core = 0, near = 0;
  std::size_t n_core = 0, n_near = 0;
  std::vector<float> outer;
  for (std::size_t y = 0; y < wh; ++y)
    for (std::size_t x = 0; x < ww; ++x) {
      const std::uint8_t d = dist[y * ww + x];
      const std::size_t i = (y + y0) * width + (x + x0);
      if (d == 0) {
        core += lum[i];
        ++n_core;
        continue;
      }
      // Pixels of other masked regions are left out, so that a neighbouring letter does not raise
      // the ring values. Distance 1 enters neither ring, so an edge softened by one pixel does not
      // count as halo.
      if (d == kFar || mask[i] != 0) continue;
      if (d == 7 || d == 8) outer.push_back(lum[i]);
      if (d == 2) {
        near += lum[i];
        ++n_near;
      }
    }
  const auto mean_core = static_cast<float>(core / static_cast<double>(std::max<std::size_t>(n_core, 1)));
  const auto mean_near = static_cast<float>(near / static_cast<double>(std::max<std::size_t>(n_near, 1)));
  const float out = outer.empty() ? 0.0f : imgops::median_copy(outer);
  g.contrast = mean_core - out;
  // The floor avoids division by zero or by a negative contrast.
  g.halo = (mean_near - out) / std::max(g.contrast, 0.001f);
  return g;
}

std::optional<std::vector<std::uint8_t>> graphic_mask(std::span<const std::span<const float>> planes,
                                                      std::size_t width, std::size_t height,
                                                      std::vector<output::StageTiming>& timings,
                                                      std::string_view label) {
  const auto start = std::chrono::steady_clock::now();
  // The destructor adds the timing entry, so every return below, including the empty ones, records
  // one.
  struct Timer {
    std::chrono::steady_clock::time_point start;
    std::vector<output::StageTiming>& timings;
    std::string_view label;
    ~Timer() {
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      timings.push_back({std::string(label), s >= 0.0 ? s : 0.0});
    }
  } timer{start, timings, label};
  const std::size_t n = width * height;

  const std::vector<std::uint8_t> b85 = bright_mask(planes, n, 0.85f);
  if (std::find(b85.begin(), b85.end(), std::uint8_t{1}) == b85.end()) return std::nullopt;
  std::vector<std::vector<std::size_t>> comps;
  for (auto& c : imgops::label_components(b85, width, height)) {
    if (c.size() < 25) continue;
    const Bounds b = bounds_of(c, width);
    const std::size_t lo = std::min(b.rows(), b.cols()), hi = std::max(b.rows(), b.cols());
    const double fill = static_cast<double>(c.size()) / static_cast<double>(b.rows() * b.cols());
    // Drops compact, well-filled blobs such as round star cores: a disc fills about 0.79 of a
    // square box. A solid 4x20 bar stays, because 20 is not below 3 * 4.
    if (fill >= 0.6 && hi < 3 * lo) continue;
    comps.push_back(std::move(c));
  }
  // A seed needs five aligned candidates, itself included, so fewer regions could never produce
  // one.
  if (comps.size() < 5) return std::nullopt;

  std::vector<float> lum = platform::large_vector<float>(n);
  par::for_each(0, n, kGrain, [&](std::size_t i) {
    float s = 0.0f;
    for (const auto& p : planes) s += p[i];
    lum[i] = s / static_cast<float>(planes.size());
  });
  std::vector<GlyphBox> boxes(comps.size());
  par::for_each(0, comps.size(), 1, [&](std::size_t c) { boxes[c] = measure_glyph(comps[c], b85, lum, width, height); });
  std::vector<std::size_t> cand;
  for (std::size_t c = 0; c < boxes.size(); ++c)
    if (boxes[c].area >= 25 && boxes[c].halo > -0.1f && boxes[c].halo < 0.06f && boxes[c].contrast > 0.4f)
      cand.push_back(c);
  const auto rows_of = [&](const GlyphBox& g) { return static_cast<float>(g.row_max - g.row_min + 1); };
  const auto cols_of = [&](const GlyphBox& g) { return static_cast<float>(g.col_max - g.col_min + 1); };
  std::vector<std::size_t> seeds;
  for (const std::size_t c : cand) {
    const GlyphBox& a = boxes[c];
    const float hc = rows_of(a), wc = cols_of(a);
    std::size_t in_row = 0, in_col = 0;
    for (const std::size_t j : cand) {
      const GlyphBox& b = boxes[j];
      const float hj = rows_of(b), wj = cols_of(b);
      // Counts shapes on the same text line, c itself among them. For a height of 20, centres may
      // differ by 30 rows and by less than 200 columns, and the other height must lie between 8
      // and 50.
      if (std::fabs(b.mean_row - a.mean_row) <= std::max(1.5f * hc, 24.0f) && std::fabs(b.mean_col - a.mean_col) < 200.0f &&
          hc / 2.5f <= hj && hj <= 2.5f * hc)
        ++in_row;
      // The same test with the axes swapped, for text that runs vertically.
      if (std::fabs(b.mean_col - a.mean_col) <= std::max(1.5f * wc, 24.0f) && std::fabs(b.mean_row - a.mean_row) < 200.0f &&
          wc / 2.5f <= wj && wj <= 2.5f * wc)
        ++in_col;
    }
    if (in_row >= 5 || in_col >= 5) seeds.push_back(c);
  }
  if (seeds.empty()) return std::nullopt;
  if (std::getenv("QUILLAN_FDML_GRAPHIC_DEBUG") != nullptr)
    for (const std::size_t c : seeds) {
      const GlyphBox& g = boxes[c];
      const std::size_t w = g.col_max - g.col_min + 1, h = g.row_max - g.row_min + 1;
      std::fputs(fmt::format("gdbg x {:.0f} y {:.0f} area {} bbox {}x{} fill {:.2f} r2 {:.3f} con {:.2f}\n", g.mean_col,
                             g.mean_row, g.area, w, h, static_cast<double>(g.area) / static_cast<double>(w * h), g.halo,
                             g.contrast)
                     .c_str(),
                 stderr);
    }

  std::vector<std::size_t> heights;
  std::size_t largest_area = 0;
  for (const std::size_t c : seeds) {
    heights.push_back(boxes[c].row_max - boxes[c].row_min + 1);
    largest_area = std::max(largest_area, boxes[c].area);
  }
  std::sort(heights.begin(), heights.end());
  // Six tenths of the median seed height, held between 6 and 120 pixels: heights of 10, 20 and 30
  // give a gap of 12.
  const auto gap = std::min<std::size_t>(
      120, std::max<std::size_t>(6, static_cast<std::size_t>(0.6 * static_cast<double>(heights[heights.size() / 2]))));
  // Regions much taller or larger than the seeds are kept from joining. A tallest seed of 30 rows
  // allows 60.
  const std::size_t height_limit = std::max<std::size_t>(2 * heights.back(), 24);
  const std::size_t size_limit = std::max<std::size_t>(4 * largest_area, 2000);

  std::vector<std::uint8_t> result(n, 0);
  JoinBoxes joins(width, height, gap);
  for (const std::size_t c : seeds) {
    for (const std::size_t i : comps[c]) result[i] = 1;
    const GlyphBox& g = boxes[c];
    joins.insert({g.row_min, g.row_max, g.col_min, g.col_max});
  }

  // The lower level brings in dimmer and thinner strokes. Its regions also contain the seeds' own
  // pixels, so a seed can regain its fainter edges here.
  const std::vector<std::uint8_t> b60 = bright_mask(planes, n, 0.6f);
  // `tested` is the number of boxes already compared with this region, so a later pass looks only
  // at newer ones; `done` means joined or rejected for good.
  struct Joining {
    std::vector<std::size_t> pixels;
    Bounds b;
    bool done = false;
    std::size_t tested = 0;
  };
  std::vector<Joining> joining;
  for (auto& c : imgops::label_components(b60, width, height))
    if (c.size() >= 2 && c.size() <= size_limit) {
      const Bounds b = bounds_of(c, width);
      joining.push_back({std::move(c), b});
    }
  // Boxes match when they lie within the gap on both axes: with a gap of 12, a box ending at row
  // 100 reaches one starting at row 112, but not 113. Adding the gap avoids unsigned subtraction,
  // which could wrap.
  const auto matches = [&](const Bounds& box, const Bounds& b) {
    return box.row_min <= b.row_max + gap && b.row_min <= box.row_max + gap && box.col_min <= b.col_max + gap &&
           b.col_min <= box.col_max + gap;
  };
  // A region sees boxes added earlier in the same pass, but one that comes before its new
  // neighbour in the list has to wait for the next pass. Four passes bound such chains.
  for (int pass = 0; pass < 4; ++pass) {
    bool joined = false;
    for (Joining& j : joining) {
      if (j.done) continue;
      if (j.b.rows() > height_limit) {
        j.done = true;
        continue;
      }
      if (j.tested == joins.size()) continue;
      bool match = false;
      for (const std::size_t k : joins.large())
        if (k >= j.tested && matches(joins[k], j.b)) match = true;
      // Looking up the region's own cells without the gap is enough, because insert() already
      // spread each box by it.
      for (std::size_t cy = j.b.row_min / 64; !match && cy <= std::min(height - 1, j.b.row_max) / 64; ++cy)
        for (std::size_t cx = j.b.col_min / 64; !match && cx <= std::min(width - 1, j.b.col_max) / 64; ++cx)
          for (const std::size_t k : joins.cell(cy, cx))
            if (k >= j.tested && matches(joins[k], j.b)) {
              match = true;
              break;
            }
      j.tested = joins.size();
      if (!match) continue;
      // Set before the halo test, so a region that is too soft is measured once and never tried
      // again. The limit of 0.2 is looser than the 0.06 for seeds, since closeness to accepted
      // text already speaks for the region.
      j.done = true;
      const GlyphBox g = measure_glyph(j.pixels, b60, lum, width, height);
      if (g.halo >= 0.2f) continue;
      // The new box raises joins.size(), which makes regions still waiting run their comparison
      // again.
      joins.insert(j.b);
      for (const std::size_t i : j.pixels) result[i] = 1;
      joined = true;
    }
    if (!joined) break;
  }

  std::vector<float> rf = platform::large_vector<float>(n);
  par::for_each(0, n, kGrain, [&](std::size_t i) { rf[i] = result[i] ? 1.0f : 0.0f; });
  const std::vector<float> grown = imgops::max_filter(rf, width, height, 5);
  std::size_t px = 0;
  for (std::size_t i = 0; i < n; ++i) {
    result[i] = grown[i] > 0.5f ? 1 : 0;
    px += result[i];
  }
  // joins.size() includes the seed boxes, so joined_boxes is at least as large as glyphs.
  std::fputs(fmt::format("[graphic_mask] glyphs={} joined_boxes={} join_gap={}px mask_px={}\n", seeds.size(),
                         joins.size(), gap, px)
                 .c_str(),
             stderr);
  return result;
}

}  // namespace quillan::fdml::starmap
