// The picture exports: FITS and XISF layouts, the TIFF writer and export
// stretch, JPEG through the converter, the full-model extensions (read back
// by astropy), and whole-file replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <bit>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "output/export.hpp"
#include "picture/fits.hpp"
#include "models/lookup.hpp"
#include "picture_fixtures.hpp"
#include "common/platform.hpp"
#include "wcs_fixtures.hpp"
#include "picture/xisf.hpp"
#include "missing_tool.hpp"

using namespace sorvenna;
using picture_test::Bytes;
using picture_test::Folder;
using picture_test::read_file;
using picture_test::write_file;

namespace {

// An empty `data` means a flat plane of 0.25. Otherwise the list is taken as it is, with no check
// of its length against w x h, so callers must pass exactly w * h values in row order.
image::LumaImage picture(std::size_t w, std::size_t h, std::vector<float> data = {}) {
    image::LumaImage p;
    p.width = w;
    p.height = h;
    p.data = data.empty() ? std::vector<float>(w * h, 0.25f) : std::move(data);
    return p;
}

// Has no bounds check: `from + n` must lie inside the buffer, so tests settle the file size or
// header end first, or clamp `n`.
std::string text_of(const Bytes& b, std::size_t from, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data()) + from, n);
}

// FITS stores floats big-endian. Building the word by shifts makes the result independent of the
// host's byte order, and the bit cast keeps NaN and the sign of zero intact.
float be_float(const Bytes& b, std::size_t at) {
    std::uint32_t v = std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 |
                      b[at + 3];
    return std::bit_cast<float>(v);
}

// Where the END card of the header starting at `from` ends, block-aligned.
std::size_t header_end(const Bytes& b, std::size_t from) {
    // Cards are 80 bytes and blocks 2880, so `from` must itself be block-aligned. An END card at
    // byte 880 gives (880 / 2880 + 1) * 2880 = 2880, and one in the last slot, at 2800, gives 2880
    // as well.
    for (std::size_t p = from; p + 80 <= b.size(); p += 80)
        if (text_of(b, p, 80) == "END" + std::string(77, ' ')) return (p / 2880 + 1) * 2880;
    // Zero can't be mistaken for a real answer, because a header that has its END card ends at
    // 2880 or later.
    return 0;
}

// A solution with radial and warp distortion that carries an export SIP and a lookup.
solver::Solution distorted_solution() {
    solver::Solution s = wcs_fixtures::tan_solution(150, 20, 30, 1200, 800, -0.08, true);
    lookup::build_distortion_lookup(s);
    return s;
}

// A converter stand-in that writes a marker file at --out.
std::string marker_converter(const Folder& dir) {
    const std::string fake = dir / "fake-convert";
    // The loop shifts until one argument is left, so the marker goes to whatever path comes last
    // on the command line. The input picture is never read.
    write_file(fake, std::string("#!/bin/sh\nwhile [ $# -gt 1 ]; do shift; done\necho MARKER > \"$1\"\n"));
    ::chmod(fake.c_str(), 0755);
    return fake;
}

