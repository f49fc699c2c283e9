/*
 * Searches for, refines and finishes cylindrical panorama models of the arch. A coarse grid of
 * poses is scored against its own mirror image and thinned to the best candidates; refinement then
 * alternates star matching with refit_cylinder, from wide radii to narrow ones. Finishing writes
 * the model into a solution, adds a warp grid only if it helps on held-out pairs, and hands the
 * result to the final gate. The steps share one law: azimuth is linear in x, and altitude, with an
 * optional cubic term, is linear in y. refit_cylinder also serves the cross-validation.
 */
#include "arch_solve/cylinder_family.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "arch_solve.hpp"
#include "arch_solve/gate.hpp"
#include "arch_solve/scores.hpp"
#include "models/fisheye.hpp"
#include "models/fitwcs.hpp"
#include "common/numeric.hpp"

namespace sorvenna::arch_solve {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180;
// Stops short of 90 degrees, where the azimuth about the pole loses its meaning.
constexpr double kAltLimit = 1.5393804002589986;  // 88.2 degrees

using cylinder::CylinderModel;
using numeric::cross;
using numeric::dot;

Vec3 unit_or_x(const Vec3& v) { return numeric::unit_or(v, {1, 0, 0}); }

Vec3 column(const fisheye::Mat3& R, int j) { return {R[0][j], R[1][j], R[2][j]}; }

// Measured from n towards e about the pole, in -pi to pi; callers that compare it with a pixel
// must first choose the branch.
double azimuth(const CylinderModel& m, const Vec3& u) { return std::atan2(dot(m.e, u), dot(m.n, u)); }
double altitude(const CylinderModel& m, const Vec3& u) { return std::asin(std::clamp(dot(m.pole, u), -1.0, 1.0)); }

// The branch of the azimuth az nearest the pixel azimuth a_pix (exact half
// turns go away from zero).
double branch_near(double az, double a_pix) { return az + 2 * kPi * std::round((a_pix - az) / (2 * kPi)); }

// Pixel of a direction under the model, no domain test.
Point model_pixel(const CylinderModel& m, const Vec3& u) {
    const double az = azimuth(m, u), alt = altitude(m, u);
    const double a2 = alt * alt;
    const double L = alt + m.c3 * a2 * alt + m.c5 * a2 * a2 * alt;
    return {m.crpix[0] + az / m.s_az, m.crpix[1] - L / m.s_alt};
}

// Weighted least squares on the basis functions phi_j(k) of the targets.
template <std::size_t N, class Basis>
std::optional<std::array<double, N>> weighted_fit(std::size_t n, std::span<const double> w, Basis basis,
                                                  std::span<const double> target) {
    // Normal equations: A sums w f f^T row by row and b sums w f target. A system that
    // solve_linear cannot solve gives none.
    std::vector<double> A(N * N, 0.0), b(N, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        const std::array<double, N> f = basis(k);
        for (std::size_t i = 0; i < N; ++i) {
            b[i] += w[k] * f[i] * target[k];
            for (std::size_t j = 0; j < N; ++j) A[i * N + j] += w[k] * f[i] * f[j];
        }
    }
    const auto x = fitwcs::solve_linear(N, A, b);
    if (!x || x->size() != N) return std::nullopt;
    std::array<double, N> out{};
    std::copy(x->begin(), x->end(), out.begin());
    return out;
}

// Altitude whose law value alt + c alt^3 is Z: five limited Newton steps.
double invert_law(double c, double Z) {
    // With a negligible cubic the law is the identity, so the clamped Z is already the answer.
    const double start = std::clamp(Z, -1.35, 1.35);
    if (!(std::fabs(c) > 1e-9)) return start;
    double a = start;
    for (int s = 0; s < 5; ++s) {
        if (s >= 1) a = std::min(a, 1.45);
        // The slope is kept at 0.1 or more, since a negative c can flatten the law and send a
        // plain Newton step far away. For c = 0.1 and Z = 0.5 the first step is 0.0125 / 1.075,
        // giving 0.4884, already close to the root.
        a = a - (c * a * a * a + a - Z) / std::max(1 + 3 * c * a * a, 0.1);
        a = std::max(a, -1.45);
    }
    return std::min(a, 1.45);
}

// Takes a copy to sort. For an even count it returns the upper middle value ({1, 2, 3, 4} gives
// 3), and the list must not be empty.
double median_of(std::vector<double> r) {
    std::sort(r.begin(), r.end());
    return r[r.size() / 2];
}

// The candidate grid's look-ups, flattened: for every cell the points of
// its 3 x 3 neighbourhood stored together, so a look-up is one run. With the
// cap no larger than the cell it gives what PointGrid::nearest_sq gives
// (every point nearer than the cap lies in the neighbourhood).
struct FlatGrid {
    double cell = 1;
    long cols = 0, rows = 0;
    std::vector<std::uint32_t> start;  // cols x rows + 1 offsets into xy / 2
    // A point is stored once for every neighbourhood it belongs to, up to nine times: memory spent
    // for a scan without jumps.
    std::vector<double> xy;            // packed x, y

