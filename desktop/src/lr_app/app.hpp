#pragma once
// The Lightroom window's controller. The event-loop handler owns the one
// App and is the only code that touches it, always on the main thread: a
// page load, a page's message, a run's result, a timer or a file handed over
// by the system reaches it as one `Ev` (lr_app/events.hpp), and the App
// answers by running scripts in the two views (lr_app/host.hpp) and by
// starting runs on detached threads that own copies of the job and a proxy.
//
// The files by role: app.cpp (the handler, the close and cancel sequence,
// geometry), view.cpp (what the pages are told), commands.cpp (what the pages
// ask), open.cpp (opening a picture), solve_done.cpp (a finished solve),
// runs.cpp (Round Stars, Reduce Noise, Annotate Sky), export.cpp (bake,
// export, Save As), setup_view.cpp (the setup page).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job.hpp"
#include "job_threads.hpp"
#include "lr_app/events.hpp"
#include "lr_app/host.hpp"
#include "lr_app/pages.hpp"
#include "lr_app/window.hpp"
#include "lr_tiff.hpp"
#include "paths.hpp"
#include "window_size.hpp"

namespace brevant::lr_app {

using Clock = std::chrono::steady_clock;

// What the panel shows while a run is busy.
struct BusyRecord {
    std::string title, step;
    double percent = 0;
    std::string checklist = "[]";
};

// What a busy window is doing.
enum class Work : std::uint8_t { None, RoundStars, ReduceNoise, AnnotateSky, FitsImport, Export };

// The export waiting for the bake: 0 export to Lightroom, 1 save as, 2 back
// to the picture.
struct PendingExport {
    std::optional<std::filesystem::path> save_path;
    double round = 1, noise = 1, master = 1;
    bool include_annotation = true;
    std::uint8_t kind = 0;
};

// Whether closing or cancelling may write the cancel hand-back: not over an
// apply.json that reports an error of another cause (status "error" with a
// code that is missing or neither "cancelled" nor a failed Apply's
// "save_failed", which the user saw in the window before giving up).
bool should_write_cancel_apply(const std::filesystem::path& job_dir);

// Numbers in scripts: the shortest text that reads back to the same value.
std::string js_number(double v);

// The sink of the shared job threads (catalogue refresh, star look-up):
// each posts its event through the proxy.
job_threads::Sink thread_sink(const Proxy& proxy);

class App {
public:
    App(Proxy proxy, const paths::Release& release, WindowStart start, Host& host, std::shared_ptr<UiShared> ui,
        window_size::Size full, window_size::Size min);

    // --- The handler (app.cpp) ---
    // The loop's start: the raise, the update status, the first view.
    void first_event();
    void handle(Ev event);
    // The checks after every event: the window size and the bake deadline.
    void after_event(Clock::time_point now);
    // The close button.
    void close_requested();
    // A resize of the window's content (logical size and scale).
    void resized(double width, double height, double scale, Clock::time_point now);
    bool exit_requested() const { return exit_; }

    // --- Shared helpers ---
    void titled(const std::string& name);
    void log_panel(const std::string& text);
    void resize_window(double width, double height);
    void update_layout();
    std::uint64_t bump_overlay_rev();

    // --- View state (view.cpp) ---
    void sync_panel_state();
    void sync_canvas_state(bool reload_round, bool reload_noise, const std::optional<std::string>& status);
    void sync_preview_options_js();
    void sync_preview_catalogs_js(const Json& ticks);
    void sync_preview_panel_button();
    void sync_preview_master_opacity_js();
    void set_busy_ui(bool active, const std::string& title, const std::string& step, double percent,
                     const std::string& checklist);
    static std::optional<std::string> solve_summary_line(const Job& job);

    // --- Commands (commands.cpp) ---
    // True when the window is to close.
    bool handle_ipc(bool from_canvas, const std::string& body);

    // --- Opening (open.cpp) ---
    void open_loomstead(const std::string& section, const std::string& view);
    void load_canvas_page(const std::string& name, std::string text);
    void switch_to_image_canvas();
    // Opens the file in the window. A run still under way on the picture it
    // replaces is stopped, and nothing an earlier run posts reaches the new
    // picture: a result stays with the picture it was made from.
    void open_external_file(const std::filesystem::path& source);
    // Whether the window takes pictures that other starts offer: only a
    // window a bare start opened (no job folder named, no Edit In copy).
    bool takes_pictures() const { return takes_pictures_; }
    // A picture another start offers: taken (and opened) when the window
    // takes pictures, is not exporting, installing or converting, and has
    // nothing under way or staged, or its user agrees to drop that. Whether
    // it was taken; if not, the start opens a window of its own.
    bool take_offered_picture(const std::filesystem::path& source);
    // What taking another picture would drop: the run under way, the staged
    // results and annotations, as the user knows them.
    std::vector<std::string> unapplied_work() const;

