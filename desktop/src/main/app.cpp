/*
 * Runs the window: handle passes each posted event to its method, and after_event does what is due
 * by the clock. Long work goes to threads that receive copies of the job and the proxy and answer
 * with events. A solve goes from start_solve through the solved or reused event to finish_solve
 * and show_report; apply and save then ask the page for its overlay through bake, and
 * run_after_bake delivers it. splash_with and show_report keep the flags that tell which page is
 * on screen. On closing, end_runs stops the runs before scratch files are removed.
 */
#include "main/app.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cache.hpp"
#include "job_threads.hpp"
#include "main/annotate.hpp"
#include "main/messages.hpp"
#include "page.hpp"
#include "platform.hpp"
#include "setup.hpp"
#include "solve_flow.hpp"
#include "stars.hpp"
#include "tasks.hpp"
#include "text.hpp"
#include "updater.hpp"

namespace brevant {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The job threads' reports as this loop's events.
job_threads::Sink sink_to(const Proxy& proxy) {
    // Each callback owns a copy of the proxy, because the job threads call it after this function
    // has returned.
    job_threads::Sink s;
    s.reload_after_online = [proxy] { proxy->post(ev::ReloadAfterOnline{}); };
    s.star_distance = [proxy](std::string id, std::string result) {
        proxy->post(ev::StarDistanceResult{std::move(id), std::move(result)});
    };
    s.saved = [proxy](bool failed, std::string text) { proxy->post(ev::Saved{failed, std::move(text)}); };
    return s;
}

constexpr const char* kAppName = "Loomstead";
// The longest a closing window waits for solutions still being written to the cache.
constexpr auto kStoreWait = std::chrono::milliseconds(2000);
// Given in full to each wait on closing, for child processes and for runs, so the two can add up.
constexpr auto kRunWait = std::chrono::milliseconds(5000);

// Inside a script string "<\/script>" means the same as "</script>", but the HTML parser no longer
// sees an end tag.
std::string escape_script_end(std::string s) {
    std::size_t at = 0;
    while ((at = s.find("</script>", at)) != std::string::npos) {
        s.replace(at, 9, "<\\/script>");
        // The replacement is 10 characters long, one more than the 9 it replaces, so the search
        // goes on right behind it.
        at += 10;
    }
    return s;
}

}  // namespace

App::App(Proxy proxy, Job job, paths::Release release, Shell& shell, Flags flags)
    : proxy_(std::move(proxy)), job_(std::move(job)), release_(std::move(release)), shell_(shell), flags_(flags) {}

std::string App::release_label() const { return release_.version + " · b" + release_.build; }

// --- Shared by every flow ---

void App::status(const std::string& text) { shell_.eval_bar("setStatus(" + page::js_string(text) + ")"); }

void App::progress_status(const std::string& text) {
    status(text);
    // While a flow's splash is on screen, its message follows the stage too.
    if (!preview_ && !setup_shown_ && !ready_page_)
        shell_.eval_page("window.setMessage&&setMessage(" + page::js_string(text) + ")");
}

// fmt writes a bool as true or false, which is also valid script.
void App::buttons(bool apply, bool save) { shell_.eval_bar(fmt::format("setButtons({},{})", apply, save)); }

void App::titled(const std::string& name) {
    const std::string title = name.empty() ? std::string(kAppName) : fmt::format("{}: {}", kAppName, name);
    shell_.set_title(title);
    shell_.eval_bar("setTitle(" + page::js_string(title) + ")");
}

std::string App::release_line() const { return fmt::format("{} (build {})", release_.version, release_.build); }

void App::splash(const std::string& message) { splash_with(std::nullopt, message); }

// Loading the splash replaces whatever page was there, so each flag for another page is cleared
// here. A flag left set would send later scripts and bakes to a page that is gone.
void App::splash_with(const std::optional<std::string>& sub_line, const std::string& message) {
    preview_ = false;
    preview_loading_ = false;
    setup_shown_ = false;
    ready_page_ = false;
    // Help is offered only with the report page; page_loaded turns it on again.
    shell_.eval_bar("setHelp(false)");
    shell_.load_page_html(page::splash_html_sub(release_line(), sub_line, message));
}

