/*
 * Finds the sky position, scale and lens model of an image from its detected stars and a tiered
 * index of five-star patterns. solve thins the detections, ranks the tiers and starts workers on
 * search_tier; a tier turns asterisms into codes, looks them up in the pattern tree, and has each
 * plausible hit checked against the catalogue stars of the implied field, wide tiers going on to
 * search_patches. The workers share best_rank and a locked result list, and an acceptance stops
 * the worse-ranked ones at their next stop test. After the join, solve takes the results in rank
 * order, refits and warps the model, runs the closing steps, and applies the edge guard and then
 * the sanity check. Many helpers rely on star lists that run brightest first and on pixel and
 * vector lists that stay aligned by index.
 */
#include "search/solver.hpp"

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
#include "models/lookup.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "search/fisheye_check.hpp"
#include "search/verify.hpp"

#include "catalog/annotations.hpp"

namespace sorvenna::solver {

// Each thread has its own copy, so a flag set by the calling thread is not seen by the tier
// workers. solve therefore reads it on its own thread and passes it on as verify.sub_solve.
thread_local bool IN_CROP_SOLVE = false;

// Gives the text meant for a user. A refusal returns its reason unchanged, since the sanity and
// edge texts already begin with "refused:".
std::string SolveError::fmt() const {
    switch (kind) {
        case Kind::TooFewStars: return fmt::format("too few usable stars ({}; need >= 8)", count);
        case Kind::IndexEmpty: return "index contains no usable tiers";
        case Kind::NoSolution: return "no solution found within limits";
        case Kind::Refused: return reason;
    }
    // Reached only if kind holds a value outside the enumerators; the switch has no default
    // branch.
    return {};
}

// Gives the one-line diagnostic form. In a refusal the quote, backslash, newline, carriage return
// and tab are escaped, so the quotes stay balanced: a reason of say "no" comes out as Refused("say
// \"no\""). Other characters are copied as they are.
std::string SolveError::debug() const {
    switch (kind) {
        case Kind::TooFewStars: return fmt::format("TooFewStars({})", count);
        case Kind::IndexEmpty: return "IndexEmpty";
        case Kind::NoSolution: return "NoSolution";
        case Kind::Refused: {
            std::string q = "Refused(\"";
            for (char c : reason) {
                switch (c) {
                    case '"': q += "\\\""; break;
                    case '\\': q += "\\\\"; break;
                    case '\n': q += "\\n"; break;
                    case '\r': q += "\\r"; break;
                    case '\t': q += "\\t"; break;
                    default: q += c;
                }
            }
            return q + "\")";
        }
    }
    return {};
}

}  // namespace sorvenna::solver

// ---- Search records, geometric helpers, lookup hypothesis check, sanity checks ----

namespace sorvenna::solver {

namespace {

// Pi / 648000. Multiplying turns arcseconds into radians, dividing turns radians into arcseconds.
constexpr double kArcsecToRad = 4.84813681109536e-6;

double dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 cross3(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double norm3(const Vec3& v) { return std::sqrt(dot3(v, v)); }

// v / |v|, or `fallback` when |v| is zero (or not a number).
Vec3 normalised_or(const Vec3& v, const Vec3& fallback) {
    // The negated comparison also catches a NaN length, which a plain test for zero would let
    // through to the division.
    const double l = std::sqrt(dot3(v, v));
    if (!(l > 0)) return fallback;
    return {v[0] / l, v[1] / l, v[2] / l};
}

}  // namespace

// Leaves the same list that a stable sort by magnitude followed by a cut at `keep` would, but
// sorts only the survivors. For magnitudes 5, 3, 4, 3, 4 and keep 3 the cut is 4, two hits lie
// below it and one tie is allowed, so the first 4 stays and the second goes: 3, 3, 4.
void keep_brightest(std::vector<index_format::CatalogHit>& hits, std::size_t keep) {
    // A total order ranks NaN magnitudes too; with a plain less-than they would break the ordering
    // that the sort and the selection require.
    auto less = [](const index_format::CatalogHit& a, const index_format::CatalogHit& b) {
        return numeric::total_less(a.mag, b.mag);
    };
    if (hits.size() > keep) {
        // Has to return here, because keep - 1 below would wrap around for zero and index far
        // outside the list.
        if (keep == 0) {
            hits.clear();
            return;
        }
        // The selection runs on a copy of the magnitudes, since nth_element shuffles its range and
        // the hits must stay in list order for the tie rule.
        std::vector<float> mags(hits.size());
        for (std::size_t k = 0; k < hits.size(); ++k) mags[k] = hits[k].mag;
        std::nth_element(mags.begin(), mags.begin() + std::ptrdiff_t(keep - 1), mags.end(),
                         [](float a, float b) { return numeric::total_less(a, b); });
        const float cut = mags[keep - 1];
        std::size_t below = 0;
        for (const auto& h : hits) below += numeric::total_less(h.mag, cut) ? 1 : 0;
        std::size_t ties = keep - below;  // of the hits as bright as the cut, the first ones
        std::size_t kept = 0;
        // Compacts in place: the write position never passes the one being read, so no hit is
        // overwritten before it has been looked at.
        for (const auto& h : hits) {
            if (numeric::total_less(h.mag, cut)) {
                hits[kept++] = h;
            } else if (ties > 0 && !numeric::total_less(cut, h.mag)) {
                hits[kept++] = h;
                --ties;
            }
        }
        hits.resize(kept);
    }
    // Runs for short lists as well, so the caller gets brightest first whether or not anything was
    // dropped.
    std::stable_sort(hits.begin(), hits.end(), less);
}

// Gives what a cone query followed by keep_brightest gives, but without reading every star of the
// cone. When the records of each cell already run brightest first, the cells are merged through a
// heap and the walk ends once `keep` stars lie in the cone. An unsorted cell, or a total of at
// most 4 * keep records, falls back to the full query and sort.
std::vector<index_format::CatalogHit> brightest_cone_stars(const index_format::TierBlocks& tier,
                                                           const index_format::Vec3& direction, double radius,
                                                           double years, std::size_t keep) {
    std::vector<index_format::CatalogHit> out;
    // Moves `out` away, so a call has to be the last use of it; both call sites return its result
    // at once.
    auto full_sort = [&] {
        out.clear();
        index_format::IndexTier::cone_stars(tier, direction, radius, years, out);
        keep_brightest(out, keep);
        return std::move(out);
    };
    // The record ranges the cone query walks, in its order.
    struct Range {
        // Half open: `at` is the next record to take and moves up to `end` during the merge.
        std::uint32_t at, end;
    };
    const auto cells = cells::cells_in_cone(tier.tier.bands.bands, direction.data(), radius);
    const auto n_stars = static_cast<std::uint32_t>(tier.stars.size());
    std::vector<Range> ranges;
    ranges.reserve(cells.size());
    std::size_t total = 0;
    for (const std::uint32_t cell : cells) {
        // Cell numbers beyond the tier's table hold no records and are passed over.
        if (cell >= tier.cells.size()) continue;
        const index_format::CellRange cr = tier.cells[cell];
        // Clamping to the number of stars keeps the reads in bounds, and a sum that wrapped below
        // cr.first makes the range empty, which the next test drops.
        const std::uint32_t end = std::min<std::uint32_t>(cr.first + cr.count, n_stars);  // 32-bit sum, as the query
        if (cr.first >= end) continue;
        // The merge is right only if magnitudes never fall within a range. A single descending
        // pair disproves that and sends the whole query to the full sort.
        for (std::uint32_t i = cr.first + 1; i < end; ++i)
            if (tier.stars[i].mag_mmag < tier.stars[i - 1].mag_mmag) return full_sort();
        ranges.push_back({cr.first, end});
        total += end - cr.first;
    }
    // Few stars to choose from: the merge would save nothing.
    if (total <= 4 * keep) return full_sort();

    // Merge by magnitude; equal magnitudes in cone order (range, then
    // record), which is the order the stable sort of the full list keeps.
    auto mag_of = [&](std::uint32_t i) { return static_cast<float>(tier.stars[i].mag_mmag) / 1000.0f; };
    // One entry per range that still has records: the magnitude of its next record and the number
    // of the range, which doubles as the tie-break.
    struct Head {
        float mag;
        std::uint32_t range;
    };
    // Reads as "comes later" because the standard heap keeps its largest element on top. With the
    // comparison turned round the top is the brightest head, and among equals the one of the
    // lowest range.
    auto later = [](const Head& a, const Head& b) { return a.mag != b.mag ? a.mag > b.mag : a.range > b.range; };
    std::vector<Head> heap;
    heap.reserve(ranges.size());
    for (std::uint32_t k = 0; k < ranges.size(); ++k) heap.push_back({mag_of(ranges[k].at), k});
    std::make_heap(heap.begin(), heap.end(), later);
    // Beyond pi the cosine rises again, so an unclamped radius of more than half a turn would
    // shrink the cone instead of covering the whole sky.
    const double c = std::cos(std::min(radius, M_PI));
    out.reserve(keep);
    // pop_heap moves the brightest head to the back, where it is either given the magnitude of its
    // range's next record and pushed again, or dropped when the range is used up. The result is
    // shorter than `keep` when the ranges run out first.
    while (out.size() < keep && !heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Range& r = ranges[heap.back().range];
        const std::uint32_t i = r.at++;
        if (r.at < r.end)
            heap.back().mag = mag_of(r.at), std::push_heap(heap.begin(), heap.end(), later);
        else
            heap.pop_back();
        // The star is moved to the epoch asked for before the cone test. The cells cover more than
        // the cone, so a record taken from the heap may still lie outside it and is then consumed
        // without being kept.
        const index_format::Vec3 v = tier.direction(i, years);
        if (direction[0] * v[0] + direction[1] * v[1] + direction[2] * v[2] >= c)
            out.push_back({v[0], v[1], v[2], mag_of(i), i});
    }
    return out;
}

// hypo_stage[k] counts the hypotheses turned down at stage k of their check. Slot 6 holds refined
// models whose final score fell below the gate, and in debug runs the accepted one as well.
std::string SearchStats::debug() const {
    return fmt::format(
        "SearchStats {{ subsets: {}, kd_queries: {}, kd_hits: {}, fov_pass: {}, hypo_stage: [{}] }}",
        subsets, kd_queries, kd_hits, fov_pass, fmt::join(hypo_stage, ", "));
}

// Only the presence of the variable counts; an empty value or "0" switches the output on too.
bool debug_enabled() { return std::getenv("SORVENNA_DEBUG") != nullptr; }

// Lower ranks are better. Normally a worker stops only for a strictly better accepted rank: with
// best 2, rank 3 stops and rank 1 goes on. In exclusive mode an acceptance by another worker ends
// it whatever its rank. The scheme needs kNoRank to compare above every real rank. The deadline is
// looked at only when the rank test lets the worker go on.
bool should_bail(std::uint64_t rank, const std::atomic<std::uint64_t>& best_rank, bool exclusive,
                 Deadline deadline) {
    const std::uint64_t best = best_rank.load();
    if (exclusive ? (best != kNoRank && best != rank) : best < rank) return true;
    return std::chrono::steady_clock::now() > deadline;
}

// Builds a right-handed tangent basis: east is the z axis crossed with the centre, north is centre
// cross east. For a centre of (1, 0, 0) that gives east (0, 1, 0) and north (0, 0, 1). A zero or
// NaN direction is replaced by (1, 0, 0).
TangentFrame TangentFrame::make(const Vec3& direction) {
    TangentFrame f;
    f.centre = normalised_or(direction, {1, 0, 0});
    const Vec3 e{-f.centre[1], f.centre[0], 0};
    const double le = std::sqrt(dot3(e, e));
    // At a pole the horizontal part vanishes and east has no direction of its own, so a fixed one
    // is taken; the division would otherwise blow up rounding noise.
    f.east = le < 1e-9 ? Vec3{0, 1, 0} : Vec3{e[0] / le, e[1] / le, 0};
    f.north = normalised_or(cross3(f.centre, f.east), {1, 0, 0});
    return f;
}

// Gnomonic projection: a star 45 degrees east of the centre lands at (1, 0). Directions about 90
// degrees or more away have no image in the plane and give nullopt, as does a NaN vector.
std::optional<std::array<double, 2>> TangentFrame::project(const Vec3& v) const {
    const double d = dot3(v, centre);
    if (!(d > 1e-9)) return std::nullopt;
    return std::array<double, 2>{dot3(v, east) / d, dot3(v, north) / d};
}

// Inverse of project for the half of the sky in front of the centre. The basis vectors are
// perpendicular, so the sum has a length of at least one for finite input and dividing by its
// length is harmless.
Vec3 TangentFrame::unproject(double xi, double eta) const {
    const Vec3 v{centre[0] + xi * east[0] + eta * north[0], centre[1] + xi * east[1] + eta * north[1],
                 centre[2] + xi * east[2] + eta * north[2]};
    return normalised_or(v, {1, 0, 0});
}

// Least-squares rotation, scale and shift from five pixels to five tangent-plane points, tried
// with y as it is and with y negated, and the smaller residual wins. The result reads xi = a*x -
// b*y + tx, eta = b*x + a*y + ty, where y already carries the sign of the parity, so whoever
// applies or inverts the fit must flip y for kMirrored. Callers compare the parity with kNoFit
// before using it.
SimilarityFit fit_similarity(const std::array<Pixel, 5>& image,
                             const std::array<std::array<double, 2>, 5>& sky) {
    SimilarityFit best;
    bool have = false;
    // The sky mean is shared by both parities, since only the image side is flipped.
    double qx = 0, qy = 0;
    for (const auto& q : sky) qx += q[0], qy += q[1];
    qx /= 5, qy /= 5;
    for (const std::uint8_t parity : {SimilarityFit::kDirect, SimilarityFit::kMirrored}) {
        const double sgn = parity == SimilarityFit::kMirrored ? -1.0 : 1.0;
        double px = 0, py = 0;
        for (const auto& p : image) px += p[0], py += sgn * p[1];
        px /= 5, py /= 5;
        double spread = 0, re = 0, im = 0;
        for (int i = 0; i < 5; ++i) {
            const double ux = image[i][0] - px, uy = sgn * image[i][1] - py;
            const double vx = sky[i][0] - qx, vy = sky[i][1] - qy;
            spread += ux * ux + uy * uy;
            // Summing conj(u) * v and dividing by the sum of |u|^2 gives the complex factor a +
            // ib. For u = (1, 0) and v = (0, 2) re is 0 and im is 2, hence a quarter turn with
            // scale 2.
            re += ux * vx + uy * vy;  // conj(u) v
            im += ux * vy - uy * vx;
        }
        // Five coinciding or NaN pixels fix neither scale nor rotation; if both parities end here,
        // the default fit is returned.
        if (!(spread > 0)) continue;
        SimilarityFit f;
        f.parity = parity;
        f.a = re / spread;
        f.b = im / spread;
        // The shift is chosen so that the pixel mean maps exactly onto the sky mean.
        f.tx = qx - (f.a * px - f.b * py);
        f.ty = qy - (f.b * px + f.a * py);
        double ss = 0;
        for (int i = 0; i < 5; ++i) {
            const double x = image[i][0], y = sgn * image[i][1];
            const double fx = f.a * x - f.b * y + f.tx, fy = f.b * x + f.a * y + f.ty;
            ss += (fx - sky[i][0]) * (fx - sky[i][0]) + (fy - sky[i][1]) * (fy - sky[i][1]);
        }
        f.rms = std::sqrt(ss / 5);
        // Strictly smaller, so on equal residuals the direct parity, tried first, stays.
        if (!have || f.rms < best.rms) {
            best = f;
            have = true;
        }
    }
    return best;
}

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
    // Infinity when nothing projected, so that a frame which places no star can never look like a
    // perfect fit.
    if (used == 0) return std::numeric_limits<double>::infinity();
    const double det = frame.cd[0][0] * frame.cd[1][1] - frame.cd[0][1] * frame.cd[1][0];
    return std::sqrt(std::fabs(det)) * std::sqrt(sum / double(used)) / kArcsecToRad;
}

// Returns the mean residual near the edge over the mean residual near the centre, together with
// the edge mean in pixels. On a 4000x3000 frame h is 2500, so the edge zone starts beyond 2000 px
// from the centre and the central zone ends at 1000 px; pairs between them count in neither. Lists
// of unequal length, or a zone without pairs, give the neutral answer {1, 0}.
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
    if (n_edge == 0 || n_centre == 0) return {1.0, 0.0};
    const double E = edge / double(n_edge), C = centre / double(n_centre);
    // With a practically perfect centre the ratio would divide by zero, so it is infinity when the
    // edge has a residual and 1 when it has none.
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

// Angle between two directions, radians.
double angle_between(const Vec3& u, const Vec3& v) { return std::atan2(norm3(cross3(u, v)), dot3(u, v)); }

}  // namespace

