#pragma once
// What the arch solver's model families share: the projection of catalogue
// stars through a fisheye or cylinder model into the frame, the application
// of a warp to points, the soft score of predictions against detections, a
// bucket grid for nearest-distance look-ups, and a few small list operations
// of the candidate stages.
//
// Points are pixels (x, y), 0-based with row 0 at the top; catalogue stars
// are unit vectors (cos Dec cos RA, cos Dec sin RA, sin Dec). A "frame" of
// three rows r0, r1, r2 is a rotation from equatorial to another set of axes
// (the galactic frame: r2 the north galactic pole). Nothing here fails.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "arch_solve/common.hpp"
#include "models/cylinder.hpp"
#include "models/fisheye.hpp"
#include "common/numeric.hpp"
#include "models/warp.hpp"

namespace sorvenna::arch_solve {

// The angle in radians between two unit vectors, atan2(|a x b|, a . b).
using numeric::angle_between;

// Each point moved by the warp's displacement at that point.
std::vector<warp::Point> apply_warp(std::span<const warp::Point> points, const warp::ResidualWarp& warp);

// A soft score of predictions against detections.
struct MatchScore {
    double sum = 0;              // sum of exp(-d^2 / (2 s^2)) over the pairs
    std::uint64_t count = 0;     // pairs with d <= r t
    std::uint64_t predictions = 0;
};

// Mutual-nearest pairs (closer than r px) between predictions and
// detections, each adding exp(-d^2 / (2 s^2)) to the sum and counting when
// d <= r t. (0, 0, number of predictions) when either list is empty.
MatchScore match_score(std::span<const warp::Point> predictions, std::span<const warp::Point> detections, double r,
                       double s, double t);

// Pixel and off-axis angle (radians) of one direction through a fisheye
// model, with a3 and a5 and no test of any kind; a direction on the axis
// lands on crpix.
struct AnglePixel {
    double x = 0, y = 0;
    double theta = 0;
};
AnglePixel fisheye_project_with_angle(const fisheye::FisheyeModel& model, const Vec3& v);

// The pixels, in input order, of the directions less than 2.5 rad off the
// axis whose pixel lies in 0 <= x < w, 0 <= y < h. The model's own validity
// angle is not consulted.
std::vector<warp::Point> project_fisheye_in_frame(const fisheye::FisheyeModel& model, std::span<const Vec3> vectors,
                                                  double w, double h);

// The pixels, in input order, of the directions through the cylinder model
// (azimuth along x, the altitude law along -y), moved by the warp when
// given, that lie in 0 <= x < w, 0 <= y < h. The model's domain is not
// consulted.
std::vector<warp::Point> project_cylinder_in_frame(const cylinder::CylinderModel& model,
                                                   const std::optional<warp::ResidualWarp>& warp,
                                                   std::span<const Vec3> vectors, double w, double h);

// A bucket grid over 2-D points for nearest-distance look-ups.
struct PointGrid {
    double cell = 1;                                // cell side, px
    std::size_t cols = 0, rows = 0;                 // ceil(extent / cell) + 1 each
    std::vector<std::vector<std::uint32_t>> cells;  // point numbers per cell, row-major
    std::vector<warp::Point> points;                // the grid's own copy

    // The grid over the first `count` points (fewer when the list is
    // shorter) of a width x height frame, cells of `cell` px (> 0). Points
    // outside the frame are copied but placed in no cell.
    static PointGrid build(std::span<const warp::Point> points, std::size_t count, double width, double height,
                           double cell);

    // The smallest squared distance below cap^2 from (x, y) to a point of
    // the 3 x 3 cells around (floor(x / cell), floor(y / cell)); cap^2 when
    // none is nearer.
    double nearest_sq(double x, double y, double cap) const;
};

// Per vector of the first n (fewer when the list is shorter): the longitude
// atan2(r1 . v, r0 . v) in degrees within [0, 360) and the latitude
// asin(r2 . v) in radians.
struct LonLat {
    double lon_deg = 0;
    double lat_rad = 0;
};
std::vector<LonLat> vectors_to_lonlat(std::span<const Vec3> vectors, std::size_t n, const Frame3& frame);

// The unit vector along a r0 + b r1; (1, 0, 0) when that has length 0.
Vec3 plane_direction(const Frame3& frame, double a, double b);

// A copy of the pairs with each first value multiplied by the factor.
std::vector<std::pair<double, double>> scale_first(std::span<const std::pair<double, double>> pairs, double factor);

// The pair gathers, in pair order, for pairs (i, j) of (prediction or
// catalogue index, detection index): the j-th detections, the i-th catalogue
// vectors, the i-th predictions. An index out of range aborts the process.
std::vector<warp::Point> paired_detections(const warp::PairList& pairs, std::span<const warp::Point> detections);
std::vector<Vec3> paired_vectors(const warp::PairList& pairs, std::span<const Vec3> vectors);
std::vector<warp::Point> paired_predictions(const warp::PairList& pairs, std::span<const warp::Point> predictions);

}  // namespace sorvenna::arch_solve