// Sets an environment variable for one scope. Guards on the same name may nest: the inner one puts
// back the outer one's value when it is destroyed. The environment belongs to the whole process,
// so no other thread should be reading it meanwhile.
struct EnvGuard {
    std::string name, old;
    bool had;
    EnvGuard(const char* n, const std::string& value) : name(n) {
        // The old value has to be copied before `setenv` runs, since that call may invalidate the
        // pointer `getenv` returned.
        const char* o = std::getenv(n);
        // Kept apart from `old` so that a variable which was unset is unset again, not left behind
        // as an empty string.
        had = o != nullptr;
        if (had) old = o;
        ::setenv(n, value.c_str(), 1);
    }
    ~EnvGuard() {
        if (had) ::setenv(name.c_str(), old.c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

}  // namespace

TEST(FitsExport, Layout) {
    Folder dir;
    const std::vector<fits::FitsCard> cards = {{"CTYPE1", "'RA---TAN-SIP'", "TAN with SIP"},
                                               {"HISTORY", "a note", ""},
                                               {"LONGCARD", "'" + std::string(90, 'x') + "'", "cut"},
                                               {"AMP", "'a&b \"q\"'", "x<y"}};
    std::vector<float> px(100, 1.5f);
    // The four values the writer could treat specially: NaN and both infinities are to become
    // zero, while negative zero is to pass through.
    px[0] = NAN, px[1] = INFINITY, px[2] = -INFINITY, px[3] = -0.0f;
    // Neither `a` nor `a/b` exists yet, so this also requires the writer to create the parent
    // folders.
    const std::string path = dir / "a/b/c.fits";
    ASSERT_TRUE(exports::write_fits(path, picture(10, 10, px), cards, {}));
    const Bytes f = read_file(path);
    const std::size_t data = header_end(f, 0);
    ASSERT_EQ(data, 2880u);
    EXPECT_EQ(f.size(), data + 2880);  // 400 data bytes and 2480 zeros, no extensions
    EXPECT_EQ(text_of(f, 0, 80), "SIMPLE  =                    T / conforms to FITS standard" + std::string(22, ' '));
    EXPECT_EQ(text_of(f, 80, 30), "BITPIX  =                  -32");
    EXPECT_EQ(text_of(f, 5 * 80, 30), "EXTEND  =                    T");
    // The program's own card sits at index 6, after the structural ones, which puts the caller's
    // four cards at 7 to 10 in the order given.
    EXPECT_EQ(text_of(f, 6 * 80, 10), "SORVENNA= ");
    EXPECT_EQ(text_of(f, 8 * 80, 18), "HISTORY = a note  ");
    // Eight key characters, `= ` and the opening quote take 11 bytes, leaving 69 of the 90 x's
    // before the card ends at 80. The closing quote and the comment no longer fit.
    EXPECT_EQ(text_of(f, 9 * 80, 80), "LONGCARD= '" + std::string(69, 'x'));
    EXPECT_EQ(text_of(f, 10 * 80, 29), "AMP     = 'a&b \"q\"' / x<y    ");
    EXPECT_EQ(be_float(f, data), 0.0f);
    EXPECT_EQ(be_float(f, data + 4), 0.0f);
    EXPECT_FALSE(std::signbit(be_float(f, data + 8)));
    // Negative zero compares equal to zero, so only the sign bit shows that it was written
    // unchanged.
    EXPECT_TRUE(std::signbit(be_float(f, data + 12)));
    EXPECT_EQ(be_float(f, data + 16), 1.5f);
    EXPECT_TRUE(std::all_of(f.begin() + std::ptrdiff_t(data + 400), f.end(), [](auto b) { return b == 0; }));

    // Extension bytes that are not whole blocks: refused before anything is made.
    const auto bad = exports::write_fits(dir / "new/x.fits", picture(2, 2), cards, Bytes(2881, 0));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "extension block is not FITS block aligned");
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST(XisfExport, LayoutAndReadBack) {
    Folder dir;
    const std::vector<fits::FitsCard> cards = {{"LONGCARD", "'" + std::string(90, 'x') + "'", "kept whole"},
                                               {"AMP", "'a&b'", "x<y \"q\""}};
    std::vector<float> px = {NAN, INFINITY, -0.0f, 2.5f, 0.125f, 7};
    const std::string path = dir / "d/e.xisf";
    ASSERT_TRUE(exports::write_xisf(path, picture(3, 2, px), cards));
    const Bytes f = read_file(path);
    EXPECT_EQ(text_of(f, 0, 8), "XISF0100");
    // The header length is little-endian at byte 8. The top byte is widened to unsigned first,
    // because shifting it by 24 as an int could reach the sign bit.
    const std::uint32_t len = f[8] | f[9] << 8 | f[10] << 16 | std::uint32_t(f[11]) << 24;
    const std::string xml = text_of(f, 16, len);
    // The location holds offset and size: the pixels start at 4096 and take 3 x 2 x 4 = 24 bytes.
    EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?><xisf version=\"1.0\"><Image "
                                "geometry=\"3:2:1\" sampleFormat=\"Float32\" colorSpace=\"Gray\" "
                                "byteOrder=\"little\" location=\"attachment:4096:24\"><FITSKeyword name=\"SORVENNA\""))
        << xml;
    // XML has no 80-byte card limit, so the value that the FITS writer cuts survives here in full.
    EXPECT_NE(xml.find("<FITSKeyword name=\"LONGCARD\" value=\"&apos;" + std::string(90, 'x') +
                       "&apos;\" comment=\"kept whole\"/>"),
              std::string::npos);
    EXPECT_NE(xml.find("value=\"&apos;a&amp;b&apos;\" comment=\"x&lt;y &quot;q&quot;\""), std::string::npos);
    EXPECT_TRUE(xml.ends_with("</Image></xisf>"));
    ASSERT_EQ(f.size(), 4096u + 24);
    // The solver's own XISF reader gets the pixels back, NaN and inf as 0.
    const auto back = xisf::read_image(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, 3u);
    EXPECT_EQ(back->data[0], 0.0f);
    EXPECT_EQ(back->data[1], 0.0f);
    // Checks the raw bytes of the first three pixels. The third is negative zero, whose sign bit
    // lands in the last byte, 0x80, in little-endian order; comparing floats would not reveal it.
    EXPECT_EQ(Bytes(f.begin() + 4096, f.begin() + 4108), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}));
    EXPECT_EQ(back->data[5], 7.0f);

    // The attachment moves to 8192 once 16 + the header passes 4096.
    const auto header_length = [&](std::size_t comment) {
        // The letter c needs no XML escape, so each extra comment character lengthens the header
        // by exactly one byte.
        const std::vector<fits::FitsCard> one = {{"K", "1", std::string(comment, 'c')}};
        const auto b = exports::xisf_image_bytes(picture(3, 2), one);
        // Returns the XML length and the attachment offset. Two length bytes are enough for
        // headers this short, and the offset is the file size less the 24 pixel bytes at the end.
        return std::pair{std::size_t(b->at(8) | b->at(9) << 8), b->size() - 24};
    };
    // With `base` taken off, a comment of n characters gives a header of base + n bytes. The
    // switch from 4096 to 8192 doesn't disturb this, as both offsets have four digits.
    const std::size_t base = header_length(1).first - 1;
    // 16 + 4080 is exactly 4096, so the pixels can still follow directly; one more byte pushes
    // them to the next step.
    EXPECT_EQ(header_length(4080 - base), (std::pair<std::size_t, std::size_t>{4080, 4096}));
    EXPECT_EQ(header_length(4081 - base), (std::pair<std::size_t, std::size_t>{4081, 8192}));
}

