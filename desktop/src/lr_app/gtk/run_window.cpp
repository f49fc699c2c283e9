// The Lightroom window on this system: the two-pane GTK window with its
// panel and canvas views, the App behind it and the main loop that hands the
// App its events until it asks to end.
#include <algorithm>
#include <chrono>
#include <iostream>

#include "cache.hpp"
#include "lr_app/app.hpp"
#include "lr_app/gtk/host.hpp"
#include "lr_app/handback.hpp"
#include "lr_app/window.hpp"
#include "main/icon.hpp"
#include "main/window/window_mode.hpp"
#include "page.hpp"
#include "platform.hpp"
#include "platform/window.hpp"
#include "window_size.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;

GtkHost::GtkHost(platform::TwoPaneWindow& window) : window_(window) {}

// The origin keeps the monitor's own values together with the scale, while the size is turned into
// logical units: 3840 × 2160 pixels at scale 2 give 1920 × 1080. A scale of zero or less counts as
// 1.
std::optional<Host::Screen> GtkHost::current_screen() const {
    const auto m = window_.monitor();
    if (!m) return std::nullopt;
    const double s = m->scale > 0 ? m->scale : 1.0;
    return Screen{{m->x, m->y, s}, m->pixel_width / s, m->pixel_height / s};
}

void GtkHost::place_views(const Rect& panel, const Rect& canvas) {
    const double p[4] = {panel.x, panel.y, panel.width, panel.height};
    const double c[4] = {canvas.x, canvas.y, canvas.width, canvas.height};
    window_.place(p, c);
}

std::vector<fs::path> GtkHost::open_files(const std::string& title, const DialogFilter& filter) {
    if (dialogs_) return dialogs_->open_files(title, filter);
    return platform::open_files(title, {filter.name, filter.extensions});
}

std::optional<fs::path> GtkHost::open_file(const std::string& title, const DialogFilter& filter) {
    if (dialogs_) return dialogs_->open_file(title, filter);
    return platform::native_dialogs(nullptr)->open_picture(title, filter.extensions);
}

std::optional<fs::path> GtkHost::choose_folder(const std::string& title) {
    if (dialogs_) return dialogs_->choose_folder(title);
    return platform::native_dialogs(nullptr)->select_folder(title);
}

std::optional<fs::path> GtkHost::save_file(const std::string& title, const std::string& name,
                                           const std::vector<DialogFilter>& filters, const SaveRefusal& refuse) {
    if (dialogs_) return dialogs_->save_file(title, name, filters, refuse);
    std::vector<platform::FileFilter> f;
    for (const auto& x : filters) f.push_back({x.name, x.extensions});
    return platform::native_dialogs(nullptr)->save_file_refusing(title, name, f, refuse);
}

bool GtkHost::ask(const Question& q) {
    if (dialogs_) return dialogs_->ask(q);
    return window_.ask({q.title, q.text, q.detail, q.yes, q.no});
}

namespace {

double logical(double pixels, double scale) { return pixels / (scale > 0 ? scale : 1); }

}  // namespace

