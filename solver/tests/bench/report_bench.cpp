// The report's photometry and the whole --html step on a 6000 x 4000 16-bit
// frame of the real sky:
//   BM_ReportAperture: the aperture measure (r 4.5, annulus 18 .. 27 px) at
//     16,000 star positions; with REPORT_BENCH_DUMP=DIR the frame (frame.f32,
//     frame.fits) and the positions (positions.txt) are written there first,
//     so scripts/bench-report.sh can time the reference library on them;
//   BM_ReportPhotometry: report_photometry with 8000 targets and 8000
//     detections;
//   BM_ReportHtmlStep: write_report (background, objects, metadata,
//     photometry, files) with 8000 field stars.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "../picture_fixtures.hpp"
#include "../wcs_fixtures.hpp"
#include "output/html.hpp"
#include "synth_sky.hpp"

namespace {

namespace sky = sorvenna::testing;
using namespace sorvenna;

// Radii in pixels. kRout also sets how far star positions keep from the picture's edge, so raising
// it narrows the area they come from.
constexpr double kR = 4.5, kRin = 18, kRout = 27;

// Shared input of the three benchmarks, filled once by the constructor and then only read. The
// targets hold pointers into this object's own field vector, so a copied Bench would still point
// into the original.
struct Bench {
    sky::Scene scene;
    image::LumaImage picture;
    std::vector<detect::DetectedStar> positions;  // brightest first
    std::vector<ucac4::CatalogIdentity> rows;
    std::vector<html::FieldStar> field;
    std::vector<html::CatalogTarget> targets;
    solver::Solution solution;

    Bench() {
        scene.camera = {.ra_deg = 83.8, .dec_deg = -5.4, .scale_arcsec = 6};
        scene.width = 6000;
        scene.height = 4000;
        scene.psf = {sky::PsfShape::Gaussian, 3.0};
        scene.background = 1000;
        scene.read_noise = 10;
        scene.flux_mag10 = 40000;
        scene.saturation = 65000;
        const sky::Frame f = sky::render(scene);
        picture.width = f.width;
        picture.height = f.height;
        picture.data.resize(f.pixels.size());
        // Rounding and clamping give the values a 16-bit file could hold: -3.2 becomes 0 and
        // 70000.4 becomes 65535.
        for (std::size_t i = 0; i < f.pixels.size(); ++i)  // 16-bit samples
            picture.data[i] = std::min(std::max(std::round(f.pixels[i]), 0.0f), 65535.0f);
        std::mt19937 rng(3);
        // The margin is 27 + 1 = 28 px, so x runs from 28 to 5972 and the outer annulus stays
        // inside the picture. Rendered stars must pass the same limits; random points of flux 0
        // then fill the list up to 16000, a count the 8000-long spans below rely on.
        std::uniform_real_distribution<double> ux(kRout + 1, 6000 - kRout - 1), uy(kRout + 1, 4000 - kRout - 1);
        for (const auto& t : f.stars)
            if (t.inside && positions.size() < 16000 && t.x > kRout + 1 && t.y > kRout + 1 && t.x < 6000 - kRout - 1 &&
                t.y < 4000 - kRout - 1)
                positions.push_back({t.x, t.y, t.flux});
        while (positions.size() < 16000) positions.push_back({ux(rng), uy(rng), 0});
        // Same centre and scale as the scene's camera, so the solution describes the rendered
        // picture. Change both together.
        solution = wcs_fixtures::tan_solution(83.8, -5.4, 6, 6000, 4000);
        for (std::size_t i = 0; i < 8000 && i < f.stars.size(); ++i) {
            const auto& t = f.stars[i];
            rows.push_back({"star", t.ra_deg, t.dec_deg, i + 1, float(t.mag)});
            field.push_back({"star", t.ra_deg, t.dec_deg, i + 1, float(t.mag)});
        }
        // Runs only after field is complete, because a later push_back could reallocate it and
        // leave these pointers dangling.
        for (std::size_t i = 0; i < field.size(); ++i)
            targets.push_back({positions[i % positions.size()].x, positions[i % positions.size()].y, &field[i]});
        // Comes last because the dump reads the finished picture and positions.
        if (const char* dir = std::getenv("REPORT_BENCH_DUMP")) dump(dir);
    }

    void dump(const std::string& dir) const {
        std::filesystem::create_directories(dir);
        std::ofstream raw(dir + "/frame.f32", std::ios::binary);
        // Bare samples without a header, 4 bytes each: 6000 x 4000 gives 96,000,000 bytes.
        raw.write(reinterpret_cast<const char*>(picture.data.data()), std::streamsize(4 * picture.data.size()));
        std::ofstream pos(dir + "/positions.txt");
        for (const auto& p : positions) pos << fmt::format("{:.4f} {:.4f}\n", p.x, p.y);
        std::vector<double> stored(picture.data.begin(), picture.data.end());
        // Moves 0 .. 65535 into the signed 16-bit range: 0 is stored as -32768 and 65535 as 32767,
        // and a reader adding BZERO gets the sample back.
        for (double& v : stored) v -= 32768;  // BZERO 32768 below
        picture_test::write_file(dir + "/frame.fits",
                                 picture_test::make_fits(16, 6000, 4000, stored,
                                                         {picture_test::fits_card("BZERO", "32768"),
                                                          picture_test::fits_card("BSCALE", "1")}));
    }
};

// Built on the first call. The benchmarks call it before their timing loop, which keeps rendering
// out of the measured time.
const Bench& bench() {
    static const Bench b;
    return b;
}

void BM_ReportAperture(benchmark::State& state) {
    const Bench& b = bench();
    double sum = 0;
    for (auto _ : state) {
        for (const auto& p : b.positions)
            if (auto a = html::aperture_photometry(b.picture, p.x, p.y, kR, kRin, kRout, 65535)) sum += a->flux;
        // Makes the summed flux count as used, so the compiler can't drop the measurements.
        benchmark::DoNotOptimize(sum);
    }
    state.counters["positions"] = double(b.positions.size());
}
BENCHMARK(BM_ReportAperture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReportPhotometry(benchmark::State& state) {
    const Bench& b = bench();
    // A view of the first 8000 positions, not a copy; it stays valid because the static Bench
    // outlives the benchmark.
    const std::span<const detect::DetectedStar> det(b.positions.data(), 8000);
    for (auto _ : state) benchmark::DoNotOptimize(html::report_photometry(b.picture, b.targets, det));
}
BENCHMARK(BM_ReportPhotometry)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReportHtmlStep(benchmark::State& state) {
    const Bench& b = bench();
    picture_test::use_built_converter();
    // Created outside the loop, so its setup isn't timed and each iteration writes to the same
    // preview.html path.
    picture_test::Folder dir;
    const std::span<const detect::DetectedStar> det(b.positions.data(), 8000);
    for (auto _ : state) {
        auto r = html::write_report(b.picture, b.solution, det, 2000, b.rows, "", dir / "preview.html", std::nullopt);
        if (!r) state.SkipWithError(r.error().c_str());
    }
}
// A fixed count of three replaces the library's own choice of iterations.
BENCHMARK(BM_ReportHtmlStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
