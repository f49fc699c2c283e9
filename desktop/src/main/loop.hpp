#pragma once
// The event loop's user events and its thread-safe proxy, and the decisions
// the loop's handler makes that need no window: the scripts it forms for the
// page, the one request a run serves, the automatic-test hand-back and the
// delayed saving of the window size.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "job.hpp"

namespace brevant {

// The user events, one struct per variant.
namespace ev {
struct PageLoaded { std::string url; };
struct PageIpc { std::string message; };
struct BarIpc { std::string message; };
struct Status { std::string text; };
struct Splash { std::string text; };
struct Gauge { double percent = 0; std::string text; std::string checklist; };
struct Fail { std::string text; };
struct Solved { std::int32_t code = 0; };
struct CacheKey { std::optional<std::string> key; };
struct Reused {};
struct ReloadAfterOnline {};
struct StarDistanceResult { std::string id; std::string result; };
struct SetupStep { std::uint8_t step = 0; std::string state; std::optional<std::string> message; };
struct SetupProgress { double fraction = 0; std::string message; };
struct Relaunch { std::string path; };
struct SetupFailed { std::uint8_t step = 0; std::string message; };
struct SetupDone {
    std::optional<std::string> note;
    std::optional<std::string> affinity_error;
};
struct BakeResult { std::string answer; };
// A time-series frame's annotation, drawn as the window draws it: the loop
// shows the frame's report, bakes it into overlay.png and tells `done` ""
// or why it could not.
struct FrameBake { std::shared_ptr<std::promise<std::string>> done; };
struct FrameBakeResult { std::string answer; };
struct Saved { bool failed = false; std::string text; };
// The series' summary; with no frame saved, the error handed to the host.
struct TimeSeriesDone { std::string text; std::optional<std::string> error; };
struct AlignDone { std::variant<Json, std::string> result; };
struct UpdateStatus { Json status; };
// The update install's outcome: its text, the refreshed status, and whether
// it went through.
struct UpdateInstalled { std::string message; Json status; bool succeeded = false; };
struct EndFloat {};
struct Quit {};
}  // namespace ev

using Ev = std::variant<ev::PageLoaded, ev::PageIpc, ev::BarIpc, ev::Status, ev::Splash, ev::Gauge, ev::Fail,
                        ev::Solved, ev::CacheKey, ev::Reused, ev::ReloadAfterOnline, ev::StarDistanceResult,
                        ev::SetupStep, ev::SetupProgress, ev::Relaunch, ev::SetupFailed, ev::SetupDone,
                        ev::BakeResult, ev::FrameBake, ev::FrameBakeResult, ev::Saved, ev::TimeSeriesDone, ev::AlignDone, ev::UpdateStatus,
                        ev::UpdateInstalled, ev::EndFloat, ev::Quit>;

// The end of a run on a worker thread that touches the job's answer: the
// run checks `ended` under the lock before it clears apply.json, and closing
// sets it under the lock before it writes its own answer, so the run never
// takes away the answer of a close.
struct RunEnd {
    std::mutex mutex;
    bool ended = false;
};

// The queue between the posting threads and the loop: a mutex-protected list
// and a wake-up of the loop (the GLib context's, or a test's). Once closed
// (the loop has ended) every post is refused and the poster drops its event.
template <class T>
class EventQueue {
public:
    explicit EventQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

    // False when the loop has ended; the event is dropped then.
    bool post(T event) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(event));
        }
        ready_.notify_all();
        if (wake_) wake_();
        return true;
    }

    // Every queued event, oldest first.
    std::vector<T> take_all() {
        std::lock_guard lock(mutex_);
        std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
        items_.clear();
        return out;
    }

    // Waits until an event is queued, the queue closes or the time passes.
    void wait_until(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, until, [&] { return closed_ || !items_.empty(); });
    }

    // Ends the queue: later posts are refused and what is queued is dropped.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            items_.clear();
        }
        ready_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
    std::function<void()> wake_;
};

// What worker threads hold: a shared handle on the loop's queue.
using Proxy = std::shared_ptr<EventQueue<Ev>>;

namespace loop {

// The loop wakes at least this often to run the checks after events.
inline constexpr std::chrono::milliseconds kTick{250};

// "window.setGauge&&setGauge({:.0},{},{})".
std::string gauge_script(double percent, const std::string& text, const std::string& checklist);
// "window.__skyStarDistanceResult&&window.__skyStarDistanceResult({id},{result})",
// the result as it is (a JSON text made by the look-up).
std::string star_distance_script(const std::string& id, const std::string& result);
// "setStep({step},'{state}',{message or null})".
std::string setup_step_script(std::uint8_t step, const std::string& state, const std::optional<std::string>& message);
// "setBar({fraction});setStep(2,'active',{message})".
std::string setup_progress_script(double fraction, const std::string& message);
// "Saved {text}" or "Save failed. {text}".
std::string saved_status(bool failed, const std::string& text);

// The one request of a run, picked at the first event.
enum class Request { SetupInstall, SetupOffer, SetupStart, Fits, Stars, Align, Solve };
struct RequestInputs {
    bool setup_needed = false;
    bool host_request = false;
    bool setup_arg = false;         // --setup was given
    bool autotest_install = false;  // BREVANT_AUTOTEST_INSTALL is set
};
// Setup needed: the setup page (mode 1 with --setup or the install test,
// else mode 0); no host request: the setup page as the start page (mode 2);
// otherwise the first request file found: fits, star, align, else a solve.
Request first_request(const Job& job, const RequestInputs& in);
// The setup mode of the three setup requests (0, 1 or 2).
int setup_mode(Request r);

// The automatic test's hand-back: a save target for "save:{path}", none
// (Apply) for anything else.
std::optional<std::filesystem::path> autotest_save_target(const std::string& value);

// The window size written only once the user stops resizing: more than 0.6 s
// after the last resize.
class ResizeDebounce {
public:
    using Clock = std::chrono::steady_clock;
    void resized(std::uint32_t w, std::uint32_t h, Clock::time_point now);
    // The size to save now, once; nothing while resizing goes on.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> due(Clock::time_point now);

private:
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pending_;
    Clock::time_point last_{};
};

// The file path of a "file:" URL (percent-decoded; "localhost" or no host);
// nothing for any other URL.
std::optional<std::filesystem::path> file_url_path(const std::string& url);

// The system asked the app to open files: ignored while a host request is
// served or setup is needed; otherwise the first URL that is a file path is
// opened in the Lightroom window of a new process of this executable
// (`--lightroom` and the path). True when that process started: the loop then
// ends with status 0.
bool open_documents(const std::vector<std::string>& urls, bool host_request, bool setup_needed,
                    const std::filesystem::path& executable);

}  // namespace loop
}  // namespace brevant
