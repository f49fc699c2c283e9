// Where the catalogue stars fall in the frame: the frame's TAN/SIP coordinate system from its header,
// the sky it covers, the zone files of a local UCAC4 catalogue (u4b layout) and the projection of every
// suitable star into pixel coordinates. Read by the halo-law gate of the bright-star removal.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fits.hpp"

namespace quillan::fdml {

// (x, y) pixel positions (0-based, pixel centres at integers) of catalogue stars in the frame.
using CatalogPositions = std::vector<std::array<float, 2>>;

namespace catalog {

// The u4b folder: QUILLAN_UCAC4_U4B, else "Documents/UCAC4/u4b" under HOME (relative without HOME).
std::filesystem::path u4b_folder();

// The zone file of zone z (1 to 900): "z001" .. "z900" in the folder.
std::filesystem::path zone_path(const std::filesystem::path& folder, unsigned zone);

// The catalogue positions of the frame, in zone order and file order within a zone. None (the gate is
// off) without a TAN system in the header or without the catalogue folder. QUILLAN_FDML_CAT_XY names a file
// of little-endian f32 (x, y) pairs that replaces the look-up; only pairs inside the frame are kept.
std::expected<std::optional<CatalogPositions>, std::string> catalog_positions(const fits::FitsHeader& header,
                                                                              std::size_t width,
                                                                              std::size_t height);

}  // namespace catalog
}  // namespace quillan::fdml
