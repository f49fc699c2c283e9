// The runs of the Lightroom window: Round Stars, Reduce Noise (chained on
// the Round Stars result when one is in force) and Annotate Sky, each on one
// detached worker that reports only by posting events carrying its run's
// generation number, and the cancel of a run.
#include <algorithm>
#include <cctype>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cache.hpp"
#include "catalogs.hpp"
#include "lr_app/app.hpp"
#include "lr_app/common.hpp"
#include "lr_app/headless.hpp"
#include "lr_app/jobfolder.hpp"
#include "lr_app/message_keys.hpp"
#include "lr_app/open.hpp"
#include "lr_app/platesolve.hpp"
#include "lr_app/prefs.hpp"
#include "lr_app/runs.hpp"
#include "solve_flow.hpp"
#include "stars.hpp"
#include "tasks.hpp"
#include "text.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;

namespace {

using detail::clamp01;

// The progress callback of a run: progress.json, then Ev::Progress.
stars::Progress progress_poster(const Job& job, Proxy proxy, std::string tool, std::uint64_t run) {
    // Held by shared_ptr so that copies of the callback go on with one tracker instead of each
    // carrying its own.
    auto tracker = std::make_shared<job::ProgressTracker>();
    return [tracker, job, proxy = std::move(proxy), tool = std::move(tool), run](const std::string& line, double pc) {
        const auto rec = tracker->record(job, line, pc);
        proxy->post(ev::Progress{tool, rec.display, job::compact(job::checklist_json(rec.checklist)), pc, run});
    };
}

std::string input_profile(const Job& job) { return lr_tiff::read_tiff_meta(job.file("input.tif")).icc_profile_name(); }

}  // namespace

// The flag alone is not enough: a strength of 0 or a missing layer file also gives nullopt, and
// callers then go on as if Round Stars had not been run. The comparison is written as !(x > 0) so
// that NaN counts as no strength. The result holds paths and a strength, not pixels.
std::optional<lr_tiff::RoundStars> App::current_round_paths() const {
    if (!has_round || !(round_strength > 0) || !job.has("starless.tif") || !job.has("stars.tif")) return std::nullopt;
    return lr_tiff::RoundStars{job.file("starless.tif"), job.file("stars.tif"), round_strength};
}

// Same rule as for the rounded layers: the flag, a strength above 0 and the file must all be
// there.
std::optional<lr_tiff::ReduceNoise> App::current_denoised_path() const {
    if (!has_noise || !(noise_strength > 0) || !job.has("denoised.tif")) return std::nullopt;
    return lr_tiff::ReduceNoise{job.file("denoised.tif"), noise_strength};
}

// Every option is read into p before the worker starts, so the worker uses no App member and a
// later change in the panel doesn't reach a run under way. Each way out of the worker posts one
// RoundDone, holding a text for a failure or the JSON of stars::remove for a success; round_done
// tells them apart by type.
void App::start_round_run(const Json& options) {
    // Returning before the save means that a refused start leaves the stored preferences alone
    // too.
    if (running || !has_photo) return;
    // The options are stored as given; clamping applies to the member set below, not to the file.
    save_loomstead_prefs(options);
    if (const auto v = key_number(options, "roundStrength")) round_strength = clamp01(*v);
    stars::RemoveParams p;
    // The layers are made at full strength. The user's strength stays in round_strength and
    // travels beside the file paths in current_round_paths, so it is not baked into the layers.
    p.round_strength = 1.0;
    p.quality = key_text(options, "quality").value_or("medium");
    p.star_ramp = key_number(options, "starRamp").value_or(50.0);
    p.field_uniformity = key_number(options, "fieldUniformity").value_or(50.0);
    p.enhance_nebula = key_bool(options, "enhanceNebula").value_or(false);
    p.nebula_strength = key_number(options, "nebulaStrength").value_or(100.0);
    p.doc_path = key_text(request, "source_path").value_or("lightroom-input");
    p.gpu_device = device_preference(options);
    if (annotate_view) switch_to_image_canvas();
    // cancel_engine_run leaves a Cancel in apply.json, so the old file is cleared before a new run
    // begins.
    job.clear_outputs({"apply.json", "progress.json"});
    set_busy_ui(true, "Running Round Stars…", "Analyzing image geometry…", 3, "[]");
    work = Work::RoundStars;
    log_panel("Starting Round Stars…");
    const std::uint64_t run = next_run();
    spawn([p, run](Job j, Proxy proxy) {
        auto progress = progress_poster(j, proxy, "round", run);
        auto result = stars::remove(j, progress, p);
        if (!result) {
            proxy->post(ev::RoundDone{result.error(), run});
            return;
        }
        // An immediately called function lets each step leave with its error text while a single
        // place below posts it.
        const auto finish = [&]() -> std::expected<void, std::string> {
            auto starless = lr_tiff::read_rgb_f32_planes(j.file("starless.tif"));
            if (!starless) return std::unexpected(starless.error());
            auto star_layer = lr_tiff::read_rgb_f32_planes(j.file("stars.tif"));
            if (!star_layer) return std::unexpected(star_layer.error());
            auto sum = sum_round_layers(*starless, *star_layer);
            if (!sum) return std::unexpected(sum.error());
            // The sum takes no strength, so this preview shows the layers at full strength
            // whatever round_strength is.
            return lr_tiff::write_preview_jpg_with_profile(*sum, 2400, input_profile(j), j.file("preview-round.jpg"));
        }();
        if (!finish) {
            proxy->post(ev::RoundDone{finish.error(), run});
            return;
        }
        // The flag is looked for at the top level and under /rounding. A missing one counts as
        // false, and a number or a text is not taken for true.
        const bool solved = result->value("plate_solved", Json(false)) == Json(true) ||
                            result->value(Json::json_pointer("/rounding/plate_solved"), Json(false)) == Json(true);
        // The metadata is an extra: its outcome is dropped and RoundDone follows either way.
        if (solved) (void)ensure_plate_metadata(j, "Round Stars", true);
        proxy->post(ev::RoundDone{std::move(*result), run});
    });
}

