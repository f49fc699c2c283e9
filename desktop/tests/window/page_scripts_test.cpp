// The app's page scripts inside the solver's report, in the app's own web
// view: the real report of the M 42 sample (solved once for the suite), and
// a fixture report (the real page with small data blocks of its own) for
// the cases the real one cannot make.
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "codecs.hpp"
#include "fixtures.hpp"
#include "harness.hpp"
#include "job.hpp"
#include "page.hpp"
#include "platform.hpp"
#include "tasks.hpp"

namespace brevant {
namespace {

namespace fs = std::filesystem;
using fixture::read_file;
using fixture::write_file;
using testwin::Harness;
using testwin::Json;

// Replaces the value of one data block ("DSO=" up to ", CATALOG=") in the
// report's data line.
void set_block(std::string& html, const std::string& name, const std::string& next, const std::string& value) {
    // Takes the first place in the whole page where the name is followed by an equals sign, so the
    // block must come before any other text of that form. The search for the next name starts from
    // there, and when the first search fails the second fails too.
    const auto a = html.find(name + "=");
    const auto b = html.find(", " + next + "=", a);
    // A failed ASSERT leaves this helper only, before the replace could throw on a bad position.
    // The caller goes on with the page unchanged and the failure recorded.
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    // Keeps the name, the equals sign and the separator, and swaps only what lies between. For
    // "DSO=[1], CATALOG=" with a = 0 and b = 7, the value starts at 4 and is 7 - 0 - 3 - 1 = 3
    // characters long.
    html.replace(a + name.size() + 1, b - a - name.size() - 1, value);
}

// Objects of the fixture report, at known picture positions.
constexpr const char* kFixtureDso = R"J([
 {"x":300,"y":300,"n":"M42 Orion Nebula (NGC 1976)","k":"M","t":"Nebula","tc":"Neb","m":4,"r":40,"ra":83.82,"de":-5.39},
 {"x":500,"y":200,"n":"NGC 1977","k":"NGC","t":"Reflection nebula","tc":"RfN","m":7,"r":20,"ra":83.85,"de":-4.84},
 {"x":700,"y":700,"n":"Rigel","k":"star","t":"Star","tc":"star","m":0.1,"r":0,"ra":78.63,"de":-8.2}])J";
// The tests rely on the first star's numbers: they click at (800, 300), look for its ring there,
// and expect 83.5 and -5.0 back in the lookup message. Moving it means changing those tests too.
constexpr const char* kFixtureCatalog = R"([
 {"x":800,"y":300,"v":5.0,"id":"TYC 4774-933-1","n":"","ra":83.5,"de":-5.0},
 {"x":820,"y":620,"v":5.5,"id":"TYC 4778-1222-1","n":"","ra":83.4,"de":-5.8}])";

// Gives each test its own copy of the solved job and a web view on it. The order is fixed:
// make_fixture() and any field-*.json or template files first, then open(), because the page and
// its scripts take up those files while opening. Everything that uses h_ needs open() to have run.
class PageScripts : public ::testing::Test {
protected:
    void SetUp() override {
        // The solved report is shared by the suite, so a failed solve shows up here in each test.
        // A fatal failure in SetUp makes GoogleTest skip the test body.
        const auto& r = testwin::Report::get();
        if (!r.error.empty()) GTEST_FAIL() << r.error;
        // Works on a copy because tests overwrite preview.html and add files to the job, which
        // must not leak into the shared report.
        fs::copy(r.job, env_.job_dir, fs::copy_options::recursive);
    }
    // The fixture report: the real page with the small blocks above.
    void make_fixture() {
        std::string html = read_file(env_.job_dir / "preview.html");
        // Each call finds the end of its block by the name of the block after it, so the names
        // must be given in the order the page has them: DSO, CATALOG, INPUT_META.
        set_block(html, "DSO", "CATALOG", kFixtureDso);
        set_block(html, "CATALOG", "INPUT_META", kFixtureCatalog);
        write_file(env_.job_dir / "preview.html", html);
    }
    // Opens the report and runs what the app runs once it loaded.
    Harness& open(double width = 1200, double height = 800) {
        // A second call replaces the harness, which leaves a reference returned by an earlier call
        // dangling. Take the new reference each time, as the loop over window sizes does.
        h_ = std::make_unique<Harness>(env_.job_dir, width, height);
        // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros need a function returning
        // void and this one returns the harness.
        EXPECT_TRUE(h_->load("sky://localhost/preview.html"));
        // The background picture has loaded and the page has drawn.
        EXPECT_TRUE(platform::iterate_until([&] { return h_->eval("view.ready") == "true"; }, 20000));
        const Job job = Job::open(env_.job_dir);
        // The added 0 makes a plain number the script's final value, whatever the script itself
        // ends in. The line break before it keeps a closing line comment in the script from
        // swallowing it.
        for (const auto& s : page::preview_scripts(job, "1.0 · b0001")) h_->eval(s + "\n;0");
        h_->eval(page::online_stars_js(env_.job_dir) + "\n;0");
        return *h_;
    }
    void expect_no_page_errors() { EXPECT_EQ(h_->eval_json("window.__testErrors"), Json::array()); }

