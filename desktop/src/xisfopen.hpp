#pragma once
// The reader of monolithic XISF pictures (XML header and pixel data in one
// file): the header and the Image element's layout, the data block with its
// compression (zlib, LZ4, Zstandard, sub-blocks, byte shuffling), and the
// conversion of the samples into float planes in 0..1.
//
// Every refusal is one finished sentence for the user that begins "That XISF
// file". Every size taken from the file is checked without wrap-around before
// anything is allocated, and decompression never writes more than the
// announced size.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.hpp"

namespace pugi {
class xml_node;
}

namespace brevant::xisfopen {

// Decoded block bytes; new elements are left uninitialised, since every
// decoder writes its buffer whole.
using Bytes = std::vector<std::uint8_t, platform::UninitAllocator<std::uint8_t>>;

// The sample format of an XISF picture (sizes 1, 2, 4, 8, 4, 8 bytes).
enum class Kind { UInt8, UInt16, UInt32, UInt64, Float32, Float64 };

std::size_t kind_size(Kind k);
// The kind named exactly by the text; else "That XISF file holds {} values,
// which Loomstead can't read."
std::expected<Kind, std::string> kind_parse(std::string_view name);
// The sample at `p` as a double (bytes reversed first when big_endian).
double kind_value(Kind k, const std::uint8_t* p, bool big_endian);

struct Layout {
    std::size_t width = 0, height = 0, channels = 0;  // from geometry, each at least 1
    std::size_t colour_planes = 1;                    // 1 for Gray, 3 for RGB
    std::optional<std::pair<double, double>> bounds;  // normalisation range (low, high)
    double offset = 0.0;                              // subtracted before normalisation
    bool normal_storage = false;                      // pixelStorage "Normal": samples of a pixel side by side
    bool big_endian = false;
    Kind kind = Kind::UInt8;
};

struct Image {
    std::vector<std::vector<float>> planes;  // colour_planes planes of width x height, file row order
    std::size_t width = 0, height = 0;
    std::optional<std::string> bayer;
    std::size_t bayer_x_offset = 0, bayer_y_offset = 0;
};

// Reads the open file (positioned at its start, its signature already seen).
std::expected<Image, std::string> read(int fd);
// The picture's width and height as the header of the open file (at its
// start) declares them, once the header is sound and the data block it names
// lies within the file; nothing is decoded.
std::expected<std::pair<std::size_t, std::size_t>, std::string> declared_size(int fd);

std::expected<Layout, std::string> layout(const pugi::xml_node& image);

struct Pattern {
    std::optional<std::string> bayer;
    std::size_t x_offset = 0, y_offset = 0;
};
// The CFA pattern from FITSKeyword and ColorFilterArray children; never fails.
Pattern pattern(const pugi::xml_node& image);

// A byte buffer reserved for n bytes, or "That XISF file is too large to open
// in this computer's memory." (a reservation beyond physical memory fails).
std::expected<Bytes, std::string> reserve(std::uint64_t n);

// Undoes block compression and shuffling; E is the expected decoded size.
std::expected<Bytes, std::string> decode(std::vector<std::uint8_t> attachment,
                                         std::optional<std::string_view> compression,
                                         std::optional<std::string_view> subblocks,
                                         std::uint64_t expected);
// One block of `codec` ("zlib", "lz4", "lz4hc", "zstd") into exactly U bytes.
std::expected<Bytes, std::string> inflate(std::string_view codec,
                                          std::span<const std::uint8_t> block,
                                          std::uint64_t uncompressed);
Bytes unshuffle(std::span<const std::uint8_t> bytes, std::size_t item_size);
// The converted planes; `bytes` holds at least E bytes.
std::vector<std::vector<float>> to_planes(std::span<const std::uint8_t> bytes, const Layout& layout);

}  // namespace brevant::xisfopen
