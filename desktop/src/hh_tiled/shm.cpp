/*
 * Backs byte-range access to a shared file with one mapping of the whole file, described by a
 * descriptor, a base address and a length that must always agree. Opening fills all three; after
 * that, remap replaces base and length together when a range reaches past the mapping or the file
 * has become shorter. The descriptor stays open for the object's lifetime because size checks and
 * new mappings go through it. A successful remap moves the base, so pointers and spans must be
 * fetched again after a call that may remap.
 */
#include "shm.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "suite_files.hpp"

namespace hh_tiled {

namespace {

std::string os_error() { return std::strerror(errno); }

// Maps `len` bytes of fd; an empty file gives an empty mapping.
std::expected<uint8_t*, std::string> map_file(int fd, uint64_t len) {
    // mmap refuses a zero length, so an empty file is represented by a null base, which release
    // and remap know not to unmap.
    if (len == 0) return nullptr;
    if (len > SIZE_MAX) return std::unexpected(std::string(std::strerror(EFBIG)));
    void* p = ::mmap(nullptr, static_cast<size_t>(len), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return std::unexpected(os_error());
    return static_cast<uint8_t*>(p);
}

std::expected<uint64_t, std::string> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error());
    return st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
}

}  // namespace

std::expected<MappedShm, std::string> MappedShm::open(const std::string& path) {
    // Not blocking: a FIFO is refused, never waited on (nor a device mapped as if it were the file).
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(fmt::format("open shm {}: {}", path, os_error()));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // st starts zeroed, so a zero mode means fstat itself failed and errno holds the reason.
        // The text is built before close, which may overwrite errno.
        const std::string why = st.st_mode ? suite_files::kind_of(st.st_mode) + ", not a regular file" : os_error();
        ::close(fd);
        return std::unexpected(fmt::format("open shm {}: {}", path, why));
    }
    // The flag was needed for the opening alone; a failure to clear it is ignored.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto size = file_size(fd);
    if (!size) {
        ::close(fd);
        return std::unexpected(fmt::format("mmap {}: {}", path, size.error()));
    }
    auto base = map_file(fd, *size);
    if (!base) {
        ::close(fd);
        return std::unexpected(fmt::format("mmap {}: {}", path, base.error()));
    }
    // From here the object owns descriptor and mapping; the failure paths above have to close the
    // descriptor themselves.
    MappedShm m;
    m.path_ = path;
    m.fd_ = fd;
    m.base_ = *base;
    m.len_ = *size;
    return m;
}

// The source is left with descriptor -1, a null base and length 0, so its destructor releases
// nothing.
MappedShm::MappedShm(MappedShm&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), base_(std::exchange(o.base_, nullptr)),
      len_(std::exchange(o.len_, 0)) {}

MappedShm& MappedShm::operator=(MappedShm&& o) noexcept {
    // Without this test a self-move would unmap and close the very resources it is about to take
    // over.
    if (this != &o) {
        release();
        path_ = std::move(o.path_);
        fd_ = std::exchange(o.fd_, -1);
        base_ = std::exchange(o.base_, nullptr);
        len_ = std::exchange(o.len_, 0);
    }
    return *this;
}

MappedShm::~MappedShm() { release(); }

// Resetting the fields makes a second call harmless.
void MappedShm::release() {
    if (base_) ::munmap(base_, static_cast<size_t>(len_));
    if (fd_ >= 0) ::close(fd_);
    base_ = nullptr;
    len_ = 0;
    fd_ = -1;
}

// The new mapping is made before the old one is dropped, so on failure base and length still
// describe the old mapping. `what` labels a failed size query only.
std::expected<void, std::string> MappedShm::remap(const char* what) {
    auto size = file_size(fd_);
    if (!size) return std::unexpected(fmt::format("{} {}: {}", what, path_, size.error()));
    auto base = map_file(fd_, *size);
    if (!base) return std::unexpected(fmt::format("remap {}: {}", path_, base.error()));
    if (base_) ::munmap(base_, static_cast<size_t>(len_));
    base_ = *base;
    len_ = *size;
    return {};
}

// With 120 bytes mapped, offset 100 and length 50 need 150 bytes; if the file now has 200, all 200
// are mapped, not just the missing part. A file that is still too short leaves the mapping as it
// is.
std::expected<void, std::string> MappedShm::ensure_range(uint64_t offset, uint64_t length) {
    auto end = add_u64(offset, length);
    if (!end) return std::unexpected(std::string("shm offset overflow"));
    if (*end <= len_) return {};
    auto size = file_size(fd_);
    if (!size) return std::unexpected(fmt::format("stat {}: {}", path_, size.error()));
    if (*end > *size)
        return std::unexpected(fmt::format("shm {} too small: need {} bytes, file has {} bytes", path_, *end, *size));
    return remap("remap");
}

// Growth is left to ensure_range. Shrinkage must be handled here, since touching mapped pages
// beyond the end of the file raises SIGBUS.
std::expected<void, std::string> MappedShm::refresh() {
    auto size = file_size(fd_);
    if (!size) return std::unexpected(fmt::format("stat {}: {}", path_, size.error()));
    if (*size >= len_) return {};
    return remap("stat");
}

// Being const, this cannot remap, so it leaves earlier views valid. A zero length at exactly the
// mapped end passes and gives an empty span.
std::expected<std::span<const uint8_t>, std::string> MappedShm::slice_ro(uint64_t offset, uint64_t length) const {
    auto end = add_u64(offset, length);
    if (!end) return std::unexpected(std::string("shm offset overflow"));
    if (*end > len_)
        return std::unexpected(
            fmt::format("shm {} slice_ro out of bounds: need {} bytes, mapped {} bytes", path_, *end, len_));
    return std::span<const uint8_t>(base_ + offset, static_cast<size_t>(length));
}

std::expected<std::span<const uint8_t>, std::string> MappedShm::slice(uint64_t offset, uint64_t length) {
    // This must come before base_ is read, because it may replace the mapping.
    if (auto r = ensure_range(offset, length); !r) return std::unexpected(r.error());
    return std::span<const uint8_t>(base_ + offset, static_cast<size_t>(length));
}

std::expected<std::span<uint8_t>, std::string> MappedShm::slice_mut(uint64_t offset, uint64_t length) {
    if (auto r = ensure_range(offset, length); !r) return std::unexpected(r.error());
    return std::span<uint8_t>(base_ + offset, static_cast<size_t>(length));
}

}  // namespace hh_tiled
