// The catalogue-stars file end to end: sorvenna solves rendered frames of the
// real sky (across RA 0, near the north pole, a dense Milky Way field) and
// the m31 sample, names the stars through the generated UCAC4-format folder,
// and ucac4_check.py reads the file with json, the result's cards with
// astropy and the zone files with struct. Then the failure paths, each a
// solved run with exit status 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "default_index.hpp"
#include "picture_fixtures.hpp"
#include "common/platform.hpp"
#include "synth_sky.hpp"
#include "missing_tool.hpp"

using namespace sorvenna;
using picture_test::Folder;
namespace sky = sorvenna::testing;
namespace fs = std::filesystem;

namespace {

const std::string kFolder = SORVENNA_UCAC4_TEST_DIR;

// An unset variable gives an empty string, which ready() treats as a missing program; building a
// std::string from a null pointer is undefined.
std::string bin() {
    const char* b = std::getenv("SORVENNA_BIN");
    return b ? b : "";
}

// Starts the program through env, which takes NAME=VALUE words before the command and adds them to
// the inherited environment. A run that cannot be carried out fails the test but still returns an
// empty result, so the caller can go on to its own checks.
platform::ToolResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(bin());
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::run_tool(argv, std::chrono::milliseconds(600000));
    EXPECT_TRUE(r);
    return r ? *r : platform::ToolResult{};
}

// Returns an empty string on success and otherwise the text to show, so callers compare with ""
// and gtest prints the reason.
std::string check(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {picture_test::kPython, std::string(SORVENNA_TEST_DIR) + "/ucac4_check.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::run_tool(argv, std::chrono::milliseconds(120000));
    if (!r) return r.error();
    if (r->exit_status == 0) {
        std::cout << "ucac4_check: " << r->out;  // the counts, for the log
        return "";
    }
    return r->out + r->err;
}

// A 16-bit FITS frame of the real sky.
void write_frame(const std::string& path, double ra, double dec, double scale, double rotation) {
    sky::Scene scene;
    scene.camera = {.ra_deg = ra, .dec_deg = dec, .scale_arcsec = scale, .rotation_deg = rotation};
    scene.width = 1200;
    scene.height = 900;
    scene.psf = {sky::PsfShape::Gaussian, 2.5};
    scene.background = 800;
    scene.read_noise = 8;
    scene.flux_mag10 = 60000;
    scene.saturation = 60000;
    const sky::Frame f = sky::render(scene);
    std::vector<double> stored(f.pixels.begin(), f.pixels.end());
    // BITPIX 16 is signed in FITS and ends at 32767, while the scene saturates at 60000. Brighter
    // pixels are cut here rather than wrapping to negative values.
    for (double& v : stored) v = std::min(std::max(std::round(v), 0.0), 32767.0);
    picture_test::write_file(path, picture_test::make_fits(16, f.width, f.height, stored, {}));
}

bool ready() {
    return !bin().empty() && fs::exists(kFolder + "/PROVENANCE.txt") && picture_test::python_has("astropy");
}

// Links a folder's entries into a new folder, so a test can damage one file.
void link_all(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    // Only the top level is linked, so a subfolder in the copy is one link to the shared original.
    // Before a file inside it is removed or changed, that link has to be replaced by a real folder
    // of links. The source path has to be absolute, or the links would not resolve from their new
    // place.
    for (const auto& e : fs::directory_iterator(from)) fs::create_symlink(e.path(), to / e.path().filename());
}

}  // namespace

