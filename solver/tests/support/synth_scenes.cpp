#include "synth_scenes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>
#include <vector>

#include <fmt/format.h>


namespace sorvenna::testing {

namespace {

namespace sky = sorvenna::testing;
constexpr double kDeg = std::numbers::pi / 180.0;
using V3 = std::array<double, 3>;

V3 unit(double ra_deg, double dec_deg) {
    const double a = ra_deg * kDeg, d = dec_deg * kDeg;
    return {std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
}

V3 unit(const sky::SkyPos& s) { return unit(s.ra_deg, s.dec_deg); }

sky::SkyPos to_sky(const V3& v) {
    double ra = std::atan2(v[1], v[0]) / kDeg;
    if (ra < 0) ra += 360;
    return {ra, std::asin(std::clamp(v[2], -1.0, 1.0)) / kDeg};
}

double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

V3 normalized(V3 v) {
    const double l = std::sqrt(dot(v, v));
    return {v[0] / l, v[1] / l, v[2] / l};
}

V3 cross(const V3& a, const V3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Position angle of b seen from a, degrees from north through east.
double position_angle(const V3& a, const V3& b) {
    const sky::SkyPos A = to_sky(a), B = to_sky(b);
    const double da = (B.ra_deg - A.ra_deg) * kDeg, d1 = A.dec_deg * kDeg, d2 = B.dec_deg * kDeg;
    return std::atan2(std::sin(da) * std::cos(d2), std::cos(d1) * std::sin(d2) - std::sin(d1) * std::cos(d2) * std::cos(da)) /
           kDeg;
}

// Azimuth of v in a panorama's frame about zenith z (as the renderer measures it).
double azimuth_deg(const V3& z, const V3& v) {
    V3 ref{0, 0, 1};
    if (std::fabs(z[2]) > 0.999999) ref = {1, 0, 0};
    const double k = dot(ref, z);
    const V3 n = normalized({ref[0] - k * z[0], ref[1] - k * z[1], ref[2] - k * z[2]});
    const V3 e = cross(z, n);
    return std::atan2(dot(v, e), dot(v, n)) / kDeg;
}

// v turned by angle (degrees) towards the direction `towards` (perpendicular to v).
V3 tilt(const V3& v, const V3& towards, double angle_deg) {
    const double c = std::cos(angle_deg * kDeg), s = std::sin(angle_deg * kDeg);
    return normalized({c * v[0] + s * towards[0], c * v[1] + s * towards[1], c * v[2] + s * towards[2]});
}

// A unit vector perpendicular to v in a random direction.
V3 random_perpendicular(const V3& v, double angle_rad) {
    V3 ref = std::fabs(v[2]) < 0.9 ? V3{0, 0, 1} : V3{1, 0, 0};
    const V3 a = normalized(cross(v, ref)), b = cross(v, a);
    return normalized({std::cos(angle_rad) * a[0] + std::sin(angle_rad) * b[0],
                       std::cos(angle_rad) * a[1] + std::sin(angle_rad) * b[1],
                       std::cos(angle_rad) * a[2] + std::sin(angle_rad) * b[2]});
}

double mercator(double alt_deg) { return std::log(std::tan(std::numbers::pi / 4 + alt_deg * kDeg / 2)); }
double inverse_mercator(double v) { return (2 * std::atan(std::exp(v)) - std::numbers::pi / 2) / kDeg; }

// One observer under the Milky Way's arch: the galactic pole above the
// horizon g, the direction u of the arch's top on the galactic equator
// (longitude phi) and the zenith, t degrees from g towards u, so that the
// arch peaks t degrees high.
struct Observer {
    bool north = true;
    double phi_deg = 0, peak_deg = 40;
    V3 g{}, u{}, zenith{};
};

Observer random_observer(std::mt19937_64& rng, double peak_min, double peak_max) {
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    Observer o;
    o.north = uni(rng) < 0.5;
    o.phi_deg = 360 * uni(rng);
    o.peak_deg = peak_min + (peak_max - peak_min) * uni(rng);
    const V3 ngp = unit(sky::from_galactic(0, 90));
    o.g = o.north ? ngp : V3{-ngp[0], -ngp[1], -ngp[2]};
    o.u = unit(sky::from_galactic(o.phi_deg, 0));
    o.zenith = tilt(o.g, o.u, o.peak_deg);
    return o;
}

// The parts every landscape shares: ground, glow, Milky Way, stars to
// magnitude 6.5 to 7.5, noise.
void common(const LandscapeRequest& set, std::mt19937_64& rng, std::size_t n, sky::Scene& s) {
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    sky::Landscape& L = s.camera.landscape;
    L.enabled = true;
    L.hills_seed = set.seed * 7919 + n + 1;
    L.milky_way_seed = set.seed * 104729 + n;
    // Every draw is made whatever the options, so a frame without the Milky
    // Way or with a lit ground shows the same sky as its ordinary twin.
    const double level = uni(rng), lights = uni(rng), glow = uni(rng), glow_scale = uni(rng), milky = uni(rng);
    L.ground = set.lit ? sky::Ground::Lit : sky::Ground::Dark;
    L.ground_level = set.lit ? 0.8 + 0.5 * level : 0.08 + 0.1 * level;
    L.speckles = set.lit ? 400 + std::size_t(800 * lights) : 0;
    L.glow = 0.05 + 0.25 * glow;  // a dark site's glow over the horizon
    L.glow_scale_deg = 5 + 5 * glow_scale;
    L.milky_way = set.milky_way ? 0.8 + 0.5 * milky : 0.0;
    s.mag_limit = 6.5 + uni(rng);
    // Gaussian stars: a Moffat profile's wings over a whole-sky frame's
    // bright stars cost seconds and add nothing here.
    s.psf.shape = sky::PsfShape::Gaussian;
    s.psf.fwhm_px = 2.5 + 1.5 * uni(rng);
    s.background = 800 + 600 * uni(rng);
    s.read_noise = 8;
    s.gain = 1.0;
    s.saturation = 65535;
    s.seed = set.seed * 1000003 + n;
    // The faintest rendered stars just above the noise.
    s.flux_mag10 = sky::flux_for_peak_snr(s, 4 + 4 * uni(rng), s.mag_limit);
}

LandscapeScene arch_panorama(const LandscapeRequest& set, std::mt19937_64& rng, std::size_t n) {
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    LandscapeScene fr;
    sky::Scene& s = fr.scene;
    sky::Camera& cam = s.camera;
    const Observer o = random_observer(rng, 30, 50);
    const int variant = int(n % 3);
    const bool merc = variant == 1;
    const double ratio = variant == 2 ? 1.25 : 1.0;
    fr.law = merc ? "mercator" : "plate-carree";
    cam.projection = sky::Projection::Cylinder;
    sky::Panorama& P = cam.panorama;
    P.law = merc ? sky::CylinderLaw::Mercator : sky::CylinderLaw::PlateCarree;
    const sky::SkyPos z = to_sky(o.zenith);
    P.zenith_ra_deg = z.ra_deg;
    P.zenith_dec_deg = z.dec_deg;
    P.span_deg = 180 + 140 * uni(rng);
    P.azimuth_deg = azimuth_deg(o.zenith, o.u) + (uni(rng) - 0.5) * 0.2 * P.span_deg;
    // The sky as seen from the ground: East on the left when facing South.
    // The panorama's unmirrored hand has x growing with its azimuth, which
    // turns from North through West, so the view as seen is its mirrored one.
    P.mirrored = true;
    // Rows: the arch's top 15 to 30 % down the frame, the horizon 62 to 72 %.
    sky::Landscape& L = cam.landscape;
    L.horizon_deg = 2 * uni(rng) - 0.5;
    L.hills_deg = 3 + 5 * uni(rng);
    const double fa = 0.15 + 0.15 * uni(rng), fh = 0.62 + 0.1 * uni(rng);
    const double h0 = L.horizon_deg + 0.5 * L.hills_deg;
    const auto law = [&](double a) { return merc ? mercator(a) : a * kDeg; };
    const auto inverse = [&](double v) { return merc ? inverse_mercator(v) : v / kDeg; };
    const double range = (law(o.peak_deg) - law(h0)) / (fh - fa);
    const double top = law(o.peak_deg) + fa * range;
    P.alt_max_deg = inverse(top);
    P.alt_min_deg = inverse(top - range);
    s.width = set.width ? set.width : 7200;
    s.height = set.height ? set.height : std::size_t(std::lround(double(s.width) * range / (P.span_deg * kDeg) * ratio));
    // Levelled: the landscape's zenith is the panorama's; rolled: tilted off it.
    double roll = 0;
    V3 lz = o.zenith;
    if (n % 2 == 1) {
        roll = 2 + 4 * uni(rng);
        lz = tilt(o.zenith, random_perpendicular(o.zenith, 2 * std::numbers::pi * uni(rng)), roll);
    }
    const sky::SkyPos lzs = to_sky(lz);
    L.zenith_ra_deg = lzs.ra_deg;
    L.zenith_dec_deg = lzs.dec_deg;
    common(set, rng, n, s);
    fr.truth = fmt::format(
        ", \"projection\": \"cylinder\", \"span_deg\": {:.3f}, \"ratio\": {:.3f}, \"peak_alt_deg\": {:.3f}, "
        "\"north\": {}, \"phi_deg\": {:.3f}, \"zenith_ra_deg\": {:.6f}, \"zenith_dec_deg\": {:.6f}, "
        "\"azimuth_deg\": {:.4f}, \"alt_min_deg\": {:.4f}, \"alt_max_deg\": {:.4f}, \"roll_deg\": {:.3f}",
        P.span_deg, ratio, o.peak_deg, o.north ? "true" : "false", o.phi_deg, P.zenith_ra_deg, P.zenith_dec_deg,
        P.azimuth_deg, P.alt_min_deg, P.alt_max_deg, roll);
    return fr;
}

LandscapeScene arch_fisheye(const LandscapeRequest& set, std::mt19937_64& rng, std::size_t n) {
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    LandscapeScene fr;
    fr.law = "polynomial";
    sky::Scene& s = fr.scene;
    sky::Camera& cam = s.camera;
    const Observer o = random_observer(rng, 45, 65);
    s.width = set.width ? set.width : 6000;
    s.height = set.height ? set.height : 4000;
    const double W = double(s.width), H = double(s.height);
    cam.projection = sky::Projection::Fisheye;
    sky::FisheyeLens& F = cam.fisheye;
    F.law = sky::FisheyeLaw::Polynomial;
    F.a3 = 0.08 + 0.08 * uni(rng);
    F.a5 = 0;
    // The arch: its top fa H below the frame's top, falling by fd H at 38 %
    // of the width to either side, which fixes its radius and so f.
    const double fa = 0.12 + 0.13 * uni(rng), fd = 0.25 + 0.1 * uni(rng);
    const double drop = fd * H, half = 0.38 * W;
    const double radius = (drop * drop + half * half) / (2 * drop);
    const double quarter = std::numbers::pi / 2;
    F.focal_px = radius / (quarter + F.a3 * quarter * quarter * quarter);
    F.centre_dx = 0.05 * W * (2 * uni(rng) - 1);
    F.centre_dy = fa * H + radius - 0.5 * (H - 1);
    // The axis: the pole below the horizon, moved by up to half a degree.
    const V3 pole{-o.g[0], -o.g[1], -o.g[2]};
    const double off = 0.5 * std::sqrt(uni(rng));
    const V3 axis = tilt(pole, random_perpendicular(pole, 2 * std::numbers::pi * uni(rng)), off);
    const sky::SkyPos a = to_sky(axis);
    cam.ra_deg = a.ra_deg;
    cam.dec_deg = a.dec_deg;
    // Up towards the zenith, or rolled off it.
    const double roll = n % 2 == 1 ? (uni(rng) < 0.5 ? -1 : 1) * (3 + 7 * uni(rng)) : 0.0;
    cam.rotation_deg = position_angle(axis, o.zenith) + roll;
    cam.mirrored = false;
    sky::Landscape& L = cam.landscape;
    const sky::SkyPos z = to_sky(o.zenith);
    L.zenith_ra_deg = z.ra_deg;
    L.zenith_dec_deg = z.dec_deg;
    L.horizon_deg = 2 * uni(rng) - 0.5;
    L.hills_deg = 3 + 5 * uni(rng);
    common(set, rng, n, s);
    fr.truth = fmt::format(
        ", \"projection\": \"fisheye\", \"a3\": {:.6f}, \"focal_px\": {:.3f}, \"centre_x\": {:.3f}, "
        "\"centre_y\": {:.3f}, \"axis_ra_deg\": {:.6f}, \"axis_dec_deg\": {:.6f}, \"axis_off_deg\": {:.4f}, "
        "\"rotation_deg\": {:.4f}, \"peak_alt_deg\": {:.3f}, \"north\": {}, \"phi_deg\": {:.3f}, "
        "\"zenith_ra_deg\": {:.6f}, \"zenith_dec_deg\": {:.6f}, \"roll_deg\": {:.3f}",
        F.a3, F.focal_px, 0.5 * (W - 1) + F.centre_dx, 0.5 * (H - 1) + F.centre_dy, cam.ra_deg, cam.dec_deg, off,
        cam.rotation_deg, o.peak_deg, o.north ? "true" : "false", o.phi_deg, z.ra_deg, z.dec_deg, roll);
    return fr;
}

LandscapeScene fisheye_landscape(const LandscapeRequest& set, std::mt19937_64& rng, std::size_t n) {
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    LandscapeScene fr;
    sky::Scene& s = fr.scene;
    sky::Camera& cam = s.camera;
    s.width = set.width ? set.width : 6000;
    s.height = set.height ? set.height : 4000;
    cam.projection = sky::Projection::Fisheye;
    sky::FisheyeLens& F = cam.fisheye;
    F.law = n % 2 == 0 ? sky::FisheyeLaw::Equidistant : sky::FisheyeLaw::Equisolid;
    fr.law = n % 2 == 0 ? "equidistant" : "equisolid";
    F.field_deg = 180;
    // A random observer looking 15 to 35 degrees up at a random azimuth.
    const V3 zenith = unit(360 * uni(rng), std::asin(2 * uni(rng) - 1) / kDeg);
    const V3 level = random_perpendicular(zenith, 2 * std::numbers::pi * uni(rng));
    const double up = 15 + 20 * uni(rng);
    const V3 axis = tilt(level, zenith, up);
    const sky::SkyPos a = to_sky(axis), z = to_sky(zenith);
    cam.ra_deg = a.ra_deg;
    cam.dec_deg = a.dec_deg;
    const double roll = n % 4 >= 2 ? (uni(rng) < 0.5 ? -1 : 1) * (3 + 7 * uni(rng)) : 0.0;
    cam.rotation_deg = position_angle(axis, zenith) + roll;
    sky::Landscape& L = cam.landscape;
    L.zenith_ra_deg = z.ra_deg;
    L.zenith_dec_deg = z.dec_deg;
    L.horizon_deg = 2 * uni(rng) - 0.5;
    L.hills_deg = 3 + 5 * uni(rng);
    common(set, rng, n, s);
    fr.truth = fmt::format(
        ", \"projection\": \"fisheye\", \"field_deg\": 180, \"axis_ra_deg\": {:.6f}, \"axis_dec_deg\": {:.6f}, "
        "\"axis_alt_deg\": {:.3f}, \"rotation_deg\": {:.4f}, \"zenith_ra_deg\": {:.6f}, \"zenith_dec_deg\": {:.6f}, "
        "\"roll_deg\": {:.3f}",
        cam.ra_deg, cam.dec_deg, up, cam.rotation_deg, z.ra_deg, z.dec_deg, roll);
    return fr;
}

}  // namespace

LandscapeScene landscape_scene(const LandscapeRequest& request) {
    std::mt19937_64 rng(request.seed * 0x9e3779b97f4a7c15ULL + request.n);
    switch (request.set) {
        case LandscapeSet::ArchPanorama: return arch_panorama(request, rng, request.n);
        case LandscapeSet::ArchFisheye: return arch_fisheye(request, rng, request.n);
        case LandscapeSet::FisheyeLandscape: return fisheye_landscape(request, rng, request.n);
    }
    return {};
}

}  // namespace sorvenna::testing
