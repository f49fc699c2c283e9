// The UW patch search and its TAN check on synthetic wide frames of the
// real sky (TAN with a radial term and a smooth non-radial residual).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>

#include "default_index.hpp"
#include "solve_frames.hpp"
#include "search/internal.hpp"
#include "synth_sky.hpp"
#include "wide_fixtures.hpp"
#include "missing_tool.hpp"

namespace {

using namespace sorvenna;

using sorvenna::testing::default_index;

constexpr double kDeg = 0.017453292519943295;

struct WideFrame {
    sorvenna::testing::Camera cam;
    std::size_t width = 6000, height = 4000;
    std::vector<detect::DetectedStar> stars;  // brightest first
    std::vector<fitwcs::Vec3> sky;            // catalogue direction of each
};

// Stars of the catalogue up to `mag_limit` where the camera puts them, with
// 0.3 px of centroid noise, brightest first, at most 400.
WideFrame wide_frame(double ra, double dec, double diag_deg, double rot, double k1, double wobble,
                     double mag_limit) {
    WideFrame f;
    const double half = 0.5 * std::hypot(6000.0, 4000.0);
    // k1 in focal-length units: a star theta off the axis lands
    // f tan(theta) (1 + k1 tan^2(theta)) from the centre. The focal length is
    // such that the corner, after the radial term, lies half the diagonal
    // field away.
    const double t = std::tan(diag_deg / 2 * kDeg);
    const double focal = half / (t * (1 + k1 * t * t));
    f.cam = {.ra_deg = ra, .dec_deg = dec, .scale_arcsec = 1 / focal / kDeg * 3600,
             .rotation_deg = rot, .k1 = k1, .wobble_px = wobble};
    std::mt19937 rng(std::uint32_t(ra * 10 + dec));
    std::normal_distribution<double> nz(0, 0.3);
    const fitwcs::Vec3 axis{std::cos(dec * kDeg) * std::cos(ra * kDeg), std::cos(dec * kDeg) * std::sin(ra * kDeg),
                            std::sin(dec * kDeg)};
    for (const auto& c : sorvenna::testing::star_catalog()) {
        if (c.mag > mag_limit) break;
        // Only stars the lens can show: in front of it, and inside the
        // radius where the radial law still rises (beyond it the law folds
        // far-away sky back into the frame).
        const fitwcs::Vec3 v{std::cos(c.dec_deg * kDeg) * std::cos(c.ra_deg * kDeg),
                             std::cos(c.dec_deg * kDeg) * std::sin(c.ra_deg * kDeg), std::sin(c.dec_deg * kDeg)};
        const double cosang = v[0] * axis[0] + v[1] * axis[1] + v[2] * axis[2];
        if (cosang < 0.05) continue;
        const double n = std::tan(std::acos(cosang));
        if (1 + 3 * k1 * n * n < 0.05) continue;
        const auto p = sorvenna::testing::sky_to_pixel(f.cam, f.width, f.height, c.ra_deg, c.dec_deg);
        if (!p || p->x < 0 || p->y < 0 || p->x >= 6000 || p->y >= 4000) continue;
        f.stars.push_back({p->x + nz(rng), p->y + nz(rng), std::pow(10.0, -0.4 * c.mag)});
        f.sky.push_back({std::cos(c.dec_deg * kDeg) * std::cos(c.ra_deg * kDeg),
                         std::cos(c.dec_deg * kDeg) * std::sin(c.ra_deg * kDeg), std::sin(c.dec_deg * kDeg)});
        if (f.stars.size() == 400) break;
    }
    return f;
}

std::size_t tier_for(const index_format::StarIndex& index, double diag_deg) {
    std::size_t best = 0;
    for (std::size_t k = 0; k < index.tier_count(); ++k)
        if (std::fabs(std::log(index.tier(k).fov_deg / diag_deg)) <
            std::fabs(std::log(index.tier(best).fov_deg / diag_deg)))
            best = k;
    return best;
}

double angle_deg(const fitwcs::Vec3& a, double ra, double dec) {
    const fitwcs::Vec3 b{std::cos(dec * kDeg) * std::cos(ra * kDeg), std::cos(dec * kDeg) * std::sin(ra * kDeg),
                         std::sin(dec * kDeg)};
    return std::acos(std::min(1.0, a[0] * b[0] + a[1] * b[1] + a[2] * b[2])) / kDeg;
}

solver::VerifyParams verify_params() {
    solver::VerifyParams vp;
    vp.sigma_px = 4.0;
    vp.min_log_odds = 30;
    vp.min_matches = 8;
    vp.star_limit = 250;
    vp.no_fisheye = 1;
    return vp;
}

// The patch search's view of a 6000 x 4000 frame, with a budget from now.
solver::PatchSearchContext patch_context(const WideFrame& f, const solver::VerifyParams& vp,
                                         const solver::PositionHint& hint, std::atomic<std::uint64_t>& best,
                                         std::chrono::steady_clock::duration budget) {
    solver::PatchSearchContext ctx;
    ctx.stars = f.stars;
    ctx.width = 6000;
    ctx.height = 4000;
    ctx.diagonal = std::hypot(6000.0, 4000.0);
    ctx.verify = &vp;
    ctx.hint = &hint;
    ctx.best_rank = &best;
    ctx.deadline = std::chrono::steady_clock::now() + budget;
    return ctx;
}

}  // namespace

