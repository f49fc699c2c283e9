// The tool requests (stars and noise, align, FITS) through the App with a
// scripted window, and their hand-back.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "cache.hpp"
#include "fixtures.hpp"
#include "main/align_flow.hpp"
#include "main/app.hpp"
#include "main/fits_flow.hpp"
#include "page.hpp"
#include "stars.hpp"

using namespace brevant;
namespace fs = std::filesystem;
using fixture::ScopedEnv;

namespace {

// A window that records what the app sends it. HTML and URLs share one list, so loads keeps the
// order of all page loads. The callback of eval_page_with_result is not called, and the save
// dialog answers nullopt, so no flow here may depend on either.
struct RecordingShell : Shell {
    std::vector<std::string> bar, loads, titles;
    void eval_bar(const std::string& s) override { bar.push_back(s); }
    void eval_page(const std::string&) override {}
    void eval_page_with_result(const std::string&, std::function<void(std::string)>) override {}
    void load_page_html(const std::string& h) override { loads.push_back(h); }
    void load_page_url(const std::string& u) override { loads.push_back(u); }
    void set_title(const std::string& t) override { titles.push_back(t); }
    void expand() override {}
    std::optional<fs::path> save_dialog(const std::string&, const std::string&,
                                        const std::vector<handback::Filter>&) override {
        return std::nullopt;
    }
};

// The order of declaration matters. The HomeAndJob base is built first and goes last, so HOME and
// the job folder outlive the app. The queue and the shell come before app, which therefore is
// destroyed while both still exist.
struct ToolFlow : ::testing::Test, fixture::HomeAndJob {
    std::shared_ptr<EventQueue<Ev>> queue = std::make_shared<EventQueue<Ev>>();
    RecordingShell shell;
    std::unique_ptr<App> app;
    // Both variables are unset so that values from the surrounding environment cannot change the
    // flows. A test that needs one declares its own ScopedEnv, which is undone before these are.
    ScopedEnv host_io{"QY_PERF_HOST_IO", std::nullopt};
    ScopedEnv no_python{"SKY_HANDHELD_PYTHON", std::nullopt};

    void SetUp() override {
        fs::create_directories(job_dir);
        // The job folder has to exist before the app opens it, hence SetUp and not a member
        // initialiser. The two flags put the app in the mode where a finished tool request ends it
        // without a delay.
        app = std::make_unique<App>(queue, Job::open(job_dir), paths::Release{"1.4.2", "0064"}, shell,
                                    App::Flags{.host_request = true, .affinity = true});
    }
    std::string file(const char* name) { return fixture::read_file(job_dir / name); }
    // Runs posted events through the App until one ends it or the time passes.
    bool run_until_exit(std::chrono::milliseconds limit) {
        // Each wait lasts 50 ms at most, so the deadline is checked again even when no event
        // arrives. The first event that returns Exit ends the loop, and events after it in the
        // same batch are dropped. A result of false means that the limit passed.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            queue->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            for (auto& e : queue->take_all())
                if (app->handle(std::move(e)) == Next::Exit) return true;
        }
        return false;
    }
    // This is the latest script sent to the bar, whatever it does, and not necessarily a setStatus
    // call.
    std::string last_status() const { return shell.bar.empty() ? "" : shell.bar.back(); }
};

// The tests compare apply.json byte for byte with this text: status before error, an indent of two
// and no newline at the end. A successful answer has another form, one compact line with a
// newline.
std::string pretty_error(const std::string& text) {
    Json e = Json::object();
    e["status"] = "error";
    e["error"] = text;
    return e.dump(2);
}

}  // namespace

