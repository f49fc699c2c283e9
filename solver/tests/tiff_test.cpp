/*
 * Checks the TIFF decoder in sorvenna::tiff in two ways. A seeded matrix of formats is written by
 * libtiff, read back by libtiff as doubles and compared with the decoder's luminance and colour
 * bytes, so libtiff judges both samples and layout. The other tests build small files in memory
 * with TiffBuilder or simple_tiff to pin down conversions, exact error texts, size limits and the
 * separate decompressors. Errors that come through decode start with the name passed as its second
 * argument. The matrix draws from one generator throughout, so adding or moving a case changes the
 * samples of the later ones.
 */
#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <cmath>
#include <random>

#include "picture_fixtures.hpp"
#include "picture/tiff.hpp"

using namespace picture_test;
namespace st = sorvenna::tiff;

namespace {

// One cell of the format matrix. spp is samples per pixel; predictor 1 means none and 2 means
// horizontal differencing. is_float needs bits to be 32, because the writer draws a four-byte
// float and would store only part of it at a smaller size.
struct Case {
    bool big;
    bool tiled;
    std::uint16_t compression;
    std::uint16_t predictor;
    std::uint16_t bits;
    bool is_float;
    std::uint16_t spp;
};

// Feeds SCOPED_TRACE, so a failed assertion names its format, for example "BE tiles comp=5 pred=2
// bits=16 spp=3".
std::string describe(const Case& c) {
    return fmt::format("{} {} comp={} pred={} bits={}{} spp={}", c.big ? "BE" : "LE", c.tiled ? "tiles" : "strips",
                       c.compression, c.predictor, c.bits, c.is_float ? "f" : "", c.spp);
}

// Writes a picture with libtiff, the reference encoder, from random samples.
void write_reference(const std::string& path, const Case& c, std::uint32_t w, std::uint32_t h, std::mt19937& rng) {
    // The letter after w fixes the byte order of the file, b for big-endian and l for
    // little-endian, whatever the host uses. A fatal assertion in here leaves only this helper;
    // the calling test goes on.
    TIFF* t = TIFFOpen(path.c_str(), c.big ? "wb" : "wl");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, c.is_float ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    // MINISBLACK accounts for one sample per pixel, so the second one has to be declared as an
    // extra sample.
    if (c.spp == 2) {
        std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
    // Must follow the compression tag: libtiff knows the predictor tag only once a codec that uses
    // it has been selected.
    if (c.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, c.predictor);
    const std::size_t bps = c.bits / 8;
    // Draws one sample and stores it at byte offset at. The value sits in 32 bits and its first
    // bps bytes are copied, which are the low ones on a little-endian host.
    auto sample = [&](Bytes& buf, std::size_t at) {
        std::uint32_t v;
        if (c.is_float) {
            // The range passes 1 on purpose: 1.2 x 255 = 306 has to be clamped to 255, while the
            // mean of a pixel stays below the 1.5 that would switch the scaling off.
            float f = std::uniform_real_distribution<float>(0.0f, 1.2f)(rng);
            std::memcpy(&v, &f, 4);
        } else if (c.bits == 8) {
            v = rng() & 0xFF;
        } else if (c.bits == 16) {
            v = rng() & 0xFFFF;
        } else {
            v = rng();
        }
        std::memcpy(buf.data() + at, &v, bps);  // native order; libtiff swaps
    };
    if (c.tiled) {
        // On the 37 x 23 picture of the matrix this gives three columns and two rows, six tiles.
        // Each is filled whole, with random samples beyond the right and bottom edges too, so a
        // decoder that clipped wrongly would pick those up.
        const std::uint32_t tw = 16, tl = 16;
        TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
        TIFFSetField(t, TIFFTAG_TILELENGTH, tl);
        Bytes buf(std::size_t(tw) * tl * c.spp * bps);
        const std::uint32_t tiles = TIFFNumberOfTiles(t);
        for (std::uint32_t k = 0; k < tiles; ++k) {
            for (std::size_t i = 0; i < buf.size(); i += bps) sample(buf, i);
            ASSERT_GE(TIFFWriteEncodedTile(t, k, buf.data(), tmsize_t(buf.size())), 0);
        }
    } else {
        // Five does not divide the height of 23, so the strips hold 5, 5, 5, 5 and 3 rows.
        const std::uint32_t rps = 5;
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
        for (std::uint32_t s = 0, row = 0; row < h; ++s, row += rps) {
            // The last strip is written with only the rows that are left; a full-size buffer would
            // describe rows the picture lacks.
            std::uint32_t rows = std::min(rps, h - row);
            Bytes buf(std::size_t(rows) * w * c.spp * bps);
            for (std::size_t i = 0; i < buf.size(); i += bps) sample(buf, i);
            ASSERT_GE(TIFFWriteEncodedStrip(t, s, buf.data(), tmsize_t(buf.size())), 0);
        }
    }
    TIFFClose(t);
}

// What libtiff reads: the samples of every pixel, as doubles.
std::vector<double> read_reference(const std::string& path, const Case& c, std::uint32_t w, std::uint32_t h) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    // Not fatal, since gtest's fatal assertions need a function that returns void.
    EXPECT_NE(t, nullptr);
    std::vector<double> px(std::size_t(w) * h * c.spp);
    const std::size_t bps = c.bits / 8;
    // Turns one sample, already in native order after libtiff's read, into a double, which holds
    // every 8-, 16- and 32-bit integer and every float exactly. No rounding enters before the
    // test's own arithmetic.
    auto value = [&](const std::uint8_t* p) -> double {
        if (c.bits == 8) return *p;
        if (c.bits == 16) {
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        if (c.is_float) {
            float f;
            std::memcpy(&f, &v, 4);
            return f;
        }
        return v;
    };
    if (c.tiled) {
        std::uint32_t tw = 0, tl = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &tl);
        Bytes buf(TIFFTileSize(t));
        for (std::uint32_t y0 = 0; y0 < h; y0 += tl)
            for (std::uint32_t x0 = 0; x0 < w; x0 += tw) {
                TIFFReadTile(t, buf.data(), x0, y0, 0, 0);
                // Rows and columns stop at the picture's edge, but the source offset still steps
                // by the full tile width tw, because an edge tile is stored with its padding.
                for (std::uint32_t y = y0; y < std::min(h, y0 + tl); ++y)
                    for (std::uint32_t x = x0; x < std::min(w, x0 + tw); ++x)
                        for (std::uint32_t s = 0; s < c.spp; ++s)
                            px[(std::size_t(y) * w + x) * c.spp + s] =
                                value(buf.data() + ((std::size_t(y - y0) * tw + (x - x0)) * c.spp + s) * bps);
            }
    } else {
        Bytes line(TIFFScanlineSize(t));
        // Rows are read in ascending order, as libtiff needs for compressed strips, where a row
        // can be reached only by decoding those before it.
        for (std::uint32_t y = 0; y < h; ++y) {
            TIFFReadScanline(t, line.data(), y, 0);
            for (std::size_t i = 0; i < std::size_t(w) * c.spp; ++i)
                px[std::size_t(y) * w * c.spp + i] = value(line.data() + i * bps);
        }
    }
    TIFFClose(t);
    return px;
}

// Rounds halves away from zero, then clamps: 127.5 gives 128 and 306 gives 255. The decoder has to
// match this to the byte.
std::uint8_t ref_byte(double v) { return std::uint8_t(std::fmin(255.0, std::fmax(0.0, std::round(v)))); }

}  // namespace