TEST(WidePatch, TanCheckOfATrueHypothesisAndItsRejections) {
    const auto* index = default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    const WideFrame f = wide_frame(280.0, -30.0, 70, 70, -0.25, 8, 6.8);
    // Five bright stars near the frame centre, well apart.
    solver::Hypothesis hyp;
    int n = 0;
    for (std::size_t i = 0; i < f.stars.size() && n < 5; ++i) {
        if (std::hypot(f.stars[i].x - 3000, f.stars[i].y - 2000) > 600) continue;
        bool apart = true;
        for (int k = 0; k < n; ++k)
            apart = apart && std::hypot(hyp.pixels[k][0] - f.stars[i].x, hyp.pixels[k][1] - f.stars[i].y) > 150;
        if (!apart) continue;
        hyp.pixels[n] = {f.stars[i].x, f.stars[i].y};
        hyp.detections[n] = i;
        hyp.vectors[n] = f.sky[i];
        ++n;
    }
    ASSERT_EQ(n, 5);
    const auto blocks = index_format::IndexTier::blocks(*index, tier_for(*index, 70));
    const solver::VerifyParams vp = verify_params();
    const solver::PositionHint none;
    const fitwcs::Vec3 axis{std::cos(-30 * kDeg) * std::cos(280 * kDeg), std::cos(-30 * kDeg) * std::sin(280 * kDeg),
                            std::sin(-30 * kDeg)};
    std::uint8_t stage = 9;
    const auto r = solver::check_tan_hypothesis(blocks, hyp, axis, {3000, 2000}, 6000, 4000, 0, f.stars, vp, none, stage);
    ASSERT_TRUE(r) << int(stage);
    EXPECT_LT(angle_deg(r->tan.t, 280, -30), 1.0);
    EXPECT_GT(r->n_matches, 50u);
    EXPECT_GE(r->n_predicted, r->n_matches);

    // A field under a degree of diagonal: stage 2.
    EXPECT_FALSE(solver::check_tan_hypothesis(blocks, hyp, axis, {30, 30}, 60, 40, 0, f.stars, vp, none, stage));
    EXPECT_EQ(stage, 2);
    // One star 60 px off: the five-pair residual rejects at stage 1.
    solver::Hypothesis bad = hyp;
    bad.pixels[2][0] += 60;
    EXPECT_FALSE(solver::check_tan_hypothesis(blocks, bad, axis, {3000, 2000}, 6000, 4000, 0, f.stars, vp, none, stage));
    EXPECT_EQ(stage, 1);
    // A strict hint on the other side of the sky: stage 3.
    solver::PositionHint far;
    far.x = -axis[0];
    far.y = -axis[1];
    far.z = -axis[2];
    far.radius = 0.2;
    far.mode = solver::PositionHint::kStrict;
    EXPECT_FALSE(solver::check_tan_hypothesis(blocks, hyp, axis, {3000, 2000}, 6000, 4000, 0, f.stars, vp, far, stage));
    EXPECT_EQ(stage, 3);
}

