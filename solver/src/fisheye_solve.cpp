// The fit stage of the fisheye solve: a fisheye lens fitted from a TAN seed
// in five widening rounds, with a search for the optical centre, a final
// pairing over the whole frame, a centre polish and a stability test.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "fitwcs.hpp"
#include "numeric.hpp"
#include "solver.hpp"
#include "text.hpp"
#include "warp.hpp"

namespace sorvenna::solver {

namespace {

constexpr double kRadPerArcsec = 4.84813681109536e-6;
constexpr double kDegPerRad = 57.29577951308232;

// Tracing is on when the variable holds any well-formed UTF-8 text, so even "0" turns it on.
bool fe_debug() {
    const char* v = std::getenv("SORVENNA_CYL_DEBUG");
    return v != nullptr && text::is_utf8(v);
}

// Takes the first m detections, or all when there are fewer. The order is kept, so an index into
// the result is also an index into sorted.
std::vector<warp::Point> subset(std::span<const detect::DetectedStar> sorted, std::size_t m) {
    std::vector<warp::Point> out;
    out.reserve(std::min(m, sorted.size()));
    for (std::size_t k = 0; k < m && k < sorted.size(); ++k) out.push_back({sorted[k].x, sorted[k].y});
    return out;
}

// The pairs of a mutual-nearest pairing: detection pixels and catalogue vectors.
void take_pairs(const warp::PairList& pairs, std::span<const warp::Point> det, std::span<const Vec3> vecs,
                std::vector<Pixel>& P, std::vector<Vec3>& V) {
    // Both lists are refilled together, so P[k] and V[k] are one matched pair for the fits.
    P.clear();
    V.clear();
    for (const auto& [i, j] : pairs) {
        // The first index of a pair counts in the projected catalogue list and the second in the
        // detections, following the argument order given to mutual_nearest.
        P.push_back(det[j]);
        V.push_back(vecs[i]);
    }
}

// Replaces best by the refit at `centre` when that is strictly better.
void try_centre(std::optional<CentreFit>& best, std::span<const Pixel> P, std::span<const Vec3> V,
                const fisheye::FisheyeModel& model, Pixel centre) {
    // A failed refit leaves best untouched, and on a tie the earlier centre stays.
    auto c = refit_fisheye_at(P, V, model, centre);
    if (c && (!best || c->rms_px < best->rms_px)) best = std::move(c);
}

// The optical-centre search of the third round.
void search_centre(std::span<const Pixel> P, std::span<const Vec3> V, fisheye::FisheyeModel& M, double W,
                   double H, bool debug) {
    const Pixel c0 = M.crpix;
    std::optional<CentreFit> best = refit_fisheye_at(P, V, M, c0);
    // The box encloses both the current centre and the frame's middle, plus a margin. With W =
    // 1000 and c0[0] = 400, x runs from 400 - 350 = 50 to 500 + 350 = 850.
    const double xmin = std::min(c0[0], W / 2) - 0.35 * W, xmax = std::max(c0[0], W / 2) + 0.35 * W;
    const double ymin = std::min(c0[1], H / 2) - 0.35 * H, ymax = std::max(c0[1], H / 2) + 0.45 * H;
    const double sx = xmax - xmin, sy = ymax - ymin;
    for (int i = 0; i <= 5; ++i)
        for (int j = 0; j <= 5; ++j) try_centre(best, P, V, M, {xmin + i / 5.0 * sx, ymin + j / 5.0 * sy});
    try_centre(best, P, V, M, {W / 2, H / 2});
    if (!best) return;
    // The fine step is a sixteenth of the box against a fifth for the grid above: a box 800 px
    // wide is searched at 160 px, then at 50 px.
    const double tx = sx / 16, ty = sy / 16;
    // Seeds are copies, so they stay put while try_centre replaces best in the loop below. The
    // frame's middle is added only when it lies more than two fine steps away, where the first
    // seed's neighbourhood would not cover it.
    std::vector<Pixel> seeds = {best->model.crpix};
    if (std::hypot(best->model.crpix[0] - W / 2, best->model.crpix[1] - H / 2) > 2 * std::max(tx, ty))
        seeds.push_back({W / 2, H / 2});
    for (const Pixel& s : seeds)
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy) try_centre(best, P, V, M, {s[0] + dx * tx, s[1] + dy * ty});
    if (debug)
        fmt::print(stderr, "[FE] crpix search: ({:.1f},{:.1f}) -> ({:.1f},{:.1f}) rms={:.2f}px f={:.1f}\n", c0[0],
                   c0[1], best->model.crpix[0], best->model.crpix[1], best->rms_px, best->model.f);
    M = best->model;
}

}  // namespace

// Scores one trial centre by refitting the lens from there. The distortion terms restart at zero,
// so a trial does not inherit values fitted about another centre, and the second fit starts from
// the result of the first.
std::optional<CentreFit> refit_fisheye_at(std::span<const Pixel> P, std::span<const Vec3> V,
                                          const fisheye::FisheyeModel& model, Pixel centre) {
    fisheye::FisheyeModel start = model;
    start.crpix = centre;
    start.a3 = start.a5 = 0;
    start.tm = 2.9;
    const auto first = fisheye::fit(P, V, start);
    if (!first) return std::nullopt;
    const auto second = fisheye::fit(P, V, *first);
    if (!second) return std::nullopt;
    double sum = 0;
    for (std::size_t k = 0; k < std::min(P.size(), V.size()); ++k) {
        const double a = numeric::angle_between(fisheye::pixel_to_vector(*second, P[k]), V[k]);
        // Multiplying by f turns the angle into pixels: 0.002 rad at f = 500 counts as 1 px.
        sum += (second->f * a) * (second->f * a);
    }
    const double rms = std::sqrt(sum / double(P.size()));
    if (!std::isfinite(rms)) return std::nullopt;
    return CentreFit{rms, *second};
}

