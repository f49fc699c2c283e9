/*
 * Drives run_db3 with fake passes, so that its own decisions can be checked without a model: which
 * pass runs, how often, with which parameters, and what becomes of the results. Each fake writes
 * its call to a shared log, adds fixed amounts to the statistics and returns planes of known
 * values. The tests then compare the log, notes, timings and planes with what those amounts must
 * add up to. The log must outlive the passes, which hold it by reference.
 */
#include "fdml/db3.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace quillan;
using dbpipe::DbParams;
using dbpipe::PassStats;
using dbpipe::Plane;
constexpr float Inf = std::numeric_limits<float>::infinity();

// Fills the model argument that run_db3 requires. The fake passes do not use it; a stray call
// would return an error and fail the test.
struct NoModel final : fdml::runtime::TileModel {
  std::size_t in_channels() const override { return 1; }
  std::size_t out_channels() const override { return 1; }
  std::size_t batch_size() const override { return 1; }
  std::expected<std::vector<float>, std::string> run_tiles(std::span<const float>, std::size_t, std::size_t) override {
    return std::unexpected(std::string("not used"));
  }
};

// Fake passes that record what was called with which parameters and return planes of fixed values.
struct Calls {
  // One line for each call, in order, including the call that fails.
  std::vector<std::string> log;
  std::string fail_on;  // the call that answers an error
};

// `values` is copied into the passes and repeated over the plane, so {1.2, -0.3, Inf} on three
// pixels gives each value once.
dbpipe::DbPasses fake_passes(Calls& c, std::vector<float> values = {0.5f}) {
  dbpipe::DbPasses p;
  auto plane = [values](std::size_t n) {
    Plane out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = values[i % values.size()];
    return out;
  };
  p.frame = [&c, plane](auto&, std::span<const std::span<const float>> planes, std::size_t w, std::size_t h, bool set,
                        const DbParams& q, PassStats& s) -> std::expected<std::vector<Plane>, std::string> {
    // The call is logged before the failure is decided, so a failed call can be seen too.
    c.log.push_back(fmt::format("frame {} {} d={} n={} k={}", planes.size(), set, q.d, q.n, q.k));
    if (c.fail_on == "frame") return std::unexpected(std::string("frame failed"));
    s.timings.emplace_back("ratio", 0.25);
    s.spikes += 3;
    // Three planes come back whatever was passed in, so this pass fits only a run on three planes.
    return std::vector<Plane>(3, plane(w * h));
  };
  // Builds a per-plane pass that differs from its twin only in the name it logs, which is how a
  // test tells single from two-pass.
  auto one = [&c, plane](const char* name) {
    return [&c, plane, name](auto&, std::span<const float>, std::size_t w, std::size_t h, const DbParams& q,
                             PassStats& s) -> std::expected<Plane, std::string> {
      c.log.push_back(fmt::format("{} d={} n={} g={} k={}", name, q.d, q.n, q.grain, q.k));
      // The failure waits for the second entry in the log, so the first plane succeeds and the
      // error arrives in mid-run.
      if (c.fail_on == name && c.log.size() == 2) return std::unexpected(fmt::format("{} failed", name));
      s.timings.emplace_back(name, 0.5);
      s.tiling.push_back({64, 8, 4, 4, 0.1, 0.01, 0.2, 0});
      // Added on each call, so three planes must be reported as 21 and a single plane as 7.
      s.plateau_px += 7;
      return plane(w * h);
    };
  };
  p.single = one("single");
  p.two_pass = one("two");
  return p;
}

struct Case {
  std::map<std::string, float> cond;
  std::optional<float> two_pass;
  std::optional<std::string> rgb;
  std::size_t planes;
  std::vector<std::string> log;
  std::vector<std::string> notes;
};

