// The setup page in the real page view with scripted setup services: the
// ready page, the host tags, Install with nothing ticked, a catalogue copy
// with its paced reports, a failing copy, and the host request that a
// finished setup goes on to.
#include <gtest/gtest.h>

#include <thread>

#include "fixtures.hpp"
#include "harness.hpp"
#include "lr_app.hpp"
#include "main/app.hpp"
#include "main/window/window_mode.hpp"

namespace brevant {
namespace {

namespace fs = std::filesystem;
using testwin::Harness;

// Each dialog answers as if it had been cancelled. Only open_picture() is counted, so a test can
// tell from pictures_asked that a request got as far as the dialog.
class NoDialogs final : public platform::Dialogs {
public:
    std::optional<fs::path> select_folder(const std::string&) override { return std::nullopt; }
    int pictures_asked = 0;
    std::optional<fs::path> open_picture(const std::string&, const std::vector<std::string>&) override {
        ++pictures_asked;
        return std::nullopt;
    }
    std::optional<fs::path> save_file(const std::string&, const std::string&,
                                      const std::vector<platform::FileFilter>&) override {
        return std::nullopt;
    }
};

// A test calls start(), sets copy_error_ or affinity_error_ if something is to fail, then calls
// show_setup(). From there pump() hands the app the page's messages and the queued events, so a
// wait that goes round pump() would see no answer to a click.
class SetupPage : public ::testing::Test {
protected:
    void start(bool host_request, bool needs_catalogs) {
        fs::create_directories(env_.job_dir);
        h_ = std::make_unique<Harness>(env_.job_dir);
        shell_ = std::make_unique<window::WindowShell>(h_->window(), dialogs_,
                                                       window::WindowShell::Geometry{{1200, 800}, {960, 640}, {}, false});
        app_ = std::make_unique<App>(proxy_, Job::open(env_.job_dir), paths::Release{"1.0", "0001"}, *shell_,
                                     App::Flags{.host_request = host_request});
        // Starts from the system's services and replaces four of them. The rest stay real, so a
        // service the setup comes to use later also runs for real here until it is replaced.
        setup::Services s = setup::system_services();
        // The answer is fixed for the whole test: it stays the same even after copy_tree has
        // filled the catalogue folder.
        s.needs_catalogs = [needs_catalogs](const Job&) { return needs_catalogs; };
        s.catalog_folder = [this] { return env_.tmp / "catalogs"; };
        s.find_pack = [this](const std::optional<fs::path>&) -> std::optional<fs::path> { return env_.tmp / "pack"; };
        // Takes about a second: ten reports 100 ms apart, the running total going from 100,000,000
        // to 1,000,000,000. The source path is ignored, so the size of the pack plays no part in
        // these numbers.
        s.copy_tree = [this](const fs::path&, const fs::path& to, const catalogs::ProgressFn& progress)
            -> std::expected<void, std::string> {
            for (int i = 1; i <= 10; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                progress(std::uint64_t(i) * 100'000'000);
                // The fifth report still goes out before the failure, about half a second in. The
                // error is read through this when the copy runs, so it may be set after start()
                // but must be there before the copy begins.
                if (copy_error_ && i == 5) return std::unexpected(*copy_error_);
            }
            fixture::write_file(to / "annotation" / "NamedStars.csv", "name\n");
            fs::create_directories(to / "ucac4-min");
            return {};
        };
        setup_flow::HostInstallers hi;
        hi.dev_build = [] { return false; };
        hi.resource = [this](const std::string& name) -> std::optional<fs::path> { return env_.tmp / name; };
        hi.install_panel = [](const fs::path&, const paths::Release&) -> std::expected<bool, std::string> {
            return true;
        };
        hi.install_affinity = [this](const fs::path&, const fs::path&) -> std::expected<void, std::string> {
            // Also read at the time of the install. install_panel above succeeds whatever is set
            // here, so one run can have one host installed and the other failed.
            if (affinity_error_) return std::unexpected(*affinity_error_);
            return {};
        };
        app_->set_setup_services(std::move(s), std::move(hi));
        fixture::write_file(env_.tmp / "pack" / "big", std::string(1000, 'x'));
    }
    // Repeats one round until done() holds or the time is up: new page messages to the app first,
    // then the queued events, then the check. done() therefore sees the state after the app has
    // dealt with both.
    bool pump(const std::function<bool()>& done, int timeout_ms = 30000) {
        return platform::iterate_until(
            [&] {
                // messages_ outlives the call, so a message is delivered once even over several
                // pumps. What page_ipc() returns is dropped here; a test that needs it calls
                // page_ipc() itself.
                for (; messages_ < h_->page_messages.size(); ++messages_) app_->page_ipc(h_->page_messages[messages_]);
                for (auto& e : proxy_->take_all()) {
                    // The text has to be copied before the next statement moves the event into the
                    // app.
                    if (auto* p = std::get_if<ev::SetupProgress>(&e)) progress_.push_back(p->message);
                    // Quit is taken off the queue but not passed on, so the test goes on with the
                    // app after it.
                    if (!std::holds_alternative<ev::Quit>(e)) app_->handle(std::move(e));
                }
                return done();
            },
            timeout_ms);
    }
    bool page_ready() {
        return pump([&] { return h_->eval("typeof window.showReady === 'function' && !!document.getElementById('go')") == "true"; });
    }
    // The id is pasted into the script as it is, so it must not hold a quote or a backslash.
    std::string text(const char* id) {
        return h_->eval_json(std::string("document.getElementById('") + id + "').textContent").get<std::string>();
    }
    std::string eval_text(const std::string& script) { return h_->eval_json(script).get<std::string>(); }

