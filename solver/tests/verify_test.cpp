// Log-odds scoring of predictions against detections.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "search/verify.hpp"

namespace {

using namespace sorvenna;
using detect::DetectedStar;
using verify::Point;

// Checks how predictions are matched to detections and scored, with small cases worked by hand and
// a comparison against a brute-force matcher on random fields. The score helper hashes the
// detections and hands list and hash to log_odds with a fixed area of 1e4, while base supplies the
// term of a matched prediction at zero distance. Expected totals are sums of such terms, less the
// distance penalty, plus -0.223 for each missed prediction. A match is written as detection number
// first, prediction number second.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Match base of one matched prediction.
double base(double area, double n, double sigma) {
    // The count n is raised to at least 1 so that an empty background cannot divide by zero. For
    // area 1e4, n = 2 and sigma = 1 this is log(10000 / 12.566), about 6.68.
    return std::log(area / (std::max(n, 1.0) * 2 * std::numbers::pi * sigma * sigma));
}

verify::MatchScore score(const std::vector<Point>& pred, const std::vector<DetectedStar>& det, double sigma,
                         double cell, std::optional<std::array<std::uint64_t, 5>> pattern = std::nullopt) {
    // The hash must be built from the same detection list that log_odds receives, since matches
    // are reported as positions in that list.
    const auto hash = verify::build_cell_hash(det, det.size(), cell);
    return verify::log_odds(pred, det, hash, sigma, 1e4, pattern);
}

using Matches = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

}  // namespace

TEST(LogOdds, EmptyInputs) {
    const std::vector<DetectedStar> none;
    const std::vector<DetectedStar> one{{5, 5, 1}};
    const std::vector<Point> three{{1, 1}, {2, 2}, {3, 3}};
    auto s = score({}, one, 1.0, 8);
    EXPECT_TRUE(s.matches.empty());
    EXPECT_EQ(s.log_odds, 0.0);
    s = score(three, none, 1.0, 8);
    EXPECT_TRUE(s.matches.empty());
    EXPECT_DOUBLE_EQ(s.log_odds, 3 * -0.223);
}

TEST(LogOdds, MatchWindowIsFourSigmaInclusive) {
    // The first detection is exactly 4 sigma from its prediction and matches; the second is 4.0001
    // away and does not.
    const std::vector<DetectedStar> det{{14, 10, 1}, {40.0001, 10, 1}};
    const std::vector<Point> pred{{10, 10}, {36, 10}};
    const auto s = score(pred, det, 1.0, 8);
    ASSERT_EQ(s.matches, (Matches{{0, 0}}));
    // The match pays d2 / (2 sigma^2) = 16 / 2 = 8, and the second prediction adds one miss, about
    // 6.68 - 8 - 0.223 = -1.54.
    EXPECT_NEAR(s.log_odds, base(1e4, 2, 1.0) - 16.0 / 2 - 0.223, 1e-12);
}

TEST(LogOdds, GreedyInPredictionOrderAndScanOrderTies) {
    // Detection 0 goes to the first prediction although the second lies
    // closer; the second falls back to the next free detection within reach,
    // a third finds nothing.
    const std::vector<DetectedStar> det{{10, 10, 1}, {12.5, 10, 1}};
    // Prediction 0 is 1 px from detection 0 and 1.5 px from detection 1, so it takes detection 0.
    // Prediction 1 then has only detection 1 left, 2.4 px away.
    const std::vector<Point> pred{{11, 10}, {10.1, 10}, {10, 10}};
    auto s = score(pred, det, 1.0, 8);
    EXPECT_EQ(s.matches, (Matches{{0, 0}, {1, 1}}));

    // Equal distances: the detection in the lower x cell wins even though its
    // number is higher; within one cell the lower number wins.
    const std::vector<DetectedStar> tie{{20, 16, 1}, {12, 16, 1}, {16, 12, 1}, {16, 20, 1}};
    // All four detections are exactly 4 px away, on the edge of the window, so scan order alone
    // decides.
    s = score({{16, 16}}, tie, 1.0, 8);
    EXPECT_EQ(s.matches, (Matches{{1, 0}}));
    s = score({{16, 16}}, tie, 1.0, 100);  // all in one cell
    EXPECT_EQ(s.matches, (Matches{{0, 0}}));
}

