/*
 * Judges a bright star from the light and the saturation mask around it: whether spikes leave it,
 * how far they reach, and whether its core is compact, elongated or broken up. The frequency
 * measures sample rings of 720 points, remove the mean and take the power at single angular
 * frequencies, where regularly spaced spikes stand out against neighbouring frequencies. The core
 * measures work on a small window cut around the position, and core_compact turns to
 * has_spike_cross for borderline cores. The only shared state is a constant angle table, so the
 * functions can be called in any order.
 */
#include "fdml/starmap/spikes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fdml/imgops.hpp"

namespace quillan::fdml::starmap {

namespace {

using imgops::max_num;

float sample(std::span<const float> L, std::size_t W, std::size_t H, float x, float y) {
  return imgops::bilinear_at(L, W, H, x, y);
}

// Comparing by a total order keeps the sorts below well defined even when a sample is NaN, which a
// plain less-than would not.
bool total_less(float a, float b) { return imgops::total_key(a) < imgops::total_key(b); }
bool total_less_d(double a, double b) { return std::strong_order(a, b) < 0; }

// The shorter way round a circle of N steps: 710 and 5 on 720 are 705 apart directly, so the
// result is 15.
std::size_t circ(std::size_t a, std::size_t b, std::size_t N) {
  const std::size_t d = (a > b ? a - b : b - a) % N;
  return std::min(d, N - d);
}

// The 720 ring samples of radius r, mean removed.
std::array<double, 720> ring(std::span<const float> L, std::size_t W, std::size_t H, float cy, float cx, float r,
                             const AngleTable& t) {
  std::array<double, 720> v;
  double sum = -0.0;
  for (std::size_t k = 0; k < 720; ++k) {
    v[k] = sample(L, W, H, cx + r * static_cast<float>(t.cos[k]), cy + r * static_cast<float>(t.sin[k]));
    sum += v[k];
  }
  const double mean = sum / 720.0;
  for (double& w : v) w -= mean;
  return v;
}

// The squared magnitude of Fourier coefficient m of the ring. Reducing m * k modulo 720 lets one
// table serve every frequency: m = 65 and k = 700 give 45500, which is entry 140.
double power(const std::array<double, 720>& w, std::size_t m, const AngleTable& t) {
  double re = 0.0, im = 0.0;
  for (std::size_t k = 0; k < 720; ++k) {
    const std::size_t j = (m * k) % 720;
    re += w[k] * t.cos[j];
    im += w[k] * t.sin[j];
  }
  im = -im;
  return re * re + im * im;
}

long round_half_away(double v) { return std::lround(v); }

}  // namespace

// Half-degree steps around the circle, built on first use; initialisation of a function-local
// static is thread-safe, and the table is read only afterwards.
const AngleTable& angle_table_720() {
  static const AngleTable t = [] {
    AngleTable a;
    for (std::size_t k = 0; k < 720; ++k) {
      const double ang = (static_cast<double>(k + k) * 3.141592653589793) / 720.0;
      a.cos.push_back(std::cos(ang));
      a.sin.push_back(std::sin(ang));
    }
    return a;
  }();
  return t;
}

// Looks for bright lines through the star on 16 rings from r0 to r1: two opposite strong
// directions are enough, while weaker ones need a second line at a right angle.
bool has_spike_cross(std::span<const float> L, std::size_t W, std::size_t H, float y, float x, float r0, float r1) {
  std::vector<std::array<float, 720>> V(16);
  for (std::size_t i = 0; i < 16; ++i) {
    const float r = r0 + ((r1 - r0) * static_cast<float>(i)) / 15.0f;
    for (std::size_t j = 0; j < 720; ++j) {
      const float th = static_cast<float>(j) * 0.008726646f;
      V[i][j] = sample(L, W, H, x + r * std::cos(th), y + r * std::sin(th));
    }
    // Taking each ring's median off removes the radial fall of the star's light, so that samples
    // from near and far rings can be compared in one direction.
    const float med = imgops::median_copy(V[i]);
    for (float& v : V[i]) v -= med;
  }
  std::array<float, 720> a;
  for (std::size_t j = 0; j < 720; ++j) {
    std::array<float, 16> col;
    for (std::size_t i = 0; i < 16; ++i) col[i] = V[i][j];
    // The eighth smallest of 16 is the lower median along the radius. A direction only scores
    // above a level when at least nine rings do, so a neighbouring star crossing a few rings does
    // not count as a spike.
    std::nth_element(col.begin(), col.begin() + 7, col.end(), total_less);
    a[j] = col[7];
  }
  std::array<float, 720> absa;
  for (std::size_t j = 0; j < 720; ++j) absa[j] = std::fabs(a[j]);
  // A robust sigma from the median absolute value. The small constant keeps it above zero on a
  // flat field, where the divisions below would fail.
  const float sa = 1.4826f * imgops::median_f32(absa) + 0.0001f;
  std::vector<std::size_t> peaks;
  for (std::size_t j = 0; j < 720; ++j) {
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t q = j >= 7 ? j - 7 : 0; q < std::min<std::size_t>(j + 8, 720); ++q) m = max_num(m, a[q]);
    // A peak is the largest value within 7 samples (3.5 degrees) and must exceed four sigmas.
    if (a[j] == m && a[j] > 4.0f * sa) peaks.push_back(j);
  }
  if (peaks.size() < 2) return false;
  // Peaks are paired when they lie opposite each other to within 4 samples, or 2 degrees: 20 and
  // 382 match, because 382 + 360 wraps to 22.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < peaks.size(); ++i)
    for (std::size_t j = i + 1; j < peaks.size(); ++j)
      if (circ(peaks[i], (peaks[j] + 360) % 720, 720) < 5) pairs.emplace_back(peaks[i], peaks[j]);
  if (pairs.empty()) return false;
  // One line with both arms at six sigmas or more settles the matter without a second line.
  for (const auto& [p, q] : pairs)
    if (a[p] / sa >= 6.0f && a[q] / sa >= 6.0f) return true;
  for (const auto& pa : pairs)
    for (const auto& pb : pairs) {
      const std::size_t qa = pa.first, qb = pb.first;
      // Offsets of 180 and 540 samples are a quarter turn either way, matched to within 3 degrees.
      if (circ(qa, (qb + 180) % 720, 720) < 7 || circ(qa, (qb + 540) % 720, 720) < 7) return true;
    }
  return false;
}

