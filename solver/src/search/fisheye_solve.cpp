// The fisheye solve: its fit stage (a fisheye lens fitted from a TAN seed in
// five widening rounds, with a search for the optical centre, a final
// pairing over the whole frame, a centre polish and a stability test), the
// scoring of the fitted lens against a mirrored null, its warps, and the
// gates and dominance test that decide whether it replaces a solution.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "arch_solve.hpp"
#include "models/fitwcs.hpp"
#include "models/lookup.hpp"
#include "common/numeric.hpp"
#include "search/internal.hpp"
#include "common/text.hpp"
#include "models/warp.hpp"

namespace sorvenna::solver {

namespace {

// The variable only has to be set to valid UTF-8 text; what it says is not read, so a value of 0
// turns the debug lines on as well.
bool fe_debug() {
    const char* v = std::getenv("SORVENNA_CYL_DEBUG");
    return v != nullptr && text::is_utf8(v);
}

// Keeps the order of the input, so point k is still detection k, and the first m are the brightest
// when the caller passes a list sorted by flux. An m beyond the list is cut to its length.
std::vector<warp::Point> subset(std::span<const detect::DetectedStar> sorted, std::size_t m) {
    std::vector<warp::Point> out;
    out.reserve(std::min(m, sorted.size()));
    for (std::size_t k = 0; k < m && k < sorted.size(); ++k) out.push_back({sorted[k].x, sorted[k].y});
    return out;
}

// The pairs of a mutual-nearest pairing: detection pixels and catalogue vectors.
void take_pairs(const warp::PairList& pairs, std::span<const warp::Point> det, std::span<const Vec3> vecs,
                std::vector<Pixel>& P, std::vector<Vec3>& V) {
    P.clear();
    V.clear();
    // In each pair i numbers the prediction and j the detection, because the predictions are the
    // first argument of mutual_nearest. vecs must run parallel to that prediction list, so that
    // P[k] and V[k] describe the same star.
    for (const auto& [i, j] : pairs) {
        P.push_back(det[j]);
        V.push_back(vecs[i]);
    }
}

// Replaces best by the refit at `centre` when that is strictly better.
void try_centre(std::optional<CentreFit>& best, std::span<const Pixel> P, std::span<const Vec3> V,
                const fisheye::FisheyeModel& model, Pixel centre) {
    // A failed refit leaves best alone, and on equal rms the earlier centre stays, so the order in
    // which centres are tried settles ties.
    auto c = refit_fisheye_at(P, V, model, centre);
    if (c && (!best || c->rms_px < best->rms_px)) best = std::move(c);
}

// The optical-centre search of the third round.
void search_centre(std::span<const Pixel> P, std::span<const Vec3> V, fisheye::FisheyeModel& M, double W,
                   double H, bool debug) {
    const Pixel c0 = M.crpix;
    // The present centre goes through the same refit as its rivals, so their rms values are
    // compared on equal terms. The grid can then only replace it by something better.
    std::optional<CentreFit> best = refit_fisheye_at(P, V, M, c0);
    // The box holds both the present centre and the frame centre, with a margin around them. For W
    // = 1000 and c0[0] = 300 it runs from 300 - 350 = -50 to 500 + 350 = 850, so the centre may
    // lie off the frame. The far side in y gets the larger margin of 0.45 H.
    const double xmin = std::min(c0[0], W / 2) - 0.35 * W, xmax = std::max(c0[0], W / 2) + 0.35 * W;
    const double ymin = std::min(c0[1], H / 2) - 0.35 * H, ymax = std::max(c0[1], H / 2) + 0.45 * H;
    const double sx = xmax - xmin, sy = ymax - ymin;
    for (int i = 0; i <= 5; ++i)
        for (int j = 0; j <= 5; ++j) try_centre(best, P, V, M, {xmin + i / 5.0 * sx, ymin + j / 5.0 * sy});
    try_centre(best, P, V, M, {W / 2, H / 2});
    if (!best) return;
    // The fine step is a sixteenth of the box against a fifth for the grid above: 56 px against
    // 180 px for a box 900 px wide.
    const double tx = sx / 16, ty = sy / 16;
    std::vector<Pixel> seeds = {best->model.crpix};
    // The frame centre gets a neighbourhood of its own only when it is more than two fine steps
    // from the best centre; closer than that, the two neighbourhoods can overlap.
    if (std::hypot(best->model.crpix[0] - W / 2, best->model.crpix[1] - H / 2) > 2 * std::max(tx, ty))
        seeds.push_back({W / 2, H / 2});
    // The seeds are fixed before this loop, so an improvement found here does not shift the points
    // still to be tried.
    for (const Pixel& s : seeds)
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy) try_centre(best, P, V, M, {s[0] + dx * tx, s[1] + dy * ty});
    if (debug)
        fmt::print(stderr, "[FE] crpix search: ({:.1f},{:.1f}) -> ({:.1f},{:.1f}) rms={:.2f}px f={:.1f}\n", c0[0],
                   c0[1], best->model.crpix[0], best->model.crpix[1], best->rms_px, best->model.f);
    M = best->model;
}

}  // namespace

