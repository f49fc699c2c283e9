// Speed of detection on a full-size frame (6000 x 4000, about 2500 catalogue stars).
#include <benchmark/benchmark.h>

#include <vector>

#include "stars/detect.hpp"
#include "picture/image.hpp"
#include "stars/psf.hpp"
#include "synth_sky.hpp"

namespace {

namespace detect = sorvenna::detect;
namespace sky = sorvenna::testing;

// Rendered once on first use and shared by the benchmarks below, so they all work on the same
// pixels and rendering stays out of their loops.
const sky::Frame& big_frame() {
    static const sky::Frame frame = [] {
        sky::Scene s;
        s.camera = {.ra_deg = 290, .dec_deg = 15, .scale_arcsec = 9, .rotation_deg = 12};
        s.width = 6000;
        s.height = 4000;
        s.psf = {sky::PsfShape::Gaussian, 3.5};
        s.background = 1200;
        s.gradient_x = 0.02;
        s.read_noise = 6;
        s.gain = 1.2;
        // The helper gets the scene as it stands at this point, so whatever it reads has to be set
        // above this line.
        s.flux_mag10 = sky::flux_for_peak_snr(s, 8.0, 10.4);
        s.saturation = 65000;
        return sky::render(s);
    }();
    return frame;
}

void BM_DetectBlobs(benchmark::State& state) {
    const sky::Frame& f = big_frame();
    std::size_t n = 0;
    for (auto _ : state) {
        // The 100000 is far above the roughly 2500 stars in the scene, whereas the other
        // benchmarks pass 2000. The stars and truth counters can therefore be compared.
        auto stars = detect::detect_blobs(f.pixels, f.width, f.height, 100000, detect::keep_all);
        n = stars.size();
        benchmark::DoNotOptimize(stars.data());
    }
    state.counters["stars"] = double(n);
    state.counters["truth"] = double(f.stars.size());
    // Counts pixels as items, 24 million per iteration, so the reported rate is pixels per second.
    state.SetItemsProcessed(state.iterations() * std::int64_t(f.width * f.height));
}
BENCHMARK(BM_DetectBlobs)->Unit(benchmark::kMillisecond);

void BM_DetectBinned(benchmark::State& state) {
    const sky::Frame& f = big_frame();
    // The value from Arg at the registration, here 2 or 4.
    const auto d = std::size_t(state.range(0));
    std::size_t n = 0;
    for (auto _ : state) {
        auto stars = detect::detect_binned(f.pixels, f.width, f.height, d, 2000);
        n = stars.size();
        benchmark::DoNotOptimize(stars.data());
    }
    state.counters["stars"] = double(n);
}
BENCHMARK(BM_DetectBinned)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_FindPeaks(benchmark::State& state) {
    const sky::Frame& f = big_frame();
    const auto d = std::size_t(state.range(0));
    for (auto _ : state) {
        auto peaks = detect::find_peaks(f.pixels, f.width, f.height, d, 2000);
        benchmark::DoNotOptimize(peaks.data());
    }
}
// Also runs with 1, which the binned benchmark leaves out.
BENCHMARK(BM_FindPeaks)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_RefineCentroids2000(benchmark::State& state) {
    const sky::Frame& f = big_frame();
    const sorvenna::image::LumaImage img{f.pixels, f.width, f.height, {}};
    // Detection runs once, ahead of the loop, so the time is that of the refinement alone.
    auto stars = detect::detect_blobs(f.pixels, f.width, f.height, 2000, detect::keep_all);
    for (auto _ : state) {
        auto r = sorvenna::psf::refine_centroids(img, stars);
        benchmark::DoNotOptimize(r.stars.data());
    }
    // The number of stars handed to the refinement, not the number it returns.
    state.counters["stars"] = double(stars.size());
}
BENCHMARK(BM_RefineCentroids2000)->Unit(benchmark::kMillisecond);

}  // namespace
