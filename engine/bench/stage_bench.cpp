// Benchmark of one whole FD-ML stage against the bare runtime on the same tiles.
//
// A 4000 x 3000 colour frame runs through the small convolutional test model
// (tile 512, overlap 64) with run_fdml_stage: manifest checks, verification,
// FITS read, tiled run, assembly, FITS write. The same tiles, cut from the same
// frame, also run straight through the ONNX Runtime C API (same session
// settings, no tiling, no files); bare and stage runs alternate in one process,
// and the stage's overhead over the bare runtime is printed with the split of
// the stage time, its page faults and the peak resident memory.
//
// Usage: quillan_stage_bench [threads (default 4)] [width height] [rounds (default 5)] [model]
// where model is a test model of the same shape: conv3 (default, 16 channels
// wide) or conv3w (64 channels wide, about twelve times the work per pixel).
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
#include "fdml/tiling.hpp"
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

// The bare runtime on the same tiles: a session built with the engine's
// settings (CPU, free dimensions fixed, device policy, same thread count),
// fed the frame's own tiles one after another. Only the Run calls are timed;
// cutting a tile into the input tensor happens outside the clock.
class BareRuntime {
public:
    BareRuntime(const std::filesystem::path& model, std::size_t tile, int threads) : api_(*OrtGetApiBase()->GetApi(ORT_API_VERSION)), tile_(tile) {
        check(api_, api_.CreateEnv(ORT_LOGGING_LEVEL_ERROR, "quillan-bench", &env_), "CreateEnv");
        OrtSessionOptions* options = nullptr;
        check(api_, api_.CreateSessionOptions(&options), "CreateSessionOptions");
        check(api_, api_.SessionOptionsSetEpSelectionPolicy(options, OrtExecutionProviderDevicePolicy_PREFER_CPU),
              "device policy");
        check(api_, api_.AddFreeDimensionOverrideByName(options, "n", 1), "override");
        check(api_, api_.AddFreeDimensionOverrideByName(options, "h", static_cast<std::int64_t>(tile)), "override");
        check(api_, api_.AddFreeDimensionOverrideByName(options, "w", static_cast<std::int64_t>(tile)), "override");
        check(api_, api_.SetIntraOpNumThreads(options, threads), "threads");
        check(api_, api_.CreateSession(env_, model.c_str(), options, &session_), "CreateSession");
        api_.ReleaseSessionOptions(options);
        check(api_, api_.CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &info_), "memory info");
        input_.assign(3 * tile * tile, 0.0f);
        const std::int64_t shape[4] = {1, 3, static_cast<std::int64_t>(tile), static_cast<std::int64_t>(tile)};
        check(api_, api_.CreateTensorWithDataAsOrtValue(info_, input_.data(), input_.size() * sizeof(float), shape, 4,
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &tensor_),
              "tensor");
        run_once();  // the first run sets up kernels
    }
    ~BareRuntime() {
        api_.ReleaseValue(tensor_);
        api_.ReleaseMemoryInfo(info_);
        api_.ReleaseSession(session_);
        api_.ReleaseEnv(env_);
    }

    // Seconds of Run for every tile of the frame, in the stage's order.
    double run_frame(const std::vector<std::vector<float>>& planes, std::size_t width, std::size_t height,
                     std::size_t overlap, std::size_t& tiles) {
        using quillan::fdml::tiling::reflect;
        const auto xs = quillan::fdml::tiling::tile_origins(tile_, overlap, width);
        const auto ys = quillan::fdml::tiling::tile_origins(tile_, overlap, height);
        double seconds = 0.0;
        tiles = 0;
        for (const std::int64_t y0 : ys)
            for (const std::int64_t x0 : xs) {
                for (std::size_t c = 0; c < 3; ++c)
                    for (std::size_t r = 0; r < tile_; ++r) {
                        const float* row = planes[c].data() + reflect(y0 + static_cast<std::int64_t>(r), height) * width;
                        float* dst = input_.data() + (c * tile_ + r) * tile_;
                        for (std::size_t k = 0; k < tile_; ++k)
                            dst[k] = row[reflect(x0 + static_cast<std::int64_t>(k), width)];
                    }
                const auto t = Clock::now();
                run_once();
                seconds += since(t);
                ++tiles;
            }
        return seconds;
    }

private:
    void run_once() {
        const char* in_name = "input";
        const char* out_name = "output";
        OrtValue* out = nullptr;
        check(api_, api_.Run(session_, nullptr, &in_name, &tensor_, 1, &out_name, 1, &out), "Run");
        api_.ReleaseValue(out);
    }

    const OrtApi& api_;
    std::size_t tile_;
    OrtEnv* env_ = nullptr;
    OrtSession* session_ = nullptr;
    OrtMemoryInfo* info_ = nullptr;
    OrtValue* tensor_ = nullptr;
    std::vector<float> input_;
};

double peak_rss_gb() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e9;
}

