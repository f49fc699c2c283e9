#pragma once
// FITS: header cards, the image reader, and the WCS copy of an input file.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "picture/image.hpp"

namespace sorvenna::fits {

// One header card: key, value already formatted for FITS (strings in single
// quotes), comment.
struct FitsCard {
    std::string key;
    std::string value;
    std::string comment;
};

// One card of exactly 80 bytes: "KEY     = value / comment", "KEY     = value",
// or for HISTORY and COMMENT "KEY      value". Longer texts are cut (never
// inside a UTF-8 sequence), shorter ones padded with blanks.
std::string card(std::string_view key, std::string_view value, std::string_view comment);

// A FITS string value: the text in single quotes, its own quotes doubled.
std::string quote(std::string_view text);

// The card naming the solver's version, added to every WCS copy.
FitsCard version_card();

// The first plane of a FITS primary image as floats (BSCALE/BZERO applied).
std::expected<image::LumaImage, std::string> read_image(const std::string& path,
                                                        std::optional<std::uint64_t> room = std::nullopt);
// The same on bytes already in memory; `name` prefixes the messages.
// The picture's cost is checked against `room` before its plane is
// allocated (image::check_picture_cost_within).
std::expected<image::LumaImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                          const std::string& name,
                                                          std::optional<std::uint64_t> room = std::nullopt);

// Copies the FITS file at `input` to `output` with its WCS cards replaced by
// the version card and `cards`, followed by the extension HDUs in `extension`
// (a multiple of 2880 bytes, possibly empty). Refuses to write over the
// input, and replaces the output in one rename.
std::expected<void, std::string> write_wcs_into(const std::string& input, const std::string& output,
                                                std::span<const FitsCard> cards,
                                                std::span<const std::uint8_t> extension);

// True when a header key is one the WCS copy drops from the input.
bool is_replaced_key(std::string_view key);

}  // namespace sorvenna::fits
