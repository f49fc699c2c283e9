/*
 * Turns the differences between measured and predicted pixel positions into a coarse grid of
 * corrections, and pairs two point lists by proximity. Points paired by index become samples;
 * their number and the frame size set the node spacing, a local linear fit is tried at each node,
 * and nodes without one borrow from their neighbours. The public fits share this path and differ
 * in the samples they ask for and in the test a grid must pass before it is returned. No state is
 * kept between calls.
 */
#include "models/warp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/numeric.hpp"

namespace sorvenna::warp {

std::pair<double, double> ResidualWarp::displacement(double x, double y) const {
    // The negated comparisons also turn away a NaN width or height. The table sizes are checked
    // because the fields are public and can disagree with nx and ny.
    if (nx <= 1 || ny <= 1 || dx.size() < nx * ny || dy.size() < nx * ny || !(w > 0) || !(h > 0))
        return {0.0, 0.0};
    // Stopping just short of the last node keeps the right and lower neighbours inside the tables.
    // With nx = 5 the largest gx is 3.999999, so i is 3 and the lookup at i + 1 reaches node 4,
    // the last one.
    const double mx = double(nx) - 1.000001, my = double(ny) - 1.000001;
    double gx = std::min(std::max(x / w * double(nx - 1), 0.0), mx);
    double gy = std::min(std::max(y / h * double(ny - 1), 0.0), my);
    // The clamp has already bounded infinities, but a NaN passes through min and max; it must be
    // replaced before the conversion to an index, which would be undefined.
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
        // Such points stay in the output unmoved, so out[i] still belongs to points[i].
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
        const auto [dx, dy] = warp->displacement(p[0], p[1]);
        p[0] += dx;
        p[1] += dy;
    }
    return out;
}

// Sizing of the grid for n samples.
GridSize grid_size(std::size_t n, double w, double h) {
    const double L = (h > w) ? h : w;  // w when the comparison is undefined
    double per;
    if (n >= 60) {
        // The number of steps along the longer side grows with the square root of n, so samples
        // per cell stay roughly level between the bounds. For n = 400 on a 2000 x 1000 frame, per
        // is 10 and step 200, which gives 11 x 6 nodes and a sigma of 160.
        per = std::min(22.0, std::max(5.0, std::sqrt(double(n)) / 2));
    } else {
        per = std::min(5.0, std::max(3.0, std::sqrt(double(n)) / 2.2));
    }
    const double step = std::max(1.0, L / per);
    auto nodes = [&](double side) -> std::uint64_t {
        const double v = std::round(side / step) + 1;  // halves away from zero
        // Three nodes is the floor even for a very narrow side, and the negated test sends NaN
        // here too. Both bounds are applied before the cast, which is undefined for values out of
        // range.
        if (!(v >= 3)) return 3;
        if (v > 40) return 40;
        return std::uint64_t(v);
    };
    GridSize g;
    g.nx = nodes(w);
    g.ny = nodes(h);
    g.sigma = 0.8 * step;
    return g;
}

std::vector<WarpSample> residual_samples(std::span<const Point> predicted,
                                         std::span<const Point> measured) {
    const std::size_t n = std::min(predicted.size(), measured.size());
    std::vector<WarpSample> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Point& p = predicted[i];
        const Point& q = measured[i];
        // A skipped pair leaves no gap, so from here on a sample's index need not match its
        // point's index.
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(q[0]) || !std::isfinite(q[1]))
            continue;
        out.push_back({p[0], p[1], q[0] - p[0], q[1] - p[1]});
    }
    return out;
}

