// ucac4-build: writes a catalogue folder in the published UCAC4 layout from
// the bundled all-sky catalogue, for tests and benchmarks.
//
//   ucac4-build --catalog stars-mag10.csv.gz --out DIR [--pm-share 0.05]
//               [--pm-epoch 2016] [--seed 1] [--region RA,DEC,RADIUS]...
//
// Besides the UCAC4 files it writes DIR/table.csv (per star: the label the
// identity stage should give it, its catalogue position at the epoch, its
// magnitude, Hipparcos number, motion and place in the zone files) and
// DIR/PROVENANCE.txt (the catalogue's source and the options), last.
#include <new>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "common/platform.hpp"
#include "folder.hpp"
#include "suite_values.hpp"

namespace {

int usage() {
    std::fputs("usage: ucac4-build --catalog CSV.GZ --out DIR [--pm-share F] [--pm-epoch YEAR] [--seed N]\n"
               "                   [--hip-mag M] [--tycho-every N] [--region RA,DEC,RADIUS_DEG]...\n",
               stderr);
    return 2;
}

}  // namespace

namespace {

int main_body(int argc, char** argv) {
    // A signal leaves no half-written file behind.
    sorvenna::platform::install_signal_cleanup("ucac4-build");
    std::string catalog, out;
    ucac4_build::MakeOptions opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (a == "--catalog") catalog = v;
        else if (a == "--out") out = v;
        else if (a == "--pm-share") opt.pm_share = std::atof(v);
        else if (a == "--pm-epoch") opt.pm_epoch = std::atof(v);
        else if (a == "--seed") opt.seed = std::strtoull(v, nullptr, 10);
        else if (a == "--hip-mag") opt.hip_mag_limit = std::atof(v);
        else if (a == "--tycho-every") opt.tycho_every = std::strtoull(v, nullptr, 10);
        else if (a == "--region") {
            ucac4_build::Region r;
            if (std::sscanf(v, "%lf,%lf,%lf", &r.ra_deg, &r.dec_deg, &r.radius_deg) != 3) return usage();
            opt.regions.push_back(r);
        } else {
            return usage();
        }
    }
    if (catalog.empty() || out.empty()) return usage();
    const auto t0 = std::chrono::steady_clock::now();
    auto source = ucac4_build::read_catalog(catalog);
    if (!source) {
        fmt::print(stderr, "ucac4-build: {}\n", source.error());
        return 1;
    }
    const auto stars = ucac4_build::make_stars(*source, opt);
    std::filesystem::remove(std::filesystem::path(out) / "PROVENANCE.txt");
    auto written = ucac4_build::write_folder(out, stars);
    if (!written) {
        fmt::print(stderr, "ucac4-build: {}\n", written.error());
        return 1;
    }
    std::string table = "label,ra_deg,dec_deg,mag,hip,pmra,pmdec,zone,number\n";
    std::size_t moving = 0, supplement = 0;
    for (std::size_t i = 0; i < stars.size(); ++i) {
        const auto& s = stars[i];
        const auto& w = (*written)[i];
        moving += s.pmra != 0 || s.pmdec != 0;
        supplement += s.supplement;
        table += fmt::format("{},{:.9f},{:.9f},{:.3f},{},{:.1f},{:.1f},{},{}\n", ucac4_build::expected_label(s, w),
                             s.table_ra_deg, s.table_dec_deg, s.mag, s.hip, s.pmra, s.pmdec, w.zone, w.number);
    }
    const auto text = [](const std::string& s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    if (auto r = sorvenna::platform::replace_file((std::filesystem::path(out) / "table.csv").string(), text(table));
        !r) {
        fmt::print(stderr, "ucac4-build: {}\n", r.error());
        return 1;
    }
    std::string regions;
    for (const auto& r : opt.regions) regions += fmt::format(" {},{},{}", r.ra_deg, r.dec_deg, r.radius_deg);
    std::ostringstream p;
    p << "A catalogue folder in the published UCAC4 layout, written by ucac4-build for tests; not the UCAC4 catalogue.\n"
      << "Stars: the bundled all-sky catalogue " << std::filesystem::path(catalog).filename().string()
      << " (from the star catalogues shipped in Debian's stellarium-data package, Hipparcos and Tycho-2 derived, "
         "GPL-2+ data).\n"
      << fmt::format("Options: pm-share {} pm-epoch {} seed {} hip-mag {} tycho-every {} regions{}\n", opt.pm_share,
                     opt.pm_epoch, opt.seed, opt.hip_mag_limit, opt.tycho_every, regions.empty() ? " all-sky" : regions)
      << fmt::format("Written: {} stars, {} with synthetic proper motion, {} in the supplement\n", stars.size(), moving,
                     supplement);
    if (auto r = sorvenna::platform::replace_file((std::filesystem::path(out) / "PROVENANCE.txt").string(),
                                                  text(p.str()));
        !r) {
        fmt::print(stderr, "ucac4-build: {}\n", r.error());
        return 1;
    }
    fmt::print("wrote {}: {} stars ({} moving, {} in the supplement) in {:.1f} s\n", out, stars.size(), moving,
               supplement, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return 0;
}

}  // namespace

// An allocation that fails anywhere in the program ends it with one line
// saying so (after the unwinding has taken away what the run had begun to
// write), not with an abort and nothing said.
int main(int argc, char** argv) {
    return suite::values::guarded_main("ucac4-build", 1, [&] { return main_body(argc, argv); });
}