// Turns one pattern hit into a full model or rejects it, cheapest tests first: a similarity
// through the five stars, field size, position hint, a match of the predicted field against the
// detections, then TAN refits over growing circles and a possible fisheye model. `stage` names the
// step that was reached, which lookup_step counts for rejected hits. A returned result is not yet
// accepted: the caller still compares its log_odds with the gate, and publish fills in rank and
// tier field.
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
        // Fails as a whole when one of the five lies a quarter turn or more from the frame's
        // centre, since the similarity fit needs all of them.
        std::array<std::array<double, 2>, 5> out{};
        for (int k = 0; k < 5; ++k) {
            const auto q = f.project(hypothesis.vectors[k]);
            if (!q) return std::nullopt;
            out[k] = *q;
        }
        return out;
    };

    // The sum of the five unit vectors points to the middle of the asterism, where the tangent
    // plane distorts it least. TangentFrame::make does the normalising.
    Vec3 sum{0, 0, 0};
    for (const auto& v : hypothesis.vectors)
        for (int i = 0; i < 3; ++i) sum[i] += v[i];
    const TangentFrame f0 = TangentFrame::make(sum);
    const auto sky0 = project_five(f0);
    if (!sky0) return std::nullopt;
    SimilarityFit sim = fit_similarity(hypothesis.pixels, *sky0);
    if (sim.parity == SimilarityFit::kNoFit) return std::nullopt;

    stage = 1;
    // The residual is judged against the size of the asterism: stars at most 0.1 apart in the
    // tangent plane may miss by 0.008 RMS.
    double max_sep = 0;
    for (const auto& [i, j] : hash::kPairs)
        max_sep = std::max(max_sep, std::hypot((*sky0)[i][0] - (*sky0)[j][0], (*sky0)[i][1] - (*sky0)[j][1]));
    if (sim.rms > 0.08 * max_sep) return std::nullopt;

    stage = 2;
    // Size of the frame's diagonal in the tangent plane, which for small fields is the field in
    // radians. A 5000 px diagonal at 1e-4 rad/px gives 0.5, an ordinary field; above 0.7 the wide
    // rules apply. The negated range test also turns down NaN.
    const double o = std::hypot(sim.a, sim.b) * std::sqrt(w * w + h * h);
    if (!(o >= 0.0001 && o <= 4.5)) return std::nullopt;
    const bool wide = o > 0.7;

    stage = 3;
    // A mirrored fit was made on negated y values, so the frame centre has to be negated in the
    // same way before it goes through the fit.
    const double yc = sim.parity == SimilarityFit::kMirrored ? -h / 2 : h / 2;
    const double xi_c = sim.a * (w / 2) - sim.b * yc + sim.tx;
    const double eta_c = sim.b * (w / 2) + sim.a * yc + sim.ty;
    const Vec3 c = f0.unproject(xi_c, eta_c);
    if (hint.mode != PositionHint::kNone) {
        // A strict hint holds the frame centre itself to the radius. A soft one adds half the
        // field, so a frame that merely reaches into the hinted circle passes too.
        const double limit = hint.mode == PositionHint::kStrict ? hint.radius : hint.radius + 0.5 * o;
        if (!(angle_between(c, hint.direction()) <= limit)) return std::nullopt;
    }
    // The fit is repeated about the direction of the frame centre, because the predictions further
    // down use this plane and its distortion has to be smallest there, not at the asterism.
    const TangentFrame f1 = TangentFrame::make(c);
    const auto sky1 = project_five(f1);
    if (!sky1) return std::nullopt;
    sim = fit_similarity(hypothesis.pixels, *sky1);
    if (sim.parity == SimilarityFit::kNoFit) return std::nullopt;

    // The field's catalogue stars, brightest first.
    const std::uint64_t n_det = detections.size();
    // Wide fields need a long list, since their later rounds reach out to the corners. Otherwise
    // the list follows the detections: with a star_limit of 250, 80 detections ask for 200 stars
    // and 10 detections for the minimum of 60.
    const std::uint64_t keep =
        wide ? 2000
             : std::max<std::uint64_t>(std::min<std::uint64_t>(std::uint64_t(2.5 * double(n_det)), verify.star_limit),
                                       60);
    // 0.62 of the diagonal is the half field of 0.5 with a margin. The cap of 1.4 rad stays short
    // of the quarter turn at which the tangent projection ends.
    const std::vector<index_format::CatalogHit> stars =
        brightest_cone_stars(tier, c, std::min(0.62 * o, 1.4), years, static_cast<std::size_t>(keep));
    std::vector<Vec3> star_vectors;
    star_vectors.reserve(stars.size());
    for (const auto& st : stars) star_vectors.push_back({st.x, st.y, st.z});

    // The margin of two tolerances lets a star just outside the border still pair with a detection
    // just inside it.
    auto inside = [&](const Pixel& p) {
        return p[0] >= -2 * sigma0 && p[0] <= w + 2 * sigma0 && p[1] >= -2 * sigma0 && p[1] <= h + 2 * sigma0;
    };
    auto within = [&](const Pixel& p, double radius) {
        return std::hypot(p[0] - centre_px[0], p[1] - centre_px[1]) <= radius;
    };

    // Similarity predictions.
    std::vector<Pixel> pred;
    std::vector<Vec3> pred_vec;
    {
        // Runs the similarity backwards: dividing by the complex number a + ib is multiplying by
        // its conjugate over a^2 + b^2, and a mirrored fit has its y negated again at the end.
        const double s2 = sim.a * sim.a + sim.b * sim.b;
        for (const auto& v : star_vectors) {
            // The list runs brightest first, so the limit keeps the brightest stars that fall into
            // the frame.
            if (pred.size() >= verify.star_limit) break;
            const auto q = f1.project(v);
            if (!q) continue;
            const double dxi = (*q)[0] - sim.tx, deta = (*q)[1] - sim.ty;
            Pixel p{(sim.a * dxi + sim.b * deta) / s2, (sim.a * deta - sim.b * dxi) / s2};
            if (sim.parity == SimilarityFit::kMirrored) p[1] = -p[1];
            if (!inside(p)) continue;
            // On a wide field a plain similarity holds only near the centre; farther out it would
            // predict stars in the wrong places and count them as misses.
            if (wide && !within(p, 0.4 * half_diag)) continue;
            pred.push_back(p);
            pred_vec.push_back(v);
        }
    }

    stage = 4;
    // Predictions near the five hypothesis stars would match by construction and prove nothing, so
    // only the others count: 12 predictions with 5 near leave 7. The comparison guards the
    // unsigned subtraction, and fewer than 5 independent ones are too few to judge by.
    const std::uint64_t n_pred = pred.size();
    const std::uint64_t near = verify::count_near(pred, hypothesis.pixels, sigma0);
    const std::uint64_t n_indep = n_pred > near ? n_pred - near : 0;
    if (n_indep < 5) return std::nullopt;

    stage = 5;
    // Built once over all detections and used again by the scorings of the refinement rounds, the
    // lens fit and the final scoring.
    const verify::CellHash cells = verify::build_cell_hash(detections, detections.size(), std::max(4 * sigma0, 8.0));
    const verify::MatchScore gate = verify::log_odds(pred, detections, cells, sigma0, area, pattern);
    const std::uint64_t n_pairs = gate.matches.size();
    // Two fifths of the independent predictions, held between 5 and min_matches. With min_matches
    // 8, 30 predictions ask for 8 matches and 10 predictions for 5. The same number is the floor
    // of the rounds below.
    const std::uint64_t need = std::max<std::uint64_t>(std::min<std::uint64_t>(2 * n_indep / 5, verify.min_matches), 5);
    if (n_pairs > 5 && debug_enabled())
        fmt::print(stderr, "[SORVENNA]   hyp(uw={}): fov {:.2f} n_pred {} n_indep {} pairs {} lo {:.1f} (need {}/{:.0f})\n",
                   wide, o, n_pred, n_indep, n_pairs, gate.log_odds, need, verify.min_log_odds);
    // Both gates have to hold: enough pairs, and odds that make chance an unlikely explanation of
    // them.
    if (n_pairs < need || gate.log_odds < verify.min_log_odds) return std::nullopt;

    // pred_vec was filled in step with pred, and the match numbers refer to both; a change to one
    // list alone would pair detections with the wrong stars.
    verify::PairLists pairs = verify::gather_pairs(detections, gate.matches, pred_vec);
    auto first = fitwcs::fit_tan(pairs.pixels, pairs.vectors, centre_px, half_diag, c);
    if (!first) return std::nullopt;
    fitwcs::TanFrame model = *first;

    // Refinement over widening circles.
    struct Round {
        // `factor` limits a round to a circle of that many half diagonals about the frame centre,
        // `sigma` is its matching tolerance in pixels.
        double factor, sigma;
    };
    std::vector<Round> rounds;
    if (wide) {
        // The circle grows because the first model is trusted only near the centre: each refit
        // with its radial terms carries the prediction a little farther out. The last circle comes
        // twice, so that the final fit uses pairs matched by a model that already covered the
        // whole frame.
        const double s = std::max(1.2 * sigma0, 2.0);
        for (double fct : {0.45, 0.65, 0.85, 1.0, 1.0}) rounds.push_back({fct, s});
    } else {
        // A narrow field is matched over the whole frame at once and only the tolerance tightens:
        // with sigma0 = 4 the two rounds use 3.2 and 2.2 px. The floor of 1.2 px keeps ordinary
        // centroid noise inside.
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
        // Leaving the loop here keeps the model and pairs of the last good round, so a round that
        // loses its matches cannot spoil the fit.
        if (score.matches.size() < need) break;
        auto next_pairs = verify::gather_pairs(detections, score.matches, pred_vec);
        auto next = fitwcs::fit_tan(next_pairs.pixels, next_pairs.vectors, centre_px, half_diag, model.t);
        if (!next) break;
        fitwcs::fit_radial(*next, next_pairs.pixels, next_pairs.vectors);
        // Model and pairs are replaced together, because the SIP fit, the residuals and the warp
        // below assume that the pairs belong to this model.
        model = *next;
        pairs = std::move(next_pairs);
    }

    TierResult out;
    // When the lens fit succeeds it replaces the TAN model from here on, and the pairs are
    // gathered anew from its own matches, so that the figures reported describe the model
    // returned.
    if (wide && !verify.no_fisheye) {
        if (auto lens = fisheye::refine_rounds(model, pairs.pixels.size(), star_vectors, detections, cells, w, h,
                                               std::max(1.2 * sigma0, 2.0), area, need)) {
            out.fisheye = lens->model;
            pairs = verify::gather_pairs(detections, lens->matches, lens->stars);
        }
    }

    if (out.fisheye) {
        out.rms_arcsec = fisheye::rms_arcsec(*out.fisheye, pairs.pixels, pairs.vectors);
    } else {
        // The SIP for export is fitted to all pairs; the one for the model is the same only if the
        // validation keeps it. Fisheye results get neither.
        out.export_sip = fitwcs::fit_sip(model, pairs.pixels, pairs.vectors, 3);
        out.model_sip = fitwcs::keep_sip_if_validated(out.export_sip, model, pairs.pixels, pairs.vectors, 3);
        out.rms_arcsec = rms_arcsec(model, pairs.pixels, pairs.vectors);
    }
    out.n_matches = pairs.pixels.size();

    // Scores the final model over the whole frame with the first tolerance and without the star
    // limit. A refinement that wandered onto chance matches shows here as low odds, which
    // lookup_step tests.
    pred.clear();
    for (const auto& v : star_vectors) {
        const auto p = out.fisheye ? fisheye_project(*out.fisheye, v) : model.project(v);
        if (p && inside(*p)) pred.push_back(*p);
    }
    out.n_predicted = pred.size();
    out.log_odds = verify::log_odds(pred, detections, cells, sigma0, area, pattern).log_odds;

    if (out.fisheye) {
        // On the axis one pixel of a fisheye spans 1/f radians, so q is the RMS in pixels. More
        // than 12 px always rejects the model, more than 4 px only when the odds are negative as
        // well.
        const double scale = (1 / out.fisheye->f) / kArcsecToRad;
        const double q = out.rms_arcsec / std::max(scale, 1e-9);
        if (!std::isfinite(q) || (q > 4 && (out.log_odds < 0 || q > 12))) return std::nullopt;
    }

    // The warp is fitted to what the chosen model leaves between its projections and the
    // detections, and the edge ratio is measured with that warp applied.
    const auto projected = fitwcs::project_to_pixels(pairs.vectors, out.fisheye, model);
    out.warp = holdout_warp(projected, pairs.pixels, w, h,
                            !out.fisheye && fitwcs::diagonal_field_deg(model) < fitwcs::kWideFieldDeg);
    const auto displaced = warp::displace_points(projected, out.warp);
    std::tie(out.edge_ratio, out.edge_resid_px) = edge_centre_ratio(pairs.pixels, displaced, w, h);

    // The TAN frame is filled in either way; for a lens it is derived from the fisheye, so
    // solution_from can read a centre, scale and rotation from every result.
    out.tan = out.fisheye ? fitwcs::TanFrame::from_fisheye(*out.fisheye, half_diag) : model;
    return out;
}

namespace {

constexpr double kRadToDeg = 57.29577951308232;

// Non-finite numbers in refusal texts read NaN, inf and -inf.
std::string non_finite_text(double v) {
    if (std::isnan(v)) return "NaN";
    return v > 0 ? "inf" : "-inf";
}

// Shortest text that reads back to the same value.
std::string shortest(double v) {
    if (!std::isfinite(v)) return non_finite_text(v);
    // The shortest form of a double needs at most 24 characters, so the conversion cannot run out
    // of room.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Fixed point with n decimals.
std::string fixed(double v, int n) {
    if (!std::isfinite(v)) return non_finite_text(v);
    return fmt::format("{:.{}f}", v, n);
}

// Shared by the three sanity checks, which run it over a table of labelled values before other
// tests: a NaN would slip through comparisons such as s_az <= 0.
std::unexpected<std::string> not_finite(std::string_view label, double v) {
    return std::unexpected(fmt::format(
        "refused: {} is {}, which is not a finite number - the fit did not converge to a describable "
        "camera model",
        label, shortest(v)));
}

}  // namespace

// Accepts a cylinder only if its numbers are finite, its scales positive, its azimuth at most one
// turn, its altitudes between the poles, its axes a perpendicular unit basis, and its altitude law
// rising over the range it claims. The first broken rule gives the refusal text.
std::expected<void, std::string> cylinder_sanity(const cylinder::CylinderModel& m) {
    const std::pair<const char*, double> values[] = {
        {"cylinder azimuth scale", m.s_az},
        {"cylinder altitude scale", m.s_alt},
        {"cylinder altitude law cubic term", m.c3},
        {"cylinder altitude law quintic term", m.c5},
        {"cylinder azimuth domain min", m.az_min},
        {"cylinder azimuth domain max", m.az_max},
        {"cylinder altitude domain min", m.alt_min},
        {"cylinder altitude domain max", m.alt_max},
    };
    for (const auto& [label, v] : values)
        if (!std::isfinite(v)) return not_finite(label, v);
    if (m.s_az <= 0 || m.s_alt <= 0)
        return std::unexpected(fmt::format(
            "refused: cylinder scales {}/{} rad/px are not both positive - a pixel cannot subtend zero or "
            "negative angle",
            fixed(m.s_az, 6), fixed(m.s_alt, 6)));
    // The limit is 2 pi plus 1e-9, so a full panorama whose span was rounded up slightly still
    // passes.
    const double span = m.az_max - m.az_min;
    if (span <= 0 || span > 6.283185308179586)
        return std::unexpected(fmt::format(
            "refused: cylinder azimuth domain spans {} deg - a panorama can hold at most one full 360 deg "
            "turn before repeating the same sky as a phantom",
            fixed(span * kRadToDeg, 1)));
    constexpr double kPole = std::numbers::pi / 2 + 1e-9;
    if (!(m.alt_min < m.alt_max && m.alt_min >= -kPole && m.alt_max <= kPole))
        return std::unexpected(fmt::format(
            "refused: cylinder altitude domain [{}, {}] deg lies outside the poles - altitude is a latitude "
            "and cannot exceed ±90 deg",
            fixed(m.alt_min * kRadToDeg, 1), fixed(m.alt_max * kRadToDeg, 1)));
    // u is the largest departure of an axis from unit length, o the largest cosine between two
    // axes. Both may reach 1e-6; written as a negated test, a NaN fails.
    const double u = std::max({std::fabs(norm3(m.pole) - 1), std::fabs(norm3(m.n) - 1),
                               std::fabs(norm3(m.e) - 1)});
    const double o = std::max({std::fabs(dot3(m.pole, m.n)), std::fabs(dot3(m.pole, m.e)),
                               std::fabs(dot3(m.n, m.e))});
    if (!(std::isfinite(u) && std::isfinite(o) && u <= 1e-6 && o <= 1e-6))
        return std::unexpected(fmt::format(
            "refused: the cylinder basis departs from a rotation by {} (unit) / {} (orthogonality) - "
            "azimuth and altitude read through a non-rotation are not coordinates on any sphere",
            fixed(u, 2), fixed(o, 2)));
    // Walks the altitude in steps of 0.01 rad and takes the first one where the slope of a +
    // c3*a^3 + c5*a^5 has dropped to 0.05 as the fold. With c3 = -0.2 and c5 = 0 the slope is 1 -
    // 0.6*a^2, which gives 0.0625 at 1.25 and 0.047 at 1.26, so the fold is at 1.26 rad or 72.2
    // degrees. A law without a fold keeps the pole as its limit.
    double fold = std::numbers::pi / 2;
    for (int k = 0;; ++k) {
        const double a = k * 0.01;
        if (a > std::numbers::pi / 2) break;
        const double a2 = a * a;
        if (1 + 3 * m.c3 * a2 + 5 * m.c5 * a2 * a2 <= 0.05) {
            fold = a;
            break;
        }
    }
    // The slope depends on the square of the altitude, so the law behaves alike above and below
    // the horizon and only the larger absolute limit matters.
    const double reach = std::max(std::fabs(m.alt_min), std::fabs(m.alt_max));
    if (fold >= reach) return {};
    return std::unexpected(fmt::format(
        "refused: the cylinder altitude law (c3 {}, c5 {}) folds at {} deg but the solution claims "
        "altitudes out to {} deg - past the fold two sky altitudes are rendered to one image row, so one "
        "of them is a phantom of the other",
        fixed(m.c3, 4), fixed(m.c5, 4), fixed(fold * kRadToDeg, 1), fixed(reach * kRadToDeg, 1)));
}

// Accepts a lens only if its focal length is positive, its domain lies above 0 and at most pi from
// the axis, and its radial law rises all the way to the end of that domain. A falling stretch
// would put two sky angles on one radius and leave the inverse ambiguous.
std::expected<void, std::string> fisheye_sanity(const fisheye::FisheyeModel& m) {
    const std::pair<const char*, double> values[] = {
        {"fisheye focal length", m.f},
        {"fisheye validity domain", m.tm},
        {"fisheye theta^3 coefficient", m.a3},
        {"fisheye theta^5 coefficient", m.a5},
    };
    for (const auto& [label, v] : values)
        if (!std::isfinite(v)) return not_finite(label, v);
    if (m.f <= 0)
        return std::unexpected(fmt::format(
            "refused: fisheye focal length {} px is not positive - a lens cannot map the sky onto a sensor "
            "through a zero or negative focal length",
            fixed(m.f, 4)));
    if (m.tm <= 0)
        return std::unexpected(fmt::format(
            "refused: the fisheye model is valid {} rad from its own optical axis, which is no sky at all - "
            "the fit covers none of the frame it was fitted to",
            fixed(m.tm, 4)));
    if (m.tm > std::numbers::pi)
        return std::unexpected(fmt::format(
            "refused: the fisheye model claims validity {} deg from its optical axis, past the {:.0f} deg "
            "antipode - no direction on the sphere lies further than that from any other, so the domain "
            "describes sky that does not exist",
            fixed(m.tm * kRadToDeg, 1), 180.0));
    // Relative slope of the radial law as a function of u = t^2.
    auto slope = [&](double u) { return 1 + 3 * m.a3 * u + 5 * m.a5 * u * u; };
    const double u_max = m.tm * m.tm;
    // Starts at 1, the slope on the axis, which covers the inner end of the domain.
    double lowest = 1.0;
    auto consider = [&](double g) {
        if (!std::isnan(g)) lowest = std::min(lowest, g);
    };
    consider(slope(u_max));
    // Only an upward parabola has its minimum at the vertex; otherwise the smaller of the two ends
    // is the lowest. For a3 = -0.1 and a5 = 0.01 the vertex is at u = 3 with a slope of 1 - 0.9 +
    // 0.45 = 0.55, and it counts when tm^2 is above 3.
    if (m.a5 > 0) {
        const double u_star = -3 * m.a3 / (10 * m.a5);
        if (u_star > 0 && u_star < u_max) consider(slope(u_star));
    }
    if (std::isfinite(lowest) && lowest > 0) return {};
    return std::unexpected(fmt::format(
        "refused: the fisheye radial map folds back inside its own validity domain - dr/dtheta falls to {} "
        "of the on-axis rate somewhere before {} deg off axis (a3 {}, a5 {}). Past a fold two sky angles "
        "share one pixel radius, the inverse has two roots, and sky from behind the camera is projected "
        "into the frame",
        fixed(lowest, 4), fixed(m.tm * kRadToDeg, 1), fixed(m.a3, 6), fixed(m.a5, 6)));
}

// Last test before a solution is handed out: finite numbers, a possible declination, a frame with
// area, a positive scale, the rules of the model family, an invertible CD matrix, a round trip
// through five probe pixels, and a residual smaller than the frame. The order matters, since later
// steps divide by the determinant and the scale that earlier ones have checked.
std::expected<void, std::string> Solution::sanity_check() const {
    const std::pair<const char*, double> values[] = {
        {"RA", crval[0]},        {"Dec", crval[1]},       {"plate scale", scale_arcsec_px},
        {"residual RMS", rms_arcsec}, {"CD1_1", cd[0][0]}, {"CD1_2", cd[0][1]},
        {"CD2_1", cd[1][0]},     {"CD2_2", cd[1][1]},     {"CRPIX1", crpix[0]},
        {"CRPIX2", crpix[1]},
    };
    for (const auto& [label, v] : values)
        if (!std::isfinite(v)) return not_finite(label, v);
    if (std::fabs(crval[1]) > 90)
        return std::unexpected(fmt::format(
            "refused: reference declination {} deg lies off the sphere - declination is a latitude and "
            "cannot exceed ±90 deg",
            fixed(crval[1], 4)));
    if (width == 0 || height == 0)
        return std::unexpected(fmt::format("refused: frame geometry {}x{} px has no area", width, height));
    if (scale_arcsec_px <= 0)
        return std::unexpected(fmt::format(
            "refused: plate scale {}\"/px is not positive - a pixel cannot subtend zero or negative angle",
            fixed(scale_arcsec_px, 6)));

    // A cylinder takes precedence over a fisheye, and only a solution with neither is held to the
    // flat-field limit of 180 degrees.
    if (cylinder) {
        if (auto r = cylinder_sanity(*cylinder); !r) return r;
    } else if (fisheye) {
        if (auto r = fisheye_sanity(*fisheye); !r) return r;
    } else {
        // Plain scale times side, in degrees: 6000 px at 120 arcseconds per pixel claim 200
        // degrees and are refused. The longer side is the one named in the message.
        const double fw = scale_arcsec_px * double(width) / 3600;
        const double fh = scale_arcsec_px * double(height) / 3600;
        if (fw >= 180 || fh >= 180) {
            const bool wide = fw >= fh;
            return std::unexpected(fmt::format(
                "refused: implied field {} deg x {} deg ({} x {} px at {}\"/px) exceeds the 180 deg "
                "hemisphere limit - the frame {} alone claims {}° across {} px, and no two directions on "
                "the sky are more than 180° apart. This frame is fisheye/ultra-wide class; neither the "
                "gnomonic (TAN) model nor its zenithal-equidistant (ARC) fallback can publish it honestly, "
                "so it is refused rather than reported as solved",
                fixed(fw, 1), fixed(fh, 1), width, height, fixed(scale_arcsec_px, 3),
                wide ? "width" : "height", fixed(wide ? fw : fh, 1), wide ? width : height));
        }
    }

    const double det = cd[0][0] * cd[1][1] - cd[0][1] * cd[1][0];
    if (det == 0 || !std::isfinite(det))
        return std::unexpected(fmt::format(
            "refused: the CD matrix is singular (determinant {} deg²/px²) - it maps the whole frame onto a "
            "line and has no inverse, so no pixel has a well-defined sky position",
            fixed(det, 3)));
    // Inverts the matrix and multiplies it back. For a nearly singular matrix rounding spoils the
    // product, so its distance from the identity measures how far the pixel mapping can be undone.
    const double i11 = cd[1][1] / det, i12 = -cd[0][1] / det, i21 = -cd[1][0] / det, i22 = cd[0][0] / det;
    const double p11 = cd[0][0] * i11 + cd[0][1] * i21, p12 = cd[0][0] * i12 + cd[0][1] * i22;
    const double p21 = cd[1][0] * i11 + cd[1][1] * i21, p22 = cd[1][0] * i12 + cd[1][1] * i22;
    const double dev = std::max({std::fabs(p11 - 1), std::fabs(p12), std::fabs(p21), std::fabs(p22 - 1)});
    if (!(dev <= 1e-6))
        return std::unexpected(fmt::format(
            "refused: the CD matrix is numerically non-invertible - CD·CD⁻¹ departs from the identity by "
            "{}, so the pixel↔sky mapping is not reversible at the precision it is published to",
            fixed(dev, 3)));

    // The squares are formed in 128 bits, because in 64 bits they would wrap for sides of 2^32
    // pixels or more.
    const unsigned __int128 w2 = (unsigned __int128)width * width + (unsigned __int128)height * height;
    const double diag = std::sqrt(double(w2));
    const double xr = double(width) - 1, yb = double(height) - 1;
    // The four corner pixels and, at index 4, the middle of the frame; the loop treats that last
    // one more strictly.
    const std::array<Pixel, 5> probes{{{0, 0}, {xr, 0}, {0, yb}, {xr, yb}, {xr / 2, yb / 2}}};
    for (std::size_t k = 0; k < probes.size(); ++k) {
        const auto [x, y] = probes[k];
        const auto [ra, dec] = pixel_to_sky(x, y);
        if (!std::isfinite(ra) || !std::isfinite(dec))
            return std::unexpected(fmt::format(
                "refused: pixel ({}, {}) maps to no sky position (RA {}, Dec {}) — the accepted model "
                "produces a non-number inside its own frame",
                fixed(x, 0), fixed(y, 0), shortest(ra), shortest(dec)));
        const auto q = sky_to_pixel(ra, dec);
        if (q) {
            // The round trip only has to come back within one frame diagonal. That is loose on
            // purpose-built precision but finds a forward and an inverse mapping that disagree
            // altogether.
            const double d = std::hypot((*q)[0] - x, (*q)[1] - y);
            if (!std::isfinite(d) || d >= diag)
                return std::unexpected(fmt::format(
                    "refused: the mapping is not self-consistent - pixel ({}, {}) projects to the sky and "
                    "back to ({}, {}), {} px away, further than the {} px frame diagonal. Forward and "
                    "inverse describe different cameras",
                    fixed(x, 0), fixed(y, 0), fixed((*q)[0], 0), fixed((*q)[1], 0), fixed(d, 0),
                    fixed(diag, 0)));
        } else if (k == 4) {
            // A corner may lack an inverse, for instance where the model's domain ends before it,
            // but the centre has to map both ways.
            return std::unexpected(fmt::format(
                "refused: the frame centre ({}, {}) has a sky position the solution cannot project back — "
                "the model is undefined at its own reference point, so nothing in the frame has a "
                "trustworthy position",
                fixed(x, 0), fixed(y, 0)));
        }
    }

    // The residual has to stay below the half diagonal: on a frame with a 5000 px diagonal at 2
    // arcseconds per pixel, an RMS of 5000 arcseconds is 2500 px and is refused.
    const double rms_px = rms_arcsec / scale_arcsec_px;
    if (!std::isfinite(rms_px) || rms_px >= diag / 2)
        return std::unexpected(fmt::format(
            "refused: residual RMS {}\" is {} px at the claimed {}\"/px scale, which is not smaller than the "
            "{} px half-diagonal of the frame — a residual that size is inconsistent with the scale it is "
            "quoted against and locates nothing",
            fixed(rms_arcsec, 1), fixed(rms_px, 0), fixed(scale_arcsec_px, 3), fixed(diag / 2, 0)));
    return {};
}

}  // namespace sorvenna::solver

