/*
 * Checks the image-plane kernels of quillan::imgops, and the index collector of quillan::par,
 * against slow direct versions or small worked examples. Planes are row-major float vectors, so
 * the pixel at column x and row y sits at y * w + x. The usual path is to make a plane with
 * random_plane, run a kernel, and compare it with an oracle written beside the test or with a
 * second kernel that must agree. Where rounding, signed zeros or NaN matter, the comparison is by
 * bits; elsewhere a tolerance or plain equality serves.
 */
#include "fdml/imgops.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <span>

#include <gtest/gtest.h>

#include "fdml/parallel.hpp"
#include "support/planes.hpp"

namespace {

using namespace quillan::imgops;
using quillan::testing_planes::random_plane;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// Plain == takes -0.0f for 0.0f and refuses NaN against itself, so equality is decided on the bit
// patterns. Two NaNs with different payloads count as different here.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// A row runs the median when q is negative, else the quantile at rank q * (n - 1). For {0, 10} and
// q = 0.25 that rank is 0.25, giving 0 + 0.25 * 10 = 2.5. For {1, 2, NaN} and q = 0.75 the rank is
// 1.5, between 2 and NaN, and the lower value 2 is returned instead of a NaN blend.
TEST(OrderStatistics, MediansAndQuantilesInTotalOrder) {
  struct Case {
    std::vector<float> v;
    float q;  // < 0: median
    float want;
    const char* why;
  } cases[] = {
      {{3, 1, 2, 4}, -1, 2, "lower middle, never averaged"},
      {{1, NaN, NaN}, -1, NaN, "positive NaN orders above +inf"},
      {{1, 2, NaN}, -1, 2, "NaN takes part in the order"},
      {{0, 10}, 0.25f, 2.5f, "interpolated"},
      {{0, 10}, 1.0f, 10, "no larger element: next = v"},
      {{5}, 0.3f, 5, "single value"},
      {{1, 2, NaN}, 0.5f, 2, "frac 0"},
      {{1, 2, NaN}, 0.75f, 2, "next NaN falls back to v"},
      {{-0.0f, 0.0f}, -1, -0.0f, "-0 orders below +0"},
  };
  for (auto& c : cases) {
    std::vector<float> v = c.v;
    const float got = c.q < 0 ? median_f32(v) : quantile_f32(v, c.q);
    // A NaN result may carry any payload, but a number has to match down to the sign of zero,
    // which the -0 row depends on.
    EXPECT_TRUE(same_bits(got, c.want) || (std::isnan(got) && std::isnan(c.want))) << c.why << ": " << got;
  }
  std::vector<float> empty;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(median_f32(empty)), 0x7FC00000u);
  EXPECT_EQ(median_f32_or_zero(empty), 0.0f);
  EXPECT_TRUE(std::isnan(quantile_f32(empty, 0.5f)));
  const std::vector<float> keep{3, 1, 2};
  EXPECT_EQ(median_copy(keep), 2.0f);
  EXPECT_EQ(keep, (std::vector<float>{3, 1, 2}));
}

// The fast quantile of finite values gives quantile_f32's bits: short and
// long inputs (the sampled bracket), ties, signed zeros, sorted input and
// ranks at both ends.
TEST(OrderStatistics, FiniteQuantileEqualsTheSelection) {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.1f, 0.02f);
  for (std::size_t n : {1u, 7u, 255u, 256u, 1000u, 1024u, 4097u}) {
    // Four inputs per length: smooth noise, heavy ties, a sorted ramp through zero, and a mix of
    // -0, +0 and a tiny negative number, where a comparison with < alone cannot order the zeros.
    std::vector<std::vector<float>> shapes(4);
    for (std::size_t i = 0; i < n; ++i) {
      shapes[0].push_back(noise(rng));
      shapes[1].push_back(std::round(noise(rng) * 200.0f) / 200.0f);  // many ties
      shapes[2].push_back(static_cast<float>(i) - static_cast<float>(n / 2));  // sorted, with 0
      shapes[3].push_back(i % 3 == 0 ? -0.0f : (i % 3 == 1 ? 0.0f : -1e-30f));
    }
    for (const auto& values : shapes)
      for (float q : {0.0f, 0.05f, 0.2f, 0.5f, 0.6f, 0.95f, 1.0f}) {
        std::vector<float> a = values;
        const float want = quantile_f32(a, q);
        const float got = quantile_finite(values, q);
        EXPECT_TRUE(same_bits(got, want)) << n << " q " << q << ": " << got << " against " << want;
      }
  }
  EXPECT_TRUE(std::isnan(quantile_finite({}, 0.5f)));
}

