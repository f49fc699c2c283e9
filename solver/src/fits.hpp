#pragma once
// FITS header cards.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace sorvenna::fits {

// One header card: key, value already formatted for FITS (strings in single
// quotes), comment.
struct FitsCard {
    std::string key;
    std::string value;
    std::string comment;
};

// Copies the FITS file at input to output with its old WCS cards replaced by
// the given cards and the extension HDUs (whole 2880-byte blocks) appended.
std::expected<void, std::string> write_wcs_into(const std::string& input, const std::string& output,
                                                std::span<const FitsCard> cards,
                                                std::span<const std::uint8_t> extensions);

}  // namespace sorvenna::fits