void App::fail(const std::string& message) {
    // A host waiting on the request hears why it failed.
    handback::write_tool_error(job_, message);
    // Marks the answer as given, so that a close after this leaves it alone.
    final_.written();
    buttons(false, false);
    status(message);
    splash(message);
}

// --- The annotate request ---

void App::start_solve() {
    // A time series request takes over the whole start; the steps below are for a single picture.
    if (start_time_series()) return;
    titled("Annotations");
    status("Solving…");
    if (!job_.has("input.tif")) {
        status(annotate::kNoImageStatus);
        splash(annotate::kNoImageSplash);
        return;
    }
    // Done before the thread starts, so that no file of the new solve can be deleted.
    job_.clear_outputs(annotate::outputs_to_clear());
    // The thread gets copies and never `this`, so it does not depend on the App staying alive.
    std::thread([job = job_, proxy = proxy_] { run_annotate_solve(job, annotate::events_to(proxy)); }).detach();
}

void App::finish_solve() {
    // The folder decides what is shown; the solver's exit code plays no part here.
    const auto v = annotate::finish_view(job_);
    switch (v.kind) {
    case annotate::FinishView::Kind::Report:
        show_report();
        buttons(true, true);
        status(v.status);
        break;
    case annotate::FinishView::Kind::OverlayOnly:
        buttons(true, true);
        // The splash text can be read without a test: finish_view sets it for both kinds that use
        // it, and leaves it empty only for a report.
        splash(*v.splash);
        status(v.status);
        break;
    case annotate::FinishView::Kind::NotSolved:
        // Only an unsolved picture is answered here. In the other two cases the answer waits until
        // the user presses Apply.
        handback::write_tool_error(job_, v.status);
        final_.written();
        buttons(false, false);
        status(v.status);
        splash(*v.splash);
        break;
    }
}

// The outcome is shown whatever the code is, but only code 0 lets the solution into the cache and
// starts the online search.
void App::solved(int code) {
    finish_solve();
    if (code != 0) return;
    // Stored before any online search, so the solve is kept even if that search never ends;
    // reload_after_online stores again with its results.
    keep_solution();
    if (job_.any_online_enabled()) solved_online();
}

void App::reused() {
    finish_solve();
    // Replaces the status finish_solve has just set.
    status(annotate::reused_status(job_));
    // A cached set that already has field-online.json needs no new search.
    if (job_.any_online_enabled() && !job_.has("field-online.json")) solved_online();
}

void App::solved_online() {
    // The page may still be loading and miss the call below; page_loaded reads this flag and
    // repeats the call.
    online_search_ = true;
    shell_.eval_page("window.__skyOnlineSearching && window.__skyOnlineSearching()");
    status("Searching ticked ★ catalogues…");
    job_threads::start_field_catalog(job_, false, sink_to(proxy_));
}

void App::reload_after_online() {
    // Cleared first, so that a page loaded from here on is not told that a search is running.
    online_search_ = false;
    // The fetch is relative to the report page. A page without the handler skips it, and a failed
    // fetch is ignored.
    shell_.eval_page(
        "window.__skyOnlineResult && fetch('field-online.json').then(function(r){return r.json();})"
        ".then(window.__skyOnlineResult).catch(function(){});");
    keep_solution();
    // An open report gets the new data by script and is not reloaded, because saved edits are put
    // back only on the first load.
    if (preview_) {
        shell_.eval_page(page::field_catalog_js(job_.dir));
        shell_.eval_page(page::online_stars_js(job_.dir));
    } else if (job_.has("preview.html")) {
        show_report();
    }
    if (preview_ || job_.has("overlay.png")) {
        buttons(true, true);
    } else {
        // With neither report nor overlay there is nothing to apply, but Save stays on while the
        // input picture exists.
        buttons(false, job_.has("input.tif"));
    }
    // A search that reached no catalogue says so, not that they were updated.
    if (const auto why = job_.online_search_failure()) {
        status(Job::lock_line(job_.dir).value_or("Solved.") + "  ★ " + *why);
        return;
    }
    status(Job::lock_line(job_.dir).value_or("Solved.") + "  ★ catalogues updated.");
    // Overwrites the line above when there are counts to show.
    if (preview_) counts_status();
}

