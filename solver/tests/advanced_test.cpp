// The Advanced refinement: its order statistics, geometry and fold map, the
// refit, the grow path, and whole runs against the default index on star
// lists made from the real catalogue.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "advanced.hpp"
#include "default_index.hpp"
#include "common/numeric.hpp"
#include "search/internal.hpp"
#include "synth_sky.hpp"
#include "missing_tool.hpp"

namespace {

using namespace sorvenna;
using advanced::Pixel;
using advanced::Vec3;
using sorvenna::testing::default_index;

constexpr double kDeg = 0.017453292519943295;

// A TAN solution of a w x h frame at `scale` "/px, north up, east left.
solver::Solution tan_solution(std::uint64_t w, std::uint64_t h, double scale, double ra = 84.0,
                              double dec = 12.0) {
    solver::Solution s;
    s.width = w;
    s.height = h;
    s.crval = {ra, dec};
    s.crpix = {double(w) / 2, double(h) / 2};
    s.scale_arcsec_px = scale;
    const double d = scale / 3600;
    s.cd = {{{-d, 0}, {0, -d}}};
    s.rms_arcsec = scale;
    s.n_matches = 30;
    return s;
}

struct Truth {
    std::vector<detect::DetectedStar> stars;
    std::vector<Vec3> sky;
};

// Detections of the catalogue stars through `truth` with centroid noise,
// brightest first.
Truth detections(const solver::Solution& truth, double mag_limit, double noise, unsigned seed = 17) {
    Truth t;
    std::mt19937 rng(seed);
    std::normal_distribution<double> nz(0, noise);
    for (const auto& c : sorvenna::testing::star_catalog()) {
        if (c.mag > mag_limit) break;
        const auto p = truth.sky_to_pixel(c.ra_deg, c.dec_deg);
        if (!p || (*p)[0] < 0 || (*p)[0] >= double(truth.width) || (*p)[1] < 0 || (*p)[1] >= double(truth.height))
            continue;
        t.stars.push_back({(*p)[0] + nz(rng), (*p)[1] + nz(rng), std::pow(10.0, -0.4 * c.mag)});
        t.sky.push_back(numeric::radec_deg_to_vec(c.ra_deg, c.dec_deg));
    }
    return t;
}

// RMS in px of the model against the true positions (noise-free projection).
double model_rms(const solver::Solution& s, const solver::Solution& truth, const Truth& t) {
    double sum = 0;
    std::size_t n = 0;
    for (const auto& v : t.sky) {
        const auto [ra, dec] = numeric::vec_to_radec(v[0], v[1], v[2]);
        const auto p = s.sky_to_pixel(ra / kDeg, dec / kDeg);
        const auto q = truth.sky_to_pixel(ra / kDeg, dec / kDeg);
        if (!p || !q) return INFINITY;
        sum += std::pow((*p)[0] - (*q)[0], 2) + std::pow((*p)[1] - (*q)[1], 2);
        ++n;
    }
    return n ? std::sqrt(sum / double(n)) : INFINITY;
}

std::vector<Pixel> pixels_of(const Truth& t) {
    std::vector<Pixel> out;
    for (const auto& s : t.stars) out.push_back({s.x, s.y});
    return out;
}

}  // namespace

TEST(AdvancedStats, OrderStatisticsGridAndGeometry) {
    const std::vector<double> four{1, 2, 3, 4};
    EXPECT_DOUBLE_EQ(advanced::robust_sigma(four), 1.4826 * 3);
    EXPECT_TRUE(std::isinf(advanced::robust_sigma({})));

    struct GridCase {
        std::size_t n, g;
    };
    for (const auto [n, g] : {GridCase{0, 3}, {100, 3}, {400, 4}, {10000, 16}, {5625, 15}})
        EXPECT_EQ(advanced::holdout_grid(n), g) << n;

    // With G = 3 the cells 0..8 fall in folds 0 1 2 3 4 0 1 2 3: fold 4 is the centre.
    for (std::size_t c = 0; c < 9; ++c)
        EXPECT_EQ(advanced::holdout_fold(double(c % 3) * 100 + 50, double(c / 3) * 100 + 50, 300, 300, 3), c % 5) << c;
    // Negative, NaN and far-edge positions land in the first and last cells.
    EXPECT_EQ(advanced::holdout_fold(-5, NAN, 300, 300, 3), 0u);
    EXPECT_EQ(advanced::holdout_fold(300, 300, 300, 300, 3), 8u % 5);

    const auto wide = advanced::capture_geometry(6000, 4000);
    EXPECT_DOUBLE_EQ(wide.cell, 500);
    EXPECT_EQ(wide.columns, 12u);
    EXPECT_EQ(wide.rows, 8u);
    EXPECT_NEAR(wide.half_range, 288.4, 0.05);
    EXPECT_EQ(wide.half_bins, 145u);
    EXPECT_EQ(wide.side, 146u);
    const auto small = advanced::capture_geometry(1000, 1000);
    EXPECT_DOUBLE_EQ(small.half_range, 60);
    EXPECT_EQ(small.half_bins, 30u);
    EXPECT_EQ(small.side, 31u);
}

