#pragma once
// Multi-star photometry on kernel patches (see star_kernels.hpp): the tiled
// normal equations of a least-squares fit of star amplitudes, and the filter
// that drops candidates lying in the smeared image of a brighter star.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace hh_tiled {

// The joined systems of all tiles, in tile order. Rows and columns are
// tile-local star indices (positions in the tile's selection list); each
// tile lists its diagonal triplets first, then both halves of every
// overlapping pair. atb holds R, G, B per selected star.
struct TileAssemblyBatch {
    std::vector<int32_t> tile_nnz;
    std::vector<int32_t> rows, cols;
    std::vector<double> vals;
    std::vector<double> atb;
};

// Strip: image rows strip_y0 .. strip_y0 + strip_h − 1, width w; d holds RGB
// interleaved f32, wmask one byte per pixel (non-zero = use). Tile boxes are
// four i32 (x0, y0, x1, y1, end exclusive); tile t selects
// tile_sels[tile_sel_starts[t] .. tile_sel_starts[t + 1]).
std::expected<TileAssemblyBatch, std::string> phot_assemble_tiles(
    int64_t strip_y0, uint64_t strip_h, uint64_t w, std::span<const float> d, std::span<const uint8_t> wmask,
    std::span<const float> kp_buf, std::span<const int32_t> kp_meta, std::span<const int32_t> tile_boxes,
    std::span<const int32_t> tile_sel_starts, std::span<const int32_t> tile_sels);

// One byte per candidate: 1 kept, 0 crowded by a brighter star near its
// trail. omega: n_part × ndof trail weights; cand_j: 2 × ndof per candidate.
std::expected<std::vector<uint8_t>, std::string> geom_filter_crowded(
    std::span<const double> omega, uint64_t n_part, uint64_t ndof, std::span<const double> cand_x,
    std::span<const double> cand_y, std::span<const double> cand_m, std::span<const double> cand_j,
    std::span<const double> bright_x, std::span<const double> bright_y, std::span<const double> bright_m, double iso,
    double dm_allow, double srch, int32_t r_val);

}  // namespace hh_tiled