TEST(TiffExport, WriterLayoutAndLibtiff) {
    Folder dir;
    const auto one = exports::tiff_rgb8_bytes(1, 1, Bytes{10, 20, 30});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 155u);
    EXPECT_EQ(Bytes(one->begin() + 152, one->end()), (Bytes{10, 20, 30}));
    // Little-endian mark, the number 42, the directory at offset 8 and 11 entries in it. The
    // directory ends at 8 + 2 + 11 * 12 + 4 = 146, which leaves 6 bytes before the pixels at 152.
    EXPECT_EQ(Bytes(one->begin(), one->begin() + 10), (Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 11, 0}));

    const std::uint32_t w = 7, h = 5;
    Bytes rgb(3 * w * h);
    // The 105 bytes run from 0 to 104 without wrapping, so each is unique and a swapped channel,
    // column or row would show.
    std::iota(rgb.begin(), rgb.end(), 0);
    const std::string path = dir / "x.png";  // any extension gets TIFF bytes
    ASSERT_TRUE(write_tiff_rgb8(path, w, h, rgb));
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::vector<std::uint32_t> px(w * h);
    // libtiff's plain RGBA call puts the origin at the bottom left. Asking for top left makes
    // pixel i line up with `rgb[3 * i]`.
    ASSERT_EQ(TIFFReadRGBAImageOriented(t, w, h, px.data(), ORIENTATION_TOPLEFT, 0), 1);
    TIFFClose(t);
    for (std::size_t i = 0; i < px.size(); ++i) {
        EXPECT_EQ(TIFFGetR(px[i]), rgb[3 * i]);
        EXPECT_EQ(TIFFGetB(px[i]), rgb[3 * i + 2]);
    }

    // 70000 x 70000 x 3 is 14.7 billion bytes, beyond TIFF's 32-bit offsets. The pixel list can be
    // empty because the size is refused before the pixels matter.
    const auto big = exports::tiff_rgb8_bytes(70000, 70000, {});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "image too large for TIFF export");
}

