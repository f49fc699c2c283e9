/*
 * Splits the window's content into panel and canvas: bounds takes both sides through whole device
 * pixels, then gives the panel its clamped share and the canvas the remainder.
 */
#include "lr_app/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace brevant::lr_app {

double through_pixels(double length, double scale) {
    const double s = scale > 0 ? scale : 1.0;
    const double pixels = std::min(std::max(std::round(length * s), 0.0), 4294967295.0);
    return pixels / s;
}

// A shown panel is 352 wide at width 1000 (420 capped), 294 at 700, and all 200 at 200.
PaneRects bounds(double width, double height, double scale, bool show_panel, bool panel_hidden) {
    const double w = through_pixels(width, scale);
    const double h = through_pixels(height, scale);
    // clamp(v, lo, hi) as min(max(v, lo), hi).
    const double panel = show_panel && !panel_hidden ? std::min(w, std::min(std::max(0.42 * w, 260.0), 352.0)) : 0.0;
    PaneRects r;
    r.panel = {0, 0, panel, std::max(h, 0.0)};
    r.canvas = {panel, 0, std::max(w - panel, 0.0), std::max(h, 0.0)};
    return r;
}

}  // namespace brevant::lr_app
