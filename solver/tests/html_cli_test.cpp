// The report end to end: sorvenna solves real and rendered pictures with
// --html, and report_check.py reads the page back with the JSON reader and
// PIL; then the report's failures, each leaving the run and its other
// outputs intact.
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "default_index.hpp"
#include "picture_fixtures.hpp"
#include "common/platform.hpp"
#include "synth_sky.hpp"
#include "missing_tool.hpp"

using namespace sorvenna;
using picture_test::Folder;
namespace sky = sorvenna::testing;

namespace {

std::string bin() {
    const char* b = std::getenv("SORVENNA_BIN");
    return b ? b : "";
}

platform::ToolResult run(std::vector<std::string> args, const std::string& path_env = "") {
    std::vector<std::string> argv;
    if (!path_env.empty()) argv = {"/usr/bin/env", "PATH=" + path_env};
    argv.push_back(bin());
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::run_tool(argv, std::chrono::milliseconds(600000));
    EXPECT_TRUE(r);
    return r ? *r : platform::ToolResult{};
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string check_report(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {picture_test::kPython, std::string(SORVENNA_TEST_DIR) + "/report_check.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--openngc", std::string(LOOMSTEAD_DATA_DIR) + "/dso/openngc.csv"});
    auto r = platform::run_tool(argv, std::chrono::milliseconds(120000));
    if (!r) return r.error();
    return r->exit_status == 0 ? "" : r->out + r->err;
}

// A 16-bit FITS frame of the real sky with the given extra header cards.
void write_rendered_fits(const std::string& path, const std::vector<std::string>& cards) {
    sky::Scene scene;
    scene.camera = {.ra_deg = 83.8, .dec_deg = -5.4, .scale_arcsec = 15, .rotation_deg = 20};
    scene.width = 1200;
    scene.height = 900;
    scene.psf = {sky::PsfShape::Gaussian, 3.0};
    scene.background = 800;
    scene.read_noise = 8;
    scene.flux_mag10 = 120000;
    scene.saturation = 32000;
    const sky::Frame f = sky::render(scene);
    std::vector<double> stored(f.pixels.begin(), f.pixels.end());
    for (double& v : stored) v = std::min(std::max(std::round(v), 0.0), 32767.0);
    picture_test::write_file(path, picture_test::make_fits(16, f.width, f.height, stored, cards));
}

std::string card(std::string text) {
    text.resize(80, ' ');
    return text;
}

TEST(HtmlReportCli, RenderedFitsWithHostileNames) {
    if (bin().empty()) LOOMSTEAD_MISSING("SORVENNA_BIN (the built sorvenna, set by ctest)");
    if (!picture_test::python_has("PIL")) LOOMSTEAD_MISSING("Python's PIL (python3-pil)");
    picture_test::use_built_converter();
    Folder dir;
    const std::string fits = dir / "field.fits";
    write_rendered_fits(fits, {card("OBJECT  = 'O''Brien </script> MEAS=[1]'"),
                               card("DATE-OBS= '2024-01-31T22:10:05.123'"), card("EXPTIME =                 120.")});
    const std::string page = dir / "x__DSO__<q>.html";
    auto r = run({"--index", sky::default_index_path(), "--image", fits, "--html", page, "--json-out", dir / "r.json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
    // The picture is no format the converter reads: the grey rendering.
    ASSERT_TRUE(std::filesystem::exists(dir / "x__DSO__<q>.jpg"));
    EXPECT_EQ(check_report({page, dir / "r.json", fits, "--date", "--target", "O'Brien </script> MEAS=[1]"}), "");
    const std::string text = slurp(page);
    EXPECT_NE(text.find("<title>Sorvenna — x__DSO__&lt;q&gt;</title>"), std::string::npos);
    EXPECT_NE(text.find("<span class=\"title\">x__DSO__&lt;q&gt;</span>"), std::string::npos);
    EXPECT_NE(text.find("\"date_obs\":\"2024-01-31T22:10:05.123\""), std::string::npos);
}

TEST(HtmlReportCli, SampleJpegWithCameraExifAndBadInput) {
    if (bin().empty()) LOOMSTEAD_MISSING("SORVENNA_BIN (the built sorvenna, set by ctest)");
    if (!picture_test::python_has("PIL")) LOOMSTEAD_MISSING("Python's PIL (python3-pil)");
    if (std::system("command -v exiftool >/dev/null 2>&1") != 0) LOOMSTEAD_MISSING("exiftool (libimage-exiftool-perl)");
    picture_test::use_built_converter();
    Folder dir;
    const std::string jpg = dir / "m31.jpg";
    const std::string make = fmt::format(
        "{} -c \"from PIL import Image; im = Image.open('{}/samples/m31.png').convert('RGB'); e = Image.Exif(); "
        "e[0x010F] = 'Canon'; e[0x0110] = 'Canon EOS R6'; im.save('{}', quality=92, exif=e)\" && exiftool -q "
        "-overwrite_original '-DateTimeOriginal=2023:10:05 21:33:12' -FocalLength=135 -ExposureTime=30 '{}'",
        picture_test::kPython, LOOMSTEAD_DATA_DIR, jpg, jpg);
    ASSERT_EQ(std::system(make.c_str()), 0);
    picture_test::write_file(dir / "fake.jpg", std::string("no jpeg at all"));

    std::filesystem::create_directories(dir / "out");
    const std::string page = dir / "out/preview.html";
    auto r = run({"--index", sky::default_index_path(), "--image", jpg, "--html", page, "--html-jpeg",
                  dir / "fake.jpg", "--json-out", dir / "out/r.json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
    EXPECT_EQ(check_report({page, dir / "out/r.json", jpg, "--date"}), "");
    const std::string data = slurp(dir / "out/preview.json");
    EXPECT_NE(data.find("{\"k\":\"Camera\",\"v\":\"Canon EOS R6\"}"), std::string::npos) << data;
    EXPECT_NE(data.find("{\"k\":\"Focal length\",\"v\":\"135.0 mm\"}"), std::string::npos) << data;
    EXPECT_NE(data.find("\"date_obs\":\"2023-10-05 21:33:12\""), std::string::npos) << data;

    EXPECT_NE(data.find("{\"k\":\"Exposure\",\"v\":\"30.0s\"}"), std::string::npos) << data;

    // --dso-json alone: the report's objects, entry for entry (two solves of
    // one picture may differ in the last digits of their positions), and
    // nothing more in the result.
    r = run({"--index", sky::default_index_path(), "--image", jpg, "--dso-json", dir / "dso.json", "--json-out",
             dir / "r2.json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string dso = slurp(dir / "dso.json");
    EXPECT_TRUE(dso.starts_with("{\"dso\":[{") && dso.ends_with("]}")) << dso;
    EXPECT_EQ(check_report({page, dir / "out/r.json", jpg, "--date", "--dso-json", dir / "dso.json"}), "");
    EXPECT_EQ(slurp(dir / "r2.json").find("dso"), std::string::npos);

    // No exiftool on PATH and an unwritable report folder: one line, exit 0,
    // the result still written.
    Folder bare;
    std::filesystem::create_directories(dir / "locked");
    std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    r = run({"--index", sky::default_index_path(), "--image", jpg, "--html", dir / "locked/preview.html",
             "--json-out", dir / "r3.json"},
            bare.path.string());
    std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    if (::geteuid() != 0)
        EXPECT_NE(r.err.find("html render failed: " + (dir / "locked/preview.json") + ": "), std::string::npos)
            << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "r3.json"));

    r = run({"--index", sky::default_index_path(), "--image", jpg, "--html", dir / "plain.html", "--json-out",
             dir / "r4.json"},
            bare.path.string());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string plain = slurp(dir / "plain.json");
    EXPECT_EQ(plain.find("date_obs"), std::string::npos);
    EXPECT_EQ(plain.find("Canon"), std::string::npos);
    EXPECT_EQ(check_report({dir / "plain.html", dir / "r4.json", jpg}), "");
}

// The bundled samples, as they come: each solves and gives a report whose
// blocks, positions and object coverage hold.
TEST(HtmlReportCli, BundledSamples) {
    if (bin().empty()) LOOMSTEAD_MISSING("SORVENNA_BIN (the built sorvenna, set by ctest)");
    if (!picture_test::python_has("PIL")) LOOMSTEAD_MISSING("Python's PIL (python3-pil)");
    picture_test::use_built_converter();
    for (const char* name : {"m31", "m33", "m42", "n7000", "pleiades"}) {
        Folder dir;
        const std::string picture = std::string(LOOMSTEAD_DATA_DIR) + "/samples/" + name + ".png";
        const std::string page = dir / "preview.html";
        // A budget no busy machine reaches: each search ends when its tiers decide.
        auto r = run({"--index", sky::default_index_path(), "--image", picture, "--timeout-ms",
                      fmt::format("{:.0f}", sky::kNoDeadlineMs), "--html", page, "--json-out", dir / "r.json"});
        ASSERT_EQ(r.exit_status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.err.find("failed"), std::string::npos) << name << ": " << r.err;
        EXPECT_EQ(check_report({page, dir / "r.json", picture}), "") << name;
    }
}

}  // namespace

// "sorvenna --html X > X.json": the report's data file would replace the
// file standard output goes to, so the result printed there would be lost
// to the viewer model. The report is refused with one line and the result on
// standard output is the error naming it (an output asked for was not written).
TEST(HtmlReportCli, ResultStaysOnStandardOutput) {
    if (bin().empty()) LOOMSTEAD_MISSING("SORVENNA_BIN (the built sorvenna, set by ctest)");
    picture_test::use_built_converter();
    Folder dir;
    const std::string fits = dir / "field.fits";
    write_rendered_fits(fits, {});
    const std::string page = dir / "X", result = dir / "X.json", err = dir / "err.txt";
    const std::string command = fmt::format("'{}' --index '{}' --image '{}' --html '{}' > '{}' 2> '{}'", bin(),
                                            sky::default_index_path(), fits, page, result, err);
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << slurp(err);
    const std::string out = slurp(result);
    EXPECT_TRUE(out.starts_with("{\"status\":\"error\",\"error\":\"--html " + page)) << out.substr(0, 200);
    EXPECT_NE(slurp(err).find("html render failed: " + result + ": is the file standard output goes to"),
              std::string::npos)
        << slurp(err);
    EXPECT_FALSE(std::filesystem::exists(page));
}
