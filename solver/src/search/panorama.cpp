// The cylindrical-panorama road of the solver core: the plausibility test and
// frame-wide evidence of cylinder candidates, the split-half stability test,
// the panorama solve that grows one seed over the frame, and the seeding that
// turns a TAN solution of a field of 180 degrees or more into seeds.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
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
#include "search/verify.hpp"
#include "models/warp.hpp"

namespace sorvenna::solver {

namespace {

// Element n/2 of the distances in the IEEE total order; +inf for none.
double median_distance(std::span<const double> distances) {
    if (distances.empty()) return std::numeric_limits<double>::infinity();
    std::vector<double> d(distances.begin(), distances.end());
    // The total order gives NaN a fixed place as well; a plain less-than would not be a valid
    // ordering for the sort if one occurred.
    std::sort(d.begin(), d.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    // For an even count this is the upper of the two middle values: 1, 2, 5, 9 gives 5.
    return d[d.size() / 2];
}

constexpr double kPi = std::numbers::pi;

using cylinder::CylinderModel;
using numeric::angle_between;
using numeric::cross;
using numeric::dot;
using numeric::unit_or;

// The panorama road has its own switch, separate from SORVENNA_DEBUG. The variable must be set to
// valid UTF-8; what it says makes no difference.
bool cyl_debug() {
    const char* v = std::getenv("SORVENNA_CYL_DEBUG");
    return v != nullptr && text::is_utf8(v);
}

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// RA in [0, 360) and Dec of a direction, degrees.
std::pair<double, double> radec_deg(const Vec3& v) {
    const auto [ra, dec] = numeric::vec_to_radec(v[0], v[1], v[2]);
    return {ra * kDegPerRad, dec * kDegPerRad};
}

// Half open: column 0 is inside and column w is not. A NaN coordinate fails the comparisons and
// counts as outside.
bool in_frame(const Pixel& p, double w, double h) { return p[0] >= 0 && p[0] < w && p[1] >= 0 && p[1] < h; }

// The largest of the values, NaN passed over.
double largest(std::initializer_list<double> v) {
    // Starting from NaN makes a list without a single number give NaN instead of some invented
    // bound.
    double best = std::numeric_limits<double>::quiet_NaN();
    for (double x : v)
        if (!std::isnan(x) && (std::isnan(best) || x > best)) best = x;
    return best;
}

// sqrt(mean squared angle) between the model's directions of the pixels and
// the vectors, radians; +inf without pairs.
double angular_rms(const CylinderModel& m, std::span<const Pixel> px, std::span<const Vec3> vec) {
    const std::size_t n = std::min(px.size(), vec.size());
    if (n == 0) return std::numeric_limits<double>::infinity();
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double a = angle_between(vec[k], m.pixel_to_vector(px[k]));
        sum += a * a;
    }
    return std::sqrt(sum / double(n));
}

// Takes the first `count` stars in list order, or all if there are fewer. The callers pass a list
// sorted by flux, so these are the brightest.
std::vector<Pixel> positions(std::span<const detect::DetectedStar> stars, std::size_t count) {
    std::vector<Pixel> out;
    out.reserve(std::min(count, stars.size()));
    for (std::size_t k = 0; k < count && k < stars.size(); ++k) out.push_back({stars[k].x, stars[k].y});
    return out;
}

// The fewest catalogue stars a seeding pass needs in its cone about the
// anchor, and the fewest the brightest-stars cut of a cone keeps: a cut that
// holds fewer than the first held the whole cone, so its size stands for the
// cone's count.
constexpr std::size_t kSeedingMinConeStars = 80;
constexpr std::size_t kConeCapFloor = 3000;
static_assert(kConeCapFloor >= kSeedingMinConeStars, "the cone cut must not hide the seeding's star count");

// What one seeding pass hands every panorama solve.
struct PanoramaContext {
    double width = 0;
    // The matching tolerance in pixels, used for scoring, for the seeds' pairing gate and for the
    // rms limit.
    double sigma = 0;
    // The column of the anchor; the azimuth windows of the growing rounds are centred on it.
    double anchor_x = 0;
    double height = 0;
    std::size_t tier = 0;  // the widest tier of the index
    const index_format::TierBlocks* sky = nullptr;  // that tier, with its stars' directions for every cone
    std::vector<index_format::CatalogHit> catalogue;  // reused by every cone query
    // The most catalogue stars predicted in one round or for one seed.
    std::size_t prediction_cap = 0;
    // Whether the altitude law may bend; solve_panorama then raises the fit's altitude order after
    // the first two rounds.
    bool curved = false;
    VerifyParams config;
    std::vector<detect::DetectedStar> detections;  // by flux, brightest first
    bool debug = false;
    CylinderAnchor anchor;
    // The TAN solution that the seeds come from and that a panorama has to outdo.
    const Solution* base = nullptr;
    const index_format::StarIndex* index = nullptr;
    double years = 0;
    std::span<const detect::DetectedStar> stars;  // as handed to the solve