// Expects sorted with the brightest first, because the pairings use only its leading part. M is
// carried from stage to stage, and a failed fit or too few pairs ends the whole solve with
// nullopt. On success the detections of the final pairing are returned with the model.
std::optional<FisheyeRounds> fit_fisheye_rounds(const index_format::StarIndex& index,
                                                std::span<const detect::DetectedStar> sorted,
                                                const Solution& seed, double W, double H,
                                                const VerifyParams& params, double years) {
    const bool debug = fe_debug();
    const std::size_t n = sorted.size();
    const double D = std::sqrt(W * W + H * H);
    // The widest tier is looked up at tier_count() - 1, which does not exist in an empty index.
    if (index.tier_count() == 0) return std::nullopt;

    // 1-3. The seed's cone of the widest tier, brightest first.
    const Pixel c{numeric::clamp(seed.crpix[0], 0.0, W), numeric::clamp(seed.crpix[1], 0.0, H)};
    const auto sky = seed.pixel_to_sky_base(c[0], c[1]);
    const Vec3 dir = numeric::radec_deg_to_vec(sky[0], sky[1]);
    double rho = 0;
    for (const Pixel q : {Pixel{0, 0}, Pixel{W, 0}, Pixel{0, H}, Pixel{W, H}})
        rho = std::max(rho, std::hypot(q[0] - c[0], q[1] - c[1]));
    // The margin allows for a lens that sees wider than the TAN scale suggests. With rho = 2500 px
    // at 60 arcsec per pixel, 0.727 rad becomes 0.727 * 1.6 + 0.1 = 1.264 rad; pi, the whole sky,
    // is the limit.
    const double radius = std::min(rho * seed.scale_arcsec_px * kRadPerArcsec * 1.6 + 0.1, std::numbers::pi);
    const auto blocks = index_format::IndexTier::blocks(index, index.tier_count() - 1);
    std::vector<index_format::CatalogHit> hits;
    index_format::IndexTier::cone_stars(blocks, dir, std::max(radius, 0.0), years, hits);
    if (hits.size() < 40) {
        if (debug) fmt::print(stderr, "[FE] reject: shallow catalog ({})\n", hits.size());
        return std::nullopt;
    }
    // Three catalogue stars per detection, held between 1500 and 8000: n = 400 gives 1500, n =
    // 1000 gives 3000 and n = 5000 gives 8000. The loops below stop at a star limit, so the order
    // of this list decides which stars take part.
    keep_brightest(hits, std::min<std::size_t>(std::max<std::size_t>(3 * n, 1500), 8000));
    std::vector<Vec3> cat;
    cat.reserve(hits.size());
    for (const auto& h : hits) cat.push_back({h.x, h.y, h.z});

    // 4, 5. Rounds of growing radius and shrinking gate.
    fisheye::FisheyeModel M = fisheye::from_tan(seed.tan_frame());
    // Each entry is a fraction of the frame diagonal and a pairing gate in pixels. For a 4000 x
    // 3000 frame D is 5000, so the first round reaches 2250 px with a gate of 55 px.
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
            // The radius is measured from the seed's centre, which stays fixed while M.crpix may
            // move between rounds.
            if (!p || !inside(*p) || std::hypot((*p)[0] - seed.crpix[0], (*p)[1] - seed.crpix[1]) > r) continue;
            A.push_back(*p);
            B.push_back(v);
        }
        // Offers two detections per projected star, since some have no catalogue partner: 150
        // candidates and n = 1000 give m = 300.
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
        // The search runs once, after the third fit, and the remaining two rounds then start from
        // the centre it found.
        if (k == 2 && pairs.size() >= 20) search_centre(P, V, M, W, H, debug);
    }

    // 6-8. The whole frame paired once more, and refitted.
    A.clear();
    B.clear();
    // A frame with 800 or more detections may use at least 450 catalogue stars: a star_limit of
    // 300 becomes 450 at n = 1000 but stays 300 at n = 500.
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
    // A thin result is retried with a wider gate, which is accepted only if it gains four pairs or
    // more: 18 pairs need at least 22.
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
        // Steps are fractions of the frame, 40 px and then 15 px for a width of 1000. The second
        // pass is centred on the winner of the first.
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
    for (std::size_t k = 0; k < P.size(); ++k) {
        (k % 2 == 0 ? Pe : Po).push_back(P[k]);
        (k % 2 == 0 ? Ve : Vo).push_back(V[k]);
    }
    // Both halves start from the same M, so a large disagreement points to pairs that do not
    // determine the lens well.
    const auto even = fisheye::fit(Pe, Ve, M);
    const auto odd = fisheye::fit(Po, Vo, M);
    if (!even || !odd) return std::nullopt;
    const double axis_split = numeric::angle_between(even->axis, odd->axis) * kDegPerRad;
    // Relative to the mean focal length: 510 and 490 differ by 20 / 500 = 0.04, which passes the
    // 0.06 limit.
    const double f_split = std::fabs(even->f - odd->f) / ((even->f + odd->f) * 0.5);
    // The finite tests are needed because a NaN split would compare false against both limits and
    // pass.
    if (!std::isfinite(axis_split) || !std::isfinite(f_split) || axis_split > 2.0 || f_split > 0.06) {
        if (debug)
            fmt::print(stderr, "[FE] reject: stability axis_split={:.2f}deg f_split={:.3f}\n", axis_split, f_split);
        return std::nullopt;
    }
    return FisheyeRounds{M, std::move(D2)};
}

}  // namespace sorvenna::solver
