// The UCAC4 reader and the resolution of one star, on small folders written
// by the test-folder tool's writer: geometry of zones, bins and the bright
// grid, the text tables and the zone index with their messages, the folder
// search, and the resolution roads (designation, supplement, proper motion,
// the 32767 road, ties, missing zones, the caches' bounds).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "folder.hpp"
#include "picture_fixtures.hpp"
#include "catalog/ucac4.hpp"

using namespace sorvenna;
using namespace sorvenna::ucac4;
using picture_test::Folder;
namespace fs = std::filesystem;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kArcsecDeg = 1.0 / 3600.0;

// Sets or unsets one environment variable for a scope and puts the former state back on exit,
// telling unset apart from empty. Locals unwind in reverse order, so an inner scope may override
// an outer one for the same name.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> old;
    ScopedEnv(std::string n, std::optional<std::string> v) : name(std::move(n)) {
        // The value is copied before the variable changes, because the pointer from getenv may not
        // survive setenv.
        if (const char* o = std::getenv(name.c_str())) old = o;
        if (v) ::setenv(name.c_str(), v->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    ~ScopedEnv() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

// Binary mode keeps carriage returns and broken UTF-8 bytes as the cases give them. The temporary
// stream closes at the end of its statement, so a reader called next finds the whole text.
void write_text(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ucac4_build::FolderStar star(double ra, double dec, double mag = 11, std::uint32_t hip = 0, bool supplement = false) {
    ucac4_build::FolderStar s;
    s.ra_deg = s.table_ra_deg = ra;
    s.dec_deg = s.table_dec_deg = dec;
    s.mag = mag;
    s.hip = hip;
    s.supplement = supplement;
    return s;
}

// A folder of the given stars (one supplement star is always added so the
// tables are not empty).
std::vector<ucac4_build::WrittenStar> make_folder(const fs::path& root, std::vector<ucac4_build::FolderStar> stars) {
    stars.push_back(star(200, -60, 5, 99999, true));
    auto w = ucac4_build::write_folder(root.string(), stars);
    // Thrown, not asserted: a fatal gtest assertion cannot be used in a function that returns a
    // value, while an uncaught exception fails the running test.
    if (!w) throw std::runtime_error(w.error());
    return *w;
}

Ucac4Catalog open_or_die(const fs::path& root) {
    auto c = Ucac4Catalog::open(root.string());
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
}

// Folds a name and a failure into one string, so a table of cases can compare both. The search
// radius follows the epoch: 1 arcsec at 2000, 321 at 2016.
std::string resolve(Ucac4Catalog& cat, double ra, double dec, float mag = 11, double epoch = 2000) {
    auto m = cat.identify(ra, dec, mag, epoch, search_radius_rad(epoch));
    return m ? label(*m) : "error: " + m.error();
}

// The index text of a folder whose zones are all empty, with line `k`
// (0-based, one of the first lines) replaced, or only the first `rows` rows.
std::string empty_index(std::size_t rows = kIndexRows, std::optional<std::size_t> edit = {},
                        const std::string& with = "") {
    // Built once and copied, as it has 1,296,000 rows and the index cases ask for it again and
    // again.
    static const std::string base = [] {
        std::string out;
        out.reserve(kIndexRows * 14);
        char line[32];
        for (std::size_t k = 0; k < kIndexRows; ++k) {
            const int n = std::snprintf(line, sizeof line, "0 0 %zu %zu\n", k / 1440 + 1, k % 1440 + 1);
            out.append(line, std::size_t(n));
        }
        return out;
    }();
    std::string out = base;
    // The search starts in front of the final newline and stops at the one before the last row, so
    // exactly that row is cut, as kIndexRows - 1 asks.
    if (rows < kIndexRows) out.resize(out.rfind('\n', out.size() - 2) + 1);
    if (edit) {
        std::size_t at = 0;
        for (std::size_t k = 0; k < *edit; ++k) at = out.find('\n', at) + 1;
        // The old newline goes with the line, so the replacement has to bring its own. It may also
        // bring several lines.
        out.replace(at, out.find('\n', at) + 1 - at, with);
    }
    return out;
}

}  // namespace

// Zones are 0.2 degrees high and counted from 1 at the south pole: Dec 0.1 less 0.05 gives 90.05 /
// 0.2 = 450.25, so zone 451. Dec 90 would give 901 and is held at 900. The radius is in degrees
// here but in radians for ra_bins.
TEST(Ucac4Geometry, ZonesBinsAndGrid) {
    EXPECT_EQ(Ucac4Catalog::zone_range(-90, 0), std::make_pair(1u, 1u));
    EXPECT_EQ(Ucac4Catalog::zone_range(90, 0), std::make_pair(900u, 900u));
    EXPECT_EQ(Ucac4Catalog::zone_range(0.1, 0.05), std::make_pair(451u, 451u));
    EXPECT_EQ(Ucac4Catalog::zone_range(0.0, 0.25), std::make_pair(449u, 452u));

    // Bins are 0.25 degrees wide and counted from 0. RA 0.1 with 0.2 around it runs from -0.1 to
    // 0.3, hence bins 1439, 0 and 1.
    struct BinCase {
        double ra, dec, r_deg;
        std::vector<std::uint32_t> bins;
        const char* why;
    };
    for (const auto& c : std::vector<BinCase>{
             {0.1, 0, 0.2, {0, 1, 1439}, "wraps past RA 0, sorted"},
             {180, 0, 0.1, {719, 720}, "plain"},
             {359.95, 0, 0.01, {1439}, "just below 360"},
         })
        EXPECT_EQ(Ucac4Catalog::ra_bins(c.ra, c.dec, c.r_deg / 180 * kPi), c.bins) << c.why;
    // Dec 89.9 plus 0.2 passes the pole, so the circle meets every RA and no bin may be skipped.
    EXPECT_EQ(Ucac4Catalog::ra_bins(10, 89.9, 0.2 / 180 * kPi).size(), 1440u) << "circle over the pole";

    // The grid has one-degree cells in rows of 360, from Dec -90 upwards, and holds positions in
    // the bright list. Dec 0 is row 90; Dec 90 would be row 180 and is held at 179.
    const std::vector<BrightStar> bright{{kPi, 0, 0, 0, 1}, {0, -kPi / 2, 0, 0, 2}, {2 * kPi - 1e-12, kPi / 2, 0, 0, 3}};
    const auto grid = bright_grid(bright);
    EXPECT_EQ(grid[90 * 360 + 180], std::vector<std::uint32_t>{0}) << "RA 12 h, Dec 0";
    EXPECT_EQ(grid[0], std::vector<std::uint32_t>{1}) << "south pole";
    EXPECT_EQ(grid[179 * 360 + 359], std::vector<std::uint32_t>{2}) << "clamped at both ends";
}

TEST(Ucac4Geometry, Propagation) {
    const double mas = kPi / (180.0 * 3600000.0);
    // 16 years at 20,000 mas/yr in Dec: 320 arcsec.
    const Position p = propagate(1.0, 0.2, 0, 20000, 16);
    EXPECT_NEAR((p.dec - 0.2) / mas, 320000, 1e-6);
    EXPECT_EQ(propagate(1.0, 0.2, 500, 500, 0).ra, 1.0) << "no time";
    // RA step divided by the starting cos Dec, reduced into [0, 2 pi).
    const Position q = propagate(2 * kPi - 10 * mas, std::acos(0.5), 10, 0, 4);
    // Starts 10 mas short of the full circle and gains 4 * 10 / 0.5 = 80 mas, which leaves 70 past
    // zero.
    EXPECT_NEAR(q.ra / mas, 70, 1e-3);
    const Position pole = propagate(1.0, kPi / 2, 1000, 1e9, 10);
    EXPECT_EQ(pole.ra, 1.0) << "no RA step at the pole";
    EXPECT_EQ(pole.dec, kPi / 2) << "Dec clamped";
    // 1 arcsec plus 20 for each of the 16 years since 2000, the rate used in the first check
    // above.
    EXPECT_NEAR(search_radius_rad(2016) * 648000 / kPi, 321, 1e-9);
    EXPECT_NEAR(search_radius_rad(2000) * 648000 / kPi, 1, 1e-12);
    // A zero stands for no epoch, and the first argument wins over the second when it is set.
    EXPECT_EQ(observation_epoch(0, 0), 2000.0) << "no epoch at all: J2000.0, not year 0";
    EXPECT_EQ(observation_epoch(0, 2015.5), 2015.5);
    EXPECT_EQ(observation_epoch(2016, 2000), 2016.0);
}

TEST(Ucac4Tables, MessagesAndValues) {
    Folder dir;
    const std::string p = dir / "t.dat";
    // The three helpers write their cases over the same file and read it straight back. That works
    // because the entries of a braced list are evaluated in order, one finished before the next
    // begins.
    auto hpm = [&](const std::string& text) -> std::string {
        write_text(p, text);
        auto r = read_hpm(p);
        // The reader divides the motions by ten: 123.4 in the text comes back as 12.34.
        return r ? fmt::format("ok {} {}", (*r)[5].ra, (*r)[5].dec) : r.error();
    };
    auto links = [&](const std::string& text) -> std::string {
        write_text(p, text);
        auto r = read_supl_links(p);
        return r ? fmt::format("ok {}", r->size()) : r.error();
    };
    // Stands for what u4supl.dat says. A supplement row has to name a star listed here with the
    // same Hipparcos number; 0 means it has none.
    const SupplementLinks linked{{1, 32349}, {2, 0}};
    auto hip = [&](const std::string& text) -> std::string {
        write_text(p, text);
        auto r = read_hip_supplement(p, linked);
        if (!r) return r.error();
        std::string out = fmt::format("ok {}", r->size());
        for (const auto& b : *r) out += fmt::format(" {:.9f},{:.9f}/{}", b.ra, b.dec, b.hip);
        return out;
    };
    // A 28-field supplement line: rnm, Hipparcos number, RA h, Dec deg, pm, magnitude.
    auto line = [](std::string rnm, std::string h, std::string ra, std::string dec, std::string pmra,
                   std::string pmdec, std::string mag) {
        // Fields not set below stay "0". The double blanks and the carriage return are part of the
        // check, as the reader has to take both.
        std::vector<std::string> f(28, "0");
        f[0] = rnm, f[2] = h, f[6] = ra, f[7] = dec, f[9] = pmra, f[10] = pmdec, f[21] = mag;
        std::string s;
        for (const auto& x : f) s += x + "  ";
        return s + "\r\n";
    };
    struct Case {
        std::string got, want;
    };
    // A supplement row is kept at magnitude 8.99 and dropped without an error at 9.0 or NaN, while
    // RA 24 h and Dec 90 are refused. 4294967296 is 2^32, one more than 32 bits can hold, and +5
    // reads as 5, so it repeats the row before it. Messages count lines from 1, and a blank line
    // is a row with no fields.
    const std::vector<Case> cases{
        {hpm("5 0 0 123.4 -56.7 0 0 0\n"), "ok 12.34 -5.67"},
        {hpm(""), p + ": no high-proper-motion rows"},
        {hpm("5 0 0 1 1 0 0\n"), p + ":1: expected 8 fields, found 7"},
        {hpm("\n"), p + ":1: expected 8 fields, found 0"},
        {hpm("-5 0 0 1 1 0 0 0\n"), p + ":1: bad rnm"},
        {hpm("4294967296 0 0 1 1 0 0 0\n"), p + ":1: bad rnm"},
        {hpm("5 0 0 x 1 0 0 0\n"), p + ":1: bad pmra"},
        {hpm("5 0 0 1 1e 0 0 0\n"), p + ":1: bad pmdec"},
        {hpm("5 0 0 1 1 0 0 0\n+5 0 0 1 1 0 0 0\n"), p + ":2: duplicate rnm 5"},
        {hpm("5 0 0 1 1 0 0 0\n\xff\n"), p + ":2: invalid UTF-8"},
        {links("1 0 32349 0 0 0\n2 0 0 0 0 0"), "ok 2"},
        {links(""), p + ": no supplement links"},
        {links("1 0 32349 0 0\n"), p + ":1: expected 6 fields, found 5"},
        {links("1 0 x 0 0 0\n"), p + ":1: bad Hipparcos id"},
        {links("1 0 1 0 0 0\n1 0 2 0 0 0\n"), p + ":2: duplicate rnm 1"},
        {hip(line("1", "32349", "12", "0", "0", "0", "8.99") + line("2", "0", "6", "0", "0", "0", "9.0")),
         "ok 1 3.141592654,0.000000000/32349"},
        {hip(line("1", "32349", "12", "0", "0", "0", "NaN")), "ok 0"},
        {hip(""), p + ": no Hipparcos supplement rows"},
        {hip("1 0 32349\n"), p + ":1: expected 28 fields, found 3"},
        {hip(line("3", "0", "1", "0", "0", "0", "5")), p + ":1: rnm 3 is absent from u4supl.dat"},
        {hip(line("1", "7", "1", "0", "0", "0", "5")), p + ":1: rnm 1 has HIP 7, u4supl.dat has HIP 32349"},
        {hip(line("1", "32349", "1h", "0", "0", "0", "5")), p + ":1: bad RA"},
        {hip(line("1", "32349", "1", "0", "0", "0", "m")), p + ":1: bad magnitude"},
        {hip(line("1", "32349", "24", "0", "0", "0", "5")),
         p + ":1: supplement position out of range: RA 24 h, Dec 0 deg"},
        {hip(line("1", "32349", "1", "90", "0", "0", "5")),
         p + ":1: supplement position lies exactly at a celestial pole"},
        {hip(line("1", "32349", "1", "89.99999", "0", "1e9", "5")),
         p + ":1: proper-motion propagation moved supplement outside Dec range"},
        {hip(line("1", "32349", "1", "10", "inf", "0", "5")),
         p + ":1: proper-motion propagation moved supplement outside Dec range"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Ucac4Index, Messages) {
    Folder dir;
    const fs::path root = dir.path / "cat";
    make_folder(root, {star(10, 20)});
    const std::string ip = (root / "u4i/u4index.asc").string();
    auto open_with = [&](const std::string& index) -> std::string {
        write_text(ip, index);
        auto c = Ucac4Catalog::open(root.string());
        return c ? "ok" : c.error();
    };
    // The largest 64-bit count. With it in the first bin, one more record in the second overflows
    // the running sum.
    const std::string max = "18446744073709551615";
    struct Case {
        std::string index, want;
    };
    const std::vector<Case> cases{
        {empty_index(), "ok"},
        {empty_index(kIndexRows, 4, "\n"), ip + ":5: expected at least 4 fields"},
        {empty_index(kIndexRows - 1), ip + ": found 1295999 rows, expected 1296000"},
        {empty_index() + "0 0 1 1\n", ip + ": more than 1296000 rows"},
        {empty_index(kIndexRows, 1, "0 0 1 1\n"), ip + ":2: zone/bin 1/1, expected 1/2"},
        {empty_index(kIndexRows, 0, "x 0 1 1\n"), ip + ":1: bad start"},
        {empty_index(kIndexRows, 0, "0 -1 1 1\n"), ip + ":1: bad count"},
        {empty_index(kIndexRows, 0, "0 0 1.0 1\n"), ip + ":1: bad zone"},
        {empty_index(kIndexRows, 0, "0 0 1 b\n"), ip + ":1: bad RA bin"},
        {empty_index(kIndexRows, 0, "3 0 1 1\n"), ip + ":1: bin start 3, expected 0"},
        {empty_index(kIndexRows, 0, "0 5 1 1\n"), ip + ":2: bin start 0, expected 5"},
        {empty_index(kIndexRows, 0, "0 " + max + " 1 1\n" + max + " 1 1 2\n"), ip + ":2: count overflow"},
        {empty_index(kIndexRows, 7, "0 0 1 8 extra fields\r\n"), "ok"},
        {empty_index(kIndexRows, 3, "0 0 1 \xc3\x28\n"), ip + ":4: invalid UTF-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(open_with(c.index), c.want) << c.want;

    // A folder without this file does not count as a catalogue, so the message names the folder
    // and not a line of the index.
    fs::remove(root / "u4i/u4hpm.dat");
    EXPECT_EQ(open_with(empty_index()), "UCAC4 catalog not found at " + root.string());
}

TEST(Ucac4Folder, CandidatesAndSearch) {
    Folder dir;
    const fs::path home = dir.path / "home", xdg = dir.path / "xdg";
    // Both variables point into the test's own folder, so the user's real home has no part in the
    // search.
    ScopedEnv h("HOME", home.string());
    ScopedEnv x("XDG_DATA_HOME", xdg.string());
    const auto candidates = root_candidates(std::string("/given"));
    ASSERT_GE(candidates.size(), 7u);
    EXPECT_EQ(candidates[0], "/given");
    EXPECT_EQ(candidates[1], (home / "Documents/UCAC4").string());
    EXPECT_EQ(candidates[2], (xdg / "Ondrelle/catalogs/ucac4-source").string());
    EXPECT_EQ(candidates[3], (home / "Documents/Ondrelle-catalogs/ucac4-source").string());
    EXPECT_EQ(candidates[4], "/media/Z5-EZU/Ondrelle-catalogs/sources/ucac4-full");
    EXPECT_EQ(candidates[5], "/run/media/Z5-EZU/Ondrelle-catalogs/sources/ucac4-full");
    EXPECT_EQ(candidates[6], "/mnt/Z5-EZU/Ondrelle-catalogs/sources/ucac4-full");
    {
        // A relative XDG_DATA_HOME gives way to .local/share under HOME. With no path given, the
        // list also loses its first entry and the others move up by one.
        ScopedEnv rel("XDG_DATA_HOME", "relative");
        EXPECT_EQ(root_candidates({})[1], (home / ".local/share/Ondrelle/catalogs/ucac4-source").string());
    }
    {
        ScopedEnv no_home("HOME", std::nullopt);
        ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(root_candidates({})[0], "/media/Z5-EZU/Ondrelle-catalogs/sources/ucac4-full");
    }

    const fs::path one = dir.path / "one", two = dir.path / "two", partial = dir.path / "partial";
    make_folder(one / "ucac4", {star(10, 20)});
    make_folder(two / "a", {star(10, 20)});
    make_folder(two / "b", {star(10, 20)});
    make_folder(partial, {star(10, 20)});
    fs::remove(partial / "u4b/z900");
    fs::create_directories(one / "not-a-catalogue");
    EXPECT_EQ(resolve_candidate((one / "ucac4").string()), (one / "ucac4").string());
    EXPECT_EQ(resolve_candidate(one.string()), (one / "ucac4").string());
    // Two complete children leave no single choice, so the path comes back as given, just like a
    // missing one.
    EXPECT_EQ(resolve_candidate(two.string()), two.string());
    EXPECT_EQ(resolve_candidate((dir.path / "missing").string()), (dir.path / "missing").string());
    EXPECT_FALSE(is_complete(partial.string()));
    EXPECT_FALSE(is_complete(two.string()));

    EXPECT_EQ(find_root(one.string()), (one / "ucac4").string());
    // Needs a machine where none of the fixed mount paths holds a complete copy, since those are
    // searched as well.
    EXPECT_EQ(find_root(std::nullopt), std::nullopt);
    // A parent of two and an incomplete copy fail; the search goes on to the
    // HOME candidates.
    fs::create_directories(home / "Documents");
    fs::create_symlink(one / "ucac4", home / "Documents/UCAC4");
    EXPECT_EQ(find_root(two.string()), (home / "Documents/UCAC4").string());
    EXPECT_EQ(find_root(partial.string()), (home / "Documents/UCAC4").string());
    fs::remove(home / "Documents/UCAC4");
    fs::create_directories(xdg / "Ondrelle/catalogs");
    // This link leads to the parent, so the search has to step down into ucac4 for its own
    // candidates too.
    fs::create_symlink(one, xdg / "Ondrelle/catalogs/ucac4-source");
    EXPECT_EQ(find_root(partial.string()), (xdg / "Ondrelle/catalogs/ucac4-source/ucac4").string());
}

TEST(Ucac4Resolve, Roads) {
    Folder dir;
    const fs::path root = dir.path / "cat";
    // Dec 20 lies in zone 551 ((20 + 90) / 0.2 = 550, counted from 1), and records in a zone are
    // numbered by rising RA. So star 3, fourth in line, is 551-000004 and star 5 is 551-000006;
    // supplement stars take a record as well.
    std::vector<ucac4_build::FolderStar> stars{
        star(10, 20),                          // 0: alone
        star(30, 20), star(30 + 0.5 * kArcsecDeg / std::cos(20 / 57.29577951308232), 20),  // 1, 2: 0.5" apart
        star(50, 20, 8.5, 32349, true),        // 3: Hipparcos supplement star
        star(60, 20, 8.0, 0, true),            // 4: supplement star without number
        star(70, 20, 8.0, 0, false),           // 5: bright, not in the supplement
        star(80, 20, 8.0, 11, true),           // 6, 7: two supplement stars 0.6" apart
        star(80, 20 + 0.6 * kArcsecDeg, 8.2, 12, true),
    };
    // 8: moving through the zone fields, 9: through u4hpm.dat; both reach
    // (100, 10) and (110, 10) at 2016.0.
    for (int k = 0; k < 2; ++k) {
        auto s = star(100 + 10 * k, 10);
        s.pmra = 1234.5, s.pmdec = -987.6;
        s.hpm_road = k == 1;
        // Moves the stored place 16 years back. At 1234.5 mas/yr that is 19.8 arcsec in RA alone,
        // far outside the 1 arcsec match at 2000.
        ucac4_build::back_propagate(s.ra_deg, s.dec_deg, s.pmra, s.pmdec, 16);
        stars.push_back(s);
    }
    auto odd = star(120, 10);  // 10: 32767 but not in u4hpm.dat: no motion
    odd.hpm_road = true;
    stars.push_back(odd);
    // Zone 7 (Dec -88.8 .. -88.6): 41 stars in bin 1, then three in bin 2.
    for (int i = 0; i < 41; ++i) stars.push_back(star(0.001 + 0.005 * i, -88.7));
    // The first group ends at RA 0.201, inside bin 1, which stops at 0.25. These three lie at
    // 0.30, 0.35 and 0.40 and become records 42 to 44.
    for (int i = 0; i < 3; ++i) stars.push_back(star(0.30 + 0.05 * i, -88.7));
    make_folder(root, stars);
    // Star 10 must not be in u4hpm.dat: keep only the lines of star 9.
    {
        // The rows carry a number one above the index used here, so star 9 is row 10. The blank in
        // the prefix keeps out longer numbers that begin with 10.
        std::string kept;
        std::istringstream in(slurp(root / "u4i/u4hpm.dat"));
        for (std::string l; std::getline(in, l);)
            if (l.rfind("10 ", 0) == 0) kept += l + "\n";
        write_text(root / "u4i/u4hpm.dat", kept);
    }
    Ucac4Catalog cat = open_or_die(root);
    // Stars 3, 4, 6 and 7 and the one make_folder adds; star 5 is bright but not in the
    // supplement.
    EXPECT_EQ(cat.bright().size(), 5u);
    const double as = kArcsecDeg;
    struct Case {
        double ra, dec;
        float mag;
        double epoch;
        std::string want, why;
    };
    // A name needs exactly one star within 1 arcsec; two in reach give none, not the nearer one.
    // The magnitude asked for, not the star's own, decides whether the supplement is tried: star 3
    // is HIP 32349 at 9.0 and a zone number at 9.01.
    const std::vector<Case> cases{
        {10, 20, 11, 2000, "UCAC4 551-000001", "a faint star"},
        {10, 20 + 0.9 * as, 11, 2000, "UCAC4 551-000001", "0.9 arcsec away"},
        {10, 20 - 1.1 * as, 11, 2000, "unavailable (no unique UCAC4 match)", "1.1 arcsec away"},
        {370, 20, 11, 2000, "UCAC4 551-000001", "RA reduced modulo 360"},
        {10, 91, 11, 2000, "unavailable (no unique UCAC4 match)", "Dec past the pole"},
        {NAN, 20, 11, 2000, "unavailable (no unique UCAC4 match)", "RA not a number"},
        {30, 20, 11, 2000, "unavailable (no unique UCAC4 match)", "two records within 1 arcsec"},
        {50, 20, 8.5, 2000, "HIP 32349", "bright: the supplement first"},
        {50, 20, 9.0, 2000, "HIP 32349", "9.0 still counts as bright"},
        {50, 20, 9.01, 2000, "UCAC4 551-000004", "9.01: the zone files only"},
        {60, 20, 8.0, 2000, "UCAC4 supplement star", "a supplement star without number"},
        {70, 20, 8.0, 2000, "UCAC4 551-000006", "bright without supplement match: the zone files"},
        {80, 20, 8.0, 2000, "unavailable (no unique UCAC4 match)", "two supplement numbers"},
        {100, 10, 11, 2016, "UCAC4 501-000001", "zone-field proper motion at 2016"},
        {110, 10, 11, 2016, "UCAC4 501-000002", "the 32767 road at 2016"},
        {100, 10, 11, 2000, "unavailable (no unique UCAC4 match)", "moving star at 2000"},
        {110, 10, 11, 2000, "unavailable (no unique UCAC4 match)", "32767 star at 2000"},
        {120, 10, 11, 2016, "UCAC4 501-000003", "32767 without a u4hpm.dat row: no motion"},
        {0.40, -88.7, 11, 2000, "UCAC4 007-000044", "third record of a bin that starts at 41"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(cat, c.ra, c.dec, c.mag, c.epoch), c.want) << c.why;
    // Bins count from 0 in the calls, so 1 is the second bin.
    EXPECT_EQ(cat.bin_entry(7, 1), std::make_pair(std::uint64_t{41}, std::uint64_t{3}));
    // The memo: the same question again gives the same answer without reading.
    fs::remove_all(root / "u4b");
    EXPECT_EQ(resolve(cat, 10, 20 + 0.9 * as), "UCAC4 551-000001");
}

TEST(Ucac4Resolve, MissingZoneAndDamagedIndex) {
    Folder dir;
    const fs::path root = dir.path / "cat";
    make_folder(root, {star(10, 20), star(10, 30), star(10, 40)});
    // Zone 651 (Dec 40) is missing; the last bin of zone 551 claims 10^12
    // records that the file does not hold.
    fs::remove(root / "u4b/z651");
    std::string index = slurp(root / "u4i/u4index.asc");
    // The one star of zone 551 lies in an earlier bin, so the last bin starts at 1 with no
    // records. Raising its count still passes the index check, as no bin follows it in the zone.
    const std::string last = "1 0 551 1440\n";
    const auto at = index.find(last);
    ASSERT_NE(at, std::string::npos);
    index.replace(at, last.size(), "1 1000000000000 551 1440\n");
    write_text(root / "u4i/u4index.asc", index);
    // Opening succeeds with this zone file gone; the loss comes to light when a star in that zone
    // is asked for.
    Ucac4Catalog cat = open_or_die(root);
    const std::string z651 = zone_file_path(root.string(), 651);
    EXPECT_EQ(resolve(cat, 10, 40), "error: " + z651 + ": No such file or directory");
    EXPECT_EQ(resolve(cat, 10, 40), "error: " + z651 + ": No such file or directory") << "not cached";
    EXPECT_EQ(resolve(cat, 10, 30), "UCAC4 601-000001");
    // The call counts bins from 0 and the message from 1, so 1439 is reported as 1440.
    EXPECT_EQ(cat.bin_stars(551, 1439).error(),
              zone_file_path(root.string(), 551) +
                  ": read RA bin 1440: the zone index names records past the end of the file");
    EXPECT_EQ(resolve(cat, 10, 20), "UCAC4 551-000001");
}

TEST(Ucac4Resolve, CacheBounds) {
    Folder dir;
    const fs::path root = dir.path / "cat";
    std::vector<ucac4_build::FolderStar> stars;
    // Dec is the middle of zone z, -89.9 for zone 1, so rounding cannot move a star to the next
    // zone. RA 1 is bin 4, counted from 0.
    for (int z = 1; z <= 200; ++z) stars.push_back(star(1, -90 + 0.2 * (z - 1) + 0.1));
    make_folder(root, stars);
    Ucac4Catalog cat = open_or_die(root);
    for (std::uint32_t z = 1; z <= 200; ++z) {
        auto b = cat.bin_stars(z, 4);
        ASSERT_TRUE(b) << b.error();
        EXPECT_EQ((*b)->size(), 1u);
        EXPECT_LE(cat.open_zone_count(), kMaxOpenZones);
    }
    // Asks for 5000 different empty bins in zones 300 to 303, checking the bound after each one.
    for (std::uint32_t k = 0; k < 5000; ++k) {
        ASSERT_TRUE(cat.bin_stars(300 + k / 1440, k % 1440));
        EXPECT_LE(cat.cached_bin_count(), kMaxCachedBins);
    }
    // A cached bin is the same shared list.
    auto a = cat.bin_stars(1, 4), b = cat.bin_stars(1, 4);
    EXPECT_EQ(a->get(), b->get());
}

TEST(Ucac4Stage, SwitchAndCap) {
    {
        ScopedEnv e("QY_PERF_SOLVE_V2", std::nullopt);
        EXPECT_TRUE(in_frame_filter_on());
    }
    // Blanks around the value are trimmed but case matters: off switches the filter off, while OFF
    // and an empty value leave it on.
    for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
             {"0", false}, {"off", false}, {" off ", false}, {"false", false}, {"OFF", true}, {"Off", true},
             {"1", true}, {"", true}}) {
        ScopedEnv e("QY_PERF_SOLVE_V2", value);
        EXPECT_EQ(in_frame_filter_on(), on) << "'" << value << "'";
    }
    // 5001 distinct magnitudes: exactly the faintest is left out.
    std::vector<float> mags(5001);
    std::vector<std::uint32_t> numbers(5001);
    // 7919 and 5001 share no factor, so the products modulo 5001 run through 0 to 5000 once each
    // in mixed order; i = 1 gives 2918, magnitude 29.18.
    for (std::uint32_t i = 0; i < 5001; ++i) mags[i] = float((i * 7919) % 5001) / 100.0f, numbers[i] = i;
    for (bool on : {true, false}) {
        const auto out = left_out_by_cap(mags, numbers, on);
        const auto faintest = std::max_element(mags.begin(), mags.end()) - mags.begin();
        EXPECT_EQ(std::count(out.begin(), out.end(), 1), 1);
        EXPECT_EQ(out[std::size_t(faintest)], 1);
    }
    // Two equally faint at the boundary: the higher star number goes (on);
    // the later one in cone order (off).
    std::vector<float> tie(5001, 5.0f);
    std::vector<std::uint32_t> nums(5001);
    // Numbers fall as the order rises, so the two tie rules choose differently: entry 10 has
    // number 9990 and entry 20 has 9980.
    for (std::uint32_t i = 0; i < 5001; ++i) nums[i] = 10000 - i;
    tie[10] = tie[20] = 9.0f;
    for (std::uint32_t i = 0; i < 5001; ++i)
        if (i != 10 && i != 20) tie[i] = 5.0f + float(i) * 1e-4f;
    const auto on = left_out_by_cap(tie, nums, true), off = left_out_by_cap(tie, nums, false);
    EXPECT_EQ(on[10], 1) << "star number 9990 is higher than 9980";
    EXPECT_EQ(on[20], 0);
    EXPECT_EQ(off[20], 1) << "the later in cone order";
    EXPECT_EQ(off[10], 0);
    EXPECT_EQ(std::count(on.begin(), on.end(), 1), 1);
    // 5000 stars just fill the cap, so none is left out.
    EXPECT_EQ(left_out_by_cap(std::span(tie).first(5000), std::span(nums).first(5000), true),
              std::vector<char>(5000, 0));
}