    // --- Solve completion (solve_done.cpp) ---
    void solved(std::int32_t code);
    void reused();
    void finish_solve();
    void load_preview();
    void canvas_loaded(const std::string& url);
    void keep_solution();
    void solved_online();
    void reload_after_online();

    // --- Runs (runs.cpp) ---
    void start_round_run(const Json& options);
    void start_noise_run(const Json& options);
    void start_annotate_run(const Json& message);
    void start_fits_convert(const Json& request);
    void cancel_engine_run();
    std::optional<lr_tiff::RoundStars> current_round_paths() const;
    std::optional<lr_tiff::ReduceNoise> current_denoised_path() const;
    void fits_done(FitsImport result);
    void round_done(Outcome<Json> result);
    void noise_done(Outcome<Json> result);
    // The generation of the run in force; a run's events carry the number it
    // was started with.
    std::uint64_t run_generation() const { return run_gen_; }

    // --- Export (export.cpp) ---
    void bake(PendingExport request);
    void bake_result(const std::string& text);
    void run_after_bake();
    void finalize_export(const std::optional<std::filesystem::path>& save_path, bool include, double round,
                         double noise, double master);
    void present_save_as(const Json& message);
    // Why Save As may not write the path: it is the open photo itself
    // (unless that is the Edit In copy, which is meant to be written) or a
    // file of the job the picture is composed from; nothing when it may.
    std::optional<std::string> save_as_refusal(const std::filesystem::path& path) const;
    void export_done(Outcome<ExportOutcome> result);
    void saved(bool failed, const std::string& text);
    // A bake whose overlay.png could not be written ends the export it was
    // for with that error (kind 0 and 1) instead of exporting stale labels.
    void overlay_failed(const std::string& error);

    // --- Setup (setup_view.cpp) ---
    void show_setup(const std::string& screen);
    void run_setup();

    // The window has ended: the job folders the app made for opened pictures
    // are removed, and the scratch files of the runs from the one the plug-in
    // named (its hand-back stays for the plug-in to read).
    void finish();
    // The job folders made for opened pictures that are still on disk.
    const std::vector<std::filesystem::path>& owned_jobs() const { return owned_jobs_; }

    // For tests.
    void set_services(Services s) { services_ = std::move(s); }
    void set_clock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

    // The window's state, read by tests and the loop.
    Proxy proxy;
    Job job;
    paths::Release release;
    std::optional<std::string> catalog_hint;
    std::optional<BusyRecord> busy;
    std::optional<std::string> pending_banner;
    std::optional<std::string> cache_key;
    std::optional<std::string> apply_error;
    std::optional<PendingExport> pending_export;
    Json request = Json::object();
    std::optional<Json> pending_fits;
    std::optional<Json> update_status;
    std::optional<Clock::time_point> bake_deadline;
    std::pair<double, double> pending_size{0, 0};
    std::optional<Clock::time_point> resized_at;
    double round_strength = 1, noise_strength = 1, master_opacity = 1;
    std::uint64_t overlay_rev = 0;
    window_size::Size full_size, min_size;
    bool two_pane = false;
    bool panel_hidden = false;
    bool has_photo = false;
    bool has_round = false, has_noise = false, noise_on_round = false;
    bool has_annotation = false, include_annotation = true, annotate_view = false;
    bool running = false;
    Work work = Work::None;  // what `running` is about
    bool from_lightroom = false;
    bool edits_restored = false;
    bool online = false;
    bool star_senses = true, camera_details = true;
    bool edit_in = false;
    StartState start_state = StartState::SetupReady;
    bool setup_running = false;
    bool update_installing = false;  // one update install at a time

private:
    // Starts a detached worker with a copy of the job and a proxy.
    void spawn(std::function<void(Job, Proxy)> work);
    // A new run: the generation number its events carry.
    std::uint64_t next_run() { return ++run_gen_; }
    bool current(std::uint64_t run) const { return run == run_gen_; }
    void exit_app() { exit_ = true; }
    void canvas_script(const std::string& s) { host_.eval_canvas(s); }
    void panel_script(const std::string& s) { host_.eval_panel(s); }
    void reopen_job();
    // The two annotation options into the preferences and job.json (with the
    // online ticks in force), and the job opened again.
    void save_annotation_options();
    // The field-catalogue refresh (online catalogues when some are ticked),
    // ending in Ev::ReloadAfterOnline.
    void start_catalog_refresh();
    // The update install on a worker of its own: progress as UpdateMessage,
    // the outcome and the refreshed status as UpdateInstalled.
    void start_update_install();

    Host& host_;
    std::shared_ptr<UiShared> ui_;
    Services services_;
    std::function<Clock::time_point()> clock_ = [] { return Clock::now(); };
    std::string initial_section_, initial_view_;
    bool annotate_at_start_ = false;
    bool takes_pictures_ = false;
    std::uint64_t run_gen_ = 0;
    bool exit_ = false;
    std::vector<std::filesystem::path> owned_jobs_;
};

}  // namespace brevant::lr_app
