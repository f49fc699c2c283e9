// The lookup pass and its tried map, on hand-made tiers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <random>
#include <thread>

#include "default_index.hpp"
#include "models/fitwcs.hpp"
#include "catalog/hash.hpp"
#include "catalog/kdtree.hpp"
#include "common/numeric.hpp"
#include "solve_frames.hpp"
#include "search/internal.hpp"

using namespace sorvenna;
using namespace sorvenna::solver;

namespace {

// A tier held in test vectors; blocks() views them.
struct TestTier {
    index_format::IndexTier tier{};
    std::vector<index_format::IndexStarRecord> stars;
    std::vector<index_format::CellRange> cells;
    std::vector<index_format::PatternRecord> patterns;

    index_format::TierBlocks blocks() const { return {tier, tier, stars, cells, patterns, 0.0, 0, {}, 0.0}; }
};

struct Pass {
    std::atomic<std::uint64_t> best_rank{kNoRank};
    VerifyParams verify{2.0, 30.0, 8, 250, 1, 0};
    PositionHint hint;
    SearchStats stats;
    LookupScratch scratch;
    Deadline deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    std::uint64_t rank = 0;
    double scale_min = 0, scale_max = 0;

    PassResult run(const TestTier& t, const std::vector<detect::DetectedStar>& stars, const PassParams& pp) {
        const auto b = t.blocks();
        std::vector<std::uint64_t> order(stars.size());
        std::iota(order.begin(), order.end(), 0);
        const LookupContext ctx{b,   stars,     1000,      1000,     std::hypot(1000.0, 1000.0),
                                0,   scale_min, scale_max, deadline, best_rank,
                                rank, false,    verify,    hint};
        return lookup_step(ctx, order, pp, stats, scratch);
    }
};

PassParams wide_open(float tol) {
    PassParams pp;
    pp.max_stars = 100;
    pp.min_sep_px = 1;
    pp.max_sep_px = 1e9;
    pp.fov_lo_deg = 0;
    pp.fov_hi_deg = 1000;
    pp.max_neighbours = 12;
    pp.max_subsets = 140;
    pp.tolerance = tol;
    return pp;
}

std::vector<detect::DetectedStar> scattered(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(100, 900);
    std::vector<detect::DetectedStar> s;
    for (std::size_t k = 0; k < n; ++k) s.push_back({u(rng), u(rng), double(1000 - k)});
    return s;
}

// The code record of five image points as an index writer would store it.
index_format::PatternRecord record_of(const hash::Points5& pts, std::array<std::uint32_t, 5> stars) {
    const auto code = hash::index_code(pts);
    EXPECT_TRUE(code.has_value());
    index_format::PatternRecord r{};
    for (int i = 0; i < 6; ++i) r.code[i] = code->code[i];
    for (int i = 0; i < 5; ++i) r.stars[i] = stars[code->points[i]];
    r.baseline = 0.01f;
    return r;
}

}  // namespace

TEST(TriedMap, KeepsTheLargestToleranceItWasGiven) {
    TriedMap m;
    const AsterismKey k{1, 2, 3, 4, 5};
    EXPECT_FALSE(tried_get(m, k).has_value());
    tried_put(m, k, 0.02f);
    ASSERT_TRUE(tried_get(m, k).has_value());
    EXPECT_EQ(*tried_get(m, k), 0.02f);
    tried_put(m, k, 0.01f);  // an overwrite, as the pass does only for larger ones
    EXPECT_EQ(*tried_get(m, k), 0.01f);
    EXPECT_FALSE(tried_get(m, AsterismKey{1, 2, 3, 4, 6}).has_value());
}

TEST(Subsets, SortByKeyKeepsEnumerationOrderOfEqualKeys) {
    std::vector<Subset> s{{0, 1, 2, 5, 8}, {0, 1, 3, 4, 8}, {0, 1, 2, 3, 6}, {0, 2, 3, 4, 9}, {0, 1, 2, 4, 7}};
    sort_subsets(s);
    const std::uint64_t keys[] = {6, 7, 8, 8, 9};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(s[k].key, keys[k]);
    EXPECT_EQ(s[2].m, 5u);  // (0, 1, 2, 5) was enumerated before (0, 1, 3, 4)
    EXPECT_EQ(s[3].m, 4u);
}

