/*
 * Resamples coarse grids to full planes by turning each target axis into source index pairs with
 * weights, then blending in two stages. Each output row first gets its two grid rows blended into
 * one row of doubles, and the column weights are then applied along it. The block median instead
 * evaluates the background pixel by pixel from the same axis entries, subtracts it and sorts what
 * is left of each block. The entry points check sizes before any indexing, and their parallel
 * tasks write disjoint output rows, sharing only read-only tables.
 */
#include "grids.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "checked.hpp"

namespace hh_tiled {

namespace {

// One axis entry: lower and upper source index and the upper one's weight.
struct Tap {
    // i1 equals i0 at the far edge, where the blend then reads the same cell twice.
    uint64_t i0, i1;
    double f;
};

// Maps a target index onto a source axis of length s (target length n).
inline Tap tap_of(uint64_t i, uint64_t s, float scale) {
    // Pixel centres map to cell centres, hence the two halves. With s = 2 and n = 8 the scale is
    // 0.25: i = 3 gives t = 0.375, so cells 0 and 1 with weight 0.375, while i = 0 gives −0.375,
    // clamped to 0, and i = 7 gives 1.375, clamped to 1. Needs s ≥ 1, as s − 1 would wrap; the
    // callers reject zero sizes first.
    float t = (static_cast<float>(i) + 0.5f) * scale - 0.5f;
    t = std::max(t, 0.0f);
    t = std::min(t, static_cast<float>(s - 1));
    // The integer clamp is still needed after the float one, because s − 1 can round up when
    // converted to float for axes beyond 2^24.
    uint64_t i0 = std::min<uint64_t>(static_cast<uint64_t>(std::floor(t)), s - 1);
    return Tap{i0, std::min(i0 + 1, s - 1), static_cast<double>(t) - static_cast<double>(i0)};
}

// Divides in double and rounds to float once; the positions in tap_of are then computed in float,
// so changing either precision changes the weights.
inline float axis_scale(uint64_t s, uint64_t n) {
    return static_cast<float>(static_cast<double>(s) / static_cast<double>(n));
}

std::vector<Tap> axis_table(uint64_t s, uint64_t n) {
    std::vector<Tap> t(static_cast<size_t>(n));
    const float scale = axis_scale(s, n);
    for (uint64_t i = 0; i < n; ++i) t[i] = tap_of(i, s, scale);
    return t;
}

// Blends vertically first and then horizontally, in the same order as blend_rows followed by
// blend.
inline double bilinear(const float* g, uint64_t wb, const Tap& ry, const Tap& cx) {
    const double fx = cx.f, fy = ry.f;
    const double g00 = g[ry.i0 * wb + cx.i0], g01 = g[ry.i0 * wb + cx.i1];
    const double g10 = g[ry.i1 * wb + cx.i0], g11 = g[ry.i1 * wb + cx.i1];
    return (fy * g11 + (1.0 - fy) * g01) * fx + (1.0 - fx) * (fy * g10 + (1.0 - fy) * g00);
}

// The grid row blended for one output row: the two inner terms of
// `bilinear` for every source column, so that a value is then one blend.
void blend_rows(const float* g, uint64_t wb, const Tap& ry, std::vector<double>& out) {
    // The buffer is resized, not cleared, since the loop below overwrites all wb values. A NaN or
    // infinite cell spreads even at weight 0, because the product with zero is NaN.
    out.resize(wb);
    const double fy = ry.f;
    const float* r0 = g + ry.i0 * wb;
    const float* r1 = g + ry.i1 * wb;
    for (uint64_t c = 0; c < wb; ++c) out[c] = fy * double(r1[c]) + (1.0 - fy) * double(r0[c]);
}

inline double blend(const std::vector<double>& row, const Tap& cx) {
    return row[cx.i1] * cx.f + (1.0 - cx.f) * row[cx.i0];
}

// The column table as spans of consecutive outputs that read the same two
// grid columns, with each output's weights f and 1 − f: one span's values are
// then a * f + (1 − f) * b over contiguous weights, a loop that vectorises.
struct ColumnSpans {
    // Outputs x0 .. x1 − 1 read grid columns i0 and i1.
    struct Span {
        uint64_t x0, x1, i0, i1;
    };
    std::vector<Span> spans;
    std::vector<double> f, one_minus_f;
};

// Upsampling 2 columns to 8 gives two spans: outputs 0 to 5 read columns 0 and 1, and outputs 6
// and 7, clamped at the edge, read column 1 twice.
ColumnSpans column_spans(const std::vector<Tap>& cols) {
    ColumnSpans c;
    c.f.resize(cols.size());
    c.one_minus_f.resize(cols.size());
    for (uint64_t x = 0; x < cols.size(); ++x) {
        const Tap& t = cols[x];
        c.f[x] = t.f;
        c.one_minus_f[x] = 1.0 - t.f;
        // A new span starts empty at x and is extended by the line after, so the spans cover the
        // outputs in order without gaps.
        if (c.spans.empty() || c.spans.back().i0 != t.i0 || c.spans.back().i1 != t.i1)
            c.spans.push_back({x, x, t.i0, t.i1});
        c.spans.back().x1 = x + 1;
    }
    return c;
}

// out[x] = blend(row, cols[x]) for every column, bit for bit (lane-wise
// products and sums, the same on every instruction set it is built for).
__attribute__((target_clones("avx2", "default"))) void blend_spans(const std::vector<double>& row, const ColumnSpans& c, float* out) {
    const double* f = c.f.data();
    const double* g = c.one_minus_f.data();
    for (const ColumnSpans::Span& s : c.spans) {
        const double a = row[s.i1], b = row[s.i0];
        // The two grid values are constant within a span, so only the weights vary. Rounding to
        // float happens once, after the sum in double.
        for (uint64_t x = s.x0; x < s.x1; ++x) out[x] = static_cast<float>(a * f[x] + g[x] * b);
    }
}

template <class F>
void rows_parallel(uint64_t h, F&& f) {
    // Tasks take rows in chunks with a grain of 4, so f must write nothing that another row also
    // writes.
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, h, 4), [&](const tbb::blocked_range<uint64_t>& r) {
        for (uint64_t y = r.begin(); y < r.end(); ++y) f(y);
    });
}

}  // namespace

