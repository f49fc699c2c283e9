/*
 * Builds camera and astronomy file bytes in memory, from TIFF, JPEG, PNG, FITS and XISF pieces,
 * and checks which scale, position and epoch hints the metadata code draws from them. The byte
 * builders nest: an EXIF block made by one helper can be wrapped as a JPEG segment or a PNG chunk,
 * or handed straight to the reader. Tests that need a real file write it to a private temporary
 * directory, which also holds shell scripts standing in for the external tool. Most results are
 * compared as finished text lines, so wording, rounding and line order are part of what is pinned.
 * Two tests change process-wide state, the working directory and an environment variable, and put
 * it back before they end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "picture/metadata.hpp"
#include "missing_tool.hpp"

namespace fs = std::filesystem;
using namespace sorvenna::metadata;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Owns one temporary directory for the length of a test. The paths returned by the writers are
// valid only while this object lives, because the destructor deletes the whole tree.
struct Scratch {
    fs::path dir;
    Scratch() {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // string and not a temporary or a literal.
        std::string tmpl = (fs::temp_directory_path() / "meta-test-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
    }
    ~Scratch() { fs::remove_all(dir); }
    std::string write(const std::string& name, const Bytes& b) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is handed out to a reader.
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
        return (dir / name).string();
    }
    std::string write(const std::string& name, const std::string& s) const { return write(name, Bytes(s.begin(), s.end())); }
    // An executable shell script standing in for the external tool.
    std::string script(const std::string& name, const std::string& body) const {
        // The file is already closed when the mode is changed. That matters because Linux refuses
        // to execute a file that is still open for writing.
        const std::string p = write(name, "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), 0755);
        return p;
    }
};

// Reads byte for byte, so a trailing newline written by a script stays in the result and has to be
// part of the expected text.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- EXIF structures built in the test ----

struct Entry {
    // The type codes are those of TIFF: 2 text, 3 SHORT, 4 LONG, 5 unsigned and 10 signed
    // rational. The count is in units of that type, not in bytes, so a rational has count 1 with
    // an 8-byte payload.
    std::uint16_t tag, type;
    std::uint32_t count;
    Bytes payload;  // the value in file byte order; up to 4 bytes stay inline
};

// Makes TIFF-structured EXIF blocks in either byte order. Set the order before making entries: a
// payload is encoded when its entry is made, while the directories are encoded later in build, and
// a change in between would mix the two orders.
struct Exif {
    bool le = true;
    // Takes a wider value and keeps its low 16 bits, so callers have to stay within 65535.
    void put16(Bytes& b, std::uint32_t v) const {
        if (le) b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
        else b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    }
    void put32(Bytes& b, std::uint32_t v) const {
        if (le) b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
        else b.insert(b.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
    }
    // No terminating NUL is added and the count is the exact string length. Tests that want the
    // NUL pass it with an explicit length, as in std::string("ILCE-7M3\0", 9).
    Entry ascii(std::uint16_t tag, const std::string& s) const { return {tag, 2, std::uint32_t(s.size()), Bytes(s.begin(), s.end())}; }
    // A SHORT sits in the first two bytes of the four-byte value field in both byte orders.
    // Big-endian 75 becomes 00 4B 00 00, which differs from the same number written as a LONG.
    Entry short1(std::uint16_t tag, std::uint32_t v) const {
        Bytes b;
        put16(b, v);
        b.resize(4);
        return {tag, 3, 1, b};
    }
    Entry long1(std::uint16_t tag, std::uint32_t v) const {
        Bytes b;
        put32(b, v);
        return {tag, 4, 1, b};
    }
    // Two 32-bit halves make 8 bytes, so this value lands outside the directory. A negative part
    // is stored in two's complement (-50 as 0xFFFFFFCE), and only type 10 tells the reader to take
    // it as signed.
    Entry rational(std::uint16_t tag, std::int64_t n, std::int64_t d, bool is_signed = false) const {
        Bytes b;
        put32(b, std::uint32_t(n));
        put32(b, std::uint32_t(d));
        return {tag, std::uint16_t(is_signed ? 10 : 5), 1, b};
    }

    // Header, IFD0 (with an Exif pointer when exif entries are given), the
    // Exif directory, then the out-of-line values.
    Bytes build(std::vector<Entry> ifd0, const std::vector<Entry>& exif, std::uint16_t exif_ptr_type = 4,
                std::uint32_t exif_ptr_count = 1) const {
        // The pointer entry is counted before it exists, because its own value depends on the size
        // of the directory that will contain it.
        const std::size_t n0 = ifd0.size() + (exif.empty() ? 0 : 1);
        const std::uint32_t ifd0_at = 8;
        // A directory takes 2 bytes for the count, 12 per entry and 4 for the next-directory
        // offset. With one IFD0 entry plus the pointer, the Exif directory starts at 8 + 2 + 24 +
        // 4 = 38.
        const std::uint32_t exif_at = ifd0_at + 2 + 12 * std::uint32_t(n0) + 4;
        // Out-of-line values follow the last directory. With two Exif entries after the directory
        // at 38, they start at 38 + 2 + 24 + 4 = 68; without Exif entries they start right behind
        // IFD0.
        std::uint32_t data_at = exif_at + (exif.empty() ? 0 : 2 + 12 * std::uint32_t(exif.size()) + 4);
        if (!exif.empty()) {
            Entry ptr{34665, exif_ptr_type, exif_ptr_count, {}};
            // A SHORT pointer is left-aligned like any other SHORT, and works here because the
            // offset of such a small block fits in 16 bits.
            if (exif_ptr_type == 3) {
                put16(ptr.payload, exif_at);
                ptr.payload.resize(4);
            } else {
                put32(ptr.payload, exif_at);
            }
            // Entries are written in the order given, without sorting by tag, so the pointer comes
            // last in IFD0.
            ifd0.push_back(ptr);
        }
        // The byte-order mark is followed by the number 42 in that same order, then the offset of
        // IFD0.
        Bytes out = le ? Bytes{'I', 'I', 0x2A, 0} : Bytes{'M', 'M', 0, 0x2A};
        put32(out, ifd0_at);
        Bytes data;
        // Appends one directory to out and collects its long values in data. Both directories
        // share that pool, so each offset is data_at plus what the pool holds so far, and no
        // padding is put between values.
        auto directory = [&](const std::vector<Entry>& entries) {
            put16(out, std::uint32_t(entries.size()));
            for (const auto& e : entries) {
                put16(out, e.tag);
                put16(out, e.type);
                put32(out, e.count);
                // The length alone decides the place: "Sony" with 4 bytes stays in the entry,
                // "Canon" with 5 goes to the pool and leaves its offset here.
                if (e.payload.size() <= 4) {
                    Bytes v = e.payload;
                    v.resize(4);
                    out.insert(out.end(), v.begin(), v.end());
                } else {
                    put32(out, data_at + std::uint32_t(data.size()));
                    data.insert(data.end(), e.payload.begin(), e.payload.end());
                }
            }
            // A next-directory offset of zero ends the chain.
            put32(out, 0);
        };
        // This order has to match the offsets worked out above: IFD0 at 8, the Exif directory at
        // exif_at, the pool at data_at.
        directory(ifd0);
        if (!exif.empty()) directory(exif);
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
};

// Wraps a TIFF block as a JPEG Exif segment. The length field counts itself (2 bytes) and the
// signature (6) but not the FF E1 marker, and is big-endian whatever the order of the TIFF block.
// The block must stay within 65527 bytes for the length to fit.
Bytes app1(const Bytes& tiff) {
    Bytes seg{0xFF, 0xE1};
    const std::size_t len = tiff.size() + 8;
    seg.push_back(std::uint8_t(len >> 8));
    seg.push_back(std::uint8_t(len));
    const char sig[] = {'E', 'x', 'i', 'f', 0, 0};
    seg.insert(seg.end(), sig, sig + 6);
    seg.insert(seg.end(), tiff.begin(), tiff.end());
    return seg;
}

// Gives only the marker structure of a JPEG: start of image, a 16-byte JFIF segment, the given
// segments in order, then an empty scan header and the end marker. There is no image data, so it
// suits metadata scanning but not decoding.
Bytes jpeg_with(const std::vector<Bytes>& segments) {
    Bytes j{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    for (const auto& s : segments) j.insert(j.end(), s.begin(), s.end());
    j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9});
    return j;
}

// A card is exactly 80 characters. Shorter text is padded with spaces, and longer text would be
// cut off without notice.
std::string fits_card(const std::string& text) {
    std::string c = text;
    c.resize(80, ' ');
    return c;
}

// Joins the cards and pads with spaces to whole 2880-byte blocks. Ten cards plus END are 880 bytes
// and become one block. Passing end = false gives a header that never terminates, for testing the
// read limit.
std::string fits_header(const std::vector<std::string>& cards, bool end = true) {
    std::string h;
    for (const auto& c : cards) h += fits_card(c);
    if (end) h += fits_card("END");
    h.resize((h.size() + 2879) / 2880 * 2880, ' ');
    return h;
}

KeywordMap keys(std::initializer_list<std::pair<const std::string, std::string>> kv) { return KeywordMap(kv); }

}  // namespace

// ---- text rules ----

TEST(MetadataText, NumberTokens) {
    // The first number in the text is taken and units around it are ignored, so the 35 mm
    // equivalent in the next case does not replace the 24. D is accepted as an exponent letter, as
    // Fortran-style FITS values use it.
    EXPECT_EQ(parse_number("50.0 mm"), 50.0);
    EXPECT_EQ(parse_number(" 24 mm (35 mm equivalent: 36.0 mm)"), 24.0);
    EXPECT_EQ(parse_number("1.5D3"), 1500.0);
    EXPECT_EQ(parse_number("f/2.8"), 2.8);
    EXPECT_EQ(parse_number("-5.5e-1x"), -0.55);
    EXPECT_FALSE(parse_number("-"));
    // A malformed number is refused as a whole and not shortened: this does not become 1.2, and
    // "1e" below does not become 1, although plain trailing text is tolerated above.
    EXPECT_FALSE(parse_number("1.2.3"));
    EXPECT_FALSE(parse_number("none"));
    EXPECT_FALSE(parse_number("1e"));
}

TEST(MetadataText, DateYears) {
    // The fraction is elapsed days over the length of the year: 4 full days plus 11045 s / 86400
    // is 4.12784, and divided by 365 that gives 0.0113091.
    EXPECT_NEAR(*parse_date_year("2023:01:05 03:04:05"), 2023.011309138762, 1e-12);
    // A date without a time counts as noon, hence the half day, and the leap year divides by 366.
    EXPECT_DOUBLE_EQ(*parse_date_year("2024-01-01"), 2024 + 0.5 / 366);
    EXPECT_DOUBLE_EQ(*parse_date_year("2000-01-01T00:00:00"), 2000.0);
    // The day is not checked against the length of the month, so 30 February counts as 31 + 29
    // full days already gone.
    EXPECT_DOUBLE_EQ(*parse_date_year("2023:02:30"), 2023 + (31 + 29 + 0.5) / 365);  // day 61, noon
    EXPECT_DOUBLE_EQ(*parse_date_year("2023-01-05T25:00:00"), 2023 + 4.5 / 365);     // bad hour: noon
    EXPECT_FALSE(parse_date_year("1899:12:31 10:00:00"));
    EXPECT_FALSE(parse_date_year("20230105T030405"));
    EXPECT_FALSE(parse_date_year("2023-13-01"));
    EXPECT_FALSE(parse_date_year("2023-05"));
}

// ---- camera table ----

TEST(CameraTable, NeedlesMatchWholeModelWords) {
    // Keys are the lower-case make and model joined by a space, which is why a model that repeats
    // its maker gives "canon canon". Several pairs share a prefix (d5 and d5600, r5 and r50, z 5
    // and z 50) and must still get different sizes. Values are diagonals in mm; full frame is
    // sqrt(36² + 24²) = 43.2666.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"nikon corporation nikon d750", 43.266615305},  // a bare "d7" must not catch it
        {"nikon corporation nikon d780", 43.266615305},
        {"nikon corporation nikon d7500", 28.21},
        {"nikon corporation nikon d5600", 28.21},
        {"nikon corporation nikon d5", 43.266615305},
        {"nikon corporation nikon d810", 43.266615305},
        {"nikon corporation nikon z 50", 28.21},
        {"nikon corporation nikon z 5", 43.266615305},
        {"nikon corporation nikon z 6_2", 43.266615305},
        {"canon canon eos r5", 43.266615305},
        {"canon canon eos r50", 26.82},
        {"canon canon eos 800d", 26.82},
        {"canon canon eos 5d mark iv", 43.266615305},
        {"canon canon eos m50", 26.82},
        {"sony ilce-7m3", 43.266615305},
        {"sony ilce-6400", 28.21},
        {"sony dsc-rx100m7", 15.86},
        {"fujifilm x-t4", 28.21},
        {"fujifilm gfx100s", 54.78},
        {"om digital solutions om-1", 21.633},
        {"olympus corporation e-m1markii", 21.633},
        {"panasonic dc-gh5", 21.633},
        {"ricoh imaging company, ltd. pentax k-3 mark iii", 28.21},
        {"sigma fp l", 43.266615305},
        {"leica camera ag leica m11", 43.266615305},
        {"x-t4", std::nullopt},  // Fujifilm row needs its make
        {"acme zoomcam 3000", std::nullopt},
        {" ", std::nullopt},
    };
    // The doubles are compared exactly, so changing a digit in the camera table means changing it
    // here as well.
    for (const auto& [key, want] : cases) EXPECT_EQ(sensor_diagonal_mm(key), want) << key;
}

// ---- EXIF reader ----

TEST(ExifReader, BigEndianValuesAndInlineText) {
    Exif x;
    x.le = false;
    // Covers both storage forms at once: the make fills the inline field with no terminator, while
    // the 9-byte model lies outside the directory and has a NUL that must not reach the result.
    const Bytes tiff = x.build({x.ascii(271, "Sony"), x.ascii(272, std::string("ILCE-7M3\0", 9))},
                               {x.short1(40962, 6000), x.rational(37386, 50, 1), x.short1(41488, 3),
                                x.rational(41486, 1000, 3), x.short1(41989, 75),
                                x.ascii(36867, std::string("2023:01:05 03:04:05\0", 20))});
    const auto info = read_exif(tiff, empty_reader());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->make, "Sony");
    EXPECT_EQ(info->model, "ILCE-7M3");
    EXPECT_EQ(info->pixel_x_dimension, 6000u);
    EXPECT_EQ(info->focal_mm, 50.0);
    EXPECT_EQ(info->focal_35mm, 75.0);
    EXPECT_EQ(info->focal_plane_res_unit, 3);
    EXPECT_NEAR(*info->focal_plane_x_res, 333.333, 1e-3);
    EXPECT_EQ(info->date_time, "2023:01:05 03:04:05");
}

TEST(ExifReader, OddValues) {
    Exif x;
    // Text made only of spaces and NULs counts as absent. The empty date in tag 36867 makes the
    // reader fall back to 36868, and -50 / -1 has to come out as +50, which needs the signed type
    // to be honoured.
    const Bytes tiff = x.build({x.ascii(272, std::string("   \0\0", 5))},
                               {x.rational(37386, -50, -1, true), x.ascii(36867, std::string("\0", 1)),
                                x.ascii(36868, "2022:06:01 22:00:00"), x.rational(41486, 5, 0)},
                               /*exif pointer as SHORT*/ 3);
    const auto info = read_exif(tiff, empty_reader());
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->model);
    EXPECT_EQ(info->focal_mm, 50.0);
    EXPECT_EQ(info->date_time, "2022:06:01 22:00:00");
    EXPECT_FALSE(info->focal_plane_x_res);  // denominator 0

    // An Exif pointer with count 2 is ignored: make and model only.
    const Bytes two = x.build({x.ascii(271, "Canon")}, {x.rational(37386, 50, 1)}, 4, 2);
    const auto only = read_exif(two, empty_reader());
    ASSERT_TRUE(only);
    EXPECT_EQ(only->make, "Canon");
    EXPECT_FALSE(only->focal_mm);
}

