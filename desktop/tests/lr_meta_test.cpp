// Sky metadata for Lightroom: designations, objects and constellations in the
// frame, the plate metadata object and the header facts.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.hpp"
#include "job.hpp"
#include "lr_meta.hpp"

using namespace brevant;
using fixture::TempDir;
namespace fs = std::filesystem;
namespace meta = brevant::lr_meta;
using Opt = std::optional<std::string>;

namespace {

// Parent folders are created first, so a test can name a nested path in an empty temporary folder.
// The stream is a temporary that flushes and closes at the end of the statement, so the next
// extraction call reads the whole file.
void write_json(const fs::path& p, const Json& v) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << v.dump();
}

// Binary mode keeps every byte as given, which the FITS and XISF inputs need. Unlike write_json it
// creates no folders, so the parent has to exist already.
void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Builds one 80-column FITS card: the key padded or cut to 8 columns, then "= " and the value,
// filled with blanks. The value has 70 columns and a longer one is cut, so the cards after it stay
// aligned.
std::string card(const std::string& key, const std::string& value) {
    std::string c = key;
    c.resize(8, ' ');
    c += "= " + value;
    c.resize(80, ' ');
    return c;
}

// Joins SIMPLE, the given cards and, unless end is false, an 80-byte END card into one header. A
// 2880-byte block holds 36 cards, so the caller can work out which block a card falls in.
std::string fits_with(const std::vector<std::string>& cards, bool end = true, std::size_t blocks = 1) {
    std::string h = card("SIMPLE", "T");
    for (auto& c : cards) h += c;
    if (end) h += std::string("END").append(77, ' ');
    // Rounds up to whole blocks, with blocks as the minimum: 43 cards are 3440 bytes and become
    // 5760. Padding with blanks rather than zeros keeps the tail a legal header.
    h.resize(std::max(blocks * 2880, (h.size() + 2879) / 2880 * 2880), ' ');
    return h;
}

// Lays out a monolithic XISF start: 8 signature bytes, a 4-byte XML length, 4 reserved zero bytes,
// then the XML at offset 16. A nonzero declared overrides the true length. Zero means "use the
// real size", so a test that needs a stored length of zero has to patch the bytes afterwards.
std::string xisf_with(const std::string& xml, std::uint32_t declared = 0) {
    const std::uint32_t n = declared ? declared : std::uint32_t(xml.size());
    std::string f = "XISF0100";
    // The length goes out low byte first, whatever the host's byte order.
    for (int i = 0; i < 4; ++i) f += char((n >> (8 * i)) & 0xFF);
    f += std::string(4, '\0') + xml;
    return f;
}

}  // namespace

TEST(LrMetaIds, PrettyForms) {
    // Each row pairs an input with its display form, or nullopt when the text as a whole is not an
    // accepted id. Leading zeros survive for Messier numbers (M031) but not for Sharpless ones
    // (Sh2-7). The Sharpless catalogue ends at 313, so "Sh2-314" comes out in the general form of
    // letters, space and digits.
    const std::pair<const char*, Opt> cases[] = {
        {"m 31", "M31"},           {"M 031", "M031"},         {"M-31", "M31"},          {"M31a", "M31A"},
        {"Messier 31", "Messier 31"}, {"ngc7000", "NGC 7000"}, {"NGC 224 A", "NGC 224A"}, {"ic434", "IC 434"},
        {"Sh2-155", "Sh2-155"},    {"SH 2-155", "Sh2-155"},   {"sh2155", "Sh2-155"},    {"Sh 2 - 155", "Sh2-155"},
        {"Sh2-007", "Sh2-7"},      {"Barnard 33", "B33"},     {"b33", "B33"},           {"vdb142", "vdB 142"},
        {"arp 244", "Arp 244"},    {"ab 426", "Abell 426"},   {"ABELL426", "Abell 426"}, {"OU 4", "Ou4"},
        {"LDN 1622-A", "LDN 1622A"}, {"UGC12158", "UGC 12158"}, {"ugc 12158", "ugc 12158"}, {"C14", "C 14"},
        {"PGC 1234567", std::nullopt}, {"NGC 1234567", "NGC 1234567"}, {"Orion Nebula", std::nullopt},
        {"M31 Andromeda", std::nullopt}, {"2MASS J0012", std::nullopt}, {"NGC 1976, Orion", std::nullopt},
        {"Sh2-314", "SH 2314"},   {"", std::nullopt},
    };
    // Comparing optionals makes a nullopt row fail if the function merely echoes its input. The
    // input is streamed so that a failure names its row.
    for (const auto& [in, want] : cases) EXPECT_EQ(meta::pretty_catalog_id(in), want) << in;
}

