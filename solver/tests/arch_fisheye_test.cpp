// The arch solver's fisheye family: the refit of f and a3, the rotation
// vote of the candidates, their refinement and the finish with its header.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "arch_fixtures.hpp"
#include "arch_solve/fisheye_family.hpp"
#include "arch_solve/gate.hpp"
#include "synth_scenes.hpp"
#include "synth_sky.hpp"

namespace {

using namespace sorvenna;
using arch_fixtures::family_lens;
using arch_fixtures::seen;
using arch_solve::FisheyeCandidate;
using arch_solve::Vec3;
using warp::Point;

constexpr double kW = 1600, kH = 1100;
constexpr double kDeg = 180 / std::numbers::pi;

// The truth of these tests: a3 0.12, the equator's circle topping out near
// row 150 of a 1600 x 1100 frame.
const fisheye::FisheyeModel kTruth = family_lens(100, 812, 1066, 450, 0.12);

double equator_radius(const fisheye::FisheyeModel& m) {
    const double t = std::numbers::pi / 2;
    return m.f * (t + m.a3 * t * t * t);
}

// RMS and largest distance, over the stars the truth puts above the horizon
// line, between the model's pixels and the truth's.
std::pair<double, double> sky_error(const fisheye::FisheyeModel& m, const std::vector<Vec3>& sky, double sky_h) {
    const auto truth = seen(kTruth, sky, kW, sky_h, 0, 1);
    double sum = 0, worst = 0;
    for (std::size_t k = 0; k < truth.vectors.size(); ++k) {
        const auto p = arch_solve::fisheye_project_with_angle(m, truth.vectors[k]);
        const double d = std::hypot(p.x - truth.pixels[k][0], p.y - truth.pixels[k][1]);
        sum += d * d;
        worst = std::max(worst, d);
    }
    return {std::sqrt(sum / double(truth.vectors.size())), worst};
}

// Detections of the truth above the horizon line, with false ones mixed in.
std::vector<Point> detections_of(const std::vector<Vec3>& sky, double sky_h, std::size_t false_ones, unsigned seed) {
    std::vector<Point> pts = seen(kTruth, sky, kW, sky_h, 0.3, seed).pixels;
    std::mt19937 rng(seed + 1);
    std::uniform_real_distribution<double> x(0, kW), y(0, sky_h);
    for (std::size_t k = 0; k < false_ones; ++k) pts.insert(pts.begin() + std::ptrdiff_t(3 * k % pts.size()), {x(rng), y(rng)});
    return pts;
}

TEST(RefitFisheye, RecoversFocalLengthAndCubicDespiteOutliers) {
    const auto sky = arch_fixtures::random_sky(2400, 5);
    auto pairs = seen(kTruth, sky, kW, kH, 0.3, 6);
    ASSERT_GT(pairs.pixels.size(), 200u);
    // One pair in seven is wrong by 15 to 40 px.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> off(15, 40), ang(0, 2 * std::numbers::pi);
    for (std::size_t k = 0; k < pairs.pixels.size(); k += 7) {
        const double d = off(rng), a = ang(rng);
        pairs.pixels[k][0] += d * std::cos(a);
        pairs.pixels[k][1] += d * std::sin(a);
    }
    fisheye::FisheyeModel start = family_lens(101.5, 812, 1066, 470, 0.13);
    start.a5 = 0.01;
    const auto m = arch_solve::refit_fisheye(pairs.pixels, pairs.vectors, start);
    ASSERT_TRUE(m);
    // Ten rounds from a start 4 % off in f: close, though the axis tilt and
    // f still trade a little.
    EXPECT_NEAR(m->f, 450, 1.5);
    EXPECT_NEAR(m->a3, 0.12, 0.003);
    EXPECT_LT(numeric::angle_between(m->axis, kTruth.axis) * kDeg, 0.15);
    EXPECT_LT(numeric::angle_between(m->e1, kTruth.e1) * kDeg, 0.15);
    EXPECT_EQ(m->a5, 0);
    EXPECT_EQ(m->crpix, start.crpix);
    EXPECT_EQ(m->hand, 1);
    EXPECT_GT(m->tm, 1.5);
    EXPECT_LE(m->tm, 2.9);
}

// The renderer's frames of the family and the solver must mean the same lens:
// its centre, f in px per radian, r = f (theta + a3 theta^3) and the hand of
// the sky as seen. Sky positions of the renderer's pixels, refitted about its
// centre with its f and a3 to start, give back that lens and its axis
// exactly; the mirrored hand fits nothing.
TEST(RefitFisheye, RendersTheFamilysLensAsTheSolverModelsIt) {
    namespace sky = sorvenna::testing;
    for (const std::size_t n : {0u, 1u}) {  // levelled, rolled
        SCOPED_TRACE(n);
        const sky::LandscapeScene ls = sky::landscape_scene(
            {.set = sky::LandscapeSet::ArchFisheye, .n = n, .seed = 9, .width = 1500, .height = 1000});
        const sky::Camera& cam = ls.scene.camera;
        const sky::FisheyeLens& F = cam.fisheye;
        std::vector<Point> pixels;
        std::vector<Vec3> vectors;
        for (double y = 20; y < 1000; y += 60)
            for (double x = 20; x < 1500; x += 60) {
                const sky::SkyPos p = sky::pixel_to_sky(cam, 1500, 1000, {x, y});
                pixels.push_back({x, y});
                vectors.push_back(numeric::radec_deg_to_vec(p.ra_deg, p.dec_deg));
            }
        fisheye::FisheyeModel start;
        start.crpix = {749.5 + F.centre_dx, 499.5 + F.centre_dy};
        start.f = F.focal_px;
        start.a3 = F.a3;
        start.hand = 1;
        const auto m = arch_solve::refit_fisheye(pixels, vectors, start);
        ASSERT_TRUE(m);
        EXPECT_NEAR(m->f, F.focal_px, 1e-6 * F.focal_px);
        EXPECT_NEAR(m->a3, F.a3, 1e-7);
        EXPECT_LT(numeric::angle_between(m->axis, numeric::radec_deg_to_vec(cam.ra_deg, cam.dec_deg)) * kDeg, 1e-6);
        double worst = 0;
        for (std::size_t k = 0; k < pixels.size(); ++k) {
            const auto p = arch_solve::fisheye_project_with_angle(*m, vectors[k]);
            worst = std::max(worst, std::hypot(p.x - pixels[k][0], p.y - pixels[k][1]));
        }
        EXPECT_LT(worst, 1e-3);
        start.hand = -1;
        const auto mirrored = arch_solve::refit_fisheye(pixels, vectors, start);
        if (mirrored) {
            double sum = 0;
            for (std::size_t k = 0; k < pixels.size(); ++k) {
                const auto p = arch_solve::fisheye_project_with_angle(*mirrored, vectors[k]);
                sum += std::hypot(p.x - pixels[k][0], p.y - pixels[k][1]);
            }
            EXPECT_GT(sum / double(pixels.size()), 50);
        }
    }
}

TEST(RefitFisheye, RefusesTooFewOrUnequalPairsAndFallsBackToTheLinearLaw) {
    const auto sky = arch_fixtures::random_sky(2400, 5);
    const auto pairs = seen(kTruth, sky, kW, kH, 0.0, 6);
    const std::span<const Point> px(pairs.pixels);
    const std::span<const Vec3> vx(pairs.vectors);
    EXPECT_FALSE(arch_solve::refit_fisheye(px.first(7), vx.first(7), kTruth));
    EXPECT_TRUE(arch_solve::refit_fisheye(px.first(8), vx.first(8), kTruth));
    EXPECT_FALSE(arch_solve::refit_fisheye(px.first(9), vx.first(8), kTruth));

    // A law of a3 0.5 is implausible: the linear law takes its place, and
    // the validity angle is 1.15 x the widest pair plus 0.05.
    const fisheye::FisheyeModel steep = family_lens(100, 812, 1066, 300, 0.5);
    const auto sp = seen(steep, sky, kW, kH, 0.0, 6);
    const auto m = arch_solve::refit_fisheye(sp.pixels, sp.vectors, steep);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->a3, 0);
    double widest = 0;
    for (const Vec3& v : sp.vectors) widest = std::max(widest, numeric::angle_between(v, m->axis));
    EXPECT_NEAR(m->tm, std::min(1.15 * widest + 0.05, 2.9), 1e-9);
}

