// The refinement runs: stars and catalogue cone, capture on wide fields, the
// pass ladder with shrinking gates, the edge flood of grow mode, held-out
// acceptance, and the competition of a grow-mode run on wide TAN fields.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "advanced.hpp"
#include "models/fitwcs.hpp"
#include "models/lookup.hpp"
#include "common/numeric.hpp"
#include "stars/psf.hpp"
#include "models/warp.hpp"

namespace sorvenna::advanced {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kRadPerArcsec = 4.84813681109536e-6;
constexpr double kRadToDeg = 57.29577951308232;
constexpr std::size_t kMinStars = 40;
constexpr std::size_t kMinCatalog = 40;
constexpr std::size_t kMinPairs = 20;
// Share of the catalogue used in each pass. The list is sorted by brightness, so early passes
// match only the brighter stars.
constexpr double kFractions[8] = {0.5, 0.7, 0.85, 1, 1, 1, 1, 1};
constexpr double kWideFieldDeg = 40;

bool lens_debug() { return std::getenv("SORVENNA_DEBUG_LENS") != nullptr; }

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double diagonal_fov_deg(const solver::Solution& s) {
    // Diagonal in pixels times the scale, without projection effects: 6000 x 4000 px at 30 arcsec
    // per pixel gives about 60 degrees.
    const double w = double(s.width), h = double(s.height);
    return std::sqrt(w * w + h * h) * s.scale_arcsec_px / 3600.0;
}

// RMS of a list; NaN when empty.
double rms(std::span<const double> v) {
    if (v.empty()) return kNaN;
    double sum = 0;
    for (const double x : v) sum += x * x;
    return std::sqrt(sum / double(v.size()));
}

// Element n/2 of the finite values in ascending order; NaN when none.
double median(std::span<const double> v) {
    std::vector<double> f;
    for (const double x : v)
        if (std::isfinite(x)) f.push_back(x);
    if (f.empty()) return kNaN;
    std::sort(f.begin(), f.end());
    // For an even count this is the upper of the two middle values, not their mean.
    return f[f.size() / 2];
}

// "x,y,ra_deg,dec_deg" and one line per pair, written in one piece; a failed
// write is ignored.
void write_pairs_file(const char* path, const Pairs& pairs) {
    std::string text = "x,y,ra_deg,dec_deg\n";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const Vec3& v = pairs.stars[i];
        const auto [ra, dec] = numeric::vec_to_radec(v[0], v[1], v[2]);
        text += fmt::format("{:.4f},{:.4f},{:.10f},{:.10f}\n", pairs.pixels[i][0], pairs.pixels[i][1], ra * kRadToDeg,
                            dec * kRadToDeg);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), std::streamsize(text.size()));
}

// The catalogue cone around the frame from the widest tier, brightest first,
// cut to its cap; unit vectors.
std::vector<Vec3> catalogue_cone(const index_format::StarIndex& index, const solver::Solution& s, double epoch,
                                 std::size_t n_stars) {
    const double w = double(s.width), h = double(s.height);
    Pixel c{w / 2, h / 2};
    if (!s.fisheye) {
        const double xr = s.crpix[0], yr = s.crpix[1];
        // The cone is moved to the reference pixel if that lies more than 8 percent of a side from
        // the middle, but not more than a quarter frame outside the image. For a width of 6000 px
        // these limits are 480 px and 1500 px.
        const bool off = std::fabs(xr - w / 2) > 0.08 * w || std::fabs(yr - h / 2) > 0.08 * h;
        const bool near = xr >= -0.25 * w && xr <= 1.25 * w && yr >= -0.25 * h && yr <= 1.25 * h;
        if (off && near) c = {xr, yr};
    }
    const auto cd = s.pixel_to_sky_base(c[0], c[1]);
    const Vec3 centre = numeric::radec_deg_to_vec(cd[0], cd[1]);
    double rad_per_px;
    if (s.fisheye) {
        const auto o = s.pixel_to_sky_base(0, 0);
        // For a fisheye the scale comes from the angle between centre and corner, divided by half
        // the diagonal. That is why run_once does not ask a fisheye for a pixel scale.
        rad_per_px = 2 * numeric::angle_between(centre, numeric::radec_deg_to_vec(o[0], o[1])) /
                     std::sqrt(w * w + h * h);
    } else {
        rad_per_px = s.scale_arcsec_px * kRadPerArcsec;
    }
    double far = 0;
    for (const Pixel corner : {Pixel{0, 0}, Pixel{w, 0}, Pixel{0, h}, Pixel{w, h}})
        far = std::max(far, std::hypot(corner[0] - c[0], corner[1] - c[1]));
    // The margin is 25 percent plus 0.04 rad, about 2.3 degrees. A farthest corner at 3606 px with
    // 30 arcsec per pixel gives 0.524 rad, widened to 0.696 rad. Pi already covers the whole sky.
    const double radius = std::min(far * rad_per_px * 1.25 + 0.04, std::numbers::pi);
    // Has to come before the next line, where a count of zero minus one would wrap around.
    if (index.tier_count() == 0) return {};
    const auto blocks = index_format::IndexTier::blocks(index, index.tier_count() - 1);
    // Without a positive epoch on both sides the time difference passed on is zero.
    const double years = epoch > 0 && blocks.epoch > 0 ? epoch - blocks.epoch : 0;
    std::vector<index_format::CatalogHit> hits;
    index_format::IndexTier::cone_stars(blocks, centre, radius, years, hits);
    if (hits.size() < kMinCatalog) return {};
    // The order matters beyond the cut below: pass_ladder takes leading parts of this list, and
    // both capture and grow fill their caps from its front. Equal magnitudes keep the order of the
    // hits.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.mag < b.mag; });
    // Four catalogue stars per detection within fixed limits: 300 detections give 2000, 1000 give
    // 4000 and 10000 give 32000.
    const std::size_t cap = std::min<std::size_t>(std::max<std::size_t>(4 * n_stars, 2000), 32000);
    if (hits.size() > cap) hits.resize(cap);
    std::vector<Vec3> out;
    out.reserve(hits.size());
    for (const auto& hit : hits) out.push_back({hit.x, hit.y, hit.z});
    return out;
}