// One NaN operand is dropped in favour of the number, and of two zeros the maximum is +0 and the
// minimum -0, whichever comes first. The loop rebuilds these rules with plain comparisons and
// checks them on each ordered pair, including the signalling pattern 0x7F800001, whose bits must
// come back unchanged when it is the chosen operand.
TEST(ScalarHelpers, NanRulesAndSignedZero) {
  EXPECT_EQ(max_num(NaN, 1.0f), 1.0f);
  EXPECT_EQ(min_num(2.0f, NaN), 2.0f);
  EXPECT_FALSE(std::signbit(max_num(-0.0f, 0.0f)));
  EXPECT_FALSE(std::signbit(max_num(0.0f, -0.0f)));
  EXPECT_TRUE(std::signbit(min_num(0.0f, -0.0f)));
  // The bits of the chosen operand, for every pair of special values: both NaN gives b, equal values either.
  const float special[] = {0.0f, -0.0f, 1.0f, -1.0f, 1e-40f, -1e-40f, INFINITY, -INFINITY, std::bit_cast<float>(0x7FC00000u),
                           std::bit_cast<float>(0xFFC00001u), std::bit_cast<float>(0x7F800001u)};
  const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  for (const float a : special)
    for (const float b : special) {
      float hi = a > b ? a : b, lo = a < b ? a : b;
      // Equal values differ in bits just for the zeros: with a = -0 and b = +0, hi becomes b and
      // lo becomes a.
      if (a == b) hi = std::signbit(a) ? b : a, lo = std::signbit(a) ? a : b;
      // The order of these two checks matters. With both operands NaN the first sets hi and lo to
      // a and the second overwrites them with b, as the kernels do; swapped, the expected result
      // would be a.
      if (std::isnan(b)) hi = lo = a;
      if (std::isnan(a)) hi = lo = b;
      EXPECT_EQ(bits(max_num(a, b)), bits(hi)) << a << " " << b;
      EXPECT_EQ(bits(min_num(a, b)), bits(lo)) << a << " " << b;
    }
  EXPECT_TRUE(std::isnan(clamp_pass_nan(NaN, -2, 2)));
  EXPECT_EQ(clamp_pass_nan(-5, -2, 2), -2.0f);
  // Casting NaN, -3 or 1e30 straight to std::size_t is undefined behaviour; here the first two
  // give 0 and the last gives the largest size.
  EXPECT_EQ(to_size_saturating(NaN), 0u);
  EXPECT_EQ(to_size_saturating(-3.0f), 0u);
  EXPECT_EQ(to_size_saturating(1e30f), std::numeric_limits<std::size_t>::max());
  EXPECT_LT(total_key(-NaN), total_key(-Inf));
  EXPECT_LT(total_key(-0.0f), total_key(0.0f));
  EXPECT_LT(total_key(Inf), total_key(NaN));
}

// A kernel of 2r + 1 taps has radius r: 7 taps at sigma 1 mean radius 3, 13 at sigma 2 mean radius
// 6. A negative or NaN sigma still gives the 3 taps of radius 1.
TEST(GaussianKernel, RadiiAndNormalisation) {
  struct Case {
    float sigma;
    std::size_t taps;
  } cases[] = {{0.1f, 3}, {1.0f, 7}, {2.0f, 13}, {-1.0f, 3}, {NaN, 3}};
  for (auto c : cases) {
    const auto k = gaussian_kernel(c.sigma);
    ASSERT_EQ(k.size(), c.taps) << c.sigma;
    if (std::isnan(c.sigma) || c.sigma < 0) continue;
    float s = 0;
    for (std::size_t i = 0; i < k.size(); ++i) {
      EXPECT_EQ(k[i], k[k.size() - 1 - i]);
      s += k[i];
    }
    EXPECT_NEAR(s, 1.0f, 1e-6f);
  }
}

