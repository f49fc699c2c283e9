#include "fdml/rimfix.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include "fdml/crowd.hpp"
#include "fdml/imgops.hpp"
#include "scoped_env.hpp"
#include "support/planes.hpp"

namespace {

using namespace quillan;
using rimfix::Plane;
using test_support::ScopedEnv;

TEST(LargeMedian, EqualsTheLowerMedianOnBothPathsAndOnSkewedSamples) {
  for (const std::size_t n : {std::size_t{65535}, std::size_t{65536}, std::size_t{200001}}) {
    const Plane v = testing_planes::random_plane(n, static_cast<std::uint32_t>(n), -1.0f, 1.0f, 1001);
    EXPECT_EQ(imgops::median_large(v), imgops::median_copy(v)) << n;
  }
  // Runs of 64 ascending values whose first value is the run's largest: every 64th value lies above the
  // median.
  Plane miss(64 * 2048);
  for (std::size_t r = 0; r < 2048; ++r) {
    miss[64 * r] = 1000.0f + static_cast<float>(r);
    for (std::size_t j = 1; j < 64; ++j) miss[64 * r + j] = static_cast<float>(r * 64 + j) * 1e-3f;
  }
  EXPECT_EQ(imgops::median_large(miss), imgops::median_copy(miss));
  EXPECT_TRUE(std::isnan(imgops::median_large(Plane{})));
  // The total order on the long path: NaN of both signs, infinities, signed zeros, denormals and long ties,
  // with the median landing on each kind in turn.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::array<float, 8> kinds = {-nan, -inf, -0.0f, 0.0f, 1e-41f, 0.5f, inf, nan};
  std::mt19937 rng(7);
  for (std::size_t at = 0; at < kinds.size(); ++at) {
    Plane v(70001);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = kinds[(at + (i % 3 == 0 ? 0 : rng() % 8)) % 8];
    for (std::size_t i = 0; i < v.size(); i += 5) v[i] = kinds[at];
    const float got = imgops::median_large(v), want = imgops::median_copy(v);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << at;
  }
}

TEST(CellMaps, ConstantPlanesAndEdgeCells) {
  const Plane two(40 * 40, 2.0f);
  for (float v : rimfix::cell_scale_map(two, 40, 40, nullptr)) ASSERT_NEAR(v, 2.9652f, 1e-5f);
  for (float v : rimfix::block_level_map(two, 40, 40, nullptr)) ASSERT_NEAR(v, 2.0f, 1e-6f);
  // No sky pixel anywhere: every cell NaN, the grid zeros, the map and its floor 0.
  const rimfix::Bytes none(40 * 40, 0);
  for (float v : rimfix::cell_scale_map(two, 40, 40, &none)) ASSERT_EQ(v, 0.0f);
}

// The cell maps as defined: each 32 x 32 cell's sample gathered and its statistic taken by the image
// operations, then filled, box-meaned and resized.
template <class Stat>
Plane cell_oracle(const Plane& p, std::size_t w, std::size_t h, const rimfix::Bytes* sky, Stat stat) {
  const std::size_t gx = (w + 31) / 32, gy = (h + 31) / 32;
  std::vector<float> grid(gx * gy);
  for (std::size_t cell = 0; cell < gx * gy; ++cell) {
    std::vector<float> s;
    for (std::size_t y = 32 * (cell / gx); y < 32 * (cell / gx) + 32; ++y)
      for (std::size_t x = 32 * (cell % gx); x < 32 * (cell % gx) + 32; ++x) {
        const std::size_t i = std::min(y, h - 1) * w + std::min(x, w - 1);
        if (!sky || (*sky)[i] == 1) s.push_back(p[i]);
      }
    grid[cell] = sky && s.size() <= 63 ? NAN : stat(s);
  }
  if (sky) {
    auto filled = crowd::fill_nan_grid(grid, gx, gy);
    grid = filled ? *filled : std::vector<float>(gx * gy, 0.0f);
  }
  return imgops::resize_bilinear(imgops::box_mean(grid, gx, gy, 3), gx, gy, w, h);
}

std::vector<std::uint32_t> bits_of(const Plane& v) {
  std::vector<std::uint32_t> b(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) std::memcpy(&b[i], &v[i], 4);
  return b;
}

TEST(CellMaps, CellStatisticsEqualTheImageOperationsBitForBit) {
  const std::size_t w = 100, h = 70;
  const float nneg = -std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::size_t every;
    float value;
    const char* why;
  };
  // Values planted at every k-th pixel of a noisy plane (several cases stack).
  const Case cases[] = {{5, 0.5f, "ties at the statistic"}, {7, -0.0f, "negative zeros"}, {9, 0.0f, "positive zeros"},
                        {11, NAN, "NaN"}, {13, nneg, "negative NaN"}, {17, INFINITY, "+inf"},
                        {19, -INFINITY, "-inf"}, {23, -3.0f, "negatives"}};
  Plane p = testing_planes::random_plane(w * h, 5, 0.0f, 1.0f);
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < p.size(); i += c.every) p[i] = c.value;
    rimfix::Bytes sky(w * h, 1);
    for (std::size_t i = 0; i < sky.size(); i += 3) sky[i] = 0;
    for (std::size_t i = 0; i < 40 * w; ++i) sky[i] = i % w < 40 ? 0 : sky[i];  // a cell with no sky
    for (const rimfix::Bytes* s : std::array<const rimfix::Bytes*, 2>{nullptr, &sky}) {
      const Plane level = cell_oracle(p, w, h, s, [](std::vector<float>& v) { return imgops::quantile_f32(v, 0.2f); });
      EXPECT_EQ(bits_of(rimfix::block_level_map(p, w, h, s)), bits_of(level)) << c.why;
      Plane absolute(p.size());
      for (std::size_t i = 0; i < p.size(); ++i) absolute[i] = std::fabs(p[i]);
      Plane scale = cell_oracle(absolute, w, h, s, [](std::vector<float>& v) { return imgops::median_f32(v) * 1.4826f; });
      std::vector<float> at_sky;
      for (std::size_t i = 0; i < scale.size(); ++i)
        if (!s || (*s)[i] == 1) at_sky.push_back(scale[i]);
      const float floor = 0.3f * imgops::median_large(at_sky);
      for (float& v : scale) v = imgops::max_num(v, floor);
      EXPECT_EQ(bits_of(rimfix::cell_scale_map(p, w, h, s)), bits_of(scale)) << c.why;
    }
  }
  // Every value of a cell NaN or infinite: the quantile falls back to the selected value.
  Plane odd(64 * 64, NAN);
  for (std::size_t i = 0; i < odd.size(); i += 2) odd[i] = INFINITY;
  EXPECT_EQ(bits_of(rimfix::block_level_map(odd, 64, 64, nullptr)),
            bits_of(cell_oracle(odd, 64, 64, nullptr, [](std::vector<float>& v) { return imgops::quantile_f32(v, 0.2f); })));
}

