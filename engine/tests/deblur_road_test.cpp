// The deblur road end to end through starhush, and its passes over an in-process model.
#include "fdml/deblur.hpp"

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include "scoped_env.hpp"
#include "support/planes.hpp"
#include "support/stage_runs.hpp"
#include "test_dir.hpp"
#include "missing_tool.hpp"

namespace {

using namespace quillan;
using dbpipe::Plane;

// Moffat stars (beta 3.5) of the given FWHM on a flat sky with seeded Gaussian noise; `peaks` in sky units.
Plane moffat_field(std::size_t w, std::size_t h, std::uint32_t seed, std::size_t stars, float fwhm, float noise,
                   float amp = 0.3f, float sky = 0.05f) {
  // One generator feeds centres, amplitudes and noise in turn, so a given seed and star count give
  // the same field; changing the number of stars also changes the noise, which is drawn last.
  std::mt19937 gen(seed);
  std::normal_distribution<float> nd(0.0f, noise);
  // Centres keep at least 8 pixels from the borders, so w and h must be at least 17 for the range
  // not to be reversed.
  std::uniform_real_distribution<float> ux(8.0f, static_cast<float>(w) - 9.0f), uy(8.0f, static_cast<float>(h) - 9.0f);
  std::uniform_real_distribution<float> ua(0.2f, 1.0f);
  // Turns the FWHM into the squared Moffat alpha for exponent 3.5: at r = fwhm / 2 the ratio r^2 /
  // alpha^2 is 0.219, and 1.219^-3.5 is 0.5, half the peak.
  const float alpha2 = (fwhm / 0.935978f) * (fwhm / 0.935978f);
  Plane p(w * h, sky);
  for (std::size_t k = 0; k < stars; ++k) {
    const float cx = ux(gen), cy = uy(gen), a = amp * ua(gen);
    // Each star is added only within about 20 pixels of its centre, which bounds the work per
    // star. The lower edge is clamped before the cast because a negative float must not be cast to
    // std::size_t; the upper edge is exclusive. For cx = 10.5, x runs from 0 to 30.
    const auto y0 = static_cast<std::size_t>(std::max(0.0f, cy - 20)), y1 = std::min(h, static_cast<std::size_t>(cy + 21));
    const auto x0 = static_cast<std::size_t>(std::max(0.0f, cx - 20)), x1 = std::min(w, static_cast<std::size_t>(cx + 21));
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = x0; x < x1; ++x) {
        const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
        p[y * w + x] += a * std::pow(1.0f + (dx * dx + dy * dy) / alpha2, -3.5f);
      }
  }
  for (float& v : p) v += nd(gen);
  return p;
}

// A saturated star clipped at 1.0 with four long diffraction spikes, on `base`.
void add_spiked_star(Plane& p, std::size_t w, std::size_t h, float cx, float cy) {
  const float alpha2 = (4.0f / 0.935978f) * (4.0f / 0.935978f);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
      const float r = std::sqrt(dx * dx + dy * dy);
      // The peak of 40 is far over the clip: the profile falls to 1 only at r of about 5.8 pixels,
      // so the clipped star has a broad flat top.
      float v = 40.0f * std::pow(1.0f + r * r / alpha2, -3.5f);
      // Spikes along the axes, fading with distance.
      const float across = std::min(std::fabs(dx), std::fabs(dy));
      // `across` is the distance to the nearer axis, so one Gaussian term draws all four arms. At
      // r = 90, where they are cut, an arm has faded to 0.6 * exp(-2.25), about 0.06.
      if (r > 3.0f && r < 90.0f) v += 0.6f * std::exp(-across * across / 0.8f) * std::exp(-r / 40.0f);
      // Clipping comes after the sum, so the core is exactly 1.0; the tests find it again as the
      // samples of at least 0.999 of the peak.
      p[y * w + x] = std::min(1.0f, p[y * w + x] + v);
    }
}

