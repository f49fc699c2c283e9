#include "stars/detect.hpp"

#include <algorithm>
#include <bit>
#include <compare>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/numeric.hpp"

namespace sorvenna::detect {

namespace {

constexpr std::size_t kMinSide = 32;
constexpr double kTile = 64.0;
constexpr std::size_t kTileSize = 64;
constexpr std::size_t kMinTileValues = 16;
constexpr float kMadToSigma = 1.4826f;
constexpr double kSeedSigmas = 4.0;
constexpr double kGrowSigmas = 2.5;
constexpr std::size_t kMaxBlobPixels = 20000;
constexpr std::size_t kMinBlobPixels = 3;
constexpr std::size_t kCellColumns = 6;
constexpr std::size_t kCellRows = 4;

// Signed key whose integer order is the IEEE total order of the float.
inline std::int32_t total_key(float v) {
    std::int32_t i;
    std::memcpy(&i, &v, sizeof i);
    return i ^ ((i >> 31) & 0x7fffffff);
}

// Unsigned key whose order is the IEEE total order, and its inverse.
inline std::uint32_t order_key(float v) { return std::uint32_t(total_key(v)) ^ 0x80000000u; }
inline float from_order_key(std::uint32_t k) {
    const auto i = std::int32_t(k ^ 0x80000000u);
    const std::int32_t bits = i ^ ((i >> 31) & 0x7fffffff);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The k-th smallest value (IEEE total order) by radix selection on the order
// keys: the keys' span is taken first, then histogram passes of at most 11
// bits over the offsets from the smallest key, from the top bits down, each
// keeping only the keys of the bin that holds rank k. Sky tiles span few
// keys, so two passes usually do; four interleaved histograms keep the
// counts of one crowded bin from waiting on each other.
struct RadixScratch {
    std::vector<std::uint32_t> a, b;
};

float kth_value(std::span<const float> values, std::size_t k, RadixScratch& s) {
    const std::size_t n = values.size();
    s.a.resize(n);
    std::uint32_t lo = 0xffffffffu, hi = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t x = order_key(values[i]);
        s.a[i] = x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    if (hi <= lo) return from_order_key(lo);
    int bits = 32 - std::countl_zero(hi - lo);
    std::uint32_t hist[4][2048];
    std::vector<std::uint32_t>* cur = &s.a;
    std::vector<std::uint32_t>* next = &s.b;
    std::uint32_t key = 0;  // offset from lo
    for (;;) {
        const int width = std::min(bits, 11);
        const int shift = bits - width;
        const std::uint32_t mask = (1u << width) - 1;
        const std::size_t bins = std::size_t(1) << width;
        for (auto& h : hist) std::fill(h, h + bins, 0u);
        const std::uint32_t* d = cur->data();
        const std::size_t m = cur->size();
        std::size_t i = 0;
        for (; i + 4 <= m; i += 4) {
            ++hist[0][((d[i] - lo) >> shift) & mask];
            ++hist[1][((d[i + 1] - lo) >> shift) & mask];
            ++hist[2][((d[i + 2] - lo) >> shift) & mask];
            ++hist[3][((d[i + 3] - lo) >> shift) & mask];
        }
        for (; i < m; ++i) ++hist[0][((d[i] - lo) >> shift) & mask];
        std::uint32_t bin = 0;
        std::size_t below = 0;
        for (;; ++bin) {
            const std::size_t c = std::size_t(hist[0][bin]) + hist[1][bin] + hist[2][bin] + hist[3][bin];
            if (below + c > k) break;
            below += c;
        }
        k -= below;
        key |= bin << shift;
        if (shift == 0) break;
        next->resize(m);
        std::uint32_t* o = next->data();
        std::size_t kept = 0;
        for (std::size_t j = 0; j < m; ++j) {
            o[kept] = d[j];
            kept += (((d[j] - lo) >> shift) & mask) == bin ? 1 : 0;
        }
        next->resize(kept);
        std::swap(cur, next);
        bits = shift;
    }
    return from_order_key(key + lo);
}

// Where a pixel coordinate falls in the tile grid along one axis.
struct GridPos {
    std::size_t lo = 0;
    std::size_t hi = 0;
    double frac = 0;
};

GridPos grid_pos(double p, std::size_t n) {
    const double g = numeric::clamp(p / kTile - 0.5, 0.0, double(n - 1));
    GridPos pos;
    pos.lo = numeric::saturating_cast<std::size_t>(std::floor(g));
    if (pos.lo > n - 1) pos.lo = n - 1;
    pos.hi = std::min(pos.lo + 1, n - 1);
    pos.frac = g - double(pos.lo);
    return pos;
}

// The one bilinear formula, shared by tile_lookup and the detector's cached path.
inline double bilinear(const float* g, std::size_t nx, const GridPos& px, const GridPos& py) {
    const double fx = px.frac;
    const double fy = py.frac;
    const double g00 = g[px.lo + nx * py.lo];
    const double g10 = g[px.hi + nx * py.lo];
    const double g01 = g[px.lo + nx * py.hi];
    const double g11 = g[px.hi + nx * py.hi];
    return (1 - fy) * ((1 - fx) * g00 + fx * g10) + fy * ((1 - fx) * g01 + fx * g11);
}

bool plane_usable(std::span<const float> plane, std::size_t width, std::size_t height) {
    if (width < kMinSide || height < kMinSide) return false;
    if (width > plane.size() / height) return false;  // also guards width * height overflow
    return true;
}

// Runs body(begin, end) over [0, n) in contiguous chunks, on several threads
// when the work is large. Every chunk writes only its own rows, so the result
// does not depend on the number of threads. An exception of any chunk (out of
// memory) reaches the caller once all chunks have ended.
template <typename Body>
void for_row_chunks(std::size_t n, std::size_t pixels_per_row, const Body& body) {
    constexpr std::size_t kMinPixelsPerThread = std::size_t(1) << 20;
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t by_work = std::max<std::size_t>(1, n * pixels_per_row / kMinPixelsPerThread);
    const std::size_t threads = std::min({hw, by_work, std::size_t(8), std::max<std::size_t>(n, 1)});
    if (threads <= 1) {
        body(std::size_t(0), n);
        return;
    }
    std::mutex failed_lock;
    std::exception_ptr failed;
    auto run = [&](std::size_t b, std::size_t e) {
        try {
            body(b, e);
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failed_lock);
            if (!failed) failed = std::current_exception();
        }
    };
    const std::size_t step = (n + threads - 1) / threads;
    {
        std::vector<std::jthread> pool;
        pool.reserve(threads - 1);
        for (std::size_t t = 1; t < threads; ++t) {
            const std::size_t b = std::min(n, t * step), e = std::min(n, b + step);
            if (b >= e) continue;
            try {
                pool.emplace_back(run, b, e);
            } catch (const std::system_error&) {
                run(b, e);  // no thread to be had: do the chunk here
            }
        }
        run(0, std::min(n, step));
    }  // the pool joins here
    if (failed) std::rethrow_exception(failed);
}

// Background and noise per tile (median and 1.4826 x MAD of its finite values);
// tiles without usable statistics take the medians over the measured tiles.
// False when no tile could be measured.
bool tile_statistics(std::span<const float> plane, std::size_t width, std::size_t height,
                     std::size_t nx, std::size_t ny, std::vector<float>& bg,
                     std::vector<float>& noise) {
    bg.assign(nx * ny, 0.0f);
    noise.assign(nx * ny, std::numeric_limits<float>::infinity());
    // Rows of tiles in chunks on several threads: each tile writes only its
    // own entries, so the statistics do not depend on the threads.
    for_row_chunks(ny, width * kTileSize, [&](std::size_t j_begin, std::size_t j_end) {
        std::vector<float> buf;
        buf.reserve(kTileSize * kTileSize);
        RadixScratch scratch;
        scratch.a.reserve(kTileSize * kTileSize);
        scratch.b.reserve(kTileSize * kTileSize);
        for (std::size_t j = j_begin; j < j_end; ++j) {
            const std::size_t y0 = j * kTileSize;
            const std::size_t y1 = std::min(y0 + kTileSize, height);
            for (std::size_t i = 0; i < nx; ++i) {
                const std::size_t x0 = i * kTileSize;
                const std::size_t x1 = std::min(x0 + kTileSize, width);
                buf.clear();
                for (std::size_t y = y0; y < y1; ++y) {
                    const float* row = plane.data() + y * width;
                    for (std::size_t x = x0; x < x1; ++x)
                        if (std::isfinite(row[x])) buf.push_back(row[x]);
                }
                if (buf.size() < kMinTileValues) continue;
                const std::size_t k = buf.size() / 2;
                const float median = kth_value(buf, k, scratch);
                for (float& v : buf) v = std::fabs(v - median);
                const float mad = kth_value(buf, k, scratch);
                if (mad > 0.0f) {
                    bg[i + nx * j] = median;
                    noise[i + nx * j] = kMadToSigma * mad;
                }
            }
        }
    });
    std::vector<float> good_bg;
    std::vector<float> good_noise;
    for (std::size_t t = 0; t < nx * ny; ++t) {
        if (std::isfinite(noise[t])) {
            good_bg.push_back(bg[t]);
            good_noise.push_back(noise[t]);
        }
    }
    if (good_bg.empty()) return false;
    const std::size_t k = good_bg.size() / 2;
    const float fill_bg = select_kth_f32(good_bg, k);
    const float fill_noise = select_kth_f32(good_noise, k);
    for (std::size_t t = 0; t < nx * ny; ++t) {
        if (!std::isfinite(noise[t])) {
            bg[t] = fill_bg;
            noise[t] = fill_noise;
        }
    }
    return true;
}

std::vector<DetectedStar> spatial_cap(const std::vector<DetectedStar>& sorted, std::size_t width,
                                      std::size_t height, std::size_t max_stars) {
    auto cells = empty_cells();
    auto cell_of = [](double p, std::size_t side, std::size_t n) {
        const double f = std::floor(p / double(side) * double(n));
        return std::min(numeric::saturating_cast<std::size_t>(f), n - 1);
    };
    for (const DetectedStar& s : sorted) {
        const std::size_t c = cell_of(s.x, width, kCellColumns);
        const std::size_t r = cell_of(s.y, height, kCellRows);
        cells[c + kCellColumns * r].push_back(s);
    }
    std::vector<DetectedStar> taken;
    taken.reserve(max_stars);
    for (std::size_t pass = 0; taken.size() < max_stars; ++pass) {
        bool took = false;
        for (const auto& cell : cells) {
            if (cell.size() > pass) {
                taken.push_back(cell[pass]);
                took = true;
                if (taken.size() == max_stars) break;
            }
        }
        if (!took) break;
    }
    sort_by_flux(taken);
    return taken;
}

DetectedStar to_full_frame(const DetectedStar& s, std::size_t d, std::size_t width,
                           std::size_t height) {
    // std::fmin would turn a NaN position into the bound; a NaN must stay NaN.
    auto map = [d](double p, std::size_t side) {
        const double full = (p + 0.5) * double(d) - 0.5;
        const double last = double(side - 1);
        return last < full ? last : full;
    };
    return {map(s.x, width), map(s.y, height), s.flux};
}

// Taps of the Gaussian blur, l = -r .. r with r = ceil(3 sigma): f32 weights
// normalised in f64, each rounded to f32 and widened again. Kept out of line:
// with a constant sigma the compiler would fold std::exp at build time, whose
// last bit can differ from the library's, and the blur must not depend on that.
[[gnu::noipa]] std::vector<double> gauss_kernel(double sigma) {
    const auto r = std::ptrdiff_t(std::ceil(3.0 * sigma));
    std::vector<float> taps(std::size_t(2 * r + 1));
    double sum = 0;
    for (std::ptrdiff_t l = -r; l <= r; ++l) {
        taps[std::size_t(l + r)] = float(std::exp(-double(l * l) / (2.0 * sigma * sigma)));
        sum += double(taps[std::size_t(l + r)]);
    }
    std::vector<double> kernel(taps.size());
    for (std::size_t t = 0; t < taps.size(); ++t) kernel[t] = double(float(double(taps[t]) / sum));
    return kernel;
}


// Register-blocked accumulation: for each output x, acc = sum over taps t in
// order of kernel[t] * value(t, x), in f64. Blocks of outputs stay in vector
// registers (pairs of f64, each lane its own output) across all taps, so the
// order of the additions for each output is the plain loop's.
using F64x2 = double __attribute__((vector_size(16)));
using F32x2 = float __attribute__((vector_size(8)));

inline F64x2 load_f64x2(const double* p) {
    F64x2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline F64x2 load_f32x2(const float* p) {
    F32x2 v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, F64x2);
}

constexpr std::size_t kLanes = 2;
constexpr std::size_t kRowVectors = 8;  // 16 outputs per block of the horizontal pass
constexpr std::size_t kPairVectors = 4; // 8 outputs per block of each row of a vertical pair

// One row of the horizontal blur: out[x] = f32(sum_t kernel[t] * padded[x + t + offset]).
void blur_row(const double* padded, std::size_t offset, std::span<const double> kernel, std::size_t width,
              float* out) {
    const double* base = padded + offset;
    constexpr std::size_t block = kRowVectors * kLanes;
    std::size_t x = 0;
    for (; x + block <= width; x += block) {
        F64x2 a[kRowVectors] = {};
        for (std::size_t t = 0; t < kernel.size(); ++t) {
            const F64x2 k = {kernel[t], kernel[t]};
            const double* src = base + t + x;
            for (std::size_t i = 0; i < kRowVectors; ++i) a[i] += k * load_f64x2(src + kLanes * i);
        }
        for (std::size_t i = 0; i < kRowVectors; ++i)
            for (std::size_t l = 0; l < kLanes; ++l) out[x + kLanes * i + l] = float(a[i][l]);
    }
    for (; x < width; ++x) {
        double a = 0;
        for (std::size_t t = 0; t < kernel.size(); ++t) a += kernel[t] * base[t + x];
        out[x] = float(a);
    }
}

// One row of the vertical blur: out[x] = sum_l kernel[l] * rows[l][x] in f64, rows
// the source row of each tap (edge rows already replicated).
void blur_column(const float* const* rows, std::span<const double> kernel, std::size_t width, double* out) {
    for (std::size_t x = 0; x < width; ++x) {
        double a = 0;
        for (std::size_t t = 0; t < kernel.size(); ++t) a += kernel[t] * double(rows[t][x]);
        out[x] = a;
    }
}

// Two neighbouring rows of the vertical blur at once: rows holds the T + 1
// source rows of the upper output followed by one more, so the upper output
// takes rows[t] and the lower rows[t + 1] with kernel[t]. Each source value is
// loaded once for both; each output still adds its taps in order.
void blur_column_pair(const float* const* rows, std::span<const double> kernel, std::size_t width, double* out0,
                      double* out1) {
    const std::size_t taps = kernel.size();
    constexpr std::size_t block = kPairVectors * kLanes;
    std::size_t x = 0;
    for (; x + block <= width; x += block) {
        F64x2 a0[kPairVectors] = {}, a1[kPairVectors] = {};
        {
            const F64x2 k = {kernel[0], kernel[0]};
            for (std::size_t i = 0; i < kPairVectors; ++i) a0[i] += k * load_f32x2(rows[0] + x + kLanes * i);
        }
        for (std::size_t u = 1; u < taps; ++u) {
            const float* src = rows[u] + x;
            const F64x2 k0 = {kernel[u], kernel[u]}, k1 = {kernel[u - 1], kernel[u - 1]};
            for (std::size_t i = 0; i < kPairVectors; ++i) {
                const F64x2 v = load_f32x2(src + kLanes * i);
                a0[i] += k0 * v;
                a1[i] += k1 * v;
            }
        }
        {
            const F64x2 k = {kernel[taps - 1], kernel[taps - 1]};
            for (std::size_t i = 0; i < kPairVectors; ++i) a1[i] += k * load_f32x2(rows[taps] + x + kLanes * i);
        }
        for (std::size_t i = 0; i < kPairVectors; ++i)
            for (std::size_t l = 0; l < kLanes; ++l) {
                out0[x + kLanes * i + l] = a0[i][l];
                out1[x + kLanes * i + l] = a1[i][l];
            }
    }
    for (; x < width; ++x) {
        double a0 = 0, a1 = 0;
        for (std::size_t t = 0; t < taps; ++t) {
            a0 += kernel[t] * double(rows[t][x]);
            a1 += kernel[t] * double(rows[t + 1][x]);
        }
        out0[x] = a0;
        out1[x] = a1;
    }
}

// Rows [y0, y1) of the difference of the sigma-1 and sigma-5 blurs (kernels k1
// and k5), f32(blur1) - f32(blur5), each exactly as gaussian_smooth computes
// it. The rows stream: the horizontal passes of both blurs share one padded
// row and land in a ring of the last 2 r5 + 2 rows, which the vertical passes
// read with edge rows replicated.
void dog_rows(std::span<const float> plane, std::size_t width, std::size_t height, std::span<const double> k1,
              std::span<const double> k5, std::size_t y0, std::size_t y1, float* response) {
    const auto r1 = std::ptrdiff_t(k1.size() / 2), r5 = std::ptrdiff_t(k5.size() / 2);
    const auto last_row = std::ptrdiff_t(height) - 1;
    const std::size_t ring = std::size_t(2 * r5 + 2);
    std::vector<double> padded(width + 2 * std::size_t(r5));
    std::vector<float> mid1(ring * width), mid5(ring * width);
    std::vector<double> v1(width), v5(width);
    std::vector<const float*> rows1(k1.size() + 1), rows5(k5.size() + 1);
    auto slot = [ring](std::ptrdiff_t q) { return std::size_t(q) % ring; };
    std::ptrdiff_t next = std::max<std::ptrdiff_t>(0, std::ptrdiff_t(y0) - r5);  // next row to blur
    std::vector<double> w1(width), w5(width);
    for (std::size_t y = y0; y < y1;) {
        const bool pair = y + 1 < y1;  // two output rows per sweep where the chunk has them
        const std::ptrdiff_t need = std::min(last_row, std::ptrdiff_t(y + (pair ? 1 : 0)) + r5);
        for (; next <= need; ++next) {
            const float* row = plane.data() + std::size_t(next) * width;
            for (std::size_t i = 0; i < padded.size(); ++i) {
                const std::ptrdiff_t x = std::ptrdiff_t(i) - r5;
                padded[i] = double(row[std::size_t(numeric::clamp<std::ptrdiff_t>(x, 0, std::ptrdiff_t(width) - 1))]);
            }
            blur_row(padded.data(), std::size_t(r5 - r1), k1, width, mid1.data() + slot(next) * width);
            blur_row(padded.data(), 0, k5, width, mid5.data() + slot(next) * width);
        }
        // Source rows of output row y and, one further, of row y + 1.
        for (std::ptrdiff_t l = -r1; l <= r1 + 1; ++l)
            rows1[std::size_t(l + r1)] =
                mid1.data() + slot(numeric::clamp<std::ptrdiff_t>(std::ptrdiff_t(y) + l, 0, last_row)) * width;
        for (std::ptrdiff_t l = -r5; l <= r5 + 1; ++l)
            rows5[std::size_t(l + r5)] =
                mid5.data() + slot(numeric::clamp<std::ptrdiff_t>(std::ptrdiff_t(y) + l, 0, last_row)) * width;
        if (pair) {
            blur_column_pair(rows1.data(), k1, width, v1.data(), w1.data());
            blur_column_pair(rows5.data(), k5, width, v5.data(), w5.data());
        } else {
            blur_column(rows1.data(), k1, width, v1.data());
            blur_column(rows5.data(), k5, width, v5.data());
        }
        float* dst = response + y * width;
        for (std::size_t x = 0; x < width; ++x) dst[x] = float(v1[x]) - float(v5[x]);
        if (pair) {
            float* dst2 = response + (y + 1) * width;
            for (std::size_t x = 0; x < width; ++x) dst2[x] = float(w1[x]) - float(w5[x]);
        }
        y += pair ? 2 : 1;
    }
}

// The difference of the sigma-1 and sigma-5 blurs of a plane, rows spread over
// threads.
std::vector<float> difference_of_gaussians(std::span<const float> plane, std::size_t width, std::size_t height) {
    const std::vector<double> k1 = gauss_kernel(1.0);
    const std::vector<double> k5 = gauss_kernel(5.0);
    std::vector<float> response(width * height);
    for_row_chunks(height, width, [&](std::size_t y0, std::size_t y1) {
        dog_rows(plane, width, height, k1, k5, y0, y1, response.data());
    });
    return response;
}

// Largest value of each 7-wide run along rows: out[i] = max(in[i - 3 .. i + 3])
// for 3 <= i < width - 3, NaN ignored (-inf when all seven are NaN).
void row_max7(const float* in, std::size_t width, float* out) {
    for (std::size_t i = 3; i + 3 < width; ++i) {
        float m = -std::numeric_limits<float>::infinity();
        for (std::size_t k = i - 3; k <= i + 3; ++k) m = in[k] > m ? in[k] : m;
        out[i] = m;
    }
}

}  // namespace

bool keep_all(std::span<const double>) { return true; }

bool no_text_filter(std::span<const double> values) {
    if (values.size() < 25) return true;
    double m = 0.0;
    for (double v : values)
        if (v > m) m = v;  // NaN never compares greater
    const double t = 0.8 * m;
    std::size_t high = 0;
    for (double v : values)
        if (v > t) ++high;
    return double(values.size()) * 0.45 >= double(high);
}

float select_kth_f32(std::span<float> values, std::size_t k) {
    RadixScratch scratch;
    const float kth = kth_value(values, k, scratch);
    const std::int32_t key = total_key(kth);
    // Smaller values first, then those equal to the k-th: index k lands in the
    // equal run, since fewer than k + 1 values are smaller and at least k + 1
    // are not greater.
    auto mid = std::partition(values.begin(), values.end(),
                              [key](float v) { return total_key(v) < key; });
    std::partition(mid, values.end(), [key](float v) { return total_key(v) == key; });
    return values[k];
}

double tile_lookup(std::size_t nx, std::size_t ny, std::span<const float> grid, double x,
                   double y) {
    return bilinear(grid.data(), nx, grid_pos(x, nx), grid_pos(y, ny));
}

void sort_by_flux(std::vector<DetectedStar>& stars) {
    std::stable_sort(stars.begin(), stars.end(), [](const DetectedStar& a, const DetectedStar& b) {
        return numeric::total_less(b.flux, a.flux);
    });
}

std::vector<std::uint8_t> zero_mask(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }

std::vector<std::vector<DetectedStar>> empty_cells() {
    return std::vector<std::vector<DetectedStar>>(kCellColumns * kCellRows);
}

namespace {

// The blobs of the plane in scan order: those the first filter keeps (every
// blob when it is empty) into `first`, and, when a second filter is given,
// those it keeps into `second`. Nothing when the plane is unusable or no
// tile could be measured.
void scan_blobs(std::span<const float> plane, std::size_t width, std::size_t height, const BlobFilter& keep,
                std::vector<DetectedStar>& first, const BlobFilter* also, std::vector<DetectedStar>* second) {
    if (!plane_usable(plane, width, height)) return;
    const std::size_t nx = (width + kTileSize - 1) / kTileSize;
    const std::size_t ny = (height + kTileSize - 1) / kTileSize;
    std::vector<float> bg;
    std::vector<float> noise;
    if (!tile_statistics(plane, width, height, nx, ny, bg, noise)) return;

    // Grid positions depend on one coordinate each: cache them per column and row.
    std::vector<GridPos> col_pos(width);
    std::vector<GridPos> row_pos(height);
    for (std::size_t x = 0; x < width; ++x) col_pos[x] = grid_pos(double(x), nx);
    for (std::size_t y = 0; y < height; ++y) row_pos[y] = grid_pos(double(y), ny);
    auto background_at = [&](std::size_t x, std::size_t y) {
        return bilinear(bg.data(), nx, col_pos[x], row_pos[y]);
    };
    auto noise_at = [&](std::size_t x, std::size_t y) {
        return bilinear(noise.data(), nx, col_pos[x], row_pos[y]);
    };

    // A pixel below the lowest possible seed threshold of its band of tile rows
    // cannot seed; that skips the interpolation for nearly all sky pixels. The
    // margin covers rounding of the interpolation (a convex combination).
    std::vector<double> band_floor(ny);
    for (std::size_t j = 0; j < ny; ++j) {
        const std::size_t j1 = std::min(j + 1, ny - 1);
        double min_bg = std::numeric_limits<double>::infinity();
        double min_nz = std::numeric_limits<double>::infinity();
        for (std::size_t jj : {j, j1}) {
            for (std::size_t i = 0; i < nx; ++i) {
                min_bg = std::min(min_bg, double(bg[i + nx * jj]));
                min_nz = std::min(min_nz, double(noise[i + nx * jj]));
            }
        }
        const double floor = min_bg + kSeedSigmas * min_nz;
        band_floor[j] = floor - 1e-9 * (std::fabs(min_bg) + kSeedSigmas * std::fabs(min_nz));
    }

    const bool keep_everything = !keep;
    std::vector<std::uint8_t> visited = zero_mask(width * height);
    std::vector<std::size_t> stack;
    std::vector<double> values;

    for (std::size_t y = 0; y < height; ++y) {
        const float* row = plane.data() + y * width;
        const double row_floor = band_floor[row_pos[y].lo];
        for (std::size_t x = 0; x < width; ++x) {
            // Nearly every pixel is sky below the band's floor; those (and
            // -inf, which no blob can take in) are passed over first.
            const float value = row[x];
            if (double(value) < row_floor) continue;
            const std::size_t idx = y * width + x;
            if (visited[idx]) continue;
            if (!std::isfinite(value)) {
                visited[idx] = 1;
                continue;
            }
            if (double(value) < background_at(x, y) + kSeedSigmas * noise_at(x, y)) continue;

            visited[idx] = 1;
            stack.clear();
            stack.push_back(idx);
            values.clear();
            double flux = 0;
            double sum_x = 0;
            double sum_y = 0;
            bool abandoned = false;
            while (!stack.empty()) {
                const std::size_t p = stack.back();
                stack.pop_back();
                const std::size_t px = p % width;
                const std::size_t py = p / width;
                const double bgp = background_at(px, py);
                const double v = std::max(double(plane[p]) - bgp, 0.0);
                values.push_back(v);
                if (values.size() > kMaxBlobPixels) {
                    abandoned = true;
                    break;
                }
                flux += v;
                sum_x += v * double(px);
                sum_y += v * double(py);
                const double t = bgp + kGrowSigmas * noise_at(px, py);
                for (int dy = -1; dy <= 1; ++dy) {
                    if ((dy < 0 && py == 0) || (dy > 0 && py + 1 >= height)) continue;
                    const std::size_t ny_ = dy < 0 ? py - 1 : dy > 0 ? py + 1 : py;
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (dx == 0 && dy == 0) continue;
                        if ((dx < 0 && px == 0) || (dx > 0 && px + 1 >= width)) continue;
                        const std::size_t nx_ = dx < 0 ? px - 1 : dx > 0 ? px + 1 : px;
                        const std::size_t q = ny_ * width + nx_;
                        if (visited[q]) continue;
                        const float qv = plane[q];
                        if (std::isfinite(qv) && double(qv) > t) {
                            visited[q] = 1;
                            stack.push_back(q);
                        }
                    }
                }
            }
            if (abandoned) continue;
            if (values.size() < kMinBlobPixels || !(flux > 0)) continue;
            const DetectedStar star{sum_x / flux, sum_y / flux, flux};
            if (keep_everything || keep(values)) first.push_back(star);
            if (also && (*also)(values)) second->push_back(star);
        }
    }
}

// Brightest first, at most max_stars by the balanced pick.
std::vector<DetectedStar> sorted_and_capped(std::vector<DetectedStar> stars, std::size_t width, std::size_t height,
                                            std::size_t max_stars) {
    sort_by_flux(stars);
    if (stars.size() <= max_stars) return stars;
    return spatial_cap(stars, width, height, max_stars);
}

}  // namespace

