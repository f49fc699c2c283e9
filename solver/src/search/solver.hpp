#pragma once
// The plate solver's public face: the solved camera model, the solve error,
// the parameters and hints of one solve, and the solve entries (a star list,
// the seeded finish of a crop). What only the search's own stages share is
// in search/internal.hpp.
//
// search/ takes the star list of a frame and the index and gives the
// solution: the tier ladder, the hypothesis checks, the patch search, the
// fisheye and panorama solves, the seeded finish and solving from pixels.
#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <expected>
#include <span>

#include "models/cylinder.hpp"
#include "stars/detect.hpp"
#include "catalog/index_format.hpp"
#include "models/fisheye.hpp"
#include "picture/fits.hpp"
#include "models/fitwcs.hpp"
#include "models/warp.hpp"

namespace sorvenna::solver {

// One sample of the full model.
struct ControlPoint {
    double x = 0, y = 0;
    double ra_deg = 0, dec_deg = 0;
};

// 35 x 35 distortion lookup of the TAN intermediate frame.
struct DistortionLookup {
    std::vector<float> dx;
    std::vector<float> dy;
    std::uint64_t nx = 35, ny = 35;
    std::array<double, 2> ref_sample{1.0, 1.0};
    std::array<double, 2> ref_pixel{0, 0};
    std::array<double, 2> step{0, 0};
    std::array<double, 2> cperr{0, 0};
    double rms_px = 0;
    double max_px = 0;
    bool advanced = false;
};

// What the frame-centre check of the cards found and did.
struct CentreLanding {
    std::string projection;             // the cards' CTYPE1 value, as 'RA---ZPN'
    double before_px = 0;               // the cards' centre against the model's, as written
    double after_px = 0;                // and as shipped
    std::array<double, 2> moved{0, 0};  // shift of the cards' reference pixel (none: zero)
    bool was_moved() const { return moved[0] != 0 || moved[1] != 0; }
};

// The solved camera model. Copies are deep.
struct Solution {
    std::optional<fitwcs::SipPolynomials> export_sip;
    std::optional<fitwcs::SipPolynomials> sip;
    std::optional<fisheye::FisheyeModel> fisheye;
    std::optional<cylinder::CylinderModel> cylinder;
    std::vector<fits::FitsCard> cards;
    std::vector<ControlPoint> control_points;
    std::optional<warp::ResidualWarp> warp;
    std::optional<DistortionLookup> lookup;
    std::array<double, 2> crval{0, 0};   // RA in [0, 360), Dec; degrees
    double scale_arcsec_px = 0;
    double rotation_deg = 0;
    std::array<double, 2> crpix{0, 0};
    std::array<std::array<double, 2>, 2> cd{};  // degrees per pixel
    double k1 = 0, k2 = 0, k3 = 0;
    std::uint64_t n_matches = 0;
    std::uint64_t n_predicted = 0;
    double rms_arcsec = 0;
    double log_odds = 0;
    double log_odds_null = 0;
    double log_odds_margin = 0;
    double tier_fov_deg = 0;
    double solve_ms = 0;
    std::uint64_t n_stars_used = 0;
    std::uint64_t width = 0, height = 0;
    double export_sip_rms_px = 0, export_sip_max_px = 0;
    double export_sip_centre_px = 0;  // the export SIP's error at the frame centre
    double edge_ratio = 0, edge_resid_px = 0;
    std::int32_t parity = 1;

    Solution clone() const { return *this; }

    // Model evaluation (solution.cpp). Angles in degrees, pixels 0-based with
    // integer values at pixel centres. The model is the cylinder when present,
    // else the fisheye, else TAN; the full mappings add the model SIP (only
    // without a warp) and the residual warp, the base mappings neither.
    fitwcs::TanFrame tan_frame() const;
    std::optional<std::array<double, 2>> sky_to_pixel(double ra_deg, double dec_deg) const;
    std::optional<std::array<double, 2>> sky_to_pixel_base(double ra_deg, double dec_deg) const;
    std::array<double, 2> pixel_to_sky(double x, double y) const;
    std::array<double, 2> pixel_to_sky_base(double x, double y) const;
    // Replaces the control points by the 35 x 35 grid of the full model.
    void sample_control_grid();
    // Fits the export SIP (orders 3..5) to the full model and refreshes the
    // SIP cards; when no order fits, the export SIP and its cards are cleared.
    void fit_export_sip();
    // Whether the model is physically describable: success, or one sentence
    // beginning "refused: " that names the first defect found.
    std::expected<void, std::string> sanity_check() const;
    // Whether the cards of a TAN-family model follow it over the frame, after
    // fit_export_sip: its export SIP within kExportFollowPx RMS and within
    // kExportCentrePx at the frame centre, or plain TAN
    // cards for a model without distortion. Fisheye and cylinder solutions
    // carry cards of their own and pass. Success, or a "refused: " sentence.
    std::expected<void, std::string> export_follows() const;
    // The last check of the cards before they ship, one rule for every
    // family: the frame centre as an outside reader takes it from the cards
    // must lie within kExportCentrePx of where the model itself puts it.
    // TAN-family cards have their centre pinned in fit_export_sip and are
    // refused past the limit as export_follows refuses them. The cards of a
    // fisheye ('RA---ZPN', 'RA---ARC': the lens law without the residual
    // warp) or a panorama ('RA---CAR': the linear altitude law) that miss it
    // have their reference pixel moved so that the centre lands, and are
    // checked again; cards that still miss it are refused. Success: what was
    // found and done; or a "refused: " sentence.
    std::expected<CentreLanding, std::string> land_frame_centre();
};

// Largest RMS, over the frame, of the export SIP against the model it stands
// for that a solution may ship with: the pixel RMS limit of a TAN result.
inline constexpr double kExportFollowPx = 4.5;
// Largest error of the export SIP at the frame centre a solution may ship with.
inline constexpr double kExportCentrePx = 1.0;

// Why a solve gave no solution.
struct SolveError {
    enum class Kind { TooFewStars, IndexEmpty, NoSolution, Refused };
    Kind kind = Kind::NoSolution;
    std::uint64_t count = 0;   // TooFewStars
    std::string reason;        // Refused: begins "refused: "
    // NoSolution: the search ended at its time budget with tiers still to
    // search; false when every tier was searched to its end, so that the
    // same call with a longer budget gives the same answer.
    bool timed_out = false;

