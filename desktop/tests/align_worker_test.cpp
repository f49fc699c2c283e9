// The Solve-and-Align worker with a fake solve service that records which
// picture was in input.tif at each call and answers canned report texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "align.hpp"
#include "codecs.hpp"
#include "fixtures.hpp"

using namespace brevant;
using namespace brevant::align;
using fixture::TempDir;
namespace fs = std::filesystem;

namespace {

// A report whose catalogue holds `n` seen stars with keys from `first`,
// placed by `at`, and a TAN model when `model` is set.
std::string report(int first, int n, auto&& at, double w = 4000, double h = 3000, bool model = false) {
    Json cat = Json::array();
    for (int i = 0; i < n; ++i) {
        const Vec2 p = at(i);
        cat.push_back({{"ra", 10 + 0.001 * (first + i)}, {"de", 20.0}, {"x", p.x}, {"y", p.y}, {"wx", p.x},
                       {"wy", p.y}, {"snap", 0.3}});
    }
    const Json m = model ? Json{{"kind", "tan"}, {"crpix", {w / 2, h / 2}}, {"crval", {0.2, 0.3}},
                                {"cd", {-1e-5, 0, 0, -1e-5}}}
                         : Json::object();
    return "<script>const META=" + Json{{"w", w}, {"h", h}}.dump() + ", MODEL=" + m.dump() +
           ", DSO=[], CATALOG=" + cat.dump() + ", INPUT_META={}, PHOT={}, MEAS=[];</script>";
}

Vec2 spread(int i) { return {100.0 + 37 * (i % 20) * 4.7, 120.0 + 53 * (i / 20) * 3.1}; }

void write_picture(const fs::path& p, std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3, v);
    ASSERT_TRUE(codecs::write_rgb8_tiff(p, w, h, px));
}

// Answers by the picture in input.tif, told apart by its size.
struct FakeSolver {
    fs::path dir;
    std::map<std::uint32_t, std::expected<std::string, std::string>> by_width;
    std::vector<std::string> calls;  // "w x h" of each solved input.tif
    bool reused = false;

    SolveService service() {
        return [this](const std::function<void(bool)>& cb) -> std::expected<std::string, std::string> {
            cb(reused);
            const auto size = codecs::read_size(dir / "input.tif", false);
            if (!size) return std::unexpected(std::string("no page was written."));
            calls.push_back(std::to_string(size->first) + "x" + std::to_string(size->second));
            const auto it = by_width.find(size->first);
            if (it == by_width.end()) return std::unexpected(std::string("it did not solve."));
            return it->second;
        };
    }
};

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// After a run, however it ended: the layer is input.tif as it was handed
// over, and no copy of it is left beside it.
void expect_layer_back(const fs::path& dir, const std::string& layer, const char* what) {
    EXPECT_FALSE(fs::exists(dir / "align-layer.tif")) << what;
    EXPECT_EQ(bytes_of(dir / "input.tif"), layer) << what;
}

struct Run {
    std::expected<Json, std::string> outcome;
    std::vector<std::string> progress;
};

Run run(const fs::path& dir, FakeSolver& solver, AlignRequest req = {}) {
    if (req.frame.w == 0) req.frame = {0, 0, 4000, 3000};
    Run r;
    r.outcome = solve_and_align(dir, req, solver.service(), [&](const std::string& t) { r.progress.push_back(t); });
    return r;
}

}  // namespace

TEST(AlignWorker, FilesMoveAndFailuresAreWorded) {
    TempDir dir;
    FakeSolver solver{dir.path()};
    const auto missing = run(dir.path(), solver);
    ASSERT_FALSE(missing.outcome);
    EXPECT_TRUE(missing.outcome.error().starts_with("No layer was handed over (")) << missing.outcome.error();
    EXPECT_TRUE(fs::is_empty(dir.path()));

    write_picture(dir / "input.tif", 300, 200, 10);
    const std::string layer = bytes_of(dir / "input.tif");
    const auto no_ref = run(dir.path(), solver);
    ASSERT_FALSE(no_ref.outcome);
    EXPECT_TRUE(no_ref.outcome.error().starts_with("No reference was handed over (")) << no_ref.outcome.error();
    expect_layer_back(dir.path(), layer, "no reference");

    struct Case {
        const char* what;
        bool ref_solves, layer_solves;
        std::string want;
    } cases[] = {{"reference", false, true, "The reference: it did not solve."},
                 {"layer", true, false, "This layer: it did not solve."}};
    for (const auto& c : cases) {
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        write_picture(dir / "input.tif", 300, 200, 10);
        write_picture(dir / "reference.tif", 400, 250, 20);
        FakeSolver s{dir.path()};
        if (c.ref_solves) s.by_width[400] = report(0, 70, spread);
        if (c.layer_solves) s.by_width[300] = report(0, 70, spread);
        const auto r = run(dir.path(), s);
        ASSERT_FALSE(r.outcome) << c.what;
        EXPECT_EQ(r.outcome.error(), c.want);
        expect_layer_back(dir.path(), layer, c.what);
    }
}

