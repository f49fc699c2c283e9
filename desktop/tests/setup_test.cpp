// The installers' rules as tables: the time-limited runner, Photoshop's
// plug-in lists and the retiring of old panels and installs, the Lightroom
// plug-in's currency, the setup state (needed, host detection, panel
// launches, disk errors), the bundle swap, and the update status and
// signature.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "fixtures.hpp"
#include "lr_app/setup_thread.hpp"
#include "platform.hpp"
#include "setup.hpp"
#include "updater.hpp"
#include "missing_tool.hpp"

using namespace brevant;
namespace fs = std::filesystem;

namespace {

// The base is built first, so tmp already exists when these initialisers use it. The members then
// follow in declaration order: support and user_list are both derived from home and have to stay
// below it, or they would read a path that is not yet constructed.
struct Env : fixture::HomeAndJob {
    fixture::ScopedEnv apps{"BREVANT_APPLICATIONS_DIR", (tmp / "Applications").string()};
    fixture::ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").string()};
    fs::path home = tmp / "home";
    fs::path support = home / ".local/share/Ondrelle";
    fs::path user_list = home / "Library/Application Support/Adobe/UXP/PluginsInfo/v1/PS.json";
};

// Runs the text through the shell, so a case can use redirections, background jobs and exit codes
// in one string. Paths joined into such a script are not quoted, so they must hold no blanks or
// shell characters.
platform::ChildSpec sh(const std::string& script) { return {"/bin/sh", {"-c", script}, {}}; }

// The running (not zombie) processes of the group.
int live_in_group(int pgid) {
    int live = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Only the all-digit entries of /proc are processes; the rest, such as "self" or
        // "meminfo", are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this open. The text is then empty, no ")" is
        // found below, and the entry is skipped instead of failing the count.
        std::ifstream f(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The second field is the command name in parentheses, and that name may itself hold
        // blanks or ")". Splitting after the last ")" keeps the fields aligned: "42 (a) b) S 1 40"
        // gives state S, parent 1 and group 40.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int ppid = 0, group = 0;
        rest >> state >> ppid >> group;
        // A zombie keeps its group number until its parent collects it, so counting it would make
        // a killed group look alive.
        if (group == pgid && state != "Z") ++live;
    }
    return live;
}

}  // namespace

// Separates a command that ran from one that gave no answer. An exit code of 3 is still a value,
// with ok false and the text kept; a program that cannot start, or one past its limit, is an
// error. Standard output comes before standard error in the text, hence "ab". The octal byte 377
// is no UTF-8 and becomes the three bytes of U+FFFD; that literal is split before "b" because b
// would otherwise be read as another hex digit.
TEST(CommandRunner, OutcomesOfTheRunnerTable) {
    struct Case {
        const char* why;
        platform::ChildSpec cmd;
        std::uint64_t limit;
        // When set, the call has to succeed with this value and error is unused; when empty, the
        // call has to fail with exactly the error text below.
        std::optional<setup::CommandOutput> ok;
        std::string error;
    } cases[] = {
        {"out then err", sh("printf a; printf b >&2"), 5, setup::CommandOutput{true, "ab"}, ""},
        {"exit 3 is no failure", sh("printf x; exit 3"), 5, setup::CommandOutput{false, "x"}, ""},
        {"missing program", {"/nonexistent/tool", {}, {}}, 5, std::nullopt, "No such file or directory"},
        {"invalid UTF-8", sh("printf 'a\\377b'"), 5, setup::CommandOutput{true, "a\xEF\xBF\xBD" "b"}, ""},
        {"limit 0 ends a running child", sh("sleep 5"), 0, std::nullopt, "timed out after 0s"},
    };
    for (const auto& c : cases) {
        auto r = setup::run_command_timeout(c.cmd, c.limit);
        if (c.ok) {
            // The fatal form leaves the test here, so r is not dereferenced below when it holds an
            // error.
            ASSERT_TRUE(r) << c.why << ": " << r.error();
            EXPECT_EQ(r->ok, c.ok->ok) << c.why;
            EXPECT_EQ(r->text, c.ok->text) << c.why;
        } else {
            ASSERT_FALSE(r) << c.why;
            EXPECT_EQ(r.error(), c.error) << c.why;
        }
    }
}

TEST(CommandRunner, TimeLimitKillsTheGroupAndIgnoresHeldPipes) {
    fixture::TempDir t;
    const auto start = std::chrono::steady_clock::now();
    // The shell writes its own pid, which is also the group's number if the runner made the child
    // a group leader. It prints a word before the limit, to be quoted in the error, and then keeps
    // one sleep in the background and one in front. Killing the shell alone would leave those two
    // running.
    auto r = setup::run_command_timeout(sh("echo $$ > " + (t / "pg").string() + "; echo word; sleep 30 & sleep 30"), 1);
    // Answered at the limit, long before the child's 30 s (the margin is for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "timed out after 1s (word)");
    // stoi throws on an empty file, so this relies on the script writing its pid as its first act,
    // within the one second it has.
    const int pgid = std::stoi(fixture::read_file(t / "pg"));
    // The killed group is gone once the kernel has reaped it.
    for (int i = 0; i < 1000 && live_in_group(pgid) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(live_in_group(pgid), 0);
    // A grandchild outside the group that keeps the pipes open cannot hold
    // the answer back once the child has ended.
    const auto t0 = std::chrono::steady_clock::now();
    const auto held_pid = t / "held";
    // setsid takes the grandchild out of the child's group while it still inherits the output
    // pipes. The pid is written to a ".part" file and then renamed, so the final name appears only
    // with its content complete, and exec keeps that same pid for the sleep.
    auto held = setup::run_command_timeout(
        sh("setsid sh -c 'echo $$ > " + held_pid.string() + ".part; mv " + held_pid.string() + ".part " +
           held_pid.string() + "; exec sleep 30' & echo done"), 60);
    // The bound of 15 s lies below both the 30 s sleep and the 60 s limit, so passing means the
    // runner waited for neither the pipes to close nor the time to run out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    // The grandchild is ended here rather than left to its 30 s.
    for (int i = 0; i < 1000 && !fs::exists(held_pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A file that is missing or empty gives 0 here, and kill with 0 would signal the test's own
    // process group, hence the check. This stands before the assertion on held, so a failing
    // assertion cannot leave the grandchild behind.
    if (const int pid = std::atoi(fixture::read_file(held_pid).c_str()); pid > 0) ::kill(pid, SIGKILL);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->text, "done\n");
}

// A build counts only as a non-empty run of digits closed by its quote. "210" is accepted, while
// "21a", an empty text and an unclosed "210 give nothing, so a damaged main.js is not taken for a
// known build.
TEST(PluginRegistry, BuildMarkerTable) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"(const PANEL_BUILD = "210"; x)", "210"}, {R"(const PANEL_BUILD = "21a")", std::nullopt},
        {R"(const PANEL_BUILD = "")", std::nullopt}, {R"(const PANEL_BUILD = "210)", std::nullopt},
        {"no marker", std::nullopt},
    };
    for (const auto& [js, want] : cases) EXPECT_EQ(setup::panel_build_in(js), want) << js;
}

