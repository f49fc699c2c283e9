// Records and small geometric helpers of the tier search, and the check of a
// lookup hypothesis against the default index.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "default_index.hpp"
#include "index_files.hpp"
#include "catalog/index_format.hpp"
#include "common/numeric.hpp"
#include "search/internal.hpp"
#include "missing_tool.hpp"

namespace {

using namespace sorvenna;
using solver::Pixel;
using solver::Vec3;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = std::numbers::pi;
// One arcsecond in radians, pi / 648000.
constexpr double kArcsec = 4.84813681109536e-6;

// Unit vector with x towards RA 0, Dec 0 and z towards the north pole.
Vec3 radec(double ra_deg, double dec_deg) {
    const double a = ra_deg * kPi / 180, d = dec_deg * kPi / 180;
    return {std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
}

// Uses atan2 of the cross and dot products because acos of the dot product fails for small angles:
// at 1e-14 rad the cosine rounds to 1. The tests below compare angles as small as that.
double angle(const Vec3& u, const Vec3& v) {
    const Vec3 c{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    return std::atan2(std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]), u[0] * v[0] + u[1] * v[1] + u[2] * v[2]);
}

// TAN camera at `centre`, scale in arcsec/px, rotated, optionally mirrored,
// reference pixel at the frame centre.
fitwcs::TanFrame camera(const Vec3& centre, double scale, double rot_deg, bool mirrored, double w, double h) {
    fitwcs::TanFrame f;
    f.t = centre;
    fitwcs::tangent_basis(centre, f.e, f.n);
    // The scale becomes radians per pixel, since cd maps pixel offsets to tangent-plane offsets in
    // radians.
    const double s = scale * kArcsec, c = std::cos(rot_deg * kPi / 180), sn = std::sin(rot_deg * kPi / 180);
    // The sign sets the handedness: the determinant below works out to -px * s^2, positive for a
    // plain camera and negative for a mirrored one. Unrotated and unmirrored, east falls as x
    // grows and north falls as y grows.
    const double px = mirrored ? 1 : -1;
    f.cd = {{{s * c * px, s * sn}, {s * sn * px, -s * c}}};
    const double det = f.cd[0][0] * f.cd[1][1] - f.cd[0][1] * f.cd[1][0];
    // The 2 x 2 inverse written out. It needs a non-zero scale, as the determinant is s^2 in size.
    // It must be derived from the final cd, because projecting and unprojecting have to undo each
    // other.
    f.cd_inv = {{{f.cd[1][1] / det, -f.cd[0][1] / det}, {-f.cd[1][0] / det, f.cd[0][0] / det}}};
    f.crpix = {w / 2, h / 2};
    f.rmax = 0.5 * std::hypot(w, h);
    return f;
}

}  // namespace

TEST(SearchRecords, EdgeCentreRatio) {
    using solver::edge_centre_ratio;
    // 100 x 100 frame: half diagonal 70.7; centre group r < 28.3, edge r > 56.6.
    const std::vector<Pixel> det{{50, 50}, {55, 50}, {2, 2}, {98, 98}, {50, 80}};
    // Residuals are 1 and 2 px in the centre and 5 and 7 px at the edge. The last pair lies 30 px
    // out, between the groups, and its huge error must not affect either of them.
    const std::vector<Pixel> pred{{51, 50}, {55, 52}, {5, 6}, {98, 91}, {0, 0}};
    auto r = edge_centre_ratio(det, pred, 100, 100);
    EXPECT_DOUBLE_EQ(r.first, 6.0 / 1.5);  // edge residuals 5 and 7, centre 1 and 2
    EXPECT_DOUBLE_EQ(r.second, 6.0);

    const std::vector<Pixel> centre_only{{50, 50}}, far_only{{1, 1}};
    const std::vector<Pixel> nan_pred{{NAN, 0}, {55, 52}, {5, 6}, {98, 91}, {0, 0}};
    // Five detections against four predictions. Unequal lengths, no input, a frame without size
    // and an empty group each give the neutral answer: ratio 1, edge residual 0.
    EXPECT_EQ(edge_centre_ratio(det, std::span(pred).first(4), 100, 100), std::make_pair(1.0, 0.0));
    EXPECT_EQ(edge_centre_ratio({}, {}, 100, 100), std::make_pair(1.0, 0.0));
    EXPECT_EQ(edge_centre_ratio(det, pred, 0, 0), std::make_pair(1.0, 0.0));
    EXPECT_EQ(edge_centre_ratio(centre_only, centre_only, 100, 100), std::make_pair(1.0, 0.0));
    EXPECT_EQ(edge_centre_ratio(far_only, far_only, 100, 100), std::make_pair(1.0, 0.0));
    // A non-finite pair is left out of its group.
    r = edge_centre_ratio(det, nan_pred, 100, 100);
    // The NaN pair takes the 1 px residual with it, leaving 2 px alone in the centre group.
    EXPECT_DOUBLE_EQ(r.first, 6.0 / 2.0);

    // Exact centre, residual edge.
    const std::vector<Pixel> d2{{50, 50}, {2, 2}}, p2{{50, 50}, {2, 5}};
    // A perfect centre with a 3 px edge error gives infinity rather than a large finite ratio.
    // When both are zero the ratio is 1, so 0/0 never surfaces as NaN.
    EXPECT_EQ(edge_centre_ratio(d2, p2, 100, 100), std::make_pair(kInf, 3.0));
    EXPECT_EQ(edge_centre_ratio(d2, d2, 100, 100), std::make_pair(1.0, 0.0));
}