    // Declared before h_ so that it is destroyed after it: the web view goes first, while the job
    // folder it was opened on still has its owner.
    fixture::HomeAndJob env_;
    std::unique_ptr<Harness> h_;
};

codecs::Picture decode_data_url(const std::string& url) {
    // Splits at the first comma: the part before it must be exactly the PNG base64 header, and the
    // part after it is the payload.
    const auto comma = url.find(',');
    EXPECT_EQ(url.substr(0, comma), "data:image/png;base64");
    auto bytes = tasks::decode_base64(url.substr(comma + 1));
    EXPECT_TRUE(bytes);
    auto pic = codecs::decode_png(*bytes);
    EXPECT_TRUE(pic) << (pic ? "" : pic.error());
    // A picture that cannot be decoded becomes a default one, so the caller runs on with the
    // failure already recorded.
    return pic ? *pic : codecs::Picture{};
}

// Pixels with any alpha, and those within `radius` of (x, y).
std::pair<int, int> visible(const codecs::Picture& p, double x, double y, double radius) {
    int all = 0, near = 0;
    // Without an alpha channel there is no telling drawn from empty, and the index below assumes
    // four samples a pixel, so such a picture counts as nothing visible.
    if (p.info.channels != 4) return {0, 0};
    for (std::uint32_t j = 0; j < p.info.height; ++j)
        for (std::uint32_t i = 0; i < p.info.width; ++i) {
            // Alpha is the fourth sample of a pixel. At width 1024, pixel (300, 300) has it at
            // (300 * 1024 + 300) * 4 + 3 = 1230003. The cast makes the product use size_t rather
            // than 32 bits.
            if (!p.samples[(std::size_t(j) * p.info.width + i) * 4 + 3]) continue;
            ++all;
            // Compares squared distances, with the rim included. x and y are doubles, so i - x
            // goes negative left of the centre instead of wrapping round.
            if ((i - x) * (i - x) + (j - y) * (j - y) <= radius * radius) ++near;
        }
    return {all, near};
}

// Pixels with any alpha within `radius` of (x, y) whose colour is within 40
// of `rgb` (0xRRGGBB) in every channel.
int coloured(const codecs::Picture& p, double x, double y, double radius, unsigned long rgb) {
    int n = 0;
    if (p.info.channels != 4) return 0;
    // The shift binds tighter than the mask, so 0x123456 gives 18, 52 and 86.
    const int want[3] = {int(rgb >> 16 & 255), int(rgb >> 8 & 255), int(rgb & 255)};
    for (std::uint32_t j = 0; j < p.info.height; ++j)
        for (std::uint32_t i = 0; i < p.info.width; ++i) {
            const auto* px = &p.samples[(std::size_t(j) * p.info.width + i) * 4];
            // Fully transparent pixels are left out first, because their colour samples say
            // nothing about what was drawn.
            if (!px[3] || (i - x) * (i - x) + (j - y) * (j - y) > radius * radius) continue;
            // The whole condition is one bool, adding 1 only if all three channels are close
            // enough. The tolerance of 40 lets softened edges of a line still count.
            n += std::abs(px[0] - want[0]) <= 40 && std::abs(px[1] - want[1]) <= 40 && std::abs(px[2] - want[2]) <= 40;
        }
    return n;
}