// Checks the list as exact text after each call. A refused list has to come back byte for byte as
// it was, and an accepted one keeps what belongs to others, such as the "a" key and the other
// tool's "extra" field.
TEST(PluginRegistry, RegistrationKeepsOtherEntriesAndRefusesOddLists) {
    Env env;
    const paths::Release rel{"1.4.2", "210"};
    const std::string other = R"({"pluginId":"com.other.tool","versionString":"3","status":"enabled","extra":[1,2]})";
    struct Case {
        const char* why;
        std::optional<std::string> before;  // nothing: no file
        std::string error;                  // empty: success
        std::string after;                  // the list afterwards (compact)
    };
    // The list is compared as text, so the keys stand in alphabetical order without blanks, as the
    // written JSON has them. The path is the fixed $localPlugins/External/ prefix plus the folder
    // name passed to the call, and versionString comes from the release.
    const std::string entry =
        R"({"hostMinVersion":"24.0.0","name":"Loomstead Photoshop","path":"$localPlugins/External/com.harrowick.ondrelle_1.4.2","pluginId":"com.harrowick.ondrelle","status":"enabled","type":"uxp","versionString":"1.4.2"})";
    const std::string list = env.user_list.string();
    // The third row has four entries of the panel's own id. The first 1.4.2 is replaced where it
    // stands, the second 1.4.2 is dropped, the enabled 1.3.0 turns to "uninstalling", and the
    // disabled 1.2.0 is left alone. The order of the list is otherwise kept.
    const Case cases[] = {
        {"missing list", std::nullopt, "", R"({"plugins":[)" + entry + "]}"},
        {"blank list", "  \n", "", R"({"plugins":[)" + entry + "]}"},
        {"same version twice, older enabled, others kept",
         R"({"a":1,"plugins":[)" + other +
             R"(,{"pluginId":"com.harrowick.ondrelle","versionString":"1.4.2","status":"disabled"},{"pluginId":"com.harrowick.ondrelle","versionString":"1.3.0","status":"enabled"},{"pluginId":"com.harrowick.ondrelle","versionString":"1.4.2"},{"pluginId":"com.harrowick.ondrelle","versionString":"1.2.0","status":"disabled"}]})",
         "",
         R"({"a":1,"plugins":[)" + other + "," + entry +
             R"(,{"pluginId":"com.harrowick.ondrelle","versionString":"1.3.0","status":"uninstalling"},{"pluginId":"com.harrowick.ondrelle","versionString":"1.2.0","status":"disabled"}]})"},
        {"root is an array", "[1]", list + ": root is not a JSON object", "[1]"},
        {"plugins is an object", R"({"plugins":{}})", "PS.json plugins field is not an array", R"({"plugins":{}})"},
        {"not UTF-8", "{\"plugins\":[\"\xff\"]}", list + ": cannot be read (not UTF-8 text)", "{\"plugins\":[\"\xff\"]}"},
    };
    for (const auto& c : cases) {
        // The whole folder goes, not just the list, so the row without a file also requires the
        // call to create the folder.
        fs::remove_all(env.user_list.parent_path());
        if (c.before) fixture::write_file(env.user_list, *c.before);
        auto r = setup::register_panel_entry(env.user_list, rel, "com.harrowick.ondrelle_1.4.2", "Loomstead Photoshop",
                                             "24.0.0");
        // An empty error means success is wanted. In the other branch a success is turned into the
        // word "success", so that an unexpected one shows as a plain mismatch instead of reading
        // an error that does not exist.
        if (c.error.empty()) EXPECT_TRUE(r) << c.why << ": " << r.error();
        else EXPECT_EQ(r ? std::string("success") : r.error(), c.error) << c.why;
        EXPECT_EQ(fixture::read_file(env.user_list), c.after) << c.why;
    }
    // A list path that exists but cannot be read as a file is never replaced.
    fs::remove_all(env.user_list.parent_path());
    // A folder now stands where the list should be. Treating it like a missing list would mean
    // replacing it, so the call has to report it and leave it in place.
    fs::create_directories(env.user_list);
    auto r = setup::register_panel_entry(env.user_list, rel, "f", "n", "m");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), list + ": a folder, not a regular file");
    EXPECT_TRUE(fs::is_directory(env.user_list));
}

