#pragma once
// The arch solver for wide and curved fields (cylinder, fisheye, TAN with a
// residual warp), solving straight from the picture plane, and the pieces of
// it that the solver core's wide-field solves share: the coarse warp grid
// fit and the mirrored null score.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "detect.hpp"
#include "index_format.hpp"
#include "solver.hpp"
#include "verify.hpp"
#include "warp.hpp"

namespace sorvenna::arch_solve {

std::expected<solver::Solution, solver::SolveError> solve(const index_format::StarIndex& index,
                                                          std::span<const float> plane, std::size_t width,
                                                          std::size_t height,
                                                          const solver::SolveParams& params);

// The nx x ny warp grid (nx, ny at least 2) over a w x h frame that moves
// the points p onto q: bilinear node weights per pair, a smoothness term of
// weight lambda between neighbouring nodes and a ridge of 1e-4, solved per
// axis. Points off the frame are clamped onto its border cells. None with
// fewer than 8 pairs, lists of different length, a singular system or a
// non-finite node.
std::optional<warp::ResidualWarp> fit_warp_grid(std::span<const warp::Point> p, std::span<const warp::Point> q,
                                                std::uint64_t nx, double w, double h, double lambda,
                                                std::uint64_t ny);

// What a mirrored null is scored on: predictions on a w x h frame, the
// detections to score them against (the caller's first m) and the match
// sigma in px.
struct NullContext {
    std::span<const verify::Point> predictions;
    double w = 0, h = 0;
    std::span<const detect::DetectedStar> detections;
    double sigma = 0;
};

// Log-odds of the predictions mirrored in x (x -> w - 1 - x) and/or in y
// (y -> h - 1 - y), scored against the detections over the area w h: what a
// wrong but similar field reaches. Never fails.
double mirrored_log_odds(const NullContext& ctx, bool mirror_x, bool mirror_y);

}  // namespace sorvenna::arch_solve
