// The Euclidean distance transform (jump flooding) and the city-block
// binary dilation, each over the whole image in one submission.
#include <algorithm>

#include <fmt/format.h>

#include "gpu_filters_common.hpp"

namespace gantrix {

using namespace filt;

namespace {

// The four fixed slots sized for one h × w plane.
struct Planes {
    WGPUBuffer src, tmp, dst, read;
};

// The handles are borrowed: the pool's slots keep owning the buffers. Only `read` gets kRead,
// since WebGPU lets a buffer mapped for reading be nothing but a copy target, so results reach it
// by a copy from a storage plane.
Planes planes(GpuCtx& ctx, uint64_t bytes) {
    return {fixed(ctx, ctx.pool.src, "src", bytes, kPlane), fixed(ctx, ctx.pool.tmp, "tmp", bytes, kPlane),
            fixed(ctx, ctx.pool.dst, "dst", bytes, kPlane), fixed(ctx, ctx.pool.read, "read", bytes, kRead)};
}

}  // namespace

// Step lengths N/2, N/4, …, 1 and one more 1, N the power of two at or
// above the longer side.
std::vector<uint32_t> jfa_steps(uint64_t h, uint64_t w) {
    // For a 5 × 3 image n grows to 8 and the steps are 4, 2, 1, 1. For 1 × 1 n stays 1, the
    // halving loop adds nothing and the list is a single 1, so it is never empty.
    uint64_t n = 1;
    while (n < std::max(h, w)) n <<= 1;
    std::vector<uint32_t> steps;
    for (uint64_t s = n / 2; s >= 1; s /= 2) steps.push_back(uint32_t(s));
    steps.push_back(1);
    return steps;
}

Status GpuCtx::run_full_edt(const MaskArgs& a) {
    const auto bytes = mul(a.h, a.w, 4);
    // An overflowing h·w·4 is nothing and fails `fits`, so `bytes` can be dereferenced from here
    // on.
    if (!fits(*this, bytes) || !dispatch_fits(a.w, a.h)) return std::unexpected(limit_text("edt"));
    if (a.h == 0 || a.w == 0) return std::unexpected(std::string("empty image"));
    // Seeds pack x and y into 16 bits each.
    if (a.h >= 65536 || a.w >= 65536)
        return std::unexpected(std::string("edt: image sides must be below 65536 pixels"));
    if (auto e = refuse_same_file(a.in, a.out, "in", "out"); !e) return e;
    auto in = open_in(*this, a.in);
    if (!in) return std::unexpected(in.error());
    auto out = open_out(*this, a.out, a.out_offset);
    if (!out) return std::unexpected(out.error());
    auto one = unit_weights(*this);
    const Planes b = planes(*this, *bytes);
    if (auto e = upload_from_in(*this, b.src, 0, *in, a.in, a.in_offset, *bytes); !e) return e;
    const uint32_t h = uint32_t(a.h), w = uint32_t(a.w);
    auto enc = gpu::begin(dev_);
    Params p = params(h, w);
    encode_2d(enc.get(), pipeline("jfa_init"), p, b.src, b.tmp, one.get(), w, h);
    const auto steps = jfa_steps(a.h, a.w);
    // The passes swap tmp and dst: step 0 reads what jfa_init left in tmp and writes dst, step 1
    // goes back.
    for (size_t i = 0; i < steps.size(); ++i) {
        // Each pass needs its own record; encode_2d puts it in a fresh uniform, so different step
        // lengths can sit in one submission.
        Params ps = p;
        ps.op = steps[i];
        const bool even = i % 2 == 0;
        // Four pixels of a row per invocation.
        encode_2d(enc.get(), pipeline("jfa_step"), ps, even ? b.tmp : b.dst, even ? b.dst : b.tmp, one.get(),
                  (w + 3) / 4, h);
    }
    // An odd count ends on an even index, which wrote dst. With 4 steps (5 × 3) the last index is
    // 3, so the seeds are in tmp and the distances go to dst.
    const bool last_in_dst = steps.size() % 2 == 1;
    WGPUBuffer seeds = last_in_dst ? b.dst : b.tmp, dist = last_in_dst ? b.tmp : b.dst;
    encode_2d(enc.get(), pipeline("jfa_finish"), p, seeds, dist, one.get(), w, h);
    return copy_submit_readback(*this, std::move(enc), dist, b.read, *bytes, *out, a.out);
}

Status GpuCtx::run_full_binary_dilation(const MaskArgs& a) {
    const auto bytes = mul(a.h, a.w, 4);
    // The check uses 64 because the passes below dispatch one group per 64 columns, then one per
    // 64 rows, not encode_2d's 16 × 16.
    if (!fits(*this, bytes) || !dispatch_fits(a.w, a.h, 64, 64)) return std::unexpected(limit_text("l1_edt"));
    if (a.h == 0 || a.w == 0) return std::unexpected(std::string("empty image"));
    if (auto e = refuse_same_file(a.in, a.out, "in", "out"); !e) return e;
    auto in = open_in(*this, a.in);
    if (!in) return std::unexpected(in.error());
    auto out = open_out(*this, a.out, a.out_offset);
    if (!out) return std::unexpected(out.error());
    auto one = unit_weights(*this);
    const Planes b = planes(*this, *bytes);
    if (auto e = upload_from_in(*this, b.src, 0, *in, a.in, a.in_offset, *bytes); !e) return e;
    Params p = params(uint32_t(a.h), uint32_t(a.w));
    p.op = a.iterations;
    // Both passes read the same record, with the iteration count in `op`, so one uniform serves
    // them.
    auto uniform = gpu::make_uniform(dev_, std::span(reinterpret_cast<const uint8_t*>(&p), sizeof p));
    auto enc = gpu::begin(dev_);
    auto bg_v = mk_bg(uniform.get(), b.src, b.tmp, one.get());
    gpu::dispatch(enc.get(), pipeline("l1_edt_v"), bg_v.get(), uint32_t((a.w + 63) / 64), 1, 1);
    // Reads the tmp plane the vertical pass writes, so this pass must be recorded second.
    auto bg_h = mk_bg(uniform.get(), b.tmp, b.dst, one.get());
    gpu::dispatch(enc.get(), pipeline("l1_edt_h"), bg_h.get(), uint32_t((a.h + 63) / 64), 1, 1);
    return copy_submit_readback(*this, std::move(enc), b.dst, b.read, *bytes, *out, a.out);
}

}  // namespace gantrix
