// The UW patch search of a wide tier: assumed lenses and patches of the
// frame, each patch's five-star hypotheses checked as TAN and, when that
// turns them down, rescued under the assumed lens.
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

#include "catalog/hash.hpp"
#include "catalog/kdtree.hpp"
#include "common/numeric.hpp"
#include "search/fisheye_check.hpp"
#include "search/verify.hpp"

namespace sorvenna::solver {

// Searches a wide frame by guessing its lens, so that stars near one spot can be flattened onto a
// local plane and compared with catalogue patterns. Pixels become camera rays through PatchFrame,
// then plane points through patch_point; search_patches groups those points into fives, looks
// their codes up in the tier and fits a similarity from plane to sky for each hit. The fit yields
// the sky direction of the optical axis, which the TAN check and uw_rescue both start from. The
// first accepted model ends the search.
PatchFrame PatchFrame::make(int family, double k, const Pixel& centre, const Pixel& p) {
    PatchFrame f;
    f.family = family;
    f.k = k;
    f.centre = centre;
    f.p = p;
    f.c = f.ray(p);
    // The cross product with the optical axis vanishes when the patch sits at the frame centre, so
    // e falls back to the x axis there, and n becomes the y axis. Elsewhere e is perpendicular to
    // the optical axis, which makes its third component zero. The ray call above needs family, k
    // and centre to be set already.
    const Vec3 e = numeric::cross(f.c, {0, 0, 1});
    f.e = std::sqrt(numeric::dot(e, e)) < 1e-9 ? Vec3{1, 0, 0} : normalised_or(e, {1, 0, 0});
    f.n = normalised_or(numeric::cross(f.c, f.e), {0, 1, 0});
    return f;
}

// Family 1 reads k times the pixel distance as the angle off axis; otherwise it is the tangent of
// that angle. The result is a unit vector in camera axes, with z along the optical axis.
Vec3 PatchFrame::ray(const Pixel& pixel) const {
    const double wx = k * (pixel[0] - centre[0]), wy = k * (pixel[1] - centre[1]);
    if (family == 1) {
        const double th = std::hypot(wx, wy);
        // At the centre sin(t)/t would be 0/0, so the axis itself is returned.
        if (th < 1e-12) return {0, 0, 1};
        // The angle is capped at 2.9 rad, short of the antipode, yet the division below uses the
        // uncapped th, so the x and y parts still have length sin(t2) and the ray stays a unit
        // vector.
        const double t2 = std::min(th, 2.9);
        const double s = std::sin(t2) / th;
        return {s * wx, s * wy, std::cos(t2)};
    }
    const double l = std::sqrt(wx * wx + wy * wy + 1);
    return {wx / l, wy / l, 1 / l};
}

// Gnomonic projection onto the plane touching the sphere at the patch centre. Angles between
// nearby stars survive with little distortion there, wherever the patch lies in the frame.
std::optional<std::array<double, 2>> patch_point(const PatchFrame& patch, const Pixel& star) {
    const Vec3 r = patch.ray(star);
    const double g = numeric::dot(r, patch.c);
    // Rays about 90 degrees or more from the patch centre have no point on the plane. The negated
    // test turns down a NaN as well.
    if (!(g > 1e-6)) return std::nullopt;
    return std::array<double, 2>{numeric::dot(r, patch.e) / g, numeric::dot(r, patch.n) / g};
}

namespace {

// One assumed lens: half_angle is in radians from the optical axis to the end of the half
// diagonal, and family picks the projection as in PatchFrame::ray.
struct LensRow {
    int family;
    double half_angle;
};
// The order matters: search_patches runs the first nine rows in its first sweep and leaves the
// last two for the second.
constexpr LensRow kLenses[11] = {{0, 0.52}, {0, 0.79}, {0, 1.0}, {0, 1.13}, {1, 0.96}, {1, 1.31},
                                 {1, 1.62}, {1, 1.95}, {1, 2.3}, {0, 0.9},  {0, 0.66}};

// Patch centres as offsets from the frame centre in half diagonals.
constexpr std::array<std::array<double, 2>, 35> kPatches = [] {
    // The first five entries are the centre and its four neighbours, which the first sweep relies
    // on by testing patch < 5. The grid rows further down leave out the positions already listed
    // here, such as x = 0 at y = -0.42, so no centre occurs twice: 5 + 6 + 7 + 4 + 7 + 6 = 35.
    std::array<std::array<double, 2>, 35> p{};
    p[0] = {0, 0};
    p[1] = {0.42, 0};
    p[2] = {-0.42, 0};
    p[3] = {0, 0.42};
    p[4] = {0, -0.42};
    int k = 5;
    for (double x : {-0.63, -0.42, -0.21, 0.21, 0.42, 0.63}) p[k++] = {x, -0.42};
    for (double x : {-0.63, -0.42, -0.21, 0.0, 0.21, 0.42, 0.63}) p[k++] = {x, -0.21};
    for (double x : {-0.63, -0.21, 0.21, 0.63}) p[k++] = {x, 0};
    for (double x : {-0.63, -0.42, -0.21, 0.0, 0.21, 0.42, 0.63}) p[k++] = {x, 0.21};
    for (double x : {-0.63, -0.42, -0.21, 0.21, 0.42, 0.63}) p[k++] = {x, 0.42};
    return p;
}();

// The 4-subsets of ten positions ordered by the sum of their positions,
// ties lexicographically.
std::vector<std::array<std::uint8_t, 4>> subsets_by_sum(std::size_t n) {
    std::vector<std::array<std::uint8_t, 4>> out;
    for (std::uint8_t i = 0; i < n; ++i)
        for (std::uint8_t j = i + 1; j < n; ++j)
            for (std::uint8_t k = j + 1; k < n; ++k)
                for (std::uint8_t l = k + 1; l < n; ++l) out.push_back({i, j, k, l});
    // The loops generate the subsets lexicographically, so a stable sort is enough to settle ties.
    // The list opens with {0,1,2,3} (sum 6), {0,1,2,4} (7), then {0,1,2,5} before {0,1,3,4} (both
    // 8).
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a[0] + a[1] + a[2] + a[3] < b[0] + b[1] + b[2] + b[3];
    });
    return out;
}

