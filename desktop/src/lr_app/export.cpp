// Export and hand-back from the Lightroom window: the bake of the edited
// annotation layer into overlay.png, the composition of the picture from
// input.tif and the results in force, the hand-back to Lightroom
// (picture, lr-metadata.json, apply.json last) and Save As.
#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "lr_app/app.hpp"
#include "lr_app/common.hpp"
#include "lr_app/headless.hpp"
#include "lr_app/export_plan.hpp"
#include "lr_app/handback.hpp"
#include "lr_app/message_keys.hpp"
#include "lr_app/platesolve.hpp"
#include "page.hpp"
#include "tasks.hpp"
#include "suite_values.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;

namespace {

using detail::clamp01;

// The cast matters: std::tolower is undefined for a negative char, which bytes above 127 are where
// char is signed.
std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Stores the request before anything else, because each way out reads it from pending_export; a
// newer request replaces one still waiting. Outside the editor there are no edits to fetch, so the
// request is carried out at once.
void App::bake(PendingExport req) {
    pending_export = std::move(req);
    if (!annotate_view) {
        run_after_bake();
        return;
    }
    // Stays set until run_after_bake() or overlay_failed() clears it.
    bake_deadline = clock_() + std::chrono::seconds(45);
    log_panel("Rendering annotation overlay…");
    // The page answers later. The callback captures only the proxy and posts the answer as an
    // event, and 'missing' stands for a page without the bake function.
    host_.eval_canvas_with_result("window.__skyBakeOverlay ? window.__skyBakeOverlay(false) : 'missing'",
                                  [p = proxy](std::string result) { p->post(ev::BakeResult{std::move(result)}); });
}

void App::bake_result(const std::string& text) {
    const Json parsed = suite::values::parse_json<Json>(text);
    // The answer may arrive as a JSON string or as bare text. "missing" in quotes parses to
    // missing, while the bare word is not valid JSON and is used as it stands.
    const std::string t = !parsed.is_discarded() && parsed.is_string() ? parsed.get<std::string>() : text;
    // With no bake function in the page, the export goes on with the overlay as it already is.
    if (t == "missing") {
        run_after_bake();
        return;
    }
    // Any other answer leaves the request and its deadline in place; an overlayPng message can
    // still complete it.
    if (t.size() >= 10 && t.starts_with("data:image")) {
        if (auto w = tasks::write_overlay_png(job.dir, t); !w) {
            // Stale labels must not go out as the user's edit.
            overlay_failed(w.error());
            return;
        }
        bump_overlay_rev();
        run_after_bake();
    }
}

// Ends the waiting request without exporting and reports the error where its kind belongs: Apply
// to export_done(), Save As to saved(), while a plain view change still takes place. With nothing
// waiting it only clears the deadline.
void App::overlay_failed(const std::string& error) {
    bake_deadline.reset();
    const auto req = std::move(pending_export);
    pending_export.reset();
    if (!req) return;
    const std::string e = "overlay.png: " + error;
    if (req->kind == 0) export_done(e);
    else if (req->kind == 1) saved(true, e);
    else switch_to_image_canvas();
}

// Takes the waiting request and carries it out once: kind 0 is Apply, 1 is Save As, anything else
// the switch to the image canvas. A second call finds nothing to do.
void App::run_after_bake() {
    bake_deadline.reset();
    auto req = std::move(pending_export);
    // Needed after the move: a moved-from optional still holds a value, and the request would run
    // again.
    pending_export.reset();
    if (!req) return;
    if (req->kind == 0) finalize_export(std::nullopt, req->include_annotation, req->round, req->noise, req->master);
    else if (req->kind == 1) {
        if (req->save_path) finalize_export(req->save_path, req->include_annotation, req->round, req->noise, req->master);
    } else {
        switch_to_image_canvas();
    }
}

// Without a save path this is the hand-back, whose file name comes from the request; with one it
// is Save As. Both settle the plan on the calling thread and leave the writing to a worker, whose
// result comes back as an event.
void App::finalize_export(const std::optional<fs::path>& save_path, bool include, double round, double noise,
                          double master) {
    const ExportPlan plan = export_plan(job, include, round, noise, has_round, has_noise, has_annotation);
    const std::string software = software_label(release);
    // Goes with the result event, so that the result of a cancelled or replaced run can be told
    // apart and dropped.
    const std::uint64_t run = next_run();
    if (!save_path) {
        apply_error.reset();
        auto name = request_output_path(job.dir, request, plan.file_label);
        // Reported before the window turns busy and before any thread starts.
        if (!name) {
            export_done(name.error());
            return;
        }
        set_busy_ui(true, "Writing " + plan.tool_label + "…",
                    "Compositing 16-bit TIFF with ICC profile, EXIF, GPS, and XMP…", 85, "[]");
        work = Work::Export;
        spawn([plan, software, master, name = *name, run](Job j, Proxy p) {
            // Filled by the callback and read after write_output() succeeds, so success must imply
            // that the callback ran. The callback writes to the path it is given, and the path
            // reported later is the one write_output() returns.
            std::optional<lr_tiff::Combined> made;
            auto written = write_output(name, [&](const fs::path& at) -> std::expected<void, std::string> {
                auto r = lr_tiff::combine_loomstead_tiff16_master(j.file("input.tif"), plan.round, plan.noise,
                                                                  plan.overlay, master, at, software, false);
                if (!r) return std::unexpected(r.error());
                made = *r;
                return {};
            });
            if (!written) {
                p->post(ev::ExportDone{written.error(), run});
                return;
            }
            ExportOutcome out;
            out.output = *written;
            out.tool_label = plan.tool_label;
            // Reached only once the picture is written, so a failed write leaves this step undone.
            out.metadata = ensure_plate_metadata(j, plan.tool_label, plan.plate_solved);
            out.bytes = made->bytes;
            out.width = made->width;
            out.height = made->height;
            p->post(ev::ExportDone{std::move(out), run});
        });
        return;
    }
    const std::string name = lossy(save_path->filename());
    // Lowered so that "night.TIF" counts as TIFF just like "night.tif".
    const std::string ext = lower(save_path->extension().string());
    const bool tiff = ext == ".tif" || ext == ".tiff";
    set_busy_ui(true, "Saving " + name + "…", "Writing exported image…", 70, "[]");
    work = Work::Export;
    // From here on the name work means this local job and hides the App's member, which is why the
    // member is set on the line above.
    job_threads::ExportJob work{job, *save_path, plan.round, plan.noise, plan.overlay, master, software, false, name, tiff};
    job_threads::start_export(std::move(work), [p = proxy, run](bool failed, std::string text) {
        p->post(ev::Saved{failed, std::move(text), run});
    });
}

// The format only chooses the suggested file name; what is written follows the extension of the
// path the user settles on. The strengths in the message are taken over only after the dialog and
// the checks, so a dismissed dialog changes nothing.
void App::present_save_as(const Json& message) {
    if (!has_photo) {
        log_panel("No photo open to save.");
        return;
    }
    const std::string format = key_text(message, "format").value_or("");
    const std::string file = format == "png" ? "Loomstead-export.png" : format == "jpeg" ? "Loomstead-export.jpg" : "Loomstead-export.tif";
    auto path = host_.save_file("Save As", file,
                                {{"16-bit TIFF", {"tif", "tiff"}}, {"JPEG", {"jpg", "jpeg"}}, {"PNG", {"png"}}},
                                [this](const fs::path& p) { return save_as_refusal(p); });
    if (!path) return;
    // The dialog refuses these itself; a system dialog that cannot is
    // answered here.
    if (auto refused = save_as_refusal(*path)) {
        saved(true, *refused);
        return;
    }
    if (!path->has_extension()) {
        *path += ".tif";
        // The dialog asked about replacing the name as typed, not this one.
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as existing too. Typing
        // "night" beside an existing night.tif is refused, and "input" cannot turn into an
        // existing input.tif after passing the check above.
        if (fs::exists(fs::symlink_status(*path, ec))) {
            saved(true, fmt::format("{} already exists; choose it by its full name to replace it",
                                    lossy(path->filename())));
            return;
        }
    }
    round_strength = clamp01(key_number(message, "roundStrength").value_or(round_strength));
    noise_strength = clamp01(key_number(message, "noiseStrength").value_or(noise_strength));
    master_opacity = clamp01(key_number(message, "masterOpacity").value_or(master_opacity));
    include_annotation = key_bool(message, "includeAnnotate").value_or(include_annotation);
    bake({*path, round_strength, noise_strength, master_opacity, include_annotation, 1});
}

// An empty result means the path may be written. It is used both inside the dialog and on the path
// the dialog returns.
std::optional<std::string> App::save_as_refusal(const fs::path& path) const {
    // The photo Lightroom holds is never written over by a copy of itself;
    // the Edit In copy is the one file meant to be written.
    if (!edit_in)
        if (const auto source = key_text(request, "source_path"); source && job::same_file(path, *source))
            return fmt::format("{} is the open photo itself; Save As writes a copy under another name", lossy(path));
    // This check holds for an Edit In copy as well, since these files are still needed for later
    // exports.
    for (const char* name : {"input.tif", "starless.tif", "stars.tif", "denoised.tif", "overlay.png"})
        if (job::same_file(path, job.file(name)))
            return fmt::format("{} is a file this picture is made from; Save As writes a copy under another name",
                               lossy(path));
    return std::nullopt;
}

// A failure keeps the window open so that the user can try again or cancel; a success records the
// outcome and ends the App.
void App::export_done(Outcome<ExportOutcome> result) {
    set_busy_ui(false, "", "", 100.0, "[]");
    if (const auto* e = std::get_if<std::string>(&result)) {
        apply_error = *e;
        // The code "save_failed" is what lets a later cancel replace this record.
        write_lr_apply_err(job.dir, *e, std::string("save_failed"));
        const std::string text = "Apply failed: " + *e;
        log_panel(text);
        panel_script("window.setDoneBanner&&setDoneBanner(" + page::js_string(text) + ",'error')");
        sync_canvas_state(false, false, text);
        return;
    }
    const auto& out = std::get<ExportOutcome>(result);
    // Written before the host is brought forward and the App exits, so the answer is already there
    // when the host looks.
    write_lr_apply_ok(job.dir, out.output, out.metadata,
                      build_lr_apply_extra(out.tool_label, out.width, out.height, out.bytes, std::nullopt));
    if (from_lightroom) services_.focus_host();
    exit_app();
}

// Serves finished saves and refusals made before any work began. The text is the file name on
// success and the reason on failure. Unlike export_done() it leaves apply.json alone and the
// window open.
void App::saved(bool failed, const std::string& text) {
    set_busy_ui(false, "", "", failed ? 0.0 : 100.0, "[]");
    const std::string line = failed ? "Save failed: " + text : "Saved " + text;
    log_panel(line);
    panel_script(failed ? "window.setDoneBanner&&setDoneBanner(" + page::js_string(line) + ",'error')"
                        : "window.setDoneBanner&&setDoneBanner(" + page::js_string(line) + ")");
    sync_canvas_state(false, false, line);
}

}  // namespace brevant::lr_app
