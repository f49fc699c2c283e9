// The tier ladder: the tiers planned for a solve, the stars they search
// with, and each tier worker's first passes and pass ladder of lookup steps
// under the deadline and the gate of the narrowest tier.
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

#include "catalog/hash.hpp"
#include "catalog/kdtree.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "search/verify.hpp"

namespace sorvenna::solver {

// Renders the counters on one line for the debug output. hypo_stage is joined in index order, so
// the place of a number in the brackets is the stage at which that many hypotheses ended.
std::string SearchStats::debug() const {
    return fmt::format(
        "SearchStats {{ subsets: {}, kd_queries: {}, kd_hits: {}, fov_pass: {}, hypo_stage: [{}] }}",
        subsets, kd_queries, kd_hits, fov_pass, fmt::join(hypo_stage, ", "));
}

// Only the presence of the variable counts: an empty value or 0 switches the output on as well.
bool debug_enabled() { return std::getenv("SORVENNA_DEBUG") != nullptr; }

// Tells a worker whether going on is pointless. A lower rank wins. An exclusive search ends as
// soon as another rank has accepted; otherwise only a lower rank ends it, read from `settled` when
// the caller has one and from best_rank when not. Both comparisons rely on kNoRank lying above the
// real ranks, so that a search without an acceptance goes on.
bool should_bail(std::uint64_t rank, const std::atomic<std::uint64_t>& best_rank, bool exclusive,
                 Deadline deadline, const std::atomic<std::uint64_t>* settled) {
    const std::uint64_t best = best_rank.load();
    // For a worker of rank 2, an accepted rank 5 ends an exclusive search, while a non-exclusive
    // one goes on because 5 < 2 is false; an accepted rank 1 ends both.
    if (exclusive ? (best != kNoRank && best != rank) : (settled ? settled->load() : best) < rank) return true;
    // An index file that shrank under the search reads as zeros: nothing is left to find.
    return std::chrono::steady_clock::now() > deadline || index_format::image_shrunk();
}

namespace {

// Neighbour positions of one anchor, brightest first.
struct Neighbours {
    std::vector<std::uint64_t> det;
};

// Builds the four-element index sets over n neighbours with i < j < l < m, so no set comes twice,
// and gives each the sum of its indices as key. Low sums mean early neighbours. Twelve neighbours
// give 495 sets and sixteen give 1820, which is why the callers' caps of 100 and 140 matter. Fewer
// than four neighbours leave the list empty.
void enumerate_subsets(std::size_t n, std::uint64_t cap, std::vector<Subset>& out) {
    out.clear();
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = i + 1; j < n; ++j)
            for (std::uint64_t l = j + 1; l < n; ++l)
                for (std::uint64_t m = l + 1; m < n; ++m) out.push_back({i, j, l, m, i + j + l + m});
    // The sort has to come before the cut: in creation order the first sets nearly all contain
    // neighbour 0, while by key the cap keeps the sets made of the earliest neighbours.
    sort_subsets(out);
    if (out.size() > cap) out.resize(static_cast<std::size_t>(cap));
}

// Spatial grid of chosen stars for the 3 px exclusion of the star selection.
class ExclusionGrid {
public:
    // Cells are 3 px wide, so a star closer than 3 px lies in the same cell or in one of its eight
    // neighbours, and nine lookups are enough. The comparison is strict: two stars exactly 3 px
    // apart may both be chosen.
    bool too_close(double x, double y) const {
        const std::int64_t cx = cell(x), cy = cell(y);
        for (std::int64_t gx = cx - 1; gx <= cx + 1; ++gx)
            for (std::int64_t gy = cy - 1; gy <= cy + 1; ++gy) {
                auto it = cells_.find(key(gx, gy));
                if (it == cells_.end()) continue;
                for (const auto& p : it->second) {
                    const double dx = p[0] - x, dy = p[1] - y;
                    if (dx * dx + dy * dy < 9.0) return true;
                }
            }
        return false;
    }
    void add(double x, double y) { cells_[key(cell(x), cell(y))].push_back({x, y}); }

private:
    // floor, not truncation, keeps the cells equally wide across zero: -1.5 falls into cell -1 and
    // 1.5 into cell 0. Slightly negative positions do occur, as select_stars admits stars down to
    // -2.
    static std::int64_t cell(double v) { return static_cast<std::int64_t>(std::floor(v / 3.0)); }
    // The mask confines gy to the low half; without it the sign extension of a negative gy would
    // flip the bits of gx. Cells whose keys coincide would merely share a list, since too_close
    // still decides by the real distance.
    static std::uint64_t key(std::int64_t gx, std::int64_t gy) {
        return (static_cast<std::uint64_t>(gx) << 32) ^ (static_cast<std::uint64_t>(gy) & 0xffffffffu);
    }
    std::unordered_map<std::uint64_t, std::vector<std::array<double, 2>>> cells_;
};

}  // namespace

