#include "models/fitwcs.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "common/numeric.hpp"
#include "search/solver.hpp"

namespace sorvenna::fitwcs {

namespace {

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Divides by the length when the squared length is positive.
Vec3 normalise(const Vec3& w) {
    const double l2 = dot(w, w);
    if (!(l2 > 0)) return w;
    const double l = std::sqrt(l2);
    return {w[0] / l, w[1] / l, w[2] / l};
}

// Unit vector of w, or (1, 0, 0) when w has no usable direction.
Vec3 unit_or_x(const Vec3& w) {
    const double l2 = dot(w, w);
    if (!(l2 > 0) || !std::isfinite(l2)) return {1, 0, 0};
    const double l = std::sqrt(l2);
    return {w[0] / l, w[1] / l, w[2] / l};
}

Vec3 moved(const Vec3& t, const Vec3& e, const Vec3& n, double a, double b) {
    return {t[0] + a * e[0] + b * n[0], t[1] + a * e[1] + b * n[1], t[2] + a * e[2] + b * n[2]};
}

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

// (d/du, d/dv) of the polynomial above.
std::pair<double, double> poly_gradient(const std::array<std::array<double, 6>, 6>& c, std::uint64_t order, double u,
                                        double v) {
    std::array<double, 6> up{1, 0, 0, 0, 0, 0}, vp{1, 0, 0, 0, 0, 0};
    for (std::size_t k = 1; k < 6; ++k) {
        up[k] = up[k - 1] * u;
        vp[k] = vp[k - 1] * v;
    }
    double du = 0, dv = 0;
    for (std::uint64_t p = 0; p <= order && p < 6; ++p)
        for (std::uint64_t q = 0; p + q <= order && q < 6; ++q) {
            if (p > 0) du += c[p][q] * double(p) * up[p - 1] * vp[q];
            if (q > 0) dv += c[p][q] * double(q) * up[p] * vp[q - 1];
        }
    return {du, dv};
}

// Radial undistortion p' = crpix + g F(rho) with the frame's terms.
Pixel undistort(const TanFrame& f, const Pixel& p) {
    const double gx = p[0] - f.crpix[0], gy = p[1] - f.crpix[1];
    const double r2 = (gx * gx + gy * gy) / (f.rmax * f.rmax);
    const double F = 1 + f.k1 * r2 + f.k2 * r2 * r2 + f.k3 * r2 * r2 * r2;
    return {f.crpix[0] + gx * F, f.crpix[1] + gy * F};
}

// Copies the TAN part (CD, its inverse and the tangent basis) of a fresh fit.
void take_tan_part(TanFrame& frame, const TanFrame& fit) {
    frame.cd = fit.cd;
    frame.cd_inv = fit.cd_inv;
    frame.t = fit.t;
    frame.e = fit.e;
    frame.n = fit.n;
}

// Refits the TAN part to the pixels undistorted by the frame's radial terms,
// starting from `guess`; leaves the frame as it was when no fit can be made.
void refit_tan_part(TanFrame& frame, std::span<const Pixel> pixels, std::span<const Vec3> vectors,
                    const Vec3& guess) {
    std::vector<Pixel> und(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) und[i] = undistort(frame, pixels[i]);
    if (auto fit = fit_tan(und, vectors, frame.crpix, frame.rmax, guess)) take_tan_part(frame, *fit);
}

// Coefficients of z^i in the Chebyshev polynomials T0..T5.
constexpr double kCheb[6][6] = {
    {1, 0, 0, 0, 0, 0},  {0, 1, 0, 0, 0, 0},    {-1, 0, 2, 0, 0, 0},
    {0, -3, 0, 4, 0, 0}, {1, 0, -8, 0, 8, 0}, {0, 5, 0, -20, 0, 16},
};

void chebyshev(double z, double out[6]) {
    out[0] = 1;
    out[1] = z;
    for (int k = 2; k < 6; ++k) out[k] = 2 * z * out[k - 1] - out[k - 2];
}

using Terms = std::span<const std::pair<unsigned, unsigned>>;

// Least squares of several value vectors over one design matrix: the
// Householder reflections are built once and applied to every value vector.
bool lsq_poly2d(std::span<const std::array<double, 2>> points,
                std::span<const std::span<const double>> values, Terms terms,
                std::vector<std::vector<double>>& out) {
    const std::size_t N = points.size(), K = terms.size();
    if (K > N) return false;
    for (auto& v : values)
        if (v.size() < N) return false;
    for (auto [p, q] : terms)
        if (p + q > 5) return false;
    double sx = 0, sy = 0;
    for (auto& pt : points) {
        if (!std::isfinite(pt[0]) || !std::isfinite(pt[1])) return false;
        sx = std::max(sx, std::fabs(pt[0]));
        sy = std::max(sy, std::fabs(pt[1]));
    }
    if (sx == 0) sx = 1;
    if (sy == 0) sy = 1;

    // Column-major design matrix and the value vectors, one buffer.
    const std::size_t nv = values.size();
    std::vector<double> buf((K + nv) * N + N);
    double* D = buf.data();
    double* Y = D + K * N;
    double* hv = Y + nv * N;
    for (std::size_t i = 0; i < N; ++i) {
        double tx[6], ty[6];
        chebyshev(points[i][0] / sx, tx);
        chebyshev(points[i][1] / sy, ty);
        for (std::size_t k = 0; k < K; ++k) D[k * N + i] = tx[terms[k].first] * ty[terms[k].second];
    }
    for (std::size_t j = 0; j < nv; ++j)
        for (std::size_t i = 0; i < N; ++i) Y[j * N + i] = values[j][i];

    auto reflect = [&](double* col, std::size_t k, std::size_t len, double vnorm2) {
        double d = 0;
        for (std::size_t i = 0; i < len; ++i) d += hv[i] * col[k + i];
        const double f = 2 * d / vnorm2;
        for (std::size_t i = 0; i < len; ++i) col[k + i] -= f * hv[i];
    };
    for (std::size_t k = 0; k < K; ++k) {
        double* col = D + k * N;
        const std::size_t len = N - k;
        double norm2 = 0;
        for (std::size_t i = 0; i < len; ++i) norm2 += col[k + i] * col[k + i];
        const double nrm = std::sqrt(norm2);
        if (norm2 == 0 || !std::isfinite(nrm)) return false;
        const double alpha = col[k] >= 0 ? nrm : -nrm;
        for (std::size_t i = 0; i < len; ++i) hv[i] = col[k + i];
        hv[0] += alpha;
        double vnorm2 = 0;
        for (std::size_t i = 0; i < len; ++i) vnorm2 += hv[i] * hv[i];
        col[k] = -alpha;
        for (std::size_t i = 1; i < len; ++i) col[k + i] = 0;
        for (std::size_t j = k + 1; j < K; ++j) reflect(D + j * N, k, len, vnorm2);
        for (std::size_t j = 0; j < nv; ++j) reflect(Y + j * N, k, len, vnorm2);
    }

    out.assign(nv, std::vector<double>(K, 0.0));
    for (std::size_t j = 0; j < nv; ++j) {
        std::vector<double> c(K);
        const double* y = Y + j * N;
        for (std::size_t r = K; r-- > 0;) {
            const double diag = D[r * N + r];
            if (!(std::fabs(diag) >= 1e-280)) return false;
            double s = y[r];
            for (std::size_t cc = r + 1; cc < K; ++cc) s -= D[cc * N + r] * c[cc];
            c[r] = s / diag;
            if (!std::isfinite(c[r])) return false;
        }
        // Chebyshev products of scaled coordinates -> plain powers.
        double pw[6][6] = {};
        for (std::size_t k = 0; k < K; ++k) {
            const auto [p, q] = terms[k];
            for (unsigned i = 0; i <= p; ++i) {
                if (kCheb[p][i] == 0) continue;
                for (unsigned jj = 0; jj <= q; ++jj)
                    if (kCheb[q][jj] != 0) pw[i][jj] += c[k] * kCheb[p][i] * kCheb[q][jj];
            }
        }
        for (std::size_t k = 0; k < K; ++k) {
            const auto [p, q] = terms[k];
            out[j][k] = pw[p][q] / (std::pow(sx, p) * std::pow(sy, q));
        }
    }
    return true;
}

std::string card_int(std::uint64_t v) { return fmt::format("{}", v); }

}  // namespace

// ---------------------------------------------------------------------------
// SIP evaluation

std::pair<double, double> SipPolynomials::apply(double u, double v) const {
    return {u + poly(a, order, u, v), v + poly(b, order, u, v)};
}

// Seeded by the inverse tables, then up to eight Newton steps on the forward
// polynomials. A plain fixed-point step u += U - apply(u) overshoots wherever
// the forward slope exceeds 2, as at the edge of a wide barrel field, and then
// runs away from its seed; a Newton step, halved until it lowers the forward
// residual, reaches the same root where the fixed point converges and keeps
// the best point found where it would not.
std::pair<double, double> SipPolynomials::invert(double U, double V) const {
    double u = U + poly(ap, order, U, V);
    double v = V + poly(bp, order, U, V);
    auto [fu, fv] = apply(u, v);
    double ru = U - fu, rv = V - fv;
    double r2 = ru * ru + rv * rv;
    for (int i = 0; i < 8 && r2 > 0; ++i) {
        const auto [au, av] = poly_gradient(a, order, u, v);
        const auto [bu, bv] = poly_gradient(b, order, u, v);
        const double j11 = 1 + au, j12 = av, j21 = bu, j22 = 1 + bv;
        const double det = j11 * j22 - j12 * j21;
        double du = ru, dv = rv;
        if (std::isfinite(det) && det != 0) {
            du = (j22 * ru - j12 * rv) / det;
            dv = (j11 * rv - j21 * ru) / det;
        }
        if (std::fabs(du) + std::fabs(dv) <= 1e-13 * (1 + std::fabs(u) + std::fabs(v))) break;  // converged
        bool lowered = false;
        for (int h = 0; h < 6 && !lowered; ++h, du *= 0.5, dv *= 0.5) {
            const auto [gu, gv] = apply(u + du, v + dv);
            const double nu = U - gu, nv = V - gv;
            const double n2 = nu * nu + nv * nv;
            if (n2 < r2) {
                u += du;
                v += dv;
                ru = nu;
                rv = nv;
                r2 = n2;
                lowered = true;
            }
        }
        if (!lowered) break;
    }
    return {u, v};
}

// ---------------------------------------------------------------------------
// Tangent frame

void tangent_basis(const Vec3& t, Vec3& east, Vec3& north) {
    const Vec3 zt{-t[1], t[0], 0};
    if (std::sqrt(dot(zt, zt)) < 1e-9)
        east = {0, 1, 0};
    else
        east = normalise(zt);
    const Vec3 te = cross(t, east);
    if (dot(te, te) == 0)
        north = {1, 0, 0};
    else
        north = normalise(te);
}

std::optional<std::array<double, 2>> TanFrame::standard(const Vec3& v) const {
    const double vt = dot(v, t);
    if (!(vt > 1e-9)) return std::nullopt;
    return std::array<double, 2>{dot(v, e) / vt, dot(v, n) / vt};
}

namespace {

// The radius r on the rising branch of r F(r) (from r = 0 up to where the law
// first stops increasing) with r F(r) = target, searched up to 10 target;
// none when that branch ends below the target.
std::optional<double> rising_root(double k1, double k2, double k3, double target) {
    const auto g = [&](double r) {
        const double r2 = r * r;
        return r * (1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2) - target;
    };
    const auto slope = [&](double r) {
        const double r2 = r * r;
        return 1 + 3 * k1 * r2 + 5 * k2 * r2 * r2 + 7 * k3 * r2 * r2 * r2;
    };
    const auto bisect = [](auto&& above, double a, double b) {
        for (int it = 0; it < 64; ++it) {
            const double m = 0.5 * (a + b);
            (above(m) ? b : a) = m;
        }
        return 0.5 * (a + b);
    };
    const double step = target / 16;
    double lo = 0;
    for (int i = 1; i <= 160; ++i) {
        double hi = step * i;
        const bool rising = slope(hi) > 0;
        // Where the law turns within the step, the branch ends at the turn.
        if (!rising) hi = bisect([&](double r) { return !(slope(r) > 0); }, lo, hi);
        if (g(hi) >= 0) return bisect([&](double r) { return g(r) >= 0; }, lo, hi);
        if (!rising) return std::nullopt;
        lo = hi;
    }
    return std::nullopt;
}

}  // namespace

Pixel TanFrame::distort(Pixel ideal) const {
    if (k1 == 0 && k2 == 0 && k3 == 0) return ideal;
    const double dx = ideal[0] - crpix[0], dy = ideal[1] - crpix[1];
    const double ri = std::sqrt(dx * dx + dy * dy) / rmax;
    if (ri < 1e-12) return ideal;
    const auto F = [&](double r) {
        const double r2 = r * r;
        return 1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
    };
    double r = ri;
    for (int i = 0; i < 12; ++i) r = ri / std::max(F(r), 0.1);
    // The fixed-point steps contract only while the law bends gently; a
    // strong barrel term near the edge makes them oscillate far from the
    // answer. Then find the radius on the rising branch of r F(r) directly.
    if (!(std::fabs(r * F(r) - ri) <= 1e-12 * ri)) {
        if (const auto root = rising_root(k1, k2, k3, ri)) r = *root;
    }
    const double f = r / ri;
    return {crpix[0] + dx * f, crpix[1] + dy * f};
}

std::optional<Pixel> TanFrame::project(const Vec3& v) const {
    const auto st = standard(v);
    if (!st) return std::nullopt;
    const auto [xi, eta] = *st;
    const Pixel ideal{crpix[0] + cd_inv[0][0] * xi + cd_inv[0][1] * eta,
                      crpix[1] + cd_inv[1][0] * xi + cd_inv[1][1] * eta};
    return distort(ideal);
}

TanFrame TanFrame::from_fisheye(const fisheye::FisheyeModel& lens, double rmax) {
    TanFrame f;
    f.t = unit_or_x(lens.axis);
    const Vec3 east0{-f.t[1], f.t[0], 0};
    const double el = std::sqrt(dot(east0, east0));
    f.e = el < 1e-9 ? Vec3{0, 1, 0} : Vec3{east0[0] / el, east0[1] / el, 0};
    f.n = normalise(cross(f.t, f.e));
    const double s = 1 / lens.f;
    f.cd = {{{s * dot(lens.e1, f.e), s * dot(lens.e2, f.e)},
             {s * dot(lens.e1, f.n), s * dot(lens.e2, f.n)}}};
    const double det = f.cd[0][0] * f.cd[1][1] - f.cd[0][1] * f.cd[1][0];
    f.cd_inv = {{{f.cd[1][1] / det, -f.cd[0][1] / det}, {-f.cd[1][0] / det, f.cd[0][0] / det}}};
    f.crpix = lens.crpix;
    f.k1 = f.k2 = f.k3 = 0;
    f.rmax = rmax;
    return f;
}

// ---------------------------------------------------------------------------
// Linear solver and TAN fit

std::optional<std::vector<double>> solve_linear(std::size_t n, std::span<double> matrix,
                                                std::span<double> rhs) {
    assert(matrix.size() >= n * n && rhs.size() >= n);
    if (matrix.size() < n * n || rhs.size() < n) return std::nullopt;
    auto M = [&](std::size_t r, std::size_t c) -> double& { return matrix[r * n + c]; };
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t piv = i;
        double best = std::fabs(M(i, i));
        for (std::size_t r = i + 1; r < n; ++r) {
            const double m = std::fabs(M(r, i));
            if (m > best) {
                best = m;
                piv = r;
            }
        }
        if (best < 1e-30) return std::nullopt;
        if (piv != i) {
            for (std::size_t c = 0; c < n; ++c) std::swap(M(i, c), M(piv, c));
            std::swap(rhs[i], rhs[piv]);
        }
        for (std::size_t m = i + 1; m < n; ++m) {
            const double f = M(m, i) / M(i, i);
            if (f == 0) continue;
            for (std::size_t j = i; j < n; ++j) M(m, j) -= f * M(i, j);
            rhs[m] -= f * rhs[i];
        }
    }
    std::vector<double> x(n);
    for (std::size_t r = n; r-- > 0;) {
        double s = rhs[r];
        for (std::size_t c = r + 1; c < n; ++c) s -= M(r, c) * x[c];
        x[r] = s / M(r, r);
    }
    return x;
}

