/*
 * Runs the app's main window from its first size to the exit status. The loop comes first, then
 * the queue on its waker, the window, the shell and the App, because each of these needs one made
 * before it. Page, bar and background-thread messages are posted to the queue and reach the App
 * through Run::drain, while close requests and resizes are handled directly in their callbacks.
 * What the App's handlers answer goes through Run::finish, which quits the loop once. The queue is
 * closed before the status is returned.
 */
#include "main/window/window_mode.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "cache.hpp"
#include "lr_app.hpp"
#include "main/icon.hpp"
#include "main/loop.hpp"
#include "main/startup.hpp"
#include "page.hpp"
#include "setup.hpp"
#include "updater.hpp"

namespace brevant::window {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Carries over the corner and scale only; lr_app::centred gets the monitor's size separately, in
// logical units.
lr_app::Monitor monitor_origin(const platform::Monitor& m) { return {m.x, m.y, m.scale}; }
// Device pixels to logical units: 3000 at scale 1.5 gives 2000. A scale of zero or below counts as
// 1, so there is no division by zero.
double logical(double pixels, double scale) { return pixels / (scale > 0 ? scale : 1); }

}  // namespace

// Keeps references to the window and the dialogs, so both must outlive the shell; run declares
// them before it.
WindowShell::WindowShell(platform::WebWindow& window, platform::Dialogs& dialogs, Geometry geometry)
    : window_(window), dialogs_(dialogs), geometry_(std::move(geometry)) {}

// Works once: the flag is cleared and later calls return at the top. It is cleared before the
// resize because SizeKeeper drops each report that comes while it is set.
void WindowShell::expand() {
    if (!geometry_.expand_pending) return;
    geometry_.expand_pending = false;
    // The expansion can come before first_event's EndFloat, when the window is still floating.
    window_.set_keep_above(false);
    window_.set_min_size(geometry_.min.width, geometry_.min.height);
    window_.resize(geometry_.full.width, geometry_.full.height);
    // Centres the full size on the monitor chosen at start; when none was known, the window is not
    // moved.
    if (const auto& m = geometry_.monitor) {
        const auto at = lr_app::centred(monitor_origin(*m), logical(m->pixel_width, m->scale),
                                        logical(m->pixel_height, m->scale), geometry_.full.width, geometry_.full.height);
        window_.move(at.x, at.y);
    }
}

std::optional<fs::path> WindowShell::save_dialog(const std::string& title, const std::string& name,
                                                 const std::vector<handback::Filter>& filters) {
    std::vector<platform::FileFilter> f;
    for (const auto& x : filters) f.push_back({x.name, x.extensions});
    return dialogs_.save_file(title, name, f);
}

// Hands the debounce a whole-number size and the time of the report, from which save_due later
// tells whether resizing has stopped. Reports at the small start-up size are dropped, or that size
// would replace the one the user chose.
void SizeKeeper::resized(double width, double height, double scale, bool expand_pending, Clock::time_point now) {
    if (expand_pending) return;
    const auto whole = [&](double v) {
        const double p = layout::whole_pixels(v, scale);
        // Clamped first, as converting a double outside the target's range is undefined: a p of -3
        // becomes 0, and 5e9 becomes 4294967295.
        return std::uint32_t(std::clamp(p, 0.0, 4294967295.0));
    };
    debounce_.resized(whole(width), whole(height), now);
}

// Polled from Run::after, on ticks as well as after events, so the save happens although no
// further resize arrives.
bool SizeKeeper::save_due(Clock::time_point now) {
    const auto size = debounce_.due(now);
    if (!size) return false;
    window_size::save(size->first, size->second);
    return true;
}

// With a single monitor the pointer is not looked at, so under_pointer stays false and run sets no
// position. An empty list gives nullopt, and run then works with a fixed area.
std::optional<Placement> place(const platform::Displays& d) {
    if (d.monitors.empty()) return std::nullopt;
    if (d.pointer && d.monitors.size() >= 2) {
        std::vector<layout::MonitorInfo> infos;
        for (const auto& m : d.monitors) infos.push_back({m.x, m.y, m.pixel_width, m.pixel_height, m.scale});
        const auto at = layout::monitor_at(infos, d.pointer->first, d.pointer->second, d.monitors[d.primary].scale);
        // A pointer that matches no monitor falls through to the primary one.
        if (at) return Placement{d.monitors[*at], true};
    }
    return Placement{d.monitors[std::min(d.primary, d.monitors.size() - 1)], false};
}

