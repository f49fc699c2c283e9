#pragma once
// The metadata batch: sky metadata for many pictures at once. Every item gets
// a sub-job folder under "items", the items are plate-solved on a small pool
// of worker threads, the field catalogue runs once for the batch, and the
// outcome of each item goes into batch-results.json.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <ostream>
#include <string>

#include "job.hpp"

namespace brevant::lr_app {

// Workers and solver threads per run: with the batch switch on,
// min(4, cpus, max(items, 1)) workers, each solver run given
// max(cpus / workers, 2) threads when there is more than one worker; with it
// off one worker and the solver's default.
struct BatchPlan {
    std::size_t workers = 1;
    std::optional<unsigned> solver_threads;
};
BatchPlan plan_batch(bool batch_switch, unsigned cpus, std::size_t items);

// QY_PERF_BATCH: on when unset; off for the trimmed values "0", "off", "false".
bool batch_switch_on();

// The marker file inside an "items" folder that a batch made; a folder
// without it is never removed.
inline constexpr const char* kItemsMarker = ".loomstead-batch-items";

// The batch of the request's "items" in the batch job folder. Errors:
// "Missing items array for metadata-batch.", "No star catalogues installed.",
// "{items}: exists and was not made by a batch; not removed", and the
// system's text when a folder cannot be made.
std::expected<void, std::string> run_metadata_batch(const Job& job, const Json& request,
                                                    std::chrono::steady_clock::time_point start, std::ostream& out);

}  // namespace brevant::lr_app
