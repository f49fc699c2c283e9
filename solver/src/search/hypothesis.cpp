// The hypothesis checks: a five-star pattern hit of the lookup step, or a
// patch hypothesis of a wide frame, fitted, verified against the tier's
// catalogue cone and accepted or turned down.
#include "search/internal.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <compare>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string_view>
#include <unordered_set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/numeric.hpp"
#include "models/lookup.hpp"
#include "search/fisheye_check.hpp"
#include "search/verify.hpp"

namespace sorvenna::solver {

// Turns a five-star correspondence into a camera model by fitting the five, applying cheap gates,
// scoring predicted catalogue stars against the detections, and refitting on matched pairs over a
// growing or tightening search. A fisheye model may then replace the TAN one before the residuals,
// the warp and the final score are taken. Both hypothesis checks follow this path and return
// nullopt at the first failed gate, leaving that gate's number in `stage`. The model and its
// `pairs` must change together, because the closing figures are computed from both. The last
// function runs only the closing test, on a TAN model fitted beforehand.
TangentFrame TangentFrame::make(const Vec3& direction) {
    TangentFrame f;
    f.centre = normalised_or(direction, {1, 0, 0});
    // This is the z axis crossed with the centre, so it points along increasing longitude. Its
    // length shrinks to zero at the poles, where the fixed y axis stands in for east. For centre
    // (1,0,0) the result is east (0,1,0) and north (0,0,1).
    const Vec3 e{-f.centre[1], f.centre[0], 0};
    const double le = std::sqrt(numeric::dot(e, e));
    f.east = le < 1e-9 ? Vec3{0, 1, 0} : Vec3{e[0] / le, e[1] / le, 0};
    f.north = normalised_or(numeric::cross(f.centre, f.east), {1, 0, 0});
    return f;
}

std::optional<std::array<double, 2>> TangentFrame::project(const Vec3& v) const {
    const double d = numeric::dot(v, centre);
    // A direction 90 degrees or more from the centre has no gnomonic image, and dividing by its d
    // would blow up or flip the point through the origin. The negated comparison turns away NaN as
    // well.
    if (!(d > 1e-9)) return std::nullopt;
    return std::array<double, 2>{numeric::dot(v, east) / d, numeric::dot(v, north) / d};
}

Vec3 TangentFrame::unproject(double xi, double eta) const {
    // The point centre + xi * east + eta * north lies on the tangent plane. Scaling it to unit
    // length puts it back on the sphere, which inverts project().
    const Vec3 v{centre[0] + xi * east[0] + eta * north[0], centre[1] + xi * east[1] + eta * north[1],
                 centre[2] + xi * east[2] + eta * north[2]};
    return normalised_or(v, {1, 0, 0});
}

// Least-squares fit of sky = (a + ib)(x + iy) + t, tried once with y as given and once with y
// negated. The parity with the smaller rms wins, and a tie keeps the direct one. If neither parity
// can be fitted, the default-constructed value is returned, so callers must test for kNoFit before
// using a or b.
SimilarityFit fit_similarity(const std::array<Pixel, 5>& image,
                             const std::array<std::array<double, 2>, 5>& sky) {
    SimilarityFit best;
    bool have = false;
    double qx = 0, qy = 0;
    for (const auto& q : sky) qx += q[0], qy += q[1];
    qx /= 5, qy /= 5;
    for (const std::uint8_t parity : {SimilarityFit::kDirect, SimilarityFit::kMirrored}) {
        const double sgn = parity == SimilarityFit::kMirrored ? -1.0 : 1.0;
        double px = 0, py = 0;
        for (const auto& p : image) px += p[0], py += sgn * p[1];
        px /= 5, py /= 5;
        double spread = 0, re = 0, im = 0;
        // With both centroids removed, the best complex factor is sum(conj(u) v) / sum(|u|^2). For
        // example u = (1,0) and v = (0,1) add re 0 and im 1, a rotation by 90 degrees.
        for (int i = 0; i < 5; ++i) {
            const double ux = image[i][0] - px, uy = sgn * image[i][1] - py;
            const double vx = sky[i][0] - qx, vy = sky[i][1] - qy;
            spread += ux * ux + uy * uy;
            re += ux * vx + uy * vy;  // conj(u) v
            im += ux * vy - uy * vx;
        }
        // Five coincident pixels give no scale, and dividing by a zero spread would produce NaN.
        if (!(spread > 0)) continue;
        SimilarityFit f;
        f.parity = parity;
        f.a = re / spread;
        f.b = im / spread;
        // The translation carries the pixel centroid onto the sky centroid. It is expressed in the
        // sign-flipped y of this parity, so anyone applying a mirrored fit must negate y first.
        f.tx = qx - (f.a * px - f.b * py);
        f.ty = qy - (f.b * px + f.a * py);
        double ss = 0;
        for (int i = 0; i < 5; ++i) {
            const double x = image[i][0], y = sgn * image[i][1];
            const double fx = f.a * x - f.b * y + f.tx, fy = f.b * x + f.a * y + f.ty;
            ss += (fx - sky[i][0]) * (fx - sky[i][0]) + (fy - sky[i][1]) * (fy - sky[i][1]);
        }
        f.rms = std::sqrt(ss / 5);
        if (!have || f.rms < best.rms) {
            best = f;
            have = true;
        }
    }
    return best;
}

// Residuals are measured in pixels and converted with one mean scale for the whole frame. Stars
// the frame cannot project are left out of the mean rather than penalised, so the result describes
// only the pairs that could be compared.
double rms_arcsec(const fitwcs::TanFrame& frame, std::span<const Pixel> pixels,
                  std::span<const Vec3> vectors) {
    const std::size_t n = std::min(pixels.size(), vectors.size());
    double sum = 0;
    std::size_t used = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const auto q = frame.project(vectors[k]);
        if (!q) continue;
        const double dx = (*q)[0] - pixels[k][0], dy = (*q)[1] - pixels[k][1];
        sum += dx * dx + dy * dy;
        ++used;
    }
    // Infinity makes a model without a single usable pair fail the later finite-value tests
    // instead of looking perfect.
    if (used == 0) return std::numeric_limits<double>::infinity();
    // The square root of |det cd| is the geometric mean pixel scale in radians. The absolute value
    // is needed because a mirrored frame has a negative determinant.
    const double det = frame.cd[0][0] * frame.cd[1][1] - frame.cd[0][1] * frame.cd[1][0];
    return std::sqrt(std::fabs(det)) * std::sqrt(sum / double(used)) / kArcsecToRad;
}

