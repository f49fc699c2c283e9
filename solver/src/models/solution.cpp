// Evaluation of a solved model between sky and pixel, its control grid and
// its export SIP.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "common/numeric.hpp"
#include "search/solver.hpp"

namespace sorvenna::solver {

namespace {

using fitwcs::Pixel;
using fitwcs::SipPolynomials;
using fitwcs::TanFrame;
using fitwcs::Vec3;

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

using numeric::radec_deg_to_vec;

std::array<double, 2> vec_to_radec(const Vec3& v) {
    double ra = std::atan2(v[1], v[0]);
    if (ra < 0) ra += 2 * std::numbers::pi;
    const double l2 = dot(v, v);
    double dec = 0;
    if (l2 > 0) {
        double q = v[2] / std::sqrt(l2);
        q = std::min(std::max(q, -1.0), 1.0);
        dec = std::asin(q);
    }
    return {ra * kRadToDeg, dec * kRadToDeg};
}

// 1 + k1 s^2 + k2 s^4 + k3 s^6
double radial_factor(const TanFrame& f, double s2) {
    return 1 + f.k1 * s2 + f.k2 * s2 * s2 + f.k3 * s2 * s2 * s2;
}

// TAN pixel -> direction, through the SIP when given, else the radial terms.
Vec3 tan_pixel_to_vec(const TanFrame& f, double x, double y, const SipPolynomials* sip) {
    double gx, gy;
    if (sip) {
        std::tie(gx, gy) = sip->apply(x - f.crpix[0], y - f.crpix[1]);
    } else {
        const double dx = x - f.crpix[0], dy = y - f.crpix[1];
        const double fac = radial_factor(f, (dx * dx + dy * dy) / (f.rmax * f.rmax));
        gx = fac * dx;
        gy = fac * dy;
    }
    const double xi = f.cd[0][0] * gx + f.cd[0][1] * gy;
    const double eta = f.cd[1][0] * gx + f.cd[1][1] * gy;
    const Vec3 v{f.t[0] + xi * f.e[0] + eta * f.n[0], f.t[1] + xi * f.e[1] + eta * f.n[1],
                 f.t[2] + xi * f.e[2] + eta * f.n[2]};
    const double l2 = dot(v, v);
    if (!(l2 > 0)) return {1, 0, 0};
    const double l = std::sqrt(l2);
    return {v[0] / l, v[1] / l, v[2] / l};
}

// TAN direction -> pixel. With `sip` the SIP inverse replaces the radial
// terms; with `checks` a radial inversion that does not reproduce the ideal
// radius, or a radial law that folds inside the point's radius, gives none.
std::optional<Pixel> tan_vec_to_pixel(const TanFrame& f, const Vec3& p, const SipPolynomials* sip,
                                      bool checks) {
    const double t = dot(f.t, p);
    if (!(t > 1e-9)) return std::nullopt;
    const double xi = dot(f.e, p) / t, eta = dot(f.n, p) / t;
    const double u = f.cd_inv[0][0] * xi + f.cd_inv[0][1] * eta;
    const double v = f.cd_inv[1][0] * xi + f.cd_inv[1][1] * eta;
    if (sip) {
        const auto [mx, my] = sip->invert(u, v);
        return Pixel{f.crpix[0] + mx, f.crpix[1] + my};
    }
    const Pixel ideal{f.crpix[0] + u, f.crpix[1] + v};
    const Pixel meas = f.distort(ideal);
    if (checks && (f.k1 != 0 || f.k2 != 0 || f.k3 != 0)) {
        const double sm = std::hypot(meas[0] - f.crpix[0], meas[1] - f.crpix[1]) / f.rmax;
        const double si = std::hypot(u, v) / f.rmax;
        if (std::fabs(radial_factor(f, sm * sm) * sm - si) > std::max(si, 1.0) * 1e-6)
            return std::nullopt;
        // The law must rise on every step from 0 to sm; at the reference
        // pixel itself (sm = 0) there is nothing to fold.
        if (sm > 0) {
            auto F = [&](double s) { return s * radial_factor(f, s * s); };
            double prev = F(0);
            for (int M = 1; M <= 64; ++M) {
                const double cur = F(double(M) * sm / 64);
                if (prev >= cur) return std::nullopt;
                prev = cur;
            }
        }
    }
    return meas;
}

std::optional<Pixel> fisheye_vec_to_pixel(const fisheye::FisheyeModel& m, const Vec3& p) {
    const double q1 = dot(m.e1, p), q2 = dot(m.e2, p);
    const double rho = std::sqrt(q1 * q1 + q2 * q2);
    const double th = std::atan2(rho, dot(m.axis, p));
    if (th > m.tm) return std::nullopt;
    if (rho < 1e-12) return m.crpix;
    const double r = m.f * (th + m.a3 * th * th * th + m.a5 * th * th * th * th * th);
    return Pixel{m.crpix[0] + q1 * r / rho, m.crpix[1] + q2 * r / rho};
}

std::optional<Pixel> cylinder_vec_to_pixel(const cylinder::CylinderModel& m, const Vec3& p) {
    const double alt = std::asin(std::min(std::max(dot(m.pole, p), -1.0), 1.0));
    const double az = std::atan2(dot(m.e, p), dot(m.n, p));
    if (!(az >= m.az_min && az <= m.az_max && alt >= m.alt_min && alt <= m.alt_max)) return std::nullopt;
    return Pixel{m.crpix[0] + az / m.s_az,
                 m.crpix[1] - (alt + m.c3 * alt * alt * alt + m.c5 * std::pow(alt, 5)) / m.s_alt};
}

// The selected model between direction and pixel; `full` adds the model SIP
// (without a warp) and the radial checks of the TAN model, never the warp.
std::optional<Pixel> model_vec_to_pixel(const Solution& s, const TanFrame& f, const Vec3& p, bool full) {
    if (s.cylinder) return cylinder_vec_to_pixel(*s.cylinder, p);
    if (s.fisheye) return fisheye_vec_to_pixel(*s.fisheye, p);
    const SipPolynomials* sip = (full && s.sip && !s.warp) ? &*s.sip : nullptr;
    return tan_vec_to_pixel(f, p, sip, full);
}

Vec3 model_pixel_to_vec(const Solution& s, const TanFrame& f, double x, double y, bool full) {
    if (s.cylinder) return s.cylinder->pixel_to_vector({x, y});
    if (s.fisheye) return fisheye::pixel_to_vector(*s.fisheye, {x, y});
    const SipPolynomials* sip = (full && s.sip && !s.warp) ? &*s.sip : nullptr;
    return tan_pixel_to_vec(f, x, y, sip);
}

// Full model pixel -> direction with a prebuilt frame.
Vec3 full_pixel_to_vec(const Solution& s, const TanFrame& f, double x, double y) {
    double bx = x, by = y;
    if (s.warp) {
        for (int k = 0; k < 5; ++k) {
            const auto [dx, dy] = s.warp->displacement(bx, by);
            bx = x - dx;
            by = y - dy;
        }
    }
    return model_pixel_to_vec(s, f, bx, by, true);
}

bool is_sip_key(std::string_view k) {
    return k.starts_with("A_") || k.starts_with("B_") || k.starts_with("AP_") || k.starts_with("BP_");
}

// Drops the SIP cards and the SIP statistics, then takes the SIP cards and
// the CTYPE values of the current export SIP; the statistics are appended
// only when there is an export SIP.
void refresh_sip_cards(Solution& s) {
    std::erase_if(s.cards, [](const fits::FitsCard& c) {
        return is_sip_key(c.key) || c.key == "VXSIPRMS" || c.key == "VXSIPMAX";
    });
    for (auto& c : fitwcs::wcs_cards(s.tan_frame(), s)) {
        if (is_sip_key(c.key)) {
            s.cards.push_back(std::move(c));
        } else if (c.key == "CTYPE1" || c.key == "CTYPE2") {
            auto it = std::find_if(s.cards.begin(), s.cards.end(),
                                   [&](const fits::FitsCard& o) { return o.key == c.key; });
            if (it != s.cards.end()) it->value = c.value;
        }
    }
    if (s.export_sip) {
        s.cards.push_back({"VXSIPRMS", fitwcs::fixed_form(s.export_sip_rms_px, 6),
                           "SIP vs solver model, RMS [px]"});
        s.cards.push_back({"VXSIPMAX", fitwcs::fixed_form(s.export_sip_max_px, 6),
                           "SIP vs solver model, max [px]"});
    }
}

}  // namespace

fitwcs::TanFrame Solution::tan_frame() const {
    TanFrame f;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) f.cd[r][c] = cd[r][c] * kDegToRad;
    const double det = f.cd[0][0] * f.cd[1][1] - f.cd[0][1] * f.cd[1][0];
    f.cd_inv = {{{f.cd[1][1] / det, -f.cd[0][1] / det}, {-f.cd[1][0] / det, f.cd[0][0] / det}}};
    f.crpix = crpix;
    f.k1 = k1;
    f.k2 = k2;
    f.k3 = k3;
    const double w = double(width), h = double(height);
    f.rmax = 0.5 * std::sqrt(w * w + h * h);
    Vec3 c = radec_deg_to_vec(crval[0], crval[1]);
    const double l2 = dot(c, c);
    if (l2 > 0) {
        const double l = std::sqrt(l2);
        c = {c[0] / l, c[1] / l, c[2] / l};
    } else {
        c = {1, 0, 0};
    }
    f.t = c;
    const double rho = std::sqrt(c[0] * c[0] + c[1] * c[1]);
    f.e = rho < 1e-9 ? Vec3{0, 1, 0} : Vec3{-c[1] / rho, c[0] / rho, 0};
    Vec3 n{c[1] * f.e[2] - c[2] * f.e[1], c[2] * f.e[0] - c[0] * f.e[2],
           c[0] * f.e[1] - c[1] * f.e[0]};
    const double n2 = dot(n, n);
    if (n2 > 0) {
        const double l = std::sqrt(n2);
        n = {n[0] / l, n[1] / l, n[2] / l};
    } else {
        n = {1, 0, 0};
    }
    f.n = n;
    return f;
}

