/*
 * Reads a plane along circles around a star and measures the shape of the star's core. Both ring
 * readers first turn their angles into an AngleTable, so the cosines and sines are computed once
 * for all radii. sample_ray_grid keeps every reading, while StarRingMedians reduces each ring to
 * one median and yields one star per next() call, with at_ as its only changing state.
 * core_axis_ratio works apart from them, on a small pixel window held in fixed arrays.
 */
#include "fdml/halolaw/sampling.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "fdml/halolaw/kernels.hpp"
#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"

namespace quillan::fdml::halolaw {

AngleTable angle_table(std::span<const float> angles) {
  AngleTable t;
  t.cos.resize(angles.size());
  t.sin.resize(angles.size());
  for (std::size_t i = 0; i < angles.size(); ++i) ::sincosf(angles[i], &t.sin[i], &t.cos[i]);
  return t;
}

std::vector<float> fan_angles() {
  std::vector<float> a(96);
  // Each angle is computed from k in double and rounded to float once, so no error builds up
  // around the fan.
  for (std::size_t k = 0; k < a.size(); ++k) a[k] = static_cast<float>(static_cast<double>(k) * (2.0 * std::numbers::pi / 96.0));
  return a;
}

std::vector<float> sample_ray_grid(std::span<const float> radii, std::span<const float> angles,
                                   std::span<const float> plane, std::size_t width, std::size_t height, float cx,
                                   float cy) {
  const AngleTable t = angle_table(angles);
  const std::size_t na = angles.size();
  std::vector<float> out(radii.size() * na);
  par::for_each(0, radii.size(), par::grain_for(na * 8), [&](std::size_t k) {
    const float r = radii[k];
    // Each radius owns one row of na values, so parallel tasks never write the same element.
    float* row = out.data() + k * na;
    for (std::size_t i = 0; i < na; ++i) {
      const float x = cx + r * t.cos[i], y = cy + r * t.sin[i];
      row[i] = sample_at(plane.data(), width, height, x, y);
    }
  });
  return out;
}

StarRingMedians::StarRingMedians(std::span<const std::size_t> candidates, std::size_t take,
                                 std::span<const float> rows, std::span<const float> cols,
                                 std::span<const float> core_radii, std::span<const float> multipliers,
                                 std::span<const float> angles, std::span<const float> plane, std::size_t width,
                                 std::size_t height)
    : candidates_(candidates), take_(take), rows_(rows), cols_(cols), core_(core_radii),
      multipliers_(multipliers), angles_(angle_table(angles)), plane_(plane), width_(width), height_(height) {}

std::optional<std::pair<std::size_t, std::vector<float>>> StarRingMedians::next() {
  const std::size_t end = std::min(take_, candidates_.size());
  while (at_ < end) {
    // at_ advances before the tests, so a skipped candidate is not visited again. The ordinal
    // counts skipped ones too: if the first candidate has a 2 px core, the second is returned with
    // ordinal 1.
    const std::size_t ordinal = at_++;
    const std::size_t s = candidates_[ordinal];
    if (s >= rows_.size() || s >= cols_.size() || s >= core_.size()) std::abort();
    const float c = core_[s];
    if (!(c >= 3.0f)) continue;
    const float cx = cols_[s], cy = rows_[s];
    std::vector<float> profile(multipliers_.size());
    const std::size_t na = angles_.cos.size();
    par::for_chunks(0, multipliers_.size(), par::grain_for(na * 10), [&](std::size_t lo, std::size_t hi) {
      std::vector<float> readings(na);
      for (std::size_t m = lo; m < hi; ++m) {
        const float r = c * multipliers_[m];
        for (std::size_t i = 0; i < na; ++i)
          readings[i] = sample_at(plane_.data(), width_, height_, cx + r * angles_.cos[i], cy + r * angles_.sin[i]);
        profile[m] = median_of(readings);
      }
    });
    return std::pair{ordinal, std::move(profile)};
  }
  return std::nullopt;
}

double core_axis_ratio(std::span<const float> plane, std::size_t width, std::size_t height, float y, float x) {
  // A centre taken from image analysis may lie just outside the frame: clamp it in.
  const std::size_t yi = std::min(imgops::to_size_saturating(y), height - 1);
  const std::size_t xi = std::min(imgops::to_size_saturating(x), width - 1);
  // The window is cut at the frame edge, not shifted: yi = 5 in a tall frame gives rows 0 .. 25,
  // so H = 26. Only the first m entries of the arrays below are then filled.
  const std::size_t y0 = yi >= 20 ? yi - 20 : 0, y1 = std::min(yi + 21, height);
  const std::size_t x0 = xi >= 20 ? xi - 20 : 0, x1 = std::min(xi + 21, width);
  const std::size_t W = x1 - x0, H = y1 - y0, m = W * H;

  std::array<float, 41 * 41> values;
  for (std::size_t r = 0; r < H; ++r)
    for (std::size_t c = 0; c < W; ++c) values[r * W + c] = plane[(y0 + r) * width + x0 + c];
  std::array<float, 41 * 41> sorted;
  std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(m), sorted.begin());
  // Integer keys give the sort a consistent order even when pixels are NaN, which a plain float
  // comparison would not.
  const auto less = [](float a, float b) { return imgops::total_key(a) < imgops::total_key(b); };
  if (m > 20) {
    std::stable_sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(m), less);
  } else {
    for (std::size_t i = 1; i < m; ++i)
      for (std::size_t j = i; j > 0 && less(sorted[j], sorted[j - 1]); --j) std::swap(sorted[j], sorted[j - 1]);
  }

  // The 20 % quantile is interpolated between neighbours: m = 9 gives q = 1.6, so base lies 0.6 of
  // the way from sorted[1] to sorted[2].
  const double q = 0.2 * static_cast<double>(m - 1);
  const auto i = static_cast<std::size_t>(std::floor(q));
  const double lo = sorted[i], hi = sorted[std::min(i + 1, m - 1)];
  const auto base = static_cast<float>(lo + (q - static_cast<double>(i)) * (hi - lo));
  const float peak = sorted[m - 1];
  // With base 100 and peak 500 the level is 300. In a flat window it equals the base, and the
  // strict comparison below then finds no patch.
  const float half = (peak - base) * 0.5f + base;

  // 4-connected patches above the half level, numbered in raster order.
  std::array<std::uint32_t, 41 * 41> label{};
  // Entry 0 stands for unlabelled pixels, so patch ids start at 1 and a size of 1 means no patch.
  std::vector<std::uint32_t> counts{0};
  std::array<std::uint32_t, 41 * 41> stack;
  for (std::size_t start = 0; start < m; ++start) {
    if (!(values[start] > half) || label[start]) continue;
    const auto id = static_cast<std::uint32_t>(counts.size());
    counts.push_back(0);
    std::size_t top = 0;
    stack[top++] = static_cast<std::uint32_t>(start);
    label[start] = id;
    while (top) {
      const std::size_t p = stack[--top];
      ++counts[id];
      const std::size_t r = p / W, c = p % W;
      const auto visit = [&](std::size_t q2) {
        if (!label[q2] && values[q2] > half) {
          // Labelling on push, not on pop, lets each pixel enter the stack at most once, so the
          // stack cannot outgrow its array.
          label[q2] = id;
          stack[top++] = static_cast<std::uint32_t>(q2);
        }
      };
      if (r > 0) visit(p - W);
      if (r + 1 < H) visit(p + W);
      if (c > 0) visit(p - 1);
      if (c + 1 < W) visit(p + 1);
    }
  }
  if (counts.size() == 1) return 1.0;

  // The patch under the centre wins; otherwise the largest one, and on a tie the one met first in
  // raster order.
  std::uint32_t chosen = label[(yi - y0) * W + (xi - x0)];
  if (!chosen) {
    chosen = 1;
    for (std::uint32_t l = 2; l < counts.size(); ++l)
      if (counts[l] > counts[chosen]) chosen = l;
  }

  double S = 0, Sr = 0, Sc = 0;
  for (std::size_t p = 0; p < m; ++p)
    if (label[p] == chosen) {
      const double w = static_cast<double>(values[p] - base);
      S += w;
      Sr += w * static_cast<double>(p / W);
      Sc += w * static_cast<double>(p % W);
    }
  const double mr = Sr / S, mc = Sc / S;
  double a = 0, d = 0, b = 0;
  for (std::size_t p = 0; p < m; ++p)
    if (label[p] == chosen) {
      const double w = static_cast<double>(values[p] - base);
      const double dr = static_cast<double>(p / W) - mr, dc = static_cast<double>(p % W) - mc;
      a += w * (dr * dr);
      d += w * (dc * dc);
      b += w * (dr * dc);
    }
  a /= S;
  d /= S;
  b /= S;
  // mean + gap and mean - gap are the eigenvalues of the 2 x 2 moment matrix. For a = 4, d = 1, b
  // = 0 they are 4 and 1, so the ratio is 0.5.
  const double mean = (a + d) / 2.0;
  const double gap = std::sqrt(((a - d) / 2.0) * ((a - d) / 2.0) + b * b);
  // Rounding can push the smaller eigenvalue below zero, which would make the root NaN. A
  // one-pixel patch has zero moments; the floor on major avoids 0 / 0 and the result is 0.
  const double major = std::max(mean + gap, 1e-9), minor = std::max(mean - gap, 0.0);
  return std::sqrt(minor / major);
}

}  // namespace quillan::fdml::halolaw
