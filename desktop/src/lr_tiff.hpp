#pragma once
// Pictures handed back to Lightroom: the metadata of a source TIFF, 16-bit RGB
// TIFF files that carry it, the blend of the tools' results onto the source,
// the preview JPEGs of the Lightroom window, and the re-encoding of a TIFF the
// plate solver cannot read.
//
// RGB planes are three planes of 32-bit floats (R, G, B), each width × height
// values, rows from the top, values in [0, 1]. Sample buffers are 16-bit
// samples, three per pixel (R, G, B), rows from the top.
//
// Readers never fail: a missing, unreadable or foreign file gives an empty
// `TiffMeta`. Writers return a one-line error text and, on any failure, leave
// the target untouched and no temporary file behind.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevant::lr_tiff {

// One carried directory entry: the TIFF field type as stored (1 to 18), the tag
// number and the value bytes (count × element size), multi-byte numbers in
// little-endian order whatever the source's byte order.
struct RawTag {
    std::uint16_t field_type = 0;
    std::uint16_t tag = 0;
    std::vector<std::uint8_t> bytes;
    bool operator==(const RawTag&) const = default;
};

// The metadata carried from a source TIFF into the files written for
// Lightroom. Byte values are never empty (empty counts as absent); texts are
// the results of `sanitize_ascii_tag`.
struct TiffMeta {
    std::vector<RawTag> exif_tags;  // EXIF directory, ascending, without MakerNote and the Interop pointer
    std::vector<RawTag> gps_tags;   // GPS directory, ascending
    std::optional<std::vector<std::uint8_t>> icc_profile;
    std::optional<std::vector<std::uint8_t>> xmp;
    std::optional<std::vector<std::uint8_t>> photoshop_resources;
    std::optional<std::string> make, model, date_time, artist, copyright, description;
    std::optional<std::pair<std::uint16_t, std::vector<std::uint8_t>>> iptc;  // (field type, bytes)
    std::optional<std::pair<std::uint32_t, std::uint32_t>> x_resolution, y_resolution;
    std::optional<std::uint16_t> resolution_unit;

    // The embedded profile's name: its 'desc' text (ICC v2 'desc' or v4
    // 'mluc'), else a name found in its bytes ("ProPhoto RGB", "Adobe RGB
    // (1998)", "Display P3", "sRGB"), else "Embedded ICC ({} B)";
    // "Uncalibrated RGB" without a profile.
    std::string icc_profile_name() const;
};

// ---- reading ------------------------------------------------------------------------------------

// The first image directory of a TIFF (classic or BigTIFF, either byte order)
// with its EXIF and GPS sub-directories. Values past the end of the file and
// counts whose byte size overflows are unreadable.
class Decoder {
public:
    struct Entry {
        std::uint16_t tag = 0;
        std::uint16_t type = 0;
        std::uint64_t count = 0;
        std::array<std::uint8_t, 8> field{};  // the value field as stored (4 bytes classic, 8 BigTIFF)
    };
    static std::optional<Decoder> open(const std::filesystem::path& path);
    // The first directory's entries, ascending by tag.
    const std::vector<Entry>& entries() const { return first_; }
    const Entry* find(std::uint16_t tag) const;
    // The entries of the directory at a file offset, ascending; none when unreadable.
    std::optional<std::vector<Entry>> read_directory(std::uint64_t offset) const;
    // An entry's value bytes in little-endian element order; none when they
    // cannot be read or the type has no element size.
    std::optional<std::vector<std::uint8_t>> value(const Entry& e) const;
    // A single unsigned value of one of the given types.
    std::optional<std::uint64_t> single_unsigned(const Entry& e, std::initializer_list<std::uint16_t> types) const;

private:
    std::vector<std::uint8_t> read_at(std::uint64_t offset, std::uint64_t n) const;
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
    bool big_endian_ = false;
    bool big_tiff_ = false;
    std::vector<Entry> first_;
};

// The byte size of one element of a TIFF field type; 0 for unknown types
// (14, 15 and beyond 18).
std::uint64_t element_size(std::uint16_t field_type);

TiffMeta read_tiff_meta(const std::filesystem::path& path);
std::optional<std::pair<std::uint16_t, std::vector<std::uint8_t>>> read_buf_tag(const Decoder& d, std::uint16_t tag);
std::optional<std::string> read_ascii_tag(const Decoder& d, std::uint16_t tag);
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_rational_tag(const Decoder& d, std::uint16_t tag);
std::vector<RawTag> read_sub_ifd_tags(const Decoder& d, std::uint64_t offset, std::span<const std::uint16_t> skip);