// Direct two-pass blur with explicit edge rules, as the oracle.
std::vector<float> blur_oracle(const std::vector<float>& p, std::size_t w, std::size_t h, float sigma) {
  const auto taps = gaussian_kernel(sigma);
  const auto r = static_cast<std::ptrdiff_t>(taps.size() / 2);
  // One edge rule serves both axes, chosen by the shorter side: on a 3 x 3 plane with radius 3 the
  // whole blur clamps, on 23 x 17 with radius 3 it reflects.
  const bool clamp = static_cast<std::size_t>(r) >= std::min(w, h);
  auto edge = [&](std::ptrdiff_t i, std::size_t n) -> std::size_t {
    if (clamp) return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(i, 0, static_cast<std::ptrdiff_t>(n) - 1));
    if (n == 1) return 0;
    // Reflection without repeating the edge pixel has period 2n - 2. For n = 5 that is 8: index -1
    // becomes 7, past the last pixel, and folds to 8 - 7 = 1, while index 5 folds to 3.
    const auto per = 2 * static_cast<std::ptrdiff_t>(n) - 2;
    auto m = ((i % per) + per) % per;
    return static_cast<std::size_t>(m < static_cast<std::ptrdiff_t>(n) ? m : per - m);
  };
  std::vector<float> hp(w * h), out(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      float s = 0;
      // Float addition rounds at each step, so adding the taps from first to last into a single
      // float is part of what the bit-for-bit test fixes. A double sum or another order could
      // change the last bit.
      for (std::ptrdiff_t k = 0; k <= 2 * r; ++k) s += taps[k] * p[y * w + edge(static_cast<std::ptrdiff_t>(x) - r + k, w)];
      hp[y * w + x] = s;
    }
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      float s = 0;
      for (std::ptrdiff_t j = 0; j <= 2 * r; ++j) s += taps[j] * hp[edge(static_cast<std::ptrdiff_t>(y) - r + j, h) * w + x];
      out[y * w + x] = s;
    }
  return out;
}

// Three routes must agree to the bit: the blur of a whole plane, the oracle, and convolve_at,
// which computes one pixel from a kernel made for the same sigma and plane size. Changing the
// summation in one of them means changing the others too.
TEST(GaussianBlur, MatchesTheOracleAndConvolveAtBitForBit) {
  struct Case {
    std::size_t w, h;
    float sigma;
    const char* why;
  } cases[] = {{3, 3, 1.0f, "radius 3 >= 3: clamp"}, {23, 17, 1.0f, "reflect"}, {9, 31, 2.5f, "clamp on a thin frame"},
               {1, 12, 0.7f, "one column"}, {40, 30, 0.06f, "sigma 0.06 blurs with radius 1"}};
  for (auto c : cases) {
    const auto p = random_plane(c.w * c.h, 11);
    const auto got = gaussian_blur(p, c.w, c.h, c.sigma);
    const auto want = blur_oracle(p, c.w, c.h, c.sigma);
    const auto k = separable_kernel(c.sigma, c.w, c.h);
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(same_bits(got[i], want[i])) << c.why << " at " << i;
      ASSERT_TRUE(same_bits(convolve_at(k, p, c.w, c.h, i % c.w, i / c.w), got[i])) << c.why << " at " << i;
    }
  }
  const auto p = random_plane(100, 3);
  EXPECT_EQ(gaussian_blur(p, 10, 10, 0.05f), p);
  EXPECT_EQ(gaussian_kernel(0.06f).size(), 3u);  // blurs with radius 1 (its outer taps underflow to 0)
  EXPECT_NE(gaussian_blur(p, 10, 10, 0.3f), p);
  EXPECT_EQ(convolve_at(SeparableKernel{}, p, 10, 10, 1, 1), 0.0f);
}

