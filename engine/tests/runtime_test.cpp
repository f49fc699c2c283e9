/*
 * Tests how the runtime picks an execution provider, names its CoreML cache folders, builds ONNX
 * sessions, runs tiles and chooses a model file by precision. The tile tests get their sessions
 * from one helper that asks for the CPU, pass flat float tiles to run_tiles and compare either the
 * values or the error text. Settings reach the code under test through environment variables, so a
 * ScopedEnv object has to stay alive until the call that reads it has returned. Failures come back
 * as error values, which is why a result is asserted before it is dereferenced.
 */
#include "fdml/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "fdml/manifest.hpp"
#include "scoped_env.hpp"

namespace quillan::fdml::runtime {
namespace {

const std::filesystem::path kModels = QUILLAN_TEST_MODELS_DIR;

using quillan::test_support::ScopedEnv;

// The process id keeps test processes that run side by side apart, and clearing first drops
// leftovers from an earlier process with the same id. The caller removes the folder when done.
std::filesystem::path scratch(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillan-runtime-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Takes tile before batch so that batch can default to 1, whereas build_session wants batch first.
// A failed build is recorded as a non-fatal failure and yields null, so callers assert the pointer
// before using it.
std::unique_ptr<OnnxTileModel> session(const std::string& model, std::size_t in, std::size_t out,
                                       std::size_t tile, std::size_t batch = 1) {
    auto s = build_session(kModels / (model + ".onnx"), in, out, batch, tile, "cpu");
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? std::move(*s) : nullptr;
}

TEST(ProviderPolicy, DeviceEnvironmentAndAvailability) {
    EXPECT_EQ(provider_policy("cpu", "coreml", true), "cpu");
    EXPECT_EQ(provider_policy("auto", " cpu \n", true), "cpu");
    // The padding here is U+00A0 and U+3000, so trimming has to know Unicode spaces and not just
    // ASCII ones.
    EXPECT_EQ(provider_policy("auto", "\u00A0cpu\u3000", true), "cpu");
    // Matching is case-sensitive: "CPU" is not the opt-out, and the available CoreML provider
    // stays chosen.
    EXPECT_EQ(provider_policy("auto", "CPU", true), "coreml");
    EXPECT_EQ(provider_policy("gpu", "", true), "coreml");
    // This runtime offers no CoreML provider: every device runs on the CPU.
    EXPECT_EQ(provider_policy("auto", "", false), "cpu");
    EXPECT_FALSE(runtime_has_provider("CoreMLExecutionProvider"));
    EXPECT_TRUE(runtime_has_provider("CPUExecutionProvider"));
    ScopedEnv ep("QUILLAN_FDML_EP", "coreml");
    EXPECT_EQ(provider_for_device("auto"), "cpu");
}

TEST(CoremlCache, FolderNamesRootAndOptions) {
    const auto dir = scratch("cache");
    // Two dots in the name show that just the last extension is dropped, leaving "denoise.v2".
    const auto model = dir / "denoise.v2.onnx";
    std::ofstream(model) << std::string(1000, 'x');
    // Size and modification time are part of the folder name, so both are pinned: 1000 bytes and
    // 86400 seconds. The temporary stream above has already closed, so no late write can move the
    // time again.
    const struct utimbuf times{86400, 86400};
    ASSERT_EQ(::utime(model.c_str(), &times), 0);
    EXPECT_EQ(coreml_cache_folder_name(model, 1, 256), "denoise.v2-1000-86400-b1-t256");
    // A file that cannot be found counts as size 0 and time 0 instead of failing the call.
    EXPECT_EQ(coreml_cache_folder_name(dir / "missing.onnx", 1, 64), "missing-0-0-b1-t64");
    // A path ending in a separator has no file name, so the stem falls back to "model". The rest
    // is not compared because the path means the folder itself, whose time is not pinned.
    EXPECT_TRUE(coreml_cache_folder_name(dir / "", 1, 64).starts_with("model-"));
    EXPECT_EQ(coreml_cache_folder_name(dir / "plain", 1, 8), "plain-0-0-b1-t8");
    {
        // Set but empty is not the same as unset: the empty value is taken as the root, while the
        // unset case below falls back to a path under the home folder, or under "." when there is
        // no home.
        ScopedEnv root("QUILLAN_FDML_COREML_CACHE", "");
        EXPECT_EQ(coreml_cache_root(), std::filesystem::path(""));
    }
    {
        ScopedEnv root("QUILLAN_FDML_COREML_CACHE", nullptr);
        ScopedEnv home("HOME", "");
        ScopedEnv profile("USERPROFILE", nullptr);
        EXPECT_EQ(coreml_cache_root(), std::filesystem::path("./Library/Caches/Farrowdeep/fdml-coreml"));
    }
    {
        ScopedEnv root("QUILLAN_FDML_COREML_CACHE", (dir / "root").c_str());
        const auto options = coreml_provider_options(model, 256);
        // The entries are checked by position, with the cache folder last; without it the count
        // drops to four.
        ASSERT_EQ(options.size(), 5u);
        EXPECT_EQ(options[0], (std::pair<std::string, std::string>{"ModelFormat", "MLProgram"}));
        EXPECT_EQ(options[3].first, "AllowLowPrecisionAccumulationOnGPU");
        EXPECT_EQ(options[4].second, (dir / "root" / "denoise.v2-1000-86400-b1-t256").string());
        // Asking for the options also creates the cache folder on disk.
        EXPECT_TRUE(std::filesystem::is_directory(options[4].second));
    }
    {
        // A root below a plain file cannot be created: the option is left out.
        ScopedEnv root("QUILLAN_FDML_COREML_CACHE", (model / "sub").c_str());
        EXPECT_EQ(coreml_provider_options(model, 256).size(), 4u);
    }
    std::filesystem::remove_all(dir);
}

TEST(BuildSession, BatchOneAndModelFileErrors) {
    // Asks for a batch of 4, yet the session reports 1, so the run below passes a single tile of 8
    // x 8 = 64 floats.
    auto s = session("identity1", 1, 1, 8, 4);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->batch_size(), 1u);
    EXPECT_EQ(s->provider(), "cpu");
    EXPECT_EQ(s->input_name(), "input");
    EXPECT_EQ(s->output_names(), std::vector<std::string>{"output"});
    std::vector<float> in(64);
    // Values run from -10 to 53, so clamping or rescaling on the way through would show.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) - 10.0f;
    auto out = s->run_tiles(in, 1, 8);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, in);

