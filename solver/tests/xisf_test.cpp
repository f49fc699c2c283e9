/*
 * Checks the XISF reader from the text of a single attribute up to whole files on disk. Accepted
 * and refused inputs sit in tables of rows; a loop writes each row to a temporary folder, loads it
 * and compares the result exactly. Good files go in through the general image loader, so format
 * detection is covered too, while bad ones go straight to the XISF reader for its own error text.
 */
#include <gtest/gtest.h>

#include "picture/image.hpp"
#include "picture_fixtures.hpp"
#include "picture/xisf.hpp"

using namespace picture_test;
namespace xisf = sorvenna::xisf;

namespace {

// Copies the samples out in the host's byte order. The big flag then reverses each element, which
// yields big-endian data only on a little-endian host.
template <typename T>
Bytes raw(std::vector<T> v, bool big = false) {
    Bytes b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    // Reversal stays within one sample, so the sample order is kept: the double 2.5, stored as 00
    // 00 00 00 00 00 04 40, becomes 40 04 00 00 00 00 00 00.
    if (big)
        for (std::size_t i = 0; i < b.size(); i += sizeof(T)) std::reverse(b.begin() + i, b.begin() + i + sizeof(T));
    return b;
}

}  // namespace

TEST(XisfReader, Attribute) {
    EXPECT_EQ(xisf::attribute("<Image geometry=\"3:2:1\" x=\"\"", "geometry"), "3:2:1");
    // An attribute that is present but empty gives an empty string, distinct from the nullopt of
    // one that can't be read.
    EXPECT_EQ(xisf::attribute("<Image x=\"\"", "x"), "");
    // Only double quotes delimit a value, and the closing one is required.
    EXPECT_EQ(xisf::attribute("<Image geometry='3:2'", "geometry"), std::nullopt);
    EXPECT_EQ(xisf::attribute("<Image geometry=\"3:2", "geometry"), std::nullopt);
}

TEST(XisfReader, GeometriesFormatsAndChannels) {
    Folder dir;
    struct Row {
        std::string attrs;
        Bytes data;
        std::size_t w, h;
        std::vector<float> expect;
    };
    const std::string loc6 = "location=\"attachment:4096:24\"";
    // Sample values are not rescaled: 65535 stays 65535. A channel count of 0 still loads one
    // plane, and a missing sampleFormat reads as Float32. In the four-channel row the result 2
    // equals the mean of 1, 2 and 3; counting the fourth value, 100, would give 26.5. "Big" with a
    // capital is not taken as big-endian, so that row's bytes stay unswapped.
    std::vector<Row> rows = {
        {"geometry=\"3:2\" sampleFormat=\"UInt8\" location=\"attachment:4096:6\"", {1, 2, 3, 4, 5, 255}, 3, 2,
         {1, 2, 3, 4, 5, 255}},
        {"geometry=\"2:1:0\" sampleFormat=\"UInt16\" location=\"attachment:4096:4\"", raw<std::uint16_t>({7, 65535}), 2, 1,
         {7, 65535}},
        {"geometry=\"1:1:4\" sampleFormat=\"Float32\" location=\"attachment:4096:16\"", raw<float>({1, 2, 3, 100}), 1, 1,
         {2}},
        {"geometry=\"2:1\" location=\"attachment:4096:8\"", raw<float>({0.25f, -1.0f}), 2, 1, {0.25f, -1.0f}},
        {"geometry=\"1:1\" sampleFormat=\"Float64\" byteOrder=\"big\" location=\"attachment:4096:8\"",
         raw<double>({2.5}, true), 1, 1, {2.5f}},
        {"geometry=\"1:1\" sampleFormat=\"UInt32\" byteOrder=\"Big\" location=\"attachment:4096:4\"",
         raw<std::uint32_t>({4000000000u}), 1, 1, {4e9f}},
        {"geometry=\"+2:1\" sampleFormat=\"UInt8\" location=\"attachment:4096:2\"", {8, 9}, 2, 1, {8, 9}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].attrs);
        std::string path = dir / fmt::format("x{}.xisf", i);
        write_file(path, make_xisf(rows[i].attrs, rows[i].data));
        auto img = sorvenna::image::load_image(path);
        ASSERT_TRUE(img) << img.error();
        // The route shows that the loader chose the XISF reader.
        EXPECT_EQ(img->route, "XISF");
        EXPECT_EQ(img->width, rows[i].w);
        EXPECT_EQ(img->height, rows[i].h);
        // Exact comparison works because every expected value, 4e9 included, is representable as a
        // float.
        EXPECT_EQ(img->data, rows[i].expect);
    }
    (void)loc6;
}

