// The FITS and XISF readers' rules that the end-to-end checks against astropy
// cannot reach: card parsing, the divisor and row-order rules, Bayer options,
// the XISF block lists and sample conversion, and the serial and parallel
// paths compared bit for bit.
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>
#include <zlib.h>

#include "fitsopen.hpp"
#include "fixtures.hpp"
#include "hh_tiled/raw_f32.hpp"
#include "xisfopen.hpp"
#include "xisfopen/internal.hpp"

namespace brevant {
namespace {

using fixture::ScopedEnv;
using fixture::TempDir;

// Pads the text with blanks to the 80 bytes of one FITS header card. A longer text would be cut at
// 80, so the cases keep their cards within that length.
std::string card(std::string_view text) {
    std::string c(text);
    c.resize(80, ' ');
    return c;
}

// A FITS file of header cards and big-endian data bytes.
std::string fits(const std::vector<std::string>& cards, const std::string& data) {
    // The END card is added here, so callers pass just the cards before it.
    std::string h;
    for (const auto& c : cards) h += card(c);
    h += card("END");
    // Header and data are both rounded up to FITS blocks of 2880 bytes: five cards and END make
    // 480 bytes and grow to 2880. The header is filled with blanks and the data with zeros. Empty
    // data stays empty, because (0 + 2879) / 2880 is 0.
    h.resize((h.size() + 2879) / 2880 * 2880, ' ');
    std::string d = data;
    d.resize((d.size() + 2879) / 2880 * 2880, '\0');
    return h + d;
}

// Copies each float's bit pattern and shifts it out from the top byte down, so the result does not
// depend on the host's byte order: 1.0f is 0x3F800000 and gives 3F 80 00 00. A NaN goes through as
// its bits.
std::string be_floats(const std::vector<float>& v) {
    std::string out;
    for (float f : v) {
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        for (int s = 24; s >= 0; s -= 8) out.push_back(char(u >> s));
    }
    return out;
}

// Runs the whole reader on bytes built in memory by way of a temporary file. The folder object
// ends with this call, so the tests work from the returned result alone.
std::expected<fitsopen::ReadResult, std::string> read_bytes(const std::string& bytes, std::string_view bayer = "auto") {
    TempDir t;
    fixture::write_file(t / "p.fits", bytes);
    return fitsopen::read_picture_with_flags(t / "p.fits", bayer);
}

// A quoted value ends at the next quote and loses its trailing blanks. A doubled quote is not
// joined to one, so 'O''NEIL' gives O. Without quotes the value stops at the slash: "512 / width"
// gives 512. A quote that is not closed runs to the end of the card.
TEST(FitsCards, KeysAndValues) {
    struct Case {
        std::string text, key, value;
    } cases[] = {
        {"BAYERPAT= 'rggb    '           / pattern", "BAYERPAT", "rggb"},
        {"OBSERVER= 'O''NEIL'", "OBSERVER", "O"},
        {"NAXIS1  =                  512 / width", "NAXIS1", "512"},
        {"BSCALE  = 1.0D0", "BSCALE", "1.0D0"},
        {"COMMENT just words", "COMMENT", "st words"},  // the value starts after byte 10
        {"UNQUOTE = 'open to the end", "UNQUOTE", "open to the end"},
    };
    for (const auto& c : cases) {
        const std::string b = card(c.text);
        // The span has a fixed extent of 80, which the padding in card() guarantees.
        const auto got = fitsopen::parse_card(std::span<const std::uint8_t, 80>(
            reinterpret_cast<const std::uint8_t*>(b.data()), 80));
        EXPECT_EQ(got.key, c.key) << c.text;
        EXPECT_EQ(got.value, c.value) << c.text;
    }
    // An invalid byte before column 11 becomes three bytes and moves the value.
    std::string b = card("KEY\xff    = 12345");
    const auto got = fitsopen::parse_card(std::span<const std::uint8_t, 80>(
        reinterpret_cast<const std::uint8_t*>(b.data()), 80));
    // In the file the = sits at byte 8. The replacement character takes three bytes instead of one
    // and moves it to byte 10, where the value is cut, so the = becomes part of the value.
    EXPECT_EQ(got.value, "= 12345");
}

// Key names are matched with their case, while the pattern itself is trimmed and raised to
// capitals. A pattern has to be four letters out of R, G and B; the mix is not checked, so RRRR
// passes.
TEST(FitsCards, PatternKeys) {
    EXPECT_TRUE(fitsopen::is_pattern_key("CFA-PAT"));
    EXPECT_FALSE(fitsopen::is_pattern_key("bayerpat"));
    EXPECT_EQ(fitsopen::bayer_pattern(" rggb "), "RGGB");
    EXPECT_EQ(fitsopen::bayer_pattern("RRRR"), "RRRR");
    EXPECT_FALSE(fitsopen::bayer_pattern("RGB"));
    EXPECT_FALSE(fitsopen::bayer_pattern("RGGX"));
}

// For float data the divisor follows from the largest sample. Up to about 1 the values stay as
// they are, 40000 is divided by 65535 and gives about 0.61, and 100000 is divided by itself and
// gives 1. Negative samples and NaN come out as 0 and must not disturb the choice of the divisor.
TEST(FitsReader, FloatDivisorAndScaling) {
    struct Case {
        float max;
        double divisor;
    } cases[] = {{0.8f, 1.0}, {40000.0f, 65535.0}, {100000.0f, 100000.0}};
    for (const auto& c : cases) {
        const auto r = read_bytes(fits({"SIMPLE  = T", "BITPIX  = -32", "NAXIS   = 2", "NAXIS1  = 2", "NAXIS2  = 2"},
                                       be_floats({c.max, -5.0f, NAN, c.max / 2})));
        ASSERT_TRUE(r) << r.error();
        const auto& p = r->picture.planes[0];
        EXPECT_FLOAT_EQ(p[0], float(c.max / c.divisor));
        EXPECT_EQ(p[1], 0.0f);
        EXPECT_EQ(p[2], 0.0f);
        EXPECT_FLOAT_EQ(p[3], float(c.max / 2 / c.divisor));
    }
    // 16-bit with BZERO 32768; a Fortran exponent leaves BSCALE at 1.
    std::string data = {char(0x80), 0, char(0x7f), char(0xff)};
    // The two samples are 0x8000 and 0x7fff, as signed numbers -32768 and 32767. With BSCALE 1 and
    // BZERO 32768 they become 0 and 65535, the ends of the 16-bit range, and so 0 and 1. The
    // second BSCALE card replaces the first, and SIMPLE = F does not stop the reading.
    const auto r = read_bytes(fits({"SIMPLE  = F", "BITPIX  = 16", "NAXIS   = 2", "NAXIS1  = 2", "NAXIS2  = 1",
                                    "BSCALE  = 2.0", "BSCALE  = 1.0D0", "BZERO   = 32768"},
                                   data));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->picture.planes[0][0], 0.0f);
    EXPECT_EQ(r->picture.planes[0][1], 1.0f);
}

// ROWORDER decides first, in capitals or small letters: the second case has the same CD cards as
// the third and still does not flip. Without it a negative determinant flips the rows. The fourth
// case gives 1 * 1 - 2 * 1 = -1, so the terms off the diagonal count too. CDELT1 * CDELT2 = -1
// flips in the same way, and with none of these cards the rows stay.
TEST(FitsReader, RowOrder) {
    struct Case {
        std::vector<std::string> cards;
        bool flip;
    } cases[] = {
        {{"ROWORDER= 'BOTTOM-UP'"}, true},
        {{"ROWORDER= 'top-down'", "CD1_1   = 1.0", "CD2_2   = -1.0"}, false},
        {{"CD1_1   = 1.0", "CD2_2   = -1.0"}, true},
        {{"CD1_1   = 1.0", "CD2_2   = 1.0", "CD1_2   = 2.0", "CD2_1   = 1.0"}, true},
        {{"CDELT1  = -1.0", "CDELT2  = 1.0"}, true},
        {{}, false},
    };
    for (const auto& c : cases) {
        // One pixel is enough, because the test looks at the flag and not at moved rows.
        std::vector<std::string> cards = {"SIMPLE  = T", "BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 1", "NAXIS2  = 1"};
        cards.insert(cards.end(), c.cards.begin(), c.cards.end());
        const auto r = read_bytes(fits(cards, std::string(1, '\x7f')));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->picture.flip_rows, c.flip) << (c.cards.empty() ? "" : c.cards[0]);
    }
}