    const auto missing = kModels / "no-such-model.onnx";
    auto bad = build_session(missing, 1, 1, 1, 8, "cpu");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("ONNX model " + missing.string() + ": ")) << bad.error();
    // This entry point takes the model as bytes beside the path. Sixteen bytes of 7 are no model,
    // and the failure must arrive as an error value, not an exception.
    const std::vector<std::byte> junk(16, std::byte{7});
    auto garbage = build_session_from(missing, junk, 1, 1, 1, 8, "cpu");
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().starts_with("ONNX model ")) << garbage.error();
}

TEST(TileModelRun, ChannelLayoutAndStaticShapes) {
    auto pick = session("pick3", 3, 3, 4);
    ASSERT_TRUE(pick);
    // Channels lie one after another, 16 values each, and c * 100 + i tells where a value came
    // from. The model reverses the channels, so output index 5 must hold 205, from channel 2; an
    // interleaved layout would fail.
    std::vector<float> in(3 * 16);
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < 16; ++i) in[c * 16 + i] = static_cast<float>(c * 100 + i);
    auto out = pick->run_tiles(in, 1, 4);
    ASSERT_TRUE(out) << out.error();
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < 16; ++i) ASSERT_EQ((*out)[c * 16 + i], in[(2 - c) * 16 + i]);

    auto fixed = session("static64", 1, 1, 64);
    ASSERT_TRUE(fixed);
    std::vector<float> big(64 * 64, 2.0f);
    auto half = fixed->run_tiles(big, 1, 64);
    ASSERT_TRUE(half) << half.error();
    EXPECT_EQ((*half)[4095], 1.0f);
    // Building with tile size 32 succeeds although the model is fixed to another size; the
    // mismatch surfaces at the run.
    auto wrong = session("static64", 1, 1, 32);
    ASSERT_TRUE(wrong);
    auto refused = wrong->run_tiles(std::vector<float>(32 * 32, 1.0f), 1, 32);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("ONNX run: ")) << refused.error();
}

