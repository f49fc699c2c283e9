/*
 * Runs tiled network inference over image planes at three depths: the pipeline functions on planes
 * in memory, the stage entry from FITS file to FITS file, and the built command-line program.
 * Small models with known arithmetic, such as halving, let the expected pixels be computed from
 * the random input. A test usually has a manifest made for a temporary folder, writes an input
 * frame, runs the stage, then reads back the output, the report or the messages. The sky mask, the
 * progress sink and environment variables are shared state, so tests that set them also put them
 * back.
 */
#include "fdml/mod.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <oneapi/tbb/task_arena.h>

#include "fdml/pipeline.hpp"
#include "fits.hpp"
#include "options.hpp"
#include "progress.hpp"
#include "test_dir.hpp"
#include "scoped_env.hpp"
#include "support/stage_runs.hpp"
#include "missing_tool.hpp"

namespace quillan::fdml {
namespace {

using Plane = std::vector<float>;
using test::kModels;
using test::models_for;
using test::random_planes;
using test::write_input;
using test::StageSetup;

using quillan::test_support::ScopedEnv;

// Both in pixels. The pipeline demands tile >= 2 and 2 * overlap <= tile, so {64, 32} below is the
// largest overlap a 64 tile can have.
struct Geometry {
    std::uint64_t tile, overlap;
};
struct Frame {
    std::size_t w, h;
};

// Declared early because the body needs Road and expect_scaled, which are defined further down.
void scaled_and_identity_results(const Geometry& g);

// The scaling and identity models through the pipeline with real sessions:
// the result is the scaled input everywhere, for every tile geometry and frame
// size, mono and colour, single-group and per-plane runs alike.
class NoSeams : public testing::TestWithParam<Geometry> {};

TEST_P(NoSeams, ScaledAndIdentityResults) {
    // Two runtime threads per session: these tensors are too small to share widely.
    tbb::task_arena single(2);
    // The body runs inside the arena, so TBB work it starts there is held to the arena's two
    // slots. A failed ASSERT in it returns from the helper alone.
    single.execute([&] { scaled_and_identity_results(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(TileGeometries, NoSeams,
                         testing::Values(Geometry{64, 8}, Geometry{64, 32}, Geometry{512, 64}),
                         [](const testing::TestParamInfo<Geometry>& info) {
                             return fmt::format("Tile{}Overlap{}", info.param.tile, info.param.overlap);
                         });

struct Road {
    const char* model;
    std::size_t planes;
    float scale;
};

// Returns void because ASSERT macros leave the function with a plain return. A size mismatch stops
// here, before the loops index past the shorter vector.
void expect_scaled(const std::vector<Plane>& result, const std::vector<Plane>& planes, float scale) {
    ASSERT_EQ(result.size(), planes.size());
    for (std::size_t p = 0; p < planes.size(); ++p)
        for (std::size_t i = 0; i < planes[p].size(); ++i) {
            // The identity models must hand back the input exactly, even where tiles overlap;
            // scaled values get a small tolerance.
            if (scale == 1.0f)
                ASSERT_EQ(result[p][i], planes[p][i]) << "plane " << p << " pixel " << i;
            else
                ASSERT_NEAR(result[p][i], scale * planes[p][i], 1e-6) << "plane " << p << " pixel " << i;
        }
}

void scaled_and_identity_results(const Geometry& g) {
    test::TempDir tmp;
    // Two frames smaller than a tile in both directions, and one whose sides are no multiple of a
    // tile size used here.
    const Frame frames[] = {{1, 1}, {13, 7}, {1013, 777}};
    const Road roads[] = {{"half1", 1, 0.5f}, {"half3", 3, 0.5f}, {"identity1", 1, 1.0f},
                          {"identity3", 3, 1.0f}, {"half1", 3, 0.5f}, {"half3", 1, 0.5f}};
    {
        for (const Road& road : roads) {
            // The per-plane and mono-through-colour groups once, at the first geometry.
            if (g.tile != 64 || g.overlap != 8)
                if ((road.planes == 3) != (std::string_view(road.model).ends_with('3'))) continue;
            const auto dir = tmp.path() / fmt::format("{}-{}-{}", road.model, g.tile, g.overlap);
            const manifest::Manifest manifest = models_for(dir, {road.model, g.tile, g.overlap});
            const manifest::ModelEntry& model = manifest.models.at(road.model);
            const runtime::ModelChoice choice{kModels / model.files.at("fp32").file, "fp32", "", nullptr};
            for (const Frame& f : frames) {
                SCOPED_TRACE(fmt::format("{} on {} planes, tile {} overlap {}, frame {}x{}", road.model, road.planes,
                                         g.tile, g.overlap, f.w, f.h));
                const auto planes = random_planes(road.planes, f.w * f.h, static_cast<unsigned>(f.w + g.overlap));
                const pipeline::PipelineContext ctx{model, "auto", road.model, manifest.stages.at("denoise"),
                                                    planes, f.w, f.h, pipeline::Clock::now(), "Denoise"};
                auto result = pipeline::run_pipeline_locked(ctx, choice);
                ASSERT_TRUE(result) << result.error();
                // There is one tiling record per run of the model: a one-channel model on three
                // planes runs three times, a three-channel model takes one run, also for a mono
                // frame.
                EXPECT_EQ(result->tiling.size(), model.image_channels == 1 ? road.planes : 1u);
                expect_scaled(result->planes, planes, road.scale);
                // Only star removal splits off a star layer.
                EXPECT_TRUE(result->stars.empty());
            }
        }
    }
}

// The same through the stage entry and its files.
TEST(StageEntry, WritesTheScaledFrame) {
    test::TempDir tmp;
    struct Case {
        Road road;
        Geometry g;
        Frame f;
    };
    const Case cases[] = {{{"half3", 3, 0.5f}, {64, 32}, {1013, 777}},
                          {{"identity1", 1, 1.0f}, {512, 64}, {13, 7}},
                          {{"half1", 1, 0.5f}, {64, 8}, {1, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road.model);
        const auto dir = tmp.path() / c.road.model;
        const manifest::Manifest manifest = models_for(dir, {c.road.model, c.g.tile, c.g.overlap});
        const auto planes = random_planes(c.road.planes, c.f.w * c.f.h, 11);
        const auto input = write_input(dir / "x.fits", planes, c.f.w, c.f.h);
        auto report = run_fdml_stage(manifest, "denoise", "Denoise", input, dir / "x.denoise.fits", std::nullopt, "auto");
        ASSERT_TRUE(report) << report.error();
        auto result = fits::read_fits(dir / "x.denoise.fits");
        ASSERT_TRUE(result) << result.error();
        expect_scaled(result->planes, planes, c.road.scale);
    }
}

TEST(StageEntry, ReportNamesWhatRanAndTheResultCarriesItsCard) {
    test::TempDir tmp;
    const manifest::Manifest manifest = models_for(tmp.path() / "m", {"half1", 64, 8});
    const auto planes = random_planes(3, 100 * 70, 3);
    const auto input = write_input(tmp.path() / "in.fits", planes, 100, 70);
    const auto output = tmp.path() / "in.denoise.fits";
    // A star layer path is passed on purpose although this stage makes none; its absence is
    // checked further down.
    auto report = run_fdml_stage(manifest, "denoise", "Denoise", input, output, tmp.path() / "stars.fits", "auto");
    ASSERT_TRUE(report) << report.error();
    const std::string sha = manifest.models.at("half1").files.at("fp32").sha256;
    EXPECT_EQ(report->stage, "denoise");
    EXPECT_EQ(report->model, "half1");
    EXPECT_EQ(report->version, "test-1");
    EXPECT_EQ(report->file, (tmp.path() / "m" / "half1.onnx").string());
    EXPECT_EQ(report->sha256, sha);
    EXPECT_EQ(report->precision, "fp32");
    EXPECT_EQ(report->provider, "cpu");
    EXPECT_EQ(report->width, 100u);
    EXPECT_EQ(report->height, 70u);
    EXPECT_EQ(report->planes, 3u);
    // A one-channel model on a colour image: one tiled run per plane.
    ASSERT_EQ(report->timings.tiling.size(), 3u);
    const output::TilingStats& t = report->timings.tiling[0];
    EXPECT_EQ(t.tile, 64u);
    EXPECT_EQ(t.overlap, 8u);
    // Two tiles of 64 that share 8 pixels reach 120, enough for the width 100 and the height 70,
    // where one tile is too short for either.
    EXPECT_EQ(t.tiles_total, 2u * 2u);
    EXPECT_EQ(t.tiles_run, 4u);
    // The sum is 6,400 + 51,200 + 32,768 = 90,368 bytes. It depends on tile size and image width;
    // the height of 70 does not enter, since rows are handled in bands.
    EXPECT_EQ(t.band_bytes, 64u * 100 + 8u * 64 * 100 + 4u * 2 * 64 * 64);
    EXPECT_TRUE(report->timings.pre.empty());
    EXPECT_TRUE(report->timings.post.empty());
    EXPECT_GE(report->wall_seconds, report->read_seconds + report->write_seconds);
    // Only the starless stage writes a star layer.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "stars.fits"));
    auto header = fits::read_fits_header(output);
    ASSERT_TRUE(header) << header.error();
    // The card holds the model name and the first 16 hex digits of its digest, which ties a result
    // to the exact model bytes.
    EXPECT_EQ(header->at("FDML"), "half1 " + sha.substr(0, 16));
    // The stage call is not told this value, so it has to be carried over from the input's header.
    EXPECT_EQ(header->at("OBJECT"), "M 31");
}

TEST(StageEntry, StarlessWritesTheStarLayer) {
    test::TempDir tmp;
    // The fourth field files the model under the starless stage; without it the manifest would
    // have no such stage to run.
    const manifest::Manifest manifest = models_for(tmp.path() / "m", {"stars1", 64, 8, "starless"});
    const auto planes = random_planes(1, 50 * 40, 5);
    const auto input = write_input(tmp.path() / "in.fits", planes, 50, 40);
    const auto stars = tmp.path() / "in.starless-stars.fits";
    auto report = run_fdml_stage(manifest, "starless", "Starless", input, tmp.path() / "in.starless.fits", stars, "cpu");
    ASSERT_TRUE(report) << report.error();
    auto starless = fits::read_fits(tmp.path() / "in.starless.fits");
    auto layer = fits::read_fits(stars);
    ASSERT_TRUE(starless && layer);
    for (std::size_t i = 0; i < planes[0].size(); ++i) {
        // A quarter of the input goes to the star layer, and the two files must add up to the
        // input again, so no light is lost or counted twice.
        ASSERT_NEAR(layer->planes[0][i], 0.25f * planes[0][i], 1e-6);
        ASSERT_NEAR(starless->planes[0][i] + layer->planes[0][i], planes[0][i], 1e-6);
    }
}

// What each stage writes for networks that brighten, darken or do both, on every frame layout: a
// restoring stage keeps its network's output (clamped to [0, 1]), star removal never comes out
// brighter than its input.
TEST(StageEntry, EachStageWritesWhatItsNetworkMakes) {
    test::TempDir tmp;
    struct Net {
        const char* name1;  // the one-channel model
        const char* name3;  // the three-channel model
        // The network's arithmetic before clamping; the lambdas below capture nothing, which is
        // what lets them convert to a plain function pointer.
        float (*f)(float);
    };
    // The mixed network brightens above 0.5 and darkens below it: 0.1 gives -0.1, clamped to 0,
    // and 0.9 gives 1.1, clamped to 1.
    const Net nets[] = {{"double1", "double3", [](float x) { return 2.0f * x; }},
                        {"half1", "half3", [](float x) { return 0.5f * x; }},
                        {"mixed1", "mixed3", [](float x) { return 1.5f * x - 0.25f; }}};
    struct Layout {
        const char* what;
        std::size_t planes;
        bool three_channel_model;
    };
    const Layout layouts[] = {{"mono", 1, false}, {"mono, 3-channel model", 1, true},
                              {"colour, 3-channel model", 3, true}, {"colour, 1-channel model", 3, false}};
    const std::size_t w = 37, h = 29;
    const auto unit = [](float v) { return std::min(std::max(v, 0.0f), 1.0f); };
    for (const char* stage : {"denoise", "deblur_v1"})
        for (const Net& net : nets)
            for (const Layout& layout : layouts) {
                // The model is picked by the layout's flag, not by the plane count, so both
                // crossed pairings run as well: three channels on mono and one channel on colour.
                const char* model = layout.three_channel_model ? net.name3 : net.name1;
                SCOPED_TRACE(fmt::format("{} with {} on {}", stage, model, layout.what));
                // The plane count is part of the name here, because one model runs on both mono
                // and colour frames and each run needs files of its own.
                const auto dir = tmp.path() / fmt::format("{}-{}-{}", stage, model, layout.planes);
                const manifest::Manifest m = models_for(dir, {model, 64, 8, stage});
                const auto planes = random_planes(layout.planes, w * h, 21);
                const auto input = write_input(dir / "x.fits", planes, w, h);
                const auto output = dir / "x.out.fits";
                auto report = run_fdml_stage(m, stage, "Denoise", input, output, std::nullopt, "cpu");
                ASSERT_TRUE(report) << report.error();
                auto result = fits::read_fits(output);
                ASSERT_TRUE(result) << result.error();
                ASSERT_EQ(result->planes.size(), layout.planes);
                for (std::size_t p = 0; p < layout.planes; ++p)
                    for (std::size_t i = 0; i < w * h; ++i)
                        ASSERT_NEAR(result->planes[p][i], unit(net.f(planes[p][i])), 1e-6)
                            << "plane " << p << " pixel " << i;
            }
    // A starless network that brightens: the starless layer is the input, the star layer empty.
    const manifest::Manifest m = models_for(tmp.path() / "starless", {"brighter_starless1", 64, 8, "starless"});
    const auto planes = random_planes(1, w * h, 22);
    const auto input = write_input(tmp.path() / "starless" / "x.fits", planes, w, h);
    const auto output = tmp.path() / "starless" / "x.starless.fits";
    const auto stars = tmp.path() / "starless" / "x.starless-stars.fits";
    auto report = run_fdml_stage(m, "starless", "Starless", input, output, stars, "cpu");
    ASSERT_TRUE(report) << report.error();
    auto starless = fits::read_fits(output);
    auto layer = fits::read_fits(stars);
    ASSERT_TRUE(starless && layer);
    for (std::size_t i = 0; i < w * h; ++i) {
        // Exact equality, since nothing may be subtracted: a brighter network output would mean
        // negative stars, and those are held at 0.
        ASSERT_EQ(starless->planes[0][i], planes[0][i]) << "pixel " << i;
        ASSERT_EQ(layer->planes[0][i], 0.0f) << "pixel " << i;
    }
}

// The nan16 entry fails in its fp16 file, while its fp32 file is half1.onnx; a successful re-run
// therefore halves the input, and the report must describe the second run, not the first.
TEST(StageEntry, NonFiniteOutputRerunsAtFp32) {
    test::TempDir tmp;
    const manifest::Manifest manifest = models_for(tmp.path() / "m", {"nan16", 64, 8});
    const auto planes = random_planes(1, 30 * 20, 9);
    const auto input = write_input(tmp.path() / "in.fits", planes, 30, 20);
    const auto output = tmp.path() / "out.fits";
    {
        // The variable asks for fp16 within this block alone; the runs after it must start at fp32
        // to reach the error path.
        ScopedEnv precision("QUILLAN_FDML_PRECISION", "fp16");
        auto report = run_fdml_stage(manifest, "denoise", "Denoise", input, output, std::nullopt, "auto");
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->precision, "fp32");
        EXPECT_EQ(report->file, (tmp.path() / "m" / "half1.onnx").string());
        EXPECT_EQ(report->sha256, manifest.models.at("nan16").files.at("fp32").sha256);
        auto result = fits::read_fits(output);
        ASSERT_TRUE(result);
        EXPECT_NEAR(result->planes[0][17], 0.5f * planes[0][17], 1e-6);
        // The re-run is told in the report.
        ASSERT_FALSE(report->notes.empty());
        EXPECT_EQ(report->notes.back(), "FD-ML stage=denoise: fp16 model output not finite -> fp32");
    }
    // At fp32 the same fault is the stage's error.
    const manifest::Manifest recip = models_for(tmp.path() / "r", {"recip1", 64, 8});
    // Zeros are the input on which recip1 yields a non-finite value; there is no further fallback
    // from fp32, so the stage fails.
    const auto zeros = write_input(tmp.path() / "zeros.fits", {Plane(30 * 20, 0.0f)}, 30, 20);
    auto failed = run_fdml_stage(recip, "denoise", "Denoise", zeros, output, std::nullopt, "auto");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "non-finite model output");
    // A fault in a later band, after the first rows went to the output file, leaves no file behind.
    Plane top_lit(30 * 400, 0.0f);
    // Rows 0 to 299 are 1 and rows 300 to 399 are 0. Tiles over the top part succeed and let rows
    // be written before a later band meets the zeros.
    std::fill(top_lit.begin(), top_lit.begin() + 30 * 300, 1.0f);
    const auto half = write_input(tmp.path() / "half.fits", {top_lit}, 30, 400);
    const auto lost = tmp.path() / "lost.fits";
    failed = run_fdml_stage(recip, "denoise", "Denoise", half, lost, std::nullopt, "auto");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "non-finite model output");
    EXPECT_FALSE(std::filesystem::exists(lost));
}

TEST(StageEntry, BadInputsEndWithTheirMessage) {
    test::TempDir tmp;
    const auto planes = random_planes(1, 16 * 16, 2);
    const auto input = write_input(tmp.path() / "in.fits", planes, 16, 16);
    const auto output = tmp.path() / "out.fits";
    const auto run = [&](const manifest::Manifest& m, const std::filesystem::path& in) {
        return run_fdml_stage(m, "denoise", "Denoise", in, output, std::nullopt, "auto");
    };
    {
        // models_for files the model under denoise by default, so asking for starless meets a
        // manifest without that stage.
        const manifest::Manifest m = models_for(tmp.path() / "a", {"half1"});
        auto r = run_fdml_stage(m, "starless", "Starless", input, output, std::nullopt, "auto");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format("FD-ML manifest {} has no starless stage", (tmp.path() / "a").string()));
    }
    {
        // Bytes that do not match their digest are refused before anything is loaded or written.
        const auto copy = tmp.path() / "b" / "half1-copy.onnx";
        std::filesystem::create_directories(tmp.path() / "b");
        std::filesystem::copy_file(kModels / "half1.onnx", copy);
        // The callback edits the manifest's JSON to name the copy, so the shared model file in
        // kModels stays untouched.
        const manifest::Manifest m = models_for(tmp.path() / "b", {"half1"}, [&](nlohmann::json& j) {
            j["models"]["half1"]["files"]["fp32"]["file"] = "half1-copy.onnx";
        });
        // Appended after the manifest was made, so its digest is that of the unchanged bytes. The
        // temporary stream closes at the semicolon, which writes the byte out before the run.
        std::ofstream(copy, std::ios::app) << "x";
        auto r = run(m, input);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("SHA-256 mismatch"), std::string::npos) << r.error();
        std::filesystem::remove(copy);
        auto missing = run(m, input);
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().starts_with("FD-ML model " + copy.string() + ": ")) << missing.error();
        EXPECT_FALSE(std::filesystem::exists(output));
    }
    {
        const manifest::Manifest m = models_for(tmp.path() / "c", {"half1"});
        const auto truncated = tmp.path() / "truncated.fits";
        {
            std::ifstream src(input, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(src)), {});
            // Keeps one 2880-byte FITS block and 100 bytes more, less than a header and 16 by 16
            // pixels take up.
            std::ofstream(truncated, std::ios::binary) << bytes.substr(0, 2880 + 100);
        }
        auto r = run(m, truncated);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(truncated.string() + ": ")) << r.error();
    }
    {
        // short1 returns 63 rows for a tile of 64, and int1 returns something other than floats;
        // both must end in a message about the output, not in misread memory.
        const manifest::Manifest m = models_for(tmp.path() / "d", {"short1"});
        auto r = run(m, input);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("ONNX output shape [1, 1, 63, 64]")) << r.error();
        const manifest::Manifest i = models_for(tmp.path() / "e", {"int1"});
        EXPECT_EQ(run(i, input).error(), "ONNX output: output 0 is not a float tensor");
    }
}

