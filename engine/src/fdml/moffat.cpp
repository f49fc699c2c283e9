#include "fdml/moffat.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fftw3.h>

#include "fdml/imgops.hpp"

namespace quillan::dbpipe {

float WorkingStretch::forward(float x) const { return std::asinh((x - level) / (3.0f * noise)); }

double WorkingStretch::inverse(double y) const {
  return static_cast<double>(level) + static_cast<double>(3.0f * noise) * std::sinh(y);
}

namespace {

struct FftwFree {
  void operator()(fftwf_complex* p) const { fftwf_free(p); }
};
using FftwBuffer = std::unique_ptr<fftwf_complex[], FftwFree>;

FftwBuffer fftw_buffer(std::size_t count) { return FftwBuffer(fftwf_alloc_complex(count)); }

// The process-wide plans, per (n, sign): the out-of-place two-dimensional transform of an n x n grid whose
// output is written transposed (the row transforms, a transpose and the row transforms again, in one plan).
// FFTW's planner is not thread-safe, so plans are made under the lock; executing a made plan on new arrays
// is.
class PlanCache {
public:
  ~PlanCache() {
    for (auto& [key, plan] : plans_) fftwf_destroy_plan(plan);
  }
  fftwf_plan transposed(std::size_t n, int sign) {
    const std::lock_guard lock(mutex_);
    const auto key = std::make_pair(n, sign);
    if (const auto it = plans_.find(key); it != plans_.end()) return it->second;
    // Planning with FFTW_ESTIMATE leaves the arrays untouched; aligned scratch fixes the alignment that
    // every executed array (all from fftwf_alloc_complex) shares.
    FftwBuffer in = fftw_buffer(n * n), out = fftw_buffer(n * n);
    const int len = static_cast<int>(n);
    const fftwf_iodim dims[2] = {{len, len, 1}, {len, 1, len}};
    fftwf_plan plan = fftwf_plan_guru_dft(2, dims, 0, nullptr, in.get(), out.get(), sign, FFTW_ESTIMATE);
    plans_.emplace(key, plan);
    return plan;
  }

private:
  std::mutex mutex_;
  std::map<std::pair<std::size_t, int>, fftwf_plan> plans_;
};

PlanCache& plan_cache() {
  static PlanCache cache;
  return cache;
}

// fft2 from one FFTW-aligned grid into another.
void fft2_aligned(fftwf_complex* in, fftwf_complex* out, std::size_t n, int sign) {
  fftwf_execute_dft(plan_cache().transposed(n, sign), in, out);
}

// sinh and asinh in single precision, within a few ulp of the library's and faster: the hook applies them
// to every sample of every tile. Near 0 they are odd Taylor polynomials (terms below 1e-9 relative dropped),
// elsewhere exp and log of arguments far from cancellation.
float sinh_fast(float x) {
  const float a = std::fabs(x);
  if (a < 0.25f) {
    const float x2 = x * x;
    return x * (1.0f + x2 * (1.0f / 6 + x2 * (1.0f / 120 + x2 * (1.0f / 5040 + x2 * (1.0f / 362880)))));
  }
  const float e = std::exp(a);
  return std::copysign(0.5f * (e - 1.0f / e), x);
}

float asinh_fast(float y) {
  const float a = std::fabs(y);
  if (a < 0.25f) {
    const float y2 = y * y;
    return y * (1.0f + y2 * (-1.0f / 6 + y2 * (3.0f / 40 + y2 * (-15.0f / 336 + y2 * (105.0f / 3456 +
                                                                                    y2 * (-945.0f / 42240))))));
  }
  if (!(a < 1e18f)) return a > 1e18f ? std::copysign(std::log(a) + 0.6931472f, y) : y;  // huge, NaN
  return std::copysign(std::log(a + std::sqrt(a * a + 1.0f)), y);
}

constexpr float kMoffatAlphaPerFwhm = 0.935978f;  // 2 sqrt(2^(1/3.5) - 1)

}  // namespace

void fft2(std::span<std::complex<float>> grid, std::size_t n, FftDirection dir) {
  const int sign = dir == FftDirection::forward ? FFTW_FORWARD : FFTW_BACKWARD;
  FftwBuffer in = fftw_buffer(n * n), out = fftw_buffer(n * n);
  std::memcpy(in.get(), grid.data(), n * n * sizeof(fftwf_complex));
  fft2_aligned(in.get(), out.get(), n, sign);
  std::memcpy(grid.data(), out.get(), n * n * sizeof(fftwf_complex));
}

float moffat_kernel_width(float v, float d) {
  const float h0 = imgops::max_num(v / 2.3f, 1.6f);
  float g = v;
  if (!(h0 >= v)) {
    const float q = (1.0f - d) * std::sqrt(v * v - h0 * h0);
    g = std::sqrt(h0 * h0 + q * q);
  }
  return std::sqrt(imgops::max_num(v * v - g * g, 0.0f));
}

void moffat_deconvolve_tile(std::span<const float> in, std::size_t a, float k, std::span<float> out7,
                            std::span<float> out8) {
  const std::size_t pad = std::min(a - 1, static_cast<std::size_t>(std::floor(3.0f * k)) + 8);
  const std::size_t n = a + 2 * pad;
  const std::size_t m = std::min((n & ~std::size_t{1}) - 1, 2 * static_cast<std::size_t>(std::ceil(4.0f * k)) + 1);
  const std::size_t c = m / 2;
  const float alpha = k / kMoffatAlphaPerFwhm;
  const float alpha2 = alpha * alpha;

  std::vector<float> kernel(m * m);
  float ksum = 0.0f;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      const float di = static_cast<float>(i) - static_cast<float>(c), dj = static_cast<float>(j) - static_cast<float>(c);
      const float v = std::pow(1.0f + (di * di + dj * dj) / alpha2, -3.5f);
      kernel[i * m + j] = v;
      ksum += v;
    }
  for (float& v : kernel) v /= ksum;

