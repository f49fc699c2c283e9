#include "fdml/imgops.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>

#include "fdml/parallel.hpp"
#include "platform.hpp"

namespace quillan::imgops {

namespace {

constexpr float kNaN = std::bit_cast<float>(std::uint32_t{0x7FC00000});
constexpr float kInf = std::numeric_limits<float>::infinity();

bool total_less(float a, float b) { return total_key(a) < total_key(b); }

// Rows of a w-wide plane per task for passes that cost about `cost_per_px` per pixel.
std::size_t row_grain(std::size_t w, std::size_t cost_per_px = 1) { return par::grain_for(w * cost_per_px); }

// The reflect and clamp edge rules of a line of n samples.
std::size_t reflect_index(std::ptrdiff_t i, std::size_t n) {
  if (n == 1) return 0;
  const std::ptrdiff_t p = 2 * static_cast<std::ptrdiff_t>(n) - 2;
  std::ptrdiff_t m = i % p;
  if (m < 0) m += p;
  return static_cast<std::size_t>(m < static_cast<std::ptrdiff_t>(n) ? m : p - m);
}
std::size_t clamp_index(std::ptrdiff_t i, std::size_t n) {
  return static_cast<std::size_t>(std::min<std::ptrdiff_t>(std::max<std::ptrdiff_t>(i, 0),
                                                           static_cast<std::ptrdiff_t>(n) - 1));
}
std::size_t edge_index(std::ptrdiff_t i, std::size_t n, bool clamp) {
  return clamp ? clamp_index(i, n) : reflect_index(i, n);
}

// The taps' weighted sums of `count` outputs, out[x] = sum over t of taps[t] * src[t * stride + x], each
// added from 0 in tap order. Blocks of 16 outputs keep their sums in registers across the taps: lane-wise
// products and sums, the same operations as one output at a time, so every instruction set the function
// is built for (the widest the processor has is taken at load time) gives the same bytes.
__attribute__((target_clones("avx2", "default"))) void weighted_sums(const float* src, std::size_t stride,
                                                                     const float* taps, std::size_t nt,
                                                                     float* out, std::size_t count) {
  using Lanes = float __attribute__((vector_size(32)));
  std::size_t x = 0;
  for (; x + 16 <= count; x += 16) {
    Lanes a0 = {}, a1 = {}, v0, v1;
    const float* s = src + x;
    for (std::size_t t = 0; t < nt; ++t, s += stride) {
      const float tap = taps[t];
      std::memcpy(&v0, s, sizeof v0);
      std::memcpy(&v1, s + 8, sizeof v1);
      a0 += tap * v0;
      a1 += tap * v1;
    }
    std::memcpy(out + x, &a0, sizeof a0);
    std::memcpy(out + x + 8, &a1, sizeof a1);
  }
  for (; x < count; ++x) {
    float acc = 0.0f;
    for (std::size_t t = 0; t < nt; ++t) acc += taps[t] * src[t * stride + x];
    out[x] = acc;
  }
}

// Keys of the total order are an involution of the bit pattern; on non-NaN values the larger key is
// maxNum with +0 above -0, so the running maximum works on keys with NaN mapped to -inf.
constexpr std::int32_t kLowestKey = static_cast<std::int32_t>(0xFF800000u ^ 0x7FFFFFFFu);  // total_key(-inf)
std::int32_t max_key(float v) { return std::isnan(v) ? total_key(-kInf) : total_key(v); }
float from_key(std::int32_t k) {
  const auto b = static_cast<std::uint32_t>(k);
  return std::bit_cast<float>(k < 0 ? b ^ 0x7FFFFFFFu : b);
}

// Running maximum over windows [i - r, i + r] cut at the ends, of `lanes` lines side by side: sample i of
// lane l is at src[i * stride + l]. Writes the outputs i = first .. first + count - 1, output i at
// dst[(i - first) * dst_stride + l], so a long line can go in blocks that stay in cache. Direct scan for
// short lines, doubling for windows of 3, 5 and 7, van Herk / Gil-Werman otherwise. The window's samples
// outside the line count as -inf (the lowest key), which leaves every maximum as it is: the same keys
// whichever way a window is taken.
__attribute__((target_clones("avx2", "default"))) void max_lines(const std::int32_t* src, std::int32_t* dst,
                                                                 std::size_t n, std::size_t r, std::size_t lanes,
               std::size_t stride, std::size_t dst_stride, std::vector<std::int32_t>& buf, std::size_t first,
               std::size_t count) {
  if (r == 0 || 2 * r >= n) {
    for (std::size_t i = first; i < first + count; ++i) {
      const std::size_t lo = i >= r ? i - r : 0, hi = std::min(n - 1, i + r);
      std::int32_t* out = dst + (i - first) * dst_stride;
      for (std::size_t l = 0; l < lanes; ++l) out[l] = kLowestKey;
      for (std::size_t j = lo; j <= hi; ++j) {
        const std::int32_t* in = src + j * stride;
        for (std::size_t l = 0; l < lanes; ++l) out[l] = std::max(out[l], in[l]);
      }
    }
    return;
  }
  // The extended run: entry k is sample first + k - r, or the pad outside the line.
  const std::size_t len = count + 2 * r;
  buf.resize((2 * len + 1) * lanes);
  std::int32_t* one = buf.data();
  std::int32_t* two = one + len * lanes;
  std::int32_t* pad = two + len * lanes;
  std::fill(pad, pad + lanes, kLowestKey);
  auto ext = [&](std::size_t k) -> const std::int32_t* {
    const std::size_t i = first + k;  // sample i - r
    return i < r || i - r >= n ? pad : src + (i - r) * stride;
  };
  auto take = [&](std::int32_t* to, const std::int32_t* a, const std::int32_t* b) {
    for (std::size_t l = 0; l < lanes; ++l) to[l] = std::max(a[l], b[l]);
  };
  if (2 * r < 8) {
    // Doubling: maxima of pairs, then of fours; each window is the maximum of two that overlap.
    const std::size_t span = r >= 2 ? 4 : 2;
    for (std::size_t k = 0; k + 1 < len; ++k) take(one + k * lanes, ext(k), ext(k + 1));
    const std::int32_t* spans = one;
    if (span == 4) {
      for (std::size_t k = 0; k + 3 < len; ++k) take(two + k * lanes, one + k * lanes, one + (k + 2) * lanes);
      spans = two;
    }
    const std::size_t second = 2 * r + 1 - span;
    for (std::size_t x = 0; x < count; ++x)
      take(dst + x * dst_stride, spans + x * lanes, spans + (x + second) * lanes);
    return;
  }
  // Blocks of 2r + 1: maxima from each block's start forward and from its end backward; the window at x
  // is the backward maximum at x and the forward one at x + 2r.
  const std::size_t block = 2 * r + 1;
  std::int32_t* fwd = one;
  std::int32_t* bwd = two;
  for (std::size_t k = 0; k < len; ++k) {
    const std::int32_t* e = ext(k);
    std::int32_t* f = fwd + k * lanes;
    if (k % block == 0) std::copy_n(e, lanes, f);
    else take(f, f - lanes, e);
  }
  for (std::size_t k = len; k-- > 0;) {
    const std::int32_t* e = ext(k);
    std::int32_t* b = bwd + k * lanes;
    if (k % block == block - 1 || k == len - 1) std::copy_n(e, lanes, b);
    else take(b, b + lanes, e);
  }
  for (std::size_t x = 0; x < count; ++x) take(dst + x * dst_stride, bwd + x * lanes, fwd + (x + 2 * r) * lanes);
}

// The same running maximum along one contiguous line.
__attribute__((target_clones("avx2", "default"))) void max_line(const std::int32_t* src, std::int32_t* dst,
                                                                std::size_t n, std::size_t r,
                                                                std::vector<std::int32_t>& buf) {
  if (r >= 1 && 2 * r < 8 && 2 * r < n) {
    // The doubling of max_lines on one contiguous line.
    const std::size_t len = n + 2 * r, four = r >= 2 ? 4 : 2;
    buf.resize(2 * len);
    std::int32_t* e = buf.data();
    std::int32_t* m = e + len;
    std::fill(e, e + r, kLowestKey);
    std::copy(src, src + n, e + r);
    std::fill(e + r + n, e + len, kLowestKey);
    for (std::size_t i = 0; i + 1 < len; ++i) m[i] = std::max(e[i], e[i + 1]);
    if (four == 4)
      for (std::size_t i = 0; i + 3 < len; ++i) e[i] = std::max(m[i], m[i + 2]);
    const std::int32_t* spans = four == 4 ? e : m;
    const std::size_t second = 2 * r + 1 - four;
    for (std::size_t x = 0; x < n; ++x) dst[x] = std::max(spans[x], spans[x + second]);
    return;
  }
  if (2 * r < 8 || 2 * r >= n) {
    max_lines(src, dst, n, r, 1, 1, 1, buf, 0, n);
    return;
  }
  const std::int32_t lowest = total_key(-kInf);
  const std::size_t len = n + 2 * r, block = 2 * r + 1;
  buf.resize(3 * len);
  std::int32_t* e = buf.data();
  std::int32_t* fwd = e + len;
  std::int32_t* bwd = fwd + len;
  std::fill(e, e + r, lowest);
  std::copy(src, src + n, e + r);
  std::fill(e + r + n, e + len, lowest);
  for (std::size_t b0 = 0; b0 < len; b0 += block) {
    const std::size_t b1 = std::min(len, b0 + block);
    fwd[b0] = e[b0];
    for (std::size_t i = b0 + 1; i < b1; ++i) fwd[i] = std::max(fwd[i - 1], e[i]);
    bwd[b1 - 1] = e[b1 - 1];
    for (std::size_t i = b1 - 1; i > b0; --i) bwd[i - 1] = std::max(bwd[i], e[i - 1]);
  }
  for (std::size_t x = 0; x < n; ++x) dst[x] = std::max(bwd[x], fwd[x + 2 * r]);
}

// Column strips of this many columns share one task in the vertical passes.
constexpr std::size_t kStrip = 64;

// Narrows a selection of rank k (and, with `ranks` 2, of rank k + 1) in
// `keys`, which it overwrites. A sorted sample brackets rank k between two of
// its values; one pass counts what lies below the bracket and a second keeps
// what lies inside it at the front, so only a fraction of the keys is left to
// order. Returns the keys left and the rank within them: all the keys and k
// when the bracket would miss a wanted rank (rare). Either way the selection
// that follows is exact.
std::pair<std::span<std::int32_t>, std::size_t> bracket_keys(std::span<std::int32_t> keys, std::size_t k,
                                                             std::size_t ranks) {
  const std::size_t n = keys.size();
  constexpr std::size_t kSample = 64;
  constexpr std::ptrdiff_t kMargin = 9;  // about two standard deviations of the sample rank
  if (n < 4 * kSample) return {keys, k};
  std::array<std::int32_t, kSample> sample;
  const std::size_t stride = n / kSample;
  for (std::size_t i = 0; i < kSample; ++i) sample[i] = keys[i * stride + stride / 2];
  std::sort(sample.begin(), sample.end());
  const auto at = static_cast<std::ptrdiff_t>(static_cast<double>(k) * kSample / static_cast<double>(n));
  if (at - kMargin < 0 || at + kMargin >= static_cast<std::ptrdiff_t>(kSample)) return {keys, k};
  const std::int32_t lo = sample[static_cast<std::size_t>(at - kMargin)];
  const std::int32_t hi = sample[static_cast<std::size_t>(at + kMargin)];
  std::size_t below = 0, inside = 0;
  for (const std::int32_t v : keys) {
    below += v < lo;
    inside += (v >= lo) & (v <= hi);
  }
  if (k < below || k + ranks > below + inside) return {keys, k};
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t v = keys[i];
    keys[kept] = v;
    kept += (v >= lo) & (v <= hi);
  }
  return {keys.first(inside), k - below};
}

// The k-th smallest of `keys`, which it overwrites.
std::int32_t kth_key(std::span<std::int32_t> keys, std::size_t k) {
  auto [v, j] = bracket_keys(keys, k, 1);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(j), v.end());
  return v[j];
}