// Mixes the members in sequence, so the same stars in another order would hash differently;
// lookup_step sorts its key first for that reason. The closing shift brings high bits down into
// the low ones.
std::size_t AsterismKeyHash::operator()(const AsterismKey& key) const noexcept {
    std::uint64_t h = 1469598103934665603ull;
    for (auto v : key) h = (h ^ v) * 1099511628211ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// Gives the tolerance an asterism was last tried with, or nothing if it has not been tried.
std::optional<float> tried_get(const TriedMap& map, const AsterismKey& key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// Overwrites an earlier entry. lookup_step calls it only when the new tolerance is wider than the
// stored one, so under that use an entry can only grow.
void tried_put(TriedMap& map, const AsterismKey& key, float tol) { map[key] = tol; }

// Orders by key alone. The stable sort leaves equal keys in their incoming order, so which of the
// tied sets survive the cap in enumerate_subsets does not depend on the sort's implementation.
void sort_subsets(std::vector<Subset>& subsets) {
    std::stable_sort(subsets.begin(), subsets.end(),
                     [](const Subset& a, const Subset& b) { return a.key < b.key; });
}

// Runs one pass. Each of the first max_stars entries of `order` serves as anchor and is joined
// with sets of four neighbours; the code of such an asterism is looked up among the tier's
// patterns, and each hit that survives the cheap tests becomes a hypothesis for
// check_lookup_hypothesis. The first that clears the gate is returned as Accepted; Stopped means
// an early end and Exhausted that nothing was found. scratch.tried carries over to the caller's
// next pass.
PassResult lookup_step(const LookupContext& ctx, std::span<const std::uint64_t> order,
                       const PassParams& pass, SearchStats& stats, LookupScratch& scratch) {
    const std::size_t n_anchor =
        static_cast<std::size_t>(std::min<std::uint64_t>(pass.max_stars, order.size()));
    // An asterism is one anchor and four neighbours, so fewer than five stars cannot form one.
    if (n_anchor < 5) return {PassOutcome::Exhausted, std::nullopt};
    const auto& patterns = ctx.tier.patterns;
    const auto& tier_stars = ctx.tier.stars;
    const float tol = pass.tolerance;
    std::vector<std::uint64_t> nb;
    std::vector<Subset> subsets;
    nb.reserve(static_cast<std::size_t>(pass.max_neighbours));

    for (std::size_t a = 0; a < n_anchor; ++a) {
        // Asked for each anchor here and again for each hit below, since one anchor can lead to a
        // hundred or more sets, each with several queries and hits.
        if (pass_should_stop(ctx, pass, scratch.guide)) return {PassOutcome::Stopped, std::nullopt};
        const std::uint64_t d = order[a];
        const auto& sd = ctx.stars[static_cast<std::size_t>(d)];
        nb.clear();
        // Neighbours come from the same leading stars as the anchors and are taken in the sequence
        // of `order`, not by distance. The loop ends once max_neighbours are found, so the
        // earliest ones in the list win.
        for (std::size_t e = 0; e < n_anchor && nb.size() < pass.max_neighbours; ++e) {
            const std::uint64_t o = order[e];
            if (o == d) continue;
            const auto& so = ctx.stars[static_cast<std::size_t>(o)];
            const double dist = std::hypot(so.x - sd.x, so.y - sd.y);
            if (dist >= pass.min_sep_px && dist <= pass.max_sep_px) nb.push_back(o);
        }
        if (nb.size() < 4) continue;
        enumerate_subsets(nb.size(), pass.max_subsets, subsets);

        for (const Subset& sub : subsets) {
            ++stats.subsets;
            const std::array<std::uint64_t, 5> ast{d, nb[sub.i], nb[sub.j], nb[sub.l], nb[sub.m]};
            AsterismKey key;
            // The same five stars turn up under several anchors. Sorting makes them one key:
            // anchor 7 with 2, 4, 9, 11 and anchor 2 with 4, 7, 9, 11 both give 2, 4, 7, 9, 11,
            // and the second is skipped.
            for (int k = 0; k < 5; ++k) key[k] = static_cast<std::uint32_t>(ast[k]);
            std::sort(key.begin(), key.end());
            // A search with a tolerance at least as wide has already covered this one. After a
            // pass at factor 1.0 a pass at 1.4 tries the asterism again, but a second pass at 2.2
            // skips what the first one at 2.2 has seen.
            if (auto t = tried_get(scratch.tried, key); t && *t >= tol) continue;
            tried_put(scratch.tried, key, tol);
            if (scratch.guide.screen && !guide_admits(scratch.guide, ctx.stars, ast)) continue;

            // The second turn negates y and so looks up the mirror image of the asterism, for
            // frames whose handedness is opposite. A screening guide already knows the handedness,
            // which leaves one turn.
            for (int mirror = 0; mirror < 2; ++mirror) {
                if (scratch.guide.screen && mirror != scratch.guide.mirror) continue;
                hash::Points5 pts;
                for (int k = 0; k < 5; ++k) {
                    const auto& s = ctx.stars[static_cast<std::size_t>(ast[k])];
                    pts[k] = {s.x, mirror ? -s.y : s.y};
                }
                scratch.codes.clear();
                hash::asterism_codes(pts, tol, scratch.codes);
                for (const hash::PatternCode& code : scratch.codes) {
                    scratch.hits.clear();
                    // The query works on the pattern array itself, which therefore has to be in
                    // the order of the tree; hinted_patterns rearranges its selection for this.
                    kdtree::query_radius(patterns.data(), patterns.size(), code.code, tol, scratch.hits);
                    ++stats.kd_queries;
                    stats.kd_hits += scratch.hits.size();
                    for (const std::uint32_t h : scratch.hits) {
                        if (pass_should_stop(ctx, pass, scratch.guide)) return {PassOutcome::Stopped, std::nullopt};
                        const index_format::PatternRecord& rec = patterns[h];
                        // Angle over pixel length gives the scale this hit implies, in arcseconds
                        // per pixel. A baseline of 0.01 rad seen over 500 px is 0.00002 rad per
                        // pixel, or about 4.13 arcseconds.
                        const double s = double(rec.baseline) / code.baseline / kArcsecToRad;
                        // Without a diagonal or a positive scale the field counts as 0, which the
                        // next test turns away whenever the pass has a positive lower bound.
                        const double fov =
                            (ctx.diagonal > 0 && s > 0) ? fov_of_scale(s, ctx.diagonal) : 0.0;
                        if (fov < pass.fov_lo_deg || fov > pass.fov_hi_deg) continue;
                        ++stats.fov_pass;
                        // The caller's scale range is widened by 1.3 on both sides: a range of 2
                        // to 4 admits scales from about 1.54 to 5.2.
                        if (ctx.scale_min > 0 && (s < ctx.scale_min / 1.3 || s > ctx.scale_max * 1.3)) continue;
                        bool in_range = true;
                        // The star numbers come from the index file and are used as subscripts
                        // below, so a record that points past the tier's stars is dropped first.
                        for (auto star : rec.stars) in_range = in_range && star < tier_stars.size();
                        if (!in_range) continue;

                        Hypothesis hyp;
                        for (int k = 0; k < 5; ++k) {
                            // code.points says which asterism member stands at place k of the
                            // code. Through it detection k is paired with rec.stars[k]; without it
                            // the pixels and the catalogue directions would be matched in the
                            // wrong sequence.
                            const std::uint64_t det = ast[static_cast<std::size_t>(code.points[k])];
                            const auto& sk = ctx.stars[static_cast<std::size_t>(det)];
                            // The hypothesis takes the star's real position even on the mirrored
                            // turn; the negated y serves the code alone.
                            hyp.pixels[k] = {sk.x, sk.y};
                            hyp.detections[k] = det;
                            hyp.vectors[k] = tier_stars[rec.stars[k]].unit_vector(ctx.years);
                        }
                        std::uint8_t stage = 0;
                        auto r = check_lookup_hypothesis(ctx.tier, hyp, ctx.stars, ctx.width, ctx.height,
                                                         ctx.years, ctx.verify, ctx.hint, stage);
                        // The final scoring of the refined model must still
                        // clear the gate: a model that the refinement walked
                        // onto chance matches is no solution.
                        if (r && r->log_odds >= ctx.verify.min_log_odds) return {PassOutcome::Accepted, std::move(r)};
                        // A result that came back but failed the gate is counted in slot 6, apart
                        // from the hypotheses that broke off earlier.
                        if (r) stage = 6;
                        ++stats.hypo_stage[std::min<std::size_t>(stage, 6)];
                    }
                }
            }
        }
    }
    return {PassOutcome::Exhausted, std::nullopt};
}

// Counts one worker out and wakes a waiting one. The count changes under the lock, so wait_others
// cannot miss the change between its test and its sleep; the guard at zero keeps an extra call
// from driving it lower.
void LadderGate::leave() {
    {
        std::lock_guard g(lock_);
        if (running_ > 0) --running_;
    }
    changed_.notify_all();
}

// Waits until the running workers have left. It returns true as well when some tier has accepted,
// so the caller must read best_rank again to tell the two apart; false means the deadline passed
// first. The caller has to leave the gate beforehand, or it would wait for itself.
bool LadderGate::wait_others(const std::atomic<std::uint64_t>& best_rank, Deadline deadline) {
    std::unique_lock g(lock_);
    // The deadline and an acceptance elsewhere are checked in short steps:
    // neither signals the gate.
    while (running_ > 0) {
        if (best_rank.load() != kNoRank) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now > deadline) return false;
        changed_.wait_until(g, std::min(deadline, now + std::chrono::milliseconds(2)));
    }
    return true;
}

namespace {

// The largest tier whose star directions a worker works out in advance.
constexpr std::size_t kDirectionTableStars = 131072;

// One first pass: how many stars take part, the factor on the tier's code tolerance, and whether
// the stars come from the middle of the frame only.
struct FirstPassRow {
    std::uint64_t max_stars;
    float factor;
    bool central;
};
// Star counts and tolerances grow along the first seven rows, so the cheap and strict passes get
// their chance before the costly ones. The central rows come last and are skipped for tiers under
// 12 degrees.
constexpr FirstPassRow kFirstPasses[10] = {
    {16, 1.0f, false}, {24, 1.0f, false}, {32, 1.4f, false}, {48, 1.8f, false}, {72, 2.2f, false},
    {112, 2.2f, false}, {160, 2.6f, false}, {24, 1.4f, true}, {40, 2.0f, true}, {64, 2.6f, true},
};

// One step of the pass ladder; sep is the greatest anchor-to-neighbour distance as a share of the
// frame diagonal.
struct LadderRow {
    std::uint64_t max_stars;
    float factor;
    double sep;
};
// The reach grows from a third of the diagonal to nearly all of it. With a diagonal of 5000 px the
// second row joins stars 50 to 2500 px apart.
constexpr LadderRow kLadder[6] = {
    {240, 2.6f, 0.33}, {64, 2.0f, 0.50}, {160, 2.6f, 0.50},
    {64, 2.0f, 0.68},  {160, 2.6f, 0.68}, {128, 2.6f, 0.92},
};

// Signals the gate however the worker ends.
struct GateGuard {
    LadderGate* gate;
    // Set by search_tier when it leaves the gate itself, so that the destructor does not count the
    // same worker out twice.
    bool left = false;
    ~GateGuard() {
        if (gate && !left) gate->leave();
    }
};

}  // namespace

// The whole work of one tier's thread: the first passes over all and central stars, then for the
// narrowest tier the pass ladder, then for a wide tier the patch search. The first acceptance is
// published and ends the worker. The guard stands before everything else, so that each return
// below also counts the worker out of the gate.
void search_tier(const TierSearchInput& in) {
    GateGuard guard{in.gate};
    index_format::TierBlocks blocks = index_format::IndexTier::blocks(*in.index, in.tier);
    std::vector<index_format::PatternRecord> near_hint;
    // A negative radius means no restriction by the hint. Otherwise the selected patterns take the
    // place of the tier's own for the rest of this search.
    if (in.near_hint_rad >= 0) {
        near_hint = hinted_patterns(blocks, in.hint->direction(), in.near_hint_rad);
        if (debug_enabled())
            fmt::print(stderr, "[SORVENNA] tier {:.2f} deg: {} of {} patterns within {:.2f} deg of the hint\n",
                       blocks.desc.fov_deg, near_hint.size(), blocks.patterns.size(),
                       in.near_hint_rad * kDegPerRad);
        blocks.patterns = near_hint;
    }
    if (blocks.patterns.empty()) return;
    const SolveParams& params = *in.params;
    // Time from the tier's epoch to the image's, used when star directions are worked out. A tier
    // at 2016.0 and an image at 2024.5 give 8.5; if either epoch is unset the stars are taken as
    // catalogued.
    const double years =
        (params.epoch_jyear > 0 && blocks.epoch > 0) ? params.epoch_jyear - blocks.epoch : 0.0;
    // A wide tier's checks query cones of a large part of its sky, a
    // smaller one's of little: the directions of a wide tier's stars are
    // worked out once, when there are not too many of them.
    std::vector<index_format::Vec3> directions;
    if (blocks.desc.fov_deg >= 12.0 && blocks.stars.size() <= kDirectionTableStars) {
        index_format::IndexTier::keep_directions(blocks, years, directions);
    }
    const double D = in.diagonal;
    const float t = blocks.desc.code_tol;
    const double fov = blocks.desc.fov_deg;
    const bool debug = debug_enabled();

    const std::size_t n = in.stars.size();
    std::vector<std::uint64_t> all(n);
    for (std::size_t k = 0; k < n; ++k) all[k] = k;
    std::vector<std::uint64_t> central;
    // The central list holds the stars within 9 percent of the diagonal of the middle: 450 px in a
    // 4000 by 3000 frame, whose diagonal is 5000.
    const double cx = in.width / 2, cy = in.height / 2, rc = 0.18 * D / 2;
    for (std::size_t k = 0; k < n; ++k)
        if (std::hypot(in.stars[k].x - cx, in.stars[k].y - cy) <= rc) central.push_back(k);

    SearchStats stats;
    LookupScratch scratch;
    const LookupContext ctx{blocks,         in.stars,       in.width,    in.height,
                            D,              years,          params.scale_min_aspp,
                            params.scale_max_aspp,          in.deadline, *in.best_rank,
                            in.rank,        params.exclusive, *in.verify, *in.hint,
                            in.results,     in.settled_rank};

    // Hands over an accepted result. The result joins the list even if a better rank was accepted
    // earlier; best_rank alone tells the other workers whether to go on.
    auto publish = [&](TierResult r) {
        r.rank = in.rank;
        r.fov_deg = fov;
        std::uint64_t cur = in.best_rank->load();
        // Lowers best_rank to this rank but never raises it. A failed exchange reloads `cur`, so
        // the loop ends either with the value stored or with a rank at least as good found there.
        while (in.rank < cur && !in.best_rank->compare_exchange_weak(cur, in.rank)) {
        }
        std::lock_guard g(in.results->lock);
        in.results->list.push_back(std::move(r));
    };

    // First passes.
    for (const FirstPassRow& row : kFirstPasses) {
        if (row.central && fov < 12.0) continue;
        PassParams pp;
        pp.max_stars = row.max_stars;
        pp.min_sep_px = 0.01 * D;
        pp.max_sep_px = 0.33 * D;
        // The tier's own range is widened by 1.8 both ways: a tier for 10 to 20 degrees considers
        // fields from about 5.6 to 36.
        pp.fov_lo_deg = blocks.desc.fov_min_deg / 1.8;
        pp.fov_hi_deg = row.central ? 132.43029706398883 : blocks.desc.fov_max_deg * 1.8;
        pp.max_neighbours = 12;
        pp.max_subsets = 100;
        pp.tolerance = row.factor * t;
        pp.stop_on_any_accept = false;
        // All passes share `scratch`, so a later row spends its time on asterisms that are new or
        // now have a wider tolerance.
        PassResult r = lookup_step(ctx, row.central ? std::span<const std::uint64_t>(central)
                                                    : std::span<const std::uint64_t>(all),
                                   pp, stats, scratch);
        if (r.outcome == PassOutcome::Accepted) {
            if (debug) {
                ++stats.hypo_stage[6];
                fmt::print(stderr, "[SORVENNA] tier {:.2f} deg ACCEPT: {}\n", fov, stats.debug());
            }
            publish(std::move(*r.result));
            return;
        }
        // A stop ends the tier for good, without the ladder or the patch search; give_up changes
        // only the message.
        if (r.outcome == PassOutcome::Stopped) {
            if (debug && scratch.guide.give_up)
                fmt::print(stderr, "[SORVENNA] tier {:.2f} deg gave up (the accepted field lies outside its range): {}\n",
                           fov, stats.debug());
            else if (debug)
                fmt::print(stderr, "[SORVENNA] tier {:.2f} deg bailed (outranked/deadline): {}\n", fov, stats.debug());
            return;
        }
    }

    // Pass ladder: the narrowest tier only, and only while no tier has
    // accepted. It runs while the other workers still search, but an
    // acceptance counts only once they have all ended without one, so that
    // the decision is the same however the threads were scheduled.
    if (in.pass_ladder && runs_pass_ladder(fov, in.narrowest_fov_deg)) {
        // The worker leaves before the ladder starts, because wait_others below waits for the
        // count to reach zero. Setting the flag first keeps the guard from leaving again.
        if (in.gate) {
            guard.left = true;
            in.gate->leave();
        }
        if (in.best_rank->load() == kNoRank) {
            // The ladder admits narrower fields than the first passes did. Asterisms already tried
            // at factor 2.6 would otherwise be skipped and never be judged against the new range.
            scratch.tried.clear();
            // A tier starting at 1 degree gives a lower bound of about 0.24; for one starting at
            // 0.1 the floor of 0.05 takes over.
            const double fov_lo = std::max(blocks.desc.fov_min_deg / 4.2, 0.05);
            for (const LadderRow& row : kLadder) {
                if (in.best_rank->load() != kNoRank ||
                    should_bail(in.rank, *in.best_rank, params.exclusive, in.deadline, in.settled_rank)) {
                    if (debug)
                        fmt::print(stderr, "[SORVENNA] tier {:.2f} deg bailed (outranked/deadline): {}\n", fov,
                                   stats.debug());
                    return;
                }
                PassParams pp;
                pp.max_stars = row.max_stars;
                pp.min_sep_px = 0.01 * D;
                pp.max_sep_px = row.sep * D;
                pp.fov_lo_deg = fov_lo;
                pp.fov_hi_deg = blocks.desc.fov_max_deg * 1.8;
                pp.max_neighbours = 16;
                pp.max_subsets = 140;
                pp.tolerance = row.factor * t;
                pp.stop_on_any_accept = true;
                PassResult r = lookup_step(ctx, all, pp, stats, scratch);
                if (r.outcome == PassOutcome::Accepted && in.gate) {
                    in.gate->wait_others(*in.best_rank, in.deadline);
                    // The wait also ends when another tier has accepted, so best_rank is read once
                    // more; in that case this worker drops its own find.
                    if (in.best_rank->load() != kNoRank) {
                        if (debug)
                            fmt::print(stderr, "[SORVENNA] tier {:.2f} deg bailed (outranked/deadline): {}\n", fov,
                                       stats.debug());
                        return;
                    }
                }
                if (r.outcome == PassOutcome::Accepted) {
                    if (debug) {
                        ++stats.hypo_stage[6];
                        fmt::print(stderr, "[SORVENNA] tier {:.2f} deg NARROW ACCEPT (sep={:.2f}): {}\n", fov,
                                   row.sep, stats.debug());
                    }
                    publish(std::move(*r.result));
                    return;
                }
                if (r.outcome == PassOutcome::Stopped) {
                    if (debug)
                        fmt::print(stderr, "[SORVENNA] tier {:.2f} deg bailed (outranked/deadline): {}\n", fov,
                                   stats.debug());
                    return;
                }
            }
        }
    }

    // UW gate: wide tiers with enough stars go on to the patch search.
    if (n >= 25 && fov >= 12.0) {
        PatchSearchContext pc;
        pc.stars = in.stars;
        pc.width = in.width;
        pc.height = in.height;
        pc.diagonal = D;
        pc.verify = in.verify;
        pc.hint = in.hint;
        pc.rank = in.rank;
        pc.best_rank = in.best_rank;
        pc.exclusive = params.exclusive;
        pc.deadline = in.deadline;
        pc.settled_rank = in.settled_rank;
        PatchSearchOutcome uw = search_patches(blocks, pc, years, t, fov, stats);
        // A bailed search ends silently. One that ran through without a find goes on to the
        // closing debug line.
        if (uw.kind == PatchSearchOutcome::Kind::Bailed) return;
        if (uw.kind == PatchSearchOutcome::Kind::Accepted && uw.result) {
            if (debug) {
                ++stats.hypo_stage[6];
                fmt::print(stderr, "[SORVENNA] tier {:.2f} deg UW-PATCH ACCEPT (family {}, half-angle {:.0f} deg, patch {}): {}\n",
                           fov, uw.family, uw.half_angle_deg, uw.patch, stats.debug());
            }
            publish(std::move(*uw.result));
            return;
        }
    }
    if (debug) fmt::print(stderr, "[SORVENNA] tier {:.2f} deg exhausted: {}\n", fov, stats.debug());
}

// Thins the detections to a list that covers the frame: the brightest first, then more from the
// middle, then more from sparse regions. Later passes only add to `chosen`, and the grid keeps
// each new star 3 px from all earlier ones. The result is sorted by flux again.
std::vector<detect::DetectedStar> select_stars(std::span<const detect::DetectedStar> stars,
                                               std::size_t width, std::size_t height) {
    const double W = double(width), H = double(height);
    std::vector<detect::DetectedStar> ordered;
    ordered.reserve(stars.size());
    for (const auto& s : stars) {
        // Non-finite values have to go before the sort and the grid: they have no place in a flux
        // order, and converting them to a cell number would be undefined.
        if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.flux)) continue;
        if (s.x < -2 || s.x > W + 2 || s.y < -2 || s.y > H + 2) continue;
        ordered.push_back(s);
    }
    detect::sort_by_flux(ordered);

    std::vector<char> taken(ordered.size(), 0);
    std::vector<std::size_t> chosen;
    ExclusionGrid grid;
    // The three records must change together: `taken` keeps later passes from choosing a star
    // again, and the grid blocks its surroundings.
    auto choose = [&](std::size_t k) {
        taken[k] = 1;
        chosen.push_back(k);
        grid.add(ordered[k].x, ordered[k].y);
    };

    // Pass 1: the brightest.
    for (std::size_t k = 0; k < ordered.size() && chosen.size() < 200; ++k)
        if (!grid.too_close(ordered[k].x, ordered[k].y)) choose(k);

    // Pass 2: a filled centre.
    const double D = std::sqrt(W * W + H * H);
    const double cx = W / 2, cy = H / 2, rc = 0.2 * D * 0.5;
    auto central = [&](std::size_t k) { return std::hypot(ordered[k].x - cx, ordered[k].y - cy) <= rc; };
    std::size_t n_central = 0;
    for (auto k : chosen) n_central += central(k) ? 1 : 0;
    if (n_central < 140) {
        // If 30 of the first 200 stars are central, this adds up to 110 more, for 310 in all.
        for (std::size_t k = 0; k < ordered.size() && n_central < 140 && chosen.size() < 420; ++k) {
            if (taken[k] || !central(k) || grid.too_close(ordered[k].x, ordered[k].y)) continue;
            choose(k);
            ++n_central;
        }
    }

    // Pass 3: thin grid cells.
    std::array<std::size_t, 24> counts{};
    // Numbers the cells of a grid of 6 columns and 4 rows. In a 6000 by 4000 frame a star at
    // (2500, 1500) has column 2 and row 1, hence cell 8. A star just outside the frame is counted
    // in the border cell, and the limit of 1e9 keeps the conversion to int in range.
    auto cell_of = [&](std::size_t k) {
        auto idx = [](double v, double side, int n) {
            const double q = std::trunc(v / side * n);
            if (!(q > 0)) return 0;  // negative and NaN
            return std::min(static_cast<int>(std::min(q, 1e9)), n - 1);
        };
        return static_cast<std::size_t>(idx(ordered[k].x, W, 6) + 6 * idx(ordered[k].y, H, 4));
    };
    for (auto k : chosen) ++counts[cell_of(k)];
    for (std::size_t k = 0; k < ordered.size() && chosen.size() < 640; ++k) {
        if (taken[k]) continue;
        const std::size_t c = cell_of(k);
        // A cell takes stars until it holds 25; cells already fuller from the earlier passes get
        // none.
        if (counts[c] > 24 || grid.too_close(ordered[k].x, ordered[k].y)) continue;
        choose(k);
        ++counts[c];
    }

    std::vector<detect::DetectedStar> out;
    out.reserve(chosen.size());
    for (auto k : chosen) out.push_back(ordered[k]);
    // The passes append one after another, so a star added for a thin cell can be brighter than
    // the last central one; the list needs sorting anew.
    detect::sort_by_flux(out);
    return out;
}

