#pragma once
// The shared file of the GPU worker's request protocol: an ordinary file that
// the client creates, sizes and fills, mapped whole, shared and writable, so
// that what the worker writes is visible to the client's own mapping at once.
//
// The file has no header; every request names byte offsets into it. Values
// are copied byte-wise (little-endian, like the host), so offsets need no
// alignment. `MappedShm` never creates, truncates or grows the file. A range
// past the mapping makes it look at the file again and re-map it whole when
// the file has grown; `refresh` (once per request) re-maps a file that the
// client shortened, so a later access can never fault past the file's end.
//
// Every fallible operation returns a one-line message naming the path.
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "checked.hpp"

namespace hh_tiled {

class MappedShm {
public:
    // Opens the existing file read-write (close-on-exec) and maps its current
    // length. "open shm {path}: {reason}" or "mmap {path}: {reason}".
    static std::expected<MappedShm, std::string> open(const std::string& path);

    MappedShm(MappedShm&& other) noexcept;
    MappedShm& operator=(MappedShm&& other) noexcept;
    MappedShm(const MappedShm&) = delete;
    MappedShm& operator=(const MappedShm&) = delete;
    ~MappedShm();

    const std::string& path() const { return path_; }
    uint8_t* base() const { return base_; }
    uint64_t length() const { return len_; }

    // Succeeds at once when [offset, offset + length) lies in the mapping;
    // otherwise re-examines the file and re-maps it when it has grown far
    // enough. "shm offset overflow", "stat …", "shm {path} too small: need {end}
    // bytes, file has {size} bytes", "remap …". Views taken before a re-map
    // are invalid afterwards.
    std::expected<void, std::string> ensure_range(uint64_t offset, uint64_t length);

    // Looks at the file's size and, when it is now shorter than the mapping,
    // maps it anew at its present length ("stat …", "remap …").
    std::expected<void, std::string> refresh();

    // Read-only view of the current mapping without any re-mapping.
    // "shm {path} slice_ro out of bounds: need {end} bytes, mapped {len} bytes".
    std::expected<std::span<const uint8_t>, std::string> slice_ro(uint64_t offset, uint64_t length) const;
    // `ensure_range`, then a view.
    std::expected<std::span<const uint8_t>, std::string> slice(uint64_t offset, uint64_t length);
    std::expected<std::span<uint8_t>, std::string> slice_mut(uint64_t offset, uint64_t length);

    // Replaces dst's content by n elements copied from the offset, reusing its
    // capacity; dst is left as it was on failure ("SHM read byte size
    // overflow" or the texts of `ensure_range`).
    template <class T>
    std::expected<void, std::string> read_pod(uint64_t offset, uint64_t n, std::vector<T>& dst) {
        static_assert(std::is_trivially_copyable_v<T>);
        auto bytes = mul_u64(n, sizeof(T));
        if (!bytes) return std::unexpected(std::string("SHM read byte size overflow"));
        if (auto r = ensure_range(offset, *bytes); !r) return r;
        dst.clear();
        dst.resize(static_cast<size_t>(n));
        if (*bytes) std::memcpy(dst.data(), base_ + offset, static_cast<size_t>(*bytes));
        return {};
    }
    std::expected<void, std::string> read_f32(uint64_t o, uint64_t n, std::vector<float>& d) { return read_pod(o, n, d); }
    std::expected<void, std::string> read_f64(uint64_t o, uint64_t n, std::vector<double>& d) { return read_pod(o, n, d); }
    std::expected<void, std::string> read_i32(uint64_t o, uint64_t n, std::vector<int32_t>& d) { return read_pod(o, n, d); }
    std::expected<void, std::string> read_u8(uint64_t o, uint64_t n, std::vector<uint8_t>& d) { return read_pod(o, n, d); }

    // `ensure_range`, then one block copy; nothing is written on failure.
    template <class T>
    std::expected<void, std::string> write_pod(uint64_t offset, std::span<const T> values) {
        static_assert(std::is_trivially_copyable_v<T>);
        auto bytes = mul_u64(values.size(), sizeof(T));
        if (!bytes) return std::unexpected(std::string("shm offset overflow"));
        if (auto r = ensure_range(offset, *bytes); !r) return r;
        if (*bytes) std::memcpy(base_ + offset, values.data(), static_cast<size_t>(*bytes));
        return {};
    }
    std::expected<void, std::string> write_f32(uint64_t o, std::span<const float> v) { return write_pod(o, v); }
    std::expected<void, std::string> write_f64(uint64_t o, std::span<const double> v) { return write_pod(o, v); }
    std::expected<void, std::string> write_i32(uint64_t o, std::span<const int32_t> v) { return write_pod(o, v); }
    std::expected<void, std::string> write_u8(uint64_t o, std::span<const uint8_t> v) { return write_pod(o, v); }

private:
    MappedShm() = default;
    std::expected<void, std::string> remap(const char* what);
    void release();

    std::string path_;
    int fd_ = -1;
    uint8_t* base_ = nullptr;
    uint64_t len_ = 0;
};

}  // namespace hh_tiled
