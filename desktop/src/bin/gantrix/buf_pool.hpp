#pragma once
// GPU buffers kept from request to request, and the moves of bytes between a
// request's input and output (a file, or the shared file "__shm__"), the
// pooled buffers and the GPU.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu.hpp"

namespace gantrix {

class GpuCtx;

// A pooled buffer: capacity in bytes and usage flags.
struct PooledBuffer {
    gpu::Buffer buf;
    uint64_t size = 0;
    WGPUFlags usage = 0;
};

// The fixed slots (labels "src", "tmp", "dst", "read") and the named slots
// (labelled with their names). Buffers only grow or gain usages; none is
// freed before the process ends.
struct BufPool {
    std::optional<PooledBuffer> src, tmp, dst, read;
    std::map<std::string, PooledBuffer, std::less<>> slots;
};

// What a slot holding `have` (or nothing) needs for `need` bytes with
// `usage` under the byte cap: keep it, or make a buffer of `size` bytes with
// `usage`. Sizes are at least 16, grown to a power of two, capped, never
// below the need; usages merge unless a map usage is involved.
struct GrowthPlan {
    bool remake = false;
    uint64_t size = 0;
    WGPUFlags usage = 0;
};
GrowthPlan plan_growth(const PooledBuffer* have, uint64_t need, uint64_t cap, WGPUFlags usage);

void ensure_buf(gpu::Device& d, std::optional<PooledBuffer>& slot, uint64_t need, uint64_t cap, WGPUFlags usage,
                std::string_view label);
// The named slot's buffer after growing it as needed.
WGPUBuffer ensure_slot_buf(gpu::Device& d, BufPool& pool, std::string_view name, uint64_t need, uint64_t cap,
                           WGPUFlags usage);

// An open file descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// A request's input: an open file, or the shared file when `file` is empty.
struct Input {
    std::optional<Fd> file;
};

// A request's output: an open file or the shared file, with the byte offset
// of the next write; each write advances it.
struct OutTarget {
    std::optional<Fd> file;
    uint64_t cursor = 0;
};

// A file output of the running operation: written under `temp`, beside the
// file it stands for, and renamed onto `target` only when the operation
// succeeded (finish_outputs).
struct PendingOutput {
    std::string temp, target;
};

inline constexpr std::string_view kShmName = "__shm__";

// "__shm__" needs the mapped shared file ("shm not initialized"); any other
// name is opened for reading ("open {name}: {reason}"). Only a regular file
// is read: a FIFO, device, socket or folder is refused without waiting on it
// ("open {name}: a FIFO, not a regular file"). An empty name:
// "open: no \"in\" file given" (`key` names the request's key).
std::expected<Input, std::string> open_in(GpuCtx& ctx, std::string_view name, std::string_view key = "in");
// "__shm__": the shared file with the cursor at `out_offset`; any other name
// is a file written from `out_offset` on as a new file (0666 before the
// mask). It is written under a temporary name beside its target, a symbolic
// link followed to the file it names, and put in place by finish_outputs, so
// a failed request leaves an existing file as it was. A target that exists
// and is not a regular file, that may not be written, that is the shared
// file or another output of the request, is refused (suite_files).
std::expected<OutTarget, std::string> open_out(GpuCtx& ctx, std::string_view name, uint64_t out_offset,
                                               std::string_view key = "out");
// After an operation: renames the outputs it wrote onto their targets when
// `ok`, else removes them ("rename {target}: {reason}"). Either way none is
// pending afterwards.
std::expected<void, std::string> finish_outputs(std::vector<PendingOutput>& pending, bool ok);

// Fills `bytes` from the input at `offset`: "seek {}: {}", "read {}: {}"
// ("failed to fill whole buffer" for an early end), or the shared file's
// range message.
std::expected<void, std::string> read_at(GpuCtx& ctx, const Input& in, std::string_view name, uint64_t offset,
                                         std::span<uint8_t> bytes);

// Copies `len` bytes of the input at `src_offset` into `dst` at `dst_offset`
// through the queue (multiples of 4). With QY_PERF_GPU_V2 on, the shared
// file's bytes go to the queue straight from the mapping.
std::expected<void, std::string> upload_from_in(GpuCtx& ctx, WGPUBuffer dst, uint64_t dst_offset, const Input& in,
                                                std::string_view name, uint64_t src_offset, uint64_t len);

// Loads an h × w byte mask into the slot "mask_pack_u8" and unpacks it into
// the destination (the named slot, else `dst_buffer`) as h × w floats, 1.0
// where the byte is not 0. "upload_u8_mask_as_f32: missing dst buffer".
std::expected<void, std::string> upload_u8_mask_as_f32(GpuCtx& ctx, std::optional<std::string_view> dst_slot,
                                                       WGPUBuffer dst_buffer, const Input& in, std::string_view name,
                                                       uint64_t src_offset, uint64_t h, uint64_t w);

// Writes the first `bytes` of a map-read staging buffer (its copy already
// submitted) to the output at its cursor and advances it. "map_async: {}",
// "map recv: {}", "write {}: {}", "shm not initialized" or the shared file's
// range message. The buffer is unmapped on every path.
std::expected<void, std::string> readback_opt(GpuCtx& ctx, WGPUBuffer staging, uint64_t bytes, OutTarget& out,
                                              std::string_view name);

// The operations' own read-back: maps the first `bytes` of a map-read
// staging buffer (its copy already submitted), hands the view to `place`
// and unmaps. "map: {}" or "map recv: {}", else what `place` answers.
std::expected<void, std::string> read_back(
    GpuCtx& ctx, WGPUBuffer staging, uint64_t bytes,
    const std::function<std::expected<void, std::string>(const uint8_t*)>& place);

// Copies `bytes` to the shared file at `offset` ("shm not initialized" or
// its range message).
std::expected<void, std::string> write_shm(GpuCtx& ctx, uint64_t offset, const uint8_t* bytes, uint64_t len);

// QY_PERF_GPU_V2, read at every call: off only for exactly "0", "off", "OFF",
// "false" or "FALSE".
bool qy_perf_gpu_v2();
// The same rule for any switch variable.
bool perf_switch_on(const char* variable);

}  // namespace gantrix
