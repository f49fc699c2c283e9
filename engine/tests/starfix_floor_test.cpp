#include "fdml/starfix_floor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include "fdml/halolaw/sampling.hpp"
#include "fdml/crowd_fit.hpp"
#include "fdml/imgops.hpp"
#include "options.hpp"
#include "scoped_env.hpp"
#include "support/planes.hpp"
#include "support/render.hpp"

namespace {

using namespace quillan;
using starfix::Bytes;
using starfix::Plane;
using test_support::ScopedEnv;

fdml::starmap::BrightStars table(std::vector<std::array<float, 3>> yxr) {
  fdml::starmap::BrightStars s;
  for (const auto& [y, x, r] : yxr) {
    s.y.push_back(y);
    s.x.push_back(x);
    s.radius.push_back(r);
  }
  return s;
}

TEST(StarDiscMask, ClusterRimsAndZeroRadius) {
  // Star 0 lies exactly on the rim of the cluster (distance^2 = R^2 = 25): masked. Star 1 strictly inside
  // it: not masked. Star 2 has radius 0 on a whole pixel: only that pixel. Star 3 radius 0 off the grid.
  const auto stars = table({{10, 15, 2}, {10, 11, 2}, {30, 30, 0}, {30.5f, 20.5f, 0}});
  const std::array<float, 3> cluster{10, 10, 5};
  const Bytes m = starfix::star_disc_mask(&stars, std::span(&cluster, 1), 40, 40);
  EXPECT_EQ(m[10 * 40 + 15], 1);
  EXPECT_EQ(m[10 * 40 + 11], 0);
  EXPECT_EQ(m[10 * 40 + 9], 0);
  EXPECT_EQ(std::count(m.begin() + 25 * 40, m.end(), 1), 1);
  EXPECT_EQ(m[30 * 40 + 30], 1);
  EXPECT_EQ(starfix::star_disc_mask(nullptr, {}, 4, 4), Bytes(16, 0));
}

TEST(SpikeExclusion, PointsAlongTheSpikeOnly) {
  auto stars = table({{10, 10, 3}});
  // fwhm 0 gives side 1: the points themselves. 5.9 draws t = 0 .. 4; 0.9 draws nothing.
  for (const auto& [length, points] : {std::pair{5.9f, 5}, {0.9f, 0}, {1.0f, 1}}) {
    stars.spikes = {{0, 0.0f, length}};
    const Bytes e = starfix::spike_exclusion(stars, 30, 30, 0.0f);
    EXPECT_EQ(std::count(e.begin(), e.end(), 1), points) << length;
    if (points) {
      EXPECT_EQ(e[10 * 30 + 10 + points - 1], 1);
    }
  }
  // Upward along the rows (pi / 2), grown by trunc(6 * 1.0) | 1 = 7.
  stars.spikes = {{0, 1.5707964f, 3.0f}};
  const Bytes e = starfix::spike_exclusion(stars, 30, 30, 1.0f);
  EXPECT_EQ(std::count(e.begin(), e.end(), 1), 7 * 9);
  EXPECT_EQ(crowd::cluster_rank_footprint(0.0f).offsets.size(), 1u);
}

TEST(PitSalt, DigitsWithAnOptionalPlus) {
  for (const auto& [text, salt] : {std::pair<const char*, std::uint64_t>{nullptr, 11}, {"11", 11}, {"+11", 11},
                                   {"011", 11}, {"-3", 11}, {"abc", 11}, {"", 11}, {"+", 11}, {"12", 12},
                                   {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 11}}) {
    ScopedEnv env("QUILLAN_FDML_PIT_SALT", text);
    EXPECT_EQ(starfix::pit_salt(), salt) << (text ? text : "unset");
  }
  // Plane 1's grain at pixel i is plane 0's at i + w h, across the 32-bit wrap too.
  for (const std::size_t i : {std::size_t{0}, std::size_t{17}, std::size_t{4000000000u}})
    EXPECT_EQ(starfix::pit_grain(1, i, 300000000, 11), starfix::pit_grain(0, i + 300000000, 300000000, 11));
}

// A crowded grey field: the input with many faint stars, the starless planes with them taken off too
// deeply (pits) and some left.
struct Field {
  std::size_t w = 160, h = 128;
  std::vector<Plane> input, starless;
  Plane crowding;
};

Field crowded_field(std::size_t planes) {
  render::Options o;
  o.width = 160;
  o.height = 128;
  o.stars = 500;
  o.peak_min = 0.05f;
  o.peak_max = 0.3f;
  o.seed = 9;
  const render::Frame f = render::render(o);
  Field d;
  for (std::size_t c = 0; c < planes; ++c) {
    d.input.push_back(f.planes[0]);
    Plane s = f.background;
    for (std::size_t i = 0; i < s.size(); ++i) s[i] += (f.planes[0][i] - f.background[i]) * 0.0f - 0.01f * ((i * 7 + c) % 5 == 0);
    d.starless.push_back(std::move(s));
  }
  d.crowding.assign(d.w * d.h, 1.0f);
  return d;
}

TEST(FillPits, SaltsGateAndCeiling) {
  const Field f = crowded_field(3);
  const std::vector<std::span<const float>> in(f.input.begin(), f.input.end());
  const Bytes excl(f.w * f.h, 0);
  const float sigma = 0.005f;
  // No crowding, no bright bit: an unchanged copy.
  const Plane none(f.w * f.h, 0.0f);
  const Bytes dark(f.w * f.h, 0);
  EXPECT_EQ(starfix::fill_pits(in, f.starless, f.w, f.h, none, &dark, excl, sigma, 3.0f), f.starless);

  std::vector<std::vector<Plane>> outs;
  for (const char* salt : {static_cast<const char*>(nullptr), "11", "+11", "011", "-3", "abc", "12"}) {
    ScopedEnv env("QUILLAN_FDML_PIT_SALT", salt);
    outs.push_back(starfix::fill_pits(in, f.starless, f.w, f.h, f.crowding, nullptr, excl, sigma, 3.0f));
  }
  for (std::size_t k = 1; k < 6; ++k) EXPECT_EQ(outs[k], outs[0]) << k;
  EXPECT_NE(outs[6], outs[0]);
  // Never above max(starless, H50 + sigma), never moved by more than 2.5 sigma (crowding 1, no bright mask).
  std::size_t raised = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const Plane h50 = crowd::local_sky_background(f.starless[k], f.w, f.h, 0.5f);
    for (std::size_t i = 0; i < f.w * f.h; ++i) {
      ASSERT_LE(outs[0][k][i], std::max(f.starless[k][i], h50[i] + sigma));
      ASSERT_LE(std::fabs(outs[0][k][i] - f.starless[k][i]), 2.5f * sigma * 1.0001f);
      raised += outs[0][k][i] > f.starless[k][i];
    }
  }
  EXPECT_GT(raised, 1000u);
}

