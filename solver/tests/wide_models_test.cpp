// The fisheye solve, the panorama seeding and the seeded finish on star
// lists of the real sky through fisheye lenses and cylindrical panoramas.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <expected>

#include "default_index.hpp"
#include "index_files.hpp"
#include "wide_fixtures.hpp"
#include "missing_tool.hpp"

namespace {

using namespace sorvenna;
using namespace sorvenna::wide_fixtures;

solver::VerifyParams finish_params(double w, double h) {
    solver::VerifyParams vp;
    vp.sigma_px = std::clamp(0.0015 * std::hypot(w, h), 1.5, 4.0);
    vp.min_log_odds = 30;
    vp.min_matches = 8;
    vp.star_limit = 250;
    return vp;
}

std::string card(const solver::Solution& s, const std::string& key) {
    for (const auto& c : s.cards)
        if (c.key == key) return c.value;
    return "";
}

// Every field a failed attempt must leave as it was.
void expect_same(const solver::Solution& a, const solver::Solution& b) {
    EXPECT_EQ(a.crval, b.crval);
    EXPECT_EQ(a.crpix, b.crpix);
    EXPECT_EQ(a.cd, b.cd);
    EXPECT_EQ(a.scale_arcsec_px, b.scale_arcsec_px);
    EXPECT_EQ(a.rms_arcsec, b.rms_arcsec);
    EXPECT_EQ(a.n_matches, b.n_matches);
    EXPECT_EQ(a.fisheye.has_value(), b.fisheye.has_value());
    EXPECT_EQ(a.cylinder.has_value(), b.cylinder.has_value());
    EXPECT_EQ(a.warp.has_value(), b.warp.has_value());
    ASSERT_EQ(a.cards.size(), b.cards.size());
    for (std::size_t k = 0; k < a.cards.size(); ++k) EXPECT_EQ(a.cards[k].value, b.cards[k].value) << a.cards[k].key;
}

// The stars of the crop (x, y) + w x h, moved into its own pixels and
// solved the way the crop road solves them: the crop-solve flag raised, and
// a long budget (the sanitizer build is slow).
std::expected<solver::Solution, solver::SolveError> crop_solve(const index_format::StarIndex& index,
                                                               const std::vector<detect::DetectedStar>& stars,
                                                               double x, double y, std::size_t w, std::size_t h) {
    std::vector<detect::DetectedStar> inside;
    for (const auto& d : stars)
        if (d.x >= x && d.x < x + double(w) && d.y >= y && d.y < y + double(h))
            inside.push_back({d.x - x, d.y - y, d.flux});
    solver::SolveParams params;
    params.timeout_ms = 20000;
    const bool was = solver::IN_CROP_SOLVE;
    solver::IN_CROP_SOLVE = true;
    auto crop = solver::solve(index, inside, w, h, 1, params);
    solver::IN_CROP_SOLVE = was;
    return crop;
}

// A crop of the middle of a fisheye frame, solved as TAN, finishes on the
// whole frame as a fisheye solution with the lens's zenithal header.
TEST(SeededFinish, ACentredCropOfAFisheyeFrameFinishesAsAFisheye) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    for (const double hand : {1.0, -1.0}) {
        auto lens = equidistant(300, -40, 160, 75, hand);
        lens.crpix = {3012, 1991};
        const auto stars = star_list([&](const fisheye::Vec3& v) { return fisheye::project(lens, v); }, 6000, 4000, 6.0);
        const auto dir = [&](fisheye::Pixel p) { return fisheye::pixel_to_vector(lens, p); };
        // The crop (2000, 1333) + 2000 x 1334, solved in its own pixels.
        auto seed = tan_seed(stars, dir, {3000, 2000}, 650, 6000, 4000);
        ASSERT_TRUE(seed);
        seed->crpix[0] -= 2000;
        seed->crpix[1] -= 1333;
        seed->width = 2000;
        seed->height = 1334;
        const auto got = solver::finish_seeded(*index, stars, *seed, 2000, 1333, 6000, 4000, 0, false);
        ASSERT_TRUE(got) << "hand " << hand;
        ASSERT_TRUE(got->fisheye);
        const bool odd_terms = got->fisheye->a3 != 0 || got->fisheye->a5 != 0;
        EXPECT_EQ(card(*got, "CTYPE1"), odd_terms ? "'RA---ZPN'" : "'RA---ARC'");
        EXPECT_EQ(card(*got, "VXPROJ"), "'FISHEYE'");
        const auto e = grid_error(*got, [&](fisheye::Pixel p) { return std::optional(dir(p)); }, 6000, 4000);
        EXPECT_GE(e.mapped, 0.95);
        EXPECT_LE(e.median, 3.0) << "hand " << hand;
        EXPECT_LE(e.p90, 10.0) << "hand " << hand;
    }
}

