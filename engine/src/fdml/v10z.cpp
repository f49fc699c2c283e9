/*
 * Three independent helpers over row-major float planes, sharing no state between calls. The
 * sampler walks a coarse grid serially, so its output order is fixed. The mask is a 9 x 9 erosion
 * split into a horizontal and a vertical pass, and both it and the mean spread their work over the
 * pool, each task writing only its own rows or pixels.
 */
#include "fdml/v10z.hpp"

#include <cmath>
#include <limits>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/skymask.hpp"

namespace quillan::v10z {

std::vector<float> sky_samples_strided(std::span<const float> plane, std::size_t w, std::size_t h,
                                       std::size_t step) {
  const skymask::SkyFlags flags = skymask::active_sky_mask(w * h);
  std::vector<float> out;
  for (std::size_t y = 0; y < h; y += step)
    for (std::size_t x = 0; x < w; x += step) {
      const std::size_t i = y * w + x;
      // Only the lowest bit of a flag decides; without an active mask every grid pixel is kept.
      if (!flags || ((*flags)[i] & 1)) out.push_back(plane[i]);
    }
  return out;
}

std::vector<std::uint8_t> valid_interior_mask(std::span<const std::span<const float>> planes, std::size_t w,
                                              std::size_t h) {
  const std::size_t n = w * h;
  std::vector<std::uint8_t> out(n, 0);
  if (planes.empty() || w < 9 || h < 9) return out;
  // Per row, 1 at x where the pixels x - 4 .. x + 4 all hold data; then the nine rows around each pixel.
  std::vector<std::uint8_t> across(n, 0);
  par::for_chunks(0, h, par::grain_for(w * planes.size()), [&](std::size_t y0, std::size_t y1) {
    std::vector<std::uint8_t> finite(w), positive(w);
    for (std::size_t y = y0; y < y1; ++y) {
      // Data: every plane finite and the largest value positive, i.e. one of the finite values positive.
      std::fill(finite.begin(), finite.end(), std::uint8_t{1});
      std::fill(positive.begin(), positive.end(), std::uint8_t{0});
      for (const auto& p : planes) {
        const float* row = p.data() + y * w;
        for (std::size_t x = 0; x < w; ++x) {
          // False for NaN as well as for both infinities, since a comparison with NaN fails.
          finite[x] &= static_cast<std::uint8_t>(std::fabs(row[x]) <= std::numeric_limits<float>::max());
          positive[x] |= static_cast<std::uint8_t>(row[x] > 0.0f);
        }
      }
      std::size_t run = 0;  // pixels with data ending at x
      std::uint8_t* dst = across.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) {
        run = finite[x] & positive[x] ? run + 1 : 0;
        // A run of 9 ending at x covers x - 8 .. x, whose centre is x - 4: at x = 8 it sets column
        // 4. The outer four columns stay 0.
        if (x >= 8) dst[x - 4] = run >= 9 ? 1 : 0;
      }
    }
  });
  // Needs the finished horizontal pass, as it reads rows y - 4 .. y + 4; h >= 9 keeps h - 4 from
  // wrapping.
  par::for_each(4, h - 4, par::grain_for(w * 9), [&](std::size_t y) {
    std::uint8_t* dst = out.data() + y * w;
    std::copy_n(across.data() + (y - 4) * w, w, dst);
    for (std::size_t r = y - 3; r <= y + 4; ++r) {
      const std::uint8_t* src = across.data() + r * w;
      for (std::size_t x = 0; x < w; ++x) dst[x] &= src[x];
    }
  });
  return out;
}

std::vector<float> mean_of_planes(std::span<const std::span<const float>> planes, std::size_t n, float divisor) {
  std::vector<float> out(n);
  par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t i) {
    // Negative zero is the exact additive identity: starting at +0 would turn a sum of -0 values
    // into +0.
    float s = -0.0f;
    for (const auto& p : planes) s += p[i];
    out[i] = s / divisor;
  });
  return out;
}

}  // namespace quillan::v10z
