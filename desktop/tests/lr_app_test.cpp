// The Lightroom window's App against a recording double of the window: the
// commands the pages post (with the views that may send them), the view
// state the pages are told, the runs' generation numbers, the close and the
// export with its bake.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "lr_app/app.hpp"
#include "codecs.hpp"
#include "page.hpp"

namespace brevant {
namespace {

namespace fs = std::filesystem;
using lr_app::App;
using lr_app::StartState;

// Records every script and call; answers the dialogs from queues.
class RecordingHost final : public lr_app::Host {
public:
    void eval_panel(const std::string& s) override { panel.push_back(s); }
    void eval_canvas(const std::string& s) override { canvas.push_back(s); }
    void eval_canvas_with_result(const std::string& s, std::function<void(std::string)> done) override {
        canvas.push_back(s);
        pending_result = std::move(done);
    }
    void load_panel(const std::string& url) override { panel_loads.push_back(url); }
    void load_canvas(const std::string& url) override { canvas_loads.push_back(url); }
    void set_title(const std::string& t) override { title = t; }
    void set_level(int l) override { level = l; }
    void focus() override {}
    void set_content_size(double w, double h) override { size = {w, h}; }
    void move(double x, double y) override { at = {x, y}; }
    Content content() const override { return {1000, 700, 1}; }
    std::optional<Screen> current_screen() const override { return Screen{{0, 0, 1}, 2560, 1440}; }
    void place_views(const lr_app::Rect& p, const lr_app::Rect& c) override { rects = {p, c}; }
    std::vector<fs::path> open_files(const std::string& t, const lr_app::DialogFilter& f) override {
        dialogs.push_back(t + " | " + f.name);
        return {};
    }
    std::optional<fs::path> open_file(const std::string& t, const lr_app::DialogFilter&) override {
        dialogs.push_back(t);
        return std::nullopt;
    }
    std::optional<fs::path> choose_folder(const std::string& t) override {
        dialogs.push_back(t);
        return folder;
    }
    std::optional<fs::path> save_file(const std::string& t, const std::string& name,
                                      const std::vector<lr_app::DialogFilter>&,
                                      const lr_app::SaveRefusal& refuse) override {
        dialogs.push_back(t + " | " + name);
        save_refusal = refuse;
        return save_to;
    }
    bool ask(const lr_app::Question& q) override {
        questions.push_back(q);
        return answer_yes;
    }

    bool panel_ran(const std::string& part) const { return ran(panel, part); }
    bool canvas_ran(const std::string& part) const { return ran(canvas, part); }
    static bool ran(const std::vector<std::string>& v, const std::string& part) {
        for (const auto& s : v)
            if (s.find(part) != std::string::npos) return true;
        return false;
    }
    void clear() { panel.clear(), canvas.clear(), dialogs.clear(); }

    std::vector<std::string> panel, canvas, panel_loads, canvas_loads, dialogs;
    std::function<void(std::string)> pending_result;
    std::string title;
    int level = -1;
    std::pair<double, double> size{0, 0}, at{0, 0};
    lr_app::PaneRects rects;
    std::optional<fs::path> folder, save_to;
    lr_app::SaveRefusal save_refusal;
    std::vector<lr_app::Question> questions;
    bool answer_yes = false;
};

struct Window {
    fixture::HomeAndJob env;
    fixture::ScopedEnv autotest{"BREVANT_AUTOTEST", "1"};
    RecordingHost host;
    lr_app::Proxy proxy = std::make_shared<EventQueue<lr_app::Ev>>();
    std::vector<std::string> focus_calls;
    std::shared_ptr<lr_app::UiShared> ui;
    std::unique_ptr<App> app;