// The k-th smallest of `keys` and the smallest after it (none when k is the
// last rank), overwriting the keys.
std::pair<std::int32_t, std::optional<std::int32_t>> kth_and_next_key(std::span<std::int32_t> keys, std::size_t k) {
  auto [v, j] = bracket_keys(keys, k, 2);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(j), v.end());
  std::optional<std::int32_t> next;
  if (j + 1 < v.size()) next = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(j) + 1, v.end());
  return {v[j], next};
}

}  // namespace

// ---- order statistics --------------------------------------------------------------------------------

float median_f32(std::span<float> values) {
  if (values.empty()) return kNaN;
  const std::size_t k = (values.size() - 1) / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end(), total_less);
  return values[k];
}

float median_f32_or_zero(std::span<float> values) { return values.empty() ? 0.0f : median_f32(values); }

float median_copy(std::span<const float> values) {
  std::vector<float> copy(values.begin(), values.end());
  return median_f32(copy);
}

// Three passes of key histograms (11, 11 and 10 bits from the top), each counted in fixed chunks on the
// pool; small histograms keep every chunk's counts in the first-level cache.
float median_large(std::span<const float> v) {
  if (v.size() < (std::size_t{1} << 16)) {
    std::vector<float> copy(v.begin(), v.end());
    return median_f32(copy);
  }
  const auto key = [](float f) { return static_cast<std::uint32_t>(total_key(f)) ^ 0x80000000u; };
  constexpr std::size_t kChunk = std::size_t{1} << 16, kBins = std::size_t{1} << 11;
  constexpr unsigned kBits[3] = {11, 11, 10};  // from the top: shifts 21, 10 and 0
  const std::size_t chunks = (v.size() + kChunk - 1) / kChunk;
  std::vector<std::uint32_t> counts(chunks * kBins);
  std::size_t rank = (v.size() - 1) / 2;
  std::uint32_t prefix = 0;  // the key bits above the pass's own, as selected so far
  unsigned above = 32;       // the lowest bit of those selected so far
  for (int pass = 0; pass < 3; ++pass) {
    const unsigned bits = kBits[pass], shift = above - bits;
    const std::uint32_t mask = (1u << bits) - 1u;
    par::for_each(0, chunks, 1, [&](std::size_t c) {
      std::uint32_t* h = counts.data() + c * kBins;
      std::fill(h, h + kBins, 0u);
      const std::size_t end = std::min(v.size(), (c + 1) * kChunk);
      for (std::size_t i = c * kChunk; i < end; ++i) {
        const std::uint32_t k = key(v[i]);
        if (pass == 0) ++h[k >> shift];
        else h[(k >> shift) & mask] += (k >> above) == prefix;  // no branch on the prefix
      }
    });
    std::array<std::uint64_t, kBins> total{};
    for (std::size_t c = 0; c < chunks; ++c)
      for (std::size_t b = 0; b < kBins; ++b) total[b] += counts[c * kBins + b];
    std::size_t bin = 0;
    while (rank >= total[bin]) rank -= total[bin++];
    prefix = (pass == 0 ? 0u : prefix << bits) | static_cast<std::uint32_t>(bin);
    above = shift;
  }
  const std::uint32_t k = prefix ^ 0x80000000u;
  return std::bit_cast<float>(static_cast<std::int32_t>(k) < 0 ? k ^ 0x7FFFFFFFu : k);
}

