// The PNG writer: byte-exact small files, block boundaries, and libpng
// reading back what it wrote.
#include <gtest/gtest.h>
#include <png.h>

#include <random>

#include <fmt/format.h>

#include "output/overlay.hpp"

using namespace sorvenna;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads four bytes in PNG's big-endian order without a bounds check; the caller keeps at + 4
// within the buffer.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The stored blocks' lengths and final flags of the one IDAT stream.
std::vector<std::pair<std::size_t, bool>> stored_blocks(const Bytes& png) {
    // The 8-byte signature and the 25-byte IHDR chunk (length 4, type 4, data 13, CRC 4) put the
    // IDAT length at offset 33.
    const std::size_t idat = 8 + 25;
    const std::size_t len = be32(png, idat);
    // Past the chunk's length and type, then the two-byte zlib header.
    std::size_t p = idat + 8 + 2;
    // The last four bytes of the IDAT data are the Adler-32 checksum, not a block.
    const std::size_t end = idat + 8 + len - 4;
    std::vector<std::pair<std::size_t, bool>> out;
    while (p < end) {
        // Stored blocks end on a byte boundary, so each header starts a fresh byte, with the final
        // flag in its lowest bit.
        const bool final = png[p] & 1;
        const std::size_t n = png[p + 1] | std::size_t(png[p + 2]) << 8;
        // Deflate stores the length little-endian, followed by its ones' complement.
        EXPECT_EQ(std::uint16_t(~n), std::uint16_t(png[p + 3] | png[p + 4] << 8));
        out.emplace_back(n, final);
        p += 5 + n;
    }
    // A wrong length would step over the checksum or stop short of it.
    EXPECT_EQ(p, end);
    return out;
}

// libpng's reading of a PNG in memory as RGBA rows.
Bytes decode_with_libpng(const Bytes& file, std::uint32_t& w, std::uint32_t& h) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) return {};
    img.format = PNG_FORMAT_RGBA;
    // The size macro depends on the format, so the format has to be set first.
    Bytes out(PNG_IMAGE_SIZE(img));
    // Row stride 0 means tightly packed rows. On failure the result is empty and w and h keep the
    // caller's values.
    if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return {};
    w = img.width;
    h = img.height;
    return out;
}

}  // namespace

TEST(PngWriter, ExactSmallFiles) {
    const Bytes one = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44,
                       0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F,
                       0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x01, 0x01, 0x05,
                       0x00, 0xFA, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0x64, 0x78, 0x95,
                       0x38, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    // One pixel is five raw bytes, a filter byte and four channels, so the file has 5 + 5 + 63 =
    // 73 bytes.
    const auto a = write_png_rgba(1, 1, Bytes(4, 0));
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, one);

    // Without rows there is still one empty final block, which gives 5 + 63 = 68 bytes.
    const auto empty = write_png_rgba(0, 0, {});
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->size(), 68u);
    // Zlib header 2, block header 5, checksum 4.
    EXPECT_EQ(be32(*empty, 33), 11u);
    EXPECT_EQ(Bytes(empty->begin() + 41, empty->begin() + 52),
              (Bytes{0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}));
}

// A stored block's length field has 16 bits, so longer data must be split, and only the last block
// may carry the final flag.
TEST(PngWriter, StoredBlocksSplitAt65535) {
    struct Case {
        std::uint64_t w, h;
        std::vector<std::pair<std::size_t, bool>> blocks;
        std::size_t file_size;
    };
    // The raw length is h (4 w + 1).
    const std::vector<Case> cases = {
        {16383, 1, {{65533, true}}, 65533 + 5 + 63},
        {1, 13107, {{65535, true}}, 65535 + 5 + 63},           // exactly 65535: one final block
        {0, 65536, {{65535, false}, {1, true}}, 65536 + 10 + 63},  // 65536: a full block and one byte
        {20000, 1, {{65535, false}, {14466, true}}, 80074},
        {65535, 1, {{65535, false}, {65535, false}, {65535, false}, {65535, false}, {1, true}}, 262141 + 25 + 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} x {}", c.w, c.h));
        const auto png = write_png_rgba(c.w, c.h, Bytes(4 * c.w * c.h, 7));
        ASSERT_TRUE(png);
        const std::uint64_t r = c.h * (4 * c.w + 1);
        // One 5-byte header per started 65535 bytes, plus 63 fixed bytes: signature 8, IHDR 25,
        // IDAT frame 12, zlib 6, IEND 12. For 20000 x 1, r is 80001, which needs two blocks: 80001
        // + 10 + 63 = 80074.
        EXPECT_EQ(png->size(), r + 5 * ((r + 65534) / 65535) + 63);
        EXPECT_EQ(png->size(), c.file_size);
        EXPECT_EQ(stored_blocks(*png), c.blocks);
    }
}

TEST(PngWriter, RefusesAShortSlice) {
    // 3 x 2 pixels need 24 bytes; one less must be refused.
    const auto r = write_png_rgba(3, 2, Bytes(23, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "write_png_rgba: expected 24 bytes, got 23");
}

TEST(PngWriter, LibpngReadsTheSameValues) {
    // A fixed seed keeps a failure repeatable. The last size has 160002 raw bytes, so block limits
    // fall inside its rows.
    std::mt19937 rng(5);
    for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1, 1}, {37, 19}, {300, 240}, {20000, 2}}) {
        SCOPED_TRACE(fmt::format("{} x {}", w, h));
        Bytes rgba(4 * std::size_t(w) * h);
        for (auto& b : rgba) b = std::uint8_t(rng());
        const auto png = write_png_rgba(w, h, rgba);
        ASSERT_TRUE(png);
        std::uint32_t rw = 0, rh = 0;
        // A failed decode returns no bytes and so cannot equal the input, which is never empty
        // here.
        EXPECT_EQ(decode_with_libpng(*png, rw, rh), rgba);
        EXPECT_EQ(rw, w);
        EXPECT_EQ(rh, h);
    }
}