namespace {

// The loop's handler state: the App, the pending window size and the end.
struct Run {
    // Shared with the raise thread and the update check, so the queue stays alive for a post made
    // after run has returned.
    Proxy proxy;
    std::unique_ptr<platform::MainLoop> loop;
    // Empty until the shell exists. drain and after use it unchecked, so the loop must not run
    // before it is set.
    std::unique_ptr<App> app;
    WindowShell* shell = nullptr;
    platform::WebWindow* window = nullptr;
    SizeKeeper sizes;
    bool exit = false;

    // Acts on the first Exit only; after may bring a second one right behind the handler that
    // ended the run.
    void finish(Next next) {
        if (next == Next::Exit && !exit) {
            exit = true;
            loop->quit();
        }
    }
    // The checks after every event, also after one that ended the run.
    void after() {
        const auto now = Clock::now();
        const Next next = app->after_event(now);
        // Comes before finish, so a size that falls due on the last pass is still written.
        sizes.save_due(now);
        finish(next);
    }
    // Takes all waiting events at once. After an Exit the rest of the batch no longer reaches the
    // App, but EndFloat and the checks are still served.
    void drain() {
        for (auto& e : proxy->take_all()) {
            // The end of the floating level is the window's own business.
            if (std::holds_alternative<ev::EndFloat>(e)) window->set_keep_above(false);
            else if (!exit) finish(app->handle(std::move(e)));
            after();
        }
    }
};

// The first event: the raise, the update status and the run's one request.
void first_event(Run& r, platform::WebWindow& window, std::span<const std::string> args, const startup::WindowPlan& plan,
                 const paths::Release& release, const Job& job, bool raise) {
    // An affinity start is raised even under autotest or during setup; the caller's own raise
    // gives way to autotest.
    if (plan.affinity || (raise && !plan.autotest)) {
        window.set_keep_above(true);
        window.present();
        // The thread only sleeps and posts, leaving the window call to drain. It is detached and
        // holds its own share of the queue, so it may outlast run.
        std::thread([proxy = r.proxy] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            proxy->post(ev::EndFloat{});
        }).detach();
    }
    updater::maybe_background_check_notify(release, [proxy = r.proxy](Json status) {
        proxy->post(ev::UpdateStatus{std::move(status)});
    });
    // The environment variable counts by being present, so even a value of 0 turns it on.
    const auto request = loop::first_request(
        job, {.setup_needed = plan.setup_needed,
              .host_request = plan.host_request,
              .setup_arg = std::ranges::find(args, std::string("--setup")) != args.end(),
              .autotest_install = std::getenv("BREVANT_AUTOTEST_INSTALL") != nullptr});
    switch (request) {
    case loop::Request::Solve:
        r.app->start_solve();
        break;
    // The three setup requests differ only in the mode that setup_mode derives from them.
    case loop::Request::SetupInstall:
    case loop::Request::SetupOffer:
    case loop::Request::SetupStart:
        r.app->show_setup(loop::setup_mode(request));
        break;
    case loop::Request::Fits:
        r.app->start_fits();
        break;
    case loop::Request::Stars:
        r.app->start_stars();
        break;
    case loop::Request::Align:
        r.app->start_align();
        break;
    }
}

}  // namespace

