// The arch solver's driver: its guards, budget, choice of detections and
// families, the shared catalogue with its validation stars, the pass and
// winner rules, and its debug lines on one small frame.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "arch_solve.hpp"
#include "arch_solve/driver.hpp"
#include "catalog/cells.hpp"
#include "default_index.hpp"
#include "index_files.hpp"
#include "catalog/index_format.hpp"
#include "common/numeric.hpp"
#include "synth_sky.hpp"
#include "missing_tool.hpp"

namespace {

using namespace sorvenna;
using arch_solve::CvStats;
using index_format::CatalogHit;
using index_format::CellRange;
using index_format::IndexStarRecord;
using index_format::PatternRecord;
namespace fs = std::filesystem;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using namespace index_files;


IndexStarRecord star(double ra_deg, double dec_deg, double mag) {
    IndexStarRecord r = star_at(ra_deg, dec_deg);
    r.mag_mmag = std::int16_t(std::lround(mag * 1000));
    return r;
}

// A tier of n stars spread over the sky, magnitudes 3 to 7.
TierSpec tier_of(float fov, std::size_t n) {
    TierSpec t;
    t.fov = fov;
    t.fov_min = fov / 2;
    t.fov_max = fov * 2;
    std::vector<IndexStarRecord> stars;
    for (std::size_t i = 0; i < n; ++i) {
        const double z = 1 - 2 * (double(i) + 0.5) / double(n);
        stars.push_back(star(std::fmod(137.508 * double(i), 360.0), std::asin(z) * 180 / M_PI,
                             3 + 4 * double(i % 97) / 97));
    }
    place_in_cells(t, stars);
    return t;
}

TEST(ArchDriver, BudgetAndDetectionPlan) {
    EXPECT_EQ(arch_solve::solve_budget_ms(900), 10000);
    EXPECT_EQ(arch_solve::solve_budget_ms(180000), 25000);
    EXPECT_EQ(arch_solve::solve_budget_ms(15000), 15000);
    EXPECT_EQ(arch_solve::solve_budget_ms(kNaN), 10000);

    struct Case {
        std::size_t clean, snr;
        bool skip_fisheye;
        bool use_clean, go, cylinder, fisheye;
        const char* why;
    };
    const Case cases[] = {
        {119, 300, false, false, true, true, true, "119 clean: the snr list is chosen"},
        {130, 2000, false, true, true, true, true, "130 clean stay chosen"},
        {100, 19, false, false, false, false, false, "n = 19 and few snr: nothing to do"},
        {100, 20, false, false, true, false, false, "goes on, but neither family runs"},
        {100, 30, false, false, true, true, false, "the cylinder family only"},
        {100, 45, false, false, true, true, true, "both families"},
        {100, 45, true, false, true, true, false, "the fisheye family switched off"},
        {10, 39, false, false, true, true, false, "39 snr: the fisheye family is not tried"},
    };
    for (const Case& c : cases) {
        const auto p = arch_solve::plan_detections(c.clean, c.snr, c.skip_fisheye);
        EXPECT_EQ(p.use_clean, c.use_clean) << c.why;
        EXPECT_EQ(p.n, c.use_clean ? c.clean : c.snr) << c.why;
        EXPECT_EQ(p.go, c.go) << c.why;
        EXPECT_EQ(p.cylinder, c.cylinder) << c.why;
        EXPECT_EQ(p.fisheye, c.fisheye) << c.why;
    }
}

TEST(ArchDriver, PassAndWinnerRules) {
    const CvStats good{3.0, 1.5, 3.0, 2.0, 40, 5, 1.0};
    EXPECT_TRUE(arch_solve::cv_passes(good));
    struct Case {
        const char* why;
        CvStats s;
    };
    auto with = [&](auto edit) {
        CvStats s = good;
        edit(s);
        return s;
    };
    const Case failing[] = {
        {"z_min 0.9 with z_sh 2.5", with([](CvStats& s) { s.z_sh = 2.5, s.z_min = 0.9; })},
        {"in = 23 with high z", with([](CvStats& s) { s.in = 23, s.z_sh = s.z_in = 40; })},
        {"ratio below 1.4", with([](CvStats& s) { s.ratio = 1.39; })},
        {"halves 2.6 degrees apart", with([](CvStats& s) { s.ang = 2.6; })},
        {"NaN z_sh", with([](CvStats& s) { s.z_sh = kNaN; })},
        {"NaN ang", with([](CvStats& s) { s.ang = kNaN; })},
        {"NaN z_in", with([](CvStats& s) { s.z_in = kNaN; })},
    };
    for (const Case& c : failing) EXPECT_FALSE(arch_solve::cv_passes(c.s)) << c.why;
    EXPECT_TRUE(arch_solve::cv_passes(with([](CvStats& s) { s.z_sh = 2.2, s.z_min = 1.0, s.z_in = 2.2, s.ratio = 1.4,
                                                                s.in = 24, s.ang = 2.5; })));
    // Only a strictly greater z_sh takes the winner's place.
    EXPECT_TRUE(arch_solve::replaces_winner(std::nullopt, 2.3));
    EXPECT_FALSE(arch_solve::replaces_winner(4.0, 4.0));
    EXPECT_TRUE(arch_solve::replaces_winner(4.0, 4.01));
}

TEST(ArchDriver, FamilyDebugLines) {
    const CvStats st{2.345, -0.5, 12.0, 1.875, 31, 4.4, 0.123};
    EXPECT_EQ(arch_solve::family_debug_line("CYL", 7, st),
              "[ARCH-CYL] icp_ok=7 best_cv: z_sh=+2.35 z_min=-0.50 z_in=+12.00 ratio=1.88x in=31/4 ang=0.12deg "
              "pass=false\n");
    EXPECT_EQ(arch_solve::family_debug_line("FE", 0, st),
              "[ARCH-FE]  icp_ok=0 best_cv: z_sh=+2.35 z_min=-0.50 z_in=+12.00 ratio=1.88x in=31/4 ang=0.12deg "
              "pass=false\n");
    EXPECT_EQ(arch_solve::family_debug_line("CYL", 0, std::nullopt), "[ARCH-CYL] icp_ok=0 best_cv=NONE\n");
    EXPECT_EQ(arch_solve::family_debug_line("FE", 3, std::nullopt), "[ARCH-FE] icp_ok=3 best_cv=NONE\n");
}

TEST(ArchDriver, BrightListRepeatsAndValidationStars) {
    // A magnitude 6.0 star both in the annotation catalogue and in the tier
    // is kept once; a placeholder hit at RA = Dec = mag = 0 never enters.
    const auto v = [](double ra, double dec) {
        const double a = ra * M_PI / 180, d = dec * M_PI / 180;
        return CatalogHit{std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d), 0, 0};
    };
    annotations::Annotation named;
    named.kind = annotations::AnnotationKind::Star;
    named.ra_deg = 40, named.dec_deg = 10, named.mag = 6.0f;
    annotations::Annotation galaxy = named;
    galaxy.kind = annotations::AnnotationKind::Messier;
    std::vector<CatalogHit> hits{v(40, 10), v(0, 0), v(41, 10)};
    hits[0].mag = 6.0f;
    hits[1].mag = 0.0f;  // placeholder
    hits[2].mag = 6.5f;  // fainter than 6.2: only in the second pass of a short list
    const std::vector<annotations::Annotation> ann{named, galaxy};
    const auto bright = arch_solve::bright_list(ann, hits);
    // annotation + hit 0, then (short list) hits 0 and 2 once more.
    ASSERT_EQ(bright.size(), 4u);
    const auto cat = arch_solve::catalogue_stars(bright);
    ASSERT_EQ(cat.size(), 2u);
    EXPECT_EQ(cat[0].mag, 6.0f);
    EXPECT_EQ(cat[1].mag, 6.5f);

