// The per-star fit of the PSF cleanup: the candidate's 41 x 41 stamps, a local background, the frame's
// radial profile centred on the light centre, one amplitude per plane, the tests that keep extended,
// elongated and haloed sources out, and the clipped subtraction stamp.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "fdml/imgops.hpp"
#include "fdml/starmap/psf_cleanup.hpp"
#include "options.hpp"

namespace quillan::fdml::starmap {

namespace {

using imgops::max_num;
using imgops::min_num;
constexpr std::size_t kHalf = 20;
constexpr int kMid = 20;

// The sample standard deviation of n values (mean over n, squares over n - 1) in double precision.
float sample_std(std::span<const float> v) {
  // Needs at least two values, because the divisor is n - 1.
  double mean = 0.0;
  for (const float x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double ss = 0.0;
  for (const float x : v) ss += (x - mean) * (x - mean);
  return static_cast<float>(std::sqrt(ss / static_cast<double>(v.size() - 1)));
}

}  // namespace

std::vector<float> bright_bearings(std::span<const float> significance, std::size_t width,
                                   const BrightNeighbours& nb, std::size_t pixel) {
  std::vector<float> out;
  const float s = significance[pixel];
  if (s >= 12.0f) return out;
  const std::size_t row = pixel / width, col = pixel % width;
  const std::size_t cy = row / nb.cell, cx = col / nb.cell;
  const float r2 = nb.r_near * nb.r_near;
  // Only the 3 x 3 block of cells is searched, which covers the full radius as long as r_near does
  // not exceed the cell side; both are 50 by default.
  for (std::size_t gy = cy > 0 ? cy - 1 : 0; gy < std::min(cy + 2, nb.gy); ++gy)
    for (std::size_t gx = cx > 0 ? cx - 1 : 0; gx < std::min(cx + 2, nb.gx); ++gx)
      for (const std::size_t j : nb.grid[gy * nb.gx + gx]) {
        const float dy = nb.points[j].first - static_cast<float>(row);
        const float dx = nb.points[j].second - static_cast<float>(col);
        const float q = dy * dy + dx * dx;
        // The lower limit of 3 px keeps the candidate's own bright point out, whose direction
        // would mean nothing.
        if (q > 9.0f && q <= r2) out.push_back(std::atan2(dy, dx));
      }
  return out;
}

std::vector<float> fit_star_stamp(const StampFitInputs& in, std::size_t n) {
  const std::size_t P = in.planes.size();
  const std::size_t w = in.width, h = in.height;
  const std::size_t row = n / w, col = n % w;
  const float s = in.significance[n];
  std::vector<float> out(P * kStampSize, 0.0f);

  const bool nebula = in.nebula && ((*in.nebula)[n] & 1);
  // An empty flag plane counts as unprotected everywhere, but without a ridge record this is
  // always false.
  const bool off_ridge = in.ridge && (in.ridge_flags.empty() || !(in.ridge_flags[n] & 1));
  const std::vector<float>* bearings = nullptr;
  if (in.ridge && in.bearings && in.candidate_of) {
    const auto it = in.candidate_of->find(n);
    if (it != in.candidate_of->end()) bearings = &(*in.bearings)[it->second];
  }

  std::vector<Stamp> raw(P);
  for (std::size_t p = 0; p < P; ++p) raw[p] = stamp41(in.planes[p], w, h, row, col);

  // The sky bytes of the stamp, at the clamped coordinates of stamp41.
  std::array<std::uint8_t, kStampSize> sky_bytes{};
  bool all_sky = true;
  if (in.sky) {
    const auto clamped = [](std::size_t centre, std::size_t i, std::size_t len) {
      // The coordinates are unsigned, so the 20 is subtracted only after the test: row 5 with i =
      // 0 gives 5, below 20, hence row 0, while i = 30 gives 35 - 20 = 15.
      const std::size_t v = centre + i;  // centre - 20 + i, shifted by 20
      return v < kHalf ? std::size_t{0} : std::min(v - kHalf, len - 1);
    };
    for (std::size_t i = 0; i < kStampSide; ++i) {
      const std::size_t r = clamped(row, i, h);
      for (std::size_t k = 0; k < kStampSide; ++k) {
        const std::uint8_t b = (*in.sky)[r * w + clamped(col, k, w)];
        sky_bytes[i * kStampSide + k] = b;
        if (!(b & 1)) all_sky = false;
      }
    }
  }
  const auto centre_dist = [](std::size_t e) {
    const float di = static_cast<float>(static_cast<int>(e / kStampSide) - kMid);
    const float dk = static_cast<float>(static_cast<int>(e % kStampSide) - kMid);
    return std::sqrt(di * di + dk * dk);
  };

  std::vector<float> bg(P);
  for (std::size_t p = 0; p < P; ++p) {
    if (all_sky) {
      bg[p] = stamp_background(raw[p]);
      continue;
    }
    std::vector<float> ring;
    for (std::size_t e = 0; e < kStampSize; ++e) {
      const float d = centre_dist(e);
      if (d >= 14.0f && d <= 19.0f && (sky_bytes[e] & 1)) ring.push_back(raw[p][e]);
    }
    // With non-sky pixels in the stamp, the background is the median of the sky pixels 14 to 19 px
    // out. Fewer than 8 of them are too few for a steady median, so the ordinary stamp background
    // is used.
    bg[p] = ring.size() >= 8 ? imgops::median_f32(ring) : stamp_background(raw[p]);
  }

  std::vector<Stamp> res(P);
  Stamp avg;
  for (std::size_t e = 0; e < kStampSize; ++e) {
    float sum = -0.0f;
    for (std::size_t p = 0; p < P; ++p) {
      res[p][e] = raw[p][e] - bg[p];
      sum += res[p][e];
    }
    avg[e] = sum / static_cast<float>(P);
  }

  const auto [dy, dx] = stamp_centroid(avg);
  // The candidate's significance picks the profile: below 25, or NaN, takes profile_a, the rest
  // profile_b.
  const StarProfile& prof = (s < 25.0f || std::isnan(s)) ? *in.profile_a : *in.profile_b;
  const float L = static_cast<float>(prof.size());
  Stamp dist, model;
  for (std::size_t e = 0; e < kStampSize; ++e) {
    const float di = static_cast<float>(static_cast<int>(e / kStampSide) - kMid) - dy;
    const float dk = static_cast<float>(static_cast<int>(e % kStampSide) - kMid) - dx;
    dist[e] = std::sqrt(di * di + dk * dk);
    // The profile is stored in half-pixel steps and read by linear interpolation: distance 3.3
    // gives x = 6.6, so 0.4 of entry 6 plus 0.6 of entry 7. The upper clamp keeps j + 1 inside the
    // profile, and larger distances take practically its last value.
    const float x = std::min(std::max(2.0f * dist[e], 0.0f), L - 1.001f);
    const auto j = static_cast<std::size_t>(std::floor(x));
    const float f = x - static_cast<float>(j);
    model[e] = (1.0f - f) * prof[j] + f * prof[j + 1];
  }

  float peak_sum = 0.0f;
  // Index 840 is 20 * 41 + 20, the centre of the stamp.
  for (std::size_t p = 0; p < P; ++p) peak_sum += raw[p][840];
  const float peak = peak_sum / static_cast<float>(P);
  const bool saturated = !(peak < 0.93f);
  // In star-fix mode the limit follows the clip level: 0.776 gives 0.8 * 0.93 = 0.744, and levels
  // from 0.97 up give the usual 0.93.
  const float sat_level =
      options::starfix_mode() ? std::min(options::CLIP_LEVEL.load() / 0.97f, 1.0f) * 0.93f : 0.93f;

  std::vector<float> amp(P);
  float amp_sum = 0.0f;
  for (std::size_t p = 0; p < P; ++p) {
    float num = 0.0f, den = 0.0f;
    for (std::size_t e = 0; e < kStampSize; ++e)
      if (dist[e] <= in.r_fit && raw[p][e] < sat_level) {
        num += res[p][e] * model[e];
        den += model[e] * model[e];
      }
    // This is the least-squares amplitude, sum(res * model) / sum(model^2), over the unclipped
    // pixels within r_fit. With no usable pixel it is 0 / 1e-9 = 0, and negative or NaN results
    // also become 0, so no plane ever gains light.
    const float q = num / std::max(den, 1e-9f);
    amp[p] = std::isnan(q) ? 0.0f : std::max(q, 0.0f);
    amp_sum += amp[p];
  }
  const float A = amp_sum / static_cast<float>(P);

  float err = 0, tot = 0, core_obs = 0, core_mod = 0, count_core = 0, wing = 0, count_wing = 0;
  std::vector<float> X(kStampSize, 0.0f), Y(kStampSize, 0.0f);
  Stamp C;
  for (std::size_t e = 0; e < kStampSize; ++e) {
    const float d = dist[e], a = avg[e], M = A * model[e];
    if (d <= in.r_fit) {
      err += std::fabs(a - M);
      tot += std::fabs(a);
    }
    if (d >= 3.0f && d <= 8.0f) {
      core_obs += a;
      core_mod += M;
      count_core += 1.0f;
    }
    if (d >= 4.0f && d <= 12.0f) {
      wing += a - M;
      count_wing += 1.0f;
    }
    // X and Y stay zero inside 12 and 14 px, and those zeros count in the deviations taken from
    // them later.
    if (d >= 12.0f) X[e] = a;
    if (d >= 14.0f) Y[e] = a;
    // Negative and NaN values get no weight, since either would spoil the second moments below.
    C[e] = d <= 6.0f ? max_num(a, 0.0f) : 0.0f;
    if (std::isnan(C[e])) C[e] = 0.0f;
  }
  const float misfit = err / std::max(tot, 1e-9f);
  core_mod = std::max(core_mod, 1e-9f);

  float S0 = 0.0f, my = 0.0f, mx = 0.0f;
  for (std::size_t e = 0; e < kStampSize; ++e) S0 += C[e];
  S0 = std::max(S0, 1e-9f);
  for (std::size_t e = 0; e < kStampSize; ++e) {
    my += C[e] * static_cast<float>(static_cast<int>(e / kStampSide) - kMid);
    mx += C[e] * static_cast<float>(static_cast<int>(e % kStampSide) - kMid);
  }
  my /= S0;
  mx /= S0;
  float Myy = 0.0f, Mxx = 0.0f, Mxy = 0.0f;
  for (std::size_t e = 0; e < kStampSize; ++e) {
    const float yi = static_cast<float>(static_cast<int>(e / kStampSide) - kMid) - my;
    const float xk = static_cast<float>(static_cast<int>(e % kStampSide) - kMid) - mx;
    Myy += C[e] * yi * yi;
    Mxx += C[e] * xk * xk;
    Mxy += C[e] * yi * xk;
  }
  Myy /= S0;
  Mxx /= S0;
  Mxy /= S0;
  // The eigenvalues of the moment matrix are m + hh and m - hh, and q is the axis ratio, 1 for a
  // round source. Myy = 4, Mxx = 1, Mxy = 0 gives m = 2.5, hh = 1.5 and q = sqrt(1 / 4) = 0.5.
  const float hh = std::sqrt(Mxy * Mxy + (Mxx - Myy) * (Mxx - Myy) / 4.0f);
  const float m = (Myy + Mxx) / 2.0f;
  const float q = std::sqrt(std::max(m - hh, 1e-6f) / std::max(m + hh, 1e-6f));

  bool aligned = false;
  if (bearings && !bearings->empty() && q < 0.8f) {
    const float pi = std::numbers::pi_v<float>;
    const float phi = std::atan2(2.0f * Mxy, Mxx - Myy) / 2.0f;
    for (const float b : *bearings) {
      // An axis has no sign, so angles are compared modulo pi. An axis at 175 degrees and a
      // bearing of 2 differ by 173, which is 7 the other way round and within the 12 degree
      // tolerance.
      float e = std::fmod(phi - b, pi);
      if (e < 0.0f) e += pi;
      if (std::min(e, pi - e) < pi / 15.0f) {
        aligned = true;
        break;
      }
    }
  }

  // The whole stamp lies inside the frame, so none of its pixels are repeated edge values.
  const bool interior = row >= 21 && col >= 21 && row + 20 < h && col + 20 < w;
  const bool lenient = nebula || (off_ridge && interior && !aligned);
  // The lenient limit on the relative misfit loosens for faint sources: significance 8 allows 0.45
  // + 0.5 = 0.95, significance 40 allows 0.55.
  const float thr = lenient ? 0.45f + 4.0f / max_num(s, 1.0f) : 0.45f;
  // Outside the lenient case, sources below significance 12 are not rejected for misfit or halo.
  const bool strong = lenient || !(s < 12.0f);
  const bool bad_fit = !(misfit <= thr);
  const float sdX = sample_std(X);
  // The light 3 to 8 px out must exceed 1.6 times the model by two sigmas of a sum over count_core
  // pixels, hence the square root.
  const bool halo = core_obs > 1.6f * core_mod + 2.0f * std::sqrt(count_core) * sdX;
  const bool anomalous = strong && (bad_fit || halo);

  // Returning here hands back the zero stamp, so the source stays untouched. A saturated core
  // cannot match the profile, so its misfit is no ground for rejection.
  if (anomalous && !saturated) return out;
  if (peak < sat_level && s >= 6.0f && q < 0.55f) return out;
  {
    const float mres = wing / count_wing;
    const float sdY = sample_std(Y);
    // Four pixels count as one independent sample. The 4 to 12 px ring holds about 400 pixels, so
    // z is near 10 * mres / sdY and passes 2.5 once the mean excess is a quarter of the outer
    // deviation.
    const float z = mres * std::sqrt(count_wing / 4.0f) / std::max(sdY, 1e-9f);
    if (z > 2.5f && mres > 0.03f * A && s >= 15.0f && peak < sat_level) return out;
  }

  for (std::size_t p = 0; p < P; ++p) {
    float rms_sum = 0.0f, rms_count = 0.0f, m_sum = 0.0f, m_count = 0.0f;
    for (std::size_t e = 0; e < kStampSize; ++e) {
      const bool sky = all_sky || sky_bytes[e] == 1;
      if (!sky) continue;
      const float d = dist[e];
      if (d >= 14.0f && d <= 19.0f) {
        rms_sum += res[p][e] * res[p][e];
        rms_count += 1.0f;
      }
      if (d >= 6.0f && d <= 10.0f) {
        m_sum += raw[p][e];
        m_count += 1.0f;
      }
    }
    const float rms = std::sqrt(rms_sum / std::max(rms_count, 1.0f));
    const float mp = m_sum / std::max(m_count, 1.0f);
    float* block = out.data() + p * kStampSize;
    for (std::size_t e = 0; e < kStampSize; ++e) {
      // The squared taper brings the stamp to zero without a step: factor 1 up to 15 px, 0.25 at
      // 17.5 px and 0 from 20 px.
      const float t = std::min(std::max((dist[e] - 15.0f) / 5.0f, 0.0f), 1.0f);
      float v = amp[p] * model[e] * (1.0f - t) * (1.0f - t);
      v = min_num(v, 3.0f * rms + max_num(res[p][e], 0.0f));
      // For unsaturated stars the excess is also measured against the mean 6 to 10 px out. A pixel
      // above that mean therefore ends no lower than the mean minus 3 rms, which prevents a dark
      // hole on bright surroundings.
      if (peak < sat_level) v = min_num(v, 3.0f * rms + max_num(raw[p][e] - mp, 0.0f));
      block[e] = v;
    }
  }
  return out;
}

}  // namespace quillan::fdml::starmap
