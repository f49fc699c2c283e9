#pragma once
// The command line of sorvenna.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "search/solver.hpp"

namespace sorvenna {

// The parsed command line, one field per option.
struct Args {
    // Texts (absent until given).
    std::optional<std::string> index;
    std::optional<std::string> stars;
    std::optional<std::string> image;  // --image, --fits, or a bare argument
    std::optional<std::string> grid;
    std::optional<std::string> overlay;
    std::optional<std::string> html;
    std::optional<std::string> dso_json;
    std::optional<std::string> html_jpeg;
    std::optional<std::string> wcs_fits_out;
    std::optional<std::string> export_fits;
    std::optional<std::string> export_xisf;
    std::optional<std::string> export_tiff;
    std::optional<std::string> export_jpeg;  // also --export-jpg
    // The spellings given for the options that have two, for the errors.
    std::string image_option = "--image";
    std::string export_jpeg_option = "--export-jpeg";
    std::optional<std::string> json_out;
    std::optional<std::string> control_points_out;
    std::optional<std::string> ucac4;
    std::optional<std::string> stars_catalog_out;
    std::optional<std::string> target;  // also --object

    // Numbers; the first seven form the solve parameters.
    double hint_ra = 0;
    double hint_dec = 0;
    double hint_radius = -1.0;
    double scale_min = 0;
    double scale_max = 0;
    double timeout_ms = solver::kDefaultTimeoutMs;
    double epoch = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t max_stars = 2000;
    std::uint64_t grid_size = 2800;
    double advisory_scale_min = 0;
    double advisory_scale_max = 0;
    double advisory_epoch = 0;
    double stars_catalog_mag = 11.5;
    double stars_catalog_margin = 50.0;
    double target_radius = 6.0;

    // Flags.
    bool no_labels = false;
    bool no_ucac4 = false;
    bool exif_hints = false;
    bool solver2 = false;
    bool force_blind = false;
    bool no_arch_upgrade = false;
    bool advanced = false;
    bool verbose = false;

    // The solve parameters of the command line alone.
    solver::SolveParams solve_params() const;
};

// A parse that succeeded: either a run configuration, or a text that
// --version, --license, --copyright or --list-text-options prints before the process ends with 0.
struct ParsedCommand {
    Args args;
    std::optional<std::string> print_and_exit;
};

// Parses the arguments after the program path. The first error ends the
// pass; the message is the whole error text.
std::expected<ParsedCommand, std::string> parse_args(std::span<const std::string> argv);

// The two lines of --version and the legal notice of --license/--copyright,
// each ending in a newline.
std::string version_text();
std::string license_text();
// The options that take a text (every path option and the target's name), one
// a line, as the hidden --list-text-options prints them for the path tests.
std::string text_options_text();

}  // namespace sorvenna
