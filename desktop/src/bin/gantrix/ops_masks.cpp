// Mask operations: city-block dilation, growth of remnant regions that touch
// seeds, and clone planning for small isolated regions.
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "hh_tiled/clone_planning.hpp"
#include "hh_tiled/components.hpp"
#include "hh_tiled/mask_dilation.hpp"
#include "ops.hpp"

namespace gantrix::ops {

OpResult binary_dilation_u8(Request& r) {
    auto n = hh_tiled::mul_u64(r.h, r.w);
    if (!n) return std::unexpected(std::string("dilation overflow"));
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    std::vector<uint8_t> in;
    if (auto e = (*shm)->read_u8(r.in_offset, *n, in); !e) return std::unexpected(e.error());
    auto out = (*shm)->slice_mut(r.out_offset, *n);
    if (!out) return std::unexpected(out.error());
    if (*n == 0) return std::nullopt;
    hh_tiled::binary_dilation_l1_u8(in, *out, r.h, r.w, static_cast<uint32_t>(r.u64("iterations", 1)));
    return std::nullopt;
}

OpResult remnant_growth(Request& r) {
    auto n = count("remnant_growth", "h*w pixel", r.h, r.w);
    if (!n) return std::unexpected(n.error());
    auto shm = r.shm();
    if (!shm) return std::unexpected(shm.error());
    std::vector<uint8_t> cand, seed, base;
    if (auto e = (*shm)->read_u8(r.u64("cand_offset"), *n, cand); !e) return std::unexpected(e.error());
    if (auto e = (*shm)->read_u8(r.u64("seed_offset"), *n, seed); !e) return std::unexpected(e.error());
    if (auto e = (*shm)->read_u8(r.u64("ext_offset"), *n, base); !e) return std::unexpected(e.error());
    const uint32_t amax = static_cast<uint32_t>(r.u64("amax"));
    const bool overlap_only = r.flag("overlap_only");
    const uint64_t h = r.h, w = r.w;
    const hh_tiled::CcLabels cc = hh_tiled::label_cc_boxes(cand, h, w);
    const size_t N = cc.boxes.size();
    std::vector<uint8_t> touches(N + 1, 0), overlaps(N + 1, 0), grow(N + 1, 0);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) {
            const uint64_t i = y * w + x;
            const uint32_t L = cc.labels.empty() ? 0 : cc.labels[i];
            if (!L) continue;
            if (base[i]) overlaps[L] = 1;
            if (touches[L]) continue;
            if (seed[i]) {
                touches[L] = 1;
            } else if (!overlap_only) {
                for (int dy = -1; dy <= 1 && !touches[L]; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (!dy && !dx) continue;
                        const int64_t yy = int64_t(y) + dy, xx = int64_t(x) + dx;
                        if (yy < 0 || xx < 0 || yy >= int64_t(h) || xx >= int64_t(w)) continue;
                        if (seed[size_t(yy) * w + size_t(xx)]) {
                            touches[L] = 1;
                            break;
                        }
                    }
            }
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
    for (uint64_t i = 0; i < *n; ++i) {
        const uint32_t L = cc.labels.empty() ? 0 : cc.labels[i];
        if (L && grow[L]) {
            out[i] = 1;
            if (!base[i]) ++added;
        } else {
            out[i] = base[i] ? 1 : 0;
        }
    }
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
