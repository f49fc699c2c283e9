// The automatic refinement of wide fields: star lists of the real catalogue
// through a barrel-distorted TAN camera (0.3 px centroid noise, 15 % missing
// and 15 % spurious stars, the 2000 brightest kept), solved blind, then
// refined as the run refines a TAN field of 40 degrees and more (45 s
// budget, grow-mode competition included). Per field, frame size and corner
// shift of the barrel: the RMS of the model on every real star before and
// after the refinement (median and worst over the frames), how many frames
// shipped "refined" and by which capture, and the refinement's time against
// the 45 s budget. SORVENNA_REFINE_BENCH_VERBOSE prints one line per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "advanced.hpp"
#include "default_index.hpp"
#include "solve_frames.hpp"
#include "search/solver.hpp"

namespace {

using namespace sorvenna;

double model_rms(const solver::Solution& s, const testing::SolveFrame& f) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t k = 0; k < f.stars.size(); ++k) {
        if (!f.real[k]) continue;
        const auto p = s.sky_to_pixel(f.sky[k].ra_deg, f.sky[k].dec_deg);
        const double d2 = p ? std::pow((*p)[0] - f.ideal[k].x, 2) + std::pow((*p)[1] - f.ideal[k].y, 2) : 1e12;
        sum += std::min(d2, 1e12);
        ++n;
    }
    return n ? std::sqrt(sum / double(n)) : INFINITY;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Arguments: diagonal field (degrees), width, height, barrel corner shift (px, inwards).
void BM_WideRefine(benchmark::State& state) {
    const auto* index = testing::default_index();
    if (!index) {
        state.SkipWithError("no index");
        return;
    }
    const double fov = double(state.range(0));
    testing::FrameRecipe recipe;
    recipe.diagonal_fov_deg = fov;
    recipe.width = std::size_t(state.range(1));
    recipe.height = std::size_t(state.range(2));
    recipe.max_stars = 2000;
    const double shift = -double(state.range(3));
    std::vector<double> before, after, ms;
    int solved = 0, refined = 0, grow = 0, over_budget = 0;
    for (auto _ : state) {
        std::mt19937_64 rng(7000 + state.range(0) + state.range(1));
        for (int k = 0; k < 3; ++k) {
            testing::Camera cam;
            cam.ra_deg = 30.0 + 100.0 * k;
            cam.dec_deg = 35.0 - 30.0 * k;
            cam.rotation_deg = 25.0 * k;
            cam.scale_arcsec = testing::scale_for_fov(fov, recipe.width, recipe.height);
            cam.k1 = testing::k1_for_corner_shift(shift, fov, recipe.width, recipe.height);
            const auto f = testing::frame_for(cam, recipe, rng);
            solver::SolveParams p;
            p.timeout_ms = 15000;
            auto r = solver::solve(*index, f.stars, f.width, f.height, 1, p);
            if (!r || r->fisheye || r->cylinder) {
                if (std::getenv("SORVENNA_REFINE_BENCH_VERBOSE"))
                    fmt::print(stderr, "  {} deg {}x{} #{}: {}\n", fov, f.width, f.height, k,
                               r ? "not a TAN model" : r.error().fmt());
                continue;
            }
            ++solved;
            const double b = model_rms(*r, f);
            const auto t0 = std::chrono::steady_clock::now();
            const auto rep = advanced::refine(*index, f.stars, nullptr, *r, 0, 45.0);
            const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            const double a = model_rms(*r, f);
            before.push_back(b);
            after.push_back(a);
            ms.push_back(took);
            refined += rep.selected == "refined";
            grow += rep.capture.starts_with("grow");
            over_budget += took > 45000;
            if (std::getenv("SORVENNA_REFINE_BENCH_VERBOSE"))
                fmt::print(stderr, "  {} deg {}x{} #{}: rms {:.2f} -> {:.2f} px, {} ({}), {} pairs, {:.0f} ms\n", fov,
                           f.width, f.height, k, b, a, rep.selected, rep.capture.empty() ? rep.note : rep.capture,
                           rep.n_matches, took);
        }
    }
    state.counters["solved"] = solved;
    state.counters["refined"] = refined;
    state.counters["by_grow"] = grow;
    state.counters["rms_entry_med"] = median(before);
    state.counters["rms_med"] = median(after);
    state.counters["rms_max"] = after.empty() ? 0 : *std::max_element(after.begin(), after.end());
    state.counters["refine_ms_med"] = median(ms);
    state.counters["refine_ms_max"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    state.counters["over_45s"] = over_budget;
}
BENCHMARK(BM_WideRefine)
    ->ArgsProduct({{40, 60, 80, 95}, {6000}, {4000}, {20}})
    ->ArgsProduct({{60, 95}, {8000}, {2000}, {20}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