    // Twice the detections, held between 3000 and 16000: 500 stars give 3000, 5000 give 10000 and
    // 20000 give 16000.
    std::size_t cone_cap() const {
        return std::min<std::size_t>(std::max<std::size_t>(2 * stars.size(), kConeCapFloor), 16000);
    }
};

struct PanoramaResult {
    Solution solution;
    // The lead of the log odds over the best chance score; seeds and model orders compete by it.
    double margin = 0;
};

// The ladder state of the last completed round.
struct RoundState {
    // pixels[k] and vectors[k] form one matched pair. `candidates` and `detections` are the full
    // lists the pairs were drawn from, kept so that the TAN base can be tested on the same
    // material.
    std::vector<Pixel> pixels;
    std::vector<Vec3> vectors;
    std::vector<Vec3> candidates;
    std::vector<Pixel> detections;
    double gate = 0;
    std::size_t pairs = 0;
    double rms = 0;
};

// Measures the azimuth from the reference column to the farther frame edge and asks for a move
// before it comes near pi, where atan2 wraps round. With 6000 columns, a reference at 1000 and
// 0.0006 rad per pixel it is 3.0 and the model is moved; from the middle it would be 1.8.
bool needs_recentring(const CylinderModel& m, double width) {
    return std::max(m.crpix[0], width - m.crpix[0]) * m.s_az > 2.827433388230814;
}

// Grows one seed over the frame. Each round predicts catalogue stars in a wider azimuth window
// about the anchor, pairs them with detections under a tighter gate and refits M. The final model
// must pass the plausibility and split-half tests, may gain a residual warp, and has to beat both
// the chance scores and the TAN base. Nothing is returned as soon as a test fails.
std::optional<PanoramaResult> solve_panorama(PanoramaContext& ctx, CylinderModel M, double seed_rms) {
    // Each round's share of the azimuth reach and its gate in pixels. The window widens as the
    // gate tightens: a seed is good only near the anchor, and a wide window in the first round
    // would pair stars the model still misplaces.
    static constexpr std::array<std::pair<double, double>, 7> kRounds = {
        {{0.3, 55}, {0.45, 28}, {0.65, 20}, {0.85, 12}, {1.0, 8}, {1.0, 8}, {1.0, 8}}};
    const double W = ctx.width, H = ctx.height;
    const bool debug = ctx.debug;
    if (needs_recentring(M, W)) recentre_azimuth(M, W / 2);
    const double U = ctx.anchor_x;
    std::optional<RoundState> state;
    double running_rms = seed_rms;
    for (std::size_t r = 0; r < kRounds.size(); ++r) {
        const auto [f, g] = kRounds[r];
        // The table's gate is also limited in angle, but not below 16 px. At 0.004 rad per pixel
        // that limit is about 27 px, which replaces the 55 of round 0; the later 8 px stay as they
        // are.
        const double gate = std::min(g, std::max(0.10821041362364843 / M.s_az, 16.0));
        // Measured from the anchor to the farther edge, so a share of 1 reaches the whole frame
        // wherever the anchor lies.
        double azlim = f * std::max(U, W - U) * M.s_az;
        if (r == 0) azlim = std::min(azlim, kPi / 4);
        if (r == 1) azlim = std::min(azlim, 1.1868238913561442);

        // The cone of the model's frame.
        const Vec3 c = M.pixel_to_vector({W / 2, H / 2});
        double reach = 0;
        // The edge middles are tested along with the corners: on a panorama around the horizon the
        // point farthest from the centre can be the middle of a side, not a corner.
        for (const Pixel q : {Pixel{0, 0}, Pixel{W - 1, 0}, Pixel{0, H - 1}, Pixel{W - 1, H - 1}, Pixel{W / 2, 0},
                              Pixel{W / 2, H - 1}, Pixel{0, H / 2}, Pixel{W - 1, H / 2}}) {
            const double a = angle_between(c, M.pixel_to_vector(q));
            if (a > reach) reach = a;
        }
        ctx.catalogue.clear();
        // The cone is taken somewhat larger than the frame, since M is still being improved, and
        // no larger than the whole sphere.
        ctx.catalogue = brightest_cone_stars(*ctx.sky, c, std::min(reach * 1.15 + 0.02, kPi), ctx.years, ctx.cone_cap());

        // Candidates inside the frame and the azimuth window.
        CylinderModel Dm = M;
        // The domain is set on a copy, so that M enters the fit with its own.
        Dm.set_domain(W, H);
        // Azimuth of the anchor column as M counts it; the window test below keeps the stars
        // within azlim of it on either side.
        const double alpha = (U - M.crpix[0]) * M.s_az;
        std::vector<Pixel> cand;
        std::vector<Vec3> cand_vec;
        for (const auto& hit : ctx.catalogue) {
            // The cone's stars come brightest first, so the cap drops the faintest.
            if (cand.size() >= ctx.prediction_cap) break;
            const Vec3 v{hit.x, hit.y, hit.z};
            const auto p = cylinder_project(Dm, v);
            // Written as a negated comparison, so that a NaN azimuth is left out too.
            if (!p || !in_frame(*p, W, H) || !(std::fabs(((*p)[0] - M.crpix[0]) * M.s_az - alpha) <= azlim)) continue;
            cand.push_back(*p);
            cand_vec.push_back(v);
        }
        // The bend of the altitude law is released only once two rounds have steadied the model
        // over a wider window; the earlier fits keep the seed's lower order.
        if (ctx.curved && r >= 2) M.alt_order = 4;
        // About twice as many detections as predictions take part: 100 candidates meet the 200
        // brightest. More of the faint ones would mostly add chance neighbours.
        const std::vector<Pixel> det = positions(
            ctx.detections, numeric::clamp<std::size_t>(2 * cand.size(), ctx.config.min_matches, ctx.detections.size()));
        // A pair counts only if each point is the other's nearest, so no star and no detection is
        // used twice.
        const auto pairs = warp::mutual_nearest(cand, det, gate);
        std::vector<Pixel> P;
        std::vector<Vec3> V;
        for (const auto& [i, j] : pairs) {
            P.push_back(det[j]);
            V.push_back(cand_vec[i]);
        }
        std::optional<CylinderModel> next;
        if (pairs.size() < 8) {
            if (debug) fmt::print(stderr, "[CYL] abort round {}: next_pix={} (<8)\n", r, pairs.size());
        } else {
            next = cylinder::fit_cylinder(P, V, M);
            if (!next && debug)
                fmt::print(stderr, "[CYL] abort round {}: fit_cylinder=None on {} pairs (max_order={})\n", r,
                           pairs.size(), M.alt_order);
        }
        if (!next) {
            // By round 4 the window already spans the frame. A failure from there on keeps the
            // model and state of the last good round if that had at least 12 pairs; an earlier
            // failure gives up the seed.
            if (r >= 4 && state && state->pairs >= 12) break;
            return std::nullopt;
        }
        M = *next;
        if (needs_recentring(M, W)) recentre_azimuth(M, W / 2);
        // Moving the reference column leaves the pixels' directions as they were, so the rms still
        // describes the fit just made. It is in arcseconds and later stands in when the evidence
        // has no matches.
        running_rms = angular_rms(M, P, V) / kArcsecToRad;
        if (debug) {
            const auto [pra, pdec] = radec_deg(M.pole);
            fmt::print(stderr,
                       "[CYL] round {}: azlim {:.0f} deg, gate {:.0f}px, {} cand -> {} pairs, rms {:.0f}\", "
                       "pole=({:.1f},{:.1f}) s_az={:.6f} s_alt={:.6f} crpix=({:.1f},{:.1f})\n",
                       r, azlim * kDegPerRad, gate, cand.size(), pairs.size(), running_rms, pra, pdec, M.s_az, M.s_alt,
                       M.crpix[0], M.crpix[1]);
        }
        // Stored only after a successful fit, so M and the state always belong to the same round.
        // The moves come last because the lists are used above.
        state = RoundState{std::move(P), std::move(V), std::move(cand_vec), det, gate, pairs.size(), running_rms};
    }
    if (!state) return std::nullopt;

    // The cheap test goes first; the stability test fits the model twice more.
    if (!cylinder_plausible(ctx.anchor, "ladder", M)) return std::nullopt;
    if (!cylinder_stable(M, state->pixels, state->vectors, debug)) return std::nullopt;

    // The solution and its frame-wide evidence.
    const Solution& base = *ctx.base;
    Solution S = base;
    cylinder::wcs_cards(S, M);
    // Looks for the tier the base was solved with, by its field to within half a degree, and falls
    // back to the last tier if none fits.
    std::size_t tier = ctx.index->tier_count() - 1;
    for (std::size_t k = 0; k < ctx.index->tier_count(); ++k)
        if (std::fabs(double(ctx.index->tier(k).fov_deg) - base.tier_fov_deg) < 0.5) {
            tier = k;
            break;
        }
    {
        const Vec3 c = M.pixel_to_vector({W / 2, H / 2});
        double reach = 0;
        for (const Pixel q : {Pixel{0, 0}, Pixel{W - 1, 0}, Pixel{0, H - 1}, Pixel{W - 1, H - 1}}) {
            const double a = angle_between(c, M.pixel_to_vector(q));
            if (a > reach) reach = a;
        }
        ctx.catalogue.clear();
        // For the widest tier the prepared blocks are used again, with their star directions
        // already worked out.
        index_format::IndexTier::cone_stars(tier == ctx.tier ? *ctx.sky : index_format::IndexTier::blocks(*ctx.index, tier),
                                            c, std::min(1.05 * reach, kPi), ctx.years, ctx.catalogue);
        // The evidence predicts only the first star_limit stars in the frame, so the list has to
        // be brightest first.
        sort_by_magnitude(ctx.catalogue);
    }
    // Catalogue, detections and M stay fixed from here on. Only the warp in the solution differs
    // between the calls, which makes their margins comparable.
    const auto evidence = [&](const Solution& s) {
        return cylinder_evidence(ctx.catalogue, W, H, ctx.config, ctx.detections, ctx.sigma, M, running_rms, s);
    };
    // Taken before any warp is fitted: E0 is the reference that each warp below has to match or
    // beat.
    const CylinderEvidence E0 = evidence(S);
    refine_wide_warp(*ctx.index, ctx.stars, S, ctx.years);
    bool try_product = true;
    if (S.warp) {
        const CylinderEvidence E1 = evidence(S);
        // If the refined warp has already raised the margin, the product warp is not tried.
        if (!(E1.margin <= E0.margin)) try_product = false;
    }

    // The product warp: fitted on half the bright stars, confirmed on the rest.
    if (try_product && E0.margin >= 15) {
        std::vector<Pixel> P;
        for (const auto& hit : ctx.catalogue) {
            if (P.size() >= 320) break;
            const auto p = cylinder_project(M, {hit.x, hit.y, hit.z});
            if (p && in_frame(*p, W, H)) P.push_back(*p);
        }
        const std::size_t nd = ctx.detections.size();
        // Below 40 predictions or detections, the halves would be too small for a fit and an
        // independent check.
        if (P.size() >= 40 && nd >= 40) {
            const std::size_t k = std::min(2 * P.size(), nd);
            const std::vector<Pixel> K = positions(ctx.detections, k);
            const arch_solve::WarpStepContext wctx{std::span(K).first(std::min<std::size_t>(K.size(), 500)), W, H, K};
            std::vector<Pixel> even, odd;
            // Taking turns through a list sorted by brightness gives both halves the same mix of
            // bright and faint stars.
            for (std::size_t q = 0; q < P.size(); ++q) (q % 2 == 0 ? even : odd).push_back(P[q]);
            std::optional<warp::ResidualWarp> product;
            if (auto first = arch_solve::warp_step(wctx, even)) {
                const auto det = std::span(ctx.detections).first(k);
                // The odd half without a warp sets the mark. A warp fitted on the even half has to
                // raise it by more than 4 and match at least 14 stars: from 30 it must exceed 34.
                // One that merely follows its own stars gains nothing here, and only a confirmed
                // one is fitted again on all stars.
                const double lo0 = verify::score_matches(odd, det, ctx.sigma, W * H).log_odds;
                const auto moved = warp::displace_points(odd, *first);
                const auto s1 = verify::score_matches(moved, det, ctx.sigma, W * H);
                if (s1.log_odds > lo0 + 4 && s1.matches.size() >= 14) product = arch_solve::warp_step(wctx, P);
            }
            if (product) {
                std::optional<warp::ResidualWarp> previous = std::move(S.warp);
                S.warp = std::move(product);
                const CylinderEvidence E2 = evidence(S);
                // The product warp stays only if it beats the unwarped model; otherwise the
                // earlier warp, or none, is put back.
                if (E0.margin >= E2.margin) S.warp = std::move(previous);
            }
        }
    }

    // Eight sigma turned into arcseconds. With sigma 3 px and 0.0005 rad per pixel, about 103
    // arcseconds, the limit is about 2475.
    const double rms_limit = 8 * ctx.sigma * M.s_az / kArcsecToRad;
    CylinderEvidence E = E0;
    if (S.warp) {
        CylinderEvidence Ew = evidence(S);
        // A warp may cost at most 2 of margin, and must either gain 5 or keep the rms within 5
        // percent of the unwarped one. From margin 40 and rms 500, a warp with 39 and 520 stays,
        // while one with 39 and 540 goes.
        const bool keep = Ew.matches.size() >= ctx.config.min_matches && std::isfinite(Ew.rms_arcsec) &&
                          Ew.rms_arcsec <= rms_limit && Ew.margin >= E0.margin - 2 &&
                          (Ew.margin >= E0.margin + 5 || Ew.rms_arcsec <= 1.05 * E0.rms_arcsec);
        if (keep) {
            E = std::move(Ew);
        } else {
            if (debug)
                fmt::print(stderr, "[CYL] warp rejected (margin {:.1f} -> {:.1f}, rms {:.0f}\" -> {:.0f}\"); keeping unwarped\n",
                           E0.margin, Ew.margin, E0.rms_arcsec, Ew.rms_arcsec);
            S.warp.reset();
        }
    }
    // These products are derived from the solution, so they are built only now that the choice of
    // warp is final.
    S.sample_control_grid();
    S.fit_export_sip();
    lookup::build_distortion_lookup(S);

    // How many of the last round's pairs the TAN base finds at the same gate.
    std::vector<Pixel> T;
    // The TAN base gets the same stars, detections and gate as the cylinder's last round, so the
    // two pair counts can be compared directly.
    for (const Vec3& v : state->candidates) {
        const auto [ra, dec] = radec_deg(v);
        const auto p = base.sky_to_pixel_base(ra, dec);
        if (p && in_frame(*p, W, H)) T.push_back(*p);
    }
    const std::size_t tan_pairs = warp::mutual_nearest(T, state->detections, state->gate).size();

    const std::vector<double> distances = nearest_detection_distances(E.predictions, E.detections);
    if (debug) {
        if (!E.predictions.empty()) {
            std::vector<double> d = distances;
            std::size_t misses = 0, lower = 0;
            for (std::size_t k = 0; k < d.size(); ++k)
                if (d[k] > 4 * ctx.sigma) {
                    ++misses;
                    if (E.predictions[k][1] > 0.72 * H) ++lower;
                }
            std::sort(d.begin(), d.end());
            auto q = [&](double x) { return d[std::size_t(std::floor(x * double(d.size() - 1)))]; };
            fmt::print(stderr,
                       "[CYL] score dist: n_det {} | d q25 {:.1f} q50 {:.1f} q75 {:.1f} q90 {:.1f} | misses {} (of which "
                       "lower-band {})\n",
                       ctx.stars.size(), q(0.25), q(0.5), q(0.75), q(0.9), misses, lower);
        }
        fmt::print(stderr, "[CYL] null floor: A={:.1f} B={:.1f} C={:.1f} -> {:.1f}; margin {:.1f} (bar {:.1f})\n",
                   E.null_x, E.null_y, E.null_xy, E.null_floor, E.margin, ctx.config.min_log_odds);
        fmt::print(stderr,
                   "[CYL] product: {} / {} bright matched, lo {:.1f}, rms {:.0f}\" | dominance at gate {:.0f}px: cylinder "
                   "{} vs TAN base {} (bar {:.0f})\n",
                   E.matches.size(), E.predictions.size(), E.log_odds, E.rms_arcsec, state->gate, state->pairs,
                   tan_pairs, std::max(1.25 * double(tan_pairs), double(ctx.config.min_matches + 5)));
        const auto [pra, pdec] = radec_deg(M.pole);
        const auto [fra, fdec] = radec_deg(M.n);
        fmt::print(stderr,
                   "[CYL-MODEL] {{\"pole_ra\":{:.7f},\"pole_dec\":{:.7f},\"fid_ra\":{:.7f},\"fid_dec\":{:.7f},\"s_az\":{:."
                   "9f},\"s_alt\":{:.9f},\"crpix\":[{:.4f},{:.4f}],\"hand\":{:.0f},\"az\":[{:.6f},{:.6f}],\"alt\":[{:.6f},"
                   "{:.6f}]}}\n",
                   pra, pdec, fra, fdec, M.s_az, M.s_alt, M.crpix[0], M.crpix[1], M.hand, M.az_min, M.az_max, M.alt_min,
                   M.alt_max);
    }

    // Dominance over the TAN base and the acceptance bars.
    const double base_span = std::max(W, H) * base.scale_arcsec_px / 3600;
    const bool base_weak = !base.sanity_check() || base_span >= 180;
    // Normally the cylinder needs a quarter more pairs than the base, rounded up: 21 pairs ask for
    // 27. Against a weak base, and with strong evidence of its own, one more is enough, here 22.
    const std::size_t bar = base_weak && E.margin >= 50 && E.log_odds >= 20
                                ? tan_pairs + 1
                                : std::size_t(std::ceil(1.25 * double(tan_pairs)));
    // A negated conjunction, so a NaN in rms or margin leads to refusal. Besides the bar the last
    // round needs five pairs more than the usual minimum.
    if (!(std::isfinite(E.rms_arcsec) && E.rms_arcsec <= rms_limit && E.margin >= ctx.config.min_log_odds &&
          E.matches.size() >= ctx.config.min_matches &&
          state->pairs >= std::max<std::size_t>(ctx.config.min_matches + 5, bar)))
        return std::nullopt;
    // In a dense sky the seed's own field can carry the bars above: a model
    // that holds near its seed and drifts off along the horizon still pairs a
    // few dozen stars at the last gate. A panorama that follows the sky pairs
    // a good share of what it could pair (the ground hides a part of it), so
    // fewer than one in eight is refused.
    if (!enough_of_the_sky(state->pairs, state->candidates.size(), state->detections.size())) {
        if (debug)
            fmt::print(stderr, "[CYL] reject: {} pairs of {} predictions and {} detections (fewer than one in eight)\n",
                       state->pairs, state->candidates.size(), state->detections.size());
        return std::nullopt;
    }
    // The evidence bars weigh what matches; a model whose altitude law is
    // right near the horizon and wrong higher up matches half the bright
    // stars well and clears them. Most of a right model's brightest
    // predictions sit on a detection (the ground hides the lower part of
    // the frame, not half of it).
    if (!follows_the_bright_sky(distances, ctx.sigma)) {
        if (debug)
            fmt::print(stderr, "[CYL] reject: median distance of the bright predictions {:.1f} px (more than sigma {:.1f})\n",
                       median_distance(distances), ctx.sigma);
        return std::nullopt;
    }
    // The counts come from the last growing round, the rms and the odds from the frame-wide
    // evidence; the two are drawn from different star lists.
    S.n_matches = state->pairs;
    S.n_predicted = state->candidates.size();
    S.rms_arcsec = E.rms_arcsec;
    S.log_odds = E.log_odds;
    S.log_odds_null = E.null_floor;
    S.log_odds_margin = E.margin;

    // The frame centre inside the domain.
    {
        CylinderModel m = *S.cylinder;
        const auto sky = S.pixel_to_sky(W / 2, H / 2);
        const Vec3 v = numeric::radec_deg_to_vec(sky[0], sky[1]);
        const double a = std::asin(numeric::clamp(dot(v, m.pole), -1.0, 1.0));
        const double phi = std::atan2(dot(v, m.e), dot(v, m.n));
        // The altitude beyond which the domain is not extended: a centre outside it leaves the
        // altitude limits alone, and a widened limit is cut back to it.
        const double L = cylinder::slope_limit(m.c3, m.c5);
        bool changed = false;
        if (std::isfinite(a) && std::fabs(a) <= L) {
            // The domain is stretched just past the frame centre, by 0.01 rad, and on the side
            // that needs it only.
            if (a < m.alt_min) {
                m.alt_min = std::max(a - 0.01, -L);
                changed = true;
            } else if (a > m.alt_max) {
                m.alt_max = std::min(a + 0.01, L);
                changed = true;
            }
        }
        if (std::isfinite(phi) && !(phi >= m.az_min && phi <= m.az_max)) {
            // The same for azimuth, held within plus and minus pi; the new limits are taken over
            // only if they span no more than a full turn.
            const double lo = std::min(m.az_min, std::max(phi - 0.01, -kPi));
            const double hi = std::max(m.az_max, std::min(phi + 0.01, kPi));
            if (hi - lo <= 6.2830853071795865) {
                m.az_min = lo;
                m.az_max = hi;
                changed = true;
            }
        }
        if (changed) {
            // The warp is set aside while the cards are written and then put back. The control
            // grid, the SIP terms and the lookup must follow again, as the ones built above belong
            // to the old domain.
            std::optional<warp::ResidualWarp> kept = std::move(S.warp);
            cylinder::wcs_cards(S, m);
            S.warp = std::move(kept);
            S.sample_control_grid();
            S.fit_export_sip();
            lookup::build_distortion_lookup(S);
        }
    }
    if (!S.sanity_check()) return std::nullopt;
    return PanoramaResult{std::move(S), E.margin};
}

// A fitted starting model with what ranks it: first the number of pairs about the anchor, then the
// smaller rms.
struct CylinderSeed {
    CylinderModel model;
    std::size_t core_matches = 0;
    double rms = 0;
};

}  // namespace

namespace {

// A key whose unsigned order is the plain less-than of the magnitudes
// (minus zero counts as zero): the sign bit flipped for positive values,
// every bit for negative ones.
std::uint32_t magnitude_key(float m) {
    // Minus zero compares equal to zero but has other bits; the assignment gives both the same
    // key.
    if (m == 0) m = 0;
    const auto b = std::bit_cast<std::uint32_t>(m);
    // Positive 1.0 (0x3f800000) becomes 0xbf800000 and 2.0 becomes 0xc0000000. Negative -1.0
    // becomes 0x407fffff and -2.0 becomes 0x3fffffff, so the keys rise in the order -2, -1, 1, 2.
    return (b & 0x80000000u) != 0 ? ~b : (b | 0x80000000u);
}

// The positions of the first `keep` keys in ascending order, equal keys in
// position order: a stable radix order on the keys' two halves (low, then
// high), over only the high-half buckets that reach the cut.
std::vector<std::uint32_t> first_in_order(std::span<const std::uint32_t> key, std::size_t keep) {
    const std::size_t n = key.size();
    std::vector<std::uint32_t> high(65537, 0);  // high[b]: keys whose high half is below b, after the sums
    // Counting each key one slot higher makes the running sum at b the number of keys in lower
    // buckets, which is also the place where bucket b starts in the output.
    for (const std::uint32_t k : key) ++high[(k >> 16) + 1];
    for (std::size_t b = 1; b < high.size(); ++b) high[b] += high[b - 1];
    std::uint32_t last = 65535;  // the last high-half bucket kept
    if (keep == 0) return {};
    // Finds the bucket that holds the last wanted key. With bucket sizes 2, 3 and 4 the sums are
    // 0, 2, 5, 9; for keep = 4 the first sum above 3 is the 5, hence bucket 1. Its five candidates
    // are sorted in full and cut to four at the end.
    if (keep < n)
        last = std::uint32_t(std::upper_bound(high.begin() + 1, high.end(), std::uint32_t(keep) - 1) - high.begin() - 1);
    std::vector<std::uint32_t> pos;
    pos.reserve(std::min(n, keep));
    // The positions are 32 bits wide, so the list must not be longer than that; the caller sends
    // longer ones another way.
    for (std::uint32_t i = 0; i < n; ++i)
        if ((key[i] >> 16) <= last) pos.push_back(i);
    std::vector<std::uint32_t> low(65537, 0), by_low(pos.size());
    for (const std::uint32_t i : pos) ++low[(key[i] & 0xffffu) + 1];
    for (std::size_t b = 1; b < low.size(); ++b) low[b] += low[b - 1];
    // The low halves go first. The second distribution keeps that order within equal high halves,
    // which makes the two together a sort on the whole key.
    for (const std::uint32_t i : pos) by_low[low[key[i] & 0xffffu]++] = i;
    // `high` now serves as write cursors. That works on the shortened list because every key of
    // the lower buckets was kept, so the starts still fit.
    for (const std::uint32_t i : by_low) pos[high[key[i] >> 16]++] = i;
    pos.resize(std::min(keep, pos.size()));
    return pos;
}

}  // namespace

// Puts the brightest stars first and keeps at most `keep` of them. Both ways give the same result:
// equal magnitudes stay in their incoming order, so the switch at 2048 entries does not change
// which stars survive.
void sort_by_magnitude(std::vector<index_format::CatalogHit>& hits, std::size_t keep) {
    const std::size_t n = hits.size();
    std::vector<std::uint32_t> key(n);
    bool has_nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        has_nan = has_nan || std::isnan(hits[i].mag);
        key[i] = magnitude_key(hits[i].mag);
    }
    // Small lists, and lists a NaN leaves without a plain order, go through
    // the stable sort itself.
    if (n <= 2048 || n > std::numeric_limits<std::uint32_t>::max() || has_nan) {
        std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.mag < b.mag; });
        if (hits.size() > keep) hits.resize(keep);
        return;
    }
    const std::vector<std::uint32_t> pos = first_in_order(key, keep);
    std::vector<index_format::CatalogHit> ordered(pos.size());
    for (std::size_t j = 0; j < pos.size(); ++j) ordered[j] = hits[pos[j]];
    std::copy(ordered.begin(), ordered.end(), hits.begin());  // the buffer keeps its capacity
    hits.resize(ordered.size());
}