// Fits twice, the second time from the result of the first, then measures the rms over the pairs
// in pixels. P and V must be parallel. A failed fit or an rms that is not finite gives nullopt,
// which try_centre takes as no candidate. The passed model supplies only starting values and is
// not changed.
std::optional<CentreFit> refit_fisheye_at(std::span<const Pixel> P, std::span<const Vec3> V,
                                          const fisheye::FisheyeModel& model, Pixel centre) {
    fisheye::FisheyeModel start = model;
    start.crpix = centre;
    // Terms fitted about the old centre are not carried to the new one, so each centre tried
    // starts from the same values.
    start.a3 = start.a5 = 0;
    start.tm = 2.9;
    const auto first = fisheye::fit(P, V, start);
    if (!first) return std::nullopt;
    const auto second = fisheye::fit(P, V, *first);
    if (!second) return std::nullopt;
    double sum = 0;
    for (std::size_t k = 0; k < std::min(P.size(), V.size()); ++k) {
        // The residual is an angle on the sky, turned into pixels by f in px per radian: 0.004 rad
        // at f = 500 counts as 2 px.
        const double a = numeric::angle_between(fisheye::pixel_to_vector(*second, P[k]), V[k]);
        sum += (second->f * a) * (second->f * a);
    }
    const double rms = std::sqrt(sum / double(P.size()));
    if (!std::isfinite(rms)) return std::nullopt;
    return CentreFit{rms, *second};
}