    // Cells are visited row by row, the order that scan assumes when it computes cy * cols + cx.
    explicit FlatGrid(const PointGrid& g) : cell(g.cell), cols(long(g.cols)), rows(long(g.rows)) {
        start.reserve(g.cells.size() + 1);
        for (long cy = 0; cy < rows; ++cy)
            for (long cx = 0; cx < cols; ++cx) {
                start.push_back(std::uint32_t(xy.size() / 2));
                for (long y = std::max(cy - 1, 0L); y <= std::min(cy + 1, rows - 1); ++y)
                    for (long x = std::max(cx - 1, 0L); x <= std::min(cx + 1, cols - 1); ++x)
                        for (std::uint32_t k : g.cells[std::size_t(y * cols + x)]) {
                            xy.push_back(g.points[k][0]);
                            xy.push_back(g.points[k][1]);
                        }
            }
        // The closing offset lets scan read start[c + 1] for the last cell as well.
        start.push_back(std::uint32_t(xy.size() / 2));
    }

    double nearest_sq(double x, double y, double cap) const {
        // The cap squared is also the answer when nothing is nearer, so callers recognise a miss
        // by a result that is not below it.
        double best = cap * cap;
        const double fx = std::floor(x / cell), fy = std::floor(y / cell);
        // Rejects positions more than a cell outside and NaN, before the conversion to long, which
        // is undefined for values it cannot hold.
        if (!(fx >= -1 && fx <= double(cols) && fy >= -1 && fy <= double(rows))) return best;
        const long cx = long(fx), cy = long(fy);
        if (cx < 0 || cy < 0 || cx >= cols || cy >= rows) {
            // Beside the grid: the neighbourhood of the nearest inner cell
            // holds every point that can be nearer than the cap.
            const long ix = std::clamp(cx, 0L, cols - 1), iy = std::clamp(cy, 0L, rows - 1);
            return scan(ix, iy, x, y, best);
        }
        return scan(cx, cy, x, y, best);
    }

private:
    double scan(long cx, long cy, double x, double y, double best) const {
        const std::size_t c = std::size_t(cy * cols + cx);
        for (std::uint32_t k = start[c]; k < start[c + 1]; ++k) {
            const double dx = xy[2 * k] - x, dy = xy[2 * k + 1] - y;
            const double d2 = dx * dx + dy * dy;
            if (d2 < best) best = d2;
        }
        return best;
    }
};

}  // namespace

