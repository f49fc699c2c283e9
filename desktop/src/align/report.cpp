// The solver report reader: the JSON values behind the script line's tags,
// the sky model with its two conversions and the three star lists.
#include "align.hpp"
#include "align/common.hpp"

#include <algorithm>
#include <cmath>
#include <spanstream>

namespace brevant::align {

namespace {

constexpr double kDegPerRad = 57.29577951308232;
constexpr double kRadPerDeg = 0.017453292519943295;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Extra elements are ignored, but a shorter array or one element that detail::num refuses voids
// the whole triple, so callers do not see a half-filled vector.
std::optional<std::array<double, 3>> triple(const Json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_array() || it->size() < 3) return std::nullopt;
    std::array<double, 3> v{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto n = detail::num((*it)[i]);
        if (!n) return std::nullopt;
        v[i] = *n;
    }
    return v;
}

std::optional<Vec2> pair_of(const Json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_array() || it->size() < 2) return std::nullopt;
    const auto a = detail::num((*it)[0]), b = detail::num((*it)[1]);
    if (!a || !b) return std::nullopt;
    return Vec2{*a, *b};
}

std::optional<std::array<double, 4>> quad(const Json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_array() || it->size() < 4) return std::nullopt;
    std::array<double, 4> v{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto n = detail::num((*it)[i]);
        if (!n) return std::nullopt;
        v[i] = *n;
    }
    return v;
}

// A missing key and an unreadable value look the same to callers, so the value_or defaults in the
// model readers cover both.
std::optional<double> number_at(const Json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    return detail::num(*it);
}

std::vector<double> numbers_of(const Json& arr) {
    std::vector<double> out;
    for (const Json& v : arr)
        if (const auto n = detail::num(v)) out.push_back(*n);
    return out;
}

// A missing or malformed grid gives nullopt, and parse_model then keeps the model without a warp
// instead of failing.
std::optional<WarpGrid> read_warp(const Json& model) {
    const auto it = model.find("warp");
    if (it == model.end() || !it->is_object()) return std::nullopt;
    const Json& w = *it;
    const auto nx = detail::unsigned_at(w, "nx"), ny = detail::unsigned_at(w, "ny");
    const auto ww = number_at(w, "w"), hh = number_at(w, "h");
    const auto dx = w.find("dx"), dy = w.find("dy");
    if (!nx || !ny || !ww || !hh || dx == w.end() || dy == w.end() || !dx->is_array() || !dy->is_array())
        return std::nullopt;
    WarpGrid g{*nx, *ny, *ww, *hh, numbers_of(*dx), numbers_of(*dy)};
    if (g.nx < 2 || g.ny < 2) return std::nullopt;
    // Because numbers_of drops entries it cannot read, the length check also catches damaged
    // tables: a 3 x 2 grid with one bad value has 5 numbers instead of 6 and is rejected.
    const auto n = codecs::mul_u64(g.nx, g.ny);
    if (!n || g.dx.size() != *n || g.dy.size() != *n) return std::nullopt;
    return g;
}

std::vector<std::vector<double>> table_of(const Json& arr) {
    std::vector<std::vector<double>> rows;
    // A row that is not an array stays as an empty row: the row index is the power of x in
    // sip_poly, so skipping it would shift the rows after it.
    for (const Json& row : arr) rows.push_back(row.is_array() ? numbers_of(row) : std::vector<double>{});
    return rows;
}

// The four tables are required together: a and b serve pixel to sky, ap and bp the way back. If
// one is missing, the whole correction is dropped and the Tan model uses its radial k terms.
std::optional<SipTerms> read_sip(const Json& model) {
    const auto it = model.find("sip");
    if (it == model.end() || !it->is_object()) return std::nullopt;
    const Json& s = *it;
    const auto order = detail::unsigned_at(s, "order");
    if (!order) return std::nullopt;
    SipTerms t;
    t.order = *order;
    for (auto [key, dst] : {std::pair{"a", &t.a}, {"b", &t.b}, {"ap", &t.ap}, {"bp", &t.bp}}) {
        const auto tab = s.find(key);
        if (tab == s.end() || !tab->is_array()) return std::nullopt;
        *dst = table_of(*tab);
    }
    return t;
}

