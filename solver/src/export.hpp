#pragma once
// WCS header cards and the picture exports (FITS, XISF, TIFF, JPEG).
// The namespace is "exports" because "export" is a C++ keyword.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fits.hpp"
#include "image.hpp"
#include "solver.hpp"

namespace sorvenna::exports {

// Header cards for the FITS and XISF outputs and the WCS copy: the fixed
// axis and frame cards, the solution's own cards in their order, the
// provenance cards, then the notice as HISTORY lines. Never fails.
std::vector<fits::FitsCard> wcs_header_cards(const solver::Solution& solution);

// The maker's texts that the header cards carry.
struct MakerTexts {
    std::string_view owner;       // VXOWNER
    std::string_view copyright;   // VXCOPYRT
    std::string_view rights;      // comment of VXCOPYRT
    std::string_view notices[4];  // joined into the HISTORY lines
};
const MakerTexts& maker_texts();

// A notice packed into HISTORY lines: split at line feeds, each line trimmed
// (empty ones skipped) and its words packed greedily into lines of at most
// 69 bytes; a single longer word stands alone on its line.
std::vector<std::string> history_lines(std::string_view notice);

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
