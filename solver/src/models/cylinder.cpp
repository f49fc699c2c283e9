/*
 * Maps pixels of a cylindrical panorama to sky directions, fits that mapping to matched pairs and
 * writes it out as a solution with FITS cards. The fit works in turns: it solves the azimuth line,
 * then the altitude law, then the rotation of the whole frame, and reweights the pairs before the
 * next pass. Its steps share one model, so their order matters: the rotation uses the scales just
 * solved, and the weights use the frame just rotated. The altitude law has no closed inverse here,
 * so it is inverted by iteration, and the domain is cut where its slope gets too small. Pixel
 * scales must be non-zero before a model is turned or weighed.
 */
#include "models/cylinder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "models/fisheye.hpp"
#include "models/fitwcs.hpp"
#include "common/numeric.hpp"
#include "search/solver.hpp"

namespace sorvenna::cylinder {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kHalfPi = kPi / 2;
constexpr double kDegPerRad = 57.29577951308232;
constexpr double kRadPerArcsec = 4.84813681109536e-6;

using numeric::cross;
using numeric::dot;
using numeric::unit_or;

// Only the variable's presence counts, so setting it to an empty value also turns the trace on.
bool debug_on() { return std::getenv("SORVENNA_CYL_DEBUG") != nullptr; }

// a_sky moved by whole turns next to a_pix.
double unwrap(double a_sky, double a_pix) {
    // The result lies within half a turn of a_pix: a_sky = -3.1 and a_pix = 3.2 differ by 6.3,
    // which rounds to one turn and gives about 3.183. Without this, pairs on either side of the
    // atan2 seam would wreck the straight-line fit.
    return a_sky + 2 * kPi * std::round((a_pix - a_sky) / (2 * kPi));
}

// The part of s along the pole drops out, so s needs no projection onto the horizon first. The
// result lies within [-pi, pi] and may need unwrap before it is compared with a pixel azimuth.
double sky_azimuth(const CylinderModel& m, const Vec3& s) { return std::atan2(dot(s, m.e), dot(s, m.n)); }

double sky_altitude(const CylinderModel& m, const Vec3& s) {
    // Rounding can push the dot product of two unit vectors just past 1, where asin would give
    // NaN.
    return std::asin(numeric::clamp(dot(s, m.pole), -1.0, 1.0));
}

// RA in [0, 360) and Dec of a vector, degrees (Dec 0 for a zero vector).
std::pair<double, double> radec_deg(const Vec3& v) {
    const auto [ra, dec] = numeric::vec_to_radec(v[0], v[1], v[2]);
    return {ra * kDegPerRad, dec * kDegPerRad};
}

}  // namespace

double slope_limit(double c3, double c5) {
    // At t = 0 the slope is 1, so the result is always above zero. With c3 = -0.3 and c5 = 0 the
    // slope is 0.064 at 1.02 and 0.045 at 1.03, so 1.03 is returned. Counting in whole k keeps
    // rounding errors from piling up in t.
    for (int k = 0;; ++k) {
        const double t = 0.01 * k;
        if (t > kHalfPi) return kHalfPi;
        const double t2 = t * t;
        if (1 + 3 * c3 * t2 + 5 * c5 * t2 * t2 <= 0.05) return t;
    }
}

double altitude_of(const CylinderModel& m, double u) {
    // The law is close to the identity for small angles, which makes u itself a good first guess.
    // For u = 0.5 and c3 = 0.1 the first step is 0.0125 / 1.075, which moves a from 0.5 to about
    // 0.4884.
    double a = numeric::clamp(u, -kHalfPi, kHalfPi);
    if (m.c3 == 0 && m.c5 == 0) return a;
    for (int i = 0; i < 16; ++i) {
        const double a2 = a * a;
        const double d = 1 + 3 * m.c3 * a2 + 5 * m.c5 * a2 * a2;
        // Where the law is flat the Newton step would blow up, so the current iterate is kept as
        // the answer.
        if (std::fabs(d) < 1e-12) break;
        const double step = (a + m.c3 * a2 * a + m.c5 * a2 * a2 * a - u) / d;
        a = numeric::clamp(a - step, -kHalfPi, kHalfPi);
        // The step is tested before clamping, so an iterate held at a bound by a large step keeps
        // using up the 16 passes.
        if (std::fabs(step) < 1e-15) break;
    }
    return a;
}

