/*
 * Builds a small brightness patch for each star by spreading its trail over a grid and convolving
 * that with a kernel table, then measures or draws stars with such patches. The builder works in
 * passes: plan each star's grid, transform each distinct kernel and size once, convolve and crop
 * the stars in parallel, and pack the results in star order. A packed patch is a run of floats
 * plus five integers: offset, height, width, and the x and y of its top-left pixel. The
 * signal-to-noise and drawing functions take that same layout, check it serially first, and only
 * then index it from parallel loops.
 */
#include "star_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "checked.hpp"
#include "fft.hpp"

namespace hh_tiled {

namespace {

// Largest deposit grid of one star (cells). Real trails stay far below it
// (offsets are clamped to 260 pixels); only an absurd kernel reaches it.
constexpr uint64_t kMaxGridCells = uint64_t(1) << 22;
// Longest transform side, in cells. A star needing more on either axis is convolved directly,
// which also bounds the size of each stored spectrum.
constexpr uint64_t kMaxTransform = 512;

// Plan for one star: trail positions in image coordinates, the ph x pw grid whose first cell is
// image pixel (x0, y0), and the padded transform size. half is the margin added around the trail.
struct StarKernelSpec {
    std::vector<double> xs, ys;
    int32_t kernel = 0;
    int64_t half = 0;
    uint64_t ph = 1, pw = 1;
    uint64_t fft_h = 1, fft_w = 1;
    int64_t x0 = 0, y0 = 0;
};

// Non-owning view of a row-major kh x kw table inside the caller's buffer, which must stay alive
// while the batch is built.
struct Moffat {
    const double* values;
    uint64_t kh, kw;
};

// Work buffers reused from star to star within one task. Each step assigns its buffer anew, so no
// values carry over from the star before.
struct BuildKernelScratch {
    std::vector<double> raster;
    std::vector<Complex> spectrum;
    std::vector<Complex> column;
    std::vector<double> result;
};

// Gives 1 for 0 or 1, and 512 for 300. The 2^62 bound stops the shift from wrapping to zero and
// looping forever.
uint64_t pow2_at_least(uint64_t v) {
    uint64_t p = 1;
    while (p < v && p < (uint64_t(1) << 62)) p <<= 1;
    return p;
}

// Keeps the first error of a parallel pass; later units stop early.
struct FirstError {
    // Relaxed order is enough, as the flag is just a hint to stop; the text is written under the
    // lock and read after the parallel loop has joined.
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::optional<std::pair<uint64_t, std::string>> error;
    void set(uint64_t index, std::string text) {
        std::lock_guard<std::mutex> g(lock);
        // Of the failures that get reported, the one with the lowest index wins, whatever order
        // the threads arrive in.
        if (!error || index < error->first) error.emplace(index, std::move(text));
        failed.store(true, std::memory_order_relaxed);
    }
    bool stopped() const { return failed.load(std::memory_order_relaxed); }
};

// js holds ndof x coefficients followed by ndof y coefficients. The offset of trail part i is
// their dot product with row i of omega, and the box around all parts plus a kernel margin becomes
// the grid.
std::expected<StarKernelSpec, std::string> plan_star(uint64_t s, std::span<const double> omega, uint64_t n_part,
                                                     uint64_t ndof, double px, double py, const double* js,
                                                     int32_t k, const std::vector<Moffat>& kernels) {
    if (k < 0) return std::unexpected(std::string("negative m_idx"));
    if (uint64_t(k) >= kernels.size()) return std::unexpected(fmt::format("m_idx {} >= n_mof {}", k, kernels.size()));
    StarKernelSpec spec;
    spec.kernel = k;
    spec.xs.resize(n_part);
    spec.ys.resize(n_part);
    // The ranges start inverted, so if no usable coordinate turns up min stays above max, which
    // the fallback to 0 below detects.
    double min_x = std::numeric_limits<double>::infinity(), max_x = -min_x, min_y = min_x, max_y = -min_x;
    for (uint64_t i = 0; i < n_part; ++i) {
        const double* om = omega.data() + i * ndof;
        double dx = 0, dy = 0;
        for (uint64_t j = 0; j < ndof; ++j) {
            dx += js[j] * om[j];
            dy += js[ndof + j] * om[j];
        }
        // With this argument order a NaN passes through both calls unchanged; the box then ignores
        // it and deposit skips the position.
        dx = std::min(std::max(dx, -260.0), 260.0);
        dy = std::min(std::max(dy, -260.0), 260.0);
        const double x = px + dx, y = py + dy;
        spec.xs[i] = x;
        spec.ys[i] = y;
        if (!std::isnan(x)) min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        if (!std::isnan(y)) min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
    if (min_x > max_x) min_x = max_x = 0;
    if (min_y > max_y) min_y = max_y = 0;
    const Moffat& m = kernels[k];
    // The margin is taken from the kernel's height and used on both axes. The subtraction is
    // unsigned, so it relies on the caller having refused a zero height.
    spec.half = int64_t((m.kh - 1) / 2);
    const int64_t fx = sat_i32(std::floor(min_x)), cx = sat_i32(std::ceil(max_x));
    const int64_t fy = sat_i32(std::floor(min_y)), cy = sat_i32(std::ceil(max_y));
    spec.x0 = fx - spec.half;
    spec.y0 = fy - spec.half;
    // The origin ends up in 32-bit metadata. Cropping can only increase it, so the lower limit is
    // settled here and the upper one is tested when the batch is packed.
    if (spec.x0 < INT32_MIN || spec.y0 < INT32_MIN)
        return std::unexpected(fmt::format("build_kernels_batch: star {} origin beyond 32 bits", s));
    // The extra 2 covers the inclusive end and the right-hand neighbour that a bilinear deposit
    // touches. For x from 10.3 to 12.6 and half 2, the box is 10 to 13, x0 is 8 and pw is 3 + 4 +
    // 2 = 9, so columns 8 to 16.
    spec.pw = uint64_t(std::max<int64_t>(cx - fx + 2 * spec.half + 2, 1));
    spec.ph = uint64_t(std::max<int64_t>(cy - fy + 2 * spec.half + 2, 1));
    if (spec.ph * spec.pw > kMaxGridCells)
        return std::unexpected(fmt::format("build_kernels_batch: star {} grid {} x {} exceeds {} cells", s, spec.ph,
                                           spec.pw, kMaxGridCells));
    // A full linear convolution has kh + ph - 1 rows; a shorter transform would wrap its tail onto
    // the first rows. With kh 21 and ph 30 that is 50 rows, rounded up to 64.
    spec.fft_h = pow2_at_least(m.kh + spec.ph - 1);
    spec.fft_w = pow2_at_least(m.kw + spec.pw - 1);
    return spec;
}

using SpectrumKey = std::tuple<int32_t, uint64_t, uint64_t>;

// Bilinear deposit of the trail positions, scaled by 1 / n_part.
void deposit(const StarKernelSpec& spec, std::vector<double>& raster) {
    raster.assign(spec.ph * spec.pw, 0.0);
    const int64_t ph = int64_t(spec.ph), pw = int64_t(spec.pw);
    for (size_t i = 0; i < spec.xs.size(); ++i) {
        const double u = spec.xs[i] - double(spec.x0), v = spec.ys[i] - double(spec.y0);
        if (!std::isfinite(u) || !std::isfinite(v)) continue;
        const double cf = std::floor(u), rf = std::floor(v);
        // Cell -1 is let through because its right or lower neighbour is still cell 0. The test is
        // made on doubles, since converting an out-of-range double to an integer is undefined.
        if (cf < -1.0 || rf < -1.0 || cf >= double(pw) || rf >= double(ph)) continue;
        const int64_t c = int64_t(cf), r = int64_t(rf);
        const double tx = u - cf, ty = v - rf;
        auto add = [&](int64_t rr, int64_t cc, double wgt) {
            if (rr >= 0 && rr < ph && cc >= 0 && cc < pw) raster[size_t(rr * pw + cc)] += wgt;
        };
        // The four weights sum to 1: for tx 0.25 and ty 0.5 they are 0.375, 0.125, 0.375 and
        // 0.125. Shares falling outside the grid are dropped.
        add(r, c, (1 - tx) * (1 - ty));
        add(r, c + 1, tx * (1 - ty));
        add(r + 1, c, (1 - tx) * ty);
        add(r + 1, c + 1, tx * ty);
    }
    // The divisor counts skipped positions too, so a trail with unusable parts deposits a total
    // below 1. The caller guarantees at least one part.
    const double scale = 1.0 / double(spec.xs.size());
    for (double& v : raster) v *= scale;
}

// Yields the same window as convolve_fft: output cell (i, j) is cell (i + kh / 2, j + kw / 2) of
// the full convolution, with zeros assumed outside the raster. The cost is grid cells times kernel
// cells.
void convolve_direct(const StarKernelSpec& spec, const Moffat& m, const std::vector<double>& raster,
                     std::vector<double>& out) {
    const int64_t ph = int64_t(spec.ph), pw = int64_t(spec.pw), kh = int64_t(m.kh), kw = int64_t(m.kw);
    const int64_t hh = kh / 2, hw = kw / 2;
    out.assign(spec.ph * spec.pw, 0.0);
    for (int64_t i = 0; i < ph; ++i)
        for (int64_t j = 0; j < pw; ++j) {
            double acc = 0;
            for (int64_t l = 0; l < kh; ++l) {
                // For kh 5, output row 0 pairs kernel row 2 with raster row 0 and kernel row 0
                // with raster row 2, so the kernel's middle row sits on the source row.
                const int64_t rr = i + hh - l;
                if (rr < 0 || rr >= ph) continue;
                for (int64_t mm = 0; mm < kw; ++mm) {
                    const int64_t cc = j + hw - mm;
                    if (cc < 0 || cc >= pw) continue;
                    acc += raster[size_t(rr * pw + cc)] * m.values[l * kw + mm];
                }
            }
            out[size_t(i * pw + j)] = acc;
        }
}

// kernel_spectrum must have been made at this star's fft_h x fft_w, as the product runs cell by
// cell over both. The raster is padded with zeros to that size first.
void convolve_fft(const StarKernelSpec& spec, const Moffat& m, const std::vector<Complex>& kernel_spectrum,
                  BuildKernelScratch& sc) {
    const uint64_t fh = spec.fft_h, fw = spec.fft_w;
    sc.spectrum.assign(fh * fw, Complex(0.0, 0.0));
    for (uint64_t r = 0; r < spec.ph; ++r)
        for (uint64_t c = 0; c < spec.pw; ++c) sc.spectrum[r * fw + c] = Complex(sc.raster[r * spec.pw + c], 0.0);
    fft_2d_inplace(sc.spectrum.data(), fh, fw, false, sc.column);
    for (uint64_t i = 0; i < fh * fw; ++i) {
        const Complex a = sc.spectrum[i], b = kernel_spectrum[i];
        sc.spectrum[i] = Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
    }
    fft_2d_inplace(sc.spectrum.data(), fh, fw, true, sc.column);
    sc.result.assign(spec.ph * spec.pw, 0.0);
    // Skipping half a kernel undoes the shift that comes from storing the kernel at the corner
    // instead of around cell 0. The window stays inside the transform, because kh / 2 + ph is at
    // most kh + ph - 1 for kh of 2 or more, and equals ph for kh 1.
    const uint64_t hh = m.kh / 2, hw = m.kw / 2;
    for (uint64_t i = 0; i < spec.ph; ++i)
        for (uint64_t j = 0; j < spec.pw; ++j) sc.result[i * spec.pw + j] = sc.spectrum[(hh + i) * fw + hw + j].real();
}

// A cropped kernel with the image position of its first cell. The default 1 x 1 size fits the
// single zero stored when nothing is left to crop.
struct Patch {
    std::vector<float> values;
    uint64_t ph = 1, pw = 1;
    int64_t x0 = 0, y0 = 0;
};

// Shrinks the grid to the smallest box holding the cells above a thousandth of the peak. Weaker
// cells inside that box keep their values. The input buffer is changed on the way.
Patch crop(const StarKernelSpec& spec, std::vector<double>& o) {
    double peak = 0;
    for (double& v : o) {
        // Written as a negated test so that NaN is zeroed along with negative values, such as
        // transform round-off.
        if (!(v > 0)) v = 0;
        peak = std::max(peak, v);
    }
    const double thr = 0.001 * peak;
    // The box starts inverted and grows with each cell that passes; the upper bounds are
    // exclusive.
    uint64_t r0 = spec.ph, r1 = 0, c0 = spec.pw, c1 = 0;
    for (uint64_t r = 0; r < spec.ph; ++r)
        for (uint64_t c = 0; c < spec.pw; ++c)
            if (o[r * spec.pw + c] > thr) {
                r0 = std::min(r0, r), r1 = std::max(r1, r + 1);
                c0 = std::min(c0, c), c1 = std::max(c1, c + 1);
            }
    Patch p;
    // A patch without any cell above the threshold still becomes one zero pixel, so the star keeps
    // its place in the batch.
    if (r0 >= r1) {
        p.values.assign(1, 0.0f);
        p.x0 = spec.x0;
        p.y0 = spec.y0;
        return p;
    }
    p.ph = r1 - r0;
    p.pw = c1 - c0;
    p.x0 = spec.x0 + int64_t(c0);
    p.y0 = spec.y0 + int64_t(r0);
    p.values.resize(p.ph * p.pw);
    for (uint64_t r = 0; r < p.ph; ++r)
        for (uint64_t c = 0; c < p.pw; ++c) p.values[r * p.pw + c] = float(o[(r0 + r) * spec.pw + c0 + c]);
    return p;
}

}  // namespace

// Metadata row s of the result belongs to input star s, however the parallel passes are scheduled.
// With no stars the batch is empty and the kernel tables are not looked at.
std::expected<KernelBatch, std::string> build_kernels_batch(std::span<const double> omega, uint64_t n_part,
                                                            uint64_t ndof, std::span<const double> px,
                                                            std::span<const double> py, std::span<const double> ja,
                                                            std::span<const int32_t> m_idx,
                                                            std::span<const double> mof_buf,
                                                            std::span<const int32_t> mof_meta) {
    if (px.size() != py.size() || px.size() != m_idx.size())
        return std::unexpected(std::string("build_kernels_batch: star array length mismatch"));
    auto om_len = mul_u64(n_part, ndof);
    // Refusing zero parts also protects the division by the part count in deposit.
    if (!n_part || !ndof || !om_len || omega.size() != *om_len)
        return std::unexpected(std::string("build_kernels_batch: omega dimension mismatch"));
    const uint64_t n = px.size();
    auto ja_len = mul_u64(n, ndof, 2);
    if (!ja_len) return std::unexpected(std::string("ja size overflow"));
    if (ja.size() != *ja_len) return std::unexpected(std::string("build_kernels_batch: ja length mismatch"));
    if (mof_meta.size() % 3)
        return std::unexpected(std::string("build_kernels_batch: moffat_meta length must be 3 * n_mof"));
    KernelBatch batch;
    if (n == 0) return batch;
    std::vector<Moffat> kernels;
    for (size_t i = 0; i < mof_meta.size() / 3; ++i) {
        const int64_t off = mof_meta[3 * i], kh = mof_meta[3 * i + 1], kw = mof_meta[3 * i + 2];
        if (off < 0) return std::unexpected(std::string("negative moffat offset"));
        if (kh < 0) return std::unexpected(std::string("invalid moffat h"));
        if (kw < 0) return std::unexpected(std::string("invalid moffat w"));
        // The sum is formed in 64 bits, where three non-negative 32-bit values cannot overflow it.
        // Empty tables are refused because the later kh - 1 would wrap.
        if (kh == 0 || kw == 0 || uint64_t(off + kh * kw) > mof_buf.size())
            return std::unexpected(fmt::format("build_kernels_batch: moffat[{}] out of bounds", i));
        kernels.push_back(Moffat{mof_buf.data() + off, uint64_t(kh), uint64_t(kw)});
    }

    std::vector<StarKernelSpec> specs(n);
    FirstError err;
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 16), [&](const tbb::blocked_range<uint64_t>& r) {
        for (uint64_t s = r.begin(); s < r.end() && !err.stopped(); ++s) {
            auto spec = plan_star(s, omega, n_part, ndof, px[s], py[s], ja.data() + s * 2 * ndof, m_idx[s], kernels);
            // Returning leaves the rest of this range unplanned; that does no harm, since the
            // whole batch is abandoned after the loop.
            if (!spec) return err.set(s, spec.error());
            specs[s] = std::move(*spec);
        }
    });
    if (err.error) return std::unexpected(err.error->second);

