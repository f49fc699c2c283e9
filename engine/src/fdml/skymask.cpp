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
  out.view = out.owned;
  out.masked = true;
  return out;
}

namespace {

// The element at position (n - 1) / 2 of the IEEE total order (imgops::median_f32's value), found on large
// samples by two passes of 16-bit key histograms, each counted in fixed chunks on the pool.
float median_large(std::span<const float> v) {
  if (v.size() < (std::size_t{1} << 16)) {
    std::vector<float> copy(v.begin(), v.end());
    return imgops::median_f32(copy);
  }
  const auto key = [](float f) { return static_cast<std::uint32_t>(imgops::total_key(f)) ^ 0x80000000u; };
  constexpr std::size_t kChunk = std::size_t{1} << 20, kBins = std::size_t{1} << 16;
  const std::size_t chunks = (v.size() + kChunk - 1) / kChunk;
  std::vector<std::uint64_t> counts(chunks * kBins);
  std::size_t rank = (v.size() - 1) / 2;
  std::uint32_t high = 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::fill(counts.begin(), counts.end(), 0);
    par::for_each(0, chunks, 1, [&](std::size_t c) {
      std::uint64_t* h = counts.data() + c * kBins;
      const std::size_t end = std::min(v.size(), (c + 1) * kChunk);
      for (std::size_t i = c * kChunk; i < end; ++i) {
        const std::uint32_t k = key(v[i]);
        if (pass == 0) ++h[k >> 16];
        else if ((k >> 16) == high) ++h[k & 0xFFFFu];
      }
    });
    std::size_t bin = 0;
    for (;; ++bin) {
      std::uint64_t n = 0;
      for (std::size_t c = 0; c < chunks; ++c) n += counts[c * kBins + bin];
      if (rank < n) break;
      rank -= n;
    }
    high = pass == 0 ? static_cast<std::uint32_t>(bin) : (high << 16) | static_cast<std::uint32_t>(bin);
  }
  const std::uint32_t k = high ^ 0x80000000u;
  return std::bit_cast<float>(static_cast<std::int32_t>(k) < 0 ? k ^ 0x7FFFFFFFu : k);
}

}  // namespace

float mad_sigma_in_place(std::vector<float>& v) {
  if (v.empty()) return std::bit_cast<float>(std::uint32_t{0x7FC00000});
  const float med = median_large(v);
  par::for_each(0, v.size(), std::size_t{1} << 16, [&](std::size_t i) { v[i] = std::fabs(v[i] - med); });
  return median_large(v) * 1.4826f;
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
    std::mt19937 gen(1001);
    sample.resize(kMaxSamples);
    for (std::size_t d = 0; d < kMaxSamples; ++d) sample[d] = v[gen() % c];
  } else {
    const std::size_t step = (c + kMaxSamples - 1) / kMaxSamples;
    sample.reserve((c + step - 1) / step);
    for (std::size_t i = 0; i < c; i += step) sample.push_back(v[i]);
  }
  return mad_sigma_in_place(sample);
}

}  // namespace quillan::skymask