std::optional<Projection> read_tan(const Json& m) {
    Tan t;
    const auto crpix = pair_of(m, "crpix");
    const auto crval = pair_of(m, "crval");
    const auto cd = quad(m, "cd");
    if (!crpix || !crval || !cd) return std::nullopt;
    // tan_to_pix needs the inverse, so a nearly singular matrix is refused. The negated comparison
    // also refuses a NaN determinant.
    const double det = (*cd)[0] * (*cd)[3] - (*cd)[1] * (*cd)[2];
    if (!(std::fabs(det) >= 1e-30)) return std::nullopt;
    t.crpix = *crpix;
    t.cd = *cd;
    // Inverse of the 2x2 matrix stored row by row: for cd = {2, 0, 0, 4}, det is 8 and cdi is
    // {0.5, 0, 0, 0.25}.
    t.cdi = {(*cd)[3] / det, -(*cd)[1] / det, -(*cd)[2] / det, (*cd)[0] / det};
    const double a = crval->x, d = crval->y;
    // crval is in radians here, unlike the degrees of the public conversions. c points at the
    // reference position, e and n towards growing right ascension and declination. With a = 0 and
    // d = 0 they are (1, 0, 0), (0, 1, 0) and (0, 0, 1); tan_to_pix relies on them being
    // orthonormal.
    t.c = {std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
    t.e = {-std::sin(a), std::cos(a), 0.0};
    t.n = {-std::sin(d) * std::cos(a), -std::sin(d) * std::sin(a), std::cos(d)};
    if (const auto k = triple(m, "k")) t.k = *k;
    // rmax is a divisor in both directions of the radial correction, so values below 1, zero and
    // negatives included, are raised to 1.
    if (const auto r = number_at(m, "rmax")) t.rmax = *r < 1 ? 1.0 : *r;
    t.sip = read_sip(m);
    return t;
}

std::optional<Projection> read_fisheye(const Json& m) {
    Fisheye f;
    const auto crpix = pair_of(m, "crpix");
    const auto axis = triple(m, "axis"), e1 = triple(m, "e1"), e2 = triple(m, "e2");
    const auto fl = number_at(m, "f");
    if (!crpix || !axis || !e1 || !e2 || !fl) return std::nullopt;
    f.crpix = *crpix;
    f.axis = *axis;
    f.e1 = *e1;
    f.e2 = *e2;
    f.f = *fl;
    // Without distortion terms the mapping is plain r = f * theta. tm is the largest angle from
    // the axis in radians; the default 2.9 is about 166 degrees.
    f.a3 = number_at(m, "a3").value_or(0.0);
    f.a5 = number_at(m, "a5").value_or(0.0);
    f.tm = number_at(m, "tm").value_or(2.9);
    // The conversions need a valid half-angle: without one there is no model.
    if (!std::isfinite(f.tm) || f.tm < 0) return std::nullopt;
    return f;
}

std::optional<Projection> read_cylinder(const Json& m) {
    Cylinder c;
    const auto crpix = pair_of(m, "crpix");
    const auto pole = triple(m, "pole"), n = triple(m, "n"), e = triple(m, "e");
    const auto s_az = number_at(m, "s_az"), s_alt = number_at(m, "s_alt");
    if (!crpix || !pole || !n || !e || !s_az || !s_alt) return std::nullopt;
    c.crpix = *crpix;
    c.pole = *pole;
    c.n = *n;
    c.e = *e;
    c.s_az = *s_az;
    c.s_alt = *s_alt;
    c.c3 = number_at(m, "c3").value_or(0.0);
    c.c5 = number_at(m, "c5").value_or(0.0);
    const auto az_min = number_at(m, "az_min"), az_max = number_at(m, "az_max");
    const auto alt_min = number_at(m, "alt_min"), alt_max = number_at(m, "alt_max");
    // The limits are required although cylinder_to_sky does not read them: cylinder_to_pix uses
    // them to refuse directions.
    if (!az_min || !az_max || !alt_min || !alt_max) return std::nullopt;
    c.az_min = *az_min;
    c.az_max = *az_max;
    c.alt_min = *alt_min;
    c.alt_max = *alt_max;
    return c;
}

// P(x, y) = sum over i + j <= order of t[i][j] x^i y^j.
double sip_poly(const std::vector<std::vector<double>>& t, std::uint64_t order, double x, double y) {
    double sum = 0;
    // Tables may be smaller than the order says; absent coefficients count as zero. Since i stays
    // at or below order, order - i + 1 cannot go below 1. With order 2, row 1 uses at most j = 0
    // and 1.
    const std::size_t rows = std::min<std::uint64_t>(order + 1, t.size());
    for (std::size_t i = 0; i < rows; ++i) {
        const auto& row = t[i];
        const std::size_t cols = std::min<std::uint64_t>(order - i + 1, row.size());
        const double xi = std::pow(x, static_cast<double>(i));
        for (std::size_t j = 0; j < cols; ++j) sum += row[j] * xi * std::pow(y, static_cast<double>(j));
    }
    return sum;
}

// Gives right ascension and declination in degrees. Normalising fails on a zero or non-finite
// vector; without it the vector should already have unit length, because its z component goes
// straight into asin.
std::optional<Vec2> to_radec(Vec3 v, bool normalise) {
    if (normalise) {
        const double n2 = dot(v, v);
        const double n = std::sqrt(n2);
        if (n2 == 0 || !std::isfinite(n)) return std::nullopt;
        for (double& c : v) c /= n;
    }
    // atan2 gives -180 to 180 degrees; adding 360 before fmod turns -90 into 270 and leaves 90 as
    // it is.
    const double ra = std::fmod(std::atan2(v[1], v[0]) * kDegPerRad + 360.0, 360.0);
    const double de = std::asin(std::clamp(v[2], -1.0, 1.0)) * kDegPerRad;
    return Vec2{ra, de};
}

std::optional<Vec2> tan_to_sky(const Tan& t, Vec2 p) {
    const double dx = p.x - t.crpix.x, dy = p.y - t.crpix.y;
    double u, v;
    // SIP terms replace the radial k terms rather than adding to them. tan_to_pix makes the same
    // choice, which keeps the two conversions inverse to each other.
    if (t.sip) {
        u = dx + sip_poly(t.sip->a, t.sip->order, dx, dy);
        v = dy + sip_poly(t.sip->b, t.sip->order, dx, dy);
    } else {
        // q is the squared radius in units of rmax. With k = {0.1, 0, 0}, an offset of length rmax
        // gives q = 1 and g = 1.1, so the point moves 10 percent outwards.
        const double q = (dx * dx + dy * dy) / (t.rmax * t.rmax);
        const double g = 1 + t.k[0] * q + t.k[1] * q * q + t.k[2] * q * q * q;
        u = g * dx;
        v = g * dy;
    }
    const double xi = t.cd[0] * u + t.cd[1] * v, eta = t.cd[2] * u + t.cd[3] * v;
    return to_radec({t.c[0] + xi * t.e[0] + eta * t.n[0], t.c[1] + xi * t.e[1] + eta * t.n[1],
                     t.c[2] + xi * t.e[2] + eta * t.n[2]},
                    true);
}

std::optional<Vec2> cylinder_to_sky(const Cylinder& c, Vec2 p) {
    const double half_pi = M_PI / 2;
    const double az = (p.x - c.crpix.x) * c.s_az;
    // The difference is reversed compared with x, so with a positive s_alt a smaller pixel y means
    // a higher altitude.
    const double t = (c.crpix.y - p.y) * c.s_alt;
    double a = std::clamp(t, -half_pi, half_pi);
    // t is the distorted altitude a + c3 * a^3 + c5 * a^5, and Newton's method finds a from it.
    // With both terms zero, t already is the altitude.
    if (c.c3 != 0 || c.c5 != 0) {
        for (int i = 0; i < 16; ++i) {
            const double a2 = a * a;
            const double g = a + c.c3 * a2 * a + c.c5 * a2 * a2 * a - t;
            const double gp = 1 + 3 * c.c3 * a2 + 5 * c.c5 * a2 * a2;
            // A nearly flat derivative would make the step explode, so the last estimate is kept.
            if (std::fabs(gp) < 1e-12) break;
            const double step = g / gp;
            a = std::clamp(a - step, -half_pi, half_pi);
            if (std::fabs(step) < 1e-15) break;
        }
    }
    const double ca = std::cos(a), sa = std::sin(a), cz = std::cos(az), sz = std::sin(az);
    Vec3 v;
    for (int i = 0; i < 3; ++i) v[i] = ca * (cz * c.n[i] + sz * c.e[i]) + sa * c.pole[i];
    return to_radec(v, true);
}

std::optional<Vec2> fisheye_to_sky(const Fisheye& f, Vec2 p) {
    const double dx = p.x - f.crpix.x, dy = p.y - f.crpix.y;
    const double r = std::hypot(dx, dy);
    // At the centre the direction is the axis as stored, not normalised.
    if (r < 1e-9) return to_radec(f.axis, false);
    // Starts from the undistorted angle r / f, held between 0 and tm, then solves f * (th + a3 *
    // th^3 + a5 * th^5) = r by Newton's method.
    double th = std::min(f.tm, std::max(0.0, r / f.f));
    for (int i = 0; i < 12; ++i) {
        const double t2 = th * th;
        const double fp = f.f * (1 + 3 * f.a3 * t2 + 5 * f.a5 * t2 * t2);
        if (std::fabs(fp) < 1e-12) break;
        const double F = f.f * (th + f.a3 * t2 * th + f.a5 * t2 * t2 * th) - r;
        th -= F / fp;
        // A step to zero, below it or to NaN restarts just above zero. With the cap that follows,
        // a pixel too far out can end at the angle tm, whereas fisheye_to_pix refuses angles above
        // tm.
        if (!(th > 0)) th = 1e-6;
        th = std::min(th, f.tm);
    }
    const double ct = std::cos(th), st = std::sin(th);
    Vec3 v;
    for (int i = 0; i < 3; ++i) v[i] = ct * f.axis[i] + st * ((dx / r) * f.e1[i] + (dy / r) * f.e2[i]);
    return to_radec(v, true);
}

std::optional<Vec2> tan_to_pix(const Tan& t, const Vec3& V) {
    const double w = dot(V, t.c);
    // w is the cosine of the angle to the tangent point. From 90 degrees on, the direction does
    // not meet the tangent plane in front, and dividing by w would give a mirrored, false pixel.
    if (!(w > 0)) return std::nullopt;
    const double xi = dot(V, t.e) / w, eta = dot(V, t.n) / w;
    const double u = t.cdi[0] * xi + t.cdi[1] * eta, v = t.cdi[2] * xi + t.cdi[3] * eta;
    Vec2 p{u, v};
    if (t.sip) {
        const auto& s = *t.sip;
        // ap and bp give a first estimate. The loop refines it against a and b, the terms
        // tan_to_sky applies, by moving p by the remaining difference to (u, v).
        p = {u + sip_poly(s.ap, s.order, u, v), v + sip_poly(s.bp, s.order, u, v)};
        for (int i = 0; i < 8; ++i) {
            const double fx = p.x + sip_poly(s.a, s.order, p.x, p.y);
            const double fy = p.y + sip_poly(s.b, s.order, p.x, p.y);
            p = {p.x + (u - fx), p.y + (v - fy)};
        }
    } else if (t.k[0] != 0 || t.k[1] != 0 || t.k[2] != 0) {
        // Undoes the factor g of tan_to_sky: s and rho are the radii before and after it, in units
        // of rmax. With k = {0.1, 0, 0} and rho = 1.1, Newton's method arrives at s = 1. Near the
        // centre the step is skipped, as it divides by rho.
        const double rho = std::hypot(u, v) / t.rmax;
        if (rho > 1e-12) {
            double s = rho;
            for (int i = 0; i < 16; ++i) {
                const double s2 = s * s;
                const double d = 1 + 3 * t.k[0] * s2 + 5 * t.k[1] * s2 * s2 + 7 * t.k[2] * s2 * s2 * s2;
                // Where the polynomial stops growing, the inverse is no longer unique, so the
                // search ends with the s it has.
                if (!(d > 1e-6)) break;
                const double val = s * (1 + t.k[0] * s2 + t.k[1] * s2 * s2 + t.k[2] * s2 * s2 * s2) - rho;
                const double step = val / d;
                s -= step;
                if (!(s > 0)) s = rho / 2;
                if (std::fabs(step) < 1e-12) break;
            }
            p = {u * s / rho, v * s / rho};
        }
    }
    return Vec2{t.crpix.x + p.x, t.crpix.y + p.y};
}

std::optional<Vec2> cylinder_to_pix(const Cylinder& c, const Vec3& V) {
    const double alt = std::asin(std::clamp(dot(V, c.pole), -1.0, 1.0));
    const double az = std::atan2(dot(V, c.e), dot(V, c.n));
    // Angles are in radians, and atan2 gives az between -pi and pi, so az_min and az_max are
    // compared in that range. A direction exactly on a limit is accepted.
    if (az < c.az_min || az > c.az_max || alt < c.alt_min || alt > c.alt_max) return std::nullopt;
    const double a2 = alt * alt;
    return Vec2{c.crpix.x + az / c.s_az, c.crpix.y - (alt + c.c3 * a2 * alt + c.c5 * a2 * a2 * alt) / c.s_alt};
}

std::optional<Vec2> fisheye_to_pix(const Fisheye& f, const Vec3& V) {
    const double a = dot(V, f.e1), b = dot(V, f.e2);
    const double rho = std::hypot(a, b);
    // atan2 covers 0 to pi, so directions more than 90 degrees off the axis still get a proper
    // angle, and it stays accurate close to the axis.
    const double th = std::atan2(rho, dot(V, f.axis));
    if (th > f.tm) return std::nullopt;
    if (rho < 1e-12) return f.crpix;
    const double t2 = th * th;
    const double r = f.f * (th + f.a3 * t2 * th + f.a5 * t2 * t2 * th);
    return Vec2{f.crpix.x + a * r / rho, f.crpix.y + b * r / rho};
}

// take decides which entries count and returns nullopt to skip one. A missing tag gives an empty
// list, which callers cannot tell from an array without usable stars.
std::vector<SkyStar> catalogue(std::string_view report, auto&& take) {
    std::vector<SkyStar> out;
    const auto arr = detail::tagged_value(report, "CATALOG=");
    if (!arr || !arr->is_array()) return out;
    for (const Json& e : *arr) {
        if (!e.is_object()) continue;
        if (const auto s = take(e)) out.push_back(*s);
    }
    return out;
}

}  // namespace

