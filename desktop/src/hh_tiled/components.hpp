#pragma once
// Tile bins of stars for the tiled star renderer, and 4-connected components
// of byte masks with their bounding boxes.
#include <cstdint>
#include <span>
#include <vector>

namespace hh_tiled {

// One connected component: rows y0 .. y1 − 1, columns x0 .. x1 − 1 (end
// exclusive), its label (from 1) and its pixel count.
struct CcBox {
    uint64_t y0 = 0, y1 = 0, x0 = 0, x1 = 0;
    uint32_t label = 0;
    uint32_t area = 0;
};

struct CcLabels {
    std::vector<uint32_t> labels;  // h × w, 0 for background
    std::vector<CcBox> boxes;      // in label order
};

// One horizontal run of set pixels: row y, columns x0 .. x1 − 1, and the
// label of its component.
struct CcRun {
    uint64_t y = 0, x0 = 0, x1 = 0;
    uint32_t label = 0;
};

struct CcRuns {
    std::vector<CcRun> runs;  // raster order
    std::vector<CcBox> boxes; // in label order
};

// The 4-connected components of `mask` (h × w bytes, non-zero set) as runs,
// labelled 1..N in raster order of each component's first pixel, with their
// boxes: the labelling without a label image. Never fails.
CcRuns label_cc_runs(std::span<const uint8_t> mask, uint64_t h, uint64_t w);

// label_cc_runs with the h × w label image. Never fails; an empty image gives
// no boxes.
CcLabels label_cc_boxes(std::span<const uint8_t> mask, uint64_t h, uint64_t w);

struct StarTileBins {
    std::vector<uint32_t> tile_offsets;   // tiles + 1 prefix sums
    std::vector<uint32_t> tile_star_ids;  // star indices, tile by tile, ascending within a tile
    std::vector<uint32_t> active_tiles;   // enabled tiles that hold a star, ascending
    uint32_t tiles_x = 0, tiles_y = 0, tile_size = 0;
};

// Bins stars (48-byte records: cx, cy, r_cut as the first three f32) into
// square tiles of side max(tile_size, 16). With a sky mask (h × w bytes) a tile
// is enabled only when one of its bytes is non-zero. Never fails.
StarTileBins build_star_tile_bins(std::span<const uint8_t> stars, uint64_t n_stars, uint32_t h, uint32_t w,
                                  std::span<const uint8_t> sky_mask, uint32_t tile_size);

}  // namespace hh_tiled
