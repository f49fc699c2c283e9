/*
 * Turns the argument list into an Args, driven by tables that tie each option name to a pointer to
 * the member it fills. The parser looks an argument up in the flag, text, real and count tables in
 * turn, takes the next argument as the value where one is due, checks it and writes it through the
 * member pointer. Checks between two options wait until the whole list is read, so the order of
 * options does not matter to them. Errors and printable texts go back to the caller; nothing is
 * printed here.
 */
#include "args.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sorvenna {

namespace {

constexpr std::string_view kVersion = "1.0";
// Kept as text so that the leading zeros survive in the version line.
constexpr std::string_view kBuild = "0022";
constexpr std::string_view kCopyright = "Copyright (c) Ondrelle. All rights reserved.";

using TextField = std::optional<std::string> Args::*;
using RealField = double Args::*;
using CountField = std::uint64_t Args::*;
using FlagField = bool Args::*;

struct TextOption { std::string_view name; TextField field; };
// A real value must be finite and lie within [lo, hi]: the grammar reads "nan"
// and "inf", but no option has a meaning for them.
struct RealOption {
    std::string_view name;
    RealField field;
    std::string_view message;
    // The lower default is minus max() because numeric_limits<double>::min() is the smallest
    // positive normal value, not the most negative one.
    double lo = -std::numeric_limits<double>::max();
    double hi = std::numeric_limits<double>::max();
};
struct CountOption {
    std::string_view name;
    CountField field;
    std::string_view message;
    std::uint64_t lo = 0;
    std::uint64_t hi = std::numeric_limits<std::uint64_t>::max();
};
struct FlagOption { std::string_view name; FlagField field; };

// Two names may point at the same field, as --image and --fits do; whichever comes later on the
// command line wins. Rows added here also appear in the output of --list-text-options.
constexpr TextOption kTextOptions[] = {
    {"--index", &Args::index},
    {"--stars", &Args::stars},
    {"--image", &Args::image},
    {"--fits", &Args::image},
    {"--grid", &Args::grid},
    {"--overlay", &Args::overlay},
    {"--html", &Args::html},
    {"--dso-json", &Args::dso_json},
    {"--html-jpeg", &Args::html_jpeg},
    {"--wcs-fits-out", &Args::wcs_fits_out},
    {"--export-fits", &Args::export_fits},
    {"--export-xisf", &Args::export_xisf},
    {"--export-tiff", &Args::export_tiff},
    {"--export-jpeg", &Args::export_jpeg},
    {"--export-jpg", &Args::export_jpeg},
    {"--json-out", &Args::json_out},
    {"--control-points-out", &Args::control_points_out},
    {"--ucac4", &Args::ucac4},
    {"--stars-catalog-out", &Args::stars_catalog_out},
    {"--target", &Args::target},
    {"--object", &Args::target},
};

// Each number's range is written once, here: a value outside it is refused
// naming the option and the range. The ranges hold every value with a
// meaning (0 keeps its meaning of "not given" where it has one) and end
// where a value could only make the run do work out of proportion.
constexpr RealOption kRealOptions[] = {
    {"--hint-ra", &Args::hint_ra, "bad --hint-ra", 0.0, 360.0},
    {"--hint-dec", &Args::hint_dec, "bad --hint-dec", -90.0, 90.0},
    {"--hint-radius", &Args::hint_radius, "bad --hint-radius", 0.0, 180.0},
    {"--scale-min", &Args::scale_min, "bad --scale-min", 0.0, 36000.0},
    {"--scale-max", &Args::scale_max, "bad --scale-max", 0.0, 36000.0},
    {"--timeout-ms", &Args::timeout_ms, "bad --timeout-ms", 1.0, 86400000.0},
    {"--epoch", &Args::epoch, "bad --epoch", 0.0, 3000.0},
    {"--advisory-scale-min", &Args::advisory_scale_min, "bad --advisory-scale-min", 0.0, 36000.0},
    {"--advisory-scale-max", &Args::advisory_scale_max, "bad --advisory-scale-max", 0.0, 36000.0},
    {"--advisory-epoch", &Args::advisory_epoch, "bad --advisory-epoch", 0.0, 3000.0},
    {"--stars-catalog-mag", &Args::stars_catalog_mag, "bad --stars-catalog-mag", -30.0, 30.0},
    {"--stars-catalog-margin", &Args::stars_catalog_margin, "bad --stars-catalog-margin", 0.0, 100000.0},
    {"--target-radius", &Args::target_radius, "bad --target-radius", 0.0, 180.0},
};

// Both bounds are inclusive. A width or height of 0 is accepted, while --max-stars 0 and
// --grid-size 15 are refused.
constexpr CountOption kCountOptions[] = {
    {"--width", &Args::width, "bad --width", 0, 1000000},
    {"--height", &Args::height, "bad --height", 0, 1000000},
    {"--max-stars", &Args::max_stars, "bad --max-stars", 1, 1000000},
    {"--grid-size", &Args::grid_size, "bad --grid-size", 16, 16384},
};

// Pairs of a lowest and a highest value: when both are given (above 0), the
// lowest may not pass the highest.
struct OrderedPair { RealField lo; RealField hi; std::string_view lo_name; std::string_view hi_name; };
// The names are repeated beside the fields because a member pointer cannot supply the option's
// name for the error message.
constexpr OrderedPair kOrderedPairs[] = {
    {&Args::scale_min, &Args::scale_max, "--scale-min", "--scale-max"},
    {&Args::advisory_scale_min, &Args::advisory_scale_max, "--advisory-scale-min", "--advisory-scale-max"},
};

// A flag takes no value and can only switch its field on, so repeating one changes nothing.
constexpr FlagOption kFlagOptions[] = {
    {"--no-labels", &Args::no_labels},
    {"--no-ucac4", &Args::no_ucac4},
    {"--exif-hints", &Args::exif_hints},
    {"--solver2", &Args::solver2},
    {"--force-blind", &Args::force_blind},
    {"--no-arch-upgrade", &Args::no_arch_upgrade},
    {"--advanced", &Args::advanced},
    {"--verbose", &Args::verbose},
};

// The value is echoed in range errors as the user typed it, not as it was parsed. For example,
// --hint-dec 95 parses but is refused with a message that names the limits -90 and 90.
std::expected<double, std::string> real_value(const RealOption& r, const std::string& value) {
    const auto v = numbers::parse_f64(value);
    if (!v) return std::unexpected(std::string(r.message));
    // This must come before the range test: comparisons with NaN are false, so NaN would pass both
    // limits below.
    if (!std::isfinite(*v))
        return std::unexpected(fmt::format("{}: {} is not a finite number", r.message, value));
    if (*v < r.lo || *v > r.hi)
        return std::unexpected(fmt::format("{}: {} is not a number from {} to {}", r.message, value, r.lo, r.hi));
    return *v;
}

// An out-of-range number is refused, not clamped. Text that does not parse gets the short message
// alone, without the range.
std::expected<std::uint64_t, std::string> count_value(const CountOption& c, const std::string& value) {
    const auto v = numbers::parse_u64(value);
    if (!v) return std::unexpected(std::string(c.message));
    if (*v < c.lo || *v > c.hi)
        return std::unexpected(fmt::format("{}: {} is not a whole number from {} to {}", c.message, value, c.lo, c.hi));
    return *v;
}

// Matches the whole name exactly, so --width=100 finds nothing and ends as an unknown argument.
// The result points into a table that lives as long as the program; null tells the caller to try
// the next table.
template <typename Table>
auto find(const Table& table, std::string_view name) -> decltype(&table[0]) {
    for (const auto& entry : table)
        if (entry.name == name) return &entry;
    return nullptr;
}

}  // namespace