// A window with a flat annulus at 0.2 and a core of starless value `core` under an input core of 1.0.
struct PitCase {
  starfix::StarWindow win;
  std::vector<Plane> starless;
  std::vector<Plane> input;
  std::size_t w = 64, h = 64;
};

PitCase pit_case(float core, std::size_t annulus_px) {
  PitCase c;
  c.win = starfix::star_annulus_window(4.0f, 2.0f, false, 2.0f, 3.0f, 0.0f, 32.0f, 32.0f, c.h, c.w);
  // Keep exactly `annulus_px` annulus pixels.
  std::size_t kept = 0;
  for (auto& a : c.win.annulus)
    if (a && ++kept > annulus_px) a = 0;
  c.starless.assign(1, Plane(c.w * c.h, 0.2f));
  c.input.assign(1, Plane(c.w * c.h, 0.2f));
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.0f, 0.002f);
  for (float& v : c.starless[0]) v += nd(rng);
  for (std::size_t y = 0; y < c.h; ++y)
    for (std::size_t x = 0; x < c.w; ++x) {
      const float dy = static_cast<float>(y) - 32.0f, dx = static_cast<float>(x) - 32.0f;
      if (dy * dy + dx * dx <= 9.0f) {
        c.starless[0][y * c.w + x] = core;
        c.input[0][y * c.w + x] = 1.0f;
      }
    }
  return c;
}

