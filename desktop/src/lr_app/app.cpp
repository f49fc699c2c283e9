/*
 * Turns the events of the Lightroom window into scripts for its two views and into changes of the
 * App's state. Worker threads post an `Ev` through the proxy, and `handle` picks the matching
 * branch on the loop's thread; a run's events carry its generation number and are dropped once a
 * newer run has taken over. Timers have no thread that touches the App: `after_event` compares the
 * time after an event, and the start-up delay comes back as an event too. Leaving is a flag that
 * the loop reads through `exit_requested`, and `finish` then clears the disk.
 */
#include "lr_app/app.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "lr_app/handback.hpp"
#include "lr_ui.hpp"
#include "page.hpp"
#include "setup.hpp"
#include "stars.hpp"
#include "updater.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;

// The actions that reach outside the window, gathered so that `set_services` can swap them. Here
// `focus_host` does nothing. The inner callback of `install_update` borrows `progress`, which must
// live until the call returns, and it drops the updater's number because the callers take text
// alone.
Services system_services() {
    Services s;
    s.focus_host = [] {};
    s.relaunch = [](const fs::path& app) { setup::relaunch(app); };
    s.open_url = [](const std::string& address) { return setup::open_url(address); };
    s.open_with_system = [](const fs::path& p) { return setup::open_with_system(p); };
    s.install_lightroom_plugin = [] { return setup::install_lightroom_plugin(); };
    s.install_update = [](const paths::Release& running, const std::function<void(const std::string&)>& progress) {
        return updater::install_update(running, [&](const std::string& text, double) { progress(text); });
    };
    s.end_children = [] { stars::terminate_active_children(); };
    return s;
}

// The larger parts of `start` are moved out in the initialiser list, so the body must read the
// members, such as `job`, and may take from `start` just the plain values left in it.
App::App(Proxy proxy_, const paths::Release& release_, WindowStart start, Host& host, std::shared_ptr<UiShared> ui,
         window_size::Size full, window_size::Size min)
    : proxy(std::move(proxy_)),
      job(std::move(start.job)),
      release(release_),
      catalog_hint(std::move(start.catalog_hint)),
      request(std::move(start.request)),
      pending_fits(std::move(start.pending_fits)),
      full_size(full),
      min_size(min),
      host_(host),
      ui_(std::move(ui)),
      services_(system_services()),
      initial_section_(std::move(start.section)),
      initial_view_(std::move(start.view)),
      annotate_at_start_(start.annotate_at_start) {
    start_state = start.state;
    two_pane = start_state == StartState::OpenPicture;
    has_photo = job.has("input.tif");
    from_lightroom = start.job_named;
    const auto e = request.is_object() ? request.find("edit_in") : request.end();
    edit_in = request.is_object() && e != request.end() && e->is_boolean() && e->get<bool>();
    // Only a folder on this list is removed by `finish`, so a job folder the start did not make
    // must not be added.
    if (start.job_owned) owned_jobs_.push_back(job.dir);
    takes_pictures_ = !start.job_named && !edit_in;
}

// Removal errors land in `ec` and are ignored, as nothing can be shown once the window has ended.
// Clearing the list means a second call has no folder left to remove.
void App::finish() {
    std::error_code ec;
    for (const auto& dir : owned_jobs_) fs::remove_all(dir, ec);
    owned_jobs_.clear();
    // Scratch of a run the window's end cut short.
    for (const char* name : {"round-in.f32", "round-starless.f32", "round-stars.f32", "denoise-stage"})
        if (job::is_file(job.file(name)) || fs::is_directory(job.file(name), ec)) fs::remove_all(job.file(name), ec);
}

// The job and the proxy are copied here, on the calling thread, before the worker starts. The
// thread is detached and may outlive the App, so `work` must not capture `this`; it reports back
// by posting through its proxy.
void App::spawn(std::function<void(Job, Proxy)> work) {
    std::thread([work = std::move(work), j = job, p = proxy]() mutable { work(std::move(j), std::move(p)); }).detach();
}

