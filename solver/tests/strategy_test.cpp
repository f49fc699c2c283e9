// The solve strategy walked attempt by attempt with scripted neighbours.
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "strategy.hpp"

using namespace sorvenna;
using solver::Solution;
using solver::SolveError;

namespace {

using Outcome = std::expected<Solution, SolveError>;
using Stars = std::vector<detect::DetectedStar>;

// 30 stars: 10 packed into one corner cell of the 16 x 16 crowding grid,
// 20 alone in cells of their own, so the crowded-patch filter keeps 20.
Stars crowded_list(double w, double h) {
    Stars s;
    for (int i = 0; i < 10; ++i) s.push_back({w / 600 + i, h / 400, 500.0 - i});
    for (int i = 0; i < 20; ++i)
        s.push_back({w * (0.15 + 0.07 * (i % 10)), h * (0.25 + 0.25 * (i / 10)), 400.0 - i});
    return s;
}

Solution tan_fit(double scale = 1.0) {
    Solution s;
    s.scale_arcsec_px = scale;
    s.width = 100, s.height = 80;
    s.log_odds = 50;
    return s;
}

Solution fisheye_solution(double rms_px) {
    Solution s = tan_fit(100.0);
    s.fisheye = fisheye::FisheyeModel{};
    s.fisheye->f = 1000;  // 64 px half diagonal: far inside 82 degrees
    s.rms_arcsec = rms_px * 100.0;
    return s;
}

// Every call is logged; solves answer from a queue (NoSolution when empty)
// and take 10 ms each, detections 1000 ms (never counted as solve time).
struct Scripted : Neighbours {
    std::vector<std::string> log;
    std::deque<Outcome> outcomes;
    std::vector<solver::SolveParams> params;
    std::optional<Solution> image_answer;
    std::deque<Outcome> arch_answers;
    Stars detections;
    std::size_t short_binned_step = 0;  // binned detection with this step finds only 5 stars
    advanced::AdvancedReport report;
    selfcheck::WcsSelfCheck check;
    double clock = 0;
    bool searches_to_budget = false;  // an unsolved search runs to its budget and says so
    std::vector<double> solve_ends;   // when each solve's budget would end it

    Scripted() { check.ok = true; }

    double now_ms() override { return clock; }
    Outcome solve(const index_format::StarIndex&, std::span<const detect::DetectedStar> stars, std::size_t w,
                  std::size_t h, std::size_t bin, const solver::SolveParams& p) override {
        solve_ends.push_back(clock + p.timeout_ms);
        if (searches_to_budget && outcomes.empty()) {
            clock += p.timeout_ms;
            log.push_back(fmt::format("solve n={} bin={} {}x{}", stars.size(), bin, w, h));
            params.push_back(p);
            return std::unexpected(SolveError::no_solution(true));
        }
        clock += 10;
        log.push_back(fmt::format("solve n={} bin={} {}x{}", stars.size(), bin, w, h));
        params.push_back(p);
        if (outcomes.empty()) return std::unexpected(SolveError::no_solution());
        Outcome o = outcomes.front();
        outcomes.pop_front();
        return o;
    }
    Stars detect_binned(const image::LumaImage&, std::size_t step, std::size_t) override {
        clock += 1000;
        log.push_back(fmt::format("binned {}", step));
        return step == short_binned_step ? Stars(5) : detections;
    }
    Stars find_peaks(const image::LumaImage&, std::size_t step, std::size_t) override {
        clock += 1000;
        log.push_back(fmt::format("peaks {}", step));
        return detections;
    }
    Stars detect_no_text(const image::LumaImage&, std::size_t) override {
        clock += 1000;
        log.push_back("notext");
        return detections;
    }
    std::optional<Solution> solve_image(const index_format::StarIndex&, const image::LumaImage&, std::size_t,
                                        const solver::SolveParams& p, std::span<const detect::DetectedStar>) override {
        clock += 10;
        log.push_back("image");
        params.push_back(p);
        return image_answer;
    }
    Outcome arch_solve(const index_format::StarIndex&, const image::LumaImage&,
                       const solver::SolveParams&) override {
        clock += 10;
        log.push_back("arch");
        if (arch_answers.empty()) return std::unexpected(SolveError::no_solution());
        Outcome o = arch_answers.front();
        arch_answers.pop_front();
        return o;
    }
    advanced::AdvancedReport refine(const index_format::StarIndex&, std::span<const detect::DetectedStar>,
                                    const image::LumaImage*, Solution&, double, double budget_s) override {
        log.push_back(fmt::format("refine {}", budget_s));
        return report;
    }
    selfcheck::WcsSelfCheck selfcheck(const Solution&) override {
        log.push_back("selfcheck");
        return check;
    }
};

// One strategy run over a picture of w x h (or a star list when w or h is 0
// for the picture) with the crowded star list.
struct Scene {
    std::size_t w = 6000, h = 4000;
    bool pixels = true;
    bool metadata = false;
    bool target = false;
    bool verbose = false;
    std::optional<Stars> list;  // the run's star list; the crowded list when unset
    double timeout_ms = solver::kDefaultTimeoutMs;
    bool hinted = false;  // the command line names a part of the sky
};

struct Ran {
    StrategyResult result;
    std::string err;
};

class Strategy : public ::testing::Test {
protected:
    Ran run(const Scene& s) {
        picture.width = s.w, picture.height = s.h;
        stars = s.list ? *s.list : crowded_list(double(s.w), double(s.h));
        if (nb.detections.empty()) nb.detections = crowded_list(double(s.w), double(s.h));
        args.verbose = s.verbose;
        solver::SolveParams applied, blind;
        applied.timeout_ms = blind.timeout_ms = s.timeout_ms;
        applied.hint_radius_deg = s.metadata ? 5 : -1;
        if (s.hinted) applied.hint_radius_deg = blind.hint_radius_deg = 1;
        std::optional<solver::SolveParams> target_only;
        if (s.target) {
            target_only = blind;
            target_only->hint_ra_deg = 83;
        }
        const StrategyInput in{index, stars, s.pixels ? &picture : nullptr, s.w, s.h, args, applied, blind,
                               target_only, s.metadata};
        std::ostringstream err;
        StrategyResult r = run_strategy(nb, in, err);
        return {std::move(r), err.str()};
    }
    StrategyInput input(const Scene& s) {
        picture.width = s.w, picture.height = s.h;
        stars = crowded_list(double(s.w), double(s.h));
        return {index, stars, s.pixels ? &picture : nullptr, s.w, s.h, args, {}, {}, std::nullopt, false};
    }