    // `named`: the window serves a job folder named on the command line (the
    // plug-in's); otherwise a bare start made the job for its picture.
    explicit Window(bool with_photo = true, StartState state = StartState::OpenPicture, bool named = true,
                    bool edit_in = false) {
        fs::create_directories(env.job_dir);
        if (with_photo) fixture::write_test_tiff(env.job_dir / "input.tif", 64, 48, 16);
        lr_app::WindowStart start{Job::open(env.job_dir)};
        start.state = state;
        start.job_named = named;
        start.job_owned = !named;
        start.request = {{"source_path", (env.tmp / "M31.final.tif").string()}, {"edit_in", edit_in}};
        ui = std::make_shared<lr_app::UiShared>(env.job_dir, std::span<const std::uint8_t>());
        app = std::make_unique<App>(proxy, paths::Release{"2.1.0", "0042"}, std::move(start), host, ui,
                                    window_size::Size{1600, 1000}, window_size::Size{720, 520});
        lr_app::Services s;
        s.focus_host = [this] { focus_calls.push_back("focus"); };
        s.relaunch = [](const fs::path&) {};
        s.open_url = [this](const std::string& u) -> std::expected<void, std::string> {
            focus_calls.push_back("url " + u);
            return {};
        };
        s.open_with_system = [](const fs::path&) { return false; };
        s.install_lightroom_plugin = [] { return std::expected<std::string, std::string>("installed"); };
        s.end_children = [] {};
        app->set_services(s);
    }
    bool ipc(bool from_canvas, const std::string& body) { return app->handle_ipc(from_canvas, body); }
    // Handles every queued event (of the workers the test started).
    void pump(int timeout_ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!app->exit_requested() && std::chrono::steady_clock::now() < end) {
            auto events = proxy->take_all();
            if (events.empty()) {
                proxy->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
                continue;
            }
            for (auto& e : events) app->handle(std::move(e));
            if (!app->busy) break;
        }
    }
    fs::path file(const std::string& name) const { return env.job_dir / name; }
};

TEST(LrCommands, SendersAndKeysDecideWhatRuns) {
    Window w;
    w.app->open_loomstead("stars", "main");
    EXPECT_EQ(w.host.title, "Loomstead: M31.final.tif");
    ASSERT_FALSE(w.host.panel_loads.empty());
    EXPECT_EQ(w.host.panel_loads.back(), "sky://localhost/__ui/panel.html");
    EXPECT_EQ(w.host.canvas_loads.back(), "sky://localhost/__ui/canvas.html");

    struct Case {
        bool from_canvas;
        std::string body;
        bool closes;
        std::string why;
    } ignored[] = {
        {false, "not json", false, "not JSON"},
        {false, R"({"cmd":"tiny"})", false, "4 characters"},
        {false, R"({"cmd":"aaaaaaaaaaaaaaaaaaa"})", false, "19 characters"},
        {true, R"({"cmd":"roundRun","options":{}})", false, "the canvas sends no roundRun"},
        {false, R"({"cmd":"togglePanel"})", false, "the panel has its own button, never this message"},
        {false, R"({"cmd":"fitsConvert","files":["/etc/passwd"]})", false, "no page starts a conversion"},
        {true, R"({"cmd":"fitsConvert","files":["/etc/passwd"]})", false, "no page starts a conversion"},
        {true, R"({"cmd":"cancel"})", false, "cancel comes from the panel only"},
        {true, R"({"cmd":"starLookup","id":"s1","ra":"10","dec":5})", false, "ra as text"},
        {false, R"({"setup":"install"})", false, "install outside the setup view"},
    };
    for (const auto& c : ignored) {
        w.host.clear();
        EXPECT_EQ(w.ipc(c.from_canvas, c.body), c.closes) << c.why;
        EXPECT_TRUE(w.host.panel.empty() && w.host.canvas.empty()) << c.why << ": " << c.body;
        EXPECT_FALSE(w.app->panel_hidden) << c.why;
    }
    EXPECT_FALSE(fs::exists(w.file("apply.json")));

    // The canvas's own button hides the panel and lays the views out again.
    EXPECT_FALSE(w.ipc(true, R"({"cmd":"togglePanel"})"));
    EXPECT_TRUE(w.app->panel_hidden);
    EXPECT_DOUBLE_EQ(w.host.rects.panel.width, 0);
    EXPECT_DOUBLE_EQ(w.host.rects.canvas.width, 1000);

    // Strengths are clamped; the editor is not shown, so only the canvas page hears.
    w.host.clear();
    EXPECT_FALSE(w.ipc(false, R"({"cmd":"setStrengths","roundStrength":1.7,"masterOpacity":-2})"));
    EXPECT_DOUBLE_EQ(w.app->round_strength, 1.0);
    EXPECT_DOUBLE_EQ(w.app->master_opacity, 0.0);
    EXPECT_TRUE(w.host.canvas_ran("updateCanvas("));
    EXPECT_FALSE(w.host.canvas_ran("__qySetMasterOpacity"));

    // switchCanvas without a target means "image": nothing while the editor is not shown.
    w.host.clear();
    EXPECT_FALSE(w.ipc(false, R"({"cmd":"switchCanvas"})"));
    EXPECT_TRUE(w.host.canvas.empty());
    EXPECT_FALSE(w.app->pending_export);

    // The folder dialog answers the panel with the path as a script string.
    w.host.folder = fs::path("/tmp/out \"x\"");
    EXPECT_FALSE(w.ipc(false, R"({"cmd":"fitsPickFolder"})"));
    EXPECT_TRUE(w.host.panel_ran("setFitsOutDir(\"/tmp/out \\\"x\\\"\")"));
    EXPECT_FALSE(w.ipc(true, R"({"cmd":"fitsPickFiles"})"));
    EXPECT_EQ(w.host.dialogs.back(), "Open FITS or XISF Files | FITS / XISF");

    // {"setup":"close"} wins over "cmd" and writes nothing.
    EXPECT_TRUE(w.ipc(false, R"({"setup":"close","cmd":"cancel"})"));
    EXPECT_FALSE(fs::exists(w.file("apply.json")));
    // Cancel writes the hand-back and closes.
    EXPECT_TRUE(w.ipc(false, R"({"cmd":"cancel"})"));
    const auto apply = job::read_json(w.file("apply.json"));
    ASSERT_TRUE(apply);
    EXPECT_EQ(job::compact(*apply), R"({"status":"error","error":"Cancelled by user.","code":"cancelled"})");
}

// A TIFF handed to the running window gets a job of its own and is never
// overwritten: its export goes to a free "-QY-Edited" name beside it.
TEST(LrOpen, AFileHandedOverIsNotOverwritten) {
    Window w;
    w.app->open_loomstead("stars", "main");
    const fs::path photo = w.env.tmp / "photo.tif";
    fixture::write_test_tiff(photo, 40, 30, 16, 3);
    w.app->handle(lr_app::ev::OpenFile{photo});
    EXPECT_NE(w.app->job.dir, w.env.job_dir);
    EXPECT_EQ(w.ui->slot.get(), w.app->job.dir);
    EXPECT_EQ(w.app->request.value("output_path", ""), (w.env.tmp / "photo-QY-Edited.tif").string());
    EXPECT_FALSE(w.app->edit_in);
    EXPECT_EQ(job::read_json(w.app->job.file("lr-request.json"))->value("edit_in", true), false);
    EXPECT_EQ(w.host.title, "Loomstead: photo.tif");
    EXPECT_TRUE(w.app->has_photo);
    // A file that cannot be opened shows the setup page with the reason.
    w.host.clear();
    w.app->handle(lr_app::ev::OpenFile{w.env.tmp / "missing.tif"});
    EXPECT_EQ(w.host.canvas_loads.back(), "sky://localhost/__ui/setup.html");
    EXPECT_TRUE(w.host.canvas_ran("setSetupMsg("));
}

TEST(LrOpen, ADayOfOpeningPicturesLeavesNoFoldersOrScratchBehind) {
    Window w;
    w.app->open_loomstead("stars", "main");
    const fs::path root = paths::lightroom_job();
    const auto open_folders = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; ++it)
            n += it->path().filename().string().starts_with("open-");
        return n;
    };
    for (int i = 0; i < 6; ++i) {
        const fs::path photo = w.env.tmp / fmt::format("night-{}.tif", i);
        fixture::write_test_tiff(photo, 40, 30, 16, unsigned(i));
        w.app->handle(lr_app::ev::OpenFile{photo});
        ASSERT_EQ(w.app->job.dir.parent_path(), root);
        EXPECT_EQ(open_folders(), 1u) << "after picture " << i;  // the one on show
    }
    // A run still under way keeps its folder until the window ends.
    w.app->running = true;
    fixture::write_test_tiff(w.env.tmp / "last.tif", 40, 30, 16);
    w.app->handle(lr_app::ev::OpenFile{w.env.tmp / "last.tif"});
    EXPECT_EQ(open_folders(), 2u);
    // Scratch that a run cut short by the window's end leaves.
    fixture::write_file(w.app->job.file("round-in.f32"), "xxxx");
    fs::create_directories(w.app->job.file("denoise-stage"));
    w.app->finish();
    EXPECT_EQ(open_folders(), 0u);

    // The plug-in's own folder stays with its hand-back; only the scratch goes.
    Window named;
    fixture::write_file(named.file("round-in.f32"), "xxxx");
    fs::create_directories(named.file("denoise-stage"));
    fixture::write_file(named.file("denoise-stage") / "input.tif", "x");
    fixture::write_file(named.file("apply.json"), "{}");
    named.app->finish();
    EXPECT_FALSE(fs::exists(named.file("round-in.f32")));
    EXPECT_FALSE(fs::exists(named.file("denoise-stage")));
    EXPECT_TRUE(fs::exists(named.file("apply.json")));
    EXPECT_TRUE(fs::exists(named.file("input.tif")));
}

