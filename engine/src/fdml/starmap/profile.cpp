/*
 * Builds one normalised brightness curve from many stars by cutting a stamp around each, removing
 * its local background, finding its subpixel centre and scaling it by its core light. The scaled
 * samples of all stamps are pooled by distance, and the median of each half-pixel bin forms the
 * raw curve. That curve is then freed of its outer level, forced to fall, smoothed in logarithms
 * and tapered to zero. Background removal has to come before the core sum, and the check for a
 * positive centre before the division by it.
 */
#include "fdml/starmap/profile.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/starfix.hpp"
#include "options.hpp"

namespace quillan::fdml::starmap {

namespace {

constexpr std::size_t kSide = 41;
constexpr std::size_t kArea = kSide * kSide;
constexpr std::size_t kMaxStars = 400;

// One star's scaled samples, each with the half-pixel distance bin it belongs to.
struct ProfileStamp {
  std::array<float, kArea> values;
  std::array<std::uint16_t, kArea> bins;
};

}  // namespace

Stamp stamp41(std::span<const float> plane, std::size_t width, std::size_t height, std::size_t row, std::size_t col) {
  Stamp s;
  // Signed types are needed because row - 20 goes below zero near the top and left edges before
  // the clamp.
  const auto W = static_cast<std::ptrdiff_t>(width), H = static_cast<std::ptrdiff_t>(height);
  const auto r0 = static_cast<std::ptrdiff_t>(row), c0 = static_cast<std::ptrdiff_t>(col);
  for (std::ptrdiff_t i = 0; i < 41; ++i) {
    const std::ptrdiff_t r = std::clamp<std::ptrdiff_t>(r0 + i - 20, 0, H - 1);
    for (std::ptrdiff_t k = 0; k < 41; ++k) {
      const std::ptrdiff_t c = std::clamp<std::ptrdiff_t>(c0 + k - 20, 0, W - 1);
      s[static_cast<std::size_t>(41 * i + k)] = plane[static_cast<std::size_t>(r * W + c)];
    }
  }
  return s;
}

float stamp_background(std::span<const float> stamp) {
  std::vector<float> ring;
  ring.reserve(520);
  for (std::size_t i = 0; i < kSide; ++i)
    for (std::size_t k = 0; k < kSide; ++k) {
      const float di = static_cast<float>(i) - 20.0f, dk = static_cast<float>(k) - 20.0f;
      const float d = std::sqrt(di * di + dk * dk);
      if (d >= 14.0f && d <= 19.0f) ring.push_back(stamp[kSide * i + k]);
    }
  return imgops::median_f32(ring);
}

std::pair<float, float> stamp_centroid(std::span<const float> stamp) {
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (std::size_t i = 18; i <= 22; ++i)
    for (std::size_t k = 18; k <= 22; ++k) {
      lo = imgops::min_num(lo, stamp[kSide * i + k]);
      hi = imgops::max_num(hi, stamp[kSide * i + k]);
    }
  float S = 0.0f, sy = 0.0f, sx = 0.0f;
  for (std::size_t i = 18; i <= 22; ++i)
    for (std::size_t k = 18; k <= 22; ++k) {
      // Only light above 30% of the local range gets weight, so the faint surroundings do not drag
      // the centre. With lo = 0.1 and hi = 1.1 a pixel of 0.9 weighs 0.5.
      float w = std::max((stamp[kSide * i + k] - lo) - 0.3f * (hi - lo), 0.0f);
      if (std::isnan(w)) w = 0.0f;
      S += w;
      sy += w * (static_cast<float>(i) - 20.0f);
      sx += w * (static_cast<float>(k) - 20.0f);
    }
  // In a flat window all weights are zero, and this floor turns 0 / 0 into an offset of 0.
  S = std::max(S, 1e-9f);
  return {imgops::clamp_pass_nan(sy / S, -1.0f, 1.0f), imgops::clamp_pass_nan(sx / S, -1.0f, 1.0f)};
}

std::optional<StarProfile> median_star_profile(std::span<const float> plane, std::size_t width, std::size_t height,
                                               std::span<const std::size_t> stars) {
  const std::size_t n = stars.size();
  if (n < 8) return std::nullopt;
  const std::size_t take = std::min(n, kMaxStars);
  std::vector<std::size_t> sample(take);
  if (options::starfix_mode()) {
    // The permutation covers all n stars before the first take entries are used, so the sample is
    // spread over the whole list instead of its start.
    const std::vector<std::uint64_t> perm = starfix::mt_permutation(n, 1004);
    for (std::size_t j = 0; j < take; ++j) sample[j] = stars[static_cast<std::size_t>(perm[j])];
  } else {
    std::copy_n(stars.begin(), take, sample.begin());
  }

  // Each task writes only its own record, so no lock is needed and the result does not depend on
  // scheduling.
  std::vector<ProfileStamp> records(take);
  par::for_each(0, take, 4, [&](std::size_t j) {
    const std::size_t row = sample[j] / width, col = sample[j] % width;
    Stamp residual = stamp41(plane, width, height, row, col);
    const float b = stamp_background(residual);
    for (float& v : residual) v -= b;
    const auto [dy, dx] = stamp_centroid(residual);
    std::array<float, kArea> dist;
    float core = -0.0f;
    for (std::size_t i = 0; i < kSide; ++i)
      for (std::size_t k = 0; k < kSide; ++k) {
        const float a = (static_cast<float>(i) - 20.0f) - dy, c = (static_cast<float>(k) - 20.0f) - dx;
        const float d = std::sqrt(a * a + c * c);
        dist[kSide * i + k] = d;
        // The scale is the light within 2 px of the fitted centre, so bright and faint stars weigh
        // alike in the pooled medians.
        if (d <= 2.0f) core += residual[kSide * i + k];
      }
    float K = std::max(core, 1e-9f);
    if (std::isnan(core)) K = 1e-9f;
    ProfileStamp& rec = records[j];
    for (std::size_t e = 0; e < kArea; ++e) {
      rec.values[e] = residual[e] / K;
      // A distance of 3.7 px gives bin 7. NaN goes to bin 0, and the upper cap keeps the cast to
      // 16 bits in range.
      const float twice = std::floor(2.0f * dist[e]);
      rec.bins[e] = !(twice >= 0.0f) ? 0 : twice >= 65535.0f ? 65535 : static_cast<std::uint16_t>(twice);
    }
  });

  StarProfile profile{};
  // Bins from 41 on, the stamp corners at 20.5 px and beyond, match no k and are left out.
  par::for_each(0, kSide, 1, [&](std::size_t k) {
    std::vector<float> gathered;
    for (const ProfileStamp& rec : records)
      for (std::size_t e = 0; e < kArea; ++e)
        if (rec.bins[e] == k) gathered.push_back(rec.values[e]);
    profile[k] = gathered.empty() ? 0.0f : imgops::median_f32(gathered);
  });

  // The median of bins 28 to 40, from 14 px outward, is taken as leftover sky and subtracted from
  // the whole curve.
  std::vector<float> tail(profile.begin() + 28, profile.end());
  const float m = imgops::median_f32(tail);
  for (float& v : profile) {
    v = std::max(v - m, 0.0f);
    if (std::isnan(v)) v = 0.0f;
  }
  if (!(profile[0] > 0.0f)) return std::nullopt;
  const float p0 = profile[0];
  for (float& v : profile) v /= p0;
  for (std::size_t k = 1; k < kSide; ++k) profile[k] = std::min(profile[k], profile[k - 1]);

  // Two copies of each end value let the five-point filter run without bounds checks. Its weights
  // 1, 2, 3, 2, 1 over 9 sum to 1, and averaging logarithms preserves an exponential falloff; the
  // 1e-4 floor avoids log(0).
  std::array<float, kSide + 4> P;
  for (std::size_t k = 0; k < kSide; ++k) {
    const float v = std::isnan(profile[k]) ? 1e-4f : std::max(profile[k], 1e-4f);
    P[k + 2] = std::log(v);
  }
  P[0] = P[1] = P[2];
  P[kSide + 2] = P[kSide + 3] = P[kSide + 1];
  constexpr float w1 = 1.0f / 9.0f, w2 = 2.0f / 9.0f, w3 = 1.0f / 3.0f;
  StarProfile out;
  out[0] = 1.0f;
  for (std::size_t k = 1; k < kSide; ++k)
    out[k] = std::exp(w1 * P[k] + w2 * P[k + 1] + w3 * P[k + 2] + w2 * P[k + 3] + w1 * P[k + 4]);
  // The centre was set to 1 without smoothing, so the falling order is enforced again.
  for (std::size_t k = 1; k < kSide; ++k) out[k] = std::min(out[k], out[k - 1]);
  for (std::size_t k = 24; k < kSide; ++k) {
    if (k >= 36) {
      out[k] = 0.0f;
      continue;
    }
    const float r = static_cast<float>(k) / 2.0f;
    // The taper runs from 12 to 18 px: at k = 30 the radius is 15, t is 0.5 and the value is
    // quartered.
    const float t = (r - 12.0f) / 6.0f;
    out[k] *= (1.0f - t) * (1.0f - t);
  }
  // From bin 3 on, the first value under 1% ends the profile, and the rest becomes zero.
  for (std::size_t k = 3; k < kSide; ++k)
    if (out[k] < 0.01f) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), 0.0f);
      break;
    }
  return out;
}

}  // namespace quillan::fdml::starmap
