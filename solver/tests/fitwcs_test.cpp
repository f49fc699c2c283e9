// TAN, radial and SIP fits on synthetic cameras; the card forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "models/fitwcs.hpp"
#include "wcs_fixtures.hpp"

using namespace sorvenna::fitwcs;
using namespace wcs_fixtures;

namespace {

double angle(const Vec3& a, const Vec3& b) {
    const Vec3 c{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    return std::atan2(std::sqrt(dot3(c, c)), dot3(a, b));
}

void expect_frame_near(const TanFrame& got, const TanFrame& want, double rel) {
    const double s = std::sqrt(std::fabs(want.cd[0][0] * want.cd[1][1] - want.cd[0][1] * want.cd[1][0]));
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) EXPECT_NEAR(got.cd[r][c], want.cd[r][c], rel * s) << r << c;
    EXPECT_LT(angle(got.t, want.t), rel * s);
}

}  // namespace

TEST(SolveLinear, SolvesPivotsAndRefusesSingular) {
    std::vector<double> m0, r0;
    auto e = solve_linear(0, m0, r0);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());

    // First pivot is 0: needs a row swap.
    std::vector<double> m{0, 2, 1, 1, 1, 1, 2, 1, 3}, r{5, 6, 13};
    auto x = solve_linear(3, m, r);
    ASSERT_TRUE(x);
    EXPECT_NEAR(0 * (*x)[0] + 2 * (*x)[1] + 1 * (*x)[2], 5, 1e-12);
    EXPECT_NEAR((*x)[0] + (*x)[1] + (*x)[2], 6, 1e-12);
    EXPECT_NEAR(2 * (*x)[0] + (*x)[1] + 3 * (*x)[2], 13, 1e-12);

    std::vector<double> zr{1, 2};
    std::vector<double> zm{1, 0, 3, 0};  // second column all zero
    EXPECT_FALSE(solve_linear(2, zm, zr));
}

