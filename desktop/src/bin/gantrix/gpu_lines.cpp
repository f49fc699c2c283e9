// Line detection and the two stripe corrections, each over the whole image
// in one submission.
#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "gpu_filters_common.hpp"

namespace gantrix {

using namespace filt;

namespace {

// The two cell counts travel in one 32-bit word, 16 bits each.
Status grid_checks(const GpuCtx& ctx, uint64_t ny, uint64_t nx, std::string_view op) {
    // stripe_params packs the counts as ny << 16 | nx, so 3 × 5 cells become 196613. A count of
    // 65536 would spill out of its half of the word.
    if (ny == 0 || nx == 0 || ny >= 65536 || nx >= 65536)
        return std::unexpected(fmt::format("{}: grid counts must be 1 to 65535 (got {} × {})", op, ny, nx));
    if (!fits(ctx, mul(ny, nx, 16))) return std::unexpected(limit_text(op));
    return {};
}

// Opens the targets and loads the image, the validity plane after it and
// the direction grid into the fixed slots src and tmp.
struct Loaded {
    // The two buffers are slots of the context's pool, so a caller must not ask for src or tmp
    // again while it uses them. in and out are held here to keep the output open until the
    // readback.
    Input in;
    OutTarget out;
    WGPUBuffer src, tmp;
};

template <class A>
std::expected<Loaded, std::string> load_stripe(GpuCtx& ctx, const A& a) {
    // Callers must have checked the image and grid sizes already, as the products below are taken
    // without an overflow test. The output is opened before the uploads, so a bad target fails
    // before any pixels are moved.
    if (auto e = refuse_same_file(a.in, a.out, "in", "out"); !e) return std::unexpected(e.error());
    auto in = open_in(ctx, a.in);
    if (!in) return std::unexpected(in.error());
    auto out = open_out(ctx, a.out, a.out_offset);
    if (!out) return std::unexpected(out.error());
    const uint64_t plane = a.h * a.w * 4, grid = a.ny * a.nx * 16;
    // With a validity plane the slot is twice as large and the second half starts at byte offset
    // plane: for 100 × 200 pixels the image fills bytes 0 to 79999 and validity starts at 80000.
    WGPUBuffer src = fixed(ctx, ctx.pool.src, "src", a.has_valid ? 2 * plane : plane, kPlane);
    WGPUBuffer tmp = fixed(ctx, ctx.pool.tmp, "tmp", grid, kPlane);
    if (auto e = upload_from_in(ctx, src, 0, *in, a.in, a.in_offset, plane); !e) return std::unexpected(e.error());
    if (a.has_valid)
        if (auto e = upload_from_in(ctx, src, plane, *in, a.in, a.valid_offset, plane); !e)
            return std::unexpected(e.error());
    if (auto e = upload_from_in(ctx, tmp, 0, *in, a.in, a.grid_offset, grid); !e) return std::unexpected(e.error());
    return Loaded{std::move(*in), std::move(*out), src, tmp};
}

template <class A>
Params stripe_params(const A& a) {
    Params p = params(uint32_t(a.h), uint32_t(a.w));
    p.extra0 = uint32_t(a.ny << 16 | a.nx);
    // Capped rather than cut to 32 bits: a step of 2^32 + 5 would otherwise turn into 5.
    p.extra1 = uint32_t(std::min<uint64_t>(a.tile_step, UINT32_MAX));
    return p;
}

}  // namespace

Status GpuCtx::run_detect_lines(const DetectLinesArgs& a) {
    // Eight bytes per pixel is the size of dst, the largest buffer here, so the one test covers
    // the single-plane inputs too.
    const auto planes = mul(a.h, a.w, 8);
    if (!fits(*this, planes) || !dispatch_fits(a.w, a.h)) return std::unexpected(limit_text("detect_lines"));
    if (a.h == 0 || a.w == 0) return std::unexpected(std::string("empty image"));
    if (auto e = refuse_same_file(a.in, a.out, "in", "out"); !e) return e;
    auto in = open_in(*this, a.in);
    if (!in) return std::unexpected(in.error());
    auto out = open_out(*this, a.out, a.out_offset);
    if (!out) return std::unexpected(out.error());
    const uint64_t plane = a.h * a.w * 4;
    WGPUBuffer src = fixed(*this, pool.src, "src", plane, kPlane);
    WGPUBuffer tmp = fixed(*this, pool.tmp, "tmp", plane, kPlane);
    WGPUBuffer dst = fixed(*this, pool.dst, "dst", 2 * plane, kPlane);
    WGPUBuffer read = fixed(*this, pool.read, "read", 2 * plane, kRead);
    if (auto e = upload_from_in(*this, src, 0, *in, a.in, a.in_offset, plane); !e) return e;
    if (auto e = upload_from_in(*this, tmp, 0, *in, a.in, a.inv_sig_offset, plane); !e) return e;
    Params p = params(uint32_t(a.h), uint32_t(a.w));
    // The general parameter fields are borrowed for this pass: k_start, k_len, mode and op carry
    // half, q, off and nang, not a kernel or an operation.
    p.k_start = a.half;
    p.k_len = a.q;
    p.mode = a.off;
    p.op = a.nang;
    auto enc = gpu::begin(dev_);
    encode_2d(enc.get(), pipeline("detect_lines"), p, src, dst, tmp, uint32_t(a.w), uint32_t(a.h));
    return copy_submit_readback(*this, std::move(enc), dst, read, 2 * plane, *out, a.out);
}

Status GpuCtx::run_stripe_line_1d(const StripeLineArgs& a) {
    const auto src_bytes = mul(a.h, a.w, a.has_valid ? 8 : 4);
    if (!fits(*this, src_bytes) || !dispatch_fits(a.w, a.h)) return std::unexpected(limit_text("stripe_line_1d"));
    if (a.h == 0 || a.w == 0) return std::unexpected(std::string("empty image"));
    if (auto e = grid_checks(*this, a.ny, a.nx, "stripe_line_1d"); !e) return e;
    auto l = load_stripe(*this, a);
    if (!l) return std::unexpected(l.error());
    const uint64_t plane = a.h * a.w * 4;
    WGPUBuffer dst = fixed(*this, pool.dst, "dst", plane, kPlane);
    WGPUBuffer read = fixed(*this, pool.read, "read", plane, kRead);
    Params p = stripe_params(a);
    p.k_start = a.half_r;
    p.mode = a.use_normal ? 1 : 0;
    const uint32_t w = uint32_t(a.w), h = uint32_t(a.h);
    auto enc = gpu::begin(dev_);
    // Two dependent passes share one encoder: the second reads what the first wrote, copied back
    // over the image in src. The copy spans one plane, so a validity plane behind the image is
    // left alone. p.op changes between the calls, so each encode_2d call must take the parameters
    // as they stand at that moment.
    if (a.kind == "open") {
        p.op = 2;
        encode_2d(enc.get(), pipeline("stripe_line_1d"), p, l->src, dst, l->tmp, w, h);
        gpu::copy(enc.get(), dst, l->src, plane);
        p.op = 3;
        encode_2d(enc.get(), pipeline("stripe_line_1d"), p, l->src, dst, l->tmp, w, h);
    } else {
        // Any kind other than "open" ends up here, without an error for an unknown name.
        p.op = a.has_valid ? 1 : 0;
        encode_2d(enc.get(), pipeline("stripe_line_1d"), p, l->src, dst, l->tmp, w, h);
    }
    return copy_submit_readback(*this, std::move(enc), dst, read, plane, l->out, a.out);
}

Status GpuCtx::run_stripe_cross_bilat(const StripeCrossArgs& a) {
    const auto out_bytes = mul(a.h, a.w, a.bg_only ? 4 : 16);
    // Input and output are tested separately because either can be larger: 16 bytes out against at
    // most 8 in normally, but 4 out against 8 in with bg_only and a validity plane.
    if (!fits(*this, out_bytes) || !fits(*this, mul(a.h, a.w, a.has_valid ? 8 : 4)) || !dispatch_fits(a.w, a.h))
        return std::unexpected(limit_text("stripe_cross_bilat"));
    if (a.h == 0 || a.w == 0) return std::unexpected(std::string("empty image"));
    if (auto e = grid_checks(*this, a.ny, a.nx, "stripe_cross_bilat"); !e) return e;
    auto l = load_stripe(*this, a);
    if (!l) return std::unexpected(l.error());
    WGPUBuffer dst = fixed(*this, pool.dst, "dst", *out_bytes, kPlane);
    WGPUBuffer read = fixed(*this, pool.read, "read", *out_bytes, kRead);
    Params p = stripe_params(a);
    // d0 and d1 pass through integer fields bit for bit; a numeric conversion here would destroy
    // their fractions.
    p.k_start = std::bit_cast<int32_t>(a.d0);
    p.k_len = std::bit_cast<uint32_t>(a.d1);
    // The flags combine as bits: a validity plane with bg_only gives 5, and all three give 7.
    p.op = (a.has_valid ? 1u : 0u) | (a.joint_median ? 2u : 0u) | (a.bg_only ? 4u : 0u);
    auto enc = gpu::begin(dev_);
    encode_2d(enc.get(), pipeline("stripe_cross_bilat"), p, l->src, dst, l->tmp, uint32_t(a.w), uint32_t(a.h));
    return copy_submit_readback(*this, std::move(enc), dst, read, *out_bytes, l->out, a.out);
}

}  // namespace gantrix