TEST(PluginRegistry, CurrencyAndRetiring) {
    Env env;
    const fs::path panel = env.home / "Library/Application Support/Adobe/UXP/Plugins/External/com.harrowick.ondrelle_1.4.2";
    // The installed folder's own main.js holds the build, and panel_current compares against it as
    // long as the folder is there.
    fixture::write_file(panel / "main.js", R"(const PANEL_BUILD = "210";)");
    // Four entries of the same id: an enabled older one, a disabled older one, one with no version
    // at all, and the current one. The last has its path written with backslashes, which the
    // folder lookup has to accept and turn into the same path as panel.
    fixture::write_file(env.user_list, R"({"plugins":[{"pluginId":"com.harrowick.ondrelle","versionString":"1.3.0","status":"enabled"},)"
                                       R"({"pluginId":"com.harrowick.ondrelle","versionString":"1.4.0","status":"disabled"},)"
                                       R"({"pluginId":"com.harrowick.ondrelle","status":"enabled"},)"
                                       R"({"pluginId":"com.harrowick.ondrelle","versionString":"1.4.2","status":"enabled","path":"$localPlugins\\External\\com.harrowick.ondrelle_1.4.2"}]})");
    EXPECT_EQ(setup::installed_panel_dir("1.4.2"), panel);
    EXPECT_TRUE(setup::panel_current({"1.4.2", "210"}));
    // Builds are compared as text here, so "0210" does not match "210". The Lightroom plug-in's
    // check differs and compares numbers.
    EXPECT_FALSE(setup::panel_current({"1.4.2", "0210"}));
    // No entry has version 9.9, so nothing may be retired: doing it anyway would switch off the
    // working panels with no successor in the list.
    EXPECT_FALSE(setup::retire_old_panels("9.9").size());
    // The result names what was changed, in list order, with "?" for the entry that has no
    // version. The disabled 1.4.0 is already out of use and is neither changed nor named.
    EXPECT_EQ(setup::retire_old_panels("1.4.2"), (std::vector<std::string>{"1.3.0", "?"}));
    EXPECT_EQ(setup::panel_versions(),
              (std::vector<std::string>{"1.3.0 uninstalling", "1.4.0 disabled", "? uninstalling", "1.4.2 enabled"}));
    const std::string after = fixture::read_file(env.user_list);
    // A second run finds nothing enabled to retire, returns an empty list and leaves the file's
    // bytes as they were, so it can be repeated at every start.
    EXPECT_TRUE(setup::retire_old_panels("1.4.2").empty());
    EXPECT_EQ(fixture::read_file(env.user_list), after);
    // Without the folder the marker decides.
    fs::remove_all(panel);
    // The marker has the form version, "-b", build: 1.4.2 and 210 give "1.4.2-b210". The newline
    // at its end must not spoil the comparison.
    fixture::write_file(env.support / "panel-installed.txt", "1.4.2-b210\n");
    EXPECT_TRUE(setup::panel_current({"1.4.2", "210"}));
}

TEST(RetireInstalls, OnlyTheFormerIdentifierExactly) {
    Env env;
    const fs::path apps = env.tmp / "Applications";
    // The name key and its string come before the identifier, so a reader that simply takes the
    // first string would return "x" instead of the id.
    const auto plist = [](const std::string& id) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><string>x</string>"
               "<key>CFBundleIdentifier</key><string>" + id + "</string></dict></plist>";
    };
    // This bundle's identifier goes on with ".other" after com.harrowick.brevant. A prefix or
    // substring match would delete it, so only a comparison of the whole identifier will do; its
    // file name does not count either. The Lightroom bundle below has an identifier that is to be
    // removed, and the update status file goes with it.
    fixture::write_file(apps / "Brevant.app/Contents/Info.plist", plist("com.harrowick.brevant.other"));
    fixture::write_file(apps / "Loomstead for Lightroom.app/Contents/Info.plist", plist("com.harrowick.loomstead.lightroom"));
    fixture::write_file(env.support / "lr-update-status.json", "{}");
    setup::retire_old_install();
    EXPECT_TRUE(fs::exists(apps / "Brevant.app")) << "another product that only contains the identifier's text";
    EXPECT_FALSE(fs::exists(apps / "Loomstead for Lightroom.app"));
    EXPECT_FALSE(fs::exists(env.support / "lr-update-status.json"));
    // A plist in binary form is not searched for text; it yields no identifier, so a bundle with
    // such a file gives no ground for removal.
    EXPECT_EQ(setup::bundle_identifier("bplist00\x01garbage"), std::nullopt);
}

// The plug-in is current only if its build matches and the preset file exists. Builds compare as
// numbers after trimming, so 0064 equals 64 either way round, while "b64" is no number and matches
// nothing. In Info.lua the word build has to be followed by a blank before "=", as the third row
// shows.
TEST(Lightroom, CurrencyTable) {
    Env env;
    const fs::path lr = env.home / "Library/Application Support/Adobe/Lightroom";
    struct Case {
        const char* why;
        std::string info;
        bool preset;
        std::string build;
        bool current;
    } cases[] = {
        {"three blanks and 0064 against 64", "VERSION = { build =   0064 }", true, "64", true},
        {"64 against 0064", "build = 64", true, " 0064 ", true},
        {"no blank before =", "build= 64", true, "64", false},
        {"missing preset", "build = 64", false, "64", false},
        {"build text not a number", "build = 64", true, "b64", false},
        {"other build", "build = 65", true, "64", false},
    };
    for (const auto& c : cases) {
        // Starts each row from nothing, so the preset of an earlier row cannot satisfy the row
        // that wants it missing.
        fs::remove_all(lr);
        fixture::write_file(lr / "Modules/Loomstead.lrplugin/Info.lua", c.info);
        if (c.preset) fixture::write_file(lr / "External Editor Presets/Loomstead.lrtemplate", "s = {}\n");
        EXPECT_EQ(setup::lr_plugin_current(c.build), c.current) << c.why;
    }
    fixture::TempDir src;
    // The source folder is empty and has no Info.lua. It has to be refused before anything is
    // written, which the check that the module folder does not exist confirms.
    auto bad = setup::install_lightroom_plugin_to(src.path(), lr / "M", lr / "P", "/x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Invalid plugin directory: " + src.path().string());
    EXPECT_FALSE(fs::exists(lr / "M"));
}

// The units as systemd reads them, for paths holding what its rules escape
// (a specifier's "%", a variable's "$", blanks) and what it refuses in a
// command's own path (quotes, a backslash): each passes systemd's own check.
TEST(Affinity, UnitsWithOddPathsPassSystemdsOwnCheck) {
    const fs::path analyze = "/usr/bin/systemd-analyze";
    if (!fs::exists(analyze)) LOOMSTEAD_MISSING("systemd-analyze (systemd)");
    Env env;
    const std::string label = setup::kAgentLabel;
    for (const std::string c : {"%", "$", " ", "'", "\\", "\"", "'\\\""}) {
        SCOPED_TRACE("path holding " + c);
        const fs::path app = env.home / ("Night Sky" + c + "s Apps") / "Ondrelle";
        // The file has to exist and be executable, because systemd-analyze also checks the command
        // a unit starts and would complain for that reason rather than for the quoting under test.
        fixture::write_file(app, "#!/bin/sh\n");
        fs::permissions(app, fs::perms::owner_all);
        // Besides the character under test, the job folder holds %u and $HOME. Left unescaped,
        // systemd would expand them to a user name and a home folder, and the units would then
        // name a different path.
        const fs::path job = env.home / ("job %u $HOME " + c + " x");
        fs::create_directories(job);
        const fs::path units = env.home / "units";
        fs::remove_all(units);
        const std::string service = setup::agent_service_unit_text(app, job);
        fixture::write_file(units / (label + ".service"), service);
        fixture::write_file(units / (label + ".path"), setup::agent_path_unit_text(job));
        // Both units are given in one call, so that the service the path unit starts can be found
        // beside it. The check of manual pages is turned off, as it has no bearing on the paths.
        const auto ran = platform::run_child({analyze, {"verify", "--man=no", (units / (label + ".path")).string(),
                                                        (units / (label + ".service")).string()}, {}});
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->status, 0) << ran->err << service;
        // The tool can print a warning and still end with status 0, so its error output has to be
        // empty as well.
        EXPECT_EQ(ran->err, "") << service;
        // The app is started by its own path where systemd takes it, else by the shell.
        const bool plain = c.find_first_of("'\"\\") == std::string::npos;
        EXPECT_EQ(setup::systemd_accepts_as_command(app), plain);
        // Both sides are truth values: the shell appears as the command exactly when the path
        // holds a quote or a backslash. For "%", "$" and a blank the service must start the app
        // directly.
        EXPECT_EQ(service.find(std::string("ExecStart=\"") + setup::kAgentShell + "\"") != std::string::npos, !plain)
            << service;
    }
}

