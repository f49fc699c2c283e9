/*
 * Makes synthetic star lists with known truth and measures solutions against that truth.
 * random_frame draws a camera and hands it to frame_for, which projects the catalogue, drops some
 * stars, adds noise and spurious ones, and keeps the brightest. Both draw from the caller's
 * generator, so the same generator state and recipe repeat a frame, and a change in the order of
 * draws changes every frame after it.
 */
#include "solve_frames.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sorvenna::testing {

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

std::array<double, 3> unit(double ra_deg, double dec_deg) {
    const double a = ra_deg * kDeg, d = dec_deg * kDeg;
    return {std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
}

// The arctangent of cross and dot product stays accurate at tiny separations, where an arccosine
// of the dot product would lose most of its digits.
double angle_deg(double ra1, double dec1, double ra2, double dec2) {
    const auto u = unit(ra1, dec1), v = unit(ra2, dec2);
    const double cx = u[1] * v[2] - u[2] * v[1], cy = u[2] * v[0] - u[0] * v[2], cz = u[0] * v[1] - u[1] * v[0];
    return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / kDeg;
}

}  // namespace

// Half the diagonal spans the tangent of half the field. For 1200 x 900 pixels and 2 degrees that
// is tan(1 degree) over 750 pixels, about 4.80 arcsec per pixel.
double scale_for_fov(double diagonal_fov_deg, std::size_t width, std::size_t height) {
    const double half_diag = 0.5 * std::hypot(double(width), double(height));
    return std::tan(diagonal_fov_deg * kDeg / 2) / half_diag / kDeg * 3600.0;
}

SolveFrame frame_for(const Camera& camera, const FrameRecipe& recipe, std::mt19937_64& rng) {
    SolveFrame f;
    f.camera = camera;
    f.width = recipe.width;
    f.height = recipe.height;
    const auto axis = unit(camera.ra_deg, camera.dec_deg);
    // A cheap cut before the projection: 0.75 of the diagonal is one and a half times the
    // centre-to-corner angle, so a 2 degree field keeps stars within 1.5 degrees. The cap at 89
    // degrees holds the cone inside the hemisphere a TAN projection can show.
    const double reach = std::cos(std::min(recipe.diagonal_fov_deg * 0.75, 89.0) * kDeg);
    struct Seen {
        double x, y, mag, ra, dec;
    };
    std::vector<Seen> seen;
    for (const CatalogStar& s : star_catalog(recipe.stars)) {
        if (s.mag > recipe.mag_limit) continue;
        const auto u = unit(s.ra_deg, s.dec_deg);
        if (u[0] * axis[0] + u[1] * axis[1] + u[2] * axis[2] < reach) continue;
        const auto p = sky_to_pixel(camera, f.width, f.height, s.ra_deg, s.dec_deg);
        // Pixel centres lie at whole numbers, so a 1200 pixel row runs from -0.5 up to, but not
        // including, 1199.5.
        if (!p || p->x < -0.5 || p->y < -0.5 || p->x >= f.width - 0.5 || p->y >= f.height - 0.5) continue;
        seen.push_back({p->x, p->y, s.mag, s.ra_deg, s.dec_deg});
    }
    std::uniform_real_distribution<double> uni(0, 1);
    std::normal_distribution<double> noise(0, recipe.centroid_noise_px), scatter(0, recipe.mag_scatter);
    std::vector<Seen> kept;
    for (const Seen& s : seen)
        if (uni(rng) >= recipe.missing) kept.push_back(s);
    struct Out {
        detect::DetectedStar star;
        bool real;
        Seen truth;
    };
    std::vector<Out> out;
    // Flux is 10^(-0.4 mag), so 5 magnitudes make a factor of 100. The braces fix the order of the
    // draws: x noise, y noise, then magnitude scatter.
    for (const Seen& s : kept)
        out.push_back({{s.x + noise(rng), s.y + noise(rng), std::pow(10.0, -0.4 * (s.mag + scatter(rng)))}, true, s});
    // The share refers to the stars that survived the drop: 100 kept at 0.15 give 15 spurious
    // ones.
    const auto n_spurious = static_cast<std::size_t>(std::lround(recipe.spurious * double(kept.size())));
    for (std::size_t k = 0; k < n_spurious && !kept.empty(); ++k) {
        // A spurious star borrows the magnitude of a random kept star, so brightness alone does
        // not give it away. The modulo keeps the index in range should the product round up to the
        // size.
        const double mag = kept[static_cast<std::size_t>(uni(rng) * double(kept.size())) % kept.size()].mag;
        out.push_back({{uni(rng) * double(f.width - 1), uni(rng) * double(f.height - 1),
                        std::pow(10.0, -0.4 * (mag + scatter(rng)))},
                       false, {}});
    }
    std::stable_sort(out.begin(), out.end(), [](const Out& a, const Out& b) { return a.star.flux > b.star.flux; });
    // The cut comes after the spurious stars are mixed in, so they compete for places and can push
    // out real stars.
    if (out.size() > recipe.max_stars) out.resize(recipe.max_stars);
    // The four lists share one index, so they must be filled together.
    for (const Out& o : out) {
        f.stars.push_back(o.star);
        f.real.push_back(o.real);
        f.sky.push_back({o.truth.ra, o.truth.dec});
        f.ideal.push_back({o.truth.x, o.truth.y});
    }
    return f;
}

