/*
 * Tests a picture loader: which reader takes a file, what the grey result holds, and which exact
 * message a failure gives. The tests write their inputs into scratch folders with small encoders
 * that use fixed seeds, so the same arguments give the same bytes, then load them and compare
 * route, size, samples or error text. The embedded JPEG search is held against a slow reference
 * walk. Tests on the Converter fixture run with TMPDIR pointed at a private folder, which must be
 * empty again when each test ends.
 */
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <random>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "picture/fits.hpp"
#include "picture/image.hpp"
#include "picture_fixtures.hpp"

using namespace picture_test;
namespace image = sorvenna::image;

namespace {

// Encodes seeded noise as an RGB JPEG. Noise compresses badly, so a large picture at high quality
// gives a long file, and equal arguments give equal bytes, which the search test relies on.
Bytes make_jpeg(int w, int h, int quality, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px(std::size_t(w) * h * 3);
    for (auto& p : px) p = std::uint8_t(rng());
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer and may replace it as the output grows, so buf and size are
    // final only after jpeg_finish_compress. The buffer belongs to the caller:
    // jpeg_destroy_compress does not release it, hence the copy and then std::free.
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = px.data() + std::size_t(c.next_scanline) * w * 3;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    Bytes out(buf, buf + size);
    jpeg_destroy_compress(&c);
    std::free(buf);
    return out;
}

// A PNG of the given depth and colour, with its samples returned.
std::vector<double> write_png(const std::string& path, int w, int h, int depth, int color) {
    // Colours other than RGB and RGBA count as one channel, so the helper fits plain grey, RGB and
    // RGBA at depth 8 or 16.
    const int channels = color == PNG_COLOR_TYPE_RGB ? 3 : color == PNG_COLOR_TYPE_RGBA ? 4 : 1;
    std::mt19937 rng(3);
    std::vector<std::vector<std::uint8_t>> rows(h, std::vector<std::uint8_t>(std::size_t(w) * channels * depth / 8));
    std::vector<double> luma(std::size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double sum = 0;
            for (int c = 0; c < channels; ++c) {
                std::uint32_t v = depth == 16 ? rng() & 0xFFFF : rng() & 0xFF;
                // Byte offset of sample c in the row: at depth 16 in RGB, x = 2 and c = 1 give (2
                // * 3 + 1) * 16 / 8 = 14.
                auto* p = rows[y].data() + (std::size_t(x) * channels + c) * depth / 8;
                // PNG stores 16-bit samples with the high byte first, whatever the machine's own
                // order.
                if (depth == 16) p[0] = std::uint8_t(v >> 8), p[1] = std::uint8_t(v);
                else p[0] = std::uint8_t(v);
                // Alpha is written to the file but left out of the sum, so the expected grey is
                // the plain mean of the colour channels.
                if (c < std::min(channels, 3)) sum += v;
            }
            luma[std::size_t(y) * w + x] = sum / std::min(channels, 3);
        }
    FILE* f = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, depth, color, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (auto& r : rows) png_write_row(png, r.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return luma;
}

// Redirects TMPDIR for one test at a time, so that temporary files left behind by a conversion can
// be noticed and fail that test.
class Converter : public ::testing::Test {
protected:
    void SetUp() override {
        use_built_converter();
        // Copied into a string because a later setenv may invalidate the pointer that getenv
        // returned.
        old_tmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        ::setenv("TMPDIR", tmp_.path.c_str(), 1);
    }
    // Googletest runs this even after a fatal assertion in the test body, so the redirected TMPDIR
    // does not leak into later tests.
    void TearDown() override {
        // Every conversion leaves its private folder behind it removed.
        EXPECT_TRUE(fs::is_empty(tmp_.path));
        if (old_tmp_.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", old_tmp_.c_str(), 1);
    }
    Folder tmp_;
    // Inputs go here and not into tmp_, since a test's own files there would fail the emptiness
    // check.
    Folder dir_;
    std::string old_tmp_;
};

}  // namespace

TEST(ImageLoader, SniffingAndSmallFiles) {
    Folder dir;
    // Seven bytes that begin like a FITS header: the size check answers before the content is
    // judged.
    write_file(dir / "seven.fits", std::string("SIMPLE "));
    auto r = image::load_image(dir / "seven.fits");
    // A fatal assertion leaves the test at once, so error() is read only on a result that holds
    // one. The tests below keep to this order.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir / "seven.fits" + ": file too small");
    r = image::load_image(dir / "missing.png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir / "missing.png" + ": No such file or directory");
    // FITS by content whatever the name; a TIFF goes to the own decoder.
    write_file(dir / "pic.jpg", make_fits(8, 1, 1, {42}));
    r = image::load_image(dir / "pic.jpg");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->route, "FITS");
    write_file(dir / "pic.tif", simple_tiff(2, 1, 1, 8, {5, 6}));
    r = image::load_image(dir / "pic.tif");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->route, "TIFF");
    EXPECT_EQ(r->data, (std::vector<float>{5, 6}));
}

TEST(ImageLoader, EmptyAndDamagedFilesOfEveryKind) {
    Folder dir;
    // Zero-length files never reach a reader or a converter.
    for (const char* name : {"a.fits", "a.xisf", "a.tif", "a.jpg", "a.png", "a.nef", "noext"}) {
        write_file(dir / name, std::string());
        auto r = image::load_image(dir / name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), dir / name + ": file too small");
    }
    // Garbled headers and absurd sizes in FITS and XISF are one message each.
    Bytes fits = make_fits(16, 2, 2, {1, 2, 3, 4});
    // Header cards are 80 bytes each, so this overwrites the fourth card and the next line the
    // fifth. The header then declares about 10^12 pixels over data for four. That is also beyond
    // the pixel cap, yet the expected message is about truncation, so the data length is checked
    // first.
    std::memcpy(fits.data() + 3 * 80, fits_card("NAXIS1", "999999").data(), 80);
    std::memcpy(fits.data() + 4 * 80, fits_card("NAXIS2", "999999").data(), 80);
    write_file(dir / "huge.fits", fits);
    auto r = image::load_image(dir / "huge.fits");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir / "huge.fits" + ": truncated pixel data");
    // The declared length agrees with the geometry, 1000000 * 1000000 * 3 samples of 8 bytes =
    // 24000000000000, so only the comparison with the real file size can refuse it.
    write_file(dir / "huge.xisf", make_xisf("geometry=\"1000000:1000000:3\" sampleFormat=\"Float64\" "
                                            "location=\"attachment:4096:24000000000000\"", Bytes(8, 0)));
    r = image::load_image(dir / "huge.xisf");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir / "huge.xisf" + ": attachment block out of bounds");
}

