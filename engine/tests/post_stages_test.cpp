// The post sequence's own arithmetic (compose_sr, the protected-disc restoration, the switches, the lift
// count) and the PSF cleanup's detection, bearings, stamp fit and stage on small hand-made planes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "fdml/pipeline.hpp"
#include "fdml/starmap/psf_cleanup.hpp"
#include "scoped_env.hpp"
#include "support/render.hpp"

namespace quillan::fdml {
namespace {

using Plane = std::vector<float>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ComposeSr, NeverAboveTheInputOrOneAndNegativeOnlyWhereTheInputIs) {
  // Cases (net, star, floor, group, R) -> expected.
  struct Case {
    float n, s, f, g, r, want;
  };
  const Case cases[] = {
      {0.5f, 0.2f, 0.1f, 0.6f, 1.0f, 0.3f},    // star taken out down to the floor
      {0.5f, 0.5f, 0.2f, 0.6f, 1.0f, 0.2f},    // held at the floor
      {0.5f, 0.2f, 0.1f, 0.6f, 0.0f, 0.5f},    // outside the region nothing is taken
      {1.4f, 0.0f, 1.2f, 1.5f, 1.0f, 1.0f},    // clamped to 1
      {0.5f, 0.0f, 0.1f, 0.3f, 1.0f, 0.3f},    // never above the group input
      {0.5f, 0.0f, 0.1f, -0.2f, 1.0f, -0.2f},  // below 0 only through a negative input
      {0.5f, kNaN, 0.1f, 0.6f, 1.0f, 0.1f},    // a NaN star layer: the floor wins
  };
  for (const Case& c : cases) {
    const Plane n{c.n}, g{c.g};
    const std::vector<Plane> s{{c.s}}, f{{c.f}};
    const std::span<const float> nn[] = {n}, gg[] = {g};
    const Plane R{c.r};
    const auto out = pipeline::compose_planes(nn, s, f, gg, R);
    EXPECT_FLOAT_EQ(out[0][0], c.want) << c.n << " " << c.s << " " << c.f << " " << c.g << " " << c.r;
  }
}

TEST(ProtectedDiscs, TheWeightFallsOverTheRimAndASaturatedCoreKeepsOnlyItsCore) {
  const std::size_t w = 21, h = 21;
  // Equal radii: divisor 1, weight 1 at distance b - 1 and 0 at b.
  {
    Plane group(w * h, 1.0f);
    std::vector<Plane> working{Plane(w * h, 0.0f)};
    const std::span<const float> gs[] = {group};
    const std::array<float, 4> disc{10.0f, 10.0f, 5.0f, 5.0f};
    pipeline::restore_protected_discs(working, gs, w, h, std::span(&disc, 1), {}, 3.0f, 0.01f);
    EXPECT_FLOAT_EQ(working[0][10 * w + 14], 1.0f);  // distance 4
    EXPECT_FLOAT_EQ(working[0][10 * w + 15], 0.0f);  // distance 5
    EXPECT_FLOAT_EQ(working[0][10 * w + 10], 1.0f);
    EXPECT_FLOAT_EQ(working[0][0], 0.0f);
  }
  // A saturated-core position whose seed is below 0.93: no core, every pixel capped at median + 2 sigma.
  {
    Plane group(w * h, 0.1f);
    group[10 * w + 10] = 0.9f;
    group[10 * w + 11] = 0.95f;
    std::vector<Plane> working{Plane(w * h, 0.0f)};
    const std::span<const float> gs[] = {group};
    const std::array<float, 4> disc{10.0f, 10.0f, 8.0f, 8.0f};
    const std::array<float, 2> core{10.0f, 10.0f};
    pipeline::restore_protected_discs(working, gs, w, h, std::span(&disc, 1), std::span(&core, 1), 2.0f, 0.01f);
    EXPECT_FLOAT_EQ(working[0][10 * w + 10], 0.12f);
    EXPECT_FLOAT_EQ(working[0][10 * w + 11], 0.12f);
    EXPECT_FLOAT_EQ(working[0][12 * w + 10], 0.1f);
  }
  // A seed at 0.95: the flood fill takes the bright pixels connected to it as they are.
  {
    Plane group(w * h, 0.1f);
    group[10 * w + 10] = 0.95f;
    group[10 * w + 11] = 0.97f;
    group[10 * w + 13] = 0.99f;  // bright, not connected
    std::vector<Plane> working{Plane(w * h, 0.0f)};
    const std::span<const float> gs[] = {group};
    const std::array<float, 4> disc{10.0f, 10.0f, 8.0f, 8.0f};
    const std::array<float, 2> core{10.0f, 10.0f};
    pipeline::restore_protected_discs(working, gs, w, h, std::span(&disc, 1), std::span(&core, 1), 2.0f, 0.01f);
    EXPECT_FLOAT_EQ(working[0][10 * w + 10], 0.95f);
    EXPECT_FLOAT_EQ(working[0][10 * w + 11], 0.97f);
    EXPECT_FLOAT_EQ(working[0][10 * w + 13], 0.12f);
  }
}

TEST(PostSwitches, RidgeCapsAndRimFixReadTheirVariablesExactly) {
  {
    const test_support::ScopedEnv cap("FDML_RIDGE_CAP", "1");
    EXPECT_TRUE(pipeline::ridge_cap_enabled());
  }
  {
    const test_support::ScopedEnv cap("FDML_RIDGE_CAP", "1 ");
    EXPECT_FALSE(pipeline::ridge_cap_enabled());
  }
  for (const auto& [value, on] : {std::pair{"1", true}, {"8", true}, {"2", false}, {"", false}}) {
    const test_support::ScopedEnv rim("FDML_RIM_FIX", value);
    EXPECT_EQ(pipeline::rim_fix_enabled(), on) << value;
  }
  const std::vector<std::vector<std::uint8_t>> masks{{1, 0, 0, 1}, {1, 1, 0, 0, 1}};
  EXPECT_EQ(pipeline::count_lifted(masks, 4), 3u);
}

// ---- PSF cleanup ---------------------------------------------------------------------------------

Plane flat(std::size_t w, std::size_t h, float v) { return Plane(w * h, v); }

void add_noise(Plane& p, float sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, sigma);
  for (float& v : p) v += d(rng);
}