TEST(Ucac4Cli, RenderedFramesAndSample) {
    if (!ready()) LOOMSTEAD_MISSING("sorvenna, the UCAC4 test folder or Python's astropy");
    picture_test::use_built_converter();
    Folder dir;
    // cap is 0 where the checker gets no --cap. The m31 row is not rendered, so its position and
    // scale are unused zeros.
    struct Frame {
        std::string name;
        double ra, dec, scale, rotation;
        int cap;
    };
    // The frames are 1200 x 900 pixels, so 15 arcseconds per pixel gives 5 x 3.75 degrees. At Dec
    // 30 that reaches about 2.9 degrees of RA either side of 0.3 and crosses RA 0; at Dec 89.2 it
    // takes in the pole.
    for (const Frame& f : std::vector<Frame>{{"ra0", 0.3, 30, 15, 20, 0},
                                             {"pole", 40, 89.2, 15, -35, 0},
                                             {"milky-way", 305, 40, 48, 10, 5000},
                                             {"m31", 0, 0, 0, 0, 0}}) {
        std::string image = std::string(LOOMSTEAD_DATA_DIR) + "/samples/m31.png";
        if (f.name != "m31") {
            image = dir / (f.name + ".fits");
            write_frame(image, f.ra, f.dec, f.scale, f.rotation);
        }
        const std::string out = dir / (f.name + ".json"), res = dir / (f.name + "-r.json");
        auto r = run({"--index", sky::default_index_path(), "--image", image, "--epoch", "2016", "--ucac4", kFolder,
                      "--stars-catalog-out", out, "--json-out", res});
        ASSERT_EQ(r.exit_status, 0) << f.name << ": " << r.err;
        EXPECT_NE(r.err.find("UCAC4 identities: " + kFolder + "\n"), std::string::npos) << f.name << ": " << r.err;
        EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
        std::vector<std::string> args = {out, res, kFolder, "--records", "5"};
        // Only the checker is told of the cap; the program gets the same options for every frame
        // and has to arrive at the limit by itself.
        if (f.cap) args.insert(args.end(), {"--cap", std::to_string(f.cap)});
        EXPECT_EQ(check(args), "") << f.name;
    }
}

