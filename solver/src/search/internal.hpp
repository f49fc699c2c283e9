#pragma once
// What the search's own stages share: the search records, the lookup pass
// and tier worker types, the hypothesis checks, the cone queries, the
// fisheye and panorama solves, the seeded finish's checks and the small
// geometric helpers of more than one stage. Callers of the solver use
// search/solver.hpp.
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "catalog/hash.hpp"
#include "catalog/index_format.hpp"
#include "common/numeric.hpp"
#include "models/fitwcs.hpp"
#include "search/solver.hpp"
#include "search/verify.hpp"

namespace sorvenna::solver {

// ---- Geometric helpers of more than one stage ----

inline constexpr double kArcsecToRad = 4.84813681109536e-6;
inline constexpr double kDegPerRad = 57.29577951308232;
inline constexpr double kHalfTurn = 3.141592653589793;  // pi

// Diagonal field in degrees of a scale (arcsec/px) over a diagonal of d px.
inline double fov_of_scale(double scale, double diagonal) {
    return 2.0 * std::atan(scale * (diagonal / 2.0) * (kHalfTurn / 180.0) / 3600.0) * kDegPerRad;
}

// v / |v|, or `fallback` when |v| is zero (or not a number).
inline Vec3 normalised_or(const Vec3& v, const Vec3& fallback) {
    const double l = numeric::norm(v);
    if (!(l > 0)) return fallback;
    return {v[0] / l, v[1] / l, v[2] / l};
}

// Scale of a TAN frame, radians per pixel.
inline double tan_scale(const fitwcs::TanFrame& f) {
    return std::sqrt(std::fabs(f.cd[0][0] * f.cd[1][1] - f.cd[0][1] * f.cd[1][0]));
}

// Whether p lies within m px of the w x h frame.
inline bool inside_margin(const Pixel& p, double w, double h, double m) {
    return p[0] >= -m && p[0] <= w + m && p[1] >= -m && p[1] <= h + m;
}

// Predictions of a catalogue list through a TAN frame, kept by `keep`, with
// the vector of each; at most `limit`.
template <class Keep>
void predict_tan(const fitwcs::TanFrame& f, std::span<const Vec3> cat, std::size_t limit, Keep keep,
                 std::vector<verify::Point>& pix, std::vector<Vec3>& vec) {
    pix.clear();
    vec.clear();
    for (const auto& v : cat) {
        if (pix.size() >= limit) break;
        const auto p = f.project(v);
        if (!p || !keep(*p)) continue;
        pix.push_back(*p);
        vec.push_back(v);
    }
}

// Shortest text that reads back as the same double.
std::string shortest(double v);

// The TAN part and radial terms of the frame, and the cards they give with
// the solution's export SIP.
void take_tan_frame(Solution& s, const fitwcs::TanFrame& tan);

// Verification parameters of one solve, shared read-only by the tier workers.
struct VerifyParams {
    double sigma_px = 1.0;            // positional sigma of a match, pixels
    double min_log_odds = 0;
    std::uint64_t min_matches = 0;
    std::uint64_t star_limit = 0;     // catalogue predictions scored
    std::uint8_t no_fisheye = 0;      // 1: the fisheye check gives up at once
    std::uint8_t sub_solve = 0;       // 1: solving a crop or binned copy
};

// Position hint of one solve: unit vector, radius in radians and mode.
struct PositionHint {
    static constexpr std::uint8_t kSoft = 0;
    static constexpr std::uint8_t kStrict = 1;
    static constexpr std::uint8_t kNone = 2;  // vector and radius unused

    double x = 0, y = 0, z = 0;
    double radius = 0;
    std::uint8_t mode = kNone;

    Vec3 direction() const { return {x, y, z}; }
};

// Counters of one tier worker, zeroed at its start.
struct SearchStats {
    std::uint64_t subsets = 0;     // 4-neighbour subsets tried
    std::uint64_t kd_queries = 0;  // pattern codes looked up
    std::uint64_t kd_hits = 0;     // index patterns returned
    std::uint64_t fov_pass = 0;    // hits past the first plausibility filter
    std::array<std::uint64_t, 7> hypo_stage{};  // rejections by stage (6 and above in slot 6)

