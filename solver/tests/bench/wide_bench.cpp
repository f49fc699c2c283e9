// Blind solves of wide 6000 x 4000 frames: star lists of the real catalogue
// through a TAN camera (diagonal field measured on the ideal TAN camera) with
// radial barrel distortion k1 in focal-length units (x_d = x_n (1 + k1 r_n^2),
// r_n = tan of the angle off the axis) and a smooth non-radial term (up to 6 px), 0.3 px centroid noise, 15 % missing and 15 %
// spurious stars, the 800 brightest kept. Per diagonal field and k1:
//   solved, wrong (centre off by more than 10 px, scale by more than 3 %, or
//   the model's median error on the stars above 5 px), none;
//   the stage that accepted (first passes, UW patch search, UW rescue), read
//   from the solver's debug lines;
//   the model RMS with its warp on every real star of the frame (median and
//   worst over the solved frames, and how many are under 1.5 px), the median
//   over the frames of the 90th percentile of the single errors, how many
//   solutions kept a warp;
//   how many carry a lookup grid, the worst difference between the published
//   model (export SIP plus lookup) and the solver's model, the worst round
//   trip pixel -> sky -> pixel of the solver's model over the grid's samples,
//   and how many were refused the grid near a pole.
// BM_WidePole solves frames centred 1.5 degrees from the north pole.
// Solves run with the default time budget; SORVENNA_WIDE_BENCH_TIMEOUT_MS sets
// another. SORVENNA_WIDE_BENCH_VERBOSE prints one line per frame,
// SORVENNA_WIDE_BENCH_LOG=FILE appends the solver's debug lines to FILE.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "default_index.hpp"
#include "published_model.hpp"
#include "models/lookup.hpp"
#include "solve_frames.hpp"
#include "search/internal.hpp"

namespace {

using namespace sorvenna;
constexpr double kDeg = 0.017453292519943295;


// Runs `f` with standard error sent to a temporary file; returns what was written.
template <class F>
std::string capture_stderr(F&& f) {
    std::fflush(stderr);
    FILE* tmp = std::tmpfile();
    const int saved = ::dup(2);
    ::dup2(::fileno(tmp), 2);
    f();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string out;
    std::rewind(tmp);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
    std::fclose(tmp);
    return out;
}

enum class Stage { FirstPasses, UwPatch, UwRescue, Unknown };

// Which stage of the winning tier accepted, from the debug lines.
Stage accepting_stage(const std::string& log, double tier_fov, double gate_px) {
    const std::string tier = fmt::format("tier {:.2f} deg ", tier_fov);
    const std::regex accept_re(R"(\[SORVENNA\] tier ([0-9.]+) deg (ACCEPT|NARROW ACCEPT|UW-PATCH ACCEPT)[^\n]*)");
    const std::regex lens_re(R"(half-angle ([0-9]+) deg, patch ([0-9]+))");
    const std::regex rescue_re(R"(\[UW-RESCUE\] patch ([0-9]+) ha=([0-9]+)deg seed=\([^)]*\) -> pairs=([0-9]+) lo=([-0-9.]+) rms=([0-9.a-z]+)px)");
    std::size_t accept_at = std::string::npos;
    std::smatch m, am;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), accept_re); it != std::sregex_iterator(); ++it)
        if (fmt::format("tier {} deg ", (*it)[1].str()) == tier) {
            accept_at = std::size_t(it->position());
            am = *it;
        }
    if (accept_at == std::string::npos) return Stage::Unknown;
    if (am[2] != "UW-PATCH ACCEPT") return Stage::FirstPasses;
    const std::string line = am[0].str();
    std::smatch lm;
    if (!std::regex_search(line, lm, lens_re)) return Stage::UwPatch;
    // A rescue that met its acceptance rule for the same patch and lens
    // just before the accept line.
    Stage stage = Stage::UwPatch;
    const std::string before = log.substr(0, accept_at);
    for (auto it = std::sregex_iterator(before.begin(), before.end(), rescue_re); it != std::sregex_iterator(); ++it) {
        const auto& r = *it;
        const bool same = r[1].str() == lm[2].str() && r[2].str() == lm[1].str();
        const bool met = std::stoul(r[3].str()) >= 18 && std::stod(r[4].str()) >= 30 &&
                         std::stod(r[5].str()) <= 3.5 * gate_px;
        stage = same && met ? Stage::UwRescue : (same ? Stage::UwPatch : stage);
    }
    return stage;
}