// Alternates between projecting catalogue stars with the current lens, pairing them with
// detections, and refitting. The detections must come brightest first, and there must be at least
// min_matches of them, since that count is the lower bound of clamps whose upper bound is n. Gives
// the lens with the detection subset of its final pairing, which the dominance test of
// solve_fisheye uses again, or nullopt as soon as a stage fails.
std::optional<FisheyeRounds> fit_fisheye_rounds(const index_format::StarIndex& index,
                                                std::span<const detect::DetectedStar> sorted,
                                                const Solution& seed, double W, double H,
                                                const VerifyParams& params, double years) {
    const bool debug = fe_debug();
    const std::size_t n = sorted.size();
    const double D = std::sqrt(W * W + H * H);
    // The widest tier is addressed as tier_count() - 1 below, which needs at least one tier.
    if (index.tier_count() == 0) return std::nullopt;

    // 1-3. The seed's cone of the widest tier, brightest first.
    const Pixel c{numeric::clamp(seed.crpix[0], 0.0, W), numeric::clamp(seed.crpix[1], 0.0, H)};
    // The cone is centred on the sky at the clamped pixel, so a seed whose reference pixel lies
    // off the frame still gets a cone centred on sky within it.
    const auto sky = seed.pixel_to_sky_base(c[0], c[1]);
    const Vec3 dir = numeric::radec_deg_to_vec(sky[0], sky[1]);
    double rho = 0;
    for (const Pixel q : {Pixel{0, 0}, Pixel{W, 0}, Pixel{0, H}, Pixel{W, H}})
        rho = std::max(rho, std::hypot(q[0] - c[0], q[1] - c[1]));
    // The factor and the constant leave room for stars that the linear scale of the seed puts too
    // close in. A corner 1000 px away at 60 arcsec/px is 0.291 rad, which becomes 0.565 rad; pi is
    // the whole sky.
    const double radius = std::min(rho * seed.scale_arcsec_px * kArcsecToRad * 1.6 + 0.1, std::numbers::pi);
    const auto blocks = index_format::IndexTier::blocks(index, index.tier_count() - 1);
    std::vector<index_format::CatalogHit> hits;
    index_format::IndexTier::cone_stars(blocks, dir, std::max(radius, 0.0), years, hits);
    if (hits.size() < 40) {
        if (debug) fmt::print(stderr, "[FE] reject: shallow catalog ({})\n", hits.size());
        return std::nullopt;
    }
    // Keeps three stars per detection within fixed bounds: 200 detections give 1500 stars, 1000
    // give 3000, and from 2667 on it is 8000. The loops below stop at a count, so they rely on the
    // brightness order.
    keep_brightest(hits, std::min<std::size_t>(std::max<std::size_t>(3 * n, 1500), 8000));
    std::vector<Vec3> cat;
    cat.reserve(hits.size());
    for (const auto& h : hits) cat.push_back({h.x, h.y, h.z});

    // 4, 5. Rounds of growing radius and shrinking gate.
    fisheye::FisheyeModel M = fisheye::from_tan(seed.tan_frame());
    // Each entry is a radius as a fraction of the frame diagonal and a pairing gate in px. A lens
    // and a tangent plane agree best near the axis, so the first round stays close in with a loose
    // gate, and later rounds reach outward once the lens is better known. On a 1200 x 900 frame
    // the radii run from 675 to 2175 px.
    static constexpr std::array<std::pair<double, double>, 5> kRounds = {
        {{0.45, 55}, {0.70, 42}, {0.95, 30}, {1.20, 20}, {1.45, 14}}};
    const std::size_t star_limit = static_cast<std::size_t>(params.star_limit);
    std::vector<Pixel> A, P;
    std::vector<Vec3> B, V;
    auto inside = [&](const Pixel& p) { return p[0] >= 0 && p[0] < W && p[1] >= 0 && p[1] < H; };
    for (std::size_t k = 0; k < kRounds.size(); ++k) {
        const auto [frac, gate] = kRounds[k];
        const double r = frac * D;
        A.clear();
        B.clear();
        for (const Vec3& v : cat) {
            if (A.size() >= star_limit) break;
            const auto p = fisheye_project(M, v);
            // The radius is measured from the seed's reference pixel in every round, even after
            // the centre search has moved M.crpix.
            if (!p || !inside(*p) || std::hypot((*p)[0] - seed.crpix[0], (*p)[1] - seed.crpix[1]) > r) continue;
            A.push_back(*p);
            B.push_back(v);
        }
        // Takes twice as many detections as predictions, so that faint ones do not crowd the
        // pairing: 60 predictions use the 120 brightest, or all 100 if there are no more.
        const std::size_t m = numeric::clamp<std::size_t>(2 * A.size(), params.min_matches, n);
        const auto det = subset(sorted, m);
        const auto pairs = warp::mutual_nearest(A, det, gate);
        if (debug)
            fmt::print(stderr, "[FE] round {}: r<= {:.0f}px gate {:.0f}px cand {} -> {} pairs\n", k, r, gate, A.size(),
                       pairs.size());
        if (pairs.size() < params.min_matches) return std::nullopt;
        take_pairs(pairs, det, B, P, V);
        const auto next = fisheye::fit(P, V, M);
        if (!next) return std::nullopt;
        M = *next;
        // The search waits for the third round, when the pairs reach far enough out to tell
        // centres apart, and it leaves two rounds to pair again with the moved centre.
        if (k == 2 && pairs.size() >= 20) search_centre(P, V, M, W, H, debug);
    }

    // 6-8. The whole frame paired once more, and refitted.
    A.clear();
    B.clear();
    // Crowded frames may use more stars than the setting allows: with a star_limit of 300 the cap
    // is 300 at 799 detections and 450 at 800.
    const std::size_t cap = n < 800 ? star_limit : std::max<std::size_t>(star_limit, 450);
    for (const Vec3& v : cat) {
        if (A.size() >= cap) break;
        const auto p = fisheye_project(M, v);
        if (!p || !inside(*p)) continue;
        A.push_back(*p);
        B.push_back(v);
    }
    const std::size_t m2 = numeric::clamp<std::size_t>(2 * A.size(), params.min_matches, n);
    std::vector<warp::Point> D2 = subset(sorted, m2);
    auto pairs = warp::mutual_nearest(A, D2, 10.0);
    // A thin pairing may use the looser gate, but only for a real gain: 20 pairs give way to 24 or
    // more, not to 23, as a few extra pairs at a wider gate can be chance.
    if (pairs.size() <= 23) {
        auto wider = warp::mutual_nearest(A, D2, 14.0);
        if (wider.size() >= params.min_matches && wider.size() >= pairs.size() + 4) pairs = std::move(wider);
    }
    if (pairs.size() < params.min_matches) {
        if (debug) fmt::print(stderr, "[FE] reject: final refit pairs {} < {}\n", pairs.size(), params.min_matches);
        return std::nullopt;
    }
    take_pairs(pairs, D2, B, P, V);
    const auto final_fit = fisheye::fit(P, V, M);
    if (!final_fit) return std::nullopt;
    M = *final_fit;

    // 9. Centre polish.
    if (P.size() >= 25) {
        // Two passes over the eight neighbours of the centre, the second around the result of the
        // first. On a frame 1000 px wide the steps are 40 and then 15 px.
        for (double s : {0.04, 0.015}) {
            const Pixel cc = M.crpix;
            std::optional<CentreFit> best = refit_fisheye_at(P, V, M, cc);
            for (int dx = -1; dx <= 1; ++dx)
                for (int dy = -1; dy <= 1; ++dy)
                    if (dx != 0 || dy != 0) try_centre(best, P, V, M, {cc[0] + dx * s * W, cc[1] + dy * s * H});
            if (best) M = best->model;
        }
    }

    // 10. Stability: the even and the odd pairs fitted apart.
    std::vector<Pixel> Pe, Po;
    std::vector<Vec3> Ve, Vo;
    // Alternate pairs go to each half, so the two fits share no star and their agreement is
    // evidence that the lens does not hang on a few pairs.
    for (std::size_t k = 0; k < P.size(); ++k) {
        (k % 2 == 0 ? Pe : Po).push_back(P[k]);
        (k % 2 == 0 ? Ve : Vo).push_back(V[k]);
    }
    const auto even = fisheye::fit(Pe, Ve, M);
    const auto odd = fisheye::fit(Po, Vo, M);
    if (!even || !odd) return std::nullopt;
    const double axis_split = numeric::angle_between(even->axis, odd->axis) * kDegPerRad;
    const double f_split = std::fabs(even->f - odd->f) / ((even->f + odd->f) * 0.5);
    // Focal lengths of 500 and 520 differ by 20/510 = 0.039 and pass; 500 and 540 give 0.077 and
    // fail. The finiteness tests are needed because a NaN would pass both comparisons.
    if (!std::isfinite(axis_split) || !std::isfinite(f_split) || axis_split > 2.0 || f_split > 0.06) {
        if (debug)
            fmt::print(stderr, "[FE] reject: stability axis_split={:.2f}deg f_split={:.3f}\n", axis_split, f_split);
        return std::nullopt;
    }
    // The lens returned is the one fitted to all pairs; the two halves only vote on it.
    return FisheyeRounds{M, std::move(D2)};
}

