// Mask operations: city-block dilation, growth of remnant regions that touch
// seeds, and clone planning for small isolated regions.
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "hh_tiled/clone_planning.hpp"
#include "hh_tiled/components.hpp"
#include "hh_tiled/mask_dilation.hpp"
#include "ops.hpp"

namespace gantrix::ops {

namespace {

// A byte mask as rows of bits: bit x % 64 of a row's word x / 64 is set when byte x is non-zero.
struct BitRows {
    uint64_t words = 0;  // per row
    std::vector<uint64_t> bits;
    const uint64_t* row(uint64_t y) const { return bits.data() + y * words; }
};

// Eight bytes as eight bits, byte i to bit i.
inline uint64_t pack8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    v |= v >> 4;
    v |= v >> 2;
    v |= v >> 1;
    v &= 0x0101010101010101ull;
    return (v * 0x0102040810204080ull) >> 56;
}

BitRows pack_rows(const uint8_t* m, uint64_t h, uint64_t w) {
    BitRows b;
    b.words = (w + 63) / 64;
    b.bits.assign(size_t(h * b.words), 0);
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, h, 16), [&](const tbb::blocked_range<uint64_t>& rr) {
        for (uint64_t y = rr.begin(); y < rr.end(); ++y) {
            const uint8_t* row = m + y * w;
            uint64_t* out = b.bits.data() + y * b.words;
            uint64_t x = 0;
            for (; x + 8 <= w; x += 8) out[x >> 6] |= pack8(row + x) << (x & 63);
            for (; x < w; ++x) out[x >> 6] |= uint64_t(row[x] != 0) << (x & 63);
        }
    });
    return b;
}

// The bits set within one step (the eight neighbours) of a set bit, inside the rows (bits past the row's
// end may be set; nothing reads them).
BitRows dilate_3x3(const BitRows& in, uint64_t h) {
    BitRows out;
    out.words = in.words;
    out.bits.assign(in.bits.size(), 0);
    const uint64_t n = in.words;
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, h, 16), [&](const tbb::blocked_range<uint64_t>& rr) {
        for (uint64_t y = rr.begin(); y < rr.end(); ++y) {
            // The rows above, on and below first, then one step each way along the row.
            uint64_t* o = out.bits.data() + y * n;
            for (uint64_t yy = y ? y - 1 : 0; yy <= std::min(y + 1, h - 1); ++yy) {
                const uint64_t* r = in.row(yy);
                for (uint64_t k = 0; k < n; ++k) o[k] |= r[k];
            }
            uint64_t before = 0;  // word k - 1 as it was before widening
            for (uint64_t k = 0; k < n; ++k) {
                const uint64_t v = o[k];
                o[k] = v | (v << 1) | (before >> 63) | (v >> 1) | (k + 1 < n ? o[k + 1] << 63 : 0);
                before = v;
            }
        }
    });
    return out;
}

// True when one of bits x0 .. x1 - 1 (x0 < x1) of the row is set.
inline bool any_bit(const uint64_t* row, uint64_t x0, uint64_t x1) {
    const uint64_t a = x0 >> 6, b = (x1 - 1) >> 6;
    const uint64_t lo = ~0ull << (x0 & 63), hi = ~0ull >> (63 - ((x1 - 1) & 63));
    if (a == b) return (row[a] & lo & hi) != 0;
    if (row[a] & lo) return true;
    for (uint64_t k = a + 1; k < b; ++k)
        if (row[k]) return true;
    return (row[b] & hi) != 0;
}

}  // namespace

OpResult binary_dilation_u8(Request& r) {
    auto n = hh_tiled::mul_u64(r.h, r.w);
    if (!n) return std::unexpected(std::string("dilation overflow"));
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    hh_tiled::MappedShm& m = **shm;
    if (auto e = map_inputs(m, {{r.in_offset, *n}, {r.out_offset, *n}}); !e) return std::unexpected(e.error());
    if (*n == 0) return std::nullopt;
    // The input is read in place unless the output overlaps it.
    std::vector<uint8_t> copy;
    const bool apart = r.in_offset + *n <= r.out_offset || r.out_offset + *n <= r.in_offset;
    std::span<const uint8_t> in = apart ? *m.slice_ro(r.in_offset, *n) : std::span<const uint8_t>();
    if (!apart) {
        copy.assign(m.base() + r.in_offset, m.base() + r.in_offset + *n);
        in = copy;
    }
    auto out = m.slice_mut(r.out_offset, *n);
    // Within 32 bits (the loop's range); a radius past h + w fills what h + w fills.
    hh_tiled::binary_dilation_l1_u8(in, *out, r.h, r.w,
                                    static_cast<uint32_t>(std::min<uint64_t>(r.u64("iterations", 1), r.h + r.w)));
    return std::nullopt;
}

