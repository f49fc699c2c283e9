#pragma once
// The catalogue, star look-up and save-as job threads that the window and
// the Lightroom window share. Each runs one blocking tool run on its own
// detached thread and reports once through its sink, which posts the event
// of its window's loop (and drops it when that loop has ended).
#include <filesystem>
#include <functional>
#include <string>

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

}  // namespace brevant::job_threads
