/*
 * Pins down how a noise sigma, the median absolute deviation times 1.4826, is taken from the sky
 * pixels of a plane, and how an interior mask and plane means are built. A mask placed in a shared
 * slot picks the sky values when its length equals the plane's, and the exact, sampled and strided
 * readers consult that slot. The sampled reader also follows a global mode flag, so the fixture
 * resets both. Expected values are worked out here with plain loops.
 */
#include "fdml/skymask.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "fdml/imgops.hpp"
#include "fdml/v10z.hpp"
#include "options.hpp"

namespace {

using namespace quillan;

std::shared_ptr<const std::vector<std::uint8_t>> flags(std::size_t n, std::uint8_t v) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, v);
}

// Clears the slot and the star-fix mode whatever a test does.
struct SkySlot : ::testing::Test {
  void TearDown() override {
    skymask::set_active_sky_mask(nullptr);
    options::STARFIX_MODE = 0;
  }
};

TEST_F(SkySlot, MaskOfTheFrameSizeOnlyAndHandlesOutliveTheSlot) {
  const std::vector<float> plane{1, 2, 3, 4, 100};
  EXPECT_EQ(skymask::sky_values(plane).view.data(), plane.data());  // no mask: the plane itself
  // The median of the five values is 3, the deviations are 2, 1, 0, 1, 97, and their median 1
  // times 1.4826 gives the result; the outlier 100 has no pull.
  EXPECT_FLOAT_EQ(skymask::sky_mad_sigma(plane), 1.4826f);

  skymask::set_active_sky_mask(flags(4, 1));  // another length counts as none
  EXPECT_EQ(skymask::sky_values(plane).view.data(), plane.data());
  EXPECT_FLOAT_EQ(skymask::sky_mad_sigma(plane), 1.4826f);

  skymask::set_active_sky_mask(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 0, 1, 0, 1}));
  const auto handle = skymask::active_sky_mask(5);
  ASSERT_TRUE(handle);
  const auto v = skymask::sky_values(plane);
  EXPECT_EQ(std::vector<float>(v.view.begin(), v.view.end()), (std::vector<float>{1, 3, 100}));
  skymask::set_active_sky_mask(nullptr);
  EXPECT_EQ(handle->size(), 5u);  // still valid after the slot was cleared
  EXPECT_FALSE(skymask::active_sky_mask(5));

  skymask::set_active_sky_mask(flags(5, 0));
  // A mask of the right length that flags nothing is still a mask: the sigma is NaN and does not
  // fall back to the whole plane.
  EXPECT_TRUE(std::isnan(skymask::sky_mad_sigma(plane)));
  EXPECT_TRUE(std::isnan(skymask::sky_mad_sigma_sampled(plane)));
}

TEST_F(SkySlot, StridedSample) {
  std::vector<float> p(100);
  for (std::size_t i = 0; i < 100; ++i) p[i] = static_cast<float>(i);
  // Stride 8 on a 10 by 10 plane visits rows 0 and 8 and columns 0 and 8, hence the indices 0, 8,
  // 80 and 88.
  EXPECT_EQ(v10z::sky_samples_strided(p, 10, 10, 8), (std::vector<float>{0, 8, 80, 88}));
  skymask::set_active_sky_mask(flags(100, 0));
  EXPECT_TRUE(v10z::sky_samples_strided(p, 10, 10, 8).empty());
  auto f = std::vector<std::uint8_t>(100, 0);
  f[88] = 1;
  skymask::set_active_sky_mask(std::make_shared<const std::vector<std::uint8_t>>(f));
  EXPECT_EQ(v10z::sky_samples_strided(p, 10, 10, 8), (std::vector<float>{88}));
}

TEST(Mt19937, StandardSeedingReference) {
  std::mt19937 gen;  // seed 5489
  gen.discard(9999);
  // discard(9999) makes this the 10,000th output, the value the C++ standard fixes for a
  // default-seeded mt19937. The seeded draws in the next test rest on the same generator.
  EXPECT_EQ(gen(), 4123659995u);
}

TEST_F(SkySlot, SampledSigmaAboveFourMillionValuesInBothModes) {
  const std::size_t c = 4'000'001;
  std::vector<float> p(c);
  std::mt19937 gen(3);
  for (float& v : p) v = static_cast<float>(gen() % 1000) * 0.001f;
  // Mode clear: every 2nd value (step = ceil(c / 4e6) = 2), 2,000,001 of them.
  std::vector<float> even;
  for (std::size_t i = 0; i < c; i += 2) even.push_back(p[i]);
  ASSERT_EQ(even.size(), 2'000'001u);
  EXPECT_EQ(skymask::sky_mad_sigma_sampled(p), skymask::mad_sigma_in_place(even));
  // Mode set: 4,000,000 draws of MT19937 seeded with 1001.
  options::STARFIX_MODE = 1;
  // One draw per sample, reduced modulo the count, so an element may be picked more than once;
  // another seed or an extra draw would give a different sample.
  std::mt19937 draws(1001);
  std::vector<float> drawn(4'000'000);
  for (float& v : drawn) v = p[draws() % c];
  const float seeded = skymask::sky_mad_sigma_sampled(p);
  EXPECT_EQ(seeded, skymask::mad_sigma_in_place(drawn));
  EXPECT_EQ(skymask::sky_mad_sigma_sampled(p), seeded);  // seeded afresh on every call
  // 4,000,000 values: all of them in both modes.
  p.pop_back();
  const float all = skymask::sky_mad_sigma(p);
  EXPECT_EQ(skymask::sky_mad_sigma_sampled(p), all);
  options::STARFIX_MODE = 0;
  EXPECT_EQ(skymask::sky_mad_sigma_sampled(p), all);
}

