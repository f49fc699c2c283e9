// Wide-field capture: each region of the frame finds the offset between its
// predicted catalogue stars and its detections by voting, and pairs stars
// after that correction; the grow path offers a second pair set.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "advanced.hpp"
#include "models/warp.hpp"

namespace sorvenna::advanced {

namespace {

// Cells along the longer side of the frame. Cells are square, so the shorter side gets only as
// many as it needs.
constexpr std::size_t kRegions = 12;
constexpr std::size_t kCatalogPerWindow = 150;
constexpr std::size_t kMinPerWindow = 20;
// Tied to capture_geometry, which divides half_range by 2 because the range of twice half_range is
// cut into 4 px bins. Three bins span 12 px, the same width as the mean window of 6 px to either
// side.
constexpr double kBin = 4;
constexpr double kMeanWindow = 6;
constexpr double kCaptureRadius = 0.4;
constexpr double kPairRadius = 8;
constexpr std::size_t kMinGrowPairs = 40;
constexpr std::size_t kRefitCapturePairs = 100;

// The upper edges are outside, and a NaN coordinate falls in no window.
bool in_window(double x, double y, double x0, double y0, double x1, double y1) {
    return x >= x0 && x < x1 && y >= y0 && y < y1;
}

}  // namespace

CaptureGeometry capture_geometry(double w, double h) {
    CaptureGeometry g;
    g.cell = std::max(w, h) / double(kRegions);
    g.columns = g.cell > 0 ? std::size_t(std::ceil(w / g.cell)) : 0;
    g.rows = g.cell > 0 ? std::size_t(std::ceil(h / g.cell)) : 0;
    // A 6000 x 4000 frame has 500 px cells in 12 columns and 8 rows. Its diagonal of 7211 px gives
    // a half range of 288.4 px, hence 145 bins and a side of 146. Small frames still search 60 px
    // each way.
    g.half_range = std::max(0.04 * std::sqrt(w * w + h * h), 60.0);
    g.half_bins = std::size_t(std::ceil(g.half_range / 2));
    g.side = g.half_bins + 1;
    return g;
}

Capture capture_regions(solver::Solution& solution, std::span<const Vec3> catalog, std::span<const Pixel> stars,
                        bool grow, double gate_px) {
    Capture out;
    out.gate_px = gate_px;
    const double w = double(solution.width), h = double(solution.height);
    const CaptureGeometry geo = capture_geometry(w, h);
    const double g = geo.cell, R = geo.half_range;
    const std::size_t S = geo.side;
    const auto proj = project_catalog(solution, catalog);

    std::vector<std::uint32_t> hist(S * S);
    std::vector<std::size_t> cat, det;
    std::size_t usable = 0, captured = 0;
    for (std::size_t j = 0; j < geo.rows; ++j)
        for (std::size_t i = 0; i < geo.columns; ++i) {
            // Each window reaches a quarter cell past its cell on every side, so neighbouring
            // regions share stars and an offset near a cell edge still finds its votes.
            const double x0 = double(i) * g - 0.25 * g, x1 = double(i + 1) * g + 0.25 * g;
            const double y0 = double(j) * g - 0.25 * g, y1 = double(j + 1) * g + 0.25 * g;
            cat.clear();
            // The cap takes the first stars in catalogue order, which are the brightest when the
            // list comes from catalogue_cone.
            for (std::size_t k = 0; k < proj.size() && cat.size() < kCatalogPerWindow; ++k)
                if (proj[k].usable && in_window(proj[k].x, proj[k].y, x0, y0, x1, y1)) cat.push_back(k);
            if (cat.size() < kMinPerWindow) continue;
            det.clear();
            for (std::size_t k = 0; k < stars.size(); ++k)
                if (in_window(stars[k][0], stars[k][1], x0, y0, x1, y1)) det.push_back(k);
            if (det.size() < kMinPerWindow) continue;
            // Only regions with enough stars on both sides count here; this is the base against
            // which the captured share is judged below.
            ++usable;

            std::fill(hist.begin(), hist.end(), 0);
            std::uint64_t votes = 0;
            for (const std::size_t c : cat)
                for (const std::size_t d : det) {
                    const double ox = stars[d][0] - proj[c].x, oy = stars[d][1] - proj[c].y;
                    // The negated form also rejects a NaN offset, which must not reach the casts
                    // to unsigned bin numbers.
                    if (!(std::fabs(ox) <= R && std::fabs(oy) <= R)) continue;
                    const auto bx = std::size_t(std::floor((R + ox) / kBin));
                    const auto by = std::size_t(std::floor((R + oy) / kBin));
                    if (bx >= S || by >= S) continue;
                    ++hist[by * S + bx];
                    ++votes;
                }
            std::uint64_t peak = 0;
            std::size_t px = 0, py = 0;
            if (geo.half_bins >= 2)
                for (std::size_t cy = 1; cy + 1 < S; ++cy)
                    for (std::size_t cx = 1; cx + 1 < S; ++cx) {
                        // Votes are summed over 3 x 3 bins so that a true offset lying on a bin
                        // edge is not split into several weak peaks. Border bins cannot be
                        // centres, which keeps the indices inside the histogram.
                        std::uint64_t sum = 0;
                        for (std::size_t yy = cy - 1; yy <= cy + 1; ++yy)
                            for (std::size_t xx = cx - 1; xx <= cx + 1; ++xx) sum += hist[yy * S + xx];
                        if (sum > peak) {
                            peak = sum;
                            px = cx;
                            py = cy;
                        }
                    }
            // Centre of the peak bin as an offset: with R = 60 and px = 15 it is 15.5 * 4 - 60 = 2
            // px.
            const double Px = (double(px) + 0.5) * kBin - R, Py = (double(py) + 0.5) * kBin - R;
            // Evenly spread votes would put 9 / S² of them into a 3 x 3 block; the peak must hold
            // six times that and at least 12. With S = 146, 10000 votes ask for 25.3 and 4000
            // votes fall back to 12.
            const double threshold = std::max(6.0 * 9.0 * double(votes) / double(S * S), 12.0);
            if (double(peak) < threshold) continue;
            // The bin centre is only good to a few pixels, so the raw offsets around it are
            // averaged.
            double mx = 0, my = 0;
            std::size_t nm = 0;
            for (const std::size_t c : cat)
                for (const std::size_t d : det) {
                    const double ox = stars[d][0] - proj[c].x, oy = stars[d][1] - proj[c].y;
                    if (std::fabs(ox - Px) <= kMeanWindow && std::fabs(oy - Py) <= kMeanWindow) {
                        mx += ox;
                        my += oy;
                        ++nm;
                    }
                }
            if (nm == 0) continue;
            mx /= double(nm);
            my /= double(nm);
            ++captured;

            const double cxp = (double(i) + 0.5) * g, cyp = (double(j) + 0.5) * g;
            // A radius of 0.4 cell keeps the circles of neighbouring cells apart, so no catalogue
            // star is paired by two regions.
            const double r2 = (kCaptureRadius * g) * (kCaptureRadius * g);
            std::vector<warp::Point> shifted;
            std::vector<std::size_t> shifted_star;
            // Pairing goes through the whole catalogue again, not just the stars that voted.
            for (std::size_t k = 0; k < proj.size(); ++k) {
                if (!proj[k].usable) continue;
                const double dx = proj[k].x - cxp, dy = proj[k].y - cyp;
                if (dx * dx + dy * dy > r2) continue;
                shifted.push_back({proj[k].x + mx, proj[k].y + my});
                shifted_star.push_back(k);
            }
            std::vector<warp::Point> det_pos;
            det_pos.reserve(det.size());
            for (const std::size_t d : det) det_pos.push_back(stars[d]);
            for (const auto& [a, b] : warp::mutual_nearest(shifted, det_pos, kPairRadius)) {
                out.pairs.pixels.push_back(det_pos[b]);
                out.pairs.stars.push_back(catalog[shifted_star[a]]);
            }
        }
    out.summary = fmt::format("capture: {} pairs from {}/{} regions", out.pairs.size(), captured, usable);

    bool chosen = false;
    // The grow path is tried on request or when under a third of the usable regions were captured:
    // 9 of 30 triggers it, 10 of 30 does not. Without a usable region it is not tried at all.
    if (usable > 0 && (grow || 3 * captured < usable)) {
        if (auto gp = flood_refit(solution, catalog, stars)) {
            const std::size_t n = gp->pairs.size();
            // Normally the grow set must be the larger one. On request it also replaces a capture
            // set of fewer than 100 pairs, so 50 grow pairs can displace 90.
            if (n >= kMinGrowPairs &&
                (n > out.pairs.size() || (grow && out.pairs.size() < kRefitCapturePairs))) {
                out.pairs = std::move(gp->pairs);
                out.summary = fmt::format("grow: {} pairs in {} rounds (capture {}/{} regions)", n, gp->rounds,
                                          captured, usable);
                out.grow_used = true;
                chosen = true;
            }
        }
    }
    if (chosen || out.pairs.size() >= kRefitCapturePairs) {
        // The refit works on a copy, so a failure or a sigma that is not finite leaves the
        // caller's solution and gate as they were.
        solver::Solution copy = solution.clone();
        if (refit(copy, out.pairs.pixels, out.pairs.stars, out.grow_used, true)) {
            const double sigma = robust_sigma(pair_residuals(copy, out.pairs.pixels, out.pairs.stars));
            if (std::isfinite(sigma)) {
                solution = std::move(copy);
                out.summary += fmt::format(", sigma {:.2f} px", sigma);
                // A sigma of 2 px gives the lower limit of 8, 10 px gives 25, and 30 px is held at
                // 60.
                out.gate_px = std::min(std::max(2.5 * sigma, 8.0), 60.0);
            }
        }
    }
    return out;
}

}  // namespace sorvenna::advanced