TEST(Pipeline, RefusesPlanesGeometryAndMasks) {
    // Built by hand and captured by reference below, so a changed field takes effect on the next
    // run call.
    manifest::ModelEntry model;
    model.inputs = {"image"};
    model.image_channels = 1;
    model.output = "image";
    model.out_channels = 1;
    model.tile = 8;
    model.overlap = 2;
    const manifest::StageEntry stage;
    // Answers with zeros for whatever it is given, which keeps ONNX out of this test and makes a
    // pixel taken from the model easy to tell from the input.
    struct Never final : runtime::TileModel {
        std::size_t in_channels() const override { return 1; }
        std::size_t out_channels() const override { return 1; }
        std::size_t batch_size() const override { return 1; }
        std::expected<std::vector<float>, std::string> run_tiles(std::span<const float>, std::size_t n,
                                                                 std::size_t tile) override {
            return std::vector<float>(n * tile * tile, 0.0f);
        }
    } session;
    const pipeline::TileProgress progress("Denoise", pipeline::Clock::now());
    const auto run = [&](const std::vector<Plane>& planes, std::size_t w, std::size_t h) {
        return pipeline::run_pipeline(model, stage, planes, w, h, session, progress);
    };
    // Two planes are refused although their size fits, and then one plane of 11 values where 4 x 3
    // needs 12.
    EXPECT_EQ(run({Plane(12), Plane(12)}, 4, 3).error(), "FD-ML expects 1 or 3 planes of 4x3");
    EXPECT_EQ(run({Plane(11)}, 4, 3).error(), "FD-ML expects 1 or 3 planes of 4x3");
    // 2 * 3 = 6 exceeds 5, so this is refused; tile 2 with overlap 1, tried next, just meets both
    // limits and runs.
    model.tile = 5;
    model.overlap = 3;
    EXPECT_EQ(run({Plane(12)}, 4, 3).error(),
              "invalid tile geometry tile=5 overlap=3 (need tile >= 2, 2*overlap <= tile)");
    model.tile = 2;
    model.overlap = 1;
    EXPECT_TRUE(run({Plane(12)}, 4, 3));

    // The mask matches the 4x3 input, so the refusal can only be due to the model's output not
    // being starless.
    auto mask = std::make_shared<options::SkyMask>(options::SkyMask{Plane(12, 1.0f), 4, 3});
    options::set_sky_mask(mask);
    EXPECT_EQ(run({Plane(12)}, 4, 3).error(), "the sky mask (--mask) applies to the starless stage only");
    model.output = "starless";
    // With the output kind now right, a mask of 3x2 is refused for its size: it is not stretched
    // to the input.
    options::set_sky_mask(std::make_shared<options::SkyMask>(options::SkyMask{Plane(6, 1.0f), 3, 2}));
    EXPECT_EQ(run({Plane(12)}, 4, 3).error(), "the sky mask is 3x2 but the input is 4x3");
    // Where the mask says "no sky" the starless result is the input and the star layer 0.
    options::set_sky_mask(std::make_shared<options::SkyMask>(options::SkyMask{Plane(12, 0.0f), 4, 3}));
    const Plane input(12, 0.75f);
    auto masked = run({input}, 4, 3);
    // Cleared before the ASSERT, which would return on failure and leave the mask in place for
    // later tests.
    options::set_sky_mask(nullptr);
    ASSERT_TRUE(masked) << masked.error();
    EXPECT_EQ(masked->planes[0], input);
    EXPECT_EQ(masked->stars[0], Plane(12, 0.0f));
    ASSERT_EQ(masked->notes.size(), 1u);
    EXPECT_TRUE(masked->notes[0].starts_with("sky mask: 0.0 % sky (> 1/2) measured")) << masked->notes[0];
}