// A HOME that is no UTF-8 cannot be named in the units: the install says so
// and writes none, instead of watching a look-alike folder.
TEST(Affinity, PathsThatAreNoUtf8AreRefused) {
    fixture::TempDir tmp;
    // A Linux file name is just bytes, so this folder can exist although a lone 0xF6 is not valid
    // UTF-8.
    const fs::path home = tmp / "h\xf6me";
    fs::create_directories(home);
    fixture::ScopedEnv h{"HOME", home.string()};
    // Unset, so that the data folder follows from HOME; a value inherited from the machine running
    // the test would bring in a valid path and hide the refusal.
    fixture::ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
    fixture::ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").string()};
    const auto r = setup::install_affinity_from(tmp / "resources", "/opt/app/Ondrelle");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("not UTF-8"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(tmp / "config/systemd"));
}

TEST(Lightroom, PresetReplacesALinkAndRefusesAFolder) {
    Env env;
    fixture::TempDir src;
    fixture::write_file(src.path() / "Info.lua", "return { VERSION = { build = 1 } }\n");
    const fs::path presets = env.home / "presets", preset = presets / "Loomstead.lrtemplate";
    const fs::path elsewhere = env.home / "someone-elses.txt";
    fixture::write_file(elsewhere, "keep me\n");
    fs::create_directories(presets);
    // The preset's name is a link to another file. Opening it for writing would follow the link
    // and overwrite that file, so the install has to replace the link itself with a regular file.
    fs::create_symlink(elsewhere, preset);
    ASSERT_TRUE(setup::install_lightroom_plugin_to(src.path(), env.home / "modules", presets, "/opt/app"));
    EXPECT_EQ(fixture::read_file(elsewhere), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(preset));
    EXPECT_NE(fixture::read_file(preset).find("externalEditorFullPath"), std::string::npos);

    // This removes the regular file from the first half, to make room for a folder of the same
    // name. Unlike a link, a folder may hold a user's files, so here the install stops with an
    // error that names the path.
    fs::remove(preset);
    fs::create_directory(preset);
    const auto refused = setup::install_lightroom_plugin_to(src.path(), env.home / "modules", presets, "/opt/app");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed writing External Editor preset: " + preset.string() + ": not a regular file");
}

