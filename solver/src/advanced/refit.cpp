// The model machinery of the refinement: catalogue projection, pair
// residuals and their robust spread, the refit of a TAN or fisheye model with
// its reference-pixel search and residual warp, tight matches and the
// entry-model finisher.
#include <algorithm>
#include <cmath>
#include <limits>

#include "advanced.hpp"
#include "models/fitwcs.hpp"
#include "common/numeric.hpp"
#include "models/warp.hpp"

namespace sorvenna::advanced {

namespace {

// Refits a solution from pixel and star pairs that share an index, then measures how well the
// result fits. A fisheye solution takes its own path; any other gets a TAN fit, an optional
// reference-pixel search and at most one more fit on the inliers. Both paths write the solution's
// TAN block before the warp is fitted, because the warp describes what the finished base model
// leaves over. Later projections add that warp to the base position, so pair residuals and match
// counts judge the whole model.
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kRadPerArcsec = 4.84813681109536e-6;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Pixels outside the frame within which a projected star still counts as usable, so a pair near
// the edge keeps its residual when the model puts the star slightly outside.
constexpr double kMargin = 50;
constexpr std::size_t kSearchMinPairs = 40;
constexpr std::size_t kSecondFitMinInliers = 20;

// Right ascension in [0, 360) and declination of a star vector, degrees.
std::array<double, 2> star_radec_deg(const Vec3& v) {
    const auto [ra, dec] = numeric::vec_to_radec(v[0], v[1], v[2]);
    return {ra * kRadToDeg, dec * kRadToDeg};
}

// Half the frame diagonal in pixels: 4000 x 3000 gives 2500. The sides are converted before
// multiplying, so the products are not formed in an integer type.
double rmax_of(const solver::Solution& s) {
    return std::sqrt(double(s.width) * double(s.width) + double(s.height) * double(s.height)) / 2;
}

// Residual of every pair under a TAN frame; +inf at or behind its plane.
std::vector<double> frame_residuals(const fitwcs::TanFrame& f, std::span<const Pixel> pixels,
                                    std::span<const Vec3> stars) {
    const std::size_t n = std::min(pixels.size(), stars.size());
    // A star that cannot be projected keeps +inf instead of being dropped, so entry i still
    // belongs to pair i and the inlier indices fit the original lists.
    std::vector<double> r(n, kInf);
    for (std::size_t i = 0; i < n; ++i)
        if (const auto p = f.project(stars[i]))
            r[i] = std::hypot((*p)[0] - pixels[i][0], (*p)[1] - pixels[i][1]);
    return r;
}

// RMS over the pairs in front of the frame's plane; +inf when none counts.
double frame_rms(const fitwcs::TanFrame& f, std::span<const Pixel> pixels, std::span<const Vec3> stars) {
    double sum = 0;
    std::size_t count = 0;
    for (const double r : frame_residuals(f, pixels, stars))
        if (r != kInf) {
            // A NaN residual passes the test above and turns the whole RMS into NaN, which the
            // search then rejects as not finite.
            sum += r * r;
            ++count;
        }
    return count ? std::sqrt(sum / double(count)) : kInf;
}

// The pairs whose residual is at most max(3 sigma, 0.5 px), in order.
std::vector<std::size_t> inliers(std::span<const double> residuals) {
    // When the median residual is infinite the threshold is too, and every pair without a NaN
    // residual is kept.
    const double T = inlier_threshold(residuals);
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < residuals.size(); ++i)
        if (residuals[i] <= T) keep.push_back(i);
    return keep;
}

// Callers apply one index list to pixels and stars alike, which keeps the pairs aligned. Each
// index must lie inside the list.
template <class T>
std::vector<T> pick(std::span<const T> all, std::span<const std::size_t> which) {
    std::vector<T> out;
    out.reserve(which.size());
    for (const std::size_t i : which) out.push_back(all[i]);
    return out;
}

// A frame fitted at a reference pixel with its radial terms (and the
// refinement when asked); none when the TAN fit fails.
std::optional<fitwcs::TanFrame> fit_at(std::span<const Pixel> pixels, std::span<const Vec3> stars, Pixel crpix,
                                       double rmax, const Vec3& tangent, bool refine) {
    auto f = fitwcs::fit_tan(pixels, stars, crpix, rmax, tangent);
    if (!f) return std::nullopt;
    // The radial step works on the frame the TAN fit returned, and the refinement then adjusts
    // that same frame, so the order matters.
    fitwcs::fit_radial(*f, pixels, stars);
    if (refine) fitwcs::refine_tan(*f, pixels, stars);
    return f;
}

// Coarse 13 x 13 grid of eighths of the frame around the reference pixel,
// then a fine 9 x 9 grid of 32nds around the coarse best; adopted when it
// lowers the RMS below 0.95 times that of L.
void search_reference_pixel(fitwcs::TanFrame& L, std::span<const Pixel> pixels, std::span<const Vec3> stars,
                            double w, double h, bool refine) {
    // The RMS to beat is taken before any candidate is tried. If it is infinite, any finite
    // candidate wins; if it is NaN, the last comparison fails and L stays.
    const double R0 = frame_rms(L, pixels, stars);
    std::optional<fitwcs::TanFrame> best;
    double best_r = kInf;
    auto consider = [&](Pixel c) {
        const auto C = fit_at(pixels, stars, c, L.rmax, L.t, refine);
        if (!C) return;
        const double r = frame_rms(*C, pixels, stars);
        // The strict comparison lets the earlier candidate win a tie.
        if (std::isfinite(r) && (!best || r < best_r)) {
            best = *C;
            best_r = r;
        }
    };
    const Pixel centre = L.crpix;
    // Offsets reach 6/8 of the frame either way: at a width of 4000 the step is 500 px and the
    // reach 3000 px. The index is multiplied by a double first, so the division is not an integer
    // one.
    for (int i = -6; i <= 6; ++i)
        for (int j = -6; j <= 6; ++j) consider({centre[0] + i * w / 8, centre[1] + j * h / 8});
    if (!best) return;
    // Copied because the fine pass may replace the best candidate while it runs, which would
    // otherwise shift the grid. Its reach of 4/32 equals one coarse step.
    const Pixel b = best->crpix;
    for (int i = -4; i <= 4; ++i)
        for (int j = -4; j <= 4; ++j) consider({b[0] + i * w / 32, b[1] + j * h / 32});
    if (best_r < 0.95 * R0) L = *best;
}

// Writes a TAN frame into the solution's TAN block.
void write_tan_block(solver::Solution& s, const fitwcs::TanFrame& F) {
    const auto [ra, dec] = numeric::vec_to_radec(F.t[0], F.t[1], F.t[2]);
    s.crval = {ra * kRadToDeg, dec * kRadToDeg};
    // The frame holds radians per pixel, the solution degrees per pixel.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) s.cd[r][c] = F.cd[r][c] * kRadToDeg;
    const double det = F.cd[0][0] * F.cd[1][1] - F.cd[0][1] * F.cd[1][0];
    // The root of the determinant is the geometric mean scale, so unequal axes still give one
    // number.
    s.scale_arcsec_px = std::sqrt(std::fabs(det)) / kRadPerArcsec;
    s.rotation_deg = std::atan2(-F.cd[0][1], F.cd[1][1]) * kRadToDeg;
    s.parity = det < 0 ? -1 : 1;
    s.crpix = F.crpix;
    s.k1 = F.k1;
    s.k2 = F.k2;
    s.k3 = F.k3;
}

// A fresh residual warp of what the base model leaves on the pairs: a smooth
// fit for a fisheye, else one that five held-out folds confirm (and, on a
// narrow field, the outermost samples too).
void warp_step(solver::Solution& s, std::span<const Pixel> pixels, std::span<const Vec3> stars) {
    // Cleared first, so that a failed fit leaves no warp belonging to the previous model.
    s.warp.reset();
    std::vector<warp::Point> predicted, measured;
    const std::size_t n = std::min(pixels.size(), stars.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto rd = star_radec_deg(stars[i]);
        if (const auto p = s.sky_to_pixel_base(rd[0], rd[1])) {
            // Both lists grow together; a star the base model cannot project is left out of both.
            predicted.push_back(*p);
            measured.push_back(pixels[i]);
        }
    }
    const double w = double(s.width), h = double(s.height);
    std::optional<warp::ResidualWarp> fitted;
    if (s.fisheye)
        fitted = warp::fit_smooth(predicted, measured, w, h, 400);
    else if (fitwcs::diagonal_field_deg(s.tan_frame()) < fitwcs::kWideFieldDeg)
        fitted = warp::fit_holdout_inside(predicted, measured, w, h);
    else
        fitted = warp::fit_holdout(predicted, measured, w, h);
    if (fitted) s.warp = std::move(*fitted);
}

// Returns true even when the fit yields nothing: the old model then stays and only the warp is
// renewed.
bool refit_fisheye(solver::Solution& s, std::span<const Pixel> pixels, std::span<const Vec3> stars) {
    const std::size_t n = std::min(pixels.size(), stars.size());
    if (auto first = fisheye::fit(pixels, stars, *s.fisheye)) {
        fisheye::FisheyeModel model = *first;
        std::vector<double> res(n, kInf);
        for (std::size_t i = 0; i < n; ++i)
            if (const auto p = fisheye::project(model, stars[i]))
                res[i] = std::hypot((*p)[0] - pixels[i][0], (*p)[1] - pixels[i][1]);
        const auto keep = inliers(res);
        // A second fit needs enough inliers and at least one rejected pair; with none rejected it
        // would see the same pairs again.
        if (keep.size() >= kSecondFitMinInliers && keep.size() < n) {
            const auto P = pick(pixels, keep);
            const auto V = pick(stars, keep);
            if (auto second = fisheye::fit(P, V, model)) model = *second;
        }
        write_tan_block(s, fitwcs::TanFrame::from_fisheye(model, rmax_of(s)));
        // Must follow the TAN block, which copies the frame's own radial terms into these fields.
        s.k1 = s.k2 = s.k3 = 0;
        s.sip.reset();
        s.export_sip.reset();
        s.fisheye = model;
    }
    warp_step(s, pixels, stars);
    return true;
}

}  // namespace

