// Process-wide run settings that the runner sets from its command line and the stage code reads:
// the four switches, the nebula list and the loaded sky mask.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillan::options {

inline std::atomic<bool> STAR_FIX_ON{false};
inline std::atomic<bool> HALO_LAW_ON{false};
inline std::atomic<bool> SPIKE_FIT_ON{false};
inline std::atomic<bool> RIM_FIX_ON{false};

struct Nebula {
  float x = 0, y = 0, r = 0;
};
// Replaces the whole nebula list / copies it out, each under the list's mutex.
void set_nebulae(std::vector<Nebula> list);
std::vector<Nebula> nebula_list();

// "1"/"on"/"true" and "0"/"off"/"false", exactly; anything else names "--star-fix".
std::expected<bool, std::string> parse_on_off(std::string_view value);

// Reads the next entry of a "nebulae" array: none at the end, or when the entry is invalid (then the
// error slot holds "--nebulae: entry without {x|y|r}").
std::optional<Nebula> next_nebula(nlohmann::json::const_iterator& it, nlohmann::json::const_iterator end,
                                  std::optional<std::string>& error);

// A sky mask: one f32 plane with values 0..1.
struct SkyMask {
  std::vector<float> plane;
  std::size_t width = 0;
  std::size_t height = 0;
};
// Reads a PGM (P5, 8 or 16 bit) or a one-channel 8/16-bit TIFF; errors "--mask {path}: {reason}".
std::expected<SkyMask, std::string> load_sky_mask(const std::filesystem::path& path);
// The slot the pipeline reads when a stage runs.
void set_sky_mask(std::shared_ptr<const SkyMask> mask);
std::shared_ptr<const SkyMask> loaded_sky_mask();

// A text as a double-quoted literal with backslash escapes.
std::string quoted_literal(std::string_view text);

}  // namespace quillan::options