// Without rounded layers the denoiser works on the job folder directly. With them, a composite is
// written as input.tif into denoise-stage, denoised there as a job of its own, and the result is
// moved back. Both ways meet at denoised.tif in the job folder, from which the preview is made,
// and end in one NoiseDone.
void App::start_noise_run(const Json& options) {
    if (running || !has_photo) return;
    save_loomstead_prefs(options);
    if (const auto v = key_number(options, "noiseStrength")) noise_strength = clamp01(*v);
    const auto round = current_round_paths();
    // Kept as a member because noise_done words its message by it after the run; round_done resets
    // it when it drops the denoised picture.
    noise_on_round = round.has_value();
    const std::string software = software_label(release);
    if (annotate_view) switch_to_image_canvas();
    // The earlier denoised.tif goes before the run starts. current_denoised_path asks for the file
    // as well as the flag, so it cannot hand out the old result while this run works or after it
    // fails.
    job.clear_outputs({"apply.json", "progress.json", "denoised.tif", "preview-noise.jpg"});
    std::error_code ec;
    // A stage folder left behind could still hold a Cancel in its apply.json, and
    // cancel_engine_run takes the folder's presence as the sign of a chained run.
    fs::remove_all(job.file("denoise-stage"), ec);
    set_busy_ui(true, round ? "Running Reduce Noise on Rounded Image…" : "Running Reduce Noise…",
                "Preparing neural sky denoiser…", 3, "[]");
    work = Work::ReduceNoise;
    log_panel(round ? "Starting Reduce Noise (chained on Round Stars)…" : "Starting Reduce Noise…");
    const std::uint64_t run = next_run();
    spawn([round, software, run](Job j, Proxy proxy) {
        auto progress = progress_poster(j, proxy, "noise", run);
        const auto denoised = [&]() -> std::expected<Json, std::string> {
            if (!round) return stars::denoise(j, progress);
            const fs::path stage_dir = j.file("denoise-stage");
            // The staged composite goes whatever the run's end: success, failure or cancel.
            struct StageGone {
                fs::path dir;
                ~StageGone() {
                    std::error_code e;
                    fs::remove_all(dir, e);
                }
            } gone{stage_dir};
            std::error_code ec;
            // The guard above already exists here, so a folder that was only partly made is
            // removed too. It fires when this inner function returns, which is after denoised.tif
            // has been taken out below.
            fs::create_directories(stage_dir, ec);
            if (ec) return std::unexpected(ec.message());
            const Job stage = Job::open(stage_dir);
            auto composite = lr_tiff::combine_loomstead_tiff16_master(j.file("input.tif"), round, std::nullopt,
                                                                      std::nullopt, 1.0, stage.file("input.tif"),
                                                                      software, false);
            if (!composite) return std::unexpected(composite.error());
            // The callback was built on j, so the progress of a staged run is still recorded in
            // the main job folder.
            auto result = stars::denoise(stage, progress);
            if (!result) return result;
            // A rename moves no pixel data, so it is tried first. Where it fails, the file is
            // copied over instead, and the staged original is left for the guard to remove.
            fs::rename(stage.file("denoised.tif"), j.file("denoised.tif"), ec);
            if (ec) {
                ec.clear();
                fs::copy_file(stage.file("denoised.tif"), j.file("denoised.tif"),
                              fs::copy_options::overwrite_existing, ec);
                if (ec) return std::unexpected("denoised copy: " + ec.message());
            }
            return result;
        }();
        if (!denoised) {
            proxy->post(ev::NoiseDone{denoised.error(), run});
            return;
        }
        // The preview is made from the file on disk, so a denoise that reports success but leaves
        // no readable denoised.tif still ends as a failure.
        auto planes = lr_tiff::read_rgb_f32_planes(j.file("denoised.tif"));
        if (!planes) {
            proxy->post(ev::NoiseDone{planes.error(), run});
            return;
        }
        if (auto w = lr_tiff::write_preview_jpg_with_profile(*planes, 2400, input_profile(j), j.file("preview-noise.jpg"));
            !w) {
            proxy->post(ev::NoiseDone{w.error(), run});
            return;
        }
        proxy->post(ev::NoiseDone{std::move(*denoised), run});
    });
}