// The messages are compared whole, so a change of wording in the reader has to be made here as
// well. The huge NAXIS must end as a file without a picture and not as an attempt to walk through
// that many axes.
TEST(FitsReader, Refusals) {
    const std::string base = "SIMPLE  = T";
    struct Case {
        std::string bytes, message;
    } cases[] = {
        {"", "That file ends before its header does: it is not a complete FITS file."},
        {fits({"NOTFITS = T"}, ""), "That is not a FITS or XISF file."},
        {fits({base, "BITPIX  = 8", "NAXIS   = 4", "NAXIS1  = 1", "NAXIS2  = 1", "NAXIS3  = 3", "NAXIS4  = 2"},
              std::string(6, '\0')),
         "That FITS file has 3 planes; Loomstead opens mono and colour pictures."},
        // NAXIS1 = 512.0 is no unsigned number: not a picture unit.
        {fits({base, "BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 512.0", "NAXIS2  = 1"}, ""),
         "That FITS file has no picture in it."},
        {fits({base, "BITPIX  = 8", "NAXIS   = 99999999999999", "NAXIS1  = 1"}, ""),
         "That FITS file has no picture in it."},
    };
    for (const auto& c : cases) {
        const auto r = read_bytes(c.bytes);
        // The assertion has to come before error(), which must not be called on a result that
        // holds a value.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
    }
}

