#pragma once
// Raw float plane files: the pictures that brevant and the star-removal
// script hand each other. Layout, all little-endian:
//
//   offset 0   u32 magic 0x52463332 (the bytes "23FR")
//   offset 4   u32 plane count C
//   offset 8   u32 width W
//   offset 12  u32 height H
//   offset 16  C planes one after another, each W x H 32-bit floats row by row
//
// Bytes after the last plane are ignored.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace hh_tiled {

inline constexpr std::uint32_t kRawF32Magic = 0x52463332u;
// The most planes a file may hold, and the largest plane (4 GiB, as for the
// desktop's decoded pictures).
inline constexpr std::uint32_t kMaxPlanes = 65536;
inline constexpr std::uint64_t kMaxPlaneBytes = std::uint64_t(1) << 32;

struct RawPlanes {
    std::vector<std::vector<float>> planes;  // C planes of width x height values, file order
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Maps the file read-only and copies its planes out; the values pass through
// as stored (NaN, infinities and values outside 0..1 included). C = 0 gives
// no planes; W or H = 0 gives C empty planes. Errors, each naming the path
// as given:
//   "open {path}: {system error}"            the file cannot be opened
//   "mmap {path}: {system error}"            its length cannot be read or it cannot be mapped
//   "raw f32 {path} truncated header"        fewer than 16 bytes
//   "raw f32 {path} bad magic {hex}"         first word, lower-case hex without leading zeros
//   "raw f32 {path} short body: {len} < {need}"   shorter than its planes need (need
//                                            computed in 128 bits, so it is always the true count)
//   "raw f32 {path} bad plane count {C}"     more than kMaxPlanes planes
//   "raw f32 {path} plane too large: {W} x {H} floats, more than {N} bytes"
//   "raw f32 {path} needs {N} bytes of memory for its planes, more than this process can have"
std::expected<RawPlanes, std::string> read_raw_f32_planes(const std::filesystem::path& path);

// The same rules on bytes already in memory (`name` stands in for the path).
std::expected<RawPlanes, std::string> parse_raw_f32_planes(const std::uint8_t* data, std::uint64_t length,
                                                           const std::string& name);

}  // namespace hh_tiled
