/*
 * Checks how a manifest of models and stages is read, validated and tied to files on disk.
 * parse_manifest turns JSON text and a folder into a manifest or an error string, and the table
 * tests feed it hand-written text or base_manifest with something changed. The ModelFiles fixture
 * then puts real files in a temporary folder and asks verify_model_file for a path and
 * load_verified_model for bytes. The last test runs load_manifest on the folder itself. Many error
 * texts are compared word for word, so rewording a message means changing the rows here.
 */
#include "fdml/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include <fmt/format.h>

#include "test_dir.hpp"

namespace quillan::fdml::manifest {
namespace {

using nlohmann::json;

// A manifest with one valid denoise model; cases change it.
json base_manifest() {
  // In these nested lists, a list of pairs that start with a string becomes a JSON object and
  // other lists become arrays, so {"image"} is a list of one input. The digest "ab" is no real
  // SHA-256, yet the manifest loads: parsing does not judge the digest, verifying the file does.
  return {{"schema", 1},
          {"models",
           {{"net",
             {{"version", "v1"},
              {"files", {{"fp32", {{"file", "net.onnx"}, {"sha256", "ab"}}}}},
              {"inputs", {"image"}},
              {"image_channels", 1},
              {"output", "image"},
              {"out_channels", 1}}}}},
          {"stages", {{"denoise", {{"model", "net"}}}}}};
}

// Goes through dump() and the text reader instead of handing over the object, so the cases also
// exercise the reader. Returning "ok" lets one string column hold both outcomes.
std::string parse_error(const json& m) {
  auto r = parse_manifest(m.dump(), "/models");
  return r ? std::string("ok") : r.error();
}

TEST(Manifest, LoadsRecordsWithDefaults) {
  auto m = parse_manifest(R"({"schema":1,"models":{},"stages":{}})", "/m");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->dir, "/m");

  json j = base_manifest();
  // As an array the record is read by position, the file name first and then the digest.
  j["models"]["net"]["files"]["fp16"] = {"net16.onnx", "CD"};  // array form
  // A null select counts as absent, whereas a null tile is refused in the next test.
  j["models"]["net"]["select"] = nullptr;
  j["models"]["net"]["extra"] = {1, 2};
  j["stages"]["denoise"]["cond"] = {{"k", 2}};
  auto full = parse_manifest(j.dump(), "/m");
  ASSERT_TRUE(full) << full.error();
  const ModelEntry& e = full->models.at("net");
  // The base manifest has none of these four keys, so the values are the defaults.
  EXPECT_EQ(e.tile, 512u);
  EXPECT_EQ(e.overlap, 64u);
  EXPECT_EQ(e.batch, 4u);
  EXPECT_TRUE(e.clamp_unit);
  EXPECT_FALSE(e.select);
  EXPECT_EQ(e.files.at("fp16").file, "net16.onnx");
  EXPECT_EQ(e.files.at("fp16").sha256, "CD");
  EXPECT_EQ(full->stages.at("denoise").cond.at("k"), 2.0f);
  EXPECT_EQ(model_in_channels(e), 1u);