    static SolveError too_few_stars(std::uint64_t n) { return {Kind::TooFewStars, n, {}, false}; }
    static SolveError index_empty() { return {Kind::IndexEmpty, 0, {}, false}; }
    static SolveError no_solution(bool timed_out = false) { return {Kind::NoSolution, 0, {}, timed_out}; }
    static SolveError refused(std::string why) { return {Kind::Refused, 0, std::move(why), false}; }

    // Display text.
    std::string fmt() const;
    // Debug form: variant name, with the count or the quoted reason.
    std::string debug() const;
};

// The time budget of one attempt when the caller names none, ms.
inline constexpr double kDefaultTimeoutMs = 900.0;

// A budget as a solve holds it: one that is not a number counts as the
// shortest (50 ms), and an absurd one is held to a day.
inline double held_timeout_ms(double ms) { return std::isnan(ms) ? 50.0 : std::min(std::max(ms, 50.0), 86'400'000.0); }

// Parameters of one solve.
struct SolveParams {
    double hint_ra_deg = 0;
    double hint_dec_deg = 0;
    double hint_radius_deg = -1.0;
    double scale_min_aspp = 0;
    double scale_max_aspp = 0;
    double timeout_ms = kDefaultTimeoutMs;
    double epoch_jyear = 0;
    bool strict_pos_hint = false;
    bool skip_fisheye = false;
    bool exclusive = false;
    // The instant by which the whole run that made this call must end: no
    // search of the call (nor of the solves a solve from pixels or the arch
    // solver makes) goes on past it, whatever its own budget. The largest
    // instant when the run sets no such limit.
    std::chrono::steady_clock::time_point stop_by = std::chrono::steady_clock::time_point::max();
    // Tier worker threads; 0: one per candidate tier (at most 32).
    std::size_t max_workers = 0;
};

// Hints from one source (target text, file metadata, advisory options);
// member names are those of its JSON form in the result.
struct SolveHints {
    std::vector<std::string> used;
    std::vector<std::string> warnings;
    double ra_deg = 0;
    double dec_deg = 0;
    double radius_deg = -1;
    double scale_min_aspp = 0;
    double scale_max_aspp = 0;
    double epoch_jyear = 0;
    bool strict_pos_hint = false;

    bool has_position() const { return radius_deg > 0; }
    bool has_scale() const { return scale_min_aspp > 0; }
    bool has_epoch() const { return epoch_jyear > 0; }
};


using Vec3 = std::array<double, 3>;
using Pixel = std::array<double, 2>;

// Whether the frame of a TAN-family solution may span 180 degrees or more
// along a side, read as a panorama's crop reads: the test for trying the
// panorama seeding (and for what the wide-field roads skip or try on such
// frames). Its scale allows for the cylinder's row compression that makes a
// crop's TAN scale read low; a frame of 150 degrees does not pass.
bool may_span_half_turn(const Solution& s);

// Completes a seed solved on a crop (or binned copy) whose pixel origin lies
// at (offset_x, offset_y) of a width x height frame: warp refinement, the
// panorama and fisheye attempts, the advanced refit of large TAN fields, a
// plausibility gate for TAN results and the closing steps. `stars` are the
// full frame's detections. None when the gate or the sanity check refuses.
std::optional<Solution> finish_seeded(const index_format::StarIndex& index,
                                      std::span<const detect::DetectedStar> stars, Solution seed,
                                      std::uint64_t offset_x, std::uint64_t offset_y, std::uint64_t width,
                                      std::uint64_t height, double epoch, bool no_fisheye);

// Gives an accepted solution a cross-validated residual warp of what its base
// model leaves: catalogue stars predicted through the base model are paired
// with the detections over shrinking gates, each gate matching through the
// previous gate's warp, and the warp of the finest gate whose hold-out test
// passes is kept. Fisheye and cylinder solutions are refined in wide mode
// (whole-sky catalogue plus bright annotation stars, a dense second pass).
// Only the solution's warp changes; without an accepted warp it keeps the
// one it had. `years` is the proper-motion interval of the cone queries.
void refine_wide_warp(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                      Solution& solution, double years);

// Solves a star list of a w x h frame against the index. Blocks until its
// tier workers are joined.
std::expected<Solution, SolveError> solve(const index_format::StarIndex& index,
                                          std::span<const detect::DetectedStar> stars,
                                          std::size_t width, std::size_t height,
                                          std::size_t bin_factor, const SolveParams& params);

// True while an image solve or crop seeding runs solve() on this thread.
extern thread_local bool IN_CROP_SOLVE;

}  // namespace sorvenna::solver