    // Stars sharing a kernel and transform size share one spectrum. Sorting first brings equal
    // keys together so that unique can remove them; stars above the transform limit contribute no
    // key.
    std::vector<SpectrumKey> keys;
    for (const auto& sp : specs)
        if (sp.fft_h <= kMaxTransform && sp.fft_w <= kMaxTransform) keys.emplace_back(sp.kernel, sp.fft_h, sp.fft_w);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::vector<Complex>> spectra(keys.size());
    // Each task fills its own slot of a vector sized beforehand, so no lock is needed.
    tbb::parallel_for(size_t(0), keys.size(), [&](size_t i) {
        const auto [k, fh, fw] = keys[i];
        const Moffat& m = kernels[k];
        auto& g = spectra[i];
        g.assign(fh * fw, Complex(0.0, 0.0));
        // The table sits in the corner with zeros around it and always fits, since each transform
        // side is at least the kernel's side.
        for (uint64_t r = 0; r < m.kh; ++r)
            for (uint64_t c = 0; c < m.kw; ++c) g[r * fw + c] = Complex(m.values[r * m.kw + c], 0.0);
        std::vector<Complex> column;
        fft_2d_inplace(g.data(), fh, fw, false, column);
    });
    // Pointers into spectra stay valid because that vector is not resized again. The map is only
    // searched from here on, which threads may do at the same time.
    std::map<SpectrumKey, const std::vector<Complex>*> spectrum_of;
    for (size_t i = 0; i < keys.size(); ++i) spectrum_of.emplace(keys[i], &spectra[i]);

