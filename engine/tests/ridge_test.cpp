/*
 * Checks the ridge filter, the weights built from it and the cap that limits how far a plane may
 * drop. brute_ridge serves as a slow reference computed from the definition, and the fast filter
 * must equal it exactly. Later tests follow the order of real use: ridge_background yields a
 * RidgeBackground, ridge_map turns that into a cap per pixel, and apply_ridge_cap applies the cap
 * to a changed plane. The last test runs the first two of these steps on one and on several
 * threads and compares bytes.
 */
#include "fdml/ridge.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include "fdml/imgops.hpp"
#include "support/planes.hpp"

namespace {

using namespace quillan;
using ridge::Plane;
// Lowest possible start for a running maximum.
constexpr float Inf = std::numeric_limits<float>::infinity();

// The opening maximum straight from its definition.
Plane brute_ridge(const Plane& p, std::size_t w, std::size_t h, double B) {
  Plane out(w * h, -Inf);
  // Signed sizes, because y + t * a and x + t * b go below zero near the border and would wrap
  // around as unsigned values.
  const auto W = static_cast<std::int64_t>(w), H = static_cast<std::int64_t>(h);
  auto inside = [&](std::int64_t y, std::int64_t x) { return y >= 0 && y < H && x >= 0 && x < W; };
  for (std::size_t k = 0; k < 20; ++k) {
    const auto [a, b] = ridge::kRidgeDirections[k];
    // n steps to each side of the pixel give a segment of 2n + 1 samples.
    const std::int64_t n = ridge::ridge_steps(B, k);
    Plane E(w * h);
    for (std::int64_t y = 0; y < H; ++y)
      for (std::int64_t x = 0; x < W; ++x) {
        // NaN stands for "no sample yet": min_num and max_num let a number win over it, so samples
        // outside the frame are simply skipped.
        float m = NAN;
        for (std::int64_t t = -n; t <= n; ++t)
          if (inside(y + t * a, x + t * b)) m = imgops::min_num(m, p[(y + t * a) * W + x + t * b]);
        E[y * W + x] = m;
      }
    // The second pass reads E on both sides of each pixel, so the minimum pass must have finished
    // the plane first. A minimum followed by a maximum along the same segment is an opening.
    for (std::int64_t y = 0; y < H; ++y)
      for (std::int64_t x = 0; x < W; ++x) {
        float m = NAN;
        for (std::int64_t t = -n; t <= n; ++t)
          if (inside(y + t * a, x + t * b)) m = imgops::max_num(m, E[(y + t * a) * W + x + t * b]);
        // The result keeps the best direction for each pixel: a structure survives if one of the
        // 20 segments fits inside it.
        out[y * W + x] = imgops::max_num(out[y * W + x], m);
      }
  }
  return out;
}

// The count is B / 2 divided by the length of the direction's vector. For B = 13 and (1, 3) that
// is 6.5 / 3.162 = 2.06, so 2; for (1, 1) it is 6.5 / 1.414 = 4.60, so 5.
TEST(RidgeScale, StepCountsFollowTheTable) {
  EXPECT_EQ(ridge::ridge_steps(13.0, 0), 6);   // 6.5 rounds to even
  EXPECT_EQ(ridge::ridge_steps(13.0, 2), 2);   // (1, 3): 2.06
  EXPECT_EQ(ridge::ridge_steps(13.0, 5), 5);   // (1, 1): 4.60
  EXPECT_EQ(ridge::ridge_steps(2.0, 1), 1);    // at least 1
}

TEST(RidgeScale, EqualsTheDefinitionOnRandomPlanes) {
  // The last frame spans two column blocks and three row bands of the tiled filter.
  for (const auto& [w, h, B] : {std::tuple{37u, 29u, 13.0}, std::tuple{50u, 41u, 20.0}, std::tuple{9u, 60u, 13.0},
                                std::tuple{1100u, 300u, 13.0}}) {
    // Minimum and maximum only pick existing samples and never round, so exact equality is a fair
    // demand here.
    Plane p = testing_planes::random_plane(w * h, 7 + w, 0.0f, 1.0f, 53);
    EXPECT_EQ(ridge::ridge_scale(p, w, h, B), brute_ridge(p, w, h, B)) << w << "x" << h << " B " << B;
  }
}

TEST(RidgeScale, StarsVanishLinesSurviveFlatStays) {
  const std::size_t w = 80, h = 80;
  Plane flat(w * h, 0.25f);
  EXPECT_EQ(ridge::ridge_scale(flat, w, h, 13.0), flat);
  Plane star = flat;
  // A single bright pixel is shorter than any segment: each one through it also meets a 0.25
  // neighbour, and the minimum removes the star.
  star[40 * w + 40] = 1.0f;
  EXPECT_EQ(ridge::ridge_scale(star, w, h, 13.0), flat);
  for (std::size_t k = 0; k < 20; ++k) {
    const auto [a, b] = ridge::kRidgeDirections[k];
    Plane line = flat;
    // 60 steps from the centre run past the border of an 80 pixel frame in either sense, so the
    // line has no free end inside. For (1, 3) it is dotted, with one pixel in every third column,
    // and must still survive unchanged.
    for (int t = -60; t <= 60; ++t) {
      const int y = 40 + t * a, x = 40 + t * b;
      if (y >= 0 && y < 80 && x >= 0 && x < 80) line[y * w + x] = 1.0f;
    }
    EXPECT_EQ(ridge::ridge_scale(line, w, h, 13.0), line) << "direction " << k;
  }
}

TEST(RidgeScale, LargeScalesRunOnBlockMeans) {
  const std::size_t w = 90, h = 70;
  const Plane p = testing_planes::random_plane(w * h, 5);
  // B = 70: o = 2, scale 35 on the 45 x 35 block means, then resized back.
  Plane means(45 * 35);
  // The comparison below is exact and float sums depend on their order, so the four samples are
  // added row by row and divided once.
  for (std::size_t j = 0; j < 35; ++j)
    for (std::size_t i = 0; i < 45; ++i) {
      float s = 0.0f;
      for (std::size_t y = 2 * j; y < 2 * j + 2; ++y)
        for (std::size_t x = 2 * i; x < 2 * i + 2; ++x) s += p[y * w + x];
      means[j * 45 + i] = s / 4.0f;
    }
  const Plane expect = imgops::resize_bilinear(brute_ridge(means, 45, 35, 35.0), 45, 35, 90, 70);
  EXPECT_EQ(ridge::ridge_scale(p, w, h, 70.0), expect);
  EXPECT_TRUE(ridge::ridge_scale(p, 0, 0, 13.0).empty());
}

// One star at row 50, column 50, with one spike of length 30 for each angle in radians.
fdml::starmap::BrightStars spiked(std::vector<float> angles) {
  fdml::starmap::BrightStars s;
  s.y = {50.0f};
  s.x = {50.0f};
  s.radius = {3.0f};
  s.scale = {1.0f};
  for (float a : angles) s.spikes.push_back({0, a, 30.0f});
  return s;
}

TEST(RidgeBackground, WeightsFromEdgesZerosAndSpikes) {
  const std::size_t w = 120, h = 100, n = w * h;
  Plane in(n, 0.2f);
  // A 20 x 20 block of exact zeros (400 px) and a 10 x 10 one (100 px, ignored).
  for (std::size_t y = 0; y < 20; ++y)
    for (std::size_t x = 100; x < 120; ++x) in[y * w + x] = 0.0f;
  for (std::size_t y = 80; y < 90; ++y)
    for (std::size_t x = 0; x < 10; ++x) in[y * w + x] = 0.0f;
  const std::vector<Plane> result{in};
  // The spans only view `in`, which must stay alive and unchanged for all calls below.
  const std::span<const float> input[] = {in};
  std::vector<output::StageTiming> t;
  const auto rb = ridge::ridge_background(t, result, input, w, h, nullptr, NAN, {});
  EXPECT_EQ(rb.scale, 13.0);
  EXPECT_EQ(rb.half_scale, 7u);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].label, "post:ridge_bg");
  // With half_scale 7 the weight is still 0 at 7 px from an edge and has reached 1 at twice that
  // distance.
  EXPECT_EQ(rb.weights[50 * w + 7], 0.0f);   // 7 px from the left edge
  EXPECT_EQ(rb.weights[50 * w + 14], 1.0f);  // 14 px from it
  EXPECT_EQ(rb.weights[50 * w + 50], 1.0f);
  EXPECT_EQ(rb.weights[25 * w + 105], 0.0f);  // 5 px below the big zero region
  // Five pixels from the small block, as the sample above is from the big one, but column 14 is
  // also far enough from the left edge to show full weight.
  EXPECT_EQ(rb.weights[85 * w + 14], 1.0f);   // beside the small one
  ASSERT_EQ(rb.protect.size(), n);
  // The zero region ends at row 19, so row 39 is still protected and row 41, 22 px away, is not.
  EXPECT_EQ(rb.protect[39 * w + 110], 1);  // 20 px below the zero region
  EXPECT_EQ(rb.protect[41 * w + 110], 0);
  EXPECT_TRUE(rb.stars.empty());

  // Spike angles 0.01 and 3.13 wrap into one horizontal direction: the spike mask keeps the weights at 0
  // along the row of the star, out to its spike length, on both sides.
  const auto stars = spiked({0.01f, 3.13f});
  const auto rs = ridge::ridge_background(t, result, input, w, h, &stars, 2.0f, {});
  // Columns 75 and 25 lie 25 px from the star, within the spike length of 30; row 30 lies off the
  // spike.
  EXPECT_EQ(rs.weights[50 * w + 75], 0.0f);
  EXPECT_EQ(rs.weights[50 * w + 25], 0.0f);
  EXPECT_GT(rs.weights[30 * w + 75], 0.0f);
  EXPECT_EQ(rs.protect[50 * w + 78], 1);
  EXPECT_EQ(rs.stars.size(), 1u);
  // With a crowding plane the weight falls to 1 - crowd.
  const Plane crowd(n, 0.75f);
  const auto rc = ridge::ridge_background(t, result, input, w, h, nullptr, NAN, crowd);
  // This pixel had weight 1 without crowding, so 1 - 0.75 = 0.25 comes from the crowding plane
  // alone.
  EXPECT_EQ(rc.weights[50 * w + 50], 0.25f);
  EXPECT_EQ(rc.protect[50 * w + 50], 1);
}