float quantile_f32(std::span<float> values, float q) {
  if (values.empty()) return kNaN;
  const std::size_t n = values.size();
  const float p = static_cast<float>(n - 1) * q;
  const std::size_t k = std::min(to_size_saturating(std::floor(p)), n - 1);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end(), total_less);
  const float v = values[k];
  const float frac = p - static_cast<float>(k);
  float next = kInf;
  for (std::size_t i = k + 1; i < n; ++i) next = min_num(next, values[i]);
  if (!std::isfinite(next)) next = v;
  return (1.0f - frac) * v + frac * next;
}

float quantile_finite(std::span<const float> values, float q) {
  if (values.empty()) return kNaN;
  const std::size_t n = values.size();
  const float p = static_cast<float>(n - 1) * q;
  const std::size_t k = std::min(to_size_saturating(std::floor(p)), n - 1);
  std::vector<std::int32_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = total_key(values[i]);
  const auto [vk, nk] = kth_and_next_key(keys, k);
  // total_key is its own inverse.
  const float v = std::bit_cast<float>(total_key(std::bit_cast<float>(vk)));
  const float next = nk ? std::bit_cast<float>(total_key(std::bit_cast<float>(*nk))) : v;
  const float frac = p - static_cast<float>(k);
  return (1.0f - frac) * v + frac * next;
}

// ---- Gaussian operations -----------------------------------------------------------------------------

std::vector<float> gaussian_kernel(float sigma) {
  const float three = 3.0f * sigma;
  const std::size_t r = std::max<std::size_t>(to_size_saturating(std::ceil(three)), 1);
  const float d = sigma * (sigma + sigma);
  std::vector<float> w(2 * r + 1);
  const float rf = static_cast<float>(r);
  for (std::size_t i = 0; i <= 2 * r; ++i) {
    const float t = static_cast<float>(i) - rf;
    w[i] = std::exp(-(t * t) / d);
  }
  float s = 0.0f;
  for (float v : w) s += v;
  for (float& v : w) v = v / s;
  return w;
}

SeparableKernel separable_kernel(float sigma, std::size_t w, std::size_t h) {
  SeparableKernel k;
  k.taps = gaussian_kernel(sigma);
  k.radius = k.taps.size() / 2;
  k.clamp_edges = k.radius >= std::min(w, h);
  return k;
}

Plane gaussian_blur(std::span<const float> plane, std::size_t w, std::size_t h, float sigma) {
  if (sigma <= 0.05f) return Plane(plane.begin(), plane.end());
  Plane out = platform::large_vector<float>(w * h);
  gaussian_blur_into(plane, w, h, sigma, out);
  return out;
}

void gaussian_blur_into(std::span<const float> plane, std::size_t w, std::size_t h, float sigma,
                        std::span<float> out) {
  if (sigma <= 0.05f) {
    par::for_each(0, h, row_grain(w), [&](std::size_t y) { std::copy_n(plane.data() + y * w, w, out.data() + y * w); });
    return;
  }
  const std::vector<float> taps = gaussian_kernel(sigma);
  const std::size_t r = taps.size() / 2, nt = taps.size();
  const bool clamp = r >= std::min(w, h);
  const bool parallel = w * h >= 65536;
  // Bands of rows: each band blurs the rows it reads along x into its own buffer, then down the columns.
  const std::size_t band = parallel ? std::max<std::size_t>(64, row_grain(w, nt)) : h;
  par::for_chunks(0, h, band, [&](std::size_t y0, std::size_t y1) {
    const std::size_t lines = y1 - y0 + 2 * r;
    std::vector<float> e(w + 2 * r), hor(lines * w);
    for (std::size_t k = 0; k < lines; ++k) {
      const std::ptrdiff_t sy = static_cast<std::ptrdiff_t>(y0 + k) - static_cast<std::ptrdiff_t>(r);
      const float* row = plane.data() + edge_index(sy, h, clamp) * w;
      if (r < w) {
        std::copy(row, row + w, e.data() + r);
        for (std::size_t n = 0; n < r; ++n) {
          e[n] = row[edge_index(static_cast<std::ptrdiff_t>(n) - static_cast<std::ptrdiff_t>(r), w, clamp)];
          e[w + r + n] = row[edge_index(static_cast<std::ptrdiff_t>(w + n), w, clamp)];
        }
      } else {
        for (std::size_t n = 0; n < w + 2 * r; ++n)
          e[n] = row[edge_index(static_cast<std::ptrdiff_t>(n) - static_cast<std::ptrdiff_t>(r), w, clamp)];
      }
      weighted_sums(e.data(), 1, taps.data(), nt, hor.data() + k * w, w);
    }
    for (std::size_t y = y0; y < y1; ++y)
      weighted_sums(hor.data() + (y - y0) * w, w, taps.data(), nt, out.data() + y * w, w);
  });
}