std::optional<std::vector<std::vector<float>>> fit(const PitCase& c, std::optional<std::pair<float, float>> limits,
                                                   std::uint64_t& counter) {
  starfix::FitArgs f;
  f.starless = c.starless;
  const std::vector<std::span<const float>> in(c.input.begin(), c.input.end());
  f.input = in;
  f.width = c.w;
  f.window = &c.win;
  f.y = 32.0f;
  f.x = 32.0f;
  f.a = 3.0f;
  f.r = 4.0f;
  f.band = 2.0f;
  f.fwhm = 2.0f;
  f.counter = &counter;
  f.limits = limits;
  return starfix::starfix_background_fit(f);
}

TEST(StarfixBackgroundFit, AnnulusCountsAndDepthLimits) {
  std::uint64_t counter = 0;
  EXPECT_FALSE(fit(pit_case(0.0f, 29), std::nullopt, counter));
  EXPECT_EQ(counter, 0u);
  EXPECT_TRUE(fit(pit_case(0.0f, 30), std::nullopt, counter));
  EXPECT_EQ(counter, 2u);
  // Without limits: a core of half the input still counts, a little above it does not.
  EXPECT_TRUE(fit(pit_case(0.5f, 1000), std::nullopt, counter));
  EXPECT_FALSE(fit(pit_case(0.51f, 1000), std::nullopt, counter));
  // With (0.6, 0.9): ratio 0.6 gives phi 1, 0.75 phi 0.5, 0.9 none.
  const auto full = fit(pit_case(0.6f, 1000), std::pair{0.6f, 0.9f}, counter);
  const auto half = fit(pit_case(0.75f, 1000), std::pair{0.6f, 0.9f}, counter);
  EXPECT_FALSE(fit(pit_case(0.9f, 1000), std::pair{0.6f, 0.9f}, counter));
  ASSERT_TRUE(full && half);
  const starfix::StarWindow& win = pit_case(0.6f, 1000).win;
  const std::size_t centre = (32 - win.row0) * win.cols + (32 - win.col0);
  EXPECT_NEAR((*full)[0][centre], 0.2f, 0.02f);                  // rebuilt to the background
  EXPECT_NEAR((*half)[0][centre], 0.75f + 0.5f * (0.2f - 0.75f), 0.02f);  // half way from 0.75
}

TEST(StarfixBackgroundFit, GrainKeysFollowTheCounterAndSeed) {
  // Two fits from the same counter value and seed draw the same grain; the counter advanced by 2 (the
  // next star) or another seed (a blend's second fit, i + 13000039) draws other grain.
  const PitCase c = pit_case(0.0f, 1000);
  std::uint64_t a = 0, b = 0, d = 2;
  const auto first = fit(c, std::nullopt, a), again = fit(c, std::nullopt, b), next = fit(c, std::nullopt, d);
  ASSERT_TRUE(first && again && next);
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*first, *next);
  EXPECT_EQ(d, 4u);
}

TEST(StarfixBackgroundFit, NormalEquationsOfAPlane) {
  std::vector<std::array<double, 3>> rows;
  std::vector<double> values;
  for (int i = -3; i <= 3; ++i)
    for (int j = -3; j <= 3; ++j) {
      rows.push_back({1.0, i * 0.25, j * 0.25});
      values.push_back(0.5 + 0.1 * i * 0.25 - 0.2 * j * 0.25);
    }
  const auto c = starfix::solve_plane_normal_equations(rows, values);
  EXPECT_NEAR(c[0], 0.5, 1e-12);
  EXPECT_NEAR(c[1], 0.1, 1e-12);
  EXPECT_NEAR(c[2], -0.2, 1e-12);
  EXPECT_EQ(starfix::solve_plane_normal_equations({}, {}), (std::array<double, 3>{0, 0, 0}));
}

