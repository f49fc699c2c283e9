#pragma once
// What the window shell uses of the Lightroom mode: the command-line helpers
// that start-up reads, the window placement helper, and the mode's entry.
//
// The helpers without an argument list read the process's own command line
// (the program path first); the `_in` forms take the list, for the tests.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "paths.hpp"

namespace brevant::lr_app {

// The process's arguments, the program path first; empty when unreadable.
std::vector<std::string> process_args();

// The argument after the first argument equal to `option` (the program path
// is searched too); nothing when the option is missing or last.
std::optional<std::string> arg_after(const std::string& option);
std::optional<std::string> arg_after_in(std::span<const std::string> args, const std::string& option);

// Whether any argument is exactly `arg`.
bool has_arg_in(std::span<const std::string> args, const std::string& arg);

// The first argument after the program path that is no option (it begins
// with "-") and not the value of --job, --mode, --lr-job or --catalog-hint,
// and that names an existing file; nothing otherwise.
std::optional<std::string> positional_file_arg();
std::optional<std::string> positional_file_arg_in(std::span<const std::string> args);

// A monitor as the placement sees it: the origin of its display bounds in
// logical points and its scale factor (device pixels per point).
struct Monitor {
    double x = 0;
    double y = 0;
    double scale = 1;
};

struct Position {
    double x = 0;
    double y = 0;
};

// The window's position (logical points) centred on the monitor, a little
// above the middle and never closer than 30 points to its top:
//   x = left + (mw - ww) * 0.5,  y = top + max((mh - wh) * 0.5 - 20, 30)
// where left and top are the monitor's origin rounded to whole device pixels
// and divided by the scale again (a scale of 0 or less counts as 1).
Position centred(const Monitor& monitor, double mw, double mh, double ww, double wh);

// Runs the Lightroom mode for the process's command line: returns after a
// headless or batch run that succeeded, ends the process with status 1 after
// one that failed, and never returns from the window.
void run_lightroom(const paths::Release& release);

}  // namespace brevant::lr_app

namespace brevant {

// Whether any command-line argument is exactly "--setup".
bool has_setup_arg();

}  // namespace brevant
