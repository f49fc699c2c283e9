// The Lightroom side's TIFF metadata, 16-bit writer, blends and previews.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "codecs.hpp"
#include "fixtures.hpp"
#include "lr_tiff.hpp"
#include "lr_tiff/encoder.hpp"

using namespace brevant;
using fixture::TempDir;
namespace fs = std::filesystem;
namespace lr = brevant::lr_tiff;
using namespace std::string_literals;

namespace {

// A TIFF of one directory (plus an optional second one at "sub", pointed to by tag 34665 or 34853) built
// entry by entry in either byte order. Values are given in host form and stored in the file's order.
struct RawEntry {
    std::uint16_t tag, type;
    // A RATIONAL takes two numbers per element, so {300, 0} is the single value 300/0.
    std::vector<std::uint64_t> values;  // numbers (RATIONAL: numerator, denominator, ...)
    std::string text = {};              // ASCII / UNDEFINED bytes when not empty
};

// Assembles a classic TIFF in memory, so a test can store entries a regular writer would refuse,
// such as a zero denominator. The first directory starts at offset 8. The second is appended later
// and its position is patched into the pointer entry, because it is unknown while the first is
// being written.
std::vector<std::uint8_t> tiff_of(bool big_endian, std::vector<RawEntry> ifd0, std::vector<RawEntry> sub = {},
                                  std::uint16_t sub_pointer = 34665) {
    auto put = [&](std::vector<std::uint8_t>& b, std::uint64_t v, int n) {
        // Writes the low n bytes of v. Big endian takes the highest of them first: 42 in two bytes
        // is 00 2A there and 2A 00 in little endian.
        for (int i = 0; i < n; ++i) b.push_back(std::uint8_t(v >> (8 * (big_endian ? n - 1 - i : i))));
    };
    auto raw = [&](const RawEntry& e) {
        std::vector<std::uint8_t> b;
        if (!e.text.empty()) return std::vector<std::uint8_t>(e.text.begin(), e.text.end());
        // Element size by TIFF type: SHORT and SSHORT take 2 bytes, the byte-like types 1, and
        // everything else 4. That suits rationals because their two halves are separate numbers in
        // the list.
        const int size = e.type == 3 || e.type == 8 ? 2 : e.type == 1 || e.type == 6 || e.type == 7 ? 1 : 4;
        for (auto v : e.values) put(b, v, size);
        return b;
    };
    auto count = [&](const RawEntry& e) {
        if (!e.text.empty()) return std::uint64_t(e.text.size());
        // TIFF counts elements and not numbers, so a rational's pair counts as one.
        return std::uint64_t(e.type == 5 || e.type == 10 ? e.values.size() / 2 : e.values.size());
    };
    // Zero is a placeholder. The entry has to exist before the directory is laid out, since one
    // more entry moves the value area by 12 bytes.
    if (!sub.empty()) ifd0.push_back({sub_pointer, 4, {0}});
    std::vector<std::uint8_t> out = {std::uint8_t(big_endian ? 'M' : 'I'), std::uint8_t(big_endian ? 'M' : 'I')};
    put(out, 42, 2);
    put(out, 8, 4);
    std::vector<std::pair<std::size_t, std::size_t>> fixups;  // (field position, index of sub dir)
    auto write_dir = [&](std::vector<RawEntry>& entries) {
        // TIFF wants ascending tags. Sorting also moves the pointer entry, so its position is
        // noted while writing and not beforehand.
        std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
        const std::size_t at = out.size();
        // Where the value area begins: a 2-byte count, 12 bytes per entry and a 4-byte link. With
        // two entries at offset 8 that is 8 + 2 + 24 + 4 = 38.
        std::size_t extra = at + 2 + 12 * entries.size() + 4;
        std::vector<std::uint8_t> values;
        put(out, entries.size(), 2);
        for (auto& e : entries) {
            const auto b = raw(e);
            put(out, e.tag, 2);
            put(out, e.type, 2);
            put(out, count(e), 4);
            if (e.tag == sub_pointer && !sub.empty()) fixups.push_back({out.size(), 0});
            // Values of up to four bytes sit in the entry itself, left-aligned and padded with
            // zeros in either byte order. Longer ones are replaced by their offset.
            if (b.size() <= 4) {
                out.insert(out.end(), b.begin(), b.end());
                out.insert(out.end(), 4 - b.size(), 0);
            } else {
                put(out, extra + values.size(), 4);
                values.insert(values.end(), b.begin(), b.end());
                // Values must begin on even offsets, so an odd length gets a filler byte that the
                // entry's count does not include.
                if (values.size() & 1) values.push_back(0);
            }
        }
        put(out, 0, 4);
        out.insert(out.end(), values.begin(), values.end());
        return at;
    };
    write_dir(ifd0);
    if (!sub.empty()) {
        // A directory must start on an even offset too.
        if (out.size() & 1) out.push_back(0);
        const std::size_t at = write_dir(sub);
        std::vector<std::uint8_t> p;
        // The address goes through the same put, so it has the byte order of the file.
        put(p, at, 4);
        std::copy(p.begin(), p.end(), out.begin() + std::ptrdiff_t(fixups[0].first));
    }
    return out;
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Builds the smallest profile a name can be read from: the 128-byte header, a tag count, one
// 12-byte table entry and the element. pad_to lengthens the whole profile but not the element size
// noted in the table.
std::vector<std::uint8_t> icc_with_desc(const std::string& type, const std::vector<std::uint8_t>& element_tail,
                                        std::size_t pad_to = 0) {
    std::vector<std::uint8_t> p(132, 0);
    // Every ICC profile has this signature at byte 36 of its header.
    std::memcpy(&p[36], "acsp", 4);
    p[131] = 1;  // one tag
    // The element follows the count and the single table entry: 132 + 12 = 144.
    const std::uint32_t off = 144;
    std::vector<std::uint8_t> el(type.begin(), type.end());
    // Four reserved zero bytes separate the type from its data, so element_tail starts at byte 8
    // of the element.
    el.insert(el.end(), 4, 0);
    el.insert(el.end(), element_tail.begin(), element_tail.end());
    auto be = [&](std::uint32_t v) {
        for (int i = 3; i >= 0; --i) p.push_back(std::uint8_t(v >> (8 * i)));
    };
    p.insert(p.end(), {'d', 'e', 's', 'c'});
    be(off);
    be(std::uint32_t(el.size()));
    p.insert(p.end(), el.begin(), el.end());
    if (p.size() < pad_to) p.resize(pad_to, ' ');
    return p;
}

std::vector<std::uint8_t> be32(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

lr::Planes flat(std::size_t w, std::size_t h, float r, float g, float b) {
    lr::Planes p;
    p.width = w, p.height = h;
    p.rgb = {std::vector<float>(w * h, r), std::vector<float>(w * h, g), std::vector<float>(w * h, b)};
    return p;
}

// Stores planes as uncompressed 16-bit RGB, so values come back rounded to the nearest 1/65535.
// The fatal check leaves only this helper; the calling test runs on after a failure.
void write_planes(const fs::path& path, const lr::Planes& p) {
    const auto s = lr::planes_to_interleaved_u16(p.rgb, p.width, p.height);
    ASSERT_TRUE(lr::write_rgb16_tiff_with_compression(path, s, std::uint32_t(p.width), std::uint32_t(p.height), {}, "",
                                                      0, false));
}

std::vector<std::string> names_in(const fs::path& d) {
    std::vector<std::string> n;
    for (auto& e : fs::directory_iterator(d)) n.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(n.begin(), n.end());
    return n;
}

}  // namespace

TEST(LrTiffText, SanitizeTable) {
    // The s suffix keeps embedded NULs in the string. Some literals are split where the next
    // character is a hex digit, as in "\x97" "4". Blank text becomes nullopt, so no empty tag is
    // written for it.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Canon\0\0"s, "Canon"},
        {"  ", std::nullopt},
        {"", std::nullopt},
        {"\t line\r\n", "line"},
        {"a\vb\fc", "a b c"},
        {"bell\x07", "bell?"},
        {"del\x7f", "del?"},
        {"\xc2\xa9 2024", "(c) 2024"},
        {"20\xc2\xb0", "20 deg"},
        {"3\xc3\x97" "4 \xe2\x80\x94 \xe2\x80\xa6", "3x4 - ..."},
        {"\xe2\x80\x98q\xe2\x80\x99 \xe2\x80\x9c" "d\xe2\x80\x9d \xe2\x80\xb2\xe2\x80\xb3", "'q' \"d\" '\""},
        {"a\xc2\xa0" "b\xe3\x80\x80" "c", "a b c"},
        {"\xd0\x9c\xd0\xb8\xd1\x80", "???"},  // Cyrillic: one mark per letter
        {"bad\xff", "bad?"},                   // invalid UTF-8
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(lr::sanitize_ascii_tag(in), want) << in;
}

TEST(LrTiffMeta, TagsOfTheFirstDirectoryAndTheExifDirectory) {
    TempDir d;
    // Both byte orders must give the same result, so the expectations inside the loop do not
    // depend on big.
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        const auto bytes = tiff_of(
            big,
            {{256, 4, {1}}, {271, 2, {}, "Canon\0\0\0"s}, {272, 2, {}, "  \0"s}, {282, 5, {300, 0}}, {283, 3, {300}},
             {296, 4, {70000}}, {270, 2, {}, "M\xc3\x97N \xe2\x80\x94 \xe2\x80\xa6 \xd0\x96\0"s},
             {34675, 7, {}, "x"}},
            {{0x829a, 5, {1, 30}}, {0x8827, 3, {0x0102}}, {37500, 7, {}, "maker"}, {40965, 4, {8}},
             {0x9000, 7, {}, "0230"}, {0xa005, 13, {8}}});
        write_bytes(d / "t.tif", bytes);
        const auto m = lr::read_tiff_meta(d / "t.tif");
        EXPECT_EQ(m.make, "Canon");
        EXPECT_EQ(m.model, std::nullopt);
        // The multiplication sign, dash and ellipsis have ASCII spellings; the Cyrillic letter has
        // none and becomes one question mark.
        EXPECT_EQ(m.description, "MxN - ... ?");
        EXPECT_EQ(m.x_resolution, std::nullopt);  // 300/0
        // Stored as a SHORT and not a RATIONAL; it is accepted and given the denominator 1.
        EXPECT_EQ(m.y_resolution, std::pair(300u, 1u));
        EXPECT_EQ(m.resolution_unit, std::nullopt);  // 70000 does not fit
        ASSERT_EQ(m.exif_tags.size(), 3u);             // MakerNote, Interop pointer and the IFD-typed tag dropped
        // Raw tag data is normalised to little endian. In the big-endian pass the file holds 00 00
        // 00 01, and the bytes are swapped per 4-byte half, not across the whole 8-byte rational.
        EXPECT_EQ(m.exif_tags[0], (lr::RawTag{5, 0x829a, {1, 0, 0, 0, 30, 0, 0, 0}}));
        // 0x0102 likewise becomes 02 01 from either file.
        EXPECT_EQ(m.exif_tags[1], (lr::RawTag{3, 0x8827, {0x02, 0x01}}));
        EXPECT_EQ(m.exif_tags[2].tag, 0x9000);
        ASSERT_TRUE(m.icc_profile);
        // One byte cannot hold a profile description, so the name falls back to the size.
        EXPECT_EQ(m.icc_profile_name(), "Embedded ICC (1 B)");
    }
    // GPS keeps every non-directory entry, ascending.
    write_bytes(d / "g.tif", tiff_of(false, {{256, 4, {1}}}, {{3, 2, {}, "E\0"s}, {0, 1, {2, 3, 0, 0}}, {1, 2, {}, "N\0"s}},
                                     34853));
    // The second directory hangs on tag 34853 this time, so its entries land in gps_tags and not
    // in exif_tags.
    const auto g = lr::read_tiff_meta(d / "g.tif");
    ASSERT_EQ(g.gps_tags.size(), 3u);
    EXPECT_EQ(g.gps_tags[0].tag, 0);
    EXPECT_EQ(g.gps_tags[2].tag, 3);
}

TEST(LrTiffMeta, NonTiffFilesGiveNothing) {
    TempDir d;
    fixture::write_test_tiff(d / "a.tif", 4, 4, 8, 3, COMPRESSION_NONE);
    std::vector<std::uint8_t> rgba(16 * 4, 200);
    // A complete, valid PNG, so it is turned away for its format and not for being damaged.
    auto png = codecs::encode_rgba_png(4, 4, rgba);
    ASSERT_TRUE(png);
    write_bytes(d / "p.png", *png);
    write_bytes(d / "short.tif", {'I', 'I', 42, 0, 0xff, 0xff, 0, 0});  // first directory past the end
    for (const char* f : {"p.png", "short.tif", "missing.tif"}) {
        const auto m = lr::read_tiff_meta(d / f);
        EXPECT_FALSE(m.make || m.icc_profile || !m.exif_tags.empty()) << f;
        // Without a profile there is a fixed name, distinct from the size text used for a profile
        // whose name cannot be read.
        EXPECT_EQ(m.icc_profile_name(), "Uncalibrated RGB") << f;
    }
}

TEST(LrTiffMeta, ProfileNames) {
    // The older description type stores a length that includes the final NUL: 8 letters and 1 make
    // 9. The remaining NULs lie outside the counted text.
    std::vector<std::uint8_t> v2_tail = be32(9);
    for (char c : std::string("Wide RGB\0\0\0"s)) v2_tail.push_back(std::uint8_t(c));
    // The newer type holds a table of translations: the number of records, the record size, then
    // language, country, length and offset for each.
    std::vector<std::uint8_t> mluc = be32(1);  // records
    const auto twelve = be32(12);
    mluc.insert(mluc.end(), twelve.begin(), twelve.end());
    mluc.insert(mluc.end(), {'e', 'n', 'U', 'S'});
    // Length is in bytes, so five UTF-16 characters make 10. The offset counts from the start of
    // the element: 8 bytes of type and reserve, 8 of counts and one 12-byte record give 28.
    const auto len = be32(10), off = be32(28);
    mluc.insert(mluc.end(), len.begin(), len.end());
    mluc.insert(mluc.end(), off.begin(), off.end());
    // UTF-16 with the high byte first, which is zero for ASCII letters.
    for (char c : std::string("P3 v4")) mluc.insert(mluc.end(), {0, std::uint8_t(c)});
    // Not a structured profile at all: the four letters somewhere in the bytes are enough to be
    // named ProPhoto RGB.
    std::vector<std::uint8_t> romm(400, 'x');
    std::memcpy(&romm[200], "ROMM", 4);
    const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
        {icc_with_desc("desc", v2_tail), "Wide RGB"},
        {icc_with_desc("mluc", mluc), "P3 v4"},
        {romm, "ProPhoto RGB"},
        {icc_with_desc("text", {}, 3144), "Embedded ICC (3144 B)"},
    };
    for (const auto& [profile, name] : cases) {
        lr::TiffMeta m;
        m.icc_profile = profile;
        EXPECT_EQ(m.icc_profile_name(), name);
    }
}

