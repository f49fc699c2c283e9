// The refinements of an accepted solution: the cross-validated residual
// warp of wide fields and the radial refit of narrow TAN fields.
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

#include "catalog/annotations.hpp"
#include "common/numeric.hpp"
#include "search/verify.hpp"

namespace sorvenna::solver {

namespace {

using warp::Point;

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
    std::vector<Point> out;
    const double w = double(s.width), h = double(s.height);
    for (const auto& c : cat) {
        if (out.size() >= limit) break;
        double ra = std::atan2(c.y, c.x) * kDegPerRad;
        if (ra < 0) ra += 360;
        const double len = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
        double dec = 0;
        if (len > 0) dec = std::asin(std::min(std::max(c.z / len, -1.0), 1.0)) * kDegPerRad;
        const auto px = s.sky_to_pixel_base(ra, dec);
        if (!px) continue;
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
// listed one only lends it the smaller magnitude (the first such one in list
// order, stars added before it included).
void merge_bright_annotations(std::vector<index_format::CatalogHit>& cat) {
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
    std::vector<std::uint32_t> start(kBins + 1, 0), by_bin(listed);
    for (std::size_t i = 0; i < listed; ++i) ++start[std::size_t(bin_of(cat[i].z)) + 1];
    for (int b = 0; b < kBins; ++b) start[std::size_t(b) + 1] += start[std::size_t(b)];
    {
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < listed; ++i) by_bin[next[std::size_t(bin_of(cat[i].z))]++] = std::uint32_t(i);
    }
    for (const auto& a : annotations::annotations()) {
        if (a.kind != annotations::AnnotationKind::Star) continue;
        if (!std::isfinite(a.ra_deg) || !std::isfinite(a.dec_deg) || !std::isfinite(a.mag) || !(a.mag <= 3.5f))
            continue;
        const auto v = numeric::radec_deg_to_vec(a.ra_deg, a.dec_deg);
        auto near = [&](const index_format::CatalogHit& c) {
            return c.x * v[0] + c.y * v[1] + c.z * v[2] >= kCos180Arcsec;
        };
        std::size_t first = cat.size();
        const int b = bin_of(v[2]);
        for (int k = std::max(b - 1, 0); k <= std::min(b + 1, kBins - 1); ++k)
            for (std::uint32_t j = start[std::size_t(k)]; j < start[std::size_t(k) + 1]; ++j)
                if (by_bin[j] < first && near(cat[by_bin[j]])) first = by_bin[j];
        for (std::size_t i = listed; first == cat.size() && i < cat.size(); ++i)
            if (near(cat[i])) first = i;
        if (first < cat.size())
            cat[first].mag = std::min(cat[first].mag, a.mag);
        else
            cat.push_back({v[0], v[1], v[2], a.mag, 0});
    }
}

}  // namespace

void refine_wide_warp(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                      Solution& solution, double years) {
    const std::size_t n = stars.size();
    if (n < 40) return;
    if (!solution.fisheye && !(solution.scale_arcsec_px >= 1e-6)) return;
    if (index.tier_count() == 0) return;
    const bool wide = solution.fisheye || solution.cylinder;
    const bool debug = std::getenv("SORVENNA_WARP_DEBUG") != nullptr;
    Solution& s = solution;
    std::optional<warp::ResidualWarp> previous = std::move(s.warp);
    s.warp.reset();
    auto keep_previous = [&] { s.warp = std::move(previous); };

    const double w = double(s.width), h = double(s.height);
    const auto centre_sky = s.pixel_to_sky_base(w / 2, h / 2);
    const index_format::Vec3 centre = numeric::radec_deg_to_vec(centre_sky[0], centre_sky[1]);

    const std::size_t tiers = index.tier_count();
    const std::size_t tier = wide ? (tiers > 1 ? 1 : 0) : tiers - 1;
    const double radius = wide ? std::numbers::pi
                               : 0.5 * std::sqrt(w * w + h * h) * s.scale_arcsec_px * 4.84813681109536e-6 * 1.2 + 0.02;
    std::vector<index_format::CatalogHit> cat;
    index_format::IndexTier::cone_stars(index_format::IndexTier::blocks(index, tier), centre, radius, years, cat);
    if (wide) {
        if (cat.size() < 80 && tiers >= 3) {
            cat.clear();
            index_format::IndexTier::cone_stars(index_format::IndexTier::blocks(index, tiers - 1), centre, radius,
                                                years, cat);
        }
        merge_bright_annotations(cat);
    }
    if (debug)
        fmt::print(stderr, "[warp] wide={} tier={}/{} radius={:.1f}deg starcat={} dt_years={:.4f}\n", wide, tier,
                   tiers, radius * kDegPerRad, cat.size(), years);
    if (cat.size() < 80) {
        keep_previous();
        return;
    }
    auto by_mag = [](const index_format::CatalogHit& a, const index_format::CatalogHit& b) { return a.mag < b.mag; };
    if (wide) {
        sort_by_magnitude(cat);
    } else {
        const std::size_t N = std::min<std::size_t>(std::max<std::size_t>(2 * n, 3000), 16000);
        if (cat.size() > N) {
            std::nth_element(cat.begin(), cat.begin() + std::ptrdiff_t(N), cat.end(), by_mag);
            cat.resize(N);
        }
    }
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
        const std::vector<Point> matching = iters.empty() ? projected : displaced(projected, iters.back().warp);
        const auto pairs = warp::mutual_nearest(matching, detected, gate);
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
    const bool drift_filter = s.scale_arcsec_px * std::hypot(w, h) / 3600 < fitwcs::kWideFieldDeg;
    auto near_base = [&](WarpIteration& it) {
        std::size_t kept = 0;
        for (std::size_t k = 0; k < it.projected.size(); ++k) {
            const Point& p = it.projected[k];
            const Point& q = it.detected[k];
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
    for (auto it = iters.rbegin(); it != iters.rend(); ++it) {
        if (auto kept = test(*it)) {
            result = std::move(*it);
            result->warp = std::move(*kept);
            break;
        }
    }

    if (wide && n >= 600 && result) {
        const std::vector<Point> dproj = project_catalogue(s, cat, std::min<std::size_t>(n, 1500));
        const std::vector<Point> ddet = brightest_positions(stars, std::min(n, 2 * dproj.size()));
        std::vector<WarpIteration> dense;
        const warp::ResidualWarp* through = &result->warp;
        for (double gate : {18.0, 10.0}) {
            if (gate == 10.0 && dense.empty()) break;
            const auto pairs = warp::mutual_nearest(displaced(dproj, *through), ddet, gate);
            if (pairs.size() <= result->pairs) break;
            WarpIteration it;
            it.pairs = pairs.size();
            aligned(pairs, dproj, ddet, it.projected, it.detected);
            auto fit = warp::fit_smooth_wide(it.projected, it.detected, w, h);
            if (!fit) break;
            it.warp = std::move(*fit);
            if (debug) fmt::print(stderr, "[warp] dense icp gate {:.0f}px -> {} matches\n", gate, it.pairs);
            dense.push_back(std::move(it));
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
    s.warp = std::move(result->warp);
    if (debug) {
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

namespace {

// The deep tier's stars over a TAN frame (at most max(2 n, 3000) and
// 16,000 of the brightest, n the detections), as the warp refinement takes
// them, each through the frame with its radial terms, paired mutually
// nearest within `gate` pixels with the detections.
struct DensePairs {
    std::vector<Point> projected, detected;
    std::vector<Vec3> vectors;
    warp::PairList pairs;
};

DensePairs dense_pairs(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                       const fitwcs::TanFrame& frame, double scale_arcsec_px, double w, double h, double gate,
                       double years) {
    DensePairs out;
    const std::size_t n = stars.size();
    const double radius = 0.5 * std::hypot(w, h) * scale_arcsec_px * 4.84813681109536e-6 * 1.2 + 0.02;
    std::vector<index_format::CatalogHit> cat;
    index_format::IndexTier::cone_stars(index_format::IndexTier::blocks(index, index.tier_count() - 1), frame.t,
                                        radius, years, cat);
    const std::size_t N = std::min<std::size_t>(std::max<std::size_t>(2 * n, 3000), 16000);
    if (cat.size() > N) {
        std::nth_element(cat.begin(), cat.begin() + std::ptrdiff_t(N), cat.end(),
                         [](const index_format::CatalogHit& a, const index_format::CatalogHit& b) {
                             return a.mag < b.mag;
                         });
        cat.resize(N);
    }
    for (const auto& c : cat) {
        const Vec3 v{c.x, c.y, c.z};
        const auto p = frame.project(v);
        if (!p || !((*p)[0] >= 0 && (*p)[0] < w && (*p)[1] >= 0 && (*p)[1] < h)) continue;
        out.projected.push_back(*p);
        out.vectors.push_back(v);
    }
    out.detected.reserve(n);
    for (const auto& d : stars) out.detected.push_back({d.x, d.y});
    out.pairs = warp::mutual_nearest(out.projected, out.detected, gate);
    return out;
}

}  // namespace

DenseCount count_dense_matches(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                               const Solution& s, double gate, double years) {
    DenseCount c;
    if (index.tier_count() == 0 || s.width == 0 || s.height == 0 || !(s.scale_arcsec_px >= 1e-6)) return c;
    const DensePairs d =
        dense_pairs(index, stars, s.tan_frame(), s.scale_arcsec_px, double(s.width), double(s.height), gate, years);
    double sum = 0;
    for (const auto& [i, j] : d.pairs) {
        const double dx = d.projected[i][0] - d.detected[j][0], dy = d.projected[i][1] - d.detected[j][1];
        sum += dx * dx + dy * dy;
    }
    c.n_matches = d.pairs.size();
    if (!d.pairs.empty()) c.rms_arcsec = std::sqrt(sum / double(d.pairs.size())) * s.scale_arcsec_px;
    return c;
}

void refit_narrow_radial(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                         Solution& solution, double gate, double years) {
    Solution& s = solution;
    if (s.fisheye || s.cylinder || s.sip || index.tier_count() == 0) return;
    if (s.width == 0 || s.height == 0 || !(s.scale_arcsec_px >= 1e-6)) return;
    const fitwcs::TanFrame base = s.tan_frame();
    if (!(fitwcs::diagonal_field_deg(base) < fitwcs::kWideFieldDeg)) return;
    const double w = double(s.width), h = double(s.height);
    const bool debug = std::getenv("SORVENNA_RADIAL_DEBUG") != nullptr;

    const DensePairs dense_set = dense_pairs(index, stars, base, s.scale_arcsec_px, w, h, gate, years);
    const auto& projected = dense_set.projected;
    const auto& detected = dense_set.detected;
    const auto& vectors = dense_set.vectors;
    const auto& pairs = dense_set.pairs;
    if (debug)
        fmt::print(stderr,
                   "[radial] dense refit: {} catalogue stars in the frame, {} pairs within {:.1f} px ({} matched)\n",
                   projected.size(), pairs.size(), gate, s.n_matches);
    if (pairs.size() <= s.n_matches) return;
    std::vector<Pixel> px;
    std::vector<Vec3> vx;
    for (const auto& [i, j] : pairs) {
        px.push_back(detected[j]);
        vx.push_back(vectors[i]);
    }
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
    take_tan_frame(s, *dense);
    // A warp fitted to what the former base left no longer applies.
    s.warp.reset();
    // The figures are those of the model that ships, not of the pairs the
    // verification scored on the former one.
    const DenseCount shipped = count_dense_matches(index, stars, s, gate, years);
    s.n_matches = shipped.n_matches;
    s.rms_arcsec = shipped.rms_arcsec;
}

}  // namespace sorvenna::solver
