#pragma once
// Synthetic sky frames for tests and benchmarks.
//
// Renders a float plane of the real sky (the bundled all-sky catalogue,
// complete to about magnitude 10.4, or the deeper one to about 12) through a TAN camera with optional lens
// distortion, a Gaussian or Moffat PSF, a sky background with a gradient,
// Gaussian read noise and Poisson photon noise, saturation and optional
// clutter, and returns the truth: where every rendered star landed and how
// bright it is.
//
// This code is deliberately independent of the solver: its projection and
// distortion are its own, so tests can check the solver against it.
//
// Conventions (the solver's): x is the column, y the row, 0-based, row 0 the
// first row of the plane (the top of the picture), the centre of pixel (i, j)
// at (i, j); pixel (x, y) is element y * width + x of the plane.
//
// Typical use:
//   sorvenna::testing::Scene scene;
//   scene.camera = {.ra_deg = 83.8, .dec_deg = -5.4, .scale_arcsec = 20};
//   scene.width = scene.height = 768;
//   scene.psf = {sorvenna::testing::PsfShape::Gaussian, 3.0};
//   scene.flux_mag10 = sorvenna::testing::flux_for_peak_snr(scene, 5.0);  // SNR 5 at mag 10
//   sorvenna::testing::Frame f = sorvenna::testing::render(scene);
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sorvenna::testing {

// One catalogue star (J2000 degrees, visual magnitude).
struct CatalogStar {
    double ra_deg = 0;
    double dec_deg = 0;
    double mag = 0;
};

// The sky a scene's stars come from: the bundled stars-mag10 catalogue
// (complete to about magnitude 10.4; the tests rely on its exact stars) or
// the deeper stars-tycho2 (a superset to about magnitude 12), for narrow
// frames of a small telescope's depth.
enum class StarSet { Bundled, Deep };

// That catalogue, brightest first; loaded on first use, once per process
// (thread-safe). Throws std::runtime_error when the file cannot be read.
const std::vector<CatalogStar>& star_catalog(StarSet set = StarSet::Bundled);

// A pixel position.
struct Pixel {
    double x = 0;
    double y = 0;
};

// How the camera maps the sky: the gnomonic camera below, a fisheye lens
// (FisheyeLens) or a cylindrical panorama (Panorama).
enum class Projection { Tan, Fisheye, Cylinder };

// Radial laws of a fisheye lens, r as a function of the angle theta off the
// axis: f theta, 2 f sin(theta / 2), 2 f tan(theta / 2), and the polynomial
// f (theta + a3 theta^3 + a5 theta^5).
enum class FisheyeLaw { Equidistant, Equisolid, Stereographic, Polynomial };

// A fisheye lens about the camera's axis (ra_deg, dec_deg), oriented by its
// rotation and mirroring as the gnomonic camera is. Full-frame: field_deg
// spans the frame's diagonal. Circular: an image circle of field_deg whose
// diameter is the frame's shorter side, black outside. The optical centre
// lies (centre_dx, centre_dy) px from the frame centre. horizon_deg > 0:
// the sky farther than that from the axis is a dark foreground (with a
// zenith axis and 90 degrees, the horizon ring of an all-sky camera).
struct FisheyeLens {
    FisheyeLaw law = FisheyeLaw::Equidistant;
    double field_deg = 150;
    bool circular = false;
    double a3 = 0, a5 = 0;
    double centre_dx = 0, centre_dy = 0;
    double horizon_deg = 0;
    double focal_px = 0;  // > 0: the focal length f in px per radian, in place of the one field_deg gives
};

// Altitude laws of a panorama, the row as a function of altitude: linear
// (plate carree), tan(alt) (the cylindrical tan law) and Mercator's
// ln tan(45 deg + alt / 2).
enum class CylinderLaw { PlateCarree, Tangent, Mercator };

// The law's value at an altitude (radians): the row offset in units of the
// azimuth scale, so that pixels are square at the horizon.
double alt_law(CylinderLaw law, double alt);

// A cylindrical panorama about a zenith: each column one azimuth (span_deg
// across the width, the frame's middle column at azimuth_deg, measured from
// the direction of the celestial north pole through west, x growing with
// it; mirrored turns it the other way, which is the sky as seen from the
// ground, east on the left when facing south), the rows the altitudes from alt_max_deg (row 0) down
// to alt_min_deg (the last row) through the law. foreground: below the
// horizon, at horizon_deg with hills of up to hills_deg, the frame shows a
// dark foreground and no stars.
struct Panorama {
    CylinderLaw law = CylinderLaw::PlateCarree;
    double zenith_ra_deg = 0, zenith_dec_deg = 90;
    double azimuth_deg = 0;
    double span_deg = 240;
    double alt_min_deg = -10, alt_max_deg = 60;
    bool mirrored = false;
    bool foreground = false;
    double horizon_deg = 0;
    double hills_deg = 0;
};

// What the camera looks out on: an observer's sky over the ground. The
// zenith fixes altitude and azimuth (azimuth measured from the direction of
// the celestial north pole through west, as for panoramas). The horizon lies
// at horizon_deg of altitude, with hills rising up to hills_deg above it
// (a smooth random profile of azimuth, shaped by hills_seed). Below it the
// frame shows the ground and no stars: dark (ground_level times the sky
// background, with a faint texture) or lit (a brighter, mottled ground with
// `speckles` bright point-like lights on it). Above it a glow of
// glow times the background at the horizon falls off with the altitude over
// the horizon on the scale glow_scale_deg, and the Milky Way's diffuse light
// lies along the galactic equator: a band wider and brighter towards the
// galactic centre, a bulge, dust lanes and clumpy star clouds (shaped by
// milky_way_seed). Along its crest it is milky_way times the background
// towards the galactic centre and 0.4 of that at the anticentre; the bulge
// and the star clouds are brighter.
// A landscape applies to every projection; with enabled false the frame is
// the sky alone (or the panorama's and fisheye lens's own foregrounds).
enum class Ground { Dark, Lit };

struct Landscape {
    bool enabled = false;
    double zenith_ra_deg = 0, zenith_dec_deg = 90;
    double horizon_deg = 0;
    double hills_deg = 0;
    std::uint64_t hills_seed = 1;
    Ground ground = Ground::Dark;
    double ground_level = 0.15;
    std::size_t speckles = 0;
    double glow = 0;
    double glow_scale_deg = 12;
    double milky_way = 0;
    std::uint64_t milky_way_seed = 1;
};

// The altitude of the landscape's horizon line at an azimuth, degrees.
double horizon_altitude_deg(const Landscape& land, double azimuth_deg);

// Altitude and azimuth (degrees) of a sky position under the landscape's zenith.
struct AltAz {
    double alt_deg = 0, az_deg = 0;
};
AltAz alt_az(const Landscape& land, double ra_deg, double dec_deg);

// Galactic longitude and latitude (degrees, longitude in [0, 360)) of a sky position.
struct Galactic {
    double l_deg = 0, b_deg = 0;
};
Galactic galactic(double ra_deg, double dec_deg);

// A sky position, J2000 degrees.
struct SkyPos {
    double ra_deg = 0;
    double dec_deg = 0;
};

// The equatorial position of galactic (l, b), degrees.
SkyPos from_galactic(double l_deg, double b_deg);

// The Milky Way's diffuse light at galactic (l, b): the band's crest 1
// towards the centre and 0.4 at the anticentre, the bulge and the star
// clouds above it; the star clouds come from the seed.
double milky_way_light(std::uint64_t seed, double l_deg, double b_deg);

// The camera: a gnomonic (TAN) projection about the optical axis, which lands
// on the frame centre ((width - 1) / 2, (height - 1) / 2), then optional lens
// distortion in pixel space.
//
// Orientation: with rotation 0 and normal parity north is up (towards row 0)
// and east is left, as the sky looks from the ground. rotation_deg turns the
// picture's up direction from north through east (position angle of "up").
// mirrored flips east to the right (a picture seen through a diagonal mirror
// or flipped by software).
//
// Distortion, applied to the ideal position p = (x - cx, y - cy):
//   radial:     p' = p (1 + k1 |n|^2 + k2 |n|^4 + k3 |n|^6),  n = p / f
//   non-radial: p'' = p' + wobble_px (u_x u_y, (u_x^2 - u_y^2) / 2),  u = p / R
// The radial terms are the usual lens coefficients in normalised camera
// coordinates: n is the ideal offset in units of the focal length
// f = 1 / (scale in radians per pixel), so |n| = tan(angle off the axis) and
// a given k1 means the same lens at any frame size (k1 = -0.1 pulls a star
// 45 degrees off the axis 10 % inwards, one 10 degrees off it 0.3 %).
// R is the half diagonal of the frame in pixels (hypot(w, h) / 2). The
// non-radial term is a smooth field without radial symmetry (a shear that
// grows towards the corners), wobble_px / 2 at a corner of a square frame.
struct Camera {
    double ra_deg = 0;
    double dec_deg = 0;
    double scale_arcsec = 20;  // arcseconds per pixel at the optical axis
    double rotation_deg = 0;
    bool mirrored = false;
    double k1 = 0;
    double k2 = 0;
    double k3 = 0;
    double wobble_px = 0;
    Projection projection = Projection::Tan;
    FisheyeLens fisheye;  // with Projection::Fisheye (distortion terms unused)
    Panorama panorama;    // with Projection::Cylinder (axis, rotation and distortion unused)
    Landscape landscape;  // the ground and the sky's diffuse light, any projection
};

enum class PsfShape { Gaussian, Moffat };

struct Psf {
    PsfShape shape = PsfShape::Gaussian;
    double fwhm_px = 3.0;
    double moffat_beta = 3.0;  // Moffat only
};

// Optional clutter that detection should not mistake for stars.
struct Nebula {           // a bright, smooth, extended Gaussian glow
    double x = 0, y = 0;  // centre in pixels
    double sigma_px = 60;
    double peak = 0;  // ADU above the sky; 0 = none
};
struct TextBlock {        // a flat-topped block of glyph-like strokes (a caption)
    double x = 0, y = 0;  // top-left corner in pixels
    int chars = 0;        // 0 = none
    int stroke_px = 3;    // size of one glyph cell (glyphs are 5 x 7 cells)
    double level = 0;     // ADU above the sky
};
struct HotPixels {  // isolated single hot pixels (sensor defects)
    std::size_t count = 0;
    double level = 0;  // ADU above the sky
};

struct Scene {
    Camera camera;
    std::size_t width = 512;
    std::size_t height = 512;
    Psf psf;
    StarSet stars = StarSet::Bundled;  // the catalogue rendered
    double mag_limit = 99;     // render only stars at most this faint
    double flux_mag10 = 5000;  // total ADU of a magnitude-10 star (10^(-0.4 dm) scaling)
    double background = 1000;  // sky level at the frame centre, ADU
    double gradient_x = 0;     // sky change per pixel along x, ADU
    double gradient_y = 0;     // sky change per pixel along y, ADU
    double read_noise = 10;    // Gaussian noise sigma, ADU
    double gain = 0;           // electrons per ADU for Poisson noise; 0 = no Poisson noise
    double saturation = 0;     // clip level in ADU; 0 = no clipping
    std::uint64_t seed = 1;    // noise, clutter and glyph seed
    Nebula nebula;
    TextBlock text;
    HotPixels hot;
};

// One rendered star. inside is true when its centre lies in the frame
// (-0.5 <= x < width - 0.5, same for y); stars just outside are rendered too
// because their light reaches the frame.
struct TruthStar {
    double x = 0;
    double y = 0;
    double flux = 0;       // total ADU (before clipping)
    double peak = 0;       // brightest in-frame pixel of the noise-free star, ADU above the sky
    double peak_snr = 0;   // peak / noise sigma of the sky at the frame centre
    double mag = 0;
    double ra_deg = 0;
    double dec_deg = 0;
    bool saturated = false;  // sky + peak reaches the saturation level
    bool inside = false;
};

// An axis-aligned box of clutter, [x0, x1) x [y0, y1).
struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool contains(double x, double y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// One truth sample of the visible sky: a pixel and the sky it shows.
struct GridSample {
    double x = 0, y = 0;
    double ra_deg = 0, dec_deg = 0;
};

struct Frame {
    std::vector<float> pixels;  // width * height, row-major
    std::vector<GridSample> grid;  // 48 x 32 samples, the visible ones
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<TruthStar> stars;  // brightest first
    double noise_sigma = 0;        // per-pixel noise sigma of the sky at the frame centre, ADU
    std::vector<Box> clutter;      // nebula (its 3-sigma box) and text blocks, in that order
    std::vector<Pixel> hot_pixels;
};

// Sky to ideal-then-distorted pixel; none behind the tangent plane, and none
// beyond the radius where the radial distortion stops increasing (that sky
// would fold back over the frame, which no lens shows).
std::optional<Pixel> sky_to_pixel(const Camera& cam, std::size_t width, std::size_t height,
                                  double ra_deg, double dec_deg);

// Pixel (distorted) to sky, inverting the distortion by fixed-point iteration.
SkyPos pixel_to_sky(const Camera& cam, std::size_t width, std::size_t height, Pixel p);

// Whether a pixel shows sky (not the black outside an image circle nor the
// foreground below a horizon).
bool shows_sky(const Camera& cam, std::size_t width, std::size_t height, Pixel p);

// The visible samples of an nx x ny grid of pixels over the frame.
std::vector<GridSample> truth_grid(const Camera& cam, std::size_t width, std::size_t height, std::size_t nx,
                                   std::size_t ny);

// Per-pixel noise sigma of the sky at the frame centre (read and photon noise).
double sky_noise_sigma(const Scene& scene);

// The flux_mag10 at which a magnitude-`mag` star (default 10) has the given
// peak SNR against sky_noise_sigma, for a star centred on a pixel.
double flux_for_peak_snr(const Scene& scene, double snr, double mag = 10.0);

// Renders the scene.
Frame render(const Scene& scene);

}  // namespace sorvenna::testing
