// What the Lightroom window's pages ask: one JSON object per message, whose
// "setup" (a text) or else "cmd" (a text of 5 to 18 characters) names the
// command. A command runs only when the view it came from is one that sends
// it; anything else is ignored without a reply.
#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "cache.hpp"
#include "job_threads.hpp"
#include "lr_app/app.hpp"
#include "lr_app/common.hpp"
#include "lr_app/handback.hpp"
#include "lr_app/message_keys.hpp"
#include "lr_app/jobfolder.hpp"
#include "lr_app/open.hpp"
#include "lr_app/prefs.hpp"
#include "lr_ui.hpp"
#include "page.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "setup.hpp"
#include "tasks.hpp"
#include "updater.hpp"
#include "suite_values.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;

namespace {

// Bit flags rather than plain values, so that one table entry can admit both views with P | C.
enum From : unsigned { P = 1, C = 2 };  // the panel view; the canvas view (its page or the editor)

// The name must match the whole command text; from is the mask of the views that may send it. A
// command missing from the table is refused however handle_ipc() would branch on it, so a new
// command needs an entry here as well as a branch there.
struct Command {
    const char* name;
    unsigned from;
};

// Which view may send each command.
constexpr Command kCommands[] = {
    {"guide", P},          {"cancel", P},          {"saveAs", P | C},        {"online", C},
    {"roundRun", P},       {"noiseRun", P},        {"savePrefs", P},         {"annotHelp", P},
    {"catalogUI", C},      {"overlayPng", C},      {"starLookup", C},        {"togglePanel", C},
    {"annotateRun", P},    {"skyTemplate", C},     {"setStrengths", P},      {"switchCanvas", P | C},
    {"fitsPickFiles", P | C}, {"fitsPickFolder", P}, {"loomsteadApply", P}, {"updateCatalogs", P},
    {"cancelEngineRun", P | C}, {"updateAnnotOpts", P}, {"setIncludeAnnotate", P}, {"installUpdate", P},
    // "fitsConvert" is started only by the app itself (a pending FITS request),
    // never by a page.
};

// Tests the bit of the sending view against the entry's mask. "saveAs" has P | C = 3 and passes
// from either view; "online" has C = 2, so from the panel 2 & 1 = 0 refuses it. An unknown name is
// refused too.
bool accepted(const std::string& cmd, bool from_canvas) {
    for (const auto& c : kCommands)
        if (cmd == c.name) return (c.from & (from_canvas ? C : P)) != 0;
    return false;
}

using detail::clamp01;

// The guides' addresses: the maker's site (a setting, BREVANT_SITE_URL).
std::string quick_start_url() { return platform::site_url() + "/loomstead/quick-start"; }

}  // namespace

// Each callback holds its own copy of the shared proxy and does nothing but post an event. The
// worker threads therefore never touch the App, and the queue stays alive for as long as a
// callback does.
job_threads::Sink thread_sink(const Proxy& proxy) {
    job_threads::Sink s;
    s.reload_after_online = [proxy] { proxy->post(ev::ReloadAfterOnline{}); };
    s.star_distance = [proxy](std::string id, std::string result) {
        proxy->post(ev::StarDistanceResult{std::move(id), std::move(result)});
    };
    return s;
}

// Does nothing while an install is running or when no installer service is set. The flag is raised
// before the thread starts, so a second request cannot slip in between. The thread is detached and
// may outlive the App, so it captures copies and the proxy, never this.
void App::start_update_install() {
    if (update_installing || !services_.install_update) return;
    update_installing = true;
    std::thread([install = services_.install_update, running = release, p = proxy] {
        auto r = install(running, [p](const std::string& text) { p->post(ev::UpdateMessage{text}); });
        // Read after the install attempt whether it worked or not, so that both outcomes below
        // carry a status taken afterwards.
        Json status = updater::sync_cached_status(running);
        if (r) p->post(ev::UpdateInstalled{std::move(*r), std::move(status), true});
        else p->post(ev::UpdateInstalled{std::move(r.error()), std::move(status), false});
    }).detach();
}