TEST(RidgeCap, BoundsTheDropAndNeverUndoesARaise) {
  const std::size_t w = 64, h = 64, n = w * h;
  Plane P = testing_planes::random_plane(n, 3, 0.19f, 0.21f);
  ridge::RidgeBackground rb;
  rb.width = w;
  rb.height = h;
  rb.weights.assign(n, 1.0f);
  // Every fifth pixel gets weight 0, which must switch the cap off there: ridge_map answers 1e9
  // and the plane stays untouched.
  for (std::size_t i = 0; i < n; i += 5) rb.weights[i] = 0.0f;
  rb.ridge.push_back(P);  // a plane equal to its ridge background
  // The timer is a global counter, so it is reset to show that this call adds to it.
  ridge::RIDGE_CAP_NANOS = 0;
  const Plane C = ridge::ridge_map(rb, P, rb.ridge[0]);
  EXPECT_GT(ridge::RIDGE_CAP_NANOS.load(), 0u);
  Plane Q = P;
  for (std::size_t i = 0; i < n; ++i) Q[i] = i % 2 ? P[i] - 0.1f : P[i] + 0.1f;  // lower odd, raise even pixels
  const Plane before = Q;
  ridge::apply_ridge_cap(P, rb, C, Q);
  for (std::size_t i = 0; i < n; ++i) {
    if (rb.weights[i] == 0.0f) {
      EXPECT_EQ(C[i], 1e9f);
      EXPECT_EQ(Q[i], before[i]);
    } else if (i % 2 == 0) {
      EXPECT_EQ(Q[i], before[i]);  // a raise stays
    } else {
      // The small factor leaves room for float rounding when the capped value is computed and
      // subtracted again.
      EXPECT_LE(P[i] - Q[i], C[i] * 1.0001f);
      // The cap may only lift a lowered pixel back towards P, never push it further down.
      EXPECT_GE(Q[i], before[i]);
    }
  }
  // All-NaN samples: no cap anywhere.
  Plane nan_plane(n, NAN);
  for (float c : ridge::ridge_map(rb, nan_plane, nan_plane)) ASSERT_EQ(c, 1e9f);
}

