/*
 * Works out what each pixel keeps once a star's model is taken away, and caps one plane by
 * another. subtract_halo_model checks the model's sizes before any row runs, and pixel_value
 * indexes the core and sector tables on the strength of those checks. Each pixel depends only on
 * its own old value and the read-only model, so rows may run in any order. The plane is both input
 * and output, so a second call with the same model subtracts again.
 */
#include "fdml/halolaw/apply.hpp"
#include "fdml/halolaw/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"

namespace quillan::fdml::halolaw {

namespace {

constexpr float kTwoPi = 6.28318531f;
constexpr float kSectorStep = 0.5235988f;  // pi / 6

float pixel_value(float v, float y, float x, const HaloModel& m) {
  const float dy = y - m.cy, dx = x - m.cx;
  const float n_max = static_cast<float>(m.n_max);
  // Beyond n_max the last core entry applies: with n_max 10, a distance of 12.7 becomes 10, and k0
  // and k1 both read core[10].
  const float rr = min_num(std::sqrt(dy * dy + dx * dx), n_max);
  const auto k0 = static_cast<std::int64_t>(std::min(imgops::to_size_saturating(std::floor(rr)),
                                                     static_cast<std::size_t>(m.n_max)));
  const std::int64_t k1 = std::min<std::int64_t>(k0 + 1, m.n_max);
  const float g = rr - static_cast<float>(k0);
  const float p = (1.0f - g) * m.core[static_cast<std::size_t>(k0)] + g * m.core[static_cast<std::size_t>(k1)];
  // A pixel already under the floor keeps its value: v 0.05, p 0.02 and floor 0.08 give max(0.03,
  // 0.05) = 0.05.
  float out = max_num(v - p, min_num(v, m.floor));
  if (!m.law) return out;
  const HaloLaw& law = *m.law;
  const std::size_t b = m.plane_index;
  // With r_in 20 and width 3, t is 1 up to radius 20, 0.5 at 23 and 0 from 26 on.
  const float t = clamp_pass_nan((2.0f * m.width_px + law.r_in - rr) / std::max(2.0f * m.width_px, 1.0f), 0.0f, 1.0f);
  float phi = std::fmod(std::atan2(dy, dx), kTwoPi);
  if (phi < 0.0f) phi += kTwoPi;
  // Sector centres sit at 15 + 30j degrees, hence the half step. At 10 degrees u is -0.17, so j0
  // wraps to 11, j1 is 0 and f is 0.83.
  const float u = phi / kSectorStep - 0.5f;
  const float fl = std::floor(u);
  const auto j0 = static_cast<std::size_t>(((static_cast<long>(fl) % 12) + 12) % 12);
  const std::size_t j1 = (j0 + 1) % 12;
  const float f = u - fl;
  if (t > 0.0f) {
    const SectorValues& R = law.rim_sectors[b];
    const float s = law.inner_level[b];
    const float level = s + std::min(rr / std::max(law.r_in, 1.0f), 1.0f) * ((1.0f - f) * R[j0] + f * R[j1] - s);
    out = (1.0f - t) * out + t * min_num(v, level);
  }
  if (law.angular && t < 1.0f && rr < law.r_ext) {
    const auto& H = law.halo_sectors[b];
    const float mh = static_cast<float>(H.size());
    const float rh = std::min(rr, mh - 1.001f);
    const std::size_t i0 = imgops::to_size_saturating(std::floor(rh));
    const std::size_t i1 = std::min(i0 + 1, H.size() - 1);
    const float gh = rh - static_cast<float>(i0);
    const float model = (1.0f - gh) * ((1.0f - f) * H[i0][j0] + f * H[i0][j1]) +
                        gh * ((1.0f - f) * H[i1][j0] + f * H[i1][j1]);
    // At r_in the angular model stands alone and at r_ext the subtracted pixel does, so neither
    // end of the blend shows a step.
    float w = clamp_pass_nan((rr - law.r_in) / std::max(law.r_ext - law.r_in, 1.0f), 0.0f, 1.0f);
    if (rr < law.r_in) w = 0.0f;
    out = model + (out - model) * w;
  }
  return out;
}

}  // namespace

void subtract_halo_model(std::span<float> plane, std::size_t width, const HaloModel& m) {
  // The sign is tested first because -1 cast to size_t plus 1 wraps to 0, which would pass the
  // length test.
  if (m.n_max < 0 || m.core.size() < static_cast<std::size_t>(m.n_max) + 1) std::abort();
  if (m.law && (m.plane_index >= m.law->inner_level.size() || m.plane_index >= m.law->rim_sectors.size() ||
                m.plane_index >= m.law->halo_sectors.size() || m.law->halo_sectors[m.plane_index].empty()))
    std::abort();
  if (m.y_end <= m.y_start || m.x_end <= m.x_start) return;
  const std::size_t cols = m.x_end - m.x_start;
  par::for_each(m.y_start, m.y_end, par::grain_for(cols * 40), [&](std::size_t y) {
    float* row = plane.data() + y * width;
    const float yf = static_cast<float>(y);
    for (std::size_t x = m.x_start; x < m.x_end; ++x) row[x] = pixel_value(row[x], yf, static_cast<float>(x), m);
  });
}

void min_clamp01_into(std::span<float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  par::for_each(0, n, std::size_t{1} << 16,
                [&](std::size_t i) { a[i] = clamp_pass_nan(min_num(a[i], b[i]), 0.0f, 1.0f); });
}

void min_clamp01_into_unmasked(std::span<float> a, std::span<const float> b, std::span<const std::uint8_t> mask) {
  const std::size_t n = std::min({a.size(), b.size(), mask.size()});
  par::for_each(0, n, std::size_t{1} << 16, [&](std::size_t i) {
    a[i] = (mask[i] & 1) ? clamp_pass_nan(a[i], 0.0f, 1.0f) : clamp_pass_nan(min_num(a[i], b[i]), 0.0f, 1.0f);
  });
}

}  // namespace quillan::fdml::halolaw
