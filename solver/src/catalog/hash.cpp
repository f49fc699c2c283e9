/*
 * Computes pattern codes from the positions of five stars. Both entry points first reject unusable
 * sets, then express the other three stars in the frame of a baseline pair and sort them into a
 * code. index_code yields one code from the longest pair, while asterism_codes also yields the
 * variants that small position errors could lead to, so that one of them can agree with a stored
 * code.
 */
#include "catalog/hash.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

namespace sorvenna::hash {

namespace {

double sep_sq(const Point2& p, const Point2& q) {
    const double dx = q.x - p.x, dy = q.y - p.y;
    return dx * dx + dy * dy;
}

}  // namespace

SeparationExtremes separation_extremes(const Points5& pts) {
    SeparationExtremes s;
    bool have_max = false, have_min = false;
    for (const auto& [i, j] : kPairs) {
        const double d = sep_sq(pts[i], pts[j]);
        if (std::isnan(d)) continue;
        // Strict comparison: among equally long pairs the first in kPairs order stays.
        if (!have_max || d > s.max_sq) {
            s.max_sq = d;
            s.i = i;
            s.j = j;
            have_max = true;
        }
        if (!have_min || d < s.min_sq) {
            s.min_sq = d;
            have_min = true;
        }
    }
    // With no comparable pair the extremes are NaN, which usable() rejects.
    if (!have_max) s.max_sq = std::nan("");
    if (!have_min) s.min_sq = std::nan("");
    return s;
}

std::optional<FrameRecord> frame_coordinates(const Points5& pts, std::size_t a, std::size_t b) {
    const double dx = pts[b].x - pts[a].x, dy = pts[b].y - pts[a].y;
    const double q = dx * dx + dy * dy;
    // Also catches a == b, which would otherwise leave four stars for the three places in others.
    if (q == 0 || !std::isfinite(q)) return std::nullopt;
    FrameRecord f;
    f.a = a;
    f.b = b;
    std::size_t k = 0;
    for (std::size_t p = 0; p < 5; ++p) {
        if (p == a || p == b) continue;
        const double rx = pts[p].x - pts[a].x, ry = pts[p].y - pts[a].y;
        // u runs along the baseline and v across it, both in units of its length; x and y turn
        // this by 45 degrees so that B lands on (1, 1). With A (0, 0), B (2, 0) and a star at (1,
        // 1), u = v = 0.5, giving x = 0, y = 1. A mirrored asterism swaps x and y, so its code
        // generally differs.
        const double u = (dx * rx + dy * ry) / q;
        const double v = (dx * ry - dy * rx) / q;
        const double x = u - v, y = u + v;
        if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
        f.others[k++] = {x, y, p};
        f.sum_x += x;
    }
    f.length = std::sqrt(q);
    return f;
}

PatternCode canonical_code(const FrameRecord& f, bool exchange) {
    std::array<FrameRecord::Other, 3> o = f.others;
    std::uint64_t a = f.a, b = f.b;
    if (exchange) {
        for (auto& p : o) {
            // Taking B as the origin turns each (x, y) into (1 - x, 1 - y), and the sum of the
            // three x from S into 3 - S.
            p.x = 1 - p.x;
            p.y = 1 - p.y;
        }
        std::swap(a, b);
    }
    // Sorted on the doubles, before narrowing to float, with a total order that even tells -0 from
    // +0.
    std::stable_sort(o.begin(), o.end(), [](const FrameRecord::Other& l, const FrameRecord::Other& r) {
        const auto cx = std::strong_order(l.x, r.x);
        if (cx != 0) return cx < 0;
        return std::strong_order(l.y, r.y) < 0;
    });
    PatternCode c;
    for (std::size_t k = 0; k < 3; ++k) {
        c.code[2 * k] = static_cast<float>(o[k].x);
        c.code[2 * k + 1] = static_cast<float>(o[k].y);
    }
    c.points = {a, b, o[0].pos, o[1].pos, o[2].pos};
    c.baseline = f.length;
    return c;
}

bool usable(const Points5& pts) {
    const SeparationExtremes s = separation_extremes(pts);
    const double M = s.max_sq, m = s.min_sq;
    if (!(M > 0) || !std::isfinite(M)) return false;
    // The values are squares, so 0.0001 stands for a ratio of 0.01: with a longest separation of
    // 100, a shortest of 0.9 fails and 2 passes.
    return !(0.0001 * M > m);
}

namespace {

PatternCode exchanged(const PatternCode& k, std::size_t p, std::size_t q) {
    // Exchange code points p and q (0 = C, 1 = D, 2 = E): coordinates and positions.
    PatternCode v = k;
    std::swap(v.code[2 * p], v.code[2 * q]);
    std::swap(v.code[2 * p + 1], v.code[2 * q + 1]);
    std::swap(v.points[2 + p], v.points[2 + q]);
    return v;
}

}  // namespace

void asterism_codes(const Points5& pts, float t, std::vector<PatternCode>& out) {
    // The limit of 8 and the duplicate check cover only this call's codes; what out already held
    // stays untouched.
    const std::size_t start = out.size();
    if (!usable(pts)) return;
    const double M = separation_extremes(pts).max_sq;
    const double td = static_cast<double>(t);
    // For t = 0.01, pairs from 96 % of the longest separation count as baselines; from t = 0.125
    // on the limit stays at half.
    const double L = std::max(1 - 4 * td, 0.5) * std::sqrt(M);
    auto append = [&](const PatternCode& c) {
        if (out.size() - start >= 8) return;
        for (std::size_t k = start; k < out.size(); ++k)
            if (out[k].code == c.code) return;
        out.push_back(c);
    };
    for (const auto& [i, k] : kPairs) {
        if (out.size() - start >= 8) return;
        if (std::sqrt(sep_sq(pts[i], pts[k])) < L) continue;
        const auto f = frame_coordinates(pts, i, k);
        if (!f) continue;
        bool orient[2];  // as is, exchanged
        // Near S = 1.5 an error could tip the orientation, so both are coded. For t = 0.01, S =
        // 1.53 gives both, S = 1.6 only the exchanged one.
        if (std::fabs(f->sum_x - 1.5) <= 4 * td) {
            orient[0] = orient[1] = true;
        } else {
            orient[0] = f->sum_x <= 1.5;
            orient[1] = f->sum_x > 1.5;
        }
        for (int e = 0; e < 2; ++e) {
            if (!orient[e]) continue;
            const PatternCode K = canonical_code(*f, e == 1);
            append(K);
            // Stars whose x differ by at most 2t might sort the other way round. Each swap starts
            // from K; the two are never combined.
            if (std::fabs(double(K.code[0]) - double(K.code[2])) <= 2 * td) append(exchanged(K, 0, 1));
            if (std::fabs(double(K.code[2]) - double(K.code[4])) <= 2 * td) append(exchanged(K, 1, 2));
            if (out.size() - start >= 8) return;
        }
    }
}

std::optional<PatternCode> index_code(const Points5& pts) {
    if (!usable(pts)) return std::nullopt;
    const SeparationExtremes s = separation_extremes(pts);
    const auto f = frame_coordinates(pts, s.i, s.j);
    if (!f) return std::nullopt;
    // S = 1.8 is exchanged and becomes 1.2; exactly 1.5 stays as it is.
    return canonical_code(*f, f->sum_x > 1.5);
}

}  // namespace sorvenna::hash