float convolve_at(const SeparableKernel& k, std::span<const float> plane, std::size_t w, std::size_t h,
                  std::size_t x, std::size_t y) {
  if (k.taps.empty()) return 0.0f;
  const auto r = static_cast<std::ptrdiff_t>(k.radius);
  const std::size_t nt = k.taps.size();
  if (x >= k.radius && y >= k.radius && x + k.radius < w && y + k.radius < h) {
    // Inside the frame no edge rule applies: the same products and sums, read straight.
    const float* taps = k.taps.data();
    const float* row = plane.data() + (y - k.radius) * w + (x - k.radius);
    float sum = 0.0f;
    for (std::size_t j = 0; j < nt; ++j, row += w) {
      float inner = 0.0f;
      for (std::size_t i = 0; i < nt; ++i) inner += row[i] * taps[i];
      sum += inner * taps[j];
    }
    return sum;
  }
  float sum = 0.0f;
  for (std::size_t j = 0; j < k.taps.size(); ++j) {
    const std::size_t ry = edge_index(static_cast<std::ptrdiff_t>(y) - r + static_cast<std::ptrdiff_t>(j), h,
                                      k.clamp_edges);
    float inner = 0.0f;
    for (std::size_t i = 0; i < k.taps.size(); ++i) {
      const std::size_t rx = edge_index(static_cast<std::ptrdiff_t>(x) - r + static_cast<std::ptrdiff_t>(i), w,
                                        k.clamp_edges);
      inner += plane[ry * w + rx] * k.taps[i];
    }
    sum += inner * k.taps[j];
  }
  return sum;
}

Plane gaussian_blur_decimated(std::span<const float> plane, std::size_t w, std::size_t h, float sigma,
                              float m) {
  std::size_t k = 0;
  if (m <= sigma * 0.125f) k = 8;
  else if (m <= sigma * 0.25f) k = 4;
  else if (m <= sigma * 0.5f) k = 2;
  if (k == 0) return gaussian_blur(plane, w, h, sigma);
  const std::size_t t = to_size_saturating(std::ceil(3.0f * sigma));
  const std::size_t u = k * ((t + k - 1) / k);
  if (u >= std::min(w, h)) return gaussian_blur(plane, w, h, sigma);
  const std::size_t W = w + 2 * u, H = h + 2 * u;
  Plane padded = platform::large_vector<float>(W * H);
  par::for_each(0, H, row_grain(W), [&](std::size_t y) {
    const float* src = plane.data() + reflect_index(static_cast<std::ptrdiff_t>(y) - static_cast<std::ptrdiff_t>(u), h) * w;
    float* dst = padded.data() + y * W;
    for (std::size_t x = 0; x < W; ++x)
      dst[x] = src[reflect_index(static_cast<std::ptrdiff_t>(x) - static_cast<std::ptrdiff_t>(u), w)];
  });
  const OwnedPlane reduced = block_mean(padded, W, H, k);
  const std::size_t nx = reduced.width, ny = reduced.height;
  const Plane& coarse = reduced.values;
  const float kf = static_cast<float>(k);
  const float sc = std::sqrt(std::max(sigma * sigma - (kf * kf - 1.0f) / 12.0f, 0.25f)) / kf;
  const Plane blurred = gaussian_blur(coarse, nx, ny, sc);
  const float inv = 1.0f / kf;
  auto position = [&](std::size_t i) {
    return std::max((static_cast<float>(i + u) + 0.5f) * inv - 0.5f, 0.0f);
  };
  Plane out = platform::large_vector<float>(w * h);
  interpolate(blurred, nx, linear_taps(w, nx, position), linear_taps(h, ny, position), out);
  return out;
}

// ---- box mean and running maximum --------------------------------------------------------------------

namespace {

// Prefix sums over the finite samples of a line and prefix counts of its NaN, +inf and -inf samples, so
// that a window's mean comes from its own samples only.
struct LinePrefix {
  std::vector<double> sum;
  std::vector<std::uint32_t> nan, pinf, ninf;
  void resize(std::size_t n) {
    sum.resize(n + 1);
    nan.resize(n + 1);
    pinf.resize(n + 1);
    ninf.resize(n + 1);
  }
};

template <class Get>
void fill_prefix(LinePrefix& p, std::size_t n, Get get) {
  p.sum[0] = 0.0;
  p.nan[0] = p.pinf[0] = p.ninf[0] = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = get(i);
    const bool fin = std::isfinite(v);
    p.sum[i + 1] = p.sum[i] + (fin ? static_cast<double>(v) : 0.0);
    p.nan[i + 1] = p.nan[i] + (std::isnan(v) ? 1u : 0u);
    p.pinf[i + 1] = p.pinf[i] + (v == kInf ? 1u : 0u);
    p.ninf[i + 1] = p.ninf[i] + (v == -kInf ? 1u : 0u);
  }
}

float window_mean(const LinePrefix& p, std::size_t lo, std::size_t hi) {
  const bool nan = p.nan[hi] != p.nan[lo];
  const bool pinf = p.pinf[hi] != p.pinf[lo];
  const bool ninf = p.ninf[hi] != p.ninf[lo];
  if (nan || (pinf && ninf)) return kNaN;
  if (pinf) return kInf;
  if (ninf) return -kInf;
  return static_cast<float>((p.sum[hi] - p.sum[lo]) / static_cast<double>(hi - lo));
}

}  // namespace