SolveFrame random_frame(const FrameRecipe& recipe, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> uni(0, 1);
    Camera cam;
    cam.ra_deg = uni(rng) * 360.0;
    // The arcsine makes positions uniform over the sphere rather than crowded at the poles: a draw
    // of 0.75 gives asin(0.5), 30 degrees.
    cam.dec_deg = std::asin(2 * uni(rng) - 1) / kDeg;
    cam.rotation_deg = uni(rng) * 360.0;
    cam.mirrored = uni(rng) < 0.5;
    cam.scale_arcsec = scale_for_fov(recipe.diagonal_fov_deg, recipe.width, recipe.height);
    return frame_for(cam, recipe, rng);
}

SolutionError compare(const solver::Solution& s, const Camera& truth, std::size_t width, std::size_t height) {
    const double cx = (double(width) - 1) / 2, cy = (double(height) - 1) / 2;
    const auto sky = s.pixel_to_sky(cx, cy);
    const SkyPos t = pixel_to_sky(truth, width, height, {cx, cy});
    SolutionError e;
    e.centre_px = angle_deg(sky[0], sky[1], t.ra_deg, t.dec_deg) * 3600.0 / truth.scale_arcsec;
    e.scale_rel = std::fabs(s.scale_arcsec_px / truth.scale_arcsec - 1.0);
    const double xs[2] = {0, double(width) - 1}, ys[2] = {0, double(height) - 1};
    for (double x : xs)
        for (double y : ys) {
            const auto c = s.pixel_to_sky(x, y);
            const SkyPos tc = pixel_to_sky(truth, width, height, {x, y});
            const double d = angle_deg(c[0], c[1], tc.ra_deg, tc.dec_deg) * 3600.0 / truth.scale_arcsec;
            // A corner without a finite position counts as hugely wrong. Passed to std::max as it
            // is, a NaN would be dropped and the corner would look fine; once 1e300 is set, later
            // corners cannot lower it.
            e.corner_px = std::isfinite(d) ? std::max(e.corner_px, d) : 1e300;
        }
    if (!std::isfinite(e.centre_px)) e.centre_px = 1e300;
    if (!std::isfinite(e.scale_rel)) e.scale_rel = 1e300;
    return e;
}

double k1_for_corner_shift(double shift_px, double diagonal_fov_deg, std::size_t width, std::size_t height) {
    // A radial term k1 moves a star at tan(angle) = n by k1 n^3 focal lengths.
    const double n = std::tan(diagonal_fov_deg * kDeg / 2);
    // Focal length in pixels. A shift of 1 pixel at 2 degrees over 1200 x 900 needs k1 of about
    // 4.38.
    const double f = 0.5 * std::hypot(double(width), double(height)) / n;
    return shift_px / (f * n * n * n);
}

// With no camera to give the rotation, the corners are not judged and corner_px stays 0.
SolutionError compare(const solver::Solution& s, double ra_deg, double dec_deg, double scale_arcsec) {
    const double cx = (double(s.width) - 1) / 2, cy = (double(s.height) - 1) / 2;
    const auto sky = s.pixel_to_sky(cx, cy);
    SolutionError e;
    e.centre_px = angle_deg(sky[0], sky[1], ra_deg, dec_deg) * 3600.0 / scale_arcsec;
    e.scale_rel = std::fabs(s.scale_arcsec_px / scale_arcsec - 1.0);
    if (!std::isfinite(e.centre_px)) e.centre_px = 1e300;
    if (!std::isfinite(e.scale_rel)) e.scale_rel = 1e300;
    return e;
}

}  // namespace sorvenna::testing
