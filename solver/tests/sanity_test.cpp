// Refusal of solutions that describe no physical camera.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>

#include "search/internal.hpp"

namespace {

using namespace sorvenna;
using solver::Solution;

// NaN compares false with each bound, so a plain range test such as dec > 90 would let it through.
// The NaN and infinity rows show that finiteness is tested in its own right.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = std::numbers::pi;

// A plain TAN solution of a 600 x 400 frame at 2"/px that passes every check.
Solution tan_solution() {
    Solution s;
    s.crval = {10, 20};
    s.scale_arcsec_px = 2;
    // The CD matrix is in degrees per pixel while scale_arcsec_px is in arcseconds: 2 / 3600 =
    // 0.000556. The two are separate fields, so a row can spoil one and leave the other sound.
    const double d = 2.0 / 3600;
    s.cd = {{{-d, 0}, {0, d}}};
    // The middle of the frame with pixel centres counted from zero: (600 - 1) / 2 and (400 - 1) /
    // 2.
    s.crpix = {299.5, 199.5};
    s.width = 600;
    s.height = 400;
    s.rms_arcsec = 1;
    return s;
}

// A cylinder panorama whose azimuth domain covers only the middle of the frame.
cylinder::CylinderModel narrow_cylinder() {
    cylinder::CylinderModel m;
    m.crpix = {299.5, 199.5};
    // At 0.001 rad/px the azimuth limits of ±0.1 reach 100 px either side of crpix, while the
    // frame extends about 300 px. The altitude limits of ±0.5 reach 500 px, well beyond the top
    // and bottom.
    m.s_az = m.s_alt = 0.001;
    m.az_min = -0.1;
    m.az_max = 0.1;
    m.alt_min = -0.5;
    m.alt_max = 0.5;
    return m;
}

// Folds both outcomes into one string, so a table row needs a single expected text. error() is
// read only when the result holds no value, as std::expected requires.
std::string refusal(const Solution& s) {
    const auto r = s.sanity_check();
    return r ? std::string("passes") : r.error();
}

// The same folding for the bare results of cylinder_sanity and fisheye_sanity, which are called
// without a Solution around them.
std::string refusal(const std::expected<void, std::string>& r) { return r ? std::string("passes") : r.error(); }

}  // namespace

