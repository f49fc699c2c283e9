#pragma once
// Solving from pixels: a dark frame's stars are detected again on a
// brightness-compressed copy (and measured on the loaded plane where it found
// them too), a fixed, aspect-dependent list of crop windows
// is solved blindly crop by crop with short budgets, and the first crop
// solution that completes on the full frame is the answer. Frames of at most
// 2200 px then get crop seeding: the same windows enlarged twice before
// detection, completed with the given stars and then with a star list found
// on the whole frame at twice its size.
//
// Planes are row-major f32, pixel (x, y) at index y * width + x; star
// positions are 0-based pixels of the full frame. Times are milliseconds on a
// monotonic clock from the start of the solve. Nothing here prints except
// crop seeding's diagnostics under SORVENNA_CYL_DEBUG, and nothing fails:
// every failure inside ends as no solution.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "stars/detect.hpp"
#include "catalog/index_format.hpp"
#include "search/solver.hpp"

namespace sorvenna::image_solve {

// A rectangle of the frame: top-left pixel and size, always inside the frame.
struct CropWindow {
    std::uint64_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const CropWindow&) const = default;
};

// The crop windows of a W x H frame in the order they are tried.
std::vector<CropWindow> crop_windows(std::uint64_t W, std::uint64_t H);

// The stretched copy m (min(max(v, 0) / m, 1))^p of a dark plane, m its
// 99.5th percentile (from every max(1, n / 8192)-th value): none when fewer
// than 16 finite non-negative samples, m <= 1e-6 or median / m >= a. NaN
// counts as 0.
std::optional<std::vector<float>> stretch_for_detection(std::span<const float> plane, float a, float p);

// The detected stars, then every given star more than 3 px from all stars
// already listed, sorted by flux (largest first, stable).
std::vector<detect::DetectedStar> merge_stars(std::span<const detect::DetectedStar> detected,
                                              std::span<const detect::DetectedStar> given);

// Crop stars found on the stretched plane, measured on the loaded one: each
// takes the position and flux of the nearest loaded-plane star within 3 px
// that no earlier star took (in list order), and those measured come first,
// by their loaded-plane flux (largest first, stable); the rest follow in
// their own order. The clipped stretch flattens every star above its 99.5th
// percentile, so its fluxes and centroids do not give the stars' brightness
// order or their true centres, which the crop's blind solve relies on.
std::vector<detect::DetectedStar> measure_on_loaded(std::span<const detect::DetectedStar> stretched,
                                                    std::span<const detect::DetectedStar> loaded);

// Copy of the w x h rectangle at (x, y) of a plane `width` values wide.
std::vector<float> crop_plane(std::span<const float> plane, std::size_t width, std::size_t x, std::size_t y,
                              std::size_t w, std::size_t h);

// 2w x 2h bilinear enlargement: output (j, i) samples the source at column
// clamp(0.5 j - 0.25, 0, w - 1) and row clamp(0.5 i - 0.25, 0, h - 1).
std::vector<float> upsample2x(std::span<const float> plane, std::size_t w, std::size_t h);

// The time budgets of one solve from pixels, for a caller budget B in ms
// (a NaN B counts as absent: every max ignores it).
struct Budgets {
    double total_ms = 0;          // T = min(C, max(15000, B))
    double window_pass_ms = 0;    // T beyond 2200 px, else min(0.15 T, 2500)
    double window_attempt_ms = 0; // min(A, max(500, B))
    double seed_attempt_ms = 0;   // min(2200, max(600, B))
};
Budgets budgets(std::uint64_t W, std::uint64_t H, double B);

// What the image solve reaches outside itself: the blind solve of a crop's
// stars, and the completion of a crop solution on the full frame with a star
// list (crop origin x, y in the full frame).
struct Services {
    std::function<std::expected<solver::Solution, solver::SolveError>(
        std::span<const detect::DetectedStar> stars, std::size_t w, std::size_t h, const solver::SolveParams& params)>
        solve;
    std::function<std::optional<solver::Solution>(std::span<const detect::DetectedStar> stars,
                                                  solver::Solution crop, double x, double y)>
        finish;
};

using Clock = std::chrono::steady_clock;

// Crop seeding over the windows of at most 1000 px a side, on the source
// plane W x H with the full-frame list S, until `budget_ms` after t0.
std::optional<solver::Solution> crop_seed(const Services& services, std::span<const float> plane, std::size_t W,
                                          std::size_t H, double budget_ms, std::size_t max_stars,
                                          const solver::SolveParams& params, std::span<const CropWindow> windows,
                                          std::span<const detect::DetectedStar> stars, Clock::time_point t0,
                                          bool debug);

// The whole solve from pixels with the given services; none for a frame
// below 640 x 380 or when nothing completes within the budgets.
std::optional<solver::Solution> solve_image(const Services& services, std::span<const float> plane,
                                            std::size_t W, std::size_t H, std::size_t max_stars,
                                            const solver::SolveParams& params,
                                            std::span<const detect::DetectedStar> stars);

// The solve from pixels against the index: crops solved by solver::solve,
// completed by solver::finish_seeded with the caller's epoch and fisheye
// skip flag.
std::optional<solver::Solution> solve_image(const index_format::StarIndex& index, std::span<const float> plane,
                                            std::size_t W, std::size_t H, std::size_t max_stars,
                                            const solver::SolveParams& params,
                                            std::span<const detect::DetectedStar> stars);

}  // namespace sorvenna::image_solve