TEST(ExifReader, UnreadableStructures) {
    Exif x;
    Bytes tiff = x.build({x.ascii(271, "Sony")}, {});
    // Offset 8 is where IFD0 begins, so these two bytes are its entry count. 513 entries would
    // take 6156 bytes in a block of 26, and the whole read is given up, not just the entries that
    // do not fit.
    tiff[8] = 0x01;  // 513 entries (little-endian count 0x0201)
    tiff[9] = 0x02;
    EXPECT_FALSE(read_exif(tiff, empty_reader()));
    // One byte short of the 8-byte TIFF header.
    const Bytes seven(tiff.begin(), tiff.begin() + 7);
    int calls = 0;
    // Counts the requests for more bytes. A count of zero at the end shows that a wrong byte-order
    // mark is refused from the block in memory, without going back to the file.
    const ByteRangeReader counting = [&](std::uint64_t, std::size_t) -> std::optional<Bytes> {
        ++calls;
        return std::nullopt;
    };
    // A 7-byte block asks its (empty) reader for the header and gets nothing.
    EXPECT_FALSE(read_exif(seven, empty_reader()));
    Bytes bad = x.build({x.ascii(271, "Sony")}, {});
    bad[0] = 'X';
    EXPECT_FALSE(read_exif(bad, counting));
    EXPECT_EQ(calls, 0);
    // Values pointing outside the block are simply absent.
    Bytes cut = x.build({x.ascii(272, "A long model name")}, {});
    // The 17-byte name occupies offsets 26 to 42, so cutting 4 bytes leaves the directory whole
    // but makes the value run past the end. The read still succeeds, without a model.
    cut.resize(cut.size() - 4);
    const auto info = read_exif(cut, empty_reader());
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->model);
}