    Scripted nb;
    index_format::StarIndex index;
    image::LumaImage picture;
    Stars stars;
    Args args;
};

}  // namespace

TEST_F(Strategy, EveryAttemptInOrderWhenNothingSolves) {
    const Ran r = run({.verbose = true});
    const std::vector<std::string> want = {
        "solve n=30 bin=1 6000x4000",
        "binned 2", "solve n=30 bin=2 6000x4000",
        "binned 5", "solve n=30 bin=5 6000x4000",
        "binned 10", "solve n=30 bin=10 6000x4000",
        "peaks 2", "solve n=30 bin=2 6000x4000",
        "peaks 10", "solve n=30 bin=10 6000x4000",
        // sky-up: 0.65 keeps every star, 0.5 keeps only 20 (fewer than 25): no attempt
        "notext", "solve n=30 bin=1 6000x4000",
        // no-crowd: its point sources are the psf-peak attempt's, not detected again
        "solve n=20 bin=1 6000x4000", "solve n=20 bin=1 6000x4000",
        "image", "arch",
    };
    EXPECT_EQ(nb.log, want);
    ASSERT_FALSE(r.result.outcome);
    EXPECT_EQ(r.result.outcome.error().kind, SolveError::Kind::NoSolution);
    EXPECT_EQ(r.result.fallback_mode, "psf-halo");  // the last attempt that replaced the outcome
    EXPECT_EQ(r.result.first_attempt_ms, 10);
    EXPECT_EQ(r.result.retry_ms, 100);  // ten timed solves; detection time never counts
    EXPECT_EQ(r.err,
              "binned fallback (step=2): detected 30 stars at reduced scale\n"
              "binned-fine fallback (step=5): detected 30 stars at reduced scale\n"
              "binned-halo fallback (step=10): detected 30 stars at reduced scale\n"
              "psf-peak fallback (step=2): detected 30 compact PSF peaks\n"
              "psf-halo fallback (step=10): detected 30 compact PSF peaks\n"
              "text fallback: 30 detections without flat-topped blobs\n"
              "crowd fallback: 20 of 30 detections outside crowded patches\n"
              "crowd fallback: 20 of 30 point sources outside crowded patches\n"
              "crop-seed fallback: searching sky patches on 6000x4000\n");

    // Quiet without --verbose.
    Scripted quiet;
    nb = std::move(quiet);
    EXPECT_EQ(run({}).err, "");
}

TEST_F(Strategy, LadderStepsFollowThePictureSize) {
    struct Case { std::size_t w, h; std::vector<std::string> detections; };
    const Case cases[] = {
        {6000, 4000, {"binned 2", "binned 5", "binned 10", "peaks 2", "peaks 10"}},
        {1200, 800, {"binned 2", "peaks 1", "peaks 2"}},  // binned and binned-fine at step 1 are skipped
        {300, 200, {"peaks 1"}},                          // every step is 1: psf-peak alone
        {4000, 200, {"peaks 2"}},                         // binned planes under 128 rows are skipped
    };
    for (const auto& c : cases) {
        nb = Scripted{};
        run({.w = c.w, .h = c.h});
        std::vector<std::string> got;
        for (const auto& l : nb.log) {
            if (l == "notext") break;
            if (l.starts_with("binned") || l.starts_with("peaks")) got.push_back(l);
        }
        EXPECT_EQ(got, c.detections) << c.w << "x" << c.h;
    }

    // A binned pass that finds fewer than 8 stars makes no attempt.
    nb = Scripted{};
    nb.short_binned_step = 2;
    run({.w = 1200, .h = 800});
    EXPECT_EQ(std::vector<std::string>(nb.log.begin(), nb.log.begin() + 3),
              (std::vector<std::string>{"solve n=30 bin=1 1200x800", "binned 2", "peaks 1"}));
}

TEST_F(Strategy, ALadderSolutionEndsTheLadders) {
    nb.outcomes = {std::unexpected(SolveError::no_solution()), std::unexpected(SolveError::refused("refused: x")),
                   tan_fit()};
    const Ran r = run({});
    EXPECT_EQ(nb.log, (std::vector<std::string>{"solve n=30 bin=1 6000x4000", "binned 2",
                                                "solve n=30 bin=2 6000x4000", "binned 5",
                                                "solve n=30 bin=5 6000x4000"}));
    ASSERT_TRUE(r.result.outcome);
    EXPECT_EQ(r.result.fallback_mode, "binned-fine");
    EXPECT_EQ(r.result.retry_ms, 20);
}

