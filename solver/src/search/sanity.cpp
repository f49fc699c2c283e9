// The sanity checks of a solution before it ships, one per model family.
#include "search/internal.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <compare>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string_view>
#include <unordered_set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/numeric.hpp"

namespace sorvenna::solver {

namespace {

// Non-finite numbers in refusal texts read NaN, inf and -inf.
std::string non_finite_text(double v) {
    // Meant for non-finite values only: past the NaN test just the sign is looked at, so a finite
    // 3.0 would read as inf.
    if (std::isnan(v)) return "NaN";
    return v > 0 ? "inf" : "-inf";
}
// Fixed point with n decimals.
std::string fixed(double v, int n) {
    // Handled before fmt sees the value, since fmt would write nan in lower case.
    if (!std::isfinite(v)) return non_finite_text(v);
    return fmt::format("{:.{}f}", v, n);
}

// Returning std::unexpected lets each check pass this straight on as its own failure, whatever its
// value type.
std::unexpected<std::string> not_finite(std::string_view label, double v) {
    return std::unexpected(fmt::format(
        "refused: {} is {}, which is not a finite number - the fit did not converge to a describable "
        "camera model",
        label, shortest(v)));
}

}  // namespace

// Shortest text that reads back to the same value.
std::string shortest(double v) {
    if (!std::isfinite(v)) return non_finite_text(v);
    // The shortest form of a double takes at most 24 characters, as in -1.7976931348623157e+308,
    // so the buffer cannot run out and the error code needs no look.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Returns the first rule that fails, so the order of the tests decides which text is seen. The
// scales, law terms and domain limits are tested for finiteness first, because a NaN would slip
// through comparisons such as s_az <= 0.
std::expected<void, std::string> cylinder_sanity(const cylinder::CylinderModel& m) {
    const std::pair<const char*, double> values[] = {
        {"cylinder azimuth scale", m.s_az},
        {"cylinder altitude scale", m.s_alt},
        {"cylinder altitude law cubic term", m.c3},
        {"cylinder altitude law quintic term", m.c5},
        {"cylinder azimuth domain min", m.az_min},
        {"cylinder azimuth domain max", m.az_max},
        {"cylinder altitude domain min", m.alt_min},
        {"cylinder altitude domain max", m.alt_max},
    };
    for (const auto& [label, v] : values)
        if (!std::isfinite(v)) return not_finite(label, v);
    if (m.s_az <= 0 || m.s_alt <= 0)
        return std::unexpected(fmt::format(
            "refused: cylinder scales {}/{} rad/px are not both positive - a pixel cannot subtend zero or "
            "negative angle",
            fixed(m.s_az, 6), fixed(m.s_alt, 6)));
    const double span = m.az_max - m.az_min;
    // The limit is 2 pi plus 1e-9, so a full turn that rounding has pushed slightly over still
    // passes. An empty or reversed domain is refused here too.
    if (span <= 0 || span > 6.283185308179586)
        return std::unexpected(fmt::format(
            "refused: cylinder azimuth domain spans {} deg - a panorama can hold at most one full 360 deg "
            "turn before repeating the same sky as a phantom",
            fixed(span * kDegPerRad, 1)));
    // The same slack of 1e-9 rad for domains that end right at a pole.
    constexpr double kPole = std::numbers::pi / 2 + 1e-9;
    if (!(m.alt_min < m.alt_max && m.alt_min >= -kPole && m.alt_max <= kPole))
        return std::unexpected(fmt::format(
            "refused: cylinder altitude domain [{}, {}] deg lies outside the poles - altitude is a latitude "
            "and cannot exceed ±90 deg",
            fixed(m.alt_min * kDegPerRad, 1), fixed(m.alt_max * kDegPerRad, 1)));
    // The largest departure of the three axes from unit length; o below is the largest departure
    // from right angles. Both must stay within 1e-6 for the basis to count as orthonormal.
    const double u = std::max({std::fabs(numeric::norm(m.pole) - 1), std::fabs(numeric::norm(m.n) - 1),
                               std::fabs(numeric::norm(m.e) - 1)});
    const double o = std::max({std::fabs(numeric::dot(m.pole, m.n)), std::fabs(numeric::dot(m.pole, m.e)),
                               std::fabs(numeric::dot(m.n, m.e))});
    if (!(std::isfinite(u) && std::isfinite(o) && u <= 1e-6 && o <= 1e-6))
        return std::unexpected(fmt::format(
            "refused: the cylinder basis departs from a rotation by {} (unit) / {} (orthogonality) - "
            "azimuth and altitude read through a non-rotation are not coordinates on any sphere",
            fixed(u, 2), fixed(o, 2)));
    // With no fold found, the law is taken as usable up to the pole.
    double fold = std::numbers::pi / 2;
    for (int k = 0;; ++k) {
        // Computed from the step number instead of by repeated addition, so rounding errors don't
        // pile up.
        const double a = k * 0.01;
        if (a > std::numbers::pi / 2) break;
        const double a2 = a * a;
        // This is the derivative of a + c3 a³ + c5 a⁵. Stopping at 0.05 and not at zero ends the
        // domain a little before the true turning point. With c3 = -0.5 and c5 = 0 the slope is
        // 0.064 at 0.79 and 0.04 at 0.80, so the fold is put at 0.80 rad, or 45.8 degrees.
        if (1 + 3 * m.c3 * a2 + 5 * m.c5 * a2 * a2 <= 0.05) {
            fold = a;
            break;
        }
    }
    // The slope depends only on even powers of the altitude, so one scan from zero upwards serves
    // both signs, and the limit farther from the horizon decides.
    const double reach = std::max(std::fabs(m.alt_min), std::fabs(m.alt_max));
    if (fold >= reach) return {};
    return std::unexpected(fmt::format(
        "refused: the cylinder altitude law (c3 {}, c5 {}) folds at {} deg but the solution claims "
        "altitudes out to {} deg - past the fold two sky altitudes are rendered to one image row, so one "
        "of them is a phantom of the other",
        fixed(m.c3, 4), fixed(m.c5, 4), fixed(fold * kDegPerRad, 1), fixed(reach * kDegPerRad, 1)));
}

// Checks the numbers themselves, then the domain, then whether the radial law keeps rising all the
// way to tm. As with the cylinder, finiteness comes first so that the later comparisons mean
// something.
std::expected<void, std::string> fisheye_sanity(const fisheye::FisheyeModel& m) {
    const std::pair<const char*, double> values[] = {
        {"fisheye focal length", m.f},
        {"fisheye validity domain", m.tm},
        {"fisheye theta^3 coefficient", m.a3},
        {"fisheye theta^5 coefficient", m.a5},
    };
    for (const auto& [label, v] : values)
        if (!std::isfinite(v)) return not_finite(label, v);
    if (m.f <= 0)
        return std::unexpected(fmt::format(
            "refused: fisheye focal length {} px is not positive - a lens cannot map the sky onto a sensor "
            "through a zero or negative focal length",
            fixed(m.f, 4)));
    if (m.tm <= 0)
        return std::unexpected(fmt::format(
            "refused: the fisheye model is valid {} rad from its own optical axis, which is no sky at all - "
            "the fit covers none of the frame it was fitted to",
            fixed(m.tm, 4)));
    // Exactly pi is still allowed, as that is the antipode itself.
    if (m.tm > std::numbers::pi)
        return std::unexpected(fmt::format(
            "refused: the fisheye model claims validity {} deg from its optical axis, past the {:.0f} deg "
            "antipode - no direction on the sphere lies further than that from any other, so the domain "
            "describes sky that does not exist",
            fixed(m.tm * kDegPerRad, 1), 180.0));
    // Relative slope of the radial law as a function of u = t^2.
    auto slope = [&](double u) { return 1 + 3 * m.a3 * u + 5 * m.a5 * u * u; };
    const double u_max = m.tm * m.tm;
    // The starting value is the slope on the axis, where u = 0, so that end of the domain is
    // already covered.
    double lowest = 1.0;
    auto consider = [&](double g) {
        if (!std::isnan(g)) lowest = std::min(lowest, g);
    };
    consider(slope(u_max));
    // The slope is a parabola in u. If it opens upwards, its lowest point may lie inside the
    // domain while both ends look fine; otherwise one of the ends is lowest. With a3 = -0.3, a5 =
    // 0.03 and tm = 2.4 the slope is 0.79 at the end u = 5.76, but -0.35 at u = 3, so the model is
    // refused.
    if (m.a5 > 0) {
        const double u_star = -3 * m.a3 / (10 * m.a5);
        if (u_star > 0 && u_star < u_max) consider(slope(u_star));
    }
    // Zero counts as a fold too, because the inverse has no finite rate there.
    if (std::isfinite(lowest) && lowest > 0) return {};
    return std::unexpected(fmt::format(
        "refused: the fisheye radial map folds back inside its own validity domain - dr/dtheta falls to {} "
        "of the on-axis rate somewhere before {} deg off axis (a3 {}, a5 {}). Past a fold two sky angles "
        "share one pixel radius, the inverse has two roots, and sky from behind the camera is projected "
        "into the frame",
        fixed(lowest, 4), fixed(m.tm * kDegPerRad, 1), fixed(m.a3, 6), fixed(m.a5, 6)));
}

// Works from single numbers to the whole mapping: finite values, ranges, the model's own limits,
// the CD matrix, a round trip through sample pixels, and finally the residual. Later steps divide
// by values that earlier ones have shown to be nonzero, so the order must hold.
std::expected<void, std::string> Solution::sanity_check() const {
    const std::pair<const char*, double> values[] = {
        {"RA", crval[0]},        {"Dec", crval[1]},       {"plate scale", scale_arcsec_px},
        {"residual RMS", rms_arcsec}, {"CD1_1", cd[0][0]}, {"CD1_2", cd[0][1]},
        {"CD2_1", cd[1][0]},     {"CD2_2", cd[1][1]},     {"CRPIX1", crpix[0]},
        {"CRPIX2", crpix[1]},
    };
    for (const auto& [label, v] : values)
        if (!std::isfinite(v)) return not_finite(label, v);
    if (std::fabs(crval[1]) > 90)
        return std::unexpected(fmt::format(
            "refused: reference declination {} deg lies off the sphere - declination is a latitude and "
            "cannot exceed ±90 deg",
            fixed(crval[1], 4)));
    if (width == 0 || height == 0)
        return std::unexpected(fmt::format("refused: frame geometry {}x{} px has no area", width, height));
    if (scale_arcsec_px <= 0)
        return std::unexpected(fmt::format(
            "refused: plate scale {}\"/px is not positive - a pixel cannot subtend zero or negative angle",
            fixed(scale_arcsec_px, 6)));

    // The cylinder takes precedence if both models are present. Only a solution with neither gets
    // the 180 degree limit, since the other two can describe wider fields.
    if (cylinder) {
        if (auto r = cylinder_sanity(*cylinder); !r) return r;
    } else if (fisheye) {
        if (auto r = fisheye_sanity(*fisheye); !r) return r;
    } else {
        // A linear estimate, scale times pixels, not the true angle of a gnomonic frame. At 60
        // arcsec per pixel, 12000 px come to 200 degrees and are refused.
        const double fw = scale_arcsec_px * double(width) / 3600;
        const double fh = scale_arcsec_px * double(height) / 3600;
        if (fw >= 180 || fh >= 180) {
            const bool wide = fw >= fh;
            return std::unexpected(fmt::format(
                "refused: implied field {} deg x {} deg ({} x {} px at {}\"/px) exceeds the 180 deg "
                "hemisphere limit - the frame {} alone claims {}° across {} px, and no two directions on "
                "the sky are more than 180° apart. This frame is fisheye/ultra-wide class; neither the "
                "gnomonic (TAN) model nor its zenithal-equidistant (ARC) fallback can publish it honestly, "
                "so it is refused rather than reported as solved",
                fixed(fw, 1), fixed(fh, 1), width, height, fixed(scale_arcsec_px, 3),
                wide ? "width" : "height", fixed(wide ? fw : fh, 1), wide ? width : height));
        }
    }

    // A zero determinant has to be caught before the inverse below divides by it.
    const double det = cd[0][0] * cd[1][1] - cd[0][1] * cd[1][0];
    if (det == 0 || !std::isfinite(det))
        return std::unexpected(fmt::format(
            "refused: the CD matrix is singular (determinant {} deg²/px²) - it maps the whole frame onto a "
            "line and has no inverse, so no pixel has a well-defined sky position",
            fixed(det, 3)));
    // The inverse from the 2x2 cofactors, multiplied back onto the matrix. In exact arithmetic the
    // product is the identity, so dev measures what rounding has lost; it grows when the rows are
    // nearly parallel.
    const double i11 = cd[1][1] / det, i12 = -cd[0][1] / det, i21 = -cd[1][0] / det, i22 = cd[0][0] / det;
    const double p11 = cd[0][0] * i11 + cd[0][1] * i21, p12 = cd[0][0] * i12 + cd[0][1] * i22;
    const double p21 = cd[1][0] * i11 + cd[1][1] * i21, p22 = cd[1][0] * i12 + cd[1][1] * i22;
    const double dev = std::max({std::fabs(p11 - 1), std::fabs(p12), std::fabs(p21), std::fabs(p22 - 1)});
    // Written as a negation so that a NaN in dev is refused.
    if (!(dev <= 1e-6))
        return std::unexpected(fmt::format(
            "refused: the CD matrix is numerically non-invertible - CD·CD⁻¹ departs from the identity by "
            "{}, so the pixel↔sky mapping is not reversible at the precision it is published to",
            fixed(dev, 3)));

    // The cast comes before the multiplication, so the squares are formed in 128 bits and don't
    // wrap at 64.
    const unsigned __int128 w2 = (unsigned __int128)width * width + (unsigned __int128)height * height;
    const double diag = std::sqrt(double(w2));
    const double xr = double(width) - 1, yb = double(height) - 1;
    // Four corners and then the centre, counting pixels from zero, hence the minus one. The centre
    // has to stay at index 4, which the test for a missing inverse looks for.
    const std::array<Pixel, 5> probes{{{0, 0}, {xr, 0}, {0, yb}, {xr, yb}, {xr / 2, yb / 2}}};
    for (std::size_t k = 0; k < probes.size(); ++k) {
        const auto [x, y] = probes[k];
        const auto [ra, dec] = pixel_to_sky(x, y);
        if (!std::isfinite(ra) || !std::isfinite(dec))
            return std::unexpected(fmt::format(
                "refused: pixel ({}, {}) maps to no sky position (RA {}, Dec {}) — the accepted model "
                "produces a non-number inside its own frame",
                fixed(x, 0), fixed(y, 0), shortest(ra), shortest(dec)));
        // A corner may lack a way back from the sky without harm to the solution; the centre may
        // not. Where a way back exists, the round trip has to land within one frame diagonal,
        // which for 6000 x 4000 px is 7211 px, so this catches only gross disagreement between the
        // two directions.
        const auto q = sky_to_pixel(ra, dec);
        if (q) {
            const double d = std::hypot((*q)[0] - x, (*q)[1] - y);
            if (!std::isfinite(d) || d >= diag)
                return std::unexpected(fmt::format(
                    "refused: the mapping is not self-consistent - pixel ({}, {}) projects to the sky and "
                    "back to ({}, {}), {} px away, further than the {} px frame diagonal. Forward and "
                    "inverse describe different cameras",
                    fixed(x, 0), fixed(y, 0), fixed((*q)[0], 0), fixed((*q)[1], 0), fixed(d, 0),
                    fixed(diag, 0)));
        } else if (k == 4) {
            return std::unexpected(fmt::format(
                "refused: the frame centre ({}, {}) has a sky position the solution cannot project back — "
                "the model is undefined at its own reference point, so nothing in the frame has a "
                "trustworthy position",
                fixed(x, 0), fixed(y, 0)));
        }
    }

    // The scale was shown to be positive above, so the division is defined. For a 6000 x 4000 px
    // frame the residual must stay under about 3606 px.
    const double rms_px = rms_arcsec / scale_arcsec_px;
    if (!std::isfinite(rms_px) || rms_px >= diag / 2)
        return std::unexpected(fmt::format(
            "refused: residual RMS {}\" is {} px at the claimed {}\"/px scale, which is not smaller than the "
            "{} px half-diagonal of the frame — a residual that size is inconsistent with the scale it is "
            "quoted against and locates nothing",
            fixed(rms_arcsec, 1), fixed(rms_px, 0), fixed(scale_arcsec_px, 3), fixed(diag / 2, 0)));
    return {};
}

}  // namespace sorvenna::solver