std::optional<TanFrame> fit_tan(std::span<const Pixel> pixels, std::span<const Vec3> vectors,
                                Pixel crpix, double rmax, const Vec3& tangent_guess) {
    if (pixels.size() < 3 || pixels.size() != vectors.size()) return std::nullopt;
    Vec3 t = unit_or_x(tangent_guess);
    Vec3 e, n;
    tangent_basis(t, e, n);
    double a = 0, b = 0, d = 0, ee = 0;
    for (int it = 0; it < 4; ++it) {
        double N = 0, sdx = 0, sdy = 0, sxx = 0, sxy = 0, syy = 0;
        double sxi = 0, sxidx = 0, sxidy = 0, seta = 0, setadx = 0, setady = 0;
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            const Vec3& v = vectors[i];
            const double vt = dot(v, t);
            if (!(vt > 1e-9)) continue;
            const double xi = dot(v, e) / vt, eta = dot(v, n) / vt;
            const double dx = pixels[i][0] - crpix[0], dy = pixels[i][1] - crpix[1];
            N += 1;
            sdx += dx;
            sdy += dy;
            sxx += dx * dx;
            sxy += dx * dy;
            syy += dy * dy;
            sxi += xi;
            sxidx += xi * dx;
            sxidy += xi * dy;
            seta += eta;
            setadx += eta * dx;
            setady += eta * dy;
        }
        if (N < 3) return std::nullopt;
        const std::array<double, 9> M{sxx, sxy, sdx, sxy, syy, sdy, sdx, sdy, N};
        std::array<double, 9> m1 = M, m2 = M;
        std::array<double, 3> r1{sxidx, sxidy, sxi}, r2{setadx, setady, seta};
        const auto s1 = solve_linear(3, m1, r1);
        if (!s1) return std::nullopt;
        const auto s2 = solve_linear(3, m2, r2);
        if (!s2) return std::nullopt;
        a = (*s1)[0];
        b = (*s1)[1];
        const double c = (*s1)[2];
        d = (*s2)[0];
        ee = (*s2)[1];
        const double f = (*s2)[2];
        t = unit_or_x(moved(t, e, n, c, f));
        tangent_basis(t, e, n);
    }
    const double det = a * ee - b * d;
    if (!(std::fabs(det) >= 1e-30)) return std::nullopt;
    TanFrame fr;
    fr.cd = {{{a, b}, {d, ee}}};
    fr.cd_inv = {{{ee / det, -b / det}, {-d / det, a / det}}};
    fr.crpix = crpix;
    fr.t = t;
    fr.e = e;
    fr.n = n;
    fr.k1 = fr.k2 = fr.k3 = 0;
    fr.rmax = rmax;
    return fr;
}

