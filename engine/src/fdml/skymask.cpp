/*
 * Estimates the spread of a plane's values as a scaled median absolute deviation. One process-wide
 * mask, swapped under a lock, picks the pixels that count, so it must be set before the estimate
 * is asked for. Values are gathered first, then reduced in a scratch vector that the reduction
 * overwrites.
 */
#include "fdml/skymask.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "options.hpp"

namespace quillan::skymask {

namespace {

struct Slot {
  std::shared_mutex lock;
  SkyFlags flags;
};
Slot& slot() {
  static Slot s;
  return s;
}

constexpr std::size_t kMaxSamples = 4'000'000;

}  // namespace

void set_active_sky_mask(SkyFlags flags) {
  // Declared outside the locked block so that the previous mask is let go only after the lock is
  // released.
  SkyFlags old;
  {
    std::unique_lock guard(slot().lock);
    old = std::exchange(slot().flags, std::move(flags));
  }
}

SkyFlags active_sky_mask(std::size_t n) {
  SkyFlags f;
  {
    std::shared_lock guard(slot().lock);
    f = slot().flags;
  }
  // A mask of another size counts as none, so the caller falls back to the whole plane.
  if (f && f->size() == n) return f;
  return nullptr;
}

SkyValues sky_values(std::span<const float> plane) {
  SkyValues out;
  const SkyFlags flags = active_sky_mask(plane.size());
  if (!flags) {
    out.view = plane;
    return out;
  }
  for (std::size_t i = 0; i < plane.size(); ++i)
    if ((*flags)[i] & 1) out.owned.push_back(plane[i]);
  // Taken after the last push_back, because growth would move the buffer under the view.
  out.view = out.owned;
  out.masked = true;
  return out;
}

// For 1, 2, 3, 4, 100 the median is 3, the deviations 2, 1, 0, 1, 97, their median 1 and the
// result 1.4826. Empty input gives NaN.
float mad_sigma_in_place(std::vector<float>& v) {
  if (v.empty()) return std::bit_cast<float>(std::uint32_t{0x7FC00000});
  const float med = imgops::median_large(v);
  par::for_each(0, v.size(), std::size_t{1} << 16, [&](std::size_t i) { v[i] = std::fabs(v[i] - med); });
  return imgops::median_large(v) * 1.4826f;
}

float sky_mad_sigma(std::span<const float> plane) {
  SkyValues s = sky_values(plane);
  std::vector<float> v = s.masked ? std::move(s.owned) : std::vector<float>(s.view.begin(), s.view.end());
  return mad_sigma_in_place(v);
}

float sky_mad_sigma_sampled(std::span<const float> plane) {
  const SkyValues s = sky_values(plane);
  const std::span<const float> v = s.view;
  const std::size_t c = v.size();
  std::vector<float> sample;
  if (c <= kMaxSamples) {
    sample.assign(v.begin(), v.end());
  } else if (options::starfix_mode()) {
    // The draws in order on this thread, the reading of the drawn values (scattered over the plane) on the pool.
    std::mt19937 gen(1001);
    std::vector<std::mt19937::result_type> draws(kMaxSamples);
    for (auto& d : draws) d = gen();
    sample.resize(kMaxSamples);
    par::for_each(0, kMaxSamples, std::size_t{1} << 15, [&](std::size_t d) { sample[d] = v[draws[d] % c]; });
  } else {
    // Rounded up to keep within the cap: 10,000,000 values give step 3 and 3,333,334 samples.
    const std::size_t step = (c + kMaxSamples - 1) / kMaxSamples;
    sample.reserve((c + step - 1) / step);
    for (std::size_t i = 0; i < c; i += step) sample.push_back(v[i]);
  }
  return mad_sigma_in_place(sample);
}

}  // namespace quillan::skymask