// A model over the nine channels that returns one of them and counts its tiles.
class PickModel final : public fdml::runtime::TileModel {
public:
  explicit PickModel(std::size_t channel) : channel_(channel) {}
  std::size_t in_channels() const override { return 9; }
  std::size_t out_channels() const override { return 1; }
  std::size_t batch_size() const override { return 4; }
  std::expected<std::vector<float>, std::string> run_tiles(std::span<const float> in, std::size_t n,
                                                           std::size_t tile) override {
    // Input is laid out as tile, channel, pixel: channel c of tile b starts at (b * 9 + c) * t.
    // With tile 64, t is 4096 and channel 0 of the second tile starts at 36864.
    const std::size_t t = tile * tile;
    std::vector<float> out(n * t);
    for (std::size_t b = 0; b < n; ++b)
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>((b * 9 + channel_) * t), t, out.begin() + static_cast<std::ptrdiff_t>(b * t));
    tiles += n;
    return out;
  }
  std::size_t channel_;
  std::size_t tiles = 0;
};

// Returns 1.5 times the stretched input: an over-bright network, so that the guards have work to do.
// Fails every run after the first `ok_runs` when that is set.
class BrightModel final : public fdml::runtime::TileModel {
public:
  std::size_t in_channels() const override { return 9; }
  std::size_t out_channels() const override { return 1; }
  std::size_t batch_size() const override { return 4; }
  std::expected<std::vector<float>, std::string> run_tiles(std::span<const float> in, std::size_t n,
                                                           std::size_t tile) override {
    // Checked before the count goes up, so `runs` holds successful calls only: ok_runs = 5 lets
    // five calls through and fails the sixth and all later ones.
    if (ok_runs && runs >= *ok_runs) return std::unexpected(std::string("model failed"));
    ++runs;
    const std::size_t t = tile * tile;
    std::vector<float> out(n * t);
    for (std::size_t b = 0; b < n; ++b)
      for (std::size_t i = 0; i < t; ++i) out[b * t + i] = 1.5f * in[b * 9 * t + i];
    return out;
  }
  std::optional<std::size_t> ok_runs;
  std::size_t runs = 0;
};

bool has_timing(const dbpipe::PassStats& s, std::string_view name) {
  return std::any_of(s.timings.begin(), s.timings.end(), [&](const auto& t) { return t.first == name; });
}

// Keeps order and repeats, since the tests check the sequence of entries and count those that
// occur more than once.
std::vector<std::string> timing_names(const dbpipe::PassStats& s) {
  std::vector<std::string> names;
  for (const auto& t : s.timings) names.push_back(t.first);
  return names;
}

// The block at x 9 to 10, y 6 to 7 passes and grows by one pixel on each side, to x 8 to 11, y 5
// to 8; the lone pixel at (2, 2) has no equal neighbour and leaves nothing.
TEST(PlateauMask, FlatTopsSurviveAndLonePixelsDrop) {
  const std::size_t w = 16, h = 12;
  Plane p(w * h, 0.1f);
  p[2 * w + 2] = 1.0f;  // a lone peak: its own flag only
  for (const std::size_t i : {6 * w + 9, 6 * w + 10, 7 * w + 9, 7 * w + 10}) p[i] = 1.0f;  // a flat 2 x 2 top
  const Plane m = dbpipe::plateau_mask(p, w, h, 4, 0.5f);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const bool in = x >= 8 && x <= 11 && y >= 5 && y <= 8;  // the 2 x 2 top grown to 4 x 4
      ASSERT_EQ(m[y * w + x], in ? 1.0f : 0.0f) << x << "," << y;
    }
  Plane neg(w * h, -2.0f);
  // The highest sample here is -1, so the peak is not positive and no sample may count as a
  // plateau, however near the peak it lies.
  neg[40] = -1.0f;
  for (float v : dbpipe::plateau_mask(neg, w, h, 4, 0.2f)) ASSERT_EQ(v, 0.0f);
}

