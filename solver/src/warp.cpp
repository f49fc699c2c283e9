#include "warp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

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

namespace sorvenna::warp {

std::vector<Point> displace_points(std::span<const Point> points,
                                   const std::optional<ResidualWarp>& warp) {
    std::vector<Point> out(points.begin(), points.end());
    if (!warp) return out;
    for (auto& p : out) {
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
        const auto [dx, dy] = warp->displacement(p[0], p[1]);
        p[0] += dx;
        p[1] += dy;
    }
    return out;
}

namespace {

// Bucket grid of the finite points of a list, cells at least one radius wide,
// so that every neighbour within the radius lies in the 3 x 3 cells around.
class PointGrid {
public:
    PointGrid(std::span<const Point> pts, double radius) : pts_(pts) {
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (const auto& p : pts) {
            if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
            x0 = std::min(x0, p[0]);
            y0 = std::min(y0, p[1]);
            x1 = std::max(x1, p[0]);
            y1 = std::max(y1, p[1]);
        }
        if (!(x1 >= x0)) return;  // no finite point
        x0_ = x0;
        y0_ = y0;
        const double extent = std::max(x1 - x0, y1 - y0);
        cell_ = std::max(radius, extent / 1024.0);
        if (!std::isfinite(cell_)) cell_ = extent + 1;  // an unbounded radius: one cell
        if (!(cell_ > 0)) cell_ = 1;
        nx_ = std::size_t((x1 - x0) / cell_) + 1;
        ny_ = std::size_t((y1 - y0) / cell_) + 1;
        start_.assign(nx_ * ny_ + 1, 0);
        for (const auto& p : pts)
            if (std::isfinite(p[0]) && std::isfinite(p[1])) ++start_[cell_of(p) + 1];
        for (std::size_t c = 0; c < nx_ * ny_; ++c) start_[c + 1] += start_[c];
        idx_.resize(start_.back());
        std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
        for (std::size_t i = 0; i < pts.size(); ++i)
            if (std::isfinite(pts[i][0]) && std::isfinite(pts[i][1])) idx_[fill[cell_of(pts[i])]++] = i;
    }

    // Index of the nearest point strictly closer than the radius (ties: the
    // lower index), or npos.
    std::size_t nearest(const Point& q, double r2) const {
        constexpr std::size_t npos = SIZE_MAX;
        if (idx_.empty() || !std::isfinite(q[0]) || !std::isfinite(q[1])) return npos;
        const double fx = std::floor((q[0] - x0_) / cell_), fy = std::floor((q[1] - y0_) / cell_);
        if (fx < -1 || fy < -1 || fx > double(nx_) || fy > double(ny_)) return npos;
        const long cx = long(fx), cy = long(fy);
        std::size_t best = npos;
        double bd = r2;
        for (long y = cy - 1; y <= cy + 1; ++y) {
            if (y < 0 || y >= long(ny_)) continue;
            for (long x = cx - 1; x <= cx + 1; ++x) {
                if (x < 0 || x >= long(nx_)) continue;
                const std::size_t c = std::size_t(y) * nx_ + std::size_t(x);
                for (std::size_t k = start_[c]; k < start_[c + 1]; ++k) {
                    const std::size_t j = idx_[k];
                    const double dx = pts_[j][0] - q[0], dy = pts_[j][1] - q[1];
                    const double d2 = dx * dx + dy * dy;
                    if (d2 < bd || (d2 == bd && best != npos && j < best)) {
                        if (d2 >= r2) continue;
                        bd = d2;
                        best = j;
                    }
                }
            }
        }
        return best;
    }

private:
    std::size_t cell_of(const Point& p) const {
        const auto x = std::min(std::size_t((p[0] - x0_) / cell_), nx_ - 1);
        const auto y = std::min(std::size_t((p[1] - y0_) / cell_), ny_ - 1);
        return y * nx_ + x;
    }

    std::span<const Point> pts_;
    double x0_ = 0, y0_ = 0, cell_ = 1;
    std::size_t nx_ = 0, ny_ = 0;
    std::vector<std::size_t> start_, idx_;
};

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> mutual_nearest(std::span<const Point> a,
                                                                std::span<const Point> b,
                                                                double radius) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (a.empty() || b.empty() || !(radius > 0) || std::isnan(radius)) return out;
    const double r2 = radius * radius;
    const PointGrid ga(a, radius), gb(b, radius);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t j = gb.nearest(a[i], r2);
        if (j == SIZE_MAX) continue;
        if (ga.nearest(b[j], r2) == i) out.emplace_back(i, j);
    }
    return out;
}

}  // namespace sorvenna::warp
