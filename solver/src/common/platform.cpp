/*
 * Wraps the operating system services the solver needs: running external tools, temporary folders,
 * standard paths and memory queries. run_tool starts a child in its own process group, collects
 * its output through two pipes and enforces a time limit; run_image_converter builds on it and
 * turns a failed run into an error text. Tools and temporary folders are entered in a cleanup
 * registry in the same locked step that creates them, and taken out once they are gone. Paths that
 * depend on the environment are read afresh on each call.
 */
#include "common/platform.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "picture/image.hpp"
#include "common/text.hpp"

extern char** environ;

namespace sorvenna::platform {

namespace {

// Limit for each captured stream separately: 1 << 20 is 1048576 bytes.
constexpr std::size_t kOutputCap = 1 << 20;

// Owns one descriptor and closes it on destruction. It cannot be copied, since two owners would
// close the same number twice; reset() closes early and may be called again without effect.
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

// Reads what is available; returns false at end of file or on error.
bool drain(int fd, std::string& into) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // Output beyond the cap is still read but thrown away. If reading stopped, the tool
            // would block on a full pipe and run into its time limit.
            std::size_t room = kOutputCap > into.size() ? kOutputCap - into.size() : 0;
            into.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        // An empty but still open pipe reports EAGAIN, which counts as open. This relies on the
        // descriptor being non-blocking; otherwise read would wait here and the deadline would not
        // be checked.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

}  // namespace

// An error is returned only when the tool could not be started. A tool that ran and failed, or ran
// out of time, comes back as a ToolResult that the caller must inspect.
std::expected<ToolResult, std::string> run_tool(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds limit) {
    if (argv.empty() || argv[0].empty()) return std::unexpected(std::string(std::strerror(ENOENT)));
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these pipe ends out of child processes. The copies that dup2 makes as
    // descriptors 1 and 2 do not carry the flag, so the tool keeps just those.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A tool that reads standard input gets end of file at once instead of waiting on the solver's
    // own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id equals the child's pid, which is what lets kill(-pid)
    // reach the tool and the helpers it started in that group.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals are inherited across a spawn, so the child starts with an empty
    // mask and default handling.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    pid_t pid = -1;
    int rc = 0;
    // Started and registered in one step: a signal ends the tool's group too.
    with_cleanup_locked([&] {
        // A name without a slash is looked up in PATH; anything else is taken as a path. Both
        // calls return the error number directly, so errno is not consulted.
        rc = argv[0].find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ)
                 : ::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
        if (rc == 0) cleanup_add_group(pid);
    });
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    // The parent must drop its write ends, or the pipes would never reach end of file after the
    // tool exits.
    out_w.reset();
    err_w.reset();
    ::fcntl(out_r.fd, F_SETFL, O_NONBLOCK);
    ::fcntl(err_r.fd, F_SETFL, O_NONBLOCK);

    ToolResult result;
    // The steady clock keeps the limit unaffected when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool out_open = true, err_open = true, reaped = false;
    int status = 0;
    // Once the tool has closed both pipes it has nearly always exited: look
    // for its status after a millisecond, then back off towards 50 ms.
    int idle_ms = 1;
    while (!reaped) {
        pollfd fds[2];
        nfds_t nfds = 0;
        // The entries are packed, so with standard output closed the error pipe sits at index 0.
        // That is why the loop below compares descriptors and not positions.
        if (out_open) fds[nfds++] = {out_r.fd, POLLIN, 0};
        if (err_open) fds[nfds++] = {err_r.fd, POLLIN, 0};
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ::kill(-pid, SIGKILL);
            result.timed_out = true;
            // After SIGKILL the wait is blocking, and it is repeated when a signal interrupts it,
            // so that no zombie remains.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            reaped = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // The cast drops fractions, so one millisecond is added: with 0.4 ms left the wait is 1
        // and not a busy 0. The 50 ms ceiling makes sure the exit is noticed even when a helper of
        // the tool keeps a pipe open and silent.
        int wait_ms = static_cast<int>(std::min<long long>(left + 1, 50));
        if (nfds > 0) {
            int pr = ::poll(fds, nfds, wait_ms);
            if (pr > 0) {
                for (nfds_t i = 0; i < nfds; ++i) {
                    // Any event leads to a read, including a hang-up without data, because the
                    // read is what reveals end of file.
                    if (!fds[i].revents) continue;
                    if (fds[i].fd == out_r.fd) out_open = drain(out_r.fd, result.out);
                    else err_open = drain(err_r.fd, result.err);
                }
            }
        } else {
            ::usleep(static_cast<useconds_t>(std::min(wait_ms, idle_ms)) * 1000);
            // The pauses run 1, 2, 4, 8, 16, 32 and then stay at 50 ms.
            idle_ms = std::min(idle_ms * 2, 50);
        }
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) reaped = true;
        else if (w < 0 && errno != EINTR) {
            reaped = true;
            status = 0;
        }
    }
    // Collect what the tool wrote last, then end anything it left behind.
    if (out_open) drain(out_r.fd, result.out);
    if (err_open) drain(err_r.fd, result.err);
    ::kill(-pid, SIGKILL);
    cleanup_forget_group(pid);
    // A tool that was timed out or ended by a signal has no exit code of its own and is reported
    // as -1, which a real code (0 to 255) cannot equal.
    if (!result.timed_out && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    else result.exit_status = -1;
    return result;
}

