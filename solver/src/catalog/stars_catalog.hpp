#pragma once
// The catalogue-stars file: the catalogue stars on and around the solved
// frame, where the model puts each one in pixels (0-based, row 0 the top row,
// a pixel's centre at integer coordinates), its identity and magnitude, and
// the detection matched to it. UTF-8 JSON without blanks: the header members
// and the opening of "stars" on the first line, then one star object a line.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "stars/detect.hpp"
#include "search/solver.hpp"
#include "catalog/ucac4.hpp"

namespace sorvenna::stars_catalog {

struct FileOptions {
    std::string catalogue;   // label written into the file
    double mag_limit = 11.5;  // faintest magnitude listed
    double margin_px = 50.0;  // listed up to this far outside the frame
    double epoch_jyear = 0;   // the --epoch value; 0 or less: none (null)
};

// How far a detection may lie from a star of magnitude `mag` to match it, in
// pixels: 85 up to 2.5, 65 up to 4.5, 38 up to 7, 22 up to 10, else 14; 0 for
// a magnitude that is not finite.
double match_radius_px(double mag);

// The file's text and the number of stars it lists.
struct Composed {
    std::string text;
    std::size_t n_stars = 0;
};

// Lists the rows whose magnitude is at most the limit and whose model
// position lies within the frame and its margin, brightest first (equal
// magnitudes in row order); matches each to at most one detection (each
// detection picks its nearest star within the star's radius, each star keeps
// the nearest detection that picked it); composes the text.
Composed compose(const solver::Solution& solution, std::uint64_t width, std::uint64_t height,
                 std::span<const ucac4::CatalogIdentity> rows, std::span<const detect::DetectedStar> detections,
                 const FileOptions& options);

// Composes the file and writes it whole (a temporary file beside the target,
// renamed over it), so a failed write leaves no partial file and an older
// file at the path intact. The number of listed stars, or "{path}: {system
// error}".
std::expected<std::size_t, std::string> write(const std::string& path, const solver::Solution& solution,
                                              std::uint64_t width, std::uint64_t height,
                                              std::span<const ucac4::CatalogIdentity> rows,
                                              std::span<const detect::DetectedStar> detections,
                                              const FileOptions& options);

}  // namespace sorvenna::stars_catalog
