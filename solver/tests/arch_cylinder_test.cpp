// The cylinder family of the arch solver: the refit, the candidate grid and
// map, the refinement ladder and the cross-validation, on panoramas of the
// real sky whose zenith is tilted from a galactic pole.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "arch_solve/common.hpp"
#include "arch_solve/crossval.hpp"
#include "arch_solve/cylinder_family.hpp"
#include "arch_solve/scores.hpp"
#include "common/numeric.hpp"
#include "synth_sky.hpp"

namespace {

using namespace sorvenna;
using arch_solve::Point;
using arch_solve::Vec3;
using cylinder::CylinderModel;

constexpr double kDeg = std::numbers::pi / 180;

Vec3 radec(double ra, double dec) {
    return {std::cos(dec * kDeg) * std::cos(ra * kDeg), std::cos(dec * kDeg) * std::sin(ra * kDeg),
            std::sin(dec * kDeg)};
}

// A panorama of the sky as seen (hand -1) whose zenith is tilted `tilt`
// degrees from the north galactic pole towards galactic longitude `phi`:
// the galactic equator peaks at altitude `tilt` in the middle column, at
// row apex_y.
CylinderModel arch_panorama(double phi, double tilt, double span, double ratio, double W, double apex_y,
                            double c3 = 0) {
    const auto& G = arch_solve::kGalacticFrame;
    const double p = phi * kDeg, t = tilt * kDeg;
    Vec3 u, g = G[2];
    for (int i = 0; i < 3; ++i) u[i] = std::cos(p) * G[0][i] + std::sin(p) * G[1][i];
    CylinderModel m;
    for (int i = 0; i < 3; ++i) {
        m.pole[i] = std::sin(t) * u[i] + std::cos(t) * g[i];
        m.n[i] = std::cos(t) * u[i] - std::sin(t) * g[i];
    }
    m.e = numeric::cross(m.n, m.pole);
    m.hand = -1;
    m.s_az = span * kDeg / W;
    m.s_alt = m.s_az / ratio;
    m.c3 = c3;
    m.alt_order = 2;
    m.crpix = {W / 2, apex_y + (t + c3 * t * t * t) / m.s_alt};
    m.az_min = -std::numbers::pi;
    m.az_max = std::numbers::pi;
    m.alt_min = -1.5;
    m.alt_max = 1.5;
    return m;
}

Point pixel_of(const CylinderModel& m, const Vec3& v) {
    const double az = std::atan2(numeric::dot(m.e, v), numeric::dot(m.n, v));
    const double alt = std::asin(numeric::dot(m.pole, v));
    return {m.crpix[0] + az / m.s_az, m.crpix[1] - (alt + m.c3 * alt * alt * alt) / m.s_alt};
}

struct Scene {
    std::vector<Vec3> catalogue;  // brightest first
    std::vector<Point> detections;
    CylinderModel truth;
    double W = 0, H = 0, sky = 0;
};

// The catalogue to magnitude 6.5; detections: the stars to `det_mag` in the
// sky region with 0.4 px noise, one false detection in every `false_every`.
Scene arch_scene(const CylinderModel& truth, double W, double H, double sky, double det_mag, int false_every,
                 unsigned seed = 3) {
    Scene s;
    s.truth = truth;
    s.W = W, s.H = H, s.sky = sky;
    std::mt19937 rng(seed);
    std::normal_distribution<double> nz(0, 0.4);
    std::uniform_real_distribution<double> ux(0, W), uy(0, sky);
    int k = 0;
    for (const auto& c : sorvenna::testing::star_catalog()) {
        if (c.mag > std::max(6.5, det_mag)) break;
        const Vec3 v = radec(c.ra_deg, c.dec_deg);
        if (c.mag <= 6.5) s.catalogue.push_back(v);
        if (c.mag > det_mag) continue;
        const Point p = pixel_of(truth, v);
        if (!(p[0] >= 0 && p[0] < W && p[1] >= 0 && p[1] < sky)) continue;
        s.detections.push_back({p[0] + nz(rng), p[1] + nz(rng)});
        if (false_every > 0 && ++k % false_every == 0) s.detections.push_back({ux(rng), uy(rng)});
    }
    return s;
}

// Pairs of the catalogue's stars in the sky region through `truth`, with
// 0.3 px noise and every fifth pixel replaced by a wrong one.
struct Pairs {
    std::vector<Point> px;
    std::vector<Vec3> sky;
};
Pairs model_pairs(const CylinderModel& truth, std::size_t n, double W, double sky, bool outliers) {
    Pairs p;
    std::mt19937 rng(11);
    std::normal_distribution<double> nz(0, 0.3);
    std::uniform_real_distribution<double> ux(0, W), uy(0, sky);
    for (const auto& c : sorvenna::testing::star_catalog()) {
        if (p.px.size() == n) break;
        const Vec3 v = radec(c.ra_deg, c.dec_deg);
        const Point q = pixel_of(truth, v);
        if (!(q[0] >= 0 && q[0] < W && q[1] >= 0 && q[1] < sky)) continue;
        const bool wrong = outliers && p.px.size() % 5 == 4;
        p.px.push_back(wrong ? Point{ux(rng), uy(rng)} : Point{q[0] + nz(rng), q[1] + nz(rng)});
        p.sky.push_back(v);
    }
    return p;
}

TEST(ArchRefitCylinder, RecoversTheModelThroughOutliers) {
    const double W = 4000, sky = 900;
    const auto truth = arch_panorama(140, 38, 240, 1.15, W, 300, -0.08);
    auto start = truth;
    start.crpix[0] += 25;
    start.crpix[1] -= 15;
    start.s_az *= 1.03;
    start.c3 = 0;
    const auto pairs = model_pairs(truth, 200, W, sky, true);
    const auto fit = arch_solve::refit_cylinder(pairs.px, pairs.sky, start, 3);
    ASSERT_TRUE(fit);
    EXPECT_LT(numeric::angle_between(fit->pole, truth.pole), 0.01 * kDeg);
    EXPECT_NEAR(fit->s_az / truth.s_az, 1, 1e-4);
    EXPECT_NEAR(fit->s_alt / truth.s_alt, 1, 2e-3);
    EXPECT_NEAR(fit->c3, truth.c3, 0.01);
    EXPECT_EQ(fit->c5, 0);
    EXPECT_EQ(fit->hand, -1);
    EXPECT_EQ(fit->alt_order, 3u);
    // The domain covers the pairs, widened, within the law's range.
    EXPECT_LT(fit->alt_min, fit->alt_max);
    EXPECT_GE(fit->az_min, -std::numbers::pi);
    EXPECT_LE(fit->az_max, std::numbers::pi);
    // Predictions of the good pairs land on their pixels.
    double worst = 0;
    for (std::size_t k = 0; k < pairs.px.size(); ++k) {
        if (k % 5 == 4) continue;
        const Point q = pixel_of(*fit, pairs.sky[k]);
        worst = std::max(worst, std::hypot(q[0] - pairs.px[k][0], q[1] - pairs.px[k][1]));
    }
    EXPECT_LT(worst, 2.0);
}

TEST(ArchRefitCylinder, AltitudeLawChoiceAndRefusals) {
    const double W = 4000, sky = 900;
    const auto curved = arch_panorama(60, 40, 240, 1.0, W, 300, -0.08);
    struct Case {
        const char* why;
        std::size_t n;
        std::uint64_t max_order;
        bool cubic;
    };
    const Case cases[] = {
        {"fifteen pairs never take the cubic term", 15, 3, false},
        {"sixteen may", 16, 3, true},
        {"order 2 keeps the law linear", 100, 2, false},
    };
    for (const Case& c : cases) {
        const auto pairs = model_pairs(curved, c.n, W, sky, false);
        ASSERT_EQ(pairs.px.size(), c.n);
        const auto fit = arch_solve::refit_cylinder(pairs.px, pairs.sky, curved, c.max_order);
        ASSERT_TRUE(fit) << c.why;
        EXPECT_EQ(fit->c3 != 0, c.cubic) << c.why;
        EXPECT_EQ(fit->alt_order, c.max_order) << c.why;
    }
    // c = -0.3 turns over at 1.03 rad: data reaching 0.95 rad refuse it
    // (1.1 x 0.95 + 0.05 > 1.03) and get the linear law.
    auto steep = arch_panorama(60, 40, 240, 1.0, W, 1400, -0.3);
    steep.s_alt = 1.0 / 1300;
    steep.crpix[1] = 1300;
    const auto high = model_pairs(steep, 300, W, 1300, false);
    double top = 0;
    for (const Vec3& v : high.sky) top = std::max(top, std::asin(numeric::dot(steep.pole, v)));
    ASSERT_GT(top, 0.95);
    const auto lin = arch_solve::refit_cylinder(high.px, high.sky, steep, 3);
    ASSERT_TRUE(lin);
    EXPECT_EQ(lin->c3, 0);
    // Lists of different lengths, and no pairs, give no model.
    const auto pairs = model_pairs(curved, 40, W, sky, false);
    EXPECT_FALSE(arch_solve::refit_cylinder(std::span(pairs.px).first(39), pairs.sky, curved, 3));
    EXPECT_FALSE(arch_solve::refit_cylinder({}, {}, curved, 3));
}

TEST(ArchCylinderCandidates, MapOrderSortAndFormat) {
    // Equal scores come out in the map's key order: longitude pair, tilt,
    // span, pole.
    arch_solve::CylinderMap map;
    auto cand = [](double phi, double tilt, double span, std::uint8_t north, double score) {
        arch_solve::CylinderCandidate c;
        c.phi = phi, c.tilt = tilt, c.span = span, c.north = north, c.ratio = 1.25, c.score = score;
        return c;
    };
    map[{5, 28, 235, 1}] = cand(20, 28, 235, 1, 3.0);
    map[{1, 44, 165, 0}] = cand(4, 44, 165, 0, 3.0);
    map[{1, 36, 320, 1}] = cand(4, 36, 320, 1, 7.5);
    map[{1, 36, 195, 1}] = cand(4, 36, 195, 1, 3.0);
    auto list = arch_solve::collect_cylinder_candidates(map);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].span, 195);  // (1, 36, 195, 1) < (1, 36, 320, 1) < (1, 44, ...) < (5, ...)
    EXPECT_EQ(list[3].phi, 20);
    arch_solve::sort_cylinder_candidates(list);
    EXPECT_EQ(list[0].score, 7.5);
    EXPECT_EQ(list[1].span, 195);
    EXPECT_EQ(list[2].tilt, 44);
    EXPECT_EQ(list[3].phi, 20);
    const auto text = arch_solve::format_cylinder_candidates(list, 2);
    ASSERT_EQ(text.size(), 2u);
    EXPECT_EQ(text[0], "7.50(g=1,l=4,a=36,f=320,ar=1.25)");
    EXPECT_EQ(text[1], "3.00(g=1,l=4,a=36,f=195,ar=1.25)");
    EXPECT_EQ(arch_solve::format_cylinder_candidates(list, 9).size(), 4u);
}

