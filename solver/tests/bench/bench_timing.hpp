#pragma once
// Side-by-side timing for the benchmarks that run our code and a reference
// library in one loop: wall time in milliseconds, and the counters ours_ms,
// ref_ms and ratio (ours / ref: below 1 means we are faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace bench_timing {

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

inline void report(benchmark::State& state, double ours, double ref, std::int64_t n) {
    state.counters["ours_ms"] = ours / double(n);
    state.counters["ref_ms"] = ref / double(n);
    state.counters["ratio"] = ref > 0 ? ours / ref : 0;
}

}  // namespace bench_timing
