#pragma once
// The FITS picture reader of brevant: opens an astronomical picture that a
// host hands over, decodes it into float planes in 0..1, settles the Bayer
// pattern of one-shot-colour data (demosaicing it), and converts the result
// into the 16-bit RGB TIFF that the rest of the app works on.
//
// Every refusal is one finished sentence for the user that names the format
// ("That FITS file is shorter than its header says."); the caller shows it as
// it stands.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "job.hpp"

namespace brevant::fitsopen {

// A decoded picture: one plane (mono or undemosaiced sensor data) or three
// (red, green, blue), each width x height 32-bit floats in 0..1, row-major, in
// the row order of the file (first stored row first).
struct Picture {
    std::vector<std::vector<float>> planes;
    std::size_t width = 0;   // samples per row (NAXIS1)
    std::size_t height = 0;  // rows (NAXIS2)
    std::optional<std::string> bayer;  // four letters of R, G, B; top-left, top-right, bottom-left, bottom-right
    std::size_t bayer_x_offset = 0;    // column offset of the pattern (only its parity counts)
    std::size_t bayer_y_offset = 0;    // row offset of the pattern
    bool flip_rows = false;            // rows are stored bottom-up: reversed when written out
};

struct ReadResult {
    Picture picture;
    bool debayered = false;   // a one-plane picture with a pattern was demosaiced
    bool no_pattern = false;  // option "auto" on a one-plane picture without a pattern
};

// Opens the file, tells FITS from XISF by content, decodes it and applies the
// Bayer option: "none" drops the pattern; a text that bayer_pattern accepts
// replaces the file's pattern (offsets 0); "auto" keeps the file's and may set
// no_pattern; anything else keeps the file's. Errors are the user sentences of
// the FITS reader (and the XISF reader's, unchanged).
std::expected<ReadResult, std::string> read_picture_with_flags(const std::filesystem::path& path,
                                                               std::string_view bayer_option);

// Width and height of the picture a FITS or XISF file declares, from its
// headers alone, when the file holds that picture's data (an XISF file: its
// data block, compressed or not); nothing for a file whose headers cannot be
// read, or one too short for its picture.
std::optional<std::pair<std::uint64_t, std::uint64_t>> declared_size(const std::filesystem::path& path);

// The FITS branch alone, on an open descriptor positioned at the start.
std::expected<Picture, std::string> read_fits_fd(int fd);

// True for the keys BAYER, CFAPAT, CFA-PAT, CFA_PAT, BAYERPAT, COLORTYP and
// CFAIMAGE (exact, upper case).
bool is_pattern_key(std::string_view key);

// The text trimmed and in upper case when it is exactly four of R, G, B
// ("rggb " gives "RGGB"); nothing otherwise.
std::optional<std::string> bayer_pattern(std::string_view text);

// One header card as the reader takes it: the key (bytes 1-8, trimmed) and
// the value (after byte 10: a quoted string up to its next quote, or the text
// before the first "/"), both trimmed, from the card decoded as UTF-8 with
// invalid bytes replaced.
struct Card {
    std::string key;
    std::string value;
};
Card parse_card(std::span<const std::uint8_t, 80> bytes);

// The Bayer option step on a decoded picture (demosaics in place).
ReadResult apply_bayer_option(Picture picture, std::string_view bayer_option);

// Demosaics one plane of width x height by the 3x3 window rule into three
// planes (red, green, blue): a pixel keeps its own value in its own channel;
// each other channel is the mean of the window's pixels of that colour (0 when
// it holds none). `parallel` picks the pool; both paths give the same planes.
std::vector<std::vector<float>> demosaic(std::span<const float> plane, std::size_t width, std::size_t height,
                                         std::string_view pattern, std::size_t x_offset, std::size_t y_offset,
                                         bool parallel);

// The automatic stretch of one plane in place (median and MAD from a 65536-bin
// histogram of the positive samples, shadows 2.8 normalised MADs below the
// median, midtones balance mapping the median to 0.2).
void stretch_plane(std::span<float> plane, bool parallel);

// The interleaved 16-bit RGB buffer of a picture: rows reversed when
// flip_rows is set; a one-plane picture repeats its plane.
std::vector<std::uint16_t> rgb16_buffer(const Picture& picture, bool parallel);

// Reads the picture (read_picture_with_flags), stretches each plane on its own
// when asked, writes a 16-bit RGB TIFF at `out` (through a temporary file in
// its folder, so a failure leaves an existing file untouched) and returns
// {"status":"ok","mode":"fits","width","height","colour","debayered",
// "no_pattern","stretched"}. A write failure is "{out}: {error}".
std::expected<Json, std::string> load(const std::filesystem::path& path, bool stretch, std::string_view bayer_option,
                                      const std::filesystem::path& out);

}  // namespace brevant::fitsopen
