/*
 * Carries out one job folder's request. run_headless settles the request and the mode, binds them
 * with the job, the output stream and the start time in a Run, and hands over to the code for that
 * mode. The round, noise and annotate runs meet in hand_back, which writes the TIFF, then the
 * plate metadata, then the success record and line. The metadata-only and FITS runs write no
 * picture through hand_back and close with records of their own. Errors travel back as text in
 * std::expected.
 */
#include "lr_app/headless.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "catalogs.hpp"
#include "lr_app/common.hpp"
#include "lr_app/batch.hpp"
#include "lr_app/fits.hpp"
#include "lr_app/handback.hpp"
#include "lr_app/platesolve.hpp"
#include "lr_app/prefs.hpp"
#include "lr_app/startup.hpp"
#include "lr_meta.hpp"
#include "lr_tiff.hpp"
#include "stars.hpp"
#include "tasks.hpp"
#include "text.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// A value of the wrong type counts as absent: the text "0.5" gives nothing, so a parameter filled
// from it stays unset.
std::optional<double> number_of(const Json& o, const char* key) {
    const Json* v = member(o, key);
    return v && v->is_number() ? std::optional(v->get<double>()) : std::nullopt;
}

// "roundStrength" (or "noiseStrength"), else "strength"; a present key that
// is no number gives the default.
double strength_of(const Json& options, const char* key) {
    // The first key decides as soon as it is present: with roundStrength as the text "0.4" and
    // strength 0.3 the result is 1.0, not 0.3. Only an absent key falls through to strength.
    if (const Json* v = member(options, key)) return v->is_number() ? v->get<double>() : 1.0;
    return number_of(options, "strength").value_or(1.0);
}

// One run's context. The job, request and stream are held by reference, so a Run must not outlive
// the run_headless call that builds it. The start time is taken there before the request is read,
// so headless_total_ms includes that reading.
struct Run {
    const Job& job;
    const Json& request;
    std::string software;
    Clock::time_point start;
    std::ostream& out;

    // The returned callback refers to this Run and to the tracker, so both must live until the
    // engine call returns. The line printed carries the tracker's display text, and the flush lets
    // a reader of the stream see each step at once.
    stars::Progress progress_sink(job::ProgressTracker& tracker) const {
        return [this, &tracker](const std::string& text, double percent) {
            const auto record = tracker.record(job, text, percent);
            out << progress_line(percent, record.display) << std::flush;
        };
    }

    // Writes the picture and hands it back: the shared tail of the tool runs.
    std::expected<void, std::string> hand_back(std::string_view label, std::string_view tool,
                                               const std::optional<lr_tiff::RoundStars>& round,
                                               const std::optional<lr_tiff::ReduceNoise>& noise,
                                               const std::optional<lr_tiff::Overlay>& overlay, bool solve,
                                               const std::optional<Json>& report, bool timed) const {
        auto name = request_output_path(job.dir, request, label);
        if (!name) return std::unexpected(name.error());
        auto t0 = Clock::now();
        lr_tiff::Combined combined;
        // The picture goes to the target that write_output supplies, and the steps below use the
        // path it returns, not the name asked for. The size and byte count leave the lambda
        // through combined, since its result carries only success or an error.
        auto placed = write_output(*name, [&](const fs::path& target) -> std::expected<void, std::string> {
            auto c = lr_tiff::combine_loomstead_tiff16_master(job.file("input.tif"), round, noise, overlay, 1.0,
                                                              target, software, false);
            if (!c) return std::unexpected(c.error());
            combined = *c;
            return {};
        });
        if (!placed) return std::unexpected(placed.error());
        if (timed) job::perf_record_ms(job, "combine_loomstead_tiff16_ms", ms_since(t0));
        t0 = Clock::now();
        const auto metadata = ensure_plate_metadata(job, tool, solve);
        if (timed) job::perf_record_ms(job, "ensure_plate_metadata_ms", ms_since(t0));
        // The success record follows the picture and its metadata, so a failed combine or write
        // returns before any success is recorded or printed.
        write_lr_apply_ok(job.dir, *placed, metadata,
                          build_lr_apply_extra(tool, combined.width, combined.height, combined.bytes, report));
        if (timed) job::perf_record_ms(job, "headless_total_ms", ms_since(start));
        out << "HEADLESS_OK " << lossy(*placed) << "\n" << std::flush;
        return {};
    }

    // A run that failed on a picture that cannot be read says so as the
    // other runs do, with the reader's own reason.
    std::string failure(std::string error) const {
        // The missing file is tested before the unreadable one, and the engine's own error is kept
        // only when input.tif is there and reads.
        if (!job::is_file(job.file("input.tif"))) return "No input image found: " + lossy(job.file("input.tif")) + " is not there";
        if (auto readable = picture_readable(job.file("input.tif")); !readable)
            return fmt::format("Could not read input.tif: {}", readable.error());
        return error;
    }

    void probe_gpu() const {
        const auto t0 = Clock::now();
        stars::probe_and_write_gpu_info(job.dir);
        job::perf_record_ms(job, "probe_gpu_ms", ms_since(t0));
    }

