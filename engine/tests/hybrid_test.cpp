/*
 * Checks the sky and noise estimates of an image plane and the steps that work from them, on small
 * synthetic planes whose results can be worked out by hand. Sky level and noise are held as maps
 * with one value per 64 px block. The peak significance and the star search measure each pixel
 * against those maps, and the mean lock shifts one plane block by block towards another. Most
 * comparisons are exact, so a change in rounding or in a threshold's inclusiveness shows up here.
 */
#include "fdml/hybrid.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "support/planes.hpp"

namespace {

using namespace quillan::hybrid;

TEST(LevelAndNoise, StatedFrames) {
  // A constant plane has no spread, so the noise comes back as the floor 1e-8 rather than 0.
  EXPECT_EQ(level_and_noise(std::vector<float>(64 * 64, 0.0f), 64, 64), (std::pair<float, float>{0.0f, 1e-8f}));
  std::vector<float> one(32 * 32, 0.0f);
  one[100] = 5.0f;
  EXPECT_EQ(level_and_noise(one, 32, 32).first, 0.0f);  // the q20 of all 1,024 values, zeros kept
  // 40 x 40: only the top-left 32 x 32 block counts.
  std::vector<float> p(40 * 40, 9.0f);
  for (std::size_t y = 0; y < 32; ++y)
    for (std::size_t x = 0; x < 32; ++x) p[y * 40 + x] = 2.0f;
  EXPECT_EQ(level_and_noise(p, 40, 40).first, 2.0f);
  // 31 x 100: the whole plane's finite non-zero values; q20 of [1..6] is 2.
  std::vector<float> q(31 * 100, 0.0f);
  for (int i = 0; i < 6; ++i) q[static_cast<std::size_t>(i) * 7] = static_cast<float>(i + 1);
  q[5] = NAN;
  EXPECT_EQ(level_and_noise(q, 31, 100).first, 2.0f);
}

TEST(SkyBlockMedians, GridsOnceWithRepair) {
  HybridMaps maps;
  maps.width = 100;
  maps.height = 50;
  maps.luminance = quillan::testing_planes::random_plane(100 * 50, 8, 0.1f, 0.2f);
  // The right block holds only 8 non-zero pixels: it takes the other block's values.
  for (std::size_t y = 0; y < 50; ++y)
    for (std::size_t x = 64; x < 100; ++x) maps.luminance[y * 100 + x] = (y == 0 && x < 72) ? 0.5f : 0.0f;
  sky_block_medians(maps);
  const BlockMap sky = maps.maps.at("sky"), noise = maps.maps.at("noise_sigma");
  EXPECT_EQ(sky.nx, 2u);
  EXPECT_EQ(sky.ny, 1u);
  EXPECT_EQ(sky.values[1], sky.values[0]);
  EXPECT_EQ(noise.values[1], noise.values[0]);
  EXPECT_GT(noise.values[0], 0.0f);
  // The sky map already present is kept: a fresh computation would give 7. The comparison works
  // because sky above is a copy, not a reference.
  maps.luminance.assign(100 * 50, 7.0f);
  sky_block_medians(maps);
  EXPECT_EQ(maps.maps.at("sky").values, sky.values);

  // With no non-zero pixels anywhere there is no block to borrow from, so the maps fall back to 0
  // and the noise floor.
  HybridMaps empty{std::vector<float>(70 * 70, 0.0f), 70, 70, {}};
  sky_block_medians(empty);
  for (float v : empty.maps.at("sky").values) EXPECT_EQ(v, 0.0f);
  for (float v : empty.maps.at("noise_sigma").values) EXPECT_EQ(v, 1e-8f);
}

TEST(BlockPeakSignificance, NeverNegative) {
  const BlockMap sky{{1.0f}, 1, 1, 64}, noise{{0.5f}, 1, 1, 64};
  // 0.5 lies below the sky of 1, which would give (0.5 - 1) / 0.5 = -1; the result stops at 0.
  EXPECT_EQ(block_peak_significance(std::vector<float>(16, 0.5f), 4, 4, sky, noise, 2), (std::vector<float>(4, 0.0f)));
  std::vector<float> p(16, 0.5f);
  p[5] = 3.0f;
  // Pixel 5 is column 1, row 1, inside the first 2 x 2 cell: (3 - 1) / 0.5 = 4.
  EXPECT_EQ(block_peak_significance(p, 4, 4, sky, noise, 2)[0], 4.0f);
}

TEST(LocalMeanLock, OffsetsPerBlockSpreadBilinearly) {
  std::vector<float> target(64 * 64, 1.0f);
  const auto before = target;
  // An all-zero reference leaves the target as it is instead of pulling it down to 0.
  local_mean_lock(std::vector<float>(64 * 64, 0.0f), target, 64, 64);
  EXPECT_EQ(target, before);
  local_mean_lock(std::vector<float>(64 * 64, 3.0f), target, 64, 64);
  for (float v : target) ASSERT_EQ(v, 3.0f);
  // 130 x 64: 3 x 1 blocks with offsets 1, 2, 3 (the last block two columns wide).
  std::vector<float> ref(130 * 64), t(130 * 64, 0.0f);
  for (std::size_t y = 0; y < 64; ++y)
    for (std::size_t x = 0; x < 130; ++x) ref[y * 130 + x] = static_cast<float>(x / 64 + 1);
  local_mean_lock(ref, t, 130, 64);
  EXPECT_EQ(t[31], 1.0f);
  // The first block's centre is at x = 31.5, so x = 32 is 0.5 / 64 = 0.0078125 of the way to the
  // second; x = 31 lies before that centre and takes the plain offset.
  EXPECT_EQ(t[32], 0.9921875f * 1.0f + 0.0078125f * 2.0f);
}

TEST(HybridFold, SinglePixelStarAndPlateaus) {
  const std::size_t w = 20, h = 20;
  std::vector<float> p(w * h, 1.0f);
  p[10 * w + 7] = 5.0f;
  p[4 * w + 14] = 3.0f;  // a plateau of two: only the left one
  p[4 * w + 15] = 3.0f;
  p[1 * w + 1] = 9.0f;   // inside the margin of r = 3
  const BlockMap sky{{1.0f}, 1, 1, 64}, noise{{0.25f}, 1, 1, 64};
  const auto c = hybrid_fold(p, w, h, sky, noise, 3, 8.0f);
  ASSERT_EQ(c.size(), 2u);
  // Results come in row order, not by brightness: row 4 precedes the brighter star in row 10. The
  // plateau's equal pixels at 14 and 15 put the centroid at 14.5.
  EXPECT_EQ(c[0].x, 14.5f);
  EXPECT_EQ(c[0].y, 4.0f);
  EXPECT_EQ(c[1].x, 7.0f);
  EXPECT_EQ(c[1].y, 10.0f);
  EXPECT_EQ(c[1].peak, 4.0f);
  EXPECT_EQ(c[1].flux, 4.0f);
  // A single pixel has no spread, so the width is 2.3548 times a sigma floor of 0.001.
  EXPECT_FLOAT_EQ(c[1].fwhm, 0.0023548f);
  EXPECT_EQ(c[1].ellipticity, 0.0f);
  // d exactly f * noise qualifies (2.0 = 8 * 0.25), just below does not.
  std::vector<float> q(w * h, 1.0f);
  q[10 * w + 10] = 3.0f;
  EXPECT_EQ(hybrid_fold(q, w, h, sky, noise, 3, 8.0f).size(), 1u);
  q[10 * w + 10] = std::nextafter(3.0f, 0.0f);
  EXPECT_TRUE(hybrid_fold(q, w, h, sky, noise, 3, 8.0f).empty());
}

}  // namespace
