/*
 * Moves each call's arguments into a new detached thread, so nothing the caller holds has to
 * outlive the call. The thread runs one blocking function from tasks and then calls the matching
 * Sink function on that same thread. A Sink function that is left empty is skipped.
 */
#include "job_threads.hpp"

#include <thread>

#include "tasks.hpp"

namespace brevant::job_threads {

void start_field_catalog(Job job, bool local_only, Sink sink) {
    std::thread([job = std::move(job), local_only, sink = std::move(sink)] {
        tasks::run_field_catalog_opts(job, local_only, false);
        if (sink.reload_after_online) sink.reload_after_online();
    }).detach();
}

void start_star_lookup(std::string id, double ra, double dec, Sink sink) {
    std::thread([id = std::move(id), ra, dec, sink = std::move(sink)] {
        std::string result = tasks::run_star_lookup(ra, dec);
        if (sink.star_distance) sink.star_distance(id, std::move(result));
    }).detach();
}

void start_save_as(Job job, std::filesystem::path target, std::string display_name, Sink sink) {
    std::thread([job = std::move(job), target = std::move(target), name = std::move(display_name),
                 sink = std::move(sink)] {
        auto r = tasks::write_annotated(job.dir, target);
        // The picture is written even when nobody listens; only the report is dropped.
        if (!sink.saved) return;
        if (r) {
            sink.saved(false, name);
        } else {
            sink.saved(true, r.error());
        }
    }).detach();
}

}  // namespace brevant::job_threads
