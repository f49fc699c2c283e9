#include "components.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "checked.hpp"

namespace hh_tiled {

namespace {

constexpr uint64_t kLowBytes = 0x0101010101010101ull, kHighBits = 0x8080808080808080ull;

// True when one of the word's eight bytes is zero.
inline bool has_zero_byte(uint64_t v) { return ((v - kLowBytes) & ~v & kHighBits) != 0; }

// First column at or after x whose byte is set (set = true) or zero (set =
// false), w when none: eight bytes at a time over long stretches.
inline uint64_t next_edge(const uint8_t* row, uint64_t x, uint64_t w, bool set) {
    while (x < w && (row[x] != 0) != set && (x & 7)) ++x;
    for (; x + 8 <= w; x += 8) {
        uint64_t v;
        std::memcpy(&v, row + x, sizeof v);
        if (set ? v != 0 : has_zero_byte(v)) break;
    }
    while (x < w && (row[x] != 0) != set) ++x;
    return x;
}

// The runs of rows y0 .. y1 − 1, joined with each other (not with the row
// above y0): parent indices are local to the band, each pointing at its
// band root, the band's first run of the component.
struct Band {
    std::vector<CcRun> runs;
    std::vector<uint64_t> parent;
    uint64_t first_row_end = 0;  // runs of row y0: 0 .. first_row_end − 1
};

uint64_t find_root(std::vector<uint64_t>& parent, uint64_t x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

// Joins a and b so that the smaller root wins.
void join(std::vector<uint64_t>& parent, uint64_t a, uint64_t b) {
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a == b) return;
    if (a > b) std::swap(a, b);
    parent[b] = a;
}

// Joins each run of `row` with the runs of `above` whose columns overlap it
// (both ranges of indices into `runs`, each in column order).
template <class Join>
void join_rows(const CcRun* runs, uint64_t above0, uint64_t above1, uint64_t row0, uint64_t row1, Join&& j) {
    uint64_t q = above0;
    for (uint64_t r = row0; r < row1; ++r) {
        while (q < above1 && runs[q].x1 <= runs[r].x0) ++q;
        for (uint64_t k = q; k < above1 && runs[k].x0 < runs[r].x1; ++k) j(k, r);
    }
}

void label_band(std::span<const uint8_t> mask, uint64_t w, uint64_t y0, uint64_t y1, Band& band) {
    std::vector<CcRun>& runs = band.runs;
    uint64_t above = 0;
    for (uint64_t y = y0; y < y1; ++y) {
        const uint8_t* row = mask.data() + y * w;
        const uint64_t first = runs.size();
        for (uint64_t x = next_edge(row, 0, w, true); x < w;) {
            const uint64_t end = next_edge(row, x, w, false);
            runs.push_back(CcRun{y, x, end, 0});
            band.parent.push_back(band.parent.size());
            x = next_edge(row, end, w, true);
        }
        if (y == y0) band.first_row_end = runs.size();
        else join_rows(runs.data(), above, first, first, runs.size(), [&](uint64_t a, uint64_t b) { join(band.parent, a, b); });
        above = first;
    }
    for (uint64_t r = 0; r < band.parent.size(); ++r) band.parent[r] = find_root(band.parent, r);
}

}  // namespace

CcRuns label_cc_runs(std::span<const uint8_t> mask, uint64_t h, uint64_t w) {
    CcRuns out;
    if (h == 0 || w == 0) return out;
    // Bands of rows are labelled side by side; their seams are then joined in
    // order, the smaller root winning every join, so that a component's root
    // is its first run in raster order whatever the bands.
    const uint64_t bands = std::clamp<uint64_t>(h * w >> 18, 1, std::min<uint64_t>(h, 256));
    std::vector<Band> band(bands);
    auto band_rows = [&](uint64_t b) { return std::pair<uint64_t, uint64_t>{b * h / bands, (b + 1) * h / bands}; };
    tbb::parallel_for(uint64_t(0), bands, [&](uint64_t b) {
        const auto [y0, y1] = band_rows(b);
        label_band(mask, w, y0, y1, band[b]);
    });
    std::vector<uint64_t> offset(bands + 1, 0);
    for (uint64_t b = 0; b < bands; ++b) offset[b + 1] = offset[b] + band[b].runs.size();
    std::vector<CcRun>& runs = out.runs;
    runs.resize(offset[bands]);
    std::vector<uint64_t> parent(offset[bands]);
    tbb::parallel_for(uint64_t(0), bands, [&](uint64_t b) {
        std::copy(band[b].runs.begin(), band[b].runs.end(), runs.begin() + offset[b]);
        for (uint64_t r = 0; r < band[b].parent.size(); ++r) parent[offset[b] + r] = offset[b] + band[b].parent[r];
        std::vector<CcRun>().swap(band[b].runs);
    });
    // The seams, in order: each band's first row joined with the runs of the
    // row above it, the previous band's last (when that row has runs).
    for (uint64_t b = 1; b < bands; ++b) {
        if (band[b - 1].parent.empty()) continue;
        const uint64_t above1 = offset[b];
        uint64_t above0 = above1;
        const uint64_t last_row = runs[above1 - 1].y;
        if (last_row + 1 != band_rows(b).first) continue;
        while (above0 > offset[b - 1] && runs[above0 - 1].y == last_row) --above0;
        join_rows(runs.data(), above0, above1, offset[b], offset[b] + band[b].first_row_end,
                  [&](uint64_t a, uint64_t r) { join(parent, a, r); });
    }
    // Each run's root, found side by side (parents are only read now). Labels go in order of the roots,
    // which is raster order of first pixels: each band numbers its own roots after those of the bands
    // before it.
    std::vector<uint64_t> root_of(runs.size());
    std::vector<uint64_t> roots_before(bands + 1, 0);
    tbb::parallel_for(uint64_t(0), bands, [&](uint64_t b) {
        uint64_t roots = 0;
        for (uint64_t r = offset[b]; r < offset[b + 1]; ++r) {
            uint64_t x = parent[r];
            while (parent[x] != x) x = parent[x];
            root_of[r] = x;
            roots += x == r;
        }
        roots_before[b + 1] = roots;
    });
    for (uint64_t b = 0; b < bands; ++b) roots_before[b + 1] += roots_before[b];
    out.boxes.resize(roots_before[bands]);
    const auto grow = [](CcBox& box, const CcRun& run) {
        box.y1 = std::max(box.y1, run.y + 1);
        box.x0 = std::min(box.x0, run.x0);
        box.x1 = std::max(box.x1, run.x1);
        box.area += uint32_t(run.x1 - run.x0);
    };
    // Then each band labels its runs and grows the boxes of the components rooted in it, so that no two
    // bands write one box; the runs of components rooted in an earlier band are set aside and added
    // after, band by band.
    std::vector<std::vector<uint64_t>> foreign(bands);
    tbb::parallel_for(uint64_t(0), bands, [&](uint64_t b) {
        auto label = static_cast<uint32_t>(roots_before[b]);
        for (uint64_t r = offset[b]; r < offset[b + 1]; ++r) {
            const uint64_t root = root_of[r];
            CcRun& run = runs[r];
            if (root < offset[b]) {
                foreign[b].push_back(r);
                continue;
            }
            if (root == r) {
                run.label = ++label;
                out.boxes[label - 1] = CcBox{run.y, run.y + 1, run.x0, run.x1, label, 0};
            } else {
                run.label = runs[root].label;
            }
            grow(out.boxes[run.label - 1], run);
        }
    });
    for (const std::vector<uint64_t>& aside : foreign)
        for (const uint64_t r : aside) {
            CcRun& run = runs[r];
            run.label = runs[root_of[r]].label;
            grow(out.boxes[run.label - 1], run);
        }
    return out;
}

CcLabels label_cc_boxes(std::span<const uint8_t> mask, uint64_t h, uint64_t w) {
    CcLabels out;
    if (h == 0 || w == 0) return out;
    CcRuns cc = label_cc_runs(mask, h, w);
    out.labels.assign(static_cast<size_t>(h * w), 0);
    uint32_t* lab = out.labels.data();
    tbb::parallel_for(tbb::blocked_range<size_t>(0, cc.runs.size(), 4096), [&](const tbb::blocked_range<size_t>& rr) {
        for (size_t r = rr.begin(); r < rr.end(); ++r) {
            const CcRun& run = cc.runs[r];
            std::fill(lab + run.y * w + run.x0, lab + run.y * w + run.x1, run.label);
        }
    });
    out.boxes = std::move(cc.boxes);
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
