// vxidx-build: writes star-pattern index files from a star catalogue or a
// seeded synthetic sky, and checks index files.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <new>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "builder.hpp"
#include "common/platform.hpp"
#include "suite_files.hpp"
#include "suite_values.hpp"

namespace {

void usage() {
    fmt::print(stderr,
               "usage: vxidx-build build (--catalog FILE.csv[.gz] ... | --synthetic N [--seed S]) --out FILE.vxidx\n"
               "                         [--min-fov DEG] [--max-fov DEG] [--pattern-budget N] [--anchors-per-field N]\n"
               "                         [--neighbours N] [--noise-px PX] [--deep-below-fov DEG] [--shallow-mag MAG]\n"
               "                         [--threads N] [--quiet]\n"
               "       vxidx-build check FILE.vxidx\n");
}

bool parse_number(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0';
}

}  // namespace

namespace {

int main_body(int argc, char** argv) {
    // A signal leaves no half-written index behind.
    sorvenna::platform::install_signal_cleanup("vxidx-build");
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        usage();
        return 2;
    }
    if (args[0] == "check") {
        if (args.size() != 2) {
            usage();
            return 2;
        }
        auto r = vxidx::check_index(args[1], false);
        if (!r) {
            fmt::print(stderr, "check failed: {}\n", r.error());
            return 1;
        }
        fmt::print("{}: index is consistent\n", args[1]);
        return 0;
    }
    if (args[0] != "build") {
        usage();
        return 2;
    }
    vxidx::BuildOptions opt;
    std::vector<std::string> catalogs;
    std::string out;
    bool out_given = false;  // an empty --out is refused by name, not taken for none
    double synthetic = 0, seed = 1, neighbours = opt.neighbours, threads = opt.threads;
    // Every number option with its range, written once: a value outside it,
    // not finite, or not whole where a count is asked for, is refused naming
    // the option and the range. The ranges end where a build could only run
    // out of proportion.
    struct NumberOption {
        const char* name;
        double* field;
        double lo, hi;
        bool whole;
    };
    const NumberOption numbers[] = {
        {"--synthetic", &synthetic, 1, 10000000, true},
        {"--seed", &seed, 0, 9007199254740992.0, true},
        {"--min-fov", &opt.min_fov_deg, 0.01, 180, false},
        {"--max-fov", &opt.max_fov_deg, 0.01, 180, false},
        {"--pattern-budget", &opt.pattern_budget, 1, 1e9, true},
        {"--anchors-per-field", &opt.anchors_per_field, 1, 10000, false},
        {"--neighbours", &neighbours, 4, 12, true},
        {"--deep-below-fov", &opt.deep_below_fov_deg, 0, 180, false},
        {"--shallow-mag", &opt.shallow_mag, -30, 30, false},
        {"--noise-px", &opt.noise_px, 0, 100, false},
        {"--threads", &threads, 0, 4096, true},
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const auto number = std::find_if(std::begin(numbers), std::end(numbers),
                                         [&](const NumberOption& n) { return a == n.name; });
        if (number != std::end(numbers)) {
            double v = 0;
            if (i + 1 >= args.size() || !parse_number(args[i + 1], v)) {
                fmt::print(stderr, "vxidx-build: {} needs a number\n", a);
                return 2;
            }
            if (!std::isfinite(v) || v < number->lo || v > number->hi || (number->whole && v != std::floor(v))) {
                fmt::print(stderr, "vxidx-build: {} {}: not {} from {} to {}\n", a, args[i + 1],
                           number->whole ? "a whole number" : "a number", number->lo, number->hi);
                return 2;
            }
            *number->field = v;
            ++i;
        } else if (a == "--catalog" && i + 1 < args.size()) {
            catalogs.push_back(args[++i]);
        } else if (a == "--out" && i + 1 < args.size()) {
            out = args[++i];
            out_given = true;
        } else if (a == "--quiet") {
            opt.quiet = true;
        } else {
            fmt::print(stderr, "vxidx-build: unknown argument '{}'\n", a);
            usage();
            return 2;
        }
    }
    if (opt.min_fov_deg > opt.max_fov_deg) {
        fmt::print(stderr, "vxidx-build: --min-fov {} is above --max-fov {}; the smallest field comes first\n",
                   opt.min_fov_deg, opt.max_fov_deg);
        return 2;
    }
    opt.neighbours = static_cast<unsigned>(neighbours);
    opt.threads = static_cast<unsigned>(threads);
    if (!out_given || (catalogs.empty() == (synthetic <= 0))) {
        usage();
        return 2;
    }
    // Before any work: the index may be none of the catalogues, and must be
    // a file that may be written.
    {
        std::vector<suite_files::Named> inputs;
        for (const auto& c : catalogs) {
            if (auto ok = suite_files::check_input(c, "--catalog"); !ok) {
                fmt::print(stderr, "vxidx-build: --catalog {}\n", ok.error());
                return 1;
            }
            inputs.push_back({"--catalog", c});
        }
        if (auto ok = suite_files::check_outputs({{"--out", out}}, inputs); !ok) {
            fmt::print(stderr, "vxidx-build: {}\n", ok.error());
            return 1;
        }
    }
    std::vector<vxidx::CatalogStar> stars;
    if (synthetic > 0) {
        opt.seed = static_cast<std::uint64_t>(seed);
        stars = vxidx::synthetic_sky(static_cast<std::size_t>(synthetic), opt.seed);
    }
    for (const auto& c : catalogs) {
        auto part = vxidx::read_catalog(c);
        if (!part) {
            fmt::print(stderr, "vxidx-build: {}\n", part.error());
            return 1;
        }
        stars.insert(stars.end(), part->begin(), part->end());
    }
    auto r = vxidx::build_index(std::move(stars), opt, out);
    if (!r) {
        fmt::print(stderr, "vxidx-build: {}\n", r.error());
        return 1;
    }
    return 0;
}

}  // namespace

// An allocation that fails anywhere in the program ends it with one line
// saying so (after the unwinding has taken away what the run had begun to
// write), not with an abort and nothing said.
int main(int argc, char** argv) {
    return suite::values::guarded_main("vxidx-build", 1, [&] { return main_body(argc, argv); });
}