  // The mirror of the padded grid onto the tile, without repeating the edge sample.
  const std::ptrdiff_t period = 2 * static_cast<std::ptrdiff_t>(a) - 2;
  std::vector<std::size_t> refl(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::ptrdiff_t r = (static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(pad)) % period;
    if (r < 0) r += period;
    refl[i] = static_cast<std::size_t>(r < static_cast<std::ptrdiff_t>(a) ? r : period - r);
  }

  const std::size_t nn = n * n;
  // Four grids in one allocation. p, q: the padded image and the kernel grid; ps, qs: their (transposed)
  // spectra; p then takes each quotient and q its inverse.
  FftwBuffer grids = fftw_buffer(4 * nn);
  fftwf_complex* const p = grids.get();
  fftwf_complex* const q = p + nn;
  fftwf_complex* const ps = q + nn;
  fftwf_complex* const qs = ps + nn;
  // The linear tile into the centre, then the margin mirrored from it.
  for (std::size_t y = 0; y < a; ++y) {
    fftwf_complex* dst = p + (y + pad) * n + pad;
    const float* src = in.data() + y * a;
    for (std::size_t x = 0; x < a; ++x) {
      dst[x][0] = 3.0f * sinh_fast(src[x]);
      dst[x][1] = 0.0f;
    }
  }
  for (std::size_t y = 0; y < n; ++y) {
    const fftwf_complex* row = p + (refl[y] + pad) * n + pad;
    fftwf_complex* dst = p + y * n;
    const bool inner_row = y >= pad && y < pad + a;
    for (std::size_t x = 0; x < n; ++x) {
      if (inner_row && x == pad) x += a;  // the centre is in place
      if (x >= n) break;
      dst[x][0] = row[refl[x]][0];
      dst[x][1] = 0.0f;
    }
  }
  std::fill_n(reinterpret_cast<float*>(q), 2 * nn, 0.0f);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t qi = (i + n - c) % n, qj = (j + n - c) % n;
      q[qi * n + qj][0] = kernel[i * m + j];
    }
  fft2_aligned(p, ps, n, FFTW_FORWARD);
  fft2_aligned(q, qs, n, FFTW_FORWARD);

  const float norm = static_cast<float>(nn);
  for (const float eps : {0.01f, 0.1f}) {
    for (std::size_t i = 0; i < nn; ++i) {
      const float pr = ps[i][0], pi = ps[i][1], qr = qs[i][0], qi = qs[i][1];
      const float den = qr * qr + qi * qi + eps;
      // P conj(Q) / (|Q|^2 + eps)
      p[i][0] = (pr * qr + pi * qi) / den;
      p[i][1] = (pi * qr - pr * qi) / den;
    }
    fft2_aligned(p, q, n, FFTW_BACKWARD);
    std::span<float> out = eps == 0.01f ? out7 : out8;
    for (std::size_t y = 0; y < a; ++y)
      for (std::size_t x = 0; x < a; ++x) out[y * a + x] = asinh_fast(q[(y + pad) * n + x + pad][0] / norm / 3.0f);
  }
}

void moffat_deconvolve(std::span<float> block, std::size_t a) {
  const std::size_t t = a * a;
  if (a < 2 || block.size() < 9 * t) return;
  const std::span<const float> ch0 = block.subspan(0, t);
  const float d = block[t];
  double sum = 0.0;
  for (std::size_t i = 5 * t; i < 6 * t; ++i) sum += block[i];
  const float v = 5.0f * static_cast<float>(sum) / static_cast<float>(t);
  const float k = moffat_kernel_width(v, d);
  const std::span<float> out7 = block.subspan(7 * t, t), out8 = block.subspan(8 * t, t);
  if (!(k >= 0.3f)) {
    for (std::size_t i = 0; i < t; ++i) {
      const float lin = 3.0f * std::sinh(ch0[i]);
      out7[i] = out8[i] = std::asinh(lin / 3.0f);
    }
    return;
  }
  moffat_deconvolve_tile(ch0, a, k, out7, out8);
}

}  // namespace quillan::dbpipe