TEST(LrTiffWrite, BadBuffersAndMissingFolders) {
    TempDir d;
    // 10 × 10 pixels need 300 samples, so this buffer is one short.
    const std::vector<std::uint16_t> samples(299);
    auto r = lr::write_rgb16_tiff_with_compression(d / "sub" / "x.tif", samples, 10, 10, {}, "", 0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "RGB16 buffer size mismatch: got 299, expected 300");
    // The size is checked before anything touches the disk, so not even the folder appears.
    EXPECT_FALSE(fs::exists(d / "sub"));
    const std::vector<std::uint16_t> ok(300, 1000);
    r = lr::write_rgb16_tiff_with_compression(d / "sub" / "deeper" / "x.tif", ok, 10, 10, {}, "", 0, false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->bytes, fs::file_size(d / "sub" / "deeper" / "x.tif"));
    // One name in the folder shows that the temporary file was renamed and not left beside the
    // output.
    EXPECT_EQ(names_in(d / "sub" / "deeper"), std::vector<std::string>{"x.tif"});
}

TEST(LrTiffWrite, EveryCompressionDecodesToTheSamples) {
    TempDir d;
    const std::uint32_t w = 700, h = 500;  // several strips; LZW tables fill and clear
    std::mt19937 rng(5);
    std::vector<std::uint16_t> s(std::size_t(w) * h * 3);
    // Every run of 5000 samples is half noise and half a very slow ramp, so each encoder meets
    // data that will not shrink and data that shrinks well. The fixed seed makes a failure
    // repeatable.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = i % 5000 < 2500 ? std::uint16_t(rng()) : std::uint16_t(i / 977);
    for (std::uint8_t c = 0; c <= 3; ++c) {
        SCOPED_TRACE(int(c));
        auto r = lr::write_rgb16_tiff_with_compression(d / "x.tif", s, w, h, {}, "t", c, false);
        ASSERT_TRUE(r) << r.error();
        // Decoding with another library shows that the stream is valid, not just readable by the
        // code that wrote it.
        auto pic = codecs::decode_file(d / "x.tif");  // libtiff
        ASSERT_TRUE(pic) << pic.error();
        ASSERT_EQ(pic->samples.size(), s.size() * 2);
        EXPECT_EQ(std::memcmp(pic->samples.data(), s.data(), s.size() * 2), 0);
    }
}