// Robust refit by alternation: each pass fits the x scale, then the y law, then the rotation, and
// finally reweights the pairs by their pixel residuals. pixels[k] and vectors[k] must belong
// together. None when the lists differ in length or are empty, when a scale or the rotation cannot
// be determined, or when the altitude range comes out empty.
std::optional<CylinderModel> refit_cylinder(std::span<const Point> pixels, std::span<const Vec3> vectors,
                                            const CylinderModel& start, std::uint64_t max_order) {
    const std::size_t n = pixels.size();
    if (n != vectors.size() || n == 0) return std::nullopt;
    // The cubic needs both the caller's permission and 16 pairs; a handful of pairs would let it
    // follow noise.
    const bool cubic_allowed = max_order >= 3 && n >= 16;
    CylinderModel M = start;
    // The first pass weighs all pairs alike, as there are no residuals yet.
    std::vector<double> w(n, 1.0), Z(n), alt(n), xs(n), ys(n), r(n);
    std::vector<Vec3> local(n), weighted(n);
    for (std::size_t k = 0; k < n; ++k) xs[k] = pixels[k][0], ys[k] = pixels[k][1];
    double c = M.c3;
    for (int i = 0; i < 150; ++i) {
        const CylinderModel before = M;
        // Re-centre the azimuth origin on the pairs.
        double mean = 0;
        // The branch is chosen by the pixel: a star at azimuth -3.1 whose pixel says 3.1 counts as
        // 3.18, so pairs across the seam do not drag the mean towards zero.
        for (std::size_t k = 0; k < n; ++k)
            mean += branch_near(azimuth(M, vectors[k]), (xs[k] - M.crpix[0]) * M.s_az);
        const double a = mean / double(n);
        // n and e turn about the pole by the mean azimuth. Both new axes are computed before
        // either is stored, because each needs the old pair.
        const Vec3 n1 = unit_or_x({M.n[0] * std::cos(a) + M.e[0] * std::sin(a), M.n[1] * std::cos(a) + M.e[1] * std::sin(a),
                                   M.n[2] * std::cos(a) + M.e[2] * std::sin(a)});
        const Vec3 e1 = unit_or_x({M.e[0] * std::cos(a) - M.n[0] * std::sin(a), M.e[1] * std::cos(a) - M.n[1] * std::sin(a),
                                   M.e[2] * std::cos(a) - M.n[2] * std::sin(a)});
        M.n = n1;
        M.e = e1;
        // Azimuths have just dropped by a, so the reference column moves by a / s_az and the
        // predicted pixels stay where they were.
        M.crpix[0] += a / M.s_az;
        for (std::size_t k = 0; k < n; ++k) {
            Z[k] = branch_near(azimuth(M, vectors[k]), (xs[k] - M.crpix[0]) * M.s_az);
            alt[k] = altitude(M, vectors[k]);
        }
        // Azimuth line x = x0 + Z / s_az.
        double S1 = 0, Sz = 0, Szz = 0, Sx = 0, Szx = 0;
        for (std::size_t k = 0; k < n; ++k) {
            S1 += w[k];
            Sz += w[k] * Z[k];
            Szz += w[k] * Z[k] * Z[k];
            Sx += w[k] * xs[k];
            Szx += w[k] * Z[k] * xs[k];
        }
        // Vanishes when all azimuths coincide, since the scale is then undetermined.
        const double det = Szz * S1 - Sz * Sz;
        if (!(std::fabs(det) >= 1e-18)) return std::nullopt;
        // X is in pixels per radian. Two pairs of weight 1 at Z = -0.5 and 0.5 with x = 100 and
        // 1100 give det = 1, X = 1000 and a reference column of 600.
        const double X = (Szx * S1 - Sx * Sz) / det;
        if (!(X > 10) || !std::isfinite(X)) return std::nullopt;
        M.crpix[0] = (Sx - Sz * X) / S1;
        M.s_az = 1 / X;
        // Altitude law y = y0 - b1 alt - b3 alt^3.
        double maxalt = 0;
        for (double v : alt) maxalt = std::fmax(maxalt, std::fabs(v));
        bool cubic = false;
        double y0 = 0, b1 = 0;
        // Cleared on every pass, so a pass that falls back to the straight line does not keep an
        // earlier cubic.
        c = 0;
        if (cubic_allowed) {
            // The negative signs match rows counting downwards, so a sound fit has b1 > 0 and the
            // cubic coefficient is b3 / b1.
            const auto s = weighted_fit<3>(n, w, [&](std::size_t k) {
                return std::array<double, 3>{1, -alt[k], -alt[k] * alt[k] * alt[k]};
            }, ys);
            if (s) {
                const double cc = (*s)[2] / (*s)[1];
                // The cubic is accepted only when it is moderate and its slope limit lies clearly
                // beyond the highest pair: for a largest altitude of 1.0 rad the limit must reach
                // 1.15. Otherwise the law could turn back inside the data and could not be
                // inverted.
                if (std::isfinite((*s)[0]) && (*s)[1] > 10 && std::isfinite((*s)[1]) && std::isfinite(cc) &&
                    std::fabs(cc) < 0.7 && cylinder::slope_limit(cc, 0) >= 1.1 * maxalt + 0.05) {
                    cubic = true;
                    y0 = (*s)[0];
                    b1 = (*s)[1];
                    c = cc;
                }
            }
        }
        if (!cubic) {
            // The straight line is the last resort, so a failure here ends the refit.
            const auto s = weighted_fit<2>(n, w, [&](std::size_t k) { return std::array<double, 2>{1, -alt[k]}; }, ys);
            if (!s || !std::isfinite((*s)[0]) || !((*s)[1] > 10) || !std::isfinite((*s)[1])) return std::nullopt;
            y0 = (*s)[0];
            b1 = (*s)[1];
        }
        M.crpix[1] = y0;
        M.s_alt = 1 / b1;
        M.c3 = c;
        M.c5 = 0;
        // Rotation of the local directions of the pixels onto the sky.
        for (std::size_t k = 0; k < n; ++k) {
            const double az = (xs[k] - M.crpix[0]) * M.s_az;
            const double al = invert_law(c, (M.crpix[1] - ys[k]) * M.s_alt);
            // The detection as a direction in the model's own axes n, hand x e and pole. The
            // factor hand makes these axes right-handed, as a pure rotation requires.
            local[k] = {std::cos(al) * std::cos(az), M.hand * std::cos(al) * std::sin(az), std::sin(al)};
            // The weight goes on the sky vector alone, so that it enters each product once.
            weighted[k] = {w[k] * vectors[k][0], w[k] * vectors[k][1], w[k] * vectors[k][2]};
        }
        const auto R = fisheye::wahba_rotation(local, weighted);
        if (!R) return std::nullopt;
        M.n = column(*R, 0);
        const Vec3 c1 = column(*R, 1);
        // Undoes the hand factor, so e again points towards growing x.
        M.e = {M.hand * c1[0], M.hand * c1[1], M.hand * c1[2]};
        M.pole = column(*R, 2);
        // Cauchy weights from the pixel residuals.
        for (std::size_t k = 0; k < n; ++k) {
            // Residuals use the new scales and the new rotation together; the weights they give
            // act in the next pass.
            const Point p = model_pixel(M, vectors[k]);
            r[k] = std::hypot(p[0] - xs[k], p[1] - ys[k]);
        }
        // Cauchy scale of at least 3.75 px. With a median of 2 px the scale is 5 px, so a residual
        // of 5 px weighs 0.5 and one of 15 px weighs 0.1. Without the floor, a nearly perfect fit
        // would discard good pairs.
        const double scale = 2.5 * std::max(median_of(r), 1.5);
        for (std::size_t k = 0; k < n; ++k) w[k] = 1 / (1 + (r[k] / scale) * (r[k] / scale));
        // No exit before the sixteenth pass, which gives the weights time to settle. Running
        // through all 150 passes is no failure; the last model is used.
        if (i >= 15) {
            const double moved = std::hypot(M.crpix[0] - before.crpix[0], M.crpix[1] - before.crpix[1]);
            const double turn = std::acos(std::clamp(dot(M.pole, before.pole), -1.0, 1.0));
            if (moved < 1e-4 && std::fabs(M.s_az - before.s_az) < 1e-8 * std::fabs(before.s_az) &&
                std::fabs(M.s_alt - before.s_alt) < 1e-8 * std::fabs(before.s_alt) && turn < 1e-6)
                break;
        }
    }
    // Domain of the pairs, widened by 15 % and 0.05 rad a side.
    double azlo = INFINITY, azhi = -INFINITY, allo = INFINITY, alhi = -INFINITY;
    for (std::size_t k = 0; k < n; ++k) {
        // Uses the pixel's branch again, so a domain that crosses the seam stays in one piece.
        const double az = branch_near(azimuth(M, vectors[k]), (xs[k] - M.crpix[0]) * M.s_az);
        const double al = altitude(M, vectors[k]);
        azlo = std::fmin(azlo, az), azhi = std::fmax(azhi, az);
        allo = std::fmin(allo, al), alhi = std::fmax(alhi, al);
    }
    // Pairs from -1 to 1 rad give a half width of 1 x 1.15 + 0.05 = 1.2 rad; the ends are then cut
    // at half a turn.
    const double azc = (azlo + azhi) / 2, azh = (azhi - azlo) / 2 * 1.15 + 0.05;
    M.az_min = std::max(azc - azh, -kPi);
    M.az_max = std::min(azc + azh, kPi);
    const double zlim = cylinder::slope_limit(c, 0);
    const double alc = (allo + alhi) / 2, alh = (alhi - allo) / 2 * 1.15 + 0.05;
    // Cut at the law's slope limit as well as at 88.2 degrees, so the widening cannot carry the
    // domain to where the altitude law stops being usable.
    M.alt_min = std::max({alc - alh, -zlim, -kAltLimit});
    M.alt_max = std::min({alc + alh, zlim, kAltLimit});
    if (!(M.alt_min < M.alt_max)) return std::nullopt;
    // Records the order that was asked for, even if the cubic was refused and c is zero.
    M.alt_order = max_order;
    M.c3 = c;
    M.c5 = 0;
    M.hand = start.hand;
    return M;
}