TEST(LrMetaIds, OtherFunctions) {
    // Semicolons, quotes and bars are removed, and the blanks left around them shrink to one, so
    // "; \"North\" | " leaves single spaces between the words.
    EXPECT_EQ(meta::sanitize_kw_text("  NGC 7000; \"North\" | Nebula "), "NGC 7000 North Nebula");
    // The no-break space is two bytes in UTF-8 and the vertical tab is a control character, yet
    // both count as white space. The literal is split because b and c are hex digits and would
    // otherwise be read as part of the escape before them.
    EXPECT_EQ(meta::sanitize_kw_text("a\xc2\xa0\xc2\xa0" "b\x0b" "c"), "a b c");
    // A number is required and may have at most three digits. The leading zero in "0155" counts as
    // a digit, so that form is refused although its value would be in range.
    for (const char* s : {"Sh2-", "Sh2-1550", "Sh2-0155"}) EXPECT_EQ(meta::parse_sharpless_num(s), std::nullopt) << s;
    for (const char* s : {"M31", "NGC 7000", "Messier 31", "sh 2-155", "Sh2-x"})
        EXPECT_TRUE(meta::is_pure_catalog_token(s)) << s;
    // A pure token leaves no text over: "IC 434 Horsehead" goes on after the number, "NGC" has no
    // number, and "M31abc" has more than a suffix letter.
    for (const char* s : {"M31abc", "Orion Nebula", "NGC", "IC 434 Horsehead", "Sh2-"})
        EXPECT_FALSE(meta::is_pure_catalog_token(s)) << s;
    // The key folds spellings of one object together for comparison: upper case, no spaces or
    // dashes, and "Barnard" shortened to B. It is not a display form; pretty_catalog_id gives "vdB
    // 142" where the key is VDB142.
    EXPECT_EQ(meta::canonical_id_key("vdB 142"), "VDB142");
    EXPECT_EQ(meta::canonical_id_key("Barnard 33"), "B33");
    EXPECT_EQ(meta::canonical_id_key("ugc 12158"), "UGC12158");
    EXPECT_EQ(meta::canonical_id_key("SH 2-155"), "SH2155");
    using V = std::vector<std::string>;
    // The order of the variants is part of the result, and letter case is normalised on the way:
    // "ngc 7000" gives the joined form first, then the spaced one. A plain name has no variants.
    EXPECT_EQ(meta::space_toggled_variants("Sh2-155"), (V{"Sh2-155", "Sh 2-155", "SH2155"}));
    EXPECT_EQ(meta::space_toggled_variants("ngc 7000"), (V{"NGC7000", "NGC 7000"}));
    EXPECT_EQ(meta::space_toggled_variants("Orion Nebula"), V{});
    using P = std::optional<std::pair<std::string, std::string>>;
    // The id half keeps the spacing it was typed with, so "M 31 Andromeda" yields "M 31" and not
    // "M31".
    EXPECT_EQ(meta::split_leading_catalog_and_common("NGC 7000 North America Nebula"),
              (P{{"NGC 7000", "North America Nebula"}}));
    EXPECT_EQ(meta::split_leading_catalog_and_common("M31 Andromeda Galaxy"), (P{{"M31", "Andromeda Galaxy"}}));
    EXPECT_EQ(meta::split_leading_catalog_and_common("M 31 Andromeda"), (P{{"M 31", "Andromeda"}}));
    // Both halves must be present; an id with no name behind it is not a split.
    EXPECT_EQ(meta::split_leading_catalog_and_common("NGC 7000"), std::nullopt);
    const std::vector<std::string> lbn = {"LBN 373"};
    // The id at the front of the name supplies the first key and the listed ids follow. The
    // descriptive words add no key of their own.
    EXPECT_EQ(meta::candidate_canonical_keys("NGC 7000 North America Nebula", lbn), (V{"NGC7000", "LBN373"}));
    EXPECT_EQ(meta::candidate_canonical_keys("M31", {}), V{"M31"});
}