TEST(ImageLoader, Extensions) {
    // The case is kept here, while is_camera_raw_extension matches lower case only, so a caller
    // has to lower the extension before asking.
    EXPECT_EQ(image::extension_of("/a/b/photo.NEF"), "NEF");
    EXPECT_EQ(image::extension_of("/a.b/photo"), "");
    EXPECT_EQ(image::extension_of(".bashrc"), "");
    EXPECT_EQ(image::extension_of("x/.."), "");
    EXPECT_EQ(image::extension_of("a.tar.gz"), "gz");
    EXPECT_TRUE(image::is_camera_raw_extension("cr2"));
    EXPECT_TRUE(image::is_camera_raw_extension("3fr"));
    EXPECT_FALSE(image::is_camera_raw_extension("CR2"));
    EXPECT_FALSE(image::is_camera_raw_extension("tif"));
}

TEST(ImageLoader, EmbeddedJpegSearch) {
    Bytes a = make_jpeg(16, 16, 90, 1), b = make_jpeg(16, 16, 90, 1);
    Bytes file;
    file.reserve(3 * a.size());
    // The false start is FF D8 FF 00. Read as a segment, its length comes from the next JPEG's
    // first two bytes, FF D8 = 65496, which leads far past the end of this small file. The search
    // must drop it and still find the JPEG right behind it.
    for (int v : {0x52, 0x41, 0x57, 0xFF, 0xD8, 0xFF, 0x00}) file.push_back(std::uint8_t(v));  // "RAW", then a false start
    file.insert(file.end(), a.begin(), a.end());
    for (std::uint8_t v : {1, 2, 3}) file.push_back(v);
    const std::size_t second = file.size();
    file.insert(file.end(), b.begin(), b.end());  // same length, last in the file
    auto found = image::largest_embedded_jpeg_in(file, 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, a);
    EXPECT_EQ(found->size(), file.size() - second);
    // The second argument is a minimum length: one byte more than either JPEG has leaves no
    // candidate.
    EXPECT_FALSE(image::largest_embedded_jpeg_in(file, a.size() + 1));
    Bytes cut(a.begin(), a.end() - 2);  // no end marker after the scan
    EXPECT_FALSE(image::largest_embedded_jpeg_in(cut, 0));
}