TEST(SearchRecords, TanRmsArcsec) {
    const auto f = camera(radec(30, 40), 5.0, 20, false, 200, 100);
    std::vector<Pixel> px;
    std::vector<Vec3> vec;
    for (double x : {10.0, 90.0, 150.0}) {
        // Direction seen at (x, 40), paired with the pixel moved by (3, 4).
        const double dx = x - f.crpix[0], dy = 40 - f.crpix[1];
        // The offset goes through cd to tangent-plane coordinates, then along east and north from
        // the centre. Normalising that sum gives the direction the camera sees at (x, 40).
        const double xi = f.cd[0][0] * dx + f.cd[0][1] * dy, eta = f.cd[1][0] * dx + f.cd[1][1] * dy;
        Vec3 d{f.t[0] + xi * f.e[0] + eta * f.n[0], f.t[1] + xi * f.e[1] + eta * f.n[1],
               f.t[2] + xi * f.e[2] + eta * f.n[2]};
        const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        vec.push_back({d[0] / l, d[1] / l, d[2] / l});
        // A shift of (3, 4) is 5 px, which at 5"/px makes the expected 25".
        px.push_back({x + 3, 44});
    }
    // The point opposite the centre has no image in a TAN camera. If it were counted instead of
    // skipped, the 25" below would not come out.
    const Vec3 behind{-f.t[0], -f.t[1], -f.t[2]};
    vec.push_back(behind);  // skipped
    px.push_back({0, 0});
    px.push_back({1, 1});  // unpaired
    EXPECT_NEAR(solver::rms_arcsec(f, px, vec), 25.0, 1e-6);
    const std::vector<Vec3> all_behind{behind, behind};
    // With no usable pair the answer is infinity, so a fit that explains nothing cannot pass for
    // one with zero error.
    EXPECT_EQ(solver::rms_arcsec(f, px, all_behind), kInf);
    EXPECT_EQ(solver::rms_arcsec(f, {}, vec), kInf);
}

