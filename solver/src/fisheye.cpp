/*
 * Both functions invert the radial law by Newton steps that start from the undistorted angle r /
 * f. One goes on to place that angle on the model's axes as a unit vector; the other returns it in
 * degrees and does not clamp it.
 */
#include "fisheye.hpp"

#include <cmath>
#include <numbers>

#include "numeric.hpp"

namespace sorvenna::fisheye {

Vec3 pixel_to_vector(const FisheyeModel& m, std::array<double, 2> pixel) {
    const double dx = pixel[0] - m.crpix[0], dy = pixel[1] - m.crpix[1];
    const double r = std::sqrt(dx * dx + dy * dy);
    // At the centre dx / r and dy / r have no meaning, and the direction is the axis itself.
    if (r < 1e-12) return m.axis;
    double t = numeric::clamp(r / m.f, 0.0, 3.0);
    for (int i = 0; i < 12; ++i) {
        const double t2 = t * t;
        const double d = m.f * (1 + 3 * m.a3 * t2 + 5 * m.a5 * t2 * t2);
        if (std::fabs(d) < 1e-12) break;
        const double g = m.f * (t + m.a3 * t2 * t + m.a5 * t2 * t2 * t) - r;
        t = numeric::clamp(t - g / d, 0.0, 3.1);
    }
    const double c = std::cos(t), s = std::sin(t);
    const double ux = dx / r, uy = dy / r;
    Vec3 v{c * m.axis[0] + s * (ux * m.e1[0] + uy * m.e2[0]),
           c * m.axis[1] + s * (ux * m.e1[1] + uy * m.e2[1]),
           c * m.axis[2] + s * (ux * m.e1[2] + uy * m.e2[2])};
    const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Written as a negation so that a NaN length also ends here.
    if (!(l > 0)) return {1, 0, 0};
    return {v[0] / l, v[1] / l, v[2] / l};
}

double theta_at_radius(const FisheyeModel& m, double radius_px) {
    if (!(m.f > 0) || !std::isfinite(radius_px)) return std::nan("");
    const double target = radius_px / m.f;
    // Without distortion this is already the answer: f = 500 and 250 px give 0.5 rad, or 28.65
    // degrees.
    double t = target;
    for (int i = 0; i < 50; ++i) {
        const double t2 = t * t;
        const double g = t + m.a3 * t * t2 + m.a5 * t * t2 * t2 - target;
        const double dg = 1.0 + 3.0 * m.a3 * t2 + 5.0 * m.a5 * t2 * t2;
        if (!(std::fabs(dg) > 1e-12)) break;
        const double step = g / dg;
        t -= step;
        if (std::fabs(step) < 1e-15) break;
    }
    return t * 180.0 / std::numbers::pi;
}

}  // namespace sorvenna::fisheye