TEST(TiffExport, Stretch) {
    // Confirms that red, green and blue agree in each pixel, then keeps one value per pixel.
    const auto grey = [](const std::vector<std::uint8_t>& rgb) {
        std::vector<int> g;
        for (std::size_t i = 0; i < rgb.size(); i += 3) {
            EXPECT_TRUE(rgb[i] == rgb[i + 1] && rgb[i] == rgb[i + 2]);
            g.push_back(rgb[i]);
        }
        return g;
    };
    EXPECT_EQ(grey(exports::stretch_rgb8(picture(2, 2, {NAN, NAN, NAN, NAN}))), std::vector<int>(4, 0));
    // A constant picture has no range between black and white point; it must come out black, not
    // divide by zero.
    EXPECT_EQ(grey(exports::stretch_rgb8(picture(2, 2, {3, 3, 3, 3}))), std::vector<int>(4, 0));
    std::vector<float> ramp(1000);
    std::iota(ramp.begin(), ramp.end(), 0.0f);
    // Reversing puts value v at index 999 - v, so the stretch can't rely on sorted input.
    std::reverse(ramp.begin(), ramp.end());
    ramp.push_back(INFINITY);
    ramp.push_back(-INFINITY);
    ramp.push_back(NAN);
    const auto g = grey(exports::stretch_rgb8(picture(ramp.size(), 1, ramp)));
    // Black point 5 and white point 995 span 990, so 500 maps to sqrt(495 / 990) x 255 = 180.3,
    // stored as 180.
    EXPECT_EQ(g[999 - 500], 180);
    EXPECT_EQ(g[999 - 5], 0);
    EXPECT_EQ(g[999 - 6], 8);  // sqrt(1 / 990) x 255 = 8.1
    EXPECT_EQ(g[999 - 995], 255);
    // Positive infinity turns black like the other non-finite pixels, not white.
    EXPECT_EQ(g[1000], 0);
    EXPECT_EQ(g[1001], 0);
    EXPECT_EQ(g[1002], 0);
    // 400000 pixels sample every second one, 399999 all: with a ramp on the
    // even pixels and zeros on the odd ones, only the first sees no zeros.
    for (std::size_t n : {std::size_t(400000), std::size_t(399999)}) {
        std::vector<float> v(n, 0.0f);
        for (std::size_t i = 0; i < n; i += 2) v[i] = float(i);
        const auto s = exports::stretch_rgb8(picture(n, 1, v));
        // The 200000 sampled values are 0, 2, 4 and so on, and the one 0.5 % of the way up is
        // number 1000, which is 2000. In the other case the zeros fill the low half of the
        // samples, so the same pixel rises to a grey of about 18.
        if (n == 400000) EXPECT_EQ(s[3 * 2000], 0);   // black point 2000
        else EXPECT_GT(s[3 * 2000], 0);               // black point 0
    }
}

