#pragma once
// The job folder through which a host plug-in hands a picture and a request to
// brevant and takes the results back, and the small file helpers that every
// part of the app uses on it.
//
// None of these helpers reports an error: each does its work, leaves things as
// they were, or answers "nothing" (false, null, an empty optional, "[]"). The
// caller decides what a missing file means.
//
// JSON values keep their object keys in insertion order (Json below), so a
// file that is read, changed and written back keeps its order and new keys go
// last. Numbers print in the shortest form that reads back (a whole double as
// 100.0); a non-finite number prints as null.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brevant {

using Json = nlohmann::ordered_json;

namespace job {

// The whole file parsed as one JSON value (white space around it allowed);
// nothing when it is missing, unreadable, larger than kMaxTextBytes, not
// UTF-8 or not JSON.
std::optional<Json> read_json(const std::filesystem::path& path);
// A request file a host hands over: nothing when it is not there; the parsed
// object; or one line naming the file when it is there and does not parse as
// a JSON object ("star-request.json: not valid JSON", "...: not a JSON object").
std::expected<std::optional<Json>, std::string> read_request(const std::filesystem::path& path);

// The value as text: compact (no white space) or pretty (two blanks of indent,
// one member per line, no line feed at the end). Invalid UTF-8 inside strings
// is replaced.
std::string compact(const Json& v);
std::string pretty(const Json& v);

// Writes the bytes whole to a new temporary file in the target's folder (the
// suite's temporary name, suite_files::temporary_name), then
// renames it over the target, so a reader in any process sees the old or the
// new content, never a mix, and two writers of one target never share a
// temporary file. True only when both steps succeeded; on failure the target
// is untouched and the temporary file is removed. The parent folder is not
// created here. A link at the path is replaced, not followed: the job
// folder's own files never lead a write elsewhere.
bool write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The file an output named `path` is written into: a symbolic link is
// followed to the file at the end of its chain (which may not exist yet), so
// the link stays a link. A target that exists and is not a regular file, or
// that may not be written, is refused (suite_files::resolve_output): "{path}:
// a FIFO, not a regular file", "{path}: read-only (...), not replaced", or
// "{path}: {system error}".
std::expected<std::filesystem::path, std::string> output_target(const std::filesystem::path& path);

// Writes the bytes as the output named `path`: into output_target(path)
// (a link is written through and stays a link; a target that is not a regular
// file is refused, naming its kind) by write_atomic, so the final file is
// replaced whole or not at all. Errors: output_target's, or
// "{path}: {system error}".
std::expected<void, std::string> write_output_file(const std::filesystem::path& path, std::string_view bytes);

// Whether the two paths name one file (device and inode, links followed);
// false when either cannot be looked at.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The largest text the capped readers take (JSON files, manifests, XMP).
inline constexpr std::uint64_t kMaxTextBytes = std::uint64_t(256) << 20;

// The whole of a regular file (suite_files::read_input: a FIFO or device is
// refused without waiting on it), checked against `limit` while it is read:
// "{path}: a FIFO, not a regular file", "{path}: larger than {limit}, not read".
std::expected<std::string, std::string> read_text_within(const std::filesystem::path& path, std::uint64_t limit);

// Creates a new empty temporary file in the target's folder, named like the
// ones of write_atomic, with the mode an ordinary new file would have; its
// path goes to `temp`. The open descriptor, or -1 with errno set.
int create_temp_beside(const std::filesystem::path& path, std::string& temp);

// Creates the parent folder chain (a failure is ignored), prints the value
// pretty and stores it with write_atomic. Silent.
void write_pretty(const std::filesystem::path& path, const Json& value);

// A work file or folder of a run under way, registered for the guard's
// life: when the app ends before the run could remove it (a close or cancel
// mid-run), remove_scratch removes it, or, given a place to restore it to,
// renames it back there (a handed-over file the run had moved aside).
class ScratchGuard {
public:
    explicit ScratchGuard(std::filesystem::path path, std::filesystem::path restore_to = {});
    // A folder the run made for its outputs: removed only while it is empty.
    static ScratchGuard empty_folder(std::filesystem::path path);
    ~ScratchGuard();
    ScratchGuard(const ScratchGuard&) = delete;
    ScratchGuard& operator=(const ScratchGuard&) = delete;

private:
    ScratchGuard(std::filesystem::path path, bool only_empty);
    std::uint64_t id_;
};
// Undoes every registered work file and folder, the latest first.
void remove_scratch();

// Writes the bytes directly (no temporary file); false on failure.
bool write_direct(const std::filesystem::path& path, std::string_view bytes);

// The whole file as bytes; nothing when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path);

// Whether the file can be opened for reading.
bool readable(const std::filesystem::path& path);

// Whether the file at the path is a regular file (links followed).
bool is_file(const std::filesystem::path& path);

}  // namespace job