TEST(AdvancedGrow, CoherenceFilterDropsThePairThatDisagrees) {
    // Ten pairs are all kept without a fit, whatever their offsets.
    std::vector<Pixel> pos, off;
    for (int i = 0; i < 10; ++i) {
        pos.push_back({double(i * 37 % 100), double(i * 53 % 100)});
        off.push_back({i == 3 ? 50.0 : 1.0, 0.0});
    }
    EXPECT_EQ(advanced::coherent_pairs(pos, off, 1.0).size(), 10u);
    // Beyond ten, a smooth affine field is kept and the one outlier goes.
    pos.clear();
    off.clear();
    for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 6; ++i) {
            pos.push_back({i * 40.0, j * 40.0});
            off.push_back({0.5 + 0.01 * i * 40.0, -0.3 + 0.005 * j * 40.0});
        }
    off[14][0] += 3;
    const auto keep = advanced::coherent_pairs(pos, off, 1.5);
    EXPECT_EQ(keep.size(), 35u);
    EXPECT_EQ(std::find(keep.begin(), keep.end(), 14u), keep.end());
}

TEST(AdvancedRefit, TanRefitRecoversTheModelAndRefusesTooFewPairs) {
    const auto truth = tan_solution(2000, 1500, 30.0);
    const Truth t = detections(truth, 8.5, 0.05);
    ASSERT_GT(t.stars.size(), 100u);
    const auto P = pixels_of(t);

    solver::Solution s = truth;
    s.crval = {84.02, 12.01};
    s.cd[0][0] *= 1.002;
    s.sip = fitwcs::SipPolynomials{};
    const solver::Solution before = s;
    // Fewer than 3 pairs: false, nothing changed.
    EXPECT_FALSE(advanced::refit(s, std::span(P).first(2), std::span(t.sky).first(2), false, true));
    EXPECT_EQ(s.crval, before.crval);
    EXPECT_TRUE(s.sip);

    ASSERT_TRUE(advanced::refit(s, P, t.sky, false, true));
    EXPECT_FALSE(s.sip);
    EXPECT_FALSE(s.export_sip);
    EXPECT_LT(model_rms(s, truth, t), 0.05);
    EXPECT_NEAR(s.scale_arcsec_px, 30.0, 0.01);
    const auto res = advanced::pair_residuals(s, P, t.sky);
    EXPECT_EQ(res.size(), P.size());
    EXPECT_LT(advanced::robust_sigma(res), 0.15);
}

TEST(AdvancedRefit, ProjectionMarginAndTightMatches) {
    const auto* index = default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    const auto s = tan_solution(1000, 800, 40.0);
    // A star 49.9 px beyond an edge projects usably; 50.1 px does not.
    auto vec_at = [&](double x, double y) {
        const auto rd = s.pixel_to_sky(x, y);
        return numeric::radec_deg_to_vec(rd[0], rd[1]);
    };
    const std::vector<Vec3> v{vec_at(1049.9, 400), vec_at(1050.1, 400), vec_at(-49.9, -49.9), vec_at(-50.1, 0)};
    const auto proj = advanced::project_catalog(s, v);
    EXPECT_TRUE(proj[0].usable);
    EXPECT_FALSE(proj[1].usable);
    EXPECT_TRUE(proj[2].usable);
    EXPECT_FALSE(proj[3].usable);

    const Truth t = detections(s, 10.5, 0.1);
    ASSERT_GT(t.stars.size(), 60u);
    EXPECT_EQ(advanced::tight_matches(*index, {}, s, 0), 0u);
    const auto all = advanced::tight_matches(*index, t.stars, s, 0);
    EXPECT_GT(all, t.stars.size() * 9 / 10);
    // Ten detections: only the 20 brightest in-frame stars take part.
    EXPECT_LE(advanced::tight_matches(*index, std::span(t.stars).first(10), s, 0), 10u);
}

