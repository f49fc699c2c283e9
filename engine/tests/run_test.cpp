/*
 * Drives run() from an argument list to the files, report text and error string it leaves, with a
 * fake in place of the stage pipeline. The Runner fixture sets up a manifest and a small FITS
 * image, and go() hands run() the arguments, the fake's services and two string streams. A
 * successful run parses its options, checks inputs and outputs, makes the folder, calls the stage
 * on temporary names, renames the results and prints the report. Failure tests therefore look at
 * three things: the message, whether the stage was called, and what is left on disk. Options land
 * in process-wide slots that outlive a run.
 */
#include "run.hpp"

#include <functional>
#include <sstream>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <nlohmann/json.hpp>

#include "fits.hpp"
#include "options.hpp"
#include "test_dir.hpp"

namespace quillan::starhush {
namespace {

namespace fs = std::filesystem;

// The first complaint about missing options, so an argument list that parses without fault but
// names no models ends with it. NebulaeFile uses it as the sign that a list was accepted.
const std::string MISSING_MODELS = "--models is required: the folder of the models and their manifest.json";

// Both stages share one net. The model file it names is never created, because the fake stage does
// not load it.
const char* MANIFEST = R"({"schema":1,"models":{"net":{"version":"v1","files":{"fp32":{"file":"n.onnx","sha256":"x"}},
  "inputs":["image"],"image_channels":1,"output":"starless","out_channels":1}},
  "stages":{"denoise":{"model":"net"},"starless":{"model":"net"}}})";

// What one stage call received. Strings are copied, since the views passed in need not outlive the
// call; `concurrency` tells how many threads the surrounding arena allowed.
struct Call {
  std::string stage, label, device;
  fs::path input, output;
  std::optional<fs::path> stars;
  int concurrency = 0;
};

// A stand-in for the stage pipeline: records each call, writes the outputs and fails when told to.
struct FakeStage {
  // Also drives the failures: its size is compared with `failures`, so clearing it starts the
  // count again.
  std::vector<Call> calls;
  int failures = 0;  // number of leading calls that fail
  // The provider reported for any device but "cpu"; setting it to "cpu" imitates a machine where
  // automatic choice already ends on the processor.
  std::string provider = "coreml";

  // The returned functions capture `this`, so the FakeStage must outlive the services built from
  // it.
  StageServices services() {
    StageServices s;
    s.run_stage = [this](const fdml::manifest::Manifest&, std::string_view stage, std::string_view label,
                         const fs::path& input, const fs::path& output, const std::optional<fs::path>& stars,
                         std::string_view device) -> std::expected<output::RunReport, std::string> {
      // Recorded before the failure check, so failed attempts count as calls too.
      calls.push_back({std::string(stage), std::string(label), std::string(device), input, output, stars,
                       tbb::this_task_arena::max_concurrency()});
      // With failures = 1 the first call sees size 1 and fails as "boom 1"; the second sees size 2
      // and goes on.
      if (static_cast<int>(calls.size()) <= failures) return std::unexpected(fmt::format("boom {}", calls.size()));
      auto image = fits::read_fits(input);
      if (!image) return std::unexpected(image.error());
      // The input is copied with its header, so the result is a real FITS file that previews and
      // tests can read back.
      if (auto ok = fits::write_fits(output, image->width, image->height, image->planes, image->header); !ok)
        return std::unexpected(ok.error());
      if (stars) (void)fits::write_fits(*stars, image->width, image->height, image->planes, {});
      output::RunReport r;
      r.stage = std::string(stage);
      // The report names the device actually asked for, which lets a test see that a rerun went to
      // the CPU.
      r.provider = std::string(device == "cpu" ? "cpu" : provider);
      r.width = image->width;
      r.height = image->height;
      r.planes = image->planes.size();
      return r;
    };
    s.provider_for_device = [this](std::string_view device) { return device == "cpu" ? std::string("cpu") : provider; };
    return s;
  }
};

// Holds the state of one test. Both streams collect across several go() calls, so a test that
// checks the text of a later run empties them first.
class Runner : public ::testing::Test {
 protected:
  test::TempDir dir;
  FakeStage stage;
  std::ostringstream out, err;
  fs::path models, input, out_dir;

