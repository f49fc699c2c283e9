// The arch solver's stages, single-threaded as the solver runs them:
//   BM_ArchBandAndDetect: the band search and both star detectors on a
//     9600 x 2800 panorama plane (a soft arch, sky glow, stars, dark ground);
//   BM_ArchCylinderCandidates: the cylinder candidate grid (288,000
//     hypotheses) on the stars of a real-sky panorama (goal: under 1 s);
//   BM_ArchFisheyeVote: the fisheye family's vote on the same detections.
// Whole arch solves of rendered landscapes run in the solve benchmark's
// "landscape" set (solve_bench.py).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "arch_solve/band.hpp"
#include "arch_solve/common.hpp"
#include "arch_solve/cylinder_family.hpp"
#include "arch_solve/fisheye_family.hpp"
#include "numeric.hpp"
#include "synth_sky.hpp"

namespace {

using namespace sorvenna;
using arch_solve::Point;
using arch_solve::Vec3;

constexpr double kDeg = std::numbers::pi / 180;

std::vector<float> panorama_plane(std::size_t W, std::size_t H) {
    std::vector<float> p(W * H);
    std::mt19937 rng(3);
    std::normal_distribution<double> nz(0, 0.003);
    std::uniform_real_distribution<double> ux(0, double(W)), uy(0, 0.7 * double(H));
    for (std::size_t y = 0; y < H; ++y)
        for (std::size_t x = 0; x < W; ++x) {
            const double u = (double(x) - 0.45 * double(W)) / (0.38 * double(W));
            const double d = (double(y) - (0.2 * double(H) + 0.3 * double(H) * u * u)) / (double(H) / 14);
            double v = 0.1 + 0.05 * std::exp(-double(y) / double(H)) + 0.08 * std::exp(-0.5 * d * d) + nz(rng);
            if (double(y) > 0.75 * double(H)) v = 0.01;
            p[y * W + x] = float(v);
        }
    for (int k = 0; k < 6000; ++k) {
        const long cx = long(ux(rng)), cy = long(uy(rng));
        for (long dy = -2; dy <= 2; ++dy)
            for (long dx = -2; dx <= 2; ++dx) {
                const long x = cx + dx, y = cy + dy;
                if (x < 0 || y < 0 || x >= long(W) || y >= long(H)) continue;
                p[std::size_t(y) * W + std::size_t(x)] += float(0.05 * std::exp(-0.5 * double(dx * dx + dy * dy)));
            }
    }
    return p;
}

void BM_ArchBandAndDetect(benchmark::State& state) {
    const std::size_t W = 9600, H = 2800;
    const auto plane = panorama_plane(W, H);
    std::size_t found = 0;
    for (auto _ : state) {
        const auto band = arch_solve::find_band(plane, W, H);
        const auto d = arch_solve::detect_arch_stars(plane, W, H, band.y_sky);
        found = d.clean.size() + d.snr.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["detections"] = double(found);
}
BENCHMARK(BM_ArchBandAndDetect)->Unit(benchmark::kMillisecond)->Iterations(3);

// Detections of a real-sky panorama tilted 44 degrees from the north
// galactic pole towards longitude 96, and the catalogue to magnitude 6.5.
struct Scene {
    double W = 4000, H = 1400, sky = 924;
    std::vector<Point> detections;
    std::vector<Vec3> catalogue;
    arch_solve::ArchBand band{1.0, 2000, 330, 500, 0.66};
    Scene() {
        const auto& G = arch_solve::kGalacticFrame;
        const double phi = 96 * kDeg, t = 44 * kDeg;
        Vec3 u, pole, n;
        for (int i = 0; i < 3; ++i) u[i] = std::cos(phi) * G[0][i] + std::sin(phi) * G[1][i];
        for (int i = 0; i < 3; ++i) {
            pole[i] = std::sin(t) * u[i] + std::cos(t) * G[2][i];
            n[i] = std::cos(t) * u[i] - std::sin(t) * G[2][i];
        }
        const Vec3 e = numeric::cross(n, pole);
        const double s_az = 235 * kDeg / W, s_alt = s_az / 1.25;
        for (const auto& c : sorvenna::testing::star_catalog()) {
            if (c.mag > 6.5) break;
            const double a = c.ra_deg * kDeg, d = c.dec_deg * kDeg;
            const Vec3 v{std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
            catalogue.push_back(v);
            const double x = W / 2 + std::atan2(numeric::dot(e, v), numeric::dot(n, v)) / s_az;
            const double y = 330 + t / s_alt - std::asin(numeric::dot(pole, v)) / s_alt;
            if (x >= 0 && x < W && y >= 0 && y < sky) detections.push_back({x, y});
        }
    }
};

void BM_ArchCylinderCandidates(benchmark::State& state) {
    const Scene s;
    for (auto _ : state) {
        const auto c = arch_solve::cylinder_candidates({s.detections, s.catalogue, s.band, s.W, s.H, s.sky}, false);
        benchmark::DoNotOptimize(c.data());
    }
}
BENCHMARK(BM_ArchCylinderCandidates)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ArchFisheyeVote(benchmark::State& state) {
    const Scene s;
    for (auto _ : state) {
        const auto c = arch_solve::fisheye_candidates(s.detections, s.catalogue, s.band, s.W,
                                                      arch_solve::kGalacticFrame, false);
        benchmark::DoNotOptimize(c.data());
    }
}
BENCHMARK(BM_ArchFisheyeVote)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