TEST(Pipeline, StarLayerSplit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One case per index: plain split, NaN input, NaN star value, negative input, star above
    // input. The expected results are exact in binary, which allows EXPECT_EQ. Where the input is
    // finite, starless and stars add up to it, for example 0.75 + 0.25 = 1.
    const Plane input = {1.0f, nan, 0.5f, -0.5f, 0.25f};
    Plane stars = {0.25f, 0.1f, nan, 0.2f, 0.5f};
    Plane starless(5);
    // stars is both input and output: it goes in as the raw layer and comes back limited.
    pipeline::split_star_layer(input, stars, starless);
    EXPECT_EQ(starless[0], 0.75f);
    EXPECT_EQ(stars[0], 0.25f);
    EXPECT_TRUE(std::isnan(starless[1]));
    EXPECT_EQ(stars[1], 0.0f);
    EXPECT_EQ(starless[2], 0.5f);
    EXPECT_EQ(stars[2], 0.0f);
    EXPECT_EQ(starless[3], -0.5f);  // nothing is taken from a negative input
    EXPECT_EQ(stars[3], 0.0f);
    EXPECT_EQ(starless[4], 0.0f);   // the star layer never exceeds the input
    EXPECT_EQ(stars[4], 0.25f);
}

TEST(TileProgress, ThrottlesButAlwaysReportsTheEnd) {
    test::TempDir tmp;
    const auto records = tmp.path() / "records.jsonl";
    // The test owns this descriptor: the sink is closed first, then the descriptor, and the file
    // is read after both.
    const int fd = ::open(records.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    progress::SinkOptions sink;
    sink.record_fd = fd;
    progress::open_progress_sink(sink);
    // Starting one second in the past gets the first call through the throttle without sleeping.
    // The variable shares its name with the progress namespace, which still works below because
    // lookup before :: skips variables.
    const pipeline::TileProgress progress("Starless", pipeline::Clock::now() - std::chrono::seconds(1));
    progress(1, 10);   // 1 s after the maker's time: reported
    progress(2, 10);   // at once after it: dropped
    progress(10, 10);  // the end: always reported
    // Zero of zero also counts as the end, so a run without tiles still gets its record.
    progress(0, 0);
    progress::close_progress_sink();
    ::close(fd);
    std::ifstream in(records);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].dump().find("Starless (ours) 1/10 tiles"), std::string::npos) << lines[0].dump();
    EXPECT_NE(lines[1].dump().find("10/10 tiles"), std::string::npos);
    EXPECT_NE(lines[2].dump().find("0/0 tiles"), std::string::npos);
    EXPECT_NE(lines[2].dump().find("\"starless\""), std::string::npos) << lines[2].dump();
}

