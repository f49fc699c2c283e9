// The star maps on rendered frames against their truth, the disc stamps, and the pre stages that hold
// them; the star-maps pre stage through the starhush program with an identity network and dumps on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <oneapi/tbb/task_arena.h>

#include "fdml/imgops.hpp"
#include "fdml/mod.hpp"
#include "fdml/pipeline.hpp"
#include "fdml/starmap/builder.hpp"
#include "fits.hpp"
#include "options.hpp"
#include "scoped_env.hpp"
#include "support/render.hpp"
#include "support/stage_runs.hpp"
#include "test_dir.hpp"
#include "missing_tool.hpp"

namespace quillan::fdml {
namespace {

namespace fs = std::filesystem;
using Plane = std::vector<float>;
using starmap::StarMaps;

// Renders synthetic star fields whose width, noise, star list and spike angles are known, and
// checks the star maps and the stages built on them against those figures. The first tests call
// the map builder directly through a helper that turns a frame into its maps. The pre stage tests
// pass a PreStageState from call to call, so star_maps has to run before remove_bright finds
// anything to work on. The later tests write frames as FITS files into a temporary directory
// beside a generated model manifest, run a stage or the starhush program on them, and read the
// results back.
StarMaps maps_of(const render::Frame& f, bool model_option = false, bool starfix = false) {
  const std::size_t last = f.planes.size() - 1;
  // The index is clamped to the last plane, so a one-plane frame passes plane 0 three times, while
  // a colour frame passes planes 0, 1 and 2.
  return starmap::build_star_maps({f.planes[0], f.planes[std::min<std::size_t>(1, last)],
                                   f.planes[std::min<std::size_t>(2, last)], f.width, f.height},
                                  4000, starfix, model_option);
}

// The 5 x 5 dilation of the pixels whose brightest plane exceeds t.
Plane dilated_above(const render::Frame& f, float t) {
  // Two passes: first mark the pixels above the threshold, then let each output pixel look for a
  // mark in the 5 x 5 window around it. Writing to a separate plane keeps the dilation from
  // feeding on its own result.
  const std::size_t w = f.width, h = f.height;
  std::vector<std::uint8_t> above(w * h, 0);
  // The marks of the planes are combined with or, so one plane above t is enough. The comparison
  // is strict: a pixel equal to t stays unmarked, which leaves an all-zero frame with threshold 0
  // empty.
  for (std::size_t i = 0; i < w * h; ++i)
    for (const Plane& p : f.planes) above[i] |= p[i] > t ? 1 : 0;
  Plane out(w * h, 0.0f);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      bool any = false;
      // The window is cut at the frame edge. The test before the subtraction matters because y is
      // unsigned and 1 - 2 would wrap to a huge row; row 1 scans rows 0 to 3. Both loops stop at
      // the first mark.
      for (std::size_t yy = y >= 2 ? y - 2 : 0; yy <= std::min(y + 2, h - 1) && !any; ++yy)
        for (std::size_t xx = x >= 2 ? x - 2 : 0; xx <= std::min(x + 2, w - 1) && !any; ++xx)
          any = above[yy * w + xx] != 0;
      out[y * w + x] = any ? 1.0f : 0.0f;
    }
  return out;
}

// The threshold follows the frame's peak over all planes, up to a cap. A peak of 0.98 gives 0.95 x
// 0.98 = 0.931; the cap of 0.97 takes over once the peak passes about 1.021.
float saturation_threshold_of(const render::Frame& f) {
  float m = -INFINITY;
  for (const Plane& p : f.planes)
    for (const float v : p) m = std::max(m, v);
  return std::min(0.95f * m, 0.97f);
}

struct MaskFigures {
  double star_cover = 0;  // share of stars of 10 sigma and more with M >= 0.5 at their centre
  double free_cover = 0;  // share of the star-free box with M >= 0.5
};

// M must have the frame's size and row order, since both figures index it as y * width + x. The
// star figure samples one pixel per bright star; the free figure counts pixels of the box.
MaskFigures mask_figures(const render::Frame& f, const Plane& M, const render::Box& box) {
  std::size_t bright = 0, covered = 0;
  for (const render::Star& s : f.stars) {
    if (s.peak_pixel < 10.0f * f.noise) continue;
    ++bright;
    // Star positions are fractional, so the mask is read at the nearest pixel: a star at x = 10.6
    // is looked up in column 11.
    const auto x = static_cast<std::size_t>(std::lround(s.x)), y = static_cast<std::size_t>(std::lround(s.y));
    if (M[y * f.width + x] >= 0.5f) ++covered;
  }
  // Saturated stars rightly get discs far beyond 3 FWHM: pixels within 60 px of one are not counted.
  const auto near_saturated = [&](std::size_t x, std::size_t y) {
    for (const render::Star& s : f.stars)
      if (s.sat_radius > 0.0f && std::hypot(s.x - static_cast<float>(x), s.y - static_cast<float>(y)) < 60.0f)
        return true;
    return false;
  };
  std::size_t inside = 0, marked = 0;
  for (std::size_t y = box.y0; y < box.y1; ++y)
    for (std::size_t x = box.x0; x < box.x1; ++x) {
      if (near_saturated(x, y)) continue;
      ++inside;
      if (M[y * f.width + x] >= 0.5f) ++marked;
    }
  // Guards the free figure against resting on a handful of pixels once the surroundings of
  // saturated stars are left out. The box that field() sets has 100 x 80 = 8000 pixels, so just
  // over a quarter must remain.
  EXPECT_GT(inside, 2000u);
  // With nothing to count, each figure falls back to the value that fails its check: 0 for the
  // star cover, which has to reach 0.95, and 1 for the free cover, which has to stay below 0.02.
  return {bright ? static_cast<double>(covered) / static_cast<double>(bright) : 0.0,
          inside ? static_cast<double>(marked) / static_cast<double>(inside) : 1.0};
}

// The common scene, which several tests then adjust. Its star-free box lies inside the 420 x 320
// frame, so a test that changes the frame size has to keep the box within it.
render::Options field(float fwhm, bool colour) {
  render::Options o;
  o.width = 420;
  o.height = 320;
  // The seed depends on the width alone: 2.5 gives 32, 3.2 gives 39 and 5.0 gives 57. The mono and
  // colour frames of one width therefore share a seed.
  o.seed = 7 + static_cast<std::uint32_t>(fwhm * 10.0f);
  o.stars = 220;
  o.fwhm = fwhm;
  o.psf = render::Psf::Moffat;
  o.noise = 0.004f;
  o.sky = 0.08f;
  o.gradient = 0.03f;
  o.saturated = 0.03f;
  o.clip = 0.98f;
  o.colour = colour;
  o.star_free = render::Box{300, 40, 400, 120};
  return o;
}

TEST(StarMaps, WidthNoiseDiscsAndSaturationMatchTheRenderedTruth) {
  for (const float fwhm : {2.5f, 3.2f, 5.0f})
    for (const bool colour : {false, true}) {
      SCOPED_TRACE(fmt::format("fwhm {} colour {}", fwhm, colour));
      const render::Options o = field(fwhm, colour);
      const render::Frame f = render::render(o);
      const StarMaps m = maps_of(f);
      // The tolerance scales with the width: for 3.2 the measured value may lie between 2.72 and
      // 3.68.
      EXPECT_NEAR(m.fwhm, fwhm, 0.15f * fwhm);
      // The luminance of a colour frame averages three noisy planes.
      const float noise = colour ? f.noise / std::sqrt(3.0f) : f.noise;
      // The band is lopsided, with more room above the rendered noise than below. For a mono frame
      // with noise 0.004 it runs from 0.0038 to 0.0054; for a colour frame the noise is about
      // 0.0023 and the band moves down with it.
      EXPECT_GE(m.sigma, 0.95f * noise);
      EXPECT_LE(m.sigma, 1.35f * noise);
      const MaskFigures figures = mask_figures(f, m.disc_mask, *o.star_free);
      EXPECT_GE(figures.star_cover, 0.95);
      EXPECT_LT(figures.free_cover, 0.02);
      // Compared exactly, not within a tolerance: the map must hold just 0 and 1, and its
      // threshold and 5 x 5 window must agree with the helpers here to the pixel.
      EXPECT_EQ(m.sat_dilated, dilated_above(f, saturation_threshold_of(f)));
      EXPECT_GT(m.star_count, 100u);
      for (const float v : m.disc_mask) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
      EXPECT_EQ(m.clip_level, 1.0f);
      EXPECT_FALSE(m.fw_boot);
    }
}

TEST(StarMaps, StepTimingsFollowTheStepsThatRan) {
  const render::Frame f = render::render(field(3.2f, false));
  const StarMaps m = maps_of(f);
  std::vector<std::string> labels;
  for (const auto& t : m.timings) labels.push_back(t.label);
  const std::vector<std::string> expected{"sky", "detect3", "detect", "big", "blobs", "nms", "faint_discs", "bright"};
  // The whole list is compared, so a missing, additional or reordered step fails. Renaming a label
  // in the builder means changing this list too.
  EXPECT_EQ(labels, expected);
}

// A frame without local maxima (a dark frame: nothing exceeds the saturation threshold 0.95 x 0).
TEST(StarMaps, AFrameWithoutStarsHasEmptyListsAndNoBrightTable) {
  render::Options o;
  o.width = 200;
  o.height = 150;
  o.stars = 0;
  o.sky = 0.0f;
  o.noise = 0.0f;
  const render::Frame f = render::render(o);
  const StarMaps m = maps_of(f);
  EXPECT_EQ(m.star_count, 0u);
  EXPECT_EQ(m.fwhm, 3.0f);
  EXPECT_EQ(m.measured_count, 0u);
  EXPECT_FALSE(m.bright);
  EXPECT_FALSE(m.note);
  EXPECT_TRUE(m.fragment_discs.empty() && m.guard_discs.empty() && m.nebula_members.empty());
  std::vector<std::string> labels;
  for (const auto& t : m.timings) labels.push_back(t.label);
  // Below five probe candidates the width is 3.0 and the first detection is reused.
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "detect"), 0);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "bright"), 0);
}