TEST(RepairSaturatedPits, NoPitLeavesThePlanesAndAPitIsFilled) {
  // Saturated discs of radius 6 on a noisy sky of 0.1; the network left pits of 0 within radius 5.
  const std::size_t w = 200, h = 160, n = w * h;
  const std::vector<std::pair<float, float>> centres = {{40.3f, 50.2f}, {100.6f, 120.1f}, {60.0f, 160.5f}};
  std::mt19937 rng(4);
  std::normal_distribution<float> nd(0.0f, 0.004f);
  Plane sky(n), input(n), pits(n);
  for (std::size_t i = 0; i < n; ++i) sky[i] = 0.1f + nd(rng);
  input = sky;
  pits = sky;
  fdml::starmap::BrightStars stars;
  for (const auto& [cy, cx] : centres) {
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const float dy = static_cast<float>(y) - cy, dx = static_cast<float>(x) - cx, d2 = dy * dy + dx * dx;
        if (d2 <= 36.0f) input[y * w + x] = 1.0f;
        if (d2 <= 25.0f) pits[y * w + x] = 0.0f;
      }
    stars.y.push_back(cy);
    stars.x.push_back(cx);
    stars.radius.push_back(12.0f);
    stars.scale.push_back(5.0f);
  }
  // Positions outside the frame are clamped, never stop the repair.
  for (const float y : {-3.0f, 160.2f, NAN}) {
    stars.y.push_back(y);
    stars.x.push_back(-0.5f);
    stars.radius.push_back(10.0f);
  }
  const std::vector<std::span<const float>> in{input};
  const Plane crowding(n, 0.0f);
  for (const bool seeded : {false, true}) {
    options::STARFIX_MODE = seeded ? 1 : 0;
    options::HALO_LAW_ON = seeded;
    // No pit: the sky stays bit-identical.
    std::vector<Plane> clean{input};
    starfix::repair_saturated_pits(in, clean, w, h, stars, 3.0f, crowding);
    EXPECT_EQ(std::memcmp(clean[0].data(), input.data(), n * 4), 0);
    std::vector<Plane> fixed{pits};
    starfix::repair_saturated_pits(in, fixed, w, h, stars, 3.0f, crowding);
    for (const auto& [cy, cx] : centres) {
      double err = 0;
      std::size_t count = 0;
      for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
          const float dy = static_cast<float>(y) - cy, dx = static_cast<float>(x) - cx;
          if (dy * dy + dx * dx > 25.0f) continue;
          err += std::fabs(fixed[0][y * w + x] - sky[y * w + x]);
          ++count;
        }
      EXPECT_LT(err / static_cast<double>(count), 0.01) << cx << "," << cy << " seeded " << seeded;
    }
  }
  options::STARFIX_MODE = 0;
  options::HALO_LAW_ON = false;
}

TEST(RepairSaturatedPits, CrowdedLargeStarsUseTheNarrowWindow) {
  // A large star (radius 40) with a saturated disc of radius 9 and a pit of radius 19.5. The narrow fit
  // (core a + 1.5 fwhm = 12.5, band 6, crowded annulus 20 .. 24) reaches 18.5 px; the wide one (core 24,
  // band 12) 36 px, and is taken for an uncrowded star whose wide annulus is smooth.
  const std::size_t w = 200, h = 200, n = w * h;
  std::mt19937 rng(8);
  std::normal_distribution<float> nd(0.0f, 0.004f);
  Plane sky(n), input(n), pit(n);
  for (std::size_t i = 0; i < n; ++i) sky[i] = 0.1f + nd(rng);
  input = sky;
  pit = sky;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const float d = std::hypot(static_cast<float>(y) - 100.0f, static_cast<float>(x) - 100.0f);
      if (d <= 9.0f) input[y * w + x] = 1.0f;
      if (d <= 19.5f) pit[y * w + x] = 0.0f;
    }
  fdml::starmap::BrightStars stars = table({{100, 100, 40}});
  stars.scale = {5.0f};
  const std::vector<std::span<const float>> in{input};
  const std::size_t at19 = 100 * w + 119;
  for (const float crowding : {1.0f, 0.0f}) {
    std::vector<Plane> fixed{pit};
    starfix::repair_saturated_pits(in, fixed, w, h, stars, 3.0f, Plane(n, crowding));
    EXPECT_NEAR(fixed[0][100 * w + 100], 0.1f, 0.02f);
    if (crowding > 0.5f) EXPECT_EQ(fixed[0][at19], 0.0f);
    else EXPECT_GT(fixed[0][at19], 0.05f);
  }
}

