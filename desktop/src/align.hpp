#pragma once
// Layer alignment by the stars. Two solved pictures, a reference and a layer,
// each described by its solver report (the `preview.html` text with the
// model, catalogue and detections on its script line), are related by a map
// from layer positions to reference positions: a grid of bicubic Bezier
// patches (`Mesh`) fitted to the stars both pictures share, guided by a lens
// model where the pictures' optics differ.
//
// Coordinates are document pixels unless a comment says otherwise: a position
// from a picture's report plus that picture's origin (the document position of
// its top-left pixel), with a further half pixel on detections and on every
// pair built from catalogue stars. Maps take a layer point to a reference
// point; the residual of a pair under a map is the distance between the
// mapped layer point and the pair's reference point.
//
// Everything here is a pure computation on the texts and numbers it is given:
// no files, no global state, results independent of the thread count. Readers
// of report texts never fail loudly: a missing tag or member gives an absent
// value or an empty list and the caller words any message.
#include "job.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace brevant::align {

struct Vec2 {
    double x = 0;
    double y = 0;
};
using Vec3 = std::array<double, 3>;

// ---------------------------------------------------------------------------
// The report reader and the sky model.

// SIP distortion tables: row i holds the coefficients of x^i y^j for
// j = 0, 1, ...; short or missing rows and columns count as 0.
struct SipTerms {
    std::uint64_t order = 0;
    std::vector<std::vector<double>> a, b, ap, bp;
};

// The smooth residual displacement of a solution over its frame: node (i, j)
// lies at pixel (i w/(nx-1), j h/(ny-1)) and maps a model pixel to the
// measured pixel, measured = model + displacement(model).
struct WarpGrid {
    std::uint64_t nx = 0, ny = 0;  // both at least 2 in a model
    double w = 0, h = 0;           // pixels the grid spans
    std::vector<double> dx, dy;    // nx ny values each, node (i, j) at i + nx j
    // The bilinear displacement at a pixel, held at the edge cells' values
    // outside the frame; (0, 0) for a degenerate grid.
    Vec2 warp_at_pix(Vec2 p) const;
};

// Gnomonic projection with radial terms (k in units of rmax) or SIP tables.
struct Tan {
    std::optional<SipTerms> sip;
    Vec2 crpix;
    Vec3 c{}, e{}, n{};             // tangent point, east, north
    std::array<double, 4> cd{};     // radians per pixel, row-major
    std::array<double, 4> cdi{};    // inverse of cd
    std::array<double, 3> k{};      // radial coefficients
    double rmax = 1;                // pixels, at least 1
};
// Fisheye: r = f (theta + a3 theta^3 + a5 theta^5) from the optical axis,
// valid up to tm radians.
struct Fisheye {
    Vec2 crpix;
    Vec3 axis{}, e1{}, e2{};
    double f = 0, a3 = 0, a5 = 0, tm = 2.9;
};
// Cylindrical panorama: x measures azimuth, y measures
// alt + c3 alt^3 + c5 alt^5, over the stated domain (radians).
struct Cylinder {
    Vec2 crpix;
    Vec3 pole{}, n{}, e{};
    double s_az = 0, s_alt = 0, c3 = 0, c5 = 0;
    double az_min = 0, az_max = 0, alt_min = 0, alt_max = 0;
};
using Projection = std::variant<Tan, Fisheye, Cylinder>;

// One solved picture as read back from its report. Immutable once read.
struct SkyModel {
    std::optional<WarpGrid> warp;
    Projection projection;
    // Report pixel -> (RA, Dec) in degrees, RA in [0, 360); absent when the
    // direction degenerates.
    std::optional<Vec2> pix_to_sky_warped(Vec2 pixel) const;
    // (RA, Dec) in degrees -> report pixel; absent behind a TAN tangent
    // plane, beyond a fisheye's tm and outside a cylinder's domain.
    std::optional<Vec2> sky_to_pix_warped(Vec2 radec) const;
};

