/*
 * Turns solve errors into text and refines the residual warp of a solution that already has a base
 * model. The refinement collects catalogue stars around the frame centre, projects them through
 * the base model and pairs them with detected stars in rounds of shrinking gates, each round
 * matching through the warp fitted by the one before. Hold-out fits then decide which round
 * survives. The pixel lists passed between the helpers stay in base-model coordinates, so a fitted
 * warp is a complete correction on top of the base model and not an increment to an earlier warp.
 */
#include "solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include <fmt/format.h>

#include "annotations.hpp"

namespace sorvenna::solver {

thread_local bool IN_CROP_SOLVE = false;

// Gives the readable message; a refusal passes its stored reason through unchanged, whereas
// debug() quotes and escapes it.
std::string SolveError::fmt() const {
    switch (kind) {
        case Kind::TooFewStars: return fmt::format("too few usable stars ({}; need >= 8)", count);
        case Kind::IndexEmpty: return "index contains no usable tiers";
        case Kind::NoSolution: return "no solution found within limits";
        case Kind::Refused: return reason;
    }
    return {};
}

// Names the kind and its payload. Only quote, backslash, newline, carriage return and tab are
// escaped, so other control bytes pass through as they are. A reason of a"b comes out as
// Refused("a\"b").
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
}  // namespace sorvenna::solver

// ---- Index lookup step, tier search, solve entry and tier workers ----

namespace sorvenna::solver {

std::expected<Solution, SolveError> solve(const index_format::StarIndex& index,
                                          std::span<const detect::DetectedStar> stars,
                                          std::size_t width, std::size_t height,
                                          std::size_t bin_factor, const SolveParams& params) {
    if (index.tier_count() == 0) return std::unexpected(SolveError::index_empty());
    return std::unexpected(SolveError::no_solution());
}

}  // namespace sorvenna::solver

// ---- Wide fields: TAN hypothesis check, UW patch search, warp refinement ----