// ---- camera hints ----

TEST(ExifHints, ScaleRules) {
    ExifInfo e;
    e.focal_mm = 50;
    e.focal_35mm = 75;
    // The 35 mm equivalent gives the sensor: 43.27 × 50 / 75 = 28.84 mm. Over the picture diagonal
    // of 7211 px that is 0.004 mm per pixel, and 206265 × 0.004 / 50 = 16.5012 arcsec. The bounds
    // are that value divided and multiplied by 1.8.
    auto h = hints_from_exif(e, 6000, 4000);
    ASSERT_EQ(h.used.size(), 2u);
    EXPECT_EQ(h.used[0], "EXIF focal length: scale 16.5012 arcsec/px (bounds 9.1673-29.7021)");
    EXPECT_EQ(h.used[1], "EXIF camera scale source: focal 50.00 mm, sensor diag 28.84 mm");
    EXPECT_FALSE(h.has_position());

    ExifInfo canon;
    canon.focal_mm = 50;
    canon.make = "Canon";
    canon.model = "Canon EOS R5";
    // Without an equivalent focal length the diagonal comes from the camera table. Full frame
    // makes 0.006 mm per pixel, so the scale is 1.5 times the one above.
    h = hints_from_exif(canon, 6000, 4000);
    ASSERT_FALSE(h.used.empty());
    EXPECT_EQ(h.used[0], "EXIF focal length: scale 24.7518 arcsec/px (bounds 13.7510-44.5532)");

    ExifInfo plane;
    plane.focal_mm = 50;
    plane.focal_plane_x_res = 4233.333;
    plane.focal_plane_res_unit = 2;
    // Unit 2 is the inch: 4233.333 / 25.4 = 166.67 pixels per mm, so 6000 × 4000 pixels cover 36 ×
    // 24 mm.
    h = hints_from_exif(plane, 6000, 4000);
    ASSERT_EQ(h.used.size(), 2u);
    EXPECT_EQ(h.used[1], "EXIF camera scale source: focal 50.00 mm, sensor diag 43.27 mm");
    // Focal-plane resolution refers to the picture as recorded. If the recorded width differs from
    // the present one, the picture was resized or cropped, and the density no longer applies.
    plane.pixel_x_dimension = 3000;  // disagrees with the picture by more than 5 %
    EXPECT_TRUE(hints_from_exif(plane, 6000, 4000).used.empty());

    ExifInfo tele;
    // 0.006 mm per pixel at 200 m of focal length is about 0.0062 arcsec per pixel.
    tele.focal_mm = 200000;
    tele.focal_35mm = 200000;
    h = hints_from_exif(tele, 6000, 4000);
    ASSERT_EQ(h.used.size(), 1u);  // scale out of range: source text only
    EXPECT_TRUE(h.used[0].starts_with("EXIF camera scale source"));
    EXPECT_FALSE(h.has_scale());

    ExifInfo dated;
    dated.date_time = "2023:01:05 03:04:05";
    // The date does not depend on the frame size, so zero dimensions still give an epoch.
    h = hints_from_exif(dated, 0, 0);
    ASSERT_EQ(h.used.size(), 1u);
    EXPECT_EQ(h.used[0], "EXIF date: observation epoch 2023.0113 (DATE-OBS (no exposure length available))");
}

