// The fisheye family's candidates (the arch as the galactic equator's circle
// and a vote for the sky's rotation) and their refinement.
#include "arch_solve/fisheye_family.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace sorvenna::arch_solve {

using numeric::cross;
using numeric::dot;
using Point = warp::Point;

namespace {

// Turns an arch's apex and drop into fisheye lens models in two stages. The first lays a grid of
// circles near the arch for both galactic poles, lets detections and validation stars vote for a
// rotation at each centre, and keeps the strongest well-separated hypotheses. The second builds a
// lens model from one hypothesis and tightens it by projecting stars, pairing them with detections
// and refitting. Both start from the radial law f (theta + 0.13 theta^3), so the f found by the
// vote carries over unchanged. The input lists are cut to prefixes throughout, so their order
// matters.
constexpr double kPi = std::numbers::pi;
constexpr double kDegPerRad = 57.29577951308232;
// theta + 0.13 theta^3 at theta = pi / 2: the equator's radius in units of f.
constexpr double kEquatorRadius = 2.0746483228497685;

}  // namespace

void sort_candidates(std::vector<FisheyeCandidate>& list) {
    if (list.size() < 2) return;
    // Equal votes stay in the order the grid tried them, so a north hypothesis precedes a south
    // one of the same z when duplicates are dropped.
    std::stable_sort(list.begin(), list.end(),
                     [](const FisheyeCandidate& a, const FisheyeCandidate& b) { return b.z < a.z; });
}

std::vector<std::string> format_candidates(std::span<const FisheyeCandidate> list, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < std::min(n, list.size()); ++k) {
        const FisheyeCandidate& c = list[k];
        // A north record with z 3.5, rotation 12.5, centre (500, 900) and f 372 prints as
        // 3.50(g=1,l=12.5,c=500,900,f=372).
        out.push_back(fmt::format("{:.2f}(g={},l={:.1f},c={:.0f},{:.0f},f={:.0f})", c.z, int(c.north),
                                  c.rotation_deg, c.cx, c.cy, c.f));
    }
    return out;
}

namespace {

// The rotation votes of one hypothesis centre: the first maximum of the
// paired-bin contrast z over 0..359 and its bin.
struct Vote {
    double z = 0;
    int bin = 0;
};

Vote vote(std::span<const std::pair<double, double>> entries, std::span<const std::pair<double, double>> rings,
          bool north, std::array<double, 360>& bins) {
    // The caller reuses this array for its whole grid, so the previous centre's votes must go
    // first.
    bins.fill(0);
    for (const auto& [r, lon] : entries) {
        // The binary search needs rings in ascending radius; the caller sorts them for each
        // centre.
        auto it = std::lower_bound(rings.begin(), rings.end(), r - 4.5,
                                   [](const std::pair<double, double>& a, double d) { return a.first < d; });
        for (; it != rings.end() && it->first <= r + 4.5; ++it) {
            // A pair's vote falls off with its radius mismatch: 1 at equal radii, 0.75 at 2.25 px,
            // 0 at 4.5 px.
            const double q = (it->first - r) / 4.5;
            // Longitude runs the opposite way round the image when the other pole lies behind the
            // lens, so the position angle changes sign for the south.
            const double a = north ? it->second : -it->second;
            double rot = std::fmod(a + lon, 360.0);
            // fmod keeps the sign of its argument. Adding 360 to a tiny negative value can round
            // to exactly 360, which the remainder below brings back to bin 0.
            if (rot < 0) rot += 360;
            int bin = int(std::floor(rot)) % 360;
            if (bin < 0) bin += 360;
            bins[std::size_t(bin)] += 1 - q * q;
        }
    }
    std::array<double, 360> s{};
    // Adding the next bin, with wrap from 359 to 0, keeps a peak that straddles a bin edge from
    // being split in two.
    for (int i = 0; i < 360; ++i) s[std::size_t(i)] = bins[std::size_t(i)] + bins[std::size_t((i + 1) % 360)];
    const auto at = [&](int i) { return s[std::size_t(((i % 360) + 360) % 360)]; };
    Vote best;
    for (int i = 0; i < 360; ++i) {
        // The background is local, taken 6 and 10 degrees to either side, so the peak itself stays
        // out of it.
        const double m = (at(i - 10) + at(i - 6) + at(i + 6) + at(i + 10)) / 4;
        // The contrast is in units of the background's square root: a sum of 30 over a background
        // of 16 gives 14 / 4 = 3.5. The floor of 4 keeps near-empty bins from producing huge
        // scores.
        const double z = (s[std::size_t(i)] - m) / std::sqrt(std::max(m, 4.0));
        if (i == 0 || z > best.z) best = {z, i};
    }
    return best;
}

// The items contain commas themselves, so the quotes are what keeps them apart in the debug line.
std::string list_form(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out += ", ";
        out += '"';
        out += items[k];
        out += '"';
    }
    return out + "]";
}

}  // namespace

