// The cylindrical panorama model: mappings, domain, the robust fit and the
// cards, on synthetic panoramas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "models/cylinder.hpp"
#include "search/solver.hpp"

namespace {

using namespace sorvenna;
using cylinder::CylinderModel;
using cylinder::Pixel;
using cylinder::Vec3;
// Radians in one degree.
constexpr double kDeg = 0.017453292519943295;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// The vector must not be zero, as it is divided by its own length.
Vec3 unit(Vec3 v) {
    const double l = std::sqrt(dot(v, v));
    return {v[0] / l, v[1] / l, v[2] / l};
}

// A panorama about the zenith `pole` spanning `span_deg` of azimuth on a
// 6000 x 2000 frame, the horizon at row 1600, square pixels.
CylinderModel panorama(Vec3 pole, double span_deg, double hand, double c3 = 0, double c5 = 0) {
    CylinderModel m;
    m.pole = unit(pole);
    // The zero of azimuth is perpendicular to the pole. The fixed helper vector must not be
    // parallel to the pole, or the cross product would vanish.
    m.n = unit(cross(m.pole, {0.3, 0.1, 0.9}));
    const Vec3 e = cross(m.pole, m.n);
    // A hand of -1 reverses this axis, so azimuth runs the other way round the pole while n and
    // the pole stay put.
    m.e = {hand * e[0], hand * e[1], hand * e[2]};
    m.hand = hand;
    // Radians per pixel: 240 degrees over 6000 columns is 0.04 degrees, or 144 arcseconds.
    m.s_az = m.s_alt = span_deg * kDeg / 6000;
    m.crpix = {2800, 1600};
    m.c3 = c3, m.c5 = c5;
    m.alt_order = 4;
    // The domain starts as the full sphere; tests that need the limits of the frame call
    // set_domain.
    m.az_min = -std::numbers::pi, m.az_max = std::numbers::pi;
    m.alt_min = -std::numbers::pi / 2, m.alt_max = std::numbers::pi / 2;
    return m;
}

// The model's own sky to pixel, without a domain check.
Pixel to_pixel(const CylinderModel& m, const Vec3& v) {
    const double az = std::atan2(dot(v, m.e), dot(v, m.n));
    const double alt = std::asin(dot(v, m.pole));
    // Rows count downwards, so a higher altitude gives a smaller row. At 0.04 degrees a pixel, an
    // azimuth of 4 degrees lands 100 columns right of crpix, in column 2900.
    return {m.crpix[0] + az / m.s_az, m.crpix[1] - (alt + m.c3 * std::pow(alt, 3) + m.c5 * std::pow(alt, 5)) / m.s_alt};
}

// Appends pairs until px holds n in total, with px and sky kept in step. Normalised Gaussian
// triples are spread evenly over the sphere, and those that fall outside the frame are drawn
// again. The fixed seed makes each run repeatable.
void pairs_of(const CylinderModel& m, std::size_t n, std::vector<Pixel>& px, std::vector<Vec3>& sky) {
    std::mt19937 rng(3);
    std::normal_distribution<double> g;
    while (px.size() < n) {
        const Vec3 v = unit({g(rng), g(rng), g(rng)});
        const Pixel p = to_pixel(m, v);
        if (p[0] < 0 || p[0] >= 6000 || p[1] < 0 || p[1] >= 2000) continue;
        px.push_back(p);
        sky.push_back(v);
    }
}

TEST(CylinderModel, TurningTheAzimuthKeepsAnOrthonormalBasisAndEveryPixel) {
    CylinderModel m = panorama({0.2, -0.4, 0.9}, 240, -1);
    const CylinderModel before = m;
    m.turn_azimuth(1.0);
    EXPECT_NEAR(dot(m.n, m.n), 1, 1e-12);
    EXPECT_NEAR(dot(m.e, m.e), 1, 1e-12);
    EXPECT_NEAR(dot(m.n, m.e), 0, 1e-12);
    EXPECT_NEAR(dot(m.n, m.pole), 0, 1e-12);
    // Moving the zero of azimuth forward by 1 rad makes each direction's azimuth 1 rad smaller, so
    // the limits move down with it.
    EXPECT_NEAR(m.az_min, before.az_min - 1, 1e-15);
    for (const Pixel p : {Pixel{0, 0}, Pixel{3000, 1000}, Pixel{5999, 1999}}) {
        const Vec3 a = before.pixel_to_vector(p), b = m.pixel_to_vector(p);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-12);
    }
}