TEST(LrMetaDsos, TiersAndMerging) {
    // Rows hold name, kind and expected tier, where a lower tier is listed earlier. A known kind
    // decides by itself, as with "x" and "M"; with an empty kind the name is examined instead.
    // Tier 7 is the fallback, reached here by "Melotte 15" with kind OC.
    const std::tuple<const char*, const char*, int> tiers[] = {
        {"x", "M", 0},      {"M8", "", 0},       {"x", "ngc", 1}, {"x", "NAME", 1}, {"NGC 7000", "", 1},
        {"x", "IC", 2},     {"IC 434", "", 2},   {"x", "Sh2", 3}, {"SH 2-155", "", 3}, {"x", "Barnard", 4},
        {"vdB 142", "", 5}, {"Arp 244", "", 6},  {"Melotte 15", "OC", 7}};
    for (auto [n, k, t] : tiers) EXPECT_EQ(meta::dso_tier(n, k), t) << n << " " << k;

    std::vector<meta::DsoCandidate> list;
    // Both maps hold positions in list, so the three containers must be passed together on each
    // call and the list must not be reordered between calls.
    std::map<std::string, std::size_t> names, keys;
    meta::register_or_merge_candidate(list, names, keys, {"NGC 7000", std::nullopt, {}, 4.0, 10, 1});
    // The names differ, but the id "NGC 7000" has the same key as the first entry, so this one is
    // merged into it. The descriptive name replaces the catalogue name, which lives on in ids.
    meta::register_or_merge_candidate(list, names, keys, {"North America Nebula", std::nullopt, {"NGC 7000"}, 3.0, 50, 7});
    // The lower-case spelling finds the same entry by key. Only LBN 373 is new among the ids,
    // since NGC7000 and NGC 7000 share a key, and the common name fills an empty slot.
    meta::register_or_merge_candidate(list, names, keys, {"ngc7000", "North America", {"LBN 373", "NGC7000"}, 5, 5, 3});
    // A fatal check, because the lines below index the first element.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "North America Nebula");
    EXPECT_EQ(list[0].ids, (std::vector<std::string>{"NGC 7000", "LBN 373"}));
    EXPECT_EQ(list[0].common, "North America");
    // Merging keeps the best of each number: lowest tier of 1, 7 and 3, lowest magnitude of 4, 3
    // and 5, and largest radius of 10, 50 and 5.
    EXPECT_EQ(list[0].tier, 1);
    EXPECT_EQ(list[0].mag, 3.0);
    EXPECT_EQ(list[0].radius, 50);
}