// A panorama whose geometry lies on the candidate grid, its detections the
// catalogue stars to magnitude 6 with one false detection in six.
struct GridScene {
    double W = 4000, H = 1400;
    CylinderModel truth = arch_panorama(96, 44, 235, 1.25, 4000, 330);
    Scene s = arch_scene(truth, W, H, 0.66 * H, 6.0, 6);
    arch_solve::ArchBand band{1.0, W / 2, 330, 500, 0.66};
};

TEST(ArchCylinderFamily, FindsRefinesAndValidatesTheTiltedPanorama) {
    const GridScene g;
    const auto& s = g.s;
    const auto cands = arch_solve::cylinder_candidates({s.detections, s.catalogue, g.band, g.W, g.H, s.sky}, false);
    ASSERT_EQ(cands.size(), 220u);
    for (std::size_t k = 1; k < cands.size(); ++k) EXPECT_GE(cands[k - 1].score, cands[k].score);
    const auto& top = cands[0];
    EXPECT_EQ(top.north, 1);
    EXPECT_EQ(top.phi, 96);
    EXPECT_EQ(top.tilt, 44);
    EXPECT_EQ(top.span, 235);
    EXPECT_EQ(top.ratio, 1.25);
    EXPECT_EQ(top.model.hand, -1);
    EXPECT_EQ(top.model.alt_order, 2u);

    const auto refined = arch_solve::refine_cylinder_candidate(top.model, s.detections, s.catalogue, g.W, s.sky);
    ASSERT_TRUE(refined);
    EXPECT_LT(numeric::angle_between(refined->pole, g.truth.pole), 0.05 * kDeg);
    EXPECT_EQ(refined->alt_order, 3u);
    const auto cv = arch_solve::cross_validate_cylinder(*refined, s.detections, s.catalogue, g.W, g.H, s.sky,
                                                        arch_solve::kGalacticFrame);
    ASSERT_TRUE(cv);
    EXPECT_TRUE(arch_solve::cv_passes(*cv));
    EXPECT_LT(cv->ang, 0.05);

    // The same detections mirrored left to right: the sky is never there.
    Scene mirrored = s;
    for (Point& p : mirrored.detections) p[0] = g.W - p[0];
    for (std::size_t i = 0; i < 20; ++i) {
        const auto r = arch_solve::refine_cylinder_candidate(cands[i].model, mirrored.detections, s.catalogue, g.W,
                                                             s.sky);
        if (!r) continue;
        const auto m = arch_solve::cross_validate_cylinder(*r, mirrored.detections, s.catalogue, g.W, g.H, s.sky,
                                                           arch_solve::kGalacticFrame);
        EXPECT_FALSE(m && arch_solve::cv_passes(*m)) << i;
    }
}

