// The grow path: coherent seeds, rounds of locally corrected predictions
// that take only unambiguous detections, a final coherence filter, and the
// flood loop of grows and refits.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "advanced.hpp"
#include "models/fitwcs.hpp"
#include "models/warp.hpp"

namespace sorvenna::advanced {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kNeighbours = 10;
constexpr std::size_t kMinNeighbours = 6;
// Must not exceed the square of kNeighbourCell, because grow_pairs looks only at the 3 x 3 grid
// cells around a point.
constexpr double kNeighbourRadiusSq = 160.0 * 160.0;
constexpr double kGate = 2.5;
// A second detection within this distance makes a match ambiguous. It must stay below kDetCell, or
// the 3 x 3 cell search could overlook that detection.
constexpr double kIsolation = 5;
constexpr std::size_t kMinSeeds = 20;
constexpr std::size_t kMinPairs = 15;
constexpr std::uint64_t kMaxRounds = 60;
constexpr double kDetCell = 16;
constexpr double kNeighbourCell = 160;

bool lens_debug() { return std::getenv("SORVENNA_DEBUG_LENS") != nullptr; }

// Shortest decimal form of a gate or tolerance (6, 1.5, 15, 1).
std::string shortest(double v) { return fmt::format("{}", v); }

// Squared distance, enough for ranking and for the radius test without a square root.
double dist2(const Pixel& a, const Pixel& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1];
    return dx * dx + dy * dy;
}

// Offset (a0, b0) at the origin of the unweighted affine fit of the offsets
// of the neighbours, taken relative to `at`; none when a system is singular.
std::optional<Pixel> local_offset(const Pixel& at, std::span<const Pixel> positions, std::span<const Pixel> offsets,
                                  std::span<const std::size_t> which) {
    // Accumulates the normal equations of offset = a + b X + c Y. Both axes share the matrix and
    // differ only in the right-hand side.
    double m[9] = {};
    double rx[3] = {}, ry[3] = {};
    for (const std::size_t k : which) {
        // With coordinates relative to `at`, the constant term is itself the offset at that point,
        // so the slopes can be dropped. Fewer than three neighbours, or neighbours all on one
        // line, leave the system singular.
        const double X = positions[k][0] - at[0], Y = positions[k][1] - at[1];
        const double b[3] = {1, X, Y};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r * 3 + c] += b[r] * b[c];
            rx[r] += b[r] * offsets[k][0];
            ry[r] += b[r] * offsets[k][1];
        }
    }
    double m2[9];
    // The second solve gets its own matrix and so does not depend on what the first one leaves in
    // m.
    std::copy(std::begin(m), std::end(m), m2);
    const auto ax = fitwcs::solve_linear(3, m, rx);
    if (!ax) return std::nullopt;
    const auto ay = fitwcs::solve_linear(3, m2, ry);
    if (!ay) return std::nullopt;
    return Pixel{(*ax)[0], (*ay)[0]};
}

// The (at most) `count` entries of `cands` nearest to p by squared distance,
// by selection.
void nearest_k(std::vector<std::pair<double, std::size_t>>& cands, std::size_t count) {
    // The count must be at least 1 because of the count - 1 below. Equal distances are decided by
    // the lower index, and the entries that remain are in no particular order.
    if (cands.size() <= count) return;
    std::nth_element(cands.begin(), cands.begin() + std::ptrdiff_t(count - 1), cands.end());
    cands.resize(count);
}

// Integer cell of a square grid, used for both the detections and the matched candidates.
struct CellKey {
    std::int64_t x = 0, y = 0;
    bool operator==(const CellKey&) const = default;
};
struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const noexcept {
        // Different cells may share a hash value; the map still separates them by comparing both
        // coordinates.
        return std::hash<std::int64_t>()(k.x * 73856093LL ^ k.y * 19349663LL);
    }
};
using CellGrid = std::unordered_map<CellKey, std::vector<std::size_t>, CellKeyHash>;

CellKey cell_of(const Pixel& p, double side) {
    // Rounding down keeps cells equally wide across zero: with a side of 16, a coordinate of -3
    // goes to cell -1, where truncation would put it in cell 0.
    return {std::int64_t(std::floor(p[0] / side)), std::int64_t(std::floor(p[1] / side))};
}

