#pragma once
// The catalogue-stars file: catalogue stars on and around the solved frame.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "detect.hpp"
#include "solver.hpp"
#include "ucac4.hpp"

namespace sorvenna::stars_catalog {

struct FileOptions {
    std::string catalogue;   // label written into the file
    double mag_limit = 11.5;
    double margin_px = 50.0;
    double epoch_jyear = 0;
};

// Writes the file; the number of listed stars, or the system's error text.
std::expected<std::size_t, std::string> write(const std::string& path, const solver::Solution& solution,
                                              std::uint64_t width, std::uint64_t height,
                                              std::span<const ucac4::CatalogIdentity> rows,
                                              std::span<const detect::DetectedStar> detections,
                                              const FileOptions& options);

}  // namespace sorvenna::stars_catalog
