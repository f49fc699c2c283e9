#pragma once
// The two-half cross-validation of a refined candidate model: each half of
// the catalogue re-fits the model on its own and is scored on the other
// half against nulls that cannot be right (the same predictions shifted by
// 16 px, mirrored left to right, or made from the catalogue rotated about
// the galactic pole by 8 and 16 degrees), and the two halves' models are
// compared. None means the candidate could not be cross-validated.
//
// Detections are pixel positions, strongest first; catalogue stars are unit
// vectors, brightest first (the even half is elements 0, 2, 4, ..., the odd
// half 1, 3, 5, ...). The sky region is 0 <= x < width, 0 <= y < sky_height.
#include <optional>
#include <span>

#include "arch_solve/common.hpp"
#include "models/cylinder.hpp"
#include "models/fisheye.hpp"

namespace sorvenna::arch_solve {

// Cylinder family: two refit rounds per half (22 px over 400 detections,
// 14 px over 550), a 4 x 4 warp grid when the half's pairs scatter more
// than 5 px, scores at 9 px (sigma 3.15, close pairs within 4.5 px) against
// the first 700 detections. width and height (the frame) size the warp
// grids. None when a half has fewer than 100 stars, a round keeps fewer than
// 12 stars or pairs, a refit fails, or fewer than 10 stars fall in the sky.
std::optional<CvStats> cross_validate_cylinder(const cylinder::CylinderModel& model,
                                               std::span<const Point> detections, std::span<const Vec3> catalogue,
                                               double width, double height, double sky_height,
                                               const Frame3& frame);

// Fisheye family: the same test with rounds at 5.5 px (1600 detections) and
// 3.8 px (2200), at most 480 stars within 2.5 rad of the axis, no warp,
// scores at 4.5 px (sigma 1.71, close within 2.475 px) against a number of
// detections that grows with the sky area (250 to 1100); ang compares the
// halves' optical axes.
std::optional<CvStats> cross_validate_fisheye(const fisheye::FisheyeModel& model, std::span<const Point> detections,
                                              std::span<const Vec3> catalogue, double width, double sky_height,
                                              const Frame3& frame);

}  // namespace sorvenna::arch_solve