// Exact pairs of known cameras are reproduced from a guess a degree away.
TEST(FitTan, RecoversKnownCameras) {
    struct Case {
        const char* name;
        double ra, dec, scale, rot;
        bool mirrored;
    } cases[] = {
        {"general", 83.8, -5.4, 2.1, 17, false},
        {"north pole", 0, 90, 3.5, -40, false},
        {"south pole", 120, -90, 1.2, 75, false},
        {"across RA 0", 359.95, 12, 20, 5, false},
        {"mirrored", 210, 45, 1.5, 120, true},
        {"wide", 10, 30, 60, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Camera cam = make_camera(c.ra, c.dec, c.scale, c.rot, c.mirrored);
        const Pairs p = make_pairs(cam, 60);
        const Vec3 guess = radec(c.ra + 1.0, std::min(c.dec, 89.0) - 0.5);
        const auto f = fit_tan(p.pixels, p.vectors, cam.frame.crpix, cam.frame.rmax, guess);
        ASSERT_TRUE(f);
        expect_frame_near(*f, cam.frame, 1e-5);
        EXPECT_LT(max_projection_error(*f, p), 1e-4);
        EXPECT_EQ(f->crpix, cam.frame.crpix);
        EXPECT_EQ(f->rmax, cam.frame.rmax);
        EXPECT_EQ(f->k1, 0);
        EXPECT_EQ((f->cd[0][0] * f->cd[1][1] - f->cd[0][1] * f->cd[1][0]) < 0, c.mirrored);

        // From the true tangent point the fit does not move it.
        const auto g = fit_tan(p.pixels, p.vectors, cam.frame.crpix, cam.frame.rmax, cam.frame.t);
        ASSERT_TRUE(g);
        EXPECT_LT(angle(g->t, cam.frame.t), 1e-13);
    }
}

TEST(FitTan, PairCountsGuessesAndStarsBehindThePlane) {
    const Camera cam = make_camera(30, 20, 5, 10, false);
    const Pairs p = make_pairs(cam, 3);
    ASSERT_TRUE(fit_tan(p.pixels, p.vectors, cam.frame.crpix, cam.frame.rmax, cam.frame.t));
    EXPECT_LT(max_projection_error(*fit_tan(p.pixels, p.vectors, cam.frame.crpix, cam.frame.rmax, cam.frame.t), p), 1e-6);
    EXPECT_FALSE(fit_tan(std::span(p.pixels).first(2), std::span(p.vectors).first(2), cam.frame.crpix,
                         cam.frame.rmax, cam.frame.t));
    EXPECT_FALSE(fit_tan(p.pixels, std::span(p.vectors).first(2), cam.frame.crpix, cam.frame.rmax,
                         cam.frame.t));

    // A guess 90 degrees or more away leaves every star behind the plane.
    const Vec3 away{-cam.frame.t[0], -cam.frame.t[1], -cam.frame.t[2]};
    EXPECT_FALSE(fit_tan(p.pixels, p.vectors, cam.frame.crpix, cam.frame.rmax, away));

    // A zero guess starts from (1, 0, 0); (0, 0, 5) starts from the pole.
    const Camera c0 = make_camera(0, 0, 5, 0, false);
    const Pairs p0 = make_pairs(c0, 10);
    EXPECT_TRUE(fit_tan(p0.pixels, p0.vectors, c0.frame.crpix, c0.frame.rmax, {0, 0, 0}));
    const Camera cp = make_camera(0, 89.9, 5, 0, false);
    const Pairs pp = make_pairs(cp, 10);
    const auto fp = fit_tan(pp.pixels, pp.vectors, cp.frame.crpix, cp.frame.rmax, {0, 0, 5});
    ASSERT_TRUE(fp);
    EXPECT_LT(angle(fp->t, cp.frame.t), 1e-10);

    Vec3 e, n;
    tangent_basis({0, 0, 1}, e, n);
    EXPECT_EQ(e, (Vec3{0, 1, 0}));
    EXPECT_NEAR(n[0], -1, 1e-15);
}

TEST(TanFrame, DistortInvertsTheRadialModel) {
    Camera cam = make_camera(10, 10, 5, 0, false);
    TanFrame f = cam.frame;
    const Pixel p{1400.25, 77.5};
    EXPECT_EQ(f.distort(p), p);  // no radial terms: exact
    f.k1 = -0.08;
    f.k2 = 0.02;
    f.k3 = -0.004;
    EXPECT_EQ(f.distort(f.crpix), f.crpix);
    // distort is the inverse of p_ideal = crpix + g F(rho).
    const Pixel m = f.distort(p);
    const double gx = m[0] - f.crpix[0], gy = m[1] - f.crpix[1];
    const double r2 = (gx * gx + gy * gy) / (f.rmax * f.rmax);
    const double F = 1 + f.k1 * r2 + f.k2 * r2 * r2 + f.k3 * r2 * r2 * r2;
    EXPECT_NEAR(f.crpix[0] + gx * F, p[0], 1e-7);
    EXPECT_NEAR(f.crpix[1] + gy * F, p[1], 1e-7);
    // Behind the plane: no pixel.
    EXPECT_FALSE(f.project({-f.t[0], -f.t[1], -f.t[2]}));

    // Strong terms, where plain fixed-point steps contract too slowly (a
    // barrel lens towards its corners) or oscillate (pincushion near the
    // turn of the law): still the inverse, on the rising branch.
    struct Case {
        double k1, k2, k3, rho_ideal;
    };
    for (const Case& c : {Case{0.16, -0.05, 0.17, 1.2}, Case{0.3, 0.2, 0.1, 1.6}, Case{-0.3, 0, 0, 0.69}}) {
        f.k1 = c.k1;
        f.k2 = c.k2;
        f.k3 = c.k3;
        const Pixel q{f.crpix[0] + 0.6 * c.rho_ideal * f.rmax, f.crpix[1] - 0.8 * c.rho_ideal * f.rmax};
        const Pixel d = f.distort(q);
        const double ux = d[0] - f.crpix[0], uy = d[1] - f.crpix[1];
        const double u2 = (ux * ux + uy * uy) / (f.rmax * f.rmax);
        const double G = 1 + c.k1 * u2 + c.k2 * u2 * u2 + c.k3 * u2 * u2 * u2;
        EXPECT_NEAR(f.crpix[0] + ux * G, q[0], 1e-6) << c.k1;
        EXPECT_NEAR(f.crpix[1] + uy * G, q[1], 1e-6) << c.k1;
        EXPECT_GT(1 + 3 * c.k1 * u2 + 5 * c.k2 * u2 * u2 + 7 * c.k3 * u2 * u2 * u2, 0) << c.k1;
    }
}

// TAN + k1..k3 through fit_tan, fit_radial and refine_tan.
TEST(FitRadial, RecoversRadialTermsAndRefineSharpensThem) {
    Camera cam = make_camera(150, -30, 8, 33, false);
    cam.frame.k1 = -0.06;
    cam.frame.k2 = 0.015;
    cam.frame.k3 = -0.003;
    const Pairs p = make_pairs(cam, 300);
    auto f = fit_tan(p.pixels, p.vectors, cam.frame.crpix, cam.frame.rmax, radec(150.2, -30.1));
    ASSERT_TRUE(f);
    const double tan_only = max_projection_error(*f, p);
    EXPECT_GT(tan_only, 1.0);
    fit_radial(*f, p.pixels, p.vectors);
    const double radial = max_projection_error(*f, p);
    EXPECT_LT(radial, 0.2 * tan_only);
    refine_tan(*f, p.pixels, p.vectors);
    EXPECT_LT(max_projection_error(*f, p), 1e-3);
    EXPECT_NEAR(f->k1, cam.frame.k1, 2e-4);
    EXPECT_NEAR(f->k2, cam.frame.k2, 5e-4);
    EXPECT_NEAR(f->k3, cam.frame.k3, 5e-4);
}

TEST(FitRadial, ExactTanGivesZeroTermsAndTooLittleDataChangesNothing) {
    const Camera cam = make_camera(40, 60, 3, -12, true);
    const Pairs p = make_pairs(cam, 80);
    TanFrame f = *fit_tan(p.pixels, p.vectors, cam.frame.crpix, cam.frame.rmax, cam.frame.t);
    fit_radial(f, p.pixels, p.vectors);
    EXPECT_NEAR(f.k1, 0, 1e-9);
    EXPECT_NEAR(f.k2, 0, 1e-9);
    EXPECT_NEAR(f.k3, 0, 1e-9);
    EXPECT_LT(max_projection_error(f, p), 1e-6);

    auto same = [](const TanFrame& a, const TanFrame& b) {
        return a.cd == b.cd && a.cd_inv == b.cd_inv && a.t == b.t && a.e == b.e && a.n == b.n &&
               a.k1 == b.k1 && a.k2 == b.k2 && a.k3 == b.k3 && a.crpix == b.crpix && a.rmax == b.rmax;
    };
    Camera rc = cam;
    rc.frame.k1 = -0.05;
    const Pairs rp = make_pairs(rc, 100);
    const TanFrame start = *fit_tan(rp.pixels, rp.vectors, rc.frame.crpix, rc.frame.rmax, rc.frame.t);
    TanFrame g = start;
    fit_radial(g, std::span(rp.pixels).first(kHeldOutMinPairs - 1), std::span(rp.vectors).first(kHeldOutMinPairs - 1));
    EXPECT_TRUE(same(g, start));
    refine_tan(g, std::span(rp.pixels).first(29), std::span(rp.vectors).first(29));
    EXPECT_TRUE(same(g, start));

    // All stars within a narrow ring: span below 0.15 rmax, nothing changes.
    Pairs ring;
    for (int i = 0; i < 40; ++i) {
        const double a = i * 0.157, r = (0.5 + 0.003 * (i % 10)) * rc.frame.rmax;
        const Pixel px{rc.frame.crpix[0] + r * std::cos(a), rc.frame.crpix[1] + r * std::sin(a)};
        ring.pixels.push_back(px);
        ring.vectors.push_back(rc.vector_at(px));
    }
    g = start;
    fit_radial(g, ring.pixels, ring.vectors);
    EXPECT_TRUE(same(g, start));
}

// Largest distance at the four corner pixels between where the camera puts
// its sky and where the fitted frame does.
double corner_error(const TanFrame& f, const Camera& cam) {
    double worst = 0;
    for (double x : {0.0, cam.width - 1})
        for (double y : {0.0, cam.height - 1}) {
            const auto q = f.project(cam.vector_at({x, y}));
            worst = std::max(worst, q ? std::hypot((*q)[0] - x, (*q)[1] - y) : INFINITY);
        }
    return worst;
}

// Pairs with 0.3 px noise whose stars lie within `reach` (a share of rmax)
// of the frame centre.
Pairs pairs_within(const Camera& cam, std::size_t n, double reach, unsigned seed) {
    Pairs all = make_pairs(cam, 4 * n, 0.3, seed), out;
    for (std::size_t i = 0; i < all.pixels.size() && out.pixels.size() < n; ++i) {
        const double r = std::hypot(all.pixels[i][0] - cam.frame.crpix[0], all.pixels[i][1] - cam.frame.crpix[1]);
        if (r > reach * cam.frame.rmax) continue;
        out.pixels.push_back(all.pixels[i]);
        out.vectors.push_back(all.vectors[i]);
    }
    return out;
}

// Radial terms stay only when they predict stars they were not fitted to:
// terms fitted to centroid noise would swing the corners that no star
// holds, while a real lens is still found.
TEST(FitRadial, KeepsOnlyTermsThatPredictUnseenStars) {
    struct Case {
        double corner_shift_px;  // the camera's radial distortion at the corners
        std::size_t n;
        double reach;     // stars within this share of rmax
        double max_corner_px;
        const char* why;
        std::size_t mismatched_every = 0;  // every k-th pair 3 px off, as a blend or a wrong match
    };
    const Case cases[] = {
        {0, 60, 0.7, 0.5, "no lens, stars short of the corners: no terms fitted to the noise"},
        {0, 200, 0.9, 0.5, "no lens, many stars"},
        {2.5, 150, 1.0, 1.0, "barrel of 2.5 px at the corners is found"},
        {-3, 80, 0.85, 1.0, "pincushion of 3 px, stars short of the corners"},
        {1.0, 120, 0.9, 1.0, "a 1 px lens"},
        // 14 noisy stars hold the TAN part itself only to about a pixel at
        // the corners; the lens must still be found, and no term fitted to
        // the noise.
        {0, 14, 0.9, 0.8, "no lens, 14 stars (each held out once)"},
        {-3, 14, 0.9, 1.5, "pincushion of 3 px from 14 stars"},
        {0, 20, 0.95, 0.5, "no lens, 20 stars reaching the corners"},
        // Pairs 3 px off weigh on the held-out RMS of both models alike and
        // would hide the lens's gain; the comparison leaves them out.
        {2.5, 100, 0.85, 1.0, "barrel of 2.5 px beside one pair in 12 mismatched", 12},
        {0, 100, 0.85, 0.5, "no lens, one pair in 12 mismatched", 12},
    };
    for (const Case& c : cases) {
        for (unsigned seed : {3u, 8u, 21u}) {
            Camera cam = make_camera(100, 20, 6, 25, seed % 2 == 1);
            // k1 acts on the radius in units of rmax; the corners lie at 1.
            cam.frame.k1 = -c.corner_shift_px / cam.frame.rmax;
            Pairs p = pairs_within(cam, c.n, c.reach, seed);
            for (std::size_t i = 0; c.mismatched_every && i < p.pixels.size(); i += c.mismatched_every) {
                const double a = 2.4 * double(i) + seed;
                p.pixels[i][0] += 3 * std::cos(a);
                p.pixels[i][1] += 3 * std::sin(a);
            }
            auto f = fit_tan(p.pixels, p.vectors, cam.frame.crpix, cam.frame.rmax, cam.frame.t);
            ASSERT_TRUE(f);
            fit_radial(*f, p.pixels, p.vectors);
            EXPECT_LT(corner_error(*f, cam), c.max_corner_px) << c.why << ", seed " << seed;
            if (c.corner_shift_px == 0) EXPECT_EQ(f->k2, 0.0) << c.why;  // at most the first term
            if (std::fabs(c.corner_shift_px) >= 2.5) EXPECT_NE(f->k1, 0.0) << c.why;
        }
    }
}

// Twenty stars and a 2.5 px barrel, over many frames: with the relative
// scale errors of the stars near the centre weighed as much as those near
// the corners, k1 scatters by its own size, the hold-out refuses it and 19
// of 60 frames end beyond 1 px at a corner; fitted to the radial errors in
// pixels, 11 do.
TEST(FitRadial, FewStarsFindTheLensInMostFrames) {
    int over = 0;
    for (unsigned seed = 100; seed < 160; ++seed) {
        Camera cam = make_camera(100, 20, 6, 25, seed % 2 == 1);
        cam.frame.k1 = -2.5 / cam.frame.rmax;
        const Pairs p = pairs_within(cam, 20, 0.95, seed);
        auto f = fit_tan(p.pixels, p.vectors, cam.frame.crpix, cam.frame.rmax, cam.frame.t);
        ASSERT_TRUE(f);
        fit_radial(*f, p.pixels, p.vectors);
        if (corner_error(*f, cam) > 1.0) ++over;
    }
    EXPECT_LE(over, 14);
}

// A 70 degree field through a barrel lens (x_d = x_n (1 + K n^2), n the
// tangent of the angle off the axis) beside a non-radial wobble of a few
// pixels that no radial term takes up: every term the lens needs towards
// the corners is kept.
TEST(FitRadial, WideBarrelLensKeepsItsTermsBesideAWobble) {
    Camera cam = make_camera(210, 35, 144, 12, false);  // f = 1428 px: 70 degrees across 2000 px
    const double f = 1 / (144 / 206264.806);
    const double K = -0.25;
    // Measured offset -> ideal offset: invert r_d = r (1 + K (r / f)^2) for r.
    auto ideal_of = [f, K](double u, double v) {
        const double rd = std::hypot(u, v);
        double r = rd;
        for (int i = 0; i < 60; ++i) r = rd / (1 + K * (r / f) * (r / f));
        const double s = rd > 0 ? r / rd : 1;
        return std::pair{u * s, v * s};
    };
    auto wobble = [](double u, double v) { return std::pair{3 * std::sin(u / 350), 3 * std::cos(v / 260)}; };
    cam.extra = [&](double u, double v) {
        const auto [iu, iv] = ideal_of(u, v);
        const auto [wu, wv] = wobble(u, v);
        return std::pair{iu - u + wu, iv - v + wv};
    };
    const Pairs p = make_pairs(cam, 400, 0.3, 5);
    auto fit = fit_tan(p.pixels, p.vectors, cam.frame.crpix, cam.frame.rmax, cam.frame.t);
    ASSERT_TRUE(fit);
    fit_radial(*fit, p.pixels, p.vectors);
    EXPECT_NE(fit->k3, 0.0);
    // Against the lens alone, the fitted frame holds the corners within
    // the wobble's reach.
    Camera lens = cam;
    lens.extra = [&](double u, double v) {
        const auto [iu, iv] = ideal_of(u, v);
        return std::pair{iu - u, iv - v};
    };
    EXPECT_LT(corner_error(*fit, lens), 4.0);
}

TEST(FitPoly2d, RecoversPlainPowersAndRefusesBadInput) {
    const auto terms = sip_terms(3);
    ASSERT_EQ(terms.size(), 10u);
    EXPECT_EQ(terms[1], (std::pair<unsigned, unsigned>{1, 0}));
    EXPECT_EQ(terms[2], (std::pair<unsigned, unsigned>{0, 1}));
    EXPECT_EQ(terms[6], (std::pair<unsigned, unsigned>{3, 0}));
    std::vector<std::array<double, 2>> pts;
    std::vector<double> vals;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-700, 900);
    for (int i = 0; i < 50; ++i) {
        const double x = u(rng), y = u(rng) * 0.6;
        pts.push_back({x, y});
        vals.push_back(0.5 - 1e-3 * x + 2e-3 * y + 3e-7 * x * y - 4e-9 * x * x * x + 1e-9 * y * y * y);
    }
    const auto c = fit_poly2d(pts, vals, terms);
    ASSERT_TRUE(c);
    const double want[10] = {0.5, -1e-3, 2e-3, 0, 3e-7, 0, -4e-9, 0, 0, 1e-9};
    for (int k = 0; k < 10; ++k) EXPECT_NEAR((*c)[k], want[k], 1e-12 + 1e-9 * std::fabs(want[k])) << k;

    EXPECT_FALSE(fit_poly2d(std::span(pts).first(9), vals, terms));  // more terms than points
    EXPECT_FALSE(fit_poly2d(pts, std::span(vals).first(49), terms));
    const std::pair<unsigned, unsigned> deg6[] = {{0, 0}, {6, 0}};
    EXPECT_FALSE(fit_poly2d(pts, vals, deg6));
    auto bad = pts;
    bad[4][1] = NAN;
    EXPECT_FALSE(fit_poly2d(bad, vals, terms));
    std::vector<std::array<double, 2>> line(50, {1.0, 2.0});  // degenerate
    EXPECT_FALSE(fit_poly2d(line, vals, terms));
}