// Bilinear lookup with nodes spread evenly from 0 to w and 0 to h. With nx = 5 and w = 400, x =
// 150 gives gx = 1.5, halfway between nodes 1 and 2. Positions outside use the border, and an
// unusable grid means no displacement.
Vec2 WarpGrid::warp_at_pix(Vec2 p) const {
    if (nx < 2 || ny < 2 || !(w > 0) || !(h > 0)) return {};
    const double fnx = static_cast<double>(nx), fny = static_cast<double>(ny);
    // The upper limit lies just under the last node, so floor gives at most nx - 2 and node i + 1
    // exists.
    const double gx = std::clamp((fnx - 1) * p.x / w, 0.0, fnx - 1.000001);
    const double gy = std::clamp((fny - 1) * p.y / h, 0.0, fny - 1.000001);
    // A NaN position reads at the first node.
    const std::uint64_t i = std::isfinite(gx) ? static_cast<std::uint64_t>(std::floor(gx)) : 0;
    const std::uint64_t j = std::isfinite(gy) ? static_cast<std::uint64_t>(std::floor(gy)) : 0;
    const double fx = std::isfinite(gx) ? gx - static_cast<double>(i) : 0;
    const double fy = std::isfinite(gy) ? gy - static_cast<double>(j) : 0;
    auto bilinear = [&](const std::vector<double>& t) {
        auto at = [&](std::uint64_t ii, std::uint64_t jj) {
            const std::uint64_t k = ii + nx * jj;
            return k < t.size() ? t[k] : 0.0;
        };
        return (1 - fy) * ((1 - fx) * at(i, j) + fx * at(i + 1, j)) +
               fy * ((1 - fx) * at(i, j + 1) + fx * at(i + 1, j + 1));
    };
    return {bilinear(dx), bilinear(dy)};
}

