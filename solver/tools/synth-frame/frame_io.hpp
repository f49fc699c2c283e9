#pragma once
// Writing rendered frames to disk: 32-bit float FITS and 16-bit grey PNG.
// Both write plane row 0 first (FITS: the first stored row; PNG: the top row)
// and go through a temporary file in the target folder that then replaces the
// target, so a failed write never leaves a half-written frame.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "synth_sky.hpp"

namespace synth {

// One extra FITS header card: key (at most 8 characters) and its value text as
// it goes after "= " (a number, or a string already in single quotes).
struct Card {
    std::string key;
    std::string value;
};

std::expected<void, std::string> write_fits(const std::string& path, std::span<const float> pixels,
                                            std::size_t width, std::size_t height,
                                            std::span<const Card> cards);

// Values from 0 to white map linearly onto 0..65535 (clipped; NaN becomes 0).
std::expected<void, std::string> write_png16(const std::string& path, std::span<const float> pixels,
                                             std::size_t width, std::size_t height, double white);

// A FITS string value: quoted, inner single quotes doubled.
std::string fits_string(const std::string& text);

// A JSON string literal: quoted, inner quotes and backslashes escaped.
std::string json_string(const std::string& s);

// Writes a small text file (truth lists, grids); false when any step failed.
bool write_text(const std::string& path, const std::string& text);

// What write_grid_frame wrote: the picture's and the grid's file names in the
// set's folder, and how many rendered stars fall inside the frame.
struct GridFrameFiles {
    std::string file;
    std::string grid_file;
    std::size_t stars_inside = 0;
};

// Frame n of a set judged on its truth grid: DIR/frame-NNN.fits (or .png,
// by format, white at `saturation`) and DIR/frame-NNN.grid.csv with x, y,
// ra_deg, dec_deg of each visible sample. None after a line on standard error.
std::optional<GridFrameFiles> write_grid_frame(const std::string& out_dir, std::size_t n, const std::string& format,
                                               const sorvenna::testing::Frame& frame, double saturation);

}  // namespace synth