// Looks only at one-to-one pairs within the gate, so distant mismatches do not affect it. Without
// pairs the result is a default TightStats. For an even count the median is the upper of the
// middle two, such as the third of four.
TightStats tight_stats(std::span<const Pixel> positions, std::span<const Pixel> predictions, double gate) {
    const auto pairs = warp::mutual_nearest(predictions, positions, gate);
    if (pairs.empty()) return {};
    std::vector<double> d;
    d.reserve(pairs.size());
    double sum = 0;
    for (const auto& [i, j] : pairs) {
        d.push_back(std::hypot(predictions[i][0] - positions[j][0], predictions[i][1] - positions[j][1]));
        sum += d.back() * d.back();
    }
    std::sort(d.begin(), d.end());
    return {d.size(), std::sqrt(sum / double(d.size())), d[d.size() / 2]};
}

// Mirrored predictions keep their number and spacing but no longer fit the sky, so what they score
// shows the level chance reaches on this frame. score_set takes the largest of the three as its
// null.
std::array<double, 3> mirrored_scores(std::span<const Pixel> predictions,
                                      std::span<const detect::DetectedStar> sorted, std::size_t m, double sigma,
                                      double W, double H) {
    const arch_solve::NullContext ctx{predictions, W, H, sorted.first(std::min(m, sorted.size())), sigma};
    return {arch_solve::mirrored_log_odds(ctx, true, false), arch_solve::mirrored_log_odds(ctx, false, true),
            arch_solve::mirrored_log_odds(ctx, true, true)};
}

// Here a match holds the detection first and the prediction second, the reverse of the pairs from
// warp::mutual_nearest. Distances come in match order, so quantile needs them sorted first.
std::vector<double> match_distances(std::span<const std::pair<std::uint32_t, std::uint32_t>> matches,
                                    std::span<const detect::DetectedStar> sorted, std::span<const Pixel> predictions) {
    std::vector<double> out;
    out.reserve(matches.size());
    for (const auto& [d, k] : matches)
        out.push_back(std::hypot(sorted[d].x - predictions[k][0], sorted[d].y - predictions[k][1]));
    return out;
}