TEST(TiffDecoder, MatrixMatchesLibtiff) {
    // This handler is global to libtiff, so the warnings stay off for later tests in the same
    // process.
    TIFFSetWarningHandler(nullptr);
    Folder dir;
    // The fixed seed gives the same samples in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Neither side is a multiple of the tile size 16 or the strip height 5, so partial tiles and a
    // short last strip occur in every layout.
    const std::uint32_t w = 37, h = 23;
    int n = 0;
    for (bool big : {false, true})
        for (bool tiled : {false, true})
            for (std::uint16_t comp : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_PACKBITS})
                for (std::uint16_t pred : {1, 2})
                    for (auto [bits, fl] : {std::pair{8, false}, {16, false}, {32, false}, {32, true}})
                        for (std::uint16_t spp : {1, 2, 3}) {
                            // Predictor 2 is tried only with LZW and Deflate at 8 and 16 bits. The
                            // decoder refuses it for 32-bit samples, which the Predictor test
                            // checks.
                            if (pred == 2 && (comp == COMPRESSION_NONE || comp == COMPRESSION_PACKBITS || bits == 32))
                                continue;
                            Case c{big, tiled, comp, pred, std::uint16_t(bits), fl, spp};
                            SCOPED_TRACE(describe(c));
                            // n numbers the files, so no case overwrites another, and counts the
                            // cases for the check at the end.
                            std::string path = dir / fmt::format("m{}.tif", n++);
                            write_reference(path, c, w, h, rng);
                            auto ref = read_reference(path, c, w, h);
                            auto img = st::read_file(path);
                            ASSERT_TRUE(img) << img.error();
                            ASSERT_EQ(img->width, w);
                            ASSERT_EQ(img->height, h);
                            // Luminance is the plain mean of the first k samples. With two samples
                            // per pixel, k is 2, so the extra sample is averaged in as well.
                            const std::size_t k = std::min<std::size_t>(spp, 3);
                            float max_luma = 0;
                            for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
                                double sum = 0;
                                for (std::size_t s = 0; s < k; ++s) sum += ref[i * spp + s];
                                // Compared without tolerance: the decoder's mean has to round to
                                // the same float as a sum in double divided once.
                                ASSERT_EQ(img->luma[i], float(sum / double(k))) << "pixel " << i;
                                max_luma = std::max(max_luma, img->luma[i]);
                            }
                            ASSERT_EQ(img->rgb.has_value(), spp >= 3);
                            if (!img->rgb) continue;
                            // Brings the full range of each integer type to 255: 65535 / 257 = 255
                            // and 4294967295 / 16843009 = 255. Floats take one factor for the
                            // whole picture, chosen by its largest luminance, which is why
                            // max_luma is completed in the loop before this one.
                            const double scale = bits == 8 ? 1 : bits == 16 ? 1 / 257.0
                                                 : !fl ? 1 / 16843009.0 : (max_luma > 1.5f ? 1 : 255);
                            for (std::size_t i = 0; i < std::size_t(w) * h * 3; ++i)
                                ASSERT_EQ((*img->rgb)[i], ref_byte(ref[(i / 3) * spp + i % 3] * scale)) << "byte " << i;
                        }
    // Guards against a skip condition that drops too much. The loops give 60 formats for each byte
    // order and layout, 48 without a predictor and 12 with one, so 240 in all.
    EXPECT_GT(n, 100);
}

