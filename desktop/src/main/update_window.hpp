#pragma once
// The small update window of brevant (started with --update): the running
// release, what the cached update status says (refreshed by a background
// check), and an "Install Update" button while that status offers an update.
// Pressing it runs the update install on a worker thread; each progress text
// becomes the status line, and the install's one message text ends it.
//
// An install cannot be stopped half way without leaving a half-copied app or
// its scratch behind, so a close asked for while it runs waits for it: the
// window says so and ends once the install has.
//
// Nothing here knows the toolkit: the controller sends scripts to the page
// and hears its events through a queue; the window around it is in
// main/window/update_mode.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "job.hpp"
#include "main/loop.hpp"
#include "paths.hpp"

namespace brevant::update_window {

// The line for an update status: its badge text while an update is available
// (or "Loomstead {latest_version} is available." when the badge is empty),
// "Checking for updates…" while the background check has not answered,
// "Loomstead is up to date." after a successful check, and the failed check
// otherwise.
std::string status_line(const Json& status, bool checking);
// Whether the status offers an update ("update_available" true).
bool offers_update(const Json& status);

// The bar row with the release ("Loomstead {version} · b{build}") and the
// page with the status line and the button.
std::string bar_html(const std::string& release_line);
std::string page_html();

// The window's events, posted from any thread.
struct StatusArrived { Json status; };
struct Progress { std::string text; };
struct Installed { std::string message; Json status; bool succeeded = false; };
struct PageMessage { std::string text; };
using Event = std::variant<StatusArrived, Progress, Installed, PageMessage>;
using Queue = std::shared_ptr<EventQueue<Event>>;

// What the window does after an event.
enum class Next { Stay, Exit };

class Controller {
public:
    using Eval = std::function<void(const std::string& script)>;
    // The page is shown the cached status (sync_cached_status) at once; the
    // background check's answer comes as StatusArrived.
    Controller(paths::Release running, Json cached, Queue queue, Eval eval_page);
    // Waits for an install thread that is still running.
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    Next handle(Event event);
    // The window's close button or a request to end the process: at once,
    // unless an install runs; then the window ends when it is done.
    Next close_requested();

    bool installing() const { return installing_; }

private:
    void show();
    void start_install();

    paths::Release running_;
    Json status_;
    Queue queue_;
    Eval eval_;
    bool checking_ = true;
    bool installing_ = false;
    bool installed_ = false;
    bool close_pending_ = false;
    // The line of the last install (progress or outcome), kept over later
    // status answers; nothing before the first press.
    std::optional<std::pair<std::string, bool>> install_line_;
    std::thread worker_;
};

// The window's text while the close waits for the install.
inline constexpr const char* kCloseWaits = "The update is being installed; this window closes when it has finished.";

}  // namespace brevant::update_window