std::optional<std::array<double, 3>> solve_3x3(const std::array<std::array<double, 3>, 3>& m,
                                               const std::array<double, 3>& rhs) {
    std::array<std::array<double, 4>, 3> a;
    // The right-hand side rides along as a fourth column, so row swaps and eliminations apply to
    // it as well.
    for (int r = 0; r < 3; ++r) a[r] = {m[r][0], m[r][1], m[r][2], rhs[r]};
    for (int col = 0; col < 3; ++col) {
        int piv = col;
        for (int r = col + 1; r < 3; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[piv][col])) piv = r;
        // Negated so that a NaN pivot is refused too. The threshold is absolute and does not scale
        // with the size of the matrix entries.
        if (!(std::fabs(a[piv][col]) >= 1e-12)) return std::nullopt;
        std::swap(a[col], a[piv]);
        for (int r = col + 1; r < 3; ++r) {
            const double f = a[r][col] / a[col][col];
            for (int c = col; c < 4; ++c) a[r][c] -= f * a[col][c];
        }
    }
    std::array<double, 3> x{};
    // Back substitution from the last row up: each x[r] needs the x values after it to be final.
    for (int r = 2; r >= 0; --r) {
        double s = a[r][3];
        for (int c = r + 1; c < 3; ++c) s -= a[r][c] * x[c];
        x[r] = s / a[r][r];
    }
    return x;
}

namespace {

// Coefficients {a, b, c} of the two planes, ax for dx and ay for dy. As u and v are zero at the
// node itself, element 0 is the displacement there.
struct NodeFit {
    std::array<double, 3> ax, ay;
};

// One weighted local linear fit d = a + b u + c v about (x0, y0); samples
// below the weight floor, and with `prev` those whose squared residual
// against it exceeds `limit`, are ignored.
// The Gaussian weight exp(-(u^2 + v^2) g) of a sample, or 0 where it is
// surely below the 0.001 that the fits ask for (an exponent past 6.91, as
// exp(-6.91) < 0.001): the far samples of a node cost no exp.
inline double node_weight(double u, double v, double g) {
    const double a = (u * u + v * v) * g;
    if (a > 6.91) return 0.0;
    return std::exp(-a);
}

// Sums the weighted normal equations in one sweep and solves them twice, once per axis, with the
// same matrix. Positions are taken relative to the node, so `prev` must come from a fit about the
// same (x0, y0).
std::optional<NodeFit> fit_node(std::span<const WarpSample> samples, double x0, double y0, double g,
                                double sigma, const NodeFit* prev, double limit) {
    std::array<std::array<double, 3>, 3> m{};
    std::array<double, 3> rx{}, ry{};
    std::size_t used = 0;
    double sw = 0;
    for (const auto& s : samples) {
        const double u = s.x - x0, v = s.y - y0;
        const double wt = node_weight(u, v, g);
        // Cuts the support at about 3.7 sigma, or 595 px for a sigma of 160. A NaN weight fails
        // the test as well and is dropped.
        if (!(wt >= 0.001)) continue;
        if (prev) {
            const double ex = s.dx - prev->ax[0] - prev->ax[1] * u - prev->ax[2] * v;
            const double ey = s.dy - prev->ay[0] - prev->ay[1] * u - prev->ay[2] * v;
            if (ex * ex + ey * ey > limit) continue;
        }
        ++used;
        sw += wt;
        m[0][0] += wt;
        m[0][1] += wt * u;
        m[0][2] += wt * v;
        m[1][1] += wt * u * u;
        m[1][2] += wt * u * v;
        m[2][2] += wt * v * v;
        rx[0] += wt * s.dx;
        rx[1] += wt * u * s.dx;
        rx[2] += wt * v * s.dx;
        ry[0] += wt * s.dy;
        ry[1] += wt * u * s.dy;
        ry[2] += wt * v * s.dy;
    }
    // Counts only samples that survived the outlier test, so a second pass can fail at a node
    // where the first succeeded.
    if (used < 6) return std::nullopt;
    m[1][0] = m[0][1];
    m[2][0] = m[0][2];
    m[2][1] = m[1][2];
    // The ridge acts on the two slopes and leaves the offset free, pulling a poorly held plane
    // towards flat. The factor sw * sigma^2 gives it the units of the slope terms, and it is
    // twelve times stronger below 14 samples. It also keeps the matrix solvable when the samples
    // lie on one line, where a slope would otherwise be undetermined.
    const double lambda = sw * (used < 14 ? 0.12 : 0.01) * sigma * sigma;
    m[1][1] += lambda;
    m[2][2] += lambda;
    const auto ax = solve_3x3(m, rx);
    const auto ay = solve_3x3(m, ry);
    if (!ax || !ay) return std::nullopt;
    return NodeFit{*ax, *ay};
}

}  // namespace