TEST(ExifHints, JpegApp1Segments) {
    Scratch s;
    Exif x;
    const Bytes good = x.build({x.ascii(271, "Canon"), x.ascii(272, "Canon EOS R50")},
                               {x.rational(37386, 50, 1), x.ascii(36867, "2024:03:01 20:00:00")});
    Bytes broken = good;
    // Only the copy is damaged, and before wrapping, so the segment itself stays well formed and
    // just its TIFF block is unreadable. The failure also leaves no warning.
    broken[0] = 'Z';  // first Exif segment cannot be parsed; the second is used
    const std::string path = s.write("camera.jpg", jpeg_with({app1(broken), app1(good)}));
    const auto h = exif_hints(path, 6000, 4000);
    ASSERT_EQ(h.used.size(), 3u);
    EXPECT_EQ(h.used[1], "EXIF camera scale source: focal 50.00 mm, sensor diag 26.82 mm");
    EXPECT_TRUE(h.used[2].starts_with("EXIF date: observation epoch 2024.16"));
    EXPECT_TRUE(h.warnings.empty());
}

TEST(ExifHints, TiffStructuredFileReadByOffset) {
    Scratch s;
    Exif x;
    x.le = false;
    const Bytes tiff = x.build({x.ascii(271, "NIKON CORPORATION"), x.ascii(272, "NIKON D750")},
                               {x.rational(37386, 24, 1)});
    // A raw file of this kind is itself a TIFF structure, so offsets count from the start of the
    // file with no wrapper to skip.
    const auto h = exif_hints(s.write("frame.nef", tiff), 6016, 4016);
    ASSERT_EQ(h.used.size(), 2u);
    EXPECT_EQ(h.used[1], "EXIF camera scale source: focal 24.00 mm, sensor diag 43.27 mm");
}

