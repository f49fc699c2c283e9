#include "run.hpp"

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>
#include <nlohmann/json.hpp>

#include "fits.hpp"
#include "options.hpp"
#include "test_dir.hpp"

namespace quillan::starhush {
namespace {

namespace fs = std::filesystem;

const char* MANIFEST = R"({"schema":1,"models":{"net":{"version":"v1","files":{"fp32":{"file":"n.onnx","sha256":"x"}},
  "inputs":["image"],"image_channels":1,"output":"starless","out_channels":1}},
  "stages":{"denoise":{"model":"net"},"starless":{"model":"net"}}})";

struct Call {
  std::string stage, label, device;
  fs::path input, output;
  std::optional<fs::path> stars;
  int concurrency = 0;
};

// A stand-in for the stage pipeline: records each call, writes the outputs and fails when told to.
struct FakeStage {
  std::vector<Call> calls;
  int failures = 0;  // number of leading calls that fail
  std::string provider = "coreml";

  StageServices services() {
    StageServices s;
    s.run_stage = [this](const fdml::manifest::Manifest&, std::string_view stage, std::string_view label,
                         const fs::path& input, const fs::path& output, const std::optional<fs::path>& stars,
                         std::string_view device) -> std::expected<output::RunReport, std::string> {
      calls.push_back({std::string(stage), std::string(label), std::string(device), input, output, stars,
                       tbb::this_task_arena::max_concurrency()});
      if (static_cast<int>(calls.size()) <= failures) return std::unexpected(fmt::format("boom {}", calls.size()));
      auto image = fits::read_fits(input);
      if (!image) return std::unexpected(image.error());
      if (auto ok = fits::write_fits(output, image->width, image->height, image->planes, image->header); !ok)
        return std::unexpected(ok.error());
      if (stars) (void)fits::write_fits(*stars, image->width, image->height, image->planes, {});
      output::RunReport r;
      r.stage = std::string(stage);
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
    for (std::size_t i = 0; i < planes[0].size(); ++i) planes[0][i] = static_cast<float>(i) / 200.0f;
    ASSERT_TRUE(fits::write_fits(input, 20, 10, planes, {{"CRPIX1", "1024.5"}, {"CRPIX2", "2048"}, {"OBJECT", "M31"}}));
    out_dir = dir.path() / "res" / "deep";
  }

  std::expected<void, std::string> go(std::vector<std::string> args) {
    return run(args, stage.services(), out, err);
  }
  std::vector<std::string> base(const std::string& name) {
    return {"--models", models.string(), "--stage", name, "--input", input.string(), "--out-dir", out_dir.string()};
  }
};

TEST_F(Runner, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "--models"},
      {{"--models", "m"}, "--stage"},
      {{"--input", "--stage"}, "--models"},
      {{"--models", "m", "--stage", "s", "--input", "i"}, "--out-dir"},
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
  EXPECT_TRUE(stage.calls.empty());
  EXPECT_TRUE(out.str().empty());
}

TEST_F(Runner, CapabilitiesWinOverEverything) {
  ASSERT_TRUE(go({"--bogus", "--input", "--capabilities", "--crop", "x"}));
  EXPECT_EQ(out.str(), "caps: mask rim-fix nebulae star-fix halo-law spike-fit crop threads device\n");
}

