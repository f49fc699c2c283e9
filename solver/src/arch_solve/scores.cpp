/*
 * Carries catalogue directions into frame pixels through a fisheye or cylinder model and measures
 * how closely those pixels agree with detected stars. A projection leaves out the directions that
 * miss the frame, so a position in its output is not an index into the catalogue list it was
 * given. Pairs then refer to such lists by index, and the gathers at the end turn one pair list
 * into parallel arrays for the fitting stages. The functions share no state; a PointGrid is built
 * first and then only read by its look-ups.
 */
#include "arch_solve/scores.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sorvenna::arch_solve {

using numeric::dot;
using Point = warp::Point;

std::vector<Point> apply_warp(std::span<const Point> points, const warp::ResidualWarp& warp) {
    std::vector<Point> out;
    out.reserve(points.size());
    for (const Point& p : points) {
        const auto [dx, dy] = warp.displacement(p[0], p[1]);
        out.push_back({p[0] + dx, p[1] + dy});
    }
    return out;
}

// Each point enters at most one pair, because pairs are mutual nearest neighbours. Closeness is
// graded by s, while t only decides what is counted. With r = 10, s = 4 and t = 0.5, a pair 6 px
// apart adds exp(-36 / 32), about 0.32, to the sum but is not counted, since 36 exceeds (10 *
// 0.5)^2 = 25.
MatchScore match_score(std::span<const Point> predictions, std::span<const Point> detections, double r, double s,
                       double t) {
    MatchScore out;
    out.predictions = predictions.size();
    // The prediction total is set before this return, so a caller still learns how many stars were
    // expected when nothing was detected.
    if (predictions.empty() || detections.empty()) return out;
    const double count_r2 = (r * t) * (r * t);
    for (const auto& [i, j] : warp::mutual_nearest(predictions, detections, r)) {
        const double dx = predictions[i][0] - detections[j][0], dy = predictions[i][1] - detections[j][1];
        const double d2 = dx * dx + dy * dy;
        out.sum += std::exp(-d2 / (2 * s * s));
        if (d2 <= count_r2) ++out.count;
    }
    return out;
}

// The components across the axis give the bearing in the image and, with the component along it,
// the angle. Using atan2 instead of acos keeps small angles accurate and also covers directions
// behind the image plane.
AnglePixel fisheye_project_with_angle(const fisheye::FisheyeModel& m, const Vec3& v) {
    const double ex = dot(m.e1, v), ey = dot(m.e2, v);
    double len = std::hypot(ex, ey);
    const double theta = std::atan2(len, dot(m.axis, v));
    const double t3 = theta * theta * theta;
    const double r = m.f * (theta + m.a3 * t3 + m.a5 * t3 * theta * theta);
    // On the axis ex and ey are about 0, so dividing by 1 yields crpix instead of 0 / 0. The
    // direction opposite the axis lands there too, with theta near pi, so a caller must test theta
    // and not the pixel alone.
    if (len <= 1e-9) len = 1;
    return {m.crpix[0] + r * ex / len, m.crpix[1] + r * ey / len, theta};
}

std::vector<Point> project_fisheye_in_frame(const fisheye::FisheyeModel& model, std::span<const Vec3> vectors,
                                            double w, double h) {
    std::vector<Point> out;
    for (const Vec3& v : vectors) {
        const AnglePixel p = fisheye_project_with_angle(model, v);
        // About 143 degrees. Written as a negated comparison so that a NaN angle is dropped as
        // well.
        if (!(p.theta < 2.5)) continue;
        if (p.x >= 0 && p.x < w && p.y >= 0 && p.y < h) out.push_back({p.x, p.y});
    }
    return out;
}

std::vector<Point> project_cylinder_in_frame(const cylinder::CylinderModel& m,
                                             const std::optional<warp::ResidualWarp>& warp,
                                             std::span<const Vec3> vectors, double w, double h) {
    std::vector<Point> out;
    for (const Vec3& v : vectors) {
        const double az = std::atan2(dot(m.e, v), dot(m.n, v));
        // Rounding can carry the dot product slightly past 1, where asin would return NaN.
        const double alt = std::asin(numeric::clamp(dot(m.pole, v), -1.0, 1.0));
        const double a3 = alt * alt * alt;
        const double L = alt + m.c3 * a3 + m.c5 * a3 * alt * alt;
        // Rows count downwards, so a higher altitude gives a smaller y. The azimuth lies within
        // -pi to pi and is not wrapped again, so the seam falls half a turn from crpix.
        double x = m.crpix[0] + az / m.s_az, y = m.crpix[1] - L / m.s_alt;
        // The warp comes before the frame test: a star it pushes over the edge is dropped, and one
        // it pulls inside is kept.
        if (warp) {
            const auto [dx, dy] = warp->displacement(x, y);
            x += dx;
            y += dy;
        }
        if (x >= 0 && x < w && y >= 0 && y < h) out.push_back({x, y});
    }
    return out;
}