    std::expected<void, std::string> round() const {
        probe_gpu();
        const RoundOptions o = round_options(request);
        job::ProgressTracker tracker;
        auto t0 = Clock::now();
        auto report = stars::remove(job, progress_sink(tracker), o.params);
        if (!report) return std::unexpected(failure(report.error()));
        job::perf_record_ms(job, "engine_ms", ms_since(t0));
        const auto solved_flag = [](const Json* v) { return v && v->is_boolean() && v->get<bool>(); };
        // The report may carry plate_solved at its top level or inside rounding, and either one
        // being the boolean true makes solve true for ensure_plate_metadata. The text "true" or a
        // number counts as not solved.
        const Json* rounding = member(*report, "rounding");
        const bool solve = solved_flag(member(*report, "plate_solved")) ||
                           (rounding && solved_flag(member(*rounding, "plate_solved")));
        return hand_back("Rounded", "Round Stars",
                         lr_tiff::RoundStars{job.file("starless.tif"), job.file("stars.tif"), o.strength}, std::nullopt,
                         std::nullopt, solve, *report, true);
    }

    std::expected<void, std::string> noise() const {
        probe_gpu();
        // The strength is not given to the engine: it is applied in hand_back, when denoised.tif
        // is combined with the input.
        const double strength = noise_strength(request);
        job::ProgressTracker tracker;
        auto t0 = Clock::now();
        auto report = stars::denoise(job, progress_sink(tracker));
        if (!report) return std::unexpected(failure(report.error()));
        job::perf_record_ms(job, "engine_ms", ms_since(t0));
        return hand_back("Denoised", "Reduce Noise", std::nullopt,
                         lr_tiff::ReduceNoise{job.file("denoised.tif"), strength}, std::nullopt, false, *report,
                         true);
    }

    // input.tif of the job, else made from the request's "input_path" (else
    // the plug-in's input.jpg preview); `what` names the run in the message
    // of a job with neither.
    std::expected<void, std::string> ensure_input(std::string_view what) const {
        // An existing input.tif wins, so an input_path in the request is then not looked at.
        if (job::is_file(job.file("input.tif"))) return {};
        fs::path candidate = job.file("input.jpg");
        bool preview = true;  // the plug-in's own rendering, not the user's file
        const auto named = text_of(request, "input_path");
        // A named path that is no file does not end the run: the candidate stays input.jpg, and
        // preview stays true for the wording of a later read error. The comma puts both
        // assignments under the if.
        if (named && job::is_file(*named)) candidate = *named, preview = false;
        if (!job::is_file(candidate))
            return std::unexpected(fmt::format("No input image found for {}: {} is not there", what,
                                               named && !named->empty() ? *named : lossy(job.file("input.tif"))));
        const auto t0 = Clock::now();
        if (auto copied = tasks::copy_frame_to_input(job.dir, candidate, !tasks::qy_perf_solve_v2()); !copied)
            return std::unexpected(fmt::format("Could not read {} {}: {}", preview ? "temporary preview image" : "image",
                                               lossy(candidate), copied.error()));
        job::perf_record_ms(job, "copy_frame_to_input_ms", ms_since(t0));
        return {};
    }

    std::expected<void, std::string> annotate() const {
        if (auto input = ensure_input("Annotate Sky"); !input) return input;
        if (auto solved = headless_solve_and_catalog(job, true); !solved) return solved;
        // A solve that reports success is not taken as proof of the overlay: the file is checked
        // before hand_back blends it.
        if (!job.has("overlay.png")) return std::unexpected("Plate solve completed without overlay.png.");
        return hand_back("Annotated", "Annotate Sky", std::nullopt, std::nullopt,
                         lr_tiff::Overlay{job.file("overlay.png"), overlay_opacity(job)}, true, std::nullopt, false);
    }

    std::expected<void, std::string> metadata_only() const {
        if (auto input = ensure_input("metadata-only plate solve"); !input) return input;
        // Checked before the solve, so that missing catalogues give this message and not a solver
        // error.
        if (catalogs::index_candidates(job).empty()) return std::unexpected("No star catalogues installed.");
        auto t0 = Clock::now();
        if (auto solved = headless_solve_and_catalog(job, false); !solved) {
            // A picture that did not lock still counts as a finished run and is recorded with
            // plate_solved false; other errors are returned. The distinction rests on this text in
            // the error, so rewording that message would turn the unsolved case into a failure.
            if (solved.error().find("did not lock") == std::string::npos) return solved;
            const auto written = lr_meta::write_tool_metadata(job.dir, kMetaTool);
            write_lr_apply_ok(job.dir, "", written.written ? std::optional(job.file("lr-metadata.json")) : std::nullopt,
                              Json{{"tool_label", kMetaTool}, {"plate_solved", false}});
            out << "HEADLESS_OK metadata-only (unsolved)\n" << std::flush;
            return {};
        }
        job::perf_record_ms(job, "headless_solve_and_catalog_ms", ms_since(t0));
        t0 = Clock::now();
        const auto metadata = ensure_plate_metadata(job, kMetaTool, true);
        job::perf_record_ms(job, "ensure_plate_metadata_ms", ms_since(t0));
        write_lr_apply_ok(job.dir, "", metadata, Json{{"tool_label", kMetaTool}, {"plate_solved", true}});
        job::perf_record_ms(job, "headless_total_ms", ms_since(start));
        out << "HEADLESS_OK metadata-only\n" << std::flush;
        return {};
    }