// Identifies five stars under one lens and patch. The stars must be sorted before use, since both
// equality and hash depend on their order. The tag keeps lens and patch apart, because the same
// five stars give other plane points under another assumption.
struct SubsetKey {
    std::array<std::uint32_t, 5> stars;
    std::uint16_t tag;
    bool operator==(const SubsetKey&) const = default;
};
struct SubsetKeyHash {
    std::size_t operator()(const SubsetKey& k) const {
        std::uint64_t h = k.tag;
        for (auto s : k.stars) h = h * 0x9E3779B97F4A7C15ull ^ s;
        // The multiplications push entropy upwards, so high bits are folded back into the low
        // ones. A collision costs only time, as the set still compares whole keys.
        return std::size_t(h ^ (h >> 29));
    }
};

// A hypothesis as uw_rescue needs it: fit takes patch plane points to the sky plane of frame, so
// neither is of use without the other.
struct SeedFit {
    SimilarityFit fit;
    TangentFrame frame;
};

// The UW rescue of a gnomonic hypothesis that the TAN check turned down.
std::optional<TierResult> uw_rescue(const index_format::TierBlocks& tier, const PatchSearchContext& ctx,
                                    const SeedFit& seed, const PatchFrame& patch, double ha, const Vec3& axis,
                                    const std::array<std::uint64_t, 5>& own, int patch_no, double years) {
    const double w = ctx.width, h = ctx.height, half = ctx.diagonal / 2;
    const VerifyParams& vp = *ctx.verify;
    const SimilarityFit& fit = seed.fit;
    // The fit's scale is sky units per patch plane unit and patch.k is plane units per pixel, so s
    // is roughly radians per pixel. Requiring s > 0 also protects the division by a² + b² further
    // down.
    const double s = std::sqrt(fit.a * fit.a + fit.b * fit.b) * patch.k;
    if (!std::isfinite(s) || !(s > 0)) return std::nullopt;
    // The cone is generous because the assumed lens is only near the truth. With a fit scale of 1,
    // a half angle of 1.0 gives 1.6 * 1.557 + 0.05 = 2.54 rad, while 1.13 would give 3.44 and is
    // capped at pi.
    const double rho = std::min(1.6 * s * half + 0.05, std::numbers::pi);
    if (!(rho >= 0.05 && rho <= std::numbers::pi)) return std::nullopt;
    std::vector<index_format::CatalogHit> hits;
    index_format::IndexTier::cone_stars(tier, axis, rho, years, hits);
    // Brightest first, so that the count limits applied to the predictions keep the bright stars.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.mag < b.mag; });
    std::vector<Vec3> cat;
    cat.reserve(hits.size());
    for (const auto& c : hits) cat.push_back({c.x, c.y, c.z});

    // The five stars that made the hypothesis are left out, so they cannot count as evidence for
    // it. Both lists stay parallel, and match indices refer to them rather than to ctx.stars.
    std::vector<detect::DetectedStar> others;
    std::vector<Pixel> other_pos;
    for (std::size_t i = 0; i < ctx.stars.size(); ++i) {
        if (std::find(own.begin(), own.end(), std::uint64_t(i)) != own.end()) continue;
        others.push_back(ctx.stars[i]);
        other_pos.push_back({ctx.stars[i].x, ctx.stars[i].y});
    }
    auto in_frame = [&](const Pixel& p) { return p[0] >= 0 && p[0] < w && p[1] >= 0 && p[1] < h; };
    // The loop below runs the similarity backwards: subtract the shift, rotate and scale back,
    // then undo the mirror by flipping y. This must stay the inverse of the forward form that
    // search_patches uses to find the axis.
    const double inv = 1 / (fit.a * fit.a + fit.b * fit.b);
    const bool mirrored = fit.parity == SimilarityFit::kMirrored;
    std::vector<Pixel> pred;
    std::vector<Vec3> pvec;
    const std::size_t limit1 = std::max<std::uint64_t>(vp.star_limit, 200);
    for (const auto& v : cat) {
        if (pred.size() >= limit1) break;
        const auto xe = seed.frame.project(v);
        if (!xe) continue;
        const double xi = (*xe)[0] - fit.tx, eta = (*xe)[1] - fit.ty;
        const double x = (fit.a * xi + fit.b * eta) * inv;
        double y = (fit.a * eta - fit.b * xi) * inv;
        if (mirrored) y = -y;
        // The plane point becomes a camera ray again, and the ray a pixel under the assumed lens.
        // The division by r[2] matches only the gnomonic branch of PatchFrame::ray, so this
        // function must be called for family 0 alone.
        const Vec3 r{patch.c[0] + x * patch.e[0] + y * patch.n[0], patch.c[1] + x * patch.e[1] + y * patch.n[1],
                     patch.c[2] + x * patch.e[2] + y * patch.n[2]};
        if (!(r[2] > 1e-6)) continue;
        const Pixel p{patch.centre[0] + r[0] / r[2] / patch.k, patch.centre[1] + r[1] / r[2] / patch.k};
        if (!in_frame(p)) continue;
        pred.push_back(p);
        pvec.push_back(v);
    }
    const double area = w * h;
    // A first look at the unrefined lens: 14 matches and a very lenient log odds floor are enough
    // to go on to fitting.
    const auto seed_score = verify::score_matches(pred, others, vp.sigma_px, area);
    if (seed_score.matches.size() < 14 || !(seed_score.log_odds >= -15)) return std::nullopt;
    // Pairs hold the prediction first and the detection second. The wide gate leaves room for the
    // error of the assumed lens; the next round narrows it. For sigma_px = 3 the gates are 24 px
    // here and 13.5 px there, for sigma_px = 1 the floors of 20 and 10 px apply.
    const auto pairs1 = warp::mutual_nearest(pred, other_pos, std::max(8 * vp.sigma_px, 20.0));
    if (pairs1.size() < 12) return std::nullopt;
    std::vector<Pixel> px;
    std::vector<Vec3> vx;
    for (const auto& [i, j] : pairs1) {
        px.push_back(other_pos[j]);
        vx.push_back(pvec[i]);
    }
    const Pixel ref{w / 2, h / 2};
    auto T1 = fitwcs::fit_tan(px, vx, ref, half, axis);
    if (!T1) return std::nullopt;
    // The radial term is fitted only with at least 16 pairs, as fewer constrain it poorly.
    if (px.size() >= 16) fitwcs::fit_radial(*T1, px, vx);
    // Predictions are made anew from the fitted model, so pairs2 indexes this set and not the one
    // pairs1 used.
    predict_tan(*T1, cat, 240, in_frame, pred, pvec);
    const auto pairs2 = warp::mutual_nearest(pred, other_pos, std::max(4.5 * vp.sigma_px, 10.0));
    if (pairs2.size() < 18) return std::nullopt;
    px.clear();
    vx.clear();
    for (const auto& [i, j] : pairs2) {
        px.push_back(other_pos[j]);
        vx.push_back(pvec[i]);
    }
    // The second fit is given the first one's t in place of the axis guessed from the seed.
    auto T2 = fitwcs::fit_tan(px, vx, ref, half, T1->t);
    if (!T2) return std::nullopt;
    if (px.size() >= 16) fitwcs::fit_radial(*T2, px, vx);
    if (px.size() >= 30) fitwcs::refine_tan(*T2, px, vx);
    predict_tan(*T2, cat, vp.star_limit, in_frame, pred, pvec);
    const auto fin = verify::score_matches(pred, others, vp.sigma_px, area);
    std::vector<Pixel> mdet, mpred;
    std::vector<Vec3> mvec;
    // Matches list the detection first and the prediction second, the reverse of the pairs above.
    for (const auto& [d, k] : fin.matches) {
        mdet.push_back(other_pos[d]);
        mvec.push_back(pvec[k]);
        mpred.push_back(pred[k]);
    }
    const std::size_t m = fin.matches.size();
    // Without matches, or without a positive scale, the RMS becomes infinite, which the acceptance
    // test below turns down.
    const double rms = m > 0 ? rms_arcsec(*T2, mdet, mvec) : INFINITY;
    const double scale = tan_scale(*T2) * kDegPerRad * 3600;
    const double rms_px = scale > 0 ? rms / scale : INFINITY;
    // Printed ahead of the acceptance test, so rescues that are about to be rejected show up too.
    if (std::getenv("SORVENNA_CYL_DEBUG"))
        fmt::print(stderr, "[UW-RESCUE] patch {} ha={:.0f}deg seed=({},{:.1f}) -> pairs={} lo={:.1f} rms={:.2f}px\n",
                   patch_no, ha * kDegPerRad, seed_score.matches.size(), seed_score.log_odds, m,
                   fin.log_odds, rms_px);
    // At least 18 matches are required even if min_matches is lower. The RMS limit scales with the
    // centroid error: sigma_px = 2 allows 7 px.
    if (m < std::max<std::uint64_t>(vp.min_matches, 18) || !(fin.log_odds >= vp.min_log_odds) ||
        !std::isfinite(rms_px) || rms_px > 3.5 * vp.sigma_px)
        return std::nullopt;
    // Its own rule judges the brightest stars only, to a loose RMS: the
    // rescued model must also pass the closing test that a model from the
    // TAN check passes, over every catalogue star of its field.
    if (!tan_model_closes(tier, *T2, w, h, years, ctx.stars, vp, own)) return std::nullopt;
    TierResult r;
    std::tie(r.edge_ratio, r.edge_resid_px) = edge_centre_ratio(mdet, mpred, w, h);
    // export_sip keeps the cubic fit as it came out, while model_sip holds what the validation
    // step returns for it; the two may differ.
    r.export_sip = fitwcs::fit_sip(*T2, mdet, mvec, 3);
    r.model_sip = fitwcs::keep_sip_if_validated(r.export_sip, *T2, mdet, mvec, 3);
    r.tan = *T2;
    r.n_matches = m;
    r.n_predicted = pred.size();
    r.rms_arcsec = rms;
    r.log_odds = fin.log_odds;
    return r;
}

}  // namespace