std::optional<Vec2> SkyModel::pix_to_sky_warped(Vec2 p) const {
    if (warp) {
        // sky_to_pix_warped adds the displacement found at the unwarped position, which is not
        // known here. Repeated substitution looks for d = warp(p - d), which settles when the
        // displacement changes slowly across the picture.
        Vec2 d = warp->warp_at_pix(p);
        for (int i = 0; i < 5; ++i) d = warp->warp_at_pix({p.x - d.x, p.y - d.y});
        p = {p.x - d.x, p.y - d.y};
    }
    return std::visit(
        [&](const auto& m) -> std::optional<Vec2> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Tan>) return tan_to_sky(m, p);
            else if constexpr (std::is_same_v<T, Cylinder>) return cylinder_to_sky(m, p);
            else return fisheye_to_sky(m, p);
        },
        projection);
}

std::optional<Vec2> SkyModel::sky_to_pix_warped(Vec2 radec) const {
    const double ra = radec.x * kRadPerDeg, de = radec.y * kRadPerDeg;
    const Vec3 V{std::cos(de) * std::cos(ra), std::cos(de) * std::sin(ra), std::sin(de)};
    auto p = std::visit(
        [&](const auto& m) -> std::optional<Vec2> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Tan>) return tan_to_pix(m, V);
            else if constexpr (std::is_same_v<T, Cylinder>) return cylinder_to_pix(m, V);
            else return fisheye_to_pix(m, V);
        },
        projection);
    // The lookup uses the projected position before it is moved. pix_to_sky_warped inverts this
    // convention, so the two have to change together.
    if (p && warp) {
        const Vec2 d = warp->warp_at_pix(*p);
        p = Vec2{p->x + d.x, p->y + d.y};
    }
    return p;
}

