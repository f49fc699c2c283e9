#pragma once
// Tiled inference: a network with a fixed square input runs over a whole frame
// in overlapping tiles whose outputs are blended back with raised-cosine
// weights, band by band into the output planes. A model that computes on the
// host's cores runs alone: between two runs the pool cuts the next batch and
// blends the last one. Beside a model on a device of its own, a tile assembler
// thread cuts and a tile accumulator thread blends while it runs. Only one band
// of tile rows is held in accumulation memory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "fdml/hybrid.hpp"
#include "fdml/runtime.hpp"
#include "output.hpp"

namespace quillan::fdml::tiling {

// A map at block resolution (nx x ny cells of block x block pixels).
using BlockMap = hybrid::BlockMap;

// One input channel of the frame.
struct ChannelSource {
    enum class Kind : std::uint32_t { Plane = 0, TransformedPlane = 1, Constant = 2, Map = 3 };
    Kind kind = Kind::Constant;
    std::span<const float> plane;             // Plane, TransformedPlane
    std::function<float(float)> transform;    // TransformedPlane
    float constant = 0.0f;                    // Constant
    const BlockMap* map = nullptr;           // Map

    static ChannelSource of_plane(std::span<const float> plane);
    static ChannelSource of_transformed(std::span<const float> plane,
                                        std::function<float(float)> transform);
    static ChannelSource of_constant(float value);
    static ChannelSource of_map(const BlockMap& map);

    // The value a tile reads at pixel (x, y): transforms applied, a non-finite
    // plane value under a transform counts as 0, a non-finite result as 0.
    float input_at(std::size_t x, std::size_t y, std::size_t width) const;
    // The raw value for an uncovered pixel: the stored plane value (no
    // transform, no finiteness test), the constant, or the map value.
    float raw_at(std::size_t x, std::size_t y, std::size_t width) const;
};

// Optional operation on one tile's input block (C_in x tile x tile values).
using TileHook = std::function<void(std::span<float> block, std::size_t tile)>;

struct TileFrame {
    std::vector<ChannelSource> sources;  // one per model input channel
    std::size_t width = 0;
    std::size_t height = 0;
    TileHook tile_hook;                  // may be empty
    // Told (on the tiling's accumulating thread) each time output rows [y0, y1) are final: every row
    // once, top to bottom. May be empty.
    std::function<void(std::size_t y0, std::size_t y1)> rows_final;
};

// One per output channel: with pass_through set, the channel takes its
// source's value wherever no run tile covered a pixel; other channels get 0.
struct PassRule {
    bool pass_through = false;
    std::size_t source = 0;
};

struct TileOutputSpec {
    std::vector<PassRule> rules;
    std::size_t out_channels = 0;
    std::function<double(double)> transform;  // applied to blended values; may be empty
};

// Decides once per tile (top-left origin, may be negative) whether it runs.
class TileSelector {
public:
    virtual ~TileSelector() = default;
    virtual bool wants_tile(std::int64_t x0, std::int64_t y0, std::size_t tile) const = 0;
};

// Runs every tile.
class AllTiles final : public TileSelector {
public:
    bool wants_tile(std::int64_t, std::int64_t, std::size_t) const override { return true; }
};

// Runs a tile when grid_max_in_box of a coarse map over the tile's box is at
// least the threshold.
class MapSelector final : public TileSelector {
public:
    MapSelector(const BlockMap& map, float threshold) : map_(map), threshold_(threshold) {}
    bool wants_tile(std::int64_t x0, std::int64_t y0, std::size_t tile) const override;

private:
    const BlockMap& map_;
    float threshold_;
};

// Statistics of one tiled run (the run report's "tiling" entries).
using TilingStats = output::TilingStats;

// (tiles done in this run, tiles to run in this run); called from the model loop.
using ProgressFn = std::function<void(std::size_t done, std::size_t total)>;

// Blend window of a tile: 1 except the first and last ov entries, which rise
// as 0.5 - 0.5 cos((j + 0.5) pi / ov).
std::vector<double> tile_window(std::size_t tile, std::size_t ov);

// Tile origins of an axis: -ov, -ov + stride, ... while below the length.
std::vector<std::int64_t> tile_origins(std::size_t tile, std::size_t ov, std::size_t length);

// Per pixel of an axis, the sum of the window over every tile covering it.
std::vector<double> axis_weight_sum(std::size_t tile, std::size_t ov, std::size_t length);

// Per pixel of an axis, 1 where exactly one tile covers it and its window there is 1.
std::vector<std::uint8_t> lone_positions(std::size_t tile, std::size_t ov, std::size_t length);

// Mirrors i into [0, n - 1] without repeating the edge pixel; 0 when n <= 1.
std::size_t reflect(std::int64_t i, std::size_t n);

// Runs the model over the frame and fills out (out_channels planes of
// width x height, channel-major). The model must have as many input channels
// as the frame has sources and as many outputs as the spec.
std::expected<TilingStats, std::string>
run_tiled(const TileFrame& frame, std::size_t tile, std::size_t overlap, const TileOutputSpec& spec,
          runtime::TileModel& model, const TileSelector& selector, std::span<float> out,
          const ProgressFn& progress);

// The same with one output plane of width x height per output channel, each
// in storage of its own.
std::expected<TilingStats, std::string>
run_tiled(const TileFrame& frame, std::size_t tile, std::size_t overlap, const TileOutputSpec& spec,
          runtime::TileModel& model, const TileSelector& selector,
          std::span<const std::span<float>> out_planes, const ProgressFn& progress);

// Box maximum of a coarse map over the pixel box [x0, x1) x [y0, y1), ignoring
// NaN; minus infinity when the box touches no cell.
float grid_max_in_box(const BlockMap& map, std::int64_t x0, std::int64_t x1, std::int64_t y0,
                      std::int64_t y1);

// Sky flags of a mask plane: 1 where the value is > 0.5, else 0 (NaN gives 0).
std::vector<std::uint8_t> sky_flags_from_plane(std::span<const float> plane);

// A peak candidate: x, y, peak height above the local level, flux, FWHM, ellipticity.
using PeakCandidate = std::array<float, 6>;

// Orders candidates by peak height, highest first, in the IEEE total order.
void sort_peak_candidates(std::vector<PeakCandidate>& peaks);

}  // namespace quillan::fdml::tiling
