#pragma once
// Star lists of the real sky seen through fisheye lenses and cylindrical
// panoramas, and TAN seeds of their middles, for the wide-model tests.
#include <cmath>
#include <random>
#include <vector>

#include "models/cylinder.hpp"
#include "models/fisheye.hpp"
#include "models/fitwcs.hpp"
#include "common/numeric.hpp"
#include "search/internal.hpp"
#include "synth_sky.hpp"

namespace sorvenna::wide_fixtures {

inline constexpr double kDeg = 0.017453292519943295;

inline fisheye::Vec3 radec(double ra, double dec) {
    return {std::cos(dec * kDeg) * std::cos(ra * kDeg), std::cos(dec * kDeg) * std::sin(ra * kDeg),
            std::sin(dec * kDeg)};
}

// East and north at a direction (not at a pole).
inline void east_north(const fisheye::Vec3& a, fisheye::Vec3& east, fisheye::Vec3& north) {
    const double l = std::hypot(a[0], a[1]);
    east = {-a[1] / l, a[0] / l, 0};
    north = numeric::cross(a, east);
}

// An equidistant lens of `diag_deg` across the diagonal of a w x h frame,
// looking at (ra, dec), rolled and optionally mirrored (hand -1).
inline fisheye::FisheyeModel equidistant(double ra, double dec, double diag_deg, double roll_deg, double hand,
                                         double w = 6000, double h = 4000) {
    fisheye::FisheyeModel m;
    m.axis = radec(ra, dec);
    fisheye::Vec3 east, north;
    east_north(m.axis, east, north);
    const double c = std::cos(roll_deg * kDeg), s = std::sin(roll_deg * kDeg);
    for (int i = 0; i < 3; ++i) {
        m.e1[i] = c * east[i] + s * north[i];
        m.e2[i] = hand * (-s * east[i] + c * north[i]);
    }
    m.hand = hand;
    m.f = std::hypot(w / 2, h / 2) / (diag_deg / 2 * kDeg);
    m.crpix = {w / 2, h / 2};
    return m;
}

// A plate-carree panorama about a zenith at (ra, dec): `span_deg` of azimuth
// across w px, the horizon at row `horizon_row`, both hands.
inline cylinder::CylinderModel panorama(double ra, double dec, double span_deg, double hand, double w,
                                        double horizon_row, double az0_deg = 30) {
    cylinder::CylinderModel m;
    m.pole = radec(ra, dec);
    fisheye::Vec3 east, north;
    east_north(m.pole, east, north);
    const double c = std::cos(az0_deg * kDeg), s = std::sin(az0_deg * kDeg);
    for (int i = 0; i < 3; ++i) {
        m.n[i] = c * east[i] + s * north[i];
    }
    const auto pe = numeric::cross(m.pole, m.n);
    for (int i = 0; i < 3; ++i) m.e[i] = hand * pe[i];
    m.hand = hand;
    m.s_az = m.s_alt = span_deg * kDeg / w;
    m.crpix = {w / 2, horizon_row};
    m.alt_order = 2;
    m.az_min = -std::numbers::pi;
    m.az_max = std::numbers::pi;
    m.alt_min = -std::numbers::pi / 2;
    m.alt_max = std::numbers::pi / 2;
    return m;
}

// The catalogue stars that land in a w x h frame through `project` (a
// callable giving an optional pixel of a unit vector), brightest first, with
// 0.3 px of position noise; at most `cap`.
template <class Project>
std::vector<detect::DetectedStar> star_list(Project project, double w, double h, double mag_limit,
                                            std::size_t cap = 1500) {
    std::vector<detect::DetectedStar> out;
    std::mt19937 rng(5);
    std::normal_distribution<double> nz(0, 0.3);
    for (const auto& c : sorvenna::testing::star_catalog()) {
        if (c.mag > mag_limit || out.size() == cap) break;
        const auto p = project(radec(c.ra_deg, c.dec_deg));
        if (!p || (*p)[0] < 0 || (*p)[1] < 0 || (*p)[0] >= w || (*p)[1] >= h) continue;
        out.push_back({(*p)[0] + nz(rng), (*p)[1] + nz(rng), std::pow(10.0, -0.4 * c.mag)});
    }
    return out;
}

// A TAN solution fitted to the stars within `radius` px of `centre`, whose
// true directions `direction` gives: what a crop solve of that region finds.
template <class Direction>
std::optional<solver::Solution> tan_seed(const std::vector<detect::DetectedStar>& stars, Direction direction,
                                         fisheye::Pixel centre, double radius, double w, double h) {
    std::vector<fisheye::Pixel> px;
    std::vector<fisheye::Vec3> sky;
    for (const auto& s : stars)
        if (std::hypot(s.x - centre[0], s.y - centre[1]) < radius) {
            px.push_back({s.x, s.y});
            sky.push_back(direction(fisheye::Pixel{s.x, s.y}));
        }
    if (px.size() < 8) return std::nullopt;
    const auto tan = fitwcs::fit_tan(px, sky, centre, std::hypot(w, h) / 2, direction(centre));
    if (!tan) return std::nullopt;
    solver::Solution seed;
    const auto [ra, dec] = numeric::vec_to_radec(tan->t[0], tan->t[1], tan->t[2]);
    seed.crval = {ra / kDeg, dec / kDeg};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) seed.cd[r][c] = tan->cd[r][c] / kDeg;
    seed.crpix = tan->crpix;
    const double det = tan->cd[0][0] * tan->cd[1][1] - tan->cd[0][1] * tan->cd[1][0];
    seed.scale_arcsec_px = std::sqrt(std::fabs(det)) / kDeg * 3600;
    seed.parity = det >= 0 ? 1 : -1;
    seed.width = std::uint64_t(w);
    seed.height = std::uint64_t(h);
    seed.n_matches = px.size();
    seed.log_odds = 100;
    seed.cards = fitwcs::wcs_cards(*tan, std::nullopt);
    // The RMS of the fit over its own stars.
    seed.rms_arcsec = solver::rms_arcsec(*tan, px, sky);
    return seed;
}

// Median and 90th percentile of the pixel error of a solution's full model
// over a grid of the frame (true direction from `direction`), and the share
// of the grid it maps.
struct GridError {
    double median = 1e9, p90 = 1e9, mapped = 0;
};
template <class Direction>
GridError grid_error(const solver::Solution& s, Direction direction, double w, double h, int n = 24) {
    std::vector<double> err;
    int total = 0;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const fisheye::Pixel p{(i + 0.5) * w / n, (j + 0.5) * h / n};
            const auto v = direction(p);
            if (!v) continue;
            ++total;
            const auto [ra, dec] = numeric::vec_to_radec((*v)[0], (*v)[1], (*v)[2]);
            const auto q = s.sky_to_pixel(ra / kDeg, dec / kDeg);
            if (q && std::isfinite((*q)[0])) err.push_back(std::hypot((*q)[0] - p[0], (*q)[1] - p[1]));
        }
    GridError g;
    if (err.empty() || total == 0) return g;
    std::sort(err.begin(), err.end());
    g.median = err[err.size() / 2];
    g.p90 = err[std::min(err.size() - 1, err.size() * 9 / 10)];
    g.mapped = double(err.size()) / total;
    return g;
}

}  // namespace sorvenna::wide_fixtures
