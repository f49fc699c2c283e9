/*
 * Keeps records with six-number codes as a balanced tree without pointers: the middle record of a
 * range is its node and the two halves are its subtrees. Arranging partitions ranges around their
 * middle on an axis that cycles with depth, the query walks the same ranges and drops halves that
 * cannot hold a hit, and the order check walks them once more. All three must use the same middle
 * and axis formulas, or queries would miss records without any error.
 */
#include "catalog/kdtree.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace sorvenna::kdtree {

void query_radius(const PatternRecord* records, std::size_t n, const std::array<float, 6>& query, float t,
                  std::vector<std::uint32_t>& out) {
    if (n == 0) return;
    const float t2 = t * t;
    struct Entry {
        std::uint64_t lo, hi;
        std::uint32_t depth;
    };
    // A popped entry is replaced by at most two halves, so about one sibling per level waits here;
    // halving keeps the depth below 64.
    Entry stack[64];
    std::size_t top = 0;
    stack[top++] = {0, n, 0};
    while (top > 0) {
        const Entry e = stack[--top];
        if (e.lo >= e.hi) continue;
        const std::uint64_t mid = e.lo + (e.hi - e.lo) / 2;
        const PatternRecord& r = records[mid];
        float s = 0;
        for (int i = 0; i < 6; ++i) {
            const float d = r.code[i] - query[i];
            s += d * d;
        }
        if (s <= t2) out.push_back(static_cast<std::uint32_t>(mid));
        const std::uint32_t axis = e.depth % 6;
        // Lower records have codes up to u and upper ones from u, so with w = 0.5 and t = 0.1 a
        // node at 0.3 rules out the lower half and one at 0.7 the upper.
        const float u = r.code[axis];
        const float w = query[axis];
        // The walk is bound by memory latency: the middle records of the
        // ranges pushed are fetched ahead of their turn.
        if (u >= w - t) {
            stack[top++] = {e.lo, mid, e.depth + 1};
            __builtin_prefetch(&records[e.lo + (mid - e.lo) / 2]);
        }
        if (u <= w + t && top < 64) {
            stack[top++] = {mid + 1, e.hi, e.depth + 1};
            __builtin_prefetch(&records[mid + 1 + (e.hi - mid - 1) / 2]);
        }
    }
}

namespace {

void arrange_range(PatternRecord* r, std::size_t lo, std::size_t hi, std::uint32_t depth) {
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const std::uint32_t axis = depth % 6;
        std::nth_element(r + lo, r + mid, r + hi, [axis](const PatternRecord& a, const PatternRecord& b) {
            return a.code[axis] < b.code[axis];
        });
        // Recursing into the lower half only, and looping on the upper, keeps the call depth
        // logarithmic.
        arrange_range(r, lo, mid, depth + 1);
        lo = mid + 1;
        ++depth;
    }
}

}  // namespace

void arrange(std::span<PatternRecord> records) {
    if (!records.empty()) arrange_range(records.data(), 0, records.size(), 0);
}

std::optional<std::string> check_order(std::span<const PatternRecord> records) {
    struct Entry {
        std::size_t lo, hi;
        std::uint32_t depth;
    };
    std::vector<Entry> stack{{0, records.size(), 0}};
    while (!stack.empty()) {
        const Entry e = stack.back();
        stack.pop_back();
        if (e.hi - e.lo <= 1) continue;
        const std::size_t mid = e.lo + (e.hi - e.lo) / 2;
        const std::uint32_t axis = e.depth % 6;
        const float u = records[mid].code[axis];
        // The negated comparisons make a NaN on the axis count as a break.
        for (std::size_t k = e.lo; k < e.hi; ++k) {
            const float v = records[k].code[axis];
            if ((k < mid && !(v <= u)) || (k > mid && !(v >= u)))
                return fmt::format("pattern {} breaks the kd order of node {} (axis {})", k, mid, axis);
        }
        stack.push_back({e.lo, mid, e.depth + 1});
        stack.push_back({mid + 1, e.hi, e.depth + 1});
    }
    return std::nullopt;
}

}  // namespace sorvenna::kdtree