  void SetUp() override {
    models = dir.path() / "models";
    test::write_file(models / "manifest.json", MANIFEST);
    input = dir.path() / "M31.fits";
    std::vector<std::vector<float>> planes(1, std::vector<float>(20 * 10));
    // Each sample is its own index / 200, so a value reveals which pixel it came from; the crop
    // test relies on this.
    for (std::size_t i = 0; i < planes[0].size(); ++i) planes[0][i] = static_cast<float>(i) / 200.0f;
    ASSERT_TRUE(fits::write_fits(input, 20, 10, planes, {{"CRPIX1", "1024.5"}, {"CRPIX2", "2048"}, {"OBJECT", "M31"}}));
    // Two levels that do not exist yet: a run has to create both, and a failed one must remove
    // what it made.
    out_dir = dir.path() / "res" / "deep";
  }

  // New services for each call, but all of them record into the same `stage`.
  std::expected<void, std::string> go(std::vector<std::string> args) {
    return run(args, stage.services(), out, err);
  }
  // The value of --out-dir comes last, so a test can replace it through back(). Options appended
  // behind it override earlier ones of the same name, such as a second --input.
  std::vector<std::string> base(const std::string& name) {
    return {"--models", models.string(), "--stage", name, "--input", input.string(), "--out-dir", out_dir.string()};
  }
};

TEST_F(Runner, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Required options are missed in a fixed order: models, stage, input, out-dir; each row supplies
  // one more. An option takes the next word as its value even if it looks like an option, so
  // {"--input", "--stage"} lacks only later checks and complains about the models. --preview is a
  // plain switch, which leaves "on" as an unknown word. Twenty nines exceed 64 bits and must be
  // refused, not wrapped.
  const Case cases[] = {
      {{}, MISSING_MODELS},
      {{"--models", "m"}, "--stage is required: the stage to run (starless, denoise, deblur_v1 or deblur_v2)"},
      {{"--input", "--stage"}, MISSING_MODELS},
      {{"--models", "m", "--stage", "s"}, "--input is required: the FITS image to run on"},
      {{"--models", "m", "--stage", "s", "--input", "i"}, "--out-dir is required: the folder the results go to"},
      {{"--threads", "99999999999999999999"}, "bad --threads"},
      {{"--preview", "on"}, "unknown argument on"},
      {{"M31.fits"}, "unknown argument M31.fits"},
      {{"--models=m"}, "unknown argument --models=m"},
      {{"--input"}, "--input needs a value"},
      {{"--crop", "1,2,3"}, "--crop x,y,w,h"},
      {{"--crop", "1,2,3,x"}, "bad --crop"},
      {{"--crop", "-1,0,10,10"}, "bad --crop"},
      {{"--crop", "1,2,3,4,"}, "bad --crop"},
      {{"--crop", "1,2,3,99999999999999999999"}, "bad --crop"},
      {{"--threads", "-1"}, "bad --threads"},
      {{"--threads", "4x"}, "bad --threads"},
      {{"--star-fix", "yes"}, "--star-fix: expected on or off, got \"yes\""},
      {{"--rim-fix", "On"}, "--rim-fix: expected on or off, got \"On\""},
      {{"--halo-law", "ma\"ybe"}, "--halo-law: expected on or off, got \"ma\\\"ybe\""},
  };
  for (const auto& c : cases) {
    auto r = go(c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // A command line error must come before any stage work and leave the report stream empty.
  EXPECT_TRUE(stage.calls.empty());
  EXPECT_TRUE(out.str().empty());
}

TEST_F(Runner, CapabilitiesWinOverEverything) {
  // The flag wins even next to an unknown option, in the place of --input's value and before a
  // malformed crop, so it is looked for ahead of normal parsing.
  ASSERT_TRUE(go({"--bogus", "--input", "--capabilities", "--crop", "x"}));
  EXPECT_EQ(out.str(), "caps: mask rim-fix nebulae star-fix halo-law spike-fit crop threads device\n");
}

TEST_F(Runner, ValueFormsAndSwitches) {
  // Blanks around the numbers and a leading plus are accepted; the sum 10 + 20 + 30 + 40 checks
  // all four fields at once.
  auto crop = parse_crop("10 , 20 ,+30, 40");
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->x + crop->y + crop->w + crop->h, 100u);
  EXPECT_EQ(parse_threads("+4").value(), 4u);
  // Header values are written without exponent and without a trailing ".0", even for 1e-7.
  EXPECT_EQ(plain_decimal(1024.5 - 24), "1000.5");
  EXPECT_EQ(plain_decimal(2048 - 48), "2000");
  EXPECT_EQ(plain_decimal(1e-7), "0.0000001");

  struct StemCase {
    const char* path;
    const char* stem;
  };
  // Only the last extension is dropped, and a leading dot does not start one. Paths without a
  // usable file name, and names that are not valid UTF-8, fall back to "input".
  for (const StemCase& c : {StemCase{"data/M31.fits", "M31"}, StemCase{"a.tar.gz", "a.tar"}, StemCase{".hidden", ".hidden"},
                            StemCase{"/", "input"}, StemCase{"x/..", "input"}, StemCase{"plain", "plain"},
                            StemCase{"bad\xff.fits", "input"}}) {
    EXPECT_EQ(input_stem(c.path), c.stem) << c.path;
  }
  EXPECT_EQ(stage_label("deblur_v2"), "Deblur V2");
  // A stage name that is not known gets the starless label instead of an error.
  EXPECT_EQ(stage_label("other"), "Starless");

  auto args = base("denoise");
  args.insert(args.end(), {"--rim-fix", "1", "--spike-fit", "true", "--star-fix", "off"});
  ASSERT_TRUE(go(args));
  EXPECT_TRUE(options::RIM_FIX_ON);
  EXPECT_TRUE(options::SPIKE_FIT_ON);
  EXPECT_FALSE(options::STAR_FIX_ON);
  // The switches are process-wide, so those turned on here are turned off again for the tests that
  // follow.
  options::RIM_FIX_ON = options::SPIKE_FIT_ON = false;
}

// Whether `folder` holds a temporary file of a run.
bool holds_temporary(const fs::path& folder) {
  // Looks at the folder itself, not at subfolders; the folder must exist, or the iterator throws.
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().ends_with(".part")) return true;
  return false;
}

