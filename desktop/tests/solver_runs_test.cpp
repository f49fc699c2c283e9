// Plate-solver runs against a scripted stand-in for sorvenna.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>

#include "fake_solver.hpp"
#include "fixtures.hpp"
#include "tasks.hpp"

using namespace brevant;
using fixture::FakeSolver;
using fixture::ScopedEnv;
using fixture::TempDir;
namespace fs = std::filesystem;

namespace {

// Each test gets its own job directory and a FakeSolver, which is told beforehand what the nth run
// should return and afterwards hands back that run's arguments. The task functions under test
// start it as if it were the real program, then leave the log and JSON in the job for the checks.
// Members are initialised in declaration order after the base that supplies tmp and job_dir, so
// image has to stay below job. QY_PERF_SOLVE_V2 is held without a value here, so that the
// developer's own environment does not change the arguments.
struct SolverRun : ::testing::Test, fixture::HomeAndJob {
    ScopedEnv v2{"QY_PERF_SOLVE_V2", std::nullopt};
    FakeSolver fake{tmp / "fake"};
    Job job = Job::open(job_dir);
    fs::path image = job.file("input.tif");
    fs::path index = tmp / "index";

    int ladder() { return tasks::run_sorvenna_mode_threads(job, image, index, {}, tasks::kModeHtml, std::nullopt, fake.program()); }
    std::string log() { return fixture::read_file(job.file("sorvenna-log.txt")); }
    bool has(const std::vector<std::string>& args, const std::string& a) {
        return std::find(args.begin(), args.end(), a) != args.end();
    }
    // Gives "" both when the option is absent and when it is the last argument, so use has() to
    // prove absence.
    std::string after(const std::vector<std::string>& args, const std::string& a) {
        auto it = std::find(args.begin(), args.end(), a);
        return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
    }
};

}  // namespace

// The whole vector is compared, so an added, dropped or moved argument fails here. Other tests
// rely on these positions: index 3 is the image path and index 9 the star limit.
TEST_F(SolverRun, CommandLineInOrder) {
    fake.script(1, 0, fixture::solved_json(150, 2.4));
    EXPECT_EQ(ladder(), 0);
    const auto a = fake.args(1);
    const std::vector<std::string> head = {"--index",      index.string(), "--image", image.string(),
                                           "--json-out",   job.file("sorvenna.json").string(),
                                           "--timeout-ms", "180000",       "--max-stars", "2000",
                                           "--html",       job.file("preview.html").string(), "--exif-hints"};
    EXPECT_EQ(a, head);
    EXPECT_EQ(fake.runs(), 1);
    EXPECT_TRUE(log().starts_with("sorvenna exit 0, index " + index.string() + "\n"));
}

// A weak first solution is solved again with a higher star limit, and the better of the two stays
// in the job. The second wins with about three times the matches at a tolerable residual (40 needs
// 120, so 110 loses), or, when the first residual was too large, with no fewer matches and a
// smaller residual (200 beats 200, 199 does not).
TEST_F(SolverRun, LadderRerunsWeakSolutionsAndKeepsTheBetter) {
    struct Case {
        int m1;
        double r1;
        // Exit code of the second run; the 2 in the last row means it found no solution, whatever
        // its JSON claims.
        int code2;
        int m2;
        double r2;
        bool reruns;
        bool second_wins;
    } cases[] = {
        {150, 2.4, 0, 0, 0, false, false},   // strong: no rerun
        {99, 1.0, 0, 300, 0.9, true, true},  // too few stars
        {150, 3.01, 0, 150, 2.0, true, true},  // residual too large
        {40, 0.8, 0, 130, 1.1, true, true},  // 130 >= 120 and 1.1 <= max(1.2, 1.0)
        {40, 0.8, 0, 110, 1.1, true, false},
        {0, 0.3, 0, 3, 1.0, true, true},
        {200, 3.5, 0, 200, 3.4, true, true},
        {200, 3.5, 0, 199, 3.4, true, false},
        {40, 0.8, 2, 130, 1.1, true, false},  // a failed second run puts the first back
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.m1 << "/" << c.r1 << " vs " << c.m2 << "/" << c.r2);
        // Scripts and run counts belong to one FakeSolver, so each case needs its own, and its own
        // job, to start again at run 1.
        TempDir t;
        FakeSolver f(t / "fake");
        Job j = Job::open(t / "job");
        f.script(1, 0, fixture::solved_json(c.m1, c.r1, 10.0), "first");
        f.script(2, c.code2, fixture::solved_json(c.m2, c.r2, 20.0), "second");
        // Puts a report in place before the ladder starts, so that the check for a leftover
        // first-preview.html has a real file behind it.
        fixture::write_file(j.file("preview.html"), "report");
        // The result is 0 even in the row whose second run exits 2, because the first solution is
        // put back and still counts.
        EXPECT_EQ(tasks::run_sorvenna_mode_threads(j, image, index, {}, tasks::kModeHtml, std::nullopt, f.program()), 0);
        EXPECT_EQ(f.runs(), c.reruns ? 2 : 1);
        if (c.reruns) {
            // Index 9 is the value after --max-stars: 2000 on the first run, 6000 on the rerun.
            EXPECT_EQ(f.args(2)[9], "6000");
        }
        const auto q = tasks::solve_quality(j.dir);
        ASSERT_TRUE(q);
        const bool second = c.reruns && c.second_wins;
        EXPECT_EQ(q->matches, std::uint64_t(second ? c.m2 : c.m1));
        const std::string l = fixture::read_file(j.file("sorvenna-log.txt"));
        // The log has to belong to the solution that was kept, so it is swapped back together with
        // the JSON.
        EXPECT_TRUE(l.ends_with(second ? "second" : "first")) << l;
        for (const char* n : {"sorvenna.json", "overlay.png", "preview.html", "preview.json", "sorvenna-log.txt"})
            EXPECT_FALSE(fs::exists(j.file(std::string("first-") + n))) << n;
        // Mode 1 wrote no overlay, so none was backed up or put back.
        EXPECT_FALSE(fs::exists(j.file("overlay.png")));
    }
}