TEST(LookupStep, TooFewStarsOrNeighboursTryNothing) {
    TestTier t;
    t.tier.code_tol = 0.01f;
    Pass p;
    EXPECT_EQ(p.run(t, scattered(4, 1), wide_open(0.01f)).outcome, PassOutcome::Exhausted);
    EXPECT_EQ(p.stats.subsets, 0u);
    // Five stars, but every pair farther apart than the window allows.
    PassParams narrow = wide_open(0.01f);
    narrow.max_sep_px = 5;
    EXPECT_EQ(p.run(t, scattered(5, 2), narrow).outcome, PassOutcome::Exhausted);
    EXPECT_EQ(p.stats.subsets, 0u);
    EXPECT_EQ(p.stats.kd_queries, 0u);
}

TEST(LookupStep, SubsetCapAndTriedMapAcrossPasses) {
    TestTier t;
    Pass p;
    const auto stars = scattered(11, 3);  // every anchor has 10 neighbours: 210 subsets
    EXPECT_EQ(p.run(t, stars, wide_open(0.01f)).outcome, PassOutcome::Exhausted);
    EXPECT_EQ(p.stats.subsets, 11u * 140u);
    const auto queries = p.stats.kd_queries;
    EXPECT_GE(queries, 2u * p.scratch.tried.size());  // as seen and mirrored
    // Same tolerance again: every asterism is skipped; a larger one retries.
    p.run(t, stars, wide_open(0.01f));
    EXPECT_EQ(p.stats.subsets, 2u * 11u * 140u);
    EXPECT_EQ(p.stats.kd_queries, queries);
    p.run(t, stars, wide_open(0.02f));
    EXPECT_GT(p.stats.kd_queries, queries);
}

TEST(LookupStep, StopsOnDeadlineBetterRankOrAnyAcceptWhenAsked) {
    TestTier t;
    const auto stars = scattered(12, 4);
    {
        Pass p;
        p.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
        EXPECT_EQ(p.run(t, stars, wide_open(0.01f)).outcome, PassOutcome::Stopped);
        EXPECT_EQ(p.stats.subsets, 0u);
    }
    {
        Pass p;
        p.rank = 2;
        p.best_rank = 3;  // a worse tier accepted: go on
        EXPECT_EQ(p.run(t, stars, wide_open(0.01f)).outcome, PassOutcome::Exhausted);
        PassParams any = wide_open(0.02f);
        any.stop_on_any_accept = true;
        EXPECT_EQ(p.run(t, stars, any).outcome, PassOutcome::Stopped);
        p.best_rank = 1;  // a better one: stop
        EXPECT_EQ(p.run(t, stars, wide_open(0.03f)).outcome, PassOutcome::Stopped);
    }
}

