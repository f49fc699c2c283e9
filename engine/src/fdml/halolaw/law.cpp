/*
 * Fits a model of one bright star's light from samples along rays around it, and returns nothing
 * when the data are too weak. Samples are indexed by radius times kDirections plus direction, with
 * eight neighbouring directions to a sector. Sector medians give the darkest-sector profile D, D
 * gives an amplitude and an offset, and these give the residual Q that limits the candidate cores.
 * The chosen core C is then reshaped step by step, and the angular model is fitted to what C
 * leaves over. The steps overwrite C in place, so their order is part of the result.
 */
#include "fdml/halolaw/law.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "fdml/halolaw/kernels.hpp"
#include "fdml/imgops.hpp"

namespace quillan::fdml::halolaw {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kPi = 3.14159265f;
constexpr float kTwoPi = 6.28318531f;
constexpr float kStep = 0.06544985f;  // pi / 48, one direction step

// The sector angles 15 + 30j degrees.
constexpr std::array<float, kSectors> kRayAngles = {0.2617994f, 0.7853982f, 1.3089969f, 1.8325958f,
                                                    2.3561945f, 2.8797934f, 3.4033921f, 3.926991f,
                                                    4.4505897f, 4.9741883f, 5.4977875f, 6.0213861f};

// The constant, cosine and sine terms of the harmonic fit at one sector centre.
struct HarmonicRow {
  float one, c, s;
};

std::array<HarmonicRow, kSectors> harmonic_rows() {
  std::array<HarmonicRow, kSectors> rows{};
  for (std::size_t j = 0; j < kSectors; ++j) rows[j] = {1.0f, std::cos(kRayAngles[j]), std::sin(kRayAngles[j])};
  return rows;
}

// Works in every build, where an assert would vanish under NDEBUG.
void require(bool ok) {
  if (!ok) std::abort();
}

// Radius k as f32 for comparisons with real radii.
float rf(std::size_t k) { return static_cast<float>(k); }

// Solves the 3 x 3 system by Gaussian elimination with partial pivoting; a zero pivot sets its variable to 0.
std::array<float, 3> solve3(std::array<std::array<float, 3>, 3> a, std::array<float, 3> b) {
  for (std::size_t c = 0; c < 3; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < 3; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
    // With the largest entry as pivot the factors below never exceed 1 in size, which limits the
    // growth of rounding errors. Both a and b are copies, so the caller's system survives.
    if (piv != c) {
      std::swap(a[piv], a[c]);
      std::swap(b[piv], b[c]);
    }
    // The pivot was the largest entry left, so a zero here means the rest of the column is zero
    // and there is nothing to eliminate.
    if (a[c][c] == 0.0f) continue;
    for (std::size_t r = c + 1; r < 3; ++r) {
      const float f = a[r][c] / a[c][c];
      for (std::size_t k = c; k < 3; ++k) a[r][k] = a[r][k] - f * a[c][k];
      b[r] = b[r] - f * b[c];
    }
  }
  std::array<float, 3> x{0.0f, 0.0f, 0.0f};
  // Back substitution from the last variable to the first, since each row needs the values already
  // found to its right.
  for (std::size_t c = 3; c-- > 0;) {
    if (a[c][c] == 0.0f) {
      x[c] = 0.0f;
      continue;
    }
    float v = b[c];
    for (std::size_t k = c + 1; k < 3; ++k) v = v - a[c][k] * x[k];
    x[c] = v / a[c][c];
  }
  return x;
}

// The 12 angular values of one radius: a harmonic fit reweighted twice.
SectorValues harmonic_fit(const SectorValues& e, float noise) {
  static const std::array<HarmonicRow, kSectors> rows = harmonic_rows();
  SectorValues w;
  w.fill(1.0f);
  SectorValues fit{};
  // The first pass weighs all sectors alike; the next two leave out those that lay far from the
  // previous fit, such as a sector holding a neighbour star.
  for (int pass = 0; pass < 3; ++pass) {
    std::array<std::array<float, 3>, 3> A{};
    std::array<float, 3> b{};
    for (std::size_t j = 0; j < kSectors; ++j) {
      const float h[3] = {rows[j].one, rows[j].c, rows[j].s};
      for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 3; ++c) A[r][c] = A[r][c] + w[j] * (h[r] * h[c]);
        b[r] = b[r] + (w[j] * e[j]) * h[r];
      }
    }
    // Keeps the diagonal positive when the sectors still in use are too few to settle all three
    // terms.
    for (std::size_t r = 0; r < 3; ++r) A[r][r] = A[r][r] + 1e-6f;
    const std::array<float, 3> x = solve3(A, b);
    SectorValues rho;
    for (std::size_t j = 0; j < kSectors; ++j) {
      fit[j] = x[0] + x[1] * rows[j].c + x[2] * rows[j].s;
      rho[j] = std::fabs(e[j] - fit[j]);
    }
    SectorValues tmp = rho;
    // The factor 1.4826 turns a median absolute deviation into a standard deviation for normal
    // noise, and the noise term keeps tiny residuals of a near-perfect fit from being rejected. A
    // median of 0.002 with noise 0.002 gives s 0.00397 and a rejection limit of 0.0099.
    const float s = 1.4826f * median_of(tmp) + 0.5f * noise;
    for (std::size_t j = 0; j < kSectors; ++j) w[j] = rho[j] <= 2.5f * s ? 1.0f : 0.0f;
  }
  return fit;
}

}  // namespace

