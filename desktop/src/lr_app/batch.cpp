/*
 * Solves a list of pictures without a window and writes one metadata record for each.
 * `run_metadata_batch` gives every item a job folder under "items", lets worker threads solve
 * them, then builds the field catalogues and cache entries of the new solves, and last collects
 * the results. Items, ids, slots and outcomes are matched by index throughout, so their order must
 * not change between the stages. A failure of the whole batch is returned as an error, while one
 * item's failure becomes a record in the results.
 */
#include "lr_app/batch.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cache.hpp"
#include "catalogs.hpp"
#include "job_threads.hpp"
#include "lr_app/common.hpp"
#include "lr_app/handback.hpp"
#include "lr_app/platesolve.hpp"
#include "lr_meta.hpp"
#include "tasks.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Empties the batch's "items" folder: one this batch code made (it holds the
// marker) is removed whole; anything else at that name is left alone.
std::expected<void, std::string> fresh_items_folder(const fs::path& items) {
    std::error_code ec;
    // `symlink_status` does not follow links, so a link called "items" is refused as not being a
    // directory, and its target is left untouched.
    const auto st = fs::symlink_status(items, ec);
    if (!ec && st.type() != fs::file_type::not_found) {
        if (st.type() != fs::file_type::directory || !fs::exists(items / kItemsMarker, ec))
            return std::unexpected(fmt::format("{}: exists and was not made by a batch; not removed", lossy(items)));
        fs::remove_all(items, ec);
    }
    fs::create_directories(items, ec);
    if (ec) return std::unexpected(ec.message());
    // Without the marker the next batch would refuse this folder as one it did not make.
    job::write_direct(items / kItemsMarker, "");
    return {};
}

// The pair's first member is the input path and its second the source path; swapping them would
// exchange the two in the item's request.
Json item_request(const job_threads::BatchItem& item) {
    return Json{{"mode", "metadata-only"}, {"source_path", lossy(item.second)}, {"input_path", lossy(item.first)},
                {"output_path", ""},       {"headless", true},                 {"edit_in", false}};
}

}  // namespace

BatchPlan plan_batch(bool batch_switch, unsigned cpus, std::size_t items) {
    BatchPlan plan;
    if (!batch_switch) return plan;
    // At most four workers, no more than there are items or processors, and at least one. 16
    // processors and 10 items give 4 workers with 4 threads each; 4 processors and 3 items give 3
    // workers, whose share of 1 is raised to 2. A single worker keeps the default thread count.
    plan.workers = std::min<std::size_t>({4, std::max(cpus, 1u), std::max<std::size_t>(items, 1)});
    if (plan.workers > 1) plan.solver_threads = std::max(cpus / unsigned(plan.workers), 2u);
    return plan;
}

bool batch_switch_on() { return tasks::switch_on(std::getenv("QY_PERF_BATCH")); }

