#pragma once
// Start-up of brevant: which of its modes this process runs, chosen from the
// command line by ordered tests (the first that matches decides), and the
// modes that need no window: the Affinity watcher, the update check, the
// Lightroom plug-in install and the headless star run. The window mode's
// start-up decisions (its flags, the heartbeat file, the bar page's edits)
// are here too, as plain functions of their inputs.
//
// `args` always holds the whole command line with the program path first.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "job.hpp"
#include "paths.hpp"
#include "setup.hpp"

namespace brevant::startup {

enum class Mode {
    AffinityWatch,    // --affinity-watch (tested before everything else)
    CheckUpdate,      // --check-update
    UpdateWindow,     // --update: the small update window
    InstallLrPlugin,  // --install-lr-plugin
    Lightroom,        // --lightroom, --lr-batch, --headless, --lr-job or a picture path
    HeadlessStars,    // job mode with --headless-stars
    Window,           // job mode otherwise
};

Mode choose_mode(std::span<const std::string> args);

// Window mode once the Affinity step is done: the window, its App and the
// loop; answers the exit status. Builds without a window pass none.
using WindowMode = std::function<int(std::span<const std::string>, const Job&, const paths::Release&)>;
// The update window: answers the exit status once it closes. Builds without
// a window pass none.
using UpdateWindowMode = std::function<int(const paths::Release&)>;

// The whole start-up: runs the chosen mode and answers the process's exit
// status.
int run(std::span<const std::string> args, const WindowMode& window = {}, const UpdateWindowMode& update = {});

// --- The Affinity watcher ---

// The executable the watcher starts without --exe: LOCALAPPDATA, else
// HOME/AppData/Local (an empty base when HOME is unset too), then
// Programs/Loomstead/Loomstead.exe.
std::filesystem::path default_affinity_exe(const char* local_app_data, const char* home);

// The apply.json text of an app that could not be started: the JSON object
// {"status":"error","error":"Loomstead could not start: {error}"} and a line
// feed, each double quote of the error turned into a single quote (so the
// text reads as it always did) and everything else escaped by the JSON
// writer, so the file always parses.
std::string watcher_error_apply(const std::string& start_error);

// Polls the folder for go.txt and starts the executable for it with
// `--affinity --job DIR`, waiting for it to end; returns once the executable
// is not an existing file. `sleep_ms` is the pause between polls.
void watch_affinity(const std::filesystem::path& folder, const std::filesystem::path& exe, int sleep_ms);

// --- The headless star run ---

// One progress line of the run: "[{:5.1}%] {text}" and a line feed.
std::string progress_line(double percent, const std::string& text);

// Serves job/star-request.json without a window. Prints the progress lines
// and the result on `out`, the failure on `err`; answers the exit status
// (0 or 1). `probe_ms` is the time the GPU probe took, for the timing file.
int headless_stars(const Job& job, const paths::Release& release, double probe_ms, std::ostream& out,
                   std::ostream& err);

// --- Window-mode decisions ---

// Whether the setup page must be shown: never under the affinity flag;
// under the autotest flag only with BREVANT_AUTOTEST_INSTALL set; otherwise
// what `needed` answers (called only then).
bool setup_needed_flag(bool affinity, bool autotest, bool autotest_install, const std::function<bool()>& needed);

// Whether this run serves a host plug-in's request.
struct HostRequestInputs {
    bool in_place = true;
    bool autotest = false;
    bool affinity = false;
    bool setup_arg = false;
};
bool host_request_flag(const HostRequestInputs& in, const std::function<bool()>& launched_by_panel);

// The content of alive.json: milliseconds since the Unix epoch as digits, no
// line feed; "0" before the epoch.
std::string alive_text(std::int64_t unix_ms);
// Replaces job/alive.json whole with the current time; failures are ignored.
void write_alive(const Job& job);
// The heartbeat of a host request: write_alive every 2 s on a detached
// thread, for the rest of the process's life.
void start_heartbeat(const Job& job);

// The changes start-up makes to the bar page's HTML, by plain replacement of
// every occurrence.
struct BarEdits {
    std::optional<setup::LaunchInfo> launch;  // the panel's launch.json, when read
    bool affinity = false;
    bool show_buttons = false;  // host request with no setup needed: Apply, Save and Cancel stay
    paths::Release release;
    std::vector<std::string> panel_versions;  // for the log line of an old panel
};
// Whether the panel that wrote launch.json is known to be older than the app:
// its version is known and lower (dotted parts, numbers by value), or equal
// with a known, lower build. A missing version says nothing.
bool panel_is_older(const setup::LaunchInfo& launch, const paths::Release& release);

// The edited HTML, and the log line for an old panel (empty when the panel
// is the release's own or there is no launch info).
struct EditedBar {
    std::string html;
    std::string log_line;
};
EditedBar edit_bar_html(std::string html, const BarEdits& edits);

// Everything window mode decides before the window exists.
struct WindowPlan {
    bool affinity = false;
    bool autotest = false;
    bool setup_needed = false;
    bool host_request = false;
    std::optional<setup::LaunchInfo> launch;
    std::string bar_html;     // the bar page with start-up's edits and the view's body padding
    std::string splash_html;  // the first page: "Solving…"
    std::string title;        // "Loomstead {version} · b{build}"
    std::optional<std::string> catalog_hint;
};
// Steps of window mode that need no window: the flags, the launch info
// (launch.json read and deleted for a panel's request), the old-panel log
// line, the bar and splash pages and the title. `needed` and
// `launched_by_panel` are asked only where the rules need them.
WindowPlan plan_window(std::span<const std::string> args, const Job& job, const paths::Release& release,
                       const std::function<bool()>& needed, const std::function<bool()>& launched_by_panel);

// Replaces every occurrence of `from` in `text` with `to`.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace brevant::startup