    // Validation stars: with exactly 1400 stars of magnitude 5.4 or less they
    // are those; with 1399 the first 1800 of the catalogue.
    auto catalogue = [](std::size_t bright_count, std::size_t total) {
        std::vector<arch_solve::BrightStar> c(total);
        for (std::size_t i = 0; i < total; ++i) c[i] = {i < bright_count ? 5.4f : 6.0f, {double(i), 0, 0}};
        return c;
    };
    EXPECT_EQ(arch_solve::validation_stars(catalogue(1400, 2400)).size(), 1400u);
    EXPECT_EQ(arch_solve::validation_stars(catalogue(1399, 2400)).size(), 1800u);
    EXPECT_EQ(arch_solve::validation_stars(catalogue(1399, 1500)).size(), 1500u);
    EXPECT_EQ(arch_solve::validation_stars(catalogue(2400, 2400)).size(), 2250u);
}

TEST(ArchDriver, CatalogueTierAndFallBack) {
    const std::vector<annotations::Annotation> none;
    struct Case {
        const char* why;
        std::size_t narrow, wide;
        bool found;
    };
    const Case cases[] = {
        {"the widest tier serves", 100, 400, true},
        {"200 stars in the widest: the last tier is read again and serves", 500, 200, true},
        {"a last tier of 39 stars gives none", 500, 39, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir.file("a.vxidx"), make_file({tier_of(10, c.narrow), tier_of(60, c.wide)}, 2000));
        auto index = index_format::open_index(dir.path.string());
        ASSERT_TRUE(index) << index.error();
        const auto cat = arch_solve::arch_catalogue(*index, 2026.0, none);
        ASSERT_EQ(bool(cat), c.found) << c.why;
        if (!cat) continue;
        EXPECT_EQ(cat->tier, 1u) << c.why;
        EXPECT_EQ(cat->tier_fov_deg, 60) << c.why;
        EXPECT_NEAR(cat->years, 26.0, 1e-9) << c.why;
        EXPECT_EQ(cat->stars.size(), c.wide) << c.why;  // short list: every hit twice, kept once
    }
    // No epoch: no proper motion.
    TempDir dir;
    write_file(dir.file("a.vxidx"), make_file({tier_of(30, 300)}, 2000));
    auto index = index_format::open_index(dir.path.string());
    ASSERT_TRUE(index);
    EXPECT_EQ(arch_solve::arch_catalogue(*index, 0, none)->years, 0);
}

