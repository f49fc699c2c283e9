#pragma once
// The arch solver's final gate: every solution the arch solver completes
// passes it before it leaves. It predicts the catalogue stars through the
// complete model, scores them against the detections by log-odds against
// the same predictions mirrored across the frame, checks the residual and
// the pair count, refuses "stars" that sit on a bright textured surface
// rather than on sky, finishes the solution's export products and runs the
// sanity check. It never changes the model's terms.
#include <cstddef>
#include <optional>
#include <span>

#include "arch_solve/scores.hpp"
#include "stars/detect.hpp"
#include "search/solver.hpp"

namespace sorvenna::arch_solve {

// The largest match RMS (px) of an accepted solution.
inline constexpr double kMaxFinalRmsPx = 4.5;

// The candidate finished and accepted, or none. Writes into `candidate`
// n_matches, n_predicted, the RMS in arcsec, the log-odds, the null and the
// margin, then its control grid, export SIP and distortion lookup.
// `catalogue` holds unit vectors, brightest first (at most the first 450
// that land in the w x h frame are scored); `detections` brightest first;
// `sigma` is the match tolerance in px. The texture test reads the
// luminance plane (row-major, width x height) and is skipped when the frame
// is smaller than 64 px either way or the plane shorter than width x height.
// Under `debug` a refusal writes its one line to standard error; fewer than
// 15 detections or predictions are refused silently.
std::optional<solver::Solution> final_gate(solver::Solution& candidate, std::span<const Vec3> catalogue,
                                           std::span<const detect::DetectedStar> detections, double sigma, double w,
                                           double h, std::span<const float> plane, std::size_t width,
                                           std::size_t height, bool debug);

}  // namespace sorvenna::arch_solve
