// The executable and the user's own files: outputs that would replace an
// input, a device, a FIFO or a folder are refused before any work, links are
// written through, pipes are refused as inputs, and a signal during a
// conversion leaves no process, temporary file or output behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common/platform.hpp"
#include "default_index.hpp"
#include "picture_fixtures.hpp"
#include "missing_tool.hpp"

using namespace picture_test;
namespace platform = sorvenna::platform;
using namespace std::chrono_literals;

namespace {

// The names in a folder (nothing when it is gone).
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// Gone, or a zombie waiting for a reaper.
bool process_ended(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(st, text)) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// A FITS picture of 64 x 64 pixels (too small to solve, so a run that gets
// past its checks ends in "too few usable stars").
std::string small_fits(const Folder& dir) {
    const std::string path = dir / "pic.fits";
    write_file(path, make_fits(16, 64, 64, std::vector<double>(64 * 64, 100.0)));
    return path;
}

// A character device nobody can be hurt by: a private node when this runs
// as root (who could replace /dev/null), else /dev/null.
std::string harmless_device(const Folder& dir) {
    if (::geteuid() != 0) return "/dev/null";
    const std::string node = dir / "null-device";
    if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return {};
    return node;
}

const char* const kOutputs[] = {"--json-out",     "--control-points-out", "--grid",          "--overlay",
                                "--html",         "--dso-json",           "--stars-catalog-out", "--wcs-fits-out",
                                "--export-fits",  "--export-xisf",        "--export-tiff",   "--export-jpeg"};

}  // namespace

TEST(OutputPaths, EveryOutputRefusesInputsAndNonRegularTargets) {
    if (sorvenna_bin().empty()) LOOMSTEAD_MISSING("SORVENNA_BIN (the built sorvenna, set by ctest)");
    Folder dir;
    const std::string picture = small_fits(dir);
    const std::string before = read_text(picture);
    const std::string device = harmless_device(dir);
    ASSERT_FALSE(device.empty());
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string folder = dir / "folder";
    fs::create_directory(folder);
    const std::string link = dir / "link-to-picture.fits";
    fs::create_symlink(picture, link);
    const std::string stars = dir / "stars.csv";
    write_file(stars, std::string("1,2,3\n"));

    struct Target {
        std::string path, why;
    };
    const Target targets[] = {
        {picture, " is the input --image " + picture + ", not written"},
        {link, " is the input --image " + picture + ", not written"},
        {device, ": a character device, not a regular file"},
        {fifo, ": a FIFO, not a regular file"},
        {folder, ": a folder, not a regular file"},
    };
    const std::set<std::string> listed = names_in(dir.path);
    for (const char* option : kOutputs) {
        for (const Target& t : targets) {
            const auto r =
                run_sorvenna({"--index", sorvenna::testing::default_index_path(), "--image", picture, option, t.path});
            const std::string want = std::string(option) + " " + t.path + t.why;
            EXPECT_EQ(r.exit_status, 3) << option << " " << t.path;
            EXPECT_EQ(r.out, "{\"status\":\"error\",\"error\":\"" + want + "\"}\n");
        }
    }
    // The star list is an input too, when it is what is solved.
    auto r = run_sorvenna({"--index", sorvenna::testing::default_index_path(), "--stars", stars, "--width", "10",
                           "--height", "10", "--json-out", stars});
    EXPECT_EQ(r.out, "{\"status\":\"error\",\"error\":\"--json-out " + stars + " is the input --stars " + stars +
                         ", not written\"}\n");
    EXPECT_EQ(read_text(picture), before);
    EXPECT_EQ(read_text(stars), "1,2,3\n");
    EXPECT_EQ(names_in(dir.path), listed);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_character_file(device));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(fs::is_symlink(link));

    // Two outputs that are one file, also when one of them is a link or the
    // report page's own data file.
    fs::create_symlink(dir / "a.tif", dir / "b.tif");
    const std::vector<std::vector<std::string>> pairs = {
        {"--grid", dir / "a.tif", "--export-tiff", dir / "./a.tif"},
        {"--grid", dir / "a.tif", "--export-tiff", dir / "b.tif"},
        {"--html", dir / "r.html", "--json-out", dir / "r.json"},
    };
    for (const auto& p : pairs) {
        r = run_sorvenna(
            {"--index", sorvenna::testing::default_index_path(), "--image", picture, p[0], p[1], p[2], p[3]});
        EXPECT_EQ(r.exit_status, 3);
        EXPECT_NE(r.out.find(" is also "), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(dir / "a.tif"));
    EXPECT_FALSE(fs::exists(dir / "r.json"));
}

