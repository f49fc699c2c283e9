// The real M 42 report with the app's page scripts, in the app's web view at
// the window sizes users have: labels beside their own rings, the saved
// picture laid out as the window shows it, and a catalogue's reason for a
// star having no identity kept out of every name and label.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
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
using testwin::Harness;
using testwin::Json;

// Records what every drawing put on the canvas, in canvas pixels: the label
// boxes, the rings it stroked (a dashed, wide one by its centre), the boxes
// it filled, and the picture's rectangle.
constexpr const char* kDrawWatch = R"JS(
window.__drawn = [];
(function () {
  const inner = draw, arc = ctx.arc, fillRect = ctx.fillRect;
  let rings = null, fills = null;
  ctx.arc = function (x, y, r, a0, a1) {
    const t = ctx.getTransform();
    if (rings) rings.push({ x: x * t.a + t.e, y: y * t.d + t.f, r: ctx.getLineDash().length ? 0 : r * t.a });
    return arc.apply(this, arguments);
  };
  ctx.fillRect = function (x, y, w, h) {
    const t = ctx.getTransform();
    if (fills) fills.push([x * t.a + t.e, y * t.d + t.f, w * t.a, h * t.d]);
    return fillRect.apply(this, arguments);
  };
  draw = function () {
    rings = []; fills = [];
    inner();
    const k = ctx.getTransform().a;
    // Each ring belongs to the marked object at its centre.
    const owners = [];
    for (const [id, { o, kind }] of CLICKABLE) if (kind === 'dso') owners.push([id, ...toScreen(o.x, o.y)]);
    const owned = rings.map(g => {
      const own = owners.find(([, X, Y]) => Math.hypot(X * k - g.x, Y * k - g.y) < 0.5);
      return own ? Object.assign(g, { id: own[0] }) : null;
    }).filter(Boolean);
    const pr = pictureRect();
    window.__drawn.push({
      boxes: LB.boxes.map(b => [b[0] * k, b[1] * k, b[2] * k, b[3] * k, b[4], b[5] || '']), rings: owned, fills,
      bake: !!window.__skyBake, canvas: [canvas.width, canvas.height], picture: pr.map(v => v * k) });
    rings = fills = null;
  };
})();
0)JS";

// For every label of a marked ring: the label box's distance to its own ring
// and to the nearest other ring (a box reaching a ring's disk is at 0).
constexpr const char* kLabelNearness = R"JS(
(function (d) {
  const dist = (b, g) => {
    const dx = Math.max(b[0] - g.x, 0, g.x - (b[0] + b[2])), dy = Math.max(b[1] - g.y, 0, g.y - (b[1] + b[3]));
    return Math.max(0, Math.hypot(dx, dy) - g.r);
  };
  const out = [];
  for (const b of d.boxes) {
    const own = d.rings.find(g => g.id === b[4]);
    if (!own) continue;
    let other = Infinity, otherId = '';
    for (const g of d.rings) {
      if (g.id === own.id || Math.hypot(g.x - own.x, g.y - own.y) < 0.5) continue;
      const e = dist(b, g);
      if (e < other) { other = e; otherId = g.id; }
    }
    out.push({ id: b[4], own: dist(b, own), other, otherId, leader: b[5] === 'leader' });
  }
  return out;
})(window.__drawn[window.__drawn.length - 1]))JS";

class SavedView : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& r = testwin::Report::get();
        if (!r.error.empty()) GTEST_FAIL() << r.error;
        fs::copy(r.job, env_.job_dir, fs::copy_options::recursive);
    }
    // Opens the report in a window of the size, runs what the app runs once
    // it loaded, and draws once more with the watch in place.
    Harness& open(double width, double height) {
        h_ = std::make_unique<Harness>(env_.job_dir, width, height);
        EXPECT_TRUE(h_->load("sky://localhost/preview.html"));
        EXPECT_TRUE(platform::iterate_until([&] { return h_->eval("view.ready") == "true"; }, 20000));
        const Job job = Job::open(env_.job_dir);
        for (const auto& s : page::preview_scripts(job, "1.0 · b0001")) h_->eval(s + "\n;0");
        h_->eval(page::online_stars_js(env_.job_dir) + "\n;0");
        h_->eval(kDrawWatch);
        h_->eval("fit(); draw(); 0");
        return *h_;
    }
    Json last_drawing() { return h_->eval_json("window.__drawn[window.__drawn.length - 1]"); }
    void expect_no_page_errors() { EXPECT_EQ(h_->eval_json("window.__testErrors"), Json::array()); }

    fixture::HomeAndJob env_;
    std::unique_ptr<Harness> h_;
};