TEST_F(PageScripts, RealReportDefinesThePageFunctions) {
    auto& h = open();
    expect_no_page_errors();
    for (const char* f : {"__skyBakeOverlay", "__skyHelp", "__skyOnlineSearching", "__skyOnlineResult",
                          "__skyStarDistanceResult", "__skyRestoreEdits", "__skyJoinObjects"})
        EXPECT_EQ(h.eval(std::string("typeof window.") + f), "\"function\"") << f;
    // The field catalogue met the report's own objects: nothing twice.
    EXPECT_EQ(h.eval("LISTS.NGC.concat(LISTS.M).filter(o => /NGC 1976\\b/.test(o.n) || /^M ?42\\b/.test(o.n)).length"),
              "1");
    // The help panel opens and closes.
    EXPECT_EQ(h.eval("window.__skyHelp()"), "true");
    EXPECT_EQ(h.eval("document.getElementById('skyHelpPanel').hidden"), "false");
    // The same call toggles the panel and returns whether it is now open, so the second call must
    // answer false.
    EXPECT_EQ(h.eval("window.__skyHelp()"), "false");
}

// The report with the app's own panels, in windows of 1280 x 720 and
// 1600 x 1000: no panel covers another or the fitted picture.
TEST_F(PageScripts, PanelsCoverNeitherOneAnotherNorThePicture) {
    const std::string probe = read_file(BREVANT_TEST_LAYOUT_PROBE);
    ASSERT_FALSE(probe.empty());
    for (const auto& [w, ht] : {std::pair{1280.0, 720.0}, std::pair{1600.0, 1000.0}}) {
        auto& h = open(w, ht);
        // The catalogue panel unfolded, as after a click on its head.
        h.eval("document.getElementById('skyOnlinePanel').classList.remove('compact'); 0");
        // The probe is asynchronous: its answer is kept in the page and read back.
        h.eval(probe + "\nwindow.__layout = null; layoutProbe().then(r => { window.__layout = r; }); 0");
        // Declared outside the wait so that the last answer polled is still there for the checks
        // below.
        Json r;
        ASSERT_TRUE(platform::iterate_until(
            [&] {
                // The page value stays null until the probe's promise resolves. A probe that
                // rejects therefore shows up as this wait running out, not as a script error here.
                r = h.eval_json("window.__layout");
                return r.is_object();
            },
            20000));
        EXPECT_EQ(r["failures"], Json::array()) << w << " x " << ht << ": " << r.dump();
        EXPECT_TRUE(r["data"]["panels"].contains("skyOnlinePanel")) << r.dump();
        // Confirms that the page really got the width asked for; otherwise the layout result would
        // speak for another window size.
        EXPECT_EQ(r["data"]["window"][0], w);
        expect_no_page_errors();
    }
}

TEST_F(PageScripts, BakeForSaveAsDrawsTheAnnotationAloneAtThePicturesSize) {
    auto& h = open();
    // Read before the bake, to be compared afterwards: the overlay comes out at 1024 x 1024, while
    // the page must end with the canvas width it had.
    const double sx = h.eval_json("canvas.width").get<double>();
    // With false the function returns the overlay itself as a data URL. With true, as in the tests
    // further down, it returns true and the picture arrives in an "overlayPng" message.
    const std::string url = h.eval_json("window.__skyBakeOverlay(false)").get<std::string>();
    const auto pic = decode_data_url(url);
    EXPECT_EQ(pic.info.width, 1024u);
    EXPECT_EQ(pic.info.height, 1024u);
    const auto dsos = job::read_json(env_.job_dir / "field-dsos.json");
    ASSERT_TRUE(dsos);
    const auto m42 = std::find_if(dsos->begin(), dsos->end(), [](const Json& o) { return o["n"] == "NGC 1976"; });
    ASSERT_NE(m42, dsos->end());
    // Looks around the position the job's own field list gives for NGC 1976, so the check follows
    // the solved report rather than a fixed spot.
    const auto [all, near] = visible(pic, (*m42)["x"].get<double>(), (*m42)["y"].get<double>(), 60);
    EXPECT_GT(near, 50) << "M 42's mark and label";
    // Two bounds work together: enough ink near M 42, yet under 349525 of the 1048576 pixels in
    // all. A bake that included the photograph would fill nearly the whole area.
    EXPECT_LT(all, 1024 * 1024 / 3) << "the picture itself is not in the overlay";
    // The page's view is put back.
    EXPECT_EQ(h.eval_json("canvas.width").get<double>(), sx);
    EXPECT_EQ(h.eval("window.__skyBake"), "null");
    expect_no_page_errors();
}