// The triple product of a direction with the sky steps along image x and image y. Its sign tells
// the handedness of the image on the sky: exchanging xp and xm flips it. The size depends on the
// step length, so only the sign is compared.
double handedness(const Vec3& c, const Vec3& xp, const Vec3& xm, const Vec3& yp, const Vec3& ym) {
    return dot(c, cross(sub(xp, xm), sub(yp, ym)));
}

// Maps a direction to a pixel: altitude above the plane perpendicular to the pole, azimuth from n
// towards e, then the odd polynomial of the altitude law. Directions outside the model's domain
// give nothing. Rows grow downwards, hence the minus: an altitude of 0.1 at 0.001 rad per pixel,
// without c3 and c5, lies 100 px above the reference row.
std::optional<Pixel> cylinder_project(const CylinderModel& m, const Vec3& v) {
    // Rounding can carry the product of two unit vectors just past 1, where asin would give NaN.
    const double a = std::asin(numeric::clamp(dot(v, m.pole), -1.0, 1.0));
    const double phi = std::atan2(dot(v, m.e), dot(v, m.n));
    if (!(phi >= m.az_min && phi <= m.az_max && a >= m.alt_min && a <= m.alt_max)) return std::nullopt;
    const double a2 = a * a;
    return Pixel{m.crpix[0] + phi / m.s_az, m.crpix[1] - (a + m.c3 * a2 * a + m.c5 * a2 * a2 * a) / m.s_alt};
}

