/*
 * Finds star peaks in a frame, turns their density into a smooth crowding weight, and picks out
 * the peaks that stand alone. The planes are averaged into one luminance plane, whose peaks are
 * listed in ascending pixel order; the weight map counts them in blocks, and the isolation test
 * relies on that order for its binary searches. A separate rank filter and the disc-shaped
 * footprint that can feed it complete the set. Work is split by rows or index ranges, so that
 * threads write to separate elements.
 */
#include "fdml/crowd.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "platform.hpp"
#include "fdml/skymask.hpp"
#include "fdml/v10z.hpp"
#include "options.hpp"

namespace quillan::crowd {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

using imgops::max_num;
using imgops::min_num;

}  // namespace

// ---- star peaks and crowding -------------------------------------------------------------------------

std::vector<StarPeak> star_peak_map(std::span<const float> lum, std::size_t width, std::size_t height, float k) {
  const std::size_t n = width * height;
  // Each difference is written over the plane it was last read from, so no frame-sized buffer is made for it.
  // The band-pass and the fine residual, with their noise maps, are made side by side.
  std::vector<float> bp, n64, fine, n16;
  float lvl = 0.0f, m16 = 0.0f;
  // The two tasks write separate variables, so they need no lock; z is formed only after both have
  // finished.
  par::invoke(
      [&] {
        bp = imgops::gaussian_blur(lum, width, height, 1.6f);
        {
          // The wide blur lives in its own scope so that its memory is released before the noise
          // maps are made. Subtracting it removes the slowly varying background.
          const std::vector<float> b80 = imgops::gaussian_blur(lum, width, height, 8.0f);
          par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t i) { bp[i] = bp[i] - b80[i]; });
        }
        n64 = imgops::block_noise_map(bp, width, height, 64, false);
        std::vector<float> s64 = v10z::sky_samples_strided(n64, width, height, 8);
        // A low quantile of the block noise stands for quiet sky, little affected by blocks full
        // of stars.
        lvl = imgops::quantile_f32(s64, 0.1f);
      },
      [&] {
        fine = imgops::box_mean(lum, width, height, 3);
        par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t i) { fine[i] = lum[i] - fine[i]; });
        n16 = imgops::block_noise_map(fine, width, height, 16, false);
        std::vector<float> s16 = v10z::sky_samples_strided(n16, width, height, 8);
        // The floor keeps the division by m16 below from hitting zero.
        m16 = max_num(imgops::median_f32(s16), 1e-9f);
      });
  std::vector<float> z = std::move(fine);
  par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t i) {
    // Stars inflate the block noise, so it is capped at 1.5 times the quiet level, but fine-scale
    // noise can raise it again. With lvl = 2 and n64 = 5 the cap gives 3; where n16 is twice m16
    // the second term is 4 and wins.
    const float noise = max_num(min_num(n64[i], 1.5f * lvl), (lvl * n16[i]) / m16);
    z[i] = bp[i] / noise;
  });
  const imgops::SeparableKernel k1 = imgops::separable_kernel(1.0f, width, height);
  const imgops::SeparableKernel k3 = imgops::separable_kernel(3.0f, width, height);
  const skymask::SkyFlags flags = skymask::active_sky_mask(n);
  // One list per row lets threads append without sharing, and joining them in row order gives
  // ascending pixel indices however the work was scheduled.
  std::vector<std::vector<StarPeak>> rows(height);
  par::for_each(0, height, par::grain_for(width * 4), [&](std::size_t row) {
    for (std::size_t col = 0; col < width; ++col) {
      const std::size_t i = row * width + col;
      const float zi = z[i];
      if (zi < k) continue;
      // With a sky mask active, only pixels with the lowest flag bit set can be peaks.
      if (flags && !((*flags)[i] & 1)) continue;
      bool rejected = false;
      // Only a strictly greater value in the 5 x 5 neighbourhood rejects a pixel, so equal
      // neighbouring maxima can both stay.
      for (std::size_t y = row >= 2 ? row - 2 : 0; y < std::min(height, row + 3) && !rejected; ++y)
        for (std::size_t x = col >= 2 ? col - 2 : 0; x < std::min(width, col + 3); ++x)
          if (z[y * width + x] > zi) {
            rejected = true;
            break;
          }
      if (rejected) continue;
      // A star keeps much of its signal at the finest scale while a broad blob does not. The two
      // kernels are evaluated only at pixels that passed the earlier tests, which is cheaper than
      // blurring the whole frame.
      const float small = imgops::convolve_at(k1, lum, width, height, col, row) -
                          imgops::convolve_at(k3, lum, width, height, col, row);
      if (!(small >= 0.45f * bp[i])) continue;
      rows[row].push_back({i, zi});
    }
  });
  std::vector<StarPeak> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

