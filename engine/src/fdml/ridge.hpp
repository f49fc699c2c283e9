// The ridge background of a star-removed result and its ridge caps.
//
// The ridge background of a plane at scale B is the numeric maximum over twenty orientations of the grey
// opening with a straight segment of about B pixels: it removes everything narrower than the segment in
// every orientation (stars, star residues) and keeps filaments, nebula edges and dust lanes. A ridge cap
// bounds how far a later repair step may lower a pixel below its value before the step: by its smooth
// excess over the ridge background plus a noise margin, fully where the record's weight is 1.
//
// Planes are f32, row-major, w x h, index y * w + x. Results do not depend on the number of threads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "fdml/starmap/record.hpp"
#include "output.hpp"

namespace quillan::ridge {

using Plane = std::vector<float>;

// Nanoseconds spent in ridge_map since the last ridge_background (atomic; read by the pipeline).
inline std::atomic<std::uint64_t> RIDGE_CAP_NANOS{0};

// The twenty segment directions (row step, column step).
inline constexpr std::array<std::pair<int, int>, 20> kRidgeDirections = {{
    {0, 1}, {1, 4}, {1, 3}, {1, 2}, {2, 3}, {1, 1}, {3, 2}, {2, 1}, {3, 1}, {4, 1},
    {1, 0}, {4, -1}, {3, -1}, {2, -1}, {3, -2}, {1, -1}, {2, -3}, {1, -2}, {1, -3}, {1, -4},
}};
// The half-length in steps of direction k at scale B: nearest-even(B / 2 / |step|), at least 1.
std::int64_t ridge_steps(double B, std::size_t k);

// The numeric maximum over the twenty directions of the opening with the segment p + t step,
// t = -n .. n (erosion then dilation; points outside the frame are left out). Above B = 33 with
// o = floor(B / 33) > 1 it works on o x o block means at scale B / o and resizes back. Empty for w h = 0.
Plane ridge_scale(std::span<const float> plane, std::size_t w, std::size_t h, double B);

struct RidgeBackground {
  std::vector<Plane> ridge;                    // one ridge background per result plane
  Plane weights;                               // cap weight 0 .. 1 per pixel
  std::vector<std::uint8_t> protect;           // 1 = protected; empty when nothing was marked
  std::vector<std::pair<float, float>> stars;  // (row, column) of the star maps' stars
  double scale = 13.0;                         // B
  std::size_t half_scale = 7;                  // ceil(B / 2)
  std::size_t width = 0, height = 0;
};

// The ridge analysis of the result planes after the compose step: ridge backgrounds at B = max(4 fwhm, 13),
// the weights (frame edge, saturated cores grown by 3.5 fwhm, spike lines of the dominant directions, star
// discs, exact-zero regions of at least 300 px, the crowding plane) and the protect mask. `stars` is the
// star maps' bright-star table (nullptr when that stage did not run); `crowd` the crowding weight plane or
// empty. Resets RIDGE_CAP_NANOS and appends the timing "post:ridge_bg".
RidgeBackground ridge_background(std::vector<output::StageTiming>& timings, std::span<const Plane> result,
                                 std::span<const std::span<const float>> input, std::size_t w, std::size_t h,
                                 const fdml::starmap::BrightStars* stars, float fwhm, std::span<const float> crowd);

// The cap plane of plane P (before a step) against its ridge plane R: 1e9 where the weight is 0, else
// max(2 sigma_n + (P - R) - clamp(P - blur(P, 0.7), +-3 sigma_hp), 0). A NaN high-pass sigma gives 1e9
// everywhere. Adds its run time to RIDGE_CAP_NANOS.
Plane ridge_map(const RidgeBackground& rb, std::span<const float> P, std::span<const float> R);
// Where the step lowered Q below P by d, the drop becomes d + weight (min(d, C) - d).
void apply_ridge_cap(std::span<const float> P, const RidgeBackground& rb, std::span<const float> C, std::span<float> Q);
// Both for every plane index below the smallest of the three counts.
void cap_planes(const RidgeBackground* rb, std::span<const Plane> before, std::span<Plane> after);

}  // namespace quillan::ridge