// ---- Index lookup step, tier search, solve entry and tier workers ----

namespace sorvenna::solver {

namespace {

constexpr double kRadPerArcsec = 4.84813681109536e-6;
constexpr double kDegPerRad = 57.29577951308232;
constexpr double kHalfTurn = 3.141592653589793;  // pi

// Full angle across the diagonal under a tangent projection, in degrees. At 60 arcseconds per
// pixel and 6000 px, half the diagonal is 0.873 in the plane, so the field is 2 * atan(0.873) =
// 82.2 degrees and not the 100 that a linear product would give.
double fov_of_scale(double scale, double diagonal) {
    return 2.0 * std::atan(scale * (diagonal / 2.0) * (kHalfTurn / 180.0) / 3600.0) * kDegPerRad;
}

// Whether the five stars of one pattern can stand for the five detections
// one to one: allowed[j] has bit k set when star j may stand for detection k.
bool one_to_one(const std::array<unsigned, 5>& allowed, std::size_t j = 0, unsigned used = 0) {
    // Tries the free detections for star j and goes on to star j + 1, with `used` holding those
    // already given away. If stars 0 and 1 are both allowed detection 0 only, no assignment exists
    // and the answer is false. With five stars there are at most 120 complete assignments.
    if (j == 5) return true;
    for (unsigned k = 0; k < 5; ++k)
        if ((allowed[j] >> k & 1u) && !(used >> k & 1u) && one_to_one(allowed, j + 1, used | 1u << k)) return true;
    return false;
}

// Looks at the model of a newly accepted worse-ranked tier (once per rank):
// when the tier's own catalogue stars confirm it, either the tier gives up
// (its field range excludes the model's field) or its asterisms are screened.
void refresh_guide(const LookupContext& ctx, AcceptedModelGuide& g) {
    // An exclusive search needs no guide: there another tier's acceptance already stops the worker
    // in should_bail.
    if (!ctx.results || ctx.exclusive) return;
    const std::uint64_t best = ctx.best_rank.load();
    // Does nothing without an acceptance, for a rank at or above its own place, or for a rank
    // already looked at. Those calls cost little more than an atomic read, which allows the stop
    // test to run for every tree hit.
    if (best == kNoRank || best <= ctx.rank || best == g.rank_seen) return;
    fitwcs::TanFrame model;
    double rms_arcsec = 0;
    bool found = false, lens = false;
    {
        // The list grows from other threads, so the fields needed are copied out under the lock
        // and the slow work below runs without it.
        std::lock_guard lk(ctx.results->lock);
        for (const TierResult& r : ctx.results->list)
            if (r.rank == best) {
                model = r.tan;
                rms_arcsec = r.rms_arcsec;
                lens = r.fisheye.has_value();
                found = true;
                break;
            }
    }
    if (!found) return;  // lowered, not yet appended: looked at again at the next stop test
    // Replacing the guide also destroys its former pattern screen, whose destructor cancels and
    // joins the thread. The rank is noted before the tests below, so a model that fails them is
    // not examined again.
    g = AcceptedModelGuide{};
    g.rank_seen = best;
    const double det = model.cd[0][0] * model.cd[1][1] - model.cd[0][1] * model.cd[1][0];
    const double scale = std::sqrt(std::fabs(det));  // rad/px
    const double rms_px = rms_arcsec * kRadPerArcsec / scale;
    // A fisheye result carries only a derived TAN frame, whose predictions are not good enough to
    // reject asterisms by; the guide then stays without a screen.
    if (lens || !(scale > 0) || !std::isfinite(rms_px)) return;

    const double w = ctx.width, h = ctx.height, sigma = ctx.verify.sigma_px;
    const double half = ctx.diagonal / 2;
    std::vector<index_format::CatalogHit> cat;
    // The cone is the half field with 30 percent to spare, capped before the tangent plane ends.
    // The stars come from this worker's own tier, so the confirmation does not rest on the tier
    // that found the model.
    index_format::IndexTier::cone_stars(ctx.tier, model.t, std::min(1.3 * std::atan(scale * half) + 0.01, 1.4),
                                        ctx.years, cat);
    std::stable_sort(cat.begin(), cat.end(), [](const auto& a, const auto& b) { return numeric::total_less(a.mag, b.mag); });
    std::vector<Pixel> pred;
    pred.reserve(cat.size());
    for (const auto& c : cat) {
        const auto p = model.project({c.x, c.y, c.z});
        if (p && (*p)[0] >= -2 * sigma && (*p)[0] <= w + 2 * sigma && (*p)[1] >= -2 * sigma &&
            (*p)[1] <= h + 2 * sigma)
            pred.push_back(*p);
    }
    // Confirmation: the brightest predictions, scored as a hypothesis check
    // scores its final model.
    const std::size_t n_score = std::min<std::size_t>(pred.size(), ctx.verify.star_limit);
    const verify::CellHash cells = verify::build_cell_hash(ctx.stars, ctx.stars.size(), std::max(4 * sigma, 8.0));
    const verify::MatchScore score =
        verify::log_odds(std::span<const Pixel>(pred.data(), n_score), ctx.stars, cells, sigma, w * h);
    // A model that this tier's stars do not confirm must not steer the search, so the guide is
    // left off and asterisms pass unscreened.
    if (!(score.log_odds >= ctx.verify.min_log_odds) || score.matches.size() < ctx.verify.min_matches) return;

    const double tier_fov = ctx.tier.desc.fov_deg;
    const double field = fov_of_scale(scale / kRadPerArcsec, ctx.diagonal);
    // The passes accept fields 1.8 times beyond the tier's range; another 1.15 allows for errors
    // in the model. A tier of 2 to 4 degrees gives up when the field is above 8.28 or below 0.97
    // degrees. Tiers of 12 degrees and more never give up here.
    if (tier_fov < 12.0 && (field > ctx.tier.desc.fov_max_deg * 1.8 * 1.15 || field < ctx.tier.desc.fov_min_deg / 1.8 / 1.15)) {
        g.give_up = true;
        return;
    }
    // A code within the largest tolerance of the passes leaves each point of
    // the asterism within about tolerance x its size of the pattern's star;
    // the screen allows three times that, plus the detection and model errors.
    g.reach_px = 3 * sigma + 2 * rms_px;
    // 2.6 is the largest tolerance factor in kFirstPasses and kLadder. With a code_tol of 0.01
    // this gives 0.078, so an asterism 500 px across adds 39 px to the fixed reach.
    g.per_length = 3 * 2.6 * double(ctx.tier.desc.code_tol);
    // 0.92 is the largest separation, in diagonals, of the ladder rows.
    const double radius = g.reach_px + g.per_length * 0.92 * ctx.diagonal;
    // Cells no smaller than the radius guarantee that a prediction within it lies in the
    // detection's cell or one of its eight neighbours.
    const double cell = std::max(radius, 8.0);
    const std::size_t nx = std::size_t((w + 4 * sigma) / cell) + 1, ny = std::size_t((h + 4 * sigma) / cell) + 1;
    std::vector<std::vector<std::uint32_t>> grid(nx * ny);
    auto cell_of = [&](double v) { return std::size_t(std::max(0.0, (v + 2 * sigma) / cell)); };
    for (std::uint32_t k = 0; k < pred.size(); ++k)
        grid[std::min(cell_of(pred[k][1]), ny - 1) * nx + std::min(cell_of(pred[k][0]), nx - 1)].push_back(k);
    // Distance from each detection to its nearest prediction. Infinity stands for none within the
    // radius and makes guide_admits turn down every asterism that uses the detection.
    g.near.assign(ctx.stars.size(), std::numeric_limits<float>::infinity());
    for (std::size_t i = 0; i < ctx.stars.size(); ++i) {
        const auto& d = ctx.stars[i];
        const std::size_t cx = std::min(cell_of(d.x), nx - 1), cy = std::min(cell_of(d.y), ny - 1);
        double best_d = std::numeric_limits<double>::infinity();
        for (std::size_t gy = cy > 0 ? cy - 1 : 0; gy <= std::min(cy + 1, ny - 1); ++gy)
            for (std::size_t gx = cx > 0 ? cx - 1 : 0; gx <= std::min(cx + 1, nx - 1); ++gx)
                for (std::uint32_t k : grid[gy * nx + gx])
                    best_d = std::min(best_d, std::hypot(pred[k][0] - d.x, pred[k][1] - d.y));
        if (best_d <= radius) g.near[i] = float(best_d);
    }
    // Two stars of an asterism are at most a frame diagonal apart.
    g.patterns = std::make_unique<PatternScreenJob>(ctx.tier, ctx.stars, model, scale,
                                                    g.reach_px + g.per_length * ctx.diagonal, w, h, ctx.years);
    // Index codes are taken in the (east, north) tangent plane: a model that
    // keeps the pixel axes' handedness (positive CD determinant) is found
    // through the image as seen, a mirroring one through the mirror image.
    g.mirror = det < 0 ? 1 : 0;
    // Set last, so that each earlier return leaves the screen off.
    g.screen = true;
}

// Whether the screen lets an asterism (five detection numbers) through.
bool guide_admits(const AcceptedModelGuide& g, std::span<const detect::DetectedStar> stars,
                  const std::array<std::uint64_t, 5>& ast) {
    // The allowed miss grows with the asterism, because a code tolerance is relative to size: the
    // largest distance between two of its stars sets the radius.
    double size = 0;
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j) {
            const auto& p = stars[std::size_t(ast[i])];
            const auto& q = stars[std::size_t(ast[j])];
            size = std::max(size, std::hypot(p.x - q.x, p.y - q.y));
        }
    const double r = g.reach_px + g.per_length * size;
    // A cheap first test: one detection without a predicted star near enough settles the matter
    // before the pattern sets are touched.
    for (auto k : ast)
        if (!(double(g.near[std::size_t(k)]) <= r)) return false;
    // The sets are built on another thread. Until they are ready, or if they were never built, the
    // distance test alone decides and the asterism is let through.
    const PatternScreen* screen = g.patterns ? g.patterns->ready() : nullptr;
    if (!screen) return true;
    // A pattern with a star near each of the five, then one whose stars can
    // stand for them one to one within this asterism's radius.
    for (std::size_t word = 0; word < screen->words; ++word) {
        // Each detection has a bit set of the patterns with a star near it. The intersection of
        // five such sets, 64 patterns at a time, leaves those that could explain the whole
        // asterism.
        std::uint64_t common = ~std::uint64_t(0);
        for (auto k : ast) common &= screen->det_patterns[std::size_t(k) * screen->words + word];
        while (common) {
            const std::size_t f = word * 64 + std::size_t(std::countr_zero(common));
            // Clears the lowest set bit, which countr_zero has just located, so the loop visits
            // each candidate once.
            common &= common - 1;
            // The sets were built with one large radius, so the distances are tested again with
            // this asterism's own radius, and the stars must then fit the detections one to one.
            std::array<unsigned, 5> allowed{};
            for (int j = 0; j < 5; ++j)
                for (unsigned k = 0; k < 5; ++k) {
                    const auto& d = stars[std::size_t(ast[k])];
                    const auto& p = screen->pattern_pixels[f][std::size_t(j)];
                    if (std::hypot(p[0] - d.x, p[1] - d.y) <= r) allowed[std::size_t(j)] |= 1u << k;
                }
            if (one_to_one(allowed)) return true;
        }
    }
    return false;
}

// The stop test of a lookup pass.
bool pass_should_stop(const LookupContext& ctx, const PassParams& pass, AcceptedModelGuide& guide) {
    // The order goes from cheap to costly, and the guide is refreshed only for a worker that will
    // go on. A caller that sees Stopped can tell giving up from being outranked by guide.give_up.
    if (should_bail(ctx.rank, ctx.best_rank, ctx.exclusive, ctx.deadline)) return true;
    if (pass.stop_on_any_accept && ctx.best_rank.load() != kNoRank) return true;
    refresh_guide(ctx, guide);
    return guide.give_up;
}

// Neighbour positions of one anchor, brightest first.
struct Neighbours {
    std::vector<std::uint64_t> det;
};

// Lists the ways to choose four of n neighbour positions, smallest position sum first, and cuts
// the list at `cap`. Neighbours run brightest first, so bright combinations are tried before faint
// ones: of the 495 choices from 12 neighbours a first pass keeps 100. Equal sums stay in
// lexicographic order.
void enumerate_subsets(std::size_t n, std::uint64_t cap, std::vector<Subset>& out) {
    out.clear();
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = i + 1; j < n; ++j)
            for (std::uint64_t l = j + 1; l < n; ++l)
                for (std::uint64_t m = l + 1; m < n; ++m) out.push_back({i, j, l, m, i + j + l + m});
    sort_subsets(out);
    if (out.size() > cap) out.resize(static_cast<std::size_t>(cap));
}

// Spatial grid of chosen stars for the 3 px exclusion of the star selection.
class ExclusionGrid {
public:
    // Cells are 3 px wide, equal to the exclusion radius, so the cell and its eight neighbours
    // hold every star that could be too close. Exactly 3 px apart is allowed.
    bool too_close(double x, double y) const {
        const std::int64_t cx = cell(x), cy = cell(y);
        for (std::int64_t gx = cx - 1; gx <= cx + 1; ++gx)
            for (std::int64_t gy = cy - 1; gy <= cy + 1; ++gy) {
                auto it = cells_.find(key(gx, gy));
                if (it == cells_.end()) continue;
                for (const auto& p : it->second) {
                    const double dx = p[0] - x, dy = p[1] - y;
                    if (dx * dx + dy * dy < 9.0) return true;
                }
            }
        return false;
    }
    void add(double x, double y) { cells_[key(cell(x), cell(y))].push_back({x, y}); }

private:
    // Rounds down rather than towards zero, so positions slightly outside the frame get cells of
    // their own instead of sharing cell 0.
    static std::int64_t cell(double v) { return static_cast<std::int64_t>(std::floor(v / 3.0)); }
    // Packs both cell numbers into 64 bits; masking y keeps the sign extension of a negative
    // number from spilling into the x half.
    static std::uint64_t key(std::int64_t gx, std::int64_t gy) {
        return (static_cast<std::uint64_t>(gx) << 32) ^ (static_cast<std::uint64_t>(gy) & 0xffffffffu);
    }
    std::unordered_map<std::uint64_t, std::vector<std::array<double, 2>>> cells_;
};

bool cyl_debug_enabled() {
    // The debug output needs the variable to be set to valid UTF-8; other bytes count as unset.
    const char* v = std::getenv("SORVENNA_CYL_DEBUG");
    return v != nullptr && text::is_utf8(v);
}

// The TAN part and radial terms of the frame, and the cards they give with
// the solution's export SIP.
void take_tan_frame(Solution& s, const fitwcs::TanFrame& tan) {
    // The tangent point is the reference sky position. The frame works in radians throughout,
    // while a solution stores degrees and arcseconds, hence the factors here and on the CD matrix.
    const auto [ra, dec] = numeric::vec_to_radec(tan.t[0], tan.t[1], tan.t[2]);
    s.crval = {ra * kDegPerRad, dec * kDegPerRad};
    const double det = tan.cd[0][0] * tan.cd[1][1] - tan.cd[0][1] * tan.cd[1][0];
    s.scale_arcsec_px = std::sqrt(std::fabs(det)) / kRadPerArcsec;
    s.rotation_deg = std::atan2(-tan.cd[0][1], tan.cd[1][1]) * kDegPerRad;
    // The sign of the determinant tells whether the image is mirrored; a determinant of zero
    // counts as positive.
    s.parity = det >= 0 ? 1 : -1;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) s.cd[r][c] = tan.cd[r][c] * kDegPerRad;
    s.crpix = tan.crpix;
    s.k1 = tan.k1;
    s.k2 = tan.k2;
    s.k3 = tan.k3;
    // The cards are written with whatever export_sip the solution holds now, so a caller that
    // brings a new SIP has to store it before the call, as solution_from does.
    s.cards = fitwcs::wcs_cards(tan, s.export_sip);
}

Solution solution_from(const TierResult& win, std::uint64_t width, std::uint64_t height) {
    Solution s;
    s.export_sip = win.export_sip;
    take_tan_frame(s, win.tan);
    // The model carries a SIP only when its hold-out tests confirmed it; the
    // export SIP of the matched stars alone is never taken into the model,
    // however narrow the tier (it extrapolates beyond the stars it was
    // fitted to).
    s.sip = win.model_sip;
    // From here on the fields are copied as the tier reported them; width and height come from the
    // frame given to solve.
    s.fisheye = win.fisheye;
    s.warp = win.warp;
    s.n_matches = win.n_matches;
    s.n_predicted = win.n_predicted;
    s.rms_arcsec = win.rms_arcsec;
    s.log_odds = win.log_odds;
    s.edge_ratio = win.edge_ratio;
    s.edge_resid_px = win.edge_resid_px;
    s.tier_fov_deg = win.fov_deg;
    s.width = width;
    s.height = height;
    // Replaces the TAN cards that take_tan_frame wrote, because a fisheye needs cards of its own.
    if (s.fisheye) s.cards = fitwcs::fisheye_wcs_cards(*s.fisheye);
    return s;
}

