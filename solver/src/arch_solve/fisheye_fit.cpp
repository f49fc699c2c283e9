// The fisheye family's refit and finish.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "arch_solve/fisheye_family.hpp"
#include "arch_solve/gate.hpp"
#include "models/fitwcs.hpp"

namespace sorvenna::arch_solve {

using numeric::dot;
using Point = warp::Point;

namespace {

// Fits a fisheye lens to star and pixel pairs by alternating between its orientation and its
// radial law, and completes a refined model into a gated solution. Each round inverts the current
// law to get directions in the lens frame, solves for the rotation, fits the radial law to the
// angles from the new axis, and reweights the pairs by their residuals. The reference pixel stays
// fixed inside a fit, so the finish finds it by running whole fits on a small grid of centres. Its
// last step hands the resulting solution to the gate, which decides on acceptance.
constexpr double kDegPerRad = 57.29577951308232;
constexpr double kRadPerArcsec = 4.84813681109536e-6;

// The first t of 0.05, 0.07, 0.09, ... where the cubic law's slope 1 + 3
// a3 t^2 is at most 0.05; 2.9 when none up to 2.9 is.
double turn_over(double a3) {
    // For a3 = -0.1 the slope is still 0.060 at 1.77 and falls to 0.039 at 1.79, so 1.79 is
    // returned. With a3 zero or positive the slope never drops and the answer is 2.9.
    for (int k = 0;; ++k) {
        const double t = 0.05 + 0.02 * k;
        if (t > 2.9) return 2.9;
        if (1 + 3 * a3 * t * t <= 0.05) return t;
    }
}

// The pixel of a direction under the model (with a3 and a5).
Point model_pixel(const fisheye::FisheyeModel& m, const Vec3& v) {
    const AnglePixel p = fisheye_project_with_angle(m, v);
    return {p.x, p.y};
}

// Takes a copy, so sorting leaves the caller's residuals in pair order for the weights. The list
// must not be empty; an even count yields the upper of the two middle values.
double median_of(std::vector<double> r) {
    std::stable_sort(r.begin(), r.end(), [](double a, double b) { return a < b; });
    return r[r.size() / 2];
}

}  // namespace

std::optional<fisheye::FisheyeModel> refit_fisheye(std::span<const Point> pixels, std::span<const Vec3> vectors,
                                                   const fisheye::FisheyeModel& start) {
    const std::size_t n = pixels.size();
    if (n < 8 || vectors.size() != n) return std::nullopt;
    fisheye::FisheyeModel m = start;
    std::vector<double> w(n, 1.0), r(n);
    std::vector<Vec3> local(n), sky(n);
    double validity = 2.9;
    for (int round = 0; round < 10; ++round) {
        // The start model's a5 matters just for the first inversion, since the law fitted below
        // has no fifth-order term.
        const double a5 = round == 0 ? start.a5 : 0.0;
        // Local vectors from the current radial law.
        for (std::size_t k = 0; k < n; ++k) {
            const double dx = pixels[k][0] - m.crpix[0], dy = pixels[k][1] - m.crpix[1];
            // The floor keeps the divisions by rho defined for a star exactly on the reference
            // pixel, which then maps onto the axis.
            const double rho = std::max(std::hypot(dx, dy), 1e-9);
            // Newton's method for the angle whose radius is rho, started from the linear law. With
            // f 400, a3 0.13, a5 0 and rho 830 it runs 2.075, 1.64, 1.57.
            double v = numeric::clamp(rho / m.f, 0.0, 2.5);
            for (int s = 0; s < 4; ++s) {
                const double v2 = v * v;
                const double value = m.f * (v + m.a3 * v2 * v + a5 * v2 * v2 * v) - rho;
                const double slope = m.f * (1 + 3 * m.a3 * v2 + 5 * a5 * v2 * v2);
                // The floor on the slope keeps the step finite and its direction tied to the sign
                // of the error where the law flattens or turns over.
                v -= value / std::max(slope, 1.0);
            }
            const double theta = std::min(std::max(v, 0.0), 2.6);
            const double st = std::sin(theta);
            // The hand factor turns a mirrored image into a right-handed frame, so that a pure
            // rotation can fit it; the same factor is put back into e2 below.
            local[k] = {dx / rho * st, m.hand * dy / rho * st, std::cos(theta)};
            // Scaling one vector of a pair is enough to carry its weight into the rotation fit.
            sky[k] = {w[k] * vectors[k][0], w[k] * vectors[k][1], w[k] * vectors[k][2]};
        }
        const auto R = fisheye::wahba_rotation(local, sky);
        if (!R) return std::nullopt;
        // The columns of R are the lens's x, y and optical axes expressed in sky coordinates.
        m.e1 = {(*R)[0][0], (*R)[1][0], (*R)[2][0]};
        m.e2 = {m.hand * (*R)[0][1], m.hand * (*R)[1][1], m.hand * (*R)[2][1]};
        m.axis = {(*R)[0][2], (*R)[1][2], (*R)[2][2]};

        // Radial law rho = f theta + k theta^3, weighted.
        double T2 = 0, T4 = 0, T6 = 0, R1 = 0, R3 = 0, largest = 0;
        for (std::size_t k = 0; k < n; ++k) {
            // Angles are measured from the axis just solved for, so the rotation has to come
            // before the radial fit.
            const double t = angle_between(vectors[k], m.axis);
            const double rho = std::hypot(pixels[k][0] - m.crpix[0], pixels[k][1] - m.crpix[1]);
            const double t2 = t * t;
            T2 += w[k] * t2;
            T4 += w[k] * t2 * t2;
            T6 += w[k] * t2 * t2 * t2;
            R1 += w[k] * t * rho;
            R3 += w[k] * t2 * t * rho;
            if (t > largest) largest = t;
        }
        // The law must hold somewhat beyond the outermost pair: with the largest angle at 1.6 the
        // limit is 1.89.
        const double tmax = 1.15 * largest + 0.05;
        // Determinant of the 2 x 2 normal equations for f and k. It vanishes when all angles are
        // equal, as one angle cannot separate the linear from the cubic term.
        const double det = T2 * T6 - T4 * T4;
        bool cubic = false;
        if (std::fabs(det) > 1e-18) {
            const double f = (T6 * R1 - T4 * R3) / det;
            const double a3 = (T2 * R3 - T4 * R1) / det / f;
            // The slope must stay positive up to tmax. With tmax 1.89 an a3 of -0.1 fails, because
            // its law flattens at 1.79, and the linear fit takes over.
            if (f > 20 && std::isfinite(f) && std::isfinite(a3) && std::fabs(a3) < 0.45 && turn_over(a3) >= tmax) {
                m.f = f;
                m.a3 = a3;
                cubic = true;
            }
        }
        if (!cubic) {
            if (T2 <= 1e-12) return std::nullopt;
            // One-parameter least squares for rho = f theta, reached when the cubic fit is
            // rejected.
            const double f = R1 / T2;
            // The negated comparison also catches NaN.
            if (!(f > 20) || !std::isfinite(f)) return std::nullopt;
            m.f = f;
            m.a3 = 0;
        }
        validity = tmax;
        m.a5 = 0;

        // Cauchy weights from the residuals of the new model.
        for (std::size_t k = 0; k < n; ++k) {
            const Point p = model_pixel(m, vectors[k]);
            r[k] = std::hypot(p[0] - pixels[k][0], p[1] - pixels[k][1]);
        }
        // The scale is at least 2.5 px, so an already tight fit does not start discarding good
        // pairs. At that scale a pair 5 px off gets weight 1 / (1 + 4) = 0.2.
        const double scale = std::max(2.5 * std::max(median_of(r), 1.0), 1.0);
        for (std::size_t k = 0; k < n; ++k) w[k] = 1 / (1 + (r[k] / scale) * (r[k] / scale));
    }
    m.crpix = start.crpix;
    m.hand = start.hand;
    m.a5 = 0;
    // The validity angle comes from the last round's largest pair angle.
    m.tm = std::min(validity, 2.9);
    return m;
}

namespace {

// RMS distance between the pixels and the model's pixels of their vectors.
double pair_rms(const fisheye::FisheyeModel& m, std::span<const Point> pixels, std::span<const Vec3> vectors) {
    // The sum is unweighted and covers all pairs, so trials with different weights are compared on
    // the same footing.
    double sum = 0;
    for (std::size_t k = 0; k < pixels.size(); ++k) {
        const Point p = model_pixel(m, vectors[k]);
        const double dx = p[0] - pixels[k][0], dy = p[1] - pixels[k][1];
        sum += dx * dx + dy * dy;
    }
    return std::sqrt(sum / double(std::max<std::size_t>(pixels.size(), 1)));
}

// A 3 x 3 search of the reference pixel in steps of `step` px about the
// model's: the refit with the lowest finite RMS over the pairs (the first of
// equals), or the model itself when no refit succeeds.
fisheye::FisheyeModel search_centre(const fisheye::FisheyeModel& model, std::span<const Point> pixels,
                                    std::span<const Vec3> vectors, double step) {
    std::optional<fisheye::FisheyeModel> best;
    double best_rms = 0;
    for (int i = -1; i <= 1; ++i)
        for (int j = -1; j <= 1; ++j) {
            fisheye::FisheyeModel trial = model;
            trial.crpix = {model.crpix[0] + i * step, model.crpix[1] + j * step};
            // The refit keeps the trial's centre, so the result lies at most one step from the
            // model's on each axis.
            const auto fitted = refit_fisheye(pixels, vectors, trial);
            if (!fitted) continue;
            const double rms = pair_rms(*fitted, pixels, vectors);
            // A NaN stored as the first best would make later comparisons false and block better
            // trials.
            if (!std::isfinite(rms)) continue;
            if (!best || rms < best_rms) {
                best = fitted;
                best_rms = rms;
            }
        }
    return best ? *best : model;
}

}  // namespace

solver::Solution fisheye_solution(const fisheye::FisheyeModel& m, std::size_t width, std::size_t height,
                                  std::size_t detections, double tier_fov_deg) {
    const double W = double(width), H = double(height);
    const fitwcs::TanFrame F = fitwcs::TanFrame::from_fisheye(m, std::sqrt(W * W + H * H) / 2);
    solver::Solution s;
    s.fisheye = m;
    const auto [ra, dec] = numeric::vec_to_radec(m.axis[0], m.axis[1], m.axis[2]);
    s.crval = {ra * kDegPerRad, dec * kDegPerRad};
    // The cubic term vanishes at the axis, so f alone sets the scale there: f = 1000 gives about
    // 206 arcsec per px.
    s.scale_arcsec_px = 1 / (m.f * kRadPerArcsec);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) s.cd[r][c] = F.cd[r][c] * kDegPerRad;
    s.rotation_deg = std::atan2(-s.cd[0][1], s.cd[1][1]) * kDegPerRad;
    // A negative determinant of the CD matrix gives -1, otherwise the parity is 1.
    s.parity = s.cd[0][1] * s.cd[1][0] > s.cd[0][0] * s.cd[1][1] ? -1 : 1;
    s.crpix = m.crpix;
    s.width = width;
    s.height = height;
    s.n_stars_used = detections;
    s.tier_fov_deg = tier_fov_deg;
    // A fisheye is not gnomonic: its header is the lens's zenithal one
    // with the lens cards, as every fisheye solution carries.
    s.cards = fitwcs::fisheye_wcs_cards(m);
    return s;
}