// The factor follows from sigma / m: 11.9 / 6 is below 2 and leaves nothing to shrink, 12 / 6
// gives 2 and 48 / 6 gives 8. For sigma 48, u is 3 * 48 = 144, so a side of 140 is too small and
// 150 just fits.
TEST(GaussianBlurDecimated, FactorsAndFallBacks) {
  struct Case {
    std::size_t n;
    float sigma, m;
    bool plain;
    const char* why;
  } cases[] = {{60, 11.9f, 6.0f, true, "no factor"},
               {140, 48.0f, 6.0f, true, "u = 144 >= 140: plain blur"},
               {150, 48.0f, 6.0f, false, "factor 8, u = 144 < 150"},
               {80, 12.0f, 6.0f, false, "factor 2"}};
  for (auto c : cases) {
    const auto p = random_plane(c.n * c.n, 5);
    const auto got = gaussian_blur_decimated(p, c.n, c.n, c.sigma, c.m);
    const auto plain = gaussian_blur(p, c.n, c.n, c.sigma);
    if (c.plain) {
      EXPECT_EQ(got, plain) << c.why;
    } else {
      // A difference must exist, or the decimated route did not run and the tolerance below would
      // pass without testing it.
      EXPECT_NE(got, plain) << c.why;
      float worst = 0;
      for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - plain[i]));
      EXPECT_LT(worst, 2e-2f) << c.why;
    }
  }
  // Weights that sum to 1 leave a constant plane as it is, at the borders too.
  const std::vector<float> flat(150 * 150, 0.25f);
  for (float v : gaussian_blur_decimated(flat, 150, 150, 48.0f, 6.0f)) ASSERT_NEAR(v, 0.25f, 1e-6f);
}

std::vector<float> box_oracle(const std::vector<float>& p, std::size_t w, std::size_t h, std::size_t side) {
  const std::size_t r = side / 2;
  std::vector<float> rows(w * h), out(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      double s = 0;
      // Tested before subtracting, as x - r on an unsigned x would wrap round at the left edge.
      // With x = 0 and r = 1 the window is pixels 0 and 1, and the sum is divided by 2, not 3.
      const std::size_t lo = x >= r ? x - r : 0, hi = std::min(w, x + r + 1);
      for (std::size_t i = lo; i < hi; ++i) s += p[y * w + i];
      rows[y * w + x] = static_cast<float>(s / static_cast<double>(hi - lo));
    }
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      double s = 0;
      const std::size_t lo = y >= r ? y - r : 0, hi = std::min(h, y + r + 1);
      for (std::size_t i = lo; i < hi; ++i) s += rows[i * w + x];
      out[y * w + x] = static_cast<float>(s / static_cast<double>(hi - lo));
    }
  return out;
}

TEST(BoxMean, MatchesTheDirectMeanOfRowMeans) {
  struct Case {
    std::size_t w, h, side;
  } cases[] = {{17, 13, 3}, {17, 13, 4}, {5, 40, 31}, {70, 3, 9}, {1, 1, 5}};
  for (auto c : cases) {
    const auto p = random_plane(c.w * c.h, 7, -1, 1);
    const auto got = box_mean(p, c.w, c.h, c.side);
    // An even side counts as the next odd one: 4 | 1 is 5, while 3 | 1 stays 3.
    const auto want = box_oracle(p, c.w, c.h, c.side | 1);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const float tol = 2e-7f * std::max(1.0f, std::fabs(want[i]));
      ASSERT_NEAR(got[i], want[i], tol) << c.w << "x" << c.h << " side " << c.side << " at " << i;
    }
  }
  // A corner with side 3 averages the 2 x 2 in-frame pixels.
  const std::vector<float> p{1, 2, 9, 3, 4, 9, 9, 9, 9};
  EXPECT_FLOAT_EQ(box_mean(p, 3, 3, 3)[0], 2.5f);
}

// A sum carried along by adding and subtracting samples would stay NaN after the NaN has left the
// window, so the test also demands that the windows beyond it are numbers again.
TEST(BoxMean, ANanSpoilsOnlyTheWindowsThatHoldIt) {
  const std::size_t w = 30, h = 20;
  auto p = random_plane(w * h, 9);
  p[7 * w + 11] = NaN;
  const auto got = box_mean(p, w, h, 5);
  std::size_t nan = 0;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      // Side 5 reaches 2 pixels each way, so the NaN at column 11, row 7 touches columns 9 to 13
      // and rows 5 to 9, which makes 5 * 5 = 25 windows.
      const bool inside = x + 2 >= 11 && x <= 13 && y + 2 >= 7 && y <= 9;
      EXPECT_EQ(std::isnan(got[y * w + x]), inside) << x << "," << y;
      nan += std::isnan(got[y * w + x]);
    }
  EXPECT_EQ(nan, 25u);
  // A window with +inf only among finite values is +inf; with both infinities NaN.
  std::vector<float> q(25, 1.0f);
  q[0] = Inf;
  // Window 1 covers pixels 0 to 2 and holds the infinity; window 3 covers 2 to 4 and must be back
  // at 1.
  EXPECT_EQ(box_mean(q, 25, 1, 3)[1], Inf);
  EXPECT_EQ(box_mean(q, 25, 1, 3)[3], 1.0f);
  q[2] = -Inf;
  EXPECT_TRUE(std::isnan(box_mean(q, 25, 1, 3)[1]));
}