std::vector<DetectedStar> detect_blobs(std::span<const float> plane, std::size_t width,
                                       std::size_t height, std::size_t max_stars,
                                       const BlobFilter& keep) {
    std::vector<DetectedStar> stars;
    scan_blobs(plane, width, height, keep, stars, nullptr, nullptr);
    return sorted_and_capped(std::move(stars), width, height, max_stars);
}

BlobLists detect_blobs_twice(std::span<const float> plane, std::size_t width, std::size_t height,
                             std::size_t max_stars, const BlobFilter& second) {
    std::vector<DetectedStar> all, kept;
    scan_blobs(plane, width, height, keep_all, all, &second, &kept);
    return {sorted_and_capped(std::move(all), width, height, max_stars),
            sorted_and_capped(std::move(kept), width, height, max_stars)};
}

BinnedPlane bin_plane(std::span<const float> plane, std::size_t width, std::size_t height,
                      std::size_t d) {
    if (d == 0) d = 1;
    if (width == 0 || height == 0 || width > plane.size() / height) return {};
    BinnedPlane out;
    if (d == 1) {
        out.data.assign(plane.begin(), plane.begin() + std::ptrdiff_t(width * height));
        out.width = width;
        out.height = height;
        return out;
    }
    out.width = (width + d - 1) / d;
    out.height = (height + d - 1) / d;
    out.data.assign(out.width * out.height, 0.0f);
    std::vector<double> sums(out.width);
    std::vector<std::size_t> counts(out.width);
    for (std::size_t j = 0; j < out.height; ++j) {
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        const std::size_t y1 = std::min(height, (j + 1) * d);
        for (std::size_t y = j * d; y < y1; ++y) {
            const float* row = plane.data() + y * width;
            for (std::size_t i = 0; i < out.width; ++i) {
                const std::size_t x1 = std::min(width, (i + 1) * d);
                for (std::size_t x = i * d; x < x1; ++x) {
                    if (std::isfinite(row[x])) {
                        sums[i] += double(row[x]);
                        ++counts[i];
                    }
                }
            }
        }
        float* dst = out.data.data() + j * out.width;
        for (std::size_t i = 0; i < out.width; ++i)
            if (counts[i] > 0) dst[i] = float(sums[i] / double(counts[i]));
    }
    return out;
}