// Nodes are fitted independently, then gaps are filled. Tables start at zero, so if no node can be
// fitted the result is a grid that moves nothing.
ResidualWarp fit_grid(std::span<const WarpSample> samples, std::uint64_t nx, std::uint64_t ny, double w,
                      double h, double sigma) {
    ResidualWarp out;
    out.nx = nx;
    out.ny = ny;
    out.w = w;
    out.h = h;
    out.dx.assign(nx * ny, 0.0f);
    out.dy.assign(nx * ny, 0.0f);
    if (nx == 0 || ny == 0) return out;
    std::vector<char> fitted(nx * ny, 0);
    const double g = 1.0 / (2 * sigma * sigma);
    for (std::uint64_t j = 0; j < ny; ++j) {
        const double y0 = ny > 1 ? double(j) * h / double(ny - 1) : 0.0;
        for (std::uint64_t i = 0; i < nx; ++i) {
            const double x0 = nx > 1 ? double(i) * w / double(nx - 1) : 0.0;
            const auto first = fit_node(samples, x0, y0, g, sigma, nullptr, 0);
            // Left unmarked, the node takes its value from the fill passes below.
            if (!first) continue;
            double swr = 0, sw = 0;
            for (const auto& s : samples) {
                const double u = s.x - x0, v = s.y - y0;
                const double wt = node_weight(u, v, g);
                if (!(wt >= 0.001)) continue;
                const double ex = s.dx - first->ax[0] - first->ax[1] * u - first->ax[2] * v;
                const double ey = s.dy - first->ay[0] - first->ay[1] * u - first->ay[2] * v;
                swr += wt * (ex * ex + ey * ey);
                sw += wt;
            }
            // Nine times the weighted mean squared residual, that is a cut at three times the rms,
            // but never tighter than 2 px. A mean square of 0.25 gives 2.25 and so the floor of 4;
            // a mean square of 1 gives 9, a cut at 3 px.
            const double ratio = 9 * swr / sw;
            const double limit = std::isnan(ratio) ? 4.0 : std::max(4.0, ratio);
            const auto second = fit_node(samples, x0, y0, g, sigma, &*first, limit);
            // The first fit is not used as a substitute, since it still contains the outliers.
            if (!second) continue;
            const std::size_t k = i + j * nx;
            out.dx[k] = float(second->ax[0]);
            out.dy[k] = float(second->ay[0]);
            fitted[k] = 1;
        }
    }
    // Fill unfitted nodes from fitted neighbours, one ring per pass.
    bool filled = true;
    // Ends at the first pass that fills nothing. The other bound is never too small: two nodes are
    // at most nx + ny - 2 steps apart.
    for (std::uint64_t pass = 0; filled && pass < nx + ny; ++pass) {
        filled = false;
        // Reading from copies keeps a node filled in this pass from feeding another in the same
        // pass, so the result does not depend on scan order.
        const std::vector<float> dx0 = out.dx, dy0 = out.dy;
        const std::vector<char> f0 = fitted;
        for (std::uint64_t j = 0; j < ny; ++j)
            for (std::uint64_t i = 0; i < nx; ++i) {
                const std::size_t k = i + j * nx;
                if (f0[k]) continue;
                double sx = 0, sy = 0;
                int c = 0;
                auto take = [&](std::size_t q) {
                    if (!f0[q]) return;
                    sx += dx0[q];
                    sy += dy0[q];
                    ++c;
                };
                if (i > 0) take(k - 1);
                if (i + 1 < nx) take(k + 1);
                if (j > 0) take(k - nx);
                if (j + 1 < ny) take(k + nx);
                if (c == 0) continue;
                out.dx[k] = float(sx / c);
                out.dy[k] = float(sy / c);
                fitted[k] = 1;
                filled = true;
            }
    }
    return out;
}