TEST(TileFilter, CellsAboveTheThresholdSelectTouchingTiles) {
  const std::size_t w = 40, h = 20;
  Plane p(w * h, 0.0f);
  p[12 * w + 33] = 0.02f;  // cell (4, 1)
  p[3 * w + 3] = 0.01f;    // not above 0.01
  // NaN must not select its cell either. The tile (0, 0, 16) below holds this pixel and the one at
  // (3, 3), and stays unwanted.
  p[4 * w + 4] = NAN;
  const auto f = dbpipe::TileFilter::from_plane(p, w, h);
  EXPECT_TRUE(f.any());
  // This tile spans x 30 to 37 and y 10 to 17 and holds pixel (33, 12). The next one starts at a
  // negative origin and still reaches it.
  EXPECT_TRUE(f.wants_tile(30, 10, 8));
  EXPECT_TRUE(f.wants_tile(-8, -8, 48));
  EXPECT_FALSE(f.wants_tile(0, 0, 16));
  EXPECT_FALSE(f.wants_tile(40, 0, 16));   // outside the frame
  EXPECT_FALSE(f.wants_tile(-16, 0, 16));  // empty box
  EXPECT_FALSE(dbpipe::TileFilter::from_plane(Plane(w * h, 0.0f), w, h).any());
}

struct PassFrames {
  static constexpr std::size_t w = 288, h = 256;
  // Stars and a broad faint cloud of moderate signal, where the second pass of the two-pass run works.
  Plane faint = [] {
    Plane p = moffat_field(w, h, 31, 40, 3.5f, 0.003f, 0.3f);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const float dx = static_cast<float>(x) - 90.0f, dy = static_cast<float>(y) - 170.0f;
        p[y * w + x] += 0.05f * std::exp(-(dx * dx + dy * dy) / (2.0f * 30.0f * 30.0f));
      }
    return p;
  }();
  Plane spiked = [] {
    Plane p = moffat_field(w, h, 32, 40, 3.5f, 0.003f, 0.05f);
    add_spiked_star(p, w, h, 140.3f, 121.6f);
    return p;
  }();
};

