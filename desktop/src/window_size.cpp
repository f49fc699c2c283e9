/*
 * Keeps the window's inner size between runs in a small JSON file and works out the sizes it opens
 * with. load accepts whatever numbers it finds, and full_and_min then fits them to the monitor.
 * Its result goes through start_sizes, which shrinks it for the splash window unless setup is
 * needed.
 */
#include "window_size.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "job.hpp"
#include "paths.hpp"

namespace brevant::window_size {

namespace fs = std::filesystem;

fs::path file() { return paths::support_dir() / "window-size.json"; }

std::optional<Size> load() {
    const auto v = job::read_json(file());
    if (!v || !v->is_object()) return std::nullopt;
    const auto w = v->find("width"), h = v->find("height");
    if (w == v->end() || h == v->end() || !w->is_number() || !h->is_number()) return std::nullopt;
    return Size{w->get<double>(), h->get<double>()};
}

void save(double width, double height) {
    // The negated form turns away NaN as well.
    if (!(width >= 480) || !(height >= 320)) return;
    std::error_code ec;
    fs::create_directories(paths::support_dir(), ec);
    job::write_direct(file(), fmt::format("{{\"width\": {:.0f}, \"height\": {:.0f}}}\n", width, height));
}

FullAndMin full_and_min(const std::optional<Size>& saved, double mw, double mh, double margin) {
    Size preferred{1600, 1000};
    if (saved && std::isfinite(saved->width) && std::isfinite(saved->height)) preferred = *saved;
    const Size available{std::max(mw - 40, 480.0), std::max(mh - margin, 320.0)};
    const Size minimum{std::min(available.width, 960.0), std::min(available.height, 640.0)};
    // With nothing saved, a 1440 x 900 monitor and a margin of 80, available is 1400 x 820,
    // minimum 960 x 640 and full 1400 x 820.
    const Size full{std::max(std::min(preferred.width, available.width), minimum.width),
                    std::max(std::min(preferred.height, available.height), minimum.height)};
    return {{std::round(full.width), std::round(full.height)}, {std::round(minimum.width), std::round(minimum.height)}};
}

FullAndMin start_sizes(const FullAndMin& s, bool setup_needed) {
    if (setup_needed) return s;
    const Size start{std::min(s.full.width, 640.0), std::min(s.full.height, 300.0)};
    // Taken from start, so the minimum cannot exceed the opening size.
    return {start, {std::min(start.width, 480.0), std::min(start.height, 240.0)}};
}

}  // namespace brevant::window_size
