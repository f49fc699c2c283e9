// The run's sky mask as process-wide sky flags, and the sky statistics that honour it.
//
// While a pipeline run is under way its sky flags (one byte per pixel, bit 0 = sky) sit in one slot;
// every sky statistic of a plane of exactly that many pixels samples sky pixels only. A plane of any other
// size (a grid, a crop, a block) sees no mask and uses all pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace quillan::skymask {

// Immutable flags shared by reference counting; a handle stays valid after the slot changes.
using SkyFlags = std::shared_ptr<const std::vector<std::uint8_t>>;

// Stores `flags` (nullptr clears the slot); the previous handle is released.
void set_active_sky_mask(SkyFlags flags);
// The stored flags when they hold exactly n bytes, else nullptr.
SkyFlags active_sky_mask(std::size_t n);

// The values at sky pixels (a new sequence, maybe empty), or the plane itself when no mask applies.
struct SkyValues {
  std::vector<float> owned;
  std::span<const float> view;  // the plane itself, or `owned`
  bool masked = false;          // true when `view` is `owned`
};
SkyValues sky_values(std::span<const float> plane);

// 1.4826 * median |v - median(v)| of the sky values; NaN for an empty sample.
float sky_mad_sigma(std::span<const float> plane);
// As sky_mad_sigma on at most 4,000,000 samples: a stride above that count, or in the seeded star-fix mode
// 4,000,000 draws of MT19937 seeded with 1001 on every call.
float sky_mad_sigma_sampled(std::span<const float> plane);

// The robust sigma of a sample that may be reordered (median, absolute deviations, median * 1.4826).
float mad_sigma_in_place(std::vector<float>& sample);

}  // namespace quillan::skymask
