// The Lightroom window itself under Xvfb: start-up with a job folder, the
// panel and canvas pages through the sky scheme, the page functions the app
// calls, a screenshot, and the hand-back when the window is cancelled.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <gtk/gtk.h>

#include "codecs.hpp"
#include "fixtures.hpp"
#include "job.hpp"
#include "lr_app/gtk/host.hpp"
#include "page.hpp"
#include "platform/window.hpp"

namespace brevant {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The value of a script in a view, as JSON text ("" for none).
std::string eval_in(lr_app::WindowRun& run, bool panel, const std::string& script, int timeout_ms = 60000) {
    std::optional<std::string> out;
    auto done = [&](std::string r) { out = std::move(r); };
    if (panel) run.window().eval_panel_with_result(script, done);
    else run.window().eval_canvas_with_result(script, done);
    platform::iterate_until([&] { return out.has_value(); }, timeout_ms);
    return out.value_or("(no answer)");
}

// Waits until the script answers `want` in the view (pages load on a loaded
// machine in their own time).
bool wait_for(lr_app::WindowRun& run, bool panel, const std::string& script, const std::string& want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
        if (eval_in(run, panel, script, 5000) == want) return true;
        platform::iterate_until([] { return false; }, 100);
    }
    return false;
}

// The screen as a PNG, for looking at the window.
void screenshot(const fs::path& out) {
    GdkWindow* root = gdk_get_default_root_window();
    const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
    if (GdkPixbuf* pix = gdk_pixbuf_get_from_window(root, 0, 0, w, h)) {
        gdk_pixbuf_save(pix, out.c_str(), "png", nullptr, nullptr);
        g_object_unref(pix);
    }
}

struct LrWindowFixture {
    fixture::HomeAndJob env;
    fixture::ScopedEnv autotest{"BREVANT_AUTOTEST", "1"};

    lr_app::WindowStart start(const Json& request) {
        fs::create_directories(env.job_dir);
        fixture::write_test_tiff(env.job_dir / "input.tif", 3000, 2000, 16, 7);
        job::write_pretty(env.job_dir / "lr-request.json", request);
        lr_app::WindowStart s{Job::open(env.job_dir)};
        s.request = request;
        s.state = lr_app::StartState::OpenPicture;
        s.job_named = true;
        return s;
    }
};

