// The frame's median radial star profile and the 41 x 41 stamp helpers it is built from.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

namespace quillan::fdml::starmap {

using Stamp = std::array<float, 41 * 41>;
// Element k: the relative brightness at radius k / 2 px; 1 at 0, never rising, 0 from 18 px on.
using StarProfile = std::array<float, 41>;

// The 41 x 41 window centred on (row, col), coordinates clamped into the plane (edge pixels repeat).
Stamp stamp41(std::span<const float> plane, std::size_t width, std::size_t height, std::size_t row, std::size_t col);
// The median of the 520 stamp elements 14 to 19 px from the centre.
float stamp_background(std::span<const float> stamp);
// (dy, dx) of the light centre of the central 5 x 5 from the stamp centre, each clamped to [-1, 1].
std::pair<float, float> stamp_centroid(std::span<const float> stamp);

// The median profile of up to 400 of the stars (pixel indices): the first 400, or a sample with seed 1004
// in the seeded star-fix mode. None for fewer than 8 stars or no light in the core.
std::optional<StarProfile> median_star_profile(std::span<const float> plane, std::size_t width, std::size_t height,
                                               std::span<const std::size_t> stars);

}  // namespace quillan::fdml::starmap