TEST_F(PageScripts, BakeForApplyPostsEachShownGroupAndTheEdits) {
    make_fixture();
    auto& h = open();
    // One group switched off is no layer.
    h.eval("document.getElementById('lyGrid').checked = false; 0");
    EXPECT_EQ(h.eval("window.__skyBakeOverlay(true)"), "true");
    // Messages are picked by their "cmd". The empty default lets the predicate pass over messages
    // that have no such field.
    auto m = h.page_message([](const Json& j) { return j.value("cmd", "") == "overlayPng"; });
    ASSERT_TRUE(m);
    std::vector<std::string> keys;
    for (const auto& l : (*m)["layers"]) {
        keys.push_back(l["key"]);
        EXPECT_FALSE(l["title"].get<std::string>().empty());
        const auto p = decode_data_url(l["data"]);
        EXPECT_EQ(p.info.width, 1024u);
    }
    // The order counts as well as the names, since the checks below take layers by index. With the
    // grid off, objects are at 1 and stars at 2.
    EXPECT_EQ(keys, (std::vector<std::string>{"constellations", "objects", "stars", "furniture"}));
    // The objects layer holds M 42's mark at (300, 300) and not the star's
    // ring at (800, 300) (an object's label laid out around the panels may
    // pass over the star: its colour is not the ring's).
    const auto objects = decode_data_url((*m)["layers"][1]["data"]);
    EXPECT_GT(visible(objects, 300, 300, 45).second, 50);
    const std::string ring = h.eval_json("col('colCatalog')");
    // Asks the page for the ring colour in use instead of fixing one here. Dropping the leading #
    // leaves six hex digits for stoul.
    const auto rgb = std::stoul(ring.substr(1), nullptr, 16);
    EXPECT_EQ(coloured(objects, 800, 300, 8, rgb), 0);
    const auto stars = decode_data_url((*m)["layers"][2]["data"]);
    EXPECT_GT(visible(stars, 800, 300, 8).second, 5);
    // The counterpart of the zero above: the same spot, radius and colour must give a hit in the
    // stars layer, which shows that the colour test can find the ring at all.
    EXPECT_GT(coloured(stars, 800, 300, 8, rgb), 5);
    EXPECT_TRUE((*m)["edits"].is_object());
    EXPECT_TRUE(decode_data_url((*m)["data"]).info.width == 1024u);
}

TEST_F(PageScripts, EditsAreRestoredAndHandedBackWithTheLayer) {
    make_fixture();
    auto& h = open();
    // The id is built by the page's own function, so the edits below match whatever form it gives
    // ids.
    const std::string id = h.eval_json("objId(LISTS.M[0], 'dso')").get<std::string>();
    const Json edits = {{"v", 1},
                        {"labels",
                         {{{"id", id}, {"shown", true}, {"text", "Great Nebula"}},
                          {{"id", "sky|83.700000|-5.600000"},
                           {"shown", true},
                           {"text", "Here"},
                           {"sky", {{"n", "Here"}, {"ra", 83.7}, {"de", -5.6}}}},
                          {{"id", "no such object"}, {"shown", true}, {"text", "lost"}}}}};
    // Two of the three labels are taken. The first matches a listed object, the second brings its
    // own name and position under "sky", and the third matches nothing and is dropped.
    EXPECT_EQ(h.eval("window.__skyRestoreEdits(" + edits.dump() + ")"), "2");
    EXPECT_EQ(h.eval("CUSTOM.get(" + page::js_string(id) + ").text"), "\"Great Nebula\"");
    h.eval("window.__skyBakeOverlay(true)");
    auto m = h.page_message([](const Json& j) { return j.value("cmd", "") == "overlayPng"; });
    ASSERT_TRUE(m);
    std::vector<std::string> ids;
    for (const auto& e : (*m)["edits"]["labels"]) ids.push_back(e["id"]);
    // The labels come back in the order they were given, and the dropped one does not reappear.
    EXPECT_EQ(ids, (std::vector<std::string>{id, "sky|83.700000|-5.600000"}));
    expect_no_page_errors();
}