TEST(FisheyeCandidates, SortFormatAndTheDedupOfNearRotations) {
    std::vector<FisheyeCandidate> list{{3.5, 10, 1, 2, 3, 1}, {4.0, 20, 1, 2, 3, 1}, {3.5, 30, 1, 2, 3, 0},
                                       {5.25, 40, 1, 2, 3, 1}};
    arch_solve::sort_candidates(list);
    EXPECT_EQ(list[0].rotation_deg, 40);
    EXPECT_EQ(list[1].rotation_deg, 20);
    EXPECT_EQ(list[2].rotation_deg, 10);  // equal scores keep their order
    EXPECT_EQ(list[3].rotation_deg, 30);
    const FisheyeCandidate c{3.567, 100.5, 812.4, 1066.6, 450.2, 1};
    const auto text = arch_solve::format_candidates(std::span(&c, 1), 15);
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0], "3.57(g=1,l=100.5,c=812,1067,f=450)");
    EXPECT_TRUE(arch_solve::format_candidates(list, 0).empty());
}

TEST(FisheyeCandidates, TheVoteFindsTheSkyRotationOfAKnownLens) {
    const auto sky = arch_fixtures::random_sky(1400, 11);
    const double sky_h = 0.74 * kH;
    const auto points = detections_of(sky, sky_h, 150, 12);
    ASSERT_GE(points.size(), 300u);
    // The arch: the top of the equator's circle and its fall 38 % of the width out.
    const double R = equator_radius(kTruth);
    const double apex_y = kTruth.crpix[1] - R;
    const double half = 0.38 * kW;
    const double drop = R - std::sqrt(R * R - half * half);

    ::testing::internal::CaptureStderr();
    const auto kept = arch_solve::fisheye_candidates_at(points, sky, kTruth.crpix[0], apex_y, drop, kW,
                                                        arch_solve::kGalacticFrame, true);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(kept.size(), 56u);
    const FisheyeCandidate& best = kept[0];
    EXPECT_EQ(best.north, 1);
    EXPECT_LT(std::fabs(best.rotation_deg - 100), 2.0);
    EXPECT_LE(std::fabs(best.cx - kTruth.crpix[0]), 8.0);
    EXPECT_LE(std::fabs(best.cy - kTruth.crpix[1]), 16.0);
    EXPECT_NEAR(best.f / kTruth.f, 1, 0.05);
    EXPECT_GT(best.z, 3.2);
    for (std::size_t i = 0; i < kept.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
            if (kept[i].north != kept[j].north) continue;
            const double d = std::fabs(kept[i].rotation_deg - kept[j].rotation_deg);
            EXPECT_GE(std::min(d, 360 - d), 4.0);
        }
    // The debug line: the first fifteen in list form and the number kept.
    std::string list = "[";
    const auto texts = arch_solve::format_candidates(kept, 15);
    for (std::size_t k = 0; k < texts.size(); ++k) list += (k ? ", \"" : "\"") + texts[k] + "\"";
    EXPECT_EQ(log, "[ARCH-FE] dedup_top15=" + list + "] (total=" + std::to_string(kept.size()) + ")\n");

    // Refinement: from the vote's best the model finds the sky within a few
    // px; from a candidate 4 px off in centre (the vote's grid step), the
    // centre search and the refits bring it within about 1 px.
    const auto model = arch_solve::refine_fisheye(best, arch_solve::kGalacticFrame, sky, sky, points, kW, sky_h);
    ASSERT_TRUE(model);
    EXPECT_LT(sky_error(*model, sky, sky_h).first, 10.0);
    EXPECT_NEAR(model->a3, kTruth.a3, 0.01);
    const FisheyeCandidate near{best.z, 99.5, 810, 1070, 440, 1};
    const auto close = arch_solve::refine_fisheye(near, arch_solve::kGalacticFrame, sky, sky, points, kW, sky_h);
    ASSERT_TRUE(close);
    EXPECT_LT(sky_error(*close, sky, sky_h).first, 1.5);
    EXPECT_NEAR(close->f, kTruth.f, 2.0);

    // A candidate far off in rotation finds no pairs and is dropped.
    FisheyeCandidate wrong = best;
    wrong.rotation_deg += 120;
    EXPECT_FALSE(arch_solve::refine_fisheye(wrong, arch_solve::kGalacticFrame, sky, sky, points, kW, sky_h));
    // With only nine catalogue stars above the horizon line the first step gives up.
    const auto few = seen(kTruth, sky, kW, sky_h, 0, 1).vectors;
    const std::vector<Vec3> nine(few.begin(), few.begin() + 9);
    EXPECT_FALSE(arch_solve::refine_fisheye(best, arch_solve::kGalacticFrame, nine, sky, points, kW, sky_h));
}

