#pragma once
// The picture codecs of brevant (libtiff, libpng, libjpeg-turbo): decoding a
// picture whose format is recognised from its content, reading a picture's
// size from its header only, converting to 8-bit RGB or RGBA, writing 8-bit RGB
// TIFF and RGBA PNG files, and Lanczos-3 resampling of RGBA rasters.
//
// Decoded samples keep the picture's own type and layout: 8-bit or 16-bit
// unsigned integers or 32-bit floats, one to four interleaved channels (grey,
// grey with alpha, RGB, RGBA), rows from the top with nothing between rows or
// pixels, each sample little-endian. Every size taken from a file is checked
// with overflow-safe arithmetic before anything is allocated; decoding refuses
// pictures whose samples would need more than `kMaxDecodeBytes`, or of more
// than `kMaxPicturePixels` pixels.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// libtiff's handle (TIFF in tiffio.h), declared where libtiff declares it.
struct tiff;

namespace brevant::codecs {

inline constexpr std::uint64_t kMaxDecodeBytes = 4'294'967'296ull;  // 4 GiB
// The most pixels a picture may declare, as in the solver: a larger one is
// refused from its header, before any decoding.
inline constexpr std::uint64_t kMaxPicturePixels = 1'000'000'000ull;
// No limit beyond what overflow-checked sizes and the memory allow.
inline constexpr std::uint64_t kNoDecodeLimit = ~0ull;

enum class Format { Unknown, Tiff, Png, Jpeg };
enum class Sample { U8, U16, F32 };

// The format from the first bytes; Unknown when none of the three.
Format sniff(std::span<const std::uint8_t> head);
// The format from a file name's extension (".tif", ".tiff", ".png", ".jpg",
// ".jpeg", any letter case); Unknown otherwise.
Format from_extension(const std::filesystem::path& p);

struct PictureInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
    Sample sample = Sample::U8;
    std::uint64_t row_bytes() const;
};

struct Picture {
    PictureInfo info;
    std::vector<std::uint8_t> samples;  // height rows of info.row_bytes()
};

// Receives the decoded rows in order, a band of whole rows at a time.
using RowSink = std::function<void(std::span<const std::uint8_t> rows)>;
// Called once with the picture's layout before any row; returning false stops
// the decode with an error.
using InfoSink = std::function<bool(const PictureInfo&)>;

// A TIFF whose strips (or tiles), as they lie in the file, could not hold the
// picture its header declares (a file cut short, or a forged size) is refused
// with "impossible geometry: ..." before anything is allocated; the row
// decoder checks it itself, this serves readers of other layouts.
std::expected<void, std::string> tiff_holds_its_picture(const std::filesystem::path& path);

// The most memory the whole-picture work on one picture (its decoded samples
// and the copies made of them) may take at once.
inline constexpr std::uint64_t kPictureWorkBytes = 3ull << 30;
// The refusal of work on a width x height picture that needs `bytes` of
// memory at once: past kPictureWorkBytes, or past what the address space this
// process may use (ulimit -v) has left: "{path}: too large to open ({w} x {h}):
// the work needs {:.1f} GB of memory at once, more than {the limit}"; nothing
// when it fits. Asked before anything is decoded.
std::optional<std::string> work_memory_refusal(const std::filesystem::path& path, std::uint32_t width,
                                               std::uint32_t height, std::uint64_t bytes);

// The one answer to a picture whose decoding ran out of memory.
std::string too_large_to_open(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height);

// Decodes the file (format from its content, else from its extension) and
// hands its rows to `rows` without holding the whole picture in memory where
// the format allows it.
std::expected<PictureInfo, std::string> decode_rows(const std::filesystem::path& path, const InfoSink& info,
                                                    const RowSink& rows, std::uint64_t limit = kMaxDecodeBytes);

// Decodes the whole file, or bytes in memory (format from the content).
std::expected<Picture, std::string> decode_file(const std::filesystem::path& path);
std::expected<Picture, std::string> decode_bytes(std::span<const std::uint8_t> bytes);
// Decodes bytes as PNG only.
std::expected<Picture, std::string> decode_png(std::span<const std::uint8_t> bytes);

// Width and height of a PNG or JPEG picture in memory (format by content)
// from its header only.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> size_of_bytes(
    std::span<const std::uint8_t> bytes);

// Width and height from the header only. `by_extension`: the format is taken
// from the file name (as the cache's hints do), otherwise from the content.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> read_size(const std::filesystem::path& path,
                                                                              bool by_extension);

