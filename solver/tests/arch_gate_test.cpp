// The arch solver's final gate: its bar, its null, the count of detections
// it scores, the bright-surface test and its debug lines.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "arch_fixtures.hpp"
#include "arch_solve/fisheye_family.hpp"
#include "arch_solve/gate.hpp"

namespace {

using namespace sorvenna;
using arch_fixtures::as_stars;
using arch_fixtures::seen;
using arch_solve::Vec3;
using warp::Point;

constexpr std::size_t kW = 1600, kH = 1100;
const fisheye::FisheyeModel kLens = arch_fixtures::family_lens(100, 812, 1066, 450, 0.12);

solver::Solution candidate() { return arch_solve::fisheye_solution(kLens, kW, kH, 500, 60); }

struct Outcome {
    std::optional<solver::Solution> solution;
    std::string log;
};

Outcome gate(std::span<const Vec3> catalogue, std::span<const detect::DetectedStar> stars,
             std::span<const float> plane, solver::Solution s = candidate()) {
    ::testing::internal::CaptureStderr();
    auto out = arch_solve::final_gate(s, catalogue, stars, 3.0, double(kW), double(kH), plane, kW, kH, true);
    return {std::move(out), ::testing::internal::GetCapturedStderr()};
}

// The plane index of the pixel nearest to p, within the frame.
std::size_t at(const Point& p) {
    const auto x = std::clamp<long>(std::lround(p[0]), 0, long(kW) - 1);
    const auto y = std::clamp<long>(std::lround(p[1]), 0, long(kH) - 1);
    return std::size_t(y) * kW + std::size_t(x);
}

// A dark plane with a one-pixel star at each detection.
std::vector<float> dark_sky(const std::vector<Point>& stars) {
    std::vector<float> plane(kW * kH, 0.02f);
    for (const Point& p : stars) plane[at(p)] = 1.0f;
    return plane;
}

// A bright, flat surface (lit ground) over all but the bottom rows, the
// "stars" faint bumps on it.
std::vector<float> bright_surface(const std::vector<Point>& stars) {
    std::vector<float> plane(kW * kH, 1.0f);
    for (std::size_t k = 1000 * kW; k < plane.size(); ++k) plane[k] = 0;
    for (const Point& p : stars) plane[at(p)] = 1.1f;
    return plane;
}

class FinalGate : public ::testing::Test {
protected:
    std::vector<Vec3> sky = arch_fixtures::random_sky(1400, 21);
    arch_fixtures::SeenStars truth = seen(kLens, sky, double(kW), double(kH), 0.4, 22);
    std::vector<detect::DetectedStar> stars = as_stars(truth.pixels);
};

TEST_F(FinalGate, AcceptsTheTrueModelAndFinishesIt) {
    ASSERT_GT(truth.pixels.size(), 300u);
    const auto plane = dark_sky(truth.pixels);
    const auto r = gate(sky, stars, plane);
    ASSERT_TRUE(r.solution) << r.log;
    EXPECT_EQ(r.log, "");
    const auto& s = *r.solution;
    EXPECT_EQ(s.n_predicted, std::min<std::size_t>(450, truth.pixels.size()));
    EXPECT_GE(s.n_matches, s.n_predicted - 5);
    EXPECT_GE(s.log_odds_margin, 30);
    EXPECT_NEAR(s.log_odds_margin, s.log_odds - s.log_odds_null, 1e-9);
    EXPECT_LT(s.rms_arcsec / s.scale_arcsec_px, 1.0);
    EXPECT_EQ(s.control_points.size(), 35u * 35u);
    EXPECT_FALSE(s.export_sip);  // a fisheye solution carries no export SIP
    // The caller's plane is only read.
    EXPECT_EQ(plane, dark_sky(truth.pixels));
}

TEST_F(FinalGate, SilentRefusalsOfTooFewDetectionsOrPredictions) {
    const auto plane = dark_sky(truth.pixels);
    EXPECT_FALSE(gate(sky, std::span(stars).first(14), plane).solution);
    EXPECT_EQ(gate(sky, std::span(stars).first(14), plane).log, "");
    const std::span<const Vec3> fourteen = std::span(truth.vectors).first(14);
    const auto r = gate(fourteen, stars, plane);
    EXPECT_FALSE(r.solution);
    EXPECT_EQ(r.log, "");
    // A catalogue vector of length 0 is predicted at RA 0, Dec 0, which this
    // lens sees: a fifteenth prediction, so the gate goes on to its bar.
    std::vector<Vec3> with_zero(truth.vectors.begin(), truth.vectors.begin() + 14);
    std::vector<Vec3> with_origin = with_zero;
    with_zero.push_back({0, 0, 0});
    with_origin.push_back({1, 0, 0});
    const auto z = gate(with_zero, stars, plane);
    EXPECT_NE(z.log, "");
    EXPECT_EQ(z.log, gate(with_origin, stars, plane).log);
}

TEST_F(FinalGate, TheBarAndItsDebugLine) {
    const auto plane = dark_sky(truth.pixels);
    // No detection near any prediction: no pair, the RMS line shows 99.
    std::vector<detect::DetectedStar> lost = stars;
    for (auto& d : lost) d.x -= 5000;
    const auto none = gate(sky, lost, plane);
    EXPECT_FALSE(none.solution);
    const std::size_t kept = std::min<std::size_t>(450, truth.pixels.size());
    double lo = 0;
    for (std::size_t k = 0; k < kept; ++k) lo += verify::kMissPenalty;
    EXPECT_EQ(none.log, fmt::format("[ARCH] reject final: pairs=0 rms=99.00px lo={:.1f} margin=0.0 (bar 30.0)\n", lo));

    // A field that looks the same mirrored left to right: many tight pairs,
    // but the mirrored null scores as well, so the margin fails.
    std::vector<detect::DetectedStar> both;
    for (const auto& d : stars) {
        both.push_back(d);
        both.push_back({double(kW) - 1 - d.x, d.y, d.flux});
    }
    const auto mirrored = gate(sky, both, plane);
    EXPECT_FALSE(mirrored.solution);
    EXPECT_TRUE(mirrored.log.starts_with("[ARCH] reject final: pairs=")) << mirrored.log;
    EXPECT_TRUE(mirrored.log.ends_with(" (bar 30.0)\n")) << mirrored.log;
}

TEST_F(FinalGate, AModelMissingTheStarsByManyPixelsIsRefused) {
    // Every detection displaced from its prediction by the same distance:
    // within the bar the model is kept, beyond it the RMS line refuses it.
    for (const double shift : {3.0, 6.0}) {
        std::vector<detect::DetectedStar> moved = stars;
        std::vector<Point> at_moved;
        for (auto& d : moved) {
            d.x += shift;
            at_moved.push_back({d.x, d.y});
        }
        const auto r = gate(sky, moved, dark_sky(at_moved));
        EXPECT_EQ(bool(r.solution), shift < arch_solve::kMaxFinalRmsPx) << shift << ": " << r.log;
        if (shift > arch_solve::kMaxFinalRmsPx)
            EXPECT_TRUE(r.log.starts_with("[ARCH] reject final: pairs=")) << r.log;
    }
}

TEST_F(FinalGate, ScoresTwiceAsManyDetectionsAsPredictions) {
    // Twenty predictions: the 40 brightest detections are scored. With
    // 25 strays in front 15 true ones are scored and pass; with 26, 14 fail.
    const std::span<const Vec3> twenty = std::span(truth.vectors).first(20);
    const auto plane = dark_sky(truth.pixels);
    for (const std::size_t strays : {25u, 26u}) {
        std::vector<detect::DetectedStar> list;
        for (std::size_t k = 0; k < strays; ++k) list.push_back({-100.0 - double(k), 50, 2000});
        list.insert(list.end(), stars.begin(), stars.begin() + 20);
        for (std::size_t k = 0; k < 60; ++k) list.push_back({-300.0 - double(k), 50, 1});
        const auto r = gate(twenty, list, plane);
        EXPECT_EQ(bool(r.solution), strays == 25) << r.log;
        if (strays == 26) EXPECT_TRUE(r.log.starts_with("[ARCH] reject final: pairs=14 rms=")) << r.log;
    }
}

TEST_F(FinalGate, RefusesStarsOnABrightSurfaceBlanksIncluded) {
    const auto surface = bright_surface(truth.pixels);
    const auto r = gate(sky, stars, surface);
    ASSERT_FALSE(r.solution);
    // Compute the line's numbers from an accepted twin on a dark sky.
    const auto ok = gate(sky, stars, dark_sky(truth.pixels));
    ASSERT_TRUE(ok.solution);
    const std::string line = fmt::format("[ARCH] reject bright-surface texture: pairs={} margin={:.1f}\n",
                                         ok.solution->n_matches, ok.solution->log_odds_margin);
    EXPECT_EQ(r.log, line);

    // Blank (NaN) pixels on the surface, on the rings the test samples,
    // neither hide the surface nor change the caller's plane.
    std::vector<float> blanks = surface;
    for (std::size_t k = 0; k < blanks.size(); k += 3) blanks[k] = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t x = 0; x < kW; ++x) blanks[x] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> before = blanks;
    const auto b = gate(sky, stars, blanks);
    EXPECT_FALSE(b.solution);
    EXPECT_EQ(b.log, line);
    EXPECT_EQ(std::memcmp(before.data(), blanks.data(), blanks.size() * sizeof(float)), 0);

    // A frame under 64 px or a short plane skips the test.
    EXPECT_TRUE(gate(sky, stars, std::span(surface).first(kW * kH - 1)).solution);
}

TEST_F(FinalGate, SanityRefusalIsLogged) {
    solver::Solution s = candidate();
    s.fisheye->tm = 3.2;  // validity beyond the antipode
    const auto r = gate(sky, stars, dark_sky(truth.pixels), s);
    EXPECT_FALSE(r.solution);
    EXPECT_TRUE(r.log.starts_with("[ARCH] reject sanity: refused: the fisheye model claims validity")) << r.log;
    EXPECT_TRUE(r.log.ends_with("\n"));
}

}  // namespace