TEST_F(Runner, ValueFormsAndSwitches) {
  auto crop = parse_crop("10 , 20 ,+30, 40");
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->x + crop->y + crop->w + crop->h, 100u);
  EXPECT_EQ(parse_threads("+4").value(), 4u);
  EXPECT_EQ(plain_decimal(1024.5 - 24), "1000.5");
  EXPECT_EQ(plain_decimal(2048 - 48), "2000");
  EXPECT_EQ(plain_decimal(1e-7), "0.0000001");

  struct StemCase {
    const char* path;
    const char* stem;
  };
  for (const StemCase& c : {StemCase{"data/M31.fits", "M31"}, StemCase{"a.tar.gz", "a.tar"}, StemCase{".hidden", ".hidden"},
                            StemCase{"/", "input"}, StemCase{"x/..", "input"}, StemCase{"plain", "plain"},
                            StemCase{"bad\xff.fits", "input"}}) {
    EXPECT_EQ(input_stem(c.path), c.stem) << c.path;
  }
  EXPECT_EQ(stage_label("deblur_v2"), "Deblur V2");
  EXPECT_EQ(stage_label("other"), "Starless");

  auto args = base("denoise");
  args.insert(args.end(), {"--rim-fix", "1", "--spike-fit", "true", "--star-fix", "off"});
  ASSERT_TRUE(go(args));
  EXPECT_TRUE(options::RIM_FIX_ON);
  EXPECT_TRUE(options::SPIKE_FIT_ON);
  EXPECT_FALSE(options::STAR_FIX_ON);
  options::RIM_FIX_ON = options::SPIKE_FIT_ON = false;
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
  EXPECT_EQ(c.output, out_dir / "M31.starless.fits");
  EXPECT_EQ(c.stars, out_dir / "M31.starless-stars.fits");
  auto report = nlohmann::json::parse(out.str());
  EXPECT_EQ(report["stage"], "starless");
  EXPECT_EQ(report["width"], 20);
  for (const char* kind : {"in", "out", "stars"}) {
    const fs::path jpg = out_dir / fmt::format("M31.starless.{}.jpg", kind);
    EXPECT_TRUE(fs::exists(jpg)) << jpg;
    EXPECT_NE(err.str().find("preview " + jpg.string() + "\n"), std::string::npos);
  }

  stage.calls.clear();
  ASSERT_TRUE(go(base("denoise")));
  EXPECT_EQ(stage.calls.at(0).stars, std::nullopt);
  EXPECT_EQ(stage.calls.at(0).label, "Denoise");

  // A preview that cannot be written fails the run after the report was printed.
  fs::create_directories(out_dir / "M31.denoise.out.jpg");
  out.str("");
  auto preview = base("denoise");
  preview.push_back("--preview");
  auto failed = go(preview);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with((out_dir / "M31.denoise.out.jpg").string() + ": ")) << failed.error();
  EXPECT_FALSE(out.str().empty());

  // --threads sizes the pool the stage runs in.
  auto threads = base("denoise");
  threads.insert(threads.end(), {"--threads", "+2"});
  ASSERT_TRUE(go(threads));
  EXPECT_EQ(stage.calls.back().concurrency, 2);
}

TEST_F(Runner, RerunsOnCpuOnlyWhenNotAlreadyThere) {
  stage.failures = 1;
  ASSERT_TRUE(go(base("denoise")));
  ASSERT_EQ(stage.calls.size(), 2u);
  EXPECT_EQ(stage.calls[1].device, "cpu");
  EXPECT_EQ(err.str(), "starhush: GPU run failed (boom 1); rerunning on the CPU\n");
  EXPECT_EQ(nlohmann::json::parse(out.str())["provider"], "cpu");

  stage.calls.clear();
  stage.failures = 2;
  EXPECT_EQ(go(base("denoise")).error(), "boom 2");

  stage.calls.clear();
  stage.failures = 1;
  auto args = base("denoise");
  args.insert(args.end(), {"--device", "cpu"});
  EXPECT_EQ(go(args).error(), "boom 1");
  EXPECT_EQ(stage.calls.size(), 1u);

  stage.calls.clear();
  stage.provider = "cpu";
  EXPECT_EQ(go(base("denoise")).error(), "boom 1");
  EXPECT_EQ(stage.calls.size(), 1u);
}

TEST_F(Runner, UnwritableReportIsAnError) {
  StageServices s = stage.services();
  auto inner = s.run_stage;
  s.run_stage = [inner](auto&&... args) {
    auto r = inner(args...);
    if (r) r->notes.push_back("bad \xff note");
    return r;
  };
  auto args = base("denoise");
  auto r = run(args, s, out, err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "run report: run report text is not valid UTF-8");
  EXPECT_TRUE(out.str().empty());
}

