// The arch solver behind the front end, with real arch results on rendered
// Milky Way landscapes: the crop-seed stage hands a landscape the core cannot
// solve to the arch solver, and the arch upgrade trades a rough fisheye or
// cylinder solution for the arch solver's answer only under its rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "default_index.hpp"
#include "strategy.hpp"
#include "synth_scenes.hpp"
#include "missing_tool.hpp"

using namespace sorvenna;

namespace {

namespace sky = sorvenna::testing;
using Outcome = std::expected<solver::Solution, solver::SolveError>;

struct Rendered {
    image::LumaImage picture;
    std::vector<sky::GridSample> grid;
};

Rendered render(const sky::LandscapeRequest& req) {
    sky::Frame f = sky::render(sky::landscape_scene(req).scene);
    Rendered r;
    r.picture.data = std::move(f.pixels);
    r.picture.width = f.width;
    r.picture.height = f.height;
    r.picture.route = "FITS";
    r.grid = std::move(f.grid);
    return r;
}

// Two moderate panoramas, 2400 px wide (the second also as the same sky
// without the Milky Way).
const sky::LandscapeRequest kPanorama{.set = sky::LandscapeSet::ArchPanorama, .n = 9, .seed = 3, .width = 2400};
const sky::LandscapeRequest kSecond{.set = sky::LandscapeSet::ArchPanorama, .n = 5, .seed = 3, .width = 2400};

// The truth grid's verdict on a solution: right when it maps at least 95 %
// of the sky samples with a median error of at most 3 px and a 90th
// percentile of at most 10 px.
bool right_on_grid(const solver::Solution& s, const std::vector<sky::GridSample>& grid) {
    std::vector<double> err;
    for (const sky::GridSample& g : grid) {
        const auto p = s.sky_to_pixel(g.ra_deg, g.dec_deg);
        if (p && std::isfinite((*p)[0]) && std::isfinite((*p)[1])) err.push_back(std::hypot((*p)[0] - g.x, (*p)[1] - g.y));
    }
    if (err.size() < 0.95 * double(grid.size())) return false;
    std::sort(err.begin(), err.end());
    return err[err.size() / 2] <= 3 && err[std::size_t(0.9 * double(err.size()))] <= 10;
}

// Neighbours whose core finds nothing: every solve of a star list and the
// image-driven solve fail, the detection passes find no stars; the arch
// solver is the real one.
struct CoreFindsNothing : Neighbours {
    int arch_calls = 0;
    int arch_calls_after_an_answer = 0;  // asked again once it had answered
    Outcome solve(const index_format::StarIndex&, std::span<const detect::DetectedStar>, std::size_t, std::size_t,
                  std::size_t, const solver::SolveParams&) override {
        return std::unexpected(solver::SolveError::no_solution());
    }
    std::vector<detect::DetectedStar> detect_binned(const image::LumaImage&, std::size_t, std::size_t) override {
        return {};
    }
    std::vector<detect::DetectedStar> find_peaks(const image::LumaImage&, std::size_t, std::size_t) override {
        return {};
    }
    std::vector<detect::DetectedStar> detect_no_text(const image::LumaImage&, std::size_t) override { return {}; }
    std::optional<solver::Solution> solve_image(const index_format::StarIndex&, const image::LumaImage&, std::size_t,
                                                const solver::SolveParams&,
                                                std::span<const detect::DetectedStar>) override {
        return std::nullopt;
    }
    Outcome arch_solve(const index_format::StarIndex& index, const image::LumaImage& picture,
                       const solver::SolveParams& params) override {
        ++arch_calls;
        if (answered_) ++arch_calls_after_an_answer;
        Outcome o = Neighbours::arch_solve(index, picture, params);
        answered_ = answered_ || bool(o);
        return o;
    }

private:
    bool answered_ = false;
};

// A run budget whose later rounds reach the arch solver's largest budget
// (25 s) after the default ladder, so a slow (sanitized) build still reaches
// the candidates that pass; the frames are panoramas, so the fisheye family stays off and
// the tests stay quick.
solver::SolveParams arch_params() {
    solver::SolveParams p;
    p.timeout_ms = 180000;
    p.skip_fisheye = true;
    return p;
}

}  // namespace

TEST(ArchFrontEnd, CropSeedGivesALandscapeTheArchResult) {
    const auto* index = sky::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    const Rendered frame = render(kPanorama);
    // The run's own detections: a handful, which the core cannot solve.
    const std::vector<detect::DetectedStar> stars{{100, 100, 50}, {900, 200, 40}, {1500, 150, 30}};
    CoreFindsNothing nb;
    Args args;
    const solver::SolveParams params = arch_params();
    const StrategyInput in{*index, stars, &frame.picture, frame.picture.width, frame.picture.height, args,
                           params,  params, std::nullopt, false};
    std::ostringstream err;
    const StrategyResult r = run_strategy(nb, in, err);
    ASSERT_TRUE(r.outcome) << r.outcome.error().fmt();
    EXPECT_EQ(r.fallback_mode, "crop-seed");
    // A slow build may need the later, longer rounds to reach the arch
    // solver's answer; once it has answered, the arch mark keeps the upgrade
    // from asking again.
    EXPECT_GE(nb.arch_calls, 1);
    EXPECT_EQ(nb.arch_calls_after_an_answer, 0);
    EXPECT_TRUE(r.outcome->cylinder);
    EXPECT_TRUE(right_on_grid(*r.outcome, frame.grid));
}

TEST(ArchFrontEnd, ArchUpgradeReplacesARoughSolutionOnlyUnderItsRule) {
    const auto* index = sky::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    // A rough cylinder solution of 8 px residual and a low margin: one the
    // upgrade asks the arch solver about.
    solver::Solution rough;
    rough.cylinder = cylinder::CylinderModel{};
    rough.scale_arcsec_px = 100;
    rough.rms_arcsec = 800;
    rough.log_odds_margin = 20;
    rough.n_matches = 31;

    // With the Milky Way the arch solver's answer is far better: it replaces
    // the rough one, a cylinder solution right on the truth grid.
    const Rendered frame = render(kSecond);
    rough.width = frame.picture.width;
    rough.height = frame.picture.height;
    CoreFindsNothing nb;
    const Outcome got = arch_upgrade(nb, *index, frame.picture, arch_params(), rough);
    ASSERT_TRUE(got);
    EXPECT_EQ(nb.arch_calls, 1);
    ASSERT_NE(got->n_matches, rough.n_matches) << "the rough solution was kept";
    EXPECT_TRUE(got->cylinder);
    EXPECT_GE(got->log_odds_margin, 40.0);
    EXPECT_LT(got->rms_arcsec / got->scale_arcsec_px, 0.75 * 8.0);
    EXPECT_TRUE(right_on_grid(*got, frame.grid));

    // The same sky without the Milky Way: no arch answer, the rough solution
    // stays exactly as it was.
    sky::LandscapeRequest bare = kSecond;
    bare.milky_way = false;
    const Rendered plain = render(bare);
    const Outcome kept = arch_upgrade(nb, *index, plain.picture, arch_params(), rough);
    ASSERT_TRUE(kept);
    EXPECT_EQ(nb.arch_calls, 2);
    EXPECT_EQ(kept->n_matches, rough.n_matches);
    EXPECT_EQ(kept->rms_arcsec, rough.rms_arcsec);
    EXPECT_EQ(kept->log_odds_margin, rough.log_odds_margin);
    EXPECT_FALSE(kept->warp);
}