TEST_F(Strategy, LadderRetriesWithoutMetadataAndStopsAtTooFewStars) {
    // With metadata a failed ladder solve is repeated with the same bin factor without the file's hints:
    // the target-only parameters when a target gave a position, else the blind ones.
    for (bool target : {false, true}) {
        nb = Scripted{};
        nb.outcomes = {std::unexpected(SolveError::no_solution()), std::unexpected(SolveError::no_solution()),
                       std::unexpected(SolveError::no_solution()), tan_fit()};
        const Ran r = run({.w = 1200, .h = 800, .metadata = true, .target = target});
        ASSERT_TRUE(r.result.outcome);
        EXPECT_EQ(r.result.fallback_mode, "binned-halo");
        EXPECT_EQ(nb.log, (std::vector<std::string>{"solve n=30 bin=1 1200x800", "solve n=30 bin=1 1200x800",
                                                    "binned 2", "solve n=30 bin=2 1200x800",
                                                    "solve n=30 bin=2 1200x800"}));
        ASSERT_EQ(nb.params.size(), 4u);
        EXPECT_EQ(nb.params[2].hint_radius_deg, 5);
        EXPECT_EQ(nb.params[3].hint_radius_deg, -1);
        EXPECT_EQ(nb.params[3].hint_ra_deg, target ? 83 : 0);
        EXPECT_EQ(r.result.retry_ms, 30);  // the metadata retry and both ladder solves
    }

    // TooFewStars is not retried, replaces the outcome and skips everything after the ladder.
    nb = Scripted{};
    nb.outcomes = {std::unexpected(SolveError::no_solution()), std::unexpected(SolveError::no_solution()),
                   std::unexpected(SolveError::too_few_stars(6))};
    const Ran r = run({.w = 1200, .h = 800, .metadata = true});
    EXPECT_EQ(nb.log, (std::vector<std::string>{"solve n=30 bin=1 1200x800", "solve n=30 bin=1 1200x800", "binned 2",
                                                "solve n=30 bin=2 1200x800"}));
    ASSERT_FALSE(r.result.outcome);
    EXPECT_EQ(r.result.outcome.error().kind, SolveError::Kind::TooFewStars);
    EXPECT_EQ(r.result.fallback_mode, "binned-halo");
}

TEST_F(Strategy, LaterStagesReplaceOnlyWithASolution) {
    struct Case { std::size_t solved_at; const char* mode; };
    // Solve calls of the full ladder on 300 x 200: first, psf-peak, no-text, two no-crowd passes.
    const Case cases[] = {{2, "no-text"}, {3, "no-crowd"}, {4, "no-crowd"}};
    for (const auto& c : cases) {
        nb = Scripted{};
        for (std::size_t i = 0; i < c.solved_at; ++i) nb.outcomes.push_back(std::unexpected(SolveError::no_solution()));
        nb.outcomes.push_back(tan_fit());
        const Ran r = run({.w = 300, .h = 200});
        ASSERT_TRUE(r.result.outcome) << c.mode;
        EXPECT_EQ(r.result.fallback_mode, c.mode);
        EXPECT_EQ(std::count_if(nb.log.begin(), nb.log.end(), [](auto& l) { return l.starts_with("solve"); }),
                  std::ptrdiff_t(c.solved_at + 1));
        EXPECT_EQ(std::count(nb.log.begin(), nb.log.end(), "image"), 0);
    }

    // Crop-seed: the image solve first; when it finds nothing, the arch solver, whose solution wins.
    nb = Scripted{};
    nb.arch_answers = {tan_fit()};
    Ran r = run({.w = 300, .h = 200});
    ASSERT_TRUE(r.result.outcome);
    EXPECT_EQ(r.result.fallback_mode, "crop-seed");
    EXPECT_EQ(nb.log.back(), "arch");

    // A refusal skips sky-up, no-text and no-crowd (a star list has no ladders); the fisheye-refusal
    // retry runs without fisheye models and its failure leaves the refusal standing.
    nb = Scripted{};
    nb.outcomes = {std::unexpected(SolveError::refused("refused: fisheye field"))};
    r = run({.w = 6000, .h = 4000, .pixels = false});
    EXPECT_EQ(nb.log, (std::vector<std::string>{"solve n=30 bin=1 6000x4000", "solve n=30 bin=1 6000x4000"}));
    EXPECT_TRUE(nb.params[1].skip_fisheye);
    ASSERT_FALSE(r.result.outcome);
    EXPECT_EQ(r.result.outcome.error().reason, "refused: fisheye field");
}

TEST_F(Strategy, FirstRefusalOutranksLaterFailures) {
    nb.outcomes = {std::unexpected(SolveError::refused("refused: scale"))};
    const Ran r = run({.w = 300, .h = 200});
    // The ladder replaced the refusal by NoSolution, so the later stages ran; the refusal still wins.
    EXPECT_NE(std::find(nb.log.begin(), nb.log.end(), "notext"), nb.log.end());
    ASSERT_FALSE(r.result.outcome);
    EXPECT_EQ(r.result.outcome.error().kind, SolveError::Kind::Refused);
    EXPECT_EQ(r.result.outcome.error().reason, "refused: scale");
}

