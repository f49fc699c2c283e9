// The roundness of a star's bright core.
#pragma once

#include <cstddef>
#include <span>

namespace quillan::halolaw {

// sqrt(minor / major) of the value-weighted second moments of the 4-connected patch above half the peak
// (over the window's 20 % level) in the window of rows trunc(y) - 20 .. + 20 and columns likewise, cut at
// the frame: the patch under the star's pixel, else the largest (the first met among equal sizes). 1.0 when
// nothing lies above the half level. The centre is clamped into the frame first (a NaN coordinate reads 0),
// so any position gives a window.
double core_axis_ratio(std::span<const float> plane, std::size_t width, std::size_t height, float y, float x);

}  // namespace quillan::halolaw
