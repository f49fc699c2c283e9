// The UCAC4 catalogue: opening the full folder against a bare baseline that
// reads the same index file with one buffered read loop and strtoull per
// field, and the identity stage of a dense Milky Way field (5000 resolved)
// with a cold and a warm page cache. The folder is UCAC4_BENCH_DIR, else
// build/release/data/ucac4-full (scripts/bench-ucac4.sh writes it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../wcs_fixtures.hpp"
#include "bench_timing.hpp"
#include "default_index.hpp"
#include "catalog/ucac4.hpp"

namespace {

using namespace sorvenna;
namespace fs = std::filesystem;

std::string folder() {
    if (const char* d = std::getenv("UCAC4_BENCH_DIR"); d && *d) return d;
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path().parent_path().parent_path() / "data" / "ucac4-full").string();
}

// The baseline: the index file through a 1 MiB buffer, four strtoull per
// line, the (start, count) pairs kept.
std::size_t baseline_read(const std::string& path, std::vector<std::pair<std::uint64_t, std::uint64_t>>& bins) {
    bins.clear();
    bins.reserve(ucac4::kIndexRows);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::vector<char> buf(1 << 20);
    std::string carry;
    std::size_t n;
    auto line = [&](const char* p) {
        char* e;
        const std::uint64_t start = std::strtoull(p, &e, 10);
        const std::uint64_t count = std::strtoull(e, &e, 10);
        const std::uint64_t zone = std::strtoull(e, &e, 10);
        const std::uint64_t bin = std::strtoull(e, &e, 10);
        benchmark::DoNotOptimize(zone + bin);
        bins.emplace_back(start, count);
    };
    while ((n = std::fread(buf.data(), 1, buf.size() - 1, f)) > 0) {
        std::size_t b = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') continue;
            buf[i] = '\0';
            if (!carry.empty()) {
                carry.append(buf.data() + b);
                line(carry.c_str());
                carry.clear();
            } else {
                line(buf.data() + b);
            }
            b = i + 1;
        }
        carry.append(buf.data() + b, n - b);
    }
    std::fclose(f);
    return bins.size();
}

void BM_Ucac4Open(benchmark::State& state) {
    const std::string root = folder();
    if (!ucac4::is_complete(root)) {
        state.SkipWithError(("no UCAC4-format folder at " + root + " (scripts/bench-ucac4.sh)").c_str());
        return;
    }
    double ours = 0, ref = 0;
    std::int64_t n = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bins;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto cat = ucac4::Ucac4Catalog::open(root);
        ours += bench_timing::ms_since(t0);
        if (!cat) {
            state.SkipWithError(cat.error().c_str());
            return;
        }
        t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(baseline_read(root + "/u4i/u4index.asc", bins));
        ref += bench_timing::ms_since(t0);
        ++n;
    }
    bench_timing::report(state, ours, ref, n);
}
BENCHMARK(BM_Ucac4Open)->Unit(benchmark::kMillisecond)->Iterations(10);

// Drops the zone files from the page cache (clean pages only, no rights
// needed).
void drop_zone_pages(const std::string& root) {
    for (std::uint32_t z = 1; z <= ucac4::kZones; ++z) {
        const int fd = ::open(ucac4::zone_file_path(root, z).c_str(), O_RDONLY);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// The identity stage on the Cygnus field, 16 x 12 degrees, more than 5000
// stars in the frame; a freshly opened catalogue each time (its caches
// empty). Counter ms_per_1000: the stage's time per 1000 resolved stars.
void BM_Ucac4DenseField(benchmark::State& state) {
    const bool cold = state.range(0) != 0;
    const std::string root = folder();
    const auto* index = testing::default_index();
    if (!index || !ucac4::is_complete(root)) {
        state.SkipWithError("no default index or no UCAC4-format folder (scripts/bench-ucac4.sh)");
        return;
    }
    const solver::Solution s = wcs_fixtures::tan_solution(305, 40, 48, 1200, 900);
    ucac4::IdentityOptions o;
    o.epoch = 2016;
    double total = 0;
    std::size_t resolved = 0, rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto cat = ucac4::Ucac4Catalog::open(root);
        if (!cat) {
            state.SkipWithError(cat.error().c_str());
            return;
        }
        if (cold) drop_zone_pages(root);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const auto out = ucac4::ucac4_identities(*index, s, 1200, 900, o, &*cat);
        total += bench_timing::ms_since(t0);
        rows = out.size();
        resolved = 0;
        for (const auto& r : out) resolved += !r.label.empty();
    }
    state.counters["rows"] = double(rows);
    state.counters["resolved"] = double(resolved);
    state.counters["ms_per_1000"] = total / double(state.iterations()) / (double(resolved) / 1000.0);
}
BENCHMARK(BM_Ucac4DenseField)->Arg(0)->Arg(1)->ArgNames({"cold"})->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