std::optional<SkyModel> parse_model(std::string_view report) {
    const std::size_t at = report.find("MODEL={");
    if (at == std::string_view::npos) return std::nullopt;
    // Skipping 6 characters, the length of MODEL=, leaves the opening brace for the JSON reader.
    const auto value = detail::value_at(report.substr(at + 6));
    if (!value || !value->is_object()) return std::nullopt;
    const Json& m = *value;
    // A model without a readable kind counts as tan, while an unknown kind leaves proj empty and
    // yields no model.
    std::string kind = "tan";
    if (const auto k = m.find("kind"); k != m.end() && k->is_string()) kind = k->get<std::string>();
    std::optional<Projection> proj;
    if (kind == "tan") proj = read_tan(m);
    else if (kind == "fisheye") proj = read_fisheye(m);
    else if (kind == "cylinder") proj = read_cylinder(m);
    if (!proj) return std::nullopt;
    return SkyModel{read_warp(m), std::move(*proj)};
}

std::optional<std::pair<double, double>> picture_size(std::string_view report) {
    const auto meta = detail::tagged_value(report, "META=");
    if (!meta || !meta->is_object()) return std::nullopt;
    const auto w = number_at(*meta, "w"), h = number_at(*meta, "h");
    if (!w || !h) return std::nullopt;
    return std::pair{*w, *h};
}

