#include "solve_flow.hpp"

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

void run_annotate_solve(const Job& job, const SolveEvents& ev) {
    const auto key = cache::key(job.dir);
    if (ev.cache_key) ev.cache_key(key);
    if (key && cache::restore(job.dir, *key)) {
        if (ev.reused) ev.reused();
        return;
    }
    tasks::extract_camera_meta(job.dir, job.file("input.tif"));
    const auto candidates = catalogs::index_candidates(job);
    if (candidates.empty()) {
        if (ev.fail) ev.fail("No star catalogues. Open Loomstead from the download once to install them.");
        return;
    }
    const std::uint8_t mode = annotate_output_mode();
    if (!solve_hinted_mode(job, mode, ev.status)) {
        int code = 2;
        std::optional<fs::path> solved_with;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (ev.status)
                ev.status(fmt::format("Solving with {} ({}/{})\u2026", catalogs::index_label(candidates[i]), i + 1,
                                      candidates.size()));
            code = tasks::run_sorvenna_mode_threads(job, job.file("input.tif"), candidates[i], {}, mode,
                                                    std::nullopt);
            if (code == 0) {
                solved_with = candidates[i];
                break;
            }
        }
        if (!solved_with) {
            if (ev.solved) ev.solved(code);
            return;
        }
        write_index_path(job, *solved_with);
    }
    if (ev.status) ev.status("Solved. Naming what is in the picture\u2026");
    tasks::run_field_catalog_opts(job, true, false);
    if (ev.solved) ev.solved(0);
}

void keep_solution(const Job& job, const std::optional<std::string>& key) {
    if (key) cache::store(job.dir, *key);
}

}  // namespace brevant
