#pragma once
// brevant's window mode on this system: the window with its bar and page
// views built from start-up's plan, the App behind it, and the main loop
// that hands the App its events until a handler ends the run.
#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "job.hpp"
#include "main/app.hpp"
#include "main/layout.hpp"
#include "main/loop.hpp"
#include "paths.hpp"
#include "platform/window.hpp"
#include "window_size.hpp"

namespace brevant::window {

// The App's window: the views' scripts and pages, the title, the one
// expansion to the working size, and the save dialog.
class WindowShell final : public Shell {
public:
    struct Geometry {
        window_size::Size full, min;
        std::optional<platform::Monitor> monitor;  // the monitor the window opened on, when known
        bool expand_pending = false;
    };
    WindowShell(platform::WebWindow& window, platform::Dialogs& dialogs, Geometry geometry);

    void eval_bar(const std::string& script) override { window_.eval_bar(script); }
    void eval_page(const std::string& script) override { window_.eval_page(script); }
    void eval_page_with_result(const std::string& script, std::function<void(std::string)> done) override {
        window_.eval_page_with_result(script, std::move(done));
    }
    void load_page_html(const std::string& html) override { window_.load_page_html(html); }
    void load_page_url(const std::string& url) override { window_.load_page_url(url); }
    void set_title(const std::string& title) override { window_.set_title(title); }
    void expand() override;
    std::optional<std::filesystem::path> choose_folder(const std::string& title) override {
        return dialogs_.select_folder(title);
    }
    std::optional<std::filesystem::path> choose_picture(const std::string& title,
                                                        const std::vector<std::string>& extensions) override {
        return dialogs_.open_picture(title, extensions);
    }
    std::optional<std::filesystem::path> save_dialog(const std::string& title, const std::string& name,
                                                     const std::vector<handback::Filter>& filters) override;

    // No size is saved while the window still has its small start-up size.
    bool expand_pending() const { return geometry_.expand_pending; }

private:
    platform::WebWindow& window_;
    platform::Dialogs& dialogs_;
    Geometry geometry_;
};

// The window size kept once the user stops resizing: each content size the
// window reports (logical size and scale, taken through whole device pixels)
// unless the window still has its small start-up size, written by
// `window_size::save` more than 0.6 s after the last.
class SizeKeeper {
public:
    using Clock = std::chrono::steady_clock;
    void resized(double width, double height, double scale, bool expand_pending, Clock::time_point now);
    // Saves the size when it is due; true when it did.
    bool save_due(Clock::time_point now);

private:
    loop::ResizeDebounce debounce_;
};

// The monitor the window opens on: the one under the pointer with two or
// more monitors, else the primary one; `under_pointer` tells which.
struct Placement {
    platform::Monitor monitor;
    bool under_pointer = false;
};
std::optional<Placement> place(const platform::Displays& d);

// Window mode after the Affinity step: builds the window from the plan,
// serves the run's one request and answers the exit status (0), or 1 with
// one line on standard error when no window can be opened.
int run(std::span<const std::string> args, const Job& job, const paths::Release& release);

}  // namespace brevant::window
