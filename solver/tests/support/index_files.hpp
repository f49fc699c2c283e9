/*
 * Builds index files byte by byte in memory, so that a test can make a well-formed one or bend
 * single fields of it. Star records from star_at go through place_in_cells, which sorts them and
 * fills the cell table of a TierSpec; make_file then lays out header, tier descriptors and data
 * blocks, and write_file stores the bytes, usually under a TempDir. A tier needs its cells placed
 * before make_file, which copies the tables as they stand and checks nothing.
 */
#pragma once
// Hand-made index files for the tests: a private temporary folder, the
// tier layout an index writer produces, and star records by position.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/cells.hpp"
#include "catalog/index_format.hpp"

namespace sorvenna::index_files {

using index_format::CellRange;
using index_format::IndexStarRecord;
using index_format::PatternRecord;
namespace fs = std::filesystem;

inline constexpr double kMas = index_format::kMasToRad;

// A private temporary folder, removed afterwards.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "vxidx-test-XXXXXX");
        char* p = ::mkdtemp(tmpl.data());
        EXPECT_NE(p, nullptr);
        // mkdtemp fills in the X characters of tmpl in place, so the path is taken only after the
        // call.
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

inline void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes v in the host's byte order, growing the buffer with zeros when it ends too early. The
// copy goes through memcpy because the offset need not suit T's alignment; callers name T to fix
// the width of the field.
template <typename T>
inline void put(std::vector<unsigned char>& b, std::size_t at, T v) {
    if (b.size() < at + sizeof v) b.resize(at + sizeof v, 0);
    std::memcpy(b.data() + at, &v, sizeof v);
}

// One tier for the hand-made test files.
struct TierSpec {
    float fov = 1, fov_min = 0.5f, fov_max = 2;
    double cell_rad = M_PI / 2;  // 6 cells
    std::vector<IndexStarRecord> stars;
    std::vector<CellRange> cells;
    std::vector<PatternRecord> patterns;
    // Offsets; 0 = place after the previous block.
    std::uint64_t stars_at = 0, cells_at = 0, patterns_at = 0;
    // Nonzero values replace the counts written in the descriptor only, so that it can disagree
    // with the blocks; 0 writes the real sizes.
    std::uint32_t n_cells_override = 0, n_stars_override = 0;
};

// Groups stars by the cells of cell_rad, as an index writer must.
inline void place_in_cells(TierSpec& t, std::vector<IndexStarRecord> stars) {
    const auto bands = *cells::build_bands(t.cell_rad);
    // Stable, so stars of one cell keep the order the caller gave them.
    std::stable_sort(stars.begin(), stars.end(), [&](const auto& a, const auto& b) {
        return cells::cell_of(bands, a.ra_mas * kMas, a.dec_mas * kMas) <
               cells::cell_of(bands, b.ra_mas * kMas, b.dec_mas * kMas);
    });
    t.stars = stars;
    t.cells.assign(bands.total, CellRange{0, 0});
    for (std::uint32_t i = 0; i < stars.size(); ++i) {
        auto c = cells::cell_of(bands, stars[i].ra_mas * kMas, stars[i].dec_mas * kMas);
        // The sort made each cell's stars contiguous, so the first one met fixes the start. Stars
        // in cells 0, 2, 2 give cell 0 first 0 and count 1, cell 2 first 1 and count 2; empty
        // cells stay 0, 0.
        if (t.cells[c].count == 0) t.cells[c].first = i;
        ++t.cells[c].count;
    }
}

// The tiers come by value, so the offsets filled in below never reach the caller's specs.
inline std::vector<unsigned char> make_file(std::vector<TierSpec> tiers, double epoch = 2000, std::uint32_t flags = 1) {
    std::vector<unsigned char> b(64 + 128 * tiers.size(), 0);
    std::memcpy(b.data(), "VXIDX001", 8);
    put<std::uint32_t>(b, 8, static_cast<std::uint32_t>(tiers.size()));
    put<std::uint32_t>(b, 12, flags);
    put<double>(b, 16, epoch);
    for (std::size_t k = 0; k < tiers.size(); ++k) {
        TierSpec& t = tiers[k];
        auto place = [&](std::uint64_t& at, const void* data, std::size_t bytes) {
            // Rounds the end of the buffer up to a multiple of 8. One tier with 3 stars and 6
            // cells has its stars at 192, its cells at 240 and its patterns at 288.
            if (at == 0) at = (b.size() + 7) & ~std::size_t{7};
            if (b.size() < at + bytes) b.resize(at + bytes, 0);
            if (bytes) std::memcpy(b.data() + at, data, bytes);
        };
        place(t.stars_at, t.stars.data(), t.stars.size() * 16);
        place(t.cells_at, t.cells.data(), t.cells.size() * 8);
        place(t.patterns_at, t.patterns.data(), t.patterns.size() * 48);
        const std::size_t d = 64 + 128 * k;
        put<float>(b, d, t.fov);
        put<float>(b, d + 4, t.fov_min);
        put<float>(b, d + 8, t.fov_max);
        put<double>(b, d + 16, t.cell_rad);
        put<std::uint32_t>(b, d + 24, t.n_cells_override ? t.n_cells_override : std::uint32_t(t.cells.size()));
        put<std::uint32_t>(b, d + 28, t.n_stars_override ? t.n_stars_override : std::uint32_t(t.stars.size()));
        put<std::uint32_t>(b, d + 32, std::uint32_t(t.patterns.size()));
        put<float>(b, d + 36, 0.01f);
        put<std::uint64_t>(b, d + 40, t.stars_at);
        put<std::uint64_t>(b, d + 48, t.cells_at);
        put<std::uint64_t>(b, d + 56, t.patterns_at);
    }
    return b;
}

inline TierSpec simple_tier(float fov) {
    TierSpec t;
    t.fov = fov;
    place_in_cells(t, {});
    return t;
}

inline IndexStarRecord star_at(double ra_deg, double dec_deg, std::int16_t mu_ra = 0, std::int16_t mu_dec = 0) {
    IndexStarRecord r{};
    // 3.6e6 milliarcseconds make a degree; even 360 degrees gives 1,296,000,000, which fits 32
    // signed bits.
    r.ra_mas = static_cast<std::int32_t>(std::llround(ra_deg * 3.6e6));
    r.dec_mas = static_cast<std::int32_t>(std::llround(dec_deg * 3.6e6));
    r.mag_mmag = 5000;
    r.mu_ra_mas_yr = mu_ra;
    r.mu_dec_mas_yr = mu_dec;
    r.mag2_mmag = index_format::kNoMag2;
    return r;
}

}  // namespace sorvenna::index_files
