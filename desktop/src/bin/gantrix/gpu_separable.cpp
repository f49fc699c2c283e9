// The separable filters and the 3 × 3 / 5 × 5 rank filters, run strip by
// strip over images of any height, and the GPU-resident Gaussian blur.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "gpu_filters_common.hpp"

namespace gantrix {

Kernel1d box_kernel_1d(uint64_t size) {
    const uint64_t n = std::max<uint64_t>(size, 1);
    // A table wider than any image the device can hold is cut there; the
    // border rule folds it anyway.
    const uint64_t taps = std::min<uint64_t>(n, kMaxTableTaps);
    // The weights are plain ones and sum to the tap count, so this table alone gives a sum and not
    // a mean. Size 5 covers offsets -2 to 2; an even size leans to the negative side, so 4 covers
    // -2 to 1.
    return Kernel1d{-int32_t(taps / 2), std::vector<float>(size_t(taps), 1.0f)};
}

uint64_t gaussian_kernel_taps(double sigma) {
    // Written as a negated comparison so that NaN, too, counts as no blur.
    if (!(sigma > 0)) return 1;
    const double rr = std::floor(4.0 * sigma + 0.5);
    // Below this limit twice the radius plus one still fits in 64 bits; an infinite sigma ends
    // here as well.
    if (!(rr < 9.0e18)) return UINT64_MAX;
    // Sigma 2 gives radius 8 and 17 taps. A sigma of 0.1 rounds to radius 0 and is raised to 1,
    // hence 3 taps.
    return 2 * std::max<uint64_t>(uint64_t(rr), 1) + 1;
}

Kernel1d gaussian_kernel_1d(double sigma) {
    if (!(sigma > 0)) return Kernel1d{0, {1.0f}};
    const double rr = std::floor(4.0 * sigma + 0.5);
    // The radius is capped at 2^25, which gaussian_kernel_taps doesn't do, so above a sigma of
    // about 8.4 million the table is shorter than the count reported there. The cap also keeps j *
    // j well inside 64 bits.
    const int64_t r = std::max<int64_t>(int64_t(std::min(rr, double(1 << 25))), 1);
    std::vector<double> wd(size_t(2 * r + 1));
    const double k = 0.5 / (sigma * sigma);
    double sum = 0;
    for (int64_t j = -r; j <= r; ++j) sum += wd[size_t(j + r)] = std::exp(-double(j * j) * k);
    std::vector<float> wf(wd.size());
    // The sum is taken in double and each weight is narrowed only after the division, so the
    // rounding to float isn't carried into the normalisation.
    for (size_t i = 0; i < wd.size(); ++i) wf[i] = float(wd[i] / sum);
    return Kernel1d{-int32_t(r), std::move(wf)};
}

uint32_t pct_rank(double pct) {
    // NaN is caught first, since clamp would pass it through and its conversion to an integer is
    // undefined.
    const double p = std::isnan(pct) ? 0.0 : std::clamp(pct, 0.0, 100.0);
    // Ranks run from 0 to 24, the sorted positions of 25 samples: 50 gives 12, the median, and 10
    // gives 2.4, rounded to 2.
    return uint32_t(std::round(p / 100.0 * 24.0));
}

namespace {

using namespace filt;

// Output rows per strip for an h × w image whose strips need `halo` extra
// input rows on each side: the whole image when its rows fit the budget,
// else the budget's rows less both halos, but never fewer than 64.
uint64_t strip_rows(const GpuCtx& ctx, uint64_t h, uint64_t w, uint64_t halo) {
    // w must not be 0, as the row size divides the budget. With w = 1000 and a budget of 4,000,000
    // bytes, 1000 rows fit; an image of 5000 rows with halo 9 then gets strips of 982. The floor
    // of 64 can exceed the budget, so strip_checks tests the real size afterwards.
    uint64_t b = ctx.single_buffer_limit();
    if (qy_perf_gpu_v2()) b = std::min(b, ctx.budgets().strip_max_bytes);
    const uint64_t row = 4 * w;
    const uint64_t r = std::max<uint64_t>(std::max(b, 16 * w) / row, 1);
    if (r >= h) return h;
    return std::max<uint64_t>(r > 2 * halo ? r - 2 * halo : 0, 64);
}

// pass_h and pass_v make eight neighbouring outputs per invocation along
// their axis: the invocations along it for n outputs.
uint32_t sep_runs(uint64_t n) { return uint32_t((n + 7) / 8); }

struct Strip {
    uint64_t y0, n, buf_y0, rows;  // first output row, output rows, first input row, input rows
};

// The halo is cut at the image's edges. For h = 1000, strip = 400 and halo = 5, the strip at 400
// reads rows 395 to 804, 410 in all; the one at 0 reads 405 rows, and the last one makes 200 rows
// from 205.
Strip strip_at(uint64_t y0, uint64_t strip, uint64_t h, uint64_t halo) {
    const uint64_t y1 = std::min(y0 + strip, h);
    const uint64_t b0 = y0 > halo ? y0 - halo : 0;
    return {y0, y1 - y0, b0, std::min(h, y0 + strip + halo) - b0};
}

// In the shared file, a run of several strips writes each strip before the
// next one reads its rows: refuse an output range that meets rows still to
// be read. "{out_key} overlaps {in_key}".
Status refuse_overlap(std::string_view in, std::string_view out, uint64_t in_offset, uint64_t out_offset,
                      uint64_t h, uint64_t w, uint64_t strip, uint64_t halo, std::string_view in_key,
                      std::string_view out_key) {
    // A single strip may overlap its input freely, because all of it is uploaded before any result
    // is written.
    if (strip >= h || in != kShmName || out != kShmName) return {};
    const uint64_t row = 4 * w;
    for (uint64_t y0 = 0; y0 + strip < h; y0 += strip) {
        const Strip s = strip_at(y0, strip, h, halo), next = strip_at(y0 + strip, strip, h, halo);
        const uint64_t w0 = out_offset + s.y0 * row, w1 = w0 + s.n * row;
        // The range runs to the end of the image, since every later strip still has to read from
        // there. With equal offsets, strips of 400 and halo 5, the first strip writes rows 0 to
        // 399 while the next reads from 395, so the request is refused.
        const uint64_t r0 = in_offset + next.buf_y0 * row, r1 = in_offset + h * row;
        if (w0 < r1 && r0 < w1) return std::unexpected(fmt::format("{} overlaps {}", out_key, in_key));
    }
    return {};
}

// Checks shared by both strip methods, before anything is opened.
Status strip_checks(const GpuCtx& ctx, std::string_view in, std::string_view out, uint64_t in_offset,
                    uint64_t out_offset, uint64_t h, uint64_t w, uint64_t strip, uint64_t halo,
                    std::string_view in_key, std::string_view out_key, std::string_view name) {
    // Tests the tallest strip possible, with both halos. The size tests come before
    // refuse_overlap, which multiplies rows and bytes without checking.
    const uint64_t rows = std::min(h, strip + 2 * halo);
    if (!fits(ctx, mul(rows, w, 4)) || !dispatch_fits(w, rows) || mul(h, w, 4).value_or(UINT64_MAX) > (uint64_t(1) << 62))
        return std::unexpected(limit_text(name));
    if (auto e = refuse_same_file(in, out, in_key, out_key); !e) return e;
    return refuse_overlap(in, out, in_offset, out_offset, h, w, strip, halo, in_key, out_key);
}

}  // namespace

Status GpuCtx::run_separable(const SeparableArgs& a) {
    const uint64_t h = a.h, w = a.w;
    if (h == 0 || w == 0) return std::unexpected(std::string("empty image"));
    // The halo is the whole length of the vertical kernel, not half of it, which leaves room for
    // even and off-centre kernels: 17 centred taps reach 8 rows but get 17.
    const uint64_t halo = a.ky.weights.size();
    const uint64_t strip = strip_rows(*this, h, w, halo);
    if (!fits(*this, mul(std::max(a.kx.weights.size(), a.ky.weights.size()), 4)))
        return std::unexpected(limit_text(a.name));
    if (auto e = strip_checks(*this, a.in, a.out, a.in_offset, a.out_offset, h, w, strip, halo, a.in_key, a.out_key,
                              a.name);
        !e)
        return e;
    auto in = open_in(*this, a.in, a.in_key);
    if (!in) return std::unexpected(in.error());
    auto out = open_out(*this, a.out, a.out_offset, a.out_key);
    if (!out) return std::unexpected(out.error());
    auto wx = weight_buffer(*this, "wx", a.kx.weights);
    auto wy = weight_buffer(*this, "wy", a.ky.weights);
    const uint64_t row = 4 * w;
    // Each strip is read back before the next one is uploaded, because all strips share the same
    // pool slots.
    for (uint64_t y0 = 0; y0 < h; y0 += strip) {
        const Strip s = strip_at(y0, strip, h, halo);
        WGPUBuffer src = fixed(*this, pool.src, "src", s.rows * row, kPlane);
        WGPUBuffer tmp = fixed(*this, pool.tmp, "tmp", s.rows * row, kPlane);
        WGPUBuffer dst = fixed(*this, pool.dst, "dst", s.n * row, kPlane);
        WGPUBuffer read = fixed(*this, pool.read, "read", s.n * row, kRead);
        if (auto e = upload_from_in(*this, src, 0, *in, a.in, a.in_offset + s.buf_y0 * row, s.rows * row); !e)
            return e;
        Params ph = params(uint32_t(s.rows), uint32_t(w));
        ph.k_start = a.kx.start;
        ph.k_len = uint32_t(std::max<size_t>(a.kx.weights.size(), 1));
        ph.mode = a.mode;
        ph.op = a.op;
        // The strip's place in the full image goes along, so that the border rule can apply at the
        // image's own edges and not where a strip was cut.
        ph.y_start = uint32_t(s.y0);
        ph.buf_y0 = uint32_t(s.buf_y0);
        ph.out_h = uint32_t(s.n);
        ph.full_h = uint32_t(h);
        Params pv = ph;
        pv.k_start = a.ky.start;
        pv.k_len = uint32_t(std::max<size_t>(a.ky.weights.size(), 1));
        auto enc = gpu::begin(dev_);
        // The horizontal pass covers the halo rows too, because the vertical pass reads them from
        // tmp; only the strip's own rows reach dst.
        encode_2d(enc.get(), pipeline("pass_h"), ph, src, tmp, wx.get(), sep_runs(w), uint32_t(s.rows));
        encode_2d(enc.get(), pipeline("pass_v"), pv, tmp, dst, wy.get(), uint32_t(w), sep_runs(s.n));
        if (auto e = copy_submit_readback(*this, std::move(enc), dst, read, s.n * row, *out, a.out); !e) return e;
    }
    return {};
}

Status GpuCtx::run_median_or_pct(const RankArgs& a) {
    const uint64_t h = a.h, w = a.w;
    if (h == 0 || w == 0) return std::unexpected(std::string("empty image"));
    // Only two windows exist: a value of 4 or more selects 5 × 5, anything lower 3 × 3.
    const bool five = a.window > 3;
    // One row more than the window's reach: 3 for 5 × 5 and 2 for 3 × 3.
    const uint64_t halo = (five ? 2 : 1) + 1;
    const uint64_t strip = strip_rows(*this, h, w, halo);
    if (auto e = strip_checks(*this, a.in, a.out, a.in_offset, a.out_offset, h, w, strip, halo, "in", "out", a.name);
        !e)
        return e;
    auto in = open_in(*this, a.in);
    if (!in) return std::unexpected(in.error());
    auto out = open_out(*this, a.out, a.out_offset);
    if (!out) return std::unexpected(out.error());
    auto one = unit_weights(*this);
    const uint64_t row = 4 * w;
    WGPUComputePipeline pipe = pipeline(five ? "median_or_pct5" : "median3");
    for (uint64_t y0 = 0; y0 < h; y0 += strip) {
        const Strip s = strip_at(y0, strip, h, halo);
        WGPUBuffer src = fixed(*this, pool.src, "src", s.rows * row, kPlane);
        WGPUBuffer dst = fixed(*this, pool.dst, "dst", s.n * row, kPlane);
        WGPUBuffer read = fixed(*this, pool.read, "read", s.n * row, kRead);
        if (auto e = upload_from_in(*this, src, 0, *in, a.in, a.in_offset + s.buf_y0 * row, s.rows * row); !e)
            return e;
        Params p = params(uint32_t(s.rows), uint32_t(w));
        p.mode = a.mode;
        p.op = a.rank;
        p.y_start = uint32_t(s.y0);
        p.buf_y0 = uint32_t(s.buf_y0);
        p.out_h = uint32_t(s.n);
        p.full_h = uint32_t(h);
        auto enc = gpu::begin(dev_);
        encode_2d(enc.get(), pipe, p, src, dst, one.get(), uint32_t(w), uint32_t(s.n));
        if (auto e = copy_submit_readback(*this, std::move(enc), dst, read, s.n * row, *out, a.out); !e) return e;
    }
    return {};
}

// Only records its two passes; the caller submits. It works on the whole plane without strips, so
// tmp must hold h * w floats and loses its contents. Mind the argument order: h comes before sigma
// and w after it, and a swap would compile without an error.
void GpuCtx::encode_gaussian_vram(WGPUCommandEncoder enc, WGPUBuffer src, WGPUBuffer dst, WGPUBuffer tmp, uint32_t h,
                                  double sigma, uint32_t w) {
    const Kernel1d k = gaussian_kernel_1d(sigma);
    auto wb = weight_buffer(*this, "wg", k.weights);
    Params p = params(h, w);
    p.k_start = k.start;
    p.k_len = uint32_t(k.weights.size());
    encode_2d(enc, pipeline("pass_h"), p, src, tmp, wb.get(), sep_runs(w), h);
    encode_2d(enc, pipeline("pass_v"), p, tmp, dst, wb.get(), w, sep_runs(h));
}

}  // namespace gantrix
