/*
 * Maps between pixels and sky directions for a lens whose image radius is an odd polynomial of the
 * angle from its axis, and fits that lens to matched stars. A flat tangent frame gives the first
 * model, with a linear law. Refinement then repeats one loop: project the catalogue, match it to
 * the detections, refit, and go on with a wider field and, at first, a tighter tolerance. Inside
 * the fit, the rotation and the radial law are solved in turn while the image centre stays fixed.
 * The limit angle tm ties these parts together, since projection refuses directions beyond it.
 */
#include "models/fisheye.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>

#include "models/fitwcs.hpp"
#include "common/numeric.hpp"

namespace sorvenna::fisheye {

namespace {

constexpr double kRadPerArcsec = 4.84813681109536e-6;
constexpr double kDegPerRad = 57.29577951308232;

using numeric::cross;
using numeric::dot;
using numeric::unit_or;

double radial(const FisheyeModel& m, double t) {
    const double t2 = t * t;
    // The result is in pixels, with f in pixels per radian: f = 1000, a3 = -0.1, a5 = 0 and t = 1
    // give 900.
    return m.f * (t + m.a3 * t2 * t + m.a5 * t2 * t2 * t);
}

// Slope factor of the law theta + a3 theta^3 + a5 theta^5.
double slope(double a3, double a5, double t) {
    const double t2 = t * t;
    return 1 + 3 * a3 * t2 + 5 * a5 * t2 * t2;
}

// Whether the radial law keeps rising out to a little beyond t: its slope
// stays above 0.05 at every 0.05 rad step up to t + 0.1.
bool rises_through(double a3, double a5, double t) {
    for (int k = 1; 0.05 * k <= t + 0.1; ++k)
        if (!(slope(a3, a5, 0.05 * k) > 0.05)) return false;
    return true;
}

Vec3 column(const Mat3& r, int c) { return {r[0][c], r[1][c], r[2][c]}; }

// Sets axis, e1 and e2 from the rotation of camera vectors onto the sky.
void take_frame(FisheyeModel& m, const Mat3& r) {
    m.axis = column(r, 2);
    m.e1 = column(r, 0);
    const Vec3 c1 = column(r, 1);
    // The second camera axis carries the factor hand in fit, and multiplying by it again here
    // undoes that.
    m.e2 = {m.hand * c1[0], m.hand * c1[1], m.hand * c1[2]};
}

}  // namespace

double theta_of_radius(const FisheyeModel& m, double r) {
    // Newton's method starts from the linear guess r / f. For f = 1000, a3 = -0.1 and r = 900 it
    // starts at 0.9, where the law gives 827.1 with slope 757, and moves to about 0.996. There is
    // no convergence test, so a radius the law cannot reach still returns an angle.
    double t = numeric::clamp(r / m.f, 0.0, 3.0);
    for (int i = 0; i < 12; ++i) {
        const double d = m.f * slope(m.a3, m.a5, t);
        if (std::fabs(d) < 1e-12) break;
        t = numeric::clamp(t - (radial(m, t) - r) / d, 0.0, 3.1);
    }
    return t;
}

Vec3 pixel_to_vector(const FisheyeModel& m, Pixel pixel) {
    const double dx = pixel[0] - m.crpix[0], dy = pixel[1] - m.crpix[1];
    const double r = std::sqrt(dx * dx + dy * dy);
    // At the centre the pixel has no bearing, and the division by r below would fail.
    if (r < 1e-12) return m.axis;
    const double t = theta_of_radius(m, r);
    const double c = std::cos(t), s = std::sin(t);
    // The unit offset in the image picks the bearing between e1 and e2, and t tilts the direction
    // away from the axis that way. tm is not checked here, unlike in project.
    const double ux = dx / r, uy = dy / r;
    const Vec3 v{c * m.axis[0] + s * (ux * m.e1[0] + uy * m.e2[0]),
                 c * m.axis[1] + s * (ux * m.e1[1] + uy * m.e2[1]),
                 c * m.axis[2] + s * (ux * m.e1[2] + uy * m.e2[2])};
    return unit_or(v, {1, 0, 0});
}

std::optional<Pixel> project(const FisheyeModel& m, const Vec3& s) {
    const double q1 = dot(s, m.e1), q2 = dot(s, m.e2);
    const double q = std::hypot(q1, q2);
    // atan2 stays accurate close to the axis and opposite it, where an arc cosine would lose
    // digits.
    const double t = std::atan2(q, dot(s, m.axis));
    // Beyond tm the law may stop rising, and two angles could then land on the same radius. A NaN
    // angle is refused here too.
    if (!(t <= m.tm)) return std::nullopt;
    if (q < 1e-12) return Pixel{m.crpix[0], m.crpix[1]};
    // k turns sideways components into pixels. A unit vector with q1 = 0.3 and q2 = 0.4 ahead of
    // the lens has q = 0.5 and t = 0.5236, so f = 1000 with a linear law gives offsets of about
    // 314 and 419 px.
    const double k = radial(m, t) / q;
    return Pixel{m.crpix[0] + q1 * k, m.crpix[1] + q2 * k};
}

std::vector<Pixel> vectors_to_pixels(const FisheyeModel& m, std::span<const Vec3> vectors) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Pixel> out;
    out.reserve(vectors.size());
    // Directions that cannot be projected become NaN pixels, so output and input indices still
    // match.
    for (const Vec3& s : vectors) out.push_back(project(m, s).value_or(Pixel{nan, nan}));
    return out;
}