TEST(MemoryBudget, CeilingAndCopies) {
    const std::uint64_t physical = 10'000'000'000;
    // Three planes of 10^8 pixels at 4 bytes make 1.2 GB; starless is counted twice, 2.4 GB,
    // denoise once. The ceiling is 70% of physical memory, 7 GB.
    const MemoryBudget big = memory_budget(physical, 0, 3, 10000, 10000, "starless");
    EXPECT_EQ(big.alloc, 2'400'000'000u);
    EXPECT_EQ(big.ceiling, 7'000'000'000u);
    EXPECT_TRUE(big.proceed);
    EXPECT_EQ(big.message,
              "memory budget: 7.0 GB ceiling, 0.0 GB resident, full-canvas copy 2.4 GB \u2192 proceeding (fdml stage "
              "working set)");
    // Resident plus 1.2 GB lands exactly on the ceiling and still proceeds; one byte more, in the
    // next call, does not.
    EXPECT_TRUE(memory_budget(physical, 7'000'000'000 - 1'200'000'000, 3, 10000, 10000, "denoise").proceed);
    const MemoryBudget over = memory_budget(physical, 7'000'000'000 - 1'200'000'000 + 1, 3, 10000, 10000, "denoise");
    EXPECT_FALSE(over.proceed);
    EXPECT_NE(over.message.find("\u2192 REROUTE (fdml stage working set): projected 7.0 GB would breach 70% of "
                                "physical RAM \u2014 drop a reloadable plane"),
              std::string::npos)
        << over.message;
    // The product would overflow 64 bits; it sticks at the maximum instead of wrapping to a small
    // figure that would pass the check.
    EXPECT_EQ(memory_budget(physical, 0, 1, ~std::size_t{0}, 2, "denoise").alloc, ~std::uint64_t{0});
}

TEST(SessionCache, OneSessionPerPathDeviceAndTile) {
    const auto path = kModels / "identity1.onnx";
    auto a = session_for_model(path, {}, 1, 1, 1, 16, "cpu");
    auto b = session_for_model(path, {}, 1, 1, 1, 16, "cpu");
    auto c = session_for_model(path, {}, 1, 1, 1, 32, "cpu");
    ASSERT_TRUE(a && b && c);
    // Equal pointers show that the second call got the cached session; another tile size, 32, must
    // give a new one.
    EXPECT_EQ(a->get(), b->get());
    EXPECT_NE(a->get(), c->get());
    auto missing = session_for_model(kModels / "nope.onnx", {}, 1, 1, 1, 16, "cpu");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(session_for_model(kModels / "nope.onnx", {}, 1, 1, 1, 16, "cpu"));  // nothing cached
}

}  // namespace
}  // namespace quillan::fdml

