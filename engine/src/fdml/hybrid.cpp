/*
 * Measures sky level and noise of an image, finds star-like peaks above them and matches the local
 * brightness of one image to another. Sky and noise are kept as coarse block maps, which the peak
 * search reads with bilinear interpolation and the block significance reads cell by cell. The same
 * interpolation spreads the block offsets of the brightness match. A pixel value of exactly zero
 * mostly counts as no data and, like non-finite values, is left out of most measurements. Parallel
 * parts write to separate slots and are joined afterwards in a fixed order, so the results do not
 * depend on thread timing.
 */
#include "fdml/hybrid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/skymask.hpp"

namespace quillan::hybrid {

namespace {

constexpr float kNaN = std::bit_cast<float>(std::uint32_t{0x7FC00000});

bool total_less(float a, float b) { return imgops::total_key(a) < imgops::total_key(b); }

// The module's 20 % quantile: p in double precision over the fully sorted sample. n >= 1.
float q20(std::vector<float>& s) {
  std::sort(s.begin(), s.end(), total_less);
  // For 11 values p is 2 and the third smallest is returned; for 8 values p is 1.4, which gives
  // 0.6 * s[1] + 0.4 * s[2]. The caller's vector is left sorted.
  const double p = static_cast<double>(s.size() - 1) * 0.2;
  const auto lo = static_cast<std::size_t>(std::floor(p)), hi = static_cast<std::size_t>(std::ceil(p));
  const auto frac = static_cast<float>(p - static_cast<double>(lo));
  return (1.0f - frac) * s[lo] + s[hi] * frac;
}

// Rounds up, so 130 px in blocks of 64 make 3 cells. The result is at least 1, even for n = 0.
std::size_t cells(std::size_t n, std::size_t block) { return n <= block ? 1 : (n + block - 1) / block; }

}  // namespace

std::pair<float, float> level_and_noise(std::span<const float> plane, std::size_t w, std::size_t h) {
  std::vector<float> levels;
  if (w >= 32 && h >= 32) {
    // Only whole blocks are used: at a width of 100 there are 3, and the last 4 columns do not
    // count towards the level.
    const std::size_t bx = w / 32, by = h / 32;
    std::vector<float> got(bx * by, kNaN);
    std::vector<std::uint8_t> has(bx * by, 0);
    par::for_chunks(0, bx * by, 4, [&](std::size_t b0, std::size_t b1) {
      std::vector<float> s;
      for (std::size_t b = b0; b < b1; ++b) {
        s.clear();
        bool nonzero = false;
        for (std::size_t y = (b / bx) * 32; y < (b / bx) * 32 + 32; ++y)
          for (std::size_t x = (b % bx) * 32; x < (b % bx) * 32 + 32; ++x) {
            const float v = plane[y * w + x];
            if (!std::isfinite(v)) continue;
            s.push_back(v);
            // A block of nothing but zeros is dropped, but zeros in a block with other values do
            // enter its quantile.
            nonzero = nonzero || v != 0.0f;
          }
        if (nonzero) {
          got[b] = q20(s);
          has[b] = 1;
        }
      }
    });
    for (std::size_t b = 0; b < got.size(); ++b)
      if (has[b]) levels.push_back(got[b]);
  }
  float level;
  if (!levels.empty()) {
    level = imgops::median_f32_or_zero(levels);
  } else {
    std::vector<float> s;
    // Reached when the frame is smaller than a block or no block had data. Here single zeros are
    // left out as well.
    for (std::size_t i = 0; i < w * h; ++i)
      if (std::isfinite(plane[i]) && plane[i] != 0.0f) s.push_back(plane[i]);
    level = s.empty() ? 0.0f : q20(s);
  }
  const std::vector<float> r = imgops::box5_residual(plane, w, h);
  const float s = skymask::sky_mad_sigma(r);
  // The lower bound keeps the noise above zero, so it can serve as a divisor.
  return {level, imgops::max_num(1.1f * s, 1e-8f)};
}

void sky_block_medians(HybridMaps& maps) {
  // An existing "sky" entry ends the call, and "noise_sigma" is then taken to be there too. After
  // a change of the luminance the entry has to be removed for a new measurement.
  if (maps.maps.contains("sky")) return;
  const std::size_t w = maps.width, h = maps.height, nx = cells(w, 64), ny = cells(h, 64);
  const std::span<const float> L = maps.luminance;
  std::vector<float> lv(nx * ny), sg(nx * ny);
  par::for_chunks(0, nx * ny, 1, [&](std::size_t b0, std::size_t b1) {
    std::vector<float> s, res;
    std::vector<std::size_t> at;
    for (std::size_t b = b0; b < b1; ++b) {
      const std::size_t bx = b % nx, by = b / nx;
      const std::size_t x0 = 64 * bx, y0 = 64 * by, x1 = std::min(w, x0 + 64), y1 = std::min(h, y0 + 64);
      // A full block has 4096 pixels, and sqrt(4096 / 16384) = 0.5 rounds up to 1, so every pixel
      // is visited. Thinning would start only with larger blocks: 256 px a side gives a step of 2.
      const auto step = std::max<std::size_t>(
          1, static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>((y1 - y0) * (x1 - x0)) / 16384.0))));
      s.clear();
      at.clear();
      for (std::size_t y = y0; y < y1; y += step)
        for (std::size_t x = x0; x < x1; x += step) {
          const float v = L[y * w + x];
          if (std::isfinite(v) && v != 0.0f) {
            s.push_back(v);
            at.push_back(y * w + x);
          }
        }
      // Too few samples for a usable quantile. The NaN marks the block for the fill below.
      if (s.size() <= 8) {
        lv[b] = sg[b] = kNaN;
        continue;
      }
      res.clear();
      for (std::size_t i : at) {
        const std::size_t y = i / w, x = i % w;
        double sum = 0;
        std::size_t count = 0;
        for (std::size_t yy = y >= 2 ? y - 2 : 0; yy < std::min(h, y + 3); ++yy)
          for (std::size_t xx = x >= 2 ? x - 2 : 0; xx < std::min(w, x + 3); ++xx) {
            const float u = L[yy * w + xx];
            if (std::isfinite(u)) {
              sum += u;
              ++count;
            }
          }
        // The count is at least 1, because the window includes the pixel itself and that was found
        // finite. Zeros in the window do enter the mean.
        res.push_back(L[i] - static_cast<float>(sum / static_cast<double>(count)));
      }
      lv[b] = q20(s);
      const float m = imgops::median_f32_or_zero(res);
      // Together with the next line this is the median absolute deviation; 1.4826 turns it into a
      // standard deviation for normally distributed noise.
      for (float& v : res) v = std::fabs(v - m);
      sg[b] = imgops::median_f32_or_zero(res) * 1.4826f * 1.1f;
    }
  });
  std::vector<float> fl, fs;
  for (float v : lv)
    if (std::isfinite(v)) fl.push_back(v);
  for (float v : sg)
    if (std::isfinite(v)) fs.push_back(v);
  const float lm = imgops::median_f32_or_zero(fl);
  const float sm = imgops::max_num(imgops::median_f32_or_zero(fs), 1e-8f);
  for (float& v : lv)
    if (!std::isfinite(v)) v = lm;
  // A sigma of zero, as a flat block gives, is replaced too, so the finished map holds only
  // positive values and can be divided by.
  for (float& v : sg)
    if (!(std::isfinite(v) && v > 0.0f)) v = sm;
  maps.maps["sky"] = BlockMap{std::move(lv), nx, ny, 64};
  maps.maps["noise_sigma"] = BlockMap{std::move(sg), nx, ny, 64};
}

