/*
 * Turns a scene description into a star frame with known truth, and maps between sky and pixels
 * for a tangent camera, fisheye lenses and cylindrical panoramas. The two public mappings choose a
 * branch by projection, and rendering and the truth grid both go through them, so image and truth
 * share one geometry. Rendering adds light to a noise-free model of doubles first and applies
 * noise, clipping and the lens's black last. One generator seeded by the scene serves text, hot
 * pixels and noise in that order, so reordering these steps changes the pixels for a given seed.
 * Star catalogues are loaded on first use and kept for the life of the program.
 */
#include "synth_sky.hpp"

#include "synth_landscape.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

namespace sorvenna::testing {

// Vertical panorama coordinate of an altitude in radians. An altitude of 45 degrees gives 0.785, 1
// and 0.881 for the three laws in the order of the cases. The last two run off to infinity at 90
// degrees, so pano_sky_to_pixel stops short of it. alt_of_law is the inverse and has to change
// along with this.
double alt_law(CylinderLaw law, double alt) {
    switch (law) {
        case CylinderLaw::PlateCarree: return alt;
        case CylinderLaw::Tangent: return std::tan(alt);
        case CylinderLaw::Mercator: return std::log(std::tan(std::numbers::pi / 4 + alt / 2));
    }
    return alt;
}

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kArcsec = kDeg / 3600.0;
constexpr double kFwhmToSigma = 1.0 / 2.3548200450309493;  // 1 / (2 sqrt(2 ln 2))
constexpr int kSub = 5;                                     // sub-samples per pixel axis (Moffat)
// Pixels. Caps a star's footprint in add_star and is also the margin render allows around the
// frame when it culls stars. The margin must not be smaller than the cap, or stars just outside
// the frame would lose the light they spill into it.
constexpr double kMaxRadius = 150.0;

// The two vectors run in parallel: index i is the same star in both. load_file appends to them
// together, and render relies on it when it culls by unit vector and then projects by RA and Dec.
struct Catalog {
    std::vector<CatalogStar> stars;
    std::vector<std::array<double, 3>> unit;  // unit vectors, same order
};

// Reads one number, then steps over a single comma directly behind it. From "12.5, -3" it yields
// 12.5 and returns a pointer to " -3". An empty or non-numeric field gives nullptr, which
// load_file takes as a reason to skip the row.
const char* next_field(const char* p, const char* end, double& out) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    auto [q, ec] = std::from_chars(p, end, out);
    if (ec != std::errc()) return nullptr;
    if (q < end && *q == ',') ++q;
    return q;
}

// Appends the rows of a CSV file to the catalogue. The first line is dropped as a header, the
// first three fields are taken as RA, Dec (degrees) and magnitude, and further fields are ignored.
// Throws when the file can't be opened or read.
void load_file(const std::string& path, Catalog& cat) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("synth_sky: cannot open " + path);
    gzbuffer(f, 1 << 16);
    char line[512];
    bool header = true;
    while (gzgets(f, line, sizeof line)) {
        if (header) {
            header = false;
            continue;
        }
        const char* end = line + std::strlen(line);
        double ra, dec, mag;
        const char* p = next_field(line, end, ra);
        if (p) p = next_field(p, end, dec);
        if (p) p = next_field(p, end, mag);
        if (!p) continue;
        cat.stars.push_back({ra, dec, mag});
        const double a = ra * kDeg, d = dec * kDeg;
        cat.unit.push_back({std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)});
    }
    // gzgets returns null at the end of the file and on an error alike, so gzeof has to tell them
    // apart. It must be asked before gzclose, which frees the handle.
    const bool failed = !gzeof(f);
    gzclose(f);
    if (failed) throw std::runtime_error("synth_sky: read error in " + path);
}

// The expected count only sizes the reservations, to avoid regrowing large vectors; a wrong count
// costs memory or time, not correctness.
Catalog load_catalog(const char* path, std::size_t expected) {
    Catalog c;
    c.stars.reserve(expected);
    c.unit.reserve(expected);
    load_file(path, c);
    return c;
}

// Function-local statics: each catalogue is read when first asked for, initialised once even with
// several threads, and the reference stays valid until the program exits. If loading throws, the
// static stays uninitialised and the next call tries again.
const Catalog& catalog(StarSet set) {
    if (set == StarSet::Deep) {
        static const Catalog deep = load_catalog(LOOMSTEAD_DATA_DIR "/stars/stars-tycho2.csv.gz", 1900000);
        return deep;
    }
    static const Catalog bundled = load_catalog(LOOMSTEAD_DATA_DIR "/stars/stars-mag10.csv.gz", 600000);
    return bundled;
}

double half_diagonal(std::size_t w, std::size_t h) { return 0.5 * std::hypot(double(w), double(h)); }

// Focal length of the ideal TAN camera in pixels: the radial terms act on the
// ideal radius in these units (r / f = tan of the angle off the axis).
double focal_px(const Camera& cam) { return 1.0 / (cam.scale_arcsec * kArcsec); }

// Ideal (undistorted) offset from the frame centre to distorted offset; R is
// the half diagonal (the unit of the non-radial term).
Pixel distort(const Camera& cam, double R, Pixel p) {
    const double f = focal_px(cam);
    const double nx = p.x / f, ny = p.y / f;
    const double n2 = nx * nx + ny * ny;
    // The radial factor depends on the ideal radius in focal lengths, so the same k1 to k3
    // describe the same lens at any image size. The wobble term below uses the half diagonal
    // instead and therefore scales with the frame.
    const double g = 1 + n2 * (cam.k1 + n2 * (cam.k2 + n2 * cam.k3));
    const double ux = p.x / R, uy = p.y / R;
    // The wobble shift has length wobble_px / 2 times the squared radius in half diagonals,
    // whatever the direction. At a frame corner that is exactly half of wobble_px, which is why
    // render's cull can cover it by adding the whole of it to the reach.
    return {p.x * g + cam.wobble_px * ux * uy, p.y * g + cam.wobble_px * 0.5 * (ux * ux - uy * uy)};
}