// A crop of a 130-degree lens, solved as a crop: its TAN model, refined over
// the frame, matches about as many bright stars as the fisheye model (a
// 10 px gate), and to a lower RMS, but its cards cannot carry it to the
// corners, so the finish would refuse it. The fisheye model must then take
// its place instead of losing to a model that is never shipped.
TEST(SeededFinish, AFisheyeReplacesATanModelTheFinishWouldRefuse) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    auto lens = equidistant(32.2, 6.45, 130, 79.8, 1);
    lens.crpix = {3000, 2013};
    const auto stars = star_list([&](const fisheye::Vec3& v) { return fisheye::project(lens, v); }, 6000, 4000, 7.0);
    auto crop = crop_solve(*index, stars, 2000, 1333, 2000, 1333);
    ASSERT_TRUE(crop) << crop.error().debug();
    const auto got = solver::finish_seeded(*index, stars, std::move(*crop), 2000, 1333, 6000, 4000, 0, false);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->fisheye);
    const auto dir = [&](fisheye::Pixel p) { return std::optional(fisheye::pixel_to_vector(lens, p)); };
    const auto e = grid_error(*got, dir, 6000, 4000);
    EXPECT_GE(e.mapped, 0.95);
    EXPECT_LE(e.median, 3.0);
    EXPECT_LE(e.p90, 10.0);
}

// A TAN seed whose larger side spans more than 150 degrees is dropped when
// no fisheye attempt may replace it.
TEST(SeededFinish, ATanFieldWiderThan150DegreesIsDropped) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    auto lens = equidistant(80, 20, 200, 10, 1, 3000, 2000);
    const auto stars = star_list([&](const fisheye::Vec3& v) { return fisheye::project(lens, v); }, 3000, 2000, 6.0);
    const auto dir = [&](fisheye::Pixel p) { return fisheye::pixel_to_vector(lens, p); };
    auto seed = tan_seed(stars, dir, {1500, 1000}, 300, 3000, 2000);
    ASSERT_TRUE(seed);
    ASSERT_GT(3000 * seed->scale_arcsec_px / 3600, 150);
    EXPECT_FALSE(solver::finish_seeded(*index, stars, *seed, 0, 0, 3000, 2000, 0, true));
}

// A failed fisheye attempt leaves the caller's solution exactly as it was.
TEST(FisheyeSolve, AFailedAttemptLeavesTheSolutionAlone) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    auto lens = equidistant(120, 10, 150, 0, 1);
    const auto stars = star_list([&](const fisheye::Vec3& v) { return fisheye::project(lens, v); }, 6000, 4000, 6.0);
    const auto dir = [&](fisheye::Pixel p) { return fisheye::pixel_to_vector(lens, p); };
    auto seed = tan_seed(stars, dir, {3000, 2000}, 600, 6000, 4000);
    ASSERT_TRUE(seed);
    solver::Solution sol = *seed;
    const solver::Solution before = sol;
    const auto vp = finish_params(6000, 4000);
    // Too few detections, a seed without scale, fisheye switched off, and
    // a solution that already is a fisheye one: no attempt.
    EXPECT_FALSE(solver::solve_fisheye(*index, std::span(stars).first(7), *seed, sol, vp, 0, false));
    solver::Solution flat = *seed;
    flat.scale_arcsec_px = 0;
    EXPECT_FALSE(solver::solve_fisheye(*index, stars, flat, sol, vp, 0, false));
    auto off = vp;
    off.no_fisheye = 1;
    EXPECT_FALSE(solver::solve_fisheye(*index, stars, *seed, sol, off, 0, false));
    // A seed pointed at the wrong sky fails in the fit stage.
    solver::Solution wrong = *seed;
    wrong.crval = {(wrong.crval[0] + 180) - 360 * std::floor((wrong.crval[0] + 180) / 360), -wrong.crval[1]};
    EXPECT_FALSE(solver::solve_fisheye(*index, stars, wrong, sol, vp, 0, false));
    expect_same(sol, before);
    // The true seed replaces it.
    EXPECT_TRUE(solver::solve_fisheye(*index, stars, *seed, sol, vp, 0, false));
    ASSERT_TRUE(sol.fisheye);
    EXPECT_FALSE(sol.sip || sol.export_sip || sol.cylinder);
    EXPECT_NEAR(sol.rms_arcsec / sol.scale_arcsec_px, 0.4, 1.0);
}

