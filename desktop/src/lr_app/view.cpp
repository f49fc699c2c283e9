// What the Lightroom window's pages are told: the panel and canvas state,
// the solve summary, the annotation editor's four settings and the busy
// display. Every push is a script that calls a page function only when the
// page defines it; nothing comes back.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lr_app/app.hpp"
#include "lr_app/common.hpp"
#include "lr_app/message_keys.hpp"
#include "lr_ui.hpp"
#include "page.hpp"

namespace brevant::lr_app {

namespace {

using detail::clamp01;

// overlay-opacity.txt as a fraction: its number / 100 clamped to 0..1; 1.0
// when the file is missing or holds no number.
double overlay_opacity(const Job& job) {
    // A stored 45 gives 0.45, and 130 gives 1.0.
    const auto v = overlay_opacity_number(job);
    return v ? clamp01(*v / 100.0) : 1.0;
}

// An absent text goes out as JSON null, so its key is still present in the pushed state.
Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// Shared by the panel and canvas pushes. It reads lr-metadata.json afresh on each call, and
// without a solved plate the job folder's lock line takes the summary's place.
std::optional<std::string> App::solve_summary_line(const Job& job) {
    const auto meta = job::read_json(job.file("lr-metadata.json"));
    // The object check comes first because value() throws on any other JSON type. Only a boolean
    // true counts: a 1 or "true" is treated as unsolved.
    const bool solved = meta && meta->is_object() && meta->value("plate_solved", Json(false)) == Json(true);
    if (!solved) return Job::lock_line(job.dir);
    // A missing key becomes an empty text, so the RA, Dec and FOV labels below stay even without a
    // value.
    const auto text = [&](const char* key) { return detail::text_of(*meta, key).value_or(""); };
    std::vector<std::string> parts = {"RA " + text("ra_hms"), "Dec " + text("dec_dms"), "FOV " + text("fov")};
    if (const auto c = text("constellations_str"); !c.empty()) parts.push_back(c);
    // An "objects" array wins even when it is empty; "objects_str" is consulted only when there is
    // no such array.
    if (const auto objs = meta->find("objects"); objs != meta->end() && objs->is_array()) {
        std::vector<std::string> names;
        for (const auto& o : *objs) {
            if (o.is_string() && !o.get<std::string>().empty()) names.push_back(o.get<std::string>());
            // Skipped entries do not count towards the three: ["M42", "", 7, "M43", "NGC 1977",
            // "IC 434"] gives "M42, M43, NGC 1977".
            if (names.size() == 3) break;
        }
        if (!names.empty()) parts.push_back(fmt::format("{}", fmt::join(names, ", ")));
    } else if (const auto s = text("objects_str"); !s.empty()) {
        parts.push_back(s);
    }
    if (const auto counts = job.online_counts_line()) parts.push_back(*counts);
    return fmt::format("{}", fmt::join(parts, " · "));
}

void App::sync_panel_state() {
    Json s = Json::object();
    s["hasRound"] = has_round;
    s["hasNoise"] = has_noise;
    s["hasAnnotate"] = has_annotation;
    s["includeAnnotate"] = include_annotation;
    s["activeCanvas"] = annotate_view ? "annotate" : "image";
    s["solveSummary"] = text_or_null(solve_summary_line(job));
    panel_script("window.syncLoomsteadState&&syncLoomsteadState(" + lr_ui::json_safe(s) + ")");
}

void App::sync_canvas_state(bool reload_round, bool reload_noise, const std::optional<std::string>& status) {
    // The annotation view takes the sync_preview_ pushes below instead; each of those returns
    // early in the opposite case.
    if (annotate_view) return;
    Json s = Json::object();
    s["hasRound"] = has_round;
    s["hasNoise"] = has_noise;
    s["hasAnnotate"] = has_annotation;
    s["includeAnnotate"] = include_annotation;
    s["overlayOpacity"] = overlay_opacity(job);
    s["overlayRev"] = overlay_rev;
    s["roundStrength"] = round_strength;
    s["noiseStrength"] = noise_strength;
    s["masterOpacity"] = master_opacity;
    s["reloadRound"] = reload_round;
    s["reloadNoise"] = reload_noise;
    s["solveSummary"] = text_or_null(solve_summary_line(job));
    s["statusText"] = text_or_null(status);
    canvas_script("window.updateCanvas&&updateCanvas(" + lr_ui::json_safe(s) + ")");
}

// Both globals are set before draw() is called, so a redraw that reads them finds the new values.
void App::sync_preview_options_js() {
    if (!annotate_view) return;
    canvas_script(fmt::format("window.__skySenses={};window.__skyCamera={};if(typeof draw==='function')draw();",
                              star_senses, camera_details));
}

// Merges the ticks into the page's existing ones: a catalogue not named in `ticks` keeps its state
// and its checkbox. The filters run last, after both are updated. A value that is no object counts
// as {}, which changes no tick but still reapplies the filters.
void App::sync_preview_catalogs_js(const Json& ticks) {
    if (!annotate_view) return;
    canvas_script("(function(t){window.__ondrelleOnline=Object.assign(window.__ondrelleOnline||{},t);"
                  "Object.keys(t).forEach(function(k){var el=document.querySelector('input[data-cat=\"'+k+'\"]');"
                  "if(el)el.checked=!!t[k];});"
                  "if(typeof window.__ondrelleApplyFilters==='function')window.__ondrelleApplyFilters();})(" +
                  lr_ui::json_safe(ticks.is_object() ? ticks : Json::object()) + ")");
}

// Can be repeated without stacking buttons: the element id finds an earlier one, which is removed
// when the panel is shown and left alone when it is hidden. The doubled braces are fmt escapes for
// single ones in the script.
void App::sync_preview_panel_button() {
    if (!annotate_view) return;
    canvas_script(fmt::format(
        "(function(show){{var b=document.getElementById('__qyPanelBtn');"
        "if(!show){{if(b)b.remove();return;}}if(b)return;b=document.createElement('button');b.id='__qyPanelBtn';"
        "b.textContent='\\u2630 Loomstead';b.style.cssText='position:fixed;top:10px;left:10px;z-index:99999;';"
        "b.onclick=function(){{var h=window.__skyHost;var c=h&&(typeof h==='function'?h():h);"
        "if(c&&c.postMessage)c.postMessage({{cmd:'togglePanel'}});}};"
        "document.body.appendChild(b);}})({})",
        panel_hidden));
}

void App::sync_preview_master_opacity_js() {
    if (!annotate_view) return;
    // Clamped before sending, so 1.2 arrives as 1.0000.
    canvas_script(fmt::format("window.__qySetMasterOpacity&&window.__qySetMasterOpacity({:.4f})", clamp01(master_opacity)));
}

void App::set_busy_ui(bool active, const std::string& title, const std::string& step, double percent,
                      const std::string& checklist) {
    running = active;
    // The record keeps the latest title, step, percent and checklist while work runs, and is
    // dropped when it ends.
    if (active) busy = BusyRecord{title, step, percent, checklist};
    else busy.reset();
    // Cleared only at the end; an active call leaves `work` as its caller set it.
    if (!active) work = Work::None;
    panel_script(fmt::format("window.setBusy&&setBusy({},{:.1f},{},{})", active, percent, page::js_string(step),
                             page::js_string(checklist)));
    // The panel is told in either view, but without the title; the canvas gets the title too, and
    // only outside the annotation view.
    if (!annotate_view)
        canvas_script(fmt::format("window.setCanvasProgress&&setCanvasProgress({},{},{:.1f},{},{})", active,
                                  page::js_string(title), percent, page::js_string(step), page::js_string(checklist)));
}

}  // namespace brevant::lr_app