// Rows with several faults pin the order of the tests, because the first failure supplies the
// message. "no width" also has a scale of -1, yet the geometry is what gets reported; "rms before
// cd" has a NaN in the CD matrix, yet the RMS is named.
TEST(SanityCheck, FieldTestsInOrder) {
    struct Case {
        const char* what;
        std::function<void(Solution&)> edit;
        std::string want;  // the whole text, or its beginning when it ends in "..."
    };
    // The limits are worked out by hand. "hemisphere": 3600 px * 180" / 3600 = 180 deg, so
    // reaching the limit exactly is already refused. "singular": 1*4 - 2*2 = 0. "tiny determinant"
    // is 1e-18 and passes, so a small determinant alone is no ground for refusal. "residual": 722"
    // / 2"/px = 361 px, just above the half-diagonal 0.5 * hypot(600, 400) = 360.6 px.
    const Case cases[] = {
        {"valid", [](Solution&) {}, "passes"},
        {"ra and dec", [](Solution& s) { s.crval = {kNaN, kNaN}; },
         "refused: RA is NaN, which is not a finite number - the fit did not converge to a describable camera "
         "model"},
        {"dec only", [](Solution& s) { s.crval[1] = -kInf; }, "refused: Dec is -inf, ..."},
        {"rms before cd", [](Solution& s) { s.rms_arcsec = kInf, s.cd[0][1] = kNaN; },
         "refused: residual RMS is inf, ..."},
        {"cd entry", [](Solution& s) { s.cd[0][1] = kNaN; }, "refused: CD1_2 is NaN, ..."},
        {"crpix", [](Solution& s) { s.crpix[1] = kInf; }, "refused: CRPIX2 is inf, ..."},
        {"pole", [](Solution& s) { s.crval[1] = 90; }, "passes"},
        {"past pole", [](Solution& s) { s.crval[1] = 90.0001; },
         "refused: reference declination 90.0001 deg lies off the sphere - declination is a latitude and "
         "cannot exceed ±90 deg"},
        {"no width", [](Solution& s) { s.width = 0, s.height = 600, s.scale_arcsec_px = -1; },
         "refused: frame geometry 0x600 px has no area"},
        {"scale", [](Solution& s) { s.scale_arcsec_px = -0.5; },
         "refused: plate scale -0.500000\"/px is not positive - a pixel cannot subtend zero or negative angle"},
        {"hemisphere", [](Solution& s) { s.width = 3600, s.height = 1800, s.scale_arcsec_px = 180; },
         "refused: implied field 180.0 deg x 90.0 deg (3600 x 1800 px at 180.000\"/px) exceeds the 180 deg "
         "hemisphere limit - the frame width alone claims 180.0° across 3600 px, and no two directions on the "
         "sky are more than 180° apart. This frame is fisheye/ultra-wide class; neither the gnomonic (TAN) "
         "model nor its zenithal-equidistant (ARC) fallback can publish it honestly, so it is refused rather "
         "than reported as solved"},
        {"tall hemisphere", [](Solution& s) { s.width = 100, s.height = 7200, s.scale_arcsec_px = 100; },
         "refused: implied field 2.8 deg x 200.0 deg (100 x 7200 px at 100.000\"/px) exceeds the 180 deg "
         "hemisphere limit - the frame height alone claims 200.0° across 7200 px, ..."},
        {"singular", [](Solution& s) { s.cd = {{{1, 2}, {2, 4}}}; },
         "refused: the CD matrix is singular (determinant 0.000 deg²/px²) - it maps the whole frame onto a "
         "line and has no inverse, so no pixel has a well-defined sky position"},
        {"tiny determinant", [](Solution& s) { s.cd = {{{1e-9, 0}, {0, 1e-9}}}; }, "passes"},
        {"ill-conditioned", [](Solution& s) { s.cd = {{{0.3, 0.9}, {0.57, 1.710000000000002}}}; },
         "refused: the CD matrix is numerically non-invertible - CD·CD⁻¹ departs from the identity by 0.250, "
         "so the pixel↔sky mapping is not reversible at the precision it is published to"},
        {"residual", [](Solution& s) { s.rms_arcsec = 2 * 361; },
         "refused: residual RMS 722.0\" is 361 px at the claimed 2.000\"/px scale, which is not smaller than "
         "the 361 px half-diagonal of the frame — a residual that size is inconsistent with the scale it is "
         "quoted against and locates nothing"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so one row's damage cannot carry over into the next.
        Solution s = tan_solution();
        c.edit(s);
        const std::string got = refusal(s);
        // Drops the three dots and compares the beginning only. This keeps the shared tail of the
        // finiteness message in one row, where it is checked in full.
        if (c.want.ends_with("...")) {
            EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << c.what << ": " << got;
        } else {
            EXPECT_EQ(got, c.want) << c.what;
        }
    }
}

TEST(SanityCheck, LensModelsSkipTheHemisphereTest) {
    // A fisheye of 180 degrees across the width: refused as TAN, fine as a lens.
    Solution s = tan_solution();
    // The same geometry as the "hemisphere" row above, so the lens model is what turns the refusal
    // into a pass. 180" is 0.05 deg, which the CD matrix below has to match.
    s.width = 3600, s.height = 1800, s.scale_arcsec_px = 180;
    s.crpix = {1799.5, 899.5};
    s.cd = {{{-0.05, 0}, {0, 0.05}}};
    s.rms_arcsec = 100;
    fisheye::FisheyeModel lens;
    lens.crpix = s.crpix;
    lens.axis = {0, 0, 1};
    lens.e1 = {1, 0, 0};
    lens.e2 = {0, 1, 0};
    // With no a3 or a5 term the radius is f times the angle, so 1800 px from the axis corresponds
    // to pi/2, or 90 degrees.
    lens.f = 1800 / (kPi / 2);
    // 1.7 rad lies beyond the 1.571 rad of the side edges but short of the corners, which are
    // about 2012 px out, or 1.756 rad. The solution passes although its corners have no sky
    // position.
    lens.tm = 1.7;
    s.fisheye = lens;
    EXPECT_EQ(refusal(s), "passes");
}

TEST(SanityCheck, RoundTripsNeedOnlyTheCentre) {
    Solution s = tan_solution();
    // 206.26" is 0.001 rad, the same scale as narrow_cylinder(), so the solution and its model
    // agree.
    s.scale_arcsec_px = 206.26;
    s.cylinder = narrow_cylinder();  // corners lie outside the model's domain
    EXPECT_EQ(refusal(s), "passes");
    // The centre sits at azimuth 0, or very near it, and now falls below the lower limit. The
    // domain 0.05 to 0.1 is still a valid interval, so the cylinder's own checks do not answer
    // first.
    s.cylinder->az_min = 0.05;  // now the centre does too
    EXPECT_EQ(refusal(s),
              "refused: the frame centre (300, 200) has a sky position the solution cannot project back — the "
              "model is undefined at its own reference point, so nothing in the frame has a trustworthy "
              "position");
}

TEST(SanityCheck, CylinderModel) {
    struct Case {
        const char* what;
        std::function<void(cylinder::CylinderModel&)> edit;
        std::string want;
    };
    // Several rows sit right at a limit. A turn of exactly 2 pi passes and one 2e-9 rad wider is
    // refused, though both would print as 360.0. In "basis" the length of e is off by only
    // 0.00005, so the 0.01 of lost orthogonality is what fails. In the last row the slope at 0.45
    // rad is still 1 - 3.8 * 0.2025 = 0.23; both ends are pulled in because the slope depends on a
    // squared.
    const Case cases[] = {
        {"valid", [](auto&) {}, "passes"},
        {"nan term", [](auto& m) { m.c5 = kNaN; }, "refused: cylinder altitude law quintic term is NaN, ..."},
        {"scale", [](auto& m) { m.s_alt = 0; },
         "refused: cylinder scales 0.001000/0.000000 rad/px are not both positive - a pixel cannot subtend "
         "zero or negative angle"},
        {"full turn", [](auto& m) { m.az_min = -kPi, m.az_max = kPi; }, "passes"},
        {"past full turn", [](auto& m) { m.az_min = -kPi - 1e-9, m.az_max = kPi + 1e-9; },
         "refused: cylinder azimuth domain spans 360.0 deg - a panorama can hold at most one full 360 deg turn "
         "before repeating the same sky as a phantom"},
        {"empty altitudes", [](auto& m) { m.alt_min = m.alt_max = 0.2; },
         "refused: cylinder altitude domain [11.5, 11.5] deg lies outside the poles - altitude is a latitude "
         "and cannot exceed ±90 deg"},
        {"past pole", [](auto& m) { m.alt_max = kPi / 2 + 1e-6; }, "refused: cylinder altitude domain [..."},
        {"basis", [](auto& m) { m.e = {0, 1, 0.01}; },
         "refused: the cylinder basis departs from a rotation by 0.00 (unit) / 0.01 (orthogonality) - azimuth "
         "and altitude read through a non-rotation are not coordinates on any sphere"},
        // Slope 1 + 3 c3 a^2 falls to 0.05 at a = 0.5 for c3 = -1.2667; the
        // walk in steps of 0.01 rad first sees it at 0.51.
        {"fold", [](auto& m) { m.c3 = -0.95 / 0.75, m.alt_max = 0.6; },
         "refused: the cylinder altitude law (c3 -1.2667, c5 0.0000) folds at 29.2 deg but the solution claims "
         "altitudes out to 34.4 deg - past the fold two sky altitudes are rendered to one image row, so one of "
         "them is a phantom of the other"},
        {"fold beyond domain", [](auto& m) { m.c3 = -0.95 / 0.75, m.alt_min = -0.45, m.alt_max = 0.45; },
         "passes"},
    };
    for (const auto& c : cases) {
        auto m = narrow_cylinder();
        c.edit(m);
        const std::string got = refusal(solver::cylinder_sanity(m));
        if (c.want.ends_with("..."))
            EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << c.what << ": " << got;
        else
            EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST(SanityCheck, FisheyeModel) {
    struct Case {
        const char* what;
        // The image radius is f * (t + a3 t^3 + a5 t^5) for an angle t up to tm, in radians. Its
        // slope relative to the axis is g(u) = 1 + 3 a3 u + 5 a5 u^2 with u = t^2, and it must
        // stay above zero.
        double f, tm, a3, a5;
        std::string want;
    };
    // "fold at edge" gives g = 1 - 1 = 0 exactly at tm = 1 rad (57.3 deg), so a slope of zero
    // counts as a fold. "inner fold" has a positive slope at both ends of the domain, so testing
    // the edge alone would miss it; the minimum between them has to be looked at.
    const Case cases[] = {
        {"plain", 1000, 1.5, 0, 0, "passes"},
        {"nan", 1000, kNaN, 0, 0, "refused: fisheye validity domain is NaN, ..."},
        {"focal", -2, 1.5, 0, 0,
         "refused: fisheye focal length -2.0000 px is not positive - a lens cannot map the sky onto a sensor "
         "through a zero or negative focal length"},
        {"no domain", 1000, 0, 0, 0,
         "refused: the fisheye model is valid 0.0000 rad from its own optical axis, which is no sky at all - "
         "the fit covers none of the frame it was fitted to"},
        {"past antipode", 1000, 3.2, 0, 0,
         "refused: the fisheye model claims validity 183.3 deg from its optical axis, past the 180 deg "
         "antipode - no direction on the sphere lies further than that from any other, so the domain describes "
         "sky that does not exist"},
        {"fold at edge", 1000, 1.0, -1.0 / 3, 0,
         "refused: the fisheye radial map folds back inside its own validity domain - dr/dtheta falls to "
         "0.0000 of the on-axis rate somewhere before 57.3 deg off axis (a3 -0.333333, a5 0.000000). Past a "
         "fold two sky angles share one pixel radius, the inverse has two roots, and sky from behind the "
         "camera is projected into the frame"},
        // g(u) = 1 - 3 u + 5 u^2 with a minimum of 0.55 at u = 0.3: no fold.
        {"dip", 1000, 1.2, -1.0, 1.0, "passes"},
        // g(u) = 1 - 6 u + 5 u^2 dips to -0.8 at u = 0.6 but is back at 1.0 at u = 1.2^2.
        {"inner fold", 1000, 1.2, -2.0, 1.0, "refused: the fisheye radial map folds back ..."},
    };
    for (const auto& c : cases) {
        // The pixel centre and the axes keep their defaults, so the four numbers of the row decide
        // the outcome.
        fisheye::FisheyeModel m;
        m.f = c.f, m.tm = c.tm, m.a3 = c.a3, m.a5 = c.a5;
        const std::string got = refusal(solver::fisheye_sanity(m));
        if (c.want.ends_with("..."))
            EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << c.what << ": " << got;
        else
            EXPECT_EQ(got, c.want) << c.what;
    }
}