TEST(AdvancedRefine, RefinesAnOffsetModelOnAStarList) {
    const auto* index = default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    const auto truth = tan_solution(2400, 1600, 20.0, 56.75, 24.1);
    const Truth t = detections(truth, 10.5, 0.15);
    ASSERT_GT(t.stars.size(), 150u);
    solver::Solution s = truth;
    s.crval = {56.752, 24.1012};  // about 0.4 px off
    s.cd[0][0] *= 1.0003;
    s.rms_arcsec = 12;
    const double before = model_rms(s, truth, t);
    const char* pairs_path = "advanced_test_pairs.csv";
    setenv("SORVENNA_PAIRS_OUT", pairs_path, 1);
    setenv("SORVENNA_DEBUG_LENS", "", 1);
    ::testing::internal::CaptureStderr();
    const auto r = advanced::refine(*index, t.stars, nullptr, s, 0, 45);
    const std::string debug = ::testing::internal::GetCapturedStderr();
    unsetenv("SORVENNA_DEBUG_LENS");
    unsetenv("SORVENNA_PAIRS_OUT");
    EXPECT_TRUE(std::regex_search(
        debug, std::regex(fmt::format(R"(^final: {} pairs, in-sample rms \d+\.\d{{3}} median \d+\.\d{{3}}, warp (true|false), )"
                                      R"(k -?\d+\.\d{{4}} -?\d+\.\d{{4}} -?\d+\.\d{{4}} crpix \d+\.\d \d+\.\d\n)",
                                      r.n_matches))))
        << debug;
    EXPECT_EQ(r.selected, "refined") << r.note;
    EXPECT_TRUE(r.note.empty());
    EXPECT_TRUE(r.centroids.empty());  // no picture
    EXPECT_TRUE(r.capture.empty());    // narrow field
    EXPECT_GE(r.n_holdout, 20u);
    EXPECT_LT(r.holdout_rms_px, r.entry_rms_px);
    EXPECT_DOUBLE_EQ(r.shipped_rms_px, r.holdout_rms_px);
    EXPECT_EQ(s.n_matches, r.n_matches);
    ASSERT_FALSE(r.passes.empty());
    EXPECT_EQ(r.passes[0].gate_px, 8.0);  // 2.5 x 12 / 20 = 1.5, raised to 8
    EXPECT_LT(model_rms(s, truth, t), 0.5 * before);
    EXPECT_FALSE(s.cards.empty());
    EXPECT_EQ(s.control_points.size() > 0, true);

    std::ifstream in(pairs_path);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(pairs_path);
    std::string first;
    std::getline(text, first);
    EXPECT_EQ(first, "x,y,ra_deg,dec_deg");
    std::size_t lines = 0;
    for (std::string line; std::getline(text, line);) ++lines;
    EXPECT_EQ(lines, r.n_matches);
}

