#pragma once
// TAN, radial and SIP fits to matched star pairs, and the WCS cards.
//
// models/ takes matched pixel-sky pairs and gives the fitted camera models
// (TAN with radial terms and SIP, the residual warp, fisheye, cylinder), the
// solution's evaluation between pixel and sky, and its cards.
//
// Matched pairs are two parallel lists: measured pixel positions (0-based,
// pixel centres at integer coordinates) and the unit vectors of the catalogue
// stars they were matched to. Standard coordinates are xi toward east and eta
// toward north, in radians, on the plane tangent at the frame's tangent point.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "models/fisheye.hpp"
#include "picture/fits.hpp"

namespace sorvenna::solver {
struct Solution;
}

namespace sorvenna::fitwcs {

using Vec3 = std::array<double, 3>;
using Mat2 = std::array<std::array<double, 2>, 2>;
using Pixel = std::array<double, 2>;

// SIP tables: entry [p][q] multiplies u^p v^q; only p + q <= order counts.
struct SipPolynomials {
    std::array<std::array<double, 6>, 6> a{};
    std::array<std::array<double, 6>, 6> b{};
    std::array<std::array<double, 6>, 6> ap{};
    std::array<std::array<double, 6>, 6> bp{};
    std::uint64_t order = 0;

    // Forward: measured offset (u, v) -> ideal offset (U, V).
    std::pair<double, double> apply(double u, double v) const;
    // Inverse: ideal offset (U, V) -> measured offset (u, v); seeded by the
    // inverse tables, then up to eight guarded Newton steps on the forward ones.
    std::pair<double, double> invert(double U, double V) const;
};

// Evaluation frame of a TAN-family model, in standard coordinates xi east and
// eta north; (xi, eta) = cd . (x - crpix_x, y - crpix_y) for an undistorted
// position.
struct TanFrame {
    Mat2 cd{};       // radians per pixel
    Mat2 cd_inv{};
    std::array<double, 2> crpix{0, 0};
    Vec3 t{0, 0, 1};  // tangent point
    Vec3 e{1, 0, 0};  // east
    Vec3 n{0, 1, 0};  // north
    double k1 = 0, k2 = 0, k3 = 0;
    double rmax = 1;  // half the frame diagonal, pixels

