// The fisheye lens model: mappings, the rotation solver, the fit, and the
// upgrade rounds of a TAN hypothesis, on synthetic skies.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "models/fisheye.hpp"
#include "models/fitwcs.hpp"
#include "search/verify.hpp"

namespace {

using namespace sorvenna;
using fisheye::FisheyeModel;
using fisheye::Pixel;
using fisheye::Vec3;

Vec3 unit(Vec3 v) {
    const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / l, v[1] / l, v[2] / l};
}
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A lens looking at `axis`, rolled by `roll` radians, mirrored when hand < 0.
FisheyeModel lens(Vec3 axis, double roll, double f, double a3, double a5, double hand,
                  Pixel crpix = {3000, 2000}) {
    FisheyeModel m;
    m.axis = unit(axis);
    const Vec3 east = unit(cross({0, 0, 1}, m.axis));
    const Vec3 north = cross(m.axis, east);
    const double c = std::cos(roll), s = std::sin(roll);
    m.e1 = {c * east[0] + s * north[0], c * east[1] + s * north[1], c * east[2] + s * north[2]};
    const Vec3 e2 = cross(m.axis, m.e1);
    m.e2 = {hand * e2[0], hand * e2[1], hand * e2[2]};
    m.f = f, m.a3 = a3, m.a5 = a5, m.hand = hand, m.tm = 2.9;
    m.crpix = crpix;
    return m;
}

// Uniform random directions, seeded.
std::vector<Vec3> random_sky(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g;
    std::vector<Vec3> out(n);
    for (auto& v : out) v = unit({g(rng), g(rng), g(rng)});
    return out;
}

Vec3 rotate(const std::array<std::array<double, 3>, 3>& R, const Vec3& v) {
    return {dot(R[0], v), dot(R[1], v), dot(R[2], v)};
}

TEST(FisheyeModel, PixelSkyPixelRoundTripsOverTheDomain) {
    struct Case {
        const char* law;
        double f, a3, a5, hand;
    };
    // Equidistant, equisolid-like (2 sin(t/2) ~ t - t^3/24 + t^5/1920) and
    // stereographic-like (2 tan(t/2) ~ t + t^3/12 + t^5/120), both hands.
    const Case cases[] = {{"equidistant", 1146, 0, 0, 1},
                          {"equisolid", 1200, -1.0 / 24, 1.0 / 1920, -1},
                          {"stereographic", 1000, 1.0 / 12, 1.0 / 120, 1}};
    for (const auto& c : cases) {
        const FisheyeModel m = lens({0.3, -0.5, 0.8}, 0.7, c.f, c.a3, c.a5, c.hand);
        double worst = 0;
        for (double y = 0; y <= 4000; y += 250)
            for (double x = 0; x <= 6000; x += 250) {
                const Vec3 v = fisheye::pixel_to_vector(m, {x, y});
                if (std::acos(dot(v, m.axis)) > 2.85) continue;  // beyond tm
                const auto p = fisheye::project(m, v);
                ASSERT_TRUE(p) << c.law;
                worst = std::max(worst, std::hypot((*p)[0] - x, (*p)[1] - y));
            }
        EXPECT_LT(worst, 1e-6) << c.law;
    }
    const FisheyeModel m = lens({1, 0, 0}, 0, 1000, 0, 0, 1);
    // The centre maps to the axis, a radius of 3.2 f to the clamp at 3.1 rad.
    EXPECT_EQ(fisheye::pixel_to_vector(m, m.crpix), m.axis);
    EXPECT_NEAR(std::acos(dot(fisheye::pixel_to_vector(m, {3000 + 3200, 2000}), m.axis)), 3.1, 1e-9);
    EXPECT_NEAR(fisheye::theta_at_radius(m, 500), 0.5 * 57.29577951308232, 1e-9);
    EXPECT_NEAR(fisheye::theta_at_radius(m, 1e6), 3.1 * 57.29577951308232, 1e-9);
    // Beyond tm a direction has no pixel.
    const Vec3 behind[] = {{-1, 0, 0}};
    const auto pix = fisheye::vectors_to_pixels(m, behind);
    EXPECT_TRUE(std::isnan(pix[0][0]) && std::isnan(pix[0][1]));
}