// The match-and-refit passes with a shrinking gate; the pairs of the last
// pass whose refit succeeded.
Pairs pass_ladder(solver::Solution& s, std::span<const Vec3> catalog, std::span<const Pixel> stars, double gate,
                  bool grow_used, Clock::time_point start, double budget_ms, AdvancedReport& report) {
    // Assigned only after a successful refit, so each early exit returns the pairs of the last
    // completed pass, or none.
    Pairs current;
    double prev_sigma = kInf;
    // At least 1, because pass_converged divides by it.
    double prev_pairs = double(std::max<std::uint64_t>(s.n_matches, 1));
    bool prev_converged = false;
    const std::size_t N = catalog.size();
    for (std::size_t i = 0; i < 8; ++i) {
        // The budget is checked between passes only, so a pass that has begun runs to its end.
        if (elapsed_ms(start) > budget_ms) break;
        const std::size_t n_i = std::min(N, std::size_t(std::ceil(kFractions[i] * double(N))));
        const auto proj = project_catalog(s, catalog.first(n_i));
        std::vector<warp::Point> pred;
        // Unusable stars are skipped, so positions in pred no longer equal catalogue indices; this
        // list maps them back.
        std::vector<std::size_t> pred_star;
        for (std::size_t k = 0; k < n_i; ++k)
            if (proj[k].usable) {
                pred.push_back({proj[k].x, proj[k].y});
                pred_star.push_back(k);
            }
        auto matched = warp::mutual_nearest(pred, stars, gate);
        if (matched.size() < kMinPairs) break;
        // After the grow path, matches must also agree with their neighbours to 1.5 px before they
        // may influence the refit.
        if (grow_used) {
            std::vector<Pixel> pos, off;
            for (const auto& [a, b] : matched) {
                pos.push_back(pred[a]);
                off.push_back({stars[b][0] - pred[a][0], stars[b][1] - pred[a][1]});
            }
            const auto keep = coherent_pairs(pos, off, 1.5);
            if (keep.size() < kMinPairs) break;
            decltype(matched) kept;
            for (const std::size_t k : keep) kept.push_back(matched[k]);
            matched = std::move(kept);
        }
        Pairs pairs;
        for (const auto& [a, b] : matched) {
            pairs.pixels.push_back(stars[b]);
            pairs.stars.push_back(catalog[pred_star[a]]);
        }
        // This refit changes the caller's solution directly. The next pass projects through the
        // result, which is what makes the narrower gate usable.
        if (!refit(s, pairs.pixels, pairs.stars, grow_used, true)) break;
        const double sigma = robust_sigma(pair_residuals(s, pairs.pixels, pairs.stars));
        report.passes.push_back({i, gate, n_i, pairs.size(), sigma});
        const double np = double(pairs.size());
        current = std::move(pairs);
        const bool converged = pass_converged(prev_sigma, sigma, prev_pairs, np);
        // Two converged passes in a row are needed, since one may stall by chance while the
        // catalogue share is still rising. The first pass has an infinite previous sigma and never
        // converges, so the third is the earliest to stop here.
        if (converged && prev_converged) break;
        prev_converged = converged;
        // The gate can only shrink, and not below 1 px when it started above that. From 10 px, a
        // sigma of 1.2 gives 3 px and a sigma of 0.2 gives 1 px.
        gate = std::min(gate, std::max(1.0, 2.5 * sigma));
        prev_sigma = sigma;
        prev_pairs = np;
    }
    return current;
}