TEST(AlignWorker, SharedStarsDecideTheCutOut) {
    // 60 sure stars skip the cut-out; 59 try it (the reference here is too
    // small for a cut-out to differ from the whole picture, so nothing more
    // is solved, but the layer is set aside and put back).
    for (const int shared : {60, 59}) {
        TempDir dir;
        write_picture(dir / "input.tif", 300, 200, 10);
        write_picture(dir / "reference.tif", 400, 250, 20);
        FakeSolver s{dir.path()};
        s.by_width[400] = report(0, 80, spread);
        s.by_width[300] = report(80 - shared, 80, spread);
        EXPECT_EQ(sure_pairs(*s.by_width[400], *s.by_width[300]), static_cast<std::uint64_t>(shared));
        const auto r = run(dir.path(), s);
        EXPECT_EQ(s.calls, (std::vector<std::string>{"400x250", "300x200"})) << shared;
        EXPECT_TRUE(fs::exists(dir / "input.tif"));
        EXPECT_FALSE(fs::exists(dir / "align-layer-page.tif"));
        EXPECT_EQ(r.progress.back(), "Pairing the stars\u2026");
        EXPECT_EQ(r.progress.front(), "Solving the reference (it changed since Solve as Reference)\u2026");
    }
}

TEST(AlignWorker, CutOutRectangles) {
    const auto cuts = cut_outs({450, 450, 550, 550}, 4000, 3000);
    ASSERT_EQ(cuts.size(), 2u);
    EXPECT_EQ(cuts[0], (std::array<std::uint64_t, 4>{0, 0, 1700, 1700}));
    EXPECT_EQ(cuts[1], (std::array<std::uint64_t, 4>{0, 0, 2300, 2300}));
    EXPECT_TRUE(cut_outs({1000, 1000, 1200, 1200}, 2300, 2300).empty());
    // The catalogue footprint needs three shared stars.
    const std::string ref = report(0, 50, spread);
    EXPECT_TRUE(footprint(ref, report(47, 3, spread)));
    EXPECT_FALSE(footprint(ref, report(48, 3, spread)));
}

TEST(AlignWorker, CutOutIsKeptForMoreStarsOrAHundredSeen) {
    // A 5000 x 3600 reference whose stars shared with the layer sit at
    // (500, 500): the first cut-out (0, 0)-(1700, 1700) is solved and judged.
    for (const int seen : {99, 100}) {
        TempDir dir;
        write_picture(dir / "input.tif", 300, 200, 10);
        const std::string layer = bytes_of(dir / "input.tif");
        write_picture(dir / "reference.tif", 5000, 3600, 20);
        FakeSolver s{dir.path()};
        s.by_width[5000] = report(0, 40, [](int) { return Vec2{500.0, 500.0}; });
        s.by_width[300] = report(0, 40, [](int i) { return Vec2{10.0 + i, 20.0}; });
        // The cut-out shares fewer sure stars with the layer than the full
        // reference does, and sees `seen` stars of its own.
        s.by_width[1700] = report(1000, seen, spread);
        const auto r = run(dir.path(), s);
        EXPECT_EQ(s.calls, (std::vector<std::string>{"5000x3600", "300x200", "1700x1700"}));
        ASSERT_FALSE(r.outcome);
        // Kept: the registration sees the cut-out's stars, none of the layer's.
        if (seen == 100)
            EXPECT_TRUE(r.outcome.error().starts_with("This layer is outside")) << r.outcome.error();
        else
            EXPECT_FALSE(r.outcome.error().starts_with("This layer is outside")) << r.outcome.error();
        EXPECT_TRUE(std::find(r.progress.begin(), r.progress.end(), "Solving the reference around this layer\u2026") !=
                    r.progress.end());
        expect_layer_back(dir.path(), layer, "cut-out");
    }
}

TEST(AlignWorker, RenderOnlyWhenAsked) {
    auto shifted = [](int i) { return Vec2{spread(i).x + 12, spread(i).y - 7}; };
    for (const bool render : {false, true}) {
        TempDir dir;
        write_picture(dir / "input.tif", 300, 200, 10);
        write_picture(dir / "reference.tif", 400, 250, 20);
        FakeSolver s{dir.path()};
        s.reused = true;
        s.by_width[400] = report(0, 80, spread);
        s.by_width[300] = report(0, 80, shifted);
        AlignRequest req;
        req.frame = {0, 0, 4000, 3000};
        if (render) req.render = std::pair<std::uint64_t, std::uint64_t>{64, 48};
        const std::string layer = bytes_of(dir / "input.tif");
        const auto r = run(dir.path(), s, req);
        ASSERT_TRUE(r.outcome) << r.outcome.error();
        EXPECT_EQ((*r.outcome)["status"], "ok");
        EXPECT_EQ(fs::exists(dir / "aligned.tif"), render);
        expect_layer_back(dir.path(), layer, render ? "rendered" : "not rendered");
        std::vector<std::string> want{"Using the reference solved before\u2026",
                                      "Using this layer's solution from before\u2026", "Pairing the stars\u2026"};
        if (render) want.push_back("Making the aligned layer\u2026");
        EXPECT_EQ(r.progress, want);
    }
}
