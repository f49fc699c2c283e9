#include "output.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fits.hpp"
#include "test_dir.hpp"

namespace quillan::output {
namespace {

TEST(RunReport, NumberForms) {
  struct Case {
    double v;
    const char* text;
  };
  for (const Case& c : {Case{2.0, "2.0"}, Case{0.000002, "2e-6"}, Case{0.00012, "0.00012"}, Case{2.5e-7, "2.5e-7"},
                        Case{1e16, "1e+16"}, Case{1e15, "1000000000000000.0"}, Case{0.0, "0.0"},
                        Case{8.2, "8.2"}, Case{NAN, "null"}, Case{INFINITY, "null"}, Case{0.1 + 0.2, "0.30000000000000004"}}) {
    EXPECT_EQ(json_seconds(c.v), c.text) << c.v;
  }
}

TEST(RunReport, LayoutKeysAndEscapes) {
  RunReport r;
  r.stage = "denoise";
  r.model = "net";
  r.version = "v1";
  r.file = "/m/net.onnx";
  r.sha256 = "ABC";
  r.precision = "fp32";
  r.provider = "cpu";
  r.width = 13;
  r.height = 7;
  r.planes = 3;
  r.read_seconds = 2.0;
  r.timings.pre = {{"pre:saturation", 0.012}};
  r.timings.tiling = {{512, 64, 130, 129, 8.2, 0.7, 9.1, 25165824}};
  r.timings.total_seconds = 11.3;
  r.notes = {"say \"hi\"\nnext\x01"};
  auto text = run_report_json(r);
  ASSERT_TRUE(text) << text.error();
  const std::string expected = R"({
  "stage": "denoise",
  "model": "net",
  "version": "v1",
  "file": "/m/net.onnx",
  "sha256": "ABC",
  "precision": "fp32",
  "provider": "cpu",
  "width": 13,
  "height": 7,
  "planes": 3,
  "read_seconds": 2.0,
  "write_seconds": 0.0,
  "wall_seconds": 0.0,
  "timings": {
    "pre": [
      [
        "pre:saturation",
        0.012
      ]
    ],
    "tiling": [
      {
        "tile": 512,
        "overlap": 64,
        "tiles_total": 130,
        "tiles_run": 129,
        "model_seconds": 8.2,
        "assemble_seconds": 0.7,
        "total_seconds": 9.1,
        "band_bytes": 25165824
      }
    ],
    "post": [],
    "post_seconds": 0.0,
    "total_seconds": 11.3
  },
  "notes": [
    "say \"hi\"\nnext\u0001"
  ]
})";
  EXPECT_EQ(*text, expected);
  EXPECT_EQ(nlohmann::json::parse(*text)["notes"][0], "say \"hi\"\nnext\x01");

  r.notes = {"bad \xff byte"};
  EXPECT_FALSE(run_report_json(r));
}

TEST(Preview, WritesBaselineJpeg) {
  test::TempDir dir;
  std::vector<std::vector<float>> planes(3, std::vector<float>(12, 0.5f));
  planes[0][0] = NAN;
  planes[1][1] = 7.0f;
  ASSERT_TRUE(write_preview_jpeg(dir.path() / "p.jpg", planes, 4, 3));
  const std::string bytes = test::read_file(dir.path() / "p.jpg");
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
  EXPECT_NE(bytes.find("\xFF\xC0"), std::string::npos);  // baseline frame
  EXPECT_FALSE(write_preview_jpeg(dir.path() / "no" / "p.jpg", planes, 4, 3));
}

}  // namespace
}  // namespace quillan::output
