/*
 * Lets a request survive a SIGBUS in the shared mapping by swapping memory in under the faulting
 * access. A ShmFaultWatch publishes the slot to the handler through an atomic pointer, the handler
 * records a repaired fault in a flag, and the caller reads it with faulted(). Pointer and flag are
 * process-wide, so watches must not overlap.
 */
#include "shm_guard.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace gantrix {

namespace {

// The signal handler's view of the request in progress.
std::atomic<const std::optional<hh_tiled::MappedShm>*> g_watched{nullptr};
std::atomic<bool> g_faulted{false};
struct sigaction g_previous {};

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const auto* slot = g_watched.load();
    const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    if (slot && slot->has_value()) {
        const auto base = reinterpret_cast<uintptr_t>((*slot)->base());
        const uintptr_t end = base + (*slot)->length();
        if (base && at >= base && at < end) {
            const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
            // Rounds down to the page start, as MAP_FIXED needs: with 4096-byte pages, 0x5123
            // becomes 0x5000.
            const uintptr_t from = at / page * page;
            void* p = ::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (p != MAP_FAILED) {
                g_faulted.store(true);
                // Returning runs the faulting access again, now on the zeroed pages.
                return;
            }
        }
    }
    // Not the shared file's: the handler that was there before, or the default.
    if (g_previous.sa_flags & SA_SIGINFO) {
        // SA_SIGINFO tells which member of the saved action is valid, so the flag is tested before
        // either is read.
        if (g_previous.sa_sigaction) return g_previous.sa_sigaction(sig, info, context);
    } else if (g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != SIG_DFL && g_previous.sa_handler) {
        return g_previous.sa_handler(sig);
    }
    ::signal(SIGBUS, SIG_DFL);  // the faulting access runs again and ends the process
}

}  // namespace

void install_shm_fault_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &g_previous);
    });
}

ShmFaultWatch::ShmFaultWatch(const std::optional<hh_tiled::MappedShm>& slot) {
    install_shm_fault_handler();
    // Cleared before the slot is published, so a fault from an earlier request is not charged to
    // this one.
    g_faulted.store(false);
    g_watched.store(&slot);
}

ShmFaultWatch::~ShmFaultWatch() { g_watched.store(nullptr); }

bool ShmFaultWatch::faulted() const { return g_faulted.load(); }

}  // namespace gantrix