// A predicted pixel and the index of its star in the caller's list. Unusable stars are left out of
// the candidate list, so its positions differ from star indices.
struct Candidate {
    Pixel pred;
    std::size_t star = 0;
};

// Seeds of one try: coherent (candidate, detection) pairs.
std::vector<std::pair<std::size_t, std::size_t>> seeds(std::span<const Candidate> cands,
                                                       std::span<const Pixel> detections, double gate,
                                                       double tolerance) {
    std::vector<warp::Point> pred;
    pred.reserve(cands.size());
    for (const auto& c : cands) pred.push_back(c.pred);
    // Each pair holds an index into cands and one into detections. Mutual matching uses neither
    // side twice, and grow_pairs relies on that when it fills its match tables.
    const auto pairs = warp::mutual_nearest(pred, detections, gate);
    std::vector<Pixel> pos, off;
    for (const auto& [c, d] : pairs) {
        pos.push_back(cands[c].pred);
        off.push_back({detections[d][0] - cands[c].pred[0], detections[d][1] - cands[c].pred[1]});
    }
    const auto keep = coherent_pairs(pos, off, tolerance);
    if (lens_debug())
        fmt::print(stderr, "grow: seed {} of {} (gate {}, tol {})\n", keep.size(), pairs.size(), shortest(gate),
                   shortest(tolerance));
    std::vector<std::pair<std::size_t, std::size_t>> out;
    out.reserve(keep.size());
    // The coherence filter returns positions in the pair list, which are turned back into the
    // pairs themselves.
    for (const std::size_t k : keep) out.push_back(pairs[k]);
    return out;
}

}  // namespace

// The first result counts as growth; later ones must exceed the kept count by more than 5 percent
// in integer arithmetic. For 100 kept pairs the limit is 105, so 106 passes; for 50 it is 52.
bool flood_grows(std::size_t pairs, std::optional<std::size_t> kept) { return !kept || pairs > 21 * *kept / 20; }

// Keeps the pairs whose offset agrees with an affine fit through their ten nearest neighbours. A
// pair is left out of its own fit, so an outlier cannot vouch for itself. The result holds
// ascending indices into the input, and each pass costs time quadratic in the list length.
std::vector<std::size_t> coherent_pairs(std::span<const Pixel> positions, std::span<const Pixel> offsets,
                                        double tolerance) {
    const std::size_t n = std::min(positions.size(), offsets.size());
    std::vector<std::size_t> list(n);
    for (std::size_t i = 0; i < n; ++i) list[i] = i;
    // With ten pairs or fewer nothing is tested and all of them come back, so callers must apply
    // their own minimum.
    if (n <= kNeighbours) return list;
    std::vector<std::pair<double, std::size_t>> cands;
    std::vector<std::size_t> which;
    for (int pass = 0; pass < 3 && list.size() > kNeighbours; ++pass) {
        // Survivors go into a separate list, so every pair of a pass is judged against the same
        // neighbours whatever the order.
        std::vector<std::size_t> next;
        next.reserve(list.size());
        for (const std::size_t c : list) {
            cands.clear();
            for (const std::size_t o : list)
                if (o != c) cands.push_back({dist2(positions[o], positions[c]), o});
            nearest_k(cands, kNeighbours);
            which.clear();
            for (const auto& [d, o] : cands) which.push_back(o);
            const auto fit = local_offset(positions[c], positions, offsets, which);
            if (fit && std::hypot(offsets[c][0] - (*fit)[0], offsets[c][1] - (*fit)[1]) <= tolerance)
                next.push_back(c);
        }
        // If nothing was dropped, another pass would see the same neighbours and decide the same.
        const bool dropped = next.size() != list.size();
        list = std::move(next);
        if (!dropped) break;
    }
    return list;
}