// The second argument is true when no online catalogue is enabled. It is read from job at the time
// of the call, so callers that change the ticks must save them first.
void App::start_catalog_refresh() {
    job_threads::start_field_catalog(job, !job.any_online_enabled(), thread_sink(proxy));
}

// Returns true only for the setup text "close" and for "cancel". Every other message returns
// false, whether it was carried out, refused or could not be read.
bool App::handle_ipc(bool from_canvas, const std::string& body) {
    const Json m = suite::values::parse_json<Json>(body);
    if (m.is_discarded() || !m.is_object()) return false;

    // A message with a setup text is finished inside this block, even when the text is unknown,
    // and never goes on to the command table.
    if (const auto setup = key_text(m, "setup")) {
        const std::string& s = *setup;
        if (s == "close") return true;
        if (s == "install") {
            // Only the setup page asks for it, and one run at a time: two
            // would race on one catalogue folder.
            if (start_state != StartState::OpenPicture && !setup_running) run_setup();
        } else if (s == "settings") {
            open_loomstead("fits", "settings");
        } else if (s == "open_photo") {
            if (const auto f = host_.open_file("Open Night-Sky TIFF, FITS, or XISF",
                                               {"Astro Images", {"tif", "tiff", "png", "jpg", "jpeg", "fits", "fit", "fts", "xisf"}}))
                open_external_file(*f);
        } else if (s == "quick_start") {
            (void)services_.open_url(quick_start_url() + "#installation");
        } else if (s == "reinstall_lr") {
            const auto r = services_.install_lightroom_plugin();
            if (!r) {
                // Both views get the text, as either may be showing the setup page. The
                // window.setSetupMsg&& guard makes the script do nothing in a page that lacks the
                // function, and js_string turns the text into a script literal.
                const std::string js = "window.setSetupMsg&&setSetupMsg(" + page::js_string(r.error()) + ",true)";
                panel_script(js);
                canvas_script(js);
            } else {
                const std::string msg = page::js_string(*r);
                panel_script("window.setSetupMsg&&setSetupMsg(" + msg + ",false)");
                // The canvas also gets the setup status, computed after the plugin was installed
                // so that it reflects the new state.
                canvas_script("window.setSetupMsg&&setSetupMsg(" + msg + ",false);window.setReady&&setReady(" +
                              lr_ui::json_safe(setup::status_json(job)) + ")");
            }
        }
        return false;
    }

    const auto cmd_text = key_text(m, "cmd");
    // The bounds fit the table exactly: "guide" has 5 characters and "setIncludeAnnotate" has 18.
    // A shorter or longer command name would be dropped here until the range is widened.
    if (!cmd_text || cmd_text->size() < 5 || cmd_text->size() > 18) return false;
    const std::string& cmd = *cmd_text;
    if (!accepted(cmd, from_canvas)) return false;

    if (cmd == "guide") {
        const std::string which = key_text(m, "which").value_or("");
        if (which == "quickstart") {
            (void)services_.open_url(quick_start_url() + "#lightroom");
            log_panel("Quick Start Guide opened in your browser.");
            return false;
        }
        // Only "install" picks the installation guide; a missing or different "which" gives the
        // user guide. When the file is not found or does not open, the log names the site instead.
        const auto guide = paths::resource(which == "install" ? "Loomstead_Photoshop_Installation_Guide.html"
                                                              : "Loomstead_Photoshop_User_Guide.html");
        if (guide && services_.open_with_system(*guide)) log_panel("Guide opened in your browser.");
        else log_panel("User guide is available at " + platform::site_url() + ".");
    } else if (cmd == "cancel") {
        // Asked before writing, because the answer depends on the apply.json that the write
        // replaces. After a failed Apply, export_done() has left the code "save_failed", so the
        // cancel replaces it; an error with another code, or with none, stays for the host to
        // read.
        if (should_write_cancel_apply(job.dir))
            write_lr_apply_err(job.dir, "Cancelled by user.", std::string("cancelled"));
        services_.end_children();
        return true;
    } else if (cmd == "saveAs") {
        if (!from_canvas) {
            present_save_as(m);
        } else {
            // The canvas supplies only the format. The rest is filled in from the App's current
            // values under the keys a panel message uses, so present_save_as() reads both kinds
            // alike.
            Json o = Json::object();
            o["format"] = key_text(m, "format").value_or("tiff");
            o["roundStrength"] = round_strength;
            o["noiseStrength"] = noise_strength;
            o["masterOpacity"] = master_opacity;
            o["includeAnnotate"] = include_annotation;
            present_save_as(o);
        }
    } else if (cmd == "online") {
        const Json* ticks = key_object(m, "online");
        if (!ticks) return false;
        // Must come before start_catalog_refresh(), which asks job whether an online catalogue is
        // enabled.
        const bool any = job.save_online(*ticks, key_bool(m, "auto").value_or(false));
        panel_script("window.syncCatalogTicks&&syncCatalogTicks(" + lr_ui::json_safe(*ticks) + ")");
        online = any;
        log_panel(any ? "Searching ticked ★ catalogues…" : "Internal catalogues only.");
        start_catalog_refresh();
    } else if (cmd == "roundRun" || cmd == "noiseRun" || cmd == "savePrefs") {
        const Json* options = key_object(m, "options");
        if (!options) return false;
        if (cmd == "roundRun") start_round_run(*options);
        else if (cmd == "noiseRun") start_noise_run(*options);
        else save_loomstead_prefs(*options);
    } else if (cmd == "annotHelp") {
        // With an annotation present but the image canvas showing, the preview is loaded first,
        // since the help belongs to the annotation view.
        if (has_annotation && !annotate_view) load_preview();
        canvas_script("window.__skyHelp && window.__skyHelp()");
    } else if (cmd == "catalogUI") {
        job.save_catalog_ui(m);
    } else if (cmd == "overlayPng") {
        if (const auto data = key_text(m, "data")) {
            // A failed write hands the error to whichever export was waiting and stops here, so
            // neither the edits are saved nor the export run with an outdated overlay.
            if (auto w = tasks::write_overlay_png(job.dir, *data); !w) {
                overlay_failed(w.error());
                return false;
            }
            bump_overlay_rev();
        }
        // The edits can be stored only when a cache key is known; without one they are skipped and
        // the export still goes on.
        if (const Json* edits = key_object(m, "edits"); edits && cache_key) cache::save_edits(*cache_key, *edits);
        // Carries out a request left by bake(), if there is one; otherwise it only clears the
        // deadline.
        run_after_bake();
    } else if (cmd == "starLookup") {
        const auto id = key_text(m, "id");
        const auto ra = key_number(m, "ra"), dec = key_number(m, "dec");
        // All three values are needed. The answer comes back later as a StarDistanceResult event
        // through the sink.
        if (!id || !ra || !dec) return false;
        job_threads::start_star_lookup(*id, *ra, *dec, thread_sink(proxy));
    } else if (cmd == "togglePanel") {
        panel_hidden = !panel_hidden;
        update_layout();
        sync_preview_panel_button();
    } else if (cmd == "annotateRun") {
        start_annotate_run(m);
    } else if (cmd == "skyTemplate") {
        Job::save_sky_template(m);
    } else if (cmd == "setStrengths") {
        // A value missing from the message keeps its current setting. Sent values are held to 0 ..
        // 1, so 1.4 becomes 1 and -0.2 becomes 0.
        if (const auto v = key_number(m, "roundStrength")) round_strength = clamp01(*v);
        if (const auto v = key_number(m, "noiseStrength")) noise_strength = clamp01(*v);
        if (const auto v = key_number(m, "masterOpacity")) master_opacity = clamp01(*v);
        // Only the two strengths go into the saved preferences; the master opacity changes in the
        // App alone.
        Json prefs = Json::object();
        prefs["roundStrength"] = round_strength;
        prefs["noiseStrength"] = noise_strength;
        save_loomstead_prefs(prefs);
        sync_canvas_state(false, false, std::nullopt);
        sync_preview_master_opacity_js();
    } else if (cmd == "switchCanvas") {
        const std::string target = key_text(m, "target").value_or("image");
        if (target == "annotate") {
            // The background picture is refreshed from the results in force before the preview
            // loads, so that the editor opens over the current picture.
            if (has_annotation && !annotate_view) {
                (void)refresh_annotate_bg_jpeg(job.dir, current_round_paths(), current_denoised_path());
                load_preview();
            }
        } else if (target == "image") {
            if (annotate_view)
                bake({std::nullopt, round_strength, noise_strength, master_opacity, include_annotation, 2});
        }
    } else if (cmd == "fitsPickFiles") {
        const Json prefs = read_loomstead_prefs();
        // The message wins over the saved preference, and that over the default. With no "stretch"
        // in the message and fitsStretch saved as false the result is false; with neither it is
        // true.
        const bool stretch = key_bool(m, "stretch").value_or(key_bool(prefs, "fitsStretch").value_or(true));
        const std::string bayer = key_text(m, "bayer").value_or(key_text(prefs, "fitsBayer").value_or("auto"));
        const std::string out_dir = key_text(m, "outDir").value_or("");
        const auto files = host_.open_files("Open FITS or XISF Files", {"FITS / XISF", {"fits", "fit", "fts", "xisf"}});
        if (files.empty()) return false;
        Json req = Json::object();
        req["files"] = Json::array();
        for (const auto& f : files) req["files"].push_back(lossy(f));
        req["stretch"] = stretch;
        req["bayer"] = bayer;
        req["outDir"] = out_dir;
        req["plateSolve"] = true;
        start_fits_convert(req);
    } else if (cmd == "fitsPickFolder") {
        // The folder is only shown to the panel and not stored here; fitsPickFiles takes its
        // outDir from its own message.
        if (const auto dir = host_.choose_folder("Choose TIFF Output Folder"))
            panel_script("window.setFitsOutDir&&setFitsOutDir(" + page::js_string(lossy(*dir)) + ")");
    } else if (cmd == "loomsteadApply") {
        round_strength = clamp01(key_number(m, "roundStrength").value_or(round_strength));
        noise_strength = clamp01(key_number(m, "noiseStrength").value_or(noise_strength));
        master_opacity = clamp01(key_number(m, "masterOpacity").value_or(master_opacity));
        include_annotation = key_bool(m, "includeAnnotate").value_or(include_annotation);
        PendingExport req{std::nullopt, round_strength, noise_strength, master_opacity, include_annotation, 0};
        // Unsaved label edits exist only in the editor page, so a bake is needed just when the
        // annotation is included and the editor is showing. Otherwise the request is stored and
        // carried out at once; it must be set first, as run_after_bake() reads it from
        // pending_export.
        if (include_annotation && annotate_view) {
            bake(req);
        } else {
            pending_export = req;
            run_after_bake();
        }
    } else if (cmd == "updateCatalogs") {
        const Json* ticks = key_object(m, "online");
        if (!ticks) return false;
        const bool any = job.save_online(*ticks, false);
        // The ticks are saved and written with the job before it is reopened, and the refresh
        // below starts only after that, so it works on the reopened job.
        write_job_json(job, star_senses, camera_details, *ticks);
        reopen_job();
        // Without an annotation there is nothing to refresh; the new ticks are merely stored.
        if (has_annotation) {
            online = any;
            sync_preview_catalogs_js(*ticks);
            if (any && annotate_view) canvas_script("window.__skyOnlineSearching && window.__skyOnlineSearching()");
            log_panel(any ? "Refreshing ★ online catalogues for this sky field…" : "Refreshing local catalogues…");
            start_catalog_refresh();
        }
    } else if (cmd == "installUpdate") {
        start_update_install();
    } else if (cmd == "cancelEngineRun") {
        cancel_engine_run();
    } else if (cmd == "updateAnnotOpts") {
        // Each option changes only when the message carries it, so a page may send one alone.
        if (const auto v = key_bool(m, "starSenses")) star_senses = *v;
        if (const auto v = key_bool(m, "cameraDetails")) camera_details = *v;
        save_annotation_options();
        sync_preview_options_js();
    } else if (cmd == "setIncludeAnnotate") {
        // The value is kept in the App, where a later Save As from the canvas picks it up; both
        // views are then brought in line.
        if (const auto v = key_bool(m, "include")) include_annotation = *v;
        sync_panel_state();
        sync_canvas_state(false, false, std::nullopt);
    }
    return false;
}

}  // namespace brevant::lr_app
