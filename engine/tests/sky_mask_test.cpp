// The --mask file: PGM and TIFF masks, their values (divided by maxval, not clamped) and every refusal,
// in the loader and through the starhush program.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fdml/mod.hpp"
#include "fits.hpp"
#include "options.hpp"
#include "support/stage_runs.hpp"
#include "test_dir.hpp"
#include "missing_tool.hpp"

namespace quillan::options {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the file is complete before a loader
// opens it. The string carries its own length, so zero bytes inside it are written too, and an
// existing file is replaced.
void write_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// An 8-bit grey uncompressed TIFF header whose one strip holds four bytes,
// whatever size it claims.
std::string claimed_tiff(std::uint32_t w, std::uint32_t h) {
  // The length is given because the literal contains zero bytes and would otherwise end at the
  // first one. It holds the little-endian mark, the number 42 ('*'), the directory offset 8 and
  // the entry count 9.
  std::string tiff("II*\0\x08\0\0\0\x09\0", 10);
  // Appends one 12-byte directory entry, low byte first: tag, type, a count of 1 and the value.
  // Type 3 is a 16-bit and type 4 a 32-bit number.
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    const unsigned char e[12] = {static_cast<unsigned char>(tag), static_cast<unsigned char>(tag >> 8),
                                 static_cast<unsigned char>(type), 0, 1, 0, 0, 0,
                                 static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                 static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    tiff.append(reinterpret_cast<const char*>(e), 12);
  };
  // Tags must rise through the directory, as TIFF requires; the comma operator keeps the calls in
  // written order.
  entry(256, 4, w), entry(257, 4, h), entry(258, 3, 8), entry(259, 3, 1), entry(262, 3, 1);
  // The strip starts at 122 = 8 header bytes + 2 for the count + 9 * 12 for the entries + 4 for
  // the next-directory offset. Another entry would change both the 9 and the 122.
  entry(273, 4, 122), entry(277, 3, 1), entry(278, 4, h), entry(279, 4, 4);
  // Four zero bytes say that no further directory follows; the four data bytes come right after.
  tiff.append(std::string(4, '\0') + "\x01\x02\x03\x04");
  return tiff;
}

// A one-strip TIFF of w x h samples with the given layout.
void write_tiff(const fs::path& p, std::uint32_t w, std::uint32_t h, std::uint16_t spp, std::uint16_t bps,
                std::uint16_t format, std::uint16_t photometric) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  // Bytes per row, not samples: 7 grey samples of 16 bits take 7 * 1 * 16 / 8 = 14. The division
  // is exact for the 8, 16 and 32-bit layouts used here.
  std::vector<unsigned char> row(static_cast<std::size_t>(w) * spp * bps / 8);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Fills bytes regardless of the sample type, so a float or signed file holds arbitrary
    // numbers; those files are meant to be refused for their layout.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>(i + y);
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  TIFFClose(t);
}

TEST(SkyMaskFile, PgmValuesAreDividedByMaxvalAndNotClamped) {
  test::TempDir tmp;
  const fs::path p = tmp.path() / "m.pgm";
  std::string raster(64 * 48, '\1');
  // With a maxval of 1 the first three samples are 0, 1 and 2; the last lies above maxval and must
  // come out as 2.0.
  raster[0] = 0, raster[2] = 2;
  write_bytes(p, "P564 48\n# a comment\n1\n" + raster);  // no separator after the magic
  auto m = load_sky_mask(p);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->width, 64u);
  EXPECT_EQ(m->height, 48u);
  EXPECT_EQ(m->plane[0], 0.0f);
  EXPECT_EQ(m->plane[1], 1.0f);
  EXPECT_EQ(m->plane[2], 2.0f);
  // A maxval above 255 means two bytes per sample, high byte first: 01 00 is 256 / 256 = 1 and 00
  // 80 is 128 / 256 = 0.5. The explicit length 4 keeps the zero bytes.
  write_bytes(p, std::string("P5 2 1 256 ") + std::string("\x01\x00\x00\x80", 4));
  m = load_sky_mask(p);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->plane[0], 1.0f);
  EXPECT_EQ(m->plane[1], 0.5f);

  const fs::path t = tmp.path() / "m.tif";
  // TIFF has no maxval, so 16-bit samples are divided by 65535. The 7 x 3 size gives the 21 values
  // checked below.
  write_tiff(t, 7, 3, 1, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK);
  m = load_sky_mask(t);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->plane.size(), 21u);
  EXPECT_FLOAT_EQ(m->plane[0], static_cast<float>(0x0100) / 65535.0f);  // bytes 0, 1 in host (little) order
}