// The option words are matched exactly. "none" leaves the one plane alone, but "NONE" is not that
// word and the picture still comes out in three planes, as it does for an empty option. A pattern
// given as the option may have blanks around it and small letters.
TEST(FitsReader, BayerOffsetsAndOptions) {
    std::vector<std::string> cards = {"SIMPLE  = T",          "BITPIX  = 8",   "NAXIS   = 2", "NAXIS1  = 2",
                                      "NAXIS2  = 2",          "BAYERPAT= 'RGGB'", "XBAYROFF= 1.0",
                                      "YBAYROFF= -1"};
    const std::string file = fits(cards, std::string("\x10\x20\x30\x40", 4));
    struct Case {
        std::string option;
        std::size_t planes;
        bool debayered, no_pattern;
    } cases[] = {{"auto", 3, true, false}, {"none", 1, false, false}, {"NONE", 3, true, false},
                 {" gbrg ", 3, true, false}, {"", 3, true, false}};
    for (const auto& c : cases) {
        const auto r = read_bytes(file, c.option);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->picture.planes.size(), c.planes) << c.option;
        EXPECT_EQ(r->debayered, c.debayered) << c.option;
        EXPECT_EQ(r->no_pattern, c.no_pattern) << c.option;
    }
    const auto r = read_bytes(file, "auto");
    // XBAYROFF = 1.0 is accepted although it is written as a decimal number, and the negative
    // YBAYROFF counts as 0.
    EXPECT_EQ(r->picture.bayer_x_offset, 1u);
    EXPECT_EQ(r->picture.bayer_y_offset, 0u);
    // With x offset 1 the file reads as GRBG: (0,0) is green, (1,0) red.
    EXPECT_FLOAT_EQ(r->picture.planes[1][0], 16.0f / 255);
    // The first two data bytes, 0x10 and 0x20, are 16 and 32. At its own site a colour keeps the
    // sample unchanged, so they can be compared directly.
    EXPECT_FLOAT_EQ(r->picture.planes[0][1], 32.0f / 255);
    const std::string mono = fits({"SIMPLE  = T", "BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 1", "NAXIS2  = 1"}, "x");
    // no_pattern reports that "auto" found nothing to work with. The word in capitals does not set
    // it.
    EXPECT_TRUE(read_bytes(mono, "auto")->no_pattern);
    EXPECT_FALSE(read_bytes(mono, "AUTO")->no_pattern);
}

