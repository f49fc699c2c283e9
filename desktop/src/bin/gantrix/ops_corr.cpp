// corr_sparse: the spatially varying sparse correlation, on the GPU in strips
// when the worker has a GPU context, else on the CPU pool.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "gpu_ctx.hpp"
#include "ops.hpp"

namespace gantrix::ops {

namespace {

// The request's geometry, byte offsets into the shared file and region tables, as both the CPU and
// the GPU path read them. The second plane and the sky mask are optional; each path checks the
// tables itself before it indexes with them.
struct CorrRequest {
    uint64_t h = 0, w = 0;
    uint64_t src_a = 0, taps_offset = 0, n_taps = 0, out_a = 0;
    std::optional<uint64_t> src_b, out_b, sky;
    // ry and rx cut the image into a grid of ny × nx regions, numbered row by row. The taps of
    // region g are the records tap_offsets[g] up to but not including tap_offsets[g + 1], so the
    // table needs ny × nx + 1 entries.
    std::vector<uint32_t> ry, rx, tap_offsets;
    // The second plane counts only when both its source and its output are given; one without the
    // other is ignored.
    bool dual() const { return src_b && out_b; }
};

// The key's array: its non-negative integer entries narrowed to 32 bits, in
// order, others skipped; the default when the key is absent or not an array.
std::vector<uint32_t> u32_list(const Request& r, const char* key, std::initializer_list<uint32_t> def) {
    auto it = r.j.find(key);
    if (it == r.j.end() || !it->is_array()) return def;
    std::vector<uint32_t> out;
    for (const auto& v : *it)
        if (v.is_number_unsigned()) out.push_back(uint32_t(v.get<uint64_t>()));
    return out;
}

std::optional<uint64_t> opt_u64(const Request& r, const char* key) {
    if (!r.has_u64(key)) return std::nullopt;
    return r.u64(key);
}

// Plane a falls back to the request's general input and output offsets. With no tables in the
// request the defaults make one region of the whole image that owns every tap: ny = nx = 1 and
// tap_offsets = {0, n_taps}.
CorrRequest read_corr(const Request& r) {
    CorrRequest c;
    c.h = r.h;
    c.w = r.w;
    c.src_a = r.has_u64("src_a_offset") ? r.u64("src_a_offset") : r.in_offset;
    c.out_a = r.has_u64("out_a_offset") ? r.u64("out_a_offset") : r.out_offset;
    c.src_b = opt_u64(r, "src_b_offset");
    c.out_b = opt_u64(r, "out_b_offset");
    c.sky = opt_u64(r, "sky_offset");
    c.taps_offset = r.u64("taps_offset");
    c.n_taps = r.u64("n_taps");
    c.ry = u32_list(r, "ry_bounds", {0, uint32_t(c.h)});
    c.rx = u32_list(r, "rx_bounds", {0, uint32_t(c.w)});
    c.tap_offsets = u32_list(r, "tap_offsets", {0, uint32_t(c.n_taps)});
    return c;
}

// The region's tap lists must not run backwards or past the tap records.
bool tap_table_in_range(const std::vector<uint32_t>& offs, uint64_t n_taps) {
    // Since no entry is below the one before it, checking the last against n_taps bounds them all,
    // and each region's slice is a valid, possibly empty, range of records.
    for (size_t i = 1; i < offs.size(); ++i)
        if (offs[i] < offs[i - 1]) return false;
    return offs.empty() || offs.back() <= n_taps;
}

// Nearest integer, halves away from zero; NaN gives 0, the 32-bit range saturates.
int32_t round_tap(float v) {
    if (std::isnan(v)) return 0;
    // Double holds both 32-bit limits exactly, which float does not, so the comparisons are exact.
    // They must come before the cast, because converting an out-of-range value to int32_t is
    // undefined.
    const double r = std::round(double(v));
    if (r >= 2147483647.0) return INT32_MAX;
    if (r <= -2147483648.0) return INT32_MIN;
    return int32_t(r);
}

// ---- CPU path ----

// Runs of equal region index over a row or column map: [start, end, region).
struct Run {
    uint64_t start, end;
    uint32_t region;
};

// Gives each of n rows or columns its region index. Bounds past n are clamped, a pair that runs
// backwards covers nothing, and positions that no pair covers stay in region 0. Bounds {0, 3, 5}
// with n = 6 give 0 0 0 1 1 0.
std::vector<uint32_t> region_map(const std::vector<uint32_t>& bounds, uint64_t n) {
    std::vector<uint32_t> map(size_t(n), 0);
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        const uint64_t a = std::min<uint64_t>(n, bounds[i]), b = std::min<uint64_t>(n, bounds[i + 1]);
        for (uint64_t k = a; k < b; ++k) map[size_t(k)] = uint32_t(i);
    }
    return map;
}

// Joins equal neighbours into runs, so a region's taps are set up once per run and not once per
// pixel. The runs cover the whole map without gaps, which is what gets every output column
// written. The map 0 0 0 1 1 0 gives [0, 3), [3, 5) and [5, 6) for regions 0, 1 and 0.
std::vector<Run> runs_of(const std::vector<uint32_t>& map) {
    std::vector<Run> runs;
    for (size_t x = 0; x < map.size();) {
        size_t e = x;
        while (e < map.size() && map[e] == map[x]) ++e;
        runs.push_back({x, e, map[x]});
        x = e;
    }
    return runs;
}

// One tap of a row: the source row read at column x + dx, its weight, and the
// output columns x0 .. x1 − 1 it reaches.
struct RowTap {
    // Indexed by output column: src[x] is source column x + dx. It may be read only for x0 <= x <
    // x1, as other columns fall outside the source row.
    const float* src;  // already offset by dx
    float k;
    int64_t x0, x1;
};

// out[x] for x0 <= x < x1, where every tap reaches: the products added from 0
// in tap order. Blocks of 16 outputs keep their sums in registers across the
// taps; lane-wise products and sums are the operations of the plain loop, so
// every instruction set it is built for gives the same bytes.
__attribute__((target_clones("avx2", "default"))) void correlate_inside(const RowTap* taps, size_t nt, float* out,
                                                                      int64_t x0, int64_t x1) {
    using Lanes = float __attribute__((vector_size(32)));
    int64_t x = x0;
    // From x0 = 3 to x1 = 40 the blocks start at 3 and 19, and the plain loop below finishes
    // columns 35 to 39.
    for (; x + 16 <= x1; x += 16) {
        Lanes a0 = {}, a1 = {}, v0, v1;
        for (size_t t = 0; t < nt; ++t) {
            const float k = taps[t].k;
            // Copied with memcpy because src + x has no particular alignment, while a Lanes object
            // is 32-byte aligned.
            std::memcpy(&v0, taps[t].src + x, sizeof v0);
            std::memcpy(&v1, taps[t].src + x + 8, sizeof v1);
            a0 += k * v0;
            a1 += k * v1;
        }
        std::memcpy(out + x, &a0, sizeof a0);
        std::memcpy(out + x + 8, &a1, sizeof a1);
    }
    for (; x < x1; ++x) {
        float acc = 0.0f;
        for (size_t t = 0; t < nt; ++t) acc += taps[t].src[x] * taps[t].k;
        out[x] = acc;
    }
}

// out[x] for x0 <= x < x1: the taps that reach x, in order, added from 0.
void correlate_edge(const RowTap* taps, size_t nt, float* out, int64_t x0, int64_t x1) {
    for (int64_t x = x0; x < x1; ++x) {
        float acc = 0.0f;
        // A tap that falls outside the image adds nothing, and the weights of the others are not
        // rescaled to make up for it.
        for (size_t t = 0; t < nt; ++t)
            if (x >= taps[t].x0 && x < taps[t].x1) acc += taps[t].src[x] * taps[t].k;
        out[x] = acc;
    }
}

// One run of a row: the taps that reach it, then the sums, inside where every
// tap reaches and at the edges where some do not.
void correlate_run(const std::vector<RowTap>& taps, float* out, int64_t start, int64_t end) {
    // Intersects the taps' column ranges. In a run 0 to 100 of a 100-wide image, dx = -2 reaches 2
    // to 100 and dx = 3 reaches 0 to 97, so 2 to 97 is inside and the rest is edge. Without taps
    // the whole run counts as inside and is filled with zeros.
    int64_t in0 = start, in1 = end;
    for (const RowTap& t : taps) {
        in0 = std::max(in0, t.x0);
        in1 = std::min(in1, t.x1);
    }
    // When no column is reached by every tap, in0 can lie beyond in1 and the split below would not
    // hold, so the whole run takes the per-tap test.
    if (in0 >= in1) return correlate_edge(taps.data(), taps.size(), out, start, end);
    correlate_edge(taps.data(), taps.size(), out, start, in0);
    correlate_inside(taps.data(), taps.size(), out, in0, in1);
    correlate_edge(taps.data(), taps.size(), out, in1, end);
}

// Checks sizes, ranges and tables first, then computes the rows in parallel, straight into the
// mapping where that is possible. Success returns an empty value, since the results are in the
// shared file.
OpResult corr_sparse_cpu(Request& r) {
    CorrRequest c = read_corr(r);
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    hh_tiled::MappedShm& m = **shm;
    auto npix = count("corr_sparse", "pixel", c.h, c.w);
    if (!npix) return std::unexpected(npix.error());
    auto plane = count("corr_sparse", "pixel", *npix, 4);
    // A tap record is four floats, 16 bytes: row shift, column shift, weight for plane a, weight
    // for plane b.
    auto taps_bytes = count("corr_sparse", "tap", c.n_taps, 16);
    if (!plane) return std::unexpected(plane.error());
    if (!taps_bytes) return std::unexpected(taps_bytes.error());
    const bool dual = c.dual();
    // Every range, outputs included, is mapped before the first pointer is taken, because a later
    // re-map could move the base under the views. The sky mask has one byte per pixel, the planes
    // four.
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {{c.src_a, *plane}, {c.taps_offset, *taps_bytes}};
    if (dual) ranges.push_back({*c.src_b, *plane});
    if (c.sky) ranges.push_back({*c.sky, *npix});
    ranges.push_back({c.out_a, *plane});
    if (dual) ranges.push_back({*c.out_b, *plane});
    for (auto [at, n] : ranges)
        if (auto e = m.ensure_range(at, n); !e) return std::unexpected(e.error());

    // These back the views below when the mapping is not aligned for the type, so they must
    // outlive the parallel loop.
    std::vector<float> copy_a, copy_b, copy_taps;
    std::vector<uint8_t> copy_sky;
    auto a = view_or_copy(m, c.src_a, *npix, copy_a);
    auto b = dual ? view_or_copy(m, *c.src_b, *npix, copy_b) : std::span<const float>();
    auto sky = c.sky ? view_or_copy(m, *c.sky, *npix, copy_sky) : std::span<const uint8_t>();
    auto taps = view_or_copy(m, c.taps_offset, c.n_taps * 4, copy_taps);

    const uint64_t ny = c.ry.empty() ? 0 : c.ry.size() - 1, nx = c.rx.empty() ? 0 : c.rx.size() - 1;
    // Must pass before the row loop indexes tap_offsets[reg + 1]. With 3 row bounds and 4 column
    // bounds there are 2 × 3 regions, and the table needs 7 entries.
    if (ny * nx == 0 || c.tap_offsets.size() != ny * nx + 1 || !tap_table_in_range(c.tap_offsets, c.n_taps))
        return std::unexpected(std::string("invalid region tap table"));

    const size_t nt = size_t(c.n_taps);
    std::vector<int32_t> dy(nt), dx(nt);
    std::vector<float> wa(nt), wb(nt);
    for (size_t t = 0; t < nt; ++t) {
        dy[t] = round_tap(taps[4 * t]);
        dx[t] = round_tap(taps[4 * t + 1]);
        wa[t] = taps[4 * t + 2];
        wb[t] = taps[4 * t + 3];
    }
    const auto row_map = region_map(c.ry, c.h);
    const auto col_runs = runs_of(region_map(c.rx, c.w));
    const int64_t h = int64_t(c.h), w = int64_t(c.w);

    // The outputs are written in place where they are aligned and overlap no
    // input and each other, else into copies written back at the end.
    const uint64_t plane_bytes = *plane;
    // True when two half-open byte ranges share no byte; ranges that merely touch count as apart.
    auto apart = [](uint64_t a, uint64_t na, uint64_t b, uint64_t nb) { return a + na <= b || b + nb <= a; };
    // Rows are computed in parallel, so writing over an input would change pixels that other rows
    // still have to read. When the two outputs overlap each other, both are refused and go through
    // copies.
    auto in_place = [&](uint64_t at) {
        if (reinterpret_cast<uintptr_t>(m.base() + at) % alignof(float) != 0) return false;
        bool ok = apart(at, plane_bytes, c.src_a, plane_bytes) && apart(at, plane_bytes, c.taps_offset, *taps_bytes);
        if (dual) ok = ok && apart(at, plane_bytes, *c.src_b, plane_bytes);
        if (c.sky) ok = ok && apart(at, plane_bytes, *c.sky, *npix);
        if (dual) ok = ok && apart(c.out_a, plane_bytes, *c.out_b, plane_bytes);
        return ok;
    };
    std::vector<float> copy_out_a, copy_out_b;
    const bool direct_a = in_place(c.out_a), direct_b = dual && in_place(*c.out_b);
    if (!direct_a) copy_out_a.resize(static_cast<size_t>(*npix));
    if (dual && !direct_b) copy_out_b.resize(static_cast<size_t>(*npix));
    float* const out_a = direct_a ? reinterpret_cast<float*>(m.base() + c.out_a) : copy_out_a.data();
    float* const out_b = !dual ? nullptr : direct_b ? reinterpret_cast<float*>(m.base() + *c.out_b) : copy_out_b.data();
    // Each task writes only row y of the outputs and only reads what is shared, so no locking is
    // needed.
    tbb::parallel_for(int64_t(0), h, [&](int64_t y) {
        float* oa = out_a + y * w;
        float* ob = dual ? out_b + y * w : nullptr;
        const uint8_t* mrow = sky.empty() ? nullptr : sky.data() + y * w;
        // A fully masked row skips the sums but is still filled with zeros, as an output in the
        // mapping may hold older bytes.
        if (mrow && std::all_of(mrow, mrow + w, [](uint8_t v) { return v == 0; })) {
            std::fill(oa, oa + w, 0.0f);
            if (ob) std::fill(ob, ob + w, 0.0f);
            return;
        }
        const uint64_t ry = row_map[size_t(y)];
        std::vector<RowTap> ta, tb;
        for (const Run& run : col_runs) {
            // With nx = 3, row region 1 and column region 2 give region 5.
            const uint64_t reg = ry * nx + run.region;
            ta.clear();
            tb.clear();
            for (uint32_t t = c.tap_offsets[reg]; t < c.tap_offsets[reg + 1]; ++t) {
                // Added in 64 bits, so a shift saturated at a 32-bit limit cannot overflow; rows
                // above or below the image are then skipped.
                const int64_t yy = y + dy[t];
                if (yy < 0 || yy >= h) continue;
                const int64_t ddx = dx[t];
                // Keeps the columns of the run for which 0 <= x + dx < w. With w = 100, a run 40
                // to 100 and dx = 5, that is 40 to 95.
                const int64_t x0 = std::max<int64_t>(int64_t(run.start), -ddx);
                const int64_t x1 = std::min<int64_t>(int64_t(run.end), w - ddx);
                if (x0 >= x1) continue;
                ta.push_back({a.data() + yy * w + ddx, wa[t], x0, x1});
                // Plane b has the same shifts and column ranges as plane a; only the source plane
                // and the weight differ.
                if (ob) tb.push_back({b.data() + yy * w + ddx, wb[t], x0, x1});
            }
            // Called even when no tap is left, because it then writes the zeros for this run.
            correlate_run(ta, oa, int64_t(run.start), int64_t(run.end));
            if (ob) correlate_run(tb, ob, int64_t(run.start), int64_t(run.end));
        }
        // The mask clears output pixels only: source pixels under a zero mask byte still count in
        // their neighbours' sums.
        if (mrow)
            for (int64_t x = 0; x < w; ++x)
                if (!mrow[x]) {
                    oa[x] = 0.0f;
                    if (ob) ob[x] = 0.0f;
                }
    });
    // Written back only after all rows are done with the inputs. Plane a goes first, so where the
    // outputs overlap, the bytes of plane b remain.
    if (!direct_a)
        if (auto e = m.write_f32(c.out_a, copy_out_a); !e) return std::unexpected(e.error());
    if (dual && !direct_b)
        if (auto e = m.write_f32(*c.out_b, copy_out_b); !e) return std::unexpected(e.error());
    return std::nullopt;
}

// ---- GPU path ----

struct CorrParams {
    // Uploaded byte for byte as the kernel's uniform, so field order and size are part of its
    // interface. In flags, bit 0 means a second plane and bit 1 a sky mask.
    uint32_t h, w, y_off, strip_h, in_y0, ny, nx, flags;
};
static_assert(sizeof(CorrParams) == 32);

constexpr WGPUFlags kIn = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;
constexpr WGPUFlags kOut = WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc;
// WebGPU lets a MapRead buffer have no other usage than CopyDst, so results are copied from the
// storage outputs into separate read buffers.
constexpr WGPUFlags kRead = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;

// Works through the image in horizontal strips: uploads a strip's source rows with a halo above
// and below, runs the kernel, and writes the result to the shared file before the next strip
// reuses the same named buffers.
OpResult corr_sparse_gpu(Request& r, GpuCtx& ctx) {
    CorrRequest c = read_corr(r);
    const std::string bad = "corr_sparse invalid shape/regions";
    if (c.ry.size() < 2 || c.rx.size() < 2 || c.h == 0 || c.w == 0 || c.h > UINT32_MAX || c.w > UINT32_MAX)
        return std::unexpected(bad);
    const uint64_t ny = c.ry.size() - 1, nx = c.rx.size() - 1;
    if (c.tap_offsets.size() != ny * nx + 1 || !tap_table_in_range(c.tap_offsets, c.n_taps))
        return std::unexpected(bad);
    // One buffer holds the three tables end to end: ry from word 0, rx from word ny + 1,
    // tap_offsets from word ny + nx + 2.
    std::vector<uint32_t> meta;
    meta.reserve(c.ry.size() + c.rx.size() + c.tap_offsets.size());
    meta.insert(meta.end(), c.ry.begin(), c.ry.end());
    meta.insert(meta.end(), c.rx.begin(), c.rx.end());
    meta.insert(meta.end(), c.tap_offsets.begin(), c.tap_offsets.end());

    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    auto taps_bytes = count("corr_sparse", "tap", c.n_taps, 16);
    if (!taps_bytes) return std::unexpected(taps_bytes.error());
    if (auto e = (*shm)->ensure_range(c.taps_offset, *taps_bytes); !e) return std::unexpected(e.error());
    std::vector<float> taps;
    if (auto e = (*shm)->read_f32(c.taps_offset, c.n_taps * 4, taps); !e) return std::unexpected(e.error());
    // The largest row shift in either direction, with the rounding of the CPU path. Widening to 64
    // bits before abs keeps INT32_MIN from overflowing.
    int64_t halo = 0;
    for (uint64_t t = 0; t < c.n_taps; ++t) halo = std::max<int64_t>(halo, std::abs(int64_t(round_tap(taps[4 * t]))));

    const uint64_t h = c.h, w = c.w, row_bytes = 4 * w;
    const Budgets& bud = ctx.budgets();
    const uint64_t budget = std::min(bud.max_buf_bytes > 2097152 ? bud.max_buf_bytes - 2097152 : 0, bud.strip_max_bytes);
    // Source rows that fit the budget, at least 64: 256 × w bytes are 64 rows of 4 × w bytes.
    const uint64_t rows = std::max<uint64_t>(std::max(budget, 256 * w) / row_bytes, 64);
    // Output rows per strip, leaving room for the halo on both sides. With rows = 1000, halo = 20
    // and h = 5000 a strip is 960 rows, and the sixth and last has 200.
    uint64_t strip;
    if (h + 2 * uint64_t(halo) <= rows)
        strip = h;
    else
        strip = std::max<uint64_t>(rows > 2 * uint64_t(halo) ? rows - 2 * uint64_t(halo) : 0, 64);
    const uint64_t src_rows = std::min(h, strip + 2 * uint64_t(halo));
    const uint64_t cap = bud.max_buf_bytes;
    // The 64-row minimums can push a strip beyond the budget, so the real sizes are compared with
    // the buffer limit here, before anything is allocated.
    if (row_bytes * src_rows > cap || meta.size() * 4 > cap || *taps_bytes > cap || (w + 255) / 256 > 65535)
        return std::unexpected(std::string("image exceeds single buffer limit for corr_sparse"));

    const bool dual = c.dual(), masked = c.sky.has_value();
    auto& dev = ctx.dev();
    auto& pool = ctx.pool;
    WGPUBuffer b_meta = ensure_slot_buf(dev, pool, "cs_meta", std::max<uint64_t>(4 * meta.size(), 16), cap, kIn);
    // At least 16 bytes, so that a request without taps still has a buffer to bind.
    WGPUBuffer b_taps = ensure_slot_buf(dev, pool, "cs_taps", std::max<uint64_t>(*taps_bytes, 16), cap, kIn);
    gpu::write(dev, b_meta, 0, meta.data(), 4 * meta.size());
    if (c.n_taps) gpu::write(dev, b_taps, 0, taps.data(), size_t(*taps_bytes));
    const uint32_t flags = (dual ? 1u : 0u) | (masked ? 2u : 0u);

    std::vector<uint8_t> sky_pad;
    for (uint64_t y0 = 0; y0 < h; y0 += strip) {
        const uint64_t n = std::min(strip, h - y0);
        // The halo is clamped at the image's top and bottom. With h = 5000, strip = 960 and halo =
        // 20, the second strip writes rows 960 to 1919 and reads 940 to 1939; in_y0 tells the
        // kernel which image row its source starts at.
        const uint64_t in_y0 = y0 > uint64_t(halo) ? y0 - uint64_t(halo) : 0;
        const uint64_t in_end = std::min(y0 + n + uint64_t(halo), h);
        const uint64_t in_bytes = row_bytes * (in_end - in_y0), out_bytes = row_bytes * n;
        // The kernel reads the source planes as whole vec4s.
        const uint64_t in_slot = (in_bytes + 15) / 16 * 16;
        // Buffer writes must be a multiple of 4 bytes, so 3 rows of 7 mask bytes, 21 in all,
        // become 24.
        const uint64_t sky_bytes = std::max<uint64_t>((n * w + 3) / 4 * 4, 16);
        WGPUBuffer b_src_a = ensure_slot_buf(dev, pool, "cs_src_a", in_slot, cap, kIn);
        // An unused plane or mask still gets a 16-byte buffer, since the bind group needs
        // something at every binding.
        WGPUBuffer b_src_b = ensure_slot_buf(dev, pool, "cs_src_b", dual ? in_slot : 16, cap, kIn);
        WGPUBuffer b_sky = ensure_slot_buf(dev, pool, "cs_sky", masked ? sky_bytes : 16, cap, kIn);
        WGPUBuffer b_out_a = ensure_slot_buf(dev, pool, "cs_out_a", out_bytes, cap, kOut);
        WGPUBuffer b_out_b = ensure_slot_buf(dev, pool, "cs_out_b", dual ? out_bytes : 16, cap, kOut);
        WGPUBuffer b_read_a = ensure_slot_buf(dev, pool, "cs_read_a", out_bytes, cap, kRead);
        WGPUBuffer b_read_b = ensure_slot_buf(dev, pool, "cs_read_b", dual ? out_bytes : 16, cap, kRead);

        hh_tiled::MappedShm& m = *ctx.shm;
        auto upload = [&](WGPUBuffer dst, uint64_t at, uint64_t len) -> std::expected<void, std::string> {
            // Must come before m.base() is read, because mapping the range may move the base.
            if (auto e = m.ensure_range(at, len); !e) return e;
            gpu::write(dev, dst, 0, m.base() + at, size_t(len));
            return {};
        };
        if (auto e = upload(b_src_a, c.src_a + row_bytes * in_y0, in_bytes); !e) return std::unexpected(e.error());
        if (dual)
            if (auto e = upload(b_src_b, *c.src_b + row_bytes * in_y0, in_bytes); !e) return std::unexpected(e.error());
        if (masked) {
            const uint64_t at = *c.sky + w * y0;
            if (auto e = m.ensure_range(at, n * w); !e) return std::unexpected(e.error());
            if (n * w == sky_bytes) {
                gpu::write(dev, b_sky, 0, m.base() + at, size_t(sky_bytes));
            } else {
                // Pads with zeros in a local buffer, so the rounded-up write does not read beyond
                // the n × w bytes just mapped.
                sky_pad.assign(size_t(sky_bytes), 0);
                std::memcpy(sky_pad.data(), m.base() + at, size_t(n * w));
                gpu::write(dev, b_sky, 0, sky_pad.data(), sky_pad.size());
            }
        }
        const CorrParams p{uint32_t(h), uint32_t(w), uint32_t(y0), uint32_t(n), uint32_t(in_y0), uint32_t(ny),
                           uint32_t(nx), flags};
        auto uniform = gpu::make_uniform(dev, std::span(reinterpret_cast<const uint8_t*>(&p), sizeof p));
        // The order must agree with the entries of the bind group layout.
        const WGPUBuffer bufs[] = {uniform.get(), b_src_a, b_src_b, b_sky, b_meta, b_taps, b_out_a, b_out_b};
        auto bg = gpu::make_bind_group(dev, ctx.corr_bgl(), bufs);
        auto enc = gpu::begin(dev);
        // One workgroup per 256 columns and 16 rows, rounded up: w = 1000 and n = 960 give 4 × 60.
        gpu::dispatch(enc.get(), ctx.pipeline("corr_sparse"), bg.get(), uint32_t((w + 255) / 256),
                      uint32_t((n + 15) / 16), 1);
        gpu::copy(enc.get(), b_out_a, b_read_a, out_bytes);
        if (dual) gpu::copy(enc.get(), b_out_b, b_read_b, out_bytes);
        gpu::submit(dev, std::move(enc));
        auto to_shm = [&](uint64_t offset) {
            // offset is captured by value because the returned function outlives this call.
            return [&ctx, offset, out_bytes](const uint8_t* v) { return write_shm(ctx, offset, v, out_bytes); };
        };
        if (auto e = read_back(ctx, b_read_a, out_bytes, to_shm(c.out_a + row_bytes * y0)); !e)
            return std::unexpected(e.error());
        if (dual)
            if (auto e = read_back(ctx, b_read_b, out_bytes, to_shm(*c.out_b + row_bytes * y0)); !e)
                return std::unexpected(e.error());
    }
    return std::nullopt;
}

}  // namespace

// The choice depends only on whether the loop holds a GPU context. An error on the GPU path is
// returned as it is, with no second try on the CPU.
OpResult corr_sparse(Request& r) {
    if (r.state.gpu) return corr_sparse_gpu(r, *r.state.gpu);
    return corr_sparse_cpu(r);
}

}  // namespace gantrix::ops
