// The fisheye check of tier patterns and the fisheye fit stage, on frames of
// the real sky seen through fisheye lenses.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "default_index.hpp"
#include "models/fisheye.hpp"
#include "search/fisheye_check.hpp"
#include "models/fitwcs.hpp"
#include "common/numeric.hpp"
#include "search/internal.hpp"
#include "synth_sky.hpp"
#include "missing_tool.hpp"

namespace {

using namespace sorvenna;
// Tests two ways of reaching a fisheye model: from a five-star pattern and from a TAN solution of
// the frame's middle. Each test builds a known lens, projects the star catalogue through it with a
// little noise, and derives its starting guess from that same lens, so the result can be compared
// with the truth. The pattern tests use the index tier nearest 100 degrees and also pin down the
// stage at which a bad hypothesis is turned away. The default index has to be built first. The
// constant is radians per degree: multiply to get radians, divide to get degrees.
constexpr double kDeg = 0.017453292519943295;

// Takes degrees and returns a unit vector: x points to RA 0, Dec 0, y to RA 90, and z to the north
// celestial pole.
fisheye::Vec3 radec(double ra, double dec) {
    return {std::cos(dec * kDeg) * std::cos(ra * kDeg), std::cos(dec * kDeg) * std::sin(ra * kDeg),
            std::sin(dec * kDeg)};
}

// An equidistant lens of `diag_deg` across the diagonal of a 6000 x 4000
// frame, looking at (ra, dec), rolled and optionally mirrored.
fisheye::FisheyeModel equidistant(double ra, double dec, double diag_deg, double roll_deg, double hand) {
    fisheye::FisheyeModel m;
    m.axis = radec(ra, dec);
    // East is the pole crossed with the axis, scaled to length one. The scale is zero when the
    // lens looks straight at a pole, so dec must stay away from +90 and -90.
    const fisheye::Vec3 east{-m.axis[1] / std::hypot(m.axis[0], m.axis[1]), m.axis[0] / std::hypot(m.axis[0], m.axis[1]), 0};
    const fisheye::Vec3 north{m.axis[1] * east[2] - m.axis[2] * east[1], m.axis[2] * east[0] - m.axis[0] * east[2],
                              m.axis[0] * east[1] - m.axis[1] * east[0]};
    const double c = std::cos(roll_deg * kDeg), s = std::sin(roll_deg * kDeg);
    for (int i = 0; i < 3; ++i) {
        m.e1[i] = c * east[i] + s * north[i];
        // With hand = 1 this equals axis x e1; hand = -1 flips e2 alone, which mirrors the picture
        // and leaves the axis and e1 as they were.
        m.e2[i] = hand * (-s * east[i] + c * north[i]);
    }
    m.hand = hand;
    // Radius is f times the angle in radians, so the corner must land at half the diagonal: for
    // 150 degrees, 3605.55 px / 1.309 rad gives f = 2754 px.
    m.f = std::hypot(3000.0, 2000.0) / (diag_deg / 2 * kDeg);
    m.crpix = {3000, 2000};
    return m;
}

struct FisheyeFrame {
    std::vector<detect::DetectedStar> stars;  // brightest first
};

FisheyeFrame render(const fisheye::FisheyeModel& lens, double mag_limit) {
    FisheyeFrame f;
    std::mt19937 rng(5);
    std::normal_distribution<double> nz(0, 0.3);
    for (const auto& c : sorvenna::testing::star_catalog()) {
        // Breaking off at the first star that is too faint relies on the catalogue being sorted by
        // magnitude. The same order makes the detections come out brightest first without a sort.
        if (c.mag > mag_limit || f.stars.size() == 1500) break;
        const auto p = fisheye::project(lens, radec(c.ra_deg, c.dec_deg));
        if (!p || (*p)[0] < 0 || (*p)[1] < 0 || (*p)[0] >= 6000 || (*p)[1] >= 4000) continue;
        // Noise is added after the bounds test, so a star at the very edge may end up slightly
        // outside the frame. Five magnitudes make a factor of 100 in flux.
        f.stars.push_back({(*p)[0] + nz(rng), (*p)[1] + nz(rng), std::pow(10.0, -0.4 * c.mag)});
    }
    return f;
}

// Compares ratios, not differences: for 100 degrees, tiers of 50 and 200 are equally far off. On a
// tie the earlier tier stays.
std::size_t tier_for(const index_format::StarIndex& index, double diag_deg) {
    std::size_t best = 0;
    for (std::size_t k = 0; k < index.tier_count(); ++k)
        if (std::fabs(std::log(index.tier(k).fov_deg / diag_deg)) <
            std::fabs(std::log(index.tier(best).fov_deg / diag_deg)))
            best = k;
    return best;
}

// Five stars spread around the disc centre P, as a pattern match of them.
solver::Hypothesis pattern_at(const FisheyeFrame& f, const fisheye::FisheyeModel& lens, fisheye::Pixel P) {
    solver::Hypothesis hyp;
    int n = 0;
    for (std::size_t i = 0; i < f.stars.size() && n < 5; ++i) {
        if (std::hypot(f.stars[i].x - P[0], f.stars[i].y - P[1]) > 700) continue;
        bool apart = true;
        // Walks down from the brightest star and takes one only if it is more than 150 px from
        // each star already taken, so the pattern is not a tight clump.
        for (int k = 0; k < n; ++k)
            apart = apart && std::hypot(hyp.pixels[k][0] - f.stars[i].x, hyp.pixels[k][1] - f.stars[i].y) > 150;
        if (!apart) continue;
        hyp.pixels[n] = {f.stars[i].x, f.stars[i].y};
        hyp.detections[n] = i;
        // The vector comes from the noisy pixel through the true lens, not from the catalogue, so
        // pattern pixels and vectors agree with the lens exactly.
        hyp.vectors[n] = fisheye::pixel_to_vector(lens, hyp.pixels[n]);
        ++n;
    }
    // An ASSERT cannot be used in a function that returns a value, so a shortage is recorded as a
    // failure and the hypothesis is returned all the same.
    EXPECT_EQ(n, 5);
    return hyp;
}

TEST(FisheyeCheck, ATruePatternGrowsIntoTheLens) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    struct Case {
        double ra, dec, diag, roll, hand, f0_ratio;
        fisheye::Pixel P;
    };
    // Mirrored and direct, seed focal lengths a few per cent off, discs
    // at the centre and off it.
    const Case cases[] = {{100, 20, 150, 30, -1, 0.97, {3000, 2000}}, {250, -50, 130, 200, 1, 1.03, {3900, 1500}}};
    for (const auto& c : cases) {
        const auto lens = equidistant(c.ra, c.dec, c.diag, c.roll, c.hand);
        const FisheyeFrame f = render(lens, 6.5);
        const auto blocks = index_format::IndexTier::blocks(*index, tier_for(*index, 100));
        solver::VerifyParams vp;
        vp.sigma_px = 4.0;
        vp.min_log_odds = 30;
        vp.min_matches = 8;
        const solver::Hypothesis hyp = pattern_at(f, lens, c.P);
        std::uint8_t stage = 0;
        const fisheye::CheckGeometry geo{
            .f0 = c.f0_ratio * lens.f, .disc_centre = c.P, .width = 6000, .height = 4000};
        const auto r = fisheye::check_hypothesis(blocks, hyp, f.stars, geo, vp, solver::PositionHint{}, stage);
        ASSERT_TRUE(r) << c.diag << " stage " << int(stage);
        ASSERT_TRUE(r->fisheye);
        EXPECT_EQ(r->fisheye->hand, c.hand);
        // The seed focal length was 3 per cent off, so handing it back unrefined would fail this 1
        // per cent limit.
        EXPECT_NEAR(r->fisheye->f, lens.f, 0.01 * lens.f);
        // Rounding can lift the dot product of two unit vectors just above 1, where acos gives
        // NaN; the min prevents that.
        EXPECT_LT(std::acos(std::min(1.0, r->fisheye->axis[0] * lens.axis[0] + r->fisheye->axis[1] * lens.axis[1] +
                                              r->fisheye->axis[2] * lens.axis[2])) / kDeg, 0.1);
        EXPECT_GE(r->n_matches, 100u);
        EXPECT_GT(r->log_odds, 30);
    }
}