TEST_F(PageScripts, PageControlsPostTheAppsCommands) {
    make_fixture();
    auto& h = open();
    // The page's own export is the app's Save as.
    h.eval("document.getElementById('exportTiff').click(); 0");
    auto save = h.page_message([](const Json& j) { return j.value("cmd", "") == "saveAs"; });
    ASSERT_TRUE(save);
    EXPECT_EQ((*save)["format"], "tiff");
    // A catalogue tick.
    h.eval("const b = document.getElementById('skyOnline_gaia'); b.click(); 0");
    auto online = h.page_message([](const Json& j) { return j.value("cmd", "") == "online"; });
    ASSERT_TRUE(online);
    EXPECT_EQ((*online)["auto"], false);
    EXPECT_EQ((*online)["online"]["gaia"], true);
    EXPECT_EQ((*online)["online"]["v"], 8);
    // A display setting.
    h.eval("const s = document.getElementById('starMag'); s.value = '9'; s.dispatchEvent(new Event('change')); 0");
    auto ui = h.page_message([](const Json& j) { return j.value("cmd", "") == "catalogUI"; });
    ASSERT_TRUE(ui);
    for (const char* k : {"mag", "ours", "magUser", "catUser", "density"}) EXPECT_TRUE((*ui)[k].is_object()) << k;
    // The control was set to the string '9', but the message must carry the number 9.
    EXPECT_EQ((*ui)["mag"]["starMag"], 9);
    // A template.
    h.eval("document.getElementById('skyTemplateSave').click(); 0");
    auto tpl = h.page_message([](const Json& j) { return j.value("cmd", "") == "skyTemplate"; });
    ASSERT_TRUE(tpl);
    // Depends on the display setting changed above: the template has to hold the current limit of
    // 9.
    EXPECT_EQ((*tpl)["state"]["limits"]["starMag"], 9);
}

TEST_F(PageScripts, ACatalogueStarIsLookedUpAndItsDistanceShown) {
    make_fixture();
    auto& h = open();
    // toScreen turns the picture position into the page position that click() takes, so the star
    // is hit whatever the fit or zoom.
    h.eval("const p = toScreen(800, 300); click(p[0], p[1], {}); 0");
    auto m = h.page_message([](const Json& j) { return j.value("cmd", "") == "starLookup"; });
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["ra"], 83.5);
    EXPECT_EQ((*m)["dec"], -5.0);
    // The answers below must carry the id from the page's own request, which ties them to the star
    // that is selected.
    const std::string id = (*m)["id"];
    h.eval("window.__skyStarDistanceResult(" + page::js_string(id) +
           ", {ok: true, distance_ly: 1344.2, plx_mas: 2.426, mag: 4.98}); 0");
    EXPECT_EQ(h.eval("document.getElementById('skyStarDistance').textContent"),
              "\"Distance 1,344 ly · parallax 2.426 mas · mag 4.98\"");
    h.eval("window.__skyStarDistanceResult(" + page::js_string(id) + ", {ok: false}); 0");
    EXPECT_EQ(h.eval("document.getElementById('skyStarDistance').textContent"), "\"No online data for this star.\"");
}