// Edge flood of grow mode: at most four grows in edge mode that add pairs.
void edge_flood(solver::Solution& s, std::span<const Vec3> catalog, std::span<const Pixel> stars, Pairs& current,
                Clock::time_point start, double budget_ms) {
    for (int it = 0; it < 4; ++it) {
        if (elapsed_ms(start) >= budget_ms) return;
        auto flood = grow_pairs(s, catalog, stars, true);
        // A flood must bring strictly more pairs than there are now, otherwise the current model
        // and pairs stay.
        if (!flood || flood->pairs.size() <= current.size()) return;
        solver::Solution copy = s.clone();
        if (!refit(copy, flood->pairs.pixels, flood->pairs.stars, true, true)) return;
        if (lens_debug())
            fmt::print(stderr, "grow: edge flood {} -> {} pairs\n", current.size(), flood->pairs.size());
        // Model and pairs are replaced together and only after a successful refit, so the pairs
        // always belong to the model they were fitted with.
        s = std::move(copy);
        current = std::move(flood->pairs);
    }
}

// Early outcome: E restored, the note.
AdvancedReport early(AdvancedReport report, Clock::time_point start, solver::Solution& s, const solver::Solution& E,
                     const char* note) {
    report.n_matches = E.n_matches;
    return keep_entry(std::move(report), start, s, E, note);
}

// How far apart two models put the frame's corners: the largest distance
// between a corner and the pixel the second model gives the sky the first
// puts there; infinity when a corner has no pixel in the second.
double corner_spread(const solver::Solution& a, const solver::Solution& b) {
    const double w = double(a.width), h = double(a.height);
    double worst = 0;
    for (const Pixel c : {Pixel{0, 0}, Pixel{w - 1, 0}, Pixel{0, h - 1}, Pixel{w - 1, h - 1}}) {
        const auto sky = a.pixel_to_sky(c[0], c[1]);
        const auto p = b.sky_to_pixel(sky[0], sky[1]);
        const double d = p ? std::hypot((*p)[0] - c[0], (*p)[1] - c[1]) : kInf;
        // A NaN distance is turned into infinity, because std::max would otherwise pass over it
        // and the corner would look harmless.
        worst = std::max(worst, std::isfinite(d) ? d : kInf);
    }
    return worst;
}

// The export error of a solution whose export SIP was just fitted; plain
// TAN cards follow a model without distortion exactly.
double fitted_export_error_px(const solver::Solution& s) {
    if (s.fisheye || s.cylinder) return 0;
    if (s.export_sip) return s.export_sip_rms_px;
    const bool distorted = s.k1 != 0 || s.k2 != 0 || s.k3 != 0 || s.sip || s.warp;
    // A distorted model without an export SIP has cards that cannot describe it, so its error
    // counts as infinite. The caller must have run sample_control_grid and fit_export_sip on this
    // solution before.
    return distorted ? kInf : 0;
}

// Shipped figures of a kept entry after the final pairs were measured.
void entry_figures(AdvancedReport& r, const solver::Solution& E) {
    // If the entry could not be measured on the final pairs, the shipped figures are left as they
    // are.
    if (std::isfinite(r.entry_rms_px)) {
        r.shipped_rms_px = r.entry_rms_px;
        r.shipped_rms_arcsec = r.entry_rms_px * E.scale_arcsec_px;
    }
}