TEST(LrTiffWrite, MetadataRules) {
    TempDir d;
    lr::TiffMeta m;
    // The lone EXIF entry cannot be written, so the output must have no EXIF pointer at all
    // instead of an empty directory.
    m.exif_tags = {lr::RawTag{3, 0x8827, {1, 2, 3}}};  // 3 bytes of SHORT: not a whole element
    m.make = "  ";
    // Pairs of the unit given and the unit stored. TIFF defines 1 to 3, so 5 is written as 1,
    // which means no unit.
    for (auto [unit, written] : {std::pair<int, int>{3, 3}, {5, 1}, {2, 2}}) {
        m.resolution_unit = std::uint16_t(unit);
        const std::vector<std::uint16_t> s(12, 7);
        ASSERT_TRUE(lr::write_rgb16_tiff_with_compression(d / "m.tif", s, 2, 2, m, "at 20\xc2\xb0", 0, false));
        TIFF* t = TIFFOpen((d / "m.tif").c_str(), "r");
        ASSERT_TRUE(t);
        std::uint16_t u = 0;
        TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &u);
        EXPECT_EQ(u, written);
        char* sw = nullptr;
        // The string belongs to the open handle and must not be used after TIFFClose.
        ASSERT_TRUE(TIFFGetField(t, TIFFTAG_SOFTWARE, &sw));
        EXPECT_STREQ(sw, "at 20 deg");
        char* make = nullptr;
        // A make of blanks counts as absent, so the tag is missing and not empty.
        EXPECT_FALSE(TIFFGetField(t, TIFFTAG_MAKE, &make));
        std::uint32_t exif = 0;
        EXPECT_FALSE(TIFFGetField(t, TIFFTAG_EXIFIFD, &exif));
        TIFFClose(t);
    }
    EXPECT_EQ(lr::read_tiff_meta(d / "m.tif").exif_tags.size(), 0u);
}

