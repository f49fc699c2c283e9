/*
 * Wraps the system calls behind the app's folders, child processes and memory hints. Starting a
 * program builds its vectors first, then forks, and learns of a failed exec through a
 * close-on-exec pipe. run_child also enters its child in a registry shared under a mutex, which
 * end_children signals and waits to see empty. After that, run_child refuses to start anything
 * until allow_children is called. Children from spawn_child are outside the registry: the caller
 * checks them with child_ended and must collect them with reap_child.
 */
#include "platform.hpp"

#ifdef BREVANT_HAS_GIO
#include <gio/gio.h>
#endif

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>

extern char** environ;

namespace brevant::platform {

namespace fs = std::filesystem;

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    return home ? fs::path(home) : fs::path();
}

fs::path support_dir() {
#if defined(__APPLE__)
    return home_dir() / "Library/Application Support/Ondrelle";
#else
    // The XDG rules say that a relative value is to be ignored, so only one starting with a slash
    // counts: /data gives /data/Ondrelle.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg) / "Ondrelle";
    return home_dir() / ".local/share/Ondrelle";
#endif
}

const std::vector<fs::path>& volume_roots() {
    static const std::vector<fs::path> roots = {"/Volumes", "/media", "/run/media", "/mnt"};
    return roots;
}

namespace {

void list_into(const fs::path& dir, std::vector<fs::path>& out) {
    std::error_code ec;
    // A missing or unreadable folder adds nothing, and an error midway keeps the entries already
    // found.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
}

}  // namespace

std::vector<fs::path> mounted_volumes() {
    std::vector<fs::path> out;
    list_into("/Volumes", out);
    list_into("/mnt", out);
    // These two hold a folder per user with the volumes below it, so /media/u/disk is listed and
    // /media/u is not.
    for (const char* base : {"/media", "/run/media"}) {
        std::vector<fs::path> users;
        list_into(base, users);
        for (const auto& u : users) list_into(u, out);
    }
    return out;
}

std::string arch_name() {
    struct utsname u {};
    if (uname(&u) != 0) return {};
    return u.machine;
}

// Counts the processors online now; nothing when the system cannot tell.
std::optional<unsigned> logical_cpus() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return std::nullopt;
    return unsigned(n);
}

fs::path executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

namespace {

// Owns one descriptor, with -1 for none. Copying is barred because two owners would close the same
// number twice, and the second close could hit a descriptor opened meanwhile by another thread.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The child's environment: the inherited one with the spec's variables put in.
std::vector<std::string> child_environment(const ChildSpec& spec) {
    // Maps each variable name to its slot in env, so that no name ends up there twice.
    std::map<std::string, std::size_t> at;
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        const auto eq = kv.find('=');
        const std::string key = kv.substr(0, eq);
        // Of duplicate inherited entries the first is kept.
        if (at.count(key)) continue;
        at[key] = env.size();
        env.push_back(std::move(kv));
    }
    for (const auto& [k, v] : spec.env) {
        if (auto it = at.find(k); it != at.end()) {
            // Overwrites in place: with LANG=C in slot 0 and LANG=en in the spec, slot 0 becomes
            // LANG=en.
            env[it->second] = k + "=" + v;
        } else {
            at[k] = env.size();
            env.push_back(k + "=" + v);
        }
    }
    return env;
}

}  // namespace

