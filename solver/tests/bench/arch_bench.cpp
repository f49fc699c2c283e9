// Speed of the arch solver's stages on rendered Milky Way landscapes, single
// threaded as the solver runs them: the band search and the two detectors on
// a 9600 x 2800 panorama, the cylinder candidate generation, the fisheye vote
// on a 6000 x 4000 frame of the fisheye family, and whole arch solves.
// Goals: candidate generation under 1 s; a panorama that solves within 15 s.
#include <benchmark/benchmark.h>

#include <vector>

#include "catalog/annotations.hpp"
#include "arch_solve.hpp"
#include "arch_solve/band.hpp"
#include "arch_solve/cylinder_family.hpp"
#include "arch_solve/driver.hpp"
#include "arch_solve/fisheye_family.hpp"
#include "default_index.hpp"
#include "synth_scenes.hpp"

namespace {

namespace arch = sorvenna::arch_solve;
namespace sky = sorvenna::testing;

// A rendered frame together with the results of the first two stages, so that a benchmark of a
// later stage can start from ready inputs and leave the earlier work out of its time.
struct Landscape {
    sky::Frame frame;
    arch::ArchBand band;
    arch::ArchDetections found;
};

// The band search has to run before the detectors, because they take the y_sky it finds.
Landscape make(const sky::LandscapeRequest& req) {
    Landscape l;
    l.frame = sky::render(sky::landscape_scene(req).scene);
    l.band = arch::find_band(l.frame.pixels, l.frame.width, l.frame.height);
    l.found = arch::detect_arch_stars(l.frame.pixels, l.frame.width, l.frame.height, l.band.y_sky);
    return l;
}

// Rendered and analysed on the first call and then kept for the whole process. The benchmarks call
// this before their timing loops, so the setup is not measured, and the fixed seed asks for the
// same scene in each run.
const Landscape& panorama() {
    static const Landscape l = make({.set = sky::LandscapeSet::ArchPanorama, .n = 0, .seed = 1, .width = 9600,
                                     .height = 2800});
    return l;
}

// Gives no size, so the frame has the default size of the request.
const Landscape& fisheye_frame() {
    static const Landscape l = make({.set = sky::LandscapeSet::ArchFisheye, .n = 0, .seed = 1});
    return l;
}

// Null when there is no default index or no catalogue could be made from it. The outcome is kept
// either way, so a failed first attempt is not repeated later in the process.
const arch::ArchCatalogue* catalogue() {
    static const std::optional<arch::ArchCatalogue> c = [] {
        const auto* index = sky::default_index();
        return index ? arch::arch_catalogue(*index, 0, sorvenna::annotations::annotations()) : std::nullopt;
    }();
    return c ? &*c : nullptr;
}

// Keeps the order of the stars and drops all but their pixel position.
std::vector<arch::Point> positions(const std::vector<sorvenna::detect::DetectedStar>& stars) {
    std::vector<arch::Point> out;
    for (const auto& s : stars) out.push_back({s.x, s.y});
    return out;
}

void BM_ArchBandSearch(benchmark::State& state) {
    const sky::Frame& f = panorama().frame;
    for (auto _ : state) {
        const arch::ArchBand band = arch::find_band(f.pixels, f.width, f.height);
        // Marks a result as used, so that the compiler cannot drop the call being timed.
        benchmark::DoNotOptimize(band.mw_sc);
    }
    // Read from the stored landscape, which was searched with the same pixels and size as in the
    // loop.
    state.counters["mw_sc"] = panorama().band.mw_sc;
}
BENCHMARK(BM_ArchBandSearch)->Unit(benchmark::kMillisecond);

void BM_ArchDetectors(benchmark::State& state) {
    const Landscape& l = panorama();
    for (auto _ : state) {
        // Uses the stored y_sky, so the time covers the detectors without the band search.
        auto found = arch::detect_arch_stars(l.frame.pixels, l.frame.width, l.frame.height, l.band.y_sky);
        benchmark::DoNotOptimize(found.snr.data());
    }
    state.counters["clean"] = double(l.found.clean.size());
    state.counters["snr"] = double(l.found.snr.size());
}
BENCHMARK(BM_ArchDetectors)->Unit(benchmark::kMillisecond);

void BM_ArchCylinderCandidates(benchmark::State& state) {
    const Landscape& l = panorama();
    const arch::ArchCatalogue* cat = catalogue();
    // The return is needed as well as the skip, since cat is dereferenced below, ahead of the
    // loop.
    if (!cat) {
        state.SkipWithError("no default index (build the default_index target)");
        return;
    }
    // Takes the clean list when it has at least 120 stars and the snr list otherwise: 119 clean
    // stars lead to snr, 120 do not.
    const auto& chosen = l.found.clean.size() >= 120 ? l.found.clean : l.found.snr;
    const std::vector<arch::Point> pts = positions(chosen);
    const double W = double(l.frame.width), H = double(l.frame.height);
    // y_sky is a fraction of the height and the scene also wants it in pixels: 0.5 on a 2800 pixel
    // high frame gives row 1400.
    const arch::CylinderScene scene{pts, cat->stars, l.band, W, H, l.band.y_sky * H, arch::kGalacticFrame};
    std::size_t n = 0;
    for (auto _ : state) {
        const auto candidates = arch::cylinder_candidates(scene, false);
        n = candidates.size();
        benchmark::DoNotOptimize(candidates.data());
    }
    state.counters["candidates"] = double(n);
}
BENCHMARK(BM_ArchCylinderCandidates)->Unit(benchmark::kMillisecond);

void BM_ArchFisheyeVote(benchmark::State& state) {
    const Landscape& l = fisheye_frame();
    const arch::ArchCatalogue* cat = catalogue();
    if (!cat) {
        state.SkipWithError("no default index (build the default_index target)");
        return;
    }
    // Unlike the cylinder benchmark, this one takes the snr list whatever its length, and matches
    // against the validation part of the catalogue instead of its stars.
    const std::vector<arch::Point> pts = positions(l.found.snr);
    std::size_t n = 0;
    for (auto _ : state) {
        const auto candidates =
            arch::fisheye_candidates(pts, cat->validation, l.band, double(l.frame.width), arch::kGalacticFrame, false);
        n = candidates.size();
        benchmark::DoNotOptimize(candidates.data());
    }
    state.counters["candidates"] = double(n);
}
BENCHMARK(BM_ArchFisheyeVote)->Unit(benchmark::kMillisecond);

// Starts from the bare pixels and ignores the stored band and detections, so the time includes
// every stage of a solve. The frame is rendered while the argument is evaluated, before the first
// iteration.
void whole_solve(benchmark::State& state, const Landscape& l) {
    const auto* index = sky::default_index();
    if (!index) {
        state.SkipWithError("no default index (build the default_index target)");
        return;
    }
    bool solved = false;
    for (auto _ : state) {
        const auto s = arch::solve(*index, l.frame.pixels, l.frame.width, l.frame.height, {});
        // A failed solve is still timed, so the time means a successful solve just when the solved
        // counter is 1. The counter shows the last iteration.
        solved = s.has_value();
        benchmark::DoNotOptimize(solved);
    }
    state.counters["solved"] = solved ? 1 : 0;
}

void BM_ArchSolvePanorama(benchmark::State& state) { whole_solve(state, panorama()); }
// Fixes the count at two solves instead of letting the library repeat until its minimum time is
// reached.
BENCHMARK(BM_ArchSolvePanorama)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ArchSolveFisheye(benchmark::State& state) { whole_solve(state, fisheye_frame()); }
BENCHMARK(BM_ArchSolveFisheye)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
