// The solve entry: star choice, tier plan, match gate, the error kinds as the
// run reports them, and blind solves against the default index.
#include <gtest/gtest.h>

#include <sched.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "catalog/cells.hpp"
#include "default_index.hpp"
#include "json_check.hpp"
#include "picture_fixtures.hpp"
#include "result.hpp"
#include "run.hpp"
#include "solve_frames.hpp"
#include "search/internal.hpp"

using namespace sorvenna;
using namespace sorvenna::solver;
namespace fs = std::filesystem;

namespace {

struct TierSpec {
    float fov, lo, hi;
};

// An index file of tiers without stars or patterns.
void write_index(const std::string& path, const std::vector<TierSpec>& tiers) {
    const double cell_rad = 0.5;
    const auto bands = *cells::build_bands(cell_rad);
    const std::size_t n = tiers.size();
    const std::size_t cells_at = 64 + 128 * n;
    std::vector<unsigned char> buf(cells_at + 8 * bands.total, 0);
    std::memcpy(buf.data(), "VXIDX001", 8);
    const std::uint32_t nt = static_cast<std::uint32_t>(n);
    std::memcpy(buf.data() + 8, &nt, 4);
    for (std::size_t k = 0; k < n; ++k) {
        unsigned char* d = buf.data() + 64 + 128 * k;
        std::memcpy(d + 0, &tiers[k].fov, 4);
        std::memcpy(d + 4, &tiers[k].lo, 4);
        std::memcpy(d + 8, &tiers[k].hi, 4);
        std::memcpy(d + 16, &cell_rad, 8);
        std::memcpy(d + 24, &bands.total, 4);
        const float tol = 0.01f;
        std::memcpy(d + 36, &tol, 4);
        const std::uint64_t at = cells_at;
        std::memcpy(d + 40, &at, 8);  // no stars
        std::memcpy(d + 48, &at, 8);
        std::memcpy(d + 56, &at, 8);  // no patterns
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()), std::streamsize(buf.size()));
}

index_format::StarIndex open_test_index(const std::string& name, const std::vector<TierSpec>& tiers) {
    const std::string path = testkit::scratch_dir(name) + "/t.vxidx";
    write_index(path, tiers);
    auto idx = index_format::open_index(path);
    EXPECT_TRUE(idx) << idx.error();
    return std::move(*idx);
}

using sorvenna::testing::default_index;

std::vector<detect::DetectedStar> grid_stars(std::size_t n, double step) {
    std::vector<detect::DetectedStar> s;
    for (std::size_t k = 0; k < n; ++k) s.push_back({50 + step * double(k % 10), 50 + step * double(k / 10), double(n - k)});
    return s;
}

SolveParams patient() {
    SolveParams p;
    p.timeout_ms = sorvenna::testing::kNoDeadlineMs;
    return p;
}

}  // namespace

TEST(SelectStars, FrameMarginFiniteValuesAndSpacing) {
    const double nan = std::nan("");
    std::vector<detect::DetectedStar> in{
        {-2, 10, 9},        {100 + 2, 10, 8}, {-2.0001, 20, 7}, {30, 102.5, 6}, {40, 40, nan},
        {50, 50, INFINITY}, {nan, 60, 5},     {70, 70, 4},      {72.9, 70, 3},  {70, 73, 2},
    };
    const auto out = select_stars(in, 100, 100);
    std::vector<std::pair<double, double>> got;
    for (const auto& s : out) got.emplace_back(s.x, s.y);
    // -2 and width + 2 pass; 2.9 px from a brighter star is dropped, 3.0 px is not.
    const std::vector<std::pair<double, double>> want{{-2, 10}, {102, 10}, {70, 70}, {70, 73}};
    EXPECT_EQ(got, want);
}