TEST_F(PageScripts, FieldAndOnlineObjectsJoinOnceUnderTheirOwnKeys) {
    make_fixture();
    // Of the five rows, NGC 1976 is already in the fixture as part of M42's name and NGC 1977
    // under its own, and "broken" has no position. That leaves NGC 1980 and Sh2-279, hence the 2
    // below.
    write_file(env_.job_dir / "field-dsos.json", R"([
      {"n":"NGC 1976","k":"NGC","ra":83.82,"de":-5.39,"m":4.0,"t":"Neb","s":90,"alt":"M 42","x":300,"y":300},
      {"n":"NGC 1977","k":"NGC","ra":83.85,"de":-4.84,"m":7,"t":"RfN","s":20,"x":500,"y":200},
      {"n":"NGC 1980","k":"NGC","ra":83.86,"de":-5.91,"m":2.5,"t":"Neb","s":9.3,"x":648,"y":552},
      {"n":"Sh2-279","k":"SH2","ra":83.9,"de":-4.9,"t":"HII","s":14,"x":600,"y":150},
      {"n":"broken","k":"NGC"}])");
    auto& h = open();
    EXPECT_EQ(h.eval("window.__skyFieldAdded"), "2");
    EXPECT_EQ(h.eval("LISTS.NGC.map(o => o.n).sort()"), "[\"NGC 1977\",\"NGC 1980\"]");
    EXPECT_EQ(h.eval("LISTS.SH2.length"), "1");
    // Online results join the same way and are counted in the panel.
    EXPECT_EQ(h.eval("window.__skyOnlineResult({counts: {simbad: 2}, objects: ["
                     "{n: 'NGC 1980', k: 'NGC', x: 648, y: 552}, {n: 'IC 430', k: 'IC', x: 400, y: 420, s: 3}]})"),
              "1");
    // The note shows both numbers: 2 as reported in counts, and 1 really added, because NGC 1980
    // had already joined from the field list and only IC 430 was new.
    EXPECT_EQ(h.eval("document.getElementById('skyOnlineNote').textContent"), "\"SIMBAD objects: 2 (1 added)\"");
    EXPECT_EQ(h.eval("window.__skyOnlineResult({counts: {simbad: 1}, objects: [{n: 'HD 37061', k: 'simbad', x: 150, y: 850}]})"),
              "1");
    EXPECT_EQ(h.eval("LISTS.SIMBAD.map(o => o.n)"), "[\"HD 37061\"]");
    // Objects under their own keys are drawn with the page's objects.
    h.eval("window.__skyBakeOverlay(true)");
    auto m = h.page_message([](const Json& j) { return j.value("cmd", "") == "overlayPng"; });
    ASSERT_TRUE(m);
    // The index is 2 here but 1 in the earlier bake test, because the grid is left on and adds a
    // layer before the objects. The key check on the next line guards this.
    const auto objects = decode_data_url((*m)["layers"][2]["data"]);
    ASSERT_EQ((*m)["layers"][2]["key"], "objects");
    EXPECT_GT(visible(objects, 600, 150, 20).second, 10) << "Sh2-279";
    EXPECT_GT(visible(objects, 150, 850, 12).second, 10) << "the SIMBAD object";
    expect_no_page_errors();
}

TEST_F(PageScripts, OnlineStarsAreCutAndDrawnWithTheStarLayer) {
    make_fixture();
    Json gaia = Json::array();
    // The 3000 stars fill only 50 x 30 = 1500 positions, since i = 0 and i = 50 both land on (100,
    // 900). They grow steadily fainter, from g 10 to 12.999.
    for (int i = 0; i < 3000; ++i) gaia.push_back({{"x", 100 + i % 50}, {"y", 900 + i / 100}, {"g", 10 + i * 0.001}});
    write_file(env_.job_dir / "field-gaia.json", gaia.dump());
    write_file(env_.job_dir / "field-twomass.json", R"([{"x":120,"y":120,"j":9}])");
    auto& h = open();
    // Of the 3001 rows written, 2501 count: 2500 Gaia stars after the cut and the single 2MASS
    // one. Stars at the same position are counted separately.
    EXPECT_EQ(h.eval("window.__skyCountOnlineStars()"), "2501");
    h.eval("window.__skyBakeOverlay(true)");
    auto m = h.page_message([](const Json& j) { return j.value("cmd", "") == "overlayPng"; });
    ASSERT_TRUE(m);
    for (const auto& l : (*m)["layers"]) {
        const auto p = decode_data_url(l["data"]);
        // Compares two booleans, so it checks both ways: the 2MASS star must show in the stars
        // layer and must leave (120, 120) empty in the others. The small radius keeps neighbouring
        // drawing out.
        EXPECT_EQ(visible(p, 120, 120, 4).second > 0, l["key"] == "stars") << l["key"];
    }
}

TEST_F(PageScripts, ASavedTemplateAndSettingsApplyAtStart) {
    make_fixture();
    // Has to be written before open(), which runs the start scripts. The template mixes good
    // values with a colour that is none, to show that the bad one neither stops the rest from
    // applying nor raises a page error.
    write_file(env_.tmp / "home/.local/share/Ondrelle/sky-template.json",
               R"({"v":1,"choices":{"themePreset":"print"},"layers":{"lyGrid":false},"limits":{"mCount":5},
                   "colours":{"colGrid":"#123456","colNgc":"not a colour"}})");
    auto& h = open();
    EXPECT_EQ(h.eval("document.getElementById('themePreset').value"), "\"print\"");
    EXPECT_EQ(h.eval("document.getElementById('lyGrid').checked"), "false");
    EXPECT_EQ(h.eval("document.getElementById('mCount').value"), "\"5\"");
    EXPECT_EQ(h.eval("document.getElementById('colGrid').value"), "\"#123456\"");
    expect_no_page_errors();
}

}  // namespace
}  // namespace brevant