namespace {

// Cubic distortion of the measured offset: ideal = measured + poly(measured).
std::pair<double, double> cubic(double u, double v) {
    return {3e-9 * u * u * u - 2e-9 * u * v * v + 4e-7 * u * v, 2e-9 * v * v * v + 1.5e-9 * u * u * v - 3e-7 * u * u};
}

}  // namespace

TEST(FitSip, OrdersCountsAndExactTables) {
    Camera cam = make_camera(100, 20, 4, 25, false);
    const Pairs tanp = make_pairs(cam, 200);
    const TanFrame& f = cam.frame;
    for (auto [asked, got] : {std::pair{1u, 2u}, {0u, 2u}, {3u, 3u}, {9u, 5u}}) {
        const auto s = fit_sip(f, tanp.pixels, tanp.vectors, asked);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->order, got);
        for (int p = 0; p < 6; ++p)
            for (int q = 0; q < 6; ++q) {
                EXPECT_NEAR(s->a[p][q], 0, 1e-9) << p << q;
                EXPECT_NEAR(s->bp[p][q], 0, 1e-9) << p << q;
            }
    }
    EXPECT_FALSE(fit_sip(f, std::span(tanp.pixels).first(23), std::span(tanp.vectors).first(23), 2));
    EXPECT_TRUE(fit_sip(f, std::span(tanp.pixels).first(24), std::span(tanp.vectors).first(24), 2));
    EXPECT_FALSE(fit_sip(f, std::span(tanp.pixels).first(68), std::span(tanp.vectors).first(68), 5));

    cam.extra = cubic;
    const Pairs cp = make_pairs(cam, 200);
    const auto s = fit_sip(f, cp.pixels, cp.vectors, 3);
    ASSERT_TRUE(s);
    const auto ref = [](double a, double b) { return std::fabs(a - b) < 1e-13 + 1e-7 * std::fabs(b); };
    EXPECT_TRUE(ref(s->a[3][0], 3e-9));
    EXPECT_TRUE(ref(s->a[1][2], -2e-9));
    EXPECT_TRUE(ref(s->a[1][1], 4e-7));
    EXPECT_TRUE(ref(s->b[0][3], 2e-9));
    EXPECT_TRUE(ref(s->b[2][1], 1.5e-9));
    EXPECT_TRUE(ref(s->b[2][0], -3e-7));
    EXPECT_NEAR(s->a[0][0], 0, 1e-8);
    // Forward then inverse comes back.
    const auto [U, V] = s->apply(600, -400);
    const auto [u, v] = s->invert(U, V);
    EXPECT_NEAR(u, 600, 1e-8);
    EXPECT_NEAR(v, -400, 1e-8);
}