// RMS of the solution's full model (or its base model without the warp) on
// the real stars of the frame: each star's catalogue position against where
// the camera put it. `errors` receives the single errors.
double model_rms(const solver::Solution& s, const testing::SolveFrame& f, bool base = false,
                 std::vector<double>* errors = nullptr) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t k = 0; k < f.stars.size(); ++k) {
        if (!f.real[k]) continue;
        const auto p = base ? s.sky_to_pixel_base(f.sky[k].ra_deg, f.sky[k].dec_deg)
                            : s.sky_to_pixel(f.sky[k].ra_deg, f.sky[k].dec_deg);
        if (errors) errors->push_back(p ? std::hypot((*p)[0] - f.ideal[k].x, (*p)[1] - f.ideal[k].y) : 1e6);
        const double d2 = p ? std::pow((*p)[0] - f.ideal[k].x, 2) + std::pow((*p)[1] - f.ideal[k].y, 2) : 1e12;
        sum += std::min(d2, 1e12);
        ++n;
    }
    return n ? std::sqrt(sum / double(n)) : INFINITY;
}

// Worst difference, in pixels, between the published model (export SIP plus
// the bilinear lookup correction) and the solver's model over the frame.
double published_vs_model_px(const solver::Solution& s) {
    double worst = 0;
    for (int a = 0; a <= 40; ++a)
        for (int b = 0; b <= 40; ++b) {
            const double x = (double(s.width) - 1) * a / 40, y = (double(s.height) - 1) * b / 40;
            const auto p = testing::published_offset(s, x, y), m = testing::model_offset(s, x, y);
            worst = std::max(worst, std::hypot(p[0] - m[0], p[1] - m[1]));
        }
    return worst;
}

