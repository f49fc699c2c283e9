// Star statistics of the star maps: seeded permutations, the FWHM bootstrap and per-star shape records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillan::starfix {

// A permutation of 0 .. n - 1 from MT19937 (standard seeding): for j = 0 .. n - 2 swap j and
// j + draw mod (n - j). n >= 2 (fewer is a programming error that stops the engine).
std::vector<std::uint64_t> mt_permutation(std::size_t n, std::uint32_t seed);

// The frame's FWHM in pixels from the half-maximum diameters of up to 600 candidates drawn with seed 7
// (histogram mode; below 4.5 px gives 3.0); none with fewer than 5 candidates. Masks are one byte per pixel
// (bit 0 read); value and noise are planes of the frame.
std::optional<float> starfix_histogram_mode(std::span<const float> plane, std::span<const std::uint8_t> exclusion,
                                            std::size_t width, std::size_t height,
                                            std::span<const std::uint8_t> candidates, std::span<const float> value,
                                            std::span<const float> noise, float fwhm_guess, float factor);

struct StarShapeStats {
  double diameter = 0;           // 2 sqrt(n / pi) of the quarter-maximum region
  double axis_ratio = 0;         // sqrt(minor / major) of its second moments
  float peak = 0;                // stamp centre above the local background
  std::uint8_t touches_border = 0;
  std::uint8_t extended = 0;     // 4 sqrt(minor) > 2 rs
  std::uint8_t second_peak = 0;  // another maximum farther than rs from the centre
};

// One record per star pixel index from its (2R + 1)^2 stamp; every star lies at least R pixels inside the
// frame (a star closer to an edge is a programming error that stops the engine). ri2 and ro2 bound the
// background annulus (squared radii), rs is the separation radius.
std::vector<StarShapeStats> starfix_star_stats(std::span<const std::uint64_t> stars, std::span<const float> plane,
                                               std::size_t width, std::size_t half, float ri2, float ro2, float rs);

}  // namespace quillan::starfix