TEST(WidePatch, PatchPointsAndFrames) {
    // The centre patch looks down the optical axis: fallback east, axis point 0.
    const solver::PatchFrame c = solver::PatchFrame::make(0, 1e-3, {3000, 2000}, {3000, 2000});
    EXPECT_EQ(c.e, (fitwcs::Vec3{1, 0, 0}));
    EXPECT_NEAR(c.e[2] / c.c[2], 0, 1e-15);
    const auto p = solver::patch_point(c, {3100, 2000});
    ASSERT_TRUE(p);
    EXPECT_NEAR((*p)[0], 0.1, 1e-12);  // gnomonic: tangent units
    // A fisheye ray beyond 2.9 rad is still a unit vector in the offset's direction.
    const solver::PatchFrame fe = solver::PatchFrame::make(1, 1e-3, {0, 0}, {0, 0});
    const auto r = fe.ray({3000, 4000});
    EXPECT_NEAR(std::hypot(std::hypot(r[0], r[1]), r[2]), 1, 1e-12);
    EXPECT_NEAR(r[2], std::cos(2.9), 1e-12);
    EXPECT_NEAR(r[0] / r[1], 0.75, 1e-12);
}

TEST(WidePatch, WideDistortedFramesSolveThroughThePatchSearch) {
    const auto* index = default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    struct Case {
        double ra, dec, diag, rot, k1, wobble, mag;
    };
    // The narrowest assumed lens (half-angle 0.52 rad) with its baseline
    // window reaches fields down to about 38 degrees of diagonal, and then
    // only with little barrel distortion; narrower fields are the first
    // passes' business.
    const Case cases[] = {
        {280.0, -30.0, 70, 70, -0.25, 8, 6.8},
        {20.0, 60.0, 100, 160, -0.15, 10, 6.2},
    };
    for (const auto& c : cases) {
        const WideFrame f = wide_frame(c.ra, c.dec, c.diag, c.rot, c.k1, c.wobble, c.mag);
        ASSERT_GT(f.stars.size(), 100u);
        const std::size_t tier = tier_for(*index, c.diag);
        const auto blocks = index_format::IndexTier::blocks(*index, tier);
        const solver::VerifyParams vp = verify_params();
        solver::PositionHint hint;
        std::atomic<std::uint64_t> best{solver::kNoRank};
        const auto ctx = patch_context(f, vp, hint, best, std::chrono::seconds(60));
        solver::SearchStats stats;
        const auto out = solver::search_patches(blocks, ctx, 0, blocks.desc.code_tol, blocks.desc.fov_deg, stats);
        EXPECT_EQ(out.kind, solver::PatchSearchOutcome::Kind::Accepted) << c.diag << " " << stats.debug();
        if (!out.result) continue;
        const auto& r = *out.result;
        EXPECT_LT(angle_deg(r.tan.t, c.ra, c.dec), 0.05 * c.diag) << c.diag;
        EXPECT_GE(r.n_matches, 18u);
    }
}

