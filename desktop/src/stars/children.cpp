// The process-wide registry of Round Stars script processes, so cancel and
// close can stop a script that a job thread is watching.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "platform.hpp"
#include "stars.hpp"

namespace brevant::stars {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<int> ids;
    // The runs under way, each with whether it was asked to stop.
    std::vector<std::pair<std::uint64_t, bool>> runs;
    std::uint64_t next_run = 1;
    std::condition_variable runs_changed;
};

Registry& registry() {
    static Registry r;  // the one registry of the process, kept until it ends
    return r;
}

}  // namespace

ChildGuard::ChildGuard(int pid) : pid_(pid) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.ids.push_back(pid);
}

ChildGuard::~ChildGuard() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.ids, pid_);
}

std::vector<int> active_children() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.ids;
}

// kill(2) with SIGTERM in place of starting /bin/kill -TERM, done when the
// call returns. A process that leads its own group gets it with everything it
// started (the solver a script runs would otherwise go on alone).
void terminate_pid_tree(std::uint32_t pid) {
    if (pid == 0 || pid > std::uint32_t(std::numeric_limits<int>::max())) return;
    if (::getpgid(pid_t(pid)) == pid_t(pid)) platform::signal_group(int(pid), SIGTERM);
    platform::signal_process(int(pid), SIGTERM);
}

void terminate_active_children() {
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (auto& run : r.runs) run.second = true;
    }
    for (const int id : active_children()) terminate_pid_tree(std::uint32_t(id));
}

RunGuard::RunGuard() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    id_ = r.next_run++;
    r.runs.emplace_back(id_, false);
}

RunGuard::~RunGuard() {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        std::erase_if(r.runs, [&](const auto& run) { return run.first == id_; });
    }
    r.runs_changed.notify_all();
}

bool RunGuard::stop_asked() const {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& run : r.runs)
        if (run.first == id_) return run.second;
    return false;
}

bool wait_for_runs(std::chrono::milliseconds limit) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    return r.runs_changed.wait_for(lock, limit, [&] { return r.runs.empty(); });
}

}  // namespace brevant::stars