    // Members are destroyed in reverse order: app_, then shell_, h_ and dialogs_, with env_ last.
    // Each is thus gone before the things its constructor was given; keep that order when adding
    // one.
    fixture::HomeAndJob env_;
    Proxy proxy_ = std::make_shared<EventQueue<Ev>>();
    NoDialogs dialogs_;
    std::unique_ptr<Harness> h_;
    std::unique_ptr<window::WindowShell> shell_;
    std::unique_ptr<App> app_;
    std::size_t messages_ = 0;
    std::optional<std::string> copy_error_, affinity_error_;
    std::vector<std::string> progress_;
};

TEST_F(SetupPage, ReadyPageAndTags) {
    start(false, false);
    app_->show_setup(2);
    ASSERT_TRUE(page_ready());
    // page_ready() only shows that the page's script and button are there. The steps appear once
    // the ready state has reached the page, so the texts below must wait for this.
    ASSERT_TRUE(pump([&] { return h_->eval("document.getElementById('steps').style.display") == "\"block\""; }));
    EXPECT_EQ(text("note"), "Ready.");
    EXPECT_EQ(eval_text("[1,2,3].map(function(n){return document.getElementById('s'+n).className;}).join(',')"),
              "step done,step done,step done");
    EXPECT_EQ(eval_text("Array.from(document.querySelectorAll('.tag')).map(function(t){return t.textContent;}).join('|')"),
              " (not detected)| (not detected)| (not detected)");
    // No host found: none is ticked.
    EXPECT_EQ(h_->eval("[chkPs.checked,chkLr.checked,chkAf.checked]"), "[false,false,false]");
    EXPECT_EQ(text("go"), "Install / Update Selected");

    // Install with nothing ticked posts nothing.
    const std::size_t before = h_->page_messages.size();
    h_->eval("document.getElementById('go').click();true");
    EXPECT_EQ(text("note"), "Select at least one host app above.");
    // A condition that never holds makes this run the full 600 ms, which gives a wrongly posted
    // message time to arrive before the count is compared.
    pump([] { return false; }, 600);
    EXPECT_EQ(h_->page_messages.size(), before);
}

// "Open Photo / FITS…" opens the picture in the Lightroom mode: the page asks
// for the picture, and a cancelled dialog leaves the window as it is.
TEST_F(SetupPage, OpenPhotoAsksForThePicture) {
    start(false, false);
    app_->show_setup(2);
    ASSERT_TRUE(page_ready());
    h_->eval("document.getElementById('openPhoto').click();true");
    ASSERT_TRUE(pump([&] { return dialogs_.pictures_asked == 1; }));
    // The same request without the page, because pump() drops the return value. The click's
    // request has already been counted, so this one brings the count to 2.
    EXPECT_EQ(app_->page_ipc(R"({"setup":"open_photo"})"), Next::Stay);
    EXPECT_EQ(dialogs_.pictures_asked, 2);
}

TEST_F(SetupPage, CopyThenReady) {
    start(false, true);
    app_->show_setup(0);
    ASSERT_TRUE(page_ready());
    h_->eval("chkPs.checked=true;document.getElementById('go').click();true");
    // eval() gives JSON text, hence the quotes inside the expected string. The button's change to
    // "Close" marks the end of the run, so the checks below read settled texts.
    ASSERT_TRUE(pump([&] { return h_->eval("document.getElementById('go').textContent") == "\"Close\""; }));
    ASSERT_FALSE(progress_.empty());
    for (const auto& p : progress_) EXPECT_TRUE(p.starts_with("Copying star catalogues  ")) << p;
    // With reports at about 0.1, 0.2 and so on to 1.0 s, a gap of 0.4 s lets through at most those
    // near 0.1, 0.5 and 0.9 s.
    EXPECT_LE(progress_.size(), 3u);  // a second of copying, reported at most every 0.4 s
    EXPECT_EQ(text("s2t"), "Star catalogues");
    EXPECT_EQ(eval_text("document.querySelector('#s2 .i').textContent"), "\u2713");
    EXPECT_EQ(eval_text("document.querySelector('#s3 .x').textContent"), "Installed: Photoshop");
    EXPECT_EQ(text("note"), "Ready. Restart open apps, then: Photoshop: Plugins \u2192 Loomstead Photoshop.");
    // The ticked hosts are also stored, not just shown: Photoshop alone, as clicked above.
    EXPECT_EQ(setup::load_host_choices(), (setup::Hosts{true, false, false}));
}

// An Affinity install that fails beside Photoshop's: the page says so, and
// neither the finished page nor a later ready page hints at Affinity.
TEST_F(SetupPage, AFailedAffinityInstallIsSaidAndNotHinted) {
    start(false, false);
    affinity_error_ = "Failed to connect to bus: No medium found";
    app_->show_setup(0);
    ASSERT_TRUE(page_ready());
    h_->eval("chkPs.checked=true;chkAf.checked=true;document.getElementById('go').click();true");
    ASSERT_TRUE(pump([&] { return h_->eval("document.getElementById('go').textContent") == "\"Close\""; }));
    EXPECT_EQ(eval_text("document.querySelector('#s3 .x').textContent"), "Installed: Photoshop");
    // The error is set into a sentence, so it gains a full stop here; a failed copy shows its
    // error unchanged.
    EXPECT_EQ(text("note"), "Ready. Restart open apps, then: Photoshop: Plugins \u2192 Loomstead Photoshop. Affinity was "
                            "not installed: Failed to connect to bus: No medium found.");
    app_->show_setup(2);
    ASSERT_TRUE(page_ready());
    ASSERT_TRUE(pump([&] { return h_->eval("document.getElementById('steps').style.display") == "\"block\""; }));
    // Affinity stays ticked although its install failed: the box follows the user's choice, while
    // the hint below leaves Affinity out.
    EXPECT_EQ(h_->eval("[chkPs.checked,chkAf.checked]"), "[true,true]");
    EXPECT_EQ(text("note"), "Ready. Photoshop: Plugins \u2192 Loomstead Photoshop.");
}

TEST_F(SetupPage, FailingCopyOffersTryAgain) {
    start(false, true);
    // Must come before show_setup(1), which sets the copy going without a click.
    copy_error_ = "Input/output error";
    app_->show_setup(1);  // starts at once
    ASSERT_TRUE(page_ready());
    ASSERT_TRUE(pump([&] { return h_->eval("document.getElementById('go').textContent") == "\"Try again\""; }));
    EXPECT_EQ(eval_text("document.querySelector('#s2 .i').textContent"), "!");
    EXPECT_EQ(text("note"), "Input/output error");
    // The button has to be usable again, or "Try again" could not be clicked.
    EXPECT_EQ(h_->eval("document.getElementById('go').disabled"), "false");
}

TEST_F(SetupPage, AFinishedSetupGoesOnToTheHostRequest) {
    start(true, false);
    // The request is in the folder before the setup starts, so it is waiting when the setup ends.
    fixture::write_file(env_.job_dir / "align-request.json", R"({"frame":[0,0,10,0]})");
    app_->show_setup(1);
    ASSERT_TRUE(pump([&] { return fs::exists(env_.job_dir / "apply.json"); }));
    EXPECT_FALSE(fs::exists(env_.job_dir / "align-request.json"));
    // An error answer is enough here: it shows that the request was taken up and answered after
    // the setup, without an alignment having to run.
    EXPECT_NE(fixture::read_file(env_.job_dir / "apply.json").find("The panel sent no layer frame."), std::string::npos);
}

}  // namespace
}  // namespace brevant
