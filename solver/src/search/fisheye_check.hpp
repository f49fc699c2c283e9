#pragma once
// The fisheye check of a tier pattern: a five-star pattern match tested as a
// fisheye frame, from a seed model of the five stars to a verified solution
// over the tier's whole sky cone.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "stars/detect.hpp"
#include "models/fisheye.hpp"
#include "catalog/index_format.hpp"
#include "search/internal.hpp"

namespace sorvenna::fisheye {

// Where the search puts the lens: the seed focal length f0 (px per radian)
// and the centre P of the confirmation disc (px), on a width x height frame.
struct CheckGeometry {
    double f0 = 0;
    Pixel disc_centre{0, 0};
    double width = 0, height = 0;
    double years = 0;  // proper motion of the cone stars
};

// The check of one pattern match (its five pixels, detection numbers and
// catalogue vectors). Reads the tier, the detections (brightest first) and the
// verification settings (sigma_px, min_log_odds, min_matches, no_fisheye);
// writes how far it got into `stage`: 0 at entry, 1 once a seed rotation
// exists, 3 once the seed passed its residual and hint tests, 4 once the
// seed predictions are made, 5 once enough independent predictions exist.
// An accepted check gives a TierResult with its fisheye model (crpix at the
// frame centre), the TAN frame of its axis, the optional residual warp, the
// kept matches, the final predictions, the RMS, the final log-odds and the
// edge statistics; rank and fov_deg are left to the caller. Debug lines go
// to standard error under SORVENNA_DEBUG.
std::optional<solver::TierResult> check_hypothesis(const index_format::TierBlocks& tier,
                                                   const solver::Hypothesis& pattern,
                                                   std::span<const detect::DetectedStar> detections,
                                                   const CheckGeometry& geometry,
                                                   const solver::VerifyParams& settings,
                                                   const solver::PositionHint& hint, std::uint8_t& stage);

}  // namespace sorvenna::fisheye