TEST(CylinderModel, PixelSkyPixelRoundTripsAndTheLawLimits) {
    // One linear law and two curved ones; for the curved laws pixel_to_vector has to undo the
    // polynomial that to_pixel applies.
    for (const auto& [c3, c5] : {std::pair{0.0, 0.0}, {-0.1, 0.01}, {0.2, 0.0}}) {
        const CylinderModel m = panorama({0.1, 0.1, 1}, 240, 1, c3, c5);
        double worst = 0;
        // The columns reach azimuths from -112 to 118 degrees, clear of the jump at 180 where a
        // round trip could come back a full turn away.
        for (double y = 0; y < 2000; y += 100)
            for (double x = 0; x < 6000; x += 250) {
                const Pixel p = to_pixel(m, m.pixel_to_vector({x, y}));
                worst = std::max(worst, std::hypot(p[0] - x, p[1] - y));
            }
        EXPECT_LT(worst, 1e-6) << c3;
    }
    // The slope limit of alt - 0.3 alt^3 is at 1.03 rad; a linear law has none.
    EXPECT_NEAR(cylinder::slope_limit(-0.3, 0), 1.03, 1e-12);
    // With both coefficients zero the slope stays 1, so the limit is the zenith itself. In the
    // case above the slope 1 - 0.9 alt^2 is about 0.045 at 1.03 and reaches zero only near 1.054,
    // so the limit stops short of the turning point.
    EXPECT_EQ(cylinder::slope_limit(0, 0), std::numbers::pi / 2);
    CylinderModel m = panorama({0, 0, 1}, 360, 1);
    m.crpix = {3000, 1900};  // rows 0..2000 reach 68 degrees up
    m.set_domain(6000, 2000);
    // At 0.06 degrees a pixel, row 0 would lie 1900 * 0.06 = 114 degrees above the horizon row, so
    // the limit is capped at the zenith. The 3000 columns on either side of crpix make exactly
    // half a turn.
    EXPECT_EQ(m.alt_max, std::numbers::pi / 2);
    EXPECT_EQ(m.az_min, -std::numbers::pi);
    EXPECT_EQ(m.az_max, std::numbers::pi);
}

TEST(FitCylinder, RecoversPanoramasOfBothHandsAndBothLaws) {
    struct Case {
        double span, hand, c3, c5;
        std::uint64_t order;
    };
    // The last case pairs a curved panorama with order 2, to show that the fit keeps the law it
    // was asked for.
    const Case cases[] = {{240, 1, 0, 0, 4}, {360, -1, 0, 0, 4}, {200, 1, -0.15, 0, 4}, {300, -1, -0.15, 0, 2}};
    for (const auto& c : cases) {
        const CylinderModel truth = panorama({-0.3, 0.5, 0.8}, c.span, c.hand, c.c3, c.c5);
        std::vector<Pixel> px;
        std::vector<Vec3> sky;
        pairs_of(truth, 200, px, sky);
        // The start is the truth pushed off: scales 10 % too large and 5 % too small, the azimuth
        // origin turned by 0.2 rad, the horizon 30 rows lower and the curvature forgotten. The
        // hand stays right, and the fit must return it unchanged.
        CylinderModel start = truth;
        start.alt_order = c.order;
        start.c3 = start.c5 = 0;
        start.s_az *= 1.1;
        start.s_alt *= 0.95;
        start.turn_azimuth(0.2);
        start.crpix[1] += 30;
        const auto m = cylinder::fit_cylinder(px, sky, start);
        ASSERT_TRUE(m) << c.span;
        EXPECT_EQ(m->hand, c.hand);
        EXPECT_EQ(m->alt_order, c.order);
        if (c.order == 2) {
            EXPECT_EQ(m->c3, 0);
            EXPECT_EQ(m->c5, 0);
            continue;  // a linear law cannot follow the curved one
        }
        EXPECT_NEAR(m->s_az, truth.s_az, 1e-6 * truth.s_az) << c.span;
        EXPECT_NEAR(m->c3, c.c3, 1e-6);
        // Every pair's direction within a thousandth of a pixel (a full
        // panorama's azimuth origin may move by a turn, so pixels are not
        // compared).
        double worst = 0;
        for (std::size_t i = 0; i < px.size(); ++i) {
            const Vec3 v = m->pixel_to_vector(px[i]);
            // The angle comes from both the cross and the dot product, because an arc cosine loses
            // its digits when the dot product is close to 1.
            worst = std::max(worst, std::atan2(std::sqrt(dot(cross(v, sky[i]), cross(v, sky[i]))), dot(v, sky[i])));
        }
        // Dividing radians by radians per pixel turns the error into pixels.
        EXPECT_LT(worst / truth.s_az, 1e-3) << c.span;
        EXPECT_LE(m->az_max - m->az_min, 2 * std::numbers::pi);
    }
}