std::optional<GrowResult> grow_pairs(const solver::Solution& solution, std::span<const Vec3> stars,
                                     std::span<const Pixel> detections, bool edge_flood) {
    // The normal mode predicts without the warp, while edge mode keeps it and so can use a much
    // tighter seed gate.
    solver::Solution copy = solution.clone();
    if (!edge_flood) copy.warp.reset();
    const auto proj = project_catalog(copy, stars);
    std::vector<Candidate> cands;
    for (std::size_t i = 0; i < proj.size(); ++i) {
        if (!proj[i].usable) continue;
        // The normal mode stops at two candidates per detection, taken in catalogue order; edge
        // mode takes every usable star.
        if (!edge_flood && cands.size() >= 2 * detections.size()) break;
        cands.push_back({{proj[i].x, proj[i].y}, i});
    }
    if (cands.empty()) return std::nullopt;

    // Edge mode has a single try at 1.5 px. The normal mode starts at 6 px and, if fewer than 20
    // seeds are coherent, starts over at 15 px with a looser tolerance.
    auto seed = seeds(cands, detections, edge_flood ? 1.5 : 6.0, 1.0);
    if (seed.size() < kMinSeeds) {
        if (edge_flood) return std::nullopt;
        seed = seeds(cands, detections, 15.0, 1.5);
        if (seed.size() < kMinSeeds) return std::nullopt;
    }

    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    // match maps a candidate to its detection and used marks detections already taken. The two
    // must change together so that no detection serves two candidates.
    std::vector<std::size_t> match(cands.size(), kNone);
    std::vector<char> used(detections.size(), 0);
    for (const auto& [c, d] : seed) {
        match[c] = d;
        used[d] = 1;
    }
    CellGrid det_cells;
    // Detections that are already used stay in the grid, because they still count against the
    // isolation of a free one.
    for (std::size_t d = 0; d < detections.size(); ++d) det_cells[cell_of(detections[d], kDetCell)].push_back(d);

    std::vector<Pixel> m_pos, m_off;
    std::vector<std::pair<double, std::size_t>> near;
    std::vector<std::size_t> which;
    std::vector<std::uint8_t> claims(detections.size(), 0);
    std::uint64_t round = 0;
    while (true) {
        ++round;
        // Matched candidates at the start of the round, in a 160 px grid.
        m_pos.clear();
        m_off.clear();
        // Rebuilt in each round from the current matches, so pairs accepted in one round support
        // predictions further out in the next. The cells hold indices into m_pos and m_off, not
        // candidate numbers.
        CellGrid m_cells;
        for (std::size_t c = 0; c < cands.size(); ++c) {
            if (match[c] == kNone) continue;
            m_cells[cell_of(cands[c].pred, kNeighbourCell)].push_back(m_pos.size());
            m_pos.push_back(cands[c].pred);
            const Pixel& d = detections[match[c]];
            m_off.push_back({d[0] - cands[c].pred[0], d[1] - cands[c].pred[1]});
        }
        std::size_t n_cand = 0, in_gate = 0, unique = 0;
        std::vector<std::pair<std::size_t, std::size_t>> recorded;
        for (std::size_t r = 0; r < cands.size(); ++r) {
            if (match[r] != kNone) continue;
            const Pixel U = cands[r].pred;
            near.clear();
            const CellKey k = cell_of(U, kNeighbourCell);
            for (std::int64_t gy = k.y - 1; gy <= k.y + 1; ++gy)
                for (std::int64_t gx = k.x - 1; gx <= k.x + 1; ++gx) {
                    const auto it = m_cells.find({gx, gy});
                    if (it == m_cells.end()) continue;
                    for (const std::size_t m : it->second) {
                        const double d2 = dist2(m_pos[m], U);
                        if (d2 <= kNeighbourRadiusSq) near.push_back({d2, m});
                    }
                }
            // Too few matches within 160 px: the candidate waits, and may be reached in a later
            // round once the matched area has grown.
            if (near.size() < kMinNeighbours) continue;
            nearest_k(near, kNeighbours);
            which.clear();
            for (const auto& [d2, m] : near) which.push_back(m);
            const auto a0 = local_offset(U, m_pos, m_off, which);
            if (!a0) continue;
            // The corrected position is used only for this search. The candidate keeps its raw
            // prediction, from which all offsets are measured.
            const Pixel P{U[0] + (*a0)[0], U[1] + (*a0)[1]};
            ++n_cand;
            std::size_t best = kNone;
            double D1 = kInf, D2 = kInf;
            const CellKey pk = cell_of(P, kDetCell);
            for (std::int64_t gy = pk.y - 1; gy <= pk.y + 1; ++gy)
                for (std::int64_t gx = pk.x - 1; gx <= pk.x + 1; ++gx) {
                    const auto it = det_cells.find({gx, gy});
                    if (it == det_cells.end()) continue;
                    for (const std::size_t d : it->second) {
                        const double dd = std::sqrt(dist2(detections[d], P));
                        // D1 becomes the distance to the nearest free detection and D2 that to the
                        // nearest other one, free or used. For free ones at 3 and 1 px and a used
                        // one at 4 px, D1 ends at 1 and D2 at 3, so the match is refused as
                        // ambiguous.
                        if (!used[d] && dd < D1) {
                            if (best != kNone) D2 = std::min(D2, D1);
                            best = d;
                            D1 = dd;
                        } else {
                            D2 = std::min(D2, dd);
                        }
                    }
                }
            if (best != kNone && D1 <= kGate) {
                ++in_gate;
                if (D2 > kIsolation) {
                    ++unique;
                    recorded.push_back({r, best});
                }
            }
        }
        // Matches are recorded first and accepted afterwards. If two candidates want the same
        // detection, neither gets it in this round, so the outcome does not depend on candidate
        // order.
        std::fill(claims.begin(), claims.end(), 0);
        for (const auto& [r, d] : recorded)
            if (claims[d] < 255) ++claims[d];
        std::size_t accepted = 0;
        for (const auto& [r, d] : recorded)
            if (claims[d] == 1) {
                match[r] = d;
                used[d] = 1;
                ++accepted;
            }
        if (lens_debug())
            fmt::print(stderr, "grow: round {} +{} pairs (candidates {}, in gate {}, unique {}, accepted {})\n", round,
                       accepted, n_cand, in_gate, unique, m_pos.size());
        // A round that accepts nothing would repeat itself unchanged, so it is the last; it is
        // still included in the reported round count.
        if (accepted == 0 || round >= kMaxRounds) break;
    }

    std::vector<Pixel> pos, off;
    std::vector<std::size_t> matched;
    for (std::size_t c = 0; c < cands.size(); ++c) {
        if (match[c] == kNone) continue;
        matched.push_back(c);
        pos.push_back(cands[c].pred);
        const Pixel& d = detections[match[c]];
        off.push_back({d[0] - cands[c].pred[0], d[1] - cands[c].pred[1]});
    }
    // All matches, seeds included, are filtered once more, now with their final neighbours.
    const auto keep = coherent_pairs(pos, off, 1.5);
    if (lens_debug()) fmt::print(stderr, "grow: {} pairs, {} coherent\n", matched.size(), keep.size());
    if (keep.size() < kMinPairs) return std::nullopt;
    GrowResult out;
    out.rounds = round;
    for (const std::size_t k : keep) {
        const std::size_t c = matched[k];
        out.pairs.pixels.push_back(detections[match[c]]);
        out.pairs.stars.push_back(stars[cands[c].star]);
    }
    return out;
}