std::expected<void, std::string> bilinear_upsample_f32(std::span<const float> grid, uint64_t hb, uint64_t wb,
                                                       std::span<float> out, uint64_t h, uint64_t w) {
    if (!hb || !wb || !h || !w) return std::unexpected(std::string("bilinear_upsample: empty grid or output"));
    auto gn = mul_u64(hb, wb), on = mul_u64(h, w);
    // A product that overflowed is reported as an expected size of 0.
    if (!gn || !on || grid.size() != *gn || out.size() != *on)
        return std::unexpected(fmt::format("bilinear_upsample slice mismatch: grid={}, expected {}; out={}, expected {}",
                                           grid.size(), gn.value_or(0), out.size(), on.value_or(0)));
    const ColumnSpans cols = column_spans(axis_table(wb, w));
    const float sy = axis_scale(hb, h);
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, h, 4), [&](const tbb::blocked_range<uint64_t>& r) {
        // The row buffer belongs to the task and is reused for its rows, so its memory is
        // allocated once per chunk and not once per row.
        std::vector<double> row;
        for (uint64_t y = r.begin(); y < r.end(); ++y) {
            blend_rows(grid.data(), wb, tap_of(y, hb, sy), row);
            blend_spans(row, cols, out.data() + y * w);
        }
    });
    return {};
}