TEST(RimWindowSide, FollowsHalfTheFwhm) {
  for (const auto& [fwhm, side] : {std::pair{0.0f, 5u}, {4.9f, 5u}, {5.0f, 7u}, {7.0f, 9u}, {NAN, 5u}, {-3.0f, 5u}})
    EXPECT_EQ(rimfix::rim_window_side(fwhm), side) << fwhm;
}

// Input planes with stars; the starless planes are the star-free frame with dark rings of 0.05 around
// the stars: in plane 0 only around the "red" stars, in every plane around the "grey" ones.
struct RimFrame {
  std::size_t w = 192, h = 192;
  std::vector<Plane> input, starless;
  std::vector<std::pair<float, float>> red, grey;
  std::vector<std::uint8_t> ring;  // 1 on red rings, 2 on grey rings
};

RimFrame rim_frame(std::size_t planes) {
  RimFrame f;
  const std::size_t n = f.w * f.h;
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.004f);
  f.ring.assign(n, 0);
  for (std::size_t k = 0; k < 9; ++k) {
    const float y = 24.0f + 64.0f * static_cast<float>(k / 3) + 0.3f, x = 24.0f + 64.0f * static_cast<float>(k % 3) + 0.4f;
    (k % 2 ? f.grey : f.red).emplace_back(y, x);
  }
  f.input.assign(planes, Plane(n));
  f.starless.assign(planes, Plane(n));
  for (std::size_t c = 0; c < planes; ++c)
    for (std::size_t i = 0; i < n; ++i) f.input[c][i] = f.starless[c][i] = 0.2f + noise(rng);
  for (int kind = 0; kind < 2; ++kind)
    for (const auto& [sy, sx] : kind == 0 ? f.red : f.grey)
      for (std::size_t y = 0; y < f.h; ++y)
        for (std::size_t x = 0; x < f.w; ++x) {
          const float dy = static_cast<float>(y) - sy, dx = static_cast<float>(x) - sx, r = std::sqrt(dy * dy + dx * dx);
          const std::size_t i = y * f.w + x;
          for (std::size_t c = 0; c < planes; ++c) f.input[c][i] += 0.4f * std::exp(-r * r / 3.2f);
          if (r >= 2.0f && r <= 4.0f) {
            f.ring[i] = static_cast<std::uint8_t>(kind + 1);
            for (std::size_t c = 0; c < planes; ++c)
              if (kind == 1 || c == 0) f.starless[c][i] -= 0.05f;
          }
        }
  return f;
}