// Pictures that other starts offer: only a window a bare start opened takes
// one, and only when nothing would be lost or its user agrees to drop it.
TEST(LrOpen, AnOfferedPictureGoesOnlyToAFreeWindowOfABareStart) {
    const auto offered = [](Window& w, const std::string& name) {
        const fs::path photo = w.env.tmp / name;
        fixture::write_test_tiff(photo, 40, 30, 16, 3);
        return photo;
    };
    // Windows that serve a job never take one, and ask nothing.
    for (const bool edit_in : {false, true}) {
        Window w(true, StartState::OpenPicture, !edit_in, edit_in);
        w.app->open_loomstead("stars", "main");
        EXPECT_FALSE(w.app->takes_pictures()) << edit_in;
        EXPECT_FALSE(w.app->take_offered_picture(offered(w, "B.tif"))) << edit_in;
        EXPECT_EQ(w.app->job.dir, w.env.job_dir);
        EXPECT_TRUE(w.host.questions.empty());
    }

    struct Case {
        const char* what;
        std::function<void(App&)> state;
        bool asked, yes, taken;
    } cases[] = {
        {"nothing under way or staged", [](App&) {}, false, false, true},
        {"staged Round Stars, kept", [](App& a) { a.has_round = true; }, true, false, false},
        {"staged annotations, dropped", [](App& a) { a.has_annotation = true; }, true, true, true},
        {"an export writing", [](App& a) { a.running = true, a.work = lr_app::Work::Export; }, false, true, false},
        {"a FITS import converting", [](App& a) { a.running = true, a.work = lr_app::Work::FitsImport; }, false, true,
         false},
        {"a set-up installing", [](App& a) { a.setup_running = true; }, false, true, false},
    };
    for (const auto& c : cases) {
        Window w(true, StartState::OpenPicture, false);
        w.app->open_loomstead("stars", "main");
        ASSERT_TRUE(w.app->takes_pictures());
        c.state(*w.app);
        w.host.answer_yes = c.yes;
        EXPECT_EQ(w.app->take_offered_picture(offered(w, "B.tif")), c.taken) << c.what;
        EXPECT_EQ(w.host.questions.size(), c.asked ? 1u : 0u) << c.what;
        EXPECT_EQ(w.app->job.dir != w.env.job_dir, c.taken) << c.what;
        EXPECT_EQ(w.host.title, c.taken ? "Loomstead: B.tif" : "Loomstead: M31.final.tif") << c.what;
        if (c.asked) {
            const auto& q = w.host.questions[0];
            EXPECT_EQ(q.title, "Drop the staged work?");
            EXPECT_EQ(q.text, "Open B.tif here and drop the work on M31.final.tif?");
            EXPECT_TRUE(q.detail.starts_with("Not applied yet: ")) << q.detail;
        }
        if (c.taken) EXPECT_FALSE(w.app->has_round || w.app->has_annotation) << c.what;
    }
}