// A 240-degree panorama's TAN solution of its middle becomes a cylinder
// solution with plate-carree cards; a failed seeding leaves it alone.
TEST(CylinderSeeding, APanoramaOf240DegreesBecomesACylinder) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    for (const double hand : {1.0, -1.0}) {
        const auto pano = panorama(40, 50, 240, hand, 6000, 1800);
        const auto project = [&](const fisheye::Vec3& v) { return solver::cylinder_project(pano, v); };
        const auto stars = star_list(project, 6000, 2000, 6.0);
        const auto dir = [&](fisheye::Pixel p) { return pano.pixel_to_vector(p); };
        auto seed = tan_seed(stars, dir, {3000, 1000}, 600, 6000, 2000);
        ASSERT_TRUE(seed);
        seed->tier_fov_deg = 0;
        solver::Solution s = *seed;
        solver::seed_cylinder(*index, stars, s, finish_params(6000, 2000), 0);
        ASSERT_TRUE(s.cylinder) << "hand " << hand;
        EXPECT_EQ(card(s, "CTYPE1"), "'RA---CAR'");
        const auto e = grid_error(s, [&](fisheye::Pixel p) { return std::optional(dir(p)); }, 6000, 2000);
        EXPECT_GE(e.mapped, 0.95);
        EXPECT_LE(e.median, 3.0) << "hand " << hand;
        EXPECT_LE(e.p90, 10.0) << "hand " << hand;

        // 39 detections: no attempt at all.
        solver::Solution t = *seed;
        solver::seed_cylinder(*index, std::span(stars).first(39), t, finish_params(6000, 2000), 0);
        expect_same(t, *seed);
    }
}

