/*
 * Tests the codes computed from sets of five points and the tree that searches such codes by
 * distance. The code tests move, turn, scale or mirror a set and compare what comes out. The tree
 * tests arrange records in place first and then query them, since the indices a query returns are
 * positions in the arranged array. Random inputs come from fixed seeds, so a failure can be
 * repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "catalog/hash.hpp"
#include "catalog/kdtree.hpp"

namespace {

using namespace sorvenna;
using hash::PatternCode;
using hash::Points5;
using index_format::PatternRecord;

// Turns and scales about the origin first and shifts last, so the shift itself is not scaled.
// Point i stays point i, which lets callers compare star indices before and after.
Points5 transform(const Points5& p, double dx, double dy, double angle, double scale) {
    Points5 q;
    const double c = std::cos(angle), s = std::sin(angle);
    for (int i = 0; i < 5; ++i)
        q[i] = {scale * (c * p[i].x - s * p[i].y) + dx, scale * (s * p[i].x + c * p[i].y) + dy};
    return q;
}

}  // namespace

TEST(PatternCodes, InvariantUnderShiftRotationAndScale) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0, 1000);
    std::uniform_real_distribution<double> a(-M_PI, M_PI);
    int compared = 0;
    for (int trial = 0; trial < 300; ++trial) {
        Points5 p;
        for (auto& pt : p) pt = {u(rng), u(rng)};
        const auto base = hash::index_code(p);
        // A random set may have no index code; it is skipped here, and the count after the loop
        // makes sure that skipping stays rare.
        if (!base) continue;
        // The shift lies within 500 either way and the scale runs from 0.01 to about 10.
        const Points5 q = transform(p, u(rng) - 500, u(rng) - 500, a(rng), 0.01 + u(rng) / 100);
        std::vector<PatternCode> codes;
        hash::asterism_codes(q, 0.01f, codes);
        ASSERT_FALSE(codes.empty());
        ASSERT_LE(codes.size(), 8u);
        // The stored code of the set is among the image codes, star for star.
        bool found = false;
        for (const auto& c : codes) {
            double d = 0;
            // Takes the largest difference over the six code values. The 1e-4 limit below leaves
            // room for rounding in the transform.
            for (int i = 0; i < 6; ++i) d = std::max(d, double(std::fabs(c.code[i] - base->code[i])));
            if (d < 1e-4 && c.points == base->points) found = true;
        }
        EXPECT_TRUE(found) << trial;
        ++compared;
    }
    // Without this the test would pass even if every set were skipped.
    EXPECT_GT(compared, 250);
}

TEST(PatternCodes, DegenerateSymmetricAndMirroredAsterisms) {
    std::vector<PatternCode> out;
    // One coincident pair spoils the set, although the other three points are distinct.
    hash::asterism_codes({{{0, 0}, {0, 0}, {5, 1}, {2, 7}, {9, 9}}}, 0.01f, out);
    EXPECT_TRUE(out.empty());
    // The close pair is 0.05 apart and the widest pair about 127.3, a ratio near 0.0004 against
    // the 0.01 passed in.
    hash::asterism_codes({{{0, 0}, {0.05, 0}, {50, 10}, {20, 70}, {90, 90}}}, 0.01f, out);  // closer than 1 %
    EXPECT_TRUE(out.empty());
    hash::asterism_codes({{{3, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3}}}, 0.01f, out);
    EXPECT_TRUE(out.empty());

    // Square with a point inside: both diagonals serve, at most 8 codes, no
    // duplicates (an exactly central point would make all codes equal).
    hash::asterism_codes({{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {5.3, 4.6}}}, 0.0f, out);
    ASSERT_FALSE(out.empty());
    EXPECT_LE(out.size(), 8u);
    std::set<std::pair<std::uint64_t, std::uint64_t>> baselines;
    // Ordering each pair makes a baseline count once whichever end comes first. The diagonals join
    // corners 0 and 2 and corners 1 and 3, both about 14.14 long.
    for (const auto& c : out) baselines.insert({std::min(c.points[0], c.points[1]), std::max(c.points[0], c.points[1])});
    EXPECT_TRUE(baselines.count({0, 2}) && baselines.count({1, 3}));
    for (std::size_t i = 0; i < out.size(); ++i)
        for (std::size_t j = i + 1; j < out.size(); ++j) EXPECT_NE(out[i].code, out[j].code);

    // A mirrored asterism codes differently.
    const Points5 p{{{0, 0}, {100, 10}, {30, 40}, {60, -20}, {80, 50}}};
    Points5 m = p;
    // Flipping y reverses handedness, which no shift, rotation or positive scale can undo.
    for (auto& pt : m) pt.y = -pt.y;
    std::vector<PatternCode> a, b;
    hash::asterism_codes(p, 0.0f, a);
    hash::asterism_codes(m, 0.0f, b);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a[0].code, b[0].code);
    // Frame: A at (0, 0), B at (1, 1).
    auto f = hash::frame_coordinates({{{0, 0}, {2, 0}, {2, 0}, {0, 0}, {1, 1}}}, 0, 1);
    ASSERT_TRUE(f);
    EXPECT_DOUBLE_EQ(f->others[0].x, 1);
    EXPECT_DOUBLE_EQ(f->others[0].y, 1);
    // When A and B coincide the baseline has no length, so there is no frame.
    EXPECT_FALSE(hash::frame_coordinates({{{1, 1}, {1, 1}, {2, 0}, {0, 0}, {1, 1}}}, 0, 1));
}

TEST(KdTree, RadiusQueriesMatchBruteForce) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<float> u(0, 1);
    // The sizes cover an empty tree, the smallest trees and ones far too large to be a single
    // node's work.
    for (std::size_t n : {0u, 1u, 2u, 7u, 1000u, 20000u}) {
        std::vector<PatternRecord> recs(n);
        for (std::size_t i = 0; i < n; ++i) {
            for (auto& c : recs[i].code) c = u(rng);
            recs[i].stars[0] = static_cast<std::uint32_t>(i);
        }
        // This reorders the records, so the brute force below must run on the arranged array too.
        kdtree::arrange(recs);
        EXPECT_FALSE(kdtree::check_order(recs));
        for (int q = 0; q < 50; ++q) {
            std::array<float, 6> query;
            for (auto& c : query) c = u(rng);
            // The first ten queries repeat a stored code, so a distance of exactly zero is
            // covered. The test for n avoids a modulo by zero.
            if (q < 10 && n > 0) std::copy(recs[q % n].code, recs[q % n].code + 6, query.begin());
            const float t = q % 2 ? 0.25f : 0.1f;
            std::vector<std::uint32_t> got;
            kdtree::query_radius(recs.data(), n, query, t, got);
            std::vector<std::uint32_t> want;
            for (std::uint32_t i = 0; i < n; ++i) {
                float s = 0;
                for (int k = 0; k < 6; ++k) s += (recs[i].code[k] - query[k]) * (recs[i].code[k] - query[k]);
                // The radius is inclusive: a record exactly at distance t counts.
                if (s <= t * t) want.push_back(i);
            }
            // The query may return hits in any order, while the brute force list is ascending by
            // construction.
            std::vector<std::uint32_t> sorted = got;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, want);
            EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
        }
    }
}

TEST(KdTree, ExactBoundaryAndOwnCodeFirst) {
    std::vector<PatternRecord> recs(1);
    std::fill(std::begin(recs[0].code), std::end(recs[0].code), 0.0f);
    recs[0].code[0] = 0.5f;
    std::vector<std::uint32_t> out;
    // The distance is exactly 0.5, a value float holds and squares without error, so equality is
    // really tested. One float step less must exclude the record.
    kdtree::query_radius(recs.data(), 1, {0, 0, 0, 0, 0, 0}, 0.5f, out);
    EXPECT_EQ(out, std::vector<std::uint32_t>{0});
    out.clear();
    kdtree::query_radius(recs.data(), 1, {0, 0, 0, 0, 0, 0}, std::nextafter(0.5f, 0.0f), out);
    EXPECT_TRUE(out.empty());
    // A broken order is reported.
    std::vector<PatternRecord> bad(3);
    // The records differ only in their first value, so the order 3, 1, 2 alone decides the
    // outcome.
    bad[0].code[0] = 3;
    bad[1].code[0] = 1;
    bad[2].code[0] = 2;
    EXPECT_TRUE(kdtree::check_order(bad));
}
