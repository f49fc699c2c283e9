/*
 * Checks the annotation catalogue from raw CSV text to the shared list. The built-in table is
 * compared with the CSV on disk and then parsed, small hand-made texts pin down which lines the
 * parser accepts, and temporary folder trees show which file wins over the built-in table. The
 * last tests cover concurrent first use of the process-wide list and the UTF-8 check. In the file
 * choice test each step builds on the files left by the one before, so their order matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "catalog/annotations.hpp"

namespace fs = std::filesystem;
using namespace sorvenna::annotations;

namespace {

// A scratch folder removed at the end of the test.
struct Scratch {
    fs::path dir;
    Scratch() {
        // mkdtemp replaces the six X characters in place, so the template needs a writable string;
        // the result is copied into dir before that string goes away.
        std::string tmpl = (fs::temp_directory_path() / "annot-test-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
    }
    ~Scratch() { fs::remove_all(dir); }
    void write(const fs::path& rel, const std::string& text) const {
        fs::create_directories((dir / rel).parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the next load. Opening it truncates, which lets a test rewrite the same path.
        std::ofstream(dir / rel, std::ios::binary) << text;
    }
};

const std::string kHeader = "kind,name,ra_deg,dec_deg,mag,size_arcmin,type\n";

}  // namespace

TEST(Annotations, BuiltInTableMatchesTheCommittedCsv) {
    std::ifstream in(std::string(LOOMSTEAD_DATA_DIR) + "/annotations.csv", std::ios::binary);
    ASSERT_TRUE(in);
    const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(builtin_table(), csv) << "run scripts/gen_annotations.py";
}

TEST(Annotations, BuiltInTableHoldsAllKindsInOrder) {
    const Catalogue cat = load_annotations_from({});
    const auto& e = cat.entries;
    // An assertion, because front() below needs a non-empty list.
    ASSERT_GT(e.size(), 12000u);
    EXPECT_EQ(e.front().kind, AnnotationKind::Star);
    EXPECT_EQ(e.front().name, "Alpheratz");
    // Stars, then Messier, IC, NGC objects.
    auto rank = [](AnnotationKind k) {
        return k == AnnotationKind::Star ? 0 : k == AnnotationKind::Messier ? 1 : k == AnnotationKind::Ic ? 2 : 3;
    };
    // Comparing neighbours is enough to prove the whole order; equal ranks are allowed, so order
    // within a kind is not checked.
    for (std::size_t i = 1; i < e.size(); ++i) ASSERT_LE(rank(e[i - 1].kind), rank(e[i].kind)) << e[i].name;
    int messier = 0;
    bool found_vega = false, found_na = false;
    for (const auto& a : e) {
        messier += a.kind == AnnotationKind::Messier;
        if (a.name == "Vega") {
            found_vega = true;
            EXPECT_NEAR(a.ra_deg, 279.2347, 1e-3);
            EXPECT_NEAR(a.dec_deg, 38.7837, 1e-3);
            EXPECT_EQ(a.type, "star");
            EXPECT_EQ(a.size_arcmin, 0.0f);
        }
        if (a.name == "NGC 7000 North America Nebula") {
            found_na = true;
            EXPECT_NEAR(a.ra_deg, 314.82142, 1e-5);
            EXPECT_FLOAT_EQ(a.size_arcmin, 120.0f);
        }
    }
    EXPECT_EQ(messier, 109);
    EXPECT_TRUE(found_vega);
    EXPECT_TRUE(found_na);
}

TEST(Annotations, LineRules) {
    const std::string text = kHeader +
                             "S,Vega,279.2346,38.78369,0.03,0,star\r\n"   // CR before LF removed
                             "s,lower,1,2,3,4,star\n"                      // kind must be upper case
                             "X,other,1,2,3,4,star\n"
                             "SS,double,1,2,3,4,star\n"
                             "N,NGC 1,1, 2,3,4,G\n"                        // blank before Dec
                             "N,NGC 2,1,2,3,4,G,extra,more\n"              // eight fields: type keeps commas
                             "I, IC 5,1e1,-2.5,99,.5,Neb\n"                // leading blank of name kept
                             "M,M1,1,2,3\n"                                // too few fields
                             "M,M2,abc,2,3,4,GCl\n"                        // unparsable RA
                             "N,NGC 3,inf,nan,1,2,G\n"                     // the number grammar allows inf/nan
                             "M,M3,1,2,3,4,GCl";                           // last line without LF
    const auto e = parse_annotations(text);
    // The survivors are Vega, NGC 2, IC 5, NGC 3 and M3, in input order. The indexes below rely on
    // this count.
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].name, "Vega");
    EXPECT_EQ(e[0].type, "star");
    EXPECT_FLOAT_EQ(e[0].mag, 0.03f);
    EXPECT_EQ(e[1].name, "NGC 2");
    EXPECT_EQ(e[1].type, "G,extra,more");
    EXPECT_EQ(e[2].name, " IC 5");
    EXPECT_EQ(e[2].kind, AnnotationKind::Ic);
    EXPECT_DOUBLE_EQ(e[2].ra_deg, 10.0);
    EXPECT_FLOAT_EQ(e[2].size_arcmin, 0.5f);
    EXPECT_TRUE(std::isinf(e[3].ra_deg));
    EXPECT_EQ(e[4].name, "M3");
}

TEST(Annotations, FileChoiceNextToTheExecutable) {
    Scratch s;
    const fs::path exe_dir = s.dir / "bin";
    fs::create_directories(exe_dir);
    // The IC 431 line is what makes this file eligible.
    const std::string resources = kHeader + "S,FromResources,1,2,3,0,star\nI,IC 431,1,2,3,4,Neb\n";

    // Nothing there: the built-in table.
    EXPECT_EQ(load_annotations_from(exe_dir).entries.front().name, "Alpheratz");

    // A file next to the executable without "IC 431" is passed over.
    s.write("bin/annotations.csv", kHeader + "S,Local,1,2,3,0,star\n");
    EXPECT_EQ(load_annotations_from(exe_dir).entries.front().name, "Alpheratz");
    s.write("Resources/annotations.csv", resources);
    EXPECT_EQ(load_annotations_from(exe_dir).entries.front().name, "FromResources");

    // A header-only file that mentions IC 431 is chosen and is empty.
    s.write("bin/annotations.csv", "kind,name,IC 431\n");
    // The text counts, not a parsed entry: here IC 431 stands only in the header line. The file
    // also wins over the one in Resources, which is still there.
    EXPECT_TRUE(load_annotations_from(exe_dir).entries.empty());

    // Not UTF-8: passed over.
    s.write("bin/annotations.csv", kHeader + "S,Bad\xff,1,2,3,0,star\nI,IC 431,1,2,3,4,Neb\n");
    // IC 431 is present, so only the 0xFF byte can rule this file out.
    EXPECT_EQ(load_annotations_from(exe_dir).entries.front().name, "FromResources");
}

TEST(Annotations, ProcessWideListIsLoadedOnce) {
    std::vector<const std::vector<Annotation>*> seen(4);
    std::vector<std::thread> threads;
    // Each thread writes its own slot of a vector sized beforehand, so no lock is needed; i is
    // captured by value because the loop changes it.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &annotations(); });
    for (auto& t : threads) t.join();
    // Equal addresses mean that all threads got the same vector, not equal copies.
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_FALSE(seen[0]->empty());
    EXPECT_TRUE(executable_path().has_value());
}

TEST(Annotations, Utf8Check) {
    EXPECT_TRUE(is_utf8("plain"));
    // Sequences of two, three and four bytes.
    EXPECT_TRUE(is_utf8("\xC2\xB0 \xE2\x82\xAC \xF0\x9F\x8C\x8C"));
    EXPECT_FALSE(is_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(is_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_utf8("\xE2\x82"));          // cut short
    // The bits give 4 * 0x40000 + 0x10 * 0x1000 = 0x110000, the first value past the limit.
    EXPECT_FALSE(is_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}
