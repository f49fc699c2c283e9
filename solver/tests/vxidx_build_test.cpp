// Round trips through the index builder (solver/tools/vxidx-build).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "catalog/index_format.hpp"
#include "catalog/kdtree.hpp"
#include "missing_tool.hpp"

namespace {

using namespace sorvenna;
using index_format::IndexTier;
namespace fs = std::filesystem;

// Runs the index builder as a separate program and reads its output back through the library. The
// fixture function builds one synthetic index on first use, which the first two tests share, while
// the third builds another from a star list it writes itself into the same directory. The tests
// compare tiers, pattern lookups and cone queries with direct scans, and run the builder's own
// check on intact and damaged files. The builder is looked for in the directory of the program
// named by SORVENNA_BIN.
std::string builder_path() {
    const char* bin = std::getenv("SORVENNA_BIN");
    if (!bin) return {};
    const fs::path p = fs::path(bin).parent_path() / "vxidx-build";
    return fs::exists(p) ? p.string() : std::string{};
}

struct Fixture {
    fs::path dir;
    std::string file;
    std::string tool;
};

// Tells whether fixture() has run, so that code at exit can ask without starting a build itself.
bool g_built = false;

// One synthetic index per test process, built on first use.
const Fixture& fixture() {
    static Fixture f = [] {
        g_built = true;
        Fixture x;
        x.tool = builder_path();
        if (x.tool.empty()) return x;
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // string.
        std::string tmpl = (fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "vxidx-rt-XXXXXX");
        if (!::mkdtemp(tmpl.data())) return Fixture{};
        x.dir = tmpl;
        x.file = (x.dir / "synthetic.vxidx").string();
        // The fixed seed gives the same sky on each run, and the single quotes keep paths with
        // spaces whole in the shell.
        const std::string cmd = "'" + x.tool + "' build --synthetic 20000 --seed 9 --min-fov 10 --max-fov 100 --quiet --out '" +
                                x.file + "'";
        // An empty file name marks a failed build; dir stays set, since the directory exists
        // already.
        if (std::system(cmd.c_str()) != 0) x.file.clear();
        return x;
    }();
    return f;
}

struct Cleanup {
    ~Cleanup() {
        std::error_code ec;
        if (g_built && !fixture().dir.empty()) fs::remove_all(fixture().dir, ec);
    }
} cleanup;

// Returns the raw status of std::system, of which the callers use only zero or non-zero. The
// report is kept in a file beside the checked one and replaces whatever output held.
int run_check(const std::string& tool, const std::string& file, std::string& output) {
    const std::string out = file + ".out";
    // The order of the redirections matters: standard error must be joined after standard output
    // has been sent to the file, or its messages would miss the report.
    const std::string cmd = "'" + tool + "' check '" + file + "' >'" + out + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream in(out);
    output.assign(std::istreambuf_iterator<char>(in), {});
    return rc;
}

}  // namespace

