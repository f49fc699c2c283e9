// Opening a picture in the Lightroom window: the editing state reset for the
// job, the before picture made once, the panel page with its start-up
// configuration and the canvas page, and a file opened from inside the
// window.
#include <algorithm>

#include <fmt/format.h>

#include "codecs.hpp"
#include "lr_app/app.hpp"
#include "lr_app/handback.hpp"
#include "lr_app/jobfolder.hpp"
#include "lr_app/open.hpp"
#include "lr_app/prefs.hpp"
#include "lr_tiff.hpp"
#include "lr_ui.hpp"
#include "page.hpp"
#include "setup.hpp"
#include "stars.hpp"
#include "text.hpp"
#include "updater.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;

namespace {

double stored_strength(const Json& prefs, const char* key) {
    const auto it = prefs.find(key);
    if (it == prefs.end() || !it->is_number()) return 1.0;
    return std::min(std::max(it->get<double>(), 0.0), 1.0);
}
bool stored_flag(const Json& prefs, const char* key) {
    const auto it = prefs.find(key);
    return it == prefs.end() || !it->is_boolean() ? true : it->get<bool>();
}

// The before picture: at most 2400 px on its long side, with the photo's
// colour profile; a picture that cannot be read leaves none.
void make_before_preview(const Job& job) {
    const fs::path out = job.file("preview-before.jpg");
    const fs::path input = job.file("input.tif");
    if (job::is_file(out) || !job::is_file(input)) return;
    const auto meta = lr_tiff::read_tiff_meta(input);
    const auto planes = lr_tiff::read_rgb_f32_planes(input);
    if (!planes) return;
    (void)lr_tiff::write_preview_jpg_with_profile(*planes, 2400, meta.icc_profile_name(), out);
}

}  // namespace

void App::open_loomstead(const std::string& section, const std::string& view) {
    start_state = StartState::OpenPicture;
    annotate_view = false;
    // A run under way keeps its state (running, what it is, the busy bar the
    // reloaded pages replay) until its result or a cancel ends it: the
    // settings view can be opened from the setup page while a run started
    // before goes on, and a second run must not start over it.
    panel_hidden = false;
    if (!two_pane) {
        two_pane = true;
        update_layout();
    }
    resize_window(full_size.width, full_size.height);

    has_photo = job.has("input.tif");
    has_round = has_noise = noise_on_round = has_annotation = false;
    include_annotation = true;
    edits_restored = false;
    cache_key.reset();
    if (has_photo) make_before_preview(job);

    const Json prefs = read_loomstead_prefs();
    round_strength = stored_strength(prefs, "roundStrength");
    noise_strength = stored_strength(prefs, "noiseStrength");
    master_opacity = 1.0;
    overlay_rev = 0;
    star_senses = stored_flag(prefs, "starSenses");
    camera_details = stored_flag(prefs, "cameraDetails");
    const Json ticks = read_online_settings(job.dir);
    if (has_photo) {
        write_job_json(job, star_senses, camera_details, ticks);
        reopen_job();
    }

    const std::string name = photo_name(request);
    titled(has_photo ? name : "Import FITS / XISF");
    const std::string dims = has_photo ? input_dims_str(job.dir) : "";
    const std::string space = has_photo ? input_color_space(job.dir) : "";

    Json cfg = Json::object();
    cfg["shortVer"] = release.version + " · b" + release.build;
    cfg["longVer"] = release.version + " (build " + release.build + ")";
    cfg["photoName"] = name;
    cfg["hasPhoto"] = has_photo;
    if (has_photo) {
        std::filesystem::path source;
        if (const auto it = request.is_object() ? request.find("source_path") : request.end();
            request.is_object() && it != request.end() && it->is_string())
            source = it->get<std::string>();
        cfg["photoKind"] = photo_format_label(source, job.file("input.tif"));
    }
    cfg["initialSection"] = section;
    cfg["initialView"] = view;
    auto gpus = job::read_json(job.file("gpu-info.json"));
    cfg["gpus"] = gpus ? *gpus : Json{{"adapters", Json::array()}};
    cfg["savedOpts"] = prefs;
    cfg["online"] = ticks;
    Json files = Json::array();
    if (const auto f = request.is_object() ? request.find("files") : request.end();
        request.is_object() && f != request.end() && f->is_array())
        for (const auto& x : *f)
            if (x.is_string()) files.push_back(x);
    cfg["fitsFiles"] = files;
    if (!update_status) update_status = updater::sync_cached_status(release);
    cfg["upd"] = *update_status;
    cfg["setupStatus"] = setup::status_json(job);
    cfg["applyLabel"] = edit_in ? "Save & Return to Lightroom" : "Apply to Lightroom";
    cfg["baseUrl"] = lr_ui::kBaseUrl;
    ui_->pages.put("panel.html", lr_ui::loomstead_panel_html(cfg));
    host_.load_panel(std::string(lr_ui::kBaseUrl) + "__ui/panel.html");

    load_canvas_page("canvas.html", lr_ui::loomstead_canvas_html(name, dims, space, has_photo));
}