double theta_at_radius(const FisheyeModel& m, double radius_px) { return theta_of_radius(m, radius_px) * kDegPerRad; }

FisheyeModel from_tan(const fitwcs::TanFrame& frame) {
    FisheyeModel m;
    m.axis = unit_or(frame.t, {1, 0, 0});
    const Vec3 east0{-m.axis[1], m.axis[0], 0};
    const double el = std::sqrt(dot(east0, east0));
    // At a celestial pole the east direction has no length, so a fixed one is used.
    const Vec3 east = el < 1e-9 ? Vec3{0, 1, 0} : Vec3{east0[0] / el, east0[1] / el, 0};
    const Vec3 north = unit_or(cross(m.axis, east), {1, 0, 0});
    const auto& cd = frame.cd;
    // The first CD column is the sky step for one pixel in x, so its direction becomes e1.
    m.e1 = unit_or({cd[0][0] * east[0] + cd[1][0] * north[0], cd[0][0] * east[1] + cd[1][0] * north[1],
                    cd[0][0] * east[2] + cd[1][0] * north[2]},
                   {1, 0, 0});
    Vec3 e2{cd[0][1] * east[0] + cd[1][1] * north[0], cd[0][1] * east[1] + cd[1][1] * north[1],
            cd[0][1] * east[2] + cd[1][1] * north[2]};
    // A sheared CD has columns that are not at right angles. Taking away the part along e1 makes
    // the frame orthogonal, as the formulas in project and pixel_to_vector need.
    const double along = dot(e2, m.e1);
    for (int i = 0; i < 3; ++i) e2[i] -= along * m.e1[i];
    m.e2 = unit_or(e2, {1, 0, 0});
    // The sign of the triple product tells whether the image is mirrored. fit relies on it because
    // a rotation alone cannot mirror.
    m.hand = dot(m.axis, cross(m.e1, m.e2)) < 0 ? -1 : 1;
    // The determinant is the sky area of one pixel, so its root is the mean scale. A CD in radians
    // per pixel with determinant 1e-6 gives f = 1000.
    m.f = 1 / std::sqrt(std::fabs(cd[0][0] * cd[1][1] - cd[0][1] * cd[1][0]));
    m.a3 = m.a5 = 0;
    // No pairs limit the field yet, and a linear law rises everywhere, so the widest limit is
    // used.
    m.tm = 2.9;
    m.crpix = frame.crpix;
    return m;
}

