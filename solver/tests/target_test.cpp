/*
 * Checks how a typed target hint becomes a search position. The text is first tried as a pair of
 * decimal degrees; if that fails it goes to a name search over the annotation catalogue, by
 * designation, then by equal key, then by containment. The outcome is read from the hint's
 * position and radius and from two message lists: a success leaves one note in used, a failed
 * search one warning. The last test passes in a small catalogue of its own so that the order of
 * the passes shows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "catalog/annotations.hpp"
#include "target.hpp"

using sorvenna::object_key;
using sorvenna::parse_target_hint;

namespace {

struct Case {
    const char* text;
    // Compared as a whole string, so the wording and the rounding count: five decimals for the
    // position, one for the radius.
    const char* note;  // the expected note in used
};

}  // namespace

TEST(TargetHint, ObjectKey) {
    EXPECT_EQ(object_key("M 31"), "M31");
    EXPECT_EQ(object_key("m31"), "M31");
    EXPECT_EQ(object_key("Bode's Galaxy (M81)"), "BODESGALAXYM81");
    // The two bytes are a UTF-8 accented e. Both are dropped, not folded to E, so the key starts
    // at T; the hyphen goes too.
    EXPECT_EQ(object_key("\xC3\xA9toile-1"), "TOILE1");
}

TEST(TargetHint, Coordinates) {
    for (const char* text : {"83.633 22.014", "83.633,22.014", "83.633, 22.014", " 83.633\t22.014\n"}) {
        const auto h = parse_target_hint(text, 2.5);
        EXPECT_DOUBLE_EQ(h.ra_deg, 83.633) << text;
        EXPECT_DOUBLE_EQ(h.dec_deg, 22.014) << text;
        EXPECT_DOUBLE_EQ(h.radius_deg, 2.5) << text;
        // ASSERT, not EXPECT: the next line indexes used[0], which must not run on an empty list.
        ASSERT_EQ(h.used.size(), 1u) << text;
        EXPECT_EQ(h.used[0], "Target coordinates: RA 83.63300 Dec 22.01400 radius 2.5 deg");
        EXPECT_TRUE(h.warnings.empty());
        EXPECT_FALSE(h.has_scale());
        EXPECT_FALSE(h.has_epoch());
        EXPECT_FALSE(h.strict_pos_hint);
    }
    // Out of range or not a pair: no coordinates; the text goes on to the name search.
    for (const char* text : {"360 10", "10 95", "1 2 3", "nan 3", "inf 3"}) {
        // 360 itself is already out of range for RA, and 95 exceeds the declination limit of 90.
        // Only the coordinate note is ruled out here, since such text may still match an object's
        // name.
        const auto h = parse_target_hint(text, 6);
        for (const auto& note : h.used) EXPECT_FALSE(note.starts_with("Target coordinates")) << text;
    }
    const auto h = parse_target_hint("nan 3", 6);
    EXPECT_TRUE(h.used.empty());
    EXPECT_FALSE(h.has_position());
    ASSERT_EQ(h.warnings.size(), 1u);
    EXPECT_EQ(h.warnings[0],
              "Target hint is neither valid decimal-degree coordinates nor an object in the annotation catalog: nan 3");
    // "10 95" has the key 1095, long enough for the containment search.
    EXPECT_TRUE(parse_target_hint("10 95", 6).used.at(0).starts_with("Target object "));
}

TEST(TargetHint, NamesInTheBuiltInCatalogue) {
    const Case cases[] = {
        {"M31", "Target object M31 Andromeda Galaxy (NGC 224): RA 10.68479 Dec 41.26906 radius 6.0 deg"},
        {"m 31", "Target object M31 Andromeda Galaxy (NGC 224): RA 10.68479 Dec 41.26906 radius 6.0 deg"},
        {"Messier 31", "Target object M31 Andromeda Galaxy (NGC 224): RA 10.68479 Dec 41.26906 radius 6.0 deg"},
        {"M031", "Target object M31 Andromeda Galaxy (NGC 224): RA 10.68479 Dec 41.26906 radius 6.0 deg"},
        {"NGC 7000", "Target object NGC 7000 North America Nebula: RA 314.82142 Dec 44.52878 radius 6.0 deg"},
        {"ngc7000", "Target object NGC 7000 North America Nebula: RA 314.82142 Dec 44.52878 radius 6.0 deg"},
        {"NGC 7000 North America",
         "Target object NGC 7000 North America Nebula: RA 314.82142 Dec 44.52878 radius 6.0 deg"},
        {"North America Nebula",
         "Target object NGC 7000 North America Nebula: RA 314.82142 Dec 44.52878 radius 6.0 deg"},
        {"ic434", "Target object IC 434 Horsehead Nebula: RA 85.25367 Dec -2.45378 radius 6.0 deg"},
        {"IC0434", "Target object IC 434 Horsehead Nebula: RA 85.25367 Dec -2.45378 radius 6.0 deg"},
        {"Crab", "Target object M1 Crab Nebula (NGC 1952): RA 83.63321 Dec 22.01447 radius 6.0 deg"},
        {"Trifid", "Target object M20 Trifid Nebula (NGC 6514): RA 270.67546 Dec -22.97189 radius 6.0 deg"},
        {"NGC 224", "Target object M31 Andromeda Galaxy (NGC 224): RA 10.68479 Dec 41.26906 radius 6.0 deg"},
    };
    // Case, spaces, leading zeros (M031, IC0434) and the word Messier make no difference, and a
    // second designation such as NGC 224 leads to the same M31 entry.
    for (const auto& c : cases) {
        const auto h = parse_target_hint(c.text, 6.0);
        ASSERT_EQ(h.used.size(), 1u) << c.text;
        EXPECT_EQ(h.used[0], c.note) << c.text;
        EXPECT_TRUE(h.warnings.empty()) << c.text;
        EXPECT_DOUBLE_EQ(h.radius_deg, 6.0);
    }
    // A star's proper name, found by its key.
    const auto vega = parse_target_hint("vega", 6.0);
    ASSERT_EQ(vega.used.size(), 1u);
    EXPECT_TRUE(vega.used[0].starts_with("Target object Vega: RA 279.23"));
}

TEST(TargetHint, RadiusAndBlankAndUnknown) {
    // A radius that is zero, negative or not finite is replaced by 6 degrees; the search itself
    // still succeeds.
    for (double r : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_DOUBLE_EQ(parse_target_hint("M31", r).radius_deg, 6.0) << r;
    // Blank text counts as no hint at all, so unlike an unknown name it gives no warning.
    const auto blank = parse_target_hint(" \t ", 2.0);
    EXPECT_TRUE(blank.used.empty());
    EXPECT_TRUE(blank.warnings.empty());
    EXPECT_FALSE(blank.has_position());
    // A lone M occurs in many catalogue keys, yet it must not match: keys that short are kept out
    // of the containment search.
    for (const char* text : {"M", "Xyzzy Nebula 12345", "Zz"}) {
        const auto h = parse_target_hint(text, 2.0);
        EXPECT_TRUE(h.used.empty()) << text;
        EXPECT_FALSE(h.has_position()) << text;
        EXPECT_EQ(h.warnings.size(), 1u) << text;
    }
}

TEST(TargetHint, SearchPassesOverAGivenCatalogue) {
    using sorvenna::annotations::parse_annotations;
    // Each row has its own RA, 1 to 6 in file order, so ra_deg alone tells which row won. The star
    // stands first and IC before NGC, so a search for crab that simply took the first hit would
    // give 1, not 3.
    static const std::string text =
        "header\n"
        "S,Crab Star,1,1,1,0,star\n"
        "I,IC 12 Crab Nebulae Far,2,2,1,1,G\n"
        "N,NGC 12 Crab Nebula Big,3,3,1,1,G\n"
        "N,NGC 12,4,4,1,1,G\n"
        "N,NGC12,5,5,1,1,G\n"
        "M,m7 Test,6,6,1,1,OCl\n";
    const auto cat = parse_annotations(text);
    // Designation: the first NGC entry whose two first words are NGC 12; the one-word name is skipped.
    EXPECT_DOUBLE_EQ(parse_target_hint("NGC 12", 1, cat).ra_deg, 3);
    // Messier first word compared upper-cased.
    EXPECT_DOUBLE_EQ(parse_target_hint("M7", 1, cat).ra_deg, 6);
    // Key equality (second pass) finds the star.
    EXPECT_DOUBLE_EQ(parse_target_hint("crab star", 1, cat).ra_deg, 1);
    // Containment (third pass): NGC outranks IC and the star.
    EXPECT_DOUBLE_EQ(parse_target_hint("crab", 1, cat).ra_deg, 3);
    // Digits stop at the first letter; IC 12 has no match by designation among NGC entries.
    EXPECT_DOUBLE_EQ(parse_target_hint("IC 12 Crab", 1, cat).ra_deg, 2);
}