    std::expected<void, std::string> fits() const {
        const auto files = fits_files_of(request);
        if (files.empty()) return std::unexpected("No FITS or XISF files specified.");
        const FitsSettings settings = fits_settings(request, read_loomstead_prefs(), false);
        const auto import = convert_fits_batch(job, software, files, settings, [this](const std::string& text, double pc) {
            out << progress_line(pc, text) << std::flush;
        });
        job::perf_record_ms(job, "headless_total_ms", ms_since(start));
        // Each file was converted or failed on its own; the hand-back lists both.
        write_fits_import_handback(job.dir, import);
        // The hand-back is already written here, so it exists even when every file failed. One
        // imported item is enough for success: two items and one failure print one HEADLESS_FAILED
        // line, then "HEADLESS_OK imported 2".
        if (import.items.empty()) return std::unexpected("FITS / XISF open failed: " + import.failure_text());
        for (const auto& f : import.failed)
            out << "HEADLESS_FAILED " << lossy(f.source) << ": " << f.error << "\n";
        out << "HEADLESS_OK imported " << import.items.size() << "\n" << std::flush;
        return {};
    }
};

}  // namespace

namespace {

// When options is present it is the sole source: a strength beside it at the top level is ignored.
// The result refers into the request, which must outlive it.
const Json& options_of(const Json& request) {
    const Json* o = member(request, "options");
    return o ? *o : request;
}

}  // namespace

RoundOptions round_options(const Json& request) {
    const Json& o = options_of(request);
    RoundOptions r;
    stars::RemoveParams& p = r.params;
    // Stays at full strength whatever the request says; the requested value goes to r.strength and
    // is applied once, when the TIFF is combined.
    p.round_strength = 1.0;
    p.quality = text_of(o, "quality");
    p.star_ramp = number_of(o, "starRamp");
    p.field_uniformity = number_of(o, "fieldUniformity");
    p.nebula_strength = number_of(o, "nebulaStrength");
    const Json* enhance = member(o, "enhanceNebula");
    p.enhance_nebula = enhance && enhance->is_boolean() && enhance->get<bool>();
    // "auto" in any letter case leaves the device unset, as an absent key does.
    if (auto gpu = text_of(o, "gpuDevice"); gpu && text::lower_ascii(*gpu) != "auto") p.gpu_device = gpu;
    p.doc_path = text_of(request, "source_path").value_or("lightroom-input");
    r.strength = std::clamp(strength_of(o, "roundStrength"), 0.0, 1.0);
    return r;
}

double noise_strength(const Json& request) {
    return std::clamp(strength_of(options_of(request), "noiseStrength"), 0.0, 1.0);
}

// The number is padded to five characters so that the lines align: 42 gives "[ 42.0%]" and 100
// gives "[100.0%]".
std::string progress_line(double percent, std::string_view text) { return fmt::format("[{:5.1f}%] {}\n", percent, text); }

std::string software_label(const paths::Release& release) {
    return fmt::format("Loomstead {} (build {})", release.version, release.build);
}

double overlay_opacity(const Job& job) {
    const auto text = job::read_text(job.file("overlay-opacity.txt"));
    if (!text) return 100.0;
    const std::string t(text::trim(*text));
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole trimmed text must be the number: "65" gives 65, while "65%" stops before the sign
    // and gives 100. The value is not limited to a range here.
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 100.0;
    return v;
}

std::expected<void, std::string> run_headless(const Job& job, const paths::Release& release,
                                              const std::optional<std::string>& mode_arg, std::ostream& out,
                                              const std::optional<Json>& given) {
    const auto start = Clock::now();
    job::perf_reset(job);
    // The request that is there must be read whole: one the reader cannot
    // take is an error, never a run of the default mode.
    Json request = given && given->is_object() ? *given : Json::object();
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link counts as present and is read,
    // not passed over as a missing request. A given request, even one that is no object, keeps the
    // file from being read.
    if (const fs::path file = job.file("lr-request.json"); !given && fs::exists(fs::symlink_status(file, ec))) {
        auto read = read_json_file(file);
        if (!read) return std::unexpected(read.error());
        if (read->is_object()) request = std::move(*read);
    }
    std::string mode = "round";
    if (mode_arg) mode = *mode_arg;
    else if (auto m = text_of(request, "mode")) mode = *m;
    const Run run{job, request, software_label(release), start, out};
    if (mode == "round") return run.round();
    if (mode == "noise" || mode == "denoise") return run.noise();
    if (mode == "annotate") return run.annotate();
    if (mode == "metadata-only") return run.metadata_only();
    if (mode == "fits") return run.fits();
    if (mode == "metadata-batch") return run_metadata_batch(job, request, start, out);
    return std::unexpected(fmt::format("Unsupported headless mode: {}", mode));
}

}  // namespace brevant::lr_app