std::expected<TempDir, std::string> TempDir::create() {
    const char* base = std::getenv("TMPDIR");
    std::string dir = base && *base ? base : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string templ = dir + "/sorvenna_XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable,
    // zero-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    std::error_code ec;
    std::filesystem::path made;
    int err = 0;
    // Creating and registering under one lock leaves no moment in which the folder exists but the
    // cleanup does not know it.
    with_cleanup_locked([&] {
        if (!::mkdtemp(buf.data())) {
            err = errno;
            return;
        }
        const std::filesystem::path p(buf.data());
        // An absolute path keeps the later removal correct even if the working directory changes;
        // if it cannot be formed, the path is used as made.
        const auto abs = std::filesystem::absolute(p, ec);
        made = ec ? p : abs;
        cleanup_add_path(made.string());
    });
    // made stays empty only when mkdtemp failed, and err was saved right after that call, before
    // anything else could change errno.
    if (made.empty()) return std::unexpected(templ + ": " + std::strerror(err));
    return TempDir(made);
}

// An empty path_ marks an object that owns nothing. It is cleared explicitly because a moved-from
// path is not guaranteed to be empty.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        this->~TempDir();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // The folder stays registered until it has been removed. File system errors go into ec and are
    // ignored, as a destructor must not throw.
    std::filesystem::remove_all(path_, ec);
    cleanup_forget_path(path_.string());
}

std::string absolute_path(const std::string& path) {
    // A descriptor's name (/dev/stdin, /dev/fd/N, /proc/self/fd/N) means
    // another file in a child tool: the file it stands for is handed over.
    if (path.starts_with("/dev/") || path.starts_with("/proc/")) {
        struct stat st{};
        std::error_code ec;
        // Only regular files are resolved; a pipe or terminal has no file to hand over and keeps
        // its name.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            if (auto real = std::filesystem::canonical(path, ec); !ec) return real.string();
    }
    if (!path.empty() && path[0] == '/') return path;
    std::error_code ec;
    // A relative path is only joined to the working directory, so symbolic links and ".." stay as
    // written. Without a readable working directory the path is returned unchanged.
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return path;
    return (cwd / path).string();
}

std::uint64_t time_stamp_ns() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Only names the folder and does not create it. HOME counts as missing when it is empty or not
// UTF-8.
std::optional<std::filesystem::path> state_folder() {
    const char* home = std::getenv("HOME");
    const bool has_home = home && home[0] != '\0' && text::is_utf8(home);
#if defined(__APPLE__)
    if (!has_home) return std::nullopt;
    return std::filesystem::path(home) / "Library/Application Support/Ondrelle";
#else
    // A relative XDG_DATA_HOME is passed over and the folder under HOME is used, so the result
    // does not depend on the working directory.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/' && text::is_utf8(xdg))
        return std::filesystem::path(xdg) / "Ondrelle";
    if (!has_home) return std::nullopt;
    return std::filesystem::path(home) / ".local/share/Ondrelle";
#endif
}

// Follows the same rules as state_folder: an absolute XDG path first, then HOME, else nothing.
std::optional<std::filesystem::path> cache_folder() {
    const char* home = std::getenv("HOME");
    const bool has_home = home && home[0] != '\0' && text::is_utf8(home);
#if defined(__APPLE__)
    if (!has_home) return std::nullopt;
    return std::filesystem::path(home) / "Library/Caches/sorvenna";
#else
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/' && text::is_utf8(xdg))
        return std::filesystem::path(xdg) / "sorvenna";
    if (!has_home) return std::nullopt;
    return std::filesystem::path(home) / ".cache/sorvenna";
#endif
}

std::vector<std::filesystem::path> mount_roots() {
#if defined(__APPLE__)
    return {"/Volumes"};
#else
    // The three fixed roots are listed without checking that they exist, so callers must cope with
    // missing ones.
    std::vector<std::filesystem::path> out = {"/media", "/run/media", "/mnt"};
    std::error_code ec;
    if (std::filesystem::is_directory("/Volumes", ec)) out.emplace_back("/Volumes");
    return out;
#endif
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An unreadable link gives an empty path, which callers must test before joining a file name
    // to it.
    if (ec) return {};
    return exe.parent_path();
}

