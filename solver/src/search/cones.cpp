// Cone queries of a tier: the brightest catalogue stars within a radius of
// a direction.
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

namespace sorvenna::solver {

// Leaves what a stable sort by magnitude cut to keep entries would leave, but sorts only the
// survivors. nth_element on a copy of the magnitudes finds the cut, and one pass in the original
// order then picks the hits. With magnitudes 5, 3, 4, 4, 4 and keep 3, the cut is 4, one hit lies
// below it, and the first two of the 4s fill the other places.
void keep_brightest(std::vector<index_format::CatalogHit>& hits, std::size_t keep) {
    auto less = [](const index_format::CatalogHit& a, const index_format::CatalogHit& b) {
        return numeric::total_less(a.mag, b.mag);
    };
    if (hits.size() > keep) {
        if (keep == 0) {
            hits.clear();
            return;
        }
        std::vector<float> mags(hits.size());
        for (std::size_t k = 0; k < hits.size(); ++k) mags[k] = hits[k].mag;
        std::nth_element(mags.begin(), mags.begin() + std::ptrdiff_t(keep - 1), mags.end(),
                         [](float a, float b) { return numeric::total_less(a, b); });
        const float cut = mags[keep - 1];
        std::size_t below = 0;
        for (const auto& h : hits) below += numeric::total_less(h.mag, cut) ? 1 : 0;
        std::size_t ties = keep - below;  // of the hits as bright as the cut, the first ones
        std::size_t kept = 0;
        // Compacts in place: kept never runs ahead of the hit being read, so no unread hit is
        // overwritten.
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
    std::stable_sort(hits.begin(), hits.end(), less);
}

// Returns up to keep stars, brightest first. When each cell's records already run from bright to
// faint, the cells are merged through a heap and the walk stops once keep stars lie in the cone;
// otherwise full_sort gathers the whole cone and cuts it. Both paths must give the same order,
// ties included.
std::vector<index_format::CatalogHit> brightest_cone_stars(const index_format::TierBlocks& tier,
                                                           const index_format::Vec3& direction, double radius,
                                                           double years, std::size_t keep) {
    std::vector<index_format::CatalogHit> out;
    auto full_sort = [&] {
        out.clear();
        index_format::IndexTier::cone_stars(tier, direction, radius, years, out);
        keep_brightest(out, keep);
        return std::move(out);
    };
    // The record ranges the cone query walks, in its order.
    struct Range {
        std::uint32_t at, end;
    };
    const auto cells = cells::cells_in_cone(tier.tier.bands.bands, direction.data(), radius);
    const auto n_stars = static_cast<std::uint32_t>(tier.stars.size());
    std::vector<Range> ranges;
    ranges.reserve(cells.size());
    std::size_t total = 0;
    for (const std::uint32_t cell : cells) {
        if (cell >= tier.cells.size()) continue;
        const index_format::CellRange cr = tier.cells[cell];
        const std::uint32_t end = std::min<std::uint32_t>(cr.first + cr.count, n_stars);  // 32-bit sum, as the query
        if (cr.first >= end) continue;
        // The merge looks only at the next record of each range, so a single record out of order
        // would spoil the result; the whole query then falls back to the full sort.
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
    struct Head {
        float mag;
        std::uint32_t range;
    };
    // The standard heap puts the largest element in front, so the comparison is reversed: the
    // front is the brightest head, and the lower range on equal magnitudes.
    auto later = [](const Head& a, const Head& b) { return a.mag != b.mag ? a.mag > b.mag : a.range > b.range; };
    std::vector<Head> heap;
    heap.reserve(ranges.size());
    for (std::uint32_t k = 0; k < ranges.size(); ++k) heap.push_back({mag_of(ranges[k].at), k});
    std::make_heap(heap.begin(), heap.end(), later);
    // Capped at a half turn, because past it the cosine rises again and a wider radius would admit
    // fewer stars.
    const double c = std::cos(std::min(radius, M_PI));
    out.reserve(keep);
    while (out.size() < keep && !heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Range& r = ranges[heap.back().range];
        // The range moves on whether or not this star passes the cone test, and its head goes back
        // with the next record's magnitude. Stars outside the cone do not count towards keep.
        const std::uint32_t i = r.at++;
        if (r.at < r.end)
            heap.back().mag = mag_of(r.at), std::push_heap(heap.begin(), heap.end(), later);
        else
            heap.pop_back();
        const index_format::Vec3 v = tier.direction(i, years);
        if (direction[0] * v[0] + direction[1] * v[1] + direction[2] * v[2] >= c)
            out.push_back({v[0], v[1], v[2], mag_of(i), i});
    }
    return out;
}

}  // namespace sorvenna::solver