std::vector<float> max_oracle(const std::vector<float>& p, std::size_t w, std::size_t h, std::size_t side) {
  const std::size_t r = side / 2;
  std::vector<float> out(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      // Starting from -inf works together with max_num, which drops NaN: a window of nothing but
      // NaN leaves the start value in place.
      float m = -Inf;
      for (std::size_t yy = y >= r ? y - r : 0; yy < std::min(h, y + r + 1); ++yy)
        for (std::size_t xx = x >= r ? x - r : 0; xx < std::min(w, x + r + 1); ++xx) m = max_num(m, p[yy * w + xx]);
      out[y * w + x] = m;
    }
  return out;
}

// Results are compared by bits, since == would let a wrong sign of zero pass. With side 1 the
// window is the pixel itself, and yet a NaN there comes out as -inf, not as NaN.
TEST(MaxFilter, MatchesTheDirectScanAndGivesMinusInfOnNanWindows) {
  struct Case {
    std::size_t w, h, side, nan_every;
  } cases[] = {{23, 19, 3, 0}, {23, 19, 9, 7}, {40, 33, 11, 3}, {3, 10, 9, 0}, {50, 50, 1, 5}, {64, 9, 31, 2},
               // Windows of 5 and 7 by doubling, and columns long enough to go down in several blocks.
               {30, 300, 5, 0}, {70, 290, 7, 11}, {17, 260, 15, 0}, {9, 140, 5, 3}};
  for (auto c : cases) {
    const auto p = random_plane(c.w * c.h, 13, -1, 1, c.nan_every);
    const auto got = max_filter(p, c.w, c.h, c.side);
    const auto want = max_oracle(p, c.w, c.h, c.side);
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_TRUE(same_bits(got[i], want[i])) << c.w << "x" << c.h << " side " << c.side << " at " << i;
  }
  // Windows of NaN only, under both schemes (direct for side 3, blocks for side 11).
  std::vector<float> nan(40 * 40, NaN);
  for (std::size_t side : {3u, 11u})
    for (float v : max_filter(nan, 40, 40, side)) ASSERT_EQ(v, -Inf);
  // +0 ranks above -0.
  const std::vector<float> z{-0.0f, 0.0f, -0.0f};
  EXPECT_FALSE(std::signbit(max_filter(z, 3, 1, 3)[0]));
  // The minimum is the negated maximum of the negated plane, bit for bit.
  const auto p = random_plane(33 * 150, 21, -1, 1, 9);
  std::vector<float> neg(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) neg[i] = -p[i];
  for (std::size_t side : {3u, 7u, 15u}) {
    // Since a window of nothing but NaN has maximum -inf, this relation gives it the minimum +inf.
    const auto got = min_filter(p, 33, 150, side);
    const auto want = max_filter(neg, 33, 150, side);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same_bits(got[i], -want[i])) << side << " at " << i;
  }
}