// Where the radial law r (1 + k1 n^2 + k2 n^4 + k3 n^6), n = r / f, stops
// increasing, in units of the focal length: the first root of its derivative
// 1 + 3 k1 n^2 + 5 k2 n^4 + 7 k3 n^6. Sky beyond it would fold back into the
// frame, so it is not seen. Infinity when the law keeps increasing.
double radial_limit_uncached(const Camera& cam) {
    // With no negative coefficient the derivative is at least 1 everywhere, so there is no turning
    // point to look for.
    if (cam.k1 >= 0 && cam.k2 >= 0 && cam.k3 >= 0) return INFINITY;
    const auto slope = [&](double n2) { return 1 + n2 * (3 * cam.k1 + n2 * (5 * cam.k2 + n2 * 7 * cam.k3)); };
    constexpr double kStep = 1.0 / 256, kFar = 64;  // tan 89.1 degrees: nothing further is in front
    double lo = 0;
    // Walks outwards until the slope is no longer positive, then bisects between the last good
    // step and this one. With k1 = -0.1 and the others 0, the slope 1 - 0.3 n^2 vanishes at n =
    // 1.826. The result is the lower end of the bracket, where the law still increases.
    for (double n = kStep; n <= kFar; n += kStep) {
        if (slope(n * n) > 0) {
            lo = n;
            continue;
        }
        double hi = n;
        for (int it = 0; it < 60; ++it) {
            const double mid = 0.5 * (lo + hi);
            (slope(mid * mid) > 0 ? lo : hi) = mid;
        }
        return lo;
    }
    return INFINITY;
}

double radial_limit(const Camera& cam) {
    // Projection runs once per catalogue star with one camera: keep the last answer.
    thread_local std::array<double, 3> last_k{0, 0, 0};
    // The starting pair is a valid cache entry: all-zero coefficients never turn, hence infinity.
    // Only k1 to k3 form the key because the limit is in focal lengths and doesn't depend on the
    // scale; a further radial term would have to join the key.
    thread_local double last_limit = INFINITY;
    const std::array<double, 3> k{cam.k1, cam.k2, cam.k3};
    if (k != last_k) {
        last_limit = radial_limit_uncached(cam);
        last_k = k;
    }
    return last_limit;
}

// The ideal radius (pixels) whose distorted radius is `target`, or the
// turning radius when the lens never reaches that far.
double ideal_radius_for(const Camera& cam, double target) {
    const double f = focal_px(cam);
    const auto law = [&](double r) {
        const double n2 = (r / f) * (r / f);
        return r * (1 + n2 * (cam.k1 + n2 * (cam.k2 + n2 * cam.k3)));
    };
    // The law increases from 0 up to this bound, which is what makes the bisection below valid.
    // The 64 focal lengths replace an infinite limit and match the far end of the scan in
    // radial_limit_uncached.
    double hi = std::min(radial_limit(cam) * f, 64 * f);
    if (law(hi) <= target) return hi;
    double lo = 0;
    for (int it = 0; it < 80; ++it) {
        const double mid = 0.5 * (lo + hi);
        (law(mid) < target ? lo : hi) = mid;
    }
    // The upper end of the bracket, so that the cull radius render derives from it errs on the
    // wide side.
    return hi;
}

Pixel undistort(const Camera& cam, double R, Pixel q) {
    if (cam.k1 == 0 && cam.k2 == 0 && cam.k3 == 0 && cam.wobble_px == 0) return q;
    Pixel p = q;
    // Fixed-point iteration: the guess moves by however much its distorted position misses q. It
    // ends once a step falls below 1e-12 of the frame's scale, or after 100 rounds with the latest
    // guess. It relies on the distortion varying gently across the frame.
    for (int it = 0; it < 100; ++it) {
        const Pixel d = distort(cam, R, p);
        const Pixel next{p.x + (q.x - d.x), p.y + (q.y - d.y)};
        const bool done = std::fabs(next.x - p.x) + std::fabs(next.y - p.y) < 1e-12 * (1 + R);
        p = next;
        if (done) break;
    }
    return p;
}

// Tangent-plane offset in pixels (east, north) to ideal pixel offset, and back.
Pixel plane_to_offset(const Camera& cam, double pe, double pn) {
    // rotation_deg is the position angle of the frame's up direction, from north through east. At
    // 0 and unmirrored, a point 10 px east lands at x = -10 and north is up; at 90 east is up.
    const double t = cam.rotation_deg * kDeg;
    const double c = std::cos(t), s = std::sin(t);
    const double along_left = pe * c - pn * s;  // towards -x for normal parity
    const double along_up = pe * s + pn * c;    // towards -y
    return {cam.mirrored ? along_left : -along_left, -along_up};
}

// Exact inverse of plane_to_offset: undo the axis signs, then apply the transposed rotation. A
// sign changed in one has to be changed in the other, or pixel_to_sky no longer undoes
// sky_to_pixel.
void offset_to_plane(const Camera& cam, Pixel o, double& pe, double& pn) {
    const double t = cam.rotation_deg * kDeg;
    const double c = std::cos(t), s = std::sin(t);
    const double A = cam.mirrored ? o.x : -o.x;
    const double B = -o.y;
    pe = A * c + B * s;
    pn = -A * s + B * c;
}

// Solves (1 + r^2 / alpha^2)^-beta = 1/2 at r = fwhm / 2. A width of 3 px with beta 2.5 gives
// alpha = 2.65 px.
double moffat_alpha(const Psf& psf) {
    return psf.fwhm_px / (2.0 * std::sqrt(std::pow(2.0, 1.0 / psf.moffat_beta) - 1.0));
}