TEST(JpegExport, ExtensionsConverterAndErrors) {
    Folder dir;
    const std::string fake = marker_converter(dir);
    EnvGuard conv("SORVENNA_CONVERTER", fake);
    const std::string tmp = dir / "tmp";
    std::filesystem::create_directory(tmp);
    // Points temporary files at an empty folder of the test's own, so that the last check can spot
    // anything left behind.
    EnvGuard tmpdir("TMPDIR", tmp);
    const Bytes rgb(3 * 4 * 2, 100);
    // Only a final .jpg or .jpeg, in upper or lower case, selects the converter. A name that is
    // nothing but `.jpg` has no extension, and a folder called `pics.jpg` doesn't affect the file
    // inside it.
    const std::vector<std::pair<std::string, bool>> paths = {
        {"out.JPG", true}, {"out.Jpeg", true}, {"out.jpg", true}, {"out.jpe", false},
        {"out", false},    {".jpg", false},    {"pics.jpg/out", false}};
    std::filesystem::create_directory(dir / "pics.jpg");
    for (const auto& [name, jpeg] : paths) {
        SCOPED_TRACE(name);
        const std::string p = dir / name;
        ASSERT_TRUE(write_rgb8_picture(p, 4, 2, rgb));
        const Bytes b = read_file(p);
        EXPECT_EQ(text_of(b, 0, 2) == "II", !jpeg);
        // The length is clamped because the marker file is only a few bytes long and `text_of`
        // would read past a shorter one.
        EXPECT_EQ(text_of(b, 0, std::min<std::size_t>(6, b.size())) == "MARKER", jpeg);
    }
    // A converter that fails: its trimmed error stream; one that is missing:
    // the system's text. No temporary file stays behind either way.
    const std::string failing = dir / "failing-convert";
    write_file(failing, std::string("#!/bin/sh\nprintf ' bad input \\n' >&2\nexit 1\n"));
    ::chmod(failing.c_str(), 0755);
    {
        // Replaces the working converter for this block only; the outer guard's value returns at
        // the closing brace.
        EnvGuard c("SORVENNA_CONVERTER", failing);
        const auto r = exports::write_jpeg(dir / "f.jpg", picture(4, 2));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "sorvenna-convert jpeg write failed: bad input");
    }
    {
        EnvGuard c("SORVENNA_CONVERTER", dir / "missing-convert");
        const auto r = exports::write_jpeg(dir / "g.jpg", picture(4, 2));
        ASSERT_FALSE(r);
        // A program that can't be started has no error stream to quote, so the message carries the
        // system error and omits the `jpeg write failed` part.
        EXPECT_EQ(r.error(), "sorvenna-convert: No such file or directory");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "f.jpg"));
    EXPECT_FALSE(std::filesystem::exists(dir / "g.jpg"));
    // Covers the successful conversions above as well as both failures.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST(Exports, FailedWritesLeaveNoPartialFile) {
    Folder dir;
    // A folder in the way of the rename: the write fails, no stray file remains.
    std::filesystem::create_directory(dir / "taken.tif");
    const auto r = exports::write_tiff(dir / "taken.tif", picture(3, 3));
    ASSERT_FALSE(r);
    // The error must name the path the caller asked for, not that of a temporary file.
    EXPECT_TRUE(r.error().starts_with(dir / "taken.tif: ")) << r.error();
    // A path under a regular file.
    write_file(dir / "plain", std::string("x"));
    const auto u = write_tiff_rgb8(dir / "plain/x.tif", 1, 1, Bytes(3, 0));
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), dir / "plain/x.tif: Not a directory");
    // An older file is replaced whole and keeps its permissions.
    write_file(dir / "old.tif", std::string("old"));
    ::chmod((dir / "old.tif").c_str(), 0600);
    ASSERT_TRUE(exports::write_tiff(dir / "old.tif", picture(3, 3)));
    struct stat st{};
    ASSERT_EQ(::stat((dir / "old.tif").c_str(), &st), 0);
    // A rename puts a new file in the old one's place, so the mode has to be carried over
    // explicitly. The mask drops the file-type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // 152 bytes ahead of the pixels plus 3 x 3 x 3 of RGB; no trace of the old content adds to the
    // size.
    EXPECT_EQ(read_file(dir / "old.tif").size(), 152u + 27);
    std::size_t entries = 0;
    // A hidden entry counts as 100, so a leftover dot file can't be confused with a missing
    // visible one in the total.
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) entries += !e.path().filename().string().starts_with(".") ? 1 : 100;
    EXPECT_EQ(entries, 3u);  // taken.tif, plain, old.tif: no hidden temporary files
}

TEST(FullModel, ExtensionLayout) {
    solver::Solution s = distorted_solution();
    ASSERT_TRUE(s.lookup);
    // A solution without a lookup gives no bytes at all, which `write_fits` accepts as having no
    // extensions.
    EXPECT_TRUE(exports::full_wcs_fits(solver::Solution{}).empty());
    // One unwanted card goes in the middle and one at the end, so the filter is tried in both
    // places. Inserting at begin + 1 needs at least one card already there.
    s.cards.insert(s.cards.begin() + 1, {"HISTORY", "dropped", ""});
    s.cards.push_back({"COMMENT", "dropped too", ""});
    // Unlike the picture's pixels, a NaN in the lookup has to reach the file as NaN; the check on
    // element 7 below depends on this.
    s.lookup->dx[7] = NAN;
    const Bytes f = exports::full_wcs_fits(s);
    ASSERT_EQ(f.size() % 2880, 0u);
    // The carrier is a header without data, so the first array's header starts right where the
    // carrier ends.
    const std::size_t a1 = header_end(f, 0);
    const std::size_t a2 = a1 + 2880 + 5760;  // 35 x 35 x 4 = 4900 bytes, filled to 5760
    ASSERT_EQ(f.size(), a2 + 2880 + 5760);
    const std::string carrier = text_of(f, 0, a1);
    EXPECT_EQ(carrier.find("dropped"), std::string::npos);
    EXPECT_NE(carrier.find("EXTNAME = 'VXWCSFULL' / Faithful Sorvenna model"), std::string::npos);
    EXPECT_NE(carrier.find("VXLUTTIE= 'FAST    ' / Lookup sampling tier"), std::string::npos);
    EXPECT_NE(carrier.find("COMMENT  Read with astropy: WCS(hdul['VXWCSFULL'].header, hdul)."), std::string::npos);
    // The solution's own cards in their order, right after RADESYS.
    std::size_t at = carrier.find("RADESYS = 'ICRS    '") + 80;
    for (const auto& c : s.cards) {
        if (c.key == "HISTORY" || c.key == "COMMENT") continue;
        // Comparing whole 80-byte cards at consecutive positions catches a changed order, a gap or
        // a dropped card that should have been kept.
        EXPECT_EQ(carrier.substr(at, 80), fits::card(c.key, c.value, c.comment));
        at += 80;
    }
    if (carrier.size() > 2880) EXPECT_GT(a1, 2880u);  // more than 35 cards: two blocks, arrays right after
    EXPECT_EQ(text_of(f, a1, 20), "XTENSION= 'IMAGE   '");
    EXPECT_EQ(text_of(f, a2 + 8 * 80, 30), "EXTVER  =                    2");
    const std::size_t d1 = header_end(f, a1);
    EXPECT_TRUE(std::isnan(be_float(f, d1 + 4 * 7)));
    EXPECT_EQ(be_float(f, d1), s.lookup->dx[0]);
    s.lookup->advanced = true;
    const Bytes adv = exports::full_wcs_fits(s);
    EXPECT_NE(text_of(adv, 0, a1).find("VXLUTTIE= 'ADVANCED' / Lookup sampling tier"), std::string::npos);
    // Both tier names fill eight characters, with FAST padded by blanks, so changing the tier
    // never moves the arrays.
    EXPECT_EQ(adv.size(), f.size());
}