TEST(DeblurPass, GuardsAndTheirTimings) {
  const PassFrames f;
  const std::size_t w = f.w, h = f.h;
  // Without a plateau there is no clip guard and no spike rerun: one network run, spike_guard still timed.
  {
    std::mt19937 gen(5);
    std::normal_distribution<float> nd(0.1f, 0.003f);
    Plane sky(w * h);
    for (float& v : sky) v = nd(gen);
    for (std::size_t y = 0; y < h; ++y)  // one round unsaturated star sets the peak
      for (std::size_t x = 0; x < w; ++x) {
        // One pixel off centre the star's 0.5 has dropped to 0.5 * exp(-1 / 4.5), about 0.40, so
        // the centre alone lies near the peak and there is no flat top.
        const float dx = static_cast<float>(x) - 100.0f, dy = static_cast<float>(y) - 90.0f;
        sky[y * w + x] += 0.5f * std::exp(-(dx * dx + dy * dy) / 4.5f);
      }
    BrightModel m;
    dbpipe::PassStats s;
    auto r = dbpipe::deblur_pass(m, sky, w, h, std::nullopt, 1.0f, 0.0f, 0.0f, nullptr, 64, 8, s);
    ASSERT_TRUE(r) << r.error();
    // `tiling` gains one entry for each network run, so its size tells whether the spike rerun
    // took place.
    EXPECT_EQ(s.tiling.size(), 1u);
    EXPECT_EQ(s.plateau_px, 0u);
    EXPECT_EQ(timing_names(s), (std::vector<std::string>{"maps", "net", "spike_guard"}));
    ASSERT_EQ(r->plane.size(), w * h);
    test_support::ScopedEnv square("FDML_CLIP_GUARD", "square");
    dbpipe::PassStats s2;
    auto r2 = dbpipe::deblur_pass(m, sky, w, h, std::nullopt, 1.0f, 0.0f, 0.0f, nullptr, 64, 8, s2);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->plane, r->plane);  // nothing for the square guard to do
  }
  // A spiked saturated star: spikes found, a second network run, the saturated core kept exactly.
  {
    BrightModel m;
    dbpipe::PassStats s;
    auto r = dbpipe::deblur_pass(m, f.spiked, w, h, std::nullopt, 1.0f, 0.0f, 0.0f, nullptr, 64, 8, s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_GE(s.spikes, 2u);
    EXPECT_GT(s.plateau_px, 0u);
    EXPECT_EQ(s.tiling.size(), 2u);
    // The peak is the clip value 1.0. Equality is asked although the model returns 1.5 times its
    // input, so these samples must come from the input and not from the network.
    const float peak = *std::max_element(f.spiked.begin(), f.spiked.end());
    for (std::size_t i = 0; i < w * h; ++i)
      if (f.spiked[i] >= 0.999f * peak) ASSERT_EQ(r->plane[i], f.spiked[i]) << i;
  }
  // The grain floor runs only with n > 0 and grain > 0.
  struct Case {
    float n, grain;
    bool runs;
  } cases[] = {{0.5f, 0.3f, true}, {0.0f, 0.3f, false}, {0.5f, 0.0f, false}, {NAN, 0.3f, false}};
  // The NaN case matters because NaN fails n > 0 but would slip past a test written as n <= 0.
  for (const Case& c : cases) {
    PickModel m(0);
    dbpipe::PassStats s;
    auto r = dbpipe::deblur_pass(m, f.faint, w, h, std::nullopt, 1.0f, c.n, c.grain, nullptr, 64, 8, s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(has_timing(s, "grain_floor"), c.runs) << c.n << " " << c.grain;
  }
}

TEST(DeblurPass, ClipGuardVariantIsChosenByTheExactWord) {
  const PassFrames f;
  // Model and stats are new for each run, so the environment word is the only difference between
  // runs. Gtest's ASSERT macros need a void function; here a failure is recorded with EXPECT and
  // an empty plane is returned instead of reading a missing result.
  const auto run = [&](const char* env) {
    test_support::ScopedEnv e("FDML_CLIP_GUARD", env);
    BrightModel m;
    dbpipe::PassStats s;
    auto r = dbpipe::deblur_pass(m, f.spiked, f.w, f.h, std::nullopt, 1.0f, 0.0f, 0.0f, nullptr, 64, 8, s);
    EXPECT_TRUE(r);
    return r ? r->plane : Plane{};
  };
  const Plane distance = run(nullptr), square = run("square");
  EXPECT_NE(distance, square);  // the plateau star tells them apart
  // A change of case, a leading space and an empty word all give the distance guard.
  for (const char* other : {"Square", " square", ""}) EXPECT_EQ(run(other), distance) << "'" << other << "'";
}

TEST(DeblurPass, SameBytesOnOneAndEightThreads) {
  // A small frame (its FWHM cells fall back to 3 px) with a spiked saturated star: every guard runs.
  const std::size_t w = 160, h = 128;
  Plane spiked = moffat_field(w, h, 33, 20, 3.5f, 0.003f, 0.3f);
  add_spiked_star(spiked, w, h, 80.3f, 60.6f);
  const Plane other = moffat_field(w, h, 34, 20, 3.5f, 0.003f, 0.3f);
  const auto run = [&](int threads) {
    // Limits TBB while `limit` lives, that is for the whole run and no longer, so the two calls
    // below do not affect each other.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    BrightModel m;
    dbpipe::PassStats s;
    auto r = dbpipe::run_two_pass(m, spiked, w, h, 64, 1.0f, 0.5f, 0.2f, 1.5f, 8, s);
    EXPECT_TRUE(r);
    const std::vector<Plane> rgb = {spiked, other, spiked};
    std::vector<std::span<const float>> views(rgb.begin(), rgb.end());
    auto c = dbpipe::deblur_ratio_frame(m, views, w, h, std::nullopt, 64, 8, 1.0f, 0.5f, s);
    EXPECT_TRUE(c);
    return std::pair{r ? *r : Plane{}, c ? *c : std::vector<Plane>{}};
  };
  EXPECT_EQ(run(1), run(8));
}

TEST(RunTwoPass, FlatSkyKeepsTheFirstPassAndStatsOrder) {
  const PassFrames f;
  const std::size_t w = f.w, h = f.h;
  std::mt19937 gen(5);
  std::normal_distribution<float> nd(0.1f, 0.003f);
  Plane sky(w * h);
  for (float& v : sky) v = nd(gen);
  BrightModel m1, m2;
  dbpipe::PassStats s1, s2;
  auto first = dbpipe::deblur_pass(m1, sky, w, h, std::nullopt, 1.0f, 0.5f, 0.0f, nullptr, 64, 8, s1);
  auto two = dbpipe::run_two_pass(m2, sky, w, h, 64, 1.0f, 0.5f, 0.0f, 1.5f, 8, s2);
  ASSERT_TRUE(first && two);
  EXPECT_EQ(*two, first->plane);  // W is 1 everywhere in empty sky: the first pass exactly
  const auto names = timing_names(s2);
  // The first pass's own entries come first, then the weight; the second pass's entries follow
  // under the prefix pass2: and then pass2 and pass2_blend close the list.
  const std::vector<std::string> head = {"maps", "net", "spike_guard", "pass2_weight"};
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4), head);
  EXPECT_TRUE(names[4].starts_with("pass2:")) << names[4];
  EXPECT_EQ(names[names.size() - 2], "pass2");
  EXPECT_EQ(names.back(), "pass2_blend");
}

