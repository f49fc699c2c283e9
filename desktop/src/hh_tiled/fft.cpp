#include "fft.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace hh_tiled {

namespace {
// The plain product: no special-casing of infinities (as std::complex does).
inline Complex cmul(Complex a, Complex b) {
    return Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}
}  // namespace

void fft_1d_inplace(Complex* a, size_t n, bool inverse) {
    if (n < 2) return;
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j |= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = (inverse ? 2.0 : -2.0) * std::numbers::pi / static_cast<double>(len);
        const Complex step(std::cos(angle), std::sin(angle));
        const size_t half = len / 2;
        for (size_t b = 0; b < n; b += len) {
            Complex w(1.0, 0.0);
            for (size_t j = 0; j < half; ++j) {
                const Complex u = a[b + j];
                const Complex v = cmul(a[b + j + half], w);
                a[b + j] = u + v;
                a[b + j + half] = u - v;
                w = cmul(w, step);
            }
        }
    }
    if (inverse) {
        const double s = 1.0 / static_cast<double>(n);
        for (size_t i = 0; i < n; ++i) a[i] = Complex(a[i].real() * s, a[i].imag() * s);
    }
}

void fft_2d_inplace(Complex* values, size_t rows, size_t cols, bool inverse, std::vector<Complex>& scratch) {
    for (size_t r = 0; r < rows; ++r) fft_1d_inplace(values + r * cols, cols, inverse);
    if (scratch.size() < rows) scratch.resize(rows, Complex(0.0, 0.0));
    for (size_t c = 0; c < cols; ++c) {
        for (size_t r = 0; r < rows; ++r) scratch[r] = values[r * cols + c];
        fft_1d_inplace(scratch.data(), rows, inverse);
        for (size_t r = 0; r < rows; ++r) values[r * cols + c] = scratch[r];
    }
}

}  // namespace hh_tiled