long minor_faults() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
    const std::size_t width = argc > 3 ? std::strtoull(argv[2], nullptr, 10) : 4000;
    const std::size_t height = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 3000;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
    const std::string model_name = argc > 5 ? argv[5] : "conv3";
    if (threads <= 0 || width == 0 || height == 0 || rounds <= 0 || (model_name != "conv3" && model_name != "conv3w"))
        die("usage: quillan_stage_bench [threads] [width height] [rounds] [conv3|conv3w]");
    const tbb::global_control pool(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));

    const std::filesystem::path models = QUILLAN_TEST_MODELS_DIR;
    const char* tmp_env = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp_env && *tmp_env ? tmp_env : "/tmp") + "/quillan-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a temporary folder");
    const std::filesystem::path dir = tmpl;

    std::ifstream manifest_in(models / "manifest.json");
    nlohmann::json m = nlohmann::json::parse(manifest_in);
    // The model files go into the folder beside the manifest: a manifest names files inside its folder.
    for (auto& [name, model] : m["models"].items())
        for (auto& [precision, file] : model["files"].items()) {
            const std::string f = file["file"].get<std::string>();
            std::filesystem::copy_file(models / f, dir / f, std::filesystem::copy_options::skip_existing);
        }
    m["stages"] = {{"denoise", {{"model", model_name}}}};
    std::ofstream(dir / "manifest.json") << m.dump();
    auto manifest = quillan::fdml::manifest::load_manifest(dir);
    if (!manifest) die(manifest.error());
    const auto& entry = manifest->models.at(model_name);

    const auto input = dir / "frame.fits";
    {
        std::vector<std::vector<float>> planes(3, std::vector<float>(width * height));
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> d(0.0f, 1.0f);
        for (auto& p : planes)
            for (float& v : p) v = d(rng);
        if (auto w = quillan::fits::write_fits(input, width, height, planes, {}); !w) die(w.error());
    }

    // The stage runs in a pool of `threads` like the runner's --threads, so the
    // session's own thread count matches the bare one.
    tbb::task_arena arena(threads);
    struct StageRun {
        quillan::output::RunReport report;
        long faults = 0;
    };
    const auto stage = [&](const char* name) {
        std::expected<quillan::output::RunReport, std::string> report;
        const long faults = minor_faults();
        arena.execute([&] {
            report = quillan::fdml::run_fdml_stage(*manifest, "denoise", "Denoise", input, dir / name, std::nullopt,
                                                   "cpu");
        });
        if (!report) die(report.error());
        return StageRun{*report, minor_faults() - faults};
    };

    // The first stage builds and caches the session; its peak is the stage's own
    // (nothing else of size is held yet).
    const StageRun cold = stage("cold.fits");
    const double stage_peak = peak_rss_gb();
    const std::size_t tiles = cold.report.timings.tiling.at(0).tiles_run;

    auto image = quillan::fits::read_fits(input);
    if (!image) die(image.error());
    BareRuntime bare(models / entry.files.at("fp32").file, entry.tile, threads);

    // Bare and stage runs alternate (ABBA order) so that load from elsewhere on
    // the machine falls on both alike.
    std::vector<double> bare_s, stage_s;
    std::vector<StageRun> runs;
    for (int r = 0; r < rounds; ++r) {
        const auto run_bare = [&] {
            std::size_t n = 0;
            bare_s.push_back(bare.run_frame(image->planes, width, height, entry.overlap, n));
            if (n != tiles) die(fmt::format("bare run cut {} tiles, the stage ran {}", n, tiles));
        };
        if (r % 2 == 0) {
            run_bare();
            runs.push_back(stage("warm.fits"));
        } else {
            runs.push_back(stage("warm.fits"));
            run_bare();
        }
        stage_s.push_back(runs.back().report.wall_seconds);
    }

    const double ceiling = static_cast<double>(::sysconf(_SC_PHYS_PAGES)) *
                           static_cast<double>(::sysconf(_SC_PAGESIZE)) * 0.7 / 1e9;
    fmt::print("frame {}x{}x3, tile {} overlap {}, {} tiles, {} threads (pool and intra-op), {} cores online, "
               "{} rounds\n",
               width, height, entry.tile, entry.overlap, tiles, threads, ::sysconf(_SC_NPROCESSORS_ONLN), rounds);
    const auto line = [&](const char* what, const StageRun& s, double bare_seconds) {
        const auto& r = s.report;
        const auto& t = r.timings.tiling.at(0);
        fmt::print("{} stage {:7.3f} s: read {:.3f}, model {:.3f}, tiling {:.3f} (cut and blend busy {:.3f}), "
                   "assembly {:.3f}, write {:.3f}, other {:.3f}; {} page faults",
                   what, r.wall_seconds, r.read_seconds, t.model_seconds, t.total_seconds, t.assemble_seconds,
                   r.timings.post_seconds, r.write_seconds,
                   r.wall_seconds - r.read_seconds - t.total_seconds - r.timings.post_seconds - r.write_seconds,
                   s.faults);
        if (bare_seconds > 0) fmt::print("; bare {:.3f} s, overhead {:+.1f} %", bare_seconds,
                                         100.0 * (r.wall_seconds - bare_seconds) / bare_seconds);
        fmt::print("\n");
    };
    line("cold ", cold, 0.0);
    for (int r = 0; r < rounds; ++r) line(fmt::format("#{}   ", r + 1).c_str(), runs[static_cast<std::size_t>(r)], bare_s[static_cast<std::size_t>(r)]);
    const double bare_med = median(bare_s);
    const double stage_med = median(stage_s);
    fmt::print("median: stage {:.3f} s, bare runtime {:.3f} s, overhead {:+.1f} % (best: stage {:.3f}, bare {:.3f})\n",
               stage_med, bare_med, 100.0 * (stage_med - bare_med) / bare_med,
               *std::min_element(stage_s.begin(), stage_s.end()), *std::min_element(bare_s.begin(), bare_s.end()));
    fmt::print("band buffer {:.1f} MB; peak resident {:.2f} GB after the first stage, {:.2f} GB at the end "
               "(bare input planes held); budget ceiling {:.1f} GB\n",
               static_cast<double>(cold.report.timings.tiling.at(0).band_bytes) / 1e6, stage_peak, peak_rss_gb(),
               ceiling);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