TEST(SkyMaskFile, EveryRefusalNamesThePathAndItsReason) {
  test::TempDir tmp;
  struct Case {
    const char* name;
    std::string bytes;     // written as the file unless a TIFF layout is given
    std::string message;   // the part after "--mask {path}: "; a trailing '*' matches any rest
    int tiff = 0;          // 1: RGB 8-bit, 2: grey 32-bit float, 3: grey 16-bit signed
  };
  // The byte counts follow from the header: 3 x 2 samples need 12 bytes at maxval 65535 but 6 at
  // 255. 65536 is the first maxval out of range, and the twenty-digit width overflows 64 bits,
  // which has its own message. The last case claims rows of 4294967288 bytes over a strip of four.
  const std::vector<Case> cases = {
      {"missing", "", "No such file or directory"},
      {"sign", "P5 -3 2 255\n", "not a valid PGM header"},
      {"letter", "P5 3 x 255\n", "not a valid PGM header"},
      {"comment at end", "P5 3 2 # no line feed", "not a valid PGM header"},
      {"header ends", "P5 3 2", "not a valid PGM header"},
      {"huge number", "P5 99999999999999999999 2 255\n", "bad PGM number"},
      {"zero width", "P5 0 2 255\n", "PGM size or maxval out of range"},
      {"maxval", "P5 3 2 65536\n", "PGM size or maxval out of range"},
      {"short", "P5 3 2 65535\n" + std::string(11, '\0'), "PGM data too short (11 of 12 bytes)"},
      {"nothing after maxval", "P5 3 2 255", "PGM data too short (0 of 6 bytes)"},
      {"one byte", "P", "not a PGM (P5) or TIFF: *"},
      {"empty", "", "not a PGM (P5) or TIFF: *"},
      {"gif", "GIF89a", "not a PGM (P5) or TIFF: *"},
      {"rgb", "", "TIFF must be one-channel 8 or 16-bit grey, is RGB 8-bit, 3 channels", 1},
      {"float", "", "TIFF must be one-channel 8 or 16-bit grey, is grey 32-bit, 1 channel", 2},
      {"signed", "", "TIFF sample type not 8 / 16-bit unsigned", 3},
      // A row no compression could fit in the file is refused before its buffer is made.
      {"row beyond the file", claimed_tiff(0xFFFFFFF8u, 3), "TIFF data size does not match its dimensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = tmp.path() / c.name;
    // The "missing" case writes nothing, so its path does not exist; "empty" does create a file,
    // of zero length, and gets a different message.
    if (c.tiff == 1) write_tiff(p, 4, 2, 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB);
    else if (c.tiff == 2) write_tiff(p, 4, 2, 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK);
    else if (c.tiff == 3) write_tiff(p, 4, 2, 1, 16, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISBLACK);
    else if (std::string_view(c.name) != "missing") write_bytes(p, c.bytes);
    const auto m = load_sky_mask(p);
    ASSERT_FALSE(m);
    const std::string prefix = fmt::format("--mask {}: ", p.string());
    if (c.message.ends_with('*')) {
      EXPECT_TRUE(m.error().starts_with(prefix + c.message.substr(0, c.message.size() - 1))) << m.error();
      // The size still counts the '*', so at least two characters must follow the fixed text; a
      // message that ends at the colon fails.
      EXPECT_GT(m.error().size(), prefix.size() + c.message.size()) << m.error();
    } else {
      EXPECT_EQ(m.error(), prefix + c.message);
    }
  }
}

TEST(SkyMaskFile, TheProgramStopsWithTheMessageAndWritesNothing) {
  if (std::getenv("STARHUSH_BIN") == nullptr) LOOMSTEAD_MISSING("STARHUSH_BIN (the built starhush, set by ctest)");
  test::TempDir tmp;
  test::models_for(tmp.path() / "models", {"stars1", 64, 8, "starless"});
  const auto planes = test::random_planes(1, 20 * 10, 3);
  test::write_input(tmp.path() / "x.fits", planes, 20, 10);
  const fs::path mask = tmp.path() / "mask.pgm";
  // The first header is refused for its maxval of 0. The second matches the 20 x 10 input, so the
  // refusal can't be about size: its 200 bytes of data are absent.
  for (const std::string& bytes : {std::string("P5 3 2 0\n"), std::string("P5 20 10 255\n")}) {
    write_bytes(mask, bytes);
    const test::Ran r = test::run_starhush(
        tmp.path(), fmt::format("--models '{}' --stage starless --input '{}' --out-dir '{}' --mask '{}'",
                                (tmp.path() / "models").string(), (tmp.path() / "x.fits").string(),
                                (tmp.path() / "o").string(), mask.string()));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(fmt::format("starhush: --mask {}: ", mask.string()))) << r.err;
    // The input and models are in place, so the absent output shows that the bad mask stopped the
    // run before a result was written.
    EXPECT_FALSE(fs::exists(tmp.path() / "o" / "x.starless.fits"));
  }
}

