// The diffraction-spike fit: band geometry, centreline, free directions, pooling and the two regimes.
#include <gtest/gtest.h>

#include <cmath>

#include "fdml/spikefit/spikefit.hpp"

namespace quillan::fdml::spikefit {
namespace {

// Length 10.7 is cut to 10 and sampled in half-pixel steps, which gives 20 rows ending at 9.5;
// across, -10 to 10 in the same steps gives 41 columns. The 19 core columns are those with |c| <=
// 4.5. Lengths of 0.4, below zero or NaN give an empty band instead of an error.
TEST(SpikeBand, GeometryOfLength10point7AtW3) {
  const SpikeBand b = spike_band(10.7f, 3.0f);
  EXPECT_EQ(b.n_along, 20u);
  EXPECT_EQ(b.a.back(), 9.5f);
  EXPECT_EQ(b.M, 10u);
  EXPECT_EQ(b.n_across, 41u);
  EXPECT_EQ(b.c.front(), -10.0f);
  EXPECT_EQ(b.c.back(), 10.0f);
  EXPECT_EQ(std::count(b.core.begin(), b.core.end(), std::uint8_t{1}), 19);
  EXPECT_EQ(b.side.size(), 12u);
  EXPECT_EQ(b.inner.size(), 13u);   // |c| <= 3
  EXPECT_EQ(b.centre.size(), 5u);   // |c| <= 1
  EXPECT_EQ(spike_band(0.4f, 3.0f).n_along, 0u);
  EXPECT_EQ(spike_band(-2.0f, 3.0f).n_along, 0u);
  EXPECT_EQ(spike_band(NAN, 3.0f).n_along, 0u);
}

// A flat frame with small deterministic grain and a bright line along angle 0 from (cx, cy), shifted by
// `off` rows, over columns [x0, x1).
struct LineFrame {
  std::size_t W = 120, H = 60;
  std::vector<float> plane;
  LineFrame() : plane(W * H) {
    // Grain lies between 0.1 and just under 0.101 and comes from a hash of the index, so runs are
    // repeatable.
    for (std::size_t i = 0; i < plane.size(); ++i)
      plane[i] = 0.1f + 0.001f * static_cast<float>((i * 2654435761u >> 7) % 1000) / 1000.0f;
  }
  // Adds a Gaussian profile of sigma 0.8 rows (0.64 is its square) onto what is there, so calls on
  // neighbouring rows stack into a wider spike.
  void line(float cy, float off, std::size_t x0, std::size_t x1, float amp) {
    for (std::size_t y = 0; y < H; ++y)
      for (std::size_t x = x0; x < x1; ++x) {
        const float d = static_cast<float>(y) - (cy + off);
        plane[y * W + x] += amp * std::exp(-0.5f * d * d / 0.64f);
      }
  }
};

// Runs the steps in the order they feed each other: band, sampling grid, samples, side medians,
// centreline. The length of 50 gives 100 rows, hence 100 offsets.
std::vector<float> offsets_of(const LineFrame& f, float cy, float cx, float w) {
  const SpikeBand b = spike_band(50.0f, w);
  const std::vector<std::span<const float>> planes = {f.plane};
  const BandGrid g = build_band_grid(b, cy, cx, 0.0f, 1.0f, {});
  const auto S = sample_band(planes, f.W, f.H, g);
  const auto B = band_side_medians(S, b.side, b.n_along, b.n_across);
  return fit_centreline(b, S, B, w);
}

TEST(Centreline, FollowsASpikeOffTheNominalRayButNeverBeyondW) {
  for (const auto& [off, want] : {std::pair{0.0f, 0.0f}, {1.5f, 1.5f}, {-1.5f, -1.5f}, {5.0f, 3.0f}}) {
    LineFrame f;
    f.line(30.0f, off, 10, 70, 0.3f);
    const auto O = offsets_of(f, 30.0f, 10.0f, 3.0f);
    ASSERT_EQ(O.size(), 100u) << "offset " << off;
    for (const float o : O) {
      EXPECT_NEAR(o, want, 0.3f) << "offset " << off;
      EXPECT_LE(std::fabs(o), 3.0f);
    }
  }
  LineFrame flat;
  // Grain is wiped out so that no row can stand out; the fit then answers with an empty vector,
  // not zeros.
  std::fill(flat.plane.begin(), flat.plane.end(), 0.1f);
  EXPECT_TRUE(offsets_of(flat, 30.0f, 10.0f, 3.0f).empty());  // no significant rows
}

TEST(FreeDirections, EightDegreeExclusionIsNotSymmetric) {
  const auto at45 = free_directions(std::vector<float>{0.78539816f});
  // Of 180 directions 2 degrees apart, the eight from 38 to 52 degrees lie within 8 degrees of 45,
  // leaving 172.
  EXPECT_EQ(at45.size(), 172u);
  const auto at0 = free_directions(std::vector<float>{0.0f});
  const auto has = [&](std::size_t k) {
    // std::find needs the exact float, so the angle is rebuilt with the same rounding: a multiple
    // of four steps rounded to float, then the remainder added. For k = 5 that is four steps plus
    // one, 10 degrees.
    const float theta = static_cast<float>(static_cast<double>(static_cast<float>(static_cast<double>(k - k % 4) * 0.03490658503988659)) +
                                           static_cast<double>(k % 4) * 0.03490658476948738);
    return std::find(at0.begin(), at0.end(), theta) != at0.end();
  };
  EXPECT_FALSE(has(4));   // 8 degrees
  EXPECT_TRUE(has(176));  // 352 degrees
  EXPECT_FALSE(has(0));
  EXPECT_TRUE(has(5));
  EXPECT_EQ(free_directions({}).size(), 180u);
}

TEST(Isotonic, PoolsAdjacentViolators) {
  struct Case {
    std::vector<float> in, want;
  };
  // In {1, 3, 2} the rise from 1 to 3 is pooled to 2, 2 and the last 2 fits; in {2, 2, 5} the 5
  // pulls both earlier values in, giving 9 / 3 = 3.
  for (const Case& c : {Case{{1, 3, 2}, {2, 2, 2}}, Case{{3, 1, 2}, {3, 1.5f, 1.5f}}, Case{{5, 4, 4}, {5, 4, 4}},
                        Case{{}, {}}, Case{{2, 2, 5}, {3, 3, 3}}})
    EXPECT_EQ(isotonic_nonincreasing(c.in), c.want);
}

// The spike of a star at (cy, cx) along angle 0 over pixel columns [x0, x1); three equal planes.
std::vector<std::vector<PixelEdit>> fit_line(float cx, std::size_t x0, std::size_t x1, float length) {
  LineFrame f;
  f.line(30.0f, 0.0f, x0, x1, 0.2f);
  f.line(29.0f, 0.0f, x0, x1, 0.2f);
  f.line(31.0f, 0.0f, x0, x1, 0.2f);
  starmap::BrightStars stars;
  stars.y = {30.0f};
  stars.x = {cx};
  stars.radius = {5.0f};
  stars.spikes = {{0, 0.0f, length}};
  const std::vector<std::span<const float>> planes = {f.plane, f.plane, f.plane};
  return fit_diffraction_spikes(planes, f.W, f.H, stars, 0, 0.0f, length, 2.0f, 3.0f, 1.0f);
}

TEST(SpikeFit, SevenSpikeRowsCapEightModel) {
  // Columns 30 .. 32 lit: samples every half pixel see them at 7 rows from cx = 20, at 8 from cx = 20.25.
  const auto seven = fit_line(20.0f, 30, 33, 20.0f);
  const auto eight = fit_line(20.25f, 30, 33, 20.0f);
  ASSERT_EQ(seven.size(), 3u);
  EXPECT_EQ(seven[0].size(), 40u * 19u);  // capping: the core columns |c| <= 4.5
  EXPECT_EQ(eight[0].size(), 40u * 29u);  // model: |c| < 7.5
  for (const auto& e : {seven, eight}) {
    EXPECT_EQ(e[0].size(), e[1].size());
    for (std::size_t i = 0; i < e[0].size(); ++i) {
      ASSERT_EQ(e[0][i].pixel, e[2][i].pixel);
      ASSERT_EQ(e[0][i].value, e[2][i].value);
    }
  }
}

TEST(SpikeFit, ModelLowersTheSpikeToTheBackground) {
  LineFrame f;
  for (const float row : {29.0f, 30.0f, 31.0f}) f.line(row, 0.0f, 12, 80, 0.2f);
  starmap::BrightStars stars;
  stars.y = {30.0f};
  stars.x = {10.0f};
  stars.radius = {5.0f};
  stars.spikes = {{0, 0.0f, 75.0f}};
  const std::vector<std::span<const float>> planes = {f.plane};
  const auto E = fit_diffraction_spikes(planes, f.W, f.H, stars, 0, 0.0f, 75.0f, 2.0f, 3.0f, 1.0f);
  std::vector<float> out = f.plane;
  // Edits act as upper limits: min keeps a pixel that is already darker than the fitted value.
  for (const PixelEdit& e : E[0]) out[e.pixel] = std::min(out[e.pixel], e.value);
  for (std::size_t x = 30; x < 75; ++x) EXPECT_LT(out[30 * f.W + x], 0.13f) << x;  // was about 0.45
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_LE(out[i], f.plane[i]);
  // Length 0.4: one empty list per plane.
  const auto none = fit_diffraction_spikes(planes, f.W, f.H, stars, 0, 0.0f, 0.4f, 2.0f, 3.0f, 1.0f);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].empty());
}

}  // namespace
}  // namespace quillan::fdml::spikefit