std::vector<CylinderCandidate> collect_cylinder_candidates(const CylinderMap& map) {
    std::vector<CylinderCandidate> out;
    out.reserve(map.size());
    for (const auto& [key, cand] : map) out.push_back(cand);
    return out;
}

// Best score first; the stable sort leaves equal scores in the order the map gave them.
void sort_cylinder_candidates(std::vector<CylinderCandidate>& list) {
    if (list.size() < 2) return;
    std::stable_sort(list.begin(), list.end(),
                     [](const CylinderCandidate& a, const CylinderCandidate& b) { return b.score < a.score; });
}

// Short texts for the debug line, such as 3.21(g=1,l=120,a=36,f=195,ar=1.25); n may exceed the
// list's length.
std::vector<std::string> format_cylinder_candidates(std::span<const CylinderCandidate> list, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < std::min(n, list.size()); ++i) {
        const auto& c = list[i];
        out.push_back(fmt::format("{:.2f}(g={},l={:.0f},a={:.0f},f={:.0f},ar={:.2f})", c.score, int(c.north), c.phi,
                                  c.tilt, c.span, c.ratio));
    }
    return out;
}

// Scores 2 x 90 x 4 x 5 poses and spans with 80 placements each, 288000 models in all, keeps the
// best model per key and returns at most 220, best first. The sizes that depend only on the pose,
// the span or the ratio are computed in the outer loops, because the innermost loop dominates the
// cost.
std::vector<CylinderCandidate> cylinder_candidates(const CylinderScene& sc, bool debug) {
    static constexpr double kTilts[] = {28, 36, 44, 52};
    static constexpr double kSpans[] = {165, 195, 235, 275, 320};
    static constexpr double kRatios[] = {0.95, 1.25, 1.6, 2.0};
    static constexpr double kShifts[] = {-0.072, -0.036, 0, 0.036, 0.072};
    static constexpr double kOffsets[] = {-32, 0, 32, 64};
    const double W = sc.width, sky = sc.sky_height;
    const std::size_t n = sc.detections.size();
    // Each grid is built with the figure later used as its look-up cap, 55 and 28 px, which keeps
    // FlatGrid's condition that the cap does not exceed the cell.
    const FlatGrid G35(PointGrid::build(sc.detections, std::min<std::size_t>(n, 35), W, sc.height, 55));
    const FlatGrid G180(PointGrid::build(sc.detections, std::min<std::size_t>(n, 180), W, sc.height, 28));
    const std::size_t m = std::min<std::size_t>(sc.catalogue.size(), 180);
    const Vec3 &R0 = sc.frame[0], &R1 = sc.frame[1], &R2 = sc.frame[2];
    std::vector<double> az(m), alt(m), lift(m);
    struct Column {
        std::uint32_t i;  // star number
        double x;         // its column
    };
    std::vector<Column> inside[5];
    CylinderMap map;
    for (const std::uint8_t north : {std::uint8_t(1), std::uint8_t(0)}) {
        // g is the galactic pole on the chosen side, and u below is the point of the galactic
        // plane at longitude phi.
        const Vec3 g = north ? R2 : Vec3{-R2[0], -R2[1], -R2[2]};
        for (int k = 0; k < 90; ++k) {
            const double phi = 4.0 * k * kDeg;
            const Vec3 u = unit_or_x({std::cos(phi) * R0[0] + std::sin(phi) * R1[0],
                                      std::cos(phi) * R0[1] + std::sin(phi) * R1[1],
                                      std::cos(phi) * R0[2] + std::sin(phi) * R1[2]});
            for (const double tilt : kTilts) {
                const double t = tilt * kDeg, st = std::sin(t), ct = std::cos(t);
                CylinderModel model;
                // The cylinder's pole leans from g towards u by the tilt. This puts u at azimuth 0
                // and altitude t, the highest point that the galactic plane reaches in this model.
                model.pole = unit_or_x({st * u[0] + ct * g[0], st * u[1] + ct * g[1], st * u[2] + ct * g[2]});
                model.n = unit_or_x({ct * u[0] - st * g[0], ct * u[1] - st * g[1], ct * u[2] - st * g[2]});
                // This order of the cross product agrees with hand = -1 set on the candidate
                // below.
                model.e = unit_or_x(cross(model.n, model.pole));
                for (std::size_t i = 0; i < m; ++i) {
                    az[i] = azimuth(model, sc.catalogue[i]);
                    alt[i] = altitude(model, sc.catalogue[i]);
                }
                for (const double span : kSpans) {
                    const double s_az = span * kDeg / W;
                    // The stars inside the frame's columns, per shift: x does
                    // not depend on the ratio or the offset.
                    for (std::size_t si = 0; si < 5; ++si) {
                        const double x0 = sc.band.apex_x + kShifts[si] * W;
                        inside[si].clear();
                        for (std::size_t i = 0; i < m; ++i) {
                            const double x = az[i] / s_az + x0;
                            if (x >= 0 && x < W) inside[si].push_back({std::uint32_t(i), x});
                        }
                    }
                    for (const double ratio : kRatios) {
                        // ratio is s_az / s_alt, so at 1.6 a radian of altitude covers 1.6 times
                        // as many pixels as a radian of azimuth.
                        const double s_alt = s_az / ratio;
                        // The height in pixels of the arch's top above altitude 0. Adding it to y0
                        // places the top of the galactic plane on the band's apex, moved by the
                        // offset.
                        const double dy = t / s_alt;
                        for (std::size_t i = 0; i < m; ++i) lift[i] = alt[i] / s_alt;
                        for (std::size_t si = 0; si < 5; ++si) {
                            const double x0 = sc.band.apex_x + kShifts[si] * W;
                            for (const double offset : kOffsets) {
                                const double y0 = sc.band.apex_y + offset + dy;
                                double S35 = 0, S35m = 0, S180 = 0, S180m = 0;
                                std::size_t k35 = 0, k180 = 0;
                                for (const Column& c : inside[si]) {
                                    const double x = c.x;
                                    const double y = y0 - lift[c.i];
                                    if (!(y >= 0 && y < sky)) continue;
                                    // The first 35 stars count in both scores: here against few
                                    // detections with a wide tolerance, and below against 180 with
                                    // a narrow one.
                                    if (c.i < 35) {
                                        ++k35;
                                        const double d = G35.nearest_sq(x, y, 55);
                                        // 3025 is the cap squared, so a miss adds nothing; the sum
                                        // is a Gaussian with a sigma of 22 px, and of 11 px in the
                                        // finer score below.
                                        if (d < 3025) S35 += std::exp(-d / 968);
                                        // The mirrored column is the null. An arch is nearly
                                        // symmetric, so the mirror image profits equally from
                                        // crowded detections, and only the true star pattern
                                        // favours the unmirrored side.
                                        const double dm = G35.nearest_sq(W - x, y, 55);
                                        if (dm < 3025) S35m += std::exp(-dm / 968);
                                    }
                                    ++k180;
                                    const double d = G180.nearest_sq(x, y, 28);
                                    if (d < 784) S180 += std::exp(-d / 242);
                                    const double dm = G180.nearest_sq(W - x, y, 28);
                                    if (dm < 784) S180m += std::exp(-dm / 242);
                                }
                                // Too few stars in the sky give 0 rather than a chance score, and
                                // the floors under the root limit what an empty mirror can yield.
                                const double z35 = k35 >= 3 ? (S35 - S35m) / std::sqrt(std::max(S35m, 1.5)) : 0;
                                const double z180 = k180 >= 12 ? (S180 - S180m) / std::sqrt(std::max(S180m, 2.0)) : 0;
                                // The better score leads and the weaker adds 35 %: 2 and 4 give
                                // 4.7, while -2 and 4 give 3.3, so a contradiction costs
                                // something.
                                const double score = std::max(z35, z180) + 0.35 * std::min(z35, z180);
                                // Neighbouring longitudes share a key (k = 10 and 11, 40 and 44
                                // degrees, both give 5). Ratio, shift and offset are left out, so
                                // near copies compete for one place in the list.
                                const CylinderKey key{std::uint32_t(k / 2), std::int32_t(tilt), std::int32_t(span),
                                                      north};
                                auto it = map.find(key);
                                // Only a strictly better score replaces an entry; on a tie the
                                // earlier one stays.
                                if (it != map.end() && !(it->second.score < score)) continue;
                                CylinderCandidate cand;
                                cand.phi = 4.0 * k;
                                cand.tilt = tilt;
                                cand.span = span;
                                cand.north = north;
                                cand.ratio = ratio;
                                cand.score = score;
                                cand.model = model;
                                cand.model.crpix = {x0, y0};
                                cand.model.s_az = s_az;
                                cand.model.s_alt = s_alt;
                                cand.model.alt_order = 2;
                                cand.model.c3 = cand.model.c5 = 0;
                                cand.model.hand = -1;
                                // The domain starts fully open, since there are no pairs yet to
                                // narrow it.
                                cand.model.az_min = -kPi;
                                cand.model.az_max = kPi;
                                cand.model.alt_min = -kAltLimit;
                                cand.model.alt_max = kAltLimit;
                                if (it == map.end()) map.emplace(key, cand);
                                else it->second = cand;
                            }
                        }
                    }
                }
            }
        }
    }
    std::vector<CylinderCandidate> list = collect_cylinder_candidates(map);
    sort_cylinder_candidates(list);
    if (debug) {
        std::string top = "[";
        const auto texts = format_cylinder_candidates(list, 5);
        for (std::size_t i = 0; i < texts.size(); ++i) top += fmt::format("{}\"{}\"", i ? ", " : "", texts[i]);
        top += "]";
        fmt::print(stderr, "[ARCH-CYL] top5={}\n", top);
    }
    // Cut after sorting, so the weakest go.
    if (list.size() > 220) list.resize(220);
    return list;
}

