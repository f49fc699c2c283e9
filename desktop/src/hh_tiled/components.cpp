#include "components.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "checked.hpp"

namespace hh_tiled {

namespace {

uint32_t find_root(std::vector<uint32_t>& parent, uint32_t x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

}  // namespace

CcLabels label_cc_boxes(std::span<const uint8_t> mask, uint64_t h, uint64_t w) {
    CcLabels out;
    if (h == 0 || w == 0) return out;
    const uint64_t n = h * w;
    out.labels.assign(static_cast<size_t>(n), 0);
    std::vector<uint32_t> parent;
    parent.reserve(static_cast<size_t>(std::max<uint64_t>(n / 64, 16)));
    parent.push_back(0);
    uint32_t* lab = out.labels.data();
    auto fresh = [&]() {
        const auto l = static_cast<uint32_t>(parent.size());
        parent.push_back(l);
        return l;
    };
    for (uint64_t y = 0; y < h; ++y) {
        const uint8_t* m = mask.data() + y * w;
        uint32_t* row = lab + y * w;
        const uint32_t* up = y ? row - w : nullptr;
        for (uint64_t x = 0; x < w; ++x) {
            if (!m[x]) continue;
            const uint32_t left = x ? row[x - 1] : 0;
            const uint32_t upper = up ? up[x] : 0;
            if (upper == 0) {
                row[x] = left ? left : fresh();
            } else if (left == 0) {
                row[x] = upper;
            } else if (left == upper) {
                row[x] = left;
            } else {
                uint32_t a = find_root(parent, left), b = find_root(parent, upper);
                if (a > b) std::swap(a, b);
                parent[b] = a;
                row[x] = a;
            }
        }
    }
    // Final labels in ascending order of provisional labels: the roots, in
    // raster order of their first pixel.
    std::vector<uint32_t> final_of(parent.size(), 0);
    uint32_t count = 0;
    for (uint32_t l = 1; l < parent.size(); ++l) {
        const uint32_t r = find_root(parent, l);
        if (r == l) final_of[l] = ++count;
    }
    for (uint32_t l = 1; l < parent.size(); ++l) final_of[l] = final_of[find_root(parent, l)];
    out.boxes.resize(count);
    for (uint32_t i = 0; i < count; ++i) out.boxes[i] = CcBox{h, 0, w, 0, i + 1, 0};
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, h, 16), [&](const tbb::blocked_range<uint64_t>& rows) {
        for (uint64_t y = rows.begin(); y < rows.end(); ++y) {
            uint32_t* row = lab + y * w;
            for (uint64_t x = 0; x < w; ++x)
                if (row[x]) row[x] = final_of[row[x]];
        }
    });
    // Boxes and areas run by run: a run of one label widens its box once.
    for (uint64_t y = 0; y < h; ++y) {
        const uint32_t* row = lab + y * w;
        for (uint64_t x = 0; x < w;) {
            const uint32_t f = row[x];
            if (!f) {
                ++x;
                continue;
            }
            const uint64_t start = x;
            while (x < w && row[x] == f) ++x;
            CcBox& b = out.boxes[f - 1];
            b.y0 = std::min(b.y0, y);
            b.y1 = std::max(b.y1, y + 1);
            b.x0 = std::min(b.x0, start);
            b.x1 = std::max(b.x1, x);
            b.area += uint32_t(x - start);
        }
    }
    return out;
}

StarTileBins build_star_tile_bins(std::span<const uint8_t> stars, uint64_t n_stars, uint32_t h, uint32_t w,
                                  std::span<const uint8_t> sky_mask, uint32_t tile_size) {
    StarTileBins bins;
    bins.tile_size = std::max<uint32_t>(tile_size, 16);
    const uint32_t side = bins.tile_size;
    if (h == 0 || w == 0) {
        bins.tile_offsets.assign(1, 0);
        return bins;
    }
    bins.tiles_x = (w + side - 1) / side;
    bins.tiles_y = (h + side - 1) / side;
    const size_t tiles = size_t(bins.tiles_x) * bins.tiles_y;
    std::vector<uint8_t> enabled(tiles, 1);
    const bool masked = sky_mask.size() >= size_t(h) * w;
    if (masked) {
        tbb::parallel_for(size_t(0), tiles, [&](size_t t) {
            const uint32_t tx = t % bins.tiles_x, ty = t / bins.tiles_x;
            const uint32_t x0 = tx * side, x1 = std::min(w, x0 + side);
            const uint32_t y0 = ty * side, y1 = std::min(h, y0 + side);
            uint8_t any = 0;
            for (uint32_t y = y0; y < y1 && !any; ++y)
                for (uint32_t x = x0; x < x1; ++x)
                    if (sky_mask[size_t(y) * w + x]) {
                        any = 1;
                        break;
                    }
            enabled[t] = any;
        });
    }
    struct Range {
        uint32_t c0, c1, r0, r1;
    };
    auto range_of = [&](uint64_t s) {
        float v[3];
        std::memcpy(v, stars.data() + s * 48, sizeof v);
        const double cx = v[0], cy = v[1], r = v[2];
        auto lo = [&](double c) { return sat_u64(std::floor(std::max(c - r, 0.0))) / side; };
        auto hi = [&](double c, uint32_t n) {
            const double e = std::min(std::ceil(c + r), double(n) - 1.0);
            return sat_u64(e) / side;
        };
        Range rg{};
        rg.c0 = uint32_t(std::min<uint64_t>(lo(cx), bins.tiles_x - 1));
        rg.c1 = uint32_t(std::min<uint64_t>(hi(cx, w), bins.tiles_x - 1));
        rg.r0 = uint32_t(std::min<uint64_t>(lo(cy), bins.tiles_y - 1));
        rg.r1 = uint32_t(std::min<uint64_t>(hi(cy, h), bins.tiles_y - 1));
        return rg;
    };
    const uint64_t n = std::min<uint64_t>(n_stars, stars.size() / 48);
    std::vector<uint32_t> counts(tiles + 1, 0);
    for (uint64_t s = 0; s < n; ++s) {
        const Range rg = range_of(s);
        for (uint32_t ty = rg.r0; ty <= rg.r1; ++ty)
            for (uint32_t tx = rg.c0; tx <= rg.c1; ++tx)
                if (enabled[size_t(ty) * bins.tiles_x + tx]) ++counts[size_t(ty) * bins.tiles_x + tx];
    }
    bins.tile_offsets.assign(tiles + 1, 0);
    for (size_t t = 0; t < tiles; ++t) bins.tile_offsets[t + 1] = bins.tile_offsets[t] + counts[t];
    bins.tile_star_ids.resize(bins.tile_offsets[tiles]);
    std::vector<uint32_t> fill(bins.tile_offsets.begin(), bins.tile_offsets.end() - 1);
    for (uint64_t s = 0; s < n; ++s) {
        const Range rg = range_of(s);
        for (uint32_t ty = rg.r0; ty <= rg.r1; ++ty)
            for (uint32_t tx = rg.c0; tx <= rg.c1; ++tx) {
                const size_t t = size_t(ty) * bins.tiles_x + tx;
                if (enabled[t]) bins.tile_star_ids[fill[t]++] = uint32_t(s);
            }
    }
    for (size_t t = 0; t < tiles; ++t)
        if (enabled[t] && bins.tile_offsets[t + 1] != bins.tile_offsets[t]) bins.active_tiles.push_back(uint32_t(t));
    return bins;
}

}  // namespace hh_tiled
