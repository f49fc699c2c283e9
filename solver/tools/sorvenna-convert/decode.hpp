#pragma once
// The converter's codecs -- its decoders and its JPEG encoder. The decoders: JPEG, PNG, TIFF (every layout libtiff reads) and
// camera raw (LibRaw), all from the file's bytes in memory. Each checks the
// size the picture declares against what a picture may cost
// (sorvenna::image::check_picture_cost_within) before it allocates for the pixels,
// and a stream that ends before its last row is an error, never a picture
// padded out with grey.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorvenna_convert {

// Pixels, interleaved, 8 or 16 bits a sample, 1 or 3 samples a pixel.
struct Picture {
    std::uint32_t width = 0, height = 0, channels = 0, bits = 8;
    std::vector<std::uint8_t> data;  // 16-bit samples in native byte order
};

// What every failure of the converter throws: one line of text.
struct Failure {
    std::string text;
};

// The bytes a decoded picture may take a pixel beyond its samples: 0 when it
// is only reduced or re-encoded, and the solver's own cost of the picture
// when the solver is to read the written TIFF whole.
struct Budget {
    std::uint64_t extra_per_pixel = 0;
    // The memory to check against; none: what this process can be given.
    std::optional<std::uint64_t> room;
};

// Decodes a picture by its content. `raw_named` says the file's name carries
// a camera-raw extension, which sends TIFF-based raw files to LibRaw first.
// Throws Failure.
Picture decode(std::span<const std::uint8_t> bytes, bool raw_named, Budget budget);

// The pixel size of the picture as decode would deliver it, from its
// header alone (nothing is decoded). Throws Failure.
std::pair<std::uint32_t, std::uint32_t> probe_size(std::span<const std::uint8_t> bytes, bool raw_named);

// The picture (8 bits a sample) as a baseline JPEG of quality 1..100.
// Throws Failure.
std::vector<std::uint8_t> encode_jpeg(const Picture& pic, int quality);

// True for the camera-raw extensions (compared in lower case) of a path.
bool raw_name(const std::string& path);

}  // namespace sorvenna_convert
