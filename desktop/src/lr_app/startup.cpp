#include "lr_app/startup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "lr_app.hpp"
#include "lr_app/handback.hpp"
#include "lr_app/headless.hpp"
#include "lr_app/jobfolder.hpp"
#include "platform.hpp"
#include "setup.hpp"
#include "stars.hpp"
#include "text.hpp"
#include "updater.hpp"
#include "suite_values.hpp"
#include "suite_files.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;

LightroomArgs read_lightroom_args(std::span<const std::string> args) {
    LightroomArgs a;
    // A value-taking option followed by another "--" option has no value: the
    // option after it is never taken for a folder, a file or a mode.
    const auto value_of = [&](const char* option) -> std::optional<std::string> {
        auto v = arg_after_in(args, option);
        if (v && v->starts_with("--")) v.reset();
        if (!v && has_arg_in(args, option) && !a.missing_value) a.missing_value = option;
        return v;
    };
    a.batch = value_of("--lr-batch");
    a.job = value_of("--lr-job");
    if (!a.job) {
        a.job = value_of("--job");
        // A job folder named by "--job" stands in for a bare "--lr-job".
        if (a.job && a.missing_value == std::string("--lr-job")) a.missing_value.reset();
    }
    a.mode = value_of("--mode");
    a.catalog_hint = arg_after_in(args, "--catalog-hint");
    a.headless = has_arg_in(args, "--headless");
    a.lightroom = has_arg_in(args, "--lightroom");
    a.setup = has_arg_in(args, "--setup");
    a.edit_in = has_arg_in(args, "--edit-in");
    a.picture = positional_file_arg_in(args);
    return a;
}

fs::path batch_job_folder(const fs::path& batch_file) {
    const fs::path parent = batch_file.has_parent_path() ? batch_file.parent_path() : fs::path(".");
    std::string stem = batch_file.has_filename() ? batch_file.stem().native() : std::string();
    if (stem.empty() || !text::is_utf8(stem)) stem = "batch";
    return parent / (stem + "-job");
}

Json batch_request(const Json& batch) {
    if (batch.is_array()) return Json{{"mode", "metadata-batch"}, {"items", batch}};
    if (batch.is_object()) {
        Json r = batch;
        if (!r.contains("mode")) r["mode"] = "metadata-batch";
        return r;
    }
    return Json{{"mode", "metadata-batch"}, {"items", Json::array()}};
}

std::expected<Json, std::string> read_json_file(const fs::path& path) {
    // A regular file only (a FIFO is never waited on, a device never read
    // on), to the cap every later reader of the job's JSON keeps, so that a
    // request taken here is never one they cannot read.
    auto read = job::read_text_within(path, job::kMaxTextBytes);
    if (!read) return std::unexpected(read.error());
    const std::string& bytes = *read;
    if (text::trim(bytes).empty()) return std::unexpected(fmt::format("{}: empty file", lossy(path)));
    if (!text::is_utf8(bytes)) return std::unexpected(fmt::format("{}: not valid JSON (not UTF-8 text)", lossy(path)));
    // The JSON reader takes a NUL byte for the end of its input and would
    // accept whatever follows it; JSON text never holds one.
    if (const auto nul = bytes.find('\0'); nul != std::string::npos)
        return std::unexpected(fmt::format("{}: not valid JSON (a NUL byte at byte {})", lossy(path), nul + 1));
    if (auto deep = suite::values::json_too_deep(bytes))
        return std::unexpected(fmt::format("{}: not valid JSON ({})", lossy(path), *deep));
    try {
        return Json::parse(bytes);
    } catch (const Json::parse_error& e) {
        const bool cut = e.byte >= bytes.size();
        return std::unexpected(fmt::format("{}: not valid JSON ({} at byte {})", lossy(path),
                                           cut ? "cut short" : "syntax error", e.byte));
    }
}

