// The guide-map pre stages, tile selection and the "image_u" stretch: through the starhush program with
// the generated test models, and the pieces on rendered frames against their truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <oneapi/tbb/task_arena.h>

#include "fdml/mod.hpp"
#include "fdml/pipeline.hpp"
#include "fdml/tiling.hpp"
#include "fits.hpp"
#include "support/render.hpp"
#include "support/stage_runs.hpp"
#include "test_dir.hpp"
#include "missing_tool.hpp"

namespace quillan::fdml {
namespace {

using Plane = std::vector<float>;
using test::kModels;
using test::models_for;
using test::Ran;
using test::run_starhush;
using test::write_input;

// The guide maps the driver makes for one plane.
hybrid::HybridMaps maps_of(const Plane& plane, std::size_t w, std::size_t h, const std::vector<std::string>& stages,
                           std::vector<std::string>* notes = nullptr) {
    // The stages run in the order given and share this one HybridMaps, so maps from several stages
    // end up side by side in `maps.maps`. Without a `notes` pointer the stages' notes go to a
    // scratch vector and are dropped.
    hybrid::HybridMaps maps{plane, w, h, {}};
    std::vector<std::string> scratch;
    for (const std::string& s : stages) pipeline::run_map_stage(s, maps, notes ? *notes : scratch);
    return maps;
}

// What one program run left behind. `report` and `planes` are filled only after exit status 0, so
// a test asserts on `ran.status` before it reads either.
struct StarhushRun {
    Ran ran;
    nlohmann::json report;
    std::vector<Plane> planes;
};

// Writes the planes, runs the denoise stage through starhush and reads its report and result.
StarhushRun run_denoise(const std::filesystem::path& dir, const std::vector<Plane>& planes, std::size_t w,
                        std::size_t h) {
    // The caller must already have written the manifest under `dir / "models"`. The result is
    // looked up as `x.denoise.fits`: the stem of the input file, then the stage name.
    StarhushRun r;
    write_input(dir / "x.fits", planes, w, h);
    r.ran = run_starhush(dir, fmt::format("--models '{}' --stage denoise --input '{}' --out-dir '{}'",
                                          (dir / "models").string(), (dir / "x.fits").string(), (dir / "o").string()));
    // On a failed run stdout need not hold JSON, so parsing is skipped and the caller reports
    // `ran.err` instead.
    if (r.ran.status != 0) return r;
    r.report = nlohmann::json::parse(r.ran.out);
    auto result = fits::read_fits(dir / "o" / "x.denoise.fits");
    // EXPECT, not ASSERT: a fatal gtest assertion returns without a value, which a function that
    // returns a StarhushRun cannot do. The ternary keeps `error()` from being called on a
    // successful read. After a failed read `planes` stays empty.
    EXPECT_TRUE(result) << (result ? "" : result.error());
    if (result) r.planes = std::move(result->planes);
    return r;
}

// Compares whole notes, not substrings: "psf_map: 0 stars" does not match a note with further text
// behind it. The report is const, so indexing cannot create a missing "notes" key; it has to be
// there.
bool has_note(const nlohmann::json& report, const std::string& note) {
    for (const auto& n : report["notes"])
        if (n == note) return true;
    return false;
}

// Tests only that the variable is set, not that it names a program that runs.
#define SKIP_WITHOUT_STARHUSH() \
    if (std::getenv("STARHUSH_BIN") == nullptr) LOOMSTEAD_MISSING("STARHUSH_BIN (the built starhush, set by ctest)")

// Each map reaches the network as the bilinear sample of its block map, made from the plane that the
// group runs on (three planes through a one-channel model: three groups).
TEST(GuideMaps, MapChannelsReachTheNetworkAsBlockMapSamples) {
    SKIP_WITHOUT_STARHUSH();
    render::Options o;
    o.width = 300;
    o.height = 200;
    o.stars = 120;
    o.colour = true;
    o.nebula = 0.05f;
    const render::Frame f = render::render(o);
    struct Case {
        const char* map;
        const char* stage;
    };
    // The first stage carries a suffix after a colon. The timing label and the in-process stage
    // name both use the part before it, so "psf_map:x" becomes "psf_map"; a name without a colon
    // is kept whole, because `substr(0, npos)` takes the full string.
    const Case cases[] = {{"star_mask", "psf_map:x"}, {"fwhm", "psf_map"}, {"ellipticity", "psf_map"},
                          {"significance", "signal_map"}, {"noise_sigma", "noise_map"}};
    test::TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        const auto dir = tmp.path() / c.map;
        // The callback edits the manifest for this case: the network gets the image and one map
        // channel, and the pre stage that makes this map is named explicitly.
        models_for(dir / "models", {"mapview", 64, 16}, [&](nlohmann::json& m) {
            m["models"]["mapview"]["inputs"] = {"image", fmt::format("map:{}", c.map)};
            m["models"]["mapview"]["pre"] = {c.stage};
        });
        // The first case through the program, the others through the stage entry in-process.
        StarhushRun run;
        // Comparing addresses works only because the loop binds `c` by reference; a copy would
        // never equal `&cases[0]`.
        if (&c == &cases[0]) {
            run = run_denoise(dir, f.planes, o.width, o.height);
            ASSERT_EQ(run.ran.status, 0) << run.ran.err;
            EXPECT_EQ(run.report["timings"]["pre"][0][0],
                      fmt::format("pre:{}", std::string_view(c.stage).substr(0, std::string_view(c.stage).find(':'))));
        } else {
            // Repeats the edits made above, this time to keep the returned manifest, which the
            // stage entry takes directly instead of a models directory.
            const manifest::Manifest m = models_for(dir / "models", {"mapview", 64, 16}, [&](nlohmann::json& j) {
                j["models"]["mapview"]["inputs"] = {"image", fmt::format("map:{}", c.map)};
                j["models"]["mapview"]["pre"] = {c.stage};
            });
            write_input(dir / "x.fits", f.planes, o.width, o.height);
            auto report = run_fdml_stage(m, "denoise", "Denoise", dir / "x.fits", dir / "x.denoise.fits", std::nullopt, "cpu");
            ASSERT_TRUE(report) << report.error();
            auto result = fits::read_fits(dir / "x.denoise.fits");
            ASSERT_TRUE(result) << result.error();
            run.planes = std::move(result->planes);
        }
        // Guards the plane indexing below, and shows that the three planes of the colour frame all
        // come back.
        ASSERT_EQ(run.planes.size(), 3u);
        for (std::size_t p = 0; p < 3; ++p) {
            // The expected map is rebuilt from plane p alone, so a group that was fed the map of
            // another plane fails here.
            const auto maps = maps_of(f.planes[p], o.width, o.height, {std::string(c.stage).substr(0, std::string(c.stage).find(':'))});
            const hybrid::BlockMap& map = maps.maps.at(c.map);
            // The comparison is exact: cutting the map into tiles of 64 with an overlap of 16 and
            // blending them again must not change a value by even one rounding step.
            for (std::size_t y = 0; y < o.height; ++y)
                for (std::size_t x = 0; x < o.width; ++x)
                    ASSERT_EQ(run.planes[p][y * o.width + x], map.sample(x, y)) << "plane " << p << " at " << x << "," << y;
        }
    }
}

TEST(GuideMaps, StarMaskIsZeroWhereNoStarIsAndPositiveAtEveryBrightStar) {
    render::Options o;
    o.width = 640;
    o.height = 480;
    o.stars = 400;
    o.seed = 7;
    o.nebula = 0.02f;
    o.star_free = render::Box{200, 120, 520, 420};
    const render::Frame f = render::render(o);
    const auto maps = maps_of(f.planes[0], o.width, o.height, {"psf_map"});
    const hybrid::BlockMap& mask = maps.maps.at("star_mask");
    // A sample mixes neighbouring 64 px blocks, so stars some way outside a pixel's own block can
    // still raise it. The probed pixels therefore stay about 100 px inside the star-free box: x
    // runs from 301 to 419 in a box from 200 to 520, y from 221 to 319 in one from 120 to 420.
    for (std::size_t y = 221; y < 320; ++y)
        for (std::size_t x = 301; x < 420; ++x) ASSERT_EQ(mask.sample(x, y), 0.0f) << x << "," << y;
    std::size_t bright = 0;
    for (const render::Star& s : f.stars) {
        // Fainter stars are left out, since the mask is held to cover only those whose peak pixel
        // reaches 15 times the noise.
        if (s.peak_pixel < 15.0f * f.noise) continue;
        ++bright;
        // Truncating division finds the block that holds the star's centre, and the values are
        // stored row by row. A star at (200, 130) lies in block (3, 2), index 2 * nx + 3.
        const std::size_t bx = static_cast<std::size_t>(s.x) / 64, by = static_cast<std::size_t>(s.y) / 64;
        EXPECT_GT(mask.values[by * mask.nx + bx], 0.0f) << "star at " << s.x << "," << s.y;
    }
    // Keeps the loop from passing on a frame where hardly any star was bright enough to be
    // checked.
    EXPECT_GT(bright, 100u);
}

// The number of stars psf_map keeps lies between the stars whose peak pixel stands 9 sigma and 6.6 sigma
// above the sky; a frame narrower than 7 px has none.
TEST(GuideMaps, PsfMapCountsTheStarsAboveItsThreshold) {
    for (const render::Psf psf : {render::Psf::Gaussian, render::Psf::Moffat}) {
        render::Options o;
        o.width = 800;
        o.height = 600;
        o.stars = 500;
        o.seed = 11;
        o.psf = psf;
        o.fwhm = 3.0f;
        o.peak_min = 0.01f;
        o.peak_max = 0.3f;
        const render::Frame f = render::render(o);
        std::vector<std::string> notes;
        // Only the note matters here, so the returned maps are discarded.
        maps_of(f.planes[0], o.width, o.height, {"psf_map"}, &notes);
        ASSERT_EQ(notes.size(), 1u);
        std::size_t n = 0;
        // The star count is available to this test only through the note's text, so a change of
        // its wording breaks the parse.
        ASSERT_EQ(std::sscanf(notes[0].c_str(), "psf_map: %zu stars", &n), 1) << notes[0];
        // Counts the rendered stars whose true peak pixel reaches k times the noise; this is the
        // truth on both sides of the bracket.
        const auto above = [&](float k) {
            return static_cast<double>(std::count_if(f.stars.begin(), f.stars.end(),
                                                     [&](const render::Star& s) { return s.peak_pixel >= k * f.noise; }));
        };
        // Both bounds leave 3 percent for stars lost or gained near the threshold. With 200 stars
        // above 9 sigma and 300 above 6.6, any count from 194 to 309 passes.
        EXPECT_GE(static_cast<double>(n), 0.97 * above(9.0f)) << notes[0];
        EXPECT_LE(static_cast<double>(n), 1.03 * above(6.6f)) << notes[0];
    }
}

TEST(GuideMaps, PsfMapOnATinyFrameThroughStarhush) {
    SKIP_WITHOUT_STARHUSH();
    test::TempDir tmp;
    models_for(tmp.path() / "models", {"mapview", 64, 16}, [&](nlohmann::json& m) {
        m["models"]["mapview"]["inputs"] = {"image", "map:star_mask"};
    });
    // The input is random, so the zeros expected in the output must come from the empty star mask
    // and not from a blank image.
    const std::vector<Plane> planes = test::random_planes(1, 6 * 40, 5);
    const StarhushRun run = run_denoise(tmp.path(), planes, 6, 40);
    ASSERT_EQ(run.ran.status, 0) << run.ran.err;
    EXPECT_TRUE(has_note(run.report, "psf_map: 0 stars")) << run.ran.out;
    for (const float v : run.planes[0]) ASSERT_EQ(v, 0.0f);
}

TEST(GuideMaps, BlockMediansNeedThreeStarsElseTakeTheFramesMedians) {
    // Three stars in block (0, 0) and two in block (1, 0): the second block takes the frame's medians.
    const std::size_t w = 128, h = 64;
    Plane p(w * h, 0.1f);
    // A repeatable ripple of 0 to about 0.0018 on the flat 0.1 background, so the noise estimate
    // does not work on a constant plane.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] += 0.002f * static_cast<float>((i * 7919) % 13) / 13.0f;
    // Adds a round Gaussian of peak 0.5 and sigma `s` to the whole plane. Calls accumulate, so the
    // order of the stars does not matter beyond rounding.
    const auto star = [&](float cx, float cy, float s) {
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
                p[y * w + x] += 0.5f * std::exp(-(dx * dx + dy * dy) / (2 * s * s));
            }
    };
    star(12.2f, 12.3f, 1.0f);
    star(40.4f, 20.1f, 1.2f);
    star(20.3f, 48.6f, 1.4f);
    star(80.1f, 20.2f, 2.0f);
    star(110.2f, 44.4f, 2.2f);
    const auto maps = maps_of(p, w, h, {"noise_map", "psf_map"});
    // Takes the widths from the detector itself, on the same sky and noise maps, so that the
    // medians below can be compared exactly instead of against the sigmas drawn above. `noise_map`
    // is in the stage list because its maps are read here.
    auto stars = hybrid::hybrid_fold(p, w, h, maps.maps.at("sky"), maps.maps.at("noise_sigma"), 3, 8.0f);
    ASSERT_EQ(stars.size(), 5u);
    // Finds a star by x alone, which is enough as the closest two differ by about 8 px. `x` must
    // belong to a detected star, because the result is dereferenced directly; the size check above
    // comes first for that reason.
    const auto fwhm_of = [&](float x) {
        return std::find_if(stars.begin(), stars.end(), [&](const auto& c) { return std::fabs(c.x - x) < 1.0f; })->fwhm;
    };
    const hybrid::BlockMap& fwhm = maps.maps.at("fwhm");
    ASSERT_EQ(fwhm.nx, 2u);
    ASSERT_EQ(fwhm.ny, 1u);
    // Block 0: the median of its three widths (the 1.2 px star); block 1: the median of all five (the
    // 1.4 px star).
    EXPECT_EQ(fwhm.values[0], fwhm_of(40.4f));
    EXPECT_EQ(fwhm.values[1], fwhm_of(20.3f));
    // The cover share of the discs of 3 FWHM, summed strongest first and capped at 1 per block.
    std::sort(stars.begin(), stars.end(), [](const auto& a, const auto& b) { return a.peak > b.peak; });
    // The strongest-first order matters because float sums depend on their order and the shares
    // are compared exactly below.
    float share[2] = {0.0f, 0.0f};
    for (const auto& c : stars) {
        // `d` is used as the disc's radius, and 4096 is the area of a 64 by 64 block. A FWHM of
        // 2.8 px gives d = 8.4, an area of about 222 px and a share of about 0.054. The whole disc
        // counts for the block that holds the star's centre, even where it crosses the border.
        const float d = std::max(3.0f * c.fwhm, 1.0f);
        float& v = share[c.x < 64.0f ? 0 : 1];
        v = std::min(v + 3.14159265358979f * d * d / 4096.0f, 1.0f);
    }
    const hybrid::BlockMap& mask = maps.maps.at("star_mask");
    EXPECT_EQ(mask.values[0], share[0]);
    EXPECT_EQ(mask.values[1], share[1]);
}

