// The seeded finish: a solution found on a crop or binned copy of a picture,
// moved into the full frame and completed there the way the solve entry
// completes a winner (warp refinement, the panorama and fisheye attempts,
// the advanced refit of large TAN fields, a plausibility gate, the closing
// steps).
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "advanced.hpp"
#include "models/fitwcs.hpp"
#include "models/lookup.hpp"
#include "common/numeric.hpp"
#include "search/internal.hpp"
#include "common/text.hpp"

namespace sorvenna::solver {

namespace {

bool crop_debug() {
    const char* v = std::getenv("SORVENNA_CYL_DEBUG");
    return v != nullptr && text::is_utf8(v);
}

double pixel_rms(const Solution& s) { return s.rms_arcsec / s.scale_arcsec_px; }

// Sides of the frame in degrees at the solution's scale.
double larger_side_deg(const Solution& s) {
    return double(std::max(s.width, s.height)) * s.scale_arcsec_px / 3600;
}

// Rotates v about the unit axis k by theta.
Vec3 rotate(const Vec3& v, const Vec3& k, double theta) {
    const double c = std::cos(theta), s = std::sin(theta);
    const Vec3 kv = numeric::cross(k, v);
    const double kd = numeric::dot(k, v) * (1 - c);
    return {v[0] * c + kv[0] * s + k[0] * kd, v[1] * c + kv[1] * s + k[1] * kd, v[2] * c + kv[2] * s + k[2] * kd};
}

// A TAN seed like S0 but centred on P: the sky step of one pixel at S0's
// reference pixel carried along the great circle to P, fitted on a 3 x 3
// patch of pixels about P. None when S0 gives no finite sky there or the
// fit fails.
std::optional<Solution> seed_centred_on(const Solution& S0, Pixel P, double D) {
    const Pixel C = S0.crpix;
    const auto s0 = S0.pixel_to_sky_base(C[0], C[1]);
    const auto s1 = S0.pixel_to_sky_base(C[0] + 1, C[1]);
    const auto s2 = S0.pixel_to_sky_base(C[0], C[1] + 1);
    for (double v : {s0[0], s0[1], s1[0], s1[1], s2[0], s2[1]})
        if (!std::isfinite(v)) return std::nullopt;
    Vec3 u0 = numeric::radec_deg_to_vec(s0[0], s0[1]);
    const Vec3 u1 = numeric::radec_deg_to_vec(s1[0], s1[1]);
    const Vec3 u2 = numeric::radec_deg_to_vec(s2[0], s2[1]);
    Vec3 ex{u1[0] - u0[0], u1[1] - u0[1], u1[2] - u0[2]};
    Vec3 ey{u2[0] - u0[0], u2[1] - u0[1], u2[2] - u0[2]};
    const double mx = P[0] - C[0], my = P[1] - C[1];
    const Vec3 d{ex[0] * mx + ey[0] * my, ex[1] * mx + ey[1] * my, ex[2] * mx + ey[2] * my};
    const double theta = std::sqrt(numeric::dot(d, d));
    if (theta > 1e-9 && theta < 2.827433388230814) {
        const Vec3 a = numeric::cross(u0, {d[0] / theta, d[1] / theta, d[2] / theta});
        const double al = std::sqrt(numeric::dot(a, a));
        if (al > 1e-12) {
            const Vec3 k{a[0] / al, a[1] / al, a[2] / al};
            u0 = rotate(u0, k, theta);
            ex = rotate(ex, k, theta);
            ey = rotate(ey, k, theta);
        }
    }
    const Vec3 c = numeric::unit_or(u0, {1, 0, 0});
    std::vector<Pixel> px;
    std::vector<Vec3> vec;
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
            px.push_back({P[0] + i, P[1] + j});
            vec.push_back(numeric::unit_or(
                {c[0] + i * ex[0] + j * ey[0], c[1] + i * ex[1] + j * ey[1], c[2] + i * ex[2] + j * ey[2]}, {1, 0, 0}));
        }
    const auto tan = fitwcs::fit_tan(px, vec, P, D / 2, c);
    if (!tan) return std::nullopt;
    Solution seed = S0;
    const auto [ra, dec] = numeric::vec_to_radec(c[0], c[1], c[2]);
    seed.crval = {ra * kDegPerRad, dec * kDegPerRad};
    const double det = tan->cd[0][0] * tan->cd[1][1] - tan->cd[0][1] * tan->cd[1][0];
    seed.scale_arcsec_px = std::sqrt(std::fabs(det)) * kDegPerRad * 3600;
    seed.crpix = P;
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 2; ++k) seed.cd[r][k] = tan->cd[r][k] * kDegPerRad;
    seed.export_sip.reset();
    seed.sip.reset();
    seed.fisheye.reset();
    seed.cylinder.reset();
    seed.warp.reset();
    seed.k1 = seed.k2 = seed.k3 = 0;
    seed.cards = fitwcs::wcs_cards(*tan, std::nullopt);
    return seed;
}