TEST(AdvancedRefine, EarlyOutcomesRestoreTheEntryModel) {
    const auto* index = default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    const auto truth = tan_solution(2400, 1600, 20.0, 56.75, 24.1);
    const Truth t = detections(truth, 10.5, 0.15);
    ASSERT_GT(t.stars.size(), 60u);

    struct Case {
        const char* name;
        std::size_t stars;
        double scale;
        const char* note;
    };
    for (const Case c : {Case{"39 stars", 39, 20.0, "too few detections"}, Case{"no scale", 200, 1e-7, "no scale"}}) {
        solver::Solution s = truth;
        s.scale_arcsec_px = c.scale;
        s.rms_arcsec = 10;
        s.n_matches = 33;
        const auto r = advanced::refine_once(*index, std::span(t.stars).first(std::min(c.stars, t.stars.size())),
                                             nullptr, s, 0, 45, false);
        EXPECT_EQ(r.selected, "entry") << c.name;
        EXPECT_EQ(r.note, c.note) << c.name;
        EXPECT_EQ(r.n_matches, 33u) << c.name;
        EXPECT_TRUE(std::isnan(r.holdout_rms_px)) << c.name;
        EXPECT_TRUE(std::isnan(r.entry_rms_px)) << c.name;
        EXPECT_EQ(r.n_holdout, 0u) << c.name;
        EXPECT_EQ(s.crval, truth.crval) << c.name;
        EXPECT_DOUBLE_EQ(r.shipped_rms_px, 10 / c.scale) << c.name;
        EXPECT_DOUBLE_EQ(r.shipped_rms_arcsec, 10) << c.name;
    }

    // Detections that match nothing: "too few matches", entry kept exactly.
    std::vector<detect::DetectedStar> noise;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> ux(0, 2400), uy(0, 1600);
    for (int i = 0; i < 300; ++i) noise.push_back({ux(rng), uy(rng), 1.0});
    solver::Solution s = truth;
    s.crval = {57.2, 24.3};
    const solver::Solution before = s;
    const auto r = advanced::refine_once(*index, noise, nullptr, s, 0, 45, false);
    EXPECT_EQ(r.note, "too few matches");
    EXPECT_EQ(s.crval, before.crval);
    EXPECT_EQ(s.cd, before.cd);
}

// Few bright stars: the capture regions hold fewer than 100 pairs, so the
// grow-mode run competes and its grow path wins.
TEST(AdvancedRefine, WideBarrelFieldIsRefinedByTheGrowPath) {
    const auto* index = default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    // A 60-degree 3000 x 2000 field with a strong barrel the entry model lacks.
    auto truth = tan_solution(3000, 2000, 60.0, 84.0, 12.0);
    truth.k1 = -0.08;
    const Truth t = detections(truth, 6.2, 0.2);
    ASSERT_GT(t.stars.size(), 250u);
    solver::Solution s = truth;
    s.k1 = 0;
    s.rms_arcsec = 120;
    const double before = model_rms(s, truth, t);
    ASSERT_GT(before, 5.0);
    // No budget: the outcome must not depend on the speed of the machine.
    const auto r = advanced::refine(*index, t.stars, nullptr, s, 0, 1e6);
    EXPECT_EQ(r.selected, "refined") << r.note << " / " << r.capture;
    EXPECT_TRUE(r.capture.starts_with("grow: ")) << r.capture;
    EXPECT_LT(model_rms(s, truth, t), 1.0) << "before " << before << " capture " << r.capture;
}

// The corners are held only as far out as matched stars reach in every
// quadrant; beyond that the model is extrapolated and the result says so.
TEST(AdvancedRules, SupportedRadiusIsTheShortestReachOfTheFourQuadrants) {
    const double w = 6000, h = 4000, half = 0.5 * std::hypot(w, h);
    const std::vector<advanced::Pixel> corners{{20, 20}, {5980, 30}, {10, 3990}, {5990, 3985}};
    const std::vector<advanced::Pixel> inner{{1000, 700}, {5000, 700}, {1000, 3300}, {5000, 3300}};
    std::vector<advanced::Pixel> three = corners;
    three.pop_back();
    std::vector<advanced::Pixel> mixed = inner;
    mixed.push_back({5990, 3985});
    struct Case {
        const char* name;
        std::vector<advanced::Pixel> pixels;
        double low, high;
        bool unsupported;
    };
    for (const Case& c : {Case{"pairs at every corner", corners, 0.99 * half, half, false},
                          {"a quadrant without pairs", three, 0, 0, true},
                          {"no pairs", {}, 0, 0, true},
                          {"pairs within two thirds of the half diagonal", inner, 0.6 * half, 0.7 * half, true},
                          {"one corner reached, the others not", mixed, 0.6 * half, 0.7 * half, true}}) {
        const double r = advanced::supported_radius(c.pixels, w, h);
        EXPECT_GE(r, c.low) << c.name;
        EXPECT_LE(r, c.high) << c.name;
        EXPECT_EQ(advanced::corners_unsupported(r, w, h), c.unsupported) << c.name;
    }
    EXPECT_FALSE(advanced::corners_unsupported(std::numeric_limits<double>::quiet_NaN(), w, h));  // not measured
}

