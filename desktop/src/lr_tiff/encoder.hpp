#pragma once
// The TIFF encoder under the 16-bit writer: a buffered, seekable file, the
// little-endian classic and BigTIFF directory writer, and the encoding steps
// that the overflow ladder repeats. Shared with the tests, which inject
// failing encoders to walk the ladder.
#include <functional>

#include "lr_tiff.hpp"

namespace brevant::lr_tiff {

// A file written through a buffer, whose written bytes can be patched later.
class BufWriter {
public:
    BufWriter(const BufWriter&) = delete;
    BufWriter(BufWriter&& o) noexcept;
    BufWriter& operator=(BufWriter&&) = delete;
    ~BufWriter();

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t position() const { return flushed_ + buf_.size(); }
    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
    std::expected<void, std::string> pad_to(std::uint64_t multiple);
    // Overwrites bytes already written.
    std::expected<void, std::string> patch(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    std::expected<void, std::string> flush();
    // Empties the file for another attempt.
    std::expected<void, std::string> restart();
    // Flushes and closes; the file's size.
    std::expected<std::uint64_t, std::string> finish();

private:
    friend std::expected<BufWriter, std::string> make_tiff_bufwriter(const std::filesystem::path& path,
                                                                     int* error_number);
    BufWriter(int fd, std::filesystem::path path, std::size_t capacity);
    std::string error(int err) const;
    int fd_ = -1;
    std::filesystem::path path_;
    std::vector<std::uint8_t> buf_;
    std::size_t capacity_ = 0;
    std::uint64_t flushed_ = 0;
};

// Creates the file exclusively (never following a link, rw-rw-rw- before the
// umask), with a 4 MiB buffer when the host-I/O switch is on, else 8 KiB.
// Error: "{path}: {system error}", the error number in `error_number`.
std::expected<BufWriter, std::string> make_tiff_bufwriter(const std::filesystem::path& path,
                                                          int* error_number = nullptr);

// The little-endian directory writer over a BufWriter.
struct Encoder {
    BufWriter& out;
    bool big = false;  // BigTIFF: 8-byte counts and offsets
};

// Writes a standalone directory of the tags (values first, then the
// directory, neither linked into the chain) and returns its offset; nothing
// for an empty list, when no tag could be written, or on a write failure.
std::optional<std::uint32_t> write_sub_ifd(Encoder& e, std::span<const RawTag> tags);

// The BigTIFF encoding (Deflate level 1, predictor 2) onto an encoder whose
// header is written.
std::expected<void, std::string> encode_rgb16_tiff_stream(Encoder& e, std::span<const std::uint16_t> samples,
                                                          std::uint32_t width, std::uint32_t height,
                                                          const TiffMeta& meta, std::string_view software);

namespace detail {

// One encoding attempt onto the claimed temporary file (restarted first):
// classic with a selector, or BigTIFF. Returns the file's size.
using EncodeClassic = std::function<std::expected<std::uint64_t, std::string>(
    BufWriter&, std::span<const std::uint16_t>, std::uint32_t, std::uint32_t, const TiffMeta&, std::string_view,
    std::uint8_t selector)>;
using EncodeBig = std::function<std::expected<std::uint64_t, std::string>(
    BufWriter&, std::span<const std::uint16_t>, std::uint32_t, std::uint32_t, const TiffMeta&, std::string_view)>;

std::expected<std::uint64_t, std::string> encode_classic(BufWriter& out, std::span<const std::uint16_t> samples,
                                                         std::uint32_t width, std::uint32_t height,
                                                         const TiffMeta& meta, std::string_view software,
                                                         std::uint8_t selector);
std::expected<std::uint64_t, std::string> encode_bigtiff(BufWriter& out, std::span<const std::uint16_t> samples,
                                                         std::uint32_t width, std::uint32_t height,
                                                         const TiffMeta& meta, std::string_view software);

std::expected<WriteResult, std::string> write_with(const EncodeClassic& classic, const EncodeBig& big,
                                                   const std::filesystem::path& target,
                                                   std::span<const std::uint16_t> samples, std::uint32_t width,
                                                   std::uint32_t height, const TiffMeta& meta,
                                                   std::string_view software, std::uint8_t selector,
                                                   bool bigtiff_allowed);

// The temporary name beside a target for attempt n: the suite's own
// (suite_files::temporary_name), which fits wherever the target fits.
std::filesystem::path temporary_name(const std::filesystem::path& target, unsigned attempt);

// The preview's pixels before the JPEG encoder: box means converted to sRGB bytes.
struct PreviewRaster {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};
std::expected<PreviewRaster, std::string> preview_raster(const Planes& planes, std::uint32_t long_side,
                                                         std::string_view profile_name);

// TIFF LZW of one strip: MSB-first codes of 9 to 12 bits with the early
// change, a clear code first and when the table fills, an end code last.
std::vector<std::uint8_t> lzw_encode(std::span<const std::uint8_t> bytes);

}  // namespace detail

}  // namespace brevant::lr_tiff
