#pragma once
// The controller of the window: the App record that the loop's handler owns
// and the methods the request flows share (status line, title, buttons,
// splash, failure), the annotate request, the bar's and the page's messages
// and the hand-back. It reaches the window only through `Shell`, which the
// window layer implements (and the tests script), and everything that runs
// elsewhere reaches it as an `Ev` through the proxy.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <variant>
#include <string>
#include <thread>
#include <vector>

#include "job.hpp"
#include "main/handback.hpp"
#include "main/loop.hpp"
#include "main/setup_flow.hpp"
#include "paths.hpp"

namespace brevant {

// What the App asks of the window and its two web views (main thread only).
class Shell {
public:
    virtual ~Shell() = default;
    // Evaluates a script in the bar or the page view; errors are ignored.
    virtual void eval_bar(const std::string& script) = 0;
    virtual void eval_page(const std::string& script) = 0;
    // The same in the page, handing the result back as JSON text ("" for none).
    virtual void eval_page_with_result(const std::string& script, std::function<void(std::string)> done) = 0;
    virtual void load_page_html(const std::string& html) = 0;
    virtual void load_page_url(const std::string& url) = 0;
    virtual void set_title(const std::string& title) = 0;
    // Grows the window to its working size once (the App decides when).
    virtual void expand() = 0;
    // The native save dialog: title, proposed name, filters in order; the
    // chosen path or nothing when cancelled.
    virtual std::optional<std::filesystem::path> save_dialog(const std::string& title, const std::string& name,
                                                             const std::vector<handback::Filter>& filters) = 0;
    // The native folder and picture pickers; nothing when cancelled.
    virtual std::optional<std::filesystem::path> choose_folder(const std::string&) { return std::nullopt; }
    virtual std::optional<std::filesystem::path> choose_picture(const std::string&, const std::vector<std::string>&) {
        return std::nullopt;
    }
};

// What the loop does after the App handled something.
enum class Next { Stay, Exit };

class App {
public:
    struct Flags {
        bool host_request = false;
        bool affinity = false;
        bool setup_needed = false;
        bool autotest = false;
    };
    App(Proxy proxy, Job job, paths::Release release, Shell& shell, Flags flags);
    // A series still under way is stopped and its thread joined.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // --- Shared by every flow ---
    void status(const std::string& text);
    // A flow's progress (Ev::Status): the bar's status line and, while the
    // splash shows, the splash's message.
    void progress_status(const std::string& text);
    void buttons(bool apply, bool save);
    void titled(const std::string& name);
    void splash(const std::string& message);
    // The solve's report in the page view; the page's scripts follow its load.
    void show_report();
    void fail(const std::string& message);

    // --- The annotate request ---
    void start_solve();
    void finish_solve();
    void solved(int code);
    void reused();
    void page_loaded(const std::string& url);

    // --- The setup page ---
    // Mode 0 waits for the user, 1 starts the run at once, 2 is the ready page.
    void show_setup(int mode);
    void setup_js(const std::string& script);
    void run_setup(const std::optional<std::filesystem::path>& folder);
    void setup_done(const std::optional<std::string>& note, const std::optional<std::string>& affinity_error);
    void setup_failed(std::uint8_t step, const std::string& message);
    // The setup page's messages ({"setup": command}).
    Next setup_command(const std::string& command, const Json& message);
    // The catalogue and installer services a run calls (the tests script them).
    void set_setup_services(setup::Services services, setup_flow::HostInstallers installers) {
        setup_services_ = std::move(services);
        host_installers_ = std::move(installers);
    }
    void set_catalog_hint(std::optional<std::filesystem::path> hint) { catalog_hint_ = std::move(hint); }

    // --- The time series ---
    // The time-series branch of start_solve: true when job.json names a
    // folder of frames (the series started, or its folder has none).
    bool start_time_series();
    void time_series_done(const std::string& summary, const std::optional<std::string>& error);

    // --- The tool requests: stars and noise, align, FITS ---
    // Each reads and deletes its request file, removes the previous answer
    // and starts its worker, which ends in Ev::AlignDone.
    void start_stars();
    void start_align();
    void start_fits();
    // A tool's outcome: align-result.json and apply.json (or the error in
    // apply.json), the closing message, and the end of the app shortly after.
    void align_done(std::variant<Json, std::string> outcome);

    // --- Online catalogue results ---
    void solved_online();
    void reload_after_online();
    void counts_status();

    // --- Messages ---
    Next bar_ipc(const std::string& text);
    // The bar's Install Update button: shown while the status offers an update.
    void show_update_button();
    void start_update_install();
    void update_installed(const ev::UpdateInstalled& e);
    Next page_ipc(const std::string& text);

    // --- The hand-back ---
    void bake(std::optional<std::filesystem::path> target);
    // A time-series frame's bake: its report shown, then baked into overlay.png.
    void frame_bake(std::shared_ptr<std::promise<std::string>> done);
    void frame_bake_result(const std::string& answer);
    void bake_page(const std::string& script);
    void bake_result(const std::string& answer);
    Next run_after_bake();
    void present_save_as(const std::string& format);

    // Closing the window or Cancel: "cancel" unless a final status stands,
    // the registered scripts ended, and a cache store under way waited for.
    Next close_requested();
    // Cancel, close and quit: every run of the window is stopped, the
    // children it started are ended and waited for and the series thread is
    // joined before the work files are cleared. Called again, it does nothing
    // more than wait for what is left.
    void end_runs();
    // Asks the series to stop and lets go of a frame waiting to be drawn.
    void stop_series();

    // One user event; then the checks that follow every event.
    Next handle(Ev event);
    Next after_event(std::chrono::steady_clock::time_point now);

    // For the loop and the tests.
    const std::optional<std::string>& cache_key() const { return cache_key_; }
    bool preview_shown() const { return preview_; }
    void set_setup_shown(bool on) { setup_shown_ = on; }

private:
    void keep_solution();
    std::string release_label() const;
    // "{version} (build {build})".
    std::string release_line() const;
    void splash_with(const std::optional<std::string>& sub_line, const std::string& message);
    setup::Hosts settled_hosts() const;

    Proxy proxy_;
    Job job_;
    paths::Release release_;
    Shell& shell_;
    Flags flags_;
    std::optional<std::string> cache_key_;
    bool preview_ = false;
    // The report page is loading: its scripts are not there yet, so a bake
    // asked for meanwhile waits for the load (or for the bake's deadline).
    bool preview_loading_ = false;
    std::optional<std::string> waiting_bake_;
    // The time-series frame whose report is being shown to bake its overlay.
    std::shared_ptr<std::promise<std::string>> frame_bake_;
    // The time series' thread and its stop.
    std::thread series_;
    std::shared_ptr<std::atomic<bool>> series_stop_;
    // The time series under way's end, marked when the app closes.
    std::shared_ptr<RunEnd> series_end_;
    bool setup_shown_ = false;
    bool edits_restored_ = false;
    bool online_search_ = false;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> autotest_;
    handback::HandBack handback_;
    handback::FinalStatus final_;
    std::optional<Json> update_status_;
    bool update_installing_ = false;  // one install at a time
    bool update_done_ = false;        // installed: this window runs the old release until reopened
    bool ready_page_ = false;
    std::optional<std::filesystem::path> catalog_hint_;
    setup::Services setup_services_ = setup::system_services();
    setup_flow::HostInstallers host_installers_;
};

}  // namespace brevant
