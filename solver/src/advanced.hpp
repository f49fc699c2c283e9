#pragma once
// Advanced refinement of an accepted solution: the model is refitted to as
// many detection-catalogue pairs across the frame as can be matched (PSF
// centroids, region capture or a grow path on wide fields, a ladder of
// shrinking gates) and shipped only when a spatially blocked hold-out shows
// that it predicts stars it was not fitted to better than the entry model.
//
// Pixels are 0-based with integer values at pixel centres; catalogue stars
// are unit vectors (cos Dec cos RA, cos Dec sin RA, sin Dec). The refinement
// never fails: every shortfall ends in a report that names its reason.
// Everything runs on the caller's thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stars/detect.hpp"
#include "picture/image.hpp"
#include "catalog/index_format.hpp"
#include "search/solver.hpp"

namespace sorvenna::advanced {

using Pixel = std::array<double, 2>;
using Vec3 = std::array<double, 3>;

// One completed pass of the ladder.
struct RefinePass {
    std::size_t pass = 0;      // 0-based pass index
    double gate_px = 0;        // matching radius of the pass
    std::size_t catalog = 0;   // catalogue stars offered
    std::size_t matches = 0;   // pairs used for the refit
    double sigma_px = 0;       // robust sigma of the refitted model on those pairs
};

// Outcome of the refinement, in the order of the result's "advanced" block.
// Non-finite values stay as they are; the JSON writer prints them as 0.
struct AdvancedReport {
    std::string selected = "entry";  // "refined" or "entry"
    std::string note;
    std::string centroids;
    std::string capture;
    std::size_t n_matches = 0;
    double shipped_rms_px = 0;
    double shipped_rms_arcsec = 0;
    double holdout_rms_px = 0;
    double holdout_rms_arcsec = 0;
    double holdout_p90_px = 0;
    double holdout_max_px = 0;
    std::size_t n_holdout = 0;
    std::size_t n_holdout_unsupported = 0;
    double entry_rms_px = 0;
    double elapsed_ms = 0;
    // How far out matched stars hold the model: in each quadrant of the frame
    // the farthest final pair from the centre, the smallest of the four; and
    // how far apart the entry and the refined models put the frame's corners.
    // NaN when not measured.
    double supported_radius_px = std::numeric_limits<double>::quiet_NaN();
    double corner_spread_px = std::numeric_limits<double>::quiet_NaN();
    std::vector<RefinePass> passes;
};

// Notes of the kept-entry outcomes.
inline constexpr const char* kNoteTooFewDetections = "too few detections";
inline constexpr const char* kNoteNoScale = "no scale";
inline constexpr const char* kNoteShallowIndex = "index shallow in this field";
inline constexpr const char* kNoteTooFewMatches = "too few matches";
inline constexpr const char* kNoteNotGeneralised =
    "kept entry model: refined did not generalize better on held-out stars";
// A competing grow-mode run whose capture kept the capture pairs: it cannot
// replace the standard result, so it ends there.
inline constexpr const char* kNoteGrowPathNotTaken = "grow path not taken";

// Refines the solution in place (on return it holds the shipped model): a
// standard run, and on wide TAN fields whose standard result is not tight a
// grow-mode run that competes with it. plane: the picture, or nullptr for a
// star list; epoch: decimal year, 0 when unknown; budget_s: time budget of
// each run in seconds (looked at between passes, never interrupting one).
AdvancedReport refine(const index_format::StarIndex& index,
                      std::span<const detect::DetectedStar> stars,
                      const image::LumaImage* plane, solver::Solution& solution, double epoch,
                      double budget_s);

// One run of the refinement in standard (grow = false) or grow mode.
AdvancedReport refine_once(const index_format::StarIndex& index,
                           std::span<const detect::DetectedStar> stars,
                           const image::LumaImage* plane, solver::Solution& solution,
                           double epoch, double budget_s, bool grow);

// The smallest, over the four quadrants of a w x h frame around its centre,
// of the largest distance of a pair's pixel from the centre (0 when a
// quadrant holds none).
double supported_radius(std::span<const Pixel> pixels, double w, double h);

// Whether the corners of a w x h frame lie beyond what the matched stars
// support: a supported radius below 0.9 of the half diagonal.
bool corners_unsupported(double supported_radius_px, double w, double h);

// ---- Pairs and the model machinery ----

// Matched pairs: pixel i belongs to catalogue star i.
struct Pairs {
    std::vector<Pixel> pixels;
    std::vector<Vec3> stars;
    std::size_t size() const { return pixels.size(); }
};

// A catalogue star through the current model: usable when it has a pixel
// inside the frame grown by 50 px on every side.
struct ProjectedStar {
    bool usable = false;
    double x = 0, y = 0;
};

// Every star through the base model (no SIP) plus the residual warp when the
// solution has one, in input order.
std::vector<ProjectedStar> project_catalog(const solver::Solution& solution, std::span<const Vec3> stars);

// Distance in px between pixel i and the projection of star i, for every
// pair (of the first min of both lengths) whose star projects usably.
std::vector<double> pair_residuals(const solver::Solution& solution, std::span<const Pixel> pixels,
                                   std::span<const Vec3> stars);

// 1.4826 times the median (the upper middle value for an even count) of
// non-negative distances; +inf for an empty list.
double robust_sigma(std::span<const double> values);

// Refits the model to the pairs: the fisheye model when the solution has one,
// else TAN with radial terms (kept only when they predict held-out stars, as
// everywhere a TAN-family model is chosen), optionally refined and with a
// grid search of the reference pixel; an outlier-trimmed second fit; then a
// fresh residual warp, kept only when its hold-out confirms it. Clears the
// model and export SIPs. False only when the first TAN fit fails, and then
// the solution is unchanged; match counts, cards and lookup are the caller's.
bool refit(solver::Solution& solution, std::span<const Pixel> pixels, std::span<const Vec3> stars,
           bool refine, bool search_reference_pixel);

// Tight matches (within 1.5 px) between the brightest catalogue stars inside
// the frame (at most twice the detections) and the detections.
std::uint64_t tight_matches(const index_format::StarIndex& index, std::span<const detect::DetectedStar> detections,
                            const solver::Solution& solution, double epoch);

// Ends a run on the entry model: the solution becomes `entry`, the report
// says "entry" with the note, its shipped figures default to the entry's.
AdvancedReport keep_entry(AdvancedReport report, std::chrono::steady_clock::time_point start,
                          solver::Solution& solution, const solver::Solution& entry, const std::string& note);

// ---- Grow path ----

struct GrowResult {
    Pairs pairs;                // at least 15
    std::uint64_t rounds = 0;   // grow rounds run, at least 1
};

// One grow from the current model: tight coherent seeds, then rounds in
// which every unmatched catalogue star is placed by a local affine fit of its
// matched neighbours and taken when one detection alone sits in its gate.
// Edge-flood mode keeps the warp, every projected star and tighter seeds.
// None when the seeds (20) or the final pairs (15) are too few.
std::optional<GrowResult> grow_pairs(const solver::Solution& solution, std::span<const Vec3> stars,
                                     std::span<const Pixel> detections, bool edge_flood);

// Indices (ascending) of the pairs whose offset agrees within `tolerance` px
// with the local affine fit of its 10 nearest neighbours; all of them for
// 10 or fewer. Up to three passes.
std::vector<std::size_t> coherent_pairs(std::span<const Pixel> positions, std::span<const Pixel> offsets,
                                        double tolerance);

// Grows and refits (at most four refits) while the pairs keep growing by
// more than 5 %; the pairs of the last grow kept, or none.
std::optional<GrowResult> flood_refit(const solver::Solution& solution, std::span<const Vec3> stars,
                                      std::span<const Pixel> detections);

// ---- Wide-field capture ----

struct Capture {
    Pairs pairs;
    std::string summary;
    bool grow_used = false;
    double gate_px = 0;
};

// Region geometry of a frame: cell side, columns and rows, and the offset
// histogram's half-range, half-bin count and side.
struct CaptureGeometry {
    double cell = 0;
    std::size_t columns = 0, rows = 0;
    double half_range = 0;
    std::size_t half_bins = 0, side = 0;
};
CaptureGeometry capture_geometry(double width, double height);

// Region-by-region capture (each region's offset found by voting) and, when
// few regions capture or in grow mode, the grow path; the better pair set is
// refitted (replacing the solution on success), which sets the first gate.
Capture capture_regions(solver::Solution& solution, std::span<const Vec3> catalog,
                        std::span<const Pixel> stars, bool grow, double gate_px);

// ---- Held-out validation ----

struct Holdout {
    double rms_px = 0;
    double p90_px = 0;
    double max_px = 0;
    std::size_t n = 0;
    std::size_t unsupported = 0;
    double entry_rms_px = 0;
};

// Grid side of the spatial blocks for n pairs: round(sqrt(n / 25)) in 3..16.
std::size_t holdout_grid(std::size_t n);
// Fold (0..4) of a pixel on a W x H frame with grid side G.
std::size_t holdout_fold(double x, double y, double W, double H, std::size_t G);

// Spatially blocked five-fold validation: each fold's cells are left out, the
// refined model (without its warp) is refitted on the rest and scored on
// them, beside the entry model on the same stars. Neither solution changes.
Holdout holdout_check(const Pairs& pairs, const solver::Solution& refined, const solver::Solution& entry,
                      bool grow_used);

// ---- The rules the runs decide by ----

// Residual bound of the inliers of a refit: max(3 x robust sigma, 0.5 px).
double inlier_threshold(std::span<const double> residuals);

// Whether the TAN refit searches the reference pixel: asked for, at least
// 40 pairs, and the frame off-centre by more than 8 % on an axis, refined, or
// with radial terms (a NaN term counts).
bool wants_reference_search(std::size_t pairs, const fitwcs::TanFrame& frame, double width, double height,
                            bool refine);

// Whether a grow of `pairs` pairs is refitted in the flood loop after a kept
// grow of `kept` pairs (none yet: any): more than 5 % growth.
bool flood_grows(std::size_t pairs, std::optional<std::size_t> kept);

// Whether a pass has converged: sigma improved by less than 3 % and the pairs
// grew by less than 5 % (never after a non-finite sigma).
bool pass_converged(double previous_sigma, double sigma, double previous_pairs, double pairs);

// Whether the refined model is shipped: a finite held-out RMS on at least 20
// stars, below the entry model's on the same stars (a NaN entry rejects).
bool holdout_accepts(const Holdout& holdout);

// RMS in px, over the frame, of the export SIP that the solution's cards
// would carry against the solution's own model (fitted on a copy); +inf when
// no SIP order follows a TAN-family model (its cards fall back to plain
// TAN); 0 for the fisheye and cylinder families, whose cards are their own.
double export_error_px(const solver::Solution& solution);

// Whether an accepted refined model still beats the entry model once both are
// read through their export SIPs, which the FITS cards carry: each held-out
// RMS and the RMS of its export against its own model add in quadrature, and
// the refined sum must stay below the entry's. A refined model that its
// export follows at least as closely as the entry's always passes.
bool export_keeps_gain(double refined_holdout_px, double refined_export_px, double entry_holdout_px,
                       double entry_export_px);

// Whether the grow-mode run competes with the standard result R1 of a
// solution E0: a TAN field of 40 degrees or more whose capture did not take
// the grow path, and whose reference residual is above 0.6 px or not finite.
bool competition_runs(const solver::Solution& entry, const AdvancedReport& standard);

// Whether the grow-mode result replaces the standard one, from both reports
// and their tight-match counts (standard g, grow-path h).
bool grow_path_wins(const AdvancedReport& standard, const AdvancedReport& grow, std::uint64_t g, std::uint64_t h);

}  // namespace sorvenna::advanced
