// The converter stand-in as a child process: pixel sizes, reduced 8-bit
// TIFF copies and JPEG output, and its failures (exit 1, one line, no file).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>

#include <fmt/ranges.h>

#include "picture_fixtures.hpp"
#include "common/platform.hpp"

using namespace sorvenna;
using picture_test::Bytes;
using picture_test::Folder;

namespace {

// The fixture call comes first on each use, before the variable is read. An unset variable gives
// an empty path.
std::string converter() {
    picture_test::use_built_converter();
    const char* c = std::getenv("SORVENNA_CONVERTER");
    return c ? c : "";
}

// Runs the converter with a limit of 60 seconds. A run that yields no result is recorded as a test
// failure, and an empty ToolResult is returned so that the caller can go on to its own checks.
platform::ToolResult convert(std::vector<std::string> args) {
    args.insert(args.begin(), converter());
    auto r = platform::run_tool(args, std::chrono::milliseconds(60000));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : platform::ToolResult{};
}

// Three channels are written as RGB, any other count as grey. The row stride of 0 tells libpng
// that the rows are packed without padding, so px must hold w * h * channels bytes. The function
// returns void because ASSERT_TRUE needs that.
void write_png(const std::string& path, std::uint32_t w, std::uint32_t h, std::uint32_t channels, const Bytes& px) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = w;
    img.height = h;
    img.format = channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    ASSERT_TRUE(png_image_write_to_file(&img, path.c_str(), 0, px.data(), 0, nullptr));
}

// The fields stay zero and px stays empty when the file cannot be opened, so a missing output
// shows up as failed comparisons in the test.
struct Tiff {
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 0, spp = 0;
    Bytes px;  // as stored, contiguous
};

Tiff read_tiff(const std::string& path) {
    Tiff t;
    // This silences libtiff warnings for the whole test process, not just for this file.
    TIFFSetWarningHandler(nullptr);
    TIFF* f = TIFFOpen(path.c_str(), "r");
    if (!f) return t;
    TIFFGetField(f, TIFFTAG_IMAGEWIDTH, &t.w);
    TIFFGetField(f, TIFFTAG_IMAGELENGTH, &t.h);
    // The defaulted getters supply the TIFF default when a tag is absent, so bits and spp are set
    // even for a sparse file.
    TIFFGetFieldDefaulted(f, TIFFTAG_BITSPERSAMPLE, &t.bits);
    TIFFGetFieldDefaulted(f, TIFFTAG_SAMPLESPERPIXEL, &t.spp);
    // The row length in bytes, which for 8-bit contiguous data is w * spp: 300 RGB pixels take 900
    // bytes. Rows are stored back to back, so px can be compared directly with the source pixels.
    const tmsize_t line = TIFFScanlineSize(f);
    t.px.resize(std::size_t(line) * t.h);
    for (std::uint32_t y = 0; y < t.h; ++y) TIFFReadScanline(f, t.px.data() + std::size_t(y) * line, y, 0);
    TIFFClose(f);
    return t;
}

// Takes the size from the JPEG header without decoding any pixels; {0, 0} means that the file
// could not be opened.
std::pair<unsigned, unsigned> jpeg_size(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {0, 0};
    jpeg_decompress_struct c;
    jpeg_error_mgr e;
    // The error manager must be in place before the decompressor is created, since creating it can
    // already report errors.
    c.err = jpeg_std_error(&e);
    jpeg_create_decompress(&c);
    jpeg_stdio_src(&c, f);
    jpeg_read_header(&c, TRUE);
    std::pair<unsigned, unsigned> r{c.image_width, c.image_height};
    jpeg_destroy_decompress(&c);
    std::fclose(f);
    return r;
}

}  // namespace