TEST(RepairSaturatedPits, TheSeededLawBlendsTheNarrowAndWideFits) {
  // The large uncrowded star of the test above on a sky with a horizontal ramp of slope g. The ramp
  // widens the wide annulus's spread but hardly its pixel-to-pixel noise, so as g grows the weight of
  // the wide fit falls from 1 (wide fit only) through a blend to 0 (narrow fit only). Without the law
  // the choice is one fit or the other. 19 px from the centre only the wide fit reaches.
  const std::size_t w = 200, h = 200, n = w * h;
  fdml::starmap::BrightStars stars = table({{100, 100, 40}});
  stars.scale = {5.0f};
  const std::size_t at19 = 100 * w + 119, centre = 100 * w + 100;
  auto run = [&](float g, bool law, float& sky19) {
    options::STARFIX_MODE = 1;
    options::HALO_LAW_ON = law;
    std::mt19937 rng(8);
    std::normal_distribution<float> nd(0.0f, 0.004f);
    Plane input(n), pit(n);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t i = y * w + x;
        input[i] = 0.1f + g * (static_cast<float>(x) - 100.0f) + nd(rng);
        pit[i] = input[i];
        const float d = std::hypot(static_cast<float>(y) - 100.0f, static_cast<float>(x) - 100.0f);
        if (d <= 9.0f) input[i] = 1.0f;
        if (d <= 19.5f) pit[i] = 0.0f;
      }
    sky19 = 0.1f + g * 19.0f;
    const std::vector<std::span<const float>> in{input};
    std::vector<Plane> fixed{pit};
    starfix::repair_saturated_pits(in, fixed, w, h, stars, 3.0f, Plane(n, 0.0f));
    EXPECT_NEAR(fixed[0][centre], 0.1f, 0.02f) << g << " law " << law;
    options::STARFIX_MODE = 0;
    options::HALO_LAW_ON = false;
    return fixed[0][at19];
  };
  float sky = 0.0f;
  const float wide = run(0.0f, true, sky);
  EXPECT_NEAR(wide, sky, 0.01f);
  const float blend = run(0.00022f, true, sky);
  EXPECT_GT(blend, 0.2f * sky);
  EXPECT_LT(blend, 0.8f * sky);
  EXPECT_EQ(run(0.002f, true, sky), 0.0f);
  const float either = run(0.00022f, false, sky);
  EXPECT_TRUE(either == 0.0f || std::fabs(either - sky) < 0.01f) << either;
}

