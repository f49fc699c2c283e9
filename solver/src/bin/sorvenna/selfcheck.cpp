#include "selfcheck.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace sorvenna::selfcheck {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Sky = std::array<double, 2>;  // degrees

// Gnomonic inverse of plane offsets (radians) at the tangent point (degrees).
Sky gnomonic_inverse(double xi, double eta, double ra0_deg, double dec0_deg) {
    const double a0 = ra0_deg * kDegToRad, d0 = dec0_deg * kDegToRad;
    const double den = std::cos(d0) - eta * std::sin(d0);
    const double a = a0 + std::atan2(xi, den);
    const double d = std::atan((eta * std::cos(d0) + std::sin(d0)) / std::sqrt(xi * xi + den * den));
    double ra = std::fmod(a * kRadToDeg, 360.0);
    if (ra < 0) ra += 360;
    return {ra, d * kRadToDeg};
}

double separation_arcsec(const Sky& p, const Sky& q) {
    auto vec = [](const Sky& s) {
        const double a = s[0] * kDegToRad, d = s[1] * kDegToRad;
        return std::array<double, 3>{std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
    };
    const auto u = vec(p), v = vec(q);
    const double cx = u[1] * v[2] - u[2] * v[1], cy = u[2] * v[0] - u[0] * v[2],
                 cz = u[0] * v[1] - u[1] * v[0];
    const double s = std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz),
                                u[0] * v[0] + u[1] * v[1] + u[2] * v[2]);
    return s * kRadToDeg * 3600;
}

// Running largest error: a separation that is not a number is ignored.
void take_max(double& acc, double sep) {
    if (!std::isnan(sep) && sep > acc) acc = sep;
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The display model: (xi, eta) = M . ((u, v) - q), degrees.
struct Display {
    double m[2][2];
    double qx, qy;
    double ra0, dec0;

    Sky at(double u, double v) const {
        const double du = u - qx, dv = v - qy;
        const double xi = m[0][0] * du + m[0][1] * dv, eta = m[1][0] * du + m[1][1] * dv;
        return gnomonic_inverse(xi * kDegToRad, eta * kDegToRad, ra0, dec0);
    }
};

}  // namespace

std::optional<double> card_value(std::span<const fits::FitsCard> cards, std::string_view key) {
    for (const auto& c : cards) {
        if (c.key != key) continue;
        std::string_view v = trim(c.value);
        while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
        while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
        v = trim(v);
        if (!v.empty() && v.front() == '+') v.remove_prefix(1);
        double out = 0;
        const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
        if (v.empty() || ec != std::errc{} || ptr != v.data() + v.size() || !std::isfinite(out))
            return std::nullopt;
        return out;
    }
    return std::nullopt;
}

