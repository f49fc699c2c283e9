#pragma once
// TAN, radial and SIP fits to matched star pairs, and the WCS cards.
#include <array>
#include <cstdint>
#include <utility>

namespace sorvenna::fitwcs {

using Vec3 = std::array<double, 3>;
using Mat2 = std::array<std::array<double, 2>, 2>;

// SIP tables: entry [p][q] multiplies u^p v^q; only p + q <= order counts.
struct SipPolynomials {
    std::array<std::array<double, 6>, 6> a{};
    std::array<std::array<double, 6>, 6> b{};
    std::array<std::array<double, 6>, 6> ap{};
    std::array<std::array<double, 6>, 6> bp{};
    std::uint64_t order = 0;

    // Forward: measured offset (u, v) -> ideal offset (U, V).
    std::pair<double, double> apply(double u, double v) const;
    // Inverse: ideal offset (U, V) -> measured offset (u, v).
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
};

}  // namespace sorvenna::fitwcs
