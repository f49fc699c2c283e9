#pragma once
// Where the two web views sit in the window, and which monitor the pointer
// is on: the window layer's geometry, as plain functions of what the
// toolkit reports.
#include <cstdint>
#include <optional>
#include <span>

namespace brevant::layout {

inline constexpr double kBarHeight = 54;

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct Bounds {
    Rect bar;
    Rect page;
};

// The bar across the top (at most 54 high) and the page below it, from the
// content view's logical size and the window's scale factor: the size is
// taken to whole device pixels (halves away from zero, clamped to 32 bits)
// and back to points first.
Bounds bounds(double frame_width, double frame_height, double scale);

// A logical size through whole device pixels, as bounds() takes it.
double whole_pixels(double points, double scale);

// A monitor as the toolkit gives it: the origin of its display bounds in
// logical points, its size in device pixels and its scale factor.
struct MonitorInfo {
    double x = 0, y = 0;
    double pixel_width = 0, pixel_height = 0;
    double scale = 1;
};

// The index of the first monitor (in the system's order) whose logical
// rectangle holds the pointer; the pointer is given in the primary monitor's
// pixels. Nothing with fewer than two monitors or when none holds it.
std::optional<std::size_t> monitor_at(std::span<const MonitorInfo> monitors, double pointer_x, double pointer_y,
                                      double primary_scale);

}  // namespace brevant::layout