TEST_F(Runner, RunsStageAndPrintsReportWithPreviews) {
  auto args = base("starless");
  args.push_back("--preview");
  ASSERT_TRUE(go(args)) << err.str();
  ASSERT_EQ(stage.calls.size(), 1u);
  const Call& c = stage.calls[0];
  EXPECT_EQ(c.label, "Starless");
  EXPECT_EQ(c.device, "auto");
  EXPECT_EQ(c.input, input);
  // The stage writes temporary files beside the outputs, renamed onto them at the end.
  EXPECT_EQ(c.output.parent_path(), out_dir);
  // Seeing the final name here would mean that a failure halfway could damage an earlier result.
  EXPECT_NE(c.output, out_dir / "M31.starless.fits");
  // The starless stage is the one that also writes a stars image; the denoise run below gets
  // nullopt.
  ASSERT_TRUE(c.stars);
  EXPECT_NE(*c.stars, out_dir / "M31.starless-stars.fits");
  EXPECT_FALSE(holds_temporary(out_dir));
  for (const char* name : {"M31.starless.fits", "M31.starless-stars.fits"}) {
    auto written = fits::read_fits(out_dir / name);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->width, 20u);
  }
  // parse takes the whole stream, so this also shows that nothing but the JSON was printed to
  // `out`.
  auto report = nlohmann::json::parse(out.str());
  EXPECT_EQ(report["stage"], "starless");
  EXPECT_EQ(report["width"], 20);
  for (const char* kind : {"in", "out", "stars"}) {
    const fs::path jpg = out_dir / fmt::format("M31.starless.{}.jpg", kind);
    EXPECT_TRUE(fs::exists(jpg)) << jpg;
    // Progress lines such as this one go to `err`, which keeps `out` readable for a program.
    EXPECT_NE(err.str().find("preview " + jpg.string() + "\n"), std::string::npos);
  }

  stage.calls.clear();
  ASSERT_TRUE(go(base("denoise")));
  EXPECT_EQ(stage.calls.at(0).stars, std::nullopt);
  EXPECT_EQ(stage.calls.at(0).label, "Denoise");

  // --threads sizes the pool the stage runs in.
  auto threads = base("denoise");
  threads.insert(threads.end(), {"--threads", "+2"});
  ASSERT_TRUE(go(threads));
  // The minimum covers machines with a single processor, where a request for two threads is
  // lowered to one.
  EXPECT_EQ(stage.calls.back().concurrency, std::min(2, tbb::info::default_concurrency()));
  // A count beyond the processors is lowered to them, with a warning.
  err.str("");
  // The thread count is the last argument. This is the largest 32-bit int, so it parses and only
  // then exceeds the processor count.
  threads.back() = "2147483647";
  ASSERT_TRUE(go(threads));
  EXPECT_EQ(stage.calls.back().concurrency, tbb::info::default_concurrency());
  EXPECT_NE(err.str().find("starhush: --threads 2147483647 is more than the "), std::string::npos) << err.str();
}