TEST(TiffDecoder, ColourConversions) {
    // 8-bit RGB: mean luminance, bytes as stored.
    auto img = st::decode(simple_tiff(2, 1, 3, 8, {10, 20, 30, 255, 0, 1}), "x");
    ASSERT_TRUE(img);
    EXPECT_FLOAT_EQ(img->luma[0], 20.0f);
    EXPECT_EQ(*img->rgb, (Bytes{10, 20, 30, 255, 0, 1}));
    // 16-bit RGB: 65535 gives 255, 128 gives 0.
    Bytes d16 = {0xFF, 0xFF, 128, 0, 0, 0};
    img = st::decode(simple_tiff(1, 1, 3, 16, d16), "x");
    ASSERT_TRUE(img);
    // 128 / 257 is 0.498, which rounds down to 0.
    EXPECT_EQ(*img->rgb, (Bytes{255, 0, 0}));
    // Luminance keeps the 16-bit scale of the file; only the colour copy is reduced to bytes.
    EXPECT_FLOAT_EQ(img->luma[0], (65535.0f + 128.0f) / 3.0f);
    // 16-bit grey: full range, no colour copy.
    img = st::decode(simple_tiff(1, 1, 1, 16, {0xFF, 0xFF}), "x");
    ASSERT_TRUE(img);
    EXPECT_EQ(img->luma[0], 65535.0f);
    EXPECT_FALSE(img->rgb);
}