TEST(XisfReader, Errors) {
    Folder dir;
    const Bytes px = {1, 2, 3, 4};
    struct Row {
        Bytes file;
        std::string message;
    };
    Bytes truncated = make_xisf("geometry=\"2:2\"", px);
    // Cuts the file inside its header but leaves the signature whole, so the length check is what
    // fails.
    truncated.resize(40);
    // The four bytes of px exactly fill a 2 x 2 UInt8 picture, so each row fails for its own
    // reason. A block of 3 bytes is too small for the picture, and one of 6 runs past the file's
    // end. A side of 1000000 passes the dimension limit, but with 4294967295 channels of 8 bytes
    // the size exceeds 64 bits. The offset 18446744073709551615 plus 4 would wrap to 3, so a plain
    // sum would seem in bounds.
    std::vector<Row> rows = {
        {Bytes{'X', 'I', 'S', 'F', '0', '1', '0', '0', 0}, "not a monolithic XISF file"},
        {truncated, "truncated XISF header"},
        {make_xisf("", px), "Image has no geometry"},
        {make_xisf("geometry=\"2\"", px), "bad geometry"},
        // A piece that is no whole number is refused, not skipped.
        {make_xisf("geometry=\"2:x:1:3\"", px), "bad geometry \"2:x:1:3\": x is not a whole number of pixels"},
        {make_xisf("geometry=\"-1:5:1\"", px), "bad geometry \"-1:5:1\": -1 is not a whole number of pixels"},
        {make_xisf("geometry=\"0:2\"", px), "bad dimensions"},
        {make_xisf("geometry=\"1000001:2\"", px), "bad dimensions"},
        {make_xisf("geometry=\"2:2\" compression=\"zlib:4\"", px),
         "compressed XISF (zlib:4) not supported - re-save uncompressed or as FITS"},
        {make_xisf("geometry=\"2:2\"", px), "Image has no location"},
        {make_xisf("geometry=\"2:2\" location=\"inline:base64\"", px), "only attachment-located images supported"},
        {make_xisf("geometry=\"2:2\" location=\"attachment:x:4\"", px), "bad location offset"},
        {make_xisf("geometry=\"2:2\" location=\"attachment:4096:-4\"", px), "bad location size"},
        {make_xisf("geometry=\"2:2\" sampleFormat=\"Int16\" location=\"attachment:4096:4\"", px),
         "sampleFormat Int16 not supported"},
        {make_xisf("geometry=\"2:2\" sampleFormat=\"UInt8\" location=\"attachment:4096:3\"", px),
         "attachment block out of bounds"},
        {make_xisf("geometry=\"2:3\" sampleFormat=\"UInt8\" location=\"attachment:4096:6\"", px),
         "attachment block out of bounds"},
        {make_xisf("geometry=\"1000000:1000000:4294967295\" sampleFormat=\"Float64\" location=\"attachment:4096:4\"", px),
         "size overflow"},
        {make_xisf("geometry=\"2:2\" sampleFormat=\"UInt8\" location=\"attachment:18446744073709551615:4\"", px),
         "attachment block out of bounds"},
    };
    // "<Image" with no closing '>' and a header with no Image at all.
    Bytes open = {'X', 'I', 'S', 'F', '0', '1', '0', '0', 10, 0, 0, 0, 0, 0, 0, 0, '<', 'I', 'm', 'a', 'g', 'e', ' ', 'a', '=', '1'};
    rows.push_back({open, "malformed Image element"});
    // The byte after the signature is the low byte of the little-endian header length and must
    // match the XML that follows: 4 here, 10 for the unclosed element.
    Bytes none = {'X', 'I', 'S', 'F', '0', '1', '0', '0', 4, 0, 0, 0, 0, 0, 0, 0, '<', 'x', '/', '>'};
    rows.push_back({none, "no Image element"});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string path = dir / fmt::format("e{}.xisf", i);
        write_file(path, rows[i].file);
        auto img = xisf::read_image(path);
        ASSERT_FALSE(img) << rows[i].message;
        // The whole message is compared, path prefix included, so rewording an error in the reader
        // breaks this test.
        EXPECT_EQ(img.error(), path + ": " + rows[i].message);
    }
}