TEST(SetupState, NeededDetectLaunchAndDiskTables) {
    Env env;
    // Needed, by its facts.
    struct Need {
        const char* why;
        // The values are positional: in place, catalogues missing, development build, the chosen
        // hosts (Photoshop, Lightroom, Affinity), panel current, Lightroom plug-in current. The
        // rows fix the order of the questions. Not being in place or lacking catalogues needs
        // setup even in a development build; after that a development build needs none; then no
        // chosen host needs setup; last, a chosen Photoshop or Lightroom that is not current does.
        // Affinity alone asks for nothing.
        setup::NeedFacts facts;
        bool want;
    } needs[] = {
        {"not in place", {false, false, false, {true, false, false}, true, true}, true},
        {"catalogues missing", {true, true, true, {true, false, false}, true, true}, true},
        {"development build", {true, false, true, {}, false, false}, false},
        {"nothing chosen or installed", {true, false, false, {}, true, true}, true},
        {"only Affinity", {true, false, false, {false, false, true}, false, false}, false},
        {"Photoshop current, no Lightroom", {true, false, false, {true, false, true}, true, false}, false},
        {"Photoshop not current", {true, false, false, {true, true, false}, false, true}, true},
        {"Photoshop current, Lightroom not", {true, false, false, {true, true, false}, true, false}, true},
        {"Lightroom current", {true, false, false, {false, true, false}, false, true}, false},
    };
    for (const auto& n : needs) EXPECT_EQ(setup::needed_from(n.facts), n.want) << n.why;
    // Only an app bundle can be in the wrong place: the one in Downloads is, the one in the
    // applications folder is not, and a plain binary such as /x/bin counts as in place wherever it
    // lies.
    EXPECT_FALSE(setup::in_place_for("/x/Downloads/Loomstead.app/Contents/MacOS", false, "/x/Applications"));
    EXPECT_TRUE(setup::in_place_for("/x/Applications/Loomstead.app/Contents/MacOS", false, "/x/Applications"));
    EXPECT_TRUE(setup::in_place_for("/x/bin", false, "/x/Applications"));
    EXPECT_TRUE(setup::dev_build_for("/a/target/x", ""));

    // Host detection over a fixture applications folder and HOME.
    const fs::path apps = env.tmp / "Applications";
    EXPECT_EQ(setup::detect_hosts(), (setup::Hosts{false, false, false}));
    // The folder's name is in lower case with a year after it, so the match has to ignore case and
    // accept any such suffix.
    fs::create_directories(apps / "adobe photoshop 2026.app");
    // A folder in Preferences whose name begins like a Lightroom one. It must not count; only the
    // .agprefs file written below turns the second flag on.
    fs::create_directories(env.home / "Library/Application Support/Adobe/Lightroom/Preferences/Lightroom Classic dir");
    EXPECT_EQ(setup::detect_hosts(), (setup::Hosts{true, false, false})) << "a folder is not a preferences file";
    fixture::write_file(env.home / "Library/Application Support/Adobe/Lightroom/Preferences/x.agprefs", "");
    fs::create_directories(env.home / "Library/Application Support/Affinity Photo 2");
    EXPECT_EQ(setup::detect_hosts(), (setup::Hosts{true, true, true}));

    // Saved choices: a number is not a choice.
    fixture::write_file(env.support / "installed-hosts.json", R"({"photoshop":true,"lightroom":1,"affinity":false})");
    EXPECT_EQ(setup::load_host_choices(), std::nullopt);

    // Panel launches by file times.
    const auto now = fs::file_time_type::clock::now();
    struct Case {
        const char* why;
        bool input;
        // Ages in minutes before now. Nothing means the file is not written at all, and a negative
        // number puts it in the future: -5 is five minutes ahead, which must not pass as recent.
        std::optional<int> launch_min, job_min;
        bool want;
    } cases[] = {
        {"launch 20 min, job 2 min", true, 20, 2, true},
        {"launch 31 min, job 4 min", true, 31, 4, false},
        {"launch 31 min, job 2 min", true, 31, 2, true},
        {"no request", false, 1, 1, false},
        {"launch in the future", true, -5, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Cleared for each row, since a launch.json or job.json from the row before would
        // otherwise be judged again.
        fs::remove_all(env.job_dir);
        fs::create_directories(env.job_dir);
        if (c.input) fixture::write_file(env.job_dir / "input.tif", "x");
        const auto stamp = [&](const char* name, std::optional<int> minutes) {
            if (!minutes) return;
            fixture::write_file(env.job_dir / name, "{}");
            // Set after the write, because writing the file gives it the current time.
            fs::last_write_time(env.job_dir / name, now - std::chrono::minutes(*minutes));
        };
        stamp("launch.json", c.launch_min);
        stamp("job.json", c.job_min);
        // Without input.tif the answer is no, however fresh the other files are. With it, a launch
        // 20 minutes old is enough; at 31 minutes the launch no longer counts, and the job file
        // decides: 2 minutes old still passes, 4 does not.
        EXPECT_EQ(setup::launched_by_panel_at(Job::open(env.job_dir), now), c.want) << c.why;
    }

    // Only a full disk gets the advice on free space, with the system's own text added in
    // brackets. Other errors pass through as the system words them.
    EXPECT_EQ(setup::disk_error(std::make_error_code(std::errc::no_space_on_device)),
              "Not enough disk space. Loomstead needs about 14 GB free. (No space left on device)");
    EXPECT_EQ(setup::disk_error(std::make_error_code(std::errc::permission_denied)), "Permission denied");
    // A plain http address and a local file have to be turned down, with false as the answer.
    EXPECT_FALSE(setup::open_url("http://example.invalid/x"));
    EXPECT_FALSE(setup::open_url("file:///etc/passwd"));
}

TEST(BundleSwap, AFailedRenameKeepsTheOldBundle) {
    fixture::TempDir t;
    fixture::write_file(t / "Loomstead.app/old", "1");
    fixture::write_file(t / ".Loomstead.app.new/new", "2");
    int calls = 0;
    auto r = setup::swap_in(t / ".Loomstead.app.new", t / "Loomstead.app",
                            [&](const fs::path& a, const fs::path& b, std::error_code& ec) {
                                // The second call reports an error without moving anything, so the
                                // swap fails after its first rename has gone through. Later calls
                                // really rename again, which leaves swap_in able to undo the first
                                // step.
                                if (++calls == 2) ec = std::make_error_code(std::errc::io_error);
                                else fs::rename(a, b, ec);
                            });
    ASSERT_FALSE(r);
    // The old content is back under the app's own name, not merely kept under some other one.
    EXPECT_EQ(fixture::read_file(t / "Loomstead.app/old"), "1");
    // Works without preparing a new bundle again, so the failed attempt must also have left the
    // new one where it was. This time the default rename is used, and neither the old content nor
    // a ".old" folder may remain.
    ASSERT_TRUE(setup::swap_in(t / ".Loomstead.app.new", t / "Loomstead.app"));
    EXPECT_EQ(fixture::read_file(t / "Loomstead.app/new"), "2");
    EXPECT_FALSE(fs::exists(t / "Loomstead.app/old"));
    EXPECT_FALSE(fs::exists(t / ".Loomstead.app.old"));
}

// An update killed half way must never leave the app missing: a watcher that
// looks for it all through a run of swaps always finds it.
TEST(BundleSwap, TheAppIsThereAtEveryMoment) {
    fixture::TempDir t;
    fixture::write_file(t / "Loomstead.app/v", "0");
    std::atomic<bool> done = false;
    std::atomic<int> missing = 0;
    // Looks without pause while the main thread swaps. A swap that moves the old bundle away and
    // then the new one in has a gap between its two renames, and over 300 rounds this loop is
    // likely to hit it.
    std::thread watcher([&] {
        while (!done)
            if (::access((t / "Loomstead.app").c_str(), F_OK) != 0) ++missing;
    });
    for (int i = 1; i <= 300; ++i) {
        // Written anew in each round, because a finished swap leaves nothing under this name.
        fixture::write_file(t / ".Loomstead.app.new/v", std::to_string(i));
        ASSERT_TRUE(setup::swap_in(t / ".Loomstead.app.new", t / "Loomstead.app"));
    }
    done = true;
    // Joined before the count is read, so that the last look is included.
    watcher.join();
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(fixture::read_file(t / "Loomstead.app/v"), "300");
    EXPECT_FALSE(fs::exists(t / ".Loomstead.app.new"));
}

// A catalogue part installed again and again: a watcher finds the part's
// folder all the while, as a kill at any moment would leave it.
TEST(CatalogPartSwap, ThePartIsThereAtEveryMoment) {
    Env env;
    // The archive is put where install_part expects a finished download. With its size and hash
    // matching, no transfer starts.
    const fs::path root = env.tmp / "catalogs", tar = env.support / "downloads/ucac4-min.tar";
    // Packs a one-file archive whose content is the round's number and installs it. An ASSERT in
    // here leaves only this lambda, not the test, so the loop below has to ask for a failure
    // itself.
    const auto install = [&](int i) {
        fs::create_directories(tar.parent_path());
        archive* a = archive_write_new();
        archive_write_set_format_pax_restricted(a);
        ASSERT_EQ(archive_write_open_filename(a, tar.c_str()), ARCHIVE_OK);
        const std::string body = std::to_string(i);
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, "ucac4-min/v");
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // A tar header stores the length ahead of the data, so it has to be known before the
        // header is written.
        archive_entry_set_size(e, la_int64_t(body.size()));
        archive_write_header(a, e);
        archive_write_data(a, body.data(), body.size());
        archive_entry_free(e);
        archive_write_close(a);
        archive_write_free(a);
        // Taken afresh each time: the body changes with i, and with it the archive's hash. The new
        // hash also tells the part apart from the one already installed.
        const auto sha = setup::sha256_file_hex(tar);
        ASSERT_TRUE(sha) << sha.error();
        // Already downloaded whole: only the unpacking and the swap run.
        const setup::Part part{"ucac4-min", "https://127.0.0.1:9/ucac4-min.tar", fs::file_size(tar), *sha};
        const auto r = setup::install_part(root, part, {});
        ASSERT_TRUE(r) << r.error();
    };
    // The first install runs before the watcher starts; otherwise the time before the part first
    // exists would be counted as missing.
    install(0);
    std::atomic<bool> done = false;
    std::atomic<int> missing = 0;
    std::thread watcher([&] {
        while (!done)
            if (::access((root / "ucac4-min/v").c_str(), F_OK) != 0) ++missing;
    });
    for (int i = 1; i <= 150; ++i) {
        install(i);
        // Leaves the loop instead of the test, so the watcher is still told to stop and is joined.
        // Destroying a running thread object would end the whole program.
        if (::testing::Test::HasFatalFailure()) break;
    }
    done = true;
    watcher.join();
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(fixture::read_file(root / "ucac4-min/v"), "150");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
    // A directory is listed in no set order. Sorted, the dotted hash file comes first, and any
    // unpacking or old folder left over from the swaps would show as an extra name.
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{".ucac4-min.sha256", "ucac4-min"}));
}

