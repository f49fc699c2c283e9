/*
 * Dilates a mask by computing each pixel's city-block distance to the nearest set pixel and
 * comparing it with the radius. The distance is built from a sweep in both directions along rows,
 * then in both directions along columns, and the last sweep also writes the result. The entry
 * point first handles radius 0 and radii that cover the whole image without distances, then picks
 * the narrowest distance type that can hold the radius.
 */
#include "mask_dilation.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace hh_tiled {

namespace {

constexpr uint64_t kColumnBlock = 64;

// Saturating d + 1.
template <class T>
inline T inc(T d) {
    // The sum is taken in 64 bits so that the largest value stays put instead of wrapping to 0,
    // which would read as a set pixel.
    return T(std::min<uint64_t>(uint64_t(d) + 1, std::numeric_limits<T>::max()));
}

// Distance transform by a row pass then a column pass over 64-column blocks;
// the column pass's upward sweep writes the output bytes.
template <class T>
void binary_dilation_l1_u8_scalar(const uint8_t* in, uint8_t* out, uint64_t h, uint64_t w, uint32_t iterations) {
    constexpr T far = std::numeric_limits<T>::max();
    std::vector<T> dist(static_cast<size_t>(h * w));
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, h, 16), [&](const tbb::blocked_range<uint64_t>& rows) {
        for (uint64_t y = rows.begin(); y < rows.end(); ++y) {
            const uint8_t* m = in + y * w;
            T* d = dist.data() + y * w;
            // The largest value means that no set pixel has been met yet.
            T prev = far;
            for (uint64_t x = 0; x < w; ++x) {
                prev = m[x] ? T(0) : inc(prev);
                d[x] = prev;
            }
            // Starts at the last column but one, as the last has no right neighbour. For the row 0
            // 1 0 0 the first sweep gives far, 0, 1, 2, and this one lowers the first entry to 1.
            for (uint64_t x = w - 1; x-- > 0;) d[x] = std::min(d[x], inc(d[x + 1]));
        }
    });
    const uint64_t blocks = (w + kColumnBlock - 1) / kColumnBlock;
    const T limit = static_cast<T>(std::min<uint64_t>(iterations, far));
    // Starts only after all rows are done, since the column sweeps read finished row distances.
    // Each block touches just its own columns, so blocks run in parallel without sharing elements.
    tbb::parallel_for(uint64_t(0), blocks, [&](uint64_t b) {
        const uint64_t x0 = b * kColumnBlock, bw = std::min(kColumnBlock, w - x0);
        for (uint64_t y = 1; y < h; ++y) {
            T* d = dist.data() + y * w + x0;
            const T* u = d - w;
            for (uint64_t x = 0; x < bw; ++x) d[x] = std::min(d[x], inc(u[x]));
        }
        for (uint64_t y = h; y-- > 0;) {
            T* d = dist.data() + y * w + x0;
            uint8_t* o = out + y * w + x0;
            if (y + 1 < h) {
                const T* lo = d + w;
                for (uint64_t x = 0; x < bw; ++x) d[x] = std::min(d[x], inc(lo[x]));
            }
            // The distance is final here: the downward sweep has finished and the row below has
            // already been taken into account.
            for (uint64_t x = 0; x < bw; ++x) o[x] = d[x] <= limit ? 1 : 0;
        }
    });
}

}  // namespace

void binary_dilation_l1_u8(std::span<const uint8_t> in, std::span<uint8_t> out, uint64_t h, uint64_t w,
                           uint32_t iterations) {
    const uint64_t n = h * w;
    if (n == 0) return;
    if (iterations == 0) {
        tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 1 << 16), [&](const tbb::blocked_range<uint64_t>& r) {
            for (uint64_t i = r.begin(); i < r.end(); ++i) out[i] = in[i] ? 1 : 0;
        });
        return;
    }
    uint64_t reach;
    if (__builtin_add_overflow(h, w, &reach)) reach = UINT64_MAX;
    // Two pixels are at most (h − 1) + (w − 1) apart, so from h + w on a single set pixel reaches
    // everything. In a 3 × 4 image the largest distance is 5 and this branch starts at 7.
    if (iterations >= reach) {
        std::atomic<bool> found{false};
        tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 1 << 16), [&](const tbb::blocked_range<uint64_t>& r) {
            // The flag only saves work here; the value that matters is read after the parallel
            // loop has joined.
            if (found.load(std::memory_order_relaxed)) return;
            for (uint64_t i = r.begin(); i < r.end(); ++i)
                if (in[i]) {
                    found.store(true, std::memory_order_relaxed);
                    return;
                }
        });
        std::fill(out.begin(), out.begin() + n, found.load() ? 1 : 0);
        return;
    }
    // With 16 bits the limit is at most 65534, so the saturated value 65535 stays above it and
    // means out of reach.
    if (iterations < 65535)
        binary_dilation_l1_u8_scalar<uint16_t>(in.data(), out.data(), h, w, iterations);
    else
        binary_dilation_l1_u8_scalar<uint32_t>(in.data(), out.data(), h, w, iterations);
}

}  // namespace hh_tiled
