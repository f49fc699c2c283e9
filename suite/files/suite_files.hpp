#pragma once
// The suite's rules for the files its programs read and write, kept in one
// place and compiled into each program on its own (header only: the programs
// share nothing at link time).
//
// Inputs: only a regular file is read. It is opened without blocking (a FIFO
// with no writer is refused, never waited on), read to a cap, and every
// error names the file and the cause. An empty path is refused naming the
// option that gave it.
//
// Outputs: an output that is one of the run's inputs (by device and inode; a
// member of an input folder counts as an input) or another of its outputs is
// refused before any work; a target that exists and is not a regular file is
// refused naming its kind, and so is one the user may not write; a symbolic
// link is written through to its final target (the link stays); the file is
// written beside its target under a temporary name (created with O_EXCL and
// O_NOFOLLOW, always short enough for the folder) and renamed onto it when
// whole. A failure leaves nothing: the temporary file is removed and the
// target is as it was.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace suite_files {

// What kind of file a stat mode describes, for messages.
inline std::string kind_of(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a file of unknown kind";
}

// The system's text for an errno value.
inline std::string errno_text(int err) { return std::strerror(err); }

// A byte count as people read it: "16 MiB", "1536 bytes".
inline std::string size_text(std::uint64_t bytes) {
    const auto whole = [&](int shift, const char* unit) {
        return std::to_string(bytes >> shift) + " " + unit;
    };
    if (bytes >= (std::uint64_t{1} << 30) && bytes % (std::uint64_t{1} << 30) == 0) return whole(30, "GiB");
    if (bytes >= (std::uint64_t{1} << 20) && bytes % (std::uint64_t{1} << 20) == 0) return whole(20, "MiB");
    if (bytes >= (std::uint64_t{1} << 10) && bytes % (std::uint64_t{1} << 10) == 0) return whole(10, "KiB");
    return std::to_string(bytes) + " bytes";
}

namespace detail {

inline std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

inline std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline std::string join(const std::string& folder, const std::string& name) {
    if (folder == "/") return "/" + name;
    return folder + "/" + name;
}

// Links followed before a chain counts as a loop (the kernel's own figure).
constexpr int kMaxLinks = 40;

// 64-bit FNV-1a, for short temporary names.
inline std::uint64_t hash(std::string_view s, std::uint64_t salt) {
    std::uint64_t h = 1469598103934665603ull ^ salt;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

inline bool write_all(int fd, const std::uint8_t* p, std::size_t left, int& err) {
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += n;
        left -= std::size_t(n);
    }
    return true;
}

}  // namespace detail

// ---------------------------------------------------------------- inputs

