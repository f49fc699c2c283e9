/*
 * Drives the App through a fake window, so each test can check what the bar, the page and the host
 * are told. Apply and Save as go in as JSON messages; the App answers by asking the page for a
 * baked overlay, and the test decides when, and with what, that request is answered. Results come
 * back through the shared event queue, which has no loop of its own here and moves on when a test
 * drains it or hands an event to the App directly. The host's answer is read from apply.json in
 * the job directory, and deadlines are tested by passing in a later time instead of waiting.
 */
#include <gtest/gtest.h>

#include <thread>

#include "codecs.hpp"
#include "fixtures.hpp"
#include "main/app.hpp"
#include "page.hpp"

using namespace brevant;
namespace fs = std::filesystem;
using fixture::ScopedEnv;

namespace {

// The window as the App sees it, recording what it is asked to do.
struct FakeShell : Shell {
    std::vector<std::string> bar, page, loads, titles;
    // Each script the App wants a result from, with its unanswered callback. A test plays the page
    // by calling `second`, late or not at all if it likes.
    std::vector<std::pair<std::string, std::function<void(std::string)>>> with_result;
    // What the next save dialog returns; left empty, the dialog gives back no path.
    std::optional<fs::path> dialog_answer;
    std::vector<std::string> dialog_filters;
    int expands = 0;
    void eval_bar(const std::string& s) override { bar.push_back(s); }
    void eval_page(const std::string& s) override { page.push_back(s); }
    void eval_page_with_result(const std::string& s, std::function<void(std::string)> done) override {
        // Nothing is answered here, so a bake stays pending until the test calls the callback.
        with_result.emplace_back(s, std::move(done));
    }
    // Fifteen characters are just enough for "<!doctype html>", which tells a built page from a
    // URL without pinning its contents.
    void load_page_html(const std::string& h) override { loads.push_back("html:" + h.substr(0, 15)); }
    void load_page_url(const std::string& u) override { loads.push_back(u); }
    void set_title(const std::string& t) override { titles.push_back(t); }
    void expand() override { ++expands; }
    std::optional<fs::path> save_dialog(const std::string&, const std::string&,
                                        const std::vector<handback::Filter>& f) override {
        // Holds the filters of the latest dialog alone. A test that must prove no dialog opened
        // clears the list itself first.
        dialog_filters.clear();
        for (const auto& x : f) dialog_filters.push_back(x.name);
        return dialog_answer;
    }
};

// The queue and the shell are declared before the App, so they are destroyed after it and outlive
// its use of them.
struct AppFlow : ::testing::Test, fixture::HomeAndJob {
    std::shared_ptr<EventQueue<Ev>> queue = std::make_shared<EventQueue<Ev>>();
    FakeShell shell;
    std::unique_ptr<App> app;
    // Keeps a value from the developer's own environment from starting a save or a page dump in
    // the middle of a test.
    ScopedEnv no_autotest{"BREVANT_AUTOTEST", std::nullopt};
    ScopedEnv no_dump{"BREVANT_DUMP_PAGE", std::nullopt};

