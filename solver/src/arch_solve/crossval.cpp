/*
 * Splits the catalogue into two interleaved halves and tests whether a model refitted on one half
 * predicts the other half's stars better than deliberately wrong predictions do. One template runs
 * the test for both model families; a family supplies its refit, warp, prediction and pole as
 * function objects, plus its scoring limits. For each half the order is refit, warp from the same
 * fitting stars, prediction of the evaluation stars, then the real score and the nulls. The sums
 * of both halves are pooled into the statistics, and a half that cannot be refitted or scored ends
 * the test with none.
 */
#include "arch_solve/crossval.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "arch_solve.hpp"
#include "arch_solve/cylinder_family.hpp"
#include "arch_solve/fisheye_family.hpp"
#include "arch_solve/scores.hpp"
#include "common/numeric.hpp"

namespace sorvenna::arch_solve {

namespace {

constexpr double kDeg = std::numbers::pi / 180;

using numeric::dot;

// One family's side of the test: how a half re-fits the model, how the
// fitted model (with its warp, if any) predicts a list of stars, and the
// model's pole or axis.
template <class Model>
struct Family {
    std::function<std::optional<Model>(const Model&, std::span<const Vec3>)> fit;  // fitting half -> refitted model
    // None here means "predict without a warp" and does not end the test, unlike none from fit.
    std::function<std::optional<warp::ResidualWarp>(const Model&, std::span<const Vec3>)> warp;
    std::function<std::vector<Point>(const Model&, const std::optional<warp::ResidualWarp>&, std::span<const Vec3>)>
        predict;
    std::function<Vec3(const Model&)> pole;
    std::size_t scored = 0;  // detections scored
    // Passed to match_score in this order: matching radius in px, sigma in px, and the close-pair
    // limit as a fraction of the radius (9 x 0.5 = 4.5 px for the cylinder).
    double r = 0, s = 0, t = 0;
};

// The catalogue turned about the galactic pole by t radians.
std::vector<Vec3> turned(std::span<const Vec3> stars, const Frame3& g, double t) {
    std::vector<Vec3> out;
    out.reserve(stars.size());
    const double c = std::cos(t), s = std::sin(t);
    for (const Vec3& v : stars) {
        // Components along the frame's rows; only a and b are turned, so a star keeps its galactic
        // latitude and the band stays a band.
        const double a = dot(g[0], v), b = dot(g[1], v), z = dot(g[2], v);
        const double a2 = a * c - b * s, b2 = a * s + b * c;
        out.push_back(numeric::unit_or({a2 * g[0][0] + b2 * g[1][0] + z * g[2][0],
                                        a2 * g[0][1] + b2 * g[1][1] + z * g[2][1],
                                        a2 * g[0][2] + b2 * g[1][2] + z * g[2][2]},
                                       {1, 0, 0}));
    }
    return out;
}

template <class Model>
std::optional<CvStats> cross_validate(const Model& model, const Family<Model>& fam, std::span<const Point> dets,
                                      std::span<const Vec3> cat, double W, double sky_h, const Frame3& frame) {
    std::vector<Vec3> half[2];
    // The catalogue runs from bright to faint, so taking alternate stars gives both halves nearly
    // the same brightness mix. 199 stars split into 100 and 99, which the next test refuses.
    for (std::size_t i = 0; i < cat.size(); ++i) half[i % 2].push_back(cat[i]);
    if (half[0].size() < 100 || half[1].size() < 100) return std::nullopt;
    const auto scored = dets.first(std::min(fam.scored, dets.size()));
    auto in_sky = [&](const Point& p) { return p[0] >= 0 && p[0] < W && p[1] >= 0 && p[1] < sky_h; };
    double S_real = 0, C_real = 0, S_null = 0, C_null = 0;
    double z[2] = {0, 0};
    Vec3 poles[2];
    for (int h = 0; h < 2; ++h) {
        // The roles swap on the second pass, so a star is scored by the refit that did not use it.
        // Both refits start from the same model.
        const std::span<const Vec3> fitting = half[h], evaluation = half[1 - h];
        const auto M = fam.fit(model, fitting);
        if (!M) return std::nullopt;
        const auto hw = fam.warp(*M, fitting);
        const auto P = fam.predict(*M, hw, evaluation);
        const MatchScore real = match_score(P, scored, fam.r, fam.s, fam.t);
        if (real.predictions < 10) return std::nullopt;
        const double n_real = double(real.predictions);
        // The hardest null wins. Sum and count keep separate maxima, which may come from different
        // nulls, and neither falls below zero.
        double s_null = 0, c_null = 0;
        auto null = [&](const std::vector<Point>& Q) {
            const MatchScore q = match_score(Q, scored, fam.r, fam.s, fam.t);
            // Nulls that lose stars at the sky's edge are scaled up to the real number of
            // predictions: with 200 real and 160 left, k = 1.25 and a null sum of 12 counts as 15.
            // The floor of 1 avoids dividing by zero for an empty null.
            const double k = n_real / std::max(double(Q.size()), 1.0);
            const double qs = q.sum * k, qc = double(q.count) * k;
            if (qs > s_null) s_null = qs;
            if (qc > c_null) c_null = qc;
        };
        // 16 px exceeds both families' matching radii, so an exactly predicted star is moved out
        // of reach of its own detection.
        static constexpr double kShifts[4][2] = {{16, 0}, {-16, 0}, {0, 16}, {0, -16}};
        for (const auto& d : kShifts) {
            std::vector<Point> Q;
            for (const Point& p : P) {
                const Point q{p[0] + d[0], p[1] + d[1]};
                if (in_sky(q)) Q.push_back(q);
            }
            null(Q);
        }
        std::vector<Point> mirrored(P);
        for (Point& p : mirrored) p[0] = W - p[0];
        null(mirrored);
        // The turned stars go through the same refit and warp, so these nulls differ from the real
        // predictions in the sky alone.
        for (const double t : {-16.0, -8.0, 8.0, 16.0}) null(fam.predict(*M, hw, turned(evaluation, frame, t * kDeg)));
        // The null sum serves as its own variance: real 40 against null 16 gives 24 / 4 = 6. The
        // floor of 2 keeps a null near zero from inflating z.
        z[h] = (real.sum - s_null) / std::sqrt(std::max(s_null, 2.0));
        poles[h] = fam.pole(*M);
        S_real += real.sum;
        C_real += double(real.count);
        S_null += s_null;
        C_null += c_null;
    }
    CvStats st;
    st.z_sh = (S_real - S_null) / std::sqrt(std::max(S_null, 2.0));
    st.z_min = std::fmin(z[0], z[1]);
    st.z_in = (C_real - C_null) / std::sqrt(std::max(C_null, 2.0));
    st.ratio = S_real / std::max(S_null, 0.1);
    st.in = std::uint64_t(C_real);
    st.in_null = C_null;
    st.ang = angle_between(poles[0], poles[1]) / kDeg;
    return st;
}

// The fitting half projected through a model: points in the sky and their
// vectors, at most `cap`.
struct Kept {
    // Both lists share one index, so a pair's first index finds the prediction and its sky vector.
    std::vector<Point> points;
    std::vector<Vec3> vectors;
};

// Altitude is subtracted because rows count downwards. The clamp keeps rounding just beyond 1 from
// making asin return NaN.
Point cylinder_pixel(const cylinder::CylinderModel& m, const Vec3& u) {
    const double az = std::atan2(dot(m.e, u), dot(m.n, u));
    const double alt = std::asin(std::clamp(dot(m.pole, u), -1.0, 1.0));
    const double a2 = alt * alt;
    return {m.crpix[0] + az / m.s_az, m.crpix[1] - (alt + m.c3 * a2 * alt + m.c5 * a2 * a2 * alt) / m.s_alt};
}

}  // namespace

std::optional<CvStats> cross_validate_cylinder(const cylinder::CylinderModel& model, std::span<const Point> dets,
                                               std::span<const Vec3> cat, double W, double H, double sky_h,
                                               const Frame3& frame) {
    using cylinder::CylinderModel;
    auto in_sky = [&](const Point& p) { return p[0] >= 0 && p[0] < W && p[1] >= 0 && p[1] < sky_h; };
    // Stars are taken in catalogue order, so the cap keeps the brightest that land in the sky.
    auto project = [&](const CylinderModel& m, std::span<const Vec3> stars, std::size_t cap) {
        Kept k;
        for (const Vec3& v : stars) {
            if (k.points.size() >= cap) break;
            const Point p = cylinder_pixel(m, v);
            if (!in_sky(p)) continue;
            k.points.push_back(p);
            k.vectors.push_back(v);
        }
        return k;
    };
    Family<CylinderModel> fam;
    fam.fit = [&](const CylinderModel& start, std::span<const Vec3> stars) -> std::optional<CylinderModel> {
        CylinderModel M = start;
        // The first round matches widely to pull the model in; the second can then use a tighter
        // radius and more detections with fewer false pairs.
        static constexpr std::pair<double, std::size_t> kRounds[] = {{22, 400}, {14, 550}};
        for (const auto& [radius, cap] : kRounds) {
            const Kept k = project(M, stars, 280);
            if (k.points.size() < 12) return std::nullopt;
            const auto d = dets.first(std::min(cap, dets.size()));
            const auto pairs = warp::mutual_nearest(k.points, d, radius);
            if (pairs.size() < 12) return std::nullopt;
            // Order 3 permits a cubic altitude term, but refit_cylinder uses it only from 16 pairs
            // on; with 12 to 15 the law stays linear.
            const auto fitted = refit_cylinder(paired_detections(pairs, d), paired_vectors(pairs, k.vectors), M, 3);
            if (!fitted) return std::nullopt;
            M = *fitted;
        }
        return M;
    };
    fam.warp = [&](const CylinderModel& M, std::span<const Vec3> stars) -> std::optional<warp::ResidualWarp> {
        const Kept k = project(M, stars, 380);
        const std::span<const Point> pts(k.points);
        const auto d200 = dets.first(std::min<std::size_t>(200, dets.size()));
        const auto A = warp::mutual_nearest(pts.first(std::min<std::size_t>(140, pts.size())), d200, 32);
        if (A.size() < 14) return std::nullopt;
        double s2 = 0;
        for (const auto& [i, j] : A) s2 += std::pow(pts[i][0] - d200[j][0], 2) + std::pow(pts[i][1] - d200[j][1], 2);
        // A model whose pairs already agree to 5 px RMS goes without a warp; pairs that are all
        // off by (3, 4) px give exactly 5 and get none. The negated test also turns away NaN.
        if (!(std::sqrt(s2 / double(A.size())) > 5)) return std::nullopt;
        const auto W1 = fit_warp_grid(paired_predictions(A, pts), paired_detections(A, d200), 4, W, H, 0.45, 4);
        if (!W1) return std::nullopt;
        const auto d700 = dets.first(std::min<std::size_t>(700, dets.size()));
        // Matching uses the predictions moved by the first warp, but the second fit below starts
        // from the unmoved ones, so W2 replaces W1 and is not added to it.
        const auto B = warp::mutual_nearest(apply_warp(pts, *W1), d700, 12);
        if (B.size() < 22) return W1;
        auto W2 = fit_warp_grid(paired_predictions(B, pts), paired_detections(B, d700), 4, W, H, 0.4, 4);
        return W2 ? W2 : W1;
    };
    fam.predict = [&](const CylinderModel& M, const std::optional<warp::ResidualWarp>& w, std::span<const Vec3> stars) {
        return project_cylinder_in_frame(M, w, stars, W, sky_h);
    };
    fam.pole = [](const CylinderModel& M) { return M.pole; };
    fam.scored = 700;
    fam.r = 9;
    fam.s = 3.15;
    fam.t = 0.5;
    return cross_validate(model, fam, dets, cat, W, sky_h, frame);
}

std::optional<CvStats> cross_validate_fisheye(const fisheye::FisheyeModel& model, std::span<const Point> dets,
                                              std::span<const Vec3> cat, double W, double sky_h,
                                              const Frame3& frame) {
    using fisheye::FisheyeModel;
    Family<FisheyeModel> fam;
    fam.fit = [&](const FisheyeModel& start, std::span<const Vec3> stars) -> std::optional<FisheyeModel> {
        FisheyeModel M = start;
        static constexpr std::pair<double, std::size_t> kRounds[] = {{5.5, 1600}, {3.8, 2200}};
        for (const auto& [radius, cap] : kRounds) {
            Kept k;
            for (const Vec3& v : stars) {
                if (k.points.size() >= 480) break;
                const AnglePixel p = fisheye_project_with_angle(M, v);
                // Written as negated ranges so that a NaN angle or pixel is skipped too.
                if (!(p.theta < 2.5) || !(p.x >= 0 && p.x < W && p.y >= 0 && p.y < sky_h)) continue;
                k.points.push_back({p.x, p.y});
                k.vectors.push_back(v);
            }
            if (k.points.size() < 10) return std::nullopt;
            const auto d = dets.first(std::min(cap, dets.size()));
            const auto pairs = warp::mutual_nearest(k.points, d, radius);
            if (pairs.size() < 10) return std::nullopt;
            const auto fitted = refit_fisheye(paired_detections(pairs, d), paired_vectors(pairs, k.vectors), M);
            if (!fitted) return std::nullopt;
            M = *fitted;
        }
        return M;
    };
    fam.warp = [](const FisheyeModel&, std::span<const Vec3>) { return std::optional<warp::ResidualWarp>{}; };
    fam.predict = [&](const FisheyeModel& M, const std::optional<warp::ResidualWarp>&, std::span<const Vec3> stars) {
        return project_fisheye_in_frame(M, stars, W, sky_h);
    };
    fam.pole = [](const FisheyeModel& M) { return M.axis; };
    // The number of matching discs of radius 4.5 px that would cover a tenth of the sky: 1000 x
    // 500 px gives 50000 / 63.6, so 785 detections. A fixed number would crowd a small sky and
    // make chance matches common.
    const double area_stars = std::floor(0.1 * W * sky_h / (std::numbers::pi * 4.5 * 4.5));
    const double by_area = std::clamp(std::isfinite(area_stars) ? area_stars : 0.0, 250.0, 1100.0);
    fam.scored = std::min(std::size_t(by_area), dets.size());
    fam.r = 4.5;
    fam.s = 1.71;
    fam.t = 0.55;
    return cross_validate(model, fam, dets, cat, W, sky_h, frame);
}

}  // namespace sorvenna::arch_solve