TEST_F(Strategy, WidePictureStartsWithTheImageSolve) {
    // 3000 x 1800 (ratio >= 1.6) without metadata: the image solve answers, its fisheye solution goes
    // through the arch upgrade at once, and the arch mark keeps the later upgrade from running again.
    nb.image_answer = fisheye_solution(8);
    const Ran r = run({.w = 3000, .h = 1800});
    EXPECT_EQ(nb.log, (std::vector<std::string>{"image", "arch"}));
    ASSERT_TRUE(r.result.outcome);
    EXPECT_EQ(r.result.fallback_mode, "crop-seed");
    EXPECT_EQ(r.result.first_attempt_ms, 20);
    EXPECT_EQ(r.result.retry_ms, 0);

    // Nothing from the image solve: the plain solve follows within the first attempt.
    nb = Scripted{};
    nb.outcomes = {tan_fit()};
    const Ran plain = run({.w = 3000, .h = 1800});
    EXPECT_EQ(nb.log, (std::vector<std::string>{"image", "solve n=30 bin=1 3000x1800"}));
    EXPECT_EQ(plain.result.fallback_mode, "none");
    EXPECT_EQ(plain.result.first_attempt_ms, 20);

    // With metadata, or with a star list, the first attempt is the plain solve.
    for (Scene s : {Scene{.w = 3000, .h = 1800, .metadata = true}, Scene{.w = 3000, .h = 1800, .pixels = false}}) {
        nb = Scripted{};
        nb.outcomes = {tan_fit()};
        run(s);
        EXPECT_EQ(nb.log, (std::vector<std::string>{"solve n=30 bin=1 3000x1800"}));
    }
}

TEST_F(Strategy, CropSeedAndArchUpgradeOfASolution) {
    // A TAN solution with log_odds 25 spanning 200 degrees: crop-seed runs and keeps it when nothing is found.
    Solution huge = tan_fit(7200.0);  // 100 px x 2 degrees
    huge.log_odds = 25;
    nb.outcomes = {huge};
    Ran r = run({.w = 1200, .h = 800});
    EXPECT_EQ(nb.log, (std::vector<std::string>{"solve n=30 bin=1 1200x800", "image", "arch"}));
    ASSERT_TRUE(r.result.outcome);
    EXPECT_EQ(r.result.outcome->scale_arcsec_px, 7200.0);
    EXPECT_EQ(r.result.fallback_mode, "none");
    EXPECT_EQ(r.result.retry_ms, 20);

    // A confident or narrow solution does not trigger it.
    for (Solution s : {tan_fit(7200.0), tan_fit(1.0)}) {
        s.log_odds = s.scale_arcsec_px > 1 ? 30 : 10;
        nb = Scripted{};
        nb.outcomes = {s};
        run({.w = 1200, .h = 800});
        EXPECT_EQ(nb.log.size(), 1u);
    }
    // Its span is read as the panorama seeding reads it: 175 degrees at the
    // TAN scale (a panorama's crop reads low) triggers it, 150 does not.
    for (const auto& [scale, runs] : {std::pair{6300.0, true}, std::pair{5400.0, false}}) {
        Solution s = tan_fit(scale);
        s.log_odds = 25;
        nb = Scripted{};
        nb.outcomes = {s};
        run({.w = 1200, .h = 800});
        EXPECT_EQ(nb.log.size(), runs ? 3u : 1u) << scale;
    }

    // A fisheye solution with an 8 px residual: the arch upgrade runs (on pixels only) and its time counts.
    nb = Scripted{};
    Solution better = tan_fit(100.0);
    better.rms_arcsec = 100;
    better.log_odds_margin = 50;
    nb.outcomes = {fisheye_solution(8)};
    nb.arch_answers = {better};
    r = run({.w = 1200, .h = 800});
    EXPECT_EQ(nb.log, (std::vector<std::string>{"solve n=30 bin=1 1200x800", "arch"}));
    ASSERT_TRUE(r.result.outcome);
    EXPECT_FALSE(r.result.outcome->fisheye);
    EXPECT_EQ(r.result.retry_ms, 10);
    nb = Scripted{};
    nb.outcomes = {fisheye_solution(8)};
    run({.w = 1200, .h = 800, .pixels = false});
    EXPECT_EQ(nb.log.size(), 1u);
}

TEST_F(Strategy, ArchUpgradeKeepsOnlyAClearlyBetterAnswer) {
    auto arch = [](double rms_px, double margin, bool warp) {
        Solution n = tan_fit(100.0);
        n.rms_arcsec = rms_px * 100.0;
        n.log_odds_margin = margin;
        if (warp) n.warp = warp::ResidualWarp{};
        return n;
    };
    Solution s = fisheye_solution(8);
    s.log_odds_margin = 45;
    struct Case { std::optional<Solution> answer; bool upgraded; const char* why; };
    const Case cases[] = {
        {std::nullopt, false, "arch solver found nothing"},
        {arch(1, 39.9, false), false, "margin under 40"},
        {arch(5.9, 40, false), true, "error below three quarters"},
        {arch(6.1, 40, false), false, "not enough better, no warp, margin not higher"},
        {arch(7.9, 40, true), true, "better and warped"},
        {arch(8, 40, true), false, "equal error with a warp"},
        {arch(8, 60.1, false), true, "equal error, margin 15 higher"},
        {arch(8, 60, false), false, "equal error, margin only 15 higher"},
        {arch(8.1, 90, false), false, "worse error"},
    };
    for (const auto& c : cases) {
        nb = Scripted{};
        if (c.answer) nb.arch_answers = {*c.answer};
        const auto got = arch_upgrade(nb, index, picture, {}, s);
        ASSERT_TRUE(got) << c.why;
        EXPECT_EQ(!got->fisheye, c.upgraded) << c.why;
    }

    // Outcomes the arch solver is never asked about.
    Solution warped = s, small = s, tan_only = tan_fit(100.0);
    warped.warp = warp::ResidualWarp{};
    small.rms_arcsec = 500;  // 5 px
    tan_only.rms_arcsec = 5000;
    for (const Outcome& o : {Outcome(warped), Outcome(small), Outcome(tan_only),
                             Outcome(std::unexpected(SolveError::no_solution()))}) {
        nb = Scripted{};
        nb.arch_answers = {arch(0.1, 100, true)};
        const auto got = arch_upgrade(nb, index, picture, {}, o);
        EXPECT_TRUE(nb.log.empty());
        EXPECT_EQ(got.has_value(), o.has_value());
    }
}

