// The star maps builder: frame statistics, detection at the frame's star width, the candidates and their
// order, the extended-object guard, the disc maps, the bright-star measurement and the bright-star table.
#include "fdml/starmap/builder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <random>

#include <fmt/format.h>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/skymask.hpp"
#include "fdml/starfix.hpp"
#include "fdml/starmap/kernels.hpp"
#include "fdml/v10z.hpp"
#include "options.hpp"
#include "platform.hpp"

namespace quillan::fdml::starmap {

namespace {

using Clock = std::chrono::steady_clock;
using imgops::max_num;
using imgops::min_num;

double seconds_since(Clock::time_point t0) {
  const auto d = Clock::now() - t0;
  return d.count() < 0 ? 0.0 : std::chrono::duration<double>(d).count();
}

// Runs through the parallel helper with a chunk argument of 32768, so the body may run for several
// indices at once. It must write only to its own index p and must not read what another index
// writes.
template <class F>
void each(std::size_t n, F&& body) {
  par::for_each(0, n, std::size_t{1} << 15, body);
}

// floor(k fwhm) | 1, a NaN or negative product giving 1.
std::size_t odd_window(float k, float fwhm) { return imgops::to_size_saturating(std::floor(k * fwhm)) | 1u; }

// A null sky pointer means there is no mask and every pixel counts as sky. With a mask, only bit 0
// of the flag byte is tested.
bool on_sky(const std::vector<std::uint8_t>* sky, std::size_t p) { return !sky || ((*sky)[p] & 1) != 0; }

// ---- extended-object guard ---------------------------------------------------------------------------

void extended_object_guard(std::vector<std::uint8_t>& lmax, std::span<const std::uint8_t> sat7_set,
                           std::span<const float> L, std::size_t W, std::size_t H, float fwhm) {
  // Half-width of the measuring window: three star widths, but at least 10 pixels. A fwhm of 4.2
  // gives 12.6, rounded to 13, while 3.0 gives 9 and is raised to 10.
  const auto a = static_cast<std::size_t>(std::max(10.0, std::nearbyint(3.0 * static_cast<double>(fwhm))));
  std::vector<std::uint64_t> cands;
  for (std::size_t p = 0; p < lmax.size(); ++p) {
    if (!lmax[p] || sat7_set[p]) continue;
    const std::size_t row = p / W, col = p % W;
    // The window of a pixels on each side has to fit in the frame with a pixel to spare, so peaks
    // near the border are left unjudged and stay in lmax. With a = 10 and H = 100, rows 11 to 88
    // pass.
    if (a < row && row + a + 1 < H && a < col && col + a + 1 < W) cands.push_back(p);
  }
  if (cands.empty()) return;
  const float af = static_cast<float>(a);
  // The two limits are squared radii, so a = 10 passes 64 and 100. Entry i of stats belongs to
  // cands[i], which the last loop relies on to find the pixel again.
  const auto stats = starfix::starfix_star_stats(cands, L, W, a, (0.8f * af) * (0.8f * af), af * af, fwhm);
  std::vector<std::size_t> refs;
  for (std::size_t i = 0; i < stats.size(); ++i)
    if (stats[i].peak > 0.0f && stats[i].touches_border != 1) refs.push_back(i);
  // The running median below uses a fixed window of 40 entries, and n - 40 would wrap around for
  // fewer. With too few references nothing is removed.
  if (refs.size() < 40) return;
  const auto logpeak = [&](std::size_t i) { return std::log(static_cast<double>(max_num(stats[i].peak, 1e-9f))); };
  std::vector<std::size_t> sorted = refs;
  // strong_order gives a total order on doubles, and the stable sort keeps equal peaks in pixel
  // order, so the curve built from them is repeatable.
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t i, std::size_t j) {
    return std::strong_order(logpeak(i), logpeak(j)) < 0;
  });
  const std::size_t n = sorted.size();
  std::vector<double> X(n), Y(n), M(n);
  for (std::size_t k = 0; k < n; ++k) {
    X[k] = logpeak(sorted[k]);
    Y[k] = stats[sorted[k]].diameter;
  }
  std::array<double, 40> win{};
  for (std::size_t k = 0; k < n; ++k) {
    // The window is centred on k where it can be and shifted inward at both ends, so it holds 40
    // values throughout. With n = 50, k = 5 starts at 0, k = 25 at 5 and k = 45 at 10.
    const std::size_t start = k < 20 ? 0 : std::min(k - 20, n - 40);
    std::copy_n(Y.begin() + static_cast<std::ptrdiff_t>(start), 40, win.begin());
    std::sort(win.begin(), win.end(), [](double u, double v) { return std::strong_order(u, v) < 0; });
    // Median of an even count: the mean of the two middle values of the sorted window.
    M[k] = 0.5 * (win[19] + win[20]);
  }
  // Typical diameter for a given log peak, interpolated linearly between the running medians and
  // held constant beyond both ends.
  const auto expected = [&](double x) {
    if (x < X[0]) return M[0];
    if (x >= X[n - 1]) return M[n - 1];
    // upper_bound finds the first X above x, so j is the last entry not above it, even among equal
    // peaks. The check against X[n - 1] ensures that j + 1 exists, and X[j + 1] > X[j] keeps the
    // divisor below from being zero.
    std::size_t j = static_cast<std::size_t>(std::upper_bound(X.begin(), X.end(), x) - X.begin()) - 1;
    if (x == X[0]) return M[j];
    return M[j] + (M[j + 1] - M[j]) / (X[j + 1] - X[j]) * (x - X[j]);
  };
  const double limit = static_cast<double>(2.2f) * static_cast<double>(fwhm);
  for (const std::size_t i : refs) {
    const auto& st = stats[i];
    // Only objects flagged extended, without a second peak and wider than 2.2 star widths can be
    // removed. At fwhm 3 that means a diameter above 6.6.
    if (st.extended == 0 || st.second_peak != 0 || !(st.diameter > limit)) continue;
    const double ratio = st.diameter / expected(logpeak(i));
    // Judged against stars of similar peak, not by absolute size. Where 8 is expected, a diameter
    // of 16 (ratio 2.0) is removed whatever its shape, while 12 (ratio 1.5) goes only if the axis
    // ratio is below 0.75.
    if (ratio > 1.9 || (st.axis_ratio < 0.75 && ratio > 1.3)) lmax[cands[i]] = 0;
  }
}