bool enough_of_the_sky(std::size_t pairs, std::size_t predictions, std::size_t detections) {
    // Multiplying avoids the rounding of an integer division. With 300 predictions and 240
    // detections 30 pairs are enough and 29 are not.
    return 8 * pairs >= std::min(predictions, detections);
}

// One distance per prediction in the same order, so an index leads back to its star. Without
// detections each distance is infinite, which follows_the_bright_sky then refuses.
std::vector<double> nearest_detection_distances(std::span<const Pixel> predictions,
                                                std::span<const detect::DetectedStar> detections) {
    std::vector<double> d;
    d.reserve(predictions.size());
    for (const Pixel& p : predictions) {
        double best = std::numeric_limits<double>::infinity();
        for (const auto& q : detections) best = std::min(best, std::hypot(q.x - p[0], q.y - p[1]));
        d.push_back(best);
    }
    return d;
}

bool follows_the_bright_sky(std::span<const double> distances, double sigma) {
    // The median used is element n/2, so more than half of the predictions must lie within sigma:
    // at least 5 of 8.
    return !distances.empty() && median_distance(distances) <= sigma;
}

// Quick checks of a model against the TAN anchor: valid scales and total span, scales of a similar
// size, the anchor still near its old direction, and the same handedness. Seeds and the fully
// grown model both go through it, with `label` telling them apart in the debug output.
bool cylinder_plausible(const CylinderAnchor& anchor, std::string_view label, const CylinderModel& m) {
    const double span = anchor.width * m.s_az;
    // The anchor's scale is a divisor below, so it is checked here. The negated forms also refuse
    // NaN.
    if (!(anchor.scale > 1e-12) || !(std::isfinite(m.s_az) && m.s_az > 0) || !(std::isfinite(m.s_alt) && m.s_alt > 0) ||
        !(span <= 6.911503837897546)) {
        if (anchor.debug) fmt::print(stderr, "[CYL] reject {}: span={:.2f} rad\n", label, span);
        return false;
    }
    // The horizontal scale may differ from the TAN scale by the given factors, and the pixels may
    // be stretched to a similar extent; beyond that the fit has most likely settled on chance
    // pairs.
    const double ratio = m.s_az / anchor.scale, aspect = m.s_alt / m.s_az;
    if (!(ratio >= 0.35 && ratio <= 2.2 && aspect >= 0.45 && aspect <= 2.2)) {
        if (anchor.debug) fmt::print(stderr, "[CYL] reject {}: s_ratio={:.2f} aspect={:.2f}\n", label, ratio, aspect);
        return false;
    }
    // The angle between where the model and the TAN base place the same anchor pixel, in degrees.
    const double drift = angle_between(m.pixel_to_vector({anchor.x, anchor.y}), anchor.direction) * kDegPerRad;
    if (!(drift <= 22)) {
        if (anchor.debug) fmt::print(stderr, "[CYL] reject {}: anchor drift {:.1f} deg\n", label, drift);
        return false;
    }
    // If the anchor's handedness could not be determined there is nothing to compare, and the
    // model passes.
    if (!std::isfinite(anchor.hand) || !(std::fabs(anchor.hand) > 1e-12)) return true;
    const double x = anchor.x, y = anchor.y;
    // Uses the same steps of 4 px as the anchor's own value in seed_cylinder. The product of the
    // two is positive only if both signs agree, so a mirrored model is refused.
    const double h = handedness(m.pixel_to_vector({x, y}), m.pixel_to_vector({x + 4, y}), m.pixel_to_vector({x - 4, y}),
                                m.pixel_to_vector({x, y + 4}), m.pixel_to_vector({x, y - 4}));
    if (!(std::isfinite(h) && h * anchor.hand > 0)) {
        if (anchor.debug) fmt::print(stderr, "[CYL] reject {}: chirality flipped (hand={:.0f})\n", label, m.hand);
        return false;
    }
    return true;
}

