#pragma once
// The fisheye lens model: a radial law in the off-axis angle about an optical
// axis, its mappings between pixels and sky directions, its least-squares fit
// to matched stars, and the match-and-fit rounds that turn a wide TAN
// hypothesis into a fisheye model.
//
// Sky directions are unit vectors (cos Dec cos RA, cos Dec sin RA, sin Dec);
// angles are radians unless a name says degrees; pixels are 0-based with row
// 0 at the top. Nothing here reports an error: an operation that cannot give
// a sound answer gives none.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "stars/detect.hpp"
#include "search/verify.hpp"

namespace sorvenna::fitwcs {
struct TanFrame;
}

namespace sorvenna::fisheye {

using Vec3 = std::array<double, 3>;
using Pixel = std::array<double, 2>;
using Mat3 = std::array<std::array<double, 3>, 3>;  // row-major

// A direction theta off the axis lies at r = f (theta + a3 theta^3 + a5
// theta^5) from crpix, in the image direction of its components along e1
// and e2. axis, e1 and e2 are orthonormal when made by fit or from_tan.
struct FisheyeModel {
    std::array<double, 2> crpix{0, 0};  // image of the optical axis, px
    Vec3 axis{0, 0, 1};                 // optical axis on the sky
    Vec3 e1{1, 0, 0};                   // sky direction of image +x at the axis
    Vec3 e2{0, 1, 0};                   // of image +y, handedness applied
    double f = 1;                       // pixels per radian
    double a3 = 0;
    double a5 = 0;
    double hand = 1;  // +1, or -1 for a mirrored picture
    double tm = 2.9;  // validity half-angle: farther directions are outside
};

// Off-axis angle (radians) at pixel radius r >= 0: Newton steps on the
// radial law from clamp(r / f, 0, 3), clamped to [0, 3.1].
double theta_of_radius(const FisheyeModel& model, double r);

// Direction of a pixel; the axis at crpix. Never fails.
Vec3 pixel_to_vector(const FisheyeModel& model, Pixel pixel);

// Pixel of a direction; none beyond tm, crpix on the axis.
std::optional<Pixel> project(const FisheyeModel& model, const Vec3& v);

// Pixel of each direction; (NaN, NaN) beyond tm.
std::vector<Pixel> vectors_to_pixels(const FisheyeModel& model, std::span<const Vec3> vectors);

// Off-axis angle in degrees at a radius in pixels (the radius inversion).
double theta_at_radius(const FisheyeModel& model, double radius_px);

// The first fisheye model of a TAN frame: axis at its tangent point, e1 and
// e2 the sky directions of the pixel axes made orthonormal, f = 1 /
// sqrt(|det CD|), no radial terms, tm = 2.9, hand -1 for a mirrored CD.
FisheyeModel from_tan(const fitwcs::TanFrame& frame);

// The rotation R with b ~ R a in least squares over the first min(len a,
// len b) pairs (Davenport's q-method, eigenvector of the largest eigenvalue).
// None with fewer than 3 entries in a, or a degenerate or non-finite sum.
std::optional<Mat3> wahba_rotation(std::span<const Vec3> a, std::span<const Vec3> b);

// Least-squares fit to matched pairs, ten iterations of rotation and radial
// law; crpix and hand of the start model stay. None with fewer than 8 pairs,
// lists of different length, a failed rotation or a non-physical focal length.
std::optional<FisheyeModel> fit(std::span<const Pixel> pixels, std::span<const Vec3> vectors,
                                const FisheyeModel& start);

// Widens tm to the farthest frame corner (width x height) of the model
// when that corner lies beyond tm but within 30 % of it, and the radial
// law keeps rising out to it (its slope stays above 0.05 up to 0.1 rad
// beyond the corner). The fit ends tm 15 % past its farthest star, so a
// frame whose stars stop short of the corners would map only part of its
// own pixels back; the law is trusted over that last step, never over a
// fold. Otherwise the model is returned as it is.
FisheyeModel cover_corners(FisheyeModel model, double width, double height);

// RMS in arcsec of the angles between each pixel's direction and its
// vector over the shorter list; +inf without pairs.
double rms_arcsec(const FisheyeModel& model, std::span<const Pixel> pixels, std::span<const Vec3> vectors);

// What the rounds keep: the matches (detection, index into stars), the
// model, and the in-frame catalogue vectors the matches index.
struct RefineResult {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> matches;
    FisheyeModel model;
    std::vector<Vec3> stars;
};

// Upgrade of an accepted TAN hypothesis (m0 matches) to a fisheye model by
// six rounds of prediction over a widening off-axis angle, matching at a
// shrinking radius (multiples of the base radius c, px) and refitting.
// `catalogue` is the field's cone, brightest first; `hash` the cell hash of
// `detections`; area the log-odds area in px^2. None unless some round
// holds at least max(10, m_min) matches and the best holds at least
// max(1.25 m0, m_min + 5).
std::optional<RefineResult> refine_rounds(const fitwcs::TanFrame& frame, std::size_t m0,
                                          std::span<const Vec3> catalogue,
                                          std::span<const detect::DetectedStar> detections,
                                          const verify::CellHash& hash, double width, double height, double c,
                                          double area, std::uint64_t m_min);

}  // namespace sorvenna::fisheye