void App::counts_status() {
    const auto counts = job_.online_counts_line();
    if (!counts) return;
    status(Job::lock_line(job_.dir).value_or("Solved") + "  ★ " + *counts);
}

// Without a cache key there is nowhere to file the solution. The copying runs on its own thread,
// and end_runs gives it a limited time to finish.
void App::keep_solution() {
    if (!cache_key_) return;
    std::thread([job = job_, key = *cache_key_] { cache::store(job.dir, key); }).detach();
}

void App::show_report() {
    shell_.expand();
    titled("Annotations");
    preview_ = true;
    // Stays true until page_loaded; a bake asked for in between is held back.
    preview_loading_ = true;
    setup_shown_ = false;
    shell_.load_page_url("sky://localhost/preview.html");
}

void App::page_loaded(const std::string& url) {
    // Drops load events of other pages, such as a splash whose event arrives after the report was
    // requested.
    if (!preview_ || url.find("preview.html") == std::string::npos) return;
    preview_loading_ = false;
    const std::string label = release_label();
    const auto scripts = page::preview_scripts(job_, label);
    for (const auto& s : scripts) shell_.eval_page(s);
    const std::string stars = page::online_stars_js(job_.dir);
    shell_.eval_page(stars);
    // Once per window: after a later reload, the edits saved in the cache are not put in again.
    if (!edits_restored_) {
        edits_restored_ = true;
        if (cache_key_) {
            // The stored edits go into the call as they are, as a script value and not as a quoted
            // string.
            if (auto e = cache::edits(*cache_key_))
                shell_.eval_page("window.__skyRestoreEdits && window.__skyRestoreEdits(" + *e + ")");
        }
    }
    if (online_search_) shell_.eval_page("window.__skyOnlineSearching && window.__skyOnlineSearching()");
    // Sent after the scripts above, so the element is still there while they run; a page without
    // it is left as it is.
    shell_.eval_page("(function(){var s=document.getElementById('skyHide');if(s)s.remove();})();");
    shell_.eval_bar("setHelp(true)");
    // With this variable set, the page and its scripts are also written out as one file,
    // page-test.html. The scripts are embedded as text there, hence the escaping of their end
    // tags.
    if (std::getenv("BREVANT_DUMP_PAGE")) {
        std::string dump = job::read_text(job_.file("preview.html")).value_or("");
        dump += "<script>" + page::bridge_script("console.log('host', JSON.stringify(m).slice(0, 300))") + "</script>";
        for (const auto& s : page::preview_scripts(job_, label)) dump += "<script>" + escape_script_end(s) + "</script>";
        dump += "<script>" + escape_script_end(page::online_stars_js(job_.dir)) + "</script>";
        job::write_direct(job_.file("page-test.html"), dump);
    }
    counts_status();
    // A bake requested while the page was loading runs now that the page can answer.
    if (waiting_bake_) {
        bake_page(*waiting_bake_);
        waiting_bake_.reset();
    }
    // The promise stays in frame_bake_ until the answer comes back as an event; frame_bake_result
    // fulfils it.
    if (frame_bake_) {
        shell_.eval_page_with_result(handback::bake_script(false), [proxy = proxy_](std::string result) {
            proxy->post(ev::FrameBakeResult{std::move(result)});
        });
    }
    // Sets the time at which after_event starts the bake, 6 seconds from now. Each further load of
    // the report sets it anew.
    if (const char* at = std::getenv("BREVANT_AUTOTEST"); at && text::is_utf8(at))
        autotest_ = std::pair{Clock::now() + std::chrono::seconds(6), std::string(at)};
}

// --- Messages ---

