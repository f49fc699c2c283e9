#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalog/cells.hpp"
#include "index_files.hpp"
#include "catalog/index_format.hpp"

namespace {

using namespace sorvenna;
using index_format::CatalogHit;
using index_format::CellRange;
using index_format::IndexStarRecord;
using index_format::IndexTier;
using index_format::PatternRecord;
namespace fs = std::filesystem;
using namespace index_files;

}  // namespace

TEST(Cells, BandTables) {
    auto half = *cells::build_bands(M_PI / 2);
    ASSERT_EQ(half.bands.size(), 2u);
    EXPECT_DOUBLE_EQ(half.bands[0].dec_lo, -M_PI / 2);
    EXPECT_DOUBLE_EQ(half.bands[1].dec_lo, 0);
    EXPECT_EQ(half.bands[0].n_cells, 3u);
    EXPECT_EQ(half.bands[1].first_cell, 3u);
    EXPECT_EQ(half.total, 6u);

    auto one = *cells::build_bands(1.0);
    std::vector<std::uint32_t> counts;
    for (auto& b : one.bands) counts.push_back(b.n_cells);
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{2, 6, 6, 2}));

    auto whole = *cells::build_bands(10.0);  // clamped to pi
    EXPECT_EQ(whole.bands.size(), 1u);
    EXPECT_EQ(whole.total, 2u);

    auto tiny = cells::build_bands(1e-9);  // clamped to 1e-5: too many cells for u32
    ASSERT_FALSE(tiny);
    EXPECT_EQ(tiny.error(), "sky cell count overflows u32; cell_rad too small");
}

TEST(Cells, ConeCellsWrapThroughRaZeroAndTakePolesWhole) {
    auto bands = *cells::build_bands(2 * M_PI / 180);
    const double ra = 1 * M_PI / 180;
    const double dir[3] = {std::cos(ra), std::sin(ra), 0};
    auto list = cells::cells_in_cone(bands.bands, dir, 2 * M_PI / 180);
    // The equatorial bands contribute cells on both sides of RA 0.
    bool has_first = false, has_last = false;
    for (const auto& b : bands.bands) {
        if (b.dec_lo > 0.01 || b.dec_hi < -0.01) continue;
        for (auto c : list) {
            has_first |= c == b.first_cell;
            has_last |= c == b.first_cell + b.n_cells - 1;
        }
    }
    EXPECT_TRUE(has_first && has_last);

    const double pole[3] = {0, 0, 1};
    auto polar = cells::cells_in_cone(bands.bands, pole, 0.05);
    std::uint32_t expect = 0;
    for (const auto& b : bands.bands)
        if (b.dec_hi >= M_PI / 2 - 0.05) expect += b.n_cells;
    EXPECT_EQ(polar.size(), expect);
}