std::expected<void, std::string> bilinear_upsample_add_f32(std::span<const float> a, uint64_t hba, uint64_t wba,
                                                           std::span<const float> b, uint64_t hbb, uint64_t wbb,
                                                           std::span<float> out, uint64_t h, uint64_t w) {
    if (!hba || !wba || !hbb || !wbb || !h || !w)
        return std::unexpected(std::string("bilinear_upsample_add: empty grid or output"));
    auto an = mul_u64(hba, wba), bn = mul_u64(hbb, wbb), on = mul_u64(h, w);
    if (!an || !bn || !on || a.size() != *an || b.size() != *bn || out.size() != *on)
        return std::unexpected(std::string("bilinear_upsample_add slice length mismatch"));
    // The two grids may have different shapes, so each has its own column table and row scale for
    // the shared h × w output.
    const auto cols_a = axis_table(wba, w), cols_b = axis_table(wbb, w);
    const float sya = axis_scale(hba, h), syb = axis_scale(hbb, h);
    rows_parallel(h, [&](uint64_t y) {
        std::vector<double> row_a, row_b;
        blend_rows(a.data(), wba, tap_of(y, hba, sya), row_a);
        blend_rows(b.data(), wbb, tap_of(y, hbb, syb), row_b);
        float* o = out.data() + y * w;
        for (uint64_t x = 0; x < w; ++x) {
            const float va = static_cast<float>(blend(row_a, cols_a[x]));
            float vb = static_cast<float>(blend(row_b, cols_b[x]));
            // Only b is clamped, after rounding to float and before the sum; a negative value from
            // a stays. With va = −1 and vb = −2 the output is −1.
            if (vb < 0.0f) vb = 0.0f;
            o[x] = va + vb;
        }
    });
    return {};
}

std::expected<void, std::string> block_median4_sub_bg_f32(std::span<const float> image, std::span<const float> bg,
                                                          uint64_t hb_bg, uint64_t wb_bg,
                                                          std::span<const uint8_t> mask, bool has_mask,
                                                          std::span<float> out, uint64_t h, uint64_t w) {
    if (h < 4 || w < 4 || hb_bg < 1 || wb_bg < 1)
        return std::unexpected(std::string("block_median4_sub_bg: image or bg_grid too small"));
    auto npix = mul_u64(h, w);
    if (!npix) return std::unexpected(std::string("block_median4_sub_bg npix overflow"));
    auto gn = mul_u64(hb_bg, wb_bg);
    // Rows and columns beyond the last whole block are dropped: h = 10 gives bh = 2, and rows 8
    // and 9 are not read. The product bh * bw cannot overflow once h * w has been found to fit.
    const uint64_t bh = h / 4, bw = w / 4;
    if (out.size() != bh * bw || !gn || bg.size() != *gn || image.size() != *npix)
        return std::unexpected(std::string("block_median4_sub_bg slice length mismatch"));
    if (has_mask && mask.size() != *npix)
        return std::unexpected(std::string("block_median4_sub_bg mask length mismatch"));
    // The tables are built from the full w and h, not from the cropped multiple of 4, so the
    // background stays aligned with the image.
    const auto cols = axis_table(wb_bg, w);
    const float sy = axis_scale(hb_bg, h);
    rows_parallel(bh, [&](uint64_t by) {
        Tap rows[4];
        for (int k = 0; k < 4; ++k) rows[k] = tap_of(4 * by + k, hb_bg, sy);
        for (uint64_t bx = 0; bx < bw; ++bx) {
            float vals[16];
            int n = 0;
            for (int k = 0; k < 4; ++k) {
                const uint64_t y = 4 * by + k;
                for (uint64_t x = 4 * bx; x < 4 * bx + 4; ++x) {
                    // Non-zero mask bytes exclude a pixel.
                    if (has_mask && mask[y * w + x]) continue;
                    const float b = static_cast<float>(bilinear(bg.data(), wb_bg, rows[k], cols[x]));
                    const float d = image[y * w + x] - b;
                    // This must come before the clamp and the sort: a NaN has no place in the
                    // ordering that std::sort relies on. It catches NaN in the image or the
                    // background, and infinity less infinity.
                    if (std::isnan(d)) continue;
                    vals[n++] = std::max(d, 0.0f);
                }
            }
            float m;
            if (n == 0) {
                m = std::numeric_limits<float>::quiet_NaN();
            } else {
                std::sort(vals, vals + n);
                // With an even count the two middle values are averaged: 1, 2, 5, 9 gives 3.5.
                // With an odd count the middle one is taken, so 1, 2, 5 gives 2.
                m = (n & 1) ? vals[n / 2] : (vals[n / 2 - 1] + vals[n / 2]) * 0.5f;
            }
            out[by * bw + bx] = m;
        }
    });
    return {};
}

}  // namespace hh_tiled
