// The shipped executable, run as a caller runs it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "json_check.hpp"
#include "missing_tool.hpp"

namespace {

// The exit code and the whole stdout. A status of -1 means that the pipe or the spawn failed, or
// that a signal ended the child.
struct Exec {
    int status;
    std::string out;
};

std::string bin() {
    const char* b = std::getenv("SORVENNA_BIN");
    return b ? b : "";
}

// Runs the executable with the given arguments; stderr goes to /dev/null.
Exec exec(std::vector<std::string> args) {
    // The path becomes argv[0] before the pointers are taken, because inserting afterwards would
    // move the strings they point into.
    args.insert(args.begin(), bin());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return {-1, ""};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // The child drops its read end, and the parent closes its own write end after the spawn; the
    // read loop sees end of file only when no write end stays open.
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // Drained before waitpid: a child blocked on a full pipe would never exit.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
    ::close(fds[0]);
    // After a failed spawn there is no child, and pid must not be used.
    if (rc != 0) return {-1, ""};
    int st = 0;
    ::waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

}  // namespace

TEST(Cli, AcceptanceCommands) {
    if (bin().empty()) LOOMSTEAD_MISSING("SORVENNA_BIN (the built sorvenna, set by ctest)");
    const std::string dir = sorvenna::testkit::scratch_dir("cli");

    Exec e = exec({});
    EXPECT_EQ(e.status, 3);
    EXPECT_EQ(e.out, "{\"status\":\"error\",\"error\":\"--index is required\"}\n");

    e = exec({"--version"});
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(e.out.starts_with("sorvenna 1.0 build 0022\n")) << e.out;
    EXPECT_EQ(exec({"--license"}).status, 0);
    // The unknown argument wins even with --version after it.
    EXPECT_EQ(exec({"--bogus", "--version"}).status, 3);

    const std::string json_out = dir + "/out.json";
    e = exec({"--index", "/nonexistent", "--stars", "x.csv", "--width", "10", "--height", "10", "--json-out", json_out});
    EXPECT_EQ(e.status, 3);
    EXPECT_TRUE(e.out.starts_with("{\"status\":\"error\",\"error\":\"/nonexistent")) << e.out;
    EXPECT_FALSE(std::filesystem::exists(json_out));

    e = exec({"--width", "-640"});
    EXPECT_EQ(e.out, "{\"status\":\"error\",\"error\":\"bad --width\"}\n");
    // An escape byte, a quote and a backslash must each come out escaped, so that the line stays
    // valid JSON.
    const Exec odd = exec({"--x\x1b\"\\"});
    EXPECT_EQ(odd.out, "{\"status\":\"error\",\"error\":\"unknown argument: --x\\u001b\\\"\\\\\"}\n");
    // The first message is 48 characters long without its newline; the other two drop theirs by
    // length.
    EXPECT_TRUE(sorvenna::testkit::valid_json({exec({}).out.substr(0, 48), e.out.substr(0, e.out.size() - 1),
                                               odd.out.substr(0, odd.out.size() - 1)}));
}
