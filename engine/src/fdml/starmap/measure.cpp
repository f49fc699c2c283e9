// The per-star disc measurement of the bright-star stage and the spike finder of its measured stars.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "fdml/imgops.hpp"
#include "fdml/starmap/builder.hpp"
#include "fdml/starmap/spikes.hpp"

namespace quillan::fdml::starmap {

namespace {

using imgops::max_num;
using imgops::min_num;

// Sorting goes through total_key because std::sort and std::nth_element need a strict weak
// ordering, which operator< on floats no longer gives once a NaN is among the samples.
bool less_total(float a, float b) { return imgops::total_key(a) < imgops::total_key(b); }

// Linear interpolation of the profile P over the radii at r (extrapolating below the first radius).
float interp_profile(std::span<const float> radii, std::span<const float> P, float r) {
  // Needs at least two radii in ascending order; the binary search finds the first radius that is
  // not below r.
  const std::size_t n = radii.size();
  std::size_t below = 0;
  {
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (radii[mid] < r) lo = mid + 1;
      else hi = mid;
    }
    below = lo;
  }
  // The clamp keeps a valid segment at both ends. For r under the first radius it picks segment 0
  // to 1 with a negative t; past the last radius t exceeds 1 and the line runs on, which is why
  // the callers below cap r at the end of the table. With radii 1, 2, 4 and r = 3, i is 2 and t is
  // 0.5.
  const std::size_t i = std::clamp<std::size_t>(below, 1, n - 1);
  const float t = (r - radii[i - 1]) / (radii[i] - radii[i - 1]);
  return (1.0f - t) * P[i - 1] + t * P[i];
}

// Index 0 is also the answer when no sample lies under the level. That can happen for a flat or
// rising profile, and the caller then reads the first radius.
std::size_t first_below(std::span<const float> P, float level) {
  for (std::size_t j = 0; j < P.size(); ++j)
    if (P[j] < level) return j;
  return 0;
}

// NaN counts as reaching.
bool reaches(float r, float limit) { return std::isnan(r) || r >= limit; }

}  // namespace