OpResult remnant_growth(Request& r) {
    auto n = count("remnant_growth", "h*w pixel", r.h, r.w);
    if (!n) return std::unexpected(n.error());
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    hh_tiled::MappedShm& m = **shm;
    const uint64_t at_c = r.u64("cand_offset"), at_s = r.u64("seed_offset"), at_b = r.u64("ext_offset");
    // Mapped together, so that no later remapping moves the inputs' views.
    if (auto e = map_inputs(m, {{at_c, *n}, {at_s, *n}, {at_b, *n}, {r.out_offset, *n}}); !e)
        return std::unexpected(e.error());
    // All three are read in place.
    const std::span<const uint8_t> cand = *m.slice_ro(at_c, *n), seed = *m.slice_ro(at_s, *n),
                                   base = *m.slice_ro(at_b, *n);
    const uint32_t amax = static_cast<uint32_t>(r.u64("amax"));
    const bool overlap_only = r.flag("overlap_only");
    const uint64_t h = r.h, w = r.w;
    const hh_tiled::CcRuns cc = hh_tiled::label_cc_runs(cand, h, w);
    const size_t N = cc.boxes.size();
    // Per run: whether it overlaps the base and whether it touches the seeds
    // (a seed pixel on it or, unless overlap_only, among its eight neighbours
    // inside the image), read from the masks packed into bits: the seeds
    // widened by one pixel each way unless overlap_only.
    BitRows seed_bits = pack_rows(seed.data(), h, w);
    if (!overlap_only) seed_bits = dilate_3x3(seed_bits, h);
    const BitRows base_bits = pack_rows(base.data(), h, w);
    std::vector<uint8_t> run_flags(cc.runs.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, cc.runs.size(), 4096), [&](const tbb::blocked_range<size_t>& rr) {
        for (size_t k = rr.begin(); k < rr.end(); ++k) {
            const hh_tiled::CcRun& run = cc.runs[k];
            const bool touch = any_bit(seed_bits.row(run.y), run.x0, run.x1);
            const bool over = any_bit(base_bits.row(run.y), run.x0, run.x1);
            run_flags[k] = uint8_t((touch ? 1 : 0) | (over ? 2 : 0));
        }
    });
    std::vector<uint8_t> touches(N + 1, 0), overlaps(N + 1, 0), grow(N + 1, 0);
    for (size_t k = 0; k < cc.runs.size(); ++k) {
        const uint32_t L = cc.runs[k].label;
        touches[L] |= run_flags[k] & 1;
        overlaps[L] |= run_flags[k] >> 1;
    }
    uint64_t n_small = 0, n_large = 0;
    for (const auto& b : cc.boxes) {
        const uint32_t L = b.label;
        if (!touches[L]) continue;
        if (b.area <= amax) {
            grow[L] = 1;
            ++n_small;
        } else {
            ++n_large;
            if (!overlap_only && overlaps[L]) grow[L] = 1;
        }
    }
    // The output is the base as 0/1 with the grown runs set; written in place
    // unless it overlaps an input.
    auto apart = [&](uint64_t at) { return at + *n <= r.out_offset || r.out_offset + *n <= at; };
    std::vector<uint8_t> staged;
    std::span<uint8_t> out;
    if (apart(at_c) && apart(at_s) && apart(at_b)) {
        out = *m.slice_mut(r.out_offset, *n);
    } else {
        staged.resize(size_t(*n));
        out = staged;
    }
    uint8_t* const dst = out.data();
    const uint8_t* const src = base.data();
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, *n, 1 << 16), [=](const tbb::blocked_range<uint64_t>& range) {
        for (uint64_t i = range.begin(); i < range.end(); ++i) dst[i] = src[i] != 0;
    });
    const uint64_t added = tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, cc.runs.size(), 4096), uint64_t(0),
        [&](const tbb::blocked_range<size_t>& rr, uint64_t sum) {
            for (size_t k = rr.begin(); k < rr.end(); ++k) {
                const hh_tiled::CcRun& run = cc.runs[k];
                if (!grow[run.label]) continue;
                uint8_t* o = dst + run.y * w;
                uint64_t set = 0;
                for (uint64_t x = run.x0; x < run.x1; ++x) set += o[x];
                sum += (run.x1 - run.x0) - set;
                std::memset(o + run.x0, 1, run.x1 - run.x0);
            }
            return sum;
        },
        [](uint64_t a, uint64_t b) { return a + b; });
    if (!staged.empty())
        if (auto e = m.write_u8(r.out_offset, staged); !e) return std::unexpected(e.error());
    Json j;
    j["n_small"] = n_small;
    j["added_px"] = added;
    j["n_large"] = n_large;
    return j;
}

OpResult plan_isolated_clones(Request& r) {
    auto n = count("plan_isolated_clones", "h*w pixel", r.h, r.w);
    if (!n) return std::unexpected(n.error());
    auto n3 = count("plan_isolated_clones", "colour value", *n, 3);
    if (!n3) return std::unexpected(n3.error());
    auto n4 = count("plan_isolated_clones", "output byte", *n, 4);
    if (!n4) return std::unexpected(n4.error());
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    std::vector<float> bj;
    std::vector<uint8_t> region, forbid, fg;
    if (auto e = (*shm)->read_f32(r.u64("bj_offset"), *n3, bj); !e) return std::unexpected(e.error());
    if (auto e = (*shm)->read_u8(r.u64("region_offset"), *n, region); !e) return std::unexpected(e.error());
    if (auto e = (*shm)->read_u8(r.u64("forbid_offset"), *n, forbid); !e) return std::unexpected(e.error());
    if (auto e = (*shm)->read_u8(r.u64("fg_offset"), *n, fg); !e) return std::unexpected(e.error());
    const hh_tiled::ClonePlan plan = hh_tiled::plan_isolated_clones_cpu(bj, region, forbid, fg, r.h, r.w);
    auto out = (*shm)->slice_mut(r.out_offset, *n4);
    if (!out) return std::unexpected(out.error());
    if (*n4) std::memcpy(out->data(), plan.offsets.data(), size_t(*n4));
    Json j;
    j["nclone"] = plan.nclone;
    j["nsmooth"] = plan.nsmooth;
    j["nfail"] = plan.nfail;
    return j;
}

}  // namespace gantrix::ops
