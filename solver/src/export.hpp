#pragma once
// WCS header cards and the picture exports (FITS, XISF, TIFF, JPEG).
// The namespace is "exports" because "export" is a C++ keyword.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "fits.hpp"
#include "image.hpp"
#include "solver.hpp"

namespace sorvenna::exports {

// Header cards for the FITS and XISF outputs and the WCS copy. Never fails.
std::vector<fits::FitsCard> wcs_header_cards(const solver::Solution& solution);

// Full-WCS extension HDUs (whole 2880-byte blocks) for a solution with a
// distortion lookup. Never fails.
std::vector<std::uint8_t> full_wcs_fits(const solver::Solution& solution);

std::expected<void, std::string> write_fits(const std::string& path, const image::LumaImage& picture,
                                            std::span<const fits::FitsCard> cards,
                                            std::span<const std::uint8_t> full_wcs);
std::expected<void, std::string> write_xisf(const std::string& path, const image::LumaImage& picture,
                                            std::span<const fits::FitsCard> cards);
std::expected<void, std::string> write_tiff(const std::string& path, const image::LumaImage& picture);
std::expected<void, std::string> write_jpeg(const std::string& path, const image::LumaImage& picture);

}  // namespace sorvenna::exports