// The scan as its rule reads, walking every start afresh: the reference the
// scan that remembers dead positions must agree with.
std::optional<Bytes> naive_largest_jpeg(const Bytes& b) {
    const std::size_t n = b.size();
    std::size_t best_start = 0, best_len = 0, p = 0;
    while (p + 3 <= n) {
        if (!(b[p] == 0xFF && b[p + 1] == 0xD8 && b[p + 2] == 0xFF)) {
            ++p;
            continue;
        }
        // q starts on the FF that follows the start marker, which is the first byte of the next
        // marker.
        std::size_t q = p + 2, end = 0;
        // The bound keeps b[q + 3] in range, as the segment branch reads two length bytes after
        // the marker.
        while (q + 3 < n && b[q] == 0xFF) {
            const std::uint8_t m = b[q + 1];
            // These markers stand alone with no length field, so the walk steps over just their
            // two bytes.
            if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
                q += 2;
            } else if (m == 0xD9) {
                end = q + 2;
                break;
            } else if (m == 0xDA) {
                // After a scan header the data has no segment lengths to follow, so the first FF
                // D9 is taken as the end. Compressed data cannot contain that pair by chance,
                // because JPEG puts a 00 after each FF data byte.
                for (std::size_t s = q + 2; s + 1 < n; ++s)
                    if (b[s] == 0xFF && b[s + 1] == 0xD9) {
                        end = s + 2;
                        break;
                    }
                // Leaves the marker walk whether or not an end was found; the break inside the
                // loop above leaves only that loop.
                break;
            } else {
                // The big-endian length counts its own two bytes but not the marker: FF E1 00 04
                // moves q by 2 + 4 = 6. Even a length of zero moves it by 2, so the walk comes to
                // an end.
                q += 2 + ((std::size_t(b[q + 2]) << 8) | b[q + 3]);
            }
        }
        if (end == 0) {
            ++p;
            continue;
        }
        // The strict comparison keeps the earlier of two JPEGs of equal length.
        if (end - p > best_len) best_len = end - p, best_start = p;
        // Goes on behind the complete JPEG, so a thumbnail nested inside it is not a candidate of
        // its own.
        p = end;
    }
    if (best_len == 0) return std::nullopt;
    return Bytes(b.begin() + std::ptrdiff_t(best_start), b.begin() + std::ptrdiff_t(best_start + best_len));
}

// Files built to cost a pass per byte (JPEG starts whose scans end nowhere,
// chains of segments that run off the end, starts inside other JPEGs' data)
// give what the plain walk of every start gives.
TEST(ImageLoader, EmbeddedJpegSearchThroughHostileStarts) {
    const Bytes a = make_jpeg(16, 16, 90, 1);
    auto repeat = [](std::initializer_list<int> unit, std::size_t times) {
        Bytes out;
        for (std::size_t i = 0; i < times; ++i)
            for (int v : unit) out.push_back(std::uint8_t(v));
        return out;
    };
    // In the second unit the walk from a start passes two segments of length 2 and lands on the
    // next unit's FF D8. That is read as a segment whose length is FF E1 = 65505, which runs off
    // the 10,000 bytes. Each start dies this way, and a plain search pays for each of them anew.
    const std::vector<Bytes> prefixes = {
        repeat({0xFF, 0xD8, 0xFF, 0xDA}, 2000),
        repeat({0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02, 0xFF, 0xE1, 0x00, 0x02}, 1000),
        repeat({0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x06, 0xFF, 0xD8, 0xFF, 0x01}, 1000),
        repeat({0xFF, 0xD8, 0xFF, 0xD0, 0xFF, 0xE1, 0x00, 0x04, 0xFF, 0xD8}, 1000),
    };
    for (std::size_t k = 0; k < prefixes.size(); ++k) {
        for (bool with_jpeg : {false, true}) {
            Bytes file = prefixes[k];
            // Behind the first prefix this supplies the end marker its scans lacked, so the
            // expected match begins at byte 0 and takes in the whole prefix.
            if (with_jpeg) file.insert(file.end(), a.begin(), a.end());
            EXPECT_EQ(image::largest_embedded_jpeg_in(file, 0), naive_largest_jpeg(file))
                << "prefix " << k << (with_jpeg ? " with a JPEG after it" : "");
        }
    }
}