    // Ideal (undistorted) pixel -> measured pixel through the radial terms.
    Pixel distort(Pixel ideal) const;
    // Unit vector -> measured pixel; none at or behind the tangent plane.
    std::optional<Pixel> project(const Vec3& v) const;
    // Standard coordinates of v; none when v . t <= 1e-9.
    std::optional<std::array<double, 2>> standard(const Vec3& v) const;
    // Frame tangent at the lens record's axis with CD (1 / f) [[e1.east,
    // e2.east], [e1.north, e2.north]]; no radial terms.
    static TanFrame from_fisheye(const fisheye::FisheyeModel& lens, double rmax);
};

// Tangent basis at t: east = normalise(z x t) ((0, 1, 0) at a pole), north =
// normalise(t x east) ((1, 0, 0) when zero).
void tangent_basis(const Vec3& t, Vec3& east, Vec3& north);

// Gaussian elimination with partial pivoting of the n x n row-major system;
// both buffers are overwritten. None when a pivot is below 1e-30.
std::optional<std::vector<double>> solve_linear(std::size_t n, std::span<double> matrix,
                                                std::span<double> rhs);

// TAN frame of the pairs with the given reference pixel (not fitted) and
// rmax; the tangent point starts at the normalised guess and is moved so the
// reference pixel looks at it (four iterations).
std::optional<TanFrame> fit_tan(std::span<const Pixel> pixels, std::span<const Vec3> vectors,
                                Pixel crpix, double rmax, const Vec3& tangent_guess);

// Robust fit of the radial terms, then a refit of the TAN part. Leaves the
// frame as it was when the data do not support a fit. Terms are added one at
// a time (k1; k1, k2; k1, k2, k3) and each set is kept only when it predicts
// stars it was not fitted to better than the set before it (see
// predicts_better), or, on a field of kWideFieldDeg and more once a set has
// been kept, no worse (predicts_no_worse); with fewer than kHeldOutMinPairs
// pairs no term is kept. On a narrower field the comparison leaves out the
// outlying pairs (without_outliers), a set with k2 or k3 must gain in the
// interleaved folds, not in the outer fold alone, and it must also beat the
// set with one term fewer when that set was not kept; k1 alone is fitted
// there to the radial errors in pixels. SORVENNA_RADIAL_DEBUG prints each
// set's hold-out figures.
void fit_radial(TanFrame& frame, std::span<const Pixel> pixels, std::span<const Vec3> vectors);

// Levenberg-Marquardt refinement of CD, tangent point and radial terms,
// followed by a TAN refit. Leaves the frame as it was when nothing improves,
// or when the refined model does not predict held-out stars better than the
// frame with its own terms (see predicts_better, judged as fit_radial judges
// a further term on a narrower field; no worse suffices on a field of
// kWideFieldDeg and more whose frame has radial terms).
void refine_tan(TanFrame& frame, std::span<const Pixel> pixels, std::span<const Vec3> vectors);

// Fewest pairs of a hold-out test, and below how many pairs its interleaved
// folds hold out one pair each.
inline constexpr std::size_t kHeldOutMinPairs = 10;
inline constexpr std::size_t kLeaveOneOutBelow = 60;

// How well a fitting procedure predicts stars it was not fitted to, in
// pixels: the RMS over interleaved folds (pair i is held out in fold i mod
// k, with k = 5, or one fold per pair below kLeaveOneOutBelow pairs) and the
// RMS on the outer fold, the outermost fifth of the pairs by distance from
// the reference pixel (at least 4), fitted on the others. Each fold starts
// from a TAN fit of its training pairs (reference pixel, rmax and tangent
// guess of `start`) and then runs `fit` on them. valid is false with fewer
// than kHeldOutMinPairs pairs, or when a fold's model cannot be made or
// cannot place a held-out star.
struct HeldOutError {
    double kfold_rms_px = 0;
    double outer_rms_px = 0;
    std::vector<double> kfold_sq;  // each pair's squared error (px^2) when held out, by pair
    std::vector<double> outer_sq;  // each outer pair's squared error, by pair
    bool valid = false;
};
HeldOutError held_out_error(const TanFrame& start, std::span<const Pixel> pixels, std::span<const Vec3> vectors,
                            const std::function<void(TanFrame&, std::span<const Pixel>, std::span<const Vec3>)>& fit);

// True when the model `with` predicts held-out stars better than `without`
// (both valid), either way:
// - the interleaved RMS not larger and the outer one not above 1.02 times
//   the other model's, and the interleaved RMS below 0.97 times or the outer
//   one below 0.9 times the other model's (so a term that only helps inside
//   the matched area, and swings the frame beyond it, is not kept);
// - star by star: the held-out squared errors of the interleaved folds drop
//   on average by more than three standard errors of that mean, and those of
//   the outer fold do not rise by more than one (a real term whose gain is
//   small beside errors the radial model cannot take up, on many stars).
bool predicts_better(const HeldOutError& with, const HeldOutError& without);

// The two hold-out results over the pairs whose larger held-out squared
// error (of the two models) is at most kOutlierSqFactor times the median of
// those larger errors, in the interleaved folds and in the outer fold apart:
// a mismatched pair or a blend then weighs on neither RMS. Both unchanged
// when either is invalid or their lists differ in length.
inline constexpr double kOutlierSqFactor = 9;
std::pair<HeldOutError, HeldOutError> without_outliers(const HeldOutError& with, const HeldOutError& without);

// Both valid, the interleaved RMS not larger and the outer one not above
// 1.25 times the other model's. On a wide field the outer fold asks a
// model with more terms to reach from the inner stars to the outer ones,
// which the model fitted to all stars never has to: there it may lose a
// little without the term being fitted to noise.
bool predicts_no_worse(const HeldOutError& with, const HeldOutError& without);

// Diagonal field (degrees) from which a field counts as wide: stars then
// reach the corners densely, a lens found there may be shaped by further
// terms that predict held-out stars no worse, and the residual warp takes up
// what the radial model leaves beyond the matching gates.
inline constexpr double kWideFieldDeg = 15;

// Diagonal field of the frame, in degrees: twice the angle off the axis at
// rmax, at the scale of its CD.
double diagonal_field_deg(const TanFrame& f);

// Term list of a polynomial order: (p, q) with p + q <= order, by degree and
// within a degree (d, 0), (d - 1, 1), ..., (0, d).
std::vector<std::pair<unsigned, unsigned>> sip_terms(unsigned order);

// Least squares of one 2-D polynomial (Chebyshev basis on scaled coordinates,
// Householder QR); coefficients of plain powers x^p y^q, one per term.
std::optional<std::vector<double>> fit_poly2d(std::span<const std::array<double, 2>> points,
                                              std::span<const double> values,
                                              std::span<const std::pair<unsigned, unsigned>> terms);

// SIP of the order (clamped to 2..5) relative to the pure TAN part of the frame.
std::optional<SipPolynomials> fit_sip(const TanFrame& frame, std::span<const Pixel> pixels,
                                      std::span<const Vec3> vectors, std::uint64_t order);

// Five-fold hold-out: does SIP of this order predict unseen stars better than
// the frame with its radial terms?
bool sip_holdout_check(const TanFrame& frame, std::span<const Pixel> pixels,
                       std::span<const Vec3> vectors, std::uint64_t order);

// Outer hold-out: SIP of this order fitted to all but the outermost fifth of
// the pairs (by distance from the reference pixel) must predict those outer
// stars better than the frame with its radial terms, by the clauses of
// sip_holdout_check (RMS below 0.95 times, largest error within 1.25 times
// the base's largest, at least 0.3125 px). False for unequal or short lists
// (fewer than 20) or when the inner fit cannot be made.
bool sip_outer_check(const TanFrame& frame, std::span<const Pixel> pixels, std::span<const Vec3> vectors,
                     std::uint64_t order);

// The candidate when both hold-out checks (the five folds and the outer
// stars) confirm it, else none.
std::optional<SipPolynomials> keep_sip_if_validated(const std::optional<SipPolynomials>& candidate,
                                                    const TanFrame& frame,
                                                    std::span<const Pixel> pixels,
                                                    std::span<const Vec3> vectors,
                                                    std::uint64_t order);

// FITS WCS cards of the TAN frame, with the SIP cards of the export SIP when given.
std::vector<fits::FitsCard> wcs_cards(const TanFrame& frame,
                                      const std::optional<SipPolynomials>& export_sip);
// Same, with the SIP part taken from the solution's export SIP.
std::vector<fits::FitsCard> wcs_cards(const TanFrame& frame, const solver::Solution& solution);

// FITS WCS cards of a fisheye lens, which outside readers map exactly as the
// lens does: the zenithal polynomial projection ('RA---ZPN', 'DEC--ZPN' with
// PV2_1 = 1, PV2_3 = a3 and PV2_5 = a5, FITS WCS paper II) when a3 or a5 is
// non-zero, else the zenithal equidistant one ('RA---ARC', 'DEC--ARC');
// CRVAL the optical axis, CRPIX the lens's crpix (1-based), and the CD
// matrix of `TanFrame::from_fisheye`, whose scale 1 / f turns the radial
// law's radians into the paper's degrees of native co-latitude. The lens
// cards VXPROJ, VXFEFPX, VXFEA3 and VXFEA5 follow. No SIP and no LONPOLE
// card (the zenithal default, 180 degrees, is the orientation the CD matrix
// assumes, as for TAN). The validity angle tm and a residual warp are not
// carried.
std::vector<fits::FitsCard> fisheye_wcs_cards(const fisheye::FisheyeModel& lens);

// Number forms of the cards: fixed point, and exponent form without a plus
// sign or leading zeros in the exponent (-2.500000000000E-4, 0.000000000000E0).
std::string fixed_form(double v, int decimals);
std::string exponent_form(double v, int decimals);

// Pixel of every vector, through the fisheye model when given, else through
// the frame with its radial terms; (NaN, NaN) where there is none.
std::vector<Pixel> project_to_pixels(std::span<const Vec3> vectors,
                                     const std::optional<fisheye::FisheyeModel>& fisheye,
                                     const TanFrame& frame);

}  // namespace sorvenna::fitwcs
