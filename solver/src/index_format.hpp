#pragma once
// The star-pattern index: .vxidx files and their tiers.
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace sorvenna::index_format {

// The opened pattern index: mapped files and their tiers, ascending by the
// tier's field of view (the last tier is the widest).
struct StarIndex {
    std::size_t tier_count() const { return 0; }
};

// Opens one index file or a folder of them.
std::expected<StarIndex, std::string> open_index(const std::string& path);

}  // namespace sorvenna::index_format