std::vector<float> crowd_weight_map(std::span<const StarPeak> peaks, std::size_t width, std::size_t height,
                                    float fwhm) {
  // Rounded up, so a width of 100 gives two blocks and the last one is only partly filled.
  const std::size_t bw = (width + 63) / 64, bh = (height + 63) / 64;
  std::vector<float> counts(bw * bh, 0.0f);
  for (const StarPeak& p : peaks) {
    const std::size_t row = p.pixel / width, col = p.pixel % width;
    counts[(row / 64) * bw + col / 64] += 1.0f;
  }
  const float lc = max_num(fwhm, 1.0f);
  // The number of fwhm-sized squares in a 64 x 64 block, so the density is in peaks per star area:
  // a fwhm of 4 gives 256.
  const float q = 4096.0f / (lc * lc);
  for (float& c : counts) c = c / q;
  std::vector<float> g = imgops::box_mean(counts, bw, bh, 3);
  bool any = false;
  for (float& v : g) {
    // The ramp runs from 0 at a density of 0.012 to 1 at 0.020. With a fwhm of 4 and four peaks in
    // each block around, 4 / 256 = 0.0156 gives about 0.45.
    v = imgops::clamp_pass_nan((v - 0.012f) / 0.008f, 0.0f, 1.0f);
    any = any || v > 0.0f;
  }
  std::vector<float> out(width * height, 0.0f);
  if (!any) return out;
  // Block-centre alignment, the rule of resize_bilinear from bw x bh to 64 bw x 64 bh, read at the frame's pixels.
  auto taps = [](std::size_t cells, std::size_t count) {
    // The scale is 1/64, and the half-pixel shifts put block centres between pixels 31 and 32, 95
    // and 96, and so on. The clamp at 0 holds the weight constant before the first centre.
    const float s = static_cast<float>(cells) / static_cast<float>(64 * cells);
    return imgops::linear_taps(count, cells, [s](std::size_t i) { return std::max(s * (static_cast<float>(i) + 0.5f) - 0.5f, 0.0f); });
  };
  imgops::interpolate(g, bw, taps(bw, width), taps(bh, height), out);
  return out;
}

CrowdWeight crowd_weight_from_plane(std::span<const std::span<const float>> planes, std::size_t width,
                                    std::size_t height, float fwhm) {
  const std::size_t n = width * height;
  std::vector<float> lum = platform::large_vector<float>(n);
  // At least one plane is needed, as the sum is divided by this count.
  const float count = static_cast<float>(planes.size());
  par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t i) {
    float s = 0.0f;
    for (const auto& p : planes) s += p[i];
    lum[i] = s / count;
  });
  CrowdWeight cw;
  cw.peaks = star_peak_map(lum, width, height, 5.0f);
  cw.weight = crowd_weight_map(cw.peaks, width, height, fwhm);
  return cw;
}

// The neighbours must be in ascending order, as star_peak_map returns them, or the binary searches
// miscount. The result keeps the order of the candidates.
std::vector<std::uint64_t> select_isolated_stars(std::span<const StarPeak> candidates,
                                                 std::span<const std::uint64_t> neighbours,
                                                 std::span<const std::span<const float>> planes, std::size_t width,
                                                 std::size_t height) {
  const float limit = options::saturation_threshold();
  // Bytes rather than vector<bool>, whose packed bits could not be written from several threads at
  // once.
  std::vector<std::uint8_t> keep(candidates.size(), 0);
  par::for_each(0, candidates.size(), 256, [&](std::size_t c) {
    const StarPeak& p = candidates[c];
    const std::size_t row = p.pixel / width, col = p.pixel % width;
    if (!(p.z < 60.0f)) return;
    // Leaves columns 21 to 79 of a frame 100 wide, which also keeps row - 12 and col - 12 from
    // wrapping below zero.
    if (!(row >= 21 && row + 20 < height && col >= 21 && col + 20 < width)) return;
    // The brightest plane decides, so saturation in a single channel is enough to drop the star.
    float mx = -kInf;
    for (const auto& pl : planes) mx = max_num(mx, pl[p.pixel]);
    if (!(mx < limit)) return;
    std::size_t count = 0;
    for (std::size_t r = row - 12; r < std::min(height, row + 13); ++r) {
      // Each row of the 25 x 25 window is one index range: at width 100, row 30 and column 40
      // start with 1828 up to but not including 1853.
      const std::uint64_t lo = r * width + (col - 12), hi = r * width + std::min(width, col + 13);
      count += static_cast<std::size_t>(std::lower_bound(neighbours.begin(), neighbours.end(), hi) -
                                        std::lower_bound(neighbours.begin(), neighbours.end(), lo));
    }
    // Allows for the candidate's own entry in the list.
    if (count <= 1) keep[c] = 1;
  });
  std::vector<std::uint64_t> out;
  for (std::size_t c = 0; c < candidates.size(); ++c)
    if (keep[c]) out.push_back(candidates[c].pixel);
  return out;
}