TEST(LrTiffWrite, OverflowLadder) {
    TempDir d;
    const std::vector<std::uint16_t> small(64 * 48 * 3, 4242);
    std::vector<int> selectors;
    // Fails the test when called, which proves that the BigTIFF route was not tried; the return
    // value alone would not show it.
    const lr::detail::EncodeBig no_big = [](auto&&...) -> std::expected<std::uint64_t, std::string> {
        ADD_FAILURE() << "BigTIFF attempted";
        return 0;
    };
    // The first attempt overflows, Deflate 9 fits: a classic file.
    const lr::detail::EncodeClassic once = [&](lr::BufWriter& w, auto s, auto W, auto H, auto& m, auto sw,
                                               std::uint8_t sel) -> std::expected<std::uint64_t, std::string> {
        selectors.push_back(sel);
        // The wording matters: write_with recognises an overflow by its message, and this is one
        // of the two texts it must know.
        if (selectors.size() == 1) return std::unexpected("TIFF size limits exceeded");
        return lr::detail::encode_classic(w, s, W, H, m, sw, sel);
    };
    auto r = lr::detail::write_with(once, no_big, d / "a.tif", small, 64, 48, {}, "", 1, false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->bigtiff);
    // The requested compression is tried first and then selector 3, the strongest one. The second
    // attempt succeeds, so there is no third.
    EXPECT_EQ(selectors, (std::vector<int>{1, 3}));

    // Both classic attempts pass 4 GB: refused without BigTIFF (a 50000 x 30000 buffer is only mapped).
    const lr::detail::EncodeClassic never = [](auto&&...) -> std::expected<std::uint64_t, std::string> {
        return std::unexpected("TIFF file size (4300000000 bytes) exceeds 4 GB Classic TIFF limit");
    };
    // 4.5 billion samples, or 9 GB. The length has to match width and height to get past the size
    // check, but the encoders given here read no samples, so no page is ever touched.
    const std::size_t n = std::size_t(50000) * 30000 * 3;
    void* map = ::mmap(nullptr, n * 2, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const std::span<const std::uint16_t> huge(static_cast<const std::uint16_t*>(map), n);
    r = lr::detail::write_with(never, no_big, d / "b.tif", huge, 50000, 30000, {}, "", 0, false);
    ::munmap(map, n * 2);
    ASSERT_FALSE(r);
    // 50000 × 30000 is 1500 million pixels. The message replaces the encoder's own text, because
    // the user needs to know what to do next.
    EXPECT_EQ(r.error(),
              "Cannot save 50000x30000 px (1500.0 MP) 16-bit TIFF for Lightroom Classic: even with ZIP compression it "
              "exceeds the 4 GB Classic TIFF / Lightroom import limit. Crop/resize before exporting, or use Save As "
              "to export a BigTIFF.");
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"a.tif"});  // no temporary file left

    // With BigTIFF allowed: a BigTIFF file, Deflate level 1 with the predictor.
    r = lr::detail::write_with(never, lr::detail::encode_bigtiff, d / "c.tif", small, 64, 48, {}, "", 0, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->bigtiff);
    TIFF* t = TIFFOpen((d / "c.tif").c_str(), "r");
    ASSERT_TRUE(t);
    EXPECT_TRUE(TIFFIsBigEndian(t) == 0 && TIFFIsBigTIFF(t));
    std::uint16_t comp = 0, pred = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
    TIFFGetField(t, TIFFTAG_PREDICTOR, &pred);
    // Compression 0 was requested, yet the BigTIFF route uses its own setting whatever the
    // selector.
    EXPECT_EQ(comp, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_EQ(pred, PREDICTOR_HORIZONTAL);
    TIFFClose(t);
    auto pic = codecs::decode_file(d / "c.tif");
    ASSERT_TRUE(pic);
    EXPECT_EQ(std::memcmp(pic->samples.data(), small.data(), small.size() * 2), 0);

    // Any other failure is reported as it is, and leaves no file.
    const lr::detail::EncodeClassic broken = [](auto&&...) -> std::expected<std::uint64_t, std::string> {
        return std::unexpected("failed to write ICC profile: disk full");
    };
    // BigTIFF is allowed here and still not tried: only an overflow leads to it, and a second
    // attempt would not cure a full disk.
    r = lr::detail::write_with(broken, no_big, d / "e.tif", small, 64, 48, {}, "", 0, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to write ICC profile: disk full");
    EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"a.tif", "c.tif"}));
}