// One run; a competing run (grow mode beside a standard result) ends as
// soon as it cannot replace that result: only a run whose capture took the
// grow path can.
AdvancedReport run_once(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                        const image::LumaImage* plane, solver::Solution& solution, double epoch, double budget_s,
                        bool grow, bool competing) {
    const auto start = Clock::now();
    const double budget_ms = budget_s * 1000.0;
    // Taken before anything below changes the solution. It is what keep_entry restores, and also
    // the model the refined one is measured against.
    const solver::Solution E = solution.clone();
    AdvancedReport report;
    report.selected = "entry";
    report.n_matches = E.n_matches;
    // NaN stands for not measured, and stays in the report when a run ends early.
    report.shipped_rms_px = report.shipped_rms_arcsec = kNaN;
    report.holdout_rms_px = report.holdout_rms_arcsec = report.holdout_p90_px = report.holdout_max_px = kNaN;
    report.entry_rms_px = kNaN;
    report.supported_radius_px = report.corner_spread_px = kNaN;

    std::vector<detect::DetectedStar> use(stars.begin(), stars.end());
    if (plane) {
        auto refined = psf::refine_centroids(*plane, stars);
        report.centroids = psf::centroid_summary(refined.counts);
        // Refined centroids replace the raw ones only if at least 40 were refined; otherwise the
        // original detections are used unchanged.
        if (refined.counts.refined >= kMinStars) use = std::move(refined.stars);
    }
    if (use.size() < kMinStars) return early(std::move(report), start, solution, E, kNoteTooFewDetections);
    if (!solution.fisheye && solution.scale_arcsec_px < 1e-6)
        return early(std::move(report), start, solution, E, kNoteNoScale);
    const auto catalog = catalogue_cone(index, solution, epoch, use.size());
    if (catalog.size() < kMinCatalog) return early(std::move(report), start, solution, E, kNoteShallowIndex);

    std::vector<Pixel> pos;
    pos.reserve(use.size());
    for (const auto& d : use) pos.push_back({d.x, d.y});

    double gate = 10;
    // Two and a half times the entry RMS in pixels, within 8 to 60. At 30 arcsec per pixel, an RMS
    // of 60 arcsec gives 5 px, raised to 8, and 240 arcsec gives 20 px. Without a usable scale the
    // gate stays at 10 px.
    if (solution.scale_arcsec_px > 1e-9)
        gate = std::min(std::max(2.5 * solution.rms_arcsec / solution.scale_arcsec_px, 8.0), 60.0);

    bool grow_used = false;
    if (!solution.fisheye && !solution.cylinder && diagonal_fov_deg(solution) >= kWideFieldDeg) {
        // Capture may already refit the solution. Its pairs are not carried further: the ladder
        // matches afresh from the corrected model with the gate that capture returns.
        Capture cap = capture_regions(solution, catalog, pos, grow, gate);
        report.capture = cap.summary;
        grow_used = cap.grow_used;
        gate = cap.gate_px;
    }
    // Stopping here saves the ladder and the validation. The entry must still be restored, because
    // capture may have changed the solution.
    if (competing && !grow_used) {
        if (lens_debug()) fmt::print(stderr, "compete: grow-path run stops, its capture kept the capture pairs\n");
        return early(std::move(report), start, solution, E, kNoteGrowPathNotTaken);
    }

    Pairs final_pairs = pass_ladder(solution, catalog, pos, gate, grow_used, start, budget_ms, report);
    if (grow_used) edge_flood(solution, catalog, pos, final_pairs, start, budget_ms);
    // The file is written before the count is checked, so a set too small to continue can be
    // inspected too.
    if (const char* path = std::getenv("SORVENNA_PAIRS_OUT"); path && *path) write_pairs_file(path, final_pairs);
    if (final_pairs.size() < kMinPairs) return early(std::move(report), start, solution, E, kNoteTooFewMatches);

    const auto in_sample = pair_residuals(solution, final_pairs.pixels, final_pairs.stars);
    if (lens_debug())
        fmt::print(stderr,
                   "final: {} pairs, in-sample rms {:.3f} median {:.3f}, warp {}, k {:.4f} {:.4f} {:.4f} crpix {:.1f} "
                   "{:.1f}\n",
                   final_pairs.size(), rms(in_sample), median(in_sample), solution.warp.has_value(), solution.k1,
                   solution.k2, solution.k3, solution.crpix[0], solution.crpix[1]);
    // The entry is measured on the same pairs as the refined model, which makes the two figures
    // comparable.
    report.entry_rms_px = rms(pair_residuals(E, final_pairs.pixels, final_pairs.stars));

    const Holdout ho = holdout_check(final_pairs, solution, E, grow_used);
    report.holdout_rms_px = ho.rms_px;
    report.holdout_rms_arcsec = ho.rms_px * solution.scale_arcsec_px;
    report.holdout_p90_px = ho.p90_px;
    report.holdout_max_px = ho.max_px;
    report.n_holdout = ho.n;
    report.n_holdout_unsupported = ho.unsupported;
    report.n_matches = final_pairs.size();
    report.supported_radius_px = supported_radius(final_pairs.pixels, double(E.width), double(E.height));
    report.corner_spread_px = corner_spread(solution, E);

    if (!holdout_accepts(ho)) {
        // Must run before the report is moved into keep_entry.
        entry_figures(report, E);
        report = keep_entry(std::move(report), start, solution, E, kNoteNotGeneralised);
        // These two lines follow keep_entry because it restores the entry solution and would
        // overwrite them.
        solution.n_matches = final_pairs.size();
        solution.rms_arcsec = report.shipped_rms_arcsec;
        return report;
    }
    solution.n_matches = final_pairs.size();
    // The solution carries the RMS of the fitted pairs, while the report ships the held-out RMS,
    // which the fit did not see.
    solution.rms_arcsec = rms(in_sample) * solution.scale_arcsec_px;
    report.shipped_rms_px = ho.rms_px;
    report.shipped_rms_arcsec = ho.rms_px * solution.scale_arcsec_px;
    solution.sample_control_grid();
    solution.fit_export_sip();
    // What ships is the cards: a refined model that its export SIP cannot
    // follow is judged through that export, beside the entry's own.
    if (const double refined_export = fitted_export_error_px(solution);
        !export_keeps_gain(ho.rms_px, refined_export, ho.entry_rms_px, 0)) {
        const double entry_export = export_error_px(E);
        if (!export_keeps_gain(ho.rms_px, refined_export, ho.entry_rms_px, entry_export)) {
            auto follows = [](double px) {
                return std::isfinite(px) ? fmt::format("to {:.2f} px RMS", px) : std::string("nowhere");
            };
            entry_figures(report, E);
            return keep_entry(std::move(report), start, solution, E,
                              fmt::format("kept entry model: refined failed the sanity gate (its export SIP "
                                          "follows it {}, the entry's {})",
                                          follows(refined_export), follows(entry_export)));
        }
    }
    // A refitted lens gets the cards of its own law, never the entry's.
    if (solution.fisheye)
        solution.cards = fitwcs::fisheye_wcs_cards(*solution.fisheye);
    else
        solution.cards = fitwcs::wcs_cards(solution.tan_frame(), solution);
    // Built only after the model has been accepted against the entry; the sanity check then runs
    // on the completed solution and can still bring the entry back.
    lookup::build_distortion_lookup(solution);
    if (const auto sane = solution.sanity_check(); !sane) {
        entry_figures(report, E);
        return keep_entry(std::move(report), start, solution, E,
                          fmt::format("kept entry model: refined failed the sanity gate ({})", sane.error()));
    }
    report.selected = "refined";
    report.note.clear();
    report.elapsed_ms = elapsed_ms(start);
    return report;
}

}  // namespace