namespace {

// On the bit patterns: an all-ones exponent (inf or NaN) carries into the top bit when one exponent step
// is added, any other exponent does not. Integer steps only, so the loop vectorises.
bool all_finite(const float* v, std::size_t n) {
  std::uint32_t any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= (std::bit_cast<std::uint32_t>(v[i]) & 0x7F800000u) + 0x00800000u;
  return (any & 0x80000000u) == 0;
}

// Windows of side 2r + 1 cut at the ends over `lanes` columns side by side (sample i of lane l at
// src[i * stride + l]), each column with its own prefix; the same sums and quotients as one column at a time.
// dst may be src: a sample is read into the prefix before the output at its place is written.
void box_columns(const float* src, float* dst, std::size_t n, std::size_t r, std::size_t lanes,
                 std::size_t stride, std::vector<double>& sum, LinePrefix& p) {
  bool finite = true;
  for (std::size_t i = 0; i < n && finite; ++i) finite = all_finite(src + i * stride, lanes);
  if (!finite) {
    p.resize(n);
    for (std::size_t l = 0; l < lanes; ++l) {
      fill_prefix(p, n, [&](std::size_t i) { return src[i * stride + l]; });
      for (std::size_t i = 0; i < n; ++i)
        dst[i * stride + l] = window_mean(p, i - std::min(r, i), std::min(n, i + r + 1));
    }
    return;
  }
  // Prefix rows in a ring of 2r + 2: a window [lo, hi) never spans more than 2r + 1 samples.
  const std::size_t ring = 2 * r + 2;
  sum.assign(ring * lanes, 0.0);
  auto at = [&](std::size_t k) { return sum.data() + (k % ring) * lanes; };
  std::size_t done = 0;  // prefix rows 0 ..= done are computed
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lo = i - std::min(r, i), hi = std::min(n, i + r + 1);
    for (; done < hi; ++done) {
      const double* prev = at(done);
      double* cur = at(done + 1);
      const float* in = src + done * stride;
      for (std::size_t l = 0; l < lanes; ++l) cur[l] = prev[l] + static_cast<double>(in[l]);
    }
    const double* a = at(lo);
    const double* b = at(hi);
    const double len = static_cast<double>(hi - lo);
    float* out = dst + i * stride;
    for (std::size_t l = 0; l < lanes; ++l) out[l] = static_cast<float>((b[l] - a[l]) / len);
  }
}

}  // namespace

namespace {

constexpr std::size_t kRowGroup = 4;

// Window means along `count` (at most kRowGroup) consecutive finite rows: prefix sums in double, each
// window's difference of two of them divided by its length. The rows' prefix additions run side by side,
// so they overlap instead of waiting on each other, and inside the row every window has the same length,
// so those quotients go in one straight loop; the same sums and quotients as one row at a time.
void finite_row_means(const float* src, float* dst, std::size_t count, std::size_t w, std::size_t r,
                      double* sums) {
  double* s[kRowGroup];
  const float* in[kRowGroup];
  for (std::size_t k = 0; k < kRowGroup; ++k) {
    s[k] = sums + k * (w + 1);
    s[k][0] = 0.0;
    in[k] = src + std::min(k, count - 1) * w;  // short groups repeat their last row
  }
  for (std::size_t i = 0; i < w; ++i) {
    s[0][i + 1] = s[0][i] + static_cast<double>(in[0][i]);
    s[1][i + 1] = s[1][i] + static_cast<double>(in[1][i]);
    s[2][i + 1] = s[2][i] + static_cast<double>(in[2][i]);
    s[3][i + 1] = s[3][i] + static_cast<double>(in[3][i]);
  }
  for (std::size_t k = 0; k < count; ++k) {
    const double* sum = s[k];
    float* out = dst + k * w;
    const auto edge = [&](std::size_t x) {
      const std::size_t lo = x - std::min(r, x), hi = std::min(w, x + r + 1);
      out[x] = static_cast<float>((sum[hi] - sum[lo]) / static_cast<double>(hi - lo));
    };
    if (w <= 2 * r) {
      for (std::size_t x = 0; x < w; ++x) edge(x);
      continue;
    }
    for (std::size_t x = 0; x < r; ++x) edge(x);
    const double len = static_cast<double>(2 * r + 1);
    const double* a = sum;              // sum[x - r]
    const double* b = sum + 2 * r + 1;  // sum[x + r + 1]
    for (std::size_t x = r; x < w - r; ++x) out[x] = static_cast<float>((b[x - r] - a[x - r]) / len);
    for (std::size_t x = w - r; x < w; ++x) edge(x);
  }
}

}  // namespace

Plane box_mean(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t side) {
  Plane out = platform::large_vector<float>(w * h);
  box_mean_into(plane, w, h, side, out);
  return out;
}

void box_mean_into(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t side,
                   std::span<float> out) {
  const std::size_t r = side / 2;
  // The row means go to the output, and the column pass replaces them there.
  float* rows = out.data();
  par::for_chunks(0, h, row_grain(w, 4), [&](std::size_t y0, std::size_t y1) {
    LinePrefix p;
    p.resize(w);
    std::vector<double> sums(kRowGroup * (w + 1));
    for (std::size_t y = y0; y < y1;) {
      // Groups of finite rows share one pass; a row with a non-finite sample goes on its own.
      std::size_t count = 0;
      while (count < kRowGroup && y + count < y1 && all_finite(plane.data() + (y + count) * w, w)) ++count;
      if (count > 0) {
        finite_row_means(plane.data() + y * w, rows + y * w, count, w, r, sums.data());
        y += count;
        continue;
      }
      const float* src = plane.data() + y * w;
      float* dst = rows + y * w;
      fill_prefix(p, w, [&](std::size_t i) { return src[i]; });
      for (std::size_t x = 0; x < w; ++x) dst[x] = window_mean(p, x - std::min(r, x), std::min(w, x + r + 1));
      ++y;
    }
  });
  // The column pass in strips of columns side by side.
  constexpr std::size_t strip = kStrip;
  const std::size_t strips = (w + strip - 1) / strip;
  par::for_each(0, strips, 1, [&](std::size_t s) {
    const std::size_t x0 = s * strip, lanes = std::min(w, x0 + strip) - x0;
    std::vector<double> sum;
    LinePrefix p;
    box_columns(rows + x0, out.data() + x0, h, r, lanes, w, sum, p);
  });
}