// Mean residual in the outer zone divided by the mean in the inner zone, returned with the outer
// mean in pixels. Stars between 0.4 and 0.8 of the half-diagonal count in neither. In an 800 x 600
// frame the half-diagonal is 500, so the outer zone starts beyond 400 px and the inner one ends
// below 200 px.
std::pair<double, double> edge_centre_ratio(std::span<const Pixel> detected,
                                            std::span<const Pixel> predicted, double width,
                                            double height) {
    const double h = std::sqrt(width * width + height * height) / 2;
    if (detected.size() != predicted.size() || detected.empty() || !(h > 0)) return {1.0, 0.0};
    double edge = 0, centre = 0;
    std::size_t n_edge = 0, n_centre = 0;
    for (std::size_t k = 0; k < detected.size(); ++k) {
        const auto& d = detected[k];
        const auto& p = predicted[k];
        if (!std::isfinite(d[0]) || !std::isfinite(d[1]) || !std::isfinite(p[0]) || !std::isfinite(p[1]))
            continue;
        const double e = std::hypot(p[0] - d[0], p[1] - d[1]);
        if (!std::isfinite(e)) continue;
        const double r = std::hypot(d[0] - width / 2, d[1] - height / 2);
        if (r > 0.8 * h) {
            edge += e;
            ++n_edge;
        } else if (r < 0.4 * h) {
            centre += e;
            ++n_centre;
        }
    }
    // Without stars in both zones there is nothing to compare, so the neutral ratio 1 is returned,
    // the same answer as for unusable input.
    if (n_edge == 0 || n_centre == 0) return {1.0, 0.0};
    const double E = edge / double(n_edge), C = centre / double(n_centre);
    // A practically zero centre residual cannot be a divisor. The ratio then becomes infinite if
    // the edge has any error, and 1 if it has none.
    if (C > 1e-12) return {E / C, E};
    return {E > 0 ? std::numeric_limits<double>::infinity() : 1.0, E};
}

std::optional<Pixel> fisheye_project(const fisheye::FisheyeModel& m, const Vec3& v) {
    return fisheye::project(m, v);
}

namespace {

// Cross-validated residual warp of projections toward detections; on a
// field narrower than kWideFieldDeg the outermost stars must confirm it too.
std::optional<warp::ResidualWarp> holdout_warp(std::span<const Pixel> projected,
                                               std::span<const Pixel> detected, double width,
                                               double height, bool narrow) {
    if (narrow) return warp::fit_holdout_inside(projected, detected, width, height);
    return warp::fit_holdout(projected, detected, width, height);
}

}  // namespace