// Every output refuses, before any work, a target that is the input, leads to a device, is a FIFO or a
// folder; the message names it, and the run leaves the folder as it was.
TEST_F(Runner, OutputTargetsThatAreRefused) {
  auto args = base("starless");
  // The crop covers the full 20 x 10 image, so it passes the bounds check and brings the crop file
  // into play; with --preview the run has all six outputs named below.
  args.insert(args.end(), {"--crop", "0,0,20,10", "--preview"});
  const std::vector<std::string> names = {"M31.crop.fits",         "M31.starless.fits",      "M31.starless-stars.fits",
                                          "M31.starless.in.jpg",   "M31.starless.out.jpg",   "M31.starless.stars.jpg"};
  // `make` puts an obstacle at the output path and `error` builds the exact message expected for
  // that path.
  struct Target {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::function<std::string(const fs::path&)> error;
  };
  // A hard link and a symbolic link both lead to the input's data, so comparing path text would
  // miss them; the check has to compare the files themselves.
  const Target targets[] = {
      {"the input by a second name", [&](const fs::path& p) { fs::create_hard_link(input, p); },
       [&](const fs::path& p) { return p.string() + ": the same file as --input " + input.string() + "; refusing to overwrite it"; }},
      {"a link to the input", [&](const fs::path& p) { fs::create_symlink(input, p); },
       [&](const fs::path& p) { return p.string() + ": the same file as --input " + input.string() + "; refusing to overwrite it"; }},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
       [](const fs::path& p) { return p.string() + ": leads to /dev/null, a character device, not a regular file"; }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return p.string() + ": a FIFO, not a regular file"; }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); },
       [](const fs::path& p) { return p.string() + ": a folder, not a regular file"; }},
  };
  // Six outputs by five obstacles give 30 runs, each of which must be refused.
  for (const std::string& name : names) {
    for (const Target& t : targets) {
      // remove_all deletes links and not what they lead to, so the input survives each round; the
      // check after the loops confirms it.
      fs::remove_all(out_dir);
      fs::create_directories(out_dir);
      const fs::path p = out_dir / name;
      t.make(p);
      out.str("");
      auto r = go(args);
      ASSERT_FALSE(r) << name << " as " << t.what;
      EXPECT_EQ(r.error(), t.error(p)) << t.what;
      EXPECT_TRUE(stage.calls.empty());
      EXPECT_TRUE(out.str().empty());
      std::vector<fs::path> left;
      for (const auto& e : fs::directory_iterator(out_dir)) left.push_back(e.path());
      // Only the obstacle may remain: no other output, no temporary file.
      EXPECT_EQ(left, std::vector<fs::path>{p}) << name << " as " << t.what;
    }
  }
  EXPECT_TRUE(fs::exists(input));

  // Two outputs that land in one file, and an output folder below a file.
  fs::remove_all(out_dir);
  fs::create_directories(out_dir);
  // One output is a link to the other, so both names would end in one file and the second result
  // would replace the first.
  fs::create_symlink("M31.starless.fits", out_dir / "M31.starless-stars.fits");
  EXPECT_EQ(go(base("starless")).error(), (out_dir / "M31.starless.fits").string() + " and " +
                                              (out_dir / "M31.starless-stars.fits").string() + " are the same file");
  auto below = base("denoise");
  // The input is a regular file, so a path below it cannot be created.
  below.back() = (input / "o").string();
  EXPECT_EQ(go(below).error(), "--out-dir " + (input / "o").string() + ": Not a directory");
  below.back() = input.string();
  EXPECT_EQ(go(below).error(), "--out-dir " + input.string() + ": a regular file, not a folder");
}

