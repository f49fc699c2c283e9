/*
 * Turns catalogue stars into a folder of binary zone files and text tables. Control runs from
 * read_catalog, which parses the compressed list, through make_stars, which filters it and adds
 * synthetic motions, to write_folder, which quantises positions, sorts and writes. Between the
 * last two, a star is identified by its index in the vector: write_folder's result is parallel to
 * its input, and the tables refer to a star by index + 1. back_propagate serves both stages, so a
 * motion put in by one is undone by the same rule in the other.
 */
#include "folder.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <unordered_map>

#include <fmt/format.h>

#include "common/platform.hpp"
#include "common/gz_input.hpp"

namespace ucac4_build {

namespace fs = std::filesystem;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kMasDeg = 1.0 / 3600000.0;

// Writes the low n bytes of v, lowest first, whatever the host's byte order. n must not exceed 4,
// as the shift would then reach the width of v.
void put_le(std::uint8_t* p, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

std::expected<void, std::string> write_bytes(const fs::path& path, const std::string& bytes) {
    return sorvenna::platform::replace_file(path.string(),
                                            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

double sep_arcsec(double ra1, double dec1, double ra2, double dec2) {
    const double d = kPi / 180;
    const double a = std::sin((dec2 - dec1) * d / 2), b = std::sin((ra2 - ra1) * d / 2);
    const double h = a * a + std::cos(dec1 * d) * std::cos(dec2 * d) * b * b;
    // Rounding can push the root just past 1 for opposite points, where asin would give NaN; hence
    // the cap.
    return 2 * std::asin(std::min(1.0, std::sqrt(h))) / d * 3600;
}

// Appends the decimal digits of v (local, so no shared template code is
// picked up from instrumented objects in a sanitizer build).
void put_decimal(std::string& out, std::uint64_t v) {
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are then reversed. Testing v after the body makes zero
    // yield one digit, and 24 places hold the 20 digits a 64-bit value can need.
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) out.push_back(digits[--n]);
}

// Position in whole milliarcseconds, with spd counted from Dec -90. The largest RA, 1295999999,
// still fits 32 signed bits. zone and bin are 1-based.
struct Stored {
    std::int32_t ra, spd;
    std::uint32_t zone, bin;
    std::size_t input;
};

}  // namespace

void back_propagate(double& ra_deg, double& dec_deg, double pmra, double pmdec, double years) {
    if (years == 0 || (pmra == 0 && pmdec == 0)) return;
    // Dec goes first because the RA step needs the cosine at the starting Dec. For example, 1000
    // mas/yr over 16 years moves Dec by 16000 mas, about 0.00444 degrees.
    const double dec0 = dec_deg - pmdec * years * kMasDeg;
    const double c = std::cos(dec0 * kPi / 180);
    // At the pole the division would blow up, so RA stays as it is there.
    double ra0 = std::fabs(c) > 1e-6 ? ra_deg - pmra * years * kMasDeg / c : ra_deg;
    ra0 = std::fmod(ra0, 360.0);
    if (ra0 < 0) ra0 += 360.0;
    ra_deg = ra0;
    dec_deg = dec0;
}

std::expected<std::vector<WrittenStar>, std::string> write_folder(const std::string& root,
                                                                  const std::vector<FolderStar>& stars) {
    std::error_code ec;
    fs::create_directories(fs::path(root) / "u4b", ec);
    fs::create_directories(fs::path(root) / "u4i", ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", root, ec.message()));

    std::vector<Stored> stored(stars.size());
    for (std::size_t i = 0; i < stars.size(); ++i) {
        // The remainder is taken after rounding, so an RA a hair under 360 degrees that rounds up
        // to 1296000000 wraps to 0. A negative RA leaves a negative remainder, lifted by one turn
        // below.
        long long ra = std::llround(stars[i].ra_deg * 3600000.0) % 1296000000LL;
        if (ra < 0) ra += 1296000000LL;
        long long spd = std::llround((stars[i].dec_deg + 90.0) * 3600000.0);
        spd = std::min(std::max(spd, 0LL), 648000000LL);
        // Zones are 0.2 degrees high and bins 0.25 degrees wide. Dec 0 gives spd 324000000,
        // quotient 450, zone 451. Dec +90 gives quotient 900, which the cap puts in zone 900.
        const auto zone = std::uint32_t(std::min(spd / 720000LL, 899LL)) + 1;
        const auto bin = std::uint32_t(std::min(ra / 900000LL, 1439LL)) + 1;
        stored[i] = {std::int32_t(ra), std::int32_t(spd), zone, bin, i};
    }
    std::vector<std::size_t> order(stars.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Stored &x = stored[a], &y = stored[b];
        if (x.zone != y.zone) return x.zone < y.zone;
        if (x.bin != y.bin) return x.bin < y.bin;
        if (x.ra != y.ra) return x.ra < y.ra;
        // Input order breaks ties, so the same input gives the same files. Records are appended in
        // this order, and the running starts in the index hold only if each zone's bins are
        // contiguous and ascending.
        return a < b;
    });

    std::vector<WrittenStar> written(stars.size());
    std::vector<std::uint64_t> counts(std::size_t(900) * 1440, 0);
    std::vector<std::string> zone_bytes(900);
    std::string hpm;
    for (std::size_t k : order) {
        const Stored& s = stored[k];
        const FolderStar& f = stars[k];
        std::string& zb = zone_bytes[s.zone - 1];
        // Must be read before the append below: the records already in the zone, plus one.
        const std::uint64_t number = zb.size() / 78 + 1;
        std::uint8_t rec[78] = {};
        put_le(rec + 0, std::uint32_t(s.ra), 4);
        put_le(rec + 4, std::uint32_t(s.spd), 4);
        // The clamp keeps the value within -5000 to 30000, which fits the signed 16-bit field.
        const long long mmag = std::llround(std::min(std::max(f.mag, -5.0), 30.0) * 1000.0);
        put_le(rec + 8, std::uint32_t(std::uint16_t(std::int16_t(mmag))), 2);
        put_le(rec + 10, std::uint32_t(std::uint16_t(std::int16_t(mmag))), 2);
        const long long pa = std::llround(f.pmra * 10), pd = std::llround(f.pmdec * 10);
        // 32767 in the zone fields marks a motion held in the text table, so direct values stop at
        // 32766, or 3276.6 mas/yr. Larger motions take the table even when the star did not ask
        // for it.
        const bool road = f.hpm_road || std::llabs(pa) > 32766 || std::llabs(pd) > 32766;
        put_le(rec + 24, road ? 32767u : std::uint32_t(std::uint16_t(std::int16_t(pa))), 2);
        put_le(rec + 26, road ? 32767u : std::uint32_t(std::uint16_t(std::int16_t(pd))), 2);
        const auto rnm = std::uint32_t(k + 1);
        put_le(rec + 68, rnm, 4);
        zb.append(reinterpret_cast<const char*>(rec), 78);
        ++counts[std::size_t(s.zone - 1) * 1440 + (s.bin - 1)];
        written[k] = {s.zone, number, rnm};
        if (road) hpm += fmt::format("{} {} {} {} {} 0 0 0\n", rnm, s.zone, number, pa, pd);
    }
    // The reader refuses an empty table: a row for the first star, whose own
    // zone fields are then not 32767 (so the row is never looked up).
    if (hpm.empty() && !stars.empty()) hpm = fmt::format("{} 0 0 0 0 0 0 0\n", written[0].rnm);
    if (hpm.empty()) hpm = "1 0 0 0 0 0 0 0\n";

    for (std::uint32_t z = 1; z <= 900; ++z)
        if (auto r = write_bytes(fs::path(root) / "u4b" / fmt::format("z{:03}", z), zone_bytes[z - 1]); !r)
            return std::unexpected(r.error());

    std::string index;
    index.reserve(std::size_t(900) * 1440 * 14);
    for (std::uint32_t z = 1; z <= 900; ++z) {
        // start counts the zone's records before the bin and restarts with each zone. Bin counts
        // 2, 0, 3 give starts 0, 2, 2; empty bins get a row too.
        std::uint64_t start = 0;
        for (std::uint32_t b = 1; b <= 1440; ++b) {
            const std::uint64_t c = counts[std::size_t(z - 1) * 1440 + (b - 1)];
            put_decimal(index, start);
            index.push_back(' ');
            put_decimal(index, c);
            index.push_back(' ');
            put_decimal(index, z);
            index.push_back(' ');
            put_decimal(index, b);
            index.push_back('\n');
            start += c;
        }
    }
    if (auto r = write_bytes(fs::path(root) / "u4i/u4index.asc", index); !r) return std::unexpected(r.error());
    if (auto r = write_bytes(fs::path(root) / "u4i/u4hpm.dat", hpm); !r) return std::unexpected(r.error());

    // The supplement at epoch 1991.25 and its links.
    std::string supl, hip;
    for (std::size_t k = 0; k < stars.size(); ++k) {
        const FolderStar& f = stars[k];
        if (!f.supplement) continue;
        double ra = f.ra_deg, dec = f.dec_deg;
        // 8.75 years lead from 2000.0 back to 1991.25. Copies are moved, as the star itself stays
        // at its J2000.0 place.
        back_propagate(ra, dec, f.pmra, f.pmdec, 8.75);
        supl += fmt::format("{} 0 {} 0 0 0\n", written[k].rnm, f.hip);
        hip += fmt::format("{} 0 {} 0 0 0 {:.11f} {:.10f} 0 {:.1f} {:.1f}", written[k].rnm, f.hip, ra / 15.0, dec,
                           f.pmra, f.pmdec);
        // Zeros fill the columns up to 28, so that magnitude lands in column 22. RA is written in
        // hours, hence the division by 15.
        for (int i = 12; i <= 21; ++i) hip += " 0";
        hip += fmt::format(" {:.3f}", f.mag);
        for (int i = 23; i <= 28; ++i) hip += " 0";
        hip += "\n";
    }
    if (supl.empty()) return std::unexpected("no supplement stars: the reader refuses an empty supplement");
    if (auto r = write_bytes(fs::path(root) / "u4i/u4supl.dat", supl); !r) return std::unexpected(r.error());
    if (auto r = write_bytes(fs::path(root) / "u4i/hipsupl.dat", hip); !r) return std::unexpected(r.error());
    return written;
}

std::expected<std::vector<SourceStar>, std::string> read_catalog(const std::string& path) {
    auto opened = sorvenna::platform::open_gz_input(path, "--catalog");
    if (!opened) return std::unexpected(opened.error());
    gzFile g = *opened;
    std::vector<SourceStar> out;
    char line[512];
    bool header = true;
    while (gzgets(g, line, sizeof line)) {
        if (header) {
            header = false;
            // A first line that is not the header falls through and is parsed as a star.
            if (std::strncmp(line, "ra_deg", 6) == 0) continue;
        }
        SourceStar s;
        unsigned hip = 0;
        // Lines that do not yield all four fields are skipped without an error.
        if (std::sscanf(line, "%lf,%lf,%lf,%u", &s.ra_deg, &s.dec_deg, &s.mag, &hip) != 4) continue;
        s.hip = hip;
        out.push_back(s);
    }
    gzclose(g);
    if (out.empty()) return std::unexpected(path + ": no stars");
    return out;
}

std::vector<FolderStar> make_stars(const std::vector<SourceStar>& source, const MakeOptions& o) {
    std::vector<SourceStar> kept;
    for (const auto& s : source) {
        bool in = o.regions.empty();
        for (const auto& r : o.regions)
            if (sep_arcsec(s.ra_deg, s.dec_deg, r.ra_deg, r.dec_deg) <= r.radius_deg * 3600) in = true;
        if (in) kept.push_back(s);
    }
    // One Hipparcos star per number: the brightest entry keeps it; another
    // entry within 1.1 arcsec is the same star listed twice and is dropped;
    // farther ones are companions without a number of their own.
    std::unordered_map<std::uint32_t, std::size_t> first;
    std::vector<char> drop(kept.size(), 0);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].hip == 0) continue;
        // The map holds the index of the entry now owning each number. Distance to that owner is
        // tested first, so of two close entries the earlier stays whatever their magnitudes.
        // Farther apart, mag 5.0 followed by 4.2 zeroes the first one's number and hands ownership
        // to the second; on equal magnitudes the earlier keeps it.
        auto [it, fresh] = first.emplace(kept[i].hip, i);
        if (fresh) continue;
        SourceStar& a = kept[it->second];
        SourceStar& b = kept[i];
        if (sep_arcsec(a.ra_deg, a.dec_deg, b.ra_deg, b.dec_deg) <= 1.1) {
            drop[i] = 1;
            continue;
        }
        if (b.mag < a.mag) {
            a.hip = 0;
            it->second = i;
        } else {
            b.hip = 0;
        }
    }
    std::mt19937_64 rng(o.seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<FolderStar> out;
    out.reserve(kept.size());
    std::size_t tycho = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (drop[i]) continue;
        const SourceStar& s = kept[i];
        FolderStar f;
        f.ra_deg = f.table_ra_deg = s.ra_deg;
        f.dec_deg = f.table_dec_deg = s.dec_deg;
        f.mag = std::round(s.mag * 1000) / 1000;
        f.hip = s.hip;
        if (s.hip > 0 && s.mag <= o.hip_mag_limit) f.supplement = true;
        // The counter advances only for stars passing the tests before it. With 40, the 1st, 41st
        // and 81st such stars are taken; 0 turns this off and avoids a modulo by zero.
        if (s.hip == 0 && s.mag < 9.0 && o.tycho_every > 0 && tycho++ % o.tycho_every == 0) f.supplement = true;
        // All four numbers are drawn for each surviving star, moving or not, so changing pm_share
        // alone leaves the amplitude and direction of each star as they were. Reordering the draws
        // changes the output for a given seed.
        const double pick = u(rng), amp = 100 + 4900 * u(rng), dir = 2 * kPi * u(rng), road = u(rng);
        if (pick < o.pm_share && std::fabs(s.dec_deg) < 89.9) {
            // Whole tenths of mas/yr, as the zone fields store them.
            f.pmra = std::round(amp * std::cos(dir) * 10) / 10;
            f.pmdec = std::round(amp * std::sin(dir) * 10) / 10;
            f.hpm_road = road < 0.1;
            // Done after rounding, so the shift matches the motion that gets stored. The table
            // position set above keeps the catalogue place.
            back_propagate(f.ra_deg, f.dec_deg, f.pmra, f.pmdec, o.pm_epoch - 2000.0);
        }
        out.push_back(f);
    }
    return out;
}

// The supplement name applies below magnitude 9.0; a fainter supplement star is labelled by its
// zone place even if it has a Hipparcos number. Zone 7, number 42 gives "UCAC4 007-000042".
std::string expected_label(const FolderStar& s, const WrittenStar& w) {
    if (s.supplement && s.mag < 9.0) return s.hip ? fmt::format("HIP {}", s.hip) : "UCAC4 supplement star";
    return fmt::format("UCAC4 {:03}-{:06}", w.zone, w.number);
}

}  // namespace ucac4_build