// The stall watch counts new bytes after a transfer started again from 0.
TEST(StallWatch, BytesAfterARestartAreProgress) {
    using namespace std::chrono;
    // The watch starts as if 1000 bytes had already arrived. Moving grew back by 50 s imitates a
    // silence of that length without waiting for it.
    setup::StallWatch w{1000};
    w.grew -= seconds(50);
    w.saw(0);  // the transfer starts again: no new byte yet
    EXPECT_LE(w.left_seconds(), 10);
    // 10 is far below the earlier 1000 but above the 0 last seen, so it counts as new bytes and
    // restores the full time. A comparison with the highest length ever seen would call this a
    // stall. The one second less allows for time passing during the test.
    w.saw(10);
    EXPECT_GE(w.left_seconds(), setup::kStallLimit.count() - 1);
    w.grew -= seconds(30);
    w.saw(10);  // the same length: nothing new
    EXPECT_LE(w.left_seconds(), 30);
}

// Versions compare part by part as numbers, so 1.10.0 is newer than 1.9.9, and a leading "v" is
// ignored. The build decides only between equal versions: 2.0.0 b1 is not offered 1.10.0 b99. The
// badge shows the version as given with " b" and the build; when the build is empty it shows "v"
// and the version instead.
TEST(UpdateStatus, ComparisonsAndReuseTable) {
    struct Case {
        const char* running_v;
        const char* running_b;
        const char* latest_v;
        const char* latest_b;
        bool update;
        const char* badge;
    } cases[] = {
        {"1.2.0", "41", "1.2.0", "42", true, "Update available \u00b7 1.2.0 b42"},
        {"1.2.0", "41", "1.2.0", "41", false, ""},
        {"1.2.0", "41", "1.2.0", "40", false, ""},
        {"1.2.9", "1", "v1.3", "5", true, "Update available \u00b7 v1.3 b5"},
        {"1.2.9", "1", "1.3", "", true, "Update available \u00b7 v1.3"},
        {"1.9.9", "1", "1.10.0", "2", true, "Update available \u00b7 1.10.0 b2"},
        {"2.0.0", "1", "1.10.0", "99", false, ""},
    };
    for (const auto& c : cases) {
        updater::StatusInputs in;
        in.latest_version = c.latest_v;
        in.latest_build = c.latest_b;
        const Json s = updater::build_status_value({c.running_v, c.running_b}, in);
        EXPECT_EQ(s["update_available"], c.update) << c.latest_v;
        EXPECT_EQ(s["badge_text"], c.badge) << c.latest_v;
    }
    const paths::Release rel{"1.2.0", "41"};
    updater::StatusInputs ok;
    // A check that succeeded at a fixed second. The result may be reused for less than a day:
    // 86399 s later it still holds, at exactly 86400 s it does not.
    ok.checked_ok = true;
    ok.checked_at = 1'000'000;
    const Json stored = updater::build_status_value(rel, ok);
    EXPECT_TRUE(updater::reusable(stored, rel, 1'000'000 + 86399));
    EXPECT_FALSE(updater::reusable(stored, rel, 1'000'000 + 86400));
    // Only one second old, so age cannot be the reason for the refusal; the running version
    // differs from the one in the stored status.
    EXPECT_FALSE(updater::reusable(stored, {"1.1.0", "41"}, 1'000'001)) << "written by another release";
}

TEST(UpdateArchive, FindBundleSignatureAddress) {
    fixture::TempDir t;
    // Three folders lie between the start and this bundle, the deepest it may be. The next case
    // has four and is not found, which bounds the search in a deeply nested archive.
    fs::create_directories(t / "u/a/b/c/Loomstead.app/Contents");
    EXPECT_EQ(updater::find_mac_app(t / "u", 0), t / "u/a/b/c/Loomstead.app");
    fs::create_directories(t / "v/a/b/c/d/Loomstead.app");
    EXPECT_EQ(updater::find_mac_app(t / "v", 0), std::nullopt);
    fs::create_directories(t / "w");
    // The link points to the folder that holds the first bundle, so following it would find that
    // one. An unpacked archive must not lead the search out of its own folder.
    fs::create_directory_symlink(t / "u/a/b/c", t / "w/link");
    EXPECT_EQ(updater::find_mac_app(t / "w", 0), std::nullopt) << "links are not followed";
    // The suffix belongs to the path, so it goes in before the "?" and the "#"; added at the very
    // end it would become part of the fragment and the server would not see it.
    EXPECT_EQ(updater::signature_url("https://h/a.zip?x=1#f"), "https://h/a.zip.sig?x=1#f");
    EXPECT_EQ(updater::signature_url("https://h/a.zip"), "https://h/a.zip.sig");
}

