// render_stars_tiled: Moffat stars painted tile by tile into three float
// planes, on the GPU in strips of tile rows when the worker has a GPU
// context, else on the CPU pool.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <tbb/parallel_for.h>

#include "gpu_ctx.hpp"
#include "hh_tiled/components.hpp"
#include "ops.hpp"

namespace gantrix::ops {

namespace {

// The layout is shared with the caller's bytes: the CPU path copies the raw records straight into
// a vector of this type, and the GPU path uploads the same bytes unchanged. Reordering or resizing
// a field therefore changes how both paths read their input.
struct StarRecord {
    float cx, cy, r_cut, w_halo;
    float flux_r, flux_g, flux_b, a_core;
    float b_core, a_halo, b_halo, pad;
};
// load_stars sizes its read as 48 bytes per star, and the CPU path copies that many bytes into
// n_stars of these records, so a smaller struct would be overrun.
static_assert(sizeof(StarRecord) == 48);

struct StarsRequest {
    uint64_t h = 0, w = 0, n_stars = 0, stars_offset = 0, out_offset = 0, tile_size = 32;
    // Unset when the request has no sky_offset; then no pixel is masked out.
    std::optional<uint64_t> sky;
};

StarsRequest read_stars(const Request& r) {
    StarsRequest s;
    s.h = r.h;
    s.w = r.w;
    s.n_stars = r.u64("n_stars");
    // An operation-specific key wins over the request's general offset, here and for the output
    // below.
    s.stars_offset = r.has_u64("stars_offset") ? r.u64("stars_offset") : r.in_offset;
    s.out_offset = r.has_u64("out_rgb_offset") ? r.u64("out_rgb_offset") : r.out_offset;
    if (r.has_u64("sky_offset")) s.sky = r.u64("sky_offset");
    s.tile_size = r.has_u64("tile_size") ? r.u64("tile_size") : 32;
    return s;
}

// The inputs copied out of the shared file, and the tile bins.
struct StarsInput {
    std::vector<uint8_t> records;  // n_stars × 48 bytes
    std::vector<uint8_t> sky;      // h × w bytes, or empty
    hh_tiled::StarTileBins bins;
};

// Everything is copied into process memory, so writing the output cannot disturb inputs that are
// still needed, even where the ranges overlap.
std::expected<StarsInput, std::string> load_stars(hh_tiled::MappedShm& m, const StarsRequest& s) {
    StarsInput in;
    auto bytes = count("render_stars_tiled", "star", s.n_stars, 48);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto e = m.read_u8(s.stars_offset, *bytes, in.records); !e) return std::unexpected(e.error());
    if (s.sky) {
        auto npix = count("render_stars_tiled", "pixel", s.h, s.w);
        if (!npix) return std::unexpected(npix.error());
        if (auto e = m.read_u8(*s.sky, *npix, in.sky); !e) return std::unexpected(e.error());
    }
    // Clamped from both ends before narrowing: a tile size of 8 becomes 16, and 2^32 becomes
    // 4294967295 instead of wrapping to 0.
    const uint32_t ts = uint32_t(std::min<uint64_t>(std::max<uint64_t>(s.tile_size, 16), UINT32_MAX));
    // The casts of h and w lose nothing, because prepare rejects dimensions above UINT32_MAX
    // before it calls this function.
    in.bins = hh_tiled::build_star_tile_bins(in.records, s.n_stars, uint32_t(s.h), uint32_t(s.w), in.sky, ts);
    return in;
}

Json tiles_reply(uint64_t active, uint64_t total) {
    Json j;
    j["active_tiles"] = active;
    j["total_tiles"] = total;
    return j;
}

// All-zero bytes read back as 0.0f, so clearing bytes clears float pixels.
std::expected<void, std::string> zero_shm(hh_tiled::MappedShm& m, uint64_t offset, uint64_t len) {
    auto view = m.slice_mut(offset, len);
    if (!view) return std::unexpected(view.error());
    // An empty range of an empty mapping has no address to clear.
    if (!view->empty()) std::memset(view->data(), 0, view->size());
    return {};
}

// What both paths do first: check the dimensions and the output range,
// answer an empty star list or an image without active tiles (the output
// zeroed), else copy the inputs and bin the stars.
struct Prepared {
    StarsRequest s;
    hh_tiled::MappedShm* m = nullptr;
    uint64_t out_bytes = 0;
    std::optional<Json> reply;
    StarsInput in;
};

// When reply is set the output is already complete and the caller must return it without
// rendering. Otherwise there is at least one star and one active tile, and m points at the
// mapping.
std::expected<Prepared, std::string> prepare(Request& r, bool gpu) {
    Prepared p;
    p.s = read_stars(r);
    const StarsRequest& s = p.s;
    const bool zero_dims = s.h == 0 || s.w == 0;
    // A zero dimension passes only on the CPU path with no stars, where it ends as an empty output
    // and a reply of zero tiles. The GPU path later divides by the width, so it needs both
    // dimensions non-zero.
    if ((zero_dims && (gpu || s.n_stars != 0)) || s.h > UINT32_MAX || s.w > UINT32_MAX)
        return std::unexpected(std::string("render_stars_tiled invalid dims"));
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    p.m = *shm;
    // Twelve bytes per pixel are three planes of 4-byte floats: 100 by 200 pixels take 240000
    // bytes.
    auto out_bytes = count("render_stars_tiled", "pixel", s.h, s.w, 12);
    if (!out_bytes) return std::unexpected(out_bytes.error());
    p.out_bytes = *out_bytes;
    // The output range first: it bounds the image, and so the tile bins.
    if (auto e = p.m->ensure_range(s.out_offset, p.out_bytes); !e) return std::unexpected(e.error());
    if (s.n_stars != 0) {
        auto in = load_stars(*p.m, s);
        if (!in) return std::unexpected(in.error());
        p.in = std::move(*in);
    }
    if (s.n_stars == 0 || p.in.bins.active_tiles.empty()) {
        if (auto e = zero_shm(*p.m, s.out_offset, p.out_bytes); !e) return std::unexpected(e.error());
        // Without stars no bins were built, so the total is reported as 0; otherwise it is the
        // real tile count, widened to 64 bits before multiplying.
        p.reply = tiles_reply(0, s.n_stars == 0 ? 0 : uint64_t(p.in.bins.tiles_x) * p.in.bins.tiles_y);
    }
    return p;
}

// ---- CPU path ----

constexpr float kInvPi = 0.31830987f;
constexpr float kThird = 0.33333334f;

// Adds the listed stars to acc, which the caller must have initialised. Each profile is averaged
// over nine sample points in the pixel instead of being taken at its centre alone, which matters
// for narrow cores.
void render_pixel(const StarRecord* stars, const uint32_t* ids, uint32_t n_ids, float px, float py, float acc[3]) {
    for (uint32_t k = 0; k < n_ids; ++k) {
        const StarRecord& s = stars[ids[k]];
        const float dx = px - s.cx, dy = py - s.cy;
        // The cut is tested once, at the pixel centre, with half a pixel of slack: with r_cut 5 a
        // pixel 5.4 away is painted and one 5.6 away is skipped.
        const float rc = s.r_cut + 0.5f;
        if (dx * dx + dy * dy > rc * rc) continue;
        // The floor keeps the inverse finite when a_core is 0; it then tops out near 1e8.
        const float inv_ac2 = 1.0f / std::max(s.a_core * s.a_core, 1e-8f);
        // The Moffat normalisation (b - 1) / (pi a^2), which makes the profile integrate to 1 over
        // the plane for b above 1, so the flux fields act as totals. With a = 2 and b = 3 it is
        // about 0.159.
        const float norm_c = (s.b_core - 1.0f) * kInvPi * inv_ac2;
        // Both weight and width must be positive. Otherwise the core is used at full weight, not
        // scaled by 1 - w_halo.
        const bool halo = s.w_halo > 0.0f && s.a_halo > 0.0f;
        const float inv_ah2 = halo ? 1.0f / std::max(s.a_halo * s.a_halo, 1e-8f) : 0.0f;
        const float norm_h = halo ? (s.b_halo - 1.0f) * kInvPi * inv_ah2 : 0.0f;
        float sum = 0.0f;
        // Offsets of -1/3, 0 and 1/3 are the centres of the nine equal cells of a pixel.
        for (int j = -1; j <= 1; ++j) {
            const float sy = dy + float(j) * kThird;
            for (int i = -1; i <= 1; ++i) {
                const float sx = dx + float(i) * kThird;
                const float r2 = sx * sx + sy * sy;
                const float core = norm_c * std::pow(1.0f + r2 * inv_ac2, -s.b_core);
                if (halo)
                    sum += (1.0f - s.w_halo) * core + s.w_halo * norm_h * std::pow(1.0f + r2 * inv_ah2, -s.b_halo);
                else
                    sum += core;
            }
        }
        const float w_sub = sum / 9.0f;
        acc[0] += s.flux_r * w_sub;
        acc[1] += s.flux_g * w_sub;
        acc[2] += s.flux_b * w_sub;
    }
}

// Visits every tile of the grid, not just the active ones, because the output is not cleared
// beforehand and the inactive tiles must be overwritten with zeros.
OpResult render_stars_cpu(Request& r) {
    auto prep = prepare(r, false);
    if (!prep) return std::unexpected(prep.error());
    if (prep->reply) return std::move(prep->reply);
    const StarsRequest& s = prep->s;
    hh_tiled::MappedShm& m = *prep->m;
    const StarsInput& in = prep->in;
    const uint64_t out_bytes = prep->out_bytes;
    // Every tile writes only its own pixels, straight into the output planes;
    // tiles without a bin are zeroed.
    auto out_view = m.slice_mut(s.out_offset, out_bytes);
    if (!out_view) return std::unexpected(out_view.error());
    uint8_t* out = out_view->data();
    const auto& bins = in.bins;
    // The side comes from the bins, not from the request, since load_stars may have clamped it.
    const uint64_t T = bins.tile_size, w = s.w, h = s.h, plane = h * w;
    std::vector<StarRecord> stars(size_t(s.n_stars));
    std::memcpy(stars.data(), in.records.data(), in.records.size());
    // One flag per tile turns the active list into a direct lookup by tile index; it is only read
    // once the parallel loop starts.
    std::vector<uint8_t> active(size_t(bins.tiles_x) * bins.tiles_y, 0);
    for (uint32_t t : bins.active_tiles) active[t] = 1;
    const uint8_t* sky = in.sky.empty() ? nullptr : in.sky.data();
    tbb::parallel_for(size_t(0), active.size(), [&](size_t t) {
        const uint64_t tx = t % bins.tiles_x, ty = t / bins.tiles_x;
        // Tiles on the right and bottom edges are clipped to the image: with w = 100 and T = 32,
        // tile column 3 covers x 96 to 99.
        const uint64_t x0 = tx * T, x1 = std::min(w, x0 + T), y0 = ty * T, y1 = std::min(h, y0 + T);
        // The star ids of tile t are the slice from tile_offsets[t] up to tile_offsets[t + 1], so
        // the offsets need one entry more than there are tiles.
        const uint32_t* ids = bins.tile_star_ids.data() + bins.tile_offsets[t];
        const uint32_t n_ids = bins.tile_offsets[t + 1] - bins.tile_offsets[t];
        for (uint64_t y = y0; y < y1; ++y)
            for (uint64_t x = x0; x < x1; ++x) {
                // Stays zero for inactive tiles and for pixels whose sky byte is 0, and is still
                // written.
                float acc[3] = {0.0f, 0.0f, 0.0f};
                if (active[t] && !(sky && sky[y * w + x] == 0))
                    render_pixel(stars.data(), ids, n_ids, float(x), float(y), acc);
                // The planes follow one another. For h = 2 and w = 3, channel 1 at y = 1, x = 2 is
                // float 6 + 3 + 2 = 11, byte 44. Copying bytes puts no alignment demand on the
                // output offset.
                for (int c = 0; c < 3; ++c) std::memcpy(out + 4 * (c * plane + y * w + x), &acc[c], 4);
            }
    });
    return tiles_reply(bins.active_tiles.size(), uint64_t(bins.tiles_x) * bins.tiles_y);
}

// ---- GPU path ----

struct StarRenderParams {
    // Nine values take 36 bytes and the three pads bring the block to 48. The batch fields count
    // from the start of the strip's own active list.
    uint32_t h, w, ts, tiles_x, y_strip0, strip_h, use_sky, batch_offset, n_batch_end, pad0, pad1, pad2;
};
static_assert(sizeof(StarRenderParams) == 48);

constexpr WGPUFlags kIn = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;

// Renders strips of whole tile rows from top to bottom, each uploaded, dispatched, read back and
// placed before the next begins, so the pooled buffers can be reused. A failure midway leaves the
// earlier strips written.
OpResult render_stars_gpu(Request& r, GpuCtx& ctx) {
    auto prep = prepare(r, true);
    if (!prep) return std::unexpected(prep.error());
    if (prep->reply) return std::move(prep->reply);
    const StarsRequest& s = prep->s;
    hh_tiled::MappedShm& m = *prep->m;
    const StarsInput& in = prep->in;
    const auto& bins = in.bins;
    const uint64_t total = uint64_t(bins.tiles_x) * bins.tiles_y;
    const uint64_t h = s.h, w = s.w, T = bins.tile_size, plane = h * w;
    const Budgets& bud = ctx.budgets();
    const uint64_t cap = bud.max_buf_bytes;
    // Holds 4 MiB back from the buffer limit; the comparison stops the unsigned subtraction from
    // wrapping when the limit is smaller than that.
    const uint64_t budget = std::min(cap > 4194304 ? cap - 4194304 : 0, bud.strip_max_bytes);
    // Whole tile rows that fit the budget, at least one. With w = 1000, T = 32 and a budget of
    // 1200000 bytes, 100 pixel rows fit, giving 3 tile rows or 96 pixel rows.
    const uint64_t tile_rows = std::max<uint64_t>(std::max(budget / (12 * w), T) / T, 1);
    const uint64_t max_strip_h = std::min(h, tile_rows * T);
    // Needed although the strips were sized to a budget, because the minimum of one tile row can
    // still exceed the limit.
    if (12 * w * max_strip_h > cap || in.records.size() > cap || 4 * bins.tile_star_ids.size() > cap)
        return std::unexpected(std::string("image exceeds single buffer limit for render_stars_tiled"));

    auto& dev = ctx.dev();
    auto& pool = ctx.pool;
    WGPUBuffer b_stars = ensure_slot_buf(dev, pool, "rs_stars", in.records.size(), cap, kIn);
    // The 16-byte minimum gives the binding a real buffer even if its list is short or empty.
    WGPUBuffer b_offs = ensure_slot_buf(dev, pool, "rs_offs", std::max<uint64_t>(4 * bins.tile_offsets.size(), 16), cap, kIn);
    WGPUBuffer b_ids = ensure_slot_buf(dev, pool, "rs_ids", std::max<uint64_t>(4 * bins.tile_star_ids.size(), 16), cap, kIn);
    ensure_slot_buf(dev, pool, "rs_act", std::max<uint64_t>(4 * bins.active_tiles.size(), 16), cap, kIn);
    gpu::write(dev, b_stars, 0, in.records.data(), in.records.size());
    gpu::write(dev, b_offs, 0, bins.tile_offsets.data(), 4 * bins.tile_offsets.size());
    if (!bins.tile_star_ids.empty()) gpu::write(dev, b_ids, 0, bins.tile_star_ids.data(), 4 * bins.tile_star_ids.size());

    const bool masked = !in.sky.empty();
    std::vector<uint8_t> sky_pad;
    size_t next = 0;  // first entry of the active list not yet rendered
    for (uint64_t r0 = 0; r0 < bins.tiles_y; r0 += tile_rows) {
        const uint64_t r1 = std::min<uint64_t>(r0 + tile_rows, bins.tiles_y);
        const uint64_t y_strip0 = r0 * T, strip_h = std::min(h, r1 * T) - y_strip0;
        // The scan below only moves forward, so it relies on active_tiles being ordered by tile
        // row. With 10 tiles across and r1 = 3, entries 4, 17 and 29 belong to this strip and 31
        // waits for the next.
        const size_t first = next;
        while (next < bins.active_tiles.size() && bins.active_tiles[next] / bins.tiles_x < r1) ++next;
        const size_t picked = next - first;
        const uint64_t strip_bytes = 4 * strip_h * w;
        // A strip with nothing to draw is zeroed in each plane directly, without any GPU work.
        if (picked == 0) {
            for (uint64_t c = 0; c < 3; ++c)
                if (auto e = zero_shm(m, s.out_offset + 4 * (c * plane + y_strip0 * w), strip_bytes); !e)
                    return std::unexpected(e.error());
            continue;
        }
        WGPUBuffer b_act = ensure_slot_buf(dev, pool, "rs_act", std::max<uint64_t>(4 * picked, 16), cap, kIn);
        gpu::write(dev, b_act, 0, bins.active_tiles.data() + first, 4 * picked);
        // Rounded up to a multiple of 4, as WebGPU buffer writes require: 330 mask bytes take 332.
        // Without a mask a small buffer is still bound, and use_sky is 0.
        const uint64_t sky_bytes = masked ? std::max<uint64_t>((strip_h * w + 3) / 4 * 4, 16) : 16;
        WGPUBuffer b_sky = ensure_slot_buf(dev, pool, "rs_sky", sky_bytes, cap, kIn);
        if (masked) {
            const uint8_t* at = in.sky.data() + y_strip0 * w;
            if (strip_h * w == sky_bytes) {
                gpu::write(dev, b_sky, 0, at, size_t(sky_bytes));
            } else {
                // The padded copy avoids reading beyond the end of the sky vector on the last
                // strip.
                sky_pad.assign(size_t(sky_bytes), 0);
                std::memcpy(sky_pad.data(), at, size_t(strip_h * w));
                gpu::write(dev, b_sky, 0, sky_pad.data(), sky_pad.size());
            }
        }
        const uint64_t out_len = 3 * strip_bytes;
        WGPUBuffer b_out = ensure_slot_buf(dev, pool, "rs_out", out_len, cap, kIn | WGPUBufferUsage_CopySrc);
        WGPUBuffer b_read =
            ensure_slot_buf(dev, pool, "rs_read", out_len, cap, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
        auto enc = gpu::begin(dev);
        // Only active tiles are dispatched and the slot is shared by all strips, so without this
        // the other tiles could show pixels from an earlier strip.
        gpu::clear(enc.get(), b_out, ctx.pool.slots.find("rs_out")->second.size);
        // Pixels beyond the image or the strip are never dispatched, so a tile
        // side larger than the image needs no more workgroups than the image.
        const uint32_t gx = uint32_t((std::min(T, w) + 7) / 8), gy = uint32_t((std::min(T, strip_h) + 7) / 8);
        // WebGPU's default limit is 65535 workgroups per dimension, and tiles are the third one. A
        // strip with 70000 active tiles takes two dispatches, of 65535 and 4465.
        for (size_t b0 = first; b0 < next; b0 += 65535) {
            const size_t b1 = std::min(next, b0 + 65535);
            const StarRenderParams p{uint32_t(h), uint32_t(w), uint32_t(T), bins.tiles_x, uint32_t(y_strip0),
                                     uint32_t(strip_h), masked ? 1u : 0u, uint32_t(b0 - first), uint32_t(b1 - first),
                                     0, 0, 0};
            // Each batch has its own uniform buffer because all dispatches are submitted together;
            // a single one rewritten between them would show every batch the last values.
            auto uniform = gpu::make_uniform(dev, std::span(reinterpret_cast<const uint8_t*>(&p), sizeof p));
            const WGPUBuffer bufs[] = {uniform.get(), b_stars, b_offs, b_ids, b_act, b_sky, b_out};
            auto bg = gpu::make_bind_group(dev, ctx.stars_bgl(), bufs);
            gpu::dispatch(enc.get(), ctx.pipeline("render_stars_tiled"), bg.get(), gx, gy, uint32_t(b1 - b0));
        }
        // WebGPU lets a mappable read buffer be only a copy destination, so the result passes
        // through a second buffer.
        gpu::copy(enc.get(), b_out, b_read, out_len);
        gpu::submit(dev, std::move(enc));
        auto placed = read_back(ctx, b_read, out_len, [&](const uint8_t* v) -> std::expected<void, std::string> {
            // A strip covering the whole image has the same plane layout as the output and goes
            // out in one write.
            if (strip_h == h) return write_shm(ctx, s.out_offset, v, out_len);
            // Otherwise each strip plane lands inside its own image plane: with h = 100, w = 10
            // and y_strip0 = 32, channel 1 starts 4 * (1000 + 320) = 5280 bytes after out_offset.
            for (uint64_t c = 0; c < 3; ++c)
                if (auto e = write_shm(ctx, s.out_offset + 4 * (c * plane + y_strip0 * w), v + c * strip_bytes,
                                       strip_bytes);
                    !e)
                    return e;
            return {};
        });
        if (!placed) return std::unexpected(placed.error());
    }
    return tiles_reply(bins.active_tiles.size(), total);
}

}  // namespace

// The choice depends only on whether a GPU context exists; an error from the GPU path is returned
// as it is, not retried on the CPU.
OpResult render_stars_tiled(Request& r) {
    if (r.state.gpu) return render_stars_gpu(r, *r.state.gpu);
    return render_stars_cpu(r);
}

}  // namespace gantrix::ops