// Moves the reference column to x by turning n and e about the pole through the matching azimuth
// d. An azimuth phi becomes phi - d while its column stays where it was, so the mapping is
// unchanged; only the limits have to move along. Invalid input leaves the model as it is.
void recentre_azimuth(CylinderModel& m, double x) {
    if (!std::isfinite(x) || !(std::isfinite(m.s_az) && m.s_az > 0)) return;
    const double d = m.s_az * (x - m.crpix[0]);
    if (!std::isfinite(d) || std::fabs(d) < 1e-12) return;
    const double c = std::cos(d), s = std::sin(d);
    const Vec3 n0 = m.n, e0 = m.e;
    m.n = unit_or({c * n0[0] + s * e0[0], c * n0[1] + s * e0[1], c * n0[2] + s * e0[2]}, {1, 0, 0});
    m.e = unit_or({c * e0[0] - s * n0[0], c * e0[1] - s * n0[1], c * e0[2] - s * n0[2]}, {1, 0, 0});
    m.crpix[0] = x;
    const double h = (m.az_max - m.az_min) / 2;
    // A domain of a full circle stays one wherever it starts.
    if (h >= 3.141582653589793) {
        m.az_min = -kPi;
        m.az_max = kPi;
        return;
    }
    // Brings the shifted middle back to the range from -pi to pi. A middle of 3.0 with d = -0.5
    // gives 3.5, which becomes about -2.78. fmod keeps the sign of its argument, hence the
    // correction below zero.
    double centre = std::fmod((m.az_max + m.az_min) / 2 - d + kPi, 2 * kPi);
    if (centre < 0) centre += 2 * kPi;
    centre -= kPi;
    m.az_min = std::max(centre - h, -kPi);
    m.az_max = std::min(centre + h, kPi);
}