// Opens the input `path` for reading: a regular file only (links followed),
// opened with O_NONBLOCK so that a FIFO never waits for a writer, then
// switched back to blocking reads. `option` names where the path came from,
// for the refusal of an empty one. Errors: "{option}: no file given (an
// empty path)", "{path}: a FIFO, not a regular file", "{path}: No such file
// or directory". The caller closes the descriptor.
inline std::expected<int, std::string> open_input(const std::string& path, std::string_view option = {}) {
    if (path.empty())
        return std::unexpected((option.empty() ? std::string("input") : std::string(option)) +
                               ": no file given (an empty path)");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(path + ": " + errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(path + ": " + errno_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(path + ": " + kind_of(st.st_mode) + ", not a regular file");
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Whether `path` may be read as an input (open_input, closed again), for
// inputs a library opens itself.
inline std::expected<void, std::string> check_input(const std::string& path, std::string_view option = {}) {
    auto fd = open_input(path, option);
    if (!fd) return std::unexpected(fd.error());
    ::close(*fd);
    return {};
}

// The whole of the input `path`, of at most `cap` bytes (a longer one, also
// one that grows while it is read, is refused: "{path}: larger than {cap}").
inline std::expected<std::string, std::string> read_input(const std::string& path, std::uint64_t cap,
                                                          std::string_view option = {}) {
    auto opened = open_input(path, option);
    if (!opened) return std::unexpected(opened.error());
    const int fd = *opened;
    const auto too_large = [&] {
        ::close(fd);
        return std::unexpected(path + ": larger than " + size_text(cap) + ", not read");
    };
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        if (std::uint64_t(st.st_size) > cap) return too_large();
        text.reserve(std::size_t(st.st_size));
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(path + ": " + errno_text(err));
        }
        if (n == 0) break;
        if (text.size() + std::uint64_t(n) > cap) return too_large();
        text.append(buf, std::size_t(n));
    }
    ::close(fd);
    return text;
}

// Whether `path` is a folder that may be read (links followed): "{option}:
// no folder given (an empty path)", "{path}: a regular file, not a folder",
// "{path}: No such file or directory".
inline std::expected<void, std::string> check_folder(const std::string& path, std::string_view option = {}) {
    if (path.empty())
        return std::unexpected((option.empty() ? std::string("folder") : std::string(option)) +
                               ": no folder given (an empty path)");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(path + ": " + errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(path + ": " + kind_of(st.st_mode) + ", not a folder");
    return {};
}

// An input that is a folder of files: the files below it (links followed,
// at most `most` of them), each of which counts as an input of the run. A
// path that is not a folder gives nothing.
inline std::vector<std::string> folder_members(const std::string& path, std::size_t most = 100000) {
    namespace fs = std::filesystem;
    std::vector<std::string> members;
    std::error_code ec;
    if (path.empty() || !fs::is_directory(path, ec)) return members;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end && members.size() < most; it.increment(ec)) {
        if (it.depth() > 4) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code kind;
        if (!it->is_directory(kind)) members.push_back(it->path().string());
    }
    return members;
}

// ---------------------------------------------------------------- outputs

// Where an output named `path` lands: its links followed to the file they
// lead to, which is a regular file the user may write, or not there yet in
// an existing folder.
struct Target {
    std::string file;     // links followed
    bool exists = false;
    dev_t dev = 0;        // of the file when it exists
    ino_t ino = 0;
    mode_t mode = 0;      // its permission bits when it exists
    dev_t folder_dev = 0; // of the folder it is written in
    ino_t folder_ino = 0;
};

// Errors name `path`: "{path}: a FIFO, not a regular file", "{path}: leads
// to {file}, a folder, not a regular file", "{path}: read-only
// (Permission denied), not replaced", "{path}: {folder}: No such file or directory", "{path}: Too
// many levels of symbolic links".
inline std::expected<Target, std::string> resolve_output(const std::string& path, std::string_view option = {}) {
    if (path.empty())
        return std::unexpected((option.empty() ? std::string("output") : std::string(option)) +
                               ": no file given (an empty path)");
    Target t;
    std::string at = path;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT) return std::unexpected(path + ": " + errno_text(errno));
            break;  // a new file (or a dangling link's target)
        }
        if (S_ISLNK(st.st_mode)) {
            if (links >= detail::kMaxLinks) return std::unexpected(path + ": " + errno_text(ELOOP));
            std::vector<char> buf(std::size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
            const ssize_t n = ::readlink(at.c_str(), buf.data(), buf.size());
            if (n < 0) return std::unexpected(path + ": " + errno_text(errno));
            if (std::size_t(n) >= buf.size()) return std::unexpected(path + ": " + errno_text(ENAMETOOLONG));
            std::string next(buf.data(), std::size_t(n));
            if (next.empty()) return std::unexpected(path + ": " + errno_text(ENOENT));
            if (next[0] != '/') next = detail::join(detail::folder_of(at), next);
            at = std::move(next);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            if (at == path) return std::unexpected(path + ": " + kind_of(st.st_mode) + ", not a regular file");
            return std::unexpected(path + ": leads to " + at + ", " + kind_of(st.st_mode) + ", not a regular file");
        }
        // A file its owner made read-only is not replaced behind its back
        // (the rename onto it would go around the permission); for root,
        // who may write any file, one without a write bit counts as such.
        if (::access(at.c_str(), W_OK) != 0) {
            if (errno == EACCES || errno == EROFS || errno == EPERM)
                return std::unexpected(path + ": read-only (" + errno_text(errno) + "), not replaced");
            return std::unexpected(path + ": " + errno_text(errno));
        }
        if (::geteuid() == 0 && (st.st_mode & 0222) == 0)
            return std::unexpected(path + ": read-only (mode " + std::to_string((st.st_mode >> 6) & 7) +
                                   std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) +
                                   "), not replaced");
        t.exists = true;
        t.dev = st.st_dev;
        t.ino = st.st_ino;
        t.mode = st.st_mode & 07777;
        break;
    }
    t.file = at;
    const std::string folder = detail::folder_of(at);
    struct stat in {};
    if (::stat(folder.c_str(), &in) != 0) return std::unexpected(path + ": " + folder + ": " + errno_text(errno));
    if (!S_ISDIR(in.st_mode))
        return std::unexpected(path + ": " + folder + ": " + kind_of(in.st_mode) + ", not a folder");
    t.folder_dev = in.st_dev;
    t.folder_ino = in.st_ino;
    return t;
}