TEST(CoreAxisRatio, RoundElongatedAndEdges) {
  const std::size_t w = 60, h = 50;
  Plane flat(w * h, 0.3f);
  EXPECT_EQ(fdml::halolaw::core_axis_ratio(flat, w, h, 25, 30), 1.0);
  Plane one = flat;
  one[25 * w + 30] = 1.0f;
  EXPECT_EQ(fdml::halolaw::core_axis_ratio(one, w, h, 25, 30), 0.0);
  Plane round = flat, line = flat;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const float dy = static_cast<float>(y) - 25.0f, dx = static_cast<float>(x) - 30.0f;
      round[y * w + x] += std::exp(-(dy * dy + dx * dx) / 8.0f);
      line[y * w + x] += std::exp(-(dy * dy / 2.0f + dx * dx / 40.0f));
    }
  EXPECT_NEAR(fdml::halolaw::core_axis_ratio(round, w, h, 25, 30), 1.0, 1e-6);
  EXPECT_LT(fdml::halolaw::core_axis_ratio(line, w, h, 25, 30), 0.5);
  // Centres at and beyond the frame's edges are clamped into it.
  for (const auto& [y, x] : {std::pair{49.7f, 30.0f}, {-0.4f, 30.0f}, {25.0f, 60.5f}, {NAN, NAN}})
    EXPECT_GE(fdml::halolaw::core_axis_ratio(round, w, h, y, x), 0.0);
}

// A crowded field of faint stars that the network left at 60 % of their light.
struct CrowdCase {
  std::size_t w = 256, h = 256;
  std::vector<Plane> input, starless;
  Plane bg;
};

CrowdCase crowd_case() {
  render::Options o;
  o.width = 256;
  o.height = 256;
  o.stars = 500;
  o.peak_min = 0.06f;
  o.peak_max = 0.4f;
  o.fwhm = 2.5f;
  o.seed = 21;
  const render::Frame f = render::render(o);
  CrowdCase c;
  c.input = {f.planes[0]};
  Plane s = f.planes[0];
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = f.background[i] + 0.6f * (f.planes[0][i] - f.background[i]);
  c.starless = {s};
  c.bg = f.background;
  return c;
}

TEST(CrowdFit, TakesLeftStarsOutWithinItsBounds) {
  const CrowdCase c = crowd_case();
  const std::vector<std::span<const float>> in(c.input.begin(), c.input.end());
  const auto cw = crowd::crowd_weight_from_plane(in, c.w, c.h, 2.5f);
  ASSERT_GT(*std::max_element(cw.weight.begin(), cw.weight.end()), 0.5f);
  const auto out = crowd::crowd_fit(c.starless, in, c.w, c.h, 2.5f, &cw, nullptr);
  const Plane bg = crowd::local_sky_background(c.starless[0], c.w, c.h, 0.2f);
  double before = 0, after = 0;
  for (std::size_t i = 0; i < out[0].size(); ++i) {
    ASSERT_LE(out[0][i], c.starless[0][i]);
    ASSERT_GE(out[0][i], std::min(c.starless[0][i], bg[i]));
    if (cw.weight[i] == 0.0f) {
      ASSERT_EQ(out[0][i], c.starless[0][i]);
    }
    before += c.starless[0][i] - c.bg[i];
    after += out[0][i] - c.bg[i];
  }
  EXPECT_LT(after, 0.85 * before);

  // Fewer than 8 strong peaks, or a zero weight: the starless planes back.
  crowd::CrowdWeight few = cw;
  few.peaks.resize(7);
  for (auto& p : few.peaks) p.z = 20.0f;
  EXPECT_EQ(crowd::crowd_fit(c.starless, in, c.w, c.h, 2.5f, &few, nullptr), c.starless);
  crowd::CrowdWeight zero = cw;
  std::fill(zero.weight.begin(), zero.weight.end(), 0.0f);
  EXPECT_EQ(crowd::crowd_fit(c.starless, in, c.w, c.h, 2.5f, &zero, nullptr), c.starless);
}

TEST(CrowdFit, ANanBorderSubtractsNothingWhereTheWeightIsZero) {
  CrowdCase c = crowd_case();
  for (std::size_t y = 0; y < c.h; ++y)
    for (std::size_t x = 0; x < 24; ++x) c.starless[0][y * c.w + x] = NAN;
  const std::vector<std::span<const float>> in(c.input.begin(), c.input.end());
  auto cw = crowd::crowd_weight_from_plane(in, c.w, c.h, 2.5f);
  for (std::size_t y = 0; y < c.h; ++y)
    for (std::size_t x = 0; x < 40; ++x) cw.weight[y * c.w + x] = 0.0f;
  const auto out = crowd::crowd_fit(c.starless, in, c.w, c.h, 2.5f, &cw, nullptr);
  for (std::size_t y = 0; y < c.h; ++y)
    for (std::size_t x = 0; x < 40; ++x) {
      const std::size_t i = y * c.w + x;
      if (std::isnan(c.starless[0][i])) continue;
      ASSERT_EQ(out[0][i], c.starless[0][i]) << x << "," << y;
    }
}

