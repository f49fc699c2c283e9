#pragma once
// Where the Lightroom window's two views go: the panel on the left, the
// canvas beside it. All values are logical units.
namespace brevant::lr_app {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct PaneRects {
    Rect panel, canvas;
};

// The views for a content of `width` × `height` at `scale` device pixels per
// unit. The size is taken through whole device pixels first (rounded half
// away from zero, clamped to 0..4294967295). The panel is
// min(W, clamp(0.42 W, 260, 352)) wide when it is shown and not hidden,
// else 0; the canvas takes the rest.
PaneRects bounds(double width, double height, double scale, bool show_panel, bool panel_hidden);

// A logical length through whole device pixels and back.
double through_pixels(double length, double scale);

}  // namespace brevant::lr_app