// Fisheye attempts from TAN seeds centred on other points of the frame,
// for a seed whose reference pixel lies far from the centre; stops at the
// first that replaces S.
void recentre(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars, const Solution& S0,
              Solution& S, const VerifyParams& vp, double years) {
    const double W = double(S.width), H = double(S.height);
    const double D = std::sqrt(W * W + H * H);
    const Pixel C = S0.crpix;
    const Pixel M{W / 2, H / 2};
    if (!(std::hypot(C[0] - M[0], C[1] - M[1]) > 0.08 * D)) return;
    std::vector<Pixel> tried{C};
    for (const Pixel P : {M, Pixel{W / 2, C[1]}, Pixel{W / 2, 0.39 * H}}) {
        if (P[1] < 0.15 * H || P[1] > 0.85 * H) continue;
        bool near = false;
        for (const Pixel& t : tried) near = near || std::hypot(P[0] - t[0], P[1] - t[1]) <= 0.05 * D;
        if (near) continue;
        tried.push_back(P);
        const auto seed = seed_centred_on(S0, P, D);
        if (!seed) continue;
        if (solve_fisheye(index, stars, *seed, S, vp, years, false)) return;
    }
}

}  // namespace

bool tan_model_ships(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                     const Solution& s, double gate_px, double years) {
    return s.sanity_check() && edge_coverage(index, stars, s, gate_px, years) &&
           advanced::export_error_px(s) <= kExportFollowPx;
}

std::optional<Solution> finish_seeded(const index_format::StarIndex& index,
                                      std::span<const detect::DetectedStar> stars, Solution seed,
                                      std::uint64_t offset_x, std::uint64_t offset_y, std::uint64_t width,
                                      std::uint64_t height, double epoch, bool no_fisheye) {
    Solution S = std::move(seed);
    // 1. Into the full frame, as a plain TAN model.
    S.crpix[0] += double(offset_x);
    S.crpix[1] += double(offset_y);
    S.export_sip.reset();
    S.sip.reset();
    S.fisheye.reset();
    S.cylinder.reset();
    S.warp.reset();
    S.k1 = S.k2 = S.k3 = 0;
    S.width = width;
    S.height = height;
    S.cards = fitwcs::wcs_cards(S.tan_frame(), S.export_sip);
    const Solution S0 = S;

    const double W = double(width), H = double(height);
    const double D = std::sqrt(W * W + H * H);
    VerifyParams vp;
    vp.sigma_px = numeric::clamp(0.0015 * D, 1.5, 4.0);
    vp.min_log_odds = 30.0;
    vp.min_matches = 8;
    vp.star_limit = 250;
    vp.no_fisheye = no_fisheye ? 1 : 0;
    vp.sub_solve = 0;
    double years = 0;
    if (index.tier_count() > 0) {
        const double tier_epoch = index_format::IndexTier::blocks(index, index.tier_count() - 1).epoch;
        if (epoch > 0 && tier_epoch > 0) years = epoch - tier_epoch;
    }

    // 3-5. The narrow field's radial terms on the whole frame's pairs (as
    // the solve entry completes a winner: the figures then describe the
    // model on the full frame, not the crop's verification), the warp, the
    // panorama and the fisheye alternative to a loose panorama.
    refit_narrow_radial(index, stars, S, 2 * vp.sigma_px, years);
    refine_wide_warp(index, stars, S, years);
    if (!S.cylinder && !S.fisheye && may_span_half_turn(S)) seed_cylinder(index, stars, S, vp, years);
    if (S.cylinder && !no_fisheye) {
        const bool tight = S.scale_arcsec_px > 1e-9 && std::isfinite(S.rms_arcsec) && pixel_rms(S) <= 3.5;
        if (!tight) solve_fisheye(index, stars, S0, S, vp, years, true);
    }

    // 6, 7. The TAN family: advanced refit, fisheye attempts, plausibility.
    if (!S.cylinder && !S.fisheye) {
        if (D * S.scale_arcsec_px / 3600 >= 40 && !may_span_half_turn(S))
            advanced::refine(index, stars, nullptr, S, epoch, 12.0);
        const double scale = S.scale_arcsec_px;
        const double rms_px = pixel_rms(S);
        // A wide TAN model that follows the stars only in the middle (the
        // crop it was solved on) counts as refused, as in the solve entry.
        // So does one whose export SIP could not follow it over the frame.
        const bool sane = tan_model_ships(index, stars, S, vp.sigma_px, years);
        if (!no_fisheye) {
            const bool try_fisheye =
                !sane || may_span_half_turn(S) || !(scale > 1e-9) || rms_px > 3.0 || S.log_odds < 30;
            if (try_fisheye && !solve_fisheye(index, stars, S0, S, vp, years, false))
                recentre(index, stars, S0, S, vp, years);
        }
        if (!S.cylinder && !S.fisheye) {
            double px = S.scale_arcsec_px <= 1e-9 || !std::isfinite(S.rms_arcsec) ? 99.0 : pixel_rms(S);
            if (!(px <= 4.5) || larger_side_deg(S) > 150 || (px > 2.2 && S.log_odds < 0)) return std::nullopt;
        }
    }

    // 8. The closing steps.
    S.sample_control_grid();
    S.fit_export_sip();
    lookup::build_distortion_lookup(S);
    auto ok = S.sanity_check();
    if (ok) ok = edge_coverage(index, stars, S, vp.sigma_px, years);
    if (ok) ok = S.export_follows();
    if (!ok) {
        if (crop_debug()) fmt::print(stderr, "[CROP] finish reject sanity: {}\n", ok.error());
        return std::nullopt;
    }
    return S;
}

}  // namespace sorvenna::solver