// A run under way when the user drops it for another picture stops, and its
// result, coming late, stays with the picture it was made from.
TEST(LrOpen, ARunsResultNeverReachesTheNextPicture) {
    Window w(true, StartState::OpenPicture, false);
    w.app->open_loomstead("stars", "main");
    w.app->set_busy_ui(true, "Running Round Stars…", "step", 40, "[]");
    w.app->work = lr_app::Work::RoundStars;
    const std::uint64_t run = w.app->run_generation();
    const fs::path photo = w.env.tmp / "small.tif";
    fixture::write_test_tiff(photo, 40, 30, 16, 3);
    w.host.answer_yes = true;
    ASSERT_TRUE(w.app->take_offered_picture(photo));
    ASSERT_EQ(w.host.questions.size(), 1u);
    EXPECT_NE(w.host.questions[0].detail.find("Round Stars (still running)"), std::string::npos);
    EXPECT_FALSE(w.app->running);
    EXPECT_EQ(job::compact(*job::read_json(w.env.job_dir / "apply.json")), R"({"status":"cancel"})");
    // The big picture's folder stays while its run may still write there.
    EXPECT_TRUE(fs::exists(w.env.job_dir / "input.tif"));
    w.host.clear();
    w.app->handle(lr_app::ev::Progress{"round", "late", "[]", 90, run});
    w.app->handle(lr_app::ev::RoundDone{Json{{"rounding", {{"summary", "46 of 60 stars rounded."}}}}, run});
    EXPECT_FALSE(w.app->has_round);
    EXPECT_FALSE(w.app->running);
    EXPECT_FALSE(w.host.panel_ran("46 of 60"));
    EXPECT_FALSE(fs::exists(w.app->job.file("starless.tif")));

    // Without a run, a picture switch still leaves every earlier run behind.
    const std::uint64_t before = w.app->run_generation();
    fixture::write_test_tiff(w.env.tmp / "third.tif", 40, 30, 16, 4);
    w.app->handle(lr_app::ev::OpenFile{w.env.tmp / "third.tif"});
    EXPECT_NE(w.app->run_generation(), before);
}

// The exchange with the listener: the window claims an offer, answers it
// once, and leaves one alone that the start has given up on.
TEST(LrOpen, OffersAreClaimedAndAnsweredOnce) {
    Window w(true, StartState::OpenPicture, false);
    w.app->open_loomstead("stars", "main");
    const fs::path photo = w.env.tmp / "B.tif";
    fixture::write_test_tiff(photo, 40, 30, 16, 3);

    auto withdrawn = std::make_shared<platform::PictureOffer>(photo);
    withdrawn->withdraw();
    w.app->handle(lr_app::ev::OpenFile{photo, withdrawn});
    EXPECT_EQ(w.app->job.dir, w.env.job_dir);

    for (const bool staged : {true, false}) {
        w.app->has_round = staged;
        auto offer = std::make_shared<platform::PictureOffer>(photo);
        bool claimed = false, taken = !staged;
        std::thread start([&] { taken = offer->await(std::chrono::hours(1), [&] { claimed = true; }); });
        w.app->handle(lr_app::ev::OpenFile{photo, offer});
        start.join();
        EXPECT_TRUE(claimed);
        EXPECT_EQ(taken, !staged);  // the user keeps the staged work: the start opens its own window
        offer->answer(staged);      // a second answer changes nothing
    }
}

