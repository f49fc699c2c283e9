// FITS and XISF frames opened from the Lightroom window: the batch
// conversion on one worker, then the first converted picture opened in the
// window, or the list handed back to Lightroom.
#include <system_error>

#include <fmt/format.h>

#include "lr_app/app.hpp"
#include "lr_app/handback.hpp"
#include "lr_app/headless.hpp"
#include "lr_app/prefs.hpp"
#include "page.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;

// Gathers the files of the message and converts them on a worker. The worker works on copies of
// the list, settings and label and answers only by posting Progress and, at the end, FitsDone,
// which carries the whole result. A call while a run is under way does nothing.
void App::start_fits_convert(const Json& message) {
    if (running) return;
    const std::vector<fs::path> files = fits_files_of(message);
    // Leaving here comes before the busy state is set, so there is nothing to undo.
    if (files.empty()) {
        log_panel("Select at least one FITS or XISF file.");
        return;
    }
    const FitsSettings settings = fits_settings(message, read_loomstead_prefs(), true);
    set_busy_ui(true, "Opening & Plate Solving FITS / XISF…", "Converting telescope master files…", 10, "[]");
    work = Work::FitsImport;
    log_panel(fmt::format("Opening & plate solving {} FITS/XISF file(s)…", files.size()));
    // Taken before the worker starts, and sent with both of its events, so that an event can be
    // matched to the run that posted it.
    const std::uint64_t run = next_run();
    spawn([files, settings, software = software_label(release), run](Job j, Proxy p) {
        auto import = convert_fits_batch(j, software, files, settings, [&](const std::string& text, double percent) {
            p->post(ev::Progress{"fits", text, "[]", percent, run});
        });
        p->post(ev::FitsDone{std::move(import), run});
    });
}

// Ends the batch in one of three ways: a failure banner when nothing converted, a handback when
// Lightroom started the run, or the first converted picture opened in this window. Each failed
// file is logged first, whichever way follows.
void App::fits_done(FitsImport result) {
    set_busy_ui(false, "", "", 100.0, "[]");
    for (const auto& f : result.failed)
        log_panel(fmt::format("Could not open {}: {}", lossy(f.source.filename()), f.error));
    // A partly failed batch does not stop here: with two files converted and one failed, the two
    // go on and the failure is only counted in the banner.
    if (result.items.empty() && !result.failed.empty()) {
        const std::string text = "FITS / XISF open failed: " + result.failure_text();
        // js_string makes the text a script literal, so quotes in a file name or error cannot end
        // it early. The leading test skips the call while the page has no such function.
        panel_script("window.setDoneBanner&&setDoneBanner(" + page::js_string(text) + ",'error')");
        sync_canvas_state(false, false, text);
        // Lightroom waits for an answer: it gets the error, not silence.
        if (from_lightroom) {
            write_fits_import_handback(job.dir, result);
            services_.focus_host();
            exit_app();
        }
        return;
    }
    auto& items = result.items;
    // The handback takes the whole result, failures included, and is written before the host is
    // focused and the App exits. The job's own outputs are left untouched on this path.
    if (from_lightroom) {
        write_fits_import_handback(job.dir, result);
        services_.focus_host();
        exit_app();
        return;
    }
    if (items.empty()) {
        log_panel("No FITS or XISF files were opened.");
        return;
    }
    const ConvertedFitsItem& first = items.front();
    std::error_code ec;
    // The last picture's files must go before the new ones arrive: the sidecar copies below skip
    // what the converter did not make, and an old preview.html or overlay.png would then pass for
    // the new picture's.
    job.clear_outputs({"starless.tif", "stars.tif", "denoised.tif", "overlay.png", "overlay-layers.json",
                       "preview.html", "preview.jpg", "preview.json", "preview-before.jpg", "preview-round.jpg",
                       "preview-noise.jpg", "sorvenna.json", "field-constellations.json", "field-dsos.json",
                       "field-online.json", "field-gaia.json", "field-apass.json", "field-twomass.json",
                       "lr-metadata.json", "index-path.txt", "camera-meta.json", "apply.json"});
    const auto remove_subjobs = [&] {
        for (const auto& it : items) fs::remove_all(it.subjob, ec);
    };
    // A hard link cannot be made over an existing name, so the old input goes first. Linking
    // avoids copying a large TIFF, but both names then share one file: writing into input.tif in
    // place would also change the converted output.
    fs::remove(job.file("input.tif"), ec);
    ec.clear();
    fs::create_hard_link(first.output, job.file("input.tif"), ec);
    // Linking fails across file systems, among other cases, so a plain copy is tried before giving
    // up.
    if (ec) {
        ec.clear();
        fs::copy_file(first.output, job.file("input.tif"), fs::copy_options::overwrite_existing, ec);
        if (ec) {
            log_panel(fmt::format("Could not open converted TIFF {}: {}", lossy(first.output), ec.message()));
            remove_subjobs();
            return;
        }
    }
    // Each sidecar is optional: a missing one is skipped, and a failed copy is dropped without
    // stopping the others.
    for (const char* name : {"sorvenna.json", "preview.html", "preview.jpg", "preview.json", "overlay.png",
                             "field-constellations.json", "field-dsos.json", "field-online.json", "field-gaia.json",
                             "field-apass.json", "field-twomass.json", "lr-metadata.json", "index-path.txt",
                             "camera-meta.json"}) {
        if (!job::is_file(first.subjob / name)) continue;
        fs::copy_file(first.subjob / name, job.file(name), fs::copy_options::overwrite_existing, ec);
        ec.clear();
    }
    const std::string source_name = first.source.filename().empty() ? "FITS / XISF" : lossy(first.source.filename());
    const std::string tiff_name = first.output.filename().empty() ? "output.tif" : lossy(first.output.filename());
    Json req = Json::object();
    req["mode"] = "loomstead";
    req["source_path"] = first.source.native();
    // The name derives from the converted TIFF, not the FITS source: M31.tif gives
    // M31-QY-Edited.tif, then M31-QY-Edited-2.tif if that is taken. With no free name the member
    // is left out.
    if (auto out = unique_edit_output_path(first.output, "Edited")) req["output_path"] = out->native();
    req["edit_in"] = false;
    request = req;
    edit_in = false;
    job::write_pretty(job.file("lr-request.json"), request);
    open_loomstead("stars", "main");
    // Read after the sidecar copies, so it tells whether this picture came with an annotation.
    has_annotation = job.has("preview.html");
    include_annotation = false;
    if (job.has("overlay.png")) bump_overlay_rev();
    const std::size_t n = items.size();
    std::string message;
    // The wording follows the first picture alone, even when others in the batch solved
    // differently. With three converted pictures it reads "(+2 more)".
    if (first.plate_solved) {
        const auto line = solve_summary_line(job);
        const std::string suffix = line ? " · " + *line : "";
        message = n == 1 ? fmt::format("✓ Plate solved and metadata added — {}{}", tiff_name, suffix)
                         : fmt::format("✓ Plate solved and metadata added — {} (+{} more){}", tiff_name, n - 1, suffix);
    } else {
        message = n == 1 ? fmt::format("Opened {} → {} (header metadata added, could not plate solve)", source_name, tiff_name)
                         : fmt::format("Opened {} → {} (+{} more; header metadata added, could not plate solve)",
                                       source_name, tiff_name, n - 1);
    }
    if (!result.failed.empty()) message += fmt::format(" · {} could not be opened", result.failed.size());
    pending_banner = message;
    // Comes last because the sidecars are copied out of the first sub-job's folder.
    remove_subjobs();
}

}  // namespace brevant::lr_app