std::optional<solver::Solution> finish_fisheye(const fisheye::FisheyeModel& model,
                                               std::span<const detect::DetectedStar> detections,
                                               std::span<const Point> points, double tier_fov_deg,
                                               double sky_height, std::span<const Vec3> catalogue,
                                               std::span<const float> plane, std::size_t width, std::size_t height,
                                               bool debug) {
    const double W = double(width), H = double(height);
    std::vector<Point> predicted;
    std::vector<Vec3> predicted_vectors;
    for (const Vec3& v : catalogue) {
        if (predicted.size() >= 650) break;
        const AnglePixel p = fisheye_project_with_angle(model, v);
        // Skips stars outside the sky part of the frame or 2.35 rad and more from the axis; NaN
        // values fail the test too.
        if (!(p.theta < 2.35) || !(p.x >= 0 && p.x < W && p.y >= 0 && p.y < sky_height)) continue;
        predicted.push_back({p.x, p.y});
        predicted_vectors.push_back(v);
    }
    const auto pairs = warp::mutual_nearest(predicted, points.first(std::min<std::size_t>(2200, points.size())), 3.5);
    fisheye::FisheyeModel m = model;
    // With fewer than 12 pairs the model goes to the gate as it came, and acceptance rests on the
    // gate's own matching.
    if (pairs.size() >= 12) {
        const std::vector<Point> px = paired_detections(pairs, points);
        const std::vector<Vec3> vx = paired_vectors(pairs, predicted_vectors);
        // Both searches use the same pairs, so the coarse and the fine pass together can shift the
        // centre by up to 6 px on each axis.
        m = search_centre(m, px, vx, 4.0);
        m = search_centre(m, px, vx, 2.0);
    }

    solver::Solution s = fisheye_solution(m, width, height, detections.size(), tier_fov_deg);
    // The gate projects the catalogue through the finished solution and matches afresh, so the
    // pairs used above do not count towards acceptance.
    return final_gate(s, catalogue, detections, 3.0, W, H, plane, width, height, debug);
}

}  // namespace sorvenna::arch_solve
