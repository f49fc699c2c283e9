/*
 * Builds small TIFF pictures in memory, attaches a colour profile entry, and checks the pixels and
 * luma that the decoder returns. When the profile's text names ProPhoto or ROMM, colour samples
 * are converted to sRGB before luma is taken as the mean of the three channels. Expected values
 * are mostly recomputed with the same conversion functions, so these tests check the decoder's
 * path, precision and scale more than the curves themselves. Eight-bit, 16-bit strip, 16-bit tiled
 * and float pictures are covered.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "picture_fixtures.hpp"
#include "picture/prophoto.hpp"
#include "picture/tiff.hpp"

using namespace picture_test;
namespace st = sorvenna::tiff;

namespace {

// An ICC profile blob whose description names `what`.
std::vector<TiffBuilder::Entry> profile(const std::string& what) {
    // Not a valid ICC profile, just the name after "desc", so the decoder has to recognise it by
    // its text.
    std::string icc = "....desc" + what + "........";
    // TIFF tag 34675 holds the ICC profile, as type 7 (undefined bytes).
    TiffBuilder::Entry e{34675, 7, {}};
    for (char c : icc) e.values.push_back(std::uint8_t(c));
    return {e};
}

// Takes 8-bit channel values whatever the scale is; scale only sets the range of the result, such
// as 65535 for 16-bit luma.
double expected_luma(int r, int g, int b, double scale) {
    namespace pp = sorvenna::prophoto;
    double lin[3];
    pp::linear_to_srgb_linear(pp::to_linear(r / 255.0), pp::to_linear(g / 255.0), pp::to_linear(b / 255.0), lin);
    return (pp::encode_srgb(lin[0]) + pp::encode_srgb(lin[1]) + pp::encode_srgb(lin[2])) / 3.0 * scale;
}

}  // namespace

TEST(ProPhotoPass, EightBitColours) {
    Bytes px = {255, 255, 255, 128, 64, 32, 7, 7, 7};
    // An sRGB profile leaves the picture as decoded.
    auto plain = st::decode(simple_tiff(3, 1, 3, 8, px, false, profile("sRGB IEC61966")), "x");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain->rgb, px);
    // Luma is the plain, unweighted mean: 224 / 3, about 74.67.
    EXPECT_FLOAT_EQ(plain->luma[1], (128 + 64 + 32) / 3.0f);

    auto img = st::decode(simple_tiff(3, 1, 3, 8, px, false, profile("ProPhoto RGB")), "x");
    ASSERT_TRUE(img);
    EXPECT_EQ((*img->rgb)[0], 255);
    EXPECT_EQ((*img->rgb)[1], 255);
    EXPECT_EQ((*img->rgb)[2], 255);
    // Luma comes from the unrounded conversion: white lands just under 255, while the stored pixel
    // rounds to 255.
    EXPECT_NEAR(img->luma[0], 254.9999, 1e-3);
    EXPECT_LT(img->luma[0], 255.0f);
    EXPECT_EQ((*img->rgb)[3], 191);
    EXPECT_EQ((*img->rgb)[4], 53);
    EXPECT_EQ((*img->rgb)[5], 29);
    EXPECT_FLOAT_EQ(img->luma[1], float(expected_luma(128, 64, 32, 255)));
    // 7/255 is below 1/32: linearised by division by 16.
    EXPECT_DOUBLE_EQ(sorvenna::prophoto::to_linear(7 / 255.0), 7 / 255.0 / 16);
    EXPECT_FLOAT_EQ(img->luma[2], float(expected_luma(7, 7, 7, 255)));
    // ROMM also matches; a grey picture is never touched.
    auto romm = st::decode(simple_tiff(3, 1, 3, 8, px, false, profile("ROMM RGB")), "x");
    ASSERT_TRUE(romm);
    EXPECT_EQ(*romm->rgb, *img->rgb);
    auto grey = st::decode(simple_tiff(3, 1, 1, 8, {128, 64, 32}, false, profile("ProPhoto")), "x");
    ASSERT_TRUE(grey);
    // One channel holds no colour to convert, so the value passes through although the profile
    // matches.
    EXPECT_EQ(grey->luma[0], 128.0f);
}

TEST(ProPhotoPass, SixteenBitFromFullPrecisionSamples) {
    // 16-bit strip picture: converted from the 16-bit samples.
    std::vector<std::uint16_t> s = {65535, 65535, 65535, 40000, 20000, 5000};
    Bytes px(s.size() * 2);
    // Copies the samples in the machine's own byte order.
    std::memcpy(px.data(), s.data(), px.size());
    auto img = st::decode(simple_tiff(2, 1, 3, 16, px, false, profile("ProPhoto")), "x");
    ASSERT_TRUE(img);
    // Converted values must not leave the 16-bit sample range.
    for (float v : img->luma) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 65535.0f);
    }
    namespace pp = sorvenna::prophoto;
    double lin[3];
    // The same steps as expected_luma, but from the full samples: 40000 / 65535 is 0.6104, while
    // rounding to 8 bits first would give 156 / 255 = 0.6118.
    pp::linear_to_srgb_linear(pp::to_linear(40000 / 65535.0), pp::to_linear(20000 / 65535.0),
                              pp::to_linear(5000 / 65535.0), lin);
    double want = (pp::encode_srgb(lin[0]) + pp::encode_srgb(lin[1]) + pp::encode_srgb(lin[2])) / 3 * 65535;
    EXPECT_FLOAT_EQ(img->luma[1], float(want));

    // Tiled 16-bit: the 8-bit pass with scale 65535, from the decoded bytes.
    TiffBuilder t;
    // One 16 x 16 tile at 6 bytes per pixel; the 2 x 1 picture fills the start of its first row
    // and the rest stays zero.
    Bytes tile(16 * 16 * 6, 0);
    std::memcpy(tile.data(), px.data(), px.size());
    // The tile goes in first because its offset is needed for tag 324 below.
    std::uint32_t at = t.blob(tile);
    t.longs(256, {2});
    t.longs(257, {1});
    t.shorts(258, {16, 16, 16});
    t.shorts(277, {3});
    t.longs(322, {16});
    t.longs(323, {16});
    t.longs(324, {at});
    t.longs(325, {std::uint32_t(tile.size())});
    t.entries.push_back(profile("ProPhoto")[0]);
    auto tiled = st::decode(t.finish(), "x");
    ASSERT_TRUE(tiled) << tiled.error();
    // 257 is 65535 / 255, so the samples become 156, 78 and 19, and luma differs slightly from the
    // strip picture's.
    const int r = int(std::round(40000 / 257.0)), g = int(std::round(20000 / 257.0)), b = int(std::round(5000 / 257.0));
    EXPECT_FLOAT_EQ(tiled->luma[1], float(expected_luma(r, g, b, 65535)));
}

TEST(ProPhotoPass, FloatScale) {
    auto floats = [](std::vector<float> v) {
        Bytes b(v.size() * 4);
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    };
    auto entries = profile("ProPhoto");
    // SampleFormat 3 marks the 32-bit samples as floating point; TIFF's default is unsigned
    // integer.
    entries.push_back({339, 3, {3}});
    entries.back().values = {3};
    // With no sample above 1 the picture counts as unit range, and luma stays within 0 to 1.
    auto unit = st::decode(simple_tiff(2, 1, 3, 32, floats({1, 1, 1, 0.5f, 0.2f, 0.1f}), false, entries), "x");
    ASSERT_TRUE(unit) << unit.error();
    for (float v : unit->luma) EXPECT_LE(v, 1.0f);
    EXPECT_GT(unit->luma[0], 0.99f);
    // Samples up to 200 select the 255 range: a luma above 100 could not come out of the unit
    // scale.
    auto wide = st::decode(simple_tiff(2, 1, 3, 32, floats({200, 200, 200, 50, 20, 10}), false, entries), "x");
    ASSERT_TRUE(wide);
    EXPECT_GT(wide->luma[0], 100.0f);
    for (float v : wide->luma) EXPECT_LE(v, 255.0f);
}