// The *_into forms write what the plain operations return, into storage that holds anything beforehand;
// the running maximum and minimum may write over their own input.
TEST(IntoForms, WriteWhatThePlainOperationsReturn) {
  const std::size_t w = 61, h = 150, n = w * h;
  const auto p = random_plane(n, 31, -1, 1, 13);
  const auto finite = random_plane(n, 32, 0, 1);
  // The output is filled with 12345 first, so a pixel that an operation skips, or adds to instead
  // of writing, shows as a difference.
  const auto into = [&](auto op) {
    std::vector<float> out(n, 12345.0f);
    op(out);
    return out;
  };
  // Bytes are compared because vector == fails on NaN even between identical planes. The sizes go
  // first, which keeps memcmp from reading past the shorter plane.
  const auto equal = [](const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  EXPECT_TRUE(equal(into([&](std::span<float> o) { box_mean_into(p, w, h, 9, o); }), box_mean(p, w, h, 9)));
  EXPECT_TRUE(equal(into([&](std::span<float> o) { gaussian_blur_into(p, w, h, 1.5f, o); }), gaussian_blur(p, w, h, 1.5f)));
  // Sigma 0.05 changes nothing, but the input still has to be copied into the output.
  EXPECT_TRUE(equal(into([&](std::span<float> o) { gaussian_blur_into(p, w, h, 0.05f, o); }), p));
  EXPECT_TRUE(equal(into([&](std::span<float> o) { max_filter_into(p, w, h, 7, o); }), max_filter(p, w, h, 7)));
  EXPECT_TRUE(equal(into([&](std::span<float> o) { min_filter_into(p, w, h, 13, o); }), min_filter(p, w, h, 13)));
  EXPECT_TRUE(equal(into([&](std::span<float> o) { block_noise_map_into(finite, w, h, 16, true, o); }),
                    block_noise_map(finite, w, h, 16, true)));
  std::vector<float> small(20 * 30, 7.0f);
  resize_bilinear_into(p, w, h, 20, 30, small);
  EXPECT_TRUE(equal(small, resize_bilinear(p, w, h, 20, 30)));
  for (std::size_t side : {5u, 17u}) {
    // Input and output share storage here, so samples that later windows need must be read before
    // a write destroys them; p keeps the original for the reference.
    auto self = p;
    max_filter_into(self, w, h, side, self);
    EXPECT_TRUE(equal(self, max_filter(p, w, h, side))) << side;
    self = p;
    min_filter_into(self, w, h, side, self);
    EXPECT_TRUE(equal(self, min_filter(p, w, h, side))) << side;
  }
}

TEST(IndicesWhere, AscendingAcrossTheChunks) {
  // Index 300000 leaves remainder 1 when divided by 7, so the extra i == n - 1 in the predicate is
  // what puts the very last index into the result.
  const std::size_t n = 300001;  // several chunks and a short last one
  std::vector<std::size_t> want;
  for (std::size_t i = 0; i < n; ++i)
    if (i % 7 == 3 || i == n - 1) want.push_back(i);
  EXPECT_EQ(quillan::par::indices_where(n, [&](std::size_t i) { return i % 7 == 3 || i == n - 1; }), want);
  EXPECT_TRUE(quillan::par::indices_where(0, [](std::size_t) { return true; }).empty());
}

TEST(PlanePool, HandsBackItsPlanesAndMakesNewOnesOfZeros) {
  PlanePool pool{6, {}};
  std::vector<float> a = pool.take();  // none spare: a new plane of zeros
  EXPECT_EQ(a, std::vector<float>(6, 0.0f));
  a[2] = 5.0f;
  const float* storage = a.data();
  pool.give(std::move(a));
  EXPECT_TRUE(a.empty());
  const std::vector<float> b = pool.take();  // the same storage, its values left as they were
  EXPECT_EQ(b.data(), storage);
  // A reused plane is not cleared: the 5 written before is still there, so a caller that needs
  // zeros must write them.
  EXPECT_EQ(b[2], 5.0f);
  pool.give(std::vector<float>(5, 1.0f));  // another size is not kept
  EXPECT_TRUE(pool.spare.empty());
  pool.stock(3);
  ASSERT_EQ(pool.spare.size(), 3u);
  for (const auto& s : pool.spare) EXPECT_EQ(s, std::vector<float>(6, 0.0f));
}

TEST(Box5Residual, IsPlaneMinusTheBoxMean) {
  const auto p = random_plane(12 * 12, 4);
  const auto r = box5_residual(p, 12, 12);
  const auto m = box_mean(p, 12, 12, 5);
  for (std::size_t i = 0; i < p.size(); ++i) ASSERT_EQ(r[i], p[i] - m[i]);
}

// Pixel centres lie at i + 0.5. Going from 2 to 4 pixels, output i reads position (i + 0.5) * 2 /
// 4 - 0.5, that is -0.25, 0.25, 0.75 and 1.25; the outer two are held at the ends, giving 0, 1, 3
// and 4. Going to 1 pixel reads position 0.5, halfway, giving 2.
TEST(ResizeBilinear, WorkedExamples) {
  const std::vector<float> row{0, 4};
  EXPECT_EQ(resize_bilinear(row, 2, 1, 4, 1), (std::vector<float>{0, 1, 3, 4}));
  EXPECT_EQ(resize_bilinear(row, 2, 1, 1, 1), (std::vector<float>{2}));
  const auto p = random_plane(9 * 7, 2);
  EXPECT_EQ(resize_bilinear(p, 9, 7, 9, 7), p);
}

TEST(BlockMax4, PartialCells) {
  std::vector<float> p(25);
  for (std::size_t i = 0; i < 25; ++i) p[i] = static_cast<float>(i);
  // Cells are 4 x 4 pixels and a started cell counts, so 5 pixels make 2 cells. Values rise with
  // the index, so a cell's maximum is its last pixel: row 3, column 3 holds 3 * 5 + 3 = 18, and
  // the 1 x 1 corner cell holds 24.
  const auto b = block_max4(p, 5, 5);
  ASSERT_EQ(b.width, 2u);
  ASSERT_EQ(b.height, 2u);
  EXPECT_EQ(b.values, (std::vector<float>{18, 19, 23, 24}));
  const std::vector<float> nan(16, NaN);
  EXPECT_EQ(block_max4(nan, 4, 4).values[0], -Inf);
}

TEST(BlockNoiseMap, FloorsAndRepeatsEdges) {
  const std::vector<float> zeros(40 * 30, 0.0f);
  for (float v : block_noise_map(zeros, 40, 30, 16, false)) ASSERT_EQ(v, 1e-6f);
  // A flat |value| of 0.5 with B = 32 on a 40-wide plane: the edge cell repeats column 39.
  std::vector<float> p(40 * 32, -0.5f);
  // The second cell covers columns 32 to 63, of which just 32 to 39 exist. The expected value is
  // 0.5 * 1.4826 + 0.000001 = 0.741301, positive although the samples are negative.
  for (float v : block_noise_map(p, 40, 32, 32, true)) ASSERT_FLOAT_EQ(v, 0.5f * 1.4826f + 1e-6f);
}

std::vector<std::size_t> flood_labels(const std::vector<std::uint8_t>& m, std::size_t w, std::size_t h) {
  // Label 0 means not visited; components get 1, 2, 3 and so on in scan order, so the largest
  // label is also their number.
  std::vector<std::size_t> lab(w * h, 0);
  std::size_t next = 0;
  for (std::size_t s = 0; s < w * h; ++s) {
    if (m[s] != 1 || lab[s]) continue;
    ++next;
    std::vector<std::size_t> st{s};
    // A pixel is labelled when it is pushed, not when it is popped, so it enters the stack once.
    // The explicit stack also keeps a large component from causing deep recursion.
    lab[s] = next;
    while (!st.empty()) {
      const std::size_t p = st.back();
      st.pop_back();
      const auto py = static_cast<std::ptrdiff_t>(p / w), px = static_cast<std::ptrdiff_t>(p % w);
      for (std::ptrdiff_t dy = -1; dy <= 1; ++dy)
        for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
          const auto y = py + dy, x = px + dx;
          // Signed coordinates make this test possible: at column 0, the plain index p - 1 would
          // quietly be the last pixel of the row above.
          if (y < 0 || x < 0 || y >= static_cast<std::ptrdiff_t>(h) || x >= static_cast<std::ptrdiff_t>(w)) continue;
          const auto q = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
          if (m[q] == 1 && !lab[q]) {
            lab[q] = next;
            st.push_back(q);
          }
        }
    }
  }
  return lab;
}