PointGrid PointGrid::build(std::span<const Point> points, std::size_t count, double width, double height,
                           double cell) {
    PointGrid g;
    g.cell = cell;
    const auto cells_of = [&](double extent) {
        return std::max<std::size_t>(numeric::saturating_cast<std::size_t>(std::ceil(extent / cell)), 1);
    };
    const std::size_t nx = cells_of(width), ny = cells_of(height);
    // The spare column and row take a coordinate whose division rounds up to the edge. A width of
    // 100 with cells of 30 gives nx = 4 and 5 columns.
    g.cols = nx + 1;
    g.rows = ny + 1;
    g.cells.assign(g.cols * g.rows, {});
    g.points.assign(points.begin(), points.begin() + std::min(count, points.size()));
    for (std::size_t k = 0; k < g.points.size(); ++k) {
        const Point& p = g.points[k];
        // NaN coordinates fail this test too. A skipped point keeps its place in the copy, so the
        // numbers stored in cells match the input order.
        if (!(p[0] >= 0 && p[0] < width && p[1] >= 0 && p[1] < height)) continue;
        const std::size_t cx = std::min(std::size_t(std::floor(p[0] / cell)), nx);
        const std::size_t cy = std::min(std::size_t(std::floor(p[1] / cell)), ny);
        g.cells[cy * g.cols + cx].push_back(std::uint32_t(k));
    }
    return g;
}

// Exact as long as cap is not above the cell side, because the 3 x 3 block reaches at least one
// full cell beyond the query point on every side. With cells of 30 px and a cap of 50, a point 40
// px away can lie outside the block.
double PointGrid::nearest_sq(double x, double y, double cap) const {
    double best = cap * cap;
    const double fx = std::floor(x / cell), fy = std::floor(y / cell);
    if (!std::isfinite(fx) || !std::isfinite(fy)) return best;
    // Cell numbers stay doubles until they have passed the range checks, since converting a
    // negative or huge value to an unsigned index would not be valid.
    for (double gy = fy - 1; gy <= fy + 1; ++gy) {
        if (gy < 0 || gy >= double(rows)) continue;
        for (double gx = fx - 1; gx <= fx + 1; ++gx) {
            if (gx < 0 || gx >= double(cols)) continue;
            for (const std::uint32_t k : cells[std::size_t(gy) * cols + std::size_t(gx)]) {
                const double dx = points[k][0] - x, dy = points[k][1] - y;
                const double d2 = dx * dx + dy * dy;
                if (d2 < best) best = d2;
            }
        }
    }
    return best;
}

std::vector<LonLat> vectors_to_lonlat(std::span<const Vec3> vectors, std::size_t n, const Frame3& frame) {
    constexpr double kDegPerRad = 57.29577951308232;
    std::vector<LonLat> out;
    n = std::min(n, vectors.size());
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const Vec3& v = vectors[k];
        double lon = std::atan2(dot(frame[1], v), dot(frame[0], v));
        if (lon < 0) lon += 2 * std::numbers::pi;
        // Adding 2 pi to a tiny negative angle can round to exactly 2 pi; this folds it to 0 and
        // keeps the range half-open.
        if (lon >= 2 * std::numbers::pi) lon -= 2 * std::numbers::pi;
        out.push_back({lon * kDegPerRad, std::asin(numeric::clamp(dot(frame[2], v), -1.0, 1.0))});
    }
    return out;
}

Vec3 plane_direction(const Frame3& frame, double a, double b) {
    const Vec3 v{a * frame[0][0] + b * frame[1][0], a * frame[0][1] + b * frame[1][1],
                 a * frame[0][2] + b * frame[1][2]};
    const double len = std::sqrt(dot(v, v));
    if (len == 0) return {1, 0, 0};
    return {v[0] / len, v[1] / len, v[2] / len};
}

std::vector<std::pair<double, double>> scale_first(std::span<const std::pair<double, double>> pairs, double factor) {
    std::vector<std::pair<double, double>> out(pairs.begin(), pairs.end());
    for (auto& p : out) p.first *= factor;
    return out;
}

namespace {

// A pair list is valid only with the lists it was made from. An index past the end means that rule
// was broken, so the process stops instead of reading outside the list.
template <class T>
const T& at_or_abort(std::span<const T> list, std::size_t k) {
    if (k >= list.size()) {
        std::fprintf(stderr, "sorvenna: internal error: pair index %zu beyond a list of %zu\n", k, list.size());
        std::abort();
    }
    return list[k];
}

}  // namespace

// Entry k of each gather belongs to pair k, so gathers over the same pair list can be walked side
// by side.
std::vector<Point> paired_detections(const warp::PairList& pairs, std::span<const Point> detections) {
    std::vector<Point> out;
    out.reserve(pairs.size());
    for (const auto& [i, j] : pairs) out.push_back(at_or_abort(detections, j));
    return out;
}

std::vector<Vec3> paired_vectors(const warp::PairList& pairs, std::span<const Vec3> vectors) {
    std::vector<Vec3> out;
    out.reserve(pairs.size());
    for (const auto& [i, j] : pairs) out.push_back(at_or_abort(vectors, i));
    return out;
}

std::vector<Point> paired_predictions(const warp::PairList& pairs, std::span<const Point> predictions) {
    std::vector<Point> out;
    out.reserve(pairs.size());
    for (const auto& [i, j] : pairs) out.push_back(at_or_abort(predictions, i));
    return out;
}

}  // namespace sorvenna::arch_solve