namespace {

// The running maximum of max_filter into `out`; with `negate` of the negated samples, and the result
// negated back (min_filter). The samples are all read before `out` is written, so it may be `plane`.
void running_max(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t side, bool negate,
                 std::span<float> out) {
  const std::size_t r = side / 2;
  const std::unique_ptr<std::int32_t[]> rows = platform::large_scratch<std::int32_t>(w * h);
  par::for_chunks(0, h, row_grain(w, 4), [&](std::size_t y0, std::size_t y1) {
    std::vector<std::int32_t> keys(w), buf;
    for (std::size_t y = y0; y < y1; ++y) {
      const float* src = plane.data() + y * w;
      if (negate)
        for (std::size_t x = 0; x < w; ++x) keys[x] = max_key(-src[x]);
      else
        for (std::size_t x = 0; x < w; ++x) keys[x] = max_key(src[x]);
      max_line(keys.data(), rows.get() + y * w, w, r, buf);
    }
  });
  const std::size_t strips = (w + kStrip - 1) / kStrip;
  par::for_each(0, strips, 1, [&](std::size_t s) {
    const std::size_t x0 = s * kStrip, lanes = std::min(w, x0 + kStrip) - x0;
    // Blocks of rows down the strip, each written packed (row y of lane l at col[(y - y0) * lanes + l]).
    constexpr std::size_t kBlockRows = 128;
    std::vector<std::int32_t> buf, col(lanes * std::min(h, kBlockRows));
    for (std::size_t y0 = 0; y0 < h; y0 += kBlockRows) {
      const std::size_t rows_here = std::min(kBlockRows, h - y0);
      max_lines(rows.get() + x0, col.data(), h, r, lanes, w, lanes, buf, y0, rows_here);
      for (std::size_t y = y0; y < y0 + rows_here; ++y) {
        const std::int32_t* k = col.data() + (y - y0) * lanes;
        float* dst = out.data() + y * w + x0;
        if (negate)
          for (std::size_t l = 0; l < lanes; ++l) dst[l] = -from_key(k[l]);
        else
          for (std::size_t l = 0; l < lanes; ++l) dst[l] = from_key(k[l]);
      }
    }
  });
}

}  // namespace

Plane max_filter(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t side) {
  Plane out = platform::large_vector<float>(w * h);
  running_max(plane, w, h, side, false, out);
  return out;
}

void max_filter_into(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t side,
                     std::span<float> out) {
  running_max(plane, w, h, side, false, out);
}

Plane min_filter(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t side) {
  Plane out = platform::large_vector<float>(w * h);
  running_max(plane, w, h, side, true, out);
  return out;
}

void min_filter_into(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t side,
                     std::span<float> out) {
  running_max(plane, w, h, side, true, out);
}

Plane PlanePool::take() {
  if (spare.empty()) return platform::large_vector<float>(size);
  Plane p = std::move(spare.back());
  spare.pop_back();
  return p;
}

void PlanePool::give(Plane&& p) {
  if (p.size() == size) spare.push_back(std::move(p));
  p = Plane();
}

void PlanePool::stock(std::size_t count) {
  // The storage is reserved here, on the calling thread; each task only clears its plane in place.
  const std::size_t first = spare.size();
  for (std::size_t k = 0; k < count; ++k) spare.push_back(platform::reserve_large<float>(size));
  par::for_each(first, spare.size(), 1, [&](std::size_t k) { spare[k].resize(size); });
}

OwnedPlane block_mean(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t c) {
  const std::size_t nx = (w + c - 1) / c, ny = (h + c - 1) / c;
  OwnedPlane out{platform::large_vector<float>(nx * ny), nx, ny};
  par::for_each(0, ny, row_grain(nx, c * c), [&](std::size_t by) {
    const std::size_t y1 = std::min(h, c * by + c);
    for (std::size_t bx = 0; bx < nx; ++bx) {
      const std::size_t x1 = std::min(w, c * bx + c);
      double s = 0.0;
      for (std::size_t y = c * by; y < y1; ++y)
        for (std::size_t x = c * bx; x < x1; ++x) s += plane[y * w + x];
      out.values[by * nx + bx] = static_cast<float>(s / static_cast<double>((y1 - c * by) * (x1 - c * bx)));
    }
  });
  return out;
}

Plane box5_residual(std::span<const float> plane, std::size_t w, std::size_t h) {
  // The mean's own plane takes the residual.
  Plane out = box_mean(plane, w, h, 5);
  out.resize(std::min(plane.size(), w * h));
  par::for_each(0, out.size(), std::size_t{1} << 16, [&](std::size_t i) { out[i] = plane[i] - out[i]; });
  return out;
}

// ---- resampling, block maps, components --------------------------------------------------------------

void interpolate(std::span<const float> grid, std::size_t gw, std::span<const LinearTap> cols,
                 std::span<const LinearTap> rows, std::span<float> out) {
  const std::size_t ow = cols.size();
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  // The column taps as packed arrays (both grid indices, both weights): filling a line reads them once per
  // output column, and the wide taps cost more to stream than the arithmetic.
  struct ColumnTaps {
    std::vector<std::uint32_t> i0, i1;
    std::vector<float> a, b;
  };
  std::optional<ColumnTaps> packed;
  if (gw <= std::numeric_limits<std::uint32_t>::max()) {
    packed.emplace();
    packed->i0.resize(ow);
    packed->i1.resize(ow);
    packed->a.resize(ow);
    packed->b.resize(ow);
    for (std::size_t i = 0; i < ow; ++i) {
      packed->i0[i] = static_cast<std::uint32_t>(cols[i].i0);
      packed->i1[i] = static_cast<std::uint32_t>(cols[i].i1);
      packed->a[i] = 1.0f - cols[i].f;
      packed->b[i] = cols[i].f;
    }
  }
  par::for_chunks(0, rows.size(), std::max<std::size_t>(64, row_grain(ow, 2)), [&](std::size_t j0, std::size_t j1) {
    // Grid rows interpolated along x, kept while consecutive output rows read them.
    std::vector<float> line[2] = {std::vector<float>(ow), std::vector<float>(ow)};
    std::size_t held[2] = {none, none};
    auto slot_of = [&](std::size_t gy) { return held[0] == gy ? 0 : held[1] == gy ? 1 : -1; };
    auto fill = [&](int slot, std::size_t gy) {
      const float* g = grid.data() + gy * gw;
      float* dst = line[slot].data();
      if (packed) {
        const std::uint32_t* i0 = packed->i0.data();
        const std::uint32_t* i1 = packed->i1.data();
        const float* a = packed->a.data();
        const float* b = packed->b.data();
        for (std::size_t i = 0; i < ow; ++i) dst[i] = a[i] * g[i0[i]] + b[i] * g[i1[i]];
      } else {
        for (std::size_t i = 0; i < ow; ++i) {
          const LinearTap tx = cols[i];
          dst[i] = (1.0f - tx.f) * g[tx.i0] + tx.f * g[tx.i1];
        }
      }
      held[slot] = gy;
    };
    for (std::size_t j = j0; j < j1; ++j) {
      const LinearTap ty = rows[j];
      int s0 = slot_of(ty.i0);
      if (s0 < 0) {
        s0 = held[0] == ty.i1 ? 1 : 0;
        fill(s0, ty.i0);
      }
      int s1 = slot_of(ty.i1);
      if (s1 < 0) {
        s1 = 1 - s0;
        fill(s1, ty.i1);
      }
      const float* h0 = line[s0].data();
      const float* h1 = line[s1].data();
      const float a = 1.0f - ty.f, b = ty.f;
      float* dst = out.data() + j * ow;
      for (std::size_t i = 0; i < ow; ++i) dst[i] = a * h0[i] + b * h1[i];
    }
  });
}

