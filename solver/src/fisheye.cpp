#include "fisheye.hpp"

#include <cmath>
#include <numbers>

namespace sorvenna::fisheye {

double theta_at_radius(const FisheyeModel& m, double radius_px) {
    if (!(m.f > 0) || !std::isfinite(radius_px)) return std::nan("");
    const double target = radius_px / m.f;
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
