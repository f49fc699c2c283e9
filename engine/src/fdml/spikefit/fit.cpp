/*
 * Turns one spike of one star into per-plane pixel ceilings. The band is sampled, straightened
 * along the fitted centreline and sampled again; a halo profile from spike-free directions then
 * splits each sample into glow and residual. Rows with a clear residual ridge give a cross
 * profile, and that profile gives an amplitude per row, which is smoothed and made to fall
 * outwards. Profile times amplitude is what gets subtracted, while too few clear rows lead to a
 * plain cap at the side level. The grid, samples, halo and residual share one row-major index, so
 * they must all stem from the last sampling.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "fdml/halolaw/kernels.hpp"
#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/spikefit/spikefit.hpp"

namespace quillan::fdml::spikefit {

using halolaw::clamp_pass_nan;
using halolaw::max_num;
using halolaw::median_of;
using halolaw::min_num;
using halolaw::sample_at;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

using PlaneLists = std::vector<std::vector<float>>;

// What the halo step leaves for the edits.
struct BandRows {
  // Halo model and residual per plane, indexed row * n_across + column like the samples.
  PlaneLists H, Res;
  std::vector<std::uint8_t> sat;
  // Spike rows in increasing order; a saturated row is never among them.
  std::vector<std::size_t> G;
};

// The star's glow in the band from the spike-free directions, the residual, the saturated rows and the
// spike rows.
BandRows halo_and_rows(std::span<const std::span<const float>> planes, std::size_t width, std::size_t height,
                       float cx, float cy, std::span<const float> known, const SpikeBand& b,
                       std::span<const float> O, const PlaneLists& S, float fwhm, float w, float r_core,
                       float frame_peak) {
  const std::size_t P = planes.size(), na = b.n_along, nc = b.n_across;
  const auto fP = static_cast<float>(P);
  // 1. Radius grid every half pixel, 2 px beyond the farthest sample.
  const double A = na ? static_cast<double>(b.a[na - 1] + 1.0f) : 1.0;
  const double C = static_cast<double>(b.M);
  const auto n_r = static_cast<std::size_t>(std::ceil(2.0 * (std::sqrt(A * A + C * C) + 2.0)));
  // 3. Free directions and 4. the halo profile.
  const std::vector<float> dirs = free_directions(known);
  std::vector<float> dc(dirs.size()), ds(dirs.size());
  for (std::size_t k = 0; k < dirs.size(); ++k) {
    dc[k] = std::cos(dirs[k]);
    ds[k] = std::sin(dirs[k]);
  }
  PlaneLists h(P, std::vector<float>(n_r));
  par::for_chunks(0, n_r, par::grain_for(dirs.size() * 12 * P), [&](std::size_t lo, std::size_t hi) {
    std::vector<float> v(dirs.size());
    std::vector<halolaw::BilinearTap> taps(dirs.size());
    for (std::size_t m = lo; m < hi; ++m) {
      const auto rho = static_cast<float>(0.5 * static_cast<double>(m));
      for (std::size_t k = 0; k < dirs.size(); ++k) taps[k] = halolaw::tap_at(width, height, cx + rho * dc[k], cy + rho * ds[k]);
      for (std::size_t p = 0; p < P; ++p) {
        for (std::size_t k = 0; k < dirs.size(); ++k) v[k] = halolaw::read_tap(planes[p].data(), taps[k]);
        // The median over directions keeps a star that crosses a few of them out of the profile.
        h[p][m] = median_of(v);
      }
    }
  });
  // 5. Halo model in the band, each row floated to its side columns; 6. residual.
  BandRows out;
  out.H.assign(P, std::vector<float>(na * nc));
  out.Res.assign(P, std::vector<float>(na * nc));
  // Holds the lookup just below the last profile entry. Centreline offsets are not part of the
  // grid size, so a far sample can otherwise run past the end; for large n_r float rounding can
  // swallow the 0.001, hence the clipped m + 1 below.
  const float t_max = static_cast<float>(n_r) - 1.001f;
  for (std::size_t p = 0; p < P; ++p)
    par::for_chunks(0, na, par::grain_for(nc * 16), [&](std::size_t lo, std::size_t hi) {
    std::vector<float> vi(nc), side(b.side.size());
    for (std::size_t r = lo; r < hi; ++r) {
      const float off = O.empty() ? 0.0f : O[r];
      for (std::size_t i = 0; i < nc; ++i) {
        const float across = b.c[i] + off;
        const float rho = std::sqrt(b.a[r] * b.a[r] + across * across);
        // Profile entries are half a pixel apart: rho = 3.3 gives t = 6.6 and blends 0.4 h[6] +
        // 0.6 h[7].
        const float t = std::min(2.0f * rho, t_max);
        const std::size_t m = imgops::to_size_saturating(std::floor(t));
        const float f = t - static_cast<float>(m);
        vi[i] = (1.0f - f) * h[p][m] + f * h[p][std::min(m + 1, n_r - 1)];
      }
      for (std::size_t j = 0; j < b.side.size(); ++j) side[j] = S[p][r * nc + b.side[j]] - vi[b.side[j]];
      // Shifting the row by its median side difference absorbs a local background that the
      // circular profile cannot follow, so the residual is centred on zero beside the spike.
      const float delta = median_of(side);
      for (std::size_t i = 0; i < nc; ++i) {
        const std::size_t k = r * nc + i;
        out.H[p][k] = vi[i] + delta;
        out.Res[p][k] = S[p][k] - out.H[p][k];
      }
    }
    });
  // 7. Ridge value of each row.
  std::vector<float> ridge(na);
  par::for_chunks(0, na, par::grain_for(b.centre.size() * P * 4), [&](std::size_t lo, std::size_t hi) {
    std::vector<float> cen(b.centre.size());
    for (std::size_t r = lo; r < hi; ++r) {
      for (std::size_t j = 0; j < b.centre.size(); ++j) {
        float sum = 0.0f;
        for (std::size_t p = 0; p < P; ++p) sum = sum + out.Res[p][r * nc + b.centre[j]];
        cen[j] = sum / fP;
      }
      ridge[r] = median_of(cen);
    }
  });
  // 8. Plane noise from the side columns.
  float sigma_sum = -0.0f;
  std::vector<float> mr(na);
  for (std::size_t p = 0; p < P; ++p) {
    par::for_chunks(0, na, par::grain_for(b.side.size() * 8), [&](std::size_t lo, std::size_t hi) {
      std::vector<float> side(b.side.size());
      for (std::size_t r = lo; r < hi; ++r) {
        for (std::size_t j = 0; j < b.side.size(); ++j) {
          const std::size_t k = r * nc + b.side[j];
          side[j] = std::fabs(S[p][k] - out.H[p][k]);
        }
        mr[r] = median_of(side);
      }
    });
    sigma_sum = sigma_sum + median_of(mr) * 1.4826f;
  }
  const float sigma_mean = sigma_sum / fP;
  // 9. Saturated rows near the centre; 10. spike rows.
  const float d_sat = 15.0f * w + (2.0f * fwhm + r_core);
  out.sat.assign(na, 0);
  for (std::size_t r = 0; r < na; ++r) {
    float peak = -kInf;
    for (const std::size_t i : b.inner)
      for (std::size_t p = 0; p < P; ++p) peak = max_num(peak, S[p][r * nc + i]);
    out.sat[r] = (peak >= 0.85f * frame_peak && b.a[r] <= d_sat) ? 1 : 0;
    if (ridge[r] > 3.0f * sigma_mean && !out.sat[r]) out.G.push_back(r);
  }
  return out;
}

// The band sample's pixel, or nothing outside the frame.
bool sample_pixel(const BandGrid& g, std::size_t k, std::size_t width, std::size_t height, std::size_t& pixel) {
  // Range checks come before the casts because converting an out-of-range float to an integer is
  // undefined; the negated test also turns NaN away. Half-pixel sampling makes neighbouring
  // samples round to the same pixel, hence the repeated entries in the edit lists.
  const float row = std::nearbyint(g.Y[k]), col = std::nearbyint(g.X[k]);
  if (!(row >= 0.0f && row < static_cast<float>(height) && col >= 0.0f && col < static_cast<float>(width))) return false;
  pixel = static_cast<std::size_t>(row) * width + static_cast<std::size_t>(col);
  return true;
}

}  // namespace

std::vector<float> free_directions(std::span<const float> known) {
  std::vector<float> out;
  constexpr float kPi = 3.14159265f, kTwoPi = 6.28318531f;
  for (std::size_t k = 0; k < 180; ++k) {
    // The angle is a rounded base per group of four plus a step inside the group; a plain k * step
    // can differ in the last bit and move a direction across the 8-degree limit.
    const auto base = static_cast<float>(static_cast<double>(k - k % 4) * 0.03490658503988659);
    const auto theta = static_cast<float>(static_cast<double>(base) + static_cast<double>(k % 4) * 0.03490658476948738);
    bool free = true;
    for (const float phi : known) {
      // Wraps the difference into -pi to pi so that directions close across zero are seen as
      // close: 358 against 2 degrees gives -4 and is not free.
      const float u = theta - phi + kPi;
      const float d = (u - std::floor(u / kTwoPi) * kTwoPi) - kPi;
      free = free && std::fabs(d) > 0.13962634f;
    }
    if (free) out.push_back(theta);
  }
  return out;
}

// Each value starts as its own block and is merged backwards while the block before it has a
// smaller mean. For 3, 1, 2, 0 the 2 joins the 1 at mean 1.5, giving 3, 1.5, 1.5, 0. Every merge
// removes a block, so the work stays linear.
std::vector<float> isotonic_nonincreasing(std::span<const float> values) {
  struct Block {
    double mean, weight;
    std::size_t count;
  };
  std::vector<Block> blocks;
  for (const float v : values) {
    blocks.push_back({static_cast<double>(v), 1.0, 1});
    while (blocks.size() >= 2 && blocks[blocks.size() - 2].mean < blocks.back().mean) {
      const Block b2 = blocks.back();
      blocks.pop_back();
      Block& b1 = blocks.back();
      b1.mean = (b1.mean * b1.weight + b2.mean * b2.weight) / (b1.weight + b2.weight);
      b1.weight += b2.weight;
      b1.count += b2.count;
    }
  }
  std::vector<float> out;
  out.reserve(values.size());
  for (const Block& b : blocks) out.insert(out.end(), b.count, static_cast<float>(b.mean));
  return out;
}

std::vector<std::vector<PixelEdit>> fit_diffraction_spikes(std::span<const std::span<const float>> planes,
                                                           std::size_t width, std::size_t height,
                                                           const starmap::BrightStars& stars, std::size_t star,
                                                           float angle, float length, float fwhm, float w,
                                                           float frame_peak) {
  if (star >= stars.y.size() || star >= stars.x.size() || !(w > 0.0f)) std::abort();
  const std::size_t P = planes.size();
  std::vector<std::vector<PixelEdit>> E(P);
  // A ray far longer than the frame only adds samples that make no edits.
  const float reach = 2.0f * static_cast<float>(width + height) + 8.0f * w;
  // The cap bounds the band's memory, even for an infinite length. The argument order matters:
  // std::min returns its first argument when that is NaN, so a NaN length still reaches spike_band
  // and yields no rows.
  const SpikeBand b = spike_band(std::min(length, reach), w);
  const std::size_t na = b.n_along, nc = b.n_across;
  if (na == 0) return E;
  const float cy = stars.y[star], cx = stars.x[star];
  const auto sin_t = static_cast<float>(std::sin(static_cast<double>(angle)));
  const auto cos_t = static_cast<float>(std::cos(static_cast<double>(angle)));

  // 2. First sampling; 3. centreline fit and resampling.
  BandGrid grid = build_band_grid(b, cy, cx, sin_t, cos_t, {});
  PlaneLists S = sample_band(planes, width, height, grid);
  PlaneLists B = band_side_medians(S, b.side, na, nc);
  const std::vector<float> O = fit_centreline(b, S, B, w);
  if (!O.empty()) {
    // Samples and side medians must be renewed together with the grid, since the edits below pair
    // grid positions with values of the same index.
    grid = build_band_grid(b, cy, cx, sin_t, cos_t, O);
    S = sample_band(planes, width, height, grid);
    B = band_side_medians(S, b.side, na, nc);
  }

  // 4. The star's glow in the band and the row classes.
  std::vector<float> known;
  for (const starmap::Spike& sp : stars.spikes)
    if (sp.star == star) known.push_back(sp.angle);
  const float r_core = star < stars.scale.size() ? stars.scale[star] : 0.0f;
  const BandRows rows = halo_and_rows(planes, width, height, cx, cy, known, b, O, S, fwhm, w, r_core, frame_peak);

  // 5. Edits.
  // The edits of one plane, made row by row on the pool and joined in row order.
  std::vector<std::vector<PixelEdit>> row_edits(na);
  // The row lists are shared by successive planes, so each row clears its own before filling it,
  // and planes must be collected one after another.
  const auto collect = [&](std::size_t p, const auto& edit_row) {
    par::for_each(0, na, par::grain_for(nc * 8), [&](std::size_t r) {
      row_edits[r].clear();
      edit_row(r, row_edits[r]);
    });
    for (const auto& list : row_edits) E[p].insert(E[p].end(), list.begin(), list.end());
  };
  // Too few rows for a reliable profile: core pixels of every row, saturated ones included, are
  // capped at the row's side median.
  if (rows.G.size() < 8) {
    for (std::size_t p = 0; p < P; ++p)
      collect(p, [&](std::size_t r, std::vector<PixelEdit>& out) {
        std::size_t pix = 0;
        for (std::size_t i = 0; i < nc; ++i)
          if (b.core[i] && sample_pixel(grid, r * nc + i, width, height, pix))
            out.push_back({pix, min_num(planes[p][pix], B[p][r])});
      });
    return E;
  }

  const float w15 = 1.5f * w, w25 = 2.5f * w;
  PlaneLists prof(P, std::vector<float>(nc)), ampd(P, std::vector<float>(na));
  for (std::size_t p = 0; p < P; ++p) {
    const std::vector<float>& Res = rows.Res[p];
    // 1. First amplitudes from the centre columns.
    std::vector<float> amp0(na);
    par::for_chunks(0, na, par::grain_for(b.centre.size() * 8), [&](std::size_t lo, std::size_t hi) {
      std::vector<float> cen(b.centre.size());
      for (std::size_t r = lo; r < hi; ++r) {
        for (std::size_t j = 0; j < b.centre.size(); ++j) cen[j] = Res[r * nc + b.centre[j]];
        // The floor keeps the division by amp0 below finite and its sign unchanged.
        amp0[r] = max_num(median_of(cen), 1e-6f);
      }
    });
    // 2. Cross profile over the spike rows, 3. symmetrised, 4. peak, 5. normalised and tapered.
    std::vector<float> shape(nc), sym(nc);
    par::for_chunks(0, nc, par::grain_for(rows.G.size() * 8), [&](std::size_t lo, std::size_t hi) {
      std::vector<float> col(rows.G.size());
      for (std::size_t i = lo; i < hi; ++i) {
        for (std::size_t j = 0; j < rows.G.size(); ++j) col[j] = Res[rows.G[j] * nc + i] / amp0[rows.G[j]];
        shape[i] = median_of(col);
      }
    });
    // Mirrored columns have opposite offsets, so averaging them removes one-sided light such as a
    // neighbouring star's wing.
    for (std::size_t i = 0; i < nc; ++i) sym[i] = 0.5f * (shape[i] + shape[nc - 1 - i]);
    float pk = -kInf;
    for (const std::size_t i : b.centre) pk = max_num(pk, sym[i]);
    pk = max_num(pk, 1e-6f);
    std::vector<std::size_t> K;
    for (std::size_t i = 0; i < nc; ++i) {
      // The taper runs from 0 at 1.5 w to 1 at 2.5 w; for w = 6 a column at 12 px keeps half its
      // profile. The subtraction thus fades out without a visible edge.
      const float fall = clamp_pass_nan((std::fabs(b.c[i]) - w15) / (w25 - w15), 0.0f, 1.0f);
      prof[p][i] = clamp_pass_nan(sym[i] / pk, 0.0f, 1.0f) * (1.0f - fall);
      // These columns are divided by their profile value next, and the 0.2 limit keeps noise from
      // growing more than fivefold.
      if (prof[p][i] > 0.2f) K.push_back(i);
    }
    // 7. Row amplitudes and 8. their running median.
    std::vector<float> amp(na, 0.0f);
    if (!K.empty())
      par::for_chunks(0, na, par::grain_for(K.size() * 8), [&](std::size_t lo, std::size_t hi) {
        std::vector<float> row(K.size());
        for (std::size_t r = lo; r < hi; ++r) {
          for (std::size_t j = 0; j < K.size(); ++j) row[j] = Res[r * nc + K[j]] / prof[p][K[j]];
          amp[r] = max_num(median_of(row), 0.0f);
        }
      });
    // The window must be odd: it is filled from -half to +half, which is L entries only then. For
    // w = 6 it spans 37 rows, and beyond the ends the first or last row is repeated.
    std::size_t L = imgops::to_size_saturating(std::trunc(6.0f * w)) | 1;
    L = std::max<std::size_t>(L, 3);
    const auto half = static_cast<std::int64_t>(L / 2), last = static_cast<std::int64_t>(na) - 1;
    par::for_chunks(0, na, par::grain_for(L * 8), [&](std::size_t lo, std::size_t hi) {
      std::vector<float> win(L);
      for (std::size_t r = lo; r < hi; ++r) {
        for (std::int64_t d = -half; d <= half; ++d)
          win[static_cast<std::size_t>(d + half)] =
              amp[static_cast<std::size_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(r) + d, 0, last))];
        ampd[p][r] = median_of(win);
      }
    });
  }
  // 9. Start row beyond the core; 10. peak row; 11. monotone fall-off beyond it.
  std::size_t r0 = std::min(na - 1, imgops::to_size_saturating(std::trunc(max_num(2.0f * (2.0f * fwhm + r_core), 0.0f))));
  for (std::size_t r = na; r-- > 0;)
    if (rows.sat[r]) {
      // Counts from the outermost saturated row: with w = 6 and row 40 the start is at least 65.
      // The result may lie past the last row, and the two na - 1 tests below then skip the peak
      // search and the fall-off.
      r0 = std::max(r0, r + 1 + imgops::to_size_saturating(std::trunc(4.0f * w)));
      break;
    }
  std::size_t r_pk = r0;
  if (r0 < na - 1) {
    const std::size_t end = std::min(r0 + std::max<std::size_t>(imgops::to_size_saturating(std::trunc(30.0f * w)), 1), na);
    float best = -kInf;
    for (std::size_t r = r0; r < end; ++r) {
      float sum = -0.0f;
      for (std::size_t p = 0; p < P; ++p) sum = sum + ampd[p][r];
      const float mean = sum / static_cast<float>(P);
      // Strictly greater, so the innermost of equal rows wins and a NaN mean is passed over.
      if (mean > best) {
        best = mean;
        r_pk = r;
      }
    }
  }
  if (r_pk < na - 1)
    for (std::size_t p = 0; p < P; ++p) {
      // All planes fall off from the same peak row; rows before it keep their smoothed amplitudes.
      const std::vector<float> iso =
          isotonic_nonincreasing(std::span<const float>(ampd[p]).subspan(r_pk));
      std::copy(iso.begin(), iso.end(), ampd[p].begin() + static_cast<std::ptrdiff_t>(r_pk));
    }
  // 12. Subtract the model, never below the halo model; the halo model itself in the saturated rows.
  for (std::size_t p = 0; p < P; ++p)
    collect(p, [&](std::size_t r, std::vector<PixelEdit>& out) {
      std::size_t pix = 0;
      for (std::size_t i = 0; i < nc; ++i) {
        if (!(std::fabs(b.c[i]) < w25)) continue;
        const std::size_t k = r * nc + i;
        if (!sample_pixel(grid, k, width, height, pix)) continue;
        const float v = planes[p][pix];
        // With v = 100, a model of 30 and a halo of 80, the result is 80 and not 70. A pixel
        // already below the halo, say 75, stays at 75, because the floor is the smaller of halo
        // and pixel.
        const float target =
            rows.sat[r] ? rows.H[p][k] : max_num(v - ampd[p][r] * prof[p][i], min_num(rows.H[p][k], v));
        out.push_back({pix, min_num(target, v)});
      }
    });
  return E;
}

}  // namespace quillan::fdml::spikefit