// Runs the closing steps of every model family.
void finish_model(Solution& s) {
    // solve calls it again when the panorama seeding gives a cylinder, since the samples, the
    // export SIP and the lookup made before belong to the model that was replaced.
    s.sample_control_grid();
    s.fit_export_sip();
    lookup::build_distortion_lookup(s);
}

[[noreturn]] void internal_failure(const std::string& what) {
    // An exception that left a thread's function would end the process without a word about its
    // cause, so the message is written and flushed before the abort.
    std::fprintf(stderr, "sorvenna: internal error: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

// The patterns of the tier that the model places wholly within `radius` of
// the frame, and per detection the set of those with a star within `radius`
// of it. A pattern star within the radius of a detection lies within the
// frame's farthest corner plus the radius of the model's reference pixel;
// the cone of catalogue stars is taken wider than that for the radial
// terms. Left off when that cone would reach past a hemisphere or the sets
// would be large.
void PatternScreenJob::build(const index_format::TierBlocks& tier, std::span<const detect::DetectedStar> stars,
                             const fitwcs::TanFrame& model, double scale, double radius, double w, double h,
                             double years) {
    // Distance from the model's reference pixel to the farthest corner, which with the radius
    // added bounds how far out a useful star can lie.
    double far = 0;
    for (const double x : {0.0, w})
        for (const double y : {0.0, h}) far = std::max(far, std::hypot(x - model.crpix[0], y - model.crpix[1]));
    const double cone = 1.15 * std::atan(scale * (far + radius)) + 0.01;
    if (!(cone < 1.4)) return;
    std::vector<index_format::CatalogHit> cat;
    index_format::IndexTier::cone_stars(tier, model.t, cone, years, cat);
    // Local numbers of the stars placed near the frame, by tier star number.
    // A bit per tier star keeps the scan of every pattern in the cache.
    const std::size_t n_tier = tier.stars.size();
    // One bit per tier star answers the common question, whether a star is near the frame, without
    // a hash lookup; the map gives the position only for stars that pass.
    std::vector<std::uint64_t> near_frame((n_tier + 63) / 64, 0);
    std::unordered_map<std::uint32_t, std::int32_t> local;
    std::vector<Pixel> placed;
    for (const auto& c : cat) {
        if (c.star >= n_tier) continue;
        const auto p = model.project({c.x, c.y, c.z});
        // The frame is widened by the radius, because a star outside it can still be within reach
        // of a detection near the border.
        if (p && (*p)[0] >= -radius && (*p)[0] <= w + radius && (*p)[1] >= -radius && (*p)[1] <= h + radius) {
            local.emplace(c.star, std::int32_t(placed.size()));
            near_frame[c.star / 64] |= std::uint64_t(1) << (c.star % 64);
            placed.push_back(*p);
        }
    }
    // The bound is checked first, so a pattern that names a star beyond the tier's list is treated
    // as not near instead of reading past the bits.
    auto is_near = [&](std::uint32_t star) {
        return star < n_tier && (near_frame[star / 64] >> (star % 64) & 1u);
    };
    std::vector<std::array<std::int32_t, 5>> members;
    for (std::size_t at = 0; at < tier.patterns.size(); ++at) {
        // The cancel flag is looked at every 65536 patterns, which bounds the time the destructor
        // can spend waiting for the scan.
        if (at % 65536 == 0 && cancel_.load(std::memory_order_relaxed)) return;
        const index_format::PatternRecord& rec = tier.patterns[at];
        // Keeps only patterns with all five stars placed, since an asterism needs a partner for
        // each of its detections.
        if (!is_near(rec.stars[0]) || !is_near(rec.stars[1]) || !is_near(rec.stars[2]) || !is_near(rec.stars[3]) ||
            !is_near(rec.stars[4]))
            continue;
        std::array<std::int32_t, 5> m;
        for (int k = 0; k < 5; ++k) m[k] = local.at(rec.stars[k]);
        members.push_back(m);
    }
    // Rounded up to whole words: 65 patterns need two. Without a single pattern it is zero, and
    // guide_admits then finds nothing to let through.
    const std::size_t words = (members.size() + 63) / 64;
    if (words * stars.size() > (std::size_t(1) << 23)) return;  // 64 MiB of sets

    // Per placed star the patterns it belongs to, then per detection the
    // union over the placed stars within the radius.
    std::vector<std::uint32_t> first(placed.size() + 1, 0), of_star(members.size() * 5);
    for (const auto& m : members)
        for (auto s : m) ++first[std::size_t(s) + 1];
    for (std::size_t s = 0; s < placed.size(); ++s) first[s + 1] += first[s];
    {
        // Write positions are a copy of the starts, because `first` itself is read again below.
        std::vector<std::uint32_t> at(first.begin(), first.end() - 1);
        for (std::uint32_t f = 0; f < members.size(); ++f)
            for (auto s : members[f]) of_star[at[std::size_t(s)]++] = f;
    }
    // Cells of at least the radius: every detection within it of a star
    // lies in the star's cell or one of the eight around it.
    const verify::CellHash cells = verify::build_cell_hash(stars, stars.size(), std::max(radius, 8.0));
    screen_.det_patterns.assign(words * stars.size(), 0);
    for (std::uint32_t s = 0; s < placed.size(); ++s) {
        const std::int64_t cx = cells.key_of(placed[s][0]), cy = cells.key_of(placed[s][1]);
        for (std::int64_t gx = cx - 1; gx <= cx + 1; ++gx)
            for (std::int64_t gy = cy - 1; gy <= cy + 1; ++gy) {
                for (const std::uint32_t i : cells.find(std::int32_t(gx), std::int32_t(gy))) {
                    // The cells only narrow the search; the exact distance decides whether the
                    // detection inherits the patterns of this star.
                    if (!(std::hypot(placed[s][0] - stars[i].x, placed[s][1] - stars[i].y) <= radius)) continue;
                    std::uint64_t* bits = screen_.det_patterns.data() + std::size_t(i) * words;
                    for (std::uint32_t k = first[s]; k < first[s + 1]; ++k)
                        bits[of_star[k] / 64] |= std::uint64_t(1) << (of_star[k] % 64);
                }
            }
    }
    // Pixel positions of each pattern's five stars, kept so that guide_admits can repeat the
    // distance test without projecting again.
    screen_.pattern_pixels.resize(members.size());
    for (std::size_t f = 0; f < members.size(); ++f)
        for (int k = 0; k < 5; ++k) {
            const Pixel& p = placed[std::size_t(members[f][k])];
            screen_.pattern_pixels[f][k] = {p[0], p[1]};
        }
    screen_.words = words;
    // Stored last and with release order: a thread that reads kBuilt with acquire order also sees
    // the finished sets. Everything written to screen_ has to come before it.
    state_.store(kBuilt, std::memory_order_release);
}

PatternScreenJob::PatternScreenJob(const index_format::TierBlocks& tier, std::span<const detect::DetectedStar> stars,
                                   const fitwcs::TanFrame& model, double scale, double radius, double width,
                                   double height, double years) {
    // The model is copied into the thread, since it is a local of the caller. `tier` and `stars`
    // are views, so the arrays behind them have to outlive the job, and the job must not be moved
    // while the thread holds `this`.
    thread_ = std::thread([this, tier, stars, model, scale, radius, width, height, years] {
        build(tier, stars, model, scale, radius, width, height, years);
        // Changes the state only if it is still kBuilding, which means that build returned early.
        // A finished screen keeps its kBuilt.
        int building = kBuilding;
        state_.compare_exchange_strong(building, kNone, std::memory_order_release);
    });
}

PatternScreenJob::~PatternScreenJob() {
    // The flag goes up before the join, so an unfinished pattern scan ends early instead of being
    // waited out.
    cancel_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
}

const PatternScreen* PatternScreenJob::wait() {
    // Joining makes the outcome final: the result is then the finished screen or nothing.
    if (thread_.joinable()) thread_.join();
    return ready();
}

std::size_t AsterismKeyHash::operator()(const AsterismKey& key) const noexcept {
    // Mixes the five numbers by xor and multiply and folds high bits down at the end. lookup_step
    // sorts the key first, so the same five detections hash alike whichever of them was the
    // anchor.
    std::uint64_t h = 1469598103934665603ull;
    for (auto v : key) h = (h ^ v) * 1099511628211ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

std::optional<float> tried_get(const TriedMap& map, const AsterismKey& key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// Overwrites an earlier entry. lookup_step writes only after finding no entry or a smaller
// tolerance, so the map holds the largest tolerance each asterism was tried with.
void tried_put(TriedMap& map, const AsterismKey& key, float tol) { map[key] = tol; }

void sort_subsets(std::vector<Subset>& subsets) {
    // The stable sort keeps equal sums in the order they were enumerated, which makes the cut in
    // enumerate_subsets the same on every run.
    std::stable_sort(subsets.begin(), subsets.end(),
                     [](const Subset& a, const Subset& b) { return a.key < b.key; });
}

// Runs one pass: each of the first max_stars detections in `order` is an anchor, four of its
// neighbours complete an asterism, and its codes are looked up in the tier's patterns. Hits whose
// scale fits the pass go to check_lookup_hypothesis. The pass ends at the first accepted model, at
// a stop test, or when the anchors run out. `scratch` carries the tried asterisms and the guide
// from pass to pass.
PassResult lookup_step(const LookupContext& ctx, std::span<const std::uint64_t> order,
                       const PassParams& pass, SearchStats& stats, LookupScratch& scratch) {
    const std::size_t n_anchor =
        static_cast<std::size_t>(std::min<std::uint64_t>(pass.max_stars, order.size()));
    if (n_anchor < 5) return {PassOutcome::Exhausted, std::nullopt};
    const auto& patterns = ctx.tier.patterns;
    const auto& tier_stars = ctx.tier.stars;
    const float tol = pass.tolerance;
    std::vector<std::uint64_t> nb;
    std::vector<Subset> subsets;
    nb.reserve(static_cast<std::size_t>(pass.max_neighbours));

    for (std::size_t a = 0; a < n_anchor; ++a) {
        if (pass_should_stop(ctx, pass, scratch.guide)) return {PassOutcome::Stopped, std::nullopt};
        const std::uint64_t d = order[a];
        const auto& sd = ctx.stars[static_cast<std::size_t>(d)];
        nb.clear();
        // Neighbours are taken in the order of the list, so the first max_neighbours are the
        // brightest within the separation limits and not the nearest.
        for (std::size_t e = 0; e < n_anchor && nb.size() < pass.max_neighbours; ++e) {
            const std::uint64_t o = order[e];
            if (o == d) continue;
            const auto& so = ctx.stars[static_cast<std::size_t>(o)];
            const double dist = std::hypot(so.x - sd.x, so.y - sd.y);
            if (dist >= pass.min_sep_px && dist <= pass.max_sep_px) nb.push_back(o);
        }
        // An asterism needs four stars besides its anchor.
        if (nb.size() < 4) continue;
        enumerate_subsets(nb.size(), pass.max_subsets, subsets);

        for (const Subset& sub : subsets) {
            ++stats.subsets;
            const std::array<std::uint64_t, 5> ast{d, nb[sub.i], nb[sub.j], nb[sub.l], nb[sub.m]};
            AsterismKey key;
            // Sorted detection numbers identify the asterism, so it is not looked up again when
            // another of its stars becomes the anchor.
            for (int k = 0; k < 5; ++k) key[k] = static_cast<std::uint32_t>(ast[k]);
            std::sort(key.begin(), key.end());
            // A search with the same or a smaller tolerance would only find patterns that were
            // already found; a larger one is worth repeating.
            if (auto t = tried_get(scratch.tried, key); t && *t >= tol) continue;
            // Noted before the screen, so an asterism the guide turns down also counts as tried at
            // this tolerance.
            tried_put(scratch.tried, key, tol);
            if (scratch.guide.screen && !guide_admits(scratch.guide, ctx.stars, ast)) continue;

            for (int mirror = 0; mirror < 2; ++mirror) {
                // With a confirmed model the handedness is known, which saves half of the lookups.
                if (scratch.guide.screen && mirror != scratch.guide.mirror) continue;
                hash::Points5 pts;
                for (int k = 0; k < 5; ++k) {
                    const auto& s = ctx.stars[static_cast<std::size_t>(ast[k])];
                    // The image is looked up as seen and mirrored, with y negated for the second.
                    // Only the codes use the flipped points; the hypothesis below is built from
                    // the true pixels.
                    pts[k] = {s.x, mirror ? -s.y : s.y};
                }
                scratch.codes.clear();
                hash::asterism_codes(pts, tol, scratch.codes);
                for (const hash::PatternCode& code : scratch.codes) {
                    scratch.hits.clear();
                    kdtree::query_radius(patterns.data(), patterns.size(), code.code, tol, scratch.hits);
                    ++stats.kd_queries;
                    stats.kd_hits += scratch.hits.size();
                    for (const std::uint32_t h : scratch.hits) {
                        // Tested again for every hit, because a single hypothesis check can be
                        // long compared with the lookup, and a better answer or the deadline
                        // should not wait for the rest of the hits.
                        if (pass_should_stop(ctx, pass, scratch.guide)) return {PassOutcome::Stopped, std::nullopt};
                        const index_format::PatternRecord& rec = patterns[h];
                        // The pattern's baseline is in radians and the code's in pixels, so their
                        // ratio is the scale this hit implies: 0.01 rad over 500 px is 2e-5
                        // rad/px, or about 4.1 arcseconds per pixel.
                        const double s = double(rec.baseline) / code.baseline / kRadPerArcsec;
                        const double fov =
                            (ctx.diagonal > 0 && s > 0) ? fov_of_scale(s, ctx.diagonal) : 0.0;
                        if (fov < pass.fov_lo_deg || fov > pass.fov_hi_deg) continue;
                        ++stats.fov_pass;
                        // The user's scale limits are widened by 1.3 on both sides, since five
                        // stars give only a rough scale. solve fills in a missing limit, so
                        // scale_max is usable whenever scale_min is set.
                        if (ctx.scale_min > 0 && (s < ctx.scale_min / 1.3 || s > ctx.scale_max * 1.3)) continue;
                        bool in_range = true;
                        // Patterns that name a star beyond the tier's list are dropped before
                        // their stars are read.
                        for (auto star : rec.stars) in_range = in_range && star < tier_stars.size();
                        if (!in_range) continue;

                        Hypothesis hyp;
                        for (int k = 0; k < 5; ++k) {
                            // code.points[k] tells which asterism point takes the part of pattern
                            // star k, so pixel, detection number and sky vector at index k all
                            // belong to the same star.
                            const std::uint64_t det = ast[static_cast<std::size_t>(code.points[k])];
                            const auto& sk = ctx.stars[static_cast<std::size_t>(det)];
                            hyp.pixels[k] = {sk.x, sk.y};
                            hyp.detections[k] = det;
                            hyp.vectors[k] = tier_stars[rec.stars[k]].unit_vector(ctx.years);
                        }
                        std::uint8_t stage = 0;
                        auto r = check_lookup_hypothesis(ctx.tier, hyp, ctx.stars, ctx.width, ctx.height,
                                                         ctx.years, ctx.verify, ctx.hint, stage);
                        // The final scoring of the refined model must still
                        // clear the gate: a model that the refinement walked
                        // onto chance matches is no solution.
                        if (r && r->log_odds >= ctx.verify.min_log_odds) return {PassOutcome::Accepted, std::move(r)};
                        // A model that came back but missed the gate is counted in a slot of its
                        // own, apart from the stages of the check itself.
                        if (r) stage = 6;
                        ++stats.hypo_stage[std::min<std::size_t>(stage, 6)];
                    }
                }
            }
        }
    }
    return {PassOutcome::Exhausted, std::nullopt};
}

void LadderGate::leave() {
    {
        // The count changes under the lock and the waiting workers are woken afterwards, so they
        // find the mutex free. The test for zero keeps the count from wrapping.
        std::lock_guard g(lock_);
        if (running_ > 0) --running_;
    }
    changed_.notify_all();
}

// Waits until every worker has left the gate. True means they have, or that a tier has accepted;
// false means the deadline passed first. search_tier does not use the return value but reads
// best_rank again, which covers all three outcomes.
bool LadderGate::wait_others(const std::atomic<std::uint64_t>& best_rank, Deadline deadline) {
    std::unique_lock g(lock_);
    // The deadline and an acceptance elsewhere are checked in short steps:
    // neither signals the gate.
    while (running_ > 0) {
        if (best_rank.load() != kNoRank) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now > deadline) return false;
        changed_.wait_until(g, std::min(deadline, now + std::chrono::milliseconds(2)));
    }
    return true;
}

namespace {

// The largest tier whose star directions a worker works out in advance.
constexpr std::size_t kDirectionTableStars = 131072;

// `factor` multiplies the tier's code tolerance, and `central` restricts the pass to stars near
// the frame centre.
struct FirstPassRow {
    std::uint64_t max_stars;
    float factor;
    bool central;
};
// The work grows from row to row with more stars and wider tolerances, so an easy image is settled
// by the first rows. The central rows come last and run only for tiers of 12 degrees and more.
constexpr FirstPassRow kFirstPasses[10] = {
    {16, 1.0f, false}, {24, 1.0f, false}, {32, 1.4f, false}, {48, 1.8f, false}, {72, 2.2f, false},
    {112, 2.2f, false}, {160, 2.6f, false}, {24, 1.4f, true}, {40, 2.0f, true}, {64, 2.6f, true},
};

// `sep` is the largest distance between anchor and neighbour as a fraction of the frame diagonal.
struct LadderRow {
    std::uint64_t max_stars;
    float factor;
    double sep;
};
// The separations open from 0.33 to 0.92 of the diagonal, so asterisms that span most of the frame
// come last.
constexpr LadderRow kLadder[6] = {
    {240, 2.6f, 0.33}, {64, 2.0f, 0.50}, {160, 2.6f, 0.50},
    {64, 2.0f, 0.68},  {160, 2.6f, 0.68}, {128, 2.6f, 0.92},
};

// Signals the gate however the worker ends.
struct GateGuard {
    // A worker that has already left sets `left`, so the destructor does not count it out twice.
    // Every other way out of search_tier, early returns and exceptions included, is covered by the
    // destructor.
    LadderGate* gate;
    bool left = false;
    ~GateGuard() {
        if (gate && !left) gate->leave();
    }
};

}  // namespace

// Searches one tier: the first passes with growing effort, the pass ladder on the narrowest tier,
// and the patch search on wide ones. At most one result is published per call, and a worker that
// is outranked, past its deadline or excluded by the guide returns without one. Asterisms already
// tried are remembered across the first passes through `scratch`.
void search_tier(const TierSearchInput& in) {
    // Declared before the first return, so even a tier without patterns signals the gate;
    // otherwise a ladder worker would wait for it until the deadline.
    GateGuard guard{in.gate};
    index_format::TierBlocks blocks = index_format::IndexTier::blocks(*in.index, in.tier);
    if (blocks.patterns.empty()) return;
    const SolveParams& params = *in.params;
    const double years =
        (params.epoch_jyear > 0 && blocks.epoch > 0) ? params.epoch_jyear - blocks.epoch : 0.0;
    // A wide tier's checks query cones of a large part of its sky, a
    // smaller one's of little: the directions of a wide tier's stars are
    // worked out once, when there are not too many of them.
    std::vector<index_format::Vec3> directions;
    if (blocks.desc.fov_deg >= 12.0 && blocks.stars.size() <= kDirectionTableStars) {
        directions = index_format::IndexTier::star_directions(blocks, years);
        blocks.directions = directions;
        blocks.directions_years = years;
    }
    const double D = in.diagonal;
    const float t = blocks.desc.code_tol;
    const double fov = blocks.desc.fov_deg;
    const bool debug = debug_enabled();

    const std::size_t n = in.stars.size();
    std::vector<std::uint64_t> all(n);
    for (std::size_t k = 0; k < n; ++k) all[k] = k;
    std::vector<std::uint64_t> central;
    // The central stars lie within 0.18 of the half diagonal: 450 px on a frame with a 5000 px
    // diagonal. There the distortion of a wide lens is small.
    const double cx = in.width / 2, cy = in.height / 2, rc = 0.18 * D / 2;
    for (std::size_t k = 0; k < n; ++k)
        if (std::hypot(in.stars[k].x - cx, in.stars[k].y - cy) <= rc) central.push_back(k);

    SearchStats stats;
    LookupScratch scratch;
    const LookupContext ctx{blocks,         in.stars,       in.width,    in.height,
                            D,              years,          params.scale_min_aspp,
                            params.scale_max_aspp,          in.deadline, *in.best_rank,
                            in.rank,        params.exclusive, *in.verify, *in.hint,
                            in.results};

    // Lowers best_rank to this worker's rank unless a better one is there already, then appends
    // the result. Between the two steps other workers can see the rank without the entry, a state
    // that refresh_guide allows for.
    auto publish = [&](TierResult r) {
        r.rank = in.rank;
        r.fov_deg = fov;
        std::uint64_t cur = in.best_rank->load();
        // A failed exchange reloads `cur`, so the loop ends as soon as an equal or better rank is
        // in place and never raises the value.
        while (in.rank < cur && !in.best_rank->compare_exchange_weak(cur, in.rank)) {
        }
        std::lock_guard g(in.results->lock);
        in.results->list.push_back(std::move(r));
    };

    // First passes.
    for (const FirstPassRow& row : kFirstPasses) {
        if (row.central && fov < 12.0) continue;
        PassParams pp;
        pp.max_stars = row.max_stars;
        pp.min_sep_px = 0.01 * D;
        pp.max_sep_px = 0.33 * D;
        // The tier's range is stretched by 1.8 on the low side, and for ordinary rows on the high
        // side too: a tier of 2 to 4 degrees accepts hits from 1.1 to 7.2 degrees.
        pp.fov_lo_deg = blocks.desc.fov_min_deg / 1.8;
        pp.fov_hi_deg = row.central ? 132.43029706398883 : blocks.desc.fov_max_deg * 1.8;
        pp.max_neighbours = 12;
        pp.max_subsets = 100;
        pp.tolerance = row.factor * t;
        // A worse-ranked acceptance does not end a first pass; this tier may still find the
        // better-ranked answer.
        pp.stop_on_any_accept = false;
        PassResult r = lookup_step(ctx, row.central ? std::span<const std::uint64_t>(central)
                                                    : std::span<const std::uint64_t>(all),
                                   pp, stats, scratch);
        if (r.outcome == PassOutcome::Accepted) {
            if (debug) {
                ++stats.hypo_stage[6];
                fmt::print(stderr, "[SORVENNA] tier {:.2f} deg ACCEPT: {}\n", fov, stats.debug());
            }
            // The result is published without waiting for others, since the first passes decide by
            // rank alone.
            publish(std::move(*r.result));
            return;
        }
        if (r.outcome == PassOutcome::Stopped) {
            if (debug && scratch.guide.give_up)
                fmt::print(stderr, "[SORVENNA] tier {:.2f} deg gave up (the accepted field lies outside its range): {}\n",
                           fov, stats.debug());
            else if (debug)
                fmt::print(stderr, "[SORVENNA] tier {:.2f} deg bailed (outranked/deadline): {}\n", fov, stats.debug());
            return;
        }
    }

    // Pass ladder: the narrowest tier only, and only while no tier has
    // accepted. It runs while the other workers still search, but an
    // acceptance counts only once they have all ended without one, so that
    // the decision is the same however the threads were scheduled.
    if (in.narrowest_fov_deg * 1.01 >= fov) {
        if (in.gate) {
            // Leaves the gate before the ladder starts. Two tiers within one percent of the
            // narrowest field could both run it, and each would wait for the other if they left
            // only at the end.
            guard.left = true;
            in.gate->leave();
        }
        if (in.best_rank->load() == kNoRank) {
            // The ladder allows wider separations, more neighbours and a larger range of fields,
            // so an asterism that failed in the first passes can give new hypotheses here.
            scratch.tried.clear();
            const double fov_lo = std::max(blocks.desc.fov_min_deg / 4.2, 0.05);
            for (const LadderRow& row : kLadder) {
                // Between the rows an acceptance of whatever rank ends the ladder, unlike in the
                // first passes, where only a better rank does.
                if (in.best_rank->load() != kNoRank ||
                    should_bail(in.rank, *in.best_rank, params.exclusive, in.deadline)) {
                    if (debug)
                        fmt::print(stderr, "[SORVENNA] tier {:.2f} deg bailed (outranked/deadline): {}\n", fov,
                                   stats.debug());
                    return;
                }
                PassParams pp;
                pp.max_stars = row.max_stars;
                pp.min_sep_px = 0.01 * D;
                pp.max_sep_px = row.sep * D;
                pp.fov_lo_deg = fov_lo;
                pp.fov_hi_deg = blocks.desc.fov_max_deg * 1.8;
                pp.max_neighbours = 16;
                pp.max_subsets = 140;
                pp.tolerance = row.factor * t;
                pp.stop_on_any_accept = true;
                PassResult r = lookup_step(ctx, all, pp, stats, scratch);
                if (r.outcome == PassOutcome::Accepted && in.gate) {
                    // The accepted model is held back until the other workers have finished their
                    // first passes and patches. If one of them accepted, this result is dropped;
                    // otherwise it is published, also when the wait ended at the deadline.
                    in.gate->wait_others(*in.best_rank, in.deadline);
                    if (in.best_rank->load() != kNoRank) {
                        if (debug)
                            fmt::print(stderr, "[SORVENNA] tier {:.2f} deg bailed (outranked/deadline): {}\n", fov,
                                       stats.debug());
                        return;
                    }
                }
                if (r.outcome == PassOutcome::Accepted) {
                    if (debug) {
                        ++stats.hypo_stage[6];
                        fmt::print(stderr, "[SORVENNA] tier {:.2f} deg NARROW ACCEPT (sep={:.2f}): {}\n", fov,
                                   row.sep, stats.debug());
                    }
                    publish(std::move(*r.result));
                    return;
                }
                if (r.outcome == PassOutcome::Stopped) {
                    if (debug)
                        fmt::print(stderr, "[SORVENNA] tier {:.2f} deg bailed (outranked/deadline): {}\n", fov,
                                   stats.debug());
                    return;
                }
            }
        }
    }

    // UW gate: wide tiers with enough stars go on to the patch search.
    if (n >= 25 && fov >= 12.0) {
        // The patch search gets the same stars and limits, and the same best_rank for its stop
        // tests, but no guide and no memory of the asterisms tried above.
        PatchSearchContext pc;
        pc.stars = in.stars;
        pc.width = in.width;
        pc.height = in.height;
        pc.diagonal = D;
        pc.verify = in.verify;
        pc.hint = in.hint;
        pc.rank = in.rank;
        pc.best_rank = in.best_rank;
        pc.exclusive = params.exclusive;
        pc.deadline = in.deadline;
        PatchSearchOutcome uw = search_patches(blocks, pc, years, t, fov, stats);
        // Returns without the closing debug line, which is meant for a tier that was searched to
        // its end.
        if (uw.kind == PatchSearchOutcome::Kind::Bailed) return;
        if (uw.kind == PatchSearchOutcome::Kind::Accepted && uw.result) {
            if (debug) {
                ++stats.hypo_stage[6];
                fmt::print(stderr, "[SORVENNA] tier {:.2f} deg UW-PATCH ACCEPT (family {}, half-angle {:.0f} deg, patch {}): {}\n",
                           fov, uw.family, uw.half_angle_deg, uw.patch, stats.debug());
            }
            publish(std::move(*uw.result));
            return;
        }
    }
    if (debug) fmt::print(stderr, "[SORVENNA] tier {:.2f} deg exhausted: {}\n", fov, stats.debug());
}

// Checks that a wide model matches the detections towards the edge nearly as well as near the
// centre. The brightest catalogue stars are projected through the full model, each detection looks
// for one within the gate, and the share of hits beyond half the half diagonal is compared with
// the share inside. Fields under 12 degrees and an empty index pass untested.
std::expected<void, std::string> edge_coverage(const index_format::StarIndex& index,
                                               std::span<const detect::DetectedStar> stars, const Solution& s,
                                               double gate_px, double years) {
    const double w = double(s.width), h = double(s.height);
    const double half = 0.5 * std::sqrt(w * w + h * h);
    const double fov_deg = 2 * half * s.scale_arcsec_px / 3600;
    if (!(fov_deg >= 12.0) || index.tier_count() == 0) return {};
    constexpr double kDegToRad = 0.017453292519943295;
    const auto centre_sky = s.pixel_to_sky(w / 2, h / 2);
    const index_format::Vec3 centre = numeric::radec_deg_to_vec(centre_sky[0], centre_sky[1]);
    // The cone reaches the farthest corner or side of the frame under the
    // full model (a barrel lens shows more sky than its centre scale says).
    double reach = half * s.scale_arcsec_px * 4.84813681109536e-6;
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, {w, 0.0}, {0.0, h}, {w, h}, {w / 2, 0.0}, {0.0, h / 2}, {w, h / 2},
                               {w / 2, h}}) {
        const auto sky = s.pixel_to_sky(x, y);
        const double a = numeric::angle_between(centre, numeric::radec_deg_to_vec(sky[0], sky[1]));
        if (std::isfinite(a)) reach = std::max(reach, a);
    }
    // Ten percent and 0.02 rad are added to the farthest point sampled, since the border between
    // the eight points may reach a little farther; half a turn is the whole sky.
    const double radius = std::min(reach * 1.1 + 0.02, std::numbers::pi);
    std::vector<index_format::CatalogHit> cat;
    // Uses the last tier of the index whichever tier gave the model, so every answer is judged
    // against the same stars.
    index_format::IndexTier::cone_stars(index_format::IndexTier::blocks(index, index.tier_count() - 1), centre,
                                        radius, years, cat);
    std::stable_sort(cat.begin(), cat.end(), [](const auto& a, const auto& b) { return a.mag < b.mag; });
    // Four predictions for each detection give faint detections a partner as well; many more would
    // produce chance hits everywhere and hide a bad edge.
    const std::size_t want = 4 * stars.size();
    std::vector<warp::Point> pred;
    for (const auto& c : cat) {
        if (pred.size() >= want) break;
        const auto [ra, dec] = numeric::vec_to_radec(c.x, c.y, c.z);
        const auto p = s.sky_to_pixel(ra / kDegToRad, dec / kDegToRad);
        if (p && (*p)[0] >= 0 && (*p)[0] < w && (*p)[1] >= 0 && (*p)[1] < h) pred.push_back(*p);
    }
    // Twice the matching tolerance and at least 8 px, because the aim is to see whether the model
    // follows the lens at all, not how exactly.
    const double gate = std::max(2 * gate_px, 8.0);
    const double cell = gate;
    // The extra cell takes the remainder, so a coordinate below the width always has a valid cell
    // number. With cells as wide as the gate, a 3x3 block holds every possible partner.
    const std::size_t nx = std::size_t(w / cell) + 1, ny = std::size_t(h / cell) + 1;
    std::vector<std::vector<std::uint32_t>> grid(nx * ny);
    for (std::uint32_t k = 0; k < pred.size(); ++k)
        grid[std::size_t(pred[k][1] / cell) * nx + std::size_t(pred[k][0] / cell)].push_back(k);
    std::size_t n_in = 0, m_in = 0, n_out = 0, m_out = 0;
    for (const auto& d : stars) {
        if (!(d.x >= 0 && d.x < w && d.y >= 0 && d.y < h)) continue;
        // The border between the zones is a quarter of the full diagonal from the centre.
        const bool outer = std::hypot(d.x - w / 2, d.y - h / 2) >= 0.5 * half;
        const std::size_t cx = std::size_t(d.x / cell), cy = std::size_t(d.y / cell);
        bool hit = false;
        for (std::size_t gy = cy > 0 ? cy - 1 : 0; gy <= std::min(cy + 1, ny - 1) && !hit; ++gy)
            for (std::size_t gx = cx > 0 ? cx - 1 : 0; gx <= std::min(cx + 1, nx - 1) && !hit; ++gx)
                for (std::uint32_t k : grid[gy * nx + gx])
                    if (std::hypot(pred[k][0] - d.x, pred[k][1] - d.y) <= gate) {
                        hit = true;
                        break;
                    }
        (outer ? n_out : n_in) += 1;
        (outer ? m_out : m_in) += hit ? 1 : 0;
    }
    // With fewer than 30 detections in one zone the shares are too noisy to refuse a model on.
    if (n_in < 30 || n_out < 30) return {};
    const double f_in = double(m_in) / double(n_in), f_out = double(m_out) / double(n_out);
    // With 60 percent matched near the centre, the outer zone needs at least 42 percent. A centre
    // below 20 percent refuses the model whatever the edge shows.
    if (f_in >= 0.2 && f_out >= 0.7 * f_in) return {};
    return std::unexpected(fmt::format(
        "refused: the model places catalogue stars within {:.0f} px of {:.0f}% of the detected stars near the frame "
        "centre but of only {:.0f}% beyond half the half-diagonal - it does not follow the lens out to the edge of the "
        "frame",
        gate, 100 * f_in, 100 * f_out));
}

// Thins the detections to at most 640: the brightest first, then more near the centre, then more
// in sparsely filled cells, never two closer than 3 px. A plain cut by brightness could leave the
// centre or a corner without stars. The result runs by flux again, which the passes rely on when
// they take the front of the list.
std::vector<detect::DetectedStar> select_stars(std::span<const detect::DetectedStar> stars,
                                               std::size_t width, std::size_t height) {
    const double W = double(width), H = double(height);
    std::vector<detect::DetectedStar> ordered;
    ordered.reserve(stars.size());
    for (const auto& s : stars) {
        // Non-finite values are removed before the sort and the grid, where they would break the
        // ordering and the cell numbers.
        if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.flux)) continue;
        if (s.x < -2 || s.x > W + 2 || s.y < -2 || s.y > H + 2) continue;
        ordered.push_back(s);
    }
    detect::sort_by_flux(ordered);

    std::vector<char> taken(ordered.size(), 0);
    std::vector<std::size_t> chosen;
    ExclusionGrid grid;
    // Marks, records and blocks in one step, so the three passes cannot pick a star twice or
    // choose a close neighbour of an earlier one.
    auto choose = [&](std::size_t k) {
        taken[k] = 1;
        chosen.push_back(k);
        grid.add(ordered[k].x, ordered[k].y);
    };

    // Pass 1: the brightest.
    for (std::size_t k = 0; k < ordered.size() && chosen.size() < 200; ++k)
        if (!grid.too_close(ordered[k].x, ordered[k].y)) choose(k);

    // Pass 2: a filled centre.
    const double D = std::sqrt(W * W + H * H);
    // One fifth of the half diagonal: 500 px on a frame with a 5000 px diagonal.
    const double cx = W / 2, cy = H / 2, rc = 0.2 * D * 0.5;
    auto central = [&](std::size_t k) { return std::hypot(ordered[k].x - cx, ordered[k].y - cy) <= rc; };
    std::size_t n_central = 0;
    for (auto k : chosen) n_central += central(k) ? 1 : 0;
    // Fills the centre up to 140 stars, counting those the first pass already chose there, and
    // stops at 420 stars in all.
    if (n_central < 140) {
        for (std::size_t k = 0; k < ordered.size() && n_central < 140 && chosen.size() < 420; ++k) {
            if (taken[k] || !central(k) || grid.too_close(ordered[k].x, ordered[k].y)) continue;
            choose(k);
            ++n_central;
        }
    }

    // Pass 3: thin grid cells.
    std::array<std::size_t, 24> counts{};
    // The frame is divided into 6 by 4 cells. Stars up to 2 px outside the frame, which the filter
    // above admits, are counted in the nearest border cell.
    auto cell_of = [&](std::size_t k) {
        auto idx = [](double v, double side, int n) {
            const double q = std::trunc(v / side * n);
            if (!(q > 0)) return 0;  // negative and NaN
            // Capped before the cast, because converting a double beyond the range of int is
            // undefined.
            return std::min(static_cast<int>(std::min(q, 1e9)), n - 1);
        };
        return static_cast<std::size_t>(idx(ordered[k].x, W, 6) + 6 * idx(ordered[k].y, H, 4));
    };
    for (auto k : chosen) ++counts[cell_of(k)];
    for (std::size_t k = 0; k < ordered.size() && chosen.size() < 640; ++k) {
        if (taken[k]) continue;
        const std::size_t c = cell_of(k);
        // A cell stops receiving stars once it holds 25; those filled by the earlier passes may
        // hold more.
        if (counts[c] > 24 || grid.too_close(ordered[k].x, ordered[k].y)) continue;
        choose(k);
        ++counts[c];
    }

    std::vector<detect::DetectedStar> out;
    out.reserve(chosen.size());
    for (auto k : chosen) out.push_back(ordered[k]);
    // The chosen stars stand in the order of the three passes, so they are sorted once more.
    detect::sort_by_flux(out);
    return out;
}

