/*
 * Paints the noise-free brightness of a night landscape: hills, horizon glow and Milky Way behind
 * a camera's pixels. paint_landscape turns each pixel into a sky direction, compares its altitude
 * with the hill profile, and marks it as ground or gives it a sky level; on lit ground it also
 * picks points of light. The Milky Way comes from a map built once per seed and then only sampled.
 * Hills, map, texture and speckles all derive from seeds in the scene, so a scene repeats exactly.
 */
#include "synth_landscape.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>

namespace sorvenna::testing {

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
using V3 = std::array<double, 3>;

// Equatorial (J2000) unit vectors to galactic ones: rows towards l = 0,
// l = 90 degrees and the north galactic pole.
constexpr std::array<V3, 3> kGalactic{{
    {-0.0548755604162154, -0.8734370902348850, -0.4838350155487132},
    {0.4941094278755837, -0.4448296299600112, 0.7469822444972189},
    {-0.8676661490190047, -0.1980763734312015, 0.4559837761750669},
}};

double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Coordinates that are not finite give a vector that is not finite, which paint_landscape uses to
// spot pixels without a direction.
V3 unit(double ra_deg, double dec_deg) {
    const double a = ra_deg * kDeg, d = dec_deg * kDeg;
    return {std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
}

// Mixes the bits so that neighbouring inputs give unrelated outputs; the unsigned arithmetic wraps
// by design. A change here alters the hills and ground texture of every seed.
std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The top 53 bits fill a double's mantissa exactly, so the result lies in [0, 1) and never rounds
// up to 1.
double hash_unit(std::uint64_t x) { return double(splitmix(x) >> 11) * 0x1.0p-53; }

// The observer's frame: zenith, azimuth 0 and azimuth 90 degrees on the horizon.
struct Horizon {
    V3 z, n, e;
};

// Takes the part of the celestial pole's direction that is perpendicular to the zenith as azimuth
// 0, and the cross product of zenith and that as azimuth 90, so the three axes are orthonormal.
Horizon horizon_frame(const Landscape& land) {
    Horizon f;
    f.z = unit(land.zenith_ra_deg, land.zenith_dec_deg);
    V3 ref{0, 0, 1};
    // Within about 0.08 degrees of a pole the projection would shrink to almost nothing and its
    // direction turn to noise, so RA 0 on the equator serves as reference.
    if (std::fabs(f.z[2]) > 0.999999) ref = {1, 0, 0};
    const double k = dot(ref, f.z);
    f.n = {ref[0] - k * f.z[0], ref[1] - k * f.z[1], ref[2] - k * f.z[2]};
    const double l = std::sqrt(dot(f.n, f.n));
    for (double& v : f.n) v /= l;
    f.e = {f.z[1] * f.n[2] - f.z[2] * f.n[1], f.z[2] * f.n[0] - f.z[0] * f.n[2], f.z[0] * f.n[1] - f.z[1] * f.n[0]};
    return f;
}

// The hills' shape at an azimuth (radians), 0 to 1: a sum of sines of
// falling amplitude with phases from the seed.
constexpr std::array<int, 9> kHillWaves{1, 2, 3, 4, 6, 9, 14, 22, 35};

double hill_shape(std::uint64_t seed, double az) {
    double sum = 0, norm = 0;
    for (std::size_t k = 0; k < kHillWaves.size(); ++k) {
        const double a = 1.0 / kHillWaves[k];
        // Whole wave numbers make the profile close on itself at 360 degrees. The factor 131
        // exceeds the number of waves, so nearby seeds do not share hash inputs.
        const double phase = 2 * std::numbers::pi * hash_unit(seed * 131 + k);
        sum += a * std::sin(kHillWaves[k] * az + phase);
        norm += a;
    }
    // sum / norm lies in [-1, 1], so the value before the clamp can reach from -0.4 to 1.4;
    // extreme sums become flat valleys or flat tops.
    return std::clamp(0.5 + 0.9 * sum / norm, 0.0, 1.0);
}

// ---- The Milky Way ----

// The diffuse light on a grid of galactic longitude (0 to 360 degrees) and
// latitude (-kMapB to kMapB) at kMapStep degrees: the band's crest 1 towards
// the centre and 0.4 at the anticentre.
constexpr double kMapStep = 0.25, kMapB = 45;
// 1440 columns by 361 rows. Latitude needs the extra row to hold both ends, while longitude wraps
// from the last column to the first.
constexpr std::size_t kMapCols = std::size_t(360 / kMapStep), kMapRows = std::size_t(2 * kMapB / kMapStep) + 1;

struct MilkyWayMap {
    std::uint64_t seed = 0;
    std::vector<float> light;  // kMapRows x kMapCols
};

// Puts longitudes into -180 to 180, so that both sides of the centre are treated alike: 350
// becomes -10.
double wrap180(double l) { return std::remainder(l, 360.0); }

// How much of the band's light belongs to the inner Galaxy at longitude l.
double centre_weight(double l) {
    // A Gaussian of 50 degrees, 1 at the centre and about 0.0015 at longitude 180.
    const double d = wrap180(l) / 50;
    return std::exp(-0.5 * d * d);
}

double band_width_deg(double l) { return 3.5 + 6.0 * centre_weight(l); }

// Visits the map cells within `reach` degrees of (l0, b0) with their offsets.
template <class F>
void around(double l0, double b0, double reach, F&& visit) {
    // Rows are cut at the map's edges; a patch wholly outside leaves the range empty and visits
    // nothing.
    const long r0 = std::max(0L, long(std::floor((b0 - reach + kMapB) / kMapStep)));
    const long r1 = std::min(long(kMapRows) - 1, long(std::ceil((b0 + reach + kMapB) / kMapStep)));
    const long c0 = long(std::floor((l0 - reach) / kMapStep)), c1 = long(std::ceil((l0 + reach) / kMapStep));
    for (long r = r0; r <= r1; ++r) {
        const double db = double(r) * kMapStep - kMapB - b0;
        for (long c = c0; c <= c1; ++c) {
            // C++'s remainder keeps the sign, hence the added width. For l0 = 0.5 and reach 1, c
            // starts at -2 and lands in column 1438, while dl stays continuous at -1 because it
            // uses the unwrapped c.
            const long cc = ((c % long(kMapCols)) + long(kMapCols)) % long(kMapCols);
            const double dl = double(c) * kMapStep - l0;
            visit(std::size_t(r) * kMapCols + std::size_t(cc), dl, db);
        }
    }
}

// Keeps light and dust apart until the end, so that the dust also dims the star clouds added after
// the lanes. The random draws follow a fixed sequence; adding or reordering any changes the map of
// every seed.
MilkyWayMap build_map(std::uint64_t seed) {
    MilkyWayMap m;
    m.seed = seed;
    std::vector<double> light(kMapRows * kMapCols), dust(kMapRows * kMapCols, 1.0);
    for (std::size_t r = 0; r < kMapRows; ++r) {
        const double b = double(r) * kMapStep - kMapB;
        for (std::size_t c = 0; c < kMapCols; ++c) {
            const double l = double(c) * kMapStep;
            const double w = centre_weight(l), sb = band_width_deg(l), lw = wrap180(l);
            const double disc = (0.4 + 0.6 * w) * std::exp(-0.5 * (b / sb) * (b / sb));
            const double bulge = 0.9 * std::exp(-0.5 * ((lw / 9) * (lw / 9) + (b / 7) * (b / 7)));
            light[r * kMapCols + c] = disc + bulge;
            // The great lane north of the plane from the centre towards l = 60
            // degrees, and a shorter one south of it on the other side.
            const double rift_on = std::exp(-0.5 * std::pow((lw - 28) / 22, 4));
            // The sine makes the lane's centre line waver in latitude instead of running straight.
            const double rift_b = 1.3 + 1.1 * std::sin(lw / 9.0);
            const double south_on = std::exp(-0.5 * std::pow((lw + 18) / 12, 4));
            const double south_b = -2.5 + 0.8 * std::sin(lw / 5.0);
            dust[r * kMapCols + c] *= (1 - 0.7 * rift_on * std::exp(-0.5 * std::pow((b - rift_b) / 1.3, 2))) *
                                      (1 - 0.5 * south_on * std::exp(-0.5 * std::pow((b - south_b) / 0.9, 2)));
        }
    }
    std::mt19937_64 rng(seed ^ 0x6d696c6b79ULL);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::normal_distribution<double> gauss(0.0, 1.0);
    // Six in ten longitudes cluster about the centre with a spread of 45 degrees, the rest are
    // uniform. Adding 720 keeps the argument of fmod positive: a deviate of -1 gives 675, hence
    // 315.
    const auto pick_l = [&] { return uni(rng) < 0.6 ? std::fmod(720 + 45 * gauss(rng), 360.0) : 360 * uni(rng); };
    // Star clouds: bright clumps in the band.
    for (int k = 0; k < 600; ++k) {
        const double l0 = pick_l();
        const double b0 = 0.55 * band_width_deg(l0) * gauss(rng);
        const double s = 0.6 + 2.9 * uni(rng);
        const double amp = (0.12 + 0.38 * uni(rng)) * (0.3 + 0.7 * centre_weight(l0));
        // At three widths the Gaussian has fallen to about 0.011, so cutting the patch there
        // leaves hardly a visible edge.
        around(l0, b0, 3 * s, [&](std::size_t i, double dl, double db) {
            light[i] += amp * std::exp(-0.5 * (dl * dl + db * db) / (s * s));
        });
    }
    // Dark clouds: patches of dust that dim what lies behind them.
    for (int k = 0; k < 160; ++k) {
        const double l0 = pick_l();
        const double b0 = 2.2 * gauss(rng);
        const double s = 0.4 + 1.6 * uni(rng);
        const double depth = 0.3 + 0.45 * uni(rng);
        around(l0, b0, 3 * s, [&](std::size_t i, double dl, double db) {
            // The depth is at most 0.75, so each cloud leaves at least a quarter of the light and
            // overlapping ones never turn it negative.
            dust[i] *= 1 - depth * std::exp(-0.5 * (dl * dl + db * db) / (s * s));
        });
    }
    // The band's crest is 1 towards the centre and 0.4 at the anticentre;
    // the bulge and the star clouds rise above it.
    m.light.resize(light.size());
    for (std::size_t i = 0; i < light.size(); ++i) m.light[i] = float(light[i] * dust[i]);
    return m;
}

const MilkyWayMap& milky_way_map(std::uint64_t seed) {
    // Renders use one seed at a time: keep the last map of this thread.
    thread_local std::unique_ptr<MilkyWayMap> last;
    // Asking for another seed frees the old map, so a returned reference holds only until this
    // thread's next call with a different seed.
    if (!last || last->seed != seed) last = std::make_unique<MilkyWayMap>(build_map(seed));
    return *last;
}

double map_light(const MilkyWayMap& m, double l_deg, double b_deg) {
    // Written as a negation so that a NaN latitude gives 0 as well, like those at or beyond the
    // map's edge.
    if (!(std::fabs(b_deg) < kMapB)) return 0;
    // The inner fmod keeps the sign of a negative longitude, so 360 is added and the remainder
    // taken again: -10 becomes 350, column 1400.
    const double fc = std::fmod(std::fmod(l_deg, 360.0) + 360.0, 360.0) / kMapStep, fr = (b_deg + kMapB) / kMapStep;
    // The row stops one short of the last, since the row above it is read too; the column's
    // neighbour wraps instead.
    const std::size_t c0 = std::min(std::size_t(fc), kMapCols - 1), r0 = std::min(std::size_t(fr), kMapRows - 2);
    const std::size_t c1 = (c0 + 1) % kMapCols;
    const double tx = fc - double(c0), ty = fr - double(r0);
    const auto at = [&](std::size_t r, std::size_t c) { return double(m.light[r * kMapCols + c]); };
    const double top = at(r0, c0) + (at(r0, c1) - at(r0, c0)) * tx;
    const double bottom = at(r0 + 1, c0) + (at(r0 + 1, c1) - at(r0 + 1, c0)) * tx;
    return top + (bottom - top) * ty;
}

// Smooth value noise in [-1, 1] on a lattice of unit cells.
double value_noise(std::uint64_t seed, double x, double y) {
    const double fx = std::floor(x), fy = std::floor(y);
    const auto node = [&](double i, double j) {
        // The cast goes through a signed integer because converting a negative double straight to
        // an unsigned one is undefined.
        const auto key = std::uint64_t(std::int64_t(i) * 73856093) ^ std::uint64_t(std::int64_t(j) * 19349663);
        return 2 * hash_unit(seed ^ key) - 1;
    };
    const double tx = x - fx, ty = y - fy;
    // The smoothstep weight has zero slope at both ends, so the noise shows no creases along the
    // lattice lines.
    const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
    const double top = node(fx, fy) + (node(fx + 1, fy) - node(fx, fy)) * sx;
    const double bottom = node(fx, fy + 1) + (node(fx + 1, fy + 1) - node(fx, fy + 1)) * sx;
    return top + (bottom - top) * sy;
}

}  // namespace

double horizon_altitude_deg(const Landscape& land, double azimuth_deg) {
    return land.horizon_deg + land.hills_deg * hill_shape(land.hills_seed, azimuth_deg * kDeg);
}

AltAz alt_az(const Landscape& land, double ra_deg, double dec_deg) {
    const Horizon f = horizon_frame(land);
    const V3 v = unit(ra_deg, dec_deg);
    // Rounding can push the product just past 1, where the arcsine would be NaN.
    const double alt = std::asin(std::clamp(dot(v, f.z), -1.0, 1.0));
    double az = std::atan2(dot(v, f.e), dot(v, f.n)) / kDeg;
    if (az < 0) az += 360;
    return {alt / kDeg, az};
}

Galactic galactic(double ra_deg, double dec_deg) {
    const V3 v = unit(ra_deg, dec_deg);
    double l = std::atan2(dot(kGalactic[1], v), dot(kGalactic[0], v)) / kDeg;
    if (l < 0) l += 360;
    return {l, std::asin(std::clamp(dot(kGalactic[2], v), -1.0, 1.0)) / kDeg};
}

SkyPos from_galactic(double l_deg, double b_deg) {
    const V3 g = unit(l_deg, b_deg);
    V3 v{};
    // The rows are orthonormal, so the transposed matrix is the inverse and undoes galactic().
    for (int i = 0; i < 3; ++i) v[i] = g[0] * kGalactic[0][i] + g[1] * kGalactic[1][i] + g[2] * kGalactic[2][i];
    double ra = std::atan2(v[1], v[0]) / kDeg;
    if (ra < 0) ra += 360;
    return {ra, std::asin(std::clamp(v[2], -1.0, 1.0)) / kDeg};
}

double milky_way_light(std::uint64_t seed, double l_deg, double b_deg) {
    return map_light(milky_way_map(seed), l_deg, b_deg);
}

namespace detail {

bool below_horizon(const Landscape& land, double ra_deg, double dec_deg) {
    const AltAz a = alt_az(land, ra_deg, dec_deg);
    // The first test spares the hill sum for directions above the highest possible hill. The
    // altitude is computed exactly here, while paint_landscape interpolates a table.
    return a.alt_deg < land.horizon_deg + land.hills_deg && a.alt_deg < horizon_altitude_deg(land, a.az_deg);
}

// Expects a frame of at least one pixel and both arrays sized width x height. Pixels that arrive
// with kind 2 keep their model value; ground becomes kind 1, pixels without a direction kind 2,
// and sky keeps the kind it had. The speckles are returned, not painted.
std::vector<Speckle> paint_landscape(const Scene& scene, std::vector<double>& model, std::vector<std::uint8_t>& kind) {
    const Camera& cam = scene.camera;
    const Landscape& land = cam.landscape;
    const std::size_t w = scene.width, h = scene.height;
    const Horizon f = horizon_frame(land);
    const MilkyWayMap* mw = land.milky_way > 0 ? &milky_way_map(land.milky_way_seed) : nullptr;

    // The horizon profile, tabulated at 0.05 degrees of azimuth.
    constexpr std::size_t kProfile = 7200;
    // The extra entry at 360 degrees lets the last interval interpolate without wrapping.
    std::vector<double> profile(kProfile + 1);
    for (std::size_t k = 0; k <= kProfile; ++k)
        profile[k] = horizon_altitude_deg(land, double(k) * 360.0 / double(kProfile)) * kDeg;
    const double hill_top = (land.horizon_deg + land.hills_deg) * kDeg;
    const double glow_scale = std::max(land.glow_scale_deg, 1e-3) * kDeg;

    // Directions on a lattice every kStep pixels (and on the last row and
    // column), interpolated between; a cell with a node off the lens's
    // reach falls back to each pixel's own direction.
    constexpr std::size_t kStep = 4;
    // One node more than the pixels need, so that i + 1 exists for every pixel. A width of 1200
    // has 301 nodes, the last pulled back from 1200 to 1199.
    const std::size_t nx = (w - 1) / kStep + 2, ny = (h - 1) / kStep + 2;
    const auto node_x = [&](std::size_t i) { return std::min(i * kStep, w - 1); };
    const auto node_y = [&](std::size_t j) { return std::min(j * kStep, h - 1); };
    const auto direction = [&](double x, double y) {
        const SkyPos s = pixel_to_sky(cam, w, h, {x, y});
        return unit(s.ra_deg, s.dec_deg);
    };
    std::vector<V3> nodes(nx * ny);
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) nodes[j * nx + i] = direction(double(node_x(i)), double(node_y(j)));