// Judges one peak in stages: radial profile, shape flags, the clean decision, then the radius.
// Each later stage depends on flags set earlier, so their order matters. The result carries up to
// three independent parts: a fragment, a measured star and a guard ring. The two optional record
// lists in the context are shared, so they are appended to under lists_lock.
StarDisc measure_star_disc(const DiscContext& c, std::size_t k) {
  const std::size_t W = c.width, H = c.height;
  const std::size_t p = c.peaks[k];
  const auto y = static_cast<float>(p / W), x = static_cast<float>(p % W);
  const std::span<const float> radii = c.radii.subspan(0, std::min<std::size_t>(37, c.radii.size()));
  const std::size_t n = radii.size();
  const float r_last = radii[n - 1];
  const float F = c.fwhm;

  // Radial profile, envelope and excess.
  const std::size_t m_angles = c.angles.size();
  std::vector<float> cosines(m_angles), sines(m_angles);
  for (std::size_t a = 0; a < m_angles; ++a) {
    cosines[a] = std::cos(c.angles[a]);
    sines[a] = std::sin(c.angles[a]);
  }
  // A median over the angles means that a neighbour covering less than half of a ring cannot pull
  // that ring's value up to its own brightness.
  std::vector<float> P(n), ring(m_angles);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t a = 0; a < m_angles; ++a)
      ring[a] = imgops::bilinear_at(c.lum, W, H, x + radii[j] * cosines[a], y + radii[j] * sines[a]);
    P[j] = imgops::median_f32(ring);
  }
  std::vector<float> E = P;
  // Running inward, E[j] becomes the minimum of P from j to the end, so the excess D is light
  // above the lowest level still to come further out. P = 10, 2, 5, 3 gives E = 2, 2, 3, 3 and D =
  // 8, 0, 2, 0.
  for (std::size_t j = n - 1; j-- > 0;) E[j] = min_num(E[j], E[j + 1]);
  std::vector<float> D(n);
  for (std::size_t j = 0; j < n; ++j) D[j] = P[j] - E[j];

  // The star ends at the first radius whose excess is under 3 sigma or 4% of the central excess,
  // whichever is larger. If no radius qualifies, jb stays 0.
  const float thr = max_num(3.0f * c.sigma, 0.04f * D[0]);
  std::size_t jb = 0;
  for (std::size_t j = 0; j < n; ++j)
    if (D[j] < thr) {
      jb = j;
      break;
    }
  const float star_r = c.star_radius[k];
  // A margin of 20% plus 2 px is added, so an end at 10 px gives 14 px, but the result is not less
  // than the star's known radius.
  const float R1 = max_num(1.2f * radii[jb] + 2.0f, star_r);

  // The floor keeps the later divisions by A finite when the profile is flat or rises outward.
  const float A = max_num(P[0] - E[n - 1], 1e-6f);
  // These are the radii where the profile has lost 5%, 50% and 20% of its contrast. With P[0] =
  // 1.0 and an outer level of 0.2, A is 0.8 and r50 is the first radius under 0.6.
  const float r05 = radii[first_below(P, P[0] - 0.05f * A)];
  const float r50 = radii[first_below(P, P[0] - 0.5f * A)];
  const float r20 = radii[first_below(P, P[0] - 0.2f * A)];

  const bool b = c.satmask2[p] == 1;
  const float s = max_num(c.blob_radius[p], 1.0f);

  // Gives the share of the core contrast left at m blob radii. Stopping just short of r_last keeps
  // the interpolation inside the table.
  const auto profile_fraction = [&](float m) {
    const float rr = min_num(m * s, r_last - 0.001f);
    return (interp_profile(radii, P, rr) - E[n - 1]) / A;
  };
  const auto profile_at = [&](float r) { return r >= r_last ? P[n - 1] : interp_profile(radii, P, r); };

  // Multiplied by s, this samples at 24 px or 8 blob radii, whichever is larger: s = 2 gives 24
  // px, s = 5 gives 40 px.
  const float f_far = profile_fraction(max_num(24.0f / max_num(s, 1e-6f), 8.0f));

  // Ring asymmetry.
  bool lopsided = false;
  {
    const float t = min_num(max_num(8.0f * s, 24.0f), r_last - 0.001f);
    std::size_t below = 0;
    while (below < n && radii[below] < t) ++below;
    const std::size_t jw = std::min(n - 1, below);
    const std::size_t m = c.angles.size();
    std::vector<float> v(m);
    float C = -0.0f, S = -0.0f;
    // C and S collect the first harmonic of brightness around the ring, so they must be summed
    // before the sort below breaks the pairing of samples and angles.
    for (std::size_t i = 0; i < m; ++i) {
      v[i] = imgops::bilinear_at(c.lum, W, H, x + radii[jw] * cosines[i], y + radii[jw] * sines[i]);
      C += v[i] * cosines[i];
      S += v[i] * sines[i];
    }
    std::sort(v.begin(), v.end(), less_total);
    const float med = v[(m - 1) / 2];
    // Interpolated lower quartile: with 8 samples pos is 1.75, which lies three quarters of the
    // way from v[1] to v[2].
    const float pos = static_cast<float>(m - 1) / 4.0f;
    const auto i = static_cast<std::size_t>(std::floor(pos));
    const float f = pos - static_cast<float>(i);
    const float q25 = v[i] + f * (v[std::min(i + 1, m - 1)] - v[i]);
    const float fm = static_cast<float>(m);
    const float amp1 = std::sqrt((C / fm) * (C / fm) + (S / fm) * (S / fm));
    // A ring of the form 1 + e cos has a mean harmonic of e / 2, hence the factor 2. The ratio
    // therefore reads as the relative swing from one side to the other about the mean.
    const float ratio = 2.0f * amp1 / max_num(med - E[n - 1], 0.001f);
    const float q25n = (q25 - E[n - 1]) / A;
    lopsided = ratio >= 0.25f && q25n >= 0.15f && s >= 1.5f * F;
  }

  // Core shape and route.
  const float f2 = profile_fraction(2.0f);
  bool broad = false;
  if (f2 > 0.68f) broad = profile_fraction(3.0f) > 0.5f && s >= 10.0f;
  bool extended = false, irregular = false, fragmented = false;
  const bool far = f_far > 0.3f;
  // Strong far light counts as the star's own extent unless the ring is lopsided; a broad core
  // overrides that exception and is enough by itself.
  if ((far && (!lopsided || broad)) || (!far && broad)) {
    extended = true;
    irregular = true;
  } else {
    if (3.0f * s > r_last) {
      // The elongation test runs only for a half-contrast radius between 2 and 6 FWHM, and only
      // where a box of 2 * r50 around the peak fits in the frame. With F = 3 that means r50 from 6
      // to 18 px.
      irregular = true;
    } else if (c.fw_boot && b && 2.0f * F <= r50 && r50 <= 6.0f * F && 2.0f * r50 <= y &&
               y <= static_cast<float>(H - 1) - 2.0f * r50 && 2.0f * r50 <= x &&
               x <= static_cast<float>(W - 1) - 2.0f * r50) {
      irregular = elongated_single(c.lum, W, H, y, x, r50, F, A, E[n - 1]);
    }
    extended = far ? true : 3.0f * s > r_last;
    fragmented = s >= 5.0f && b && !irregular ? core_fragmented(c.satmask2, W, H, y, x, s) : false;
  }

  // Faintness, small cores and spikes.
  const float limit = c.starfix_mode ? 0.3f * c.clip : 0.3f;
  // A faint or fragmented star skips the width tests. It stays not clean unless the small-core
  // test or the spike test below accepts it.
  const bool faint = A < limit || fragmented;
  bool clean = false, wide = false;
  bool small_core = false;
  if (faint) {
    extended = true;
    small_core = !b;
  } else {
    if (reaches(r50, 4.0f * s) || reaches(r20, max_num(1.9f * s, s + F))) extended = true;
    if (!b) {
      small_core = true;
    } else {
      // The model option raises the limit for small blobs only: with s = 1 and F = 3 it goes from
      // 4 to 7 px, while from s = 2 on both forms agree.
      const float T = c.model_option ? max_num(4.0f * s, s + 2.0f * F) : 4.0f * s;
      if ((reaches(r50, T) && !lopsided) || reaches(r20, max_num(1.9f * s, s + F))) clean = false;
      else clean = !irregular;
    }
  }
  // Peaks outside the mask value 1 are judged by r05 alone, replacing any earlier verdict; with F
  // = 3 the limit is 9.5 px.
  if (small_core) {
    clean = r05 <= 2.5f * F + 2.0f;
    wide = false;
  } else {
    wide = false;
    // Second chance for a rejected blob of at least 3 px: a spike cross, or with the model option
    // and star-fix a ring score over 20, makes it clean and wide and withdraws the fragment
    // verdict.
    if (!clean && s >= 3.0f) {
      bool spiky = has_spike_cross(c.lum, W, H, y, x, max_num(2.0f * s, s + 2.0f * F), max_num(8.0f * s, 40.0f));
      if (!spiky && c.model_option && c.starfix)
        spiky = ring_periodicity_score(c.lum, W, H, y, x, s + F, max_num(2.0f * s, s + 3.0f * F)) > 20.0f;
      if (spiky) {
        fragmented = false;
        clean = true;
        wide = true;
      } else {
        clean = false;
      }
    }
  }

  // Core mask.
  if (!fragmented && !wide && clean && c.guard_mode && b && s >= 3.0f * F)
    clean = core_compact(c.lum, c.satmask2, W, H, y, x, s, F, E[n - 1], c.angles);

  // Halo outlier among peers, then nebula members.
  std::optional<float> inner;
  const float guard_inner = max_num(2.5f * r50, s + 2.0f * F);
  if (c.guard_mode && b && clean && !fragmented && !wide && k < c.annulus.size() && c.annulus[k].present) {
    // Peers are other stars whose annulus width is 0.75 to 1.33 times s, for example 15 to 26.6 px
    // for s = 20. Under ten of them no outlier test is made.
    std::vector<float> peers;
    for (std::size_t j = 0; j < c.annulus.size(); ++j) {
      if (j == k || !c.annulus[j].present) continue;
      const float wj = c.annulus[j].width;
      if (0.75f * s <= wj && wj <= 1.33f * s) peers.push_back(c.annulus[j].ratio);
    }
    if (peers.size() >= 10) {
      std::sort(peers.begin(), peers.end(), less_total);
      // The 90th percentile by nearest rank: ten peers give round(8.1) = 8, the second highest
      // ratio.
      const auto at = static_cast<std::size_t>(std::round(static_cast<double>(peers.size() - 1) * 0.9));
      const float q90 = peers[at];
      const float lim = max_num(3.0f * max_num(q90, 0.0f), 0.25f);
      const float ratio_k = c.annulus[k].ratio;
      // The record is written before the outlier test, so it also holds stars that pass as normal.
      if (c.halo_outliers) {
        const std::lock_guard lock(*c.lists_lock);
        c.halo_outliers->push_back({ratio_k, lim, y, x, s});
      }
      if (ratio_k > 0.25f && ratio_k > 3.0f * max_num(q90, 0.0f) && ring_is_even(c.lum, W, H, y, x, s, P, c.angles))
        inner = guard_inner;
    }
  }
  // Reached only if the halo test has set no guard. The peak must lie inside the nebula circle and
  // also within s + 2F of its centre; the first match ends the loop, so a star is listed at most
  // once.
  if (!inner && c.guard_mode && b && clean && !wide && !fragmented) {
    for (const auto& [nx, ny, nr] : c.nebulae) {
      const float d2 = (x - nx) * (x - nx) + (y - ny) * (y - ny);
      const float reach = s + 2.0f * F;
      if (d2 <= nr * nr && d2 <= reach * reach) {
        inner = guard_inner;
        if (c.nebula_members) {
          const std::lock_guard lock(*c.lists_lock);
          c.nebula_members->push_back({y, x});
        }
        break;
      }
    }
  }

  // Disc radius.
  const float Rc = b ? min_num(R1, max_num(6.0f * r50, 8.0f * s) + 2.0f * F) : min_num(R1, 2.0f * star_r + 2.0f);
  wide = wide || (extended && b && clean);
  // A wide star is held to 10 blob radii plus 2 FWHM; the block below may let it grow again.
  float R = wide ? min_num(Rc, 10.0f * s + 2.0f * F) : Rc;
  float spike_radius = 0.0f;
  bool trimmed = false;
  if (c.guard_mode && b) {
    const float thr2 = max_num(0.46875f * c.sigma, 0.04f * D[0]);
    // Despite the name of its flag, this step enlarges R. If the profile still falls clearly
    // beyond R, the search runs outward to where the drop to four times the radius is under thr2.
    // An end at 60 px gives 74 px, capped at Rc.
    if (wide && R < Rc && s >= 3.0f * F && profile_at(R) - profile_at(4.0f * R) >= thr2 &&
        profile_at(R) - profile_at(3.0f * R) >= 0.5f * profile_at(3.0f * R)) {
      for (std::size_t j = 0; j < n; ++j)
        if (radii[j] >= R && P[j] - profile_at(4.0f * radii[j]) < thr2) {
          R = min_num(max_num(1.2f * radii[j] + 2.0f, star_r), Rc);
          trimmed = true;
          break;
        }
    }
    // On a raised background the same drop test starts near the core and can only shrink R, since
    // the result is limited by R itself.
    if (!trimmed && R < R1 && c.background[p] - c.sky_level > 6.0f * c.sigma) {
      for (std::size_t j = 0; j < n; ++j)
        if (radii[j] >= max_num(s, 1.0f) + 2.0f * F && P[j] - profile_at(4.0f * radii[j]) < thr2) {
          R = min_num(max_num(1.2f * radii[j] + 2.0f, star_r), R);
          break;
        }
    }
    if (clean && !fragmented && s >= 1.0f) {
      const float r_out = max_num(max_num(2.0f * s, s + 3.0f * F), 6.0f * F);
      float best = ring_periodicity_score(c.lum, W, H, y, x, s + F, r_out);
      float by = y, bx = x;
      // Only a middling score is worth the search over 49 centres: above 20 the peak already
      // qualifies, and at 4 or less the spike step is skipped.
      if (best > 4.0f && best <= 20.0f) {
        for (int dy = -3; dy <= 3; ++dy)
          for (int dx = -3; dx <= 3; ++dx) {
            const float sy = y + static_cast<float>(dy), sx = x + static_cast<float>(dx);
            const float score = ring_periodicity_score(c.lum, W, H, sy, sx, s + F, r_out);
            if (score > best) {
              best = score;
              by = sy;
              bx = sx;
            }
          }
      }
      if (best > 20.0f) {
        const float e = spike_extent(c.lum, W, H, by, bx, s, F);
        if (e > 0.0f) {
          // The extent is measured from the shifted centre but stored around the peak, so the
          // shift is added. A shift of 3 px, an extent of 40 px and F = 3 give 3 + 50 + 6 = 59 px.
          spike_radius = std::hypot(by - y, bx - x) + 1.25f * e + 2.0f * F;
          R = max_num(R, spike_radius);
        }
      }
    }
  }

  StarDisc out;
  if (fragmented) out.fragment = std::array<float, 3>{y, x, max_num(R, 3.0f * s)};
  if (clean)
    out.measured = MeasuredStar{k, y, x, min_num(R, 320.0f), s, spike_radius, static_cast<std::uint8_t>(b ? 1 : 0),
                                static_cast<std::uint8_t>(wide && !trimmed ? 1 : 0),
                                static_cast<std::uint8_t>(trimmed ? 1 : 0)};
  // The outer guard radius is at least 1.33 times the inner one, so the ring does not collapse
  // when R is small.
  if (inner) out.guard = std::array<float, 4>{y, x, *inner, max_num(min_num(R, 320.0f), 1.33f * *inner)};
  return out;
}