TEST(LabelComponents, SamePartitionAsAFloodFillListedByLastPixel) {
  // Sparse, even and dense masks; the wide ones hold long runs of background and of mask pixels, read
  // eight bytes at a time, with edges at every offset within a word.
  struct Case {
    std::size_t w, h;
    float density;
    std::uint32_t seed;
  };
  for (const Case c : {Case{31, 23, 0.45f, 1}, Case{31, 23, 0.45f, 2}, Case{31, 23, 0.45f, 3},
                       Case{67, 19, 0.08f, 4}, Case{67, 19, 0.93f, 5}, Case{1, 40, 0.5f, 6}, Case{40, 1, 0.5f, 7}}) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h << " density " << c.density);
    const std::size_t w = c.w, h = c.h;
    const auto r = random_plane(w * h, c.seed);
    std::vector<std::uint8_t> m(w * h);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = r[i] < c.density;
    const auto comps = label_components(m, w, h);
    const auto lab = flood_labels(m, w, h);
    std::size_t total = 0, last = 0;
    // This inner c counts components and hides the row c. Each list must be ascending, which makes
    // back() its last pixel, and those last pixels must grow from one component to the next.
    for (std::size_t c = 0; c < comps.size(); ++c) {
      ASSERT_TRUE(std::is_sorted(comps[c].begin(), comps[c].end()));
      if (c) ASSERT_GT(comps[c].back(), last);
      last = comps[c].back();
      // No component may mix two flood labels; the pixel total and the component count after the
      // loop then guard against lost pixels and split components.
      for (std::size_t p : comps[c]) ASSERT_EQ(lab[p], lab[comps[c][0]]);
      total += comps[c].size();
    }
    ASSERT_EQ(total, static_cast<std::size_t>(std::count(m.begin(), m.end(), 1)));
    ASSERT_EQ(comps.size(), *std::max_element(lab.begin(), lab.end()));
  }
  // Corner contact joins; the U-shape starts first but ends last.
  std::vector<std::uint8_t> two(25, 0);
  two[0] = two[1] = two[10] = two[15] = 1;
  EXPECT_EQ(label_components(two, 5, 5), (std::vector<std::vector<std::size_t>>{{0, 1}, {10, 15}}));
  const std::vector<std::uint8_t> u{1, 0, 0, 0, 1,  //
                                    1, 0, 1, 0, 1,  //
                                    1, 1, 1, 1, 1};
  const auto uc = label_components(u, 5, 3);
  ASSERT_EQ(uc.size(), 1u);
  const std::vector<std::uint8_t> u2{1, 0, 0, 0, 0, 0, 1,  //
                                     1, 0, 0, 1, 0, 0, 1,  //
                                     1, 0, 0, 0, 0, 0, 1,  //
                                     1, 1, 1, 1, 1, 1, 1};
  // Pixel 10 is row 1, column 3 and touches nothing. The U around it begins at pixel 0 but ends at
  // 27, so the single pixel is listed first.
  const auto c2 = label_components(u2, 7, 4);
  ASSERT_EQ(c2.size(), 2u);
  EXPECT_EQ(c2[0], (std::vector<std::size_t>{10}));
  EXPECT_TRUE(label_components(std::vector<std::uint8_t>(9, 0), 3, 3).empty());
}

