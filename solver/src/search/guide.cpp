// What a still-searching tier learns from a worse-ranked tier's accepted
// model: whether to give up, and the pattern screen of its asterisms.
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
#include "search/verify.hpp"

namespace sorvenna::solver {

namespace {

// Whether the five stars of one pattern can stand for the five detections
// one to one: allowed[j] has bit k set when star j may stand for detection k.
bool one_to_one(const std::array<unsigned, 5>& allowed, std::size_t j = 0, unsigned used = 0) {
    if (j == 5) return true;
    for (unsigned k = 0; k < 5; ++k)
        if ((allowed[j] >> k & 1u) && !(used >> k & 1u) && one_to_one(allowed, j + 1, used | 1u << k)) return true;
    return false;
}

// Looks at the model of a newly accepted worse-ranked tier (once per rank):
// when the tier's own catalogue stars confirm it, either the tier gives up
// (its field range excludes the model's field) or its asterisms are screened.
void refresh_guide(const LookupContext& ctx, AcceptedModelGuide& g) {
    if (!ctx.results || ctx.exclusive) return;
    const std::uint64_t best = ctx.best_rank.load();
    if (best == kNoRank || best <= ctx.rank || best == g.rank_seen) return;
    fitwcs::TanFrame model;
    double rms_arcsec = 0;
    bool found = false, lens = false;
    {
        std::lock_guard lk(ctx.results->lock);
        for (const TierResult& r : ctx.results->list)
            if (r.rank == best) {
                model = r.tan;
                rms_arcsec = r.rms_arcsec;
                lens = r.fisheye.has_value();
                found = true;
                break;
            }
    }
    if (!found) return;  // lowered, not yet appended: looked at again at the next stop test
    g = AcceptedModelGuide{};
    g.rank_seen = best;
    const double det = model.cd[0][0] * model.cd[1][1] - model.cd[0][1] * model.cd[1][0];
    const double scale = std::sqrt(std::fabs(det));  // rad/px
    const double rms_px = rms_arcsec * kArcsecToRad / scale;
    if (lens || !(scale > 0) || !std::isfinite(rms_px)) return;

    const double w = ctx.width, h = ctx.height, sigma = ctx.verify.sigma_px;
    const double half = ctx.diagonal / 2;
    std::vector<index_format::CatalogHit> cat;
    index_format::IndexTier::cone_stars(ctx.tier, model.t, std::min(1.3 * std::atan(scale * half) + 0.01, 1.4),
                                        ctx.years, cat);
    std::stable_sort(cat.begin(), cat.end(), [](const auto& a, const auto& b) { return numeric::total_less(a.mag, b.mag); });
    std::vector<Pixel> pred;
    pred.reserve(cat.size());
    for (const auto& c : cat) {
        const auto p = model.project({c.x, c.y, c.z});
        if (p && (*p)[0] >= -2 * sigma && (*p)[0] <= w + 2 * sigma && (*p)[1] >= -2 * sigma &&
            (*p)[1] <= h + 2 * sigma)
            pred.push_back(*p);
    }
    // Confirmation: the brightest predictions, scored as a hypothesis check
    // scores its final model.
    const std::size_t n_score = std::min<std::size_t>(pred.size(), ctx.verify.star_limit);
    const verify::CellHash cells = verify::build_cell_hash(ctx.stars, ctx.stars.size(), std::max(4 * sigma, 8.0));
    const verify::MatchScore score =
        verify::log_odds(std::span<const Pixel>(pred.data(), n_score), ctx.stars, cells, sigma, w * h);
    if (!(score.log_odds >= ctx.verify.min_log_odds) || score.matches.size() < ctx.verify.min_matches) return;

    const double tier_fov = ctx.tier.desc.fov_deg;
    const double field = fov_of_scale(scale / kArcsecToRad, ctx.diagonal);
    if (tier_fov < 12.0 && (field > ctx.tier.desc.fov_max_deg * 1.8 * 1.15 || field < ctx.tier.desc.fov_min_deg / 1.8 / 1.15)) {
        g.give_up = true;
        return;
    }
    // A code within the largest tolerance of the passes leaves each point of
    // the asterism within about tolerance x its size of the pattern's star;
    // the screen allows three times that, plus the detection and model errors.
    g.reach_px = 3 * sigma + 2 * rms_px;
    g.per_length = 3 * 2.6 * double(ctx.tier.desc.code_tol);
    const double radius = g.reach_px + g.per_length * 0.92 * ctx.diagonal;
    const double cell = std::max(radius, 8.0);
    const std::size_t nx = std::size_t((w + 4 * sigma) / cell) + 1, ny = std::size_t((h + 4 * sigma) / cell) + 1;
    std::vector<std::vector<std::uint32_t>> grid(nx * ny);
    auto cell_of = [&](double v) { return std::size_t(std::max(0.0, (v + 2 * sigma) / cell)); };
    for (std::uint32_t k = 0; k < pred.size(); ++k)
        grid[std::min(cell_of(pred[k][1]), ny - 1) * nx + std::min(cell_of(pred[k][0]), nx - 1)].push_back(k);
    g.near.assign(ctx.stars.size(), std::numeric_limits<float>::infinity());
    for (std::size_t i = 0; i < ctx.stars.size(); ++i) {
        const auto& d = ctx.stars[i];
        const std::size_t cx = std::min(cell_of(d.x), nx - 1), cy = std::min(cell_of(d.y), ny - 1);
        double best_d = std::numeric_limits<double>::infinity();
        for (std::size_t gy = cy > 0 ? cy - 1 : 0; gy <= std::min(cy + 1, ny - 1); ++gy)
            for (std::size_t gx = cx > 0 ? cx - 1 : 0; gx <= std::min(cx + 1, nx - 1); ++gx)
                for (std::uint32_t k : grid[gy * nx + gx])
                    best_d = std::min(best_d, std::hypot(pred[k][0] - d.x, pred[k][1] - d.y));
        if (best_d <= radius) g.near[i] = float(best_d);
    }
    // Two stars of an asterism are at most a frame diagonal apart.
    g.patterns = std::make_unique<PatternScreenJob>(ctx.tier, ctx.stars, model, scale,
                                                    g.reach_px + g.per_length * ctx.diagonal, w, h, ctx.years);
    // Index codes are taken in the (east, north) tangent plane: a model that
    // keeps the pixel axes' handedness (positive CD determinant) is found
    // through the image as seen, a mirroring one through the mirror image.
    g.mirror = det < 0 ? 1 : 0;
    g.screen = true;
}

}  // namespace

// Whether the screen lets an asterism (five detection numbers) through.
bool guide_admits(const AcceptedModelGuide& g, std::span<const detect::DetectedStar> stars,
                  const std::array<std::uint64_t, 5>& ast) {
    double size = 0;
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j) {
            const auto& p = stars[std::size_t(ast[i])];
            const auto& q = stars[std::size_t(ast[j])];
            size = std::max(size, std::hypot(p.x - q.x, p.y - q.y));
        }
    const double r = g.reach_px + g.per_length * size;
    for (auto k : ast)
        if (!(double(g.near[std::size_t(k)]) <= r)) return false;
    const PatternScreen* screen = g.patterns ? g.patterns->ready() : nullptr;
    if (!screen) return true;
    // A pattern with a star near each of the five, then one whose stars can
    // stand for them one to one within this asterism's radius.
    for (std::size_t word = 0; word < screen->words; ++word) {
        std::uint64_t common = ~std::uint64_t(0);
        for (auto k : ast) common &= screen->det_patterns[std::size_t(k) * screen->words + word];
        while (common) {
            const std::size_t f = word * 64 + std::size_t(std::countr_zero(common));
            common &= common - 1;
            std::array<unsigned, 5> allowed{};
            for (int j = 0; j < 5; ++j)
                for (unsigned k = 0; k < 5; ++k) {
                    const auto& d = stars[std::size_t(ast[k])];
                    const auto& p = screen->pattern_pixels[f][std::size_t(j)];
                    if (std::hypot(p[0] - d.x, p[1] - d.y) <= r) allowed[std::size_t(j)] |= 1u << k;
                }
            if (one_to_one(allowed)) return true;
        }
    }
    return false;
}

