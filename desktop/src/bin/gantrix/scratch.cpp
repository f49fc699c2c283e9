/*
 * Holds paths in a fixed table that a signal handler can walk without allocating or locking. track
 * fills a free slot, forget frees it, and the handler unlinks whatever is still marked used.
 */
#include "scratch.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace gantrix::scratch {

namespace {

constexpr int kSlots = 8;
constexpr std::size_t kPathBytes = 4096;

// A slot holds a path while `used` is set; the handler reads only those.
struct Slot {
    std::atomic<bool> used{false};
    char path[kPathBytes];
};
Slot g_slots[kSlots];

// The signal is blocked while its handler runs, so the raised one arrives on return and meets the
// default action.
void on_signal(int sig) {
    for (Slot& s : g_slots)
        if (s.used.load()) ::unlink(s.path);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void remove_on_signal() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction sa {};
            sa.sa_handler = on_signal;
            sigemptyset(&sa.sa_mask);
            for (int other : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&sa.sa_mask, other);
            ::sigaction(sig, &sa, nullptr);
        }
    });
}

void track(const std::string& path) {
    // The path and its terminating null must fit, so 4095 bytes is the longest accepted.
    if (path.size() >= kPathBytes) return;
    for (Slot& s : g_slots) {
        if (s.used.load()) continue;
        // Copied before `used` is set, so the handler cannot meet a half-written path.
        std::memcpy(s.path, path.c_str(), path.size() + 1);
        s.used.store(true);
        return;
    }
}

void forget(const std::string& path) {
    for (Slot& s : g_slots)
        if (s.used.load() && path == s.path) {
            s.used.store(false);
            return;
        }
}

}  // namespace gantrix::scratch