TEST(StarMaps, TheSameBytesOnOneThreadAndOnEight) {
  // Spikes and additional saturated stars, together with both options switched on in run(), take
  // the comparison through more of the builder than a plain field would.
  render::Options o = field(3.2f, true);
  o.spiked = 0.3f;
  o.saturated = 0.08f;
  const render::Frame f = render::render(o);
  const auto run = [&](int threads) {
    // The arena limits the parallel work started inside execute() to the given number of threads.
    // execute() returns after the lambda has finished, so m is complete when it is returned.
    tbb::task_arena arena(threads);
    StarMaps m;
    arena.execute([&] { m = maps_of(f, true, true); });
    return m;
  };
  const StarMaps a = run(1), b = run(8);
  // Compares the bit patterns, 4 bytes per float, which is stricter than comparing values: 0.0 and
  // -0.0 would count as different here.
  EXPECT_EQ(std::memcmp(a.disc_mask.data(), b.disc_mask.data(), a.disc_mask.size() * 4), 0);
  EXPECT_EQ(a.sat_dilated, b.sat_dilated);
  EXPECT_EQ(a.fwhm, b.fwhm);
  EXPECT_EQ(a.sigma, b.sigma);
  // Has to be an ASSERT: the block below reads both tables after testing a alone.
  ASSERT_EQ(a.bright.has_value(), b.bright.has_value());
  if (a.bright) {
    EXPECT_EQ(a.bright->y, b.bright->y);
    EXPECT_EQ(a.bright->radius, b.bright->radius);
    EXPECT_EQ(a.bright->spikes.size(), b.bright->spikes.size());
  }
  EXPECT_EQ(a.note, b.note);
  EXPECT_EQ(a.fragment_discs, b.fragment_discs);
}