// Cone queries against a brute-force scan, with and without proper motion,
// across RA 0 and over both poles.
TEST(ConeStars, MatchBruteForce) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<IndexStarRecord> stars;
    for (int i = 0; i < 6000; ++i) {
        auto s = star_at(u(rng) * 360, std::asin(2 * u(rng) - 1) * 180 / M_PI,
                         static_cast<std::int16_t>(u(rng) * 2000 - 1000), static_cast<std::int16_t>(u(rng) * 2000 - 1000));
        stars.push_back(s);
    }
    stars.push_back(star_at(0, 90, 500, 500));    // at the pole: RA is kept, Dec clamps
    stars.push_back(star_at(359.9999, 0.3));
    stars.push_back(star_at(0.0001, -0.3));
    TierSpec t;
    t.cell_rad = 3 * M_PI / 180;
    place_in_cells(t, stars);
    TempDir dir;
    write_file(dir.file("a.vxidx"), make_file({t}));
    auto index = index_format::open_index(dir.path.string());
    ASSERT_TRUE(index) << index.error();
    const auto blocks = IndexTier::blocks(*index, 0);

    struct Case {
        double ra, dec, radius_deg, years;
    };
    const Case cases[] = {{0.5, 0, 2, 0},   {359.5, 10, 5, 0}, {0, 89, 3, 0},     {10, -88.5, 4, 0},
                          {120, 30, 20, 0}, {0, 90, 0.5, 0},   {200, -10, 60, 0}, {0, 0, 180, 0},
                          {0.2, 0, 3, 50},  {45, 89.9, 2, -300}, {300, -60, 8, 1000}};
    for (const Case& c : cases) {
        const double ra = c.ra * M_PI / 180, dec = c.dec * M_PI / 180, r = c.radius_deg * M_PI / 180;
        const index_format::Vec3 d{std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
        std::vector<CatalogHit> out{CatalogHit{}};  // out keeps what it held
        IndexTier::cone_stars(blocks, d, r, c.years, out);
        ASSERT_FALSE(out.empty());
        std::set<std::uint32_t> got;
        for (std::size_t k = 1; k < out.size(); ++k) got.insert(out[k].star);
        EXPECT_EQ(got.size(), out.size() - 1);
        std::set<std::uint32_t> want;
        for (std::uint32_t i = 0; i < blocks.stars.size(); ++i) {
            const auto p = blocks.stars[i].unit_vector(c.years);
            if (p[0] * d[0] + p[1] * d[1] + p[2] * d[2] >= std::cos(std::min(r, M_PI))) want.insert(i);
        }
        // Proper motion can carry a star out of the cell the query visits;
        // motions here are at most 1"/yr, so allow only stars near the rim.
        if (c.years == 0) {
            EXPECT_EQ(got, want) << c.ra << " " << c.dec << " " << c.radius_deg;
        } else {
            for (auto s : got) EXPECT_TRUE(want.count(s)) << s;
            std::size_t missing = 0;
            for (auto s : want) missing += !got.count(s);
            EXPECT_LE(missing, want.size() / 20 + 1);
        }
        if (c.years == 0 && c.radius_deg == 180) {
            EXPECT_EQ(got.size(), blocks.stars.size());
        }
    }
    // A star at the pole moving north is held at the pole.
    for (std::uint32_t i = 0; i < blocks.stars.size(); ++i) {
        if (blocks.stars[i].dec_mas != 324000000) continue;
        const auto v = blocks.stars[i].unit_vector(1000);
        EXPECT_NEAR(v[2], 1.0, 1e-15);
        EXPECT_NEAR(std::hypot(v[0], v[1]), 0, 1e-15);
    }
}

TEST(OpenIndex, FailuresCarryTheirMessages) {
    TempDir dir;
    const std::string f = dir.file("t.vxidx");
    auto good = make_file({simple_tier(2)});

    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, f + ": not a Sorvenna index (bad magic)"});
    {
        auto b = good;
        b[3] = 'Y';
        cases.push_back({"bad magic", b, f + ": not a Sorvenna index (bad magic)"});
    }
    {
        std::vector<unsigned char> b(64, 0);
        std::memcpy(b.data(), "VXIDX001", 8);
        put<std::uint32_t>(b, 8, 1);
        cases.push_back({"truncated header", b, f + ": truncated header"});
    }
    {
        TierSpec t = simple_tier(2);
        t.stars = {star_at(1, 1)};
        t.stars_at = 66;
        t.cells_at = 400;
        cases.push_back({"misaligned stars", make_file({t}), f + ": tier 0: index corrupt: stars block misaligned"});
    }
    {
        auto b = good;
        put<std::uint32_t>(b, 64 + 28, 1);                       // one star ...
        put<std::uint64_t>(b, 64 + 40, b.size() - 15);           // ... ending one byte past the end
        put<std::uint64_t>(b, 64 + 48, std::uint64_t{1} << 62);  // cells bad too: stars reported first
        cases.push_back({"stars past the end", b, f + ": tier 0: index corrupt: stars block out of bounds"});
    }
    {
        auto b = good;
        put<std::uint64_t>(b, 64 + 48, b.size() - 40);
        cases.push_back({"cells past the end", b, f + ": tier 0: index corrupt: cells block out of bounds"});
    }
    {
        auto b = good;
        put<std::uint64_t>(b, 64 + 56, ~std::uint64_t{0} - 10);  // offset + size overflows
        put<std::uint32_t>(b, 64 + 32, 1);
        cases.push_back({"patterns overflow", b, f + ": tier 0: index corrupt: patterns block out of bounds"});
    }
    {
        TierSpec t = simple_tier(2);
        t.n_cells_override = 7;
        t.cells.push_back({0, 0});
        cases.push_back({"cell count", make_file({t}), f + ": tier 0 cell table mismatch (6 vs 7)"});
    }
    for (const Case& c : cases) {
        write_file(f, c.bytes);
        auto r = index_format::open_index(f);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.message) << c.name;
    }

    auto missing = index_format::open_index(dir.file("none.vxidx"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), dir.file("none.vxidx") + ": No such file or directory");

    TempDir empty;
    write_file(empty.file("a.VXIDX"), good);
    write_file(empty.file("a.vxidx.bak"), good);
    write_file(empty.file(".vxidx"), good);
    fs::create_directory(empty.path / "sub.vxidx");
    ASSERT_EQ(::mkfifo(empty.file("pipe.vxidx").c_str(), 0600), 0);
    auto none = index_format::open_index(empty.path.string());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no .vxidx files in " + empty.path.string() + " (" + empty.file("pipe.vxidx") +
                                ": a FIFO, not a regular file, and 1 more)");
    // A FIFO named directly is refused without blocking.
    auto fifo = index_format::open_index(empty.file("pipe.vxidx"));
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), empty.file("pipe.vxidx") + ": not a regular file");

    // One bad file fails the whole folder.
    TempDir two;
    write_file(two.file("a.vxidx"), good);
    write_file(two.file("b.vxidx"), {1, 2, 3});
    auto both = index_format::open_index(two.path.string());
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), two.file("b.vxidx") + ": not a Sorvenna index (bad magic)");
}

