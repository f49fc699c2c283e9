// Blind solves: the sample pictures (with their truth from samples.json) and
// sweeps of synthetic frames (real catalogue, 0.3 px centroid noise, 15 %
// missing and 15 % spurious stars) at each tier's nominal field up to 10
// degrees. Counters: solved, wrong (a solution off by more than 2 px worth of
// scale or 1 % in scale), none, median and worst time in ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "default_index.hpp"
#include "stars/detect.hpp"
#include "picture/image.hpp"
#include "solve_frames.hpp"
#include "search/solver.hpp"

namespace {

using namespace sorvenna;


double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Tally {
    int solved = 0, wrong = 0, none = 0;
    std::vector<double> ms;
    void report(benchmark::State& state) const {
        state.counters["solved"] = solved;
        state.counters["wrong"] = wrong;
        state.counters["none"] = none;
        state.counters["median_ms"] = median(ms);
        state.counters["worst_ms"] = ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end());
    }
};

// The default index, or none after marking the benchmark skipped.
const index_format::StarIndex* index_or_skip(benchmark::State& state) {
    const auto* idx = testing::default_index();
    if (!idx) state.SkipWithError("no index");
    return idx;
}

double elapsed_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Synthetic frames at a diagonal field of view (degrees x 100 in the argument).
void BM_SyntheticSweep(benchmark::State& state) {
    const auto* idx = index_or_skip(state);
    if (!idx) return;
    const double fov = double(state.range(0)) / 100.0;
    const int frames = static_cast<int>(state.range(1));
    Tally tally;
    for (auto _ : state) {
        std::mt19937_64 rng(1000 + state.range(0));
        for (int k = 0; k < frames; ++k) {
            testing::FrameRecipe recipe;
            recipe.diagonal_fov_deg = fov;
            const auto frame = testing::random_frame(recipe, rng);
            const auto t0 = std::chrono::steady_clock::now();
            const auto r = solver::solve(*idx, frame.stars, frame.width, frame.height, 1, solver::SolveParams{});
            tally.ms.push_back(elapsed_ms(t0));
            if (!r) {
                ++tally.none;
            } else if (testing::compare(*r, frame.camera, frame.width, frame.height).good()) {
                ++tally.solved;
            } else {
                ++tally.wrong;
            }
        }
    }
    tally.report(state);
}
BENCHMARK(BM_SyntheticSweep)
    ->ArgsProduct({{198, 396, 792, 1000}, {100}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Edge accuracy: synthetic frames at a diagonal field (degrees x 100), with
// no distortion (third argument 0) or radial lens distortion that moves the
// corners by 0.5 to 3 px either way (1). Counters: solved, wrong, none as
// above; the median and worst over the solved frames of the worst corner's
// error (in pixels of the true scale, the solution's full model against the
// camera), and how many solved frames have a corner beyond 0.5 px (no
// distortion) or 1 px (distortion).
void BM_EdgeSweep(benchmark::State& state) {
    const auto* idx = index_or_skip(state);
    if (!idx) return;
    const double fov = double(state.range(0)) / 100.0;
    const int frames = static_cast<int>(state.range(1));
    const bool distorted = state.range(2) != 0;
    const double limit = distorted ? 1.0 : 0.5;
    Tally tally;
    std::vector<double> corners;
    int over = 0;
    for (auto _ : state) {
        std::mt19937_64 rng(2000 + state.range(0) + 7 * state.range(2));
        std::uniform_real_distribution<double> uni(0, 1);
        for (int k = 0; k < frames; ++k) {
            testing::FrameRecipe recipe;
            recipe.diagonal_fov_deg = fov;
            auto camera = testing::random_frame(recipe, rng).camera;
            if (distorted) {
                const double shift = (0.5 + 2.5 * uni(rng)) * (uni(rng) < 0.5 ? -1 : 1);
                camera.k1 = testing::k1_for_corner_shift(shift, fov, recipe.width, recipe.height);
            }
            const auto frame = testing::frame_for(camera, recipe, rng);
            const auto t0 = std::chrono::steady_clock::now();
            const auto r = solver::solve(*idx, frame.stars, frame.width, frame.height, 1, solver::SolveParams{});
            tally.ms.push_back(elapsed_ms(t0));
            if (!r) {
                ++tally.none;
                continue;
            }
            const auto e = testing::compare(*r, frame.camera, frame.width, frame.height);
            if (!e.good()) {
                ++tally.wrong;
                continue;
            }
            ++tally.solved;
            corners.push_back(e.corner_px);
            if (e.corner_px > limit) ++over;
            if (std::getenv("SORVENNA_EDGE_BENCH_VERBOSE")) {
                const auto real = std::count(frame.real.begin(), frame.real.end(), true);
                std::fprintf(stderr,
                             "  fov %.2f k1 %.4f: centre %.2f px, corner %.2f px, k %.4f %.4f %.4f%s%s, "
                             "%llu pairs of %lld real stars\n",
                             fov, camera.k1, e.centre_px, e.corner_px, r->k1, r->k2, r->k3, r->sip ? " sip" : "",
                             r->warp ? " warp" : "", static_cast<unsigned long long>(r->n_matches),
                             static_cast<long long>(real));
            }
        }
    }
    tally.report(state);
    state.counters["corner_median_px"] = median(corners);
    state.counters["corner_worst_px"] = corners.empty() ? 0.0 : *std::max_element(corners.begin(), corners.end());
    state.counters["corner_over"] = over;
}
BENCHMARK(BM_EdgeSweep)
    ->ArgsProduct({{100, 198, 396, 700, 1000}, {30}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

struct Sample {
    const char* file;
    double ra, dec, scale;
};
constexpr Sample kSamples[] = {
    {"m31.png", 10.70687, 41.17509, 9.948},      {"m33.png", 23.48308, 30.66228, 4.532},
    {"m42.png", 84.27267, -5.72832, 11.319},     {"pleiades.png", 56.66012, 24.11615, 5.303},
    {"n7000.png", 314.0725, 44.05333, 14.68},
};

// One sample picture, blind, default options: detection as the solver's main
// does it, then the solve (timed alone).
void BM_SamplePicture(benchmark::State& state) {
    const auto* idx = index_or_skip(state);
    if (!idx) return;
    const Sample& s = kSamples[state.range(0)];
    state.SetLabel(s.file);
    // PNG pictures go through the converter; unless told otherwise, use the one
    // of this build tree (solver/, one level above this program).
    if (const char* c = std::getenv("SORVENNA_CONVERTER"); !c || !*c) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        const auto converter = exe.parent_path().parent_path() / "sorvenna-convert";
        if (!ec && std::filesystem::is_regular_file(converter, ec)) ::setenv("SORVENNA_CONVERTER", converter.c_str(), 1);
    }
    const auto pic = image::load_image(std::string(LOOMSTEAD_DATA_DIR) + "/samples/" + s.file);
    if (!pic) {
        state.SkipWithError(pic.error().c_str());
        return;
    }
    const auto stars = detect::detect_blobs(pic->data, pic->width, pic->height, 2000, detect::keep_all);
    Tally tally;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = solver::solve(*idx, stars, pic->width, pic->height, 1, solver::SolveParams{});
        tally.ms.push_back(elapsed_ms(t0));
        if (!r) {
            ++tally.none;
        } else {
            const auto e = testing::compare(*r, s.ra, s.dec, s.scale);
            if (e.good()) ++tally.solved;
            else ++tally.wrong;
            state.counters["centre_px"] = e.centre_px;
            state.counters["scale_err"] = e.scale_rel;
        }
    }
    tally.report(state);
}
BENCHMARK(BM_SamplePicture)->DenseRange(0, 4)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