Plane resize_bilinear(std::span<const float> plane, std::size_t sw, std::size_t sh, std::size_t dw,
                      std::size_t dh) {
  Plane out = platform::large_vector<float>(dw * dh);
  resize_bilinear_into(plane, sw, sh, dw, dh, out);
  return out;
}

void resize_bilinear_into(std::span<const float> plane, std::size_t sw, std::size_t sh, std::size_t dw,
                          std::size_t dh, std::span<float> out) {
  auto taps = [](std::size_t src, std::size_t dst) {
    const float s = static_cast<float>(src) / static_cast<float>(dst);
    return linear_taps(dst, src, [s](std::size_t i) { return std::max(s * (static_cast<float>(i) + 0.5f) - 0.5f, 0.0f); });
  };
  interpolate(plane, sw, taps(sw, dw), taps(sh, dh), out);
}

OwnedPlane block_max4(std::span<const float> plane, std::size_t w, std::size_t h) {
  OwnedPlane out;
  out.width = (w + 3) / 4;
  out.height = (h + 3) / 4;
  out.values.assign(out.width * out.height, -kInf);
  par::for_each(0, out.height, row_grain(w, 4), [&](std::size_t by) {
    for (std::size_t y = 4 * by; y < std::min(h, 4 * by + 4); ++y)
      for (std::size_t x = 0; x < w; ++x) {
        float& cell = out.values[by * out.width + x / 4];
        cell = max_num(cell, plane[y * w + x]);
      }
  });
  return out;
}

namespace {

// v[i] = max_num(v[i], floor) over n samples, on the total-order keys (NaN as -inf, +0 above -0), so the
// loop vectorises; a NaN floor leaves the samples as they are, as max_num does.
void max_num_into(float* v, std::size_t n, float floor) {
  if (std::isnan(floor)) return;
  const std::int32_t f = total_key(floor);
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = std::bit_cast<std::int32_t>(v[i]);
    const std::int32_t key = (b & 0x7FFFFFFF) > 0x7F800000 ? kLowestKey : (b < 0 ? b ^ 0x7FFFFFFF : b);
    const std::int32_t m = std::max(key, f);
    v[i] = std::bit_cast<float>(m < 0 ? m ^ 0x7FFFFFFF : m);
  }
}

}  // namespace

Plane block_noise_map(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t block,
                      bool exact) {
  Plane map = platform::large_vector<float>(w * h);
  block_noise_map_into(plane, w, h, block, exact, map);
  return map;
}

void block_noise_map_into(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t block,
                          bool exact, std::span<float> map) {
  const std::size_t nx = (w + block - 1) / block, ny = (h + block - 1) / block;
  Plane grid = platform::large_vector<float>(nx * ny);
  par::for_chunks(0, nx * ny, 1, [&](std::size_t c0, std::size_t c1) {
    // |v| is v with its sign bit cleared; those bits read as an integer keep
    // the total order of the values (NaN last), and the median is found on them.
    std::vector<std::int32_t> cell(block * block);
    for (std::size_t c = c0; c < c1; ++c) {
      const std::size_t bx = c % nx, by = c / nx;
      std::size_t n = 0;
      const std::size_t x0 = block * bx, x1 = std::min(x0 + block, w);
      for (std::size_t y = block * by; y < block * by + block; ++y) {
        const float* row = plane.data() + std::min(y, h - 1) * w;
        for (std::size_t x = x0; x < x1; ++x) cell[n++] = std::bit_cast<std::int32_t>(row[x]) & 0x7FFFFFFF;
        // Columns past the edge repeat the last one.
        const std::int32_t last = std::bit_cast<std::int32_t>(row[w - 1]) & 0x7FFFFFFF;
        for (std::size_t x = x1; x < x0 + block; ++x) cell[n++] = last;
      }
      grid[c] = std::bit_cast<float>(kth_key(cell, (cell.size() - 1) / 2)) * 1.4826f;
    }
  });
  const Plane smooth = box_mean(grid, nx, ny, 3);
  resize_bilinear_into(smooth, nx, ny, w, h, map);
  float m;
  if (exact || w * h <= 4'000'000) {
    m = median_large(map);
  } else {
    // Every 4th pixel of every 4th row.
    const std::size_t sw = (w + 3) / 4, sh = (h + 3) / 4;
    std::vector<float> sample(sw * sh);
    par::for_each(0, sh, row_grain(sw), [&](std::size_t j) {
      const float* row = map.data() + 4 * j * w;
      for (std::size_t i = 0; i < sw; ++i) sample[j * sw + i] = row[4 * i];
    });
    m = median_large(sample);
  }
  const float floor = 0.3f * m;
  par::for_chunks(0, map.size(), std::size_t{1} << 16, [&](std::size_t i0, std::size_t i1) {
    max_num_into(map.data() + i0, i1 - i0, floor);
    for (std::size_t i = i0; i < i1; ++i) map[i] += 1e-6f;
  });
}

namespace {

// One horizontal run of mask pixels: row y, columns x0 .. x1 - 1.
struct MaskRun {
  std::size_t y, x0, x1;
};

// 0x01 in every byte of a word: a word of mask pixels only.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;

// True when one of the word's eight bytes is 1.
inline bool has_mask_byte(std::uint64_t v) {
  const std::uint64_t t = v ^ kOnes;
  return ((t - kOnes) & ~t & 0x8080808080808080ull) != 0;
}

// First column at or after x whose byte is (want = true) or is not (want = false) 1, w when none: eight
// bytes at a time over the long stretches of background or mask between the edges.
inline std::size_t next_edge(const std::uint8_t* row, std::size_t x, std::size_t w, bool want) {
  while (x < w && (row[x] == 1) != want && (x & 7)) ++x;
  for (; x + 8 <= w; x += 8) {
    std::uint64_t v;
    std::memcpy(&v, row + x, sizeof v);
    if (want ? has_mask_byte(v) : v != kOnes) break;
  }
  while (x < w && (row[x] == 1) != want) ++x;
  return x;
}

// The runs of mask pixels in raster order, with the index of each row's first run (h + 1 entries).
std::vector<MaskRun> mask_runs(std::span<const std::uint8_t> mask, std::size_t w, std::size_t h,
                               std::vector<std::size_t>& row_start) {
  std::vector<MaskRun> runs;
  row_start.assign(h + 1, 0);
  for (std::size_t y = 0; y < h; ++y) {
    row_start[y] = runs.size();
    const std::uint8_t* row = mask.data() + y * w;
    for (std::size_t x = next_edge(row, 0, w, true); x < w;) {
      const std::size_t end = next_edge(row, x, w, false);
      runs.push_back({y, x, end});
      x = next_edge(row, end, w, true);
    }
  }
  row_start[h] = runs.size();
  return runs;
}

}  // namespace

