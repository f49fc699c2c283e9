// A finished solve in the Lightroom window: the preview page into the canvas,
// the sky metadata, the solve cache, the online-catalogue search, and the
// canvas brought up to date each time it finishes loading a page.
#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "cache.hpp"
#include "job_threads.hpp"
#include "lr_app/app.hpp"
#include "lr_app/platesolve.hpp"
#include "lr_app/prefs.hpp"
#include "lr_app/solve_message.hpp"
#include "lr_ui.hpp"
#include "page.hpp"
#include "tasks.hpp"

namespace brevant::lr_app {

// finish_solve runs for either outcome because it also unlocks the window and words a failure. A
// failed solve is neither cached nor searched online. The solution is stored before the online
// search starts, so it does not depend on that search ending.
void App::solved(std::int32_t code) {
    finish_solve();
    if (code != 0) return;
    keep_solution();
    if (job.any_online_enabled()) solved_online();
}

// The solution came from the cache, so it is not stored again here, and the online search is
// started only when the restored files lack its result.
void App::reused() {
    finish_solve();
    log_panel(Job::lock_line(job.dir).value_or("Solved.") + " Restored previous plate solution and labels.");
    if (job.any_online_enabled() && !job.has("field-online.json")) solved_online();
}

// Judges by the files, not by an exit code: preview.html means a full result, overlay.png alone a
// partial one, and neither a failure. start_annotate_run clears both before solving, so an old
// file is not taken for a new result.
void App::finish_solve() {
    set_busy_ui(false, "", "", 100.0, "[]");
    if (job.has("preview.html")) {
        has_annotation = include_annotation = true;
        if (job.has("overlay.png")) bump_overlay_rev();
        (void)ensure_plate_metadata(job, "Annotate Sky", true);
        load_preview();
        const std::string line = Job::lock_line(job.dir).value_or("Solved.");
        log_panel(line + " Annotations ready — click labels to edit.");
        panel_script("window.setDoneBanner&&setDoneBanner(" + page::js_string(line + " — annotations ready on the right.") +
                     ")");
        return;
    }
    if (job.has("overlay.png")) {
        has_annotation = include_annotation = true;
        bump_overlay_rev();
        sync_panel_state();
        log_panel("Solved (overlay.png ready, preview HTML missing).");
        return;
    }
    // A log that cannot be read counts as empty text, which yields the general message.
    const std::string m = solve_failure_message(job::read_text(job.file("sorvenna-log.txt")).value_or(""));
    log_panel(m);
    panel_script("window.setDoneBanner&&setDoneBanner(" + page::js_string(m) + ", 'error')");
    canvas_script("window.updateCanvas&&updateCanvas({statusText:" + page::js_string(m) + "})");
}

void App::load_preview() {
    titled("Annotations");
    // Set before the page is requested, because canvas_loaded ignores preview.html while this is
    // false. Clearing edits_restored lets the new page receive the cached edits once.
    annotate_view = true;
    edits_restored = false;
    host_.load_canvas(std::string(lr_ui::kBaseUrl) + "preview.html");
    sync_panel_state();
}

void App::canvas_loaded(const std::string& url) {
    if (start_state != StartState::OpenPicture) return;
    // A freshly loaded image page holds none of the window's state, so the results and, during a
    // run, the title, step and percentage are sent again.
    if (url.find("__ui/canvas.html") != std::string::npos) {
        annotate_view = false;
        sync_panel_state();
        sync_canvas_state(has_round, has_noise, std::nullopt);
        if (busy)
            canvas_script(fmt::format("window.setCanvasProgress&&setCanvasProgress(true,{},{:.1f},{},{})",
                                      page::js_string(busy->title), busy->percent, page::js_string(busy->step),
                                      page::js_string(busy->checklist)));
        return;
    }
    // A preview that finishes loading after the window has left the annotation view is ignored.
    if (!annotate_view || url.find("preview.html") == std::string::npos) return;
    for (const auto& s : page::preview_scripts(job, release.version + " · b" + release.build)) canvas_script(s);
    canvas_script(page::online_stars_js(job.dir));
    const Json ticks = read_online_settings(job.dir);
    sync_preview_options_js();
    sync_preview_master_opacity_js();
    sync_preview_catalogs_js(ticks);
    // The flag is set before the lookup, so the edits are tried on the first load after
    // load_preview and not on a later reload, even when there were none.
    if (!edits_restored) {
        edits_restored = true;
        if (cache_key)
            if (const auto edits = cache::edits(*cache_key))
                canvas_script("window.__skyRestoreEdits && window.__skyRestoreEdits(" + lr_ui::json_safe_text(*edits) +
                              ")");
    }
    // The search can start before the page is ready, when the call in solved_online finds no such
    // function, so the notice is repeated here.
    if (online) canvas_script("window.__skyOnlineSearching && window.__skyOnlineSearching()");
    canvas_script("(function(){var s=document.getElementById('skyHide');if(s)s.remove();})();");
    sync_preview_panel_button();
    sync_panel_state();
}

void App::keep_solution() {
    if (!cache_key) return;
    job_threads::start_cache_store(job, *cache_key);
}

void App::solved_online() {
    online = true;
    if (annotate_view) canvas_script("window.__skyOnlineSearching && window.__skyOnlineSearching()");
    log_panel("Searching ticked ★ online catalogues…");
    job_threads::start_field_catalog(job, false, thread_sink(proxy));
}

void App::reload_after_online() {
    // Cleared first, so a page that loads from now on is not told that a search is still running.
    online = false;
    // A missing or malformed field-online.json ends in the empty catch and leaves the page as it
    // was.
    canvas_script("window.__skyOnlineResult && fetch('field-online.json').then(function(r){return r.json();})"
                  ".then(window.__skyOnlineResult).catch(function(){});");
    // Stores the solution again, now that the online search has ended.
    keep_solution();
    if (annotate_view) {
        canvas_script(page::field_catalog_js(job.dir));
        canvas_script(page::online_stars_js(job.dir));
    }
    const auto counts = job.online_counts_line();
    log_panel(counts ? "★ Catalogues updated: " + *counts : "Catalogues updated.");
    sync_panel_state();
    sync_canvas_state(false, false, std::nullopt);
}

}  // namespace brevant::lr_app