Next App::bar_ipc(const std::string& text) {
    const auto cmd = messages::bar_command(text);
    if (!cmd) return Next::Stay;
    if (*cmd == "apply") {
        // Apply goes off at once, so it can't be pressed twice during one bake. Save stays on if
        // there is a picture.
        buttons(false, job_.has("input.tif"));
        // No target means the layer goes to the host; a path means a save.
        bake(std::nullopt);
    } else if (*cmd == "save") {
        present_save_as("jpeg");
    } else if (*cmd == "help") {
        shell_.eval_page("window.__skyHelp && window.__skyHelp()");
    } else if (*cmd == "cancel") {
        // The one bar command that can end the loop, so its result is passed on.
        return close_requested();
    } else if (*cmd == "update") {
        start_update_install();
    }
    return Next::Stay;
}

void App::show_update_button() {
    // The object test has to come first, since value() throws on any other JSON type. An update
    // already installed is not offered again.
    const bool offered = update_status_ && update_status_->is_object() &&
                         update_status_->value("update_available", false) == true && !update_done_;
    shell_.eval_bar(fmt::format("window.setUpdate&&setUpdate({},{})", offered, update_installing_));
}

void App::start_update_install() {
    // One install at a time, and none after a successful one.
    if (update_installing_ || update_done_) return;
    update_installing_ = true;
    show_update_button();
    std::thread([proxy = proxy_, running = release_] {
        auto r = updater::install_update(running, [&](const std::string& text, double) { proxy->post(ev::Status{text}); });
        // Fetched after the attempt, whichever way it ended, because both outcomes carry the
        // status to the window.
        Json status = updater::sync_cached_status(running);
        if (r) proxy->post(ev::UpdateInstalled{std::move(*r), std::move(status), true});
        else proxy->post(ev::UpdateInstalled{std::move(r.error()), std::move(status), false});
    }).detach();
}

void App::update_installed(const ev::UpdateInstalled& e) {
    update_installing_ = false;
    update_status_ = e.status;
    // After a failure this stays false, so the button can offer the update again.
    if (e.succeeded) update_done_ = true;
    status(e.message);
    show_update_button();
}

Next App::page_ipc(const std::string& text) {
    // Which page is showing decides how the text is read: as a setup command, as a report message
    // or as nothing to act on.
    auto m = messages::page_message(text, setup_shown_, preview_);
    using K = messages::PageMessage::Kind;
    if (m.kind == K::Setup) return setup_command(m.command, m.value);
    if (m.kind != K::Page) return Next::Stay;
    const Json& msg = m.value;
    const std::string& cmd = m.command;
    if (cmd == "saveAs") {
        present_save_as(messages::save_format(msg));
    } else if (cmd == "catalogUI") {
        job_.save_catalog_ui(msg);
    } else if (cmd == "skyTemplate") {
        Job::save_sky_template(msg);
    } else if (cmd == "online") {
        const auto it = msg.find("online");
        if (it == msg.end() || !it->is_object()) return Next::Stay;
        const auto a = msg.find("auto");
        // Only a JSON true counts; "true" as text or a 1 does not.
        const bool automatic = a != msg.end() && a->is_boolean() && a->get<bool>();
        const bool any = job_.save_online(*it, automatic);
        online_search_ = any;
        status(any ? "Searching ticked ★ catalogues…" : "Internal catalogs only.");
        // With nothing ticked the run still takes place, limited to the internal catalogues.
        job_threads::start_field_catalog(job_, !any, sink_to(proxy_));
    } else if (cmd == "starLookup") {
        if (auto s = messages::star_lookup(msg)) job_threads::start_star_lookup(s->id, s->ra, s->dec, sink_to(proxy_));
    } else if (cmd == "overlayPng") {
        // The overlay is written before run_after_bake below, which hands over or saves what is on
        // disk.
        messages::write_overlay_message(job_, msg, tasks::qy_perf_host_io());
        // Edits are filed under the picture's key, where page_loaded finds them the next time the
        // same picture is opened.
        if (const auto e = msg.find("edits"); e != msg.end() && e->is_object() && cache_key_)
            cache::save_edits(*cache_key_, *e);
        return run_after_bake();
    } else if (cmd == "guide") {
        const auto which = msg.find("which");
        // Anything but "install", including a missing value, opens the user guide.
        const bool install = which != msg.end() && which->is_string() && *which == "install";
        const auto guide = paths::resource(install ? "Loomstead_Photoshop_Installation_Guide.html"
                                                   : "Loomstead_Photoshop_User_Guide.html");
        if (!guide) {
            status("The guide is not in this copy of Loomstead. It is in the download folder, beside README-FIRST.");
        } else if (setup::open_with_system(*guide)) {
            status("The guide opens in your web browser.");
        } else {
            status("Could not open the guide. It is here: " + guide->string());
        }
    }
    return Next::Stay;
}