// A strong barrel SIP, ideal = measured (1 + k r^2), with no inverse tables:
// where the forward slope passes 2 a fixed-point step overshoots more each
// time; the inverse must still come back to the measured offset.
TEST(SipFit, InverseComesBackWhereTheForwardSlopeExceedsTwo) {
    SipPolynomials s;
    s.order = 3;
    const double k = 1e-6;  // slope 1 + 3 k r^2: 2.5 at r = 707 px
    s.a[3][0] = s.a[1][2] = k;
    s.b[2][1] = s.b[0][3] = k;
    for (const Pixel p : {Pixel{100, -50}, Pixel{600, 300}, Pixel{-300, 900}, Pixel{1000, 0}}) {
        const auto [U, V] = s.apply(p[0], p[1]);
        const auto [u, v] = s.invert(U, V);
        EXPECT_NEAR(u, p[0], 1e-7) << p[0] << "," << p[1];
        EXPECT_NEAR(v, p[1], 1e-7) << p[0] << "," << p[1];
    }
}

// SIP stays only when the five-fold hold-out test says it predicts unseen stars.
TEST(SipHoldout, KeepsRealDistortionRefusesNoise) {
    Camera cam = make_camera(250, -60, 3, 70, false);
    cam.extra = cubic;
    const Pairs p = make_pairs(cam, 300, 0.1, 11);
    const TanFrame f = *fit_tan(p.pixels, p.vectors, cam.frame.crpix, cam.frame.rmax, cam.frame.t);
    EXPECT_TRUE(sip_holdout_check(f, p.pixels, p.vectors, 3));
    const auto cand = fit_sip(f, p.pixels, p.vectors, 3);
    ASSERT_TRUE(cand);
    EXPECT_TRUE(keep_sip_if_validated(cand, f, p.pixels, p.vectors, 3));
    EXPECT_FALSE(keep_sip_if_validated(std::nullopt, f, p.pixels, p.vectors, 3));

    // Pure TAN with measurement noise: SIP only fits the noise.
    const Camera plain = make_camera(250, -60, 3, 70, false);
    const Pairs noisy = make_pairs(plain, 120, 0.5, 5);
    const TanFrame g = *fit_tan(noisy.pixels, noisy.vectors, plain.frame.crpix, plain.frame.rmax, plain.frame.t);
    for (unsigned o = 2; o <= 5; ++o) {
        EXPECT_FALSE(sip_holdout_check(g, noisy.pixels, noisy.vectors, o)) << o;
        EXPECT_FALSE(keep_sip_if_validated(fit_sip(g, noisy.pixels, noisy.vectors, o), g, noisy.pixels,
                                           noisy.vectors, o));
    }

    // 20 pairs leave 16 per training set, too few for any order.
    for (unsigned o = 2; o <= 5; ++o)
        EXPECT_FALSE(sip_holdout_check(f, std::span(p.pixels).first(20), std::span(p.vectors).first(20), o));
    EXPECT_FALSE(sip_holdout_check(f, p.pixels, std::span(p.vectors).first(299), 3));
    // An exact base model leaves nothing to improve.
    const Pairs exact = make_pairs(plain, 100);
    EXPECT_FALSE(sip_holdout_check(plain.frame, exact.pixels, exact.vectors, 3));
}