TEST_F(Runner, CropMovesReferencePixelAndChecksBounds) {
  auto args = base("denoise");
  args.insert(args.end(), {"--crop", "5,2,15,8"});
  ASSERT_TRUE(go(args)) << err.str();
  const fs::path crop = out_dir / "M31.crop.fits";
  EXPECT_EQ(stage.calls.at(0).input, crop);
  EXPECT_EQ(stage.calls.at(0).output, out_dir / "M31.denoise.fits");
  auto image = fits::read_fits(crop);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 15u);
  EXPECT_EQ(image->height, 8u);
  EXPECT_EQ(image->planes[0][0], static_cast<float>(2 * 20 + 5) / 200.0f);
  EXPECT_EQ(image->planes[0].back(), static_cast<float>(9 * 20 + 19) / 200.0f);
  EXPECT_EQ(image->header.at("CRPIX1"), "1019.5");
  EXPECT_EQ(image->header.at("CRPIX2"), "2046");
  EXPECT_EQ(image->header.at("OBJECT"), "M31");

  args = base("denoise");
  args.insert(args.end(), {"--crop", "6,0,15,10"});
  EXPECT_EQ(go(args).error(), "crop outside 20x10");
  args = base("denoise");
  args.insert(args.end(), {"--crop", "0,18446744073709551615,1,2"});
  EXPECT_EQ(go(args).error(), "crop outside 20x10");
}

TEST_F(Runner, SkyMaskChecks) {
  const fs::path mask = dir.path() / "mask.pgm";
  std::string pgm = "P5\n# sky\n20 10\n255\n" + std::string(200, '\xff');
  test::write_file(mask, pgm);
  auto args = base("denoise");
  args.insert(args.end(), {"--mask", mask.string()});
  EXPECT_EQ(go(args).error(), "--mask applies to --stage starless only");
  // The check comes after the output folder was made, which the failed run takes away again.
  EXPECT_FALSE(fs::exists(out_dir));

  args = base("starless");
  args.insert(args.end(), {"--mask", mask.string(), "--crop", "0,0,4,5"});
  ASSERT_TRUE(go(args)) << err.str();
  auto slot = options::loaded_sky_mask();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->width, 4u);
  EXPECT_EQ(slot->plane.size(), 20u);
  EXPECT_EQ(slot->plane[0], 1.0f);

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
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    const unsigned char e[12] = {static_cast<unsigned char>(tag), static_cast<unsigned char>(tag >> 8),
                                 static_cast<unsigned char>(type), 0, 1, 0, 0, 0,
                                 static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                 static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    tiff.append(reinterpret_cast<const char*>(e), 12);
  };
  entry(256, 4, 200000), entry(257, 4, 200000), entry(258, 3, 8), entry(259, 3, 1), entry(262, 3, 1);
  entry(273, 4, 122), entry(277, 3, 1), entry(278, 4, 200000), entry(279, 4, 4);
  tiff.append(std::string(4, '\0') + "\x01\x02\x03\x04");
  test::write_file(mask, tiff);
  const auto huge = options::load_sky_mask(mask);
  ASSERT_FALSE(huge);
  // The decoder's own message.
  EXPECT_TRUE(huge.error().starts_with("--mask " + mask.string() + ": TIFFFillStrip: Read error on strip 0"))
      << huge.error();
}

TEST_F(Runner, NebulaeFile) {
  const fs::path file = dir.path() / "neb.json";
  struct Case {
    const char* text;
    const char* error;  // empty when valid
  };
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
    EXPECT_EQ(r.error(), *c.error ? c.error : "--models") << c.text;
  }
  test::write_file(file, R"({"nebulae":[{"x":1,"y":2.5,"r":40}]})");
  (void)go({"--nebulae", file.string()});
  auto list = options::nebula_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].y, 2.5f);
  EXPECT_EQ(list[0].r, 40.0f);
  test::write_file(file, R"({"nebulae":[]})");
  (void)go({"--nebulae", file.string()});
  EXPECT_TRUE(options::nebula_list().empty());

  test::write_file(file, "{nope");
  EXPECT_TRUE(go({"--nebulae", file.string()}).error().starts_with("--nebulae: "));
  EXPECT_TRUE(go({"--nebulae", (dir.path() / "none.json").string()}).error().starts_with(
      "--nebulae " + (dir.path() / "none.json").string() + ": "));
}

TEST_F(Runner, ManifestFailureEndsRunAfterOutputFolder) {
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
