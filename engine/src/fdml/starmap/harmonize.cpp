/*
 * Takes back part of what the network did where it darkened the picture. A change mask drives the
 * rest: the blurred output inside it is compared with a fill drawn from outside it, and the
 * smoothed difference is subtracted with a soft edge. The corrected planes are then averaged to
 * measure, block by block, how much fine noise the changed area lacks, and template grain of that
 * strength is added. The order matters, because grain is measured on planes whose level is already
 * corrected. An empty mask ends the work early with plain copies.
 */
#include "fdml/starmap/harmonize.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/prof.hpp"
#include "fdml/skymask.hpp"
#include "fdml/v10z.hpp"
#include "options.hpp"
#include "platform.hpp"

namespace quillan::fdml::starmap {

namespace {

constexpr std::size_t kGrain = std::size_t{1} << 15;

template <class F>
void each(std::size_t n, F&& body) {
  par::for_each(0, n, kGrain, body);
}

Planes copies(std::span<const std::span<const float>> planes) {
  Planes out;
  for (const auto& p : planes) out.emplace_back(p.begin(), p.end());
  return out;
}

// Whether the planes are one grey plane repeated (NaN makes them unequal).
bool grey_planes(std::span<const std::span<const float>> planes) {
  // A single plane counts as not grey, so it takes the ordinary grain path below.
  if (planes.size() < 2) return false;
  for (std::size_t k = 1; k < planes.size(); ++k) {
    if (planes[k].size() != planes[0].size()) return false;
    for (std::size_t i = 0; i < planes[0].size(); ++i)
      if (!(planes[k][i] == planes[0][i])) return false;
  }
  return true;
}

}  // namespace

Planes harmonize(std::span<const std::span<const float>> inputs, std::span<const std::span<const float>> outputs,
                 std::size_t width, std::size_t height, const GrainTemplate* grain, float sigma, bool v10z,
                 std::vector<output::StageTiming>& timings, std::string_view label) {
  const auto start = std::chrono::steady_clock::now();
  // Both return paths call this, so the stage leaves one timing entry whether or not anything
  // changed.
  const auto finish = [&] {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    timings.push_back({std::string(label), s >= 0.0 ? s : 0.0});
  };
  ProfLines prof;
  const std::size_t n = width * height, n_in = inputs.size();
  const auto nf = static_cast<float>(n_in);

  // Change mask.
  std::vector<float> m1 = platform::large_vector<float>(n);
  each(n, [&](std::size_t i) {
    // Negative zero is the exact additive identity, so the sum starts without altering the sign of
    // a zero.
    float chg = -0.0f;
    for (std::size_t k = 0; k < n_in; ++k) chg += inputs[k][i] - outputs[k][i];
    // The difference is signed, so brightening does not count. With sigma 0.01, drops of 0.03,
    // 0.02 and 0.01 average 0.02, above 0.015, and mark the pixel. NaN compares false and leaves
    // it unmarked.
    m1[i] = chg / nf > 1.5f * sigma ? 1.0f : 0.0f;
  });
  std::vector<float> m2 = imgops::gaussian_blur(m1, width, height, 1.5f);
  // A lone marked pixel peaks near 0.07 after the blur and vanishes, while a 2 x 2 block reaches
  // about 0.23 and stays. The max filter then widens what is left.
  each(n, [&](std::size_t i) { m2[i] = m2[i] > 0.2f ? 1.0f : 0.0f; });
  const std::vector<float> m4 = imgops::max_filter(m2, width, height, 5);
  std::vector<std::uint8_t> mask(n);
  each(n, [&](std::size_t i) { mask[i] = m4[i] > 0.0f ? 1 : 0; });
  if (std::find(mask.begin(), mask.end(), std::uint8_t{1}) == mask.end()) {
    finish();
    return copies(outputs);
  }
  prof.line("harm chg");

  Planes low;
  for (const auto& o : outputs) low.push_back(imgops::gaussian_blur(o, width, height, 3.0f));
  prof.line("harm low");

  std::vector<std::uint8_t> fill_mask = mask;
  // Pixels off the active sky are also withheld from the fill as sources. If that would leave no
  // source at all, the plain change mask is kept.
  if (const skymask::SkyFlags flags = skymask::active_sky_mask(n)) {
    std::vector<std::uint8_t> fm(std::min(n, flags->size()));
    each(fm.size(), [&](std::size_t i) { fm[i] = (mask[i] || !((*flags)[i] & 1)) ? 1 : 0; });
    if (std::find(fm.begin(), fm.end(), std::uint8_t{0}) != fm.end()) fill_mask = std::move(fm);
  }
  std::vector<std::span<const float>> low_views(low.begin(), low.end());
  Planes filled = fill_masked_multiscale(low_views, width, height, fill_mask);
  prof.line("harm fill");

  std::vector<float> mf = platform::large_vector<float>(n);
  each(n, [&](std::size_t i) { mf[i] = mask[i] ? 1.0f : 0.0f; });
  const std::vector<float> W16 = imgops::gaussian_blur_decimated(mf, width, height, 16.0f, 6.0f);
  const std::vector<float> W2 = imgops::gaussian_blur(mf, width, height, 2.0f);
  const bool cap = v10z && options::STAR_FIX_ON.load();
  Planes corrected(n_in);
  for (std::size_t k = 0; k < n_in; ++k) {
    std::vector<float> d = platform::large_vector<float>(n);
    // Multiplying by the change mask, not the fill mask, keeps off-sky pixels that did not change
    // out of the offset.
    each(n, [&](std::size_t i) { d[i] = (low[k][i] - filled[k][i]) * mf[i]; });
    const std::vector<float> D = imgops::gaussian_blur_decimated(d, width, height, 16.0f, 6.0f);
    corrected[k] = platform::large_vector<float>(n);
    each(n, [&](std::size_t i) {
      // std::max would return a NaN first argument, hence the separate test. Dividing by the
      // blurred mask undoes the dilution by zeros outside: an excess of 0.02 with half the weight
      // inside gives 0.01 / 0.5 = 0.02.
      const float w16 = std::isnan(W16[i]) ? 1e-4f : std::max(W16[i], 1e-4f);
      float off = W2[i] * (D[i] / w16);
      // The cap limits darkening alone; a negative offset, which brightens, passes unchanged.
      if (cap) off = imgops::min_num(off, 3.0f * sigma);
      corrected[k][i] = outputs[k][i] - off;
    });
  }
  // Frees the planes before the grain work; low_views dangles from here on.
  low = {};
  filled = {};
  prof.line("harm offset");

  // Grain missing inside the changed area, per 32-pixel block.
  std::vector<float> lum = platform::large_vector<float>(n);
  each(n, [&](std::size_t i) {
    float s = -0.0f;
    for (std::size_t k = 0; k < n_in; ++k) s += corrected[k][i];
    lum[i] = s / nf;
  });
  const std::vector<float> r = imgops::box5_residual(lum, width, height);
  std::optional<std::vector<std::uint8_t>> valid;
  if (options::starfix_mode()) valid = v10z::valid_interior_mask(inputs, width, height);
  const std::size_t nbx = (width + 31) / 32, nby = (height + 31) / 32;
  std::vector<float> Sin(nbx * nby), Cin(nbx * nby), Sout(nbx * nby), Cout(nbx * nby);
  par::for_each(0, nbx * nby, 4, [&](std::size_t b) {
    const std::size_t y0 = 32 * (b / nbx), x0 = 32 * (b % nbx);
    float si = 0, ci = 0, so = 0, co = 0;
    for (std::size_t y = y0; y < std::min(height, y0 + 32); ++y)
      for (std::size_t x = x0; x < std::min(width, x0 + 32); ++x) {
        const std::size_t i = y * width + x;
        const float q = r[i] * r[i];
        if (mask[i] == 1) {
          si += q;
          ci += 1.0f;
        } else if (!valid || (*valid)[i] == 1) {
          so += q;
          co += 1.0f;
        }
      }
    Sin[b] = si;
    Cin[b] = ci;
    Sout[b] = so;
    Cout[b] = co;
  });
  // Blurring sums and counts separately lets a fully changed block borrow its reference from
  // neighbouring blocks, weighted by their pixel counts.
  const std::vector<float> So = imgops::gaussian_blur(Sout, nbx, nby, 2.0f);
  const std::vector<float> Co = imgops::gaussian_blur(Cout, nbx, nby, 2.0f);
  std::vector<float> g(nbx * nby);
  for (std::size_t b = 0; b < g.size(); ++b) {
    // Variances subtract, not deviations: 0.0004 outside and 0.0003 inside leave 0.0001, so grain
    // of 0.01 is missing. A block without changed pixels gets the full outside level, which W2
    // later fades out. NaN survives std::max and is zeroed next.
    const float v = std::sqrt(std::max(So[b] / std::max(Co[b], 1.0f) - Sin[b] / std::max(Cin[b], 1.0f), 0.0f));
    g[b] = std::isnan(v) ? 0.0f : v;
  }
  prof.line("harm grain blocks");

  // The upsampled map is padded to whole blocks, so its row stride is gw, not width: 100 pixels
  // give 128.
  const std::size_t gw = 32 * nbx;
  const std::vector<float> G = imgops::resize_bilinear(g, nbx, nby, gw, 32 * nby);
  // Declared outside the branch because grain may point into it until the return.
  std::optional<GrainTemplate> own;
  if (!grain) grain = &own.emplace(grain_template(n_in, width, height));
  float t = grain->std;
  const bool grey = options::HALO_LAW_ON.load() && options::starfix_mode() && grey_planes(inputs);
  if (grey) {
    const std::vector<float>& T0 = grain->planes[0];
    double S = 0.0, Q = 0.0;
    for (const float v : T0) {
      S += v;
      Q += static_cast<double>(v) * v;
    }
    const auto ni = static_cast<double>(n_in);
    const double S2 = S * ni, Q2 = Q * ni, N = ni * static_cast<double>(n);
    // Sample deviation of plane 0 repeated n_in times, without building the copies. Values 1 and
    // -1 with three planes give Q2 = 6 and N = 6, so t is the root of 6 / 5.
    t = static_cast<float>(std::sqrt((Q2 - S2 * S2 / N) / (N - 1.0)));
  }
  for (std::size_t k = 0; k < n_in; ++k) {
    const std::vector<float>& T = grain->planes[grey ? 0 : k];
    std::vector<float>& c = corrected[k];
    each(n, [&](std::size_t i) {
      const std::size_t row = i / width, col = i % width;
      // T / t has unit spread, G scales it to the missing grain, and W2 fades it across the mask
      // edge.
      float v = c[i] + (T[i] / t) * 1.12f * G[row * gw + col] * W2[i];
      v = imgops::min_num(v, inputs[k][i]);
      if (v < 0.0f) v = 0.0f;
      else if (v > 1.0f) v = 1.0f;
      c[i] = v;
    });
  }
  prof.line("harm grain apply");
  finish();
  return corrected;
}

}  // namespace quillan::fdml::starmap
