// Disc stamps; while dumps are on, each disc is also recorded in the disc dump of the stage entry.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fdml/mod.hpp"
#include "fdml/starmap/builder.hpp"

namespace quillan::fdml::starmap {

// Sets to 1 the pixels of a row-major plane within `radius` of each centre, building the disc's
// offsets once and replaying them at every centre; other pixels keep their value.
void stamp_discs(std::span<float> plane, std::size_t width, std::size_t height,
                 std::span<const std::array<std::int64_t, 2>> centres, std::int64_t radius) {
  if (centres.empty()) return;
  // Only the variable's presence counts, so a value of 0 also turns the dump on.
  if (std::getenv("QUILLAN_FDML_DUMP") != nullptr) {
    std::vector<DiscRow> rows;
    rows.reserve(centres.size());
    for (const auto& [row, col] : centres) rows.push_back({width, row, col, radius});
    append_disc_rows(rows);
  }
  std::vector<std::array<std::int64_t, 2>> offsets;
  // Squared distances are whole numbers, so the added half keeps the rim inclusive: radius 2 gives
  // 4.5, taking (0, 2) but not (1, 2).
  const double limit = static_cast<double>(radius * radius) + 0.5;
  for (std::int64_t dy = -radius; dy <= radius; ++dy)
    for (std::int64_t dx = -radius; dx <= radius; ++dx)
      if (static_cast<double>(dy * dy + dx * dx) <= limit) offsets.push_back({dy, dx});
  const auto h = static_cast<std::int64_t>(height) - 1, w = static_cast<std::int64_t>(width) - 1;
  for (const auto& [row, col] : centres)
    for (const auto& [dy, dx] : offsets) {
      // Offsets beyond the frame land on the nearest edge pixel instead of being dropped: row 0
      // with dy -2 marks row 0.
      const std::int64_t r = std::clamp<std::int64_t>(row + dy, 0, h);
      const std::int64_t c = std::clamp<std::int64_t>(col + dx, 0, w);
      plane[static_cast<std::size_t>(r) * width + static_cast<std::size_t>(c)] = 1.0f;
    }
}

}  // namespace quillan::fdml::starmap
