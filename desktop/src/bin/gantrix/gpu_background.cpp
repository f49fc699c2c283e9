// The three background-model stages over one image kept in the pool's bg_
// slots, and the stand-alone 32 × 32 block statistics and 4 × 4 block
// medians.
#include <algorithm>

#include <fmt/format.h>

#include "gpu_filters_common.hpp"

namespace gantrix {

using namespace filt;

namespace {

// Counts of 32 × 32 blocks (hb down, wb across) and of 4 × 4 cells (h4 down, w4 across).
struct Grids {
    uint64_t hb, wb, h4, w4;
};

// All divisions round down: h = 100 and w = 70 give hb 3, wb 2, h4 25 and w4 17. The cell counts
// are raised to at least 1, so a side of 3 pixels still has a cell. The block counts can be 0,
// which block_image_checks keeps away from the block stages.
Grids grids(uint64_t h, uint64_t w) { return {h / 32, w / 32, std::max<uint64_t>(h / 4, 1), std::max<uint64_t>(w / 4, 1)}; }

// The name links the stages: stage 2 asks for "bg_img" with the same byte count as stage 1 and
// expects to find the pixels uploaded there. A changed name or size in one stage must be changed
// in the others.
WGPUBuffer slot(GpuCtx& ctx, std::string_view name, uint64_t bytes) {
    return ensure_slot_buf(ctx.dev(), ctx.pool, name, bytes, ctx.budgets().max_buf_bytes, kPlane);
}

// The h × w mask at `offset` into `dst` as 0.0 / 1.0 floats (bytes) or f32.
Status upload_mask(GpuCtx& ctx, WGPUBuffer dst, const Input& in, std::string_view name, uint64_t offset, bool u8,
                   uint64_t h, uint64_t w) {
    if (u8) return upload_u8_mask_as_f32(ctx, std::nullopt, dst, in, name, offset, h, w);
    return upload_from_in(ctx, dst, 0, in, name, offset, h * w * 4);
}

// One 2-D dispatch of elem_op over w × h.
void elem(GpuCtx& ctx, WGPUCommandEncoder enc, uint32_t op, uint32_t h, uint32_t w, WGPUBuffer src, WGPUBuffer dst,
          WGPUBuffer weights, uint32_t extra0 = 0, uint32_t extra1 = 0) {
    // Mind the argument order: params takes the height first, encode_2d below takes the width
    // first. A swap would go unnoticed on square images.
    Params p = params(h, w);
    p.op = op;
    p.extra0 = extra0;
    p.extra1 = extra1;
    ctx.encode_2d(enc, ctx.pipeline("elem_op"), p, src, dst, weights, w, h);
}

// One workgroup of block_stats32 per 32 × 32 block.
void block_stats(GpuCtx& ctx, WGPUCommandEncoder enc, uint64_t h, uint64_t w, bool masked, WGPUBuffer img,
                 WGPUBuffer out, WGPUBuffer mask) {
    // Dispatches directly instead of through encode_2d, which would divide the counts by 16. Here
    // one workgroup serves one whole block, so an image 640 wide and 480 high starts 20 × 15
    // workgroups.
    const Grids g = grids(h, w);
    Params p = params(uint32_t(h), uint32_t(w));
    // The mask buffer is bound either way, so this flag is what tells the shader whether there is
    // a mask.
    p.op = masked ? 1 : 0;
    p.extra0 = uint32_t(g.wb);
    p.extra1 = uint32_t(g.hb);
    auto uniform = gpu::make_uniform(ctx.dev(), std::span(reinterpret_cast<const uint8_t*>(&p), sizeof p));
    auto bg = ctx.mk_bg(uniform.get(), img, out, mask);
    gpu::dispatch(enc, ctx.pipeline("block_stats32"), bg.get(), uint32_t(g.wb), uint32_t(g.hb), 1);
}

void block_median(GpuCtx& ctx, WGPUCommandEncoder enc, uint64_t h, uint64_t w, WGPUBuffer img, WGPUBuffer out,
                  WGPUBuffer weights) {
    const Grids g = grids(h, w);
    Params p = params(uint32_t(h), uint32_t(w));
    p.extra0 = uint32_t(g.w4);
    p.extra1 = uint32_t(g.h4);
    // encode_2d gets the cell counts, not the pixel counts: a 1024 × 1024 image has 256 × 256
    // cells and so takes 16 × 16 workgroups. The pixel size still reaches the shader through the
    // params.
    ctx.encode_2d(enc, ctx.pipeline("block_median4"), p, img, out, weights, uint32_t(g.w4), uint32_t(g.h4));
}

// Size checks of the whole-image stages: at least one 32 × 32 block, one
// buffer, and dispatches within the device's limits.
Status block_image_checks(const GpuCtx& ctx, uint64_t h, uint64_t w, std::string_view op) {
    // A shorter side would give a block count of 0 in grids. The last dispatch_fits call below
    // passes 1, 1 to match block_stats, which runs one workgroup per block.
    if (h < 32 || w < 32) return std::unexpected(fmt::format("image too small for {}", op));
    if (!fits(ctx, mul(h, w, 4)) || !dispatch_fits(w, h) || !dispatch_fits(w / 32, h / 32, 1, 1))
        return std::unexpected(limit_text(op));
    return {};
}

}  // namespace

Status GpuCtx::run_block_stats32(const BlockArgs& a) {
    if (auto e = block_image_checks(*this, a.h, a.w, "block_stats32"); !e) return e;
    // Comes before open_out, because opening a file output empties it and would destroy an input
    // in the same file.
    if (auto e = refuse_same_file(a.in, a.out, "in", "out"); !e) return e;
    auto in = open_in(*this, a.in);
    if (!in) return std::unexpected(in.error());
    auto out = open_out(*this, a.out, a.out_offset);
    if (!out) return std::unexpected(out.error());
    const Grids g = grids(a.h, a.w);
    // Each block yields 8 bytes: 480 × 640 pixels give 15 × 20 × 8 = 2400 bytes to read back.
    const uint64_t img = a.h * a.w * 4, stats = g.hb * g.wb * 8;
    WGPUBuffer src = fixed(*this, pool.src, "src", img, kPlane);
    WGPUBuffer dst = fixed(*this, pool.dst, "dst", stats, kPlane);
    WGPUBuffer read = fixed(*this, pool.read, "read", stats, kRead);
    // The bind group layout has four entries, so a small 16-byte buffer fills the last one when
    // there is no mask.
    WGPUBuffer tmp = fixed(*this, pool.tmp, "tmp", a.has_mask ? img : 16, kPlane);
    if (auto e = upload_from_in(*this, src, 0, *in, a.in, a.in_offset, img); !e) return e;
    if (a.has_mask)
        if (auto e = upload_mask(*this, tmp, *in, a.in, a.mask_offset, a.mask_u8, a.h, a.w); !e) return e;
    auto enc = gpu::begin(dev_);
    block_stats(*this, enc.get(), a.h, a.w, a.has_mask, src, dst, tmp);
    return copy_submit_readback(*this, std::move(enc), dst, read, stats, *out, a.out);
}

Status GpuCtx::run_block_median4(const BlockArgs& a) {
    // There is no minimum of one 32 × 32 block here: down to 1 × 1 pixel, grids still gives one
    // cell. Only an empty image is refused.
    if (!fits(*this, mul(a.h, a.w, 4)) || !dispatch_fits(a.w / 4, a.h / 4))
        return std::unexpected(limit_text("block_median4"));
    if (a.h == 0 || a.w == 0) return std::unexpected(std::string("empty image"));
    if (auto e = refuse_same_file(a.in, a.out, "in", "out"); !e) return e;
    auto in = open_in(*this, a.in);
    if (!in) return std::unexpected(in.error());
    auto out = open_out(*this, a.out, a.out_offset);
    if (!out) return std::unexpected(out.error());
    // This operation uses no mask, so the buffer from unit_weights takes the fourth binding. It is
    // held here until the readback is over.
    auto one = unit_weights(*this);
    const Grids g = grids(a.h, a.w);
    const uint64_t img = a.h * a.w * 4, cells = g.h4 * g.w4 * 4;
    WGPUBuffer src = fixed(*this, pool.src, "src", img, kPlane);
    WGPUBuffer dst = fixed(*this, pool.dst, "dst", cells, kPlane);
    WGPUBuffer read = fixed(*this, pool.read, "read", cells, kRead);
    if (auto e = upload_from_in(*this, src, 0, *in, a.in, a.in_offset, img); !e) return e;
    auto enc = gpu::begin(dev_);
    block_median(*this, enc.get(), a.h, a.w, src, dst, one.get());
    return copy_submit_readback(*this, std::move(enc), dst, read, cells, *out, a.out);
}

Status GpuCtx::run_bg_stage1(const BgStage1Args& a) {
    if (auto e = block_image_checks(*this, a.h, a.w, "bg_stage1"); !e) return e;
    // reuse_mask counts only together with has_mask; without a mask it is ignored.
    const bool reuse = a.has_mask && a.reuse_mask;
    // This can compare the size and the presence of a mask only. That the kept mask belongs to the
    // same image is the caller's promise.
    if (reuse && !(bg.stage1 && bg.has_mask && bg.h == a.h && bg.w == a.w))
        return std::unexpected(std::string("reuse_mask needs the mask of an earlier bg_stage1 of this image"));
    if (auto e = refuse_same_file(a.in, a.out, "in", "out"); !e) return e;
    auto in = open_in(*this, a.in);
    if (!in) return std::unexpected(in.error());
    auto out = open_out(*this, a.out, a.out_offset);
    if (!out) return std::unexpected(out.error());
    // Cleared before any slot is touched and set again at the end, so a failure in between makes
    // stages 2 and 3 refuse to run instead of mixing old and new data. It must stay below the
    // reuse check, which reads the old state.
    bg = BgStages{};
    const Grids g = grids(a.h, a.w);
    const uint64_t img = a.h * a.w * 4, stats = g.hb * g.wb * 8;
    WGPUBuffer read = fixed(*this, pool.read, "read", std::max(img, stats), kRead);
    WGPUBuffer b_img = slot(*this, "bg_img", img);
    WGPUBuffer b_mask = slot(*this, "bg_mask", a.has_mask ? img : 16);
    WGPUBuffer b_stats = slot(*this, "bg_stats", stats);
    if (auto e = upload_from_in(*this, b_img, 0, *in, a.in, a.in_offset, img); !e) return e;
    // On reuse, bg_mask still holds the floats an earlier stage 1 put there, so the upload is
    // skipped.
    if (a.has_mask && !reuse)
        if (auto e = upload_mask(*this, b_mask, *in, a.in, a.mask_offset, a.mask_u8, a.h, a.w); !e) return e;
    auto enc = gpu::begin(dev_);
    block_stats(*this, enc.get(), a.h, a.w, a.has_mask, b_img, b_stats, b_mask);
    if (auto e = copy_submit_readback(*this, std::move(enc), b_stats, read, stats, *out, a.out); !e) return e;
    // The second field resets stage2: results made from the previous image no longer count.
    bg = BgStages{true, false, a.h, a.w, a.has_mask};
    return {};
}

Status GpuCtx::run_bg_stage2(const BgStage2Args& a) {
    // Stage 1 accepted this size, so its size checks are not repeated. has_mask must agree as
    // well, because the mask slot holds image data only if stage 1 was given a mask.
    if (!(bg.stage1 && bg.h == a.h && bg.w == a.w && bg.has_mask == a.has_mask))
        return std::unexpected(std::string("bg_stage2 needs bg_stage1 of this image first"));
    if (auto e = refuse_same_file(a.in, a.out, "in", "out"); !e) return e;
    auto in = open_in(*this, a.in);
    if (!in) return std::unexpected(in.error());
    auto out = open_out(*this, a.out, a.out_offset);
    if (!out) return std::unexpected(out.error());
    const Grids g = grids(a.h, a.w);
    const uint64_t img = a.h * a.w * 4, cells = g.h4 * g.w4 * 4;
    const uint32_t h = uint32_t(a.h), w = uint32_t(a.w);
    WGPUBuffer read = fixed(*this, pool.read, "read", std::max(img, cells), kRead);
    WGPUBuffer b_grid = slot(*this, "bg_grid", g.hb * g.wb * 4);
    WGPUBuffer b_full = slot(*this, "bg_full", img);
    WGPUBuffer b_pos = slot(*this, "bg_pos", img);
    WGPUBuffer b_sub4 = slot(*this, "bg_sub4", cells);
    WGPUBuffer b_img = slot(*this, "bg_img", img);
    WGPUBuffer b_mask = slot(*this, "bg_mask", a.has_mask ? img : 16);
    // The caller sends back one 4-byte value per 32 × 32 block, in a slot separate from the
    // statistics of stage 1.
    if (auto e = upload_from_in(*this, b_grid, 0, *in, a.in, a.bg_grid_offset, g.hb * g.wb * 4); !e) return e;
    auto enc = gpu::begin(dev_);
    // The passes must keep this order, since each reads what an earlier one wrote: the block grid
    // is spread over all pixels into bg_full, then image and bg_full are combined into bg_pos,
    // then the mask is applied to bg_pos, and the cell medians are taken from that. bg_full is
    // left in place for stage 3.
    elem(*this, enc.get(), 7, h, w, b_grid, b_full, b_mask, uint32_t(g.wb), uint32_t(g.hb));
    elem(*this, enc.get(), 8, h, w, b_img, b_pos, b_full);
    if (a.has_mask) elem(*this, enc.get(), 9, h, w, b_mask, b_pos, b_mask);
    block_median(*this, enc.get(), a.h, a.w, b_pos, b_sub4, b_mask);
    if (auto e = copy_submit_readback(*this, std::move(enc), b_sub4, read, cells, *out, a.out); !e) return e;
    // Set last, so that stage 3 is not unlocked by a first run that failed.
    bg.stage2 = true;
    return {};
}

// Reads only bg_full from the earlier stages and does not write to it. The other slots are
// uploaded or computed afresh, so stage 3 can be repeated with other settings after a single stage
// 2.
Status GpuCtx::run_bg_stage3(const BgStage3Args& a) {
    if (a.h == 0 || a.w == 0) return std::unexpected(std::string("empty image"));
    if (!(bg.stage2 && bg.h == a.h && bg.w == a.w))
        return std::unexpected(std::string("bg_stage3 needs bg_stage2 of this image first"));
    if (auto e = refuse_same_file(a.in, a.out, "in", "out"); !e) return e;
    auto in = open_in(*this, a.in);
    if (!in) return std::unexpected(in.error());
    const Grids g = grids(a.h, a.w);
    const uint64_t img = a.h * a.w * 4, cells = g.h4 * g.w4 * 4;
    const uint32_t h = uint32_t(a.h), w = uint32_t(a.w), h4 = uint32_t(g.h4), w4 = uint32_t(g.w4);
    WGPUBuffer read = fixed(*this, pool.read, "read", img, kRead);
    WGPUBuffer b_pct = slot(*this, "bg_sub4_pct", cells);
    WGPUBuffer b_tmp = slot(*this, "bg_sub4_tmp", cells);
    WGPUBuffer b_out = slot(*this, "bg_out", img);
    WGPUBuffer b_sub4 = slot(*this, "bg_sub4", cells);
    WGPUBuffer b_full = slot(*this, "bg_full", img);
    WGPUBuffer b_pos = slot(*this, "bg_pos", img);
    WGPUBuffer b_grid = slot(*this, "bg_grid", g.hb * g.wb * 4);
    // Replaces the medians stage 2 left in this slot with the caller's version of them.
    if (auto e = upload_from_in(*this, b_sub4, 0, *in, a.in, a.sub4_offset, cells); !e) return e;
    auto one = unit_weights(*this);
    auto enc = gpu::begin(dev_);
    Params pr = params(h4, w4);
    pr.op = pct_rank(a.pct);
    encode_2d(enc.get(), pipeline("median_or_pct5"), pr, b_sub4, b_pct, one.get(), w4, h4);
    // The result lands back in bg_sub4, which the next pass reads; bg_sub4_tmp is scratch space.
    // bg_sub4_pct must be a slot of its own, since a pass cannot read and write the same buffer
    // through separate bindings.
    encode_gaussian_vram(enc.get(), b_pct, b_sub4, b_tmp, h4, a.smooth, w4);
    elem(*this, enc.get(), 7, h, w, b_sub4, b_pos, one.get(), w4, h4);
    elem(*this, enc.get(), 10, h, w, b_full, b_out, b_pos);
    gpu::copy(enc.get(), b_out, read, img);
    // Submitted before the output is opened, so the device can work while the host opens the file.
    gpu::submit(dev_, std::move(enc));
    // A file output is emptied once; each result goes to its own offset.
    auto out = open_out(*this, a.out, a.out_bg_offset);
    if (!out) {
        // The submitted copy is left unread; the staging buffer is not mapped.
        return std::unexpected(out.error());
    }
    if (auto e = readback_opt(*this, read, img, *out, a.out); !e) return e;
    if (!a.has_sg_grid) return {};
    // bg_grid still holds the grid of stage 2, but bg_full was already made from it, so the slot
    // is free for this second grid.
    if (auto e = upload_from_in(*this, b_grid, 0, *in, a.in, a.sg_grid_offset, g.hb * g.wb * 4); !e) return e;
    auto enc2 = gpu::begin(dev_);
    elem(*this, enc2.get(), 7, h, w, b_grid, b_out, one.get(), uint32_t(g.wb), uint32_t(g.hb));
    // Moves the already open output to the place of the second result. Opening it again would
    // empty the file and lose the first. That first result has been read back by now, so b_out and
    // read can be used again.
    out->cursor = a.out_sg_offset;
    return copy_submit_readback(*this, std::move(enc2), b_out, read, img, *out, a.out);
}

}  // namespace gantrix