Vec3 CylinderModel::pixel_to_vector(Pixel pixel) const {
    // Pixel azimuth turns from n towards e, and altitude then lifts the direction towards the
    // pole. With an orthonormal frame the result has unit length without normalising. The row
    // difference is reversed because rows grow downwards and altitude upwards.
    const double phi = (pixel[0] - crpix[0]) * s_az;
    const double a = altitude_of(*this, (crpix[1] - pixel[1]) * s_alt);
    const double sa = std::sin(a), ca = std::cos(a), cp = std::cos(phi), sp = std::sin(phi);
    return {pole[0] * sa + ca * (n[0] * cp + e[0] * sp), pole[1] * sa + ca * (n[1] * cp + e[1] * sp),
            pole[2] * sa + ca * (n[2] * cp + e[2] * sp)};
}

void CylinderModel::set_domain(double width, double height) {
    // c is the azimuth of the frame's middle column and h the widened half span. A 1000 px frame
    // with crpix[0] = 500 and s_az = 0.001 gives c = 0, h = 0.575 and limits of -0.625 and 0.625.
    // Limits beyond half a turn are cut, not wrapped.
    const double c = (width / 2 - crpix[0]) * s_az;
    const double h = (width / 2) * s_az * 1.15;
    az_min = std::max(c - h - 0.05, -kPi);
    az_max = std::min(c + h + 0.05, kPi);
    // The rows go through the altitude law, so crpix, s_alt, c3 and c5 must hold their final
    // values before this call.
    const double top = altitude_of(*this, crpix[1] * s_alt);
    const double bottom = altitude_of(*this, (crpix[1] - height) * s_alt);
    const double lo = std::min(top, bottom), hi = std::max(top, bottom);
    const double margin = 0.15 * (hi - lo) + 0.05;
    const double t = slope_limit(c3, c5);
    alt_min = std::max(lo - margin, -t);
    alt_max = std::min(hi + margin, t);
}

void CylinderModel::turn_azimuth(double J) {
    const double cj = std::cos(J), sj = std::sin(J);
    // Both old vectors are copied first because the new e needs the old n. Normalising afterwards
    // stops repeated turns from slowly changing the vectors' lengths.
    const Vec3 n0 = n, e0 = e;
    n = unit_or({cj * n0[0] + sj * e0[0], cj * n0[1] + sj * e0[1], cj * n0[2] + sj * e0[2]}, {1, 0, 0});
    e = unit_or({cj * e0[0] - sj * n0[0], cj * e0[1] - sj * n0[1], cj * e0[2] - sj * n0[2]}, {1, 0, 0});
    // Moving the origin column right by J / s_az lowers all pixel azimuths by J, which cancels the
    // turn of n and e. With J = 0.1 and s_az = 0.001 the column moves by 100 px.
    crpix[0] += J / s_az;
    az_min -= J;
    az_max -= J;
}

void cauchy_weights(const CylinderModel& m, std::span<const Pixel> pixels, std::span<const Vec3> vectors,
                    std::span<double> weights) {
    const std::size_t n = std::min(pixels.size(), vectors.size());
    if (n == 0) return;
    std::vector<double> r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = numeric::angle_between(m.pixel_to_vector(pixels[i]), vectors[i]);
    // A copy is sorted because r must stay in pair order for the weights below.
    std::vector<double> sorted = r;
    std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) { return a < b; });
    // The floor of 0.3 of the smaller pixel scale keeps c above zero when the pairs fit almost
    // exactly, where r / c could become 0 / 0. A residual equal to c gets weight 0.5, and one of 3
    // c gets 0.1, so outliers fade but are not dropped.
    const double c = 3 * std::max(sorted[n / 2], 0.3 * std::min(m.s_az, m.s_alt));
    for (std::size_t i = 0; i < std::min(weights.size(), n); ++i) weights[i] = 1 / (1 + (r[i] / c) * (r[i] / c));
}