// Runs the ladder of matching and refitting from a grid candidate. Any step with too few stars or
// pairs, a failed refit or an implausible shape drops the candidate.
std::optional<CylinderModel> refine_cylinder_candidate(const CylinderModel& start, std::span<const Point> detections,
                                                       std::span<const Vec3> catalogue, double width,
                                                       double sky_height) {
    struct Step {
        std::uint64_t order;
        double radius;
        std::size_t stars, dets;
    };
    // The radius shrinks from 48 to 14 px as the model improves, while fainter stars and
    // detections join in. The cubic altitude term is allowed only in the last two steps, when the
    // pairs are reliable enough to bend the law.
    static constexpr Step kLadder[] = {{2, 48, 90, 90}, {2, 34, 150, 200}, {3, 22, 260, 380}, {3, 14, 380, 560}};
    CylinderModel M = start;
    std::vector<Point> kept;
    std::vector<Vec3> kept_v;
    for (const Step& st : kLadder) {
        kept.clear();
        kept_v.clear();
        // Looks at no more than the first 800 stars, even if the step's quota is not yet filled.
        for (std::size_t i = 0; i < std::min<std::size_t>(catalogue.size(), 800) && kept.size() < st.stars; ++i) {
            const Point p = model_pixel(M, catalogue[i]);
            if (!(p[0] >= 0 && p[0] < width && p[1] >= 0 && p[1] < sky_height)) continue;
            kept.push_back(p);
            kept_v.push_back(catalogue[i]);
        }
        if (kept.size() < 12) return std::nullopt;
        const auto dets = detections.first(std::min(st.dets, detections.size()));
        const auto pairs = warp::mutual_nearest(kept, dets, st.radius);
        if (pairs.size() < 12) return std::nullopt;
        const auto fitted = refit_cylinder(paired_detections(pairs, dets), paired_vectors(pairs, kept_v), M, st.order);
        if (!fitted) return std::nullopt;
        // The angle across the full width: 0.002 rad per pixel over 1920 px is 220 degrees. Limits
        // on this and on the aspect stop a refit that has slid into a degenerate shape; being
        // negated, the tests also refuse NaN.
        const double span_deg = fitted->s_az * width / kDeg;
        const double aspect = fitted->s_az / std::max(fitted->s_alt, 1e-12);
        if (!(span_deg >= 70 && span_deg <= 355) || !(aspect >= 0.6 && aspect <= 2.6)) return std::nullopt;
        M = *fitted;
        M.alt_order = st.order;
    }
    return M;
}