namespace {

// Thresholds of the hold-out test. A grid passes when its held-out rms is below factor times the
// rms without a warp.
struct HoldoutRule {
    std::size_t min_samples;
    std::size_t min_training;  // a fold needs more training samples than this
    std::size_t min_heldout;   // the test runs only above this held-out total
    double factor;
};

std::optional<ResidualWarp> smooth(std::span<const Point> p, std::span<const Point> q, double w, double h,
                                   std::size_t min_samples, std::size_t cap) {
    if (!(w >= 1) || !(h >= 1)) return std::nullopt;
    const auto samples = residual_samples(p, q);
    if (samples.size() < min_samples) return std::nullopt;
    // The cap limits only the density of the grid. With 5000 samples and a cap of 400, the longer
    // side gets 10 steps instead of 22, while the fit still uses all 5000.
    const GridSize g = grid_size(std::min(samples.size(), cap), w, h);
    return fit_grid(samples, g.nx, g.ny, w, h, g.sigma);
}

// Each fold is predicted by a grid that never saw it, and the errors are pooled over the folds
// before comparison. The fold grids serve only the test; the grid returned is fitted to all
// samples.
std::optional<ResidualWarp> holdout(std::span<const Point> p, std::span<const Point> q, double w, double h,
                                    const HoldoutRule& rule) {
    if (!(w >= 1) || !(h >= 1)) return std::nullopt;
    const auto samples = residual_samples(p, q);
    if (samples.size() < rule.min_samples) return std::nullopt;
    // Sized once from the full count, so the folds are judged on the same node layout as the final
    // grid.
    const GridSize g = grid_size(samples.size(), w, h);
    double before = 0, after = 0;
    std::size_t total = 0;
    std::vector<WarpSample> train;
    for (std::size_t k = 0; k < 5; ++k) {
        train.clear();
        // Folds interleave by sample index. With 36 samples, fold 0 holds out 8 and trains on 28,
        // just above the 27 that fit_holdout sets.
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (i % 5 != k) train.push_back(samples[i]);
        if (train.size() <= rule.min_training) continue;
        const ResidualWarp fold = fit_grid(train, g.nx, g.ny, w, h, g.sigma);
        for (std::size_t i = k; i < samples.size(); i += 5) {
            const auto& s = samples[i];
            const auto [gx, gy] = fold.displacement(s.x, s.y);
            before += s.dx * s.dx + s.dy * s.dy;
            after += (s.dx - gx) * (s.dx - gx) + (s.dy - gy) * (s.dy - gy);
            ++total;
        }
    }
    ResidualWarp all = fit_grid(samples, g.nx, g.ny, w, h, g.sigma);
    if (total <= rule.min_heldout) return all;
    const double rms_before = std::sqrt(before / double(total));
    const double rms_after = std::sqrt(after / double(total));
    // Residuals that are already practically zero leave nothing to correct, so no warp is
    // returned. Otherwise, with a factor of 0.85 and an rms of 1.0 px before, 0.80 after is
    // accepted and 0.90 is not; a NaN rms is refused.
    if (rms_before > 1e-6 && rule.factor * rms_before > rms_after) return all;
    return std::nullopt;
}

// Fitted without the outermost fifth of the samples (by distance from the
// frame centre), the grid must bring those samples no farther from their
// detections than no warp at all does: a grid that the inner stars bend
// would otherwise carry their gradient out to the corners, where no star
// holds it.
bool outer_confirms(std::span<const WarpSample> samples, const GridSize& g, double w, double h) {
    std::vector<Point> at(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) at[i] = {samples[i].x, samples[i].y};
    const std::vector<char> outer = numeric::outermost_fifth(std::span<const Point>(at), {w / 2, h / 2});
    std::vector<WarpSample> inner;
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (!outer[i]) inner.push_back(samples[i]);
    // Uses the node layout of the full fit, so only the missing outer samples make a difference.
    const ResidualWarp fit = fit_grid(inner, g.nx, g.ny, w, h, g.sigma);
    double before = 0, after = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!outer[i]) continue;
        const auto& s = samples[i];
        const auto [gx, gy] = fit.displacement(s.x, s.y);
        before += s.dx * s.dx + s.dy * s.dy;
        after += (s.dx - gx) * (s.dx - gx) + (s.dy - gy) * (s.dy - gy);
    }
    // Sums suffice, as both cover the same samples. A tie passes, which includes a grid of zeros
    // from an inner fit where no node could be fitted.
    return after <= before;
}

}  // namespace