// A link at an output is written through: the link stays, the file it leads to gets the result (a file
// that is not there yet is made); a failed run leaves an existing output as it was.
TEST_F(Runner, OutputLinksAreWrittenThrough) {
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(out_dir);
  test::write_file(elsewhere / "kept.fits", "old");
  fs::create_symlink(elsewhere / "kept.fits", out_dir / "M31.denoise.fits");
  // A relative link whose target does not exist yet. It is resolved from the link's own folder:
  // two levels up from res/deep, then into elsewhere.
  fs::create_symlink("../../elsewhere/new.jpg", out_dir / "M31.denoise.out.jpg");
  auto args = base("denoise");
  args.push_back("--preview");

  // Two failures are needed, since the first one leads to a rerun on the CPU.
  stage.failures = 2;
  ASSERT_FALSE(go(args));
  EXPECT_EQ(test::read_file(elsewhere / "kept.fits"), "old");
  EXPECT_FALSE(fs::exists(elsewhere / "new.jpg"));
  EXPECT_FALSE(holds_temporary(out_dir));
  // Both folders are checked, because a temporary file could sit beside the link or beside the
  // file it leads to.
  EXPECT_FALSE(holds_temporary(elsewhere));

  // The two recorded calls may stay: with failures at 0 no call count is low enough to fail.
  stage.failures = 0;
  ASSERT_TRUE(go(args)) << err.str();
  EXPECT_TRUE(fs::is_symlink(out_dir / "M31.denoise.fits"));
  EXPECT_TRUE(fs::is_symlink(out_dir / "M31.denoise.out.jpg"));
  auto written = fits::read_fits(elsewhere / "kept.fits");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->width, 20u);
  EXPECT_GT(fs::file_size(elsewhere / "new.jpg"), 0u);
  EXPECT_FALSE(holds_temporary(out_dir));
  EXPECT_FALSE(holds_temporary(elsewhere));
}

// A preview that cannot be written fails the run before its report is printed, and takes the run's
// results away with it.
TEST_F(Runner, FailedPreviewPrintsNoReport) {
  StageServices s = stage.services();
  // The init-capture copies the old function before the assignment replaces it, so the wrapper
  // does not call itself.
  s.run_stage = [inner = s.run_stage](const fdml::manifest::Manifest& m, std::string_view stage_name,
                                      std::string_view label, const fs::path& in, const fs::path& output,
                                      const std::optional<fs::path>& stars, std::string_view device) {
    auto r = inner(m, stage_name, label, in, output, stars, device);
    // The result is there, but not a FITS file the preview can read.
    test::write_file(output, "not a FITS file");
    return r;
  };
  auto args = base("denoise");
  args.push_back("--preview");
  auto r = run(args, s, out, err);
  ASSERT_FALSE(r);
  // The message names the final path, not the temporary one that was actually read.
  EXPECT_EQ(r.error(), (out_dir / "M31.denoise.fits").string() + ": file too small for FITS");
  EXPECT_TRUE(out.str().empty());
  // The folder was made by this run, so it goes together with the results.
  EXPECT_FALSE(fs::exists(out_dir));
}

TEST_F(Runner, RerunsOnCpuOnlyWhenNotAlreadyThere) {
  // The default device is tried first and fails, the second attempt asks for "cpu" and succeeds.
  // The run counts as a success, with one line on `err` about the switch.
  stage.failures = 1;
  ASSERT_TRUE(go(base("denoise")));
  ASSERT_EQ(stage.calls.size(), 2u);
  EXPECT_EQ(stage.calls[1].device, "cpu");
  EXPECT_EQ(err.str(), "starhush: GPU run failed (boom 1); rerunning on the CPU\n");
  EXPECT_EQ(nlohmann::json::parse(out.str())["provider"], "cpu");

  stage.calls.clear();
  stage.failures = 2;
  // When both attempts fail, the error of the second one is returned.
  EXPECT_EQ(go(base("denoise")).error(), "boom 2");

  stage.calls.clear();
  stage.failures = 1;
  auto args = base("denoise");
  // With the CPU requested from the start, a rerun would repeat the same work, so the first error
  // stands.
  args.insert(args.end(), {"--device", "cpu"});
  EXPECT_EQ(go(args).error(), "boom 1");
  EXPECT_EQ(stage.calls.size(), 1u);

  stage.calls.clear();
  // The device is still "auto", but provider_for_device now answers "cpu"; the decision to rerun
  // follows the provider, not the option.
  stage.provider = "cpu";
  EXPECT_EQ(go(base("denoise")).error(), "boom 1");
  EXPECT_EQ(stage.calls.size(), 1u);
}

TEST_F(Runner, UnwritableReportIsAnError) {
  StageServices s = stage.services();
  auto inner = s.run_stage;
  s.run_stage = [inner](auto&&... args) {
    auto r = inner(args...);
    // The stage itself succeeds; only turning its report into text fails on the invalid byte.
    if (r) r->notes.push_back("bad \xff note");
    return r;
  };
  auto args = base("denoise");
  auto r = run(args, s, out, err);
  ASSERT_FALSE(r);
  // The error gives the report as its context, and nothing is printed, not even a partial report.
  EXPECT_EQ(r.error(), "run report: run report text is not valid UTF-8");
  EXPECT_TRUE(out.str().empty());
}