namespace sorvenna::solver {

namespace {

using warp::Point;

// One matching round. Entry k of projected and entry k of detected form a pair, and warp is the
// fit over those pairs.
struct WarpIteration {
    warp::ResidualWarp warp;
    std::size_t pairs = 0;
    std::vector<Point> projected;  // catalogue star through the base model, no warp
    std::vector<Point> detected;
};

std::vector<Point> displaced(std::span<const Point> pts, const warp::ResidualWarp& w) {
    std::vector<Point> out(pts.begin(), pts.end());
    for (auto& p : out) {
        // Both offsets are read at the original position before either coordinate changes;
        // updating x first would shift the point at which dy is evaluated.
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
    // The first index of a pair refers to projected and the second to detected, which follows the
    // argument order of the mutual_nearest calls.
    for (const auto& [i, j] : pairs) {
        p.push_back(projected[i]);
        q.push_back(detected[j]);
    }
}

// Base-model pixels of the catalogue stars inside the frame, in list order,
// at most `limit`.
std::vector<Point> project_catalogue(const Solution& s, std::span<const index_format::CatalogHit> cat,
                                     std::size_t limit) {
    constexpr double kRadToDeg = 57.29577951308232;
    std::vector<Point> out;
    const double w = double(s.width), h = double(s.height);
    for (const auto& c : cat) {
        // The limit counts stars that landed in the frame, not stars tried. With a list sorted by
        // magnitude this yields the brightest visible ones.
        if (out.size() >= limit) break;
        double ra = std::atan2(c.y, c.x) * kRadToDeg;
        // atan2 gives -180 to 180 degrees, so -90 becomes 270.
        if (ra < 0) ra += 360;
        const double len = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
        double dec = 0;
        // Rounding can push the ratio just past 1, where asin would return NaN, hence the clamp. A
        // zero-length vector keeps declination 0.
        if (len > 0) dec = std::asin(std::min(std::max(c.z / len, -1.0), 1.0)) * kRadToDeg;
        const auto px = s.sky_to_pixel_base(ra, dec);
        if (!px) continue;
        // The right and bottom edges are exclusive, and a NaN pixel fails these comparisons and is
        // dropped.
        if ((*px)[0] >= 0 && (*px)[0] < w && (*px)[1] >= 0 && (*px)[1] < h) out.push_back(*px);
    }
    return out;
}

// Detected positions sorted by flux, largest first (stable), the first `count`.
std::vector<Point> brightest_positions(std::span<const detect::DetectedStar> stars, std::size_t count) {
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
// listed one only lends it the smaller magnitude.
void merge_bright_annotations(std::vector<index_format::CatalogHit>& cat) {
    constexpr double kDegToRad = 0.017453292519943295;
    // Cosine of 0.05 degrees. For unit vectors a dot product at or above it means a separation of
    // at most 180 arcseconds, with no need for acos.
    constexpr double kCos180Arcsec = 0.9999996192282494;
    for (const auto& a : annotations::annotations()) {
        if (a.kind != annotations::AnnotationKind::Star) continue;
        if (!std::isfinite(a.ra_deg) || !std::isfinite(a.dec_deg) || !std::isfinite(a.mag) || !(a.mag <= 3.5f))
            continue;
        const double ra = a.ra_deg * kDegToRad, dec = a.dec_deg * kDegToRad;
        const double v[3] = {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
        bool merged = false;
        // The first entry within range takes the magnitude, even if a later one is nearer. Stars
        // appended by earlier passes of the outer loop are searched too.
        for (auto& c : cat) {
            if (c.x * v[0] + c.y * v[1] + c.z * v[2] >= kCos180Arcsec) {
                c.mag = std::min(c.mag, a.mag);
                merged = true;
                break;
            }
        }
        if (!merged) cat.push_back({v[0], v[1], v[2], a.mag, 0});
    }
}

}  // namespace

// Either installs a warp that passed its hold-out fit or leaves the solution with the warp it came
// with. The early returns above the move have nothing to restore; later exits without a result
// must call keep_previous.
void refine_wide_warp(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                      Solution& solution, double years) {
    const std::size_t n = stars.size();
    if (n < 40) return;
    // Written as a negation so that a NaN scale is rejected too. Fisheye solutions are exempt, as
    // their search radius does not use the scale.
    if (!solution.fisheye && !(solution.scale_arcsec_px >= 1e-6)) return;
    if (index.tier_count() == 0) return;
    const bool wide = solution.fisheye || solution.cylinder;
    const bool debug = std::getenv("SORVENNA_WARP_DEBUG") != nullptr;
    Solution& s = solution;
    std::optional<warp::ResidualWarp> previous = std::move(s.warp);
    // Moving from an optional leaves it engaged, so the reset is what actually empties it.
    s.warp.reset();
    auto keep_previous = [&] { s.warp = std::move(previous); };

    const double w = double(s.width), h = double(s.height);
    const auto centre_sky = s.pixel_to_sky_base(w / 2, h / 2);
    constexpr double kDegToRad = 0.017453292519943295;
    const double cra = centre_sky[0] * kDegToRad, cdec = centre_sky[1] * kDegToRad;
    const index_format::Vec3 centre{std::cos(cdec) * std::cos(cra), std::cos(cdec) * std::sin(cra),
                                    std::sin(cdec)};

    const std::size_t tiers = index.tier_count();
    const std::size_t tier = wide ? (tiers > 1 ? 1 : 0) : tiers - 1;
    // Wide fields search the whole sky. Otherwise the radius is half the diagonal in radians plus
    // 20 percent and 0.02. A 6000 x 4000 frame at 10 arcsec per pixel gives 0.1748 * 1.2 + 0.02 =
    // 0.23 rad, about 13 degrees.
    const double radius = wide ? std::numbers::pi
                               : 0.5 * std::sqrt(w * w + h * h) * s.scale_arcsec_px * 4.84813681109536e-6 * 1.2 + 0.02;
    std::vector<index_format::CatalogHit> cat;
    index_format::IndexTier::cone_stars(index_format::IndexTier::blocks(index, tier), centre, radius, years, cat);
    if (wide) {
        // With fewer than three tiers the tier already queried is the last one, so a second query
        // would gain nothing.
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
    // Wide fields need a full brightness order because the projection stops at a limit. Narrow
    // fields project the whole list, so picking the N brightest in any order is enough.
    if (wide) {
        std::stable_sort(cat.begin(), cat.end(), by_mag);
    } else {
        // Twice the detections, held between 3000 and 16000: 1000 stars give 3000, 5000 give
        // 10000.
        const std::size_t N = std::min<std::size_t>(std::max<std::size_t>(2 * n, 3000), 16000);
        if (cat.size() > N) {
            std::nth_element(cat.begin(), cat.begin() + std::ptrdiff_t(N), cat.end(), by_mag);
            cat.resize(N);
        }
    }
    // Half the detections, held between 250 and 450; 700 stars give 350.
    const std::size_t proj_limit = wide ? std::min<std::size_t>(std::max<std::size_t>(n / 2, 250), 450) : SIZE_MAX;
    const std::vector<Point> projected = project_catalogue(s, cat, proj_limit);
    std::vector<Point> detected;
    if (wide) {
        detected = brightest_positions(stars, std::min({std::max<std::size_t>(2 * projected.size(), 80), n,
                                                        std::size_t(900)}));
    } else {
        for (const auto& d : stars) detected.push_back({d.x, d.y});
    }

    static constexpr double kWideGates[] = {36, 24, 14, 9};
    static constexpr double kGates[] = {55, 28, 14, 8};
    const std::size_t min_pairs = wide ? 24 : 36;
    std::vector<WarpIteration> iters;
    for (double gate : wide ? std::span<const double>(kWideGates) : std::span<const double>(kGates)) {
        // Matching uses positions moved by the latest warp, so the tighter gate can still reach
        // distorted corners. The fit below goes back to the unwarped positions.
        const std::vector<Point> matching = iters.empty() ? projected : displaced(projected, iters.back().warp);
        const auto pairs = warp::mutual_nearest(matching, detected, gate);
        // Stopping here keeps the earlier rounds as candidates.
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

    auto test = [&](const WarpIteration& it) {
        return wide ? warp::fit_holdout_wide(it.projected, it.detected, w, h)
                    : warp::fit_holdout(it.projected, it.detected, w, h);
    };
    std::optional<WarpIteration> result;
    // Tries the tightest gate first and falls back to looser rounds. The warp returned by the
    // hold-out fit replaces the one from the round.
    for (auto it = iters.rbegin(); it != iters.rend(); ++it) {
        if (auto kept = test(*it)) {
            result = std::move(*it);
            result->warp = std::move(*kept);
            break;
        }
    }

    // With many detections, matches again through the accepted warp with more stars: 600
    // detections raise the catalogue limit from 300 to 600. If no dense round passes, the sparse
    // result stands.
    if (wide && n >= 600 && result) {
        const std::vector<Point> dproj = project_catalogue(s, cat, std::min<std::size_t>(n, 1500));
        const std::vector<Point> ddet = brightest_positions(stars, std::min(n, 2 * dproj.size()));
        std::vector<WarpIteration> dense;
        const warp::ResidualWarp* through = &result->warp;
        for (double gate : {18.0, 10.0}) {
            if (gate == 10.0 && dense.empty()) break;
            const auto pairs = warp::mutual_nearest(displaced(dproj, *through), ddet, gate);
            // A dense round is worth fitting only if it pairs more stars than the accepted result.
            if (pairs.size() <= result->pairs) break;
            WarpIteration it;
            it.pairs = pairs.size();
            aligned(pairs, dproj, ddet, it.projected, it.detected);
            auto fit = warp::fit_smooth_wide(it.projected, it.detected, w, h);
            if (!fit) break;
            it.warp = std::move(*fit);
            if (debug) fmt::print(stderr, "[warp] dense icp gate {:.0f}px -> {} matches\n", gate, it.pairs);
            dense.push_back(std::move(it));
            // Must be set after the push_back, since growth of the vector can move its elements
            // and leave an older pointer dangling.
            through = &dense.back().warp;
        }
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

    if (!result) {
        keep_previous();
        return;
    }
    // Moves only the warp out; the pair lists in result are still read by the debug statistics.
    s.warp = std::move(result->warp);
    if (debug) {
        double before = 0, after = 0;
        const std::size_t m = result->projected.size();
        for (std::size_t k = 0; k < m; ++k) {
            const Point& p = result->projected[k];
            const Point& q = result->detected[k];
            const auto [dx, dy] = s.warp->displacement(p[0], p[1]);
            // Squared distance without and with the warp. An offset of (3, 4) and a displacement
            // of (2.4, 3.2) give 5 px before and 1 px after.
            before += (q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]);
            after += (q[0] - p[0] - dx) * (q[0] - p[0] - dx) + (q[1] - p[1] - dy) * (q[1] - p[1] - dy);
        }
        const double cnt = double(std::max<std::size_t>(m, 1));
        fmt::print(stderr, "[warp] self-residual {:.2f}px -> {:.2f}px on {} pairs ({}x{} grid)\n",
                   std::sqrt(before / cnt), std::sqrt(after / cnt), result->pairs, s.warp->nx, s.warp->ny);
    }
}

}  // namespace sorvenna::solver
