/*
 * Size arithmetic, input checks, buffers and the closing readback around a whole-image GPU pass.
 * The byte count from `mul` goes through `fits`, which also turns an overflow into a refusal,
 * before any buffer is sized by it. `refuse_same_file` has to run ahead of the output's opening.
 * `fixed` and `weight_buffer` then supply what the passes bind, and `copy_submit_readback` ends
 * the recording and hands back the final status.
 */
#include "gpu_filters_common.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

namespace gantrix::filt {

std::optional<uint64_t> mul(uint64_t a, uint64_t b, uint64_t c) {
    uint64_t ab = 0, abc = 0;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return std::nullopt;
    return abc;
}

std::string limit_text(std::string_view op) { return fmt::format("image exceeds single buffer limit for {}", op); }

bool fits(const GpuCtx& ctx, std::optional<uint64_t> bytes) { return bytes && *bytes <= ctx.single_buffer_limit(); }

bool dispatch_fits(uint64_t gx, uint64_t gy, uint64_t bx, uint64_t by) {
    // Group counts round up: with groups of 16, 1048560 invocations make 65535 groups and fit, one
    // more does not.
    return (gx + bx - 1) / bx <= 65535 && (gy + by - 1) / by <= 65535;
}

gpu::Buffer unit_weights(GpuCtx& ctx) { return weight_buffer(ctx, "unit", {}); }

gpu::Buffer weight_buffer(GpuCtx& ctx, std::string_view label, const std::vector<float>& values) {
    // Zero-padded to whole vec4s: the separable passes read them four at a time.
    std::vector<float> padded = values.empty() ? std::vector<float>{1.0f} : values;
    // 5 values become 8 floats; an empty list becomes 1.0 and three zeros, 16 bytes.
    padded.resize((padded.size() + 3) / 4 * 4, 0.0f);
    const size_t bytes = 4 * padded.size();
    auto b = gpu::make_buffer(ctx.dev(), label, bytes, kIn);
    gpu::write(ctx.dev(), b.get(), 0, padded.data(), bytes);
    return b;
}

Status refuse_same_file(std::string_view in, std::string_view out, std::string_view in_key,
                        std::string_view out_key) {
    if (in == kShmName || out == kShmName) return {};
    // A failed stat, as for an output that does not exist yet, is no refusal. stat follows
    // symbolic links, so another path to the same file is caught.
    struct stat a{}, b{};
    if (::stat(std::string(in).c_str(), &a) != 0 || ::stat(std::string(out).c_str(), &b) != 0) return {};
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        return std::unexpected(fmt::format("{} {} is the {} {}, not written", out_key, out,
                                           in_key == "in" ? "input" : in_key, in));
    return {};
}

WGPUBuffer fixed(GpuCtx& ctx, std::optional<PooledBuffer>& slot, const char* label, uint64_t need, WGPUFlags usage) {
    ensure_buf(ctx.dev(), slot, need, ctx.budgets().max_buf_bytes, usage, label);
    return slot->buf.get();
}

Params params(uint32_t h, uint32_t w) {
    Params p{};
    p.h = h;
    p.w = w;
    // The image is one piece: output and full height equal h, and the row offsets stay 0.
    p.out_h = h;
    p.full_h = h;
    return p;
}

Status copy_submit_readback(GpuCtx& ctx, gpu::Encoder enc, WGPUBuffer from, WGPUBuffer read, uint64_t bytes,
                            OutTarget& out, std::string_view out_name) {
    gpu::copy(enc.get(), from, read, bytes);
    gpu::submit(ctx.dev(), std::move(enc));
    return readback_opt(ctx, read, bytes, out, out_name);
}

}  // namespace gantrix::filt
