/*
 * Tabulates, on a grid slightly larger than the frame, the pixel offsets that remain between a
 * solved model and its SIP polynomial. Each grid node goes from pixel to sky through the full
 * model, then back onto the tangent plane, where the SIP result for the same pixel is subtracted.
 * Models without a TAN-SIP base, fields near a pole and models that fail at a node are refused
 * with a reason. The rebuild step stores the result in the solution or clears the old one, so it
 * has to run after the control grid and the export SIP are up to date.
 */
#include "models/lookup.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/numeric.hpp"

namespace sorvenna::lookup {

namespace {

using fitwcs::Vec3;

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kPoleLimitDeg = 5.0;
// 33 nodes span the frame edge to edge and one more lies beyond each side; must match the grid of
// Solution::sample_control_grid, whose points are reused by index.
constexpr int kSide = 35;

using numeric::radec_deg_to_vec;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

std::string unusable() { return "model did not evaluate over the frame"; }

}  // namespace

std::optional<double> pole_margin_deg(const solver::Solution& s) {
    const Vec3 c = radec_deg_to_vec(s.crval[0], s.crval[1]);
    // The sizes are unsigned, so an empty axis is caught before the subtraction can wrap.
    const double xm = s.width > 0 ? double(s.width - 1) : 0.0;
    const double ym = s.height > 0 ? double(s.height - 1) : 0.0;
    const double corners[4][2] = {{0, 0}, {xm, 0}, {0, ym}, {xm, ym}};
    double r = 0;
    for (const auto& k : corners) {
        const auto sky = s.pixel_to_sky(k[0], k[1]);
        if (!std::isfinite(sky[0]) || !std::isfinite(sky[1])) return std::nullopt;
        const Vec3 p = radec_deg_to_vec(sky[0], sky[1]);
        const double ang = numeric::angle_between(c, p) * kRadToDeg;
        r = std::max(r, ang);
    }
    // By the triangle inequality no corner is nearer a pole than this. With CRVAL2 at -84 and the
    // farthest corner 2 degrees away it gives 4; it turns negative when that radius reaches past
    // the pole.
    return 90.0 - std::fabs(s.crval[1]) - r;
}

std::expected<solver::DistortionLookup, std::string> distortion_lookup(const solver::Solution& s) {
    if (s.fisheye) return std::unexpected(std::string("fisheye projection has no TAN-SIP base"));
    if (s.cylinder) return std::unexpected(std::string("cylindrical panorama has no TAN-SIP base"));
    if (!s.export_sip) return std::unexpected(std::string("no exported SIP polynomial"));
    if (s.width < 2 || s.height < 2) return std::unexpected(unusable());
    const auto margin = pole_margin_deg(s);
    if (!margin) return std::unexpected(unusable());
    if (*margin <= kPoleLimitDeg)
        return std::unexpected(fmt::format(
            "field reaches within {:.2f} deg of a celestial pole (limit {:.1f}); TAN-SIP handles the pole natively",
            *margin, kPoleLimitDeg));
    const double sx = double(s.width - 1) / 32, sy = double(s.height - 1) / 32;
    if (!(sx > 0) || !(sy > 0)) return std::unexpected(unusable());

    const fitwcs::TanFrame f = s.tan_frame();
    const auto& sip = *s.export_sip;
    solver::DistortionLookup lut;
    lut.dx.assign(kSide * kSide, 0.0f);
    lut.dy.assign(kSide * kSide, 0.0f);
    lut.nx = lut.ny = kSide;
    lut.ref_sample = {1.0, 1.0};
    // The first sample sits one step outside the frame, at 0-based pixel -sx, which is 1 - sx
    // counted from 1. A width of 3201 gives a step of 100 and a reference of -99.
    lut.ref_pixel = {1 - sx, 1 - sy};
    lut.step = {sx, sy};
    // Sampling drops points that are not finite, so only a full count guarantees that index k is
    // still row i, column j.
    const bool reuse = s.control_points.size() == std::size_t(kSide * kSide);
    double mx = 0, my = 0, mr = 0, sum2 = 0;
    for (int i = 0; i < kSide; ++i)
        for (int j = 0; j < kSide; ++j) {
            const std::size_t k = std::size_t(i * kSide + j);
            double x, y, ra, dec;
            if (reuse) {
                const auto& cp = s.control_points[k];
                x = cp.x;
                y = cp.y;
                ra = cp.ra_deg;
                dec = cp.dec_deg;
            } else {
                x = (j - 1) * sx;
                y = (i - 1) * sy;
                const auto sky = s.pixel_to_sky(x, y);
                ra = sky[0];
                dec = sky[1];
                if (!std::isfinite(ra) || !std::isfinite(dec)) return std::unexpected(unusable());
            }
            const Vec3 p = radec_deg_to_vec(ra, dec);
            const double t = dot(f.t, p);
            // Written negated so that NaN is refused along with directions at or behind the
            // tangent plane.
            if (!(t > 1e-9)) return std::unexpected(unusable());
            const double xi = dot(f.e, p) / t, eta = dot(f.n, p) / t;
            const double u = f.cd_inv[0][0] * xi + f.cd_inv[0][1] * eta;
            const double v = f.cd_inv[1][0] * xi + f.cd_inv[1][1] * eta;
            const auto [us, vs] = sip.apply(x - f.crpix[0], y - f.crpix[1]);
            // Model minus SIP, in undistorted pixels: adding the stored value to the SIP output
            // gives the model's position.
            const double rx = u - us, ry = v - vs;
            if (!std::isfinite(rx) || !std::isfinite(ry)) return std::unexpected(unusable());
            lut.dx[k] = float(rx);
            lut.dy[k] = float(ry);
            mx = std::fmax(mx, std::fabs(rx));
            my = std::fmax(my, std::fabs(ry));
            const double r2 = rx * rx + ry * ry;
            mr = std::fmax(mr, std::sqrt(r2));
            sum2 += r2;
        }
    lut.cperr = {mx, my};
    // Mean over all nodes, the ring outside the frame included, of the squared 2-D length; the
    // CPERR pair above holds the largest error per axis instead.
    lut.rms_px = std::sqrt(sum2 / double(kSide * kSide));
    lut.max_px = mr;
    lut.advanced = false;
    return lut;
}

void build_distortion_lookup(solver::Solution& s) {
    auto lut = distortion_lookup(s);
    const bool debug = std::getenv("SORVENNA_SIP_DEBUG") != nullptr;
    if (!lut) {
        // A lookup left from an earlier model would no longer match this one.
        s.lookup.reset();
        if (debug) fmt::print(stderr, "[lookup] refused: {}\n", lut.error());
        return;
    }
    if (debug)
        fmt::print(stderr,
                   "[lookup] {} tier {}x{} grid: SIP-only residual RMS {:.5f} px, max {:.5f} px; CPERR {:.4f}/{:.4f} px; {} bytes\n",
                   "Fast", kSide, kSide, lut->rms_px, lut->max_px, lut->cperr[0], lut->cperr[1], 20160);
    s.lookup = std::move(*lut);
}

}  // namespace sorvenna::lookup
