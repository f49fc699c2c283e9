// The run walked branch by branch with scripted neighbours.
#include <limits>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "output/export.hpp"
#include "json_check.hpp"
#include "result.hpp"
#include "run.hpp"

using namespace sorvenna;
using solver::Solution;
using solver::SolveError;

namespace {

using Outcome = std::expected<Solution, SolveError>;

// Reads in binary mode, so a stray newline or carriage return shows up in the byte comparisons. A
// file that can't be opened yields an empty string, so comparing with non-empty text also proves
// that the file was written.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The smallest plain solution the tests share. Its numbers agree with each other: 1.5 arcsec/px
// divided by 3600 is 4.1667e-4 degrees, the size of both CD terms, and (49.5, 39.5) is the centre
// of a 100 x 80 frame counted from pixel 0. Many expected strings below are derived from these
// values, so a change here breaks them.
Solution tan_solution() {
    Solution s;
    s.crval = {83.633, 22.014};
    s.scale_arcsec_px = 1.5;
    s.cd = {{{-4.1666666666666669e-4, 0}, {0, 4.1666666666666669e-4}}};
    s.crpix = {49.5, 39.5};
    s.width = 100, s.height = 80;
    s.n_matches = 30, s.n_predicted = 40;
    s.tier_fov_deg = 3;
    // A single card is enough to recognise the "wcs" member of the result, and it differs from the
    // fuller header list that the WCS outputs receive.
    s.cards = {{"CRVAL1", "83.633", ""}};
    return s;
}

// Scripted neighbours: every answer is set by the test; calls are recorded.
struct Fake : Neighbours {
    // Stands in for the process environment, so variables set on the machine running the tests
    // can't change a result.
    std::map<std::string, std::string> environment;
    std::deque<Outcome> outcomes;  // one per solve call; NoSolution when empty
    std::vector<solver::SolveParams> solve_params;
    // Grows together with solve_params, so the size of either is the number of solve attempts,
    // including those answered from an empty queue.
    std::vector<std::size_t> solve_sizes;
    // Left at their defaults these carry no metadata; a test fills in just the hints it wants the
    // run to find.
    solver::SolveHints target, file, exif;
    selfcheck::WcsSelfCheck check;
    // Records calls in order. Only some of the methods write here, so the absence of a name means
    // something only for those that do.
    std::vector<std::string> calls;
    std::set<std::string> failing;  // writer names that fail
    // The one answer for any sky position; empty means the position has no pixel.
    std::optional<std::pair<double, double>> pixel;
    std::size_t star_count = 40;
    bool advanced_ran = false;
    // NaN means the refinement reports no supported radius; a finite value also makes refine()
    // fill in the corner spread.
    double supported_radius_px = std::numeric_limits<double>::quiet_NaN();  // of the refinement's report
    int refine_calls = 0;
    std::vector<std::vector<fits::FitsCard>> cards_seen;  // header cards handed to each WCS output

    // Starts with a passing self-check, so a test must ask for a failure. The negative sign fits
    // the CD matrix of tan_solution(), whose determinant is below zero. The status holds double
    // quotes on purpose: they have to come out escaped in the JSON.
    Fake() {
        check.status = "ok fits=0.000000\" image=0.000000\"";
        check.family = "bottom-up";
        check.det_sign = -1;
        check.adp_bottomup = true;
        check.ok = true;
    }

    // A clock that stands still makes each timing print as zero, which is what allows whole output
    // lines to be compared exactly.
    double now_ms() override { return 0; }
    std::optional<std::string> env(const char* name) override {
        const auto it = environment.find(name);
        if (it == environment.end()) return std::nullopt;
        return it->second;
    }
    // Paths beginning with "/missing" fail here and in load_image(); any other path succeeds
    // without touching the disk, so names such as "i" or "p.fits" need no real file.
    std::expected<index_format::StarIndex, std::string> open_index(const std::string& path) override {
        calls.push_back("open_index " + path);
        if (path.starts_with("/missing")) return std::unexpected(path + ": No such file or directory");
        return index_format::StarIndex{};
    }
    std::size_t tier_count(const index_format::StarIndex&) override { return 3; }
    // The pixels are all zero because detect_stars() below ignores them; what counts is the 100 x
    // 80 size, which matches tan_solution().
    std::expected<image::LumaImage, std::string> load_image(const std::string& path) override {
        calls.push_back("load_image " + path);
        if (path.starts_with("/missing")) return std::unexpected(path + ": cannot open");
        image::LumaImage p;
        p.width = 100, p.height = 80;
        p.data.assign(100 * 80, 0.0f);
        return p;
    }
    std::vector<detect::DetectedStar> detect_stars(const image::LumaImage&, std::size_t) override {
        std::vector<detect::DetectedStar> s;
        // Star i sits at y = 2i mod 80, so the default 40 stars spread over rows 0 to 78, while 10
        // stars stay within rows 0 to 18. The third value falls from 100, which keeps the list in
        // descending order.
        for (std::size_t i = 0; i < star_count; ++i) s.push_back({double(i % 100), double(i * 2 % 80), 100.0 - double(i)});
        return s;
    }
    // Records the call and then runs the base class code, so star lists are really read from disk.
    // That is why the fixture writes a CSV file and why a missing list gives a genuine system
    // message.
    std::expected<StarList, std::string> load_star_list(const std::string& path) override {
        calls.push_back("load_star_list " + path);
        return Neighbours::load_star_list(path);
    }
    solver::SolveHints target_hint(const std::string&, double) override { return target; }
    solver::SolveHints file_hints(const std::string&, std::size_t, std::size_t) override { return file; }
    solver::SolveHints exif_hints(const std::string&, std::size_t, std::size_t) override { return exif; }
    // Records its input before answering, then takes the next scripted outcome. Once the queue is
    // empty it answers "no solution", so a test that needs nothing but failures leaves outcomes
    // alone. The queue must follow the order of the attempts the run makes, as the answer doesn't
    // depend on the parameters.
    Outcome solve(const index_format::StarIndex&, std::span<const detect::DetectedStar> stars, std::size_t,
                  std::size_t, std::size_t, const solver::SolveParams& p) override {
        solve_params.push_back(p);
        solve_sizes.push_back(stars.size());
        if (outcomes.empty()) return std::unexpected(SolveError::no_solution());
        Outcome o = outcomes.front();
        outcomes.pop_front();
        return o;
    }
    // Leaves the solution as it was and copies its match count into the report, so "n_matches" in
    // the advanced block can be traced back to tan_solution(). The spread is set only with a
    // finite radius, to keep the two values consistent.
    advanced::AdvancedReport refine(const index_format::StarIndex&, std::span<const detect::DetectedStar>,
                                    const image::LumaImage*, Solution& s, double, double) override {
        advanced_ran = true;
        ++refine_calls;
        advanced::AdvancedReport r;
        r.selected = "refined";
        r.n_matches = s.n_matches;
        r.supported_radius_px = supported_radius_px;
        if (std::isfinite(supported_radius_px)) r.corner_spread_px = 12.5;
        return r;
    }
    selfcheck::WcsSelfCheck selfcheck(const Solution&) override { return check; }
    std::optional<std::pair<double, double>> sky_to_pixel(const Solution&, double, double) override { return pixel; }