TEST(SearchRecords, SimilarityFit) {
    using solver::SimilarityFit;
    const std::array<Pixel, 5> img{{{0, 0}, {10, 0}, {3, 7}, {-4, 2}, {6, -5}}};
    // sky = (0.5 + 0.2 i) (x + i y) + (1 - 2 i)
    std::array<std::array<double, 2>, 5> sky{}, mirrored_sky{};
    for (int k = 0; k < 5; ++k) {
        const double x = img[k][0], y = img[k][1];
        // The complex product written out; (10, 0) goes to (6, 0), for example.
        sky[k] = {0.5 * x - 0.2 * y + 1, 0.2 * x + 0.5 * y - 2};
        mirrored_sky[k] = {0.5 * x + 0.2 * y + 1, 0.2 * x - 0.5 * y - 2};  // same map of (x, -y)
    }
    auto f = solver::fit_similarity(img, sky);
    EXPECT_EQ(f.parity, SimilarityFit::kDirect);
    EXPECT_NEAR(f.a, 0.5, 1e-12);
    EXPECT_NEAR(f.b, 0.2, 1e-12);
    EXPECT_NEAR(f.tx, 1, 1e-12);
    EXPECT_NEAR(f.ty, -2, 1e-12);
    EXPECT_NEAR(f.rms, 0, 1e-12);

    // A mirrored fit reports the same a and b as the direct one, because they describe the map
    // after y has been negated. Callers need parity to apply them correctly.
    f = solver::fit_similarity(img, mirrored_sky);
    EXPECT_EQ(f.parity, SimilarityFit::kMirrored);
    EXPECT_NEAR(f.a, 0.5, 1e-12);
    EXPECT_NEAR(f.b, 0.2, 1e-12);
    EXPECT_NEAR(f.rms, 0, 1e-12);

    // Coincident pixels have no spread from which to derive a scale, so the fit has to be refused.
    const std::array<Pixel, 5> same{{{3, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3}}};
    EXPECT_EQ(solver::fit_similarity(same, sky).parity, SimilarityFit::kNoFit);
}

TEST(SearchRecords, BailTest) {
    using solver::kNoRank;
    using solver::should_bail;
    // An hour away, so the clock plays no part in the table below.
    const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    struct Case {
        std::uint64_t best;
        bool exclusive;
        bool bail;
    };
    // The worker asking has rank 2. Without exclusive it gives up only for a better, lower rank.
    // With exclusive another worker's hit at rank 3 is enough too, but its own rank 2 does not
    // stop it, and neither does kNoRank.
    const Case cases[] = {
        {kNoRank, false, false}, {3, false, false}, {2, false, false}, {1, false, true},
        {kNoRank, true, false},  {3, true, true},   {2, true, false},  {1, true, true},
    };
    for (const auto& c : cases) {
        std::atomic<std::uint64_t> best{c.best};
        EXPECT_EQ(should_bail(2, best, c.exclusive, later), c.bail) << c.best << " " << c.exclusive;
    }
    std::atomic<std::uint64_t> none{kNoRank};
    const auto past = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    // Past the deadline it stops even though nobody has found anything.
    EXPECT_TRUE(should_bail(2, none, false, past));
}

TEST(SearchRecords, TangentFrame) {
    using solver::TangentFrame;
    // The input need not be a unit vector. At the pole east has no natural direction, so a fixed
    // pair is expected; east x north still gives the centre.
    const auto pole = TangentFrame::make({0, 0, 5});
    EXPECT_EQ(pole.centre, (Vec3{0, 0, 1}));
    EXPECT_EQ(pole.east, (Vec3{0, 1, 0}));
    EXPECT_EQ(pole.north, (Vec3{-1, 0, 0}));
    // A zero vector falls back to the x axis instead of turning into NaN.
    EXPECT_EQ(TangentFrame::make({0, 0, 0}).centre, (Vec3{1, 0, 0}));

    const auto f = TangentFrame::make(radec(120, -35));
    // East runs parallel to the equator, so it has no z component.
    EXPECT_NEAR(f.east[2], 0, 1e-15);
    EXPECT_GT(f.north[2], 0);  // north points north
    const Vec3 v = radec(121, -34);
    const auto q = f.project(v);
    ASSERT_TRUE(q);
    EXPECT_GT((*q)[0], 0);  // east of the centre
    const Vec3 back = f.unproject((*q)[0], (*q)[1]);
    EXPECT_LT(angle(back, v), 1e-14);
    // The opposite point and one 90 degrees away are both refused: the first would project to a
    // false mirror position, the second to infinity.
    EXPECT_FALSE(f.project({-f.centre[0], -f.centre[1], -f.centre[2]}));
    EXPECT_FALSE(f.project(f.east));
}

