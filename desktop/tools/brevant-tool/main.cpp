// brevant-tool: the core of brevant without a window, one command per road,
// for development and the checks. Each result is one line on standard output;
// a failure is one line on standard error and a non-zero status. The commands
// are listed in kUsage, which the tool prints when run without arguments.
#include <sys/stat.h>
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <iostream>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "cache.hpp"
#include "catalogs.hpp"
#include "fitsopen.hpp"
#include "hh_tiled/raw_f32.hpp"
#include "job.hpp"
#include "lr_app/setup_thread.hpp"
#include "solve_flow.hpp"
#include "stars.hpp"
#include "tasks.hpp"
#include "suite_files.hpp"
#include "text.hpp"
#include "suite_values.hpp"

namespace {

using namespace brevant;
namespace fs = std::filesystem;

// The commands, printed without arguments: a word in capitals is a value, a
// path where it names a file or folder.
constexpr const char* kUsage =
    "usage: brevant-tool candidates --job DIR\n"
    "       brevant-tool solve --job DIR\n"
    "       brevant-tool frame --job DIR PICTURE\n"
    "       brevant-tool overlay --job DIR FILE\n"
    "       brevant-tool star-lookup RA DEC\n"
    "       brevant-tool fits-load IN OUT [--no-stretch] [--bayer TEXT]\n"
    "       brevant-tool raw-f32 PATH\n"
    "       brevant-tool stars --job DIR\n"
    "       brevant-tool gpu-probe --job DIR\n"
    "       brevant-tool lr-setup --job DIR [--hint FOLDER]";

int fail(const std::string& message) {
    std::cerr << "brevant-tool: " << message << "\n";
    return 2;
}

// The value after --job; the remaining arguments in `rest`.
std::optional<fs::path> job_arg(const std::vector<std::string>& args, std::vector<std::string>& rest) {
    std::optional<fs::path> job;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--job" && i + 1 < args.size()) {
            // An empty path names no folder (and makes no absolute one): left
            // empty, for the caller to refuse.
            const std::string& value = args[++i];
            job = value.empty() ? fs::path() : fs::absolute(value);
        } else {
            rest.push_back(args[i]);
        }
    }
    return job;
}

// A refusal of the reading commands: the reader's sentence, status 1.
int refuse(const std::string& message) {
    std::cerr << "brevant-tool: " << message << "\n";
    return 1;
}

int candidates(const Job& job) {
    for (const auto& c : catalogs::index_candidates(job)) std::cout << c.string() << "\n";
    std::cout << "root " << catalogs::catalog_root(job).string() << "\n";
    const auto u = catalogs::ucac4_source(job);
    std::cout << "ucac4 " << (u ? u->string() : std::string("none")) << "\n";
    return 0;
}

int solve(const Job& job) {
    // The annotate flow clears the previous outputs before its solve thread.
    if (!job.has("input.tif")) return fail("No image was handed over: " + job.file("input.tif").string() + " is missing");
    job.clear_outputs({"apply.json", "overlay.png", "overlay-layers.json", "preview.html", "done.json",
                       "progress.json", "field-dsos.json", "field-online.json", "field-gaia.json", "field-apass.json",
                       "field-twomass.json"});
    std::optional<std::string> key;
    bool reused = false, failed = false;
    int code = 3;
    SolveEvents ev;
    ev.cache_key = [&](const std::optional<std::string>& k) {
        key = k;
        std::cout << "key " << (k ? *k : std::string("none")) << "\n" << std::flush;
    };
    ev.reused = [&] {
        reused = true;
        std::cout << "reused\n";
    };
    ev.status = [](const std::string& t) { std::cout << "status " << t << "\n" << std::flush; };
    ev.fail = [&](const std::string& t) {
        failed = true;
        std::cerr << "brevant-tool: " << t << "\n";
    };
    ev.solved = [&](int c) { code = c; };
    run_annotate_solve(job, ev);
    if (reused) return 0;
    if (failed) return 3;
    if (code == 0) keep_solution(job, key);
    std::cout << "solved " << code << "\n";
    // The solver's own reason, as the window shows it.
    if (code != 0)
        if (const auto why = tasks::solve_failure(job)) std::cerr << "brevant-tool: " << *why << "\n";
    return code;
}