std::vector<std::vector<std::size_t>> label_components(std::span<const std::uint8_t> mask, std::size_t w,
                                                       std::size_t h) {
  // The union-find forest runs over the mask's horizontal runs rather than its pixels: a run is one
  // node, joined with each run of the row above that it touches (8-connected: their column spans overlap
  // or meet at a corner). A join makes the larger root point to the smaller, so every root is its
  // component's first run in raster order; a find halves the path.
  std::vector<std::size_t> row_start;
  const std::vector<MaskRun> runs = mask_runs(mask, w, h, row_start);
  std::vector<std::size_t> parent(runs.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  auto find = [&](std::size_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  };
  for (std::size_t y = 1; y < h; ++y) {
    std::size_t q = row_start[y - 1];
    const std::size_t q_end = row_start[y];
    for (std::size_t r = row_start[y]; r < row_start[y + 1]; ++r) {
      // Runs above ending left of this run's left corner neighbour touch neither it nor later runs.
      while (q < q_end && runs[q].x1 < runs[r].x0) ++q;
      for (std::size_t k = q; k < q_end && runs[k].x0 <= runs[r].x1; ++k) {
        std::size_t a = find(k), b = find(r);
        if (a == b) continue;
        if (a > b) std::swap(a, b);
        parent[b] = a;
      }
    }
  }
  // Components numbered as their roots appear, with their pixel counts; then each list, sized exactly, is
  // filled run by run, which is raster order.
  std::vector<std::size_t> label(runs.size()), count;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::size_t root = find(r);
    if (root == r) {
      label[r] = count.size();
      count.push_back(0);
    } else {
      label[r] = label[root];
    }
    count[label[r]] += runs[r].x1 - runs[r].x0;
  }
  std::vector<std::vector<std::size_t>> comps(count.size());
  for (std::size_t c = 0; c < comps.size(); ++c) comps[c].reserve(count[c]);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    auto& list = comps[label[r]];
    const std::size_t base = runs[r].y * w;
    for (std::size_t x = runs[r].x0; x < runs[r].x1; ++x) list.push_back(base + x);
  }
  std::sort(comps.begin(), comps.end(), [](const auto& a, const auto& b) { return a.back() < b.back(); });
  return comps;
}

// ---- per-sample kernels ------------------------------------------------------------------------------

namespace {

// The key of a sample in a numeric maximum: its total-order key, NaN counting as -inf. The largest key
// over a run is the run's max_num from -inf, bit for bit; plain integer steps, so the loops vectorise.
inline std::int32_t numeric_max_key(float v) {
  const auto b = std::bit_cast<std::int32_t>(v);
  const std::int32_t key = b < 0 ? b ^ 0x7FFFFFFF : b;
  return (b & 0x7FFFFFFF) > 0x7F800000 ? kLowestKey : key;
}

float numeric_max(const float* v, std::size_t n) {
  std::int32_t m = kLowestKey;
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, numeric_max_key(v[i]));
  return from_key(m);
}

// numeric_max over the samples whose flag byte is 1.
float numeric_max_flagged(const float* v, const std::uint8_t* flag, std::size_t n) {
  std::int32_t m = kLowestKey;
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, flag[i] == 1 ? numeric_max_key(v[i]) : kLowestKey);
  return from_key(m);
}

}  // namespace

float plane_max(std::span<const float> plane) {
  constexpr std::size_t chunk = std::size_t{1} << 16;
  const std::size_t chunks = (plane.size() + chunk - 1) / chunk;
  std::vector<float> part(chunks, -kInf);
  par::for_each(0, chunks, 1, [&](std::size_t c) {
    part[c] = numeric_max(plane.data() + c * chunk, std::min(plane.size(), c * chunk + chunk) - c * chunk);
  });
  float m = -kInf;
  for (float v : part) m = max_num(m, v);
  return m;
}

Plane mark_at_least(std::span<const float> plane, float threshold) {
  Plane out(plane.size());
  par::for_each(0, plane.size(), std::size_t{1} << 16,
                [&](std::size_t i) { out[i] = plane[i] >= threshold ? 1.0f : 0.0f; });
  return out;
}

void log_noise_ratio(std::span<float> map, float floor) {
  par::for_each(0, map.size(), std::size_t{1} << 16,
                [&](std::size_t i) { map[i] = clamp_pass_nan(std::log(map[i] / floor), -2.0f, 2.0f); });
}

// ---- star-map image helpers --------------------------------------------------------------------------

float sky_max(std::span<const float> plane, const std::vector<std::uint8_t>* flags) {
  constexpr std::size_t chunk = std::size_t{1} << 16;
  const std::size_t chunks = (plane.size() + chunk - 1) / chunk;
  std::vector<float> part(chunks, -kInf);
  par::for_each(0, chunks, 1, [&](std::size_t c) {
    const std::size_t i0 = c * chunk, i1 = std::min(plane.size(), i0 + chunk);
    if (!flags) {
      part[c] = numeric_max(plane.data() + i0, i1 - i0);
      return;
    }
    // Samples past the end of the flags count as unflagged.
    const std::size_t f1 = std::max(i0, std::min(i1, flags->size()));
    part[c] = numeric_max_flagged(plane.data() + i0, flags->data() + i0, f1 - i0);
  });
  float m = -kInf;
  for (float v : part) m = max_num(m, v);
  return m;
}

Plane max_of_planes(std::span<const std::span<const float>> planes, std::size_t n) {
  Plane out = platform::large_vector<float>(n);
  par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t i) {
    float m = -kInf;
    for (const auto& p : planes) m = max_num(m, p[i]);
    out[i] = m;
  });
  return out;
}

bool DarkSkySearch::next(float& value) {
  for (; at < end; ++at) {
    const std::size_t i = at;
    if (!(a[i] + b[i] < 0.003f) || !(c[i] > t)) continue;
    if (flags && !(i < flags->size() && ((*flags)[i] & 1))) continue;
    value = v[i];
    ++at;
    return true;
  }
  return false;
}

}  // namespace quillan::imgops
