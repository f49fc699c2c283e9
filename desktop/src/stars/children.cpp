// The process-wide registry of Round Stars script processes, so cancel and
// close can stop a script that a job thread is watching.
#include <signal.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "platform.hpp"
#include "stars.hpp"

namespace brevant::stars {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<int> ids;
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

// kill(2) with SIGTERM in place of starting /bin/kill -TERM: the same signal to
// the same one process, and done when the call returns.
void terminate_pid_tree(std::uint32_t pid) {
    if (pid == 0 || pid > std::uint32_t(std::numeric_limits<int>::max())) return;
    platform::signal_process(int(pid), SIGTERM);
}

void terminate_active_children() {
    for (const int id : active_children()) terminate_pid_tree(std::uint32_t(id));
}

}  // namespace brevant::stars