// Turns a model into a solution: writes its cards, decides on a residual warp and leaves the
// verdict to final_gate, whose result is returned.
std::optional<solver::Solution> finish_cylinder(const CylinderFinish& in, const CylinderModel& candidate) {
    const double W = double(in.width), H = double(in.height);
    CylinderModel model = candidate;
    model.set_domain(W, H);
    solver::Solution s;
    s.width = in.width;
    s.height = in.height;
    s.n_stars_used = in.stars.size();
    s.tier_fov_deg = in.tier_fov_deg;
    cylinder::wcs_cards(s, model);

    // Predictions of the catalogue inside the model's domain and the frame.
    std::vector<Point> pred;
    // Unlike the earlier stages, this accepts the whole frame height, not just the sky, but it
    // also requires the model's domain.
    for (const Vec3& v : in.catalogue) {
        if (pred.size() >= 700) break;
        const double az = azimuth(model, v), alt = altitude(model, v);
        if (!(az >= model.az_min && az <= model.az_max && alt >= model.alt_min && alt <= model.alt_max)) continue;
        const Point p = model_pixel(model, v);
        if (!(p[0] >= 0 && p[0] < W && p[1] >= 0 && p[1] < H)) continue;
        pred.push_back(p);
    }
    const auto pts = in.points;
    // Matching runs on leading parts of both lists, so the pair indices remain valid for the full
    // pred and pts.
    const auto A = warp::mutual_nearest(std::span<const Point>(pred).first(std::min<std::size_t>(220, pred.size())),
                                        pts.first(std::min<std::size_t>(260, pts.size())), 32);
    auto rms = [&](const warp::PairList& pairs) {
        double s2 = 0;
        for (const auto& [i, j] : pairs) {
            const double dx = pred[i][0] - pts[j][0], dy = pred[i][1] - pts[j][1];
            s2 += dx * dx + dy * dy;
        }
        return pairs.empty() ? 0.0 : std::sqrt(s2 / double(pairs.size()));
    };
    // A warp is tried only with enough pairs and a visible misfit; below 4.5 px the model itself
    // is good enough.
    if (A.size() >= 18 && rms(A) > 4.5) {
        const auto W1 = fit_warp_grid(paired_predictions(A, pred), paired_detections(A, pts), 4, W, H, 0.45, 4);
        if (W1) {
            const auto moved = apply_warp(pred, *W1);
            const auto B = warp::mutual_nearest(moved, pts.first(std::min<std::size_t>(900, pts.size())), 12);
            // The second matching replaces the first only with 40 pairs or more. Both index the
            // unwarped pred, so either list can feed the fit below.
            const warp::PairList& pairs = B.size() >= 40 ? B : A;
            // A finer grid has more nodes to determine, so it needs at least 80 pairs.
            const std::uint64_t g = pairs.size() >= 80 ? 5 : 4;
            const auto P = paired_predictions(pairs, pred);
            const auto Q = paired_detections(pairs, pts);
            auto W2 = fit_warp_grid(P, Q, g, W, H, 0.4, g);
            const warp::ResidualWarp& cand = W2 ? *W2 : *W1;
            // Hold-out: each half's warp measured on the other half.
            std::vector<Point> Pe, Qe, Po, Qo;
            for (std::size_t k = 0; k < P.size(); ++k) {
                (k % 2 ? Po : Pe).push_back(P[k]);
                (k % 2 ? Qo : Qe).push_back(Q[k]);
            }
            double E_warp = 0, E_raw = 0;
            std::size_t measured = 0;
            if (Pe.size() >= 10 && Po.size() >= 10) {
                auto measure = [&](const std::vector<Point>& fp, const std::vector<Point>& fq,
                                   const std::vector<Point>& mp, const std::vector<Point>& mq) {
                    // Refitted with the settings of the final grid, so the test judges that kind
                    // of warp. If this fit fails, its half adds nothing to the sums.
                    const auto fw = fit_warp_grid(fp, fq, g, W, H, 0.4, g);
                    if (!fw) return;
                    for (std::size_t k = 0; k < mp.size(); ++k) {
                        const auto [dx, dy] = fw->displacement(mp[k][0], mp[k][1]);
                        const double ex = mp[k][0] + dx - mq[k][0], ey = mp[k][1] + dy - mq[k][1];
                        const double rx = mp[k][0] - mq[k][0], ry = mp[k][1] - mq[k][1];
                        E_warp += ex * ex + ey * ey;
                        E_raw += rx * rx + ry * ry;
                        ++measured;
                    }
                };
                measure(Pe, Qe, Po, Qo);
                measure(Po, Qo, Pe, Qe);
            }
            // The warp must cut the RMS error on unseen pairs by a tenth, and over more than 15 of
            // them: squared sums of 800 against 1000 give 0.894 and pass, 820 gives 0.906 and
            // fails. This keeps out a grid that merely follows noise.
            if (measured > 15 && std::sqrt(E_warp / std::max(E_raw, 1e-6)) <= 0.9) s.warp = cand;
        }
    }
    // The wide warp is a fallback for when no grid was accepted, and it needs the index, which may
    // be null.
    if (!s.warp && in.index) solver::refine_wide_warp(*in.index, in.stars, s, in.years);
    return final_gate(s, in.catalogue, in.stars, 4.5, W, H, in.plane, in.width, in.height, in.debug);
}

}  // namespace sorvenna::arch_solve
