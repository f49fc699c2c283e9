/*
 * Checks how star catalogs are found, named, measured and copied, with small made-up packs placed
 * in a temporary home folder. Candidate folders come from the job's index-path.txt and job.json,
 * from catalog-root.txt and the pack in the support folder, and from the pack in the build tree,
 * and the order decides which one wins. Since the job's files steer the search, a test writes them
 * first and then asks for candidates on a freshly opened job. The tests of an empty home also need
 * the build tree's own pack to be present.
 */
#include <gtest/gtest.h>

#include "catalogs.hpp"
#include "fixtures.hpp"
#include "paths.hpp"

using namespace brevant;
using fixture::ScopedEnv;
using fixture::TempDir;
namespace fs = std::filesystem;

namespace {

// The support path is worked out from the environment the base has already set up, so it belongs
// to the temporary home. A test that changes HOME later must ask for the path again.
struct Catalogs : ::testing::Test, fixture::HomeAndJob {
    fs::path home = tmp / "home";
    fs::path support = paths::support_dir();
    Job job = Job::open(job_dir);
    fs::path build_pack = paths::resources_dir() / "catalogs";

    // Writes the least that passes for a pack here: a star name table with only its header line,
    // and one index file whose content is a single byte.
    static void make_pack(const fs::path& root) {
        fixture::write_file(root / "annotation/NamedStars.csv", "name,ra_deg,dec_deg,mag\n");
        fixture::write_file(root / "ucac4-min/tier.vxidx", "x");
    }
    // Opens the job anew on each call, so index-path.txt and job.json are taken as they are on
    // disk now, not as they were when the fixture was built.
    std::vector<fs::path> candidates() { return catalogs::index_candidates(Job::open(job.dir)); }
};

}  // namespace

TEST_F(Catalogs, BuildTreePackServesAnEmptyHome) {
    auto c = candidates();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.front(), build_pack / "ucac4-min");
    EXPECT_EQ(catalogs::catalog_root(job), build_pack);
    EXPECT_FALSE(catalogs::needs_catalogs(job));
    EXPECT_TRUE(catalogs::is_catalog_pack(build_pack));
    EXPECT_TRUE(fs::is_symlink(build_pack / "ucac4-min"));
    // The set-up pages size it by the index the link leads to, not by the
    // download list or the link itself.
    const std::uint64_t shown = catalogs::shown_bytes(job, 7);
    EXPECT_EQ(shown, catalogs::installed_bytes(build_pack));
    // The index folder is a link, so it is resolved first to measure the folder it leads to.
    EXPECT_EQ(shown, catalogs::folder_bytes(build_pack / "annotation") +
                         catalogs::folder_bytes(fs::canonical(build_pack / "ucac4-min")));
    EXPECT_GT(shown, 1'000'000u);  // the index, not the link's few bytes
}

TEST_F(Catalogs, SupportPackFirstAndOnce) {
    make_pack(support / "catalogs");
    auto c = candidates();
    // At least two are expected because the build tree's pack still follows the one in the support
    // folder.
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[0], support / "catalogs/ucac4-min");
    EXPECT_EQ(std::count(c.begin(), c.end(), support / "catalogs/ucac4-min"), 1);
    // A "." or ".." spelling is the same folder.
    fixture::write_file(job.file("index-path.txt"), (support / "catalogs/x/../ucac4-min").string() + "\n");
    c = candidates();
    EXPECT_EQ(c[0], support / "catalogs/ucac4-min");
    EXPECT_EQ(std::count(c.begin(), c.end(), support / "catalogs/ucac4-min"), 1);
}

TEST_F(Catalogs, GuardedPlacesOnlyFirst) {
    // Documents is one of the guarded places: a folder there is offered only if it is the first
    // candidate proposed.
    make_pack(home / "Documents/cats");
    fixture::write_file(job.file("index-path.txt"), (home / "Documents/cats/ucac4-min").string());
    auto c = candidates();
    EXPECT_EQ(c[0], home / "Documents/cats/ucac4-min");
    fs::remove(job.file("index-path.txt"));
    // The raw string ends just after the opening quote of the value, so the path is spliced in and
    // the last piece closes both the quote and the object.
    fixture::write_file(job.file("job.json"), R"({"index":")" + (home / "Documents/cats/ucac4-min").string() + "\"}");
    // Proposed first through job.json it is still admitted; once something else
    // came first it is not.
    fixture::write_file(job.file("index-path.txt"), (build_pack / "ucac4-min").string());
    c = candidates();
    EXPECT_EQ(c[0], build_pack / "ucac4-min");
    EXPECT_EQ(std::count(c.begin(), c.end(), home / "Documents/cats/ucac4-min"), 0);
}

