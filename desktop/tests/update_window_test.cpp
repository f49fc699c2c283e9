/*
 * Checks the update messages without opening a window. Status values are built from a running
 * release and a server answer, then turned into the line shown and the decision whether to offer
 * the update. A separate case starts the program with --update where no window is available and
 * reads its exit status and stderr.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "main/startup.hpp"
#include "main/update_window.hpp"
#include "paths.hpp"
#include "updater.hpp"

using namespace brevant;

TEST(UpdateWindow, StatusLineForEachStatus) {
    const paths::Release running{"1.2.0", "41"};
    // Each status compares a server answer with 1.2.0 build 41, so 1.2.0 build 42 is an update by
    // its build number alone.
    const auto status = [&](const char* version, const char* build, bool ok) {
        updater::StatusInputs in;
        in.latest_version = version;
        in.latest_build = build;
        in.checked_ok = ok;
        return updater::build_status_value(running, in);
    };
    Json no_badge = status("1.3.0", "", true);
    // With the badge emptied, the line has to be made from the version.
    no_badge["badge_text"] = "";
    const struct {
        Json status;
        bool checking;
        const char* line;
        bool offered;
        const char* why;
    } cases[] = {
        {status("1.2.0", "42", true), false, "Update available \u00b7 1.2.0 b42", true, "an update: its badge"},
        {status("1.2.0", "42", false), true, "Update available \u00b7 1.2.0 b42", true,
         "a cached update is offered while the check runs"},
        {no_badge, false, "Loomstead 1.3.0 is available.", true, "an update without a badge"},
        {status("1.2.0", "41", true), false, "Loomstead is up to date.", false, "a successful check, no update"},
        {status("", "", false), false, "Could not check for updates: the update server did not answer.", false,
         "no successful check"},
        {status("", "", false), true, "Checking for updates\u2026", false, "the check has not answered"},
        {status("1.2.0", "41", true), true, "Checking for updates\u2026", false, "an earlier check while a new one runs"},
        {Json::array(), false, "Could not check for updates: the update server did not answer.", false,
         "a status that is no object"},
    };
    // An update on offer takes precedence over both a running and a failed check. Without one, a
    // running check hides the earlier result.
    for (const auto& c : cases) {
        EXPECT_EQ(update_window::status_line(c.status, c.checking), c.line) << c.why;
        EXPECT_EQ(update_window::offers_update(c.status), c.offered) << c.why;
    }
}

TEST(UpdateWindow, ABuildWithoutTheWindowSaysSoInOneLine) {
    const std::vector<std::string> args{"/opt/brevant", "--update"};
    ::testing::internal::CaptureStderr();
    const int status = startup::run(args);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(said.starts_with("brevant: this build has no window (")) << said;
    // One newline means one line of output, ended properly.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}