    // Leaves the App with the report shown but its load not yet reported. Tests that need a bake
    // to start at once call report_loaded() first.
    void SetUp() override {
        fs::create_directories(job_dir);
        fixture::write_test_tiff(job_dir / "input.tif", 40, 30, 8);
        fixture::write_file(job_dir / "preview.html", "<html><body>report</body></html>");
        app = std::make_unique<App>(queue, Job::open(job_dir), paths::Release{"1.4.2", "0064"}, shell,
                                    App::Flags{.host_request = true});
        app->finish_solve();  // the report is shown
    }
    std::string apply() { return fixture::read_file(job_dir / "apply.json"); }
    // The name matters: a load of another page does not count as the report's.
    void report_loaded() { app->page_loaded("sky://localhost/preview.html"); }
    // Runs the queued events through the App; whether one ended it.
    bool drain() {
        bool exit = false;
        // Handling an event may post another, as a bake result posts Quit, so the queue is taken
        // again until it comes back empty.
        for (auto got = queue->take_all(); !got.empty(); got = queue->take_all())
            for (auto& e : got) exit = app->handle(std::move(e)) == Next::Exit || exit;
        return exit;
    }
};

// A page's answer to a bake: a small PNG in base64 with some opaque pixels, so that the layer is
// not blank.
std::string data_url_of_visible_png() {
    std::vector<std::uint8_t> rgba(20 * 15 * 4, 0);
    // Sixty pixels at 20 a row make the top three rows opaque red; the rest stay transparent.
    for (int i = 0; i < 60; ++i) rgba[std::size_t(i) * 4 + 3] = 255, rgba[std::size_t(i) * 4] = 255;
    const auto png = *codecs::encode_rgba_png(20, 15, rgba);
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b;
    for (std::size_t i = 0; i < png.size(); i += 3) {
        // Packs three bytes into 24 bits, with zeros for bytes past the end. A single last byte
        // 0xFF gives 0xFF0000, whose first two six-bit groups are 63 and 48, so it is written as
        // "/w==".
        const std::uint32_t n = (std::uint32_t(png[i]) << 16) | (i + 1 < png.size() ? png[i + 1] << 8 : 0) |
                                (i + 2 < png.size() ? png[i + 2] : 0);
        b += abc[n >> 18 & 63];
        b += abc[n >> 12 & 63];
        b += i + 1 < png.size() ? abc[n >> 6 & 63] : '=';
        b += i + 2 < png.size() ? abc[n & 63] : '=';
    }
    return "data:image/png;base64," + b;
}

}  // namespace

TEST_F(AppFlow, ApplyWithTheOverlayItself) {
    EXPECT_TRUE(app->preview_shown());
    EXPECT_EQ(shell.loads.back(), "sky://localhost/preview.html");
    EXPECT_EQ(shell.expands, 1);
    report_loaded();
    EXPECT_EQ(app->bar_ipc(R"({"bar":"apply"})"), Next::Stay);
    // The buttons change just before the last bar call, which is the baking status.
    EXPECT_EQ(shell.bar[shell.bar.size() - 2], "setButtons(false,true)");
    ASSERT_EQ(shell.with_result.size(), 1u);
    EXPECT_EQ(shell.with_result[0].first, "window.__skyBakeOverlay ? window.__skyBakeOverlay(true) : 'missing'");
    // Script results arrive as JSON, so the data URL is dumped to gain its quotes.
    shell.with_result[0].second(Json(data_url_of_visible_png()).dump());  // the page's answer
    EXPECT_TRUE(drain());  // BakeResult writes the overlay and posts Quit, which ends the app
    EXPECT_EQ(apply(), "{\"status\":\"ok\"}\n");
    EXPECT_TRUE(fs::exists(job_dir / "overlay.png"));
    // Closing afterwards keeps the host's answer.
    EXPECT_EQ(app->close_requested(), Next::Exit);
    EXPECT_EQ(apply(), "{\"status\":\"ok\"}\n");
}

TEST_F(AppFlow, ABakeWaitsForTheReportsScripts) {
    // Apply pressed while the report still loads: the bake runs once the
    // report's scripts are in, not at once against a page without them.
    app->bar_ipc(R"({"bar":"apply"})");
    // Only the status has changed so far; the page has been asked for nothing.
    EXPECT_TRUE(shell.with_result.empty());
    EXPECT_EQ(shell.bar.back(), "setStatus(\"Baking the annotation layer…\")");
    report_loaded();
    ASSERT_EQ(shell.with_result.size(), 1u);
    EXPECT_EQ(shell.with_result[0].first, "window.__skyBakeOverlay ? window.__skyBakeOverlay(true) : 'missing'");
    report_loaded();  // a second load bakes nothing more
    EXPECT_EQ(shell.with_result.size(), 1u);
}