TEST(RunTwoPass, FailedSecondPassKeepsTheFirstPassEntries) {
  const PassFrames f;
  // The probe makes one first pass with the same settings to learn how many run_tiles calls it
  // takes. With that number as ok_runs, the first pass in run_two_pass just completes and the
  // first call of the second pass fails. Change the settings of one call and the other must
  // follow.
  BrightModel probe;
  dbpipe::PassStats ps;
  ASSERT_TRUE(dbpipe::deblur_pass(probe, f.faint, f.w, f.h, std::nullopt, 1.0f, 0.5f, 0.0f, nullptr, 64, 8, ps));
  BrightModel m;
  m.ok_runs = probe.runs;
  dbpipe::PassStats s;
  // The faint frame is used because its cloud gives the second pass tiles to run; with none, the
  // model would not be called and could not fail.
  auto r = dbpipe::run_two_pass(m, f.faint, f.w, f.h, 64, 1.0f, 0.5f, 0.0f, 1.5f, 8, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "model failed");
  // The weight was timed before the second pass began, so it stays; the second pass leaves no
  // entry under pass2:.
  EXPECT_EQ(timing_names(s), (std::vector<std::string>{"maps", "net", "spike_guard", "pass2_weight"}));
}

TEST(LumaWeights, InverseVarianceAndTheGainBound) {
  struct Case {
    std::array<float, 3> noise, w;
    float spread;
  } cases[] = {{{0.01f, 0.01f, 0.01f}, {1.0f / 3, 1.0f / 3, 1.0f / 3}, 7.0f},
               {{1.0f, 2.0f, 4.0f}, {16.0f / 21, 4.0f / 21, 1.0f / 21}, 19.0f}};
  // Weights are 1 / noise^2 scaled to a sum of 1. Noise 1, 2, 4 gives 1, 1/4, 1/16 with the sum
  // 21/16, so 16/21, 4/21 and 1/21.
  for (const Case& c : cases) {
    auto r = dbpipe::luma_weights(c.noise);
    ASSERT_TRUE(r);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(r->w[k], c.w[k], 1e-6f);
    EXPECT_NEAR(r->spread, c.spread, 1e-5f);
  }
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(dbpipe::luma_weights({inf, inf, inf}));
}