TEST(ConverterForms, SizesReducedCopiesAndJpeg) {
    Folder dir;
    const std::string colour = dir / "c.png", grey = dir / "g.png";
    Bytes px(300 * 200 * 3);
    // The values wrap modulo 256 (i = 37 gives 259, stored as 3), so neighbouring samples differ
    // and a resampled copy would not match.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i * 7);
    write_png(colour, 300, 200, 3, px);
    write_png(grey, 4, 2, 1, Bytes{0, 100, 200, 50, 100, 0, 50, 200});

    auto r = convert({"-g", "pixelWidth", "-g", "pixelHeight", colour});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The answer is the path as given, then one indented line for each property in the order
    // asked.
    EXPECT_EQ(r.out, colour + "\n  pixelWidth: 300\n  pixelHeight: 200\n");

    struct Case {
        std::string size;
        std::uint32_t w, h;
    };
    // The size bounds the longer side and the other follows in proportion: 100 makes 300 x 200
    // into 100 x 66.7, rounded to 67. A bound equal to or above the longer side leaves the picture
    // at 300 x 200.
    for (const Case& c : std::vector<Case>{{"100", 100, 67}, {"1000", 300, 200}, {"300", 300, 200}}) {
        const std::string out = dir / ("r" + c.size + ".tiff");
        r = convert({"-Z", c.size, "-s", "format", "tiff", colour, "--out", out});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const Tiff t = read_tiff(out);
        EXPECT_EQ(t.w, c.w);
        EXPECT_EQ(t.h, c.h);
        EXPECT_EQ(t.bits, 8);
        EXPECT_EQ(t.spp, 3);
        if (c.w == 300) EXPECT_EQ(t.px, px);  // never enlarged, never resampled
    }
    // Area averaging: 4 x 2 grey to 2 x 1 gives the block means.
    r = convert({"-Z", "2", "-s", "format", "tiff", grey, "--out", dir / "g.tiff"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const Tiff g = read_tiff(dir / "g.tiff");
    EXPECT_EQ(g.spp, 1);
    // The left block is (0 + 100 + 100 + 0) / 4 = 50 and the right one (200 + 50 + 50 + 200) / 4 =
    // 125.
    EXPECT_EQ(g.px, (Bytes{50, 125}));

    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-Z", "120", "-s", "format", "jpeg", "-s", "formatOptions", "92", colour, "--out", dir / "a.jpg"},
             {"-s", "format", "jpeg", "-s", "formatOptions", "92", colour, "--out", dir / "b.jpg"}}) {
        r = convert(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    // 120 / 300 = 0.4 and 200 * 0.4 = 80; without -Z the second file keeps the full size.
    EXPECT_EQ(jpeg_size(dir / "a.jpg"), (std::pair<unsigned, unsigned>{120, 80}));
    EXPECT_EQ(jpeg_size(dir / "b.jpg"), (std::pair<unsigned, unsigned>{300, 200}));
}

TEST(ConverterForms, FailuresExitOneWithOneLineAndNoFile) {
    Folder dir;
    const std::string fits = dir / "x.fits", png = dir / "c.png";
    // 30 characters and 2850 spaces make 2880 bytes, one FITS block, so the file starts like a
    // real FITS file but is no picture the converter accepts.
    picture_test::write_file(fits, "SIMPLE  =                    T" + std::string(2850, ' '));
    write_png(png, 2, 2, 1, Bytes{1, 2, 3, 4});
    const std::string out = dir / "out.jpg";
    // The FITS file is tried in all three modes; the rest have a missing input or a bad quality,
    // size, property, format or output folder. The last case does not write to out, so only the
    // folder count at the end would reveal something it left behind.
    const std::vector<std::vector<std::string>> cases = {
        {"-s", "format", "jpeg", "-s", "formatOptions", "92", fits, "--out", out},
        {"-Z", "50", "-s", "format", "tiff", fits, "--out", out},
        {"-g", "pixelWidth", "-g", "pixelHeight", fits},
        {"-s", "format", "jpeg", "-s", "formatOptions", "92", dir / "missing.png", "--out", out},
        {"-s", "format", "jpeg", "-s", "formatOptions", "0", png, "--out", out},
        {"-Z", "x", "-s", "format", "tiff", png, "--out", out},
        {"-g", "pixelDepth", png},
        {"-s", "format", "gif", png, "--out", out},
        {"-s", "format", "jpeg", png, "--out", dir / "no/such/folder/out.jpg"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        const auto r = convert(args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // Only the two pictures remain: no temporary files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 2);
}

// The output is written through a link onto its final target, and never
// onto the input, a FIFO or a folder (the input stays as it was).
TEST(ConverterForms, OutputsFollowTheRuleForPaths) {
    Folder dir;
    const std::string png = dir / "c.png", fifo = dir / "fifo", folder = dir / "folder";
    write_png(png, 2, 2, 1, Bytes{1, 2, 3, 4});
    // Kept to prove that the refused runs did not touch the input, not even through the link that
    // leads to it.
    const Bytes before = picture_test::read_file(png);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::filesystem::create_directory(folder);
    // Relative link targets resolve from the folder that holds the link, so this one is another
    // name for the input.
    std::filesystem::create_symlink("c.png", dir / "to-input.png");
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_symlink("real/out.tiff", dir / "link.tiff");
    for (const std::string& target : {png, dir / "to-input.png", fifo, folder}) {
        const auto r = convert({"-s", "format", "tiff", png, "--out", target});
        EXPECT_EQ(r.exit_status, 1) << target;
        // The message names the target as the caller gave it, not the file a link leads to.
        EXPECT_TRUE(r.err.starts_with("Error: " + target + ": ")) << r.err;
    }
    EXPECT_EQ(picture_test::read_file(png), before);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    const auto r = convert({"-s", "format", "tiff", png, "--out", dir / "link.tiff"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The link must survive: replacing it with a regular file would leave real/out.tiff unwritten.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.tiff"));
    EXPECT_EQ(read_tiff(dir / "real/out.tiff").px, (Bytes{1, 2, 3, 4}));
    // A single entry means that no temporary file stayed beside the final target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "real"), std::filesystem::directory_iterator()),
              1);
}

// Streams cut short stop the converter with an error, and a picture that
// declares more than it may cost is refused from its header (its size is in
// the message), without a TIFF of the declared size being written. The size
// query answers from the header alone.
TEST(ConverterForms, TruncatedAndOversizedPicturesAreRefused) {
    Folder dir;
    const std::string png = dir / "p.png", whole = dir / "whole.jpg";
    Bytes px(256 * 256);
    // The second term sets the rows apart: 256 * 7 is a multiple of 256, so without it every row
    // would be the same. The first pixel of row 1 is 1792 + 13, stored as 13.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i * 7 + i / 256 * 13);
    write_png(png, 256, 256, 1, px);
    ASSERT_EQ(convert({"-s", "format", "jpeg", "-s", "formatOptions", "90", png, "--out", whole}).exit_status, 0);
    const Bytes jpeg = picture_test::read_file(whole);
    // Both files go, so that the final count of two covers only cut.jpg and huge.jpg.
    std::filesystem::remove(png);
    std::filesystem::remove(whole);
    const std::string cut = dir / "cut.jpg", huge = dir / "huge.jpg", out = dir / "out.tiff";
    picture_test::write_file(cut, Bytes(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(jpeg.size() / 2)));
    Bytes declared = jpeg;
    // FF C0 starts a baseline frame header: two marker bytes, two of length, one of precision,
    // then height at i + 5 and width at i + 7, high byte first. The last byte written is i + 8,
    // which the loop bound keeps inside the data. FF DC is 255 * 256 + 220 = 65500.
    for (std::size_t i = 0; i + 9 < declared.size(); ++i)
        if (declared[i] == 0xFF && declared[i + 1] == 0xC0) {
            for (std::size_t k : {i + 5, i + 7}) declared[k] = 0xFF, declared[k + 1] = 0xDC;  // 65500
            break;
        }
    // This file is cut short as well, yet the expected error is about its size, so the size must
    // be checked before the picture data runs out. 65500 x 65500 is about 4290 megapixels.
    picture_test::write_file(huge, Bytes(declared.begin(), declared.begin() + std::ptrdiff_t(declared.size() / 2)));
    struct Case {
        std::string input;
        std::string error;
    };
    const Case cases[] = {
        {cut, "Error: JPEG: Premature end of JPEG file\n"},
        {huge, "Error: picture of 65500 x 65500 pixels is beyond the 1000 megapixels read here\n"},
    };
    for (const Case& c : cases) {
        const auto r = convert({"-s", "format", "tiff", c.input, "--out", out});
        EXPECT_EQ(r.exit_status, 1) << c.input;
        EXPECT_EQ(r.err, c.error);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    const auto size = convert({"-g", "pixelWidth", "-g", "pixelHeight", huge});
    EXPECT_EQ(size.exit_status, 0) << size.err;
    EXPECT_EQ(size.out, huge + "\n  pixelWidth: 65500\n  pixelHeight: 65500\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 2);
}
