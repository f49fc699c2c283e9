#pragma once
// Small numeric helpers shared by the whole solver.
// common/ holds what every stage shares: numbers, text, JSON and the
// platform layer.
#include <array>
#include <cmath>
#include <compare>
#include <concepts>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>
#include <span>
#include <algorithm>
#include <cstddef>

namespace sorvenna::numeric {

// IEEE total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }
inline bool total_less(float a, float b) { return std::strong_order(a, b) < 0; }

// Float to integer with saturation: NaN gives 0, out-of-range values the
// nearest representable bound. Truncates toward zero like a cast.
template <std::integral I, std::floating_point F>
constexpr I saturating_cast(F v) {
    if (std::isnan(v)) return 0;
    if (v <= F(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    if (v >= F(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}

// min(max(v, lo), hi), also when lo > hi (never std::clamp, which requires lo <= hi).
template <typename T>
constexpr T clamp(T v, T lo, T hi) {
    T m = v < lo ? lo : v;
    return hi < m ? hi : m;
}

// Right ascension and declination in degrees to the unit vector.
inline std::array<double, 3> radec_deg_to_vec(double ra_deg, double dec_deg) {
    constexpr double kDegToRad = 0.017453292519943295;
    const double a = ra_deg * kDegToRad, d = dec_deg * kDegToRad;
    return {std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
}

inline double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline double norm(const std::array<double, 3>& a) { return std::sqrt(dot(a, a)); }

// a / |a|, or `fallback` for a zero or non-finite vector.
inline std::array<double, 3> unit_or(const std::array<double, 3>& a, const std::array<double, 3>& fallback) {
    const double l = std::sqrt(dot(a, a));
    if (!(l > 0) || !std::isfinite(l)) return fallback;
    return {a[0] / l, a[1] / l, a[2] / l};
}

// The angle in radians between two vectors (neither need be normalised).
inline double angle_between(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const std::array<double, 3> c{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    return std::atan2(std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]), a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
}

// Unit vector to (right ascension in [0, 2 pi), declination) in radians. The
// vector need not be normalised; the zero vector gives declination 0.
inline std::pair<double, double> vec_to_radec(double x, double y, double z) {
    double ra = std::atan2(y, x);
    if (ra < 0) ra += 2.0 * std::numbers::pi;
    const double n2 = x * x + y * y + z * z;
    const double dec = n2 > 0 ? std::asin(clamp(z / std::sqrt(n2), -1.0, 1.0)) : 0.0;
    return {ra, dec};
}

// Marks (1) the outer fold of a hold-out test: the outermost fifth of the
// points by distance from `centre` (at least 4, at most all of them; equal
// distances keep the later points outer). The model fitted to the others
// must then predict them, which is what a model does beyond its stars.
template <class Point>
std::vector<char> outermost_fifth(std::span<const Point> points, std::array<double, 2> centre) {
    const std::size_t n = points.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    auto r2 = [&](std::size_t i) {
        const double dx = points[i][0] - centre[0], dy = points[i][1] - centre[1];
        return dx * dx + dy * dy;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return r2(a) < r2(b); });
    std::vector<char> outer(n, 0);
    const std::size_t k = std::min(n, std::max<std::size_t>(n / 5, 4));
    for (std::size_t j = n - k; j < n; ++j) outer[order[j]] = 1;
    return outer;
}

}  // namespace sorvenna::numeric