std::vector<SkyStar> seen_stars(std::string_view report, double limit) {
    return catalogue(report, [&](const Json& e) -> std::optional<SkyStar> {
        const auto snap = number_at(e, "snap"), ra = number_at(e, "ra"), de = number_at(e, "de");
        const auto x = number_at(e, "x"), y = number_at(e, "y");
        // wx and wy must be readable although their values are not kept; the position returned is
        // x, y.
        if (!snap || !ra || !de || !x || !y || !number_at(e, "wx") || !number_at(e, "wy")) return std::nullopt;
        if (!(*snap < limit)) return std::nullopt;
        return SkyStar{detail::sky_key(*ra), detail::sky_key(*de), *x, *y, *snap};
    });
}

std::vector<SkyStar> predicted_stars(std::string_view report) {
    return catalogue(report, [](const Json& e) -> std::optional<SkyStar> {
        const auto ra = number_at(e, "ra"), de = number_at(e, "de");
        auto x = number_at(e, "wx"), y = number_at(e, "wy");
        // The position is replaced as a pair: if wx or wy is missing, both values come from x and
        // y, so the two sources are not mixed.
        if (!x || !y) {
            x = number_at(e, "x");
            y = number_at(e, "y");
        }
        if (!ra || !de || !x || !y) return std::nullopt;
        return SkyStar{detail::sky_key(*ra), detail::sky_key(*de), *x, *y, 0.0};
    });
}

std::vector<MeasuredStar> measured_stars(std::string_view report) {
    std::vector<MeasuredStar> out;
    const auto arr = detail::tagged_value(report, "MEAS=");
    if (!arr || !arr->is_array()) return out;
    for (const Json& e : *arr) {
        if (!e.is_object()) continue;
        const auto x = number_at(e, "x"), y = number_at(e, "y"), f = number_at(e, "f");
        if (x && y && f) out.push_back({*x, *y, *f});
    }
    // Swapped arguments put the largest f first, and the stable sort keeps stars of equal f in
    // report order.
    std::stable_sort(out.begin(), out.end(), [](const MeasuredStar& a, const MeasuredStar& b) {
        return detail::total_less(b.f, a.f);
    });
    return out;
}

// Elements are copied unfiltered, so despite the name some may not be objects and callers have to
// check.
std::vector<Json> named_objects(std::string_view report, std::string_view tag) {
    const auto arr = detail::tagged_value(report, tag);
    if (!arr || !arr->is_array()) return {};
    return std::vector<Json>(arr->begin(), arr->end());
}

}  // namespace brevant::align