TEST(LrTiffWrite, TemporaryFilesAreNeverFollowed) {
    TempDir d;
    {
        std::ofstream(d / "victim.txt") << "keep me";
    }
    // The name for a given path and attempt number is repeatable within the process, so the test
    // can occupy the very first one the writer will try.
    const fs::path tmp = lr::detail::temporary_name(d / "out.tif", 0);
    EXPECT_EQ(tmp.parent_path(), d.path());
    EXPECT_NE(lr::detail::temporary_name(d / "out.tif", 2), tmp);
    // Opening this path for writing in the ordinary way would follow the link and truncate the
    // victim.
    fs::create_symlink(d / "victim.txt", tmp);
    const std::vector<std::uint16_t> s(3 * 4, 9);
    // The write still succeeds, so a name already in use makes the writer go on to another attempt
    // number.
    ASSERT_TRUE(lr::write_rgb16_tiff_with_compression(d / "out.tif", s, 2, 2, {}, "", 0, false));
    EXPECT_EQ(fixture::read_file(d / "victim.txt"), "keep me");
    // The link is neither followed nor replaced: files the writer did not create are left where
    // they are.
    EXPECT_TRUE(fs::is_symlink(tmp));
    // The expected list is in sorted order, so the temporary name has to sort before "out.tif".
    EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{tmp.filename().string(), "out.tif", "victim.txt"}));
}

