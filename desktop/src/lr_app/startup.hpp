#pragma once
// The Lightroom mode's start-up: reading its command line, choosing the job
// folder, writing the request of a batch file, and handing over to a
// headless run or to the Lightroom window.
#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <span>
#include <string_view>
#include <string>

#include "job.hpp"
#include "lr_app/window.hpp"

namespace brevant::lr_app {

// The Lightroom options of a command line (program path first). Only the
// first occurrence of an option counts; an option given last has no value.
struct LightroomArgs {
    std::optional<std::string> batch;  // "--lr-batch"
    std::optional<std::string> job;    // "--lr-job", else "--job"
    std::optional<std::string> mode;   // "--mode"
    std::optional<std::string> catalog_hint;
    bool headless = false;             // "--headless"
    bool lightroom = false;            // "--lightroom"
    bool setup = false;                // "--setup"
    // "--edit-in": the picture is the copy that the host's external-editor
    // command made for this edit, and may be written in place. Without it a
    // picture is never opened for writing.
    bool edit_in = false;
    // A value-taking option ("--lr-batch", "--lr-job", "--job", "--mode")
    // given without its value: last, or followed by another "--" option.
    std::optional<std::string> missing_value;
    std::optional<std::string> picture;  // positional_file_arg
    // A headless run: "--headless", or a batch value.
    bool runs_headless() const { return headless || batch.has_value(); }
};
LightroomArgs read_lightroom_args(std::span<const std::string> args);

// The job folder of a batch file that is no folder: beside it, named after
// it without its extension ("batch" when it has no usable name) and "-job"
// (X/lr-batch.json -> X/lr-batch-job; a bare name lies in ".").
std::filesystem::path batch_job_folder(const std::filesystem::path& batch_file);

// The request of a batch file's JSON: an array becomes {"mode":
// "metadata-batch", "items": array}; an object is kept, with "mode":
// "metadata-batch" added only when it has no "mode"; any other value gives
// an empty "items".
Json batch_request(const Json& batch);

// A file that must hold one JSON value, read whole: one line naming the
// file on failure ("{path}: cannot read: ...", "{path}: empty file",
// "{path}: not valid JSON (... at byte N)").
std::expected<Json, std::string> read_json_file(const std::filesystem::path& path);

// The job folder and mode of a headless run. A batch folder is used as it
// stands; a batch file is read first and must hold an array or an object,
// then gets its own job folder (created) with the request written into it.
struct HeadlessPlan {
    std::filesystem::path job_dir;
    std::optional<std::string> mode;
    // The request as read (or, for a batch, written) at the start: the run
    // takes this one, so the file is read once, to one cap.
    std::optional<Json> request = std::nullopt;
};
// A run that cannot start: the message, and the job folder that receives the
// error hand-back when there is one already (nothing is created for it).
struct HeadlessRefusal {
    std::string message;
    std::optional<std::filesystem::path> job_dir;
};
std::expected<HeadlessPlan, HeadlessRefusal> plan_headless(const LightroomArgs& args);

// The mode of a run, for both roads: the --mode option when given, else the
// request's "mode" when it is a text, else none (the road's default). A
// "mode" of another type names no tool and must not fall back to the default:
// "{request_file}: unsupported {road}mode: 7 (a JSON number)" (`road` is
// "headless " or empty).
std::expected<std::optional<std::string>, std::string> request_mode(const std::optional<std::string>& option,
                                                                   const Json& request,
                                                                   const std::filesystem::path& request_file,
                                                                   std::string_view road);

// The headless run with its hand-back: 0 after success; after a failure the
// error form of apply.json (unless the run wrote one), "HEADLESS_ERROR: "
// and the message on `err`, and 1.
int run_headless_main(const LightroomArgs& args, const paths::Release& release, std::ostream& out,
                      std::ostream& err);

// How the window opens for a command line without a headless run. `setup_needed`
// is asked only when nothing is named. On the picture path the picture's job
// is built (prepare_opened_file_job). A named job whose request's "mode" is
// not a text is refused (request_mode), with its folder for the error
// hand-back.
std::expected<WindowStart, HeadlessRefusal> plan_window(const LightroomArgs& args,
                                                       const std::function<bool(const Job&)>& setup_needed);

}  // namespace brevant::lr_app
