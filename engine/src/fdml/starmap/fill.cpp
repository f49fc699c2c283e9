/*
 * Fills masked pixels by dividing a blur of the known samples by an equal blur of the known-pixel
 * weights, going from narrow to wide Gaussians so that a hole takes its value from the closest
 * data that suffices. floor_and_grain drives this: it thresholds the star mask to bytes, runs the
 * fill, lowers the result and, when asked, adds hash noise. The blurs start from the original
 * known samples at every scale, so values already filled never feed later ones. Parallel bodies
 * write only to their own indices, and counts and sums are joined in index order afterwards.
 */
#include "fdml/starmap/fill.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/prof.hpp"
#include "platform.hpp"

namespace quillan::fdml::starmap {

namespace {

// Runs body(y) over the rows and sums the counts it returns, in row order.
template <class F>
std::size_t rows_counted(std::size_t height, std::size_t width, F&& body) {
  // One slot per row lets the bodies run without a shared counter.
  std::vector<std::size_t> counts(height, 0);
  par::for_each(0, height, par::grain_for(width), [&](std::size_t y) { counts[y] = body(y); });
  std::size_t total = 0;
  for (const std::size_t c : counts) total += c;
  return total;
}

std::string shortest(float v) { return fmt::format("{}", v); }

}  // namespace

Planes fill_masked_multiscale(std::span<const std::span<const float>> planes, std::size_t width, std::size_t height,
                              std::span<const std::uint8_t> mask) {
  ProfLines prof;
  const std::size_t n = width * height;
  Planes out;
  out.reserve(planes.size());
  for (const auto& p : planes) out.emplace_back(p.begin(), p.end());
  // R marks what is still to fill and is cleared pixel by pixel, while mask stays intact because
  // the weights and the final median need the original state. Bytes should be 0 or 1: a larger
  // value adds nothing to the blurs, yet is not filled either.
  std::vector<std::uint8_t> R(mask.begin(), mask.end());
  std::size_t left = static_cast<std::size_t>(std::count(R.begin(), R.end(), std::uint8_t{1}));
  if (left == 0) return out;

  std::vector<float> K = platform::large_vector<float>(n);
  par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t i) { K[i] = mask[i] == 0 ? 1.0f : 0.0f; });
  Planes V;
  for (const auto& p : planes) {
    std::vector<float> v = platform::large_vector<float>(n);
    par::for_each(0, std::min(n, p.size()), std::size_t{1} << 15, [&](std::size_t i) { v[i] = p[i] * K[i]; });
    V.push_back(std::move(v));
  }

  for (const float sigma : {1.5f, 3.0f}) {
    if (left == 0) return out;
    const std::vector<float> B = imgops::gaussian_blur(K, width, height, sigma);
    Planes Q;
    for (const auto& v : V) Q.push_back(imgops::gaussian_blur(v, width, height, sigma));
    left = rows_counted(height, width, [&](std::size_t y) {
      std::size_t still = 0;
      for (std::size_t i = y * width; i < y * width + width; ++i) {
        if (R[i] != 1) continue;
        // B is the share of the blur weight that lies on known pixels. With known neighbours at
        // 0.3 and B at 0.5, Q is 0.15 and the quotient gives 0.3 back, so the zeros in the hole do
        // not darken the result. At 0.2 or less the pixel waits for a wider blur.
        if (B[i] > 0.2f) {
          const float b = std::max(B[i], 0.000001f);
          for (std::size_t k = 0; k < out.size(); ++k) out[k][i] = Q[k][i] / b;
          R[i] = 0;
        } else {
          ++still;
        }
      }
      return still;
    });
    prof.line(fmt::format("fill full s{} left {}", shortest(sigma), left));
  }
  if (left == 0) return out;

  // Samples and weights are averaged over the same blocks, so their quotient stays right: 4 known
  // pixels of 16, each 0.2, give 0.05 and 0.25, hence 0.2.
  const imgops::OwnedPlane Kc = imgops::block_mean(K, width, height, 4);
  const std::size_t wc = Kc.width, hc = Kc.height;
  Planes Vc;
  for (const auto& v : V) Vc.push_back(imgops::block_mean(v, width, height, 4).values);
  const float sx = static_cast<float>(wc) / static_cast<float>(width);
  const float sy = static_cast<float>(hc) / static_cast<float>(height);
  // The coarse taps of every column and row.
  const auto taps = [](std::size_t count, std::size_t cells, float scale) {
    std::vector<imgops::LinearTap> t(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Pixel centres are mapped onto coarse centres. With 8 pixels on 2 cells, pixel 3 lands at
      // 0.375 between cells 0 and 1; pixel 0 would land at -0.375 and is held at 0, and pixel 7
      // uses cell 1 for both taps.
      const float f = std::max((static_cast<float>(i) + 0.5f) * scale - 0.5f, 0.0f);
      const std::size_t whole = imgops::to_size_saturating(std::trunc(f));
      const std::size_t i0 = std::min(whole, cells - 1);
      t[i] = {i0, whole < cells - 1 ? i0 + 1 : i0, f - static_cast<float>(i0)};
    }
    return t;
  };
  const std::vector<imgops::LinearTap> cols = taps(width, wc, sx), rows = taps(height, hc, sy);
  const auto bilinear = [&](const std::vector<float>& P, const imgops::LinearTap& tx, const imgops::LinearTap& ty) {
    return (1.0f - ty.f) * ((1.0f - tx.f) * P[ty.i0 * wc + tx.i0] + tx.f * P[ty.i0 * wc + tx.i1]) +
           ty.f * ((1.0f - tx.f) * P[ty.i1 * wc + tx.i0] + tx.f * P[ty.i1 * wc + tx.i1]);
  };
  for (const float sigma : {1.5f, 3.0f, 6.0f, 12.0f, 24.0f, 48.0f, 96.0f}) {
    if (left == 0) break;
    // Sigma counts coarse cells here, so 1.5 spans about 6 full-resolution pixels and 96 about
    // 384.
    std::vector<float> Bc = imgops::gaussian_blur_decimated(Kc.values, wc, hc, sigma, 6.0f);
    Planes ratio;
    for (const auto& v : Vc) {
      std::vector<float> r = imgops::gaussian_blur_decimated(v, wc, hc, sigma, 6.0f);
      for (std::size_t j = 0; j < r.size(); ++j) r[j] /= std::max(Bc[j], 0.000001f);
      ratio.push_back(std::move(r));
    }
    left = rows_counted(height, width, [&](std::size_t y) {
      std::size_t still = 0;
      for (std::size_t x = 0; x < width; ++x) {
        const std::size_t i = y * width + x;
        if (R[i] != 1) continue;
        if (bilinear(Bc, cols[x], rows[y]) > 0.01f) {
          for (std::size_t k = 0; k < out.size(); ++k) out[k][i] = bilinear(ratio[k], cols[x], rows[y]);
          R[i] = 0;
        } else {
          ++still;
        }
      }
      return still;
    });
    prof.line(fmt::format("fill coarse s{} left {}", shortest(sigma), left));
  }
  // If the whole frame is masked, no scale finds any weight and every pixel ends here with 0.
  if (left > 0) {
    for (std::size_t k = 0; k < out.size(); ++k) {
      std::vector<float> known;
      for (std::size_t i = 0; i < n; ++i)
        if ((mask[i] & 1) == 0) known.push_back(planes[k][i]);
      const float m = known.empty() ? 0.0f : imgops::median_f32(known);
      for (std::size_t i = 0; i < n; ++i)
        if (R[i] == 1) out[k][i] = m;
    }
  }
  return out;
}