// Any text (UTF-8; bad sequences count as U+FFFD) as the ASCII of a TIFF text
// tag: tab, line feed and carriage return kept, typographic signs spelled out,
// other characters "?", trimmed; none when nothing is left.
std::optional<std::string> sanitize_ascii_tag(std::string_view text);

// ---- writing ------------------------------------------------------------------------------------

struct WriteResult {
    std::uint64_t bytes = 0;  // the file's size (0 when it could not be read)
    bool bigtiff = false;
};

// Writes a 16-bit RGB TIFF with the source's metadata and a Software label
// through a temporary file beside the target and one rename. Selector: 0
// none, 1 LZW, 2 Deflate level 1, 3 Deflate level 9 (1 to 3 with the
// horizontal predictor). A classic file that would pass 4 GB is retried with
// Deflate level 9 and then, when `bigtiff_allowed`, written as BigTIFF.
// The target is job::output_target's: a link is written through to the file
// at its end and stays a link; a folder, FIFO, device or socket is refused.
std::expected<WriteResult, std::string> write_rgb16_tiff_with_compression(const std::filesystem::path& target,
                                                                         std::span<const std::uint16_t> samples,
                                                                         std::uint32_t width, std::uint32_t height,
                                                                         const TiffMeta& meta,
                                                                         std::string_view software,
                                                                         std::uint8_t selector, bool bigtiff_allowed);

// True for the error texts of a classic file that does not fit 32-bit offsets.
bool is_classic_tiff_overflow_err(std::string_view error);

// Rewrites an existing picture in place as a 16-bit RGB TIFF with `meta`.
std::expected<void, std::string> stamp_tiff_metadata(const std::filesystem::path& path, const TiffMeta& meta,
                                                     std::string_view software);

// The warning shown when a saved TIFF passes a Lightroom Classic import limit.
std::optional<std::string> lightroom_import_warning(std::uint32_t width, std::uint32_t height, std::uint64_t bytes);

// Float planes to the writer's samples: round(clamp(v, 0, 1) × 65535), NaN as 0.
std::vector<std::uint16_t> planes_to_interleaved_u16(std::span<const std::vector<float>> planes, std::size_t width,
                                                     std::size_t height);

// ---- planes, blends and previews -------------------------------------------------------------------

struct Planes {
    std::vector<std::vector<float>> rgb;  // three planes
    std::size_t width = 0;
    std::size_t height = 0;
};

struct RoundStars {
    std::filesystem::path starless, stars;
    double strength = 0;
};
struct ReduceNoise {
    std::filesystem::path denoised;
    double strength = 0;
};
struct Overlay {
    std::filesystem::path rgba;  // normally a PNG
    double opacity_percent = 0;
};

struct Blended {
    Planes planes;
    TiffMeta meta;  // the source's
};

struct Combined {
    std::uint64_t bytes = 0;
    std::uint32_t width = 0, height = 0;
    bool bigtiff = false;
};

std::expected<Planes, std::string> read_rgb_f32_planes(const std::filesystem::path& path);
std::expected<Blended, std::string> blend_loomstead_planes(const std::filesystem::path& source,
                                                           const std::optional<RoundStars>& round,
                                                           const std::optional<ReduceNoise>& noise);
std::expected<Combined, std::string> combine_loomstead_tiff16_master(
    const std::filesystem::path& source, const std::optional<RoundStars>& round,
    const std::optional<ReduceNoise>& noise, const std::optional<Overlay>& overlay, double master_opacity,
    const std::filesystem::path& out, std::string_view software, bool bigtiff_allowed);

// A box-averaged preview whose longer side is at most `long_side`, converted
// from the named working space to sRGB, as a baseline 4:4:4 JFIF JPEG of
// quality 90 (no EXIF, no ICC), written through "<out>.tmp-jpg" and a rename.
std::expected<void, std::string> write_preview_jpg_with_profile(const Planes& planes, std::uint32_t long_side,
                                                                std::string_view profile_name,
                                                                const std::filesystem::path& out);

// Re-encodes a TIFF (any layout libtiff decodes) as an uncompressed 16-bit RGB
// TIFF with the source's metadata and its Make as Software. Used once by a
// plate-solver run whose picture uses a compression the solver cannot read.
std::expected<void, std::string> transcode_sorvenna_compatible_tiff(const std::filesystem::path& source,
                                                                    const std::filesystem::path& target);
}  // namespace brevant::lr_tiff