double diagonal_fov_deg(double scale_arcsec_px, double diagonal_px) {
    return fov_of_scale(scale_arcsec_px, diagonal_px);
}

// Chooses the tiers worth searching and gives each a rank, 0 being the best. Without a scale every
// tier is taken; with one, those whose range overlaps the field it implies, widened by 1.3.
// ranks[k] belongs to tiers[k], and the tiers themselves stay in index order.
TierPlan plan_tiers(const index_format::StarIndex& index, double scale_min, double scale_max, double diagonal,
                    bool exclusive) {
    TierPlan plan;
    const std::size_t n = index.tier_count();
    // The limits of the whole index are used below to pull the wanted range back onto it when a
    // scale lies beyond every tier.
    double hi_all = 0, lo_all = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < n; ++k) {
        const double mx = index.tier(k).fov_max_deg, mn = index.tier(k).fov_min_deg;
        if (mx > hi_all) hi_all = mx;
        if (mn < lo_all) lo_all = mn;
    }
    if (!std::isfinite(lo_all)) lo_all = 0;
    if (scale_min <= 0) {
        for (std::size_t k = 0; k < n; ++k) plan.tiers.push_back(k);
    } else {
        double lo, hi;
        if (diagonal > 0) {
            // Holding `lo` to the largest field of the index lets a scale wider than all tiers
            // still select the widest; `hi` does the same at the narrow end. A scale that implies
            // 20 to 40 degrees gives a window of 15.4 to 52 degrees.
            lo = std::min(fov_of_scale(scale_min, diagonal) / 1.3, hi_all);
            const double fmax = scale_max > 0 ? fov_of_scale(scale_max, diagonal) : 0.0;
            hi = std::max(fmax * 1.3, lo_all);
        } else {
            lo = std::min(hi_all, 0.0);
            hi = std::max(lo_all, 0.0);
        }
        for (std::size_t k = 0; k < n; ++k) {
            const double mx = index.tier(k).fov_max_deg, mn = index.tier(k).fov_min_deg;
            if (mx >= lo && mn <= hi) plan.tiers.push_back(k);
        }
        // Gaps between the tiers could leave the window empty; searching everything is then better
        // than having no job at all.
        if (plan.tiers.empty())
            for (std::size_t k = 0; k < n; ++k) plan.tiers.push_back(k);
    }

    if (scale_min > 0 && scale_max > 0 && diagonal > 0) {
        // The geometric mean suits limits that span a ratio: 1 and 4 arcseconds per pixel give a
        // seed scale of 2.
        const double s = fov_of_scale(std::sqrt(scale_min * scale_max), diagonal);
        if (std::isfinite(s) && s > 0) plan.seed_fov_deg = s;
    }
    const std::size_t m = plan.tiers.size();
    std::vector<double> key(m);
    // With a seed the tiers are ordered by the ratio of their field to it, measured as a
    // difference of logarithms, so that half and twice the field count about the same. Without one
    // the narrowest come first, or the widest in exclusive mode.
    for (std::size_t k = 0; k < m; ++k) {
        const double f = index.tier(plan.tiers[k]).fov_deg;
        if (plan.seed_fov_deg && f > 0)
            key[k] = std::fabs(std::log(f) - std::log(*plan.seed_fov_deg));
        else
            key[k] = exclusive ? -f : f;
    }
    // Insertion sort by key, ties and keys that do not compare by position:
    // well defined whatever the keys hold.
    std::vector<std::size_t> order(m);
    for (std::size_t k = 0; k < m; ++k) order[k] = k;
    for (std::size_t k = 1; k < m; ++k) {
        std::size_t j = k;
        // Strictly smaller, so equal keys keep their index order, and a NaN, which never compares
        // smaller, cannot send the loop astray as it could a library sort.
        while (j > 0 && key[order[j]] < key[order[j - 1]]) {
            std::swap(order[j], order[j - 1]);
            --j;
        }
    }
    plan.ranks.assign(m, 0);
    // Inverts the order: keys 3, 1, 2 give the order 1, 2, 0 and the ranks 2, 0, 1. The ranks are
    // a gapless permutation, which solve uses as array positions.
    for (std::size_t place = 0; place < m; ++place) plan.ranks[order[place]] = place;
    return plan;
}

// Matching tolerance in full-resolution pixels: 0.15 percent of the diagonal, held between 1.5 and
// 4 binned pixels. A 5000 px diagonal gives 4 unbinned and 3.75 * 2 = 7.5 with bin factor 2, while
// a 1200 px diagonal gives 1.8. Factors 0 and 1 both mean no binning.
double gate_px(double diagonal, std::size_t bin_factor) {
    const double b = bin_factor < 2 ? 1.0 : double(bin_factor);
    return numeric::clamp(0.0015 * diagonal / b, 1.5, 4.0) * b;
}