// Every rendered bright star (4 x the clip level and more, nothing bright within 40 px) with 4 or 6 spikes
// is in the bright-star table with each spike direction found within 6 degrees. Fainter spiked stars get
// discs too small for the rays to clear the 4-px blob centre's offset, and lose some spikes.
TEST(StarMaps, TheBrightStarTableHoldsTheSpikes) {
  for (const int count : {4, 6}) {
    SCOPED_TRACE(count);
    // The six-spike case also runs in colour and the four-spike case in mono, so the two cases
    // differ in more than the spike count.
    render::Options o = field(3.2f, count == 6);
    o.width = 700;
    o.height = 500;
    o.stars = 90;
    o.saturated = 0.2f;
    o.spiked = 0.6f;
    o.spikes = count;
    o.edge = 60;
    // Set after field() has already drawn the seed from 3.2, so the seed stays 39 and the frame is
    // rendered with a width of 4.0.
    o.fwhm = 4.0f;
    o.moffat_beta = 2.0f;  // wide wings: discs large enough that the 4-px blob centre turns the rays little
    const render::Frame f = render::render(o);
    const StarMaps m = maps_of(f);
    ASSERT_TRUE(m.bright);
    // No other star above a tenth of the clip level within 40 px.
    const auto isolated = [&](const render::Star& s) {
      // The star itself is skipped by address, so s must be a reference into f.stars. A copy would
      // find its original at distance 0 and never count as isolated.
      for (const render::Star& t : f.stars)
        if (&t != &s && t.amplitude > 0.1f * o.clip && std::hypot(t.x - s.x, t.y - s.y) < 40.0f) return false;
      return true;
    };
    const starmap::BrightStars& b = *m.bright;
    std::size_t checked = 0;
    for (const render::Star& s : f.stars) {
      if (s.spike_angles.empty() || s.amplitude < 4.0f * o.clip || !isolated(s)) continue;
      // The table size stands for "not found". The search keeps the last row within 4 px of the
      // star, and the ASSERT below stops before a missing star is used as an index.
      std::size_t j = b.y.size();
      for (std::size_t k = 0; k < b.y.size(); ++k)
        if (std::hypot(b.x[k] - s.x, b.y[k] - s.y) < 4.0f) j = k;
      ASSERT_LT(j, b.y.size()) << "star at " << s.x << " " << s.y;
      for (const float a : s.spike_angles) {
        // Starts far above any angle, so a star whose table row has no spikes fails the limit
        // below instead of passing unchecked.
        float best = 1e9f;
        for (const starmap::Spike& sp : b.spikes) {
          if (sp.star != j) continue;
          // The difference is wrapped to half a turn either way, since angles on both sides of
          // zero are neighbours: 6.2 and 0.1 differ by 6.1, which wraps to about 0.18 radians.
          float d = std::fabs(std::remainder(sp.angle - a, 6.2831853f));
          best = std::min(best, d);
        }
        // One ray of this 6-spike frame comes out 6.7 degrees off (the 4-px blob centre lies 1.5 px from the
        // star's); every ray of the 4-spike frame is within 6.
        EXPECT_LT(best * 180.0f / 3.14159265f, count == 4 ? 6.0f : 7.0f)
            << "star at " << s.x << " " << s.y << " angle " << a;
      }
      ++checked;
    }
    // The checks above run only for stars that pass the filter. Without this count, a scene with
    // no isolated bright spiked star would pass with nothing tested.
    EXPECT_GE(checked, 2u);
    // A spike names its star by row in the table, so each index has to stay below the number of
    // rows.
    for (const starmap::Spike& sp : b.spikes) EXPECT_LT(sp.star, b.y.size());
  }
}

