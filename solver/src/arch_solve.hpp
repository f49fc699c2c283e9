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
#include <vector>

#include "stars/detect.hpp"
#include "catalog/index_format.hpp"
#include "search/solver.hpp"
#include "search/verify.hpp"
#include "models/warp.hpp"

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

// ---- Bright-star warps ----

// Predicted positions (`from`) and the detections paired with them (`to`).
struct PointPairs {
    std::vector<warp::Point> from;
    std::vector<warp::Point> to;
};

// What the staged warp fit of one fold reads.
struct FoldContext {
    double sigma = 0;                         // match scale, px
    std::span<const warp::Point> detections;  // positions
    double w = 0, h = 0;
};

// The pairs whose displacement agrees with the median displacement of their
// five nearest neighbours (by predicted position) within 10.5 px; the input
// unchanged when it holds fewer than 12 pairs or fewer than 10 would stay.
PointPairs coherent_pairs(const PointPairs& pairs);

// A warp moving the training predictions onto the detections, fitted in
// three stages of tightening mutual-nearest pairing (each stage fitted from
// the unmoved positions of its pairs, so it replaces the previous warp).
// None when the first stage finds fewer than 16 pairs or its fit fails.
std::optional<warp::ResidualWarp> fit_rounds(const FoldContext& ctx, std::span<const warp::Point> training);

// A smooth warp of the predictions (a fisheye or panorama model's bright
// stars) against the detections, cross-validated on two interleaved folds
// and their pooled score: none unless the warp improves the stars it was
// not fitted to. None with fewer than 48 predictions or 24 detections.
std::optional<warp::ResidualWarp> fold_search(std::span<const warp::Point> predictions,
                                              std::span<const detect::DetectedStar> detections, double sigma,
                                              double w, double h);

// What the panorama's warp step reads: the bright detections (at most 500),
// the frame and all detections in use.
struct WarpStepContext {
    std::span<const warp::Point> bright;
    double w = 0, h = 0;
    std::span<const warp::Point> all;
};

// A smooth warp of the predictions in three stages (28 px against the
// bright detections, then 32 and 14 px against all, each through the
// current warp); none when the first stage finds fewer than 24 pairs, its
// fit fails, or a node moves farther than 85 px.
std::optional<warp::ResidualWarp> warp_step(const WarpStepContext& ctx, std::span<const warp::Point> predictions);

}  // namespace sorvenna::arch_solve
