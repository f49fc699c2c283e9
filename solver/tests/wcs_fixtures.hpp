#pragma once
// Synthetic cameras for the WCS tests: known TAN frames with radial terms or
// a polynomial distortion, and the star pairs they produce.
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "models/fitwcs.hpp"
#include "search/solver.hpp"

namespace wcs_fixtures {

using sorvenna::fitwcs::Pixel;
using sorvenna::fitwcs::TanFrame;
using sorvenna::fitwcs::Vec3;

constexpr double kDeg = 0.017453292519943295;

inline Vec3 radec(double ra_deg, double dec_deg) {
    const double a = ra_deg * kDeg, d = dec_deg * kDeg;
    return {std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
}

inline double dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A camera: TAN frame (its radial terms act as in the solver) and an extra
// distortion (u, v) -> (du, dv) of the measured offset, applied before CD.
struct Camera {
    TanFrame frame;
    std::function<std::pair<double, double>(double, double)> extra;
    double width = 1600, height = 1200;

    // Catalogue direction seen at a measured pixel.
    Vec3 vector_at(const Pixel& p) const {
        const auto& f = frame;
        double u = p[0] - f.crpix[0], v = p[1] - f.crpix[1];
        const double r2 = (u * u + v * v) / (f.rmax * f.rmax);
        const double F = 1 + f.k1 * r2 + f.k2 * r2 * r2 + f.k3 * r2 * r2 * r2;
        double U = u * F, V = v * F;
        if (extra) {
            const auto [du, dv] = extra(u, v);
            U += du;
            V += dv;
        }
        const double xi = f.cd[0][0] * U + f.cd[0][1] * V, eta = f.cd[1][0] * U + f.cd[1][1] * V;
        Vec3 w{f.t[0] + xi * f.e[0] + eta * f.n[0], f.t[1] + xi * f.e[1] + eta * f.n[1],
               f.t[2] + xi * f.e[2] + eta * f.n[2]};
        const double l = std::sqrt(dot3(w, w));
        return {w[0] / l, w[1] / l, w[2] / l};
    }
};

// Camera at (ra, dec) with the scale in arcsec/px, rotation in degrees and
// mirrored or not; crpix at the frame centre.
inline Camera make_camera(double ra, double dec, double scale_arcsec, double rot_deg, bool mirrored,
                          double width = 1600, double height = 1200) {
    Camera c;
    c.width = width;
    c.height = height;
    TanFrame& f = c.frame;
    f.t = radec(ra, dec);
    sorvenna::fitwcs::tangent_basis(f.t, f.e, f.n);
    const double s = scale_arcsec / 3600 * kDeg, cr = std::cos(rot_deg * kDeg), sr = std::sin(rot_deg * kDeg);
    // East to the left (right when mirrored), north up with rows counted
    // from the top, then rotated by rot_deg.
    const double b11 = mirrored ? s : -s, b22 = -s;
    f.cd = {{{cr * b11, -sr * b22}, {sr * b11, cr * b22}}};
    const double det = f.cd[0][0] * f.cd[1][1] - f.cd[0][1] * f.cd[1][0];
    f.cd_inv = {{{f.cd[1][1] / det, -f.cd[0][1] / det}, {-f.cd[1][0] / det, f.cd[0][0] / det}}};
    f.crpix = {(width - 1) / 2, (height - 1) / 2};
    f.rmax = 0.5 * std::hypot(width, height);
    return c;
}

// A TAN solution of a w x h frame centred on (ra, dec) at `scale` arcsec/px
// with its WCS cards, a radial term and optionally a smooth residual warp;
// its control grid and export SIP are made.
inline sorvenna::solver::Solution tan_solution(double ra, double dec, double scale, std::uint64_t w, std::uint64_t h,
                                               double k1 = 0, bool warped = false) {
    sorvenna::solver::Solution s;
    s.width = w;
    s.height = h;
    s.crval = {ra, dec};
    s.crpix = {double(w) / 2, double(h) / 2};
    const double d = scale / 3600;
    s.cd = {{{-d, 0}, {0, -d}}};
    s.scale_arcsec_px = scale;
    s.k1 = k1;
    if (warped) {
        sorvenna::warp::ResidualWarp wp;
        wp.nx = 5;
        wp.ny = 4;
        wp.w = double(w);
        wp.h = double(h);
        for (std::uint64_t j = 0; j < wp.ny; ++j)
            for (std::uint64_t i = 0; i < wp.nx; ++i) {
                wp.dx.push_back(float(0.8 * std::sin(double(i) + 0.5 * double(j))));
                wp.dy.push_back(float(0.6 * std::cos(0.7 * double(i) - double(j))));
            }
        s.warp = wp;
    }
    s.cards = sorvenna::fitwcs::wcs_cards(s.tan_frame(), std::optional<sorvenna::fitwcs::SipPolynomials>{});
    s.sample_control_grid();
    s.fit_export_sip();
    return s;
}

struct Pairs {
    std::vector<Pixel> pixels;
    std::vector<Vec3> vectors;
};

// n pairs at uniformly random pixels of the frame, with Gaussian pixel noise.
inline Pairs make_pairs(const Camera& cam, std::size_t n, double noise_px = 0, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(0, cam.width - 1), uy(0, cam.height - 1);
    std::normal_distribution<double> g(0, 1);
    Pairs p;
    for (std::size_t i = 0; i < n; ++i) {
        const Pixel px{ux(rng), uy(rng)};
        p.vectors.push_back(cam.vector_at(px));
        p.pixels.push_back({px[0] + noise_px * g(rng), px[1] + noise_px * g(rng)});
    }
    return p;
}

// Solution whose TAN block is the camera's frame (degrees).
inline sorvenna::solver::Solution solution_of(const Camera& cam) {
    sorvenna::solver::Solution s;
    const auto& f = cam.frame;
    double ra = std::atan2(f.t[1], f.t[0]) / kDeg;
    if (ra < 0) ra += 360;
    s.crval = {ra, std::asin(f.t[2]) / kDeg};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) s.cd[r][c] = f.cd[r][c] / kDeg;
    s.crpix = f.crpix;
    s.k1 = f.k1;
    s.k2 = f.k2;
    s.k3 = f.k3;
    s.width = std::uint64_t(cam.width);
    s.height = std::uint64_t(cam.height);
    s.scale_arcsec_px = std::sqrt(std::fabs(s.cd[0][0] * s.cd[1][1] - s.cd[0][1] * s.cd[1][0])) * 3600;
    s.parity = (s.cd[0][0] * s.cd[1][1] - s.cd[0][1] * s.cd[1][0]) >= 0 ? 1 : -1;
    return s;
}

// Largest pixel distance between the frame's projection of the pairs'
// vectors and their pixels (infinity when a vector has no pixel).
inline double max_projection_error(const TanFrame& f, const Pairs& p) {
    double worst = 0;
    for (std::size_t i = 0; i < p.pixels.size(); ++i) {
        const auto q = f.project(p.vectors[i]);
        if (!q) return INFINITY;
        worst = std::max(worst, std::hypot((*q)[0] - p.pixels[i][0], (*q)[1] - p.pixels[i][1]));
    }
    return worst;
}

}  // namespace wcs_fixtures
