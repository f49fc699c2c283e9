#pragma once
// Small skies for the arch solver's unit tests: a fake catalogue of random
// stars, a lens of the fisheye family (looking 90 degrees below the arch's
// top, so the galactic equator is a circle through the frame) and the star
// lists it sees.
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "arch_solve/common.hpp"
#include "arch_solve/scores.hpp"
#include "stars/detect.hpp"
#include "models/fisheye.hpp"
#include "common/numeric.hpp"

namespace sorvenna::arch_fixtures {

using arch_solve::Vec3;
using warp::Point;

// n directions spread uniformly over the sphere.
inline std::vector<Vec3> random_sky(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> z(-1, 1), a(0, 2 * std::numbers::pi);
    std::vector<Vec3> out(n);
    for (auto& v : out) {
        const double zz = z(rng), aa = a(rng), r = std::sqrt(1 - zz * zz);
        v = {r * std::cos(aa), r * std::sin(aa), zz};
    }
    return out;
}

// The lens of the fisheye family: its axis at the galactic pole opposite g
// (north: g the north pole), the sky turned so that galactic longitude
// `rotation_deg` lies straight up from the axis, at crpix (cx, cy).
inline fisheye::FisheyeModel family_lens(double rotation_deg, double cx, double cy, double f, double a3,
                                         bool north = true) {
    const auto& G = arch_solve::kGalacticFrame;
    const Vec3 g = north ? G[2] : Vec3{-G[2][0], -G[2][1], -G[2][2]};
    const double r = rotation_deg * std::numbers::pi / 180;
    const Vec3 u = arch_solve::plane_direction(G, std::cos(r), std::sin(r));
    fisheye::FisheyeModel m;
    m.crpix = {cx, cy};
    m.axis = {-g[0], -g[1], -g[2]};
    m.e1 = numeric::unit_or(numeric::cross(u, g), {1, 0, 0});
    m.e2 = {-u[0], -u[1], -u[2]};
    m.f = f;
    m.a3 = a3;
    m.tm = 2.9;
    return m;
}

// Pixels of the stars less than 2.35 rad off the axis that land in
// 0 <= x < w, 0 <= y < h, with their vectors, in catalogue order, moved by
// Gaussian noise of `noise` px.
struct SeenStars {
    std::vector<Point> pixels;
    std::vector<Vec3> vectors;
};
inline SeenStars seen(const fisheye::FisheyeModel& m, const std::vector<Vec3>& sky, double w, double h,
                      double noise, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0, noise);
    SeenStars out;
    for (const Vec3& v : sky) {
        const auto p = arch_solve::fisheye_project_with_angle(m, v);
        if (!(p.theta < 2.35 && p.x >= 0 && p.x < w && p.y >= 0 && p.y < h)) continue;
        out.pixels.push_back({p.x + n(rng), p.y + n(rng)});
        out.vectors.push_back(v);
    }
    return out;
}

inline std::vector<detect::DetectedStar> as_stars(const std::vector<Point>& pts) {
    std::vector<detect::DetectedStar> out;
    double flux = 1000;
    for (const Point& p : pts) out.push_back({p[0], p[1], flux--});
    return out;
}

}  // namespace sorvenna::arch_fixtures