TEST_F(Strategy, FisheyeReviewSwapsAPoorFisheyeForAWidePlainFit) {
    Solution wide = tan_fit(1200.0);  // 128 px diagonal: 42.7 degrees
    wide.rms_arcsec = 1200;       // 1 px
    double budget = 900;
    auto review = [&](const Solution& s, const Scene& setup) {
        StrategyInput in = input(setup);
        in.applied.timeout_ms = budget;
        in.start_ms = 0.0;
        std::ostringstream err;
        return fisheye_review(nb, in, s, err);
    };

    // The plain solve fails, the peaks solve succeeds; refined, checked and better (hold-out 2 px < 8 px).
    nb.outcomes = {std::unexpected(SolveError::no_solution()), wide};
    nb.detections = crowded_list(1200, 800);
    nb.report.holdout_rms_px = 2;
    auto rep = review(fisheye_solution(8), {.w = 1200, .h = 800});
    ASSERT_TRUE(rep);
    EXPECT_FALSE(rep->solution.fisheye);
    EXPECT_EQ(rep->report.holdout_rms_px, 2);
    EXPECT_EQ(nb.log, (std::vector<std::string>{"solve n=30 bin=1 1200x800", "peaks 1", "solve n=30 bin=1 1200x800",
                                                "refine 45", "selfcheck"}));
    for (const auto& p : nb.params) {
        EXPECT_TRUE(p.skip_fisheye);
        EXPECT_EQ(p.timeout_ms, 15000);
    }
    // A NaN budget (--timeout-ms nan parses) is raised to 15 s as well; a
    // longer run's budget gives the review the default run's 15 s, and a run
    // with less time left holds it to what is left.
    for (const auto [b, now, want] : {std::tuple{std::nan(""), 0.0, 15000.0}, std::tuple{60000.0, 0.0, 15000.0},
                                      std::tuple{60000.0, 50000.0, 10000.0}}) {
        nb = Scripted{};
        nb.outcomes = {wide};
        nb.report.holdout_rms_px = 2;
        nb.clock = now;
        budget = b;
        ASSERT_TRUE(review(fisheye_solution(8), {.w = 1200, .h = 800}));
        EXPECT_EQ(nb.params.at(0).timeout_ms, want) << b << " at " << now;
    }
    budget = 900;

    // Cases that keep the fisheye solution.
    struct Case { Solution s; std::optional<Solution> t; double holdout; bool check_ok; const char* why; };
    Solution fine = fisheye_solution(2), wide_fisheye = fisheye_solution(8);
    fine.log_odds = 5;
    wide_fisheye.fisheye->f = 30;  // 64 px half diagonal: beyond 82 degrees
    Solution narrow = wide, curved = wide;
    narrow.scale_arcsec_px = 1000;  // 35.6 degrees
    curved.cylinder = cylinder::CylinderModel{};
    const Case cases[] = {
        {fine, wide, 2, true, "good fisheye fit"},
        {wide_fisheye, wide, 2, true, "field beyond 82 degrees"},
        {fisheye_solution(8), narrow, 2, true, "candidate under 40 degrees"},
        {fisheye_solution(8), curved, 2, true, "candidate with a cylinder"},
        {fisheye_solution(8), wide, 2, false, "self-check fails"},
        {fisheye_solution(8), wide, 8, true, "hold-out no better"},
        {fisheye_solution(8), std::nullopt, 2, true, "nothing solves"},
        {tan_fit(100.0), wide, 2, true, "not a fisheye"},
    };
    for (const auto& c : cases) {
        nb = Scripted{};
        if (c.t) nb.outcomes = {*c.t};
        nb.report.holdout_rms_px = c.holdout;
        nb.check.ok = c.check_ok;
        EXPECT_FALSE(review(c.s, {.w = 1200, .h = 800})) << c.why;
    }

    // Without a finite hold-out error the candidate's own residual decides (1 px, or 2 px); a poor
    // fit by its odds alone (negative log-odds) is reviewed too.
    Solution odd = fisheye_solution(1.5);
    odd.log_odds = -1;
    for (double t_px : {1.0, 2.0}) {
        nb = Scripted{};
        nb.report.holdout_rms_px = std::nan("");
        Solution t = wide;
        t.rms_arcsec = t_px * 1200;
        nb.outcomes = {t};
        EXPECT_EQ(review(odd, {.w = 1200, .h = 800, .pixels = false}).has_value(), t_px < 1.5) << t_px;
    }
    // A star list tries neither peaks nor the image solve.
    nb = Scripted{};
    EXPECT_FALSE(review(fisheye_solution(8), {.w = 1200, .h = 800, .pixels = false}));
    EXPECT_EQ(nb.log, (std::vector<std::string>{"solve n=30 bin=1 1200x800"}));
}