// The window is unlocked first, for either outcome. A failure then changes no result flag; a
// success puts the new layers in force by setting has_round.
void App::round_done(Outcome<Json> result) {
    set_busy_ui(false, "", "", 100.0, "[]");
    if (const auto* err = std::get_if<std::string>(&result)) {
        log_panel("Round Stars failed: " + *err);
        sync_canvas_state(false, false, "Round Stars stopped: " + *err);
        return;
    }
    const Json& r = std::get<Json>(result);
    // The summary is optional: when it is absent or not a text, the fixed message stands in.
    const Json summary = r.value(Json::json_pointer("/rounding/summary"), Json());
    const std::string message = summary.is_string() ? summary.get<std::string>() : "Round Stars complete.";
    has_round = true;
    // The denoised picture was made from the input or from the earlier rounded layers, so it does
    // not match the new ones. Flag and files go together.
    if (has_noise) {
        has_noise = noise_on_round = false;
        job.clear_outputs({"denoised.tif", "preview-noise.jpg"});
        log_panel("Round Stars re-run cleared prior Reduce Noise pass — run Reduce Noise again if desired.");
    }
    if (const auto line = solve_summary_line(job)) log_panel("Solved: " + *line);
    log_panel(message);
    panel_script("window.setDoneBanner&&setDoneBanner(" + page::js_string(message) + ")");
    sync_panel_state();
    sync_canvas_state(true, false, message);
}

// has_round is not touched, so after a chained pass both results are in force and a later
// annotation gets both.
void App::noise_done(Outcome<Json> result) {
    set_busy_ui(false, "", "", 100.0, "[]");
    if (const auto* err = std::get_if<std::string>(&result)) {
        log_panel("Reduce Noise failed: " + *err);
        sync_canvas_state(false, false, "Reduce Noise stopped: " + *err);
        return;
    }
    has_noise = true;
    const std::string message =
        noise_on_round ? "Reduce Noise complete (applied on top of Round Stars)." : "Reduce Noise complete.";
    log_panel(message);
    panel_script("window.setDoneBanner&&setDoneBanner(" + page::js_string(message) + ")");
    sync_panel_state();
    sync_canvas_state(false, true, message);
}