// The seeding needs a cone of 80 catalogue stars about its anchor: with 79
// the pass is skipped before any seed is tried, with 80 the seeds are tried
// (here each finds its predictions and no detection near them). An index
// whose one tier holds only these stars, 4 degrees about the anchor.
TEST(CylinderSeeding, AConeOf80StarsIsTheLeastThatIsSeeded) {
    namespace files = sorvenna::index_files;
    solver::Solution base;
    base.width = 2000;
    base.height = 1000;
    base.crval = {100, 20};
    base.crpix = {1000, 500};
    base.cd = {{{-0.02, 0}, {0, -0.02}}};
    base.scale_arcsec_px = 72;
    base.parity = 1;
    // Detections in a far corner, outside every seed's window about the anchor.
    std::vector<detect::DetectedStar> detections;
    for (int k = 0; k < 60; ++k) detections.push_back({1850.0 + 12 * (k % 10), 880.0 + 18 * (k / 10), 1000.0 - k});
    for (const std::size_t n : {std::size_t(79), std::size_t(80)}) {
        std::vector<index_format::IndexStarRecord> stars;
        for (std::size_t k = 0; k < n; ++k)
            stars.push_back(files::star_at(96 + 8.0 * double(k % 9) / 8, 16 + 8.0 * double(k / 9) / 8));
        files::TierSpec tier;
        tier.fov = 60;
        tier.fov_min = 30;
        tier.fov_max = 120;
        files::place_in_cells(tier, stars);
        files::TempDir dir;
        files::write_file(dir.file("cone.vxidx"), files::make_file({tier}));
        const auto index = index_format::open_index(dir.path.string());
        ASSERT_TRUE(index) << index.error();
        solver::Solution s = base;
        ::setenv("SORVENNA_CYL_DEBUG", "1", 1);
        ::testing::internal::CaptureStderr();
        solver::seed_cylinder(*index, detections, s, finish_params(2000, 1000), 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ::unsetenv("SORVENNA_CYL_DEBUG");
        if (n < 80) {
            EXPECT_EQ(err, "") << n << " stars";
        } else {
            EXPECT_NE(err.find("[CYL]   seed 0: 0 core matches (need 8)"), std::string::npos) << err;
        }
        expect_same(s, base);
    }
}

// A 300-degree panorama on the cylindrical tan law (y = y0 - tan(alt) / s,
// square pixels at the horizon) up to 56 degrees, above what the curved law
// of the fit reaches. Its plate-carree candidate has the right pole and
// matches the lower half of the sky, and was once reported: half its grid
// off by 70 px, its top rows by 450.
TEST(CylinderSeeding, ALinearLawOnATanLawPanoramaIsNotReported) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    const double W = 7200, s = 300 * kDeg / W, top = 56 * kDeg, bottom = -7.73 * kDeg;
    const double H = std::round((std::tan(top) - std::tan(bottom)) / s), y0 = std::tan(top) / s;
    const auto pano = panorama(308.19, 47.9, 300, 1, W, y0);
    const auto dir = [&](fisheye::Pixel p) {
        const double az = (p[0] - W / 2) * s, alt = std::atan((y0 - p[1]) * s);
        fisheye::Vec3 v;
        for (int i = 0; i < 3; ++i)
            v[i] = pano.pole[i] * std::sin(alt) + std::cos(alt) * (pano.n[i] * std::cos(az) + pano.e[i] * std::sin(az));
        return v;
    };
    const auto project = [&](const fisheye::Vec3& v) -> std::optional<fisheye::Pixel> {
        const double alt = std::asin(std::clamp(numeric::dot(v, pano.pole), -1.0, 1.0));
        const double az = std::atan2(numeric::dot(v, pano.e), numeric::dot(v, pano.n));
        if (!(std::fabs(az) <= 150 * kDeg) || !(std::fabs(alt) < 1.5)) return std::nullopt;
        return fisheye::Pixel{W / 2 + az / s, y0 - std::tan(alt) / s};
    };
    const auto stars = star_list(project, W, H, 6.5, 2000);
    auto seed = tan_seed(stars, dir, {3600, 1800}, 500, W, H);
    ASSERT_TRUE(seed);
    seed->tier_fov_deg = 0;
    solver::Solution got = *seed;
    solver::seed_cylinder(*index, stars, got, finish_params(W, H), 0);
    if (!got.cylinder) {
        expect_same(got, *seed);
        return;
    }
    const auto e = grid_error(got, [&](fisheye::Pixel p) { return std::optional(dir(p)); }, W, H);
    EXPECT_LE(e.median, 3.0);
    EXPECT_LE(e.p90, 10.0);
}

std::size_t tier_for(const index_format::StarIndex& index, double diag_deg) {
    std::size_t best = 0;
    for (std::size_t k = 0; k < index.tier_count(); ++k)
        if (std::fabs(std::log(index.tier(k).fov_deg / diag_deg)) <
            std::fabs(std::log(index.tier(best).fov_deg / diag_deg)))
            best = k;
    return best;
}

// The patch search accepts a fisheye frame with a fisheye model. Its
// gnomonic rows come first and reach it through the fisheye upgrade of the
// TAN check; the fisheye rows' own check is tested on its own.
TEST(PatchSearch, AcceptsAFisheyeFrameAsAFisheye) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    const auto lens = equidistant(100, 30, 170, 40, -1);
    auto stars = star_list([&](const fisheye::Vec3& v) { return fisheye::project(lens, v); }, 6000, 4000, 6.0, 640);
    const auto blocks = index_format::IndexTier::blocks(*index, tier_for(*index, 170));
    auto vp = finish_params(6000, 4000);
    solver::PositionHint hint;
    std::atomic<std::uint64_t> best{solver::kNoRank};
    solver::PatchSearchContext ctx;
    ctx.stars = stars;
    ctx.width = 6000;
    ctx.height = 4000;
    ctx.diagonal = std::hypot(6000.0, 4000.0);
    ctx.verify = &vp;
    ctx.hint = &hint;
    ctx.best_rank = &best;
    ctx.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    solver::SearchStats stats;
    const auto out = solver::search_patches(blocks, ctx, 0, blocks.desc.code_tol, blocks.desc.fov_deg, stats);
    ASSERT_EQ(out.kind, solver::PatchSearchOutcome::Kind::Accepted) << stats.debug();
    ASSERT_TRUE(out.result->fisheye);
    EXPECT_EQ(out.result->fisheye->hand, -1);
    EXPECT_NEAR(out.result->fisheye->f, lens.f, 0.02 * lens.f);
}