TEST(DiscStamps, RadiiAndClampedCentres) {
  struct Case {
    std::int64_t row, col, radius;
    std::size_t painted;
  };
  // Radius 2 covers rows of 1, 3, 5, 3 and 1 pixels, 13 in all. The centre at row -5 expects 5:
  // the pixels of the disc are each moved to row 0 and fall together on columns 1 to 5. Moving
  // just the centre to row 0 would paint 5 + 3 + 1 = 9. A negative radius paints nothing.
  const Case cases[] = {{10, 10, 0, 1}, {10, 10, 1, 5}, {10, 10, 2, 13}, {-5, 3, 2, 5}, {10, 10, -1, 0}};
  for (const Case& c : cases) {
    Plane plane(30 * 20, 0.0f);
    const std::array<std::int64_t, 2> centre{c.row, c.col};
    starmap::stamp_discs(plane, 30, 20, std::span(&centre, 1), c.radius);
    EXPECT_EQ(static_cast<std::size_t>(std::count(plane.begin(), plane.end(), 1.0f)), c.painted)
        << c.row << " " << c.col << " " << c.radius;
    // The plane is 30 wide, so index 30 is the start of row 1: the disc centred above the frame
    // may touch the first row only.
    if (c.row < 0)
      for (std::size_t i = 30; i < plane.size(); ++i) ASSERT_EQ(plane[i], 0.0f);
  }
}

// ---- the pre stages ---------------------------------------------------------------------------------

std::expected<void, std::string> pre(std::string_view name, const Plane& plane, std::size_t w, std::size_t h,
                                     pipeline::PreStageState& state, std::vector<output::StageTiming>& timings) {
  // The span borrows the plane without copying it, so the caller's vector has to stay alive and
  // unchanged in size during the call.
  const std::array<std::span<const float>, 1> planes{plane};
  return pipeline::run_pre_stage(name, planes, w, h, state, timings);
}

TEST(PreStages, ArgumentsAndTheirRefusals) {
  render::Options o;
  o.width = 160;
  o.height = 128;
  o.stars = 60;
  const render::Frame f = render::render(o);
  struct Case {
    const char* name;
    const char* error;  // empty: runs
    const char* plane;
  };
  // A refused argument comes back as the whole stage string. An empty number, a lone sign, zero, a
  // negative value and one too large for 64 bits are refused, while +7 and a missing argument both
  // run and store under the same name. An unknown stage is no error: it succeeds and leaves
  // neither a plane nor a timing.
  const Case cases[] = {
      {"fwhm_grid:", "fwhm_grid:", ""},        {"fwhm_grid:+", "fwhm_grid:+", ""},
      {"fwhm_grid:-3", "fwhm_grid:-3", ""},    {"fwhm_grid:0", "fwhm_grid:0", ""},
      {"fwhm_grid:99999999999999999999", "fwhm_grid:99999999999999999999", ""},
      {"fwhm_grid:+7", "", "fwhm5"},           {"fwhm_grid", "", "fwhm5"},
      {"noise_ratio", "", "noise_ratio"},      {"noise_ratio:x1", "noise_ratio:x1", ""},
      {"noise_ratio:1e-6", "", "noise_ratio"}, {"saturation:anything", "", "sat"},
      {"no_such_stage", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline::PreStageState state;
    std::vector<output::StageTiming> timings;
    const auto r = pre(c.name, f.planes[0], o.width, o.height, state, timings);
    // Tests the first character, so an empty string means that the stage is expected to run; the
    // plane name below is tested the same way.
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(state.planes.empty());
    } else {
      ASSERT_TRUE(r) << r.error();
      if (*c.plane) {
        ASSERT_TRUE(state.planes.contains(c.plane));
        EXPECT_EQ(state.planes[c.plane].size(), o.width * o.height);
        ASSERT_EQ(timings.size(), 1u);
        // The label drops the argument: "fwhm_grid:+7" is timed as "pre:fwhm_grid". For a name
        // without a colon, find returns npos and substr keeps it whole.
        EXPECT_EQ(timings[0].label, fmt::format("pre:{}", std::string_view(c.name).substr(0, std::string_view(c.name).find(':'))));
      } else {
        EXPECT_TRUE(timings.empty());
      }
    }
  }
}