std::vector<float> gaussian_smooth(std::span<const float> plane, std::size_t width,
                                   std::size_t height, double sigma) {
    if (width == 0 || height == 0 || width > plane.size() / height) return {};
    const std::size_t n = width * height;
    if (!(sigma > 0) || !std::isfinite(sigma))
        return std::vector<float>(plane.begin(), plane.begin() + std::ptrdiff_t(n));
    const std::vector<double> kernel = gauss_kernel(sigma);
    const auto r = std::ptrdiff_t(kernel.size() / 2);

    // Horizontal pass over a copy of each row padded with its edge values; every
    // output sums its taps in the same order (l = -r .. r), vectorised across x.
    std::vector<float> mid(n);
    std::vector<double> padded(width + 2 * std::size_t(r));
    std::vector<double> acc(width);
    for (std::size_t y = 0; y < height; ++y) {
        const float* row = plane.data() + y * width;
        for (std::ptrdiff_t i = 0; i < std::ptrdiff_t(padded.size()); ++i)
            padded[std::size_t(i)] = double(
                row[std::size_t(numeric::clamp<std::ptrdiff_t>(i - r, 0, std::ptrdiff_t(width) - 1))]);
        std::fill(acc.begin(), acc.end(), 0.0);
        for (std::size_t t = 0; t < kernel.size(); ++t) {
            const double k = kernel[t];
            const double* src = padded.data() + t;
            for (std::size_t x = 0; x < width; ++x) acc[x] += k * src[x];
        }
        float* dst = mid.data() + y * width;
        for (std::size_t x = 0; x < width; ++x) dst[x] = float(acc[x]);
    }
    std::vector<float> out(n);
    // Vertical pass row by row for cache-friendly access: same taps, same order.
    for (std::size_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0);
        for (std::ptrdiff_t l = -r; l <= r; ++l) {
            const std::ptrdiff_t q =
                numeric::clamp<std::ptrdiff_t>(std::ptrdiff_t(y) + l, 0, std::ptrdiff_t(height) - 1);
            const double k = kernel[std::size_t(l + r)];
            const float* src = mid.data() + std::size_t(q) * width;
            for (std::size_t x = 0; x < width; ++x) acc[x] += k * double(src[x]);
        }
        float* dst = out.data() + y * width;
        for (std::size_t x = 0; x < width; ++x) dst[x] = float(acc[x]);
    }
    return out;
}

