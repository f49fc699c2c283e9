/*
 * Derives measurement maps from one image plane: near-peak samples, star width, noise level and
 * distance to the nearest positive sample. Star width comes from a grid, where the estimator
 * answers NaN for a cell it cannot measure and the grid step fills such cells with the median
 * before spreading the values over the plane. The distance map scans the columns first and then
 * solves each row from the squared column distances, so the row step needs the column step
 * finished.
 */
#include "fdml/dbpipe.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "platform.hpp"
#include "fdml/skymask.hpp"

namespace quillan::dbpipe {

std::vector<float> saturation_map(std::span<const float> plane) {
  const float mx = imgops::plane_max(plane);
  // Marks samples within 0.1% of the peak: a peak of 1000 gives the threshold 999. A peak of 0
  // must not get here, as the threshold would be 0 and every zero sample would reach it.
  if (mx > 0.0f) return imgops::mark_at_least(plane, mx * 0.999f);
  return std::vector<float>(plane.size(), 0.0f);
}

std::pair<std::vector<float>, float> fwhm_grid_map(std::span<const float> plane, std::size_t w, std::size_t h,
                                                   std::size_t c, const CellFwhm& cell_fwhm) {
  std::vector<float> cells(c * c);
  par::for_each(0, c * c, 1, [&](std::size_t k) { cells[k] = cell_fwhm(plane, w, h, c, k); });
  std::vector<float> finite;
  // The comparison is false for NaN as well as for infinities, so only measured cells enter the
  // median.
  for (float v : cells)
    if (std::fabs(v) <= std::numeric_limits<float>::max()) finite.push_back(v);
  // With no measured cell the whole map becomes 3. Otherwise cells 2, NaN, 4, 3 have the median 3,
  // which replaces the NaN and is also returned beside the map.
  const float m = finite.empty() ? 3.0f : imgops::median_f32(finite);
  for (float& v : cells)
    if (!(std::fabs(v) <= std::numeric_limits<float>::max())) v = m;
  return {imgops::resize_bilinear(cells, c, c, w, h), m};
}

// Estimates the star width in pixels for cell k of an N x N grid, counted row by row. It subtracts
// the background, picks bright isolated peaks, takes the median of their widths and keeps it only
// if a second detection at that width finds a star. NaN means no estimate.
float fwhm_cell(std::span<const float> plane, std::size_t W, std::size_t H, std::size_t N, std::size_t k) {
  using imgops::max_num;
  using imgops::min_num;
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const std::size_t cy = k / N, cx = k % N;
  // Integer bounds make neighbouring cells meet without gap or overlap: W = 1000 and N = 3 give
  // columns 0-333, 333-666 and 666-1000, each end exclusive.
  const std::size_t r0 = cy * H / N, r1 = (cy + 1) * H / N, c0 = cx * W / N, c1 = (cx + 1) * W / N;
  const std::size_t w = c1 - c0, h = r1 - r0;
  if (w < 64 || h < 64) return kNaN;
  std::vector<float> cell(w * h);
  for (std::size_t y = 0; y < h; ++y)
    std::copy_n(plane.data() + (r0 + y) * W + c0, w, cell.data() + y * w);
  const std::size_t n = w * h;

  // The lower limit keeps the thresholds below above zero when the noise estimate is 0.
  const float sigma = std::max(1.1f * skymask::sky_mad_sigma(imgops::box5_residual(cell, w, h)), 1e-7f);
  // Coarse background: whole 32 x 32 blocks, spread over the cell.
  const std::size_t bx = w / 32, by = h / 32;
  std::vector<float> blocks(bx * by);
  for (std::size_t j = 0; j < by; ++j)
    for (std::size_t i = 0; i < bx; ++i) {
      double sum = 0.0;
      for (std::size_t y = 32 * j; y < 32 * j + 32; ++y)
        for (std::size_t x = 32 * i; x < 32 * i + 32; ++x) sum += cell[y * w + x];
      blocks[j * bx + i] = static_cast<float>(sum * (1.0 / 1024.0));
    }
  const std::vector<float> bg = imgops::resize_bilinear(blocks, bx, by, w, h);
  const std::vector<float> fl = imgops::box_mean(imgops::min_filter(cell, w, h, 15), w, h, 31);
  std::vector<float> sub(n);
  // A bright star lifts its block mean, so the background is capped at the smoothed local minimum
  // plus 3 sigma; otherwise part of the star would be subtracted from itself.
  for (std::size_t i = 0; i < n; ++i) sub[i] = cell[i] - min_num(bg[i], fl[i] + 3.0f * sigma);

  const std::vector<float> sm = imgops::gaussian_blur(sub, w, h, 1.0f);
  const std::vector<float> mx = imgops::max_filter(sm, w, h, 9);
  const float cmax = imgops::plane_max(cell);
  std::vector<std::size_t> cand;
  for (std::size_t y = 12; y + 12 < h; ++y)
    for (std::size_t x = 12; x + 12 < w; ++x) {
      const std::size_t i = y * w + x;
      // A candidate is the maximum of its 9-wide neighbourhood, well above the noise, and below
      // 70% of the cell's peak, which leaves out the brightest stars whose tops may be flat. Equal
      // neighbours on a plateau can all qualify.
      if (sm[i] == mx[i] && sm[i] > 40.0f * sigma && cell[i] < 0.7f * cmax) cand.push_back(i);
    }
  if (cand.size() < 5) return kNaN;
  // Brightest first, with ties left in scan order, so the cut to 300 picks the same stars on each
  // run.
  std::stable_sort(cand.begin(), cand.end(),
                   [&](std::size_t a, std::size_t b) { return imgops::total_key(sm[a]) > imgops::total_key(sm[b]); });
  if (cand.size() > 300) cand.resize(300);

  std::vector<float> widths;
  widths.reserve(cand.size());
  float stamp[169];
  for (const std::size_t i : cand) {
    const auto x = static_cast<std::ptrdiff_t>(i % w), y = static_cast<std::ptrdiff_t>(i / w);
    for (std::ptrdiff_t dy = -6; dy <= 6; ++dy)
      for (std::ptrdiff_t dx = -6; dx <= 6; ++dx) {
        const auto yy = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(y + dy, 0, static_cast<std::ptrdiff_t>(h) - 1));
        const auto xx = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(x + dx, 0, static_cast<std::ptrdiff_t>(w) - 1));
        stamp[(dy + 6) * 13 + (dx + 6)] = max_num(sub[yy * w + xx], 0.0f);
      }
    double edge = 0.0;
    // The stamp's top and bottom rows, 26 samples, give the local background left around the star.
    for (std::size_t q = 0; q < 13; ++q) edge += static_cast<double>(stamp[q]) + static_cast<double>(stamp[12 * 13 + q]);
    const float b = std::max(static_cast<float>(edge / 26.0), 0.0f);
    for (float& v : stamp) v = std::max(v - b, 0.0f);
    const float half = 0.5f * stamp[6 * 13 + 6];
    std::size_t count = 0;
    for (const float v : stamp) count += v > half;
    // The samples above half the centre value are taken as the area of a disc, whose diameter is
    // the width: 9 samples give about 3.39 pixels.
    widths.push_back(2.0f * std::sqrt(static_cast<float>(count) / 3.14159265f));
  }
  float f = imgops::median_f32(widths);
  if (!std::isfinite(f)) f = 3.0f;
  f = std::min(std::max(f, 1.2f), 10.0f);

  // Confirmation: some star of the cell is detected at the found width.
  const float s = std::max(f / 2.355f, 0.6f);
  // Here s is the Gaussian sigma for width f, not below 0.6: f = 4.71 gives 2. The second blur is
  // 2.5 times wider, so a compact star stands out against it.
  const std::vector<float> g1 = imgops::gaussian_blur(sub, w, h, s);
  const std::vector<float> g2 = imgops::gaussian_blur(sub, w, h, 2.5f * s);
  const std::vector<float> mf5 = imgops::max_filter(g1, w, h, 5);
  const std::vector<float> local = imgops::box_mean(g1, w, h, 9);
  std::vector<float> band(n);
  for (std::size_t i = 0; i < n; ++i) band[i] = g1[i] - local[i];
  const float sigma2 = 1.3f * skymask::sky_mad_sigma(band);
  std::size_t confirmed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(g1[i] == mf5[i] && g1[i] > 5.0f * sigma2)) continue;
    // Any one test confirms a peak: sharp against the wide blur, near the cell's peak, or far
    // above the noise. With sigma2 at 0 the last one accepts each positive peak.
    if (sub[i] - g2[i] > 0.45f * max_num(sub[i], 1e-12f) || cell[i] > 0.6f * cmax || g1[i] > 1e9f * sigma2) ++confirmed;
  }
  return confirmed == 0 ? kNaN : f;
}