TEST(LrMetaDsos, FramesLabelsAndSynonyms) {
    TempDir d;
    // Entries in preview.json carry pixel positions and are tested against the frame size; those
    // in field-dsos.json carry sky positions and are tested against the radius round the centre.
    Json dso = Json::array();
    dso.push_back({{"n", "NGC7000"}, {"k", "NGC"}, {"x", 0}, {"y", 0}, {"m", 4.0}, {"r", 30}});
    dso.push_back({{"n", "Deneb"}, {"k", "STAR"}, {"x", 5}, {"y", 5}});
    // The frame is half open: x must be below the width, so 6000 in a frame 6000 wide is already
    // outside.
    dso.push_back({{"n", "Edge"}, {"k", "NGC"}, {"x", 6000}, {"y", 10}});
    dso.push_back({{"n", "M31"}, {"k", "M"}, {"x", 100}, {"y", 100}, {"m", 0}});
    write_json(d / "preview.json", Json{{"dso", dso}});
    Json field = Json::array();
    // The same object as the first preview entry, spelled with a space. It merges by key and lends
    // its common name to the label, which keeps the preview's spelling.
    field.push_back({{"n", "NGC 7000"}, {"common", "North America Nebula"}, {"ids", {"LBN 373"}}, {"k", "NGC"},
                     {"ra", 314.7}, {"de", 44.3}, {"m", 5.0}, {"r", 40}});
    field.push_back({{"n", "NGC 6992"}, {"k", "Galaxy"}, {"ra", 312.8}, {"de", 31.7}});   // no common name: skipped
    field.push_back({{"n", "Far"}, {"common", "Far Nebula"}, {"k", "OC"}, {"ra", 314.7}, {"de", 47.35},
                     {"size_arcmin", 12}});  // 3.05 degrees from the centre
    write_json(d / "field-dsos.json", field);
    // The radius has a margin of 0.1 degrees, so 3.0 admits Far at 3.05.
    auto [labels, kw] = meta::extract_in_frame_dsos(d.path(), 6000, 4000, 314.7, 44.3, 3.0);
    // Order follows the tiers: M31 is 0, the NGC entry 1, and Far, of kind OC, 7. Deneb is left
    // out for its kind STAR, although it lies within the frame.
    ASSERT_EQ(labels, (std::vector<std::string>{"M31", "NGC7000 (North America Nebula)", "Far (Far Nebula)"}));
    // A keyword lists only the other spellings as synonyms, so the name itself is not repeated
    // there.
    EXPECT_EQ(kw[0], Json::parse(R"({"name":"M31","synonyms":["M 31"]})"));
    EXPECT_EQ(kw[1]["synonyms"][0], "NGC7000");
    // The names bound above are ordinary lvalues, so std::tie can assign later results to them.
    std::tie(labels, kw) = meta::extract_in_frame_dsos(d.path(), 6000, 4000, 314.7, 44.3, 2.9);
    EXPECT_EQ(labels.size(), 2u);  // Far is beyond 2.9 + 0.1 degrees
    std::tie(labels, kw) = meta::extract_in_frame_dsos(d.path(), 0, 0, 314.7, 44.3, 2.9);
    EXPECT_EQ(labels.size(), 3u);  // without a frame size, Edge is in

    // A name met later as a descriptive one, and the 25 kept.
    TempDir e;
    Json many = Json::array();
    many.push_back({{"n", "NGC 7000"}, {"k", "NGC"}, {"x", 1}, {"y", 1}});
    // This entry has no kind and is tied to the one before only by its id. The label then puts the
    // catalogue id before the descriptive name.
    many.push_back({{"n", "North America Nebula"}, {"ids", {"NGC 7000"}}, {"x", 2}, {"y", 2}});
    // Forty IC objects of tier 2 and one merged NGC object of tier 1 make 41 candidates. The cap
    // has to come after the sort, or the order in the file would decide which ones survive.
    for (int i = 0; i < 40; ++i) many.push_back({{"n", "IC " + std::to_string(1000 + i)}, {"x", 3}, {"y", 3}});
    write_json(e / "preview.json", Json{{"dso", many}});
    std::tie(labels, kw) = meta::extract_in_frame_dsos(e.path(), 100, 100, 0, 0, 1);
    ASSERT_EQ(labels.size(), 25u);
    EXPECT_EQ(labels[0], "NGC 7000 North America Nebula");
    EXPECT_EQ(kw[0]["synonyms"], Json::parse(R"(["North America Nebula","NGC 7000","NGC7000"])"));
    TempDir none;
    // Absent input files mean an empty answer rather than an error.
    EXPECT_TRUE(meta::extract_in_frame_dsos(none.path(), 0, 0, 0, 0, 1).first.empty());
}

