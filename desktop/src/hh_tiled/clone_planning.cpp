/*
 * Looks, for each connected component of a mask, for a nearby spot of similar colour to copy from,
 * and writes the offset to that spot at each pixel of the component. label_cc_runs supplies boxes
 * and runs, from which the pixel lists are gathered by label. plan_component then judges the
 * components in parallel, reading the shared images and returning its own result. A serial pass at
 * the end turns the results into offsets and counts, so the outcome does not depend on scheduling.
 */
#include "clone_planning.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <tbb/parallel_for.h>

#include "checked.hpp"

namespace hh_tiled {

namespace {

// cos and sin of 0°, 15°, …, 345° as the planner has always used them.
constexpr double kDirs[24][2] = {
    {1.0, 0.0},
    {0.9659258262890683, 0.25881904510252074},
    {0.8660254037844387, 0.49999999999999994},
    {0.7071067811865476, 0.7071067811865475},
    {0.5000000000000001, 0.8660254037844386},
    {0.25881904510252074, 0.9659258262890683},
    {6.123233995736766e-17, 1.0},
    {-0.25881904510252063, 0.9659258262890683},
    {-0.49999999999999983, 0.8660254037844387},
    {-0.7071067811865475, 0.7071067811865476},
    {-0.8660254037844387, 0.49999999999999994},
    {-0.9659258262890682, 0.258819045102521},
    {-1.0, 1.2246467991473532e-16},
    {-0.9659258262890683, -0.2588190451025208},
    {-0.8660254037844388, -0.4999999999999998},
    {-0.7071067811865479, -0.7071067811865471},
    {-0.5000000000000004, -0.8660254037844384},
    {-0.25881904510252063, -0.9659258262890683},
    {-1.8369701987210297e-16, -1.0},
    {0.2588190451025203, -0.9659258262890684},
    {0.5000000000000001, -0.8660254037844386},
    {0.7071067811865474, -0.7071067811865477},
    {0.8660254037844384, -0.5000000000000004},
    {0.9659258262890681, -0.25881904510252157},
};
// Radii as multiples of the component's longer side, in rising order so that near sources are
// tried first. For a side of 10 the first circle has radius 1.2 x 10 + 3 = 15 and the last 73.
constexpr double kCircles[6] = {1.2, 1.6, 2.2, 3.0, 4.5, 7.0};

struct Pixel {
    uint32_t x, y;
};

CompAction plan_component(const std::vector<Pixel>& px, const CcBox& box, std::span<const float> bj,
                          std::span<const uint8_t> forbid, std::span<const uint8_t> fg, uint64_t h, uint64_t w) {
    // The initial value means neither cloned nor failed, and the early returns hand it back for
    // components that are not eligible.
    CompAction act;
    for (const Pixel& p : px)
        if (fg[size_t(p.y) * w + p.x]) return act;
    const uint64_t extent = std::max(box.y1 - box.y0, box.x1 - box.x0);
    const uint64_t count = px.size();
    if (count > 700 || extent > 58) return act;
    // A component has at least one pixel, so count is not 0.
    const double inv = 1.0 / double(count);
    double m[3] = {0, 0, 0};
    for (const Pixel& p : px) {
        const float* c = bj.data() + (size_t(p.y) * w + p.x) * 3;
        m[0] += c[0], m[1] += c[1], m[2] += c[2];
    }
    for (double& v : m) v *= inv;
    // The allowed difference, summed over three channels, grows with brightness: means of 100 each
    // give 300 x 0.28 + 9 = 93. A negative sum counts as 0, so at least 9 remains.
    const double tol = std::max(m[0] + m[1] + m[2], 0.0) * 0.28 + 9;
    struct Best {
        int64_t dy, dx;
        double wf, dist;
    };
    std::optional<Best> best;
    bool in_bounds_seen = false;
    const int64_t H = int64_t(h), W = int64_t(w);
    for (double mult : kCircles) {
        const double R = mult * double(extent) + 3.0;
        for (const auto& dir : kDirs) {
            const int64_t dx = sat_i64(std::round(dir[0] * R)), dy = sat_i64(std::round(dir[1] * R));
            // The whole shifted box must lie inside the image. Its ends are exclusive, so reaching
            // H or W exactly is allowed; this also keeps the index q below within the arrays.
            if (!(int64_t(box.y1) + dy <= H && int64_t(box.x1) + dx <= W && int64_t(box.x0) + dx >= 0 &&
                  int64_t(box.y0) + dy >= 0))
                continue;
            in_bounds_seen = true;
            uint64_t forbidden = 0;
            double s[3] = {0, 0, 0};
            for (const Pixel& p : px) {
                const size_t q = size_t(int64_t(p.y) + dy) * w + size_t(int64_t(p.x) + dx);
                forbidden += forbid[q] ? 1 : 0;
                const float* c = bj.data() + q * 3;
                s[0] += c[0], s[1] += c[1], s[2] += c[2];
            }
            const double wf = double(forbidden) * inv;
            // A larger forbidden share than the best one cannot win whatever its colour, so the
            // distance is not computed.
            if (best && wf > best->wf) continue;
            const double dist = std::fabs(s[0] * inv - m[0]) + std::fabs(s[1] * inv - m[1]) + std::fabs(s[2] * inv - m[2]);
            if (dist > tol) continue;
            // The smaller forbidden share wins, then the closer colour. An exact tie keeps the
            // earlier candidate, so the order of circles and directions matters.
            if (!best || wf < best->wf || (wf == best->wf && dist < best->dist)) best = Best{dy, dx, wf, dist};
        }
        // Checked after a full circle: its best clean direction is taken, and wider circles are
        // not searched even if their colour were closer.
        if (best && best->wf == 0) break;
    }
    if (!best) {
        // Candidates inside the image that were all refused for colour do not count as a failure.
        act.failed = !in_bounds_seen;
        return act;
    }
    if (best->wf > 0) return act;
    act.clone = true;
    // The extent is at most 58, so no offset exceeds 7 x 58 + 3 = 409; it fits 16 bits and cannot
    // be mistaken for the 32767 mark.
    act.dy = int16_t(best->dy);
    act.dx = int16_t(best->dx);
    return act;
}

}  // namespace

ClonePlan plan_isolated_clones_cpu(std::span<const float> bj, std::span<const uint8_t> region,
                                   std::span<const uint8_t> forbid, std::span<const uint8_t> fg, uint64_t h,
                                   uint64_t w) {
    ClonePlan plan;
    const uint64_t n = h * w;
    plan.offsets.assign(size_t(2 * n), int16_t(32767));
    const CcRuns cc = label_cc_runs(region, h, w);
    if (cc.boxes.empty()) return plan;
    std::vector<std::vector<Pixel>> pixels(cc.boxes.size());
    for (size_t i = 0; i < cc.boxes.size(); ++i) pixels[i].reserve(cc.boxes[i].area);
    for (const CcRun& run : cc.runs)
        for (uint64_t x = run.x0; x < run.x1; ++x) pixels[run.label - 1].push_back(Pixel{uint32_t(x), uint32_t(run.y)});
    std::vector<CompAction> actions(cc.boxes.size());
    // Each task writes only its own element of actions, so no locking is needed.
    tbb::parallel_for(size_t(0), cc.boxes.size(), [&](size_t i) {
        actions[i] = plan_component(pixels[i], cc.boxes[i], bj, forbid, fg, h, w);
    });
    for (size_t i = 0; i < actions.size(); ++i) {
        const CompAction& a = actions[i];
        if (a.clone) {
            ++plan.nclone;
            for (const Pixel& p : pixels[i]) {
                const size_t q = size_t(p.y) * w + p.x;
                // dy comes before dx, and the source is at (x + dx, y + dy). With w = 100 the
                // pixel x = 5, y = 2 has q = 205 and fills entries 410 and 411.
                plan.offsets[2 * q] = a.dy;
                plan.offsets[2 * q + 1] = a.dx;
            }
        } else {
            // nsmooth counts all components that are not cloned, including the failed ones, so
            // nclone + nsmooth is the number of components and nfail a part of nsmooth.
            ++plan.nsmooth;
            if (a.failed) ++plan.nfail;
        }
    }
    return plan;
}

}  // namespace hh_tiled