// What a picture may cost: the pixel cap whatever the machine, and the
// memory room; the messages name the declared size.
TEST(PictureCost, PixelCapAndMemoryRoom) {
    struct Case {
        std::uint64_t w, h, bytes_per_pixel;
        std::optional<std::uint64_t> room;
        const char* error;  // nullptr: accepted
    };
    // 6000 * 4000 * 16 bytes = 384,000,000, shown as 0.4 GB, and 100 MiB of room as 0.1 GB. 40000
    // * 25000 is exactly 10^9 pixels and still accepted; one more row is not. The product 2^40 *
    // 2^40 would wrap to 0 in 64 bits, so the check must not rely on a plain multiplication.
    // Without a room value only the pixel cap applies.
    const Case cases[] = {
        {6000, 4000, 16, std::uint64_t(1) << 30, nullptr},
        {6000, 4000, 16, std::nullopt, nullptr},
        {6000, 4000, 16, std::uint64_t(100) << 20,
         "picture of 6000 x 4000 pixels needs 0.4 GB of memory, more than the 0.1 GB this process can use"},
        {40000, 25000, 1, std::nullopt, nullptr},
        {40000, 25001, 1, std::nullopt, "picture of 40000 x 25001 pixels is beyond the 1000 megapixels read here"},
        {1ull << 40, 1ull << 40, 1, std::nullopt,
         "picture of 1099511627776 x 1099511627776 pixels is beyond the 1000 megapixels read here"},
    };
    for (const Case& c : cases) {
        const auto r = image::check_picture_cost(c.w, c.h, c.bytes_per_pixel, c.room);
        if (!c.error) {
            EXPECT_TRUE(r) << c.w << " x " << c.h << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.w << " x " << c.h;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// A FITS file whose data unit is all there (a sparse file) but declares a
// picture beyond the cap or the room is refused by the loader with the path
// and the declared size, before its plane is made.
TEST(PictureCost, SparseFitsRefusedByTheLoader) {
    Folder dir;
    auto sparse = [&](const std::string& name, std::uint64_t w, std::uint64_t h) {
        std::string header;
        // FITS cards are 80 columns wide with the value right-aligned to column 30: ten characters
        // of keyword and "= ", then twenty for the number.
        for (std::string c : {std::string("SIMPLE  =                    T"), std::string("BITPIX  =                    8"),
                              std::string("NAXIS   =                    2"), fmt::format("NAXIS1  = {:>20}", w),
                              fmt::format("NAXIS2  = {:>20}", h), std::string("END")}) {
            c.resize(80, ' ');
            header += c;
        }
        // The header is padded with blanks to a full FITS block of 2880 bytes, where the data
        // begins.
        header.resize(2880, ' ');
        const std::string path = dir / name;
        write_file(path, header);
        // Grows the file without writing the pixels. At BITPIX 8 a pixel is one byte, so w * h
        // bytes make the data unit complete and the truncation check cannot answer in place of the
        // cost check.
        std::filesystem::resize_file(path, 2880 + w * h);
        return path;
    };
    const std::string huge = sparse("huge.fits", 1'000'000, 1'000'000);
    auto r = image::load_image(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), huge + ": picture of 1000000 x 1000000 pixels is beyond the 1000 megapixels read here");
    const std::string big = sparse("big.fits", 20000, 20000);
    // 4 * 10^8 pixels are under the cap, so memory decides: at 16 bytes each they need 6.4 GB
    // against 2^30 bytes, shown as 1.1 GB. Passing the room in makes the outcome independent of
    // the machine's memory.
    r = sorvenna::fits::read_image(big, std::uint64_t(1) << 30);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), big + ": picture of 20000 x 20000 pixels needs 6.4 GB of memory, more than the 1.1 GB this "
                               "process can use");
}