// ---- spike directions --------------------------------------------------------------------------------

std::vector<SpikeRay> spike_directions(const SpikeContext& c, const MeasuredStar& star) {
  // 720 bins make half-degree steps, so 360 bins are a half turn.
  constexpr std::size_t N = 720;
  const std::size_t w = c.width, h = c.height;
  if (star.spike_radius > 0.0f) return {};
  const std::size_t ry = std::min(imgops::to_size_saturating(star.y), h - 1);
  const std::size_t rx = std::min(imgops::to_size_saturating(star.x), w - 1);
  const float R = star.radius;
  const float raised = c.background[ry * w + rx];
  // A star is searched if it is saturated, strong, or at least 20 px in radius; in guard mode the
  // radius alone does not suffice where the background is raised by more than 6 sigma.
  const bool admitted = (star.saturated & 1) != 0 || c.strength[star.k] > 150.0f ||
                        (R >= 20.0f && (!c.guard_mode || !(raised - c.sky_level1 > 6.0f * c.sigma)));
  if (!admitted) return {};

  std::array<float, N> S{};
  std::array<std::uint8_t, N> A{}, B{};
  std::vector<float> V(12 * N), tmp(N), P(N);
  constexpr std::array<std::array<float, 2>, 3> annuli{{{0.12f, 0.35f}, {0.30f, 0.60f}, {0.50f, 1.20f}}};
  const float fw = static_cast<float>(w - 1), fh = static_cast<float>(h - 1);
  std::vector<float> cosines(N), sines(N);
  for (std::size_t j = 0; j < N; ++j) {
    cosines[j] = std::cos(c.angles720[j]);
    sines[j] = std::sin(c.angles720[j]);
  }
  for (const auto& [a, bb] : annuli) {
    float r_in = a * R;
    r_in = std::isnan(r_in) ? 3.0f : std::max(r_in, 3.0f);
    const float r_out = bb * R;
    for (std::size_t m = 0; m < 12; ++m) {
      const float r = r_in + (r_out - r_in) * static_cast<float>(m) / 11.0f;
      for (std::size_t j = 0; j < N; ++j) {
        const float X = imgops::clamp_pass_nan(star.x + r * cosines[j], 0.0f, fw);
        const float Y = imgops::clamp_pass_nan(star.y + r * sines[j], 0.0f, fh);
        V[m * N + j] = imgops::bilinear_at(c.lum, w, h, X, Y);
      }
      std::copy(V.begin() + static_cast<std::ptrdiff_t>(m * N), V.begin() + static_cast<std::ptrdiff_t>((m + 1) * N),
                tmp.begin());
      const float med = imgops::median_f32(tmp);
      // Removing the ring's median takes out the radial falloff, leaving only the differences
      // between directions.
      for (std::size_t j = 0; j < N; ++j) V[m * N + j] -= med;
    }
    std::array<float, 12> col{};
    for (std::size_t j = 0; j < N; ++j) {
      for (std::size_t m = 0; m < 12; ++m) col[m] = V[m * N + j];
      // This is the sixth smallest of 12 samples, so a direction scores high only if at least
      // seven radii are bright. A neighbour crossed at a few radii does not count as a spike.
      std::nth_element(col.begin(), col.begin() + 5, col.end(), less_total);
      P[j] = col[5];
    }
    for (std::size_t j = 0; j < N; ++j) tmp[j] = std::fabs(P[j]);
    // The noise scale is 1.4826 times the median absolute value, the usual conversion to a
    // Gaussian sigma; 1e-4 keeps it above zero on flat data.
    const float sp = 1e-4f + 1.4826f * imgops::median_f32(tmp);
    for (std::size_t j = 0; j < N; ++j) {
      float m = -std::numeric_limits<float>::infinity();
      for (std::size_t i = j >= 7 ? j - 7 : 0; i < std::min(j + 8, N); ++i) m = max_num(m, P[i]);
      // Only the peak within 7 bins on either side may set flags. Flags and best scores add up
      // over the three annuli, with A for strong peaks and B for weak ones.
      if (P[j] == m) {
        S[j] = max_num(S[j], P[j] / sp);
        if (P[j] > 6.0f * sp) A[j] = 1;
        if (P[j] > 3.0f * sp) B[j] = 1;
      }
    }
  }

  const bool M = c.starfix_mode;
  std::size_t t = 6;
  if (M && c.spike_fit) {
    // The tolerance is the angle that 3 px spans at 0.6 R, in half-degree bins: R = 20 gives 29
    // bins, R = 100 gives the minimum of 6.
    const double rr = std::max(0.6 * static_cast<double>(R), 6.0);
    t = std::max<std::size_t>(6, static_cast<std::size_t>(std::ceil(2.0 * (180.0 / M_PI) * 3.0 / rr)));
  }
  // For each direction, tells whether X has a flag within d bins of the opposite one. The modulo
  // wraps the index, so bin 500 looks around bin 140.
  const auto opp = [](const std::array<std::uint8_t, N>& X, std::size_t d) {
    std::array<std::uint8_t, N> out{};
    const auto di = static_cast<long>(d);
    for (std::size_t j = 0; j < N; ++j)
      for (long e = -di; e <= di; ++e) {
        const long idx = ((static_cast<long>(j) + 360 + e) % 720 + 720) % 720;
        if (X[static_cast<std::size_t>(idx)]) {
          out[j] = 1;
          break;
        }
      }
    return out;
  };
  // On a raised background a direction survives only with a partner on the opposite side.
  if (c.model_option && raised - c.sky_level2 > 6.0f * c.sigma) {
    const auto o = M ? opp(B, t) : opp(A, 2);
    for (std::size_t j = 0; j < N; ++j) A[j] = A[j] && o[j];
  }
  if (M) {
    // Taken before A changes, so a weak peak is admitted only by an opposite strong one, not by
    // another weak peak just added.
    const auto e = opp(A, t);
    for (std::size_t j = 0; j < N; ++j) A[j] = A[j] || (B[j] && e[j]);
    std::vector<std::size_t> J;
    for (std::size_t j = 0; j < N; ++j)
      if (A[j]) J.push_back(j);
    std::stable_sort(J.begin(), J.end(), [&](std::size_t i, std::size_t j) { return less_total(S[j], S[i]); });
    std::vector<std::size_t> kept;
    for (const std::size_t j : J) {
      bool ok = true;
      for (const std::size_t q : kept) {
        const std::size_t d = j > q ? j - q : q - j;
        // The distance is circular: bins 718 and 2 are 4 apart, so the weaker one is dropped.
        if (std::min(d, N - d) < 7) ok = false;
      }
      if (ok) kept.push_back(j);
    }
    A.fill(0);
    for (std::size_t i = 0; i < std::min<std::size_t>(kept.size(), 8); ++i) A[kept[i]] = 1;
  }
  const float length = min_num(4.0f * R, 700.0f);
  std::vector<SpikeRay> rays;
  // Rays come out in angle order. Outside star-fix mode A has not been thinned by strength, so the
  // limit of 8 keeps the lowest angles.
  for (std::size_t j = 0; j < N && rays.size() < 8; ++j)
    if (A[j]) rays.push_back({c.angles720[j], length});
  return rays;
}

}  // namespace quillan::fdml::starmap
