// What a signal must not leave behind: child process groups, temporary files
// and folders; and the thread that takes SIGINT, SIGTERM and SIGHUP.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/platform.hpp"

namespace sorvenna::platform {

namespace {

// The one registry of the process. Recursive, so that a maker run under
// with_cleanup_locked may register what it made.
struct Registry {
    std::recursive_mutex lock;
    std::vector<std::string> paths;
    std::vector<int> groups;
};

Registry& registry() {
    static Registry r;
    return r;
}

void forget(std::vector<std::string>& v, const std::string& s) {
    if (auto it = std::find(v.rbegin(), v.rend(), s); it != v.rend()) v.erase(std::next(it).base());
}

void write_stderr(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += std::size_t(n);
    }
}

// Ends the registered tools and removes the registered paths; the registry
// stays locked, so nothing new is made or started once clean-up began.
void clean_up_locked() {
    Registry& r = registry();
    for (int g : r.groups) ::kill(-g, SIGKILL);
    // The tools are gone before their folders are removed (their leader is
    // reaped here or by the thread that started it).
    for (int g : r.groups)
        while (::waitpid(g, nullptr, 0) < 0 && errno == EINTR) {
        }
    for (auto it = r.paths.rbegin(); it != r.paths.rend(); ++it) {
        std::error_code ec;
        std::filesystem::remove_all(*it, ec);
    }
}

[[noreturn]] void end_by(int sig, const std::string& program) {
    registry().lock.lock();
    clean_up_locked();
    const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "a signal";
    write_stderr(program + ": stopped by " + name + "\n");
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

}  // namespace

void cleanup_add_path(const std::string& path) {
    std::lock_guard g(registry().lock);
    registry().paths.push_back(path);
}

void cleanup_forget_path(const std::string& path) {
    std::lock_guard g(registry().lock);
    forget(registry().paths, path);
}

void cleanup_add_group(int pgid) {
    std::lock_guard g(registry().lock);
    registry().groups.push_back(pgid);
}

void cleanup_forget_group(int pgid) {
    std::lock_guard g(registry().lock);
    auto& v = registry().groups;
    if (auto it = std::find(v.begin(), v.end(), pgid); it != v.end()) v.erase(it);
}

void with_cleanup_locked(const std::function<void()>& make) {
    std::lock_guard g(registry().lock);
    make();
}

void install_signal_cleanup(std::string_view program) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    // An exception nobody catches ends the process without unwinding: the
    // clean-up runs first (unless another thread holds the registry).
    std::set_terminate([] {
        if (registry().lock.try_lock()) clean_up_locked();
        std::abort();
    });
    std::thread([set, name = std::string(program)] {
        for (;;) {
            int sig = 0;
            if (::sigwait(&set, &sig) == 0) end_by(sig, name);
        }
    }).detach();
}

}  // namespace sorvenna::platform
