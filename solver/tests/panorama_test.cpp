// The tests of the cylindrical-panorama road that need no index: the
// plausibility test, the azimuth recentring, the s_az error and the
// split-half stability test.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "wide_fixtures.hpp"

namespace {

using namespace sorvenna;
using namespace sorvenna::wide_fixtures;
using cylinder::CylinderModel;

solver::CylinderAnchor anchor_of(const CylinderModel& m, double width) {
    solver::CylinderAnchor a;
    a.scale = m.s_az;
    a.width = width;
    a.x = 2000;
    a.y = 900;
    a.direction = m.pixel_to_vector({a.x, a.y});
    auto d = [&](double x, double y) { return m.pixel_to_vector({x, y}); };
    a.hand = solver::handedness(d(a.x, a.y), d(a.x + 4, a.y), d(a.x - 4, a.y), d(a.x, a.y + 4), d(a.x, a.y - 4));
    return a;
}

TEST(CylinderPlausible, BoundsAreInclusiveAndAFlippedHandIsRefused) {
    const auto m = panorama(10, 60, 150, 1, 6000, 1800);
    const auto a = anchor_of(m, 6000);
    EXPECT_TRUE(solver::cylinder_plausible(a, "seed", m));
    struct Case {
        double s_az_factor, s_alt_factor;
        bool ok;
        const char* why;
    };
    const Case cases[] = {
        {0.35, 0.35, true, "s_ratio 0.35"},   {0.34, 0.34, false, "s_ratio 0.34"},
        {2.2, 2.2, true, "s_ratio 2.2"},      {1.0, 0.45, true, "aspect 0.45"},
        {1.0, 0.44, false, "aspect 0.44"},    {1.0, 2.21, false, "aspect 2.21"},
    };
    for (const auto& c : cases) {
        auto t = m;
        t.s_az *= c.s_az_factor;
        t.s_alt *= c.s_alt_factor;
        auto b = a;
        b.hand = 0;  // scale changes move the anchor; judge the ratios alone
        b.direction = t.pixel_to_vector({b.x, b.y});
        EXPECT_EQ(solver::cylinder_plausible(b, "seed", t), c.ok) << c.why;
    }
    // The span: 2.2 pi across the width passes, more does not.
    auto wide = m;
    wide.s_az = wide.s_alt = 2.2 * std::numbers::pi / 6000;
    auto aw = anchor_of(wide, 6000);
    aw.scale = wide.s_az;
    EXPECT_TRUE(solver::cylinder_plausible(aw, "seed", wide));
    wide.s_az *= 1.0001;
    EXPECT_FALSE(solver::cylinder_plausible(aw, "seed", wide));
    // The mirrored model of the same sky is refused, with the label in its line.
    auto flipped = m;
    flipped.e = {-m.e[0], -m.e[1], -m.e[2]};
    flipped.hand = -1;
    flipped.n = m.pixel_to_vector({2000 + (m.crpix[0] - 2000), m.crpix[1]});
    auto ad = a;
    ad.debug = true;
    ad.direction = flipped.pixel_to_vector({ad.x, ad.y});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(solver::cylinder_plausible(ad, "ladder", flipped));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[CYL] reject ladder: chirality flipped (hand=-1)"),
              std::string::npos);
    // A base handedness of 0 or NaN skips the chirality check.
    ad.debug = false;
    ad.hand = 0;
    EXPECT_TRUE(solver::cylinder_plausible(ad, "ladder", flipped));
    ad.hand = std::nan("");
    EXPECT_TRUE(solver::cylinder_plausible(ad, "ladder", flipped));
}

// A rendered 247-degree panorama of a dense sky was once solved with a pole
// 12 degrees off: its last round paired 27 of 380 predictions (a right model
// of the same frame pairs over 200), yet it cleared every other bar.
TEST(PanoramaAcceptance, AModelPairingTooLittleOfTheSkyIsRefused) {
    struct Row {
        std::size_t pairs, predictions, detections;
        bool kept;
    };
    for (const Row& r : {Row{27, 380, 760, false}, Row{47, 380, 760, false}, Row{48, 380, 760, true},
                         Row{201, 380, 760, true}, Row{19, 380, 150, true}, Row{18, 380, 150, false},
                         Row{13, 40, 2000, true}}) {
        EXPECT_EQ(solver::enough_of_the_sky(r.pairs, r.predictions, r.detections), r.kept)
            << r.pairs << " of " << r.predictions << " / " << r.detections;
    }
}