// The two statuses a host may be handed in apply.json by Job::write_apply.
enum class ApplyStatus { Ok, Cancel };

// One job folder and its parsed job.json. A plain value that can be copied to
// worker threads; `data` is not re-read when the file changes later.
struct Job {
    std::filesystem::path dir;
    Json data;  // job.json as parsed at open; null when missing or not JSON

    // Creates the folder and its missing parents (failure ignored), then reads
    // job.json in it.
    static Job open(std::filesystem::path dir);

    // True when dir/name can be opened for reading.
    bool has(std::string_view name) const;

    std::filesystem::path file(std::string_view name) const { return dir / std::string(name); }

    // job.json's "timeSeriesFolder" when it is a non-empty text: the job hands
    // over a folder of frames instead of input.tif.
    std::optional<std::filesystem::path> time_series_folder() const;

    // Removes dir/name for each name in order; failures are ignored.
    void clear_outputs(const std::vector<std::string_view>& names) const;

    // Writes apply.json directly: {"status":"ok"} or {"status":"cancel"} and a
    // line feed. A write failure is ignored.
    void write_apply(ApplyStatus status) const;

    // A compact JSON text of dir/name for the page: an array of more than 2500
    // elements is stable-sorted by magnitude (the first key of `mag_keys` that
    // holds a number; 99 without one) and cut to its 2500 brightest; any other
    // value is printed unchanged. "[]" when the file is missing or not JSON.
    static std::string json_literal(const std::filesystem::path& dir, std::string_view name,
                                    const std::vector<std::string>& mag_keys);

    // "Lock  RA 83.823  Dec -5.391" from the solution in dir/sorvenna.json;
    // nothing when it cannot be formed.
    static std::optional<std::string> lock_line(const std::filesystem::path& dir);

    // --- Settings (online-catalogue ticks, display settings, template) ---

    // First dir/name, then the support folder's name.
    std::vector<std::filesystem::path> settings_paths(std::string_view name) const;
    // Stores the ticks in both places; true when a network catalogue is ticked.
    bool save_online(const Json& ticks, bool automatic) const;
    // Creates or upgrades both online-catalogs.json files to format 8.
    void ensure_online_defaults() const;
    // True when the job's, or else the support folder's, ticks file ticks a
    // network catalogue.
    bool any_online_enabled() const;
    // "GLADE+ 3  Gaia 250" from field-online.json's counts; nothing when none.
    // Why the last online search found nothing: the "error" of
    // field-online.json ("No network connection: ..."), or a sentence when the
    // search left no field-online.json at all; nothing after a search that
    // reached its catalogues.
    std::optional<std::string> online_search_failure() const;
    std::optional<std::string> online_counts_line() const;
    void save_catalog_ui(const Json& settings) const;
    std::string catalog_ui_js() const;
    // Stores the message's "state" as the support folder's sky-template.json.
    static void save_sky_template(const Json& message);
};

namespace job {

// The default online-catalogs.json text (368 bytes, compact).
const std::string& online_defaults_text();

// --- Progress tracker (progress.json) ---

struct ChecklistItem {
    std::string key;
    std::string label;
    bool done = false;
};

struct ProgressState {
    std::vector<std::string> steps;
    std::vector<ChecklistItem> checklist;
};

struct ProgressRecord {
    std::string display;
    std::vector<ChecklistItem> checklist;
};

// Turns a stream of free-text progress lines ("[tag] ✓ text") into the job
// folder's progress.json and a display text plus checklist for the splash.
// One tracker per tracked run; safe to call from several threads.
class ProgressTracker {
public:
    // `pc` is a percentage (0..100 scale; clamped, one decimal in the file).
    ProgressRecord record(const Job& job, std::string_view line, double pc);

private:
    std::mutex mutex_;
    ProgressState state_;
};

// The "checklist" array of progress.json.
Json checklist_json(const std::vector<ChecklistItem>& items);

// --- Performance timings (perf-timings.json) ---

// True when QY_PERF_TRACE is set and, trimmed, none of "", "0", "off", "false".
bool perf_trace_enabled();
// With tracing on: removes perf-timings.json and hh-perf.json.
void perf_reset(const Job& job);
// With tracing on: sets app_stages[key] to ms rounded to one decimal.
void perf_record_ms(const Job& job, std::string_view key, double ms);
// The process-wide lock around every change of perf-timings.json.
std::mutex& perf_mutex();

// Rounds half away from zero to one decimal.
double round1(double v);

}  // namespace job
}  // namespace brevant
