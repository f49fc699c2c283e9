// vxidx-build: writes star-pattern index files from a star catalogue or a
// seeded synthetic sky, and checks index files.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "builder.hpp"
#include "common/platform.hpp"
#include "suite_files.hpp"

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

int main(int argc, char** argv) {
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
    double synthetic = 0, seed = 1;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](double& v) {
            if (i + 1 >= args.size() || !parse_number(args[i + 1], v)) {
                fmt::print(stderr, "vxidx-build: {} needs a number\n", a);
                std::exit(2);
            }
            ++i;
        };
        double v = 0;
        if (a == "--catalog" && i + 1 < args.size()) {
            catalogs.push_back(args[++i]);
        } else if (a == "--out" && i + 1 < args.size()) {
            out = args[++i];
        } else if (a == "--synthetic") {
            value(synthetic);
        } else if (a == "--seed") {
            value(seed);
        } else if (a == "--min-fov") {
            value(opt.min_fov_deg);
        } else if (a == "--max-fov") {
            value(opt.max_fov_deg);
        } else if (a == "--pattern-budget") {
            value(opt.pattern_budget);
        } else if (a == "--anchors-per-field") {
            value(opt.anchors_per_field);
        } else if (a == "--neighbours") {
            value(v);
            opt.neighbours = static_cast<unsigned>(std::clamp(v, 4.0, 12.0));
        } else if (a == "--deep-below-fov") {
            value(opt.deep_below_fov_deg);
        } else if (a == "--shallow-mag") {
            value(opt.shallow_mag);
        } else if (a == "--noise-px") {
            value(opt.noise_px);
        } else if (a == "--threads") {
            value(v);
            opt.threads = static_cast<unsigned>(std::max(v, 0.0));
        } else if (a == "--quiet") {
            opt.quiet = true;
        } else {
            fmt::print(stderr, "vxidx-build: unknown argument '{}'\n", a);
            usage();
            return 2;
        }
    }
    if (out.empty() || (catalogs.empty() == (synthetic <= 0))) {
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
