// The halo law fit, the model application, the ray sampling and the core roundness.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "fdml/halolaw/apply.hpp"
#include "fdml/halolaw/law.hpp"
#include "fdml/halolaw/sampling.hpp"

namespace quillan::fdml::halolaw {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A synthetic star for the law fit: one plane, value c + a g(k) at radius k in every direction, with the
// unit profile exp(-u).
struct LawStar {
  std::size_t n = 41;
  float star_radius = 4.0f, width = 1.0f, r_max = 30.0f;
  float a = 0.5f, c = 0.3f;
  std::vector<float> unit;
  std::vector<std::vector<float>> samples, radial, cap;
  std::vector<float> angles = fan_angles(), spikes;
  std::set<std::size_t> missing;  // radii whose samples are all NaN

  std::optional<HaloLaw> fit() {
    unit.resize(301);
    for (std::size_t j = 0; j < unit.size(); ++j) unit[j] = std::exp(-0.1f * static_cast<float>(j));
    samples.assign(1, std::vector<float>(n * 96));
    radial.assign(1, std::vector<float>(n));
    cap.assign(1, std::vector<float>(n, 1e9f));
    for (std::size_t k = 0; k < n; ++k) {
      const float v = c + a * profile_at(unit, static_cast<float>(k) / star_radius);
      radial[0][k] = v;
      for (std::size_t i = 0; i < 96; ++i) samples[0][k * 96 + i] = missing.count(k) ? kNaN : v;
    }
    LawInputs in;
    in.plane_samples = samples;
    in.sample_angles = angles;
    in.radial_profiles = radial;
    in.spike_angles = spikes;
    in.star_radius = star_radius;
    in.r_max = r_max;
    in.width = width;
    in.noise = 0.001f;
    in.base_level = 0.0f;
    in.top_level = 1.0f;
    in.unit_profile = unit;
    in.cap_profiles = cap;
    in.confirmed = false;
    return fit_halo_law(in);
  }
};

TEST(HaloLaw, SizeTestAtItsBoundary) {
  LawStar s;  // r_in = 4 + 2 = 6: no model up to r_max = 1.5 * 6 + 4 = 13
  s.r_max = 13.0f;
  EXPECT_FALSE(s.fit());
  s.r_max = 13.01f;
  EXPECT_TRUE(s.fit());
}

TEST(HaloLaw, UsableRadiiAndFitRadiiAtTheirBoundaries) {
  // 8 usable radii (6 .. 13) pass; 7 do not.
  LawStar eight;
  for (std::size_t k = 14; k < eight.n; ++k) eight.missing.insert(k);
  EXPECT_TRUE(eight.fit());
  LawStar seven;
  for (std::size_t k = 13; k < seven.n; ++k) seven.missing.insert(k);
  seven.r_max = 30.0f;
  EXPECT_FALSE(seven.fit());

  // Beyond radius 25 the ladder r_in 1.04^p skips radii: keep 9 usable radii of which 6 (or 5) are on it.
  std::set<std::size_t> ladder;
  for (int p = 0; p < 200; ++p) ladder.insert(static_cast<std::size_t>(std::nearbyint(6.0f * std::pow(1.04f, static_cast<float>(p)))));
  const auto with_hits = [&](std::size_t hits) {
    LawStar s;
    s.n = 81;
    s.r_max = 80.0f;
    std::set<std::size_t> keep;
    std::size_t on = 0, off = 0;
    for (std::size_t k = 26; k < s.n && keep.size() < 9; ++k) {
      const bool hit = ladder.count(k) != 0;
      if (hit && on < hits) {
        keep.insert(k);
        ++on;
      } else if (!hit && off < 9 - hits) {
        keep.insert(k);
        ++off;
      }
    }
    EXPECT_EQ(keep.size(), 9u);
    for (std::size_t k = 0; k < s.n; ++k)
      if (!keep.count(k)) s.missing.insert(k);
    return s.fit();
  };
  EXPECT_TRUE(with_hits(6));
  EXPECT_FALSE(with_hits(5));
}

TEST(HaloLaw, ASectorNeedsFourUnmaskedDirections) {
  // Far out (radii 100 .. 160) a spike masks its own direction and the two beside it, and the same three
  // opposite. Sectors 0 and 1 (and 6, 7 opposite) keep exactly 4 directions, every other sector at most 2;
  // four valid sectors make the radii usable. One more spike leaves sector 1 (and 7) with 3: two valid
  // sectors are too few and the fit gives no model.
  const auto fit_with = [](std::vector<std::size_t> directions) {
    LawStar s;
    s.n = 161;
    s.r_max = 160.0f;
    for (std::size_t k = 0; k < 100; ++k) s.missing.insert(k);
    for (const std::size_t d : directions) s.spikes.push_back(s.angles[d]);
    return s.fit();
  };
  const std::vector<std::size_t> four = {0, 7, 10, 17, 21, 25, 29, 33, 37, 41, 45};
  EXPECT_TRUE(fit_with(four));
  std::vector<std::size_t> three = four;
  three.push_back(16);
  EXPECT_FALSE(fit_with(three));
}

TEST(HaloLaw, HaloMustStandAboveTheBase) {
  LawStar faint;
  faint.c = 0.005f;  // below 6 noise
  EXPECT_FALSE(faint.fit());
  LawStar relative;
  relative.c = 0.1f;  // above 6 noise but below 15 % of top - base
  EXPECT_FALSE(relative.fit());
}

TEST(HaloLaw, CoresNeverRiseAndSpikeAnglesMaskTheirWedge) {
  LawStar s;
  s.spikes = {0.3f, 1.9f};
  const auto law = s.fit();
  ASSERT_TRUE(law);
  ASSERT_EQ(law->core.size(), 1u);
  for (std::size_t k = 1; k < law->core[0].size(); ++k) EXPECT_LE(law->core[0][k], law->core[0][k - 1]);
  EXPECT_FLOAT_EQ(law->r_in, 6.0f);
  EXPECT_LE(law->r_ext, s.r_max);
  EXPECT_TRUE(law->angular);
  // The fitted level of what surrounds the core is the star's offset.
  EXPECT_NEAR(law->inner_level[0], s.c, 0.05f);
  for (const float v : law->rim_sectors[0]) EXPECT_NEAR(v, s.c, 0.05f);
}

// ---- model application ---------------------------------------------------------------------------------

HaloLaw flat_law(float r_in, float inner, SectorValues rim) {
  HaloLaw law;
  law.core = {std::vector<float>(10, 0.0f)};
  law.inner_level = {inner};
  law.rim_sectors = {rim};
  law.halo_sectors = {std::vector<SectorValues>(10, rim)};
  law.r_in = r_in;
  law.r_ext = r_in;
  law.angular = false;
  return law;
}

TEST(SubtractHaloModel, SectorInterpolationAcrossZeroDegrees) {
  SectorValues rim;
  rim.fill(0.9f);
  rim[11] = 0.4f;  // 345 degrees
  rim[0] = 0.6f;   // 15 degrees
  const HaloLaw law = flat_law(6.0f, 0.2f, rim);
  std::vector<float> plane(20 * 20, 1.0f);
  const std::vector<float> core(9, 0.0f);
  HaloModel m{0, 20, 0, 20, 10.0f, 10.0f, 8, core, -1.0f, &law, 0, 1.0f};
  subtract_halo_model(plane, 20, m);
  // (13, 10) lies at 0 degrees, 3 px out: level = 0.2 + 0.5 (0.5 (0.4 + 0.6) - 0.2).
  EXPECT_FLOAT_EQ(plane[10 * 20 + 13], 0.35f);
  // The centre takes the inner level.
  EXPECT_FLOAT_EQ(plane[10 * 20 + 10], 0.2f);
  // Beyond r_in + 2 width_px the law no longer applies.
  EXPECT_FLOAT_EQ(plane[10 * 20 + 19], 1.0f);
}

TEST(SubtractHaloModel, CoreComesOffAboveTheFloorOnly) {
  std::vector<float> plane = {0.5f, 0.05f, 0.5f, 0.5f, kNaN, 0.5f};
  const std::vector<float> core = {0.3f, 0.2f, 0.1f};
  HaloModel m{0, 2, 0, 3, 0.0f, 0.0f, 2, core, 0.1f, nullptr, 0, 1.0f};
  subtract_halo_model(plane, 3, m);
  EXPECT_FLOAT_EQ(plane[0], 0.2f);   // 0.5 - core[0]
  EXPECT_FLOAT_EQ(plane[1], 0.05f);  // already below the floor
  EXPECT_FLOAT_EQ(plane[2], 0.4f);   // r = 2: 0.5 - core[2]
  EXPECT_FLOAT_EQ(plane[4], 0.1f);   // NaN becomes the floor
}

TEST(MinClamp, IntoAndUnmasked) {
  std::vector<float> a = {0.5f, 1.5f, -0.2f, kNaN, 0.9f}, b = {0.4f, 2.0f, 0.3f, 0.5f, kNaN};
  std::vector<float> a2 = a;
  min_clamp01_into(a, b);
  EXPECT_EQ(a[0], 0.4f);
  EXPECT_EQ(a[1], 1.0f);
  EXPECT_EQ(a[2], 0.0f);
  EXPECT_EQ(a[3], 0.5f);
  EXPECT_EQ(a[4], 0.9f);
  const std::vector<std::uint8_t> mask = {1, 0, 0, 0, 0};
  min_clamp01_into_unmasked(a2, b, mask);
  EXPECT_EQ(a2[0], 0.5f);  // under the mask only clamped
  EXPECT_EQ(a2[1], 1.0f);
}

// ---- sampling --------------------------------------------------------------------------------------------

TEST(SampleRayGrid, RadiusZeroReadsTheCentreAndThreadsDoNotMatter) {
  std::vector<float> plane(64 * 48);
  for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<float>((i * 2654435761u) % 1000) / 1000.0f;
  std::vector<float> radii(60);
  for (std::size_t k = 0; k < radii.size(); ++k) radii[k] = static_cast<float>(k);
  const auto angles = fan_angles();
  const auto run = [&](int threads) {
    tbb::task_arena arena(threads);
    std::vector<float> out;
    arena.execute([&] { out = sample_ray_grid(radii, angles, plane, 64, 48, 20.3f, 30.7f); });
    return out;
  };
  const auto one = run(1), many = run(5);
  ASSERT_EQ(one.size(), radii.size() * 96);
  EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0);
  for (std::size_t i = 1; i < 96; ++i) EXPECT_EQ(one[i], one[0]);
}

