#pragma once
// Helpers shared by the XISF reader's files.
#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "xisfopen.hpp"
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

// The attachment's `size` bytes at `position` of the open file, read into
// memory; a file that ends before them (it may have been shortened since its
// size was taken) gives "That XISF file is shorter than its header says.".
std::expected<Bytes, std::string> read_attachment(int fd, std::uint64_t position, std::uint64_t size);

// decode without the final unshuffling: item_size is then the shuffle's item
// size (0 when the block is not shuffled) and the bytes are as shuffled.
std::expected<Bytes, std::string> decode_shuffled(std::span<const std::uint8_t> attachment,
                                                  std::optional<std::string_view> compression,
                                                  std::optional<std::string_view> subblocks,
                                                  std::uint64_t expected, std::size_t& item_size);
// to_planes of bytes shuffled by items of the layout's sample size; `bytes`
// holds exactly E bytes.
std::vector<std::vector<float>> to_planes_shuffled(std::span<const std::uint8_t> bytes, const Layout& layout);

}  // namespace brevant::xisfopen::detail