TEST(ToolHandBack, ClosingMessages) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {R"({"mode":"fits","width":4000,"height":3000})", "File read: 4000 x 3000."},
        {R"({"mode":"fits","width":4000})", "File read: 4000 x null."},
        {R"({"mode":"denoise"})", "Noise reduced: the layer is ready."},
        {R"({"mode":"round","rounding":{"summary":"120 stars, rounder by 30 %"}})",
         "Stars rounded \u2014 120 stars, rounder by 30 %"},
        {R"({"mode":"round","rounding":{"summary":"","rounded":90,"stars":120,"before":1.456,"after":1.1}})",
         "Stars rounded: 90 of 120 stars, elongation 1.46 -> 1.10."},
        {R"({"mode":"round"})", "Stars rounded: null of null stars, elongation 0.00 -> 0.00."},
        {R"({"mode":"stars"})", "Stars removed: the starless and stars layers are ready."},
        {R"({"mode":"reference","ra":83.8221,"dec":-5.39111,"stars":57})",
         "Reference solved: RA 83.822 Dec -5.391, 57 stars to align on."},
        {R"({"mode":"reference","ra":"83.8","dec":-5.4,"stars":3})",
         "Reference solved: RA 0.000 Dec -5.400, 3 stars to align on."},
        {R"({"by":"coordinates","used":14,"exact":false})",
         "Placed by its coordinates (14 catalogue stars, both pictures' solutions): too few of its stars show on the "
         "reference to align it by them. Toward the reference's edges a wide lens's solution can be a little off."},
        {R"({"by":"coordinates","used":14,"exact":true})",
         "Placed by its coordinates (14 catalogue stars, both pictures' solutions): too few of its stars show on the "
         "reference to align it by them."},
        {R"({"by":"coordinates","used":"14"})",
         "Placed by its coordinates (\"14\" catalogue stars, both pictures' solutions): too few of its stars show on "
         "the reference to align it by them."},
        {R"({"by":"stars","used":212,"median":0.4149,"p90":1.006})",
         "Aligned on 212 stars: half within 0.41 px, 90 % within 1.01 px."},
        {R"({})", "Aligned on null stars: half within 0.00 px, 90 % within 0.00 px."},
    };
    // The mode decides the message; without one, "by" does, and an empty object ends up at the
    // star alignment. Counts are printed as their JSON text, so a missing one reads null and the
    // text "14" keeps its quotes. Decimals fall back to zero when missing or of the wrong type. A
    // rounding summary that is not empty replaces the figures. The warning about wide lenses needs
    // exact to be false; leaving it out is not enough.
    for (const auto& [in, want] : cases) EXPECT_EQ(handback::closing_message(Json::parse(in)), want) << in;
}

TEST(ToolHandBack, QuitTiming) {
    {
        // The inner block ends this setting before the next one starts, so the two do not overlap.
        ScopedEnv unset("QY_PERF_HOST_IO", std::nullopt);
        // nullopt means that there is no delay: under affinity the app may quit at once. In an
        // ordinary run the closing message stays for kToolQuitDelay.
        EXPECT_EQ(handback::tool_quit_delay(true), std::nullopt);
        EXPECT_EQ(handback::tool_quit_delay(false), handback::kToolQuitDelay);
    }
    ScopedEnv off("QY_PERF_HOST_IO", "0");
    // With the exchange switched off by "0", affinity no longer shortens the wait.
    EXPECT_EQ(handback::tool_quit_delay(true), handback::kToolQuitDelay);
    EXPECT_EQ(handback::kToolQuitDelay, std::chrono::milliseconds(2500));
}