TEST(PerSampleKernels, PlaneMaxMarkAndLogRatio) {
  EXPECT_EQ(plane_max(std::vector<float>{}), -Inf);
  EXPECT_EQ(plane_max(std::vector<float>{NaN, NaN}), -Inf);
  EXPECT_EQ(plane_max(std::vector<float>{NaN, 2, 1}), 2.0f);
  EXPECT_FALSE(std::signbit(plane_max(std::vector<float>{-0.0f, 0.0f, -0.0f})));
  EXPECT_EQ(plane_max(std::vector<float>{-Inf, NaN, -3.0f}), -3.0f);
  // Several chunks of the pool, the maximum in the last; the sky flags keep only flagged samples.
  std::vector<float> big(200000, -1.0f);
  big[3] = NaN;
  big[199999] = 4.0f;
  big[100] = 3.0f;
  EXPECT_EQ(plane_max(big), 4.0f);
  std::vector<std::uint8_t> flags(199999, 1);  // shorter than the plane: the last sample is unflagged
  flags[100] = 0;
  // With sample 100 cleared and the last one past the end of the flags, neither 3 nor 4 counts,
  // and -1 remains.
  EXPECT_EQ(sky_max(big, &flags), -1.0f);
  EXPECT_EQ(mark_at_least(std::vector<float>{0.5f, NaN, 1.0f}, 0.6f), (std::vector<float>{0, 0, 1}));
  std::vector<float> m{1.0f, 100.0f, 0.01f, NaN};
  // Works in place and takes log10 of each value over the given level: 100 / 1 gives 2 and 0.01 /
  // 1 gives -2, while NaN stays NaN.
  log_noise_ratio(m, 1.0f);
  EXPECT_EQ(m[0], 0.0f);
  EXPECT_EQ(m[1], 2.0f);
  EXPECT_EQ(m[2], -2.0f);
  EXPECT_TRUE(std::isnan(m[3]));
}

}  // namespace