TEST(SearchRecords, FisheyeProject) {
    fisheye::FisheyeModel m;
    m.crpix = {500, 400};
    m.axis = {0, 0, 1};
    m.e1 = {1, 0, 0};
    m.e2 = {0, 1, 0};
    m.f = 600;
    m.a3 = 0.05;
    m.tm = 1.5;
    // On the axis the radius is zero and the direction around it is undefined, so this must give
    // crpix and not NaN.
    EXPECT_EQ(solver::fisheye_project(m, m.axis), (std::optional<Pixel>(Pixel{500, 400})));
    const double t = 1.0;
    // The direction has no e1 component, so x stays at 500 while y moves by 600 * 1.05 = 630 px.
    const auto p = solver::fisheye_project(m, {0, std::sin(t), std::cos(t)});
    ASSERT_TRUE(p);
    EXPECT_NEAR((*p)[0], 500, 1e-9);
    EXPECT_NEAR((*p)[1], 400 + 600 * (t + 0.05 * t * t * t), 1e-9);
    // The lens inverts its own projection.
    const auto v = fisheye::pixel_to_vector(m, *p);
    EXPECT_LT(angle(v, {0, std::sin(t), std::cos(t)}), 1e-9);
    // 1.6 rad is outside tm = 1.5, so there is no pixel, although the radius formula would still
    // yield a number.
    EXPECT_FALSE(solver::fisheye_project(m, {std::sin(1.6), 0, std::cos(1.6)}));
}

// The brightest hits come out as a stable sort by magnitude (IEEE total
// order) cut to the count would leave them, ties and signed zeros included.
TEST(SearchRecords, KeepBrightestIsAStableSortCut) {
    std::mt19937_64 rng(9);
    std::uniform_int_distribution<int> mag(0, 12);
    std::vector<index_format::CatalogHit> hits;
    // 200 hits share 13 magnitudes, so ties are plentiful. The star number is the original
    // position, which makes a swap between equal magnitudes visible.
    for (std::uint32_t k = 0; k < 200; ++k) hits.push_back({0, 0, 1, float(mag(rng)) * 0.5f, k});
    hits[7].mag = -0.0f;
    hits[8].mag = 0.0f;
    // Ordinary < is no valid sort order once NaN is present. The total order puts negative NaN
    // first and positive NaN last, and sets -0 before +0.
    hits[9].mag = std::numeric_limits<float>::quiet_NaN();
    hits[10].mag = -std::numeric_limits<float>::quiet_NaN();
    auto sorted = hits;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return numeric::total_less(a.mag, b.mag); });
    // Covers nothing kept, one short of the full list, exactly the full list, and more than there
    // are.
    for (std::size_t keep : {0, 1, 5, 60, 199, 200, 250}) {
        auto got = hits;
        solver::keep_brightest(got, keep);
        ASSERT_EQ(got.size(), std::min(keep, hits.size())) << keep;
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].star, sorted[k].star) << keep << " at " << k;
    }
}

