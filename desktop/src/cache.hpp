#pragma once
// The per-picture solve cache: the solver's outputs for the last 8 pictures
// solved, one folder per picture under support folder/"solves", named by a key
// made from the picture's decoded pixels and the solver build. A picture seen
// before is reopened without a new solve; cached solutions of other pictures
// of the same size seed a hinted solve. Nothing here reports an error: a
// picture that cannot be decoded has no key, and a cache that cannot be
// written only makes later look-ups miss.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "job.hpp"

namespace brevant::cache {

// The solver arguments of one cached solution and the index folder to use.
struct HintSet {
    std::vector<std::string> args;  // --hint-ra .. --scale-max, ten texts
    std::filesystem::path index;
};

// The twelve job files an entry holds, in copy order.
const std::vector<std::string>& cached_files();

std::filesystem::path root();
std::filesystem::path dir(const std::string& key);

// True when QY_PERF_TRACE is on and QY_PERF_COLD is set to anything but "0".
bool caching_off();

// 24 lower-case hex digits: SHA-256 of the solver build, width and height
// (32-bit little-endian) and every decoded sample of job/input.tif.
std::optional<std::string> key(const std::filesystem::path& job_dir);
// The same key of a picture file with a given build string (for the tests and
// the benchmark).
std::optional<std::string> key_of(const std::filesystem::path& picture, const std::string& build);

bool restore(const std::filesystem::path& job_dir, const std::string& key);
// Each file is copied under a temporary name and renamed, preview.html (the
// mark of a usable entry) last, so a store cut short never leaves an entry
// that looks whole.
void store(const std::filesystem::path& job_dir, const std::string& key);
// Waits until no store of this process is under way, at most `limit`; true
// when none is.
bool wait_for_stores(std::chrono::milliseconds limit);
std::vector<HintSet> hints(const std::filesystem::path& job_dir);
std::optional<std::string> edits(const std::string& key);
void save_edits(const std::string& key, const Json& value);

// The first line of "sorvenna --version", trimmed; "sorvenna" when the
// solver cannot be started or prints nothing. Probed once per process.
const std::string& solver_build();
// The probe itself, on a given program.
std::string probe_solver_build(const std::filesystem::path& program);

}  // namespace brevant::cache