TEST(LrMetaConstellations, LinesLabelsAndFallback) {
    TempDir d;
    Json names = Json::array(), lines = Json::array();
    // The frame is centred on this label with a radius of 5. Labels may lie up to 7 degrees
    // further out, so the limit is 12: Lepus at exactly 12 is in, Monoceros at 13 and Taurus at 16
    // are out. Without the near flag Monoceros is missing from the fallback too.
    names.push_back({{"c", "Ori"}, {"n", "Orion"}, {"ra", 83.0}, {"de", -5.0}, {"near", true}});
    names.push_back({{"c", "Tau"}, {"n", "Taurus"}, {"ra", 83.0}, {"de", 11.0}, {"near", true}});   // 16 deg: out
    names.push_back({{"c", "Mon"}, {"n", "Monoceros"}, {"ra", 83.0}, {"de", 8.0}});                 // no near flag
    names.push_back({{"c", "Lep"}, {"n", "Lepus"}, {"ra", 83.0}, {"de", -17.0}, {"near", true}});  // radius + 7
    lines.push_back({{"c", "Ori"}, {"p", {{83.0, -2.0}, {84.0, -1.0}}}});
    lines.push_back({{"c", "Ori"}, {"p", {{83.0, -4.0}}}});
    lines.push_back({{"c", "CMa"}, {"p", {{83.0, -10.0}}}});  // exactly at the radius, no label entry
    // Neither point is a pair of numbers: one is an object, the other has a single coordinate.
    // They are passed over without failing the whole file, so Eri does not appear.
    lines.push_back({{"c", "Eri"}, {"p", {{"x", 1}, {83.0}}}});
    write_json(d / "field-constellations.json", Json{{"names", names}, {"lines", lines}});
    // Orion is reached by its label and by two lines but is reported once, with the code Ori
    // turned into the full name. CMa has no label to supply a name, so its code is returned. The
    // result is sorted.
    EXPECT_EQ(meta::extract_in_frame_constellations(d.path(), 83.0, -5.0, 5.0),
              (std::vector<std::string>{"CMa", "Lepus", "Orion"}));
    // Nothing in reach: the near labels, at most 4, in byte order.
    EXPECT_EQ(meta::extract_in_frame_constellations(d.path(), 200.0, 60.0, 1.0),
              (std::vector<std::string>{"Lepus", "Orion", "Taurus"}));
    TempDir none;
    EXPECT_TRUE(meta::extract_in_frame_constellations(none.path(), 0, 0, 5).empty());
}

TEST(LrMetaPlate, FormatsAndJoins) {
    EXPECT_EQ(meta::format_ra_hms(83.822083), "05h 35m 17.3s");
    // Rounding comes before splitting into fields: 86399.998 seconds round to 86400.0, a full day,
    // which wraps to zero instead of printing 60.0 seconds.
    EXPECT_EQ(meta::format_ra_hms(359.99999), "00h 00m 00.0s");
    // A negative angle is first brought into the circle: -10.5 becomes 349.5 degrees, and divided
    // by 15 that is 23.3 hours.
    EXPECT_EQ(meta::format_ra_hms(-10.5), "23h 18m 00.0s");
    EXPECT_EQ(meta::format_dec_dms(-5.391111), "-05° 23′ 28″");
    // Rounding carries from seconds into degrees, giving 90 and not 89° 59′ 60″.
    EXPECT_EQ(meta::format_dec_dms(89.99999), "+90° 00′ 00″");
    // The sign comes from the value before rounding, so 0.36 arc seconds south still prints a
    // minus. Negative zero is not below zero and prints a plus.
    EXPECT_EQ(meta::format_dec_dms(-0.0001), "-00° 00′ 00″");
    EXPECT_EQ(meta::format_dec_dms(-0.0), "+00° 00′ 00″");
    // Width times scale over 3600: 6000 × 1.5 / 3600 = 2.50 degrees.
    EXPECT_EQ(meta::format_fov("tan", std::nullopt, 6000, 4000, 1.5), "2.50° × 1.67°");
    // 1200 × 1.5 / 3600 is only half a degree, so the text switches to arc minutes.
    EXPECT_EQ(meta::format_fov("tan", std::nullopt, 1200, 600, 1.5), "30.0′ × 15.0′");
    // The corner angle is measured from the axis, so the diagonal is twice 60. Pixel size and
    // scale do not enter, and the projection name is matched without regard to case.
    EXPECT_EQ(meta::format_fov("FishEye", 60.0, 6000, 4000, 1.5), "120.0° diagonal (fisheye)");
    EXPECT_EQ(meta::format_fov("tan", std::nullopt, 6000, 4000, 0), "");
    const std::string a476(476, 'a'), b10(10, 'b'), c600(600, 'c');
    // The limit is 480 bytes. The second item would make 476 + 2 + 10 = 488, and even the mark ",
    // …" takes 5 bytes and would make 481, so the first item stands alone.
    EXPECT_EQ(meta::join_capped_items(std::vector<std::string>{a476, b10}), a476);
    std::vector<std::string> many(100, std::string(20, 'x'));
    // Twenty-one items with separators take 460 bytes and leave room for the 5-byte mark; a
    // twenty-second would reach 482.
    const std::string joined = meta::join_capped_items(many);
    EXPECT_LE(joined.size(), 480u);
    EXPECT_TRUE(joined.ends_with(", …"));
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "é";  // 400 bytes of two-byte letters, then more
    wide += std::string(200, 'z');
    const std::string cut = meta::join_capped_items(std::vector<std::string>{"é" + c600});
    // Sizes are in bytes: é takes 2 and the ellipsis 3, so a single item that is too long keeps
    // 477 bytes of text and comes to exactly 480.
    EXPECT_EQ(cut.size(), 2u + 475u + 3u);
    EXPECT_TRUE(cut.ends_with("…"));
    const std::string cut2 = meta::join_capped_items(std::vector<std::string>{wide});
    EXPECT_LE(cut2.size(), 480u);
    EXPECT_TRUE(cut2.ends_with("…"));
    EXPECT_EQ(meta::join_capped_items(std::vector<std::string>{}), "");
}