TEST(RidgeScale, SameBytesOnOneAndManyThreads) {
  const std::size_t w = 300, h = 260;
  const Plane p = testing_planes::star_field(w, h, 4, 60);
  const std::vector<Plane> result{p};
  const std::span<const float> input[] = {p};
  const auto stars = spiked({0.3f, 1.87f, 3.44f, 5.01f});
  Plane a, b;
  std::vector<output::StageTiming> t;
  // Everything inside execute runs in that arena, which bounds the number of threads the filter
  // can use.
  tbb::task_arena one(1), many(6);
  one.execute([&] {
    const auto rb = ridge::ridge_background(t, result, input, w, h, &stars, 3.0f, {});
    a = rb.ridge[0];
    a.insert(a.end(), rb.weights.begin(), rb.weights.end());
    const Plane c = ridge::ridge_map(rb, p, rb.ridge[0]);
    a.insert(a.end(), c.begin(), c.end());
  });
  many.execute([&] {
    const auto rb = ridge::ridge_background(t, result, input, w, h, &stars, 3.0f, {});
    b = rb.ridge[0];
    b.insert(b.end(), rb.weights.begin(), rb.weights.end());
    const Plane c = ridge::ridge_map(rb, p, rb.ridge[0]);
    b.insert(b.end(), c.begin(), c.end());
  });
  ASSERT_EQ(a.size(), b.size());
  // memcmp is stricter than comparing floats: it tells 0.0 from -0.0 and accepts equal NaN
  // patterns.
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

}  // namespace