// The bright predictions of a right panorama sit on detections; those of a
// model whose altitude law drifts off higher up (a tan-law frame solved as
// plate carree: median 7.4 px, sigma 5.2) do not, though they still match
// the lower half well.
TEST(PanoramaAcceptance, ABrightSkyMissedByMoreThanSigmaIsRefused) {
    const std::vector<detect::DetectedStar> det = {{100, 100, 1}, {200, 100, 1}, {300, 100, 1}, {400, 100, 1},
                                                   {500, 100, 1}};
    const std::vector<fisheye::Pixel> pred = {{100.5, 100}, {201, 100}, {300, 104}, {400, 112}, {500, 140}};
    const auto d = solver::nearest_detection_distances(pred, det);
    ASSERT_EQ(d.size(), 5u);
    EXPECT_NEAR(d[1], 1.0, 1e-12);
    EXPECT_NEAR(d[2], 4.0, 1e-12);
    // The median is element n/2 of the sorted distances: 4 px here.
    EXPECT_TRUE(solver::follows_the_bright_sky(d, 4.0));
    EXPECT_FALSE(solver::follows_the_bright_sky(d, 3.9));
    // Half the predictions on stars and half lost: the upper middle decides.
    EXPECT_FALSE(solver::follows_the_bright_sky(std::vector<double>{0.3, 0.4, 60, 80}, 5.2));
    EXPECT_TRUE(solver::follows_the_bright_sky(std::vector<double>{0.3, 0.4, 0.5, 80}, 5.2));
    // No predictions, or no detections (every distance infinite): refused.
    EXPECT_FALSE(solver::follows_the_bright_sky({}, 5.2));
    const auto none = solver::nearest_detection_distances(pred, {});
    EXPECT_TRUE(std::isinf(none[0]));
    EXPECT_FALSE(solver::follows_the_bright_sky(none, 5.2));
    EXPECT_FALSE(solver::follows_the_bright_sky(std::vector<double>{std::nan(""), std::nan(""), 0.1}, 5.2));
}

TEST(RecentreAzimuth, KeepsEveryPixelAndTheFullCircle) {
    auto m = panorama(200, -20, 300, -1, 6000, 1500);
    m.set_domain(6000, 2000);
    const auto before = m;
    solver::recentre_azimuth(m, m.crpix[0] + 1e-13 / m.s_az);
    EXPECT_EQ(m.crpix, before.crpix);
    solver::recentre_azimuth(m, 1234.5);
    EXPECT_EQ(m.crpix[0], 1234.5);
    EXPECT_NEAR(numeric::dot(m.n, m.e), 0, 1e-12);
    EXPECT_NEAR(numeric::dot(m.n, m.n), 1, 1e-12);
    for (const fisheye::Pixel p : {fisheye::Pixel{100, 300}, fisheye::Pixel{3000, 1000}, fisheye::Pixel{5900, 1900}})
        EXPECT_LT(numeric::angle_between(m.pixel_to_vector(p), before.pixel_to_vector(p)), 1e-12);
    // A full-circle domain stays full.
    m.az_min = -std::numbers::pi;
    m.az_max = std::numbers::pi;
    solver::recentre_azimuth(m, 4000);
    EXPECT_EQ(m.az_min, -std::numbers::pi);
    EXPECT_EQ(m.az_max, std::numbers::pi);
}

TEST(CylinderStability, HalvesAgreeOnATrueModelAndNeedEnoughPairs) {
    const auto m = panorama(40, 50, 240, 1, 6000, 1800);
    std::vector<fisheye::Pixel> px;
    std::vector<fisheye::Vec3> vec;
    std::mt19937 rng(9);
    std::normal_distribution<double> nz(0, 0.5);
    for (const auto& s : star_list([&](const fisheye::Vec3& v) { return solver::cylinder_project(m, v); }, 6000, 2000,
                                   4.5, 120)) {
        vec.push_back(m.pixel_to_vector({s.x, s.y}));
        px.push_back({s.x + nz(rng), s.y + nz(rng)});
    }
    ASSERT_GE(px.size(), 60u);
    EXPECT_TRUE(solver::cylinder_stable(m, px, vec, false));
    // 17 pairs: halves of 9 and 8, too small for the 9 parameters of the
    // quintic law, enough for the linear one.
    auto quintic = m;
    quintic.alt_order = 4;
    ::setenv("SORVENNA_CYL_DEBUG", "1", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(solver::cylinder_stable(quintic, std::span(px).first(17), std::span(vec).first(17), true));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("SORVENNA_CYL_DEBUG");
    EXPECT_NE(err.find("halves too small to estimate (9/8 pairs, 9 params)"), std::string::npos) << err;
    // Stars that share one azimuth give no usable s_az error.
    std::vector<fisheye::Vec3> column;
    for (int k = 0; k < 10; ++k) column.push_back(m.pixel_to_vector({2500, 100.0 + 150 * k}));
    EXPECT_FALSE(solver::s_az_relative_error(m, column, 7, 1e-4).first);
}

}  // namespace

// The magnitude order of the cylinder road's cones: the same list as a
// stable sort on plain less-than and a cut, whatever the size, the cut, the
// ties (magnitudes come in thousandths), negative magnitudes and zeros of
// either sign.
TEST(MagnitudeOrder, IsTheStableSortAndCut) {
    std::mt19937 rng(7);
    for (const std::size_t n : {0u, 50u, 2048u, 2049u, 30000u, 200000u}) {
        std::uniform_int_distribution<int> mmag(-1500, 10000);
        std::vector<index_format::CatalogHit> hits(n);
        for (std::size_t k = 0; k < n; ++k) {
            hits[k].star = std::uint32_t(k);
            hits[k].mag = float(mmag(rng)) / 1000.0f;
            if (k % 97 == 0) hits[k].mag = k % 2 ? -0.0f : 0.0f;
        }
        auto expected = hits;
        std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.mag < b.mag; });
        for (const std::size_t keep : {std::size_t(0), std::size_t(1), std::size_t(3000), n / 2, n, n + 5}) {
            auto got = hits;
            solver::sort_by_magnitude(got, keep);
            ASSERT_EQ(got.size(), std::min(keep, n)) << n << " " << keep;
            for (std::size_t k = 0; k < got.size(); ++k)
                ASSERT_EQ(got[k].star, expected[k].star) << "n " << n << " keep " << keep << " at " << k;
        }
    }
}
