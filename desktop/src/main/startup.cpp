/*
 * Turns the command line into one mode of running and carries it out: a watcher, an update check,
 * a plug-in install, the Lightroom mode, a star run without a window, or the window itself. run()
 * is the entry; it handles the modes that need no job first, then opens the job folder and probes
 * the GPU for the other two. For Affinity two processes work together: the watcher sees go.txt and
 * starts the program again, and that second process removes the file and opens the window.
 * plan_window gathers the window's decisions and finished HTML in one plan, with the decision
 * rules kept in small functions that take their inputs as arguments.
 */
#include "main/startup.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "lr_app.hpp"
#include "page.hpp"
#include "platform.hpp"
#include "stars.hpp"
#include "tasks.hpp"
#include "updater.hpp"

namespace brevant::startup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppName = "Loomstead";

bool has(std::span<const std::string> args, const char* a) { return lr_app::has_arg_in(args, a); }

// Uses the steady clock, so a change of the system time during a run cannot distort the result.
// The value keeps its fraction of a millisecond.
double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// The order of the tests is the precedence: with both --update and --affinity-watch given, the
// watcher runs. --affinity is not tested here, so a start by the watcher ends up in window mode,
// where that flag is read.
Mode choose_mode(std::span<const std::string> args) {
    if (has(args, "--affinity-watch")) return Mode::AffinityWatch;
    if (has(args, "--check-update")) return Mode::CheckUpdate;
    if (has(args, "--update")) return Mode::UpdateWindow;
    if (has(args, "--install-lr-plugin")) return Mode::InstallLrPlugin;
    if (has(args, "--lightroom") || has(args, "--lr-batch") || has(args, "--headless") || has(args, "--lr-job") ||
        lr_app::positional_file_arg_in(args))
        return Mode::Lightroom;
    return has(args, "--headless-stars") ? Mode::HeadlessStars : Mode::Window;
}

// --- The Affinity watcher ---

fs::path default_affinity_exe(const char* local_app_data, const char* home) {
    // LOCALAPPDATA wins over the home folder. With home "/u/x" alone the result is
    // /u/x/AppData/Local/Programs/Loomstead/Loomstead.exe; with neither, base stays empty and the
    // path is relative to the current folder.
    fs::path base;
    if (local_app_data) {
        base = local_app_data;
    } else if (home) {
        base = fs::path(home) / "AppData" / "Local";
    }
    return base / "Programs" / kAppName / fmt::format("{}.exe", kAppName);
}

// Builds the text of an apply.json for a start that failed, in the same status and error form that
// headless_stars writes. Double quotes in the message become single ones, so it adds no escaped
// quotes to the JSON.
std::string watcher_error_apply(const std::string& start_error) {
    std::string quoted = start_error;
    for (char& c : quoted)
        if (c == '"') c = '\'';
    Json v = Json::object();
    v["status"] = "error";
    v["error"] = fmt::format("{} could not start: {}", kAppName, quoted);
    return job::compact(v) + "\n";
}

