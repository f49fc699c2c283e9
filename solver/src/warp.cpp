#include "warp.hpp"

#include <algorithm>
#include <cmath>

namespace sorvenna::warp {

std::pair<double, double> ResidualWarp::displacement(double x, double y) const {
    if (nx <= 1 || ny <= 1 || dx.size() < nx * ny || dy.size() < nx * ny || !(w > 0) || !(h > 0))
        return {0.0, 0.0};
    const double mx = double(nx) - 1.000001, my = double(ny) - 1.000001;
    double gx = std::min(std::max(x / w * double(nx - 1), 0.0), mx);
    double gy = std::min(std::max(y / h * double(ny - 1), 0.0), my);
    if (!std::isfinite(gx)) gx = 0;
    if (!std::isfinite(gy)) gy = 0;
    const auto i = std::size_t(gx), j = std::size_t(gy);
    const double fx = gx - double(i), fy = gy - double(j);
    auto lerp = [&](const std::vector<float>& t) {
        const std::size_t k = i + j * nx;
        const double v00 = t[k], v10 = t[k + 1], v01 = t[k + nx], v11 = t[k + nx + 1];
        return (v00 * (1 - fx) + v10 * fx) * (1 - fy) + (v01 * (1 - fx) + v11 * fx) * fy;
    };
    return {lerp(dx), lerp(dy)};
}

}  // namespace sorvenna::warp