TEST(TiffDecoder, FloatColourCopyScaledOncePerPicture) {
    // Copies the floats in host order, which agrees with the little-endian files built below only
    // on a little-endian host.
    auto floats = [](std::vector<float> v) {
        Bytes b(v.size() * 4);
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    };
    // Tag 339 with the value 3 for each channel marks the 32-bit samples as IEEE floats.
    std::vector<TiffBuilder::Entry> fmt3 = {{339, 3, {3, 3, 3}}};
    // Samples up to 1.2 (largest luminance below 1.5): the whole copy is x255,
    // so 1.01 stays bright instead of turning into byte 1.
    auto img = st::decode(simple_tiff(2, 1, 3, 32, floats({0.5f, 1.01f, 1.2f, 0.0f, 0.2f, 1.0f}), false, fmt3), "x");
    ASSERT_TRUE(img) << img.error();
    // 0.5 x 255 = 127.5 rounds up to 128, and 1.01 x 255 = 257.55 is clamped. The two luminances
    // are about 0.90 and 0.40.
    EXPECT_EQ(*img->rgb, (Bytes{128, 255, 255, 0, 51, 255}));
    // Samples that reach 200: the values are bytes already.
    img = st::decode(simple_tiff(1, 1, 3, 32, floats({200.0f, 1.5f, 0.4f}), false, fmt3), "x");
    ASSERT_TRUE(img);
    // The luminance is about 67.3, above 1.5, so the samples are only rounded: 1.5 gives 2 and 0.4
    // gives 0.
    EXPECT_EQ(*img->rgb, (Bytes{200, 2, 0}));
}

TEST(TiffDecoder, HeaderErrors) {
    struct Row {
        Bytes bytes;
        std::string message;
    };
    Bytes bigtiff = {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0};
    Bytes im = {'I', 'M', 42, 0, 8, 0, 0, 0};
    Bytes magic = {'I', 'I', 41, 0, 8, 0, 0, 0};
    // The first directory is said to start at byte 200 of an 8-byte file.
    Bytes bad_ifd = {'I', 'I', 42, 0, 200, 0, 0, 0};
    // The directory at byte 8 announces five entries, but the file ends two bytes into the first.
    Bytes bad_entry = {'I', 'I', 42, 0, 8, 0, 0, 0, 5, 0, 0, 1};
    // This file and the next three have no strip tags. Their expected messages therefore also fix
    // the order of the checks: compression, planar layout, sample size and dimensions are judged
    // before a lack of strip offsets is reported.
    TiffBuilder jpeg;
    jpeg.longs(256, {4});
    jpeg.longs(257, {4});
    jpeg.shorts(259, {7});
    TiffBuilder planar;
    planar.longs(256, {4});
    planar.longs(257, {4});
    planar.shorts(284, {2});
    TiffBuilder bits12;
    bits12.longs(256, {4});
    bits12.longs(257, {4});
    bits12.shorts(258, {12});
    TiffBuilder dims;
    // One more than the largest side that gets past this check; the geometry tests below use
    // 1,000,000 and reach later errors.
    dims.longs(256, {1'000'001});
    dims.longs(257, {4});
    std::vector<Row> rows = {
        {{'I', 'I', 42}, "x: too small for TIFF"},
        {bigtiff, "x: BigTIFF not supported"},
        {im, "x: not a TIFF"},
        {magic, "x: bad TIFF magic"},
        {bad_ifd, "x: bad IFD"},
        {bad_entry, "x: bad IFD entry"},
        {jpeg.finish(), "x: compression 7 not supported (uncompressed, LZW, Deflate/ZIP, PackBits only)"},
        {planar.finish(), "x: planar TIFF not supported"},
        {bits12.finish(), "x: only 8/16/32-bit samples supported"},
        {dims.finish(), "x: bad dimensions"},
        {simple_tiff(2, 2, 0, 8, {1, 2, 3, 4}), "x: bad samples per pixel (0)"},
    };
    for (const auto& r : rows) {
        auto img = st::decode(r.bytes, "x");
        ASSERT_FALSE(img) << r.message;
        EXPECT_EQ(img.error(), r.message);
    }
}