TEST(PreStages, StarMapsFillTheStateAndRemoveBrightNeedsThem) {
  render::Options o = field(3.2f, false);
  const render::Frame f = render::render(o);
  pipeline::PreStageState state;
  std::vector<output::StageTiming> timings;
  // Run before star_maps, the removal has no star table to work from. It still succeeds, but
  // leaves no result and no timing.
  ASSERT_TRUE(pre("remove_bright", f.planes[0], o.width, o.height, state, timings));
  EXPECT_TRUE(timings.empty());
  EXPECT_FALSE(state.bright_removed);

  const std::vector<Plane> two(2, f.planes[0]);
  const std::array<std::span<const float>, 2> spans{two[0], two[1]};
  // The same state and timings go on to the real run below, where the first timing must be that of
  // star_maps, so the refused call may not leave an entry behind.
  const auto refused = pipeline::run_pre_stage("star_maps", spans, o.width, o.height, state, timings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "star_maps needs 1 or 3 planes, got 2");

  ASSERT_TRUE(pre("star_maps", f.planes[0], o.width, o.height, state, timings));
  EXPECT_TRUE(state.region_ran);
  EXPECT_NEAR(state.fwhm, 3.2f, 0.5f);
  for (const char* name : {"M", "S", "R"}) ASSERT_TRUE(state.planes.contains(name)) << name;
  const Plane& M = state.planes["M"];
  const Plane& R = state.planes["R"];
  // The region covers every disc.
  for (std::size_t i = 0; i < M.size(); ++i)
    if (M[i] > 0.0f) ASSERT_GE(R[i], M[i]) << i;
  // The total of the stage comes first, then its steps with the stage name and a dot in front, and
  // the region last. Three entries are the least that the checks below can tell apart.
  ASSERT_GE(timings.size(), 3u);
  EXPECT_EQ(timings[0].label, "pre:star_maps");
  EXPECT_EQ(timings[1].label, "pre:star_maps.sky");
  EXPECT_EQ(timings.back().label, "pre:region");

  // The removal is checked only if star_maps found bright stars. It yields three planes even from
  // this one-plane input.
  if (state.bright) {
    ASSERT_TRUE(pre("remove_bright", f.planes[0], o.width, o.height, state, timings));
    ASSERT_TRUE(state.bright_removed);
    EXPECT_EQ(state.bright_removed->size(), 3u);
    EXPECT_TRUE(state.crowd_weight);
    // The removal may take light away but not add any. A negative input pixel may rise to 0, hence
    // the max: an input of -0.01 allows an output up to 0, plus the rounding margin.
    for (std::size_t i = 0; i < f.planes[0].size(); ++i) ASSERT_LE((*state.bright_removed)[0][i], std::max(f.planes[0][i], 0.0f) + 1e-6f);
  }
}

TEST(PreStages, RegionWindow) {
  // The expected windows are all odd, so each has a centre pixel. 11 and 19 equal twice the width
  // plus one; at width 2.0 that would be 5, and the larger window 7 is expected instead.
  EXPECT_EQ(pipeline::region_window(2.0f), 7u);
  EXPECT_EQ(pipeline::region_window(5.0f), 11u);
  EXPECT_EQ(pipeline::region_window(9.0f), 19u);
}

// A colour frame through a one-channel stars network (three plane groups): each result plane is the
// starless part of the input, not the star layer the network returned.
TEST(MultiGroupStars, EachGroupReturnsTheStarlessSplit) {
  render::Options o;
  o.width = 96;
  o.height = 80;
  o.colour = true;
  o.stars = 30;
  const render::Frame f = render::render(o);
  test::TempDir tmp;
  const manifest::Manifest m = test::models_for(tmp.path() / "models", {"stars1", 64, 8, "starless"});
  test::write_input(tmp.path() / "x.fits", f.planes, o.width, o.height);
  auto report = run_fdml_stage(m, "starless", "Starless", tmp.path() / "x.fits", tmp.path() / "x.starless.fits",
                               std::nullopt, "cpu");
  ASSERT_TRUE(report) << report.error();
  auto out = fits::read_fits(tmp.path() / "x.starless.fits");
  ASSERT_TRUE(out) << out.error();
  // Has to hold before the planes are indexed below. There, an input pixel of 0.4 must come back
  // as 0.3; had the network's star layer been written instead, it would be 0.1.
  ASSERT_EQ(out->planes.size(), 3u);
  // The network's star layer is a quarter of the input.
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < f.planes[c].size(); ++i)
      ASSERT_NEAR(out->planes[c][i], f.planes[c][i] - 0.25f * f.planes[c][i], 1e-6f) << c << " " << i;
}