TEST(TileModelRun, RefusesUnusableOutputs) {
    struct Case {
        const char* model;
        std::vector<float> input;
        std::string message;
    };
    std::vector<float> zeros(16, 0.0f);
    std::vector<float> ones(16, 1.0f);
    // These models all load, and the refusal comes from checking what the run produced. The shape
    // message gives the actual shape first, here 3 rows where a 4x4 tile was expected.
    const Case cases[] = {
        {"recip1", zeros, "non-finite model output"},
        {"nan1", ones, "non-finite model output"},
        {"short1", ones, "ONNX output shape [1, 1, 3, 4] does not fit 1 tiles x 1 ch of 4x4"},
        {"int1", ones, "ONNX output: output 0 is not a float tensor"},
    };
    for (const Case& c : cases) {
        auto s = session(c.model, 1, 1, 4);
        ASSERT_TRUE(s);
        auto out = s->run_tiles(c.input, 1, 4);
        ASSERT_FALSE(out) << c.model;
        EXPECT_EQ(out.error(), c.message);
        // The model stays usable after a failure.
        EXPECT_EQ(s->run_tiles(c.input, 1, 4).error(), c.message);
    }
    // Expecting more channels than the network makes is a shape fault too.
    auto s = session("identity1", 1, 3, 4);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->run_tiles(std::vector<float>(16, 1.0f), 1, 4).error(),
              "ONNX output shape [1, 1, 4, 4] does not fit 1 tiles x 3 ch of 4x4");
}

TEST(PrecisionPolicy, ProviderSettingAndListedFiles) {
    manifest::ModelEntry with16;
    with16.files["fp32"] = {"a.onnx", ""};
    with16.files["fp16"] = {"b.onnx", ""};
    manifest::ModelEntry only32;
    only32.files["fp32"] = {"a.onnx", ""};
    struct Case {
        const char* setting;
        const manifest::ModelEntry* entry;
        const char* provider;
        const char* expected;
    };
    // Unset means fp16 on CoreML if the entry lists it, and fp32 on the CPU. A setting is trimmed
    // but case-sensitive, so "FP16" falls back to the CPU default, and fp16 without a listed file
    // gives fp32.
    const Case cases[] = {
        {nullptr, &with16, "coreml", "fp16"}, {"fp32", &with16, "coreml", "fp32"},
        {"fp16", &only32, "coreml", "fp32"},  {" fp16 ", &with16, "cpu", "fp16"},
        {"FP16", &with16, "cpu", "fp32"},     {"fp16", &only32, "cpu", "fp32"},
        {nullptr, &with16, "cpu", "fp32"},
    };
    for (const Case& c : cases) {
        ScopedEnv setting("QUILLAN_FDML_PRECISION", c.setting);
        EXPECT_EQ(wanted_precision(*c.entry, c.provider), c.expected)
            << (c.setting ? c.setting : "(unset)") << " " << c.provider;
    }
}

TEST(PrecisionPolicy, ChosenFileIsVerifiedAndCarriesItsBytes) {
    auto manifest = manifest::load_manifest(kModels);
    ASSERT_TRUE(manifest) << manifest.error();
    // The two precisions of this entry point at different model files, so the returned path proves
    // which one was picked.
    const manifest::ModelEntry& nan16 = manifest->models.at("nan16");
    {
        ScopedEnv setting("QUILLAN_FDML_PRECISION", "fp16");
        auto choice = choose_model_file(kModels, nan16, "auto");
        ASSERT_TRUE(choice) << choice.error();
        EXPECT_EQ(choice->precision, "fp16");
        EXPECT_EQ(choice->path, kModels / "nan1.onnx");
        EXPECT_EQ(choice->sha256, nan16.files.at("fp16").sha256);
        // The contents travel with the choice, so a session can be built from the very bytes that
        // were hashed, without reading the file again.
        ASSERT_TRUE(choice->bytes);
        EXPECT_EQ(choice->bytes->size(), std::filesystem::file_size(kModels / "nan1.onnx"));
    }
    auto fp32 = fp32_model_file(kModels, nan16);
    ASSERT_TRUE(fp32) << fp32.error();
    EXPECT_EQ(fp32->precision, "fp32");
    EXPECT_EQ(fp32->path, kModels / "half1.onnx");

    // Works on a copy, since the loaded entry is const. The file stays as it was and just the
    // expected hash differs, so the refusal must come from the comparison.
    manifest::ModelEntry tampered = nan16;
    tampered.files["fp32"].sha256 = std::string(64, '0');
    auto refused = fp32_model_file(kModels, tampered);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().find("SHA-256 mismatch") != std::string::npos) << refused.error();
}

}  // namespace
}  // namespace quillan::fdml::runtime