TEST(OpenIndex, FolderOrderTierOrderAndHeaders) {
    TempDir dir;
    // Only a.vxidx and b.vxidx are index files, taken in name order.
    write_file(dir.file("b.vxidx"), make_file({simple_tier(4), simple_tier(2)}, 2015.5, 0));
    write_file(dir.file("a.vxidx"), make_file({simple_tier(2), simple_tier(8)}, 2000, 1));
    write_file(dir.file("c.VXIDX"), {});
    write_file(dir.file(".vxidx"), {});
    write_file(dir.file("a.vxidx.bak"), {});
    std::vector<unsigned char> bare(64, 0);
    std::memcpy(bare.data(), "VXIDX001", 8);
    write_file(dir.file("z.vxidx"), bare);  // no tiers: valid, adds none
    auto index = index_format::open_index(dir.path.string());
    ASSERT_TRUE(index) << index.error();
    ASSERT_EQ(index->tier_count(), 4u);
    EXPECT_EQ(index->images().size(), 3u);
    const float fovs[] = {2, 2, 4, 8};
    const std::size_t files[] = {0, 1, 1, 0};
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(index->tier(k).fov_deg, fovs[k]);
        EXPECT_EQ(index->tier(k).file, files[k]);
        const auto b = IndexTier::blocks(*index, k);
        EXPECT_EQ(b.epoch, files[k] == 0 ? 2000 : 2015.5);
        EXPECT_EQ(b.flags, files[k] == 0 ? 1u : 0u);
        EXPECT_EQ(b.cells.size(), 6u);
        EXPECT_EQ(&b.desc, static_cast<const index_format::TierDescriptor*>(&b.tier));
    }
    index->release();
    EXPECT_EQ(index->tier_count(), 0u);
}

