/*
 * Scores predicted positions against detections through a spatial hash and turns the matches into
 * aligned lists. build_cell_hash sorts detection indices by packed cell key into contiguous runs;
 * log_odds then visits the cells around each prediction through find and takes the nearest free
 * detection. Building and lookup share key_of and pack, so both must change together. Match
 * indices refer to the spans given to log_odds, so gather_pairs needs the same detections and
 * vectors parallel to the predictions.
 */
#include "search/verify.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "common/numeric.hpp"

namespace sorvenna::verify {

namespace {

// Going through uint32 keeps a negative cy from sign-extending over cx: (1, -1) packs to
// 0x00000001FFFFFFFF.
std::uint64_t pack(std::int32_t cx, std::int32_t cy) {
    return (std::uint64_t(std::uint32_t(cx)) << 32) | std::uint64_t(std::uint32_t(cy));
}

// mask must be a power of two minus one. The shift brings down product bits that cx, held in the
// key's upper half, can influence.
std::size_t slot_of(std::uint64_t key, std::size_t mask) {
    return std::size_t((key * 0x9E3779B97F4A7C15ull) >> 29) & mask;
}

}  // namespace

std::int32_t CellHash::key_of(double v) const {
    return numeric::saturating_cast<std::int32_t>(std::floor(v / cell));
}

std::span<const std::uint32_t> CellHash::find(std::int32_t cx, std::int32_t cy) const {
    if (slots.empty()) return {};
    const std::uint64_t key = pack(cx, cy);
    const std::size_t mask = slots.size() - 1;
    // Linear probing ends because the table is at most half full.
    for (std::size_t s = slot_of(key, mask);; s = (s + 1) & mask) {
        const Slot& slot = slots[s];
        // Tested before the key, since a free slot's key 0 is also the key of cell (0, 0).
        if (slot.count == 0) return {};
        if (slot.key == key) return {points.data() + slot.first, slot.count};
    }
}

CellHash build_cell_hash(std::span<const detect::DetectedStar> points, std::size_t n, double cell) {
    CellHash h;
    h.cell = cell;
    n = std::min(n, points.size());
    h.n_points = n;
    if (n == 0) return h;
    // Points by cell, ascending within a cell.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
    for (std::size_t i = 0; i < n; ++i)
        keyed[i] = {pack(h.key_of(points[i].x), h.key_of(points[i].y)), std::uint32_t(i)};
    // The index is the second sort criterion, which gives the ascending order within a cell
    // without a stable sort.
    std::sort(keyed.begin(), keyed.end());
    // For n = 5 the size goes 2, 4, 8, 16; even n = 1 leaves one slot free to stop a probe.
    std::size_t size = 2;
    while (size < 2 * n) size *= 2;
    h.slots.assign(size, {});
    h.points.resize(n);
    const std::size_t mask = size - 1;
    // Each pass consumes one run of equal keys: keys A, A, B give ranges (0, 2) and (2, 1).
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j < n && keyed[j].first == keyed[i].first) {
            h.points[j] = keyed[j].second;
            ++j;
        }
        std::size_t s = slot_of(keyed[i].first, mask);
        while (h.slots[s].count != 0) s = (s + 1) & mask;
        h.slots[s] = {keyed[i].first, std::uint32_t(i), std::uint32_t(j - i)};
        i = j;
    }
    return h;
}

