/*
 * Drives the quillan_lab op command inside the test process, from FITS files on disk to the JSON
 * report and the output file. Each test writes its inputs to a temporary directory, passes the
 * arguments to run_lab through a small helper, and checks the status before it looks at the
 * results. Status 0 means success, 1 an input that cannot be used and 2 bad usage. The file names
 * are reused within a test, so a result must be read back before the next command overwrites it.
 */
#include "lab.hpp"

#include <cmath>
#include <fstream>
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
// Collects both output streams as text, so that the report can be parsed and the error lines
// counted.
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
  // The thread count stands before the command, while the operation's own parameters are given as
  // key=value. Three repeats give three entries in "ms".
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
  // Exact equality holds because the FITS file keeps the float values. It also shows that each
  // repeat starts from the input: three box means in a row would give a smoother plane than this
  // single one.
  EXPECT_EQ(back->planes[2], imgops::box_mean(p, 40, 30, 5));

  // label_components: j + 1 at the j-th component's pixels, the count in the JSON.
  std::vector<float> m(40 * 30, 0.0f);
  // Pixels 0 and 1 touch and form the first component. The second is the pixel in row 10, column
  // 10, at index 10 * 40 + 10 = 410; its value of 0.9 still counts as set.
  m[0] = m[1] = 1.0f;
  m[10 * 40 + 10] = 0.9f;
  ASSERT_TRUE(fits::write_fits(in, 40, 30, std::vector<std::vector<float>>{m}, fits::FitsHeader{}));
  const auto l = lab({"op", "label_components", "--in", in, "--out", out});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(nlohmann::json::parse(l.out)["components"], 2);
  const auto lb = fits::read_fits(out);
  // The second pixel of the pair carries the same label as the first.
  EXPECT_EQ(lb->planes[0][1], 1.0f);
  EXPECT_EQ(lb->planes[0][410], 2.0f);
}

// The operations on all planes together: the fill by a mask file, the graphic mask, the star profile of
// a CSV star list.
TEST(QuillanLab, FrameOperations) {
  test::TempDir dir;
  const auto in = (dir.path() / "in.fits").string(), out = (dir.path() / "out.fits").string();
  const auto mask = (dir.path() / "mask.fits").string(), csv = (dir.path() / "stars.csv").string();
  const std::size_t w = 120, h = 90;
  std::vector<float> sky(w * h, 0.25f), hole(w * h, 0.0f);
  // One pixel differs from the flat sky and the mask marks just that one, so a fill from its
  // surroundings has to bring back 0.25.
  sky[40 * w + 60] = 0.9f;
  hole[40 * w + 60] = 1.0f;
  ASSERT_TRUE(fits::write_fits(in, w, h, std::vector<std::vector<float>>{sky, sky, sky}, fits::FitsHeader{}));
  ASSERT_TRUE(fits::write_fits(mask, w, h, std::vector<std::vector<float>>{hole}, fits::FitsHeader{}));
  // The mask has a single plane, which serves the three planes of the frame.
  const auto f = lab({"op", "fill_masked_multiscale", "--in", in, "--out", out, "mask=" + mask});
  ASSERT_EQ(f.status, 0) << f.err;
  const auto filled = fits::read_fits(out);
  ASSERT_EQ(filled->planes.size(), 3u);
  EXPECT_NEAR(filled->planes[1][40 * w + 60], 0.25f, 1e-6f);

  const auto g = lab({"op", "graphic_mask", "--in", in, "--out", out});
  ASSERT_EQ(g.status, 0) << g.err;
  // The lone bright pixel must not count as graphic. The output is one mask plane, although the
  // input has three.
  EXPECT_EQ(nlohmann::json::parse(g.out)["mask_px"], 0);
  EXPECT_EQ(fits::read_fits(out)->planes.size(), 1u);

  // Ten Gaussian stars, listed by their centres.
  std::vector<float> stars(w * h, 0.1f);
  std::ofstream list(csv);
  list << "x,y\n";
  for (int k = 0; k < 10; ++k) {
    // Two rows of five stars, 22 pixels apart along x and 40 along y. For k = 7 the centre is x =
    // 15 + 22 * 2 = 59 and y = 25 + 40 * 1 = 65. The outermost centres stay at least 15 pixels
    // from the border.
    const float cx = 15.0f + 22.0f * static_cast<float>(k % 5), cy = 25.0f + 40.0f * static_cast<float>(k / 5);
    list << cx << "," << cy << "\n";
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
        // The divisor 4.5 is twice the variance, so sigma is 1.5 pixels and the full width at half
        // maximum about 3.5.
        stars[y * w + x] += 0.5f * std::exp(-(dx * dx + dy * dy) / 4.5f);
      }
  }
  // Flushes the list to disk; the command below opens the file by its name.
  list.close();
  ASSERT_TRUE(fits::write_fits(in, w, h, std::vector<std::vector<float>>{stars}, fits::FitsHeader{}));
  const auto p = lab({"op", "median_star_profile", "--in", in, "--out", out, "stars=" + csv});
  ASSERT_EQ(p.status, 0) << p.err;
  const auto profile = nlohmann::json::parse(p.out)["profile"];
  ASSERT_EQ(profile.size(), 41u);
  // The profile is scaled to 1 at its centre, and the output plane holds its 41 values as a single
  // row.
  EXPECT_EQ(profile[0], 1.0);
  const auto back = fits::read_fits(out);
  EXPECT_EQ(back->width, 41u);
  EXPECT_EQ(back->height, 1u);
  // A flat frame has none: null, and a plane of zeros.
  ASSERT_TRUE(fits::write_fits(in, w, h, std::vector<std::vector<float>>{sky}, fits::FitsHeader{}));
  // Finding no profile is a valid result and not an error, so the status stays 0.
  const auto none = lab({"op", "median_star_profile", "--in", in, "--out", out, "stars=" + csv});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(nlohmann::json::parse(none.out)["profile"].is_null());
  // A mask of another size and an unreadable star list are one-line errors.
  ASSERT_TRUE(fits::write_fits(mask, 10, 10, std::vector<std::vector<float>>{std::vector<float>(100, 0.0f)}, fits::FitsHeader{}));
  // The frame is 120 by 90 pixels and the mask 10 by 10. The arguments are well formed, so this is
  // status 1 and not 2.
  const auto bad = lab({"op", "fill_masked_multiscale", "--in", in, "--out", out, "mask=" + mask});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
  const auto missing = lab({"op", "median_star_profile", "--in", in, "--out", out, "stars=" + csv + ".none"});
  EXPECT_EQ(missing.status, 1);
}

TEST(QuillanLab, BadUsageAndMissingInputWriteNothing) {
  test::TempDir dir;
  const auto in = (dir.path() / "in.fits").string(), out = (dir.path() / "out.fits").string();
  // The input is a valid file, so the usage cases cannot fail for want of it; only the last case
  // names a missing one.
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
    // A failure prints one line on the error stream and leaves the output stream empty, so a
    // script cannot take it for a report.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty());
    // The cases share one output path, so a file left by one case would also make the later ones
    // fail.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

}  // namespace