std::vector<float> block_peak_significance(std::span<const float> lum, std::size_t w, std::size_t h,
                                           const BlockMap& sky, const BlockMap& noise, std::size_t B) {
  const std::size_t nbx = cells(w, B), nby = cells(h, B);
  std::vector<float> out(nbx * nby, 0.0f);
  par::for_each(0, nbx * nby, 1, [&](std::size_t b) {
    const std::size_t bx = b % nbx, by = b / nbx;
    // The cell is picked by block number, not by pixel position, so B has to equal the block size
    // of the maps for both to cover the same area. The limits keep the index inside a smaller map.
    const float s = sky.values[std::min(by, sky.ny - 1) * sky.nx + std::min(bx, sky.nx - 1)];
    const float n = noise.values[std::min(by, noise.ny - 1) * noise.nx + std::min(bx, noise.nx - 1)];
    // Starts at zero, so a block without data or with nothing above the sky reports 0.
    float best = 0.0f;
    for (std::size_t y = B * by; y < std::min(h, B * by + B); ++y)
      for (std::size_t x = B * bx; x < std::min(w, B * bx + B); ++x) {
        const float v = lum[y * w + x];
        if (std::isfinite(v) && v != 0.0f) best = imgops::max_num(best, (v - s) / n);
      }
    out[b] = best;
  });
  return out;
}