// A stage that throws after it wrote its result ends the run as any failure does: one error, no report,
// nothing left.
TEST_F(Runner, AStageThatThrowsLeavesNothing) {
  StageServices s = stage.services();
  // The return type is spelled out because the body never returns a value; deduced, it would be
  // void and not fit run_stage.
  s.run_stage = [inner = s.run_stage](auto&&... args) -> std::expected<output::RunReport, std::string> {
    (void)inner(args...);
    throw std::length_error("vector::reserve");
  };
  auto r = run(base("starless"), s, out, err);
  ASSERT_FALSE(r);
  // An exception from a stage becomes an ordinary error with this prefix instead of leaving run().
  EXPECT_EQ(r.error(), "internal error: vector::reserve");
  EXPECT_TRUE(out.str().empty());
  // The inner stage had already written its output, so cleanup has to happen on the exception path
  // too.
  EXPECT_FALSE(fs::exists(out_dir));
}

TEST_F(Runner, CropMovesReferencePixelAndChecksBounds) {
  auto args = base("denoise");
  // The crop touches the far edges exactly, 5 + 15 = 20 and 2 + 8 = 10, and must still count as
  // inside.
  args.insert(args.end(), {"--crop", "5,2,15,8"});
  ASSERT_TRUE(go(args)) << err.str();
  const fs::path crop = out_dir / "M31.crop.fits";
  // The stage ran on the crop while it was still under its temporary name.
  EXPECT_EQ(stage.calls.at(0).input.parent_path(), out_dir);
  EXPECT_NE(stage.calls.at(0).input, crop);
  auto image = fits::read_fits(crop);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 15u);
  EXPECT_EQ(image->height, 8u);
  // The first pixel is row 2, column 5, index 45; the last is row 9, column 19, index 199.
  EXPECT_EQ(image->planes[0][0], static_cast<float>(2 * 20 + 5) / 200.0f);
  EXPECT_EQ(image->planes[0].back(), static_cast<float>(9 * 20 + 19) / 200.0f);
  // The reference pixel moves with the origin: 1024.5 - 5 = 1019.5 and 2048 - 2 = 2046. Other
  // header entries stay as they were.
  EXPECT_EQ(image->header.at("CRPIX1"), "1019.5");
  EXPECT_EQ(image->header.at("CRPIX2"), "2046");
  EXPECT_EQ(image->header.at("OBJECT"), "M31");

  args = base("denoise");
  // One column too far: 6 + 15 = 21.
  args.insert(args.end(), {"--crop", "6,0,15,10"});
  EXPECT_EQ(go(args).error(), "crop outside 20x10");
  args = base("denoise");
  // The largest 64-bit value plus 2 wraps around to 1, so a check that simply added y and h would
  // accept this crop.
  args.insert(args.end(), {"--crop", "0,18446744073709551615,1,2"});
  EXPECT_EQ(go(args).error(), "crop outside 20x10");
  args = base("denoise");
  args.insert(args.end(), {"--crop", "0,0,0,0"});
  EXPECT_EQ(go(args).error(), "--crop 0,0,0,0: the crop is 0x0 pixels, no picture to run on");
}