TEST(StarRingMedians, SkipsSmallCoresAndCountsThem) {
  std::vector<float> plane(50 * 50, 0.25f);
  const std::vector<float> rows = {10, 20, 30}, cols = {10, 20, 30}, core = {2.0f, 5.0f, kNaN};
  const std::vector<std::size_t> list = {0, 1, 2};
  const std::vector<float> mult = {0.0f, 1.0f};
  StarRingMedians walk(list, 80, rows, cols, core, mult, fan_angles(), plane, 50, 50);
  const auto first = walk.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 1u);
  EXPECT_EQ(first->second, (std::vector<float>{0.25f, 0.25f}));
  EXPECT_FALSE(walk.next());
}

// ---- core roundness ------------------------------------------------------------------------------------

TEST(CoreAxisRatio, Windows) {
  const auto ratio = [](std::size_t w, std::size_t h, const std::vector<std::pair<std::size_t, float>>& bright,
                        float y, float x) {
    std::vector<float> plane(w * h, 0.1f);
    for (const auto& [i, v] : bright) plane[i] = v;
    return core_axis_ratio(plane, w, h, y, x);
  };
  EXPECT_EQ(ratio(30, 30, {}, 15, 15), 1.0);                  // flat: nothing above the half level
  EXPECT_EQ(ratio(30, 30, {{15 * 30 + 15, 1.0f}}, 15, 15), 0.0);  // one pixel: all moments 0
  EXPECT_EQ(ratio(4, 5, {{2 * 4 + 1, 1.0f}}, 2, 1), 0.0);    // 20 values: insertion sort
  EXPECT_EQ(ratio(3, 7, {{3 * 3 + 1, 1.0f}}, 3, 1), 0.0);    // 21 values: merge sort
  {  // A round core.
    std::vector<std::pair<std::size_t, float>> disc;
    for (int dy = -3; dy <= 3; ++dy)
      for (int dx = -3; dx <= 3; ++dx)
        if (dx * dx + dy * dy <= 9)
          disc.push_back({static_cast<std::size_t>((15 + dy) * 30 + 15 + dx), 1.0f - 0.05f * static_cast<float>(dx * dx + dy * dy)});
    EXPECT_NEAR(ratio(30, 30, disc, 15, 15), 1.0, 1e-9);
  }
  {  // An elongated core: 9 x 3.
    std::vector<std::pair<std::size_t, float>> bar;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -4; dx <= 4; ++dx) bar.push_back({static_cast<std::size_t>((15 + dy) * 30 + 15 + dx), 1.0f});
    EXPECT_LT(ratio(30, 30, bar, 15, 15), 0.4);
  }
  {  // Two blobs, the star's pixel in neither: the larger one (a line, ratio 0) is measured.
    std::vector<std::pair<std::size_t, float>> two;
    for (int dx = 0; dx < 5; ++dx) two.push_back({static_cast<std::size_t>(5 * 30 + 20 + dx), 1.0f});
    for (int d = 0; d < 4; ++d) two.push_back({static_cast<std::size_t>((20 + d / 2) * 30 + 8 + d % 2), 1.0f});
    EXPECT_EQ(ratio(30, 30, two, 15, 15), 0.0);
  }
  {  // Near the left edge the window is cut; the star's own blob (a 2 x 2 square) is measured.
    std::vector<std::pair<std::size_t, float>> sq;
    for (int d = 0; d < 4; ++d) sq.push_back({static_cast<std::size_t>((15 + d / 2) * 30 + 5 + d % 2), 1.0f});
    for (int dx = 0; dx < 6; ++dx) sq.push_back({static_cast<std::size_t>(25 * 30 + 10 + dx), 1.0f});
    EXPECT_NEAR(ratio(30, 30, sq, 15, 5), 1.0, 1e-12);
  }
}

TEST(CoreAxisRatio, CentresJustOutsideTheFrameAreClampedIn) {
  std::vector<float> plane(30 * 20, 0.1f);
  plane[19 * 30 + 0] = 1.0f;
  plane[19 * 30 + 1] = 1.0f;
  // A centre row in [height, height + 1) and a column just left of 0.
  const double r = core_axis_ratio(plane, 30, 20, 20.5f, -0.4f);
  EXPECT_EQ(r, 0.0);
  EXPECT_GE(core_axis_ratio(plane, 30, 20, kNaN, 1e30f), 0.0);
}

}  // namespace
}  // namespace quillan::fdml::halolaw
