#pragma once
// The solver's own TIFF decoder: the first image of a classic TIFF, strips or
// tiles, uncompressed, LZW, Deflate or PackBits, with or without horizontal
// differencing, 8/16/32-bit samples.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorvenna::tiff {

struct TiffImage {
    std::vector<float> luma;                        // width x height, row 0 = first stored row
    std::optional<std::vector<std::uint8_t>> rgb;   // width x height x 3, for 3+ samples per pixel
    std::size_t width = 0;
    std::size_t height = 0;
};

// Reads the whole file and decodes it; messages are prefixed with the path.
std::expected<TiffImage, std::string> read_file(const std::string& path);

// Decodes TIFF bytes; `name` prefixes the messages. The picture's cost is
// checked against `room` (image::check_picture_cost_within) before its
// planes are allocated.
std::expected<TiffImage, std::string> decode(std::span<const std::uint8_t> bytes,
                                             const std::string& name,
                                             std::optional<std::uint64_t> room = std::nullopt);

// ---- pieces shared with the colour pass and the tests ----

struct IfdEntry {
    std::uint64_t value_offset = 0;  // file offset of the entry's 4-byte value field
    std::uint32_t count = 0;
    std::uint16_t type = 0;
};
using IfdMap = std::map<std::uint16_t, IfdEntry>;

// The file's bytes with its byte order.
struct TiffBytes {
    std::span<const std::uint8_t> data;
    bool big_endian = false;
    std::uint16_t u16(std::size_t off) const;
    std::uint32_t u32(std::size_t off) const;
};

// Parses the header and the first IFD (message without the name).
std::expected<std::pair<TiffBytes, IfdMap>, std::string> read_first_ifd(
    std::span<const std::uint8_t> bytes);

std::vector<std::uint32_t> entry_values(const TiffBytes& f, const IfdEntry& e);
std::uint32_t tag_value(const TiffBytes& f, const IfdMap& ifd, std::uint16_t tag,
                        std::uint32_t fallback);
bool has_tag(const IfdMap& ifd, std::uint16_t tag);

// Decompression by Compression tag value; the result holds at least the
// expected byte count when the stream has that much, and the decompressors
// never produce much more than that.
std::expected<std::vector<std::uint8_t>, std::string> decompress(
    std::uint32_t compression, std::span<const std::uint8_t> in, std::size_t expected);
std::expected<std::vector<std::uint8_t>, std::string> decode_lzw(std::span<const std::uint8_t> in,
                                                                 std::size_t expected);
std::vector<std::uint8_t> decode_packbits(std::span<const std::uint8_t> in, std::size_t expected);
std::expected<std::vector<std::uint8_t>, std::string> decode_deflate(
    std::span<const std::uint8_t> in, std::size_t expected);

// Undoes horizontal differencing on every complete row of `data`.
std::expected<void, std::string> undo_predictor(std::span<std::uint8_t> data,
                                                std::uint32_t predictor, std::uint32_t bits,
                                                std::size_t spp, std::size_t row_pixels,
                                                bool big_endian);

// One sample at p in the file's byte order (32-bit float when is_float).
double read_sample(const std::uint8_t* p, std::uint32_t bits, bool is_float, bool big_endian);

}  // namespace sorvenna::tiff
