// End to end: a real sample solved with every picture and export, checked
// by the reference readers (pictures_check.py with astropy and PIL, cfitsio
// here), then its XISF export solved again with outputs that must fail one
// by one while the rest are still written.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "default_index.hpp"
#include "picture/fits.hpp"
#include "picture_fixtures.hpp"
#include "common/platform.hpp"
#include "missing_tool.hpp"

using namespace sorvenna;
using picture_test::Folder;
using picture_test::read_text;
using picture_test::run_sorvenna;
using picture_test::sorvenna_bin;

namespace {

// Sky position (ra, dec) of the middle control point (near the frame centre).
std::pair<double, double> centre(const std::string& csv) {
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);
    for (int i = 0; i <= 17 * 35 + 17 && std::getline(in, line); ++i) {
    }
    double x, y, ra, dec;
    if (std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf", &x, &y, &ra, &dec) != 4) return {NAN, NAN};
    return {ra, dec};
}

// Every HDU through cfitsio; the primary image's values against the plane.
void check_with_cfitsio(const std::string& path, std::size_t w, std::size_t h) {
    fitsfile* f = nullptr;
    int status = 0;
    ASSERT_EQ(fits_open_file(&f, path.c_str(), READONLY, &status), 0) << status;
    int hdus = 0;
    fits_get_num_hdus(f, &hdus, &status);
    for (int i = 1; i <= hdus; ++i) {
        int type = 0;
        ASSERT_EQ(fits_movabs_hdu(f, i, &type, &status), 0) << "HDU " << i;
        int naxis = 0;
        long naxes[2] = {0, 0};
        fits_get_img_dim(f, &naxis, &status);
        if (naxis == 0) continue;
        fits_get_img_size(f, 2, naxes, &status);
        std::vector<float> v(std::size_t(naxes[0] * naxes[1]));
        int nul = 0;
        ASSERT_EQ(fits_read_img(f, TFLOAT, 1, long(v.size()), nullptr, v.data(), &nul, &status), 0) << "HDU " << i;
        if (i == 1) {
            EXPECT_EQ(std::size_t(naxes[0]), w);
            EXPECT_EQ(std::size_t(naxes[1]), h);
            const auto own = fits::read_image(path);
            ASSERT_TRUE(own);
            EXPECT_EQ(own->data, v);
        }
    }
    fits_close_file(f, &status);
    EXPECT_EQ(hdus, 4);  // primary, carrier, two arrays
}

}  // namespace

TEST(PicturesCli, SampleEndToEndAndFailures) {
    if (sorvenna_bin().empty()) LOOMSTEAD_MISSING("SORVENNA_BIN (the built sorvenna, set by ctest)");
    if (!picture_test::python_has("astropy.wcs, PIL"))
        LOOMSTEAD_MISSING("Python's astropy or PIL (python3-astropy, python3-pil)");
    picture_test::use_built_converter();
    Folder dir;
    const std::string index = sorvenna::testing::default_index_path();
    const std::string image = std::string(LOOMSTEAD_DATA_DIR) + "/samples/m31.png";
    const std::string exports = dir / "x/y";  // a missing chain: made by the exports
    auto r = run_sorvenna({"--index", index, "--image", image, "--grid", dir / "g.jpg", "--grid-size", "700", "--overlay",
                           dir / "o.png", "--export-fits", exports + "/e.fits", "--export-xisf", exports + "/e.xisf",
                           "--export-tiff", exports + "/e.tif", "--export-jpeg", exports + "/e.jpg", "--control-points-out",
                           dir / "cp.csv", "--json-out", dir / "r.json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
    auto check = platform::run_tool({picture_test::kPython, std::string(SORVENNA_TEST_DIR) + "/pictures_check.py", image,
                                     dir.path.string(), "700", std::string(LOOMSTEAD_DATA_DIR) + "/annotations.csv"},
                                    std::chrono::milliseconds(300000));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->exit_status, 0) << check->out << check->err;
    std::cout << check->out;
    const std::string first = read_text(dir / "r.json");
    check_with_cfitsio(exports + "/e.fits", 1024, 1024);

    // Solving the XISF export again, with outputs that fail one by one.
    const std::string input = dir / "in.xisf";
    std::filesystem::copy_file(exports + "/e.xisf", input);
    const std::string before = read_text(input);
    picture_test::write_file(dir / "plain", std::string("x"));
    const std::string failing = dir / "failing-convert";
    picture_test::write_file(failing, std::string("#!/bin/sh\nprintf ' no converter here \\n' >&2\nexit 1\n"));
    ::chmod(failing.c_str(), 0755);
    const char* saved = std::getenv("SORVENNA_CONVERTER");
    const std::string old = saved ? saved : "";
    ::setenv("SORVENNA_CONVERTER", failing.c_str(), 1);
    r = run_sorvenna({"--index", index, "--image", input, "--grid", dir / "missing/g.tif", "--overlay", dir / "plain/o.png",
                      "--export-jpeg", dir / "f.jpg", "--export-fits", dir / "again/e.fits",
                      "--control-points-out", dir / "cp2.csv", "--json-out", dir / "r2.json"});
    ::setenv("SORVENNA_CONVERTER", old.c_str(), 1);
    // The outputs that could be written are; the run is an error naming the others.
    ASSERT_EQ(r.exit_status, 3) << r.err;
    EXPECT_NE(r.err.find("grid render failed: " + dir / "missing/g.tif" + ": " + dir / "missing" +
                         ": No such file or directory\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("overlay render failed: " + dir / "plain/o.png" + ": Not a directory\n"), std::string::npos);
    EXPECT_NE(r.err.find("JPEG export failed: sorvenna-convert jpeg write failed: no converter here\n"),
              std::string::npos);
    EXPECT_EQ(read_text(input), before);
    const std::string second = read_text(dir / "r2.json");
    EXPECT_NE(second.find("\"status\":\"error\""), std::string::npos) << second;
    for (const char* named : {"--grid ", "--overlay ", "--export-jpeg "})
        EXPECT_NE(second.find(named), std::string::npos) << named << second;
    EXPECT_EQ(second.find("--export-fits"), std::string::npos) << second;
    EXPECT_TRUE(std::filesystem::exists(dir / "again/e.fits"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    EXPECT_FALSE(std::filesystem::exists(dir / "f.jpg"));
    // The same centre within half a pixel (9.95 arcsec per pixel).
    const auto [ra1, dec1] = centre(read_text(dir / "cp.csv"));
    const auto [ra2, dec2] = centre(read_text(dir / "cp2.csv"));
    const double d = std::hypot((ra2 - ra1) * std::cos(dec1 * M_PI / 180), dec2 - dec1) * 3600 / 9.948;
    EXPECT_LT(d, 0.5) << first << "\n" << second;
}
