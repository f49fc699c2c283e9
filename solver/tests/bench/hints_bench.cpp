// Speed of hint gathering: target names and coordinates against the annotation
// catalogue, FITS header hints of a full-size frame (only the header should be
// read), and the whole gathering and merge of one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "hints.hpp"
#include "picture/metadata.hpp"
#include "neighbours.hpp"
#include "target.hpp"

namespace {

namespace fs = std::filesystem;

// A 6000 x 4000 32-bit float FITS file with position and optics cards, written
// once into a private temporary folder that is removed at exit.
const std::string& hinted_fits() {
    static const std::string path = [] {
        // An empty TMPDIR is treated like one that is not set.
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/hints-bench-XXXXXX";
        // mkdtemp replaces the six X characters inside the string itself, so dir holds the real
        // folder name from here on.
        if (!mkdtemp(dir.data())) std::abort();
        // The exit handler must be a plain function, so its lambda cannot capture and needs a
        // static to find the folder. The static is created before the handler is registered, which
        // means it still exists when the handler runs.
        static const std::string folder = dir;
        std::atexit([] {
            // With an error code, a failed removal does not throw during exit.
            std::error_code ec;
            fs::remove_all(folder, ec);
        });
        const std::string file = dir + "/frame.fits";
        std::string h;
        // Builds one 80 character FITS card: the key padded to 8, "= ", and the value set right in
        // 20 columns. The 20 is a minimum, so the 21 characters of the quoted date simply run one
        // further.
        auto card = [&h](const std::string& key, const std::string& value) {
            std::string c = fmt::format("{:<8}= {:>20}", key, value);
            c.resize(80, ' ');
            h += c;
        };
        card("SIMPLE", "T");
        card("BITPIX", "-32");
        card("NAXIS", "2");
        card("NAXIS1", "6000");
        card("NAXIS2", "4000");
        card("OBJCTRA", "'00 42 44.3'");
        card("OBJCTDEC", "'+41 16 09'");
        card("FOCALLEN", "530.0");
        card("XPIXSZ", "3.76");
        card("YPIXSZ", "3.76");
        card("XBINNING", "1");
        card("DATE-OBS", "'2024-10-05T21:14:03'");
        std::string end = "END";
        end.resize(80, ' ');
        h += end;
        // A FITS header fills whole blocks of 2880 bytes. The 13 cards here take 1040 bytes, which
        // round up to one block.
        h.resize((h.size() + 2879) / 2880 * 2880, ' ');
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (!f) std::abort();
        std::fwrite(h.data(), 1, h.size(), f);
        const std::size_t data = std::size_t(6000) * 4000 * 4;
        // The 96,000,000 data bytes round up to 33334 blocks, or 96,001,920 bytes.
        const std::size_t padded = (data + 2879) / 2880 * 2880;
        // Seeking to one byte before the end and writing a single zero gives the file its full
        // length.
        std::fseek(f, long(padded - 1), SEEK_CUR);  // a sparse data unit of zeros
        std::fputc(0, f);
        std::fclose(f);
        return file;
    }();
    return path;
}

void BM_TargetHint(benchmark::State& state) {
    static const char* const kTexts[] = {"M31",           "NGC 7000",       "North America Nebula", "ic434",
                                         "83.633 22.014", "83.633, 22.014", "Crab",                 "no such thing"};
    const char* text = kTexts[state.range(0)];
    state.SetLabel(text);
    // Without this call the first timed iteration would carry the cost of loading the catalogue.
    // It also supplies the found counter.
    const auto first = sorvenna::parse_target_hint(text, 6.0);  // also loads the catalogue once
    for (auto _ : state) {
        auto h = sorvenna::parse_target_hint(text, 6.0);
        benchmark::DoNotOptimize(h.ra_deg);
    }
    state.counters["found"] = first.has_position() ? 1 : 0;
}
// The range must match the eight entries of kTexts, which it indexes.
BENCHMARK(BM_TargetHint)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

void BM_FitsHeaderHints(benchmark::State& state) {
    const std::string& path = hinted_fits();
    for (auto _ : state) {
        auto h = sorvenna::metadata::file_hints(path, 6000, 4000);
        benchmark::DoNotOptimize(h.scale_min_aspp);
    }
}
BENCHMARK(BM_FitsHeaderHints)->Unit(benchmark::kMicrosecond);

void BM_GatherAndMergeHints(benchmark::State& state) {
    const std::string& path = hinted_fits();
    sorvenna::Args args;
    // The arguments are filled by hand, so parsing a command line is not part of the time.
    args.image = path;
    args.target = "M31";
    args.solver2 = true;
    sorvenna::Neighbours sources;
    for (auto _ : state) {
        auto gathered = sorvenna::gather_hints(args, path, 6000, 4000, sources);
        // The break leaves the loop, so the missing result is not used below.
        if (!gathered) {
            state.SkipWithError(gathered.error().c_str());
            break;
        }
        // The records can be moved out because each iteration gathers a fresh set.
        auto merged = sorvenna::merge_hints(std::move(gathered->records));
        auto applied = sorvenna::apply_hints(args.solve_params(), merged);
        benchmark::DoNotOptimize(applied.params.hint_ra_deg);
    }
}
BENCHMARK(BM_GatherAndMergeHints)->Unit(benchmark::kMicrosecond);

}  // namespace