// ---------------------------------------------------------------------------
// Radial terms and refinement

namespace {

// The robust radial fit itself, with at most `max_terms` of k1, k2, k3.
void fit_radial_terms(TanFrame& frame, std::span<const Pixel> pixels, std::span<const Vec3> vectors,
                      std::size_t max_terms) {
    if (pixels.size() < 9) return;
    // On a narrow field k1 alone is fitted to the radial errors in pixels:
    // the relative scale error of a star near the centre is mostly its
    // centroid noise over a short radius, and weighing it as much as a star
    // near the corner scatters k1 by its own size when the pairs are few.
    // Higher terms keep the relative errors: in pixels the outermost stars
    // lead them, and a high power of the radius fitted to those swings the
    // corners beyond them. A wide field's lens is fitted as before.
    const bool in_pixels = max_terms == 1 && diagonal_field_deg(frame) < kWideFieldDeg;
    const std::size_t np = std::min(pixels.size(), vectors.size());
    std::vector<double> us, ss;
    std::vector<std::size_t> kept, next;
    us.reserve(np);
    ss.reserve(np);
    for (int pass = 0; pass < 2; ++pass) {
        us.clear();
        ss.clear();
        for (std::size_t i = 0; i < np; ++i) {
            const auto st = frame.standard(vectors[i]);
            if (!st) continue;
            const double gx = pixels[i][0] - frame.crpix[0], gy = pixels[i][1] - frame.crpix[1];
            const double g2 = gx * gx + gy * gy;
            const double u = std::sqrt(g2) / frame.rmax;
            if (u < 0.08) continue;
            const double qx = frame.cd_inv[0][0] * (*st)[0] + frame.cd_inv[0][1] * (*st)[1];
            const double qy = frame.cd_inv[1][0] * (*st)[0] + frame.cd_inv[1][1] * (*st)[1];
            const double s = (gx * qx + gy * qy) / g2 - 1;
            if (std::isfinite(s) && std::fabs(s) < 0.25) {
                us.push_back(u);
                ss.push_back(s);
            }
        }
        if (us.size() < 8) return;
        const auto [umin, umax] = std::minmax_element(us.begin(), us.end());
        const double span = *umax - *umin;
        if (span < 0.15) return;

        kept.resize(us.size());
        for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = i;
        std::array<double, 4> c{};
        for (int fit = 0; fit < 3; ++fit) {
            const std::size_t m = kept.size();
            const std::size_t nu =
                std::min((span >= 0.6 && m >= 60) ? std::size_t(4) : (m >= 25 ? 3 : 2), max_terms + 1);
            std::array<double, 16> A{};
            std::array<double, 4> r{};
            for (std::size_t k : kept) {
                const double u2 = us[k] * us[k];
                const double basis[4] = {1, u2, u2 * u2, u2 * u2 * u2};
                const double wk = in_pixels ? u2 : 1.0;
                for (std::size_t i = 0; i < nu; ++i) {
                    r[i] += wk * basis[i] * ss[k];
                    for (std::size_t j = 0; j < nu; ++j) A[i * nu + j] += wk * basis[i] * basis[j];
                }
            }
            c = {0, 0, 0, 0};
            if (auto sol = solve_linear(nu, A, r))
                for (std::size_t i = 0; i < nu; ++i) c[i] = (*sol)[i];
            // The residual in the fit's own units (radial pixels over rmax
            // on a narrow field), so the clip below cuts by the same measure.
            auto resid = [&](std::size_t k) {
                const double u2 = us[k] * us[k];
                const double e = ss[k] - (c[0] + c[1] * u2 + c[2] * u2 * u2 + c[3] * u2 * u2 * u2);
                return in_pixels ? us[k] * e : e;
            };
            double mu = 0;
            for (std::size_t k : kept) mu += resid(k);
            mu /= double(m);
            double var = 0;
            for (std::size_t k : kept) {
                const double dr = resid(k) - mu;
                var += dr * dr;
            }
            const double sigma = std::sqrt(var / double(m));
            const double lim = 3 * std::max(sigma, 1e-6);
            next.clear();
            for (std::size_t k : kept)
                if (std::fabs(resid(k) - mu) <= lim) next.push_back(k);
            if (next.size() == m || next.size() < 10) break;
            kept.swap(next);
        }
        const double k1 = c[1], k2 = c[2], k3 = c[3];
        if (!std::isfinite(k1) || !std::isfinite(k2) || !std::isfinite(k3)) return;
        if (std::fabs(k1) > 0.5 || std::fabs(k2) > 0.5 || std::fabs(k3) > 0.5) return;
        frame.k1 = k1;
        frame.k2 = k2;
        frame.k3 = k3;
        refit_tan_part(frame, pixels, vectors, frame.t);
    }
}

// The Levenberg-Marquardt refinement itself.
void refine_tan_unchecked(TanFrame& frame, std::span<const Pixel> pixels, std::span<const Vec3> vectors) {
    const std::size_t np = std::min(pixels.size(), vectors.size());
    std::vector<double> dx, dy, rho2, xi, eta;
    for (std::size_t i = 0; i < np; ++i) {
        const auto st = frame.standard(vectors[i]);
        if (!st) continue;
        const double ox = pixels[i][0] - frame.crpix[0], oy = pixels[i][1] - frame.crpix[1];
        dx.push_back(ox);
        dy.push_back(oy);
        rho2.push_back((ox * ox + oy * oy) / (frame.rmax * frame.rmax));
        xi.push_back((*st)[0]);
        eta.push_back((*st)[1]);
    }
    const std::size_t ns = dx.size();
    if (ns < 30) return;

    using Params = std::array<double, 9>;
    Params P{frame.cd[0][0], frame.cd[0][1], frame.cd[1][0], frame.cd[1][1], 0, 0,
             frame.k1,       frame.k2,       frame.k3};
    const double s = std::max(
        std::sqrt(std::fabs(frame.cd[0][0] * frame.cd[1][1] - frame.cd[0][1] * frame.cd[1][0])),
        1e-12);
    const std::size_t nr = 2 * ns;
    auto residuals = [&](const Params& Q, double* r) {
        double cost = 0;
        for (std::size_t i = 0; i < ns; ++i) {
            const double q2 = rho2[i];
            const double f = 1 + Q[6] * q2 + Q[7] * q2 * q2 + Q[8] * q2 * q2 * q2;
            const double rx = (Q[0] * dx[i] * f + Q[1] * dy[i] * f + Q[4] - xi[i]) / s;
            const double ry = (Q[2] * dx[i] * f + Q[3] * dy[i] * f + Q[5] - eta[i]) / s;
            r[2 * i] = rx;
            r[2 * i + 1] = ry;
            cost += rx * rx + ry * ry;
        }
        return cost;
    };
    std::vector<double> r(nr), rt(nr), J(9 * nr);
    const double cost0 = residuals(P, r.data());
    double current = cost0;
    const double norm = std::max(cost0, 1e-12);
    double lambda = 0.001;
    const double h[9] = {1e-4 * s, 1e-4 * s, 1e-4 * s, 1e-4 * s, 0.01 * s, 0.01 * s,
                         1e-5,     1e-5,     1e-5};
    for (int iter = 0; iter < 30; ++iter) {
        for (int j = 0; j < 9; ++j) {
            Params Q = P;
            Q[j] += h[j];
            residuals(Q, rt.data());
            double* col = J.data() + std::size_t(j) * nr;
            for (std::size_t k = 0; k < nr; ++k) col[k] = (rt[k] - r[k]) / h[j];
        }
        std::array<double, 81> A{};
        std::array<double, 9> g{};
        for (int i = 0; i < 9; ++i) {
            const double* ci = J.data() + std::size_t(i) * nr;
            for (int j = i; j < 9; ++j) {
                const double* cj = J.data() + std::size_t(j) * nr;
                double acc = 0;
                for (std::size_t k = 0; k < nr; ++k) acc += ci[k] * cj[k];
                A[i * 9 + j] = acc;
                A[j * 9 + i] = acc;
            }
            double acc = 0;
            for (std::size_t k = 0; k < nr; ++k) acc += ci[k] * r[k];
            g[i] = acc;
        }
        bool accepted = false, finish = false;
        for (int tr = 0; tr < 8; ++tr) {
            std::array<double, 81> Ad = A;
            std::array<double, 9> rhs;
            for (int i = 0; i < 9; ++i) {
                Ad[i * 9 + i] *= (1 + lambda);
                rhs[i] = -g[i];
            }
            const auto delta = solve_linear(9, Ad, rhs);
            if (!delta) {
                finish = true;
                break;
            }
            Params Q = P;
            for (int i = 0; i < 9; ++i) Q[i] += (*delta)[i];
            const double c = residuals(Q, rt.data());
            if (std::isfinite(c) && c < current) {
                lambda = std::max(0.3 * lambda, 1e-9);
                P = Q;
                r.swap(rt);
                accepted = true;
                if ((cost0 - c) / norm < 1e-9)
                    finish = true;
                else
                    current = c;
                break;
            }
            lambda *= 10;
        }
        if (!accepted || finish) break;
    }
    if (!(current < cost0)) return;
    if (!(std::fabs(P[6]) <= 2 && std::fabs(P[7]) <= 2 && std::fabs(P[8]) <= 2)) return;
    frame.k1 = P[6];
    frame.k2 = P[7];
    frame.k3 = P[8];
    refit_tan_part(frame, pixels, vectors, unit_or_x(moved(frame.t, frame.e, frame.n, P[4], P[5])));
}

}  // namespace