double supported_radius(std::span<const Pixel> pixels, double w, double h) {
    // Farthest pair from the frame centre in each quadrant. The smallest of the four is returned,
    // so reaches of 3400, 3300, 3500 and 1200 px give 1200, and one empty quadrant gives 0.
    std::array<double, 4> far{0, 0, 0, 0};
    for (const Pixel& p : pixels) {
        const double dx = p[0] - w / 2, dy = p[1] - h / 2;
        const double r = std::hypot(dx, dy);
        if (!std::isfinite(r)) continue;
        // Left or right chooses 0 or 1, and the lower half of the pixel rows adds nothing while
        // the upper half adds 2. Points on a centre line count to the higher side.
        double& q = far[(dx < 0 ? 0 : 1) + (dy < 0 ? 0 : 2)];
        q = std::max(q, r);
    }
    return *std::min_element(far.begin(), far.end());
}

bool corners_unsupported(double supported_radius_px, double w, double h) {
    // The limit is 90 percent of half the diagonal, 3245 px for a 6000 x 4000 frame. A radius that
    // was not measured is NaN and gives false.
    return std::isfinite(supported_radius_px) && supported_radius_px < 0.9 * 0.5 * std::hypot(w, h);
}

AdvancedReport refine_once(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                           const image::LumaImage* plane, solver::Solution& solution, double epoch, double budget_s,
                           bool grow) {
    return run_once(index, stars, plane, solution, epoch, budget_s, grow, false);
}

