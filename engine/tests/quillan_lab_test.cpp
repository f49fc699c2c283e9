#include "lab.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fdml/imgops.hpp"
#include "fits.hpp"
#include "support/planes.hpp"
#include "test_dir.hpp"

namespace {

using namespace quillan;

struct LabRun {
  int status;
  std::string out, err;
};
LabRun lab(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = lab::run_lab(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(QuillanLab, RunsAnOperationAndReportsItsTimes) {
  test::TempDir dir;
  const auto in = (dir.path() / "in.fits").string(), out = (dir.path() / "out.fits").string();
  const auto p = testing_planes::random_plane(40 * 30, 3);
  ASSERT_TRUE(fits::write_fits(in, 40, 30, std::vector<std::vector<float>>{p, p, p}, fits::FitsHeader{}));
  const auto r = lab({"--threads", "2", "op", "box_mean", "--in", in, "--out", out, "side=5", "--repeat", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["op"], "box_mean");
  EXPECT_EQ(j["width"], 40);
  EXPECT_EQ(j["planes"], 3);
  EXPECT_EQ(j["threads"], 2);
  EXPECT_EQ(j["ms"].size(), 3u);
  EXPECT_TRUE(j.contains("median_ms"));
  const auto back = fits::read_fits(out);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->planes.size(), 3u);
  EXPECT_EQ(back->planes[2], imgops::box_mean(p, 40, 30, 5));

  // label_components: j + 1 at the j-th component's pixels, the count in the JSON.
  std::vector<float> m(40 * 30, 0.0f);
  m[0] = m[1] = 1.0f;
  m[10 * 40 + 10] = 0.9f;
  ASSERT_TRUE(fits::write_fits(in, 40, 30, std::vector<std::vector<float>>{m}, fits::FitsHeader{}));
  const auto l = lab({"op", "label_components", "--in", in, "--out", out});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(nlohmann::json::parse(l.out)["components"], 2);
  const auto lb = fits::read_fits(out);
  EXPECT_EQ(lb->planes[0][1], 1.0f);
  EXPECT_EQ(lb->planes[0][410], 2.0f);
}

TEST(QuillanLab, BadUsageAndMissingInputWriteNothing) {
  test::TempDir dir;
  const auto in = (dir.path() / "in.fits").string(), out = (dir.path() / "out.fits").string();
  ASSERT_TRUE(fits::write_fits(in, 4, 4, std::vector<std::vector<float>>{std::vector<float>(16, 1.0f)}, fits::FitsHeader{}));
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"op", "sharpen", "--in", in, "--out", out}, 2},
      {{"op", "box_mean", "--in", in, "--out", out}, 2},                  // side= missing
      {{"op", "box_mean", "--in", in, "--out", out, "side=x"}, 2},
      {{"op", "box_mean", "--in", in, "--out", out, "side=3", "q=1"}, 2},  // a key it does not take
      {{"op", "box_mean", "--in", in, "side=3"}, 2},
      {{"--threads", "0", "op", "box_mean", "--in", in, "--out", out, "side=3"}, 2},
      {{"op", "box_mean", "--in", (dir.path() / "missing.fits").string(), "--out", out, "side=3"}, 1},
  };
  for (const auto& c : cases) {
    const auto r = lab(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

}  // namespace