// The sources of scale hints exclude one another: without a seed file the solver is told to read
// EXIF itself, a seed file replaces that with advisory figures, and a scale given by the caller
// suppresses the advisory ones.
TEST_F(SolverRun, ScaleHintsFromTheSeedFile) {
    // The scripted exit 2 is enough, as just the arguments matter. The job is the shared one, so
    // the seed file written below stays in force for the later calls.
    auto args_for = [&](const std::vector<std::string>& extra) {
        TempDir t;
        FakeSolver f(t / "fake");
        f.script(1, 2);
        tasks::run_sorvenna_with(job, image, index, extra, 2000, tasks::kModeHtml, std::nullopt, f.program());
        return f.args(1);
    };
    auto a = args_for({});
    EXPECT_TRUE(has(a, "--exif-hints"));
    // The figures are passed on with four decimals, and an epoch of 0 counts as unknown and yields
    // no option.
    fixture::write_file(job.file("exif-scale.json"), R"({"scale_min_aspp": 2, "scale_max_aspp": 2.5, "epoch_jyear": 0})");
    a = args_for({});
    EXPECT_FALSE(has(a, "--exif-hints"));
    EXPECT_EQ(after(a, "--advisory-scale-min"), "2.0000");
    EXPECT_EQ(after(a, "--advisory-scale-max"), "2.5000");
    EXPECT_FALSE(has(a, "--advisory-epoch"));
    a = args_for({"--scale-min", "1"});
    EXPECT_FALSE(has(a, "--advisory-scale-min"));
    // Shares its beginning with --scale-min but is another option, so arguments must be compared
    // whole and not by prefix.
    a = args_for({"--scale-minimum"});
    EXPECT_TRUE(has(a, "--advisory-scale-min"));
    {
        // Switched off, neither kind of hint is passed, although the seed file is still there.
        ScopedEnv off("QY_PERF_SOLVE_V2", " 0 ");
        a = args_for({});
        EXPECT_FALSE(has(a, "--advisory-scale-min"));
        EXPECT_FALSE(has(a, "--exif-hints"));
    }
}

// Surrounding blanks are ignored but case is not, and a value that is not recognised as off leaves
// the switch on. A null pointer, which getenv gives for an unset variable, means on as well.
TEST_F(SolverRun, SwitchValues) {
    for (const char* off : {"off", " 0 ", "false"}) EXPECT_FALSE(tasks::switch_on(off)) << off;
    for (const char* on : {"OFF", "False", "no", "", "1"}) EXPECT_TRUE(tasks::switch_on(on)) << on;
    EXPECT_TRUE(tasks::switch_on(nullptr));
}

TEST_F(SolverRun, SignalAndStartFailure) {
    // A crash is an error (3), never the "no solution" of a solver that ran.
    fake.script_kill(1);
    EXPECT_EQ(tasks::run_sorvenna_with(job, image, index, {}, 2000, 1, std::nullopt, fake.program()), 3);
    EXPECT_TRUE(log().starts_with("sorvenna exit 3, index ")) << log();
    EXPECT_EQ(tasks::solve_failure(job), std::optional<std::string>("the plate solver crashed (signal 9: Killed)"));
    EXPECT_EQ(tasks::run_sorvenna_with(job, image, index, {}, 2000, 1, std::nullopt, tmp / "no-such-solver"), 3);
    // Comparing the full text shows that the crash's log was replaced and not appended to.
    EXPECT_EQ(log(), "sorvenna did not start: No such file or directory\n");
    EXPECT_EQ(tasks::solve_failure(job),
              std::optional<std::string>("the plate solver did not start: No such file or directory"));
}