GrainTemplate grain_template(std::size_t count, std::size_t width, std::size_t height) {
  const std::size_t n = width * height;
  GrainTemplate g;
  for (std::size_t p = 0; p < count; ++p) {
    std::vector<float> v = platform::large_vector<float>(n);
    par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t k) {
      // The index runs on from plane to plane, so planes get different noise, and the same size
      // gives the same grain on each run.
      const auto j = static_cast<std::uint32_t>(k + n * p);
      std::uint32_t h = j * 0x9E3779B1u + 2u;
      h ^= h >> 16;
      h *= 0x045D9F3Bu;
      h ^= h >> 16;
      h *= 0x045D9F3Bu;
      h ^= h >> 16;
      // Scaling by 2^-32 gives a uniform value from 0 to 1; centring it and multiplying by the
      // square root of 12 gives unit deviation. The blur below reduces that, which is why the
      // deviation is measured afterwards.
      v[k] = (static_cast<float>(h) * 2.3283064e-10f - 0.5f) * 3.4641016f;
    });
    g.planes.push_back(imgops::gaussian_blur(v, width, height, 0.5f));
  }
  // Sums per fixed chunk, joined in order.
  const std::size_t total = count * n;
  // A chunk size that ignores the thread count keeps the order of the floating-point additions,
  // and so the rounding, fixed.
  constexpr std::size_t chunk = std::size_t{1} << 16;
  const std::size_t chunks = (total + chunk - 1) / chunk;
  std::vector<double> s1(chunks, 0.0), s2(chunks, 0.0);
  par::for_each(0, chunks, 1, [&](std::size_t c) {
    for (std::size_t q = c * chunk; q < std::min(total, c * chunk + chunk); ++q) {
      const double v = g.planes[q / n][q % n];
      s1[c] += v;
      s2[c] += v * v;
    }
  });
  double a = 0.0, b = 0.0;
  for (std::size_t c = 0; c < chunks; ++c) {
    a += s1[c];
    b += s2[c];
  }
  const auto M = static_cast<double>(total);
  // Sample deviation over all planes together; fewer than two samples would divide by zero.
  g.std = total > 1 ? static_cast<float>(std::sqrt((b - a * a / M) / (M - 1.0))) : 0.0f;
  return g;
}

FloorAndGrain floor_and_grain(std::span<const float> p0, std::span<const float> p1, std::span<const float> p2,
                              std::span<const float> star_mask, std::size_t width, std::size_t height, float sigma,
                              bool grain) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t n = width * height;
  std::vector<std::uint8_t> mask(n);
  par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t i) { mask[i] = star_mask[i] > 0.05f ? 1 : 0; });
  const std::span<const float> planes[] = {p0, p1, p2};
  FloorAndGrain r;
  r.floor = fill_masked_multiscale(planes, width, height, mask);
  const float lower = 3.0f * sigma;
  // Known pixels are lowered too, not just the filled ones.
  for (auto& p : r.floor) par::for_each(0, p.size(), std::size_t{1} << 15, [&](std::size_t i) { p[i] -= lower; });
  if (grain) r.grain = grain_template(3, width, height);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.seconds = s >= 0.0 ? s : 0.0;
  return r;
}

}  // namespace quillan::fdml::starmap