// Worst round trip pixel -> sky -> pixel of the solver's model over the
// 35 x 35 samples of the lookup grid that lie inside the frame.
double round_trip_px(const solver::Solution& s) {
    double worst = 0;
    const double sx = (double(s.width) - 1) / 32, sy = (double(s.height) - 1) / 32;
    for (int i = 1; i <= 33; ++i)
        for (int j = 1; j <= 33; ++j) {
            const double x = (j - 1) * sx, y = (i - 1) * sy;
            const auto sky = s.pixel_to_sky(x, y);
            const auto p = s.sky_to_pixel(sky[0], sky[1]);
            worst = std::max(worst, p ? std::hypot((*p)[0] - x, (*p)[1] - y) : INFINITY);
        }
    return worst;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Tally {
    int solved = 0, wrong = 0, none = 0, first = 0, patch = 0, rescue = 0, unknown = 0;
    int warp = 0, lookup = 0, pole_refused = 0;
    double worst_rms = 0, worst_published = 0, worst_trip = 0;
    int rms_ok = 0;
    std::vector<double> rms, p90, ms;

    void add(const testing::SolveFrame& f, const std::expected<solver::Solution, solver::SolveError>& r,
             const std::string& log, double ms_taken, benchmark::State& state) {
        ms.push_back(ms_taken);
        if (!r) {
            ++none;
            if (std::getenv("SORVENNA_WIDE_BENCH_VERBOSE"))
                fmt::print(stderr, "  ra {:.2f} dec {:.2f} k1 {:.3f} wobble {:.2f}: none ({})\n", f.camera.ra_deg,
                           f.camera.dec_deg, f.camera.k1, f.camera.wobble_px, r.error().fmt());
            if (const char* dump = std::getenv("SORVENNA_WIDE_BENCH_LOG")) {
                if (FILE* out = std::fopen(dump, "a")) {
                    std::fwrite(log.data(), 1, log.size(), out);
                    std::fclose(out);
                }
            }
            return;
        }
        std::vector<double> errs;
        const double rm = model_rms(*r, f, false, &errs);
        std::sort(errs.begin(), errs.end());
        const auto pct = [&](double q) { return errs.empty() ? 0.0 : errs[std::size_t(q * double(errs.size() - 1))]; };
        const auto e = testing::compare(*r, f.camera, f.width, f.height);
        const bool good = e.good(10, 0.03) && pct(0.5) <= 5;
        const Stage stage = accepting_stage(log, r->tier_fov_deg, 4.0);
        if (std::getenv("SORVENNA_WIDE_BENCH_VERBOSE")) {
            constexpr const char* kNames[] = {"first passes", "UW patch", "UW rescue", "unknown"};
            const double base_rms = model_rms(*r, f, true);
            fmt::print(stderr, "  ra {:.2f} dec {:.2f} k1 {:.3f} wobble {:.2f}: {}, centre {:.1f} px, scale {:.4f}, "
                       "rms {:.2f} px (base {:.2f}, median {:.2f}, 90% {:.2f}, max {:.1f}), k {:.4f} {:.4f} {:.4f}, "
                       "warp {} lookup {} (published vs model {:.3f} px, round trip {:.4f} px)\n",
                       f.camera.ra_deg, f.camera.dec_deg, f.camera.k1, f.camera.wobble_px, kNames[int(stage)],
                       e.centre_px, e.scale_rel, rm, base_rms, pct(0.5), pct(0.9), pct(1.0), r->k1, r->k2, r->k3,
                       r->warp.has_value(), r->lookup.has_value(), r->lookup ? published_vs_model_px(*r) : 0.0,
                       round_trip_px(*r));
        }
        if (const char* dump = std::getenv("SORVENNA_WIDE_BENCH_LOG")) {
            if (FILE* out = std::fopen(dump, "a")) {
                std::fwrite(log.data(), 1, log.size(), out);
                std::fclose(out);
            }
        }
        if (!good) {
            ++wrong;
            return;
        }
        ++solved;
        if (rm < 1.5) ++rms_ok;
        rms.push_back(rm);
        p90.push_back(pct(0.9));
        worst_rms = std::max(worst_rms, rm);
        switch (stage) {
            case Stage::FirstPasses: ++first; break;
            case Stage::UwPatch: ++patch; break;
            case Stage::UwRescue: ++rescue; break;
            case Stage::Unknown: ++unknown; break;
        }
        if (r->warp) ++warp;
        if (r->lookup) {
            ++lookup;
            worst_published = std::max(worst_published, published_vs_model_px(*r));
            worst_trip = std::max(worst_trip, round_trip_px(*r));
        } else if (auto why = lookup::distortion_lookup(*r); !why && why.error().find("celestial pole") != std::string::npos) {
            ++pole_refused;
        }
        (void)state;
    }

    void report(benchmark::State& state) const {
        state.counters["solved"] = solved;
        state.counters["wrong"] = wrong;
        state.counters["none"] = none;
        state.counters["by_first"] = first;
        state.counters["by_patch"] = patch;
        state.counters["by_rescue"] = rescue;
        if (unknown) state.counters["by_unknown"] = unknown;
        state.counters["rms_med_px"] = median(rms);
        state.counters["rms_max_px"] = worst_rms;
        state.counters["rms_under_1.5"] = rms_ok;
        state.counters["p90_med_px"] = median(p90);
        state.counters["warp"] = warp;
        state.counters["lookup"] = lookup;
        state.counters["pole_refused"] = pole_refused;
        state.counters["pub_max_px"] = worst_published;
        state.counters["trip_max_px"] = worst_trip;
        state.counters["median_ms"] = median(ms);
        state.counters["worst_ms"] = ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end());
    }
};

testing::FrameRecipe wide_recipe(double fov) {
    testing::FrameRecipe recipe;
    recipe.diagonal_fov_deg = fov;
    recipe.width = 6000;
    recipe.height = 4000;
    recipe.max_stars = 800;
    return recipe;
}