TEST(TiffDecoder, StripLayoutErrors) {
    // Out of bounds, inconsistent lists, short strips.
    TiffBuilder oob;
    oob.longs(256, {2});
    oob.longs(257, {2});
    oob.longs(273, {4000});
    oob.longs(279, {4});
    auto r = st::decode(oob.finish(), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "x: strip out of bounds");

    TiffBuilder inconsistent;
    inconsistent.longs(256, {2});
    inconsistent.longs(257, {2});
    // Two offsets against one byte count.
    inconsistent.longs(273, {8, 9});
    inconsistent.longs(279, {4});
    r = st::decode(inconsistent.finish(), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "x: inconsistent strips");

    TiffBuilder none;
    none.longs(256, {2});
    none.longs(257, {2});
    r = st::decode(none.finish(), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "x: no strip offsets");

    // One strip of 4 x 4 bytes needs 16, and the file holds 10.
    r = st::decode(simple_tiff(4, 4, 1, 8, Bytes(10, 1)), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "x: strip 0 short: 10 < 16");
}

TEST(TiffDecoder, UncoveredRowsStayZero) {
    // RowsPerStrip 16, height 40, two strips: rows 32 to 39 stay 0.
    TiffBuilder t;
    std::uint32_t a = t.blob(Bytes(16 * 3, 7));
    std::uint32_t b = t.blob(Bytes(16 * 3, 9));
    // Tags 258, 259 and 277 are absent, and the data is then read as uncompressed, one 8-bit
    // sample per pixel: 16 rows of 3 pixels fill 48 bytes.
    t.longs(256, {3});
    t.longs(257, {40});
    t.longs(273, {a, b});
    t.longs(278, {16});
    t.longs(279, {48, 48});
    auto img = st::decode(t.finish(), "x");
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->luma[0], 7.0f);
    // The first pixel of row 16 starts the second strip, and the next index checked is the last
    // pixel of row 31, where it ends.
    EXPECT_EQ(img->luma[16 * 3], 9.0f);
    EXPECT_EQ(img->luma[31 * 3 + 2], 9.0f);
    for (std::size_t i = 32 * 3; i < 40 * 3; ++i) ASSERT_EQ(img->luma[i], 0.0f);
}