codecs::Picture decode_png_url(const std::string& url) {
    const auto comma = url.find(',');
    EXPECT_EQ(url.substr(0, comma), "data:image/png;base64");
    auto bytes = tasks::decode_base64(url.substr(comma + 1));
    EXPECT_TRUE(bytes);
    auto pic = codecs::decode_png(*bytes);
    EXPECT_TRUE(pic) << (pic ? "" : pic.error());
    return pic ? *pic : codecs::Picture{};
}

// Opaque pixels of an RGBA picture inside a box (x, y, w, h).
int inked(const codecs::Picture& p, double x, double y, double w, double h) {
    int n = 0;
    const int x0 = std::max(0, int(x)), y0 = std::max(0, int(y));
    const int x1 = std::min(int(p.info.width), int(x + w + 1)), y1 = std::min(int(p.info.height), int(y + h + 1));
    for (int j = y0; j < y1; ++j)
        for (int i = x0; i < x1; ++i) n += p.samples[(std::size_t(j) * p.info.width + i) * 4 + 3] > 128;
    return n;
}

bool overlap(const Json& a, const Json& b) {
    const auto v = [](const Json& r, int i) { return r[i].get<double>(); };
    return v(a, 0) < v(b, 0) + v(b, 2) && v(b, 0) < v(a, 0) + v(a, 2) && v(a, 1) < v(b, 1) + v(b, 3) &&
           v(b, 1) < v(a, 1) + v(a, 3);
}

// At 1326 x 608 (the picture at about half size) and at 1880 x 940, each label
// of a marked object sits nearer its own ring than any other, or draws a
// leader to it; the crowded group south of M 42 is labelled.
TEST_F(SavedView, EveryLabelIsNearerItsOwnRingThanAnyOther) {
    for (const auto& [w, ht] : {std::pair{1326.0, 608.0}, std::pair{1880.0, 940.0}}) {
        open(w, ht);
        const Json near = h_->eval_json(kLabelNearness);
        ASSERT_TRUE(near.is_array());
        EXPECT_GT(near.size(), 10u) << w;
        std::set<std::string> labelled;
        for (const auto& n : near) {
            const std::string id = n["id"];
            labelled.insert(id.substr(0, id.find('|', id.find('|') + 1)));
            if (n["leader"].get<bool>()) continue;
            EXPECT_LE(n["own"].get<double>(), n["other"].get<double>())
                << w << " x " << ht << ": the label of " << id << " is nearer " << n["otherId"];
        }
        for (const char* name : {"IC|IC 428", "IC|IC 427", "NGC|NGC 1999"})
            EXPECT_TRUE(labelled.count(name)) << name << " is not labelled at " << w << " x " << ht;
        expect_no_page_errors();
    }
}

// Save as in a window of 1366 x 768's page size: the saved overlay is the
// window's drawing of the whole picture scaled to the picture's own size:
// the same labels in the same relative places, text grown with the picture,
// and the information panels on neither a label, a marked object nor each other.
TEST_F(SavedView, TheSavedPictureIsTheWindowsViewScaledToThePicture) {
    open(1326, 608);
    const Json screen = last_drawing();
    const std::string url = h_->eval_json("window.__skyBakeOverlay(false)").get<std::string>();
    const auto pic = decode_png_url(url);
    ASSERT_EQ(pic.info.width, 1024u);
    const Json drawn = h_->eval_json("window.__drawn");
    // The last drawing of the bake is the one it hands back.
    const auto baked = std::find_if(drawn.rbegin(), drawn.rend(), [](const Json& d) { return d["bake"].get<bool>(); });
    ASSERT_NE(baked, drawn.rend());
    EXPECT_EQ((*baked)["canvas"], Json::array({1024, 1024}));

    // The bake draws the window's picture rectangle grown to the picture.
    const double px = screen["picture"][0], py = screen["picture"][1], pw = screen["picture"][2];
    const double S = 1024.0 / pw;  // picture pixels per window pixel
    EXPECT_GT(S, 1.5);
    EXPECT_NEAR((*baked)["picture"][2].get<double>(), 1024, 1);

    std::map<std::string, Json> on_screen;
    for (const auto& b : screen["boxes"]) on_screen[b[4]] = b;
    int same = 0, labels = 0;
    for (const auto& b : (*baked)["boxes"]) {
        ++labels;
        const auto s = on_screen.find(b[4]);
        if (s == on_screen.end()) continue;
        const auto at = [&](int i, double o) { return (s->second[i].get<double>() - o) * S; };
        const bool here = std::abs(b[0].get<double>() - at(0, px)) <= 2 * S &&
                          std::abs(b[1].get<double>() - at(1, py)) <= 2 * S &&
                          std::abs(b[3].get<double>() - at(3, 0)) <= S;
        same += here;
        // The label's ink is in the saved picture where the drawing put it.
        if (here) EXPECT_GT(inked(pic, b[0], b[1], b[2], b[3]), 20 * S * S) << b[4];
    }
    EXPECT_GT(labels, 10);
    EXPECT_GE(same, labels * 9 / 10) << same << " of " << labels << " labels where the window has them";

    // The information panels are the boxes the bake filled: both in, on
    // nothing the drawing marked or labelled, apart.
    const Json panels = (*baked)["fills"];
    ASSERT_EQ(panels.size(), 2u) << panels.dump();
    EXPECT_FALSE(overlap(panels[0], panels[1]));
    for (const auto& p : panels) {
        for (const auto& b : (*baked)["boxes"]) EXPECT_FALSE(overlap(p, b)) << p << " covers the label " << b[4];
        for (const auto& g : (*baked)["rings"]) {
            if (g["r"].get<double>() <= 0) continue;
            const double r = g["r"];
            const Json ring = Json::array({g["x"].get<double>() - r, g["y"].get<double>() - r, 2 * r, 2 * r});
            EXPECT_FALSE(overlap(p, ring)) << p << " covers the ring of " << g["id"];
        }
        EXPECT_GT(inked(pic, p[0], p[1], p[2], p[3]), p[2].get<double>() * p[3].get<double>() / 2)
            << p << " is not in the saved picture";
    }
    // The window's own view is put back.
    EXPECT_EQ(h_->eval("window.__skyBake"), "null");
    EXPECT_EQ(h_->eval_json("canvas.width").get<double>(), 1326);
    expect_no_page_errors();
}

