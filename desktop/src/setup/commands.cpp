// The command runner with a time limit: the child in a process group of its
// own, two readers that stop at the child's end plus a grace, and a kill that
// reaches the whole group.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "setup.hpp"
#include "setup/internal.hpp"

extern char** environ;

namespace brevant::setup {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the readers go on after the child has ended (or was killed), for
// output still in the pipes; a process outside the group that holds them
// open cannot delay the answer longer.
constexpr auto kGrace = 150ms;

struct Pipe {
    int r = -1, w = -1;
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
};

// Reads the pipe until its end or until `stop_at` (set once the child has
// ended) has passed.
void drain(int fd, std::string& sink, const std::atomic<std::int64_t>& stop_at) {
    char buf[65536];
    for (;;) {
        const std::int64_t stop = stop_at.load();
        int wait_ms = 50;
        if (stop != 0) {
            const auto left = stop - Clock::now().time_since_epoch().count();
            if (left <= 0) return;
            wait_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(left)).count()) + 1;
        }
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, wait_ms);
        if (n < 0 && errno != EINTR) return;
        if (n <= 0) continue;
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
            sink.append(buf, std::size_t(got));
        } else if (got == 0 || errno != EINTR) {
            return;
        }
    }
}

}  // namespace

std::expected<CommandOutput, std::string> run_command_timeout(const platform::ChildSpec& command,
                                                              std::uint64_t limit_seconds) {
    // A signal that ends this process ends the command's whole process group
    // first: the ending signals are held in this thread (and the readers it
    // starts) while the command runs, taken in the wait below, and raised
    // again once the group is gone.
    sigset_t ending, held;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, &held);
    struct Restore {
        sigset_t mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{held};
    Pipe out, err;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(detail::errno_text(errno));
    out.r = p[0], out.w = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(detail::errno_text(errno));
    err.r = p[0], err.w = p[1];

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out.w, 1);
    posix_spawn_file_actions_adddup2(&fa, err.w, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&at, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &all);

    const std::string program = command.program.string();
    std::vector<std::string> args{program};
    args.insert(args.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [k, v] : command.env)
            if (entry.starts_with(k + "=")) replaced = true;
        if (!replaced) env_store.emplace_back(entry);
    }
    for (const auto& [k, v] : command.env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &at, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) return std::unexpected(detail::errno_text(rc));
    ::close(out.w), out.w = -1;
    ::close(err.w), err.w = -1;

    std::atomic<std::int64_t> stop_at{0};
    std::string out_bytes, err_bytes;
    std::thread out_reader([&] { drain(out.r, out_bytes, stop_at); });
    std::thread err_reader([&] { drain(err.r, err_bytes, stop_at); });

    // A limit past what the clock can count waits without a deadline.
    const auto started = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - started).count();
    const auto deadline = limit_seconds >= std::uint64_t(room) ? Clock::time_point::max()
                                                               : started + std::chrono::seconds(limit_seconds);
    std::optional<std::string> kept;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            kept = detail::errno_text(errno);
            ::kill(-pid, SIGKILL);
            break;
        }
        if (got == pid) {
            // The child is gone; what it left running in its group is not
            // waited for beyond the grace.
            stop_at = (Clock::now() + kGrace).time_since_epoch().count();
            out_reader.join();
            err_reader.join();
            std::string text = text::utf8_lossy(out_bytes) + text::utf8_lossy(err_bytes);
            return CommandOutput{status == 0, std::move(text)};
        }
        const timespec now{0, 0};
        if (const int sig = ::sigtimedwait(&ending, nullptr, &now); sig > 0) {
            ::kill(-pid, SIGKILL);
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            // Ended by the signal, as it would have without the command.
            ::signal(sig, SIG_DFL);
            pthread_sigmask(SIG_SETMASK, &held, nullptr);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(sig);
            ::_exit(128 + sig);
        }
        if (Clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            kept = fmt::format("timed out after {}s", limit_seconds);
            break;
        }
        // Polls every 50 ms, and at the deadline itself.
        std::this_thread::sleep_for(std::min<Clock::duration>(50ms, deadline - Clock::now()));
    }
    stop_at = (Clock::now() + kGrace).time_since_epoch().count();
    out_reader.join();
    err_reader.join();
    const std::string output = detail::trimmed(text::utf8_lossy(out_bytes) + text::utf8_lossy(err_bytes));
    if (output.empty()) return std::unexpected(*kept);
    return std::unexpected(fmt::format("{} ({})", *kept, output));
}

}  // namespace brevant::setup
