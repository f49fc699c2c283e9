/*
 * Tests FITS input and output by building small files in a temporary folder, running them through
 * the library and comparing pixels, header keys or error texts. Reader tests take their reference
 * either from astropy, run as a separate Python process that leaves raw doubles on disk, or from
 * values worked out by hand. Card tests pin the 80-byte text form. The copy tests write a new
 * solution into a copy of a file, then list the keys of the result to show which cards went, which
 * stayed and in what order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include "picture/fits.hpp"
#include "picture/image.hpp"
#include "picture_fixtures.hpp"
#include "wide_fixtures.hpp"
#include "missing_tool.hpp"

using namespace picture_test;
namespace fits = sorvenna::fits;

namespace {

// The static local runs the Python probe once per process; later tests reuse the answer.
bool have_astropy() {
    static const bool ok = python_has("astropy.io.fits");
    return ok;
}

// Expects a headerless dump of native-endian doubles, as numpy's tofile writes it. Bytes beyond
// the last multiple of 8 are dropped, so callers check the count: 6 pixels need 48 bytes. An empty
// result fails that check.
std::vector<double> read_doubles(const std::string& path) {
    Bytes b = read_file(path);
    std::vector<double> v(b.size() / 8);
    std::memcpy(v.data(), b.data(), v.size() * 8);
    return v;
}

}  // namespace

TEST(FitsReader, EveryBitpixMatchesAstropy) {
    if (!have_astropy()) LOOMSTEAD_MISSING("Python's astropy (python3-astropy)");
    Folder dir;
    // `stored` holds the numbers as they lie in the file, before scaling. BZERO and BSCALE are
    // kept as text because the way they are spelled, such as 2.5E-1, is part of what gets parsed.
    struct Row {
        int bitpix;
        std::vector<double> stored;
        std::string bzero, bscale;
    };
    // The physical value is BZERO + BSCALE * stored. In the second row a stored 128 becomes 128 *
    // 0.5 - 128 = -64, and 255 becomes -0.5, so BITPIX 8 has to be read as unsigned. The integer
    // rows include both ends of their type's range, where a wrong sign or byte order shows.
    std::vector<Row> rows = {
        {8, {0, 1, 127, 128, 255, 3}, "0", "1"},
        {8, {0, 1, 127, 128, 255, 3}, "-128", "0.5"},
        {16, {-32768, -1, 0, 1, 32767, 1234}, "32768", "1"},
        {16, {-32768, -1, 0, 1, 32767, 1234}, "10.5", "2.5E-1"},
        {32, {-2147483648.0, -1, 0, 1, 2147483647.0, 77}, "2147483648", "1"},
        {32, {-2147483648.0, -1, 0, 1, 2147483647.0, 77}, "0", "1.0e-3"},
        {-32, {-1.5, 0, 1e-30, 3.25e20, 65535, NAN}, "0", "1"},
        {-32, {-1.5, 0, 1e-30, 3.25e20, 65535, 7}, "100", "3"},
        {-64, {-1.5, 0, 1e-300, 1e300, 0.1, 7}, "0", "1"},
        {-64, {-1.5, 0, 1e-30, 3e20, 0.1, 7}, "-5", "0.5"},
    };
    // One script collects the conversions for the whole table, so Python and astropy start once
    // instead of once per row.
    std::string script = "import numpy as np, astropy.io.fits as f\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& r = rows[i];
        write_file(dir / fmt::format("b{}.fits", i),
                   make_fits(r.bitpix, 3, 2, r.stored, {fits_card("BZERO", r.bzero), fits_card("BSCALE", r.bscale)}));
        // getdata applies BZERO and BSCALE itself. The cast to np.float64 also turns FITS
        // big-endian data into native order, which read_doubles depends on.
        script += fmt::format("f.getdata('{0}/b{1}.fits').astype(np.float64).tofile('{0}/b{1}.f64')\n",
                              dir.path.string(), i);
    }
    write_file(dir / "ref.py", script);
    ASSERT_EQ(std::system(fmt::format("{} {}", kPython, dir / "ref.py").c_str()), 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(fmt::format("BITPIX {} BZERO {} BSCALE {}", rows[i].bitpix, rows[i].bzero, rows[i].bscale));
        auto img = fits::read_image(dir / fmt::format("b{}.fits", i));
        ASSERT_TRUE(img) << img.error();
        EXPECT_EQ(img->width, 3u);
        EXPECT_EQ(img->height, 2u);
        auto ref = read_doubles(dir / fmt::format("b{}.f64", i));
        ASSERT_EQ(ref.size(), 6u);
        for (std::size_t k = 0; k < 6; ++k) {
            // NaN compares unequal to everything, itself included, so it needs its own check
            // before the tolerance test.
            if (std::isnan(ref[k])) {
                EXPECT_TRUE(std::isnan(img->data[k]));
                continue;
            }
            // astropy scales small integers in float32; we round once from double.
            const float want = float(ref[k]);
            // The stored 1e300 is beyond float range and becomes infinity. Infinity minus infinity
            // is NaN, which no tolerance accepts, so this case is compared for equality. The
            // absolute 1e-30 below keeps the tolerance above zero when the expected value is 0.
            if (std::isinf(want)) EXPECT_EQ(img->data[k], want) << "value " << k;
            else EXPECT_NEAR(img->data[k], want, std::fabs(want) * 1e-6 + 1e-30) << "value " << k;
        }
    }
}

TEST(FitsReader, AstropyCubeYieldsItsFirstPlane) {
    if (!have_astropy()) LOOMSTEAD_MISSING("Python's astropy (python3-astropy)");
    Folder dir;
    std::string script = fmt::format(
        "import numpy as np, astropy.io.fits as f\n"
        "d = np.arange(3*4*5, dtype=np.int16).reshape(3, 4, 5) * 100\n"
        "f.PrimaryHDU(d).writeto('{}', overwrite=True)\n",
        dir / "cube.fits");
    write_file(dir / "cube.py", script);
    ASSERT_EQ(std::system(fmt::format("{} {}", kPython, dir / "cube.py").c_str()), 0);
    auto img = sorvenna::image::load_image(dir / "cube.fits");
    ASSERT_TRUE(img) << img.error();
    // numpy lists the slowest axis first, so shape (3, 4, 5) is written as NAXIS1 = 5, NAXIS2 = 4,
    // NAXIS3 = 3. The first plane is the first 20 values of the ramp, 0 to 1900; a mix-up of axes
    // would change the size or the sequence.
    EXPECT_EQ(img->width, 5u);
    EXPECT_EQ(img->height, 4u);
    EXPECT_EQ(img->route, "FITS");
    ASSERT_EQ(img->data.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(img->data[i], float(i * 100));
}

TEST(FitsReader, HeaderRules) {
    Folder dir;
    // BZERO 32768 maps the signed range onto 0..65535.
    write_file(dir / "u16.fits", make_fits(16, 2, 1, {-32768, 32767}, {fits_card("BZERO", "32768")}));
    auto img = fits::read_image(dir / "u16.fits");
    ASSERT_TRUE(img);
    // Both results are whole numbers that a float holds exactly, so equality is fair: -32768 +
    // 32768 = 0 and 32767 + 32768 = 65535.
    EXPECT_EQ(img->data, (std::vector<float>{0.0f, 65535.0f}));
    // A FITS D exponent does not parse: BSCALE counts as 1, BZERO as 0.
    write_file(dir / "d.fits", make_fits(16, 1, 1, {5}, {fits_card("BSCALE", "1.0D0"), fits_card("BZERO", "2.0D0")}));
    img = fits::read_image(dir / "d.fits");
    ASSERT_TRUE(img);
    // Accepting the D exponents would give 5 * 1 + 2 = 7, so 5 shows that BZERO fell back to 0.
    EXPECT_EQ(img->data[0], 5.0f);
    // Comments after '/' and a '+' sign.
    write_file(dir / "c.fits", make_fits(16, 1, 1, {5}, {fits_card("BSCALE", "+2 / scale")}));
    img = fits::read_image(dir / "c.fits");
    ASSERT_TRUE(img);
    // 5 * 2 = 10; had the sign or the trailing comment spoiled the parse, the scale would fall
    // back to 1 and leave 5.
    EXPECT_EQ(img->data[0], 10.0f);
    // END as the last card of the second block: data from byte 5760.
    std::vector<std::string> cards = {fits_card("SIMPLE", "T"), fits_card("BITPIX", "8"), fits_card("NAXIS", "2"),
                                      fits_card("NAXIS1", "2"), fits_card("NAXIS2", "1")};
    while (cards.size() < 71) cards.push_back(fits_card("FILLER", "1"));
    std::string head = fits_header(cards);
    // 71 cards and END make 72, and 72 * 80 = 5760 fills two blocks exactly. No padding follows
    // END, which is where rounding up to the next block can skip one too many.
    ASSERT_EQ(head.size(), 5760u);
    Bytes two(head.begin(), head.end());
    two.push_back(9);
    two.push_back(11);
    write_file(dir / "two.fits", two);
    img = fits::read_image(dir / "two.fits");
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->data, (std::vector<float>{9.0f, 11.0f}));
}

TEST(FitsReader, Errors) {
    Folder dir;
    // `message` leaves out the path, which the loop puts in front, since each error is expected to
    // name its file.
    struct Row {
        Bytes bytes;
        std::string message;
    };
    // One full block gets past the size check, and a proper SIMPLE card opens it, so what remains
    // to fail is the search for END.
    std::string no_end(2880, ' ');
    std::memcpy(no_end.data(), "SIMPLE  =                    T", 30);
    Bytes naxis1 = make_fits(8, 4, 1, {1, 2, 3, 4});
    // Cards are 80 bytes and NAXIS is the third, so it starts at byte 160. Overwriting it in place
    // leaves the rest of the file as it was.
    std::memcpy(naxis1.data() + 2 * 80, fits_card("NAXIS", "1").data(), 80);
    Bytes huge = make_fits(8, 1, 1, {1});
    // The file holds a single pixel, yet the expected message is about the dimensions. The reader
    // therefore has to judge the size before it compares it with the data length.
    std::memcpy(huge.data() + 3 * 80, fits_card("NAXIS1", "1000001").data(), 80);
    // Nine 16-bit pixels take 18 bytes and one is removed. With block padding the lost byte would
    // be mere filler and the pixels would still be complete.
    Bytes short_data = make_fits(16, 3, 3, std::vector<double>(9, 1), {}, false);
    short_data.pop_back();
    Bytes bitpix12 = make_fits(12, 2, 2, {});
    // The data block is filled with zeros so that the file is long enough and the odd BITPIX is
    // the one thing wrong.
    bitpix12.resize(2 * 2880, 0);
    std::vector<Row> rows = {
        {Bytes(100, 'S'), "file too small for FITS"},
        {Bytes(no_end.begin(), no_end.end()), "no END card"},
        {naxis1, "not a plausible 2-D image"},
        {huge, "not a plausible 2-D image"},
        {short_data, "truncated pixel data"},
        {bitpix12, "unsupported BITPIX"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string path = dir / fmt::format("e{}.fits", i);
        write_file(path, rows[i].bytes);
        auto img = fits::read_image(path);
        ASSERT_FALSE(img) << rows[i].message;
        EXPECT_EQ(img.error(), path + ": " + rows[i].message);
    }
    auto missing = fits::read_image(dir / "none.fits");
    ASSERT_FALSE(missing);
    // The tail is the system's text for ENOENT, so this line depends on the C library's wording.
    EXPECT_EQ(missing.error(), dir / "none.fits" + ": No such file or directory");
}

TEST(FitsCards, Formatting) {
    // `{:80}` pads the text with spaces on the right to the full card width, so these comparisons
    // cover the padding as well.
    EXPECT_EQ(fits::card("CRVAL1", "83.822", ""), fmt::format("{:80}", "CRVAL1  = 83.822"));
    EXPECT_EQ(fits::card("CRVAL1", "83.822", "deg"), fmt::format("{:80}", "CRVAL1  = 83.822 / deg"));
    // HISTORY is a commentary card: it takes no "= " and the comment argument is dropped.
    EXPECT_EQ(fits::card("HISTORY", "solved", "ignored"), fmt::format("{:80}", "HISTORY  solved"));
    auto longer = fits::card("OBJECT", std::string(100, 'x'), "");
    EXPECT_EQ(longer.size(), 80u);
    // A cut never splits a UTF-8 character.
    auto utf = fits::card("OBJECT", std::string(69, 'a') + "\xC3\xA9\xC3\xA9", "");
    // "OBJECT  = " takes 10 bytes and the 69 letters end at byte 79. The first two-byte character
    // would straddle the limit, so it must go whole and a space fill byte 80.
    EXPECT_EQ(utf.size(), 80u);
    EXPECT_TRUE(sorvenna::image::is_valid_utf8(utf));
    // FITS strings escape an apostrophe by doubling it.
    EXPECT_EQ(fits::quote("O'Neil's"), "'O''Neil''s'");
    auto v = fits::version_card();
    EXPECT_EQ(v.key, "SORVENNA");
    EXPECT_EQ(v.comment, "WCS solved by Sorvenna");
    // Just the quotes are checked, so the value may change without breaking the test.
    EXPECT_TRUE(v.value.starts_with("'") && v.value.ends_with("'"));
}

namespace {

// Lists the keys in file order with trailing spaces trimmed. END is included as the last entry and
// stops the walk, so neither padding nor pixel bytes are taken for cards. Without an END the walk
// runs on to the last whole 80 bytes.
std::vector<std::string> header_keys(const Bytes& file) {
    std::vector<std::string> keys;
    for (std::size_t p = 0; p + 80 <= file.size(); p += 80) {
        std::string k(reinterpret_cast<const char*>(file.data() + p), 8);
        while (!k.empty() && k.back() == ' ') k.pop_back();
        keys.push_back(k);
        if (k == "END") break;
    }
    return keys;
}

// Mixes cards of an old solution with near misses that must survive: CTYPE and CD1 resemble CTYPE1
// and CD1_1 but are not solution keys. HISTORY is spelled out by hand, 17 characters plus 63
// spaces, because it has no "= ".
Bytes wcs_input() {
    return make_fits(8, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8},
                     {fits_card("CTYPE1", "'RA---TAN'"), fits_card("CD1_1", "1e-3"), fits_card("A_2_0", "1e-7"),
                      fits_card("A_ORDER", "2"), fits_card("VXRMS", "0.5"), "HISTORY old solve" + std::string(63, ' '),
                      fits_card("OBJECT", "'M42'"), fits_card("CTYPE", "'x'"), fits_card("CD1", "1"),
                      fits_card("EXTEND", "T"), fits_card("BZERO", "0")});
}

}  // namespace

TEST(WcsCopy, ReplacesTheSolutionCards) {
    Folder dir;
    write_file(dir / "in.fits", wcs_input());
    std::vector<fits::FitsCard> cards = {{"CTYPE1", "'RA---TAN'", ""}, {"CRVAL1", "83.8", "deg"}};
    ASSERT_TRUE(fits::write_wcs_into(dir / "in.fits", dir / "out.fits", cards, {}));
    Bytes out = read_file(dir / "out.fits");
    // Kept cards hold their order, followed by the SORVENNA card and the new solution. EXTEND is
    // gone because no extension is passed.
    EXPECT_EQ(header_keys(out),
              (std::vector<std::string>{"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "HISTORY", "OBJECT", "CTYPE",
                                        "CD1", "BZERO", "SORVENNA", "CTYPE1", "CRVAL1", "END"}));
    // The 14 cards fit in one block, and the 8 data bytes are padded to a second.
    ASSERT_EQ(out.size(), 2 * 2880u);
    // The data unit is carried over.
    EXPECT_EQ(out[2880], 1);
    EXPECT_EQ(out[2887], 8);
    // CRVAL1 is the thirteenth key in the list above, hence offset 12 * 80.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + 12 * 80, 80), fits::card("CRVAL1", "83.8", "deg"));
    // No temporary file is left in the folder.
    int files = 0;
    for (auto& e : fs::directory_iterator(dir.path)) files += e.is_regular_file();
    EXPECT_EQ(files, 2);
}

TEST(WcsCopy, ACylinderSolutionSolvedAgainAsTanKeepsNoneOfItsCards) {
    Folder dir;
    const char* keys[] = {"VXPROJ",   "VXCYPRA",  "VXCYPDE",  "VXCYSAZ",  "VXCYSAL",  "VXCYHAND", "VXCYAZMN",
                          "VXCYAZMX", "VXCYALMN", "VXCYALMX", "VXCYFOVX", "VXCYFOVY", "VXCYC3",   "VXCYC5",
                          "LONPOLE",  "LATPOLE",  "CUNIT1",   "CTYPE1"};
    std::vector<std::string> cards;
    // Every key gets the same number, even CTYPE1, so the removal has to go by key and cannot lean
    // on the value.
    for (const char* k : keys) cards.push_back(fits_card(k, "1.5"));
    cards.push_back(fits_card("OBJECT", "'pano'"));
    write_file(dir / "in.fits", make_fits(8, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, cards));
    const std::vector<fits::FitsCard> tan = {{"CTYPE1", "'RA---TAN'", ""}};
    ASSERT_TRUE(fits::write_wcs_into(dir / "in.fits", dir / "out.fits", tan, {}));
    // A surviving old CTYPE1 would stand before OBJECT; the single one after SORVENNA is the new
    // card.
    EXPECT_EQ(header_keys(read_file(dir / "out.fits")),
              (std::vector<std::string>{"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "OBJECT", "SORVENNA",
                                        "CTYPE1", "END"}));
}

// The whole header of a panorama's and of a fisheye lens's solution (its
// zenithal polynomial terms included), solved again as TAN: none of its
// cards is left to mislead a reader of the new one.
TEST(WcsCopy, ModelHeadersSolvedAgainAsTanLeaveNoCard) {
    namespace wf = sorvenna::wide_fixtures;
    sorvenna::solver::Solution pano;
    pano.width = 6000;
    pano.height = 1800;
    auto cyl = wf::panorama(40, 50, 240, 1, 6000, 900);
    cyl.c3 = -0.05;
    // The headers come from the library's own card writers, not from a typed list. A key added
    // there but not to the removal in write_wcs_into makes this test fail, provided the models
    // here cause it to be written.
    sorvenna::cylinder::wcs_cards(pano, cyl);
    auto lens = wf::equidistant(300, -40, 160, 75, -1);
    lens.a3 = 0.04;
    lens.a5 = -0.002;
    for (const auto& header : {pano.cards, sorvenna::fitwcs::fisheye_wcs_cards(lens)}) {
        // A fresh folder for each model keeps one round's output from standing in for the next.
        Folder dir;
        std::vector<std::string> cards;
        for (const auto& c : header) cards.push_back(fits::card(c.key, c.value, c.comment));
        cards.push_back(fits_card("OBJECT", "'sky'"));
        write_file(dir / "in.fits", make_fits(8, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, cards));
        const std::vector<fits::FitsCard> tan = {{"CTYPE1", "'RA---TAN'", ""}};
        ASSERT_TRUE(fits::write_wcs_into(dir / "in.fits", dir / "out.fits", tan, {}));
        EXPECT_EQ(header_keys(read_file(dir / "out.fits")),
                  (std::vector<std::string>{"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "OBJECT", "SORVENNA",
                                            "CTYPE1", "END"}))
            << header.front().value;
    }
}

TEST(WcsCopy, ExtensionsAndPadding) {
    Folder dir;
    // An unpadded data unit gets zero padding before the extension.
    Bytes in = make_fits(8, 3, 1, {1, 2, 3}, {}, false);
    write_file(dir / "in.fits", in);
    Bytes ext(2880, 'X');
    // The output path names nested folders that the test does not create, so the copy has to make
    // them.
    ASSERT_TRUE(fits::write_wcs_into(dir / "in.fits", dir / "sub/deeper/out.fits", {}, ext));
    Bytes out = read_file(dir / "sub/deeper/out.fits");
    // One block each for the header, the padded data and the extension.
    ASSERT_EQ(out.size(), 3 * 2880u);
    auto keys = header_keys(out);
    // With an extension present, EXTEND is added directly after the last NAXISn card.
    EXPECT_EQ(keys, (std::vector<std::string>{"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "EXTEND", "SORVENNA",
                                              "END"}));
    // Pixels take bytes 0 to 2 of the data unit, so byte 3 is the first of the padding.
    EXPECT_EQ(out[2880 + 3], 0);
    EXPECT_EQ(out[2 * 2880], 'X');
    // Without any NAXIS card the EXTEND card comes second.
    std::string head = fits_header({fits_card("SIMPLE", "T"), fits_card("BITPIX", "8")});
    write_file(dir / "nonaxis.fits", head);
    ASSERT_TRUE(fits::write_wcs_into(dir / "nonaxis.fits", dir / "o2.fits", {}, ext));
    EXPECT_EQ(header_keys(read_file(dir / "o2.fits"))[1], "EXTEND");
    // Misaligned extension bytes.
    auto r = fits::write_wcs_into(dir / "in.fits", dir / "o3.fits", {}, Bytes(100, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "extension block is not FITS block aligned");
}

TEST(WcsCopy, NeverWritesOverItsInput) {
    Folder dir;
    write_file(dir / "in.fits", wcs_input());
    const Bytes before = read_file(dir / "in.fits");
    const std::string in = dir / "in.fits";
    // Names the same file with a different string, so comparing path text would miss it. The hard
    // link goes further: its resolved path differs too, and only the file's identity gives it
    // away.
    const std::string doubled = dir.path.string() + "//./in.fits";
    ASSERT_EQ(::link(in.c_str(), (dir / "hard.fits").c_str()), 0);
    fs::create_symlink(in, dir / "soft.fits");
    for (const std::string& out : {in, doubled, dir / "hard.fits", dir / "soft.fits"}) {
        auto r = fits::write_wcs_into(in, out, {}, {});
        ASSERT_FALSE(r) << out;
        EXPECT_EQ(r.error(), "refusing to overwrite the input FITS file");
    }
    // Refusing is not enough if the input was already truncated on opening, so its bytes are
    // compared as well.
    EXPECT_EQ(read_file(in), before);
    // Replacing an existing (different) output works.
    write_file(dir / "old.fits", std::string("old"));
    ASSERT_TRUE(fits::write_wcs_into(in, dir / "old.fits", {}, {}));
    EXPECT_EQ(read_file(dir / "old.fits").size(), 2 * 2880u);
}

TEST(WcsCopy, InputErrors) {
    Folder dir;
    write_file(dir / "small.fits", Bytes(100, ' '));
    auto r = fits::write_wcs_into(dir / "small.fits", dir / "o.fits", {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir / "small.fits" + ": file too small for FITS");
    write_file(dir / "noend.fits", std::string(2880, ' '));
    r = fits::write_wcs_into(dir / "noend.fits", dir / "o.fits", {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir / "noend.fits" + ": no END card");
    // END in the second block of a file that stops inside that block.
    std::string trunc(2880 + 160, ' ');
    // END is the second card of the second block, and the file stops right after it at byte 3040
    // of the 5760 that two blocks need. The card is found, but its block is incomplete, hence a
    // different error from a missing END.
    std::memcpy(trunc.data() + 2880 + 80, "END", 3);
    write_file(dir / "trunc.fits", trunc);
    r = fits::write_wcs_into(dir / "trunc.fits", dir / "o.fits", {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir / "trunc.fits" + ": truncated FITS header");
    // All three failures were given this output path, and none may leave a file there.
    EXPECT_FALSE(fs::exists(dir / "o.fits"));
}
