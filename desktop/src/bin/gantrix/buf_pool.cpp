/*
 * Moves bytes between files, the mapped shared file and GPU buffers, and keeps those buffers for
 * reuse. plan_growth decides whether a buffer can stay, and the two ensure functions carry the
 * decision out. Inputs and outputs without a descriptor stand for the shared file, so the transfer
 * functions branch on that and check the mapping's range before touching it. File outputs opened
 * by open_out collect in the context's pending list, and finish_outputs must run after the writes
 * to put them in place or remove them.
 */
#include "buf_pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "gpu_ctx.hpp"
#include "suite_files.hpp"
#include "scratch.hpp"

namespace gantrix {

// Decides only and allocates nothing. For an empty slot, a need of 100 gives 128 bytes; with a cap
// of 110 it gives 110, and with a cap of 64 it still gives 100, because the need wins over the
// cap.
GrowthPlan plan_growth(const PooledBuffer* have, uint64_t need, uint64_t cap, WGPUFlags usage) {
    uint64_t want = std::max<uint64_t>(need, 16);
    if (have && have->size >= want && (have->usage & usage) == usage) return {false, have->size, have->usage};
    WGPUFlags use = usage;
    if (have) {
        // A buffer remade only for a missing usage keeps at least its old size, so requests of
        // alternating kinds do not shrink it.
        want = std::max(want, have->size);
        const WGPUFlags merged = have->usage | usage;
        // WebGPU lets a map usage combine only with one copy usage, so a merged set could be
        // invalid. In that case the new buffer gets just the usage asked for.
        if (!(merged & (WGPUBufferUsage_MapRead | WGPUBufferUsage_MapWrite))) use = merged;
    }
    // std::bit_ceil is undefined when the result does not fit, which is the case above 2^63.
    uint64_t size = want > (uint64_t(1) << 63) ? want : std::bit_ceil(want);
    size = std::max(std::min(size, cap), want);
    return {true, size, use};
}

namespace {

// The old contents are not carried over, so whoever asked for the buffer has to fill it again.
void grow(gpu::Device& d, PooledBuffer& b, const GrowthPlan& plan, std::string_view label) {
    b.buf = gpu::make_buffer(d, label, plan.size, plan.usage);
    b.size = plan.size;
    b.usage = plan.usage;
}

std::string errno_text(int e) { return std::strerror(e); }

// memcpy of a read-back into the shared file; a whole plane goes in chunks
// over the CPU pool, since one core does not reach the memory's bandwidth.
void copy_out(uint8_t* to, const uint8_t* from, uint64_t len) {
    constexpr uint64_t kChunk = uint64_t(4) << 20;
    if (len < 2 * kChunk) {
        std::memcpy(to, from, size_t(len));
        return;
    }
    // The count rounds up and the last chunk is cut to what remains: 9 MiB gives three chunks of
    // 4, 4 and 1 MiB. Chunks never overlap, so they need no locking.
    tbb::parallel_for(uint64_t(0), (len + kChunk - 1) / kChunk, [&](uint64_t i) {
        const uint64_t at = i * kChunk;
        std::memcpy(to + at, from + at, size_t(std::min(kChunk, len - at)));
    });
}

}  // namespace

void ensure_buf(gpu::Device& d, std::optional<PooledBuffer>& slot, uint64_t need, uint64_t cap, WGPUFlags usage,
                std::string_view label) {
    const auto plan = plan_growth(slot ? &*slot : nullptr, need, cap, usage);
    if (!plan.remake) return;
    if (!slot) slot.emplace();
    grow(d, *slot, plan, label);
}

// The pool keeps ownership of the returned handle. A later call for the same name may replace the
// buffer, so fetch the handle again after such a call instead of holding on to the old one.
WGPUBuffer ensure_slot_buf(gpu::Device& d, BufPool& pool, std::string_view name, uint64_t need, uint64_t cap,
                           WGPUFlags usage) {
    auto it = pool.slots.find(name);
    const auto plan = plan_growth(it == pool.slots.end() ? nullptr : &it->second, need, cap, usage);
    if (it == pool.slots.end()) it = pool.slots.emplace(std::string(name), PooledBuffer{}).first;
    if (plan.remake) grow(d, it->second, plan, name);
    return it->second.buf.get();
}

Fd& Fd::operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number, which the
    // system may give to another file.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

bool perf_switch_on(const char* variable) {
    const char* v = std::getenv(variable);
    // An unset variable counts as on, and so does any text outside the list below, such as "False"
    // or "no".
    if (!v) return true;
    for (const char* off : {"0", "off", "OFF", "false", "FALSE"})
        if (std::strcmp(v, off) == 0) return false;
    return true;
}

bool qy_perf_gpu_v2() { return perf_switch_on("QY_PERF_GPU_V2"); }

namespace {

std::expected<hh_tiled::MappedShm*, std::string> held_shm(GpuCtx& ctx) {
    if (!ctx.shm) return std::unexpected(std::string("shm not initialized"));
    return &*ctx.shm;
}

}  // namespace

namespace {

std::string missing_name(std::string_view key) { return fmt::format("open: no \"{}\" file given", key); }

}  // namespace

std::expected<Input, std::string> open_in(GpuCtx& ctx, std::string_view name, std::string_view key) {
    if (name == kShmName) {
        if (!ctx.shm) return std::unexpected(std::string("shm not initialized"));
        // An Input without a file is the marker for the shared file; read_at and the upload
        // functions test for it.
        return Input{};
    }
    if (name.empty()) return std::unexpected(missing_name(key));
    // Not blocking: a FIFO without a writer is refused, not waited on.
    auto fd = suite_files::open_input(std::string(name), key);
    if (!fd) return std::unexpected("open " + fd.error());
    return Input{Fd(*fd)};
}

std::expected<OutTarget, std::string> open_out(GpuCtx& ctx, std::string_view name, uint64_t out_offset,
                                               std::string_view key) {
    if (name == kShmName) {
        if (!ctx.shm) return std::unexpected(std::string("shm not initialized"));
        return OutTarget{std::nullopt, out_offset};
    }
    if (name.empty()) return std::unexpected(missing_name(key));
    const std::string path(name);
    auto target = suite_files::resolve_output(path);
    if (!target) return std::unexpected("open " + target.error());
    // Renaming onto the shared file's path would put a new file there while the mapping stayed on
    // the old one.
    if (ctx.shm && suite_files::is_target(*target, ctx.shm->path()))
        return std::unexpected(fmt::format("{} is the shared file", key));
    // Two outputs with one target would each be renamed onto it, and the later would silently
    // replace the earlier.
    for (const PendingOutput& p : ctx.pending_outputs)
        if (p.target == target->file) return std::unexpected(fmt::format("{} {} is another output of the request", key, path));
    auto temp = suite_files::create_temporary(*target, path);
    if (!temp) return std::unexpected("open " + temp.error());
    // A file replaced keeps its permission bits.
    if (target->exists) (void)::fchmod(temp->fd, target->mode);
    scratch::track(temp->path);
    // The target stored here is the resolved file, not the name as given, so the comparison above
    // also catches two names that resolve to the same file.
    ctx.pending_outputs.push_back(PendingOutput{temp->path, target->file});
    return OutTarget{Fd(temp->fd), out_offset};
}

// The first failed rename stops the rest. With three outputs and a failure at the second, the
// first stays in place, and the second and third temporaries are removed. With ok false all
// temporaries are removed and the result is still a success, since the operation has its own error
// to report.
std::expected<void, std::string> finish_outputs(std::vector<PendingOutput>& pending, bool ok) {
    std::expected<void, std::string> result;
    for (const PendingOutput& p : pending) {
        if (ok && result && ::rename(p.temp.c_str(), p.target.c_str()) == 0) {
            scratch::forget(p.temp);
            continue;
        }
        // The message is built before unlink, which may overwrite errno.
        if (ok && result) result = std::unexpected(fmt::format("rename {}: {}", p.target, errno_text(errno)));
        ::unlink(p.temp.c_str());
        scratch::forget(p.temp);
    }
    pending.clear();
    return result;
}

std::expected<void, std::string> read_at(GpuCtx& ctx, const Input& in, std::string_view name, uint64_t offset,
                                         std::span<uint8_t> bytes) {
    if (bytes.empty()) return {};
    if (!in.file) {
        auto m = held_shm(ctx);
        if (!m) return std::unexpected(m.error());
        if (auto r = (*m)->ensure_range(offset, bytes.size()); !r) return std::unexpected(r.error());
        std::memcpy(bytes.data(), (*m)->base() + offset, bytes.size());
        return {};
    }
    // Written as a subtraction because offset plus size could wrap. It keeps each position passed
    // to pread within a signed 64-bit off_t.
    if (offset > uint64_t(INT64_MAX) - bytes.size())
        return std::unexpected(fmt::format("seek {}: {}", name, errno_text(EINVAL)));
    size_t done = 0;
    while (done < bytes.size()) {
        // pread may return fewer bytes than asked, hence the loop. It takes an explicit position
        // and leaves the descriptor's own one alone.
        const ssize_t n = ::pread(in.file->get(), bytes.data() + done, bytes.size() - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fmt::format("read {}: {}", name, errno_text(errno)));
        if (n == 0) return std::unexpected(fmt::format("read {}: failed to fill whole buffer", name));
        done += size_t(n);
    }
    return {};
}

std::expected<void, std::string> upload_from_in(GpuCtx& ctx, WGPUBuffer dst, uint64_t dst_offset, const Input& in,
                                                std::string_view name, uint64_t src_offset, uint64_t len) {
    if (len == 0) return {};
    // The mapping can feed the queue directly, which saves the host copy made below. Files, and
    // the shared file with the switch off, go through that copy.
    if (!in.file && qy_perf_gpu_v2()) {
        auto m = held_shm(ctx);
        if (!m) return std::unexpected(m.error());
        if (auto r = (*m)->ensure_range(src_offset, len); !r) return std::unexpected(r.error());
        gpu::write(ctx.dev(), dst, dst_offset, (*m)->base() + src_offset, size_t(len));
        return {};
    }
    std::vector<uint8_t> host(size_t(len), 0);
    if (auto r = read_at(ctx, in, name, src_offset, host); !r) return r;
    gpu::write(ctx.dev(), dst, dst_offset, host.data(), host.size());
    return {};
}

std::expected<void, std::string> upload_u8_mask_as_f32(GpuCtx& ctx, std::optional<std::string_view> dst_slot,
                                                       WGPUBuffer dst_buffer, const Input& in, std::string_view name,
                                                       uint64_t src_offset, uint64_t h, uint64_t w) {
    uint64_t n = 0;
    // The second test leaves room for the + 3 of the rounding below.
    if (__builtin_mul_overflow(h, w, &n) || n > UINT64_MAX - 3)
        return std::unexpected(std::string("upload_u8_mask_as_f32: mask size overflows"));
    if (n == 0) return {};
    // Queue writes need a multiple of 4 bytes, so a mask of 10 bytes takes 12.
    const uint64_t padded = (n + 3) / 4 * 4;
    auto& dev = ctx.dev();
    WGPUBuffer pack = ensure_slot_buf(dev, ctx.pool, "mask_pack_u8", padded, ctx.budgets().max_buf_bytes,
                                      WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst);
    if (!in.file && qy_perf_gpu_v2()) {
        auto m = held_shm(ctx);
        if (!m) return std::unexpected(m.error());
        if (auto r = (*m)->ensure_range(src_offset, n); !r) return std::unexpected(r.error());
        const uint8_t* at = (*m)->base() + src_offset;
        // Only n bytes of the mapping were checked, so the padding must not be read from it. For n
        // = 10, 8 bytes are sent directly and the last 2 go through a zeroed word.
        const uint64_t whole = n / 4 * 4;
        gpu::write(dev, pack, 0, at, size_t(whole));
        if (whole != n) {
            uint8_t word[4] = {0, 0, 0, 0};
            std::memcpy(word, at + whole, size_t(n - whole));
            gpu::write(dev, pack, whole, word, 4);
        }
    } else {
        // Sized to the padded length but filled only up to n, so the padding bytes stay zero.
        std::vector<uint8_t> host(size_t(padded), 0);
        if (auto r = read_at(ctx, in, name, src_offset, std::span(host).first(size_t(n))); !r) return r;
        gpu::write(dev, pack, 0, host.data(), host.size());
    }
    WGPUBuffer dst = dst_buffer;
    if (dst_slot) {
        // The slot is looked up, not created, so the caller must have made it beforehand. A given
        // slot name wins over dst_buffer even when the slot does not exist.
        auto it = ctx.pool.slots.find(*dst_slot);
        dst = it == ctx.pool.slots.end() ? nullptr : it->second.buf.get();
    }
    if (!dst) return std::unexpected(std::string("upload_u8_mask_as_f32: missing dst buffer"));
    Params p{};
    p.h = uint32_t(h);
    p.w = uint32_t(w);
    p.k_len = uint32_t(n);
    p.out_h = uint32_t(h);
    p.full_h = uint32_t(h);
    auto enc = gpu::begin(dev);
    ctx.encode_2d(enc.get(), ctx.pipeline("unpack_u8_mask"), p, pack, dst, pack, uint32_t(w), uint32_t(h));
    gpu::submit(dev, std::move(enc));
    return {};
}

std::expected<void, std::string> readback_opt(GpuCtx& ctx, WGPUBuffer staging, uint64_t bytes, OutTarget& out,
                                              std::string_view name) {
    if (bytes == 0) return {};
    auto mapped = gpu::map_read(ctx.dev(), staging, size_t(bytes));
    if (!mapped) {
        if (!mapped.error().no_answer) gpu::unmap(staging);
        return std::unexpected(
            fmt::format("{}{}", mapped.error().no_answer ? "map recv: " : "map_async: ", mapped.error().text));
    }
    const uint8_t* view = *mapped;
    // Errors from here on are collected instead of returned, so that control reaches the unmap at
    // the end.
    std::expected<void, std::string> result;
    if (out.file) {
        size_t done = 0;
        while (done < bytes) {
            const ssize_t n = ::pwrite(out.file->get(), view + done, size_t(bytes) - done, off_t(out.cursor + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result = std::unexpected(fmt::format("write {}: {}", name, errno_text(errno)));
                break;
            }
            if (n == 0) {
                result = std::unexpected(fmt::format("write {}: failed to write whole buffer", name));
                break;
            }
            done += size_t(n);
        }
        // The cursor moves only after a complete write; after a failure it still marks the start
        // of this block, though part of it may be in the file.
        if (result) out.cursor += bytes;
    } else if (auto m = held_shm(ctx); !m) {
        result = std::unexpected(m.error());
    } else if (auto r = (*m)->ensure_range(out.cursor, bytes); !r) {
        result = std::unexpected(r.error());
    } else {
        copy_out((*m)->base() + out.cursor, view, bytes);
        out.cursor += bytes;
    }
    gpu::unmap(staging);
    return result;
}

std::expected<void, std::string> read_back(
    GpuCtx& ctx, WGPUBuffer staging, uint64_t bytes,
    const std::function<std::expected<void, std::string>(const uint8_t*)>& place) {
    // With nothing to read, place still runs but gets a null pointer, which it must not
    // dereference.
    if (bytes == 0) return place(nullptr);
    auto mapped = gpu::map_read(ctx.dev(), staging, size_t(bytes));
    if (!mapped) {
        if (!mapped.error().no_answer) gpu::unmap(staging);
        return std::unexpected(
            fmt::format("{}{}", mapped.error().no_answer ? "map recv: " : "map: ", mapped.error().text));
    }
    // The view ends with the unmap below, so place has to copy what it needs and must not keep the
    // pointer.
    auto r = place(*mapped);
    gpu::unmap(staging);
    return r;
}

std::expected<void, std::string> write_shm(GpuCtx& ctx, uint64_t offset, const uint8_t* bytes, uint64_t len) {
    auto m = held_shm(ctx);
    if (!m) return std::unexpected(m.error());
    if (auto r = (*m)->ensure_range(offset, len); !r) return std::unexpected(r.error());
    // An empty write still has its offset checked above; only the copy is skipped.
    if (len) copy_out((*m)->base() + offset, bytes, len);
    return {};
}

}  // namespace gantrix