std::expected<solver::Solution, solver::SolveError> solve_logged(const testing::SolveFrame& f, std::string& log,
                                                                 double& ms) {
    ::setenv("SORVENNA_DEBUG", "1", 1);
    ::setenv("SORVENNA_CYL_DEBUG", "1", 1);
    std::expected<solver::Solution, solver::SolveError> r = std::unexpected(solver::SolveError::no_solution());
    solver::SolveParams sp;
    sp.skip_fisheye = true;
    if (const char* t = std::getenv("SORVENNA_WIDE_BENCH_TIMEOUT_MS")) sp.timeout_ms = std::atof(t);
    const auto t0 = std::chrono::steady_clock::now();
    log = capture_stderr([&] { r = solver::solve(*testing::default_index(), f.stars, f.width, f.height, 1, sp); });
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ::unsetenv("SORVENNA_DEBUG");
    ::unsetenv("SORVENNA_CYL_DEBUG");
    return r;
}

// Renders the camera's frame, solves it blind and counts the outcome.
void solve_and_count(const testing::Camera& cam, const testing::FrameRecipe& recipe, std::mt19937_64& rng,
                     Tally& tally, benchmark::State& state) {
    const auto f = testing::frame_for(cam, recipe, rng);
    std::string log;
    double ms = 0;
    const auto r = solve_logged(f, log, ms);
    tally.add(f, r, log, ms, state);
}

// Arguments: diagonal field (degrees), -k1 (focal-length units) in hundredths,
// number of frames, and where the diagonal field is measured: 0 on the ideal
// TAN camera (the focal length is the TAN one of that field; a barrel lens
// then shows more sky, and a strong one turns back inside the frame), 1 on
// the frame itself (the corner, after the radial term, lies half the field
// off the axis; cells where the lens turns back before the corner are
// skipped).
void BM_WideSweep(benchmark::State& state) {
    if (!testing::default_index()) {
        state.SkipWithError("no index");
        return;
    }
    const double fov = double(state.range(0));
    const double k1 = -double(state.range(1)) / 100;
    const int frames = int(state.range(2));
    const bool field_on_frame = state.range(3) != 0;
    const double t = std::tan(fov / 2 * kDeg);
    if (field_on_frame && !(1 + 3 * k1 * t * t > 0)) {
        state.SkipWithError("the lens turns back before the corner");
        return;
    }
    Tally tally;
    for (auto _ : state) {
        std::mt19937_64 rng(7000 + 100 * state.range(0) + state.range(1));
        std::uniform_real_distribution<double> uni(0, 1);
        for (int k = 0; k < frames; ++k) {
            const auto recipe = wide_recipe(fov);
            testing::Camera cam;
            cam.ra_deg = uni(rng) * 360.0;
            cam.dec_deg = std::asin(2 * uni(rng) - 1) / kDeg;
            cam.rotation_deg = uni(rng) * 360.0;
            cam.mirrored = uni(rng) < 0.5;
            cam.scale_arcsec = testing::scale_for_fov(fov, recipe.width, recipe.height);
            if (field_on_frame) cam.scale_arcsec *= 1 + k1 * t * t;
            cam.k1 = k1;
            cam.wobble_px = k1 < 0 ? 6.0 * uni(rng) : 0.0;
            solve_and_count(cam, recipe, rng, tally, state);
        }
    }
    tally.report(state);
}
BENCHMARK(BM_WideSweep)
    ->ArgsProduct({{20, 40, 70, 100}, {5, 15, 25}, {10}, {0}})
    ->ArgsProduct({{20, 40, 70, 100}, {0}, {3}, {0}})
    ->ArgsProduct({{70, 100}, {15, 25}, {10}, {1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Frames 1.5 degrees from the north pole: the lookup grid is refused.
void BM_WidePole(benchmark::State& state) {
    if (!testing::default_index()) {
        state.SkipWithError("no index");
        return;
    }
    const double fov = double(state.range(0));
    Tally tally;
    for (auto _ : state) {
        std::mt19937_64 rng(9000 + state.range(0));
        for (int k = 0; k < 3; ++k) {
            const auto recipe = wide_recipe(fov);
            testing::Camera cam;
            cam.ra_deg = 120.0 * k;
            cam.dec_deg = 88.5;
            cam.rotation_deg = 40.0 * k;
            cam.scale_arcsec = testing::scale_for_fov(fov, recipe.width, recipe.height);
            cam.k1 = -0.1;
            cam.wobble_px = 3;
            solve_and_count(cam, recipe, rng, tally, state);
        }
    }
    tally.report(state);
}
BENCHMARK(BM_WidePole)->Arg(20)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