TEST_F(Runner, SkyMaskChecks) {
  const fs::path mask = dir.path() / "mask.pgm";
  // A binary PGM with a comment line in its header and 20 x 10 = 200 samples at full scale, which
  // load as 1.0.
  std::string pgm = "P5\n# sky\n20 10\n255\n" + std::string(200, '\xff');
  test::write_file(mask, pgm);
  auto args = base("denoise");
  args.insert(args.end(), {"--mask", mask.string()});
  EXPECT_EQ(go(args).error(), "--mask applies to --stage starless only");
  // The check comes after the output folder was made, which the failed run takes away again.
  EXPECT_FALSE(fs::exists(out_dir));

  args = base("starless");
  // The mask has the size of the full input and is cropped along with it, leaving 4 x 5 = 20
  // samples.
  args.insert(args.end(), {"--mask", mask.string(), "--crop", "0,0,4,5"});
  ASSERT_TRUE(go(args)) << err.str();
  auto slot = options::loaded_sky_mask();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->width, 4u);
  EXPECT_EQ(slot->plane.size(), 20u);
  EXPECT_EQ(slot->plane[0], 1.0f);

  // A header on one line is equally valid; here the size is what does not fit.
  test::write_file(mask, "P5 3 2 255\n" + std::string(6, '\0'));
  args = base("starless");
  args.insert(args.end(), {"--mask", mask.string()});
  EXPECT_EQ(go(args).error(), "the sky mask is 3x2 but the input is 20x10");

  // A later run without a mask clears the slot.
  ASSERT_TRUE(go(base("starless")));
  EXPECT_FALSE(options::loaded_sky_mask());
  test::write_file(mask, "GIF89a");
  args = base("starless");
  args.insert(args.end(), {"--mask", mask.string()});
  EXPECT_TRUE(go(args).error().starts_with("--mask " + mask.string() + ": not a PGM (P5) or TIFF"));

  // A TIFF whose header claims 200000 x 200000 samples over a four-byte strip
  // fails on its data instead of reserving the whole plane first.
  std::string tiff("II*\0\x08\0\0\0\x09\0", 10);
  // Appends one 12-byte little-endian directory entry: tag, type, a count of 1 and the value.
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    const unsigned char e[12] = {static_cast<unsigned char>(tag), static_cast<unsigned char>(tag >> 8),
                                 static_cast<unsigned char>(type), 0, 1, 0, 0, 0,
                                 static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                 static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    tiff.append(reinterpret_cast<const char*>(e), 12);
  };
  // Nine entries in ascending tag order, as TIFF asks. The strip offset is 122: 8 bytes of header,
  // 2 for the entry count, 9 x 12 = 108 for the entries and 4 for the link to the next directory.
  // The single strip claims all 200000 rows but holds 4 bytes.
  entry(256, 4, 200000), entry(257, 4, 200000), entry(258, 3, 8), entry(259, 3, 1), entry(262, 3, 1);
  entry(273, 4, 122), entry(277, 3, 1), entry(278, 4, 200000), entry(279, 4, 4);
  tiff.append(std::string(4, '\0') + "\x01\x02\x03\x04");
  test::write_file(mask, tiff);
  // The loader is called directly, because run() compares the mask's size with the input's first
  // and would stop there.
  const auto huge = options::load_sky_mask(mask);
  ASSERT_FALSE(huge);
  // The decoder's own message.
  EXPECT_TRUE(huge.error().starts_with("--mask " + mask.string() + ": TIFFFillStrip: Read error on strip 0"))
      << huge.error();
}