TEST(LrMetaPlate, ExtractionFromTheResultFile) {
    TempDir d;
    const fs::path job = d / "job";
    // The match count is deliberately fractional; the expected n_matches below is 0, not 12.
    const Json solved = Json::parse(R"({"status":"solved","solution":{"ra_deg":83.822083,"dec_deg":-5.391111,
        "scale_arcsec_px":1.5,"rotation_deg":12.34,"width":6000,"height":4000,"n_matches":12.5}})");
    write_json(job / "hh_work/solve/layer_sorvenna.json", solved);
    auto m = meta::extract_plate_metadata(job, "Plate Solve & Tag Metadata");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->written);
    const Json& v = m->value;
    std::vector<std::string> keys;
    for (auto& [k, _] : v.items()) keys.push_back(k);
    // The order of the keys is checked as well as their presence, which works because Json
    // iterates in insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"plate_solved", "tool", "ra_deg", "dec_deg", "ra_hms", "dec_dms", "fov",
                                               "pixel_scale", "rotation", "projection", "n_matches", "constellations",
                                               "objects", "object_keywords", "constellations_str", "objects_str"}));
    EXPECT_EQ(v["ra_hms"], "05h 35m 17.3s");
    EXPECT_EQ(v["fov"], "2.50° × 1.67°");
    EXPECT_EQ(v["pixel_scale"], "1.50″/px");
    EXPECT_EQ(v["rotation"], "12.3°");
    EXPECT_EQ(v["projection"], "Rectilinear (TAN)");
    EXPECT_EQ(v["n_matches"], 0);
    // The file in the job folder must hold the same object the caller received.
    EXPECT_EQ(*job::read_json(job / "lr-metadata.json"), v);
    // The first existing file decides, even when it is malformed; other status spellings give nothing.
    write_text(job / "sorvenna.json", "{not json");
    EXPECT_FALSE(meta::extract_plate_metadata(job, "t"));
    write_json(job / "sorvenna.json", Json::parse(R"({"status":"Solved","solution":{"ra_deg":1,"dec_deg":2}})"));
    EXPECT_FALSE(meta::extract_plate_metadata(job, "t"));
    // No pixel scale is given, so pixel_scale is empty while the fisheye field of view still
    // follows from the corner angle.
    write_json(job / "sorvenna.json", Json::parse(R"({"status":"solved","solution":{"ra_deg":1,"dec_deg":2,
        "projection":"FishEye","theta_corner_deg":60,"n_matches":-3}})"));
    m = meta::extract_plate_metadata(job, "t");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->value["projection"], "Fisheye");
    EXPECT_EQ(m->value["fov"], "120.0° diagonal (fisheye)");
    EXPECT_EQ(m->value["pixel_scale"], "");
    write_json(job / "sorvenna.json", Json::parse(R"({"status":"solved","solution":{"ra_deg":1,"dec_deg":2,
        "projection":"cylinder"}})"));
    // An unknown projection is treated as rectilinear, with its own name kept in upper case.
    EXPECT_EQ(meta::extract_plate_metadata(job, "t")->value["projection"], "Rectilinear (CYLINDER)");
    const auto tool = meta::write_tool_metadata(job, "Import FITS / XISF");
    EXPECT_EQ(tool.value, Json::parse(R"({"plate_solved":false,"tool":"Import FITS / XISF"})"));
    // A write that cannot happen is reported, not hidden.
    write_text(d / "file", "x");
    // The parent of this job folder is a regular file, so the folder cannot be created.
    const auto failed = meta::write_tool_metadata(d / "file" / "job", "t");
    EXPECT_FALSE(failed.written);
}

