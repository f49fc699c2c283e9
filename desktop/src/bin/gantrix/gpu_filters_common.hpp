#pragma once
// What the GPU filter methods share: buffer usages, size checks, the unit
// weight buffer, the same-file refusal and one dispatch into a pass of the
// main shader's layout.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gpu_ctx.hpp"

namespace gantrix::filt {

inline constexpr WGPUFlags kPlane = WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst;
inline constexpr WGPUFlags kIn = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;
inline constexpr WGPUFlags kOut = WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc;
inline constexpr WGPUFlags kRead = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;

// a·b·c, or nothing when it does not fit 64 bits.
std::optional<uint64_t> mul(uint64_t a, uint64_t b, uint64_t c = 1);

// "image exceeds single buffer limit for {op}".
std::string limit_text(std::string_view op);
// True when `bytes` (nothing: an overflow) fits one buffer of the context.
bool fits(const GpuCtx& ctx, std::optional<uint64_t> bytes);
// True when a 2-D dispatch over gx × gy invocations in groups of bx × by
// stays within the device's 65,535 workgroups per dimension.
bool dispatch_fits(uint64_t gx, uint64_t gy, uint64_t bx = 16, uint64_t by = 16);

// A 4-byte storage buffer holding 1.0, bound where a pass reads no weights.
gpu::Buffer unit_weights(GpuCtx& ctx);
// A storage buffer holding `values` (one 1.0 when empty).
gpu::Buffer weight_buffer(GpuCtx& ctx, std::string_view label, const std::vector<float>& values);

// Refuses an output file that is the input file (same device and inode):
// opening it for writing would empty the input before it is read.
// "{out_key} {out} is the input {in}, not written" ("… the tmp {in}" when
// the input is "tmp"), the wording of the suite's shared output rule.
Status refuse_same_file(std::string_view in, std::string_view out, std::string_view in_key,
                        std::string_view out_key);

// Fixed pool slots by name.
WGPUBuffer fixed(GpuCtx& ctx, std::optional<PooledBuffer>& slot, const char* label, uint64_t need, WGPUFlags usage);

// A fresh 48-byte Params record.
Params params(uint32_t h, uint32_t w);

// Records the copy of `bytes` from `from` into the read slot, submits and
// writes them to `out` at its cursor.
Status copy_submit_readback(GpuCtx& ctx, gpu::Encoder enc, WGPUBuffer from, WGPUBuffer read, uint64_t bytes,
                            OutTarget& out, std::string_view out_name);

}  // namespace gantrix::filt
