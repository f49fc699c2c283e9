/*
 * Finds light whose centre lies on or beyond a frame edge and subtracts it from each plane. Along
 * each edge it looks for bumps in a strip near the border, measures how deep they reach, drops
 * duplicates and those that listed stars explain, then tries centres further and further out until
 * it has the one with the most even rings. Detection reads M, the ring profiles come from input,
 * and the subtraction goes to output. The list of accepted sources is both the result and the
 * memory for the duplicate test, so positions must be visited one after another.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "fdml/halolaw/stage.hpp"
#include "fdml/halolaw/kernels.hpp"
#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "outcome.hpp"

namespace quillan::fdml::halolaw {

namespace {

constexpr double kNaND = std::numeric_limits<double>::quiet_NaN();

// The geometry of one edge: position i along it, depth d into the frame.
struct Edge {
  // Edge 0 is row 0, edge 1 is row H - 1, edge 2 is column 0 and any other value is column W - 1.
  std::size_t e, W, H;
  std::size_t length() const { return e < 2 ? W : H; }
  // The frame's own size is part of the limit so that pixel(i, d) stays inside the frame for each
  // d below it.
  std::size_t max_depth() const { return std::min<std::size_t>(e < 2 ? H : W, 150); }
  std::size_t pixel(std::size_t i, std::size_t d) const {
    switch (e) {
      case 0: return d * W + i;
      case 1: return (H - 1 - d) * W + i;
      case 2: return i * W + d;
      default: return i * W + (W - 1 - d);
    }
  }
  // The edge point (x, y) of position i.
  std::pair<float, float> point(std::size_t i) const {
    const auto fi = static_cast<float>(i);
    switch (e) {
      case 0: return {fi, 0.0f};
      case 1: return {fi, static_cast<float>(H - 1)};
      case 2: return {0.0f, fi};
      default: return {static_cast<float>(W - 1), fi};
    }
  }
  // The centre (x, y) at offset k outside the frame, f64.
  std::pair<double, double> centre(std::size_t i, std::size_t k) const {
    // Signed doubles are needed here because the centre lies outside the frame: edge 0 with i 100
    // and k 5 gives (100, -5), which size_t could not hold.
    const auto di = static_cast<double>(i), dk = static_cast<double>(k);
    switch (e) {
      case 0: return {di, -dk};
      case 1: return {di, static_cast<double>(H - 1) + dk};
      case 2: return {-dk, di};
      default: return {static_cast<double>(W - 1) + dk, di};
    }
  }
  // The box of half-size R around position i: rows [r0, r1), columns [c0, c1).
  std::array<std::size_t, 4> box(std::size_t i, std::size_t R) const {
    // The test before the subtraction stops an unsigned wrap near the start of an edge: i 10 with
    // R 30 gives 0 up to 41.
    const std::size_t lo = i >= R ? i - R : 0;
    switch (e) {
      case 0: return {0, std::min(R, H), lo, std::min(i + R + 1, W)};
      case 1: return {H >= R ? H - R : 0, H, lo, std::min(i + R + 1, W)};
      case 2: return {lo, std::min(i + R + 1, H), 0, std::min(R, W)};
      default: return {lo, std::min(i + R + 1, H), W >= R ? W - R : 0, W};
    }
  }
};

// Median of a sorted-in-place list: the middle value, or the mean of the two middle values.
double median_even(std::vector<double>& v) {
  if (v.empty()) return kNaND;
  // Plain < is no valid ordering for std::sort once a NaN is present, so the IEEE total order is
  // used. The list {1, 3, 10, 20} gives 6.5.
  std::sort(v.begin(), v.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// A box pixel above the source's level, widened to double once so that the centre search can add
// up squares without f32 rounding.
struct Bright {
  double row, col, value;
};

}  // namespace

std::vector<EdgeSource> cut_edge_sources(std::span<const std::span<const float>> input, Planes& output,
                                         std::size_t W, std::size_t H, std::span<const float> M, float sigma,
                                         const BrightStars& stars) {
  std::vector<EdgeSource> found;
  // Depths 4 to 6 need at least seven lines. A smaller frame gives an empty list, and the message
  // below is still sent.
  if (W >= 7 && H >= 7) {
    std::vector<float> p, m, r;
    std::vector<Bright> bright;
    std::vector<std::size_t> ring_of;
    for (std::size_t e = 0; e < 4; ++e) {
      const Edge g{e, W, H};
      const std::size_t L = g.length(), Dmax = g.max_depth();
      // 1. Edge profile over the lines at depths 4, 5, 6, added in increasing index.
      p.assign(L, 0.0f);
      // On the far edges the same depths are met in reverse: H 100 gives rows 93, 94 and 95, at
      // depths 6, 5 and 4.
      const std::size_t first = e == 0 || e == 2 ? 4 : (e == 1 ? H : W) - 7;
      for (std::size_t i = 0; i < L; ++i) {
        float sum = 0.0f;
        for (std::size_t line = first; line < first + 3; ++line)
          sum = sum + M[e < 2 ? line * W + i : i * W + line];
        p[i] = sum / 3.0f;
      }
      // 2. Running median of 201 values, ends repeated; 3. residual.
      m.assign(L, 0.0f);
      r.assign(L, 0.0f);
      // Each task writes only its own m[i] and r[i] and reads the finished p. At either end of the
      // edge 101 of the 201 window values are the end value itself, so the median equals it and
      // the residual there cannot exceed the threshold.
      par::for_each(0, L, 64, [&](std::size_t i) {
        std::array<float, 201> window;
        for (std::size_t j = 0; j < 201; ++j) {
          const auto at = static_cast<std::int64_t>(i) + static_cast<std::int64_t>(j) - 100;
          window[j] = p[static_cast<std::size_t>(std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(L) - 1))];
        }
        m[i] = median_of(window);
        r[i] = p[i] - m[i];
      });
      // The fixed 0.05 governs while sigma is below 0.0025; a sigma of 0.004 raises the threshold
      // to 0.08.
      const float threshold = max_num(20.0f * sigma, 0.05f);
      for (std::size_t i = 0; i < L; ++i) {
        // 4. A peak of the residual.
        if (!(r[i] > threshold)) continue;
        bool peak = true;
        // Equal neighbours still pass, so a flat top gives several peaks and the duplicate test
        // below has to thin them out. A NaN neighbour fails the comparison and rules the peak out.
        for (std::size_t j = i >= 3 ? i - 3 : 0; j <= std::min(i + 3, L - 1); ++j) peak = peak && r[j] <= r[i];
        if (!peak) continue;
        const float level = m[i] + 3.0f * sigma;
        // 4.2 Depth of the bump.
        std::size_t D = 0;
        bool reached = false;
        // Walks inward until the light falls below the level or turns NaN. A bump still bright at
        // Dmax has no measurable depth and is dropped.
        for (std::size_t d = 0;; ++d) {
          if (d == Dmax) {
            reached = true;
            break;
          }
          const float v = M[g.pixel(i, d)];
          if (!(v >= level)) {
            D = d;
            break;
          }
        }
        if (reached || D <= 3) continue;
        // 4.3 Duplicate of an earlier source of this edge.
        bool dup = false;
        for (const EdgeSource& s : found)
          if (s.edge == e) {
            // The deeper of the two sources sets the reach: one accepted at position 100 with
            // depth 12 hides a peak at 108 of depth 5, because the gap of 8 is below 12. Rejected
            // candidates are not in the list and hide nothing.
            const std::size_t gap = s.position > i ? s.position - i : i - s.position;
            dup = dup || gap < std::max(D, s.depth);
          }
        if (dup) continue;
        // 4.4 A saturated star of the list already accounts for the light.
        {
          const auto [xe, ye] = g.point(i);
          const auto fD = static_cast<float>(D);
          bool near = false, saturated = false;
          // The two flags are gathered separately over the whole list, so different stars may set
          // them. A star past the end of the scale list never counts as saturated.
          for (std::size_t k = 0; k < stars.y.size(); ++k) {
            const float dy = stars.y[k] - ye, dx = stars.x[k] - xe;
            const float dist = std::sqrt(dy * dy + dx * dx);
            near = near || dist < max_num(stars.radius[k], fD);
            saturated = saturated || (dist < std::max(fD, 10.0f) && k < stars.scale.size() && stars.scale[k] >= 2.0f);
          }
          if (near && saturated) continue;
        }
        // 4.5 Box and 4.6 bright pixels.
        const std::size_t R = std::min<std::size_t>(3 * D, 150);
        const auto [r0, r1, c0, c1] = g.box(i, R);
        bright.clear();
        for (std::size_t y = r0; y < r1; ++y)
          for (std::size_t x = c0; x < c1; ++x)
            if (M[y * W + x] > level) bright.push_back({static_cast<double>(y), static_cast<double>(x), M[y * W + x]});
        if (bright.size() < 20) continue;
        // 4.7 Centre search: the offset whose rings are most uniform.
        std::size_t best_k = 0;
        double best = 0.0;
        std::vector<double> rn, rs, rq;
        for (std::size_t k = 0; k <= std::min<std::size_t>(2 * D, 40); ++k) {
          const auto [cx, cy] = g.centre(i, k);
          rn.clear();
          rs.clear();
          rq.clear();
          for (const Bright& b : bright) {
            const auto t = static_cast<std::size_t>(std::trunc(std::hypot(b.row - cy, b.col - cx)));
            if (t >= rn.size()) {
              rn.resize(t + 1, 0.0);
              rs.resize(t + 1, 0.0);
              rq.resize(t + 1, 0.0);
            }
            rn[t] += 1.0;
            rs[t] += b.value;
            rq[t] += b.value * b.value;
          }
          double score = 0.0;
          // This is the sum of squared deviations from the ring's mean: values 0.2 and 0.4 give
          // 0.20 - 0.36 / 2 = 0.02, while two equal values give 0. The lower bound of 1 lets an
          // empty ring add 0 instead of NaN.
          for (std::size_t t = 0; t < rn.size(); ++t) score += rq[t] - rs[t] * rs[t] / std::max(rn[t], 1.0);
          // A tie keeps the smaller offset. A NaN on either side makes the test true, so a NaN
          // best cannot block later offsets.
          if (k == 0 || !(best <= score)) {
            best = score;
            best_k = k;
          }
        }
        // 4.8 Rings of the whole box from the best centre.
        const auto [cx, cy] = g.centre(i, best_k);
        const std::size_t bw = c1 - c0;
        ring_of.resize((r1 - r0) * bw);
        std::size_t n_rings = 0;
        for (std::size_t y = r0; y < r1; ++y)
          for (std::size_t x = c0; x < c1; ++x) {
            const auto t = static_cast<std::size_t>(
                std::trunc(std::hypot(static_cast<double>(y) - cy, static_cast<double>(x) - cx)));
            // Stored once per source because the rings depend only on the centre, and each plane
            // below reads them twice.
            ring_of[(y - r0) * bw + (x - c0)] = t;
            n_rings = std::max(n_rings, t + 1);
          }
        // 4.9 Per plane: ring medians of the input, background, profile, subtraction above the floor.
        const float floor = m[i] - 2.0f * sigma;
        std::vector<std::vector<double>> rings(n_rings);
        std::vector<double> med(n_rings), prof(n_rings);
        std::vector<std::uint8_t> has(n_rings);
        for (std::size_t pl = 0; pl < output.size() && pl < input.size(); ++pl) {
          for (auto& ring : rings) ring.clear();
          for (std::size_t y = r0; y < r1; ++y)
            for (std::size_t x = c0; x < c1; ++x) rings[ring_of[(y - r0) * bw + (x - c0)]].push_back(input[pl][y * W + x]);
          std::vector<double> with;
          std::size_t f = n_rings;
          for (std::size_t t = 0; t < n_rings; ++t) {
            has[t] = !rings[t].empty();
            med[t] = median_even(rings[t]);
            if (has[t]) {
              with.push_back(med[t]);
              // With the centre outside the frame the innermost rings are empty: an offset of 5
              // leaves rings 0 to 4 without pixels. They later borrow the median of ring f.
              f = std::min(f, t);
            }
          }
          if (with.empty()) continue;
          // The background comes from the outermost fifth of the filled rings, but from at least
          // three where there are that many: 40 rings use 8, 10 use 3 and 2 use both.
          const std::size_t kk = std::min(std::max<std::size_t>(with.size() / 5, 3), with.size());
          std::vector<double> tail(with.end() - static_cast<std::ptrdiff_t>(kk), with.end());
          const double bg = median_even(tail);
          double prev = std::numeric_limits<double>::infinity();
          for (std::size_t t = 0; t < n_rings; ++t) {
            const double v = t < f ? med[f] : has[t] ? med[t] : bg;
            double ex = v - bg;
            if (!(ex > 0.0) && !std::isnan(ex)) ex = 0.0;
            // Keeps the profile from rising outward, so a neighbour's light in an outer ring is
            // not subtracted as part of this source. Excesses 0.5, 0.3, 0.4, 0.1 become 0.5, 0.3,
            // 0.3, 0.1, and a NaN repeats the previous value.
            prev = std::isnan(ex) ? prev : std::isnan(prev) ? ex : std::min(prev, ex);
            prof[t] = prev;
          }
          std::vector<float>& out = output[pl];
          for (std::size_t y = r0; y < r1; ++y)
            for (std::size_t x = c0; x < c1; ++x) {
              const std::size_t t = std::min(ring_of[(y - r0) * bw + (x - c0)], n_rings - 1);
              float& v = out[y * W + x];
              const float d = v - static_cast<float>(prof[t]);
              // The pixel stops at the floor, and one that was already below it keeps its value.
              v = std::isnan(d) ? d : std::max(d, min_num(v, floor));
            }
        }
        found.push_back({e, i, static_cast<float>(best_k), D});
      }
    }
  }
  outcome::report_stage_message(fmt::format("FD-ML halo-law edge-cut: {} sources", found.size()));
  return found;
}

}  // namespace quillan::fdml::halolaw