std::array<double, 70> ring_power_spectrum(std::span<const float> L, std::size_t W, std::size_t H, float cy,
                                           float cx, float r, const AngleTable& tables) {
  const std::array<double, 720> w = ring(L, W, H, cy, cx, r, tables);
  std::array<double, 70> p{};
  // Entries 0 to 3 stay zero, so callers must not take their background from them.
  for (std::size_t m = 4; m < 70; ++m) p[m] = power(w, m, tables);
  return p;
}

float ring_periodicity_score(std::span<const float> L, std::size_t W, std::size_t H, float y, float x, float r_in,
                             float r_out) {
  const AngleTable& t = angle_table_720();
  std::array<double, 66> Q{};
  for (std::size_t i = 0; i < 12; ++i) {
    const float r = r_in + ((r_out - r_in) * static_cast<float>(i)) / 11.0f;
    const std::array<double, 720> w = ring(L, W, H, y, x, r, t);
    // Powers are summed over the 12 rings before any ratio is formed, which favours a pattern that
    // persists with radius over one found on a single ring.
    for (std::size_t m = 1; m <= 65; ++m) Q[m] += power(w, m, t);
  }
  float score = 0.0f;
  for (std::size_t m = 8; m <= 60; ++m) {
    // The direct neighbours m - 1 and m + 1 are left out because a peak can spill into them and
    // raise its own background. The median of the other eight is the base: a power of 40 among
    // values near 5 scores 8.
    std::array<double, 8> nb{Q[m - 5], Q[m - 4], Q[m - 3], Q[m - 2], Q[m + 2], Q[m + 3], Q[m + 4], Q[m + 5]};
    std::sort(nb.begin(), nb.end(), total_less_d);
    const double base = std::max((nb[3] + nb[4]) * 0.5, 1e-30);
    score = max_num(score, static_cast<float>(Q[m] / base));
  }
  return score;
}