TEST(DeblurRatioFrame, TimingsHighlightsAndRefusals) {
  const PassFrames f;
  const std::size_t w = f.w, h = f.h;
  const std::vector<Plane> rgb = {f.spiked, f.faint, f.spiked};
  std::vector<std::span<const float>> views(rgb.begin(), rgb.end());
  BrightModel m;
  dbpipe::PassStats s;
  auto r = dbpipe::deblur_ratio_frame(m, views, w, h, std::nullopt, 64, 8, 1.0f, 0.5f, s);
  ASSERT_TRUE(r) << r.error();
  const auto names = timing_names(s);
  EXPECT_EQ(std::count(names.begin(), names.end(), "rgb1_luma"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "rgb1_plane"), 3);
  // Each plane is held to its own peak. Plane 1 has no clipped star, yet its highest samples must
  // come back unchanged too.
  for (std::size_t k = 0; k < 3; ++k) {
    const float peak = *std::max_element(rgb[k].begin(), rgb[k].end());
    for (std::size_t i = 0; i < w * h; ++i)
      if (rgb[k][i] >= 0.999f * peak) ASSERT_EQ((*r)[k][i], rgb[k][i]) << k << " " << i;
  }
  // Short planes and weights that are not numbers are refused with the cause.
  const Plane shorter(w * h - 1, 0.1f);
  std::vector<std::span<const float>> bad = {views[0], shorter, views[2]};
  auto refused = dbpipe::deblur_ratio_frame(m, bad, w, h, std::nullopt, 64, 8, 1.0f, 0.5f, s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("colour plane 1 holds"), std::string::npos) << refused.error();
  // Samples of +-1e30: every plane's noise squared overflows, so every weight is 0 / 0.
  Plane huge(w * h, 1e30f);
  for (std::size_t i = 0; i < huge.size(); i += 2) huge[i] = -1e30f;
  std::vector<std::span<const float>> infs = {huge, huge, huge};
  auto no_weights = dbpipe::deblur_ratio_frame(m, infs, w, h, std::nullopt, 64, 8, 1.0f, 0.5f, s);
  ASSERT_FALSE(no_weights);
  EXPECT_NE(no_weights.error().find("no finite luminance weights"), std::string::npos) << no_weights.error();
}

struct RoadRun {
  // `ran` is filled in every case; `planes` and `report` stay empty unless the process exits with
  // 0, so check the status first.
  test::Ran ran;
  std::vector<Plane> planes;
  nlohmann::json report;
};

RoadRun run_road(const test::TempDir& tmp, const std::string& model, std::uint64_t tile, std::uint64_t overlap,
                 const std::vector<Plane>& planes, std::size_t w, std::size_t h,
                 const std::function<void(nlohmann::json&)>& edit = {}) {
  test::models_for(tmp.path() / "models", {model, tile, overlap, "deblur_v1"}, edit);
  test::write_input(tmp.path() / "x.fits", planes, w, h);
  RoadRun r;
  r.ran = test::run_starhush(tmp.path(), fmt::format("--models '{}' --stage deblur_v1 --input '{}' --out-dir '{}'",
                                                     (tmp.path() / "models").string(),
                                                     (tmp.path() / "x.fits").string(), (tmp.path() / "o").string()));
  if (r.ran.status != 0) return r;
  // Standard output must be the JSON report and nothing else: parse throws on other text.
  r.report = nlohmann::json::parse(r.ran.out);
  auto out = fits::read_fits(tmp.path() / "o" / "x.deblur_v1.fits");
  EXPECT_TRUE(out) << (out ? "" : out.error());
  if (out) r.planes = out->planes;
  return r;
}

TEST(DeblurRoad, IdentityModelReturnsTheInputThroughTheStretch) {
  if (std::getenv("STARHUSH_BIN") == nullptr) LOOMSTEAD_MISSING("STARHUSH_BIN (the built starhush, set by ctest)");
  const std::size_t w = 300, h = 260;
  const std::vector<Plane> mono = {moffat_field(w, h, 11, 60, 3.0f, 0.004f)};
  const std::vector<Plane> colour = {moffat_field(w, h, 12, 60, 3.0f, 0.004f), moffat_field(w, h, 13, 60, 3.0f, 0.006f),
                                     moffat_field(w, h, 14, 60, 3.0f, 0.005f)};
  // The frame of 300 x 260 is larger than 256 both ways, so even the large tiles have to be joined
  // with their overlap.
  for (const auto& [tile, overlap] : {std::pair<std::uint64_t, std::uint64_t>{64, 8}, {256, 32}})
    for (const auto* planes : {&mono, &colour}) {
      test::TempDir tmp;
      const RoadRun r = run_road(tmp, "db3id", tile, overlap, *planes, w, h);
      ASSERT_EQ(r.ran.status, 0) << r.ran.err;
      ASSERT_EQ(r.planes.size(), planes->size());
      for (std::size_t k = 0; k < planes->size(); ++k)
        for (std::size_t i = 0; i < w * h; ++i)
          ASSERT_NEAR(r.planes[k][i], (*planes)[k][i], 1e-5f) << "tile " << tile << " plane " << k << " pixel " << i;
      const auto& notes = r.report["notes"];
      ASSERT_FALSE(notes.empty());
      EXPECT_TRUE(notes[0].get<std::string>().starts_with("db3: spikes ")) << notes.dump();
    }
}

}  // namespace