TEST(AdvancedRules, ThresholdsSearchFloodAndConvergence) {
    // A median residual of 0.1 px: the 0.5 px floor, not 0.4448 px.
    const std::vector<double> small{0.05, 0.1, 0.2};
    EXPECT_DOUBLE_EQ(advanced::inlier_threshold(small), 0.5);
    const std::vector<double> large{1, 2, 3};
    EXPECT_DOUBLE_EQ(advanced::inlier_threshold(large), 3 * 1.4826 * 2);
    EXPECT_TRUE(std::isinf(advanced::inlier_threshold({})));

    fitwcs::TanFrame centred;
    centred.crpix = {500, 400};
    fitwcs::TanFrame off = centred;
    off.crpix = {500 + 81, 400};
    fitwcs::TanFrame bent = centred;
    bent.k1 = std::nan("");
    struct Search {
        std::size_t n;
        const fitwcs::TanFrame* frame;
        bool refine, want;
        const char* why;
    };
    for (const Search c : {Search{39, &off, false, false, "39 pairs"}, {40, &off, false, true, "40 pairs, off-centre"},
                           {40, &centred, false, false, "centred, no terms, no refine"},
                           {40, &centred, true, true, "refine asked"}, {40, &bent, false, true, "NaN term"}})
        EXPECT_EQ(advanced::wants_reference_search(c.n, *c.frame, 1000, 800, c.refine), c.want) << c.why;

    EXPECT_TRUE(advanced::flood_grows(3, std::nullopt));
    EXPECT_FALSE(advanced::flood_grows(105, 100));  // floor(2100 / 20) = 105
    EXPECT_TRUE(advanced::flood_grows(106, 100));
    EXPECT_TRUE(advanced::flood_grows(20, 19));  // any growth below 20 pairs
    EXPECT_FALSE(advanced::flood_grows(19, 19));

    // 2 % better and 4 % more pairs: converged; 3 % better, or 5 % more: not.
    EXPECT_TRUE(advanced::pass_converged(1.0, 0.98, 100, 104));
    EXPECT_FALSE(advanced::pass_converged(1.0, 0.97, 100, 104));
    EXPECT_FALSE(advanced::pass_converged(1.0, 0.98, 100, 105));
    EXPECT_FALSE(advanced::pass_converged(INFINITY, 0.5, 100, 100));
}

TEST(AdvancedRules, AcceptanceAndTheCompetition) {
    struct Accept {
        double rms;
        std::size_t n;
        double entry;
        bool want;
        const char* why;
    };
    for (const Accept c : {Accept{0.4, 20, 0.5, true, "better on 20 stars"}, {0.4, 19, 0.5, false, "19 held-out stars"},
                           {0.5, 40, 0.5, false, "equal to the entry"}, {0.4, 40, NAN, false, "NaN entry"},
                           {INFINITY, 0, INFINITY, false, "every fold failed"}}) {
        advanced::Holdout h;
        h.rms_px = c.rms;
        h.n = c.n;
        h.entry_rms_px = c.entry;
        EXPECT_EQ(advanced::holdout_accepts(h), c.want) << c.why;
    }

    const auto wide = tan_solution(6000, 4000, 30.0);  // 60 degrees
    const auto narrow = tan_solution(6000, 4000, 10.0);
    advanced::AdvancedReport tight;
    tight.selected = "refined";
    tight.holdout_rms_px = 0.55;
    advanced::AdvancedReport lost;
    lost.selected = "entry";
    lost.shipped_rms_px = NAN;
    advanced::AdvancedReport grown = lost;
    grown.capture = "grow: 500 pairs in 3 rounds (capture 2/40 regions)";
    EXPECT_FALSE(advanced::competition_runs(wide, tight));  // 0.55 px: R1 stands
    EXPECT_TRUE(advanced::competition_runs(wide, lost));    // NaN starts the grow-mode run
    EXPECT_FALSE(advanced::competition_runs(narrow, lost));
    EXPECT_FALSE(advanced::competition_runs(wide, grown));  // R1 took the grow path already
    auto fish = wide;
    fish.fisheye = fisheye::FisheyeModel{};
    EXPECT_FALSE(advanced::competition_runs(fish, lost));

    advanced::AdvancedReport r1;
    r1.selected = "refined";
    r1.holdout_rms_px = 0.8;
    r1.shipped_rms_px = 0.8;
    advanced::AdvancedReport r2;
    r2.selected = "refined";
    r2.capture = "grow: 900 pairs in 5 rounds (capture 3/40 regions)";
    r2.holdout_rms_px = 0.9;
    EXPECT_TRUE(advanced::grow_path_wins(r1, r2, 100, 131));   // 131 > 130: strong
    EXPECT_FALSE(advanced::grow_path_wins(r1, r2, 100, 130));  // 130 is not enough
    r2.holdout_rms_px = 0.7;
    EXPECT_TRUE(advanced::grow_path_wins(r1, r2, 100, 100));   // better on held-out stars
    r1.selected = "entry";
    r1.shipped_rms_px = NAN;
    EXPECT_TRUE(advanced::grow_path_wins(r1, r2, 100, 100));   // inf against a NaN shipped: fmin ignores NaN
    auto captured = r2;
    captured.capture = "capture: 900 pairs from 30/40 regions";
    EXPECT_FALSE(advanced::grow_path_wins(r1, captured, 0, 1000));  // never without the grow path
    r2.selected = "entry";
    EXPECT_FALSE(advanced::grow_path_wins(r1, r2, 0, 1000));
}