TEST(SelectStars, FillsTheCentreThenThinCellsUpTo640) {
    // 2000 stars: a dense core of bright stars in one grid cell, fainter ones everywhere.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<detect::DetectedStar> in;
    for (int k = 0; k < 400; ++k) in.push_back({100 + 60 * u(rng), 100 + 60 * u(rng), 1e6 - k});
    for (int k = 0; k < 1600; ++k) in.push_back({3000 * u(rng), 2000 * u(rng), 1e3 - k * 0.1});
    const auto out = select_stars(in, 3000, 2000);
    EXPECT_EQ(out.size(), 640u);
    for (std::size_t k = 1; k < out.size(); ++k) EXPECT_GE(out[k - 1].flux, out[k].flux);
    const double D = std::hypot(3000.0, 2000.0);
    std::size_t central = 0;
    for (const auto& s : out) central += std::hypot(s.x - 1500, s.y - 1000) <= 0.1 * D ? 1 : 0;
    EXPECT_GE(central, 100u);
}

TEST(TierPlan, ScaleWindowSeedAndRanks) {
    const auto idx = open_test_index("tierplan",
                                     {{1, 0.7f, 1.4f}, {2, 1.4f, 2.8f}, {4, 2.8f, 5.6f}, {8, 5.6f, 11.2f}});
    const double D = std::hypot(6000.0, 4000.0);
    EXPECT_NEAR(diagonal_fov_deg(1.0, D), 2.00288, 1e-5);
    EXPECT_NEAR(diagonal_fov_deg(1.2, D), 2.40335, 1e-5);
    // 1.0 to 1.2 "/px: the window [1.54068, 3.12435] deg meets the 2 and 4 degree tiers.
    auto plan = plan_tiers(idx, 1.0, 1.2, D, false);
    EXPECT_EQ(plan.tiers, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(plan.ranks, (std::vector<std::uint64_t>{0, 1}));
    ASSERT_TRUE(plan.seed_fov_deg);
    EXPECT_NEAR(*plan.seed_fov_deg, 2.19400, 1e-5);
    // No bounds: every tier, narrowest first (widest first when exclusive).
    plan = plan_tiers(idx, 0, 0, D, false);
    EXPECT_EQ(plan.ranks, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_FALSE(plan.seed_fov_deg);
    EXPECT_EQ(plan_tiers(idx, 0, 0, D, true).ranks, (std::vector<std::uint64_t>{3, 2, 1, 0}));
    // A window beyond the widest tier is widened to reach it.
    plan = plan_tiers(idx, 500, 600, D, false);
    EXPECT_EQ(plan.tiers, (std::vector<std::uint64_t>{3}));
}

TEST(GatePx, ClampedAndScaledByTheBinFactor) {
    const double D = std::hypot(6000.0, 4000.0);
    EXPECT_DOUBLE_EQ(gate_px(D, 1), 4.0);
    EXPECT_DOUBLE_EQ(gate_px(D, 0), 4.0);
    EXPECT_DOUBLE_EQ(gate_px(D, 2), 8.0);
    EXPECT_DOUBLE_EQ(gate_px(std::hypot(1000.0, 1000.0), 1), 0.0015 * std::hypot(1000.0, 1000.0));
    EXPECT_DOUBLE_EQ(gate_px(500, 1), 1.5);
}

TEST(Solve, StarCountComesBeforeTheIndex) {
    const index_format::StarIndex empty;
    auto r = solve(empty, grid_stars(5, 20), 400, 400, 1, SolveParams{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(), "too few usable stars (5; need >= 8)");
    r = solve(empty, grid_stars(7, 20), 400, 400, 1, SolveParams{});
    EXPECT_EQ(r.error().fmt(), "too few usable stars (7; need >= 8)");
    r = solve(empty, grid_stars(8, 20), 400, 400, 1, SolveParams{});
    EXPECT_EQ(r.error().kind, SolveError::Kind::IndexEmpty);
}

// Every way a solve can fail, as the run reports it: the result object on
// standard output and in the --json-out file, and the exit status.
TEST(Solve, ErrorKindsReachResultAndExitStatus) {
    const std::string dir = testkit::scratch_dir("solve_error_kinds");
    write_index(dir + "/empty.vxidx", {});
    write_index(dir + "/bare.vxidx", {{2, 1.4f, 2.8f}, {4, 2.8f, 5.6f}});
    auto write_stars = [&](const std::string& name, std::size_t n) {
        std::ofstream s(dir + "/" + name);
        s << "x,y,flux\n";
        for (const auto& st : grid_stars(n, 37)) s << st.x << "," << st.y << "," << st.flux << "\n";
        return dir + "/" + name;
    };
    // A TAN model claiming more than a hemisphere: the sanity check's own refusal.
    Solution wide;
    wide.crval = {10, 20};
    wide.scale_arcsec_px = 2000;
    wide.cd = {{{-2000 / 3600.0, 0}, {0, 2000 / 3600.0}}};
    wide.crpix = {199.5, 199.5};
    wide.width = wide.height = 400;
    const auto refusal = wide.sanity_check();
    ASSERT_FALSE(refusal);
    ASSERT_TRUE(refusal.error().starts_with("refused: "));

    // The real solve, except where a row hands in the refusal.
    struct Runner : Neighbours {
        std::optional<std::string> refuse;
        std::expected<Solution, SolveError> solve(const index_format::StarIndex& index,
                                                  std::span<const detect::DetectedStar> stars, std::size_t w,
                                                  std::size_t h, std::size_t bin, const SolveParams& p) override {
            if (refuse) return std::unexpected(SolveError::refused(*refuse));
            return solver::solve(index, stars, w, h, bin, p);
        }
    };
    struct Row {
        const char* name;
        std::string index, stars;
        bool refuse;
        int status;
        std::string result;
    };
    const std::vector<Row> rows{
        {"too few stars", dir + "/bare.vxidx", write_stars("five.csv", 5), false, kExitError,
         error_result("too few usable stars (5; need >= 8)")},
        {"index empty", dir + "/empty.vxidx", write_stars("twenty.csv", 20), false, kExitError,
         error_result("index contains no usable tiers")},
        {"no solution", dir + "/bare.vxidx", dir + "/twenty.csv", false, kExitNoSolution, nosolution_result()},
        {"refused", dir + "/bare.vxidx", dir + "/twenty.csv", true, kExitError, refused_result(refusal.error())},
    };
    std::vector<std::string> printed;
    for (const Row& row : rows) {
        Runner nb;
        if (row.refuse) nb.refuse = refusal.error();
        const std::string json_out = dir + "/result.json";
        fs::remove(json_out);
        const std::vector<std::string> argv{"--index", row.index, "--stars", row.stars, "--width", "400",
                                            "--height", "400", "--json-out", json_out};
        std::ostringstream out, err;
        const int status = run(argv, nb, out, err);
        EXPECT_EQ(status, row.status) << row.name;
        EXPECT_EQ(out.str(), row.result + "\n") << row.name;
        std::ifstream in(json_out);
        std::stringstream file;
        file << in.rdbuf();
        EXPECT_EQ(file.str(), row.result) << row.name;
        printed.push_back(row.result);
    }
    EXPECT_TRUE(testkit::valid_json(printed));
}

// A few synthetic frames, blind: positions, rotations and both parities.
TEST(Solve, SyntheticFramesBlind) {
    const auto* idx = default_index();
    ASSERT_NE(idx, nullptr);
    std::mt19937_64 rng(11);
    for (double fov : {3.96}) {
        for (int k = 0; k < 4; ++k) {
            sorvenna::testing::FrameRecipe recipe;
            recipe.diagonal_fov_deg = fov;
            auto camera = sorvenna::testing::random_frame(recipe, rng).camera;
            camera.mirrored = k % 2 == 1;
            const auto frame = sorvenna::testing::frame_for(camera, recipe, rng);
            const auto r = solve(*idx, frame.stars, frame.width, frame.height, 1, patient());
            ASSERT_TRUE(r) << fov << " deg at " << frame.camera.ra_deg << ", " << frame.camera.dec_deg << ": "
                           << r.error().fmt();
            const auto e = sorvenna::testing::compare(*r, frame.camera, frame.width, frame.height);
            EXPECT_TRUE(e.good()) << e.centre_px << " px, scale " << e.scale_rel;
            EXPECT_NE(r->parity == 1, frame.camera.mirrored) << fov;  // y runs down: unmirrored is +1
            EXPECT_EQ(r->width, frame.width);
            EXPECT_GT(r->n_matches, 8u);
        }
    }
}

// Narrow frames far from the Milky Way, where only the deep catalogue holds
// enough stars: 1 degree wide (3:2) at |b| > 50 degrees, the stars of
// stars-tycho2 to V 12.5, blind. The narrowest tier reads that depth.
TEST(Solve, NarrowFramesAtHighGalacticLatitudeBlind) {
    const auto* idx = default_index();
    ASSERT_NE(idx, nullptr);
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> uni(0, 1);
    for (int k = 0; k < 3; ++k) {
        sorvenna::testing::FrameRecipe recipe;
        recipe.width = 1800;
        recipe.height = 1200;
        recipe.diagonal_fov_deg = 2 * std::atan(std::tan(0.5 * M_PI / 180) * std::hypot(1800.0, 1200.0) / 1800) * 180 / M_PI;
        recipe.stars = sorvenna::testing::StarSet::Deep;
        recipe.mag_limit = 12.5;
        sorvenna::testing::Camera camera;
        do {
            camera.ra_deg = 360 * uni(rng);
            camera.dec_deg = std::asin(2 * uni(rng) - 1) * 180 / M_PI;
        } while (std::fabs(sorvenna::testing::galactic(camera.ra_deg, camera.dec_deg).b_deg) <= 50);
        camera.rotation_deg = 360 * uni(rng);
        camera.mirrored = k == 1;
        camera.scale_arcsec = sorvenna::testing::scale_for_fov(recipe.diagonal_fov_deg, recipe.width, recipe.height);
        const auto frame = sorvenna::testing::frame_for(camera, recipe, rng);
        const auto r = solve(*idx, frame.stars, frame.width, frame.height, 1, patient());
        ASSERT_TRUE(r) << frame.stars.size() << " stars at " << camera.ra_deg << ", " << camera.dec_deg << ": "
                       << r.error().fmt();
        const auto e = sorvenna::testing::compare(*r, frame.camera, frame.width, frame.height);
        EXPECT_TRUE(e.good(1.0, 0.005)) << e.centre_px << " px, scale " << e.scale_rel;
        EXPECT_NE(r->parity == 1, frame.camera.mirrored);
    }
}

// The model holds at the corners, not only at the centre: synthetic frames of
// the real sky at random places, rotations and parities (0.3 px noise, 15 %
// missing and 15 % spurious stars), without a lens and with radial
// distortion that moves the corners by 1 to 3 px. Scale hints keep the
// search short; the fit is what is tested.
TEST(Solve, CornersHoldWithAndWithoutALens) {
    const auto* idx = default_index();
    ASSERT_NE(idx, nullptr);
    struct Case {
        double fov_deg;
        double corner_shift_px;  // the lens at the corners (0: none)
        double max_corner_px;
    };
    const Case cases[] = {{3.96, 0, 0.5}, {7, 0, 0.5},  {10, 0, 0.5},   {3.96, 2.5, 1.0},
                          {7, -2, 1.0},   {10, 3, 1.0}, {10, -1.5, 1.0}, {7, 1.0, 1.0}};
    std::mt19937_64 rng(23);
    for (const Case& c : cases) {
        sorvenna::testing::FrameRecipe recipe;
        recipe.diagonal_fov_deg = c.fov_deg;
        auto camera = sorvenna::testing::random_frame(recipe, rng).camera;
        camera.k1 = sorvenna::testing::k1_for_corner_shift(c.corner_shift_px, c.fov_deg, recipe.width, recipe.height);
        const auto frame = sorvenna::testing::frame_for(camera, recipe, rng);
        SolveParams p = patient();
        p.scale_min_aspp = camera.scale_arcsec * 0.9;
        p.scale_max_aspp = camera.scale_arcsec * 1.1;
        const auto r = solve(*idx, frame.stars, frame.width, frame.height, 1, p);
        ASSERT_TRUE(r) << c.fov_deg << " deg, lens " << c.corner_shift_px << " px: " << r.error().fmt();
        const auto e = sorvenna::testing::compare(*r, frame.camera, frame.width, frame.height);
        EXPECT_LT(e.centre_px, 0.5) << c.fov_deg << " deg, lens " << c.corner_shift_px << " px";
        EXPECT_LT(e.corner_px, c.max_corner_px)
            << c.fov_deg << " deg, lens " << c.corner_shift_px << " px: k " << r->k1 << ", " << r->k2 << ", " << r->k3;
    }
}

// The radial terms refitted on every detection paired with the deep tier:
// a solved model without its lens terms gets them back, with the match
// figures of the model it now ships, and a model to which
// neither the verification nor the dense pairs give terms stays exactly as
// it was.
TEST(Solve, DenseRadialRefitFindsTheLensAndLeavesAPlainModelAlone) {
    const auto* idx = default_index();
    ASSERT_NE(idx, nullptr);
    struct Case {
        double corner_shift_px;
        bool lens_dropped;  // the solved model's terms taken away before the refit
    };
    std::mt19937_64 rng(31);
    for (const Case c : {Case{-2.5, true}, Case{0, false}}) {
        sorvenna::testing::FrameRecipe recipe;
        recipe.diagonal_fov_deg = 9;
        auto camera = sorvenna::testing::random_frame(recipe, rng).camera;
        camera.k1 = sorvenna::testing::k1_for_corner_shift(c.corner_shift_px, recipe.diagonal_fov_deg,
                                                           recipe.width, recipe.height);
        const auto frame = sorvenna::testing::frame_for(camera, recipe, rng);
        SolveParams p = patient();
        p.scale_min_aspp = camera.scale_arcsec * 0.9;
        p.scale_max_aspp = camera.scale_arcsec * 1.1;
        const auto r = solve(*idx, frame.stars, frame.width, frame.height, 1, p);
        ASSERT_TRUE(r) << c.corner_shift_px << " px: " << r.error().fmt();
        Solution s = r->clone();
        s.sip.reset();
        s.warp.reset();
        // The solve's own refit counted the model it shipped; the refit is
        // tried again as on a model that only the verification scored.
        if (c.lens_dropped) s.k1 = s.k2 = s.k3 = 0, s.n_matches = 100;
        const Solution before = s.clone();
        const double gate = 2 * gate_px(std::hypot(double(frame.width), double(frame.height)), 1);
        refit_narrow_radial(*idx, frame.stars, s, gate, 0);
        const auto e = sorvenna::testing::compare(s, frame.camera, frame.width, frame.height);
        if (c.lens_dropped) {
            EXPECT_NE(s.k1, 0.0);
            EXPECT_LT(e.corner_px, 1.0) << "k " << s.k1 << ", " << s.k2 << ", " << s.k3;
            // The figures are the shipped model's, recounted over the frame.
            const DenseCount shipped = count_dense_matches(*idx, frame.stars, s, gate, 0);
            EXPECT_EQ(s.n_matches, shipped.n_matches);
            EXPECT_EQ(s.rms_arcsec, shipped.rms_arcsec);
            EXPECT_GT(s.n_matches, before.n_matches);
        } else {
            ASSERT_EQ(r->k1, 0.0);
            EXPECT_EQ(s.crval, before.crval);
            EXPECT_EQ(s.cd, before.cd);
            EXPECT_EQ(s.k1, 0.0);
            EXPECT_LT(e.corner_px, 0.5);
        }
    }
}

// Without a budget cutting the search short, one core or many give the same answer.
TEST(Solve, SameResultOnOneCoreAsOnMany) {
    const auto* idx = default_index();
    ASSERT_NE(idx, nullptr);
    std::mt19937_64 rng(23);
    sorvenna::testing::FrameRecipe recipe;
    recipe.diagonal_fov_deg = 4.0;
    const auto frame = sorvenna::testing::random_frame(recipe, rng);
    const auto many = solve(*idx, frame.stars, frame.width, frame.height, 1, patient());

    cpu_set_t old_set, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof old_set, &old_set), 0);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &old_set)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const auto single = solve(*idx, frame.stars, frame.width, frame.height, 1, patient());
    sched_setaffinity(0, sizeof old_set, &old_set);

    ASSERT_EQ(bool(many), bool(single));
    ASSERT_TRUE(many) << many.error().fmt();
    EXPECT_EQ(many->tier_fov_deg, single->tier_fov_deg);
    EXPECT_EQ(many->crval, single->crval);
    EXPECT_EQ(many->cd, single->cd);
    EXPECT_EQ(many->n_matches, single->n_matches);
    EXPECT_EQ(many->log_odds, single->log_odds);
    EXPECT_EQ(many->cards.size(), single->cards.size());
}