void add_gauss(Plane& p, std::size_t w, float x, float y, float amp, float sx, float sy = 0.0f) {
  if (sy == 0.0f) sy = sx;
  const std::size_t h = p.size() / w;
  for (std::size_t r = 0; r < h; ++r)
    for (std::size_t c = 0; c < w; ++c) {
      const float dx = (static_cast<float>(c) - x) / sx, dy = (static_cast<float>(r) - y) / sy;
      p[r * w + c] += amp * std::exp(-0.5f * (dx * dx + dy * dy));
    }
}

TEST(PsfDetect, HotPixelsPassAndBroadBlobsAndFlatPlanesDoNot) {
  const std::size_t w = 128, h = 128;
  EXPECT_TRUE(starmap::detect_candidates(flat(w, h, 0.2f), w, h, 1.0f, 4.0f).candidates.empty());

  Plane p = flat(w, h, 0.1f);
  add_noise(p, 0.002f, 3);
  p[40 * w + 40] += 0.5f;  // a hot pixel
  add_gauss(p, w, 64.0f, 100.0f, 0.5f, 12.0f);  // a broad blob
  const auto det = starmap::detect_candidates(p, w, h, 1.0f, 4.0f);
  const auto has = [&](std::size_t i) {
    return std::find(det.candidates.begin(), det.candidates.end(), i) != det.candidates.end();
  };
  EXPECT_TRUE(has(40 * w + 40));
  EXPECT_FALSE(has(100 * w + 64));
  EXPECT_TRUE(std::is_sorted(det.candidates.begin(), det.candidates.end()));
}

