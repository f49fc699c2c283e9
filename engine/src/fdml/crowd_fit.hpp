// The crowded-field fit: takes the residual light of faint, densely packed stars that a star-removal
// network left in place out of its starless planes. An empirical profile of the frame's isolated stars is
// fitted, one non-negative amplitude per star and plane, to the starless light above the local background;
// the fitted stars are subtracted where the crowding weight says the field is crowded, never below the
// local background and never above the starless value. Two rounds: the second detects again in the cleaned
// planes and refits every star found so far.
//
// Planes are f32, row-major, width x height. Results do not depend on the number of threads: the model is
// rendered in bands, even bands then odd bands, each band's stars in list order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fdml/crowd.hpp"

namespace quillan::crowd {

using Plane = std::vector<float>;

// One fitted star: its peak pixel and the sub-pixel offset of its centre, each in [-1.5, 1.5].
struct CrowdStar {
  std::uint64_t row = 0, col = 0;
  float dy = 0.0f, dx = 0.0f;
};

// The window half-size of every star: max(6, round-half-away(2.5 fwhm)) (6 for a NaN fwhm).
std::size_t crowd_window_half(float fwhm);

// Centroids on the mean residual Rm: the 41 x 41 stamp centroid when r is 20, else the light centre of
// the 29 offsets within radius 3 (negative and NaN values count as 0).
std::vector<CrowdStar> crowd_centroids(std::span<const std::uint64_t> pixels, std::span<const float> rm,
                                       std::size_t width, std::size_t height, std::size_t r);

// The repaired planes; a copy of the starless planes when fewer than 8 peaks of the crowding weight reach
// significance 10, no star profile can be built, or no crowding weight is positive. `crowding` may be
// nullptr (it is computed from the input planes then); `bright_mask` (bit 0) switches the shape test on.
// QUILLAN_FDML_CROWD_PROF (set, any value) prints the step and iteration lines on standard error.
// With `sky`, the fit's own backgrounds (quantile 0.2) come from trackers that also follow quantile 0.5; when
// the second round runs, `sky` receives them with the planes they last tracked (the second round's starting
// planes), so that the caller gets the median background of the fitted planes by tracking them once more.
struct FitSky {
  std::vector<SkyTracker> trackers;  // one per plane, quantiles 0.2 and 0.5
  std::vector<Plane> tracked;        // what each tracker last read
};
std::vector<Plane> crowd_fit(std::span<const Plane> starless, std::span<const std::span<const float>> input,
                             std::size_t width, std::size_t height, float fwhm, const CrowdWeight* crowding,
                             const std::vector<std::uint8_t>* bright_mask, FitSky* sky = nullptr);

}  // namespace quillan::crowd
