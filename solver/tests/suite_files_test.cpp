// The suite's file rules (suite/files/suite_files.hpp) on their own: the
// cases no program's table can stage (a link planted at the temporary name,
// a name at the folder's limit), and the checks every program leans on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "suite_files.hpp"

namespace fs = std::filesystem;

namespace {

struct ScratchFolder {
    fs::path path;
    ScratchFolder() {
        std::string t = (fs::temp_directory_path() / "suite-files-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(SuiteFiles, TemporaryFilesNeverFollowAPlantedLinkAndFitTheFolder) {
    ScratchFolder dir;
    const std::string victim = dir / "victim.txt";
    put(victim, "keep me");
    // A link planted at the first temporary name: the writer moves on to the
    // next free name, the victim is never written.
    const std::string target = dir / "out.json";
    const std::string planted = suite_files::temporary_name(target, 0);
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_TRUE(suite_files::write_file(target, std::string_view("new")));
    EXPECT_EQ(get(victim), "keep me");
    EXPECT_EQ(get(target), "new");
    // A name of 250 bytes (the limit is 255): its temporary name still fits,
    // and two attempts never share one.
    const std::string longest = dir / (std::string(250 - 5, 'n') + ".json");
    const std::string a = suite_files::temporary_name(longest, 0), b = suite_files::temporary_name(longest, 1);
    EXPECT_LE(fs::path(a).filename().string().size(), 255u);
    EXPECT_NE(a, b);
    ASSERT_TRUE(suite_files::write_file(longest, std::string_view("x")));
    EXPECT_EQ(get(longest), "x");
    // Nothing left beside them but the planted link, as it was.
    for (const auto& e : fs::directory_iterator(dir.path))
        if (e.path() != planted) EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
    EXPECT_TRUE(fs::is_symlink(planted));
}

TEST(SuiteFiles, TargetsThatMayNotBeReplacedAreRefusedNamingThem) {
    ScratchFolder dir;
    const std::string fifo = dir / "fifo", read_only = dir / "read-only", link = dir / "link";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    put(read_only, "mine");
    ::chmod(read_only.c_str(), 0444);
    ASSERT_EQ(::symlink("fifo", link.c_str()), 0);
    struct Case {
        std::string path, error;
    };
    for (const Case& c : {Case{fifo, fifo + ": a FIFO, not a regular file"},
                          Case{link, link + ": leads to " + fifo + ", a FIFO, not a regular file"},
                          Case{dir.path.string(), dir.path.string() + ": a folder, not a regular file"},
                          Case{dir / "none/x", dir / "none/x" + ": " + dir / "none" + ": No such file or directory"},
                          Case{"", "output: no file given (an empty path)"}}) {
        auto t = suite_files::resolve_output(c.path);
        ASSERT_FALSE(t) << c.path;
        EXPECT_EQ(t.error(), c.error);
    }
    auto t = suite_files::resolve_output(read_only);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().starts_with(read_only + ": read-only (")) << t.error();
    EXPECT_FALSE(suite_files::write_file(read_only, std::string_view("over")));
    EXPECT_EQ(get(read_only), "mine");
}

TEST(SuiteFiles, FolderInputsCountByTheirFilesAndFifosAreNeverWaitedOn) {
    ScratchFolder dir;
    fs::create_directories(dir.path / "index/sub");
    const std::string member = dir / "index/sub/sky.vxidx", alias = dir / "alias";
    put(member, "index bytes");
    ASSERT_EQ(::link(member.c_str(), alias.c_str()), 0);
    auto refused = suite_files::check_outputs({{"--json-out", alias}}, {{"--index", dir / "index"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "--json-out " + alias + " is the input --index " + dir / "index" + " (its member " +
                                   member + "), not written");
    refused = suite_files::check_outputs({{"--grid", dir / "a.png"}, {"--overlay", dir / "./a.png"}}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "--overlay " + dir / "./a.png" + " is also --grid " + dir / "a.png" + ", not written");
    EXPECT_TRUE(suite_files::check_outputs({{"--json-out", dir / "index/new.json"}}, {{"--index", dir / "index"}}));
    EXPECT_EQ(get(member), "index bytes");

    // A FIFO with no writer: refused at once by its kind, a cap kept.
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    auto read = suite_files::read_input(fifo, 1 << 20, "--catalog");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), fifo + ": a FIFO, not a regular file");
    read = suite_files::read_input("/dev/zero", 1 << 20);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "/dev/zero: a character device, not a regular file");
    read = suite_files::read_input(member, 4);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), member + ": larger than 4 bytes, not read");
    read = suite_files::read_input("", 4, "--catalog");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "--catalog: no file given (an empty path)");
}