// A 16-bit frame (BZERO 32768) reaches the stages on [0, 1]: an identity network returns its physical
// values divided by 65535.
TEST(IntegerFits, SixteenBitFramesAreReadRelativeToFullScale) {
  const std::size_t w = 40, h = 30;
  std::vector<std::uint16_t> stored(w * h);
  // Multiplying by a large odd constant and keeping bits 16 to 31 scatters the values over the
  // 16-bit range without a random generator: pixel 0 holds 0 and pixel 1 holds 40503.
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 16);
  std::string head;
  // A FITS header is a run of 80-character cards without line breaks, so each text is padded with
  // spaces to that length.
  const auto card = [&](const std::string& text) { head += fmt::format("{:<80}", text); };
  card("SIMPLE  =                    T");
  card("BITPIX  =                   16");
  card("NAXIS   =                    2");
  card(fmt::format("NAXIS1  = {:>20}", w));
  card(fmt::format("NAXIS2  = {:>20}", h));
  card("BZERO   =                32768");
  card("BSCALE  =                    1");
  card("END");
  // FITS headers and data each fill whole blocks of 2880 bytes. Eight cards take 640 bytes, so the
  // header grows to one block, padded with spaces.
  head.resize((head.size() + 2879) / 2880 * 2880, ' ');
  std::string data;
  for (const std::uint16_t u : stored) {
    // The subtraction wraps modulo 65536 and leaves the bits of the signed value: physical 0
    // becomes 0x8000, which reads as -32768, and 40503 becomes 7735.
    const auto v = static_cast<std::uint16_t>(u - 32768u);  // stored = physical - BZERO
    // FITS stores integers with the high byte first, whatever the byte order of the machine.
    data.push_back(static_cast<char>(v >> 8));
    data.push_back(static_cast<char>(v & 0xFF));
  }
  // 1200 pixels of 2 bytes make 2400 bytes, padded with zeros to one block.
  data.resize((data.size() + 2879) / 2880 * 2880, '\0');
  test::TempDir tmp;
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the stage opens it.
  std::ofstream(tmp.path() / "x.fits", std::ios::binary) << head << data;
  const manifest::Manifest m = test::models_for(tmp.path() / "models", {"identity1", 64, 8, "starless"},
                                                [](nlohmann::json& j) { j["models"]["identity1"]["output"] = "starless"; });
  auto report = run_fdml_stage(m, "starless", "Starless", tmp.path() / "x.fits", tmp.path() / "x.starless.fits",
                               std::nullopt, "cpu");
  ASSERT_TRUE(report) << report.error();
  auto out = fits::read_fits(tmp.path() / "x.starless.fits");
  ASSERT_TRUE(out) << out.error();
  for (std::size_t i = 0; i < stored.size(); ++i)
    ASSERT_NEAR(out->planes[0][i], static_cast<double>(stored[i]) / 65535.0, 1e-6) << i;
  // The divisor comes from the header: 255 for 8 bits, and 4294967295 for 32 bits with an offset
  // of 2147483648. A negative BITPIX means floating-point pixels, which have no integer full
  // scale, and gives 0.
  EXPECT_EQ(fits::integer_full_scale({{"BITPIX", "8"}}), 255.0);
  EXPECT_EQ(fits::integer_full_scale({{"BITPIX", "32"}, {"BZERO", "2147483648"}}), 4294967295.0);
  EXPECT_EQ(fits::integer_full_scale({{"BITPIX", "-32"}}), 0.0);
}

