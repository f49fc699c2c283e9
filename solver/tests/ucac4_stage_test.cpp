// The identity stage on the default index and the generated UCAC4-format test
// folder: real stars in the real layout, named through the folder's
// proper motions at 2016.0, the cap of 5000 in a dense Milky Way field, and
// the rows without a catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "default_index.hpp"
#include "catalog/ucac4.hpp"
#include "wcs_fixtures.hpp"
#include "missing_tool.hpp"

using namespace sorvenna;
using wcs_fixtures::tan_solution;

namespace {

// One row of the tool's table. hip is 0 for a star without a Hipparcos number; moving is set when
// either of the last two columns read is not zero.
struct TableStar {
    std::string label;
    double ra = 0, dec = 0, mag = 0;
    std::uint32_t hip = 0;
    bool moving = false;
};

// The tool's table, keyed by the star's position rounded to 0.01 degrees
// for a quick nearest look-up.
struct Table {
    std::vector<TableStar> stars;
    std::multimap<std::pair<long, long>, std::size_t> cells;
    // The factor 20 makes cells 0.05 degrees wide: RA 10.7, Dec 41.2 falls in cell (214, 824). RA
    // 359.99 rounds up to 7200, and the modulo folds it into cell 0.
    static std::pair<long, long> cell(double ra, double dec) {
        return {std::lround(ra * 20) % 7200, std::lround(dec * 20)};
    }

    // The table star within 1 arcsec of (ra, dec), when there is exactly one.
    const TableStar* at(double ra, double dec) const {
        const TableStar* found = nullptr;
        const auto [cr, cd] = cell(ra, dec);
        const double c = std::cos(dec * M_PI / 180);
        // An arcsec of sky spans more RA as cos Dec shrinks, so the reach widens: 2 cells each way
        // at Dec 41.2 (1 / 0.752 = 1.33, cut to 1, plus 1). Below cos Dec 0.02, as at Dec 89.2,
        // the loop goes half the circle each way and covers every RA.
        const long span = c < 0.02 ? 3600 : 1 + long(1 / c);
        for (long i = cr - span; i <= cr + span; ++i)
            for (long j = cd - 1; j <= cd + 1; ++j) {
                // i can fall below 0 or pass 7199 and is folded back: with RA cell 0 and a span of
                // 2 the loop starts at -2, which becomes 7198.
                auto [b, e] = cells.equal_range({(i + 7200) % 7200, j});
                for (auto it = b; it != e; ++it) {
                    const TableStar& s = stars[it->second];
                    // remainder takes the short way round the circle, so RA 359.9999 and 0.0001
                    // differ by 0.0002 degrees and not by nearly 360.
                    const double d = 3600 * std::hypot((s.dec - dec), std::remainder(s.ra - ra, 360) *
                                                                           std::cos(dec * M_PI / 180));
                    if (d > 1) continue;
                    // A second star within 1 arcsec makes the place ambiguous. The caller gets the
                    // same null as for no star, and tally leaves the row out of its expected
                    // count.
                    if (found) return nullptr;
                    found = &s;
                }
            }
        return found;
    }
};

// Reads the CSV once, on the first call. If the file cannot be opened the table is empty, which
// the tests notice by their lower bounds on counts.
const Table& table() {
    static const Table t = [] {
        Table t;
        std::ifstream in(std::string(SORVENNA_UCAC4_TEST_DIR) + "/table.csv");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::stringstream ss(line);
            std::vector<std::string> f;
            for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
            TableStar s{f[0], std::stod(f[1]), std::stod(f[2]), std::stod(f[3]), std::uint32_t(std::stoul(f[4])),
                        std::stod(f[5]) != 0 || std::stod(f[6]) != 0};
            // This must come before the push: stars.size() is then still the position the new star
            // will take.
            t.cells.emplace(Table::cell(s.ra, s.dec), t.stars.size());
            t.stars.push_back(s);
        }
        return t;
    }();
    return t;
}

// A row enters expected when the table has exactly one star at its place. named_right and
// named_wrong split those rows, and an "unavailable" label falls in neither.
struct Tally {
    std::size_t rows = 0, expected = 0, named_right = 0, named_wrong = 0, moving_named = 0, hip_bright = 0,
                hip_bright_named = 0, capped = 0;
};

Tally tally(const std::vector<ucac4::CatalogIdentity>& rows) {
    Tally t;
    t.rows = rows.size();
    for (const auto& r : rows) {
        // An empty label marks a row left out by the cap; further down it would count as a wrong
        // name.
        if (r.label.empty()) {
            ++t.capped;
            continue;
        }
        const TableStar* s = table().at(r.ra_deg, r.dec_deg);
        if (!s) continue;
        ++t.expected;
        if (r.label == s->label) {
            ++t.named_right;
            t.moving_named += s->moving;
        } else if (r.label.find("unavailable") == std::string::npos) {
            ++t.named_wrong;
        }
        if (s->hip > 0 && s->mag < 9.0) {
            ++t.hip_bright;
            t.hip_bright_named += r.label == "HIP " + std::to_string(s->hip);
        }
    }
    return t;
}

}  // namespace