// Checks a lookup hit whose field centre and scale are still unknown, both being derived from the
// five stars. `stage` is not changed after 5, so a failure reported with 5 may come from the match
// gate, the first TAN fit or the fisheye residual gate.
std::optional<TierResult> check_lookup_hypothesis(const index_format::TierBlocks& tier,
                                                  const Hypothesis& hypothesis,
                                                  std::span<const detect::DetectedStar> detections,
                                                  double width, double height, double years,
                                                  const VerifyParams& verify,
                                                  const PositionHint& hint, std::uint8_t& stage) {
    stage = 0;
    const double w = width, h = height;
    const double sigma0 = verify.sigma_px;
    const double half_diag = 0.5 * std::sqrt(w * w + h * h);
    const double area = w * h;
    const Pixel centre_px{w / 2, h / 2};
    const std::array<std::uint64_t, 5> pattern = hypothesis.detections;

    // Standard coordinates of the five catalogue stars about a frame.
    auto project_five = [&](const TangentFrame& f) -> std::optional<std::array<std::array<double, 2>, 5>> {
        std::array<std::array<double, 2>, 5> out{};
        for (int k = 0; k < 5; ++k) {
            const auto q = f.project(hypothesis.vectors[k]);
            if (!q) return std::nullopt;
            out[k] = *q;
        }
        return out;
    };

    // The field centre is not known yet, so the mean direction of the five stars serves as a
    // provisional tangent point. The sum needs no division, because make() normalises it.
    Vec3 sum{0, 0, 0};
    for (const auto& v : hypothesis.vectors)
        for (int i = 0; i < 3; ++i) sum[i] += v[i];
    const TangentFrame f0 = TangentFrame::make(sum);
    const auto sky0 = project_five(f0);
    if (!sky0) return std::nullopt;
    SimilarityFit sim = fit_similarity(hypothesis.pixels, *sky0);
    if (sim.parity == SimilarityFit::kNoFit) return std::nullopt;

    stage = 1;
    double max_sep = 0;
    for (const auto& [i, j] : hash::kPairs)
        max_sep = std::max(max_sep, std::hypot((*sky0)[i][0] - (*sky0)[j][0], (*sky0)[i][1] - (*sky0)[j][1]));
    // The limit is relative to the longest side of the pattern, so it works at any field size. A
    // pattern 0.1 across may have an rms of at most 0.008 in tangent-plane units.
    if (sim.rms > 0.08 * max_sep) return std::nullopt;

    stage = 2;
    // hypot(a, b) is the tangent-plane length of one pixel, so o approximates the frame diagonal
    // in radians. At 0.0001 per pixel and a diagonal of 5000 px, o is 0.5 and the frame is not
    // wide. The negated range test below also rejects NaN.
    const double o = std::hypot(sim.a, sim.b) * std::sqrt(w * w + h * h);
    if (!(o >= 0.0001 && o <= 4.5)) return std::nullopt;
    const bool wide = o > 0.7;

    stage = 3;
    // A mirrored fit was made on negated y, so the frame centre has to be negated too before the
    // similarity is applied to it.
    const double yc = sim.parity == SimilarityFit::kMirrored ? -h / 2 : h / 2;
    const double xi_c = sim.a * (w / 2) - sim.b * yc + sim.tx;
    const double eta_c = sim.b * (w / 2) + sim.a * yc + sim.ty;
    const Vec3 c = f0.unproject(xi_c, eta_c);
    if (hint.mode != PositionHint::kNone) {
        // A strict hint must contain the field centre within its radius, while the other mode adds
        // about half the field diagonal. With radius 0.1 and o = 0.4 the limit grows from 0.1 to
        // 0.3.
        const double limit = hint.mode == PositionHint::kStrict ? hint.radius : hint.radius + 0.5 * o;
        if (!(numeric::angle_between(c, hint.direction()) <= limit)) return std::nullopt;
    }
    // The projection is redone about the estimated frame centre, because a similarity matches a
    // tangent projection best near its tangent point. The predictions below combine f1 with sim,
    // so sim must be refitted whenever the frame changes.
    const TangentFrame f1 = TangentFrame::make(c);
    const auto sky1 = project_five(f1);
    if (!sky1) return std::nullopt;
    sim = fit_similarity(hypothesis.pixels, *sky1);
    if (sim.parity == SimilarityFit::kNoFit) return std::nullopt;

    // The field's catalogue stars, brightest first.
    const std::uint64_t n_det = detections.size();
    // A narrow frame takes 2.5 stars per detection, capped by star_limit and then raised to at
    // least 60. With a cap above 250, 100 detections ask for 250 stars and 10 detections for 60.
    // The floor is applied last, so it wins over a smaller star_limit.
    const std::uint64_t keep =
        wide ? 2000
             : std::max<std::uint64_t>(std::min<std::uint64_t>(std::uint64_t(2.5 * double(n_det)), verify.star_limit),
                                       60);
    // The radius exceeds the half-diagonal of about 0.5 * o to allow for errors in centre and
    // scale. The 1.4 rad cap stays short of 90 degrees, where the tangent projection ends.
    const std::vector<index_format::CatalogHit> stars =
        brightest_cone_stars(tier, c, std::min(0.62 * o, 1.4), years, static_cast<std::size_t>(keep));
    std::vector<Vec3> star_vectors;
    star_vectors.reserve(stars.size());
    for (const auto& st : stars) star_vectors.push_back({st.x, st.y, st.z});

    // The margin of two sigma0 keeps stars whose true position is in the frame but whose predicted
    // position falls just outside it.
    auto inside = [&](const Pixel& p) {
        return p[0] >= -2 * sigma0 && p[0] <= w + 2 * sigma0 && p[1] >= -2 * sigma0 && p[1] <= h + 2 * sigma0;
    };
    auto within = [&](const Pixel& p, double radius) {
        return std::hypot(p[0] - centre_px[0], p[1] - centre_px[1]) <= radius;
    };

    // Similarity predictions.
    std::vector<Pixel> pred;
    // Kept parallel to pred: entry k of both is the same star. Matches are made against pred and
    // turned into sky directions through this list, so both must be filled and cleared together.
    std::vector<Vec3> pred_vec;
    {
        const double s2 = sim.a * sim.a + sim.b * sim.b;
        for (const auto& v : star_vectors) {
            // Stars come brightest first, so the cap keeps the brightest ones that land in the
            // frame.
            if (pred.size() >= verify.star_limit) break;
            const auto q = f1.project(v);
            if (!q) continue;
            const double dxi = (*q)[0] - sim.tx, deta = (*q)[1] - sim.ty;
            // Inverse of the similarity: multiply by the conjugate of a + ib and divide by its
            // squared modulus. The sign of y is then restored for a mirrored fit.
            Pixel p{(sim.a * dxi + sim.b * deta) / s2, (sim.a * deta - sim.b * dxi) / s2};
            if (sim.parity == SimilarityFit::kMirrored) p[1] = -p[1];
            if (!inside(p)) continue;
            // On a wide frame a plain similarity drifts away from the true projection towards the
            // edges, so only the central part is used for the first score.
            if (wide && !within(p, 0.4 * half_diag)) continue;
            pred.push_back(p);
            pred_vec.push_back(v);
        }
    }

    stage = 4;
    const std::uint64_t n_pred = pred.size();
    const std::uint64_t near = verify::count_near(pred, hypothesis.pixels, sigma0);
    // Predictions near the five pattern pixels agree by construction and prove nothing, so they
    // are not counted as independent. The comparison guards the unsigned subtraction against
    // wrapping.
    const std::uint64_t n_indep = n_pred > near ? n_pred - near : 0;
    if (n_indep < 5) return std::nullopt;

    stage = 5;
    // The hash depends only on the detections and the cell size, so it is built once and reused by
    // each later score here. A sigma0 of 3 gives 12 px cells, and a sigma0 of 1 gives 8 px.
    const verify::CellHash cells = verify::build_cell_hash(detections, detections.size(), std::max(4 * sigma0, 8.0));
    const verify::MatchScore gate = verify::log_odds(pred, detections, cells, sigma0, area, pattern);
    const std::uint64_t n_pairs = gate.matches.size();
    // Two fifths of the independent predictions must match, capped by min_matches but never below
    // 5. With 40 independent stars and a high cap that is 16; with 10 it would be 4 and is raised
    // to 5. The refinement reuses this number.
    const std::uint64_t need = std::max<std::uint64_t>(std::min<std::uint64_t>(2 * n_indep / 5, verify.min_matches), 5);
    if (n_pairs > 5 && debug_enabled())
        fmt::print(stderr, "[SORVENNA]   hyp(uw={}): fov {:.2f} n_pred {} n_indep {} pairs {} lo {:.1f} (need {}/{:.0f})\n",
                   wide, o, n_pred, n_indep, n_pairs, gate.log_odds, need, verify.min_log_odds);
    if (n_pairs < need || gate.log_odds < verify.min_log_odds) return std::nullopt;

    verify::PairLists pairs = verify::gather_pairs(detections, gate.matches, pred_vec);
    auto first = fitwcs::fit_tan(pairs.pixels, pairs.vectors, centre_px, half_diag, c);
    if (!first) return std::nullopt;
    fitwcs::TanFrame model = *first;

    // Refinement over widening circles.
    struct Round {
        double factor, sigma;
    };
    std::vector<Round> rounds;
    // A wide frame starts near the centre and lets each refit carry the matching further out; the
    // repeated 1.0 matches again with a model fitted on the whole frame. A narrow frame is covered
    // at once, so its rounds tighten the match width instead: sigma0 = 3 gives 2.4 and then 1.65
    // px.
    if (wide) {
        const double s = std::max(1.2 * sigma0, 2.0);
        for (double fct : {0.45, 0.65, 0.85, 1.0, 1.0}) rounds.push_back({fct, s});
    } else {
        rounds.push_back({1.0, std::max(0.8 * sigma0, 1.2)});
        rounds.push_back({1.0, std::max(0.55 * sigma0, 1.2)});
    }
    for (const auto& round : rounds) {
        pred.clear();
        pred_vec.clear();
        for (const auto& v : star_vectors) {
            const auto p = model.project(v);
            if (!p || !inside(*p) || !within(*p, round.factor * half_diag)) continue;
            pred.push_back(*p);
            pred_vec.push_back(v);
        }
        const auto score = verify::log_odds(pred, detections, cells, round.sigma, area);
        // Too few matches end the refinement but not the check, and the model and pairs of the
        // last good round stay in use. For the same reason both are replaced only after the new
        // fit has succeeded.
        if (score.matches.size() < need) break;
        auto next_pairs = verify::gather_pairs(detections, score.matches, pred_vec);
        auto next = fitwcs::fit_tan(next_pairs.pixels, next_pairs.vectors, centre_px, half_diag, model.t);
        if (!next) break;
        // Fitting the radial term here lets the next round's predictions include lens distortion,
        // which matters more as the circle grows.
        fitwcs::fit_radial(*next, next_pairs.pixels, next_pairs.vectors);
        model = *next;
        pairs = std::move(next_pairs);
    }

    TierResult out;
    if (wide && !verify.no_fisheye) {
        if (auto lens = fisheye::refine_rounds(model, pairs.pixels.size(), star_vectors, detections, cells, w, h,
                                               std::max(1.2 * sigma0, 2.0), area, need)) {
            out.fisheye = lens->model;
            // The lens was matched against its own list of stars, so the pairs must be gathered
            // from that list. pred_vec belongs to the TAN predictions and would give wrong
            // directions.
            pairs = verify::gather_pairs(detections, lens->matches, lens->stars);
        }
    }

    if (out.fisheye) {
        out.rms_arcsec = fisheye::rms_arcsec(*out.fisheye, pairs.pixels, pairs.vectors);
    } else {
        // SIP terms belong to the TAN model and are fitted only when no fisheye was adopted. The
        // rms below is still that of the model without SIP.
        out.export_sip = fitwcs::fit_sip(model, pairs.pixels, pairs.vectors, 3);
        out.model_sip = fitwcs::keep_sip_if_validated(out.export_sip, model, pairs.pixels, pairs.vectors, 3);
        out.rms_arcsec = rms_arcsec(model, pairs.pixels, pairs.vectors);
    }
    out.n_matches = pairs.pixels.size();

    // The final score uses the adopted model over the whole frame without star_limit, so it can
    // differ clearly from the gate score, which saw only the centre of a wide frame.
    pred.clear();
    for (const auto& v : star_vectors) {
        const auto p = out.fisheye ? fisheye_project(*out.fisheye, v) : model.project(v);
        if (p && inside(*p)) pred.push_back(*p);
    }
    out.n_predicted = pred.size();
    out.log_odds = verify::log_odds(pred, detections, cells, sigma0, area, pattern).log_odds;

    if (out.fisheye) {
        // 1 / f is the fisheye's radians per pixel, which turns the rms back into pixels. At 60
        // arcsec per pixel an rms of 300 gives q = 5, accepted unless the log-odds are negative;
        // above 12 the model is always turned down.
        const double scale = (1 / out.fisheye->f) / kArcsecToRad;
        const double q = out.rms_arcsec / std::max(scale, 1e-9);
        if (!std::isfinite(q) || (q > 4 && (out.log_odds < 0 || q > 12))) return std::nullopt;
    }

    const auto projected = fitwcs::project_to_pixels(pairs.vectors, out.fisheye, model);
    out.warp = holdout_warp(projected, pairs.pixels, w, h,
                            !out.fisheye && fitwcs::diagonal_field_deg(model) < fitwcs::kWideFieldDeg);
    // The edge ratio is taken after the warp has moved the projections, so it shows the error that
    // remains rather than the raw model error.
    const auto displaced = warp::displace_points(projected, out.warp);
    std::tie(out.edge_ratio, out.edge_resid_px) = edge_centre_ratio(pairs.pixels, displaced, w, h);

    out.tan = out.fisheye ? fitwcs::TanFrame::from_fisheye(*out.fisheye, half_diag) : model;
    return out;
}

