/*
 * Measures the halo of one star on the output planes and takes it off them in place. Ring medians
 * around the star give a background and a contrast, these give a smooth falling excess profile,
 * and that profile, or a fitted law in its stead, is tapered and subtracted above a floor set per
 * plane. The planes in the context are both source and target, so a star is measured on what
 * earlier stars left behind. A fitted law also leaves a disc in the context, and later stars
 * inside it get only a pull towards its levels. The order in which stars are handled therefore
 * changes the result.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "fdml/halolaw/apply.hpp"
#include "fdml/halolaw/context.hpp"
#include "fdml/halolaw/law.hpp"
#include "fdml/halolaw/kernels.hpp"
#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"

namespace quillan::fdml::halolaw {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A list too short for star s reads as a clear bit, so optional flag lists may stay empty.
bool bit0(const std::vector<std::uint8_t>& list, std::size_t s) { return s < list.size() && (list[s] & 1); }

// Rows (or columns) c - e - 1 .. c + e + 1 cut at the frame: [lo, hi).
std::pair<std::size_t, std::size_t> span_around(std::int64_t c, std::int64_t e, std::size_t size, std::int64_t before,
                                                std::int64_t after) {
  // With c = 10, e = 4, before = 1, after = 2 and size 100 this gives [5, 16), so the last row is
  // c + e + 1. A range wholly outside the frame becomes {0, 0}, which keeps a negative end from
  // being cast to a huge unsigned number.
  const std::int64_t lo = std::max<std::int64_t>(c - e - before, 0);
  const std::int64_t hi = std::min<std::int64_t>(c + e + after, static_cast<std::int64_t>(size));
  if (hi <= lo) return {0, 0};
  return {static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
}

// The frame's star profile read at u px.
float star_profile_at(std::span<const float> Q, float u) {
  if (u < 20.0f) {
    // Q holds half-pixel steps: u = 3.25 gives t = 6.5, the even mix of Q[6] and Q[7]. The cap
    // just below 40 keeps i at 39 or less. Q needs at least 41 values, which the caller checks.
    const float t = std::min(2.0f * u, 41.0f - 1.001f);
    const std::size_t i = imgops::to_size_saturating(std::floor(t));
    const std::size_t i1 = std::min<std::size_t>(i + 1, 40);
    const float f = t - static_cast<float>(i);
    return (1.0f - f) * Q[i] + f * Q[i1];
  }
  // Beyond the table the profile goes on as an inverse cube from its last value: at u = 40, a is
  // 0.5 and the result T / 8. The lower bound on T keeps the tail above zero.
  const float T = std::max(Q[40], 1e-4f);
  const float a = 20.0f / std::max(u, 1.0f);
  return std::min(a * a * a * T, T);
}

// The ring median of every radius in `radii` for every plane, in parallel over the radii.
void ring_medians(const StageContext& c, float x, float y, std::span<const float> radii,
                  std::vector<std::vector<float>>& out) {
  // The taps of a ring are worked out once and shared by the planes. Each task writes only index
  // k, so `out` must already have one slot per radius in every plane.
  par::for_each(0, radii.size(), par::grain_for(96 * 10 * c.out.size()), [&](std::size_t k) {
    std::array<BilinearTap, 96> taps;
    std::array<float, 96> v;
    const float q = radii[k];
    for (std::size_t i = 0; i < 96; ++i) taps[i] = tap_at(c.width, c.height, x + q * c.trig.cos[i], y + q * c.trig.sin[i]);
    for (std::size_t p = 0; p < c.out.size(); ++p) {
      for (std::size_t i = 0; i < 96; ++i) v[i] = read_tap(c.out[p].data(), taps[i]);
      out[p][k] = median_of(v);
    }
  });
}

}  // namespace

void remove_star_halo(StageContext& c, std::size_t s) {
  const BrightStars& st = c.stars;
  if (s >= st.y.size() || s >= st.x.size() || s >= st.radius.size()) std::abort();
  const std::size_t P = c.out.size();
  const std::size_t W = c.width, H = c.height;
  const float y = st.y[s], x = st.x[s], r = st.radius[s];
  // A star without a scale entry counts as 1 px.
  const float rsat = s < st.scale.size() ? st.scale[s] : 1.0f;
  const std::int64_t yi = trunc_i64(y), xi = trunc_i64(x);

  // 1. Inside the disc of a star whose law was fitted: pull the surroundings to that star's levels.
  for (const HaloDisc& d : c.discs) {
    const float dy = y - d.row, dx = x - d.col;
    // Written as a negated test so that a NaN distance skips the disc. The first disc that holds
    // the star decides, because the branch ends in a return.
    if (!(dy * dy + dx * dx < d.radius * d.radius)) continue;
    // With fwhm = 3 and rsat = 2, Rb is 14 and soft is 6: the pull is full up to 8 px, half at 11
    // px and gone at 14 px.
    const float Rb = 2.0f * c.fwhm + rsat + 2.0f * c.fwhm;
    const std::int64_t Rbi = trunc_i64(Rb);
    const auto [r0, r1] = span_around(yi, Rbi, H, 1, 2);
    const auto [c0, c1] = span_around(xi, Rbi, W, 1, 2);
    const float soft = std::max(2.0f * c.fwhm, 1.0f);
    for (std::size_t p = 0; p < P; ++p) {
      if (p >= d.levels.size()) std::abort();
      const float level = d.levels[p];
      for (std::size_t i = r0; i < r1; ++i)
        for (std::size_t j = c0; j < c1; ++j) {
          const float di = static_cast<float>(i) - y, dj = static_cast<float>(j) - x;
          const float dist = std::sqrt(di * di + dj * dj);
          const float t = clamp_pass_nan((Rb - dist) / soft, 0.0f, 1.0f);
          float& v = c.out[p][i * W + j];
          // Taking the smaller of pixel and level means that the pull only darkens; pixels already
          // below the level keep their value.
          v = (1.0f - t) * v + t * min_num(v, level);
        }
    }
    return;
  }

  // The model radius and the radius list 0 .. trunc(R) + 1.
  const float R = (r < 300.0f && !bit0(st.wide, s)) ? min_num(2.5f * r, r + 300.0f) : r;
  // A radius far beyond the frame only repeats edge pixels; the bound keeps absurd table values from
  // allocating without limit.
  const std::int64_t bound = 4 * static_cast<std::int64_t>(W + H);
  // For r = 40 without the wide bit, R is min(100, 340) = 100, so n_max is 101 and the list has
  // 102 radii. For r = 250 the second term wins and R is 550.
  const std::int64_t n_max = std::min(trunc_i64(R) + 1, bound);
  if (n_max < 0) return;
  const std::size_t n = static_cast<std::size_t>(n_max) + 1;
  std::vector<float> radii(n);
  for (std::size_t q = 0; q < n; ++q) radii[q] = static_cast<float>(q);
  // The position is clamped, so a star beyond the edge reads the mask at the nearest edge pixel.
  const std::size_t star_pixel =
      std::min(imgops::to_size_saturating(clamp_pass_nan(y, 0.0f, static_cast<float>(H - 1))), H - 1) * W +
      std::min(imgops::to_size_saturating(clamp_pass_nan(x, 0.0f, static_cast<float>(W - 1))), W - 1);
  const bool mask_at_star = c.mask && ((*c.mask)[star_pixel] & 1);
  const std::uint8_t flag = (c.gate && c.gate->flags) ? (*c.gate->flags)[s] : 0;

  // 2. Ring profiles.
  std::vector<std::vector<float>> prof(P, std::vector<float>(n));
  // The profiles are a snapshot taken before this star is subtracted; the later steps rely on them
  // still holding its halo.
  ring_medians(c, x, y, radii, prof);

  // 3. Backgrounds beyond 0.8 R.
  std::vector<float> bg(P), level(P);
  std::vector<float> tmp;
  for (std::size_t p = 0; p < P; ++p) {
    // With R = 100 the background is the median of rings 80 to 101.
    tmp.clear();
    for (std::size_t q = 0; q < n; ++q)
      if (radii[q] >= 0.8f * R) tmp.push_back(prof[p][q]);
    bg[p] = median_of(tmp);
  }

  // 4. Contrast at the star's own radius.
  const std::size_t k0 = std::min(imgops::to_size_saturating(std::trunc(min_num(r, static_cast<float>(n_max)))), n - 1);
  // Negative zero is the neutral start of a float sum: adding -0.0 to it keeps the sign, which
  // +0.0 would lose.
  float sum_k = -0.0f, sum_bg = -0.0f;
  for (std::size_t p = 0; p < P; ++p) sum_k = sum_k + prof[p][k0];
  for (std::size_t p = 0; p < P; ++p) sum_bg = sum_bg + bg[p];
  const float contrast = sum_k / static_cast<float>(P) - sum_bg / static_cast<float>(P);
  float Rt = R;
  // A star still this far above the far background at its own radius probably sits on other
  // signal. The model then stops at r instead of R, and the level comes from the rings just around
  // r: for r = 50 these are 43 to 51.
  if (contrast > 6.0f * c.noise) {
    Rt = r;
    for (std::size_t p = 0; p < P; ++p) {
      float sum = -0.0f;
      std::size_t count = 0;
      for (std::size_t q = 0; q < n; ++q)
        if (radii[q] >= 0.85f * r && radii[q] <= r + 1.0f) {
          sum = sum + prof[p][q];
          ++count;
        }
      level[p] = count ? sum / static_cast<float>(count) : kNaN;
    }
  } else {
    level = bg;
  }

  // 5. Taper.
  std::vector<float> taper(n);
  for (std::size_t q = 0; q < n; ++q) {
    // With Rt = 100 the taper is 1 up to 60 px, 0.75 at 80 px and 0 from 100 px on, so the
    // subtraction ends without a step.
    const float cc = clamp_pass_nan((radii[q] - 0.6f * Rt) / (0.4f * Rt), 0.0f, 1.0f);
    taper[q] = 1.0f - cc * cc;
  }

  // 6. Smooth excess profiles.
  std::vector<std::vector<float>> S(P, std::vector<float>(n));
  {
    std::vector<std::vector<float>> e(P, std::vector<float>(n));
    for (std::size_t p = 0; p < P; ++p) {
      for (std::size_t q = 0; q < n; ++q)
        e[p][q] = radii[q] > Rt + 1.0f ? 0.0f : max_num(prof[p][q] - level[p], 0.0f);
      // The running minimum lets the excess only fall with radius, so a neighbour star that lifts
      // an outer ring is not taken for halo.
      for (std::size_t q = 1; q < n; ++q) e[p][q] = min_num(e[p][q], e[p][q - 1]);
    }
    par::for_each(0, n, par::grain_for(n * 8), [&](std::size_t q) {
      // The smoothing widens outwards: 1 px at the centre, 7 px at radius 50, and 24 px from about
      // radius 192.
      const float sigma = std::min(0.12f * radii[q] + 1.0f, 24.0f);
      std::array<float, 3> num{0.0f, 0.0f, 0.0f};
      std::vector<float> extra(P > 3 ? P : 0, 0.0f);
      float den = 0.0f;
      for (std::size_t j = 0; j < n; ++j) {
        const float z = (radii[j] - radii[q]) / sigma;
        const float g = std::exp(-0.5f * (z * z));
        for (std::size_t p = 0; p < P; ++p) {
          float& acc = p < 3 ? num[p] : extra[p];
          acc = acc + e[p][j] * g;
        }
        // The weight at j == q is 1, so the sum is never zero. Dividing by it keeps the ends of
        // the list from being pulled down where the kernel is cut off.
        den = den + g;
      }
      for (std::size_t p = 0; p < P; ++p) S[p][q] = (p < 3 ? num[p] : extra[p]) / den;
    });
    // The kernel width changes with the radius, so smoothing can bring back small rises; this
    // takes them out again.
    for (std::size_t p = 0; p < P; ++p)
      for (std::size_t q = 1; q < n; ++q) S[p][q] = min_num(S[p][q], S[p][q - 1]);
  }

  // 7. Halo law.
  std::optional<HaloLaw> law;
  const bool gated = s < (c.gate ? c.gate->gated.size() : 0) && c.gate->gated[s];
  // A star of 4 px or more qualifies by size, one of 1 to 4 px only with a catalogue match: rsat =
  // 2.5 is tried with flag 1 and passed over with flag 0.
  if (c.unit && c.mask && !bit0(st.star_class, s) && (rsat >= 4.0f || (rsat >= 1.0f && flag == 1)) &&
      (mask_at_star || bit0(st.wide, s))) {
    std::vector<std::vector<float>> samples(P);
    for (std::size_t p = 0; p < P; ++p) samples[p] = sample_ray_grid(radii, c.angles, c.out[p], W, H, x, y);
    std::vector<float> spike_angles;
    for (const starmap::Spike& sp : st.spikes)
      if (sp.star == s) spike_angles.push_back(sp.angle);
    LawInputs in;
    in.plane_samples = samples;
    in.sample_angles = c.angles;
    in.radial_profiles = prof;
    in.spike_angles = spike_angles;
    in.star_radius = rsat;
    in.r_max = Rt;
    in.width = c.fwhm;
    in.noise = c.noise;
    in.base_level = c.unit->base_level;
    in.top_level = c.unit->top_level;
    in.unit_profile = c.unit->values;
    in.cap_profiles = S;
    in.confirmed = rsat < 4.0f && flag == 1;
    law = fit_halo_law(in);
    if (law) S = law->core;
  }
  // A star that is in the list only through the catalogue is left alone when no law fits. No plane
  // has been written up to here.
  if (!law && gated) return;

  const bool small_sat = rsat < 6.0f && !st.scale.empty();

  // 8. Profile cap by the frame's star profile.
  if (!law && small_sat && c.mask && c.star_profile && c.star_profile->size() >= 41) {
    bool apply = !c.starfix || mask_at_star || bit0(st.wide, s);
    if (!apply) {
      std::vector<float> spreads;
      std::array<float, 96> m, dev;
      for (std::size_t q = 0; q < n; ++q) {
        // The scatter is measured well clear of the core: for rsat = 3, from 10 px to Rt.
        if (!(radii[q] >= 2.0f * (rsat + 2.0f) && radii[q] <= Rt)) continue;
        for (std::size_t i = 0; i < 96; ++i) {
          const float px = x + radii[q] * c.trig.cos[i], py = y + radii[q] * c.trig.sin[i];
          float sum = 0.0f;
          for (std::size_t p = 0; p < P; ++p) sum = sum + sample_at(c.out[p].data(), W, H, px, py);
          m[i] = sum / static_cast<float>(P);
        }
        const float med = imgops::median_copy(m);
        for (std::size_t i = 0; i < 96; ++i) dev[i] = std::fabs(m[i] - med);
        spreads.push_back(1.4826f * median_of(dev));
      }
      // The upper quartile of the ring scatters decides, so one uneven ring among many does not
      // trigger the cap.
      apply = !spreads.empty() && imgops::quantile_f32(spreads, 0.75f) > 3.0f * c.noise;
    }
    if (apply) {
      const std::span<const float> Q = *c.star_profile;
      const float c0 = rsat + 2.0f;
      const std::size_t kk = std::min(imgops::to_size_saturating(std::nearbyint(c0)), n - 1);
      const float ref = std::max(star_profile_at(Q, c0), 1e-6f);
      for (std::size_t p = 0; p < P; ++p) {
        // Read before the loop, since the loop may lower this very entry: for rsat = 3.6, c0 is
        // 5.6 and kk is 6, which lies beyond c0.
        const float at_k0 = S[p][kk];
        for (std::size_t q = 0; q < n; ++q)
          if (radii[q] > c0) S[p][q] = min_num(S[p][q], 1.5f * at_k0 * star_profile_at(Q, radii[q]) / ref);
      }
    }
  }

  // 9. Taper every profile; 10. floors.
  for (std::size_t p = 0; p < P; ++p)
    for (std::size_t q = 0; q < n; ++q) S[p][q] = S[p][q] * taper[q];
  std::vector<float> floor(P);
  for (std::size_t p = 0; p < P; ++p) floor[p] = level[p] - 2.0f * c.noise;

  // 11. Core floor of small saturated stars on bright signal.
  const bool crowded = s < st.crowded.size() && st.crowded[s] == 1;
  if (!law && small_sat && mask_at_star && !crowded) {
    float margin = 2.0f;
    if (c.prepared && c.gate)
      for (const std::size_t j : c.gate->large) {
        const float dy = st.y[j] - y, dx = st.x[j] - x;
        const float d = std::sqrt(dy * dy + dx * dx);
        // The lower bound of 1 px keeps the star from matching itself. The first large star whose
        // radius covers this one settles the margin, whether or not it is widened.
        if (!(1.0f < d && d < st.radius[j])) continue;
        if (flag == 1 || core_axis_ratio(c.mean_in, W, H, y, x) >= 0.75) margin = 2.0f * c.fwhm;
        break;
      }
    const float rin = rsat + margin;
    std::vector<float> samples;
    for (std::size_t p = 0; p < P; ++p) {
      samples.clear();
      for (std::size_t q = 0; q < n; ++q) {
        if (!(radii[q] >= rin && radii[q] <= 3.0f * rin)) continue;
        for (std::size_t i = 0; i < 96; ++i)
          samples.push_back(sample_at(c.out[p].data(), W, H, x + radii[q] * c.trig.cos[i], y + radii[q] * c.trig.sin[i]));
      }
      // The radius test does not depend on the plane, so no samples here means none for the other
      // planes either.
      if (samples.empty()) break;
      // This can only raise the floor set in step 10.
      floor[p] = max_num(floor[p], imgops::quantile_f32(samples, 0.25f) - c.noise);
    }
  }

  // 12. Subtraction inside the star's square.
  const auto [y_start, y_end] = span_around(yi, n_max, H, 0, 1);
  const auto [x_start, x_end] = span_around(xi, n_max, W, 0, 1);
  for (std::size_t p = 0; p < P; ++p) {
    HaloModel m;
    m.y_start = y_start;
    m.y_end = y_end;
    m.x_start = x_start;
    m.x_end = x_end;
    m.cx = x;
    m.cy = y;
    m.n_max = n_max;
    m.core = S[p];
    m.floor = floor[p];
    // Points into the local `law`, so the model must not outlive this call.
    m.law = law ? &*law : nullptr;
    m.plane_index = p;
    m.width_px = c.fwhm;
    subtract_halo_model(c.out[p], W, m);
  }

  // 13. Record the disc of a fitted law.
  if (law) c.discs.push_back({y, x, law->r_in + 2.0f * c.fwhm, law->inner_level});
}

}  // namespace quillan::fdml::halolaw
