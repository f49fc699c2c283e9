#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fixtures.hpp"
#include "platform.hpp"

using namespace brevant;
using fixture::TempDir;

TEST(ChildRunner, BothStreamsDrainedAndStatusKept) {
    // 4 MiB on each stream, interleaved: a runner that read one pipe to its end
    // first would deadlock here.
    auto r = platform::run_child({"/bin/sh", {"-c", "head -c 4194304 /dev/zero | tr '\\0' e >&2 & "
                                                    "head -c 4194304 /dev/zero | tr '\\0' o; wait; exit 7"},
                                  {{"X_TEST", "1"}}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->signalled);
    EXPECT_EQ(r->status, 7);
    EXPECT_EQ(r->out.size(), 4194304u);
    EXPECT_EQ(r->err.size(), 4194304u);
    r = platform::run_child({"/bin/sh", {"-c", "read x; echo \"[$x]\"; echo $X_TEST"}, {{"X_TEST", "yes"}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "[]\nyes\n");  // standard input is the null device
}

TEST(ChildRunner, SignalsAndStartFailures) {
    auto r = platform::run_child({"/bin/sh", {"-c", "kill -9 $$"}, {}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->signalled);
    EXPECT_EQ(r->status, SIGKILL);
    auto missing = platform::run_child({"/no/such/program", {}, {}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ChildRunner, ChildrenEndWithTheirStarter) {
    // The runner binds its child to the thread that started it: a helper
    // process whose starter dies takes its child with it.
    TempDir d;
    const std::string pidfile = (d / "pid").string();
    const pid_t helper = fork();
    if (helper == 0) {
        platform::run_child({"/bin/sh", {"-c", "echo $$ > " + pidfile + "; exec sleep 30"}, {}});
        _exit(0);
    }
    pid_t child = 0;
    for (int i = 0; i < 200 && child == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string s = fixture::read_file(pidfile);
        if (!s.empty() && s.back() == '\n') child = std::stoi(s);
    }
    ASSERT_GT(child, 0);
    kill(helper, SIGKILL);
    waitpid(helper, nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gone = kill(child, 0) != 0;
    }
    EXPECT_TRUE(gone);
    if (!gone) kill(child, SIGKILL);
}
