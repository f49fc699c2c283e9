#pragma once
// The loaded picture as one float luminance plane, and the loader that makes it.
//
// picture/ takes a picture file (FITS, TIFF, XISF, PNG, JPEG, camera raw) and
// gives its luminance plane, its colour copy and the hints of its own metadata.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvenna::image {

// Row-major, in the file's own row order (no reader flips): row 0 is the top
// row for TIFF, XISF and converted pictures, and the first stored row for FITS.
struct LumaImage {
    std::vector<float> data;
    std::size_t width = 0;
    std::size_t height = 0;
    // How the picture was read, for the run's verbose line: "FITS", "XISF",
    // "TIFF", "TIFF via <converter>", "<converter>", "embedded JPEG via
    // <converter>" or "dcraw_emu".
    std::string route;
};

// ---- what a picture may cost ----
//
// Every reader checks the size a picture declares before it allocates
// anything for it. A picture is refused when it has more than kMaxPixels
// pixels, or when what it needs -- `bytes_per_pixel` for each pixel, the
// reader's planes and the solve's working set together -- is more than the
// process can be given (platform::memory_room: the machine's memory and the
// address-space limit).
inline constexpr std::uint64_t kMaxPixels = 1'000'000'000;
// What the solve takes a pixel beside the luminance plane that the readers
// return (detection's copies, masks and binned planes, at their peak).
inline constexpr std::uint64_t kSolveBytesPerPixel = 12;
// The luminance plane and the solve: what a reader that makes nothing else
// passes as bytes_per_pixel.
inline constexpr std::uint64_t kLumaCost = sizeof(float) + kSolveBytesPerPixel;

// Errors (without a path): "picture of {w} x {h} pixels is beyond the
// {N} megapixels read here", "picture of {w} x {h} pixels needs {:.1f} GB of
// memory, more than the {:.1f} GB this process can use".
// Checked against a given room (nothing: unknown, only the pixel cap).
std::expected<void, std::string> check_picture_cost(std::uint64_t width, std::uint64_t height,
                                                    std::uint64_t bytes_per_pixel, std::optional<std::uint64_t> room);
// The reader's check: against `room` when one is given (the fuzz targets
// give a small one), else against the process's room.
std::expected<void, std::string> check_picture_cost_within(std::uint64_t width, std::uint64_t height,
                                                           std::uint64_t bytes_per_pixel,
                                                           std::optional<std::uint64_t> room);
// The error for an allocation that failed anyway: "picture of {w} x {h}
// pixels: not enough memory to read it".
std::string out_of_memory(std::uint64_t width, std::uint64_t height);

// The most a file that is not a regular file (a pipe, a device) is read to.
inline constexpr std::uint64_t kMaxStreamBytes = 256ull << 20;

// Loads a picture (FITS, XISF, TIFF directly; other formats through a
// converter) as one luminance plane, or a message prefixed with the path.
std::expected<LumaImage, std::string> load_image(const std::string& path);

// The system-tool chain: the image converter, then the largest embedded JPEG
// through the converter, then dcraw_emu.
std::expected<LumaImage, std::string> convert_with_sips(const std::string& path);
// Camera raw through LibRaw's dcraw_emu (half size, TIFF output).
std::expected<LumaImage, std::string> decode_raw_with_dcraw(const std::string& path);
// The longest complete JPEG inside the file when it has at least 200,000 bytes.
std::optional<std::vector<std::uint8_t>> largest_embedded_jpeg(const std::string& path);
// The same search on bytes in memory, with the minimum size as a parameter.
std::optional<std::vector<std::uint8_t>> largest_embedded_jpeg_in(const std::vector<std::uint8_t>& bytes,
                                                                  std::size_t min_size);

// The extension of a path's last component as written ("" when it has none).
std::string extension_of(std::string_view path);
// True for the camera-raw extensions the loader sends to the converters.
bool is_camera_raw_extension(std::string_view lower_ext);

// A whole file in memory (not zero-filled first: large pictures are read
// straight into place). A regular file larger than the memory room, or any
// other file that goes on past kMaxStreamBytes, is refused with "file too
// large for the memory this process can use" (the same for read_whole_file).
struct FileBuffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
};
std::expected<FileBuffer, std::string> read_file_buffer(const std::string& path);

// The whole file, or the system's error text.
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path);

// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace sorvenna::image