// A position hint narrows the narrow tiers' search to its part of the sky:
// with the hint and scale of a frame solved before (what the app passes) on
// this frame it solves, and on another part of the sky every tier is
// searched to its end (the answer is final, not cut by the budget), however
// long the budget.
TEST(Solve, APositionHintNarrowsTheSearch) {
    const auto* idx = default_index();
    ASSERT_NE(idx, nullptr);
    std::mt19937_64 rng(5);
    sorvenna::testing::FrameRecipe recipe;
    recipe.diagonal_fov_deg = 4.0;
    const auto frame = sorvenna::testing::random_frame(recipe, rng);
    struct Case {
        double ra_offset_deg;
        bool solves;
    };
    for (const Case c : {Case{0.3, true}, Case{90, false}}) {
        SolveParams p = patient();
        p.hint_ra_deg = std::fmod(frame.camera.ra_deg + c.ra_offset_deg, 360.0);
        p.hint_dec_deg = frame.camera.dec_deg;
        p.hint_radius_deg = 1.0;
        p.scale_min_aspp = 0.95 * frame.camera.scale_arcsec;  // as the app's hint from a solved frame
        p.scale_max_aspp = 1.05 * frame.camera.scale_arcsec;
        const auto r = solve(*idx, frame.stars, frame.width, frame.height, 1, p);
        ASSERT_EQ(bool(r), c.solves) << c.ra_offset_deg << ": " << (r ? "solved" : r.error().fmt());
        if (r) {
            EXPECT_TRUE(sorvenna::testing::compare(*r, frame.camera, frame.width, frame.height).good());
        } else {
            EXPECT_EQ(r.error().kind, SolveError::Kind::NoSolution);
            EXPECT_FALSE(r.error().timed_out);
        }
    }
}