TEST(FisheyeCheck, EarlyRejectionsAndTheirStages) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    const auto blocks = index_format::IndexTier::blocks(*index, tier_for(*index, 100));
    const auto lens = equidistant(100, 20, 150, 30, 1);
    const FisheyeFrame f = render(lens, 6.5);
    solver::VerifyParams vp;
    vp.sigma_px = 4.0;
    vp.min_log_odds = 30;
    vp.min_matches = 8;
    solver::Hypothesis hyp;
    for (int k = 0; k < 5; ++k) {
        // Five points on a line from the disc centre, not taken from the detections. Their vectors
        // are exact for the lens, so each rejection below comes from the one thing its case
        // changes.
        hyp.pixels[k] = {3000.0 + 300 * k, 2000.0 + 100 * k};
        hyp.detections[k] = k;
        hyp.vectors[k] = fisheye::pixel_to_vector(lens, hyp.pixels[k]);
    }
    const solver::PositionHint none;
    struct Case {
        const char* why;
        double f0;
        std::uint8_t no_fisheye;
        double shift_px;  // of the third pattern pixel
        bool strict_far_hint;
        std::uint8_t stage;
    };
    // In the second case f0 is 421 px, which puts the last pixel, hypot(1200, 400) = 1265 px out,
    // at about 3 f0. In the third, 1500 px is roughly 0.54 rad at this lens's 2754 px focal
    // length.
    const Case cases[] = {
        {"switched off", lens.f, 1, 0, false, 0},
        {"a star 2.85 f0 out", 1200 / 2.85, 0, 0, false, 0},
        {"seed residual above 0.06 rad", lens.f, 0, 1500, false, 1},
        {"a strict hint elsewhere", lens.f, 0, 0, true, 3},
    };
    for (const auto& c : cases) {
        solver::VerifyParams v = vp;
        v.no_fisheye = c.no_fisheye;
        solver::Hypothesis h = hyp;
        h.pixels[2][0] += c.shift_px;
        solver::PositionHint hint = none;
        if (c.strict_far_hint) {
            // The hint points exactly opposite to where the lens looks, while the pattern itself
            // stays correct.
            hint.x = -lens.axis[0], hint.y = -lens.axis[1], hint.z = -lens.axis[2];
            hint.radius = 0.2;
            hint.mode = solver::PositionHint::kStrict;
        }
        // Starts at a value no case expects, so a check that returned without setting the stage
        // would be noticed, even where 0 is expected.
        std::uint8_t stage = 9;
        const fisheye::CheckGeometry geo{.f0 = c.f0, .disc_centre = {3000, 2000}, .width = 6000, .height = 4000};
        EXPECT_FALSE(fisheye::check_hypothesis(blocks, h, f.stars, geo, v, hint, stage)) << c.why;
        EXPECT_EQ(stage, c.stage) << c.why;
    }
    // The true pattern with the true focal length is accepted.
    std::uint8_t stage = 0;
    const fisheye::CheckGeometry geo{.f0 = lens.f, .disc_centre = {3000, 2000}, .width = 6000, .height = 4000};
    const auto r = fisheye::check_hypothesis(blocks, hyp, f.stars, geo, vp, none, stage);
    ASSERT_TRUE(r) << int(stage);
    // Exact equality: the optical centre must still be the disc centre that was passed in.
    EXPECT_EQ(r->fisheye->crpix, (std::array<double, 2>{3000, 2000}));
}