// Fraction of a star's light in the pixel it is centred on.
double centre_pixel_fraction(const Psf& psf) {
    if (psf.shape == PsfShape::Gaussian) {
        // A Gaussian splits into x and y, so the square pixel's share is the one-axis share
        // squared. With a width of 2.5 px, sigma is 1.06 px, one axis holds 0.362 and the pixel
        // 0.131 of the light.
        const double e = std::erf(0.5 / (psf.fwhm_px * kFwhmToSigma * std::numbers::sqrt2));
        return e * e;
    }
    const double a = moffat_alpha(psf), b = psf.moffat_beta;
    // Scales the Moffat profile to unit total light: its integral over the plane is pi a^2 / (b -
    // 1), which is finite only for beta above 1. add_star uses the same factor.
    const double norm = (b - 1) / (std::numbers::pi * a * a);
    double sum = 0;
    for (int sy = 0; sy < kSub; ++sy)
        for (int sx = 0; sx < kSub; ++sx) {
            const double dx = (sx + 0.5) / kSub - 0.5, dy = (sy + 0.5) / kSub - 0.5;
            sum += norm * std::pow(1 + (dx * dx + dy * dy) / (a * a), -b);
        }
    return sum / (kSub * kSub);
}

// Adds one star's pixel-integrated light to the model; returns its brightest pixel.
double add_star(std::vector<double>& model, std::size_t w, std::size_t h, const Psf& psf,
                double x, double y, double flux, double threshold) {
    double radius;
    double alpha = 0, norm = 0;
    const double sigma = psf.fwhm_px * kFwhmToSigma;
    if (psf.shape == PsfShape::Gaussian) {
        const double peak = flux / (2 * std::numbers::pi * sigma * sigma);
        // The radius at which the profile falls to the threshold, so light too faint to matter
        // isn't computed. A peak 100 times the threshold reaches 3.03 sigma. The minimum on the
        // next line keeps the core of stars whose peak is below the threshold.
        radius = peak > threshold ? sigma * std::sqrt(2 * std::log(peak / threshold)) : 0.0;
        radius = std::max(radius, 3 * sigma);
    } else {
        alpha = moffat_alpha(psf);
        norm = (psf.moffat_beta - 1) / (std::numbers::pi * alpha * alpha);
        const double peak = flux * norm;
        radius = peak > threshold
                     ? alpha * std::sqrt(std::pow(peak / threshold, 1 / psf.moffat_beta) - 1)
                     : 0.0;
        radius = std::max(radius, 2 * psf.fwhm_px);
    }
    radius = std::min(radius, kMaxRadius);
    // Floor, not a plain cast: a cast rounds towards zero and would turn -0.5 into 0 instead of
    // -1. The bounds are signed because a star may sit left of or above the frame.
    const auto lo = [](double v) { return std::ptrdiff_t(std::floor(v)); };
    const std::ptrdiff_t x0 = std::max<std::ptrdiff_t>(lo(x - radius), 0);
    const std::ptrdiff_t x1 = std::min<std::ptrdiff_t>(lo(x + radius) + 1, std::ptrdiff_t(w) - 1);
    const std::ptrdiff_t y0 = std::max<std::ptrdiff_t>(lo(y - radius), 0);
    const std::ptrdiff_t y1 = std::min<std::ptrdiff_t>(lo(y + radius) + 1, std::ptrdiff_t(h) - 1);
    // The footprint misses the frame. The zero return tells render to leave the star out of the
    // truth list.
    if (x0 > x1 || y0 > y1) return 0;
    double brightest = 0;
    if (psf.shape == PsfShape::Gaussian) {
        const double k = 1.0 / (sigma * std::numbers::sqrt2);
        // Pixel centres lie on integer coordinates, so pixel i collects light from i - 0.5 to i +
        // 0.5. Because the Gaussian is separable, one weight per column and one per row suffice,
        // and the inner loop only multiplies.
        std::vector<double> wx(std::size_t(x1 - x0 + 1)), wy(std::size_t(y1 - y0 + 1));
        for (std::ptrdiff_t i = x0; i <= x1; ++i)
            wx[std::size_t(i - x0)] = 0.5 * (std::erf((double(i) + 0.5 - x) * k) - std::erf((double(i) - 0.5 - x) * k));
        for (std::ptrdiff_t j = y0; j <= y1; ++j)
            wy[std::size_t(j - y0)] = 0.5 * (std::erf((double(j) + 0.5 - y) * k) - std::erf((double(j) - 0.5 - y) * k));
        for (std::ptrdiff_t j = y0; j <= y1; ++j)
            for (std::ptrdiff_t i = x0; i <= x1; ++i) {
                const double v = flux * wx[std::size_t(i - x0)] * wy[std::size_t(j - y0)];
                model[std::size_t(j) * w + std::size_t(i)] += v;
                brightest = std::max(brightest, v);
            }
        return brightest;
    }
    const double r2max = radius * radius;
    const double inv_a2 = 1 / (alpha * alpha);
    for (std::ptrdiff_t j = y0; j <= y1; ++j)
        for (std::ptrdiff_t i = x0; i <= x1; ++i) {
            double sum = 0;
            for (int sy = 0; sy < kSub; ++sy) {
                // Sub-samples sit at -0.4, -0.2, 0, 0.2 and 0.4 px from the pixel's centre. A
                // Moffat profile doesn't split into x and y, so each pixel costs up to 25 powers;
                // this is the slow path for wide, bright stars.
                const double dy = double(j) - 0.5 + (sy + 0.5) / kSub - y;
                for (int sx = 0; sx < kSub; ++sx) {
                    const double dx = double(i) - 0.5 + (sx + 0.5) / kSub - x;
                    const double r2 = dx * dx + dy * dy;
                    if (r2 > r2max) continue;  // circular cut keeps the profile symmetric
                    sum += std::pow(1 + r2 * inv_a2, -psf.moffat_beta);
                }
            }
            const double v = flux * norm * sum / (kSub * kSub);
            model[std::size_t(j) * w + std::size_t(i)] += v;
            // Counts this star's own light only, not what the model already held, so the reported
            // peak is free of sky and neighbours.
            brightest = std::max(brightest, v);
        }
    return brightest;
}