    // "SearchStats { subsets: 1, kd_queries: 2, kd_hits: 3, fov_pass: 4,
    // hypo_stage: [0, 0, 0, 0, 0, 0, 0] }"
    std::string debug() const;
};

// Parameters of one lookup pass.
struct PassParams {
    std::uint64_t max_stars = 0;       // only the first max_stars of the star list take part
    double min_sep_px = 0;             // distance window between a seed and its neighbours
    double max_sep_px = 0;
    double fov_lo_deg = 0;             // window of the implied diagonal field of view
    double fov_hi_deg = 0;
    std::uint64_t max_neighbours = 0;  // neighbours collected per seed
    std::uint64_t max_subsets = 0;     // 4-neighbour subsets tried per seed
    float tolerance = 0;               // pattern-code and kd-tree tolerance
    bool stop_on_any_accept = false;   // stop once any tier has accepted
};

// Five matched pairs of a pattern hit, in the image code's order A..E.
struct Hypothesis {
    std::array<Pixel, 5> pixels{};              // as detected, never mirrored
    std::array<std::uint64_t, 5> detections{};  // numbers in the solve's detection list
    std::array<Vec3, 5> vectors{};              // catalogue directions, proper motion applied
};

// One accepted tier. The checks fill the fields up to edge_resid_px; the
// worker adds rank and fov_deg.
struct TierResult {
    std::optional<fitwcs::SipPolynomials> export_sip;  // order-3 SIP over the final pairs
    std::optional<fitwcs::SipPolynomials> model_sip;   // export_sip when it passes the hold-out
    std::optional<fisheye::FisheyeModel> fisheye;
    std::optional<warp::ResidualWarp> warp;
    fitwcs::TanFrame tan;
    std::uint64_t n_matches = 0;
    std::uint64_t n_predicted = 0;
    double rms_arcsec = 0;
    double log_odds = 0;
    double edge_ratio = 1;
    double edge_resid_px = 0;
    std::uint64_t rank = 0;
    double fov_deg = 0;
};

// Least-squares similarity q = (a + ib) p + (tx + i ty) of five points.
struct SimilarityFit {
    static constexpr std::uint8_t kDirect = 0;
    static constexpr std::uint8_t kMirrored = 1;  // image y negated
    static constexpr std::uint8_t kNoFit = 2;

    double a = 0, b = 0;
    double tx = 0, ty = 0;
    std::uint8_t parity = kNoFit;
    double rms = 0;  // in target units
};

// Tangent-plane frame on the unit sphere: standard coordinates (xi along
// east, eta along north) divided by the cosine to the centre.
struct TangentFrame {
    Vec3 centre{1, 0, 0};
    Vec3 east{0, 1, 0};
    Vec3 north{0, 0, 1};