TEST(Demosaic, WindowRuleAndPaths) {
    // Corner (0,0) of RGGB: red own, green the mean of (1,0) and (0,1), blue (1,1).
    const std::vector<float> p = {1, 2, 3, 4};
    auto out = fitsopen::demosaic(p, 2, 2, "RGGB", 0, 0, false);
    EXPECT_EQ(out[0][0], 1.0f);
    // Green is (2 + 3) / 2 = 2.5; red and blue have one sample each in this window.
    EXPECT_EQ(out[1][0], 2.5f);
    EXPECT_EQ(out[2][0], 4.0f);
    // A colour with no sample in the window has to give 0 and not the NaN of 0 / 0.
    out = fitsopen::demosaic(std::vector<float>{0.5f}, 1, 1, "RRRR", 0, 0, false);
    EXPECT_EQ(out[0][0], 0.5f);
    EXPECT_EQ(out[1][0], 0.0f);
    std::vector<float> big(317 * 211);
    // Multiplying the index scatters the values over 0 to 0.999 and gives the same picture on each
    // run.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = float((i * 2654435761u) % 1000) / 1000.0f;
    const auto a = fitsopen::demosaic(big, 317, 211, "GBRG", 1, 1, false);
    const auto b = fitsopen::demosaic(big, 317, 211, "GBRG", 1, 1, true);
    // The last argument of demosaic picks the serial or the parallel path. Both have to agree for
    // all three planes.
    EXPECT_EQ(a, b);
}

// The window rule written out pixel by pixel: the inner pixels' shortcut must
// give the same bits for every pattern, offset and small size.
TEST(Demosaic, InnerPixelsFollowTheWindowRule) {
    // Computes every pixel the slow way, with no special treatment of inner pixels. Sums are kept
    // in single precision and added row by row from the top left. Float addition depends on its
    // order, so a change of order here or in demosaic can alter the last bits and fail the
    // comparison.
    auto reference = [](const std::vector<float>& p, std::size_t w, std::size_t h, const std::string& pat,
                        std::size_t xo, std::size_t yo) {
        // The offsets shift the pattern under the picture. For GRBG with offsets (1, 0), pixel (0,
        // 0) takes letter 1, which is R.
        auto colour = [&](std::size_t x, std::size_t y) {
            const char c = pat[2 * ((y + yo) & 1) + ((x + xo) & 1)];
            return c == 'R' ? 0 : c == 'G' ? 1 : 2;
        };
        std::vector<std::vector<float>> out(3, std::vector<float>(w * h));
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                float sum[3] = {0, 0, 0}, n[3] = {0, 0, 0};
                // The window is cut at the picture's edges: a corner sees 4 pixels, an edge 6 and
                // an inner pixel 9. Testing y and x for 0 first avoids the wrap of an unsigned 0 -
                // 1.
                for (std::size_t yy = y == 0 ? 0 : y - 1; yy <= std::min(y + 1, h - 1); ++yy)
                    for (std::size_t xx = x == 0 ? 0 : x - 1; xx <= std::min(x + 1, w - 1); ++xx) {
                        sum[colour(xx, yy)] += p[yy * w + xx];
                        n[colour(xx, yy)] += 1;
                    }
                // The pixel's own colour is copied and not averaged with its neighbours. The other
                // colours are means, and the lower limit of 1 on the count turns an empty sum into
                // 0.
                for (int c = 0; c < 3; ++c)
                    out[c][y * w + x] = c == colour(x, y) ? p[y * w + x] : sum[c] / std::max(n[c], 1.0f);
            }
        return out;
    };
    // RGBG puts both greens in one column, so a shortcut that expects them on a diagonal fails
    // here. Of the sizes, 3x3 has a single inner pixel, while 9x2 and 2x9 have none.
    for (const std::string pat : {"RGGB", "BGGR", "GRBG", "GBRG", "RGBG"})
        for (const auto [w, h] : {std::pair<std::size_t, std::size_t>{3, 3}, {4, 5}, {9, 2}, {2, 9}, {31, 17}})
            for (std::size_t off = 0; off < 4; ++off) {
                std::vector<float> p(w * h);
                for (std::size_t i = 0; i < p.size(); ++i) p[i] = float((i * 2654435761u) % 997) / 997.0f;
                // Pixel (1, 1) is the inner pixel of the 3x3 picture. A copy keeps the sign of
                // -0.0, but adding it to a sum that starts at 0 loses it. The check therefore
                // compares bits, since == takes both zeros as equal.
                p[w + 1] = -0.0f;
                // off packs both offsets, x in bit 0 and y in bit 1, so 3 stands for (1, 1).
                const auto got = fitsopen::demosaic(p, w, h, pat, off & 1, off >> 1, false);
                const auto want = reference(p, w, h, pat, off & 1, off >> 1);
                for (int c = 0; c < 3; ++c)
                    for (std::size_t i = 0; i < p.size(); ++i)
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[c][i]), std::bit_cast<std::uint32_t>(want[c][i]))
                            << pat << " " << w << "x" << h << " offset " << off << " plane " << c << " at " << i;
            }
}