void App::load_canvas_page(const std::string& name, std::string text) {
    ui_->pages.put(name, std::move(text));
    host_.load_canvas(std::string(lr_ui::kBaseUrl) + "__ui/" + name);
}

void App::switch_to_image_canvas() {
    annotate_view = false;
    load_canvas_page("canvas.html", lr_ui::loomstead_canvas_html(photo_name(request), input_dims_str(job.dir),
                                                                 input_color_space(job.dir), has_photo));
    sync_panel_state();
}

void App::open_external_file(const fs::path& source) {
    auto made = prepare_opened_file_job(source);
    if (!made) {
        show_setup("ready");
        canvas_script("window.setSetupMsg&&setSetupMsg(" + page::js_string(made.error()) + ",true)");
        return;
    }
    // A picture handed over inside the window is never the external editor's
    // copy: it is written beside itself, never in place.
    auto& [new_job, new_request] = *made;
    // A run under way on the picture this one replaces stops, and whatever
    // runs started before now still post belongs to their picture: a new
    // generation drops it, so no result lands on this picture.
    const bool run_under_way = running;
    if (run_under_way) cancel_engine_run();
    else next_run();
    ui_->slot.set(new_job.dir);
    // The folder of the picture this one replaces goes now, unless a run may
    // still be writing there (then when the window ends).
    if (!run_under_way && !owned_jobs_.empty() && owned_jobs_.back() == job.dir) {
        std::error_code ec;
        fs::remove_all(job.dir, ec);
        owned_jobs_.pop_back();
    }
    owned_jobs_.push_back(new_job.dir);
    job = std::move(new_job);
    request = std::move(new_request);
    const auto e = request.find("edit_in");
    edit_in = e != request.end() && e->is_boolean() && e->get<bool>();
    (void)stars::probe_and_write_gpu_info(job.dir);
    const auto mode = request.find("mode");
    if (mode != request.end() && mode->is_string() && *mode == "fits") {
        pending_fits = request;
        open_loomstead("fits", "main");
    } else {
        pending_fits.reset();
        open_loomstead("stars", "main");
    }
}

namespace {

std::string work_name(Work w) {
    switch (w) {
    case Work::RoundStars: return "Round Stars";
    case Work::ReduceNoise: return "Reduce Noise";
    case Work::AnnotateSky: return "Annotate Sky";
    case Work::FitsImport: return "FITS / XISF import";
    case Work::Export: return "Export";
    case Work::None: break;
    }
    return "A run";
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

}  // namespace

std::vector<std::string> App::unapplied_work() const {
    std::vector<std::string> out;
    if (running) out.push_back(work_name(work) + " (still running)");
    if (has_round && !(running && work == Work::RoundStars)) out.emplace_back("Round Stars");
    if (has_noise && !(running && work == Work::ReduceNoise)) out.emplace_back("Reduce Noise");
    if (has_annotation && !(running && work == Work::AnnotateSky)) out.emplace_back("Annotations");
    return out;
}

bool App::take_offered_picture(const fs::path& source) {
    if (!takes_pictures_ || exit_) return false;
    // Work that writes the user's files or installs ends by itself and is
    // never dropped: the picture gets a window of its own meanwhile.
    if (setup_running || update_installing || pending_export || bake_deadline ||
        (running && (work == Work::Export || work == Work::FitsImport)))
        return false;
    if (const auto unapplied = unapplied_work(); !unapplied.empty()) {
        const std::string incoming = text::utf8_lossy(source.filename().native());
        Question q;
        q.title = "Drop the staged work?";
        q.text = fmt::format("Open {} here and drop the work on {}?", incoming, photo_name(request));
        q.detail = fmt::format("Not applied yet: {}.\n\n{} can open in a window of its own instead, and this one "
                               "stays as it is.",
                               joined(unapplied), incoming);
        q.yes = "_Drop and Open Here";
        q.no = "Open in a _New Window";
        host_.focus();
        // The question runs the toolkit's loop: the window may have been
        // closed meanwhile.
        if (!host_.ask(q) || exit_) return false;
    }
    open_external_file(source);
    return true;
}

}  // namespace brevant::lr_app