std::optional<ResidualWarp> fit_holdout_inside(std::span<const Point> predicted, std::span<const Point> measured,
                                               double w, double h) {
    auto kept = fit_holdout(predicted, measured, w, h);
    if (!kept) return kept;
    const auto samples = residual_samples(predicted, measured);
    // Sized from the same sample count as in fit_holdout, so the grid tested here has the layout
    // of the one kept. The inner fit is only a check; the warp returned still uses all samples.
    if (!outer_confirms(samples, grid_size(samples.size(), w, h), w, h)) return std::nullopt;
    return kept;
}

std::optional<ResidualWarp> fit_smooth(std::span<const Point> predicted, std::span<const Point> measured,
                                       double w, double h, std::size_t cap) {
    return smooth(predicted, measured, w, h, 36, cap);
}

std::optional<ResidualWarp> fit_smooth_wide(std::span<const Point> predicted,
                                            std::span<const Point> measured, double w, double h) {
    // SIZE_MAX switches the cap off, as the minimum taken in smooth is then the sample count.
    return smooth(predicted, measured, w, h, 24, SIZE_MAX);
}

std::optional<ResidualWarp> fit_holdout(std::span<const Point> predicted, std::span<const Point> measured,
                                        double w, double h) {
    return holdout(predicted, measured, w, h, {36, 27, 6, 0.85});
}

std::optional<ResidualWarp> fit_holdout_wide(std::span<const Point> predicted,
                                             std::span<const Point> measured, double w, double h) {
    // At the minimum of 24 samples a fold trains on at least 19, above the 17 required.
    return holdout(predicted, measured, w, h, {24, 17, 4, 0.88});
}