TEST_F(AppFlow, ABakeForAReportThatNeverLoadsEndsAtTheDeadline) {
    // The host hears back, and a load after the deadline bakes nothing.
    app->bar_ipc(R"({"bar":"apply"})");
    // The clock is an argument, so 46 seconds pass without waiting. No overlay.png exists in the
    // job, so the host gets the error.
    app->after_event(std::chrono::steady_clock::now() + std::chrono::seconds(46));
    EXPECT_EQ(apply(), std::string(R"({"status":"error","error":")") + handback::kNoLayerError + "\"}\n");
    report_loaded();
    EXPECT_TRUE(shell.with_result.empty());
}

// "missing" is what the bake script returns when the page has no bake function. With no
// overlay.png to fall back on, the App answers with an error and still ends.
TEST_F(AppFlow, ApplyWithoutALayerTellsTheHost) {
    report_loaded();
    app->bar_ipc(R"({"bar":"apply"})");
    shell.with_result[0].second("\"missing\"");
    EXPECT_TRUE(drain());
    EXPECT_EQ(apply(), std::string(R"({"status":"error","error":")") + handback::kNoLayerError + "\"}\n");
    EXPECT_EQ(shell.bar.back(), "setStatus(" + page::js_string(handback::kNoLayerError) + ")");
    // Closing must not replace the error already written with a cancel.
    app->close_requested();
    EXPECT_NE(apply().find("\"error\""), std::string::npos);
}

// The deadline falls after 10 seconds and by 46. An overlay.png already in the job then counts as
// the layer, so the host hears ok where the test without one hears an error.
TEST_F(AppFlow, DeadlineAndLateAnswers) {
    report_loaded();
    app->bar_ipc(R"({"bar":"apply"})");
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(app->after_event(now + std::chrono::seconds(10)), Next::Stay);
    EXPECT_FALSE(fs::exists(job_dir / "apply.json"));
    fixture::write_file(job_dir / "overlay.png", "solver's own");
    app->after_event(now + std::chrono::seconds(46));
    EXPECT_EQ(apply(), "{\"status\":\"ok\"}\n");
    // Taking the events here also empties the queue; a Quit left in it would make the later
    // drain() report an exit.
    auto quit = queue->take_all();  // the deadline's end of the app
    ASSERT_EQ(quit.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ev::Quit>(quit[0]));
    // A late data URL still writes its overlay but finishes nothing more.
    shell.with_result[0].second(Json(data_url_of_visible_png()).dump());
    EXPECT_FALSE(drain());
    EXPECT_NE(fixture::read_file(job_dir / "overlay.png"), "solver's own");
    EXPECT_EQ(apply(), "{\"status\":\"ok\"}\n");
}

// The two message channels have different rights: the bar may end the app, while a close request
// or unreadable text from the report changes nothing.
TEST_F(AppFlow, CancelAndWhatTheReportMayPost) {
    EXPECT_EQ(app->page_ipc(R"({"setup":"close"})"), Next::Stay);  // the report cannot close the app
    EXPECT_FALSE(fs::exists(job_dir / "apply.json"));
    EXPECT_EQ(app->page_ipc("not json"), Next::Stay);
    EXPECT_EQ(app->bar_ipc(R"({"bar":"cancel"})"), Next::Exit);
    EXPECT_EQ(apply(), "{\"status\":\"cancel\"}\n");
}