// Records whose values no writer produces are refused when the index opens,
// before any search reads them: a damaged file costs no search its time.
TEST(OpenIndex, DamagedRecordsRefusedAtOpen) {
    TempDir dir;
    const std::string f = dir.file("t.vxidx");
    auto tier = [](auto&& damage) {
        TierSpec t = simple_tier(2);
        place_in_cells(t, {star_at(10, 10), star_at(20, 20), star_at(200, -30), star_at(300, 60), star_at(5, 80)});
        t.patterns.push_back(PatternRecord{{0.1f, 0.2f, 0.3f, -0.4f, 0.5f, 1.2f}, {0, 1, 2, 3, 4}, 0.05f});
        damage(t);
        return make_file({t});
    };
    auto open = [&](const std::vector<unsigned char>& bytes) {
        write_file(f, bytes);
        return index_format::open_index(f);
    };
    ASSERT_TRUE(open(tier([](TierSpec&) {}))) << "the undamaged tier opens";
    struct Case { std::vector<unsigned char> bytes; std::string message; };
    const Case cases[] = {
        {tier([](TierSpec& t) { t.cells[1] = {3, 4}; }), "cell 1 lists stars 3 + 4 of 5"},
        {tier([](TierSpec& t) {
             std::fill(t.cells.begin(), t.cells.end(), CellRange{0, 0});
             t.cells[0] = {0, 5};
             t.cells[1] = {0, 1};  // a star of cell 0 again
         }),
         "cell 1 lists stars 0 + 1 of 5"},
        {tier([](TierSpec& t) { t.stars[2].dec_mas = 91 * 3'600'000; }), "star 2 off the sky"},
        {tier([](TierSpec& t) { t.stars[4].ra_mas = -400 * 3'600'000; }), "star 4 off the sky"},
        {tier([](TierSpec& t) { t.patterns[0].code[3] = NAN; }), "pattern 0 out of range"},
        {tier([](TierSpec& t) { t.patterns[0].code[5] = 1e30f; }), "pattern 0 out of range"},
        {tier([](TierSpec& t) { t.patterns[0].stars[4] = 5; }), "pattern 0 out of range"},
        {tier([](TierSpec& t) { t.patterns[0].baseline = 0; }), "pattern 0 out of range"},
    };
    for (const auto& c : cases) {
        auto r = open(c.bytes);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), f + ": tier 0: index corrupt: " + c.message);
    }
    // Checked later, the star and pattern records give their verdict when
    // asked; the cells are checked at once still.
    write_file(f, cases[4].bytes);
    auto later = index_format::open_index(f, index_format::PatternCheck::Later);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->patterns_checked().error(), f + ": tier 0: index corrupt: pattern 0 out of range");
    EXPECT_EQ(later->patterns_checked().error(), f + ": tier 0: index corrupt: pattern 0 out of range");
    write_file(f, cases[0].bytes);
    EXPECT_FALSE(index_format::open_index(f, index_format::PatternCheck::Later));
    write_file(f, tier([](TierSpec&) {}));
    later = index_format::open_index(f, index_format::PatternCheck::Later);
    ASSERT_TRUE(later && later->patterns_checked());
}

// Another program cuts the mapped file short: a read past its new end finds
// zeros instead of ending the process with SIGBUS, and the index says which
// file shrank until it is released.
TEST(OpenIndex, AFileCutShortWhileMappedReadsAsZeros) {
    TempDir dir;
    const std::string f = dir.file("t.vxidx");
    TierSpec t = simple_tier(2);
    std::vector<IndexStarRecord> stars;
    for (int i = 0; i < 4000; ++i) stars.push_back(star_at(i * 0.05, 10));
    place_in_cells(t, stars);
    write_file(f, make_file({t}));
    auto index = index_format::open_index(f);
    ASSERT_TRUE(index) << index.error();
    ASSERT_TRUE(index->images()[0].is_mapped());
    const auto b = IndexTier::blocks(*index, 0);
    ASSERT_NE(b.stars.back().ra_mas, 0);
    EXPECT_FALSE(index_format::shrunk_file());

    ASSERT_EQ(::truncate(f.c_str(), 4096), 0);
    EXPECT_EQ(b.stars.back().ra_mas, 0);
    EXPECT_EQ(b.stars.front().ra_mas, 0);  // the whole image turns to zeros at once
    EXPECT_TRUE(index_format::image_shrunk());
    EXPECT_EQ(index_format::shrunk_file(),
              f + ": the index file shrank while it was read (now 4096 of " +
                  std::to_string(index->images()[0].size()) + " bytes)");
    index->release();
    EXPECT_FALSE(index_format::image_shrunk());
}