TEST(LrTiffWrite, WarningsAndSampleConversion) {
    // The limit is inclusive: 65000 passes and 65001 does not.
    EXPECT_EQ(lr::lightroom_import_warning(65000, 100, 1000), std::nullopt);
    EXPECT_EQ(lr::lightroom_import_warning(65001, 100, 1000),
              "Saved TIFF is 65001x100 px, which exceeds Adobe Lightroom Classic's 65000 px maximum dimension limit. "
              "Lightroom may refuse to re-import it; the output TIFF was kept on disk.");
    // Both sides are within 65000 here, so only the area raises the warning.
    EXPECT_EQ(lr::lightroom_import_warning(30000, 20000, 1000),
              "Saved TIFF is 30000x20000 px (600.0 MP), which exceeds Adobe Lightroom Classic's 512 MP limit. "
              "Lightroom may refuse to re-import it; the output TIFF was kept on disk.");
    // Exactly 4 GiB already warns, since a classic TIFF's 32-bit offsets cannot reach that size.
    EXPECT_EQ(lr::lightroom_import_warning(100, 100, std::uint64_t(1) << 32),
              "Saved TIFF is 4.00 GB (100x100 px), which exceeds Adobe Lightroom Classic's 4 GB TIFF limit. "
              "Lightroom may refuse to re-import it; the output TIFF was kept on disk.");
    const std::vector<std::vector<float>> planes = {{0.5f, 1.2f}, {-0.1f, NAN}, {0.0f, 1.0f}};
    // Values are clamped to 0..1, scaled by 65535 and rounded: 0.5 gives 32767.5 and so 32768. NaN
    // becomes 0. The planes are interleaved, so the first three numbers are the first pixel.
    EXPECT_EQ(lr::planes_to_interleaved_u16(planes, 2, 1), (std::vector<std::uint16_t>{32768, 0, 0, 65535, 0, 65535}));
}

TEST(LrTiffPlanes, ReadingGreyAndFloatPictures) {
    TempDir d;
    const std::vector<std::uint16_t> grey = {65535, 32768, 0, 1};
    {
        TIFF* t = TIFFOpen((d / "g.tif").c_str(), "w");
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        // libtiff takes a non-const buffer even for writing, hence the cast.
        TIFFWriteScanline(t, const_cast<std::uint16_t*>(grey.data()), 0, 0);
        TIFFClose(t);
        const float f[3] = {1.7f, 0.25f, -3.0f};
        t = TIFFOpen((d / "f.tif").c_str(), "w");
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFWriteScanline(t, const_cast<float*>(f), 0, 0);
        TIFFClose(t);
    }
    auto g = lr::read_rgb_f32_planes(d / "g.tif");
    ASSERT_TRUE(g) << g.error();
    // A grey picture fills all three planes alike, so later steps need no separate grey path.
    EXPECT_EQ(g->rgb[0], g->rgb[2]);
    EXPECT_EQ(g->rgb[1][0], 1.0f);
    // 32768 / 65535 is a little over one half.
    EXPECT_NEAR(g->rgb[1][1], 0.50001f, 1e-5f);
    auto f = lr::read_rgb_f32_planes(d / "f.tif");
    ASSERT_TRUE(f) << f.error();
    // Float samples outside 0..1 are clamped on reading: 1.7 becomes 1 and -3 becomes 0.
    EXPECT_EQ(f->rgb[0][0], 1.0f);
    EXPECT_EQ(f->rgb[1][0], 0.25f);
    EXPECT_EQ(f->rgb[2][0], 0.0f);
    ASSERT_TRUE(lr::transcode_sorvenna_compatible_tiff(d / "f.tif", d / "t.tif"));
    auto t = codecs::decode_file(d / "t.tif");
    ASSERT_TRUE(t);
    // Samples are bytes with the low one first. The shift binds tighter than the bar, so each pair
    // forms one 16-bit value.
    EXPECT_EQ(t->samples[0] | t->samples[1] << 8, 65535);
    // 0.25 × 65535 = 16383.75, which rounds up.
    EXPECT_EQ(t->samples[2] | t->samples[3] << 8, 16384);
    auto missing = lr::read_rgb_f32_planes(d / "none.tif");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (d / "none.tif").string() + ": No such file or directory");
}