// The fit stage of the fisheye solve grows a TAN seed of the frame's middle
// into the lens, optical centre included.
TEST(FisheyeFitRounds, GrowsATanSeedIntoTheLens) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    auto lens = equidistant(300, -40, 160, 75, 1);
    // Moves the optical centre 15 px from the middle of the frame, while the seed below is fitted
    // about (3000, 2000). The focal length does not depend on it.
    lens.crpix = {3012, 1991};
    FisheyeFrame f = render(lens, 6.0);
    // The TAN seed: a gnomonic fit of the stars within 600 px of the centre.
    std::vector<fisheye::Pixel> px;
    std::vector<fisheye::Vec3> sky;
    for (const auto& s : f.stars)
        if (std::hypot(s.x - 3000, s.y - 2000) < 600) {
            px.push_back({s.x, s.y});
            sky.push_back(fisheye::pixel_to_vector(lens, {s.x, s.y}));
        }
    const auto tan = fitwcs::fit_tan(px, sky, {3000, 2000}, 3606, lens.axis);
    ASSERT_TRUE(tan);
    solver::Solution seed;
    const auto [ra, dec] = numeric::vec_to_radec(tan->t[0], tan->t[1], tan->t[2]);
    seed.crval = {ra / kDeg, dec / kDeg};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) seed.cd[r][c] = tan->cd[r][c] / kDeg;
    seed.crpix = tan->crpix;
    // The root of the determinant is the mean pixel size, here near 80 arcsec. The absolute value
    // is needed because the determinant's sign depends on the handedness.
    seed.scale_arcsec_px = std::sqrt(std::fabs(tan->cd[0][0] * tan->cd[1][1] - tan->cd[0][1] * tan->cd[1][0])) / kDeg * 3600;
    seed.width = 6000;
    seed.height = 4000;
    solver::VerifyParams vp;
    vp.sigma_px = 4;
    vp.min_log_odds = 30;
    vp.min_matches = 8;
    vp.star_limit = 250;
    const auto got = solver::fit_fisheye_rounds(*index, f.stars, seed, 6000, 4000, vp, 0);
    ASSERT_TRUE(got);
    EXPECT_NEAR(got->model.f, lens.f, 0.01 * lens.f);
    // The centre search steps by tens of pixels; what it leaves over is
    // the residual warp's to take up.
    EXPECT_LT(std::hypot(got->model.crpix[0] - 3012, got->model.crpix[1] - 1991), 100.0);
    EXPECT_GE(got->subset.size(), vp.min_matches);
}

}  // namespace
