#pragma once
// Pattern codes of five-star asterisms: invariant under shift, rotation and
// scale. The longest pair A-B spans a frame in which A is (0, 0) and B is
// (1, 1); the other three stars C, D, E give the six code values.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace sorvenna::hash {

struct Point2 {
    double x = 0, y = 0;
};
using Points5 = std::array<Point2, 5>;

// The code of one asterism.
struct PatternCode {
    std::array<float, 6> code{};          // x_C, y_C, x_D, y_D, x_E, y_E
    std::array<std::uint64_t, 5> points{};  // input positions of A, B, C, D, E
    double baseline = 0;                  // |AB| in the points' units
};

struct SeparationExtremes {
    std::size_t i = 0, j = 0;  // the most separated pair, i < j
    double max_sq = 0;
    double min_sq = 0;
};

// Frame coordinates of the three stars other than A and B.
struct FrameRecord {
    std::uint64_t a = 0, b = 0;
    double length = 0;  // |AB|
    struct Other {
        double x = 0, y = 0;
        std::uint64_t pos = 0;
    };
    std::array<Other, 3> others{};  // ascending input position
    double sum_x = 0;               // S: the sum of the three x
};

// The ten pairs, always visited in this order.
inline constexpr std::array<std::array<std::size_t, 2>, 10> kPairs{{
    {0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}}};

SeparationExtremes separation_extremes(const Points5& points);
std::optional<FrameRecord> frame_coordinates(const Points5& points, std::size_t a, std::size_t b);
PatternCode canonical_code(const FrameRecord& frame, bool exchange);

// Appends the codes of an asterism (at most 8, exact duplicates once) to
// `out`, coding every near-longest pair as baseline and every orientation or
// order that tolerance `t` leaves ambiguous. An unusable asterism (two stars
// closer than a hundredth of the longest separation) appends nothing.
void asterism_codes(const Points5& points, float t, std::vector<PatternCode>& out);

// True when an asterism is usable at all (the test asterism_codes makes).
bool usable(const Points5& points);

// The single canonical code an index writer stores for a five-star set: the
// longest pair as baseline, the orientation that puts the mean x of C, D, E
// at 0.5 or below, C, D, E sorted by x then y.
std::optional<PatternCode> index_code(const Points5& points);

}  // namespace sorvenna::hash