TEST(TiffDecoder, ImpossibleGeometryRefusedBeforeAllocating) {
    // A tiny file claiming 1,000,000 x 1,000,000 RGB 32-bit samples.
    TiffBuilder t;
    std::uint32_t a = t.blob(Bytes(64, 1));
    // The samples would take 12,000,000,000,000 bytes, against 64 bytes of Deflate data.
    t.longs(256, {1'000'000});
    t.longs(257, {1'000'000});
    t.shorts(258, {32, 32, 32});
    t.shorts(259, {8});
    t.shorts(277, {3});
    t.longs(273, {a});
    t.longs(279, {64});
    auto r = st::decode(t.finish(), "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("x: impossible geometry")) << r.error();

    // Tiles whose size product overflows.
    TiffBuilder tiles;
    std::uint32_t b = tiles.blob(Bytes(64, 1));
    tiles.longs(256, {4});
    tiles.longs(257, {4});
    tiles.shorts(258, {32});
    tiles.shorts(277, {8});
    // The product of the two sides just fits in 64 bits; the 32 bytes per pixel, eight samples of
    // four, push it over. The picture itself is only 4 x 4, so the tile size alone has to trigger
    // the refusal.
    tiles.longs(322, {0xFFFFFFF0u});
    tiles.longs(323, {0xFFFFFFF0u});
    tiles.longs(324, {b});
    tiles.longs(325, {64});
    r = st::decode(tiles.finish(), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "x: size overflow");

    // Strips whose row size is huge from SamplesPerPixel.
    TiffBuilder wide;
    std::uint32_t c = wide.blob(Bytes(64, 1));
    wide.longs(256, {1'000'000});
    wide.longs(257, {1'000'000});
    wide.shorts(258, {32});
    // Eight samples is the most the decoder accepts, so the sample count passes and the geometry
    // has to be what refuses the file, at 32,000,000 bytes per row.
    wide.shorts(277, {8});
    wide.longs(273, {c});
    wide.longs(279, {64});
    r = st::decode(wide.finish(), "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("x: impossible geometry")) << r.error();
}

// Strips that all point at one small Deflate stream claim, together, enough
// data for a huge picture: its cost is what refuses it, before any plane is
// allocated, with the declared size in the message.
TEST(TiffDecoder, PictureCostRefusedBeforeAllocating) {
    auto strips_of_one_stream = [](std::uint32_t w, std::uint32_t h, std::uint32_t rows, std::uint32_t n) {
        Bytes raw(std::size_t(w) * rows, 0), z(compressBound(uLong(raw.size())));
        // compress2 takes the buffer's capacity in zl and leaves the real length there, hence the
        // resize before the stream is stored.
        uLongf zl = uLongf(z.size());
        EXPECT_EQ(compress2(z.data(), &zl, raw.data(), uLong(raw.size()), 9), Z_OK);
        z.resize(zl);
        TiffBuilder t;
        const std::uint32_t at = t.blob(z);
        t.longs(256, {w});
        t.longs(257, {h});
        t.shorts(258, {8});
        t.shorts(259, {8});
        t.longs(278, {rows});
        t.longs(273, std::vector<std::uint32_t>(n, at));
        t.longs(279, std::vector<std::uint32_t>(n, std::uint32_t(z.size())));
        return t.finish();
    };
    // The 1000 strips of 100 rows cover the height exactly, so the layout is consistent. The bound
    // in the message counts the shared stream once; counted per strip it would be 10,127,520,000
    // bytes, enough for the 10,000,000,000 needed, and the file would pass.
    const Bytes bomb = strips_of_one_stream(100000, 100000, 100, 1000);
    EXPECT_LT(bomb.size(), 30000u);
    auto r = st::decode(bomb, "bomb.tif");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bomb.tif: impossible geometry: 100000 x 100000 x 1 samples of 8 bits, but the strips hold "
                         "at most 10127520 bytes");

    // Within the pixel cap, beyond the memory room it is given.
    const Bytes big = strips_of_one_stream(4000, 3000, 3000, 1);
    // The third argument is the memory allowance in bytes. The same file is refused with 100 MiB
    // and decoded with 1 GiB.
    r = st::decode(big, "big.tif", std::uint64_t(100) << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "big.tif: picture of 4000 x 3000 pixels needs 0.2 GB of memory, more than the 0.1 GB this "
                         "process can use");
    r = st::decode(big, "big.tif", std::uint64_t(1) << 30);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->luma.size(), 4000u * 3000u);
}