// Three ways lead to a preview, the cheapest first: the annotation this window already has, one
// that the worker restores from the cache, and a full solve. forceResolve skips the first two.
// Each way refreshes the background JPEG with the current round and noise results, so that the
// labels lie over the picture as it now is.
void App::start_annotate_run(const Json& message) {
    if (running || !has_photo) return;
    if (const auto v = key_bool(message, "starSenses")) star_senses = *v;
    if (const auto v = key_bool(message, "cameraDetails")) camera_details = *v;
    if (const Json* ticks = key_object(message, "online")) job.save_online(*ticks, false);
    // Comes before the worker is spawned because it rewrites the job's settings and reopens the
    // job, and the worker should get the reopened one.
    save_annotation_options();
    const bool force = key_bool(message, "forceResolve").value_or(false);
    const auto round = current_round_paths();
    const auto noise = current_denoised_path();
    if (!force && has_annotation && job.has("preview.html")) {
        (void)refresh_annotate_bg_jpeg(job.dir, round, noise);
        load_preview();
        return;
    }
    set_busy_ui(true, "Plate Solving Image…", "Detecting stars and solving sky coordinates…", 10, "[]");
    work = Work::AnnotateSky;
    log_panel("Plate solving for Annotate Sky…");
    // Clearing comes before the worker's cache lookup, so the preview.html it tests for after a
    // restore cannot be one left by an earlier solve.
    job.clear_outputs({"apply.json", "overlay.png", "overlay-layers.json", "preview.html", "done.json",
                       "field-dsos.json", "field-online.json", "field-gaia.json", "field-apass.json",
                       "field-twomass.json"});
    const std::uint64_t run = next_run();
    spawn([round, noise, force, run](Job j, Proxy proxy) {
        const auto key = cache::key(j.dir);
        // Posted ahead of any result, since keep_solution needs the key once the solve is
        // finished. An empty key turns off both the restore here and the store there.
        proxy->post(ev::CacheKey{key, run});
        if (key && !force && cache::restore(j.dir, *key) && j.has("preview.html")) {
            (void)refresh_annotate_bg_jpeg(j.dir, round, noise);
            proxy->post(ev::Reused{run});
            return;
        }
        tasks::extract_camera_meta(j.dir, j.file("input.tif"));
        // Asked for only after the cache, because a restored solution needs no catalogues on disk.
        const auto folders = catalogs::index_candidates(j);
        if (folders.empty()) {
            proxy->post(ev::Fail{"No star catalogues. Open Settings to install or link star catalogues.", run});
            return;
        }
        const auto status = [&](const std::string& t) { proxy->post(ev::Status{t, run}); };
        const std::uint8_t mode = annotate_output_mode();
        // The hinted solve goes first. Only when it gives false are the catalogue folders tried in
        // turn, up to the first that returns 0.
        if (!solve_hinted_mode(j, mode, status)) {
            // The folder list is not empty here, so the code reported after a failure is that of
            // the last folder tried, not this starting value.
            int code = 1;
            for (std::size_t i = 0; i < folders.size(); ++i) {
                status(fmt::format("Solving with {} ({}/{})…", catalogs::index_label(folders[i]), i + 1, folders.size()));
                code = tasks::run_sorvenna_mode_threads(j, j.file("input.tif"), folders[i], {}, mode, std::nullopt);
                if (code == 0) {
                    (void)job::write_atomic(j.file("index-path.txt"), text::utf8_lossy(folders[i].string()));
                    break;
                }
            }
            if (code != 0) {
                // A failed solve is posted as Solved with its code rather than as Fail;
                // finish_solve then words the reason from the solver's log.
                proxy->post(ev::Solved{code, run});
                return;
            }
        }
        status("Solved. Naming constellations and deep-sky objects…");
        tasks::run_field_catalog_opts(j, true, false);
        (void)refresh_annotate_bg_jpeg(j.dir, round, noise);
        proxy->post(ev::Solved{0, run});
    });
}

// Stores the two choices twice: in the per-user preferences as a patch of two keys, which leaves
// the other options there alone, and in the job together with the online ticks. The reopening
// comes last so that the member follows the rewritten settings.
void App::save_annotation_options() {
    Json prefs = Json::object();
    prefs["starSenses"] = star_senses;
    prefs["cameraDetails"] = camera_details;
    save_loomstead_prefs(prefs);
    write_job_json(job, star_senses, camera_details, read_online_settings(job.dir));
    reopen_job();
}

void App::cancel_engine_run() {
    job.write_apply(ApplyStatus::Cancel);
    // A chained Reduce Noise run works in denoise-stage as a separate job, so that folder needs a
    // Cancel of its own.
    if (fs::is_directory(job.file("denoise-stage"))) Job::open(job.file("denoise-stage")).write_apply(ApplyStatus::Cancel);
    services_.end_children();
    // The worker still ends its tool call and posts; its result is of the
    // run before this point and is dropped.
    next_run();
    set_busy_ui(false, "", "", 0, "[]");
    log_panel("Run cancelled by user.");
}

}  // namespace brevant::lr_app