// Runs a whole solve on the calling thread plus up to 32 workers and returns once all of them have
// ended. Workers only produce tier results; refits, closing steps and guards run here afterwards,
// best rank first. Too few stars and an empty index are reported before a thread is started, and a
// model that fails a guard comes back as a refusal with its reason.
std::expected<Solution, SolveError> solve(const index_format::StarIndex& index,
                                          std::span<const detect::DetectedStar> stars,
                                          std::size_t width, std::size_t height,
                                          std::size_t bin_factor, const SolveParams& params) {
    // Taken before the star selection, so that step counts against the time budget and in the
    // reported time.
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<detect::DetectedStar> chosen = select_stars(stars, width, height);
    if (chosen.size() < 8) return std::unexpected(SolveError::too_few_stars(chosen.size()));
    if (index.tier_count() == 0) return std::unexpected(SolveError::index_empty());

    SolveParams p = params;
    // A single given limit leaves the other side open. Filling it with an extreme value lets
    // plan_tiers and lookup_step treat the limits as a pair; with neither set they stay as they
    // are.
    if (p.scale_min_aspp > 0 || p.scale_max_aspp > 0) {
        if (!(p.scale_min_aspp > 0)) p.scale_min_aspp = 1e-9;
        if (!(p.scale_max_aspp > 0)) p.scale_max_aspp = 1e9;
    }
    const double W = double(width), H = double(height);
    const double D = std::sqrt(W * W + H * H);
    const TierPlan plan = plan_tiers(index, p.scale_min_aspp, p.scale_max_aspp, D, p.exclusive);
    if (debug_enabled()) {
        std::string seed = plan.seed_fov_deg ? fmt::format("Some({})", *plan.seed_fov_deg) : "None";
        fmt::print(stderr, "[SORVENNA] seed fov {} deg; tier ranks [{}]\n", seed, fmt::join(plan.ranks, ", "));
    }

    // Read by all the workers through a pointer and not changed once they run.
    VerifyParams verify;
    verify.sigma_px = gate_px(D, bin_factor);
    verify.min_log_odds = 30.0;
    verify.min_matches = 8;
    verify.star_limit = 250;
    verify.no_fisheye = p.skip_fisheye ? 1 : 0;
    // The flag is thread-local, so it has to be read here; a worker would see its own copy, which
    // is false.
    verify.sub_solve = IN_CROP_SOLVE ? 1 : 0;

    PositionHint hint;
    if (p.hint_radius_deg > 0) {
        // Right ascension and declination become a unit vector once, so the checks can compare
        // directions without trigonometry of their own. A radius of zero or less means no hint,
        // whatever the other hint fields hold.
        const double a = p.hint_ra_deg * (kHalfTurn / 180), d = p.hint_dec_deg * (kHalfTurn / 180);
        hint.x = std::cos(d) * std::cos(a);
        hint.y = std::cos(d) * std::sin(a);
        hint.z = std::sin(d);
        hint.radius = p.hint_radius_deg * (kHalfTurn / 180);
        hint.mode = p.strict_pos_hint ? PositionHint::kStrict : PositionHint::kSoft;
    } else {
        hint.mode = PositionHint::kNone;
    }

    // A budget that is not a number counts as the shortest one; an absurd
    // one is held to a day.
    double budget = std::isnan(p.timeout_ms) ? 50.0 : std::max(p.timeout_ms, 50.0);
    budget = std::min(budget, 86'400'000.0);
    // The budget lies between 50 ms and one day by now, so the cast to whole milliseconds cannot
    // overflow.
    const Deadline deadline = t0 + std::chrono::milliseconds(static_cast<std::int64_t>(budget));

    double narrowest = std::numeric_limits<double>::infinity();
    // The minimum is taken over the whole index and not over the planned tiers, so the pass ladder
    // runs only if the narrowest tier, or one within a percent of it, was planned.
    for (const auto& t : index.tiers()) narrowest = std::min<double>(narrowest, t.fov_deg);

    // The shared state lives on this stack frame and the workers hold pointers to it, so none of
    // them may outlive the joins below.
    std::atomic<std::uint64_t> best_rank{kNoRank};
    SharedResults results;
    const std::size_t n_jobs = plan.tiers.size();
    LadderGate gate(n_jobs);
    std::vector<TierSearchInput> inputs(n_jobs);
    for (std::size_t k = 0; k < n_jobs; ++k) {
        TierSearchInput& in = inputs[k];
        in.tier = plan.tiers[k];
        in.narrowest_fov_deg = narrowest;
        in.rank = plan.ranks[k];
        in.width = W;
        in.height = H;
        in.diagonal = D;
        in.index = &index;
        in.params = &p;
        in.best_rank = &best_rank;
        in.stars = chosen;
        in.verify = &verify;
        in.results = &results;
        in.hint = &hint;
        in.deadline = deadline;
        in.gate = &gate;
    }
    // Jobs best rank first; at most kMaxWorkers threads take them in turn.
    std::vector<std::size_t> job_order(n_jobs);
    // Turns the ranks round: job_order[r] is the job with rank r.
    for (std::size_t k = 0; k < n_jobs; ++k) job_order[static_cast<std::size_t>(plan.ranks[k])] = k;
    std::atomic<std::size_t> next_job{0};
    auto worker = [&] {
        try {
            // fetch_add hands each job to exactly one worker. The loop ends when the counter
            // passes the last job, and the counter may overrun by one for each thread.
            for (std::size_t j; (j = next_job.fetch_add(1)) < n_jobs;) search_tier(inputs[job_order[j]]);
        } catch (const std::exception& e) {
            // No exception may leave the thread function, and a tier that failed silently would
            // look like one without a solution, so the process ends with a message.
            internal_failure(fmt::format("tier worker failed: {}", e.what()));
        } catch (...) {
            internal_failure("tier worker failed");
        }
    };
    constexpr std::size_t kMaxWorkers = 32;
    {
        std::vector<std::thread> threads;
        const std::size_t n_threads = std::min(n_jobs, kMaxWorkers);
        threads.reserve(n_threads);
        try {
            // If a thread cannot be started, those already running still use the locals here and
            // could not be left behind safely by an ordinary error return, hence the abort.
            for (std::size_t k = 0; k < n_threads; ++k) threads.emplace_back(worker);
        } catch (const std::exception& e) {
            internal_failure(fmt::format("cannot start a tier worker: {}", e.what()));
        }
        // After the joins no worker is left, which is why the list can be moved out below without
        // taking its lock.
        for (auto& th : threads) th.join();
    }
    std::vector<TierResult> found = std::move(results.list);

    // Results arrive in the order the threads finished; sorting by rank makes the choice follow
    // the plan instead.
    std::stable_sort(found.begin(), found.end(),
                     [](const TierResult& a, const TierResult& b) { return a.rank < b.rank; });
    if (found.size() >= 2 && debug_enabled())
        for (const auto& r : found)
            fmt::print(stderr, "[SORVENNA] candidate tier {:.2f} deg (rank {}): log_odds {:.1f}, {} matches, rms {:.2f}\n",
                       r.fov_deg, r.rank, r.log_odds, r.n_matches, r.rms_arcsec);
    if (found.empty()) return std::unexpected(SolveError::no_solution());
    // Measured before the closing steps, so solve_ms covers selection and search only.
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    const auto& widest = index.tier(index.tier_count() - 1);
    // Years from the epoch of the last tier to the epoch asked for, or zero when either is
    // unknown. The tiers' own searches work out theirs from their own epoch.
    const double years = (params.epoch_jyear > 0 && widest.epoch > 0) ? params.epoch_jyear - widest.epoch : 0.0;
    // Closing steps. The wide-field warp refinement of the input stars runs
    // first, then the model samples, the export SIP and the lookup grids;
    // fields of 180 degrees or more then get a panorama seeding (and the
    // closing steps again when it gives a cylinder model).
    auto closed = [&](const TierResult& r) {
        Solution c = solution_from(r, width, height);
        c.solve_ms = elapsed > 0 ? elapsed : 0.0;
        c.n_stars_used = chosen.size();
        // The radial refit has to come before the warp: it replaces the base model and drops its
        // warp, and the refinement then fits a new one to what the new base leaves. Both use all
        // input stars, not the thinned selection.
        refit_narrow_radial(index, stars, c, 2 * verify.sigma_px, years);
        refine_wide_warp(index, stars, c, years);
        finish_model(c);
        if (!c.cylinder && may_span_half_turn(c)) {
            // Works on the solution in place; whether it found a panorama shows only in
            // c.cylinder.
            seed_cylinder(index, stars, c, verify, years);
            if (c.cylinder) finish_model(c);
        }
        return c;
    };
    // A wide model of any family that matches the stars near the centre but
    // not towards the edge has not described the lens: the next tier's
    // answer (in rank order) is taken instead, and when none follows the
    // stars the solve is refused. The panorama seeding runs before this
    // test, so a panorama is judged by its cylinder model, not by the TAN
    // model it grew from.
    // The same holds for a TAN-family model whose export SIP, which its
    // cards carry, cannot follow it over the frame.
    auto follows_frame = [&](const Solution& c) {
        // Judged on the thinned stars, which are spread over the frame, so the outer zone is
        // represented. The export test runs only when the edge test has passed.
        auto edge = edge_coverage(index, chosen, c, verify.sigma_px, years);
        if (edge) edge = c.export_follows();
        return edge;
    };
    Solution s = closed(found.front());
    if (auto edge = follows_frame(s); !edge) {
        bool replaced = false;
        // The other candidates are closed only if the best one fails, since the closing steps are
        // costly. If none passes, the reason reported is that of the best-ranked one.
        for (std::size_t k = 1; k < found.size() && !replaced; ++k) {
            Solution next = closed(found[k]);
            if (follows_frame(next)) {
                s = std::move(next);
                replaced = true;
            }
        }
        // A crop solve only seeds the seeded finish, which judges the model
        // it grows on the whole frame with this same guard: a TAN model of a
        // panorama's crop that does not reach the crop's edge is still the
        // seed the cylinder seeding needs, so it is returned.
        if (!replaced && IN_CROP_SOLVE) {
            if (cyl_debug_enabled())
                fmt::print(stderr, "[SOLVER] crop solve keeps a model the edge guard refused: {}\n", edge.error());
        } else if (!replaced) {
            if (cyl_debug_enabled()) fmt::print(stderr, "[SOLVER] reject sanity: {}\n", edge.error());
            return std::unexpected(SolveError::refused(edge.error()));
        }
    }

    // Applied to whichever solution was kept, including a crop model that the edge guard turned
    // down.
    if (auto ok = s.sanity_check(); !ok) {
        if (cyl_debug_enabled()) fmt::print(stderr, "[SOLVER] reject sanity: {}\n", ok.error());
        return std::unexpected(SolveError::refused(ok.error()));
    }
    return s;
}

}  // namespace sorvenna::solver

// ---- Wide fields: TAN hypothesis check, UW patch search, warp refinement ----

namespace sorvenna::solver {

namespace {

using warp::Point;

// One round of matching and fitting. `projected` and `detected` are aligned, and `pairs` keeps the
// number matched even if near_base later shortens the lists.
struct WarpIteration {
    warp::ResidualWarp warp;
    std::size_t pairs = 0;
    std::vector<Point> projected;  // catalogue star through the base model, no warp
    std::vector<Point> detected;
};

std::vector<Point> displaced(std::span<const Point> pts, const warp::ResidualWarp& w) {
    std::vector<Point> out(pts.begin(), pts.end());
    for (auto& p : out) {
        const auto [dx, dy] = w.displacement(p[0], p[1]);
        p[0] += dx;
        p[1] += dy;
    }
    return out;
}

// The pairs of a matching as two aligned lists.
void aligned(const warp::PairList& pairs, std::span<const Point> projected, std::span<const Point> detected,
             std::vector<Point>& p, std::vector<Point>& q) {
    p.clear();
    q.clear();
    for (const auto& [i, j] : pairs) {
        p.push_back(projected[i]);
        q.push_back(detected[j]);
    }
}

// Base-model pixels of the catalogue stars inside the frame, in list order,
// at most `limit`.
std::vector<Point> project_catalogue(const Solution& s, std::span<const index_format::CatalogHit> cat,
                                     std::size_t limit) {
    // Projects through the base model without its warp. The limit counts stars that land inside
    // the frame, so a list sorted by magnitude yields the brightest visible ones.
    constexpr double kRadToDeg = 57.29577951308232;
    std::vector<Point> out;
    const double w = double(s.width), h = double(s.height);
    for (const auto& c : cat) {
        if (out.size() >= limit) break;
        double ra = std::atan2(c.y, c.x) * kRadToDeg;
        if (ra < 0) ra += 360;
        const double len = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
        double dec = 0;
        // The clamp keeps a ratio that rounding pushed past one from making the arcsine NaN.
        if (len > 0) dec = std::asin(std::min(std::max(c.z / len, -1.0), 1.0)) * kRadToDeg;
        const auto px = s.sky_to_pixel_base(ra, dec);
        if (!px) continue;
        if ((*px)[0] >= 0 && (*px)[0] < w && (*px)[1] >= 0 && (*px)[1] < h) out.push_back(*px);
    }
    return out;
}

// Detected positions sorted by flux, largest first (stable), the first `count`.
std::vector<Point> brightest_positions(std::span<const detect::DetectedStar> stars, std::size_t count) {
    // Sorts positions instead of the stars, which leaves the caller's list untouched.
    std::vector<std::size_t> order(stars.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return stars[a].flux > stars[b].flux; });
    std::vector<Point> out;
    for (std::size_t k = 0; k < std::min(count, order.size()); ++k)
        out.push_back({stars[order[k]].x, stars[order[k]].y});
    return out;
}

// Adds the bright stars of the annotation catalogue: a star within 180" of a
// listed one only lends it the smaller magnitude (the first such one in list
// order, stars added before it included).
void merge_bright_annotations(std::vector<index_format::CatalogHit>& cat) {
    // Cosine of 180 arcseconds: with unit vectors a dot product at or above it means closer than
    // that, without an arccosine.
    constexpr double kCos180Arcsec = 0.9999996192282494;
    // The listed stars by z in bins 1/512 wide: a star within 180" (0.00087
    // rad) of another lies within 0.00088 of its z, so its own bin and the
    // two beside it hold every candidate (a whole-sky cone has some 600000).
    constexpr int kBins = 1024;
    auto bin_of = [](double z) {
        const double b = std::floor((z + 1) * (kBins / 2));
        return b >= 0 && b < kBins ? int(b) : (b >= kBins ? kBins - 1 : 0);  // NaN to bin 0: it matches nothing
    };
    const std::size_t listed = cat.size();
    // Counting sort by z: by_bin holds the list positions bin after bin, and start[b] to start[b +
    // 1] marks bin b. Within a bin the positions ascend.
    std::vector<std::uint32_t> start(kBins + 1, 0), by_bin(listed);
    for (std::size_t i = 0; i < listed; ++i) ++start[std::size_t(bin_of(cat[i].z)) + 1];
    for (int b = 0; b < kBins; ++b) start[std::size_t(b) + 1] += start[std::size_t(b)];
    {
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < listed; ++i) by_bin[next[std::size_t(bin_of(cat[i].z))]++] = std::uint32_t(i);
    }
    for (const auto& a : annotations::annotations()) {
        if (a.kind != annotations::AnnotationKind::Star) continue;
        // Only stars of magnitude 3.5 or brighter with usable coordinates are merged.
        if (!std::isfinite(a.ra_deg) || !std::isfinite(a.dec_deg) || !std::isfinite(a.mag) || !(a.mag <= 3.5f))
            continue;
        const auto v = numeric::radec_deg_to_vec(a.ra_deg, a.dec_deg);
        auto near = [&](const index_format::CatalogHit& c) {
            return c.x * v[0] + c.y * v[1] + c.z * v[2] >= kCos180Arcsec;
        };
        // The list size stands for "none found". The loops keep the smallest matching position,
        // which is the first in list order although the bins are visited by z.
        std::size_t first = cat.size();
        const int b = bin_of(v[2]);
        for (int k = std::max(b - 1, 0); k <= std::min(b + 1, kBins - 1); ++k)
            for (std::uint32_t j = start[std::size_t(k)]; j < start[std::size_t(k) + 1]; ++j)
                if (by_bin[j] < first && near(cat[by_bin[j]])) first = by_bin[j];
        // Stars appended during this merge are not in the bins, so they are searched one by one,
        // and only if no listed star matched.
        for (std::size_t i = listed; first == cat.size() && i < cat.size(); ++i)
            if (near(cat[i])) first = i;
        if (first < cat.size())
            cat[first].mag = std::min(cat[first].mag, a.mag);
        else
            cat.push_back({v[0], v[1], v[2], a.mag, 0});
    }
}

}  // namespace