// Sorts the targets into square cells with a counting sort, then looks only at the 3 x 3 block of
// cells around each query. Different queries may return the same target.
PairList nearest_within(std::span<const Point> query, std::span<const Point> target, double radius) {
    PairList out;
    if (query.empty() || target.empty() || std::isnan(radius)) return out;
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const auto& p : target) {
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
        x0 = std::min(x0, p[0]);
        y0 = std::min(y0, p[1]);
        x1 = std::max(x1, p[0]);
        y1 = std::max(y1, p[1]);
    }
    if (!(x1 >= x0)) return out;  // no finite target
    // Cells one radius wide (at least 1 px); widened only where the targets
    // spread so far that the grid would need more than about 4 million cells.
    double c = std::max(radius, 1.0);
    const double extent = std::max(x1 - x0, y1 - y0);
    c = std::max(c, extent / 2048.0);
    // An extent that overflowed to infinity would make the divisions below NaN, which cannot be
    // converted to an index.
    if (!std::isfinite(c)) return out;
    const std::size_t cols = std::size_t(std::floor((x1 - x0) / c)) + 2;
    const std::size_t rows = std::size_t(std::floor((y1 - y0) / c)) + 2;
    auto cell_of = [&](const Point& p) {
        const auto cx = std::size_t(std::floor((p[0] - x0) / c));
        const auto cy = std::size_t(std::floor((p[1] - y0) / c));
        return std::min(cy, rows - 1) * cols + std::min(cx, cols - 1);
    };
    // Counts go one slot late, so the running sum turns them into offsets: counts 2, 0, 3 become
    // 0, 2, 2, 5, and cell k owns idx[start[k]] up to, not including, idx[start[k + 1]].
    std::vector<std::uint32_t> start(cols * rows + 1, 0);
    for (const auto& p : target)
        if (std::isfinite(p[0]) && std::isfinite(p[1])) ++start[cell_of(p) + 1];
    for (std::size_t k = 0; k < cols * rows; ++k) start[k + 1] += start[k];
    std::vector<std::uint32_t> idx(start.back());
    {
        // Write cursors are a copy because the search still needs start. The finite test must
        // match the one used for counting, or entries would spill into the next cell.
        std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
        for (std::size_t j = 0; j < target.size(); ++j)
            if (std::isfinite(target[j][0]) && std::isfinite(target[j][1]))
                idx[fill[cell_of(target[j])]++] = std::uint32_t(j);
    }
    const double r2 = radius * radius;
    // Cell coordinate toward zero, held where no searched cell can change.
    auto cell_coord = [](double v, std::size_t n) -> long {
        // Clamping comes before the cast, which is undefined for a value too large for long. From
        // -2 or n + 1 the neighbouring cells all lie outside the grid, so a distant query finds
        // nothing.
        if (!(v > -2)) return -2;
        if (v > double(n) + 1) return long(n) + 1;
        return long(v);
    };
    for (std::size_t i = 0; i < query.size(); ++i) {
        const Point& q = query[i];
        if (!std::isfinite(q[0]) || !std::isfinite(q[1])) continue;
        const long cx = cell_coord((q[0] - x0) / c, cols), cy = cell_coord((q[1] - y0) / c, rows);
        // Starting at the squared radius makes the limit strict: a target exactly at the radius is
        // not taken, and a radius of 0 matches nothing.
        double best = r2;
        std::size_t found = SIZE_MAX;
        for (long y = cy - 1; y <= cy + 1; ++y) {
            if (y < 0 || y >= long(rows)) continue;
            for (long x = cx - 1; x <= cx + 1; ++x) {
                if (x < 0 || x >= long(cols)) continue;
                const std::size_t cell = std::size_t(y) * cols + std::size_t(x);
                for (std::uint32_t k = start[cell]; k < start[cell + 1]; ++k) {
                    const Point& t = target[idx[k]];
                    const double dx = t[0] - q[0], dy = t[1] - q[1];
                    const double d2 = dx * dx + dy * dy;
                    if (d2 < best) {
                        best = d2;
                        found = idx[k];
                    }
                }
            }
        }
        if (found != SIZE_MAX) out.emplace_back(i, found);
    }
    return out;
}

// Searches both ways and keeps the pairs that agree, so no index occurs twice on either side. With
// a at x = 0 and 3, b at x = 2 and a radius of 5, both a points choose b[0], but b[0] chooses
// a[1], leaving only (1, 0).
PairList mutual_nearest(std::span<const Point> a, std::span<const Point> b, double radius) {
    PairList out;
    if (a.empty() || b.empty()) return out;
    const PairList fwd = nearest_within(a, b, radius);
    const PairList back = nearest_within(b, a, radius);
    std::vector<std::size_t> chose(b.size(), SIZE_MAX);
    // Here the query is b, so the pairs arrive as (j, i). Entries of b with nothing in reach keep
    // SIZE_MAX, which equals no index of a.
    for (const auto& [j, i] : back) chose[j] = i;
    for (const auto& [i, j] : fwd)
        if (chose[j] == i) out.emplace_back(i, j);
    return out;
}

}  // namespace sorvenna::warp