    // Frame at a direction (need not be unit; zero gives (1, 0, 0)). East is
    // z x centre normalised, (0, 1, 0) at a pole; north is centre x east.
    static TangentFrame make(const Vec3& direction);
    // (xi, eta) of v; none when v . centre <= 1e-9.
    std::optional<std::array<double, 2>> project(const Vec3& v) const;
    // Unit vector of (xi, eta).
    Vec3 unproject(double xi, double eta) const;
};

// No tier has accepted yet.
inline constexpr std::uint64_t kNoRank = std::numeric_limits<std::uint64_t>::max();

using Deadline = std::chrono::steady_clock::time_point;

// Whether SORVENNA_DEBUG is present (any value, the empty one included); read afresh.
bool debug_enabled();

// The bail test of a tier worker: a better-ranked tier has accepted (with
// `exclusive`, any other tier), or the deadline has passed. With `settled`,
// a better-ranked acceptance counts only once the solve entry has taken it
// as its answer (the smallest rank it holds); until then a worse-ranked
// worker searches on, so that its tier's answer is there should the entry
// turn the better one down.
bool should_bail(std::uint64_t rank, const std::atomic<std::uint64_t>& best_rank, bool exclusive,
                 Deadline deadline, const std::atomic<std::uint64_t>* settled = nullptr);

// Similarity from five image points to five sky points, direct and mirrored;
// the better one (the direct one on a tie), or parity kNoFit.
SimilarityFit fit_similarity(const std::array<Pixel, 5>& image,
                             const std::array<std::array<double, 2>, 5>& sky);

// RMS in arcsec of a TAN frame over the pairs in front of its tangent plane
// (first min of both lengths); +inf when there are none.
double rms_arcsec(const fitwcs::TanFrame& frame, std::span<const Pixel> pixels,
                  std::span<const Vec3> vectors);

// (mean edge residual / mean centre residual, mean edge residual) of paired
// detected and predicted positions: edge beyond 0.8, centre within 0.4 of the
// half diagonal from the frame centre; (1, 0) when the data do not allow it.
std::pair<double, double> edge_centre_ratio(std::span<const Pixel> detected,
                                            std::span<const Pixel> predicted, double width,
                                            double height);

// Pixel of a direction through a fisheye lens; none beyond its validity angle.
std::optional<Pixel> fisheye_project(const fisheye::FisheyeModel& model, const Vec3& v);

// A fisheye model refitted with its optical centre held at a point, and its
// angular RMS in pixels at the centre's scale.
struct CentreFit {
    double rms_px = 0;
    fisheye::FisheyeModel model;
};

// The model with crpix = centre, a3 = a5 = 0 and tm = 2.9 fitted twice to
// the pairs (detection pixels P, catalogue vectors V); none when a fit
// fails or the RMS is not finite.
std::optional<CentreFit> refit_fisheye_at(std::span<const Pixel> P, std::span<const Vec3> V,
                                          const fisheye::FisheyeModel& model, Pixel centre);

// What the fisheye fit stage hands on: the model and the detection subset
// (the first m2 sorted detections, as pixels) of its final pairing.
struct FisheyeRounds {
    fisheye::FisheyeModel model;
    std::vector<Pixel> subset;
};

// The fit stage of the fisheye solve from a TAN seed: the widest tier's cone
// about the seed, five rounds of mutual-nearest pairing over a growing
// radius with refits (the optical centre searched in the third), a final
// pairing over the frame, a centre polish and a split-half stability test.
// `sorted` holds the detections by flux, largest first; W, H the frame in
// px. None when any step rejects (diagnostics under SORVENNA_CYL_DEBUG).
std::optional<FisheyeRounds> fit_fisheye_rounds(const index_format::StarIndex& index,
                                                std::span<const detect::DetectedStar> sorted,
                                                const Solution& seed, double W, double H,
                                                const VerifyParams& params, double years);

// Mutual-nearest pairs of predictions and positions within a gate: their
// count, RMS distance and median distance ((0, 99, 99) without pairs).
struct TightStats {
    std::uint64_t count = 0;
    double rms = 99.0;
    double median = 99.0;
};
TightStats tight_stats(std::span<const Pixel> positions, std::span<const Pixel> predictions, double gate);

// Log-odds of the predictions mirrored in x, in y and in both, scored
// against the first m sorted detections with sigma over the area W H.
std::array<double, 3> mirrored_scores(std::span<const Pixel> predictions,
                                      std::span<const detect::DetectedStar> sorted, std::size_t m, double sigma,
                                      double W, double H);

// Distance in px between detection and prediction of every match, in order.
std::vector<double> match_distances(std::span<const std::pair<std::uint32_t, std::uint32_t>> matches,
                                    std::span<const detect::DetectedStar> sorted, std::span<const Pixel> predictions);

// Tries to replace `solution` by a fisheye solution fitted from the TAN
// `seed`: the fit stage, a score of the brightest in-frame stars against a
// mirrored null, the wide-field warp or a bright-star warp where it helps,
// a gate ladder and a dominance test against the model it would replace
// (the cylinder when compare_cylinder, else the TAN). True when it replaced
// the solution; otherwise the solution is untouched.
bool solve_fisheye(const index_format::StarIndex& index, std::span<const detect::DetectedStar> detections,
                   const Solution& seed, Solution& solution, const VerifyParams& params, double years,
                   bool compare_cylinder);

// ---- Cylindrical panoramas ----

// What the plausibility test compares a cylinder candidate against: the TAN
// base's scale (rad/px), the frame width, the anchor pixel with its base
// direction and the base handedness there.
struct CylinderAnchor {
    double scale = 0;
    double width = 0;
    bool debug = false;
    double x = 0, y = 0;
    Vec3 direction{1, 0, 0};
    double hand = 0;
};

// c . ((xp - xm) x (yp - ym)) of five unit vectors.
double handedness(const Vec3& c, const Vec3& xp, const Vec3& xm, const Vec3& yp, const Vec3& ym);

// Whether a candidate is compatible with its TAN base: span, scale ratios,
// anchor drift and chirality. `label` names the caller in the debug lines.
bool cylinder_plausible(const CylinderAnchor& anchor, std::string_view label, const cylinder::CylinderModel& model);

// Whether a panorama's last round paired enough of what it could pair: at
// least one in eight of the smaller of its predictions and its detections.
bool enough_of_the_sky(std::size_t pairs, std::size_t predictions, std::size_t detections);

// Every prediction's distance to its nearest detection, px (+inf without
// detections), in prediction order.
std::vector<double> nearest_detection_distances(std::span<const Pixel> predictions,
                                                std::span<const detect::DetectedStar> detections);

// Whether a panorama's brightest predictions follow the sky over the frame:
// the median of their distances to the nearest detection (element n/2 of
// the sorted list) at most one matching sigma. A model right near its seed
// and wrong higher up (a linear altitude law on a curved one) leaves most
// of them a few sigmas from any star. False without predictions.
bool follows_the_bright_sky(std::span<const double> distances, double sigma);

// Catalogue hits ordered by magnitude, brightest first, equal magnitudes in
// their order of arrival, and cut to the first `keep`: what a stable sort on
// plain less-than followed by a cut gives, in linear time on the large
// cones of a panorama (the cut is selected before it is ordered).
void sort_by_magnitude(std::vector<index_format::CatalogHit>& hits,
                       std::size_t keep = std::numeric_limits<std::size_t>::max());

// Moves the azimuth origin to column x without changing what the model maps.
void recentre_azimuth(cylinder::CylinderModel& model, double x);

// The cylinder's law projection of a direction; none outside the domain.
std::optional<Pixel> cylinder_project(const cylinder::CylinderModel& model, const Vec3& v);

// Frame-wide evidence of a cylinder solution.
struct CylinderEvidence {
    std::vector<Pixel> predictions;
    std::vector<detect::DetectedStar> detections;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> matches;
    double log_odds = 0;
    double null_x = 0, null_y = 0, null_xy = 0;
    double null_floor = 0;
    double margin = 0;
    double rms_arcsec = 0;
};
CylinderEvidence cylinder_evidence(std::span<const index_format::CatalogHit> catalogue, double width, double height,
                                   const VerifyParams& config, std::span<const detect::DetectedStar> detected,
                                   double sigma, const cylinder::CylinderModel& model, double fallback_rms,
                                   const Solution& solution);

// Log-odds of the predictions shifted along x by a fraction of the width
// (wrapping round), scored against the detections.
double shifted_null(std::span<const Pixel> predictions, double width, double height,
                    std::span<const detect::DetectedStar> detections, double sigma, double fraction);

// (usable, relative standard error of s_az) of a model over catalogue stars,
// with p model parameters and an angular RMS in radians.
std::pair<bool, double> s_az_relative_error(const cylinder::CylinderModel& model, std::span<const Vec3> stars,
                                            std::size_t p, double rms);

// Whether the two interleaved halves of the pairs fit models that agree
// on the pole and on s_az within their own scatter.
bool cylinder_stable(const cylinder::CylinderModel& model, std::span<const Pixel> pixels,
                     std::span<const Vec3> vectors, bool debug);


// Tries to replace a TAN solution of a field spanning 180 degrees or more
// by a cylindrical-panorama solution (a plate-carree pass, then a curved
// altitude law); the solution is untouched when neither pass gives one.
void seed_cylinder(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                   Solution& solution, const VerifyParams& config, double years);

// ---- Seeded finish ----

// Whether a wide solution's full model follows the detected stars out to the
// edge of the frame: the share of detections with one of the brightest
// catalogue stars predicted within max(2 gate, 8) px, inside half the half
// diagonal and beyond it. It fails when the centre share is below 20 % or
// the outer share below 70 % of the centre share. Fields under 12 degrees of
// diagonal, and frames with fewer than 30 detections in either zone, pass.
std::expected<void, std::string> edge_coverage(const index_format::StarIndex& index,
                                               std::span<const detect::DetectedStar> stars, const Solution& s,
                                               double gate_px, double years);

// Whether the seeded finish would ship a TAN-family solution as it stands:
// it passes the sanity check, follows the stars out to the frame's edge
// (edge_coverage) and its export SIP follows its model over the frame.
bool tan_model_ships(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                     const Solution& s, double gate_px, double years);


// The `keep` brightest catalogue hits, by magnitude in IEEE total order with
// ties in list order: the list a stable sort cut to `keep` leaves, without
// sorting the fainter rest.
void keep_brightest(std::vector<index_format::CatalogHit>& hits, std::size_t keep);

// The tier's cone stars cut to the `keep` brightest: the list that
// `IndexTier::cone_stars` followed by `keep_brightest` gives. When every
// cell of the cone lists its stars brightest first (as the index builder
// writes them), the cells are merged by magnitude and only the stars that
// the cut reaches are turned into directions.
std::vector<index_format::CatalogHit> brightest_cone_stars(const index_format::TierBlocks& tier,
                                                           const index_format::Vec3& direction, double radius,
                                                           double years, std::size_t keep);

// ---- Lookup hypothesis check ----

// Decides whether a pattern hit of the lookup step is a solution and fits its
// camera model. Returns the result without rank and fov_deg, or none; `stage`
// holds the stage reached (0..5), which is where a rejection happened.
std::optional<TierResult> check_lookup_hypothesis(const index_format::TierBlocks& tier,
                                                  const Hypothesis& hypothesis,
                                                  std::span<const detect::DetectedStar> detections,
                                                  double width, double height, double years,
                                                  const VerifyParams& verify,
                                                  const PositionHint& hint, std::uint8_t& stage);

// ---- Sanity checks ----

// Model-specific parts of Solution::sanity_check: success or "refused: ..." text.
std::expected<void, std::string> cylinder_sanity(const cylinder::CylinderModel& model);
std::expected<void, std::string> fisheye_sanity(const fisheye::FisheyeModel& model);

// ---- Index lookup step and tier search ----

// Detection numbers of one asterism, ascending: the key of the tried map.
using AsterismKey = std::array<std::uint32_t, 5>;

struct AsterismKeyHash {
    std::size_t operator()(const AsterismKey& key) const noexcept;
};

// Largest code tolerance each asterism has been coded and looked up with.
using TriedMap = std::unordered_map<AsterismKey, float, AsterismKeyHash>;

std::optional<float> tried_get(const TriedMap& map, const AsterismKey& key);
void tried_put(TriedMap& map, const AsterismKey& key, float tol);

// Four neighbour positions i < j < l < m of one anchor and their sum.
struct Subset {
    std::uint64_t i = 0, j = 0, l = 0, m = 0;
    std::uint64_t key = 0;
};

// Ascending key, stable.
void sort_subsets(std::vector<Subset>& subsets);

// How one lookup pass ended.
enum class PassOutcome : std::uint8_t {
    Accepted = 1,   // a hypothesis passed its check
    Stopped = 2,    // deadline, or another tier made this one pointless
    Exhausted = 3,  // every anchor tried
};

struct PassResult {
    PassOutcome outcome = PassOutcome::Exhausted;
    std::optional<TierResult> result;  // with Accepted: without rank and fov_deg
};

// What one tier worker hands every lookup pass besides its PassParams.
struct SharedResults;

struct LookupContext {
    const index_format::TierBlocks& tier;
    std::span<const detect::DetectedStar> stars;
    double width = 0, height = 0, diagonal = 0;
    double years = 0;                      // of proper motion; 0 = none
    double scale_min = 0, scale_max = 0;   // arcsec/px; scale_min <= 0: no bounds
    Deadline deadline;
    const std::atomic<std::uint64_t>& best_rank;
    std::uint64_t rank = 0;
    bool exclusive = false;
    const VerifyParams& verify;
    const PositionHint& hint;
    // The accepted results of the solve; with it, a worker that a
    // worse-ranked acceptance has not stopped screens its search by that
    // model (AcceptedModelGuide).
    SharedResults* results = nullptr;
    const std::atomic<std::uint64_t>* settled_rank = nullptr;  // see should_bail
};

// The pattern test of the screen: the tier's patterns that an accepted model
// places wholly near the frame, as five predicted pixels each, and per
// detection a bit set (`words` 64-bit words) of the patterns with a star
// within the screening radius of it.
struct PatternScreen {
    std::vector<std::array<std::array<double, 2>, 5>> pattern_pixels;
    std::size_t words = 0;
    std::vector<std::uint64_t> det_patterns;
};

// Builds a PatternScreen on a thread of its own, since that reads every
// pattern of the tier, while the search goes on with the distance test
// alone. `ready` gives the screen once it is built; there is none when the
// model's surroundings reach past a hemisphere or the sets would be large.
// Destroying the job stops the build.
class PatternScreenJob {
public:
    PatternScreenJob(const index_format::TierBlocks& tier, std::span<const detect::DetectedStar> stars,
                     const fitwcs::TanFrame& model, double scale, double radius, double width, double height,
                     double years);
    ~PatternScreenJob();
    PatternScreenJob(const PatternScreenJob&) = delete;
    PatternScreenJob& operator=(const PatternScreenJob&) = delete;

