// Benchmark of one whole FD-ML stage against the bare runtime on the same tiles.
//
// A colour frame (4000 x 3000 32-bit floats by default, or 16-bit integers)
// runs through a network (tile 512, overlap 64) three ways, alternating in one
// run: the bare ONNX Runtime C API on the frame's own tiles (same session
// settings, no tiling, no files; only the Run calls are timed); run_fdml_stage
// in this process (manifest checks, verification, FITS read, tiled run,
// assembly, FITS write); and the starhush program as a child process, timed
// from its start to its exit. The stage's and the whole process's overheads
// over the bare runtime are printed, with the split of the stage time, its
// page faults and the peak resident memory. Two floors follow: the same tiling
// around a model that only copies its input (what cutting and blending cost
// with no inference), and the first touch of a new frame-sized buffer (what the
// machine charges for the memory that reading and writing a frame need).
//
// Usage: quillan_stage_bench [threads (default 4)] [width height] [rounds (default 5)] [model] [bits]
// where model is a test model, conv3 (default, 16 channels wide) or conv3w (64
// channels wide, about twelve times the work per pixel), or the realistic
// unet8 (a 7.8 MB U-Net made by engine/bench/stage/setup.sh), and bits is -32
// (default) or 16 for the frame's FITS samples. The realistic case:
//   quillan_stage_bench 4 6000 4000 3 unet8 16
#include <onnxruntime_c_api.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fdml/manifest.hpp"
#include "fdml/mod.hpp"
#include "fdml/parallel.hpp"
#include "fdml/runtime.hpp"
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

// A model that hands back its input: the tiling around it is all that is timed.
class CopyModel final : public quillan::fdml::runtime::TileModel {
public:
    std::size_t in_channels() const override { return 3; }
    std::size_t out_channels() const override { return 3; }
    std::size_t batch_size() const override { return 1; }
    std::expected<std::vector<float>, std::string> run_tiles(std::span<const float> input, std::size_t n,
                                                             std::size_t tile) override {
        std::vector<float> output;
        (void)run_tiles_into(input, n, tile, output);
        return output;
    }
    std::expected<void, std::string> run_tiles_into(std::span<const float> input, std::size_t n, std::size_t tile,
                                                    std::vector<float>& output) override {
        output.resize(n * 3 * tile * tile);
        std::memcpy(output.data(), input.data(), output.size() * sizeof(float));
        return {};
    }
};

// Seconds to map `bytes` of new memory and write every page of it once on the pool.
double first_touch_seconds(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) die("cannot map memory for the first-touch floor");
    const auto t = Clock::now();
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
    constexpr std::size_t chunk = std::size_t{1} << 21;
    quillan::par::for_each(0, (bytes + chunk - 1) / chunk, 1, [&](std::size_t q) {
        std::memset(static_cast<char*>(p) + q * chunk, 1, std::min(chunk, bytes - q * chunk));
    });
    const double seconds = since(t);
    ::munmap(p, bytes);
    return seconds;
}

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

// A 16-bit integer FITS file of the planes (values in [0, 1] scaled to the
// full 0 .. 65535 range: BZERO 32768), as cameras write them.
void write_fits16(const std::filesystem::path& path, std::size_t width, std::size_t height,
                  const std::vector<std::vector<float>>& planes) {
    std::string header;
    const auto card = [&](const std::string& text) { header += fmt::format("{:<80}", text); };
    card(fmt::format("{:<8}= {:>20}", "SIMPLE", "T"));
    card(fmt::format("{:<8}= {:>20}", "BITPIX", 16));
    card(fmt::format("{:<8}= {:>20}", "NAXIS", planes.size() > 1 ? 3 : 2));
    card(fmt::format("{:<8}= {:>20}", "NAXIS1", width));
    card(fmt::format("{:<8}= {:>20}", "NAXIS2", height));
    if (planes.size() > 1) card(fmt::format("{:<8}= {:>20}", "NAXIS3", planes.size()));
    card(fmt::format("{:<8}= {:>20}", "BZERO", 32768));
    card(fmt::format("{:<8}= {:>20}", "BSCALE", 1));
    card("END");
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    std::vector<std::uint8_t> data;
    data.reserve(planes.size() * width * height * 2 + 2880);
    for (const auto& p : planes)
        for (const float v : p) {
            const auto u = static_cast<std::uint16_t>(std::clamp(v, 0.0f, 1.0f) * 65535.0f + 0.5f);
            const auto stored = static_cast<std::uint16_t>(u ^ 0x8000u);  // minus BZERO, two's complement
            data.push_back(static_cast<std::uint8_t>(stored >> 8));
            data.push_back(static_cast<std::uint8_t>(stored & 0xFF));
        }
    data.resize((data.size() + 2879) / 2880 * 2880, 0);
    std::ofstream out(path, std::ios::binary);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) die(fmt::format("cannot write {}", path.string()));
}