// The cards carry the export SIP, not the model: a refined model is shipped,
// and a grow path wins, only while the sum in quadrature of the held-out RMS
// and the export's own error stays below the other model's.
TEST(AdvancedRules, TheCardsMustFollowTheShippedModel) {
    struct Gain {
        double holdout, exported, entry_holdout, entry_exported;
        bool want;
        const char* why;
    };
    for (const Gain c : {Gain{0.6, 0.0, 1.6, 0.0, true, "both exports follow their models"},
                         {0.63, 37.0, 1.62, 0.002, false, "a grow path whose export misses it by 37 px"},
                         {0.5, 0.8, 1.6, 0.0, true, "an export error smaller than the gain"},
                         {0.5, 2.0, 1.6, 0.0, false, "an export error larger than the gain"},
                         {0.5, 2.0, 1.6, 2.0, true, "no worse than the entry's export"},
                         {0.5, INFINITY, 1.6, 0.1, false, "no SIP order follows the refined model"},
                         {0.5, INFINITY, 1.6, INFINITY, true, "neither export follows: the held-out RMS decides"},
                         {0.5, 3.0, INFINITY, 0.0, true, "an entry that failed every fold"}})
        EXPECT_EQ(advanced::export_keeps_gain(c.holdout, c.exported, c.entry_holdout, c.entry_exported), c.want)
            << c.why;

    // The measure: a plain TAN model is followed exactly; the radial model of
    // a 130-degree-wide panorama is not; a fisheye carries its own cards.
    const auto plain = tan_solution(3000, 2000, 30.0);
    EXPECT_LT(advanced::export_error_px(plain), 0.01);
    auto bent = tan_solution(6000, 2000, 77.6);
    bent.k1 = 0.18;
    bent.k2 = -0.04;
    bent.k3 = 0.22;
    EXPECT_GT(advanced::export_error_px(bent), 5.0);
    EXPECT_FALSE(bent.export_sip.has_value());  // measured on a copy
    auto fish = plain;
    fish.fisheye = fisheye::FisheyeModel{};
    EXPECT_EQ(advanced::export_error_px(fish), 0.0);
}