TEST(FisheyeModel, FromTanAndBackKeepTheFrameAndItsHandedness) {
    for (double hand : {1.0, -1.0}) {
        const FisheyeModel truth = lens({-0.2, 0.4, 0.5}, 1.1, 2000, 0, 0, hand);
        const fitwcs::TanFrame t = fitwcs::TanFrame::from_fisheye(truth, 3600);
        const FisheyeModel m = fisheye::from_tan(t);
        EXPECT_EQ(m.hand, hand);
        EXPECT_GT(hand * dot(m.axis, cross(m.e1, m.e2)), 0.999);
        EXPECT_NEAR(m.f, 2000, 1e-6);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(m.axis[i], truth.axis[i], 1e-12);
            EXPECT_NEAR(m.e1[i], truth.e1[i], 1e-12);
            EXPECT_NEAR(m.e2[i], truth.e2[i], 1e-12);
        }
    }
}

TEST(WahbaRotation, RecoversRotationsIncludingHalfTurns) {
    const double s = 1 / std::sqrt(3.0);
    struct Case {
        Vec3 axis;
        double angle;
    };
    const Case cases[] = {{{1, 0, 0}, std::numbers::pi}, {{0, 1, 0}, std::numbers::pi},
                          {{0, 0, 1}, std::numbers::pi}, {{s, -s, s}, std::numbers::pi},
                          {{0.2, 0.9, -0.3}, 0.4},       {{0, 0, 1}, 0}};
    const std::vector<Vec3> a = {unit({1, 0.2, 0.1}), unit({0.1, 1, -0.3}), unit({-0.4, 0.3, 1})};
    for (const auto& c : cases) {
        const Vec3 k = unit(c.axis);
        // Rodrigues: the rotation by angle about k.
        std::array<std::array<double, 3>, 3> R{};
        const double co = std::cos(c.angle), si = std::sin(c.angle);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                const double K = (i == j) ? 0 : ((i + 1) % 3 == j ? -k[3 - i - j] : k[3 - i - j]);
                R[i][j] = (i == j ? co : 0) + si * K + (1 - co) * k[i] * k[j];
            }
        std::vector<Vec3> b;
        for (const auto& v : a) b.push_back(rotate(R, v));
        const auto got = fisheye::wahba_rotation(a, b);
        ASSERT_TRUE(got);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR((*got)[i][j], R[i][j], 1e-12) << c.angle;
    }
    EXPECT_FALSE(fisheye::wahba_rotation(std::span(a).first(2), std::span(a).first(2)));
    const std::vector<Vec3> zeros(3, Vec3{0, 0, 0});
    EXPECT_FALSE(fisheye::wahba_rotation(zeros, zeros));
}

// Pairs of a lens over the whole picture: sky directions and their pixels.
void lens_pairs(const FisheyeModel& m, std::size_t n, std::vector<Pixel>& px, std::vector<Vec3>& sky) {
    for (const auto& v : random_sky(20000, 7)) {
        if (px.size() == n) break;
        const auto p = fisheye::project(m, v);
        if (!p || (*p)[0] < 0 || (*p)[1] < 0 || (*p)[0] > 6000 || (*p)[1] > 4000) continue;
        px.push_back(*p);
        sky.push_back(v);
    }
}