namespace quillan::fdml {
namespace {

using test::Ran;
using test::run_starhush;

// A run tells what it does on standard error and in its report, and leaves nothing in TMPDIR; a
// failed run leaves nothing in its output folder, the cropped input included.
TEST(Starhush, ReportsProgressAndLeavesNothingBehind) {
    if (std::getenv("STARHUSH_BIN") == nullptr) LOOMSTEAD_MISSING("STARHUSH_BIN (the built starhush, set by ctest)");
    test::TempDir tmp;
    const auto scratch = tmp.path() / "scratch";
    std::filesystem::create_directories(scratch);
    // The started program inherits TMPDIR, so temporary files it leaves there would show up in
    // this empty folder.
    ScopedEnv tmpdir("TMPDIR", scratch.c_str());
    models_for(tmp.path() / "models", {"half1", 64, 8});
    const auto planes = random_planes(1, 300 * 200, 6);
    write_input(tmp.path() / "x.fits", planes, 300, 200);
    const std::string common = fmt::format("--models '{}' --stage denoise --input '{}'",
                                           (tmp.path() / "models").string(), (tmp.path() / "x.fits").string());
    const Ran ok = run_starhush(tmp.path(), fmt::format("{} --out-dir '{}' --crop 10,20,200,150", common,
                                                        (tmp.path() / "o").string()));
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.err.find("[quillan] memory budget: "), std::string::npos) << ok.err;
    EXPECT_NE(ok.err.find("[quillan] FD-ML stage=denoise model=half1 "), std::string::npos) << ok.err;
    // The full 300 by 200 frame would take 6 x 4 = 24 tiles of 64 with overlap 8; 12 shows that
    // the crop was what ran.
    EXPECT_NE(ok.err.find("[quillan] Denoise (ours) 12/12 tiles"), std::string::npos) << ok.err;
    EXPECT_NE(ok.err.find("[quillan] FD-ML stage=denoise done in "), std::string::npos) << ok.err;
    EXPECT_TRUE(std::filesystem::is_empty(scratch));