HeldOutError held_out_error(const TanFrame& start, std::span<const Pixel> pixels, std::span<const Vec3> vectors,
                            const std::function<void(TanFrame&, std::span<const Pixel>, std::span<const Vec3>)>& fit) {
    HeldOutError out;
    const std::size_t n = std::min(pixels.size(), vectors.size());
    if (n < kHeldOutMinPairs) return out;
    // Few pairs: every pair is held out once (the estimate of five folds
    // would rest on too few training pairs and too few held-out ones).
    const std::size_t folds = n < kLeaveOneOutBelow ? n : 5;
    const std::vector<char> outer = numeric::outermost_fifth(pixels.first(n), start.crpix);

    std::vector<Pixel> tp;
    std::vector<Vec3> tv;
    tp.reserve(n);
    tv.reserve(n);
    out.kfold_sq.assign(n, 0.0);
    // Fits the model on the pairs for which `train` holds and records the
    // squared errors of the others; false when a model cannot be made.
    auto fold = [&](auto&& train, double& sum, std::size_t& count, std::vector<double>& sq) {
        tp.clear();
        tv.clear();
        for (std::size_t i = 0; i < n; ++i)
            if (train(i)) {
                tp.push_back(pixels[i]);
                tv.push_back(vectors[i]);
            }
        auto f = fit_tan(tp, tv, start.crpix, start.rmax, start.t);
        if (!f) return false;
        fit(*f, tp, tv);
        for (std::size_t i = 0; i < n; ++i) {
            if (train(i)) continue;
            const auto p = f->project(vectors[i]);
            if (!p) return false;
            const double e2 = std::pow((*p)[0] - pixels[i][0], 2) + std::pow((*p)[1] - pixels[i][1], 2);
            if (!std::isfinite(e2)) return false;
            sum += e2;
            ++count;
            if (&sq == &out.kfold_sq)
                sq[i] = e2;
            else
                sq.push_back(e2);
        }
        return true;
    };
    double sum_k = 0, sum_o = 0;
    std::size_t cnt_k = 0, cnt_o = 0;
    for (std::size_t f = 0; f < folds; ++f)
        if (!fold([&](std::size_t i) { return i % folds != f; }, sum_k, cnt_k, out.kfold_sq)) return out;
    if (!fold([&](std::size_t i) { return outer[i] == 0; }, sum_o, cnt_o, out.outer_sq)) return out;
    out.kfold_rms_px = std::sqrt(sum_k / double(std::max<std::size_t>(cnt_k, 1)));
    out.outer_rms_px = std::sqrt(sum_o / double(std::max<std::size_t>(cnt_o, 1)));
    out.valid = true;
    return out;
}