TEST_F(AppFlow, SaveAsThroughTheDialog) {
    // The name has no extension; the chosen format adds it, giving picked.png.
    shell.dialog_answer = tmp / "picked";
    report_loaded();
    app->page_ipc(R"({"cmd":"saveAs","format":"png"})");
    EXPECT_EQ(shell.dialog_filters, (std::vector<std::string>{"PNG", "JPEG", "TIFF"}));
    ASSERT_EQ(shell.with_result.size(), 1u);
    // Save as passes false to the bake script where Apply passes true.
    EXPECT_EQ(shell.with_result[0].first, "window.__skyBakeOverlay ? window.__skyBakeOverlay(false) : 'missing'");
    // Unlike Apply, a save goes ahead without an overlay.
    shell.with_result[0].second("\"missing\"");
    EXPECT_FALSE(drain());  // Save as leaves the app open
    EXPECT_EQ(shell.bar.back(), "setStatus(\"Saving picked.png…\")");
    EXPECT_FALSE(fs::exists(job_dir / "apply.json"));
    // The save thread answers with Ev::Saved.
    for (int i = 0; i < 600; ++i) {
        queue->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        auto got = queue->take_all();
        if (got.empty()) continue;
        ASSERT_TRUE(std::holds_alternative<ev::Saved>(got[0]));
        app->handle(std::move(got[0]));
        break;
    }
    EXPECT_EQ(shell.bar.back(), "setStatus(\"Saved picked.png\")");
    EXPECT_TRUE(fs::exists(tmp / "picked.png"));

    // A save never writes over the picture it is made from (by any name).
    const std::string layer = fixture::read_file(job_dir / "input.tif");
    // The link has another path but leads to the layer, so comparing path texts would not catch
    // it.
    fs::create_symlink(job_dir / "input.tif", tmp / "layer.tif");
    // Drops the finished save's request, so that an empty list below proves no new bake began.
    shell.with_result.clear();
    for (const fs::path& over : {job_dir / "input.tif", tmp / "layer.tif"}) {
        shell.dialog_answer = over;
        app->page_ipc(R"({"cmd":"saveAs","format":"tiff"})");
        EXPECT_EQ(shell.bar.back(), "setStatus(" + page::js_string("Not saved: " + over.string() +
                                                                   " is a file this picture is made from. Choose "
                                                                   "another name.") + ")");
        EXPECT_TRUE(shell.with_result.empty());
    }
    EXPECT_EQ(fixture::read_file(job_dir / "input.tif"), layer);

    fs::remove(job_dir / "input.tif");
    // The dialogs above left their filters here; cleared, the list shows that none opens without a
    // layer.
    shell.dialog_filters.clear();
    app->bar_ipc(R"({"bar":"save"})");
    EXPECT_TRUE(shell.dialog_filters.empty());
    EXPECT_EQ(shell.bar.back(), "setStatus(\"Nothing to save yet. Solve first.\")");
}

TEST_F(AppFlow, ReportLoadedRunsItsScriptsAndArmsTheAutotest) {
    // Both variables are set after SetUp has built the App, so they take effect only because they
    // are read later than its construction.
    ScopedEnv dump("BREVANT_DUMP_PAGE", "1");
    ScopedEnv autotest("BREVANT_AUTOTEST", "save:/tmp/never-written.png");
    app->page_loaded("sky://localhost/other.html");
    EXPECT_TRUE(shell.page.empty());  // only the report's load counts
    app->page_loaded("sky://localhost/preview.html");
    ASSERT_GE(shell.page.size(), 4u);
    EXPECT_TRUE(shell.page[0].starts_with("window.__skyVersion = \"1.4.2 · b0064\";"));
    EXPECT_EQ(shell.page.back(), "(function(){var s=document.getElementById('skyHide');if(s)s.remove();})();");
    EXPECT_EQ(shell.bar.back(), "setHelp(true)");
    const std::string dumped = fixture::read_file(job_dir / "page-test.html");
    EXPECT_TRUE(dumped.starts_with("<html><body>report</body></html><script>"));
    EXPECT_NE(dumped.find("console.log('host', JSON.stringify(m).slice(0, 300))"), std::string::npos);

    const auto now = std::chrono::steady_clock::now();
    // The autotest save is still waiting at 3 seconds and has started by 7. Its bake is never
    // answered, so the path in the variable is not written.
    app->after_event(now + std::chrono::seconds(3));
    EXPECT_TRUE(shell.with_result.empty());
    app->after_event(now + std::chrono::seconds(7));
    ASSERT_EQ(shell.with_result.size(), 1u);
    EXPECT_NE(shell.with_result[0].first.find("(false)"), std::string::npos);  // a Save-as bake
    app->after_event(now + std::chrono::seconds(8));
    EXPECT_EQ(shell.with_result.size(), 1u);  // the slot fires once
}

