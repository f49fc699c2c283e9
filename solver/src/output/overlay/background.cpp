// The picture under the grid: a colour copy through the system converter,
// else from an embedded JPEG, else the grey preview of the luminance plane.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "output/overlay.hpp"
#include "common/platform.hpp"
#include "picture/tiff.hpp"

namespace sorvenna::overlay {

namespace {

// sx and sy are picture pixels per canvas pixel, so marks divide a picture position by them. A
// 6000 x 4000 picture on a 1500 x 1000 canvas gives 4 and 4. The sides are scaled separately
// because the converter rounds each to whole pixels. The canvas sides must not be zero.
Background from_colour(const image::LumaImage& picture, RgbCanvas canvas) {
    Background bg;
    bg.sx = double(picture.width) / double(canvas.width);
    bg.sy = double(picture.height) / double(canvas.height);
    bg.canvas = std::move(canvas);
    return bg;
}

}  // namespace

std::expected<RgbCanvas, std::string> rgb_picture_via_sips(const std::string& path, std::uint64_t size) {
    auto dir = platform::TempDir::create();
    if (!dir) return std::unexpected(fmt::format("{}: {}", platform::image_converter_name(), dir.error()));
    const std::string out = (dir->path() / fmt::format("sorvenna_color_{}.tiff", platform::time_stamp_ns())).string();
    // A small or zero grid size still asks for 256 pixels on the longer side.
    const std::uint64_t n = std::max<std::uint64_t>(size, 256);
    // -Z bounds the longer side and keeps the aspect ratio.
    auto run = platform::run_image_converter(
        {"-Z", std::to_string(n), "-s", "format", "tiff", platform::absolute_path(path), "--out", out}, "color conversion");
    if (!run) return std::unexpected(run.error());
    auto tif = tiff::read_file(out);
    if (!tif) return std::unexpected(tif.error());
    // A zero side has to stop here, because from_colour divides by both.
    if (!tif->rgb || tif->width == 0 || tif->height == 0)
        return std::unexpected(std::string("converted image has no RGB samples"));
    return RgbCanvas{tif->width, tif->height, std::move(*tif->rgb)};
}

// Each source that fails hands over to the next and its error text is dropped, so the caller gets
// a background in every case and learns of no failure.
Background grid_background(const image::LumaImage& picture, std::uint64_t grid_size,
                           const std::optional<std::string>& input_path) {
    if (input_path) {
        if (auto c = rgb_picture_via_sips(*input_path, grid_size)) return from_colour(picture, std::move(*c));
        if (auto jpeg = image::largest_embedded_jpeg(*input_path)) {
            // The directory object stays in scope until the conversion below has returned, since
            // the JPEG it reads lies inside.
            if (auto dir = platform::TempDir::create()) {
                const std::string tmp =
                    (dir->path() / fmt::format("sorvenna_color_{}.jpg", platform::time_stamp_ns())).string();
                if (platform::replace_file(tmp, *jpeg)) {
                    if (auto c = rgb_picture_via_sips(tmp, grid_size)) return from_colour(picture, std::move(*c));
                }
            }
        }
    }
    GreyPreview g = grey_preview(picture, grid_size);
    Background bg;
    bg.canvas = RgbCanvas::blank(g.width, g.height);
    // g.bytes has one entry per canvas pixel; each is copied to the three channels, which gives a
    // neutral grey.
    for (std::size_t i = 0; i < g.bytes.size(); ++i)
        std::fill_n(bg.canvas.bytes.begin() + std::ptrdiff_t(3 * i), 3, g.bytes[i]);
    // One preview pixel stands for exactly k x k samples, even where the picture side is no
    // multiple of k.
    bg.sx = bg.sy = double(g.k);
    return bg;
}

GreyPreview grey_preview(const image::LumaImage& picture, std::uint64_t target) {
    const std::size_t w = picture.width, h = picture.height;
    const std::uint64_t t = std::max<std::uint64_t>(target, 1);
    const std::uint64_t longest = std::max(w, h);
    GreyPreview g;
    // Rounded up, so the longer side does not exceed the target: 6000 at target 1600 gives k = 4
    // and 1500 pixels. The outer max keeps k at 1 for an empty picture, which would otherwise
    // divide by zero below.
    g.k = std::size_t(std::max<std::uint64_t>((longest + t - 1) / t, 1));
    // Columns and rows past the last full block are cut off: 1001 at k = 4 gives 250.
    g.width = w / g.k;
    g.height = h / g.k;
    std::vector<float> plane(g.width * g.height, 0.0f);
    std::vector<double> sum(g.width);
    std::vector<std::uint32_t> count(g.width);
    for (std::size_t Y = 0; Y < g.height; ++Y) {
        std::fill(sum.begin(), sum.end(), 0.0);
        std::fill(count.begin(), count.end(), 0u);
        for (std::size_t j = 0; j < g.k; ++j) {
            const float* row = picture.data.data() + (Y * g.k + j) * w;
            for (std::size_t X = 0; X < g.width; ++X) {
                const float* p = row + X * g.k;
                for (std::size_t i = 0; i < g.k; ++i) {
                    // NaN and infinite samples count neither in the sum nor in the divisor, so one
                    // bad sample does not spoil its block.
                    if (std::isfinite(p[i])) {
                        sum[X] += p[i];
                        ++count[X];
                    }
                }
            }
        }
        for (std::size_t X = 0; X < g.width; ++X)
            plane[Y * g.width + X] = count[X] ? float(sum[X] / count[X]) : 0.0f;
    }
    g.bytes = stretch_to_u8(plane);
    return g;
}

std::vector<std::uint8_t> stretch_to_u8(std::span<const float> values) {
    std::vector<std::uint8_t> out(values.size(), 0);
    std::vector<float> finite;
    finite.reserve(values.size());
    for (float v : values)
        if (std::isfinite(v)) finite.push_back(v);
    if (finite.empty()) return out;
    const std::size_t m = finite.size();
    const auto at = [&](std::size_t k) {
        // Partly reorders finite on each call, which is harmless to the next call because the
        // whole range is searched again.
        std::nth_element(finite.begin(), finite.begin() + std::ptrdiff_t(k), finite.end());
        return finite[k];
    };
    // The black and white points are ranks, so a few outliers do not set the range. With m = 2100
    // they are entries 6 and 2096.
    const std::size_t ilo = std::size_t(0.003 * double(m));
    const std::size_t ihi = std::min(m - 1, std::size_t(0.9985 * double(m)));
    const float hi = at(ihi);
    const float lo = at(ilo);
    // A flat plane has hi == lo; the floor avoids a division by zero and every value equal to lo
    // comes out black.
    const float range = std::max(hi - lo, 1e-12f);
    for (std::size_t i = 0; i < values.size(); ++i) {
        float t = (values[i] - lo) / range;
        // NaN keeps the 0 from the allocation. Infinities go on to the clamp and end as 255 or 0.
        if (std::isnan(t)) continue;
        t = std::min(std::max(t, 0.0f), 1.0f);
        // The exponent below 1 lifts faint values: t = 0.01 becomes 36 instead of 2.
        const double b = 255.0 * std::pow(double(t), 0.42);
        out[i] = b >= 255 ? 255 : b > 0 ? std::uint8_t(b) : 0;
    }
    return out;
}

}  // namespace sorvenna::overlay