TEST(ArchCylinderFamily, RefinementDropsShortOrOutOfLimitModels) {
    const GridScene g;
    const auto& s = g.s;
    struct Case {
        const char* why;
        CylinderModel start;
        std::size_t detections;
    };
    CylinderModel high = g.truth;
    high.crpix[1] -= 2000;  // the sky lies far below the frame: no star above the horizon line
    CylinderModel narrow = g.truth;
    narrow.s_az = 60 * kDeg / g.W;  // a 60 degree span: no match survives the 70 degree limit
    narrow.s_alt = narrow.s_az;
    const Case cases[] = {
        {"no catalogue star in the sky region", high, s.detections.size()},
        {"fewer than 12 detections to pair with", g.truth, 11},
        {"span below 70 degrees", narrow, s.detections.size()},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(arch_solve::refine_cylinder_candidate(c.start, std::span(s.detections).first(c.detections),
                                                           s.catalogue, g.W, s.sky))
            << c.why;
}

TEST(ArchCrossValidation, HalvesNullsAndRefusals) {
    const GridScene g;
    const auto& s = g.s;
    const auto good = arch_solve::cross_validate_cylinder(g.truth, s.detections, s.catalogue, g.W, g.H, s.sky,
                                                          arch_solve::kGalacticFrame);
    ASSERT_TRUE(good);
    EXPECT_GT(good->z_min, 5);
    EXPECT_GT(good->ratio, 5);
    EXPECT_GE(good->in, 24u);
    EXPECT_LE(good->z_min, good->z_sh * 1.5);
    // A half of 99 stars is too few, whatever the other half holds.
    EXPECT_FALSE(arch_solve::cross_validate_cylinder(g.truth, s.detections, std::span(s.catalogue).first(198), g.W,
                                                     g.H, s.sky, arch_solve::kGalacticFrame));
    // Random detections: the model's refit finds nothing to stand on.
    std::vector<Point> noise;
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> ux(0, g.W), uy(0, s.sky);
    for (int i = 0; i < 800; ++i) noise.push_back({ux(rng), uy(rng)});
    const auto bad =
        arch_solve::cross_validate_cylinder(g.truth, noise, s.catalogue, g.W, g.H, s.sky, arch_solve::kGalacticFrame);
    EXPECT_FALSE(bad && arch_solve::cv_passes(*bad));
}

}  // namespace
