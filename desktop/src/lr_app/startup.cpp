#include "lr_app/startup.hpp"

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "lr_app.hpp"
#include "lr_app/handback.hpp"
#include "lr_app/headless.hpp"
#include "lr_app/jobfolder.hpp"
#include "setup.hpp"
#include "stars.hpp"
#include "text.hpp"
#include "updater.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;

LightroomArgs read_lightroom_args(std::span<const std::string> args) {
    LightroomArgs a;
    a.batch = arg_after_in(args, "--lr-batch");
    a.job = arg_after_in(args, "--lr-job");
    if (!a.job) a.job = arg_after_in(args, "--job");
    a.mode = arg_after_in(args, "--mode");
    a.catalog_hint = arg_after_in(args, "--catalog-hint");
    a.headless = has_arg_in(args, "--headless");
    a.lightroom = has_arg_in(args, "--lightroom");
    a.setup = has_arg_in(args, "--setup");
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

HeadlessPlan plan_headless(const LightroomArgs& args) {
    if (!args.batch) return {args.job ? fs::path(*args.job) : paths::lightroom_job(), args.mode};
    HeadlessPlan plan{fs::path(*args.batch), args.mode ? args.mode : std::optional<std::string>("metadata-batch")};
    std::error_code ec;
    if (fs::is_directory(plan.job_dir, ec)) return plan;
    const fs::path batch_file = plan.job_dir;
    plan.job_dir = batch_job_folder(batch_file);
    fs::create_directories(plan.job_dir, ec);
    if (const auto batch = job::read_json(batch_file))
        job::write_pretty(plan.job_dir / "lr-request.json", batch_request(*batch));
    return plan;
}

int run_headless_main(const LightroomArgs& args, const paths::Release& release, std::ostream& out,
                      std::ostream& err) {
    updater::maybe_background_check(release);
    const HeadlessPlan plan = plan_headless(args);
    const Job job = Job::open(plan.job_dir);
    const auto ran = run_headless(job, release, plan.mode, out);
    if (ran) return 0;
    // A run that wrote its own hand-back keeps it.
    if (!job.has("apply.json")) write_lr_apply_err(job.dir, ran.error(), std::nullopt);
    err << "HEADLESS_ERROR: " << ran.error() << "\n";
    err.flush();
    return 1;
}

WindowStart plan_window(const LightroomArgs& args, const std::function<bool(const Job&)>& setup_needed) {
    WindowStart s;
    s.catalog_hint = args.catalog_hint;
    if (args.job) {
        s.job = Job::open(*args.job);
        s.job_named = true;
        if (auto r = job::read_json(s.job.file("lr-request.json")); r && r->is_object()) s.request = std::move(*r);
        std::string mode = "loomstead";
        if (args.mode) mode = *args.mode;
        else if (auto it = s.request.find("mode"); it != s.request.end() && it->is_string()) mode = *it;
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
        if (auto opened = prepare_opened_file_job(*args.picture)) {
            s.job = std::move(opened->first);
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

void run_lightroom(const paths::Release& release) {
    const auto argv = process_args();
    const LightroomArgs args = read_lightroom_args(argv);
    if (args.runs_headless()) {
        const int status = run_headless_main(args, release, std::cout, std::cerr);
        std::cout.flush();
        if (status == 0) return;
        std::exit(status);
    }
    WindowStart start = plan_window(args, [&](const Job& job) { return setup::needed(job, release); });
    stars::probe_and_write_gpu_info(start.job.dir);
    const int status = run_window(release, std::move(start));
    std::cout.flush();
    std::exit(status);
}

}  // namespace brevant::lr_app