// Planes without any spread must not lead to a division by zero: one with nothing above 0 and one
// of equal samples both come out as zeros.
TEST(Stretch, EdgesAndPaths) {
    std::vector<float> none = {0.0f, -1.0f, 0.0f};
    fitsopen::stretch_plane(none, false);
    EXPECT_EQ(none, (std::vector<float>{0, 0, 0}));
    std::vector<float> ones(10, 1.0f);
    fitsopen::stretch_plane(ones, false);
    EXPECT_EQ(ones, std::vector<float>(10, 0.0f));
    std::vector<float> big(300000);
    // The factor is odd, so the remainders run through all 65536 values before they repeat. The
    // samples lie from 0 to just below 0.2, and each value occurs four or five times.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = float((i * 40503u) % 65536) / 65536.0f * 0.2f;
    // stretch_plane works in place, so the second path needs its own copy taken before the first
    // call.
    auto par = big;
    fitsopen::stretch_plane(big, false);
    fitsopen::stretch_plane(par, true);
    EXPECT_EQ(big, par);
}

TEST(Rgb16Buffer, FlipAndRounding) {
    fitsopen::Picture p;
    p.width = 2;
    p.height = 2;
    p.planes = {{0.0f, 0.5f, 1.0f, 0.99999f}};
    p.flip_rows = true;
    const auto b = fitsopen::rgb16_buffer(p, false);
    // The lower row comes first because of the flip, and the single plane is written to all three
    // channels. Values are rounded to the nearest step: 0.99999 * 65535 = 65534.34 gives 65534,
    // and 0.5 * 65535 = 32767.5 gives 32768.
    const std::vector<std::uint16_t> want = {65535, 65535, 65535, 65534, 65534, 65534,
                                             0,     0,     0,     32768, 32768, 32768};
    EXPECT_EQ(b, want);
}

// Copies the reader's own byte container to a plain vector so that it can be compared with the
// expected bytes.
std::vector<std::uint8_t> as_vector(const xisfopen::Bytes& b) { return {b.begin(), b.end()}; }

// Ten bytes with an item size of 4 hold two whole items, stored as four groups of two bytes: 0 1,
// 2 3, 4 5, 6 7. Item 0 takes the first byte of each group and item 1 the second. The left-over
// bytes 8 and 9 are copied to the end. An item size of 1, or one above the length, changes
// nothing.
TEST(XisfBlocks, Unshuffle) {
    std::vector<std::uint8_t> in = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const auto out = xisfopen::unshuffle(in, 4);
    EXPECT_EQ(as_vector(out), (std::vector<std::uint8_t>{0, 2, 4, 6, 1, 3, 5, 7, 8, 9}));
    EXPECT_EQ(as_vector(xisfopen::unshuffle(in, 1)), in);
    EXPECT_EQ(as_vector(xisfopen::unshuffle(in, 20)), in);
}