TEST(LrCommands, OverlayRevisionNeverReturnsToZero) {
    Window w;
    w.app->overlay_rev = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(w.app->bump_overlay_rev(), 1u);
    EXPECT_EQ(w.app->bump_overlay_rev(), 2u);
}

TEST(LrSetup, OneInstallAtATimeAndOnlyOnTheSetupView) {
    Window w(false, StartState::SetupNeeded);
    w.app->show_setup("ask");
    EXPECT_EQ(w.host.title, "Loomstead: Setup");
    EXPECT_EQ(w.host.size, (std::pair<double, double>{640, 540}));
    EXPECT_EQ(w.host.canvas_loads.back(), "sky://localhost/__ui/setup.html");
    w.app->setup_running = true;  // a setup thread is under way
    w.host.clear();
    EXPECT_FALSE(w.ipc(true, R"({"setup":"install"})"));
    EXPECT_TRUE(w.host.canvas.empty());
    w.app->show_setup("ready");
    EXPECT_EQ(w.host.title, "Loomstead");
    // The setup page's settings button opens the window's settings view.
    w.ipc(true, R"({"setup":"settings"})");
    EXPECT_EQ(w.app->start_state, StartState::OpenPicture);
    EXPECT_EQ(w.host.size, (std::pair<double, double>{1600, 1000}));
}

// The window reopened while a run goes on (a picture that could not be opened
// leaves the setup page up, and its settings button reopens the window) still
// counts the run: a second run is refused, the reloaded panel shows the run's
// bar, and the run's own result ends both.
TEST(LrOpen, AReopenedWindowKeepsTheRunUnderWay) {
    Window w;
    w.app->open_loomstead("stars", "main");
    w.app->set_busy_ui(true, "Running Round Stars…", "Analyzing image geometry…", 30, "[]");
    w.app->work = lr_app::Work::RoundStars;
    const std::uint64_t run = w.app->run_generation();
    w.app->show_setup("ready");
    w.ipc(true, R"({"setup":"settings"})");
    ASSERT_EQ(w.app->start_state, StartState::OpenPicture);
    ASSERT_TRUE(w.app->running);
    EXPECT_EQ(w.app->unapplied_work(), std::vector<std::string>{"Round Stars (still running)"});
    w.host.clear();
    w.app->start_round_run(Json::object());  // refused: no second run, no new bar
    EXPECT_EQ(w.app->run_generation(), run);
    EXPECT_FALSE(w.host.panel_ran("setBusy(true"));
    w.app->handle(lr_app::ev::PanelLoaded{"sky://localhost/__ui/panel.html"});
    EXPECT_TRUE(w.host.panel_ran("setBusy(true,30.0,\"Analyzing image geometry…\""));
    w.app->handle(lr_app::ev::RoundDone{Json{{"rounding", {{"summary", "Rounded 120 stars."}}}}, run});
    EXPECT_FALSE(w.app->running);
    EXPECT_FALSE(w.app->busy);
    EXPECT_TRUE(w.app->has_round);
    w.host.clear();
    w.app->handle(lr_app::ev::PanelLoaded{"sky://localhost/__ui/panel.html"});
    EXPECT_FALSE(w.host.panel_ran("setBusy(true"));
}

TEST(LrEvents, StaleRunResultsAreDropped) {
    Window w;
    w.app->open_loomstead("stars", "main");
    const std::uint64_t before = w.app->run_generation();
    w.app->cancel_engine_run();
    EXPECT_EQ(job::compact(*job::read_json(w.file("apply.json"))), R"({"status":"cancel"})");
    EXPECT_NE(w.app->run_generation(), before);
    w.host.clear();
    // The cancelled run's late result, then a progress report of it.
    w.app->handle(lr_app::ev::RoundDone{Json{{"ok", true}}, before});
    w.app->handle(lr_app::ev::Progress{"round", "late", "[]", 50, before});
    EXPECT_FALSE(w.app->has_round);
    EXPECT_FALSE(w.app->running);
    EXPECT_TRUE(w.host.panel.empty());
    // The run in force is handled.
    w.app->handle(lr_app::ev::RoundDone{Json{{"rounding", {{"summary", "Rounded 120 stars."}}}}, w.app->run_generation()});
    EXPECT_TRUE(w.app->has_round);
    EXPECT_TRUE(w.host.panel_ran("setDoneBanner(\"Rounded 120 stars.\")"));
}