// A sigma of 0.4 px gives 1.2 px; a sigma of 0.1 px would give 0.3, so the floor of 0.5 applies.
double inlier_threshold(std::span<const double> residuals) { return std::max(3 * robust_sigma(residuals), 0.5); }

bool wants_reference_search(std::size_t pairs, const fitwcs::TanFrame& L, double w, double h, bool refine) {
    // At a width of 4000 the reference pixel must lie more than 320 px from the middle.
    const bool off_x = std::fabs(L.crpix[0] - w / 2) > 0.08 * w;
    const bool off_y = std::fabs(L.crpix[1] - h / 2) > 0.08 * h;
    const bool terms = L.k1 != 0 || L.k2 != 0 || L.k3 != 0 || std::isnan(L.k1) || std::isnan(L.k2) || std::isnan(L.k3);
    return pairs >= kSearchMinPairs && (off_x || refine || off_y || terms);
}

std::vector<ProjectedStar> project_catalog(const solver::Solution& s, std::span<const Vec3> stars) {
    const double w = double(s.width), h = double(s.height);
    // One entry per star in input order; a star without a projection keeps its default entry.
    std::vector<ProjectedStar> out(stars.size());
    for (std::size_t i = 0; i < stars.size(); ++i) {
        const auto rd = star_radec_deg(stars[i]);
        auto p = s.sky_to_pixel_base(rd[0], rd[1]);
        if (!p) continue;
        if (s.warp) {
            // The displacement is looked up at the base position, before either coordinate is
            // moved.
            const auto [dx, dy] = s.warp->displacement((*p)[0], (*p)[1]);
            (*p)[0] += dx;
            (*p)[1] += dy;
        }
        const double x = (*p)[0], y = (*p)[1];
        // NaN coordinates fail these comparisons and make the star unusable.
        out[i] = {x >= -kMargin && x < w + kMargin && y >= -kMargin && y < h + kMargin, x, y};
    }
    return out;
}