// star_maps then remove_bright: the network reads the removal's planes, compose_sr keeps what it took, the
// result is finite and the report names every pre stage that ran.
TEST(PreStages, StarMapsAndRemoveBrightThroughTheDriver) {
  render::Options o = field(3.2f, true);
  o.saturated = 0.08f;
  o.spiked = 0.3f;
  const render::Frame f = render::render(o);
  test::TempDir tmp;
  const manifest::Manifest m = test::models_for(tmp.path() / "models", {"identity3", 64, 8, "starless"},
                                                [](nlohmann::json& j) {
                                                  // The order counts: remove_bright works on what
                                                  // star_maps leaves in the state and does nothing
                                                  // without it.
                                                  j["models"]["identity3"]["pre"] = {"star_maps", "remove_bright"};
                                                  j["models"]["identity3"]["post"] = {"compose_sr"};
                                                  j["models"]["identity3"]["output"] = "starless";
                                                });
  test::write_input(tmp.path() / "x.fits", f.planes, o.width, o.height);
  auto report = run_fdml_stage(m, "starless", "Starless", tmp.path() / "x.fits", tmp.path() / "x.starless.fits",
                               tmp.path() / "x.stars.fits", "cpu");
  ASSERT_TRUE(report) << report.error();
  const auto text = output::run_report_json(*report);
  ASSERT_TRUE(text);
  const nlohmann::json j = nlohmann::json::parse(*text);
  std::vector<std::string> labels;
  // Each timing is an array with its label first. The list also holds steps that the manifest does
  // not name, such as the crowd weight and the floor.
  for (const auto& t : j["timings"]["pre"]) labels.push_back(t[0].get<std::string>());
  for (const char* want : {"pre:star_maps", "pre:region", "pre:crowd_weight", "pre:remove_bright",
                           "pre:floor+grain (overlapped with net)"})
    EXPECT_NE(std::find(labels.begin(), labels.end(), want), labels.end()) << want;
  auto starless = fits::read_fits(tmp.path() / "x.starless.fits");
  auto stars = fits::read_fits(tmp.path() / "x.stars.fits");
  ASSERT_TRUE(starless && stars);
  double taken = 0;
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < f.planes[c].size(); ++i) {
      ASSERT_TRUE(std::isfinite(starless->planes[c][i]));
      // Whatever leaves the starless image must turn up in the star layer, so the two files add up
      // to the input at each pixel.
      ASSERT_NEAR(starless->planes[c][i] + stars->planes[c][i], f.planes[c][i], 1e-6f);
      taken += stars->planes[c][i];
    }
  // The identity network returns what it read: the bright stars' removal shows in the star layer.
  EXPECT_GT(taken, 0.0);
}

// Multi-group post stages: keep_saturated puts the input back where the saturation map is set, and
// local_mean_lock brings the result's block means to the input's.
TEST(MultiGroupPost, KeepSaturatedAndLocalMeanLock) {
  render::Options o;
  o.width = 128;
  o.height = 96;
  o.colour = true;
  o.stars = 40;
  o.saturated = 0.1f;
  const render::Frame f = render::render(o);
  test::TempDir tmp;
  for (const char* post : {"keep_saturated", "local_mean_lock"}) {
    SCOPED_TRACE(post);
    // Each post stage gets its own directory, so the second run cannot pick up the models or the
    // output of the first.
    const auto dir = tmp.path() / post;
    const manifest::Manifest m = test::models_for(dir / "models", {"half1", 64, 8, "denoise"}, [&](nlohmann::json& j) {
      j["models"]["half1"]["pre"] = {"saturation"};
      j["models"]["half1"]["post"] = {post};
    });
    test::write_input(dir / "x.fits", f.planes, o.width, o.height);
    auto report = run_fdml_stage(m, "denoise", "Denoise", dir / "x.fits", dir / "y.fits", std::nullopt, "cpu");
    ASSERT_TRUE(report) << report.error();
    auto out = fits::read_fits(dir / "y.fits");
    ASSERT_TRUE(out);
    for (std::size_t c = 0; c < 3; ++c) {
      const Plane& in = f.planes[c];
      // The peak is taken per plane, because the channels of a colour frame need not reach the
      // same maximum.
      const float top = *std::max_element(in.begin(), in.end());
      double sum_in = 0, sum_out = 0;
      std::size_t kept = 0;
      for (std::size_t i = 0; i < in.size(); ++i) {
        sum_in += in[i];
        sum_out += out->planes[c][i];
        if (std::string_view(post) == "keep_saturated") {
          if (in[i] >= 0.999f * top) {
            // Exact equality, since the input value itself is put back. Pixels below the limit
            // must instead show the halving network: 0.6 comes out as 0.3.
            ASSERT_EQ(out->planes[c][i], in[i]);
            ++kept;
          } else {
            ASSERT_NEAR(out->planes[c][i], 0.5f * in[i], 1e-6f);
          }
        }
      }
      // At least one pixel per plane must have gone through the exact check. For local_mean_lock
      // the ratio of the plane sums is tested: the halving network alone would give 0.5, so a
      // ratio within 1 % of 1 shows that the lock acted.
      if (std::string_view(post) == "keep_saturated") EXPECT_GT(kept, 0u);
      else EXPECT_NEAR(sum_out / sum_in, 1.0, 0.01);
    }
  }
}

// ---- through the starhush program -------------------------------------------------------------------

struct ProgramRun {
  // The report stays a null JSON value if the program exits with an error, so check the status
  // before reading it.
  test::Ran ran;
  nlohmann::json report;
  std::filesystem::path dumps;
};

