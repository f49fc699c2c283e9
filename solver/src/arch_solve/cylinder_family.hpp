#pragma once
// The cylinder family of the arch solver: a panorama whose columns are
// azimuth and whose rows follow altitude about the zenith. Hypotheses put
// the galactic equator on the Milky Way's arch; each is refined by matching
// catalogue stars to detections at shrinking radii and refitting the
// cylinder model, and the accepted one is finished into a `Solution`.
//
// Pixels are 0-based with row 0 at the top; angles are radians unless a
// name says degrees. Nothing here reports an error: a candidate that cannot
// be refined or refitted gives none.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arch_solve/common.hpp"
#include "models/cylinder.hpp"
#include "stars/detect.hpp"
#include "catalog/index_format.hpp"
#include "search/solver.hpp"

namespace sorvenna::arch_solve {

// One cylinder hypothesis.
struct CylinderCandidate {
    double phi = 0;     // galactic longitude of the arch's top, degrees
    double tilt = 0;    // the zenith's tilt from the galactic pole, degrees
    double span = 0;    // horizontal span of the frame, degrees
    std::uint8_t north = 1;  // 1: tilted from the north galactic pole, 0: from the south
    double ratio = 0;   // s_az / s_alt
    double score = 0;   // catalogue stars on detections against the mirrored null
    cylinder::CylinderModel model;
};

// The key of the candidate map: the best hypothesis of each pair of
// neighbouring longitudes, tilt, span and pole; ordered field by field.
struct CylinderKey {
    std::uint32_t phi_half = 0;  // longitude index / 2
    std::int32_t tilt = 0;       // degrees
    std::int32_t span = 0;       // degrees
    std::uint8_t north = 0;
    auto operator<=>(const CylinderKey&) const = default;
};
using CylinderMap = std::map<CylinderKey, CylinderCandidate>;

// The map's values in the map's order (by key).
std::vector<CylinderCandidate> collect_cylinder_candidates(const CylinderMap& map);

// Stable sort by score, descending (IEEE less-than on the scores).
void sort_cylinder_candidates(std::vector<CylinderCandidate>& list);

// The first min(n, size) candidates as "{score:.2}(g={north},l={phi:.0},
// a={tilt:.0},f={span:.0},ar={ratio:.2})".
std::vector<std::string> format_cylinder_candidates(std::span<const CylinderCandidate> list, std::size_t n);

// What candidate generation reads.
struct CylinderScene {
    std::span<const Point> detections;  // chosen detection positions, strongest first
    std::span<const Vec3> catalogue;    // catalogue stars, brightest first
    ArchBand band;
    double width = 0, height = 0;  // frame, px
    double sky_height = 0;         // horizon line, px from the top
    Frame3 frame = kGalacticFrame;
};

// Every hypothesis of the grid (pole, longitude in 4 degree steps, tilt,
// span, aspect ratio, shift and offset around the band's apex) scored by
// its first 180 catalogue stars on the detections against the same stars
// mirrored left to right; the best of each map key, best score first, at
// most 220. With `debug` the "[ARCH-CYL] top5=" line goes to standard error.
std::vector<CylinderCandidate> cylinder_candidates(const CylinderScene& scene, bool debug);

// The candidate model refined by four rounds of projection, mutual-nearest
// matching (48, 34, 22, 14 px) and refitting; none when a round runs short
// of stars (12) or pairs (12), the refit fails, or the span (70..355
// degrees) or aspect ratio (0.6..2.6) leaves its limits.
std::optional<cylinder::CylinderModel> refine_cylinder_candidate(const cylinder::CylinderModel& start,
                                                                 std::span<const Point> detections,
                                                                 std::span<const Vec3> catalogue, double width,
                                                                 double sky_height);

// Iteratively reweighted refit of every cylinder parameter to matched
// pixel / catalogue-vector pairs (pair k joins pixels[k] and vectors[k]):
// azimuth line, altitude law (cubic only with max_order >= 3 and at least
// 16 pairs, and only when it stays monotonic over the data), rotation, at
// most 150 rounds, converged from round 15. The result's hand is the
// start's, its alt_order max_order, c5 = 0, its domain that of the pairs.
// None when the lists differ in length, a system is singular, a slope is
// not above 10 px/rad, the rotation fails or the altitude domain is empty.
std::optional<cylinder::CylinderModel> refit_cylinder(std::span<const Point> pixels, std::span<const Vec3> vectors,
                                                      const cylinder::CylinderModel& start,
                                                      std::uint64_t max_order);

// What the cylinder finish reads.
struct CylinderFinish {
    const index_format::StarIndex* index = nullptr;  // for the wide-field warp refinement
    std::span<const detect::DetectedStar> stars;     // chosen detections, strongest first
    std::span<const Point> points;                   // the same as positions
    double years = 0;                                // proper motion of the catalogue tier
    double tier_fov_deg = 0;
    std::span<const Vec3> catalogue;                 // validation stars, brightest first
    std::span<const float> plane;                    // luminance, row-major
    std::size_t width = 0, height = 0;
    bool debug = false;
};

// The accepted model made a full solution: domain, cards, a residual warp
// kept only when it generalises to held-out pairs (else the wide-field warp
// refinement), then the final gate, whose decision is the result.
std::optional<solver::Solution> finish_cylinder(const CylinderFinish& in, const cylinder::CylinderModel& model);

}  // namespace sorvenna::arch_solve
