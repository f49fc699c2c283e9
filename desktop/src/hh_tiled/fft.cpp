/*
 * Transforms an array in place by putting its values in bit-reversed order, then merging
 * neighbouring blocks in passes of doubling length. The 2-D entry builds one step table per axis
 * and reuses it for every line of that axis. Rows are transformed where they lie, while columns
 * are copied out to scratch and back so that the same contiguous kernel serves both.
 */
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

namespace {

// The twiddle steps of the butterfly passes of an n-point transform: entry k
// belongs to the pass of length 2^(k + 1). Computed once per transform size,
// not once per row.
struct Steps {
    Complex step[64];
    // For a forward transform with n = 8, the lengths 2, 4 and 8 give the angles −π, −π/2 and −π/4
    // in entries 0, 1 and 2.
    Steps(size_t n, bool inverse) {
        size_t k = 0;
        for (size_t len = 2; len <= n && k < 64; len <<= 1, ++k) {
            const double angle = (inverse ? 2.0 : -2.0) * std::numbers::pi / static_cast<double>(len);
            step[k] = Complex(std::cos(angle), std::sin(angle));
        }
    }
};

void fft_1d(Complex* a, size_t n, bool inverse, const Steps& steps) {
    if (n < 2) return;
    // j is i with its bits reversed, advanced by a carry that runs from the top bit down. For n =
    // 8, i = 1 gives j = 4 and swaps a[1] with a[4]; the test i < j keeps i = 4 from swapping them
    // back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j |= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    size_t k = 0;
    for (size_t len = 2; len <= n; len <<= 1, ++k) {
        const Complex step = steps.step[k];
        const size_t half = len / 2;
        for (size_t b = 0; b < n; b += len) {
            Complex w(1.0, 0.0);
            for (size_t j = 0; j < half; ++j) {
                const Complex u = a[b + j];
                const Complex v = cmul(a[b + j + half], w);
                a[b + j] = u + v;
                a[b + j + half] = u - v;
                // w restarts at 1 in each block and is advanced by multiplication, so rounding
                // error builds up along j.
                w = cmul(w, step);
            }
        }
    }
    if (inverse) {
        const double s = 1.0 / static_cast<double>(n);
        for (size_t i = 0; i < n; ++i) a[i] = Complex(a[i].real() * s, a[i].imag() * s);
    }
}

}  // namespace

void fft_1d_inplace(Complex* a, size_t n, bool inverse) { fft_1d(a, n, inverse, Steps(n, inverse)); }

void fft_2d_inplace(Complex* values, size_t rows, size_t cols, bool inverse, std::vector<Complex>& scratch) {
    const Steps along_rows(cols, inverse), along_cols(rows, inverse);
    for (size_t r = 0; r < rows; ++r) fft_1d(values + r * cols, cols, inverse, along_rows);
    if (scratch.size() < rows) scratch.resize(rows, Complex(0.0, 0.0));
    for (size_t c = 0; c < cols; ++c) {
        for (size_t r = 0; r < rows; ++r) scratch[r] = values[r * cols + c];
        fft_1d(scratch.data(), rows, inverse, along_cols);
        for (size_t r = 0; r < rows; ++r) values[r * cols + c] = scratch[r];
    }
}

}  // namespace hh_tiled
