// The star-removal road through the stage entry with an identity network: the star maps before the
// network, compose_sr, the PSF cleanup and harmonize after it, judged against the rendered truth; the long
// road with the bright-star removal, the star-fix floor and the rim fix through the starhush program; and
// the post sequence's small stages on hand-made planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <oneapi/tbb/task_arena.h>

#include "fdml/mod.hpp"
#include "fdml/pipeline.hpp"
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

// The scene shared by the tests here; each one changes its own copy. Thresholds further down lean
// on these values: with a noise of 0.004 the 30 sigma cut for stars is an amplitude of 0.12, and
// with a FWHM of 3 px the far sky starts 24 px from a star.
render::Options road_field(bool colour) {
  render::Options o;
  o.width = 480;
  o.height = 360;
  o.seed = 41;
  o.stars = 180;
  o.peak_min = 0.03f;
  o.fwhm = 3.0f;
  o.psf = render::Psf::Moffat;
  o.noise = 0.004f;
  o.sky = 0.08f;
  o.gradient = 0.03f;
  o.saturated = 0.03f;
  o.clip = 0.98f;
  o.colour = colour;
  return o;
}

// What one stage run leaves behind: the planes read back from its two FITS files and its parsed
// report. After a failed run all three stay empty.
struct RoadRun {
  std::vector<Plane> starless, stars;
  nlohmann::json report;
};

// Runs the stage in-process with a model that is an identity, so whatever is taken from the frame
// is the work of the named pre and post steps. The file names under dir are fixed, so two runs
// that are to be compared need separate directories.
RoadRun run_road(const fs::path& dir, const render::Frame& f, const std::vector<std::string>& pre,
                 const std::vector<std::string>& post) {
  const manifest::Manifest m =
      test::models_for(dir / "models", {"identity3", 64, 8, "starless"}, [&](nlohmann::json& j) {
        j["models"]["identity3"]["pre"] = pre;
        j["models"]["identity3"]["post"] = post;
        j["models"]["identity3"]["output"] = "starless";
      });
  test::write_input(dir / "x.fits", f.planes, f.width, f.height);
  auto report = run_fdml_stage(m, "starless", "Starless", dir / "x.fits", dir / "x.starless.fits",
                               dir / "x.stars.fits", "cpu");
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // has to return a RoadRun. The early return below hands back empty planes, which the caller's
  // size check then stops on.
  EXPECT_TRUE(report) << (report ? "" : report.error());
  RoadRun r;
  if (!report) return r;
  r.report = nlohmann::json::parse(*output::run_report_json(*report));
  // Read back from disk, so the comparisons cover what was written and not only what was computed.
  r.starless = fits::read_fits(dir / "x.starless.fits")->planes;
  r.stars = fits::read_fits(dir / "x.stars.fits")->planes;
  return r;
}

// Per-pixel mean over the planes. The length comes from planes[0], so there must be at least one
// plane and none may be shorter than the first. A single plane comes back with its values
// unchanged.
Plane mean_of(const std::vector<Plane>& planes) {
  Plane l(planes[0].size(), 0.0f);
  for (const Plane& p : planes)
    for (std::size_t i = 0; i < l.size(); ++i) l[i] += p[i];
  for (float& v : l) v /= static_cast<float>(planes.size());
  return l;
}

// Star distance field: for each pixel, the distance to the nearest star centre in units of how far that
// star's light reaches (its FWHM, or its clipped core).
struct Reach {
  std::vector<float> star;       // distance / fwhm to the nearest star
  std::vector<std::uint8_t> near_saturated;
};

Reach reach_of(const render::Frame& f) {
  const std::size_t w = f.width, h = f.height;
  // The 1e9 start value means that a frame without stars counts as far sky everywhere.
  Reach r{std::vector<float>(w * h, 1e9f), std::vector<std::uint8_t>(w * h, 0)};
  for (const render::Star& s : f.stars) {
    // For a clipped core of radius 4 px and a FWHM of 3 px this gives 24 + 36 = 60 px. An
    // unsaturated star gets 0, and since no distance is below 0 it flags nothing.
    const float sat_reach = s.sat_radius > 0 ? 6.0f * s.sat_radius + 12.0f * s.fwhm : 0.0f;
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const float d = std::hypot(static_cast<float>(x) - s.x, static_cast<float>(y) - s.y);
        float& v = r.star[y * w + x];
        // The minimum runs over scaled distances, so a broad star can win over a closer narrow
        // one: 12 px at FWHM 3 gives 4, 10 px at FWHM 2 gives 5, and 4 is kept.
        v = std::min(v, d / s.fwhm);
        if (d < sat_reach) r.near_saturated[y * w + x] = 1;
      }
  }
  return r;
}