TEST(LrTiffBlend, RoundStarsNoiseOverlayAndMaster) {
    TempDir d;
    write_planes(d / "src.tif", flat(8, 6, 0.2f, 0.2f, 0.0f));
    write_planes(d / "starless.tif", flat(8, 6, 0.3f, 0.3f, 0.3f));
    write_planes(d / "stars.tif", flat(8, 6, 0.9f, 0.7f, 0.2f));
    write_planes(d / "small.tif", flat(4, 4, 0.0f, 0.0f, 0.0f));
    // One 16-bit step is about 1.5e-5, so this allows for the rounding of the stored files and
    // little more.
    const auto near = [](float a, float b) { return std::fabs(a - b) < 2e-5f; };
    {
        auto b = lr::blend_loomstead_planes(d / "src.tif", lr::RoundStars{d / "starless.tif", d / "stars.tif", 1.5}, {});
        ASSERT_TRUE(b) << b.error();
        EXPECT_TRUE(near(b->planes.rgb[0][0], 1.0f));  // 0.3 + 0.9 clamped, strength 1.5 acts as 1
        b = lr::blend_loomstead_planes(d / "src.tif", lr::RoundStars{d / "starless.tif", d / "stars.tif", 0.5}, {});
        ASSERT_TRUE(b);
        EXPECT_TRUE(near(b->planes.rgb[1][0], 0.6f));  // 0.2 + (1.0 - 0.2) * 0.5
        // Strength 0 reads neither input: a wrong size goes unnoticed.
        b = lr::blend_loomstead_planes(d / "src.tif", lr::RoundStars{d / "small.tif", d / "none.tif", 0.0},
                                       lr::ReduceNoise{d / "small.tif", 0.0});
        ASSERT_TRUE(b);
        EXPECT_TRUE(near(b->planes.rgb[0][0], 0.2f));
        // Any strength above zero needs matching inputs. The message gives all three sizes, so the
        // odd one can be found.
        b = lr::blend_loomstead_planes(d / "src.tif", lr::RoundStars{d / "small.tif", d / "stars.tif", 1.0}, {});
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error(), "Round Stars size mismatch: orig 8x6, starless 4x4, stars 8x6");
        b = lr::blend_loomstead_planes(d / "src.tif", {}, lr::ReduceNoise{d / "small.tif", 0.3});
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error(), "Reduce Noise size mismatch: orig 8x6, denoised 4x4");
        // Halfway from the source's blue of 0 to the denoised 0.3 gives 0.15.
        b = lr::blend_loomstead_planes(d / "src.tif", {}, lr::ReduceNoise{d / "starless.tif", 0.5});
        ASSERT_TRUE(b);
        EXPECT_TRUE(near(b->planes.rgb[2][0], 0.15f));
    }
    // Overlay of half the size: resized, white at 50 % over the source; a black corner pixel of alpha 1 is
    // skipped, the same pixel elsewhere is composited.
    std::vector<std::uint8_t> rgba(4 * 3 * 4, 0);
    // All four channels at full value: opaque white, so the 50 % opacity alone sets the mix.
    for (std::size_t i = 0; i < 12; ++i) rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = rgba[4 * i + 3] = 255;
    auto png = codecs::encode_rgba_png(4, 3, rgba);
    write_bytes(d / "half.png", *png);
    auto c = lr::combine_loomstead_tiff16_master(d / "src.tif", {}, {}, lr::Overlay{d / "half.png", 50}, 1.0,
                                                 d / "o.tif", "L", false);
    ASSERT_TRUE(c) << c.error();
    auto o = lr::read_rgb_f32_planes(d / "o.tif");
    ASSERT_TRUE(o);
    // Index 20 is column 4 of row 2, away from the edges. White at one half over 0 gives 0.5, and
    // over the red of 0.2 it gives 0.1 + 0.5 = 0.6.
    EXPECT_NEAR(o->rgb[2][20], 0.5f, 1e-4f);  // blue was 0
    EXPECT_NEAR(o->rgb[0][20], 0.6f, 1e-4f);
    std::vector<std::uint8_t> dots(8 * 6 * 4, 0);
    // Offset 3 is the alpha of the first pixel; its colour bytes stay 0.
    dots[3] = 1;                   // corner (0, 0): black, alpha 1
    dots[4 * (2 * 8 + 3) + 3] = 1;  // inside
    write_bytes(d / "dots.png", *codecs::encode_rgba_png(8, 6, dots));
    // A white source makes the faintest darkening measurable, which a dark one would hide.
    write_planes(d / "white.tif", flat(8, 6, 1.0f, 1.0f, 1.0f));
    c = lr::combine_loomstead_tiff16_master(d / "white.tif", {}, {}, lr::Overlay{d / "dots.png", 100}, 1.0, d / "p.tif",
                                            "L", false);
    ASSERT_TRUE(c);
    auto p = lr::read_rgb_f32_planes(d / "p.tif");
    EXPECT_EQ(p->rgb[0][0], 1.0f);
    // Black with alpha 1 of 255 takes away 1/255, about 0.004, far more than the tolerance, so a
    // skipped pixel would be noticed.
    EXPECT_NEAR(p->rgb[0][2 * 8 + 3], 1.0f - 1.0f / 255.0f, 2e-5f);
    // Master opacity: 0.99995 skips the fade, 0 gives the source back (overlay included).
    for (auto [m, want] : {std::pair{0.99995, 0.5f}, {0.0, 0.0f}}) {
        // The same overlay is used for both opacities, so only the last fade can change the
        // result: blue is 0.5 with the overlay and 0 in the source.
        c = lr::combine_loomstead_tiff16_master(d / "src.tif", {}, {}, lr::Overlay{d / "half.png", 50}, m,
                                                d / "q.tif", "L", false);
        ASSERT_TRUE(c);
        auto q = lr::read_rgb_f32_planes(d / "q.tif");
        EXPECT_NEAR(q->rgb[2][20], want, 1e-4f) << m;
    }
}