std::vector<DetectedStar> detect_binned(std::span<const float> plane, std::size_t width,
                                        std::size_t height, std::size_t d, std::size_t cap) {
    if (!plane_usable(plane, width, height) || cap == 0) return {};
    if (d == 0) d = 1;
    const BinnedPlane binned = bin_plane(plane, width, height, d);
    std::vector<DetectedStar> stars =
        detect_blobs(binned.data, binned.width, binned.height, cap, keep_all);
    for (DetectedStar& s : stars) s = to_full_frame(s, d, width, height);
    return stars;
}

std::vector<DetectedStar> find_peaks(std::span<const float> plane, std::size_t width,
                                     std::size_t height, std::size_t d, std::size_t cap) {
    if (!plane_usable(plane, width, height) || cap == 0) return {};
    if (d == 0) d = 1;
    // Binning by 1 is the plane itself: no copy.
    BinnedPlane binned;
    if (d > 1) binned = bin_plane(plane, width, height, d);
    const std::span<const float> cells = d > 1 ? std::span<const float>(binned.data) : plane.first(width * height);
    const std::size_t bw = d > 1 ? binned.width : width;
    const std::size_t bh = d > 1 ? binned.height : height;
    const std::vector<float> response = difference_of_gaussians(cells, bw, bh);
    std::vector<DetectedStar> peaks;
    if (bw >= 7 && bh >= 7) {
        // A cell is a peak when no value of its 7 x 7 window is larger (the
        // window's NaN-ignoring maximum is the cell itself) and some value is
        // smaller. The maximum is separable: 7-wide along rows into a ring of
        // seven rows, then down the columns.
        const std::size_t rows = bh - 6;
        std::vector<std::vector<DetectedStar>> found(rows);
        for_row_chunks(rows, bw, [&](std::size_t a, std::size_t b) {
            std::vector<float> hmax(7 * bw);
            std::vector<float> wmax(bw);
            for (std::size_t jj = a; jj + 1 < a + 7; ++jj)
                row_max7(response.data() + jj * bw, bw, hmax.data() + (jj % 7) * bw);
            for (std::size_t j = a + 3; j < b + 3; ++j) {
                row_max7(response.data() + (j + 3) * bw, bw, hmax.data() + ((j + 3) % 7) * bw);
                std::copy_n(hmax.begin() + std::ptrdiff_t((j - 3) % 7 * bw), bw, wmax.begin());
                for (std::size_t jj = j - 2; jj <= j + 3; ++jj) {
                    const float* h = hmax.data() + (jj % 7) * bw;
                    for (std::size_t i = 3; i + 3 < bw; ++i) wmax[i] = h[i] > wmax[i] ? h[i] : wmax[i];
                }
                const float* row = response.data() + j * bw;
                for (std::size_t i = 3; i + 3 < bw; ++i) {
                    const float r = row[i];
                    if (!(r > 0.0f) || !std::isfinite(r) || wmax[i] > r) continue;
                    bool smaller = false;
                    for (std::size_t jj = j - 3; jj <= j + 3 && !smaller; ++jj) {
                        const float* w = response.data() + jj * bw;
                        for (std::size_t ii = i - 3; ii <= i + 3; ++ii) smaller = smaller || w[ii] < r;
                    }
                    if (!smaller) continue;
                    found[j - 3].push_back(to_full_frame({double(i), double(j), double(r)}, d, width, height));
                }
            }
        });
        for (const auto& f : found) peaks.insert(peaks.end(), f.begin(), f.end());
    }
    if (peaks.size() <= cap) {
        sort_by_flux(peaks);
        return peaks;
    }
    // The first cap of the stable sort by flux: select them, then sort only those,
    // ties kept in scan order.
    std::vector<std::size_t> order(peaks.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    const auto before = [&peaks](std::size_t a, std::size_t b) {
        const auto c = std::strong_order(peaks[b].flux, peaks[a].flux);
        return c < 0 || (c == 0 && a < b);
    };
    std::nth_element(order.begin(), order.begin() + std::ptrdiff_t(cap), order.end(), before);
    order.resize(cap);
    std::sort(order.begin(), order.end(), before);
    std::vector<DetectedStar> top;
    top.reserve(cap);
    for (std::size_t k : order) top.push_back(peaks[k]);
    return top;
}

}  // namespace sorvenna::detect