TEST(IndexBuilder, SyntheticSkyRoundTrip) {
    const Fixture& f = fixture();
    if (f.tool.empty()) LOOMSTEAD_MISSING("vxidx-build beside SORVENNA_BIN");
    ASSERT_FALSE(f.file.empty()) << "the builder failed";
    auto index = index_format::open_index(f.dir.string());
    ASSERT_TRUE(index) << index.error();
    ASSERT_EQ(index->tier_count(), 4u);  // 10-20, 20-40, 40-80, 80-160 degrees
    for (std::size_t k = 0; k + 1 < index->tier_count(); ++k)
        EXPECT_LT(index->tier(k).fov_deg, index->tier(k + 1).fov_deg);
    // Field widths were just shown to rise with the tier number, so the last tier is the widest.
    const auto widest = IndexTier::blocks(*index, index->tier_count() - 1);
    EXPECT_EQ(widest.stars.size(), 20000u);  // the reference tier keeps every star
    EXPECT_EQ(widest.epoch, 2000.0);
    EXPECT_EQ(widest.flags & 1u, 1u);
    EXPECT_EQ(widest.stars[0].mag2_mmag, widest.stars[0].mag_mmag);

    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> u(0, 1);
    for (std::size_t k = 0; k < index->tier_count(); ++k) {
        const auto b = IndexTier::blocks(*index, k);
        ASSERT_GT(b.patterns.size(), 100u) << k;
        EXPECT_GT(b.desc.code_tol, 0.0f);
        // Every pattern found by its own code at tolerance 0 comes back first.
        for (int trial = 0; trial < 50; ++trial) {
            // The modulo keeps the number in range even if rounding makes the product equal to the
            // pattern count.
            const auto p = static_cast<std::uint32_t>(u(rng) * b.patterns.size()) % b.patterns.size();
            std::array<float, 6> q;
            std::copy(b.patterns[p].code, b.patterns[p].code + 6, q.begin());
            std::vector<std::uint32_t> hits;
            kdtree::query_radius(b.patterns.data(), b.patterns.size(), q, 0.0f, hits);
            ASSERT_FALSE(hits.empty());
            // Patterns may share a code, so the first hit need not be p itself; its six floats (24
            // bytes) must be identical, and p must be somewhere among the hits.
            EXPECT_EQ(std::memcmp(b.patterns[hits[0]].code, b.patterns[p].code, 24), 0);
            EXPECT_NE(std::find(hits.begin(), hits.end(), p), hits.end());
        }
        // Cone queries return exactly the stars inside the cone.
        for (int trial = 0; trial < 20; ++trial) {
            // Taking the arcsine of a uniform value spreads the directions evenly over the sphere;
            // a uniform declination would crowd them at the poles.
            const double ra = u(rng) * 2 * M_PI, dec = std::asin(2 * u(rng) - 1);
            // The first five cones are narrow, 0.01 to 0.03 radians, and the others reach up to
            // 0.31, so both small and large searches are covered.
            const double r = (trial < 5 ? 0.02 : 0.3) * u(rng) + 0.01;
            const index_format::Vec3 d{std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
            std::vector<index_format::CatalogHit> hits;
            IndexTier::cone_stars(b, d, r, 0, hits);
            // Sets make the comparison independent of the order in which the query returns its
            // stars.
            std::set<std::uint32_t> got, want;
            for (const auto& h : hits) got.insert(h.star);
            for (std::uint32_t i = 0; i < b.stars.size(); ++i) {
                const auto v = b.stars[i].unit_vector(0);
                // For unit vectors the dot product is the cosine of the angle between them, so a
                // star is inside when it is at least cos(r), the rim included.
                if (v[0] * d[0] + v[1] * d[1] + v[2] * d[2] >= std::cos(r)) want.insert(i);
            }
            EXPECT_EQ(got, want);
        }
    }
}

TEST(IndexBuilder, CheckPassesAndCatchesAFlippedByteInEachBlock) {
    const Fixture& f = fixture();
    if (f.tool.empty()) LOOMSTEAD_MISSING("vxidx-build beside SORVENNA_BIN");
    ASSERT_FALSE(f.file.empty());
    std::string out;
    // The untouched file must pass first, otherwise the failures below would prove nothing about
    // the flipped bytes.
    EXPECT_EQ(run_check(f.tool, f.file, out), 0) << out;

    std::vector<char> bytes;
    {
        std::ifstream in(f.file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // open_index is given the file itself here, and the directory that holds it in the test above.
    auto index = index_format::open_index(f.file);
    ASSERT_TRUE(index);
    const auto& t = index->tier(0);
    // Each position counts from the start of the file and falls inside its block, for instance 16
    // * 7 + 8 = 120 bytes into the stars and 48 * 3 + 5 = 149 bytes into the patterns.
    const struct {
        const char* block;
        std::uint64_t at;
    } flips[] = {{"stars", t.stars_offset + 16 * 7 + 8},
                 {"cells", t.cells_offset + 8 * (t.n_cells / 2)},
                 {"patterns", t.patterns_offset + 48 * 3 + 5}};
    for (const auto& fl : flips) {
        // A fresh copy for each round keeps the damage to one block at a time.
        std::vector<char> bad = bytes;
        // Exclusive or with 0x10 flips a single bit, so the byte changes whatever its value was.
        bad[fl.at] = static_cast<char>(bad[fl.at] ^ 0x10);
        const std::string path = (f.dir / (std::string("flip-") + fl.block + ".bin")).string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the check opens it.
        std::ofstream(path, std::ios::binary).write(bad.data(), static_cast<std::streamsize>(bad.size()));
        EXPECT_NE(run_check(f.tool, path, out), 0) << fl.block;
        // The report must name the damaged block, not merely fail.
        EXPECT_NE(out.find(std::string(fl.block) + " block checksum mismatch"), std::string::npos) << out;
    }
}

// Depth per tier: a catalogue with faint stars, built with the narrowest
// tier reading it whole and the others only to magnitude 10. The wide tiers
// and the widest (the wide-field stages' reference) must hold no star past
// the limit and the widest every star up to it; the narrow tier keeps the
// faint ones. Second entries of a Hipparcos star and null positions are no
// stars at all.
TEST(IndexBuilder, NarrowTiersReadTheWholeDepthAndWideTiersTheShallowStars) {
    const Fixture& f = fixture();
    if (f.tool.empty()) LOOMSTEAD_MISSING("vxidx-build beside SORVENNA_BIN");
    ASSERT_FALSE(f.dir.empty());
    const fs::path dir = f.dir / "depth";
    fs::create_directories(dir);
    const std::string csv = (dir / "stars.csv").string(), out = (dir / "depth.vxidx").string();
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    std::size_t bright = 0, faint = 0;
    {
        std::ofstream o(csv);
        o << "ra_deg,dec_deg,mag,hip\n";
        for (int i = 0; i < 12000; ++i) {
            // Whole hundredths keep the count exact at the limit: 1000 is magnitude 10.00 and
            // counts as bright, 1001 as faint. The zero padding below writes 1005 as 10.05 rather
            // than 10.5.
            const int centi = 600 + static_cast<int>(u(rng) * 601);  // 6.00 .. 12.00, exact in hundredths
            (centi <= 1000 ? bright : faint) += 1;
            o << 360 * u(rng) << ',' << std::asin(2 * u(rng) - 1) * 180 / M_PI << ',' << centi / 100 << '.'
              << (centi % 100 < 10 ? "0" : "") << centi % 100 << ",0\n";
        }
        // A Hipparcos star with a second entry of itself 10" away (left
        // out), a real fainter neighbour as near (kept), and an entry at a
        // null position (left out).
        o << "40,20,5.00,1234\n40.002956,20,5.10,0\n40,19.997222,6.50,0\n0,0,1.80,0\n";
        // Of the four rows only the stars of magnitude 5.00 and 6.50 count, and both are brighter
        // than the limit.
        bright += 2;
    }
    const std::string cmd = "'" + f.tool + "' build --catalog '" + csv +
                            "' --min-fov 10 --max-fov 100 --deep-below-fov 20 --shallow-mag 10 --quiet --out '" + out +
                            "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string report;
    EXPECT_EQ(run_check(f.tool, out, report), 0) << report;
    auto index = index_format::open_index(out);
    ASSERT_TRUE(index) << index.error();
    ASSERT_EQ(index->tier_count(), 4u);
    for (std::size_t k = 0; k < index->tier_count(); ++k) {
        const auto b = IndexTier::blocks(*index, k);
        // Starts at the lowest 16-bit value, so the first star always replaces it.
        std::int16_t faintest = -32768;
        for (const auto& s : b.stars) faintest = std::max(faintest, s.mag_mmag);
        if (k == 0) {
            // The total is 12002, the 12000 random stars and the two kept from the hand-written
            // rows.
            EXPECT_EQ(b.stars.size(), bright + faint) << "the narrow tier reads every star";
            // Magnitudes are stored in thousandths, so 10000 is the shallow limit of 10; a fainter
            // star proves that this tier read past it.
            EXPECT_GT(faintest, 10000);
        } else {
            EXPECT_LE(faintest, 10000) << "tier " << k << " reads past the shallow magnitude";
        }
    }
    // Only the widest tier must hold every bright star; for the tiers between, the loop checks
    // just the magnitude limit.
    EXPECT_EQ(IndexTier::blocks(*index, index->tier_count() - 1).stars.size(), bright);
}