TEST(FitCylinder, RefusesTooFewPairsAndAnUntrustedScale) {
    const CylinderModel truth = panorama({0, 0, 1}, 240, 1);
    std::vector<Pixel> px;
    std::vector<Vec3> sky;
    pairs_of(truth, 8, px, sky);
    // Eight pairs are the fewest accepted. Seven are refused, and so are lists of unequal length.
    EXPECT_TRUE(cylinder::fit_cylinder(px, sky, truth));
    EXPECT_FALSE(cylinder::fit_cylinder(std::span(px).first(7), std::span(sky).first(7), truth));
    EXPECT_FALSE(cylinder::fit_cylinder(px, std::span(sky).first(7), truth));
    // All pairs at one azimuth: no azimuth line.
    std::vector<Pixel> column(10, Pixel{100, 0});
    std::vector<Vec3> col_sky;
    // Ten rows of column 100 differ in altitude but share one azimuth, so they cannot fix an
    // azimuth scale.
    for (int k = 0; k < 10; ++k) {
        column[std::size_t(k)][1] = 100.0 * k;
        col_sky.push_back(truth.pixel_to_vector(column[std::size_t(k)]));
    }
    ::setenv("SORVENNA_CYL_DEBUG", "1", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(cylinder::fit_cylinder(column, col_sky, truth));
    // A start scale 3.5 times off: the k_az trust test on the first iteration.
    CylinderModel wrong = truth;
    wrong.s_az /= 3.5;
    // The list already holds 8 pairs, so this call adds 92.
    pairs_of(truth, 100, px, sky);
    EXPECT_FALSE(cylinder::fit_cylinder(px, sky, wrong));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("SORVENNA_CYL_DEBUG");
    // Both refusals return the same empty result; the debug text proves that each came from its
    // own check, the first from the determinant and the second from the scale.
    EXPECT_NE(err.find("[fit_cylinder] abort iter=0 det_x="), std::string::npos) << err;
    EXPECT_NE(err.find("[fit_cylinder] abort iter=0 trust k_az="), std::string::npos) << err;
}

TEST(CylinderCards, CardsCarryThePartsDecimals) {
    CylinderModel m = panorama({0, 0, 1}, 240, -1, -0.05, 0.001);
    m.set_domain(6000, 2000);
    solver::Solution s;
    s.width = 6000;
    s.height = 2000;
    // Leftovers of other lens models are planted here, to show that wcs_cards clears them when it
    // installs the cylinder.
    s.fisheye = fisheye::FisheyeModel{};
    s.k1 = 0.1;
    s.export_sip_rms_px = 2;
    cylinder::wcs_cards(s, m);
    EXPECT_FALSE(s.fisheye);
    EXPECT_EQ(s.k1, 0);
    EXPECT_EQ(s.export_sip_rms_px, 0);
    ASSERT_TRUE(s.cylinder);
    std::vector<std::string> keys;
    // Gives the first card with that key as its raw text, quotes included, or "missing", so that
    // an absent card fails with a readable message.
    auto value = [&](const std::string& k) {
        for (const auto& c : s.cards)
            if (c.key == k) return c.value;
        return std::string("missing");
    };
    for (const auto& c : s.cards) keys.push_back(c.key);
    const std::vector<std::string> expected = {
        "CTYPE1",  "CTYPE2",  "CUNIT1",  "CUNIT2",   "CRVAL1",   "CRVAL2",   "CRPIX1",   "CRPIX2",
        "CD1_1",   "CD1_2",   "CD2_1",   "CD2_2",    "LONPOLE",  "LATPOLE",  "VXPROJ",   "VXCYPRA",
        "VXCYPDE", "VXCYSAZ", "VXCYSAL", "VXCYHAND", "VXCYAZMN", "VXCYAZMX", "VXCYALMN", "VXCYALMX",
        "VXCYFOVX", "VXCYFOVY", "VXCYC3", "VXCYC5"};
    // The comparison covers the order of the cards as well as their presence.
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(value("CTYPE1"), "'RA---CAR'");
    // FITS counts pixels from 1, so the model's 2800 and 1600 each gain one.
    EXPECT_EQ(value("CRPIX1"), "2801.0000");
    EXPECT_EQ(value("CRPIX2"), "1601.0000");
    // 240 / 6000 = 0.04 degrees a pixel, written with twelve decimals.
    EXPECT_EQ(value("CD1_1"), "-0.040000000000");
    EXPECT_EQ(value("CD2_2"), "-0.040000000000");
    EXPECT_EQ(value("VXCYHAND"), "-1");
    // The same scale in arcseconds: 0.04 * 3600 = 144.
    EXPECT_EQ(value("VXCYSAZ"), "144.000000");
    EXPECT_EQ(value("VXCYPDE"), "90.0000000");
    EXPECT_EQ(value("LATPOLE"), "90.000000000");
    EXPECT_EQ(value("VXCYC3"), "-0.050000000");
    EXPECT_EQ(value("VXCYC5"), "0.001000000");
    EXPECT_EQ(value("CD1_2"), "0.0");
    EXPECT_NEAR(s.scale_arcsec_px, 144, 1e-9);
}

}  // namespace