namespace {

// Mean and standard error of the drop a[i] - b[i]; zeros for unequal or
// short lists.
std::pair<double, double> paired_drop(std::span<const double> a, std::span<const double> b) {
    const std::size_t n = a.size();
    if (n != b.size() || n < 2) return {0, 0};
    double mean = 0;
    for (std::size_t i = 0; i < n; ++i) mean += a[i] - b[i];
    mean /= double(n);
    double var = 0;
    for (std::size_t i = 0; i < n; ++i) var += std::pow(a[i] - b[i] - mean, 2);
    var /= double(n - 1);
    return {mean, std::sqrt(var / double(n))};
}

}  // namespace

double diagonal_field_deg(const TanFrame& f) {
    const double scale = std::sqrt(std::fabs(f.cd[0][0] * f.cd[1][1] - f.cd[0][1] * f.cd[1][0]));
    return 2 * std::atan(scale * f.rmax) * kRadToDeg;
}

bool predicts_no_worse(const HeldOutError& with, const HeldOutError& without) {
    return with.valid && without.valid && with.kfold_rms_px <= without.kfold_rms_px &&
           with.outer_rms_px <= 1.25 * without.outer_rms_px;
}

bool predicts_better(const HeldOutError& with, const HeldOutError& without) {
    if (!with.valid || !without.valid) return false;
    const auto [drop_k, se_k] = paired_drop(without.kfold_sq, with.kfold_sq);
    const auto [drop_o, se_o] = paired_drop(without.outer_sq, with.outer_sq);
    if (se_k > 0 && drop_k > 3 * se_k && drop_o >= -se_o) return true;
    // Worse in neither test, and clearly better in one: by 3 % in the
    // interleaved folds, or by 10 % in the outer fold alone, which is where a
    // real lens shows most (the inner stars carry little of it) and where
    // terms fitted to noise swing. The outer fold holds a handful of stars,
    // so a change within 2 % of its RMS counts as no change there.
    return with.kfold_rms_px <= without.kfold_rms_px && with.outer_rms_px <= 1.02 * without.outer_rms_px &&
           (with.kfold_rms_px < 0.97 * without.kfold_rms_px || with.outer_rms_px < 0.9 * without.outer_rms_px);
}

std::pair<HeldOutError, HeldOutError> without_outliers(const HeldOutError& with, const HeldOutError& without) {
    if (!with.valid || !without.valid || with.kfold_sq.size() != without.kfold_sq.size() ||
        with.outer_sq.size() != without.outer_sq.size())
        return {with, without};
    // A pair is judged by the larger of its two held-out errors, so the cut
    // favours neither model.
    auto larger = [](std::span<const double> a, std::span<const double> b) {
        std::vector<double> m(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) m[i] = std::max(a[i], b[i]);
        return m;
    };
    auto cut_of = [](std::vector<double> m) {
        if (m.empty()) return double(INFINITY);
        const auto mid = m.begin() + std::ptrdiff_t(m.size() / 2);
        std::nth_element(m.begin(), mid, m.end());
        return kOutlierSqFactor * *mid;
    };
    const std::vector<double> mk = larger(with.kfold_sq, without.kfold_sq);
    const std::vector<double> mo = larger(with.outer_sq, without.outer_sq);
    const double cut_k = cut_of(mk), cut_o = cut_of(mo);
    auto keep = [](const HeldOutError& e, std::span<const double> m, double cut_k_, std::span<const double> m_o,
                   double cut_o_) {
        HeldOutError out;
        out.valid = true;
        double sk = 0, so = 0;
        for (std::size_t i = 0; i < m.size(); ++i)
            if (m[i] <= cut_k_) {
                out.kfold_sq.push_back(e.kfold_sq[i]);
                sk += e.kfold_sq[i];
            }
        for (std::size_t i = 0; i < m_o.size(); ++i)
            if (m_o[i] <= cut_o_) {
                out.outer_sq.push_back(e.outer_sq[i]);
                so += e.outer_sq[i];
            }
        out.kfold_rms_px = std::sqrt(sk / double(std::max<std::size_t>(out.kfold_sq.size(), 1)));
        out.outer_rms_px = std::sqrt(so / double(std::max<std::size_t>(out.outer_sq.size(), 1)));
        return out;
    };
    return {keep(with, mk, cut_k, mo, cut_o), keep(without, mk, cut_k, mo, cut_o)};
}