// Where the mask is 0 the starless plane is the input and the star layer is 0.
TEST(SkyMaskFile, OffSkyPixelsKeepTheInput) {
  test::TempDir tmp;
  const std::size_t w = 80, h = 60;
  const auto planes = test::random_planes(1, w * h, 5);
  test::write_input(tmp.path() / "x.fits", planes, w, h);
  const auto m = test::models_for(tmp.path() / "models", {"stars1", 64, 8, "starless"});
  auto mask = std::make_shared<SkyMask>(SkyMask{std::vector<float>(w * h, 1.0f), w, h});
  // Clears columns 0 to 39 of each row and leaves columns 40 to 79 at 1, so one run covers both
  // sides of the mask.
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w / 2; ++x) mask->plane[y * w + x] = 0.0f;
  // The stage call has no mask parameter; the mask reaches it through this shared setting, which
  // must be in place before the run.
  set_sky_mask(mask);
  auto report = fdml::run_fdml_stage(m, "starless", "Starless", tmp.path() / "x.fits", tmp.path() / "s.fits",
                                     tmp.path() / "d.fits", "cpu");
  // Reset before the first assertion, because a failing ASSERT returns at once and would leave the
  // mask set for later tests in the same process.
  set_sky_mask(nullptr);
  ASSERT_TRUE(report) << report.error();
  auto starless = fits::read_fits(tmp.path() / "s.fits");
  auto stars = fits::read_fits(tmp.path() / "d.fits");
  ASSERT_TRUE(starless && stars);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w / 2; ++x) {
      // Compared exactly, not within a tolerance: off the sky the input must be passed on
      // unchanged, and blending that merely came close would fail.
      ASSERT_EQ(starless->planes[0][y * w + x], planes[0][y * w + x]);
      ASSERT_EQ(stars->planes[0][y * w + x], 0.0f);
    }
  // On the sky the star layer is the network's quarter of the input.
  EXPECT_NEAR(stars->planes[0][(h / 2) * w + w - 3], 0.25f * planes[0][(h / 2) * w + w - 3], 1e-6f);
}

}  // namespace
}  // namespace quillan::options
