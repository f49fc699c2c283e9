#pragma once
// Scoring of predicted star positions against detections.
//
// Every camera-model hypothesis is judged the same way: the catalogue stars
// of the field are projected into the picture, each prediction takes the
// nearest still unmatched detection within 4 sigma, and matches and misses
// are summed into a log-odds score (a 2-D Gaussian of width sigma around the
// prediction against a uniform density of detections over the frame; a miss
// costs a fixed penalty).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "stars/detect.hpp"

namespace sorvenna::verify {

using Point = std::array<double, 2>;
using Vec3 = std::array<double, 3>;

// Score of a prediction that finds no detection.
inline constexpr double kMissPenalty = -0.223;

// Spatial hash of detections: square cells of `cell` pixels, each holding the
// numbers of its points in ascending order. Built once, read-only afterwards.
struct CellHash {
    double cell = 8;
    std::size_t n_points = 0;

    // Cell number of a coordinate: floor(v / cell), saturated to i32 (NaN gives 0).
    std::int32_t key_of(double v) const;
    // Points of cell (cx, cy); empty when it holds none.
    std::span<const std::uint32_t> find(std::int32_t cx, std::int32_t cy) const;
    bool empty() const { return n_points == 0; }

    // An open-addressed table of the occupied cells (a power of two of
    // slots, at most half full), each slot a packed cell key and the range
    // of its points in `points`, which holds them cell by cell.
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t first = 0, count = 0;  // count 0: free slot
    };
    std::vector<Slot> slots;
    std::vector<std::uint32_t> points;
};

// Matches in ascending prediction order: (detection, prediction).
struct MatchScore {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> matches;
    double log_odds = 0;
};

// Aligned point lists of matched pairs, in match order.
struct PairLists {
    std::vector<Point> pixels;
    std::vector<Vec3> vectors;
};

// Hash of the first n detections (n is capped at the list's length).
CellHash build_cell_hash(std::span<const detect::DetectedStar> points, std::size_t n, double cell);

// Greedy scoring in prediction order. `hash` must hold the same detections;
// sigma (px) is the match width and area (px^2) the area the detections are
// spread over. The pattern's five detections (the hypothesis's own asterism)
// can be neither matched nor counted in the background density. A NaN
// prediction always misses.
MatchScore log_odds(std::span<const Point> predictions, std::span<const detect::DetectedStar> detections,
                    const CellHash& hash, double sigma, double area,
                    const std::optional<std::array<std::uint64_t, 5>>& pattern = std::nullopt);

// log_odds with a throw-away hash of cell max(4 sigma, 8) px and no pattern.
MatchScore score_matches(std::span<const Point> predictions,
                         std::span<const detect::DetectedStar> detections, double sigma, double area);

// For each match (d, k) in order: the position of detection d and vectors[k].
// Indices must lie within their lists (a violation aborts the process).
PairLists gather_pairs(std::span<const detect::DetectedStar> detections,
                       std::span<const std::pair<std::uint32_t, std::uint32_t>> matches,
                       std::span<const Vec3> vectors);

// Number of points of the first list with a point of the second list within
// 3 sigma (squared distance <= (3 sigma)^2). Non-finite points never count.
std::uint64_t count_near(std::span<const Point> points, std::span<const Point> others, double sigma);

}  // namespace sorvenna::verify