// Without a budget cutting the search short, the answer depends neither on
// how many workers search nor on which of them finishes first: the sample
// pictures and a frame of the wide sweep (40 degrees through a barrel
// lens), all solved side by side, give the same answers with one worker as
// with eight. (scripts/bench-load.sh runs whole cells of the sweep under
// load.)
TEST(Solve, SameAnswerWithOneWorkerAsWithEight) {
    const auto* idx = default_index();
    ASSERT_NE(idx, nullptr);
    struct Frame {
        std::string name;
        std::vector<detect::DetectedStar> stars;
        std::size_t width, height;
        bool skip_fisheye;
    };
    std::vector<Frame> frames;
    picture_test::use_built_converter();
    for (const char* name : {"m31.png", "m33.png", "m42.png", "n7000.png", "pleiades.png"}) {
        const auto pic = image::load_image(std::string(LOOMSTEAD_DATA_DIR) + "/samples/" + name);
        ASSERT_TRUE(pic) << pic.error();
        frames.push_back({name, detect::detect_blobs(pic->data, pic->width, pic->height, 2000, detect::keep_all),
                          pic->width, pic->height, false});
    }
    // Cells of the wide sweep: diagonal field, k1, and whether the field is
    // measured on the frame (after the barrel) or on the ideal TAN camera.
    std::mt19937_64 rng(49);
    std::uniform_real_distribution<double> uni(0, 1);
    for (const auto& [fov, k1, on_frame] : {std::tuple{40.0, -0.15, false}}) {
        sorvenna::testing::FrameRecipe recipe;
        recipe.diagonal_fov_deg = fov;
        recipe.width = 6000;
        recipe.height = 4000;
        recipe.max_stars = 800;
        sorvenna::testing::Camera cam;
        cam.ra_deg = uni(rng) * 360.0;
        cam.dec_deg = std::asin(2 * uni(rng) - 1) * 180 / std::numbers::pi;
        cam.rotation_deg = uni(rng) * 360.0;
        cam.mirrored = uni(rng) < 0.5;
        const double t = std::tan(fov / 2 * std::numbers::pi / 180);
        cam.scale_arcsec = sorvenna::testing::scale_for_fov(fov, 6000, 4000) * (on_frame ? 1 + k1 * t * t : 1.0);
        cam.k1 = k1;
        cam.wobble_px = 6.0 * uni(rng);
        frames.push_back({fmt::format("{:.0f} deg, k1 {}", fov, k1),
                          sorvenna::testing::frame_for(cam, recipe, rng).stars, 6000, 4000, true});
    }
    using Answer = std::expected<Solution, SolveError>;
    std::vector<Answer> one(frames.size(), std::unexpected(SolveError::no_solution())), eight = one;
    {
        std::vector<std::jthread> load;
        for (std::size_t k = 0; k < frames.size(); ++k)
            for (const std::size_t workers : {1, 8})
                load.emplace_back([&, k, workers] {
                    SolveParams p = patient();
                    p.skip_fisheye = frames[k].skip_fisheye;
                    p.max_workers = workers;
                    (workers == 1 ? one : eight)[k] =
                        solve(*idx, frames[k].stars, frames[k].width, frames[k].height, 1, p);
                });
    }
    for (std::size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(frames[k].name);
        ASSERT_EQ(bool(one[k]), bool(eight[k])) << (one[k] ? eight[k].error() : one[k].error()).fmt();
        if (!one[k]) {
            EXPECT_EQ(one[k].error().debug(), eight[k].error().debug());
            continue;
        }
        EXPECT_EQ(one[k]->tier_fov_deg, eight[k]->tier_fov_deg);
        EXPECT_EQ(one[k]->crval, eight[k]->crval);
        EXPECT_EQ(one[k]->cd, eight[k]->cd);
        EXPECT_EQ(one[k]->n_matches, eight[k]->n_matches);
        EXPECT_EQ(one[k]->log_odds, eight[k]->log_odds);
    }
}

// A real picture, blind, with the default options.
TEST(Solve, SamplePictureBlind) {
    const auto* idx = default_index();
    ASSERT_NE(idx, nullptr);
    picture_test::use_built_converter();
    const auto pic = image::load_image(std::string(LOOMSTEAD_DATA_DIR) + "/samples/m31.png");
    ASSERT_TRUE(pic) << pic.error();
    const auto stars = detect::detect_blobs(pic->data, pic->width, pic->height, 2000, detect::keep_all);
    SolveParams p;
    p.timeout_ms = sorvenna::testing::kNoDeadlineMs;
    const auto r = solve(*idx, stars, pic->width, pic->height, 1, p);
    ASSERT_TRUE(r) << r.error().fmt();
    // samples.json: centre 10.70687, 41.17509; 9.948 "/px.
    const auto e = sorvenna::testing::compare(*r, 10.70687, 41.17509, 9.948);
    EXPECT_TRUE(e.good()) << e.centre_px << " px, scale " << e.scale_rel;
}