// --- The hand-back ---

void App::bake(std::optional<fs::path> target) {
    // Notes the target and the starting time as the pending hand-back; after_event uses the time
    // to notice a page that doesn't answer.
    const std::string script = handback_.bake(std::move(target), Clock::now());
    status("Baking the annotation layer…");
    // A page still loading could not run the script, so it waits for page_loaded.
    if (preview_ && preview_loading_) waiting_bake_ = script;
    else bake_page(script);
}

// The answer comes in a callback and is posted as an event, so that bake_result runs in the loop
// like every other handler.
void App::bake_page(const std::string& script) {
    shell_.eval_page_with_result(script, [proxy = proxy_](std::string result) {
        proxy->post(ev::BakeResult{std::move(result)});
    });
}

void App::frame_bake(std::shared_ptr<std::promise<std::string>> done) {
    // An earlier frame still waiting hears that it was left.
    if (frame_bake_) frame_bake_->set_value("another frame came first");
    frame_bake_ = std::move(done);
    // Loads the page afresh; the drawing is requested from page_loaded, once the new report is
    // there.
    show_report();
}

void App::frame_bake_result(const std::string& answer) {
    // An answer that arrives after the promise was settled, for example by stop_series, is
    // dropped.
    if (!frame_bake_) return;
    const auto done = std::move(frame_bake_);
    frame_bake_.reset();
    const std::string value = handback::answer_value(answer);
    if (handback::classify_answer(value) != handback::Answer::DataUrl) {
        done->set_value("the report page drew no annotation");
        return;
    }
    const auto written = tasks::write_overlay_png(job_.dir, value);
    // An empty string tells the waiting side that it worked; any other text is the error.
    done->set_value(written ? std::string() : written.error());
}

void App::bake_result(const std::string& answer) {
    const std::string value = handback::answer_value(answer);
    switch (handback::classify_answer(value)) {
    case handback::Answer::Missing:
        // No drawing came from the page, so the hand-back goes on with the overlay already in the
        // folder.
        run_after_bake();
        break;
    case handback::Answer::DataUrl:
        (void)tasks::write_overlay_png(job_.dir, value);
        run_after_bake();
        break;
    case handback::Answer::Wait:
        // The page will send its overlay later as an overlayPng message. If it doesn't, the time
        // limit in after_event ends the wait.
        break;
    }
}

Next App::run_after_bake() {
    // A script still held back is dropped, so a page that finishes loading later does not bake a
    // second time.
    waiting_bake_.reset();
    // The page's answer, its overlayPng message and the time limit can all lead here. take empties
    // the pending entry, so the first one acts and the others find nothing.
    const auto pending = handback_.take();
    if (!pending) return Next::Stay;
    if (pending->apply()) {
        const bool ok = handback::write_apply_answer(job_);
        final_.written();
        if (!ok) {
            status(handback::kNoLayerError);
            // Quit is posted instead of returning Exit, so the loop ends through its handler,
            // which calls end_runs.
            proxy_->post(ev::Quit{});
            return Next::Stay;
        }
        status("Sending the annotation layer to Photoshop…");
        if (handback::is_filter_job(job_)) {
            std::thread([job = job_, proxy = proxy_] {
                // Sleeps on a thread of its own, so the window stays responsive; the thread then
                // posts Quit itself.
                std::this_thread::sleep_for(std::chrono::milliseconds(1600));
                if (job.has("overlay.png")) {
                    const auto script = handback::placement_script(job, paths::resource("place_overlay.jsx"));
                    if (!script) {
                        setup::log_setup("place_overlay.jsx is not among the app's resources; the layer was not placed.");
                    } else {
                        setup::log_setup("Placing the layer in Photoshop is not supported on this system.");
                    }
                }
                proxy->post(ev::Quit{});
            }).detach();
        } else {
            proxy_->post(ev::Quit{});
        }
        return Next::Stay;
    }
    // A pending hand-back that is not an apply has a save target.
    const fs::path target = *pending->save_target;
    const std::string name = text::utf8_lossy(target.filename().string());
    status("Saving " + name + "…");
    job_threads::start_save_as(job_, target, name, sink_to(proxy_));
    return Next::Stay;
}