TEST(ArchDriver, GuardsEndSilently) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    ::setenv("SORVENNA_CYL_DEBUG", "1", 1);
    solver::SolveParams params;
    // 499 x 4000 with an empty plane: no result, and the plane is never read
    // (a read would run off the empty buffer).
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(arch_solve::solve(*index, {}, 499, 4000, params));
    // A featureless frame has no detections: silent too.
    std::vector<float> flat(600 * 500, 0.25f);
    EXPECT_FALSE(arch_solve::solve(*index, flat, 600, 500, params));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // An index without tiers.
    const index_format::StarIndex empty;
    const auto r = arch_solve::solve(empty, flat, 600, 500, params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, solver::SolveError::Kind::IndexEmpty);
    ::unsetenv("SORVENNA_CYL_DEBUG");
}

// A small arch panorama of the real sky: the zenith tilted 44 degrees from
// the north galactic pole towards longitude 96 (a hypothesis of the
// candidate grid), 235 degrees across 1600 px, the galactic equator drawn as
// a soft band, stars to magnitude 6.5 above a dark ground.
std::vector<float> golden_frame(std::size_t W, std::size_t H) {
    const auto& G = arch_solve::kGalacticFrame;
    const double d2r = M_PI / 180, phi = 96 * d2r, t = 44 * d2r;
    arch_solve::Vec3 u, g = G[2], pole, n;
    for (int i = 0; i < 3; ++i) u[i] = std::cos(phi) * G[0][i] + std::sin(phi) * G[1][i];
    for (int i = 0; i < 3; ++i) {
        pole[i] = std::sin(t) * u[i] + std::cos(t) * g[i];
        n[i] = std::cos(t) * u[i] - std::sin(t) * g[i];
    }
    const arch_solve::Vec3 e = numeric::cross(n, pole);
    const double s_az = 235 * d2r / double(W), s_alt = s_az / 1.25, x0 = double(W) / 2, y0 = 170 + t / s_alt;
    auto project = [&](const arch_solve::Vec3& v) {
        const double az = std::atan2(numeric::dot(e, v), numeric::dot(n, v));
        return std::array<double, 2>{x0 + az / s_az, y0 - std::asin(numeric::dot(pole, v)) / s_alt};
    };
    std::vector<double> band_y(W, 1e9);
    for (double l = 0; l < 360; l += 0.05) {
        arch_solve::Vec3 v;
        for (int i = 0; i < 3; ++i) v[i] = std::cos(l * d2r) * G[0][i] + std::sin(l * d2r) * G[1][i];
        const auto p = project(v);
        const long x = std::lround(p[0]);
        if (x >= 0 && x < long(W)) band_y[std::size_t(x)] = std::min(band_y[std::size_t(x)], p[1]);
    }
    std::vector<float> plane(W * H);
    std::mt19937 rng(4);
    std::normal_distribution<double> nz(0, 0.003);
    for (std::size_t y = 0; y < H; ++y)
        for (std::size_t x = 0; x < W; ++x) {
            const double d = (double(y) - band_y[x]) / 28;
            double v = 0.1 + 0.08 * std::exp(-0.5 * d * d) + nz(rng);
            if (double(y) > y0) v = 0.01 + nz(rng);
            plane[y * W + x] = float(v);
        }
    for (const auto& c : sorvenna::testing::star_catalog()) {
        if (c.mag > 6.5) break;
        const double a = c.ra_deg * d2r, dd = c.dec_deg * d2r;
        const auto p = project({std::cos(dd) * std::cos(a), std::cos(dd) * std::sin(a), std::sin(dd)});
        if (!(p[0] >= 3 && p[0] < double(W) - 4 && p[1] >= 3 && p[1] < y0 - 4)) continue;
        const double amp = std::min(0.02 * std::pow(10.0, -0.4 * (c.mag - 6.5)), 1.0);
        for (long dy = -3; dy <= 3; ++dy)
            for (long dx = -3; dx <= 3; ++dx) {
                const long x = std::lround(p[0]) + dx, y = std::lround(p[1]) + dy;
                const double ex = double(x) - p[0], ey = double(y) - p[1];
                plane[std::size_t(y) * W + std::size_t(x)] += float(amp * std::exp(-(ex * ex + ey * ey) / 2.9));
            }
    }
    return plane;
}

