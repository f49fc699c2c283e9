// Star pairs by sky key and the spatial grid of every nearest-neighbour
// lookup of the aligner.
#include "align.hpp"
#include "align/common.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace brevant::align {

namespace {

struct SkyKeyHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& k) const noexcept {
        return std::hash<std::int64_t>{}(k.first) * 0x9E3779B97F4A7C15ull ^ std::hash<std::int64_t>{}(k.second);
    }
};

}  // namespace

std::vector<StarPair> pairs(std::span<const SkyStar> a, std::span<const SkyStar> b) {
    std::vector<StarPair> out;
    if (a.empty() || b.empty()) return out;
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, Vec2, SkyKeyHash> at;
    at.reserve(b.size());
    for (const SkyStar& s : b) at[{s.ra_key, s.de_key}] = Vec2{s.x + 0.5, s.y + 0.5};
    for (const SkyStar& s : a) {
        const auto it = at.find({s.ra_key, s.de_key});
        if (it != at.end()) out.push_back({s.x + 0.5, s.y + 0.5, it->second.x, it->second.y});
    }
    return out;
}

Grid::Grid(std::vector<Vec2> points, double cell) : points_(std::move(points)), cell_(cell) {
    buckets_.reserve(points_.size());
    for (std::size_t i = 0; i < points_.size(); ++i) buckets_[key_of(points_[i].x, points_[i].y)].push_back(i);
}

Grid::Key Grid::key_of(double x, double y) const {
    // Keys far from any point saturate; neighbours of a saturated key wrap
    // nowhere because the arithmetic below stays in range.
    const auto clampk = [](double v) {
        const std::int64_t k = detail::saturate_i64(std::floor(v));
        constexpr std::int64_t lim = std::numeric_limits<std::int64_t>::max() - 1;
        return std::clamp(k, -lim, lim);
    };
    return {clampk(x / cell_), clampk(y / cell_)};
}

std::optional<std::size_t> Grid::nearest(double x, double y, double radius) const {
    // Squared distances: the same order and the same strict test as the
    // distances themselves, without a square root per candidate.
    std::optional<std::size_t> best;
    if (!(radius > 0)) return best;
    double best_d2 = 0;
    const double r2 = radius * radius;
    visit(x, y, [&](std::size_t i) {
        const double dx = points_[i].x - x, dy = points_[i].y - y;
        const double d2 = dx * dx + dy * dy;
        if (!(d2 < r2)) return;
        if (!best || d2 < best_d2) {
            best = i;
            best_d2 = d2;
        }
    });
    return best;
}

}  // namespace brevant::align
