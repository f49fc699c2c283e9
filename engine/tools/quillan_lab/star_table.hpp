// The bright-star table file of quillan_lab's stage commands (STARS.json): one JSON object with the table's
// lists under the star maps' names and the frame values.
//
//   {"y": [...], "x": [...], "radius": [...], "wide": [...], "scale": [...], "spike_radius": [...],
//    "class": [...], "crowded": [...], "spikes": [[star, angle, length], ...], "clusters": [[y, x, R], ...],
//    "fwhm": F, "sigma": S}
//
// y, x and radius (px) are required and of one length n; scale is empty or of length n; wide, class,
// crowded (bytes 0..255) and spike_radius may be shorter than n (a missing entry keeps its default) but never
// longer. Angles are radians (0 along increasing column, pi/2 along increasing row). A null stands for NaN in
// the number lists. Every refusal is one line naming the list.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "fdml/starmap/record.hpp"

namespace quillan::lab {

struct StarTable {
  fdml::starmap::BrightStars stars;
  std::vector<std::array<float, 3>> clusters;  // (y, x, R)
  float fwhm = 0.0f;
  float sigma = 0.0f;
  bool has_crowded = false;  // the file gave a crowded list
};

std::expected<StarTable, std::string> parse_star_table(std::string_view text);
// Reads and parses the file; errors start with the path.
std::expected<StarTable, std::string> read_star_table(const std::string& path);

}  // namespace quillan::lab