std::optional<std::array<double, 2>> Solution::sky_to_pixel(double ra_deg, double dec_deg) const {
    const TanFrame f = tan_frame();
    auto m = model_vec_to_pixel(*this, f, radec_deg_to_vec(ra_deg, dec_deg), true);
    if (m && warp) {
        const auto [dx, dy] = warp->displacement((*m)[0], (*m)[1]);
        (*m)[0] += dx;
        (*m)[1] += dy;
    }
    return m;
}

std::optional<std::array<double, 2>> Solution::sky_to_pixel_base(double ra_deg, double dec_deg) const {
    return model_vec_to_pixel(*this, tan_frame(), radec_deg_to_vec(ra_deg, dec_deg), false);
}

std::array<double, 2> Solution::pixel_to_sky(double x, double y) const {
    return vec_to_radec(full_pixel_to_vec(*this, tan_frame(), x, y));
}

std::array<double, 2> Solution::pixel_to_sky_base(double x, double y) const {
    return vec_to_radec(model_pixel_to_vec(*this, tan_frame(), x, y, false));
}

void Solution::sample_control_grid() {
    const double sx = width > 0 ? double(width - 1) / 32 : 0.0;
    const double sy = height > 0 ? double(height - 1) / 32 : 0.0;
    const TanFrame f = tan_frame();
    std::vector<ControlPoint> pts;
    pts.reserve(35 * 35);
    for (int i = 0; i < 35; ++i)
        for (int j = 0; j < 35; ++j) {
            const double x = (j - 1) * sx, y = (i - 1) * sy;
            const auto sky = vec_to_radec(full_pixel_to_vec(*this, f, x, y));
            if (std::isfinite(x) && std::isfinite(y) && std::isfinite(sky[0]) && std::isfinite(sky[1]))
                pts.push_back({x, y, sky[0], sky[1]});
        }
    control_points = std::move(pts);
}