WcsSelfCheck wcs_selfcheck(const solver::Solution& sol) {
    WcsSelfCheck r;
    if (sol.cylinder || sol.fisheye) {
        r.status = sol.cylinder ? "skipped:cylinder" : "skipped:fisheye";
        r.family = "n/a";
        r.ok = true;
        return r;
    }
    const auto ra0 = card_value(sol.cards, "CRVAL1"), dec0 = card_value(sol.cards, "CRVAL2");
    const auto p1 = card_value(sol.cards, "CRPIX1"), p2 = card_value(sol.cards, "CRPIX2");
    const auto ca = card_value(sol.cards, "CD1_1"), cb = card_value(sol.cards, "CD1_2");
    const auto cc = card_value(sol.cards, "CD2_1"), cd = card_value(sol.cards, "CD2_2");
    if (!ra0 || !dec0 || !p1 || !p2 || !ca || !cb || !cc || !cd) {
        r.status = "fail:missing WCS keyword";
        r.family = "n/a";
        r.fits_err_arcsec = kNaN;
        r.image_err_arcsec = kNaN;
        return r;
    }
    const double a = *ca, b = *cb, c = *cc, d = *cd;
    const double W = double(sol.width), H = double(sol.height);

    // Orientation of the cards.
    const double detCD = a * d - b * c;
    const double phi1 = c > 0 ? std::atan2(c, a) : (c < 0 ? std::atan2(-c, -a) : 0.0);
    const double phi2 = b > 0 ? std::atan2(b, -d) : (b < 0 ? std::atan2(-b, d) : 0.0);
    const double phi = (phi1 + phi2) / 2;
    const double s = std::fabs(std::cos(phi)) > std::fabs(std::sin(phi)) ? d / std::cos(phi)
                                                                          : -b / std::sin(phi);
    const bool bottom_up = s >= 0;

    // Display model that agrees with the cards at every pixel.
    const double k = bottom_up ? -1.0 : 1.0;
    const double ey = bottom_up ? H + 0.5 : 0.5;
    Display m{{{a, k * b}, {c, k * d}}, 0, 0, *ra0, *dec0};
    {
        const double ox = 0.5 - *p1, oy = ey - *p2;
        const double wx = a * ox + b * oy, wy = c * ox + d * oy;  // CD . offset
        const double mdet = k * detCD;
        // q = -M^-1 . w
        m.qx = -((m.m[1][1] * wx - m.m[0][1] * wy) / mdet);
        m.qy = -((-m.m[1][0] * wx + m.m[0][0] * wy) / mdet);
    }

    // Cards against the display model.
    double fits_err = 0;
    const std::array<std::array<double, 2>, 5> fits_pts{
        {{*p1, *p2}, {0, 0}, {W, 0}, {0, H}, {W, H}}};
    for (const auto& [x, y] : fits_pts) {
        const double dx = x - *p1, dy = y - *p2;
        const Sky cards = gnomonic_inverse((a * dx + b * dy) * kDegToRad, (c * dx + d * dy) * kDegToRad,
                                           *ra0, *dec0);
        const Sky model = bottom_up ? m.at(x - 0.5, H + 0.5 - y) : m.at(x - 0.5, y - 0.5);
        take_max(fits_err, separation_arcsec(cards, model));
    }

    // Measured orientation of the display model at the centre.
    const double Cx = W / 2, Cy = H / 2;
    const Sky s0 = m.at(Cx, Cy), sx = m.at(Cx + 50, Cy), sy = m.at(Cx, Cy + 50);
    const auto wrap = [](double t) {
        double w = std::fmod(t + 540, 360.0);
        if (w < 0) w += 360;
        return w - 180;
    };
    const double dax = wrap(sx[0] - s0[0]), day = wrap(sy[0] - s0[0]);
    const double ddx = sx[1] - s0[1], ddy = sy[1] - s0[1];
    const double cdc = std::cos(s0[1] * kDegToRad);
    const double measured_detJ = (dax * cdc) * ddy - (day * cdc) * ddx;

    // Fold repair.
    const bool repaired = std::isfinite(measured_detJ) && measured_detJ < 0;
    if (repaired) {
        m.qy = H + 1 - m.qy;
        m.m[0][1] = -m.m[0][1];
        m.m[1][1] = -m.m[1][1];
    }
    const bool repair_expected = (detCD < 0) != bottom_up;
    const int shift = (repaired && repair_expected) ? (detCD < 0 ? 1 : -1) : 0;

    // Display model against the solution's own tangent-plane model.
    double image_err = 0;
    const std::array<std::array<double, 2>, 5> img_pts{
        {{(W - 1) / 2, (H - 1) / 2}, {0, 0}, {W - 1, 0}, {0, H - 1}, {W - 1, H - 1}}};
    for (const auto& [x, y] : img_pts) {
        const Sky model = detCD < 0 ? m.at(x + 0.5, (H - 0.5) - y) : m.at(x + 0.5, y + 0.5);
        const double ux = x - sol.crpix[0], uy = y + shift - sol.crpix[1];
        const double xi = sol.cd[0][0] * ux + sol.cd[0][1] * uy;
        const double eta = sol.cd[1][0] * ux + sol.cd[1][1] * uy;
        const Sky own = gnomonic_inverse(xi * kDegToRad, eta * kDegToRad, sol.crval[0], sol.crval[1]);
        take_max(image_err, separation_arcsec(model, own));
    }

    const double tol = std::max(0.001 * sol.scale_arcsec_px, 0.01);
    r.ok = fits_err < tol && image_err < tol;
    r.family = detCD < 0 ? "bottom-up" : "top-down";
    r.det_sign = detCD < 0 ? -1 : 1;
    r.adp_bottomup = bottom_up;
    r.adp_repair_expected = repair_expected;
    r.fits_err_arcsec = fits_err;
    r.image_err_arcsec = image_err;
    if (r.ok)
        r.status = fmt::format("ok fits={:.6f}\" image={:.6f}\"{}", fits_err, image_err,
                               repaired ? " (adp-fold repaired)" : "");
    else
        r.status = fmt::format(
            "fail fits={:.6f}\" image={:.6f}\" adpBottomUp={} detCD={:+.3f} measured_detJ={:+.3f} "
            "repaired={}",
            fits_err, image_err, bottom_up, detCD, measured_detJ, repaired);
    return r;
}

}  // namespace sorvenna::selfcheck