double export_error_px(const solver::Solution& solution) {
    // Works on a copy, so asking for the error leaves the caller's grid and SIP untouched.
    solver::Solution copy = solution.clone();
    copy.sample_control_grid();
    copy.fit_export_sip();
    return fitted_export_error_px(copy);
}

bool pass_converged(double previous_sigma, double sigma, double previous_pairs, double pairs) {
    // Sigma must improve by less than 3 percent and the pair count grow by less than 5: from 1.00
    // to 0.98 px and from 1000 to 1040 pairs is converged. A worse sigma or a loss of pairs counts
    // as converged too.
    return std::isfinite(previous_sigma) && (previous_sigma - sigma) / previous_sigma < 0.03 &&
           (pairs - previous_pairs) / previous_pairs < 0.05;
}

bool competition_runs(const solver::Solution& E0, const AdvancedReport& R1) {
    // The second run starts only on wide plain frames, and not when the first has already gone
    // through the grow path.
    if (E0.fisheye || E0.cylinder || diagonal_fov_deg(E0) < kWideFieldDeg || R1.capture.starts_with("grow"))
        return false;
    const double e = R1.selected == "refined" ? R1.holdout_rms_px : R1.shipped_rms_px;
    // A standard result of 0.6 px or better is good enough to skip the second run. An error that
    // is not finite does start it.
    return !(std::isfinite(e) && e <= 0.6);
}

bool grow_path_wins(const AdvancedReport& R1, const AdvancedReport& R2, std::uint64_t g, std::uint64_t h) {
    if (!R2.capture.starts_with("grow")) return false;
    // Many more tight matches can win against a lower held-out error: with 100 for the standard
    // result, the grow path needs more than 130.
    const bool strong = R2.selected == "refined" && double(h) > 1.2 * double(g) + 10;
    // A run that kept the entry gets infinity and is not strong either, so only a refined grow
    // result can win.
    const double t = R2.selected == "refined" ? R2.holdout_rms_px : kInf;
    const double u = R1.selected == "refined" ? R1.holdout_rms_px : kInf;
    const double v = std::fmin(u, R1.shipped_rms_px);  // a NaN operand is ignored
    return t < v || strong;
}

AdvancedReport refine(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                      const image::LumaImage* plane, solver::Solution& solution, double epoch, double budget_s) {
    // Saved before the first run changes the solution, so that both runs start from the same
    // entry.
    const solver::Solution E0 = solution.clone();
    AdvancedReport R1 = refine_once(index, stars, plane, solution, epoch, budget_s, false);
    if (!competition_runs(E0, R1)) return R1;

    solver::Solution S1 = E0.clone();
    // The competing run works on its own solution and leaves the standard result in place. It
    // receives the full time budget again, so both runs together may take twice that.
    AdvancedReport R2 = run_once(index, stars, plane, S1, epoch, budget_s, true, true);
    // Both solutions are counted by the same function over the same detections, independent of the
    // pairs each run ended with.
    const auto g = tight_matches(index, stars, solution, epoch);
    const auto h = tight_matches(index, stars, S1, epoch);
    if (lens_debug()) {
        fmt::print(stderr, "compete: tight matches standard {} grow-path {}\n", g, h);
        fmt::print(stderr, "compete: standard {} ho {:.3f} shipped {:.3f} | grow-path {} {} ho {:.3f} n {}\n",
                   R1.selected, R1.holdout_rms_px, R1.shipped_rms_px, R2.selected, R2.capture, R2.holdout_rms_px,
                   R2.n_matches);
    }
    if (grow_path_wins(R1, R2, g, h)) {
        // The winner's cards must follow it as well: both results are read
        // through their export SIPs before the grow path replaces the
        // standard one.
        const double standard_export = export_error_px(solution);
        const double grow_export = export_error_px(S1);
        const double u = R1.selected == "refined" ? R1.holdout_rms_px : kInf;
        // The same yardstick as in grow_path_wins, now joined with the export error of each side.
        const double v = std::fmin(u, R1.shipped_rms_px);
        if (lens_debug())
            fmt::print(stderr, "compete: export SIP standard {:.3f} px grow-path {:.3f} px\n", standard_export,
                       grow_export);
        // Winning on matches or held-out error is not enough: if the export takes the gain away,
        // the standard solution and its report are returned together.
        if (export_keeps_gain(R2.holdout_rms_px, grow_export, v, standard_export)) {
            solution = std::move(S1);
            return R2;
        }
    }
    return R1;
}

}  // namespace sorvenna::advanced