void Solution::fit_export_sip() {
    export_sip_rms_px = 0;
    export_sip_max_px = 0;
    export_sip_centre_px = 0;
    if (fisheye || cylinder) return;
    if (control_points.empty()) return;
    const TanFrame frame = tan_frame();
    std::vector<Pixel> cpix;
    std::vector<Vec3> cvec;
    cpix.reserve(control_points.size());
    cvec.reserve(control_points.size());
    for (const auto& cp : control_points) {
        cpix.push_back({cp.x, cp.y});
        cvec.push_back(radec_deg_to_vec(cp.ra_deg, cp.dec_deg));
    }

    const double W = double(std::max<std::uint64_t>(width, 1));
    const double H = double(std::max<std::uint64_t>(height, 1));
    std::vector<Pixel> gpix;
    std::vector<Vec3> gvec;
    gpix.reserve(65 * 65);
    gvec.reserve(65 * 65);
    for (int j = 0; j <= 64; ++j)
        for (int i = 0; i <= 64; ++i) {
            const double x = i * (W - 1) / 64, y = j * (H - 1) / 64;
            const auto sky = vec_to_radec(full_pixel_to_vec(*this, frame, x, y));
            if (!std::isfinite(sky[0]) || !std::isfinite(sky[1])) continue;
            gpix.push_back({x, y});
            gvec.push_back(radec_deg_to_vec(sky[0], sky[1]));
        }
    if (gpix.empty()) return;

    const bool debug = std::getenv("SORVENNA_SIP_DEBUG") != nullptr;
    // The frame centre: where the cards put it on the sky, against the model.
    const double cu = (W - 1) / 2 - frame.crpix[0], cv = (H - 1) / 2 - frame.crpix[1];
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    std::array<double, 2> centre_ideal{kNaN, kNaN};
    {
        const auto sky = vec_to_radec(full_pixel_to_vec(*this, frame, (W - 1) / 2, (H - 1) / 2));
        const Vec3 v = radec_deg_to_vec(sky[0], sky[1]);
        const double vt = dot(v, frame.t);
        if (std::isfinite(sky[0]) && std::isfinite(sky[1]) && vt > 1e-9) {
            const double xi = dot(v, frame.e) / vt, eta = dot(v, frame.n) / vt;
            centre_ideal = {frame.cd_inv[0][0] * xi + frame.cd_inv[0][1] * eta,
                            frame.cd_inv[1][0] * xi + frame.cd_inv[1][1] * eta};
        }
    }
    struct Fit {
        double rms = 0, max = 0, centre = 0;
    };
    // RMS and largest error over the grid (sky to pixel through the
    // inverse), and the error at the centre (pixel to sky); none when a grid
    // point has no pixel.
    auto measure = [&](const SipPolynomials& sip) -> std::optional<Fit> {
        double sum2 = 0, mx = 0;
        for (std::size_t k = 0; k < gpix.size(); ++k) {
            const Vec3& v = gvec[k];
            const double vt = dot(v, frame.t);
            if (!(vt > 1e-9)) return std::nullopt;
            const double xi = dot(v, frame.e) / vt, eta = dot(v, frame.n) / vt;
            const double Qx = frame.cd_inv[0][0] * xi + frame.cd_inv[0][1] * eta;
            const double Qy = frame.cd_inv[1][0] * xi + frame.cd_inv[1][1] * eta;
            const auto [mx_, my_] = sip.invert(Qx, Qy);
            const double err = std::hypot(frame.crpix[0] + mx_ - gpix[k][0], frame.crpix[1] + my_ - gpix[k][1]);
            if (!std::isfinite(err)) return std::nullopt;
            sum2 += err * err;
            mx = std::max(mx, err);
        }
        const auto [U, V] = sip.apply(cu, cv);
        const double centre = std::hypot(U - centre_ideal[0], V - centre_ideal[1]);
        return Fit{std::sqrt(sum2 / double(gpix.size())), mx, std::isfinite(centre) ? centre : 0.0};
    };
    std::optional<SipPolynomials> best;
    Fit best_fit;
    for (std::uint64_t o = 3; o <= 5; ++o) {
        const auto sip = fitwcs::fit_sip(frame, cpix, cvec, o);
        if (!sip) continue;
        const auto fit = measure(*sip);
        if (!fit) continue;
        if (debug)
            fmt::print(stderr, "[sip] export order {}: vs solver model RMS {:.5f} px, max {:.5f} px, centre {:.5f} px\n",
                       o, fit->rms, fit->max, fit->centre);
        if (!best || fit->max < best_fit.max) {
            best = sip;
            best_fit = *fit;
        }
        if (fit->max <= 0.01) break;
    }
    // A fit that trades the centre for the edges, as on a wide barrel field
    // its polynomials cannot follow: its constant terms are moved so that
    // the centre lands where the model puts it, kept when the frame as a
    // whole stays within the shipping limit.
    if (best && best_fit.centre > kExportCentrePx) {
        SipPolynomials pinned = *best;
        const auto [U, V] = pinned.apply(cu, cv);
        const double dU = centre_ideal[0] - U, dV = centre_ideal[1] - V;
        pinned.a[0][0] += dU;
        pinned.b[0][0] += dV;
        pinned.ap[0][0] -= dU;
        pinned.bp[0][0] -= dV;
        if (const auto fit = measure(pinned);
            fit && fit->centre < best_fit.centre && fit->rms <= std::max(best_fit.rms, kExportFollowPx)) {
            if (debug)
                fmt::print(stderr, "[sip] export centre pinned: RMS {:.5f} px, max {:.5f} px, centre {:.5f} px\n",
                           fit->rms, fit->max, fit->centre);
            best = pinned;
            best_fit = *fit;
        }
    }
    if (!best) {
        // No order fits: a SIP kept from an earlier model would no longer
        // describe this one, so the header goes back to plain TAN.
        export_sip.reset();
        refresh_sip_cards(*this);
        return;
    }
    export_sip = best;
    export_sip_rms_px = best_fit.rms;
    export_sip_max_px = best_fit.max;
    export_sip_centre_px = best_fit.centre;
    refresh_sip_cards(*this);
}

