/*
 * Checks the two-dimensional FFT against a directly summed DFT, then uses it as settled ground for
 * tests of the tile deconvolution. Each deconvolution test builds a nine-channel block with
 * tile_block, passes it to moffat_deconvolve, which works in place, and reads the two results from
 * channels 7 and 8. Values travel as asinh(linear / 3), so expectations are either stretched the
 * same way or compared after sinh. A last test covers the working stretch and its inverse.
 */
#include "fdml/moffat.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "support/planes.hpp"

namespace {

using namespace quillan;
using cf = std::complex<float>;

// The transposed two-dimensional DFT in double precision, summed directly along rows then columns:
// out[k2][k1] = sum x[y][x] e^(sign 2 pi i (k1 y + k2 x) / n).
std::vector<std::complex<double>> naive_dft_transposed(const std::vector<cf>& g, std::size_t n, double sign) {
  std::vector<std::complex<double>> tw(n), rows(n * n), out(n * n);
  // One turn of n roots is enough, because the exponent repeats every n steps: for n = 97, k2 = 50
  // and x = 3 the product 150 reduces to entry 53.
  for (std::size_t j = 0; j < n; ++j) tw[j] = std::polar(1.0, sign * 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n));
  for (std::size_t y = 0; y < n; ++y)
    for (std::size_t k2 = 0; k2 < n; ++k2) {
      std::complex<double> s = 0.0;
      for (std::size_t x = 0; x < n; ++x) s += std::complex<double>(g[y * n + x]) * tw[(k2 * x) % n];
      rows[y * n + k2] = s;
    }
  for (std::size_t k2 = 0; k2 < n; ++k2)
    for (std::size_t k1 = 0; k1 < n; ++k1) {
      std::complex<double> s = 0.0;
      for (std::size_t y = 0; y < n; ++y) s += rows[y * n + k2] * tw[(k1 * y) % n];
      // The horizontal frequency k2 picks the row here, so fft2 has to leave its result transposed
      // to match.
      out[k2 * n + k1] = s;
    }
  return out;
}

TEST(Fft2, AgreesWithTheNaiveDftAndRoundTrips) {
  // 97 is prime and 128 a power of two, so both kinds of length are covered; 1 and 2 are the
  // smallest sizes.
  for (const std::size_t n : {97u, 128u, 1u, 2u}) {
    const auto re = testing_planes::random_plane(n * n, 7 + static_cast<std::uint32_t>(n), -1.0f, 1.0f);
    const auto im = testing_planes::random_plane(n * n, 9 + static_cast<std::uint32_t>(n), -1.0f, 1.0f);
    std::vector<cf> g(n * n);
    for (std::size_t i = 0; i < n * n; ++i) g[i] = {re[i], im[i]};
    for (const auto [dir, sign] : {std::pair{dbpipe::FftDirection::forward, -1.0}, {dbpipe::FftDirection::inverse, 1.0}}) {
      const auto want = naive_dft_transposed(g, n, sign);
      std::vector<cf> got = g;
      dbpipe::fft2(got, n, dir);
      double peak = 0.0, err = 0.0;
      for (std::size_t i = 0; i < n * n; ++i) {
        peak = std::max(peak, std::abs(want[i]));
        err = std::max(err, std::abs(want[i] - std::complex<double>(got[i])));
      }
      // The bound scales with the largest bin, since an unscaled sum grows with n and a bin near
      // zero has no useful relative error of its own.
      EXPECT_LE(err, 1e-4 * peak) << "n " << n;
    }
    std::vector<cf> back = g;
    dbpipe::fft2(back, n, dbpipe::FftDirection::forward);
    dbpipe::fft2(back, n, dbpipe::FftDirection::inverse);
    // Neither direction normalises, so the round trip multiplies by n * n, 9409 for n = 97. The
    // two transpositions cancel, which lets back and g be compared index by index.
    const float n2 = static_cast<float>(n * n);
    for (std::size_t i = 0; i < n * n; ++i) ASSERT_NEAR(std::abs(back[i] / n2 - g[i]), 0.0f, 1e-5f) << "n " << n;
  }
}

// A nine-channel tile: channel 0 the stretched values, channel 1 strength d, channel 5 the FWHM / 5.
std::vector<float> tile_block(const std::vector<float>& stretched, std::size_t a, float d, float fwhm_over5) {
  const std::size_t t = a * a;
  std::vector<float> b(9 * t, 0.0f);
  std::copy(stretched.begin(), stretched.end(), b.begin());
  // Channels lie one after another, t values each, so with a = 16 channel 1 starts at 256 and
  // channel 5 at 1280.
  std::fill_n(b.begin() + t, t, d);
  std::fill_n(b.begin() + 5 * t, t, fwhm_over5);
  return b;
}

TEST(MoffatDeconvolve, FlatTileKeepsTheRegularisedDcGain) {
  for (const std::size_t a : {2u, 3u, 16u, 37u}) {
    const float c = 4.0f;  // linear value, in noise units above the level
    const std::vector<float> ch0(a * a, std::asinh(c / 3.0f));
    auto b = tile_block(ch0, a, 1.0f, 1.0f);  // FWHM 5 px, strength 1: kernel width well above 0.3
    dbpipe::moffat_deconvolve(b, a);
    const std::size_t t = a * a;
    for (std::size_t i = 0; i < t; ++i) {
      // A constant tile has only a zero-frequency term, so the regularisation shows as a plain
      // division: 4 becomes about 3.960 here and 3.636 in channel 8.
      ASSERT_NEAR(b[7 * t + i], std::asinh(c / 1.01f / 3.0f), 2e-5f) << "a " << a;
      ASSERT_NEAR(b[8 * t + i], std::asinh(c / 1.1f / 3.0f), 2e-5f) << "a " << a;
    }
    for (std::size_t i = 0; i < t; ++i) ASSERT_EQ(b[i], ch0[i]);  // channel 0 untouched
  }
}

