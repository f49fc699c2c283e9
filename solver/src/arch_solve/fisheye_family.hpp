#pragma once
// The arch solver's fisheye family: a fisheye lens looking at (near) a
// galactic pole draws the galactic equator as a circle about the frame
// centre, and the Milky Way's arch is its top. The candidates put the
// circle through the arch and vote for the sky's rotation about the axis;
// the refinement matches, refits and searches the centre; the finish turns
// the winner into a solution with the fisheye header and runs the final gate.
//
// Pixels are 0-based with row 0 at the top; catalogue stars are unit
// vectors, brightest first; detection points are the snr detections'
// positions, strongest first. f is in px per radian, angles in radians
// unless a name says degrees. Nothing here fails: an operation that cannot
// give a sound answer gives none.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arch_solve/common.hpp"
#include "arch_solve/scores.hpp"
#include "stars/detect.hpp"
#include "models/fisheye.hpp"
#include "search/solver.hpp"
#include "models/warp.hpp"

namespace sorvenna::arch_solve {

// One fisheye hypothesis: the galactic pole g (north: the north pole, else
// the south one) lies opposite the optical axis, the sky turned by
// `rotation_deg` about it, the axis at (cx, cy).
struct FisheyeCandidate {
    double z = 0;             // vote score
    double rotation_deg = 0;  // [0, 360)
    double cx = 0, cy = 0;    // frame px
    double f = 0;             // px per radian
    std::uint8_t north = 1;   // 1: g is the north galactic pole, 0: the south one
};

// Stable sort by z, descending; records of equal z keep their order.
void sort_candidates(std::vector<FisheyeCandidate>& list);

// The first n candidates (fewer when the list is shorter) as
// "{:.2}(g={},l={:.1},c={:.0},{:.0},f={:.0})": z, north, rotation, cx, cy, f.
std::vector<std::string> format_candidates(std::span<const FisheyeCandidate> list, std::size_t n);

// The candidates of an arch whose top is at (apex_x, apex_y) and which falls
// by `drop` px at 38 % of the frame width W to either side: at most 56, best
// z first, no two of one pole within 4 degrees of rotation. `points` are the
// snr detections, `validation` the validation stars, `frame` the galactic
// frame. Under `debug` the kept list goes to standard error.
std::vector<FisheyeCandidate> fisheye_candidates_at(std::span<const warp::Point> points,
                                                    std::span<const Vec3> validation, double apex_x, double apex_y,
                                                    double drop, double W, const Frame3& frame, bool debug);
// The same from the band search's result.
std::vector<FisheyeCandidate> fisheye_candidates(std::span<const warp::Point> points, std::span<const Vec3> validation,
                                                 const ArchBand& band, double W, const Frame3& frame, bool debug);

// The candidate refined by three rounds of projection, mutual-nearest
// pairing at 10.5, 5.5 and 3.5 px and refitting (with a search of the centre
// in the first): the refined model, or none when a round runs short of
// stars or pairs or its refit fails. `catalogue` holds the catalogue stars,
// `validation` the validation stars; only stars above `sky_height` (px from
// the top) take part.
std::optional<fisheye::FisheyeModel> refine_fisheye(const FisheyeCandidate& candidate, const Frame3& frame,
                                                    std::span<const Vec3> catalogue,
                                                    std::span<const Vec3> validation,
                                                    std::span<const warp::Point> points, double W,
                                                    double sky_height);

// Ten rounds of a reweighted fit of the rotation, f and a3 to matched pairs
// with crpix and hand of the start model held (a5 of the start model only
// seeds the first inversion). The result has a5 = 0 and tm the fitted
// range's validity angle (at most 2.9); a3 = 0 when the cubic law would turn
// over or is implausible. None with fewer than 8 pairs, lists of different
// length, a failed rotation or f not above 20 px/rad.
std::optional<fisheye::FisheyeModel> refit_fisheye(std::span<const warp::Point> pixels, std::span<const Vec3> vectors,
                                                   const fisheye::FisheyeModel& start);

// A fisheye solution of a width x height frame: the model, its axis as the
// reference direction, the scale and CD of its tangent frame at the axis
// (rmax half the frame diagonal), and the fisheye header of the lens
// (`fitwcs::fisheye_wcs_cards`: 'RA---ZPN' with its PV2 terms, or 'RA---ARC'
// without odd terms, and the lens cards). No SIP, warp, lookup or control
// points.
solver::Solution fisheye_solution(const fisheye::FisheyeModel& model, std::size_t width, std::size_t height,
                                  std::size_t detections, double tier_fov_deg);

// The winner completed into a solution: pairs with the detection points
// within 3.5 px, a 4 px then 2 px search of the reference pixel with refits,
// the fisheye header of the refitted lens, then the final gate
// (sigma 3 px). `detections` are the star records of `points`; `catalogue`
// the validation stars; `plane` the luminance plane of the width x height
// frame. The accepted solution, or none.
std::optional<solver::Solution> finish_fisheye(const fisheye::FisheyeModel& model,
                                               std::span<const detect::DetectedStar> detections,
                                               std::span<const warp::Point> points, double tier_fov_deg,
                                               double sky_height, std::span<const Vec3> catalogue,
                                               std::span<const float> plane, std::size_t width, std::size_t height,
                                               bool debug);

}  // namespace sorvenna::arch_solve