std::expected<void, std::string> Solution::export_follows() const {
    if (fisheye || cylinder) return {};
    if (!export_sip) {
        const bool distorted = k1 != 0 || k2 != 0 || k3 != 0 || sip || warp;
        if (!distorted) return {};
        return std::unexpected(std::string("refused: no export SIP follows the model over the frame"));
    }
    if (export_sip_centre_px > kExportCentrePx)
        return std::unexpected(fmt::format("refused: the export SIP puts the frame centre {:.1f} px from where the "
                                           "model puts it (limit {:.1f} px)",
                                           export_sip_centre_px, kExportCentrePx));
    if (export_sip_rms_px <= kExportFollowPx) return {};
    return std::unexpected(fmt::format("refused: the export SIP follows the model over the frame to {:.1f} px RMS "
                                       "only (limit {:.1f} px)",
                                       export_sip_rms_px, kExportFollowPx));
}

namespace {

std::string card_text(const Solution& s, std::string_view key) {
    for (const auto& c : s.cards)
        if (c.key == key) {
            std::string v = c.value;
            std::erase(v, '\'');
            while (!v.empty() && v.back() == ' ') v.pop_back();
            return v;
        }
    return {};
}

// The model an outside reader takes from the cards of a fisheye or a
// panorama: the lens law without the residual warp, or the cylinder with a
// linear altitude law (c3 and c5 live in cards of sorvenna's own only).
Solution card_reading(const Solution& s) {
    Solution c = s;
    c.warp.reset();
    c.lookup.reset();
    c.sip.reset();
    if (c.cylinder) {
        // Nor do the cards bound the sky they map.
        c.cylinder->c3 = c.cylinder->c5 = 0;
        c.cylinder->az_min = -std::numbers::pi;
        c.cylinder->az_max = std::numbers::pi;
        c.cylinder->alt_min = -std::numbers::pi / 2;
        c.cylinder->alt_max = std::numbers::pi / 2;
    }
    return c;
}

std::array<double, 2>& reference_pixel(Solution& s) { return s.cylinder ? s.cylinder->crpix : s.fisheye->crpix; }

}  // namespace