  auto looked = lookup_stage(*full, "denoise");
  ASSERT_TRUE(looked);
  EXPECT_EQ(*looked->model_name, "net");
  EXPECT_EQ(lookup_stage(*full, "starless").error(), "FD-ML manifest /m has no starless stage");
}

TEST(Manifest, ReaderFaults) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Two openings of a model record, both left unclosed so that a row can add its own fields and
  // close the braces. The second has no files, for rows that supply their own; adding files to the
  // first would repeat a field.
  const std::string net = R"("net":{"version":"v","files":{"fp32":{"file":"a","sha256":"b"}},"inputs":["image"],"image_channels":1,"output":"image","out_channels":1)";
  const std::string bare = R"("net":{"version":"v","inputs":["image"],"image_channels":1,"output":"image","out_channels":1)";
  // A row with an empty error is matched by the fragment at the same index in contains, so the two
  // arrays must grow together. Columns count from 1: the first text is 24 characters long, and the
  // missing stages field is noticed at its closing brace. The row with schema 2 and an incomplete
  // model reports the model, because the records are read before the schema number is judged.
  const Case cases[] = {
      {R"({"schema":1,"models":{}})", "FD-ML manifest is not valid: missing field `stages` at line 1 column 24"},
      {R"({"Schema":1,"models":{},"stages":{}})", "FD-ML manifest is not valid: missing field `schema` at line 1 column 36"},
      {"{\"schema\":1,\n\"schema\":1,\"models\":{},\"stages\":{}}", "FD-ML manifest is not valid: duplicate field `schema` at line 2 column 8"},
      {R"({"schema":2,"models":{"x":{}},"stages":{}})", "FD-ML manifest is not valid: missing field `version` at line 1 column 28"},
      {R"({"schema":2,"models":{},"stages":{}})", "FD-ML manifest schema 2 (engine reads 1)"},
      {R"({"schema":1,"models":{},"stages":{}} x)", "FD-ML manifest is not valid: trailing characters at line 1 column 38"},
      {R"({"schema":1,"models":{)" + net + R"(,"tile":-1}},"stages":{}})", ""},
      {R"({"schema":1,"models":{)" + net + R"(,"tile":null}},"stages":{}})", ""},
      {R"({"schema":1,"models":{)" + net + R"(,"select":{"plane":"sat"}}},"stages":{}})", ""},
      {R"({"schema":1,"models":{)" + net + R"(,"select":["sat",null]}},"stages":{}})", ""},
      {R"({"schema":1,"models":{)" + bare + R"(,"files":{"fp32":{"file":"a","file":"b","sha256":"c"}}}},"stages":{}})", ""},
      {R"({"schema":1,"models":{)" + bare + R"(,"files":{"fp32":["a"]}}},"stages":{}})", ""},
      {R"([1,{},{}])", "FD-ML manifest is not valid: invalid length 3, expected struct Manifest with 4 elements at line 1 column 9"},
  };
  const char* contains[] = {"", "", "", "", "", "", "invalid value: integer `-1`, expected u64",
                            "invalid type: null, expected u64", "missing field `threshold`",
                            "invalid length 2, expected struct SelectEntry with 3 elements",
                            "duplicate field `file`", "invalid length 1, expected struct ModelFile with 2 elements", ""};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = parse_manifest(cases[i].text, "/m");
    ASSERT_FALSE(r) << cases[i].text;
    if (!cases[i].error.empty()) {
      EXPECT_EQ(r.error(), cases[i].error);
    } else {
      EXPECT_TRUE(r.error().starts_with("FD-ML manifest is not valid: ")) << r.error();
      EXPECT_NE(r.error().find(contains[i]), std::string::npos) << r.error();
    }
  }
  // Nesting is bounded where it is read, so a deep document is refused without exhausting the stack.
  EXPECT_EQ(parse_manifest(std::string(50'000, '['), "/m").error(),
            "FD-ML manifest is not valid: lists and objects nested more than 64 levels deep at line 1 column 65");
  // The outer object is a level as well: 63 lists inside it make 64 and load, while 64 lists make
  // 65 and are refused, even under a key that is otherwise ignored.
  const auto nested = [](std::size_t lists) {
    return R"({"schema":1,"models":{},"stages":{},"extra":)" + std::string(lists, '[') + std::string(lists, ']') + "}";
  };
  EXPECT_TRUE(parse_manifest(nested(63), "/m"));
  EXPECT_FALSE(parse_manifest(nested(64), "/m"));

  // A repeated map key is no fault: the later entry wins.
  json j = base_manifest();
  std::string text = j.dump();
  // A json object cannot hold a key twice, so the earlier fp32 entry is spliced into the text; 6
  // is the length of "fp32" with its quotes. Map keys may repeat like this, whereas a repeated
  // field within a record, such as file in the rows above, is an error.
  text.replace(text.find("\"fp32\""), 6, R"("fp32":{"file":"old","sha256":"x"},"fp32")");
  auto r = parse_manifest(text, "/m");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->models.at("net").files.at("fp32").file, "net.onnx");
}

// A row changes a fresh base manifest and gives the outcome expected. Where a row breaks more than
// one rule, its text also fixes which check comes first, as the last row does with a bad model and
// an unknown stage.
TEST(Manifest, ModelAndStageChecks) {
  struct Case {
    std::function<void(json&)> change;
    std::string error;  // "ok" when the manifest loads
  };
  auto model = [](json& j) -> json& { return j["models"]["net"]; };
  const std::string p = "FD-ML manifest model net: ";
  // Several rows sit on a limit. Overlap 256 with tile 512 passes since 2 * 256 = 512, while 257
  // needs 514; tile 8192 passes and 8193 does not. A pre stage may carry an argument after a
  // colon, so noise_map:3 is known and blur:3 is reported as blur. A map or plane has to be
  // produced by a pre stage before an input or select may name it. Cond values count for the stage
  // that gives them, so strength under deblur_v1 does not help denoise. With a pipeline set, the
  // unknown input tile:x is accepted.
  const Case cases[] = {
      {[&](json& j) { model(j)["files"] = {{"fp16", {{"file", "a"}, {"sha256", "b"}}}}; }, p + "files.fp32 is required"},
      {[&](json& j) { model(j)["image_channels"] = 2; }, p + "image_channels must be 1 or 3, got 2"},
      {[&](json& j) { model(j)["pre"] = {"remove_bright", "star_maps"}; }, p + "remove_bright needs star_maps before it"},
      {[&](json& j) { model(j)["pre"] = {"star_maps", "remove_bright"}; }, "ok"},
      {[&](json& j) { model(j)["pre"] = {"noise_map:3"}; model(j)["inputs"] = {"image", "map:noise_sigma"}; }, "ok"},
      {[&](json& j) { model(j)["pre"] = {"blur:3"}; }, p + "unknown pre stage blur"},
      {[&](json& j) { model(j)["post"] = {"shine"}; }, p + "unknown post stage shine"},
      {[&](json& j) { model(j)["pre"] = {"star_maps"}; model(j)["post"] = {"psf_cleanup", "compose_sr"}; }, "ok"},
      {[&](json& j) { model(j)["post"] = {"compose_sr"}; }, p + "compose_sr needs the star_maps pre stage"},
      {[&](json& j) { model(j)["post"] = {"harmonize"}; }, p + "harmonize runs after compose_sr"},
      {[&](json& j) { model(j)["post"] = {"keep_saturated"}; }, p + "keep_saturated needs the saturation pre stage"},
      {[&](json& j) { model(j)["inputs"] = {"image", "image"}; }, "ok"},
      {[&](json& j) { model(j)["inputs"] = {"image", "image_u"}; }, p + "inputs need exactly one of `image` / `image_u`"},
      {[&](json& j) { model(j)["inputs"] = json::array(); }, p + "inputs need exactly one of `image` / `image_u`"},
      {[&](json& j) { model(j)["inputs"] = {"image_u"}; model(j)["image_channels"] = 3; model(j)["out_channels"] = 3; },
       p + "`image_u` takes one image plane (image_channels = 1)"},
      {[&](json& j) { model(j)["pre"] = {"noise_map"}; model(j)["inputs"] = {"image", "map:significance"}; },
       p + "input map:significance needs a pre stage that produces map significance"},
      {[&](json& j) { model(j)["pre"] = {"signal_map"}; model(j)["inputs"] = {"image", "map:significance"}; }, "ok"},
      {[&](json& j) { model(j)["inputs"] = {"image", "plane:sat"}; }, p + "input plane:sat needs a pre stage that produces plane sat"},
      {[&](json& j) { model(j)["inputs"] = {"image", "map:"}; }, p + "input map: needs a pre stage that produces map "},
      {[&](json& j) { model(j)["inputs"] = {"image", "tile:x"}; }, p + "unknown input channel tile:x"},
      {[&](json& j) { model(j)["inputs"] = {"image", "tile:x"}; model(j)["pipeline"] = "any"; }, "ok"},
      {[&](json& j) { model(j)["output"] = "image_u"; }, p + "output image_u with out_channels 1 does not fit image_channels 1 / inputs"},
      {[&](json& j) { model(j)["out_channels"] = 3; }, p + "output image with out_channels 3 does not fit image_channels 1 / inputs"},
      {[&](json& j) { model(j)["select"] = {{"threshold", 0.25}}; },
       p + "select needs exactly one produced `map` or `plane`, got SelectEntry { map: None, plane: None, threshold: 0.25 }"},
      {[&](json& j) { model(j)["pre"] = {"saturation", "noise_map"}; model(j)["select"] = {{"plane", "sat"}, {"map", "sky"}, {"threshold", 1}}; },
       p + "select needs exactly one produced `map` or `plane`, got SelectEntry { map: Some(\"sky\"), plane: Some(\"sat\"), threshold: 1.0 }"},
      {[&](json& j) { model(j)["pre"] = {"saturation"}; model(j)["select"] = {{"plane", "sat"}, {"threshold", 1}}; }, "ok"},
      {[&](json& j) { model(j)["tile"] = 512; model(j)["overlap"] = 256; }, "ok"},
      {[&](json& j) { model(j)["overlap"] = 257; }, "invalid tile geometry tile=512 overlap=257 (need tile >= 2, 2*overlap <= tile)"},
      {[&](json& j) { model(j)["tile"] = 1; model(j)["overlap"] = 0; }, "invalid tile geometry tile=1 overlap=0 (need tile >= 2, 2*overlap <= tile)"},
      {[&](json& j) { model(j)["tile"] = 8192; }, "ok"},
      {[&](json& j) { model(j)["tile"] = 8193; }, p + "tile 8193 is more than the 8192 pixels a tile may have"},
      {[&](json& j) { model(j)["tile"] = std::numeric_limits<std::uint64_t>::max(); },
       p + "tile 18446744073709551615 is more than the 8192 pixels a tile may have"},
      {[&](json& j) { j["stages"]["sharpen"] = {{"model", "net"}}; }, "FD-ML manifest: unknown stage sharpen"},
      {[&](json& j) { j["stages"]["denoise"]["model"] = "gone"; }, "FD-ML manifest stage denoise names missing model gone"},
      {[&](json& j) { model(j)["inputs"] = {"image", "cond:strength"}; j["stages"]["deblur_v1"] = {{"model", "net"}, {"cond", {{"strength", 1}}}}; },
       "FD-ML manifest stage denoise: model input cond:strength has no cond value"},
      {[&](json& j) { j["stages"]["starless"] = {{"model", "net"}}; }, "FD-ML manifest: the starless stage needs a stars or starless model"},
      // Models are checked before stages, also models that no stage uses.
      {[&](json& j) { j["models"]["unused"] = model(j); j["models"]["unused"]["image_channels"] = 0; j["stages"]["sharpen"] = {{"model", "net"}}; },
       "FD-ML manifest model unused: image_channels must be 1 or 3, got 0"},
  };
  for (const auto& c : cases) {
    json j = base_manifest();
    c.change(j);
    EXPECT_EQ(parse_error(j), c.error) << j.dump();
  }
}

// GoogleTest makes a new fixture for each test, so the temporary folder, the model file and
// changes to entry do not pass from one test to another.
class ModelFiles : public ::testing::Test {
 protected:
  test::TempDir dir;
  ModelEntry entry;
  void SetUp() override {
    entry.version = "v7";
    test::write_file(dir.path() / "m.onnx", "model bytes");
    entry.files["fp32"] = {"m.onnx", sha256_hex("model bytes", 11)};
  }
};

TEST_F(ModelFiles, VerifiesDigestIgnoringCaseAndSpace) {
  const auto path = dir.path() / "m.onnx";
  auto ok = verify_model_file(dir.path(), entry, "fp32");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, path);

  std::string upper = entry.files["fp32"].sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case, leading blanks and a trailing newline around the right digest must not change the
  // verdict, neither for the check nor for the load.
  entry.files["fp32"].sha256 = "  " + upper + "\n";
  EXPECT_TRUE(verify_model_file(dir.path(), entry, "fp32"));
  auto loaded = load_verified_model(dir.path(), entry, "fp32");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->bytes->size(), 11u);

  const std::string digest = sha256_hex("model bytes", 11);
  // One character short, the text is still the tail of the right digest, so a comparison that
  // accepts a partial match would pass here. The message must show the manifest's text beside the
  // digest of the file.
  entry.files["fp32"].sha256 = digest.substr(1);
  EXPECT_EQ(verify_model_file(dir.path(), entry, "fp32").error(),
            "FD-ML model " + path.string() + " SHA-256 mismatch: manifest " + digest.substr(1) + ", file " + digest);
  EXPECT_EQ(verify_model_file(dir.path(), entry, "fp16").error(), "model v7 has no fp16 file");
  entry.files["fp32"].file = "gone.onnx";
  EXPECT_TRUE(verify_model_file(dir.path(), entry, "fp32").error().starts_with(
      "FD-ML model " + (dir.path() / "gone.onnx").string() + ": "));
  // The published digest of empty input ties sha256_hex to the standard; the other checks use the
  // function to make their own expected values.
  EXPECT_EQ(sha256_hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ModelFiles, DigestRememberedUntilFileChanges) {
  const auto path = dir.path() / "m.onnx";
  // Fills the memory that this test is about; without this first call the next one would have to
  // read the changed file and fail.
  ASSERT_TRUE(verify_model_file(dir.path(), entry, "fp32"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Same length, same modification time: the remembered digest answers, the file is not read again.
  test::write_file(path, "MODEL BYTES");
  // Access and modification time are put back to the nanosecond. Both texts have 11 bytes, so
  // neither size nor modification time gives a sign of the new content.
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_TRUE(verify_model_file(dir.path(), entry, "fp32"));
  // A new modification time makes the next check read the file, which now fails.
  times[1].tv_sec += 10;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_FALSE(verify_model_file(dir.path(), entry, "fp32"));
  // Loading always hashes the bytes it hands out.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_FALSE(load_verified_model(dir.path(), entry, "fp32"));
}

// A model file is a regular file inside the models folder, whatever the manifest says: each row a name
// the manifest gives and what becomes of it, at load (the name itself) or when the file is opened.
TEST_F(ModelFiles, StayInsideTheModelsFolder) {
  namespace fs = std::filesystem;
  // The outside file has the same bytes and so the right digest: a row that leads there is refused
  // for where the file lies, not for what it holds.
  test::TempDir outside;
  test::write_file(outside.path() / "m.onnx", "model bytes");
  test::write_file(dir.path() / "sub" / "m.onnx", "model bytes");
  fs::create_directories(dir.path() / "folder.onnx");
  // A relative link starts from the folder it lies in, so up-link goes from sub to the m.onnx one
  // level up, still inside. For a link it counts where it ends, whereas a '..' in the manifest's
  // own name is refused at load.
  fs::create_symlink("m.onnx", dir.path() / "inside-link.onnx");
  fs::create_symlink("../m.onnx", dir.path() / "sub" / "up-link.onnx");
  fs::create_symlink(outside.path() / "m.onnx", dir.path() / "out-link.onnx");
  fs::create_symlink(outside.path(), dir.path() / "out-folder");
  // Reading /dev/zero to its end would not finish, and a blocking open of the FIFO below would
  // wait for a writer, so a refusal has to come before either.
  fs::create_symlink("/dev/zero", dir.path() / "zero.onnx");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.onnx").c_str(), 0600), 0);
  {
    // Larger than any model may be (a sparse file: nothing is written).
    const int fd = ::open((dir.path() / "huge.onnx").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(MODEL_FILE_MAX_BYTES + 1)), 0);
    ::close(fd);
  }
  // A part of the load message that doubles as a marker: the loop compares c.error with it to tell
  // names refused by parse_manifest from files refused when they are opened.
  const std::string at_load = "must name a file inside the models folder";
  struct Case {
    std::string file;
    std::string error;  // empty: the file is verified and loaded
  };
  const Case cases[] = {
      {"m.onnx", ""},
      {"sub/m.onnx", ""},
      {"inside-link.onnx", ""},
      {"sub/up-link.onnx", ""},
      {"../m.onnx", at_load},
      {(outside.path() / "m.onnx").string(), at_load},
      {"/dev/zero", at_load},
      {"sub/../m.onnx", at_load},
      {"./m.onnx", at_load},
      {"sub//m.onnx", at_load},
      {"sub/", at_load},
      {"", at_load},
      {"out-link.onnx", "leads outside the models folder"},
      {"out-folder/m.onnx", "leads outside the models folder"},
      {"zero.onnx", "leads outside the models folder"},
      {"fifo.onnx", "not a regular file"},
      {"folder.onnx", "not a regular file"},
      {"huge.onnx", fmt::format("{} bytes, more than the {} bytes a model file may hold", MODEL_FILE_MAX_BYTES + 1,
                                MODEL_FILE_MAX_BYTES)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    json j = base_manifest();
    // The digest is the right one in each row. It stays so after a refused name, because that
    // branch overwrites file in entry and leaves sha256 alone.
    j["models"]["net"]["files"]["fp32"] = {{"file", c.file}, {"sha256", entry.files["fp32"].sha256}};
    auto loaded = parse_manifest(j.dump(), dir.path());
    if (c.error == at_load) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), fmt::format("FD-ML manifest model net: files.fp32 file \"{}\" must name a file inside "
                                            "the models folder (plain names joined by '/', no absolute path, no '.' "
                                            "or '..')",
                                            c.file));
      // Named all the same (a manifest read elsewhere): the file is not opened.
      entry.files["fp32"].file = c.file;
      auto verified = verify_model_file(dir.path(), entry, "fp32");
      ASSERT_FALSE(verified);
      EXPECT_NE(verified.error().find("inside the models folder"), std::string::npos) << verified.error();
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error();
    const ModelEntry& model = loaded->models.at("net");
    // Both ways to a model file are tried, the check and the load, and a refused file must give
    // the same message from both, word for word.
    auto verified = verify_model_file(dir.path(), model, "fp32");
    auto read = load_verified_model(dir.path(), model, "fp32");
    if (c.error.empty()) {
      ASSERT_TRUE(verified) << verified.error();
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->bytes->size(), 11u);
    } else {
      ASSERT_FALSE(verified);
      ASSERT_FALSE(read);
      EXPECT_EQ(verified.error(), fmt::format("FD-ML model {}: {}", (dir.path() / c.file).string(), c.error));
      EXPECT_EQ(read.error(), verified.error());
    }
  }
}