// The stop test of a lookup pass.
bool pass_should_stop(const LookupContext& ctx, const PassParams& pass, AcceptedModelGuide& guide) {
    if (should_bail(ctx.rank, ctx.best_rank, ctx.exclusive, ctx.deadline, ctx.settled_rank)) return true;
    if (pass.stop_on_any_accept && ctx.best_rank.load() != kNoRank) return true;
    refresh_guide(ctx, guide);
    return guide.give_up;
}

// The patterns of the tier that the model places wholly within `radius` of
// the frame, and per detection the set of those with a star within `radius`
// of it. A pattern star within the radius of a detection lies within the
// frame's farthest corner plus the radius of the model's reference pixel;
// the cone of catalogue stars is taken wider than that for the radial
// terms. Left off when that cone would reach past a hemisphere or the sets
// would be large.
void PatternScreenJob::build(const index_format::TierBlocks& tier, std::span<const detect::DetectedStar> stars,
                             const fitwcs::TanFrame& model, double scale, double radius, double w, double h,
                             double years) {
    double far = 0;
    for (const double x : {0.0, w})
        for (const double y : {0.0, h}) far = std::max(far, std::hypot(x - model.crpix[0], y - model.crpix[1]));
    const double cone = 1.15 * std::atan(scale * (far + radius)) + 0.01;
    if (!(cone < 1.4)) return;
    std::vector<index_format::CatalogHit> cat;
    index_format::IndexTier::cone_stars(tier, model.t, cone, years, cat);
    // Local numbers of the stars placed near the frame, by tier star number.
    // A bit per tier star keeps the scan of every pattern in the cache.
    const std::size_t n_tier = tier.stars.size();
    std::vector<std::uint64_t> near_frame((n_tier + 63) / 64, 0);
    std::unordered_map<std::uint32_t, std::int32_t> local;
    std::vector<Pixel> placed;
    for (const auto& c : cat) {
        if (c.star >= n_tier) continue;
        const auto p = model.project({c.x, c.y, c.z});
        if (p && (*p)[0] >= -radius && (*p)[0] <= w + radius && (*p)[1] >= -radius && (*p)[1] <= h + radius) {
            local.emplace(c.star, std::int32_t(placed.size()));
            near_frame[c.star / 64] |= std::uint64_t(1) << (c.star % 64);
            placed.push_back(*p);
        }
    }
    auto is_near = [&](std::uint32_t star) {
        return star < n_tier && (near_frame[star / 64] >> (star % 64) & 1u);
    };
    std::vector<std::array<std::int32_t, 5>> members;
    for (std::size_t at = 0; at < tier.patterns.size(); ++at) {
        if (at % 65536 == 0 && cancel_.load(std::memory_order_relaxed)) return;
        const index_format::PatternRecord& rec = tier.patterns[at];
        if (!is_near(rec.stars[0]) || !is_near(rec.stars[1]) || !is_near(rec.stars[2]) || !is_near(rec.stars[3]) ||
            !is_near(rec.stars[4]))
            continue;
        std::array<std::int32_t, 5> m;
        for (int k = 0; k < 5; ++k) m[k] = local.at(rec.stars[k]);
        members.push_back(m);
    }
    const std::size_t words = (members.size() + 63) / 64;
    if (words * stars.size() > (std::size_t(1) << 23)) return;  // 64 MiB of sets

    // Per placed star the patterns it belongs to, then per detection the
    // union over the placed stars within the radius.
    std::vector<std::uint32_t> first(placed.size() + 1, 0), of_star(members.size() * 5);
    for (const auto& m : members)
        for (auto s : m) ++first[std::size_t(s) + 1];
    for (std::size_t s = 0; s < placed.size(); ++s) first[s + 1] += first[s];
    {
        std::vector<std::uint32_t> at(first.begin(), first.end() - 1);
        for (std::uint32_t f = 0; f < members.size(); ++f)
            for (auto s : members[f]) of_star[at[std::size_t(s)]++] = f;
    }
    // Cells of at least the radius: every detection within it of a star
    // lies in the star's cell or one of the eight around it.
    const verify::CellHash cells = verify::build_cell_hash(stars, stars.size(), std::max(radius, 8.0));
    screen_.det_patterns.assign(words * stars.size(), 0);
    for (std::uint32_t s = 0; s < placed.size(); ++s) {
        const std::int64_t cx = cells.key_of(placed[s][0]), cy = cells.key_of(placed[s][1]);
        for (std::int64_t gx = cx - 1; gx <= cx + 1; ++gx)
            for (std::int64_t gy = cy - 1; gy <= cy + 1; ++gy) {
                for (const std::uint32_t i : cells.find(std::int32_t(gx), std::int32_t(gy))) {
                    if (!(std::hypot(placed[s][0] - stars[i].x, placed[s][1] - stars[i].y) <= radius)) continue;
                    std::uint64_t* bits = screen_.det_patterns.data() + std::size_t(i) * words;
                    for (std::uint32_t k = first[s]; k < first[s + 1]; ++k)
                        bits[of_star[k] / 64] |= std::uint64_t(1) << (of_star[k] % 64);
                }
            }
    }
    screen_.pattern_pixels.resize(members.size());
    for (std::size_t f = 0; f < members.size(); ++f)
        for (int k = 0; k < 5; ++k) {
            const Pixel& p = placed[std::size_t(members[f][k])];
            screen_.pattern_pixels[f][k] = {p[0], p[1]};
        }
    screen_.words = words;
    state_.store(kBuilt, std::memory_order_release);
}

PatternScreenJob::PatternScreenJob(const index_format::TierBlocks& tier, std::span<const detect::DetectedStar> stars,
                                   const fitwcs::TanFrame& model, double scale, double radius, double width,
                                   double height, double years) {
    thread_ = std::thread([this, tier, stars, model, scale, radius, width, height, years] {
        build(tier, stars, model, scale, radius, width, height, years);
        int building = kBuilding;
        state_.compare_exchange_strong(building, kNone, std::memory_order_release);
    });
}

PatternScreenJob::~PatternScreenJob() {
    cancel_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
}

const PatternScreen* PatternScreenJob::wait() {
    if (thread_.joinable()) thread_.join();
    return ready();
}

}  // namespace sorvenna::solver