TEST(LookupStep, PatternHitsGoThroughFieldScaleAndStarFilters) {
    // Five stars whose pattern (as seen, or mirrored) is the tier's only record.
    std::vector<detect::DetectedStar> stars{
        {500, 500, 10}, {620, 540, 9}, {450, 610, 8}, {560, 420, 7}, {700, 650, 6}};
    hash::Points5 seen, mirrored;
    for (int k = 0; k < 5; ++k) {
        seen[k] = {stars[k].x, stars[k].y};
        mirrored[k] = {stars[k].x, -stars[k].y};
    }
    struct Case {
        const char* name;
        bool mirror;
        std::uint32_t first_star;  // star numbers first..first+4 of a 5-star tier
        double fov_lo, fov_hi;
        double scale_min, scale_max;
        std::uint64_t fov_pass, checked;
    };
    const Case cases[] = {
        {"checked", false, 0, 0, 1000, 0, 0, 1, 1},
        {"mirror image", true, 0, 0, 1000, 0, 0, 1, 1},
        {"field too wide", false, 0, 0, 1, 0, 0, 0, 0},
        {"outside scale bounds", false, 0, 0, 1000, 1000, 2000, 1, 0},
        {"star number past the tier", false, 3, 0, 1000, 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        TestTier t;
        for (int k = 0; k < 5; ++k) t.stars.push_back({k * 1000000, 0, 8000, 0, 0, 8000});
        auto rec = record_of(c.mirror ? mirrored : seen, {0, 1, 2, 3, 4});
        for (auto& s : rec.stars) s += c.first_star;
        t.patterns.push_back(rec);
        Pass p;
        p.scale_min = c.scale_min;
        p.scale_max = c.scale_max;
        PassParams pp = wide_open(0.001f);
        pp.fov_lo_deg = c.fov_lo;
        pp.fov_hi_deg = c.fov_hi;
        // The five stars do not fit the sky: the check rejects, the pass goes on.
        EXPECT_EQ(p.run(t, stars, pp).outcome, PassOutcome::Exhausted) << c.name;
        EXPECT_GE(p.stats.kd_hits, 1u) << c.name;
        EXPECT_EQ(p.stats.fov_pass, c.fov_pass * p.stats.kd_hits) << c.name;
        const auto checked = std::accumulate(p.stats.hypo_stage.begin(), p.stats.hypo_stage.end(), std::uint64_t{0});
        EXPECT_EQ(checked, c.checked * p.stats.kd_hits) << c.name;
    }
}

// A tier that a worse-ranked acceptance left searching looks at the accepted
// model: confirmed by its own stars, it gives up when the model's field lies
// outside its range and otherwise screens its asterisms; a model its stars do
// not confirm changes nothing.
TEST(LookupStep, AcceptedModelElsewhereEndsOrScreensTheSearch) {
    const auto* idx = sorvenna::testing::default_index();
    ASSERT_NE(idx, nullptr);
    std::mt19937_64 rng(5);
    sorvenna::testing::FrameRecipe recipe;
    recipe.diagonal_fov_deg = 8.5;
    const auto frame = sorvenna::testing::random_frame(recipe, rng);
    const double w = double(frame.width), h = double(frame.height), D = std::hypot(w, h);
    // The accepted model: a TAN fit to the real stars' true places.
    std::vector<Pixel> px;
    std::vector<Vec3> vec;
    for (std::size_t k = 0; k < frame.stars.size(); ++k)
        if (frame.real[k]) {
            px.push_back({frame.ideal[k].x, frame.ideal[k].y});
            vec.push_back(numeric::radec_deg_to_vec(frame.sky[k].ra_deg, frame.sky[k].dec_deg));
        }
    const Vec3 centre = numeric::radec_deg_to_vec(frame.camera.ra_deg, frame.camera.dec_deg);
    const auto model = fitwcs::fit_tan(px, vec, {w / 2, h / 2}, D / 2, centre);
    ASSERT_TRUE(model.has_value());

    struct Case {
        const char* name;
        std::size_t tier;  // 0: 1.98 deg, range to 5 deg; 2: 7.92 deg, range 3.1 to 20 deg
        bool true_model;
        bool give_up, screen;
    };
    const Case cases[] = {
        {"field outside the tier's range", 0, true, true, false},
        {"field inside the tier's range", 2, true, false, true},
        {"a model the stars do not confirm", 0, false, false, false},
    };
    for (const Case& c : cases) {
        SharedResults results;
        TierResult accepted;
        accepted.tan = *model;
        if (!c.true_model) {  // every star placed a third of the frame off
            std::vector<Pixel> off = px;
            for (auto& p : off) p[0] += w / 3;
            accepted.tan = *fitwcs::fit_tan(off, vec, {w / 2, h / 2}, D / 2, centre);
        }
        accepted.rms_arcsec = 1.0;
        accepted.rank = 3;
        results.list.push_back(accepted);
        std::atomic<std::uint64_t> best_rank{3};
        const VerifyParams verify{gate_px(D, 1), 30.0, 8, 250, 1, 0};
        PositionHint hint;
        const auto blocks = index_format::IndexTier::blocks(*idx, c.tier);
        const LookupContext ctx{blocks,  frame.stars, w,     h,       D, 0, 0, 0,
                                std::chrono::steady_clock::now() + std::chrono::hours(1),
                                best_rank, 0,       false, verify, hint, &results};
        std::vector<std::uint64_t> order(frame.stars.size());
        std::iota(order.begin(), order.end(), 0);
        PassParams pp;
        pp.max_stars = 16;
        pp.min_sep_px = 0.01 * D;
        pp.max_sep_px = 0.33 * D;
        pp.fov_lo_deg = blocks.desc.fov_min_deg / 1.8;
        pp.fov_hi_deg = blocks.desc.fov_max_deg * 1.8;
        pp.max_neighbours = 12;
        pp.max_subsets = 100;
        pp.tolerance = blocks.desc.code_tol;
        SearchStats stats;
        LookupScratch scratch;
        const PassResult r = lookup_step(ctx, order, pp, stats, scratch);
        EXPECT_EQ(scratch.guide.give_up, c.give_up) << c.name;
        EXPECT_EQ(scratch.guide.screen, c.screen) << c.name;
        if (c.give_up) {
            EXPECT_EQ(r.outcome, PassOutcome::Stopped) << c.name;
            EXPECT_EQ(stats.subsets, 0u) << c.name;
        }
        if (c.screen) {  // every real star near one the model places, no spurious one far off
            for (std::size_t k = 0; k < frame.stars.size() && k < 16; ++k)
                if (frame.real[k]) EXPECT_LE(scratch.guide.near[k], 3 * verify.sigma_px + 2) << c.name << " star " << k;
            // Once the pattern test is built, only asterisms that can stand
            // for one of the tier's patterns are looked up, and the pass
            // decides as it does unscreened.
            ASSERT_NE(scratch.guide.patterns, nullptr) << c.name;
            ASSERT_NE(scratch.guide.patterns->wait(), nullptr) << c.name;
            scratch.tried.clear();
            stats = SearchStats{};
            const PassResult again = lookup_step(ctx, order, pp, stats, scratch);
            EXPECT_EQ(again.outcome, r.outcome) << c.name;
            const LookupContext plain{blocks,  frame.stars, w,     h,       D, 0, 0, 0,
                                      std::chrono::steady_clock::now() + std::chrono::hours(1),
                                      best_rank, 0,       false, verify, hint, nullptr};
            SearchStats plain_stats;
            LookupScratch plain_scratch;
            const PassResult u = lookup_step(plain, order, pp, plain_stats, plain_scratch);
            EXPECT_EQ(again.outcome, u.outcome) << c.name;
            ASSERT_EQ(again.result.has_value(), u.result.has_value()) << c.name;
            if (again.result) {
                EXPECT_EQ(again.result->n_matches, u.result->n_matches) << c.name;
                EXPECT_EQ(again.result->rms_arcsec, u.result->rms_arcsec) << c.name;
            }
            EXPECT_LT(stats.kd_queries, plain_stats.kd_queries) << c.name;
        }
    }
}

// The narrowest tier's ladder result waits for the other workers: the wait
// ends when the last of them leaves, at once when some tier has accepted, and
// at the deadline otherwise.
TEST(LadderGate, WaitsForTheOtherWorkersAcceptanceOrDeadline) {
    using namespace std::chrono_literals;
    std::atomic<std::uint64_t> best_rank{kNoRank};
    const auto later = std::chrono::steady_clock::now() + 1h;
    {
        LadderGate gate(3);
        gate.leave();  // the ladder worker itself
        std::thread other([&] {
            gate.leave();
            std::this_thread::sleep_for(20ms);
            gate.leave();
        });
        EXPECT_TRUE(gate.wait_others(best_rank, later));
        other.join();
        EXPECT_TRUE(gate.wait_others(best_rank, later));  // nobody left to wait for
    }
    {
        LadderGate gate(2);
        gate.leave();
        best_rank = 1;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(gate.wait_others(best_rank, later));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30min);
        best_rank = kNoRank;
        EXPECT_FALSE(gate.wait_others(best_rank, std::chrono::steady_clock::now() + 10ms));
    }
}