TEST(LrTiffPreview, SizesAndColourSpaces) {
    // Columns are width, height, longest side allowed, and the expected width and height. 600 ×
    // 400 shrinks to 240 × 160, while 100 × 40 is not enlarged. 3 × 10000 would come out 0.72
    // wide, so each side is held to at least 1.
    const std::tuple<std::size_t, std::size_t, std::uint32_t, std::uint32_t, std::uint32_t> sizes[] = {
        {600, 400, 240, 240, 160}, {100, 40, 2400, 100, 40}, {3, 10000, 2400, 1, 2400}};
    for (auto [w, h, L, W, H] : sizes) {
        auto r = lr::detail::preview_raster(flat(w, h, 0.5f, 0.5f, 0.5f), L, "sRGB");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->width, W);
        EXPECT_EQ(r->height, H);
    }
    // The preview is sRGB, so the same stored 0.5 gives different bytes. sRGB only rounds 127.5
    // up; ProPhoto's lower gamma makes 0.5 a brighter light level, hence 146.
    const std::pair<std::string, int> greys[] = {{"sRGB", 128}, {"Adobe RGB (1998)", 129}, {"ProPhoto RGB", 146}};
    for (const auto& [name, byte] : greys) {
        auto r = lr::detail::preview_raster(flat(2, 2, 0.5f, 0.5f, 0.5f), 100, name);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->rgb[0], byte) << name;
    }
    // Pure P3 green lies outside sRGB. Converted, red and blue turn negative and green exceeds 1,
    // so each must be clamped and not wrap round in a byte.
    auto green = lr::detail::preview_raster(flat(1, 1, 0.0f, 1.0f, 0.0f), 100, "Display P3");
    ASSERT_TRUE(green);
    EXPECT_EQ(green->rgb, (std::vector<std::uint8_t>{0, 255, 0}));
    // Zero width and height are refused before any scaling could divide by them.
    EXPECT_EQ(lr::detail::preview_raster(lr::Planes{}, 100, "sRGB").error(), "Invalid preview planes");
    TempDir d;
    // Unlike the TIFF writer, the preview writer does not create a missing folder; it returns the
    // system's message.
    auto bad = lr::write_preview_jpg_with_profile(flat(4, 4, 0.1f, 0.2f, 0.3f), 100, "sRGB", d / "no" / "p.jpg");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "No such file or directory");
    ASSERT_TRUE(lr::write_preview_jpg_with_profile(flat(4, 4, 0.1f, 0.2f, 0.3f), 100, "sRGB", d / "p.jpg"));
    auto jpg = codecs::decode_file(d / "p.jpg");
    ASSERT_TRUE(jpg);
    EXPECT_EQ(jpg->info.channels, 3u);
    // Neither the failed call nor the successful one leaves a second file or a folder behind.
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"p.jpg"});
}