// The outer test: a SIP fitted inside the outermost stars must predict them.
TEST(SipHoldout, OuterStarsMustConfirmTheSip) {
    Camera cam = make_camera(250, -60, 3, 70, false);
    cam.extra = cubic;
    const Pairs p = make_pairs(cam, 300, 0.1, 11);
    const TanFrame f = *fit_tan(p.pixels, p.vectors, cam.frame.crpix, cam.frame.rmax, cam.frame.t);
    EXPECT_TRUE(sip_outer_check(f, p.pixels, p.vectors, 3)) << "a distortion over the whole frame";

    // A distortion that lives near the centre only (a local bump of 2 px):
    // a polynomial fitted inside swings at the outer stars.
    Camera bump = make_camera(250, -60, 3, 70, false);
    bump.extra = [&](double u, double v) {
        const double r2 = (u * u + v * v) / (0.3 * 0.3 * bump.frame.rmax * bump.frame.rmax);
        const double g = 2.0 * std::exp(-r2);
        return std::pair{g * u / bump.frame.rmax * 3, -g * v / bump.frame.rmax * 3};
    };
    const Pairs b = make_pairs(bump, 300, 0.3, 4);
    const TanFrame fb = *fit_tan(b.pixels, b.vectors, bump.frame.crpix, bump.frame.rmax, bump.frame.t);
    EXPECT_FALSE(sip_outer_check(fb, b.pixels, b.vectors, 3));
    EXPECT_FALSE(keep_sip_if_validated(fit_sip(fb, b.pixels, b.vectors, 3), fb, b.pixels, b.vectors, 3));

    // Noise only, and too few pairs.
    const Camera plain = make_camera(250, -60, 3, 70, false);
    const Pairs noisy = make_pairs(plain, 120, 0.5, 5);
    const TanFrame g = *fit_tan(noisy.pixels, noisy.vectors, plain.frame.crpix, plain.frame.rmax, plain.frame.t);
    EXPECT_FALSE(sip_outer_check(g, noisy.pixels, noisy.vectors, 3));
    EXPECT_FALSE(sip_outer_check(f, std::span(p.pixels).first(19), std::span(p.vectors).first(19), 3));
}

