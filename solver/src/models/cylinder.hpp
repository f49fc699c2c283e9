#pragma once
// The cylindrical panorama model: every image column a line of constant
// azimuth about a sky axis (the pole), every row a curve of constant
// altitude through an odd polynomial altitude law; its domain, its robust
// fit to matched stars and its FITS cards.
//
// Angles are radians inside the model and degrees in the cards; pixels are
// 0-based with row 0 at the top, and altitude grows upwards in the image.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sorvenna::solver {
struct Solution;
}

namespace sorvenna::cylinder {

using Vec3 = std::array<double, 3>;
using Pixel = std::array<double, 2>;

struct CylinderModel {
    std::array<double, 2> crpix{0, 0};  // pixel of azimuth 0, altitude 0
    Vec3 pole{0, 0, 1};                 // the cylinder's zenith
    Vec3 n{1, 0, 0};                    // azimuth 0 on the horizon
    Vec3 e{0, 1, 0};                    // azimuth +90 degrees, handedness applied
    double s_az = 0;                    // radians per pixel along x
    double s_alt = 0;                   // radians per pixel along -y
    // Highest altitude-law order the fit may use: 2 linear, 3 with c3, 4 or
    // more with c3 and c5.
    std::uint64_t alt_order = 0;
    double c3 = 0;
    double c5 = 0;
    double hand = 1;  // +1, or -1 for a mirrored panorama
    double az_min = 0, az_max = 0, alt_min = 0, alt_max = 0;  // domain, radians

    // Direction of a pixel: azimuth from x, altitude from y through the
    // altitude law alt + c3 alt^3 + c5 alt^5. No domain check.
    Vec3 pixel_to_vector(Pixel pixel) const;

    // The domain of a width x height frame: its azimuth span widened by 15 %
    // and 0.05 rad a side within [-pi, pi], the altitudes of its top and
    // bottom rows widened by 15 % of their span and 0.05 rad, within the
    // law's usable range.
    void set_domain(double width, double height);

    // Moves the azimuth origin by J radians: n and e turned about the pole
    // (both from the old pair), x0 and the azimuth domain shifted with them,
    // so every pixel keeps its direction.
    void turn_azimuth(double J);
};

// Altitude (radians) of the law value u = (y0 - y) s_alt: Newton steps from
// clamp(u, -pi/2, pi/2), iterates clamped there.
double altitude_of(const CylinderModel& model, double u);

// The first t of 0, 0.01, 0.02, ... where the law's slope 1 + 3 c3 t^2 +
// 5 c5 t^4 is at most 0.05, or pi/2 when none up to pi/2 is.
double slope_limit(double c3, double c5);

// Cauchy weights 1 / (1 + (r / c)^2) of the angular residuals r of the pairs
// under the model, c = 3 max(median r, 0.3 min(s_az, s_alt)); overwrites
// the first min(len weights, pairs) weights.
void cauchy_weights(const CylinderModel& model, std::span<const Pixel> pixels, std::span<const Vec3> vectors,
                    std::span<double> weights);

// Robust fit to matched pairs from a start model (its alt_order and hand
// stay): none with fewer than 8 pairs, lists of different length, or when
// the iteration gives up (a line beginning "[fit_cylinder] abort" goes to
// standard error under SORVENNA_CYL_DEBUG).
std::optional<CylinderModel> fit_cylinder(std::span<const Pixel> pixels, std::span<const Vec3> vectors,
                                          const CylinderModel& start);

// Makes `solution` a cylinder solution of the model: its reference point,
// scale, CD, rotation and parity from the model's axes; the SIP blocks, the
// fisheye model, the radial terms, the warp and the lookup cleared; the
// cards replaced by the plate-carree cards with the model keys.
void wcs_cards(solver::Solution& solution, const CylinderModel& model);

}  // namespace sorvenna::cylinder
