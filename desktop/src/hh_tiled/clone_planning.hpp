#pragma once
// Planning of clone patches for small isolated regions of a colour image.
#include <cstdint>
#include <span>
#include <vector>

#include "components.hpp"

namespace hh_tiled {

// One component's plan: a clone from (x + dx, y + dy), or no clone; `failed`
// marks a component for which no candidate offset kept it inside the image.
struct CompAction {
    bool clone = false;
    int16_t dy = 0, dx = 0;
    bool failed = false;
};

struct ClonePlan {
    std::vector<int16_t> offsets;  // h × w pairs (dy, dx); 32767 where nothing is cloned
    uint64_t nclone = 0, nsmooth = 0, nfail = 0;
};

// Plans every 4-connected component of `region`: components with an fg pixel,
// more than 700 pixels or wider than 58 are never cloned; the others search
// six circles of 24 directions for a source whose colour mean is close and
// that holds no forbidden pixel. bj: h × w × 3 f32 interleaved; masks h × w.
ClonePlan plan_isolated_clones_cpu(std::span<const float> bj, std::span<const uint8_t> region,
                                   std::span<const uint8_t> forbid, std::span<const uint8_t> fg, uint64_t h,
                                   uint64_t w);

}  // namespace hh_tiled
