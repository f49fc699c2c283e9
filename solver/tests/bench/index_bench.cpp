// Open time of the default index, cone queries and kd-tree lookups.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "default_index.hpp"
#include "catalog/index_format.hpp"
#include "catalog/kdtree.hpp"

namespace {

using namespace sorvenna;
using index_format::IndexTier;


// The index is opened anew in each iteration and released at its end, so the time covers both.
void BM_OpenIndex(benchmark::State& state) {
    for (auto _ : state) {
        auto idx = index_format::open_index(testing::default_index_path());
        if (!idx) {
            state.SkipWithError(idx.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(idx->tier_count());
    }
}
BENCHMARK(BM_OpenIndex)->Unit(benchmark::kMillisecond);

// Cone queries on the deep reference tier, radius in degrees.
void BM_ConeStars(benchmark::State& state) {
    const auto* idx = testing::default_index();
    // An index without tiers is refused too, because the last tier is picked by tier_count() - 1.
    if (!idx || idx->tier_count() == 0) {
        state.SkipWithError("no index");
        return;
    }
    const auto blocks = IndexTier::blocks(*idx, idx->tier_count() - 1);
    const double r = state.range(0) * M_PI / 180;
    // A fixed seed gives the same sequence of directions in each run.
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<index_format::CatalogHit> out;
    std::size_t found = 0;
    for (auto _ : state) {
        // Taking the arcsine of a value uniform in -1 to 1 spreads the directions evenly over the
        // sphere: u = 0.5 gives the equator and u = 0.75 gives 30 degrees. A uniform declination
        // would crowd them at the poles.
        const double ra = u(rng) * 2 * M_PI, dec = std::asin(2 * u(rng) - 1);
        // Emptied so that the count below belongs to this query. The vector keeps its memory for
        // the next one.
        out.clear();
        IndexTier::cone_stars(blocks, {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)}, r,
                              0, out);
        found += out.size();
    }
    state.counters["stars/query"] = benchmark::Counter(double(found) / state.iterations());
}
BENCHMARK(BM_ConeStars)->Arg(1)->Arg(10)->Arg(60);

// kd-tree lookups on the narrowest tier at a search tolerance.
void BM_KdQuery(benchmark::State& state) {
    const auto* idx = testing::default_index();
    if (!idx || idx->tier_count() == 0) {
        state.SkipWithError("no index");
        return;
    }
    const auto b = IndexTier::blocks(*idx, 0);
    std::mt19937_64 rng(1);
    // Both ends of this distribution are included, hence the - 1.
    std::uniform_int_distribution<std::size_t> pick(0, b.patterns.size() - 1);
    std::vector<std::uint32_t> out;
    const float t = b.desc.code_tol * 2.6f;
    for (auto _ : state) {
        std::array<float, 6> q;
        const auto& rec = b.patterns[pick(rng)];
        // Moves the query half a tolerance away from a stored code on each of six axes. That is
        // 0.5 * sqrt(6), about 1.22 tolerances in a straight line and well inside the radius of
        // 2.6, so the chosen record itself lies in reach.
        for (int i = 0; i < 6; ++i) q[i] = rec.code[i] + 0.5f * b.desc.code_tol;
        out.clear();
        kdtree::query_radius(b.patterns.data(), b.patterns.size(), q, t, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_KdQuery);

}  // namespace