TEST(CrowdFit, StarsOnAStreakFailTheShapeTestInTheBrightMask) {
  // A bright streak along row 128 in the input only: the stars on it leave an elongated residual, so
  // with the shape test on, much less is taken from the streak's core rows.
  CrowdCase c = crowd_case();
  const std::vector<std::span<const float>> clean(c.input.begin(), c.input.end());
  const auto cw = crowd::crowd_weight_from_plane(clean, c.w, c.h, 2.5f);
  for (std::size_t x = 0; x < c.w; ++x)
    for (std::size_t y = 124; y <= 132; ++y) {
      const float dy = static_cast<float>(y) - 128.0f;
      c.input[0][y * c.w + x] += 0.5f * std::exp(-dy * dy / 4.0f);
    }
  const std::vector<std::span<const float>> in{c.input[0]};
  const auto plain = crowd::crowd_fit(c.starless, in, c.w, c.h, 2.5f, &cw, nullptr);
  const std::vector<std::uint8_t> bright(c.w * c.h, 1);
  const auto shaped = crowd::crowd_fit(c.starless, in, c.w, c.h, 2.5f, &cw, &bright);
  double taken_plain = 0, taken_shaped = 0;
  for (std::size_t y = 126; y <= 130; ++y)
    for (std::size_t x = 0; x < c.w; ++x) {
      const std::size_t i = y * c.w + x;
      ASSERT_LE(shaped[0][i], c.starless[0][i]);
      taken_plain += c.starless[0][i] - plain[0][i];
      taken_shaped += c.starless[0][i] - shaped[0][i];
    }
  fmt::print("streak band taken: plain {:.3f}, with shape test {:.3f}\n", taken_plain, taken_shaped);
  EXPECT_GT(taken_plain, 0.0);
  EXPECT_LT(taken_shaped, 0.5 * taken_plain);
}

TEST(CrowdFit, WindowSizesAndTheStampCentroid) {
  for (const auto& [fwhm, r] : {std::pair{2.0f, 6u}, {8.0f, 20u}, {10.0f, 25u}, {NAN, 6u}})
    EXPECT_EQ(crowd::crowd_window_half(fwhm), r) << fwhm;
  // A star centred 1.4 px right of its peak pixel: the 29-offset disc reads it within [-1.5, 1.5], the
  // stamp centroid of r = 20 within its 5 x 5 core (clamped to 1).
  const std::size_t w = 64, h = 64;
  Plane rm(w * h, 0.0f);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const float dy = static_cast<float>(y) - 32.0f, dx = static_cast<float>(x) - 33.4f;
      rm[y * w + x] = std::exp(-(dy * dy + dx * dx) / 2.0f);
    }
  const std::uint64_t px[] = {32 * w + 32};
  const auto disc = crowd::crowd_centroids(px, rm, w, h, 19);
  const auto stamp = crowd::crowd_centroids(px, rm, w, h, 20);
  EXPECT_GT(disc[0].dx, 1.0f);
  EXPECT_LE(stamp[0].dx, 1.0f);
  EXPECT_GT(stamp[0].dx, 0.5f);
  EXPECT_NEAR(disc[0].dy, 0.0f, 1e-6f);
}