TEST(FisheyeFit, RecoversTheLensFromAStartModel) {
    struct Case {
        double f, a3, a5, hand;
    };
    const Case cases[] = {{1146, 0, 0, 1}, {1200, -0.04, 0, -1}, {1000, 0.08, 0.008, 1}};
    for (const auto& c : cases) {
        const FisheyeModel truth = lens({0.6, 0.2, -0.3}, -0.4, c.f, c.a3, c.a5, c.hand);
        std::vector<Pixel> px;
        std::vector<Vec3> sky;
        lens_pairs(truth, 300, px, sky);
        FisheyeModel start = lens({0.62, 0.18, -0.3}, -0.38, 0.9 * c.f, 0, 0, c.hand);
        const auto m = fisheye::fit(px, sky, start);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->crpix, start.crpix);
        EXPECT_EQ(m->hand, c.hand);
        EXPECT_NEAR(m->f, c.f, 1e-3 * c.f);
        EXPECT_LT(fisheye::rms_arcsec(*m, px, sky), 1.0);
    }
    // Seven pairs are too few, eight fit; lists of different length never do.
    const FisheyeModel truth = lens({0, 1, 0}, 0, 1146, 0, 0, 1);
    std::vector<Pixel> px;
    std::vector<Vec3> sky;
    lens_pairs(truth, 8, px, sky);
    EXPECT_TRUE(fisheye::fit(px, sky, truth));
    EXPECT_FALSE(fisheye::fit(std::span(px).first(7), std::span(sky).first(7), truth));
    EXPECT_FALSE(fisheye::fit(px, std::span(sky).first(7), truth));
    EXPECT_EQ(fisheye::rms_arcsec(truth, {}, {}), INFINITY);
}

TEST(FisheyeFit, AFoldingLawFallsBackToALowerOrder) {
    // r = f (t - 0.3 t^3) turns back at 1.054 rad; the stars reach 1.0 rad,
    // so the scan up to 1.1 rad fails the full law and the cubic fallback
    // takes over, its validity limit before the fold.
    const FisheyeModel truth = lens({1, 0, 0}, 0.3, 1600, -0.3, 0, 1);
    std::vector<Pixel> px;
    std::vector<Vec3> sky;
    for (const auto& v : random_sky(20000, 3)) {
        if (std::acos(dot(v, truth.axis)) > 1.0 || px.size() == 400) continue;
        if (const auto p = fisheye::project(truth, v)) px.push_back(*p), sky.push_back(v);
    }
    const auto m = fisheye::fit(px, sky, truth);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->a5, 0);
    EXPECT_NEAR(m->a3, -0.3, 1e-6);
    EXPECT_NEAR(m->tm, 1.03, 1e-9);  // the first step of 0.02 where the slope is 0.05 or less
}

TEST(FisheyeModel, CoverCornersWidensTheValidityOnlyOneSafeStep) {
    // 6000 x 4000 about the centre: the corner lies 3605.55 px out, at
    // 1.0472 rad for this equidistant lens.
    const double corner = std::hypot(3000.0, 2000.0) / 3443.0;
    struct Case {
        const char* what;
        double a3, tm;
        bool widened;
    };
    const Case cases[] = {{"stars reach 90 % of the corner angle", 0, 0.95, true},
                          {"the corner 30 % beyond tm", 0, corner / 1.2999, true},
                          {"the corner farther out", 0, corner / 1.31, false},
                          {"already inside", 0, 1.2, false},
                          {"the law folds before the corner", -0.3, 0.95, false}};
    for (const auto& c : cases) {
        FisheyeModel m = lens({0.2, 0.5, -0.4}, 0.3, 3443, c.a3, 0, -1);
        m.tm = c.tm;
        const FisheyeModel out = fisheye::cover_corners(m, 6000, 4000);
        if (c.widened) {
            EXPECT_NEAR(out.tm, corner, 1e-5) << c.what;
            // Every pixel of the frame, its corners included, maps back.
            for (const Pixel q : {Pixel{0, 0}, Pixel{6000, 0}, Pixel{0, 4000}, Pixel{6000, 4000}}) {
                const auto p = fisheye::project(out, fisheye::pixel_to_vector(out, q));
                ASSERT_TRUE(p) << c.what;
                EXPECT_NEAR(std::hypot((*p)[0] - q[0], (*p)[1] - q[1]), 0, 1e-6) << c.what;
            }
        } else {
            EXPECT_EQ(out.tm, c.tm) << c.what;
        }
        EXPECT_EQ(out.f, m.f);
        EXPECT_EQ(out.a3, m.a3);
        EXPECT_EQ(out.axis, m.axis);
    }
}

// A frame's detections: the catalogue through a lens, brightest (first) first.
struct Frame {
    std::vector<Vec3> catalogue;
    std::vector<detect::DetectedStar> stars;
    std::vector<Vec3> truth;  // sky vector of each detection
};