// The magnitude merge of the cone's cells gives the stars, directions and
// order of the whole cone cut by keep_brightest: ties across cells, proper
// motion, cones reaching round the sky, and a cell out of magnitude order
// (which the merge must not trust).
TEST(SearchRecords, BrightestConeStarsIsTheCutCone) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> mag(0, 40);
    std::vector<index_format::IndexStarRecord> stars;
    for (int k = 0; k < 3000; ++k) {
        // Taking asin of a uniform number spreads the stars evenly over the sphere instead of
        // crowding them at the poles.
        auto r = index_files::star_at(360 * u(rng), std::asin(2 * u(rng) - 1) * 180 / std::numbers::pi,
                                      std::int16_t(k % 3 == 0 ? 40 - k % 80 : 0), std::int16_t(k % 5 == 0 ? -25 : 0));
        r.mag_mmag = std::int16_t(4000 + 100 * mag(rng));  // many equal magnitudes
        stars.push_back(r);
    }
    // The stars are sorted before being placed, which the sorted_cells pass relies on for cells in
    // magnitude order.
    std::stable_sort(stars.begin(), stars.end(), [](const auto& a, const auto& b) { return a.mag_mmag < b.mag_mmag; });
    for (bool sorted_cells : {true, false}) {
        index_files::TierSpec t;
        t.fov = 60;
        t.cell_rad = 0.15;
        index_files::place_in_cells(t, stars);
        if (!sorted_cells)
            for (const auto& c : t.cells)
                if (c.count >= 2 && t.stars[c.first].mag_mmag != t.stars[c.first + c.count - 1].mag_mmag) {
                    // Swaps the ends of the first cell whose ends differ. Equal magnitudes would
                    // leave the cell in order and test nothing.
                    std::swap(t.stars[c.first], t.stars[c.first + c.count - 1]);
                    break;
                }
        index_files::TempDir dir;
        index_files::write_file(dir.file("a.vxidx"), index_files::make_file({t}));
        auto index = index_format::open_index(dir.path.string());
        ASSERT_TRUE(index) << index.error();
        const auto blocks = index_format::IndexTier::blocks(*index, 0);
        // The same tier with its directions worked out in advance, as a
        // wide tier's worker holds it.
        std::vector<Vec3> table;
        // One direction per star, in the order of blocks.stars and worked out for 30 years.
        for (const auto& st : blocks.stars) table.push_back(st.unit_vector(30.0));
        auto tabled = blocks;
        tabled.directions = table;
        // Records which epoch the table is for. Even trials ask for year 0, where these directions
        // would be wrong for the moving stars, and the result must still match.
        tabled.directions_years = 30.0;
        const std::array<const index_format::TierBlocks*, 2> views{&blocks, &tabled};
        for (int trial = 0; trial < 40; ++trial) {
            const Vec3 dir_v = numeric::radec_deg_to_vec(360 * u(rng), 180 * u(rng) - 90);
            // Each fourth trial uses 3.2 rad, more than pi, so the cone takes in the whole sky.
            const double radius = trial % 4 == 0 ? 3.2 : 0.05 + 1.8 * u(rng);
            // Each fifth trial keeps nothing; the others keep from 1 up to 241 stars.
            const std::size_t keep = std::size_t(trial % 5 == 0 ? 0 : 1 + 40 * (trial % 7));
            const double years = trial % 2 ? 30.0 : 0.0;
            std::vector<index_format::CatalogHit> want;
            // The reference result comes the slow way: collect the whole cone, then cut it.
            index_format::IndexTier::cone_stars(blocks, dir_v, radius, years, want);
            solver::keep_brightest(want, keep);
            for (const index_format::TierBlocks* b : views) {
                const auto got = solver::brightest_cone_stars(*b, dir_v, radius, years, keep);
                ASSERT_EQ(got.size(), want.size()) << sorted_cells << " " << trial;
                for (std::size_t k = 0; k < got.size(); ++k) {
                    EXPECT_EQ(got[k].star, want[k].star) << sorted_cells << " " << trial << " at " << k;
                    EXPECT_EQ(got[k].mag, want[k].mag);
                    // Compared without a tolerance, so the shortcut has to arrive at exactly the
                    // same direction values as the plain cone query.
                    EXPECT_EQ((std::array{got[k].x, got[k].y, got[k].z}),
                              (std::array{want[k].x, want[k].y, want[k].z}));
                }
            }
        }
    }
}

TEST(SearchRecords, StatsDebugFormAndSwitch) {
    solver::SearchStats s;
    s.subsets = 12;
    s.kd_queries = 3;
    s.kd_hits = 40;
    s.fov_pass = 5;
    s.hypo_stage[1] = 2;
    s.hypo_stage[6] = 1;
    EXPECT_EQ(s.debug(),
              "SearchStats { subsets: 12, kd_queries: 3, kd_hits: 40, fov_pass: 5, hypo_stage: [0, 2, 0, 0, 0, 0, 1] }");
    ::unsetenv("SORVENNA_DEBUG");
    // Unset first because the surrounding environment may have it. Both answers are expected
    // within one process, so the result of the first call cannot be cached.
    EXPECT_FALSE(solver::debug_enabled());
    ::setenv("SORVENNA_DEBUG", "", 1);
    EXPECT_TRUE(solver::debug_enabled());
    ::unsetenv("SORVENNA_DEBUG");
}

// ---- the lookup hypothesis check -------------------------------------------