float spike_extent(std::span<const float> L, std::size_t W, std::size_t H, float y, float x, float s, float F) {
  const AngleTable& t = angle_table_720();
  // The first rings begin outside the core: s = 4 and F = 3 give radii from 7 to 13.
  const float start = s + F, span = std::max(s, 2.0f * F);
  std::array<double, 70> T{};
  for (std::size_t i = 0; i < 12; ++i) {
    const float r = start + (span * static_cast<float>(i)) / 11.0f;
    const auto P = ring_power_spectrum(L, W, H, y, x, r, t);
    for (std::size_t m = 0; m < 70; ++m) T[m] += P[m];
  }
  std::size_t best = 8;
  for (std::size_t m = 9; m <= 60; ++m)
    if (!total_less_d(T[m], T[best])) best = m;
  // A dominant frequency below 12 is taken as no spike pattern, and 0 means no extent. It also
  // guarantees that best - 8 is at least 4 in the walk below.
  if (best < 12) return 0.0f;
  // A pattern repeating d times per turn also raises multiples of d. If a divisor of best stands
  // out by itself, best is only its overtone and 0 is returned; for 24 the divisors tested are 4,
  // 6, 8 and 12.
  for (std::size_t d = 4; d < best; ++d) {
    if (best % d) continue;
    std::vector<double> win;
    // The background of d comes from 2 to 5 steps on either side, limited to the computed range: d
    // = 12 uses 7 to 10 and 14 to 17, while d = 4 has only 6 to 9.
    for (std::size_t q = std::max<std::size_t>(d >= 5 ? d - 5 : 0, 4); q + 2 <= d; ++q) win.push_back(T[q]);
    for (std::size_t q = d + 2; q <= std::min<std::size_t>(d + 5, 69); ++q) win.push_back(T[q]);
    std::sort(win.begin(), win.end(), total_less_d);
    const double base = std::max(win.empty() ? 0.0 : win[win.size() / 2], 1e-30);
    if (T[d] / base >= 4.0) return 0.0f;
  }
  // For s = 4 and F = 3 the walk may go to max(64, 94) = 94 px; 250 px is the limit for large
  // stars.
  const float r_max = std::min(std::max(16.0f * s, s + 30.0f * F), 250.0f);
  const float step = std::max(0.5f * F, 1.0f);
  if (start > r_max) return start;
  float extent = start;
  int misses = 0;
  for (float r = start; r <= r_max; r += step) {
    const auto P = ring_power_spectrum(L, W, H, y, x, r, t);
    // One step either side of best is accepted, since the peak may shift slightly from ring to
    // ring.
    const double peak = std::max({P[best - 1], P[best], P[best + 1]});
    std::array<double, 14> win;
    std::size_t n = 0;
    for (std::size_t q = best - 8; q <= best - 2; ++q) win[n++] = P[q];
    for (std::size_t q = best + 2; q <= best + 8; ++q) win[n++] = q < 70 ? P[q] : 0.0;
    std::sort(win.begin(), win.end(), total_less_d);
    const double base = std::max(win[7], 1e-30);
    if (peak / base >= 4.0) {
      extent = r;
      // A hit resets the count, so gaps of up to three rings are bridged and the fourth miss in a
      // row ends the walk. The result is the last radius that passed, not the one where the walk
      // stopped.
      misses = 0;
    } else if (++misses >= 4) {
      break;
    }
  }
  return extent;
}