// Random 5 x 7 glyph bitmaps, each with at least a vertical stroke so it reads as text.
void add_text(std::vector<double>& model, std::size_t w, std::size_t h, const TextBlock& t,
              std::mt19937_64& rng, std::vector<Box>& boxes) {
    // Returns before any random draw, so a scene without text leaves the generator untouched for
    // the hot pixels and the noise.
    if (t.chars <= 0 || t.stroke_px <= 0) return;
    const int cell = t.stroke_px;
    std::bernoulli_distribution bit(0.45);
    for (int c = 0; c < t.chars; ++c) {
        bool glyph[7][5];
        for (auto& row : glyph)
            for (bool& b : row) b = bit(rng);
        for (int r = 0; r < 7; ++r) glyph[r][0] = true;
        // Each glyph takes six cells across: five for the bitmap and one for the gap.
        const double gx = t.x + double(c * 6 * cell);
        for (int r = 0; r < 7; ++r)
            for (int q = 0; q < 5; ++q) {
                if (!glyph[r][q]) continue;
                for (int py = 0; py < cell; ++py)
                    for (int px = 0; px < cell; ++px) {
                        const auto X = std::ptrdiff_t(gx) + q * cell + px;
                        const auto Y = std::ptrdiff_t(t.y) + r * cell + py;
                        if (X < 0 || Y < 0 || X >= std::ptrdiff_t(w) || Y >= std::ptrdiff_t(h)) continue;
                        model[std::size_t(Y) * w + std::size_t(X)] += t.level;
                    }
            }
    }
    // The text's extent with a margin of one cell. Three characters with a stroke of 2 at (100,
    // 50) give the box from (98, 48) to (138, 66). It isn't clipped to the frame, unlike the
    // pixels.
    boxes.push_back({t.x - cell, t.y - cell, t.x + double(t.chars * 6 * cell) + cell, t.y + 8.0 * cell});
}

// ---- Fisheye lenses ----

// The radial law at unit focal length.
double law_radius(const FisheyeLens& L, double t) {
    // The angle t off the axis is in radians. At 90 degrees the first three laws give 1.571, 1.414
    // and 2. law_angle must be kept as the inverse of this.
    switch (L.law) {
        case FisheyeLaw::Equidistant: return t;
        case FisheyeLaw::Equisolid: return 2 * std::sin(t / 2);
        case FisheyeLaw::Stereographic: return 2 * std::tan(t / 2);
        case FisheyeLaw::Polynomial: return t + L.a3 * t * t * t + L.a5 * t * t * t * t * t;
    }
    return t;
}

// Its inverse; NaN beyond the law's reach.
double law_angle(const FisheyeLens& L, double r) {
    switch (L.law) {
        case FisheyeLaw::Equidistant: return r;
        case FisheyeLaw::Equisolid: return r / 2 <= 1 ? 2 * std::asin(r / 2) : NAN;
        case FisheyeLaw::Stereographic: return 2 * std::atan(r / 2);
        case FisheyeLaw::Polynomial: {
            // Newton's method from the undistorted guess. A derivative that isn't positive means
            // the polynomial has stopped increasing, so no angle is given. The final residual test
            // rejects radii for which the iteration ran into the clamp at 0 or pi or didn't
            // settle.
            double t = r;
            for (int k = 0; k < 40; ++k) {
                const double d = 1 + 3 * L.a3 * t * t + 5 * L.a5 * t * t * t * t;
                if (!(d > 1e-9)) return NAN;
                t = std::clamp(t - (law_radius(L, t) - r) / d, 0.0, std::numbers::pi);
            }
            return std::fabs(law_radius(L, t) - r) < 1e-9 * (1 + r) ? t : NAN;
        }
    }
    return r;
}

// Focal length in pixels. An explicit value wins; otherwise half the field is fitted to half the
// shorter side for a circular image or to the corner for a full frame. An equidistant 180-degree
// lens on 6000 x 4000 gets 3605.6 / 1.5708 = 2295 px.
double fisheye_focal(const Camera& cam, std::size_t w, std::size_t h) {
    const FisheyeLens& L = cam.fisheye;
    if (L.focal_px > 0) return L.focal_px;
    const double R = L.circular ? 0.5 * double(std::min(w, h)) : half_diagonal(w, h);
    return R / law_radius(L, L.field_deg / 2 * kDeg);
}

Pixel fisheye_centre(const Camera& cam, std::size_t w, std::size_t h) {
    return {0.5 * (double(w) - 1) + cam.fisheye.centre_dx, 0.5 * (double(h) - 1) + cam.fisheye.centre_dy};
}

std::optional<Pixel> fisheye_sky_to_pixel(const Camera& cam, std::size_t w, std::size_t h, double ra_deg,
                                          double dec_deg) {
    const double a = ra_deg * kDeg, d = dec_deg * kDeg;
    const double a0 = cam.ra_deg * kDeg, d0 = cam.dec_deg * kDeg;
    const double da = a - a0;
    const double cosc = std::sin(d0) * std::sin(d) + std::cos(d0) * std::cos(d) * std::cos(da);
    const double xe = std::cos(d) * std::sin(da);
    const double yn = std::cos(d0) * std::sin(d) - std::sin(d0) * std::cos(d) * std::cos(da);
    const double q = std::hypot(xe, yn);
    // atan2 stays accurate near the axis and goes on past 90 degrees, where the tangent camera has
    // to stop. Directions almost opposite the axis are refused next, since a single point there
    // would spread into a whole ring.
    const double theta = std::atan2(q, cosc);
    if (!(theta < 0.999 * std::numbers::pi)) return std::nullopt;
    const double r = fisheye_focal(cam, w, h) * law_radius(cam.fisheye, theta);
    // On the axis the direction is undefined and the division would be 0 / 0, so the offset is set
    // to zero.
    const Pixel o = q > 0 ? plane_to_offset(cam, r * xe / q, r * yn / q) : Pixel{0, 0};
    const Pixel c = fisheye_centre(cam, w, h);
    return Pixel{c.x + o.x, c.y + o.y};
}