std::expected<CentreLanding, std::string> Solution::land_frame_centre() {
    CentreLanding out;
    out.projection = card_text(*this, "CTYPE1");
    if (!fisheye && !cylinder) {
        out.before_px = out.after_px = export_sip ? export_sip_centre_px : 0.0;
        if (out.after_px > kExportCentrePx)
            return std::unexpected(fmt::format("refused: the export SIP puts the frame centre {:.1f} px from where "
                                               "the model puts it (limit {:.1f} px)",
                                               out.after_px, kExportCentrePx));
        return out;
    }
    const double cx = (double(std::max<std::uint64_t>(width, 1)) - 1) / 2;
    const double cy = (double(std::max<std::uint64_t>(height, 1)) - 1) / 2;
    const auto centre_sky = pixel_to_sky(cx, cy);  // the model's own reading
    // How far the cards miss the centre, both ways round: the cards' pixel
    // of the model's centre (and the shift that lands it), and the model's
    // pixel of the cards' centre.
    struct Miss {
        double dx = 0, dy = 0, px = 0;
    };
    auto miss = [&](const Solution& cards) -> std::optional<Miss> {
        const auto q = cards.sky_to_pixel(centre_sky[0], centre_sky[1]);
        const auto back = cards.pixel_to_sky(cx, cy);
        const auto p = sky_to_pixel(back[0], back[1]);
        if (!q || !p) return std::nullopt;
        Miss m{cx - (*q)[0], cy - (*q)[1], 0};
        m.px = std::max(std::hypot(m.dx, m.dy), std::hypot((*p)[0] - cx, (*p)[1] - cy));
        if (!std::isfinite(m.px)) return std::nullopt;
        return m;
    };
    Solution cards = card_reading(*this);
    const auto first = miss(cards);
    if (!first)
        return std::unexpected(fmt::format("refused: the '{}' cards have no pixel for the sky the model puts at "
                                           "the frame centre",
                                           out.projection));
    out.before_px = out.after_px = first->px;
    if (first->px <= kExportCentrePx) return out;

    auto& ref = reference_pixel(cards);
    ref[0] += first->dx;
    ref[1] += first->dy;
    const auto second = miss(cards);
    if (!second || second->px > kExportCentrePx)
        return std::unexpected(fmt::format("refused: the '{}' cards put the frame centre {:.1f} px from where the "
                                           "model puts it, and {} with their reference pixel moved to land it "
                                           "(limit {:.1f} px)",
                                           out.projection, first->px,
                                           second ? fmt::format("{:.1f} px", second->px) : std::string("nowhere"),
                                           kExportCentrePx));
    for (auto& c : this->cards) {
        const int axis = c.key == "CRPIX1" ? 0 : c.key == "CRPIX2" ? 1 : -1;
        if (axis < 0) continue;
        c.value = fitwcs::fixed_form(ref[axis] + 1, 4);
    }
    out.after_px = second->px;
    out.moved = {first->dx, first->dy};
    return out;
}