TEST(UpdateArchive, SignatureVerifiesWithTheTestKeyOnly) {
    fixture::TempDir t;
    fixture::write_file(t / "a.zip", "archive bytes");
    // A fresh key pair for each run, so no private key needs to be kept with the tests.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ASSERT_NE(key, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* pem_data = nullptr;
    const long pem_len = BIO_get_mem_data(bio, &pem_data);
    // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
    // freed.
    const std::string pem(pem_data, std::size_t(pem_len));
    BIO_free(bio);
    // An Ed25519 signature is 64 bytes long. sig_len goes in as the space available and comes back
    // as the length written.
    std::string sig(64, '\0');
    std::size_t sig_len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const std::string msg = "archive bytes";
    // No digest is named, because Ed25519 does its own hashing and OpenSSL rejects one given here.
    // For the same reason the message is signed in a single call rather than in pieces.
    ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
    ASSERT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
              1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    EXPECT_TRUE(updater::verify_signature(t / "a.zip", sig, pem));
    std::string flipped = sig;
    // One changed bit in the signature is enough for it to be refused with the right key.
    flipped[3] ^= 1;
    EXPECT_FALSE(updater::verify_signature(t / "a.zip", flipped, pem));
    // The built-in maker's key does not accept the test's signature.
    EXPECT_FALSE(updater::verify_signature(t / "a.zip", sig, *platform::update_public_key_pem()));
}

