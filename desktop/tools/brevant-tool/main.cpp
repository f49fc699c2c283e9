// brevant-tool: the core of brevant without a window, one command per road,
// for development and the checks. Each result is one line on standard output;
// a failure is one line on standard error and a non-zero status.
//
//   brevant-tool candidates --job DIR
//   brevant-tool solve --job DIR
//   brevant-tool frame --job DIR PICTURE
//   brevant-tool overlay --job DIR FILE
//   brevant-tool star-lookup RA DEC
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cache.hpp"
#include "catalogs.hpp"
#include "job.hpp"
#include "solve_flow.hpp"
#include "tasks.hpp"
#include "text.hpp"

namespace {

using namespace brevant;
namespace fs = std::filesystem;

int fail(const std::string& message) {
    std::cerr << "brevant-tool: " << message << "\n";
    return 2;
}

// The value after --job; the remaining arguments in `rest`.
std::optional<fs::path> job_arg(const std::vector<std::string>& args, std::vector<std::string>& rest) {
    std::optional<fs::path> job;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--job" && i + 1 < args.size()) {
            job = fs::absolute(args[++i]);
        } else {
            rest.push_back(args[i]);
        }
    }
    return job;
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
    return code;
}

int frame(const Job& job, const std::vector<std::string>& rest) {
    if (rest.size() != 1) return fail("frame needs one picture path");
    if (!tasks::copy_frame_to_input_impl(job.dir, fs::absolute(rest[0]), true))
        return fail("could not make input.tif from " + rest[0]);
    std::cout << "input " << job.file("input.tif").string() << "\n";
    return 0;
}

int overlay(const Job& job, const std::vector<std::string>& rest) {
    if (rest.size() != 1) return fail("overlay needs one file holding the data URL");
    auto text = job::read_text(rest[0]);
    if (!text) return fail("cannot read " + rest[0]);
    tasks::write_overlay_png(job.dir, *text);
    std::cout << "overlay " << job.file("overlay.png").string() << "\n";
    return 0;
}

int star_lookup(const std::vector<std::string>& rest) {
    if (rest.size() != 2) return fail("star-lookup needs RA and DEC in degrees");
    auto ra = text::parse_double(rest[0]), dec = text::parse_double(rest[1]);
    if (!ra || !dec) return fail("RA and DEC must be numbers");
    std::cout << tasks::run_star_lookup(*ra, *dec) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return fail("usage: brevant-tool candidates|solve|frame|overlay|star-lookup ...");
    const std::string cmd = args.front();
    args.erase(args.begin());
    if (cmd == "star-lookup") return star_lookup(args);
    std::vector<std::string> rest;
    const auto dir = job_arg(args, rest);
    if (!dir) return fail(cmd + " needs --job DIR");
    const Job job = Job::open(*dir);
    if (cmd == "candidates") return candidates(job);
    if (cmd == "solve") return solve(job);
    if (cmd == "frame") return frame(job, rest);
    if (cmd == "overlay") return overlay(job, rest);
    return fail("unknown command: " + cmd);
}