namespace {

// predicts_better, on a field narrower than kWideFieldDeg over the pairs
// without the outliers of either model (a wide field's lens is judged on
// all of them). There a further term (k2, k3) must also gain in the
// interleaved folds: a gain in the outer fold alone is the outermost stars
// pulled by a high power of the radius, which swings the corners beyond
// them.
bool narrow_predicts_better(const HeldOutError& with, const HeldOutError& without, bool wide, bool further) {
    if (wide) return predicts_better(with, without);
    const auto [w, wo] = without_outliers(with, without);
    if (!predicts_better(w, wo)) return false;
    if (!further) return true;
    const auto [drop_k, se_k] = paired_drop(wo.kfold_sq, w.kfold_sq);
    return (se_k > 0 && drop_k > 3 * se_k) || w.kfold_rms_px < 0.97 * wo.kfold_rms_px;
}

}  // namespace

void fit_radial(TanFrame& frame, std::span<const Pixel> pixels, std::span<const Vec3> vectors) {
    // Fewer pairs than the hold-out test needs: no term can be confirmed.
    if (std::min(pixels.size(), vectors.size()) < kHeldOutMinPairs) return;
    // Each extra term must predict the stars it was not fitted to better
    // than the model with fewer terms, in the interleaved folds and in the
    // outermost stars; otherwise the frame keeps the fewer terms.
    const TanFrame start = frame;
    const bool wide = diagonal_field_deg(start) >= kWideFieldDeg;
    auto with_terms = [](std::size_t terms) {
        return [terms](TanFrame& f, std::span<const Pixel> p, std::span<const Vec3> v) {
            if (terms > 0) fit_radial_terms(f, p, v, terms);
        };
    };
    std::optional<TanFrame> best;  // none: the frame as given
    // The frame as given is scored only once some set of terms differs from it.
    std::optional<HeldOutError> best_error;
    // The last set of terms tried, when it was not kept.
    std::optional<HeldOutError> fewer_error;
    std::array<double, 3> last{start.k1, start.k2, start.k3};
    for (std::size_t terms = 1; terms <= 3; ++terms) {
        TanFrame cand = start;
        fit_radial_terms(cand, pixels, vectors, terms);
        const std::array<double, 3> k{cand.k1, cand.k2, cand.k3};
        if (k == last) continue;  // the data allow no more terms
        last = k;
        if (!best_error) best_error = held_out_error(start, pixels, vectors, with_terms(0));
        const HeldOutError e = held_out_error(start, pixels, vectors, with_terms(terms));
        // On a wide field, once a lens is found, a further term that
        // predicts held-out stars no worse stays: it shapes the lens towards
        // the corners, where the matched stars are fewest.
        const bool lens_shape = best && wide && terms > 1 && predicts_no_worse(e, *best_error);
        // On a narrow field the last term must also beat the set without it
        // when that set was not kept (k1 and k2 are not kept for k1's gain).
        // Where the pairs allow no further term, the set holds k1 alone,
        // fitted to the relative errors as a wide field's is: a second
        // estimate of k1, judged against the frame as given only.
        const bool adds_term = k[terms - 1] != 0;
        const bool beats_fewer =
            wide || !fewer_error || !adds_term || narrow_predicts_better(e, *fewer_error, false, true);
        // k1 fitted in pixels on a narrow field leans on the outermost
        // stars, so it must also bring them closer when it is fitted without
        // them (where the inner pairs hold a fit at all): a gain in the
        // interleaved folds alone is their noise taken up by k1.
        bool outer_gain = true;
        if (!wide && terms == 1) {
            const auto [w, wo] = without_outliers(e, *best_error);
            outer_gain = w.outer_sq == wo.outer_sq || w.outer_rms_px < wo.outer_rms_px;
        }
        if (std::getenv("SORVENNA_RADIAL_DEBUG")) {
            const auto [w, wo] = without_outliers(e, *best_error);
            fmt::print(stderr,
                       "[radial] {} pairs, {} terms {:.5f} {:.5f} {:.5f}: held out {:.3f} vs {:.3f} px, "
                       "outer {:.3f} vs {:.3f} px\n",
                       pixels.size(), terms, cand.k1, cand.k2, cand.k3, w.kfold_rms_px, wo.kfold_rms_px,
                       w.outer_rms_px, wo.outer_rms_px);
        }
        if (lens_shape || (beats_fewer && outer_gain && narrow_predicts_better(e, *best_error, wide, terms > 1))) {
            best = cand;
            best_error = e;
            fewer_error.reset();
        } else {
            fewer_error = e;
        }
    }
    if (best) frame = *best;
}

void refine_tan(TanFrame& frame, std::span<const Pixel> pixels, std::span<const Vec3> vectors) {
    TanFrame cand = frame;
    refine_tan_unchecked(cand, pixels, vectors);
    if (cand.k1 == frame.k1 && cand.k2 == frame.k2 && cand.k3 == frame.k3 && cand.cd == frame.cd) return;
    // The refined terms stay only when they predict unseen stars better
    // than the frame's own terms.
    const std::array<double, 3> k0{frame.k1, frame.k2, frame.k3};
    auto keep_terms = [k0](TanFrame& f, std::span<const Pixel> p, std::span<const Vec3> v) {
        f.k1 = k0[0];
        f.k2 = k0[1];
        f.k3 = k0[2];
        refit_tan_part(f, p, v, f.t);
    };
    auto refined = [&](TanFrame& f, std::span<const Pixel> p, std::span<const Vec3> v) {
        keep_terms(f, p, v);
        refine_tan_unchecked(f, p, v);
    };
    const auto without = held_out_error(frame, pixels, vectors, keep_terms);
    const auto with = held_out_error(frame, pixels, vectors, refined);
    // A wide field's lens, already found, may be reshaped by a refinement
    // that predicts no worse (as fit_radial keeps a further term).
    const bool lens = frame.k1 != 0 || frame.k2 != 0 || frame.k3 != 0;
    const bool wide = diagonal_field_deg(frame) >= kWideFieldDeg;
    const bool reshape = lens && wide && predicts_no_worse(with, without);
    if (reshape || narrow_predicts_better(with, without, wide, true)) frame = cand;
}

// ---------------------------------------------------------------------------
// SIP fit and hold-out check

std::vector<std::pair<unsigned, unsigned>> sip_terms(unsigned order) {
    std::vector<std::pair<unsigned, unsigned>> t;
    for (unsigned d = 0; d <= order; ++d)
        for (unsigned q = 0; q <= d; ++q) t.emplace_back(d - q, q);
    return t;
}

std::optional<std::vector<double>> fit_poly2d(std::span<const std::array<double, 2>> points,
                                              std::span<const double> values,
                                              std::span<const std::pair<unsigned, unsigned>> terms) {
    std::vector<std::vector<double>> out;
    const std::span<const double> vals[1] = {values};
    if (!lsq_poly2d(points, vals, terms, out)) return std::nullopt;
    return std::move(out[0]);
}

