#pragma once
// Helpers shared by the XISF reader's files.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brevant::xisfopen::detail {

// An unsigned decimal as the XISF attributes write them: an optional '+',
// then only digits (at least one), within 64 bits.
inline std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    std::uint64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace brevant::xisfopen::detail
