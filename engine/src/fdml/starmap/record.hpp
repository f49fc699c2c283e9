// The records of a frame's star maps: the per-pixel maps, the star lists and the bright-star table that
// the star maps builder fills and the pre and post stages read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillan::fdml::starmap {

using Plane = std::vector<float>;

// One diffraction spike of a bright star: it runs along (sin angle, cos angle) in (row, column).
struct Spike {
  std::size_t star = 0;  // index into the BrightStars lists
  float angle = 0.0f;    // radians
  float length = 0.0f;   // px
};

// Parallel lists over the selected bright stars.
struct BrightStars {
  std::vector<float> y;
  std::vector<float> x;
  std::vector<float> radius;              // disc radius, at most 320
  std::vector<Spike> spikes;              // grouped by star, ascending
  std::vector<std::uint8_t> wide;         // wide and not trimmed
  std::vector<std::uint8_t> crowded;      // filled by the remove_bright pre stage on its own copy
  std::vector<float> scale;               // max(blob radius at the peak, 1)
  std::vector<float> spike_radius;        // spike extent radius, 0 when none
  std::vector<std::uint8_t> star_class;   // 1 = the radius was trimmed by the halo search
};

struct StepTiming {
  std::string label;
  double seconds = 0.0;
};

struct StarMaps {
  Plane disc_mask;     // soft mask of star discs, halos and spike lines, in [0, 1]
  Plane sat_dilated;   // the refined saturation mask grown by a 5 x 5 maximum (0 or 1)
  std::vector<std::array<float, 3>> fragment_discs;  // (y, x, radius)
  std::vector<std::array<float, 4>> guard_discs;     // (y, x, inner, outer)
  std::vector<std::array<float, 2>> nebula_members;  // (y, x)
  std::vector<StepTiming> timings;
  std::optional<BrightStars> bright;
  std::optional<std::string> note;
  std::size_t star_count = 0;
  std::size_t measured_count = 0;
  float fwhm = 3.0f;
  float sigma = 0.0f;
  float clip_level = 1.0f;
  bool fw_boot = false;
};

// The result of one detection scale: peak flags, the band-passed signal and the local noise it was
// tested against; one value per pixel each.
struct Detection {
  std::vector<std::uint8_t> flags;
  Plane diff;
  Plane noise;
};

}  // namespace quillan::fdml::starmap
