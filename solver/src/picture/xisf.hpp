#pragma once
// Monolithic XISF files: the first Image element, uncompressed, attached.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "picture/image.hpp"

namespace sorvenna::xisf {

// The mean of the first (up to) three channels of the first image.
std::expected<image::LumaImage, std::string> read_image(const std::string& path,
                                                        std::optional<std::uint64_t> room = std::nullopt);
// The same on bytes already in memory; `name` prefixes the messages.
// The picture's cost is checked against `room` before its plane is
// allocated (image::check_picture_cost_within).
std::expected<image::LumaImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                          const std::string& name,
                                                          std::optional<std::uint64_t> room = std::nullopt);

// The value of `name="..."` in an element's text (plain text match, no
// entity decoding), or nothing.
std::optional<std::string> attribute(std::string_view element, std::string_view name);

}  // namespace sorvenna::xisf
