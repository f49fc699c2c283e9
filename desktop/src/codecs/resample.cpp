// Separable Lanczos-3 resampling of 8-bit RGBA rasters.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "codecs.hpp"

namespace brevant::codecs {

namespace {

constexpr double kPi = 3.14159265358979323846;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = kPi * x;
    return std::sin(px) / px;
}

double lanczos3(double x) {
    x = std::fabs(x);
    return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// For each output position along one axis: the first source index and the
// normalised weights of the source samples it draws from.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<float> weights;  // `stride` per output position
    std::uint32_t stride = 0;
};

Taps make_taps(std::uint32_t in, std::uint32_t out) {
    const double scale = double(out) / double(in);
    const double stretch = scale < 1.0 ? 1.0 / scale : 1.0;  // kernel widened when shrinking
    const double support = 3.0 * stretch;
    Taps t;
    t.stride = std::uint32_t(std::ceil(2.0 * support)) + 1;
    t.first.resize(out);
    t.count.resize(out);
    t.weights.assign(std::size_t(out) * t.stride, 0.0f);
    std::vector<double> w(t.stride);
    for (std::uint32_t o = 0; o < out; ++o) {
        const double centre = (o + 0.5) / scale - 0.5;  // pixel centres line up
        const auto lo = std::int64_t(std::max(0.0, std::ceil(centre - support)));
        const auto hi = std::int64_t(std::min(double(in) - 1.0, std::floor(centre + support)));
        double sum = 0.0;
        std::uint32_t n = 0;
        for (std::int64_t i = lo; i <= hi && n < t.stride; ++i, ++n) {
            w[n] = lanczos3((double(i) - centre) / stretch);
            sum += w[n];
        }
        t.first[o] = std::uint32_t(lo);
        t.count[o] = n;
        for (std::uint32_t k = 0; k < n; ++k)
            t.weights[std::size_t(o) * t.stride + k] = float(sum != 0.0 ? w[k] / sum : (k == 0 ? 1.0 : 0.0));
    }
    return t;
}

inline std::uint8_t to_u8(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return std::uint8_t(v + 0.5f);
}

}  // namespace

namespace {

// One source row resampled horizontally into out_w RGBA floats.
void horizontal_row(const std::uint8_t* src, const Taps& tx, std::uint32_t out_w, float* dst) {
    for (std::uint32_t x = 0; x < out_w; ++x) {
        const float* wt = &tx.weights[std::size_t(x) * tx.stride];
        const std::uint8_t* s = src + std::size_t(tx.first[x]) * 4;
        float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        for (std::uint32_t k = 0; k < tx.count[x]; ++k, s += 4) {
            a0 += wt[k] * s[0];
            a1 += wt[k] * s[1];
            a2 += wt[k] * s[2];
            a3 += wt[k] * s[3];
        }
        dst[4 * x] = a0, dst[4 * x + 1] = a1, dst[4 * x + 2] = a2, dst[4 * x + 3] = a3;
    }
}

}  // namespace

std::vector<std::uint8_t> resize_lanczos3(std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h,
                                          std::uint32_t out_w, std::uint32_t out_h) {
    // Each band of output rows keeps the horizontally resampled source rows it
    // needs in a small ring (one slot per vertical tap), so no intermediate
    // picture is ever held: fresh memory is the expensive part on big frames.
    const Taps tx = make_taps(w, out_w);
    const Taps ty = make_taps(h, out_h);
    const std::size_t row = std::size_t(out_w) * 4;
    std::vector<std::uint8_t> out(row * out_h);
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, out_h, 32), [&](const tbb::blocked_range<std::uint32_t>& r) {
        const std::uint32_t slots = std::max<std::uint32_t>(ty.stride, 1);
        std::vector<float> ring(std::size_t(slots) * row);
        std::vector<std::int64_t> held(slots, -1);
        std::vector<float> acc(row);
        for (std::uint32_t y = r.begin(); y < r.end(); ++y) {
            std::fill(acc.begin(), acc.end(), 0.0f);
            const float* wt = &ty.weights[std::size_t(y) * ty.stride];
            for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
                const std::uint32_t sy = ty.first[y] + k;
                const std::uint32_t slot = sy % slots;
                float* line = ring.data() + std::size_t(slot) * row;
                if (held[slot] != sy) {
                    horizontal_row(rgba.data() + std::size_t(sy) * w * 4, tx, out_w, line);
                    held[slot] = sy;
                }
                const float wk = wt[k];
                for (std::size_t i = 0; i < row; ++i) acc[i] += wk * line[i];
            }
            std::uint8_t* dst = out.data() + std::size_t(y) * row;
            for (std::size_t i = 0; i < row; ++i) dst[i] = to_u8(acc[i]);
        }
    });
    return out;
}

}  // namespace brevant::codecs