namespace {

struct Axis {
  std::size_t i0, i1;
  float f;
};
Axis grid_axis(std::size_t pos, std::size_t block, std::size_t count) {
  // Values belong to block centres. With 64 px blocks pixel 64 gives g = 0.508, about an even mix
  // of cells 0 and 1. Pixels before the first or after the last centre are clamped and take that
  // cell's value unmixed. `count` must be at least 1.
  float g = (static_cast<float>(pos) + 0.5f) / static_cast<float>(block) - 0.5f;
  g = imgops::clamp_pass_nan(g, 0.0f, static_cast<float>(count - 1));
  const auto i0 = static_cast<std::size_t>(std::floor(g));
  return {i0, std::min(i0 + 1, count - 1), g - static_cast<float>(i0)};
}
float bilinear(const std::vector<float>& v, std::size_t nx, Axis ax, Axis ay) {
  return (1.0f - ay.f) * ((1.0f - ax.f) * v[ay.i0 * nx + ax.i0] + ax.f * v[ay.i0 * nx + ax.i1]) +
         ay.f * ((1.0f - ax.f) * v[ay.i1 * nx + ax.i0] + ax.f * v[ay.i1 * nx + ax.i1]);
}

}  // namespace

float BlockMap::sample(std::size_t x, std::size_t y) const {
  // An empty map reads as 0; without this test `count - 1` in grid_axis would wrap around.
  if (nx == 0 || ny == 0) return 0.0f;
  return bilinear(values, nx, grid_axis(x, block, nx), grid_axis(y, block, ny));
}

// Adds to each block of `target` its mean difference from `ref`: means of 0.30 and 0.25 give an
// offset of 0.05. The offsets are interpolated between block centres, so no edges appear at the
// borders, but the block means then agree only approximately.
void local_mean_lock(std::span<const float> ref, std::span<float> target, std::size_t w, std::size_t h) {
  const std::size_t nx = cells(w, 64), ny = cells(h, 64);
  std::vector<float> off(nx * ny, 0.0f);
  par::for_each(0, nx * ny, 1, [&](std::size_t b) {
    const std::size_t bx = b % nx, by = b / nx;
    double sr = 0, st = 0;
    std::size_t n = 0;
    for (std::size_t y = 64 * by; y < std::min(h, 64 * by + 64); ++y)
      for (std::size_t x = 64 * bx; x < std::min(w, 64 * bx + 64); ++x) {
        const float r = ref[y * w + x], t = target[y * w + x];
        if (std::isfinite(r) && r != 0.0f && std::isfinite(t)) {
          sr += r;
          st += t;
          ++n;
        }
      }
    // A block without a usable pair gets no offset of its own, though neighbouring blocks still
    // reach into it.
    off[b] = n ? static_cast<float>((sr - st) / static_cast<double>(n)) : 0.0f;
  });
  std::vector<Axis> cols(w);
  for (std::size_t x = 0; x < w; ++x) cols[x] = grid_axis(x, 64, nx);
  par::for_each(0, h, par::grain_for(w), [&](std::size_t y) {
    const Axis ay = grid_axis(y, 64, ny);
    for (std::size_t x = 0; x < w; ++x) {
      const float r = ref[y * w + x];
      // Pixels where the reference is zero or not finite stay as they are.
      if (std::isfinite(r) && r != 0.0f) target[y * w + x] += bilinear(off, nx, cols[x], ay);
    }
  });
}