std::vector<FisheyeCandidate> fisheye_candidates_at(std::span<const Point> points, std::span<const Vec3> validation,
                                                    double apex_x, double apex_y, double drop, double W,
                                                    const Frame3& frame, bool debug) {
    const std::vector<LonLat> ll = vectors_to_lonlat(validation, 1250, frame);
    // Radius of the circle through the apex and the two points `drop` px lower at 0.38 W to either
    // side. With W 1000 and drop 100 it is (10000 + 144400) / 200 = 772 px, which makes f0 about
    // 372. The floor of 1 guards the division for a flat arch.
    const double R = (drop * drop + (0.38 * W) * (0.38 * W)) / std::max(2 * drop, 1.0);
    const double f0 = R / kEquatorRadius;
    const std::span<const Point> dets = points.first(std::min<std::size_t>(points.size(), 1500));

    std::vector<FisheyeCandidate> found;
    std::vector<std::pair<double, double>> entries, rings;
    std::array<double, 360> bins{};
    for (const std::uint8_t north : {std::uint8_t(1), std::uint8_t(0)}) {
        entries.clear();
        for (const LonLat& p : ll) {
            // Angle from the optical axis, which points away from the chosen pole: 0 at the
            // opposite pole, pi / 2 on the equator.
            const double theta = (north ? p.lat_rad : -p.lat_rad) + kPi / 2;
            // Radii are stored in units of f, so one list per pole serves all 14 focal lengths.
            if (theta < 2.25) entries.push_back({theta + 0.13 * theta * theta * theta, p.lon_deg});
        }
        for (int si = 0; si < 14; ++si) {
            // The focal lengths run from 0.895 to 1.09 times f0.
            const double f = (0.895 + 0.015 * si) * f0;
            const double Rf = kEquatorRadius * f;
            const auto scaled = scale_first(entries, f);
            for (int dx = -32; dx <= 32; dx += 8) {
                const double cx = apex_x + dx;
                for (int dy = -40; dy <= 32; dy += 8) {
                    // Rows grow downwards, so a centre one equator radius below the apex puts the
                    // circle's top on the arch; dx and dy allow for error in the measured apex.
                    const double cy = apex_y + Rf + dy;
                    rings.clear();
                    // Position angles are 0 straight up and grow towards the right, which is the
                    // convention refine_fisheye relies on when it turns a rotation into axes.
                    for (const Point& p : dets)
                        rings.push_back({std::hypot(p[0] - cx, p[1] - cy),
                                         std::atan2(p[0] - cx, -(p[1] - cy)) * kDegPerRad});
                    std::stable_sort(rings.begin(), rings.end(),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
                    const Vote v = vote(scaled, rings, north != 0, bins);
                    if (v.z > 3.2) found.push_back({v.z, v.bin + 0.5, cx, cy, f, north});
                }
            }
        }
    }
    sort_candidates(found);
    std::vector<FisheyeCandidate> kept;
    // Going from the highest z down makes the survivor of a cluster its strongest member.
    for (const FisheyeCandidate& c : found) {
        if (kept.size() >= 56) break;
        const bool near = std::any_of(kept.begin(), kept.end(), [&](const FisheyeCandidate& k) {
            // Rotation wraps: 359.5 and 1.5 differ by 358, hence by 2 degrees, and count as the
            // same hypothesis.
            const double d = std::fabs(k.rotation_deg - c.rotation_deg);
            return k.north == c.north && std::min(d, 360 - d) < 4;
        });
        if (!near) kept.push_back(c);
    }
    // The total is the number kept after duplicates are dropped, not the number of votes that
    // passed.
    if (debug)
        fmt::print(stderr, "[ARCH-FE] dedup_top15={} (total={})\n", list_form(format_candidates(kept, 15)),
                   kept.size());
    return kept;
}

std::vector<FisheyeCandidate> fisheye_candidates(std::span<const Point> points, std::span<const Vec3> validation,
                                                 const ArchBand& band, double W, const Frame3& frame, bool debug) {
    return fisheye_candidates_at(points, validation, band.apex_x, band.apex_y, band.drop, W, frame, debug);
}

namespace {

// Directions of the first `look` stars (fewer when the list is shorter)
// that land above the horizon line and less than 2.35 rad off the axis, at
// most `keep` of them, with their pixels.
struct Projected {
    // Entry i of both lists is the same star; the pair indices from the matching rely on that.
    std::vector<Point> pixels;
    std::vector<Vec3> vectors;
};

Projected project_sky(const fisheye::FisheyeModel& m, std::span<const Vec3> stars, std::size_t look,
                      std::size_t keep, double W, double sky_height) {
    Projected out;
    for (std::size_t k = 0; k < std::min(look, stars.size()) && out.pixels.size() < keep; ++k) {
        const AnglePixel p = fisheye_project_with_angle(m, stars[k]);
        // The test is written as a negated conjunction so that a NaN coordinate is skipped as
        // well.
        if (!(p.y >= 0 && p.y < sky_height && p.x >= 0 && p.x < W && p.theta < 2.35)) continue;
        out.pixels.push_back({p.x, p.y});
        out.vectors.push_back(stars[k]);
    }
    return out;
}

// The best centre within 12 px of the step's refit, from the validation
// stars' soft score, refitted on the catalogue stars; the refit itself when
// that refit fails.
fisheye::FisheyeModel centre_search(const fisheye::FisheyeModel& refitted, const fisheye::FisheyeModel& before,
                                    std::span<const Vec3> catalogue, std::span<const Vec3> validation,
                                    std::span<const Point> points, double W, double sky_height) {
    std::vector<fisheye::FisheyeModel> seeds{refitted};
    // When the refit moved the centre further than the grid reaches, the old centre gets a grid of
    // its own, doubling the 25 trials to 50.
    if (std::hypot(refitted.crpix[0] - before.crpix[0], refitted.crpix[1] - before.crpix[1]) > 12)
        seeds.push_back(before);
    const std::span<const Point> near_dets = points.first(std::min<std::size_t>(points.size(), 900));
    std::optional<fisheye::FisheyeModel> best;
    double best_score = 0;
    for (const fisheye::FisheyeModel& seed : seeds)
        for (int dx = -12; dx <= 12; dx += 6)
            for (int dy = -12; dy <= 12; dy += 6) {
                // A trial shifts just the reference pixel; axes, f and radial terms stay those of
                // the seed until the refit below.
                fisheye::FisheyeModel trial = seed;
                trial.crpix = {seed.crpix[0] + dx, seed.crpix[1] + dy};
                const Projected p = project_sky(trial, validation, 1200, 320, W, sky_height);
                double score = 0;
                for (const auto& [i, j] : warp::mutual_nearest(p.pixels, near_dets, 5.0)) {
                    const double ex = p.pixels[i][0] - near_dets[j][0], ey = p.pixels[i][1] - near_dets[j][1];
                    // A pair 2 px apart adds 0.61 and one 5 px apart 0.04, so close agreement
                    // counts for more than the number of pairs.
                    score += std::exp(-(ex * ex + ey * ey) / 8);
                }
                // The first trial is taken whatever its score, so `best` is set by the time it is
                // dereferenced below.
                if (!best || score > best_score) {
                    best = trial;
                    best_score = score;
                }
            }
    const Projected p = project_sky(*best, catalogue, 1800, 280, W, sky_height);
    const auto pairs = warp::mutual_nearest(p.pixels, points.first(std::min<std::size_t>(points.size(), 1400)), 6.0);
    if (pairs.size() < 10) return refitted;
    // Pair indices refer to a prefix of `points`, so they hold for the full list too.
    const auto fitted = refit_fisheye(paired_detections(pairs, points), paired_vectors(pairs, p.vectors), *best);
    return fitted ? *fitted : refitted;
}

}  // namespace

std::optional<fisheye::FisheyeModel> refine_fisheye(const FisheyeCandidate& candidate, const Frame3& frame,
                                                    std::span<const Vec3> catalogue,
                                                    std::span<const Vec3> validation, std::span<const Point> points,
                                                    double W, double sky_height) {
    const Vec3& pole = frame[2];
    const Vec3 g = candidate.north ? pole : Vec3{-pole[0], -pole[1], -pole[2]};
    const double rot = candidate.rotation_deg / kDegPerRad;
    // u is the direction on the galactic equator that the vote placed straight above the centre.
    const Vec3 u = plane_direction(frame, std::cos(rot), std::sin(rot));
    fisheye::FisheyeModel m;
    m.crpix = {candidate.cx, candidate.cy};
    // With the axis at -g, e1 = u x g pointing right and e2 = -u pointing down, the three form a
    // right-handed set, which matches hand = 1.
    m.axis = {-g[0], -g[1], -g[2]};
    m.e1 = numeric::unit_or(cross(u, g), {1, 0, 0});
    m.e2 = {-u[0], -u[1], -u[2]};
    m.f = candidate.f;
    m.a3 = 0.13;
    m.a5 = 0;
    m.hand = 1;
    m.tm = 2.9;

    struct Step {
        double radius;
        std::size_t stars, detections;
    };
    // The radius shrinks as the model improves, while more and fainter stars and detections join
    // to constrain it.
    constexpr std::array<Step, 3> kLadder{{{10.5, 260, 1200}, {5.5, 420, 1800}, {3.5, 650, 2600}}};
    for (std::size_t step = 0; step < kLadder.size(); ++step) {
        const Step& s = kLadder[step];
        const Projected p = project_sky(m, catalogue, 1800, s.stars, W, sky_height);
        if (p.pixels.size() < 10) return std::nullopt;
        const auto pairs =
            warp::mutual_nearest(p.pixels, points.first(std::min(s.detections, points.size())), s.radius);
        if (pairs.size() < 10) return std::nullopt;
        const auto fitted = refit_fisheye(paired_detections(pairs, points), paired_vectors(pairs, p.vectors), m);
        if (!fitted) return std::nullopt;
        // refit_fisheye holds the reference pixel, so this search is the one place where the
        // centre can leave the candidate's grid position; the two later rounds keep what it finds.
        if (step == 0 && pairs.size() >= 12)
            m = centre_search(*fitted, m, catalogue, validation, points, W, sky_height);
        else
            m = *fitted;
    }
    return m;
}

}  // namespace sorvenna::arch_solve