// A catalogue star of a report. Two reports name the same star when both
// keys (round(degrees x 100000), half away from zero) are equal.
struct SkyStar {
    std::int64_t ra_key = 0;
    std::int64_t de_key = 0;
    double x = 0, y = 0;  // pixels
    double snap = 0;      // pixels between the star and its detection
};
// A detection of a report.
struct MeasuredStar {
    double x = 0, y = 0, f = 0;  // pixels, flux
};

std::optional<SkyModel> parse_model(std::string_view report);
// The "w" and "h" of the report's META object.
std::optional<std::pair<double, double>> picture_size(std::string_view report);
// Catalogue stars that snapped to a detection closer than `limit` pixels,
// placed where they were seen ("x", "y").
std::vector<SkyStar> seen_stars(std::string_view report, double limit);
// All catalogue stars the solution places in the picture, at their
// projection ("wx", "wy" where the entry has them, else "x", "y"); snap 0.
std::vector<SkyStar> predicted_stars(std::string_view report);
// Detections, brightest first (a stable sort: equal fluxes keep report order).
std::vector<MeasuredStar> measured_stars(std::string_view report);
// The elements of the array behind the first occurrence of `tag`.
std::vector<Json> named_objects(std::string_view report, std::string_view tag);

// A point map handed around by the pairings.
using PointMap = std::function<Vec2(Vec2)>;
// x' = c x - s y + tx, y' = s x + c y + ty.
struct Similarity {
    double c = 1, s = 0, tx = 0, ty = 0;
    Vec2 operator()(Vec2 p) const { return {c * p.x - s * p.y + tx, s * p.x + c * p.y + ty}; }
};

// ---------------------------------------------------------------------------
// Star pairs and the spatial grid.

// One star found in both pictures: its layer and its reference position.
struct StarPair {
    double lx = 0, ly = 0, rx = 0, ry = 0;
    Vec2 layer() const { return {lx, ly}; }
    Vec2 reference() const { return {rx, ry}; }
};

// Pairs the stars of two lists by their sky keys (layer list first), every
// coordinate moved by half a pixel; a key twice in `b` pairs with its later
// position, a key twice in `a` gives two pairs.
std::vector<StarPair> pairs(std::span<const SkyStar> a, std::span<const SkyStar> b);

// A nearest-neighbour index over a fixed point list in square cells. A lookup
// sees the 3 x 3 cells around the query, so the cell is never smaller than
// the radius a caller asks with.
class Grid {
public:
    Grid(std::vector<Vec2> points, double cell);
    // The index of the nearest point strictly within `radius`; ties go to the
    // point visited first (lower cell row, then column, then index).
    std::optional<std::size_t> nearest(double x, double y, double radius) const;
    const std::vector<Vec2>& points() const { return points_; }
    // Calls f(index) for the points of the nine cells around (x, y), rows of
    // cells outer, columns inner, each cell's indices ascending.
    template <class F>
    void visit(double x, double y, F&& f) const {
        const Key k = key_of(x, y);
        for (std::int64_t dy = -1; dy <= 1; ++dy)
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                const auto it = buckets_.find(Key{k.cx + dx, k.cy + dy});
                if (it == buckets_.end()) continue;
                for (const std::size_t i : it->second) f(i);
            }
    }

private:
    struct Key {
        std::int64_t cx, cy;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<std::int64_t>{}(k.cx) * 0x9E3779B97F4A7C15ull ^ std::hash<std::int64_t>{}(k.cy);
        }
    };
    Key key_of(double x, double y) const;

    std::vector<Vec2> points_;
    double cell_;
    std::unordered_map<Key, std::vector<std::size_t>, KeyHash> buckets_;
};

// ---------------------------------------------------------------------------
// Fits and statistics.

// A projective map in normalised coordinates: u = (p - src_c) / src_s,
// q = h20 u + h21 v + 1, p' = (h00 u + h01 v + h02, h10 u + h11 v + h12) / q
// x tgt_s + tgt_c. No guard against q = 0.
struct Homography {
    std::array<double, 8> h{};
    Vec2 src_c, tgt_c;
    double src_s = 1, tgt_s = 1;
    Vec2 operator()(Vec2 p) const;
};