// Forks and executes the spec's program with the given descriptors as its
// standard input (-1: inherited), output and error, bound to this process
// (SIGTERM when the starting thread or the app ends). Everything the child
// needs is prepared before fork: after it, the child only makes system calls.
// The process id once the program runs, or the system's error text.
namespace {

// The program's argument and environment vectors, built before fork (the
// pointers point into the strings, which a move of the record keeps in place).
struct ExecVectors {
    std::vector<std::string> args, env;
    // These point into args and env of the same record, so a copy of it would still point into the
    // source.
    std::vector<char*> argv, envp;
};

ExecVectors exec_vectors(const ChildSpec& spec) {
    ExecVectors v;
    v.args.push_back(spec.program.string());
    v.args.insert(v.args.end(), spec.args.begin(), spec.args.end());
    v.env = child_environment(spec);
    // Pointers are taken only once both string lists are complete, since a growing vector moves
    // its strings. execve needs the null entry that closes each list.
    for (auto& a : v.args) v.argv.push_back(a.data());
    v.argv.push_back(nullptr);
    for (auto& e : v.env) v.envp.push_back(e.data());
    v.envp.push_back(nullptr);
    return v;
}

// In a child after fork: the app may have blocked or ignored signals on this
// thread; the program starts with the defaults.
void default_signals() {
    // A signal mask and ignored signals survive execve, while handlers revert by themselves. With
    // SIGPIPE left ignored, the program would get write errors instead of ending when its reader
    // goes away.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
}

// The errno a child wrote to the close-on-exec pipe when its exec failed;
// none when the pipe closed empty (the program runs).
std::optional<int> exec_failure(const Fd& exec_r) {
    int exec_errno = 0;
    ssize_t got;
    do {
        // Blocks until the child has either written its errno or closed its end of the pipe, which
        // a successful exec does.
        got = ::read(exec_r.fd, &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    if (got == ssize_t(sizeof exec_errno)) return exec_errno;
    return std::nullopt;
}

std::expected<pid_t, std::string> fork_exec(const ChildSpec& spec, int in_fd, int out_fd, int err_fd) {
    ExecVectors v = exec_vectors(spec);

    int exec_p[2];
    if (pipe2(exec_p, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    Fd exec_r(exec_p[0]), exec_w(exec_p[1]);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return std::unexpected(errno_text(errno));
    if (pid == 0) {
#if defined(__linux__)
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect, and then no death signal would come.
        // A changed parent id reveals that.
        if (getppid() != parent) _exit(127);
#endif
        default_signals();
        // Done before exec, and the parent waits for the exec, so the group exists by the time
        // fork_exec returns and can be signalled at once.
        if (spec.own_group) setpgid(0, 0);
        // The copies made by dup2 do not inherit close-on-exec, so they stay open in the program
        // while the original pipe ends close.
        if ((in_fd >= 0 && dup2(in_fd, 0) < 0) || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
            int e = errno;
            (void)!write(exec_w.fd, &e, sizeof e);
            // _exit rather than exit: the child must not run the app's exit handlers or flush its
            // copied output buffers.
            _exit(127);
        }
        execve(v.argv[0], v.argv.data(), v.envp.data());
        int e = errno;
        (void)!write(exec_w.fd, &e, sizeof e);
        _exit(127);
    }
    // The parent's own write end has to go first, or the read in exec_failure would never reach
    // the end of the pipe.
    exec_w.reset();
    if (auto e = exec_failure(exec_r)) {
        int st;
        // The failed child is collected here, since the caller gets no process id to wait for.
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(errno_text(*e));
    }
    return pid;
}

}  // namespace

namespace {

// The children run_child runs, for end_children. Made once and never
// destroyed: a thread still ending as the process exits may reach it.
struct RunningChildren {
    // Guards both fields below.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<pid_t, bool>> running;  // the id, and whether it leads its own group
    // While set, run_child starts nothing.
    bool closing = false;
};

RunningChildren& running_children() {
    static RunningChildren& r = *new RunningChildren;
    return r;
}

// Blocks until the child has ended, leaving it unreaped (its id cannot be
// recycled meanwhile).
void wait_unreaped(pid_t pid) {
    siginfo_t info{};
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

// The caller holds the mutex. A listed child has not been reaped, so its id cannot belong to
// another process. For a group leader the negative id also reaches the descendants in its group.
void signal_running(const RunningChildren& r, int signal) {
    for (const auto& [pid, group] : r.running) {
        if (group) ::kill(-pid, signal);
        ::kill(pid, signal);
    }
}

}  // namespace

// True when the children ended within the given time, false when SIGKILL was needed. The wait
// after SIGKILL has no limit. The closing mark stays set on return.
bool end_children(std::chrono::milliseconds patience) {
    RunningChildren& r = running_children();
    std::unique_lock lock(r.mutex);
    r.closing = true;
    signal_running(r, SIGTERM);
    // Waiting releases the mutex, which lets the run_child threads take out their entries. With a
    // patience of 2000 ms and a last child gone after 300 ms, this returns true at about 300 ms.
    bool in_time = r.changed.wait_for(lock, patience, [&] { return r.running.empty(); });
    if (!in_time) {
        signal_running(r, SIGKILL);
        r.changed.wait(lock, [&] { return r.running.empty(); });
    }
    return in_time;
}

void allow_children() {
    RunningChildren& r = running_children();
    std::lock_guard lock(r.mutex);
    r.closing = false;
}

// Blocks until the program has ended, and returns its collected output and error text with its
// exit status or signal. An error is returned only for failures of the system calls or a closing
// app; a nonzero exit status is an ordinary outcome.
std::expected<ChildOutcome, std::string> run_child(const ChildSpec& spec) {
    // With /dev/null as its input, the program reads an immediate end of file instead of the app's
    // own input.
    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.fd < 0) return std::unexpected(errno_text(errno));
    int out_p[2], err_p[2];
    if (pipe2(out_p, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    Fd out_r(out_p[0]), out_w(out_p[1]);
    if (pipe2(err_p, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    Fd err_r(err_p[0]), err_w(err_p[1]);
    RunningChildren& registry = running_children();
    std::expected<pid_t, std::string> started;
    {
        // Started and registered as one step: end_children misses none.
        std::lock_guard lock(registry.mutex);
        if (registry.closing) return std::unexpected(std::string("the app is closing"));
        started = fork_exec(spec, null_in.fd, out_w.fd, err_w.fd);
        if (started) registry.running.emplace_back(*started, spec.own_group);
    }
    if (!started) return std::unexpected(started.error());
    const pid_t pid = *started;
    // While this process held the write ends, the reads below would never see the end of the
    // output.
    out_w.reset();
    err_w.reset();

    ChildOutcome outcome;
    // Both pipes are served together: draining one first could leave the child blocked on writing
    // to the other once that is full. A pipe ends only when every holder has closed it, including
    // processes the child started.
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, std::size_t(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips a negative descriptor, so the finished pipe stays in the array
                // without waking the loop.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // The order matters: wait without reaping, take the entry out, then reap. Reaping first would
    // free the id while end_children could still signal it.
    wait_unreaped(pid);
    {
        std::lock_guard lock(registry.mutex);
        std::erase_if(registry.running, [&](const auto& c) { return c.first == pid; });
    }
    registry.changed.notify_all();
    auto end = reap_child(pid);
    if (!end) return std::unexpected(end.error());
    outcome.signalled = end->signalled;
    outcome.status = end->status;
    return outcome;
}

// Returns once the program runs. Its output and errors share out_fd, which stays open here for the
// caller to close, and its input is inherited.
std::expected<int, std::string> spawn_child(const ChildSpec& spec, int out_fd) {
    auto pid = fork_exec(spec, -1, out_fd, out_fd);
    if (!pid) return std::unexpected(pid.error());
    return int(*pid);
}

// Looks without waiting or reaping: an empty optional means still running. An ended child still
// has to be collected with reap_child.
std::expected<std::optional<ChildOutcome>, std::string> child_ended(int pid) {
    siginfo_t info{};
    for (;;) {
        // waitid also returns 0 when no child has ended, and only si_pid tells the two cases
        // apart, so it is cleared before each try.
        info.si_pid = 0;
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
    if (info.si_pid == 0) return std::optional<ChildOutcome>();
    ChildOutcome o;
    o.signalled = info.si_code != CLD_EXITED;
    o.status = info.si_status;
    return std::optional<ChildOutcome>(o);
}

// Waits for the child and releases its id, so it works once per child. An exit with code 3 gives
// signalled false and status 3; death by SIGKILL gives signalled true and status 9.
std::expected<ChildOutcome, std::string> reap_child(int pid) {
    int st = 0;
    while (waitpid(pid_t(pid), &st, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
    ChildOutcome outcome;
    if (WIFSIGNALED(st)) {
        outcome.signalled = true;
        outcome.status = WTERMSIG(st);
    } else {
        outcome.status = WEXITSTATUS(st);
    }
    return outcome;
}

// The program shares the app's input, output and error, and the call blocks until it ends. It is
// not registered, so end_children does not reach it.
std::expected<ChildOutcome, std::string> run_attached(const ChildSpec& spec) {
    auto pid = fork_exec(spec, -1, STDOUT_FILENO, STDERR_FILENO);
    if (!pid) return std::unexpected(pid.error());
    return reap_child(*pid);
}

std::expected<void, std::string> launch_detached(const ChildSpec& spec) {
    ExecVectors v = exec_vectors(spec);
    Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.fd < 0) return std::unexpected(errno_text(errno));
    int exec_p[2];
    if (pipe2(exec_p, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    Fd exec_r(exec_p[0]), exec_w(exec_p[1]);
    // The middle process starts the program and ends at once, so the program
    // is handed to the system's reaper and never becomes this app's zombie.
    const pid_t middle = fork();
    if (middle < 0) return std::unexpected(errno_text(errno));
    if (middle == 0) {
        // A new session cuts the program off from the app's terminal. No death signal is set on
        // this route, so the program can outlive the app.
        setsid();
        if (fork() != 0) _exit(0);
        default_signals();
        if (dup2(null_fd.fd, 0) < 0 || dup2(null_fd.fd, 1) < 0 || dup2(null_fd.fd, 2) < 0) _exit(127);
        execve(v.argv[0], v.argv.data(), v.envp.data());
        int e = errno;
        (void)!write(exec_w.fd, &e, sizeof e);
        _exit(127);
    }
    exec_w.reset();
    int st;
    while (waitpid(middle, &st, 0) < 0 && errno == EINTR) {
    }
    // The started program's process still holds the write end after the middle one is gone, so
    // this waits for its exec and picks up its error.
    if (auto e = exec_failure(exec_r)) return std::unexpected(errno_text(*e));
    return {};
}

std::optional<fs::path> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    // The fixed list serves only when PATH is unset. Empty entries are skipped rather than read as
    // the current folder: "/a::/b" searches /a and /b.
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            const fs::path p = fs::path(std::string(dir)) / name;
            std::error_code ec;
            // The regular-file test is needed because a folder can pass the execute check too.
            if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

bool open_with_default(const std::string& target) {
#ifdef BREVANT_HAS_GIO
    // The desktop's default handler through GIO; a path becomes a file URI.
    std::string uri = target;
    // A target with a scheme is used as it is. A path is made absolute first, because
    // g_filename_to_uri accepts no relative one.
    if (!g_uri_peek_scheme(target.c_str())) {
        std::error_code ec;
        const auto abs = std::filesystem::absolute(target, ec);
        if (char* u = g_filename_to_uri((ec ? std::filesystem::path(target) : abs).c_str(), nullptr, nullptr)) {
            uri = u;
            g_free(u);
        }
    }
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return true;
    if (error) g_error_free(error);
#endif
    // Also reached when GIO could not launch a handler. True then means that xdg-open started, not
    // that the target opened.
    const auto opener = find_on_path("xdg-open");
    if (!opener) return false;
    return launch_detached({*opener, {target}, {}}).has_value();
}

void signal_process(int pid, int sig) {
    // kill reads 0 and negative numbers as process groups, so they are refused here.
    if (pid > 0) ::kill(pid_t(pid), sig);
}

void signal_group(int leader, int sig) {
    // A leader of 1 would become kill(-1), which signals every process the user may reach, and 0
    // would mean the app's own group.
    if (leader > 1) ::kill(-pid_t(leader), sig);
}

// Compares with the machine's total memory, not with what is free now.
bool can_reserve(std::uint64_t bytes) {
    if (bytes == 0) return true;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return true;  // unknown: leave it to the allocator
    // The product is taken in 128 bits so that it cannot overflow. 4194304 pages of 4096 bytes
    // make 17179869184; a request for exactly that passes, and one byte more does not.
    const unsigned __int128 total = (unsigned __int128)std::uint64_t(pages) * std::uint64_t(page);
    return bytes <= total;
}

void prefer_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    // The start is rounded up and the end down to 2 MiB, so the hint covers only whole huge pages
    // inside the block. For 4 MiB starting at address 3 MiB, that leaves 4 to 6 MiB. A block that
    // holds no whole one gets no hint.
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (p && end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace brevant::platform
