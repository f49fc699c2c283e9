/*
 * Runs the repair stages between_floor, rim_fix and ridge_bg from files, as a command line would,
 * and checks their reports, their outputs and their refusals. One set of inputs, written once to a
 * temporary directory, serves the runs: a star field, a flat starless frame and a star table in
 * JSON. Bad file content must end with status 1 and bad usage with status 2.
 */
#include "repair_stage.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fdml/ridge.hpp"
#include "fits.hpp"
#include "scoped_env.hpp"
#include "support/planes.hpp"
#include "test_dir.hpp"

namespace {

using namespace quillan;
using test_support::ScopedEnv;

struct Run {
  int status;
  std::string out, err;
};
// Calls the command in this process and keeps the two streams apart, so that a failing assertion
// can print the error text.
Run stage(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = lab::run_repair_stage(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(RepairStageCommands, RunTheStagesAndRefuseBadInput) {
  test::TempDir dir;
  const std::size_t w = 96, h = 80;
  const auto p = testing_planes::star_field(w, h, 3, 30);
  std::vector<float> starless(w * h, 0.1f);
  const auto f = [&](const char* name) { return (dir.path() / name).string(); };
  ASSERT_TRUE(fits::write_fits(f("in.fits"), w, h, std::vector<std::vector<float>>{p}, fits::FitsHeader{}));
  ASSERT_TRUE(fits::write_fits(f("s.fits"), w, h, std::vector<std::vector<float>>{starless}, fits::FitsHeader{}));
  // The star lies at row 40, column 50, well inside the frame of 96 by 80 pixels, and the spike
  // triple begins with its index 0.
  std::ofstream(f("stars.json")) << R"({"y":[40],"x":[50],"radius":[6],"scale":[1],"spikes":[[0,0.5,12]],)"
                                    R"("clusters":[[20,20,8]],"fwhm":3,"sigma":0.005})";
  // The table has one star, so the spike of star 3 points at none.
  std::ofstream(f("bad.json")) << R"({"y":[40],"x":[50],"radius":[6],"spikes":[[3,0.5,12]],"fwhm":3,"sigma":0.005})";
  // The stage's name decides, not the word "stage" alone, and options before the command do not
  // hide it.
  EXPECT_TRUE(lab::is_repair_stage_command({"--threads", "2", "stage", "rim_fix"}));
  EXPECT_FALSE(lab::is_repair_stage_command({"stage", "remove_bright"}));
  EXPECT_FALSE(lab::is_repair_stage_command({"op", "box_mean"}));

  const std::vector<std::string> files = {"--in", f("in.fits"), "--starless", f("s.fits"), "--stars", f("stars.json")};
  // Puts the common file flags between the command and its own options. The head is taken by
  // value, so the shared list stays unchanged for the next call.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), files.begin(), files.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const auto floor = stage(with({"--threads", "2", "stage", "between_floor"},
                                {"--out", f("floor.fits"), "--star-fix", "on", "--ridge-cap", "on", "--repeat", "2"}));
  ASSERT_EQ(floor.status, 0) << floor.err;
  const auto j = nlohmann::json::parse(floor.out);
  EXPECT_EQ(j["stage"], "between_floor");
  EXPECT_EQ(j["ms"].size(), 2u);
  EXPECT_TRUE(fits::read_fits(f("floor.fits")));

  {
    // The variable is set for this block alone, so that the stages after it run without it.
    ScopedEnv env("FDML_RIM_FIX", "8");
    const auto rim = stage(with({"stage", "rim_fix"}, {"--out", f("rim.fits"), "--changed-out", f("c.fits")}));
    ASSERT_EQ(rim.status, 0) << rim.err;
    EXPECT_TRUE(nlohmann::json::parse(rim.out).contains("lifted"));
    // The list of changes goes to a file of its own, next to the repaired frame.
    EXPECT_TRUE(fits::read_fits(f("c.fits")));
  }
  const auto rb = stage(with({"stage", "ridge_bg"}, {"--out", f("ridge.fits"), "--weights-out", f("w.fits")}));
  ASSERT_EQ(rb.status, 0) << rb.err;
  const auto ridge = fits::read_fits(f("ridge.fits"));
  ASSERT_TRUE(ridge);
  // The background has one value for each pixel of the input.
  EXPECT_EQ(ridge->planes[0].size(), w * h);

  // Refusals: a spike of a star that does not exist, a bad switch, a missing file flag.
  const auto bad = stage({"stage", "rim_fix", "--in", f("in.fits"), "--starless", f("s.fits"), "--stars", f("bad.json"),
                          "--out", f("x.fits")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("star"), std::string::npos) << bad.err;
  // The switch takes "on", as above, but "yes" is bad usage.
  EXPECT_EQ(stage(with({"stage", "between_floor"}, {"--out", f("x.fits"), "--star-fix", "yes"})).status, 2);
  EXPECT_EQ(stage({"stage", "rim_fix", "--in", f("in.fits")}).status, 2);
  // The mask file exists and is readable, so the refusal is about the flag itself, which rim_fix
  // does not take.
  EXPECT_EQ(stage(with({"stage", "rim_fix"}, {"--out", f("x.fits"), "--bright-mask", f("in.fits")})).status, 2);
}

}  // namespace