std::optional<CylinderModel> fit_cylinder(std::span<const Pixel> pixels, std::span<const Vec3> vectors,
                                          const CylinderModel& start) {
    const std::size_t np = pixels.size();
    if (np < 8 || vectors.size() != np) return std::nullopt;
    const bool debug = debug_on();
    CylinderModel M = start;
    std::vector<double> w(np, 1.0);
    // The start model sets the first weights, so pairs it already misses by far count little in
    // the first pass.
    cauchy_weights(M, pixels, vectors, w);
    std::vector<double> az(np), alt(np);
    auto sum_w = [&] {
        double s = 0;
        for (double v : w) s += v;
        return s;
    };
    // Azimuths of the sky vectors unwrapped next to the pixels' azimuths.
    auto unwrapped_azimuths = [&] {
        for (std::size_t i = 0; i < np; ++i)
            az[i] = unwrap(sky_azimuth(M, vectors[i]), (pixels[i][0] - M.crpix[0]) * M.s_az);
    };

    // Using up all 400 passes is not a failure: the last model goes on to the domain step.
    for (int iter = 0; iter < 400; ++iter) {
        const CylinderModel prev = M;
        // a. Re-centre the azimuth origin on the pairs, both new basis
        // vectors made from the old ones.
        unwrapped_azimuths();
        // This mean is unweighted and only picks the origin. The turn changes both the basis and
        // crpix[0], so the azimuths have to be computed again before the line is fitted.
        double J = 0;
        for (double a : az) J += a;
        J /= double(np);
        M.turn_azimuth(J);

        // b, c. The azimuth line x = x0 + k_az a.
        unwrapped_azimuths();
        // Weighted sums for the least-squares line of pixel x against azimuth, from which slope
        // and intercept follow directly.
        double Sw = 0, Sa = 0, Saa = 0, Sx = 0, Sax = 0;
        for (std::size_t i = 0; i < np; ++i) {
            Sw += w[i];
            Sa += w[i] * az[i];
            Saa += w[i] * az[i] * az[i];
            Sx += w[i] * pixels[i][0];
            Sax += w[i] * az[i] * pixels[i][0];
        }
        const double det_x = Sw * Saa - Sa * Sa;
        const double cov_xz = Sw * Sax - Sx * Sa;
        // det_x vanishes when the pairs share one azimuth and leave the slope undefined. cov_xz
        // must be positive because the handedness is already in e, so x has to grow with azimuth.
        // The negated comparisons also reject NaN.
        if (!(det_x > 1e-20) || !(cov_xz > 0)) {
            if (debug)
                fmt::print(stderr, "[fit_cylinder] abort iter={} det_x={:.3f} cov_xz={:.3f} m={:.3f}\n", iter, det_x,
                           cov_xz, sum_w());
            return std::nullopt;
        }
        // k_az is in pixels per radian, the inverse of s_az: 1000 px per radian means 0.001
        // radians per pixel.
        const double k_az = cov_xz / det_x;
        const double pole_ang = numeric::angle_between(M.pole, start.pole);
        // trust is the start scale divided by the new one, so the azimuth scale may drift only
        // within these bounds. The pole, last set by the previous pass's rotation, may lie at most
        // 35 degrees (0.6109 rad) from the start pole.
        const double trust = k_az * start.s_az;
        if (!std::isfinite(k_az) || !(k_az > 1) || !(trust >= 0.35 && trust <= 3) ||
            !(pole_ang <= 0.6108652381980153)) {
            if (debug)
                fmt::print(stderr, "[fit_cylinder] abort iter={} trust k_az={:.3f} pole_ang={:.1f}deg m={:.3f}\n", iter,
                           k_az, pole_ang * kDegPerRad, sum_w());
            return std::nullopt;
        }
        M.crpix[0] = (Sx - k_az * Sa) / Sw;

        // d, e. The altitude law, highest allowed order first.
        double A = 0;
        for (std::size_t i = 0; i < np; ++i) {
            alt[i] = sky_altitude(M, vectors[i]);
            A = std::max(A, std::fabs(alt[i]));
        }
        // A curved law must keep rising out to this altitude, which lies a little beyond the
        // farthest pair, or it is refused below.
        const double alt_lim = std::min(1.15 * A + 0.05, kHalfPi);
        std::vector<int> orders;
        // Lower orders follow as fallbacks, so a curved law that turns out unusable gives way to a
        // simpler one instead of ending the fit.
        if (M.alt_order < 3) orders = {2};
        else if (M.alt_order == 3) orders = {3, 2};
        else orders = {4, 3, 2};
        bool chosen = false;
        for (int order : orders) {
            // k is the number of unknowns: the offset and the linear term, then one for each
            // curvature term.
            const int k = order == 2 ? 2 : order == 3 ? 3 : 4;
            std::vector<double> N(std::size_t(k * k), 0.0), rhs(std::size_t(k), 0.0);
            for (std::size_t i = 0; i < np; ++i) {
                const double a = alt[i];
                // The model is y = b0 - b1 (a + c3 a^3 + c5 a^5), with minus signs because rows
                // grow downwards. The coefficients found therefore have the signs of b1, b1 c3 and
                // b1 c5.
                const double basis[4] = {1, -a, -a * a * a, -a * a * a * a * a};
                for (int r = 0; r < k; ++r) {
                    rhs[std::size_t(r)] += w[i] * basis[r] * pixels[i][1];
                    for (int c = 0; c < k; ++c) N[std::size_t(r * k + c)] += w[i] * basis[r] * basis[c];
                }
            }
            const auto b = fitwcs::solve_linear(std::size_t(k), N, rhs);
            if (!b) continue;
            const double b0 = (*b)[0], b1 = (*b)[1];
            if (!std::isfinite(b0) || !std::isfinite(b1) || !(b1 > 1)) continue;
            // Dividing by b1 leaves the dimensionless law: b = (500, 1000, -50) gives row 500 for
            // altitude 0, s_alt = 0.001 and c3 = -0.05.
            const double c3 = k >= 3 ? (*b)[2] / b1 : 0, c5 = k >= 4 ? (*b)[3] / b1 : 0;
            if (!std::isfinite(c3) || !std::isfinite(c5) || !(std::fabs(c5) < 0.25) || !(std::fabs(c3) < 0.5))
                continue;
            // The linear law skips this test because its slope is 1 everywhere.
            if (!(c3 == 0 && c5 == 0) && !(slope_limit(c3, c5) >= alt_lim)) continue;
            // The model takes the law only once the candidate has passed every test. The new s_az
            // also waits until here, although crpix[0] was set above.
            M.crpix[1] = b0;
            M.s_alt = 1 / b1;
            M.s_az = 1 / k_az;
            M.c3 = c3;
            M.c5 = c5;
            chosen = true;
            break;
        }
        if (!chosen) {
            if (debug)
                fmt::print(stderr, "[fit_cylinder] abort iter={} chosen=None (max_order={}, alt_abs_max={:.3f}, m={:.3f})\n",
                           iter, M.alt_order, A, sum_w());
            return std::nullopt;
        }

        // f. The rotation of the camera vectors onto the weighted sky.
        std::vector<Vec3> cam(np), sky(np);
        for (std::size_t i = 0; i < np; ++i) {
            const double a_z = (pixels[i][0] - M.crpix[0]) * M.s_az;
            const double a_l = altitude_of(M, (M.crpix[1] - pixels[i][1]) * M.s_alt);
            // These vectors are in the camera frame of n, hand times e, and pole. The factor hand
            // makes a mirrored panorama right-handed, which is needed because wahba_rotation
            // returns only proper rotations. The pair weights ride on the lengths of the sky
            // vectors.
            cam[i] = {std::cos(a_l) * std::cos(a_z), M.hand * std::cos(a_l) * std::sin(a_z), std::sin(a_l)};
            sky[i] = {w[i] * vectors[i][0], w[i] * vectors[i][1], w[i] * vectors[i][2]};
        }
        const auto R = fisheye::wahba_rotation(cam, sky);
        if (!R) {
            if (debug) fmt::print(stderr, "[fit_cylinder] abort iter={} wahba=None\n", iter);
            return std::nullopt;
        }
        // The columns of R are the camera axes seen on the sky. Multiplying the second by hand
        // undoes the factor put into cam, as hand squared is 1. Replacing all three together keeps
        // the frame orthonormal.
        M.n = {(*R)[0][0], (*R)[1][0], (*R)[2][0]};
        M.e = {M.hand * (*R)[0][1], M.hand * (*R)[1][1], M.hand * (*R)[2][1]};
        M.pole = {(*R)[0][2], (*R)[1][2], (*R)[2][2]};

        // g, h.
        cauchy_weights(M, pixels, vectors, w);
        // The pass ends the loop only if origin, scales, pole and law have all settled. prev dates
        // from before the re-centring, so a shift of the azimuth origin counts as movement too.
        const double moved = std::hypot(M.crpix[0] - prev.crpix[0], M.crpix[1] - prev.crpix[1]);
        const double rel = std::fabs(M.s_az - prev.s_az) / M.s_az + std::fabs(M.s_alt - prev.s_alt) / M.s_alt;
        const double turned = numeric::angle_between(M.pole, prev.pole);
        const double law = std::fabs(M.c3 - prev.c3) + std::fabs(M.c5 - prev.c5);
        if (moved < 1e-7 && rel < 1e-12 && turned < 1e-12 && law < 1e-12) break;
    }

    // 3. The domain of the pairs.
    unwrapped_azimuths();
    // The rotation of the last pass moved the pole, so the altitudes stored before it are out of
    // date.
    for (std::size_t i = 0; i < np; ++i) alt[i] = sky_altitude(M, vectors[i]);
    auto span_of = [](const std::vector<double>& v) {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        // Pairs from -0.4 to 0.6 have their middle at 0.1 and a half span of 0.575 + 0.05, which
        // gives -0.525 to 0.725.
        const double mid = (*lo + *hi) / 2, half = 1.15 * (*hi - *lo) / 2 + 0.05;
        return std::pair{mid - half, mid + half};
    };
    const auto [azl, azh] = span_of(az);
    M.az_min = std::max(azl, -kPi);
    M.az_max = std::min(azh, kPi);
    const auto [all, alh] = span_of(alt);
    const double t = slope_limit(M.c3, M.c5);
    M.alt_min = std::max({all, -t, -kHalfPi});
    M.alt_max = std::min({alh, t, kHalfPi});
    // The cut at the slope limit can leave no altitude range at all, and such a model is refused.
    if (!(M.alt_min < M.alt_max)) {
        if (debug)
            fmt::print(stderr, "[fit_cylinder] abort end alt_min>=alt_max: {:.3f} >= {:.3f}\n", M.alt_min, M.alt_max);
        return std::nullopt;
    }
    M.alt_order = start.alt_order;
    M.hand = start.hand;
    return M;
}

