// The setup page of the Lightroom window and the start of the setup work.
#include <algorithm>
#include <thread>

#include "catalogs.hpp"
#include "lr_app/app.hpp"
#include "lr_app/setup_thread.hpp"
#include "lr_ui.hpp"
#include "setup.hpp"

namespace brevant::lr_app {

// "ask" gives SetupNeeded, "run" gives SetupForced and any other text gives SetupReady. While one
// of these is set, canvas_loaded ignores page loads, so no picture state is sent to the setup
// page.
void App::show_setup(const std::string& screen) {
    annotate_view = false;
    if (two_pane) {
        two_pane = false;
        update_layout();
    }
    start_state = screen == "ask" ? StartState::SetupNeeded : screen == "run" ? StartState::SetupForced
                                                                                : StartState::SetupReady;
    if (screen == "ready") titled("");
    else host_.set_title("Loomstead: Setup");
    // This only shrinks: a full size of 1200 by 800 becomes 640 by 540, while a side already
    // smaller is kept.
    resize_window(std::min(full_size.width, 640.0), std::min(full_size.height, 540.0));
    // Installed catalogues are shown by what they hold, else by the download.
    unsigned long long download = 0;
    for (const auto& part : setup::manifest()) download += part.bytes;
    const unsigned long long bytes = catalogs::shown_bytes(job, download);
    load_canvas_page("setup.html", lr_ui::setup_html(release.version + " (build " + release.build + ")",
                                                     lr_ui::catalog_gigabytes(bytes), screen, setup::status_json(job)));
}

// When the program is in place, the worker goes on to steps 2 and 3. Otherwise it only puts the
// program in its place and posts Relaunch with the new path; steps 2 and 3 are not begun in that
// run.
void App::run_setup() {
    setup_running = true;
    if (setup::in_place()) {
        canvas_script("setStep(1,'done','Installed.')");
        // The thread is detached and can outlive this call, so job, proxy and hint are copied into
        // it. It captures no App pointer and reports by posting through the proxy.
        std::thread([j = job, p = proxy, hint = catalog_hint] {
            SetupSink sink;
            sink.step = [p](std::uint8_t step, const std::string& state, const std::optional<std::string>& message) {
                p->post(ev::SetupStep{step, state, message});
            };
            sink.progress = [p](double fraction, const std::string& message) {
                p->post(ev::SetupProgress{message, fraction});
            };
            sink.failed = [p](std::uint8_t step, const std::string& message) { p->post(ev::SetupFailed{step, message}); };
            sink.done = [p] { p->post(ev::SetupDone{}); };
            const std::optional<std::filesystem::path> folder =
                hint ? std::optional<std::filesystem::path>(*hint) : std::nullopt;
            run_setup_thread(j, folder, setup::system_services(), sink);
        }).detach();
        return;
    }
    canvas_script("setStep(1,'active')");
    std::thread([p = proxy] {
        auto placed = setup::place();
        if (placed) p->post(ev::Relaunch{placed->string()});
        else p->post(ev::SetupFailed{1, placed.error()});
    }).detach();
}

}  // namespace brevant::lr_app