namespace {

std::vector<std::string> pre_labels(const nlohmann::json& report) {
  std::vector<std::string> labels;
  // An entry is either an array with the label first or an object with a label field; both forms
  // are accepted.
  for (const auto& t : report["timings"]["pre"]) labels.push_back(t.is_array() ? t[0].get<std::string>() : t["label"].get<std::string>());
  return labels;
}

TEST(DeblurRoad, DeconvolvingModelNotesTimingsAndKeptCores) {
  if (std::getenv("STARHUSH_BIN") == nullptr) LOOMSTEAD_MISSING("STARHUSH_BIN (the built starhush, set by ctest)");
  const PassFrames f;
  const std::size_t w = f.w, h = f.h;
  // Mono with a spiked saturated star: the spike note, saturated pixels back exactly.
  {
    test::TempDir tmp;
    const RoadRun r = run_road(tmp, "db3deconv", 64, 8, {f.spiked}, w, h);
    ASSERT_EQ(r.ran.status, 0) << r.ran.err;
    unsigned spikes = 0, plateau = 0;
    // sscanf returns 2 only if the fixed words match as well, so this checks the note's wording
    // along with its numbers.
    ASSERT_EQ(std::sscanf(r.report["notes"][0].get<std::string>().c_str(), "db3: spikes %u, plateau px %u", &spikes,
                          &plateau), 2);
    EXPECT_GE(spikes, 2u);
    EXPECT_GT(plateau, 0u);
    const float peak = *std::max_element(f.spiked.begin(), f.spiked.end());
    for (std::size_t i = 0; i < w * h; ++i)
      if (f.spiked[i] >= 0.999f * peak) ASSERT_EQ(r.planes[0][i], f.spiked[i]) << i;
  }
  // Two-pass: the note comes last, the second pass's timings in their order.
  {
    test::TempDir tmp;
    const RoadRun r = run_road(tmp, "db3deconv", 64, 8, {f.faint}, w, h, [](nlohmann::json& m) {
      m["models"]["db3deconv"]["two_pass"] = 1.5;
      m["stages"]["deblur_v1"]["cond"] = {{"n", 0.5}};
    });
    ASSERT_EQ(r.ran.status, 0) << r.ran.err;
    EXPECT_EQ(r.report["notes"].back(), "db3: two-pass (k 1.5)");
    const auto labels = pre_labels(r.report);
    // Gives the index of the first exact match, or labels.size() when there is none. The four
    // checks form a rising chain that ends below size(), so they also prove each label present.
    const auto at = [&](std::string_view l) { return std::find(labels.begin(), labels.end(), l) - labels.begin(); };
    EXPECT_LT(at("db3:pass2_weight"), at("db3:pass2:net"));
    EXPECT_LT(at("db3:pass2:net"), at("db3:pass2"));
    EXPECT_LT(at("db3:pass2"), at("db3:pass2_blend"));
    EXPECT_LT(at("db3:pass2_blend"), static_cast<std::ptrdiff_t>(labels.size()));
  }
  // Colour "ratio": one luminance entry and one per plane.
  {
    test::TempDir tmp;
    const RoadRun r = run_road(tmp, "db3deconv", 64, 8, {f.spiked, f.faint, f.spiked}, w, h, [](nlohmann::json& m) {
      m["models"]["db3deconv"]["rgb"] = "ratio";
      m["models"]["db3deconv"]["image_channels"] = 1;
      m["stages"]["deblur_v1"]["cond"] = {{"n", 0.5}};
    });
    ASSERT_EQ(r.ran.status, 0) << r.ran.err;
    const auto labels = pre_labels(r.report);
    // The labels are those of deblur_ratio_frame with db3: in front.
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "db3:rgb1_luma"), 1);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "db3:rgb1_plane"), 3);
    ASSERT_EQ(r.planes.size(), 3u);
  }
}

}  // namespace