    std::vector<Patch> patches(n);
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 8), [&](const tbb::blocked_range<uint64_t>& r) {
        BuildKernelScratch sc;
        for (uint64_t s = r.begin(); s < r.end(); ++s) {
            const StarKernelSpec& spec = specs[s];
            const Moffat& m = kernels[spec.kernel];
            deposit(spec, sc.raster);
            // A missing key means the star exceeded the transform limit, so it takes the direct
            // path.
            auto it = spectrum_of.find(SpectrumKey(spec.kernel, spec.fft_h, spec.fft_w));
            if (it != spectrum_of.end())
                convolve_fft(spec, m, *it->second, sc);
            else
                convolve_direct(spec, m, sc.raster, sc.result);
            patches[s] = crop(spec, sc.result);
        }
    });

    uint64_t total = 0;
    for (uint64_t s = 0; s < n; ++s) {
        const Patch& p = patches[s];
        // Checked before the offset is stored: each patch's start has to fit 32 bits, while the
        // total after the last patch may go beyond that.
        if (total > uint64_t(INT32_MAX)) return std::unexpected(std::string("kernel batch offset exceeds i32"));
        if (p.x0 > INT32_MAX || p.y0 > INT32_MAX)
            return std::unexpected(fmt::format("build_kernels_batch: star {} patch origin beyond 32 bits", s));
        batch.meta.insert(batch.meta.end(),
                          {int32_t(total), int32_t(p.ph), int32_t(p.pw), int32_t(p.x0), int32_t(p.y0)});
        total += p.values.size();
    }
    batch.flat.reserve(total);
    // Values are appended in the same star order in which the offsets were counted; the two loops
    // must not diverge.
    for (const Patch& p : patches) batch.flat.insert(batch.flat.end(), p.values.begin(), p.values.end());
    return batch;
}

