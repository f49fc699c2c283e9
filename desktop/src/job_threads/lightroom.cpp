// The Lightroom mode's worker threads: the metadata batch's per-item solve,
// the cache store and the export of the Lightroom window.
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cache.hpp"
#include "catalogs.hpp"
#include "codecs.hpp"
#include "job_threads.hpp"
#include "lr_app/platesolve.hpp"
#include "solve_flow.hpp"
#include "tasks.hpp"
#include "text.hpp"

namespace brevant::job_threads {

namespace fs = std::filesystem;

// Works in steps that end at the first success or error: choose a picture, copy it to the job's
// input, try the cache, then the hinted and the blind solve. If both solves fail, solved stays
// false and error stays empty, so a caller must check both. The key is returned even then, if one
// was made.
BatchOutcome solve_batch_item(const BatchItem& item, bool light, std::optional<unsigned> solver_threads) {
    BatchOutcome out;
    // The item's input picture, else its source, else the plug-in's preview;
    // the first one named is the one a message names.
    fs::path picture = item.job.file("input.jpg");
    // Holds while input.jpg is the choice; it only words the error message below.
    bool preview = true;
    if (job::is_file(item.first)) picture = item.first, preview = false;
    else if (!item.second.empty() && job::is_file(item.second)) picture = item.second, preview = false;
    if (!job::is_file(picture)) {
        const fs::path& named = !item.first.empty() ? item.first : !item.second.empty() ? item.second : picture;
        out.error = fmt::format("No input image found for metadata-only plate solve: {} is not there",
                                text::utf8_lossy(named.native()));
        return out;
    }
    const Job& job = item.job;
    if (auto copied = tasks::copy_frame_to_input(job.dir, picture, !light); !copied) {
        out.error = fmt::format("Could not read {} {}: {}", preview ? "temporary preview image" : "image",
                                text::utf8_lossy(picture.native()), copied.error());
        return out;
    }
    // The key is made after the copy, once the job folder holds this item's picture. A cache hit
    // returns before the index check, so a picture solved earlier works with no star catalogues
    // installed.
    if (!light) {
        out.key = cache::key(job.dir);
        if (out.key && cache::restore(job.dir, *out.key)) {
            out.solved = out.reused = true;
            return out;
        }
        tasks::extract_camera_meta(job.dir, job.file("input.tif"));
    }
    const auto indexes = catalogs::index_candidates(job);
    if (indexes.empty()) {
        out.error = "No star catalogues installed.";
        return out;
    }
    const bool hinted = light ? lr_app::solve_light_hints(job, solver_threads)
                              : solve_hinted_mode(job, tasks::kModeOverlayHtml, [](const std::string&) {});
    // The blind solve runs only when the hinted pass has failed.
    out.solved = hinted || lr_app::solve_blind(job, indexes, light ? tasks::kModeDsoJson : tasks::kModeOverlayHtml,
                                               solver_threads);
    return out;
}

// fetch_add hands each index to one worker only, so no item is solved twice. With 3 items and 2
// workers, indexes 0 to 2 are solved, and 3 and 4 tell the two workers to stop.
void run_batch_worker(BatchWork& work) {
    for (;;) {
        const std::size_t i = work.next.fetch_add(1);
        if (i >= work.items.size()) return;
        // Solved before the lock is taken, so whoever reads the slot waits only for the short
        // move.
        BatchOutcome outcome = solve_batch_item(work.items[i], work.light, work.solver_threads);
        std::lock_guard lock(work.slots[i].lock);
        work.slots[i].outcome = std::move(outcome);
    }
}

void start_cache_store(Job job, std::string key) {
    std::thread([job = std::move(job), key = std::move(key)] { cache::store(job.dir, key); }).detach();
}

namespace {

// The extension of the target, in lower case, picks the format: "Photo.JPG" is written as JPEG.
// The TIFF branch writes its file itself; the others encode into memory and go through
// write_output_file, which puts the finished file in place by a rename.
std::expected<void, std::string> convert_picture(const fs::path& from, const fs::path& to) {
    auto picture = codecs::decode_file(from);
    if (!picture) return std::unexpected(fmt::format("{}: {}", text::utf8_lossy(from.native()), picture.error()));
    const std::uint32_t w = picture->info.width, h = picture->info.height;
    const std::string ext = text::lower_ascii(to.extension().native());
    const auto rgb = codecs::to_rgb8(*picture);
    // Starts as an error with no text, which the chosen encoder replaces.
    std::expected<std::vector<std::uint8_t>, std::string> bytes = std::unexpected(std::string());
    if (ext == ".tif" || ext == ".tiff") return codecs::write_rgb8_tiff_replacing(to, w, h, rgb);
    if (ext == ".jpg" || ext == ".jpeg") {
        bytes = codecs::encode_rgb_jpeg(w, h, rgb, 95);
    } else if (ext == ".png") {
        // Filled with 255, so alpha is opaque and the loop copies only the three colours. The
        // size_t cast keeps the pixel count from wrapping at 32 bits.
        std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4, 255);
        for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
            for (int c = 0; c < 3; ++c) rgba[4 * i + c] = rgb[3 * i + c];
        bytes = codecs::encode_rgba_png(w, h, rgba);
    } else {
        return std::unexpected(fmt::format("{}: no picture format for the extension \"{}\"",
                                           text::utf8_lossy(to.native()), ext));
    }
    if (!bytes) return std::unexpected(bytes.error());
    return job::write_output_file(to, {reinterpret_cast<const char*>(bytes->data()), bytes->size()});
}

}  // namespace

// Composes straight into the output when direct, else into tmp-saveas.tif in the job folder, which
// is then converted and removed. The first member of the result is true on failure.
std::pair<bool, std::string> run_export(const ExportJob& w) {
    // A name the picture cannot go to is refused before any of it is made.
    if (auto to = job::output_target(w.output); !to) return {true, to.error()};
    const fs::path target = w.direct ? w.output : w.job.file("tmp-saveas.tif");
    auto combined = lr_tiff::combine_loomstead_tiff16_master(w.job.file("input.tif"), w.round, w.noise, w.overlay,
                                                             w.master_opacity, target, w.software, w.bigtiff_allowed);
    if (!combined) return {true, combined.error()};
    if (w.direct) return {false, w.success_text + (combined->bigtiff ? " (BigTIFF)" : "")};
    if (auto ok = convert_picture(target, w.output); !ok) return {true, ok.error()};
    std::error_code ec;
    // The output is already in place, so a failed removal does not turn the export into an error.
    fs::remove(target, ec);
    return {false, w.success_text};
}

void start_export(ExportJob work, std::function<void(bool failed, std::string text)> done) {
    // done is called on this worker thread, not on the caller's.
    std::thread([work = std::move(work), done = std::move(done)] {
        auto [failed, text] = run_export(work);
        if (done) done(failed, std::move(text));
    }).detach();
}

}  // namespace brevant::job_threads