SkyPos fisheye_pixel_to_sky(const Camera& cam, std::size_t w, std::size_t h, Pixel p) {
    const Pixel c = fisheye_centre(cam, w, h);
    double pe, pn;
    offset_to_plane(cam, {p.x - c.x, p.y - c.y}, pe, pn);
    const double r = std::hypot(pe, pn);
    if (r == 0) return {cam.ra_deg, cam.dec_deg};
    // A radius beyond the lens's reach makes this NaN, which carries through to both returned
    // coordinates. truth_grid and pixel_kind test for finite values for that reason.
    const double t = law_angle(cam.fisheye, r / fisheye_focal(cam, w, h));
    const double ux = pe / r, uy = pn / r, d0 = cam.dec_deg * kDeg;
    const double dec = std::asin(std::clamp(std::cos(t) * std::sin(d0) + uy * std::sin(t) * std::cos(d0), -1.0, 1.0));
    const double ra = cam.ra_deg * kDeg +
                      std::atan2(ux * std::sin(t), std::cos(d0) * std::cos(t) - uy * std::sin(d0) * std::sin(t));
    double ra_deg = std::fmod(ra / kDeg, 360.0);
    if (ra_deg < 0) ra_deg += 360.0;
    return {ra_deg, dec / kDeg};
}

// ---- Cylindrical panoramas ----

using V3 = std::array<double, 3>;

struct PanoramaFrame {
    V3 z, n, e;  // zenith, azimuth 0 on the horizon, azimuth 90 degrees
};