std::vector<double> pair_residuals(const solver::Solution& s, std::span<const Pixel> pixels,
                                   std::span<const Vec3> stars) {
    const auto proj = project_catalog(s, stars);
    const std::size_t n = std::min(pixels.size(), stars.size());
    std::vector<double> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (proj[i].usable) out.push_back(std::hypot(proj[i].x - pixels[i][0], proj[i].y - pixels[i][1]));
    return out;
}

double robust_sigma(std::span<const double> values) {
    if (values.empty()) return kInf;
    std::vector<double> copy(values.begin(), values.end());
    const auto k = copy.begin() + std::ptrdiff_t(copy.size() / 2);
    // Works on a copy because the selection reorders it. An even count takes the upper middle
    // value: 0.1, 0.2, 0.3, 0.4 picks 0.3.
    std::nth_element(copy.begin(), k, copy.end(), [](double a, double b) { return numeric::total_less(a, b); });
    // The factor turns a median absolute deviation into a standard deviation for normally
    // distributed errors. The deviation is taken from zero, as residuals are distances.
    return 1.4826 * *k;
}

bool refit(solver::Solution& s, std::span<const Pixel> pixels, std::span<const Vec3> stars, bool refine,
           bool search) {
    if (s.fisheye) return refit_fisheye(s, pixels, stars);
    // This and the failed fit below return before anything is written, so the solution is
    // unchanged on false.
    if (pixels.size() != stars.size()) return false;
    const std::size_t n = pixels.size();
    const double w = double(s.width), h = double(s.height);
    const fitwcs::TanFrame F0 = s.tan_frame();
    auto fitted = fit_at(pixels, stars, s.crpix, rmax_of(s), F0.t, refine);
    if (!fitted) return false;
    fitwcs::TanFrame L = *fitted;

    if (search && wants_reference_search(n, L, w, h, refine)) search_reference_pixel(L, pixels, stars, w, h, refine);

    const auto keep = inliers(frame_residuals(L, pixels, stars));
    if (keep.size() >= kSecondFitMinInliers && keep.size() < n) {
        const auto P = pick(pixels, keep);
        const auto V = pick(stars, keep);
        // Starts from the reference pixel and tangent point found so far; if it fails, the first
        // frame stands.
        if (auto L2 = fit_at(P, V, L.crpix, L.rmax, L.t, refine)) L = *L2;
    }
    write_tan_block(s, L);
    s.sip.reset();
    s.export_sip.reset();
    warp_step(s, pixels, stars);
    return true;
}

