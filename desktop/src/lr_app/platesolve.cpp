/*
 * Solves where a job's picture lies in the sky and leaves the results as files in the job folder,
 * which later steps look for by name. A headless run tries the cache, then the hints, then each
 * index in turn, and adds the field catalogue once a solve succeeds. The metadata step reuses a
 * solution that still fits the picture, solves with less effort when there is none, and writes its
 * metadata either way. Solver runs count as solved when they return 0.
 */
#include "lr_app/platesolve.hpp"

#include <chrono>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "cache.hpp"
#include "catalogs.hpp"
#include "codecs.hpp"
#include "lr_app/common.hpp"
#include "lr_meta.hpp"
#include "solve_flow.hpp"
#include "tasks.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;
using namespace detail;

namespace {

void ignore_text(const std::string&) {}

}  // namespace

void write_index_path(const Job& job, const fs::path& index) {
    job::write_direct(job.file("index-path.txt"), index.native());
}

// Stops at the first hint that solves, so the order cache::hints gives decides which index is
// recorded. No hints means false, and the caller goes on to the blind pass.
bool solve_light_hints(const Job& job, std::optional<unsigned> workers) {
    for (const auto& h : cache::hints(job.dir))
        if (tasks::run_sorvenna_mode_threads(job, job.file("input.tif"), h.index, h.args, tasks::kModeDsoJson,
                                             workers) == 0) {
            write_index_path(job, h.index);
            return true;
        }
    return false;
}

bool solve_blind(const Job& job, const std::vector<fs::path>& indexes, std::uint8_t mode,
                 std::optional<unsigned> workers) {
    for (const auto& index : indexes)
        if (tasks::run_sorvenna_mode_threads(job, job.file("input.tif"), index, {}, mode, workers) == 0) {
            write_index_path(job, index);
            return true;
        }
    return false;
}

std::expected<void, std::string> picture_readable(const fs::path& picture) {
    // The rows are dropped as they arrive; decoding to the end is what shows damage that the
    // header alone would not.
    const auto read = codecs::decode_rows(picture, nullptr, [](std::span<const std::uint8_t>) {});
    if (!read) return std::unexpected(read.error());
    return {};
}

std::expected<void, std::string> headless_solve_and_catalog(const Job& job, bool annotate) {
    // The light path is for metadata-only runs with the switch on; an annotate run needs the
    // overlay and so takes the full mode.
    const bool light = !annotate && tasks::qy_perf_solve_v2();
    const std::uint8_t mode = light ? tasks::kModeDsoJson : tasks::kModeOverlayHtml;
    auto t0 = Clock::now();
    // Stays empty on the light path, which therefore neither restores from the cache nor stores to
    // it at the end.
    std::optional<std::string> key;
    if (!light) {
        key = cache::key(job.dir);
        // For an annotate run a restored entry counts only if it brought overlay.png; otherwise
        // the solve goes ahead as if nothing had been cached.
        if (key && cache::restore(job.dir, *key) && (!annotate || job.has("overlay.png"))) {
            job::perf_record_ms(job, "solve_cache_hit_ms", ms_since(t0));
            return {};
        }
        // The clock is restarted before each step, so the time of a failed cache lookup is not
        // added to this one.
        t0 = Clock::now();
        tasks::extract_camera_meta(job.dir, job.file("input.tif"));
        job::perf_record_ms(job, "extract_camera_meta_ms", ms_since(t0));
    }
    const auto indexes = catalogs::index_candidates(job);
    if (indexes.empty()) return std::unexpected("No star catalogues installed.");
    t0 = Clock::now();
    const bool hinted = light ? solve_light_hints(job, std::nullopt) : solve_hinted_mode(job, mode, ignore_text);
    job::perf_record_ms(job, "solve_hinted_ms", ms_since(t0));
    // The blind pass uses no hints and may go through every index, so it runs only when the hinted
    // pass found nothing. Its time is recorded whether or not it solves.
    if (!hinted) {
        t0 = Clock::now();
        const bool solved = solve_blind(job, indexes, mode, std::nullopt);
        job::perf_record_ms(job, "blind_sorvenna_ms", ms_since(t0));
        if (!solved) {
            // A picture that cannot be read is no sky without a match.
            if (auto readable = picture_readable(job.file("input.tif")); !readable)
                return std::unexpected(fmt::format("Could not read input.tif: {}", readable.error()));
            return std::unexpected("Plate solve did not lock this image.");
        }
    }
    t0 = Clock::now();
    // Runs only after a solve, and before the cache store below, so the entry is taken from a
    // folder where the catalogue step has already run.
    tasks::run_field_catalog_opts(job, true, !annotate);
    job::perf_record_ms(job, "field_catalog_ms", ms_since(t0));
    if (key) {
        t0 = Clock::now();
        cache::store(job.dir, *key);
        job::perf_record_ms(job, "solve_cache_store_ms", ms_since(t0));
    }
    return {};
}

