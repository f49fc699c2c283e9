#pragma once
// Radius queries over a tier's pattern records, laid out as an implicit
// kd-tree: the node of a range [lo, hi) is lo + (hi - lo) / 2, its split axis
// the depth mod 6; lower codes on that axis lie before it, higher after.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/index_format.hpp"

namespace sorvenna::kdtree {

using index_format::PatternRecord;

// Appends the numbers of all records whose code lies within distance t of
// `query` (pre-order: each node before its sub-ranges, upper before lower).
void query_radius(const PatternRecord* records, std::size_t n, const std::array<float, 6>& query, float t,
                  std::vector<std::uint32_t>& out);

// Reorders records into the implicit kd-tree order the query relies on.
void arrange(std::span<PatternRecord> records);

// The first record that breaks the order, or nothing when it holds.
std::optional<std::string> check_order(std::span<const PatternRecord> records);

}  // namespace sorvenna::kdtree
