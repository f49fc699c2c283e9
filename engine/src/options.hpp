// Process-wide run settings that the runner sets from its command line and the stage code reads:
// the four switches, the nebula list and the loaded sky mask.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// The seeded star-fix mode of a run (clear at start) and the clip level that the star maps measure
// (1.0 at start). The pipeline resets both before each plane group; the star-maps pre stage sets them.
inline std::atomic<std::uint8_t> STARFIX_MODE{0};
inline std::atomic<float> CLIP_LEVEL{1.0f};
// True while the seeded star-fix mode is on.
inline bool starfix_mode() { return (STARFIX_MODE.load(std::memory_order_relaxed) & 1) != 0; }
// The saturation threshold 0.93, lowered in the seeded star-fix mode to 0.93 * min(CLIP_LEVEL / 0.97, 1).
float saturation_threshold();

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
// Reads a PGM (P5, 8 or 16 bit) or a one-channel 8/16-bit TIFF from a regular file (anything else is
// refused without being opened for reading); errors "--mask {path}: {reason}".
std::expected<SkyMask, std::string> load_sky_mask(const std::filesystem::path& path);
// The width and height a mask file declares, read from its header alone; errors as load_sky_mask's.
struct SkyMaskSize {
  std::size_t width = 0;
  std::size_t height = 0;
};
std::expected<SkyMaskSize, std::string> read_sky_mask_size(const std::filesystem::path& path);
// The slot the pipeline reads when a stage runs.
void set_sky_mask(std::shared_ptr<const SkyMask> mask);
std::shared_ptr<const SkyMask> loaded_sky_mask();

// A text as a double-quoted literal with backslash escapes.
std::string quoted_literal(std::string_view text);

}  // namespace quillan::options