// Scores the predictions after shifting them sideways by a share of the width, with those leaving
// one side entering at the other. Real matches are destroyed while the density by height stays, so
// the result shows what chance alone achieves.
double shifted_null(std::span<const Pixel> predictions, double width, double height,
                    std::span<const detect::DetectedStar> detections, double sigma, double fraction) {
    std::vector<Pixel> shifted(predictions.begin(), predictions.end());
    for (auto& p : shifted) {
        p[0] = std::fmod(p[0] + fraction * width, width);
        // With a width of 6000 and a share of -0.25, column 1000 becomes -500 and then 5500.
        if (p[0] < 0) p[0] += width;
    }
    return verify::score_matches(shifted, detections, sigma, width * height).log_odds;
}

// Weighs a solution over the whole frame: projects the catalogue through it, warp included, scores
// the matches and sets them against the same predictions mirrored or shifted. The catalogue and
// the detections must come brightest first, because only the leading part of each is used. `model`
// supplies the scale, not the positions.
CylinderEvidence cylinder_evidence(std::span<const index_format::CatalogHit> catalogue, double width, double height,
                                   const VerifyParams& config, std::span<const detect::DetectedStar> detected,
                                   double sigma, const CylinderModel& model, double fallback_rms,
                                   const Solution& solution) {
    CylinderEvidence e;
    for (const auto& hit : catalogue) {
        if (e.predictions.size() >= config.star_limit) break;
        const auto [ra, dec] = radec_deg({hit.x, hit.y, hit.z});
        const auto p = solution.sky_to_pixel(ra, dec);
        if (p && in_frame(*p, width, height)) e.predictions.push_back(*p);
    }
    // The detections are limited to twice the predictions, but to no fewer than min_matches: 60
    // predictions meet the 120 brightest.
    const std::size_t used =
        std::min(detected.size(), std::max<std::size_t>(2 * e.predictions.size(), config.min_matches));
    e.detections.assign(detected.begin(), detected.begin() + std::ptrdiff_t(used));
    const double area = width * height;
    auto score = verify::score_matches(e.predictions, e.detections, sigma, area);
    e.log_odds = score.log_odds;
    e.matches = std::move(score.matches);
    const arch_solve::NullContext null{e.predictions, width, height, e.detections, sigma};
    e.null_x = arch_solve::mirrored_log_odds(null, true, false);
    e.null_y = arch_solve::mirrored_log_odds(null, false, true);
    e.null_xy = arch_solve::mirrored_log_odds(null, true, true);
    // The best of the chance arrangements is the floor. A frame where even a mirrored sky scores
    // well therefore needs a higher score for the same margin.
    e.null_floor = largest({e.null_x, e.null_y, e.null_xy});
    // Very wide frames must also beat shifts by a quarter of the width to either side.
    if (width * model.s_az >= 4.8)
        e.null_floor = largest({e.null_floor, shifted_null(e.predictions, width, height, e.detections, sigma, 0.25),
                                shifted_null(e.predictions, width, height, e.detections, sigma, -0.25)});
    e.margin = e.log_odds - e.null_floor;
    if (e.matches.empty()) {
        e.rms_arcsec = fallback_rms;
    } else {
        double sum = 0;
        // Each match holds the detection's index first and the prediction's second.
        for (const auto& [d, k] : e.matches) {
            const double dx = e.detections[d].x - e.predictions[k][0], dy = e.detections[d].y - e.predictions[k][1];
            sum += dx * dx + dy * dy;
        }
        // The pixel rms is turned into arcseconds with the azimuth scale alone, the same scale
        // that rms_limit in solve_panorama is built from.
        e.rms_arcsec = model.s_az / kArcsecToRad * std::sqrt(sum / double(e.matches.size()));
    }
    return e;
}

// Estimates the relative error of the azimuth scale as for the slope of a line: the scatter in one
// coordinate over the spread of the azimuths and the root of the star count. The flag is false
// when the stars share nearly one azimuth; the value then means nothing and must not be used.
std::pair<bool, double> s_az_relative_error(const CylinderModel& m, std::span<const Vec3> stars, std::size_t p,
                                            double rms) {
    const double n = double(stars.size());
    double s1 = 0, s2 = 0;
    for (const Vec3& v : stars) {
        const double phi = std::atan2(dot(v, m.e), dot(v, m.n));
        s1 += phi;
        s2 += phi * phi;
    }
    const double mean = n > 0 ? s1 / n : 0;
    const double sd = n > 0 ? std::sqrt(std::max(s2 / n - mean * mean, 0.0)) : 0;
    // Dividing by root 2 takes the share of one coordinate, and the second root makes up for the p
    // fitted parameters: 50 stars and 7 parameters give a factor of about 1.04.
    const double value = (rms / std::sqrt(2.0) * std::sqrt(2 * n / std::max(2 * n - double(p), 1.0))) / (sd * std::sqrt(n));
    return {sd > 1e-6, value};
}