TEST(StarRoad, ComposeCleanupAndHarmonizeTakeTheStarsAndKeepTheSky) {
  for (const bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "colour" : "mono");
    const render::Options o = road_field(colour);
    const render::Frame f = render::render(o);
    test::TempDir tmp;
    const RoadRun r = run_road(tmp.path(), f, {"star_maps"}, {"compose_sr", "psf_cleanup", "harmonize"});
    // Also catches a failed run, whose planes are empty, before the loops below index into them.
    ASSERT_EQ(r.starless.size(), f.planes.size());
    std::vector<std::string> post;
    // Each timing entry is an array with the stage label in front.
    for (const auto& t : r.report["timings"]["post"]) post.push_back(t[0].get<std::string>());
    for (const char* want : {"post:compose_sr", "post:psf_cleanup", "post:harmonize"})
      EXPECT_NE(std::find(post.begin(), post.end(), want), post.end()) << want;

    for (std::size_t c = 0; c < f.planes.size(); ++c)
      for (std::size_t i = 0; i < f.planes[c].size(); ++i) {
        // Exact float equality on purpose: the two outputs must add up to the input without even a
        // rounding difference.
        ASSERT_EQ(r.starless[c][i] + r.stars[c][i], f.planes[c][i]) << c << " " << i;
        ASSERT_LE(r.starless[c][i], f.planes[c][i]);
      }

    const std::size_t w = f.width;
    const Plane in = f.luminance(), out = mean_of(r.starless);
    const Plane& bg = f.background;
    // The luminance averages three planes, so independent noise shrinks by sqrt(3): 0.004 becomes
    // about 0.0023.
    const float sigma = colour ? f.noise / std::sqrt(3.0f) : f.noise;
    const Reach reach = reach_of(f);

    // Leftover flux of the isolated unsaturated stars of 30 sigma and more, in 2 FWHM apertures.
    std::vector<float> leftover;
    for (const render::Star& s : f.stars) {
      if (s.sat_radius > 0 || s.amplitude < 30.0f * f.noise) continue;
      // A neighbour must be at least 18 px away at FWHM 3, plus four times its own clipped radius.
      // Comparing addresses leaves out the star itself, which works because s and t both refer to
      // elements of f.stars.
      const bool isolated = std::none_of(f.stars.begin(), f.stars.end(), [&](const render::Star& t) {
        return &t != &s && std::hypot(t.x - s.x, t.y - s.y) < 6.0f * o.fwhm + 4.0f * t.sat_radius;
      });
      if (!isolated) continue;
      double flux = 0, left = 0;
      const float rad = 2.0f * s.fwhm;
      for (auto y = static_cast<long>(s.y - rad); y <= static_cast<long>(s.y + rad); ++y)
        for (auto x = static_cast<long>(s.x - rad); x <= static_cast<long>(s.x + rad); ++x) {
          // An aperture cut by the frame's edge still gives a fair ratio, because both sums skip
          // the same pixels.
          if (x < 0 || y < 0 || x >= static_cast<long>(w) || y >= static_cast<long>(f.height)) continue;
          if (std::hypot(static_cast<float>(x) - s.x, static_cast<float>(y) - s.y) > rad) continue;
          const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
          // Both sums are measured from the true background, so left / flux is 1 for an untouched
          // star and 0 for one removed down to the sky.
          flux += in[i] - bg[i];
          left += out[i] - bg[i];
        }
      leftover.push_back(static_cast<float>(left / flux));
    }
    // Only the middle element is needed, so there is no full sort. With an even count it is the
    // upper of the two middle values: index 5 of 10.
    std::nth_element(leftover.begin(), leftover.begin() + leftover.size() / 2, leftover.end());
    // With no isolated star the 1.0 fails the 0.20 limit below.
    const float median_left = leftover.empty() ? 1.0f : leftover[leftover.size() / 2];

    // PSNR against the true background, and the far sky left as it was.
    double err_in = 0, err_out = 0;
    std::size_t counted = 0, far = 0, kept = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
      // Pixels near a clipped star count neither for the PSNR nor for the far sky.
      if (reach.near_saturated[i]) continue;
      err_in += (in[i] - bg[i]) * (in[i] - bg[i]);
      err_out += (out[i] - bg[i]) * (out[i] - bg[i]);
      ++counted;
      if (reach.star[i] > 8.0f) {
        ++far;
        if (std::fabs(out[i] - in[i]) <= 0.5f * sigma) ++kept;
      }
    }
    // Both errors are summed over the same pixels, so the count and the peak value cancel out. A
    // gain of 5 dB means the squared error fell by a factor of about 3.16.
    const double gain_db = 10.0 * std::log10(err_in / err_out);
    // If no pixel were far enough from the stars, this would be 0 / 0, and the NaN would fail the
    // check below.
    const double kept_share = static_cast<double>(kept) / static_cast<double>(far);
    std::fprintf(stderr, "road %s: %zu isolated stars, median leftover %.3f, PSNR gain %.2f dB, far sky kept %.4f (%zu px)\n",
                 colour ? "colour" : "mono", leftover.size(), median_left, gain_db, kept_share, far);
    EXPECT_GE(leftover.size(), 10u);
    EXPECT_LE(median_left, 0.20f);
    EXPECT_GE(gain_db, 5.0);
    EXPECT_GE(kept_share, 0.99);
    // Keeps the PSNR meaningful: more than half of the frame must have been counted.
    EXPECT_GT(counted, in.size() / 2);

    // The same bytes on one thread.
    if (colour) {
      test::TempDir one;
      RoadRun single;
      // Parallel work started inside this arena gets a single thread, while the run above used the
      // default.
      tbb::task_arena arena(1);
      arena.execute([&] {
        single = run_road(one.path(), f, {"star_maps"}, {"compose_sr", "psf_cleanup", "harmonize"});
      });
      EXPECT_EQ(single.starless, r.starless);
      EXPECT_EQ(single.stars, r.stars);
    }
  }
}

}  // namespace
}  // namespace quillan::fdml