int frame(const Job& job, const std::vector<std::string>& rest) {
    if (rest.size() != 1) return fail("frame needs one picture path");
    if (rest[0].empty()) return fail("frame: an empty path names no picture");
    if (auto made = tasks::copy_frame_to_input(job.dir, fs::absolute(rest[0]), true); !made)
        return fail("could not make input.tif from " + rest[0] + ": " + made.error());
    std::cout << "input " << job.file("input.tif").string() << "\n";
    return 0;
}

int overlay(const Job& job, const std::vector<std::string>& rest) {
    if (rest.size() != 1) return fail("overlay needs one file holding the data URL");
    auto text = job::read_text_within(rest[0], job::kMaxTextBytes);
    if (!text) return fail(text.error());
    if (auto w = tasks::write_overlay_png(job.dir, *text); !w) return refuse(rest[0] + ": " + w.error());
    std::cout << "overlay " << job.file("overlay.png").string() << "\n";
    return 0;
}

int star_lookup(const std::vector<std::string>& rest) {
    if (rest.size() != 2) return fail("star-lookup needs RA and DEC in degrees");
    auto ra = text::parse_double(rest[0]), dec = text::parse_double(rest[1]);
    if (!ra || !dec) return fail("RA and DEC must be numbers");
    if (!(*ra >= 0 && *ra <= 360) || !(*dec >= -90 && *dec <= 90))
        return fail("RA must be 0..360 and DEC -90..90 degrees");
    const std::string answer = tasks::run_star_lookup(*ra, *dec);
    std::cout << answer << "\n";
    // The look-up's own answer says whether it found anything.
    const Json v = suite::values::parse_json<Json>(answer);
    const bool ok = v.is_object() && v.contains("ok") && v["ok"] == true;
    return ok ? 0 : 1;
}

int fits_load(const std::vector<std::string>& args) {
    std::vector<std::string> paths;
    bool stretch = true;
    std::string bayer = "auto";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--no-stretch") {
            stretch = false;
        } else if (args[i] == "--bayer" && i + 1 < args.size()) {
            bayer = args[++i];
        } else {
            paths.push_back(args[i]);
        }
    }
    if (paths.size() != 2) return refuse("fits-load needs IN and OUT");
    auto r = fitsopen::load(paths[0], stretch, bayer, paths[1]);
    if (!r) return refuse(r.error());
    std::cout << job::compact(*r) << "\n";
    return 0;
}

int raw_f32(const std::vector<std::string>& args) {
    if (args.size() != 1) return refuse("raw-f32 needs one PATH");
    auto r = hh_tiled::read_raw_f32_planes(args[0]);
    if (!r) return refuse(r.error());
    std::cout << "planes " << r->planes.size() << " width " << r->width << " height " << r->height << "\n";
    return 0;
}

// The star request of the job folder (the file stays), with the headless
// progress lines; the last line is the result.
int stars_run(const Job& job) {
    const stars::StarRequest req = stars::read_star_request(job);
    job::ProgressTracker tracker;
    const stars::Progress progress = [&](const std::string& text, double pc) {
        const auto rec = tracker.record(job, text, pc);
        std::cout << fmt::format("[{:5.1f}%] {}", pc, rec.display) << "\n" << std::flush;
    };
    auto r = req.denoise ? stars::denoise(job, progress) : stars::remove(job, progress, req.params);
    if (!r) return refuse(r.error());
    std::cout << job::compact(*r) << "\n";
    return 0;
}

int gpu_probe(const Job& job) {
    const auto line = stars::probe_and_write_gpu_info(job.dir);
    std::cout << (line ? *line : std::string("none")) << "\n";
    return 0;
}