namespace {

using sorvenna::testing::default_index;

// On a tie the lower tier number wins, since the comparison is strict.
std::size_t tier_near(const index_format::StarIndex& index, double fov) {
    std::size_t best = 0;
    for (std::size_t k = 0; k < index.tier_count(); ++k)
        if (std::fabs(index.tier(k).fov_deg - fov) < std::fabs(index.tier(best).fov_deg - fov)) best = k;
    return best;
}

// A frame of the tier's own stars seen through a TAN camera: its brightest
// 150 stars (0.2 px noise) plus 20 spurious detections, and a hypothesis of
// five bright stars near the middle.
struct Field {
    std::vector<detect::DetectedStar> detections;
    solver::Hypothesis hypothesis;
    fitwcs::TanFrame truth;
    double w = 1200, h = 800;
};

Field make_field(const index_format::TierBlocks& tier, const Vec3& centre, double scale, double rot, bool mirrored) {
    Field f;
    f.truth = camera(centre, scale, rot, mirrored, f.w, f.h);
    std::vector<index_format::CatalogHit> hits;
    // 0.6 of the diagonal is a fifth more than the half-diagonal, and 0.02 rad is added, so the
    // cone reaches past the corners. Stars outside the frame are dropped below.
    index_format::IndexTier::cone_stars(tier, centre, 0.6 * std::hypot(f.w, f.h) * scale * kArcsec + 0.02, 0, hits);
    std::stable_sort(hits.begin(), hits.end(),
                     [](const auto& a, const auto& b) { return numeric::total_less(a.mag, b.mag); });
    std::mt19937_64 rng(11);
    std::normal_distribution<double> noise(0, 0.2);
    std::uniform_real_distribution<double> ux(0, f.w), uy(0, f.h);
    std::vector<Vec3> vectors;
    for (const auto& s : hits) {
        if (f.detections.size() == 150) break;
        const Vec3 v{s.x, s.y, s.z};
        const auto p = f.truth.project(v);
        if (!p || (*p)[0] < 0 || (*p)[0] > f.w || (*p)[1] < 0 || (*p)[1] > f.h) continue;
        // The third value falls by one per star, from 1000 to 851 for the 150th, which keeps
        // detections in order of brightness. Each detection is pushed together with its vector, so
        // the two lists share their index.
        f.detections.push_back({(*p)[0] + noise(rng), (*p)[1] + noise(rng), 1000.0 - double(f.detections.size())});
        vectors.push_back(v);
    }
    // Appended last and without vectors. The selection below runs only as far as vectors.size(),
    // so a spurious detection cannot enter the hypothesis.
    for (int k = 0; k < 20; ++k) f.detections.push_back({ux(rng), uy(rng), 1.0});
    int picked = 0;
    for (std::size_t d = 0; d < vectors.size() && picked < 5; ++d) {
        const auto& s = f.detections[d];
        // A quarter of the half-diagonal, about 180 px, keeps the five stars close to the middle.
        if (std::hypot(s.x - f.w / 2, s.y - f.h / 2) > 0.25 * std::hypot(f.w, f.h) / 2) continue;
        f.hypothesis.pixels[picked] = {s.x, s.y};
        f.hypothesis.detections[picked] = d;
        f.hypothesis.vectors[picked] = vectors[d];
        ++picked;
    }
    // With fewer than five the remaining slots would not be filled, and the stages seen later
    // would mean nothing.
    EXPECT_EQ(picked, 5);
    return f;
}

}  // namespace