// Fits the model separately to the even and the odd pairs and asks whether the two agree on pole
// and azimuth scale within three times their combined error. Pairs that fit by chance tend to give
// two different models.
bool cylinder_stable(const CylinderModel& M, std::span<const Pixel> pixels, std::span<const Vec3> vectors,
                     bool debug) {
    std::vector<Pixel> px[2];
    std::vector<Vec3> vec[2];
    for (std::size_t k = 0; k < std::min(pixels.size(), vectors.size()); ++k) {
        px[k % 2].push_back(pixels[k]);
        vec[k % 2].push_back(vectors[k]);
    }
    std::optional<CylinderModel> half[2];
    for (int h = 0; h < 2; ++h) {
        half[h] = cylinder::fit_cylinder(px[h], vec[h], M);
        if (!half[h]) {
            if (debug) fmt::print(stderr, "[CYL] stability: {} half failed to fit\n", h == 0 ? "even" : "odd");
            return false;
        }
    }
    double rms[2];
    for (int h = 0; h < 2; ++h) {
        rms[h] = angular_rms(*half[h], px[h], vec[h]);
        if (!std::isfinite(rms[h])) return false;
    }
    // The number of fitted parameters grows with the order of the altitude law.
    const std::size_t p = M.alt_order < 3 ? 7 : (M.alt_order == 3 ? 8 : 9);
    // Each half needs more pairs than parameters, or its small residual would say nothing about
    // the error.
    if (p >= px[0].size() || p >= px[1].size()) {
        if (debug)
            fmt::print(stderr, "[CYL] stability: halves too small to estimate ({}/{} pairs, {} params)\n", px[0].size(),
                       px[1].size(), p);
        return false;
    }
    double sigma[2], rel[2];
    for (int h = 0; h < 2; ++h) {
        const CylinderModel& m = *half[h];
        const double n = double(vec[h].size());
        double ss = 0, s2 = 0, cs = 0, c2 = 0;
        for (const Vec3& v : vec[h]) {
            const double phi = std::atan2(dot(v, m.e), dot(v, m.n));
            ss += std::sin(phi);
            s2 += std::sin(phi) * std::sin(phi);
            cs += std::cos(phi);
            c2 += std::cos(phi) * std::cos(phi);
        }
        const double var_sin = std::max(s2 / n - (ss / n) * (ss / n), 0.0);
        const double var_cos = std::max(c2 / n - (cs / n) * (cs / n), 0.0);
        // The pole's error is derived from how the stars spread in azimuth along two perpendicular
        // axes. If they do not spread along one of them, the tilt that way is not measured, and
        // the model cannot be called stable.
        if (!(var_sin > 0) || !(var_cos > 0)) return false;
        sigma[h] = std::sqrt(1 / var_sin + 1 / var_cos) * rms[h] / std::sqrt(2.0) / std::sqrt(n);
        const auto [usable, r] = s_az_relative_error(m, vec[h], p, rms[h]);
        if (!usable) return false;
        rel[h] = r;
    }
    const double split = angle_between(half[0]->pole, half[1]->pole);
    // Two errors of 0.1 degrees each allow a split of about 0.42.
    const double tol_pole = 3 * std::sqrt(sigma[0] * sigma[0] + sigma[1] * sigma[1]);
    // The difference of the scales relative to their mean, to match the relative errors it is held
    // against.
    const double saz = std::fabs(half[0]->s_az - half[1]->s_az) / ((half[0]->s_az + half[1]->s_az) / 2);
    const double tol_saz = 3 * std::sqrt(rel[0] * rel[0] + rel[1] * rel[1]);
    if (debug)
        fmt::print(stderr, "[CYL] stability: pole split {:.2f} deg (tol {:.2f}), s_az split {:.2f}% (tol {:.2f}%)\n",
                   split * kDegPerRad, tol_pole * kDegPerRad, saz * 100, tol_saz * 100);
    // NaN on either side makes a comparison false and so counts as unstable.
    return tol_pole >= split && tol_saz >= saz;
}