TEST(AlignRequest, FrameOriginsAndRender) {
    const auto parse = [](const char* text) { return parse_align_request(Json::parse(text)); };
    EXPECT_FALSE(parse_align_request(std::nullopt).read);
    EXPECT_FALSE(parse_align_request(std::nullopt).frame);
    auto r = parse(R"({"mode":"reference"})");
    EXPECT_TRUE(r.reference);
    EXPECT_FALSE(r.frame);
    // The mode is compared with its case, so "Reference" is not a reference request.
    EXPECT_FALSE(parse(R"({"mode":"Reference","frame":[0,0,10,10]})").reference);

    r = parse(R"({"frame":[1,2,"x",300,200],"layer_origin":[5,"y"],"reference_origin":[-3.5,7],"render":[4000,3000]})");
    ASSERT_TRUE(r.frame);
    // Entries that are not numbers are dropped before the count is checked: [1,2,"x",300,200]
    // leaves exactly four. An origin is read by position instead, so a bad entry there becomes 0.
    EXPECT_EQ(*r.frame, (std::array<double, 4>{1, 2, 300, 200}));
    EXPECT_EQ(r.layer_origin.x, 5);
    EXPECT_EQ(r.layer_origin.y, 0);
    EXPECT_EQ(r.reference_origin.x, -3.5);
    EXPECT_EQ(r.reference_origin.y, 7);
    ASSERT_TRUE(r.render);
    EXPECT_EQ(*r.render, (std::pair<std::uint64_t, std::uint64_t>{4000, 3000}));

    // A frame needs exactly four numbers with a width and height above zero. Five numbers, a zero
    // height, a negative width and a text all give no frame.
    for (const char* refused : {R"({"frame":[0,0,10,10,5]})", R"({"frame":[0,0,10,0]})", R"({"frame":[0,0,-1,10]})",
                                R"({"frame":"0,0,10,10"})", R"({})"})
        EXPECT_FALSE(parse(refused).frame) << refused;
    // The render size takes two non-negative integers. 4000.0 and 4e3 are parsed as floating-point
    // numbers and refused, although their values are whole.
    for (const char* no_render : {R"({"frame":[0,0,1,1],"render":[4000.0,3000.0]})",
                                  R"({"frame":[0,0,1,1],"render":[4000,-3]})", R"({"frame":[0,0,1,1],"render":[4000]})",
                                  R"({"frame":[0,0,1,1],"render":[4e3,3000]})"})
        EXPECT_FALSE(parse(no_render).render) << no_render;
}

TEST(SolveAsReference, ResultFromTheReport) {
    // Six stars of snap 0 with magnitudes 5, 1, 3, 1, 4 and 2, one too far
    // from its detection, one without a name; objects by kind and magnitude.
    const std::string report =
        R"(<script>var META={"w":100,"h":80}; var CATALOG=[)"
        R"({"n":"Five","v":5,"snap":0,"ra":1,"de":1,"x":1,"y":1,"wx":1,"wy":1},)"
        R"({"n":"OneA","v":1,"snap":0,"ra":2,"de":2,"x":2,"y":2,"wx":2,"wy":2},)"
        R"({"n":"Three","v":3,"snap":0,"ra":3,"de":3,"x":3,"y":3,"wx":3,"wy":3},)"
        R"({"n":"OneB","v":1,"snap":0,"ra":4,"de":4,"x":4,"y":4,"wx":4,"wy":4},)"
        R"({"n":"Four","v":4,"snap":0,"ra":5,"de":5,"x":5,"y":5,"wx":5,"wy":5},)"
        R"({"n":"Two","v":2,"snap":0,"ra":6,"de":6,"x":6,"y":6,"wx":6,"wy":6},)"
        R"({"n":"Far","v":0,"snap":2.5,"ra":7,"de":7,"x":7,"y":7,"wx":7,"wy":7},)"
        R"({"n":"  ","v":0,"snap":0,"ra":8,"de":8,"x":8,"y":8,"wx":8,"wy":8}];)"
        R"( var DSO=[{"k":"NGC","n":"NGC 2","m":2,"x":10,"y":10},{"k":"M","n":"M 9","m":9,"x":20,"y":20},)"
        R"({"k":"IC","n":"IC 1","m":1,"x":30,"y":30},{"k":"M","n":"M none","m":-1,"x":40,"y":40},)"
        R"({"k":"M","n":"M edge","m":1,"x":100,"y":40},{"k":"NGC","n":"NGC unset","x":50,"y":50},)"
        R"({"k":"M","n":"M 3","m":3,"x":60,"y":60}];</script>)";
    const Json solver = Json::parse(
        R"({"solution":{"ra_deg":83.82,"dec_deg":-5.39,"scale_arcsec_px":1.52,"width":100,"height":80}})");
    const Json r = reference_result(report, solver);
    // Of the eight stars seven count: "Far" is too far from its detection, while the nameless one
    // counts but is not listed. Names start with the five brightest stars, equal magnitudes in
    // report order, so "Five" drops out. Four objects follow, Messier first and by magnitude
    // within a kind. The -1 of "M none" sorts after 9, and "M edge" at x = 100 lies outside a
    // width of 100.
    EXPECT_EQ(r.dump(),
              R"({"status":"ok","mode":"reference","ra":83.82,"dec":-5.39,"scale":1.52,"stars":7,)"
              R"("names":["OneA","OneB","Two","Three","Four","M 3","M 9","M none","NGC 2"]})");
    // Without the solver's file: null placement and an unbounded frame.
    const Json bare = reference_result(report, std::nullopt);
    EXPECT_TRUE(bare["ra"].is_null());
    EXPECT_TRUE(bare["scale"].is_null());
    // With no width to test against, "M edge" is accepted. Its magnitude of 1 makes it the first
    // object, at index 5 after the five stars.
    EXPECT_EQ(bare["names"][5], "M edge");
    EXPECT_EQ(reference_result("no data", std::nullopt)["names"], Json::array());
}

