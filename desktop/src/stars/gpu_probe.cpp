// The GPU adapter probe: runs the worker gantrix with --list-adapters and
// stores its adapter list line as the job's gpu-info.json, cached for the
// process and across runs by the worker's identity.
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "paths.hpp"
#include "platform.hpp"
#include "stars.hpp"
#include "tasks.hpp"
#include "text.hpp"

namespace brevant::stars {
namespace {

namespace fs = std::filesystem;

// Gets the adapter line from the cheapest source that has it: the in-memory map, then the disk
// cache, then a run of the worker. A line found on disk is copied into the map, and a freshly
// probed one goes into both, so later calls stop earlier. The key joins the worker's path, size
// and modification time, so a replaced worker is probed again. When tasks::qy_perf_host_io() is
// false or the worker cannot be stat'ed, both caches are passed over. The map's mutex also keeps
// threads of this process from rewriting the disk cache at once.
struct MemCache {
    std::mutex mutex;
    std::map<std::string, std::string> lines;
};

MemCache& mem_cache() {
    static MemCache c;  // the process-wide probe cache, never emptied
    return c;
}

fs::path disk_cache_path() { return speeds_path().parent_path() / "gpu-info-cache.json"; }

// The disk cache as an object of text members; empty when it is anything else.
Json read_disk_cache() {
    auto j = job::read_json(disk_cache_path());
    if (!j || !j->is_object()) return Json::object();
    // One member that is not text discards the whole object, so {"a":"x","b":3} reads as empty and
    // the next store starts afresh.
    for (const auto& [k, v] : j->items())
        if (!v.is_string()) return Json::object();
    return *j;
}

std::optional<std::string> probe_key(const fs::path& worker) {
    struct stat st {};
    if (::stat(worker.c_str(), &st) != 0) return std::nullopt;
    long long ns = 0;
    // A modification time before 1970 counts as 0.
    if (st.st_mtim.tv_sec >= 0) ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return "gpu-adapters|" + worker.string() + "|" + std::to_string((long long)st.st_size) + "|" +
           std::to_string(ns);
}

std::optional<std::string> run_probe(const fs::path& worker) {
    auto r = platform::run_child({worker, {"--list-adapters"}, {}});
    if (!r || r->signalled || r->status != 0) return std::nullopt;
    return pick_adapter_line(text::utf8_lossy(r->out));
}

std::optional<std::string> output(const fs::path& job_dir, std::optional<std::string> line) {
    if (line) job::write_direct(job_dir / "gpu-info.json", *line);
    return line;
}

}  // namespace

// Searches from the last line back, so output printed before the adapter line is skipped. Only the
// leading brace is tested; the line is not parsed as JSON.
std::optional<std::string> pick_adapter_line(std::string_view out) {
    const auto lines = text::lines(out);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string_view t = text::trim(*it);
        if (!t.empty() && t.front() == '{') return std::string(t);
    }
    return std::nullopt;
}

std::optional<fs::path> find_gantrix() {
    if (auto r = paths::resource("gantrix")) return r;
    const fs::path beside = paths::exe_dir() / "gantrix";
    if (job::is_file(beside)) return beside;
    return std::nullopt;
}

std::optional<std::string> probe_and_write_gpu_info_with(const fs::path& job_dir, const fs::path& worker) {
    if (!tasks::qy_perf_host_io()) return output(job_dir, run_probe(worker));
    const auto key = probe_key(worker);
    if (!key) return output(job_dir, run_probe(worker));
    MemCache& mc = mem_cache();
    {
        std::lock_guard lock(mc.mutex);
        if (auto it = mc.lines.find(*key); it != mc.lines.end()) return output(job_dir, it->second);
    }
    {
        const Json disk = read_disk_cache();
        if (auto it = disk.find(*key); it != disk.end()) {
            std::string line = it->get<std::string>();
            std::lock_guard lock(mc.mutex);
            mc.lines[*key] = line;
            return output(job_dir, line);
        }
    }
    // Runs without the lock, so threads that miss the same key together may each start the worker.
    // A failed probe is not cached, and the next call tries again.
    auto line = run_probe(worker);
    if (!line) return std::nullopt;
    {
        std::lock_guard lock(mc.mutex);
        mc.lines[*key] = *line;
        std::error_code ec;
        fs::create_directories(disk_cache_path().parent_path(), ec);
        // Read again under the lock, so that keys stored by other threads since the first read are
        // kept.
        Json disk = read_disk_cache();
        disk[*key] = *line;
        job::write_atomic(disk_cache_path(), job::compact(disk));
    }
    return output(job_dir, line);
}

std::optional<std::string> probe_and_write_gpu_info(const fs::path& job_dir) {
    const auto worker = find_gantrix();
    if (!worker) return std::nullopt;
    return probe_and_write_gpu_info_with(job_dir, *worker);
}

}  // namespace brevant::stars