namespace {

// "a JSON array" and the like, for the messages.
std::string json_kind(const Json& v) {
    if (v.is_array()) return "a JSON array";
    if (v.is_number()) return "a JSON number";
    if (v.is_string()) return "a JSON text";
    if (v.is_boolean()) return "a JSON boolean";
    if (v.is_null()) return "JSON null";
    return "a JSON object";
}

}  // namespace

std::expected<std::optional<std::string>, std::string> request_mode(const std::optional<std::string>& option,
                                                                   const Json& request,
                                                                   const fs::path& request_file,
                                                                   std::string_view road) {
    if (option) return option;
    if (!request.is_object()) return std::optional<std::string>();
    const auto m = request.find("mode");
    if (m == request.end()) return std::optional<std::string>();
    // A mode of another type names no tool: it must not fall back to the
    // default one.
    if (!m->is_string())
        return std::unexpected(fmt::format("{}: unsupported {}mode: {} ({})", lossy(request_file), road,
                                           job::compact(*m), json_kind(*m)));
    return std::optional<std::string>(m->get<std::string>());
}

std::expected<HeadlessPlan, HeadlessRefusal> plan_headless(const LightroomArgs& args) {
    if (args.missing_value) return std::unexpected(HeadlessRefusal{fmt::format("{} needs a value", *args.missing_value), {}});
    std::error_code ec;
    const auto checked = [&](HeadlessPlan plan) -> std::expected<HeadlessPlan, HeadlessRefusal> {
        const fs::path request = plan.job_dir / "lr-request.json";
        // A request that is there must be the object its mode is read from;
        // none at all leaves the mode to the arguments and the default.
        if (fs::exists(fs::symlink_status(request, ec))) {
            auto r = read_json_file(request);
            if (r && !r->is_object())
                r = std::unexpected(fmt::format("{}: {}, not an object", lossy(request), json_kind(*r)));
            if (r)
                if (auto m = request_mode(plan.mode, *r, request, "headless "); !m) r = std::unexpected(m.error());
            if (!r) return std::unexpected(HeadlessRefusal{r.error(), plan.job_dir});
            plan.request = std::move(*r);
        }
        return plan;
    };
    if (!args.batch) {
        // A job folder named that is there (or named empty) must be a folder.
        struct stat st {};
        if (args.job && (args.job->empty() || ::lstat(args.job->c_str(), &st) == 0))
            if (auto ok = suite_files::check_folder(*args.job, "--lr-job"); !ok)
                return std::unexpected(HeadlessRefusal{ok.error(), {}});
        return checked(HeadlessPlan{args.job ? fs::path(*args.job) : paths::lightroom_job(), args.mode});
    }
    HeadlessPlan plan{fs::path(*args.batch), args.mode ? args.mode : std::optional<std::string>("metadata-batch")};
    // A batch's job folder holds its request already.
    if (fs::is_directory(plan.job_dir, ec)) return checked(plan);
    const fs::path batch_file = plan.job_dir;
    if (auto ok = suite_files::check_input(batch_file.string(), "--lr-batch"); !ok)
        return std::unexpected(HeadlessRefusal{ok.error(), {}});
    plan.job_dir = batch_job_folder(batch_file);
    const auto folder = [&]() -> std::optional<fs::path> {
        std::error_code e;
        return fs::is_directory(plan.job_dir, e) ? std::optional(plan.job_dir) : std::nullopt;
    };
    auto batch = read_json_file(batch_file);
    if (batch && !batch->is_array() && !batch->is_object())
        batch = std::unexpected(fmt::format("{}: {}, not an array or an object", lossy(batch_file), json_kind(*batch)));
    if (!batch) return std::unexpected(HeadlessRefusal{batch.error(), folder()});
    fs::create_directories(plan.job_dir, ec);
    if (!fs::is_directory(plan.job_dir))
        return std::unexpected(HeadlessRefusal{
            fmt::format("{}: cannot make the batch's job folder: {}", lossy(plan.job_dir),
                        ec ? ec.message() : std::string("a file of that name is in the way")),
            {}});
    const fs::path request = plan.job_dir / "lr-request.json";
    Json composed = batch_request(*batch);
    if (!job::write_atomic(request, job::pretty(composed)))
        return std::unexpected(
            HeadlessRefusal{fmt::format("{}: cannot write: {}", lossy(request), std::strerror(errno)), plan.job_dir});
    plan.request = std::move(composed);
    return plan;
}