// Workers already started keep the copy of the job they were given and do not see the new one.
void App::reopen_job() { job = Job::open(job.dir); }

// --- Shared helpers ---

void App::titled(const std::string& name) { host_.set_title(name.empty() ? "Loomstead" : "Loomstead: " + name); }

// The `name&&name(...)` form, used for the scripts in this file, makes the call do nothing on a
// page that has not defined the function, for instance one still loading.
void App::log_panel(const std::string& text) {
    panel_script("window.appendLog&&appendLog(" + page::js_string(text) + ")");
}

// If the host knows no current screen, the size still changes and the window stays where it is.
void App::resize_window(double width, double height) {
    host_.set_content_size(width, height);
    if (const auto screen = host_.current_screen()) {
        const auto at = centred(screen->monitor, screen->width, screen->height, width, height);
        host_.move(at.x, at.y);
    }
}

// Has to run again after a change of `two_pane`, `panel_hidden` or the content size, because the
// host keeps the rectangles it was last given.
void App::update_layout() {
    const auto c = host_.content();
    const auto r = bounds(c.width, c.height, c.scale, two_pane, panel_hidden);
    host_.place_views(r.panel, r.canvas);
}

// Zero stays reserved for "no bump yet": after the largest 64-bit value the counter wraps to 0 and
// is moved on to 1.
std::uint64_t App::bump_overlay_rev() {
    overlay_rev += 1;
    if (overlay_rev == 0) overlay_rev = 1;
    return overlay_rev;
}

// --- The handler ---

void App::first_event() {
    host_.set_level(5);
    host_.focus();
    // The window starts raised at level 5. The thread may not touch the host, so after 900 ms it
    // posts `EndFloat`, whose branch sets the level back to 0.
    std::thread([p = proxy] {
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        p->post(ev::EndFloat{});
    }).detach();
    // The variable counts as set whatever its value, even an empty one. Both ways end in the same
    // `UpdateStatus` event, so the handler needs no special case.
    if (std::getenv("BREVANT_AUTOTEST")) {
        proxy->post(ev::UpdateStatus{updater::sync_cached_status(release)});
    } else {
        updater::maybe_background_check_notify(release,
                                               [p = proxy](Json status) { p->post(ev::UpdateStatus{std::move(status)}); });
    }
    switch (start_state) {
    case StartState::SetupNeeded: show_setup("ask"); break;
    case StartState::SetupForced: show_setup("run"); break;
    case StartState::SetupReady: show_setup("ready"); break;
    case StartState::OpenPicture:
        open_loomstead(initial_section_, initial_view_);
        if (annotate_at_start_ && has_photo) start_annotate_run(Json::object());
        break;
    }
}

void App::close_requested() {
    // The cancel record is written before the children are stopped, so the job folder already
    // holds its answer while the rest shuts down.
    if (should_write_cancel_apply(job.dir))
        write_lr_apply_err(job.dir, "Cancelled by user.", std::string("cancelled"));
    services_.end_children();
    if (from_lightroom) services_.focus_host();
    exit_app();
}

void App::resized(double width, double height, double scale, Clock::time_point now) {
    update_layout();
    // The setup screens are laid out as well, but their size is not remembered.
    if (start_state != StartState::OpenPicture) return;
    pending_size = {through_pixels(width, scale), through_pixels(height, scale)};
    resized_at = now;
}

void App::after_event(Clock::time_point now) {
    // Each resize renews `resized_at`, so a drag is saved once, after it settles: with resizes at
    // 0, 200 and 500 ms, the first event later than 1100 ms saves the last size. Clearing the time
    // first keeps later events from saving again.
    if (resized_at && now - *resized_at > std::chrono::milliseconds(600)) {
        resized_at.reset();
        window_size::save(pending_size.first, pending_size.second);
    }
    if (bake_deadline && now >= *bake_deadline) run_after_bake();
}