TEST_F(Catalogs, RootsFromCatalogRootTxtAndGuardedRepeats) {
    make_pack(home / "Desktop/pack");
    fixture::write_file(support / "catalog-root.txt", (home / "Desktop/pack").string() + "\n");
    // Both files name the same guarded folder. The first proposal is admitted as the first root,
    // and the repeat is dropped because something now precedes it.
    fixture::write_file(job.file("job.json"), R"({"catalogRoot":")" + (home / "Desktop/pack").string() + "\"}");
    auto roots = catalogs::catalog_root_candidates(Job::open(job.dir));
    ASSERT_GE(roots.size(), 1u);
    EXPECT_EQ(roots[0], home / "Desktop/pack");
    EXPECT_EQ(std::count(roots.begin(), roots.end(), home / "Desktop/pack"), 1);
    make_pack(support / "catalogs");
    fixture::write_file(support / "catalog-root.txt", (support / "catalogs").string());
    fs::remove(job.file("job.json"));
    roots = catalogs::catalog_root_candidates(Job::open(job.dir));
    // An unguarded root may appear twice, once from catalog-root.txt and once as the standard
    // place. The index list built from the roots removes the repeat, as the next check shows.
    EXPECT_EQ(std::count(roots.begin(), roots.end(), support / "catalogs"), 2);
    auto c = candidates();
    EXPECT_EQ(std::count(c.begin(), c.end(), support / "catalogs/ucac4-min"), 1);
}

TEST_F(Catalogs, GaiaFoldersNeverOfferedButAGaiaHomeIsFine) {
    fixture::write_file(support / "catalogs/annotation/NamedStars.csv", "x");
    fixture::write_file(support / "catalogs/gaia-wide/a.vxidx", "x");
    // Even a direct request for the Gaia folder by the job is passed over.
    fixture::write_file(job.file("index-path.txt"), (support / "catalogs/gaia-wide").string());
    for (const auto& p : candidates()) EXPECT_EQ(p.string().find("gaia"), std::string::npos) << p;
    // Labels come from the path's text without regard to case, and a parent folder can decide, as
    // GaiaDR3 does here. Gaia wins when both names occur, and a path with no known name is
    // labelled by its last part.
    EXPECT_EQ(catalogs::index_label("/x/GaiaDR3/tier2"), "Gaia");
    EXPECT_EQ(catalogs::index_label("/x/UCAC4-min/t"), "UCAC4");
    EXPECT_EQ(catalogs::index_label("/x/ucac4-gaia"), "Gaia");
    EXPECT_EQ(catalogs::index_label("/x/tycho2"), "Tycho-2");
    EXPECT_EQ(catalogs::index_label("/x/mine"), "mine");

    const fs::path gaia_home = tmp / "Gaia-home";
    // HOME must change before the support path is asked for, so that the new path contains "Gaia".
    // That part of the path must neither exclude the pack nor label it.
    ScopedEnv gh("HOME", gaia_home.string());
    const fs::path s2 = paths::support_dir();
    make_pack(s2 / "catalogs");
    auto c = catalogs::index_candidates(Job::open(job.dir));
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0], s2 / "catalogs/ucac4-min");
    EXPECT_EQ(catalogs::index_label(s2 / "catalogs/ucac4-min"), "UCAC4");
}

TEST_F(Catalogs, CatalogNamedByItsIndexFiles) {
    // The folder's name says UCAC4; the index files inside say what they are.
    const struct {
        std::vector<const char*> files;
        const char* folder;
        const char* name;
    } cases[] = {
        {{"sorvenna-tycho2.vxidx"}, "ucac4-min", "Tycho-2"},
        {{"ucac4-t1.vxidx", "ucac4-t2.vxidx", "notes.txt"}, "ucac4-min", "UCAC4"},
        {{"tier.vxidx"}, "ucac4-min", "UCAC4"},
        {{"tycho2.vxidx", "ucac4.vxidx"}, "mixed", "mixed"},
        {{"tier.vxidx"}, "deep", "deep"},
    };
    // File names decide when they agree on one catalog. If they say nothing (tier.vxidx) or
    // disagree (tycho2 beside ucac4), the folder's own label is used. Files without the index
    // extension, such as notes.txt, do not count.
    for (const auto& c : cases) {
        const fs::path dir = tmp / "names" / c.folder;
        // Three cases share the folder ucac4-min, so files left by one would change the answer for
        // the next.
        fs::remove_all(dir);
        for (const char* f : c.files) fixture::write_file(dir / f, "x");
        EXPECT_EQ(catalogs::catalog_name(dir), c.name) << c.folder << " " << c.files.front();
    }
    // Neither this file nor the folder after it exists; the name is then taken from the path
    // alone.
    EXPECT_EQ(catalogs::catalog_name(tmp / "ucac4-min/sorvenna-tycho2.vxidx"), "Tycho-2");
    EXPECT_EQ(catalogs::catalog_name(tmp / "missing-ucac4"), "UCAC4");
    fixture::write_file(tmp / "two/a/tycho2.vxidx", "x");
    fixture::write_file(tmp / "two/b/ucac4.vxidx", "x");
    fixture::write_file(tmp / "two/c/x-tycho2.vxidx", "x");
    // The third folder is Tycho-2 again, so it adds nothing; names keep the order in which they
    // were first met.
    EXPECT_EQ(catalogs::catalog_names({tmp / "two/a", tmp / "two/b", tmp / "two/c"}), "Tycho-2 and UCAC4");
}