// Inputs that are not regular files are refused before anything is made (a FIFO without a writer
// would hold the run, a device never end it), and text inputs are read only up to their cap.
TEST_F(Runner, InputsThatAreNotRegularFiles) {
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir.path() / "big.json";
  test::write_file(big, "{}");
  // The file grows to one byte above the limit, the smallest size that must be refused.
  fs::resize_file(big, NEBULAE_MAX_BYTES + 1);
  const fs::path deep = dir.path() / "deep.json";
  // Nesting this deep could exhaust the stack of a recursive parser, so the depth has to be
  // limited before or during parsing.
  test::write_file(deep, "{\"nebulae\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  // The JSON reader would end its input at the NUL and take the list before it.
  const fs::path nul = dir.path() / "nul.json";
  // The list before the NUL is 14 bytes long, so the message counts the NUL as byte 15, starting
  // at 1.
  test::write_file(nul, std::string(R"({"nebulae":[]})") + '\0' + "junk");
  struct Case {
    // Appended behind the base arguments, so an --input here replaces the valid one.
    std::vector<std::string> extra;
    // --mask is accepted only for the starless stage; with denoise the run would stop on that rule
    // instead.
    bool starless;
    std::string error;
  };
  const Case cases[] = {
      {{"--input", "/dev/zero"}, false, "--input /dev/zero: a character device, not a regular file"},
      {{"--input", fifo.string()}, false, "--input " + fifo.string() + ": a FIFO, not a regular file"},
      {{"--input", dir.path().string()}, false, "--input " + dir.path().string() + ": a folder, not a regular file"},
      {{"--mask", "/dev/zero"}, true, "--mask /dev/zero: a character device, not a regular file"},
      {{"--mask", fifo.string()}, true, "--mask " + fifo.string() + ": a FIFO, not a regular file"},
      {{"--nebulae", "/dev/zero"}, false, "--nebulae /dev/zero: a character device, not a regular file"},
      {{"--nebulae", fifo.string()}, false, "--nebulae " + fifo.string() + ": a FIFO, not a regular file"},
      {{"--nebulae", big.string()}, false, "--nebulae " + big.string() + ": more than the 16 MiB a nebula list may hold"},
      {{"--nebulae", deep.string()}, false,
       "--nebulae " + deep.string() + ": lists and objects nested more than 16 levels deep"},
      {{"--nebulae", nul.string()}, false, "--nebulae " + nul.string() + ": a NUL byte at byte 15, not JSON text"},
  };
  for (const Case& c : cases) {
    auto args = base(c.starless ? "starless" : "denoise");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(go(args).error(), c.error);
    // The folder must not even be created, so these checks come earlier than those that only clean
    // up after themselves.
    EXPECT_FALSE(fs::exists(out_dir)) << c.error;
  }
  EXPECT_TRUE(stage.calls.empty());

  // A mask that declares far more than it holds is measured against the input before its samples are
  // read, and the loader checks that the file holds them before it makes the plane.
  const fs::path mask = dir.path() / "huge.pgm";
  // The header declares 10000000000 samples and four bytes follow.
  test::write_file(mask, "P5 100000 100000 255\n" + std::string(4, '\0'));
  auto args = base("starless");
  args.insert(args.end(), {"--mask", mask.string()});
  // run() needs only the header for this answer, while the loader on its own compares the declared
  // sample count with the bytes present.
  EXPECT_EQ(go(args).error(), "the sky mask is 100000x100000 but the input is 20x10");
  EXPECT_EQ(options::load_sky_mask(mask).error(),
            "--mask " + mask.string() + ": PGM data too short (4 of 10000000000 bytes)");
}

TEST_F(Runner, NebulaeFile) {
  const fs::path file = dir.path() / "neb.json";
  struct Case {
    const char* text;
    const char* error;  // empty when valid
  };
  // Fields are required in the order x, y, r and must be numbers: strings count as missing, and an
  // entry that is not an object fails on x. One bad entry rejects the list, even when others are
  // complete.
  for (const Case& c : {Case{R"({"nebulae":[{"x":1,"y":2.5,"r":40,"label":"M42"}]})", ""},
                        Case{R"({"nebulae":[{"x":1,"y":2},{"x":1,"y":2,"r":3}]})", "--nebulae: entry without r"},
                        Case{R"({"nebulae":[{"x":1,"r":2}]})", "--nebulae: entry without y"},
                        Case{R"({"nebulae":[{"x":"1","y":"2","r":"3"}]})", "--nebulae: entry without x"},
                        Case{R"({"nebulae":[7]})", "--nebulae: entry without x"},
                        Case{R"({"other":[]})", "--nebulae: no \"nebulae\" array"},
                        Case{R"([1])", "--nebulae: no \"nebulae\" array"}}) {
    test::write_file(file, c.text);
    // The file is read while the arguments are parsed, before required options are checked.
    auto r = go({"--nebulae", file.string()});
    // A valid list lets parsing finish, so the error is then the missing --models.
    EXPECT_EQ(r.error(), *c.error ? c.error : MISSING_MODELS) << c.text;
  }
  test::write_file(file, R"({"nebulae":[{"x":1,"y":2.5,"r":40}]})");
  (void)go({"--nebulae", file.string()});
  // The list was stored during parsing and stays there although the run itself failed.
  auto list = options::nebula_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].y, 2.5f);
  EXPECT_EQ(list[0].r, 40.0f);
  test::write_file(file, R"({"nebulae":[]})");
  (void)go({"--nebulae", file.string()});
  // An empty array is valid and replaces the earlier list rather than leaving it in place.
  EXPECT_TRUE(options::nebula_list().empty());

  test::write_file(file, "{nope");
  EXPECT_TRUE(go({"--nebulae", file.string()}).error().starts_with("--nebulae: "));
  EXPECT_TRUE(go({"--nebulae", (dir.path() / "none.json").string()}).error().starts_with(
      "--nebulae " + (dir.path() / "none.json").string() + ": "));
}

TEST_F(Runner, ManifestFailureEndsRunAfterOutputFolder) {
  // The stage is not listed here either, yet the error is about the schema, so the version is
  // checked before the rest of the manifest is used.
  test::write_file(models / "manifest.json", R"({"schema":3,"models":{},"stages":{}})");
  EXPECT_EQ(go(base("denoise")).error(), "FD-ML manifest schema 3 (engine reads 1)");
  // The output folder was made first; the failed run takes it away again, and keeps one that was there.
  EXPECT_FALSE(fs::exists(out_dir));
  fs::create_directories(out_dir);
  EXPECT_EQ(go(base("denoise")).error(), "FD-ML manifest schema 3 (engine reads 1)");
  EXPECT_TRUE(fs::is_directory(out_dir));
}

}  // namespace
}  // namespace quillan::starhush