    // The common end of the output methods. The name is recorded before the failure check, so a
    // writer that fails still appears in calls. The same name serves as the key in failing and as
    // the start of the error text.
    std::expected<void, std::string> writer(const std::string& name) {
        calls.push_back(name);
        if (failing.contains(name)) return std::unexpected(name + " broke");
        return {};
    }
    std::expected<void, std::string> render_grid(const image::LumaImage&, const Solution&, const std::string&,
                                                 std::uint64_t, bool, const std::string&) override {
        return writer("grid");
    }
    std::expected<void, std::string> render_overlay(std::uint64_t, std::uint64_t, const Solution&,
                                                    const std::string&, bool) override {
        return writer("overlay");
    }
    std::optional<std::string> ucac4_find_root(const std::optional<std::string>&) override {
        calls.push_back("ucac4_find_root");
        return std::nullopt;
    }
    // The options are written into the recorded call, so a test can check the filter and margin
    // the run chose. Exactly one row comes back, which is the source of "stars_catalog_n":1 in the
    // expected result.
    std::vector<ucac4::CatalogIdentity> ucac4_identities(const index_format::StarIndex&, const Solution&,
                                                         std::size_t, std::size_t,
                                                         const ucac4::IdentityOptions& o,
                                                         ucac4::Ucac4Catalog*) override {
        calls.push_back(fmt::format("identities filter={} margin={}", o.magnitude_filter, o.margin));
        return {{"UCAC4 001-000001", 1, 2, 1, 5.0f}};
    }
    // Returns the number of rows it was handed rather than a constant, so the count in the result
    // shows that the identity rows really arrived here.
    std::expected<std::size_t, std::string> write_stars_catalog(const std::string&, const Solution&, std::uint64_t,
                                                                std::uint64_t,
                                                                std::span<const ucac4::CatalogIdentity> rows,
                                                                std::span<const detect::DetectedStar>,
                                                                const stars_catalog::FileOptions&) override {
        if (auto r = writer("stars_catalog"); !r) return std::unexpected(r.error());
        return rows.size();
    }
    std::optional<html::JpegFrame> jpeg_frame_size(const std::string&) override { return std::nullopt; }
    std::expected<void, std::string> write_report(const image::LumaImage&, const Solution&,
                                                  std::span<const detect::DetectedStar>, std::uint64_t,
                                                  std::span<const ucac4::CatalogIdentity>, const std::string&,
                                                  const std::string&, const std::optional<html::JpegFrame>&) override {
        return writer("html");
    }
    std::expected<void, std::string> write_dso_json(std::uint64_t, std::uint64_t, const Solution&,
                                                    std::span<const detect::DetectedStar>,
                                                    const std::string&) override {
        return writer("dso");
    }
    std::expected<void, std::string> write_wcs_into(const std::string&, const std::string&,
                                                    std::span<const fits::FitsCard> cards,
                                                    std::span<const std::uint8_t>) override {
        // Copies the cards because a span doesn't own them; the caller's storage may be gone by
        // the time the test looks at them. The copy is made before writer() can fail.
        cards_seen.emplace_back(cards.begin(), cards.end());
        return writer("wcs_fits");
    }
    std::expected<void, std::string> write_fits(const std::string&, const image::LumaImage&,
                                                std::span<const fits::FitsCard> cards,
                                                std::span<const std::uint8_t>) override {
        cards_seen.emplace_back(cards.begin(), cards.end());
        return writer("export_fits");
    }
    std::expected<void, std::string> write_xisf(const std::string&, const image::LumaImage&,
                                                std::span<const fits::FitsCard> cards) override {
        cards_seen.emplace_back(cards.begin(), cards.end());
        return writer("export_xisf");
    }
    std::expected<void, std::string> write_tiff(const std::string&, const image::LumaImage&) override {
        return writer("export_tiff");
    }
    std::expected<void, std::string> write_jpeg(const std::string&, const image::LumaImage&) override {
        return writer("export_jpeg");
    }
};

struct Ran {
    int status;
    std::string out, err;
};

// Runs the program in-process and captures both streams. The argument list starts with the first
// option, with no program name in front. A Fake may be used for more than one run, but its
// recorded calls and counters then add up.
Ran run_fake(Fake& fake, std::vector<std::string> argv) {
    std::ostringstream out, err;
    const int status = run(argv, fake, out, err);
    return {status, out.str(), err.str()};
}

// Gives each test its own directory, a star list on disk, a path for the result file and a fresh
// Fake. The result file itself isn't created, so its existence after a run says that the run wrote
// it.
class RunFlow : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory is named after the running test, which keeps files of different tests
        // apart.
        dir = testkit::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        json_out = dir + "/result.json";
        stars = dir + "/stars.csv";
        std::ofstream s(stars);
        s << "x,y,flux\n";
        // Star i lies at x = 2i, y = i, so a cut at a given height keeps as many stars as there
        // are whole rows above it. The stream closes at the end of SetUp(), which flushes the list
        // before a run opens it.
        for (int i = 0; i < 40; ++i) s << i * 2 << "," << i << "," << 100 - i << "\n";
    }
    std::string dir, json_out, stars;
    Fake fake;
};