// Why a run did not solve, in the solver's own words, for the window and the
// tool to show; a "no solution" and a solve leave nothing.
TEST_F(SolverRun, FailuresLeaveTheSolversReason) {
    // The reason comes from the JSON on stdout, its "error" or "reason" member. The third row has
    // neither, so the last line of stderr is used and "working" is passed over. Exit codes 0 and 2
    // give no reason, even with text on stderr.
    struct Case {
        int code;
        const char* out;
        const char* err;
        std::optional<std::string> reason;
    } cases[] = {
        {3, R"({"status":"error","error":"input.tif: impossible geometry: 60000 x 60000"})", "",
         "input.tif: impossible geometry: 60000 x 60000"},
        {3, R"x({"status":"refused","reason":"too few usable stars (0; need >= 8)"})x", "",
         "too few usable stars (0; need >= 8)"},
        {3, R"({"status":"solved"})", "sorvenna: working\nsorvenna: /ro/sorvenna.json: Permission denied\n",
         "sorvenna: /ro/sorvenna.json: Permission denied"},
        {2, R"({"status":"nosolution"})", "sorvenna: 3 tiers tried\n", std::nullopt},
        {0, R"({"status":"solved"})", "", std::nullopt},
    };
    // One fake serves all rows and its scripts are keyed by run number, so n must rise with each
    // run.
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        fake.script(n, c.code, "", c.err);
        fake.script_stdout(n, c.out);
        EXPECT_EQ(tasks::run_sorvenna_with(job, image, index, {}, 2000, 1, std::nullopt, fake.program()), c.code);
        EXPECT_EQ(tasks::solve_failure(job), c.reason) << c.out;
    }
}

TEST_F(SolverRun, CompressionRetryOnceOnAReEncodedCopy) {
    // This has to be a readable TIFF, since the retry decodes it to write the copy. LZW is
    // compression 5 in libtiff, which the scripted message names.
    fixture::write_test_tiff(image, 40, 30, 8, 1, COMPRESSION_LZW);
    fake.script(1, 3, "", "TIFF compression 5 not supported here");
    fake.script(2, 0, fixture::solved_json(150, 1.0), "retry ok");
    EXPECT_EQ(tasks::run_sorvenna_with(job, image, index, {}, 2000, 1, std::nullopt, fake.program()), 0);
    EXPECT_EQ(fake.runs(), 2);
    // The retry differs in its image argument, which now names the re-encoded copy; the copy is
    // removed once the run ends.
    EXPECT_EQ(fake.args(2)[3], job.file("sorvenna-compat.tif").string());
    EXPECT_FALSE(fs::exists(job.file("sorvenna-compat.tif")));
    EXPECT_EQ(log(), "sorvenna exit 0 (compat TIFF retry), index " + index.string() + "\nretry ok");

    // Spelt with a capital C the test does not match; a run that solved is
    // never retried.
    for (auto [code, err] : {std::pair{3, "Compression 5 not supported"}, {0, "compression not supported"}}) {
        TempDir t;
        FakeSolver f(t / "fake");
        f.script(1, code, fixture::solved_json(150, 1.0), err);
        EXPECT_EQ(tasks::run_sorvenna_with(job, image, index, {}, 2000, 1, std::nullopt, f.program()), code);
        EXPECT_EQ(f.runs(), 1);
    }
}

TEST_F(SolverRun, SolveQualityReadsTheAdvancedBlock) {
    // A residual of -1 gives no quality at all, even with 12 matches.
    fixture::write_file(job.file("sorvenna.json"), fixture::solved_json(12, -1));
    EXPECT_FALSE(tasks::solve_quality(job.dir));
    // A negative count becomes 0; converted straight to the unsigned field, -4 would turn into a
    // huge number of matches.
    fixture::write_file(job.file("sorvenna.json"), R"({"solution":{"n_matches":-4,"advanced":{"shipped_rms_px":2}}})");
    auto q = tasks::solve_quality(job.dir);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->matches, 0u);
    EXPECT_EQ(q->residual_px, 2.0);
    fixture::write_file(job.file("sorvenna.json"), "not json");
    EXPECT_FALSE(tasks::solve_quality(job.dir));
}