// The share of the ring depth left in plane c on rings of `kind`.
double depth_left(const RimFrame& f, const std::vector<Plane>& out, std::size_t c, std::uint8_t kind) {
  double before = 0, after = 0;
  for (std::size_t i = 0; i < f.ring.size(); ++i)
    if (f.ring[i] == kind) {
      before += 0.05;
      after += 0.05 - (out[c][i] - f.starless[c][i]);
    }
  return after / before;
}

TEST(RimFix, FullLiftsColouredRimsOnlyPlainLiftsAll) {
  const RimFrame f = rim_frame(3);
  const std::vector<std::span<const float>> in(f.input.begin(), f.input.end());
  {
    ScopedEnv env("FDML_RIM_FIX", "1");
    const auto r = rimfix::rim_fix(f.starless, in, f.w, f.h, 3.0f);
    ASSERT_TRUE(r);
    EXPECT_LE(depth_left(f, r->planes, 0, 1), 0.6);
    EXPECT_GE(depth_left(f, r->planes, 0, 2), 0.9);
    EXPECT_GE(depth_left(f, r->planes, 1, 2), 0.9);
    // Far from every star nothing changes, and the masks say exactly where values changed.
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t i = 0; i < f.ring.size(); ++i) {
        ASSERT_EQ(r->changed[c][i], r->planes[c][i] != f.starless[c][i] ? 1 : 0);
        ASSERT_GE(r->planes[c][i], 0.0f);
      }
  }
  {
    ScopedEnv env("FDML_RIM_FIX", "8");
    const auto r = rimfix::rim_fix(f.starless, in, f.w, f.h, 3.0f);
    ASSERT_TRUE(r);
    EXPECT_LE(depth_left(f, r->planes, 0, 1), 0.6);
    EXPECT_LE(depth_left(f, r->planes, 0, 2), 0.6);
    EXPECT_LE(depth_left(f, r->planes, 2, 2), 0.6);
  }
}

