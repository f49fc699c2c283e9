// The Lightroom window's pieces that need no window: the sky scheme, the
// pane geometry, page assembly, the solve-failure message, the Round Stars
// sum, the export labels and the close rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures.hpp"
#include "lr_app.hpp"
#include "lr_app/app.hpp"
#include "lr_app/export_plan.hpp"
#include "lr_app/geometry.hpp"
#include "lr_app/pages.hpp"
#include "lr_app/runs.hpp"
#include "lr_app/solve_message.hpp"
#include "lr_ui.hpp"

namespace brevant {
namespace {

namespace fs = std::filesystem;
using fixture::TempDir;
using fixture::write_file;

// Builds a job folder with ordinary files, a file outside it and two links leading out, then asks
// for each address through the one entry point. A row with a null type is a refusal, which must
// carry neither headers nor body, so nothing about the file leaks through the answer.
TEST(LrSkyScheme, PathsAnswerWithStatusAndType) {
    TempDir tmp;
    const fs::path job = tmp / "job";
    fs::create_directories(job / "sub");
    write_file(job / "preview.html", "<html></html>");
    write_file(job / "a b.png", "png");
    write_file(job / "b.png", "b");
    write_file(job / "sub" / "x.json", "{}");
    write_file(tmp / "outside.txt", "secret");
    // The addresses of both links contain no '..' and pass any check of the text alone. They are
    // refused only if the place they resolve to is compared with the job folder.
    fs::create_symlink(tmp / "outside.txt", job / "leak.txt");
    fs::create_directory_symlink(tmp.path(), job / "up");
    const std::uint8_t icon[] = {0x89, 'P', 'N', 'G'};
    lr_app::UiShared ui(job, icon);
    // Only panel.html is stored, so the canvas.html row shows that a page name without an entry
    // gives 404.
    ui.pages.put("panel.html", "<p>panel</p>");

    struct Case {
        const char* url;
        int status;
        const char* type;
        const char* why;
    } cases[] = {
        {"sky://localhost/__ui/icon.png", 200, "image/png", "the built-in icon"},
        {"sky://localhost/__ui/icon.png?x=1", 200, "image/png", "the query is cut off"},
        {"sky://localhost/__ui/ICON.PNG", 404, nullptr, "capitals are a page name, and there is none"},
        {"sky://localhost/__ui/panel.html", 200, "text/html; charset=utf-8", "a page of the table"},
        {"sky://localhost/__ui/canvas.html", 404, nullptr, "not stored yet"},
        {"sky://localhost/preview.html", 200, "text/html; charset=utf-8", "a job file"},
        {"sky://localhost//preview.html", 200, "text/html; charset=utf-8", "leading slashes go"},
        {"sky://localhost/a%20b.png", 200, "image/png", "a blank in the name"},
        {"sky://localhost/sub/x.json", 200, "application/json", "a file in a sub-folder"},
        {"sky://localhost/", 404, nullptr, "the bare address"},
        {"sky://localhost/a/../b.png", 404, nullptr, "a '..' piece"},
        {"sky://localhost/..%2Fx", 404, nullptr, "'..' once decoded"},
        {"sky://localhost/x\\..\\y", 404, nullptr, "'..' between backslashes"},
        {"sky://localhost/%2Fetc%2Fpasswd", 404, nullptr, "absolute once decoded"},
        {"sky://localhost/./b.png", 404, nullptr, "a '.' piece"},
        {"sky://localhost/sub//x.json", 404, nullptr, "an empty piece"},
        {"sky://localhost/b.png%00.txt", 404, nullptr, "a NUL"},
        {"sky://localhost/leak.txt", 404, nullptr, "a link leading out of the job folder"},
        {"sky://localhost/up/outside.txt", 404, nullptr, "a folder link leading out"},
        {"sky://localhost/sub", 404, nullptr, "a folder"},
        {"sky://localhost/missing.png", 404, nullptr, "no such file"},
    };
    for (const auto& c : cases) {
        // The status is checked with EXPECT so that one run reports every failing address. The
        // header count below needs ASSERT, because reading headers[0] of an empty list would be
        // undefined.
        const auto r = lr_app::serve_ui_or_job(c.url, ui);
        EXPECT_EQ(r.status, c.status) << c.url << " (" << c.why << ")";
        if (c.type) {
            ASSERT_FALSE(r.headers.empty()) << c.url;
            EXPECT_EQ(r.headers[0].first, "Content-Type");
            EXPECT_EQ(r.headers[0].second, c.type) << c.url;
        } else {
            EXPECT_TRUE(r.headers.empty()) << c.url;
            EXPECT_TRUE(r.body.empty()) << c.url;
        }
    }
    // The icon has no Cache-Control; pages and files say "no-store".
    const auto icon_r = lr_app::serve_ui_or_job("sky://localhost/__ui/icon.png", ui);
    ASSERT_EQ(icon_r.headers.size(), 3u);
    // This is the length of the body, the four bytes of the icon array.
    EXPECT_EQ(icon_r.headers[1].second, "4");
    const auto page_r = lr_app::serve_ui_or_job("sky://localhost/__ui/panel.html", ui);
    ASSERT_EQ(page_r.headers.size(), 4u);
    EXPECT_EQ(page_r.headers[3], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
    // Another job folder in the slot is served from then on.
    const fs::path other = tmp / "other";
    fs::create_directories(other);
    write_file(other / "b.png", "other");
    ui.slot.set(other);
    // Both folders hold a b.png, with the bodies "b" and "other", so the body shows which folder
    // answered.
    EXPECT_EQ(lr_app::serve_ui_or_job("sky://localhost/b.png", ui).body, "other");
}

// The panel takes 0.42 of the width, held between 260 and 352, and is then cut to the window's own
// width. That last step has to come after the lower limit: at 200 wide, 84 is raised to 260 and
// then cut to 200, which leaves the canvas 0 and not a negative width.
TEST(LrGeometry, PanelAndCanvasWidths) {
    struct Case {
        double w;
        bool show, hidden;
        double panel, canvas;
    } cases[] = {
        {1000, true, false, 352, 648},  // 0.42 × 1000 = 420, clamped to 352
        {500, true, false, 260, 240},   // 210 raised to 260
        {200, true, false, 200, 0},     // never wider than the window
        {1000, true, true, 0, 1000},    // hidden: the canvas takes it all
        {1000, false, false, 0, 1000},  // the setup view
        {700.4, true, false, 294, 406}, // whole pixels first: 700 wide
    };
    for (const auto& c : cases) {
        const auto r = lr_app::bounds(c.w, 800, 1.0, c.show, c.hidden);
        EXPECT_DOUBLE_EQ(r.panel.width, c.panel) << c.w;
        EXPECT_DOUBLE_EQ(r.canvas.width, c.canvas) << c.w;
        // The canvas starts where the panel ends, so the panes meet without a gap or overlap. At
        // 700.4 the widths are 294 and 406, which add up to the 700 whole pixels.
        EXPECT_DOUBLE_EQ(r.canvas.x, c.panel) << c.w;
        EXPECT_DOUBLE_EQ(r.panel.height, 800);
    }
    // Centred a little above the middle, never closer than 30 to the top.
    auto at = lr_app::centred({0, 0, 1}, 2560, 1440, 1600, 1000);
    EXPECT_DOUBLE_EQ(at.x, 480);
    // Across, the window is exactly centred: (2560 - 1600) / 2 = 480. Down, the exact middle would
    // be 220, and the result sits 20 above it. A height of 1500 would put the top at -30 by the
    // same halving, so the lower limit of 30 applies.
    EXPECT_DOUBLE_EQ(at.y, 200);
    at = lr_app::centred({0, 0, 1}, 2560, 1440, 1600, 1500);
    EXPECT_DOUBLE_EQ(at.y, 30);
}

// An HTML parser ends a script element at the first "</script", even inside a quoted string.
// Writing "<\/" hides the end tag from it, while JavaScript and JSON still read the same text.
TEST(LrPages, ConfigurationsCannotCloseTheirScriptElement) {
    lr_ui::Json cfg = {{"photoName", "x</script><script>alert(1)</script>"}};
    const std::string page = lr_ui::loomstead_panel_html(cfg);
    EXPECT_EQ(page.find("x</script>"), std::string::npos);
    EXPECT_NE(page.find("x<\\/script><script>alert(1)<\\/script>"), std::string::npos);
    EXPECT_NE(page.find("sky://localhost/__ui/icon.png"), std::string::npos);
    // A placeholder still in the page would mean that the configuration was never inserted.
    EXPECT_EQ(page.find("__INIT_CFG__"), std::string::npos);

    const std::string canvas = lr_ui::loomstead_canvas_html("M31</script>.tif", "6000 × 4000", "sRGB", true);
    EXPECT_EQ(canvas.find("M31</script>"), std::string::npos);
    EXPECT_EQ(canvas.find("__SHARED_CSS__"), std::string::npos);
    EXPECT_NE(canvas.find("#0e1118"), std::string::npos);

    // Text of outside origin is parsed and written again, or becomes null.
    EXPECT_EQ(lr_ui::json_safe_text("{\"d\": \"</script>\"}"), "{\"d\":\"<\\/script>\"}");
    // The text as a whole must be one JSON value. Pasted into a call as it stands, this one would
    // close the bracket and start a second call.
    EXPECT_EQ(lr_ui::json_safe_text("1);alert(2"), "null");
    EXPECT_EQ(lr_ui::json_safe_text(""), "null");
}

TEST(LrPages, SetupPageInsertions) {
    // Two kinds of escaping meet in this page: the version text is shown as HTML and needs
    // entities, while the configuration sits in a script, where entities would not be decoded, and
    // needs "<\/" instead.
    const std::string page = lr_ui::setup_html("1.0 <b> (build 7)", lr_ui::catalog_gigabytes(13950000000ULL), "ask",
                                               {{"in_place", true}, {"note", "</script>"}});
    EXPECT_NE(page.find("1.0 &lt;b&gt; (build 7)"), std::string::npos);
    // Gigabytes are decimal, with halves rounded up: 13.95 gives 14.0, and 1.049999999 below stays
    // at 1.0. The nearest double to 13.95 lies slightly under it, so printing that with one
    // decimal would give 13.9.
    EXPECT_NE(page.find("2. Star catalogues (14.0 GB)"), std::string::npos);
    EXPECT_NE(page.find("var SCREEN = \"ask\";"), std::string::npos);
    EXPECT_NE(page.find("<\\/script>"), std::string::npos);
    EXPECT_EQ(lr_ui::catalog_gigabytes(0), "0.0");
    EXPECT_EQ(lr_ui::catalog_gigabytes(1049999999ULL), "1.0");
}

// A line with "refused" in any mix of case comes first, even when the log also speaks of a
// timeout, and the last such line is the one quoted. Without one, a timeout decides, and otherwise
// the general message is used. The quoted line loses its trailing blanks and carriage return and
// is cut to 140 bytes.
TEST(LrSolveMessage, RefusedTimedOutOrSparse) {
    // The prefix has 9 bytes and the filler 132, so the whole line is one byte over the limit and
    // loses exactly one x.
    const std::string line141(141 - std::string("refused: ").size(), 'x');
    struct Case {
        std::string log;
        std::string message;
    } cases[] = {
        {"start\nsearch timed out\nREFUSED: too few stars\r\nend\n",
         "Plate solve refused — REFUSED: too few stars"},
        {"a refused: first\nb Refused: latest  \n", "Plate solve refused — b Refused: latest"},
        {"Solver TIMED OUT after 30 s\n", "Plate solve timed out — sparse or heavily star-reduced sky."},
        {"", "Could not plate solve this image. A sparse field may need sharper stars."},
        {"refused: " + line141, "Plate solve refused — refused: " + line141.substr(0, line141.size() - 1)},
    };
    for (const auto& c : cases) EXPECT_EQ(lr_app::solve_failure_message(c.log), c.message) << c.log;
    // A cut inside a character keeps the text whole.
    // 138 bytes, then two 2-byte characters: the first ends at byte 140.
    std::string line = "refused: " + std::string(129, 'a') + "\xc3\xa9\xc3\xa9";
    EXPECT_EQ(lr_app::solve_failure_message(line), "Plate solve refused — refused: " + std::string(129, 'a') + "\xc3\xa9");
    // One byte more and byte 140 falls inside the first: it is left out.
    line = "refused: " + std::string(130, 'a') + "\xc3\xa9\xc3\xa9";
    EXPECT_EQ(lr_app::solve_failure_message(line), "Plate solve refused — refused: " + std::string(130, 'a'));
}

TEST(LrRuns, RoundLayersSumAndClamp) {
    lr_tiff::Planes a, b;
    a.width = b.width = 2;
    a.height = b.height = 1;
    // The outer list holds the three channels, and each inner list holds width * height samples,
    // here two.
    a.rgb = {{0.6f, 0.2f}, {0.0f, 0.5f}, {0.9f, -0.5f}};
    b.rgb = {{0.6f, 0.1f}, {0.0f, 0.25f}, {0.0f, 0.1f}};
    const auto s = lr_app::sum_round_layers(a, b);
    ASSERT_TRUE(s);
    EXPECT_FLOAT_EQ(s->rgb[0][0], 1.0f);
    EXPECT_FLOAT_EQ(s->rgb[0][1], 0.3f);
    // The sum is clamped, not the inputs: -0.5 + 0.1 = -0.4 becomes 0, whereas clamping the layers
    // first would leave 0.1.
    EXPECT_FLOAT_EQ(s->rgb[2][1], 0.0f);
    b.width = 1;
    b.rgb = {{0.1f}, {0.1f}, {0.1f}};
    EXPECT_EQ(lr_app::sum_round_layers(a, b).error(), "Round Stars layers differ in size");
    // Copying a makes the sizes equal again, so the missing third channel is the only reason left
    // for the error.
    b = a;
    b.rgb.pop_back();
    EXPECT_EQ(lr_app::sum_round_layers(a, b).error(), "Round Stars layers differ in size");

    // "auto" in any case and values that are not strings both mean no preference, so the caller
    // gets nullopt. Other text, as in the last line, is passed on unchanged.
    EXPECT_EQ(lr_app::device_preference({{"gpuDevice", "AUTO"}}), std::nullopt);
    EXPECT_EQ(lr_app::device_preference({{"gpuDevice", 3}}), std::nullopt);
    EXPECT_EQ(lr_app::device_preference({{"gpuDevice", "gpu:1"}}), std::optional<std::string>("gpu:1"));
}

TEST(LrExport, LabelsFollowTheInputsOnDisk) {
    TempDir tmp;
    const fs::path dir = tmp / "job";
    fs::create_directories(dir);
    // With every input present, the table below depends on the arguments alone.
    for (const char* f : {"starless.tif", "stars.tif", "denoised.tif", "overlay.png"}) write_file(dir / f, "x");
    // The job is opened once, yet the later removals and writes show up in the plan, so the files
    // are looked up at the time of each call.
    const Job job = Job::open(dir);
    struct Case {
        bool round, noise, annot;
        const char* file;
        const char* tool;
    } cases[] = {
        {true, true, true, "Loomstead", "Loomstead"},
        {true, true, false, "Enhanced", "Round Stars + Reduce Noise"},
        {true, false, true, "Loomstead", "Round Stars + Annotate Sky"},
        {true, false, false, "Rounded", "Round Stars"},
        {false, true, true, "Loomstead", "Reduce Noise + Annotate Sky"},
        {false, true, false, "Denoised", "Reduce Noise"},
        {false, false, true, "Annotated", "Annotate Sky"},
        {false, false, false, "Edited", "Loomstead"},
    };
    // The tool label joins one or two results with " + ", but all three together get the single
    // name, as does an export with none. The file label has no joined form: a pair that includes
    // the annotation uses the single name too.
    for (const auto& c : cases) {
        const auto p = lr_app::export_plan(job, c.annot, c.round ? 0.5 : 0.0, c.noise ? 1.0 : 0.0, true, true, true);
        EXPECT_EQ(p.file_label, c.file);
        EXPECT_EQ(p.tool_label, c.tool);
    }
    // A strength of 0 or a missing layer takes a result out of the export.
    fs::remove(dir / "stars.tif");
    // Each result drops out for a different reason: the rounding has full strength but no
    // stars.tif, while denoised.tif is still there but has strength 0. With nothing left, the
    // label is that of a plain edit.
    EXPECT_EQ(lr_app::export_plan(job, false, 1.0, 0.0, true, true, true).tool_label, "Loomstead");
    EXPECT_FALSE(lr_app::export_plan(job, false, 1.0, 0.0, true, true, true).round);
    // The overlay opacity: the file's number, else 100.
    write_file(dir / "overlay-opacity.txt", " 35\n");
    // Blanks and the line break around the number are accepted. Reading through overlay relies on
    // overlay.png being present and the annotation being switched on.
    EXPECT_DOUBLE_EQ(lr_app::export_plan(job, true, 0, 0, false, false, true).overlay->opacity_percent, 35);
    write_file(dir / "overlay-opacity.txt", "abc");
    EXPECT_DOUBLE_EQ(lr_app::export_plan(job, true, 0, 0, false, false, true).overlay->opacity_percent, 100);
    EXPECT_TRUE(lr_app::export_plan(job, true, 0, 0, false, false, true).plate_solved);
    // Only the last argument differs from the call above, and plate_solved follows it.
    EXPECT_FALSE(lr_app::export_plan(job, true, 0, 0, false, false, false).plate_solved);
}

// The cancel is held back only for a stored error that is neither a cancel nor a failed save. A
// missing or unreadable file counts as no answer, and a code that is not a string, such as 3, is
// treated like an error without a code.
TEST(LrClose, CancelHandBackRule) {
    TempDir tmp;
    struct Case {
        const char* apply;  // nullptr: no apply.json
        bool writes;
    } cases[] = {
        {nullptr, true},
        {"not json", true},
        {R"({"status":"ok"})", true},
        {R"({"status":"cancel"})", true},
        {R"({"status":"error","code":"cancelled"})", true},
        // A failed Apply the user then gave up on: the cancel stands for it.
        {R"({"status":"error","code":"save_failed"})", true},
        {R"({"status":"error"})", false},
        {R"({"status":"error","code":3})", false},
    };
    for (const auto& c : cases) {
        // Each row starts without the file, or a null row would read the answer of the row before
        // it. Removing a file that does not exist is not an error here.
        fs::remove(tmp / "apply.json");
        if (c.apply) write_file(tmp / "apply.json", c.apply);
        EXPECT_EQ(lr_app::should_write_cancel_apply(tmp.path()), c.writes) << (c.apply ? c.apply : "(none)");
    }
}

}  // namespace
}  // namespace brevant