TEST(FullModel, AstropyReadsTheLookupAtTheControlPoints) {
    if (!picture_test::python_has("astropy.wcs")) LOOMSTEAD_MISSING("Python's astropy (python3-astropy)");
    Folder dir;
    const solver::Solution s = distorted_solution();
    ASSERT_TRUE(s.lookup);
    const std::string path = dir / "m.fits";
    const auto cards = exports::wcs_header_cards(s);
    ASSERT_TRUE(exports::write_fits(path, picture(s.width, s.height), cards, exports::full_wcs_fits(s)));
    std::string cp;
    // Seventeen significant digits let Python read back exactly the same doubles, so rounding in
    // the text adds nothing to the measured miss.
    for (const auto& p : s.control_points) cp += fmt::format("{:.17g} {:.17g} {:.17g} {:.17g}\n", p.x, p.y, p.ra_deg, p.dec_deg);
    write_file(dir / "cp.txt", cp);
    // `fmt` fills the numbered braces while the script does its own formatting with `%`, so any
    // literal brace added to it must be doubled. Points outside the frame are dropped before
    // either model is measured.
    write_file(dir / "check.py", fmt::format(R"(
import numpy as np, warnings
from astropy.io import fits
from astropy.wcs import WCS
warnings.simplefilter('ignore')
h = fits.open('{0}')
h.verify('exception')
cp = np.loadtxt('{1}')
full = WCS(h['VXWCSFULL'].header, h)
prim = WCS(h[0].header)
def miss(w):
    px = w.all_world2pix(cp[:, 2], cp[:, 3], 0, tolerance=1e-10, maxiter=200)
    return np.max(np.hypot(px[0] - cp[:, 0], px[1] - cp[:, 1]))
inside = (cp[:, 0] >= 0) & (cp[:, 0] <= {2}) & (cp[:, 1] >= 0) & (cp[:, 1] <= {3})
cp = cp[inside]
print('%.6f %.6f %.6f' % (miss(full), miss(prim), h['VXWCSFULL'].header['VXLUTMAX']))
)",
                                             path, dir / "cp.txt", s.width - 1, s.height - 1));
    auto run = platform::run_tool({picture_test::kPython, dir / "check.py"}, std::chrono::milliseconds(120000));
    ASSERT_TRUE(run);
    ASSERT_EQ(run->exit_status, 0) << run->err;
    double full = 0, prim = 0, lutmax = 0;
    // The script prints three numbers: the worst pixel miss with the full model, the worst with
    // the primary header alone, and the maximum recorded in the extension header.
    ASSERT_EQ(std::sscanf(run->out.c_str(), "%lf %lf %lf", &full, &prim, &lutmax), 3) << run->out;
    EXPECT_LT(full, 0.01) << run->out;
    // The primary header must miss by a good share of the recorded maximum. Otherwise the small
    // error above could be reached without the lookup being applied at all.
    EXPECT_GT(prim, 0.3 * lutmax) << run->out;
    // An absolute floor, since the relative bound would mean little if the recorded maximum were
    // close to zero.
    EXPECT_GT(prim, 0.05) << run->out;
}
