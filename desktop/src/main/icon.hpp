#pragma once
// The app's 256 x 256 RGBA icon, a PNG embedded in the executable.
#include <cstdint>
#include <span>

namespace brevant::icon {

std::span<const std::uint8_t> png();

}  // namespace brevant::icon