PanoramaFrame panorama_frame(const Panorama& p) {
    const double a = p.zenith_ra_deg * kDeg, d = p.zenith_dec_deg * kDeg;
    PanoramaFrame f;
    f.z = {std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
    // Azimuth 0 points towards the celestial pole, taken as the pole with its part along the
    // zenith removed. Within about 0.08 degrees of a pole that remainder all but vanishes, so
    // another axis steps in. azimuth_deg in synth_scenes.cpp builds the same frame, and the two
    // must agree.
    V3 ref{0, 0, 1};
    if (std::fabs(f.z[2]) > 0.999999) ref = {1, 0, 0};
    const double k = ref[0] * f.z[0] + ref[1] * f.z[1] + ref[2] * f.z[2];
    f.n = {ref[0] - k * f.z[0], ref[1] - k * f.z[1], ref[2] - k * f.z[2]};
    const double l = std::sqrt(f.n[0] * f.n[0] + f.n[1] * f.n[1] + f.n[2] * f.n[2]);
    for (double& v : f.n) v /= l;
    f.e = {f.z[1] * f.n[2] - f.z[2] * f.n[1], f.z[2] * f.n[0] - f.z[0] * f.n[2], f.z[0] * f.n[1] - f.z[1] * f.n[0]};
    return f;
}

double alt_of_law(CylinderLaw law, double v) {
    switch (law) {
        case CylinderLaw::PlateCarree: return v;
        case CylinderLaw::Tangent: return std::atan(v);
        case CylinderLaw::Mercator: return 2 * std::atan(std::exp(v)) - std::numbers::pi / 2;
    }
    return v;
}

double pano_hand(const Panorama& p) { return p.mirrored ? -1.0 : 1.0; }

// The span covers w whole pixels, from x = -0.5 to w - 0.5. With 7200 px over 180 degrees a pixel
// is 0.025 degrees, and x = 0 lies 89.9875 degrees from the centre azimuth.
double pano_azimuth(const Panorama& p, std::size_t w, double x) {
    return p.azimuth_deg * kDeg + pano_hand(p) * (x - 0.5 * (double(w) - 1)) * (p.span_deg * kDeg / double(w));
}

// Rows are evenly spaced in the law's coordinate, not in altitude. The top edge, y = -0.5, is
// alt_max_deg and the bottom edge, y = h - 0.5, is alt_min_deg.
double pano_altitude(const Panorama& p, std::size_t h, double y) {
    const double lmax = alt_law(p.law, p.alt_max_deg * kDeg), lmin = alt_law(p.law, p.alt_min_deg * kDeg);
    return alt_of_law(p.law, lmax - (y + 0.5) / double(h) * (lmax - lmin));
}

// Whole-number frequencies make the line close on itself after a full turn. The two weights add up
// to 1, so hills_deg bounds the departure from horizon_deg.
double horizon_at(const Panorama& p, double az) {
    return (p.horizon_deg + p.hills_deg * (0.6 * std::sin(3 * az) + 0.4 * std::sin(7 * az + 1))) * kDeg;
}

std::optional<Pixel> pano_sky_to_pixel(const Camera& cam, std::size_t w, std::size_t h, double ra_deg,
                                       double dec_deg) {
    const Panorama& p = cam.panorama;
    const PanoramaFrame f = panorama_frame(p);
    const double a = ra_deg * kDeg, d = dec_deg * kDeg;
    const V3 v{std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
    const double alt = std::asin(std::clamp(v[0] * f.z[0] + v[1] * f.z[1] + v[2] * f.z[2], -1.0, 1.0));
    if (p.law != CylinderLaw::PlateCarree && !(std::fabs(alt) < 89.5 * kDeg)) return std::nullopt;
    const double az = std::atan2(v[0] * f.e[0] + v[1] * f.e[1] + v[2] * f.e[2], v[0] * f.n[0] + v[1] * f.n[1] + v[2] * f.n[2]);
    // Brings the difference into -180 to 180 degrees, so a sky position lands on the copy nearest
    // the frame's centre. With the centre at 350 and the star at -5, the raw -355 becomes 5.
    double daz = std::remainder(az - p.azimuth_deg * kDeg, 2 * std::numbers::pi);
    const double x = 0.5 * (double(w) - 1) + pano_hand(p) * daz / (p.span_deg * kDeg / double(w));
    const double lmax = alt_law(p.law, p.alt_max_deg * kDeg), lmin = alt_law(p.law, p.alt_min_deg * kDeg);
    const double y = (lmax - alt_law(p.law, alt)) / (lmax - lmin) * double(h) - 0.5;
    return Pixel{x, y};
}

SkyPos pano_pixel_to_sky(const Camera& cam, std::size_t w, std::size_t h, Pixel px) {
    const Panorama& p = cam.panorama;
    const PanoramaFrame f = panorama_frame(p);
    const double az = pano_azimuth(p, w, px.x), alt = pano_altitude(p, h, px.y);
    V3 v;
    for (int k = 0; k < 3; ++k)
        v[k] = std::sin(alt) * f.z[k] + std::cos(alt) * (std::cos(az) * f.n[k] + std::sin(az) * f.e[k]);
    double ra_deg = std::atan2(v[1], v[0]) / kDeg;
    if (ra_deg < 0) ra_deg += 360.0;
    return {ra_deg, std::asin(std::clamp(v[2], -1.0, 1.0)) / kDeg};
}

// 0 sky, 1 dark foreground, 2 black.
int lens_kind(const Camera& cam, std::size_t w, std::size_t h, Pixel p) {
    if (cam.projection == Projection::Fisheye) {
        const FisheyeLens& L = cam.fisheye;
        const Pixel c = fisheye_centre(cam, w, h);
        const double r = std::hypot(p.x - c.x, p.y - c.y);
        if (L.circular && r > 0.5 * double(std::min(w, h))) return 2;
        const double t = law_angle(L, r / fisheye_focal(cam, w, h));
        // No angle maps to this radius, so the pixel is black just like one outside an image
        // circle.
        if (!std::isfinite(t)) return 2;
        if (L.horizon_deg > 0 && t > L.horizon_deg * kDeg) return 1;
        return 0;
    }
    if (cam.projection == Projection::Cylinder) {
        const Panorama& pn = cam.panorama;
        if (!pn.foreground) return 0;
        return pano_altitude(pn, h, p.y) < horizon_at(pn, pano_azimuth(pn, w, p.x)) ? 1 : 0;
    }
    return 0;
}

// The lens decides first, so its black wins over the landscape's ground. Only points it calls sky
// are carried back to the sky and compared with the horizon.
int pixel_kind(const Camera& cam, std::size_t w, std::size_t h, Pixel p) {
    const int k = lens_kind(cam, w, h, p);
    if (k != 0 || !cam.landscape.enabled) return k;
    const SkyPos s = pixel_to_sky(cam, w, h, p);
    if (!std::isfinite(s.ra_deg) || !std::isfinite(s.dec_deg)) return 2;
    return detail::below_horizon(cam.landscape, s.ra_deg, s.dec_deg) ? 1 : 0;
}

}  // namespace

const std::vector<CatalogStar>& star_catalog(StarSet set) { return catalog(set).stars; }

bool shows_sky(const Camera& cam, std::size_t width, std::size_t height, Pixel p) {
    return pixel_kind(cam, width, height, p) == 0;
}

std::vector<GridSample> truth_grid(const Camera& cam, std::size_t width, std::size_t height, std::size_t nx,
                                   std::size_t ny) {
    std::vector<GridSample> out;
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) {
            // Samples sit at the centres of equal cells: 48 columns over 6000 px are 125 px each,
            // the first at x = 62. Cells that show no sky are left out, so the result can hold
            // fewer than nx * ny samples.
            const Pixel p{(double(i) + 0.5) * double(width) / double(nx) - 0.5,
                          (double(j) + 0.5) * double(height) / double(ny) - 0.5};
            if (!shows_sky(cam, width, height, p)) continue;
            const SkyPos s = pixel_to_sky(cam, width, height, p);
            if (std::isfinite(s.ra_deg) && std::isfinite(s.dec_deg)) out.push_back({p.x, p.y, s.ra_deg, s.dec_deg});
        }
    return out;
}

std::optional<Pixel> sky_to_pixel(const Camera& cam, std::size_t width, std::size_t height,
                                  double ra_deg, double dec_deg) {
    if (cam.projection == Projection::Fisheye) return fisheye_sky_to_pixel(cam, width, height, ra_deg, dec_deg);
    if (cam.projection == Projection::Cylinder) return pano_sky_to_pixel(cam, width, height, ra_deg, dec_deg);
    const double a = ra_deg * kDeg, d = dec_deg * kDeg;
    const double a0 = cam.ra_deg * kDeg, d0 = cam.dec_deg * kDeg;
    const double da = a - a0;
    const double cosc = std::sin(d0) * std::sin(d) + std::cos(d0) * std::cos(d) * std::cos(da);
    // At 90 degrees or more from the axis a direction never meets the tangent plane in front of
    // the camera; dividing by cosc would put it at a false, mirrored place.
    if (!(cosc > 1e-9)) return std::nullopt;
    const double xi = std::cos(d) * std::sin(da) / cosc;
    const double eta = (std::cos(d0) * std::sin(d) - std::sin(d0) * std::cos(d) * std::cos(da)) / cosc;
    const double s = cam.scale_arcsec * kArcsec;
    const Pixel ideal = plane_to_offset(cam, xi / s, eta / s);
    const double R = half_diagonal(width, height);
    if (!(std::hypot(ideal.x, ideal.y) < radial_limit(cam) * focal_px(cam))) return std::nullopt;
    const Pixel o = distort(cam, R, ideal);
    return Pixel{o.x + 0.5 * (double(width) - 1), o.y + 0.5 * (double(height) - 1)};
}