TEST(Manifest, LoadReadsFolder) {
  test::TempDir dir;
  // A folder without a manifest is an error that names the expected path, not an empty manifest.
  EXPECT_TRUE(load_manifest(dir.path()).error().starts_with(
      "FD-ML manifest " + (dir.path() / "manifest.json").string() + ": "));
  test::write_file(dir.path() / "manifest.json", base_manifest().dump());
  auto m = load_manifest(dir.path());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->dir, dir.path());

  // What is not a regular file is refused without being read (a FIFO without a writer would block),
  // and a regular file is read only up to the cap.
  const auto manifest = dir.path() / "manifest.json";
  const auto expect_refused = [&](const std::string& why) {
    EXPECT_EQ(load_manifest(dir.path()).error(), fmt::format("FD-ML manifest {}: {}", manifest.string(), why));
  };
  // The old entry has to go first, since mkfifo and create_symlink fail when the name is taken.
  std::filesystem::remove(manifest);
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
  expect_refused("a FIFO, not a regular file");
  std::filesystem::remove(manifest);
  // The link is followed before the kind is judged: the message speaks of a character device, not
  // of a link.
  std::filesystem::create_symlink("/dev/zero", manifest);
  expect_refused("a character device, not a regular file");
  // Removes the link itself, not the device it points to.
  std::filesystem::remove(manifest);
  std::filesystem::create_directory(manifest);
  expect_refused("a folder, not a regular file");
  std::filesystem::remove(manifest);
  // Blanks alone are no valid JSON either, so getting the size message shows that the limit is
  // applied before the text is parsed.
  test::write_file(manifest, std::string(MANIFEST_MAX_BYTES + 1, ' '));
  expect_refused("more than the 1 MiB a manifest may hold");
}

}  // namespace
}  // namespace quillan::fdml::manifest