TEST(AdvancedGrow, SeedsRoundsAndTheFinalFilter) {
    // A catalogue on a 60 px grid over a 1200 x 1200 frame, detected exactly
    // where the model puts it plus a smooth offset the model lacks (up to
    // 9 px at the edges): seeds near the centre, rounds grow outwards.
    const auto s = tan_solution(1200, 1200, 20.0);
    std::vector<Vec3> stars;
    std::vector<Pixel> exact, shifted;
    for (int j = 0; j < 20; ++j)
        for (int i = 0; i < 20; ++i) {
            const double x = 30 + 60 * i, y = 30 + 60 * j;
            const auto rd = s.pixel_to_sky(x, y);
            stars.push_back(numeric::radec_deg_to_vec(rd[0], rd[1]));
            exact.push_back({x, y});
            shifted.push_back({x + 0.015 * (x - 600), y - 0.01 * (y - 600)});
        }
    const auto g = advanced::grow_pairs(s, stars, shifted, false);
    ASSERT_TRUE(g);
    EXPECT_GT(g->rounds, 1u);
    EXPECT_EQ(g->pairs.size(), 400u);
    for (std::size_t k = 0; k < g->pairs.size(); ++k) {
        const auto it = std::find(stars.begin(), stars.end(), g->pairs.stars[k]);
        ASSERT_NE(it, stars.end());
        EXPECT_EQ(g->pairs.pixels[k], shifted[std::size_t(it - stars.begin())]);
    }
    // Edge-flood mode seeds only within 1.5 px: too few of the shifted
    // stars, all of the exact ones.
    EXPECT_FALSE(advanced::grow_pairs(s, stars, shifted, true));
    const auto e = advanced::grow_pairs(s, stars, exact, true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->pairs.size(), 400u);

    // 20 exact seeds go on; 19 give nothing (edge flood at once, normal mode
    // after its 15 px retry).
    const std::span<const Vec3> all(stars);
    const std::span<const Pixel> det(exact);
    const auto twenty = advanced::grow_pairs(s, all.first(20), det.first(20), true);
    ASSERT_TRUE(twenty);
    EXPECT_EQ(twenty->pairs.size(), 20u);
    EXPECT_EQ(twenty->rounds, 1u);
    EXPECT_FALSE(advanced::grow_pairs(s, all.first(19), det.first(19), true));
    EXPECT_FALSE(advanced::grow_pairs(s, all.first(19), det.first(19), false));

    // The flood loop refits and grows from the same start.
    const auto f = advanced::flood_refit(s, stars, shifted);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pairs.size(), 400u);
}

TEST(AdvancedRefit, FisheyeBranchRefitsTheLens) {
    // A 90-degree fisheye of 3000 x 2000 px; the start model's focal length
    // is 1 % off and it carries radial terms and a SIP that must go.
    auto s = tan_solution(3000, 2000, 100.0);
    fisheye::FisheyeModel fe;
    fe.crpix = {1500, 1000};
    fe.axis = numeric::radec_deg_to_vec(84.0, 12.0);
    fitwcs::Vec3 east, north;
    fitwcs::tangent_basis(fe.axis, east, north);
    fe.e1 = {-east[0], -east[1], -east[2]};
    fe.e2 = {-north[0], -north[1], -north[2]};
    fe.f = 1803.0 / (45 * kDeg);
    fe.a3 = -0.02;
    std::vector<Pixel> P;
    std::vector<Vec3> V;
    std::mt19937 rng(9);
    std::normal_distribution<double> nz(0, 0.2);
    for (const auto& c : sorvenna::testing::star_catalog()) {
        if (c.mag > 5.5) break;
        const Vec3 v = numeric::radec_deg_to_vec(c.ra_deg, c.dec_deg);
        const auto p = solver::fisheye_project(fe, v);
        if (!p || (*p)[0] < 0 || (*p)[0] >= 3000 || (*p)[1] < 0 || (*p)[1] >= 2000) continue;
        P.push_back({(*p)[0] + nz(rng), (*p)[1] + nz(rng)});
        V.push_back(v);
    }
    ASSERT_GT(P.size(), 200u);
    s.fisheye = fe;
    s.fisheye->f *= 1.01;
    s.k1 = 0.01;
    s.sip = fitwcs::SipPolynomials{};
    s.export_sip = fitwcs::SipPolynomials{};
    ASSERT_TRUE(advanced::refit(s, P, V, false, true));
    ASSERT_TRUE(s.fisheye);
    EXPECT_NEAR(s.fisheye->f, fe.f, 0.002 * fe.f);
    EXPECT_EQ(s.k1, 0.0);
    EXPECT_EQ(s.k2, 0.0);
    EXPECT_EQ(s.k3, 0.0);
    EXPECT_FALSE(s.sip);
    EXPECT_FALSE(s.export_sip);
    EXPECT_EQ(s.fisheye->crpix, fe.crpix);  // the optical centre is held
    const auto res = advanced::pair_residuals(s, P, V);
    EXPECT_LT(advanced::robust_sigma(res), 0.5);
}