namespace quillan::fdml {
namespace {

struct ProgramRun {
  test::Ran ran;
  nlohmann::json report;
};

// The same set-up as run_road, but through the built executable, so command-line flags and the
// rules entry are covered too. An empty rules string leaves that entry as models_for wrote it.
ProgramRun run_program(const fs::path& dir, const render::Frame& f, const nlohmann::json& pre,
                       const nlohmann::json& post, const std::string& flags, const std::string& rules = {}) {
  test::models_for(dir / "models", {"identity3", 64, 8, "starless"}, [&](nlohmann::json& m) {
    m["models"]["identity3"]["pre"] = pre;
    m["models"]["identity3"]["post"] = post;
    m["models"]["identity3"]["output"] = "starless";
    if (!rules.empty()) m["models"]["identity3"]["rules"] = rules;
  });
  test::write_input(dir / "x.fits", f.planes, f.width, f.height);
  ProgramRun r;
  r.ran = test::run_starhush(dir, fmt::format("--models '{}' --stage starless --input '{}' --out-dir '{}' {}",
                                              (dir / "models").string(), (dir / "x.fits").string(),
                                              (dir / "o").string(), flags));
  // Standard output must hold nothing but the JSON report, or the parse throws. After a failed run
  // the report stays null, so callers check the status first.
  if (r.ran.status == 0) r.report = nlohmann::json::parse(r.ran.out);
  return r;
}

std::vector<std::string> labels_of(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t[0].get<std::string>());
  return out;
}

// Returns the first entry whose name contains part, or an empty path. Directory order is
// unspecified, so the answer is only definite when a single name matches.
fs::path only_fits(const fs::path& dir, std::string_view part) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(part) != std::string::npos) return e.path();
  return {};
}