namespace {

// Catalogue directions of a cone, brightest first in IEEE total order
// (stable), at most `limit`.
std::vector<Vec3> cone_by_magnitude(const index_format::TierBlocks& tier, const Vec3& dir, double radius,
                                    double years, std::size_t limit) {
    const std::vector<index_format::CatalogHit> hits = brightest_cone_stars(tier, dir, radius, years, limit);
    std::vector<Vec3> out;
    out.reserve(std::min(limit, hits.size()));
    for (const auto& h : hits) {
        if (out.size() >= limit) break;
        out.push_back({h.x, h.y, h.z});
    }
    return out;
}

// The closing test of a TAN model of a patch hypothesis: the model's RMS
// over `pairs`, and the score of every catalogue star of `cat` that it
// places inside the frame margin, at the match width `sigma` with the five
// asterism detections as the pattern. None when the RMS in pixels is not
// finite or above 2.2 sigma, or the score is below -25; a frame whose longer
// side spans pi or more at the model's scale skips the test.
struct TanClosing {
    double rms_arcsec = 0;
    std::uint64_t n_predicted = 0;
    verify::MatchScore score;
};
std::optional<TanClosing> tan_closing_test(const fitwcs::TanFrame& model, std::span<const Vec3> cat,
                                           const verify::PairLists& pairs,
                                           std::span<const detect::DetectedStar> detections,
                                           const verify::CellHash& hash, double sigma, double margin, double w,
                                           double h, const std::array<std::uint64_t, 5>& pattern) {
    TanClosing out;
    out.rms_arcsec = rms_arcsec(model, pairs.pixels, pairs.vectors);
    std::vector<verify::Point> pred;
    std::vector<Vec3> pvec;
    // SIZE_MAX lifts the star cap, so the score covers each catalogue star of the list that lands
    // in the frame.
    predict_tan(model, cat, SIZE_MAX, [&](const Pixel& p) { return inside_margin(p, w, h, margin); }, pred, pvec);
    out.n_predicted = pred.size();
    out.score = verify::log_odds(pred, detections, hash, sigma, w * h, pattern);
    const double scale = tan_scale(model);
    if (std::max(w, h) * scale < std::numbers::pi) {
        // Converts the rms back to pixels through the model's scale. With sigma = 2.5 the limit is
        // 5.5 px. An infinite rms, from having no usable pair, fails here too.
        const double q = out.rms_arcsec * kArcsecToRad / std::max(scale, 1e-12);
        if (!std::isfinite(q) || out.score.log_odds < -25 || q > 2.2 * sigma) return std::nullopt;
    }
    return out;
}

// The match width of the TAN check for a gate of sigma0 px.
double tan_check_sigma(double sigma0) { return std::max(1.2 * sigma0, 2.5); }

// The catalogue stars of the TAN check about a model's tangent point, for
// the half-diagonal angle theta.
std::vector<Vec3> tan_check_catalogue(const index_format::TierBlocks& tier, const Vec3& tangent, double theta,
                                      double years) {
    // The cone reaches 15 percent and 0.05 rad beyond the half-diagonal, so a slightly wrong
    // tangent point still finds its edge stars. For theta = 0.5 the radius is 0.625.
    return cone_by_magnitude(tier, tangent, std::min(1.15 * theta + 0.05, 1.4), years, 3000);
}

}  // namespace