// The Lightroom setup thread with one line per event: "step N STATE TEXT",
// "progress FRACTION TEXT", "failed N TEXT", "done". Status 1 after a failure.
int lr_setup(const Job& job, const std::vector<std::string>& rest) {
    std::optional<fs::path> hint;
    for (std::size_t i = 0; i + 1 < rest.size(); ++i)
        if (rest[i] == "--hint") hint = fs::path(rest[i + 1]);
    bool failed = false;
    lr_app::SetupSink sink;
    sink.step = [](std::uint8_t step, const std::string& state, const std::optional<std::string>& message) {
        std::cout << fmt::format("step {} {}", step, state) << (message ? " " + *message : std::string()) << "\n"
                  << std::flush;
    };
    sink.progress = [](double fraction, const std::string& message) {
        std::cout << fmt::format("progress {} {}", fraction, message) << "\n" << std::flush;
    };
    sink.failed = [&](std::uint8_t step, const std::string& message) {
        failed = true;
        std::cout << fmt::format("failed {} {}", step, message) << "\n" << std::flush;
    };
    sink.done = [] { std::cout << "done\n" << std::flush; };
    lr_app::run_setup_thread(job, hint, setup::system_services(), sink);
    return failed ? 1 : 0;
}

}  // namespace

namespace {

int main_body(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return fail(kUsage);
    const std::string cmd = args.front();
    args.erase(args.begin());
    if (cmd == "star-lookup") return star_lookup(args);
    if (cmd == "fits-load") return fits_load(args);
    if (cmd == "raw-f32") return raw_f32(args);
    static const std::vector<std::string_view> job_commands = {"candidates", "solve",     "frame",   "overlay",
                                                              "stars",      "gpu-probe", "lr-setup"};
    // An unknown command opens no job folder (which would create it).
    if (std::find(job_commands.begin(), job_commands.end(), cmd) == job_commands.end())
        return fail("unknown command: " + cmd);
    std::vector<std::string> rest;
    const auto dir = job_arg(args, rest);
    if (!dir) return fail(cmd + " needs --job DIR");
    if (dir->empty()) return fail(cmd + " --job: an empty path names no folder");
    // The command's own arguments are checked before the job folder is
    // opened (which makes it): a call that fails on them leaves nothing.
    if ((cmd == "frame" || cmd == "overlay") && rest.size() != 1)
        return fail(cmd == "frame" ? "frame needs one picture path" : "overlay needs one file holding the data URL");
    if (cmd == "frame" || cmd == "overlay")
        if (auto ok = suite_files::check_input(rest[0], cmd == "frame" ? "the picture" : "the data URL file"); !ok)
            return fail(ok.error());
    // A job folder that is not there is made; anything else by that name
    // (a file, a FIFO, a device, a link to nothing) is refused.
    struct stat st {};
    if (::lstat(dir->c_str(), &st) == 0)
        if (auto ok = suite_files::check_folder(dir->string(), "--job"); !ok) return fail(ok.error());
    if (cmd == "lr-setup")
        for (std::size_t i = 0; i + 1 < rest.size(); ++i)
            if (rest[i] == "--hint")
                if (auto ok = suite_files::check_folder(rest[i + 1], "--hint"); !ok) return fail(ok.error());
    const Job job = Job::open(*dir);
    if (cmd == "candidates") return candidates(job);
    if (cmd == "solve") return solve(job);
    if (cmd == "frame") return frame(job, rest);
    if (cmd == "overlay") return overlay(job, rest);
    if (cmd == "stars") return stars_run(job);
    if (cmd == "gpu-probe") return gpu_probe(job);
    if (cmd == "lr-setup") return lr_setup(job, rest);
    return fail("unknown command: " + cmd);
}

}  // namespace

// An allocation that fails anywhere in the program ends it with one line
// saying so (after the unwinding has taken away what the run had begun to
// write), not with an abort and nothing said.
int main(int argc, char** argv) {
    return suite::values::guarded_main("brevant-tool", 2, [&] { return main_body(argc, argv); });
}