MatchScore log_odds(std::span<const Point> predictions, std::span<const detect::DetectedStar> detections,
                    const CellHash& hash, double sigma, double area,
                    const std::optional<std::array<std::uint64_t, 5>>& pattern) {
    MatchScore out;
    const std::size_t n_det = detections.size();
    std::size_t n = n_det;
    if (pattern) n = n_det < 5 ? 0 : n_det - 5;
    // Log of the Gaussian's peak density over the background density n / area. With area 1e6, n =
    // 100 and sigma 2 it is about 5.99; a match 4 px away subtracts 16 / 8 = 2.
    const double lo =
        std::log(area / (double(std::max<std::size_t>(n, 1)) * 2.0 * std::numbers::pi * sigma * sigma));

    // One flag array serves both exclusions: pattern detections start as used, and each match
    // marks its own, keeping matches one-to-one.
    std::vector<std::uint8_t> used(n_det, 0);
    if (pattern)
        for (const auto d : *pattern)
            if (d < n_det) used[d] = 1;

    if (hash.empty()) {
        out.log_odds = kMissPenalty * double(predictions.size());
        return out;
    }

    const double lim = 4.0 * sigma;
    const double lim2 = lim * lim;
    // Cells to search on each side: sigma 3 with 8 px cells gives ceil(12 / 8) = 2. The 64-bit
    // type keeps cx - r and cx + r from overflowing.
    const std::int64_t r = numeric::saturating_cast<std::int32_t>(std::ceil(lim / hash.cell));
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    const double inv2s2 = 1.0 / (2.0 * sigma * sigma);
    out.matches.reserve(std::min(predictions.size(), n_det));

    for (std::size_t k = 0; k < predictions.size(); ++k) {
        const auto& p = predictions[k];
        const std::int64_t cx = hash.key_of(p[0]), cy = hash.key_of(p[1]);
        bool best_found = false;
        std::uint32_t best = 0;
        double best_d2 = 0;
        // find takes 32-bit cell numbers, so a neighbourhood reaching past their range is skipped
        // and the prediction counts as a miss.
        if (cx - r >= kMin && cx + r <= kMax && cy - r >= kMin && cy + r <= kMax) {
            for (std::int64_t x = cx - r; x <= cx + r; ++x) {
                for (std::int64_t y = cy - r; y <= cy + r; ++y) {
                    for (const auto d : hash.find(std::int32_t(x), std::int32_t(y))) {
                        if (d >= n_det || used[d]) continue;
                        const double dx = detections[d].x - p[0], dy = detections[d].y - p[1];
                        const double d2 = dx * dx + dy * dy;
                        if (!(d2 <= lim2)) continue;  // NaN never qualifies
                        // The strict comparison lets the first visited detection win a tie, so
                        // cell order and index order decide the result.
                        if (!best_found || d2 < best_d2) {
                            best_found = true;
                            best = d;
                            best_d2 = d2;
                        }
                    }
                }
            }
        }
        if (best_found) {
            used[best] = 1;
            out.matches.emplace_back(best, std::uint32_t(k));
            out.log_odds += lo - best_d2 * inv2s2;
        } else {
            out.log_odds += kMissPenalty;
        }
    }
    return out;
}

MatchScore score_matches(std::span<const Point> predictions,
                         std::span<const detect::DetectedStar> detections, double sigma, double area) {
    // A cell at least 4 sigma wide keeps the search to 3 by 3 cells.
    const CellHash hash = build_cell_hash(detections, detections.size(), std::max(4.0 * sigma, 8.0));
    return log_odds(predictions, detections, hash, sigma, area, std::nullopt);
}

PairLists gather_pairs(std::span<const detect::DetectedStar> detections,
                       std::span<const std::pair<std::uint32_t, std::uint32_t>> matches,
                       std::span<const Vec3> vectors) {
    PairLists out;
    out.pixels.reserve(matches.size());
    out.vectors.reserve(matches.size());
    for (const auto& [d, k] : matches) {
        if (d >= detections.size() || k >= vectors.size()) {
            std::fprintf(stderr, "gather_pairs: match (%u, %u) outside its lists (%zu detections, %zu vectors)\n",
                         d, k, detections.size(), vectors.size());
            std::abort();
        }
        out.pixels.push_back({detections[d].x, detections[d].y});
        out.vectors.push_back(vectors[k]);
    }
    return out;
}

// Compares all pairs until a hit. Unlike log_odds it reserves nothing, so one point of `others`
// can serve several of `points`.
std::uint64_t count_near(std::span<const Point> points, std::span<const Point> others, double sigma) {
    const double lim = (3 * sigma) * (3 * sigma);
    std::uint64_t n = 0;
    for (const auto& p : points) {
        for (const auto& q : others) {
            const double dx = p[0] - q[0], dy = p[1] - q[1];
            if (dx * dx + dy * dy <= lim) {  // false for NaN
                ++n;
                // Stopping at the first hit counts each point at most once.
                break;
            }
        }
    }
    return n;
}

}  // namespace sorvenna::verify
