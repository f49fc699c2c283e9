// The halo law of one bright star: a radial core profile per colour plane (the star itself) and a smooth
// angular model of what surrounds it, fitted from the star's ray samples.
//
// Geometry: radius k is k pixels (k = 0 .. n - 1); direction i of the 96-direction fan lies at i * 3.75
// degrees (0 along increasing column, 90 along increasing row); sector j (0 .. 11) groups the directions
// 8j .. 8j + 7 and stands at 15 + 30j degrees. All values are f32 plane values unless stated.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quillan::fdml::halolaw {

inline constexpr std::size_t kDirections = 96;
inline constexpr std::size_t kSectors = 12;

using SectorValues = std::array<float, kSectors>;

// The fitted model of one star. Every list has one entry per plane, in plane order.
struct HaloLaw {
  std::vector<std::vector<float>> core;                // per plane, n values per radius; never rises outward
  std::vector<float> inner_level;                      // per plane, what remains after the core in r_in .. 1.5 r_in
  std::vector<SectorValues> rim_sectors;               // per plane, the angular model at radius ceil(r_in)
  std::vector<std::vector<SectorValues>> halo_sectors; // per plane, per radius, the smoothed angular model
  float r_in = 0.0f;   // px: star_radius + 2 width, inner radius of the halo zone
  float r_ext = 0.0f;  // px: outer radius of the core's influence (at most r_max)
  bool angular = false;  // star_radius >= 4: apply the angular model beyond r_in
};

// What the fit reads. P = plane_samples.size() planes; n = radial_profiles[0].size() radii.
struct LawInputs {
  std::span<const std::vector<float>> plane_samples;    // per plane n * 96 ray samples, radius-major
  std::span<const float> sample_angles;                 // the 96 direction angles, radians
  std::span<const std::vector<float>> radial_profiles;  // per plane n values: the all-direction profile
  std::span<const float> spike_angles;                  // radians; each masks its direction and the opposite one
  float star_radius = 0.0f;  // px, the saturated core radius: scale of the unit profile
  float r_max = 0.0f;        // px, outer radius of the fit
  float width = 0.0f;        // px, the frame's FWHM
  float noise = 0.0f;        // the stage noise level
  float base_level = 0.0f;   // level the halo must stand above
  float top_level = 0.0f;    // reference for the relative significance test
  std::span<const float> unit_profile;                  // sampled every 0.1 scale radii, at least 2 values
  std::span<const std::vector<float>> cap_profiles;     // per plane n values: upper bound of the core
  bool confirmed = false;    // waives the relative significance test
};

// The law, or nothing when the star shows no usable halo: r_max <= 1.5 r_in + 4, no plane, fewer than 8
// usable radii, fewer than 6 distinct fit radii, or a halo that is not significant. Runs on the calling
// thread. Lists shorter than stated above are programming errors that stop the engine.
std::optional<HaloLaw> fit_halo_law(const LawInputs& in);

// The unit profile read at x scale radii (linear interpolation, position clamped to the list).
float profile_at(std::span<const float> profile, float x);

// Lower median of the non-NaN values; NaN when none.
float median_non_nan(std::span<const float> values);

}  // namespace quillan::fdml::halolaw