TEST_F(ToolFlow, SolveForAlignFromTheCache) {
    fixture::write_test_tiff(job_dir / "input.tif", 40, 30, 16, 7);
    fixture::write_file(job_dir / "preview.html", "<html>cached report</html>");
    fixture::write_file(job_dir / "sorvenna.json", R"({"solution":{"ra_deg":1}})");
    // The key is taken from the job folder while input.tif is in place. The later writes must not
    // change it, or the lookup in solve_for_align would miss the stored entry.
    const auto key = cache::key(job_dir);
    ASSERT_TRUE(key);
    cache::store(job_dir, *key);
    // Another picture's leftovers are cleared before the restore.
    fixture::write_file(job_dir / "preview.html", "<html>other</html>");
    fixture::write_file(job_dir / "camera-meta.json", "{}");
    fixture::write_file(job_dir / "field-constellations.json", "[]");
    std::vector<bool> told;
    const auto report = solve_for_align(Job::open(job_dir), [&](bool reused) { told.push_back(reused); });
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report, "<html>cached report</html>");
    // The callback runs exactly once, and true says that the solution was reused.
    EXPECT_EQ(told, std::vector<bool>{true});
    EXPECT_FALSE(fs::exists(job_dir / "camera-meta.json"));
    EXPECT_FALSE(fs::exists(job_dir / "field-constellations.json"));
}

TEST_F(ToolFlow, AlignWithoutAFrameEndsAtOnce) {
    fixture::write_file(job_dir / "apply.json", "{\"status\":\"ok\"}\n");  // the previous request's answer
    fixture::write_file(job_dir / "align-result.json", "{\"earlier\":true}");
    fixture::write_file(job_dir / "align-request.json", R"({"frame":[0,0,10,0]})");
    app->start_align();
    EXPECT_FALSE(fs::exists(job_dir / "align-request.json"));
    // No event has been handled yet, so the refusal is written before start_align returns and
    // replaces the earlier "ok". The zero height in the request is what makes the frame invalid.
    EXPECT_EQ(file("apply.json"), pretty_error(kNoFrameError));
    // A refusal leaves the detailed result of an earlier request alone; apply.json is the file
    // that carries the error.
    EXPECT_EQ(file("align-result.json"), "{\"earlier\":true}");
    EXPECT_EQ(last_status().find("setStatus"), std::string::npos);  // the splash came last
    EXPECT_NE(std::find(shell.bar.begin(), shell.bar.end(), "setStatus(" + page::js_string(kNoFrameError) + ")"),
              shell.bar.end());
    // Under --affinity with the host exchange on, the app ends at once.
    auto events = queue->take_all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ev::Quit>(events[0]));
}