TEST(StarFixFloor, FloorsAwayFromDiscsAndRefusesABadSigma) {
  const std::size_t w = 96, h = 80;
  const Plane input = testing_planes::random_plane(w * h, 8, 0.19f, 0.21f);
  const std::vector<std::span<const float>> in{input};
  starfix::FloorInputs fi;
  fi.input = in;
  fi.width = w;
  fi.height = h;
  fi.sigma = 0.005f;
  fi.fwhm = 3.0f;
  // A starless result dug 0.1 below the sky everywhere: without star maps every pixel is floored.
  std::vector<Plane> dug{Plane(w * h, 0.1f)};
  starfix::star_fix_floor(fi, dug);
  const Plane B = crowd::local_sky_background(input, w, h, 0.05f);
  for (std::size_t i = 0; i < w * h; ++i) ASSERT_EQ(dug[0][i], std::max(0.1f, std::min(input[i], B[i] - 0.005f)));
  for (const float bad : {NAN, INFINITY, -0.01f}) {
    fi.sigma = bad;
    std::vector<Plane> same{Plane(w * h, 0.1f)};
    starfix::star_fix_floor(fi, same);
    EXPECT_EQ(same[0], Plane(w * h, 0.1f));
  }
}

TEST(StarFixFloor, ProfileLinesAndSameBytesOnOneAndManyThreads) {
  const CrowdCase c = crowd_case();
  const std::vector<std::span<const float>> in(c.input.begin(), c.input.end());
  fdml::starmap::BrightStars stars = table({{60, 60, 8}, {200, 180, 6}});
  stars.scale = {2.0f, 1.0f};
  stars.spikes = {{0, 0.3f, 20.0f}};
  const std::array<float, 3> clusters[] = {{128, 128, 30}, {-50, -50, 10}, {40, 40, NAN}};
  Bytes bright(c.w * c.h, 0);
  for (std::size_t i = 0; i < bright.size() / 2; ++i) bright[i] = 1;
  starfix::FloorInputs fi;
  fi.input = in;
  fi.width = c.w;
  fi.height = c.h;
  fi.stars = &stars;
  fi.clusters = clusters;
  fi.sigma = 0.005f;
  fi.fwhm = 2.5f;
  fi.bright_mask = &bright;
  fi.star_fix = true;
  ScopedEnv prof("QUILLAN_FDML_PROFILE", "1");
  ::testing::internal::CaptureStderr();
  std::vector<Plane> a = c.starless, b = c.starless;
  tbb::task_arena one(1), many(6);
  one.execute([&] { starfix::star_fix_floor(fi, a); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  many.execute([&] { starfix::star_fix_floor(fi, b); });
  EXPECT_EQ(std::memcmp(a[0].data(), b[0].data(), a[0].size() * 4), 0);
  std::size_t at = 0;
  for (const char* label : {"floor: mask+q05", "floor: crowd_weight", "floor: crowd_fit", "floor: excl",
                            "floor: fill_pits", "floor: sat_pit"}) {
    at = err.find(fmt::format("  prof {:<28} ", label), at);
    EXPECT_NE(at, std::string::npos) << label << "\n" << err;
  }
  // Without the bright-region mask neither the exclusion nor the pit filling runs.
  fi.bright_mask = nullptr;
  ::testing::internal::CaptureStderr();
  std::vector<Plane> d = c.starless;
  starfix::star_fix_floor(fi, d);
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet.find("floor: excl"), std::string::npos);
  EXPECT_EQ(quiet.find("floor: fill_pits"), std::string::npos);

  // With ridge caps: the same bytes on one and many threads, and no pixel below the uncapped result.
  std::vector<output::StageTiming> t;
  const auto rb = ridge::ridge_background(t, c.starless, in, c.w, c.h, &stars, 2.5f, {});
  fi.ridge = &rb;
  fi.bright_mask = &bright;
  std::vector<Plane> ca = c.starless, cb = c.starless;
  one.execute([&] { starfix::star_fix_floor(fi, ca); });
  many.execute([&] { starfix::star_fix_floor(fi, cb); });
  EXPECT_EQ(std::memcmp(ca[0].data(), cb[0].data(), ca[0].size() * 4), 0);
}

}  // namespace