// ---- exiftool stage ----

TEST(Exiftool, OutputLine) {
    // Fields are separated by tabs and "-" stands for a missing value. Blank lines before the
    // record and the carriage return are dropped. The diagonal follows from the crop factor: 43.27
    // / 2 = 21.63 mm.
    auto h = hints_from_exiftool_output("\r\n  \nORF\t5184\t3888\t12.0 mm\t24.0 mm\t2.0\t2021:08:10 23:30:00\t-\r\n",
                                        5184, 3888);
    ASSERT_EQ(h.used.size(), 3u);
    EXPECT_EQ(h.used[1], "EXIF camera scale source: focal 12.00 mm, crop 2.000, sensor diag 21.63 mm");
    EXPECT_TRUE(h.has_scale());
    EXPECT_TRUE(h.has_epoch());
    // The date stands one column further right than in the record above, so the second date column
    // is used when the first is "-". Fractional seconds do not spoil it.
    h = hints_from_exiftool_output("ORF\t1\t1\t-\t-\t-\t-\t2021:08:10 23:30:00.25\n", 10, 10);
    ASSERT_EQ(h.used.size(), 1u);  // no focal length: only the date
    EXPECT_TRUE(hints_from_exiftool_output("ORF\t1\t1\t12\n", 10, 10).used.empty());
}

TEST(Exiftool, ChildProcess) {
    Scratch s;
    const std::string raw = s.write("shot.orf", std::string("not a tiff structure"));
    // Missing tool: one warning.
    ToolOptions missing{(s.dir / "no-such-tool").string(), std::chrono::milliseconds(2000)};
    auto h = exiftool_hints(raw, 100, 100, missing);
    ASSERT_EQ(h.warnings.size(), 1u);
    EXPECT_EQ(h.warnings[0], "exiftool not available; camera metadata hints skipped");

    // A stand-in tool that records its last argument and prints one line.
    const std::string args_file = (s.dir / "args").string();
    // The loop runs through the arguments and keeps the last, which is the picture path. The
    // doubled backslashes leave \t and \n for the shell's printf to expand.
    const std::string tool = s.script(
        "fake-tool", "for a; do last=\"$a\"; done\nprintf '%s\\n' \"$last\" > '" + args_file +
                         "'\nprintf 'ORF\\t1\\t1\\t25 mm\\t50 mm\\t-\\t2023:01:05 03:04:05\\t-\\n'\n");
    const fs::path old_cwd = fs::current_path();
    // A relative name can only be resolved from here. The old directory is restored before the
    // assertions, since a failing ASSERT leaves the test at once and would strand later tests in a
    // deleted directory.
    fs::current_path(s.dir);
    h = exiftool_hints("shot.orf", 6000, 4000, {tool, std::chrono::milliseconds(5000)});
    fs::current_path(old_cwd);
    EXPECT_EQ(slurp(args_file), (s.dir / "shot.orf").string() + "\n");  // always absolute
    ASSERT_EQ(h.used.size(), 3u);
    // The crop column was "-", so the factor is derived from the two focal lengths: 50 / 25 = 2.
    EXPECT_EQ(h.used[1], "EXIF camera scale source: focal 25.00 mm, crop 2.000, sensor diag 21.63 mm");

    // A failing tool: empty record, no warning.
    h = exiftool_hints(raw, 6000, 4000, {s.script("fail-tool", "exit 3\n"), std::chrono::milliseconds(5000)});
    EXPECT_TRUE(h.used.empty());
    EXPECT_TRUE(h.warnings.empty());

    // A hung tool (and its children) is killed at the time limit.
    const auto t0 = std::chrono::steady_clock::now();
    // The background sleep inherits the script's output. Killing only the shell would leave that
    // output open for up to 30 s, so the 10 s bound below tells a kill of the whole group from a
    // kill of the parent.
    h = exiftool_hints(raw, 6000, 4000, {s.script("hung-tool", "sleep 30 & sleep 30\n"), std::chrono::milliseconds(200)});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(h.used.empty());
    EXPECT_TRUE(h.warnings.empty());
}

TEST(Exiftool, JpegAndTiffNamesOnlyWithTheSwitchOff) {
    Scratch s;
    const std::string marker = (s.dir / "ran").string();
    const ToolOptions tool{s.script("t", "touch '" + marker + "'\n"), std::chrono::milliseconds(5000)};
    const std::string jpg = s.write("plain.jpg", jpeg_with({}));
    const char* old = std::getenv("QY_PERF_SOLVE_V2");
    // The text is copied because later setenv calls may invalidate the pointer from getenv.
    // Afterwards the pointer serves only to tell "was set" from "was not set".
    const std::string saved = old ? old : "";
    // The tool runs for these names only when the value is an off word. Surrounding spaces are
    // ignored but case is not: " off " switches it off, "OFF" does not.
    for (const auto& [value, runs] : std::vector<std::pair<const char*, bool>>{
             {nullptr, false}, {"1", false}, {"OFF", false}, {" off ", true}, {"0", true}, {"false", true}}) {
        if (value) ::setenv("QY_PERF_SOLVE_V2", value, 1);
        else ::unsetenv("QY_PERF_SOLVE_V2");
        // Clears the trace of the previous round. Removing a file that does not exist is not an
        // error.
        fs::remove(marker);
        exif_hints(jpg, 100, 100, tool);
        EXPECT_EQ(fs::exists(marker), runs) << (value ? value : "(unset)");
    }
    // The environment belongs to the whole process, so the caller's setting is put back for the
    // tests that follow.
    if (old) ::setenv("QY_PERF_SOLVE_V2", saved.c_str(), 1);
    else ::unsetenv("QY_PERF_SOLVE_V2");
}

