// Output files written through links, beside their final target, renamed
// into place when whole; and the regular-file test of inputs.
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform.hpp"

namespace sorvenna::platform {

namespace {

// Links followed before a chain counts as a loop (the kernel's own figure).
constexpr int kMaxLinks = 40;

std::string system_error(const std::string& path, int err) { return path + ": " + std::strerror(err); }

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::expected<std::string, std::string> output_target(const std::string& path) {
    std::string at = path;
    for (int links = 0;; ++links) {
        struct stat st{};
        // Nothing there (a new file, a dangling link's target) or nothing
        // to look at: the writer's own open names what is wrong.
        if (::lstat(at.c_str(), &st) != 0) return at;
        if (!S_ISLNK(st.st_mode)) return at;
        if (links >= kMaxLinks) return std::unexpected(system_error(path, ELOOP));
        std::vector<char> buf(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(at.c_str(), buf.data(), buf.size());
        if (n < 0) return std::unexpected(system_error(path, errno));
        if (std::size_t(n) >= buf.size()) return std::unexpected(system_error(path, ENAMETOOLONG));
        std::string next(buf.data(), std::size_t(n));
        if (next.empty()) return std::unexpected(system_error(path, ENOENT));
        if (next[0] != '/') {
            const std::string folder = folder_of(at);
            next = (folder == "/" ? std::string("/") : folder + "/") + next;
        }
        at = std::move(next);
    }
}

std::expected<void, std::string> check_output_target(const std::string& path) {
    auto target = output_target(path);
    if (!target) return std::unexpected(target.error());
    struct stat st{};
    if (::stat(target->c_str(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode))
        return std::unexpected(path + ": not a regular file (" + kind_of(st.st_mode) + "), not written");
    return {};
}

std::expected<OutputFile, std::string> OutputFile::create(const std::string& path) {
    if (auto ok = check_output_target(path); !ok) return std::unexpected(ok.error());
    auto target = output_target(path);
    if (!target) return std::unexpected(target.error());
    OutputFile out;
    out.path_ = path;
    out.target_ = *target;
    const std::string folder = folder_of(out.target_);
    std::string templ = (folder == "/" ? std::string("/") : folder + "/") + "." + name_of(out.target_) + ".XXXXXX";
    int err = 0;
    with_cleanup_locked([&] {
        out.fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
        if (out.fd_ < 0) {
            err = errno;
            return;
        }
        cleanup_add_path(templ);
    });
    if (out.fd_ < 0) return std::unexpected(system_error(path, err));
    out.temp_ = std::move(templ);
    return out;
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : path_(std::move(o.path_)), target_(std::move(o.target_)), temp_(std::move(o.temp_)), fd_(o.fd_) {
    o.fd_ = -1;
    o.temp_.clear();
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        cleanup_forget_path(temp_);
    }
}

std::expected<void, std::string> OutputFile::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return std::unexpected(system_error(path_, EBADF));
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(path_, errno));
        }
        p += n;
        left -= std::size_t(n);
    }
    return {};
}

std::expected<void, std::string> OutputFile::commit() {
    if (fd_ < 0 || temp_.empty()) return std::unexpected(system_error(path_, EBADF));
    struct stat old{};
    // The target may have become something else while it was being written.
    if (::stat(target_.c_str(), &old) == 0 && !S_ISREG(old.st_mode))
        return std::unexpected(path_ + ": not a regular file (" + kind_of(old.st_mode) + "), not written");
    const bool existed = ::stat(target_.c_str(), &old) == 0;
    const mode_t mode = existed ? (old.st_mode & 07777) : 0644;
    if (::fchmod(fd_, mode) != 0) return std::unexpected(system_error(path_, errno));
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return std::unexpected(system_error(path_, errno));
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return std::unexpected(system_error(path_, errno));
    cleanup_forget_path(temp_);
    temp_.clear();
    return {};
}

std::expected<void, std::string> replace_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    auto out = OutputFile::create(path);
    if (!out) return std::unexpected(out.error());
    if (auto w = out->write(bytes); !w) return w;
    return out->commit();
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool same_output(const std::string& a, const std::string& b) {
    if (same_file(a, b)) return true;
    const auto ta = output_target(a), tb = output_target(b);
    if (!ta || !tb) return false;
    if (name_of(*ta) != name_of(*tb)) return false;
    return same_file(folder_of(*ta), folder_of(*tb));
}

std::expected<void, std::string> check_input_file(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
    const std::string refused = path + ": not a regular file (" + kind_of(st.st_mode) + ")";
    if (S_ISDIR(st.st_mode)) return std::unexpected(refused);
    return std::unexpected(refused + "; pipes and devices are not read, save the data to a file first");
}

}  // namespace sorvenna::platform