float profile_at(std::span<const float> profile, float x) {
  require(profile.size() >= 2);
  // Entries lie 0.1 apart, so x 1.23 reads 0.7 of entry 12 and 0.3 of entry 13. The upper limit
  // falls just short of the last entry so that i + 1 exists.
  const float u = clamp_pass_nan(x / 0.1f, 0.0f, static_cast<float>(profile.size() - 1) - 0.001f);
  const std::size_t i = imgops::to_size_saturating(std::floor(u));
  const float f = u - static_cast<float>(i);
  return (1.0f - f) * profile[i] + f * profile[i + 1];
}

// Up to 128 values are gathered on the stack without a heap allocation. If all are NaN the result
// is NaN, which callers test for; of 12 values the sixth smallest is taken.
float median_non_nan(std::span<const float> values) {
  std::array<float, 128> buf;
  std::vector<float> big;
  std::span<float> out;
  if (values.size() <= buf.size()) {
    std::size_t n = 0;
    for (const float v : values)
      if (!std::isnan(v)) buf[n++] = v;
    out = std::span<float>(buf.data(), n);
  } else {
    for (const float v : values)
      if (!std::isnan(v)) big.push_back(v);
    out = big;
  }
  return median_of(out);
}

std::optional<HaloLaw> fit_halo_law(const LawInputs& in) {
  require(!in.radial_profiles.empty());
  const std::size_t P = in.plane_samples.size();
  // The first radial profile sets the number of radii, and the checks below make sure that the
  // other tables reach as far.
  const std::size_t n = in.radial_profiles[0].size();
  require(in.radial_profiles.size() >= P && in.cap_profiles.size() >= P && in.sample_angles.size() >= kDirections);
  for (std::size_t b = 0; b < P; ++b)
    require(in.plane_samples[b].size() >= n * kDirections && in.radial_profiles[b].size() >= n &&
            in.cap_profiles[b].size() >= n);
  // A star radius of 10 with width 3 gives r_in 16, and the size test then asks for an r_max above
  // 28.
  const float r_in = in.star_radius + 2.0f * in.width;
  const float r_max = in.r_max;
  const float noise = in.noise;

  // 1. Size test.
  if (r_max <= 1.5f * r_in + 4.0f) return std::nullopt;
  if (P == 0 || n == 0) return std::nullopt;
  // The first whole radius at or beyond r_in, where later steps read the values at the rim.
  const std::size_t r_c = std::min(imgops::to_size_saturating(std::ceil(r_in)), n - 1);

  // 2. Spike mask: one flag per (radius, direction).
  std::vector<std::uint8_t> flags(n * kDirections, 1);
  // The mask is about as wide in pixels at each radius, so its angle shrinks outward: width 3
  // gives h 9, which at radius 30 is 0.3 rad plus one direction step. Each spike is masked on both
  // sides of the star.
  const float h = 1.5f * std::max(2.0f * in.width, 3.0f);
  for (const float spike : in.spike_angles)
    for (const float s : {spike, spike + kPi})
      for (std::size_t i = 0; i < kDirections; ++i) {
        // Shifting by pi before the wrap and back afterwards gives the shorter way round the
        // circle: directions 0.1 and 6.2 are 0.183 apart, not 6.1.
        float t = std::fmod(in.sample_angles[i] - s + kPi, kTwoPi);
        if (t < 0.0f) t += kTwoPi;
        const float d = std::fabs(t - kPi);
        for (std::size_t k = 0; k < n; ++k)
          if (d < h / std::max(rf(k), 1.0f) + kStep) flags[k * kDirections + i] = 0;
      }

  // 3. Sector validity.
  std::vector<std::array<std::uint8_t, kSectors>> valid(n);
  std::vector<std::size_t> valid_count(n, 0);
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t j = 0; j < kSectors; ++j) {
      std::size_t set = 0;
      for (std::size_t i = 8 * j; i < 8 * j + 8; ++i) set += flags[k * kDirections + i];
      // At least four of a sector's eight directions must be free of spikes.
      valid[k][j] = set > 3 ? 1 : 0;
      valid_count[k] += valid[k][j];
    }

  // 4. Sector medians and 5. the darkest sector.
  std::vector<std::vector<SectorValues>> S(P, std::vector<SectorValues>(n));
  std::vector<std::vector<float>> D(P, std::vector<float>(n));
  for (std::size_t b = 0; b < P; ++b)
    for (std::size_t k = 0; k < n; ++k) {
      // min_num passes over the NaN of an invalid sector. With no valid sector the value stays
      // infinite, and the finite test of step 6 then rejects the radius.
      float dmin = kInf;
      for (std::size_t j = 0; j < kSectors; ++j) {
        float v = kNaN;
        if (valid[k][j]) {
          std::array<float, 8> vals;
          std::size_t m = 0;
          for (std::size_t i = 8 * j; i < 8 * j + 8; ++i) {
            const float x = in.plane_samples[b][k * kDirections + i];
            if (flags[k * kDirections + i] && !std::isnan(x)) vals[m++] = x;
          }
          v = median_of(std::span<float>(vals.data(), m));
        }
        S[b][k][j] = v;
        dmin = min_num(dmin, v);
      }
      D[b][k] = dmin;
    }

  // 6. Usable radii.
  std::vector<std::uint8_t> usable(n, 0);
  std::size_t n_usable = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!(r_in <= rf(k) && rf(k) <= r_max) || valid_count[k] < 3) continue;
    bool finite = true;
    for (std::size_t b = 0; b < P; ++b) finite = finite && std::isfinite(D[b][k]);
    if (!finite) continue;
    usable[k] = 1;
    ++n_usable;
  }
  if (n_usable < 8) return std::nullopt;

  // 7. Fit radii on a geometric ladder.
  std::vector<std::size_t> R;
  // Steps of 4 percent keep the many outer radii from outweighing the inner ones. Near the star
  // rounding repeats values, as 16, 17, 17, 18 from r_in 16, so duplicates are removed before
  // counting.
  for (int p = 0; p < 200; ++p) {
    const float kf = std::nearbyint(r_in * std::pow(1.04f, static_cast<float>(p)));
    if (!(kf >= 0.0f) || !(kf < static_cast<float>(n))) continue;
    const auto k = static_cast<std::size_t>(kf);
    if (k < n && usable[k]) R.push_back(k);
  }
  if (R.size() < 2) return std::nullopt;
  std::sort(R.begin(), R.end());
  R.erase(std::unique(R.begin(), R.end()), R.end());
  if (R.size() < 6) return std::nullopt;
  const std::size_t m = R.size();

  // 8. Core shape.
  const float scale = std::max(in.star_radius, 1.0f);
  std::vector<float> g(n);
  // Radii are measured in star radii here: with a star radius of 10, radius 25 reads the unit
  // profile at 2.5.
  for (std::size_t k = 0; k < n; ++k) g[k] = profile_at(in.unit_profile, std::min(rf(k) / scale, 29.9f));

  // 9. Core amplitude and offset per plane.
  std::vector<float> a_b(P), c_b(P);
  for (std::size_t b = 0; b < P; ++b) {
    // Least-squares sums for D = a * g + c, kept in double because the determinant is a difference
    // of nearly equal products.
    double N = static_cast<double>(m), Sp = 0, Spp = 0, Sy = 0, Spy = 0;
    for (const std::size_t k : R) {
      const double p = g[k], y = D[b][k];
      Sp += p;
      Spp += p * p;
      Sy += y;
      Spy += p * y;
    }
    struct Cand {
      double a, c;
    };
    // Neither amplitude nor offset may be negative, so besides the free solution the two borders
    // are tried: no offset, and no core. The smallest error among those allowed wins and a tie
    // keeps the earlier one; if none is allowed both stay 0.
    std::vector<Cand> cands;
    const double det = N * Spp - Sp * Sp;
    if (std::fabs(det) > 1e-30) cands.push_back({(N * Spy - Sy * Sp) / det, (Sy * Spp - Spy * Sp) / det});
    if (Spp > 0) cands.push_back({Spy / Spp, 0.0});
    cands.push_back({0.0, Sy / N});
    bool have = false;
    double best_err = 0;
    float best_a = 0.0f, best_c = 0.0f;
    for (const Cand& cd : cands) {
      if (!(cd.a >= 0 && cd.c >= 0)) continue;
      const float af = static_cast<float>(cd.a), cf = static_cast<float>(cd.c);
      double err = 0;
      for (const std::size_t k : R) {
        const float diff = cf + af * g[k] - D[b][k];
        err += static_cast<double>(diff) * static_cast<double>(diff);
      }
      if (!have || err < best_err) {
        have = true;
        best_err = err;
        best_a = af;
        best_c = cf;
      }
    }
    a_b[b] = best_a;
    c_b[b] = best_c;
  }

  // 10. Halo significance.
  float csum = 0.0f;
  for (std::size_t b = 0; b < P; ++b) csum = csum + c_b[b];
  // How far the fitted offset stands above the base level, averaged over the planes. With noise
  // 0.002 it must reach 0.012; an unconfirmed star with top level 0.8 and base 0.1 must also reach
  // 0.105.
  const float L = csum / static_cast<float>(P) - in.base_level;
  if (L < 6.0f * noise) return std::nullopt;
  if (!in.confirmed && L < 0.15f * (in.top_level - in.base_level)) return std::nullopt;

  // 11. Residual profiles and 12. first cores.
  std::vector<std::vector<float>> Q(P, std::vector<float>(n)), C(P, std::vector<float>(n));
  for (std::size_t b = 0; b < P; ++b)
    for (std::size_t k = 0; k < n; ++k) {
      const float Y = std::isfinite(D[b][k]) ? D[b][k] : in.radial_profiles[b][k];
      // Q is the light above the offset. Holding a core at or below it means that subtraction
      // cannot take away more than was measured.
      Q[b][k] = max_num(Y - c_b[b], 0.0f);
      C[b][k] = min_num(a_b[b] * g[k], Q[b][k]);
    }

  // 13. Width search over stretched unit profiles.
  {
    std::vector<std::size_t> Z;
    for (std::size_t k = 0; k < n; ++k) {
      // Only radii just outside r_in count, and the lower limit on g avoids dividing by a profile
      // that has almost faded out.
      if (!(r_in <= rf(k) && rf(k) <= 1.6f * r_in) || !(g[k] > 1e-4f)) continue;
      bool finite = true;
      for (std::size_t b = 0; b < P; ++b) finite = finite && std::isfinite(D[b][k]);
      if (finite) Z.push_back(k);
    }
    struct Entry {
      float score;
      float factor;
      std::vector<std::vector<float>> core;
    };
    std::vector<Entry> entries;
    std::vector<float> gf(n), ratios;
    for (const float f : {1.0f, 1.25f, 1.5f, 2.0f, 2.5f, 3.0f}) {
      // A factor of 2 reads radius 20 of a star of radius 10 at 1.0 instead of 2.0, which makes
      // the core twice as wide.
      for (std::size_t k = 0; k < n; ++k) gf[k] = profile_at(in.unit_profile, std::min(rf(k) / (scale * f), 29.9f));
      std::vector<std::size_t> K;
      for (const std::size_t k : Z)
        if (gf[k] > 1e-4f) K.push_back(k);
      if (K.empty()) continue;
      Entry e{0.0f, f, std::vector<std::vector<float>>(P, std::vector<float>(n))};
      for (std::size_t b = 0; b < P; ++b) {
        ratios.clear();
        for (const std::size_t k : K) ratios.push_back(std::max(D[b][k] - c_b[b], 0.0f) / gf[k]);
        // A median of the ratios lets a few radii with foreign light pass without shifting the
        // amplitude.
        const float A = median_of(ratios);
        for (std::size_t k = 0; k < n; ++k) e.core[b][k] = min_num(A * gf[k], Q[b][k]);
      }
      for (std::size_t b = 0; b < P; ++b) {
        float plane_sum = 0.0f;
        for (const std::size_t k : R) {
          const float d = Q[b][k] - e.core[b][k];
          plane_sum = plane_sum + d * d;
        }
        e.score = e.score + plane_sum;
      }
      entries.push_back(std::move(e));
    }
    if (!entries.empty()) {
      std::size_t best = 0;
      for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].score < entries[best].score) best = i;
      // A stretched profile must bring the squared error below 0.7 of the unstretched one, so that
      // a slight gain does not widen the core. If no radius qualified there are no entries, and
      // the core of step 12 stands.
      if (entries[0].factor == 1.0f && !(entries[best].score < 0.7f * entries[0].score)) best = 0;
      C = std::move(entries[best].core);
    }
  }

  // 14. Outer taper.
  const float taper = std::max((r_max - r_in) * 0.3f, 1.0f);
  for (std::size_t b = 0; b < P; ++b)
    for (std::size_t k = 0; k < n; ++k) {
      // Fades the core out over the last 30 percent of the range. With r_in 20 and r_max 100 the
      // taper is 24: full strength up to 76, half at 88 and none at 100.
      const float w = clamp_pass_nan((r_max - rf(k)) / taper, 0.0f, 1.0f);
      const float s = std::sin((w * kPi) * 0.5f);
      C[b][k] = C[b][k] * (s * s);
    }

  // 15. Against what surrounds the core; 16. caps.
  std::vector<float> F(n), E(n + 1);
  for (std::size_t b = 0; b < P; ++b) {
    std::vector<float>& Cb = C[b];
    for (std::size_t k = 0; k < n; ++k) {
      F[k] = median_non_nan(S[b][k]);
      if (!std::isfinite(F[k])) F[k] = in.radial_profiles[b][k];
    }
    // E[k] becomes the highest level left over from radius k out to r_max, built from the outside
    // inward. It must be complete before the next loop changes Cb, because that loop lowers the
    // core until at least this level remains. With F 0.30, a core of 0.15 and 0.20 left further
    // out, the core drops to 0.10.
    E[n] = -kInf;
    for (std::size_t k = n; k-- > 0;) {
      const bool zone = r_in <= rf(k) && rf(k) <= r_max;
      const float d = zone ? F[k] - Cb[k] : -1e9f;
      E[k] = max_num(E[k + 1], d);
    }
    for (std::size_t k = 0; k < n; ++k)
      if (r_in <= rf(k) && rf(k) <= r_max) Cb[k] = min_num(Cb[k], max_num(F[k] - E[k], 0.0f));
    // Works the other way round: u is the highest level left between 2.5 and 4 times r_in, and the
    // core nearer in is raised until no more than u plus noise remains. F 0.40, u 0.20 and noise
    // 0.01 ask for a core of at least 0.19.
    float u = -kInf;
    bool anchor = false;
    for (std::size_t k = 0; k < n; ++k)
      if (2.5f * r_in <= rf(k) && rf(k) <= std::min(4.0f * r_in, r_max)) {
        anchor = true;
        u = max_num(u, F[k] - Cb[k]);
      }
    if (anchor)
      for (std::size_t k = 0; k < n; ++k)
        if (r_in <= rf(k) && rf(k) < 2.5f * r_in) Cb[k] = max_num(Cb[k], F[k] - (u + noise));
    for (std::size_t k = 0; k < n; ++k) Cb[k] = min_num(Cb[k], in.cap_profiles[b][k]);
    // Inside r_in the core is held at its rim value. This must come before the running minimum
    // below, which starts at the centre and would carry a low inner value out to all radii.
    for (std::size_t k = 0; k < n; ++k)
      if (rf(k) < r_in) Cb[k] = Cb[r_c];
    for (std::size_t k = 1; k < n; ++k) Cb[k] = min_num(Cb[k], Cb[k - 1]);
  }

  HaloLaw law;
  law.r_in = r_in;
  // For smaller stars pixel_value leaves out the angular blend and uses only the core and the rim
  // sectors.
  law.angular = in.star_radius >= 4.0f;
  law.inner_level.resize(P);
  law.rim_sectors.resize(P);
  law.halo_sectors.assign(P, std::vector<SectorValues>(n));

  // 17. Inner level and 18. inner core.
  for (std::size_t b = 0; b < P; ++b) {
    std::vector<float> excess;
    for (std::size_t k = 0; k < n; ++k) {
      if (!(r_in <= rf(k) && rf(k) <= 1.5f * r_in)) continue;
      for (std::size_t j = 0; j < kSectors; ++j) {
        const float d = S[b][k][j] - C[b][k];
        if (std::isfinite(d)) excess.push_back(d);
      }
    }
    // The level left between r_in and 1.5 r_in once the core is gone, over all sectors; with no
    // finite sample the radial profile at the rim stands in.
    law.inner_level[b] = excess.empty() ? in.radial_profiles[b][r_c] - C[b][r_c] : median_of(excess);
    // Inside r_in the core becomes the measured light above the inner level, no higher than the
    // cap but never below the rim value, so it does not dip before it meets the outer part.
    const float v = C[b][r_c];
    for (std::size_t k = 0; k < n; ++k)
      if (rf(k) < r_in)
        C[b][k] = max_num(min_num(max_num(in.radial_profiles[b][k] - law.inner_level[b], 0.0f), in.cap_profiles[b][k]), v);
  }

  // 19. Angular model per radius, then smoothed radially.
  std::vector<SectorValues> fit(n);
  for (std::size_t b = 0; b < P; ++b) {
    for (std::size_t k = 0; k < n; ++k) {
      SectorValues e;
      for (std::size_t j = 0; j < kSectors; ++j) e[j] = S[b][k][j] - C[b][k];
      const float med = median_non_nan(e);
      // The harmonic fit has no way to skip a sector, so gaps are filled with the median of the
      // others, or with the radial profile if all are missing.
      for (std::size_t j = 0; j < kSectors; ++j)
        if (!std::isfinite(e[j])) e[j] = std::isfinite(med) ? med : in.radial_profiles[b][k] - C[b][k];
      fit[k] = harmonic_fit(e, noise);
    }
    const auto last = static_cast<std::ptrdiff_t>(n - 1);
    // Averages nine neighbouring radii and repeats the end ones, so at k 0 the first fit counts
    // five times. The fit buffer is reused by the next plane, so this must finish first.
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t j = 0; j < kSectors; ++j) {
        float sum = 0.0f;
        for (std::ptrdiff_t d = -4; d <= 4; ++d)
          sum = sum + fit[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(k) + d, 0, last))][j];
        law.halo_sectors[b][k][j] = sum / 9.0f;
      }
  }

  // 20. Extent of the core.
  float sum_c = 0.0f;
  for (std::size_t b = 0; b < P; ++b) sum_c = sum_c + C[b][r_c];
  // The core is taken to end where its mean over the planes falls below four times the noise or a
  // quarter of its rim value, whichever is higher: noise 0.002 and a rim mean of 0.10 give 0.025.
  const float thr = std::max(4.0f * noise, 0.25f * sum_c / static_cast<float>(P));
  float extent = r_in;
  // Searching from the outside inward finds the largest radius that still reaches the threshold;
  // if none does, the extent stays at r_in.
  for (std::size_t k = n; k-- > 0;) {
    if (!(rf(k) >= r_in)) break;
    float s = 0.0f;
    for (std::size_t b = 0; b < P; ++b) s = s + C[b][k];
    if (s / static_cast<float>(P) >= thr) {
      extent = rf(k);
      break;
    }
  }
  law.r_ext = std::min(extent, r_max);

  // 21. Rim sectors with outliers replaced by the inner level.
  for (std::size_t b = 0; b < P; ++b) {
    const SectorValues& v = law.halo_sectors[b][r_c];
    SectorValues delta;
    for (std::size_t j = 0; j < kSectors; ++j) delta[j] = std::fabs(v[j] - law.inner_level[b]);
    SectorValues sorted = delta;
    std::sort(sorted.begin(), sorted.end(),
              [](float x, float y) { return imgops::total_key(x) < imgops::total_key(y); });
    // Entry 5 is the lower median of the 12 deviations. With 0.002 there and noise 0.001, a sector
    // more than 0.0119 from the inner level, above or below, is replaced by that level.
    const float tau = 3.0f * (1.4826f * sorted[5] + noise);
    for (std::size_t j = 0; j < kSectors; ++j) law.rim_sectors[b][j] = delta[j] > tau ? law.inner_level[b] : v[j];
  }

  // 22. Final core.
  for (std::size_t b = 0; b < P; ++b)
    for (std::size_t k = 1; k < n; ++k) C[b][k] = min_num(C[b][k], C[b][k - 1]);
  // Step 18 rewrote the entries inside r_in, which is why the running minimum had to be taken
  // again before the core is handed over.
  law.core = std::move(C);
  return law;
}

}  // namespace quillan::fdml::halolaw