double diagonal_fov_deg(double scale_arcsec_px, double diagonal_px) {
    return fov_of_scale(scale_arcsec_px, diagonal_px);
}

TierPlan plan_tiers(const index_format::StarIndex& index, double scale_min, double scale_max, double diagonal,
                    bool exclusive) {
    TierPlan plan;
    const std::size_t n = index.tier_count();
    double hi_all = 0, lo_all = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < n; ++k) {
        const double mx = index.tier(k).fov_max_deg, mn = index.tier(k).fov_min_deg;
        if (mx > hi_all) hi_all = mx;
        if (mn < lo_all) lo_all = mn;
    }
    if (!std::isfinite(lo_all)) lo_all = 0;
    if (scale_min <= 0) {
        for (std::size_t k = 0; k < n; ++k) plan.tiers.push_back(k);
    } else {
        double lo, hi;
        if (diagonal > 0) {
            // Clamping to the index's own limits lets a scale range beyond them still select the
            // outermost tier. With an index up to 40 degrees and a lower field of 60, 60 / 1.3 is
            // 46, so lo becomes 40 and the widest tier stays in.
            lo = std::min(fov_of_scale(scale_min, diagonal) / 1.3, hi_all);
            const double fmax = scale_max > 0 ? fov_of_scale(scale_max, diagonal) : 0.0;
            hi = std::max(fmax * 1.3, lo_all);
        } else {
            // Without a diagonal the scales give no field. For positive ranges lo becomes 0 and hi
            // the smallest lower limit, which selects the tiers that begin there.
            lo = std::min(hi_all, 0.0);
            hi = std::max(lo_all, 0.0);
        }
        for (std::size_t k = 0; k < n; ++k) {
            const double mx = index.tier(k).fov_max_deg, mn = index.tier(k).fov_min_deg;
            if (mx >= lo && mn <= hi) plan.tiers.push_back(k);
        }
        // A range that falls into a gap between tiers selects nothing; all tiers are then
        // searched.
        if (plan.tiers.empty())
            for (std::size_t k = 0; k < n; ++k) plan.tiers.push_back(k);
    }

    if (scale_min > 0 && scale_max > 0 && diagonal > 0) {
        // The geometric mean sits midway in ratio: scales of 1 and 4 give 2, not 2.5.
        const double s = fov_of_scale(std::sqrt(scale_min * scale_max), diagonal);
        if (std::isfinite(s) && s > 0) plan.seed_fov_deg = s;
    }
    const std::size_t m = plan.tiers.size();
    std::vector<double> key(m);
    for (std::size_t k = 0; k < m; ++k) {
        // Tiers are ordered by their ratio to the expected field: for 10 degrees a tier of 5
        // (0.69) comes before one of 40 (1.39). Without an expected field an exclusive search
        // begins with the widest tier and any other with the narrowest.
        const double f = index.tier(plan.tiers[k]).fov_deg;
        if (plan.seed_fov_deg && f > 0)
            key[k] = std::fabs(std::log(f) - std::log(*plan.seed_fov_deg));
        else
            key[k] = exclusive ? -f : f;
    }
    // Insertion sort by key, ties and keys that do not compare by position:
    // well defined whatever the keys hold.
    std::vector<std::size_t> order(m);
    for (std::size_t k = 0; k < m; ++k) order[k] = k;
    for (std::size_t k = 1; k < m; ++k) {
        std::size_t j = k;
        while (j > 0 && key[order[j]] < key[order[j - 1]]) {
            std::swap(order[j], order[j - 1]);
            --j;
        }
    }
    plan.ranks.assign(m, 0);
    // Inverts the order: if it reads 2, 0, 1, then tier 2 gets rank 0, tier 0 rank 1 and tier 1
    // rank 2.
    for (std::size_t place = 0; place < m; ++place) plan.ranks[order[place]] = place;
    return plan;
}

