// The report's texts: escaping, the one-pass template fill, dates, the
// objects in the frame and the input metadata from headers and tools.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "output/html.hpp"
#include "json_check.hpp"
#include "picture_fixtures.hpp"
#include "wcs_fixtures.hpp"

using namespace sorvenna;
using picture_test::Folder;

namespace {

TEST(ReportText, EscapingTitleAndDates) {
    const struct {
        std::string in, want;
    } escapes[] = {
        {"plain ÄÖ", "plain ÄÖ"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"</script>", "\\u003c/script>"},
        {"MEAS=[1]", "MEAS\\u003d[1]"},
        {std::string("t\tn\n\x01", 5), "t\\u0009n\\u000a\\u0001"},
    };
    for (const auto& c : escapes) EXPECT_EQ(html::report_escape(c.in), c.want) << c.in;
    // Here both kinds of quote are escaped. The ampersands that begin the new entities must not be
    // escaped again, or the less-than sign would show as text.
    EXPECT_EQ(html::html_escape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&#39;");

    const struct {
        std::string in;
        std::optional<std::string> want;
    } dates[] = {
        {"2024:01:31 22:10:05", "2024-01-31 22:10:05"},
        {"2024-01-31T22:10:05.123", "2024-01-31T22:10:05.123"},
        {"'2024:01:31'", "2024-01-31"},
        {"  2024:01:31T01:02:03 ", "2024-01-31T01:02:03"},
        {"2024:1", std::nullopt},
    };
    // Blanks and single quotes around the value go, and just the two colons of the date part
    // become dashes. The time and its separator, space or T, stay as they are. A value too short
    // for a date, such as "2024:1", gives nullopt.
    for (const auto& c : dates) EXPECT_EQ(html::normalise_date(c.in), c.want) << c.in;
}

TEST(ReportText, TemplateIsFilledInOnePass) {
    // Inserted text that looks like a later placeholder stays as written.
    const std::string page = "<t>__TITLE__</t><h>__TITLE__</h>X=__META__;Y=__DSO__;__NOPE__";
    // Replacing one key after another over the whole page would turn the title "x__DSO__" into
    // "x[]". A placeholder with no value in the list, __NOPE__, is left standing.
    const std::string out = html::fill_template(page, {{"__TITLE__", "x__DSO__"}, {"__META__", "{\"a\":\"__MEAS__\"}"},
                                                       {"__DSO__", "[]"}});
    EXPECT_EQ(out, "<t>x__DSO__</t><h>x__DSO__</h>X={\"a\":\"__MEAS__\"};Y=[];__NOPE__");

    // The built-in frame: every placeholder once on its data line, which is
    // the first line of its script; the title twice.
    const std::string_view t = html::page_template();
    // The placeholders stand bare as JavaScript values, so each has to be filled with a complete
    // literal, such as [] for an empty list. An empty string would break the whole statement.
    const auto line_at = t.find("const META=__META__, MODEL=__MODEL__, DSO=__DSO__, CATALOG=__CATALOG__, "
                                "INPUT_META=__INPUT_META__, PHOT=__PHOT__, MEAS=__MEAS__;");
    ASSERT_NE(line_at, std::string_view::npos);
    EXPECT_TRUE(t.substr(0, line_at).ends_with("<script>\n"));
    EXPECT_NE(t.find("<title>Sorvenna — __TITLE__</title>"), std::string_view::npos);
    EXPECT_NE(t.find("content=\"sorvenna-html-photometry-nonlinear-v1\""), std::string_view::npos);
    EXPECT_NE(t.find("<meta charset=\"utf-8\">"), std::string_view::npos);
}

// ---- objects in the frame ----

annotations::Annotation entry(annotations::AnnotationKind k, std::string_view name, double ra, double dec, float mag,
                              float size, std::string_view type) {
    return {k, name, ra, dec, mag, size, type};
}

// Sky position of a pixel of the solution.
std::pair<double, double> sky(const solver::Solution& s, double x, double y) {
    // Catalogue entries get their coordinates by going back through the solution under test, so
    // the tests can state where an entry lies in pixels.
    const auto p = s.pixel_to_sky(x, y);
    return {p[0], p[1]};
}

TEST(ObjectsInFrame, SnappingEdgesOrderAndForms) {
    using K = annotations::AnnotationKind;
    // The last two arguments match the 400 by 300 frame passed to objects_in_frame below. Pixel
    // positions and frame edges would disagree otherwise.
    const solver::Solution s = wcs_fixtures::tan_solution(120, 30, 10, 400, 300);
    auto at = [&](double x, double y, K k, std::string_view name, float mag, float size, std::string_view type) {
        const auto [ra, dec] = sky(s, x, y);
        return entry(k, name, ra, dec, mag, size, type);
    };
    const std::vector<annotations::Annotation> cat = {
        at(-60, 100, K::Star, "Bright \"A\"", 2, 0, "star"),    // snaps 80 px onto (20, 100)
        at(200, 150, K::Star, "Faint\\B", 11, 0, "star"),       // 10 px from (210, 150): snapped
        at(100, 250, K::Star, "Loose", 11, 0, "star"),          // 20 px from (120, 250): not snapped
        at(-70, 200, K::Star, "Out", 2, 0, "star"),             // nearest detection outside too
        at(399.9999, 10, K::Ngc, "NGC edge", 12, 5, "G"),       // at the far edge
        at(-1, 10, K::Ngc, "NGC out", 12, 500, "G"),            // centre outside, however large
        at(50, 50, K::Messier, "M small", 99, 5, "OCl"),        // missing magnitude
        at(60, 60, K::Ic, "IC big", NAN, 10, "Xyz</q>"),        // unusable magnitude, odd type
    };
    // The magnitude 2 star reaches its detection across 80 px, while a magnitude 11 star is left
    // alone at 20 px. Whether a star is in the frame is judged after snapping: "Bright" starts at
    // x = -60 and is kept at x = 20, but "Out" has its nearest detection at x = -30 and is
    // dropped.
    const std::vector<detect::DetectedStar> det = {{20, 100, 9}, {210, 150, 8}, {120, 250, 7}, {-30, 200, 6}};
    const auto r = html::objects_in_frame(400, 300, s, det, cat);
    ASSERT_TRUE(testkit::valid_json(r.dso)) << r.dso;
    // x and y hold the snapped position, wx and wy the one computed from the catalogue, and snap
    // the distance between them: from -60 to 20 is 80.00. The text stops after r because the
    // members that follow are not compared.
    const std::string want =
        "[{\"x\":20.0,\"y\":100.0,\"wx\":-60.0,\"wy\":100.0,\"snap\":80.00,\"n\":\"Bright \\\"A\\\"\",\"k\":\"star\","
        "\"t\":\"Star\",\"tc\":\"star\",\"m\":2,\"r\":0.0,";
    EXPECT_TRUE(r.dso.starts_with(want)) << r.dso;
    // Names in order: stars in catalogue order, then objects by size.
    std::vector<std::string> names;
    // The name starts 5 characters after the match, the length of the key with its opening quote.
    // It is cut at the k member and not at the next quote, since a name may hold escaped quotes.
    // The names therefore stay in their escaped form.
    for (std::size_t at = r.dso.find("\"n\":\""); at != std::string::npos; at = r.dso.find("\"n\":\"", at + 1))
        names.push_back(r.dso.substr(at + 5, r.dso.find("\",\"k\"", at) - at - 5));
    // "IC big" has size 10 and comes before the two of size 5, which keep their catalogue order.
    EXPECT_EQ(names, (std::vector<std::string>{"Bright \\\"A\\\"", "Faint\\\\B", "Loose", "IC big", "NGC edge",
                                               "M small"}));
    EXPECT_NE(r.dso.find("\"n\":\"Faint\\\\B\",\"k\":\"star\""), std::string::npos);
    EXPECT_NE(r.dso.find("{\"x\":210.0,\"y\":150.0,\"wx\":200.0"), std::string::npos);
    // A star that was not snapped has no wx, wy or snap members, so n follows y directly.
    EXPECT_NE(r.dso.find("{\"x\":100.0,\"y\":250.0,\"n\":\"Loose\""), std::string::npos);
    // Magnitude 99 and NaN are both written as -1, which keeps the number valid JSON.
    EXPECT_NE(r.dso.find("\"tc\":\"OCl\",\"m\":-1,\"r\":15.0"), std::string::npos);
    // An unknown type code gets the general label, while tc still carries the code itself,
    // escaped.
    EXPECT_NE(r.dso.find("\"t\":\"Deep-sky object\",\"tc\":\"Xyz\\u003c/q>\",\"m\":-1"), std::string::npos);
    // The star list leaves out the deep-sky objects and the dropped star. Its names are unescaped
    // and its positions are the snapped ones.
    ASSERT_EQ(r.stars.size(), 3u);
    EXPECT_EQ(r.stars[0].name, "Bright \"A\"");
    EXPECT_DOUBLE_EQ(r.stars[0].x, 20);

    // With no entry in the frame the result is still a JSON array.
    const auto none = html::objects_in_frame(400, 300, wcs_fixtures::tan_solution(300, -30, 10, 400, 300), det, cat);
    EXPECT_EQ(none.dso, "[]");
    EXPECT_TRUE(none.stars.empty());
}

TEST(ObjectsInFrame, SizeOrderIsStableAndCapped) {
    using K = annotations::AnnotationKind;
    const solver::Solution s = wcs_fixtures::tan_solution(10, 10, 10, 400, 300);
    // All names are stored before the next loop takes views of them. Growing the vector while
    // views exist could move the strings and leave those views dangling.
    std::vector<std::string> names;
    for (int i = 0; i < 3500; ++i) names.push_back(fmt::format("N{}", i));
    std::vector<annotations::Annotation> cat;
    for (int i = 0; i < 3500; ++i) {
        // x runs from 1 to 390 and y from 1 to 9, so all 3500 entries lie inside the frame and the
        // cap alone decides what is left out.
        const auto [ra, dec] = sky(s, 1 + i % 390, 1 + i / 390);
        // N7 is largest, N3 and N5 tie, and from N25 on all are equal. A stable sort keeps these
        // ties in index order, so a cap of 3000 ends at N2999.
        const float size = i == 7 ? 10.0f : (i == 3 || i == 5) ? 5.0f : i < 25 ? 1.0f : 0.5f;
        cat.push_back(entry(K::Ngc, names[i], ra, dec, 12, size, "G"));
    }
    const auto r = html::objects_in_frame(400, 300, s, {}, cat);
    const auto p7 = r.dso.find("\"N7\""), p3 = r.dso.find("\"N3\""), p5 = r.dso.find("\"N5\"");
    EXPECT_LT(p7, p3);
    EXPECT_LT(p3, p5);
    std::size_t objects = 0;
    for (std::size_t at = r.dso.find("{\"x\""); at != std::string::npos; at = r.dso.find("{\"x\"", at + 1)) ++objects;
    EXPECT_EQ(objects, 3000u);
    EXPECT_EQ(r.dso.find("\"N3499\""), std::string::npos);  // the smallest and last are left out
}

// ---- input metadata ----

TEST(InputMeta, ValueForms) {
    const struct {
        std::string in, exposure, mm;
    } cases[] = {
        {"0.004", "1/250s", "0.0 mm"}, {"0.3", "1/3s", "0.3 mm"},  {"0.8", "1/1s", "0.8 mm"},
        {"2.5", "2.5s", "2.5 mm"},     {"300.", "300.0s", "300.0 mm"}, {"0", "0.0s", "0.0 mm"},
        {"1/250", "1/250", "1/250"},   {".5", "1/2s", "0.5 mm"},   {"nan", "nan", "nan"},
        {"1e1", "10.0s", "10.0 mm"},   {" 5", "5", "5"},           {"0x10", "0x10", "0x10"},
    };
    // Below one second the exposure is 1 over the rounded reciprocal: 0.3 gives 3.33 and so 1/3s,
    // 0.8 gives 1.25 and so 1/1s. Zero takes the decimal form, which avoids a division by zero.
    // Text such as " 5", "0x10" or "nan" passes through unchanged, although strtod would accept
    // it.
    for (const auto& c : cases) {
        EXPECT_EQ(html::format_exposure(c.in), c.exposure) << c.in;
        EXPECT_EQ(html::number_with_unit(c.in, " mm"), c.mm) << c.in;
    }
    EXPECT_EQ(html::number_with_unit("3.76", " um"), "3.8 um");
    // Double quotes are tried before single ones. Here the outer pair is single, so the double
    // quotes inside survive; in the next case both pairs go. A doubled single quote then becomes
    // one. The explicit length keeps the leading NUL in the string.
    EXPECT_EQ(html::clean_value(std::string("\0 '\"x''y\"' ", 11)), "\"x'y\"");  // quotes are peeled in order
    EXPECT_EQ(html::clean_value(" \"'O''Brien'\" "), "O'Brien");
    EXPECT_EQ(html::clean_value("-"), std::nullopt);
    EXPECT_EQ(html::clean_value("(NULL)"), std::nullopt);
    // Four pairs of hex digits are enough and three are too few, and a group of three digits rules
    // the text out.
    EXPECT_TRUE(html::looks_like_hex_bytes("00 00 0a FF"));
    EXPECT_FALSE(html::looks_like_hex_bytes("00 00 0a"));
    EXPECT_FALSE(html::looks_like_hex_bytes("00 00 0a FFF"));
    EXPECT_EQ(html::xml_attribute("FITSKeyword name=\"OBJECT\" value=\"'M 31'\"", "value"), "M 31");
    EXPECT_EQ(html::xml_attribute("a value='x'", "value"), std::nullopt);
}

using Rows = std::vector<html::MetaRow>;

TEST(InputMeta, FitsAndXisfHeaders) {
    Folder dir;
    using picture_test::fits_card;
    // A FITS header is made of 80-byte cards without line ends, so each text is padded with blanks
    // to that length.
    auto card = [](const std::string& text) {
        std::string c = text;
        c.resize(80, ' ');
        return c;
    };
    const std::vector<std::string> extra = {
        card("OBJECT  = 'O''Brien a/b' / the target"), fits_card("EXPTIME", "300."), fits_card("FOCALLEN", "530"),
        fits_card("XPIXSZ", "3.76"), fits_card("CCD-TEMP", "-10"), card("DATE-OBS= '2024-03-01T21:05:00'"),
        card("COMMENT = not a keyword row"), card("OBJECT  = 'second'"), fits_card("FOC_LEN", "200"),
        card("GAIN    = '   '"), fits_card("EGAIN", "1.5")};
    picture_test::write_file(dir / "IMG.FITS", picture_test::make_fits(16, 2, 2, {0, 0, 0, 0}, extra));
    // The rows follow a fixed order of labels, not that of the cards: Gain precedes Temperature
    // although CCD-TEMP comes first in the header. The slash inside the quoted name starts no
    // comment, the second OBJECT is ignored, and the blank GAIN lets EGAIN supply the value.
    const Rows want = {{"Target", "O'Brien a/b"},       {"Exposure", "300.0s"},  {"Focal length", "530.0 mm"},
                       {"Pixel size", "3.8 um"},        {"Gain", "1.5"},         {"Temperature", "-10.0 C"},
                       {"Date", "2024-03-01T21:05:00"}};
    EXPECT_EQ(html::fits_header_summary(dir / "IMG.FITS"), want);
    Rows with_file = want;
    with_file.insert(with_file.begin(), {"File", "IMG.FITS"});
    EXPECT_EQ(html::input_meta_rows(dir / "IMG.FITS"), with_file);

    // No END card: read to the end of the file; no FITS at all: no rows.
    std::string open_header;
    for (const auto& c : {fits_card("SIMPLE", "T"), fits_card("FOC_LEN", "200")}) open_header += c;
    open_header.resize(2880, ' ');
    picture_test::write_file(dir / "open.fits", open_header);
    EXPECT_EQ(html::fits_header_summary(dir / "open.fits"), (Rows{{"Focal length", "200.0 mm"}}));
    picture_test::write_file(dir / "junk.fits", std::string("hello"));
    EXPECT_EQ(html::input_meta_rows(dir / "junk.fits"), (Rows{{"File", "junk.fits"}}));

    // XISF: FITS keyword elements and properties by their last name part.
    const std::string xml =
        "<?xml version=\"1.0\"?><xisf><Image geometry=\"2:2:1\"><FITSKeyword name=\"OBJECT\" value=\"'M 42'\" "
        "comment=\"\"/><Property id=\"Instrument:Camera:Gain\" type=\"Float32\" value=\"120\"/>"
        "<Property id=\"Instrument:ExposureTime\" type=\"String\">x</Property>"
        "<FITSKeyword name=\"EXPTIME\" value=\"0.5\"/><FITSKeyword name=\"OBJECT\" value=\"'later'\"/>"
        "</Image></xisf>";
    picture_test::Bytes x = {'X', 'I', 'S', 'F', '0', '1', '0', '0'};
    // After the eight signature bytes comes the XML length as four bytes, lowest first, then four
    // reserved bytes.
    for (int k = 0; k < 4; ++k) x.push_back(std::uint8_t(xml.size() >> (8 * k)));
    x.insert(x.end(), 4, 0);
    x.insert(x.end(), xml.begin(), xml.end());
    picture_test::write_file(dir / "a.xisf", x);
    // The ExposureTime property has no value attribute, and the exposure comes from EXPTIME
    // instead. Of the two OBJECT keywords the first one counts.
    EXPECT_EQ(html::xisf_header_summary(dir / "a.xisf"),
              (Rows{{"Target", "M 42"}, {"Exposure", "1/2s"}, {"Gain", "120"}}));
    EXPECT_EQ(html::input_meta(std::nullopt), "[]");
    // Nothing was written under this name: the File row needs just the path, not a readable file.
    EXPECT_EQ(html::input_meta(std::string(dir / ".fits")), "[{\"k\":\"File\",\"v\":\".fits\"}]");
}

TEST(InputMeta, ToolOutputs) {
    // Fields are told apart by position. A dash means no value, and the lens field made of hex
    // bytes gives way to the next one, "368". The line end is removed and the second line is
    // ignored.
    const Rows exif = html::exiftool_rows("-\t00 00 00 00\t368\t50\t0.004\t2.8\t800\t2024:03:01 21:05:00\tCR3\r\nnext");
    EXPECT_EQ(exif, (Rows{{"Optics", "368"},
                          {"Focal length", "50.0 mm"},
                          {"Exposure", "1/250s"},
                          {"Aperture", "f/2.8"},
                          {"ISO", "800"},
                          {"Date", "2024:03:01 21:05:00"},
                          {"File type", "CR3"}}));
    EXPECT_EQ(html::exiftool_rows("Canon EOS R5"), (Rows{{"Camera", "Canon EOS R5"}}));
    // NUL and newline both end a field here. The length of 33 is needed because a plain literal
    // would stop at the first NUL.
    const std::string mdls = std::string("SONY\0ILCE-7M3\0(null)\0public.jpeg\0", 33) + "0.5\n4\n";
    EXPECT_EQ(html::mdls_rows(mdls), (Rows{{"Camera", "ILCE-7M3 (SONY)"},
                                           {"Exposure", "1/2s"},
                                           {"Aperture", "f/4"},
                                           {"File type", "public.jpeg"}}));
    // The maker is not added when the model already begins with it. The digits use hex escapes
    // because a 4 or 6 right after \0 would be read as part of an octal escape. Height comes
    // before width, so 40 then 60 gives "60 x 40".
    EXPECT_EQ(html::mdls_rows(std::string("Canon\0Canon EOS R5\0\0\0\0\0\0\0\0\x34\x30\0\x36\x30", 31)),
              (Rows{{"Camera", "Canon EOS R5"}, {"Image size", "60 x 40"}}));
    // Blank values stay unwritten and leave their label free; the first
    // value of a label wins; "<" and "=" can never end or fake a block.
    const Rows rows = {{"File", "a.jpg"}, {"Camera", "  "}, {"Camera", "X</script>=1"}, {"Camera", "Y"}};
    EXPECT_EQ(html::meta_rows_json(rows),
              "[{\"k\":\"File\",\"v\":\"a.jpg\"},{\"k\":\"Camera\",\"v\":\"X\\u003c/script>\\u003d1\"}]");
}

// A folder of fake tools first on PATH for one test.
struct FakeTools {
    Folder dir;
    // The value is copied because setenv may invalidate the pointer from getenv. PATH belongs to
    // the whole process, so two of these objects should not be alive at once.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    explicit FakeTools(const std::vector<std::pair<std::string, std::string>>& tools, bool keep_path = true) {
        for (const auto& [name, body] : tools) {
            picture_test::write_file(dir / name, "#!/bin/sh\n" + body + "\n");
            std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
        }
        // The fake folder goes first so that its scripts hide installed tools of the same name.
        // Without the old path, no tool outside the folder can be found.
        const std::string path = keep_path ? dir.path.string() + ":" + old_path : dir.path.string();
        ::setenv("PATH", path.c_str(), 1);
    }
    // The destructor body runs before dir is destroyed, so PATH no longer names the folder by
    // then.
    ~FakeTools() { ::setenv("PATH", old_path.c_str(), 1); }
};

TEST(InputMeta, FakeToolsOnPath) {
    Folder pics;
    // The leading dash would make the bare name look like an option. The script below exits with 3
    // unless its last argument starts with a slash.
    picture_test::write_file(pics / "-odd name.jpg", std::string("not really a jpeg"));
    const std::string pic = pics / "-odd name.jpg";
    {
        // Every argument arrives; the picture path is absolute.
        FakeTools tools({{"exiftool", "for a; do last=\"$a\"; done; case \"$last\" in /*) ;; *) exit 3;; esac\n"
                                      "printf 'ILCE-7M3\\t00 00 00 00\\t-\\t35\\t \\t\\t\\t\\tJPEG\\n'"},
                         {"mdls", "printf 'SONY\\nILCE-7M3\\n\\n\\n\\n\\n\\n\\nFE 35mm\\n4000\\n6000'"}});
        // Rows from exiftool come before those from mdls, and the Camera label may appear twice at
        // this stage; meta_rows_json later keeps the first.
        EXPECT_EQ(html::input_meta_rows(pic), (Rows{{"File", "-odd name.jpg"},
                                                    {"Camera", "ILCE-7M3"},
                                                    {"Focal length", "35.0 mm"},
                                                    {"File type", "JPEG"},
                                                    {"Camera", "ILCE-7M3 (SONY)"},
                                                    {"Optics", "FE 35mm"},
                                                    {"Image size", "6000 x 4000"}}));
    }
    {
        // A failing tool and a tool that prints nothing give no rows; a
        // tool that hangs is killed at the limit.
        FakeTools tools({{"exiftool", "echo 'X\tY'; exit 1"}, {"mdls", "exec sleep 30"}});
        // The output of exiftool is dropped because of its exit code. With exec the sleep replaces
        // the shell, so the process that gets killed is the one that hangs.
        EXPECT_EQ(html::input_meta_rows(pic, std::chrono::milliseconds(300)), (Rows{{"File", "-odd name.jpg"}}));
    }
    {
        // PATH now holds one empty folder, so neither tool can start, and the File row still comes
        // from the path alone.
        FakeTools none({}, false);
        EXPECT_EQ(html::input_meta(std::string("/photos/M31.CR3")), "[{\"k\":\"File\",\"v\":\"M31.CR3\"}]");
    }
}

}  // namespace