TEST(SetupRun, EventSequencesTable) {
    Env env;
    fs::create_directories(env.job_dir);
    // A 10 GB pack (a sparse file) whose copy reports once, half way.
    const fs::path pack = env.tmp / "pack";
    fixture::write_file(pack / "big", "");
    // Only the file's length is set, so it takes up almost no disk space. That length is the total
    // against which the copy's progress is worked out.
    fs::resize_file(pack / "big", 10'000'000'000ull);
    struct Case {
        const char* why;
        bool needs_catalogs, dev, panel_current, lr_current;
        setup::Hosts hosts;
        std::vector<std::string> want;
    } cases[] = {
        {"current plug-ins, nothing to install", false, false, true, true, {true, true, false},
         {"2 skip -", "3 done Installed: Photoshop, Lightroom Classic", "done - -"}},
        {"no host chosen", false, false, true, true, {}, {"2 skip -", "3 done Host plugins", "done - -"}},
        {"development build", false, true, false, false, {true, true, true},
         {"2 skip -", "3 skip Dev build: host plugins skipped", "done - -"}},
        {"10 GB copy half way", true, false, true, true, {true, false, false},
         {"2 active -", "progress 0.50 Copying star catalogues  5.0 of 10.0 GB", "2 done Star catalogues",
          "3 done Installed: Photoshop", "done - -"}},
        {"Affinity alone fails", false, false, true, true, {false, false, true},
         {"2 skip -", "3 active Installing Affinity plugin\u2026", "failed 3 no user manager"}},
        {"Affinity fails beside Lightroom", false, false, true, true, {false, true, true},
         {"2 skip -", "3 active Installing Affinity plugin\u2026", "3 done Installed: Lightroom Classic",
          "done - no user manager"}},
    };
    for (const auto& c : cases) {
        // Starts from the real services and replaces the ones that decide the outcome, so the
        // steps between them run as they do in the app.
        setup::Services sv = setup::system_services();
        sv.needs_catalogs = [&](const Job&) { return c.needs_catalogs; };
        sv.catalog_folder = [&] { return env.tmp / "catalogs"; };
        sv.copy_tree = [&](const fs::path&, const fs::path& to, const catalogs::ProgressFn& progress)
            -> std::expected<void, std::string> {
            std::this_thread::sleep_for(std::chrono::milliseconds(450));
            // 5,000,000,000 of 10,000,000,000 bytes gives the fraction 0.50 and the text "5.0 of
            // 10.0 GB". The two entries made next are the small set of catalogue files that the
            // copy leaves behind.
            progress(5'000'000'000ull);
            fixture::write_file(to / "annotation" / "NamedStars.csv", "name\n");
            fs::create_directories(to / "ucac4-min");
            return {};
        };
        setup::HostInstallers hi;
        hi.dev_build = [&] { return c.dev; };
        hi.panel_current = [&](const paths::Release&) { return c.panel_current; };
        hi.lr_plugin_current = [&](const std::string&) { return c.lr_current; };
        // Affinity fails in each case that tries it. Alone, that ends the run with "failed 3";
        // beside Lightroom the step still ends as done without naming Affinity, and the error
        // travels in the second value of the last event.
        hi.install_affinity = [](const fs::path&, const fs::path&) -> std::expected<void, std::string> {
            return std::unexpected("no user manager");
        };
        std::vector<std::string> seen;
        // The callbacks are positional: step, progress, failure, end. Each becomes one line in
        // seen, with "-" for a value that is not there, so order and content are compared
        // together.
        setup::SetupEvents ev{
            [&](std::uint8_t n, std::string st, std::optional<std::string> m) {
                seen.push_back(fmt::format("{} {} {}", n, st, m.value_or("-")));
            },
            [&](double f, std::string m) { seen.push_back(fmt::format("progress {:.2f} {}", f, m)); },
            [&](std::uint8_t n, std::string m) { seen.push_back(fmt::format("failed {} {}", n, m)); },
            [&](std::optional<std::string> note, std::optional<std::string> affinity_error) {
                seen.push_back("done " + note.value_or("-") + " " + affinity_error.value_or("-"));
            }};
        // seen is compared straight after this call, so run_setup has to deliver its events before
        // it returns.
        setup::run_setup({{"1.4.2", "210"}, std::nullopt, pack, c.hosts, Job::open(env.job_dir)}, sv, hi, ev);
        EXPECT_EQ(seen, c.want) << c.why;
        // Removes what a copy left, so the next row starts with no catalogues.
        fs::remove_all(env.tmp / "catalogs");
    }
    EXPECT_NE(fixture::read_file(env.support / "setup-log.txt").find("Affinity agent not installed: no user manager"),
              std::string::npos);
}

TEST(CatalogInstall, CopyAdapterReachesOneDownloadAdapterNever) {
    Env env;
    const fs::path pack = env.tmp / "pack";
    // Exactly 1000 bytes, so a report of 1000 from the copy is the whole pack.
    fixture::write_file(pack / "a", std::string(1000, 'x'));
    setup::Services sv = setup::system_services();
    sv.catalog_folder = [&] { return env.tmp / "catalogs"; };
    // Finds no pack anywhere, so the call without one has to go on to the download.
    sv.find_pack = [](const std::optional<fs::path>&) { return std::optional<fs::path>(); };
    sv.copy_tree = [&](const fs::path&, const fs::path& to, const catalogs::ProgressFn& progress)
        -> std::expected<void, std::string> {
        progress(500), progress(1000);
        fixture::write_file(to / "annotation/NamedStars.csv", "n\n");
        fs::create_directories(to / "ucac4-min");
        return {};
    };
    sv.manifest = [] { return std::vector<setup::Part>{{"p", "https://127.0.0.1:9/p.tar", 1000, "00"}}; };
    // Says no for every part, so the single part of the manifest is fetched even though the copy
    // has already filled the same folder.
    sv.part_installed = [](const fs::path&, const setup::Part&) { return false; };
    sv.install_part = [](const fs::path& root, const setup::Part&, const catalogs::ProgressFn& progress)
        -> std::expected<void, std::string> {
        progress(1000);
        fixture::write_file(root / "annotation/NamedStars.csv", "n\n");
        fs::create_directories(root / "ucac4-min");
        return {};
    };
    const auto w = lr_app::lightroom_catalog_wording();
    std::vector<double> copy, download;
    ASSERT_TRUE(setup::install_catalogs(sv, w, pack, std::nullopt, [&](double f, std::string) { copy.push_back(f); }));
    ASSERT_TRUE(setup::install_catalogs(sv, w, std::nullopt, std::nullopt,
                                        [&](double f, std::string) { download.push_back(f); }));
    EXPECT_EQ(copy.back(), 1.0);
    ASSERT_FALSE(download.empty());
    // The part reports all of its 1000 bytes, yet the highest fraction shown is 0.99. The copy
    // above does reach 1.0, so the two ways must not be held to the same final value.
    EXPECT_EQ(*std::max_element(download.begin(), download.end()), 0.99);
}

namespace {

// A panel package: a zip with manifest.json and main.js carrying the build.
void write_ccx(const fs::path& path, const std::string& build, const std::string& manifest) {
    // Writes the archive straight to path, replacing a package already there. A failed ASSERT
    // returns from this helper only, and the caller goes on.
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    const std::pair<std::string, std::string> files[] = {
        {"manifest.json", manifest}, {"main.js", "const PANEL_BUILD = \"" + build + "\";\n"}, {"ui/panel.html", "<p>"}};
    for (const auto& [name, body] : files) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, la_int64_t(body.size()));
        archive_write_header(a, e);
        archive_write_data(a, body.data(), body.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

}  // namespace

TEST(PanelInstall, AgentDirectInstallAndAdobesWindow) {
    Env env;
    const paths::Release rel{"1.4.2", "210"};
    const fs::path pkg = env.tmp / setup::ccx_name(rel);
    EXPECT_EQ(pkg.filename(), "Loomstead-Photoshop-1.4.2-b210.ccx");
    int opened = 0;
    // This agent path does not exist, which is how a machine without the installer agent looks.
    // The opener counts its calls and reports success.
    setup::PanelTools tools{env.tmp / "no-agent", [&](const fs::path&) { return ++opened, true; }};

    // No agent: the direct install registers the panel and verifies it.
    write_ccx(pkg, "210", R"({"name":"","host":[{"minVersion":"25.0"}]})");
    auto r = setup::install_panel_with(pkg, rel, tools);
    ASSERT_TRUE(r) << r.error();
    // True means the panel is installed. False, as in the second part, is no error but says that
    // the package was handed to Adobe's window.
    EXPECT_TRUE(*r);
    const Json list = Json::parse(fixture::read_file(env.user_list));
    EXPECT_EQ(list["plugins"][0]["name"], "Loomstead Photoshop");
    EXPECT_EQ(list["plugins"][0]["hostMinVersion"], "24.0.0");
    EXPECT_EQ(fixture::read_file(env.support / "panel-installed.txt"), "1.4.2-b210");
    const std::string log = fixture::read_file(env.support / "setup-log.txt");
    EXPECT_NE(log.find("panel: no Creative Cloud installer agent"), std::string::npos);
    EXPECT_NE(log.find("panel 1.4.2-b210: installed directly into local UXP folder"), std::string::npos);

    // An agent that says it installed but registers nothing: the direct
    // install follows; a package of another build ends in Adobe's window.
    const fs::path agent = env.tmp / "agent";
    // The list names the same panel twice and ends with a line that has a number but no name. The
    // install answer claims success without touching the plug-in list, so the caller has to check
    // the list rather than believe the words.
    fixture::write_script(agent, "#!/bin/sh\ncase \"$1\" in --list) printf '1  Loomstead Photoshop  1.3\\n2  Loomstead Photoshop  1.3\\n3\\n';;"
                                 " --install) echo Installation Successful;; esac");
    tools.agent = agent;
    // The package holds build 999 while release 211 is asked for. The file keeps its earlier name,
    // so the mismatch can only be noticed in the main.js inside.
    write_ccx(pkg, "999", R"({"name":"Loomstead"})");
    r = setup::install_panel_with(pkg, {"1.4.3", "211"}, tools);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_EQ(opened, 1);
    const std::string log2 = fixture::read_file(env.support / "setup-log.txt");
    // The log is added to from run to run, so the text looked for includes the release; otherwise
    // lines of the first install could satisfy it.
    EXPECT_NE(log2.find("panel 1.4.3-b211: removing Loomstead Photoshop: "), std::string::npos);
    // Searches again from one character past the first hit, so any second removal line would be
    // found.
    EXPECT_EQ(log2.find("removing Loomstead Photoshop: ", log2.find("removing Loomstead Photoshop: ") + 1),
              std::string::npos) << "one removal for a name listed twice";
    EXPECT_NE(log2.find("panel 1.4.3-b211: direct UXP install failed: extracted main.js build mismatch (expected 211)"),
              std::string::npos);
    // The package is unpacked into this dotted folder before it is checked, and a refused one must
    // not leave it behind.
    EXPECT_FALSE(fs::exists(env.home / "Library/Application Support/Adobe/UXP/Plugins/External/.com.harrowick.ondrelle_1.4.3.new"));
    // With the window failing too, no way is left, and only now does the call return an error.
    tools.open_package = [](const fs::path&) { return false; };
    r = setup::install_panel_with(pkg, {"1.4.3", "211"}, tools);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not install the Photoshop panel");
}
