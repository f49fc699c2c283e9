// The filter requests: their keys and defaults, and what each hands to which
// method of the GPU context.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "filter_ops.hpp"

namespace gantrix::ops {

namespace {

using Arm = Status (*)(Request&, FilterMethods&);

// Only the exact text "nearest" selects that border; an absent or unknown mode falls back to
// reflection without an error.
uint32_t border(const Request& r) { return r.mode == "nearest" ? kNearest : kReflect; }

// size_y (default 3) and size_x (default size_y) as box tables.
void box_tables(const Request& r, Kernel1d& ky, Kernel1d& kx) {
    // A lone size_y sets both axes, while a lone size_x leaves size_y at 3: size_x = 7 gives a
    // table of 3 for y and 7 for x.
    const uint64_t sy = r.u64("size_y", 3);
    const uint64_t sx = r.u64("size_x", sy);
    ky = box_kernel_1d(sy);
    kx = box_kernel_1d(sx);
}

// Fills what the separable filters share and leaves the tables to the caller. The op codes follow
// from their users: 0 goes with gaussian, 1 with uniform, 2 with maximum and 3 with minimum.
SeparableArgs separable(const Request& r, uint32_t op) {
    SeparableArgs a;
    a.in = r.in;
    a.out = r.out;
    a.in_offset = r.in_offset;
    a.out_offset = r.out_offset;
    a.h = r.h;
    a.w = r.w;
    a.op = op;
    a.mode = border(r);
    a.name = r.op;
    return a;
}

Status gaussian(Request& r, FilterMethods& m) {
    SeparableArgs a = separable(r, 0);
    // Fallbacks chain from y to x: sigma_y, then sigma, then 1. sigma_x falls back to the resolved
    // sigma_y and not to sigma, so sigma = 5 with sigma_y = 2 blurs both axes by 2.
    const double sy = r.num("sigma_y", r.num("sigma", 1.0));
    const double sx = r.num("sigma_x", sy);
    // The table's length is known from sigma: refuse one too long before it is built.
    for (const auto& [axis, sigma] : {std::pair{"sigma_y", sy}, std::pair{"sigma_x", sx}})
        if (const uint64_t taps = gaussian_kernel_taps(sigma); taps > kMaxTableTaps)
            return std::unexpected(fmt::format("gaussian: {} {} needs a table of {} taps, more than {}", axis,
                                               sigma, taps == UINT64_MAX ? std::string("too many")
                                                                         : std::to_string(taps),
                                               kMaxTableTaps));
    // Built only after both lengths have passed the limit, so a huge sigma costs no allocation.
    a.ky = gaussian_kernel_1d(sy);
    a.kx = gaussian_kernel_1d(sx);
    return m.run_separable(a);
}

// The op code is a template argument so that each instance is a plain function with the signature
// the dispatch table stores.
template <uint32_t Op>
Status box(Request& r, FilterMethods& m) {
    SeparableArgs a = separable(r, Op);
    box_tables(r, a.ky, a.kx);
    return m.run_separable(a);
}

// Pass 1 from in to tmp with `first`, pass 2 from tmp to out with `second`.
template <uint32_t First, uint32_t Second>
Status grey(Request& r, FilterMethods& m) {
    // The opening is built as <3, 2>, minimum then maximum, and the closing as <2, 3>. Both passes
    // share the same box tables and border.
    SeparableArgs p1 = separable(r, First);
    box_tables(r, p1.ky, p1.kx);
    // Without a "tmp" entry the intermediate plane goes into the input object itself, at
    // `tmp_offset`. The caller has to choose an offset there that does not cover data still
    // needed.
    const std::string tmp = r.text("tmp", r.in);
    const uint64_t tmp_offset = r.u64("tmp_offset");
    // The copy must come before p1 is redirected: p2 keeps the request's final output, and p1
    // keeps its input.
    SeparableArgs p2 = p1;
    p1.out = tmp;
    p1.out_offset = tmp_offset;
    p1.out_key = "tmp";
    p2.in = tmp;
    p2.in_offset = tmp_offset;
    p2.in_key = "tmp";
    p2.op = Second;
    // Pass 2 reads what pass 1 wrote: a file of pass 1 is put in place first.
    Status first = m.run_separable(p1);
    // finish_outputs runs whether pass 1 succeeded or not and is told which. Its own error is
    // returned only when the pass succeeded; otherwise the pass's error is the one reported.
    if (auto f = m.finish_outputs(first.has_value()); first && !f) return f;
    if (!first) return first;
    return m.run_separable(p2);
}

RankArgs rank_args(const Request& r) {
    RankArgs a;
    a.in = r.in;
    a.out = r.out;
    a.in_offset = r.in_offset;
    a.out_offset = r.out_offset;
    a.h = r.h;
    a.w = r.w;
    a.mode = border(r);
    a.name = r.op;
    return a;
}

Status median(Request& r, FilterMethods& m) {
    RankArgs a = rank_args(r);
    // Just two windows exist: a size of 4 or more, 7 included, selects 5 × 5, and anything less or
    // absent selects 3 × 3.
    const bool five = r.has_u64("size") && r.u64("size") >= 4;
    a.window = five ? 5 : 3;
    // Zero-based rank of the middle value: 12 of the 25 in a 5 × 5 window, 4 of the 9 in a 3 × 3
    // one.
    a.rank = five ? 12 : 4;
    return m.run_median_or_pct(a);
}

Status percentile5(Request& r, FilterMethods& m) {
    RankArgs a = rank_args(r);
    // The window is fixed at 5 whatever size the request carries; only the rank varies, derived
    // from the percentile.
    a.window = 5;
    a.rank = pct_rank(r.num("pct", 50.0));
    return m.run_median_or_pct(a);
}

MaskArgs mask_args(const Request& r) {
    // Positional initialisation: the order has to match the field order of MaskArgs. Reordering
    // neighbours of the same type there would still compile and swap their values here.
    return MaskArgs{r.in, r.out, r.in_offset, r.out_offset, r.h, r.w, 1};
}

Status binary_dilation(Request& r, FilterMethods& m) {
    MaskArgs a = mask_args(r);
    // Within 32 bits (the loop's range); a radius past h + w fills what h + w fills.
    a.iterations = uint32_t(std::min<uint64_t>(r.u64("iterations", 1), r.h + r.w));
    return m.run_full_binary_dilation(a);
}

Status edt(Request& r, FilterMethods& m) { return m.run_full_edt(mask_args(r)); }

BlockArgs block_args(const Request& r) {
    BlockArgs a;
    a.in = r.in;
    a.out = r.out;
    a.in_offset = r.in_offset;
    a.out_offset = r.out_offset;
    a.h = r.h;
    a.w = r.w;
    return a;
}

Status block_median4(Request& r, FilterMethods& m) { return m.run_block_median4(block_args(r)); }

Status block_stats32(Request& r, FilterMethods& m) {
    BlockArgs a = block_args(r);
    // The key's presence, not its value, switches the mask on, so a mask at offset 0 is still
    // used.
    a.has_mask = r.has_u64("mask_offset");
    a.mask_offset = r.u64("mask_offset");
    a.mask_u8 = r.flag("mask_u8");
    return m.run_block_stats32(a);
}

Status detect_lines(Request& r, FilterMethods& m) {
    DetectLinesArgs a;
    a.in = r.in;
    a.out = r.out;
    a.in_offset = r.in_offset;
    a.inv_sig_offset = r.u64("inv_sig_offset");
    a.out_offset = r.out_offset;
    a.h = r.h;
    a.w = r.w;
    a.half = r.i32("half", 15);
    a.q = uint32_t(r.u64("q", 7));
    a.off = uint32_t(r.u64("off", 5));
    a.nang = uint32_t(r.u64("nang", 36));
    return m.run_detect_lines(a);
}

// The grid's cell counts: "ny" and "nx", else "ny_g" and "nx_g", else 1.
uint64_t grid_count(const Request& r, const char* key, const char* alt) {
    // The second name is consulted only when the first is missing; if both are sent, `key` wins.
    return r.has_u64(key) ? r.u64(key) : r.u64(alt, 1);
}

Status stripe_line_1d(Request& r, FilterMethods& m) {
    StripeLineArgs a;
    a.in = r.in;
    a.out = r.out;
    a.in_offset = r.in_offset;
    // As with the mask of block_stats32, sending the offset is what enables the validity plane.
    a.has_valid = r.has_u64("valid_offset");
    a.valid_offset = r.u64("valid_offset");
    a.grid_offset = r.u64("grid_offset");
    a.out_offset = r.out_offset;
    a.h = r.h;
    a.w = r.w;
    a.half_r = r.i32("half_r", 8);
    a.use_normal = r.flag("use_normal");
    a.kind = r.text("kind", "mean");
    a.ny = grid_count(r, "ny", "ny_g");
    a.nx = grid_count(r, "nx", "nx_g");
    a.tile_step = r.u64("tile_step", 320);
    return m.run_stripe_line_1d(a);
}

Status stripe_cross_bilat(Request& r, FilterMethods& m) {
    StripeCrossArgs a;
    a.in = r.in;
    a.out = r.out;
    // Requests carry doubles, and the bilateral distances are narrowed to float here.
    a.d0 = float(r.num("d0", 4.0));
    a.d1 = float(r.num("d1", 9.0));
    a.in_offset = r.in_offset;
    a.has_valid = r.has_u64("valid_offset");
    a.valid_offset = r.u64("valid_offset");
    a.grid_offset = r.u64("grid_offset");
    a.out_offset = r.out_offset;
    a.h = r.h;
    a.w = r.w;
    a.ny = grid_count(r, "ny", "ny_g");
    a.nx = grid_count(r, "nx", "nx_g");
    a.tile_step = r.u64("tile_step", 320);
    a.joint_median = r.flag("joint_median");
    a.bg_only = r.flag("bg_only");
    return m.run_stripe_cross_bilat(a);
}

Status bg_stage1(Request& r, FilterMethods& m) {
    BgStage1Args a;
    a.in = r.in;
    a.out = r.out;
    a.in_offset = r.in_offset;
    a.out_offset = r.out_offset;
    a.h = r.h;
    a.w = r.w;
    // Here the mask is enabled by its own flag. Sending `mask_offset` alone does not turn it on,
    // unlike in block_stats32.
    a.has_mask = r.flag("has_mask");
    a.reuse_mask = r.flag("reuse_mask");
    a.mask_u8 = r.flag("mask_u8");
    a.mask_offset = r.u64("mask_offset");
    return m.run_bg_stage1(a);
}

Status bg_stage2(Request& r, FilterMethods& m) {
    BgStage2Args a;
    a.in = r.in;
    a.out = r.out;
    // This stage takes its input position from `bg_grid_offset`; the request's general input
    // offset is not passed on.
    a.bg_grid_offset = r.u64("bg_grid_offset");
    a.out_offset = r.out_offset;
    a.h = r.h;
    a.w = r.w;
    a.has_mask = r.flag("has_mask");
    return m.run_bg_stage2(a);
}

Status bg_stage3(Request& r, FilterMethods& m) {
    BgStage3Args a;
    a.in = r.in;
    a.out = r.out;
    a.pct = r.num("pct", 45.0);
    a.smooth = r.num("smooth", 1.2);
    a.sub4_offset = r.u64("sub4_offset");
    // The sg grid is optional and enabled by its offset being present. The two results have
    // separate offsets, so the general output offset plays no part in this stage.
    a.has_sg_grid = r.has_u64("sg_grid_offset");
    a.sg_grid_offset = r.u64("sg_grid_offset");
    a.out_bg_offset = r.u64("out_bg_offset");
    a.out_sg_offset = r.u64("out_sg_offset");
    a.h = r.h;
    a.w = r.w;
    return m.run_bg_stage3(a);
}

Status inpaint_sky_smooth(Request& r, FilterMethods& m) {
    InpaintArgs a;
    a.in = r.in;
    a.out = r.out;
    // Every plane has its own offset key, and neither the general input offset nor the general
    // output offset is forwarded.
    a.m_offset = r.u64("m_offset");
    a.m_u8 = r.flag("m_u8");
    a.diff_offset = r.u64("diff_offset");
    a.out_delta_offset = r.u64("out_delta_offset");
    a.out_lstd_offset = r.u64("out_lstd_offset");
    a.out_cstd_offset = r.u64("out_cstd_offset");
    a.has_eval_idx = r.has_u64("eval_idx_offset");
    a.eval_idx_offset = r.u64("eval_idx_offset");
    a.n_eval = r.u64("n_eval");
    a.h = r.h;
    a.w = r.w;
    a.c = r.u64("c", 3);
    // An array replaces the default list completely and its non-numeric entries are dropped: [2,
    // "x", 8] becomes 2 and 8, and an empty array gives an empty list. A missing or non-array
    // value keeps the default.
    if (auto it = r.j.find("sigmas"); it != r.j.end() && it->is_array()) {
        a.sigmas.clear();
        for (const auto& v : *it)
            if (v.is_number()) a.sigmas.push_back(v.get<double>());
    }
    // Only JSON false switches the noise maps off.
    auto g = r.j.find("grain");
    // Values such as 0, null or the text "false" therefore leave `grain` on.
    a.grain = !(g != r.j.end() && g->is_boolean() && !g->get<bool>());
    return m.run_inpaint_sky_smooth(a);
}

// A function-local static is built once on first use, and C++ makes that initialisation
// thread-safe. The string_view keys point at literals, so they stay valid for the whole run; a key
// made from a temporary string would dangle.
const std::unordered_map<std::string_view, Arm>& arms() {
    static const std::unordered_map<std::string_view, Arm> table = {
        {"gaussian", gaussian},
        {"uniform", box<1>},
        {"maximum", box<2>},
        {"minimum", box<3>},
        {"grey_opening", grey<3, 2>},
        {"grey_closing", grey<2, 3>},
        {"median", median},
        {"percentile5", percentile5},
        {"binary_dilation", binary_dilation},
        {"edt", edt},
        {"block_median4", block_median4},
        {"block_stats32", block_stats32},
        {"detect_lines", detect_lines},
        {"stripe_line_1d", stripe_line_1d},
        {"stripe_cross_bilat", stripe_cross_bilat},
        {"bg_stage1", bg_stage1},
        {"bg_stage2", bg_stage2},
        {"bg_stage3", bg_stage3},
        {"inpaint_sky_smooth", inpaint_sky_smooth},
    };
    return table;
}

}  // namespace

// Asks the same table that serve_filter dispatches from, so a new entry there is recognised by
// both at once.
bool is_filter_op(std::string_view op) { return arms().contains(op); }

// Looks up the handler, runs it, and then calls finish_outputs even after a failure, passing the
// outcome. If both fail, the filter's error is returned, as it came first. Grey requests have by
// then already finished the outputs of pass 1 themselves.
OpResult serve_filter(Request& r, FilterMethods& m) {
    const auto it = arms().find(r.op);
    if (it == arms().end()) return std::unexpected("unknown op: " + r.op);
    const Status run = it->second(r, m);
    const Status placed = m.finish_outputs(run.has_value());
    if (!run) return std::unexpected(run.error());
    if (!placed) return std::unexpected(placed.error());
    return std::nullopt;
}

}  // namespace gantrix::ops
