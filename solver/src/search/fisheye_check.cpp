/*
 * Tests whether a five-star pattern match holds up as a fisheye picture, and returns the fitted
 * lens model with its scores if it does. The pattern gives a seed lens, which must agree with its
 * own five stars and then predict further catalogue stars in a disc of the frame. Matched pairs
 * refit the model, first in that disc if the seed scored too low, then over growing angles from
 * the axis with tighter matching. A last score over the whole frame decides. Each step predicts
 * from the model the previous one left, so their order matters.
 */
#include "search/fisheye_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "models/fitwcs.hpp"
#include "common/numeric.hpp"
#include "search/verify.hpp"
#include "models/warp.hpp"

namespace sorvenna::fisheye {

namespace {

// The two lists run in parallel: pixels[i] is where stars[i] lands. Match results index into them,
// so they must stay together.
struct Predictions {
    std::vector<verify::Point> pixels;
    std::vector<Vec3> stars;
};

// The seed: the five pattern stars as seen by an equidistant lens of focal
// length f0 centred on the frame, for one handedness.
std::optional<FisheyeModel> seed_model(const solver::Hypothesis& pat, double f0, const Pixel& centre, double h) {
    // Each pixel becomes a camera direction at angle r / f0 from the axis. With f0 = 1000, a star
    // 500 px right of the centre lies at 0.5 rad, direction (0.479, 0, 0.878). The rotation that
    // best carries the five directions onto the catalogue vectors gives the lens axes as its
    // columns.
    std::array<Vec3, 5> camera{};
    for (int k = 0; k < 5; ++k) {
        const double dx = pat.pixels[k][0] - centre[0], dy = pat.pixels[k][1] - centre[1];
        const double r = std::max(std::hypot(dx, dy), 1e-9);
        const double t = r / f0;
        const double st = std::sin(t);
        camera[k] = {st * dx / r, h * st * dy / r, std::cos(t)};
    }
    const auto R = wahba_rotation(camera, pat.vectors);
    if (!R) return std::nullopt;
    FisheyeModel m;
    m.crpix = {centre[0], centre[1]};
    m.axis = {(*R)[0][2], (*R)[1][2], (*R)[2][2]};
    m.e1 = {(*R)[0][0], (*R)[1][0], (*R)[2][0]};
    // The handedness already flipped the camera's y, so it is multiplied in again here; e2 then
    // follows the pixel y direction for both values of h.
    m.e2 = {h * (*R)[0][1], h * (*R)[1][1], h * (*R)[2][1]};
    m.f = f0;
    m.a3 = m.a5 = 0;
    m.hand = h;
    m.tm = 2.9;
    return m;
}

// Mean angle in radians between the pattern's stars and where the model puts their pixels.
double seed_residual(const FisheyeModel& m, const solver::Hypothesis& pat) {
    double sum = 0;
    for (int k = 0; k < 5; ++k) sum += numeric::angle_between(pixel_to_vector(m, pat.pixels[k]), pat.vectors[k]);
    return sum / 5;
}

}  // namespace

std::optional<solver::TierResult> check_hypothesis(const index_format::TierBlocks& tier,
                                                   const solver::Hypothesis& pat,
                                                   std::span<const detect::DetectedStar> detections,
                                                   const CheckGeometry& geo,
                                                   const solver::VerifyParams& settings,
                                                   const solver::PositionHint& hint, std::uint8_t& stage) {
    // Tells the caller how far the hypothesis came: 0 no seed, 1 seed residual, 3 position hint, 4
    // too few independent predictions, 5 everything later, success included.
    stage = 0;
    if (settings.no_fisheye) return std::nullopt;
    const double W = geo.width, H = geo.height;
    const Pixel C{W / 2, H / 2};
    const Pixel P = geo.disc_centre;
    const double D = std::sqrt(W * W + H * H), hd = D / 2;
    const double q = 0.28 * hd;
    const double sigma = settings.sigma_px;
    const double sigma_b = std::max(1.3 * sigma, 3.0);
    // The matching radius is 2.5 sigma_b, held to 0.4% of the diagonal but never under sigma_b.
    // With sigma 4 and D 5000, sigma_b is 5.2 and r_b is min(13, 20) = 13.
    double r_b = std::max(std::min(2.5 * sigma_b, 0.004 * D), sigma_b);
    if (!std::isfinite(r_b)) r_b = 2.5 * sigma_b;
    double A_b = std::min(std::numbers::pi * q * q, W * H);
    if (!std::isfinite(A_b)) A_b = std::numbers::pi * q * q;
    const double L = settings.min_log_odds;
    const std::uint64_t M = settings.min_matches;
    const bool debug = std::getenv("SORVENNA_DEBUG") != nullptr;

    // Seed, direct then mirrored.
    for (int k = 0; k < 5; ++k) {
        const double r = std::max(std::hypot(pat.pixels[k][0] - C[0], pat.pixels[k][1] - C[1]), 1e-9);
        // Written as a negated comparison so that a NaN angle is refused too; the gates below do
        // the same.
        if (!(r / geo.f0 <= 2.8)) return std::nullopt;
    }
    std::optional<FisheyeModel> seed = seed_model(pat, geo.f0, C, 1);
    double resid = seed ? seed_residual(*seed, pat) : 0;
    if (const auto mirrored = seed_model(pat, geo.f0, C, -1)) {
        const double r2 = seed_residual(*mirrored, pat);
        if (!seed || r2 < resid) seed = mirrored, resid = r2;
    }
    if (!seed) return std::nullopt;
    stage = 1;
    if (!(resid <= 0.06)) {
        if (debug) fmt::print(stderr, "[SORVENNA]   fe-seed reject: resid {:.4f} rad (f0 {:.0f})\n", resid, geo.f0);
        return std::nullopt;
    }
    stage = 3;
    if (hint.mode != solver::PositionHint::kNone) {
        // Radians: a hint that is not strict gets 0.35, about 20 degrees, of slack.
        const double limit = hint.mode == solver::PositionHint::kStrict ? hint.radius : hint.radius + 0.35;
        if (!(numeric::angle_between(seed->axis, hint.direction()) <= limit)) return std::nullopt;
    }

    // The tier's cone about the seed axis, brightest first.
    const std::vector<index_format::CatalogHit> hits =
        solver::brightest_cone_stars(tier, seed->axis, 1.9, geo.years, 3000);
    std::vector<Vec3> cone;
    cone.reserve(hits.size());
    for (const auto& h : hits) cone.push_back({h.x, h.y, h.z});

    auto in_frame = [&](const Pixel& p) {
        return p[0] >= -2 * sigma && p[0] <= W + 2 * sigma && p[1] >= -2 * sigma && p[1] <= H + 2 * sigma;
    };
    auto in_disc = [&](const Pixel& p) { return std::hypot(p[0] - P[0], p[1] - P[1]) <= q; };
    std::size_t n_d = 0;
    for (const auto& d : detections) n_d += std::hypot(d.x - P[0], d.y - P[1]) <= q ? 1 : 0;
    // Scales with the detections in the disc: 20 give 24, raised to 40; 100 give 120; 300 give
    // 360, cut to 200. The cone is sorted by brightness, so the cap keeps the brightest
    // predictions.
    const std::size_t n_cap = numeric::clamp<std::size_t>(std::size_t(std::floor(1.2 * double(n_d))), 40, 200);

    // Predictions through a model: within the off-axis limit, inside the
    // frame bounds, optionally inside the disc and up to a count.
    auto predict = [&](const FisheyeModel& m, bool disc, std::size_t cap, double limit) {
        Predictions out;
        for (const Vec3& s : cone) {
            if (out.pixels.size() >= cap) break;
            if (limit < 10 && numeric::angle_between(s, m.axis) > limit) continue;
            const auto p = project(m, s);
            if (!p || !in_frame(*p) || (disc && !in_disc(*p))) continue;
            out.pixels.push_back(*p);
            out.stars.push_back(s);
        }
        return out;
    };
    constexpr double kNoLimit = 100;
    Predictions seed_pred = predict(*seed, true, n_cap, kNoLimit);
    stage = 4;
    const std::vector<verify::Point> five(pat.pixels.begin(), pat.pixels.end());
    const std::uint64_t near = verify::count_near(seed_pred.pixels, five, r_b);
    // Predictions near the pattern's own stars agree by construction and prove nothing, so they
    // are deducted.
    const std::uint64_t n_indep = seed_pred.pixels.size() > near ? seed_pred.pixels.size() - near : 0;
    if (n_indep < 5) return std::nullopt;
    stage = 5;
    const verify::CellHash hash = verify::build_cell_hash(detections, detections.size(), std::max(4 * r_b, 8.0));
    const verify::MatchScore seed_score =
        verify::log_odds(seed_pred.pixels, detections, hash, r_b, A_b, pat.detections);
    // Two fifths of the independent predictions, at most M but at least 5: with M = 8, 30 ask for
    // 8 and 10 ask for 5.
    const std::uint64_t need = std::max<std::uint64_t>(5, std::min<std::uint64_t>(2 * n_indep / 5, M));
    if (debug)
        fmt::print(stderr, "[SORVENNA]   fe-seed: resid {:.4f} f0 {:.0f} n_pred {} n_indep {} pairs {} lo {:.1f} (need {}/{:.0f})\n",
                   resid, geo.f0, seed_pred.pixels.size(), n_indep, seed_score.matches.size(), seed_score.log_odds,
                   need, L);
    if (seed_score.matches.size() < need) return std::nullopt;

    FisheyeModel model = *seed;
    // A refit replaces the model when its focal length stays within
    // [lo, hi] times the current one and its cubic term is small.
    auto refit = [&](const verify::MatchScore& sc, const std::vector<Vec3>& stars, double lo, double hi) {
        if (sc.matches.size() <= 7) return;
        const verify::PairLists pairs = verify::gather_pairs(detections, sc.matches, stars);
        const auto next = fit(pairs.pixels, pairs.vectors, model);
        if (next && next->f >= lo * model.f && next->f <= hi * model.f && std::fabs(next->a3) <= 0.15) model = *next;
    };
    {
        const verify::PairLists pairs = verify::gather_pairs(detections, seed_score.matches, seed_pred.stars);
        if (pairs.pixels.size() > 7)
            if (const auto first = fit(pairs.pixels, pairs.vectors, model)) model = *first;
    }

    // A seed with enough pairs but too low a score gets three refits at shrinking radii, then must
    // pass both thresholds on a fresh score.
    if (!(seed_score.log_odds >= L)) {
        for (double k : {2.0, 1.3, 1.0}) {
            const Predictions pr = predict(model, true, n_cap, kNoLimit);
            const auto sc = verify::log_odds(pr.pixels, detections, hash, k * sigma_b, A_b);
            refit(sc, pr.stars, 0.65, 1.55);
        }
        const Predictions pr = predict(model, true, n_cap, kNoLimit);
        const auto sc = verify::log_odds(pr.pixels, detections, hash, sigma_b, A_b, pat.detections);
        if (debug)
            fmt::print(stderr, "[SORVENNA]   fe-bootstrap: pairs {} lo {:.1f} (need {}/{:.0f})\n", sc.matches.size(),
                       sc.log_odds, need, L);
        if (sc.matches.size() < need || !(sc.log_odds >= L)) return std::nullopt;
    }

    // Ladder over the whole cone: wider off-axis limits, tighter matching.
    struct Row {
        double limit, factor;
    };
    static constexpr Row kLadder[] = {{0.8, 2.0}, {1.2, 1.7}, {1.6, 1.4}, {2.0, 1.2}, {2.5, 1.0}, {2.5, 1.0}};
    auto kept = seed_score.matches;
    std::vector<Vec3> kept_stars = seed_pred.stars;
    for (const Row& row : kLadder) {
        Predictions pr = predict(model, false, SIZE_MAX, row.limit);
        auto sc = verify::log_odds(pr.pixels, detections, hash, row.factor * sigma_b, A_b);
        // Too few matches end the ladder but do not reject: the pairs of the last good rung stand,
        // or the seed's if the first rung fails.
        if (sc.matches.size() < need) break;
        refit(sc, pr.stars, 0.7, 1.4);
        kept = std::move(sc.matches);
        kept_stars = std::move(pr.stars);
    }

    const verify::PairLists pairs = verify::gather_pairs(detections, kept, kept_stars);
    const double rms = rms_arcsec(model, pairs.pixels, pairs.vectors);
    const Predictions fin = predict(model, false, SIZE_MAX, kNoLimit);
    const auto final_score = verify::log_odds(fin.pixels, detections, hash, sigma, W * H, pat.detections);
    // The rms limit is 8 sigma_b pixels turned into arcseconds through the focal length: for
    // sigma_b 5.2 and f 1000, 0.0416 rad or about 8580 arcseconds.
    if (!(final_score.log_odds >= L) || !std::isfinite(rms) || rms > 8 * sigma_b / model.f / solver::kArcsecToRad) {
        if (debug)
            fmt::print(stderr, "[SORVENNA]   fe-final reject: lo {:.1f} rms {:.0f}\" f {:.0f}\n", final_score.log_odds,
                       rms, model.f);
        return std::nullopt;
    }

    solver::TierResult out;
    // Projected from the paired vectors, so predicted[i] still belongs to pairs.pixels[i]. The
    // edge figures are taken after the warp, while rms was measured before it.
    const std::vector<Pixel> predicted = vectors_to_pixels(model, pairs.vectors);
    out.warp = warp::fit_holdout(predicted, pairs.pixels, W, H);
    const auto corrected = warp::displace_points(predicted, out.warp);
    std::tie(out.edge_ratio, out.edge_resid_px) = solver::edge_centre_ratio(pairs.pixels, corrected, W, H);
    out.tan = fitwcs::TanFrame::from_fisheye(model, hd);
    out.fisheye = cover_corners(model, W, H);
    out.n_matches = kept.size();
    out.n_predicted = fin.pixels.size();
    out.rms_arcsec = rms;
    out.log_odds = final_score.log_odds;
    return out;
}

}  // namespace sorvenna::fisheye