TEST(LrWindow, OpensWithBothPagesAndCancelsBackToLightroom) {
    LrWindowFixture f;
    const Json request = {{"source_path", (f.env.tmp / "M31.final.tif").string()},
                          {"files", {"/data/a</script><script>alert(1)</script>.fits"}}};
    lr_app::WindowRun run(paths::Release{"2.1.0", "0042"}, f.start(request));
    run.app().first_event();
    run.after();

    ASSERT_TRUE(wait_for(run, true, "(function(){var e=document.getElementById('photoName');return e?e.textContent:''})()",
                         "\"M31.final.tif\""));
    // The configuration reaches the page whole, "</script>" and all.
    EXPECT_EQ(eval_in(run, true, "CFG.fitsFiles[0]"), "\"/data/a</script><script>alert(1)</script>.fits\"");
    ASSERT_TRUE(wait_for(run, false, "document.getElementById('metaPill') ? 'canvas' : ''", "\"canvas\""));
    EXPECT_EQ(run.window().title(), "Loomstead: M31.final.tif");
    const std::string pill = eval_in(run, false, "document.getElementById('metaPill').textContent");
    EXPECT_TRUE(pill.starts_with("\"M31.final.tif · 3000 × 2000")) << pill;

    // The before picture: at most 2400 px on its long side.
    const auto size = codecs::read_size(f.env.job_dir / "preview-before.jpg", false);
    ASSERT_TRUE(size);
    EXPECT_EQ(std::max(size->first, size->second), 2400u);

    // Both views side by side, the panel at its widest, once the window has laid them out.
    double p[4], c[4];
    platform::iterate_until([&] {
        run.window().view_rects(p, c);
        return p[2] == 352 && c[0] == 352;
    }, 20000);
    EXPECT_DOUBLE_EQ(p[0], 0);
    EXPECT_DOUBLE_EQ(p[2], 352);
    EXPECT_DOUBLE_EQ(c[0], 352);
    EXPECT_GT(c[2], 300);

    // The panel's busy display: at least 4 %; a checklist that is no JSON is ignored.
    eval_in(run, true, "setBusy(true,50,'x','[{\"label\":\"Stars found\",\"done\":true}]'); 0");
    eval_in(run, true, "setBusy(true,2,'Working','not json'); 0");
    EXPECT_EQ(eval_in(run, true, "document.getElementById('busyMeta').textContent.split('%')[0]"), "\"4\"");
    EXPECT_EQ(eval_in(run, true, "document.getElementById('busyList').textContent"), "\"✓ Stars found\"");
    eval_in(run, true, "setBusy(false,0,'',''); 0");

    // The canvas shows the view modes only once a layer exists.
    const std::string modes = "document.getElementById('viewModes').classList.contains('hidden')";
    eval_in(run, false, "updateCanvas({hasRound:false,hasNoise:false,hasAnnotate:true,includeAnnotate:false}); 0");
    EXPECT_EQ(eval_in(run, false, modes), "true");
    eval_in(run, false, "updateCanvas({hasRound:true}); 0");
    EXPECT_EQ(eval_in(run, false, modes), "false");
    eval_in(run, false, "updateCanvas({hasRound:false}); 0");

    // Let the before picture draw, then look at the window.
    wait_for(run, false, "(function(){var c=document.getElementById('view');return c.width>0})()", "true");
    platform::iterate_until([] { return false; }, 1500);
    const char* shot = std::getenv("LR_WINDOW_SCREENSHOT");
    screenshot(shot && *shot ? fs::path(shot) : f.env.tmp / "window.png");

    // A smaller window lays the views out again: they never hold it at their size.
    run.window().resize(1000, 700);
    ASSERT_TRUE(platform::iterate_until([&] {
        run.window().view_rects(p, c);
        return run.window().content().width == 1000 && c[2] == 648;
    }, 30000)) << run.window().content().width << " " << c[2];
    EXPECT_DOUBLE_EQ(p[2], 352);
    EXPECT_DOUBLE_EQ(c[3], 700);

    // Cancel in the panel, as a click: the hand-back of a cancel, and the end.
    eval_in(run, true, "document.getElementById('btnCancel').click(); 0");
    ASSERT_TRUE(platform::iterate_until([&] { return run.ended(); }, 60000));
    const auto apply = job::read_json(f.env.job_dir / "apply.json");
    ASSERT_TRUE(apply);
    EXPECT_EQ(job::compact(*apply), R"({"status":"error","error":"Cancelled by user.","code":"cancelled"})");
}