std::optional<Mat3> wahba_rotation(std::span<const Vec3> a, std::span<const Vec3> b) {
    if (a.size() < 3) return std::nullopt;
    // Surplus entries in the longer list are ignored. Vectors need not have unit length: a longer
    // one pulls harder on the result, which is how fit_cylinder passes its weights.
    const std::size_t n = std::min(a.size(), b.size());
    // B = sum b a^T; the q-method's K from it.
    Eigen::Matrix3d B = Eigen::Matrix3d::Zero();
    for (std::size_t i = 0; i < n; ++i)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) B(r, c) += b[i][r] * a[i][c];
    // Products that are not finite or that cancel to nothing hold no orientation.
    if (!B.allFinite() || B.cwiseAbs().maxCoeff() < 1e-300) return std::nullopt;
    const double sigma = B.trace();
    const Eigen::Matrix3d S = B + B.transpose();
    // The signs of z go with the minus before 2 * s * vx below. Flipping just one of them would
    // give the inverse rotation.
    const Eigen::Vector3d z(B(1, 2) - B(2, 1), B(2, 0) - B(0, 2), B(0, 1) - B(1, 0));
    Eigen::Matrix4d K;
    K.topLeftCorner<3, 3>() = S - sigma * Eigen::Matrix3d::Identity();
    K.topRightCorner<3, 1>() = z;
    K.bottomLeftCorner<1, 3>() = z.transpose();
    K(3, 3) = sigma;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> es(K);
    if (es.info() != Eigen::Success) return std::nullopt;
    // The eigenvector of the largest eigenvalue is the best-fitting quaternion. Its sign is
    // arbitrary, but q and -q give the same matrix.
    Eigen::Vector4d q = es.eigenvectors().col(3);  // eigenvalues ascend
    const double qn = q.norm();
    if (!(qn > 1e-300) || !q.allFinite()) return std::nullopt;
    q /= qn;
    // Attitude matrix of q = (v, s): b = A a.
    const Eigen::Vector3d v = q.head<3>();
    const double s = q(3);
    Eigen::Matrix3d vx;
    vx << 0, -v(2), v(1), v(2), 0, -v(0), -v(1), v(0), 0;
    const Eigen::Matrix3d A =
        (s * s - v.squaredNorm()) * Eigen::Matrix3d::Identity() + 2 * v * v.transpose() - 2 * s * vx;
    Mat3 R;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R[r][c] = A(r, c);
    return R;
}