template <class Project>
Frame render(Project project, unsigned seed) {
    Frame f;
    f.catalogue = random_sky(12000, seed);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 0.3);
    std::size_t depth = 0;
    for (std::size_t i = 0; i < f.catalogue.size() && f.stars.size() < 600; ++i) {
        const auto p = project(f.catalogue[i]);
        if (!p || (*p)[0] < 0 || (*p)[1] < 0 || (*p)[0] >= 6000 || (*p)[1] >= 4000) continue;
        f.stars.push_back({(*p)[0] + noise(rng), (*p)[1] + noise(rng), 1e4 / double(i + 1)});
        f.truth.push_back(f.catalogue[i]);
        depth = i + 1;
    }
    f.catalogue.resize(depth);  // as deep as the detections
    return f;
}

// The TAN hypothesis a check would hand over: a TAN fit of the detections
// within 700 px of the centre, with its match count over the whole frame.
std::pair<fitwcs::TanFrame, std::size_t> central_tan(const Frame& f, const Vec3& guess,
                                                     const verify::CellHash& hash) {
    std::vector<Pixel> px;
    std::vector<Vec3> sky;
    for (std::size_t i = 0; i < f.stars.size(); ++i)
        if (std::hypot(f.stars[i].x - 3000, f.stars[i].y - 2000) < 700)
            px.push_back({f.stars[i].x, f.stars[i].y}), sky.push_back(f.truth[i]);
    const auto t = fitwcs::fit_tan(px, sky, {3000, 2000}, 3606, guess);
    EXPECT_TRUE(t);
    std::vector<verify::Point> pred;
    for (const auto& v : f.catalogue)
        if (const auto p = t->project(v)) pred.push_back(*p);
    return {*t, verify::log_odds(pred, f.stars, hash, 3, 6000.0 * 4000).matches.size()};
}

TEST(FisheyeRefineRounds, UpgradesAFisheyeFrameAndLeavesATanFrameAlone) {
    const double half = std::hypot(3000.0, 2000.0);
    // A 150 degree equidistant lens, mirrored: the upgrade finds it.
    const FisheyeModel truth = lens({0.1, 0.7, 0.4}, 0.5, half / (75 * std::numbers::pi / 180), 0, 0, -1);
    const Frame fe = render([&](const Vec3& v) { return fisheye::project(truth, v); }, 11);
    const verify::CellHash hash = verify::build_cell_hash(fe.stars, fe.stars.size(), 12);
    const auto [tan, m0] = central_tan(fe, truth.axis, hash);
    const auto up = fisheye::refine_rounds(tan, m0, fe.catalogue, fe.stars, hash, 6000, 4000, 3, 6000.0 * 4000, 8);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->model.hand, -1);
    EXPECT_NEAR(up->model.f, truth.f, 0.01 * truth.f);
    EXPECT_GT(up->matches.size(), fe.stars.size() * 9 / 10);
    const auto pairs = verify::gather_pairs(fe.stars, up->matches, up->stars);
    EXPECT_LT(fisheye::rms_arcsec(up->model, pairs.pixels, pairs.vectors) * truth.f * 4.84813681109536e-6, 1.0);

    // A 70 degree gnomonic frame: its law is no fisheye's, so no upgrade.
    fitwcs::TanFrame gn = fitwcs::TanFrame::from_fisheye(lens({-0.3, 0.2, 0.9}, 1.2, half / std::tan(35 * std::numbers::pi / 180), 0, 0, 1), half);
    const Frame tf = render([&](const Vec3& v) { return gn.project(v); }, 12);
    const verify::CellHash hash2 = verify::build_cell_hash(tf.stars, tf.stars.size(), 12);
    const auto [tan2, m2] = central_tan(tf, gn.t, hash2);
    EXPECT_GT(m2, tf.stars.size() * 9 / 10);
    EXPECT_FALSE(fisheye::refine_rounds(tan2, m2, tf.catalogue, tf.stars, hash2, 6000, 4000, 3, 6000.0 * 4000, 8));
}

}  // namespace
