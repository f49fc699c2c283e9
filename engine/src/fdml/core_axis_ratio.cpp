/*
 * Measures how round a star's core is from a small window around it. The window gives a background
 * level and a half-height threshold, a flood fill splits the pixels above that threshold into
 * patches, and the weighted second moments of one patch give the ratio of its axes.
 */
#include "fdml/core_axis_ratio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fdml/imgops.hpp"

namespace quillan::halolaw {

// Both sizes must be at least 1 and the plane must hold width * height values.
double core_axis_ratio(std::span<const float> plane, std::size_t width, std::size_t height, float y, float x) {
  const float cy = imgops::clamp_pass_nan(y, 0.0f, static_cast<float>(height - 1));
  const float cx = imgops::clamp_pass_nan(x, 0.0f, static_cast<float>(width - 1));
  const std::size_t yi = imgops::to_size_saturating(std::trunc(cy)), xi = imgops::to_size_saturating(std::trunc(cx));
  // The ends are exclusive, so a full window is 41 x 41; a star in column 5 of a wide frame gets
  // columns 0 to 25.
  const std::size_t y0 = yi >= 20 ? yi - 20 : 0, y1 = std::min(yi + 21, height);
  const std::size_t x0 = xi >= 20 ? xi - 20 : 0, x1 = std::min(xi + 21, width);
  const std::size_t W = x1 - x0, H = y1 - y0, m = W * H;
  std::vector<float> v(m);
  for (std::size_t r = 0; r < H; ++r)
    for (std::size_t c = 0; c < W; ++c) v[r * W + c] = plane[(y0 + r) * width + x0 + c];
  std::vector<float> sorted = v;
  // Comparing integer keys keeps the order well defined even if the window holds NaN.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](float a, float b) { return imgops::total_key(a) < imgops::total_key(b); });
  // The quantile is interpolated between neighbours: with four pixels q is 0.6, so the base lies
  // 60 % of the way from the lowest value to the second. The index cap covers a window of one
  // pixel.
  const double q = 0.2 * static_cast<double>(m - 1);
  const auto i = static_cast<std::size_t>(std::floor(q));
  const auto base = static_cast<float>(static_cast<double>(sorted[i]) +
                                       (q - static_cast<double>(i)) *
                                           (static_cast<double>(sorted[std::min(i + 1, m - 1)]) - static_cast<double>(sorted[i])));
  const float peak = sorted[m - 1];
  const float half = (peak - base) * 0.5f + base;

  std::vector<std::uint64_t> label(m, 0);
  // Entry 0 stands for unlabelled pixels, so patch ids start at 1 and a size of 1 later means that
  // no patch was found.
  std::vector<std::size_t> counts{0};
  std::vector<std::size_t> stack;
  for (std::size_t s = 0; s < m; ++s) {
    if (!(v[s] > half) || label[s]) continue;
    const std::uint64_t id = counts.size();
    counts.push_back(0);
    // Pixels are labelled when pushed, not when popped, so none enters the stack twice.
    label[s] = id;
    stack.assign(1, s);
    while (!stack.empty()) {
      const std::size_t p = stack.back();
      stack.pop_back();
      ++counts[id];
      const std::size_t r = p / W, c = p % W;
      auto visit = [&](std::size_t q2) {
        if (v[q2] > half && !label[q2]) {
          label[q2] = id;
          stack.push_back(q2);
        }
      };
      if (r > 0) visit(p - W);
      if (r + 1 < H) visit(p + W);
      if (c > 0) visit(p - 1);
      if (c + 1 < W) visit(p + 1);
    }
  }
  // A flat window ends here, because its half level equals its peak.
  if (counts.size() == 1) return 1.0;
  std::uint64_t chosen = label[(yi - y0) * W + (xi - x0)];
  if (!chosen) {
    chosen = 1;
    for (std::uint64_t id = 2; id < counts.size(); ++id)
      if (counts[id] > counts[chosen]) chosen = id;
  }
  double S = 0, sr = 0, sc = 0;
  for (std::size_t p = 0; p < m; ++p)
    if (label[p] == chosen) {
      // Patch pixels lie above the half level and so above the base, which makes their weights
      // positive.
      const double wgt = static_cast<double>(v[p] - base);
      S += wgt;
      sr += wgt * static_cast<double>(p / W);
      sc += wgt * static_cast<double>(p % W);
    }
  const double mr = sr / S, mc = sc / S;
  double a = 0, d = 0, b = 0;
  for (std::size_t p = 0; p < m; ++p)
    if (label[p] == chosen) {
      const double wgt = static_cast<double>(v[p] - base);
      const double dr = static_cast<double>(p / W) - mr, dc = static_cast<double>(p % W) - mc;
      a += wgt * dr * dr;
      d += wgt * dc * dc;
      b += wgt * dr * dc;
    }
  a /= S;
  d /= S;
  b /= S;
  // These are the eigenvalues of the matrix [[a, b], [b, d]]: a = 4, d = 1, b = 0 gives 2.5 ± 1.5,
  // so 4 and 1, and a result of 0.5. The floor on the major axis avoids 0 / 0 for a one-pixel
  // patch, which comes out near 0.
  const double mean = (a + d) / 2, gap = std::sqrt(((a - d) / 2) * ((a - d) / 2) + b * b);
  const double major = std::max(mean + gap, 1e-9), minor = std::max(mean - gap, 0.0);
  return std::sqrt(minor / major);
}

}  // namespace quillan::halolaw
