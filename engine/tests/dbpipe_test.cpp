/*
 * Checks the dbpipe map functions on small planes whose right answers can be worked out by hand or
 * by a slow second method. Planes are row-major float vectors, with pixel (x, y) at y * w + x. The
 * distance transform is compared sample for sample with distance_oracle, which searches the whole
 * plane for each pixel; the other maps are held to fixed values or to a bound. The tests share no
 * state and can run in any order.
 */
#include "fdml/dbpipe.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/planes.hpp"

namespace {

using namespace quillan;
constexpr float Inf = std::numeric_limits<float>::infinity();

TEST(SaturationMap, MarksTheTopOfTheRange) {
  // With a maximum of 1, 0.999 is marked and 0.998 is not; the NaN is not marked and does not
  // upset the maximum.
  EXPECT_EQ(dbpipe::saturation_map(std::vector<float>{1.0f, 0.999f, 0.998f, NAN}), (std::vector<float>{1, 1, 0, 0}));
  for (const std::vector<float>& p : {std::vector<float>(4, 0.0f), std::vector<float>(4, -1.0f), std::vector<float>{}})
    for (float v : dbpipe::saturation_map(p)) EXPECT_EQ(v, 0.0f);
}

TEST(FwhmGridMap, MedianOfMeasuredCellsAndFallback) {
  const std::vector<float> plane(40 * 30, 0.0f);
  auto [none_map, none_m] = dbpipe::fwhm_grid_map(plane, 40, 30, 4, [](auto, auto, auto, auto, auto) { return NAN; });
  EXPECT_EQ(none_m, 3.0f);
  for (float v : none_map) ASSERT_EQ(v, 3.0f);
  // A stand-in measure: cell k measures k + 1, cells 0 and 3 none; lower median of {2, 3} = 2.
  auto [map, m] = dbpipe::fwhm_grid_map(plane, 40, 30, 2, [](auto, auto, auto, std::size_t c, std::size_t k) {
    EXPECT_EQ(c, 2u);
    return k == 0 || k == 3 ? Inf : static_cast<float>(k + 1);
  });
  EXPECT_EQ(m, 2.0f);
  EXPECT_EQ(map[0], 2.0f);                 // cell 0 replaced by m
  EXPECT_EQ(map[39], 2.0f);                // cell 1 (column 1, row 0) measured 2
  EXPECT_EQ(map[29 * 40], 3.0f);           // cell 2 (column 0, row 1) measured 3
}

TEST(NoiseSigmaMap, NearZeroWhereLocalNoiseIsTheSkyNoise) {
  const auto p = testing_planes::random_plane(96 * 96, 21);
  const auto m = dbpipe::noise_sigma_map(p, 96, 96, 1e-12f);
  for (float v : m) ASSERT_LT(std::fabs(v), 0.2f);
}

std::vector<float> distance_oracle(const std::vector<float>& p, std::size_t w, std::size_t h) {
  std::vector<float> out(w * h, Inf);
  for (std::size_t i = 0; i < w * h; ++i) {
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t j = 0; j < w * h; ++j) {
      // Written as !(p > 0) so that NaN is skipped along with zero and negative samples.
      if (!(p[j] > 0.0f)) continue;
      const auto dx = static_cast<std::int64_t>(i % w) - static_cast<std::int64_t>(j % w);
      const auto dy = static_cast<std::int64_t>(i / w) - static_cast<std::int64_t>(j / w);
      // Squares stay integers and the one rounding square root is taken in double, so the result
      // can be compared with EXPECT_EQ.
      best = std::min<std::uint64_t>(best, static_cast<std::uint64_t>(dx * dx + dy * dy));
    }
    if (best != std::numeric_limits<std::uint64_t>::max()) out[i] = static_cast<float>(std::sqrt(static_cast<double>(best)));
  }
  return out;
}

TEST(DistanceTransform, ExactAgainstBruteForce) {
  std::vector<float> one(9, 0.0f);
  one[0] = 1.0f;
  EXPECT_EQ(dbpipe::distance_transform(one, 3, 3),
            (std::vector<float>{0, 1, 2, 1, 1.4142135f, 2.236068f, 2, 2.236068f, 2.828427f}));
  struct Case {
    std::size_t w, h;
    float density;
  } cases[] = {{23, 17, 0.05f}, {40, 9, 0.01f}, {1, 30, 0.1f}, {30, 1, 0.1f}, {12, 12, 0.9f}, {1100, 6, 0.003f}};
  for (auto c : cases) {
    auto p = testing_planes::random_plane(c.w * c.h, 17);
    // A source is any sample above zero, so 1e-30 must count; the zeros and NaN around it must
    // not.
    for (float& v : p) v = v < c.density ? 1e-30f : (v < 0.5f ? 0.0f : NAN);
    EXPECT_EQ(dbpipe::distance_transform(p, c.w, c.h), distance_oracle(p, c.w, c.h)) << c.w << "x" << c.h;
  }
  for (float v : dbpipe::distance_transform(std::vector<float>(20, -1.0f), 5, 4)) EXPECT_EQ(v, Inf);
  for (float v : dbpipe::distance_transform(std::vector<float>(20, 1.0f), 5, 4)) EXPECT_EQ(v, 0.0f);
}

}  // namespace
