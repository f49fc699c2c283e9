// The window layer in the real web views: script results as JSON text, the
// two message channels, the sky scheme as the page's fetch and canvas see
// it, the start-of-document scripts and the view rectangles.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codecs.hpp"
#include "fixtures.hpp"
#include "harness.hpp"
#include "main/handback.hpp"
#include "main/layout.hpp"
#include "main/window/window_mode.hpp"
#include "page.hpp"
#include "window_size.hpp"

namespace brevant {
namespace {

using fixture::TempDir;
using fixture::write_file;
using testwin::Harness;
using testwin::Json;

TEST(WindowLayer, ScriptResultsBecomeJsonText) {
    TempDir tmp;
    Harness h(tmp.path());
    struct Case {
        const char* script;
        const char* expected;
    };
    const Case cases[] = {
        {"'a\"b\\\\c\\n'", "\"a\\\"b\\\\c\\n\""},  // a string: its JSON literal
        {"'data:image/png;base64,AAAA'", "\"data:image/png;base64,AAAA\""},
        {"1 + 1", "2"},
        {"true", "true"},
        {"null", "null"},
        {"({a: [1, null], b: 'x'})", "{\"a\":[1,null],\"b\":\"x\"}"},
        {"undefined", ""},
        {"void 0", ""},
        {"throw new Error('no')", ""},  // a failed script answers nothing
        {"this is not JavaScript", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(h.eval(c.script), c.expected) << c.script;
}

TEST(WindowLayer, BothViewsPostThroughTheirOwnChannel) {
    TempDir tmp;
    Harness h(tmp.path());
    h.window().eval_bar("window.ipc.postMessage(JSON.stringify({bar: 'help'}))");
    ASSERT_EQ(h.bar_message(), "{\"bar\":\"help\"}");
    // The page's bridge posts the JSON text of its argument.
    h.eval("window.__skyHostBridge.postMessage({cmd: 'online', online: {gaia: true}, auto: false}); 0");
    auto m = h.page_message([](const Json& j) { return j.value("cmd", "") == "online"; });
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["online"]["gaia"], true);
    EXPECT_TRUE(h.bar_messages.size() == 1) << "a page message reached the bar";
}

// Scripts sent before a view's page has loaded reach that page, in the order
// they were sent: the bar's first page, and a page loaded in place of another.
TEST(WindowLayer, ScriptsSentWhileAPageLoadsReachIt) {
    TempDir tmp;
    write_file(tmp / "next.html",
               "<!DOCTYPE html><html><head><title>next</title></head><body><img src=\"nothing.png\"></body></html>");
    platform::WindowSpec spec;
    spec.title = "queue test";
    spec.bar_html = "<!DOCTYPE html><html><body><script>window.seen = 'bar';</script></body></html>";
    spec.page_html = "<!DOCTYPE html><html><head><title>first</title></head><body>first</body></html>";
    spec.sky = [dir = tmp.path()](const std::string& url) {
        auto a = page::sky_response(dir, url);
        return platform::SchemeAnswer{a.status, std::move(a.headers), std::move(a.body)};
    };
    std::vector<std::string> bar, page, loads;
    platform::WindowEvents events;
    events.bar_message = [&](std::string m) { bar.push_back(std::move(m)); };
    events.page_message = [&](std::string m) { page.push_back(std::move(m)); };
    events.page_loaded = [&](std::string url) { loads.push_back(std::move(url)); };
    auto w = platform::open_window(spec, std::move(events));
    // At once, before either first page is there.
    for (int i = 0; i < 3; ++i) w->eval_bar(fmt::format("window.ipc.postMessage(window.seen + ' {}')", i));
    w->eval_page("window.ipc.postMessage(document.title)");
    ASSERT_TRUE(platform::iterate_until([&] { return bar.size() == 3 && page.size() == 1; }, 20000));
    EXPECT_EQ(bar, (std::vector<std::string>{"bar 0", "bar 1", "bar 2"}));
    EXPECT_EQ(page.front(), "first");
    // A script sent right after a new page was asked for reaches the new page,
    // and a result comes back from it.
    w->load_page_url("sky://localhost/next.html");
    w->eval_page("window.ipc.postMessage(document.title)");
    std::optional<std::string> result;
    w->eval_page_with_result("document.title + ' ' + document.readyState", [&](std::string r) { result = r; });
    ASSERT_TRUE(platform::iterate_until([&] { return page.size() == 2 && result.has_value(); }, 20000));
    EXPECT_EQ(page.back(), "next");
    EXPECT_EQ(*result, "\"next complete\"");
    ASSERT_FALSE(loads.empty());
    EXPECT_EQ(loads.back(), "sky://localhost/next.html");
}

TEST(WindowLayer, SkySchemeServesTheJobFolderToFetchAndCanvas) {
    TempDir tmp;
    const auto job = tmp / "job";
    std::filesystem::create_directories(job / "sub");
    write_file(job / "preview.html", "<!DOCTYPE html><html><head></head><body><p>report</p></body></html>");
    write_file(job / "field-online.json", "{\"counts\":{\"gaia\":3}}");
    write_file(tmp / "secret.txt", "outside");
    // A 2 x 1 PNG: red and transparent.
    const std::uint8_t rgba[8] = {255, 0, 0, 255, 0, 0, 0, 0};
    const auto png = codecs::encode_rgba_png(2, 1, rgba);
    ASSERT_TRUE(png);
    write_file(job / "dot.png", std::string(png->begin(), png->end()));
    Harness h(job);
    ASSERT_TRUE(h.load("sky://localhost/preview.html"));
    // The report is covered until the app removes "skyHide".
    EXPECT_EQ(h.eval("!!document.getElementById('skyHide')"), "true");
    EXPECT_EQ(h.eval("getComputedStyle(document.body).visibility"), "\"hidden\"");

    const std::string probe = R"JS(
      window.__probe = null;
      Promise.all(['field-online.json', 'field-online.json?x=1', '..%2Fsecret.txt', '%2Fetc%2Fpasswd', 'sub', 'missing.json']
        .map(u => fetch(u).then(r => r.text().then(t => [r.status, r.headers.get('Content-Type'),
                                                         r.headers.get('Access-Control-Allow-Origin'),
                                                         r.headers.get('Cache-Control'), t]),
                                e => ['error', String(e)])))
        .then(v => { window.__probe = v; });
      0)JS";
    h.eval(probe);
    ASSERT_TRUE(platform::iterate_until([&] { return h.eval("window.__probe !== null") == "true"; }, 10000));
    const Json v = h.eval_json("window.__probe");
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0], Json::parse(R"([200, "application/json", "*", "no-store", "{\"counts\":{\"gaia\":3}}"])"));
    EXPECT_EQ(v[1][0], 200) << "the query is not part of the name";
    for (int i = 2; i < 6; ++i) EXPECT_EQ(v[i][0], 404) << v[i].dump();