// Blind solves of a fisheye frame and of a 300-degree panorama come back as
// fisheye and cylinder solutions that map the frame.
TEST(WideSolve, BlindFisheyeAndPanoramaFrames) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    solver::SolveParams params;
    params.timeout_ms = sorvenna::testing::kNoDeadlineMs;
    {
        const auto lens = equidistant(250, -60, 150, 120, 1);
        const auto stars = star_list([&](const fisheye::Vec3& v) { return fisheye::project(lens, v); }, 6000, 4000, 6.5);
        const auto s = solver::solve(*index, stars, 6000, 4000, 1, params);
        ASSERT_TRUE(s) << s.error().debug();
        ASSERT_TRUE(s->fisheye);
        const auto e = grid_error(*s, [&](fisheye::Pixel p) { return std::optional(fisheye::pixel_to_vector(lens, p)); },
                                  6000, 4000);
        EXPECT_LE(e.median, 3.0);
        EXPECT_LE(e.p90, 10.0);
    }
    {
        const auto pano = panorama(300, 35, 300, -1, 7500, 1400);
        const auto stars = star_list([&](const fisheye::Vec3& v) { return solver::cylinder_project(pano, v); }, 7500, 1600, 6.0);
        const auto s = solver::solve(*index, stars, 7500, 1600, 1, params);
        ASSERT_TRUE(s) << s.error().debug();
        ASSERT_TRUE(s->cylinder);
        const auto e = grid_error(*s, [&](fisheye::Pixel p) { return std::optional(pano.pixel_to_vector(p)); }, 7500, 1600);
        EXPECT_GE(e.mapped, 0.95);
        EXPECT_LE(e.median, 3.0);
        EXPECT_LE(e.p90, 10.0);
    }
}

// The crop road of a panorama: the centred third of a 240-degree panorama,
// solved as a crop (the crop-solve flag raised), returns its TAN model even
// when the edge guard finds it loose towards the crop's edge, and the
// seeded finish grows it into a cylinder solution of the whole frame.
TEST(SeededFinish, ACentredCropOfAPanoramaFinishesAsACylinder) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    const auto pano = panorama(200, 35, 240, -1, 7200, 1200);
    const auto stars = star_list([&](const fisheye::Vec3& v) { return solver::cylinder_project(pano, v); }, 7200, 2000, 7.0);
    auto crop = crop_solve(*index, stars, 2400, 667, 2400, 666);
    ASSERT_TRUE(crop) << crop.error().debug();
    const auto got = solver::finish_seeded(*index, stars, std::move(*crop), 2400, 667, 7200, 2000, 0, false);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->cylinder);
    EXPECT_EQ(card(*got, "CTYPE1"), "'RA---CAR'");
    const auto e = grid_error(*got, [&](fisheye::Pixel p) { return std::optional(pano.pixel_to_vector(p)); }, 7200, 2000);
    EXPECT_GE(e.mapped, 0.95);
    EXPECT_LE(e.median, 3.0);
    EXPECT_LE(e.p90, 10.0);
}

}  // namespace

namespace {

// A TAN seed of a 7200 x 2000 panorama of the given span, fitted on the
// stars about (3600, 1000), 20 degrees above its horizon at a 180-degree
// span: the crop solution a panorama's window gives.
struct PanoramaSeed {
    cylinder::CylinderModel pano;
    std::vector<detect::DetectedStar> stars;
    std::optional<solver::Solution> seed;
};

PanoramaSeed panorama_seed(double span_deg) {
    PanoramaSeed p;
    p.pano = panorama(120, 40, span_deg, 1, 7200, 1800);
    p.stars = star_list([&](const fisheye::Vec3& v) { return solver::cylinder_project(p.pano, v); }, 7200, 2000, 6.5);
    p.seed = tan_seed(p.stars, [&](fisheye::Pixel q) { return p.pano.pixel_to_vector(q); }, {3600, 1000}, 600, 7200,
                      2000);
    return p;
}

}  // namespace