// The flat part of a solved result, up to and including the "wcs" member. The two closing braces
// are left out because output paths and the advanced block may follow; the test that uses it adds
// them.
const char* kSolvedTail =
    "\"wcs_family\":\"bottom-up\",\"wcs_det_sign\":-1,\"wcs_adp_bottomup\":true,\"wcs_adp_repair_expected\":false,"
    "\"wcs_selfcheck\":\"ok fits=0.000000\\\" image=0.000000\\\"\",\"ra_deg\":83.633000000,\"dec_deg\":22.014000000,"
    "\"scale_arcsec_px\":1.500000,\"rotation_deg\":0.0000,\"parity\":1,\"width\":100,\"height\":80,\"n_matches\":30,"
    "\"n_predicted\":40,\"rms_arcsec\":0.0000,\"log_odds\":0.00,\"tier_fov_deg\":3,\"solve_ms\":0.0,"
    "\"k1\":0.000000,\"k2\":0.000000,\"k3\":0.000000,\"wcs\":{\"CRVAL1\":\"83.633\"}";

}  // namespace

// Mistakes found before solving end with status 3 and an error on standard output alone. Even
// though --json-out is given in each case, the result file must not appear.
TEST_F(RunFlow, SetupErrorsPrintOnlyAndWriteNoFile) {
    struct Case { std::vector<std::string> argv; const char* error; };
    // The third case names both a missing index and a missing star list and expects the index
    // error, which fixes the order of the checks. The fifth shows that a width of 0 counts as not
    // given.
    const Case cases[] = {
        {{"--json-out", json_out}, "--index is required"},
        {{"--json-out", json_out, "--index"}, "missing value after --index"},
        {{"--json-out", json_out, "--index", "/missing/idx", "--stars", "x.csv", "--width", "10", "--height", "10"},
         "/missing/idx: No such file or directory"},
        {{"--json-out", json_out, "--index", "i"}, "either --stars or --fits is required"},
        {{"--json-out", json_out, "--index", "i", "--stars", stars, "--width", "0", "--height", "800"},
         "--width and --height are required with --stars"},
        {{"--json-out", json_out, "--index", "i", "--stars", dir + "/none.csv", "--width", "10", "--height", "10"},
         nullptr},
        {{"--json-out", json_out, "--index", "i", "/missing/p.fits"}, "/missing/p.fits: cannot open"},
    };
    std::vector<std::string> printed;
    for (const auto& c : cases) {
        const Ran r = run_fake(fake, c.argv);
        EXPECT_EQ(r.status, 3);
        // A null error marks the case whose text contains the scratch directory. That path is
        // known only at run time and a const char* can't own the joined string, so the message is
        // built here.
        if (c.error) EXPECT_EQ(r.out, error_result(c.error) + "\n");
        else EXPECT_EQ(r.out, error_result(dir + "/none.csv: No such file or directory") + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(std::filesystem::exists(json_out));
        // The trailing newline is cut off so that the bare JSON texts can be checked together
        // after the loop.
        printed.push_back(r.out.substr(0, r.out.size() - 1));
    }
    EXPECT_TRUE(testkit::valid_json(printed));
}

// Compares the whole result, so a change in member order, number format or spacing fails here.
// Standard output ends with a newline and the file doesn't.
TEST_F(RunFlow, SolvedStarListByteExactAndFileMatchesStdout) {
    fake.outcomes.push_back(tan_solution());
    const Ran ok = run_fake(fake, {"--index", "i", "--stars", stars, "--width", "100", "--height", "80",
                                   "--json-out", json_out});
    ASSERT_EQ(ok.status, 0) << ok.err;
    // The model part comes from html::model_json(), so this test checks where it is placed, not
    // its text. The metadata follows from the scale: 1.5 / 3600 = 0.0004166667 degrees per pixel,
    // and 206.265 / 1.5 = 137.51 mm of focal length per micron of pixel size.
    const std::string want =
        std::string("{\"status\":\"solved\",\"solution\":{\"projection\":\"tan\",\"model\":") +
        html::model_json(tan_solution()) +
        ",\"metadata\":{\"ra\":83.633000000,\"dec\":22.014000000,\"resolution\":0.0004166667,"
        "\"resolution_arcsec_px\":1.500000,\"rotation\":180.0000,\"focal_mm_per_micron_pixel\":137.510000},"
        "\"solver2\":{\"enabled\":false,\"force_blind\":false,\"metadata_applied\":false,\"fallback_blind\":false,"
        "\"fallback_mode\":\"none\",\"mode\":\"classic-blind\",\"first_attempt_ms\":0.000,\"retry_ms\":0.000,"
        "\"blind_retry_ms\":0.000,\"core_ms_total\":0.000,\"metadata\":{\"used\":[],\"warnings\":[]}}," +
        kSolvedTail + "}}";
    EXPECT_EQ(ok.out, want + "\n");
    EXPECT_EQ(slurp(json_out), want);
    EXPECT_EQ(ok.err, "");
    ASSERT_EQ(fake.solve_sizes.size(), 1u);
    // All 40 data rows reach the solver and the header line isn't taken for a star.
    EXPECT_EQ(fake.solve_sizes[0], 40u);
}

// The star list named here doesn't exist, so reading it would end the run with an error. Status 0
// and no recorded load_star_list call show that the list is left alone when a picture is given.
TEST_F(RunFlow, PictureWinsOverStarList) {
    fake.outcomes.push_back(tan_solution());
    const Ran r = run_fake(fake, {"--index", "i", "--stars", dir + "/missing.csv", "p.fits"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const auto& c : fake.calls) EXPECT_FALSE(c.starts_with("load_star_list")) << c;
}

TEST_F(RunFlow, NoSolutionRefusedAndCoreErrors) {
    // An empty outcome leaves the queue untouched, which gives the solver's default "no solution".
    // That case alone ends with status 2; the refusal and the two errors end with 3.
    struct Case { std::optional<Outcome> outcome; int status; std::string out; std::string err; };
    const std::vector<Case> cases = {
        {std::nullopt, 2, nosolution_result(), ""},
        {Outcome(std::unexpected(SolveError::refused("refused: scale \"0.01\"/px"))), 3,
         refused_result("refused: scale \"0.01\"/px"), "refused: scale \"0.01\"/px\n"},
        {Outcome(std::unexpected(SolveError::too_few_stars(7))), 3, error_result("too few usable stars (7; need >= 8)"),
         ""},
        {Outcome(std::unexpected(SolveError::index_empty())), 3, error_result("index contains no usable tiers"), ""},
    };
    for (const auto& c : cases) {
        Fake f;
        f.star_count = 10;  // too few for sky-up
        if (c.outcome) f.outcomes.push_back(*c.outcome);
        // Without this, a run that wrote nothing could pass by reading the file left by the case
        // before.
        std::filesystem::remove(json_out);
        const Ran r = run_fake(f, {"--index", "i", "p.fits", "--json-out", json_out});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out + "\n");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(slurp(json_out), c.out);
    }
}

TEST_F(RunFlow, PerfSwitchLines) {
    EXPECT_FALSE(perf_switch(std::nullopt));
    // Surrounding blanks, tabs and newlines are ignored, so "\t0\n" is off just as "0" is. An
    // empty value counts as off too.
    for (const char* off : {"", "0", "off", "false", " off ", "\t0\n"}) EXPECT_FALSE(perf_switch(off)) << off;
    // The off words are matched in lower case only, so "Off" and "FALSE" switch the trace on.
    for (const char* on : {"1", "Off", "yes", "FALSE"}) EXPECT_TRUE(perf_switch(on)) << on;
    // The lone byte 0xff isn't valid UTF-8, and such a value leaves the trace off.
    EXPECT_FALSE(perf_switch(std::string("\xff")));

    fake.environment["QY_PERF_TRACE"] = "1";
    Ran r = run_fake(fake, {"--index", "i", "p.fits"});
    // No outcome is queued yet, so this first run finds nothing. Its trace line names the status
    // and stops after the retry, since refinement and outputs don't take place; the solved run
    // below prints those stages instead of a status.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "[sorvenna-perf] status=nosolution open_ms=0.0 check_wait_ms=0.0 load_detect_ms=0.0 meta_ms=0.0 solve1_ms=0.0 "
              "retry_ms=0.0 total_ms=0.0\n");
    fake.outcomes.push_back(tan_solution());
    r = run_fake(fake, {"--index", "i", "p.fits"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "[sorvenna-perf] open_ms=0.0 check_wait_ms=0.0 load_detect_ms=0.0 meta_ms=0.0 solve1_ms=0.0 retry_ms=0.0 refine_ms=0.0 "
              "overlay_ms=0.0 catalog_ms=0.0 html_ms=0.0 total_ms=0.0\n");
}

TEST_F(RunFlow, OutputsInOrderAndTheirFailures) {
    // The control-point path must stay last, because the failing run below replaces it through
    // back(). The extension "FIT" in capitals is accepted as a FITS source.
    const std::vector<std::string> argv = {
        "--index", "i", "photo.FIT", "--grid", "g.png", "--overlay", "o.png", "--html", "r.html", "--dso-json",
        "d.json", "--stars-catalog-out", "s.json", "--wcs-fits-out", "w.fits", "--export-fits", "e.fits",
        "--export-xisf", "e.xisf", "--export-tiff", "e.tif", "--export-jpg", "e.jpg", "--control-points-out",
        dir + "/cp.csv"};
    fake.outcomes.push_back(tan_solution());
    const Ran r = run_fake(fake, argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with(
        "\"wcs\":{\"CRVAL1\":\"83.633\"},\"grid\":\"g.png\",\"overlay\":\"o.png\",\"html\":\"r.html\","
        "\"stars_catalog\":\"s.json\",\"stars_catalog_n\":1,\"wcs_fits\":\"w.fits\",\"export_fits\":\"e.fits\","
        "\"export_xisf\":\"e.xisf\",\"export_tiff\":\"e.tif\",\"export_jpeg\":\"e.jpg\"}}\n"))
        << r.out;
    // With --html the deep-sky list is not written; the identity rows serve both files.
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "dso"), 0);
    EXPECT_NE(std::find(fake.calls.begin(), fake.calls.end(), "identities filter=false margin=50"), fake.calls.end());
    // The solution holds no control points, so the file has just its header line. It is really
    // written to disk, unlike the outputs that go through writer().
    EXPECT_EQ(slurp(dir + "/cp.csv"), "x,y,ra_deg,dec_deg\n");

    // Each requested output is made to fail at once. All the messages are expected, so one failure
    // must not stop the outputs after it. The deep-sky list isn't in the set because --html keeps
    // it from being written.
    Fake broken;
    broken.outcomes.push_back(tan_solution());
    broken.failing = {"grid", "overlay", "html", "stars_catalog", "wcs_fits", "export_fits", "export_xisf",
                      "export_tiff", "export_jpeg"};
    auto argv2 = argv;
    argv2.back() = dir + "/no/such/dir/cp.csv";
    // An output asked for and not written makes the run an error naming each.
    const Ran b = run_fake(broken, argv2);
    EXPECT_EQ(b.status, 3);
    // The order of these lines is the order of writing: control points come first and the star
    // catalogue precedes the HTML report, although the result lists "html" before "stars_catalog".
    EXPECT_EQ(b.err,
              "control points write failed: " + dir + "/no/such/dir: No such file or directory\n"
              "grid render failed: grid broke\noverlay render failed: overlay broke\n"
              "stars catalogue not written: stars_catalog broke\nhtml render failed: html broke\n"
              "wcs FITS write failed: wcs_fits broke\nFITS export failed: export_fits broke\n"
              "XISF export failed: export_xisf broke\nTIFF export failed: export_tiff broke\n"
              "JPEG export failed: export_jpeg broke\n");
    // Standard output carries one error in place of the solution, with the failures joined by "; "
    // in the same order. Each entry repeats the option as it was typed, here --export-jpg,
    // followed by its path and reason.
    EXPECT_EQ(b.out, error_result("--control-points-out not written: " + dir + "/no/such/dir/cp.csv: " + dir +
                                  "/no/such/dir: No such file or directory; --grid g.png not written: grid broke; "
                                  "--overlay o.png not written: overlay broke; --stars-catalog-out s.json not "
                                  "written: stars_catalog broke; --html r.html not written: html broke; "
                                  "--wcs-fits-out w.fits not written: wcs_fits broke; --export-fits e.fits not "
                                  "written: export_fits broke; --export-xisf e.xisf not written: export_xisf broke; "
                                  "--export-tiff e.tif not written: export_tiff broke; --export-jpg e.jpg not "
                                  "written: export_jpeg broke") + "\n");
}