// Ranges were enforced during parsing, so the values are copied as they stand. The default hint
// radius of -1 lies outside what --hint-radius accepts and therefore cannot be mistaken for a
// given one. The advisory scale and epoch values are left out.
solver::SolveParams Args::solve_params() const {
    solver::SolveParams p;
    p.hint_ra_deg = hint_ra;
    p.hint_dec_deg = hint_dec;
    p.hint_radius_deg = hint_radius;
    p.scale_min_aspp = scale_min;
    p.scale_max_aspp = scale_max;
    p.timeout_ms = timeout_ms;
    p.epoch_jyear = epoch;
    return p;
}

std::string version_text() {
    return "sorvenna " + std::string(kVersion) + " build " + std::string(kBuild) + "\n" + std::string(kCopyright) +
           "\n";
}

std::string license_text() {
    return std::string(kCopyright) +
           " sorvenna is proprietary software of Ondrelle; it may be used with the Loomstead suite under the "
           "terms of its licence agreement. It is provided as is, without warranty of any kind.\n";
}

// Built from the table the parser itself uses, so the list cannot drift from what is accepted.
std::string text_options_text() {
    std::string text;
    for (const auto& t : kTextOptions) text += std::string(t.name) + "\n";
    return text;
}

// Repeating an option overwrites its earlier value. Whether an argument is an option or a value
// depends only on what came before it, so the list is read strictly from left to right.
std::expected<ParsedCommand, std::string> parse_args(std::span<const std::string> argv) {
    ParsedCommand out;
    Args& a = out.args;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // The message gives the argument's position, counted from 1, because its bytes could not
        // be shown as valid text.
        if (!text::is_utf8(arg)) return std::unexpected(fmt::format("argument {} is not valid UTF-8", i + 1));
        // The print options act at the point where they are reached. An unknown option before
        // --version is still an error, while anything after it is never looked at, and the checks
        // after the loop are skipped.
        if (arg == "--version") {
            out.print_and_exit = version_text();
            return out;
        }
        if (arg == "--list-text-options") {
            out.print_and_exit = text_options_text();
            return out;
        }
        if (arg == "--license" || arg == "--copyright") {
            out.print_and_exit = license_text();
            return out;
        }
        if (const auto* f = find(kFlagOptions, arg)) {
            a.*(f->field) = true;
            continue;
        }
        const auto* t = find(kTextOptions, arg);
        const auto* r = find(kRealOptions, arg);
        const auto* c = find(kCountOptions, arg);
        if (t || r || c) {
            if (i + 1 >= argv.size()) return std::unexpected("missing value after " + arg);
            // The next argument is taken whatever it looks like. That lets --hint-dec accept -10,
            // and it also means that --image --verbose stores "--verbose" as the image and leaves
            // the flag off.
            const std::string& value = argv[++i];
            if (!text::is_utf8(value))
                return std::unexpected(fmt::format("argument {} (the value of {}) is not valid UTF-8", i + 1, arg));
            if (t) {
                a.*(t->field) = value;
                // Remembers which spelling was used, so that a later error can name the option the
                // user actually typed.
                if (t->field == &Args::image) a.image_option = arg;
                if (t->field == &Args::export_jpeg) a.export_jpeg_option = arg;
            } else if (r) {
                const auto v = real_value(*r, value);
                if (!v) return std::unexpected(v.error());
                a.*(r->field) = *v;
            } else {
                const auto v = count_value(*c, value);
                if (!v) return std::unexpected(v.error());
                a.*(c->field) = *v;
            }
            continue;
        }
        // Only a double dash marks an option. An argument such as -v, or an empty one, falls
        // through and is taken as the image.
        if (arg.size() >= 2 && arg.starts_with("--")) return std::unexpected("unknown argument: " + arg);
        a.image = arg;
    }
    // A value of 0 counts as not given, so --scale-min 5 alone passes, as do two equal values.
    // With --scale-max 2 beside it, the pair is refused in either order.
    for (const auto& p : kOrderedPairs)
        if (a.*(p.lo) > 0 && a.*(p.hi) > 0 && a.*(p.lo) > a.*(p.hi))
            return std::unexpected(fmt::format("bad {}: {} is above {} {}; the lowest value comes first", p.lo_name,
                                               a.*(p.lo), p.hi_name, a.*(p.hi)));
    return out;
}

}  // namespace sorvenna