void App::present_save_as(const std::string& format) {
    if (!job_.has("input.tif")) {
        status("Nothing to save yet. Solve first.");
        return;
    }
    const auto filters = handback::save_filters(format);
    auto chosen = shell_.save_dialog("Save as", "Loomstead-annotated", filters);
    // A cancelled dialog changes nothing.
    if (!chosen) return;
    // The extension is added before the checks, so that they judge the name that will really be
    // written.
    const fs::path target = handback::with_default_extension(*chosen, filters);
    if (const auto why = handback::unsavable_reason(target)) {
        status(*why);
        return;
    }
    // The picture is made from these: a save never writes over them.
    for (const char* name : {"input.tif", "overlay.png"})
        if (job::same_file(target, job_.file(name))) {
            status(fmt::format("Not saved: {} is a file this picture is made from. Choose another name.",
                               text::utf8_lossy(target.native())));
            return;
        }
    // Saving bakes first too, so the file gets the labels as they stand on the page now.
    bake(target);
}

Next App::close_requested() {
    if (series_end_) {
        // The lock ends with this block, before end_runs joins the series thread; a join under the
        // lock could wait forever for a thread that wants the same mutex.
        std::lock_guard lock(series_end_->mutex);
        series_end_->ended = true;
    }
    final_.on_close(job_);
    end_runs();
    return Next::Exit;
}

// After end_runs the series thread is already joined and this returns at once. It matters when the
// App goes away without that call, as the thread must be joined before the member is destroyed.
App::~App() {
    if (!series_.joinable()) return;
    stop_series();
    // Comes before the join, since the thread may be waiting for a child process to end.
    platform::end_children(kRunWait);
    series_.join();
    platform::allow_children();
}

void App::stop_series() {
    if (series_stop_) series_stop_->store(true);
    // Someone may be blocked on this promise. Without a value they would wait on, and a join of
    // that thread would never return.
    if (frame_bake_) {
        frame_bake_->set_value("the window closed");
        frame_bake_.reset();
    }
}

void App::end_runs() {
    // Asked first, so that a step whose child is ended does not go on to the next.
    stop_series();
    stars::terminate_active_children();
    // Every child a run of the window started has ended before anything is
    // cleared: a script still writing into a work folder would leave it.
    platform::end_children(kRunWait);
    if (series_.joinable()) series_.join();
    // A Round Stars run stops its script and clears its work files first.
    stars::wait_for_runs(kRunWait);
    // Comes after the waits above, so that no run is still writing into the folders being removed.
    job::remove_scratch();
    cache::wait_for_stores(kStoreWait);
    // Only a run started after this (none in the app that closes) has children again.
    platform::allow_children();
}

// --- The tool results ---

void App::align_done(std::variant<Json, std::string> outcome) {
    std::string message;
    // The variant holds text for an error and JSON for a result; exactly one of the two is written
    // as the host's answer.
    if (const auto* error = std::get_if<std::string>(&outcome)) {
        handback::write_tool_error(job_, *error);
        buttons(false, false);
        message = *error;
    } else {
        const Json& result = std::get<Json>(outcome);
        handback::write_tool_result(job_, result);
        message = handback::closing_message(result);
    }
    // The host's answer is final: a close during the message leaves it alone.
    final_.written();
    status(message);
    splash(message);
    // Without a delay the app quits at once. Otherwise the wait is on a separate thread, so the
    // loop can go on showing the message.
    const auto delay = handback::tool_quit_delay(flags_.affinity);
    if (!delay) {
        proxy_->post(ev::Quit{});
        return;
    }
    std::thread([proxy = proxy_, d = *delay] {
        std::this_thread::sleep_for(d);
        proxy->post(ev::Quit{});
    }).detach();
}