std::optional<FisheyeModel> fit(std::span<const Pixel> pixels, std::span<const Vec3> vectors,
                                const FisheyeModel& start) {
    const std::size_t n = pixels.size();
    if (n < 8 || vectors.size() != n) return std::nullopt;
    FisheyeModel m = start;
    std::vector<Vec3> camera(n);
    // All ten passes run unless one fails, with no early stop. Each takes the frame from the
    // current law, then a new law from that frame.
    for (int iter = 0; iter < 10; ++iter) {
        for (std::size_t i = 0; i < n; ++i) {
            const double dx = pixels[i][0] - m.crpix[0], dy = pixels[i][1] - m.crpix[1];
            // The floor avoids dividing by zero for a star exactly at the centre, whose sideways
            // components then come out as zero.
            const double r = std::max(std::hypot(dx, dy), 1e-9);
            const double t = theta_of_radius(m, r);
            const double st = std::sin(t);
            camera[i] = {st * dx / r, m.hand * st * dy / r, std::cos(t)};
        }
        const auto R = wahba_rotation(camera, vectors);
        if (!R) return std::nullopt;
        take_frame(m, *R);

        // Sums of the radial law r = c1 t + c3 t^3 + c5 t^5.
        double s2 = 0, s4 = 0, s6 = 0, s8 = 0, s10 = 0, r1 = 0, r3 = 0, r5 = 0, u = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // The angle is measured from the axis just found, so the frame must be taken over
            // before these sums.
            const double t = std::atan2(std::sqrt(dot(cross(m.axis, vectors[i]), cross(m.axis, vectors[i]))),
                                        dot(m.axis, vectors[i]));
            const double r = std::hypot(pixels[i][0] - m.crpix[0], pixels[i][1] - m.crpix[1]);
            u = std::max(u, t);
            const double t2 = t * t, t3 = t2 * t, t5 = t3 * t2;
            s2 += t2;
            s4 += t2 * t2;
            s6 += t3 * t3;
            s8 += t3 * t5;
            s10 += t5 * t5;
            r1 += r * t;
            r3 += r * t3;
            r5 += r * t5;
        }
        // Normal equations of the three-term law. It has no constant term, because the axis must
        // land on the centre at radius 0.
        std::array<double, 9> A{s2, s4, s6, s4, s6, s8, s6, s8, s10};
        std::array<double, 3> rhs{r1, r3, r5};
        const auto c = fitwcs::solve_linear(3, A, rhs);
        if (!c || !std::isfinite((*c)[0]) || !((*c)[0] > 1)) return std::nullopt;
        const double c1 = (*c)[0];
        // Dividing by c1 separates scale from shape: coefficients of 1000, -50 and 10 give f =
        // 1000, a3 = -0.05 and a5 = 0.01.
        const double a3 = (*c)[1] / c1, a5 = (*c)[2] / c1;
        const bool monotone = std::isfinite(a3) && std::isfinite(a5) && rises_through(a3, a5, u);
        bool with_terms = false;
        if (monotone && std::fabs(a3) < 0.5 && std::fabs(a5) < 0.25) {
            m.f = c1, m.a3 = a3, m.a5 = a5;
            with_terms = true;
        } else {
            // If the full law is too strong or stops rising within the field, the same sums are
            // solved again by Cramer's rule for the linear and cubic terms alone.
            const double det = s2 * s6 - s4 * s4;
            bool cubic = false;
            if (std::fabs(det) > 1e-20) {
                const double k1 = (s6 * r1 - s4 * r3) / det;
                if (std::isfinite(k1) && k1 > 1) {
                    const double k3 = (s2 * r3 - s4 * r1) / det / k1;
                    if (std::fabs(k3) < 0.5) {
                        m.f = k1, m.a3 = k3, m.a5 = 0;
                        cubic = with_terms = true;
                    }
                }
            }
            if (!cubic) {
                // The last resort is a straight line through the origin, which needs only one pair
                // away from the axis.
                const double k1 = s2 > 1e-20 ? r1 / s2 : std::numeric_limits<double>::quiet_NaN();
                if (std::isfinite(k1) && k1 > 1) {
                    m.f = k1, m.a3 = m.a5 = 0;
                    m.tm = std::min(1.15 * u + 0.05, 2.9);
                }
                continue;  // otherwise the previous law and tm stay
            }
        }
        if (with_terms) {
            double lim = 2.9;
            for (int k = 0;; ++k) {
                // This search looks for the first angle where the slope is down to 0.05, so that
                // tm never passes the point where the law flattens.
                const double s = 0.05 + 0.02 * k;
                if (s > 2.9 + 1e-12) break;
                if (slope(m.a3, m.a5, s) <= 0.05) {
                    lim = s;
                    break;
                }
            }
            // The field reaches a little beyond the farthest pair: u = 1.2 gives 1.43, unless the
            // flattening point or 2.9 comes first.
            m.tm = std::min({1.15 * u + 0.05, lim, 2.9});
        }
    }
    m.crpix = start.crpix;
    m.hand = start.hand;
    return m;
}

FisheyeModel cover_corners(FisheyeModel m, double width, double height) {
    double corner = 0;
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, {width, 0.0}, {0.0, height}, {width, height}})
        corner = std::max(corner, theta_of_radius(m, std::hypot(x - m.crpix[0], y - m.crpix[1])));
    // A hair beyond the corner, so that the corner pixel itself maps back.
    const double reach = corner + 1e-6;
    // The limit only ever grows, and by at most 30 %. With tm = 1.2 a corner at 1.3 is taken in,
    // while one at 1.6 lies beyond 1.56 and leaves the model unchanged.
    if (!std::isfinite(reach) || !(reach > m.tm) || reach > 1.3 * m.tm || reach > 2.9) return m;
    // The pairs did not test the law out here, so it must still be rising before the limit may
    // move.
    if (!rises_through(m.a3, m.a5, reach)) return m;
    m.tm = reach;
    return m;
}