namespace {

// The first number after `key` in a text of "Key: value" lines.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + key.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ':')) ++i;
    std::uint64_t v = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Stops before the next step could overflow. The test assumes the largest digit, so a few
        // values just below 2^64 are refused as well.
        if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + std::uint64_t(text[i] - '0');
        any = true;
    }
    return any ? std::optional(v) : std::nullopt;
}

std::string small_file(const char* path) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    std::string out;
    if (fd.fd < 0) return out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The size is tested before appending, so the text can reach 65536 + 4096 bytes at most. A
        // read error ends the loop and keeps what was read so far.
        if (n <= 0 || out.size() > 65536) break;
        out.append(buf, std::size_t(n));
    }
    return out;
}

}  // namespace

// Gives the smaller of the physical memory and the address space still free under the process
// limit, or nothing when neither is known. The first is the installed total, not what is free at
// the moment.
std::optional<std::uint64_t> memory_room() {
    std::optional<std::uint64_t> room;
#if defined(__APPLE__)
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) room = std::uint64_t(pages) * std::uint64_t(page);
#else
    // MemTotal is given in units of 1024 bytes; the bound keeps the multiplication from
    // overflowing.
    if (auto kb = number_after(small_file("/proc/meminfo"), "MemTotal"); kb && *kb < UINT64_MAX / 1024)
        room = *kb * 1024;
#endif
    struct rlimit lim{};
    if (::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        std::uint64_t used = 0;
        const long page = ::sysconf(_SC_PAGESIZE);
        // The first field of statm is the mapped size in pages.
        if (auto pages = number_after(small_file("/proc/self/statm"), ""); pages && page > 0)
            used = *pages * std::uint64_t(page);
        // Usage above the limit gives 0 rather than an unsigned wrap: a limit of 8 GiB with 3 GiB
        // mapped leaves 5 GiB.
        const std::uint64_t left = std::uint64_t(lim.rlim_cur) > used ? std::uint64_t(lim.rlim_cur) - used : 0;
        room = room ? std::min(*room, left) : left;
    }
    return room;
}

void* huge_page_block(std::size_t n) {
    constexpr std::size_t huge = std::size_t{1} << 21;
    if (n > SIZE_MAX - huge) return nullptr;
    // Rounds up to whole 2 MiB blocks, so 3000000 bytes become 4194304; the check above keeps the
    // addition from overflowing. The caller owns the block and releases it with free().
    const std::size_t bytes = (n + huge - 1) & ~(huge - 1);
    void* p = nullptr;
    if (::posix_memalign(&p, huge, bytes) != 0) return nullptr;
#if defined(MADV_HUGEPAGE)
    // Where the kernel declines, the pages stay ordinary ones.
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return p;
}

std::expected<ToolResult, std::string> run_image_converter(const std::vector<std::string>& args,
                                                           std::string_view what) {
    std::vector<std::string> argv{image_converter_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_tool(argv, kConvertTimeLimit);
    const std::string name = image_converter_name();
    if (!run) return std::unexpected(name + ": " + run.error());
    // A timeout also lands here, since run_tool reports it as -1, and is named as such because the
    // tool's error output may be empty.
    if (run->exit_status != 0) {
        const std::string why = run->timed_out ? std::string("timed out")
                                               : std::string(text::trim(image::utf8_lossy(run->err)));
        return std::unexpected(name + " " + std::string(what) + " failed: " + why);
    }
    return run;
}

#if defined(__APPLE__)

std::string image_converter_program() { return "/usr/bin/sips"; }
std::string image_converter_name() { return "sips"; }
std::vector<std::string> dcraw_emu_candidates() {
    return {"dcraw_emu", "/opt/homebrew/bin/dcraw_emu", "/usr/local/bin/dcraw_emu"};
}
std::string dcraw_emu_install_hint() { return "brew install libraw enables IQ4-class backs"; }

#else

std::string image_converter_program() {
    const char* env = std::getenv("SORVENNA_CONVERTER");
    // The variable wins over the other places. absolute_path turns even a bare name into a path
    // with a slash, so run_tool does not search PATH for it.
    if (env && *env) return absolute_path(env);
    auto dir = executable_dir();
    if (!dir.empty()) {
        auto beside = dir / "sorvenna-convert";
        std::error_code ec;
        if (std::filesystem::is_regular_file(beside, ec)) return beside.string();
    }
    // A bare name as the last resort leaves the search to PATH when run_tool starts it.
    return "sorvenna-convert";
}
std::string image_converter_name() { return "sorvenna-convert"; }
std::vector<std::string> dcraw_emu_candidates() {
    return {"dcraw_emu", "/usr/bin/dcraw_emu", "/usr/local/bin/dcraw_emu"};
}
std::string dcraw_emu_install_hint() {
    return "apt install libraw-bin provides dcraw_emu for more camera raw formats";
}

#endif

}  // namespace sorvenna::platform
