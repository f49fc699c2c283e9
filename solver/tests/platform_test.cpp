/*
 * Runs real shell commands, temporary folders and environment changes through the platform layer
 * and checks what comes back. A tool's result carries its exit status, a timeout flag and both
 * output streams, while a tool that cannot start gives an error instead. The environment belongs
 * to the whole process, so the tests that change it save the old values first and put them back at
 * the end.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "picture_fixtures.hpp"
#include "common/platform.hpp"

using namespace picture_test;
namespace platform = sorvenna::platform;
using namespace std::chrono_literals;

TEST(Platform, RunToolCollectsOutputAndStatus) {
    auto r = platform::run_tool({"sh", "-c", "echo out; echo err >&2; exit 3"}, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_status, 3);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    auto missing = platform::run_tool({"/nonexistent/tool", "-h"}, 10s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    // A bare name that PATH does not hold must also be an error, not a result with a shell-like
    // exit status.
    EXPECT_FALSE(platform::run_tool({"no-such-tool-on-path-xyz"}, 10s));
}

TEST(Platform, HungToolIsKilledWithItsProcessGroup) {
    Folder dir;
    const std::string pidfile = dir / "pid";
    auto t0 = std::chrono::steady_clock::now();
    // The shell writes its background child's pid first and then stays in a second sleep, so both
    // processes are alive when the 300 ms limit ends.
    auto r = platform::run_tool({"sh", "-c", "sleep 30 & echo $! > " + pidfile + "; sleep 30"}, 300ms);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_status, -1);
    // Well below the 30 s sleeps, so returning in time proves a kill and not a natural end.
    EXPECT_LT(took, 10s);
    // The background child of the tool went with it.
    Bytes pid = read_file(pidfile);
    // An empty pid file would make std::stoi throw, so the test stops here.
    ASSERT_FALSE(pid.empty());
    pid_t child = std::stoi(std::string(pid.begin(), pid.end()));
    // Gone, or a zombie waiting for a reaper that this container may lack.
    auto dead = [&] {
        std::ifstream st("/proc/" + std::to_string(child) + "/stat");
        std::string text;
        if (!std::getline(st, text)) return true;
        // The state letter stands two characters after the command's closing parenthesis, as in
        // "123 (sleep) Z". The search runs from the end because the name may itself contain
        // parentheses.
        auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    };
    bool gone = false;
    // Death by signal is not instant: up to 200 polls, 10 ms apart, give it about two seconds.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = dead();
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

TEST(Platform, TempDirAndPaths) {
    Folder dir;
    // Copied into a string, since the pointer from getenv may not outlive the setenv below.
    std::string old = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", dir.path.c_str(), 1);
    fs::path made;
    {
        // The inner scope matters: its end destroys the TempDir, which must remove the folder
        // together with the file written into it.
        auto t = platform::TempDir::create();
        ASSERT_TRUE(t) << t.error();
        made = t->path();
        EXPECT_EQ(made.parent_path(), dir.path);
        EXPECT_TRUE(made.filename().string().starts_with("sorvenna_"));
        auto st = fs::status(made);
        EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms::owner_all);
        write_file((made / "x").string(), std::string("x"));
    }
    EXPECT_FALSE(fs::exists(made));
    if (old.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old.c_str(), 1);
    EXPECT_EQ(platform::absolute_path("/a/b"), "/a/b");
    EXPECT_EQ(platform::absolute_path("-rf"), (fs::current_path() / "-rf").string());
}

// The cache folder follows the XDG rules: an absolute XDG_CACHE_HOME, else
// HOME's .cache; no usable variable gives none (the caller then keeps
// nothing), never the current folder.
TEST(Platform, CacheFolder) {
#if !defined(__APPLE__)
    // Keeps unset (nullopt) apart from set but empty, which the cases below treat as different
    // inputs.
    auto keep = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto home = keep("HOME"), xdg = keep("XDG_CACHE_HOME");
    auto set = [](const char* name, const std::optional<std::string>& v) {
        if (v)
            ::setenv(name, v->c_str(), 1);
        else
            ::unsetenv(name);
    };
    struct Case {
        std::optional<std::string> home, xdg;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"/home/u", "/var/cache/u", "/var/cache/u/sorvenna"},
        {"/home/u", std::nullopt, "/home/u/.cache/sorvenna"},
        {"/home/u", "relative/cache", "/home/u/.cache/sorvenna"},
        {"/home/u", "", "/home/u/.cache/sorvenna"},
        {std::nullopt, "/var/cache/u", "/var/cache/u/sorvenna"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"", "relative", std::nullopt},
        {"/home/\xff", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        set("HOME", c.home);
        set("XDG_CACHE_HOME", c.xdg);
        const auto got = platform::cache_folder();
        // EXPECT and not ASSERT: a failing row must not leave the test before HOME and
        // XDG_CACHE_HOME are restored.
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want)
            << c.home.value_or("(unset)") << " " << c.xdg.value_or("(unset)");
    }
    set("HOME", home);
    set("XDG_CACHE_HOME", xdg);
#endif
}