// Checks a hypothesis that already has a tangent point, so it begins with a TAN fit instead of a
// similarity. The five stars come from a patch that may lie anywhere in the frame, and the search
// circles therefore grow from patch_centre rather than from the frame centre.
std::optional<TierResult> check_tan_hypothesis(const index_format::TierBlocks& tier,
                                               const Hypothesis& hyp, const Vec3& tangent,
                                               const Pixel& patch_centre, double w, double h, double years,
                                               std::span<const detect::DetectedStar> detections,
                                               const VerifyParams& verify, const PositionHint& hint,
                                               std::uint8_t& stage) {
    stage = 0;
    const Pixel ref{w / 2, h / 2};
    const double D = 0.5 * std::sqrt(w * w + h * h);
    const double sigma0 = verify.sigma_px;
    const double sigma = tan_check_sigma(sigma0);
    const double margin = 2 * sigma0;
    const double area = w * h;

    auto F = fitwcs::fit_tan(hyp.pixels, hyp.vectors, ref, D, tangent);
    if (!F) return std::nullopt;
    stage = 2;
    // Angle from the frame centre to a corner: a scale of 0.0005 rad per pixel and D = 2000 give
    // atan(1), about 0.785. The accepted range is roughly 1 to 75 degrees.
    const double theta = std::atan(tan_scale(*F) * D);
    if (!(theta >= 0.017 && theta <= 1.31)) return std::nullopt;
    double sum2 = 0;
    for (int k = 0; k < 5; ++k) {
        const auto p = F->project(hyp.vectors[k]);
        if (!p) return std::nullopt;
        sum2 += std::pow((*p)[0] - hyp.pixels[k][0], 2) + std::pow((*p)[1] - hyp.pixels[k][1], 2);
    }
    // The stage numbers name gates and do not count progress: the scale gate reports 2 although it
    // runs before this residual gate, which reports 1.
    stage = 1;
    if (!(std::sqrt(sum2 / 5) <= 3 * sigma0)) return std::nullopt;
    stage = 3;
    if (hint.mode != PositionHint::kNone) {
        const double limit = hint.mode == PositionHint::kStrict ? hint.radius : hint.radius + theta;
        if (numeric::angle_between(F->t, hint.direction()) > limit) return std::nullopt;
    }
    // The reference pixel is the frame centre, so the field direction is
    // the frame's tangent point.
    const Vec3 c = F->t;
    const std::vector<Vec3> cat = tan_check_catalogue(tier, c, theta, years);

    std::vector<verify::Point> pred;
    std::vector<Vec3> pvec;
    auto within = [&](double radius) {
        // The radius is captured by value because the returned predicate outlives the parameter of
        // the outer lambda.
        return [&, radius](const Pixel& p) {
            return inside_margin(p, w, h, margin) &&
                   std::hypot(p[0] - patch_centre[0], p[1] - patch_centre[1]) <= radius;
        };
    };
    predict_tan(*F, cat, verify.star_limit, within(0.4 * D), pred, pvec);
    stage = 4;
    const std::vector<verify::Point> hyp_pix(hyp.pixels.begin(), hyp.pixels.end());
    const std::uint64_t near = verify::count_near(pred, hyp_pix, sigma);
    const std::uint64_t n_indep = pred.size() > near ? pred.size() - near : 0;
    if (n_indep < 5) return std::nullopt;
    stage = 5;
    const verify::CellHash hash = verify::build_cell_hash(detections, detections.size(), std::max(4 * sigma, 8.0));
    const auto first = verify::log_odds(pred, detections, hash, sigma, area, hyp.detections);
    const std::uint64_t need = std::max<std::uint64_t>(std::min<std::uint64_t>(2 * n_indep / 5, verify.min_matches), 5);
    if (first.matches.size() < need || !(first.log_odds >= verify.min_log_odds)) return std::nullopt;
    verify::PairLists pairs = verify::gather_pairs(detections, first.matches, pvec);
    // A failed refit is tolerated here: the five-star fit stays in place and the rounds below
    // start from it.
    if (auto g = fitwcs::fit_tan(pairs.pixels, pairs.vectors, ref, D, F->t)) F = g;

    // The factors exceed 1 because the circle is centred on the patch. From a patch in one corner
    // the opposite corner is 2 * D away, so 2.2 covers the whole frame, and the second pass
    // matches again with the refitted model.
    for (double factor : {0.7, 1.1, 1.6, 2.2, 2.2}) {
        predict_tan(*F, cat, SIZE_MAX, within(factor * D), pred, pvec);
        const auto sc = verify::log_odds(pred, detections, hash, sigma, area, std::nullopt);
        if (sc.matches.size() < need) break;
        verify::PairLists np = verify::gather_pairs(detections, sc.matches, pvec);
        auto g = fitwcs::fit_tan(np.pixels, np.vectors, ref, D, F->t);
        if (!g) break;
        fitwcs::fit_radial(*g, np.pixels, np.vectors);
        F = g;
        pairs = std::move(np);
    }

    TierResult r;
    if (!verify.no_fisheye) {
        if (auto lens = fisheye::refine_rounds(*F, pairs.pixels.size(), cat, detections, hash, w, h, sigma, area,
                                               need)) {
            r.fisheye = lens->model;
            pairs = verify::gather_pairs(detections, lens->matches, lens->stars);
        }
    }
    const auto inside = [&](const Pixel& p) { return inside_margin(p, w, h, margin); };
    double rms = 0;
    std::uint64_t n_pred = 0;
    verify::MatchScore fin;
    if (r.fisheye) {
        rms = fisheye::rms_arcsec(*r.fisheye, pairs.pixels, pairs.vectors);
        pred.clear();
        for (const auto& v : cat)
            if (const auto p = fisheye::project(*r.fisheye, v); p && inside(*p)) pred.push_back(*p);
        n_pred = pred.size();
        fin = verify::log_odds(pred, detections, hash, sigma, area, hyp.detections);
        const double q = rms / std::max((1 / r.fisheye->f) / kArcsecToRad, 1e-9);
        // These limits are looser than in the lookup check. Between 6.5 and 12 px the model falls
        // only if the log-odds are below -120 and sub_solve is off; above 12 px it always falls.
        if (!std::isfinite(q) || (q > 6.5 && fin.log_odds < -120 && !verify.sub_solve) || q > 12)
            return std::nullopt;
    } else {
        r.export_sip = fitwcs::fit_sip(*F, pairs.pixels, pairs.vectors, 3);
        r.model_sip = fitwcs::keep_sip_if_validated(r.export_sip, *F, pairs.pixels, pairs.vectors, 3);
        auto closing = tan_closing_test(*F, cat, pairs, detections, hash, sigma, margin, w, h, hyp.detections);
        if (!closing) return std::nullopt;
        rms = closing->rms_arcsec;
        n_pred = closing->n_predicted;
        fin = std::move(closing->score);
    }
    const auto projected = fitwcs::project_to_pixels(pairs.vectors, r.fisheye, *F);
    r.warp = holdout_warp(projected, pairs.pixels, w, h,
                          !r.fisheye && fitwcs::diagonal_field_deg(*F) < fitwcs::kWideFieldDeg);
    const auto shown = warp::displace_points(projected, r.warp);
    std::tie(r.edge_ratio, r.edge_resid_px) = edge_centre_ratio(pairs.pixels, shown, w, h);
    // `tan` is filled in both cases, so a fisheye result also carries a TAN frame derived from the
    // lens.
    r.tan = r.fisheye ? fitwcs::TanFrame::from_fisheye(*r.fisheye, D) : *F;
    r.n_matches = pairs.pixels.size();
    r.n_predicted = n_pred;
    r.rms_arcsec = rms;
    r.log_odds = fin.log_odds;
    return r;
}