// Polls the folder for go.txt and blocks its caller. The loop has one way out: the program file is
// gone, for instance after it was removed from the computer.
void watch_affinity(const fs::path& folder, const fs::path& exe, int sleep_ms) {
    const fs::path go = folder / "go.txt";
    for (;;) {
        if (!job::is_file(exe)) return;
        if (job::is_file(go)) {
            // After a good start go.txt is left alone here, because the started process removes it
            // in window_mode.
            auto ran = platform::run_attached({exe, {"--affinity", "--job", folder.string()}, {}});
            if (!ran) {
                setup::log_setup(fmt::format("Affinity watcher could not start {}: {}", kAppName, ran.error()));
                // No window will answer this request, so the watcher writes the error itself.
                // go.txt is removed afterwards; if it stayed, the next pass would try the same
                // start again and write the same error.
                job::write_direct(folder / "apply.json", watcher_error_apply(ran.error()));
                std::error_code ec;
                fs::remove(go, ec);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    }
}

// --- The headless star run ---

std::string progress_line(double percent, const std::string& text) { return fmt::format("[{:5.1f}%] {}\n", percent, text); }

// Runs one star or noise request from the job folder without a window and returns the exit code: 0
// for success, 1 for failure. Either way the host finds its answer in apply.json and a HEADLESS_
// line on out or err.
int headless_stars(const Job& job, const paths::Release& release, double probe_ms, std::ostream& out,
                   std::ostream& err) {
    updater::maybe_background_check(release);
    const auto t0 = std::chrono::steady_clock::now();
    // A stale apply.json of the previous request would tell a waiting host
    // that this one has already finished.
    job.clear_outputs({"progress.json", "apply.json"});
    // The reset comes before the first record, or the GPU probe time, which was measured before
    // this call, would be lost.
    job::perf_reset(job);
    job::perf_record_ms(job, "probe_gpu_ms", probe_ms);

    job::ProgressTracker tracker;
    const stars::Progress progress = [&](const std::string& line, double pc) {
        const auto rec = tracker.record(job, line, pc);
        // Flushed line by line, so a program reading the output through a pipe sees progress as it
        // happens. At 42 percent the line starts with "[ 42.0%]".
        out << progress_line(pc, rec.display) << std::flush;
    };
    const stars::StarRequest req = stars::read_star_request(job);
    // A placeholder that the try block replaces. It is declared outside so that a normal error and
    // a lack of memory share the one failure path below.
    std::expected<Json, std::string> r = std::unexpected(std::string());
    try {
        r = req.denoise ? stars::denoise(job, progress) : stars::remove(job, progress, req.params);
    } catch (const std::bad_alloc&) {
        // The host waits for an answer whatever went wrong.
        r = std::unexpected(std::string("Round Stars ran out of memory on this picture."));
    }
    // The error goes to apply.json before the line on err, so a caller that reacts to that line
    // already finds the file.
    if (!r) {
        Json e = Json::object();
        e["status"] = "error";
        e["error"] = r.error();
        job::write_direct(job.file("apply.json"), job::pretty(e));
        err << "HEADLESS_ERROR: " << r.error() << "\n" << std::flush;
        return 1;
    }
    // Counts from t0 above, so the GPU probe is not part of this total; it has its own record.
    job::perf_record_ms(job, "headless_stars_total_ms", ms_since(t0));
    // The result file is written before apply.json, since a waiting host takes apply.json as the
    // sign that the run has finished and may read the result at once.
    job::write_pretty(job.file("align-result.json"), *r);
    job.write_apply(ApplyStatus::Ok);
    out << "HEADLESS_OK " << job::compact(*r) << "\n" << std::flush;
    return 0;
}

// --- Window-mode decisions ---

bool setup_needed_flag(bool affinity, bool autotest, bool autotest_install, const std::function<bool()>& needed) {
    // The order matters: an Affinity start does not show the setup, and an automatic test shows it
    // just when the install itself is under test. needed() is asked last, so its check is not run
    // when the flags already decide.
    if (affinity) return false;
    if (autotest && !autotest_install) return false;
    return needed();
}

// Tells whether a host app is waiting for this window. Tests and Affinity count as requests even
// when the program is not in its place; otherwise a program out of place or started with --setup
// is not one. The panel check runs when nothing earlier has decided.
bool host_request_flag(const HostRequestInputs& in, const std::function<bool()>& launched_by_panel) {
    if (in.autotest || in.affinity) return true;
    if (!in.in_place) return false;
    if (in.setup_arg) return false;
    return launched_by_panel();
}

// A clock set before 1970 gives a negative count, which is written as 0.
std::string alive_text(std::int64_t unix_ms) { return std::to_string(unix_ms < 0 ? 0 : unix_ms); }

// Writes the current time as a bare number of milliseconds. The system clock is used because a
// steady clock's count means nothing to another program that compares it with its own time.
void write_alive(const Job& job) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    job::write_atomic(job.file("alive.json"), alive_text(ms));
}

// The thread has its own copy of the job and no way to be stopped, so it runs until the process
// ends. It writes first and sleeps afterwards, so alive.json is there soon after the start and is
// renewed about every two seconds.
void start_heartbeat(const Job& job) {
    std::thread([job] {
        for (;;) {
            write_alive(job);
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    }).detach();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty search text would match at each position, and the loop would not end.
    if (from.empty()) return;
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Skips what was just inserted, so a replacement that contains the search text is safe:
        // "a" replaced by "aa" turns "aa" into "aaaa" and stops. from and to must not point into
        // text, which changes during the loop.
        at += to.size();
    }
}

namespace {

// An empty text is not a number, which sends it to the plain text comparison in compare_part.
bool all_digits(std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// -1, 0 or 1: numbers by value, anything else as text.
int compare_part(std::string_view a, std::string_view b) {
    // Numbers stay text, so a very long one cannot overflow. Leading zeros are dropped down to the
    // last digit, which makes "007" equal to "7" and keeps "0" as it is.
    if (all_digits(a) && all_digits(b)) {
        while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
        while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
        // Without leading zeros the longer number is the larger one, so "9" comes before "10",
        // where a text comparison would say the opposite.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    }
    // Numbers of equal length sort correctly as text. Parts with other characters also end here,
    // so "10" comes before "9a".
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Dotted versions part by part; a missing part counts as "0".
int compare_versions(std::string_view a, std::string_view b) {
    // Goes on until both texts are used up. "0.9" against "0.9.0" compares 0 with 0, 9 with 9 and
    // a filled-in "0" with 0, and gives 0; "0.10" against "0.9" is decided at the second part and
    // gives 1.
    while (!a.empty() || !b.empty()) {
        // Takes the first part off the view it is given and leaves the rest behind the dot. Once a
        // view is empty it stays empty and yields "0" each time.
        const auto cut = [](std::string_view& v) {
            const auto dot = v.find('.');
            const std::string_view part = v.substr(0, dot);
            v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
            return part.empty() ? std::string_view("0") : part;
        };
        if (const int c = compare_part(cut(a), cut(b)); c != 0) return c;
    }
    return 0;
}

}  // namespace

// The version decides first, and the build matters just for equal versions: panel 0.9.0 with build
// 118 is older than release 0.9.0 with build 120. A missing panel version, or a missing build at
// equal versions, gives false, so an unknown panel is not called old.
bool panel_is_older(const setup::LaunchInfo& launch, const paths::Release& release) {
    if (!launch.panel) return false;
    const int c = compare_versions(*launch.panel, release.version);
    if (c != 0) return c < 0;
    return launch.build && compare_part(*launch.build, release.build) < 0;
}

// Adapts the bar's HTML to the host and the kind of request, and prepares a log line if panel and
// app differ. The replacements look for exact text, so when the wording of the bar page changes,
// the strings here must change with it; a text that is not found is left unreplaced without any
// error.
EditedBar edit_bar_html(std::string html, const BarEdits& e) {
    EditedBar out;
    if (e.launch && e.launch->edit) {
        replace_all(html, ">Apply to Photoshop<", ">Update Smart Object<");
        replace_all(html, "Put the labels on your picture as a smart object layer and close this window.",
                    "Put your changed labels back into the annotation smart object and close this window.");
    }
    if (e.affinity) {
        replace_all(html, ">Apply to Photoshop<", ">Apply to Affinity<");
        replace_all(html,
                    "Put the labels on your picture as a smart object layer and close this window. Double-click "
                    "that layer later to come back here with your labels.",
                    "Put the labels on your picture as a new layer in Affinity and close this window.");
    }
    // A missing panel version or build also counts as a difference, so it is logged with the
    // fallback words below. A newer panel is logged too, but does not bring up the note.
    if (e.launch && (e.launch->panel != e.release.version || e.launch->build != e.release.build)) {
        std::string lists;
        for (const auto& v : e.panel_versions) lists += (lists.empty() ? "" : ", ") + v;
        out.log_line = fmt::format("app {} started by panel {} build {} (Photoshop lists: {})", e.release.long_text(),
                                   e.launch->panel.value_or("older than 0.7.43"),
                                   e.launch->build.value_or("none (before 0.9.0)"), lists);
        // Only a panel known to be older is named old: a job written by hand
        // or without launch.json says nothing about the panel.
        if (panel_is_older(*e.launch, e.release))
            replace_all(html, "<div id=\"note\"></div>",
                        "<div id=\"note\" style=\"display:block\">Photoshop still runs the old panel: quit Photoshop "
                        "and open it again</div>");
    }
    // The buttons are hidden by a style rule and stay in the page, so script that refers to them
    // still finds them.
    if (!e.show_buttons) replace_all(html, "</style>", "#cancel,#save,#apply{display:none}</style>");
    out.html = std::move(html);
    return out;
}

WindowPlan plan_window(std::span<const std::string> args, const Job& job, const paths::Release& release,
                       const std::function<bool()>& needed, const std::function<bool()>& launched_by_panel) {
    // The order of the steps matters: the host request and the setup decision are needed before
    // the launch data and the bar can be settled. For the BREVANT variables it counts that they
    // are set, whatever their value.
    WindowPlan p;
    p.affinity = has(args, "--affinity");
    p.autotest = std::getenv("BREVANT_AUTOTEST") != nullptr;
    p.setup_needed =
        setup_needed_flag(p.affinity, p.autotest, std::getenv("BREVANT_AUTOTEST_INSTALL") != nullptr, needed);
    p.host_request = host_request_flag(
        {.in_place = setup::in_place(), .autotest = p.autotest, .affinity = p.affinity, .setup_arg = has(args, "--setup")},
        launched_by_panel);
    // Launch data is read just for a real panel start. For Affinity and for tests p.launch stays
    // empty, so the bar gets no smart object wording and no note about an old panel.
    if (p.host_request && !p.affinity && !p.autotest) p.launch = setup::take_launch(job);
    BarEdits edits;
    edits.launch = p.launch;
    edits.affinity = p.affinity;
    // The buttons hand work back to a host, so they are hidden when no host is waiting or when the
    // setup has to run first.
    edits.show_buttons = p.host_request && !p.setup_needed;
    edits.release = release;
    if (p.launch) edits.panel_versions = setup::panel_versions();
    auto bar = edit_bar_html(page::bar_html(fmt::format("{} · b{}", release.version, release.build)), edits);
    if (!bar.log_line.empty()) setup::log_setup(bar.log_line);
    replace_all(bar.html, "<body>", "<body style=\"padding-top:16px;box-sizing:border-box\">");
    p.bar_html = std::move(bar.html);
    p.splash_html =
        page::splash_html_sub(fmt::format("{} (build {})", release.version, release.build), std::nullopt, "Solving…");
    p.title = fmt::format("{} {} · b{}", kAppName, release.version, release.build);
    p.catalog_hint = lr_app::arg_after_in(args, "--catalog-hint");
    return p;
}

// --- The whole start-up ---

namespace {

// Window mode: the Affinity hand-over, then the window.
int window_mode(std::span<const std::string> args, const Job& job, const paths::Release& release,
                const WindowMode& window) {
    const bool affinity = has(args, "--affinity");
    if (affinity) {
        // Without go.txt there is no request left to serve, for example because another window has
        // already taken it. That is a normal end, so the code is 0.
        if (!job.has("go.txt")) return 0;
        std::error_code ec;
        fs::remove(job.file("go.txt"), ec);  // one go.txt starts one window
    }
    // window can be empty in a build without a window toolkit. The request file is already gone by
    // then, so an Affinity start does not repeat itself through the watcher.
    if (window) return window(args, job, release);
    std::cerr << "brevant: this build has no window (GTK 3 and WebKitGTK 4.1 were missing when it was configured); "
                 "use --headless-stars or brevant-tool\n";
    return 1;
}

}  // namespace

// Entry point for all modes; the result is the exit code of the process: 0 for success, 1 for a
// failed action, 2 for a wrong --job argument. The window modes return whatever their callbacks
// return.
int run(std::span<const std::string> args, const WindowMode& window, const UpdateWindowMode& update) {
    const Mode mode = choose_mode(args);
    if (mode == Mode::AffinityWatch) {
        const auto dir = lr_app::arg_after_in(args, "--job");
        const fs::path folder = dir ? fs::path(*dir) : paths::affinity_job();
        std::error_code ec;
        // An error is ignored here, as the folder may already exist; without a folder the watcher
        // simply finds no go.txt.
        fs::create_directories(folder, ec);
        const auto exe_arg = lr_app::arg_after_in(args, "--exe");
        const fs::path exe = exe_arg ? fs::path(*exe_arg)
                                     : default_affinity_exe(std::getenv("LOCALAPPDATA"), std::getenv("HOME"));
        // The shorter pause picks up a request sooner at the price of more file checks. The call
        // returns when the program file has disappeared.
        watch_affinity(folder, exe, tasks::qy_perf_host_io() ? 150 : 700);
        return 0;
    }
    const paths::Release release = paths::Release::load();
    switch (mode) {
    case Mode::CheckUpdate: {
        auto s = updater::check_for_updates(true, release);
        if (!s) {
            std::cerr << s.error() << "\n";
            return 1;
        }
        std::cout << job::pretty(*s) << "\n";
        return 0;
    }
    case Mode::UpdateWindow:
        if (update) return update(release);
        std::cerr << "brevant: this build has no window (GTK 3 and WebKitGTK 4.1 were missing when it was configured); "
                     "use --check-update\n";
        return 1;
    case Mode::InstallLrPlugin: {
        auto m = setup::install_lightroom_plugin();
        if (!m) {
            std::cerr << m.error() << "\n";
            return 1;
        }
        std::cout << *m << "\n";
        return 0;
    }
    case Mode::Lightroom:
        lr_app::run_lightroom(release);
        return 0;
    default:
        // The headless star run and the window reach this point; both need the job folder opened
        // below.
        break;
    }
    const auto dir = lr_app::arg_after_in(args, "--job");
    // "--job" without its folder is a slip of the caller: answered, never the
    // default job folder (whose request is another host's).
    if (has(args, "--job") && (!dir || dir->empty() || dir->starts_with("--"))) {
        // "--job --affinity" is caught here as well, because the word after --job starts with two
        // dashes and is taken as the next option. The code 2 sets a wrong call apart from a run
        // that failed.
        std::cerr << "brevant: --job needs a job folder\n";
        return 2;
    }
    const Job job = Job::open(dir ? fs::path(*dir) : paths::default_job());
    const auto t0 = std::chrono::steady_clock::now();
    // Both remaining modes get the GPU information in their job folder before any work starts. The
    // time it takes is passed on to the headless run, which records it.
    stars::probe_and_write_gpu_info(job.dir);
    const double probe_ms = ms_since(t0);
    if (mode == Mode::HeadlessStars) return headless_stars(job, release, probe_ms, std::cout, std::cerr);
    return window_mode(args, job, release, window);
}

}  // namespace brevant::startup