TEST(ArchDriver, DebugLinesOfOneSmallFrame) {
    const auto* index = sorvenna::testing::default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    const std::size_t W = 1600, H = 700;
    auto plane = golden_frame(W, H);
    // Blank border columns and specks, as a stitched panorama has: they must
    // not blind the band search or the detectors.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t y = 0; y < H; ++y)
        for (std::size_t x = 0; x < 8; ++x) plane[y * W + x] = plane[y * W + W - 1 - x] = nan;
    for (std::size_t k = 0; k < 40; ++k) plane[(30 + 11 * k) * W + 100 + 37 * k] = nan;
    ::setenv("SORVENNA_CYL_DEBUG", "", 1);
    ::testing::internal::CaptureStderr();
    solver::SolveParams params;
    params.skip_fisheye = true;  // the fisheye family's lines are its own tests'
    // The longest budget: under the sanitizers the stages before the
    // candidate loop alone take seconds, and the first candidate must run.
    params.timeout_ms = 25000;
    const auto r = arch_solve::solve(*index, plane, W, H, params);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("SORVENNA_CYL_DEBUG");
    ASSERT_TRUE(r) << err;
    EXPECT_TRUE(r->cylinder);
    std::vector<std::string> lines;
    for (std::size_t a = 0, b; a < err.size(); a = b + 1) {
        b = err.find('\n', a);
        if (b == std::string::npos) b = err.size();
        const std::string line = err.substr(a, b - a);
        if (line.rfind("[ARCH", 0) == 0) lines.push_back(line);  // the refits' own lines aside
    }
    ASSERT_EQ(lines.size(), 4u) << err;
    EXPECT_EQ(lines[0],
              "[ARCH] 1600x700 mw_sc=0.211 ap=(800,168) drop=294 y_sky=0.74 clean=1555 snr=1920 cv_cat=2250 "
              "det0=(1476.0,455.0) snr0=(1476.9,355.0)");
    EXPECT_EQ(lines[1],
              "[ARCH-CYL] top5=[\"15.01(g=1,l=96,a=44,f=235,ar=1.25)\", \"7.73(g=0,l=148,a=28,f=235,ar=0.95)\", "
              "\"6.50(g=0,l=116,a=36,f=235,ar=1.25)\", \"6.36(g=1,l=348,a=28,f=275,ar=2.00)\", "
              "\"6.30(g=0,l=0,a=36,f=195,ar=1.60)\"]");
    // How many candidates the budget lets through depends on the machine;
    // the best statistics come from the first one.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[ARCH-CYL\] icp_ok=\d+ best_cv: z_sh=\+78\.73 z_min=\+55\.19 )"
                                                      R"(z_in=\+74\.49 ratio=13\.45x in=543/45 ang=0\.00deg pass=true)")))
        << lines[2];
    EXPECT_TRUE(std::regex_match(
        lines[3], std::regex(R"(\[ARCH-CYL\] ACCEPTED pairs=\d+ rms=\d+\.\d\dpx margin=\d+\.\d ms=\d+)")))
        << lines[3];
}

}  // namespace