// A select by map runs exactly the tiles whose box touches a block at or above the threshold; skipped
// tiles pass the input through and blend with the run ones by the tile weights.
TEST(TileSelection, MapSelectRunsTheTilesThatTouchAStarBlock) {
    SKIP_WITHOUT_STARHUSH();
    render::Options o;
    o.width = 400;
    o.height = 300;
    o.stars = 60;
    o.seed = 3;
    // Keeps stars out of the upper part of the frame, so that some tiles fall below the threshold
    // and are skipped.
    o.star_free = render::Box{0, 0, 400, 170};
    const render::Frame f = render::render(o);
    const float threshold = 0.05f;
    const auto maps = maps_of(f.planes[0], o.width, o.height, {"psf_map"});
    const hybrid::BlockMap& mask = maps.maps.at("star_mask");
    const std::size_t tile = 64, overlap = 16;
    std::size_t expected = 0;
    std::vector<std::uint8_t> runs;
    const auto xs = tiling::tile_origins(tile, overlap, o.width), ys = tiling::tile_origins(tile, overlap, o.height);
    for (const auto y0 : ys)
        for (const auto x0 : xs) {
            const bool run = tiling::grid_max_in_box(mask, x0, x0 + 64, y0, y0 + 64) >= threshold;
            // Pushed row by row, which the lookup `runs[b * xs.size() + a]` further down relies
            // on.
            runs.push_back(run);
            expected += run;
        }
    // With no tile run, or with all of them run, the per-pixel check could not tell selection from
    // its absence.
    ASSERT_GT(expected, 0u);
    ASSERT_LT(expected, xs.size() * ys.size());

    test::TempDir tmp;
    models_for(tmp.path() / "models", {"half1", tile, overlap}, [&](nlohmann::json& m) {
        m["models"]["half1"]["pre"] = {"psf_map"};
        m["models"]["half1"]["select"] = {{"map", "star_mask"}, {"threshold", threshold}};
    });
    const StarhushRun run = run_denoise(tmp.path(), f.planes, o.width, o.height);
    ASSERT_EQ(run.ran.status, 0) << run.ran.err;
    const auto& stats = run.report["timings"]["tiling"][0];
    EXPECT_EQ(stats["tiles_run"], expected);
    EXPECT_EQ(stats["tiles_total"], xs.size() * ys.size());
    // Per pixel: 1/2 of the input under run tiles only, the input under skipped tiles only, and in
    // between where the two overlap, never darker than the network's result.
    const Plane& in = f.planes[0];
    const Plane& out = run.planes[0];
    std::size_t whole = 0, halved = 0;
    for (std::size_t y = 0; y < o.height; ++y)
        for (std::size_t x = 0; x < o.width; ++x) {
            bool any_run = false, any_skip = false;
            for (std::size_t b = 0; b < ys.size(); ++b)
                for (std::size_t a = 0; a < xs.size(); ++a) {
                    // Tile origins are signed and can lie left of or above the frame, so the pixel
                    // position is made signed before the comparison.
                    const auto X = static_cast<std::int64_t>(x), Y = static_cast<std::int64_t>(y);
                    if (X < xs[a] || X >= xs[a] + 64 || Y < ys[b] || Y >= ys[b] + 64) continue;
                    (runs[b * xs.size() + a] ? any_run : any_skip) = true;
                }
            const float v = out[y * o.width + x], i = in[y * o.width + x];
            if (any_run && !any_skip) {
                ASSERT_NEAR(v, 0.5f * i, 1e-6f) << x << "," << y;
                ++halved;
            } else if (any_skip && !any_run) {
                ASSERT_NEAR(v, i, 1e-6f) << x << "," << y;
                ++whole;
            } else {
                // In the overlap the weights mix i / 2 with i. If the run tiles hold a quarter of
                // the weight, the result is 0.25 * 0.5 i + 0.75 i = 0.875 i.
                ASSERT_GE(v, 0.5f * i - 1e-6f) << x << "," << y;
                ASSERT_LE(v, i + 1e-6f) << x << "," << y;
            }
        }
    // Shows that the two strict branches were both reached, and not only the looser overlap check.
    EXPECT_GT(whole, 0u);
    EXPECT_GT(halved, 0u);
}