// What decoding costs is bounded before any decoding: samples that the
// readers drop cost as much as the others, and strips that share one stream
// hold no more than that stream.
TEST(TiffDecoder, DecodingCostRefusedBeforeDecoding) {
    // Deflate strips of one row each, every one its own copy of the same
    // stream, or (shared) all pointing at the first.
    auto strips = [](std::uint32_t w, std::uint32_t h, std::uint16_t spp, bool shared) {
        Bytes raw(std::size_t(w) * spp, 0), z(compressBound(uLong(raw.size())));
        uLongf zl = uLongf(z.size());
        EXPECT_EQ(compress2(z.data(), &zl, raw.data(), uLong(raw.size()), 9), Z_OK);
        z.resize(zl);
        TiffBuilder t;
        // Stores the stream once and points every strip at it; the loop below replaces all offsets
        // but the first when the strips are not to share.
        std::vector<std::uint32_t> at(h, t.blob(z));
        if (!shared)
            for (std::uint32_t k = 1; k < h; ++k) at[k] = t.blob(z);
        t.longs(256, {w});
        t.longs(257, {h});
        t.shorts(258, {8});
        t.shorts(259, {8});
        t.shorts(277, {spp});
        t.longs(278, {1});
        t.longs(273, at);
        t.longs(279, std::vector<std::uint32_t>(h, std::uint32_t(z.size())));
        return t.finish();
    };
    // Hides the Case of the format matrix inside this test.
    struct Case { Bytes file; const char* message; };
    const Case cases[] = {
        {strips(1000, 1000, 65535, true), "x: 65535 samples per pixel, more than the 8 read here"},
        {strips(3000, 3000, 4, true),
         "x: impossible geometry: 3000 x 3000 x 4 samples of 8 bits, but the strips hold at most 35360 bytes"},
        {strips(65536, 8193, 8, false),
         "x: 65536 x 8193 x 8 samples of 8 bits decode to 4295491584 bytes, more than the 4294967296 decoded "
         "here"},
    };
    // The second file needs 36,000,000 bytes while its one stream is credited with 35,360. The
    // third has data enough, but its 8193 rows of 524,288 bytes exceed 4,294,967,296 by exactly
    // one row.
    for (const auto& c : cases) {
        auto r = st::decode(c.file, "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
    }
    // The same strips, each with its own data, decode.
    auto r = st::decode(strips(300, 200, 4, false), "x");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->luma.size(), 300u * 200u);
}

TEST(TiffDecoder, TilesClippedAtTheEdges) {
    // 100 x 70 with 64 x 64 tiles: four tiles, right and bottom clipped.
    TiffBuilder t;
    std::vector<std::uint32_t> offs, counts;
    // Each tile is stored at its full 4096 bytes. Of the right-hand ones 36 columns are used, of
    // the bottom ones 6 rows.
    for (int k = 0; k < 4; ++k) {
        offs.push_back(t.blob(Bytes(64 * 64, std::uint8_t(10 * (k + 1)))));
        counts.push_back(64 * 64);
    }
    t.longs(256, {100});
    t.longs(257, {70});
    t.longs(322, {64});
    t.longs(323, {64});
    t.longs(324, offs);
    t.longs(325, counts);
    auto img = st::decode(t.finish(), "x");
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->luma[0], 10.0f);
    // One pixel from each tile: column 99 lies in the second, row 64 in the third, and the last
    // pixel of the picture in the fourth.
    EXPECT_EQ(img->luma[99], 20.0f);
    EXPECT_EQ(img->luma[64 * 100], 30.0f);
    EXPECT_EQ(img->luma[69 * 100 + 99], 40.0f);

    TiffBuilder few;
    few.longs(256, {100});
    few.longs(257, {70});
    few.longs(322, {64});
    few.longs(323, {64});
    // Three entries where the layout needs four.
    few.longs(324, {8, 8, 8});
    few.longs(325, {1, 1, 1});
    auto r = st::decode(few.finish(), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "x: inconsistent tiles");
}