// --- Events ---

Next App::handle(Ev event) {
    // The event is visited by mutable reference, so handlers can move promises and results out of
    // it. Most branches fall through to Stay; only those that return a value can end the loop.
    return std::visit(
        [&](auto& e) -> Next {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::PageLoaded>) page_loaded(e.url);
            else if constexpr (std::is_same_v<E, ev::PageIpc>) return page_ipc(e.message);
            else if constexpr (std::is_same_v<E, ev::BarIpc>) return bar_ipc(e.message);
            else if constexpr (std::is_same_v<E, ev::Status>) progress_status(e.text);
            else if constexpr (std::is_same_v<E, ev::Splash>) splash(e.text);
            else if constexpr (std::is_same_v<E, ev::Gauge>) shell_.eval_page(loop::gauge_script(e.percent, e.text, e.checklist));
            else if constexpr (std::is_same_v<E, ev::Fail>) fail(e.text);
            else if constexpr (std::is_same_v<E, ev::Solved>) solved(e.code);
            else if constexpr (std::is_same_v<E, ev::CacheKey>) cache_key_ = e.key;
            else if constexpr (std::is_same_v<E, ev::Reused>) reused();
            else if constexpr (std::is_same_v<E, ev::ReloadAfterOnline>) reload_after_online();
            else if constexpr (std::is_same_v<E, ev::StarDistanceResult>) shell_.eval_page(loop::star_distance_script(e.id, e.result));
            else if constexpr (std::is_same_v<E, ev::BakeResult>) bake_result(e.answer);
            else if constexpr (std::is_same_v<E, ev::FrameBake>) frame_bake(std::move(e.done));
            else if constexpr (std::is_same_v<E, ev::FrameBakeResult>) frame_bake_result(e.answer);
            else if constexpr (std::is_same_v<E, ev::Saved>) status(loop::saved_status(e.failed, e.text));
            else if constexpr (std::is_same_v<E, ev::UpdateStatus>) {
                // Stored before the button is redrawn, because show_update_button reads it from
                // the field.
                update_status_ = e.status;
                show_update_button();
            }
            else if constexpr (std::is_same_v<E, ev::UpdateInstalled>) update_installed(e);
            else if constexpr (std::is_same_v<E, ev::SetupStep>) setup_js(loop::setup_step_script(e.step, e.state, e.message));
            else if constexpr (std::is_same_v<E, ev::SetupProgress>) setup_js(loop::setup_progress_script(e.fraction, e.message));
            else if constexpr (std::is_same_v<E, ev::SetupFailed>) setup_failed(e.step, e.message);
            else if constexpr (std::is_same_v<E, ev::SetupDone>) setup_done(e.note, e.affinity_error);
            else if constexpr (std::is_same_v<E, ev::TimeSeriesDone>) time_series_done(e.text, e.error);
            else if constexpr (std::is_same_v<E, ev::AlignDone>) align_done(std::move(e.result));
            else if constexpr (std::is_same_v<E, ev::Relaunch>) {
                setup::relaunch(e.path);
                return Next::Exit;
            }
            else if constexpr (std::is_same_v<E, ev::Quit>) {
                // Runs and children are ended first, so that none is left working when the loop
                // stops.
                end_runs();
                return Next::Exit;
            }
            // The float event
            // belong to flows this build does not have yet.
            return Next::Stay;
        },
        event);
}

Next App::after_event(Clock::time_point now) {
    if (autotest_ && now >= autotest_->first) {
        // The value is taken out and the entry cleared before the bake, so the test fires once per
        // loaded page.
        const std::string value = std::move(autotest_->second);
        autotest_.reset();
        bake(loop::autotest_save_target(value));
    }
    // The page has not answered in time, so the hand-back goes on with the overlay that is on
    // disk.
    if (handback_.due(now)) return run_after_bake();
    return Next::Stay;
}

}  // namespace brevant
