/*
 * Pins down what the engine writes out: the JSON text of a run report, the preview JPEG and the
 * way write_output replaces a target. The report tests compare complete strings, so a change in
 * key order, indentation or number form fails them. The file tests each work in their own TempDir
 * and inspect the folder afterwards, because what is left behind matters as much as the returned
 * value. write_output hands a temporary path to a writer callback and puts the finished file at
 * the target only if that callback succeeds.
 */
#include "output.hpp"

#include <cmath>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fits.hpp"
#include "test_dir.hpp"

namespace quillan::output {
namespace {

// Seconds keep the shortest digits that read back to the same double, which is why 0.1 + 0.2 shows
// all 17. Whole values keep a ".0". Fixed notation holds from 0.00012 up to 1e15 in these cases,
// while 0.000002 and 1e16 take an exponent. NaN and infinity become null, since JSON has no number
// for them.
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
  // write_seconds and wall_seconds are left unset, so the expected text also fixes their default
  // of 0.0.
  r.read_seconds = 2.0;
  r.timings.pre = {{"pre:saturation", 0.012}};
  // Positional values follow the member order of the tiling record; 130 and 129 differ so that
  // swapping tiles_total and tiles_run would show.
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

  // The byte 0xFF cannot occur in UTF-8, so the whole report is refused instead of yielding text a
  // JSON reader would reject.
  r.notes = {"bad \xff byte"};
  EXPECT_FALSE(run_report_json(r));
}

TEST(Preview, WritesBaselineJpeg) {
  test::TempDir dir;
  std::vector<std::vector<float>> planes(3, std::vector<float>(12, 0.5f));
  // A NaN and a value far above 1 must not make the encoder fail; each plane holds 4 x 3 = 12
  // samples.
  planes[0][0] = NAN;
  planes[1][1] = 7.0f;
  ASSERT_TRUE(write_preview_jpeg(dir.path() / "p.jpg", planes, 4, 3));
  const std::string bytes = test::read_file(dir.path() / "p.jpg");
  ASSERT_GT(bytes.size(), 4u);
  // FF D8 is the start-of-image marker of a JPEG.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
  EXPECT_NE(bytes.find("\xFF\xC0"), std::string::npos);  // baseline frame
  // The parent folder is missing, and the writer reports failure instead of creating it.
  EXPECT_FALSE(write_preview_jpeg(dir.path() / "no" / "p.jpg", planes, 4, 3));
}

// The engine's own outputs (the diagnostic dumps) keep the suite's rule: what is not a regular file is
// refused, a link is written through, and a failed write leaves the target and no temporary file.
TEST(OutputFile, WrittenThroughATemporaryName) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  // The returned writer captures the text by value, so it stays valid after put has returned.
  const auto put = [](std::string text) {
    return [text](const fs::path& temp) -> std::expected<void, std::string> {
      test::write_file(temp, text);
      return {};
    };
  };
  const auto holds_temporary = [&] {
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().ends_with(".part")) return true;
    return false;
  };
  // Opening a FIFO for writing waits for a reader, so the type has to be checked before any open
  // or this test would hang.
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink("/dev/null", dir.path() / "null");
  EXPECT_EQ(write_output(fifo, put("x")).error(), fifo.string() + ": a FIFO, not a regular file");
  EXPECT_EQ(write_output(dir.path() / "folder", put("x")).error(),
            (dir.path() / "folder").string() + ": a folder, not a regular file");
  EXPECT_EQ(write_output(dir.path() / "null", put("x")).error(),
            (dir.path() / "null").string() + ": leads to /dev/null, a character device, not a regular file");
  EXPECT_EQ(write_output(dir.path() / "none" / "x", put("x")).error(),
            (dir.path() / "none" / "x").string() + ": " + (dir.path() / "none").string() + ": No such file or directory");

  test::write_file(dir.path() / "real", "old");
  fs::create_symlink("real", dir.path() / "link");
  // Leaves half a file under the temporary name and reports an error that starts with that name.
  // The expectation below has the link's path there, so write_output must swap the name for the
  // one the caller gave.
  const auto failing = [](const fs::path& temp) -> std::expected<void, std::string> {
    test::write_file(temp, "half");
    return std::unexpected(temp.string() + ": No space left on device");
  };
  EXPECT_EQ(write_output(dir.path() / "link", failing).error(), (dir.path() / "link").string() + ": No space left on device");
  EXPECT_EQ(test::read_file(dir.path() / "real"), "old");
  EXPECT_FALSE(holds_temporary());
  ASSERT_TRUE(write_output(dir.path() / "link", put("new")));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(test::read_file(dir.path() / "real"), "new");
  EXPECT_FALSE(holds_temporary());
}

}  // namespace
}  // namespace quillan::output
