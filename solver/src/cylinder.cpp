/*
 * Maps a panorama pixel to a direction: x gives azimuth linearly, y gives a distorted altitude
 * that Newton steps undo, and both angles are then combined on the pole, n and e axes.
 */
#include "cylinder.hpp"

#include <cmath>
#include <numbers>

#include "numeric.hpp"

namespace sorvenna::cylinder {

Vec3 CylinderModel::pixel_to_vector(std::array<double, 2> pixel) const {
    constexpr double half_pi = std::numbers::pi / 2;
    const double phi = (pixel[0] - crpix[0]) * s_az;
    const double u = numeric::clamp((crpix[1] - pixel[1]) * s_alt, -half_pi, half_pi);
    double a = u;
    if (c3 != 0 || c5 != 0) {
        for (int i = 0; i < 16; ++i) {
            const double a2 = a * a;
            const double d = 1 + 3 * c3 * a2 + 5 * c5 * a2 * a2;
            // Dividing by a slope this small would throw the step far off, so the last estimate
            // stands.
            if (std::fabs(d) < 1e-12) break;
            const double step = (a + c3 * a2 * a + c5 * a2 * a2 * a - u) / d;
            a = numeric::clamp(a - step, -half_pi, half_pi);
            if (std::fabs(step) < 1e-15) break;
        }
    }
    const double sa = std::sin(a), ca = std::cos(a), cp = std::cos(phi), sp = std::sin(phi);
    return {pole[0] * sa + ca * (n[0] * cp + e[0] * sp), pole[1] * sa + ca * (n[1] * cp + e[1] * sp),
            pole[2] * sa + ca * (n[2] * cp + e[2] * sp)};
}

}  // namespace sorvenna::cylinder