int run_headless_main(const LightroomArgs& args, const paths::Release& release, std::ostream& out,
                      std::ostream& err) {
    updater::maybe_background_check(release);
    const auto planned = plan_headless(args);
    if (!planned) {
        // Nothing runs; a job folder that is there gets the error in place of
        // any answer of an earlier run.
        if (planned.error().job_dir) write_lr_apply_err(*planned.error().job_dir, planned.error().message, std::nullopt);
        err << "HEADLESS_ERROR: " << planned.error().message << "\n";
        err.flush();
        return 1;
    }
    const HeadlessPlan& plan = *planned;
    // An answer left by an earlier run in this folder must not stand for this one.
    std::error_code ec;
    fs::remove(plan.job_dir / "apply.json", ec);
    const Job job = Job::open(plan.job_dir);
    const auto ran = run_headless(job, release, plan.mode, out, plan.request);
    if (ran) return 0;
    // A run that wrote its own hand-back keeps it.
    if (!job.has("apply.json")) write_lr_apply_err(job.dir, ran.error(), std::nullopt);
    err << "HEADLESS_ERROR: " << ran.error() << "\n";
    err.flush();
    return 1;
}

std::expected<WindowStart, HeadlessRefusal> plan_window(const LightroomArgs& args,
                                                       const std::function<bool(const Job&)>& setup_needed) {
    WindowStart s;
    s.catalog_hint = args.catalog_hint;
    if (args.job) {
        s.job = Job::open(*args.job);
        s.job_named = true;
        if (auto r = job::read_json(s.job.file("lr-request.json")); r && r->is_object()) s.request = std::move(*r);
        const auto named = request_mode(args.mode, s.request, s.job.file("lr-request.json"), "");
        if (!named) return std::unexpected(HeadlessRefusal{named.error(), s.job.dir});
        const std::string mode = named->value_or("loomstead");
        s.state = StartState::OpenPicture;
        if (mode == "fits") {
            s.section = "fits";
            const auto files = s.request.contains("files") ? s.request.find("files") : s.request.find("fits_files");
            if (files != s.request.end() && files->is_array() && !files->empty()) s.pending_fits = s.request;
        } else if (mode == "annotate") {
            s.annotate_at_start = true;
        } else if (mode == "settings") {
            s.section = "fits";
            s.view = "settings";
        }
        return s;
    }
    if (args.picture) {
        if (auto opened = prepare_opened_file_job(*args.picture, args.edit_in)) {
            s.job = std::move(opened->first);
            s.job_owned = true;
            s.request = std::move(opened->second);
            if (auto it = s.request.find("mode"); it != s.request.end() && *it == "fits") {
                s.pending_fits = s.request;
                s.section = "fits";
            }
            s.state = StartState::OpenPicture;
            return s;
        }
        s.job = Job::open(paths::lightroom_job());
        s.state = StartState::SetupReady;
        return s;
    }
    s.job = Job::open(paths::lightroom_job());
    if (args.lightroom) {
        s.request = Json{{"mode", "fits"}};
        s.section = "fits";
        s.state = StartState::OpenPicture;
        return s;
    }
    if (args.setup) s.state = StartState::SetupForced;
    else s.state = setup_needed(s.job) ? StartState::SetupNeeded : StartState::SetupReady;
    return s;
}

}  // namespace brevant::lr_app