bool elongated_single(std::span<const float> L, std::size_t W, std::size_t H, float y, float x, float r50, float F,
                      float A, float E_last) {
  std::array<float, 64> v, f, th;
  for (std::size_t i = 0; i < 64; ++i) {
    th[i] = static_cast<float>(i) * 3.14159265f / 32.0f;
    v[i] = sample(L, W, H, x + r50 * std::cos(th[i]), y + r50 * std::sin(th[i]));
  }
  for (std::size_t i = 0; i < 64; ++i) {
    std::array<float, 9> w;
    // The median of nine samples runs around the ring; adding 64 before subtracting 4 keeps the
    // unsigned index from wrapping below zero at i = 0.
    for (std::size_t d = 0; d < 9; ++d) w[d] = v[(i + 64 + d - 4) % 64];
    std::nth_element(w.begin(), w.begin() + 4, w.end(), total_less);
    f[i] = w[4];
  }
  float sum = 0.0f;
  for (const float q : f) sum += q;
  // The floors keep the ratio below from blowing up when the ring is hardly brighter than E_last.
  const float level = max_num(max_num(sum / 64.0f - E_last, 0.25f * A), 0.0001f);
  float C2 = -0.0f, S2 = -0.0f;
  for (std::size_t i = 0; i < 64; ++i) {
    C2 += f[i] * std::cos(th[i] + th[i]);
    S2 += f[i] * std::sin(th[i] + th[i]);
  }
  // An elongated source brightens twice per turn at a fixed radius. A ring of level + B cos(2 th)
  // gives amp2 = B / 2, so the test compares B with the level: 0.1 over 0.2 is 0.5 and passes 0.4.
  const float amp2 = std::sqrt((C2 / 64.0f) * (C2 / 64.0f) + (S2 / 64.0f) * (S2 / 64.0f));
  if (!(2.0f * amp2 / level > 0.4f)) return false;
  const auto yi = static_cast<std::ptrdiff_t>(y), xi = static_cast<std::ptrdiff_t>(x);
  const auto h = static_cast<std::ptrdiff_t>(r50);
  const auto Wi = static_cast<std::ptrdiff_t>(W), Hi = static_cast<std::ptrdiff_t>(H);
  const std::ptrdiff_t r0 = std::max<std::ptrdiff_t>(yi - (h + 1), 0), r1 = std::min(yi + h + 2, Hi);
  const std::ptrdiff_t c0 = std::max<std::ptrdiff_t>(xi - (h + 1), 0), c1 = std::min(xi + h + 2, Wi);
  // With no window inside the frame the peaks cannot be counted, and the ring's verdict stands.
  if (r1 <= r0 || c1 <= c0) return true;
  const auto ww = static_cast<std::size_t>(c1 - c0), wh = static_cast<std::size_t>(r1 - r0);
  std::vector<float> win(ww * wh);
  for (std::size_t r = 0; r < wh; ++r)
    for (std::size_t c = 0; c < ww; ++c)
      win[r * ww + c] = L[static_cast<std::size_t>(r0 + static_cast<std::ptrdiff_t>(r)) * W + static_cast<std::size_t>(c0) + c];
  // F / 2.355 turns a full width at half maximum into a sigma; half of it smooths noise peaks
  // while keeping close pairs apart.
  const std::vector<float> B = imgops::gaussian_blur(win, ww, wh, std::max(0.5f * F / 2.355f, 0.6f));
  const std::vector<float> X = imgops::max_filter(B, ww, wh, 5);
  std::size_t count = 0;
  // A pixel equal to its local maximum and above half of A over E_last is a peak. Two or more
  // suggest separate sources rather than one elongated one, so the result is then false.
  for (std::size_t i = 0; i < B.size(); ++i) count += B[i] > E_last + 0.5f * A && B[i] == X[i];
  return count < 2;
}

