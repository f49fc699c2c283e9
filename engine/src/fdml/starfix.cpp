/*
 * Measures stars on a plane: a typical star diameter for the whole frame, and shape figures for
 * each listed star. The diameter comes from a repeatable random subset of candidates, drawn
 * through the seeded permutation, whose half-height areas are gathered in a histogram. The shape
 * figures come from a square stamp around each star, where the connected bright region supplies
 * size, elongation and signs of a blend. Both take the background from a ring around the star, and
 * parallel workers write one slot per star, so input order is kept.
 */
#include "fdml/starfix.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"

namespace quillan::starfix {

namespace {

[[noreturn]] void stop(const char* what) {
  std::fprintf(stderr, "starhush: internal error: %s\n", what);
  std::abort();
}

}  // namespace

std::vector<std::uint64_t> mt_permutation(std::size_t n, std::uint32_t seed) {
  if (n < 2) stop("mt_permutation needs at least 2 entries");
  std::mt19937 gen(seed);
  std::vector<std::uint64_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = i;
  for (std::size_t j = 0; j + 1 < n; ++j) {
    // Forward shuffle: position j swaps with one of the n - j entries not yet fixed, itself
    // included. The C++ standard fixes the output of std::mt19937 but not how std::shuffle uses
    // it, so the explicit modulo keeps the order the same on every platform.
    const std::uint64_t r = static_cast<std::uint64_t>(gen()) % (n - j);
    std::swap(p[j], p[j + r]);
  }
  return p;
}

std::optional<float> starfix_histogram_mode(std::span<const float> plane, std::span<const std::uint8_t> exclusion,
                                            std::size_t width, std::size_t height,
                                            std::span<const std::uint8_t> candidates, std::span<const float> value,
                                            std::span<const float> noise, float g, float k) {
  // The half window is at least 10 px: g = 3 gives 8 and is raised to 10, g = 6 gives 15.
  const auto m = static_cast<std::int64_t>(
      std::max<std::size_t>(10, imgops::to_size_saturating(std::nearbyint(2.5 * static_cast<double>(g)))));
  const auto W = static_cast<std::int64_t>(width), H = static_cast<std::int64_t>(height);
  std::vector<std::size_t> cand;
  for (std::size_t i = 0; i < width * height; ++i) {
    if (!(candidates[i] & 1) || !(value[i] > k * noise[i]) || (exclusion[i] & 1)) continue;
    const auto row = static_cast<std::int64_t>(i / width), col = static_cast<std::int64_t>(i % width);
    // Signed arithmetic is needed here, as H - m - 2 goes negative on a small frame and must then
    // admit nothing. The margin also keeps the whole window of a candidate inside the frame.
    if (m + 2 < row && row < H - m - 2 && m + 2 < col && col < W - m - 2) cand.push_back(i);
  }
  // This bound also meets the minimum of two entries that mt_permutation insists on.
  if (cand.size() < 5) return std::nullopt;
  const std::vector<std::uint64_t> p = mt_permutation(cand.size(), 7);
  const std::size_t count = std::min<std::size_t>(600, cand.size());
  std::vector<float> diam(count);
  const float inner = 0.8f * static_cast<float>(m);
  const float lo = inner * inner, hi = static_cast<float>(m * m);
  par::for_chunks(0, count, 1, [&](std::size_t s0, std::size_t s1) {
    std::vector<float> ring;
    for (std::size_t s = s0; s < s1; ++s) {
      const std::size_t i = cand[p[s]];
      const auto row = static_cast<std::int64_t>(i / width), col = static_cast<std::int64_t>(i % width);
      auto at = [&](std::int64_t u, std::int64_t v) {
        const std::int64_t y = std::clamp<std::int64_t>(row + u, 0, H - 1), x = std::clamp<std::int64_t>(col + v, 0, W - 1);
        return plane[static_cast<std::size_t>(y * W + x)];
      };
      ring.clear();
      for (std::int64_t u = -m; u <= m; ++u)
        for (std::int64_t v = -m; v <= m; ++v) {
          const auto d2 = static_cast<float>(u * u + v * v);
          if (lo <= d2 && d2 <= hi) ring.push_back(at(u, v));
        }
      const float b = imgops::median_f32(ring);
      const float top = plane[i];
      std::size_t n = 0;
      for (std::int64_t u = -m; u <= m; ++u)
        for (std::int64_t v = -m; v <= m; ++v)
          if (at(u, v) - b > 0.5f * (top - b)) ++n;
      // Diameter of a disc with the same area as the pixels above half height: n = 28 gives about
      // 5.97 px. The count covers the whole square, so bright neighbours add to it.
      diam[s] = 2.0f * std::sqrt(static_cast<float>(n) / 3.1415927f);
    }
  });
  float hist[64] = {};
  for (float d : diam)
    if (d >= 0.0f && d <= 16.0f) hist[std::min<std::size_t>(63, static_cast<std::size_t>(d * 64.0f * 0.0625f))] += 1.0f;
  std::size_t peak = 0;
  float best = -1.0f;
  for (std::size_t i = 0; i < 64; ++i) {
    // A three-bin mean steadies the peak, with missing neighbours at the ends counted as zero. On
    // a tie the smaller diameter wins.
    const float s = ((i > 0 ? hist[i - 1] : 0.0f) + hist[i] + (i < 63 ? hist[i + 1] : 0.0f)) / 3.0f;
    if (s > best) {
      best = s;
      peak = i;
    }
  }
  const float est = (static_cast<float>(peak) + 0.5f) * 0.25f;
  return est < 4.5f ? 3.0f : est;
}

std::vector<StarShapeStats> starfix_star_stats(std::span<const std::uint64_t> stars, std::span<const float> plane,
                                               std::size_t width, std::size_t R, float ri2, float ro2, float rs) {
  const std::size_t height = width ? plane.size() / width : 0;
  for (std::uint64_t s : stars) {
    const std::size_t row = s / width, col = s % width;
    if (row < R || col < R || row + R >= height || col + R >= width) stop("star stamp reaches past the frame");
  }
  const std::size_t side = 2 * R + 1;
  std::vector<StarShapeStats> out(stars.size());
  par::for_chunks(0, stars.size(), 1, [&](std::size_t s0, std::size_t s1) {
    std::vector<float> stamp(side * side), ring, dev;
    std::vector<std::uint8_t> region(side * side);
    std::vector<std::size_t> stack;
    for (std::size_t s = s0; s < s1; ++s) {
      const std::size_t row = stars[s] / width, col = stars[s] % width;
      ring.clear();
      for (std::size_t a = 0; a < side; ++a)
        for (std::size_t b = 0; b < side; ++b) {
          // Adding a before taking R off keeps the unsigned index from wrapping; the check above
          // guarantees row >= R and col >= R.
          const float v = plane[(row + a - R) * width + (col + b - R)];
          stamp[a * side + b] = v;
          const auto u = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(R);
          const auto w = static_cast<std::int64_t>(b) - static_cast<std::int64_t>(R);
          const auto d2 = static_cast<float>(u * u + w * w);
          if (ri2 <= d2 && d2 <= ro2) ring.push_back(v);
        }
      dev = ring;
      const float bg = imgops::median_f32(ring);
      for (float& v : dev) v = std::fabs(v - bg);
      const float sigma = 1.4826f * imgops::median_f32(dev);
      for (float& v : stamp) v -= bg;
      const float c = stamp[R * side + R];
      StarShapeStats& rec = out[s];
      // A centre that is not above its background, or not finite, gets its peak recorded and no
      // shape measurement.
      if (!(c > 0.0f && c > 0.25f * c && std::isfinite(c))) {
        rec.peak = c;
        continue;
      }
      std::fill(region.begin(), region.end(), 0);
      const float level = 0.25f * c;
      stack.assign(1, R * side + R);
      region[R * side + R] = 1;
      while (!stack.empty()) {
        const std::size_t p = stack.back();
        stack.pop_back();
        const std::size_t a = p / side, b = p % side;
        auto visit = [&](std::size_t q) {
          // Pixels are marked when pushed, so none enters the stack twice. Only the four side
          // neighbours are visited, so stars touching at a corner stay separate.
          if (!region[q] && stamp[q] > level) {
            region[q] = 1;
            stack.push_back(q);
          }
        };
        if (a > 0) visit(p - side);
        if (a + 1 < side) visit(p + side);
        if (b > 0) visit(p - 1);
        if (b + 1 < side) visit(p + 1);
      }
      double n = 0, sy = 0, sx = 0, syy = 0, sxx = 0, sxy = 0;
      for (std::size_t a = 0; a < side; ++a)
        for (std::size_t b = 0; b < side; ++b) {
          if (!region[a * side + b]) continue;
          const double dy = static_cast<double>(a) - static_cast<double>(R);
          const double dx = static_cast<double>(b) - static_cast<double>(R);
          n += 1;
          sy += dy;
          sx += dx;
          syy += dy * dy;
          sxx += dx * dx;
          sxy += dy * dx;
          if (a == 0 || b == 0 || a + 1 == side || b + 1 == side) rec.touches_border = 1;
        }
      const double nn = std::max(n, 1.0);
      const double my = sy / nn, mx = sx / nn;
      const double vy = syy / nn - my * my, vx = sxx / nn - mx * mx, cov = sxy / nn - my * mx;
      const double tr = vy + vx;
      const double half_diff = 0.5 * (vy - vx);
      // The smaller eigenvalue of the region's covariance matrix, that is the variance along the
      // minor axis; tr - lmin is the major one. A block of 3 by 5 pixels has variances 2/3 and 2,
      // hence an axis ratio of about 0.58.
      const double lmin = 0.5 * tr - std::sqrt(std::max(cov * cov + half_diff * half_diff, 0.0));
      const double lam = std::max(lmin, 0.0);
      if (0.5f * c > sigma) {
        std::vector<float> box(side * side);
        for (std::size_t a = 0; a < side; ++a)
          for (std::size_t b = 0; b < side; ++b) {
            float sum = 0.0f;
            for (std::size_t y = a > 0 ? a - 1 : 0; y <= std::min(side - 1, a + 1); ++y)
              for (std::size_t x = b > 0 ? b - 1 : 0; x <= std::min(side - 1, b + 1); ++x) sum += stamp[y * side + x];
            // Dividing by 9 at the stamp's edge too lowers the means there, which makes a peak on
            // the rim less likely.
            box[a * side + b] = sum / 9.0f;
          }
        const std::vector<float> mxf = imgops::max_filter(box, side, side, 5);
        const float rs2 = rs * rs;
        for (std::size_t q = 0; q < side * side && !rec.second_peak; ++q) {
          // A pixel equal to the maximum of its 5 by 5 neighbourhood is a local peak. Peaks within
          // rs of the centre belong to the star itself, and the loop ends at the first one farther
          // out.
          if (!region[q] || !(box[q] > 0.5f * c) || box[q] != mxf[q]) continue;
          const auto dy = static_cast<float>(static_cast<std::int64_t>(q / side) - static_cast<std::int64_t>(R));
          const auto dx = static_cast<float>(static_cast<std::int64_t>(q % side) - static_cast<std::int64_t>(R));
          if (dy * dy + dx * dx > rs2) rec.second_peak = 1;
        }
      }
      rec.diameter = 2.0 * std::sqrt(n / M_PI);
      rec.axis_ratio = std::sqrt(lam / std::max(tr - lmin, 1e-9));
      rec.peak = c;
      // Judged on the minor axis, so a long thin trail does not count as extended.
      rec.extended = 4.0 * std::sqrt(lam) > 2.0 * static_cast<double>(rs) ? 1 : 0;
    }
  });
  return out;
}

}  // namespace quillan::starfix
