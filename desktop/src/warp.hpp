#pragma once
// Rendering an aligned layer: the layer picture resampled through the
// alignment's mesh into the reference's (document) pixel grid and written as
// a 16-bit RGBA TIFF, transparent where the layer does not reach.
//
// The layer rectangle is cut into cells of at most 12 document pixels; each
// cell's corners are carried through the mesh and the cell is drawn as two
// triangles, every covered output pixel taking the Catmull-Rom bicubic sample
// of the layer at the matching source position. Both threading strategies
// (the switch `tasks::qy_perf_host_v2`) give the same pixels.
#include "align.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace brevant::warp {

// A picture as 16-bit RGBA, four values per pixel, rows from the top.
struct Rgba16 {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint16_t> samples;
};

// Where the layer rectangle's document positions fall in the source picture.
struct SourceMap {
    align::Rect frame;  // the layer rectangle in document pixels
    const Rgba16* source = nullptr;
};

// One band of output rows [first_row, end_row) of an output `width` pixels
// wide; `pixels` holds exactly those rows.
struct Band {
    std::span<std::uint16_t> pixels;
    std::uint32_t first_row = 0, end_row = 0, width = 0;
};

// Decodes any picture by content (no size cap beyond checked arithmetic and
// the memory) and converts it to 16-bit RGBA: 8-bit values scaled by 257,
// floats clamped to [0, 1], grey repeated, a missing alpha opaque.
std::expected<Rgba16, std::string> read_rgba16(const std::filesystem::path& path);

// The mesh of a result object, or "The alignment came back without a warp.".
std::expected<align::Mesh, std::string> mesh_of(const Json& result);

// Draws one triangle, output vertices `out`, layer vertices `layer`, into the
// band's rows.
void fill(Band band, const std::array<align::Vec2, 3>& out, const std::array<align::Vec2, 3>& layer,
          const SourceMap& src);

// The whole render: reads `source`, rebuilds the mesh, draws Wo x Ho pixels
// and writes the TIFF to `destination` (through a temporary file beside it,
// so a failure leaves an existing file as it was).
std::expected<void, std::string> render(const std::filesystem::path& source, const Json& result, std::uint32_t wo,
                                        std::uint32_t ho, const std::filesystem::path& destination);

// The drawing alone, on a decoded source: Wo x Ho x 4 samples.
std::expected<std::vector<std::uint16_t>, std::string> draw(const Rgba16& source, const align::Mesh& mesh,
                                                            std::uint32_t wo, std::uint32_t ho);

}  // namespace brevant::warp