TEST(ValidInterior, NineByNineNeighbourhoodsWithData) {
  auto mask = [](std::size_t w, std::size_t h, const std::vector<std::vector<float>>& planes) {
    std::vector<std::span<const float>> spans(planes.begin(), planes.end());
    return v10z::valid_interior_mask(spans, w, h);
  };
  auto m9 = mask(9, 9, {std::vector<float>(81, 1.0f)});
  // Just the pixel at (4, 4) has four neighbours on each side in a 9 by 9 frame; at 8 by 8 no
  // pixel has.
  EXPECT_EQ(std::count(m9.begin(), m9.end(), 1), 1);
  EXPECT_EQ(m9[4 * 9 + 4], 1);
  auto m8 = mask(8, 8, {std::vector<float>(64, 1.0f)});
  EXPECT_EQ(std::count(m8.begin(), m8.end(), 1), 0);

  const std::size_t w = 40, h = 40;
  std::vector<float> a(w * h, 1.0f), b(w * h, 1.0f);
  // One NaN in the second plane alone clears a pixel for the whole set, and with it the pixels
  // within 4 of (20, 20), that is 16 to 24 both ways.
  b[20 * w + 20] = NAN;
  auto mn = mask(w, h, {a, b});
  for (std::size_t y = 4; y + 4 < h; ++y)
    for (std::size_t x = 4; x + 4 < w; ++x) {
      const bool cleared = x >= 16 && x <= 24 && y >= 16 && y <= 24;
      ASSERT_EQ(mn[y * w + x], cleared ? 0 : 1) << x << "," << y;
    }
  // Data: all planes finite and the largest positive.
  EXPECT_EQ(mask(9, 9, {std::vector<float>(81, -1.0f), std::vector<float>(81, 0.5f), std::vector<float>(81, -2.0f)})[40], 1);
  EXPECT_EQ(mask(9, 9, {std::vector<float>(81, 0.0f), std::vector<float>(81, 0.0f)})[40], 0);
  // A zero border 10 wide: marked from 14 inward.
  std::vector<float> z(w * h, 0.0f);
  for (std::size_t y = 10; y < h - 10; ++y)
    for (std::size_t x = 10; x < w - 10; ++x) z[y * w + x] = 1.0f;
  auto mz = mask(w, h, {z});
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      ASSERT_EQ(mz[y * w + x], x >= 14 && x < w - 14 && y >= 14 && y < h - 14 ? 1 : 0) << x << "," << y;
}

TEST(MeanOfPlanes, InPlaneOrder) {
  const std::vector<float> a{1, 2}, b{3, 4};
  const std::vector<std::span<const float>> two{a, b}, one{a};
  EXPECT_EQ(v10z::mean_of_planes(two, 2, 2.0f), (std::vector<float>{2, 3}));
  EXPECT_EQ(v10z::mean_of_planes(one, 2, 1.0f), a);
}

TEST(MadSigma, LargeSamplesGiveTheSelectionOfTheTotalOrder) {
  // Above 65536 values the median is found from key histograms: the same element as median_f32, with
  // duplicates, negative zeros, infinities and NaN of both signs among the values.
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (const std::size_t n : {std::size_t{65536}, std::size_t{200001}, std::size_t{1} << 21}) {
    std::vector<float> v(n);
    // Rounding to hundredths leaves at most 1001 distinct values from -5 to 5, so the median falls
    // among many duplicates.
    for (float& x : v) x = std::round(d(rng) * 500.0f) / 100.0f;
    v[3] = -0.0f;
    v[7] = std::numeric_limits<float>::infinity();
    v[9] = -std::numeric_limits<float>::quiet_NaN();
    v[11] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> a = v, b = v;
    const float med = imgops::median_f32(a);
    for (float& x : b) x = std::fabs(x - med);
    const float want = imgops::median_f32(b) * 1.4826f;
    // Comparing bits also tells -0 from 0 and lets equal NaN patterns match, which a float
    // comparison would not.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(skymask::mad_sigma_in_place(v)), std::bit_cast<std::uint32_t>(want)) << n;
  }
}

}  // namespace