// The patch search's fisheye rows: an all-sky camera's frame (an
// equidistant lens of 250 degrees across the 6000 x 4000 diagonal, the sky
// down to its horizon 90 degrees off the axis), which the gnomonic rows
// that run first do not accept, is accepted by a family-1 row (the tier
// worker's "UW-PATCH ACCEPT (family 1" line) with a fisheye model of the
// lens. (Frames of 150 and 180 degrees across the diagonal, equidistant or
// stereographic, are accepted by the gnomonic rows first.)
TEST(WidePatch, FisheyeRowsAcceptAnAllSkyFrame) {
    const auto* index = default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    namespace wf = sorvenna::wide_fixtures;
    const auto lens = wf::equidistant(120, 30, 250, 20, 1);
    const auto sky = [&](const fisheye::Vec3& v) -> std::optional<fisheye::Pixel> {
        const double c = v[0] * lens.axis[0] + v[1] * lens.axis[1] + v[2] * lens.axis[2];
        if (c < 0) return std::nullopt;  // below the horizon
        return fisheye::project(lens, v);
    };
    const auto stars = wf::star_list(sky, 6000, 4000, 6.0);
    solver::VerifyParams vp = verify_params();
    vp.no_fisheye = 0;
    const solver::PositionHint none;
    std::atomic<std::uint64_t> best{solver::kNoRank};
    WideFrame f;
    f.stars = stars;
    // A long budget: the sanitizer build is slow, and the deadline must decide nothing.
    const auto ctx = patch_context(f, vp, none, best, std::chrono::seconds(600));
    const auto blocks = index_format::IndexTier::blocks(*index, tier_for(*index, 127));
    solver::SearchStats stats;
    const auto out = solver::search_patches(blocks, ctx, 0, blocks.desc.code_tol, blocks.desc.fov_deg, stats);
    ASSERT_EQ(out.kind, solver::PatchSearchOutcome::Kind::Accepted) << stats.debug();
    EXPECT_EQ(out.family, 1) << "half-angle " << out.half_angle_deg << ", patch " << out.patch;
    ASSERT_TRUE(out.result && out.result->fisheye);
    EXPECT_LT(angle_deg(out.result->fisheye->axis, 120, 30), 0.5);
    EXPECT_GE(out.result->n_matches, 100u);
    // The lens model over the sky disc.
    solver::Solution s;
    s.width = 6000;
    s.height = 4000;
    s.fisheye = out.result->fisheye;
    const auto e = wf::grid_error(
        s,
        [&](fisheye::Pixel p) -> std::optional<fisheye::Vec3> {
            if (std::hypot(p[0] - lens.crpix[0], p[1] - lens.crpix[1]) > lens.f * std::numbers::pi / 2) return {};
            return fisheye::pixel_to_vector(lens, p);
        },
        6000, 4000);
    EXPECT_GE(e.mapped, 0.95);
    EXPECT_LE(e.median, 3.0);
}

TEST(WidePatch, RescueRefitsAHypothesisTheTanCheckTurnsDown) {
    const auto* index = default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    const WideFrame f = wide_frame(20.0, 60.0, 100, 160, -0.15, 10, 6.2);
    const auto blocks = index_format::IndexTier::blocks(*index, tier_for(*index, 100));
    // An unreachable log-odds gate: the TAN check turns every hypothesis
    // down at stage 5 and the rescue (without a position hint) refits it,
    // then misses the gate itself, so the search never accepts.
    solver::VerifyParams vp = verify_params();
    vp.min_log_odds = 1e9;
    solver::PositionHint hint;
    // The search never ends on its own here, so it runs to its budget; a
    // loaded machine reaches the first refits later, so the budget grows
    // until one shows.
    std::size_t best_pairs = 0;
    double best_rms = INFINITY;
    std::uint64_t turned_down = 0;
    for (const auto budget : {std::chrono::milliseconds(1500), std::chrono::milliseconds(6000),
                              std::chrono::milliseconds(24000), std::chrono::milliseconds(60000)}) {
        std::atomic<std::uint64_t> best{solver::kNoRank};
        const auto ctx = patch_context(f, vp, hint, best, budget);
        solver::SearchStats stats;
        ::setenv("SORVENNA_CYL_DEBUG", "1", 1);
        ::testing::internal::CaptureStderr();
        const auto out = solver::search_patches(blocks, ctx, 0, blocks.desc.code_tol, blocks.desc.fov_deg, stats);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ::unsetenv("SORVENNA_CYL_DEBUG");
        EXPECT_NE(out.kind, solver::PatchSearchOutcome::Kind::Accepted);
        turned_down = std::max(turned_down, stats.hypo_stage[5]);
        // The best rescue refit pairs dozens of stars within its residual limit.
        for (std::size_t at = err.find("[UW-RESCUE] patch "); at != std::string::npos;
             at = err.find("[UW-RESCUE] patch ", at + 1)) {
            const auto p = err.find("pairs=", at), r = err.find("rms=", at);
            const std::size_t pairs = std::stoul(err.substr(p + 6));
            if (pairs > best_pairs) {
                best_pairs = pairs;
                best_rms = std::stod(err.substr(r + 4));
            }
        }
        if (best_pairs >= 40) break;
    }
    EXPECT_GT(turned_down, 0u);
    EXPECT_GE(best_pairs, 40u);
    EXPECT_LT(best_rms, 3.5 * vp.sigma_px);
}