// Turns a TAN solution into a cylindrical one if the sky supports it. For a straight and for a
// curved altitude law it builds six seeds about the anchor, grows the best four with
// solve_panorama and keeps the result with the largest margin. `solution` is replaced only at the
// very end; on any other way out it stays as it was.
void seed_cylinder(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                   Solution& solution, const VerifyParams& config, double years) {
    const bool debug_closing = cyl_debug();
    if (stars.size() < 40 || index.tier_count() == 0) return;
    const double W = double(solution.width), H = double(solution.height);
    const double D = std::sqrt(W * W + H * H);
    std::optional<PanoramaResult> overall;
    bool overall_curved = false;
    // The widest tier's stars as directions, worked out once: the seeding
    // asks that tier for some forty cones, most of them over much of the sky.
    index_format::TierBlocks widest = index_format::IndexTier::blocks(index, index.tier_count() - 1);
    std::vector<Vec3> directions;
    // Must run before the first cone is asked for, as each cone below uses these directions.
    index_format::IndexTier::keep_directions(widest, years, directions);
    // The straight law runs first, and the comparison at the end is strict, so the curved one must
    // have a larger margin to win.
    for (const bool curved : {false, true}) {
        const bool debug = cyl_debug();
        const Solution base = solution;
        PanoramaContext ctx;
        ctx.width = W;
        ctx.height = H;
        // Slightly wider than the configured sigma and at least 3 px: 2 becomes 3, and 4 becomes
        // 5.2.
        ctx.sigma = std::max(1.3 * config.sigma_px, 3.0);
        ctx.tier = index.tier_count() - 1;
        ctx.sky = &widest;
        ctx.curved = curved;
        ctx.config = config;
        ctx.debug = debug;
        ctx.base = &base;
        ctx.index = &index;
        ctx.years = years;
        ctx.stars = stars;
        ctx.prediction_cap = config.star_limit;
        // A large frame with many stars may predict more, so that the star limit does not confine
        // the fit to a few bright ones.
        if (stars.size() >= 1200 && W * H >= 2'200'000.0)
            ctx.prediction_cap = std::max<std::size_t>(config.star_limit, 380);
        // `positions` takes stars from the front, so this copy is sorted by flux; ctx.stars keeps
        // the order of the caller.
        ctx.detections.assign(stars.begin(), stars.end());
        std::stable_sort(ctx.detections.begin(), ctx.detections.end(),
                         [](const auto& a, const auto& b) { return a.flux > b.flux; });

        // The anchor and the catalogue around it.
        const Pixel ap{numeric::clamp(base.crpix[0], 0.0, std::max(W - 1, 0.0)),
                       numeric::clamp(base.crpix[1], 0.0, std::max(H - 1, 0.0))};
        auto direction = [&](double x, double y) {
            const auto sky = base.pixel_to_sky_base(x, y);
            return numeric::radec_deg_to_vec(sky[0], sky[1]);
        };
        // The anchor is the TAN reference pixel, moved to the nearest frame edge if it lies
        // outside. The base is most accurate there, so the seeds start from it.
        const Vec3 adir = direction(ap[0], ap[1]);
        ctx.anchor_x = ap[0];
        ctx.catalogue.clear();
        ctx.catalogue = brightest_cone_stars(
            widest, adir, std::min(D * base.scale_arcsec_px * kArcsecToRad * 1.2 + 0.02, kPi), years, ctx.cone_cap());
        // Too few stars for a meaningful seeding, so this model order is skipped.
        if (ctx.catalogue.size() < kSeedingMinConeStars) continue;

        const fitwcs::TanFrame tf = base.tan_frame();
        ctx.anchor = CylinderAnchor{base.scale_arcsec_px * kArcsecToRad,
                                    W,
                                    debug,
                                    ap[0],
                                    ap[1],
                                    adir,
                                    handedness(adir, direction(ap[0] + 4, ap[1]), direction(ap[0] - 4, ap[1]),
                                               direction(ap[0], ap[1] + 4), direction(ap[0], ap[1] - 4))};

        // The image-up direction at the tangent point.
        const Vec3& t = tf.t;
        // The sky direction in which image rows grow, from the second column of the CD matrix.
        const Vec3 rsum{tf.cd[0][1] * tf.e[0] + tf.cd[1][1] * tf.n[0], tf.cd[0][1] * tf.e[1] + tf.cd[1][1] * tf.n[1],
                        tf.cd[0][1] * tf.e[2] + tf.cd[1][1] * tf.n[2]};
        const Vec3 r = unit_or(rsum, {1, 0, 0});
        const double rt = dot(r, t);
        // Takes away the part of r along the tangent direction and turns the rest round: the
        // result is perpendicular to t and points to smaller rows.
        Vec3 u = {rt * t[0] - r[0], rt * t[1] - r[1], rt * t[2] - r[2]};
        if (!(std::sqrt(dot(u, u)) > 1e-12)) u = tf.n;  // r along t: north is perpendicular to t
        u = unit_or(u, tf.n);

        // Six seeds, fitted to a core of pairs about the anchor.
        const double s0 = std::sqrt(std::fabs(tf.cd[0][0] * tf.cd[1][1] - tf.cd[0][1] * tf.cd[1][0]));
        std::vector<CylinderSeed> kept;
        int seed_no = 0;
        // Each seed assumes the tangent point at altitude b above the cylinder's horizon. The pole
        // is tilted from the image's up direction towards t by that angle, which makes the sine of
        // the altitude, t times the pole, equal to sin(b).
        for (const double b_deg : {0.0, 30.0, 50.0}) {
            // Both senses of azimuth are tried; the plausibility test later refuses the one that
            // mirrors the sky.
            for (const double hand : {1.0, -1.0}) {
                const int number = seed_no++;
                const double b = b_deg / kDegPerRad;
                CylinderModel m;
                m.pole = unit_or({std::cos(b) * u[0] + std::sin(b) * t[0], std::cos(b) * u[1] + std::sin(b) * t[1],
                                  std::cos(b) * u[2] + std::sin(b) * t[2]},
                                 {0, 0, 1});
                const double tp = dot(t, m.pole);
                m.n = unit_or({t[0] - tp * m.pole[0], t[1] - tp * m.pole[1], t[2] - tp * m.pole[2]}, {1, 0, 0});
                const Vec3 pe = unit_or(cross(m.pole, m.n), {0, 1, 0});
                m.e = {hand * pe[0], hand * pe[1], hand * pe[2]};
                // Away from the horizon a cylinder stretches the sky sideways, so the seed's scale
                // is raised: at 50 degrees it is about 1.25 times s0.
                const double s = s0 / std::sqrt(std::max(std::cos(b), 0.25));
                m.s_az = m.s_alt = s;
                // The reference row is that of altitude 0, which lies b / s below the tangent
                // point: 30 degrees at 0.001 rad per pixel are about 524 rows.
                m.crpix = {tf.crpix[0], tf.crpix[1] + b / s};
                m.c3 = m.c5 = 0;
                m.hand = hand;
                m.az_min = -kPi;
                m.az_max = kPi;
                m.alt_min = -kPi / 2;
                m.alt_max = kPi / 2;
                m.alt_order = 2;
                m.set_domain(W, H);

                // A seed uses a window of an eighth of the width to each side, cut off at a fixed
                // angle. With 6000 columns and 0.0005 rad per pixel that is 0.375 rad.
                const double half = std::min(W * 0.125 * m.s_az, 0.4363323129985824);
                const double alpha = (ap[0] - m.crpix[0]) * m.s_az;
                std::vector<Pixel> pred;
                std::vector<Vec3> pvec;
                for (const auto& hit : ctx.catalogue) {
                    if (pred.size() >= ctx.prediction_cap) break;
                    const Vec3 v{hit.x, hit.y, hit.z};
                    const auto p = cylinder_project(m, v);
                    if (!p || !in_frame(*p, W, H) || !(std::fabs(((*p)[0] - m.crpix[0]) * m.s_az - alpha) <= half))
                        continue;
                    pred.push_back(*p);
                    pvec.push_back(v);
                }
                // The same minimum of eight as for the growing rounds, first for the predictions
                // and then for the pairs.
                if (pred.size() < 8) continue;
                const std::vector<Pixel> det = positions(
                    ctx.detections, numeric::clamp<std::size_t>(2 * pred.size(), config.min_matches, stars.size()));
                // A wide gate, at least 24 px, because the seed's tilt is only a guess until the
                // first fit.
                const auto pairs = warp::mutual_nearest(pred, det, 8 * ctx.sigma);
                if (pairs.size() < 8) {
                    if (debug) fmt::print(stderr, "[CYL]   seed {}: {} core matches (need 8)\n", number, pairs.size());
                    continue;
                }
                std::vector<Pixel> P;
                std::vector<Vec3> V;
                for (const auto& [i, j] : pairs) {
                    P.push_back(det[j]);
                    V.push_back(pvec[i]);
                }
                const auto fitted = cylinder::fit_cylinder(P, V, m);
                if (!fitted) {
                    if (debug)
                        fmt::print(stderr, "[CYL]   seed {}: fit failed on {} core matches\n", number, pairs.size());
                    continue;
                }
                if (!cylinder_plausible(ctx.anchor, "seed", *fitted)) continue;
                const double rms = angular_rms(*fitted, P, V) / kArcsecToRad;
                if (debug && pairs.size() >= 20) {
                    const auto [pra, pdec] = radec_deg(fitted->pole);
                    fmt::print(stderr,
                               "[CYL]   seed {}: {} core matches, rms {:.0f}\", pole RA {:.1f} Dec {:.1f}, s_az={:.6f} "
                               "s_alt={:.6f} crpix=({:.1f},{:.1f})\n",
                               number, pairs.size(), rms, pra, pdec, fitted->s_az, fitted->s_alt, fitted->crpix[0],
                               fitted->crpix[1]);
                }
                CylinderSeed seed{*fitted, pairs.size(), rms};
                // Seeds often run into the same model. Poles less than about 0.087 rad apart count
                // as one, and the one with more pairs, or with the smaller rms at equal pairs,
                // stays. Without this, copies could take up all four places below.
                auto same = std::find_if(kept.begin(), kept.end(), [&](const CylinderSeed& k) {
                    return angle_between(k.model.pole, seed.model.pole) <= 0.08726646259971647;
                });
                if (same == kept.end()) {
                    kept.push_back(std::move(seed));
                } else if (seed.core_matches > same->core_matches ||
                           (seed.core_matches == same->core_matches && seed.rms < same->rms)) {
                    *same = std::move(seed);
                }
            }
        }
        // Most pairs first, then smallest rms; seeds equal in both stay in the order in which they
        // were made.
        std::stable_sort(kept.begin(), kept.end(), [](const CylinderSeed& a, const CylinderSeed& b) {
            if (a.core_matches != b.core_matches) return a.core_matches > b.core_matches;
            return a.rms < b.rms;
        });
        std::optional<PanoramaResult> best;
        // Growing a seed is the costly part, so no more than four are taken on.
        for (std::size_t k = 0; k < std::min<std::size_t>(4, kept.size()); ++k) {
            auto res = solve_panorama(ctx, kept[k].model, kept[k].rms);
            if (res && (!best || res->margin > best->margin)) best = std::move(res);
        }
        // Margins are comparable across seeds and model orders, as each is the lead over that
        // candidate's own chance scores.
        if (best && (!overall || best->margin > overall->margin)) {
            overall = std::move(best);
            overall_curved = curved;
        }
    }
    // Without a confirmed panorama the TAN solution is left untouched.
    if (!overall) return;
    if (debug_closing)
        fmt::print(stderr, "[CYL] model order chosen by frame-wide evidence: {} (margin {:.1f})\n",
                   overall_curved ? "curved altitude law" : "plate carree", overall->margin);
    solution = std::move(overall->solution);
}

}  // namespace sorvenna::solver