TEST(TileSelection, PlaneSelectorGridsOfSixteenAndOnePixelAgree) {
    const std::size_t w = 333, h = 250;
    Plane p(w * h, 0.0f);
    std::mt19937 rng(9);
    // Twelve bright pixels from 0.5 to 1.6 at repeatable places, on a plane of zeros.
    for (int k = 0; k < 12; ++k) p[rng() % p.size()] = 0.5f + 0.1f * static_cast<float>(k);
    // The cell size follows from the tile geometry: 16 divides both 256 and 32, but not the
    // overlap of 30, which falls back to single pixels.
    EXPECT_EQ(pipeline::build_selection_grid(p, w, h, 256, 32, 0.3f).cell, 16u);
    EXPECT_EQ(pipeline::build_selection_grid(p, w, h, 256, 30, 0.3f).cell, 1u);
    for (const float threshold : {0.3f, 0.85f, 1.6f /* the maximum: strictly above selects none */}) {
        SCOPED_TRACE(threshold);
        const pipeline::PlaneSelector coarse(pipeline::build_selection_grid(p, w, h, 64, 16, threshold));
        const pipeline::PlaneSelector fine(pipeline::build_selection_grid(p, w, h, 64, 15, threshold));
        std::size_t selected = 0;
        // The fine grid is checked with both tile sizes, the coarse one only with the 64 px it was
        // built for.
        for (const std::size_t tile : {64u, 48u})
            for (const auto y0 : tiling::tile_origins(tile, 16, h))
                for (const auto x0 : tiling::tile_origins(tile, 16, w)) {
                    // The truth by brute force: any pixel strictly above the threshold inside the
                    // tile, with the tile clipped to the frame because its origin may be negative
                    // and its far edge may lie outside.
                    bool truth = false;
                    for (std::int64_t y = std::max<std::int64_t>(y0, 0); y < std::min<std::int64_t>(y0 + static_cast<std::int64_t>(tile), h); ++y)
                        for (std::int64_t x = std::max<std::int64_t>(x0, 0); x < std::min<std::int64_t>(x0 + static_cast<std::int64_t>(tile), w); ++x)
                            truth = truth || p[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] > threshold;
                    EXPECT_EQ(fine.wants_tile(x0, y0, tile), truth) << x0 << "," << y0;
                    if (tile == 64) EXPECT_EQ(coarse.wants_tile(x0, y0, tile), truth) << x0 << "," << y0;
                    selected += truth;
                }
        if (threshold > 1.5f) EXPECT_EQ(selected, 0u);
        else EXPECT_GT(selected, 0u);
    }
    // A tile that starts left of the frame tests the cells from column 0.
    Plane corner(w * h, 0.0f);
    // The only bright pixel is (0, 0). The tile at (-16, -16) covers it, as it reaches up to 47 on
    // both axes.
    corner[0] = 1.0f;
    EXPECT_TRUE(pipeline::PlaneSelector(pipeline::build_selection_grid(corner, w, h, 64, 16, 0.5f)).wants_tile(-16, -16, 64));
}

