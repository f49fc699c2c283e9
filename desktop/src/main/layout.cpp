/*
 * Converts between logical points and device pixels to split the window into two stacked
 * rectangles and to find the monitor under the pointer. Nothing is stored, and a scale that is not
 * positive counts as 1 throughout.
 */
#include "main/layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brevant::layout {

double whole_pixels(double points, double scale) {
    const double s = scale > 0 ? scale : 1.0;
    // At scale 2, 100.3 points become 200.6, then 201 pixels, so 100.5 points are returned;
    // negative sizes end at 0.
    const double px = std::clamp(std::round(points * s), 0.0, double(std::numeric_limits<std::uint32_t>::max()));
    return px / s;
}

Bounds bounds(double frame_width, double frame_height, double scale) {
    const double w = whole_pixels(frame_width, scale), h = whole_pixels(frame_height, scale);
    const double bar = std::min(h, kBarHeight);
    return {{0, 0, w, bar}, {0, bar, w, std::max(h - bar, 0.0)}};
}

std::optional<std::size_t> monitor_at(std::span<const MonitorInfo> monitors, double pointer_x, double pointer_y,
                                      double primary_scale) {
    if (monitors.size() < 2) return std::nullopt;
    // With primary scale 2, pointer x 3000 is 1500 points.
    const double ps = primary_scale > 0 ? primary_scale : 1.0;
    const double x = pointer_x / ps, y = pointer_y / ps;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        const double s = m.scale > 0 ? m.scale : 1.0;
        const double left = std::round(m.x * s) / s, top = std::round(m.y * s) / s;
        const double w = m.pixel_width / s, h = m.pixel_height / s;
        // Half-open edges give a shared border to one monitor only.
        if (left <= x && x < left + w && top <= y && y < top + h) return i;
    }
    return std::nullopt;
}

}  // namespace brevant::layout