std::vector<StarCandidate> hybrid_fold(std::span<const float> L, std::size_t w, std::size_t h, const BlockMap& sky,
                                       const BlockMap& noise, std::size_t r, float f) {
  // Leaves before h - r or w - r could wrap around. The r px border is never searched, and with r
  // of at least 1 this also keeps the eight neighbours inside the frame.
  if (w <= 2 * r || h <= 2 * r) return {};
  // One list per row lets the rows run in parallel; joining them at the end gives candidates
  // ordered by row, then column.
  std::vector<std::vector<StarCandidate>> rows(h);
  par::for_each(r, h - r, par::grain_for(w * 2), [&](std::size_t y) {
    for (std::size_t x = r; x < w - r; ++x) {
      const float v = L[y * w + x];
      if (!std::isfinite(v)) continue;
      const float s = sky.sample(x, y);
      const float d = v - s;
      if (d < f * noise.sample(x, y)) continue;
      auto at = [&](std::size_t xx, std::size_t yy) { return L[yy * w + xx]; };
      // A NaN neighbour never disqualifies: the tests fail only on a definite comparison.
      if (at(x - 1, y - 1) >= v || at(x, y - 1) >= v || at(x + 1, y - 1) >= v || at(x - 1, y) >= v) continue;
      // Neighbours earlier in reading order must be lower, later ones may be equal. Of two equal
      // pixels side by side only the left one passes, so a flat top of two gives one star, not two
      // or none.
      if (at(x + 1, y) > v || at(x - 1, y + 1) > v || at(x, y + 1) > v || at(x + 1, y + 1) > v) continue;
      double s0 = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
      const auto rr = static_cast<std::ptrdiff_t>(r);
      for (std::ptrdiff_t i = -rr; i <= rr; ++i)
        for (std::ptrdiff_t j = -rr; j <= rr; ++j) {
          // The sky at the centre pixel is used for the whole window, and pixels below it get no
          // weight instead of a negative one.
          const float wt = imgops::max_num(at(x + j, y + i) - s, 0.0f);
          if (std::isinf(wt)) continue;
          const double wd = wt, di = static_cast<double>(i), dj = static_cast<double>(j);
          s0 += wd;
          sx += dj * wd;
          sy += di * wd;
          sxx += dj * dj * wd;
          syy += di * di * wd;
          sxy += di * dj * wd;
        }
      if (s0 <= 0) continue;
      const double mx = sx / s0, my = sy / s0;
      // The lower bounds keep a star of a single lit pixel from having zero width.
      const double vxx = std::max(sxx / s0 - mx * mx, 1e-6), vyy = std::max(syy / s0 - my * my, 1e-6);
      const double cxy = sxy / s0 - mx * my;
      const double a = (vxx + vyy) / 2;
      const double det = std::max(vxx * vyy - cxy * cxy, 1e-12);
      // a + e and a - e are the variances along the long and short axis. With vxx = 4, vyy = 1 and
      // cxy = 0, a is 2.5 and e is 1.5, so the axes are 4 and 1: the width is 2.3548 * sqrt(2.5) =
      // 3.72 px and the last value 1 - sqrt(1 / 4) = 0.5. A round star gives 0.
      const double e = std::sqrt(std::max((vxx + vyy) * (vxx + vyy) / 4 - det, 0.0));
      rows[y].push_back({static_cast<float>(mx + static_cast<double>(x)), static_cast<float>(my + static_cast<double>(y)),
                         d, static_cast<float>(s0), static_cast<float>(2.3548 * std::sqrt(a)),
                         static_cast<float>(1.0 - std::sqrt(std::max(a - e, 1e-9) / (a + e)))});
    }
  });
  std::vector<StarCandidate> out;
  for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
  return out;
}

}  // namespace quillan::hybrid