// A star the catalogue could not identify ("unavailable (…)"): clicked in the
// window, its card and label editor name it by its magnitude, Add Label draws
// that name, and Apply hands back no reason as a label.
TEST_F(SavedView, ACataloguesReasonIsNeverAName) {
    open(1326, 608);
    const Json star = h_->eval_json(
        "(() => { const s = CATALOG.filter(s => /^unavailable/.test(s.id) && !s.n && s.v <= val('starMag'))"
        ".sort((a, b) => a.v - b.v)[0]; return s ? { x: s.x, y: s.y, v: s.v, id: s.id } : null; })()");
    ASSERT_TRUE(star.is_object()) << "the report has no unidentified star";
    const std::string click = fmt::format(
        "(() => {{ const [X, Y] = toScreen({}, {});"
        " const fire = (t, type, extra) => t.dispatchEvent(new MouseEvent(type, Object.assign({{ bubbles: true,"
        " cancelable: true, clientX: X, clientY: Y, button: 0, buttons: 1, view: window }}, extra)));"
        " fire(canvas, 'mousedown', {{}}); fire(window, 'mouseup', {{ buttons: 0 }}); return SEL && SEL.o.id; }})()",
        star["x"].get<double>(), star["y"].get<double>());
    EXPECT_EQ(h_->eval_json(click), star["id"]);
    const std::string name = fmt::format("Star V {:.2f}", star["v"].get<double>());
    EXPECT_EQ(h_->eval_json("document.getElementById('detailsName').textContent"), name);
    EXPECT_EQ(h_->eval_json("document.getElementById('labelText').value"), name);
    EXPECT_EQ(h_->eval_json("Array.from(document.querySelectorAll('#labelFields label')).map(l => l.textContent)"
                            ".filter(t => /unavailable/.test(t))"),
              Json::array());
    h_->eval("document.getElementById('labelAdd').click(); 0");
    EXPECT_EQ(h_->eval("window.__skyBakeOverlay(true)"), "true");
    auto m = h_->page_message([](const Json& j) { return j.value("cmd", "") == "overlayPng"; });
    ASSERT_TRUE(m);
    std::vector<std::string> texts;
    for (const auto& e : (*m)["edits"]["labels"]) texts.push_back(e["text"]);
    EXPECT_EQ(texts, std::vector<std::string>{name});
    // The drawing of the labelled star says its name, never the reason.
    const Json boxes = h_->eval_json("LB.boxes.map(b => b[4])");
    EXPECT_NE(std::find(boxes.begin(), boxes.end(), h_->eval_json("objId(SEL.o, 'catalog')")), boxes.end());
    // A label saved by an earlier version with the reason for its text shows
    // the star's own name.
    const Json old = {{"v", 1}, {"labels", {{{"id", h_->eval_json("objId(SEL.o, 'catalog')")}, {"shown", true},
                                             {"text", "Star unavailable (UCAC4 catalog not found)"}}}}};
    h_->eval("CUSTOM.clear(); 0");
    EXPECT_EQ(h_->eval("window.__skyRestoreEdits(" + old.dump() + ")"), "1");
    EXPECT_EQ(h_->eval_json("preferredLabel(SEL.o, 'catalog')"), name);
    EXPECT_EQ(h_->eval_json("CUSTOM.get(objId(SEL.o, 'catalog')).text"), "");
    expect_no_page_errors();
}

}  // namespace
}  // namespace brevant