// Replaces the solution's warp with one fitted to many more stars than the tier search used.
// Catalogue stars go through the base model, are matched to the detections under shrinking gates
// with the warp of the round before applied, and the last round that passes a hold-out test is
// kept. If there are too few stars or no round passes, the former warp is put back.
void refine_wide_warp(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                      Solution& solution, double years) {
    const std::size_t n = stars.size();
    if (n < 40) return;
    if (!solution.fisheye && !(solution.scale_arcsec_px >= 1e-6)) return;
    if (index.tier_count() == 0) return;
    // Fisheye and cylinder models follow the wide rules: whole sky, bright stars, a smooth warp.
    // Plain TAN models take the deep catalogue over the frame and a grid fit, whatever their
    // field.
    const bool wide = solution.fisheye || solution.cylinder;
    const bool debug = std::getenv("SORVENNA_WARP_DEBUG") != nullptr;
    Solution& s = solution;
    // Moved aside rather than dropped, so each way out without a new warp can restore it; such a
    // return must call keep_previous.
    std::optional<warp::ResidualWarp> previous = std::move(s.warp);
    s.warp.reset();
    auto keep_previous = [&] { s.warp = std::move(previous); };

    const double w = double(s.width), h = double(s.height);
    const auto centre_sky = s.pixel_to_sky_base(w / 2, h / 2);
    const index_format::Vec3 centre = numeric::radec_deg_to_vec(centre_sky[0], centre_sky[1]);

    const std::size_t tiers = index.tier_count();
    // Wide models take the second tier if there is one, others the last tier of the index.
    const std::size_t tier = wide ? (tiers > 1 ? 1 : 0) : tiers - 1;
    // Outside the wide rules the cone is the half diagonal in radians with 20 percent and 0.02 rad
    // to spare.
    const double radius = wide ? std::numbers::pi
                               : 0.5 * std::sqrt(w * w + h * h) * s.scale_arcsec_px * 4.84813681109536e-6 * 1.2 + 0.02;
    std::vector<index_format::CatalogHit> cat;
    index_format::IndexTier::cone_stars(index_format::IndexTier::blocks(index, tier), centre, radius, years, cat);
    if (wide) {
        // A sparse tier is replaced by the last one, before the bright annotation stars are added.
        if (cat.size() < 80 && tiers >= 3) {
            cat.clear();
            index_format::IndexTier::cone_stars(index_format::IndexTier::blocks(index, tiers - 1), centre, radius,
                                                years, cat);
        }
        merge_bright_annotations(cat);
    }
    if (debug)
        fmt::print(stderr, "[warp] wide={} tier={}/{} radius={:.1f}deg starcat={} dt_years={:.4f}\n", wide, tier,
                   tiers, radius * 57.29577951308232, cat.size(), years);
    if (cat.size() < 80) {
        keep_previous();
        return;
    }
    auto by_mag = [](const index_format::CatalogHit& a, const index_format::CatalogHit& b) { return a.mag < b.mag; };
    if (wide) {
        sort_by_magnitude(cat);
    } else {
        // Twice the number of detections, held between 3000 and 16000: 5000 detections ask for
        // 10000 catalogue stars.
        const std::size_t N = std::min<std::size_t>(std::max<std::size_t>(2 * n, 3000), 16000);
        if (cat.size() > N) {
            // A selection is enough, because the projection below has no limit in this mode and
            // does not depend on the order of the stars.
            std::nth_element(cat.begin(), cat.begin() + std::ptrdiff_t(N), cat.end(), by_mag);
            cat.resize(N);
        }
    }
    // Wide fields project half as many stars as there are detections, between 250 and 450: 700
    // detections give 350. Bright stars pair reliably even when the first gate is large.
    const std::size_t proj_limit = wide ? std::min<std::size_t>(std::max<std::size_t>(n / 2, 250), 450) : SIZE_MAX;
    const std::vector<Point> projected = project_catalogue(s, cat, proj_limit);
    std::vector<Point> detected;
    if (wide) {
        // Twice the projected stars and at least 80, but no more than 900 or than there are.
        // Leaving out faint detections lowers the chance of wrong pairs.
        detected = brightest_positions(stars, std::min({std::max<std::size_t>(2 * projected.size(), 80), n,
                                                        std::size_t(900)}));
    } else {
        for (const auto& d : stars) detected.push_back({d.x, d.y});
    }

    // Gates in pixels, from wide to tight: the first has to span the error of the base model, the
    // later ones only what the warp so far has left.
    static constexpr double kWideGates[] = {36, 24, 14, 9};
    static constexpr double kGates[] = {55, 28, 14, 8};
    const std::size_t min_pairs = wide ? 24 : 36;
    std::vector<WarpIteration> iters;
    for (double gate : wide ? std::span<const double>(kWideGates) : std::span<const double>(kGates)) {
        // Matching uses the warped positions, but the fit goes from the unwarped ones to the
        // detections. Each round therefore gives the complete warp of the base model and not a
        // correction to the last one.
        const std::vector<Point> matching = iters.empty() ? projected : displaced(projected, iters.back().warp);
        const auto pairs = warp::mutual_nearest(matching, detected, gate);
        // Too few pairs end the ladder; the rounds already made stay as candidates for the
        // hold-out test.
        if (pairs.size() < min_pairs) break;
        WarpIteration it;
        it.pairs = pairs.size();
        aligned(pairs, projected, detected, it.projected, it.detected);
        std::optional<warp::ResidualWarp> fit;
        if (wide) {
            fit = warp::fit_smooth_wide(it.projected, it.detected, w, h);
        } else {
            if (s.width == 0 || s.height == 0) break;
            const auto samples = warp::residual_samples(it.projected, it.detected);
            if (samples.size() < 36) break;
            const warp::GridSize g = warp::grid_size(samples.size(), w, h);
            fit = warp::fit_grid(samples, g.nx, g.ny, w, h, g.sigma);
        }
        if (!fit) break;
        it.warp = std::move(*fit);
        if (debug) fmt::print(stderr, "[warp] icp gate {:.0f}px -> {} matches\n", gate, it.pairs);
        iters.push_back(std::move(it));
    }

    // On a field narrower than kWideFieldDeg, ordinary mode tests and keeps
    // a warp only on the pairs that lie within the ladder's last gate of the
    // base model's own prediction. A pair farther out was reached only
    // through an earlier iteration's warp: where few stars hold the grid (a
    // corner) the matching can drift onto unrelated stars, and such a
    // cluster moves together, so the hold-out tests would take it for a
    // field. On a wider field the lens leaves residuals beyond the last gate
    // of the radial model towards the corners, which only the warp takes up,
    // and stars are dense enough there to hold it.
    const double last_gate = std::span<const double>(kGates).back();
    // The diagonal is taken as scale times pixels, in degrees.
    const bool drift_filter = s.scale_arcsec_px * std::hypot(w, h) / 3600 < fitwcs::kWideFieldDeg;
    auto near_base = [&](WarpIteration& it) {
        std::size_t kept = 0;
        for (std::size_t k = 0; k < it.projected.size(); ++k) {
            const Point& p = it.projected[k];
            const Point& q = it.detected[k];
            // A strict limit on the distance from the unwarped projection. The lists are compacted
            // in step, so they stay aligned.
            if (!(std::hypot(q[0] - p[0], q[1] - p[1]) < last_gate)) continue;
            it.projected[kept] = p;
            it.detected[kept] = q;
            ++kept;
        }
        it.projected.resize(kept);
        it.detected.resize(kept);
    };
    auto test = [&](WarpIteration& it) {
        if (wide) return warp::fit_holdout_wide(it.projected, it.detected, w, h);
        if (drift_filter) {
            near_base(it);
            return warp::fit_holdout_inside(it.projected, it.detected, w, h);
        }
        return warp::fit_holdout(it.projected, it.detected, w, h);
    };
    std::optional<WarpIteration> result;
    // The last round has the tightest gate and usually the cleanest pairs, so the test starts
    // there and falls back to earlier ones. The warp kept is the one the test returns, not the one
    // the round was fitted with.
    for (auto it = iters.rbegin(); it != iters.rend(); ++it) {
        if (auto kept = test(*it)) {
            result = std::move(*it);
            result->warp = std::move(*kept);
            break;
        }
    }

    // With at least 600 detections a wide model gets a second matching with up to 1500 stars. It
    // starts from the warp already accepted, which brings faint stars close enough for small
    // gates.
    if (wide && n >= 600 && result) {
        const std::vector<Point> dproj = project_catalogue(s, cat, std::min<std::size_t>(n, 1500));
        const std::vector<Point> ddet = brightest_positions(stars, std::min(n, 2 * dproj.size()));
        std::vector<WarpIteration> dense;
        const warp::ResidualWarp* through = &result->warp;
        for (double gate : {18.0, 10.0}) {
            if (gate == 10.0 && dense.empty()) break;
            const auto pairs = warp::mutual_nearest(displaced(dproj, *through), ddet, gate);
            // The denser matching has to bring more pairs than the accepted one, or it has nothing
            // to add.
            if (pairs.size() <= result->pairs) break;
            WarpIteration it;
            it.pairs = pairs.size();
            aligned(pairs, dproj, ddet, it.projected, it.detected);
            auto fit = warp::fit_smooth_wide(it.projected, it.detected, w, h);
            if (!fit) break;
            it.warp = std::move(*fit);
            if (debug) fmt::print(stderr, "[warp] dense icp gate {:.0f}px -> {} matches\n", gate, it.pairs);
            dense.push_back(std::move(it));
            // Points at the warp of the element just added. The vector may move its elements when
            // it grows, so the pointer has to be set again after each push.
            through = &dense.back().warp;
        }
        // Copied before the loop, because `result` is overwritten when a dense round is accepted.
        const std::size_t accepted_pairs = result->pairs;
        for (auto it = dense.rbegin(); it != dense.rend(); ++it) {
            if (it->pairs <= accepted_pairs) continue;
            if (auto kept = warp::fit_holdout_wide(it->projected, it->detected, w, h)) {
                result = std::move(*it);
                result->warp = std::move(*kept);
                break;
            }
        }
    }

    // No round passed the hold-out test, so the solution leaves as it came in.
    if (!result) {
        keep_previous();
        return;
    }
    s.warp = std::move(result->warp);
    if (debug) {
        // RMS distance before and after the warp, over the pairs of the accepted round; used for
        // the debug line only.
        double before = 0, after = 0;
        const std::size_t m = result->projected.size();
        for (std::size_t k = 0; k < m; ++k) {
            const Point& p = result->projected[k];
            const Point& q = result->detected[k];
            const auto [dx, dy] = s.warp->displacement(p[0], p[1]);
            before += (q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]);
            after += (q[0] - p[0] - dx) * (q[0] - p[0] - dx) + (q[1] - p[1] - dy) * (q[1] - p[1] - dy);
        }
        const double cnt = double(std::max<std::size_t>(m, 1));
        fmt::print(stderr, "[warp] self-residual {:.2f}px -> {:.2f}px on {} pairs ({}x{} grid)\n",
                   std::sqrt(before / cnt), std::sqrt(after / cnt), result->pairs, s.warp->nx, s.warp->ny);
    }
}

// Fits a narrow TAN model again, radial terms included, to all detections that pair with catalogue
// stars through the present model. It leaves the solution alone for lens, cylinder and SIP models,
// for wide fields, when the pairs are no more than the tier search had, and when neither the old
// nor the new model has radial terms. Match count and RMS keep the values of the tier search.
void refit_narrow_radial(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                         Solution& solution, double gate, double years) {
    Solution& s = solution;
    if (s.fisheye || s.cylinder || s.sip || index.tier_count() == 0) return;
    if (s.width == 0 || s.height == 0 || !(s.scale_arcsec_px >= 1e-6)) return;
    const fitwcs::TanFrame base = s.tan_frame();
    if (!(fitwcs::diagonal_field_deg(base) < fitwcs::kWideFieldDeg)) return;
    const double w = double(s.width), h = double(s.height);
    const bool debug = std::getenv("SORVENNA_RADIAL_DEBUG") != nullptr;

    // The deep tier's stars over the frame, as the warp refinement takes
    // them, each through the base model with its radial terms.
    const std::size_t n = stars.size();
    // The same cone as the warp refinement: the half diagonal with 20 percent and 0.02 rad to
    // spare.
    const double radius = 0.5 * std::hypot(w, h) * s.scale_arcsec_px * 4.84813681109536e-6 * 1.2 + 0.02;
    std::vector<index_format::CatalogHit> cat;
    index_format::IndexTier::cone_stars(index_format::IndexTier::blocks(index, index.tier_count() - 1), base.t,
                                        radius, years, cat);
    const std::size_t N = std::min<std::size_t>(std::max<std::size_t>(2 * n, 3000), 16000);
    if (cat.size() > N) {
        std::nth_element(cat.begin(), cat.begin() + std::ptrdiff_t(N), cat.end(),
                         [](const index_format::CatalogHit& a, const index_format::CatalogHit& b) {
                             return a.mag < b.mag;
                         });
        cat.resize(N);
    }
    // `projected` and `vectors` grow together, so the index of a pair finds both the pixel and the
    // sky direction of a star.
    std::vector<Point> projected;
    std::vector<Vec3> vectors;
    for (const auto& c : cat) {
        const Vec3 v{c.x, c.y, c.z};
        const auto p = base.project(v);
        if (!p || !((*p)[0] >= 0 && (*p)[0] < w && (*p)[1] >= 0 && (*p)[1] < h)) continue;
        projected.push_back(*p);
        vectors.push_back(v);
    }
    std::vector<Point> detected;
    detected.reserve(n);
    for (const auto& d : stars) detected.push_back({d.x, d.y});
    // One matching suffices, because the model already fits; solve passes twice the matching
    // tolerance as the gate. Mutual nearest pairs keep one star from serving two detections.
    const auto pairs = warp::mutual_nearest(projected, detected, gate);
    if (debug)
        fmt::print(stderr,
                   "[radial] dense refit: {} catalogue stars in the frame, {} pairs within {:.1f} px ({} matched)\n",
                   projected.size(), pairs.size(), gate, s.n_matches);
    // A refit on no more pairs than before would have nothing to gain over the verified one.
    if (pairs.size() <= s.n_matches) return;
    std::vector<Pixel> px;
    std::vector<Vec3> vx;
    for (const auto& [i, j] : pairs) {
        px.push_back(detected[j]);
        vx.push_back(vectors[i]);
    }
    // Reference pixel and radial normalisation are taken from the base, so the old and new terms
    // can be compared.
    auto dense = fitwcs::fit_tan(px, vx, base.crpix, base.rmax, base.t);
    if (!dense) return;
    fitwcs::fit_radial(*dense, px, vx);
    const bool had_terms = base.k1 != 0 || base.k2 != 0 || base.k3 != 0;
    const bool has_terms = dense->k1 != 0 || dense->k2 != 0 || dense->k3 != 0;
    if (debug)
        fmt::print(stderr, "[radial] dense refit: terms {:.5f} {:.5f} {:.5f} (were {:.5f} {:.5f} {:.5f})\n", dense->k1,
                   dense->k2, dense->k3, base.k1, base.k2, base.k3);
    // Without terms either way the model stays as the verification left it.
    if (!had_terms && !has_terms) return;
    // Rewrites centre, scale, CD matrix, terms and cards together, so none of them can describe
    // the former model.
    take_tan_frame(s, *dense);
    // A warp fitted to what the former base left no longer applies.
    s.warp.reset();
}

}  // namespace sorvenna::solver

namespace sorvenna::solver {

namespace {

constexpr double kWideArcsecToRad = 4.84813681109536e-6;

double wdot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 wcross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec3 wnormalised(const Vec3& v, const Vec3& fallback) {
    // Tests the squared length before taking the root; NaN and zero both give the fallback.
    const double l2 = wdot(v, v);
    if (!(l2 > 0)) return fallback;
    const double l = std::sqrt(l2);
    return {v[0] / l, v[1] / l, v[2] / l};
}

// Mean scale of a frame in radians per pixel at its reference point, whatever the sign of the
// determinant.
double tan_scale(const fitwcs::TanFrame& f) {
    return std::sqrt(std::fabs(f.cd[0][0] * f.cd[1][1] - f.cd[0][1] * f.cd[1][0]));
}

bool inside_margin(const Pixel& p, double w, double h, double m) {
    return p[0] >= -m && p[0] <= w + m && p[1] >= -m && p[1] <= h + m;
}

// Predictions of a catalogue list through a TAN frame, kept by `keep`, with
// the vector of each; at most `limit`.
template <class Keep>
void predict_tan(const fitwcs::TanFrame& f, std::span<const Vec3> cat, std::size_t limit, Keep keep,
                 std::vector<verify::Point>& pix, std::vector<Vec3>& vec) {
    // Both lists are emptied and then filled in step: entry k of `vec` is the star behind entry k
    // of `pix`, which gather_pairs relies on. The limit counts predictions that were kept, not
    // stars looked at.
    pix.clear();
    vec.clear();
    for (const auto& v : cat) {
        if (pix.size() >= limit) break;
        const auto p = f.project(v);
        if (!p || !keep(*p)) continue;
        pix.push_back(*p);
        vec.push_back(v);
    }
}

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

}  // namespace

// Checks a hit of the patch search against a TAN camera centred on the frame, while the matching
// starts around the patch where the hit was found and spreads from there. The stages are not
// passed in numeric order: 2 is the field size, 1 the fit of the five stars, then 3 the hint, 4
// the number of predictions, 5 the first matching. search_patches uses stages 1 and 5 to decide on
// a rescue.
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
    const double sigma = std::max(1.2 * sigma0, 2.5);
    const double margin = 2 * sigma0;
    const double area = w * h;

    auto F = fitwcs::fit_tan(hyp.pixels, hyp.vectors, ref, D, tangent);
    if (!F) return std::nullopt;
    stage = 2;
    // Angle of the half diagonal, limited to about 1 to 75 degrees. Beyond that a tangent
    // projection stretches too much to be fitted.
    const double theta = std::atan(tan_scale(*F) * D);
    if (!(theta >= 0.017 && theta <= 1.31)) return std::nullopt;
    double sum2 = 0;
    for (int k = 0; k < 5; ++k) {
        const auto p = F->project(hyp.vectors[k]);
        if (!p) return std::nullopt;
        sum2 += std::pow((*p)[0] - hyp.pixels[k][0], 2) + std::pow((*p)[1] - hyp.pixels[k][1], 2);
    }
    // Set after the field test, so a failure here means that the five stars do not fit a plain TAN
    // camera of acceptable size, one of the two cases that uw_rescue takes up.
    stage = 1;
    if (!(std::sqrt(sum2 / 5) <= 3 * sigma0)) return std::nullopt;
    stage = 3;
    if (hint.mode != PositionHint::kNone) {
        // theta is already the half field, which is what a soft hint adds to its radius.
        const double limit = hint.mode == PositionHint::kStrict ? hint.radius : hint.radius + theta;
        if (numeric::angle_between(F->t, hint.direction()) > limit) return std::nullopt;
    }
    // The reference pixel is the frame centre, so the field direction is
    // the frame's tangent point.
    const Vec3 c = F->t;
    const std::vector<Vec3> cat = cone_by_magnitude(tier, c, std::min(1.15 * theta + 0.05, 1.4), years, 3000);

    std::vector<verify::Point> pred;
    std::vector<Vec3> pvec;
    // Makes a filter for predictions in the widened frame and within a radius of the patch centre.
    // The radius is captured by value, since the returned filter outlives the call that made it.
    auto within = [&](double radius) {
        return [&, radius](const Pixel& p) {
            return inside_margin(p, w, h, margin) &&
                   std::hypot(p[0] - patch_centre[0], p[1] - patch_centre[1]) <= radius;
        };
    };
    // D is half the diagonal here, so the first matching covers a circle of a fifth of the
    // diagonal around the patch.
    predict_tan(*F, cat, verify.star_limit, within(0.4 * D), pred, pvec);
    stage = 4;
    const std::vector<verify::Point> hyp_pix(hyp.pixels.begin(), hyp.pixels.end());
    const std::uint64_t near = verify::count_near(pred, hyp_pix, sigma);
    const std::uint64_t n_indep = pred.size() > near ? pred.size() - near : 0;
    if (n_indep < 5) return std::nullopt;
    stage = 5;
    const verify::CellHash hash = verify::build_cell_hash(detections, detections.size(), std::max(4 * sigma, 8.0));
    const auto first = verify::log_odds(pred, detections, hash, sigma, area, hyp.detections);
    // Same rule as in check_lookup_hypothesis: two fifths of the independent predictions, between
    // 5 and min_matches.
    const std::uint64_t need = std::max<std::uint64_t>(std::min<std::uint64_t>(2 * n_indep / 5, verify.min_matches), 5);
    if (first.matches.size() < need || !(first.log_odds >= verify.min_log_odds)) return std::nullopt;
    verify::PairLists pairs = verify::gather_pairs(detections, first.matches, pvec);
    // If the refit fails, the fit through the five stars stays and the rounds start from that.
    if (auto g = fitwcs::fit_tan(pairs.pixels, pairs.vectors, ref, D, F->t)) F = g;

    // The circles grow about the patch centre. The outermost patches lie 0.76 half diagonals from
    // the frame centre, so 2.2 reaches past the farthest corner, and the repeated last factor
    // refits on pairs from the whole frame.
    for (double factor : {0.7, 1.1, 1.6, 2.2, 2.2}) {
        predict_tan(*F, cat, SIZE_MAX, within(factor * D), pred, pvec);
        const auto sc = verify::log_odds(pred, detections, hash, sigma, area, std::nullopt);
        // The frame and pairs of the last good round stay in force, as they are only replaced
        // together at the end of a round.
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
        // Tried for every field here, not just beyond a certain size, and with the same tolerance
        // as the rounds above.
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
        // Residual in pixels, from the on-axis scale of 1/f radians per pixel. Above 12 px the
        // lens is rejected outright; above 6.5 px it needs very poor odds as well, and a crop
        // solve is spared that second rule.
        const double q = rms / std::max((1 / r.fisheye->f) / kArcsecToRad, 1e-9);
        if (!std::isfinite(q) || (q > 6.5 && fin.log_odds < -120 && !verify.sub_solve) || q > 12)
            return std::nullopt;
    } else {
        r.export_sip = fitwcs::fit_sip(*F, pairs.pixels, pairs.vectors, 3);
        r.model_sip = fitwcs::keep_sip_if_validated(r.export_sip, *F, pairs.pixels, pairs.vectors, 3);
        rms = rms_arcsec(*F, pairs.pixels, pairs.vectors);
        predict_tan(*F, cat, SIZE_MAX, inside, pred, pvec);
        n_pred = pred.size();
        fin = verify::log_odds(pred, detections, hash, sigma, area, hyp.detections);
        const double scale = tan_scale(*F);
        // The limits on odds and residual apply only while the longer side spans less than half a
        // turn at the centre scale; a larger one passes on to the later guards without them.
        if (std::max(w, h) * scale < std::numbers::pi) {
            const double q = rms * kWideArcsecToRad / std::max(scale, 1e-12);
            if (!std::isfinite(q) || fin.log_odds < -25 || q > 2.2 * sigma) return std::nullopt;
        }
    }
    const auto projected = fitwcs::project_to_pixels(pairs.vectors, r.fisheye, *F);
    r.warp = holdout_warp(projected, pairs.pixels, w, h,
                          !r.fisheye && fitwcs::diagonal_field_deg(*F) < fitwcs::kWideFieldDeg);
    const auto shown = warp::displace_points(projected, r.warp);
    std::tie(r.edge_ratio, r.edge_resid_px) = edge_centre_ratio(pairs.pixels, shown, w, h);
    // Filled for a lens as well, so the later steps have a frame whichever model was chosen.
    r.tan = r.fisheye ? fitwcs::TanFrame::from_fisheye(*r.fisheye, D) : *F;
    r.n_matches = pairs.pixels.size();
    r.n_predicted = n_pred;
    r.rms_arcsec = rms;
    r.log_odds = fin.log_odds;
    return r;
}

// Sets up a tangent plane on the camera's sphere of view around one patch, for an assumed lens.
// The fields family, k and centre have to be set before ray(p) is called, since that reads them.
// The axes are c, e = c x z and n = c x e.
PatchFrame PatchFrame::make(int family, double k, const Pixel& centre, const Pixel& p) {
    PatchFrame f;
    f.family = family;
    f.k = k;
    f.centre = centre;
    f.p = p;
    f.c = f.ray(p);
    const Vec3 e = wcross(f.c, {0, 0, 1});
    // For the patch on the optical axis c and z coincide and the cross product vanishes, so the x
    // axis is taken for e, which makes n the y axis.
    f.e = std::sqrt(wdot(e, e)) < 1e-9 ? Vec3{1, 0, 0} : wnormalised(e, {1, 0, 0});
    f.n = wnormalised(wcross(f.c, f.e), {0, 1, 0});
    return f;
}

