/*
 * Interpolates a pixel offset from a grid of nodes, and pairs two point lists by mutual nearest
 * neighbour. The two parts share no state, and the pairing compares points by brute force.
 */
#include "warp.hpp"

#include <algorithm>
#include <cmath>

namespace sorvenna::warp {

std::pair<double, double> ResidualWarp::displacement(double x, double y) const {
    if (nx <= 1 || ny <= 1 || dx.size() < nx * ny || dy.size() < nx * ny || !(w > 0) || !(h > 0))
        return {0.0, 0.0};
    // Capping just below the last node keeps k + 1 and k + nx inside the table: with nx = 5, x = w
    // gives gx = 3.999999 and i = 3.
    const double mx = double(nx) - 1.000001, my = double(ny) - 1.000001;
    double gx = std::min(std::max(x / w * double(nx - 1), 0.0), mx);
    double gy = std::min(std::max(y / h * double(ny - 1), 0.0), my);
    // NaN passes through both clamps, and converting it to an index would be undefined.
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

namespace sorvenna::warp {

std::vector<std::pair<std::size_t, std::size_t>> mutual_nearest(std::span<const std::array<double, 2>> a,
                                                                std::span<const std::array<double, 2>> b,
                                                                double radius) {
    const double r2 = radius * radius;
    auto nearest = [r2](const std::array<double, 2>& p, std::span<const std::array<double, 2>> pts) {
        std::size_t best = pts.size();
        double best_d2 = r2;
        for (std::size_t k = 0; k < pts.size(); ++k) {
            const double dx = pts[k][0] - p[0], dy = pts[k][1] - p[1];
            const double d2 = dx * dx + dy * dy;
            // The first hit may lie exactly at the radius; later ones must be strictly closer, so
            // ties keep the lowest index.
            if (d2 <= best_d2 && (best == pts.size() || d2 < best_d2)) {
                best = k;
                best_d2 = d2;
            }
        }
        return best;
    };
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t j = nearest(a[i], b);
        if (j == b.size()) continue;
        // The reverse search uses each b at most once: for a at 0 and 3, b at 2, only 3 pairs.
        if (nearest(b[j], a) == i) out.emplace_back(i, j);
    }
    return out;
}

}  // namespace sorvenna::warp