// A block whose stored length equals the announced length is taken as it is, without running a
// codec; that is why plain bytes pass as zlib, and even as brotli. In the list with the huge
// number, 18446744073709551615 + 2 wraps to 1 in 64 bits, so a plain sum would hide it; it has to
// be refused.
TEST(XisfBlocks, CompressionEntriesAndLists) {
    std::vector<std::uint8_t> stored(4000, 7);
    struct Case {
        std::optional<std::string> compression, subblocks;
        std::string message;  // empty: decodes to the stored bytes
    } cases[] = {
        {"zlib:4000", std::nullopt, ""},
        {"brotli:4000", std::nullopt, ""},
        {"zlib:4000", "2000,2000:2000,2000", ""},
        {"zlib+sh:4000", std::nullopt, "That XISF file's compression entry can't be read."},
        {"zlib", std::nullopt, "That XISF file's compression entry can't be read."},
        {"zlib:4001", std::nullopt, "That XISF file's size and shape disagree."},
        {"zlib:4000", "2000,2000:", "That XISF file's compression list can't be read."},
        {"zlib:4000", "3000,2000:2000,2000", "That XISF file's compression list and data disagree."},
        {"zlib:4000", "18446744073709551615,2000:2,2000", "That XISF file's compression list and data disagree."},
        {"zlib:4000", "2000,2000:2000,1999", "That XISF file's compression list and data disagree."},
    };
    for (const auto& c : cases) {
        auto r = xisfopen::decode(stored, c.compression, c.subblocks, 4000);
        if (c.message.empty()) {
            ASSERT_TRUE(r) << *c.compression << ": " << r.error();
            EXPECT_EQ(as_vector(*r), stored);
        } else {
            ASSERT_FALSE(r) << *c.compression;
            EXPECT_EQ(r.error(), c.message);
        }
    }
    // A zlib block whose stream holds 3000 bytes where 4000 are announced.
    std::vector<std::uint8_t> raw(3000, 1), z(compressBound(3000));
    // compress reads zl as the room in z and sets it to the length used. z is then cut to that
    // length, because decode compares the stored length with the announced one.
    uLongf zl = z.size();
    ASSERT_EQ(compress(z.data(), &zl, raw.data(), raw.size()), Z_OK);
    z.resize(zl);
    auto r = xisfopen::decode(z, std::string("zlib:4000"), std::nullopt, 4000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "That XISF file's zlib data is damaged (3000 bytes instead of 4000).");
    // The stream may also be longer than announced. It is refused, and the message still gives its
    // full 3000 bytes.
    r = xisfopen::decode(z, std::string("zlib:2000"), std::nullopt, 2000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "That XISF file's zlib data is damaged (3000 bytes instead of 2000).");
    // This block is shorter than the 4000 bytes announced, so it does count as compressed and the
    // unknown codec matters, unlike brotli in the table above.
    r = xisfopen::decode(z, std::string("snappy:4000"), std::nullopt, 4000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "That XISF file is compressed with snappy, which Loomstead can't read.");
}

// A data block is read, never mapped: a file shortened by another program
// after its size was taken gives the short-file message instead of a fault
// when the block is reached.
TEST(XisfBlocks, FileShortenedWhileRead) {
    TempDir t;
    const std::string path = (t / "p.xisf").string();
    fixture::write_file(t / "p.xisf", std::string(1 << 16, '\x5a'));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor is opened before the cut and still refers to the same file, so the block
    // asked for now reaches past the new end at byte 100.
    ASSERT_EQ(::truncate(path.c_str(), 100), 0);
    const auto block = xisfopen::detail::read_attachment(fd, 4096, 8192);
    ::close(fd);
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error(), "That XISF file is shorter than its header says.");
}

