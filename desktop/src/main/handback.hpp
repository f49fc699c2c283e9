#pragma once
// The hand-back of the annotation: Apply (overlay.png and apply.json for the
// host, then the app ends) and Save as (the annotated picture to a file the
// user picked, the app stays open), as plain state and decisions that the
// App drives on the main thread.
//
// One hand-back at a time: bake() asks the page for the overlay and arms a
// 45 s deadline; the first of the page's "missing" answer, a data-URL answer,
// the page's "overlayPng" message or the deadline finishes it (take());
// whatever comes later finds nothing pending.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "job.hpp"

namespace brevant::handback {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kDeadline{45};

// The error that Apply hands the host when no annotation layer exists.
inline constexpr const char* kNoLayerError = "No annotation layer was made; nothing was added to your picture.";

// A pending hand-back: Apply without a target, Save as with one.
struct Pending {
    std::optional<std::filesystem::path> save_target;
    bool apply() const { return !save_target; }
};

class HandBack {
public:
    // Starts a hand-back, replacing a pending one and restarting the
    // deadline; answers the script to evaluate in the page.
    std::string bake(std::optional<std::filesystem::path> target, Clock::time_point now);
    // Whether the deadline is set and has passed.
    bool due(Clock::time_point now) const { return deadline_ && now >= *deadline_; }
    // Clears the deadline and takes the pending hand-back (nothing when none).
    std::optional<Pending> take();
    bool pending() const { return pending_.has_value(); }

private:
    std::optional<Pending> pending_;
    std::optional<Clock::time_point> deadline_;
};

// The page script of a bake: the page's bake function, or 'missing'.
std::string bake_script(bool apply);

// The page's answer (a JSON text made from the script's result): a JSON
// string's content, else the text itself.
std::string answer_value(const std::string& text);

enum class Answer {
    Missing,  // the page has no bake function: finish now
    DataUrl,  // the overlay itself: write it, then finish
    Wait,     // the page posts "overlayPng", or the deadline ends it
};
Answer classify_answer(const std::string& value);

// Whether job.json's "source" is "filter" (Photoshop started the job as a
// filter); a missing or non-text source is a panel job ("uxp").
bool is_filter_job(const Job& job);

// Apply's answer to the host, written directly to apply.json: {"status":"ok"}
// and a line feed when overlay.png is in the job folder; otherwise
// {"status":"error","error": kNoLayerError} and a line feed, since the host
// would otherwise be told "ok" with nothing to place. Answers whether "ok"
// was written.
bool write_apply_answer(const Job& job);

// The AppleScript statement that makes Photoshop run the script file, the
// path's backslashes and double quotes escaped inside its quoted string.
std::string photoshop_statement(const std::filesystem::path& script);

// The script Photoshop is handed for a filter job: the app's own resource
// copied to job/place_overlay.jsx. Nothing when the resource is missing or
// the copy fails; a file already in the (writable) job folder is never used.
std::optional<std::filesystem::path> placement_script(const Job& job,
                                                      const std::optional<std::filesystem::path>& resource);

// The save dialog's filters for a format name, first the one the name asks
// for: "png" PNG, JPEG, TIFF; "tif"/"tiff" TIFF, JPEG, PNG; else JPEG, TIFF, PNG.
struct Filter {
    std::string name;
    std::vector<std::string> extensions;
};
std::vector<Filter> save_filters(std::string format);
// The chosen path, given the first filter's first extension when it has none.
std::filesystem::path with_default_extension(std::filesystem::path chosen, const std::vector<Filter>& filters);
// Whether the path's extension names a format Save as writes (jpg, jpeg, tif,
// tiff, png in any case); else the status that refuses it.
std::optional<std::string> unsavable_reason(const std::filesystem::path& target);

// Whether a request's final status has been written to apply.json. Closing
// the window or Cancel afterwards leaves that answer alone instead of
// turning it into "cancel".
class FinalStatus {
public:
    void written() { written_ = true; }
    bool was_written() const { return written_; }
    // The close and Cancel answer: "cancel" unless a final status stands.
    void on_close(const Job& job) const;

private:
    bool written_ = false;
};

// --- The tool results (stars, noise, align, FITS) ---

// The closing message shown for a tool's result object.
std::string closing_message(const Json& result);

// The error answer of a tool request: {"status": "error", "error": text},
// pretty-printed.
void write_tool_error(const Job& job, const std::string& error);
// The success answers: align-result.json with the result, then apply.json "ok".
void write_tool_result(const Job& job, const Json& result);

// How long the closing message stays before the app ends: nothing (at once)
// under --affinity with the host exchange on, else 2.5 s.
inline constexpr std::chrono::milliseconds kToolQuitDelay{2500};
std::optional<std::chrono::milliseconds> tool_quit_delay(bool affinity);

}  // namespace brevant::handback