// An output that can't be made for lack of pixels is skipped with a line on standard error and the
// status stays 0. This differs from an output that was tried and failed, which ends with 3.
TEST_F(RunFlow, StarListOutputsNeedPixels) {
    fake.outcomes.push_back(tan_solution());
    const Ran r = run_fake(fake, {"--index", "i", "--stars", stars, "--width", "100", "--height", "80", "--grid",
                                  "g.png", "--overlay", "o.png", "--html", "r.html", "--dso-json", "d.json",
                                  "--stars-catalog-out", "s.json", "--wcs-fits-out", "w.fits", "--export-tiff",
                                  "t.tif", "--export-jpeg", "j.jpg"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "--grid needs --image (pixel data unavailable from --stars)\n"
              "--overlay needs --image (pixel data unavailable from --stars)\n"
              "--html needs --image (pixel data unavailable from --stars)\n"
              "--wcs-fits-out needs --image\n"
              "image exports need --image (pixel data unavailable from --stars)\n");
    // The result closes right after the "wcs" member, so no path of a skipped output is reported.
    EXPECT_TRUE(r.out.ends_with("\"wcs\":{\"CRVAL1\":\"83.633\"}}}\n"));

    // Without --html the deep-sky list is written from a star list too; a TIFF input gets no WCS copy.
    Fake f;
    f.outcomes.push_back(tan_solution());
    f.failing = {"dso"};
    const Ran d = run_fake(f, {"--index", "i", "pic.tif", "--dso-json", "d.json", "--wcs-fits-out", "w.fits"});
    EXPECT_EQ(d.err, "dso json write failed: dso broke\n--wcs-fits-out ignored: source is not a FITS file\n");
}

// A failed self-check turns a found solution into an error, both on standard output and in the
// result file. It comes before the outputs, so the requested grid must not have been drawn.
TEST_F(RunFlow, SelfCheckFailureAndVerboseLines) {
    fake.outcomes.push_back(tan_solution());
    fake.check.ok = false;
    fake.check.status = "fail:missing WCS keyword";
    Ran r = run_fake(fake, {"--index", "i", "p.fits", "--json-out", json_out, "--grid", "g.png"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, error_result("wcs selfcheck failed: fail:missing WCS keyword") + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(json_out), error_result("wcs selfcheck failed: fail:missing WCS keyword"));
    EXPECT_TRUE(std::find(fake.calls.begin(), fake.calls.end(), "grid") == fake.calls.end());

    // A second Fake is needed because the first one holds a failing check. The 3 tiers and 40
    // stars in the expected lines come from tier_count() and star_count.
    Fake v;
    v.outcomes.push_back(tan_solution());
    r = run_fake(v, {"--index", "i", "p.fits", "--verbose"});
    EXPECT_EQ(r.err,
              "index: 3 tiers, opened in 0.0 ms\ndetected 40 stars in 0.0 ms\n"
              "wcs selfcheck: ok fits=0.000000\" image=0.000000\" family=bottom-up det_sign=-1\n");
}

TEST_F(RunFlow, JsonOutWriteFailureIsExitThree) {
    fake.outcomes.push_back(tan_solution());
    // The scratch directory exists but the folders below it don't, so opening the result file
    // fails after the solve has succeeded.
    const std::string bad = dir + "/no/such/folder/r.json";
    const Ran r = run_fake(fake, {"--index", "i", "p.fits", "--json-out", bad});
    EXPECT_EQ(r.status, 3);
    // Standard output tells the same as the status, never "solved".
    const std::string why = bad + ": " + dir + "/no/such/folder: No such file or directory";
    EXPECT_EQ(r.out, error_result("--json-out not written: " + why) + "\n");
    EXPECT_EQ(r.err, "json-out write failed: " + why + "\n");
}

TEST_F(RunFlow, MetadataRetriesAndModes) {
    // File metadata gives a position; the assisted attempt fails, the blind retry solves.
    fake.file.ra_deg = 10, fake.file.dec_deg = 20, fake.file.radius_deg = 5;
    fake.file.used = {"FITS RA/DEC"};
    // The queue answers the attempt with hints first and the blind one second.
    fake.outcomes = {std::unexpected(SolveError::no_solution()), tan_solution()};
    Ran r = run_fake(fake, {"--index", "i", "p.fits", "--solver2", "--verbose"});
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(fake.solve_params.size(), 2u);
    // The radius shows which hints each attempt received: 5 is the file's value and -1 means no
    // position hint, so the retry searched the whole sky.
    EXPECT_EQ(fake.solve_params[0].hint_radius_deg, 5);
    EXPECT_EQ(fake.solve_params[1].hint_radius_deg, -1);
    EXPECT_NE(r.out.find("\"metadata_applied\":true,\"fallback_blind\":true,\"fallback_mode\":\"blind\","
                         "\"mode\":\"metadata-assisted-fallback-blind\""),
              std::string::npos);
    // The block still reports the metadata found in the file, even though the attempt that solved
    // didn't use it. Values the file didn't give appear as 0.
    EXPECT_NE(r.out.find("\"metadata\":{\"used\":[\"FITS RA/DEC\"],\"warnings\":[],\"ra_deg\":10,\"dec_deg\":20,"
                         "\"radius_deg\":5,\"strict_pos_hint\":false,\"scale_min_aspp\":0,\"scale_max_aspp\":0,"
                         "\"epoch_jyear\":0}}"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("solver2 metadata: FITS RA/DEC\nsolver2: metadata-assisted attempt failed; retrying blind\n"),
              std::string::npos)
        << r.err;

    // A target position: the retry keeps the target and drops the file's scale.
    Fake t;
    t.target.ra_deg = 83.6, t.target.dec_deg = 22.0, t.target.radius_deg = 6;
    t.target.used = {"Target object M1"};
    t.file.scale_min_aspp = 1, t.file.scale_max_aspp = 2;
    // An empty index also leads to a retry when hints were applied, while without hints the same
    // answer ends the run with an error, as an earlier test shows.
    t.outcomes = {std::unexpected(SolveError::index_empty()), tan_solution()};
    r = run_fake(t, {"--index", "i", "p.fits", "--solver2", "--target", "M1"});
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(t.solve_params.size(), 2u);
    EXPECT_EQ(t.solve_params[0].scale_min_aspp, 1);
    EXPECT_EQ(t.solve_params[1].hint_ra_deg, 83.6);
    // A scale limit of 0 means no limit. The first attempt had the file's limits of 1 to 2
    // arcsec/px next to the target position.
    EXPECT_EQ(t.solve_params[1].scale_min_aspp, 0);
    EXPECT_NE(r.out.find("\"fallback_mode\":\"target-only\",\"mode\":\"metadata-assisted-fallback-target\""),
              std::string::npos);

    // A target that names nothing: error written to the result file as well.
    Fake n;
    r = run_fake(n, {"--index", "i", "p.fits", "--solver2", "--target", "Nowhere", "--json-out", json_out});
    EXPECT_EQ(r.status, 3);
    const std::string msg = error_result(
        "Target object 'Nowhere' was not found. Correct the hint, use a catalog name such as M20 or Trifid, or "
        "enable Force blind solve.");
    EXPECT_EQ(r.out, msg + "\n");
    EXPECT_EQ(slurp(json_out), msg);
    EXPECT_TRUE(n.solve_params.empty());
}

TEST_F(RunFlow, FallbacksOnTheStarList) {
    // Sky-up: 40 stars, y = i; 0.65 * 80 = 52 keeps all (no attempt), 0.5 * 80 = 40 keeps all too;
    // with a frame of 100 px height 0.65 keeps 40 of 40 as well, so use a taller frame.
    fake.outcomes = {std::unexpected(SolveError::no_solution()), tan_solution()};
    Ran r = run_fake(fake, {"--index", "i", "--stars", stars, "--width", "100", "--height", "60", "--verbose"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(fake.solve_sizes.size(), 2u);
    // In a 60 px frame the cut lies at 0.65 x 60 = 39. The fixture's stars have y = 0 to 39, so
    // the last one drops out and 39 remain.
    EXPECT_EQ(fake.solve_sizes[1], 39u);  // y < 39
    EXPECT_NE(r.err.find("sky-up fallback: 39 of 40 stars above 65 % of the height\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"fallback_mode\":\"sky-up\""), std::string::npos);

    // The first refusal wins over later failures.
    Fake f;
    // The retry ends in "no solution", which alone would give status 2. The run must report the
    // earlier refusal instead, because it says more about why the field failed.
    f.outcomes = {std::unexpected(SolveError::refused("refused: fisheye field")),
                  std::unexpected(SolveError::no_solution())};
    r = run_fake(f, {"--index", "i", "--stars", stars, "--width", "100", "--height", "60"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, refused_result("refused: fisheye field") + "\n");
    ASSERT_EQ(f.solve_params.size(), 2u);
    EXPECT_TRUE(f.solve_params[1].skip_fisheye);  // the fisheye-refusal retry
}

TEST_F(RunFlow, AdvancedRefinement) {
    fake.outcomes.push_back(tan_solution());
    Ran r = run_fake(fake, {"--index", "i", "p.fits"});
    // The field is only 128 px x 1.5 arcsec, about 0.05 degrees, so without --advanced no
    // refinement takes place and the result has no "advanced" member.
    EXPECT_FALSE(fake.advanced_ran);
    EXPECT_EQ(r.out.find("\"advanced\""), std::string::npos);

    Fake a;
    a.outcomes.push_back(tan_solution());
    r = run_fake(a, {"--index", "i", "p.fits", "--advanced"});
    EXPECT_TRUE(a.advanced_ran);
    // The report's radius is NaN here, which JSON can't express, and it is printed as 0.0.
    EXPECT_TRUE(r.out.ends_with(",\"advanced\":{\"selected\":\"refined\",\"note\":\"\",\"centroids\":\"\","
                                "\"capture\":\"\",\"n_matches\":30,\"shipped_rms_px\":0.0000,"
                                "\"shipped_rms_arcsec\":0.0000,\"holdout_rms_px\":0.0000,"
                                "\"holdout_rms_arcsec\":0.0000,\"holdout_p90_px\":0.0000,\"holdout_max_px\":0.0000,"
                                "\"n_holdout\":0,\"n_holdout_unsupported\":0,\"entry_rms_px\":0.0000,"
                                "\"elapsed_ms\":0.0,\"supported_radius_px\":0.0,\"corner_spread_px\":0.00,"
                                "\"passes\":[]}}}\n"))
        << r.out;

    // A wide field (diagonal x scale >= 40 degrees) is refined without asking; a cylinder never.
    Fake w;
    Solution wide = tan_solution();
    wide.scale_arcsec_px = 1500;  // 128 px diagonal x 1500"/px = 53 degrees
    w.outcomes.push_back(wide);
    r = run_fake(w, {"--index", "i", "p.fits"});
    EXPECT_TRUE(w.advanced_ran);
    // The radius is still NaN, so there is nothing to compare with the corners and no warning may
    // appear.
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    // Matched stars that stop short of the corners: said, and in the result.
    Fake u;
    u.outcomes.push_back(wide);
    // Half of the 128 px diagonal is 64 px, so a model held out to 40 px leaves the corners
    // uncovered. The finite radius also makes refine() report the spread of 12.5 px quoted in the
    // warning.
    u.supported_radius_px = 40;
    r = run_fake(u, {"--index", "i", "p.fits"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("warning: matched stars hold the model out to 40 px from the frame centre only; its "
                         "corners (64 px out) are extrapolated, the entry and refined fits put them 12.5 px apart\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("\"supported_radius_px\":40.0,\"corner_spread_px\":12.50"), std::string::npos) << r.out;
    Fake c;
    // Both reasons to refine are present, the wide field and the --advanced option, so only the
    // cylinder model can be what holds the refinement back.
    Solution cyl = wide;
    cyl.cylinder = cylinder::CylinderModel{};
    c.outcomes.push_back(cyl);
    c.check.status = "skipped:cylinder";
    run_fake(c, {"--index", "i", "p.fits", "--advanced"});
    EXPECT_FALSE(c.advanced_ran);
}

// A solution whose export SIP cannot follow its model ends refused, as the
// core's refusals do, and writes no file.
TEST_F(RunFlow, CardsThatCannotFollowTheModelAreRefused) {
    Solution s = tan_solution();
    // A distortion term together with an export fit that misses the model by 37.0 px, far over the
    // limit of 4.5 px named in the message.
    s.k1 = 0.18;
    s.export_sip = sorvenna::fitwcs::SipPolynomials{};
    s.export_sip_rms_px = 37.0;
    fake.outcomes.push_back(s);
    std::filesystem::remove(json_out);
    const Ran r = run_fake(fake, {"--index", "i", "p.fits", "--json-out", json_out});
    const std::string reason =
        "refused: the export SIP follows the model over the frame to 37.0 px RMS only (limit 4.5 px)";
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, refused_result(reason) + "\n");
    EXPECT_EQ(r.err, reason + "\n");
    EXPECT_EQ(slurp(json_out), refused_result(reason));
}

TEST_F(RunFlow, TruthCheck) {
    const std::string cp = dir + "/truth.csv", dump = dir + "/dump.csv";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // run reads it. Of the four rows, "1,1,5" lacks a field and x = 500 lies outside the 100 px
    // frame; both are left out, which gives n 2.
    std::ofstream(cp) << "x,y,ra,dec\r\n12,13,1,2\n20,20,3,4\n1,1,5\n500,5,1,1\n";
    // The offset is subtracted from each position: (12, 13) becomes (10, 10) and (20, 20) becomes
    // (18, 17). The blanks around its numbers check that they are tolerated.
    fake.environment = {{"SORVENNA_TRUTH_CP", cp}, {"SORVENNA_TRUTH_OFF", " 2 , 3 "}, {"SORVENNA_TRUTH_DUMP", dump}};
    fake.pixel = std::pair{13.0, 10.0};
    fake.outcomes.push_back(tan_solution());
    const Ran r = run_fake(fake, {"--index", "i", "p.fits"});
    // With two errors, 3.00 and 8.60, both the median and the p90 pick the lower one; they aren't
    // interpolated.
    EXPECT_EQ(r.status, 0);
    // Lines (10,10) error 3 and (18,17) error hypot(5,7).
    EXPECT_EQ(r.err, "TRUTH n 2 median 3.00 p90 3.00 max 8.60 px\n");
    // The last two columns are the predicted pixel minus the shifted position: 13 - 10 = 3 and 10
    // - 10 = 0, then 13 - 18 = -5 and 10 - 17 = -7.
    EXPECT_EQ(slurp(dump), "10.0,10.0,3.00,0.00\n18.0,17.0,-5.00,-7.00\n");
}

TEST_F(RunFlow, HeaderCardsReachEveryWcsOutput) {
    fake.outcomes.push_back(tan_solution());
    const Ran r = run_fake(fake, {"--index", "i", "photo.fits", "--wcs-fits-out", "w.fits", "--export-fits", "e.fits",
                                  "--export-xisf", "e.xisf"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Built from a fresh solution by the same function that makes the export headers, so this test
    // checks that the cards reach all three outputs unchanged, not what they say.
    const auto want = exports::wcs_header_cards(tan_solution());
    ASSERT_EQ(fake.cards_seen.size(), 3u);
    for (const auto& cards : fake.cards_seen) {
        // Must be an ASSERT: with a shorter list the loop below would read past its end.
        ASSERT_EQ(cards.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(cards[i].key, want[i].key);
            EXPECT_EQ(cards[i].value, want[i].value);
        }
    }
    // The result's "wcs" member keeps the solution's own cards only.
    EXPECT_NE(r.out.find("\"wcs\":{\"CRVAL1\":\"83.633\"},\"wcs_fits\""), std::string::npos) << r.out;
}

TEST_F(RunFlow, SolvedByAFallbackAndByTheFisheyeReview) {
    // The first solve fails; sky-up solves (stars with y < 39 of a 60 px frame): the label and both
    // timings reach the strategy block.
    struct Clock : Fake {
        double t = 0;
        double now_ms() override { return t += 5; }
    } timed;
    timed.outcomes = {std::unexpected(SolveError::no_solution()), tan_solution()};
    Ran r = run_fake(timed, {"--index", "i", "--stars", stars, "--width", "100", "--height", "60"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"fallback_mode\":\"sky-up\",\"mode\":\"classic-blind\",\"first_attempt_ms\":5.000,"
                         "\"retry_ms\":5.000,\"blind_retry_ms\":0.000,\"core_ms_total\":10.000,"),
              std::string::npos)
        << r.out;

    // A fisheye solution with a 4 px residual gives way to a wide plain fit found without fisheye models;
    // the review's refinement is the run's, so the run does not refine again.
    Solution fish = tan_solution();
    // The residual in pixels is 400 / 100 = 4, which is high enough for the run to try again
    // without fisheye models.
    fish.scale_arcsec_px = 100, fish.rms_arcsec = 400;
    fish.fisheye = fisheye::FisheyeModel{};
    fish.fisheye->f = 1000;
    Solution wide = tan_solution();
    wide.scale_arcsec_px = 1200;  // 128 px diagonal: 42.7 degrees
    // The fisheye answer goes to the first solve and the plain one to the second. If the run
    // accepted the first answer at once, the wide solution would stay in the queue and the checks
    // on the scale below would fail.
    fake.outcomes = {fish, wide};
    r = run_fake(fake, {"--index", "i", "p.fits"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(fake.solve_params.size(), 2u);
    EXPECT_TRUE(fake.solve_params[1].skip_fisheye);
    // The second solve has its own time limit of 15 seconds.
    EXPECT_EQ(fake.solve_params[1].timeout_ms, 15000);
    // At 42.7 degrees the accepted solution is past the 40 degree mark that starts a refinement
    // without being asked, so a repeated refinement would show up here as 2.
    EXPECT_EQ(fake.refine_calls, 1);
    EXPECT_TRUE(r.out.starts_with("{\"status\":\"solved\",\"solution\":{\"projection\":\"tan\""));
    EXPECT_NE(r.out.find("\"scale_arcsec_px\":1200.000000"), std::string::npos);
    EXPECT_NE(r.out.find(",\"advanced\":{\"selected\":\"refined\""), std::string::npos);
}