    // A tampered model: the run fails after the crop was written, and takes it away with the folder it made.
    std::ofstream(tmp.path() / "models" / "half1.onnx", std::ios::app) << "x";
    // Neither failed nor o exists yet, so the run has to make both and take both away again.
    const auto out = tmp.path() / "failed" / "o";
    const Ran refused = run_starhush(tmp.path(), fmt::format("{} --out-dir '{}' --crop 10,20,200,150", common, out.string()));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("SHA-256 mismatch"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "failed"));
    // Into a folder that exists: the folder stays, empty; the files of an earlier run stay too.
    std::filesystem::create_directories(tmp.path() / "empty");
    const Ran again = run_starhush(tmp.path(), fmt::format("{} --out-dir '{}' --crop 10,20,200,150", common,
                                                           (tmp.path() / "empty").string()));
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "empty"));
    // This run has no --crop and writes into the folder of the first run; it fails on the damaged
    // model, and cleaning up must not touch the two files from before.
    EXPECT_EQ(run_starhush(tmp.path(), fmt::format("{} --out-dir '{}'", common, (tmp.path() / "o").string())).status, 1);
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "o" / "x.crop.fits"));
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "o" / "x.denoise.fits"));
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

TEST(Starhush, RunsAStageAndRefusesATamperedModel) {
    if (std::getenv("STARHUSH_BIN") == nullptr) LOOMSTEAD_MISSING("STARHUSH_BIN (the built starhush, set by ctest)");
    test::TempDir tmp;
    const manifest::Manifest m = models_for(tmp.path() / "models", {"half1", 64, 8});
    const auto planes = random_planes(1, 13 * 7, 4);
    write_input(tmp.path() / "x.fits", planes, 13, 7);
    const std::string common = fmt::format("--models '{}' --stage denoise --input '{}' --out-dir '{}'",
                                           (tmp.path() / "models").string(), (tmp.path() / "x.fits").string(),
                                           (tmp.path() / "o").string());
    const Ran ok = run_starhush(tmp.path(), common);
    ASSERT_EQ(ok.status, 0) << ok.err;
    // Parsing the whole of standard output shows that it holds the JSON report and nothing else;
    // messages go to standard error.
    const auto report = nlohmann::json::parse(ok.out);
    EXPECT_EQ(report["model"], "half1");
    EXPECT_EQ(report["provider"], "cpu");
    auto result = fits::read_fits(tmp.path() / "o" / "x.denoise.fits");
    ASSERT_TRUE(result) << result.error();
    expect_scaled(result->planes, planes, 0.5f);

    const auto copy = tmp.path() / "models" / "half1-copy.onnx";
    std::filesystem::copy_file(kModels / "half1.onnx", copy);
    models_for(tmp.path() / "models", {"half1", 64, 8}, [&](nlohmann::json& j) {
        j["models"]["half1"]["files"]["fp32"]["file"] = "half1-copy.onnx";
    });
    std::ofstream(copy, std::ios::app) << "tampered";
    const Ran refused = run_starhush(tmp.path(), common);
    EXPECT_EQ(refused.status, 1);
    // A refused run prints no report, so a caller reading standard output cannot mistake it for a
    // result.
    EXPECT_TRUE(refused.out.empty());
    EXPECT_TRUE(refused.err.starts_with("starhush: FD-ML model " + copy.string() + " SHA-256 mismatch")) << refused.err;
}

}  // namespace
}  // namespace quillan::fdml