TEST(Exiftool, RealToolReadsAPngExifChunk) {
    // The shell's exit status tells whether the program is on the search path; its output is
    // discarded.
    if (std::system("command -v exiftool >/dev/null 2>&1") != 0) LOOMSTEAD_MISSING("exiftool (libimage-exiftool-perl)");
    Scratch s;
    Exif x;
    x.le = false;
    const Bytes tiff = x.build({x.ascii(271, "Acme"), x.ascii(272, "Zoomcam")},
                               {x.rational(37386, 50, 1), x.short1(41989, 75)});
    auto be32 = [](Bytes& b, std::uint32_t v) {
        b.insert(b.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
    };
    // Writes one PNG chunk. The length covers the data alone, while the checksum covers the four
    // type letters and the data, which is why those two are joined in body first.
    auto chunk = [&](Bytes& png, const char* type, const Bytes& data) {
        be32(png, std::uint32_t(data.size()));
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        be32(png, std::uint32_t(crc32(0, body.data(), uInt(body.size()))));
    };
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    be32(ihdr, 1);
    be32(ihdr, 1);
    // 8 bits per sample, greyscale, and default compression, filter and interlace: the smallest
    // valid image, one pixel.
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
    chunk(png, "IHDR", ihdr);
    chunk(png, "eXIf", tiff);
    // A PNG row starts with a filter byte, so one grey pixel takes two bytes before compression.
    const Bytes raw_row{0, 0};
    Bytes idat(compressBound(2));
    uLongf n = idat.size();
    compress(idat.data(), &n, raw_row.data(), 2);
    // compress replaced n by the real size. The buffer was sized for the worst case, and its
    // unused tail must not enter the chunk.
    idat.resize(n);
    chunk(png, "IDAT", idat);
    chunk(png, "IEND", {});
    const auto h = exif_hints(s.write("-x.png", png), 6000, 4000);  // a name that looks like an option
    ASSERT_FALSE(h.used.empty());
    EXPECT_EQ(h.used[0], "EXIF focal length: scale 16.5012 arcsec/px (bounds 9.1673-29.7021)");
}

// ---- FITS and XISF headers ----

TEST(FitsHints, Positions) {
    // CRVAL takes precedence over the OBJCT pair. Right ascension wraps, -10 to 350, while
    // declination is clamped, 95 to 90.
    auto h = fits_keyword_hints(keys({{"CRVAL1", "-10"}, {"CRVAL2", "95"}, {"OBJCTRA", "01 00 00"}, {"OBJCTDEC", "1"}}));
    EXPECT_DOUBLE_EQ(h.ra_deg, 350);
    EXPECT_DOUBLE_EQ(h.dec_deg, 90);
    EXPECT_DOUBLE_EQ(h.radius_deg, 3);
    ASSERT_EQ(h.used.size(), 1u);
    EXPECT_EQ(h.used[0], "FITS WCS CRVAL: RA 350.00000 Dec 90.00000 radius 3 deg");
    // A non-finite CRVAL stops the position search.
    EXPECT_FALSE(fits_keyword_hints(keys({{"CRVAL1", "1e999"}, {"CRVAL2", "5"}, {"RA", "1"}, {"DEC", "2"}})).has_position());

    h = fits_keyword_hints(keys({{"OBJCTRA", "05 35 17.3"}, {"OBJCTDEC", "-05 23 28"}}));
    // Sexagesimal right ascension is in hours: 5 h 35 m 17.3 s is 5.588139 h, and times 15 that is
    // 83.82208 degrees.
    EXPECT_NEAR(h.ra_deg, 83.82208, 1e-5);
    EXPECT_NEAR(h.dec_deg, -5.39111, 1e-5);
    EXPECT_DOUBLE_EQ(h.radius_deg, 8);
    EXPECT_EQ(h.used.at(0), "FITS target RA/Dec: RA 83.82208 Dec -5.39111 radius 8 deg");

    // A plain number is read by its keyword. In OBJCTRA 83.8 means hours, 1257 degrees or 177
    // after wrapping; in RA it means degrees. An h in the text makes RA hours as well, and a pair
    // with one half missing is passed over.
    const std::pair<KeywordMap, double> ra_cases[] = {
        {keys({{"OBJCTRA", "83.8"}, {"OBJCTDEC", "0"}}), 177.0},
        {keys({{"RA", "83.8"}, {"DEC", "0"}}), 83.8},
        {keys({{"RA", "5h35m"}, {"DEC", "0"}}), 83.75},
        {keys({{"OBJCTRA", "1 0 0"}, {"RA", "40"}, {"DEC", "0"}}), 40.0},  // OBJCTDEC missing
        {keys({{"RADEG", "-10"}, {"DECDEG", "0"}}), 350.0},
    };
    for (const auto& [map, ra] : ra_cases) EXPECT_NEAR(fits_keyword_hints(map).ra_deg, ra, 1e-9);
    // The sign has to be taken from the text, because the degree part -00 is numerically zero and
    // would lose it.
    EXPECT_DOUBLE_EQ(fits_keyword_hints(keys({{"RA", "10"}, {"DEC", "-00 30 00"}})).dec_deg, -0.5);
    EXPECT_DOUBLE_EQ(fits_keyword_hints(keys({{"RA", "10"}, {"DEC", "+12\xC2\xB0 30' 00\""}})).dec_deg, 12.5);
}

TEST(FitsHints, Scales) {
    // A matrix of exactly 1 arcsec per pixel turned by 30 degrees. CD1_1 alone would give 0.866,
    // so the expected 1.0000 shows that the rotation is taken into account. The 17 digits keep the
    // doubles exact.
    const double c = std::cos(M_PI / 6) / 3600, s = std::sin(M_PI / 6) / 3600;
    auto h = fits_keyword_hints(keys({{"CD1_1", fmt::format("{:.17g}", c)}, {"CD1_2", fmt::format("{:.17g}", -s)},
                                      {"CD2_1", fmt::format("{:.17g}", s)}, {"CD2_2", fmt::format("{:.17g}", c)}}));
    EXPECT_EQ(h.used.at(0), "FITS CD: scale 1.0000 arcsec/px (bounds 0.8333-1.2000)");
    // An all-zero CD matrix ends the search without a scale.
    h = fits_keyword_hints(keys({{"CD1_1", "0"}, {"CD1_2", "0"}, {"CD2_1", "0"}, {"CD2_2", "0"}, {"CDELT1", "1"},
                                 {"CDELT2", "1"}, {"PIXSCALE", "2"}}));
    EXPECT_FALSE(h.has_scale());
    EXPECT_TRUE(h.used.empty());
    // The sign only mirrors the axis. 0.0005 × 3600 = 1.8, and these bounds use a factor of 1.25.
    h = fits_keyword_hints(keys({{"CDELT1", "-0.0005"}, {"CDELT2", "0.0005"}}));
    EXPECT_EQ(h.used.at(0), "FITS CDELT: scale 1.8000 arcsec/px (bounds 1.4400-2.2500)");

    // A PIXSCALE of zero is skipped and, unlike the zero CD matrix, does not end the search. The
    // optics give 206.265 × 3.76 / 400 = 1.9389, with bounds at a factor of 1.35.
    const KeywordMap optics = keys({{"PIXSCALE", "0"}, {"FOCALLEN", "400"}, {"XPIXSZ", "3.76"}});
    h = fits_keyword_hints(optics);
    EXPECT_EQ(h.used.at(0), "FITS FOCALLEN/XPIXSZ: scale 1.9389 arcsec/px (bounds 1.4362-2.6175)");
    KeywordMap binned = optics;
    binned["XBINNING"] = "2";
    // XPIXSZ may or may not already include the binning, so both readings are kept. The range runs
    // from 1.9389 / 1.35 to 3.8778 × 1.35.
    h = fits_keyword_hints(binned);
    EXPECT_EQ(h.used.at(0),
              "FITS FOCALLEN/XPIXSZ (binning convention ambiguous): scale 1.9389 or 3.8778 arcsec/px (bounds "
              "1.4362-5.2350)");
    // This SWCREATE value settles the question: the pixel size is taken as already binned, and the
    // factor 2 is not applied again.
    binned["SWCREATE"] = "MaxIm DL Version 6.40";
    EXPECT_EQ(fits_keyword_hints(binned).used.at(0), "FITS FOCALLEN/XPIXSZ: scale 1.9389 arcsec/px (bounds 1.4362-2.6175)");
    KeywordMap words = optics;
    // An unreadable XBINNING does not send the search on to XBIN; the result is that of an
    // unbinned frame.
    words["XBINNING"] = "two";
    words["XBIN"] = "2";
    EXPECT_EQ(fits_keyword_hints(words).used.at(0), "FITS FOCALLEN/XPIXSZ: scale 1.9389 arcsec/px (bounds 1.4362-2.6175)");
    EXPECT_EQ(fits_keyword_hints(keys({{"PIXSCALE", "1.5"}})).used.at(0),
              "FITS pixel scale: scale 1.5000 arcsec/px (bounds 1.2000-1.8750)");
}

TEST(FitsHints, Epochs) {
    auto h = fits_keyword_hints(keys({{"DATE-OBS", "2023-01-05T03:04:05"}, {"EXPTIME", "300"}}));
    // The text shows four decimals and cannot reveal a shift of 150 s, about 4.8e-6 years, so the
    // number is checked too. 31557600 is the number of seconds in a Julian year.
    EXPECT_NEAR(h.epoch_jyear, 2023.0113091 + 150.0 / 31557600, 1e-7);
    EXPECT_EQ(h.used.at(0), "FITS DATE-OBS: observation epoch 2023.0113 (DATE-OBS + EXPTIME/2)");
    h = fits_keyword_hints(keys({{"DATE-OBS", "2023-01-05T03:04:05"}, {"DATE-END", "2023-01-05T03:09:05"}}));
    EXPECT_EQ(h.used.at(0), "FITS DATE-OBS: observation epoch 2023.0113 (mid-point of DATE-OBS..DATE-END)");
    // 4e7 s is over a year and is treated as if no exposure length were given.
    h = fits_keyword_hints(keys({{"DATE-OBS", "2023-01-05T03:04:05"}, {"EXPTIME", "4e7"}}));
    EXPECT_EQ(h.used.at(0), "FITS DATE-OBS: observation epoch 2023.0113 (DATE-OBS (no exposure length available))");
    // An unreadable DATE-OBS falls back to DATE. Noon on 1 June is 151.5 / 365 = 0.415.
    h = fits_keyword_hints(keys({{"DATE-OBS", "unknown"}, {"DATE", "2023-06-01"}}));
    EXPECT_TRUE(h.used.at(0).starts_with("FITS DATE: observation epoch 2023.41"));
}

TEST(FitsHints, HeaderFiles) {
    Scratch s;
    // Later duplicate wins; comments and quotes go; cards without "=" are left out.
    const std::string header = fits_header({
        "SIMPLE  =                    T",
        "DATE-OBS= '2020-01-01T00:00:00'",
        "DATE-OBS= '2023-01-05T03:04:05' / UTC start",
        "OBJECT  = 'O''Brien / field'    / name",
        "COMMENT RA = 10",
        "OBJCTRA = '05 35 17.3'",
        "OBJCTDEC= '-05 23 28'",
        "FOCALLEN=                  400",
        "XPIXSZ  =                 3.76",
        "XBINNING=                    1",
    });
    // The upper-case extension must be recognised too. The zero block after the header stands for
    // image data, which must not be parsed as cards.
    const std::string path = s.write("light.FIT", header + std::string(2880, '\0'));
    const auto map = read_fits_keywords(path);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->at("DATE-OBS"), "2023-01-05T03:04:05");
    // The slash inside the quotes does not start a comment, and the doubled quote is kept as
    // written.
    EXPECT_EQ(map->at("OBJECT"), "O''Brien / field");
    EXPECT_FALSE(map->contains("COMMENT"));
    const auto h = file_hints(path, 100, 100);
    ASSERT_EQ(h.used.size(), 3u);
    EXPECT_EQ(h.used[0], "FITS target RA/Dec: RA 83.82208 Dec -5.39111 radius 8 deg");
    EXPECT_EQ(h.used[1], "FITS FOCALLEN/XPIXSZ: scale 1.9389 arcsec/px (bounds 1.4362-2.6175)");
    EXPECT_EQ(h.used[2], "FITS DATE-OBS: observation epoch 2023.0113 (DATE-OBS (no exposure length available))");

    // One byte less than a single header block.
    const auto small = file_hints(s.write("tiny.fits", std::string(2879, ' ')), 1, 1);
    ASSERT_EQ(small.warnings.size(), 1u);
    EXPECT_EQ(small.warnings[0], "FITS metadata unavailable: file too small for FITS");
    const auto missing = file_hints((s.dir / "gone.fts").string(), 1, 1);
    ASSERT_EQ(missing.warnings.size(), 1u);
    // The reason after the last colon is left out of the comparison, so only the prefix with the
    // path is fixed.
    EXPECT_TRUE(missing.warnings[0].starts_with("FITS metadata unavailable: " + (s.dir / "gone.fts").string() + ": "));

    // 70 blocks without END: only 64 are read.
    std::string endless;
    // Two cards without END pad to exactly one block, so b is the block number. The optics sit in
    // block 65, past the limit, and the missing END does not make the read fail.
    for (int b = 0; b < 70; ++b)
        endless += fits_header({b == 65 ? "FOCALLEN=  400" : "HISTORY x", b == 65 ? "XPIXSZ  = 3.76" : "HISTORY y"}, false);
    const auto endless_map = read_fits_keywords(s.write("endless.fits", endless));
    ASSERT_TRUE(endless_map);
    EXPECT_FALSE(endless_map->contains("FOCALLEN"));
}

