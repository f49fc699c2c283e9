#pragma once
// The Lightroom window's remembered tool options (lr-loomstead-prefs.json in
// the per-user state folder, with the older lr-round-prefs.json read when it
// cannot be) and the online-catalogue ticks that an annotation searches.
//
// Nothing is cached: every read goes to disk and every save rewrites the
// whole file (the last writer wins). Values are not checked here; the panel
// offers only valid ones and each reader clamps what it needs to.
#include <filesystem>

#include "job.hpp"

namespace brevant::lr_app {

// The twelve defaults in their order: quality "medium", roundStrength 1.0,
// noiseStrength 1.0, starRamp 50, fieldUniformity 50, enhanceNebula false,
// nebulaStrength 100, gpuDevice "auto", starSenses true, cameraDetails true,
// fitsStretch true, fitsBayer "auto".
Json default_loomstead_prefs();

// The defaults with the stored object's keys laid over them in the file's
// order (a known key keeps its place, a new one goes last). The stored file
// is lr-loomstead-prefs.json, or lr-round-prefs.json when that one is
// missing, unreadable or not JSON; a stored value that is no object leaves
// the defaults alone. Never fails.
Json read_loomstead_prefs();

// Lays the patch's keys (when it is an object) over the current preferences
// and writes them all to lr-loomstead-prefs.json; failures are dropped.
void save_loomstead_prefs(const Json& patch);

// The online-catalogue ticks: the job folder's online-catalogs.json, else the
// per-user one, the first that parses as an object, unchanged; else the
// built-in ticks (format "v" 8).
Json read_online_settings(const std::filesystem::path& job_dir);

// Where the two files lie.
std::filesystem::path loomstead_prefs_path();
std::filesystem::path round_prefs_path();

}  // namespace brevant::lr_app
