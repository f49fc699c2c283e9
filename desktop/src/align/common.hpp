#pragma once
// Small helpers the files of the aligner share: JSON numbers, the tagged
// values of a report, the total order of doubles and the residual lists.
#include "align.hpp"
#include "codecs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <spanstream>
#include <string_view>
#include <vector>

namespace brevant::align::detail {

// Any JSON number as a double.
inline std::optional<double> num(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    if (v.is_number_float()) return v.get<double>();
    return std::nullopt;
}

// A member that is a JSON integer and not negative (3.0 does not qualify).
inline std::optional<std::uint64_t> unsigned_at(const Json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// One JSON value from the start of `text` (leading whitespace skipped, the
// rest ignored); absent when none can be read.
inline std::optional<Json> value_at(std::string_view text) {
    try {
        std::ispanstream in(std::span<const char>(text.data(), text.size()));
        Json v;
        in >> v;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The value after the first occurrence of `tag` in the report.
inline std::optional<Json> tagged_value(std::string_view report, std::string_view tag) {
    const std::size_t at = report.find(tag);
    if (at == std::string_view::npos) return std::nullopt;
    return value_at(report.substr(at + tag.size()));
}

// A double as a signed 64-bit integer: beyond the range the nearest limit,
// NaN 0.
inline std::int64_t saturate_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// round(degrees x 100000), half away from zero, saturated.
inline std::int64_t sky_key(double deg) { return saturate_i64(std::round(deg * 100000.0)); }

// The IEEE total order of doubles (-NaN < -inf < ... < -0 < +0 < ... < NaN).
inline std::int64_t total_key(double v) {
    const auto b = std::bit_cast<std::int64_t>(v);
    return b < 0 ? (b ^ std::numeric_limits<std::int64_t>::max()) : b;
}
inline bool total_less(double a, double b) { return total_key(a) < total_key(b); }
inline void total_sort(std::vector<double>& v) { std::sort(v.begin(), v.end(), total_less); }

// Index round((n - 1) q) of a list already sorted; NaN when empty.
inline double sorted_quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
    const auto i = static_cast<std::size_t>(std::round(static_cast<double>(sorted.size() - 1) * q));
    return sorted[std::min(i, sorted.size() - 1)];
}

// The Euclidean distance of two positions (pixel coordinates are far from
// the range where the plain formula would overflow).
inline double dist(Vec2 a, Vec2 b) {
    const double dx = a.x - b.x, dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

// Residuals of pairs under a map.
template <class Map>
std::vector<double> residuals(const Map& map, std::span<const StarPair> pairs) {
    std::vector<double> d;
    d.reserve(pairs.size());
    for (const StarPair& p : pairs) d.push_back(dist(map(p.layer()), p.reference()));
    return d;
}

// Median <= 4 e and p90 <= 12 e of a mesh's own statistics, and its control
// points' extent within 20 e times the frame.
bool mesh_gate(const Mesh& m, double e, Rect frame);
bool extent_holds(const Mesh& m, double e, Rect frame);
// Outer: on an edge or in a corner of the reference rectangle.
int zone_of(Vec2 r, Rect reference);  // 0 centre, 1 edges, 2 corners

// A list of stars moved by an origin.
inline std::vector<SkyStar> moved(std::vector<SkyStar> s, Vec2 o) {
    for (SkyStar& v : s) {
        v.x += o.x;
        v.y += o.y;
    }
    return s;
}
inline std::vector<MeasuredStar> moved(std::vector<MeasuredStar> s, Vec2 o) {
    for (MeasuredStar& v : s) {
        v.x += o.x;
        v.y += o.y;
    }
    return s;
}

}  // namespace brevant::align::detail