// Whether two targets are one file: the same existing file, or the same
// name in the same folder.
inline bool same_target(const Target& a, const Target& b) {
    if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
    return a.folder_dev == b.folder_dev && a.folder_ino == b.folder_ino &&
           detail::name_of(a.file) == detail::name_of(b.file);
}

// Whether the existing file `path` (links followed) is the target's file.
inline bool is_target(const Target& t, const std::string& path) {
    if (!t.exists) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == t.dev && st.st_ino == t.ino;
}

// A path named by the option that gave it, for the checks of a whole run.
struct Named {
    std::string option;
    std::string path;
};

// The run's outputs checked against each other and against its inputs (a
// folder input by each of its members) before any work: "{option}: {path}:
// a FIFO, not a regular file", "{option} {path} is the input {option'}
// {path'}", "{option} {path} is also {option'} {path'}".
inline std::expected<void, std::string> check_outputs(const std::vector<Named>& outputs,
                                                      const std::vector<Named>& inputs) {
    std::vector<Target> targets;
    targets.reserve(outputs.size());
    for (const Named& o : outputs) {
        auto t = resolve_output(o.path, o.option);
        if (!t) return std::unexpected(o.option.empty() || o.path.empty() ? t.error() : o.option + " " + t.error());
        targets.push_back(std::move(*t));
    }
    const auto named = [](const Named& n) { return n.option.empty() ? n.path : n.option + " " + n.path; };
    for (const Named& in : inputs) {
        if (in.path.empty()) continue;
        std::vector<std::string> files = folder_members(in.path);
        files.push_back(in.path);
        for (std::size_t k = 0; k < targets.size(); ++k)
            for (const std::string& f : files)
                if (is_target(targets[k], f))
                    return std::unexpected(named(outputs[k]) + " is the input " + named(in) +
                                           (f == in.path ? std::string() : " (its member " + f + ")") +
                                           ", not written");
    }
    for (std::size_t j = 0; j < targets.size(); ++j)
        for (std::size_t k = j + 1; k < targets.size(); ++k)
            if (same_target(targets[j], targets[k]))
                return std::unexpected(named(outputs[k]) + " is also " + named(outputs[j]) + ", not written");
    return {};
}

// A temporary name beside `file` for attempt `n`: ".{name}.{pid}-{n}.part"
// while that fits the folder's longest name, else a short ".{hash}.part".
inline std::string temporary_name(const std::string& file, unsigned n) {
    const std::string folder = detail::folder_of(file);
    const std::string name = detail::name_of(file);
    const std::string tail = "." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".part";
    long most = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (most <= 0) most = NAME_MAX;
    std::string temp = "." + name + tail;
    if (temp.size() > std::size_t(most)) {
        char hex[17];
        const std::uint64_t h = detail::hash(name, std::uint64_t(::getpid()) << 20 ^ n);
        for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 15];
        hex[16] = '\0';
        temp = "." + std::string(hex) + tail;
    }
    return detail::join(folder, temp);
}

// A temporary file beside the target: created with O_CREAT|O_EXCL|O_NOFOLLOW
// (a name planted in a shared folder is never written through), counted on
// to a free name. `shown` is the name errors give.
struct TempFile {
    int fd = -1;
    std::string path;
};
inline std::expected<TempFile, std::string> create_temporary(const Target& t, const std::string& shown) {
    for (unsigned n = 0; n < 1000; ++n) {
        std::string temp = temporary_name(t.file, n);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return TempFile{fd, std::move(temp)};
        if (errno != EEXIST) return std::unexpected(shown + ": " + errno_text(errno));
    }
    return std::unexpected(shown + ": " + errno_text(EEXIST));
}

