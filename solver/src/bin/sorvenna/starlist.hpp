#pragma once
// Star-list input, the crowded-patch filter and the JPEG size probe.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stars/detect.hpp"
#include "output/html.hpp"

namespace sorvenna {

// The stars of a star list in file order, and how many rows were dropped
// because a number among their first three fields is NaN or infinite.
struct StarList {
    std::vector<detect::DetectedStar> stars;
    std::size_t non_finite = 0;
};

// Reads "x,y,flux" lines (more fields ignored); unusable lines are skipped.
// Errors: "{path}: {system error}" and "{path}: no stars parsed".
std::expected<StarList, std::string> load_star_list(const std::string& path);

// Parses star-list text (the line rules of load_star_list).
StarList parse_star_list(std::string_view text);

// The list sorted by flux (brightest first, stable) without the stars of
// crowded cells of a 16 x 16 grid over the frame.
std::vector<detect::DetectedStar> drop_crowded_patches(std::span<const detect::DetectedStar> stars,
                                                       std::uint64_t width, std::uint64_t height);

// The file's bytes and its size from the first start-of-frame segment of a
// JPEG file, or nothing.
std::optional<html::JpegFrame> jpeg_frame_size(const std::string& path);
std::optional<html::JpegFrame> jpeg_frame_size_of(std::vector<std::uint8_t> bytes);

// The most read from a star list, and from the JPEG that the report shows.
inline constexpr std::size_t kMaxStarListBytes = std::size_t(64) << 20;
inline constexpr std::size_t kMaxReportJpegBytes = std::size_t(256) << 20;

// The whole content of a file, or the system's error text; a file that goes
// on past `cap` bytes (checked while reading) gives "more than the {} MB read
// from {what}".
std::expected<std::string, std::string> read_file(const std::string& path, std::size_t cap, std::string_view what);

}  // namespace sorvenna