TEST(Ucac4Stage, NamesRealFieldsAtTheirEpoch) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    auto cat = ucac4::Ucac4Catalog::open(SORVENNA_UCAC4_TEST_DIR);
    ASSERT_TRUE(cat) << cat.error();
    struct Field {
        double ra, dec, scale;
        const char* why;
    };
    for (const Field& f : std::vector<Field>{{0.3, 30, 15, "across RA 0"},
                                             {40, 89.2, 15, "at the north pole"},
                                             {10.7, 41.2, 10, "M31"}}) {
        const solver::Solution s = tan_solution(f.ra, f.dec, f.scale, 1200, 900);
        ucac4::IdentityOptions o;
        o.epoch = 2016;
        const Tally t = tally(ucac4::ucac4_identities(*index, s, 1200, 900, o, &*cat));
        // Guards the ratio below, which 0 out of 0 would satisfy.
        EXPECT_GT(t.expected, 100u) << f.why;
        EXPECT_EQ(t.named_wrong, 0u) << f.why;
        // Of 200 expected stars 1 may stay unavailable, while a wrong name is not allowed at all.
        EXPECT_GE(double(t.named_right), 0.995 * double(t.expected)) << f.why << ": " << t.named_right << " of "
                                                                      << t.expected;
        EXPECT_GT(t.moving_named, 0u) << f.why;
        EXPECT_EQ(t.hip_bright_named, t.hip_bright) << f.why;
        EXPECT_GT(t.hip_bright, 10u) << f.why;
        EXPECT_EQ(t.capped, 0u);

        // At 2000.0 the moving stars find nothing within 1 arcsec.
        o.epoch = 2000;
        const Tally t0 = tally(ucac4::ucac4_identities(*index, s, 1200, 900, o, &*cat));
        EXPECT_EQ(t0.moving_named, 0u) << f.why;
        EXPECT_EQ(t0.named_wrong, 0u) << f.why;
        // By count, the names lost at 2000 are exactly those of the moving stars; the others keep
        // theirs.
        EXPECT_EQ(t0.named_right + t.moving_named, t.named_right) << f.why;

        // Without a catalogue every row says so, and nothing is capped.
        for (const auto& r : ucac4::ucac4_identities(*index, s, 1200, 900, o, nullptr))
            ASSERT_EQ(r.label, "unavailable (UCAC4 catalog not found)");
    }
}

TEST(Ucac4Stage, DenseFieldResolvesTheBrightest5000) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    auto cat = ucac4::Ucac4Catalog::open(SORVENNA_UCAC4_TEST_DIR);
    ASSERT_TRUE(cat) << cat.error();
    const solver::Solution s = tan_solution(305, 40, 48, 1200, 900);
    ucac4::IdentityOptions o;
    o.epoch = 2016;
    const auto rows = ucac4::ucac4_identities(*index, s, 1200, 900, o, &*cat);
    // With 5000 rows or fewer the cap would leave nothing out and the comparison below would prove
    // nothing.
    ASSERT_GT(rows.size(), 5000u);
    float brightest_left_out = INFINITY, faintest_resolved = -INFINITY;
    std::size_t resolved = 0;
    for (const auto& r : rows) {
        if (r.label.empty()) brightest_left_out = std::min(brightest_left_out, r.magnitude);
        else faintest_resolved = std::max(faintest_resolved, r.magnitude), ++resolved;
    }
    EXPECT_EQ(resolved, 5000u);
    EXPECT_LE(faintest_resolved, brightest_left_out);
    const Tally t = tally(rows);
    EXPECT_EQ(t.named_wrong, 0u);
    EXPECT_GE(double(t.named_right), 0.995 * double(t.expected)) << t.named_right << " of " << t.expected;
    EXPECT_EQ(t.hip_bright_named, t.hip_bright);
    EXPECT_GT(t.moving_named, 50u);
}

TEST(Ucac4Stage, FilterSwitchAndNoTiers) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    const solver::Solution s = tan_solution(83.8, -5.4, 15, 1200, 900);
    ucac4::IdentityOptions o;
    o.magnitude_filter = true;
    o.magnitude_limit = 8;
    o.margin = 0;
    // A position that does not project to a pixel counts as outside too.
    auto outside = [&](const ucac4::CatalogIdentity& r) {
        const auto p = s.sky_to_pixel(r.ra_deg, r.dec_deg);
        return !p || (*p)[0] < 0 || (*p)[0] > 1200 || (*p)[1] < 0 || (*p)[1] > 900;
    };
    std::vector<ucac4::CatalogIdentity> on, off;
    {
        // The switch is read from the environment during each call, so one process can compare
        // both settings. The variable ends up unset for the tests that follow.
        setenv("QY_PERF_SOLVE_V2", "1", 1);
        on = ucac4::ucac4_identities(*index, s, 1200, 900, o, nullptr);
        setenv("QY_PERF_SOLVE_V2", " off ", 1);
        off = ucac4::ucac4_identities(*index, s, 1200, 900, o, nullptr);
        unsetenv("QY_PERF_SOLVE_V2");
    }
    // none_of and all_of hold for an empty list, so there have to be rows first.
    ASSERT_FALSE(on.empty());
    EXPECT_TRUE(std::none_of(on.begin(), on.end(), outside));
    EXPECT_TRUE(std::all_of(on.begin(), on.end(), [](const auto& r) { return r.magnitude <= 8; }));
    EXPECT_TRUE(std::any_of(off.begin(), off.end(), outside)) << "the cone reaches past the corners";
    // With the switch off the magnitude limit of 8 is not applied either.
    EXPECT_TRUE(std::any_of(off.begin(), off.end(), [](const auto& r) { return r.magnitude > 8; }));

    auto cat = ucac4::Ucac4Catalog::open(SORVENNA_UCAC4_TEST_DIR);
    ASSERT_TRUE(cat) << cat.error();
    const index_format::StarIndex empty;
    EXPECT_TRUE(ucac4::ucac4_identities(empty, s, 1200, 900, o, &*cat).empty());
}