bool core_fragmented(std::span<const std::uint8_t> satmask2, std::size_t W, std::size_t H, float y, float x, float s) {
  std::size_t hits = 0;
  for (std::size_t u = 0; u < 8; ++u) {
    // Eight radii from 0 to 0.7 s with 32 directions each make the 256 samples averaged below.
    const float rho = s * ((static_cast<float>(u) * 0.7f) / 7.0f);
    for (std::size_t v = 0; v < 32; ++v) {
      const float phi = static_cast<float>(v) * 3.14159265f / 16.0f;
      const float ry = std::nearbyint(imgops::clamp_pass_nan(y + rho * std::sin(phi), 0.0f, static_cast<float>(H - 1)));
      const float rx = std::nearbyint(imgops::clamp_pass_nan(x + rho * std::cos(phi), 0.0f, static_cast<float>(W - 1)));
      hits += satmask2[imgops::to_size_saturating(ry) * W + imgops::to_size_saturating(rx)];
    }
  }
  // A nearly full centre settles it early: 249 of 256 hits are enough, 248 are not.
  if (static_cast<float>(hits) / 256.0f >= 0.97f) return false;
  const auto yi = static_cast<std::ptrdiff_t>(y), xi = static_cast<std::ptrdiff_t>(x);
  const auto h = static_cast<std::ptrdiff_t>(1.5f * s);
  const auto Wi = static_cast<std::ptrdiff_t>(W), Hi = static_cast<std::ptrdiff_t>(H);
  const std::ptrdiff_t r0 = std::max<std::ptrdiff_t>(yi - (h + 2), 0), r1 = std::min(yi + h + 3, Hi);
  const std::ptrdiff_t c0 = std::max<std::ptrdiff_t>(xi - (h + 2), 0), c1 = std::min(xi + h + 3, Wi);
  if (r1 <= r0 || c1 <= c0) return false;
  const auto ww = static_cast<std::size_t>(c1 - c0), wh = static_cast<std::size_t>(r1 - r0);
  const float lim = (1.5f * s) * (1.5f * s);
  std::vector<std::uint8_t> m(ww * wh, 0);
  for (std::ptrdiff_t r = r0; r < r1; ++r)
    for (std::ptrdiff_t c = c0; c < c1; ++c) {
      const auto dr = static_cast<float>(r - yi), dc = static_cast<float>(c - xi);
      if ((satmask2[static_cast<std::size_t>(r * Wi + c)] & 1) && dr * dr + dc * dc <= lim)
        m[static_cast<std::size_t>((r - r0) * static_cast<std::ptrdiff_t>(ww) + (c - c0))] = 1;
    }
  std::size_t pieces = 0;
  // Specks of one or two pixels are ignored, and it takes ten larger pieces to call the core
  // fragmented.
  for (const auto& comp : imgops::label_components(m, ww, wh)) pieces += comp.size() > 2;
  return pieces > 9;
}