// Repeats the whole-frame matching for a given model, with the same scale range, match width and
// catalogue cone as check_tan_hypothesis, and changes nothing in the model. Keep those shared
// values in step, or the two will judge the same model differently.
bool tan_model_closes(const index_format::TierBlocks& tier, const fitwcs::TanFrame& model, double w, double h,
                      double years, std::span<const detect::DetectedStar> detections, const VerifyParams& verify,
                      const std::array<std::uint64_t, 5>& pattern) {
    const double D = 0.5 * std::sqrt(w * w + h * h);
    const double theta = std::atan(tan_scale(model) * D);
    if (!(theta >= 0.017 && theta <= 1.31)) return false;
    const double sigma = tan_check_sigma(verify.sigma_px), margin = 2 * verify.sigma_px;
    const std::vector<Vec3> cat = tan_check_catalogue(tier, model.t, theta, years);
    std::vector<verify::Point> pred;
    std::vector<Vec3> pvec;
    predict_tan(model, cat, SIZE_MAX, [&](const Pixel& p) { return inside_margin(p, w, h, margin); }, pred, pvec);
    const verify::CellHash hash = verify::build_cell_hash(detections, detections.size(), std::max(4 * sigma, 8.0));
    // This score, taken without the pattern, only supplies the pairs for the rms; the closing test
    // scores again with the pattern. If nothing matches, the rms is infinite and the model is
    // turned down, unless the frame is so wide that the closing test is skipped.
    const auto frame = verify::log_odds(pred, detections, hash, sigma, w * h, std::nullopt);
    const verify::PairLists pairs = verify::gather_pairs(detections, frame.matches, pvec);
    return tan_closing_test(model, cat, pairs, detections, hash, sigma, margin, w, h, pattern).has_value();
}

}  // namespace sorvenna::solver