bool solution_fits(const Json& result, const std::optional<std::pair<std::uint32_t, std::uint32_t>>& size) {
    if (!result.is_object()) return false;
    const auto solution = result.find("solution");
    if (solution == result.end() || !solution->is_object()) return false;
    const auto positive = [&](const char* k) -> std::optional<std::uint64_t> {
        const auto it = solution->find(k);
        // Only an unsigned JSON integer passes: 6000 is accepted, while 6000.0, -6000, "6000" and
        // 0 count as missing.
        if (it == solution->end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    const auto w = positive("width"), h = positive("height");
    if (!w || !h) return false;
    // Width and height must match in order: a 6000 × 4000 solution does not fit a picture turned
    // to 4000 × 6000.
    return !size || (size->first == *w && size->second == *h);
}

std::optional<fs::path> ensure_plate_metadata(const Job& job, std::string_view tool, bool solve) {
    if (job.has("sorvenna.json")) {
        const auto result = job::read_json(job.file("sorvenna.json"));
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
        if (auto s = codecs::read_size(job.file("input.tif"), false)) size = *s;
        // Both files go together, since the field objects belong to the dropped solution. With
        // sorvenna.json gone, the step below solves again if allowed.
        if (!result || !solution_fits(*result, size)) job.clear_outputs({"sorvenna.json", "field-dsos.json"});
    }
    const bool no_overlay = tasks::qy_perf_host_v2();
    if (solve && !job.has("sorvenna.json")) {
        const auto key = cache::key(job.dir);
        // The result is not looked at; whether sorvenna.json is there afterwards decides if a
        // solve is still needed.
        if (key) cache::restore(job.dir, *key);
        if (!job.has("sorvenna.json")) {
            // The host switch wins over the solve switch when both are on; the overlay is made
            // only when both are off.
            const std::uint8_t mode = tasks::qy_perf_host_v2()   ? tasks::kModeDsoJson
                                      : tasks::qy_perf_solve_v2() ? tasks::kModeHtml
                                                                  : tasks::kModeOverlayHtml;
            bool solved = solve_hinted_mode(job, mode, ignore_text);
            if (!solved) {
                const auto indexes = catalogs::index_candidates(job);
                // Only the first index is tried without hints, unlike solve_blind, which goes
                // through the whole list. The empty test must come first, as front() needs an
                // element.
                solved = !indexes.empty() && tasks::run_sorvenna_mode_threads(job, job.file("input.tif"),
                                                                              indexes.front(), {}, mode,
                                                                              std::nullopt) == 0;
            }
            if (solved) {
                tasks::run_field_catalog_opts(job, true, no_overlay);
                // Without preview.html the results are not stored, so such a solve is not offered
                // to later runs from the cache.
                if (job.has("preview.html") && key) cache::store(job.dir, *key);
            }
        }
    }
    // Covers a solution that came without its field objects, whether it was already in the folder
    // or was restored from the cache.
    if (job.has("sorvenna.json") && !job.has("field-dsos.json")) tasks::run_field_catalog_opts(job, true, no_overlay);
    auto written = lr_meta::extract_plate_metadata(job.dir, tool);
    // The tool-only form is the fallback when the solved metadata yields nothing, so a picture
    // without a solution still gets its file.
    if (!written) written = lr_meta::write_tool_metadata(job.dir, tool);
    if (!written->written) return std::nullopt;
    return job.file("lr-metadata.json");
}

}  // namespace brevant::lr_app
