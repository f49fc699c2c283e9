#pragma once
// In-place radix-2 discrete Fourier transforms of complex doubles, for the
// star-kernel convolutions. Sizes must be powers of two (0 and 1 return at
// once). Forward: X[k] = Σ x[t]·e^(−2πi·kt/n), unscaled; inverse: e^(+…) and
// divided by n per axis, so inverse(forward(x)) returns x.
#include <complex>
#include <cstddef>
#include <vector>

namespace hh_tiled {

using Complex = std::complex<double>;

void fft_1d_inplace(Complex* values, size_t n, bool inverse);

// Rows first, then columns (each copied into `column_scratch`, which grows to
// at least `rows` elements and never shrinks). Row-major rows × cols array.
void fft_2d_inplace(Complex* values, size_t rows, size_t cols, bool inverse, std::vector<Complex>& column_scratch);

}  // namespace hh_tiled
