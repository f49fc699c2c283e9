/*
 * Lays a half-pixel grid along one spike ray, reads the planes on it and works out how far the
 * ray's centre strays sideways. Samples are addressed as row * n_across + column, so grid, samples
 * and side medians must all come from the same band. The caller samples once without offsets, fits
 * the centreline from that, then builds the grid again with the offsets and resamples. Parallel
 * loops write separate slots, so results do not depend on scheduling.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "fdml/halolaw/kernels.hpp"
#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/spikefit/spikefit.hpp"

namespace quillan::fdml::spikefit {

using halolaw::clamp_pass_nan;
using halolaw::max_num;
using halolaw::median_of;
using halolaw::min_num;
using halolaw::sample_at;

SpikeBand spike_band(float length, float w) {
  SpikeBand b;
  b.n_along = 2 * imgops::to_size_saturating(std::trunc(length));
  // For w = 6, M is 21 and there are 85 columns: 37 in core (|c| <= 9), 26 in side (|c| from 15 to
  // 21) and 7 in centre (|c| <= 1.5).
  b.M = imgops::to_size_saturating(std::trunc(w + 2.5f * w));
  b.n_across = 4 * b.M + 1;
  b.a.resize(b.n_along);
  for (std::size_t r = 0; r < b.n_along; ++r) b.a[r] = 0.5f * static_cast<float>(r);
  b.c.resize(b.n_across);
  b.core.resize(b.n_across);
  const float centre = std::max(0.25f * w, 1.0f);
  for (std::size_t i = 0; i < b.n_across; ++i) {
    const float c = 0.5f * static_cast<float>(i) - static_cast<float>(b.M);
    b.c[i] = c;
    const float ac = std::fabs(c);
    b.core[i] = ac <= 1.5f * w ? 1 : 0;
    if (ac >= 2.5f * w) b.side.push_back(i);
    if (ac <= w) b.inner.push_back(i);
    if (ac <= centre) b.centre.push_back(i);
  }
  return b;
}

BandGrid build_band_grid(const SpikeBand& b, float cy, float cx, float sin_t, float cos_t,
                         std::span<const float> offsets) {
  BandGrid g;
  g.Y.resize(b.n_along * b.n_across);
  g.X.resize(g.Y.size());
  par::for_each(0, b.n_along, par::grain_for(b.n_across * 8), [&](std::size_t r) {
    for (std::size_t i = 0; i < b.n_across; ++i) {
      const std::size_t k = r * b.n_across + i;
      // The across axis is the ray direction turned by 90 degrees. At angle 0, a = 10, c = 2 and
      // an offset of 0.5 give x = cx + 10 and y = cy + 2.5.
      float y = (b.a[r] * sin_t + cy) + b.c[i] * cos_t;
      float x = (b.a[r] * cos_t + cx) - b.c[i] * sin_t;
      if (!offsets.empty()) {
        y = y + offsets[r] * cos_t;
        x = x - offsets[r] * sin_t;
      }
      g.Y[k] = y;
      g.X[k] = x;
    }
  });
  return g;
}

std::vector<std::vector<float>> sample_band(std::span<const std::span<const float>> planes, std::size_t width,
                                            std::size_t height, const BandGrid& g) {
  std::vector<std::vector<float>> s(planes.size(), std::vector<float>(g.Y.size()));
  par::for_each(0, g.Y.size(), std::size_t{1} << 12, [&](std::size_t k) {
    // The tap depends on the position alone, so one tap serves every plane; all planes must share
    // width and height.
    const halolaw::BilinearTap t = halolaw::tap_at(width, height, g.X[k], g.Y[k]);
    for (std::size_t p = 0; p < planes.size(); ++p) s[p][k] = halolaw::read_tap(planes[p].data(), t);
  });
  return s;
}

std::vector<std::vector<float>> band_side_medians(const std::vector<std::vector<float>>& samples,
                                                  std::span<const std::size_t> side, std::size_t n_along,
                                                  std::size_t n_across) {
  std::vector<std::vector<float>> B(samples.size(), std::vector<float>(n_along));
  for (std::size_t p = 0; p < samples.size(); ++p)
    par::for_chunks(0, n_along, par::grain_for(side.size() * 8), [&](std::size_t lo, std::size_t hi) {
      std::vector<float> v(side.size());
      for (std::size_t r = lo; r < hi; ++r) {
        for (std::size_t j = 0; j < side.size(); ++j) v[j] = samples[p][r * n_across + side[j]];
        B[p][r] = median_of(v);
      }
    });
  return B;
}

namespace {

struct Line {
  float a = 0.0f, b = 0.0f;
};

// Minimises the sum of W^2 (Y - a - b X)^2, so a weight acts squared. With unit weights, (0, 1)
// and (2, 5) give det = 4, a = 1, b = 2. When all X coincide the determinant vanishes and the line
// becomes the flat weighted mean.
Line weighted_line(std::span<const float> X, std::span<const float> Y, std::span<const float> W) {
  double S0 = 0, S1 = 0, S2 = 0, Sy = 0, Sxy = 0;
  for (std::size_t j = 0; j < X.size(); ++j) {
    const double u = W[j], p = W[j] * X[j], q = W[j] * Y[j];
    S0 += u * u;
    S1 += u * p;
    S2 += p * p;
    Sy += u * q;
    Sxy += p * q;
  }
  const double det = S2 * S0 - S1 * S1;
  double a = 0, b = 0;
  if (std::fabs(det) < 1e-300) {
    a = S0 > 0 ? Sy / S0 : 0.0;
  } else {
    a = (Sy * S2 - Sxy * S1) / det;
    b = (Sxy * S0 - Sy * S1) / det;
  }
  return {static_cast<float>(a), static_cast<float>(b)};
}

}  // namespace

std::vector<float> fit_centreline(const SpikeBand& band, const std::vector<std::vector<float>>& S,
                                  const std::vector<std::vector<float>>& B, float w) {
  const std::size_t P = S.size(), na = band.n_along, nc = band.n_across;
  const auto fP = static_cast<float>(P);
  std::vector<float> F(na), C(na);
  for (std::size_t r = 0; r < na; ++r) {
    float flux = 0.0f, moment = 0.0f;
    for (std::size_t i = 0; i < nc; ++i) {
      float e = 0.0f;
      if (band.core[i]) {
        float sum = 0.0f;
        for (std::size_t p = 0; p < P; ++p) sum = sum + (S[p][r * nc + i] - B[p][r]);
        // Clipping at zero keeps dips from cancelling flux, so the centroid stays inside the core
        // columns.
        e = max_num(sum / fP, 0.0f);
      }
      flux = flux + e;
      moment = moment + e * band.c[i];
    }
    F[r] = flux;
    C[r] = moment / max_num(flux, 1e-9f);
  }
  std::vector<float> dev;
  dev.reserve(na * band.side.size());
  for (std::size_t r = 0; r < na; ++r) {
    float bsum = 0.0f;
    for (std::size_t p = 0; p < P; ++p) bsum = bsum + B[p][r];
    const float bmean = bsum / fP;
    for (const std::size_t k : band.side) {
      float sum = 0.0f;
      for (std::size_t p = 0; p < P; ++p) sum = sum + S[p][r * nc + k];
      dev.push_back(std::fabs(sum / fP - bmean));
    }
  }
  const auto n_core = static_cast<float>(std::count(band.core.begin(), band.core.end(), std::uint8_t{1}));
  // Three sigma of a sum over the core: the noise of one sample grows by sqrt(n_core). With 37
  // core columns the threshold is about 27 times the median side deviation.
  const float T = ((median_of(dev) * 1.4826f) * 3.0f) * std::sqrt(n_core);
  std::vector<float> X, Y, Wt;
  for (std::size_t r = 0; r < na; ++r)
    if (F[r] > T) {
      X.push_back(band.a[r]);
      Y.push_back(clamp_pass_nan(C[r], -w, w));
      Wt.push_back(F[r]);
    }
  if (X.size() < 8) return {};
  Line line = weighted_line(X, Y, Wt);
  {
    std::vector<float> R(X.size()), absR(X.size());
    for (std::size_t j = 0; j < X.size(); ++j) {
      R[j] = Y[j] - (line.a + line.b * X[j]);
      absR[j] = std::fabs(R[j]);
    }
    // One rejection pass drops rows pulled aside by neighbouring stars or noise. The 0.05 floor
    // keeps the cut at 0.185 px or more, so a nearly perfect first fit does not reject good rows;
    // with fewer than 8 survivors the first line stands.
    const float s = 1.4826f * max_num(median_of(absR), 0.05f);
    std::vector<float> X2, Y2, W2;
    for (std::size_t j = 0; j < X.size(); ++j)
      if (std::fabs(R[j]) <= 2.5f * s) {
        X2.push_back(X[j]);
        Y2.push_back(Y[j]);
        W2.push_back(Wt[j]);
      }
    if (X2.size() >= 8) line = weighted_line(X2, Y2, W2);
  }
  std::vector<float> O(na);
  for (std::size_t r = 0; r < na; ++r) O[r] = clamp_pass_nan(line.a + line.b * band.a[r], -w, w);
  return O;
}

}  // namespace quillan::fdml::spikefit