// Every lens and patch pair is visited at most once, within it up to 16 seed stars, and for each
// seed up to 30 sets of four neighbours. Returns Accepted at the first model that holds, Bailed as
// soon as should_bail says so, and Exhausted when nothing is left.
PatchSearchOutcome search_patches(const index_format::TierBlocks& tier, const PatchSearchContext& ctx,
                                  double years, float code_tol, double fov_deg, SearchStats& stats) {
    using Kind = PatchSearchOutcome::Kind;
    auto outcome = [](Kind k) {
        PatchSearchOutcome o;
        o.kind = k;
        return o;
    };
    // The tolerance is widened because a wrong lens guess bends the codes. The same value must
    // serve both the code generation and the tree query.
    const float t_uw = code_tol * 2.2f;
    const double half = ctx.diagonal / 2;
    const Pixel centre{ctx.width / 2, ctx.height / 2};
    // Separations are measured on the patch plane, where they are close to radians for near stars.
    // A fov_deg of 20 gives an upper limit of about 0.105.
    const double sep_lo = 0.002, sep_hi = 0.3 * fov_deg * std::numbers::pi / 180;
    // The ten positions match the cap of ten neighbours per seed below.
    static const auto kSubsets = subsets_by_sum(10);
    // The same five stars turn up again under different seeds of one patch; this set stops the
    // repeats.
    std::unordered_set<SubsetKey, SubsetKeyHash> tried;
    std::vector<hash::PatternCode> codes;
    std::vector<std::uint32_t> kd;
    auto bail = [&] { return should_bail(ctx.rank, *ctx.best_rank, ctx.exclusive, ctx.deadline, ctx.settled_rank); };

    for (int sweep = 0; sweep < 2; ++sweep)
        for (int row = 0; row < 11; ++row)
            for (int patch = 0; patch < 35; ++patch) {
                // The first sweep covers 9 lenses by 5 patches, 45 pairs, and the second the other
                // 340 of the 385. The two conditions are complementary, so no pair runs twice.
                const bool first_sweep = row < 9 && patch < 5;
                if (first_sweep != (sweep == 0)) continue;
                if (bail()) return outcome(Kind::Bailed);
                const LensRow lens = kLenses[row];
                const double ha = lens.half_angle;
                // Chosen so that a pixel half a diagonal from the centre lies exactly ha off axis.
                // With half = 1000 px, a gnomonic lens of 1.0 rad has k = 0.001557, and a fisheye
                // of 1.31 rad has 0.00131.
                const double k = lens.family == 0 ? std::tan(ha) / half : ha / half;
                const Pixel P{centre[0] + kPatches[patch][0] * half, centre[1] + kPatches[patch][1] * half};
                // The radius is 0.45 of the field turned into a share of the half diagonal, held
                // between 0.1 and 0.3. For a 20 degree field (0.349 rad), half angles of 0.52, 1.0
                // and 2.3 give 0.3, 0.157 and 0.1.
                const double R = std::min(0.3, std::max(0.1, 0.45 * fov_deg * std::numbers::pi / 180 / ha)) * half;
                std::vector<std::uint32_t> members;
                for (std::size_t i = 0; i < ctx.stars.size() && members.size() < 120; ++i)
                    if (std::hypot(ctx.stars[i].x - P[0], ctx.stars[i].y - P[1]) <= R)
                        members.push_back(std::uint32_t(i));
                if (members.size() < 5) continue;
                const PatchFrame frame = PatchFrame::make(lens.family, k, centre, P);
                // The optical axis as a point on the patch plane, used to find where it lands on
                // the sky. Only the gnomonic branch reads it, where c[2] is positive.
                const double X0 = frame.e[2] / frame.c[2], Y0 = frame.n[2] / frame.c[2];
                auto point_of = [&](std::uint32_t i) {
                    return patch_point(frame, Pixel{ctx.stars[i].x, ctx.stars[i].y});
                };
                const std::size_t n_seeds = std::min<std::size_t>(16, members.size());
                for (std::size_t si = 0; si < n_seeds; ++si) {
                    if (bail()) return outcome(Kind::Bailed);
                    const std::uint32_t seed = members[si];
                    const auto s = point_of(seed);
                    if (!s) continue;
                    std::vector<std::uint32_t> nb;
                    std::vector<std::array<double, 2>> nbp;
                    for (std::uint32_t m : members) {
                        if (nb.size() >= 10) break;
                        if (m == seed) continue;
                        const auto q = point_of(m);
                        if (!q) continue;
                        const double d = std::hypot((*q)[0] - (*s)[0], (*q)[1] - (*s)[1]);
                        if (d < sep_lo || d > sep_hi) continue;
                        nb.push_back(m);
                        nbp.push_back(*q);
                    }
                    if (nb.size() < 4) continue;
                    std::size_t tried_here = 0;
                    for (const auto& sub : kSubsets) {
                        if (tried_here >= 30) break;
                        // Positions ascend within a subset, so the last one decides whether it
                        // fits. Subsets skipped here don't use up the 30 tries, whereas repeats
                        // found in the set below do. With only four neighbours just {0,1,2,3} is
                        // left.
                        if (sub[3] >= nb.size()) continue;
                        ++tried_here;
                        ++stats.subsets;
                        SubsetKey key{{seed, nb[sub[0]], nb[sub[1]], nb[sub[2]], nb[sub[3]]},
                                      std::uint16_t(patch + 64 * row)};
                        std::sort(key.stars.begin(), key.stars.end());
                        if (!tried.insert(key).second) continue;
                        // Kept in the unsorted order of pts, since code.points indexes both
                        // arrays; the sorted key must not take its place.
                        const std::array<std::uint32_t, 5> ids{seed, nb[sub[0]], nb[sub[1]], nb[sub[2]], nb[sub[3]]};
                        const std::array<std::array<double, 2>, 5> pts{*s, nbp[sub[0]], nbp[sub[1]], nbp[sub[2]],
                                                                       nbp[sub[3]]};
                        for (int parity = 0; parity < 2; ++parity) {
                            hash::Points5 p5;
                            // Flipping y lets a mirrored image meet the catalogue's codes. Only
                            // the lookup sees the flip: pts stays as measured, and fit_similarity
                            // works out the parity itself.
                            for (int q = 0; q < 5; ++q) p5[q] = {pts[q][0], parity ? -pts[q][1] : pts[q][1]};
                            codes.clear();
                            hash::asterism_codes(p5, t_uw, codes);
                            for (const auto& code : codes) {
                                ++stats.kd_queries;
                                kd.clear();
                                kdtree::query_radius(tier.patterns.data(), tier.patterns.size(), code.code, t_uw, kd);
                                stats.kd_hits += kd.size();
                                for (std::uint32_t hit : kd) {
                                    if (bail()) return outcome(Kind::Bailed);
                                    const auto& pat = tier.patterns[hit];
                                    // Catalogue baseline over measured baseline, so 1 means the
                                    // assumed lens has the right local scale. Fisheye rows
                                    // tolerate a larger error than gnomonic ones.
                                    const double ratio = double(pat.baseline) / code.baseline;
                                    const bool ok = lens.family == 1 ? (ratio >= 0.45 && ratio <= 2.4)
                                                                     : (ratio >= 0.6 && ratio <= 1.6);
                                    if (!ok) continue;
                                    ++stats.fov_pass;
                                    Hypothesis hyp;
                                    std::array<std::array<double, 2>, 5> ppts;
                                    bool usable = true;
                                    for (int q = 0; q < 5; ++q) {
                                        // A pattern that refers to a star beyond the tier's list
                                        // is dropped instead of read out of range.
                                        const std::uint32_t sn = pat.stars[q];
                                        if (sn >= tier.stars.size()) {
                                            usable = false;
                                            break;
                                        }
                                        hyp.vectors[q] = tier.stars[sn].unit_vector(years);
                                        // Entry q names the measured star that plays the part of
                                        // the pattern's star q, so detections, pixels and plane
                                        // points line up with the catalogue vectors.
                                        const auto pos = code.points[q];
                                        hyp.detections[q] = ids[pos];
                                        hyp.pixels[q] = {ctx.stars[ids[pos]].x, ctx.stars[ids[pos]].y};
                                        ppts[q] = pts[pos];
                                    }
                                    if (!usable) continue;
                                    Vec3 sum{0, 0, 0};
                                    for (const auto& v : hyp.vectors)
                                        for (int a = 0; a < 3; ++a) sum[a] += v[a];
                                    // The tangent point is the mean direction of the five stars,
                                    // which keeps the projection's distortion small across them.
                                    const TangentFrame F = TangentFrame::make(normalised_or(sum, {1, 0, 0}));
                                    std::array<std::array<double, 2>, 5> sky;
                                    for (int q = 0; q < 5 && usable; ++q) {
                                        const auto xe = F.project(hyp.vectors[q]);
                                        if (!xe) usable = false;
                                        else sky[q] = *xe;
                                    }
                                    if (!usable) continue;
                                    std::array<Pixel, 5> img;
                                    for (int q = 0; q < 5; ++q) img[q] = ppts[q];
                                    const SimilarityFit fit = fit_similarity(img, sky);
                                    // The residual may reach 3% of the baseline; a NaN residual
                                    // fails as well.
                                    if (fit.parity == SimilarityFit::kNoFit || !(fit.rms <= 0.03 * code.baseline))
                                        continue;
                                    std::uint8_t stage = 0;
                                    std::optional<TierResult> res;
                                    if (lens.family == 1) {
                                        // half / ha is the focal length in pixels per radian under
                                        // the assumed lens, and the ratio corrects it: 1000 / 1.31
                                        // = 763, or 636 with a ratio of 1.2.
                                        const fisheye::CheckGeometry geo{.f0 = half / ha / ratio,
                                                                         .disc_centre = P,
                                                                         .width = ctx.width,
                                                                         .height = ctx.height,
                                                                         .years = years};
                                        res = fisheye::check_hypothesis(tier, hyp, ctx.stars, geo, *ctx.verify,
                                                                        *ctx.hint, stage);
                                    } else {
                                        // A mirrored fit expects its input with y negated, so the
                                        // axis point gets the same flip before it goes through the
                                        // similarity.
                                        const double y0 = fit.parity == SimilarityFit::kMirrored ? -Y0 : Y0;
                                        const Vec3 axis = F.unproject(fit.a * X0 - fit.b * y0 + fit.tx,
                                                                      fit.b * X0 + fit.a * y0 + fit.ty);
                                        res = check_tan_hypothesis(tier, hyp, axis, P, ctx.width, ctx.height, years,
                                                                   ctx.stars, *ctx.verify, *ctx.hint, stage);
                                        // Only rejections at stages 1 and 5 go on to the rescue,
                                        // and only without a position hint, because uw_rescue
                                        // doesn't consult the hint.
                                        if (!res && (stage == 1 || stage == 5) && ctx.hint->mode == PositionHint::kNone)
                                            res = uw_rescue(tier, ctx, SeedFit{fit, F}, frame, ha, axis,
                                                            hyp.detections, patch, years);
                                    }
                                    if (res) {
                                        PatchSearchOutcome out;
                                        out.kind = Kind::Accepted;
                                        out.result = std::move(res);
                                        out.family = lens.family;
                                        out.half_angle_deg = ha * kDegPerRad;
                                        out.patch = patch;
                                        return out;
                                    }
                                    // After a failed rescue the stage still tells where the TAN
                                    // check stopped. Stages above 6 share the last bin.
                                    ++stats.hypo_stage[std::min<std::size_t>(stage, 6)];
                                }
                            }
                        }
                    }
                }
            }
    return outcome(Kind::Exhausted);
}

}  // namespace sorvenna::solver