TEST(StarRoadProgram, TheLongRoadNamesEveryStageEndsFiniteAndIsTheSameOnEveryThreadCount) {
  if (std::getenv("STARHUSH_BIN") == nullptr) LOOMSTEAD_MISSING("STARHUSH_BIN (the built starhush, set by ctest)");
  render::Options o = road_field(true);
  o.saturated = 0.06f;
  o.spiked = 0.3f;
  const render::Frame f = render::render(o);
  test::TempDir tmp;
  const ProgramRun r = run_program(tmp.path(), f, {"star_maps", "remove_bright"},
                                   {"compose_sr", "psf_cleanup", "harmonize", "between_floor"}, "--rim-fix on");
  ASSERT_EQ(r.ran.status, 0) << r.ran.err;
  const auto pre = labels_of(r.report["timings"]["pre"]);
  const auto post = labels_of(r.report["timings"]["post"]);
  // Only presence is checked, not order.
  for (const char* want : {"pre:star_maps", "pre:region", "pre:remove_bright", "pre:floor+grain (overlapped with net)"})
    EXPECT_NE(std::find(pre.begin(), pre.end(), want), pre.end()) << want;
  for (const char* want : {"post:compose_sr", "post:psf_cleanup", "post:harmonize", "post:between_floor", "post:rim_fix"})
    EXPECT_NE(std::find(post.begin(), post.end(), want), post.end()) << want;
  const fs::path starless = only_fits(tmp.path() / "o", "starless");
  ASSERT_FALSE(starless.empty());
  auto out = fits::read_fits(starless);
  ASSERT_TRUE(out) << out.error();
  for (const Plane& p : out->planes)
    for (const float v : p) ASSERT_TRUE(std::isfinite(v));

  // With the ridge caps on: the same bytes on one thread and on eight.
  const test_support::ScopedEnv caps("FDML_RIDGE_CAP", "1");
  const ProgramRun one = run_program(tmp.path() / "one", f, {"star_maps", "remove_bright"},
                                     {"compose_sr", "psf_cleanup", "harmonize", "between_floor"},
                                     "--rim-fix on --threads 1");
  const ProgramRun eight = run_program(tmp.path() / "eight", f, {"star_maps", "remove_bright"},
                                       {"compose_sr", "psf_cleanup", "harmonize", "between_floor"},
                                       "--rim-fix on --threads 8");
  ASSERT_EQ(one.ran.status, 0) << one.ran.err;
  ASSERT_EQ(eight.ran.status, 0) << eight.ran.err;
  auto a = fits::read_fits(only_fits(tmp.path() / "one" / "o", "starless"));
  auto b = fits::read_fits(only_fits(tmp.path() / "eight" / "o", "starless"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->planes, b->planes);
  // Only the notes are compared, since the report also carries timings, which vary from run to
  // run.
  EXPECT_EQ(one.report["notes"], eight.report["notes"]);
  const auto capped = labels_of(one.report["timings"]["post"]);
  // Without these labels the byte comparison above could pass with the caps never having run.
  for (const char* want : {"post:ridge_bg", "post:ridge caps (inside the stages above)"})
    EXPECT_NE(std::find(capped.begin(), capped.end(), want), capped.end()) << want;
  for (const Plane& p : a->planes)
    for (const float v : p) ASSERT_TRUE(std::isfinite(v));
}

TEST(StarRoadProgram, ACaptionIsFoundAndComesBackUnchanged) {
  if (std::getenv("STARHUSH_BIN") == nullptr) LOOMSTEAD_MISSING("STARHUSH_BIN (the built starhush, set by ctest)");
  // A mono field, so comparing plane 0 covers the whole image.
  render::Options o = road_field(false);
  o.caption = "M 42 ORION";
  o.caption_x = 60;
  o.caption_y = 250;
  o.caption_scale = 4;
  const render::Frame f = render::render(o);
  test::TempDir tmp;
  const ProgramRun r = run_program(tmp.path(), f, {"star_maps"}, {"compose_sr", "psf_cleanup", "harmonize"},
                                   "--star-fix on", "v10z");
  ASSERT_EQ(r.ran.status, 0) << r.ran.err;
  // The log line shows that the caption was detected, and the post:graphic label below that the
  // stage for it ran.
  EXPECT_NE(r.ran.err.find("[graphic_mask] glyphs="), std::string::npos) << r.ran.err;
  const auto post = labels_of(r.report["timings"]["post"]);
  EXPECT_NE(std::find(post.begin(), post.end(), "post:graphic"), post.end());
  auto out = fits::read_fits(only_fits(tmp.path() / "o", "starless"));
  ASSERT_TRUE(out) << out.error();
  std::size_t caption = 0, same = 0;
  for (std::size_t i = 0; i < f.caption.size(); ++i)
    if (f.caption[i]) {
      ++caption;
      if (out->planes[0][i] == f.planes[0][i]) ++same;
    }
  // Guards the equality below, which would hold trivially as 0 == 0 if no caption had been drawn.
  ASSERT_GT(caption, 100u);
  EXPECT_EQ(same, caption);
}

}  // namespace
}  // namespace quillan::fdml