// "image_u" through an identity model gives the input back, at any tile geometry.
TEST(InputStretch, IdentityModelReturnsTheInput) {
    tbb::task_arena arena(2);
    // The fatal assertions in here leave only the lambda, which must therefore return nothing.
    arena.execute([&] {
        test::TempDir tmp;
        render::Options o;
        o.width = 301;
        o.height = 203;
        o.nebula = 0.1f;
        o.stars = 80;
        o.saturated = 0.05f;
        const render::Frame f = render::render(o);
        // The cases cover a small overlap, one of half a tile, a tile larger than the 301 by 203
        // frame, and sizes that are no powers of two. The first pair spells out its type so that
        // the braces after it can be deduced.
        for (const auto [tile, overlap] : {std::pair<std::uint64_t, std::uint64_t>{64, 8}, {64, 32}, {512, 64}, {48, 5}}) {
            SCOPED_TRACE(fmt::format("tile {} overlap {}", tile, overlap));
            const auto dir = tmp.path() / fmt::format("{}-{}", tile, overlap);
            const manifest::Manifest m = models_for(dir, {"stretch1", tile, overlap});
            const manifest::ModelEntry& model = m.models.at("stretch1");
            // The model file is chosen by hand and the pipeline is called directly, so the stretch
            // values can be read from its result.
            const runtime::ModelChoice choice{kModels / model.files.at("fp32").file, "fp32", "", nullptr};
            const pipeline::PipelineContext ctx{model, "cpu", "stretch1", m.stages.at("denoise"), f.planes,
                                                o.width, o.height, pipeline::Clock::now(), "Denoise"};
            auto result = pipeline::run_pipeline_locked(ctx, choice);
            ASSERT_TRUE(result) << result.error();
            ASSERT_EQ(result->stretch.size(), 1u);
            EXPECT_GT(result->stretch[0].second, 0.0f);
            // The tolerance is needed because the stretch and its inverse, both in float, do not
            // return every value exactly.
            for (std::size_t i = 0; i < f.planes[0].size(); ++i)
                ASSERT_NEAR(result->planes[0][i], f.planes[0][i], 1e-5f) << i;
        }
    });
}