// Tests the offset and size of one five-integer record. Once the signs are known to be good, the
// 64-bit sum cannot wrap. The origin is not tested, as the callers clip it against the image.
std::expected<void, std::string> check_patch(const int32_t* d, uint64_t floats, const char* bounds_text) {
    if (d[0] < 0) return std::unexpected(std::string("negative kp off"));
    if (d[1] < 0) return std::unexpected(std::string("negative kp ph"));
    if (d[2] < 0) return std::unexpected(std::string("negative kp pw"));
    if (uint64_t(d[0]) + uint64_t(d[1]) * uint64_t(d[2]) > floats) return std::unexpected(std::string(bounds_text));
    return {};
}

// Divides each star's amplitude by its estimated error. The variance is the sum of k² (eps²
// residual² + sigma²) over the patch, divided by the square of the sum of k². A star with no pixel
// inside the image keeps 0.
std::expected<std::vector<double>, std::string> eval_snr_eff_batch(int64_t strip_y0, uint64_t strip_h, int64_t h,
                                                                   uint64_t w, double eps, std::span<const float> my,
                                                                   std::span<const float> sgy,
                                                                   std::span<const float> kp_buf,
                                                                   std::span<const int32_t> kp_meta,
                                                                   std::span<const double> ay) {
    auto npix = mul_u64(strip_h, w);
    if (!npix) return std::unexpected(std::string("strip size overflow"));
    if (my.size() != *npix || sgy.size() != *npix)
        return std::unexpected(std::string("eval_snr_eff_batch: strip buffer length mismatch"));
    const uint64_t n = ay.size();
    if (kp_meta.size() / 5 != n || kp_meta.size() % 5)
        return std::unexpected(std::string("eval_snr_eff_batch: kp_meta/ay length mismatch"));
    std::vector<double> out(n, 0.0);
    if (n == 0) return out;
    const int64_t strip_end = strip_y0 + int64_t(strip_h);
    for (uint64_t s = 0; s < n; ++s) {
        const int32_t* d = kp_meta.data() + 5 * s;
        if (auto r = check_patch(d, kp_buf.size(), "eval_snr_eff_batch: kp_buf out of bounds"); !r)
            return std::unexpected(r.error());
        // Only rows inside the image count. For a strip of rows 100 to 199, a patch at y0 190 with
        // 20 rows is refused if h is 1000, but accepted if h is 200, as it is then cut to rows 190
        // to 199.
        const int64_t first = std::max<int64_t>(d[4], 0), end = std::min<int64_t>(int64_t(d[4]) + d[1], h);
        if (first < end && (first < strip_y0 || end > strip_end))
            return std::unexpected(fmt::format("eval_snr_eff_batch: star {} [{}..{}] outside strip [{}..{}]", s, first,
                                               end, strip_y0, strip_end));
    }
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 64), [&](const tbb::blocked_range<uint64_t>& range) {
        for (uint64_t s = range.begin(); s < range.end(); ++s) {
            const int32_t* d = kp_meta.data() + 5 * s;
            const int64_t off = d[0], ph = d[1], pw = d[2], x0 = d[3], y0 = d[4];
            // Clipping in patch coordinates: a patch starting at y0 = -3 begins with its row 3.
            const int64_t r0 = std::max<int64_t>(0, -y0), r1 = std::min<int64_t>(ph, h - y0);
            const int64_t c0 = std::max<int64_t>(0, -x0), c1 = std::min<int64_t>(pw, int64_t(w) - x0);
            if (r0 >= r1 || c0 >= c1) continue;
            const double a = ay[s];
            double s2 = 0, t = 0;
            for (int64_t r = r0; r < r1; ++r) {
                const int64_t y = y0 + r;
                for (int64_t c = c0; c < c1; ++c) {
                    const double k = kp_buf[size_t(off + r * pw + c)];
                    // Rows are counted from the strip's first row, columns from the image's left
                    // edge.
                    const size_t q = size_t((y - strip_y0) * int64_t(w) + x0 + c);
                    const double res = double(my[q]) - a * k, sg = sgy[q];
                    s2 += k * k;
                    t += (eps * eps * (res * res) + sg * sg) * (k * k);
                }
            }
            // The floors keep both divisors above zero. One pixel with k 0.5, a 10, measured 6,
            // sigma 1 and eps 0.1 gives residual 1, t 0.2525 and s2 0.25, so variance 4.04 and a
            // result of about 4.98.
            const double ms = std::max(s2, 1e-30);
            out[s] = a / std::sqrt(std::max(t / (ms * ms), 1e-30));
        }
    });
    return out;
}