namespace {

// One scored prediction set: what the gates of the fisheye solve read.
struct Scored {
    std::vector<Pixel> predictions;
    verify::MatchScore score;
    double null = 0;
    double margin = 0;
    // 99 stands for no matches and lies above each rms limit of the gates, so an empty set cannot
    // pass on its rms.
    double rms = 99.0;
    TightStats tight;
};

// The largest of the values, NaN passed over (NaN when all are).
double largest_of(const std::array<double, 3>& v) {
    // Starting from NaN lets the first real value in, however low. If all three are NaN the margin
    // is NaN too, and tests of the form margin >= limit fail.
    double best = std::numeric_limits<double>::quiet_NaN();
    for (double x : v)
        if (!std::isnan(x) && (std::isnan(best) || x > best)) best = x;
    return best;
}

Scored score_set(std::vector<Pixel> predictions, std::span<const detect::DetectedStar> sorted, std::size_t m,
                 double sigma, double W, double H) {
    Scored s;
    s.predictions = std::move(predictions);
    const auto det = sorted.first(std::min(m, sorted.size()));
    s.score = verify::score_matches(s.predictions, det, sigma, W * H);
    s.null = largest_of(mirrored_scores(s.predictions, sorted, m, sigma, W, H));
    // Log-odds of 42 against mirrored scores of 3, 7 and -1 give a null of 7 and a margin of 35.
    s.margin = s.score.log_odds - s.null;
    double sum = 0;
    for (double d : match_distances(s.score.matches, det, s.predictions)) sum += d * d;
    s.rms = s.score.matches.empty() ? 99.0 : std::sqrt(sum / double(s.score.matches.size()));
    return s;
}

// Full-model pixels of the vectors that land inside the frame, in order.
std::vector<Pixel> full_model_pixels(const Solution& s, std::span<const Vec3> vectors, double W, double H) {
    std::vector<Pixel> out;
    out.reserve(vectors.size());
    for (const Vec3& v : vectors) {
        const auto [ra, dec] = numeric::vec_to_radec(v[0], v[1], v[2]);
        const auto p = s.sky_to_pixel(ra * kDegPerRad, dec * kDegPerRad);
        // Vectors that miss the frame are dropped, so positions in the result do not correspond to
        // positions in vectors.
        if (p && (*p)[0] >= 0 && (*p)[0] < W && (*p)[1] >= 0 && (*p)[1] < H) out.push_back(*p);
    }
    return out;
}

// Element floor(q k) of ascending distances, 99 without any.
double quantile(const std::vector<double>& d, double q) {
    // Of ten distances, q = 0.9 picks index 9; the min keeps q = 1 from reading past the end.
    return d.empty() ? 99.0 : d[std::min(d.size() - 1, std::size_t(std::floor(q * double(d.size()))))];
}

}  // namespace