TEST_F(ToolFlow, AlignWithAFrameStartsTheWorker) {
    fixture::write_file(job_dir / "apply.json", "{\"status\":\"ok\"}\n");
    fixture::write_file(job_dir / "align-request.json", R"({"frame":[0,0,300,200],"render":[300,200]})");
    app->start_align();
    // The old answer has to go before the work starts, otherwise a host waiting for apply.json
    // could take it for the new one.
    EXPECT_FALSE(fs::exists(job_dir / "apply.json"));
    EXPECT_EQ(shell.titles.back(), "Loomstead: Solve and Align to Reference");
    EXPECT_TRUE(run_until_exit(std::chrono::seconds(5)));
    // The worker ran: with no layer in the job folder it answers why.
    const Json answer = Json::parse(file("apply.json"));
    EXPECT_EQ(answer["status"], "error");
    // The start of the message is compared, as the part in brackets gives details of the case.
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("No layer was handed over (")) << answer.dump();
}

TEST_F(ToolFlow, AFinalAnswerSurvivesTheClose) {
    ScopedEnv off("QY_PERF_HOST_IO", "0");
    app->align_done(Json::parse(R"({"status":"ok","mode":"denoise"})"));
    // A success is split over two files: apply.json gets the short status, align-result.json the
    // complete result.
    EXPECT_EQ(file("apply.json"), "{\"status\":\"ok\"}\n");
    EXPECT_EQ(file("align-result.json"), Json::parse(R"({"status":"ok","mode":"denoise"})").dump(2));
    EXPECT_TRUE(queue->take_all().empty());  // the message stays for a while
    // Closing the window while the message is showing must not replace the "ok" already written,
    // which is read again below.
    EXPECT_EQ(app->close_requested(), Next::Exit);
    EXPECT_EQ(file("apply.json"), "{\"status\":\"ok\"}\n");
    // The limit has to exceed the 2500 ms of kToolQuitDelay.
    EXPECT_TRUE(run_until_exit(std::chrono::seconds(4)));  // the quit timer
}

TEST_F(ToolFlow, StarRequestsAnsweredByThisBuild) {
    struct Case {
        const char* request;
        const char* title;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {R"({"mode":"Round"})", "Loomstead: Remove Stars", stars::kStarRemovalAnswer},
        {R"({"mode":"denoise","strength":0.3,"blend":"screen"})", "Loomstead: Reduce Noise", stars::kNoiseAnswer},
        {"not json", "Loomstead: Remove Stars", stars::kStarRemovalAnswer},
        {"[]", "Loomstead: Remove Stars", stars::kStarRemovalAnswer},
        {"", "Loomstead: Remove Stars", stars::kStarRemovalAnswer},
    };
    fixture::write_test_tiff(job_dir / "input.tif", 40, 30, 16, 3);
    // The first request shows that the mode is matched with its case: "Round" is handled as star
    // removal. So are text that is not JSON, a JSON array and an empty file. None of them is
    // reported as a bad request.
    for (const auto& c : cases) {
        fixture::write_file(job_dir / "apply.json", "{\"status\":\"ok\"}\n");
        fixture::write_file(job_dir / "star-request.json", c.request);
        // Each request gets a new App, as the one before has already run to its exit. Queue and
        // shell are shared across the loop, so titles keeps growing and its last entry is the one
        // to check.
        app = std::make_unique<App>(queue, Job::open(job_dir), paths::Release{"1.4.2", "0064"}, shell,
                                    App::Flags{.host_request = true, .affinity = true});
        app->start_stars();
        EXPECT_FALSE(fs::exists(job_dir / "star-request.json"));
        EXPECT_FALSE(fs::exists(job_dir / "apply.json"));
        EXPECT_EQ(shell.titles.back(), c.title);
        EXPECT_TRUE(run_until_exit(std::chrono::seconds(10))) << c.request;
        EXPECT_EQ(file("apply.json"), pretty_error(c.answer)) << c.request;
        EXPECT_FALSE(fs::exists(job_dir / "align-result.json"));
    }
}