    const double bg = scene.background;
    const double ground = land.ground == Ground::Lit ? std::max(land.ground_level, 0.6) : land.ground_level;
    const double mottle = land.ground == Ground::Lit ? 0.35 : 0.12;
    for (std::size_t y = 0; y < h; ++y) {
        const std::size_t j = y / kStep;
        // When the last two nodes fall on the same row the weight is 0, which avoids dividing zero
        // by zero.
        const double ty = node_y(j + 1) > node_y(j) ? double(y - node_y(j)) / double(node_y(j + 1) - node_y(j)) : 0.0;
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t at = y * w + x;
            if (kind[at] == 2) continue;
            const std::size_t i = x / kStep;
            const double tx =
                node_x(i + 1) > node_x(i) ? double(x - node_x(i)) / double(node_x(i + 1) - node_x(i)) : 0.0;
            const V3& a = nodes[j * nx + i];
            const V3& b = nodes[j * nx + i + 1];
            const V3& c = nodes[(j + 1) * nx + i];
            const V3& d = nodes[(j + 1) * nx + i + 1];
            V3 v;
            for (int k = 0; k < 3; ++k) {
                const double top = a[k] + (b[k] - a[k]) * tx, bottom = c[k] + (d[k] - c[k]) * tx;
                v[k] = top + (bottom - top) * ty;
            }
            const double len = std::sqrt(dot(v, v));
            // Interpolation across a panorama's seam or a lens's edge is no
            // direction: take the pixel's own.
            if (!(len > 0.999)) v = direction(double(x), double(y));
            else
                for (double& q : v) q /= len;
            if (!std::isfinite(v[0])) {
                kind[at] = 2;
                model[at] = 0;
                continue;
            }
            const double alt = std::asin(std::clamp(dot(v, f.z), -1.0, 1.0));
            double horizon = land.horizon_deg * kDeg;
            if (alt < hill_top) {
                double az = std::atan2(dot(v, f.e), dot(v, f.n));
                if (az < 0) az += 2 * std::numbers::pi;
                // Position in the table: an azimuth of half a turn gives 3600. The minimum below
                // covers an azimuth that rounds to a full turn.
                const double u = az / (2 * std::numbers::pi) * double(kProfile);
                const std::size_t k0 = std::min(std::size_t(u), kProfile - 1);
                horizon = profile[k0] + (profile[k0 + 1] - profile[k0]) * (u - double(k0));
            }
            if (alt < horizon) {
                kind[at] = 1;
                const double tex = value_noise(land.hills_seed ^ 0x67726f756e64ULL, double(x) / 48, double(y) / 48) +
                                   0.5 * value_noise(land.hills_seed ^ 0x7465787475ULL, double(x) / 11, double(y) / 11);
                // Ground brightness is a multiple of the sky background, varied by coarse and fine
                // noise in pixel coordinates, so the texture belongs to the frame and does not
                // turn with the camera.
                model[at] = std::max(0.0, ground * bg * (1 + mottle * tex));
                continue;
            }
            // Glow and air follow the altitude over the mean horizon, not the hills.
            const double above = std::max(alt - land.horizon_deg * kDeg, 0.0);
            double sky = bg;
            // The glow adds its full share at the mean horizon and falls by a factor e for each
            // glow_scale of altitude.
            if (land.glow > 0) sky += land.glow * bg * std::exp(-above / glow_scale);
            if (mw) {
                const double l = std::atan2(dot(kGalactic[1], v), dot(kGalactic[0], v)) / kDeg;
                const double gb = std::asin(std::clamp(dot(kGalactic[2], v), -1.0, 1.0)) / kDeg;
                // Low over the horizon the air dims it.
                const double air = 1 - 0.4 * std::exp(-above / (6 * kDeg));
                // The air factor is 0.6 at the mean horizon, about 0.85 at 6 degrees and close to
                // 1 high up.
                sky += land.milky_way * bg * air * map_light(*mw, l, gb);
            }
            model[at] = sky;
        }
    }

    std::vector<Speckle> speckles;
    if (land.ground != Ground::Lit || land.speckles == 0) return speckles;
    std::mt19937_64 rng(land.hills_seed ^ 0x737065636bULL);
    std::uniform_int_distribution<std::size_t> px(0, w - 1), py(0, h - 1);
    std::uniform_real_distribution<double> mag(1.5, 6.5);
    // The limit on tries ends the search when little or no ground is in view, so fewer speckles
    // than asked for may come back.
    for (std::size_t tries = 0; tries < 100 * land.speckles && speckles.size() < land.speckles; ++tries) {
        const std::size_t x = px(rng), y = py(rng);
        if (kind[y * w + x] != 1) continue;
        speckles.push_back({double(x) + std::uniform_real_distribution<double>(-0.5, 0.5)(rng),
                            double(y) + std::uniform_real_distribution<double>(-0.5, 0.5)(rng), mag(rng)});
    }
    return speckles;
}

}  // namespace detail

}  // namespace sorvenna::testing