std::optional<SipPolynomials> fit_sip(const TanFrame& frame, std::span<const Pixel> pixels,
                                      std::span<const Vec3> vectors, std::uint64_t order) {
    const unsigned o = order < 2 ? 2u : (order > 5 ? 5u : unsigned(order));
    const auto terms = sip_terms(o);
    const std::size_t K = terms.size();
    if (pixels.size() < 3 * K + 6) return std::nullopt;
    const std::size_t np = std::min(pixels.size(), vectors.size());
    std::vector<std::array<double, 2>> meas, ideal;
    std::vector<double> du, dv, iu, iv;
    meas.reserve(np);
    ideal.reserve(np);
    for (std::size_t i = 0; i < np; ++i) {
        const auto st = frame.standard(vectors[i]);
        if (!st) continue;
        const double u = pixels[i][0] - frame.crpix[0], v = pixels[i][1] - frame.crpix[1];
        const double U = frame.cd_inv[0][0] * (*st)[0] + frame.cd_inv[0][1] * (*st)[1];
        const double V = frame.cd_inv[1][0] * (*st)[0] + frame.cd_inv[1][1] * (*st)[1];
        meas.push_back({u, v});
        ideal.push_back({U, V});
        du.push_back(U - u);
        dv.push_back(V - v);
        iu.push_back(u - U);
        iv.push_back(v - V);
    }
    std::vector<std::vector<double>> fwd, inv;
    const std::span<const double> fv[2] = {du, dv};
    const std::span<const double> iv2[2] = {iu, iv};
    if (!lsq_poly2d(meas, fv, terms, fwd)) return std::nullopt;
    if (!lsq_poly2d(ideal, iv2, terms, inv)) return std::nullopt;
    SipPolynomials sip;
    sip.order = o;
    for (std::size_t k = 0; k < K; ++k) {
        const auto [p, q] = terms[k];
        sip.a[p][q] = fwd[0][k];
        sip.b[p][q] = fwd[1][k];
        sip.ap[p][q] = inv[0][k];
        sip.bp[p][q] = inv[1][k];
    }
    return sip;
}

namespace {

// Errors of held-out stars under the frame with its radial terms (base) and
// under a SIP fitted without them.
struct HeldOutTally {
    double sum_base = 0, sum_sip = 0, max_base = 0, max_sip = 0;
    std::size_t count = 0;
    // False when the star lies behind the tangent plane or an error is not finite.
    bool add(const TanFrame& frame, const SipPolynomials& sip, const Pixel& pixel, const Vec3& vector) {
        const auto st = frame.standard(vector);
        if (!st) return false;
        const double Qx = frame.cd_inv[0][0] * (*st)[0] + frame.cd_inv[0][1] * (*st)[1];
        const double Qy = frame.cd_inv[1][0] * (*st)[0] + frame.cd_inv[1][1] * (*st)[1];
        const Pixel base = frame.distort({frame.crpix[0] + Qx, frame.crpix[1] + Qy});
        const auto [su, sv] = sip.invert(Qx, Qy);
        const double eb = std::hypot(base[0] - pixel[0], base[1] - pixel[1]);
        const double es = std::hypot(frame.crpix[0] + su - pixel[0], frame.crpix[1] + sv - pixel[1]);
        if (!std::isfinite(eb) || !std::isfinite(es)) return false;
        sum_base += eb * eb;
        sum_sip += es * es;
        max_base = std::max(max_base, eb);
        max_sip = std::max(max_sip, es);
        ++count;
        return true;
    }

    // The SIP predicts the held-out stars: its RMS below 0.95 times the
    // base's, and its largest error within 1.25 times the base's largest (at
    // least 0.3125 px). False when the base leaves nothing to correct.
    struct Verdict {
        double rms_base, rms_sip, bound;
        bool rms_ok, max_ok;
        bool ok() const { return rms_ok && max_ok; }
    };
    std::optional<Verdict> verdict() const {
        if (sum_base <= 1e-12 || count == 0) return std::nullopt;
        Verdict v;
        v.rms_base = std::sqrt(sum_base / double(count));
        v.rms_sip = std::sqrt(sum_sip / double(count));
        v.bound = 1.25 * std::max(max_base, 0.25);
        v.rms_ok = v.rms_sip < 0.95 * v.rms_base;
        v.max_ok = max_sip <= v.bound;
        return v;
    }
};

}  // namespace

bool sip_holdout_check(const TanFrame& frame, std::span<const Pixel> pixels,
                       std::span<const Vec3> vectors, std::uint64_t order) {
    const std::size_t n = pixels.size();
    if (n != vectors.size() || n < 20) return false;
    HeldOutTally tally;
    std::vector<Pixel> tp;
    std::vector<Vec3> tv;
    tp.reserve(n);
    tv.reserve(n);
    for (std::size_t f = 0; f < 5; ++f) {
        tp.clear();
        tv.clear();
        for (std::size_t i = 0; i < n; ++i)
            if (i % 5 != f) {
                tp.push_back(pixels[i]);
                tv.push_back(vectors[i]);
            }
        const auto sip = fit_sip(frame, tp, tv, order);
        if (!sip) return false;
        for (std::size_t i = f; i < n; i += 5)
            if (!tally.add(frame, *sip, pixels[i], vectors[i])) return false;
    }
    // Every pair was held out once, so the tally counts all n.
    const auto v = tally.verdict();
    if (!v) return false;
    if (std::getenv("SORVENNA_SIP_DEBUG")) {
        fmt::print(stderr,
                   "[sip] order {} cross-validation on {} held-out stars: base {:.3f}px/{:.3f}px, "
                   "SIP {:.3f}px/{:.3f}px -> {} (rms clause {}: {:.3f} vs {:.3f}; max clause {}: "
                   "{:.3f} vs {:.3f})\n",
                   order, n, v->rms_base, tally.max_base, v->rms_sip, tally.max_sip,
                   v->ok() ? "native" : "FITS-only", v->rms_ok ? "pass" : "FAIL", v->rms_sip,
                   0.95 * v->rms_base, v->max_ok ? "pass" : "FAIL", tally.max_sip, v->bound);
    }
    return v->ok();
}

bool sip_outer_check(const TanFrame& frame, std::span<const Pixel> pixels, std::span<const Vec3> vectors,
                     std::uint64_t order) {
    const std::size_t n = pixels.size();
    if (n != vectors.size() || n < 20) return false;
    const std::vector<char> outer = numeric::outermost_fifth(pixels, frame.crpix);
    std::vector<Pixel> tp;
    std::vector<Vec3> tv;
    for (std::size_t i = 0; i < n; ++i)
        if (!outer[i]) {
            tp.push_back(pixels[i]);
            tv.push_back(vectors[i]);
        }
    const auto sip = fit_sip(frame, tp, tv, order);
    if (!sip) return false;
    HeldOutTally tally;
    for (std::size_t i = 0; i < n; ++i)
        if (outer[i] && !tally.add(frame, *sip, pixels[i], vectors[i])) return false;
    const auto v = tally.verdict();
    if (!v) return false;
    if (std::getenv("SORVENNA_SIP_DEBUG"))
        fmt::print(stderr,
                   "[sip] order {} on the {} outermost stars, fitted inside: base {:.3f}px/{:.3f}px, "
                   "SIP {:.3f}px/{:.3f}px -> {}\n",
                   order, tally.count, v->rms_base, tally.max_base, v->rms_sip, tally.max_sip,
                   v->ok() ? "pass" : "FAIL");
    return v->ok();
}