int run(std::span<const std::string> args, const Job& job, const paths::Release& release) {
    if (auto ok = platform::init_toolkit(); !ok) {
        std::cerr << "brevant: " << ok.error() << "\n";
        return 1;
    }
    const startup::WindowPlan plan = startup::plan_window(
        args, job, release, [&] { return setup::needed(job, release); },
        [&] { return setup::launched_by_panel(job); });
    // Detached so that opening the window does not wait for it; the version is copied because the
    // thread may outlive the release object.
    if (!setup::dev_build()) std::thread([v = release.version] { setup::retire_old_panels(v); }).detach();

    // Size and place.
    const auto placement = place(platform::displays());
    // Without a known monitor the sizes are worked out for an area of 1640 by 1160.
    double mw = 1600 + 40, mh = 1000 + 160;
    if (placement) {
        mw = logical(placement->monitor.pixel_width, placement->monitor.scale);
        mh = logical(placement->monitor.pixel_height, placement->monitor.scale);
    }
    const auto sizes = window_size::full_and_min(window_size::load(), mw, mh, 160);
    const auto start = window_size::start_sizes(sizes, plan.setup_needed);

    Run r;
    r.loop = std::make_unique<platform::MainLoop>([&r] { r.drain(); }, [&r] { r.after(); }, int(loop::kTick.count()));
    // The queue wakes the loop from any thread.
    r.proxy = std::make_shared<EventQueue<Ev>>(r.loop->waker());

    platform::WindowSpec spec;
    spec.title = plan.title;
    spec.width = start.full.width;
    spec.height = start.full.height;
    spec.min_width = start.min.width;
    spec.min_height = start.min.height;
    // Only a monitor found under the pointer gets an explicit position.
    if (placement && placement->under_pointer) {
        const auto& m = placement->monitor;
        const auto at = lr_app::centred(monitor_origin(m), mw, mh, spec.width, spec.height);
        spec.position = std::pair{at.x, at.y};
    }
    const auto icon = icon::png();
    spec.icon_png.assign(reinterpret_cast<const char*>(icon.data()), icon.size());
    spec.keep_above = !plan.setup_needed && !plan.autotest;
    spec.bar_html = plan.bar_html;
    spec.page_html = plan.splash_html;
    spec.page_start_script = page::bridge_script();
    spec.sky = [dir = job.dir](const std::string& url) {
        auto a = page::sky_response(dir, url);
        return platform::SchemeAnswer{a.status, std::move(a.headers), std::move(a.body)};
    };

    platform::WindowEvents events;
    // Posted, not handled here, so the view's callback has returned before the App acts on the
    // message.
    events.bar_message = [&r](std::string m) { r.proxy->post(ev::BarIpc{std::move(m)}); };
    events.page_message = [&r](std::string m) { r.proxy->post(ev::PageIpc{std::move(m)}); };
    events.page_loaded = [&r](std::string url) { r.proxy->post(ev::PageLoaded{std::move(url)}); };
    // Handled at once without the queue, so it makes the checks itself that drain makes after an
    // event.
    events.close_requested = [&r] {
        if (r.exit) return;
        r.finish(r.app->close_requested());
        r.after();
    };
    events.resized = [&r](double w, double h, double scale) {
        // The shell is null until run has built it, so sizes reported while the window opens are
        // skipped.
        if (r.shell) r.sizes.resized(w, h, scale, r.shell->expand_pending(), Clock::now());
    };

    // Asked to end (a SIGTERM from the host or the system): as a close. The
    // handler is in place before the host can see a heartbeat, so a host that
    // ends the app as soon as it is alive is answered, not left without a word.
    // The loop delivers the signal, and it first runs once the app is made.
    r.loop->on_termination([&r, close = events.close_requested] {
        if (r.app) close();
    });
    if (plan.host_request) startup::start_heartbeat(job);
    // The events are moved away here; the termination handler above holds its own copy of the
    // close function.
    auto window = platform::open_window(spec, std::move(events));
    auto dialogs = platform::native_dialogs(window.get());
    // An expansion is pending only when no setup is needed. With setup, expand returns at once and
    // sizes count from the start.
    WindowShell shell(*window, *dialogs,
                      {sizes.full, sizes.min, placement ? std::optional(placement->monitor) : std::nullopt,
                       !plan.setup_needed});
    r.shell = &shell;
    r.window = window.get();
    App::Flags flags{.host_request = plan.host_request,
                     .affinity = plan.affinity,
                     .setup_needed = plan.setup_needed,
                     .autotest = plan.autotest};
    r.app = std::make_unique<App>(r.proxy, job, release, shell, flags);
    if (plan.catalog_hint) r.app->set_catalog_hint(std::filesystem::path(*plan.catalog_hint));

    first_event(r, *window, args, plan, release, job, !plan.setup_needed);
    r.after();
    // The first request or its checks may already have ended the run, and that quit came before
    // the loop was running, so the loop is not entered then.
    if (!r.exit) r.loop->run();

    // Later posts are refused; a cache store under way may finish.
    r.proxy->close();
    cache::wait_for_stores(std::chrono::milliseconds(2000));
    return 0;
}

}  // namespace brevant::window