namespace {

// Joins the lambdas into one overload set for `std::visit`. An event type without a branch does
// not compile, so a new `Ev` alternative needs one in `handle`.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

std::string update_display(const Json& status) {
    return "window.setUpdateStatus&&setUpdateStatus(" + lr_ui::json_safe(status) + ")";
}

}  // namespace

void App::handle(Ev event) {
    std::visit(
        Overloaded{
            [&](ev::PanelLoaded& e) {
                if (start_state != StartState::OpenPicture || e.url.find("__ui/panel.html") == std::string::npos)
                    return;
                // A freshly loaded panel knows nothing of what came before, so the state, the
                // update status and the busy display or banner are sent again from the App's
                // members.
                sync_panel_state();
                if (update_status) panel_script(update_display(*update_status));
                if (busy) {
                    panel_script(fmt::format("window.setBusy&&setBusy(true,{:.1f},{},{})", busy->percent,
                                             page::js_string(busy->step), page::js_string(busy->checklist)));
                } else if (pending_banner) {
                    // Moving out of the optional's value leaves it engaged, so it needs the reset,
                    // or the next panel load would show an empty banner. While a run is busy the
                    // banner stays pending.
                    const std::string banner = std::move(*pending_banner);
                    pending_banner.reset();
                    panel_script("window.setDoneBanner&&setDoneBanner(" + page::js_string(banner) + ")");
                    log_panel(banner);
                }
                if (pending_fits) {
                    // Taken and cleared before the start, so a second load of the panel does not
                    // begin the same conversion again.
                    Json fits = std::move(*pending_fits);
                    pending_fits.reset();
                    start_fits_convert(fits);
                }
            },
            [&](ev::CanvasLoaded& e) { canvas_loaded(e.url); },
            [&](ev::PanelIpc& e) {
                // The first argument tells `handle_ipc` which view sent the message: false for the
                // panel, true for the canvas. A true result means the window is to close.
                if (handle_ipc(false, e.body)) {
                    if (from_lightroom) services_.focus_host();
                    exit_app();
                }
            },
            [&](ev::CanvasIpc& e) {
                if (handle_ipc(true, e.body)) {
                    if (from_lightroom) services_.focus_host();
                    exit_app();
                }
            },
            [&](ev::Status& e) {
                // If run 3 starts while run 2 is still working, whatever run 2 posts afterwards
                // carries 2 and is ignored here and in the other branches that test `current`.
                if (!current(e.run)) return;
                log_panel(e.text);
                // A `Status` brings text but no percentage, so the bar is put at a fixed 35.
                set_busy_ui(true, "Plate Solving Image…", e.text, 35.0, "[]");
            },
            [&](ev::Progress& e) {
                if (!current(e.run)) return;
                const char* title = e.tool == "fits"    ? "Opening & Plate Solving FITS / XISF…"
                                    : e.tool == "noise" ? "Running Reduce Noise…"
                                                        : "Running Round Stars…";
                set_busy_ui(true, title, e.step, e.percent, e.checklist);
            },
            [&](ev::RoundDone& e) {
                if (current(e.run)) round_done(std::move(e.result));
            },
            [&](ev::NoiseDone& e) {
                if (current(e.run)) noise_done(std::move(e.result));
            },
            [&](ev::FitsDone& e) {
                if (current(e.run)) fits_done(std::move(e.result));
            },
            [&](ev::ExportDone& e) {
                if (current(e.run)) export_done(std::move(e.result));
            },
            [&](ev::Fail& e) {
                if (!current(e.run)) return;
                // The busy display is ended before the error goes to the log and the canvas, and
                // neither the round nor the noise layer is reloaded.
                set_busy_ui(false, "", "", 0.0, "[]");
                log_panel(e.text);
                sync_canvas_state(false, false, e.text);
            },
            [&](ev::Solved& e) {
                if (current(e.run)) solved(e.code);
            },
            [&](ev::CacheKey& e) {
                if (current(e.run)) cache_key = std::move(e.key);
            },
            [&](ev::Reused& e) {
                if (current(e.run)) reused();
            },
            [&](ev::ReloadAfterOnline&) { reload_after_online(); },
            [&](ev::StarDistanceResult& e) {
                canvas_script("window.__skyStarDistanceResult&&window.__skyStarDistanceResult(" + page::js_string(e.id) +
                              "," + lr_ui::json_safe_text(e.result) + ")");
            },
            [&](ev::SetupStep& e) {
                // `e.state` is placed between quotes as it stands, so it has to be a plain word; a
                // missing message becomes the literal null.
                canvas_script(fmt::format("window.setStep&&setStep({},'{}',{})", unsigned(e.step), e.state,
                                          e.message ? page::js_string(*e.message) : "null"));
            },
            [&](ev::SetupProgress& e) {
                canvas_script("window.setBar&&setBar(" + js_number(e.fraction) +
                              ");window.setStep&&setStep(2,'active'," + page::js_string(e.message) + ")");
            },
            [&](ev::Relaunch& e) {
                services_.relaunch(e.path);
                exit_app();
            },
            [&](ev::SetupFailed& e) {
                // Cleared here and in `SetupDone`, so the flag does not outlast a setup that has
                // ended either way.
                setup_running = false;
                canvas_script(fmt::format("window.setStep&&setStep({},'fail',{});window.setSetupMsg&&setSetupMsg({},true)",
                                          unsigned(e.step), page::js_string(e.message), page::js_string(e.message)));
            },
            [&](ev::SetupDone&) {
                setup_running = false;
                canvas_script("window.setReady&&setReady(" + lr_ui::json_safe(setup::status_json(job)) +
                              ");window.setSetupMsg&&setSetupMsg('Setup complete — restart Lightroom Classic to load "
                              "Loomstead.',false)");
            },
            [&](ev::BakeResult& e) { bake_result(e.text); },
            [&](ev::Saved& e) {
                if (current(e.run)) saved(e.failed, e.text);
            },
            [&](ev::UpdateInstalled& e) {
                update_installing = false;
                update_status = e.status;
                if (e.succeeded) panel_script("window.setUpdateDone&&setUpdateDone()");
                panel_script(update_display(e.status));
                panel_script("window.setUpdateMessage&&setUpdateMessage(" + page::js_string(e.message) + "," +
                             (e.succeeded ? "false" : "true") + ")");
            },
            [&](ev::UpdateStatus& e) {
                // Kept in every start state but shown only in the picture window; if its panel is
                // not loaded yet, `PanelLoaded` sends the kept status later.
                update_status = e.status;
                if (start_state == StartState::OpenPicture) panel_script(update_display(e.status));
            },
            [&](ev::UpdateMessage& e) {
                panel_script("window.setUpdateMessage&&setUpdateMessage(" + page::js_string(e.text) + ",false)");
            },
            [&](ev::OpenFile& e) {
                // Without an offer no other start is waiting for a reply, so the file is opened
                // directly.
                if (!e.offer) {
                    open_external_file(e.path);
                    return;
                }
                // Not claimed: the start stopped waiting and opened a window of its own.
                if (!e.offer->claim()) return;
                // Once claimed, the offer must be answered. The destructor does that on every way
                // out, with "not taken" if `take_offered_picture` throws.
                struct Answer {
                    platform::PictureOffer& offer;
                    bool taken = false;
                    ~Answer() { offer.answer(taken); }
                } answer{*e.offer};
                answer.taken = take_offered_picture(e.path);
            },
            [&](ev::EndFloat&) { host_.set_level(0); },
        },
        event);
}

}  // namespace brevant::lr_app