// ---- profile tables ----------------------------------------------------------------------------------

std::vector<float> angles720() {
  // Directions in radians at half-degree steps, from 0 to 359.5 degrees; the full turn is left out
  // because it would repeat the first.
  std::vector<float> a(720);
  const auto step = static_cast<float>(std::numbers::pi / 360.0);
  for (std::size_t j = 0; j < 720; ++j) a[j] = static_cast<float>(j) * step;
  return a;
}

std::string note_number(float v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

}  // namespace

// Plane storage is passed from step to step here: R, Bk, bigS, Sg and score are overwritten or
// moved once their last reader is done. Before reordering steps, check which contents a plane
// holds at that point. At most cap stars are considered for individual measurement; the others get
// a faint disc sized from their strength.
StarMaps build_star_maps(const StarMapsInput& in, std::size_t cap, bool starfix, bool model_option) {
  const std::size_t W = in.width, H = in.height, n = W * H;
  // Two separate switches: starfix_mode follows the global option and governs the clip level and
  // the random draws, guard_mode follows the starfix argument. Both are off without the model
  // option.
  const bool starfix_mode = model_option && options::starfix_mode();
  const bool guard_mode = model_option && starfix;
  StarMaps out;
  const auto push = [&](std::string label, double s) { out.timings.push_back({std::move(label), s}); };

  // Frame planes that the steps below hand on to later ones once they have read them. The eight that
  // are in use at most at one time (the model option adds two) are cleared side by side up front.
  imgops::PlanePool pool{n, {}};
  pool.stock(8);

  // 1-2. Luminance and sky.
  Plane L;
  if (in.p0.size() == n) {
    L = pool.take();
    each(n, [&](std::size_t p) { L[p] = (in.p0[p] + in.p1[p] + in.p2[p]) / 3.0f; });
  } else {
    L = plane_mean3(in.p0, in.p1, in.p2);
  }
  auto t0 = Clock::now();
  // The 5 x 5 residual, over the mean's own plane.
  Plane R = pool.take();
  imgops::box_mean_into(L, W, H, 5, R);
  each(n, [&](std::size_t p) { R[p] = L[p] - R[p]; });
  // Has to be taken while R still holds the 5 x 5 residual, since the minimum filter overwrites it
  // next. The small constant keeps sigma above zero on a perfectly flat frame.
  const float sigma = 1.1f * skymask::sky_mad_sigma_sampled(R) + 1e-5f;
  // R's storage holds the minimum filter, then the residual L - Bk.
  imgops::min_filter_into(L, W, H, 15, R);
  Plane Bk = pool.take();
  imgops::box_mean_into(R, W, H, 31, Bk);
  // The background comes from local minima, which lie at or below the local level, so it is raised
  // by one sigma before being subtracted.
  add_scalar(Bk, sigma);
  each(n, [&](std::size_t p) { R[p] = L[p] - Bk[p]; });
  push("sky", seconds_since(t0));

  // 3. Saturation threshold.
  const skymask::SkyFlags sky_handle = skymask::active_sky_mask(n);
  const std::vector<std::uint8_t>* sky = sky_handle.get();
  float m = -std::numeric_limits<float>::infinity();
  // A plane passed more than once (a one-plane frame) is read once: the maximum is the same.
  const std::array<std::span<const float>, 3> frame{in.p0, in.p1, in.p2};
  for (std::size_t c = 0; c < frame.size(); ++c) {
    const auto& p = frame[c];
    const bool seen = std::any_of(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c), [&](const auto& q) {
      return q.data() == p.data() && q.size() == p.size();
    });
    if (!seen) m = max_num(m, sky ? imgops::sky_max(p, sky) : imgops::plane_max(p));
  }
  // A maximum of 0.8 gives 0.76. A maximum of 1.1 would give 1.045 and is held at 0.97.
  float sat = std::min(0.95f * m, 0.97f);

  // 4. Clip level.
  float clip = 1.0f;
  if (starfix_mode) {
    const std::array<std::span<const float>, 3> planes{in.p0, in.p1, in.p2};
    const Plane mx = imgops::max_of_planes(planes, n);
    std::vector<float> qs = v10z::sky_samples_strided(mx, W, H, 4);
    const float q = imgops::quantile_f32(qs, 0.999f);
    const Plane mf = imgops::max_filter(mx, W, H, 3);
    // The maximum filter of the negated plane is the negated 3 x 3 minimum, so mf and ng together
    // bracket each pixel's neighbourhood.
    const Plane ng = imgops::max_filter(plane_negate(mx), W, H, 3);
    imgops::DarkSkySearch search{mf, ng, mx, mx, q, sky, 0, n};
    std::vector<float> values;
    float v = 0.0f;
    while (search.next(v)) values.push_back(v);
    // With fewer than 50 values the clip level stays at 1.0, and the 0.99 limit below then has no
    // effect because sat is already at most 0.97.
    if (values.size() >= 50) {
      if (values.size() >= 200001) {
        // Large sets are cut to 200000 values drawn without repeats. The fixed seed makes the same
        // frame give the same clip level.
        const auto perm = starfix::mt_permutation(values.size(), 3);
        std::vector<float> kept(200000);
        for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = values[perm[i]];
        values = std::move(kept);
      }
      clip = imgops::quantile_f32(values, 0.10f);
    }
    // Keeps the threshold just under the level where the frame clips: a clip of 0.9 limits sat to
    // 0.891.
    sat = min_num(sat, 0.99f * clip);
  }

  // 5-6. Saturation mask and fine noise.
  const Mask satmask = saturation_mask3(in.p0, in.p1, in.p2, sat);
  Plane fine_noise;
  std::optional<FineNoise> fine;
  // Noise at the finest scale, measured on what a 3 x 3 mean leaves behind. The floor of 1e-9
  // keeps the median from being zero on a noiseless frame.
  if (model_option) {
    Plane d = pool.take();
    imgops::box_mean_into(L, W, H, 3, d);
    each(n, [&](std::size_t p) { d[p] = L[p] - d[p]; });
    fine_noise = pool.take();
    imgops::block_noise_map_into(d, W, H, 16, true, fine_noise);
    pool.give(std::move(d));
    std::vector<float> s = v10z::sky_samples_strided(fine_noise, W, H, 8);
    fine = FineNoise{fine_noise, max_num(imgops::median_f32(s), 1e-9f)};
  }

  // 7. Detection at width 3.
  DetectionContext dctx{R, W, H, model_option, fine, 4.0f, sky, satmask};
  t0 = Clock::now();
  Detection D = detect_at_scale(dctx, 3.0f, pool);
  push("detect3", seconds_since(t0));

  // 8. Width estimate.
  float fwhm0 = 3.0f;
  {
    const std::vector<std::size_t> C = fwhm_candidates(D, satmask, W, H);
    // Fewer than five candidates are too few for a median, and the width stays at 3 unless the
    // histogram search below finds one.
    if (C.size() >= 5) {
      std::vector<std::size_t> taken;
      const std::size_t count = std::min<std::size_t>(C.size(), 600);
      if (starfix_mode) {
        // A seeded draw spreads the 600 probes over the whole candidate list; the other branch
        // takes the first 600 in list order.
        const auto perm = starfix::mt_permutation(C.size(), 1002);
        for (std::size_t i = 0; i < count; ++i) taken.push_back(C[perm[i]]);
      } else {
        taken.assign(C.begin(), C.begin() + static_cast<std::ptrdiff_t>(count));
      }
      std::vector<float> probes(taken.size());
      par::for_each(0, taken.size(), 1, [&](std::size_t i) { probes[i] = fwhm_probe(L, W, H, taken[i]); });
      fwhm0 = imgops::median_f32(probes);
    }
    // Marks a frame whose width could not be measured from candidates. It starts the histogram
    // search here and later also switches on the extended-object guard.
    out.fw_boot = starfix && C.size() < 5;
  }
  if (out.fw_boot) {
    t0 = Clock::now();
    // The width-3 detection already at hand is tried first. Only if it yields no mode are
    // detections at 6 and then 9 computed, stopping at the first success.
    std::optional<float> f = starfix::starfix_histogram_mode(L, satmask, W, H, D.flags, D.diff, D.noise, 3.0f, 10.0f);
    for (const float scale : {6.0f, 9.0f}) {
      if (f) break;
      Detection Dk = detect_at_scale(dctx, scale, pool);
      f = starfix::starfix_histogram_mode(L, satmask, W, H, Dk.flags, Dk.diff, Dk.noise, scale, 30.0f);
      pool.give(std::move(Dk.diff));
      pool.give(std::move(Dk.noise));
    }
    if (f) fwhm0 = *f;
    push(fmt::format("starfix_fw_boot fw={}", fwhm0), seconds_since(t0));
  }
  float fwhm = fwhm0;
  // Bounds the width so that the windows derived from it stay usable: a probe median of 0.9
  // becomes 1.3 and one of 14 becomes 9.
  if (fwhm < 1.3f) fwhm = 1.3f;
  else if (fwhm > 9.0f) fwhm = 9.0f;

  // 9. Detection at the frame's width.
  if (fwhm != 3.0f) {
    t0 = Clock::now();
    pool.give(std::move(D.diff));
    pool.give(std::move(D.noise));
    D = detect_at_scale(dctx, fwhm, pool);
    push("detect", seconds_since(t0));
  }

  // 10. Significance.
  // Over the detection's own signal plane, which nothing reads after this.
  Plane Sg = std::move(D.diff);
  each(n, [&](std::size_t p) { Sg[p] = Sg[p] / D.noise[p]; });
  pool.give(std::move(D.noise));

  // 11. Large-scale peaks.
  Mask big(n, 0);
  Plane bigS;
  {
    t0 = Clock::now();
    Plane G = pool.take();
    // 2.355 converts a full width at half maximum to a Gaussian sigma, so the blur is three star
    // widths wide. A fwhm of 3 gives a sigma of about 3.82.
    imgops::gaussian_blur_into(R, W, H, 3.0f * fwhm / 2.355f, G);
    // G minus its box mean, over the mean's own plane.
    Plane Rg = pool.take();
    // At fwhm 3 the product is 24 and the window becomes 25; the peak window below goes from 12 to
    // 13. Odd windows have a centre pixel.
    imgops::box_mean_into(G, W, H, odd_window(8.0f, fwhm), Rg);
    each(n, [&](std::size_t p) { Rg[p] = G[p] - Rg[p]; });
    Plane N64 = pool.take();
    imgops::block_noise_map_into(Rg, W, H, 64, false, N64);
    Plane Gm = pool.take();
    imgops::max_filter_into(G, W, H, odd_window(4.0f, fwhm), Gm);
    // A peak equals the maximum of its window and stands more than 40 noise units above its
    // surroundings. The test needs Rg undivided, so the division by N64 comes after it.
    each(n, [&](std::size_t p) { big[p] = G[p] == Gm[p] && Rg[p] > 40.0f * N64[p] ? 1 : 0; });
    bigS = std::move(Rg);
    each(n, [&](std::size_t p) { bigS[p] = bigS[p] / N64[p]; });
    pool.give(std::move(G));
    pool.give(std::move(N64));
    pool.give(std::move(Gm));
    push("big", seconds_since(t0));
  }
  // R's storage, cleared on the pool, holds the blob radii.
  Plane blob_radius = std::move(R);
  each(n, [&](std::size_t p) { blob_radius[p] = 0.0f; });

  // 12. Saturated blobs.
  t0 = Clock::now();
  Mask satmask2 = satmask;
  CellComponents comps = mask_components4(satmask, W, H);
  const std::size_t gw = comps.grid_width, gh = comps.grid_height;
  {
    constexpr double large_area = 31415.926535897932;
    std::vector<std::uint8_t> marked;
    for (const auto& c : comps.components)
      if (16.0 * static_cast<double>(c.size()) >= large_area) {
        if (marked.empty()) marked.assign(gw * gh, 0);
        for (const std::size_t cell : c) marked[cell] = 1;
      }
    if (!marked.empty()) {
      // Growth changes only satmask2 and can join regions, so the components are rebuilt from it.
      // The grid stays the same size, which keeps gw and gh valid.
      grow_saturation(satmask2, marked, gw, W, in.p0, in.p1, in.p2, sat);
      comps = mask_components4(satmask2, W, H);
    }
  }
  Mask blob_centre(n, 0);
  {
    // Each component's saturated pixels, counted over its own cells (no cell is in two).
    std::vector<std::size_t> count(comps.components.size(), 0);
    par::for_each(0, comps.components.size(), 1, [&](std::size_t k) {
      std::size_t c = 0;
      for (const std::size_t cell : comps.components[k]) {
        const std::size_t cy = cell / gw, cx = cell % gw;
        for (std::size_t y = 4 * cy; y < std::min(H, 4 * cy + 4); ++y)
          for (std::size_t x = 4 * cx; x < std::min(W, 4 * cx + 4); ++x) c += satmask2[y * W + x] & 1;
      }
      count[k] = c;
    });
    for (std::size_t k = 0; k < comps.components.size(); ++k) {
      const auto& c = comps.components[k];
      // Blobs of 7854 cells or more get no centre, so they do not become candidates through this
      // path.
      if (!(16.0 * static_cast<double>(c.size()) < 125663.70614359173)) continue;
      double mr = 0.0, mc = 0.0;
      for (const std::size_t cell : c) {
        mr += static_cast<double>(cell / gw);
        mc += static_cast<double>(cell % gw);
      }
      mr /= static_cast<double>(c.size());
      mc /= static_cast<double>(c.size());
      // Turns the mean cell into the middle of its pixels: cell row 10 covers rows 40 to 43 and
      // gives 42. Cells at the lower and right edges can be cut off by the frame, hence the clamp.
      const std::size_t row = std::min(imgops::to_size_saturating(4.0 * mr + 2.0), H - 1);
      const std::size_t col = std::min(imgops::to_size_saturating(4.0 * mc + 2.0), W - 1);
      blob_centre[row * W + col] = 1;
      // Radius of the disc with the same area: 314 pixels give about 10. Counting at least one
      // pixel keeps the radius above zero, the value that stands for no blob in this plane.
      blob_radius[row * W + col] =
          static_cast<float>(std::sqrt(static_cast<double>(std::max<std::size_t>(count[k], 1)) / std::numbers::pi));
    }
  }
  push("blobs", seconds_since(t0));

  // 13. Candidates and local maxima.
  Plane satF = pool.take();
  each(n, [&](std::size_t p) { satF[p] = static_cast<float>(satmask2[p]); });
  Mask cand(n, 0), lmax;
  Mask sat7_set(n, 0);
  {
    Plane satBox = pool.take();
    imgops::box_mean_into(satF, W, H, 61, satBox);
    Plane sat7 = pool.take();
    imgops::max_filter_into(satF, W, H, 7, sat7);
    priority_overlay(Sg, big, blob_centre, bigS, satBox);
    each(n, [&](std::size_t p) {
      sat7_set[p] = sat7[p] > 0.0f ? 1 : 0;
      // A blob centre is accepted although it may lie in saturation. Other detections are refused
      // if a saturated pixel lies in their 7 x 7 window, so that the rim of a blob does not yield
      // extra stars.
      cand[p] = on_sky(sky, p) && (blob_centre[p] || (!(sat7[p] > 0.0f) && ((D.flags[p] & 1) || big[p]))) ? 1 : 0;
    });
    pool.give(std::move(satBox));
    pool.give(std::move(sat7));
  }
  t0 = Clock::now();
  // The score takes bigS's storage (its last reader was the overlay) and writes every pixel.
  Plane score = std::move(bigS);
  // A tiny random amount, at most 0.001, breaks ties; otherwise neighbours of equal significance
  // would all pass as local maxima. This loop stays serial and draws for every pixel, candidate or
  // not, so that pixel p always receives the same draw.
  if (starfix_mode) {
    std::mt19937 gen(1003);
    for (std::size_t p = 0; p < n; ++p) {
      const float u = static_cast<float>(gen() & 0xFFFFFFu) / 16777216.0f;
      score[p] = cand[p] ? Sg[p] + 0.001f * u : 0.0f;
    }
  } else {
    each(n, [&](std::size_t p) {
      if (!cand[p]) {
        score[p] = 0.0f;
        return;
      }
      // Here the tie-breaker is a hash of the pixel index alone, so the result does not depend on
      // how the pixels are divided among threads.
      std::uint32_t h = static_cast<std::uint32_t>(p) * 0x9E3779B1u + 1u;
      h ^= h >> 16;
      h *= 0x045D9F3Bu;
      h ^= h >> 16;
      h *= 0x045D9F3Bu;
      h ^= h >> 16;
      const auto u = static_cast<float>(static_cast<double>(h) / 4294967296.0);
      score[p] = Sg[p] + 0.001f * u;
    });
  }
  {
    Plane local_max = pool.take();
    imgops::max_filter_into(score, W, H, 7, local_max);
    lmax = peak_equal_mask(cand, score, local_max);
    pool.give(std::move(local_max));
  }
  push("nms", seconds_since(t0));
  D = {};

  // 14. Extended-object guard.
  if (out.fw_boot) {
    t0 = Clock::now();
    // Runs after the local maxima are known and before the star list is made, because it works by
    // clearing entries of lmax.
    extended_object_guard(lmax, sat7_set, L, W, H, fwhm);
    push("starfix_ext_guard", seconds_since(t0));
  }

  // 15. Star list.
  const std::vector<std::size_t> peaks = par::indices_where(n, [&](std::size_t p) { return (lmax[p] & 1) != 0; });
  const std::size_t stars = peaks.size();
  std::vector<float> strength(stars), star_radius(stars);
  for (std::size_t k = 0; k < stars; ++k) {
    // The floor of 1 keeps the logarithm from going negative. Strength 16 at fwhm 3 gives (1.4 +
    // 0.6) * 3 + 1 = 7 pixels.
    strength[k] = max_num(Sg[peaks[k]], 1.0f);
    star_radius[k] = (0.35f * std::log2(strength[k]) + 0.6f) * fwhm + 1.0f;
  }
  Sg = {};

  // 16. Order and bright list.
  std::vector<std::size_t> order(stars);
  for (std::size_t k = 0; k < stars; ++k) order[k] = k;
  sort_indices_desc(order, strength);
  // Peaks on a very bright background are dropped from the ranking unless they sit on a saturated
  // pixel. They remain in peaks, so they still get a faint disc and count as stars.
  std::erase_if(order, [&](std::size_t k) { return Bk[peaks[k]] > 0.8f && satmask2[peaks[k]] != 1; });
  std::vector<std::size_t> bright_list;
  for (std::size_t i = 0; i < std::min(cap, order.size()); ++i)
    if (strength[order[i]] > 25.0f) bright_list.push_back(order[i]);

  // Faint discs.
  // The score's storage, cleared on the pool.
  Plane disc = std::move(score);
  each(n, [&](std::size_t p) { disc[p] = 0.0f; });
  {
    std::vector<std::uint8_t> taken(stars, 0);
    for (const std::size_t k : bright_list) taken[k] = 1;
    t0 = Clock::now();
    constexpr std::array<float, 9> e{0, 2, 3, 4, 6, 8, 11, 15, 21};
    for (std::size_t b = 0; b < 8; ++b) {
      std::vector<std::array<std::int64_t, 2>> centres;
      for (std::size_t k = 0; k < stars; ++k) {
        const float r = star_radius[k];
        // The classes are half open, so a radius falls in exactly one, and the last class also
        // takes everything above 21.
        if (taken[k] || !(e[b] <= r) || !(r < e[b + 1] || b == 7)) continue;
        centres.push_back({static_cast<std::int64_t>(peaks[k] / W), static_cast<std::int64_t>(peaks[k] % W)});
      }
      // Stars of a class share one disc radius, the integer middle of its edges plus one. A star
      // radius of 7 lies in the class 6 to 8 and is stamped with 8.
      const auto radius = static_cast<std::int64_t>(e[b] + e[b + 1]) / 2 + 1;
      stamp_discs(disc, W, H, centres, radius);
    }
    push("faint_discs", seconds_since(t0));
  }

  if (!bright_list.empty()) {
    t0 = Clock::now();
    std::vector<float> grid_samples;
    const auto sky_level = [&] {
      grid_samples = sky_grid_samples(Bk, sky, W, H);
      return imgops::quantile_f32(grid_samples, 0.10f);
    };
    // The dark end of the background, its 10 percent quantile over the sky samples. It is needed
    // this early only by the guard; the spike step otherwise computes it itself.
    const float L1 = guard_mode ? sky_level() : 0.0f;
    const ProfileTables& tables = profile_tables();
    std::vector<AnnulusSlot> annulus;
    std::vector<std::array<float, 3>> nebulae;
    if (guard_mode) {
      annulus.assign(stars, AnnulusSlot{});
      std::vector<std::optional<AnnulusEntry>> entries(bright_list.size());
      par::for_each(0, bright_list.size(), 1, [&](std::size_t i) {
        entries[i] = annulus_entry(peaks, bright_list[i], satmask2, blob_radius, L, W, H, tables).second;
      });
      // entries follows the order of bright_list, while annulus is indexed by star number, so the
      // results are moved across after the parallel loop. Stars without an entry keep the default
      // slot.
      for (std::size_t i = 0; i < bright_list.size(); ++i)
        if (entries[i]) annulus[bright_list[i]] = {true, entries[i]->s, entries[i]->b};
      for (const options::Nebula& nb : options::nebula_list()) nebulae.push_back({nb.x, nb.y, nb.r});
    }
    // The stars are measured in parallel and share the two lists below, so the lock is handed over
    // with them. The order of the entries may depend on scheduling.
    std::mutex lists_lock;
    std::vector<HaloOutlier> halo_outliers;
    std::vector<std::array<float, 2>> nebula_members;
    const DiscContext dctx2{peaks, W, H, tables.radii, tables.angles, L, sigma, star_radius, satmask2, blob_radius,
                            fwhm, out.fw_boot, starfix_mode, model_option, starfix, guard_mode, clip, annulus,
                            nebulae, Bk, L1, &lists_lock, &halo_outliers, &nebula_members};
    std::vector<StarDisc> discs(bright_list.size());
    // Each star writes its own slot, so the lists gathered from discs follow the order of
    // bright_list, strongest first.
    par::for_each(0, bright_list.size(), 1,
                  [&](std::size_t i) { discs[i] = measure_star_disc(dctx2, bright_list[i]); });
    for (const StarDisc& d : discs) {
      if (d.fragment) out.fragment_discs.push_back(*d.fragment);
      if (d.guard) out.guard_discs.push_back(*d.guard);
    }
    out.nebula_members = std::move(nebula_members);
    if (guard_mode) {
      std::string list;
      for (std::size_t i = 0; i < std::min<std::size_t>(out.guard_discs.size(), 12); ++i) {
        const auto& g = out.guard_discs[i];
        list += fmt::format(" (x {} y {} r {})", note_number(g[1], 0), note_number(g[0], 0), note_number(g[2], 0));
      }
      std::string closest;
      const HaloOutlier* best = nullptr;
      for (const HaloOutlier& h : halo_outliers) {
        // Entries above their limit are not misses. Among the rest the highest ratio to limit
        // wins, 0.9 against 1.2 counting as 0.75. Ties are settled by y and then x, so the note
        // does not depend on the order in which threads added entries.
        if (h.ratio > h.limit) continue;
        if (!best) {
          best = &h;
          continue;
        }
        const float a = h.ratio / h.limit, b = best->ratio / best->limit;
        const auto ka = std::tuple(imgops::total_key(a), imgops::total_key(h.y), imgops::total_key(h.x));
        const auto kb = std::tuple(imgops::total_key(b), imgops::total_key(best->y), imgops::total_key(best->x));
        if (ka >= kb) best = &h;
      }
      if (best)
        closest = fmt::format("; closest miss: x {} y {} rsat {} halo {} needed > {}", note_number(best->x, 0),
                              note_number(best->y, 0), note_number(best->s, 1), note_number(best->ratio, 3),
                              note_number(best->limit, 3));
      out.note = fmt::format("note: extended: {} saturated objects judged, kept {}{}{}", halo_outliers.size(),
                             out.guard_discs.size(), list, closest);
    }
    std::vector<MeasuredStar> measured;
    for (const StarDisc& d : discs)
      if (d.measured) measured.push_back(*d.measured);
    out.measured_count = measured.size();

    // Fine and coarse discs.
    constexpr std::array<float, 5> fine_edges{0, 6, 9, 12, 16};
    constexpr std::array<float, 11> coarse_edges{16, 22, 30, 40, 54, 72, 96, 128, 170, 230, 330};
    std::vector<float> rr(measured.size());
    for (std::size_t i = 0; i < measured.size(); ++i) rr[i] = std::nearbyint(measured[i].radius);
    // Radii below 16 are stamped at full resolution with the upper edge of their class: a radius
    // of 7 gets a disc of 9.
    for (std::size_t c = 0; c + 1 < fine_edges.size(); ++c) {
      std::vector<std::array<std::int64_t, 2>> centres;
      for (std::size_t i = 0; i < measured.size(); ++i)
        if (fine_edges[c] <= rr[i] && rr[i] < fine_edges[c + 1])
          centres.push_back({static_cast<std::int64_t>(imgops::to_size_saturating(measured[i].y)),
                             static_cast<std::int64_t>(imgops::to_size_saturating(measured[i].x))});
      stamp_discs(disc, W, H, centres, static_cast<std::int64_t>(fine_edges[c + 1]));
    }
    Plane coarse(gw * gh, 0.0f);
    // Larger discs are stamped on the quarter-size grid to save work. A star of radius 18 at x =
    // 203 goes to cell 50 with 22 / 4 = 5 cells, about 20 pixels. The enlarged result is merged by
    // maximum, so the discs already stamped survive.
    for (std::size_t c = 0; c + 1 < coarse_edges.size(); ++c) {
      std::vector<std::array<std::int64_t, 2>> centres;
      for (std::size_t i = 0; i < measured.size(); ++i)
        if (coarse_edges[c] <= rr[i] && rr[i] < coarse_edges[c + 1])
          centres.push_back({static_cast<std::int64_t>(imgops::to_size_saturating(measured[i].y / 4.0f)),
                             static_cast<std::int64_t>(imgops::to_size_saturating(measured[i].x / 4.0f))});
      stamp_discs(coarse, gw, gh, centres, static_cast<std::int64_t>(coarse_edges[c + 1]) / 4);
    }
    upsample4_max_into(disc, W, H, coarse, gw);

    // Spikes.
    const float L2 = model_option ? (guard_mode ? L1 : sky_level()) : 0.0f;
    const std::vector<float> a720 = angles720();
    const SpikeContext sctx{L, Bk, W, H, sigma, L1, L2, strength, a720, guard_mode, starfix_mode, model_option,
                            options::SPIKE_FIT_ON.load()};
    // Measured stars are still in order of strength, so the limit keeps the 150 strongest.
    const std::size_t spiked = std::min<std::size_t>(measured.size(), 150);
    std::vector<std::vector<SpikeRay>> rays(spiked);
    par::for_each(0, spiked, 1, [&](std::size_t i) { rays[i] = spike_directions(sctx, measured[i]); });
    std::vector<Spike> spikes;
    Plane spike_plane;
    bool any = false;
    for (std::size_t i = 0; i < spiked; ++i)
      for (const SpikeRay& ray : rays[i]) {
        spikes.push_back({i, ray.angle, ray.length});
        const auto cy = static_cast<float>(imgops::to_size_saturating(measured[i].y));
        const auto cx = static_cast<float>(imgops::to_size_saturating(measured[i].x));
        const std::size_t steps = imgops::to_size_saturating(ray.length);
        // Walks the ray in steps of one pixel from the truncated centre. Points outside the frame
        // are skipped one by one, and the plane is taken from the pool and cleared only when a
        // first point falls inside.
        for (std::size_t t = 0; t < steps; ++t) {
          const float row = std::nearbyint(cy + std::sin(ray.angle) * static_cast<float>(t));
          const float col = std::nearbyint(cx + std::cos(ray.angle) * static_cast<float>(t));
          if (!(row >= 0.0f && col >= 0.0f && row < static_cast<float>(H) && col < static_cast<float>(W))) continue;
          if (spike_plane.empty()) {
            spike_plane = pool.take();
            each(n, [&](std::size_t p) { spike_plane[p] = 0.0f; });
          }
          spike_plane[static_cast<std::size_t>(row) * W + static_cast<std::size_t>(col)] = 1.0f;
          any = true;
        }
      }
    if (any) {
      // Thickens the one-pixel rays in proportion to the star width: fwhm 3 gives 4.5, then 4,
      // then 5. At 1.3 the result is 1 and is raised to 3.
      std::size_t k = imgops::to_size_saturating(std::floor(1.5f * fwhm)) | 1u;
      k = std::max<std::size_t>(k, 3);
      imgops::max_filter_into(spike_plane, W, H, k, spike_plane);
      plane_max_into(disc, spike_plane);
    }

    // Bright-star table.
    BrightStars table;
    constexpr std::size_t unselected = std::numeric_limits<std::size_t>::max();
    // Maps a measured star to its row in the table, since only some get one. Spikes carry the
    // measured index and are renumbered through this map; those of a star without a row are left
    // out of the table, though already drawn in the disc map.
    std::vector<std::size_t> j_of(measured.size(), unselected);
    for (std::size_t i = 0; i < measured.size(); ++i) {
      const MeasuredStar& ms = measured[i];
      // Written as a negated comparison so that a NaN radius counts as small; such a star enters
      // the table only if it is saturated.
      if (!(ms.radius >= 20.0f) && !(ms.saturated & 1)) continue;
      j_of[i] = table.y.size();
      table.y.push_back(ms.y);
      table.x.push_back(ms.x);
      table.radius.push_back(ms.radius);
      table.wide.push_back(ms.wide);
      table.scale.push_back(ms.scale);
      table.spike_radius.push_back(ms.spike_radius);
      table.star_class.push_back(ms.star_class);
    }
    for (const Spike& s : spikes)
      if (j_of[s.star] != unselected) table.spikes.push_back({j_of[s.star], s.angle, s.length});
    out.bright = std::move(table);
    push("bright", seconds_since(t0));
  }

  // Final maps.
  // Grown over its own plane.
  imgops::max_filter_into(satF, W, H, 5, satF);
  out.sat_dilated = std::move(satF);
  out.disc_mask = pool.take();
  // The blur softens the hard edges of the stamped discs and needs a plane of its own for the
  // result, which is then held to the range 0 to 1.
  imgops::gaussian_blur_into(disc, W, H, 1.0f, out.disc_mask);
  clamp01(out.disc_mask);
  // Counts every peak left after the guard, including those dropped from the brightness ranking.
  out.star_count = stars;
  out.fwhm = fwhm;
  out.sigma = sigma;
  out.clip_level = clip;
  return out;
}

}  // namespace quillan::fdml::starmap
