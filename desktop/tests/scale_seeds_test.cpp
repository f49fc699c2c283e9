/*
 * Checks the range of image scales and the epoch that are worked out from camera tags and FITS
 * header cards. The sensor table and the date parser are tested by themselves, then the seeds that
 * build on such values. Most inputs are built in memory, and an input without a usable scale has
 * to give no seed. Camera and FITS seeds are written to the same exif-scale.json, which the tests
 * read back from a temporary folder. The last test runs a Python with astropy, so that a header
 * not made by these helpers is read too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "fixtures.hpp"
#include "platform.hpp"
#include "tasks.hpp"

using namespace brevant;
using fixture::TempDir;
namespace fs = std::filesystem;

namespace {

// A little-endian TIFF structure with one directory of `count` entries
// claimed (only the first few real) and optional camera tags.
std::vector<std::uint8_t> tiff_with_entries(std::uint16_t claimed) {
    // The eight header bytes say little-endian and put the directory at offset 8, right behind
    // them. Whatever count is claimed, there is room for four entries of 12 bytes and the 4-byte
    // link to a next directory, all zero. With 600 claimed, 7200 bytes would be needed.
    std::vector<std::uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    b.push_back(std::uint8_t(claimed));
    b.push_back(std::uint8_t(claimed >> 8));
    b.resize(b.size() + 12 * 4 + 4, 0);
    return b;
}

// Refuses each request for more bytes, so a seed could come just from the bytes already passed in.
const tasks::ByteReader kNoReader = [](std::uint64_t, std::uint64_t, std::vector<std::uint8_t>&) { return false; };

}  // namespace

TEST(SensorTable, Diagonals) {
    struct Case {
        const char* make;
        const char* model;
        std::optional<double> mm;
    } cases[] = {
        {"NIKON CORPORATION", "NIKON Z 6_2", 43.266615305},
        {"Canon", "Canon EOS R10", 26.82},
        {"Canon", "Canon EOS R6", 43.266615305},
        {"Canon", "Canon EOS 5D Mark IV", 43.266615305},
        {"NIKON CORPORATION", "NIKON D7500", 28.21},
        {"NIKON CORPORATION", "NIKON D850", 43.266615305},
        {"NIKON CORPORATION", "NIKON D750", 43.266615305},  // full frame, not the "d7" of the crop bodies
        {"NIKON CORPORATION", "NIKON D780", 43.266615305},
        {"NIKON CORPORATION", "NIKON D7000", 28.21},
        {"SONY", "ILCE-7M3", 43.266615305},
        {"SONY", "ILCE-6400", 28.21},
        {"FUJIFILM", "X-T4", 28.21},
        {"OLYMPUS CORPORATION", "E-M1MarkII", 21.633},
        {"", "", std::nullopt},
        {"Acme", "Cam 1", std::nullopt},
    };
    // The diagonals are compared exactly, so the table has to hold these very numbers.
    // 43.266615305 is the diagonal of a 36 by 24 mm frame.
    for (const auto& c : cases) EXPECT_EQ(tasks::known_sensor_diag_mm(c.make, c.model), c.mm) << c.model;
}

// The result is the year plus (days before the date + part of the day) / days in the year. 2 July
// 2023 has 182 days before it, and a date without a time counts as noon, hence 182.5 / 365. An
// hour of 25 loses just the time and falls back to noon, while a bad month, a year of 1899 or a
// missing day refuses the date.
TEST(ExifDate, FractionalYear) {
    EXPECT_DOUBLE_EQ(*tasks::parse_exif_date_jyear("2024:01:01 12:00:00"), 2024 + 0.5 / 366);
    EXPECT_DOUBLE_EQ(*tasks::parse_exif_date_jyear("2023:07:02"), 2023 + (182 + 0.5) / 365);
    EXPECT_DOUBLE_EQ(*tasks::parse_exif_date_jyear("2024-05-17T22:13:05.250"),
                     2024 + (137 + (22 * 3600 + 13 * 60 + 5) / 86400.0) / 366);
    EXPECT_DOUBLE_EQ(*tasks::parse_exif_date_jyear("2023:05:17 25:00:00"), 2023 + (136 + 0.5) / 365);  // bad hour
    for (const char* bad : {"", "2024:13:01", "1899:01:01", "2024:01", "99999999999:01:01"})
        EXPECT_EQ(tasks::parse_exif_date_jyear(bad), std::nullopt) << bad;
}

TEST(ExifSeed, RefusesMalformedStructures) {
    EXPECT_EQ(tasks::extract_tiff_exif_seed(tiff_with_entries(600), kNoReader, 100, 100), std::nullopt);
    EXPECT_EQ(tasks::extract_tiff_exif_seed(tiff_with_entries(4), kNoReader, 100, 100), std::nullopt);  // no tags
    auto b = tiff_with_entries(4);
    // Bytes 4 to 7 are the directory offset, lowest byte first, so it becomes 0x7F0000F0. The
    // reader cannot supply bytes there either.
    b[4] = 0xF0, b[7] = 0x7F;  // directory far beyond the bytes
    EXPECT_EQ(tasks::extract_tiff_exif_seed(b, kNoReader, 100, 100), std::nullopt);
    EXPECT_EQ(tasks::extract_tiff_exif_seed(std::vector<std::uint8_t>{'I', 'I'}, kNoReader, 100, 100), std::nullopt);
}

TEST(ExifSeed, WrittenWholeAsJson) {
    TempDir d;
    tasks::write_exif_scale_json(d.path(), {9.5, 17.25, 0});
    // The text is compared whole, which fixes the order of the keys, the indent and the missing
    // line end. An epoch of 0 is still written.
    EXPECT_EQ(fixture::read_file(d / "exif-scale.json"),
              "{\n  \"scale_min_aspp\": 9.5,\n  \"scale_max_aspp\": 17.25,\n  \"epoch_jyear\": 0.0\n}");
}

namespace {

std::vector<std::uint8_t> fits_header(const std::vector<std::string>& cards) {
    std::string h;
    // Takes its text by value because it pads the copy to 80 bytes before adding it.
    auto card = [&](std::string c) {
        c.resize(80, ' ');
        h += c;
    };
    card("SIMPLE  =                    T");
    for (const auto& c : cards) card(c);
    card("END");
    h.resize((h.size() + 2879) / 2880 * 2880, ' ');
    return {h.begin(), h.end()};
}

}  // namespace

TEST(FitsSeed, Ranges) {
    auto seed = tasks::fits_header_seed(fits_header({"PIXSCALE=                  1.2"}));
    ASSERT_TRUE(seed);
    // A scale given directly is widened by 1.25 both ways: 1.2 gives 0.96 to 1.5.
    EXPECT_DOUBLE_EQ(seed->scale_min_aspp, 1.2 / 1.25);
    EXPECT_DOUBLE_EQ(seed->scale_max_aspp, 1.5);
    seed = tasks::fits_header_seed(fits_header({"XPIXSZ  = '3.76'", "FOCALLEN=               1000.0 / mm",
                                                 "XBINNING=                    2", "DATE-OBS= '2024-01-01T12:00:00'"}));
    ASSERT_TRUE(seed);
    // Pixel size in micrometres times 206.265 over the focal length in millimetres gives
    // arcseconds per pixel, here about 0.776. The margin is 1.35, and the binning of 2 raises the
    // upper end alone. The quoted '3.76' has to be read as a number.
    const double s = 3.76 * 206.265 / 1000;
    EXPECT_DOUBLE_EQ(seed->scale_min_aspp, s / 1.35);
    EXPECT_DOUBLE_EQ(seed->scale_max_aspp, 2 * s * 1.35);
    EXPECT_NEAR(seed->scale_min_aspp, 0.5745, 1e-4);
    EXPECT_NEAR(seed->scale_max_aspp, 2.0940, 1e-4);
    EXPECT_DOUBLE_EQ(seed->epoch_jyear, 2024 + 0.5 / 366);
    // The first key of a list with a usable value counts; the cards after END do not.
    seed = tasks::fits_header_seed(fits_header({"PIXSCALE= 'abc'", "SECPIX  =  2.0"}));
    ASSERT_TRUE(seed);
    // PIXSCALE holds no number, so SECPIX is used: 2.0 * 1.25 = 2.5.
    EXPECT_DOUBLE_EQ(seed->scale_max_aspp, 2.5);
    EXPECT_EQ(tasks::fits_header_seed(fits_header({"OBJECT  = 'M 42'"})), std::nullopt);
}

TEST(FitsSeed, HeaderWrittenByAstropy) {
    TempDir d;
    const std::string program =
        "import sys\n"
        "from astropy.io import fits\n"
        "import numpy as np\n"
        "h = fits.Header()\n"
        "h['XPIXSZ'] = 3.76\n"
        "h['FOCALLEN'] = (1000.0, 'mm')\n"
        "h['XBINNING'] = 2\n"
        "h['DATE-OBS'] = '2024-05-17T22:13:05.250'\n"
        "fits.PrimaryHDU(np.zeros((4, 4), dtype=np.int16), header=h).writeto(sys.argv[1])\n";
    auto r = platform::run_child({BREVANT_TEST_PYTHON, {"-c", program, (d / "a.fits").string()}, {}});
    // r can fail in two ways: the child did not start, or it ended with a status other than 0. The
    // message takes its text from whichever applies.
    ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
    tasks::write_fits_scale_json_from_fits(d.path(), d / "a.fits");
    const Json v = Json::parse(fixture::read_file(d / "exif-scale.json"));
    EXPECT_NEAR(v["scale_min_aspp"].get<double>(), 0.5745, 1e-4);
    EXPECT_NEAR(v["scale_max_aspp"].get<double>(), 2.0940, 1e-4);
    // Fractions of a second are a further digit group and play no part.
    EXPECT_DOUBLE_EQ(v["epoch_jyear"].get<double>(), 2024 + (137 + (22 * 3600 + 13 * 60 + 5) / 86400.0) / 366);
}