TEST(OutputPaths, LinksAreWrittenThrough) {
    if (sorvenna_bin().empty()) LOOMSTEAD_MISSING("SORVENNA_BIN (the built sorvenna, set by ctest)");
    use_built_converter();
    Folder dir;
    const std::string index = sorvenna::testing::default_index_path();
    const std::string sample = std::string(LOOMSTEAD_DATA_DIR) + "/samples/m31.png";
    const std::string fits = dir / "m31.fits";
    auto r = run_sorvenna({"--index", index, "--image", sample, "--export-fits", fits});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;

    // Every output through a link in links/ to a file in real/: half of them
    // replace an older file, half are new (the link dangles until then).
    fs::create_directory(dir / "links");
    fs::create_directory(dir / "real");
    std::vector<std::string> args = {"--index", index, "--image", fits};
    std::map<std::string, std::string> real_of;
    int n = 0;
    for (const char* option : kOutputs) {
        const std::string name = std::string(option + 2) + (std::string(option) == "--html" ? ".html" : ".out");
        const std::string real = dir / ("real/" + name), at = dir / ("links/" + name);
        if (n++ % 2) write_file(real, std::string("older"));
        fs::create_symlink("../real/" + name, at);
        real_of[at] = real;
        args.insert(args.end(), {option, at});
    }
    // --dso-json is written only without --html.
    const auto dso = std::find(args.begin(), args.end(), "--dso-json");
    args.erase(dso, dso + 2);
    real_of.erase(dir / "links/dso-json.out");
    r = run_sorvenna(args);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
    for (const auto& [at, real] : real_of) {
        EXPECT_TRUE(fs::is_symlink(at)) << at;
        EXPECT_TRUE(fs::is_regular_file(real)) << real;
        const std::string text = read_text(real);
        EXPECT_GT(text.size(), 5u) << real;
        EXPECT_NE(text, "older") << real;
    }
    EXPECT_EQ(read_text(dir / "real/json-out.out"), r.out.substr(0, r.out.size() - 1));
    // The report's data and picture stand beside the page's name as given,
    // where the page opened by that name looks for them.
    EXPECT_TRUE(fs::is_regular_file(dir / "links/html.json"));
    EXPECT_TRUE(fs::is_regular_file(dir / "links/html.jpg"));
    // Nothing else: no temporary names left (the unused --dso-json link stays).
    EXPECT_EQ(names_in(dir / "links").size(), real_of.size() + 3);
    EXPECT_EQ(names_in(dir / "real").size(), real_of.size() + 1);  // and the unused link's older file
}

TEST(OutputPaths, PipesAreRefusedAndRedirectsRead) {
    if (sorvenna_bin().empty()) LOOMSTEAD_MISSING("SORVENNA_BIN (the built sorvenna, set by ctest)");
    Folder dir;
    const std::string picture = small_fits(dir);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string refused = ": a FIFO, not a regular file; pipes and devices are not read, save the data to a "
                                "file first";
    // No writer ever opens the FIFO: a read would block for good.
    auto r = run_sorvenna({"--index", sorvenna::testing::default_index_path(), "--image", fifo});
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.out, "{\"status\":\"error\",\"error\":\"" + fifo + refused + "\"}\n");
    r = run_sorvenna(
        {"--index", sorvenna::testing::default_index_path(), "--stars", fifo, "--width", "10", "--height", "10"});
    EXPECT_EQ(r.out, "{\"status\":\"error\",\"error\":\"" + fifo + refused + "\"}\n");
    // Standard input from a pipe is refused; from a file it is that file.
    const auto shell = [&](const std::string& line) {
        auto ran = platform::run_tool({"sh", "-c", line, sorvenna_bin(), picture, sorvenna::testing::default_index_path()},
                                      std::chrono::milliseconds(600000));
        EXPECT_TRUE(ran);
        return ran ? ran->out : std::string();
    };
    std::string said = shell("cat \"$1\" | \"$0\" --index \"$2\" --image /dev/stdin");
    EXPECT_NE(said.find("/dev/stdin: a FIFO, not a regular file"), std::string::npos) << said;
    said = shell("\"$0\" --index \"$2\" --image /dev/stdin < \"$1\"");
    EXPECT_NE(said.find("too few usable stars"), std::string::npos) << said;
}

TEST(OutputPaths, SignalDuringConversionLeavesNothing) {
    if (sorvenna_bin().empty()) LOOMSTEAD_MISSING("SORVENNA_BIN (the built sorvenna, set by ctest)");
    Folder dir;
    const std::string tmp = dir / "tmp", out = dir / "out", mark = dir / "converter.pid";
    fs::create_directory(tmp);
    fs::create_directory(out);
    // A converter that has written part of its TIFF and is still working.
    const std::string converter = dir / "slow-convert";
    write_file(converter, "#!/bin/sh\nhead -c 3000000 /dev/zero > \"$6\"\necho $$ > \"" + mark +
                              ".part\"\nmv \"" + mark + ".part\" \"" + mark + "\"\nexec sleep 120\n");
    ::chmod(converter.c_str(), 0755);
    const std::string picture = dir / "photo.jpg";
    write_file(picture, std::string("not a picture the solver reads itself"));

    std::vector<std::string> args = {sorvenna_bin(), "--index", sorvenna::testing::default_index_path(), "--image", picture,
                                     "--json-out", out + "/r.json", "--html", out + "/page.html"};
    std::vector<std::string> env = {"TMPDIR=" + tmp, "SORVENNA_CONVERTER=" + converter, "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);

    // Waits for the state measured: the converter has started and written.
    const auto limit = std::chrono::steady_clock::now() + 120s;  // a hang guard
    while (!fs::exists(mark) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(mark)) << read_text(dir / "stderr");
    const pid_t converter_pid = std::stoi(read_text(mark));
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(read_text(dir / "stderr"), "sorvenna: stopped by SIGTERM\n");
    EXPECT_EQ(read_text(dir / "stdout"), "");
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = process_ended(converter_pid);
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(names_in(tmp).empty());
    EXPECT_TRUE(names_in(out).empty());
    EXPECT_EQ(read_text(picture), "not a picture the solver reads itself");
}