SkyPos pixel_to_sky(const Camera& cam, std::size_t width, std::size_t height, Pixel p) {
    if (cam.projection == Projection::Fisheye) return fisheye_pixel_to_sky(cam, width, height, p);
    if (cam.projection == Projection::Cylinder) return pano_pixel_to_sky(cam, width, height, p);
    const Pixel o{p.x - 0.5 * (double(width) - 1), p.y - 0.5 * (double(height) - 1)};
    const Pixel ideal = undistort(cam, half_diagonal(width, height), o);
    double pe, pn;
    offset_to_plane(cam, ideal, pe, pn);
    const double s = cam.scale_arcsec * kArcsec;
    const double xi = pe * s, eta = pn * s;
    const double d0 = cam.dec_deg * kDeg;
    const double rho = std::hypot(xi, eta);
    // At the tangent point the direction is undefined and the formulas below would divide by zero.
    if (rho == 0) return {cam.ra_deg, cam.dec_deg};
    const double c = std::atan(rho);
    const double dec = std::asin(std::cos(c) * std::sin(d0) + eta * std::sin(c) * std::cos(d0) / rho);
    const double ra = cam.ra_deg * kDeg +
                      std::atan2(xi * std::sin(c), rho * std::cos(d0) * std::cos(c) - eta * std::sin(d0) * std::sin(c));
    double ra_deg = std::fmod(ra / kDeg, 360.0);
    if (ra_deg < 0) ra_deg += 360.0;
    return {ra_deg, dec / kDeg};
}

// Noise of one background pixel in pixel units. Photon noise has a variance of background / gain
// there: 900 at gain 1 with read noise 8 gives sqrt(964) = 31.0. Gradient and landscape glow don't
// enter.
double sky_noise_sigma(const Scene& scene) {
    const double photon = scene.gain > 0 ? std::max(scene.background, 0.0) / scene.gain : 0.0;
    return std::sqrt(scene.read_noise * scene.read_noise + photon);
}

// The flux of a magnitude 10 star such that a star of magnitude mag, centred on a pixel, peaks at
// snr times the sky noise. For mag = 7 the factor is 10^-1.2 = 0.063, since magnitude 10 is three
// magnitudes fainter. Background, noise and PSF must be set in the scene beforehand.
double flux_for_peak_snr(const Scene& scene, double snr, double mag) {
    const double flux = snr * sky_noise_sigma(scene) / centre_pixel_fraction(scene.psf);
    return flux * std::pow(10.0, 0.4 * (mag - 10.0));
}

