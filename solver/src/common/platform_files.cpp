// The solver's hold on the suite's file rules (suite_files.hpp): outputs
// written through links, beside their final target, renamed into place when
// whole, with their temporary names in the signal clean-up; and the
// regular-file test of inputs.
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "common/platform.hpp"
#include "suite_files.hpp"

namespace sorvenna::platform {

std::expected<std::string, std::string> output_target(const std::string& path) {
    auto t = suite_files::resolve_output(path);
    if (!t) return std::unexpected(t.error());
    return t->file;
}

std::expected<void, std::string> check_output_target(const std::string& path) {
    auto t = suite_files::resolve_output(path);
    if (!t) return std::unexpected(t.error());
    return {};
}

std::expected<OutputFile, std::string> OutputFile::create(const std::string& path) {
    auto target = suite_files::resolve_output(path);
    if (!target) return std::unexpected(target.error());
    OutputFile out;
    out.path_ = path;
    out.target_ = target->file;
    std::expected<suite_files::TempFile, std::string> temp = std::unexpected(std::string());
    // Made and registered under the clean-up's lock, so a signal between the
    // two never leaves the file behind.
    with_cleanup_locked([&] {
        temp = suite_files::create_temporary(*target, path);
        if (temp) cleanup_add_path(temp->path);
    });
    if (!temp) return std::unexpected(temp.error());
    out.fd_ = temp->fd;
    out.temp_ = std::move(temp->path);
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
    if (fd_ < 0) return std::unexpected(path_ + ": " + std::strerror(EBADF));
    int err = 0;
    if (!suite_files::detail::write_all(fd_, bytes.data(), bytes.size(), err))
        return std::unexpected(path_ + ": " + std::strerror(err));
    return {};
}

std::expected<void, std::string> OutputFile::commit() {
    if (fd_ < 0 || temp_.empty()) return std::unexpected(path_ + ": " + std::strerror(EBADF));
    // The target as it is now (it may have been made or replaced meanwhile).
    auto target = suite_files::resolve_output(path_);
    if (!target) return std::unexpected(target.error());
    // A new file gets 0644; a replaced one keeps its permission bits.
    if (!target->exists) (void)::fchmod(fd_, 0644);
    suite_files::TempFile temp{fd_, temp_};
    auto done = suite_files::commit_temporary(temp, *target, path_);
    fd_ = -1;
    if (!done) return done;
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
    const auto ta = suite_files::resolve_output(a), tb = suite_files::resolve_output(b);
    if (!ta || !tb) return same_file(a, b);
    return suite_files::same_target(*ta, *tb);
}

std::expected<void, std::string> check_input_file(const std::string& path) {
    struct stat st{};
    // A path that is not there is left to its reader, which names it.
    if (!path.empty() && ::stat(path.c_str(), &st) != 0) return {};
    if (auto ok = suite_files::check_input(path); !ok) {
        if (S_ISDIR(st.st_mode) || path.empty()) return std::unexpected(ok.error());
        return std::unexpected(ok.error() + "; pipes and devices are not read, save the data to a file first");
    }
    return {};
}

}  // namespace sorvenna::platform