TEST(LogOdds, PatternStarsAreNeitherMatchedNorCounted) {
    std::vector<DetectedStar> det;
    for (int i = 0; i < 8; ++i) det.push_back({10.0 + 20 * i, 10, 1});
    const std::array<std::uint64_t, 5> pattern{0, 1, 2, 3, 99};  // 99 lies outside and is ignored
    const std::vector<Point> pred{{10, 10}, {30, 10}, {90, 10}};
    auto s = score(pred, det, 1.0, 8, pattern);
    EXPECT_EQ(s.matches, (Matches{{4, 2}}));
    // The count 3 is 8 detections less all five pattern entries, the ignored 99 included. The
    // first two predictions lie on pattern stars and miss, as the next star is 20 px away; the
    // third hits detection 4 at distance 0 and pays no penalty.
    EXPECT_NEAR(s.log_odds, 2 * -0.223 + base(1e4, 3, 1.0), 1e-12);

    // Fewer than five detections: the background count is 1.
    const std::vector<DetectedStar> few{{10, 10, 1}, {50, 10, 1}};
    s = score({{50, 10}}, few, 1.0, 8, std::array<std::uint64_t, 5>{0, 7, 7, 7, 7});
    EXPECT_EQ(s.matches, (Matches{{1, 0}}));
    EXPECT_NEAR(s.log_odds, base(1e4, 1, 1.0), 1e-12);
}

TEST(LogOdds, UnreachablePredictionsMiss) {
    const std::vector<DetectedStar> det{{0, 0, 1}, {1, 1, 1}};
    // No integer cell number can hold NaN, infinity or 1e300, so these must end as plain misses
    // before any cell lookup depends on them.
    const std::vector<Point> pred{{kNaN, kNaN}, {kNaN, 0}, {1e300, 0}, {0, -1e300},
                                  {std::numeric_limits<double>::infinity(), 1}};
    const auto s = score(pred, det, 1.0, 8);
    EXPECT_TRUE(s.matches.empty());
    EXPECT_DOUBLE_EQ(s.log_odds, 5 * -0.223);
}

TEST(LogOdds, CellSizeNeverChangesTheMatches) {
    // Against a brute-force greedy matcher on random fields, for cells smaller
    // and larger than the 4-sigma window.
    std::mt19937_64 rng(7);
    // The range starts below zero so that negative coordinates are hashed too.
    std::uniform_real_distribution<double> u(-50, 250);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<DetectedStar> det(60);
        for (auto& d : det) d = {u(rng), u(rng), 1};
        std::vector<Point> pred(80);
        for (auto& p : pred) p = {u(rng), u(rng)};
        // Sigma runs through 1 to 4, giving windows of 4 to 16 px; a cell of 1 px then needs a
        // search over many cells, while one of 300 px spans the whole field.
        const double sigma = 1.0 + trial % 4;
        Matches want;
        std::vector<bool> used(det.size());
        for (std::uint32_t k = 0; k < pred.size(); ++k) {
            int best = -1;
            double bd = 0;
            for (std::uint32_t d = 0; d < det.size(); ++d) {
                const double dx = det[d].x - pred[k][0], dy = det[d].y - pred[k][1], d2 = dx * dx + dy * dy;
                if (!used[d] && d2 <= 16 * sigma * sigma && (best < 0 || d2 < bd)) best = int(d), bd = d2;
            }
            if (best >= 0) used[best] = true, want.emplace_back(best, k);
        }
        for (double cell : {1.0, 3.0, 8.0, 4 * sigma, 300.0}) {
            EXPECT_EQ(score(pred, det, sigma, cell).matches, want) << "cell " << cell;
        }
        // score_matches takes no hash, yet must give the same matches and, within rounding, the
        // same score.
        const auto s = verify::score_matches(pred, det, sigma, 1e4);
        EXPECT_EQ(s.matches, want);
        EXPECT_NEAR(s.log_odds,
                    score(pred, det, sigma, 300.0).log_odds, 1e-9);
    }
}

TEST(GatherPairs, FollowsMatchOrder) {
    const std::vector<DetectedStar> det{{1, 2, 0}, {3, 4, 0}, {5, 6, 0}};
    const std::vector<verify::Vec3> vec{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const Matches m{{2, 0}, {0, 2}};
    const auto p = verify::gather_pairs(det, m, vec);
    EXPECT_EQ(p.pixels, (std::vector<Point>{{5, 6}, {1, 2}}));
    EXPECT_EQ(p.vectors, (std::vector<verify::Vec3>{{1, 0, 0}, {0, 0, 1}}));
    const auto e = verify::gather_pairs(det, {}, vec);
    EXPECT_TRUE(e.pixels.empty() && e.vectors.empty());
    // Vector number 3 is one past the end of the three vectors, and must stop the process instead
    // of being read.
    EXPECT_DEATH(verify::gather_pairs(det, Matches{{0, 3}}, vec), "outside its lists");
}