bool may_span_half_turn(const Solution& s) {
    // A cylinder's rows shrink on the sky by the cosine of their altitude,
    // so the TAN scale of a panorama's crop reads low: about sqrt(cos b) at
    // a reference point b up, as the panorama seeding corrects it, and along
    // the more compressed axis more than along the other. The span is taken
    // at the larger singular value of the CD matrix, corrected as the
    // seeding's middle seed (30 degrees up) corrects it. A frame that spans
    // 180 degrees reads at least 0.92 of it on such crops; one of 150 degrees
    // stays below the bar.
    constexpr double kSqrtCos30 = 0.9306048591020997;  // sqrt(cos 30 deg)
    const auto& c = s.cd;
    const double f = c[0][0] * c[0][0] + c[0][1] * c[0][1] + c[1][0] * c[1][0] + c[1][1] * c[1][1];
    const double det = c[0][0] * c[1][1] - c[0][1] * c[1][0];
    const double larger_deg = std::sqrt(0.5 * (f + std::sqrt(std::max(f * f - 4 * det * det, 0.0))));
    const double scale_deg = std::max(larger_deg, s.scale_arcsec_px / 3600);
    const double side = double(std::max(s.width, s.height));
    return side * scale_deg / kSqrtCos30 >= 180;
}

}  // namespace sorvenna::solver