TEST(TiffDecoder, Predictor) {
    // 16-bit big-endian differences carry across the byte pair: 0x00FF + 0x0001 = 0x0100.
    Bytes row = {0x00, 0xFF, 0x00, 0x01};
    std::vector<TiffBuilder::Entry> pred = {{317, 3, {2}}};
    // Uncompressed data with a predictor goes through the copy path.
    auto img = st::decode(simple_tiff(2, 1, 1, 16, row, true, pred), "x");
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->luma[0], 255.0f);
    // Summing bytes instead of 16-bit values would lose the carry and give 0 here, so the samples
    // have to be put in native order before the differences are added.
    EXPECT_EQ(img->luma[1], 256.0f);
    // 8-bit RGB: per channel, modulo 256.
    img = st::decode(simple_tiff(2, 1, 3, 8, {200, 1, 2, 100, 1, 1}, false, pred), "x");
    ASSERT_TRUE(img);
    // The second pixel is 200 + 100 = 300, less 256 = 44, then 1 + 1 and 2 + 1.
    EXPECT_EQ(*img->rgb, (Bytes{200, 1, 2, 44, 2, 3}));
    auto r = st::decode(simple_tiff(1, 1, 1, 32, Bytes(4, 0), false, pred), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "x: predictor 2 with 32-bit samples unsupported");
    r = st::decode(simple_tiff(1, 1, 1, 8, Bytes(1, 0), false, {{317, 3, {3}}}), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "x: unsupported predictor");
}

TEST(TiffDecoder, Lzw) {
    // First code 258 (nine bits: 100000010) has no string yet.
    Bytes bad = {0x81, 0x00};
    auto r = st::decode_lzw(bad, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "LZW: stream starts with undefined code");
    // Code 300 after one literal is beyond the next free code.
    // 'A' = 001000001, 300 = 100101100
    Bytes far = {0x20, 0xCB, 0x00};
    r = st::decode_lzw(far, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "LZW: code out of range");
    // A strip whose LZW data ends early reports the lengths.
    Bytes lit = {0x20, 0x80};  // just 'A'
    TiffBuilder t;
    std::uint32_t a = t.blob(lit);
    t.longs(256, {4});
    t.longs(257, {1});
    t.shorts(259, {5});
    t.longs(273, {a});
    t.longs(279, {std::uint32_t(lit.size())});
    // The seven bits left after the literal are too few for another code, so the LZW decoder
    // returns one byte without an error, and the strip check reports the shortage.
    auto img = st::decode(t.finish(), "x");
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error(), "x: strip 0 short: 1 < 4");
}

TEST(TiffDecoder, DecompressorsStopAtTheExpectedSize) {
    // A Deflate stream of 8 MiB of zeros yields only what is asked for.
    Bytes zeros(8 << 20, 0);
    uLongf n = compressBound(uLong(zeros.size()));
    Bytes z(n);
    ASSERT_EQ(compress2(z.data(), &n, zeros.data(), uLong(zeros.size()), 9), Z_OK);
    z.resize(n);
    auto d = st::decode_deflate(z, 1000);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), 1000u);
    // Truncated and corrupt streams.
    d = st::decode_deflate(std::span(z).first(z.size() / 2), 8 << 20);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "deflate decode failed: incomplete deflate stream");
    // The first two bytes are a valid zlib header; the 0xFF after it announces a block type that
    // Deflate reserves.
    Bytes junk = {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF};
    d = st::decode_deflate(junk, 100);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "deflate decode failed: corrupt deflate stream");
    // PackBits: runs, literals, a no-op header and a run with nothing behind it.
    Bytes pb = {0xFE, 7, 1, 1, 2, 128, 0xFF};
    // 0xFE repeats the 7 three times, 1 copies the two literals that follow, 128 does nothing, and
    // the closing 0xFF has no byte to repeat and adds none.
    EXPECT_EQ(st::decode_packbits(pb, 100), (Bytes{7, 7, 7, 1, 2}));
    // 0x81 is a run of 257 - 129 = 128 bytes. The run that passes the expected size comes out
    // whole, so callers can get more than they asked for.
    EXPECT_EQ(st::decode_packbits(Bytes{0x81, 5}, 4).size(), 128u);
    // Uncompressed: a copy up to the expected size; an empty strip gives nothing.
    EXPECT_EQ(*st::decompress(1, Bytes{1, 2, 3, 4}, 3), (Bytes{1, 2, 3}));
    EXPECT_TRUE(st::decompress(1, {}, 100)->empty());
}
