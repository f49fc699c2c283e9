#pragma once
// TIFF output for the Lightroom side and the solver runs.
#include <expected>
#include <filesystem>
#include <string>

namespace brevant::lr_tiff {

// Re-encodes a TIFF that libtiff can read (any of its compressions and colour
// layouts) as an uncompressed 16-bit RGB TIFF with the basic descriptive tags
// of the source (description, make, model, software, date, artist, copyright,
// resolution, ICC profile). Used once by a plate-solver run whose picture uses
// a compression the solver cannot read.
std::expected<void, std::string> transcode_sorvenna_compatible_tiff(const std::filesystem::path& source,
                                                                    const std::filesystem::path& target);

}  // namespace brevant::lr_tiff
