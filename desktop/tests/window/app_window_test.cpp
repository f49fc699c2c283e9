// The App behind the real window: the report's start-up in the page view,
// Apply's and Save as's hand-back through the page's own answers, and a page
// that has no bake.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "harness.hpp"
#include "main/app.hpp"
#include "main/handback.hpp"
#include "main/window/window_mode.hpp"
#include "page.hpp"

namespace brevant {
namespace {

namespace fs = std::filesystem;
using fixture::read_file;
using fixture::write_file;
using testwin::Harness;
using testwin::Json;

class Dialogs final : public platform::Dialogs {
public:
    std::optional<fs::path> answer;
    std::optional<fs::path> select_folder(const std::string&) override { return answer; }
    std::optional<fs::path> open_picture(const std::string&, const std::vector<std::string>&) override {
        return answer;
    }
    std::optional<fs::path> save_file(const std::string&, const std::string&,
                                      const std::vector<platform::FileFilter>&) override {
        return answer;
    }
};

// The App in the window, with the loop's part played by `pump`.
class AppInWindow : public ::testing::Test {
protected:
    void start() {
        h_ = std::make_unique<Harness>(env_.job_dir);
        shell_ = std::make_unique<window::WindowShell>(h_->window(), dialogs_,
                                                       window::WindowShell::Geometry{{1200, 800}, {960, 640}, {}, false});
        app_ = std::make_unique<App>(proxy_, Job::open(env_.job_dir), paths::Release{"1.0", "0001"}, *shell_,
                                     App::Flags{.host_request = true, .autotest = false});
    }
    // Hands the window's reports and the queue's events to the App until
    // `done` holds; false on timeout. Quit is noted, not acted on.
    bool pump(const std::function<bool()>& done, int timeout_ms = 30000) {
        return platform::iterate_until(
            [&] {
                for (; loads_ < h_->loads.size(); ++loads_) app_->page_loaded(h_->loads[loads_]);
                for (; messages_ < h_->page_messages.size(); ++messages_) app_->page_ipc(h_->page_messages[messages_]);
                for (auto& e : proxy_->take_all()) {
                    if (std::holds_alternative<ev::Quit>(e)) quit_ = true;
                    else app_->handle(std::move(e));
                }
                app_->after_event(std::chrono::steady_clock::now());
                return done();
            },
            timeout_ms);
    }
    void copy_report() {
        const auto& r = testwin::Report::get();
        ASSERT_TRUE(r.error.empty()) << r.error;
        fs::copy(r.job, env_.job_dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    fs::path job(const char* name) const { return env_.job_dir / name; }

    fixture::HomeAndJob env_;
    Proxy proxy_ = std::make_shared<EventQueue<Ev>>();
    Dialogs dialogs_;
    std::unique_ptr<Harness> h_;
    std::unique_ptr<window::WindowShell> shell_;
    std::unique_ptr<App> app_;
    std::size_t loads_ = 0, messages_ = 0;
    bool quit_ = false;
};

TEST_F(AppInWindow, ReportShowsOnlyOnceReadyAndApplyHandsBackTheLayers) {
    copy_report();
    start();
    loads_ = h_->loads.size();
    app_->reused();
    // The page view loads the report, covered until the App's start-up ran.
    ASSERT_TRUE(platform::iterate_until([&] { return h_->loads.size() > loads_; }, 20000));
    EXPECT_EQ(h_->loads.back(), "sky://localhost/preview.html");
    EXPECT_EQ(h_->eval("!!document.getElementById('skyHide')"), "true");
    ASSERT_TRUE(pump([&] { return loads_ == h_->loads.size(); }));
    ASSERT_TRUE(pump([&] { return h_->eval("!document.getElementById('skyHide')") == "true"; }));
    EXPECT_EQ(h_->eval("typeof window.__skyBakeOverlay"), "\"function\"");

    // Apply: the page answers true and posts the layers itself.
    h_->bar_messages.clear();
    app_->bar_ipc(R"({"bar":"apply"})");
    ASSERT_TRUE(pump([&] { return quit_; }));
    EXPECT_EQ(read_file(job("apply.json")), "{\"status\":\"ok\"}\n");
    EXPECT_TRUE(fs::exists(job("overlay.png")));
    const auto layers = Json::parse(read_file(job("overlay-layers.json")));
    ASSERT_FALSE(layers["layers"].empty());
    for (const auto& l : layers["layers"]) EXPECT_TRUE(fs::exists(job(l["file"].get<std::string>().c_str())));
}

TEST_F(AppInWindow, SaveAsWritesThePictureThroughTheDialogAndStaysOpen) {
    copy_report();
    start();
    app_->reused();
    ASSERT_TRUE(pump([&] { return h_->eval("!!window.__skyBakeOverlay && !document.getElementById('skyHide')") == "true"; }));
    const fs::path out = env_.tmp / "saved";
    dialogs_.answer = out;  // no extension: the first filter's is added
    app_->present_save_as("png");
    ASSERT_TRUE(pump([&] { return fs::exists(env_.tmp / "saved.png"); }, 60000));
    EXPECT_FALSE(quit_);
    EXPECT_FALSE(fs::exists(job("apply.json")));
}

TEST_F(AppInWindow, APageWithoutBakeGivesTheNoLayerError) {
    fs::create_directories(env_.job_dir);
    fixture::write_test_tiff(job("input.tif"), 64, 48, 8);
    write_file(job("preview.html"), "<!DOCTYPE html><html><body>a report without a bake</body></html>");
    start();
    app_->reused();
    ASSERT_TRUE(pump([&] { return h_->eval("!document.getElementById('skyHide')") == "true"; }));
    // The app's page scripts define the bake on any page; this one has none.
    h_->eval("delete window.__skyBakeOverlay; 0");
    app_->bake(std::nullopt);
    ASSERT_TRUE(pump([&] { return quit_; }));
    EXPECT_EQ(Json::parse(read_file(job("apply.json"))),
              (Json{{"status", "error"}, {"error", handback::kNoLayerError}}));
    EXPECT_FALSE(fs::exists(job("overlay.png")));
}

// While a solve runs, each stage the solve reports shows on the splash as well
// as in the bar, also when the splash has not finished loading.
TEST_F(AppInWindow, SolveStagesShowOnTheSplash) {
    fs::create_directories(env_.job_dir);
    start();
    app_->splash("Solving…");
    const std::string stage = "Solving with UCAC4 (2/3)…";
    app_->handle(ev::Status{stage});
    ASSERT_TRUE(pump([&] { return h_->eval("document.getElementById('sm').textContent") == page::js_string(stage); }));
}

// The App's first scripts reach the real bar even when they come before the
// bar's page has loaded, as at the first event (the setup page here, the
// reopened picture of the solve cache elsewhere).
TEST(AppStartUp, FirstScriptsReachTheBar) {
    fixture::HomeAndJob env;
    fs::create_directories(env.job_dir);
    platform::WindowSpec spec;
    spec.title = "Loomstead 1.0 · b0001";
    spec.bar_html = page::bar_html("1.0 · b0001");
    spec.page_html = page::splash_html_sub("1.0 (build 0001)", std::nullopt, "Solving…");
    std::vector<std::string> bar, loads;
    platform::WindowEvents events;
    events.bar_message = [&](std::string m) { bar.push_back(std::move(m)); };
    events.page_loaded = [&](std::string url) { loads.push_back(std::move(url)); };
    auto w = platform::open_window(spec, std::move(events));
    Dialogs dialogs;
    window::WindowShell shell(*w, dialogs, window::WindowShell::Geometry{{1200, 800}, {960, 640}, {}, false});
    Proxy proxy = std::make_shared<EventQueue<Ev>>();
    App app(proxy, Job::open(env.job_dir), paths::Release{"1.0", "0001"}, shell, App::Flags{});
    app.show_setup(2);  // at once, before either view has loaded
    ASSERT_TRUE(platform::iterate_until([&] { return !loads.empty(); }, 20000));
    w->eval_bar("window.ipc.postMessage(JSON.stringify([document.getElementById('status').textContent,"
                "document.getElementById('name').textContent, document.getElementById('apply').disabled]))");
    ASSERT_TRUE(platform::iterate_until([&] { return !bar.empty(); }, 20000));
    EXPECT_EQ(Json::parse(bar.back()), (Json{"Loomstead is ready.", "Loomstead: Setup", true}));
}

}  // namespace
}  // namespace brevant
