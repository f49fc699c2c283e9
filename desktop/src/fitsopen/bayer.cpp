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
    // A true Bayer cell (green on one diagonal, red and blue on the other)
    // lets inner pixels take their two or four neighbours without testing
    // each of the window's nine.
    const bool bayer = (cell[0] == 1 && cell[3] == 1 && cell[1] + cell[2] == 2 && cell[1] != 1) ||
                       (cell[1] == 1 && cell[2] == 1 && cell[0] + cell[3] == 2 && cell[0] != 1);

    std::vector<std::vector<float>> out(3);
    for (auto& p : out) platform::resize_on_huge_pages(p, width * height);
    // The window rule: a pixel keeps its own value in its own colour; every
    // other colour is the mean of that colour's pixels in the 3 x 3 window,
    // clipped at the edges, summed in row order.
    auto window = [&](std::size_t x, std::size_t y) {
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
        for (int c = 0; c < 3; ++c) out[std::size_t(c)][i] = c == own ? plane[i] : sum[c] / std::max(count[c], 1.0f);
    };
    // Inner pixels of one phase (x = x0, x0 + 2, ... below width - 1) of row y,
    // with the sums in the same order as the window's.
    auto inner = [&](std::size_t y, std::size_t x0) {
        const float* up = plane.data() + (y - 1) * width;
        const float* mid = plane.data() + y * width;
        const float* down = plane.data() + (y + 1) * width;
        const std::size_t row = y * width;
        const int own = colour(x0, y);
        if (own != 1) {
            float* self = out[std::size_t(own)].data() + row;
            float* green = out[1].data() + row;
            float* other = out[std::size_t(2 - own)].data() + row;
            for (std::size_t x = x0; x + 1 < width; x += 2) {
                self[x] = mid[x];
                green[x] = (((0.0f + up[x]) + mid[x - 1]) + mid[x + 1] + down[x]) / 4.0f;
                other[x] = (((0.0f + up[x - 1]) + up[x + 1]) + down[x - 1] + down[x + 1]) / 4.0f;
            }
        } else {
            float* self = out[1].data() + row;
            float* side = out[std::size_t(colour(x0 + 1, y))].data() + row;
            float* vertical = out[std::size_t(colour(x0, y + 1))].data() + row;
            for (std::size_t x = x0; x + 1 < width; x += 2) {
                self[x] = mid[x];
                side[x] = ((0.0f + mid[x - 1]) + mid[x + 1]) / 2.0f;
                vertical[x] = ((0.0f + up[x]) + down[x]) / 2.0f;
            }
        }
    };
    auto rows = [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            if (!bayer || y == 0 || y + 1 >= height || width < 3) {
                for (std::size_t x = 0; x < width; ++x) window(x, y);
                continue;
            }
            window(0, y);
            inner(y, 1);
            inner(y, 2);
            window(width - 1, y);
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