bool core_compact(std::span<const float> L, std::span<const std::uint8_t> satmask2, std::size_t W, std::size_t H,
                  float y, float x, float s, float F, float E_last, std::span<const float> angles) {
  const float rr = 2.0f * s + 2.0f;
  std::vector<float> ring;
  for (const float a : angles) ring.push_back(sample(L, W, H, x + rr * std::cos(a), y + rr * std::sin(a)));
  std::sort(ring.begin(), ring.end(), total_less);
  const std::size_t n = ring.size();
  // The angles must not be empty, as the ring is indexed without a check.
  const float med = ring[(n - 1) / 2];
  const float q10 = ring[static_cast<std::size_t>(round_half_away(static_cast<double>(n - 1) * 0.1))];
  // The depth of the darker directions relative to the ring's height over E_last: a median of 0.5,
  // q10 of 0.3 and E_last of 0.1 give 0.5, while an even ring gives 0.
  const float uneven = (med - q10) / max_num(med - E_last, 0.001f);

  const auto yi = static_cast<std::ptrdiff_t>(y), xi = static_cast<std::ptrdiff_t>(x);
  const auto h = static_cast<std::ptrdiff_t>(std::ceil(4.0f * s));
  const auto Wi = static_cast<std::ptrdiff_t>(W), Hi = static_cast<std::ptrdiff_t>(H);
  const std::ptrdiff_t r0 = std::max<std::ptrdiff_t>(yi - (h + 1), 0), r1 = std::min(yi + h + 2, Hi);
  const std::ptrdiff_t c0 = std::max<std::ptrdiff_t>(xi - (h + 1), 0), c1 = std::min(xi + h + 2, Wi);
  if (r1 <= r0 || c1 <= c0) return true;
  const auto ww = static_cast<std::size_t>(c1 - c0), wh = static_cast<std::size_t>(r1 - r0);
  const auto at = [&](std::size_t r, std::size_t c) {
    return satmask2[static_cast<std::size_t>((r0 + static_cast<std::ptrdiff_t>(r)) * Wi + c0 + static_cast<std::ptrdiff_t>(c))];
  };
  std::size_t seed = SIZE_MAX;
  float best = std::numeric_limits<float>::infinity();
  for (std::size_t r = 0; r < wh; ++r)
    for (std::size_t c = 0; c < ww; ++c) {
      if (at(r, c) != 1) continue;
      const auto dr = r0 + static_cast<std::ptrdiff_t>(r) - yi, dc = c0 + static_cast<std::ptrdiff_t>(c) - xi;
      const auto d2 = static_cast<float>(dr * dr + dc * dc);
      // The fill starts from the mask pixel nearest the star and no farther than s, so a
      // neighbour's patch in the window is not measured instead. Without such a pixel the core is
      // not compact.
      if (d2 <= s * s && d2 < best) {
        best = d2;
        seed = r * ww + c;
      }
    }
  if (seed == SIZE_MAX) return false;
  std::vector<std::uint8_t> seen(ww * wh, 0);
  std::vector<std::size_t> stack{seed};
  seen[seed] = 1;
  double n_px = 0, sr = 0, sc = 0, srr = 0, scc = 0, src = 0;
  while (!stack.empty()) {
    const std::size_t q = stack.back();
    stack.pop_back();
    const auto r = static_cast<double>(q / ww), c = static_cast<double>(q % ww);
    n_px += 1;
    sr += r;
    sc += c;
    srr += r * r;
    scc += c * c;
    src += r * c;
    const std::size_t qr = q / ww, qc = q % ww;
    for (std::size_t yy = qr ? qr - 1 : 0; yy <= std::min(wh - 1, qr + 1); ++yy)
      for (std::size_t xx = qc ? qc - 1 : 0; xx <= std::min(ww - 1, qc + 1); ++xx) {
        const std::size_t p = yy * ww + xx;
        if (seen[p] || at(yy, xx) != 1) continue;
        // Marking a pixel when it is pushed, not when it is popped, keeps it from being stacked
        // and counted twice.
        seen[p] = 1;
        stack.push_back(p);
      }
  }
  const double mr = sr / n_px, mc = sc / n_px;
  // 1/12 is the variance of a pixel of unit width, without which a single pixel or a straight line
  // would have no area.
  const double vr = srr / n_px - mr * mr + 1.0 / 12.0, vc = scc / n_px - mc * mc + 1.0 / 12.0;
  const double cv = src / n_px - mr * mc;
  const double det = std::max(vr * vc - cv * cv, 1e-6);
  // The area over that of a filled ellipse with the same moments: a solid disc or ellipse gives
  // about 1, gaps and branches give less. A single pixel gives 12 / (4 pi) = 0.95.
  const double compactness = n_px / (4.0 * 3.141592653589793 * std::sqrt(det));
  if (compactness < 0.5999999940395355) return false;
  if (!(uneven > 0.4f) || compactness >= 0.8999999463558197) return true;
  // An uneven ring around a middling core is accepted only if spikes can account for the
  // unevenness.
  return has_spike_cross(L, W, H, y, x, std::max(2.0f * s, s + 2.0f * F), std::max(8.0f * s, 40.0f));
}

bool ring_is_even(std::span<const float> L, std::size_t W, std::size_t H, float y, float x, float s,
                  std::span<const float> P, std::span<const float> angles) {
  float m = std::numeric_limits<float>::infinity();
  for (const float v : P) m = imgops::min_num(m, v);
  std::vector<float> v;
  // Heights are measured from the smallest value in P, so the spread test below does not depend on
  // the background level.
  for (const float a : angles) v.push_back(sample(L, W, H, x + 2.0f * s * std::cos(a), y + 2.0f * s * std::sin(a)) - m);
  std::sort(v.begin(), v.end(), total_less);
  // At least one angle is required, since the size is unsigned and an empty list would wrap here.
  const double n1 = static_cast<double>(v.size() - 1);
  const float q90 = v[static_cast<std::size_t>(round_half_away(n1 * 0.9))];
  const float q10 = v[static_cast<std::size_t>(round_half_away(n1 * 0.1))];
  const float q50 = v[static_cast<std::size_t>(round_half_away(n1 * 0.5))];
  // Even means that the 10 to 90 percent spread stays under 1.5 times the median height: a median
  // of 0.2 allows less than 0.3.
  return q90 - q10 < 1.5f * std::max(q50, 1e-6f);
}

}  // namespace quillan::fdml::starmap