TEST(InputStretch, StretchAndInverseAndTheMissingStats) {
    // The scale is three times the third value: 3 * 0.004 = 0.012. For x = 0.35 that gives
    // asinh(0.25 / 0.012), about 3.73, and x = 0.1 maps to 0. Inputs below 0.1, even negative
    // ones, are not clamped: -0.2 gives asinh(-25), about -3.91.
    const pipeline::StretchStats s{true, 0.1f, 0.004f};
    for (const float x : {0.1f, 0.0f, 0.35f, 1.0f, -0.2f}) {
        const float u = pipeline::stretch_forward(x, s);
        EXPECT_FLOAT_EQ(u, std::asinh((x - 0.1f) / 0.012f));
        EXPECT_NEAR(pipeline::stretch_inverse(u, s), x, 1e-6);
    }
    test::TempDir tmp;
    // The manifest reader refuses such a model; the driver refuses it as well.
    const manifest::Manifest m = models_for(tmp.path(), {"identity1", 64, 8});
    // Edits a copy, since the manifest is const. Only the output is switched to "image_u"; the
    // inputs stay as they were, so there are no stats with which to undo a stretch.
    manifest::ModelEntry model = m.models.at("identity1");
    model.output = "image_u";
    const runtime::ModelChoice choice{kModels / "identity1.onnx", "fp32", "", nullptr};
    const std::vector<Plane> planes = test::random_planes(1, 20 * 20, 1);
    const pipeline::PipelineContext ctx{model, "cpu", "identity1", m.stages.at("denoise"), planes,
                                        20, 20, pipeline::Clock::now(), "Denoise"};
    auto result = pipeline::run_pipeline_locked(ctx, choice);
    // Must come before the message check, since `error()` may be read only from a failed result.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "image_u needs stats");
}

}  // namespace
}  // namespace quillan::fdml