// Direction in camera space seen by a pixel, with z along the optical axis. Family 1 takes the
// angle from the axis as k times the radius; otherwise k times the radius is the tangent of that
// angle.
Vec3 PatchFrame::ray(const Pixel& pixel) const {
    const double wx = k * (pixel[0] - centre[0]), wy = k * (pixel[1] - centre[1]);
    if (family == 1) {
        const double th = std::hypot(wx, wy);
        // At the axis the direction of the offset is undefined, and the division below would be
        // zero by zero.
        if (th < 1e-12) return {0, 0, 1};
        // Holds the angle to 2.9 rad, short of the point opposite the axis, where all directions
        // of the offset would run together.
        const double t2 = std::min(th, 2.9);
        const double s = std::sin(t2) / th;
        return {s * wx, s * wy, std::cos(t2)};
    }
    const double l = std::sqrt(wx * wx + wy * wy + 1);
    return {wx / l, wy / l, 1 / l};
}

// Places a pixel in the patch's tangent plane, which removes the assumed lens distortion, so the
// patterns of the index can be recognised there. Directions about a quarter turn or more from the
// patch centre give nullopt.
std::optional<std::array<double, 2>> patch_point(const PatchFrame& patch, const Pixel& star) {
    const Vec3 r = patch.ray(star);
    const double g = wdot(r, patch.c);
    if (!(g > 1e-6)) return std::nullopt;
    return std::array<double, 2>{wdot(r, patch.e) / g, wdot(r, patch.n) / g};
}

namespace {

// half_angle is the angle from the axis to a corner of the frame, in radians; search_patches
// derives k from it.
struct LensRow {
    int family;
    double half_angle;
};
// The first nine rows take part in the first sweep with the five central patches, the last two
// only in the second, so the order of the rows is part of the search plan. The half angles run
// from 0.52 rad, 30 degrees, to 2.3 rad, 132 degrees.
constexpr LensRow kLenses[11] = {{0, 0.52}, {0, 0.79}, {0, 1.0}, {0, 1.13}, {1, 0.96}, {1, 1.31},
                                 {1, 1.62}, {1, 1.95}, {1, 2.3}, {0, 0.9},  {0, 0.66}};

// Patch centres as offsets from the frame centre in half diagonals.
constexpr std::array<std::array<double, 2>, 35> kPatches = [] {
    // The first five entries are the ones the first sweep uses. The rows below leave out the
    // offsets already listed there, such as (0, 0.42) and (0.42, 0), so the 35 entries are all
    // different.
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
    // For n = 10 there are 210 subsets. The sum order tries combinations of bright neighbours
    // first, and the stable sort keeps ties in the order of the loops.
    std::vector<std::array<std::uint8_t, 4>> out;
    for (std::uint8_t i = 0; i < n; ++i)
        for (std::uint8_t j = i + 1; j < n; ++j)
            for (std::uint8_t k = j + 1; k < n; ++k)
                for (std::uint8_t l = k + 1; l < n; ++l) out.push_back({i, j, k, l});
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a[0] + a[1] + a[2] + a[3] < b[0] + b[1] + b[2] + b[3];
    });
    return out;
}

// Five sorted star numbers plus a tag for lens and patch: the same stars seen through another
// assumed lens have other plane positions and so count as untried.
struct SubsetKey {
    std::array<std::uint32_t, 5> stars;
    std::uint16_t tag;
    bool operator==(const SubsetKey&) const = default;
};
struct SubsetKeyHash {
    std::size_t operator()(const SubsetKey& k) const {
        std::uint64_t h = k.tag;
        for (auto s : k.stars) h = h * 0x9E3779B97F4A7C15ull ^ s;
        return std::size_t(h ^ (h >> 29));
    }
};

// The similarity from the patch plane to the sky plane, together with the sky plane it refers to;
// neither is of use without the other.
struct SeedFit {
    SimilarityFit fit;
    TangentFrame frame;
};

// The UW rescue of a gnomonic hypothesis that the TAN check turned down.
std::optional<TierResult> uw_rescue(const index_format::TierBlocks& tier, const PatchSearchContext& ctx,
                                    const SeedFit& seed, const PatchFrame& patch, double ha, const Vec3& axis,
                                    const std::array<std::uint64_t, 5>& own, int patch_no, double years) {
    // Starts from the similarity instead of the failed TAN fit: predicts the field through the
    // assumed lens, pairs it loosely, fits a TAN frame, pairs again more tightly, fits once more
    // and applies its own gates. The five stars of the hypothesis take no part, so the matches are
    // independent evidence.
    const double w = ctx.width, h = ctx.height, half = ctx.diagonal / 2;
    const VerifyParams& vp = *ctx.verify;
    const SimilarityFit& fit = seed.fit;
    // Sky scale of the similarity times the lens factor k, which approximates radians per pixel
    // near the axis.
    const double s = std::sqrt(fit.a * fit.a + fit.b * fit.b) * patch.k;
    if (!std::isfinite(s) || !(s > 0)) return std::nullopt;
    // 1.6 times the half field plus 0.05 rad, up to the whole sky, because the field is only
    // roughly known.
    const double rho = std::min(1.6 * s * half + 0.05, std::numbers::pi);
    if (!(rho >= 0.05 && rho <= std::numbers::pi)) return std::nullopt;
    std::vector<index_format::CatalogHit> hits;
    index_format::IndexTier::cone_stars(tier, axis, rho, years, hits);
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.mag < b.mag; });
    std::vector<Vec3> cat;
    cat.reserve(hits.size());
    for (const auto& c : hits) cat.push_back({c.x, c.y, c.z});

    std::vector<detect::DetectedStar> others;
    std::vector<Pixel> other_pos;
    for (std::size_t i = 0; i < ctx.stars.size(); ++i) {
        // Detections of the hypothesis itself are left out. `others` and `other_pos` are filled in
        // step, so match numbers index both.
        if (std::find(own.begin(), own.end(), std::uint64_t(i)) != own.end()) continue;
        others.push_back(ctx.stars[i]);
        other_pos.push_back({ctx.stars[i].x, ctx.stars[i].y});
    }
    auto in_frame = [&](const Pixel& p) { return p[0] >= 0 && p[0] < w && p[1] >= 0 && p[1] < h; };
    const double inv = 1 / (fit.a * fit.a + fit.b * fit.b);
    const bool mirrored = fit.parity == SimilarityFit::kMirrored;
    std::vector<Pixel> pred;
    std::vector<Vec3> pvec;
    const std::size_t limit1 = std::max<std::uint64_t>(vp.star_limit, 200);
    // Takes each star through the chain backwards: sky plane, inverse similarity, patch plane,
    // camera ray, pixel. The mirrored case flips y between the similarity and the patch plane.
    for (const auto& v : cat) {
        if (pred.size() >= limit1) break;
        const auto xe = seed.frame.project(v);
        if (!xe) continue;
        const double xi = (*xe)[0] - fit.tx, eta = (*xe)[1] - fit.ty;
        const double x = (fit.a * xi + fit.b * eta) * inv;
        double y = (fit.a * eta - fit.b * xi) * inv;
        if (mirrored) y = -y;
        const Vec3 r{patch.c[0] + x * patch.e[0] + y * patch.n[0], patch.c[1] + x * patch.e[1] + y * patch.n[1],
                     patch.c[2] + x * patch.e[2] + y * patch.n[2]};
        // Rays a quarter turn or more from the optical axis cannot be divided by z. The pixel
        // formula below is that of the tangent family, the only one for which search_patches calls
        // the rescue.
        if (!(r[2] > 1e-6)) continue;
        const Pixel p{patch.centre[0] + r[0] / r[2] / patch.k, patch.centre[1] + r[1] / r[2] / patch.k};
        if (!in_frame(p)) continue;
        pred.push_back(p);
        pvec.push_back(v);
    }
    const double area = w * h;
    const auto seed_score = verify::score_matches(pred, others, vp.sigma_px, area);
    // A weak but real seed is enough: 14 matches and odds that may even be slightly negative,
    // since the fits below should improve on it.
    if (seed_score.matches.size() < 14 || !(seed_score.log_odds >= -15)) return std::nullopt;
    // The gate of 8 tolerances, at least 20 px, leaves room for the error of the assumed lens.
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
    // Radial terms are fitted only from 16 pairs on; with fewer they would follow the noise.
    if (px.size() >= 16) fitwcs::fit_radial(*T1, px, vx);
    predict_tan(*T1, cat, 240, in_frame, pred, pvec);
    // The fitted frame predicts better, so the gate narrows to 4.5 tolerances while the number of
    // pairs required rises from 12 to 18.
    const auto pairs2 = warp::mutual_nearest(pred, other_pos, std::max(4.5 * vp.sigma_px, 10.0));
    if (pairs2.size() < 18) return std::nullopt;
    px.clear();
    vx.clear();
    for (const auto& [i, j] : pairs2) {
        px.push_back(other_pos[j]);
        vx.push_back(pvec[i]);
    }
    auto T2 = fitwcs::fit_tan(px, vx, ref, half, T1->t);
    if (!T2) return std::nullopt;
    if (px.size() >= 16) fitwcs::fit_radial(*T2, px, vx);
    // From 30 pairs on the frame gets a further refinement.
    if (px.size() >= 30) fitwcs::refine_tan(*T2, px, vx);
    predict_tan(*T2, cat, vp.star_limit, in_frame, pred, pvec);
    const auto fin = verify::score_matches(pred, others, vp.sigma_px, area);
    std::vector<Pixel> mdet, mpred;
    std::vector<Vec3> mvec;
    // In a match d numbers the detections in `others` and k the predictions, so the three lists
    // stay aligned.
    for (const auto& [d, k] : fin.matches) {
        mdet.push_back(other_pos[d]);
        mvec.push_back(pvec[k]);
        mpred.push_back(pred[k]);
    }
    const std::size_t m = fin.matches.size();
    const double rms = m > 0 ? rms_arcsec(*T2, mdet, mvec) : INFINITY;
    // Arcseconds per pixel, to turn the RMS back into pixels for the limit below.
    const double scale = tan_scale(*T2) * 57.29577951308232 * 3600;
    const double rms_px = scale > 0 ? rms / scale : INFINITY;
    if (std::getenv("SORVENNA_CYL_DEBUG"))
        fmt::print(stderr, "[UW-RESCUE] patch {} ha={:.0f}deg seed=({},{:.1f}) -> pairs={} lo={:.1f} rms={:.2f}px\n",
                   patch_no, ha * 57.29577951308232, seed_score.matches.size(), seed_score.log_odds, m,
                   fin.log_odds, rms_px);
    // The rescued model has to reach the ordinary odds with at least 18 matches and an RMS within
    // 3.5 tolerances; an infinite RMS, from no matches or a zero scale, fails too.
    if (m < std::max<std::uint64_t>(vp.min_matches, 18) || !(fin.log_odds >= vp.min_log_odds) ||
        !std::isfinite(rms_px) || rms_px > 3.5 * vp.sigma_px)
        return std::nullopt;
    TierResult r;
    // No warp is fitted in this branch, so the edge ratio describes the bare TAN frame.
    std::tie(r.edge_ratio, r.edge_resid_px) = edge_centre_ratio(mdet, mpred, w, h);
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

// Looks for patterns in small patches of a strongly distorted image. For each assumed lens and
// patch the stars are placed in the patch's tangent plane, asterisms are formed around up to 16
// bright seeds and looked up, and hits of plausible scale go to the check of the lens family. The
// first model that a check or the rescue returns ends the search.
PatchSearchOutcome search_patches(const index_format::TierBlocks& tier, const PatchSearchContext& ctx,
                                  double years, float code_tol, double fov_deg, SearchStats& stats) {
    using Kind = PatchSearchOutcome::Kind;
    auto outcome = [](Kind k) {
        PatchSearchOutcome o;
        o.kind = k;
        return o;
    };
    // The tolerance is wider than the tier's own, because the assumed lens is only one of a few
    // samples and leaves some distortion in the patch.
    const float t_uw = code_tol * 2.2f;
    const double half = ctx.diagonal / 2;
    const Pixel centre{ctx.width / 2, ctx.height / 2};
    // Limits on the distance between seed and neighbour, measured in the tangent plane, where
    // small distances are angles in radians.
    const double sep_lo = 0.002, sep_hi = 0.3 * fov_deg * std::numbers::pi / 180;
    // Built once and shared by the workers; the language makes the first initialisation of a local
    // static thread-safe.
    static const auto kSubsets = subsets_by_sum(10);
    std::unordered_set<SubsetKey, SubsetKeyHash> tried;
    std::vector<hash::PatternCode> codes;
    std::vector<std::uint32_t> kd;
    auto bail = [&] { return should_bail(ctx.rank, *ctx.best_rank, ctx.exclusive, ctx.deadline); };

    for (int sweep = 0; sweep < 2; ++sweep)
        for (int row = 0; row < 11; ++row)
            for (int patch = 0; patch < 35; ++patch) {
                // The first sweep takes 9 lenses with 5 patches, the second the remaining 340 of
                // the 385 combinations, so the likelier cases are all tried before the rest.
                const bool first_sweep = row < 9 && patch < 5;
                if (first_sweep != (sweep == 0)) continue;
                if (bail()) return outcome(Kind::Bailed);
                const LensRow lens = kLenses[row];
                const double ha = lens.half_angle;
                // Chosen so that a corner of the frame, `half` pixels out, lies at the half angle:
                // through its tangent for family 0, directly for family 1.
                const double k = lens.family == 0 ? std::tan(ha) / half : ha / half;
                const Pixel P{centre[0] + kPatches[patch][0] * half, centre[1] + kPatches[patch][1] * half};
                // Patch radius that covers 0.45 of the tier's field under this lens, held between
                // 0.1 and 0.3 half diagonals. A tier of 30 degrees with a half angle of 1 rad
                // gives 0.236.
                const double R = std::min(0.3, std::max(0.1, 0.45 * fov_deg * std::numbers::pi / 180 / ha)) * half;
                std::vector<std::uint32_t> members;
                // The stars run brightest first, so the limit of 120 keeps the brightest in the
                // patch, and the seeds below are the brightest of those.
                for (std::size_t i = 0; i < ctx.stars.size() && members.size() < 120; ++i)
                    if (std::hypot(ctx.stars[i].x - P[0], ctx.stars[i].y - P[1]) <= R)
                        members.push_back(std::uint32_t(i));
                if (members.size() < 5) continue;
                const PatchFrame frame = PatchFrame::make(lens.family, k, centre, P);
                // The optical axis (0, 0, 1) in the patch's plane coordinates, used only for
                // family 0, whose rays all have a positive z. The similarity maps this point to
                // the sky to give the tangent point.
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
                    // The ten brightest members at a usable distance, not the ten nearest; nb and
                    // nbp stay aligned.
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
                        // At most 30 subsets for a seed, counting those that turn out to have been
                        // tried already.
                        if (tried_here >= 30) break;
                        // The largest position stands last in a subset, so one test tells whether
                        // all four neighbours exist.
                        if (sub[3] >= nb.size()) continue;
                        ++tried_here;
                        ++stats.subsets;
                        SubsetKey key{{seed, nb[sub[0]], nb[sub[1]], nb[sub[2]], nb[sub[3]]},
                                      std::uint16_t(patch + 64 * row)};
                        std::sort(key.stars.begin(), key.stars.end());
                        // Inserting and testing in one step: the same five stars around another
                        // seed of this patch are not looked up again.
                        if (!tried.insert(key).second) continue;
                        const std::array<std::uint32_t, 5> ids{seed, nb[sub[0]], nb[sub[1]], nb[sub[2]], nb[sub[3]]};
                        const std::array<std::array<double, 2>, 5> pts{*s, nbp[sub[0]], nbp[sub[1]], nbp[sub[2]],
                                                                       nbp[sub[3]]};
                        for (int parity = 0; parity < 2; ++parity) {
                            hash::Points5 p5;
                            // Only the y used for the code is negated; pts keeps the true plane
                            // positions for the fit below.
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
                                    // Both baselines are angles, so the ratio is near 1 when the
                                    // assumed lens is right. Family 1 may be farther off, since
                                    // its check takes a focal length corrected by this ratio.
                                    const double ratio = double(pat.baseline) / code.baseline;
                                    const bool ok = lens.family == 1 ? (ratio >= 0.45 && ratio <= 2.4)
                                                                     : (ratio >= 0.6 && ratio <= 1.6);
                                    if (!ok) continue;
                                    ++stats.fov_pass;
                                    Hypothesis hyp;
                                    std::array<std::array<double, 2>, 5> ppts;
                                    bool usable = true;
                                    for (int q = 0; q < 5; ++q) {
                                        const std::uint32_t sn = pat.stars[q];
                                        // Ends this hit when the pattern names a star beyond the
                                        // tier's list.
                                        if (sn >= tier.stars.size()) {
                                            usable = false;
                                            break;
                                        }
                                        hyp.vectors[q] = tier.stars[sn].unit_vector(years);
                                        // code.points[q] is the asterism point that stands for
                                        // pattern star q; the vector, detection, pixel and plane
                                        // position are all stored under q.
                                        const auto pos = code.points[q];
                                        hyp.detections[q] = ids[pos];
                                        hyp.pixels[q] = {ctx.stars[ids[pos]].x, ctx.stars[ids[pos]].y};
                                        ppts[q] = pts[pos];
                                    }
                                    if (!usable) continue;
                                    Vec3 sum{0, 0, 0};
                                    for (const auto& v : hyp.vectors)
                                        for (int a = 0; a < 3; ++a) sum[a] += v[a];
                                    // The sky plane is centred on the middle of the five stars, as
                                    // in the lookup check.
                                    const TangentFrame F = TangentFrame::make(wnormalised(sum, {1, 0, 0}));
                                    std::array<std::array<double, 2>, 5> sky;
                                    for (int q = 0; q < 5 && usable; ++q) {
                                        const auto xe = F.project(hyp.vectors[q]);
                                        if (!xe) usable = false;
                                        else sky[q] = *xe;
                                    }
                                    if (!usable) continue;
                                    std::array<Pixel, 5> img;
                                    for (int q = 0; q < 5; ++q) img[q] = ppts[q];
                                    // Fitted in the patch plane and not in pixels, so the assumed
                                    // lens is already taken out. The residual may be at most 3
                                    // percent of the baseline, far stricter than the code
                                    // tolerance, which saves many full checks.
                                    const SimilarityFit fit = fit_similarity(img, sky);
                                    if (fit.parity == SimilarityFit::kNoFit || !(fit.rms <= 0.03 * code.baseline))
                                        continue;
                                    std::uint8_t stage = 0;
                                    std::optional<TierResult> res;
                                    if (lens.family == 1) {
                                        // half / ha is the assumed focal length in pixels per
                                        // radian. A ratio above 1 means that the sky is wider than
                                        // assumed, so the length shrinks: 2500 / 1.25 / 1.25 =
                                        // 1600.
                                        const fisheye::CheckGeometry geo{.f0 = half / ha / ratio,
                                                                         .disc_centre = P,
                                                                         .width = ctx.width,
                                                                         .height = ctx.height,
                                                                         .years = years};
                                        res = fisheye::check_hypothesis(tier, hyp, ctx.stars, geo, *ctx.verify,
                                                                        *ctx.hint, stage);
                                    } else {
                                        // The similarity of a mirrored image was fitted on negated
                                        // y values, so the axis point has to be negated too before
                                        // it is mapped.
                                        const double y0 = fit.parity == SimilarityFit::kMirrored ? -Y0 : Y0;
                                        const Vec3 axis = F.unproject(fit.a * X0 - fit.b * y0 + fit.tx,
                                                                      fit.b * X0 + fit.a * y0 + fit.ty);
                                        res = check_tan_hypothesis(tier, hyp, axis, P, ctx.width, ctx.height, years,
                                                                   ctx.stars, *ctx.verify, *ctx.hint, stage);
                                        // The rescue takes up hits that failed on the five-star
                                        // residual or at the first matching, both of which an
                                        // imperfect lens model can cause. It does not test the
                                        // position hint, so it runs only without one.
                                        if (!res && (stage == 1 || stage == 5) && ctx.hint->mode == PositionHint::kNone)
                                            res = uw_rescue(tier, ctx, SeedFit{fit, F}, frame, ha, axis,
                                                            hyp.detections, patch, years);
                                    }
                                    // family, half angle and patch serve the caller's debug line.
                                    // The result still lacks its rank and tier field, which
                                    // publish in search_tier sets.
                                    if (res) {
                                        PatchSearchOutcome out;
                                        out.kind = Kind::Accepted;
                                        out.result = std::move(res);
                                        out.family = lens.family;
                                        out.half_angle_deg = ha * 57.29577951308232;
                                        out.patch = patch;
                                        return out;
                                    }
                                    // Counts the stage of the family's check, also when a rescue
                                    // was tried after it and failed.
                                    ++stats.hypo_stage[std::min<std::size_t>(stage, 6)];
                                }
                            }
                        }
                    }
                }
            }
    // Reached when every lens and patch was tried; search_tier then reports the tier as exhausted.
    return outcome(Kind::Exhausted);
}

}  // namespace sorvenna::solver