TEST(LrEvents, HandlerArms) {
    Window w;
    w.app->open_loomstead("stars", "main");
    w.host.clear();
    w.app->handle(lr_app::ev::Status{"Solving with ucac4 (1/2)…", w.app->run_generation()});
    EXPECT_TRUE(w.host.panel_ran("setBusy(true,35.0,"));
    EXPECT_TRUE(w.host.canvas_ran("setCanvasProgress(true,\"Plate Solving Image…\",35.0,"));
    w.app->handle(lr_app::ev::Progress{"round", "step", "[]", 15, w.app->run_generation()});
    EXPECT_TRUE(w.host.panel_ran("setBusy(true,15.0,\"step\",\"[]\")"));
    w.host.clear();
    w.app->handle(lr_app::ev::SetupStep{3, "done", std::nullopt});
    EXPECT_TRUE(w.host.canvas_ran("window.setStep&&setStep(3,'done',null)"));
    // A look-up's answer is data: it reaches the page re-serialised, or as null.
    w.app->handle(lr_app::ev::StarDistanceResult{"s1", R"({"d": 1.5, "n": "</script>"})"});
    EXPECT_TRUE(w.host.canvas_ran(R"(__skyStarDistanceResult("s1",{"d":1.5,"n":"<\/script>"}))"));
    w.app->handle(lr_app::ev::StarDistanceResult{"s2", "0);alert(1"});
    EXPECT_TRUE(w.host.canvas_ran(R"(__skyStarDistanceResult("s2",null))"));
    // The start-up level ends.
    w.app->handle(lr_app::ev::EndFloat{});
    EXPECT_EQ(w.host.level, 0);
    // Panel loads of other pages do nothing.
    w.host.clear();
    w.app->handle(lr_app::ev::PanelLoaded{"about:blank"});
    EXPECT_TRUE(w.host.panel.empty());
    w.app->handle(lr_app::ev::PanelLoaded{"sky://localhost/__ui/panel.html"});
    EXPECT_TRUE(w.host.panel_ran("syncLoomsteadState("));
}

TEST(LrClose, CloseWritesTheCancelUnlessAnErrorOtherThanAFailedApplyStands) {
    {
        Window w;
        w.app->close_requested();
        EXPECT_TRUE(w.app->exit_requested());
        EXPECT_EQ(job::read_json(w.file("apply.json"))->value("code", ""), "cancelled");
        EXPECT_EQ(w.focus_calls, std::vector<std::string>{"focus"});
    }
    {
        Window w;
        fixture::write_file(w.file("apply.json"), R"({"status":"error","error":"boom"})");
        w.app->close_requested();
        EXPECT_EQ(fixture::read_file(w.file("apply.json")), R"({"status":"error","error":"boom"})");
    }
    {
        // Apply failed, then the user closed: the host hears of the cancel,
        // not of the old failure again.
        Window w;
        w.app->apply_error = "disk full";
        fixture::write_file(w.file("apply.json"), R"({"status":"error","error":"disk full","code":"save_failed"})");
        w.app->close_requested();
        EXPECT_EQ(job::read_json(w.file("apply.json"))->value("code", ""), "cancelled");
    }
}

