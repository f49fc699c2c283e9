// Held-out validation of the refined model: spatially blocked five-fold
// cross-validation on the final pairs, scored beside the entry model.
#include <algorithm>
#include <cmath>
#include <limits>

#include "advanced.hpp"

namespace sorvenna::advanced {

namespace {

constexpr std::size_t kFolds = 5;
constexpr std::size_t kMinTraining = 20;
// Training pairs that a single grid cell needs before it can support a held-out pair.
constexpr std::uint32_t kSupport = 3;

std::size_t cell_index(double v, double extent, std::size_t G) {
    const double q = v / extent * double(G);
    // Catches NaN as well as zero and negative values, which go to the first cell. Values at or
    // past the far edge go to the last one.
    if (!(q > 0)) return 0;
    return std::min(std::size_t(std::floor(q)), G - 1);
}

}  // namespace

bool holdout_accepts(const Holdout& h) {
    // The entry RMS is NaN when the entry model placed no pair; the comparison is then false and
    // the refined model is refused.
    return std::isfinite(h.rms_px) && h.n >= 20 && h.entry_rms_px > h.rms_px;
}

bool export_keeps_gain(double refined_holdout_px, double refined_export_px, double entry_holdout_px,
                       double entry_export_px) {
    // Model error and export error are combined as independent parts. Refined 0.5 and 2 make 2.06,
    // which loses to an entry with 1 and 0 but beats one with 1 and 2, which makes 2.24. Two
    // infinite export errors pass through the second condition.
    const double refined = std::hypot(refined_holdout_px, refined_export_px);
    const double entry = std::hypot(entry_holdout_px, entry_export_px);
    return refined < entry || refined_export_px <= entry_export_px;
}

std::size_t holdout_grid(std::size_t n) {
    // Aims at about 25 pairs per cell: 400 pairs give a grid of 4, 100 pairs are raised to 3 and
    // 10000 are held at 16.
    const double g = std::round(std::sqrt(double(n) / 25.0));  // halves away from zero
    return std::size_t(std::min(std::max(g, 3.0), 16.0));
}

std::size_t holdout_fold(double x, double y, double W, double H, std::size_t G) {
    // A whole cell goes to one fold, so held-out pairs are not simply neighbours of training pairs
    // in the same cell. For G = 4, column 2 of row 1 is cell 6 and fold 1. holdout_check applies
    // the same rule inline.
    return (cell_index(x, W, G) + cell_index(y, H, G) * G) % kFolds;
}

Holdout holdout_check(const Pairs& pairs, const solver::Solution& refined, const solver::Solution& entry,
                      bool grow_used) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const std::size_t n = pairs.size();
    const double W = double(refined.width), H = double(refined.height);
    const std::size_t G = holdout_grid(n);
    std::vector<std::size_t> cx(n), cy(n), fold(n);
    for (std::size_t i = 0; i < n; ++i) {
        cx[i] = cell_index(pairs.pixels[i][0], W, G);
        cy[i] = cell_index(pairs.pixels[i][1], H, G);
        fold[i] = (cx[i] + cy[i] * G) % kFolds;
    }
    Holdout out;
    std::vector<double> res;
    double entry_sum = 0;
    std::size_t entry_n = 0;
    for (std::size_t k = 0; k < kFolds; ++k) {
        Pairs train, held;
        std::vector<std::size_t> held_idx;
        for (std::size_t i = 0; i < n; ++i) {
            Pairs& into = fold[i] == k ? held : train;
            into.pixels.push_back(pairs.pixels[i]);
            into.stars.push_back(pairs.stars[i]);
            if (fold[i] == k) held_idx.push_back(i);
        }
        // A skipped fold adds no residuals, so the final count can be well below the number of
        // pairs.
        if (held.size() == 0 || train.size() < kMinTraining) continue;
        std::vector<std::uint32_t> counts(G * G, 0);
        for (std::size_t i = 0; i < n; ++i)
            if (fold[i] != k) ++counts[cy[i] * G + cx[i]];
        solver::Solution copy = refined.clone();
        // The warp is dropped before the refit, so that nothing it took from the held-out pairs
        // carries over into their score.
        copy.warp.reset();
        if (!refit(copy, train.pixels, train.stars, grow_used, !grow_used)) continue;
        const auto through_copy = project_catalog(copy, held.stars);
        const auto through_entry = project_catalog(entry, held.stars);
        for (std::size_t h = 0; h < held.size(); ++h) {
            const std::size_t i = held_idx[h];
            bool supported = false;
            for (int dj = -1; dj <= 1 && !supported; ++dj)
                for (int di = -1; di <= 1 && !supported; ++di) {
                    // Signed arithmetic lets the cells beyond the border be recognised. One cell
                    // of the 3 x 3 block must reach three training pairs by itself; two cells with
                    // two each do not add up.
                    const std::int64_t x = std::int64_t(cx[i]) + di, y = std::int64_t(cy[i]) + dj;
                    if (x < 0 || y < 0 || x >= std::int64_t(G) || y >= std::int64_t(G)) continue;
                    supported = counts[std::size_t(y) * G + std::size_t(x)] >= kSupport;
                }
            if (!supported) {
                ++out.unsupported;
                continue;
            }
            const Pixel& p = held.pixels[h];
            // A pair the refitted copy cannot place is left out for both models, so the entry is
            // scored only on pairs that also count for the refined one.
            if (!through_copy[h].usable) continue;
            res.push_back(std::hypot(through_copy[h].x - p[0], through_copy[h].y - p[1]));
            if (through_entry[h].usable) {
                const double e = std::hypot(through_entry[h].x - p[0], through_entry[h].y - p[1]);
                entry_sum += e * e;
                ++entry_n;
            }
        }
    }
    if (res.empty()) {
        // An infinite RMS makes holdout_accepts refuse a model that could not be tested.
        out.rms_px = out.p90_px = out.max_px = out.entry_rms_px = kInf;
        out.n = 0;
        return out;
    }
    out.n = res.size();
    double sum = 0;
    for (const double r : res) sum += r * r;
    out.rms_px = std::sqrt(sum / double(out.n));
    std::sort(res.begin(), res.end());
    // For 20 residuals this is index 18, the second largest.
    out.p90_px = res[std::min(out.n - 1, std::size_t(std::floor(0.9 * double(out.n))))];
    out.max_px = res.back();
    out.entry_rms_px = entry_n ? std::sqrt(entry_sum / double(entry_n)) : std::numeric_limits<double>::quiet_NaN();
    return out;
}

}  // namespace sorvenna::advanced