std::optional<SipPolynomials> keep_sip_if_validated(const std::optional<SipPolynomials>& candidate,
                                                    const TanFrame& frame,
                                                    std::span<const Pixel> pixels,
                                                    std::span<const Vec3> vectors,
                                                    std::uint64_t order) {
    if (!candidate) return std::nullopt;
    if (sip_holdout_check(frame, pixels, vectors, order) && sip_outer_check(frame, pixels, vectors, order))
        return candidate;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// WCS cards

std::string fixed_form(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

std::string exponent_form(double v, int decimals) {
    std::string s = fmt::format("{:.{}e}", v, decimals);
    const auto epos = s.find('e');
    if (epos == std::string::npos) return s;  // nan, inf
    const int ex = std::atoi(s.c_str() + epos + 1);
    return s.substr(0, epos) + "E" + std::to_string(ex);
}

std::vector<fits::FitsCard> wcs_cards(const TanFrame& frame,
                                      const std::optional<SipPolynomials>& export_sip) {
    const Vec3& t = frame.t;
    double ra = std::atan2(t[1], t[0]);
    if (ra < 0) ra += 2 * std::numbers::pi;
    const double t2 = dot(t, t);
    double dec = 0;
    if (t2 != 0) {
        double q = t[2] / std::sqrt(t2);
        q = std::min(std::max(q, -1.0), 1.0);
        dec = std::asin(q);
    }
    const std::string sfx = export_sip ? "-SIP" : "";
    std::vector<fits::FitsCard> c;
    c.reserve(export_sip ? 100 : 12);
    c.push_back({"CTYPE1", "'RA---TAN" + sfx + "'", "Gnomonic projection"});
    c.push_back({"CTYPE2", "'DEC--TAN" + sfx + "'", "Gnomonic projection"});
    c.push_back({"CUNIT1", "'deg'", ""});
    c.push_back({"CUNIT2", "'deg'", ""});
    c.push_back({"CRVAL1", fixed_form(ra * kRadToDeg, 9), "RA at reference pixel [deg]"});
    c.push_back({"CRVAL2", fixed_form(dec * kRadToDeg, 9), "Dec at reference pixel [deg]"});
    c.push_back({"CRPIX1", fixed_form(frame.crpix[0] + 1, 4), "Reference pixel X (1-based)"});
    c.push_back({"CRPIX2", fixed_form(frame.crpix[1] + 1, 4), "Reference pixel Y (1-based)"});
    const char* cdkeys[4] = {"CD1_1", "CD1_2", "CD2_1", "CD2_2"};
    for (int k = 0; k < 4; ++k)
        c.push_back({cdkeys[k], exponent_form(frame.cd[k / 2][k % 2] * kRadToDeg, 12),
                     "WCS CD matrix [deg/px]"});
    if (export_sip) {
        const SipPolynomials& s = *export_sip;
        const std::uint64_t o = s.order;
        c.push_back({"A_ORDER", card_int(o), "SIP forward order"});
        c.push_back({"B_ORDER", card_int(o), ""});
        c.push_back({"AP_ORDER", card_int(o), "SIP inverse order"});
        c.push_back({"BP_ORDER", card_int(o), ""});
        const std::pair<const char*, const std::array<std::array<double, 6>, 6>*> tables[4] = {
            {"A", &s.a}, {"B", &s.b}, {"AP", &s.ap}, {"BP", &s.bp}};
        for (std::uint64_t p = 0; p <= o && p < 6; ++p)
            for (std::uint64_t q = 0; q <= o - p && q < 6; ++q)
                for (const auto& [name, tab] : tables) {
                    const double v = (*tab)[p][q];
                    if (v != 0) c.push_back({fmt::format("{}_{}_{}", name, p, q), exponent_form(v, 10), ""});
                }
    }
    return c;
}

std::vector<fits::FitsCard> wcs_cards(const TanFrame& frame, const solver::Solution& solution) {
    return wcs_cards(frame, solution.export_sip);
}

std::vector<fits::FitsCard> fisheye_wcs_cards(const fisheye::FisheyeModel& lens) {
    std::vector<fits::FitsCard> c = wcs_cards(TanFrame::from_fisheye(lens, 1), std::nullopt);
    const bool polynomial = lens.a3 != 0 || lens.a5 != 0;
    const char* comment = polynomial ? "Zenithal polynomial projection" : "Zenithal equidistant projection";
    c[0] = {"CTYPE1", polynomial ? "'RA---ZPN'" : "'RA---ARC'", comment};
    c[1] = {"CTYPE2", polynomial ? "'DEC--ZPN'" : "'DEC--ARC'", comment};
    if (polynomial) {
        c.push_back({"PV2_1", "1.0", "ZPN theta^1 coeff"});
        c.push_back({"PV2_3", exponent_form(lens.a3, 12), "ZPN theta^3 coeff"});
        c.push_back({"PV2_5", exponent_form(lens.a5, 12), "ZPN theta^5 coeff"});
    }
    c.push_back({"VXPROJ", "'FISHEYE'", "Sorvenna fisheye model"});
    c.push_back({"VXFEFPX", fixed_form(lens.f, 4), "fisheye focal length [px]"});
    c.push_back({"VXFEA3", fixed_form(lens.a3, 7), "theta^3 coeff"});
    c.push_back({"VXFEA5", fixed_form(lens.a5, 7), "theta^5 coeff"});
    return c;
}

// ---------------------------------------------------------------------------
// Projection helper

std::vector<Pixel> project_to_pixels(std::span<const Vec3> vectors,
                                     const std::optional<fisheye::FisheyeModel>& fisheye,
                                     const TanFrame& frame) {
    std::vector<Pixel> out;
    out.reserve(vectors.size());
    for (const Vec3& v : vectors) {
        if (fisheye) {
            const auto& m = *fisheye;
            const double c1 = dot(v, m.e1), c2 = dot(v, m.e2);
            const double y = std::sqrt(c1 * c1 + c2 * c2);
            const double th = std::atan2(y, dot(v, m.axis));
            if (th > m.tm) {
                out.push_back({kNaN, kNaN});
            } else if (y < 1e-12) {
                out.push_back(m.crpix);
            } else {
                const double r = m.f * (th + m.a3 * th * th * th + m.a5 * std::pow(th, 5));
                out.push_back({m.crpix[0] + c1 * r / y, m.crpix[1] + c2 * r / y});
            }
        } else if (auto p = frame.project(v)) {
            out.push_back(*p);
        } else {
            out.push_back({kNaN, kNaN});
        }
    }
    return out;
}

}  // namespace sorvenna::fitwcs