// Each attempt of the strategy: its entry condition, the calls it makes, its
// verbose line, the label it leaves, and what counts in first_attempt_ms
// (solves 10 ms, detections 1000 ms, never counted) and retry_ms.
TEST_F(Strategy, EachAttemptByTheTable) {
    const Outcome none = std::unexpected(SolveError::no_solution());
    const Outcome empty = std::unexpected(SolveError::index_empty());
    const Outcome few = std::unexpected(SolveError::too_few_stars(5));
    const Outcome fisheye_refusal = std::unexpected(SolveError::refused("refused: fisheye lens beyond its field"));
    const Outcome refusal = std::unexpected(SolveError::refused("refused: scale out of range"));
    const Outcome solved = tan_fit();
    // Star lists for sky-up: n stars above half the height, m at 60 %, k at 90 %.
    auto sky = [](int n, int m, int k) {
        Stars s;
        for (int i = 0; i < n; ++i) s.push_back({10.0 + i, 100.0 + i, 100.0 - i});
        for (int i = 0; i < m; ++i) s.push_back({10.0 + i, 480.0, 50.0 - i});
        for (int i = 0; i < k; ++i) s.push_back({10.0 + i, 720.0, 10.0 - i});
        return s;
    };
    const std::string first6k = "solve n=30 bin=1 6000x4000", first300 = "solve n=30 bin=1 300x200";
    struct Case {
        const char* name;
        Scene scene;
        std::deque<Outcome> outcomes;
        std::optional<Solution> image;
        std::deque<Outcome> arch;
        std::vector<std::string> log;
        const char* mode;
        double first_ms, retry_ms;
        std::optional<SolveError::Kind> error;  // none: solved
        const char* line;                       // verbose output, whole
    };
    const Case cases[] = {
        {"first plain solve", {}, {solved}, {}, {}, {first6k}, "none", 10, 0, {}, ""},
        {"metadata retry, blind", {.metadata = true}, {none, solved}, {}, {}, {first6k, first6k}, "blind", 10, 10, {},
         "solver2: metadata-assisted attempt failed; retrying blind\n"},
        {"metadata retry, target only", {.metadata = true, .target = true}, {empty, solved}, {}, {},
         {first6k, first6k}, "target-only", 10, 10, {},
         "solver2: metadata-assisted attempt failed; retrying with target only\n"},
        {"too few stars stops every later stage", {.metadata = true}, {few}, {}, {}, {first6k}, "none", 10, 0,
         SolveError::Kind::TooFewStars, ""},
        {"binned", {}, {none, solved}, {}, {}, {first6k, "binned 2", "solve n=30 bin=2 6000x4000"}, "binned", 10, 10,
         {}, "binned fallback (step=2): detected 30 stars at reduced scale\n"},
        {"binned retried without the file's hints", {.metadata = true}, {none, none, none, solved}, {}, {},
         {first6k, first6k, "binned 2", "solve n=30 bin=2 6000x4000", "solve n=30 bin=2 6000x4000"}, "binned", 10,
         30, {},
         "solver2: metadata-assisted attempt failed; retrying blind\n"
         "binned fallback (step=2): detected 30 stars at reduced scale\n"},
        {"a ladder's too few stars stops the stages after it", {.w = 1200, .h = 800}, {none, few}, {}, {},
         {"solve n=30 bin=1 1200x800", "binned 2", "solve n=30 bin=2 1200x800"}, "binned-halo", 10, 10,
         SolveError::Kind::TooFewStars, "binned-halo fallback (step=2): detected 30 stars at reduced scale\n"},
        {"psf-peak", {}, {none, none, none, none, solved}, {}, {},
         {first6k, "binned 2", "solve n=30 bin=2 6000x4000", "binned 5", "solve n=30 bin=5 6000x4000", "binned 10",
          "solve n=30 bin=10 6000x4000", "peaks 2", "solve n=30 bin=2 6000x4000"},
         "psf-peak", 10, 40, {},
         "binned fallback (step=2): detected 30 stars at reduced scale\n"
         "binned-fine fallback (step=5): detected 30 stars at reduced scale\n"
         "binned-halo fallback (step=10): detected 30 stars at reduced scale\n"
         "psf-peak fallback (step=2): detected 30 compact PSF peaks\n"},
        {"sky-up at 65 %", {.w = 1200, .h = 800, .pixels = false, .list = sky(30, 0, 10)}, {none, solved}, {}, {},
         {"solve n=40 bin=1 1200x800", "solve n=30 bin=1 1200x800"}, "sky-up", 10, 10, {},
         "sky-up fallback: 30 of 40 stars above 65 % of the height\n"},
        {"sky-up at 50 % after 65 %", {.w = 1200, .h = 800, .pixels = false, .list = sky(26, 4, 10)},
         {none, none, solved}, {}, {},
         {"solve n=40 bin=1 1200x800", "solve n=30 bin=1 1200x800", "solve n=26 bin=1 1200x800"}, "sky-up", 10, 20,
         {},
         "sky-up fallback: 30 of 40 stars above 65 % of the height\n"
         "sky-up fallback: 26 of 40 stars above 50 % of the height\n"},
        {"sky-up needs 25 stars", {.w = 1200, .h = 800, .pixels = false, .list = sky(24, 0, 10)}, {none}, {}, {},
         {"solve n=34 bin=1 1200x800"}, "none", 10, 0, SolveError::Kind::NoSolution, ""},
        {"no-text", {.w = 300, .h = 200}, {none, none, solved}, {}, {},
         {first300, "peaks 1", first300, "notext", first300}, "no-text", 10, 20, {},
         "psf-peak fallback (step=1): detected 30 compact PSF peaks\n"
         "text fallback: 30 detections without flat-topped blobs\n"},
        {"no-crowd on the point sources", {.w = 300, .h = 200}, {none, none, none, none, solved}, {}, {},
         {first300, "peaks 1", first300, "notext", first300, "solve n=20 bin=1 300x200", "solve n=20 bin=1 300x200"},
         "no-crowd", 10, 40, {},
         "psf-peak fallback (step=1): detected 30 compact PSF peaks\n"
         "text fallback: 30 detections without flat-topped blobs\n"
         "crowd fallback: 20 of 30 detections outside crowded patches\n"
         "crowd fallback: 20 of 30 point sources outside crowded patches\n"},
        {"fisheye-refusal retry, untimed", {.w = 1200, .h = 800, .pixels = false}, {fisheye_refusal, solved}, {}, {},
         {"solve n=30 bin=1 1200x800", "solve n=30 bin=1 1200x800"}, "none", 10, 0, {}, ""},
        {"another refusal stands", {.w = 1200, .h = 800, .pixels = false}, {refusal}, {}, {},
         {"solve n=30 bin=1 1200x800"}, "none", 10, 0, SolveError::Kind::Refused, ""},
        {"crop-seed by the image solve", {.w = 300, .h = 200}, {}, tan_fit(), {},
         {first300, "peaks 1", first300, "notext", first300, "solve n=20 bin=1 300x200", "solve n=20 bin=1 300x200",
          "image"},
         "crop-seed", 10, 50, {},
         "psf-peak fallback (step=1): detected 30 compact PSF peaks\n"
         "text fallback: 30 detections without flat-topped blobs\n"
         "crowd fallback: 20 of 30 detections outside crowded patches\n"
         "crowd fallback: 20 of 30 point sources outside crowded patches\n"
         "crop-seed fallback: searching sky patches on 300x200\n"},
        {"crop-seed by the arch solver", {.w = 300, .h = 200}, {}, {}, {solved},
         {first300, "peaks 1", first300, "notext", first300, "solve n=20 bin=1 300x200", "solve n=20 bin=1 300x200",
          "image", "arch"},
         "crop-seed", 10, 60, {},
         "psf-peak fallback (step=1): detected 30 compact PSF peaks\n"
         "text fallback: 30 detections without flat-topped blobs\n"
         "crowd fallback: 20 of 30 detections outside crowded patches\n"
         "crowd fallback: 20 of 30 point sources outside crowded patches\n"
         "crop-seed fallback: searching sky patches on 300x200\n"},
        {"a wide picture starts with the image solve", {.w = 3000, .h = 1800}, {}, tan_fit(), {}, {"image"},
         "crop-seed", 10, 0, {}, ""},
        {"the first refusal outranks later failures", {.w = 300, .h = 200}, {refusal}, {}, {},
         {first300, "peaks 1", first300, "notext", first300, "solve n=20 bin=1 300x200", "solve n=20 bin=1 300x200",
          "image", "arch"},
         "psf-peak", 10, 60, SolveError::Kind::Refused,
         "psf-peak fallback (step=1): detected 30 compact PSF peaks\n"
         "text fallback: 30 detections without flat-topped blobs\n"
         "crowd fallback: 20 of 30 detections outside crowded patches\n"
         "crowd fallback: 20 of 30 point sources outside crowded patches\n"
         "crop-seed fallback: searching sky patches on 300x200\n"},
        {"a star list runs no picture stage", {.w = 1200, .h = 800, .pixels = false}, {}, {}, {},
         {"solve n=30 bin=1 1200x800"}, "none", 10, 0, SolveError::Kind::NoSolution, ""},
    };
    for (const Case& c : cases) {
        nb = Scripted{};
        nb.outcomes = c.outcomes;
        nb.image_answer = c.image;
        nb.arch_answers = c.arch;
        Scene scene = c.scene;
        scene.verbose = true;
        const Ran r = run(scene);
        EXPECT_EQ(nb.log, c.log) << c.name;
        EXPECT_EQ(r.result.fallback_mode, c.mode) << c.name;
        EXPECT_EQ(r.result.first_attempt_ms, c.first_ms) << c.name;
        EXPECT_EQ(r.result.retry_ms, c.retry_ms) << c.name;
        EXPECT_EQ(r.err, c.line) << c.name;
        if (c.error) {
            ASSERT_FALSE(r.result.outcome) << c.name;
            EXPECT_EQ(r.result.outcome.error().kind, *c.error) << c.name;
        } else {
            EXPECT_TRUE(r.result.outcome) << c.name;
        }
    }
    // The fisheye-refusal retry asks for a solve without fisheye models.
    nb = Scripted{};
    nb.outcomes = {fisheye_refusal, solved};
    run({.w = 1200, .h = 800, .pixels = false});
    ASSERT_EQ(nb.params.size(), 2u);
    EXPECT_FALSE(nb.params[0].skip_fisheye);
    EXPECT_TRUE(nb.params[1].skip_fisheye);
}