TEST(XisfBlocks, SampleConversion) {
    xisfopen::Layout l;
    l.width = 2;
    l.height = 1;
    l.channels = 1;
    l.kind = xisfopen::Kind::UInt16;
    l.bounds = std::pair{0.0, 1000.0};
    std::vector<std::uint8_t> u16 = {0xf4, 0x01, 0xd0, 0x07};  // 500, 2000
    // The bytes are little-endian, 0x01f4 and 0x07d0. With bounds 0 to 1000, 500 gives 0.5, and
    // 2000 would give 2 and is held at 1.
    EXPECT_EQ(xisfopen::to_planes(u16, l)[0], (std::vector<float>{0.5f, 1.0f}));
    struct Case {
        float max;
        double divisor;
    } cases[] = {{0.5f, 1.0}, {40000.0f, 65535.0}, {70000.0f, 70000.0}};
    // Without bounds, floats follow the same divisor rule as in the FITS reader: 70000 lies above
    // 65535, so it is divided by itself.
    for (const auto& c : cases) {
        xisfopen::Layout f;
        f.width = 3;
        f.height = 1;
        f.channels = 1;
        f.kind = xisfopen::Kind::Float32;
        const float v[3] = {c.max, -2.0f, NAN};
        std::vector<std::uint8_t> bytes(12);
        std::memcpy(bytes.data(), v, 12);
        const auto p = xisfopen::to_planes(bytes, f)[0];
        EXPECT_FLOAT_EQ(p[0], float(c.max / c.divisor));
        EXPECT_EQ(p[1], 0.0f);
        EXPECT_EQ(p[2], 0.0f);
    }
    // Normal storage with four channels: sample (p, q) at index 4q + p.
    xisfopen::Layout rgba;
    rgba.width = 2;
    rgba.height = 1;
    rgba.channels = 4;
    rgba.colour_planes = 3;
    rgba.normal_storage = true;
    // The kind keeps its default of one byte a sample, so 2 * 1 * 4 samples take 8 bytes. Plane 2
    // at pixel 1 is index 4 * 1 + 2 = 6, the value 60. The fourth channel is not among the three
    // colour planes.
    std::vector<std::uint8_t> px = {10, 20, 30, 255, 40, 50, 60, 255};
    const auto planes = xisfopen::to_planes(px, rgba);
    EXPECT_FLOAT_EQ(planes[2][1], 60.0f / 255);
    EXPECT_FLOAT_EQ(planes[0][1], 40.0f / 255);
    // Serial and parallel paths agree.
    xisfopen::Layout big;
    big.width = 300;
    big.height = 200;
    big.channels = 3;
    big.colour_planes = 3;
    big.kind = xisfopen::Kind::Float64;
    big.big_endian = true;
    std::vector<std::uint8_t> d(300 * 200 * 3 * 8);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::uint8_t((i * 131) >> 3);
    std::vector<std::vector<float>> a, b;
    {
        // The variable selects the path, and ScopedEnv holds it for its own block, so the two
        // conversions of the same bytes run under different settings.
        ScopedEnv off("QY_PERF_HOST_V2", "0");
        a = xisfopen::to_planes(d, big);
    }
    {
        ScopedEnv on("QY_PERF_HOST_V2", "1");
        b = xisfopen::to_planes(d, big);
    }
    // memcmp compares bits, where == would take 0 and -0 as equal.
    EXPECT_EQ(std::memcmp(a[1].data(), b[1].data(), a[1].size() * 4), 0);
}

TEST(RawPlanes, EmptyPlaneCount) {
    // The 16 bytes are four words: the magic number, the plane count, the width and the height. No
    // planes is a valid answer and still carries the size 7 by 9.
    const std::uint32_t head[4] = {hh_tiled::kRawF32Magic, 0, 7, 9};
    const auto r = hh_tiled::parse_raw_f32_planes(reinterpret_cast<const std::uint8_t*>(head), 16, "x");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->planes.empty());
    EXPECT_EQ(r->width, 7u);
    EXPECT_EQ(r->height, 9u);
    // A width of 0 gives two planes without samples, so the plane count is kept even when there is
    // nothing in them.
    const std::uint32_t empty[4] = {hh_tiled::kRawF32Magic, 2, 0, 9};
    const auto e = hh_tiled::parse_raw_f32_planes(reinterpret_cast<const std::uint8_t*>(empty), 16, "x");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->planes.size(), 2u);
    EXPECT_TRUE(e->planes[1].empty());
    // Empty planes cost no file bytes; billions of them are refused.
    const std::uint32_t many[4] = {hh_tiled::kRawF32Magic, 0xFFFFFFFFu, 0, 9};
    const auto m = hh_tiled::parse_raw_f32_planes(reinterpret_cast<const std::uint8_t*>(many), 16, "x");
    ASSERT_FALSE(m);
    // The last argument of the parser, here "x", is the name that appears in its messages.
    EXPECT_EQ(m.error(), "raw f32 x bad plane count 4294967295");
}

}  // namespace
}  // namespace brevant
