#include "arch_solve/gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "arch_solve.hpp"
#include "arch_solve/band.hpp"
#include "arch_solve/common.hpp"
#include "models/lookup.hpp"
#include "search/verify.hpp"

namespace sorvenna::arch_solve {

namespace {

constexpr double kDegPerRad = 57.29577951308232;

// RMS distance of the matches between detection and prediction; 99 without any.
double match_rms(const verify::MatchScore& s, std::span<const detect::DetectedStar> det,
                 std::span<const verify::Point> pred) {
    if (s.matches.empty()) return 99.0;
    double sum = 0;
    for (const auto& [d, k] : s.matches) {
        const double dx = det[d].x - pred[k][0], dy = det[d].y - pred[k][1];
        sum += dx * dx + dy * dy;
    }
    return std::sqrt(sum / double(s.matches.size()));
}

// Whether most matched stars sit on a bright, flat-topped surface (lit
// ground, a building, cloud) rather than on dark sky: in the binned,
// stretched plane a star counts as on a surface when the median of a ring
// 10 bins out is at least 0.48 and the star's peak stands less than 65 %
// above it. Needs 8 stars measured at least 12 bins from the border.
bool on_bright_surface(const BinnedPlane& b, const verify::MatchScore& s,
                       std::span<const detect::DetectedStar> det) {
    const double n = b.factor;
    const auto W = std::int64_t(b.width), H = std::int64_t(b.height);
    const auto at = [&](std::int64_t x, std::int64_t y) { return b.data[std::size_t(y * W + x)]; };
    std::size_t measured = 0, surface = 0;
    std::vector<float> ring;
    for (const auto& [d, k] : s.matches) {
        const double fu = std::round((det[d].x + 0.5) / n - 0.5), fv = std::round((det[d].y + 0.5) / n - 0.5);
        if (!(fu >= 12 && fu < double(W - 12) && fv >= 12 && fv < double(H - 12))) continue;
        const auto u = std::int64_t(fu), v = std::int64_t(fv);
        float peak = at(u - 1, v - 1);
        for (std::int64_t y = v - 1; y <= v + 1; ++y)
            for (std::int64_t x = u - 1; x <= u + 1; ++x) peak = std::max(peak, at(x, y));
        ring.clear();
        for (int q = 0; q < 16; ++q) {
            const double a = q * std::numbers::pi / 8;
            const auto x = std::max<std::int64_t>(std::int64_t(std::round(double(u) + 10 * std::cos(a))), 0);
            const auto y = std::max<std::int64_t>(std::int64_t(std::round(double(v) + 10 * std::sin(a))), 0);
            if (x < W && y < H) ring.push_back(at(x, y));
        }
        if (ring.size() < 8) continue;
        std::stable_sort(ring.begin(), ring.end(), [](float x, float y) { return x < y; });
        const float median = ring[ring.size() / 2];
        ++measured;
        if (median >= 0.48f && (peak - median) / std::max(median, 0.05f) < 0.65f) ++surface;
    }
    return measured >= 8 && double(surface) / double(measured) >= 0.75;
}

}  // namespace

double mirrored_log_odds(const NullContext& ctx, bool mirror_x, bool mirror_y) {
    std::vector<verify::Point> mirrored(ctx.predictions.begin(), ctx.predictions.end());
    for (auto& p : mirrored) {
        if (mirror_x) p[0] = ctx.w - 1 - p[0];
        if (mirror_y) p[1] = ctx.h - 1 - p[1];
    }
    return verify::score_matches(mirrored, ctx.detections, ctx.sigma, ctx.w * ctx.h).log_odds;
}

std::optional<solver::Solution> final_gate(solver::Solution& candidate, std::span<const Vec3> catalogue,
                                           std::span<const detect::DetectedStar> detections, double sigma, double w,
                                           double h, std::span<const float> plane, std::size_t width,
                                           std::size_t height, bool debug) {
    // 1. The catalogue through the complete model, warp included.
    std::vector<verify::Point> predictions;
    for (const Vec3& v : catalogue) {
        if (predictions.size() >= 450) break;
        const auto [ra, dec] = numeric::vec_to_radec(v[0], v[1], v[2]);
        const auto p = candidate.sky_to_pixel(ra * kDegPerRad, dec * kDegPerRad);
        if (p && (*p)[0] >= 0 && (*p)[0] < w && (*p)[1] >= 0 && (*p)[1] < h) predictions.push_back(*p);
    }
    if (detections.size() < 15 || predictions.size() < 15) return std::nullopt;

    // 2. The brightest detections, twice as many as the predictions at most.
    const std::span<const detect::DetectedStar> scored =
        detections.first(std::min(2 * predictions.size(), detections.size()));
    const verify::MatchScore score = verify::score_matches(predictions, scored, sigma, w * h);
    const NullContext ctx{predictions, w, h, scored, sigma};
    double null = -std::numeric_limits<double>::infinity();
    for (const auto& [mx, my] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
        const double lo = mirrored_log_odds(ctx, mx, my);
        if (lo > null) null = lo;
    }
    const double margin = score.log_odds - null;
    const double rms = match_rms(score, scored, predictions);
    const std::size_t pairs = score.matches.size();
    // A residual of several pixels is a model right only near its seed: on
    // rendered arch panoramas every right solution matched within 1.6 px,
    // while partial models that missed the rest of the sky by 75 to 200 px
    // passed at 9 to 10 px. The bar is the seeded finish's own for a TAN
    // model.
    if (!(pairs >= 15 && margin >= 30 && rms <= kMaxFinalRmsPx && std::isfinite(rms))) {
        if (debug)
            fmt::print(stderr, "[ARCH] reject final: pairs={} rms={:.2f}px lo={:.1f} margin={:.1f} (bar {:.1f})\n",
                       pairs, rms, score.log_odds, margin, 30.0);
        return std::nullopt;
    }

    // 3. Stars on a bright textured surface are not stars of the sky.
    if (width >= 64 && height >= 64 && plane.size() >= width * height) {
        BinnedPlane b = bin_blocks(plane, plane.size(), width, height);
        percentile_stretch_filled(b.data, b.width * b.height, 999, 1000, 1.0f);
        if (on_bright_surface(b, score, scored)) {
            if (debug)
                fmt::print(stderr, "[ARCH] reject bright-surface texture: pairs={} margin={:.1f}\n", pairs, margin);
            return std::nullopt;
        }
    }

    // 4. The statistics, the export products and the sanity check.
    candidate.n_matches = pairs;
    candidate.n_predicted = predictions.size();
    candidate.rms_arcsec = rms * candidate.scale_arcsec_px;
    candidate.log_odds = score.log_odds;
    candidate.log_odds_null = null;
    candidate.log_odds_margin = margin;
    candidate.sample_control_grid();
    candidate.fit_export_sip();
    lookup::build_distortion_lookup(candidate);
    if (const auto ok = candidate.sanity_check(); !ok) {
        if (debug) fmt::print(stderr, "[ARCH] reject sanity: {}\n", ok.error());
        return std::nullopt;
    }
    return candidate;
}

}  // namespace sorvenna::arch_solve