TEST(LrWindow, AtItsSmallestEveryControlStaysInSightAndNewLinesMoveNoButton) {
    LrWindowFixture f;
    lr_app::WindowRun run(paths::Release{"2.1.0", "0042"}, f.start(Json::object()));
    run.app().first_event();
    run.after();
    ASSERT_TRUE(wait_for(run, true, "document.getElementById('btnApply') ? 1 : 0", "1"));
    ASSERT_TRUE(wait_for(run, false, "document.getElementById('zoomFit') ? 1 : 0", "1"));
    run.window().resize(720, 520);
    ASSERT_TRUE(wait_for(run, false, "innerWidth < 450 ? 1 : 0", "1"));  // beside the panel
    ASSERT_TRUE(wait_for(run, true, "innerHeight", "520"));

    // The canvas with every toolbar control shown: each is inside the page,
    // answers a click at its centre, and the drawing area starts below it.
    eval_in(run, false,
            "updateCanvas({hasRound:true,hasAnnotate:true,includeAnnotate:true,"
            "statusText:'34 of 43 stars rounded, elongation 1.34 \u2192 1.10'}); 0");
    EXPECT_EQ(eval_in(run, false, R"((function () {
        var bad = [], tb = document.getElementById('toolbar').getBoundingClientRect();
        document.querySelectorAll('#toolbar button').forEach(function (b) {
          if (b.offsetParent === null) return;
          var r = b.getBoundingClientRect(), e = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          if (r.left < 0 || r.right > innerWidth || r.bottom > tb.bottom || !(e && b.contains(e))) bad.push(b.textContent);
        });
        if (document.getElementById('area').getBoundingClientRect().top < tb.bottom) bad.push('area');
        return bad.join('|');
      })())"), "\"\"");

    // The panel after a solve, with both banners; then long log lines keep
    // the summary at its two lines, so Apply stays put.
    eval_in(run, true,
            "setDoneBanner('Lock RA 84.271 Dec -5.730 \u2014 annotations ready on the right.');"
            "syncLoomsteadState({hasRound:true,hasAnnotate:true,includeAnnotate:true,activeCanvas:'image',"
            "solveSummary:'RA 05h 37m 05.0s \u00b7 Dec -05\u00b0 43\u2032 48\u2033 \u00b7 FOV 3.22\u00b0 \u00d7 3.22\u00b0 "
            "\u00b7 Orion \u00b7 M42 Orion Nebula (NGC 1976) (Great Orion Nebula), M43 De Mairan\\'s Nebula "
            "(NGC 1982), NGC 1980 Lower Sword'}); 0");
    const std::string apply_top = "document.getElementById('btnApply').getBoundingClientRect().top";
    const std::string before = eval_in(run, true, apply_top);
    eval_in(run, true,
            "appendLog('Starting Reduce Noise (chained on Round Stars)\u2026');"
            "appendLog('Reduce Noise failed: the denoiser stopped before it wrote its picture, see the full log.'); 0");
    EXPECT_EQ(eval_in(run, true, apply_top), before);

    // The tools still scroll fully into sight, and the banner's text ends
    // before its close mark.
    EXPECT_EQ(eval_in(run, true, R"((function () {
        var v = document.getElementById('views').getBoundingClientRect(), bad = [];
        ['roundBtn', 'noiseBtn', 'solveBtn'].forEach(function (id) {
          var b = document.getElementById(id);
          b.scrollIntoView({block: 'nearest'});
          var r = b.getBoundingClientRect();
          if (r.top < v.top || r.bottom > v.bottom || document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) !== b)
            bad.push(id);
        });
        var b = document.getElementById('doneBanner'), x = document.getElementById('doneClose').getBoundingClientRect();
        if (b.getBoundingClientRect().right - parseFloat(getComputedStyle(b).paddingRight) > x.left) bad.push('banner');
        return bad.join('|');
      })())"), "\"\"");
}

// The user saw the failed Apply in the window and then gave up: the host is
// told of the cancel, not of the old failure again.
TEST(LrWindow, ClosingAfterAFailedSaveHandsBackTheCancel) {
    LrWindowFixture f;
    lr_app::WindowRun run(paths::Release{"2.1.0", "0042"}, f.start(Json::object()));
    fixture::write_file(f.env.job_dir / "apply.json", R"({"status":"error","code":"save_failed"})");
    run.app().first_event();
    run.after();
    ASSERT_TRUE(wait_for(run, true, "document.getElementById('btnCancel') ? 1 : 0", "1"));
    EXPECT_EQ(run.window().title(), "Loomstead: Lightroom Image");
    run.app().close_requested();
    run.after();
    EXPECT_TRUE(run.ended());
    const auto apply = job::read_json(f.env.job_dir / "apply.json");
    ASSERT_TRUE(apply);
    EXPECT_EQ((std::pair{apply->value("status", ""), apply->value("code", "")}),
              (std::pair<std::string, std::string>{"error", "cancelled"}));
}

}  // namespace
}  // namespace brevant