// Builds the parts in the order they need each other: the loop gives the queue its waker, the
// window's callbacks hold the queue and the shared state, the host wraps the window, and the App
// takes them all. The window exists before the App, so callbacks that reach for the App directly
// must first check that it is there.
WindowRun::WindowRun(const paths::Release& release, WindowStart start) {
    const bool two_pane = start.state == StartState::OpenPicture;
    const auto placement = window::place(platform::displays());
    // Used when no display is reported: a monitor of 1740 × 1140 logical units.
    double mw = 1600 + 140, mh = 1000 + 140;
    if (placement) {
        mw = logical(placement->monitor.pixel_width, placement->monitor.scale);
        mh = logical(placement->monitor.pixel_height, placement->monitor.scale);
    }
    const auto sizes = window_size::full_and_min(window_size::load(), mw, mh, 140.0);
    // The stored minimum is capped, never raised: a minimum of 900 × 500 becomes 720 × 500.
    const window_size::Size min{std::min(sizes.min.width, 720.0), std::min(sizes.min.height, 520.0)};

    loop_ = std::make_unique<platform::MainLoop>([this] { drain(); }, [this] { after(); }, 250);
    proxy_ = std::make_shared<EventQueue<Ev>>(loop_->waker());
    ui_ = std::make_shared<UiShared>(start.job.dir, icon::png());

    platform::TwoPaneSpec spec;
    spec.title = "Loomstead " + release.version + " · b" + release.build;
    spec.width = sizes.full.width;
    spec.height = sizes.full.height;
    spec.min_width = min.width;
    spec.min_height = min.height;
    // Without a monitor under the pointer no position is asked for, and the move after opening is
    // skipped too.
    if (placement && placement->under_pointer) {
        const auto& m = placement->monitor;
        const auto at = centred({m.x, m.y, m.scale}, mw, mh, spec.width, spec.height);
        spec.position = std::pair{at.x, at.y};
    }
    const auto icon = icon::png();
    spec.icon_png.assign(reinterpret_cast<const char*>(icon.data()), icon.size());
    const std::string label = release.version + " · b" + release.build;
    const std::string sub = release.version + " (build " + release.build + ")";
    spec.panel = {14 / 255.0, 17 / 255.0, 24 / 255.0, page::splash_html_sub(label, sub, "Loading tools…"), {}};
    spec.canvas = {7 / 255.0, 9 / 255.0, 14 / 255.0, page::splash_html_sub(label, sub, "Starting…"),
                   {page::bridge_script()}};
    // There is no window yet to ask for its scale, so the first layout is worked out at 1. The
    // panel has a width from the start only when a picture is being opened.
    const auto r = bounds(spec.width, spec.height, 1.0, two_pane, false);
    const double pr[4] = {r.panel.x, r.panel.y, r.panel.width, r.panel.height};
    const double cr[4] = {r.canvas.x, r.canvas.y, r.canvas.width, r.canvas.height};
    std::copy(pr, pr + 4, spec.panel_rect);
    std::copy(cr, cr + 4, spec.canvas_rect);
    // Holds its own share of the state instead of this, so answering a request does not depend on
    // the App being built.
    spec.sky = [ui = ui_](const std::string& url) {
        auto a = serve_ui_or_job(url, *ui);
        return platform::SchemeAnswer{a.status, std::move(a.headers), std::move(a.body)};
    };

    platform::TwoPaneEvents events;
    // Messages and page loads are only queued here; drain hands them to the App later, in the
    // order they were taken.
    events.panel_message = [p = proxy_](std::string m) { p->post(ev::PanelIpc{std::move(m)}); };
    events.canvas_message = [p = proxy_](std::string m) { p->post(ev::CanvasIpc{std::move(m)}); };
    events.panel_loaded = [p = proxy_](std::string u) { p->post(ev::PanelLoaded{std::move(u)}); };
    events.canvas_loaded = [p = proxy_](std::string u) { p->post(ev::CanvasLoaded{std::move(u)}); };
    // Closing goes straight to the App and not through the queue, so after must be called here to
    // notice an exit it asked for. Repeated requests are ignored once an exit is under way.
    events.close_requested = [this] {
        if (!app_ || app_->exit_requested()) return;
        app_->close_requested();
        after();
    };
    events.resized = [this](double w, double h, double scale) {
        if (app_) app_->resized(w, h, scale, Clock::now());
    };
    // A termination request takes the same path as closing the window. The function is copied here
    // because the events are moved away on the next line.
    loop_->on_termination([close = events.close_requested] { close(); });
    window_ = platform::open_two_pane_window(spec, std::move(events));
    if (spec.position) window_->move(spec.position->first, spec.position->second);
    host_ = std::make_unique<GtkHost>(*window_);
    // The start is moved only here, as its state and job folder are read further up.
    app_ = std::make_unique<App>(proxy_, release, std::move(start), *host_, ui_, sizes.full, min);
}

// run closes the queue itself; this also covers a window whose loop was driven by hand.
WindowRun::~WindowRun() { proxy_->close(); }

// Takes the whole queue at once. When one event makes the App ask to exit, the remaining ones are
// still taken but dropped unhandled.
void WindowRun::drain() {
    for (auto& e : proxy_->take_all()) {
        if (!app_->exit_requested()) app_->handle(std::move(e));
        after();
    }
}

// Follows every event and the loop's own checks. quit_ makes sure the loop is told to quit once,
// however often this runs after the exit was asked for.
void WindowRun::after() {
    if (!app_) return;
    app_->after_event(Clock::now());
    if (app_->exit_requested() && !quit_) {
        quit_ = true;
        loop_->quit();
    }
}

int WindowRun::run() {
    // Pictures started on their own while this window runs are offered here,
    // unless the window serves a job (the plug-in's, an Edit In copy's): such
    // a window never takes another picture, and does not listen.
    std::unique_ptr<platform::OpenFilesListener> listener;
    if (app_->takes_pictures())
        listener = platform::listen_for_open_files([p = proxy_](std::shared_ptr<platform::PictureOffer> offer) {
            // The path is read before the offer is moved into the event. The result of post goes
            // back to the listener, so it learns whether the queue took the picture.
            fs::path file = offer->file();
            return p->post(ev::OpenFile{std::move(file), std::move(offer)});
        });
    app_->first_event();
    after();
    // The first event may already have asked to exit, and then the loop is not entered. Afterwards
    // the order matters: the listener stops before the queue it posts to is closed, and pending
    // cache stores get up to two seconds before the App finishes.
    if (!quit_) loop_->run();
    listener.reset();
    proxy_->close();
    cache::wait_for_stores(std::chrono::milliseconds(2000));
    app_->finish();
    return 0;
}

// Returns 1 when the toolkit cannot start, with no window built; otherwise the status of the run.
int run_window(const paths::Release& release, WindowStart start) {
    if (auto ok = platform::init_toolkit(); !ok) {
        // Lightroom waits for apply.json: it hears why no window came.
        if (start.job_named && !start.job.has("apply.json"))
            write_lr_apply_err(start.job.dir, "window: " + ok.error(), std::nullopt);
        std::cerr << "brevant: window: " << ok.error() << "\n";
        std::error_code ec;
        // The folder is removed only when this run owns it, and only after the error was written,
        // so a folder that belongs to someone else keeps its apply.json.
        if (start.job_owned) fs::remove_all(start.job.dir, ec);
        return 1;
    }
    WindowRun run(release, std::move(start));
    return run.run();
}

}  // namespace brevant::lr_app