TEST(PsfBearings, OnlyFaintCandidatesSeeBrightPointsBetweenThreePixelsAndTheReach) {
  const std::size_t w = 200;
  std::vector<float> sig(w * 200, 5.0f);
  starmap::BrightNeighbours nb;
  nb.cell = 50;
  nb.gx = 4;
  nb.gy = 4;
  nb.r_near = 50.0f;
  nb.grid.assign(16, {});
  nb.points = {{102.0f, 100.0f}, {100.0f, 150.0f}, {100.0f, 151.0f}};
  for (std::size_t j = 0; j < nb.points.size(); ++j) {
    const auto r = static_cast<std::size_t>(nb.points[j].first) / 50;
    const auto c = std::min<std::size_t>(static_cast<std::size_t>(nb.points[j].second) / 50, 3);
    nb.grid[r * 4 + c].push_back(j);
  }
  const std::size_t at = 100 * w + 100;
  const auto b = starmap::bright_bearings(sig, w, nb, at);
  ASSERT_EQ(b.size(), 1u);  // 2 px away: none; exactly 50 px: one; 51 px: none
  EXPECT_FLOAT_EQ(b[0], 0.0f);
  sig[at] = 12.0f;
  EXPECT_TRUE(starmap::bright_bearings(sig, w, nb, at).empty());
}

TEST(PsfStampFit, ElongatedFaintSourcesAreRejectedAndRoundOnesSubtracted) {
  const std::size_t w = 64, h = 64;
  starmap::StarProfile prof{};
  for (std::size_t k = 0; k < prof.size(); ++k) {
    const float r = static_cast<float>(k) / 2.0f;
    prof[k] = r < 12.0f ? std::exp(-0.5f * r * r / (1.3f * 1.3f)) : 0.0f;
  }
  const auto fit_of = [&](float sy) {
    Plane p = flat(w, h, 0.1f);
    add_gauss(p, w, 32.0f, 32.0f, 0.05f, 1.3f, sy);
    std::vector<float> sig(w * h, 8.0f);
    const std::span<const float> planes[] = {p};
    starmap::StampFitInputs in;
    in.planes = planes;
    in.width = w;
    in.height = h;
    in.significance = sig;
    in.profile_a = &prof;
    in.profile_b = &prof;
    in.r_fit = 3.6f;
    return starmap::fit_star_stamp(in, 32 * w + 32);
  };
  const auto round = fit_of(1.3f);
  EXPECT_NEAR(round[20 * 41 + 20], 0.05f, 0.005f);
  const auto elongated = fit_of(1.3f / 0.3f);
  EXPECT_TRUE(std::all_of(elongated.begin(), elongated.end(), [](float v) { return v == 0.0f; }));
}

TEST(PsfCleanup, TakesCompactStarsNeverRaisesAPixelAndLeavesAStarlessFrame) {
  const std::size_t w = 200, h = 200;
  Plane sky = flat(w, h, 0.1f);
  add_noise(sky, 0.003f, 9);
  const std::vector<Plane> empty{sky};
  const auto same = starmap::psf_cleanup(empty, w, h, std::nullopt, std::nullopt, nullptr, 3.0f);
  EXPECT_EQ(same[0], sky);

  // Rendered Moffat stars over a flat sky, none saturated.
  render::Options o;
  o.width = w;
  o.height = h;
  o.stars = 40;
  o.fwhm = 3.0f;
  o.psf = render::Psf::Moffat;
  o.noise = 0.003f;
  o.sky = 0.1f;
  o.peak_max = 0.4f;
  o.edge = 25;
  const render::Frame f = render::render(o);
  const auto out = starmap::psf_cleanup(f.planes, w, h, std::nullopt, std::nullopt, nullptr, 3.0f);
  double before = 0, after = 0;
  for (std::size_t i = 0; i < w * h; ++i) {
    ASSERT_LE(out[0][i], f.planes[0][i]);
    before += f.planes[0][i] - f.background[i];
    after += out[0][i] - f.background[i];
  }
  // Most of the light goes; faint stars below the profile classes and blends stay (the road test measures
  // the bright isolated stars).
  EXPECT_LT(std::fabs(after), 0.5 * before) << before << " " << after;
}

}  // namespace
}  // namespace quillan::fdml