// Opens `path` to be written from its first byte. A name nothing holds is
// created with O_EXCL|O_NOFOLLOW (a link or file planted there meanwhile
// fails the open instead of taking the bytes); a regular file of one name
// (such as a temporary file reserved with create_temporary) is removed first
// and made anew the same way (a new file's data goes to disk in the
// background, where a truncated one's may be flushed at its close); anything
// else (a device, a file of several names, a link the caller named) is
// opened as it is. -1 with errno set.
inline int open_fresh(const std::string& path) {
    struct stat st {};
    const bool there = ::lstat(path.c_str(), &st) == 0;
    if (!there || (S_ISREG(st.st_mode) && st.st_nlink == 1 && ::unlink(path.c_str()) == 0))
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
}

// Puts a whole temporary file in place: the target checked again (it may
// have become something else meanwhile), the permission bits of the file it
// replaces kept, closed and renamed. The descriptor is closed either way;
// the caller removes the temporary file on failure.
inline std::expected<void, std::string> commit_temporary(TempFile& temp, const Target& t, const std::string& shown) {
    struct stat now {};
    if (::lstat(t.file.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) {
        if (temp.fd >= 0) ::close(temp.fd);
        temp.fd = -1;
        return std::unexpected(shown + ": " + kind_of(now.st_mode) + ", not a regular file");
    }
    if (temp.fd >= 0) {
        if (t.exists) (void)::fchmod(temp.fd, t.mode);
        const int rc = ::close(temp.fd);
        temp.fd = -1;
        if (rc != 0) return std::unexpected(shown + ": " + errno_text(errno));
    } else if (t.exists) {
        (void)::chmod(temp.path.c_str(), t.mode);
    }
    if (::rename(temp.path.c_str(), t.file.c_str()) != 0) return std::unexpected(shown + ": " + errno_text(errno));
    return {};
}

// An output being written: create() resolves the target and opens the
// temporary file, write() adds to it, commit() renames it into place. One
// dropped before commit() removes its temporary file.
class Output {
public:
    static std::expected<Output, std::string> create(const std::string& path) {
        auto t = resolve_output(path);
        if (!t) return std::unexpected(t.error());
        auto temp = create_temporary(*t, path);
        if (!temp) return std::unexpected(temp.error());
        Output o;
        o.shown_ = path;
        o.target_ = std::move(*t);
        o.temp_ = std::move(*temp);
        return o;
    }
    Output(Output&& o) noexcept
        : shown_(std::move(o.shown_)), target_(std::move(o.target_)), temp_(std::exchange(o.temp_, TempFile{})) {}
    Output& operator=(Output&&) = delete;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { discard(); }

    int fd() const { return temp_.fd; }
    const std::string& temporary() const { return temp_.path; }
    const Target& target() const { return target_; }

    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) {
        if (temp_.fd < 0) return std::unexpected(shown_ + ": " + errno_text(EBADF));
        int err = 0;
        if (!detail::write_all(temp_.fd, bytes.data(), bytes.size(), err))
            return std::unexpected(shown_ + ": " + errno_text(err));
        return {};
    }
    std::expected<void, std::string> commit() {
        if (temp_.path.empty()) return std::unexpected(shown_ + ": " + errno_text(EBADF));
        auto done = commit_temporary(temp_, target_, shown_);
        if (!done) {
            discard();
            return done;
        }
        temp_.path.clear();
        return {};
    }
    // Removes the temporary file now (also done when dropped).
    void discard() {
        if (temp_.fd >= 0) ::close(temp_.fd);
        temp_.fd = -1;
        if (!temp_.path.empty()) ::unlink(temp_.path.c_str());
        temp_.path.clear();
    }

private:
    Output() = default;
    std::string shown_;
    Target target_;
    TempFile temp_;
};

// Writes `bytes` as the whole new content of the output `path`.
inline std::expected<void, std::string> write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    auto out = Output::create(path);
    if (!out) return std::unexpected(out.error());
    if (auto w = out->write(bytes); !w) return w;
    return out->commit();
}
inline std::expected<void, std::string> write_file(const std::string& path, std::string_view text) {
    return write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace suite_files