TEST_F(AppFlow, EventsReachTheViews) {
    app->handle(ev::Gauge{50, "Halfway", "[]"});
    // The guard in the script makes it do nothing on a page that has no gauge.
    EXPECT_EQ(shell.page.back(), "window.setGauge&&setGauge(50,\"Halfway\",\"[]\")");
    app->handle(ev::CacheKey{std::string("k1")});
    EXPECT_EQ(app->cache_key(), "k1");
    app->handle(ev::CacheKey{std::nullopt});
    EXPECT_EQ(app->cache_key(), std::nullopt);
    // A failure replaces the report with a built page, so the preview no longer counts as shown.
    app->handle(ev::Fail{"No star catalogues."});
    EXPECT_FALSE(app->preview_shown());
    // A host waiting on the request hears why.
    EXPECT_EQ(Json::parse(fixture::read_file(job_dir / "apply.json")),
              Json::parse(R"({"status":"error","error":"No star catalogues."})"));
    EXPECT_EQ(shell.loads.back(), "html:<!doctype html>");
    EXPECT_EQ(app->handle(ev::Quit{}), Next::Exit);

    const fs::path record = tmp / "relaunched.txt";
    // The stand-in app records its arguments whole (written, then renamed), so the record is read once it exists.
    fixture::write_script(tmp / "app.sh", "#!/bin/sh\necho \"$@\" > " + record.string() + ".part && mv " +
                                              record.string() + ".part " + record.string() + "\n");
    EXPECT_EQ(app->handle(ev::Relaunch{(tmp / "app.sh").string()}), Next::Exit);
    // The relaunched program runs on its own, so its record is polled for up to 30 seconds.
    for (int i = 0; i < 3000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fixture::read_file(record), "--setup\n");
}

TEST_F(AppFlow, OnlineResultsReloadTheReport) {
    fixture::write_file(job_dir / "field-online.json", R"({"counts":{"gaia":250}})");
    fixture::write_file(job_dir / "field-dsos.json", "[]");
    app->handle(ev::ReloadAfterOnline{});
    const auto& p = shell.page;
    ASSERT_GE(p.size(), 3u);
    // With the report on screen, the new results are fetched into the open page instead of loading
    // it again.
    EXPECT_TRUE(p[p.size() - 3].starts_with("window.__skyOnlineResult && fetch('field-online.json')"));
    EXPECT_EQ(shell.bar[shell.bar.size() - 3], "setButtons(true,true)");
    EXPECT_EQ(shell.bar[shell.bar.size() - 2], "setStatus(\"Solved.  ★ catalogues updated.\")");
    EXPECT_TRUE(shell.bar.back().starts_with("setStatus(\"Solved  ★ "));  // the counts line follows

    // Without the report shown, the report is loaded again.
    app->handle(ev::Splash{"x"});
    shell.loads.clear();
    app->handle(ev::ReloadAfterOnline{});
    EXPECT_EQ(shell.loads, (std::vector<std::string>{"sky://localhost/preview.html"}));
    EXPECT_TRUE(app->preview_shown());

    // A search that reached no catalogue says what happened.
    fixture::write_file(job_dir / "field-online.json",
                        R"({"counts":{"gaia":0},"objects":[],"error":"No network connection: the online catalogues )"
                        R"(could not be reached."})");
    app->handle(ev::ReloadAfterOnline{});
    EXPECT_EQ(shell.bar.back(),
              "setStatus(\"Solved.  ★ No network connection: the online catalogues could not be reached.\")");
    // With no result file there is no reason to quote, so a general message is shown.
    fs::remove(job_dir / "field-online.json");
    app->handle(ev::ReloadAfterOnline{});
    EXPECT_EQ(shell.bar.back(), "setStatus(\"Solved.  ★ The online catalogues could not be searched.\")");
}