TEST(Ucac4Cli, FailurePaths) {
    if (!ready()) LOOMSTEAD_MISSING("sorvenna, the UCAC4 test folder or Python's astropy");
    Folder dir;
    const std::string image = dir / "ra0.fits";
    write_frame(image, 0.3, 30, 15, 20);
    const fs::path home = dir.path / "home";
    fs::create_directories(home);
    // Both variables point into the temporary folder, so a catalogue installed on the machine
    // cannot be found and change the outcome.
    const std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (dir.path / "xdg").string()};
    auto solve = [&](std::vector<std::string> extra, const std::string& name, std::string out = "") {
        if (out.empty()) out = dir / (name + ".json");
        std::vector<std::string> args = {"--index", sky::default_index_path(), "--image", image, "--epoch", "2016",
                                         "--stars-catalog-out", out, "--json-out", dir / (name + "-r.json")};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args, env);
    };
    // Looks in the raw text for a star with a UCAC4 identity. A file that cannot be read also
    // gives false.
    auto named = [&](const std::string& name) {
        std::ifstream in(dir / (name + ".json"));
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("\"id\":\"UCAC4 ") != std::string::npos;
    };

    // Folders: the parent of one catalogue, a parent of two (the search goes
    // on), an incomplete copy (goes on to the HOME candidates).
    const fs::path parent = dir.path / "parent", two = dir.path / "two", partial = dir.path / "partial";
    fs::create_directories(parent);
    fs::create_symlink(kFolder, parent / "ucac4");
    fs::create_directories(two);
    fs::create_symlink(kFolder, two / "a");
    fs::create_symlink(kFolder, two / "b");
    link_all(kFolder, partial);
    // Replaces the link to u4b by a real folder of links, so that removing z900 takes away a link
    // and not the shared file. This folder is passed over as incomplete, whereas the one below
    // that lacks z601 is accepted and fails only when the zone is read.
    fs::remove(partial / "u4b");
    link_all(fs::path(kFolder) / "u4b", partial / "u4b");
    fs::remove(partial / "u4b/z900");
    struct Case {
        std::string name, ucac4, line;
        bool names;
    };
    // Documents stays empty during the first loop, so nothing is found under HOME and the two
    // unusable folders must end without names.
    fs::create_directories(home / "Documents");
    for (const Case& c : std::vector<Case>{
             {"parent", parent.string(), "UCAC4 identities: " + (parent / "ucac4").string() + "\n", true},
             {"two", two.string(), "", false},
             {"partial", partial.string(), "", false},
         }) {
        auto r = solve({"--ucac4", c.ucac4}, c.name);
        ASSERT_EQ(r.exit_status, 0) << c.name << ": " << r.err;
        // An empty line means that no folder may be reported at all.
        if (!c.line.empty()) EXPECT_NE(r.err.find(c.line), std::string::npos) << c.name << ": " << r.err;
        else EXPECT_EQ(r.err.find("UCAC4 identities"), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(named(c.name), c.names) << c.name;
    }
    // Now HOME holds a catalogue, and the same two folders have to lead on to it.
    fs::create_symlink(kFolder, home / "Documents/UCAC4");
    for (const std::string& c : {two.string(), partial.string()}) {
        auto r = solve({"--ucac4", c}, "home");
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.err.find("UCAC4 identities: " + (home / "Documents/UCAC4").string() + "\n"), std::string::npos)
            << r.err;
        EXPECT_TRUE(named("home"));
    }
    // --no-ucac4 looks for nothing, even with a folder at hand.
    {
        // The option wins over a folder named outright and over the link still present under HOME.
        auto r = solve({"--no-ucac4", "--ucac4", kFolder}, "none");
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err.find("UCAC4"), std::string::npos) << r.err;
        EXPECT_FALSE(named("none"));
        // Shows that the stars file was written, since named() would be false for a missing one
        // too.
        EXPECT_NE(fs::file_size(dir / "none.json"), 0u);
    }
    // Removed before the next cases, so that no names can come from this copy instead of the
    // damaged folders.
    fs::remove(home / "Documents/UCAC4");

    // A damaged index line: one "skipped" line naming it, and no names.
    const fs::path damaged = dir.path / "damaged";
    link_all(kFolder, damaged);
    fs::remove(damaged / "u4i");
    link_all(fs::path(kFolder) / "u4i", damaged / "u4i");
    {
        std::ifstream in(fs::path(kFolder) / "u4i/u4index.asc");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The inner find gives the first line break and the outer one the second, so line3 is
        // where the third line starts. The replacement stops before that line's own break, which
        // keeps the line count and makes the expected ":3:" right.
        const auto line3 = text.find('\n', text.find('\n') + 1) + 1;
        text.replace(line3, text.find('\n', line3) - line3, "0 0 1 x");
        // The link has to go first, or writing to this path would follow it and overwrite the
        // shared index.
        fs::remove(damaged / "u4i/u4index.asc");
        picture_test::write_file((damaged / "u4i/u4index.asc").string(), text);
    }
    {
        auto r = solve({"--ucac4", damaged.string()}, "damaged");
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const std::string want =
            "UCAC4 identities skipped: " + (damaged / "u4i/u4index.asc").string() + ":3: bad RA bin\n";
        EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
        EXPECT_FALSE(named("damaged"));
    }

    // A missing zone file: one failure line; the stars that need the zone are
    // unavailable, all others named.
    const fs::path holed = dir.path / "holed";
    link_all(kFolder, holed);
    fs::remove(holed / "u4b");
    link_all(fs::path(kFolder) / "u4b", holed / "u4b");
    // Zones are 0.2 degrees high and counted from the south pole: -90 + 600 x 0.2 = 30.0 is the
    // lower edge of zone 601.
    fs::remove(holed / "u4b/z601");  // Dec 30.0 .. 30.2, across the frame's centre
    {
        auto r = solve({"--ucac4", holed.string()}, "holed");
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const std::string line = "UCAC4 identity resolution failed: " + (holed / "u4b/z601").string() +
                                 ": No such file or directory\n";
        const auto at = r.err.find(line);
        EXPECT_NE(at, std::string::npos) << r.err;
        // Searches on from just after the first hit, so a second failure line, such as one per
        // star, fails the test.
        EXPECT_EQ(r.err.find("UCAC4 identity resolution failed", at + 1), std::string::npos) << "once";
        // The checker gets the complete folder as its reference and is told which zone the program
        // could not read.
        EXPECT_EQ(check({dir / "holed.json", dir / "holed-r.json", kFolder, "--missing-zone", "601"}), "");
    }

    // An unwritable catalogue-stars path: an error naming it, no half file.
    {
        auto r = solve({"--ucac4", kFolder}, "x", dir / "missing/c.json");
        // The folder "missing" does not exist, so the file cannot be created. Unlike the catalogue
        // failures above, this one changes the exit status, while the result file goes to a path
        // that can be written and must not mention the stars file.
        ASSERT_EQ(r.exit_status, 3) << r.err;
        EXPECT_NE(r.err.find("stars catalogue not written: " + dir / "missing/c.json"), std::string::npos) << r.err;
        std::ifstream in(dir / "x-r.json");
        const std::string res((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(res.find("stars_catalog"), std::string::npos);
    }
}