// Builds a candidate beside the present solution, scores it at each stage and returns false at the
// first failed gate. The solution is written only on the last step, so a false return leaves it as
// it was.
bool solve_fisheye(const index_format::StarIndex& index, std::span<const detect::DetectedStar> detections,
                   const Solution& seed, Solution& solution, const VerifyParams& params, double years,
                   bool compare_cylinder) {
    const std::size_t n = detections.size();
    // The negated comparison also refuses a NaN scale. The count test matters beyond speed: the
    // clamps below and in the fit stage need n to be at least min_matches.
    if (params.no_fisheye != 0 || solution.fisheye || (solution.cylinder && !compare_cylinder) ||
        !(seed.scale_arcsec_px > 1e-6) || n < params.min_matches || index.tier_count() == 0)
        return false;
    const bool debug = fe_debug();
    const double W = double(solution.width), H = double(solution.height);
    const double D = std::sqrt(W * W + H * H);
    std::vector<detect::DetectedStar> sorted(detections.begin(), detections.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return numeric::total_less(b.flux, a.flux); });

    // 2. The fit stage.
    const auto fitted = fit_fisheye_rounds(index, sorted, seed, W, H, params, years);
    if (!fitted) return false;
    const fisheye::FisheyeModel& M = fitted->model;
    const std::vector<Pixel>& D2 = fitted->subset;

    // 3, 4. The scoring list: the brightest stars the lens puts in the frame.
    std::size_t tier = index.tier_count() - 1;
    // Scores with the first tier whose field is within half a degree of the solution's tier, or
    // with the last tier when none is.
    for (std::size_t k = 0; k < index.tier_count(); ++k)
        if (std::fabs(double(index.tier(k).fov_deg) - solution.tier_fov_deg) < 0.5) {
            tier = k;
            break;
        }
    const Vec3 c = fisheye::pixel_to_vector(M, {W / 2, H / 2});
    double reach = 0;
    for (const Pixel q : {Pixel{0, 0}, Pixel{W - 1, 0}, Pixel{0, H - 1}, Pixel{W - 1, H - 1}}) {
        const double a = numeric::angle_between(c, fisheye::pixel_to_vector(M, q));
        if (a > reach) reach = a;
    }
    std::vector<index_format::CatalogHit> hits;
    // A corner 0.8 rad from the centre ray gives a cone of 0.94 rad, so stars just beyond the
    // corners are still offered to the projection test.
    index_format::IndexTier::cone_stars(index_format::IndexTier::blocks(index, tier), c,
                                        std::min(1.15 * reach + 0.02, std::numbers::pi), years, hits);
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.mag < b.mag; });
    // Q and QV stay parallel. QV is projected again through the warped candidate and the TAN
    // rival, so all of them are judged on the same stars.
    std::vector<Pixel> Q;
    std::vector<Vec3> QV;
    for (const auto& hit : hits) {
        if (Q.size() >= params.star_limit) break;
        const Vec3 v{hit.x, hit.y, hit.z};
        const auto p = fisheye_project(M, v);
        if (!p || !((*p)[0] >= 0 && (*p)[0] < W && (*p)[1] >= 0 && (*p)[1] < H)) continue;
        Q.push_back(*p);
        QV.push_back(v);
    }
    if (Q.size() < params.min_matches) {
        if (debug) fmt::print(stderr, "[FE] reject: score_px {} < {}\n", Q.size(), params.min_matches);
        return false;
    }

    // 6-9. The pre-warp score.
    const double sigma = std::min(std::max(1.5 * params.sigma_px, 2.0), 6.0);
    // This count is used for every later score, which keeps the scores before and after a warp
    // comparable.
    const std::size_t m3 = numeric::clamp<std::size_t>(2 * Q.size(), params.min_matches, n);
    const std::vector<Pixel> D3 = subset(sorted, m3);
    const double gate = std::min(std::max(2.2 * sigma, 10.0), 14.0);
    Scored pre = score_set(Q, sorted, m3, sigma, W, H);
    const double L0 = pre.score.matches.size() >= 45 && pre.margin >= 40 ? 16.0 : 12.0;
    // Either the log-odds or the margin over the mirrored null may carry the evidence. With the
    // whole condition negated, a NaN in either simply fails its comparison.
    if (!(pre.score.matches.size() >= params.min_matches && std::isfinite(pre.rms) && pre.rms <= L0 &&
          (pre.score.log_odds >= params.min_log_odds || pre.margin >= params.min_log_odds))) {
        if (debug)
            fmt::print(stderr, "[FE] reject pre-warp: pairs={} rms={:.2f}px lo={:.1f} margin={:.1f}\n",
                       pre.score.matches.size(), pre.rms, pre.score.log_odds, pre.margin);
        return false;
    }
    pre.tight = tight_stats(D3, Q, gate);

    // 10. The candidate, with the fisheye header.
    Solution cand = solution;
    const auto [ra, dec] = numeric::vec_to_radec(M.axis[0], M.axis[1], M.axis[2]);
    cand.crval = {ra * kDegPerRad, dec * kDegPerRad};
    // f is in px per radian, so its inverse is the scale at the axis: f = 1000 gives about 206.3
    // arcsec per px.
    cand.scale_arcsec_px = (1 / M.f) / kArcsecToRad;
    const fitwcs::TanFrame F = fitwcs::TanFrame::from_fisheye(M, D / 2);
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 2; ++k) cand.cd[r][k] = F.cd[r][k] * kDegPerRad;
    cand.rotation_deg = std::atan2(-cand.cd[0][1], cand.cd[1][1]) * kDegPerRad;
    cand.parity = cand.cd[0][1] * cand.cd[1][0] <= cand.cd[0][0] * cand.cd[1][1] ? 1 : -1;
    cand.crpix = M.crpix;
    // Corrections made for the old model are dropped before the lens is refined, so that none of
    // them is mixed with it. Fields not set in this block keep the values of the solution.
    cand.export_sip.reset();
    cand.sip.reset();
    cand.k1 = cand.k2 = cand.k3 = 0;
    cand.fisheye = M;
    cand.cylinder.reset();
    cand.warp.reset();
    cand.cards = fitwcs::fisheye_wcs_cards(M);

    // 11-15. The wide-field warp and the post-warp score.
    refine_wide_warp(index, detections, cand, years);
    // The warp was reset above, so one present now comes from this refinement.
    const bool has_warp = cand.warp.has_value();
    std::vector<Pixel> R = full_model_pixels(cand, QV, W, H);
    if (R.size() < params.min_matches) return false;
    Scored cur = score_set(std::move(R), sorted, m3, sigma, W, H);
    if (debug) {
        std::vector<double> d = match_distances(cur.score.matches, sorted, cur.predictions);
        std::sort(d.begin(), d.end());
        fmt::print(stderr,
                   "[FE] raw post-warp (has_warp={}): pairs={} rms={:.2f}px q50={:.2f} q75={:.2f} q90={:.2f} lo={:.1f} "
                   "margin={:.1f} (pre: pairs={} rms={:.2f} lo={:.1f} margin={:.1f})\n",
                   has_warp, cur.score.matches.size(), cur.rms, quantile(d, 0.5), quantile(d, 0.75), quantile(d, 0.9),
                   cur.score.log_odds, cur.margin, pre.score.matches.size(), pre.rms, pre.score.log_odds, pre.margin);
    }
    cur.tight = tight_stats(D3, cur.predictions, gate);

    // 16. The wide-field warp stays only where it helps.
    if (has_warp) {
        // A warp that raises the rms by more than 2 per cent must prove itself on the tight pairs
        // and gain 5 in margin; otherwise it may lose up to 2. With 4.00 px before, the stricter
        // rule starts above 4.08 px.
        const bool keep = cur.rms > 1.02 * pre.rms
                              ? cur.tight.count >= std::max<std::uint64_t>(pre.tight.count, 24) &&
                                    cur.tight.rms <= pre.tight.rms && cur.margin >= pre.margin + 5
                              : !(cur.margin < pre.margin - 2);
        // The warp and its scores must be dropped together, or later gates would judge a model
        // that cand no longer holds. pre is copied, as it is still read below.
        if (!keep) {
            cand.warp.reset();
            cur = pre;
        }
    }

    // 17. A bright-star warp, fitted on the pre-warp predictions.
    if (!cand.warp || cur.rms > 5.5) {
        if (auto bright = arch_solve::fold_search(Q, std::span(sorted).first(m3), sigma, W, H)) {
            // The earlier warp is set aside so that the new one is scored alone; it returns below
            // unless the new one is accepted, also when too few predictions stay in the frame.
            std::optional<warp::ResidualWarp> previous = std::move(cand.warp);
            cand.warp = std::move(bright);
            std::vector<Pixel> S = full_model_pixels(cand, QV, W, H);
            bool accepted = false;
            if (S.size() >= params.min_matches) {
                Scored next = score_set(std::move(S), sorted, m3, sigma, W, H);
                // The rms must fall, and the margin may drop by at most 2 against both the
                // unwarped lens and the current state, so small losses cannot add up over the two
                // warps.
                if (next.score.matches.size() >= params.min_matches && std::isfinite(next.rms) && next.rms < cur.rms &&
                    next.margin >= pre.margin - 2 && next.margin >= cur.margin - 2) {
                    if (debug)
                        fmt::print(stderr,
                                   "[FE] bright smooth warp accepted: pairs={} rms={:.2f}px lo={:.1f} margin={:.1f} (was "
                                   "rms={:.2f} margin={:.1f})\n",
                                   next.score.matches.size(), next.rms, next.score.log_odds, next.margin, cur.rms,
                                   cur.margin);
                    next.tight = tight_stats(D3, next.predictions, gate);
                    cur = std::move(next);
                    accepted = true;
                }
            }
            if (!accepted) cand.warp = std::move(previous);
        }
    }

    // 18. The final gate.
    const double lo = cur.score.log_odds, margin = cur.margin, rms = cur.rms;
    const std::size_t pairs = cur.score.matches.size();
    // Stronger evidence buys a looser rms limit: margin 55 with log-odds 32 allows 7 px, 46 with
    // 26 allows 6 px, anything weaker 5 px.
    const double L = margin >= 50 && lo >= 30 ? 7.0 : (lo >= 25 && margin >= 45 ? 6.0 : 5.0);
    // This rule and the next admit a lens whose overall rms is over the limit, provided that the
    // margin is high and enough tight pairs fit well.
    const bool rule_a = margin >= 50 && lo >= 15 && cur.tight.count >= std::max<std::uint64_t>(params.min_matches, 24) &&
                        cur.tight.rms <= 6.5 && cur.tight.median <= 5.5;
    const bool rule_b =
        margin >= 60 && lo >= 30 && cur.tight.count >= 40 && cur.tight.rms <= 8.0 && cur.tight.median <= 7.0;
    if (!(pairs >= params.min_matches && (margin >= params.min_log_odds || lo >= params.min_log_odds) &&
          ((std::isfinite(rms) && rms <= L) || rule_a || rule_b))) {
        if (debug)
            fmt::print(stderr,
                       "[FE] reject post-warp: pairs={} rms={:.2f}px pre_rms={:.2f}px lo={:.1f} margin={:.1f} tight_n={} "
                       "tight_rms={:.2f}px tight_q50={:.2f}px\n",
                       pairs, rms, pre.rms, lo, margin, cur.tight.count, cur.tight.rms, cur.tight.median);
        return false;
    }

    // 19-21. Dominance over the model it would replace.
    const std::size_t fe = warp::mutual_nearest(cur.predictions, D2, 10.0).size();
    bool wins = false;
    const bool usable_scale = solution.scale_arcsec_px > 1e-9 && std::isfinite(solution.rms_arcsec);
    if (compare_cylinder && solution.cylinder) {
        const double cyl_px = usable_scale ? solution.rms_arcsec / solution.scale_arcsec_px : 99.0;
        // The integer test asks for at least 80 per cent of the cylinder's matches: 40 against 50
        // just passes. A cylinder rms of 5 px is beaten on rms below 4 px; up to 5.25 px the lens
        // needs a margin more than 5 higher.
        wins = !solution.sanity_check() || (0.8 * cyl_px > rms && 5 * pairs >= 4 * solution.n_matches) ||
               (1.05 * cyl_px >= rms && margin > solution.log_odds_margin + 5) ||
               (margin >= solution.log_odds_margin + 20 && pairs >= solution.n_matches + 15 && cur.tight.rms <= 8.0);
    } else {
        std::vector<Pixel> T;
        for (const Vec3& v : QV) {
            const auto [vr, vd] = numeric::vec_to_radec(v[0], v[1], v[2]);
            const auto p = solution.sky_to_pixel_base(vr * kDegPerRad, vd * kDegPerRad);
            if (p && (*p)[0] >= 0 && (*p)[0] < W && (*p)[1] >= 0 && (*p)[1] < H) T.push_back(*p);
        }
        const std::size_t tan = warp::mutual_nearest(T, D2, 10.0).size();
        // The fallback is the same 0.55 applied to an rms of 99 px. For the count test above all,
        // 20 TAN pairs call for 25 lens pairs and 21 call for 27.
        const double tan_px = usable_scale ? 0.55 * solution.rms_arcsec / solution.scale_arcsec_px : 54.45;
        // A TAN model that the finish would refuse (one right only in the
        // middle, or whose cards cannot carry it) is no rival.
        wins = !tan_model_ships(index, detections, solution, params.sigma_px, years) ||
               double(fe) >= std::ceil(1.25 * double(tan)) ||
               (tan <= fe && rms <= tan_px && rms <= 3.5);
    }
    // Winning the comparison is not enough: the lens also needs five pairs more than the minimum,
    // which stops it from beating a hopeless rival with hardly any support.
    if (!wins || fe < params.min_matches + 5) {
        if (debug)
            fmt::print(stderr, "[FE] reject: dominance fe={} pairs={} rms_fe={:.2f}px margin={:.1f}\n", fe, pairs, rms,
                       margin);
        return false;
    }

    // 22, 23. The finished fisheye solution.
    cand.n_matches = pairs;
    cand.n_predicted = cur.predictions.size();
    cand.rms_arcsec = rms * (1 / M.f) / kArcsecToRad;
    cand.log_odds = lo;
    cand.log_odds_null = cur.null;
    cand.log_odds_margin = margin;
    // The lens and the warp are settled by now, so the grid, the exported SIP and the lookup built
    // next describe the final model. M itself stays as fitted.
    cand.fisheye = fisheye::cover_corners(*cand.fisheye, W, H);
    cand.sample_control_grid();
    cand.fit_export_sip();
    lookup::build_distortion_lookup(cand);
    if (auto ok = cand.sanity_check(); !ok) {
        if (debug) fmt::print(stderr, "[FE] reject: sanity failed: {}\n", ok.error());
        return false;
    }
    if (debug)
        fmt::print(stderr, "[FE] ACCEPT: fe={} pairs={} rms={:.2f}px lo={:.1f} margin={:.1f} f={:.1f}\n", fe, pairs, rms,
                   lo, margin, M.f);
    // The single write to the caller's solution, made after the sanity check has passed.
    solution = std::move(cand);
    return true;
}

}  // namespace sorvenna::solver