// A kept verdict spares the next open of the same file its record check, and
// only of that very state of the file: a write, even one that sets the
// modification time back, or a cut is checked again and refused. A file
// changed too recently gets no verdict (a write within the same tick of the
// file system's clock would leave its times as they were), and a verdict
// folder that cannot be written only means the records are read in full.
TEST(OpenIndex, AKeptVerdictSparesTheRecordCheckOfTheSameFileOnly) {
    TempDir dir;
    const std::string f = dir.file("t.vxidx");
    TierSpec t = simple_tier(2);
    place_in_cells(t, {star_at(10, 10), star_at(20, 20), star_at(200, -30), star_at(300, 60), star_at(5, 80)});
    t.patterns.push_back(PatternRecord{{0.1f, 0.2f, 0.3f, -0.4f, 0.5f, 1.2f}, {0, 1, 2, 3, 4}, 0.05f});
    const std::vector<unsigned char> good = make_file({t});
    t.patterns[0].baseline = 0;
    const std::vector<unsigned char> bad = make_file({t});
    ASSERT_EQ(good.size(), bad.size());

    const index_format::CheckedRecords fresh{fs::path(dir.file("verdicts"))};  // the solver's own rule
    index_format::CheckedRecords settled = fresh;
    settled.settled = std::chrono::nanoseconds(0);
    auto stat_of = [](const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st;
    };
    auto later = [&](const index_format::CheckedRecords& v) {
        return index_format::open_index(f, index_format::PatternCheck::Later, v);
    };
    // The file system's clock moves on past the file's last change, so that
    // a write from here on gives it another status-change time.
    auto clock_moves_on = [&] {
        const std::string probe = dir.file("probe");
        const struct stat was = stat_of(f);
        for (;;) {
            write_file(probe, {1});
            const struct stat now = stat_of(probe);
            if (std::make_pair(now.st_ctim.tv_sec, now.st_ctim.tv_nsec) >
                std::make_pair(was.st_ctim.tv_sec, was.st_ctim.tv_nsec))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };

    write_file(f, good);
    auto first = later(fresh);
    ASSERT_TRUE(first && first->patterns_checked()) << "the good file opens";
    first->release();
    auto entry = [&] { return index_format::verdict_path(settled.folder, index_format::map_file(f)->identity()); };
    EXPECT_FALSE(fs::exists(entry())) << "no verdict for a file changed just now";

    clock_moves_on();
    auto checked = later(settled);
    ASSERT_TRUE(checked && checked->patterns_checked());
    EXPECT_EQ(checked->files_checked_before(), 0u);
    checked->release();
    ASSERT_TRUE(fs::exists(entry()));
    for (int run = 0; run < 2; ++run) {
        auto again = later(fresh);
        ASSERT_TRUE(again && again->patterns_checked());
        EXPECT_EQ(again->files_checked_before(), 1u) << "the same file, unchanged, is not read again";
    }

    // The same bytes in place with the old modification time: the status
    // change tells it from the checked file.
    const struct stat before = stat_of(f);
    clock_moves_on();
    {
        std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
        io.write(reinterpret_cast<const char*>(bad.data()), std::streamsize(bad.size()));
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    ASSERT_EQ(stat_of(f).st_size, before.st_size);
    auto flipped = later(settled);
    ASSERT_TRUE(flipped) << flipped.error();
    EXPECT_EQ(flipped->files_checked_before(), 0u);
    EXPECT_EQ(flipped->patterns_checked().error(), f + ": tier 0: index corrupt: pattern 0 out of range");
    flipped->release();

    // A cut file, and one whose verdict folder cannot be made.
    write_file(f, good);
    clock_moves_on();
    {
        auto reread = later(settled);
        ASSERT_TRUE(reread && reread->patterns_checked());
    }
    ASSERT_EQ(later(settled)->files_checked_before(), 1u);
    ASSERT_EQ(::truncate(f.c_str(), off_t(good.size() - 8)), 0);
    auto cut = later(settled);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), f + ": tier 0: index corrupt: patterns block out of bounds");

    write_file(f, good);
    clock_moves_on();
    write_file(dir.file("not-a-folder"), {0});
    const index_format::CheckedRecords blocked{fs::path(dir.file("not-a-folder")) / "verdicts",
                                                std::chrono::nanoseconds(0)};
    for (int run = 0; run < 2; ++run) {
        auto opened = index_format::open_index(f, index_format::PatternCheck::Later, blocked);
        ASSERT_TRUE(opened && opened->patterns_checked());
        EXPECT_EQ(opened->files_checked_before(), 0u);
    }
}
