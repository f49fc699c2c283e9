// Mask operations: city-block dilation, growth of remnant regions that touch
// seeds, and clone planning for small isolated regions.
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

// 1 where a seed pixel lies on the pixel or on one of its eight neighbours.
std::vector<uint8_t> seed_neighbourhood(std::span<const uint8_t> seed, uint64_t h, uint64_t w) {
    std::vector<uint8_t> rows(size_t(h * w)), out(size_t(h * w));
    tbb::parallel_for(uint64_t(0), h, [&](uint64_t y) {
        const uint8_t* s = seed.data() + y * w;
        uint8_t* o = rows.data() + y * w;
        for (uint64_t x = 0; x < w; ++x)
            o[x] = (s[x] != 0) | (x > 0 && s[x - 1] != 0) | (x + 1 < w && s[x + 1] != 0);
    });
    tbb::parallel_for(uint64_t(0), h, [&](uint64_t y) {
        const uint8_t* c = rows.data() + y * w;
        const uint8_t* u = y > 0 ? c - w : nullptr;
        const uint8_t* d = y + 1 < h ? c + w : nullptr;
        uint8_t* o = out.data() + y * w;
        for (uint64_t x = 0; x < w; ++x) o[x] = c[x] | (u ? u[x] : 0) | (d ? d[x] : 0);
    });
    return out;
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
    hh_tiled::binary_dilation_l1_u8(in, *out, r.h, r.w, static_cast<uint32_t>(r.u64("iterations", 1)));
    return std::nullopt;
}

OpResult remnant_growth(Request& r) {
    auto n = count("remnant_growth", "h*w pixel", r.h, r.w);
    if (!n) return std::unexpected(n.error());
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    hh_tiled::MappedShm& m = **shm;
    const uint64_t at_c = r.u64("cand_offset"), at_s = r.u64("seed_offset"), at_b = r.u64("ext_offset");
    if (auto e = map_inputs(m, {{at_c, *n}, {at_s, *n}, {at_b, *n}}); !e) return std::unexpected(e.error());
    // All three are read in place: the output is written only at the end.
    const std::span<const uint8_t> cand = *m.slice_ro(at_c, *n), seed = *m.slice_ro(at_s, *n),
                                   base = *m.slice_ro(at_b, *n);
    const uint32_t amax = static_cast<uint32_t>(r.u64("amax"));
    const bool overlap_only = r.flag("overlap_only");
    const uint64_t h = r.h, w = r.w;
    const hh_tiled::CcLabels cc = hh_tiled::label_cc_boxes(cand, h, w);
    const size_t N = cc.boxes.size();
    std::vector<uint8_t> touches(N + 1, 0), overlaps(N + 1, 0), grow(N + 1, 0);
    // A pixel touches the seeds when a seed pixel is on it or, unless
    // overlap_only, among its eight neighbours inside the image.
    const std::vector<uint8_t> near = overlap_only ? std::vector<uint8_t>() : seed_neighbourhood(seed, h, w);
    const std::span<const uint8_t> touch_src = overlap_only ? seed : std::span<const uint8_t>(near);
    for (uint64_t i = 0; i < *n; ++i) {
        const uint32_t L = cc.labels[i];
        if (!L) continue;
        if (base[i]) overlaps[L] = 1;
        if (touch_src[i]) touches[L] = 1;
    }
    uint64_t n_small = 0, n_large = 0, added = 0;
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
    std::vector<uint8_t> out(size_t(*n), 0);
    added = tbb::parallel_reduce(
        tbb::blocked_range<uint64_t>(0, *n, 1 << 16), uint64_t(0),
        [&](const tbb::blocked_range<uint64_t>& range, uint64_t sum) {
            for (uint64_t i = range.begin(); i < range.end(); ++i) {
                const uint8_t grown = grow[cc.labels[i]];
                out[i] = grown | (base[i] != 0);
                sum += grown & (base[i] == 0);
            }
            return sum;
        },
        [](uint64_t a, uint64_t b) { return a + b; });
    if (auto e = (*shm)->write_u8(r.out_offset, out); !e) return std::unexpected(e.error());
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
