// The colour "ratio" strategy of the deblur road.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "fdml/dbpipe.hpp"
#include "fdml/deblur.hpp"
#include "fdml/hybrid.hpp"
#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"

namespace quillan::dbpipe {

using imgops::clamp_pass_nan;
using imgops::max_num;
using Clock = std::chrono::steady_clock;

namespace {

// White noise blurred by a Gaussian of sigma s shrinks by about 2 sqrt(pi) s, so noise / (s x
// this) is the noise left after the blur.
constexpr float kTwoSqrtPi = 3.5449078f;

template <class F>
Plane map_plane(std::size_t n, F&& f) {
  Plane out(n);
  par::for_each(0, n, std::size_t{1} << 14, [&](std::size_t i) { out[i] = f(i); });
  return out;
}

float clamp01(float v) { return clamp_pass_nan(v, 0.0f, 1.0f); }

// m x fwhm truncated, bit 0 set.
std::size_t odd_window(float m, float fwhm) { return imgops::to_size_saturating(m * fwhm) | 1u; }

// Carries the frame size and star width so the blurs below need only a plane and a sigma.
struct Frame {
  std::size_t w, h, n;
  float fwhm;
  Plane blur(std::span<const float> p, float s) const { return imgops::gaussian_blur_decimated(p, w, h, s, 24.0f); }
  Plane gauss(std::span<const float> p, float s) const { return imgops::gaussian_blur(p, w, h, s); }
  // A grey opening with a square window of side r, blurred with sigma = fwhm.
  Plane opened_background(std::span<const float> p, std::size_t r) const {
    return blur(imgops::max_filter(imgops::min_filter(p, w, h, r), w, h, r), fwhm);
  }
};

// Star-free weights and blurs of the chroma smoothing.
struct ChromaGuard {
  Plane not_star;                // 1 away from significant signal
  std::array<float, 3> scale{};  // 16 fwhm, 4 sigma, 1.5 sigma
  std::array<Plane, 3> a;        // blur(Dz, s_j)
  std::array<Plane, 3> norm;     // max(blur(N, s_j), 0.001), only for s_j > 2 sigma
  Plane n_sig;                   // gauss(N, sigma)
};

}  // namespace

// Noises 0.01, 0.01 and 0.02 give weights 0.444, 0.444 and 0.111. Their largest ratio of 4 is the
// square of the noise ratio 2, so spread is 4 x 2 + 3 = 11. A zero noise ends as infinity over
// infinity, a NaN, and is refused.
std::expected<LumaWeights, std::string> luma_weights(const std::array<float, 3>& noise) {
  LumaWeights lw;
  std::array<float, 3> inv{};
  for (std::size_t k = 0; k < 3; ++k) inv[k] = 1.0f / (noise[k] * noise[k]);
  const float total = inv[0] + inv[1] + inv[2];
  for (std::size_t k = 0; k < 3; ++k) lw.w[k] = inv[k] / total;
  if (!std::all_of(lw.w.begin(), lw.w.end(), [](float v) { return std::isfinite(v); }))
    return std::unexpected(fmt::format("the colour planes' noise estimates ({}, {}, {}) give no finite luminance weights",
                                       noise[0], noise[1], noise[2]));
  const float wmax = max_num(max_num(lw.w[0], lw.w[1]), lw.w[2]);
  const float wmin = imgops::min_num(imgops::min_num(lw.w[0], lw.w[1]), lw.w[2]);
  lw.spread = 4.0f * std::sqrt(wmax / wmin) + 3.0f;
  return lw;
}

// Only the luminance goes through the network. What the network changed there, `delta`, is added
// to each plane times a local colour gain, and later steps replace that estimate near cores and
// highlights.
std::expected<std::vector<Plane>, std::string>
deblur_ratio_frame(fdml::runtime::TileModel& model, std::span<const std::span<const float>> planes, std::size_t w,
                   std::size_t h, std::optional<float> two_pass, std::size_t tile, std::size_t overlap, float d,
                   float n, PassStats& stats) {
  const std::size_t np = w * h;
  if (planes.size() != 3) return std::unexpected(fmt::format("the colour ratio run needs 3 planes, got {}", planes.size()));
  std::array<std::span<const float>, 3> C;
  for (std::size_t k = 0; k < 3; ++k) {
    if (planes[k].size() < np)
      return std::unexpected(
          fmt::format("colour plane {} holds {} samples, need {} ({}x{})", k, planes[k].size(), np, w, h));
    C[k] = planes[k].first(np);
  }
  // 1. Levels, noises and the inverse-variance weights.
  std::array<float, 3> level{}, noise{};
  for (std::size_t k = 0; k < 3; ++k) std::tie(level[k], noise[k]) = hybrid::level_and_noise(C[k], w, h);
  const auto weights = luma_weights(noise);
  if (!weights) return std::unexpected(weights.error());
  const std::array<float, 3> wk = weights->w;
  const float spread = weights->spread;
  // 2. The luminance, 3. its pass.
  const Plane L = map_plane(np, [&](std::size_t i) { return (wk[0] * C[0][i] + wk[1] * C[1][i]) + wk[2] * C[2][i]; });
  Plane D;
  if (two_pass && n > 0.0f) {
    auto r = run_two_pass(model, L, w, h, tile, d, n, 0.0f, *two_pass, overlap, stats);
    if (!r) return std::unexpected(std::move(r.error()));
    D = std::move(*r);
  } else {
    auto r = deblur_pass(model, L, w, h, std::nullopt, d, n, 0.0f, nullptr, tile, overlap, stats);
    if (!r) return std::unexpected(std::move(r.error()));
    D = std::move(r->plane);
  }
  const auto t_luma = Clock::now();

  // 4. Statistics of the deblurred luminance.
  const auto [level_d, noise_d] = hybrid::level_and_noise(D, w, h);
  // Width and noise are taken from the deblurred luminance, whose stars may be narrower than the
  // input's, and set the scale of the windows and blurs that follow.
  const float fwhm = fwhm_grid_map(D, w, h, 4).second;
  const float sigma = fwhm / 2.355f;
  const Frame f{w, h, np, fwhm};
  const Plane Dz = map_plane(np, [&](std::size_t i) { return D[i] - level_d; });
  const Plane bp6 = f.blur(Dz, 6.0f * sigma), bp3 = f.blur(Dz, 3.0f * sigma);
  const Plane delta = map_plane(np, [&](std::size_t i) { return D[i] - L[i]; });
  // For a FWHM of 2.5 px the windows are 3, 5, 7 and 15.
  const std::size_t r1 = odd_window(1.0f, fwhm), r2 = odd_window(2.0f, fwhm), r3 = odd_window(3.0f, fwhm),
                    r6 = odd_window(6.0f, fwhm);

  // 5. The chroma guard.
  std::optional<ChromaGuard> guard;
  if (n > 0.0f) {
    ChromaGuard g;
    {
      const Plane s = map_plane(np, [&](std::size_t i) { return Dz[i] > 5.0f * noise_d ? 1.0f : 0.0f; });
      const Plane m = imgops::max_filter(s, w, h, r2);
      g.not_star = map_plane(np, [&](std::size_t i) { return m[i] > 0.0f ? 0.0f : 1.0f; });
    }
    g.scale = {16.0f * fwhm, 4.0f * sigma, 1.5f * sigma};
    for (std::size_t j = 0; j < 3; ++j) {
      g.a[j] = f.blur(Dz, g.scale[j]);
      // True for the two wide scales only. The 1.5 sigma scale keeps an empty `norm`, which later
      // selects a plain blur.
      if (g.scale[j] > 2.0f * sigma) {
        g.norm[j] = f.blur(g.not_star, g.scale[j]);
        // Deep inside a large star group the blurred mask falls to about 0, and the floor keeps
        // the later division finite.
        for (float& v : g.norm[j]) v = max_num(v, 0.001f);
      }
    }
    g.n_sig = f.gauss(g.not_star, sigma);
    guard = std::move(g);
  }

  // 6.-10. Highlights, plateaus and the clip guards.
  float peak = -std::numeric_limits<float>::infinity();
  for (const auto& c : C) peak = max_num(peak, imgops::plane_max(c));
  // One peak is shared by the three planes, so a pixel bright in a single plane is guarded in all
  // of them and its colour stays consistent.
  Plane H = map_plane(np, [&](std::size_t i) {
    return max_num(max_num(C[0][i], C[1][i]), C[2][i]) >= 0.8f * peak ? 1.0f : 0.0f;
  });
  for (const auto& c : C) {
    const Plane pm = plateau_mask(c, w, h, 4, 0.2f);
    par::for_each(0, np, std::size_t{1} << 14, [&](std::size_t i) { H[i] = max_num(H[i], pm[i]); });
  }
  // The same weighted sum that built L, applied to the levels, so subtracting it from L matches
  // subtracting each plane's own level.
  const float luma_level = (wk[0] * level[0] + wk[1] * level[1]) + wk[2] * level[2];
  const char* env = std::getenv("FDML_CLIP_GUARD");
  const bool square_mode = env != nullptr && std::strcmp(env, "square") == 0;
  Plane G1, G6;
  if (square_mode) {
    G1 = imgops::max_filter(H, w, h, r1);
    G6 = imgops::max_filter(H, w, h, r6);
  } else {
    const Plane dist = distance_transform(H, w, h);
    const auto guard_of = [&](std::size_t r) {
      // A window of 15 gives a reach of 8: full weight up to 6.5 px, none from 8 px. In square
      // mode both guards are plain 0 or 1 instead.
      const float reach = static_cast<float>(r / 2) + 1.0f;
      return map_plane(np, [&](std::size_t i) { return dist[i] <= 0.0f ? 1.0f : clamp01((reach - dist[i]) / 1.5f); });
    };
    G1 = guard_of(r1);
    G6 = guard_of(r6);
  }

  // 11. The luminance's background, detail level, core weight and fine copy.
  const Plane bg = f.opened_background(L, r3);
  const Plane hp = map_plane(np, [&](std::size_t i) { return L[i] - bg[i]; });
  Plane E = f.blur(hp, 3.0f * fwhm / 2.355f);
  // E is a divisor for each plane, so it must stay above zero where L has no detail.
  for (float& v : E) v = max_num(v, 1e-12f);
  Plane T;
  {
    const Plane b = f.blur(hp, sigma);
    const float s5 = 5.0f * noise_d;
    // Near 0 in empty sky and near 1 where the blurred detail reaches 5 times the noise; it
    // decides how far the detail-based estimate is used.
    T = f.blur(map_plane(np, [&](std::size_t i) { return clamp01(b[i] / s5); }), sigma);
  }
  const Plane LL = map_plane(np, [&](std::size_t i) { return L[i] - luma_level; });
  Plane core_w;
  {
    const Plane g1 = f.gauss(LL, 1.0f);
    const Plane core = map_plane(np, [&](std::size_t i) {
      // The ramp runs from 30 to 100 times the noise, so 65 gives 0.5; a highlight guard counts
      // even where the signal alone would not.
      return max_num(clamp01((g1[i] / noise_d - 30.0f) / 70.0f), G6[i]);
    });
    core_w = f.blur(imgops::max_filter(core, w, h, r2), fwhm);
  }
  const Plane L07 = f.gauss(LL, 0.7f);
  stats.timings.emplace_back("rgb1_luma", output::seconds_since(t_luma));

  // 13. Each colour plane.
  std::vector<Plane> out;
  out.reserve(3);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto t_plane = Clock::now();
    const std::span<const float> c = C[k];
    const Plane ck0 = map_plane(np, [&](std::size_t i) { return c[i] - level[k]; });
    const float q = 40.0f * max_num(noise_d, noise[k]);
    Plane gain(np, 1.0f);
    // Coarse before fine: the gain starts at 1, moves to the 6 sigma colour where the luminance
    // carries signal, then to the 3 sigma colour where that scale is strong enough too. Full trust
    // takes 40 times the blurred noise: q = 0.4 and s = 5 give a threshold of 0.0226.
    for (const auto& [s, bp] : {std::pair<float, const Plane*>{6.0f * sigma, &bp6}, {3.0f * sigma, &bp3}}) {
      const float thr = q / (s * kTwoSqrtPi);
      const Plane bc = f.blur(ck0, s);
      par::for_each(0, np, std::size_t{1} << 14, [&](std::size_t i) {
        const float fr = clamp01((*bp)[i] / thr);
        gain[i] = (bc[i] / max_num((*bp)[i], 1e-12f)) * fr + gain[i] * (1.0f - fr);
      });
    }
    // Bounds the ratio where the luminance is weak; a negative gain would invert the sharpening.
    par::for_each(0, np, std::size_t{1} << 14, [&](std::size_t i) { gain[i] = clamp_pass_nan(gain[i], 0.0f, spread); });
    Plane Y = map_plane(np, [&](std::size_t i) { return c[i] + gain[i] * delta[i]; });

    if (guard) {
      const ChromaGuard& g = *guard;
      // The colour left over once the gained luminance is taken out. Away from stars its fine part
      // is mostly chroma noise, which the steps below pull towards a smooth estimate.
      const Plane R = map_plane(np, [&](std::size_t i) { return ck0[i] - gain[i] * Dz[i]; });
      const Plane RN = map_plane(np, [&](std::size_t i) { return R[i] * g.not_star[i]; });
      const auto candidate = [&](std::size_t j) {
        if (g.norm[j].empty()) return f.blur(R, g.scale[j]);
        const Plane b = f.blur(RN, g.scale[j]);
        // Dividing by the equally blurred mask averages over star-free pixels only, so stars do
        // not darken the estimate around them.
        return map_plane(np, [&](std::size_t i) { return b[i] / g.norm[j][i]; });
      };
      Plane est = candidate(0);
      for (std::size_t j = 1; j < 3; ++j) {
        const Plane cand = candidate(j);
        const float thr = q / (g.scale[j] * kTwoSqrtPi);
        par::for_each(0, np, std::size_t{1} << 14, [&](std::size_t i) {
          const float fr = clamp01(g.a[j][i] / thr);
          est[i] = cand[i] * fr + est[i] * (1.0f - fr);
        });
      }
      // With n = 1 and no star near, the residual is replaced by its smooth estimate; close to
      // stars `n_sig` falls and the plane keeps its own colour.
      par::for_each(0, np, std::size_t{1} << 14, [&](std::size_t i) { Y[i] = Y[i] - n * g.n_sig[i] * (R[i] - est[i]); });
    }

    const Plane bk = f.opened_background(c, r3);
    const Plane hpk = map_plane(np, [&](std::size_t i) { return c[i] - bk[i]; });
    // Window and blur match those behind E, so that ek / E compares the detail of plane and
    // luminance on the same scale.
    const Plane ek = f.blur(hpk, 3.0f * fwhm / 2.355f);
    const Plane ck07 = f.gauss(ck0, 0.7f);
    const float peak_k = imgops::plane_max(c);

    par::for_each(0, np, std::size_t{1} << 14, [&](std::size_t i) {
      const float v = c[i];
      // The plane's own saturated samples are settled first, then the full guard zone; both leave
      // the input untouched and skip the blends below.
      if (v >= 0.999f * peak_k) {
        Y[i] = v;
        return;
      }
      const float g1 = G1[i];
      if (g1 > 0.0f && (g1 >= 1.0f || square_mode)) {
        Y[i] = v;
        return;
      }
      const float rho0 = ek[i] / E[i];
      const float hh = rho0 > 0.0f ? T[i] : 0.0f;
      const float rho = clamp_pass_nan(rho0, 0.0f, 10.0f);
      // The second term equals the plane's background plus rho times (deblurred luminance minus
      // the luminance's background), as v - hpk is bk. Its share hh is 0 where the detail ratio is
      // not positive.
      const float a = (1.0f - hh) * Y[i] + hh * ((v + rho * delta[i]) - (hpk[i] - rho * hp[i]));
      float p = std::fabs(L[i]) > 1e-9f ? v / L[i] : v / 1e-9f;
      const float g6 = G6[i];
      if (g6 > 0.0f) {
        // Near highlights the plain ratio v / L moves to the ratio of the level-free planes, but
        // only as far as the luminance stands clear of the sky: fully at 10 times the noise.
        const float u = clamp01(L07[i] / (10.0f * noise_d));
        p = p * (1.0f - g6) + g6 * (ck07[i] * u / max_num(L07[i], 1e-9f) + p * (1.0f - u));
      }
      const float cw = core_w[i];
      float o = (v + delta[i] * clamp_pass_nan(p, 0.0f, 10.0f)) * cw + a * (1.0f - cw);
      // Only a partial guard gets this far, so the rim fades into the untouched input without a
      // step.
      if (g1 > 0.0f) o = g1 * v + (1.0f - g1) * o;
      Y[i] = o;
    });
    stats.timings.emplace_back("rgb1_plane", output::seconds_since(t_plane));
    out.push_back(std::move(Y));
  }
  return out;
}

}  // namespace quillan::dbpipe