    const PatternScreen* ready() const { return state_.load(std::memory_order_acquire) == kBuilt ? &screen_ : nullptr; }
    // Waits for the build to end; the screen, or null when there is none.
    const PatternScreen* wait();

private:
    static constexpr int kBuilding = 0, kBuilt = 1, kNone = 2;
    void build(const index_format::TierBlocks& tier, std::span<const detect::DetectedStar> stars,
               const fitwcs::TanFrame& model, double scale, double radius, double width, double height,
               double years);
    std::atomic<bool> cancel_{false};
    std::atomic<int> state_{kBuilding};
    PatternScreen screen_;
    std::thread thread_;
};

// What a still-searching tier learns from the model that a worse-ranked tier
// accepted, once its own catalogue stars confirm that model: an acceptance
// of its own would need five detections near the five stars of one of its
// patterns as that model places them, and a field inside its range. Other
// asterisms can only give hypotheses of another pose, which the confirmed
// model contradicts, so they are passed over; a tier whose range
// excludes the field gives up. For the same reason only the coding of the
// model's handedness is looked up.
struct AcceptedModelGuide {
    std::uint64_t rank_seen = kNoRank;  // the accepted rank last looked at
    bool give_up = false;
    bool screen = false;
    double reach_px = 0;     // screening radius: reach_px + per_length x asterism size
    double per_length = 0;
    int mirror = 0;           // the one coding (0 as seen, 1 mirrored) of the model's handedness
    std::vector<float> near;  // per detection: px to the nearest predicted star (+inf beyond the radius)
    // The pattern test, built beside the search; null when no model screens.
    std::unique_ptr<PatternScreenJob> patterns;
};

// The worker's lists that live across its passes.
struct LookupScratch {
    TriedMap tried;
    std::vector<hash::PatternCode> codes;
    std::vector<std::uint32_t> hits;
    AcceptedModelGuide guide;
};

// One lookup pass: every bright star in turn anchors five-star asterisms with
// four of its neighbours, their codes (as seen and mirrored) are looked up in
// the tier's kd-tree, and each plausible pattern hit is checked. `order` holds
// detection numbers, brightest first. The first accepted hypothesis ends it.
PassResult lookup_step(const LookupContext& ctx, std::span<const std::uint64_t> order,
                       const PassParams& pass, SearchStats& stats, LookupScratch& scratch);

// The accepted tiers of one solve, appended by the workers under the lock.
struct SharedResults {
    std::mutex lock;
    std::vector<TierResult> list;
};

// Lets the narrowest tier hold the result of its pass ladder back until every
// other worker of the solve has ended, so that whether a ladder result counts
// does not depend on how the workers were scheduled. The ladder itself runs
// meanwhile, so it is not starved by workers that search to the deadline.
class LadderGate {
public:
    explicit LadderGate(std::size_t workers) : running_(workers) {}
    // The worker has ended, or has reached its ladder.
    void leave();
    // Waits until no other worker runs (or the deadline passes, or some tier
    // has accepted). True when the wait ended normally.
    bool wait_others(const std::atomic<std::uint64_t>& best_rank, Deadline deadline);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t running_;
};

// Input of one tier worker; everything is read-only except best_rank,
// results and gate.
struct TierSearchInput {
    std::uint64_t tier = 0;             // number within the index
    double narrowest_fov_deg = 0;       // smallest fov_deg over all tiers
    std::uint64_t rank = 0;             // 0 = most preferred
    double width = 0, height = 0;
    double diagonal = 0;
    const index_format::StarIndex* index = nullptr;
    const SolveParams* params = nullptr;  // scale defaults applied
    std::atomic<std::uint64_t>* best_rank = nullptr;
    std::span<const detect::DetectedStar> stars;  // brightest first
    const VerifyParams* verify = nullptr;
    SharedResults* results = nullptr;
    const PositionHint* hint = nullptr;
    Deadline deadline;
    LadderGate* gate = nullptr;
    // With a position hint, the radius (rad) about it within which the
    // tier's patterns are searched in place of all of them (see
    // hinted_patterns); negative: all of them.
    double near_hint_rad = -1.0;
    const std::atomic<std::uint64_t>* settled_rank = nullptr;  // see should_bail
    bool pass_ladder = true;  // false: the narrowest tier ends after its first passes
};

// The patterns of a narrow tier that a solve with a position hint can
// accept: those whose first star lies within `radius_rad` of `direction`
// (a unit vector), arranged as a kd-tree of their own. A hinted hypothesis
// puts the frame centre within the hint's radius plus half the field, so
// a radius of the hint's plus the largest field leaves every pattern that
// could pass the hint's test.
std::vector<index_format::PatternRecord> hinted_patterns(const index_format::TierBlocks& tier, const Vec3& direction,
                                                         double radius_rad);

// The body of one tier worker: first passes, the pass ladder on the
// narrowest tier, then the closing stage of wide tiers. Publishes at most
// one result.
void search_tier(const TierSearchInput& input);

// Whether a tier of `fov_deg` runs the pass ladder: it is the narrowest tier
// of the index, within 1 %.
inline bool runs_pass_ladder(double fov_deg, double narrowest_fov_deg) { return narrowest_fov_deg * 1.01 >= fov_deg; }

// Stars the tier workers search with: finite, inside the frame (2 px margin),
// no two closer than 3 px, spatially balanced (a filled centre, at most about
// 24 per cell of a 6 x 4 grid), at most 640, brightest first.
std::vector<detect::DetectedStar> select_stars(std::span<const detect::DetectedStar> stars,
                                               std::size_t width, std::size_t height);

// Diagonal field of view in degrees of a scale (arcsec/px) over diagonal d px.
double diagonal_fov_deg(double scale_arcsec_px, double diagonal_px);

// The tiers worth searching, in index order, and the rank of each (0 = most
// preferred), for the scale bounds (arcsec/px, 0 or less = unset; defaults
// already applied) of a frame with diagonal d px.
struct TierPlan {
    std::vector<std::uint64_t> tiers;
    std::vector<std::uint64_t> ranks;
    std::optional<double> seed_fov_deg;
};
TierPlan plan_tiers(const index_format::StarIndex& index, double scale_min, double scale_max,
                    double diagonal, bool exclusive);

// Match gate in pixels of a frame with diagonal d px found at a bin factor.
double gate_px(double diagonal, std::size_t bin_factor);

// Fits the radial terms of a narrow TAN solution (no fisheye, cylinder or
// model SIP, a field below kWideFieldDeg) again on denser pairs: every
// detection paired, mutually nearest within `gate` pixels, with the deep
// tier's stars through the base model (the verification held only the
// brightest). A TAN fit of those pairs and fit_radial's hold-out tests
// decide the terms; the solution takes the new TAN part and terms (and drops
// its residual warp) unless neither model has terms, or the pairs are no
// more than the solution's matches.
void refit_narrow_radial(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                         Solution& solution, double gate, double years);

// The match figures of a TAN model with radial terms (no SIP, warp, fisheye
// or cylinder) over the whole frame: the detections paired, mutually nearest
// within `gate` pixels, with the deep tier's stars through the model, as
// the dense radial refit pairs them; RMS of those pairs in arcseconds (0
// without pairs). What the refit reports for the model it ships.
struct DenseCount {
    std::uint64_t n_matches = 0;
    double rms_arcsec = 0;
};
DenseCount count_dense_matches(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                               const Solution& solution, double gate, double years);

// ---- Wide fields ----


// Decides whether a hypothesis formed from one patch of a wide frame is a
// solution: a TAN fit of the five pairs predicts around the patch centre
// `patch_centre`, then the circle of predictions widens in five steps until
// it covers the frame. `tangent` is the estimated field direction. Returns
// the result without rank and fov_deg, or none; `stage` holds the stage
// reached, where a rejection happened.
std::optional<TierResult> check_tan_hypothesis(const index_format::TierBlocks& tier,
                                               const Hypothesis& hypothesis, const Vec3& tangent,
                                               const Pixel& patch_centre, double width, double height,
                                               double years,
                                               std::span<const detect::DetectedStar> detections,
                                               const VerifyParams& verify, const PositionHint& hint,
                                               std::uint8_t& stage);

// Whether a TAN model found from a patch hypothesis other than through the
// TAN check (the UW rescue's) passes that check's field and closing tests:
// a half-diagonal angle within [0.017, 1.31] rad, and over the check's
// catalogue stars of the field, paired at its match width over the whole
// frame, an RMS of at most 2.2 match widths and a score with the five
// asterism detections `pattern` of at least -25.
bool tan_model_closes(const index_format::TierBlocks& tier, const fitwcs::TanFrame& model, double width,
                      double height, double years, std::span<const detect::DetectedStar> detections,
                      const VerifyParams& verify, const std::array<std::uint64_t, 5>& pattern);

// What the UW patch search reads of its tier worker.
struct PatchSearchContext {
    std::span<const detect::DetectedStar> stars;  // brightest first
    double width = 0, height = 0;
    double diagonal = 0;
    const VerifyParams* verify = nullptr;
    const PositionHint* hint = nullptr;
    std::uint64_t rank = 0;
    const std::atomic<std::uint64_t>* best_rank = nullptr;
    bool exclusive = false;
    Deadline deadline{};
    const std::atomic<std::uint64_t>* settled_rank = nullptr;  // see should_bail
};

// Outcome of the UW patch search; an accepted one carries its lens family
// (0 gnomonic, 1 equidistant fisheye), half-angle and patch.
struct PatchSearchOutcome {
    enum class Kind { Accepted, Bailed, Exhausted };
    Kind kind = Kind::Exhausted;
    std::optional<TierResult> result;
    int family = 0;
    double half_angle_deg = 0;
    int patch = 0;
};

// The third stage of a wide tier's worker: assumed lenses and patches of the
// frame, asterisms of each patch mapped into its tangent plane and looked up
// in the tier's patterns, survivors handed to the TAN or fisheye check.
PatchSearchOutcome search_patches(const index_format::TierBlocks& tier, const PatchSearchContext& ctx,
                                  double years, float code_tol, double fov_deg, SearchStats& stats);

// One patch of the UW search under one assumed lens.
struct PatchFrame {
    int family = 0;    // 0 gnomonic, 1 equidistant fisheye
    double k = 0;      // lens factor, tangent units or radians per pixel
    Pixel centre{};    // frame centre, pixels
    Pixel p{};         // patch centre, pixels
    Vec3 c{0, 0, 1};   // ray of the patch centre
    Vec3 e{1, 0, 0};   // east of the patch plane
    Vec3 n{0, 1, 0};   // north of the patch plane

    // Frame of the patch centred at p under the given lens.
    static PatchFrame make(int family, double k, const Pixel& centre, const Pixel& p);
    // Ray of a pixel through the lens (unit vector, optical axis (0, 0, 1)).
    Vec3 ray(const Pixel& pixel) const;
};

// A detected star in the tangent plane of a patch; none behind it.
std::optional<std::array<double, 2>> patch_point(const PatchFrame& patch, const Pixel& star);

// ---- The accepted-model guide ----

// Whether a worse-ranked tier's accepted model admits the five detections
// of an asterism (the pattern screen), and the stop test of a lookup pass.
bool guide_admits(const AcceptedModelGuide& g, std::span<const detect::DetectedStar> stars,
                  const std::array<std::uint64_t, 5>& asterism);
bool pass_should_stop(const LookupContext& ctx, const PassParams& pass, AcceptedModelGuide& guide);

}  // namespace sorvenna::solver