double rms_arcsec(const FisheyeModel& m, std::span<const Pixel> pixels, std::span<const Vec3> vectors) {
    const std::size_t n = std::min(pixels.size(), vectors.size());
    // Infinity makes an empty set compare worse than any finite residual.
    if (n == 0) return std::numeric_limits<double>::infinity();
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const Vec3 v = pixel_to_vector(m, pixels[k]);
        const double a = numeric::angle_between(v, vectors[k]);
        sum += a * a;
    }
    return std::sqrt(sum / double(n)) / kRadPerArcsec;
}

std::optional<RefineResult> refine_rounds(const fitwcs::TanFrame& frame, std::size_t m0,
                                          std::span<const Vec3> catalogue,
                                          std::span<const detect::DetectedStar> detections,
                                          const verify::CellHash& hash, double width, double height, double c,
                                          double area, std::uint64_t m_min) {
    struct Row {
        double limit, factor;
    };
    // The rows hold the largest angle from the axis in radians and the matching tolerance in units
    // of c. Early rounds stay near the axis, where the linear start model is closest, with a loose
    // tolerance. The last row is repeated so that the full field is matched once more with the
    // improved model.
    static constexpr Row kRows[] = {{0.9, 2.0}, {1.3, 1.7}, {1.7, 1.4}, {2.1, 1.2}, {2.5, 1.0}, {2.5, 1.0}};
    FisheyeModel model = from_tan(frame);
    const std::uint64_t need = std::max<std::uint64_t>(10, m_min);
    std::optional<RefineResult> best;
    std::vector<verify::Point> pred;
    std::vector<Vec3> stars;
    for (const Row& row : kRows) {
        const double sigma = row.factor * c;
        pred.clear();
        stars.clear();
        for (const Vec3& s : catalogue) {
            if (numeric::angle_between(s, model.axis) > row.limit) continue;
            const auto q = project(model, s);
            if (!q) continue;
            const Pixel p = *q;
            // Stars up to 2 c outside the frame stay in, since a model still slightly off may
            // place a visible star just past the edge.
            if (!(p[0] >= -2 * c && p[0] <= width + 2 * c && p[1] >= -2 * c && p[1] <= height + 2 * c)) continue;
            // Both lists grow together, because the matches found on pred are used to look up
            // directions in stars.
            pred.push_back(p);
            stars.push_back(s);
        }
        auto score = verify::log_odds(pred, detections, hash, sigma, area);
        // A failing round ends the loop but keeps the result of the round before it.
        if (score.matches.size() < need) break;
        const verify::PairLists pairs = verify::gather_pairs(detections, score.matches, stars);
        const auto next = fit(pairs.pixels, pairs.vectors, model);
        if (!next) break;
        // One round may change the focal length only within these bounds and may not bend the law
        // strongly. A larger jump suggests wrong matches, so the new model is dropped.
        const double ratio = next->f / model.f;
        if (!(ratio >= 0.65 && ratio <= 1.55) || !(std::fabs(next->a3) <= 0.15)) break;
        model = *next;
        // The matches are moved out only after gather_pairs has used them. stars is copied because
        // the next round clears it. The stored matches were found with the previous model, and the
        // stored model was fitted to them.
        best = RefineResult{std::move(score.matches), model, stars};
    }
    if (!best) return std::nullopt;
    // The lens model must explain clearly more stars than the count m0 passed in: m0 = 40 and
    // m_min = 10 require 50 matches.
    const double enough = std::max(1.25 * double(m0), double(m_min + 5));
    if (!(double(best->matches.size()) >= enough)) return std::nullopt;
    best->model = cover_corners(best->model, width, height);
    return best;
}

}  // namespace sorvenna::fisheye
