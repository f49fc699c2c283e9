// The arch solver's driver: band search and detection, the shared
// catalogue, the two model families under the time budget, and the finish
// of the winner.
#include "arch_solve/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string_view>
#include <unordered_map>

#include "arch_solve.hpp"
#include "arch_solve/band.hpp"
#include "arch_solve/crossval.hpp"
#include "arch_solve/cylinder_family.hpp"
#include "arch_solve/fisheye_family.hpp"
#include "common/numeric.hpp"
#include "common/platform.hpp"

namespace sorvenna::arch_solve {

namespace {

constexpr double kDeg = std::numbers::pi / 180;
// Compared with the dot product of two unit vectors: a product at or above this cosine means the
// stars are at most 0.05 degrees apart.
constexpr double kSameStar = 0.9999996192282494;  // cos 0.05 degrees

// The x axis points to RA 0, Dec 0 and the z axis to Dec +90, so RA 90, Dec 0 gives about (0, 1,
// 0). The result has unit length, which the dot product test for repeats relies on.
Vec3 radec_vector(double ra_deg, double dec_deg) {
    const double ra = ra_deg * kDeg, dec = dec_deg * kDeg;
    return {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
}

// A hit at RA, Dec and magnitude all exactly 0: a placeholder record.
bool placeholder(const index_format::CatalogHit& h) {
    // The magnitude is tested first, so a hit with any other magnitude, NaN included, is kept
    // whatever its position.
    if (h.mag != 0) return false;
    double ra = std::atan2(h.y, h.x);
    if (ra < 0) ra += 2 * std::numbers::pi;
    const double len = std::sqrt(h.x * h.x + h.y * h.y + h.z * h.z);
    // A zero vector has no direction and gets Dec 0, so together with magnitude 0 it counts as a
    // placeholder too. The clamp keeps a quotient rounded just past 1 from turning asin into NaN.
    const double dec = len > 0 ? std::asin(std::clamp(h.z / len, -1.0, 1.0)) : 0.0;
    return ra == 0 && dec == 0;
}

// The shift applies only when both epochs are known, that is above zero: 2024.5 against a tier of
// 2016 gives 8.5 years, and an epoch of 0 on either side leaves the stars unmoved.
double proper_motion_years(double epoch, double tier_epoch) {
    return epoch > 0 && tier_epoch > 0 ? epoch - tier_epoch : 0.0;
}

// Order is kept, so point k belongs to star k; the finish stage receives both lists and depends on
// that pairing.
std::vector<Point> positions(std::span<const detect::DetectedStar> stars) {
    std::vector<Point> out;
    out.reserve(stars.size());
    for (const auto& s : stars) out.push_back({s.x, s.y});
    return out;
}

}  // namespace

std::string family_debug_line(const char* family, std::uint64_t icp_ok, const std::optional<CvStats>& cv) {
    // NONE can stand beside a nonzero icp_ok: candidates were refined, but none of them gave
    // statistics.
    if (!cv) return fmt::format("[ARCH-{}] icp_ok={} best_cv=NONE\n", family, icp_ok);
    // The fisheye line lines up its statistics with the cylinder one's.
    return fmt::format("[ARCH-{}]{} icp_ok={} best_cv: z_sh={:+.2f} z_min={:+.2f} z_in={:+.2f} ratio={:.2f}x in={}/{:.0f} "
                       "ang={:.2f}deg pass={}\n",
                       family, std::string_view(family) == "FE" ? " " : "", icp_ok, cv->z_sh, cv->z_min, cv->z_in,
                       cv->ratio, cv->in, cv->in_null, cv->ang, cv_passes(*cv) ? "true" : "false");
}

// Every limit must hold at once, and a NaN statistic fails its comparison, so a candidate with an
// undefined value never passes.
bool cv_passes(const CvStats& s) {
    return s.z_sh >= 2.2 && s.z_min >= 1.0 && s.z_in >= 2.2 && s.ratio >= 1.4 && s.in >= 24 && s.ang <= 2.5;
}

double solve_budget_ms(double requested_ms) {
    // NaN is caught first because std::clamp would hand it straight back. Otherwise 3000 becomes
    // 10000, 18000 stays and 60000 becomes 25000.
    if (std::isnan(requested_ms)) return 10000;
    return std::clamp(requested_ms, 10000.0, 25000.0);
}

DetectionPlan plan_detections(std::size_t clean, std::size_t snr, bool skip_fisheye) {
    DetectionPlan p;
    p.use_clean = clean >= 120;
    p.n = p.use_clean ? clean : snr;
    // With the clean list in use n is at least 120, so this can fail only on the snr list, and
    // there only below 20 stars.
    p.go = !(p.n < 20 && snr < 40);
    p.cylinder = p.go && p.n >= 25;
    // The fisheye family works on the snr list even when the clean one is chosen, so its condition
    // looks at snr and not at n. With clean 130 and snr 30 only the cylinder family runs.
    p.fisheye = p.go && snr >= 40 && !skip_fisheye;
    return p;
}

std::vector<BrightStar> bright_list(std::span<const annotations::Annotation> annotations,
                                    std::span<const index_format::CatalogHit> hits) {
    std::vector<BrightStar> out;
    // Annotation stars go in before the hits, so after the stable sort they stand ahead of hits of
    // equal magnitude, and catalogue_stars keeps the first of two repeats.
    for (const auto& a : annotations) {
        if (a.kind != annotations::AnnotationKind::Star) continue;
        if (!std::isfinite(a.ra_deg) || !std::isfinite(a.dec_deg) || !std::isfinite(a.mag)) continue;
        out.push_back({a.mag, radec_vector(a.ra_deg, a.dec_deg)});
    }
    for (const auto& h : hits)
        if (h.mag <= 6.2f && !placeholder(h)) out.push_back({h.mag, {h.x, h.y, h.z}});
    // The count includes the annotation stars. This pass adds the bright hits a second time;
    // catalogue_stars later drops such repeats.
    if (out.size() < 500)
        for (const auto& h : hits)
            if (std::isfinite(h.mag) && !placeholder(h)) out.push_back({h.mag, {h.x, h.y, h.z}});
    // NaN magnitudes were filtered out above; the comparison would not be a valid ordering with
    // them.
    std::stable_sort(out.begin(), out.end(), [](const BrightStar& a, const BrightStar& b) { return a.mag < b.mag; });
    return out;
}

std::vector<BrightStar> catalogue_stars(std::span<const BrightStar> bright) {
    // Kept stars bucketed in cubes of 0.004 (about 0.23 degrees) of the unit
    // vector's coordinates: a repeat lies in one of the 27 cubes around.
    constexpr double kCube = 0.004;
    std::vector<BrightStar> kept;
    // Maps a cube's key to the positions in `kept` of the stars inside it.
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cubes;
    auto key = [](long i, long j, long k) {
        // Cube indices run from -250 to 250, and neighbours reach one further, so adding 1024
        // makes each positive and far below 2^21. The three 21-bit fields therefore cannot
        // overlap, and distinct cubes get distinct keys.
        return (std::uint64_t(i + 1024) << 42) | (std::uint64_t(j + 1024) << 21) | std::uint64_t(k + 1024);
    };
    for (const BrightStar& s : bright) {
        // The input is sorted by magnitude, so the cap cuts off the faintest stars.
        if (kept.size() >= 2400) break;
        // A NaN would pass through the clamp, and converting it to an integer below is undefined.
        if (!std::isfinite(s.v[0]) || !std::isfinite(s.v[1]) || !std::isfinite(s.v[2])) continue;
        const long ci = long(std::floor(std::clamp(s.v[0], -1.0, 1.0) / kCube));
        const long cj = long(std::floor(std::clamp(s.v[1], -1.0, 1.0) / kCube));
        const long ck = long(std::floor(std::clamp(s.v[2], -1.0, 1.0) / kCube));
        bool repeat = false;
        for (long di = -1; di <= 1 && !repeat; ++di)
            for (long dj = -1; dj <= 1 && !repeat; ++dj)
                for (long dk = -1; dk <= 1 && !repeat; ++dk) {
                    const auto it = cubes.find(key(ci + di, cj + dj, ck + dk));
                    if (it == cubes.end()) continue;
                    // Only kept stars are compared. If B is dropped for lying near A, a star C
                    // near B but farther than 0.05 degrees from A still stays.
                    for (std::uint32_t k : it->second)
                        if (numeric::dot(kept[k].v, s.v) >= kSameStar) {
                            repeat = true;
                            break;
                        }
                }
        if (repeat) continue;
        // The index is taken before the push, when the size equals the position the star is about
        // to get.
        cubes[key(ci, cj, ck)].push_back(std::uint32_t(kept.size()));
        kept.push_back(s);
    }
    return kept;
}

std::vector<Vec3> validation_stars(std::span<const BrightStar> catalogue) {
    std::vector<Vec3> bright;
    for (const auto& s : catalogue)
        if (s.mag <= 5.4f) bright.push_back(s.v);
    // Input order is by magnitude, so cutting to 2250 keeps the brightest. With 1399 bright stars
    // the list is instead the first 1800 of the whole catalogue, fainter ones included.
    if (bright.size() >= 1400) {
        if (bright.size() > 2250) bright.resize(2250);
        return bright;
    }
    std::vector<Vec3> out;
    for (std::size_t i = 0; i < std::min<std::size_t>(catalogue.size(), 1800); ++i) out.push_back(catalogue[i].v);
    return out;
}

std::optional<ArchCatalogue> arch_catalogue(const index_format::StarIndex& index, double epoch_jyear,
                                            std::span<const annotations::Annotation> annotations) {
    if (index.tier_count() == 0) return std::nullopt;
    std::size_t tier = 0;
    // Strictly greater, so the first of equally wide tiers stays chosen.
    for (std::size_t k = 1; k < index.tier_count(); ++k)
        if (index.tier(k).fov_deg > index.tier(tier).fov_deg) tier = k;
    std::vector<index_format::CatalogHit> hits;
    // Replaces the contents of `hits` with a whole-sky query: a cone of radius pi covers the
    // sphere whatever its axis. The years are returned so that they always describe the tier
    // queried last.
    auto query = [&](std::size_t t) {
        hits.clear();
        const double years = proper_motion_years(epoch_jyear, index.tier(t).epoch);
        index_format::IndexTier::cone_stars(index_format::IndexTier::blocks(index, t), {1, 0, 0}, std::numbers::pi,
                                            years, hits);
        return years;
    };
    double years = query(tier);
    if (hits.size() < 250) {
        tier = index.tier_count() - 1;
        years = query(tier);
        // The minimum is lower for the second query: 40 to 249 stars are accepted here. Annotation
        // stars do not count towards it, as they are merged afterwards.
        if (hits.size() < 40) return std::nullopt;
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const index_format::CatalogHit& a, const index_format::CatalogHit& b) { return a.mag < b.mag; });
    const auto stars = catalogue_stars(bright_list(annotations, hits));
    ArchCatalogue out;
    out.stars.reserve(stars.size());
    for (const auto& s : stars) out.stars.push_back(s.v);
    // Built from the entries that still carry magnitudes, since `out.stars` holds bare vectors.
    out.validation = validation_stars(stars);
    out.tier = tier;
    out.tier_fov_deg = double(index.tier(tier).fov_deg);
    out.years = years;
    return out;
}

// On a tie the earlier candidate stays, and as the cylinder family runs first, a fisheye candidate
// must beat its z_sh outright.
bool replaces_winner(std::optional<double> best, double z) { return !best || *best < z; }

std::expected<solver::Solution, solver::SolveError> solve(const index_format::StarIndex& index,
                                                          std::span<const float> plane, std::size_t width,
                                                          std::size_t height, const solver::SolveParams& params) {
    const auto none = std::unexpected(solver::SolveError::no_solution());
    if (index.tier_count() == 0) return std::unexpected(solver::SolveError::index_empty());
    if (std::min(width, height) < 500) return none;
    const char* flag = std::getenv("SORVENNA_CYL_DEBUG");
    const bool debug = flag && annotations::is_utf8(flag);
    // The clock starts before band search and detection, so their time counts against the
    // candidate loops' budget.
    const auto start = std::chrono::steady_clock::now();
    double budget = solve_budget_ms(params.timeout_ms) * sorvenna::platform::kOwnBudgetScale;
    // The run's own limit holds the candidate loops too.
    if (params.stop_by != std::chrono::steady_clock::time_point::max())
        budget = std::min(budget, std::chrono::duration<double, std::milli>(params.stop_by - start).count());
    auto elapsed_ms = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    // Candidates come best first, and the first of a family is refined even
    // when the stages before the loop spent the budget (a slow machine):
    // only the run's own limit stops it.
    auto out_of_time = [&](bool first) {
        if (first) return std::chrono::steady_clock::now() >= params.stop_by;
        return elapsed_ms() >= budget;
    };
    const double W = double(width), H = double(height);

    const ArchBand band = find_band(plane, width, height);
    ArchDetections found;
    // Dividing the plane's size by the width checks that all rows are present without a product
    // that could overflow. When the check fails both lists stay empty and the plan below ends the
    // solve.
    if (width >= 64 && height >= 64 && plane.size() / width >= height)
        found = detect_arch_stars(plane, width, height, band.y_sky);
    const DetectionPlan plan = plan_detections(found.clean.size(), found.snr.size(), params.skip_fisheye);
    if (!plan.go) return none;
    const auto catalogue = arch_catalogue(index, params.epoch_jyear, annotations::annotations());
    if (!catalogue) return none;
    // A view into `found`, which must stay alive and unchanged until the finish.
    const std::span<const detect::DetectedStar> chosen = plan.use_clean ? found.clean : found.snr;
    const auto chosen_pts = positions(chosen);
    const auto snr_pts = positions(found.snr);
    // y_sky is a fraction of the height: 0.8 in a frame of 2000 rows puts the horizon at row 1600.
    const double sky_h = band.y_sky * H;
    if (debug) {
        const Point d0 = found.clean.empty() ? Point{-1, -1} : Point{found.clean[0].x, found.clean[0].y};
        const Point s0 = found.snr.empty() ? Point{-1, -1} : Point{found.snr[0].x, found.snr[0].y};
        fmt::print(stderr,
                   "[ARCH] {}x{} mw_sc={:.3f} ap=({:.0f},{:.0f}) drop={:.0f} y_sky={:.2f} clean={} snr={} cv_cat={} "
                   "det0=({:.1f},{:.1f}) snr0=({:.1f},{:.1f})\n",
                   width, height, band.mw_sc, band.apex_x, band.apex_y, band.drop, band.y_sky, found.clean.size(),
                   found.snr.size(), catalogue->validation.size(), d0[0], d0[1], s0[0], s0[1]);
    }

    std::optional<cylinder::CylinderModel> cyl_winner;
    std::optional<fisheye::FisheyeModel> fe_winner;
    // Shared by both families, so their candidates compete on one z_sh scale; at most one of the
    // two winner models is set at a time.
    std::optional<double> winner_z;
    if (plan.cylinder) {
        CylinderScene scene{chosen_pts, catalogue->stars, band, W, H, sky_h, kGalacticFrame};
        const auto candidates = cylinder_candidates(scene, debug);
        std::uint64_t icp_ok = 0;
        std::optional<CvStats> best;
        for (const auto& cand : candidates) {
            // Comparing addresses identifies the first candidate, which works only while the loop
            // variable is a reference into the list.
            if (out_of_time(&cand == &candidates.front())) break;
            const auto refined = refine_cylinder_candidate(cand.model, chosen_pts, catalogue->stars, W, sky_h);
            if (!refined) continue;
            ++icp_ok;
            const auto cv = cross_validate_cylinder(*refined, chosen_pts, catalogue->validation, W, H, sky_h,
                                                    kGalacticFrame);
            if (!cv) continue;
            // Serves the debug line only. The highest z_sh may belong to a candidate that fails
            // another limit, so the line can say pass=false although a lower one became the
            // winner.
            if (!best || best->z_sh < cv->z_sh) best = cv;
            if (cv_passes(*cv) && replaces_winner(winner_z, cv->z_sh)) {
                cyl_winner = refined;
                winner_z = cv->z_sh;
            }
        }
        if (debug) fmt::print(stderr, "{}", family_debug_line("CYL", icp_ok, best));
    }
    if (plan.fisheye) {
        const auto candidates = fisheye_candidates(snr_pts, catalogue->validation, band, W, kGalacticFrame, debug);
        std::uint64_t icp_ok = 0;
        std::optional<CvStats> best;
        for (const auto& cand : candidates) {
            // The clock is not restarted for this family. If the cylinder loop used up the budget,
            // the first fisheye candidate is still tried unless the run's own limit has passed.
            if (out_of_time(&cand == &candidates.front())) break;
            const auto refined = refine_fisheye(cand, kGalacticFrame, catalogue->stars, catalogue->validation,
                                                snr_pts, W, sky_h);
            if (!refined) continue;
            ++icp_ok;
            const auto cv = cross_validate_fisheye(*refined, snr_pts, catalogue->validation, W, sky_h, kGalacticFrame);
            if (!cv) continue;
            if (!best || best->z_sh < cv->z_sh) best = cv;
            if (cv_passes(*cv) && replaces_winner(winner_z, cv->z_sh)) {
                fe_winner = refined;
                // Needed because the finish looks at the cylinder winner first and would otherwise
                // complete the beaten model.
                cyl_winner.reset();
                winner_z = cv->z_sh;
            }
        }
        if (debug) fmt::print(stderr, "{}", family_debug_line("FE", icp_ok, best));
    }

    std::optional<solver::Solution> solution;
    if (cyl_winner) {
        CylinderFinish fin;
        fin.index = &index;
        fin.stars = chosen;
        fin.points = chosen_pts;
        fin.years = catalogue->years;
        fin.tier_fov_deg = catalogue->tier_fov_deg;
        fin.catalogue = catalogue->validation;
        fin.plane = plane;
        fin.width = width;
        fin.height = height;
        fin.debug = debug;
        // The finish may still reject the model. The solve then ends without a solution; no
        // runner-up is tried.
        solution = finish_cylinder(fin, *cyl_winner);
    } else if (fe_winner) {
        solution = finish_fisheye(*fe_winner, found.snr, snr_pts, catalogue->tier_fov_deg, sky_h,
                                  catalogue->validation, plane, width, height, debug);
    }
    const double ms = elapsed_ms();
    if (!solution) {
        if (debug) fmt::print(stderr, "[ARCH] NONE in {:.0f}ms\n", ms);
        return none;
    }
    solution->solve_ms = ms;
    if (debug) {
        const char* family = solution->cylinder ? "CYL" : solution->fisheye ? "FE" : "TAN";
        // Converts the residual to pixels: 90 arcseconds at 60 per pixel is 1.5 px. The floor
        // avoids dividing by a zero scale.
        const double rms_px = solution->rms_arcsec / std::max(solution->scale_arcsec_px, 1e-9);
        fmt::print(stderr, "[ARCH-{}] ACCEPTED pairs={} rms={:.2f}px margin={:.1f} ms={:.0f}\n", family,
                   solution->n_matches, rms_px, solution->log_odds_margin, ms);
    }
    return std::move(*solution);
}

}  // namespace sorvenna::arch_solve
