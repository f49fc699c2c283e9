#pragma once
// The catalogue, star look-up and save-as job threads that the window and
// the Lightroom window share. Each runs one blocking tool run on its own
// detached thread and reports once through its sink, which posts the event
// of its window's loop (and drops it when that loop has ended).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lr_tiff.hpp"

#include "job.hpp"

namespace brevant::job_threads {

struct Sink {
    std::function<void()> reload_after_online;
    std::function<void(std::string id, std::string result)> star_distance;
    std::function<void(bool failed, std::string text)> saved;
};

// tasks::run_field_catalog_opts(job, local_only, no overlay), then the
// reload; posted in every case.
void start_field_catalog(Job job, bool local_only, Sink sink);
// tasks::run_star_lookup(ra, dec), then (id, its JSON text).
void start_star_lookup(std::string id, double ra, double dec, Sink sink);
// tasks::write_annotated(job folder, target), then (false, display name) or
// (true, the error text).
void start_save_as(Job job, std::filesystem::path target, std::string display_name, Sink sink);

// --- The Lightroom mode's worker threads ---

// One prepared item of a metadata batch: the picture to try first, the one to
// try second (may be empty), and the item's own job folder.
struct BatchItem {
    std::filesystem::path first;
    std::filesystem::path second;
    Job job;
};

// What a batch worker found for one item.
struct BatchOutcome {
    std::optional<std::string> error;
    std::optional<std::string> key;  // the solve-cache key, when one was computed
    bool solved = false;
    bool reused = false;             // taken from the solve cache
};

// One item's result slot; the worker that claimed the item fills it once.
struct BatchSlot {
    std::mutex lock;
    std::optional<BatchOutcome> outcome;
};

// What the batch workers share: the items and settings (read only), the
// claim counter and one slot per item.
struct BatchWork {
    std::span<const BatchItem> items;
    std::span<BatchSlot> slots;  // as many as items
    bool light = false;          // tasks::qy_perf_solve_v2, read once for the batch
    std::optional<unsigned> solver_threads;
    std::atomic<std::size_t> next{0};
};

// The plate solve of one item: the picture made the item's input.tif, the
// solve cache (not in the light way), the hinted pass, then every index.
BatchOutcome solve_batch_item(const BatchItem& item, bool light, std::optional<unsigned> solver_threads);

// A batch worker's body: claims items in order until none is left and stores
// each outcome in its slot.
void run_batch_worker(BatchWork& work);

// Stores the job's solution in the solve cache on a detached thread.
void start_cache_store(Job job, std::string key);

// The Lightroom window's export: the picture composed from input.tif and the
// tools' results, written as the 16-bit TIFF itself (direct) or through the
// job's tmp-saveas.tif converted to the format of the output's extension
// (png, jpg/jpeg, tif/tiff: 8-bit RGB).
struct ExportJob {
    Job job;
    std::filesystem::path output;
    std::optional<lr_tiff::RoundStars> round;
    std::optional<lr_tiff::ReduceNoise> noise;
    std::optional<lr_tiff::Overlay> overlay;
    double master_opacity = 1.0;
    std::string software;
    bool bigtiff_allowed = false;
    std::string success_text;
    bool direct = true;
};
// The export's body: (false, success text, " (BigTIFF)" added when written
// so) or (true, the error). A failed conversion leaves tmp-saveas.tif.
std::pair<bool, std::string> run_export(const ExportJob& work);
// The same on a detached thread, reported once through `done`.
void start_export(ExportJob work, std::function<void(bool failed, std::string text)> done);

}  // namespace brevant::job_threads