// ---- footprint rank filter ---------------------------------------------------------------------------

std::vector<float> footprint_rank_filter(std::span<const float> plane, std::size_t width, std::size_t height,
                                         std::span<const std::pair<std::int64_t, std::int64_t>> footprint,
                                         std::size_t rank) {
  const std::size_t n = footprint.size();
  // Also stops an empty footprint, for which no rank is valid.
  if (rank >= n) {
    std::fprintf(stderr, "starhush: internal error: footprint rank %zu of %zu offsets\n", rank, n);
    std::abort();
  }
  const auto W = static_cast<std::int64_t>(width), H = static_cast<std::int64_t>(height);
  std::vector<float> out = platform::large_vector<float>(width * height);
  par::for_chunks(0, height, par::grain_for(width * n), [&](std::size_t r0, std::size_t r1) {
    // Each chunk has its own buffer, refilled for every pixel, so nth_element may reorder it
    // freely.
    std::vector<std::int32_t> keys(n);
    for (std::size_t row = r0; row < r1; ++row)
      for (std::size_t col = 0; col < width; ++col) {
        for (std::size_t j = 0; j < n; ++j) {
          // Offsets are (row, column) pairs. Those that leave the frame read the nearest edge
          // pixel, which can then count several times.
          const std::int64_t y = std::clamp<std::int64_t>(static_cast<std::int64_t>(row) + footprint[j].first, 0, H - 1);
          const std::int64_t x = std::clamp<std::int64_t>(static_cast<std::int64_t>(col) + footprint[j].second, 0, W - 1);
          keys[j] = imgops::total_key(plane[static_cast<std::size_t>(y * W + x)]);
        }
        std::int32_t k;
        // The extreme ranks need only a plain scan instead of a partial sort.
        if (rank == n - 1) k = *std::max_element(keys.begin(), keys.end());
        else if (rank == 0) k = *std::min_element(keys.begin(), keys.end());
        else {
          std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(rank), keys.end());
          k = keys[rank];
        }
        const auto b = static_cast<std::uint32_t>(k);
        // Turns the key back into float bits: for a negative key the lower 31 bits are flipped, so
        // 0xC07FFFFF returns to 0xBF800000, which is -1.0.
        out[row * width + col] = std::bit_cast<float>(k < 0 ? b ^ 0x7FFFFFFFu : b);
      }
  });
  return out;
}

RankFootprint cluster_rank_footprint(float fwhm) {
  // A fwhm of 3 gives e = 7 and a disc of radius 3 with 29 offsets. The side is forced odd so that
  // the disc has a centre pixel.
  const std::size_t e = imgops::to_size_saturating(std::trunc(2.5f * fwhm));
  const std::size_t side = e | 1;
  const auto half = static_cast<std::int64_t>(e / 2);
  const float r2 = static_cast<float>((side / 2) * (side / 2));
  RankFootprint fp;
  for (std::int64_t dy = -half; dy <= half; ++dy)
    for (std::int64_t dx = -half; dx <= half; ++dx)
      if (static_cast<float>(dy * dy + dx * dx) <= r2) fp.offsets.emplace_back(dy, dx);
  const std::size_t n = fp.offsets.size();
  // For 29 offsets this is round(5.6) = 6, a low rank that leans towards the background. The
  // centre offset is always present, so n - 1 cannot wrap.
  fp.rank = std::min(n - 1, static_cast<std::size_t>(std::round(0.2 * static_cast<double>(n - 1))));
  return fp;
}

}  // namespace quillan::crowd