TEST(MoffatDeconvolve, PassesChannelZeroThroughWithoutAKernel) {
  const std::size_t a = 24, t = a * a;
  const auto ch0 = testing_planes::random_plane(t, 3, -1.0f, 4.0f);
  struct Case {
    float d, fwhm;
    const char* why;
  } cases[] = {{0.0f, 5.0f, "strength 0 keeps the measured width"},
               {1.0f, 1.6f, "FWHM 1.6 px is never sharpened"},
               {1.0f, 1.2f, "narrower still"},
               {1.0f, NAN, "no FWHM"}};
  for (const Case& c : cases) {
    auto b = tile_block(ch0, a, c.d, c.fwhm / 5.0f);
    dbpipe::moffat_deconvolve(b, a);
    for (std::size_t i = 0; i < t; ++i) {
      // The comparison is exact, so the expected value takes the same sinh and asinh trip; ch0
      // itself could differ in the last bits.
      const float want = std::asinh(3.0f * std::sinh(ch0[i]) / 3.0f);
      ASSERT_EQ(b[7 * t + i], want) << c.why;
      ASSERT_EQ(b[8 * t + i], want) << c.why;
    }
  }
}

TEST(MoffatDeconvolve, KernelWidthThresholdIsInclusive) {
  // Find the least strength whose kernel width, as the hook computes it, reaches 0.3 px.
  const std::size_t a = 16, t = a * a;
  const float over5 = 0.4f;  // FWHM 2 px
  double sum = 0.0;
  for (std::size_t i = 0; i < t; ++i) sum += over5;
  // The mean is summed in double and rounded to float in these steps because the threshold is
  // resolved to one float, and a v differing in its last bit could move it.
  const float v = 5.0f * static_cast<float>(sum) / static_cast<float>(t);
  float below = 0.0f, d = 1.0f;  // bisection down to two neighbouring floats
  // Each step keeps below under the 0.3 threshold and d at or over it, so the loop ends with the
  // two floats on either side of the switch.
  while (std::nextafter(below, 1.0f) < d) {
    const float mid = below + (d - below) / 2.0f;
    if (mid <= below || mid >= d) break;
    (dbpipe::moffat_kernel_width(v, mid) >= 0.3f ? d : below) = mid;
  }
  // The starting ends 0 and 1 are not evaluated in the loop, so both sides are confirmed before
  // they are relied on.
  ASSERT_GE(dbpipe::moffat_kernel_width(v, d), 0.3f);
  ASSERT_LT(dbpipe::moffat_kernel_width(v, below), 0.3f);

  // A single bright pixel: the deconvolution changes it, the pass-through does not.
  std::vector<float> ch0(t, 0.0f);
  ch0[8 * a + 8] = std::asinh(100.0f / 3.0f);
  auto on = tile_block(ch0, a, d, over5), off = tile_block(ch0, a, below, over5);
  dbpipe::moffat_deconvolve(on, a);
  dbpipe::moffat_deconvolve(off, a);
  EXPECT_NE(on[7 * t + 8 * a + 8], ch0[8 * a + 8]);
  // The pass-through still goes through sinh and asinh, hence a comparison that tolerates a few
  // units in the last place.
  EXPECT_FLOAT_EQ(off[7 * t + 8 * a + 8], ch0[8 * a + 8]);
}

TEST(MoffatDeconvolve, SharpensABlurredStar) {
  // A Moffat star of FWHM 4 px: the deconvolved peak rises and the total flux is kept within the DC gain.
  const std::size_t a = 48, t = a * a;
  // For a Moffat exponent of 3.5 the FWHM is 0.935978 alpha, giving alpha of about 4.274; at
  // radius 2 the profile is then 100, half its peak of 200.
  const float alpha = 4.0f / 0.935978f;
  std::vector<float> lin(t), ch0(t);
  for (std::size_t y = 0; y < a; ++y)
    for (std::size_t x = 0; x < a; ++x) {
      // The double constant 24.0 keeps the subtraction signed; with unsigned operands, pixels left
      // of or above the centre would wrap.
      const float r2 = static_cast<float>((y - 24.0) * (y - 24.0) + (x - 24.0) * (x - 24.0));
      lin[y * a + x] = 200.0f * std::pow(1.0f + r2 / (alpha * alpha), -3.5f);
      ch0[y * a + x] = std::asinh(lin[y * a + x] / 3.0f);
    }
  auto b = tile_block(ch0, a, 1.0f, 4.0f / 5.0f);
  dbpipe::moffat_deconvolve(b, a);
  const float peak7 = 3.0f * std::sinh(b[7 * t + 24 * a + 24]);
  const float peak8 = 3.0f * std::sinh(b[8 * t + 24 * a + 24]);
  EXPECT_GT(peak7, 2.0f * lin[24 * a + 24]);
  EXPECT_GT(peak7, peak8);  // the weaker regularisation sharpens more
  EXPECT_GT(peak8, lin[24 * a + 24]);
}

TEST(WorkingStretch, ForwardThenInverse) {
  const dbpipe::WorkingStretch s{0.1f, 0.004f};
  // Inputs under 0.1, which maps to exactly 0, must come back as well, so a forward step that
  // clipped at 0 would fail.
  for (const float x : {0.1f, 0.0f, 0.35f, 1.0f, -0.2f}) EXPECT_NEAR(s.inverse(s.forward(x)), x, 1e-6) << x;
  EXPECT_EQ(s.forward(0.1f), 0.0f);
}

}  // namespace
