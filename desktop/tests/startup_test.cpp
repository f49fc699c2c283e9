/*
 * Checks the decisions the desktop app takes before and around opening its window: which mode the
 * arguments pick, where the window goes, whether setup or a host request applies, how the button
 * bar's page is edited, and what the update status says. The early tests feed single functions
 * with tables of inputs and expected results; WindowPlan then runs the same rules together through
 * plan_window. State passes through files in the job and support folders, so within a test the
 * order of writing, ageing and reading them matters. Update checks are pointed at a closed local
 * port.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures.hpp"
#include "lr_app.hpp"
#include "main/startup.hpp"
#include "platform.hpp"
#include "setup.hpp"
#include "updater.hpp"

using namespace brevant;
namespace fs = std::filesystem;

namespace {

// The bases are built before the member, so job_dir is set by the time Job::open uses it. The test
// framework makes a new Startup for each test, which gives each one its own Job. That Job keeps
// what it read from job.json at this moment; a test that rewrites the file has to open another Job
// to see the change.
struct Startup : ::testing::Test, fixture::HomeAndJob {
    Job job = Job::open(job_dir);
};

// Puts a program path in front, because the functions under test take a whole command line and the
// positional search skips element 0. Each pointer is copied into a string, so c_str() of a
// temporary is fine as an argument.
std::vector<std::string> argv_of(std::initializer_list<const char*> a) {
    std::vector<std::string> v{"/opt/brevant"};
    v.insert(v.end(), a.begin(), a.end());
    return v;
}

}  // namespace

TEST_F(Startup, ModesInTheirOrder) {
    const fs::path picture = tmp / "photo.tif";
    fixture::write_file(picture, "x");
    // gone.tif is never created: the same kind of argument picks Lightroom when the file exists
    // and the plain window when it does not.
    const std::string pic = picture.string(), missing = (tmp / "gone.tif").string();
    using startup::Mode;
    // Most rows hold arguments for two modes at once, so they fix the order of the tests and not
    // just the spelling of the options. With --headless-stars followed by a picture, the picture
    // counts as positional and Lightroom wins; with --catalog-hint before the picture, the path is
    // only that option's value, no positional file is left, and HeadlessStars is reached.
    const struct {
        std::vector<std::string> args;
        Mode mode;
        const char* why;
    } cases[] = {
        {argv_of({"--check-update", "--affinity-watch"}), Mode::AffinityWatch, "the watcher is tested first"},
        {argv_of({"--install-lr-plugin", "--check-update"}), Mode::CheckUpdate, "update check before the install"},
        {argv_of({"--update", "--check-update"}), Mode::CheckUpdate, "the update check before the update window"},
        {argv_of({"--lightroom", "--update", "--install-lr-plugin"}), Mode::UpdateWindow, "the update window before the rest"},
        {argv_of({"--lightroom", "--install-lr-plugin"}), Mode::InstallLrPlugin, "install before Lightroom"},
        {argv_of({"--lr-batch"}), Mode::Lightroom, "any Lightroom option"},
        {argv_of({"--headless-stars", pic.c_str()}), Mode::Lightroom, "a picture path"},
        {argv_of({missing.c_str()}), Mode::Window, "a path that names no file is ignored"},
        {argv_of({"--job", pic.c_str()}), Mode::Window, "the value of --job is no picture"},
        {argv_of({"--catalog-hint", pic.c_str(), "--headless-stars"}), Mode::HeadlessStars, "nor of --catalog-hint"},
        {argv_of({"--affinity", "--whatever"}), Mode::Window, "unknown arguments are ignored"},
        {argv_of({"--affinity-watchx"}), Mode::Window, "options are whole arguments"},
    };
    for (const auto& c : cases) EXPECT_EQ(startup::choose_mode(c.args), c.mode) << c.why;
}

TEST_F(Startup, CommandLineHelpers) {
    // The helper looks for the first match and returns whatever comes next, even another option:
    // --exe is followed by --job, so "--job" is its value. --last ends the list and so has no
    // value, which gives the same nullopt as an option that is absent.
    const auto args = argv_of({"--job", "A", "--exe", "--job", "B", "-x", "--last"});
    EXPECT_EQ(lr_app::arg_after_in(args, "--job"), "A");  // the first occurrence
    EXPECT_EQ(lr_app::arg_after_in(args, "--exe"), "--job");
    EXPECT_EQ(lr_app::arg_after_in(args, "--last"), std::nullopt);
    EXPECT_EQ(lr_app::arg_after_in(args, "--none"), std::nullopt);
    EXPECT_EQ(lr_app::arg_after_in(args, "/opt/brevant"), "--job");  // the program path is searched too

    const fs::path f = tmp / "p.png";
    fixture::write_file(f, "x");
    const std::string p = f.string();
    // Both paths are values of the options before them, so neither counts. In the next check
    // --mode takes "x", which leaves the path free to be the positional file.
    EXPECT_EQ(lr_app::positional_file_arg_in(argv_of({"--mode", p.c_str(), "--lr-job", p.c_str()})), std::nullopt);
    EXPECT_EQ(lr_app::positional_file_arg_in(argv_of({"--mode", "x", p.c_str()})), p);
    EXPECT_EQ(lr_app::positional_file_arg_in(argv_of({tmp.path().c_str()})), std::nullopt);  // a folder
    EXPECT_EQ(lr_app::positional_file_arg_in(std::vector<std::string>{p}), std::nullopt);  // the program itself

    // This process's own command line is the test runner's.
    const auto own = lr_app::process_args();
    // Stops the test here on an empty list, since the next line reads own[0]. That line also ties
    // the test to the runner's file name: its path has to contain brevant_tests.
    ASSERT_FALSE(own.empty());
    EXPECT_NE(own[0].find("brevant_tests"), std::string::npos);
}

TEST_F(Startup, CentredPlacement) {
    // The expected values follow from x = origin + (mw - ww) / 2 and y = origin + (mh - wh) / 2 -
    // 20, with y held at 30 or more. First row: (1440 - 1400) / 2 = 20 and (900 - 740) / 2 - 20 =
    // 60. The origin is rounded in device pixels and scaled back: 100.25 at scale 2 is 200.5,
    // rounds to 201 and returns as 100.5, and adding 80 gives 180.5. The last row has scale 0,
    // which must still give finite numbers.
    const struct {
        lr_app::Monitor m;
        double mw, mh, ww, wh, x, y;
    } cases[] = {
        {{0, 0, 1}, 1440, 900, 1400, 740, 20, 60},
        {{0, 0, 2}, 1440, 900, 1440, 900, 0, 30},    // never closer than 30 to the top
        {{1920.3, 0.2, 1}, 1920, 1080, 960, 640, 2400, 200},  // origin rounded to whole pixels
        {{100.25, 0, 2}, 800, 600, 640, 300, 180.5, 130},      // the origin rounded at its scale
        {{0, 0, 0}, 800, 600, 800, 500, 0, 30},
    };
    for (const auto& c : cases) {
        const auto p = lr_app::centred(c.m, c.mw, c.mh, c.ww, c.wh);
        EXPECT_DOUBLE_EQ(p.x, c.x);
        EXPECT_DOUBLE_EQ(p.y, c.y);
    }
}

TEST_F(Startup, WindowFlags) {
    // Counts the calls of the probe. The first two cases are settled by their flags alone and the
    // last two return its answer, so the count of 2 shows that the probe runs only when its result
    // is needed.
    int asked = 0;
    const auto needed = [&] { ++asked; return true; };
    EXPECT_FALSE(startup::setup_needed_flag(true, false, false, needed));
    EXPECT_FALSE(startup::setup_needed_flag(false, true, false, needed));
    EXPECT_TRUE(startup::setup_needed_flag(false, true, true, needed));
    EXPECT_TRUE(startup::setup_needed_flag(false, false, false, needed));
    EXPECT_EQ(asked, 2);

    const auto yes = [] { return true; };
    const auto no = [] { return false; };
    using In = startup::HostRequestInputs;
    // The probe says no in this case and the next, so the true result comes from autotest or
    // affinity alone; autotest also outweighs setup_arg. After that the probe says yes, and
    // setup_arg or a false in_place still turns the request down.
    EXPECT_TRUE(startup::host_request_flag(In{.in_place = true, .autotest = true, .setup_arg = true}, no));
    EXPECT_TRUE(startup::host_request_flag(In{.in_place = false, .affinity = true}, no));
    EXPECT_FALSE(startup::host_request_flag(In{.in_place = true, .setup_arg = true}, yes));
    EXPECT_TRUE(startup::host_request_flag(In{.in_place = true}, yes));
    EXPECT_FALSE(startup::host_request_flag(In{.in_place = false}, yes));

    EXPECT_EQ(startup::alive_text(1765987200123), "1765987200123");
    // A negative time is written as 0, so the text stays made of digits only.
    EXPECT_EQ(startup::alive_text(-5), "0");
    startup::write_alive(job);
    const std::string alive = fixture::read_file(job.file("alive.json"));
    // An empty file would pass this check too, but stoll on the next line throws on empty text, so
    // the test still fails.
    EXPECT_EQ(alive.find_first_not_of("0123456789"), std::string::npos);
    // The bound also catches a wrong unit: a present-day Unix time in seconds has ten digits and
    // would fall far below it.
    EXPECT_GT(std::stoll(alive), 1700000000000LL);
    // The percentage has one decimal and is padded to five characters, so 4 and 100 give lines
    // whose text starts in the same column.
    EXPECT_EQ(startup::progress_line(4, "Reading"), "[  4.0%] Reading\n");
    EXPECT_EQ(startup::progress_line(100, "✓ done"), "[100.0%] ✓ done\n");
}

TEST_F(Startup, WatcherErrorStaysValidJson) {
    const struct {
        std::string error;
        std::string text;
    } cases[] = {
        {"Permission denied", R"({"status":"error","error":"Loomstead could not start: Permission denied"})"},
        {R"(no "app" here)", R"({"status":"error","error":"Loomstead could not start: no 'app' here"})"},
        {"C:\\Programs\\x\tend", R"({"status":"error","error":"Loomstead could not start: C:\\Programs\\x\tend"})"},
    };
    for (const auto& c : cases) {
        const std::string t = startup::watcher_error_apply(c.error);
        EXPECT_EQ(t, c.text + "\n");
        // The text comparison alone would accept a mistake made on both sides; parsing shows that
        // the line, with its final newline, is valid JSON.
        EXPECT_TRUE(Json::accept(t));
    }
    // The first folder wins when it is given. Without it the path is built from the second one
    // through AppData/Local, and with neither it stays relative, so null is a valid value for both
    // arguments.
    EXPECT_EQ(startup::default_affinity_exe("/lad", "/h"), fs::path("/lad/Programs/Loomstead/Loomstead.exe"));
    EXPECT_EQ(startup::default_affinity_exe(nullptr, "/h"),
              fs::path("/h/AppData/Local/Programs/Loomstead/Loomstead.exe"));
    EXPECT_EQ(startup::default_affinity_exe(nullptr, nullptr), fs::path("Programs/Loomstead/Loomstead.exe"));
}

TEST_F(Startup, BarPageEdits) {
    // A small page with just the places the edits touch: the end of the style sheet, the Apply
    // label, the hidden note and the help paragraph. The expected texts below depend on this exact
    // wording.
    const std::string bar =
        "<style>b{}</style><button id=\"apply\">Apply to Photoshop</button><div id=\"note\"></div>"
        "<p>Put the labels on your picture as a smart object layer and close this window. Double-click that layer "
        "later to come back here with your labels.</p>";
    const paths::Release rel{"1.4.2", "0064"};
    startup::BarEdits plain;
    plain.show_buttons = true;
    plain.release = rel;
    // With the buttons shown and no launch information there is nothing to change, so the page
    // must come back byte for byte. The later cases copy plain and therefore differ from it only
    // in the fields they set.
    EXPECT_EQ(startup::edit_bar_html(bar, plain).html, bar);

    startup::BarEdits aff = plain;
    aff.affinity = true;
    aff.show_buttons = false;
    const auto a = startup::edit_bar_html(bar, aff);
    EXPECT_NE(a.html.find(">Apply to Affinity<"), std::string::npos);
    // The closing tag right after the first sentence shows that the Double-click sentence is gone
    // for Affinity. The smart object case below keeps it and swaps only the sentence before it.
    EXPECT_NE(a.html.find("<p>Put the labels on your picture as a new layer in Affinity and close this window.</p>"),
              std::string::npos);
    // The rule goes in just before the end of the style sheet. The buttons stay in the page and
    // are only not displayed.
    EXPECT_NE(a.html.find("#cancel,#save,#apply{display:none}</style>"), std::string::npos);
    EXPECT_TRUE(a.log_line.empty());

    startup::BarEdits edit = plain;
    // The fields are the panel's version, its build and whether an existing smart object is being
    // edited. The last one changes the label and the sentence; the first two decide the log line
    // and the old-panel note.
    edit.launch = setup::LaunchInfo{"1.4.2", std::nullopt, true};
    edit.panel_versions = {"1.4.1 (on)", "1.4.2 (off)"};
    const auto e = startup::edit_bar_html(bar, edit);
    EXPECT_NE(e.html.find(">Update Smart Object<"), std::string::npos);
    EXPECT_NE(e.html.find("Put your changed labels back into the annotation smart object and close this window. "
                          "Double-click"),
              std::string::npos);
    // The panel's own version with no build is not known to be old: logged, not shown.
    EXPECT_EQ(e.html.find("Photoshop still runs the old panel"), std::string::npos);
    EXPECT_EQ(e.log_line,
              "app Loomstead 1.4.2 (build 0064) started by panel 1.4.2 build none (before 0.9.0) "
              "(Photoshop lists: 1.4.1 (on), 1.4.2 (off))");

    startup::BarEdits current = plain;
    current.launch = setup::LaunchInfo{"1.4.2", "0064", false};
    // Version and build both equal the release, so there is no mismatch to log.
    EXPECT_TRUE(startup::edit_bar_html(bar, current).log_line.empty());

    // The old-panel note: only for a panel known to be older than the app.
    const struct {
        std::optional<std::string> panel, build;
        bool note;
    } notes[] = {
        {std::nullopt, std::nullopt, false},  // no launch.json, or one without a version
        {std::nullopt, "0064", false},
        {"1.4.1", "0063", true},
        {"1.4.1", std::nullopt, true},
        {"0.9", std::nullopt, true},
        {"1.4.2", "0063", true},
        {"1.4.2", "0064", false},
        {"1.4.2", std::nullopt, false},
        {"1.4.10", std::nullopt, false},  // newer: parts compare as numbers
        {"1.5", "0001", false},
    };
    // The version is compared first, part by part as numbers, and the build only when the versions
    // are equal. 1.4.10 is newer than 1.4.2 because 10 > 2, and 1.5 stays newer in spite of its
    // low build 0001. 1.4.2 with build 0063 is old because 63 < 64, while a missing build proves
    // nothing at an equal version.
    for (const auto& n : notes) {
        startup::BarEdits b = plain;
        b.launch = setup::LaunchInfo{n.panel, n.build, false};
        const auto out = startup::edit_bar_html(bar, b);
        // The search result is compared with the expected flag, so rows with false also check that
        // the note is absent.
        EXPECT_EQ(out.html.find("<div id=\"note\" style=\"display:block\">Photoshop still runs the old panel: quit "
                                "Photoshop and open it again</div>") != std::string::npos,
                  n.note)
            << n.panel.value_or("-") << " " << n.build.value_or("-");
    }
}

TEST_F(Startup, LaunchedByPanelAndLaunchInfo) {
    const auto now = fs::file_time_type::clock::now();
    // Sets a file's age by moving its modification time back from the fixed now. The write has to
    // come first, because writing would set the time to the present again. The content is replaced
    // by an empty object as well.
    const auto age = [&](const char* name, int seconds) {
        fixture::write_file(job.file(name), "{}");
        fs::last_write_time(job.file(name), now - std::chrono::seconds(seconds));
    };
    EXPECT_FALSE(setup::launched_by_panel_at(job, now));  // no picture and no FITS request
    age("job.json", 10);
    // A recent job.json is not enough while there is no input.tif to work on.
    EXPECT_FALSE(setup::launched_by_panel_at(job, now));
    // The picture only has to exist: at 5000 seconds it is far older than the limits probed below
    // and the answer still becomes true.
    age("input.tif", 5000);
    EXPECT_TRUE(setup::launched_by_panel_at(job, now));
    // Together with the steps below this brackets two limits. For job.json and
    // overlay-opacity.txt, 100 seconds still counts and 200 does not; for launch.json, 1700 counts
    // and 1900 does not. Each step leaves the other files too old, so the file just aged decides
    // alone.
    age("job.json", 200);
    EXPECT_FALSE(setup::launched_by_panel_at(job, now));
    age("overlay-opacity.txt", 100);  // the newer of the two counts
    EXPECT_TRUE(setup::launched_by_panel_at(job, now));
    age("overlay-opacity.txt", 300);
    age("launch.json", 1700);
    EXPECT_TRUE(setup::launched_by_panel_at(job, now));
    age("launch.json", 1900);
    EXPECT_FALSE(setup::launched_by_panel_at(job, now));

    // A time series hands over a folder of frames in job.json, without input.tif.
    fs::remove(job.file("input.tif"));
    fixture::write_file(job.file("job.json"), R"({"source":"uxp","timeSeriesFolder":"/frames"})");
    EXPECT_FALSE(setup::launched_by_panel_at(job, now));  // job.json read at open: not this one yet
    const Job series = Job::open(job_dir);
    // job.json was written after now was taken, so the clock is read again to keep the file from
    // lying in the future. Once its time is moved back by 200 seconds, now serves again.
    EXPECT_TRUE(setup::launched_by_panel_at(series, fs::file_time_type::clock::now()));
    fs::last_write_time(job.file("job.json"), now - std::chrono::seconds(200));
    EXPECT_FALSE(setup::launched_by_panel_at(series, now));
    // The file is fresh again, so only the empty folder name can make the answer false.
    fixture::write_file(job.file("job.json"), R"({"timeSeriesFolder":""})");
    EXPECT_FALSE(setup::launched_by_panel_at(Job::open(job_dir), fs::file_time_type::clock::now()));

    // The build is a number here, and only a text is accepted. The bad field is dropped by itself;
    // the panel and edit values are still taken.
    fixture::write_file(job.file("launch.json"), R"({"panel":"1.2.0","build":64,"edit":true})");
    auto info = setup::take_launch(job);
    EXPECT_EQ(info.panel, "1.2.0");
    EXPECT_EQ(info.build, std::nullopt);  // not a text
    EXPECT_TRUE(info.edit);
    EXPECT_FALSE(job.has("launch.json"));
    // The first call removed the file, so the second finds nothing and returns empty fields
    // instead of failing. A launch is thus reported once.
    info = setup::take_launch(job);
    EXPECT_FALSE(info.panel || info.build || info.edit);

    setup::log_setup("first line");
    setup::log_setup("second");
    const std::string log = fixture::read_file(platform::support_dir() / "setup-log.txt");
    EXPECT_NE(log.find(" first line\n"), std::string::npos);
    EXPECT_TRUE(log.ends_with(" second\n"));
    // stoll reads the leading digits and stops at the space, so this checks that the log opens
    // with a time in seconds. Finding both messages in one file shows that log_setup appends.
    EXPECT_GT(std::stoll(log), 1700000000);

    const fs::path apps = "/Applications";
    EXPECT_TRUE(setup::in_place_for("/usr/bin", false, apps));  // outside any bundle
    EXPECT_TRUE(setup::in_place_for("/Applications/Loomstead.app/Contents/MacOS", false, apps));
    EXPECT_FALSE(setup::in_place_for("/Users/u/Downloads/Loomstead.app/Contents/MacOS", false, apps));
    // /Applications/ occurs in the middle of this path, so searching for the text would accept it.
    // The bundle has to lie under the apps folder itself. macOS runs some downloaded apps from
    // such a translocated path.
    EXPECT_FALSE(setup::in_place_for("/private/var/AppTranslocation/X/Applications/Loomstead.app/Contents/MacOS", false, apps));
    EXPECT_TRUE(setup::in_place_for("/Users/u/Downloads/Loomstead.app/Contents/MacOS", true, apps));
}

TEST_F(Startup, UpdateStatus) {
    // A leading v, blanks around the text and a suffix are ignored, and missing parts are 0. A
    // part that is no number, such as x1, or that is too large becomes 0 without spoiling the
    // others, hence 0.2.0 and 0.1.0.
    EXPECT_EQ(updater::parse_semver("v1.10.2-beta"), (updater::Semver{1, 10, 2}));
    EXPECT_EQ(updater::parse_semver(" 2.0 "), (updater::Semver{2, 0, 0}));
    EXPECT_EQ(updater::parse_semver("x1.2"), (updater::Semver{0, 2, 0}));
    EXPECT_EQ(updater::parse_semver("99999999999.1"), (updater::Semver{0, 1, 0}));
    // The digits are joined whatever stands between them, so "1.2.3" gives 123. Empty text and a
    // number too large for the type both give 0.
    EXPECT_EQ(updater::parse_build("b123"), 123u);
    EXPECT_EQ(updater::parse_build("1.2.3"), 123u);
    EXPECT_EQ(updater::parse_build(""), 0u);
    EXPECT_EQ(updater::parse_build("99999999999"), 0u);

    const paths::Release rel{"1.2.0", "41"};
    const struct {
        const char* version;
        const char* build;
        bool update;
        const char* badge;
    } cases[] = {
        {"1.2.0", "42", true, "Update available \u00b7 1.2.0 b42"},
        {"1.2.0", "41", false, ""},
        {"1.2.0", "40", false, ""},
        {"1.3.0", "", true, "Update available \u00b7 v1.3.0"},
        {"1.1.9", "99", false, ""},
        {"", "99", false, ""},
    };
    // The release is 1.2.0 build 41. Build 42 is an update only because the version is equal;
    // build 99 of 1.1.9 is not, since the older version decides first. The badge names the build
    // when there is one and otherwise the version with a v.
    for (const auto& c : cases) {
        updater::StatusInputs in;
        in.latest_version = c.version;
        in.latest_build = c.build;
        const Json s = updater::build_status_value(rel, in);
        EXPECT_EQ(s["update_available"], c.update) << c.version << " b" << c.build;
        EXPECT_EQ(s["badge_text"], c.badge);
    }
    const Json s = updater::build_status_value(rel, {});
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    // Vector comparison depends on order, so Json has to keep its keys as inserted; sorted keys
    // would put badge_text first.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "checked_at", "checked_ok", "current_version",
                                              "current_build", "update_available", "latest_version", "latest_build",
                                              "badge_text", "notes", "download_url", "sha256", "bytes",
                                              "download_page", "error"}));
    EXPECT_EQ(s["latest_version"], "1.2.0");

    // The stored status of an older release is judged anew: the newer build
    // it knew of is an update, and its check no longer counts.
    fs::create_directories(platform::support_dir());
    fixture::write_file(updater::update_status_path(),
                        R"({"checked_at":1700000000,"checked_ok":true,"current_version":"1.1.0",)"
                        R"("current_build":"30","latest_version":"1.2.0","latest_build":"45","bytes":12})");
    // The cached build 45 is compared with the running build 41 and not with the stored 30, so it
    // stays an update. The check time and result are reset, while download details such as bytes
    // are kept. The result is also copied to both job folders.
    const Json synced = updater::sync_cached_status(rel);
    EXPECT_EQ(synced["update_available"], true);
    EXPECT_EQ(synced["checked_at"], 0);
    EXPECT_EQ(synced["checked_ok"], false);
    EXPECT_EQ(synced["bytes"], 12);
    EXPECT_EQ(Json::parse(fixture::read_file(paths::default_job() / "update-status.json")), synced);
    EXPECT_EQ(Json::parse(fixture::read_file(paths::affinity_job() / "update-status.json")), synced);

    // The service's addresses are a closed local port: the check fails.
    fixture::ScopedEnv manifest_url("BREVANT_UPDATE_URL", "https://127.0.0.1:9/updates/loomstead.json");
    fixture::ScopedEnv site("BREVANT_SITE_URL", "https://127.0.0.1:9");
    // A forced check reports the failure to the caller. Without force the stored status is
    // returned in its place, so build 45 is still known while offline.
    auto forced = updater::check_for_updates(true, rel);
    ASSERT_FALSE(forced);
    EXPECT_TRUE(forced.error().starts_with("Could not check for updates right now (")) << forced.error();
    EXPECT_TRUE(forced.error().ends_with("). Visit https://127.0.0.1:9 to check manually.")) << forced.error();
    auto unforced = updater::check_for_updates(false, rel);
    ASSERT_TRUE(unforced);
    EXPECT_EQ((*unforced)["latest_build"], "45");

    // A fresh successful check of this release is answered unchanged.
    Json fresh = synced;
    fresh["checked_ok"] = true;
    // Sixty seconds ago is recent enough to count. The notes text exists only in this file, so an
    // equal answer shows that the stored status was returned as it was.
    fresh["checked_at"] = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count() - 60;
    fresh["notes"] = "kept";
    fixture::write_file(updater::update_status_path(), job::compact(fresh));
    EXPECT_EQ(updater::check_for_updates(false, rel).value(), fresh);
}

TEST_F(Startup, DetachedLaunch) {
    const fs::path marker = tmp / "ran";
    fixture::write_script(tmp / "touch.sh", "#!/bin/sh\ntouch \"$1\"\n");
    ASSERT_TRUE(platform::launch_detached({tmp / "touch.sh", {marker.string()}, {}}));
    // launch_detached does not wait for the program, so the test polls for the marker, for about
    // 30 seconds at most (3000 times 10 ms).
    for (int i = 0; i < 3000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(marker));
    // A program that cannot be started has to be reported to the caller, with the system's own
    // error text, even though the launch is detached.
    const auto r = platform::launch_detached({tmp / "missing", {}, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
    EXPECT_TRUE(platform::find_on_path("sh").has_value());
    EXPECT_FALSE(platform::find_on_path("no-such-program-here").has_value());
}

TEST_F(Startup, WindowPlan) {
    // Clears both variables, since values from the developer's shell would change the plan. The
    // later override of BREVANT_AUTOTEST is destroyed before this one, so the original value comes
    // back last.
    fixture::ScopedEnv no_autotest("BREVANT_AUTOTEST", std::nullopt);
    fixture::ScopedEnv no_install("BREVANT_AUTOTEST_INSTALL", std::nullopt);
    const paths::Release rel{"1.4.2", "0064"};
    const auto yes = [] { return true; };
    const auto no = [] { return false; };
    fixture::write_file(job.file("launch.json"), R"({"panel":"1.4.1","build":"0060","edit":true})");

    // The last two arguments are the setup probe and the host probe. No flag or variable decides
    // here, so host_request comes from the second one saying yes.
    auto p = startup::plan_window(argv_of({"--job", "x"}), job, rel, no, yes);
    EXPECT_TRUE(p.host_request);
    ASSERT_TRUE(p.launch);
    EXPECT_FALSE(job.has("launch.json"));  // read once, then gone
    EXPECT_NE(p.bar_html.find(">Update Smart Object<"), std::string::npos);
    EXPECT_NE(p.bar_html.find("<body style=\"padding-top:16px;box-sizing:border-box\">"), std::string::npos);
    EXPECT_EQ(p.bar_html.find("#cancel,#save,#apply{display:none}"), std::string::npos);
    EXPECT_NE(p.splash_html.find("Solving…"), std::string::npos);
    EXPECT_EQ(p.title, "Loomstead 1.4.2 · b0064");
    EXPECT_NE(fixture::read_file(platform::support_dir() / "setup-log.txt").find("started by panel 1.4.1 build 0060"),
              std::string::npos);

    // The Affinity script's window: no setup, no launch info, its own Apply label.
    p = startup::plan_window(argv_of({"--affinity", "--catalog-hint", "/cat"}), job, rel, yes, no);
    // Setup is reported as needed and no host is found, yet --affinity overrules both answers.
    EXPECT_TRUE(p.affinity && p.host_request && !p.setup_needed && !p.launch);
    EXPECT_NE(p.bar_html.find(">Apply to Affinity<"), std::string::npos);
    EXPECT_EQ(p.catalog_hint, "/cat");

    // Started by hand with setup needed: no host request, the buttons hidden.
    p = startup::plan_window(argv_of({"--setup"}), job, rel, yes, yes);
    EXPECT_TRUE(p.setup_needed);
    EXPECT_FALSE(p.host_request);
    EXPECT_NE(p.bar_html.find("#cancel,#save,#apply{display:none}</style>"), std::string::npos);

    fixture::ScopedEnv autotest("BREVANT_AUTOTEST", "apply");
    p = startup::plan_window(argv_of({}), job, rel, yes, no);
    // The variable outweighs both probes, just as --affinity did above.
    EXPECT_TRUE(p.autotest && p.host_request && !p.setup_needed);
}
