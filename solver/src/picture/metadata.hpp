#pragma once
// Position, scale and epoch hints from a picture's own metadata: FITS and
// XISF header keywords, EXIF blocks of camera pictures, and the external
// exiftool command for files the own reader does not understand.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "search/solver.hpp"

namespace sorvenna::metadata {

// ---- EXIF block reader ------------------------------------------------------

// Exactly `length` bytes at `offset` from the start of the structure, or
// nothing.
using ByteRangeReader =
    std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t offset, std::size_t length)>;

// Always nothing; accompanies an in-memory block.
ByteRangeReader empty_reader();
// Positioned reads from an open file (the reader shares ownership of it).
ByteRangeReader file_reader(std::shared_ptr<std::FILE> file);

// The EXIF values the hint rules use; every member optional.
struct ExifInfo {
    std::optional<double> focal_mm;
    std::optional<double> focal_35mm;
    std::optional<double> focal_plane_x_res;
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> date_time;
    std::optional<std::uint32_t> pixel_x_dimension;
    std::optional<std::uint16_t> focal_plane_res_unit;
};

// One 12-byte directory entry; value holds the raw value field in file order.
struct IfdEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::array<std::uint8_t, 4> value{};
};

// Where the structure is read from: the block when it is non-empty, else the
// reader.
struct ExifSource {
    std::span<const std::uint8_t> block;
    const ByteRangeReader& reader;
};

// Make, model, focal lengths, focal-plane resolution, pixel width and date
// from a TIFF-layout EXIF structure; nothing without a valid header and
// first directory.
std::optional<ExifInfo> read_exif(std::span<const std::uint8_t> block, const ByteRangeReader& reader);
std::optional<std::vector<IfdEntry>> read_ifd(const ExifSource& source, bool little_endian, std::uint64_t offset);
std::optional<std::string> read_ascii(const ExifSource& source, bool little_endian, const IfdEntry& entry);
std::optional<double> read_rational(const ExifSource& source, bool little_endian, const IfdEntry& entry);

// ---- text rules -------------------------------------------------------------

// The first number token of a text ("50.0 mm" -> 50; "1.5D3" -> 1500).
std::optional<double> parse_number(std::string_view text);
// A date text as a decimal year ("2024-01-01" -> 2024 + 0.5/366).
std::optional<double> parse_date_year(std::string_view text);
// Bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ---- camera pictures --------------------------------------------------------

// Sensor diagonal in mm of the camera named by the lower-cased key
// "{make} {model}", from the built-in camera table. Needles match whole
// words of the key only, so "d7" never catches a D750.
std::optional<double> sensor_diagonal_mm(std::string_view key);

// Scale and epoch hints from EXIF values of a width x height picture.
solver::SolveHints hints_from_exif(const ExifInfo& exif, std::size_t width, std::size_t height);

// Scale and epoch hints from the first line of exiftool's output.
solver::SolveHints hints_from_exiftool_output(std::string_view output, std::size_t width, std::size_t height);

// How the external tool is run.
struct ToolOptions {
    std::string program = "exiftool";  // looked up through PATH
    std::chrono::milliseconds time_limit{20000};
};

// The exiftool stage for a picture the own reader found nothing in.
solver::SolveHints exiftool_hints(const std::string& path, std::size_t width, std::size_t height,
                                  const ToolOptions& tool = {});

// The EXIF values of a picture from its own bytes (a JPEG's APP1 block or a
// TIFF file's structure), if it holds them.
std::optional<ExifInfo> own_exif(const std::string& path);

// Camera hints for a picture: its own EXIF block, else exiftool.
solver::SolveHints exif_hints(const std::string& path, std::size_t width, std::size_t height);
solver::SolveHints exif_hints(const std::string& path, std::size_t width, std::size_t height,
                              const ToolOptions& tool);

// ---- FITS and XISF headers --------------------------------------------------

using KeywordMap = std::unordered_map<std::string, std::string>;

std::expected<KeywordMap, std::string> read_fits_keywords(const std::string& path);
std::expected<KeywordMap, std::string> read_xisf_keywords(const std::string& path);

// Position, scale and epoch from FITS keywords.
solver::SolveHints fits_keyword_hints(const KeywordMap& map);
// The observation epoch from the date keywords; prefix is "FITS" or "XISF".
void epoch_hint(const KeywordMap& map, std::string_view prefix, solver::SolveHints& record);
// The first key present whose value yields a number.
std::optional<double> first_number(const KeywordMap& map, std::initializer_list<std::string_view> keys);
std::vector<double> sexagesimal_parts(std::string_view text);
bool is_maxim_creator(std::string_view text);

// Hints from the picture file: FITS and XISF headers by extension, every
// other picture through exif_hints. Never fails; problems are warnings.
solver::SolveHints file_hints(const std::string& path, std::size_t width, std::size_t height);

}  // namespace sorvenna::metadata