TEST(LrMetaHeader, FitsCards) {
    TempDir d;
    // A repeated key takes its last value, and a doubled quote inside a string stands for one
    // quote. EXPOSURE does not replace the EXPTIME before it, so different source keys for one
    // field are not simply last wins.
    write_text(d / "a.fits", fits_with({card("OBJECT", "'M 42    '           / target"),
                                        card("EXPTIME", "300.000 / seconds"), card("RA", "83.8"),
                                        card("OBJCTRA", "'05 35 17'"), card("EXPOSURE", "12"),
                                        card("OBJECT", "'Barnard''s Loop'"), card("DATE-OBS", "'2024-03-05T21:14:07.25'"),
                                        card("NOTRACK", "'x'")}));
    const Json m = meta::extract_fits_header_metadata(d / "a.fits");
    // All eight fields are present once a header has been recognised, with empty strings for what
    // was not found. Numbers stay text, so 300.000 keeps its zeros.
    EXPECT_EQ(m, Json::parse(R"({"object":"Barnard's Loop","date_obs":"2024-03-05T21:14:07.25","telescope":"",
        "instrument":"","exptime":"300.000","gain":"","ra":"05 35 17","dec":""})"));
    // A header cut short keeps what was read; a second block is walked.
    std::vector<std::string> cards(40, card("COMMENT", "x"));
    // This is card 42 counting SIMPLE, at byte 3280, so it lies in the second block.
    cards.push_back(card("TELESCOP", "'RedCat 51'"));
    std::string two = fits_with(cards, true);
    write_text(d / "two.fits", two);
    EXPECT_EQ(meta::extract_fits_header_metadata(d / "two.fits")["telescope"], "RedCat 51");
    // The cut falls at byte 2980, before the telescope card. The result still has its fields,
    // unlike the empty object for a file that holds no header block.
    write_text(d / "cut.fits", two.substr(0, 2880 + 100));
    EXPECT_EQ(meta::extract_fits_header_metadata(d / "cut.fits")["object"], "");
    write_text(d / "short.fits", "SIMPLE  =                    T");
    EXPECT_EQ(meta::extract_fits_header_metadata(d / "short.fits"), Json::object());
    // The zeros make the file longer than one block, so it is refused for its content and not its
    // length. The explicit count of 8 makes the signature's length plain.
    write_text(d / "p.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\0'));
    EXPECT_EQ(meta::extract_fits_header_metadata(d / "p.png"), Json::object());
    EXPECT_EQ(meta::extract_fits_header_metadata(d / "missing"), Json::object());
}

TEST(LrMetaHeader, XisfKeywordsAndProperties) {
    TempDir d;
    const std::string xml =
        R"(<?xml version="1.0" encoding="UTF-8"?><xisf version="1.0" xmlns="http://www.pixinsight.com/xisf">)"
        R"(<Image geometry="1:1:1" sampleFormat="UInt8" location="attachment:4096:1">)"
        R"(<FITSKeyword name="object" value="'NGC 7000' / comment"/>)"
        R"(<FITSKeyword name="OBJECT" value="'second'"/>)"
        R"(<FITSKeyword name="EXPTIME" value="30 s"/>)"
        R"(<Property id="Instrument:Camera:Name" type="String">ASI 2600MM</Property>)"
        R"(<Property id="Observation:Object:Name" type="String" value="property name"/>)"
        R"(</Image></xisf>)";
    // Bytes after the XML are ignored, since the declared length and not the end of the file
    // bounds the parse.
    write_text(d / "a.xisf", xisf_with(xml) + std::string(3, '\0'));
    const Json m = meta::extract_fits_header_metadata(d / "a.xisf");
    // Here the first of two OBJECT keywords wins, the reverse of the FITS cards, and key names
    // match in either case. A keyword also goes before a property for the same field.
    EXPECT_EQ(m["object"], "NGC 7000");
    // No keyword gave an instrument, so the property's element text fills it.
    EXPECT_EQ(m["instrument"], "ASI 2600MM");
    EXPECT_EQ(m["exptime"], "30 s");
    // The declared length runs far past the end of the file and has to be refused before anything
    // is read by it.
    write_text(d / "zero.xisf", xisf_with(xml, 0xFFFFFFF0u));
    EXPECT_EQ(meta::extract_fits_header_metadata(d / "zero.xisf"), Json::object());
    std::string z = xisf_with(xml);
    z[8] = z[9] = z[10] = z[11] = 0;
    write_text(d / "z.xisf", z);
    EXPECT_EQ(meta::extract_fits_header_metadata(d / "z.xisf"), Json::object());
    write_text(d / "bad.xisf", xisf_with("<xisf><Image>"));
    EXPECT_EQ(meta::extract_fits_header_metadata(d / "bad.xisf"), Json::object());
}

TEST(LrMetaHeader, DatesDescriptionsAndXmpHelpers) {
    // A TIFF date has fixed fields down to whole seconds, so the fraction is dropped. That is also
    // why a date without a time gives nothing instead of an invented midnight.
    EXPECT_EQ(meta::fits_date_obs_to_tiff_datetime("2024-03-05T21:14:07.25"), "2024:03:05 21:14:07");
    EXPECT_EQ(meta::fits_date_obs_to_tiff_datetime(" 2024:03:05 21:14:07 "), "2024:03:05 21:14:07");
    EXPECT_EQ(meta::fits_date_obs_to_tiff_datetime("2024-03-05"), std::nullopt);
    EXPECT_EQ(meta::fits_date_obs_to_tiff_datetime("2024-03-05X21:14:07"), std::nullopt);
    EXPECT_EQ(meta::clean_fits_keyword_value("  'NGC 7000' / comment "), "NGC 7000");
    EXPECT_TRUE(meta::is_tracked_fits_key("DATE-OBS"));
    // Key matching is case sensitive here.
    EXPECT_FALSE(meta::is_tracked_fits_key("object"));
    const Json plate = Json::parse(R"({"plate_solved":true,"ra_hms":"05h 35m 17.3s","dec_dms":"+05° 23′ 28″",
        "fov":"2.50° × 1.67°","pixel_scale":"1.50″/px","constellations_str":"Orion",
        "objects":["a","b",3,"c","d","e","f","g"]})");
    Json header = Json::parse(R"({"object":"M 42","telescope":" ","instrument":"ASI","exptime":"300.000"})");
    // The description is pure ASCII, so degree, prime and multiplication signs are spelled out.
    // The blank telescope is left out, at most five objects are listed, and the number 3 is
    // skipped without using up a place.
    EXPECT_EQ(meta::build_fits_tiff_description(header, plate),
              "RA 05h 35m 17.3s, Dec +05 deg 23' 28\" | FOV 2.50 deg x 1.67 deg | Scale 1.50\"/px | "
              "Constellations: Orion | Objects: a, b, c, d, e | Object: M 42 | Camera: ASI | Exp: 300s");
    // Only a purely numeric exposure has its trailing zeros cut and a unit added; "30 s" is passed
    // through.
    const std::pair<const char*, const char*> exposures[] = {{"0.000", "Exp: 0s"}, {"30 s", "Exp: 30 s"}, {"12", "Exp: 12s"}};
    for (auto [e, want] : exposures)
        EXPECT_EQ(meta::build_fits_tiff_description(Json{{"exptime", e}}, Json{{"plate_solved", false}}), want);
    EXPECT_EQ(meta::build_fits_tiff_description(Json::object(), Json{{"plate_solved", false}}), std::nullopt);
    // The length is given because the text contains a NUL that would end a C string. XML 1.0
    // allows neither NUL nor \x01, so they are dropped, while the tab stays.
    EXPECT_EQ(meta::xml_escape(std::string("a&b<c>\"d'\0e\x01\tf", 15)), "a&amp;b&lt;c&gt;&quot;d&apos;e\tf");
    std::set<std::string> seen;
    std::vector<std::string> list;
    // Blanks are trimmed and case is ignored when comparing, but the first spelling seen is the
    // one stored. An empty keyword is not added.
    for (const char* k : {" Orion ", "ORION", "orion  ", "", "M 42"}) meta::push_unique_subject(k, seen, list);
    EXPECT_EQ(list, (std::vector<std::string>{"Orion", "M 42"}));
}