std::uint64_t tight_matches(const index_format::StarIndex& index, std::span<const detect::DetectedStar> detections,
                            const solver::Solution& s, double epoch) {
    if (detections.empty() || index.tier_count() == 0) return 0;
    const auto blocks = index_format::IndexTier::blocks(index, index.tier_count() - 1);
    // Years of star motion to apply, zero when either epoch is unset.
    const double years = epoch > 0 && blocks.epoch > 0 ? epoch - blocks.epoch : 0;
    const double w = double(s.width), h = double(s.height);
    const auto c = s.pixel_to_sky_base(w / 2, h / 2);
    const Vec3 centre = numeric::radec_deg_to_vec(c[0], c[1]);
    // Half diagonal as an angle, widened by a fifth plus 0.02 rad: 2500 px at 2 arcsec per pixel
    // gives about 0.049 rad.
    const double radius = rmax_of(s) * s.scale_arcsec_px * kRadPerArcsec * 1.2 + 0.02;
    std::vector<index_format::CatalogHit> hits;
    index_format::IndexTier::cone_stars(blocks, centre, radius, years, hits);
    // Brightest first, because the prediction list is cut short below. Equal magnitudes keep their
    // order, so the cut is repeatable.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.mag < b.mag; });
    std::vector<Vec3> vectors;
    vectors.reserve(hits.size());
    for (const auto& hit : hits) vectors.push_back({hit.x, hit.y, hit.z});
    const auto proj = project_catalog(s, vectors);
    std::vector<warp::Point> predicted;
    for (const auto& p : proj) {
        // Ten detections allow at most twenty predictions.
        if (predicted.size() >= 2 * detections.size()) break;
        // Stricter than the usable flag: the margin outside the frame is not accepted here.
        if (p.usable && p.x >= 0 && p.x < w && p.y >= 0 && p.y < h) predicted.push_back({p.x, p.y});
    }
    std::vector<warp::Point> det;
    det.reserve(detections.size());
    for (const auto& d : detections) det.push_back({d.x, d.y});
    return warp::mutual_nearest(predicted, det, 1.5).size();
}

AdvancedReport keep_entry(AdvancedReport report, std::chrono::steady_clock::time_point start,
                          solver::Solution& solution, const solver::Solution& entry, const std::string& note) {
    solution = entry.clone();
    report.selected = "entry";
    report.note = note;
    // A finite RMS already in the report is kept. Otherwise it comes from the restored solution,
    // so the copy above must come first: 1.2 arcsec at 2 arcsec per pixel gives 0.6 px.
    if (!std::isfinite(report.shipped_rms_px)) {
        report.shipped_rms_px = solution.scale_arcsec_px > 1e-9 ? solution.rms_arcsec / solution.scale_arcsec_px
                                                                 : std::numeric_limits<double>::quiet_NaN();
        report.shipped_rms_arcsec = solution.rms_arcsec;
    }
    const auto now = std::chrono::steady_clock::now();
    report.elapsed_ms = now > start ? std::chrono::duration<double, std::milli>(now - start).count() : 0.0;
    return report;
}

}  // namespace sorvenna::advanced
