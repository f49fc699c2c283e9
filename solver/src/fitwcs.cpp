/*
 * Applies SIP polynomials as corrections added to a pixel offset. The inverse takes its first
 * guess from the ap and bp tables, then refines it against apply.
 */
#include "fitwcs.hpp"

namespace sorvenna::fitwcs {

namespace {
double poly(const std::array<std::array<double, 6>, 6>& c, std::uint64_t order, double u, double v) {
    double s = 0;
    double up = 1;
    for (std::uint64_t p = 0; p <= order && p < 6; ++p) {
        double vq = 1;
        for (std::uint64_t q = 0; p + q <= order && q < 6; ++q) {
            s += c[p][q] * up * vq;
            vq *= v;
        }
        up *= u;
    }
    return s;
}
}  // namespace

std::pair<double, double> SipPolynomials::apply(double u, double v) const {
    return {u + poly(a, order, u, v), v + poly(b, order, u, v)};
}

std::pair<double, double> SipPolynomials::invert(double U, double V) const {
    double u = U + poly(ap, order, U, V);
    double v = V + poly(bp, order, U, V);
    // Each pass adds the residual left by apply, so where this converges the result matches the
    // forward tables.
    for (int i = 0; i < 8; ++i) {
        auto [fu, fv] = apply(u, v);
        u += U - fu;
        v += V - fv;
    }
    return {u, v};
}

}  // namespace sorvenna::fitwcs