    // An image of the job folder leaves the canvas readable.
    h.eval(R"JS(
      window.__pixels = null;
      (function () {
        const img = new Image();
        img.onload = () => {
          const c = document.createElement('canvas'); c.width = 2; c.height = 1;
          const g = c.getContext('2d'); g.drawImage(img, 0, 0);
          try { window.__pixels = Array.from(g.getImageData(0, 0, 2, 1).data); }
          catch (e) { window.__pixels = String(e); }
        };
        img.onerror = () => { window.__pixels = 'no image'; };
        img.src = 'dot.png';
      })();
      0)JS");
    ASSERT_TRUE(platform::iterate_until([&] { return h.eval("window.__pixels !== null") == "true"; }, 10000));
    EXPECT_EQ(h.eval_json("window.__pixels"), Json::parse("[255,0,0,255,0,0,0,0]"));
}

TEST(WindowLayer, ViewsFollowTheBoundsOfTheContent) {
    TempDir tmp;
    Harness h(tmp.path(), 900, 600);
    for (auto [w, hh] : {std::pair{1000.0, 700.0}, {700.0, 450.0}}) {
        h.window().resize(w, hh);
        ASSERT_TRUE(platform::iterate_until(
            [&] {
                const auto c = h.window().content();
                return c.width == w && c.height == hh;
            },
            10000))
            << w << " x " << hh;
        const auto c = h.window().content();
        const auto b = layout::bounds(c.width, c.height, c.scale);
        const auto rects = [&] {
            const auto r = h.window().view_rects();
            return std::pair{layout::Rect{r.bar[0], r.bar[1], r.bar[2], r.bar[3]},
                             layout::Rect{r.page[0], r.page[1], r.page[2], r.page[3]}};
        };
        // The views' own allocation follows the window's.
        platform::iterate_until([&] { return rects() == std::pair{b.bar, b.page}; }, 5000);
        EXPECT_EQ(rects().first, b.bar);
        EXPECT_EQ(rects().second, b.page);
    }
}

TEST(WindowLayer, TenResizesWithinHalfASecondSaveTheSizeOnce) {
    fixture::HomeAndJob env;
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    for (const bool small : {true, false}) {
        Harness h(env.tmp.path(), 700, 500);
        window::SizeKeeper keeper;
        // The window's own resizes, handed to the keeper at the times of ten
        // resizes 30 ms apart (a loaded machine delivers them later than that,
        // and the keeper's pause is measured on the times it is given).
        const Clock::time_point start = Clock::now();
        Clock::time_point last{};
        int saves = 0;
        h.window().resize(700, 500);
        int seen = h.resizes;
        for (int i = 0; i < 10; ++i) {
            h.window().resize(800 + 10 * i, 600 + 5 * i);
            ASSERT_TRUE(platform::iterate_until([&] { return h.resizes > seen; }, 20000));
            seen = h.resizes;
            const auto c = h.window().content();
            last = start + milliseconds(30 * i);
            keeper.resized(c.width, c.height, c.scale, small, last);
            saves += keeper.save_due(last + milliseconds(29));
        }
        // Nothing while the resizing goes on, once after a pause of more than 600 ms, then nothing again.
        saves += keeper.save_due(last + milliseconds(600));
        EXPECT_EQ(saves, 0);
        const int at_pause = keeper.save_due(last + milliseconds(601));
        const int later = keeper.save_due(last + milliseconds(1200));
        if (small) {
            EXPECT_EQ(at_pause + later, 0) << "the start-up size is never saved";
            EXPECT_FALSE(std::filesystem::exists(window_size::file()));
            continue;
        }
        EXPECT_EQ(at_pause, 1);
        EXPECT_EQ(later, 0);
        EXPECT_EQ(fixture::read_file(window_size::file()), "{\"width\": 890, \"height\": 645}\n");
    }
}

// Dialogs that answer what the test says and remember what they were asked.
class ScriptedDialogs final : public platform::Dialogs {
public:
    std::optional<std::filesystem::path> answer;
    std::string title, name;
    std::vector<platform::FileFilter> filters;
    std::optional<std::filesystem::path> select_folder(const std::string&) override { return answer; }
    std::optional<std::filesystem::path> open_picture(const std::string&, const std::vector<std::string>&) override {
        return answer;
    }
    std::optional<std::filesystem::path> save_file(const std::string& t, const std::string& n,
                                                   const std::vector<platform::FileFilter>& f) override {
        title = t;
        name = n;
        filters = f;
        return answer;
    }
};

TEST(WindowShell, SaveDialogGetsTheFiltersInOrderAndExpandRunsOnce) {
    TempDir tmp;
    Harness h(tmp.path(), 640, 300);
    ScriptedDialogs dialogs;
    window::WindowShell shell(h.window(), dialogs, {{1200, 760}, {960, 640}, std::nullopt, true});
    dialogs.answer = "/tmp/x/picture";
    const auto filters = handback::save_filters("tiff");
    EXPECT_EQ(shell.save_dialog("Save as", "Loomstead-annotated", filters), std::filesystem::path("/tmp/x/picture"));
    EXPECT_EQ(dialogs.name, "Loomstead-annotated");
    ASSERT_EQ(dialogs.filters.size(), filters.size());
    for (std::size_t i = 0; i < filters.size(); ++i) {
        EXPECT_EQ(dialogs.filters[i].name, filters[i].name);
        EXPECT_EQ(dialogs.filters[i].extensions, filters[i].extensions);
    }
    dialogs.answer.reset();
    EXPECT_FALSE(shell.save_dialog("Save as", "n", filters));

    // The working size once; the user's later size stays.
    EXPECT_TRUE(shell.expand_pending());
    shell.expand();
    EXPECT_FALSE(shell.expand_pending());
    const auto is = [&](double w, double hh, int ms = 5000) {
        return platform::iterate_until([&] {
            const auto c = h.window().content();
            return c.width == w && c.height == hh;
        }, ms);
    };
    EXPECT_TRUE(is(1200, 760));
    h.window().resize(1000, 700);
    ASSERT_TRUE(is(1000, 700));
    shell.expand();
    // Nothing to wait for but a resize that must not come.
    EXPECT_FALSE(is(1200, 760, 300)) << "a second expand resized the window";
}

TEST(WindowLayer, PlacementIsTheMonitorUnderThePointerOnlyWithTwo) {
    platform::Displays one{{{0, 0, 1920, 1080, 1}}, 0, std::pair{100.0, 100.0}};
    auto p = window::place(one);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->under_pointer);
    platform::Displays two{{{0, 0, 1920, 1080, 1}, {1920, 0, 2560, 1440, 1}}, 0, std::pair{2000.0, 50.0}};
    p = window::place(two);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->under_pointer);
    EXPECT_EQ(p->monitor.x, 1920);
    platform::Displays away{{{0, 0, 1920, 1080, 1}, {1920, 0, 2560, 1440, 1}}, 1, std::pair{9000.0, 50.0}};
    p = window::place(away);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->under_pointer);
    EXPECT_EQ(p->monitor.x, 1920) << "the primary monitor";
    EXPECT_FALSE(window::place({}));
    // Xvfb's one screen as the toolkit reports it.
    const auto d = platform::displays();
    ASSERT_FALSE(d.monitors.empty());
    EXPECT_GT(d.monitors[0].pixel_width, 0);
}

}  // namespace
}  // namespace brevant