TEST_F(Converter, PngAndJpegThroughTheConverter) {
    // 8-bit RGB and 16-bit grey PNG: exact samples.
    auto luma8 = write_png(dir_ / "rgb.png", 21, 13, 8, PNG_COLOR_TYPE_RGB);
    auto r = image::load_image(dir_ / "rgb.png");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->route, "sorvenna-convert");
    ASSERT_EQ(r->width, 21u);
    ASSERT_EQ(r->height, 13u);
    for (std::size_t i = 0; i < luma8.size(); ++i) ASSERT_EQ(r->data[i], float(luma8[i])) << i;
    auto luma16 = write_png(dir_ / "grey16.png", 9, 5, 16, PNG_COLOR_TYPE_GRAY);
    r = image::load_image(dir_ / "grey16.png");
    ASSERT_TRUE(r) << r.error();
    for (std::size_t i = 0; i < luma16.size(); ++i) ASSERT_EQ(r->data[i], float(luma16[i])) << i;
    auto alpha = write_png(dir_ / "rgba.png", 4, 4, 8, PNG_COLOR_TYPE_RGBA);
    r = image::load_image(dir_ / "rgba.png");
    ASSERT_TRUE(r) << r.error();
    for (std::size_t i = 0; i < alpha.size(); ++i) ASSERT_EQ(r->data[i], float(alpha[i])) << i;

    // JPEG is lossy, so only the size is compared, not the samples.
    write_file(dir_ / "pic.jpg", make_jpeg(40, 24, 95, 5));
    r = image::load_image(dir_ / "pic.jpg");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->width, 40u);
    EXPECT_EQ(r->height, 24u);
}

TEST_F(Converter, RelativePathsAndSamples) {
    write_png(dir_ / "-n.png", 3, 2, 8, PNG_COLOR_TYPE_GRAY);
    auto cwd = fs::current_path();
    fs::current_path(dir_.path);
    auto r = image::load_image("-n.png");  // never read as an option
    // Restored before the assertions, because a failing one returns and would leave later tests in
    // this folder.
    fs::current_path(cwd);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->width, 3u);
    // One of the real pictures shipped with the repository.
    r = image::load_image(std::string(LOOMSTEAD_DATA_DIR) + "/samples/m42.png");
    ASSERT_TRUE(r) << r.error();
    EXPECT_GT(r->width, 100u);
    EXPECT_GT(r->height, 100u);
}

TEST_F(Converter, TiffsTheOwnDecoderRefuses) {
    // Planar RGB written by libtiff: the own decoder refuses, the converter reads it.
    TIFFSetWarningHandler(nullptr);
    const std::string path = dir_ / "planar.tif";
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 3);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
    // Both rows share one strip, so each colour plane is stored as a single strip.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
    for (std::uint16_t s = 0; s < 3; ++s) {
        std::uint8_t plane[6];
        for (int i = 0; i < 6; ++i) plane[i] = std::uint8_t(10 * (s + 1) + i);
        for (int y = 0; y < 2; ++y) TIFFWriteScanline(t, plane + 3 * y, y, s);
    }
    // Closing writes out the directory and pending data, so it has to come before the load.
    TIFFClose(t);
    auto r = image::load_image(path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->route, "TIFF via sorvenna-convert");
    // Pixel i holds 10 + i, 20 + i and 30 + i, with mean 20 + i. Planes wrongly read as
    // interleaved samples would give (10 + 11 + 12) / 3 = 11 for the first pixel instead of 20.
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(r->data[i], float((10 + 20 + 30 + 3 * i) / 3.0));

    // A TIFF nobody can read reports the own decoder's message.
    write_file(dir_ / "bad.tif", Bytes{'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0});
    // The version number 43 after the byte order mark means BigTIFF; a classic TIFF has 42 there.
    r = image::load_image(dir_ / "bad.tif");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir_ / "bad.tif" + ": BigTIFF not supported");

    // A readable TIFF named like a camera raw file goes to the converters.
    write_file(dir_ / "IMG_0001.CR2", simple_tiff(2, 1, 1, 8, {5, 6}));
    r = image::load_image(dir_ / "IMG_0001.CR2");
    ASSERT_TRUE(r) << r.error();
    // The own decoder could read these bytes, so the name alone sends the file the other way; the
    // samples must come out the same.
    EXPECT_NE(r->route, "TIFF");
    EXPECT_EQ(r->data, (std::vector<float>{5, 6}));
}

