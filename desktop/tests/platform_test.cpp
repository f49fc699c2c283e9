#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fixtures.hpp"
#include "platform.hpp"

using namespace brevant;
using fixture::TempDir;
namespace fs = std::filesystem;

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

// The single-instance channel: a picture is taken only when the running
// window answers so, a window that asks its user keeps the start waiting,
// and one that never takes the offer up sends the start on its way.
TEST(OpenFilesChannel, OffersAreTakenDeclinedOrWithdrawn) {
    fixture::HomeAndJob env;
    const fs::path runtime = env.tmp / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    fixture::ScopedEnv xdg_runtime("XDG_RUNTIME_DIR", runtime.string());
    const fs::path photo = env.tmp / "B.tif";

    EXPECT_FALSE(platform::hand_to_running_window(photo));  // no window listens

    enum class How { Take, Decline, AskThenTake, NotPassedOn, NeverTakenUp };
    struct Case {
        const char* what;
        How how;
        bool taken;
    } cases[] = {{"taken", How::Take, true},
                 {"declined", How::Decline, false},
                 {"taken after the user was asked", How::AskThenTake, true},
                 {"the window's loop has ended", How::NotPassedOn, false},
                 {"never taken up", How::NeverTakenUp, false}};
    for (const auto& c : cases) {
        std::vector<std::thread> window;
        std::vector<fs::path> offered;
        {
            auto listener = platform::listen_for_open_files([&](std::shared_ptr<platform::PictureOffer> o) {
                offered.push_back(o->file());
                if (c.how == How::NotPassedOn) return false;
                if (c.how == How::NeverTakenUp) return true;
                window.emplace_back([o, how = c.how] {
                    if (!o->claim()) return;
                    // Longer than the start waits for a first answer.
                    if (how == How::AskThenTake) std::this_thread::sleep_for(std::chrono::seconds(11));
                    o->answer(how != How::Decline);
                });
                return true;
            });
            ASSERT_TRUE(listener) << c.what;
            EXPECT_FALSE(platform::listen_for_open_files([](auto) { return true; })) << "a second listener";
            EXPECT_EQ(platform::hand_to_running_window(photo), c.taken) << c.what;
            for (auto& t : window) t.join();
        }
        EXPECT_EQ(offered, std::vector<fs::path>{photo}) << c.what;
        EXPECT_FALSE(fs::exists(*platform::open_files_socket())) << c.what;
    }

    // A listener that ends while a start waits for an offer to be taken up
    // answers it then.
    std::atomic<bool> offered{false};
    auto listener = platform::listen_for_open_files([&](auto) {
        offered = true;
        return true;
    });
    ASSERT_TRUE(listener);
    bool taken = true;
    std::thread start([&] { taken = platform::hand_to_running_window(photo); });
    while (!offered) std::this_thread::yield();
    listener.reset();
    start.join();
    EXPECT_FALSE(taken);
}