// 8-bit RGB (alpha dropped, grey repeated, 16-bit scaled by 1/257 rounded,
// floats clamped to 0..1 and scaled by 255).
std::vector<std::uint8_t> to_rgb8(const Picture& p);
// 8-bit RGBA, not premultiplied (no alpha: 255).
std::vector<std::uint8_t> to_rgba8(const Picture& p);

// Writes an uncompressed 8-bit RGB TIFF.
std::expected<void, std::string> write_rgb8_tiff(const std::filesystem::path& path, std::uint32_t width,
                                                 std::uint32_t height, std::span<const std::uint8_t> rgb);
// Writes an uncompressed RGB TIFF of 8 or 16 bits per sample (16-bit samples
// in host order, as libtiff takes them) from interleaved rows; `tags` may set
// further tags on the open file before the pixels are written.
std::expected<void, std::string> write_rgb_tiff(const std::filesystem::path& path, std::uint32_t width,
                                                std::uint32_t height, int bits, std::span<const std::uint8_t> rgb,
                                                const std::function<void(::tiff*)>& tags = {});

// What a classic TIFF file (32-bit offsets) holds of samples, leaving room for
// its header, directory and strip tables.
inline constexpr std::uint64_t kClassicTiffSampleBytes = 4'294'967'295ull - (16ull << 20);
// The refusal of a picture of `bytes_per_pixel` bytes a pixel that a classic
// TIFF file cannot hold: "{path}: a picture of {w} x {h} pixels needs {:.1f} GB
// as a TIFF, more than the 4 GB a classic TIFF file can hold"; nothing when it fits.
std::optional<std::string> classic_tiff_refusal(const std::filesystem::path& path, std::uint64_t width,
                                                std::uint64_t height, std::uint64_t bytes_per_pixel);

// Writes an uncompressed 16-bit RGB TIFF (interleaved samples, rows from the
// top) to a temporary file in the target's folder and renames it over the
// target, so a failure leaves no file behind and an existing target as it was.
// The target is job::output_target's: a link is written through, a target
// that is not a regular file refused, and so is a picture past
// classic_tiff_refusal, before anything is written.
// Errors: "{path}: {system error or the codec's}".
std::expected<void, std::string> write_rgb16_tiff_replacing(const std::filesystem::path& path, std::uint32_t width,
                                                            std::uint32_t height, std::span<const std::uint16_t> rgb);
// The same file, its rows made band by band: `fill(y0, n, dst)` writes the
// interleaved samples of rows [y0, y0 + n) to dst. No buffer of the whole
// picture is made.
using Rgb16Rows = std::function<void(std::uint32_t y0, std::uint32_t n, std::uint16_t* dst)>;
std::expected<void, std::string> write_rgb16_tiff_replacing(const std::filesystem::path& path, std::uint32_t width,
                                                            std::uint32_t height, const Rgb16Rows& fill);

// The 8-bit picture written the same way: through the final target of a
// link, a target that is not a regular file refused, a temporary file beside
// it renamed over it when whole.
std::expected<void, std::string> write_rgb8_tiff_replacing(const std::filesystem::path& path, std::uint32_t width,
                                                           std::uint32_t height, std::span<const std::uint8_t> rgb);

// Encodes 8-bit RGB as a baseline JPEG: the standard tables at `quality`, all
// components sampled 1 × 1, a JFIF header with a 1:1 pixel aspect ratio and no
// other markers. Sides above 65535 are refused.
std::expected<std::vector<std::uint8_t>, std::string> encode_rgb_jpeg(std::uint32_t width, std::uint32_t height,
                                                                      std::span<const std::uint8_t> rgb,
                                                                      int quality);
// The encoder's refusal of a size, when it refuses it.
std::optional<std::string> jpeg_size_refusal(std::uint32_t width, std::uint32_t height);

// Encodes an 8-bit RGBA raster as PNG (no text chunks).
std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                                                      std::span<const std::uint8_t> rgba);

// Separable Lanczos-3 resampling of an 8-bit RGBA raster (each channel on its
// own, alpha included; results rounded and clamped). When shrinking, the kernel
// is widened by the shrink factor so the result does not alias. Runs on the
// data-parallel pool.
std::vector<std::uint8_t> resize_lanczos3(std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h,
                                          std::uint32_t out_w, std::uint32_t out_h);

// The whole file as bytes, with a size limit.
std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path,
                                                                std::uint64_t limit = kMaxDecodeBytes);

// Silences libtiff's message handlers (once per process): every failure is
// reported through return values instead.
void quiet_libtiff();

// a * b, or nothing when it overflows 64 bits.
std::optional<std::uint64_t> mul_u64(std::uint64_t a, std::uint64_t b);

}  // namespace brevant::codecs
