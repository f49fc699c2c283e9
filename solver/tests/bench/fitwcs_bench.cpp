// Speed of the WCS fits on synthetic pairs.
#include <benchmark/benchmark.h>

#include <vector>

#include "../wcs_fixtures.hpp"

using namespace wcs_fixtures;

namespace {

void BM_FitTanRefine500(benchmark::State& state) {
    Camera cam = make_camera(150, -30, 8, 33, false);
    // The distortion has to be set before make_pairs, which builds the pairs from this camera.
    cam.frame.k1 = -0.04;
    cam.frame.k2 = 0.01;
    const Pairs p = make_pairs(cam, 500, 0.2);
    // Starts 0.3 degrees off in right ascension and 0.2 in declination from the camera's centre at
    // 150, -30, so the fit does not begin at the answer.
    const Vec3 guess = radec(150.3, -30.2);
    for (auto _ : state) {
        auto f = sorvenna::fitwcs::fit_tan(p.pixels, p.vectors, cam.frame.crpix, cam.frame.rmax, guess);
        sorvenna::fitwcs::refine_tan(*f, p.pixels, p.vectors);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_FitTanRefine500)->Unit(benchmark::kMillisecond);

void BM_FitSipOrder5_2000(benchmark::State& state) {
    Camera cam = make_camera(100, 20, 4, 25, false);
    // A cubic shift on top of the plain camera: at u = 1000 it is 3e-9 * 1e9 = 3, and at v = 1000
    // it is 2.
    cam.extra = [](double u, double v) { return std::pair{3e-9 * u * u * u, 2e-9 * v * v * v}; };
    const Pairs p = make_pairs(cam, 2000, 0.2);
    for (auto _ : state) {
        auto s = sorvenna::fitwcs::fit_sip(cam.frame, p.pixels, p.vectors, 5);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_FitSipOrder5_2000)->Unit(benchmark::kMillisecond);

// The 65 x 65 check grid, worst case: a model SIP of order 5 makes every
// order 3..5 run.
void BM_FitExportSip(benchmark::State& state) {
    const Camera cam = make_camera(300, -20, 2, 50, false);
    auto s = solution_of(cam);
    sorvenna::fitwcs::SipPolynomials sip;
    sip.order = 5;
    sip.a[3][0] = 2e-9;
    sip.b[0][3] = -1.5e-9;
    sip.a[5][0] = 2e-15;
    sip.b[0][5] = 1.5e-15;
    s.sip = sip;
    // The steps build on each other: the cards are made from a solution that already has its SIP,
    // and the grid is sampled after that. All of it stays outside the loop, which times the export
    // fit alone.
    s.cards = sorvenna::fitwcs::wcs_cards(s.tan_frame(), s);
    s.sample_control_grid();
    for (auto _ : state) {
        s.fit_export_sip();
        benchmark::DoNotOptimize(s.export_sip);
    }
}
BENCHMARK(BM_FitExportSip)->Unit(benchmark::kMillisecond);

// The SIP inverse as projection uses it: an order-5 model SIP of a mild
// lens, 4225 ideal offsets over a 6000 x 4000 frame.
void BM_SipInvertOrder5(benchmark::State& state) {
    sorvenna::fitwcs::SipPolynomials sip;
    sip.order = 5;
    sip.a[3][0] = sip.a[1][2] = 2e-9;
    sip.b[2][1] = sip.b[0][3] = 2e-9;
    sip.a[5][0] = 2e-16;
    sip.b[0][5] = 1.5e-16;
    // The inverse terms are the cubic forward terms with the sign turned, without a counterpart
    // for order 5, so they undo the distortion just approximately.
    sip.ap[3][0] = sip.ap[1][2] = -2e-9;
    sip.bp[2][1] = sip.bp[0][3] = -2e-9;
    std::vector<std::pair<double, double>> q;
    // The grid runs from -3000 to 3000 and from -2000 to 2000 in 64 steps each way. Applying the
    // forward polynomials here gives the loop distorted offsets to invert.
    for (int j = 0; j <= 64; ++j)
        for (int i = 0; i <= 64; ++i) q.push_back(sip.apply(-3000 + i * 6000.0 / 64, -2000 + j * 4000.0 / 64));
    for (auto _ : state) {
        // Summing makes each inversion count towards a used result. One iteration is the whole set
        // of 4225, not a single call.
        double sum = 0;
        for (const auto& [U, V] : q) sum += sip.invert(U, V).first;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_SipInvertOrder5)->Unit(benchmark::kMicrosecond);

}  // namespace