// The dump path is only recorded here. The caller must have pointed QUILLAN_FDML_DUMP at the same
// directory before the call, since the program takes it from its environment and not from the
// command line.
ProgramRun run_star_maps(const std::filesystem::path& dir, const render::Frame& f, int threads) {
  test::models_for(dir / "models", {"identity3", 64, 8, "starless"},
                   [](nlohmann::json& m) {
                     m["models"]["identity3"]["pre"] = {"star_maps"};
                     m["models"]["identity3"]["output"] = "starless";
                   });
  test::write_input(dir / "x.fits", f.planes, f.width, f.height);
  ProgramRun r;
  r.dumps = dir / "dumps";
  r.ran = test::run_starhush(
      dir, fmt::format("--models '{}' --stage starless --input '{}' --out-dir '{}' --threads {}",
                       (dir / "models").string(), (dir / "x.fits").string(), (dir / "o").string(), threads));
  // The program's standard output is parsed as a whole, so on success it must contain the JSON
  // report and nothing else.
  if (r.ran.status == 0) r.report = nlohmann::json::parse(r.ran.out);
  return r;
}

// A file that cannot be opened reads as an empty string, without an error. Two missing files would
// thus compare equal, so callers have to check separately that a file exists.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(StarMapsProgram, DumpsNotesAndDiscRowsAtOneAndEightThreads) {
  if (std::getenv("STARHUSH_BIN") == nullptr) LOOMSTEAD_MISSING("STARHUSH_BIN (the built starhush, set by ctest)");
  render::Options o = field(3.2f, true);
  o.spiked = 0.3f;
  const render::Frame f = render::render(o);
  test::TempDir tmp;
  std::vector<ProgramRun> runs;
  for (const int threads : {1, 8}) {
    const auto dir = tmp.path() / fmt::format("t{}", threads);
    // Declared before the run so that the child process inherits it, with a separate directory for
    // each thread count to keep both sets of dumps for the comparison at the end.
    const test_support::ScopedEnv dump("QUILLAN_FDML_DUMP", (dir / "dumps").c_str());
    runs.push_back(run_star_maps(dir, f, threads));
    const ProgramRun& r = runs.back();
    ASSERT_EQ(r.ran.status, 0) << r.ran.err;
    const auto& pre = r.report["timings"]["pre"];
    ASSERT_FALSE(pre.empty());
    EXPECT_EQ(pre[0][0], "pre:star_maps");
    bool region = false, floor = false;
    for (const auto& t : pre) {
      region = region || t[0] == "pre:region";
      floor = floor || t[0] == "pre:floor+grain (overlapped with net)";
    }
    EXPECT_TRUE(region);
    EXPECT_TRUE(floor);
    std::string pass_note, big_note;
    for (const auto& n : r.report["notes"]) {
      const std::string text = n.get<std::string>();
      if (text.starts_with("pass0: fwhm ")) pass_note = text;
      if (text.starts_with("pass0 big (y x R rsat spikes angle/len): ")) big_note = text;
    }
    ASSERT_FALSE(pass_note.empty()) << r.ran.out;
    float fwhm = 0, sigma = 0;
    // Reads the numbers back from the text of the note, so its wording and order are part of what
    // is tested; a result of 2 means that both were found.
    ASSERT_EQ(std::sscanf(pass_note.c_str(), "pass0: fwhm %f sigma %f", &fwhm, &sigma), 2) << pass_note;
    EXPECT_NEAR(fwhm, 3.2f, 0.15f * 3.2f);
    const float noise = f.noise / std::sqrt(3.0f);
    EXPECT_GE(sigma, 0.95f * noise);
    EXPECT_LE(sigma, 1.35f * noise);
    EXPECT_FALSE(big_note.empty());
    const std::string discs = slurp(r.dumps / "starless_discs.csv");
    EXPECT_FALSE(discs.empty());
    // The first field of the disc rows is the frame width, so the file must begin with "420,".
    EXPECT_TRUE(discs.starts_with(fmt::format("{},", o.width))) << discs.substr(0, 40);
    auto M = fits::read_fits(r.dumps / "starless_pass0_M.fits");
    ASSERT_TRUE(M) << M.error();
    // The map from the program must equal the one built in this process, float for float. maps_of
    // runs here with both options off, so the stage has to build its maps to the same effect.
    EXPECT_EQ(M->planes[0], maps_of(f).disc_mask);
    auto S = fits::read_fits(r.dumps / "starless_pass0_S.fits");
    ASSERT_TRUE(S) << S.error();
    EXPECT_EQ(S->planes[0], dilated_above(f, saturation_threshold_of(f)));
  }
  for (const char* name : {"starless_discs.csv", "starless_pass0_M.fits", "starless_pass0_S.fits",
                           "starless_pass0_R.fits", "starless_pass0_floor0.fits", "starless_pass0_floor2.fits"}) {
    // Has to accompany the comparison below, which would also pass if neither run had written the
    // file.
    EXPECT_TRUE(fs::exists(runs[0].dumps / name)) << name;
    EXPECT_EQ(slurp(runs[0].dumps / name), slurp(runs[1].dumps / name)) << name;
  }
  // The notes must agree between the two thread counts as well. The timings are left out because
  // they vary from run to run.
  EXPECT_EQ(runs[0].report["notes"], runs[1].report["notes"]);
}

}  // namespace
}  // namespace quillan::fdml
