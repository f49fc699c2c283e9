// quillan_lab's stage command: remove_bright run from files, and the refusals of its star table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fits.hpp"
#include "lab.hpp"
#include "star_table.hpp"
#include "support/halo_frame.hpp"
#include "test_dir.hpp"

namespace {

using namespace quillan;

struct LabRun {
  int status;
  std::string out, err;
};
// Runs the command inside the test process with string streams in place of the standard ones, so
// that a test can check the exit status, the JSON report and the error text separately.
LabRun lab(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = lab::run_lab(args, out, err);
  return {status, out.str(), err.str()};
}

// Writes a table in memory as the JSON that the command reads. The library writes a NaN as null,
// and the table parser turns a null number back into NaN, so such entries survive the trip.
nlohmann::json table_json(const fdml::starmap::BrightStars& t, float fwhm) {
  nlohmann::json j;
  j["y"] = t.y;
  j["x"] = t.x;
  j["radius"] = t.radius;
  j["wide"] = t.wide;
  j["scale"] = t.scale;
  j["spike_radius"] = t.spike_radius;
  j["class"] = t.star_class;
  j["spikes"] = nlohmann::json::array();
  // A spike is the triple star index, angle and length; the index counts from 0 into the arrays
  // above.
  for (const auto& s : t.spikes) j["spikes"].push_back({s.star, s.angle, s.length});
  j["clusters"] = nlohmann::json::array();
  j["fwhm"] = fwhm;
  j["sigma"] = 0.002;
  return j;
}

TEST(QuillanLabStage, RemoveBrightFromFiles) {
  render::HaloFrameOptions o;
  o.width = 600;
  o.height = 450;
  o.bright = 4;
  const render::HaloFrame f = render::render_halo_frame(o);
  test::TempDir dir;
  const auto path = [&](const char* name) { return (dir.path() / name).string(); };
  ASSERT_TRUE(fits::write_fits(path("in.fits"), f.width, f.height, f.planes, fits::FitsHeader{}));
  // The rendered mask holds bytes but FITS planes are written from floats, so it is converted
  // first.
  std::vector<float> mask(f.mask.begin(), f.mask.end());
  ASSERT_TRUE(fits::write_fits(path("mask.fits"), f.width, f.height, std::vector<std::vector<float>>{mask}, fits::FitsHeader{}));
  // The temporary streams are destroyed at the end of their statements, which flushes and closes
  // the files before the command opens them.
  std::ofstream(path("stars.json")) << table_json(f.table, f.fwhm).dump();
  std::ofstream(path("profile.json")) << nlohmann::json(f.profile).dump();
  // One usable position stands beside a null and a coordinate of 1e300, far above the largest
  // float of about 3.4e38. The run must still succeed with these entries in the list.
  std::ofstream(path("cat.json")) << nlohmann::json::parse("[[100.5, 80.25], [null, 3], [1e300, 2]]").dump();
  const auto r = lab({"--threads", "2", "stage", "remove_bright", "--in", path("in.fits"), "--stars", path("stars.json"),
                      "--out", path("out.fits"), "--bright-mask", path("mask.fits"), "--profile", path("profile.json"),
                      "--catalog", path("cat.json"), "--starfix-mode", "on", "--halo-law", "on", "--spike-fit", "on",
                      "--repeat", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["stage"], "remove_bright");
  EXPECT_EQ(j["planes"], 3);
  EXPECT_EQ(j["stars"], 4);
  EXPECT_EQ(j["spikes"], 8);
  EXPECT_EQ(j["ms"].size(), 2u);
  ASSERT_EQ(j["messages"].size(), 2u) << r.out;
  // rfind with position 0 tests for a prefix, so the figures that follow it are left open. The
  // edge-cut line comes before the catalogue line.
  EXPECT_EQ(j["messages"][0].get<std::string>().rfind("FD-ML halo-law edge-cut: ", 0), 0u);
  EXPECT_EQ(j["messages"][1].get<std::string>().rfind("FD-ML halo-law catalogue gate: ", 0), 0u);
  const auto out = fits::read_fits(path("out.fits"));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->planes.size(), 3u);
  // Sums the light removed over the three planes. The check on each pixel forbids brightening, so
  // no gain can hide a loss in the sum, and the lower bound shows that the stage did real work.
  double taken = 0;
  for (std::size_t p = 0; p < 3; ++p)
    for (std::size_t i = 0; i < out->planes[p].size(); ++i) {
      ASSERT_LE(out->planes[p][i], f.planes[p][i]);
      taken += f.planes[p][i] - out->planes[p][i];
    }
  EXPECT_GT(taken, 100.0);
  // Switches off by default: no halo preparation, so no messages.
  const auto plain = lab({"stage", "remove_bright", "--in", path("in.fits"), "--stars", path("stars.json"), "--out",
                          path("out2.fits")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(nlohmann::json::parse(plain.out)["messages"].empty());
}

TEST(QuillanLabStage, RefusesBadTablesAndUsage) {
  struct Case {
    const char* json;
    const char* says;
  };
  // Each table has one defect, and the second text is the part of the message that must name it. A
  // table with one star has index 0 alone, so a spike of star 1 is refused, and class 300 does not
  // fit into a byte, which ends at 255.
  for (const Case& c : {
           Case{R"({"y":[1,2],"x":[1],"radius":[3,4],"fwhm":3,"sigma":0})", "\"x\" holds 1 entries"},
           Case{R"({"y":[1],"x":[1],"radius":[3],"scale":[1,2],"fwhm":3,"sigma":0})", "\"scale\""},
           Case{R"({"y":[1],"x":[1],"radius":[3],"wide":[1,0],"fwhm":3,"sigma":0})", "\"wide\""},
           Case{R"({"y":[1],"x":[1],"radius":[3],"spikes":[[1,0.5,10]],"fwhm":3,"sigma":0})", "star 1 does not exist"},
           Case{R"({"y":[1],"x":[1],"radius":[3],"spikes":[[0,0.5]],"fwhm":3,"sigma":0})", "not a triple"},
           Case{R"({"y":[1],"x":[1],"radius":[3],"class":[300],"fwhm":3,"sigma":0})", "not a byte"},
           Case{R"({"y":[1],"x":[1],"radius":[3],"sigma":0})", "\"fwhm\" is missing"},
           Case{R"({"y":[1],"x":[1],"fwhm":3,"sigma":0})", "\"radius\" is missing"},
           Case{R"([1,2])", "not a JSON object"},
       }) {
    const auto t = lab::parse_star_table(c.json);
    ASSERT_FALSE(t) << c.json;
    EXPECT_NE(t.error().find(c.says), std::string::npos) << t.error();
    // The messages must stay on one line.
    EXPECT_EQ(t.error().find('\n'), std::string::npos);
  }
  // A null radius is a valid entry that reads as NaN, whereas a missing "radius" key is refused
  // above.
  const auto ok = lab::parse_star_table(R"({"y":[1,2],"x":[1,2],"radius":[null,4],"crowded":[1],"fwhm":3,"sigma":0.1})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(std::isnan(ok->stars.radius[0]));
  EXPECT_TRUE(ok->has_crowded);
  // A missing --stars, an unknown stage and a switch value other than those accepted are usage
  // errors with status 2. The test creates none of the named files, so the arguments have to be
  // refused before an input is read.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stage", "remove_bright", "--in", "a.fits", "--out", "b.fits"},
        {"stage", "other", "--in", "a", "--stars", "s", "--out", "b"},
        {"stage", "remove_bright", "--in", "a", "--stars", "s", "--out", "b", "--halo-law", "maybe"}}) {
    const auto r = lab(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
