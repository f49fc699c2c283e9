/*
 * Checks the command line parser by handing it whole argument lists and looking at which of its
 * two outcomes comes back: an error text, or a parsed command. A parsed command holds the filled
 * Args and, for a few options, a text to print before exiting. The first two tests walk through
 * tables of independent cases, one for lists that must fail and one for lists that must fill
 * certain fields, so a new rule is usually a new table row. The last test covers the options that
 * answer at once with a text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "args.hpp"

using sorvenna::Args;
using sorvenna::parse_args;

namespace {

// The list holds no program name, so its first element is argument 1 in messages: for {"pic.fits",
// "\xff"} the parser names argument 2. The vector is gone once this returns, so the tests, which
// read the fields afterwards, rely on the result owning its strings.
std::expected<sorvenna::ParsedCommand, std::string> parse(std::vector<std::string> v) { return parse_args(v); }

}  // namespace

// Arguments are judged from left to right and the first fault is the one reported: in --width 1
// --height x --nope the bad height hides the unknown option. In the same way --bogus before
// --version is an error, while ActNowOptions shows that the reverse order succeeds.
TEST(ParseArgs, Errors) {
    // The message is the full expected text and doubles as the label of a case that parses when it
    // should not.
    struct Case { std::vector<std::string> argv; const char* message; };
    // Text that cannot be read as the option's type gets the short "bad --width" form, while a
    // value that is read but unusable is quoted with its reason. 18446744073709551616 is 2^64, one
    // more than a 64-bit unsigned number holds, so it counts as unreadable; 18446744073709551615
    // is read and then fails the 16 to 16384 range. Likewise -640 is unreadable as a width, but -3
    // as a scale is read and found out of range.
    const Case cases[] = {
        {{"--index"}, "missing value after --index"},
        {{"--object"}, "missing value after --object"},
        {{"--width", "-640"}, "bad --width"},
        {{"--width", "640.0"}, "bad --width"},
        {{"--width", ""}, "bad --width"},
        {{"--height", "18446744073709551616"}, "bad --height"},
        {{"--max-stars", "x"}, "bad --max-stars"},
        {{"--grid-size", "-1"}, "bad --grid-size"},
        {{"--hint-ra", "1,5"}, "bad --hint-ra"},
        {{"--hint-dec", " 1"}, "bad --hint-dec"},
        {{"--hint-radius", "+"}, "bad --hint-radius"},
        {{"--scale-min", "0x1"}, "bad --scale-min"},
        {{"--scale-max", ""}, "bad --scale-max"},
        {{"--timeout-ms", "1s"}, "bad --timeout-ms"},
        {{"--epoch", "2024y"}, "bad --epoch"},
        {{"--advisory-scale-min", "a"}, "bad --advisory-scale-min"},
        {{"--advisory-scale-max", "a"}, "bad --advisory-scale-max"},
        {{"--advisory-epoch", "a"}, "bad --advisory-epoch"},
        {{"--stars-catalog-mag", "a"}, "bad --stars-catalog-mag"},
        {{"--stars-catalog-margin", "a"}, "bad --stars-catalog-margin"},
        {{"--target-radius", "a"}, "bad --target-radius"},
        {{"--Index", "x"}, "unknown argument: --Index"},
        {{"--index=x"}, "unknown argument: --index=x"},
        {{"--bogus", "--version"}, "unknown argument: --bogus"},
        {{"--width", "1", "--height", "x", "--nope"}, "bad --height"},
        {{"pic.fits", "\xff"}, "argument 2 is not valid UTF-8"},
        // Values the grammar reads but no option can use.
        {{"--hint-ra", "nan"}, "bad --hint-ra: nan is not a finite number"},
        {{"--hint-dec", "-Infinity"}, "bad --hint-dec: -Infinity is not a finite number"},
        {{"--hint-radius", "inf"}, "bad --hint-radius: inf is not a finite number"},
        {{"--timeout-ms", "NaN"}, "bad --timeout-ms: NaN is not a finite number"},
        {{"--scale-max", "1e400"}, "bad --scale-max: 1e400 is not a finite number"},
        {{"--target-radius", "nan"}, "bad --target-radius: nan is not a finite number"},
        {{"--hint-ra", "360.5"}, "bad --hint-ra: 360.5 is not a number from 0 to 360"},
        {{"--hint-ra", "-1"}, "bad --hint-ra: -1 is not a number from 0 to 360"},
        {{"--hint-dec", "90.01"}, "bad --hint-dec: 90.01 is not a number from -90 to 90"},
        // Each number's range, and pairs out of order.
        {{"--scale-min", "-3"}, "bad --scale-min: -3 is not a number from 0 to 36000"},
        {{"--scale-min", "50", "--scale-max", "1"},
         "bad --scale-min: 50 is above --scale-max 1; the lowest value comes first"},
        {{"--advisory-scale-min", "5", "--advisory-scale-max", "2"},
         "bad --advisory-scale-min: 5 is above --advisory-scale-max 2; the lowest value comes first"},
        {{"--hint-radius", "-5"}, "bad --hint-radius: -5 is not a number from 0 to 180"},
        {{"--target-radius", "-1"}, "bad --target-radius: -1 is not a number from 0 to 180"},
        {{"--timeout-ms", "-1"}, "bad --timeout-ms: -1 is not a number from 1 to 86400000"},
        {{"--epoch", "1e300"}, "bad --epoch: 1e300 is not a number from 0 to 3000"},
        {{"--advisory-epoch", "-2"}, "bad --advisory-epoch: -2 is not a number from 0 to 3000"},
        {{"--stars-catalog-margin", "1e300"}, "bad --stars-catalog-margin: 1e300 is not a number from 0 to 100000"},
        {{"--stars-catalog-mag", "99"}, "bad --stars-catalog-mag: 99 is not a number from -30 to 30"},
        {{"--grid-size", "0"}, "bad --grid-size: 0 is not a whole number from 16 to 16384"},
        {{"--grid-size", "18446744073709551615"},
         "bad --grid-size: 18446744073709551615 is not a whole number from 16 to 16384"},
        {{"--max-stars", "0"}, "bad --max-stars: 0 is not a whole number from 1 to 1000000"},
        {{"--width", "1000001"}, "bad --width: 1000001 is not a whole number from 0 to 1000000"},
        {{"--json-out", "out\xe9.json"}, "argument 2 (the value of --json-out) is not valid UTF-8"},
        {{"--image", "p\xc3.fits"}, "argument 2 (the value of --image) is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.argv);
        // This has to stop the test, because reading error() from a result that holds a value is
        // undefined. The remaining cases are then not run.
        ASSERT_FALSE(r.has_value()) << c.message;
        // Compares the contents of the whole string, so a change of wording or of a range limit in
        // the parser needs the same change in the table.
        EXPECT_EQ(r.error(), c.message);
    }
}

// Lists that must parse. Each row carries its own predicate, so a case looks just at the fields it
// is about.
TEST(ParseArgs, Fields) {
    // A failing predicate prints nothing about the fields, so the text in what is the clue to
    // which case broke.
    struct Case {
        std::vector<std::string> argv;
        std::function<bool(const Args&)> check;
        const char* what;
    };
    // An option that takes a value swallows the next argument whatever it looks like. The picture
    // can come from a bare argument, --image or --fits, and the last one given wins.
    const Case cases[] = {
        {{}, [](const Args& a) {
             // The default radius of -1 lies outside the 0 to 180 that --hint-radius accepts, so
             // it cannot come from a command line. Index and image are tested for being unset,
             // which is not the same as the empty string that the "empty argument" case stores.
             return !a.index && !a.image && a.hint_radius == -1.0 && a.timeout_ms == 900.0 && a.max_stars == 2000 &&
                    a.grid_size == 2800 && a.stars_catalog_mag == 11.5 && a.stars_catalog_margin == 50.0 &&
                    a.target_radius == 6.0 && a.width == 0 && !a.verbose && !a.solver2;
         }, "defaults"},
        {{"--json-out", "--verbose"}, [](const Args& a) { return a.json_out == "--verbose" && !a.verbose; },
         "a value may look like an option"},
        {{"--width", "+640"}, [](const Args& a) { return a.width == 640; }, "plus sign"},
        {{"--hint-ra", "1e2"}, [](const Args& a) { return a.hint_ra == 100.0; }, "exponent"},
        {{"--hint-ra", "360", "--hint-dec", "-90"}, [](const Args& a) { return a.hint_ra == 360 && a.hint_dec == -90; },
         "range ends"},
        {{"-v"}, [](const Args& a) { return a.image == "-v"; }, "single dash is a picture"},
        {{"-"}, [](const Args& a) { return a.image == "-"; }, "lone dash"},
        {{""}, [](const Args& a) { return a.image == ""; }, "empty argument"},
        {{"a.fits", "b.fits"}, [](const Args& a) { return a.image == "b.fits"; }, "later bare wins"},
        {{"--image", "a", "b"}, [](const Args& a) { return a.image == "b"; }, "bare replaces --image"},
        {{"b", "--fits", "a"}, [](const Args& a) { return a.image == "a"; }, "--fits replaces bare"},
        {{"--object", "M31", "--target", "M42"}, [](const Args& a) { return a.target == "M42"; }, "alias"},
        {{"--export-jpg", "x.jpg"}, [](const Args& a) { return a.export_jpeg == "x.jpg"; }, "jpg alias"},
        {{"--no-labels", "--no-ucac4", "--exif-hints", "--solver2", "--force-blind", "--no-arch-upgrade",
          "--advanced", "--verbose"},
         [](const Args& a) {
             // One flag that is not set fails the whole case, and the message does not tell which
             // one.
             return a.no_labels && a.no_ucac4 && a.exif_hints && a.solver2 && a.force_blind && a.no_arch_upgrade &&
                    a.advanced && a.verbose;
         }, "flags"},
        {{"--hint-ra", "10", "--hint-dec", "-5", "--hint-radius", "2", "--scale-min", "1", "--scale-max", "3",
          "--timeout-ms", "5000", "--epoch", "2024.5"},
         [](const Args& a) {
             // Follows the values one step further, into the parameters for the solver. Giving
             // position and scale hints must not by itself turn on strict_pos_hint or
             // skip_fisheye.
             const auto p = a.solve_params();
             return p.hint_ra_deg == 10 && p.hint_dec_deg == -5 && p.hint_radius_deg == 2 && p.scale_min_aspp == 1 &&
                    p.scale_max_aspp == 3 && p.timeout_ms == 5000 && p.epoch_jyear == 2024.5 && !p.strict_pos_hint &&
                    !p.skip_fisheye;
         }, "solve params"},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.argv);
        // The streamed message is evaluated just when the assertion fails, which is when there is
        // an error to read.
        ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
        // An ordinary list must leave this unset, since a text here belongs to options such as
        // --version.
        EXPECT_FALSE(r->print_and_exit) << c.what;
        EXPECT_TRUE(c.check(r->args)) << c.what;
    }
}

// An option of this kind ends the parsing with success, so the unknown --bogus after --version is
// not reported.
TEST(ParseArgs, ActNowOptions) {
    auto r = parse({"--version", "--bogus"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r->print_and_exit, sorvenna::version_text());
    // The line break is part of the expected prefix, so nothing may follow the build number on the
    // first line.
    EXPECT_TRUE(sorvenna::version_text().starts_with("sorvenna 1.0 build 0022\n"));
    r = parse({"--license"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r->print_and_exit, sorvenna::license_text());
    r = parse({"--copyright"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r->print_and_exit, sorvenna::license_text());
}