// Closed-form least-squares similarity from source to target points (equal
// lengths); absent for no points or no spread.
std::optional<Similarity> similarity(std::span<const Vec2> source, std::span<const Vec2> target);
// Normalised direct linear transform, layer to reference; absent below four
// pairs or on a singular system.
std::optional<Homography> homography(std::span<const StarPair> pairs);
// Dense Gaussian elimination with partial pivoting (the later row wins equal
// magnitudes); absent when a pivot is below 1e-12. Consumes its arguments.
std::optional<std::vector<double>> solve(std::vector<std::vector<double>> a, std::vector<double> rhs);
// How many reference pixels one layer pixel spans, never below 1.
double enlargement(std::span<const StarPair> pairs);
// The element at round((n - 1) q) of the list sorted ascending in the total
// order of doubles (half away from zero); NaN for an empty list. Sorts `v`.
double quantile(std::vector<double>& v, double q);

// Layer-to-reference distortion: a radial map on each side of a projective
// map, in coordinates normalised by each side's centre and scale. Beyond
// rmax each radial map continues along its tangent.
struct Lens {
    std::array<double, 8> coef{};     // p0..p7: x row, y row, denominator
    std::array<double, 3> k_in{}, k_out{};
    Vec2 centre_in, centre_out;
    double scale_in = 1, scale_out = 1;
    double rmax_in = 0, rmax_out = 0;
    Vec2 map(double x, double y) const;
    Vec2 operator()(Vec2 p) const { return map(p.x, p.y); }
};
struct LensAlignment {
    Lens lens;
    std::uint64_t inliers = 0;
    double median = 0;  // pixels, of the pairs used in the last fit
};

// True when the radius map's slope stays above 0.2 out to rmax.
bool bend_holds(double rmax, const std::array<double, 3>& k);
struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
};
// Robust lens fit: damped Gauss-Newton passes with outlier rejection; absent
// below 30 pairs, on a non-monotone radial map or a non-finite median.
std::optional<LensAlignment> fit_lens(std::span<const StarPair> pairs, Rect frame, Rect reference);
// Pairs detections through a point map: each source's image and its nearest
// target within 12 px, clearly nearer than the next (3 d1 < d2), one source
// per target; sorted by source y, then x.
std::vector<StarPair> lens_pairs(const PointMap& map, std::span<const MeasuredStar> sources,
                                 std::span<const MeasuredStar> targets);

// ---------------------------------------------------------------------------
// The mesh.

// Bicubic Bezier patches over the frame, control points in reference
// coordinates: the point in column c and row r is points[c + (3 nx + 1) r].
struct Mesh {
    std::vector<Vec2> points;
    std::uint64_t nx = 1, ny = 1;
    Rect frame;
    std::uint64_t pairs = 0, used = 0;
    double median = 0, p90 = 0, max = 0;  // residuals of the kept pairs, pixels
    // Positions outside the frame are evaluated at the nearest frame edge.
    Vec2 map(Vec2 p) const;
    Vec2 operator()(Vec2 p) const { return map(p); }
};

// Weighted least squares with pseudo-observations towards a homography of the
// pairs, or towards `lens` when given, and up to four rejection rounds;
// absent when a round starts with fewer than 12 kept pairs or a system is
// singular.
std::optional<Mesh> fit_mesh_to(std::span<const StarPair> pairs, Rect frame, std::uint64_t nx,
                                std::uint64_t ny, const Lens* lens);
// The patch grid by five-fold cross-validation over nx = 1..4; (1, 1) with
// too few pairs.
std::pair<std::uint64_t, std::uint64_t> choose_patches_to(std::span<const StarPair> pairs, Rect frame,
                                                          const Lens* lens);

// ---------------------------------------------------------------------------
// Star pairing fallbacks.