// Two-pass needs both `two_pass` and an "n" condition. The frame pass needs both "ratio", in any
// case of letters, and three planes.
TEST(RunDb3, ChoosesTheRunAndWritesTheNotes) {
  // In the logs k is the value of `two_pass`, or 0 when it is unset, and g is the grain of 0.25
  // set on the stage below.
  const std::vector<Case> cases = {
      // No "d" nor "n": d 1, n 0, single pass even with two_pass set.
      {{}, 2.0f, std::nullopt, 1, {"single d=1 n=0 g=0.25 k=2"}, {"db3: spikes 0, plateau px 7"}},
      // Three planes without "ratio": one run per plane.
      {{{"d", 2.0f}, {"n", 1.0f}},
       0.5f,
       "Ratio",
       3,
       {"two d=2 n=1 g=0.25 k=0.5", "two d=2 n=1 g=0.25 k=0.5", "two d=2 n=1 g=0.25 k=0.5"},
       {"db3: spikes 0, plateau px 21", "db3: two-pass (k 0.5)"}},
      // One plane with "ratio": the per-plane run.
      {{{"n", 1.0f}}, 2.0f, "ratio", 1, {"two d=1 n=1 g=0.25 k=2"}, {"db3: spikes 0, plateau px 7", "db3: two-pass (k 2)"}},
      // Three planes with "ratio": the frame pass once.
      {{{"n", 0.5f}}, std::nullopt, "ratio", 3, {"frame 3 false d=1 n=0.5 k=0"}, {"db3: spikes 3, plateau px 0"}},
  };
  for (const Case& c : cases) {
    fdml::manifest::ModelEntry model;
    model.two_pass = c.two_pass;
    model.rgb = c.rgb;
    fdml::manifest::StageEntry stage;
    stage.cond = c.cond;
    stage.grain = 0.25f;
    const std::vector<Plane> in(c.planes, Plane(6, 0.2f));
    // The views point into `in`, which must stay alive and unchanged while the run lasts.
    const std::vector<std::span<const float>> views(in.begin(), in.end());
    NoModel m;
    Calls calls;
    const fdml::pipeline::TileProgress progress("Deblur V2", fdml::pipeline::Clock::now());
    auto r = dbpipe::run_db3(model, stage, views, 3, 2, m, 64, 8, progress, fdml::pipeline::Clock::now(),
                             fake_passes(calls));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(calls.log, c.log);
    EXPECT_EQ(r->notes, c.notes);
    EXPECT_EQ(r->planes.size(), c.planes);
    EXPECT_TRUE(r->post.empty());
    EXPECT_EQ(r->post_seconds, 0.0);
    // Timings named by a pass get the prefix "db3:" on the way into the report.
    for (const auto& t : r->pre) EXPECT_TRUE(t.label.starts_with("db3:")) << t.label;
  }
}

// A default model and stage lead to one single pass, so its one timing and one tiling record must
// arrive in the report just once.
TEST(RunDb3, TimingsTilingAndUnitClamp) {
  fdml::manifest::ModelEntry model;
  fdml::manifest::StageEntry stage;
  const std::vector<Plane> in(1, Plane(3, 0.2f));
  const std::vector<std::span<const float>> views(in.begin(), in.end());
  NoModel m;
  for (const bool clamp : {true, false}) {
    model.clamp_unit = clamp;
    Calls calls;
    const fdml::pipeline::TileProgress progress("Deblur V2", fdml::pipeline::Clock::now());
    auto r = dbpipe::run_db3(model, stage, views, 3, 1, m, 64, 8, progress, fdml::pipeline::Clock::now(),
                             fake_passes(calls, {1.2f, -0.3f, Inf}));
    ASSERT_TRUE(r) << r.error();
    // With the clamp on, 1.2 becomes 1 and -0.3 becomes 0, while infinity passes through, so a bad
    // sample remains visible. With it off nothing changes.
    EXPECT_EQ(r->planes[0], clamp ? (Plane{1.0f, 0.0f, Inf}) : (Plane{1.2f, -0.3f, Inf}));
    ASSERT_EQ(r->pre.size(), 1u);
    EXPECT_EQ(r->pre[0].label, "db3:single");
    EXPECT_EQ(r->pre[0].seconds, 0.5);
    ASSERT_EQ(r->tiling.size(), 1u);
    EXPECT_EQ(r->tiling[0].tiles_total, 4u);
    EXPECT_GE(r->total_seconds, 0.0);
  }
  Plane nan_plane{NAN, -Inf, 0.5f};
  // Called directly to cover NaN and negative infinity, which are left alone as well.
  dbpipe::clamp_unit_finite(nan_plane);
  EXPECT_TRUE(std::isnan(nan_plane[0]));
  EXPECT_EQ(nan_plane[1], -Inf);
  EXPECT_EQ(nan_plane[2], 0.5f);
}

// The text of a pass error must come through unchanged, with no prefix. The model starts without
// "ratio", so the first block takes the per-plane route.
TEST(RunDb3, APassErrorEndsTheStageWithItsText) {
  fdml::manifest::ModelEntry model;
  fdml::manifest::StageEntry stage;
  NoModel m;
  const fdml::pipeline::TileProgress progress("Deblur V2", fdml::pipeline::Clock::now());
  {
    const std::vector<Plane> in(3, Plane(4, 0.2f));
    const std::vector<std::span<const float>> views(in.begin(), in.end());
    Calls calls;
    calls.fail_on = "single";  // the second plane fails: the third never runs
    auto r = dbpipe::run_db3(model, stage, views, 2, 2, m, 64, 8, progress, fdml::pipeline::Clock::now(),
                             fake_passes(calls));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "single failed");
    // One good call and one failed call; a third entry would mean that the run went on after the
    // error.
    EXPECT_EQ(calls.log.size(), 2u);
  }
  {
    // The model is shared by both blocks. From here on three planes go through the frame pass,
    // which fails on its first call.
    model.rgb = "ratio";
    const std::vector<Plane> in(3, Plane(4, 0.2f));
    const std::vector<std::span<const float>> views(in.begin(), in.end());
    Calls calls;
    calls.fail_on = "frame";
    auto r = dbpipe::run_db3(model, stage, views, 2, 2, m, 64, 8, progress, fdml::pipeline::Clock::now(),
                             fake_passes(calls));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "frame failed");
  }
}

}  // namespace