std::pair<std::vector<float>, float> fwhm_grid_map(std::span<const float> plane, std::size_t w, std::size_t h,
                                                   std::size_t c) {
  return fwhm_grid_map(plane, w, h, c, fwhm_cell);
}

std::vector<float> noise_sigma_map(std::span<const float> plane, std::size_t w, std::size_t h, float eps) {
  const std::vector<float> r = imgops::box5_residual(plane, w, h);
  // The whole-plane noise plus eps is the reference level that the block noise is then compared
  // with, in place, as a log ratio.
  const float floor = eps + skymask::sky_mad_sigma(r);
  std::vector<float> b = imgops::block_noise_map(r, w, h, 32, false);
  imgops::log_noise_ratio(b, floor);
  return b;
}

namespace {

// Squared distances of at most (h - 1)^2 along the columns in G, row-major; the largest G is "no feature".
template <class G>
std::vector<float> distance_transform_as(std::span<const float> plane, std::size_t w, std::size_t h) {
  constexpr G none = std::numeric_limits<G>::max();
  const std::unique_ptr<G[]> g = platform::large_scratch<G>(w * h);  // filled whole by the first scan
  // Down and up each column, strips of columns side by side. A strip's row is 2 KiB of samples or more:
  // narrower strips leave the column scans waiting on memory (a 4000-wide frame's 128-column strips took a
  // third longer on 4 threads), and a strip's running distances still fit the first-level cache.
  constexpr std::size_t strip = 512;
  par::for_each(0, (w + strip - 1) / strip, 1, [&](std::size_t s) {
    const std::size_t x0 = s * strip, n = std::min(w, x0 + strip) - x0;
    std::vector<G> nearest(n, none);  // distance to the nearest feature above, then below
    G* __restrict near = nearest.data();  // apart from the plane and g: the loops vectorise
    for (std::size_t y = 0; y < h; ++y) {
      const float* __restrict in = plane.data() + y * w + x0;
      G* __restrict col = g.get() + y * w + x0;
      for (std::size_t l = 0; l < n; ++l) {
        // The distance to the last feature grows by one per row (none stays none).
        const G d = in[l] > 0.0f ? G{0} : static_cast<G>(near[l] + (near[l] != none ? 1 : 0));
        near[l] = d;
        col[l] = d;
      }
    }
    // The upward scan must start from none again, or distances left from the downward scan would
    // pass for features below.
    std::fill(nearest.begin(), nearest.end(), none);
    for (std::size_t y = h; y-- > 0;) {
      const float* __restrict in = plane.data() + y * w + x0;
      G* __restrict col = g.get() + y * w + x0;
      for (std::size_t l = 0; l < n; ++l) {
        const G below = in[l] > 0.0f ? G{0} : static_cast<G>(near[l] + (near[l] != none ? 1 : 0));
        near[l] = below;
        const G d = std::min(col[l], below);
        // Keeps the squared distance to the nearer feature: with features in rows 0 and 5, row 3
        // sees 3 above and 2 below and stores 4. The marker none is kept out of the squaring,
        // which would wrap it to a small distance.
        col[l] = d == none ? none : static_cast<G>(d * d);
      }
    }
  });
  std::vector<float> out = platform::large_vector<float>(w * h);
  // sqrt of the small squared distances, looked up rather than taken pixel by pixel (the same values).
  constexpr std::size_t kRoots = std::size_t{1} << 16;
  static const std::vector<float> root = [] {
    std::vector<float> r(kRoots);
    for (std::size_t i = 0; i < kRoots; ++i) r[i] = static_cast<float>(std::sqrt(static_cast<double>(i)));
    return r;
  }();
  par::for_chunks(0, h, par::grain_for(4 * w), [&](std::size_t y0, std::size_t y1) {
    // Each row is the lower envelope of parabolas (x - q)^2 + g. The stack v holds the columns
    // that win somewhere, and z the x from which each one wins.
    std::vector<std::size_t> v(w);
    std::vector<double> z(w + 1), fv(w);  // fv: each stacked site's q^2 + g
    for (std::size_t y = y0; y < y1; ++y) {
      float* dst = out.data() + y * w;
      const G* row = g.get() + y * w;
      std::size_t k = 0;  // number of sites on the stack
      for (std::size_t q = 0; q < w; ++q) {
        const G gv = row[q];
        if (gv == none) continue;
        const double fq = static_cast<double>(q) * static_cast<double>(q) + static_cast<double>(gv);
        double s = -std::numeric_limits<double>::infinity();
        while (k > 0) {
          const std::size_t top = v[k - 1];
          const double ft = fv[k - 1];
          // Where the two parabolas cross: column 0 with g = 0 and column 4 with g = 4 give 20 / 8
          // = 2.5, so x = 2 belongs to column 0 and x = 3 to column 4.
          s = (fq - ft) / (2.0 * (static_cast<double>(q) - static_cast<double>(top)));
          // The new site overtakes the top one before that one starts to win, so the top is hidden
          // and dropped. The first site starts at minus infinity and is never dropped.
          if (s <= z[k - 1]) {
            --k;
            s = -std::numeric_limits<double>::infinity();
          } else {
            break;
          }
        }
        v[k] = q;
        z[k] = s;
        fv[k] = fq;
        ++k;
      }
      // One feature gives its column a distance in every row, so an empty stack means the whole
      // plane has none.
      if (k == 0) {
        std::fill(dst, dst + w, std::numeric_limits<float>::infinity());
        continue;
      }
      // Both x and the starts in z rise, so j only moves forward and the row takes linear time.
      std::size_t j = 0;
      for (std::size_t x = 0; x < w; ++x) {
        while (j + 1 < k && z[j + 1] < static_cast<double>(x)) ++j;
        const std::size_t d = x > v[j] ? x - v[j] : v[j] - x;
        const std::uint64_t d2 = static_cast<std::uint64_t>(row[v[j]]) + static_cast<std::uint64_t>(d) * d;
        dst[x] = d2 < kRoots ? root[d2] : static_cast<float>(std::sqrt(static_cast<double>(d2)));
      }
    }
  });
  return out;
}

}  // namespace

std::vector<float> distance_transform(std::span<const float> plane, std::size_t w, std::size_t h) {
  // The largest column distance here is 65534, whose square still fits 32 bits below the none
  // marker; taller planes need the 64-bit type.
  if (h <= 65535) return distance_transform_as<std::uint32_t>(plane, w, h);
  return distance_transform_as<std::uint64_t>(plane, w, h);
}

}  // namespace quillan::dbpipe