TEST(LrView, SummaryLineAndCanvasState) {
    Window w;
    w.app->open_loomstead("stars", "main");
    fixture::write_file(w.file("lr-metadata.json"),
                        R"({"plate_solved":true,"ra_hms":"00:42:44","dec_dms":"+41:16:09","fov":"3.1° × 2.1°",)"
                        R"("constellations_str":"Andromeda","objects":["","M 31","M 32","M 110","NGC 206"]})");
    EXPECT_EQ(App::solve_summary_line(w.app->job),
              "RA 00:42:44 · Dec +41:16:09 · FOV 3.1° × 2.1° · Andromeda · M 31, M 32, M 110");
    struct Case {
        const char* text;
        const char* opacity;
    } cases[] = {{"35", "\"overlayOpacity\":0.35"}, {"250", "\"overlayOpacity\":1.0"}, {"-5", "\"overlayOpacity\":0.0"},
                 {"abc", "\"overlayOpacity\":1.0"}, {nullptr, "\"overlayOpacity\":1.0"}};
    for (const auto& c : cases) {
        fs::remove(w.file("overlay-opacity.txt"));
        if (c.text) fixture::write_file(w.file("overlay-opacity.txt"), c.text);
        w.host.clear();
        w.app->sync_canvas_state(false, false, std::nullopt);
        ASSERT_EQ(w.host.canvas.size(), 1u);
        EXPECT_NE(w.host.canvas[0].find(c.opacity), std::string::npos) << (c.text ? c.text : "(none)") << w.host.canvas[0];
    }
    // While the editor is shown the canvas state is not sent, the editor's scripts are.
    w.app->annotate_view = true;
    w.host.clear();
    w.app->sync_canvas_state(false, false, std::nullopt);
    w.app->sync_preview_master_opacity_js();
    ASSERT_EQ(w.host.canvas.size(), 1u);
    EXPECT_EQ(w.host.canvas[0], "window.__qySetMasterOpacity&&window.__qySetMasterOpacity(1.0000)");
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                                (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += k[(n >> 18) & 63];
        out += k[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? k[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? k[n & 63] : '=';
    }
    return out;
}

// The editor's answer to the bake: a PNG data URL of a half-transparent overlay.
std::string overlay_data_url() {
    const std::vector<std::uint8_t> rgba(64 * 48 * 4, 128);
    return "data:image/png;base64," + base64(*codecs::encode_rgba_png(64, 48, rgba));
}

// An export with Round Stars in force (the star-removal tool's two layers on
// disk) and an edited annotation: the bake, then the picture beside the
// source, lr-metadata.json, apply.json "ok" last, and the end of the app.
TEST(LrExport, ApplyAfterAFailedReduceNoiseHandsBackTheRoundedPicture) {
    Window w;
    w.app->open_loomstead("stars", "main");
    fixture::write_test_tiff(w.file("starless.tif"), 64, 48, 16, 1);
    fixture::write_test_tiff(w.file("stars.tif"), 64, 48, 16, 2);
    w.app->has_round = true;
    w.ipc(false, R"({"cmd":"noiseRun","options":{"noiseStrength":1}})");
    w.pump();
    EXPECT_FALSE(fs::exists(w.file("denoise-stage")));
    EXPECT_FALSE(w.app->busy);
    w.ipc(false, R"({"cmd":"loomsteadApply","roundStrength":1,"noiseStrength":1,"masterOpacity":1,"includeAnnotate":true})");
    w.pump();
    ASSERT_TRUE(w.app->exit_requested());
    EXPECT_EQ(job::read_json(w.file("apply.json")).value()["tool_label"], "Round Stars");
}

TEST(LrExport, BakeThenHandBackBesideTheSource) {
    Window w;
    w.app->open_loomstead("stars", "main");
    fixture::write_test_tiff(w.file("starless.tif"), 64, 48, 16, 1);
    fixture::write_test_tiff(w.file("stars.tif"), 64, 48, 16, 2);
    fixture::write_file(w.file("preview.html"), "<html></html>");
    w.app->has_round = true;
    w.app->has_annotation = true;
    w.app->annotate_view = true;  // the editor is shown: the export asks it for its overlay
    EXPECT_FALSE(w.ipc(false, R"({"cmd":"loomsteadApply","includeAnnotate":true,"noiseStrength":0})"));
    ASSERT_TRUE(w.host.pending_result);
    EXPECT_TRUE(w.host.canvas_ran("window.__skyBakeOverlay ? window.__skyBakeOverlay(false) : 'missing'"));
    EXPECT_TRUE(w.app->bake_deadline);
    w.host.pending_result(page::js_string(overlay_data_url()));
    w.pump();
    ASSERT_TRUE(w.app->exit_requested());
    const auto apply = job::read_json(w.file("apply.json"));
    ASSERT_TRUE(apply);
    EXPECT_EQ((*apply)["status"], "ok");
    const fs::path out = w.env.tmp / "M31.final-QY-Loomstead.tif";
    EXPECT_EQ((*apply)["output_path"], out.string());
    EXPECT_EQ((*apply)["tool_label"], "Round Stars + Annotate Sky");
    EXPECT_EQ((*apply)["width"], 64);
    EXPECT_EQ((*apply)["height"], 48);
    EXPECT_EQ((*apply)["output_bytes"], fs::file_size(out));
    EXPECT_TRUE(fs::exists(w.file("overlay.png")));
    EXPECT_EQ(w.focus_calls, std::vector<std::string>{"focus"});
}

TEST(LrExport, BakeThatNeverAnswersExportsAfterTheDeadline) {
    Window w;
    w.app->open_loomstead("stars", "main");
    auto now = std::chrono::steady_clock::now();
    w.app->set_clock([&] { return now; });
    fixture::write_file(w.file("preview.html"), "<html></html>");
    w.app->has_annotation = true;
    w.app->annotate_view = true;
    w.ipc(false, R"({"cmd":"loomsteadApply","includeAnnotate":true})");
    ASSERT_TRUE(w.app->bake_deadline);
    w.app->after_event(now + std::chrono::seconds(44));
    EXPECT_TRUE(w.app->pending_export);  // still waiting
    w.app->bake_result("\"not an image\"");
    EXPECT_TRUE(w.app->pending_export);  // ignored: the editor may still send overlayPng
    w.app->after_event(now + std::chrono::seconds(45));
    EXPECT_FALSE(w.app->pending_export);
    EXPECT_TRUE(w.app->running);  // composing
    w.pump();
    ASSERT_TRUE(w.app->exit_requested());
    const auto apply = job::read_json(w.file("apply.json"));
    EXPECT_EQ((*apply)["tool_label"], "Loomstead");  // no overlay.png: nothing in force
    EXPECT_EQ((*apply)["output_path"], (w.env.tmp / "M31.final-QY-Edited.tif").string());
}

TEST(LrExport, AnOverlayThatCannotBeWrittenStopsTheExport) {
    Window w;
    w.app->open_loomstead("stars", "main");
    w.app->has_annotation = true;
    w.app->annotate_view = true;
    w.ipc(false, R"({"cmd":"loomsteadApply","includeAnnotate":true})");
    fs::create_directories(w.file("overlay.png") / "x");  // a folder in its place: it cannot be written
    w.app->bake_result(page::js_string(overlay_data_url()));
    EXPECT_FALSE(w.app->exit_requested());
    EXPECT_TRUE(w.app->apply_error);
    const auto apply = job::read_json(w.file("apply.json"));
    ASSERT_TRUE(apply);
    EXPECT_EQ((*apply)["code"], "save_failed");
    EXPECT_TRUE(w.host.panel_ran("Apply failed: overlay.png: "));
    // Closing now, after the user saw the failure, hands back the cancel.
    w.app->close_requested();
    EXPECT_EQ(job::read_json(w.file("apply.json"))->value("code", ""), "cancelled");
}

TEST(LrExport, SaveAsNamesAndFlags) {
    Window w;
    w.app->open_loomstead("stars", "main");
    w.host.save_to = w.env.tmp / "copy";
    w.ipc(false, R"({"cmd":"saveAs","masterOpacity":3})");
    EXPECT_EQ(w.host.dialogs.back(), "Save As | Loomstead-export.tif");
    EXPECT_DOUBLE_EQ(w.app->master_opacity, 1.0);
    w.pump();
    EXPECT_TRUE(fs::exists(w.env.tmp / "copy.tif"));
    EXPECT_TRUE(w.host.panel_ran("Saved copy.tif"));
    EXPECT_FALSE(w.app->exit_requested());
    // A name typed without its extension never replaces the file the extension names.
    fixture::write_file(w.env.tmp / "noext.tif", "mine");
    w.host.save_to = w.env.tmp / "noext";
    w.ipc(false, R"({"cmd":"saveAs"})");
    w.pump();
    EXPECT_EQ(fixture::read_file(w.env.tmp / "noext.tif"), "mine");
    EXPECT_TRUE(w.host.panel_ran("Save failed: noext.tif already exists"));
    EXPECT_FALSE(fs::exists(w.env.tmp / "noext"));
    // From the editor: the format names the proposed file.
    w.host.save_to.reset();
    w.ipc(true, R"({"cmd":"saveAs","format":"png"})");
    EXPECT_EQ(w.host.dialogs.back(), "Save As | Loomstead-export.png");
}

// Save As never writes over the open photo (by any name of it) or a file the
// picture is made from; an Edit In copy is the file meant to be written.
TEST(LrExport, SaveAsRefusesThePhotoItself) {
    for (const bool edit_in : {false, true}) {
        Window w(true, StartState::OpenPicture, true, edit_in);
        w.app->open_loomstead("stars", "main");
        const fs::path photo = w.env.tmp / "M31.final.tif";
        fixture::write_file(photo, "the photo");
        fs::create_symlink(photo, w.env.tmp / "link.tif");
        fs::create_hard_link(photo, w.env.tmp / "hard.tif");
        fixture::write_file(w.env.tmp / "other.tif", "other");
        const auto refusal = [&](const fs::path& p) { return w.app->save_as_refusal(p); };
        for (const char* name : {"M31.final.tif", "link.tif", "hard.tif"}) {
            const auto why = refusal(w.env.tmp / name);
            if (edit_in) {
                EXPECT_FALSE(why) << name;
                continue;
            }
            ASSERT_TRUE(why) << name;
            EXPECT_EQ(*why, (w.env.tmp / name).string() + " is the open photo itself; Save As writes a copy under "
                                                            "another name");
        }
        EXPECT_FALSE(refusal(w.env.tmp / "other.tif"));
        EXPECT_FALSE(refusal(w.env.tmp / "new.tif"));
        const auto input = refusal(w.file("input.tif"));
        ASSERT_TRUE(input);
        EXPECT_NE(input->find("is a file this picture is made from"), std::string::npos);

        // The dialog is given the refusal; a dialog that answered with the
        // photo anyway gets the refusal here, and nothing is written.
        if (!edit_in) w.host.save_to = photo;
        w.ipc(false, R"({"cmd":"saveAs"})");
        ASSERT_TRUE(w.host.save_refusal);
        EXPECT_EQ(w.host.save_refusal(photo).has_value(), !edit_in);
        EXPECT_EQ(fixture::read_file(photo), "the photo");
        EXPECT_FALSE(w.app->running);
        if (!edit_in) EXPECT_TRUE(w.host.panel_ran("Save failed: " + photo.string() + " is the open photo itself"));
    }
}

}  // namespace
}  // namespace brevant