Frame render(const Scene& scene) {
    const std::size_t w = scene.width, h = scene.height;
    Frame frame;
    frame.width = w;
    frame.height = h;
    frame.noise_sigma = sky_noise_sigma(scene);
    if (w == 0 || h == 0) return frame;
    const double cx = 0.5 * (double(w) - 1), cy = 0.5 * (double(h) - 1);

    std::vector<double> model(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            model[y * w + x] = scene.background + scene.gradient_x * (double(x) - cx) +
                               scene.gradient_y * (double(y) - cy);

    // Stars: cull the catalogue by angle, then project.
    const Catalog& cat = catalog(scene.stars);
    const Camera& cam = scene.camera;
    const double R = half_diagonal(w, h);
    const bool tan = cam.projection == Projection::Tan;
    const double reach = tan ? std::atan(ideal_radius_for(cam, R + std::fabs(cam.wobble_px) + kMaxRadius) *
                                         cam.scale_arcsec * kArcsec)
                             : 0.0;
    // Fisheye lenses and panoramas see far round the sky: no cull.
    const double cos_reach = tan ? std::cos(std::min(reach, 89.0 * kDeg)) : -2.0;
    // Where the frame shows no sky: the dark foreground and the black
    // outside an image circle.
    std::vector<std::uint8_t> kind;
    std::vector<detail::Speckle> speckles;
    if (cam.landscape.enabled) {
        // Only the image circle is settled here; the landscape pass finds
        // the ground and the lens's reach.
        kind.assign(w * h, 0);
        // paint_landscape expects the circle's black to be marked already and leaves those pixels
        // alone, so this has to come before the call.
        if (cam.projection == Projection::Fisheye && cam.fisheye.circular) {
            const Pixel c = fisheye_centre(cam, w, h);
            const double rmax = 0.5 * double(std::min(w, h));
            for (std::size_t y = 0; y < h; ++y)
                for (std::size_t x = 0; x < w; ++x)
                    if (std::hypot(double(x) - c.x, double(y) - c.y) > rmax) {
                        kind[y * w + x] = 2;
                        model[y * w + x] = 0;
                    }
        }
        speckles = detail::paint_landscape(scene, model, kind);
    } else if (!tan) {
        kind.resize(w * h);
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                const int k = pixel_kind(cam, w, h, {double(x), double(y)});
                kind[y * w + x] = std::uint8_t(k);
                if (k != 0) model[y * w + x] = k == 1 ? 0.2 * scene.background : 0.0;
            }
    }
    const double a0 = cam.ra_deg * kDeg, d0 = cam.dec_deg * kDeg;
    const std::array<double, 3> axis{std::cos(d0) * std::cos(a0), std::cos(d0) * std::sin(a0), std::sin(d0)};
    // Light below a fiftieth of the noise is cut off. The fixed value keeps the division in
    // add_star valid for a scene without noise.
    const double threshold = frame.noise_sigma > 0 ? 0.02 * frame.noise_sigma : 1e-3;
    for (std::size_t i = 0; i < cat.stars.size(); ++i) {
        const CatalogStar& s = cat.stars[i];
        if (s.mag > scene.mag_limit) continue;
        const auto& u = cat.unit[i];
        if (u[0] * axis[0] + u[1] * axis[1] + u[2] * axis[2] < cos_reach) continue;
        const std::optional<Pixel> p = sky_to_pixel(cam, w, h, s.ra_deg, s.dec_deg);
        if (!p) continue;
        const double margin = kMaxRadius;
        if (p->x < -margin || p->y < -margin || p->x > double(w) - 1 + margin || p->y > double(h) - 1 + margin)
            continue;
        // Judged at the star's centre: one behind the ground is dropped whole, while one just
        // above the horizon may still spill light onto it. A plain tangent frame is all sky and
        // skips the test.
        if ((!tan || cam.landscape.enabled) && !shows_sky(cam, w, h, *p)) continue;
        const double flux = scene.flux_mag10 * std::pow(10.0, -0.4 * (s.mag - 10.0));
        const double peak = add_star(model, w, h, scene.psf, p->x, p->y, flux, threshold);
        if (peak <= 0) continue;
        TruthStar t;
        t.x = p->x;
        t.y = p->y;
        t.flux = flux;
        t.peak = peak;
        t.peak_snr = frame.noise_sigma > 0 ? peak / frame.noise_sigma : INFINITY;
        t.mag = s.mag;
        t.ra_deg = s.ra_deg;
        t.dec_deg = s.dec_deg;
        // Pixel edges lie half a pixel beyond the integer centres. Stars centred outside the frame
        // stay in the list with this false if their light reaches a pixel.
        t.inside = p->x >= -0.5 && p->x < double(w) - 0.5 && p->y >= -0.5 && p->y < double(h) - 0.5;
        frame.stars.push_back(t);
    }

    // Speckles are drawn like stars but not entered in the truth list, since they aren't in the
    // sky.
    for (const detail::Speckle& sp : speckles)
        add_star(model, w, h, scene.psf, sp.x, sp.y, scene.flux_mag10 * std::pow(10.0, -0.4 * (sp.mag - 10.0)),
                 threshold);

    std::mt19937_64 rng(scene.seed);
    if (scene.nebula.peak != 0 && scene.nebula.sigma_px > 0) {
        const Nebula& n = scene.nebula;
        // Four sigma, where the glow is down to e^-8, about 0.0003 of its peak. The clutter box is
        // tighter at three sigma, where 1.1 % remains.
        const double r = 4 * n.sigma_px;
        const auto x0 = std::size_t(std::max(0.0, std::floor(n.x - r)));
        const auto y0 = std::size_t(std::max(0.0, std::floor(n.y - r)));
        const auto x1 = std::size_t(std::clamp(std::ceil(n.x + r), 0.0, double(w)));
        const auto y1 = std::size_t(std::clamp(std::ceil(n.y + r), 0.0, double(h)));
        for (std::size_t y = y0; y < y1; ++y)
            for (std::size_t x = x0; x < x1; ++x) {
                const double dx = double(x) - n.x, dy = double(y) - n.y;
                model[y * w + x] += n.peak * std::exp(-(dx * dx + dy * dy) / (2 * n.sigma_px * n.sigma_px));
            }
        const double b = 3 * n.sigma_px;
        frame.clutter.push_back({n.x - b, n.y - b, n.x + b, n.y + b});
    }
    add_text(model, w, h, scene.text, rng, frame.clutter);
    if (scene.hot.count > 0) {
        std::uniform_int_distribution<std::size_t> px(0, w - 1), py(0, h - 1);
        for (std::size_t k = 0; k < scene.hot.count; ++k) {
            // Drawn with replacement: a pixel picked twice gets the level twice and is listed
            // twice.
            const std::size_t x = px(rng), y = py(rng);
            model[y * w + x] += scene.hot.level;
            frame.hot_pixels.push_back({double(x), double(y)});
        }
    }

    // Noise and clipping.
    frame.pixels.resize(w * h);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (std::size_t i = 0; i < w * h; ++i) {
        double v = model[i];
        if (scene.gain > 0 && v > 0) {
            const double lambda = v * scene.gain;
            double electrons;
            // Exact Poisson counts for small means, where the distribution is visibly lopsided;
            // from 50 on, a Gaussian of the same mean and variance stands in. A model value of 900
            // at gain 1 scatters by 30. Values at or below zero skip photon noise.
            if (lambda < 50) {
                electrons = double(std::poisson_distribution<long long>(lambda)(rng));
            } else {
                electrons = lambda + std::sqrt(lambda) * gauss(rng);
            }
            v = electrons / scene.gain;
        }
        if (scene.read_noise > 0) v += scene.read_noise * gauss(rng);
        // Clips only the top; read noise may leave a dark pixel negative. The lens's black is
        // written after this, so it is exactly 0 and carries no noise.
        if (scene.saturation > 0) v = std::min(v, scene.saturation);
        if (!kind.empty() && kind[i] == 2) v = 0;
        frame.pixels[i] = float(v);
    }

    for (TruthStar& t : frame.stars) {
        if (scene.saturation <= 0) continue;
        const double sky = scene.background + scene.gradient_x * (t.x - cx) + scene.gradient_y * (t.y - cy);
        // Compares the star's own peak on the plain background gradient with the clip level, so
        // neighbours, nebula and landscape aren't counted.
        t.saturated = sky + t.peak >= scene.saturation;
    }
    // Brightest first. The stable sort keeps stars of equal flux in catalogue order, so the list
    // is the same on each run.
    std::stable_sort(frame.stars.begin(), frame.stars.end(),
                     [](const TruthStar& a, const TruthStar& b) { return a.flux > b.flux; });
    frame.grid = truth_grid(cam, w, h, 48, 32);
    return frame;
}

}  // namespace sorvenna::testing