// A 180-degree panorama whose crop's TAN scale reads below 180 degrees over
// the width (the rows above the horizon are compressed) is still seeded and
// finishes as a cylinder; the same crop of a 150-degree one is not seeded.
TEST(SeededFinish, APanoramaOf180DegreesReadLowIsStillSeeded) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    auto half = panorama_seed(180);
    ASSERT_TRUE(half.seed);
    EXPECT_LT(7200 * half.seed->scale_arcsec_px / 3600, 180);
    EXPECT_TRUE(solver::may_span_half_turn(*half.seed));
    const auto got = solver::finish_seeded(*index, half.stars, *half.seed, 0, 0, 7200, 2000, 0, true);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->cylinder);
    const auto e =
        grid_error(*got, [&](fisheye::Pixel q) { return std::optional(half.pano.pixel_to_vector(q)); }, 7200, 2000);
    EXPECT_GE(e.mapped, 0.95);
    EXPECT_LE(e.median, 3.0);
    EXPECT_LE(e.p90, 10.0);

    auto narrow = panorama_seed(150);
    ASSERT_TRUE(narrow.seed);
    EXPECT_FALSE(solver::may_span_half_turn(*narrow.seed));
}

// The panorama road's cones over the widest tier with its stars' directions
// worked out in advance give exactly the index's own cone query: the same
// hits in the same order, for small cones, cones across a pole, half the
// sky and the whole sky, with and without proper motion; their brightest
// stars are that cone sorted by magnitude and cut.
TEST(TierSky, ConesAreTheIndexConeQuery) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    const std::size_t tier = index->tier_count() - 1;
    for (const double years : {0.0, 25.5}) {
        index_format::TierBlocks sky = index_format::IndexTier::blocks(*index, tier);
        const auto directions = index_format::IndexTier::star_directions(sky, years);
        sky.directions = directions;
        sky.directions_years = years;
        struct Cone {
            fisheye::Vec3 dir;
            double radius;
        };
        const Cone cones[] = {{{1, 0, 0}, 0.1},
                              {{0, 0, 1}, 0.5},
                              {{0.6, -0.48, 0.64}, 1.6},
                              {{-0.36, 0.48, -0.8}, 2.9},
                              {{0, 1, 0}, 3.5}};
        for (const auto& c : cones) {
            std::vector<index_format::CatalogHit> want, got;
            index_format::IndexTier::cone_stars(index_format::IndexTier::blocks(*index, tier), c.dir, c.radius, years,
                                                want);
            index_format::IndexTier::cone_stars(sky, c.dir, c.radius, years, got);
            ASSERT_EQ(got.size(), want.size()) << c.radius;
            ASSERT_FALSE(got.empty());
            for (std::size_t k = 0; k < got.size(); ++k) {
                ASSERT_EQ(got[k].star, want[k].star) << c.radius << " at " << k;
                ASSERT_EQ(got[k].mag, want[k].mag);
                ASSERT_EQ(got[k].x, want[k].x);
                ASSERT_EQ(got[k].y, want[k].y);
                ASSERT_EQ(got[k].z, want[k].z);
            }
            // The brightest of a cone: the cone sorted and cut.
            for (const std::size_t keep : {std::size_t(5), std::size_t(3000), want.size() + 1}) {
                auto sorted = want;
                solver::sort_by_magnitude(sorted, keep);
                const auto bright = solver::brightest_cone_stars(sky, c.dir, c.radius, years, keep);
                ASSERT_EQ(bright.size(), sorted.size()) << c.radius << " keep " << keep;
                for (std::size_t k = 0; k < bright.size(); ++k)
                    ASSERT_EQ(bright[k].star, sorted[k].star) << c.radius << " keep " << keep << " at " << k;
            }
        }
    }
}