TEST_F(ToolFlow, RoundStarsTitleAndSplash) {
    fixture::write_file(job_dir / "star-request.json", R"({"mode":"round","quality":" HIGH "})");
    app->start_stars();
    // The quality is trimmed and its case ignored: " HIGH " is shown as "High".
    EXPECT_EQ(shell.titles.back(), "Loomstead: Round Stars \u00b7 High");
    ASSERT_FALSE(shell.loads.empty());
    EXPECT_NE(shell.loads.back().find("Selected quality: High"), std::string::npos);
    EXPECT_NE(shell.loads.back().find("Analyzing image geometry"), std::string::npos);
    // The outcome is not checked. The loop gives the work time to end before the fixture removes
    // the job folder.
    run_until_exit(std::chrono::seconds(30));
}

TEST(FitsRequest, ReadAsTheHostWritesIt) {
    auto r = parse_fits_request(Json::parse(R"({"path":"","stretch":null,"bayer":"rggb"})"));
    // An empty path is kept as an empty text, apart from a missing one, which gives nullopt at the
    // end of this test.
    EXPECT_EQ(r.path, std::optional<std::string>(""));
    EXPECT_TRUE(r.stretch);
    EXPECT_EQ(r.bayer, "rggb");
    EXPECT_FALSE(r.error);
    // Only a JSON boolean turns the stretch off; any other type keeps it on.
    for (const char* stretch : {R"("no")", R"("false")", R"("yes")", "0", "[]", "{}"}) {
        // Doubled braces are literal ones in fmt, and the single pair takes the JSON value. Text
        // values bring their own quotes.
        r = parse_fits_request(Json::parse(fmt::format(R"({{"path":"/a.fits","stretch":{}}})", stretch)));
        EXPECT_TRUE(r.stretch) << stretch;
        EXPECT_FALSE(r.error) << stretch;
    }
    // A path of the wrong type is the answer, not a default.
    r = parse_fits_request(Json::parse(R"({"path":7})"));
    EXPECT_EQ(r.error, std::optional<std::string>("fits-request.json: path must be a text"));
    r = parse_fits_request(Json::parse(R"({"path":"/a.fits","stretch":false})"));
    EXPECT_FALSE(r.stretch);
    EXPECT_EQ(r.bayer, "auto");
    r = parse_fits_request(std::nullopt);
    EXPECT_FALSE(r.path);
    EXPECT_TRUE(r.stretch);
}

TEST_F(ToolFlow, FitsErrorsReachTheHost) {
    // A FITS header that promises more data than the file holds.
    std::string header;
    for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                   16",
                             "NAXIS   =                    2", "NAXIS1  =                  100",
                             "NAXIS2  =                  100", "END"}) {
        std::string c(card);
        // FITS header cards are 80 characters wide without line ends, so each is padded with
        // blanks.
        c.resize(80, ' ');
        header += c;
    }
    // A FITS header fills whole blocks of 2880 bytes. The six cards take 480 and blanks fill the
    // rest. The header promises 100 x 100 samples of 2 bytes, 20000 bytes, and 100 follow.
    header.resize(2880, ' ');
    fixture::write_file(tmp / "cut.fits", header + std::string(100, '\0'));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", "No file was handed over."},
        {Json{{"path", (tmp / "cut.fits").string()}}.dump(),
         (tmp / "cut.fits").string() + ": That FITS file is shorter than its header says."},
    };
    // One App serves both requests, so start_fits must work again after an earlier request has
    // ended in Exit.
    for (const auto& [request, error] : cases) {
        fixture::write_file(job_dir / "fits-request.json", request);
        app->start_fits();
        EXPECT_FALSE(fs::exists(job_dir / "fits-request.json"));
        EXPECT_EQ(shell.titles.back(), "Loomstead: Load FITS or XISF");
        EXPECT_TRUE(run_until_exit(std::chrono::seconds(5)));
        EXPECT_EQ(file("apply.json"), pretty_error(error));
    }
}