TEST_F(Catalogs, IndexEntriesNeedTheExtension) {
    // A name that is nothing but ".vxidx" is a dot file without an extension, and the second
    // file's extension is ".bak", so the folder holds no index yet.
    fixture::write_file(tmp / "a/.vxidx", "x");
    fixture::write_file(tmp / "a/x.vxidx.bak", "x");
    fixture::write_file(job.file("index-path.txt"), (tmp / "a").string());
    EXPECT_NE(candidates()[0], tmp / "a");
    fixture::write_file(tmp / "a/t.vxidx", "x");
    EXPECT_EQ(candidates()[0], tmp / "a");
    // An index file may be named directly, not only the folder that holds it.
    fixture::write_file(job.file("index-path.txt"), (tmp / "a/t.vxidx").string());
    EXPECT_EQ(candidates()[0], tmp / "a/t.vxidx");
}

TEST_F(Catalogs, Ucac4FolderNeedsAllSixFiles) {
    EXPECT_EQ(catalogs::ucac4_source(job), std::nullopt);
    const fs::path u = home / "Documents/UCAC4";
    for (const char* f : {"u4i/u4index.asc", "u4i/u4hpm.dat", "u4i/u4supl.dat", "u4i/hipsupl.dat", "u4b/z001"})
        fixture::write_file(u / f, "x");
    // Five of the six files are there and z900 is missing, so the folder is still refused. Of the
    // zone files only z001 and z900 are needed for it to be accepted.
    EXPECT_EQ(catalogs::ucac4_source(job), std::nullopt);
    fixture::write_file(u / "u4b/z900", "x");
    EXPECT_EQ(catalogs::ucac4_source(job), u);
}

TEST_F(Catalogs, StdPath) {
    EXPECT_EQ(catalogs::std_path("/a/./b/../c"), fs::path("/a/c"));
    // A leading ".." with nothing before it is dropped, unlike in lexically_normal, which would
    // keep "../x".
    EXPECT_EQ(catalogs::std_path("../x"), fs::path("x"));
    EXPECT_EQ(catalogs::std_path(""), fs::path(""));
    EXPECT_EQ(catalogs::std_path("/.."), fs::path("/"));
}

TEST_F(Catalogs, CopyTreeSkipsSameSizeAndDotNames) {
    fixture::write_file(tmp / "src/a.txt", "12345");
    fixture::write_file(tmp / "src/.hidden", "x");
    fixture::write_file(tmp / "src/sub/b.txt", "123");
    fixture::write_file(tmp / "dst/a.txt", "abcde");  // same size, other content: kept
    fixture::write_file(tmp / "dst/sub/b.txt", "1");  // other size: copied over
    std::uint64_t total = 0;
    std::vector<std::uint64_t> seen;
    auto r = catalogs::copy_tree(tmp / "src", tmp / "dst", total, [&](std::uint64_t t) { seen.push_back(t); });
    ASSERT_TRUE(r);
    // The total is 5 bytes for a.txt plus 3 for sub/b.txt. The file that was kept counts too and
    // also gets its progress call, so progress reaches the full size even when little is copied.
    EXPECT_EQ(total, 8u);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(fixture::read_file(tmp / "dst/a.txt"), "abcde");
    EXPECT_EQ(fixture::read_file(tmp / "dst/sub/b.txt"), "123");
    EXPECT_FALSE(fs::exists(tmp / "dst/.hidden"));
    EXPECT_EQ(catalogs::folder_bytes(tmp / "src"), 8u);
    // An installed folder whose index is reached through links counts what
    // the links lead to, once: a folder, a file; a broken link adds nothing.
    fixture::write_file(tmp / "elsewhere/tycho/t.bin", std::string(445, 't'));
    fixture::write_file(tmp / "elsewhere/names.csv", "1234567");
    fixture::write_file(tmp / "installed/annotation/a.csv", "12");
    fs::create_symlink(tmp / "elsewhere/tycho", tmp / "installed/ucac4-min");
    fs::create_symlink(tmp / "elsewhere/names.csv", tmp / "installed/names.csv");
    fs::create_symlink(tmp / "nowhere", tmp / "installed/gaia-wide");
    EXPECT_EQ(catalogs::installed_bytes(tmp / "installed"), 445u + 7u + 2u);
    EXPECT_EQ(catalogs::installed_bytes(tmp / "missing"), 0u);
    // This variant also takes names that begin with a dot, which copy_tree and folder_bytes leave
    // out.
    ASSERT_TRUE(catalogs::copy_tree_all(tmp / "src", tmp / "all"));
    EXPECT_TRUE(fs::exists(tmp / "all/.hidden"));
    EXPECT_FALSE(catalogs::copy_tree(tmp / "missing", tmp / "dst2", total, {}));
}

TEST_F(Catalogs, PackSearch) {
    // Without a hint the build tree's pack is found; a hint may be the folder that contains
    // "catalogs" rather than the pack itself, and it goes first.
    EXPECT_EQ(catalogs::find_catalog_pack(std::nullopt), build_pack);
    make_pack(tmp / "hint/catalogs");
    EXPECT_EQ(catalogs::find_catalog_pack(tmp / "hint"), tmp / "hint/catalogs");
}