// What the rescue's own rule lets through: over the brightest predictions
// in the frame, matches within four gates and an RMS of up to 3.5 gates. A
// model 12 px off everywhere passes it; the closing test that the TAN check
// applies (every catalogue star of the field, an RMS of at most 2.2 match
// widths) refuses it, and the rescue answers only what passes both.
TEST(WidePatch, RescuedModelsPassTheTanChecksClosingTest) {
    const auto* index = default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    const WideFrame f = wide_frame(20.0, 60.0, 100, 160, -0.15, 10, 6.2);
    const auto blocks = index_format::IndexTier::blocks(*index, tier_for(*index, 100));
    const solver::VerifyParams vp = verify_params();
    std::vector<fitwcs::Pixel> px;
    for (const auto& s : f.stars) px.push_back({s.x, s.y});
    const double half = 0.5 * std::hypot(6000.0, 4000.0);
    auto truth = fitwcs::fit_tan(px, f.sky, {3000, 2000}, half, f.sky.front());
    ASSERT_TRUE(truth);
    fitwcs::fit_radial(*truth, px, f.sky);
    fitwcs::refine_tan(*truth, px, f.sky);
    const std::array<std::uint64_t, 5> five{0, 1, 2, 3, 4};
    struct Row {
        const char* what;
        double shift_px;
        bool closes;
    };
    for (const Row& row : {Row{"the model of the lens", 0, true}, Row{"12 px off", 12, false}}) {
        fitwcs::TanFrame model = *truth;
        model.crpix[0] += row.shift_px;
        // The rescue's own rule over the 250 brightest stars in the frame.
        std::vector<fitwcs::Pixel> pred;
        for (const auto& v : f.sky)
            if (const auto p = model.project(v); p && (*p)[0] >= 0 && (*p)[0] < 6000 && (*p)[1] >= 0 &&
                                                 (*p)[1] < 4000 && pred.size() < 250)
                pred.push_back(*p);
        const auto score = verify::score_matches(pred, f.stars, vp.sigma_px, 6000.0 * 4000.0);
        double sum2 = 0;
        for (const auto& [d, k] : score.matches)
            sum2 += std::pow(f.stars[d].x - pred[k][0], 2) + std::pow(f.stars[d].y - pred[k][1], 2);
        const double rms_px = std::sqrt(sum2 / double(std::max<std::size_t>(score.matches.size(), 1)));
        EXPECT_GE(score.matches.size(), 18u) << row.what;
        EXPECT_GE(score.log_odds, vp.min_log_odds) << row.what;
        EXPECT_LE(rms_px, 3.5 * vp.sigma_px) << row.what;
        EXPECT_EQ(solver::tan_model_closes(blocks, model, 6000, 4000, 0, f.stars, vp, five), row.closes) << row.what;
    }
}