TEST_F(Converter, RawContainerWithEmbeddedJpeg) {
    Bytes jpeg = make_jpeg(400, 320, 100, 9);
    // A guard on the test's own input: the picture must be this large for the embedded JPEG route
    // to be tried as intended.
    ASSERT_GE(jpeg.size(), 200'000u);
    Bytes raw = {'F', 'A', 'K', 'E', 'R', 'A', 'W', '1'};
    // Neither this filler nor the 0xAA tail contains FF, so the JPEG is the only possible start,
    // and it neither begins nor ends the file.
    raw.resize(4096, 0x55);
    raw.insert(raw.end(), jpeg.begin(), jpeg.end());
    raw.resize(raw.size() + 1000, 0xAA);
    write_file(dir_ / "shot.nef", raw);
    auto r = image::load_image(dir_ / "shot.nef");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->route, "embedded JPEG via sorvenna-convert");
    EXPECT_EQ(r->width, 400u);
    EXPECT_EQ(r->height, 320u);
}

TEST_F(Converter, NothingConvertsIt) {
    // A small preview only: every step fails; the converter's text is quoted.
    Bytes raw = {'F', 'A', 'K', 'E'};
    Bytes small = make_jpeg(16, 16, 50, 2);
    raw.insert(raw.end(), small.begin(), small.end());
    write_file(dir_ / "odd.orf", raw);
    auto r = image::load_image(dir_ / "odd.orf");
    ASSERT_FALSE(r);
    // Only the beginning is compared, as the rest quotes the converter's own wording.
    EXPECT_TRUE(r.error().starts_with(dir_ / "odd.orf" + ": not FITS/XISF/TIFF; sorvenna-convert could not convert it (Error: "))
        << r.error();
    EXPECT_NE(r.error().find("no dcraw_emu fallback succeeded (apt install libraw-bin"), std::string::npos);
    // dcraw_emu on its own names its failure.
    auto d = image::decode_raw_with_dcraw(dir_ / "odd.orf");
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().starts_with("dcraw_emu")) << d.error();
}

TEST_F(Converter, UnreadableEmbeddedJpegEndsTheChain) {
    // A complete-looking JPEG of 250,000 bytes that no decoder accepts: its
    // conversion fails and is not searched for a JPEG again.
    Bytes fake = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xDA};
    fake.resize(250'000, 0x11);
    fake.push_back(0xFF);
    fake.push_back(0xD9);
    Bytes raw = {'F', 'A', 'K', 'E'};
    raw.insert(raw.end(), fake.begin(), fake.end());
    write_file(dir_ / "x.raf", raw);
    // Makes sure the search does find the fake, so the failure below comes from converting it and
    // not from missing it.
    ASSERT_TRUE(image::largest_embedded_jpeg(dir_ / "x.raf"));
    auto r = image::load_image(dir_ / "x.raf");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(dir_ / "x.raf" + ": not FITS/XISF/TIFF; sorvenna-convert could not convert it ("))
        << r.error();
}

TEST_F(Converter, MissingConverter) {
    const char* old = std::getenv("SORVENNA_CONVERTER");
    // A copy is needed, since the setenv below may invalidate the pointer from getenv.
    std::string keep = old ? old : "";
    ::setenv("SORVENNA_CONVERTER", "/nonexistent/sorvenna-convert", 1);
    write_file(dir_ / "x.jpg", make_jpeg(8, 8, 50, 1));
    auto r = image::load_image(dir_ / "x.jpg");
    // The variable is put back before the first assertion, because a failing one would return and
    // leave later tests without a converter.
    if (keep.empty()) ::unsetenv("SORVENNA_CONVERTER");
    else ::setenv("SORVENNA_CONVERTER", keep.c_str(), 1);
    ASSERT_FALSE(r);
    // The message names the converter and not the picture, as it is the program that could not be
    // found.
    EXPECT_EQ(r.error(), "sorvenna-convert: No such file or directory");
}