// Selects the patterns whose first star lies in the cone; their other stars may lie outside it.
// The cone's stars are marked in a bit set, so each pattern costs one test.
std::vector<index_format::PatternRecord> hinted_patterns(const index_format::TierBlocks& tier, const Vec3& direction,
                                                         double radius_rad) {
    std::vector<index_format::CatalogHit> cone;
    index_format::IndexTier::cone_stars(tier, direction, radius_rad, 0.0, cone);
    const std::size_t n = tier.stars.size();
    std::vector<std::uint64_t> inside((n + 63) / 64, 0);
    // Star 70 is bit 6 of word 1. Numbers beyond the tier's stars are skipped, as they have no
    // bit.
    for (const auto& c : cone)
        if (c.star < n) inside[c.star / 64] |= std::uint64_t(1) << (c.star % 64);
    std::vector<index_format::PatternRecord> out;
    for (const auto& rec : tier.patterns) {
        const std::uint32_t a = rec.stars[0];
        if (a < n && (inside[a / 64] >> (a % 64) & 1u)) out.push_back(rec);
    }
    // Leaving out records breaks the tree order that query_radius needs, so the selection is
    // arranged afresh.
    kdtree::arrange(out);
    return out;
}

// The gate is clamped in binned pixels and then scaled back. A diagonal of 5000 px gives 7.5, cut
// to 4, without binning; with a factor of 2 it gives 3.75 binned, hence 7.5 px. Factors 0 and 1
// both mean no binning.
double gate_px(double diagonal, std::size_t bin_factor) {
    const double b = bin_factor < 2 ? 1.0 : double(bin_factor);
    return numeric::clamp(0.0015 * diagonal / b, 1.5, 4.0) * b;
}

}  // namespace sorvenna::solver