// Shape of a star triangle: side ratios and the vertices opposite the
// shortest, middle and longest side.
struct Triangle {
    double r1 = 1, r2 = 1;
    std::size_t v_short = 0, v_mid = 0, v_long = 0;
};
std::vector<Triangle> triangles(std::span<const Vec2> points);

// The inputs every route of the registration shares.
struct AlignInput {
    std::string_view layer;
    Vec2 layer_origin;
    std::string_view reference;
    Vec2 reference_origin;
    Rect frame;
};

// Pairs the brightest detections by triangle shapes and refines to a mesh;
// absent when this way gives no alignment.
std::optional<Json> triangle_pairing(const AlignInput& in);
// Places the layer through both solutions' catalogue stars or sampled sky
// positions; `exact` and `seen` are recorded in the result.
std::expected<Json, std::string> place_by_coordinates(const AlignInput& in, bool exact, std::uint64_t seen);
// The refinement of the triangle pairing: five passes of detection pairing
// with falling radii, each refitting a homography; the last pass's pairs.
std::optional<std::vector<StarPair>> own_star_pairs(std::span<const MeasuredStar> layer,
                                                    std::span<const MeasuredStar> reference, PointMap start);

// ---------------------------------------------------------------------------
// The registration.

// The star route: catalogue stars both solutions saw, a mesh with growth and
// gates, the fallbacks behind it.
std::expected<Json, std::string> register_by_pairs(const AlignInput& in);
// The whole registration: the star route, the lens route where the reference
// has a size, and the choice between them. Returns the result object.
std::expected<Json, std::string> register_layer(std::string_view reference, Vec2 reference_origin,
                                                std::string_view layer, Vec2 layer_origin, Rect frame);
// Catalogue stars that snapped closer than 1.5 px in both reports.
std::uint64_t sure_pairs(std::string_view first, std::string_view second);
// Pair counts and residuals by zone (centre, edges, corners) of the reference.
Json zones(const Mesh& mesh, std::span<const StarPair> pairs, Rect reference);
// The mesh a result object describes; absent when its members do not fit.
std::optional<Mesh> mesh_of(const Json& result);
// The mesh members of a result object, in the result's member order.
void put_mesh(Json& out, const Mesh& mesh, Rect frame);
// A float as JSON: null when not finite.
Json number(double v);

// ---------------------------------------------------------------------------
// The Solve-and-Align worker.

// One align request as the shell hands it over.
struct AlignRequest {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> render;  // output width, height
    Rect frame;                                                     // w > 0, h > 0
    Vec2 reference_origin, layer_origin;
};
// The shell's solve service: solves the job folder's input.tif and returns
// its report text, or an error text. It calls `reused` exactly once, true
// when a stored solution was restored.
using SolveService = std::function<std::expected<std::string, std::string>(const std::function<void(bool)>& reused)>;
using ProgressText = std::function<void(const std::string&)>;

// The worker's whole run in the job folder: the layer set aside as
// align-layer.tif, both pictures solved through input.tif in turn, a cut-out
// of the reference re-solved when they share fewer than 60 sure stars, the
// registration and, when asked, aligned.tif. However it ends, the layer is
// input.tif again, as handed over, and align-layer.tif is gone. The outcome
// is the result object or the error text the user reads.
std::expected<Json, std::string> solve_and_align(const std::filesystem::path& job_dir, const AlignRequest& request,
                                                 const SolveService& solve, const ProgressText& progress);

// The layer's footprint on the reference (min x, min y, max x, max y in
// reference pixels), by the two models or else by shared catalogue stars.
std::optional<std::array<double, 4>> footprint(std::string_view reference, std::string_view layer);
// The cut-out rectangles (x0, y0, w, h) tried around a footprint on a W x H
// reference, at half-sizes 1 and 1.5 times the footprint's (at least 1200).
std::vector<std::array<std::uint64_t, 4>> cut_outs(const std::array<double, 4>& footprint, std::uint64_t W,
                                                   std::uint64_t H);

}  // namespace brevant::align