TEST(SipHoldout, DebugLineNamesTheVerdict) {
    Camera cam = make_camera(250, -60, 3, 70, false);
    cam.extra = cubic;
    const Pairs p = make_pairs(cam, 100, 0.1, 11);
    const TanFrame f = *fit_tan(p.pixels, p.vectors, cam.frame.crpix, cam.frame.rmax, cam.frame.t);
    setenv("SORVENNA_SIP_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    const bool ok = sip_holdout_check(f, p.pixels, p.vectors, 3);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("SORVENNA_SIP_DEBUG");
    EXPECT_TRUE(ok);
    EXPECT_EQ(err.rfind("[sip] order 3 cross-validation on 100 held-out stars: base ", 0), 0u) << err;
    EXPECT_NE(err.find("-> native (rms clause pass: "), std::string::npos) << err;
}

TEST(WcsCards, NumberFormsAndCardOrder) {
    EXPECT_EQ(exponent_form(-0.00025, 12), "-2.500000000000E-4");
    EXPECT_EQ(exponent_form(0, 12), "0.000000000000E0");
    EXPECT_EQ(exponent_form(12345.678, 10), "1.2345678000E4");
    EXPECT_EQ(exponent_form(1e-100, 3), "1.000E-100");
    EXPECT_EQ(fixed_form(1024.5, 4), "1024.5000");

    Camera cam = make_camera(-10, 25, 2, 0, false, 2048, 1536);
    cam.frame.crpix = {1023.5, 767.5};
    auto cards = wcs_cards(cam.frame, std::nullopt);
    ASSERT_EQ(cards.size(), 12u);
    const char* keys[] = {"CTYPE1", "CTYPE2", "CUNIT1", "CUNIT2", "CRVAL1", "CRVAL2",
                          "CRPIX1", "CRPIX2", "CD1_1",  "CD1_2",  "CD2_1",  "CD2_2"};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(cards[i].key, keys[i]);
    EXPECT_EQ(cards[0].value, "'RA---TAN'");
    EXPECT_EQ(cards[1].value, "'DEC--TAN'");
    EXPECT_EQ(cards[2].value, "'deg'");
    EXPECT_EQ(cards[4].value, "350.000000000");
    EXPECT_EQ(cards[5].value, "25.000000000");
    EXPECT_EQ(cards[6].value, "1024.5000");
    EXPECT_EQ(cards[7].value, "768.5000");
    EXPECT_EQ(cards[6].comment, "Reference pixel X (1-based)");
    EXPECT_EQ(cards[8].value, exponent_form(-2.0 / 3600, 12));
    EXPECT_EQ(cards[9].value, "0.000000000000E0");

    SipPolynomials s;
    s.order = 3;
    s.a[2][0] = 1e-6;
    s.b[0][2] = -2e-6;
    s.ap[2][0] = -1e-6;
    s.a[1][0] = 5e-8;
    s.bp[0][0] = NAN;
    cards = wcs_cards(cam.frame, s);
    EXPECT_EQ(cards[0].value, "'RA---TAN-SIP'");
    EXPECT_EQ(cards[1].value, "'DEC--TAN-SIP'");
    std::vector<std::string> rest;
    for (std::size_t i = 12; i < cards.size(); ++i) rest.push_back(cards[i].key + "=" + cards[i].value);
    // Order: p = 0..o, q = 0..o - p, tables A, B, AP, BP within one (p, q).
    EXPECT_EQ(rest, (std::vector<std::string>{"A_ORDER=3", "B_ORDER=3", "AP_ORDER=3", "BP_ORDER=3",
                                              "BP_0_0=nan", "B_0_2=-2.0000000000E-6",
                                              "A_1_0=5.0000000000E-8", "A_2_0=1.0000000000E-6",
                                              "AP_2_0=-1.0000000000E-6"}));
    EXPECT_EQ(cards[12].comment, "SIP forward order");
    EXPECT_EQ(cards[14].comment, "SIP inverse order");
}

TEST(ProjectToPixels, TanAndFisheyeWithHolesKeptInPlace) {
    const Camera cam = make_camera(0, 0, 10, 0, false);
    const Vec3 behind{-1, 0, 0};
    const Vec3 vs[] = {cam.frame.t, behind, radec(0.5, 0.2)};
    auto px = project_to_pixels(vs, std::nullopt, cam.frame);
    ASSERT_EQ(px.size(), 3u);
    EXPECT_NEAR(px[0][0], cam.frame.crpix[0], 1e-9);
    EXPECT_TRUE(std::isnan(px[1][0]) && std::isnan(px[1][1]));
    EXPECT_TRUE(std::isfinite(px[2][0]));

    sorvenna::fisheye::FisheyeModel fe;
    fe.crpix = {500, 400};
    fe.axis = {1, 0, 0};
    fe.e1 = {0, 1, 0};
    fe.e2 = {0, 0, 1};
    fe.f = 300;
    fe.a3 = -0.02;
    fe.tm = 1.6;
    const Vec3 fv[] = {fe.axis, {-1, 0, 0}, radec(30, 0)};
    px = project_to_pixels(fv, fe, cam.frame);
    EXPECT_EQ(px[0], fe.crpix);
    EXPECT_TRUE(std::isnan(px[1][0]));
    const double th = 30 * kDeg;
    EXPECT_NEAR(px[2][0], 500 + 300 * (th - 0.02 * th * th * th), 1e-9);
    EXPECT_NEAR(px[2][1], 400, 1e-9);
    // The pixel maps back to the direction.
    const Vec3 back = sorvenna::fisheye::pixel_to_vector(fe, px[2]);
    EXPECT_LT(angle(back, fv[2]), 1e-12);
}

TEST(TanFrame, FromFitOfALensRecord) {
    sorvenna::fisheye::FisheyeModel lens;
    lens.crpix = {320, 240};
    lens.axis = {0, 0, 2};  // normalised by the frame
    lens.e1 = {0, -1, 0};
    lens.e2 = {1, 0, 0};
    lens.f = 500;
    const TanFrame f = TanFrame::from_fisheye(lens, 400);
    EXPECT_EQ(f.t, (Vec3{0, 0, 1}));
    EXPECT_EQ(f.e, (Vec3{0, 1, 0}));  // at the pole
    EXPECT_EQ(f.crpix, lens.crpix);
    EXPECT_EQ(f.rmax, 400);
    // north = t x east = (-1, 0, 0): CD = (1/f) [[e1.east, e2.east], [e1.north, e2.north]].
    EXPECT_NEAR(f.cd[0][0], -1.0 / 500, 1e-15);
    EXPECT_NEAR(f.cd[0][1], 0, 1e-15);
    EXPECT_NEAR(f.cd[1][0], 0, 1e-15);
    EXPECT_NEAR(f.cd[1][1], -1.0 / 500, 1e-15);
    EXPECT_NEAR(f.cd_inv[0][0], -500, 1e-9);
    // Near the axis the frame and the lens agree to first order.
    lens.axis = {0, 0, 1};
    const Vec3 v = sorvenna::fisheye::pixel_to_vector(lens, {321, 240});
    const auto px = f.project(v);
    ASSERT_TRUE(px);
    EXPECT_NEAR((*px)[0], 321, 1e-5);
    EXPECT_NEAR((*px)[1], 240, 1e-5);
}
