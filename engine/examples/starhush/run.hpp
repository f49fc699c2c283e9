// The body of the starhush runner: command line, checks, crop, sky mask, the stage run with its CPU rerun,
// the run report and the previews.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fdml/manifest.hpp"
#include "output.hpp"

namespace quillan::starhush {

inline constexpr std::string_view CAPABILITIES =
    "caps: mask rim-fix nebulae star-fix halo-law spike-fit crop threads device";

struct Crop {
  std::uint64_t x = 0, y = 0, w = 0, h = 0;
};

struct RunOptions {
  std::optional<std::string> models;
  std::optional<std::string> stage;
  std::optional<std::string> input;
  std::optional<std::string> out_dir;
  std::optional<std::string> mask;
  std::optional<std::string> nebulae;  // the --nebulae file, read while the options were parsed
  std::optional<Crop> crop;
  std::string device = "auto";
  std::uint64_t threads = 0;
  bool preview = false;
};

// What the runner needs of the stage pipeline.
struct StageServices {
  std::function<std::expected<output::RunReport, std::string>(
      const fdml::manifest::Manifest& manifest, std::string_view stage, std::string_view label,
      const std::filesystem::path& input, const std::filesystem::path& output,
      const std::optional<std::filesystem::path>& stars, std::string_view device)>
      run_stage;
  std::function<std::string(std::string_view device)> provider_for_device;
};

// Runs one invocation (arguments after the program name); normal output goes to `out`, diagnostic lines
// to `err`. The error text is what main prints after "starhush: ".
std::expected<void, std::string> run(std::span<const std::string> args, const StageServices& services,
                                     std::ostream& out, std::ostream& err);

// Helpers of the run, exposed for their tests.
std::string input_stem(const std::filesystem::path& input);
std::string stage_label(std::string_view stage);
std::expected<Crop, std::string> parse_crop(std::string_view value);
std::expected<std::uint64_t, std::string> parse_threads(std::string_view value);
// The largest --nebulae file read: a list of circles, a few dozen bytes each.
inline constexpr std::uint64_t NEBULAE_MAX_BYTES = std::uint64_t{16} << 20;
// How deep the --nebulae file's lists and objects may nest (its circles sit three levels down).
inline constexpr int NEBULAE_MAX_DEPTH = 16;
// Shortest round-trip decimal in plain notation, no decimal point for integral values.
std::string plain_decimal(double value);

}  // namespace quillan::starhush