TEST(XisfHints, FitsKeywordElements) {
    Scratch s;
    // Builds the fixed 16-byte start of an XISF file: the signature, the XML length as four
    // little-endian bytes and four reserved zeros, followed by the XML.
    auto xisf = [](const std::string& xml) {
        std::string f = "XISF0100";
        const std::uint32_t n = std::uint32_t(xml.size());
        f += std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
        f += std::string(4, '\0');
        return f + xml;
    };
    const std::string xml =
        "<?xml version=\"1.0\"?><xisf><Image>"
        "<FITSKeyword name=\"date-obs\" value=\" '2023-01-05T03:04:05' \" comment=\"\"/>"
        "<FITSKeyword name=\"DATE-OBS\" value=\"'2021-01-01'\"/>"
        "<FITSKeyword name=\"EXPTIME\" value=\"300\" comment=\"s\"/>"
        "<FITSKeyword name=\"RA\"/>"
        "<FITSKeyword name=\"OBJCTRA\" value=\"05 35 17\"/><FITSKeyword name=\"OBJCTDEC\" value=\"-05 23 28\"/>"
        "</Image></xisf>";
    const std::string path = s.write("stack.xisf", xisf(xml));
    const auto map = read_xisf_keywords(path);
    ASSERT_TRUE(map);
    // Names are folded to upper case, so both date elements share one key. The first one wins
    // here, the reverse of the FITS rule, and only the outer spaces are trimmed.
    EXPECT_EQ(map->at("DATE-OBS"), "'2023-01-05T03:04:05'");  // first element wins, quotes kept
    // An element without a value attribute is left out and not stored as empty text.
    EXPECT_FALSE(map->contains("RA"));
    const auto h = file_hints(path, 100, 100);
    ASSERT_EQ(h.used.size(), 1u);  // XISF gives only the epoch
    EXPECT_EQ(h.used[0], "XISF DATE-OBS: observation epoch 2023.0113 (DATE-OBS + EXPTIME/2)");
    EXPECT_FALSE(h.has_position());

    // In order: wrong version digits, a stated length of zero, 6 bytes of XML announced with 2
    // present, and a file shorter than the fixed start. For the last, only the common prefix of
    // the warning is checked.
    const std::pair<std::string, std::string> bad[] = {
        {"XISF0200" + std::string(8, '\0'), "not a monolithic XISF file"},
        {"XISF0100" + std::string(8, '\0'), "implausible XISF header length"},
        {xisf("<xisf>").substr(0, 18), "truncated XISF header: "},
        {"XISF01", ""},
    };
    for (const auto& [bytes, what] : bad) {
        const std::string p = s.write("bad.xisf", bytes);
        const auto r = file_hints(p, 1, 1);
        ASSERT_EQ(r.warnings.size(), 1u) << what;
        EXPECT_TRUE(r.warnings[0].starts_with("XISF metadata unavailable: " + p + ": " + what)) << r.warnings[0];
    }
}
