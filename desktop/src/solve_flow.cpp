#include "solve_flow.hpp"

#include <future>

#include <fmt/format.h>

#include "cache.hpp"
#include "catalogs.hpp"
#include "tasks.hpp"
#include "text.hpp"

namespace brevant {

namespace fs = std::filesystem;

namespace {

void write_index_path(const Job& job, const fs::path& index) {
    job::write_direct(job.file("index-path.txt"), text::utf8_lossy(index.string()));
}

}  // namespace

std::uint8_t annotate_output_mode() { return tasks::qy_perf_solve_v2() ? tasks::kModeHtml : tasks::kModeOverlayHtml; }

bool solve_hinted_mode(const Job& job, std::uint8_t mode, const std::function<void(const std::string&)>& progress) {
    for (const auto& h : cache::hints(job.dir)) {
        if (progress) progress("Same size as a picture solved before: checking that part of the sky\u2026");
        if (tasks::run_sorvenna_mode_threads(job, job.file("input.tif"), h.index, h.args, mode, std::nullopt) == 0) {
            write_index_path(job, h.index);
            return true;
        }
    }
    return false;
}

namespace {

// The road's end: a failure text, or the code of Ev::Solved.
struct SolveEnd {
    std::optional<std::string> fail;
    int code = 0;
};

// The candidates, the hinted attempt, the candidate loop and, after a solve,
// the local field catalogue.
SolveEnd solve_and_name(const Job& job, const SolveEvents& ev) {
    const auto candidates = catalogs::index_candidates(job);
    if (candidates.empty()) return {"No star catalogues. Open Loomstead from the download once to install them.", 0};
    const std::uint8_t mode = annotate_output_mode();
    if (!solve_hinted_mode(job, mode, ev.status)) {
        int code = 2;
        std::optional<fs::path> solved_with;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (ev.status)
                ev.status(fmt::format("Solving with {} ({}/{})\u2026", catalogs::catalog_name(candidates[i]), i + 1,
                                      candidates.size()));
            code = tasks::run_sorvenna_mode_threads(job, job.file("input.tif"), candidates[i], {}, mode,
                                                    std::nullopt);
            if (code == 0) {
                solved_with = candidates[i];
                break;
            }
        }
        if (!solved_with) return {std::nullopt, code};
        write_index_path(job, *solved_with);
    }
    if (ev.status) ev.status("Solved. Naming what is in the picture\u2026");
    tasks::run_field_catalog_opts(job, true, false);
    return {};
}

}  // namespace

void run_annotate_solve(const Job& job, const SolveEvents& ev) {
    const auto key = cache::key(job.dir);
    if (ev.cache_key) ev.cache_key(key);
    if (key && cache::restore(job.dir, *key)) {
        if (ev.reused) ev.reused();
        return;
    }
    // The camera facts are kept beside the solve outputs and no solver run
    // reads them, so the script runs while the picture is solved; the road
    // reports its end only once they are written.
    auto camera_facts = std::async(std::launch::async, [&job] {
        tasks::extract_camera_meta(job.dir, job.file("input.tif"));
    });
    const SolveEnd end = solve_and_name(job, ev);
    camera_facts.wait();
    if (end.fail) {
        if (ev.fail) ev.fail(*end.fail);
    } else if (ev.solved) {
        ev.solved(end.code);
    }
}

void keep_solution(const Job& job, const std::optional<std::string>& key) {
    if (key) cache::store(job.dir, *key);
}

}  // namespace brevant
