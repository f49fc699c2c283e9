#pragma once
// The window's size: the saved inner size (window-size.json in the support
// folder) and the full, minimum and start sizes made from it and the
// monitor. Sizes are logical points.
#include <filesystem>
#include <optional>

namespace brevant::window_size {

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// The support folder's window-size.json.
std::filesystem::path file();

// The saved inner size; nothing when the file is missing, unreadable, not
// JSON, or "width" or "height" is missing or no number.
std::optional<Size> load();

// Writes {"width": W, "height": H} (no decimals) and a line feed directly,
// creating the support folder; does nothing below 480 x 320. Failures are
// ignored.
void save(double width, double height);

struct FullAndMin {
    Size full;
    Size min;
};
// Per component: preferred = the saved size (both finite) else 1600 x 1000;
// available = (max(mw - 40, 480), max(mh - margin, 320)); minimum =
// min(available, 960 x 640); full = max(min(preferred, available), minimum);
// both rounded, halves away from zero.
FullAndMin full_and_min(const std::optional<Size>& saved, double mw, double mh, double margin);

// The window's start inner size and minimum size: the full and minimum sizes
// when setup is needed at start, otherwise the splash window (at most
// 640 x 300, minimum at most 480 x 240).
FullAndMin start_sizes(const FullAndMin& sizes, bool setup_needed);

}  // namespace brevant::window_size