void wcs_cards(solver::Solution& s, const CylinderModel& m) {
    using fitwcs::fixed_form;
    // n is the direction of azimuth 0 and altitude 0, so it is the sky position of crpix.
    const auto [ra, dec] = radec_deg(m.n);
    const Vec3 nu = unit_or(m.n, {1, 0, 0});
    const Vec3 east0{-nu[1], nu[0], 0};
    // East is undefined at a celestial pole, where east0 shrinks to zero, so a fixed direction
    // stands in there.
    const Vec3 east = std::sqrt(dot(east0, east0)) < 1e-9 ? Vec3{0, 1, 0} : unit_or(east0, {0, 1, 0});
    const Vec3 north = unit_or(cross(nu, east), {1, 0, 0});
    // The columns of the matrix are the sky steps for one pixel in x and in y at crpix, split into
    // east and north. c3 and c5 play no part because the law's slope is 1 at altitude 0.
    const double cd11 = m.s_az * dot(east, m.e) * kDegPerRad, cd12 = -m.s_alt * dot(east, m.pole) * kDegPerRad;
    const double cd21 = m.s_az * dot(north, m.e) * kDegPerRad, cd22 = -m.s_alt * dot(north, m.pole) * kDegPerRad;
    s.crval = {ra, dec};
    s.scale_arcsec_px = m.s_az / kRadPerArcsec;
    s.rotation_deg = std::atan2(-cd12, cd22) * kDegPerRad;
    // A determinant of exactly zero counts as parity +1.
    s.parity = cd11 * cd22 - cd12 * cd21 >= 0 ? 1 : -1;
    s.crpix = m.crpix;
    s.cd = {{{cd11, cd12}, {cd21, cd22}}};
    s.k1 = s.k2 = s.k3 = 0;
    s.export_sip.reset();
    s.sip.reset();
    s.fisheye.reset();
    s.warp.reset();
    s.lookup.reset();
    s.export_sip_rms_px = s.export_sip_max_px = 0;
    s.cylinder = m;

    const auto [pra, pdec] = radec_deg(m.pole);
    // These two angles give the celestial pole's place in the cylinder's own frame, read from the
    // z components of the axes. hand turns the azimuth into a right-handed longitude, matching the
    // sign of CD1_1.
    const double latpole = std::asin(numeric::clamp(m.pole[2], -1.0, 1.0)) * kDegPerRad;
    const double lonpole = std::atan2(m.hand * m.e[2], m.n[2]) * kDegPerRad;
    std::vector<fits::FitsCard> c;
    c.push_back({"CTYPE1", "'RA---CAR'", "Plate carree (cylindrical panorama)"});
    c.push_back({"CTYPE2", "'DEC--CAR'", "Plate carree (cylindrical panorama)"});
    c.push_back({"CUNIT1", "'deg'", ""});
    c.push_back({"CUNIT2", "'deg'", ""});
    c.push_back({"CRVAL1", fixed_form(ra, 9), "Fiducial RA [deg]"});
    c.push_back({"CRVAL2", fixed_form(dec, 9), "Fiducial Dec [deg]"});
    c.push_back({"CRPIX1", fixed_form(m.crpix[0] + 1, 4), "Fiducial pixel (1-based)"});
    c.push_back({"CRPIX2", fixed_form(m.crpix[1] + 1, 4), "Fiducial pixel (1-based)"});
    // Unlike s.cd, this matrix has no rotation in it: its axes are native longitude and latitude,
    // and LONPOLE and LATPOLE carry the orientation.
    c.push_back({"CD1_1", fixed_form(m.hand * m.s_az * kDegPerRad, 12), "phi per px [deg]"});
    c.push_back({"CD1_2", "0.0", ""});
    c.push_back({"CD2_1", "0.0", ""});
    c.push_back({"CD2_2", fixed_form(-m.s_alt * kDegPerRad, 12), "theta per px [deg]"});
    c.push_back({"LONPOLE", fixed_form(lonpole, 9), "Native lon of celestial pole [deg]"});
    c.push_back({"LATPOLE", fixed_form(latpole, 9), "Native lat of celestial pole [deg]"});
    c.push_back({"VXPROJ", "'CYLINDER'", "Sorvenna cylindrical panorama model"});
    c.push_back({"VXCYPRA", fixed_form(pra, 7), "Cylinder pole RA [deg]"});
    c.push_back({"VXCYPDE", fixed_form(pdec, 7), "Cylinder pole Dec [deg]"});
    c.push_back({"VXCYSAZ", fixed_form(m.s_az / kRadPerArcsec, 6), "Azimuth scale [arcsec/px]"});
    c.push_back({"VXCYSAL", fixed_form(m.s_alt / kRadPerArcsec, 6), "Altitude scale [arcsec/px]"});
    c.push_back({"VXCYHAND", fixed_form(m.hand, 0), "Parity (-1 mirrored)"});
    c.push_back({"VXCYAZMN", fixed_form(m.az_min * kDegPerRad, 5), "Azimuth domain min [deg]"});
    c.push_back({"VXCYAZMX", fixed_form(m.az_max * kDegPerRad, 5), "Azimuth domain max [deg]"});
    c.push_back({"VXCYALMN", fixed_form(m.alt_min * kDegPerRad, 5), "Altitude domain min [deg]"});
    c.push_back({"VXCYALMX", fixed_form(m.alt_max * kDegPerRad, 5), "Altitude domain max [deg]"});
    c.push_back({"VXCYFOVX", fixed_form((m.az_max - m.az_min) * kDegPerRad, 3), "Azimuth span [deg]"});
    c.push_back({"VXCYFOVY", fixed_form((m.alt_max - m.alt_min) * kDegPerRad, 3), "Altitude span [deg]"});
    // The altitude law, so that a curved panorama reads back whole.
    c.push_back({"VXCYC3", fixed_form(m.c3, 9), "Altitude law alt^3 coeff"});
    // A plate carree projection is linear in latitude, so the curvature of the law is found only
    // in these model keys.
    c.push_back({"VXCYC5", fixed_form(m.c5, 9), "Altitude law alt^5 coeff"});
    s.cards = std::move(c);
}

}  // namespace sorvenna::cylinder