TEST(WidePatch, BlindSolveOfAWideDistortedFrameKeepsAWarp) {
    const auto* index = default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    const WideFrame f = wide_frame(280.0, -30.0, 70, 70, -0.25, 8, 6.8);
    solver::SolveParams sp;
    sp.timeout_ms = sorvenna::testing::kNoDeadlineMs;
    sp.skip_fisheye = true;
    const auto r = solver::solve(*index, f.stars, 6000, 4000, 1, sp);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_TRUE(r->warp);
    EXPECT_TRUE(r->lookup);
    // The full model with its warp maps every star of the frame. This lens
    // pulls the corner 12 % inwards, where its radial law rises at 0.63 of
    // its slope on the axis; up to 0.7 of the half diagonal the model holds
    // to the centroid noise, beyond it it still lands near the stars.
    double sum = 0, sum_outer = 0;
    std::size_t n = 0, n_outer = 0;
    for (std::size_t k = 0; k < f.stars.size(); ++k) {
        const auto& v = f.sky[k];
        const auto p = r->sky_to_pixel(std::atan2(v[1], v[0]) / kDeg, std::asin(v[2]) / kDeg);
        ASSERT_TRUE(p) << f.stars[k].x << " " << f.stars[k].y;
        const double d2 = std::pow((*p)[0] - f.stars[k].x, 2) + std::pow((*p)[1] - f.stars[k].y, 2);
        if (std::hypot(f.stars[k].x - 3000, f.stars[k].y - 2000) <= 0.7 * std::hypot(3000.0, 2000.0)) {
            sum += d2;
            ++n;
        } else {
            sum_outer += d2;
            ++n_outer;
        }
    }
    EXPECT_GT(n, f.stars.size() * 2 / 3);
    EXPECT_LT(std::sqrt(sum / double(std::max<std::size_t>(n, 1))), 1.5);
    EXPECT_LT(std::sqrt(sum_outer / double(std::max<std::size_t>(n_outer, 1))), 60.0);
}

TEST(WidePatch, ALensBeyondTheRadialModelIsNotReportedWithAWrongModel) {
    const auto* index = default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    // 100 degrees of diagonal (on the ideal TAN camera) with k1 = -0.25 in
    // focal-length units: the lens stops rising 49 degrees off the axis, at
    // 0.65 of the half diagonal, and shows no sky beyond; the radial terms
    // cannot follow the law up to its turn, and a bare TAN model matches only
    // the middle of the frame.
    // Such a model must not come back as a solution.
    sorvenna::testing::FrameRecipe recipe;
    recipe.diagonal_fov_deg = 100;
    recipe.width = 6000;
    recipe.height = 4000;
    recipe.max_stars = 800;
    sorvenna::testing::Camera cam;
    cam.ra_deg = 30.97;
    cam.dec_deg = -5.12;
    cam.rotation_deg = 75;
    cam.scale_arcsec = sorvenna::testing::scale_for_fov(100, 6000, 4000);
    cam.k1 = -0.25;
    cam.wobble_px = 4.8;
    std::mt19937_64 rng(11);
    const auto f = sorvenna::testing::frame_for(cam, recipe, rng);
    // The tiers' answers are refused one after another, and the widest
    // tiers search on for minutes without a deadline: whatever the budget
    // leaves, no wrong model may come back.
    solver::SolveParams sp;
    sp.skip_fisheye = true;
    sp.timeout_ms = 5000;
    const auto r = solver::solve(*index, f.stars, f.width, f.height, 1, sp);
    if (!r) {
        EXPECT_NE(r.error().kind, solver::SolveError::Kind::TooFewStars) << r.error().fmt();
        return;
    }
    std::vector<double> errs;
    for (std::size_t k = 0; k < f.stars.size(); ++k) {
        if (!f.real[k]) continue;
        const auto p = r->sky_to_pixel(f.sky[k].ra_deg, f.sky[k].dec_deg);
        errs.push_back(p ? std::hypot((*p)[0] - f.ideal[k].x, (*p)[1] - f.ideal[k].y) : 1e9);
    }
    ASSERT_FALSE(errs.empty());
    std::sort(errs.begin(), errs.end());
    EXPECT_LT(errs[errs.size() / 2], 2.0);
    EXPECT_LT(errs[errs.size() * 8 / 10], 10.0);
}
