// The Bayer option and demosaicing of one-shot-colour pictures.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>

#include "fitsopen.hpp"
#include "platform.hpp"
#include "tasks.hpp"

namespace brevant::fitsopen {
namespace {

int channel_of(char letter) { return letter == 'R' ? 0 : letter == 'G' ? 1 : 2; }

}  // namespace

std::vector<std::vector<float>> demosaic(std::span<const float> plane, std::size_t width, std::size_t height,
                                         std::string_view pattern, std::size_t x_offset, std::size_t y_offset,
                                         bool parallel) {
    // colour[(y parity) * 2 + (x parity)] for the pixel (x, y).
    std::array<int, 4> cell{};
    for (std::size_t i = 0; i < 4; ++i) cell[i] = channel_of(pattern[i]);
    const std::size_t xo = x_offset & 1, yo = y_offset & 1;
    auto colour = [&](std::size_t x, std::size_t y) { return cell[2 * ((y + yo) & 1) + ((x + xo) & 1)]; };

    std::vector<std::vector<float>> out(3);
    for (auto& p : out) platform::resize_on_huge_pages(p, width * height);
    auto rows = [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            for (std::size_t x = 0; x < width; ++x) {
                float sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
                const std::size_t ya = y == 0 ? 0 : y - 1, yb = std::min(y + 1, height - 1);
                const std::size_t xa = x == 0 ? 0 : x - 1, xb = std::min(x + 1, width - 1);
                for (std::size_t yy = ya; yy <= yb; ++yy)
                    for (std::size_t xx = xa; xx <= xb; ++xx) {
                        const int c = colour(xx, yy);
                        sum[c] += plane[yy * width + xx];
                        count[c] += 1.0f;
                    }
                const std::size_t i = y * width + x;
                const int own = colour(x, y);
                for (int c = 0; c < 3; ++c)
                    out[std::size_t(c)][i] = c == own ? plane[i] : sum[c] / std::max(count[c], 1.0f);
            }
        }
    };
    if (parallel && width > 0 && height > 0) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, height, 8),
                          [&](const tbb::blocked_range<std::size_t>& r) { rows(r.begin(), r.end()); });
    } else if (width > 0) {
        rows(0, height);
    }
    return out;
}

ReadResult apply_bayer_option(Picture picture, std::string_view option) {
    ReadResult r;
    const auto forced = bayer_pattern(option);
    if (option == "none") {
        picture.bayer.reset();
    } else if (forced) {
        picture.bayer = forced;
        picture.bayer_x_offset = 0;
        picture.bayer_y_offset = 0;
    }
    r.no_pattern = option == "auto" && picture.planes.size() == 1 && !picture.bayer;
    if (picture.planes.size() == 1 && picture.bayer) {
        auto planes = demosaic(picture.planes[0], picture.width, picture.height, *picture.bayer,
                               picture.bayer_x_offset, picture.bayer_y_offset, tasks::qy_perf_host_v2());
        picture.planes = std::move(planes);
        r.debayered = true;
    }
    r.picture = std::move(picture);
    return r;
}

}  // namespace brevant::fitsopen