TEST(LookupHypothesis, AcceptsTrueFieldsAndRejectsByStage) {
    const auto* index = default_index();
    if (!index) LOOMSTEAD_MISSING("the default index (the default_index target)");
    solver::VerifyParams vp;
    vp.sigma_px = 1.5;
    vp.min_log_odds = 30;
    vp.min_matches = 8;
    vp.star_limit = 250;

    const Vec3 where = radec(150.2, 31.7);
    auto far_hint = [&](std::uint8_t mode, double off_deg, double radius_deg) {
        // The hint moves along the meridian, so off_deg is the true separation from the field
        // centre.
        const Vec3 d = radec(150.2, 31.7 + off_deg);
        return solver::PositionHint{d[0], d[1], d[2], radius_deg * kPi / 180, mode};
    };
    struct Case {
        const char* what;
        double fov_deg;
        bool mirrored;
        int spoil;  // 0 none, 1 a wrong star, 2 a star behind the sky, 3 pixels shrunk 100 times
        solver::PositionHint hint;
        bool accept;
        int stage;
    };
    const solver::PositionHint none{};
    // The stage tells how far a hypothesis got, with 5 for an accepted one. The hint rows bracket
    // the widening: 2.5 deg off with a radius of 1 deg fails when strict and holds when soft,
    // while 6 deg off fails even when soft.
    const Case cases[] = {
        {"narrow", 3.96, false, 0, none, true, 5},
        {"narrow mirrored", 3.96, true, 0, none, true, 5},
        {"wide", 63.4, false, 0, none, true, 5},
        {"wrong star", 3.96, false, 1, none, false, 1},
        {"behind", 3.96, false, 2, none, false, 0},
        {"implausible scale", 3.96, false, 3, none, false, 2},
        {"strict hint misses", 3.96, false, 0, far_hint(solver::PositionHint::kStrict, 2.5, 1.0), false, 3},
        {"strict hint holds", 3.96, false, 0, far_hint(solver::PositionHint::kStrict, 0.5, 1.0), true, 5},
        {"strict hint, mirrored", 3.96, true, 0, far_hint(solver::PositionHint::kStrict, 0.5, 1.0), true, 5},
        {"soft hint widened", 3.96, false, 0, far_hint(solver::PositionHint::kSoft, 2.5, 1.0), true, 5},
        {"soft hint misses", 3.96, false, 0, far_hint(solver::PositionHint::kSoft, 6.0, 1.0), false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto tier = index_format::IndexTier::blocks(*index, tier_near(*index, c.fov_deg));
        const double diag_px = std::hypot(1200.0, 800.0);
        // Makes the diagonal span fov_deg in a TAN projection, where half the diagonal corresponds
        // to tan(fov / 2). That gives about 9.9"/px for 3.96 deg and about 177"/px for 63.4 deg.
        const double scale = 2 * std::tan(c.fov_deg / 2 * kPi / 180) / diag_px / kArcsec;
        Field f = make_field(tier, where, scale, 35, c.mirrored);
        // The new direction is about 1 deg from the centre, while the picked stars lie within
        // about 0.5 deg, so the five pairs no longer fit one similarity.
        if (c.spoil == 1) f.hypothesis.vectors[4] = radec(150.2 + 1.0, 31.7 - 0.6);
        if (c.spoil == 2) f.hypothesis.vectors[2] = {-where[0], -where[1], -where[2]};
        // Shrinking about the centre keeps the shape, so the similarity still fits. The scale,
        // however, becomes 100 times too large, and that is what stage 2 rejects.
        if (c.spoil == 3)
            for (auto& p : f.hypothesis.pixels) p = {600 + (p[0] - 600) / 100, 400 + (p[1] - 400) / 100};
        // A value no row expects, so a call that leaves stage unset fails the comparison.
        std::uint8_t stage = 99;
        const auto r = solver::check_lookup_hypothesis(tier, f.hypothesis, f.detections, f.w, f.h, 0, vp, c.hint, stage);
        EXPECT_EQ(r.has_value(), c.accept);
        EXPECT_EQ(stage, c.stage);
        if (!r) continue;
        // The fitted frame agrees with the camera within a fraction of a pixel.
        EXPECT_LT(angle(r->tan.t, f.truth.t) / (scale * kArcsec), 0.5);
        for (double x : {0.0, 1200.0})
            for (double y : {0.0, 800.0}) {
                const double dx = x - 600, dy = y - 400;
                const double xi = f.truth.cd[0][0] * dx + f.truth.cd[0][1] * dy;
                const double eta = f.truth.cd[1][0] * dx + f.truth.cd[1][1] * dy;
                // Unprojecting with the true camera gives the sky direction of the corner, which
                // the fitted frame must bring back to the same pixel. Corners lie farthest from
                // the centre, so errors in rotation or scale show most there.
                const Vec3 corner = solver::TangentFrame{f.truth.t, f.truth.e, f.truth.n}.unproject(xi, eta);
                const auto p = r->tan.project(corner);
                ASSERT_TRUE(p);
                EXPECT_LT(std::hypot((*p)[0] - x, (*p)[1] - y), 1.0) << x << "," << y;
            }
        EXPECT_GE(r->n_matches, 50u);
        EXPECT_GE(r->n_predicted, r->n_matches);
        // Half a pixel in arcseconds. The noise is 0.2 px on each axis, about 0.28 px in all, so a
        // correct fit stays below this.
        EXPECT_LT(r->rms_arcsec, 0.5 * scale);
        EXPECT_GT(r->log_odds, 300);
        EXPECT_FALSE(r->fisheye);
    }
}
