// The deblur network's classical helpers: the working stretch through which it sees its input and returns
// its output, and the per-tile Moffat deconvolution that fills two of its input channels.
//
// The tile hook measures the tile's star width from the FWHM guide channel, picks a sharper target width
// by the deblur strength, builds the Moffat kernel (beta 3.5) that turns the target into the measured
// width, and divides it out in the Fourier domain with two regularisations (0.01 and 0.1).
#pragma once

#include <complex>
#include <cstddef>
#include <span>

namespace quillan::dbpipe {

// asinh((x - L) / (3 N)) forward in single precision; L + 3 N sinh(y) back in double precision (L and the
// single-precision product 3 N widened).
struct WorkingStretch {
  float level = 0.0f;
  float noise = 1.0f;
  float forward(float x) const;
  double inverse(double y) const;
};

enum class FftDirection { forward, inverse };

// The unnormalised two-dimensional DFT of an n x n row-major grid, in place: every row is transformed, the
// grid transposed and every row transformed again, so the result is left transposed (the inverse of a
// transposed spectrum returns the image upright). Any n >= 1. Forward then inverse gives n^2 times the
// input. Plans are made once per (n, direction) under a lock and shared by every thread.
void fft2(std::span<std::complex<float>> grid, std::size_t n, FftDirection dir);

// The kernel FWHM (px) that turns the tile's target width into its measured width v (px) at strength d:
// the target is max(v / 2.3, 1.6) moved towards v in quadrature by 1 - d; 0 when v is NaN or the target
// is not below v.
float moffat_kernel_width(float v, float d);

// The tile hook of the deblur frame: `block` holds 9 planes of a x a (a >= 2). Reads channel 0 (the
// stretched input, asinh of the input in units of 3 noise), the strength d (first sample of channel 1) and
// the FWHM guide (channel 5, FWHM / 5); writes channel 7 (regularisation 0.01) and channel 8 (0.1) in the
// stretched units. A kernel width below 0.3 px passes channel 0 through into both.
void moffat_deconvolve(std::span<float> block, std::size_t a);

// The deconvolution of one stretched tile `in` (a x a) by a Moffat kernel of FWHM k >= 0.3 px into out7
// and out8 (each a x a). moffat_deconvolve's second half.
void moffat_deconvolve_tile(std::span<const float> in, std::size_t a, float k, std::span<float> out7,
                            std::span<float> out8);

}  // namespace quillan::dbpipe
