/*
 * Rebuilds the pits that removed stars leave under their cores, one star after another. For each
 * star the walk picks a narrow window, a wide one or a blend of both; the fit decides from the
 * core's depth whether there is a pit and returns new window values made of annulus background
 * plus grain. These are written back before the next star is handled, so later stars read repaired
 * pixels. A shared counter supplies the grain keys, which makes the result depend on the order of
 * the stars.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "fdml/halolaw/sampling.hpp"
#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/starfix_floor.hpp"
#include "fdml/v10z.hpp"
#include "options.hpp"

namespace quillan::starfix {

namespace {

using imgops::max_num;
using imgops::min_num;

constexpr float kInf = std::numeric_limits<float>::infinity();

// [max(0, trunc(c - r)), min(limit, trunc(c + r) + 1)), empty when inverted or NaN.
std::pair<std::size_t, std::size_t> span_range(float c, float r, std::size_t limit) {
  // Both ends are cut to the frame: c = 2, r = 5 and limit 100 give lo = -3 and hi = 8, so pixels
  // 0 to 7. A circle wholly past the limit ends with a >= b and is empty.
  const double lo = std::trunc(static_cast<double>(c) - static_cast<double>(r));
  const double hi = std::trunc(static_cast<double>(c) + static_cast<double>(r)) + 1.0;
  const std::size_t a = lo > 0.0 ? imgops::to_size_saturating(lo) : 0;
  const std::size_t b = hi > 0.0 ? std::min(limit, imgops::to_size_saturating(hi)) : 0;
  return a < b ? std::pair{a, b} : std::pair{std::size_t{0}, std::size_t{0}};
}

// Mirrored index into [0, n): -1 -> 0, -2 -> 1, n -> n - 1, n + 1 -> n - 2, repeated.
std::size_t mirror(std::int64_t i, std::int64_t n) {
  while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - 1 - i;
  // i is inside the range now, after as many reflections as it took: with n = 3, -5 goes to 4 and
  // then to 1. n must be at least 1; with 0 the loop would not end.
  return static_cast<std::size_t>(i);
}

// Whether the core of the star has more than one peak on the mean plane (the limits (0.6, 0.9) then).
bool several_peaks(std::span<const float> mean, std::size_t width, std::size_t height, float y, float x, float fwhm) {
  // Half width of the window, at least 6: fwhm 2.5 gives 6, fwhm 4 gives 8.
  const auto hw = static_cast<std::int64_t>(std::max(6.0, std::nearbyint(2.0 * static_cast<double>(fwhm))));
  // Clamping the centre into the frame keeps at least one pixel in the window when a star lies
  // outside; the frame itself must not be empty.
  const float cy = imgops::clamp_pass_nan(y, 0.0f, static_cast<float>(height - 1));
  const float cx = imgops::clamp_pass_nan(x, 0.0f, static_cast<float>(width - 1));
  const auto yi = static_cast<std::int64_t>(imgops::to_size_saturating(std::trunc(cy)));
  const auto xi = static_cast<std::int64_t>(imgops::to_size_saturating(std::trunc(cx)));
  const std::int64_t r0 = std::max<std::int64_t>(yi - hw, 0), r1 = std::min<std::int64_t>(yi + hw + 1, static_cast<std::int64_t>(height));
  const std::int64_t c0 = std::max<std::int64_t>(xi - hw, 0), c1 = std::min<std::int64_t>(xi + hw + 1, static_cast<std::int64_t>(width));
  const std::int64_t nr = r1 - r0, nc = c1 - c0;
  std::vector<float> v(static_cast<std::size_t>(nr * nc));
  for (std::int64_t r = 0; r < nr; ++r)
    for (std::int64_t c = 0; c < nc; ++c) v[r * nc + c] = mean[(r0 + r) * static_cast<std::int64_t>(width) + c0 + c];
  // 2.355 converts a FWHM to a Gaussian sigma, and half of that smooths away pixel noise without
  // merging separate peaks as far as the full width would. fwhm 4.71 gives g = 1, R = 4 and 9
  // taps.
  const double g = 0.5 * static_cast<double>(fwhm) / 2.355;
  // A zero, negative or NaN fwhm skips the smoothing, which would otherwise divide by g.
  if (g > 0.0) {
    const auto R = static_cast<std::int64_t>(std::trunc(4.0 * g + 0.5));
    std::vector<double> taps;
    double sum = 0.0;
    for (std::int64_t t = -R; t <= R; ++t) {
      const double q = static_cast<double>(t) / g;
      taps.push_back(std::exp(-0.5 * q * q));
      sum += taps.back();
    }
    // Scaled to sum 1, so that a flat area keeps its level.
    for (double& t : taps) t /= sum;
    // The column pass goes from v to tmp and the row pass back; in place, later sums would read
    // pixels already smoothed.
    std::vector<float> tmp(v.size());
    for (std::int64_t r = 0; r < nr; ++r)
      for (std::int64_t c = 0; c < nc; ++c) {
        double s = 0.0;
        for (std::int64_t t = -R; t <= R; ++t) s += taps[t + R] * static_cast<double>(v[mirror(r + t, nr) * nc + c]);
        tmp[r * nc + c] = static_cast<float>(s);
      }
    for (std::int64_t r = 0; r < nr; ++r)
      for (std::int64_t c = 0; c < nc; ++c) {
        double s = 0.0;
        for (std::int64_t t = -R; t <= R; ++t) s += taps[t + R] * static_cast<double>(tmp[r * nc + mirror(c + t, nc)]);
        v[r * nc + c] = static_cast<float>(s);
      }
  }
  std::vector<float> sorted = v;
  // Compared by key because a plain < on floats with NaN is not a valid ordering for std::sort.
  std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return imgops::total_key(a) < imgops::total_key(b); });
  const std::size_t n = sorted.size();
  // The 20 % quantile with linear interpolation: 169 pixels give p = 33.6, which is 0.6 of the way
  // from sorted[33] to sorted[34].
  const double p = 0.2 * static_cast<double>(n - 1);
  const auto fl = static_cast<std::size_t>(std::floor(p));
  const double base = static_cast<double>(sorted[fl]) +
                      (p - static_cast<double>(fl)) * (static_cast<double>(sorted[std::min(fl + 1, n - 1)]) - static_cast<double>(sorted[fl]));
  // Halfway from base to the maximum: base 0.2 and maximum 1.0 give 0.6.
  const double level = base + 0.5 * (static_cast<double>(sorted[n - 1]) - base);
  const auto k = static_cast<std::int64_t>(std::max(3.0, std::nearbyint(static_cast<double>(fwhm))));
  // Integer halving makes the neighbourhood odd: k = 4 and k = 5 both reach 2 pixels each way.
  const std::int64_t half = k / 2;
  int peaks = 0;
  for (std::int64_t r = 0; r < nr; ++r)
    for (std::int64_t c = 0; c < nc; ++c) {
      const float val = v[r * nc + c];
      // The strict test means that a flat window, where level equals the maximum, has no peak.
      if (!(static_cast<double>(val) > level)) continue;
      float mx = -kInf;
      for (std::int64_t dr = -half; dr <= half; ++dr)
        for (std::int64_t dc = -half; dc <= half; ++dc) mx = max_num(mx, v[mirror(r + dr, nr) * nc + mirror(c + dc, nc)]);
      // A peak equals the maximum of its neighbourhood, so equal maxima side by side count
      // separately. The second one settles the answer.
      if (val == mx && ++peaks > 1) return true;
    }
  return false;
}

}  // namespace

StarWindow star_annulus_window(float core_radius, float band, bool crowded, float fwhm, float a, float s, float row,
                               float col, std::size_t height, std::size_t width) {
  // Truncation takes off less than 1 of the added 2, so the annulus starts more than a pixel
  // beyond the end of the taper at core_radius + band. The pixels that define the background are
  // thus not ones the fit changes.
  const float inner = std::trunc(core_radius + band + 2.0f);
  // With fwhm 4, a = 9 and s = 20 the annulus is 21 wide, against 6 in a crowded field, where a
  // wide one would take in more neighbouring stars.
  const float m = crowded ? max_num(1.5f * fwhm, 3.0f) : max_num(a + 1.5f * fwhm + 6.0f, 0.3f * s);
  const float outer = std::trunc(m + inner);
  StarWindow win;
  const auto [r0, r1] = span_range(row, outer, height);
  const auto [c0, c1] = span_range(col, outer, width);
  win.row0 = r0;
  win.col0 = c0;
  win.rows = r1 - r0;
  win.cols = c1 - c0;
  win.dist.resize(win.rows * win.cols);
  win.annulus.resize(win.rows * win.cols);
  for (std::size_t r = 0; r < win.rows; ++r)
    for (std::size_t c = 0; c < win.cols; ++c) {
      // Measured in frame coordinates, so the distances stay right when the window is clipped at
      // an edge.
      const float dy = static_cast<float>(r0 + r) - row, dx = static_cast<float>(c0 + c) - col;
      const float d = std::sqrt(dy * dy + dx * dx);
      win.dist[r * win.cols + c] = d;
      win.annulus[r * win.cols + c] = inner <= d && d <= outer ? 1 : 0;
    }
  return win;
}

std::array<double, 3> solve_plane_normal_equations(std::span<const std::array<double, 3>> rows,
                                                   std::span<const double> values) {
  // The normal matrix with the right-hand side as its fourth column; the samples are summed in and
  // need not be stored.
  double m[3][4] = {};
  const std::size_t n = std::min(rows.size(), values.size());
  for (std::size_t s = 0; s < n; ++s)
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] += rows[s][i] * rows[s][j];
      m[i][3] += rows[s][i] * values[s];
    }
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 3; ++r)
      if (std::fabs(m[r][col]) >= std::fabs(m[pivot][col])) pivot = r;
    if (pivot != col)
      for (int j = 0; j < 4; ++j) std::swap(m[col][j], m[pivot][j]);
    // A column without a usable pivot is passed over, and the matching coefficient becomes 0 at
    // the end instead of a division by almost nothing.
    if (std::fabs(m[col][col]) < 1e-300) continue;
    // Clears the column above and below the pivot, so the matrix ends diagonal and needs no back
    // substitution.
    for (int r = 0; r < 3; ++r) {
      if (r == col) continue;
      const double f = m[r][col] / m[col][col];
      for (int j = 0; j < 4; ++j) m[r][j] -= f * m[col][j];
    }
  }
  std::array<double, 3> c{};
  for (int i = 0; i < 3; ++i) c[i] = std::fabs(m[i][i]) < 1e-300 ? 0.0 : m[i][3] / m[i][i];
  return c;
}

// Works in three stages: tests that leave without a result, selection of the annulus pixels that
// describe the background, and a rebuild of each plane by itself. Nothing is written to the
// starless planes here. Where the taper T is 0 the finite values come back as they were, so the
// caller can write the whole window.
std::optional<std::vector<std::vector<float>>> starfix_background_fit(const FitArgs& f) {
  const StarWindow& win = *f.window;
  const std::size_t n = win.rows * win.cols, cols = win.cols, rows = win.rows, np = f.starless.size();
  auto pix = [&](std::size_t j) { return (win.row0 + j / cols) * f.width + win.col0 + j % cols; };
  // A copy, because the validity mask below removes pixels and the window belongs to the caller.
  Bytes A = win.annulus;
  if (f.valid)
    for (std::size_t j = 0; j < n; ++j)
      if (!((*f.valid)[pix(j)] & 1)) A[j] = 0;
  // Leaving here or at the depth test does not advance the counter, so a star without a fit does
  // not shift the grain of later ones.
  if (std::count(A.begin(), A.end(), std::uint8_t{1}) < 30) return std::nullopt;

  std::vector<float> mo, mi;
  for (std::size_t j = 0; j < n; ++j) {
    if (!(win.dist[j] <= f.a)) continue;
    const std::size_t p = pix(j);
    float so = 0.0f, si = 0.0f;
    for (std::size_t k = 0; k < np; ++k) so += f.starless[k][p];
    for (std::size_t k = 0; k < np; ++k) si += f.input[k][p];
    mo.push_back(so / static_cast<float>(np));
    mi.push_back(si / static_cast<float>(np));
  }
  if (mo.empty()) return std::nullopt;
  // Medians over the core disc of the plane means: the depth of the pit is judged from typical
  // core pixels, not from a few extreme ones.
  const float mo_med = imgops::median_copy(mo), mi_med = imgops::median_copy(mi);
  double phi = 1.0;
  if (f.limits) {
    const auto [lo, hi] = *f.limits;
    const double ratio = static_cast<double>(mo_med) / std::fmax(static_cast<double>(mi_med), 1e-9);
    // The strength falls linearly from 1 at lo to 0 at hi. With limits 0.35 and 0.5, a ratio of
    // 0.44 gives 0.06 / 0.15 = 0.4.
    phi = std::clamp((static_cast<double>(hi) - ratio) / (static_cast<double>(hi) - static_cast<double>(lo)), 0.0, 1.0);
    if (std::isnan(ratio) || !(phi > 0.0)) return std::nullopt;
  } else if (mo_med > 0.5f * mi_med) {
    return std::nullopt;
  }

  float dmin = kInf;
  for (std::size_t j = 0; j < n; ++j)
    if (A[j]) dmin = std::min(dmin, win.dist[j]);
  Bytes I(n, 0);
  // Prefers the annulus pixels nearest to the star, as they describe the sky at the core best;
  // dmin is taken after the validity cut.
  const float reach = dmin + max_num(1.5f * f.fwhm, 3.0f);
  for (std::size_t j = 0; j < n; ++j) I[j] = A[j] && win.dist[j] <= reach ? 1 : 0;
  // Fewer than 30 near pixels are too few, so the whole annulus serves instead.
  if (std::count(I.begin(), I.end(), std::uint8_t{1}) <= 29) I = A;

  const std::uint64_t c = *f.counter;
  *f.counter = c + 2;
  // Two keys per fit, one for the replaced pixels and one for the added grain. With seed 13 the
  // first fit uses 13 and 7932; the next, at c = 2, uses 15851 and 23770, so none is shared.
  const std::uint64_t key1 = c * 7919 + f.seed, key2 = key1 + 7919;
  const float s = max_num(0.5f * f.fwhm, 1.0f);
  const bool seeded = options::starfix_mode();

  std::vector<float> T(n);
  // 1 up to the radius r, 0 from r + band on: r = 15 and band = 8 give 0.5 at distance 19.
  for (std::size_t j = 0; j < n; ++j) T[j] = 1.0f - std::clamp((win.dist[j] - f.r) / f.band, 0.0f, 1.0f);
  auto grain = [&](std::size_t j, std::size_t k, std::uint64_t key) {
    const std::uint64_t v = (static_cast<std::uint64_t>(j) + static_cast<std::uint64_t>(k) * n) * 0x9E3779B1ull + key;
    return hash_grain(static_cast<std::uint32_t>(v));
  };
  const auto phi_f = static_cast<float>(phi);

  std::vector<std::vector<float>> out(np);
  std::vector<float> V(n), bg(n), nv(n), D(n), band_values, pairs;
  for (std::size_t k = 0; k < np; ++k) {
    for (std::size_t j = 0; j < n; ++j) V[j] = f.starless[k][pix(j)];
    band_values.clear();
    for (std::size_t j = 0; j < n; ++j)
      if (I[j]) band_values.push_back(V[j]);
    const float bandmed = imgops::median_copy(band_values);
    pairs.clear();
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t q = 0; q + 1 < cols; ++q) {
        const std::size_t j = r * cols + q;
        // Only neighbours that both lie in the annulus count, which keeps the slope of the pit out
        // of the noise estimate.
        if ((A[j] & 1) && A[j + 1] == 1) pairs.push_back(std::fabs(V[j + 1] - V[j]));
      }
    // The difference of two independent pixels is sqrt(2) noisier than one pixel, and 1.4826 turns
    // a median deviation into a sigma. A median step of 0.02 gives about 0.021.
    const float sp = imgops::median_f32(pairs) * 1.4826f / std::sqrt(2.0f);
    if (!seeded) {
      std::fill(bg.begin(), bg.end(), bandmed);
    } else {
      // Coordinates are divided by the farthest selected distance to keep the normal equations
      // well scaled; starting at 1 rules out a division by 0.
      float rho = 1.0f;
      for (std::size_t j = 0; j < n; ++j)
        if (I[j]) rho = std::max(rho, win.dist[j]);
      auto row_of = [&](std::size_t j) {
        const float u1 = (static_cast<float>(win.row0 + j / cols) - f.y) / rho;
        const float u2 = (static_cast<float>(win.col0 + j % cols) - f.x) / rho;
        return std::array<double, 3>{1.0, static_cast<double>(u1), static_cast<double>(u2)};
      };
      std::vector<std::array<double, 3>> rws;
      std::vector<double> vals;
      for (std::size_t j = 0; j < n; ++j)
        if (I[j]) {
          rws.push_back(row_of(j));
          vals.push_back(static_cast<double>(V[j]));
        }
      std::array<double, 3> fit = solve_plane_normal_equations(rws, vals);
      std::vector<std::array<double, 3>> keep_rows;
      std::vector<double> keep_vals;
      for (std::size_t q = 0; q < rws.size(); ++q) {
        const double pred = fit[0] * rws[q][0] + fit[1] * rws[q][1] + fit[2] * rws[q][2];
        // Drops samples more than 2.5 sp off the first plane, such as leftover stars, which would
        // tilt the background.
        if (std::fabs(static_cast<float>(vals[q] - pred)) <= 2.5f * sp) {
          keep_rows.push_back(rws[q]);
          keep_vals.push_back(vals[q]);
        }
      }
      // With fewer than 30 samples left the first fit stands.
      if (keep_rows.size() >= 30) fit = solve_plane_normal_equations(keep_rows, keep_vals);
      for (std::size_t j = 0; j < n; ++j) {
        const auto u = row_of(j);
        // Evaluated over the whole window, so the plane carries the annulus background in under
        // the core.
        bg[j] = static_cast<float>(fit[0] + fit[1] * u[1] + fit[2] * u[2]);
      }
    }
    for (std::size_t j = 0; j < n; ++j) {
      // Only pixels far off the background are replaced; the others keep their own texture.
      const float o = std::fabs(V[j] - bg[j]) > 2.5f * sp ? 1.0f : 0.0f;
      nv[j] = V[j] + T[j] * o * (bg[j] + grain(j, k, key1) * sp - V[j]);
    }
    const Plane S1 = imgops::gaussian_blur(nv, cols, rows, s);
    for (std::size_t j = 0; j < n; ++j) {
      if (cols < 2) {
        D[j] = 0.0f;
        continue;
      }
      // The last column has no right neighbour and reuses the pair before it: with 5 columns,
      // column 4 reads the pair 3 and 4.
      const std::size_t q = (j / cols) * cols + std::min(j % cols, cols - 2);
      const float dd = nv[q + 1] - nv[q];
      D[j] = dd * dd;
    }
    const Plane E = imgops::gaussian_blur(D, cols, rows, 2.0f * s);
    std::vector<float>& res = out[k];
    res.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
      // Half the mean squared step is the local variance, so only the missing noise is added. With
      // sp = 0.02 and E = 0.0004, amp = sqrt(0.0004 - 0.0002), about 0.014; where there is enough
      // noise already it is 0.
      const float amp = std::sqrt(max_num(sp * sp - max_num(0.5f * E[j], 0.0f), 0.0f));
      // Swaps the smooth part S1 for one held between bg and bg + 1.5 sp, and keeps the fine
      // detail nv - S1.
      const float filled = nv[j] + T[j] * (min_num(max_num(S1[j], bg[j]), bg[j] + 1.5f * sp) - S1[j]) +
                           T[j] * grain(j, k, key2) * amp;
      // The repair may not end up brighter than the input, unless the starless pixel already was.
      const float capped = min_num(filled, max_num(f.input[k][pix(j)], V[j]));
      res[j] = phi_f < 1.0f ? V[j] + phi_f * (capped - V[j]) : capped;
    }
  }
  return out;
}

void repair_saturated_pits(std::span<const std::span<const float>> input, std::vector<Plane>& starless,
                           std::size_t width, std::size_t height, const fdml::starmap::BrightStars& stars, float fwhm,
                           std::span<const float> crowding) {
  const std::size_t np = starless.size();
  const bool seeded = options::starfix_mode();
  const bool law = options::HALO_LAW_ON.load();
  Bytes valid;
  Plane mean;
  par::invoke(
      [&] {
        // Only the seeded mode restricts the annulus to valid pixels; otherwise the fit gets a
        // null mask. mean stays empty unless both switches are on, and the loop takes that as the
        // sign to use no depth limits.
        if (seeded) valid = v10z::valid_interior_mask(input, width, height);
      },
      [&] {
        if (seeded && law) mean = v10z::mean_of_planes(input, width * height, static_cast<float>(np));
      });
  std::uint64_t counter = 0;
  const std::span<const Plane> sl(starless);

  auto fit = [&](const StarWindow& win, std::size_t i, float y, float x, float a, float core, float band,
                 std::uint64_t* ctr, std::uint64_t seed, std::optional<std::pair<float, float>> limits) {
    FitArgs f;
    f.starless = sl;
    f.input = input;
    f.width = width;
    f.window = &win;
    f.y = y;
    f.x = x;
    f.a = a;
    f.r = core;
    f.band = band;
    f.fwhm = fwhm;
    f.valid = seeded ? &valid : nullptr;
    f.counter = ctr;
    f.seed = seed;
    f.limits = limits;
    (void)i;
    return starfix_background_fit(f);
  };
  auto write = [&](const StarWindow& win, const std::vector<std::vector<float>>& F) {
    for (std::size_t k = 0; k < np; ++k)
      for (std::size_t j = 0; j < F[k].size(); ++j)
        starless[k][(win.row0 + j / win.cols) * width + win.col0 + j % win.cols] = F[k][j];
  };

  for (std::size_t i = 0; i < stars.y.size(); ++i) {
    const float y = stars.y[i], x = stars.x[i];
    const float a = (i < stars.scale.size() ? stars.scale[i] : 1.0f) + fwhm;
    // Stars with a very large core radius are left alone.
    if (a > 100.0f) continue;
    const std::size_t cr = imgops::to_size_saturating(std::trunc(imgops::clamp_pass_nan(y, 0.0f, static_cast<float>(height - 1))));
    const std::size_t cc = imgops::to_size_saturating(std::trunc(imgops::clamp_pass_nan(x, 0.0f, static_cast<float>(width - 1))));
    const bool crowded = crowding[cr * width + cc] > 0.5f;
    const float s = stars.radius[i];
    std::optional<std::pair<float, float>> limits;
    if (!mean.empty()) {
      const double q = fdml::halolaw::core_axis_ratio(mean, width, height, y, x);
      // A round core, or one with several peaks, gets the looser limits: its pit is filled up to a
      // ratio of 0.9, others only below 0.5. The peak search runs only when the axis ratio has not
      // decided already.
      if (q >= 0.75 || several_peaks(mean, width, height, y, x, fwhm)) limits = std::pair{0.6f, 0.9f};
      else limits = std::pair{0.35f, 0.5f};
    }
    const float R1 = a + 1.5f * fwhm;
    const StarWindow W1 = star_annulus_window(R1, 2.0f * fwhm, crowded, fwhm, a, s, y, x, height, width);
    auto narrow = [&] {
      if (auto F = fit(W1, i, y, x, a, R1, 2.0f * fwhm, &counter, 13, limits)) write(W1, *F);
    };
    // The wide window is worth trying only if its core is larger than the narrow one's: with fwhm
    // 4 and a = 9, R1 is 15, so s must exceed 25.
    if (crowded || 0.6f * s <= R1) {
      narrow();
      continue;
    }
    const float b2 = max_num(2.0f * fwhm, 0.3f * s);
    const StarWindow W2 = star_annulus_window(0.6f * s, b2, false, fwhm, a, s, y, x, height, width);
    if (std::count(W2.annulus.begin(), W2.annulus.end(), std::uint8_t{1}) < 30) {
      narrow();
      continue;
    }
    std::vector<float> M(W2.rows * W2.cols), samples, pairs;
    for (std::size_t j = 0; j < M.size(); ++j) {
      const std::size_t p = (W2.row0 + j / W2.cols) * width + W2.col0 + j % W2.cols;
      float sum = 0.0f;
      for (std::size_t k = 0; k < np; ++k) sum += starless[k][p];
      M[j] = sum / static_cast<float>(np);
      if (W2.annulus[j]) samples.push_back(M[j]);
    }
    const float med = imgops::median_copy(samples);
    // Overwrites the samples with their deviations, so the median below is the spread of the
    // annulus.
    for (float& v : samples) v = std::fabs(v - med);
    const float spread = 1.4826f * imgops::median_f32(samples);
    for (std::size_t r = 0; r < W2.rows; ++r)
      for (std::size_t c = 0; c + 1 < W2.cols; ++c) {
        const std::size_t j = r * W2.cols + c;
        if (W2.annulus[j] && W2.annulus[j + 1]) pairs.push_back(std::fabs(M[j + 1] - M[j]));
      }
    // Twice the pixel noise from neighbour steps. A smooth annulus stays below it; structure in
    // the sky raises the spread but hardly the steps.
    const float noise = 2.0f * (1.4826f * imgops::median_f32(pairs) / std::sqrt(2.0f));
    auto wide = [&] {
      if (auto F = fit(W2, i, y, x, a, 0.6f * s, b2, &counter, 13, limits)) write(W2, *F);
    };
    if (!(seeded && law)) {
      if (spread <= noise) wide();
      else narrow();
      continue;
    }
    // Fades from wide to narrow as the annulus gets less even: spread / noise of 1 or less gives
    // 1, 1.25 gives 0.5, and 1.5 or more gives 0.
    const float beta = std::clamp(2.0f * (1.5f - spread / max_num(noise, 1e-12f)), 0.0f, 1.0f);
    if (beta >= 1.0f) {
      wide();
      continue;
    }
    // Written as a negation so that a NaN beta also takes the narrow window.
    if (!(beta > 0.0f)) {
      narrow();
      continue;
    }
    const auto F1 = fit(W1, i, y, x, a, R1, 2.0f * fwhm, &counter, 13, limits);
    std::uint64_t fresh = 0;
    // Its own counter and a seed from the star index keep this second fit off the shared counter,
    // which advances just as for a narrow fit alone. Both fits read starless before anything is
    // written.
    const auto F2 = fit(W2, i, y, x, a, 0.6f * s, b2, &fresh, i + 13000039, limits);
    if (!F1 && !F2) continue;
    std::vector<std::vector<float>> blended(np, std::vector<float>(W2.rows * W2.cols));
    for (std::size_t k = 0; k < np; ++k)
      for (std::size_t j = 0; j < blended[k].size(); ++j) {
        const std::size_t row = W2.row0 + j / W2.cols, col = W2.col0 + j % W2.cols, p = row * width + col;
        float first = starless[k][p];
        // The narrow window lies within the wide one; outside it, or without a narrow fit, the
        // present starless value takes its place in the blend.
        if (F1 && row >= W1.row0 && row < W1.row0 + W1.rows && col >= W1.col0 && col < W1.col0 + W1.cols)
          first = (*F1)[k][(row - W1.row0) * W1.cols + (col - W1.col0)];
        const float second = F2 ? (*F2)[k][j] : starless[k][p];
        blended[k][j] = first + beta * (second - first);
      }
    write(W2, blended);
  }
}

}  // namespace quillan::starfix