TEST(RimFix, OnlyExactlyEightSelectsThePlainVariant) {
  const RimFrame f = rim_frame(3);
  const std::vector<std::span<const float>> in(f.input.begin(), f.input.end());
  for (const char* value : {"1", "8", "08", "8 ", "18", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("FDML_RIM_FIX", value);
    const auto r = rimfix::rim_fix(f.starless, in, f.w, f.h, 3.0f);
    ASSERT_TRUE(r);
    const bool plain = value && std::strcmp(value, "8") == 0;
    EXPECT_EQ(depth_left(f, r->planes, 1, 2) < 0.6, plain) << (value ? value : "unset");
  }
}

TEST(RimFix, NothingWithoutFootprintOrCandidateAndOnePlaneFullLiftsNothing) {
  ScopedEnv env("FDML_RIM_FIX", nullptr);
  const RimFrame f = rim_frame(1);
  const std::vector<std::span<const float>> in(f.input.begin(), f.input.end());
  // The working planes equal to the input: no footprint.
  EXPECT_FALSE(rimfix::rim_fix(f.input, in, f.w, f.h, 3.0f));
  // Stars removed cleanly, no rim: a footprint without a candidate.
  std::vector<Plane> clean = f.starless;
  for (std::size_t i = 0; i < f.ring.size(); ++i)
    if (f.ring[i]) clean[0][i] += 0.05f;
  EXPECT_FALSE(rimfix::rim_fix(clean, in, f.w, f.h, 3.0f));
  // One plane, full variant: a result equal to the working planes with zero masks.
  const auto r = rimfix::rim_fix(f.starless, in, f.w, f.h, 3.0f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->planes, f.starless);
  EXPECT_EQ(std::count(r->changed[0].begin(), r->changed[0].end(), 1), 0);
  // The plain variant lifts the same frame.
  ScopedEnv plain("FDML_RIM_FIX", "8");
  const auto p = rimfix::rim_fix(f.starless, in, f.w, f.h, 3.0f);
  ASSERT_TRUE(p);
  EXPECT_GT(std::count(p->changed[0].begin(), p->changed[0].end(), 1), 0);
}

TEST(RimFix, EightProfileLinesForThreePlanes) {
  const RimFrame f = rim_frame(3);
  const std::vector<std::span<const float>> in(f.input.begin(), f.input.end());
  ScopedEnv prof("QUILLAN_FDML_PROFILE", "1");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(rimfix::rim_fix(f.starless, in, f.w, f.h, 3.0f));
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> labels;
  for (std::size_t at = 0; (at = err.find("  prof ", at)) != std::string::npos; at += 7)
    labels.push_back(err.substr(at + 7, err.find('\n', at) - at - 7));
  const std::vector<std::string> expect = {"rim: blur + noise", "rim: footprint",
                                           "rim: closing + block q + bias (channel)",
                                           "rim: closing + block q + bias (channel)",
                                           "rim: closing + block q + bias (channel)",
                                           "rim: components", "rim: cells", "rim: lift"};
  ASSERT_EQ(labels.size(), expect.size()) << err;
  for (std::size_t k = 0; k < expect.size(); ++k) {
    // The label padded to 28 characters, a blank, the milliseconds in 8 with one decimal, " ms".
    const std::size_t pad = std::max<std::size_t>(expect[k].size(), 28);
    EXPECT_EQ(labels[k].substr(0, expect[k].size()), expect[k]);
    ASSERT_EQ(labels[k].size(), pad + 12) << labels[k];
    EXPECT_EQ(labels[k].substr(pad + 9), " ms");
    EXPECT_EQ(labels[k][pad + 7], '.');
  }
}

TEST(RimFix, SameBytesOnOneAndManyThreads) {
  const RimFrame f = rim_frame(3);
  const std::vector<std::span<const float>> in(f.input.begin(), f.input.end());
  tbb::task_arena one(1), many(6);
  for (const char* v : {"1", "8"}) {
    ScopedEnv env("FDML_RIM_FIX", v);
    std::optional<rimfix::RimFixResult> a, b;
    one.execute([&] { a = rimfix::rim_fix(f.starless, in, f.w, f.h, 3.0f); });
    many.execute([&] { b = rimfix::rim_fix(f.starless, in, f.w, f.h, 3.0f); });
    ASSERT_TRUE(a && b);
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_EQ(std::memcmp(a->planes[c].data(), b->planes[c].data(), a->planes[c].size() * 4), 0);
      EXPECT_EQ(a->changed[c], b->changed[c]);
    }
  }
}

}  // namespace