std::optional<GrowResult> flood_refit(const solver::Solution& solution, std::span<const Vec3> stars,
                                      std::span<const Pixel> detections) {
    // The state only steers the search. The caller receives pairs and must refit its own solution
    // with them.
    solver::Solution state = solution.clone();
    state.warp.reset();
    std::optional<GrowResult> kept;
    int refits = 0;
    while (true) {
        auto result = grow_pairs(state, stars, detections, false);
        // If a later grow fails, the best earlier set is returned; if the first one fails, the
        // result is empty.
        if (!result) return kept;
        const std::size_t n = result->pairs.size();
        if (flood_grows(n, kept ? std::optional(kept->pairs.size()) : std::nullopt)) {
            solver::Solution candidate = state.clone();
            const bool ok = refit(candidate, result->pairs.pixels, result->pairs.stars, true, true);
            if (lens_debug()) fmt::print(stderr, "grow: flood gave {} pairs; refit {}\n", n, ok);
            // The pairs are stored before the refit result is looked at, so they survive a failed
            // refit.
            kept = std::move(result);
            if (!ok) return kept;
            candidate.warp.reset();
            state = std::move(candidate);
            if (++refits == 4) return kept;
        } else {
            // A gain of 5 percent or less ends the loop, but the larger set is still taken. Counts
            // of 100, 120 and 123 mean two refits and 123 returned pairs; kept is set here because
            // a first result counts as growth.
            if (n > kept->pairs.size()) kept = std::move(result);
            return kept;
        }
    }
}

}  // namespace sorvenna::advanced