// The time plan: the default budget bounds each attempt; a longer one bounds
// the run, whose first round is the default's and whose later rounds give
// each attempt four times the round before, never past the run's budget.
TEST(BudgetPlan, RoundsOfLongerAttemptsWithinTheRunsBudget) {
    struct Case {
        double requested_ms;
        double attempt_ms, whole_ms;
        std::vector<double> rounds;  // rounds 1, 2, 3
    };
    const double none = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {900, 900, none, {}},        // the default: each attempt, no limit on the run
        {300, 300, none, {}},        // a shorter one as well
        {15000, 900, 15000, {3600, 14400, 15000}},
        {180000, 900, 180000, {3600, 14400, 57600}},
        {1e300, 900, 86'400'000, {3600, 14400, 57600}},  // held to a day
    };
    for (const Case& c : cases) {
        const BudgetPlan plan = plan_budget(c.requested_ms, 900);
        EXPECT_EQ(plan.attempt_ms, c.attempt_ms) << c.requested_ms;
        EXPECT_EQ(plan.whole_ms, c.whole_ms) << c.requested_ms;
        EXPECT_EQ(round_attempt_ms(plan, 0), c.attempt_ms) << c.requested_ms;
        for (std::size_t k = 0; k < c.rounds.size(); ++k)
            EXPECT_EQ(round_attempt_ms(plan, k + 1), c.rounds[k]) << c.requested_ms << " round " << k + 1;
    }
}