TEST(FinishFisheye, GivesTheFisheyeHeaderAndPassesTheGate) {
    const auto sky = arch_fixtures::random_sky(1400, 11);
    const double sky_h = 0.74 * kH;
    const auto points = detections_of(sky, sky_h, 100, 12);
    const auto stars = arch_fixtures::as_stars(points);
    // A refined candidate whose centre is 6 px off (the refit tilted its
    // axis to make up for it): the reference-pixel search finds the centre.
    const FisheyeCandidate c{5, 99.5, 806, 1062, 440, 1};
    const auto refined = arch_solve::refine_fisheye(c, arch_solve::kGalacticFrame, sky, sky, points, kW, sky_h);
    ASSERT_TRUE(refined);
    const std::vector<float> plane(std::size_t(kW * kH), 0.01f);
    const auto s = arch_solve::finish_fisheye(*refined, stars, points, 60, sky_h, sky, plane, std::size_t(kW),
                                              std::size_t(kH), false);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->fisheye);
    EXPECT_LT(std::hypot(s->crpix[0] - kTruth.crpix[0], s->crpix[1] - kTruth.crpix[1]), 1.0);
    EXPECT_LT(sky_error(*s->fisheye, sky, sky_h).first, 0.5);
    EXPECT_GE(s->n_matches, 100u);
    EXPECT_GE(s->log_odds_margin, 30);
    EXPECT_EQ(s->width, 1600u);
    EXPECT_EQ(s->tier_fov_deg, 60);
    const auto [ra, dec] = numeric::vec_to_radec(s->fisheye->axis[0], s->fisheye->axis[1], s->fisheye->axis[2]);
    EXPECT_NEAR(s->crval[0], ra * kDeg, 1e-9);
    EXPECT_NEAR(s->crval[1], dec * kDeg, 1e-9);
    EXPECT_NEAR(s->scale_arcsec_px, 1 / (s->fisheye->f * 4.84813681109536e-6), 1e-9);
    auto card = [&](const std::string& key) -> std::string {
        for (const auto& c : s->cards)
            if (c.key == key) return c.value;
        return "";
    };
    // The zenithal polynomial carries a lens with odd terms, the
    // equidistant projection one without.
    const bool odd_terms = s->fisheye->a3 != 0 || s->fisheye->a5 != 0;
    EXPECT_EQ(card("CTYPE1"), odd_terms ? "'RA---ZPN'" : "'RA---ARC'");
    EXPECT_EQ(card("CTYPE2"), odd_terms ? "'DEC--ZPN'" : "'DEC--ARC'");
    EXPECT_EQ(card("PV2_3").empty(), !odd_terms);
    EXPECT_EQ(card("VXPROJ"), "'FISHEYE'");
    EXPECT_FALSE(card("VXFEFPX").empty());
    EXPECT_FALSE(card("VXFEA3").empty());
    EXPECT_FALSE(card("VXFEA5").empty());
    for (const auto& c : s->cards) EXPECT_FALSE(c.key.starts_with("A_") || c.key.starts_with("B_")) << c.key;
    EXPECT_FALSE(s->export_sip);
    EXPECT_FALSE(s->control_points.empty());
}

}  // namespace