// Seconds from starting `argv` to its exit, its output sent to `log`.
double run_process(const std::vector<std::string>& args, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto t = Clock::now();
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) die(fmt::format("cannot start {}: {}", args[0], std::strerror(rc)));
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) die("waitpid failed");
    const double seconds = since(t);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(fmt::format("{} failed (status {}); its output is in {}", args[0], status, log.string()));
    return seconds;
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
    const int bits = argc > 6 ? std::atoi(argv[6]) : -32;
    if (threads <= 0 || width == 0 || height == 0 || rounds <= 0 ||
        (model_name != "conv3" && model_name != "conv3w" && model_name != "unet8") || (bits != 16 && bits != -32))
        die("usage: quillan_stage_bench [threads] [width height] [rounds] [conv3|conv3w|unet8] [16|-32]");
    const tbb::global_control pool(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));

    const std::filesystem::path models = model_name == "unet8" ? QUILLAN_BENCH_MODELS_DIR : QUILLAN_TEST_MODELS_DIR;
    if (!std::filesystem::exists(models / "manifest.json"))
        die(fmt::format("{} is missing: run engine/bench/stage/setup.sh", (models / "manifest.json").string()));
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
        if (bits == 16) {
            write_fits16(input, width, height, planes);
        } else if (auto w = quillan::fits::write_fits(input, width, height, planes, {}); !w) {
            die(w.error());
        }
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
    quillan::fits::scale_to_unit(*image);
    BareRuntime bare(models / entry.files.at("fp32").file, entry.tile, threads);

    // The whole runner, as a user starts it.
    const std::vector<std::string> runner = {QUILLAN_STARHUSH_BIN, "--models", dir.string(), "--stage", "denoise",
                                             "--input", input.string(), "--out-dir", (dir / "runner").string(),
                                             "--threads", std::to_string(threads), "--device", "cpu"};
    std::filesystem::create_directories(dir / "runner");

    // Bare, stage and process runs take turns in a rotating order, so that load
    // from elsewhere on the machine falls on all alike.
    std::vector<double> bare_s, stage_s, process_s;
    std::vector<StageRun> runs;
    for (int r = 0; r < rounds; ++r) {
        const auto run_bare = [&] {
            std::size_t n = 0;
            bare_s.push_back(bare.run_frame(image->planes, width, height, entry.overlap, n));
            if (n != tiles) die(fmt::format("bare run cut {} tiles, the stage ran {}", n, tiles));
        };
        const auto run_stage = [&] {
            runs.push_back(stage("warm.fits"));
            stage_s.push_back(runs.back().report.wall_seconds);
        };
        const auto run_runner = [&] { process_s.push_back(run_process(runner, dir / "runner.log")); };
        switch (r % 3) {
            case 0: run_bare(); run_stage(); run_runner(); break;
            case 1: run_runner(); run_bare(); run_stage(); break;
            default: run_stage(); run_runner(); run_bare(); break;
        }
    }

    // The floors, in the same pool: the tiling around the copying model on the frame's own planes, and the
    // first touch of a buffer the size of the frame's float planes after the memory has been left alone.
    struct Floor {
        double wall = 0.0, copy = 0.0, busy = 0.0, touch = 0.0;
    };
    std::vector<Floor> floors;
    const std::size_t frame_bytes = 3 * width * height * sizeof(float);
    {
        CopyModel copy;
        quillan::fdml::tiling::TileFrame frame;
        frame.width = width;
        frame.height = height;
        for (const auto& p : image->planes) frame.sources.push_back(quillan::fdml::tiling::ChannelSource::of_plane(p));
        quillan::fdml::tiling::TileOutputSpec spec;
        spec.out_channels = 3;
        for (std::size_t c = 0; c < 3; ++c) spec.rules.push_back({true, c});
        std::vector<float> out(3 * width * height);
        const quillan::fdml::tiling::AllTiles all;
        for (int r = 0; r < rounds; ++r) {
            Floor f;
            arena.execute([&] {
                const auto t = Clock::now();
                auto stats = quillan::fdml::tiling::run_tiled(frame, entry.tile, entry.overlap, spec, copy, all,
                                                              std::span<float>(out), {});
                f.wall = since(t);
                if (!stats) die(stats.error());
                f.copy = stats->model_seconds;
                f.busy = stats->assemble_seconds;
            });
            ::sleep(5);  // long enough for the freed memory to go back to a virtual machine's host
            arena.execute([&] { f.touch = first_touch_seconds(frame_bytes); });
            floors.push_back(f);
        }
    }

    const double ceiling = static_cast<double>(::sysconf(_SC_PHYS_PAGES)) *
                           static_cast<double>(::sysconf(_SC_PAGESIZE)) * 0.7 / 1e9;
    fmt::print("frame {}x{}x3 {}, model {} ({:.1f} MB), tile {} overlap {}, {} tiles, {} threads (pool and "
               "intra-op), {} cores online, {} rounds\n",
               width, height, bits == 16 ? "16-bit integers" : "32-bit floats", model_name,
               static_cast<double>(std::filesystem::file_size(models / entry.files.at("fp32").file)) / 1e6,
               entry.tile, entry.overlap, tiles, threads, ::sysconf(_SC_NPROCESSORS_ONLN), rounds);
    const auto line = [&](const char* what, const StageRun& s, double bare_seconds, double process_seconds) {
        const auto& r = s.report;
        const auto& t = r.timings.tiling.at(0);
        fmt::print("{} stage {:7.3f} s: read {:.3f}, model {:.3f}, tiling {:.3f} (cut and blend busy {:.3f}), "
                   "assembly {:.3f}, write {:.3f}, other {:.3f}; {} page faults",
                   what, r.wall_seconds, r.read_seconds, t.model_seconds, t.total_seconds, t.assemble_seconds,
                   r.timings.post_seconds, r.write_seconds,
                   r.wall_seconds - r.read_seconds - t.total_seconds - r.timings.post_seconds - r.write_seconds,
                   s.faults);
        if (bare_seconds > 0)
            fmt::print("; bare {:.3f} s, overhead {:+.1f} %; whole process {:.3f} s, overhead {:+.1f} %",
                       bare_seconds, 100.0 * (r.wall_seconds - bare_seconds) / bare_seconds, process_seconds,
                       100.0 * (process_seconds - bare_seconds) / bare_seconds);
        fmt::print("\n");
    };
    line("cold ", cold, 0.0, 0.0);
    for (std::size_t r = 0; r < static_cast<std::size_t>(rounds); ++r)
        line(fmt::format("#{}   ", r + 1).c_str(), runs[r], bare_s[r], process_s[r]);
    const double bare_med = median(bare_s), stage_med = median(stage_s), process_med = median(process_s);
    fmt::print("median: bare runtime {:.3f} s; stage in process {:.3f} s, overhead {:+.1f} % ({:+.3f} s); whole "
               "process {:.3f} s, overhead {:+.1f} % ({:+.3f} s)\n",
               bare_med, stage_med, 100.0 * (stage_med - bare_med) / bare_med, stage_med - bare_med, process_med,
               100.0 * (process_med - bare_med) / bare_med, process_med - bare_med);
    fmt::print("best: bare {:.3f} s, stage {:.3f} s, whole process {:.3f} s\n",
               *std::min_element(bare_s.begin(), bare_s.end()), *std::min_element(stage_s.begin(), stage_s.end()),
               *std::min_element(process_s.begin(), process_s.end()));
    const auto floor_median = [&](double Floor::*field) {
        std::vector<double> v;
        for (const Floor& f : floors) v.push_back(f.*field);
        return median(v);
    };
    fmt::print("floor: the tiling around a model that copies its input {:.3f} s (the copies {:.3f} s, cut and blend "
               "busy {:.3f} s); first touch of a new {:.0f} MB buffer (the frame's float planes) {:.3f} s; medians of "
               "{}\n",
               floor_median(&Floor::wall), floor_median(&Floor::copy), floor_median(&Floor::busy),
               static_cast<double>(frame_bytes) / 1e6, floor_median(&Floor::touch), rounds);
    fmt::print("band buffer {:.1f} MB; peak resident {:.2f} GB after the first stage, {:.2f} GB at the end "
               "(bare input planes held); budget ceiling {:.1f} GB\n",
               static_cast<double>(cold.report.timings.tiling.at(0).band_bytes) / 1e6, stage_peak, peak_rss_gb(),
               ceiling);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