// A longer budget runs the default's ladder first, attempt for attempt with
// the default's budgets, so what the default finds it finds the same way.
TEST_F(Strategy, ALongerBudgetRunsTheDefaultLadderFirst) {
    std::vector<std::vector<std::string>> logs;
    std::vector<std::string> modes;
    for (double budget : {solver::kDefaultTimeoutMs, 15000.0, 180000.0}) {
        nb = Scripted{};
        nb.searches_to_budget = false;
        for (int k = 0; k < 4; ++k) nb.outcomes.push_back(std::unexpected(SolveError::no_solution(true)));
        nb.outcomes.push_back(tan_fit());  // the psf-peak attempt solves
        const Ran r = run({.timeout_ms = budget});
        ASSERT_TRUE(r.result.outcome) << budget;
        EXPECT_EQ(r.result.rounds, 1u) << budget;
        const double first = budget > solver::kDefaultTimeoutMs ? kFirstRoundAttemptMs : solver::kDefaultTimeoutMs;
        for (const auto& p : nb.params) EXPECT_EQ(p.timeout_ms, first) << budget;
        logs.push_back(nb.log);
        modes.push_back(r.result.fallback_mode);
    }
    EXPECT_EQ(modes[0], "psf-peak");
    EXPECT_EQ(logs[1], logs[0]);
    EXPECT_EQ(logs[2], logs[0]);
    EXPECT_EQ(modes[1], modes[0]);
    EXPECT_EQ(modes[2], modes[0]);
}

// Searches cut by their budget get longer ones in later rounds, and none
// runs past the run's budget; searches that ended on their own are not
// repeated, so a ladder of exhausted searches ends after one round.
TEST_F(Strategy, LongerRoundsOnlyForCutSearchesAndNeverPastTheBudget) {
    nb.searches_to_budget = true;
    const Ran cut = run({.timeout_ms = 60000});
    ASSERT_FALSE(cut.result.outcome);
    EXPECT_GT(cut.result.rounds, 1u);
    ASSERT_FALSE(nb.params.empty());
    EXPECT_EQ(nb.params.front().timeout_ms, kFirstRoundAttemptMs);
    double longest = 0;
    for (const auto& p : nb.params) longest = std::max(longest, p.timeout_ms);
    EXPECT_GT(longest, kFirstRoundAttemptMs);
    for (double end : nb.solve_ends) EXPECT_LE(end, 60000.0);

    nb = Scripted{};  // every search exhausted within 10 ms
    const Ran exhausted = run({.timeout_ms = 180000});
    ASSERT_FALSE(exhausted.result.outcome);
    EXPECT_EQ(exhausted.result.rounds, 1u);

    // The default budget keeps its one ladder, however the searches end.
    nb = Scripted{};
    nb.searches_to_budget = true;
    const Ran plain = run({});
    EXPECT_EQ(plain.result.rounds, 1u);
}

// A run the command line narrowed to a part of the sky ends when that part
// was searched to its end without a match; a search its budget cut still
// goes down the ladder.
TEST_F(Strategy, AHintedRunEndsWhenItsNarrowedSearchFoundNothing) {
    nb.outcomes = {std::unexpected(SolveError::no_solution())};
    const Ran done = run({.hinted = true});
    EXPECT_EQ(nb.log, std::vector<std::string>{"solve n=30 bin=1 6000x4000"});
    ASSERT_FALSE(done.result.outcome);
    EXPECT_EQ(done.result.outcome.error().kind, SolveError::Kind::NoSolution);

    nb = Scripted{};
    nb.outcomes = {std::unexpected(SolveError::no_solution(true)), tan_fit()};
    const Ran cut = run({.hinted = true});
    ASSERT_TRUE(cut.result.outcome);
    EXPECT_EQ(cut.result.fallback_mode, "binned");
}