std::expected<void, std::string> run_metadata_batch(const Job& job, const Json& request, Clock::time_point start,
                                                    std::ostream& out) {
    const auto items_it = request.is_object() ? request.find("items") : request.end();
    if (items_it == request.end() || !items_it->is_array())
        return std::unexpected(fmt::format("Missing items array for metadata-batch in {}.", lossy(job.file("lr-request.json"))));
    const Json& items_in = *items_it;
    // Checked before the folder is emptied, so a batch that cannot solve anything leaves the items
    // of the previous one in place.
    if (catalogs::index_candidates(job).empty()) return std::unexpected("No star catalogues installed.");

    const fs::path items_dir = job.file("items");
    if (auto ok = fresh_items_folder(items_dir); !ok) return ok;
    std::vector<job_threads::BatchItem> items;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < items_in.size(); ++i) {
        const Json& in = items_in[i];
        const std::string name = fmt::format("item_{:04}", i);
        const auto id_it = in.is_object() ? in.find("id") : in.end();
        // The folder is named by index ("item_0000" first), so repeated ids cannot collide on
        // disk. A missing or non-string id falls back to that name.
        ids.push_back(id_it != in.end() && id_it->is_string() ? id_it->get<std::string>() : name);
        std::error_code ec;
        fs::create_directories(items_dir / name, ec);
        if (ec) return std::unexpected(ec.message());
        job_threads::BatchItem item{text_of(in, "input_path").value_or(""), text_of(in, "source_path").value_or(""),
                                    Job::open(items_dir / name)};
        job::write_pretty(item.job.file("lr-request.json"), item_request(item));
        items.push_back(std::move(item));
    }

    // Stage A: the solves, on the workers.
    const bool batch_switch = batch_switch_on();
    // `hardware_concurrency` may return 0 when the count is unknown; 2 is used then.
    const unsigned cpus = std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : 2;
    const BatchPlan plan = plan_batch(batch_switch, cpus, items.size());
    std::vector<job_threads::BatchSlot> slots(items.size());
    auto t0 = Clock::now();
    {
        // `work` is declared before `workers`, so the threads are joined before the struct they
        // refer to is destroyed.
        job_threads::BatchWork work{items, slots, tasks::qy_perf_solve_v2(), plan.solver_threads};
        // The workers are joined at the end of this block.
        std::vector<std::jthread> workers;
        // The plan has one worker even for an empty list, hence the extra test.
        for (std::size_t w = 0; !items.empty() && w < plan.workers; ++w)
            workers.emplace_back([&work] { job_threads::run_batch_worker(work); });
    }
    std::vector<std::optional<job_threads::BatchOutcome>> outcomes(items.size());
    // A slot that no worker filled gives an empty outcome, which is counted as unsolved further
    // down.
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::lock_guard lock(slots[i].lock);
        outcomes[i] = std::move(slots[i].outcome);
    }
    job::perf_record_ms(job, "batch_stage_a_ms", ms_since(t0));

    // The field catalogue of the solved items, then their cache entries.
    t0 = Clock::now();
    // Reused solves are left out: they get neither a new field catalogue nor a new cache entry.
    std::vector<std::size_t> fresh;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (const auto& o = outcomes[i]; o && !o->error && o->solved && !o->reused) fresh.push_back(i);
    if (!fresh.empty()) {
        std::vector<Job> jobs;
        for (std::size_t i : fresh) jobs.push_back(items[i].job);
        if (batch_switch) {
            // If the joint pass fails, just the jobs that still lack their catalogue file are done
            // one at a time.
            if (!tasks::run_field_catalog_batch(job.dir, jobs))
                for (const Job& j : jobs)
                    if (!j.has("field-dsos.json")) tasks::run_field_catalog_opts(j, true, true);
        } else {
            for (const Job& j : jobs) tasks::run_field_catalog_opts(j, true, true);
        }
        // Stored after the catalogue step, so the job folder already holds that step's output when
        // the cache entry is made.
        for (std::size_t i : fresh)
            if (const auto& key = outcomes[i]->key) cache::store(items[i].job.dir, *key);
    }
    job::perf_record_ms(job, "batch_field_catalog_ms", ms_since(t0));

    // The metadata of every item and the results.
    t0 = Clock::now();
    // Each item raises exactly one of the three counters, so they add up to the item count.
    std::uint64_t solved = 0, unsolved = 0, errors = 0;
    Json results = Json::array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& o = outcomes[i];
        Json r = Json::object();
        r["id"] = ids[i];
        // An error record has the same keys as a good one, with null where there is no value, and
        // the loop goes on to the next item.
        if (o && o->error) {
            ++errors;
            r["status"] = "error";
            r["plate_solved"] = false;
            r["metadata_path"] = nullptr;
            r["metadata"] = nullptr;
            r["error"] = *o->error;
            results.push_back(std::move(r));
            continue;
        }
        // "status" tells whether the item ran without an error, "plate_solved" whether it was
        // solved; an unsolved picture is therefore "ok" with false.
        const bool ok = o && o->solved;
        std::optional<fs::path> meta;
        if (ok) {
            ++solved;
            meta = ensure_plate_metadata(items[i].job, kMetaTool, true);
        } else {
            ++unsolved;
            lr_meta::write_tool_metadata(items[i].job.dir, kMetaTool);
        }
        // An unsolved item, or a solved one for which no path came back, uses the file in its own
        // folder; if that cannot be read, "metadata" is null.
        const fs::path meta_path = meta.value_or(items[i].job.file("lr-metadata.json"));
        r["status"] = "ok";
        r["plate_solved"] = ok;
        r["metadata_path"] = lossy(meta_path);
        r["metadata"] = job::read_json(meta_path).value_or(Json());
        r["error"] = nullptr;
        results.push_back(std::move(r));
    }
    const fs::path results_path = job.file("batch-results.json");
    // Written before the hand-back that names it, so a reader that waits for the hand-back finds
    // the results in place.
    job::write_pretty(results_path, Json{{"results", results}});
    job::perf_record_ms(job, "batch_meta_ms", ms_since(t0));
    job::perf_record_ms(job, "headless_total_ms", ms_since(start));
    Json extra = Json::object();
    extra["tool_label"] = kMetaTool;
    extra["batch_results_path"] = lossy(results_path);
    extra["solved"] = solved;
    extra["unsolved"] = unsolved;
    extra["errors"] = errors;
    extra["item_count"] = std::uint64_t(items.size());
    write_lr_apply_ok(job.dir, "", std::nullopt, extra);
    out << fmt::format("HEADLESS_OK metadata-batch solved={} unsolved={} errors={}\n", solved, unsolved, errors)
        << std::flush;
    return {};
}

}  // namespace brevant::lr_app
