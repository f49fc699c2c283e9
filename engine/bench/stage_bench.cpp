// Benchmark of one whole FD-ML stage against the bare runtime on the same tiles.
//
// A 4000 x 3000 colour frame runs through the small convolutional test model
// (tile 512, overlap 64) with run_fdml_stage: manifest checks, verification,
// FITS read, tiled run, FITS write. The same number of tiles then runs straight
// through the ONNX Runtime C API (same session settings, no tiling, no files),
// and the stage's overhead over that is printed with the peak resident memory.
//
// Usage: quillan_stage_bench [threads (default 4)] [width height]
#include <onnxruntime_c_api.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fdml/manifest.hpp"
#include "fdml/mod.hpp"
#include "fits.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "quillan_stage_bench: %s\n", message.c_str());
    std::exit(1);
}

void check(const OrtApi& api, OrtStatus* status, const char* what) {
    if (status == nullptr) return;
    const std::string message = api.GetErrorMessage(status);
    api.ReleaseStatus(status);
    die(fmt::format("{}: {}", what, message));
}

// Seconds for `tiles` runs of one [1, 3, tile, tile] tensor through a session
// built like the engine's (CPU, free dimensions fixed, same thread count).
double bare_runtime_seconds(const std::filesystem::path& model, std::size_t tile, std::size_t tiles, int threads) {
    const OrtApi& api = *OrtGetApiBase()->GetApi(ORT_API_VERSION);
    OrtEnv* env = nullptr;
    check(api, api.CreateEnv(ORT_LOGGING_LEVEL_ERROR, "quillan-bench", &env), "CreateEnv");
    OrtSessionOptions* options = nullptr;
    check(api, api.CreateSessionOptions(&options), "CreateSessionOptions");
    check(api, api.AddFreeDimensionOverrideByName(options, "n", 1), "override");
    check(api, api.AddFreeDimensionOverrideByName(options, "h", static_cast<std::int64_t>(tile)), "override");
    check(api, api.AddFreeDimensionOverrideByName(options, "w", static_cast<std::int64_t>(tile)), "override");
    check(api, api.SetIntraOpNumThreads(options, threads), "threads");
    OrtSession* session = nullptr;
    check(api, api.CreateSession(env, model.c_str(), options, &session), "CreateSession");
    OrtMemoryInfo* info = nullptr;
    check(api, api.CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &info), "memory info");

    std::vector<float> input(3 * tile * tile);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    for (float& v : input) v = d(rng);
    const std::int64_t shape[4] = {1, 3, static_cast<std::int64_t>(tile), static_cast<std::int64_t>(tile)};
    OrtValue* tensor = nullptr;
    check(api, api.CreateTensorWithDataAsOrtValue(info, input.data(), input.size() * sizeof(float), shape, 4,
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &tensor),
          "tensor");
    const char* in_name = "input";
    const char* out_name = "output";
    const auto run_once = [&] {
        OrtValue* out = nullptr;
        check(api, api.Run(session, nullptr, &in_name, &tensor, 1, &out_name, 1, &out), "Run");
        api.ReleaseValue(out);
    };
    run_once();  // the first run sets up kernels
    const auto start = Clock::now();
    for (std::size_t i = 0; i < tiles; ++i) run_once();
    const double seconds = since(start);
    api.ReleaseValue(tensor);
    api.ReleaseMemoryInfo(info);
    api.ReleaseSession(session);
    api.ReleaseSessionOptions(options);
    api.ReleaseEnv(env);
    return seconds;
}

double peak_rss_gb() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
    const std::size_t width = argc > 3 ? std::strtoull(argv[2], nullptr, 10) : 4000;
    const std::size_t height = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 3000;
    if (threads <= 0 || width == 0 || height == 0) die("usage: quillan_stage_bench [threads] [width height]");
    const tbb::global_control pool(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));

    const std::filesystem::path models = QUILLAN_TEST_MODELS_DIR;
    const char* tmp_env = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp_env && *tmp_env ? tmp_env : "/tmp") + "/quillan-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a temporary folder");
    const std::filesystem::path dir = tmpl;

    std::ifstream manifest_in(models / "manifest.json");
    nlohmann::json m = nlohmann::json::parse(manifest_in);
    for (auto& [name, model] : m["models"].items())
        for (auto& [precision, file] : model["files"].items())
            file["file"] = (models / file["file"].get<std::string>()).string();
    m["stages"] = {{"denoise", {{"model", "conv3"}}}};
    std::ofstream(dir / "manifest.json") << m.dump();
    auto manifest = quillan::fdml::manifest::load_manifest(dir);
    if (!manifest) die(manifest.error());
    const auto& entry = manifest->models.at("conv3");

    std::vector<std::vector<float>> planes(3, std::vector<float>(width * height));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    for (auto& p : planes)
        for (float& v : p) v = d(rng);
    const auto input = dir / "frame.fits";
    if (auto w = quillan::fits::write_fits(input, width, height, planes, {}); !w) die(w.error());
    planes = {};

    // The stage runs in a pool of `threads` like the runner's --threads, so the
    // session's own thread count matches the bare one.
    tbb::task_arena arena(threads);
    const auto stage = [&](const char* name) {
        std::expected<quillan::output::RunReport, std::string> report;
        arena.execute([&] {
            report = quillan::fdml::run_fdml_stage(*manifest, "denoise", "Denoise", input, dir / name, std::nullopt,
                                                   "cpu");
        });
        if (!report) die(report.error());
        return *report;
    };
    // FITS read alone, best of three (the file is in the page cache after the first).
    double read_best = 1e30;
    for (int i = 0; i < 3; ++i) {
        const auto t = Clock::now();
        auto image = quillan::fits::read_fits(input);
        if (!image) die(image.error());
        read_best = std::min(read_best, since(t));
    }
    const auto cold = stage("cold.fits");
    const std::size_t tiles = cold.timings.tiling.at(0).tiles_run;
    const double bare = bare_runtime_seconds(models / entry.files.at("fp32").file, entry.tile, tiles, threads);
    const auto warm = stage("warm.fits");

    const double ceiling = static_cast<double>(::sysconf(_SC_PHYS_PAGES)) *
                           static_cast<double>(::sysconf(_SC_PAGESIZE)) * 0.7 / 1e9;
    fmt::print("frame {}x{}x3, tile {} overlap {}, {} tiles, {} threads\n", width, height, entry.tile, entry.overlap,
               tiles, threads);
    fmt::print("bare runtime      {:8.3f} s\n", bare);
    for (const auto* r : {&cold, &warm}) {
        const auto& t = r->timings.tiling.at(0);
        fmt::print("{} stage {:8.3f} s (read {:.3f}, model {:.3f}, tiling total {:.3f}, assembly {:.3f}, write {:.3f}) "
                   "overhead {:+.1f} %\n",
                   r == &cold ? "cold" : "warm", r->wall_seconds, r->read_seconds, t.model_seconds, t.total_seconds,
                   r->timings.post_seconds, r->write_seconds, 100.0 * (r->wall_seconds - bare) / bare);
    }
    fmt::print("FITS read alone   {:8.3f} s for {:.0f} MB\n", read_best,
               static_cast<double>(std::filesystem::file_size(input)) / 1e6);
    fmt::print("band buffer {:.1f} MB, peak resident {:.2f} GB, budget ceiling {:.1f} GB\n",
               static_cast<double>(cold.timings.tiling.at(0).band_bytes) / 1e6, peak_rss_gb(), ceiling);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