// Adds each patch, scaled by its star's three factors, to an interleaved image. Work is split by
// bands of rows rather than by star, so overlapping stars never have two threads writing the same
// pixel.
std::expected<void, std::string> splat_kernels_rgb(uint64_t h, uint64_t w, std::span<const float> kp_buf,
                                                   std::span<const int32_t> kp_meta, std::span<const float> sf,
                                                   bool accumulate, std::span<float> out) {
    auto npix = mul_u64(h, w);
    if (!npix) return std::unexpected(std::string("splat_kernels_rgb: dimension overflow"));
    auto nout = mul_u64(*npix, 3);
    if (!nout) return std::unexpected(std::string("splat_kernels_rgb: output overflow"));
    if (out.size() != *nout)
        return std::unexpected(fmt::format("splat_kernels_rgb: out_rgb len {} != expected {}", out.size(), *nout));
    if (kp_meta.size() % 5)
        return std::unexpected(std::string("splat_kernels_rgb: kp_meta length must be a multiple of 5"));
    const uint64_t n = kp_meta.size() / 5;
    if (sf.size() != 3 * n)
        return std::unexpected(fmt::format("splat_kernels_rgb: sf_rgb len {} != expected {}", sf.size(), 3 * n));
    // All records are checked before the output is touched, so a refused call leaves the image
    // unchanged.
    for (uint64_t i = 0; i < n; ++i)
        if (auto r = check_patch(kp_meta.data() + 5 * i, kp_buf.size(), "splat_kernels_rgb: kp_buf out of bounds"); !r)
            return r;
    // The last band may be shorter: 130 rows make three bands, of 64, 64 and 2 rows.
    constexpr uint64_t band = 64;
    const uint64_t bands = (h + band - 1) / band;
    if (!accumulate) {
        tbb::parallel_for(uint64_t(0), bands, [&](uint64_t b) {
            const uint64_t y0 = b * band, y1 = std::min(h, y0 + band);
            std::fill(out.begin() + y0 * w * 3, out.begin() + y1 * w * 3, 0.0f);
        });
    }
    // Placed after the clearing, so a call without stars still blanks the image when not
    // accumulating.
    if (h == 0 || w == 0 || n == 0) return {};
    std::vector<std::vector<uint32_t>> lists(bands);
    const int64_t H = int64_t(h), W = int64_t(w);
    for (uint64_t i = 0; i < n; ++i) {
        const int32_t* d = kp_meta.data() + 5 * i;
        const int64_t r0 = std::max<int64_t>(d[4], 0), r1 = std::min<int64_t>(H, int64_t(d[4]) + d[1]);
        const int64_t c0 = std::max<int64_t>(d[3], 0), c1 = std::min<int64_t>(W, int64_t(d[3]) + d[2]);
        if (r0 >= r1 || c0 >= c1) continue;
        // A patch is listed in each band it touches: rows 60 to 129 go to bands 0, 1 and 2. Lists
        // are filled in star order, so the float additions at a pixel happen in the same order
        // whatever the thread count.
        for (int64_t b = r0 / int64_t(band); b <= (r1 - 1) / int64_t(band); ++b) lists[b].push_back(uint32_t(i));
    }
    tbb::parallel_for(uint64_t(0), bands, [&](uint64_t b) {
        const int64_t by0 = int64_t(b * band), by1 = std::min<int64_t>(H, by0 + int64_t(band));
        for (uint32_t i : lists[b]) {
            const int32_t* d = kp_meta.data() + 5 * i;
            const int64_t off = d[0], ph = d[1], pw = d[2], x0 = d[3], y0 = d[4];
            // Cuts the patch to this band; its remaining rows are drawn by the tasks of the other
            // bands that list it.
            const int64_t r0 = std::max({y0, by0, int64_t(0)}), r1 = std::min({y0 + ph, by1, H});
            const int64_t c0 = std::max<int64_t>(x0, 0), c1 = std::min<int64_t>(x0 + pw, W);
            const float f0 = sf[3 * i], f1 = sf[3 * i + 1], f2 = sf[3 * i + 2];
            for (int64_t y = r0; y < r1; ++y) {
                // x0 is subtracted in advance so that the image column can index the patch
                // directly. The value can be negative, for example -100 for offset 0 and x0 100 on
                // the first row, but adding x, which is at least x0, brings it back into the
                // patch.
                const int64_t row = off + (y - y0) * pw - x0;
                float* o = out.data() + size_t(y * W) * 3;
                for (int64_t x = c0; x < c1; ++x) {
                    const float kv = kp_buf[size_t(row + x)];
                    o[3 * x] += f0 * kv;
                    o[3 * x + 1] += f1 * kv;
                    o[3 * x + 2] += f2 * kv;
                }
            }
        }
    });
    return {};
}

}  // namespace hh_tiled
