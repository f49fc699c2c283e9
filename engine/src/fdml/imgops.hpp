// The engine's exact numeric image operations: order statistics, Gaussian blurs, box mean, running
// maximum, resampling, block maps and connected components.
//
// Planes are row-major f32 sequences; pixel (x, y) of a w x h plane lies at y * w + x. Every operation is a
// pure function that may be called from any thread; the parallel ones run on the engine's pool and give
// the same bytes for any number of threads, because each output comes from one task in a fixed order.
// Preconditions (callers guarantee them): w, h >= 1 where a pass runs, planes of at least w * h values.
//
// NaN rules: the numeric maximum/minimum (`max_num`, `min_num`) ignore a NaN operand and order +0 above
// -0; selections use the IEEE total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace quillan::imgops {

using Plane = std::vector<float>;

// ---- scalar helpers ---------------------------------------------------------------------------------

// Inline: the per-pixel loops of every module call them.

// The signed key of the IEEE total order of a float's bit pattern.
inline std::int32_t total_key(float v) {
  const auto b = std::bit_cast<std::int32_t>(v);
  return b < 0 ? b ^ 0x7FFFFFFF : b;
}
// IEEE maxNum / minNum: a NaN operand gives the other operand (b when both are NaN); +0 counts as greater than
// -0. Written as selections without branches, so that pixel loops over noisy values vectorise instead of
// mispredicting: equal operands differ at most in the sign of a zero, which the AND (max) or OR (min) of their
// bits settles.
inline float max_num(float a, float b) {
  float r = a > b ? a : b;
  r = a == b ? std::bit_cast<float>(std::bit_cast<std::uint32_t>(a) & std::bit_cast<std::uint32_t>(b)) : r;
  r = std::isnan(b) ? a : r;
  return std::isnan(a) ? b : r;
}
inline float min_num(float a, float b) {
  float r = a < b ? a : b;
  r = a == b ? std::bit_cast<float>(std::bit_cast<std::uint32_t>(a) | std::bit_cast<std::uint32_t>(b)) : r;
  r = std::isnan(b) ? a : r;
  return std::isnan(a) ? b : r;
}
// Below lo gives lo, above hi gives hi, NaN stays NaN (the clamp of the image operations).
inline float clamp_pass_nan(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Float to integer, saturating: NaN and negatives give 0, too large gives the type's maximum.
inline std::size_t to_size_saturating(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}
inline std::size_t to_size_saturating(float v) { return to_size_saturating(static_cast<double>(v)); }

// ---- order statistics (calling thread) ---------------------------------------------------------------

// Element at position (n - 1) / 2 of the total order, selected in place; NaN (0x7FC00000) when empty.
float median_f32(std::span<float> values);
// As median_f32, 0.0 for an empty sequence.
float median_f32_or_zero(std::span<float> values);
// median_f32 of a copy; the input is left as it is.
float median_copy(std::span<const float> values);
// median_copy's value, found on long inputs (65,536 values and more) without ordering them.
float median_large(std::span<const float> values);
// Interpolated q-quantile (q in [0, 1]) by selection; NaN when empty.
float quantile_f32(std::span<float> values, float q);
// quantile_f32 of finite values: the same value, faster on long inputs.
float quantile_finite(std::span<const float> values, float q);

// ---- Gaussian operations -----------------------------------------------------------------------------

// 2r + 1 normalised taps, r = max(ceil(3 sigma), 1).
std::vector<float> gaussian_kernel(float sigma);

struct SeparableKernel {
  std::vector<float> taps;  // from gaussian_kernel
  std::size_t radius = 0;   // taps.size() / 2
  bool clamp_edges = false; // radius >= min(w, h) of the frame: clamp edges, else reflect
};
// The kernel of `sigma` for a w x h frame.
SeparableKernel separable_kernel(float sigma, std::size_t w, std::size_t h);

// Separable blur, reflect edges (clamp when the radius reaches min(w, h)); sigma <= 0.05 copies.
Plane gaussian_blur(std::span<const float> plane, std::size_t w, std::size_t h, float sigma);
// gaussian_blur into w * h values of `out` (not `plane`'s storage), which need not be initialised.
void gaussian_blur_into(std::span<const float> plane, std::size_t w, std::size_t h, float sigma,
                        std::span<float> out);
// gaussian_blur's value at one pixel, bit for bit; 0.0 for a kernel without taps.
float convolve_at(const SeparableKernel& k, std::span<const float> plane, std::size_t w, std::size_t h,
                  std::size_t x, std::size_t y);
// Large-sigma blur on a grid reduced by 2, 4 or 8; min_coarse_sigma is the least sigma on the grid.
// Falls back to gaussian_blur when no factor fits or the border reaches min(w, h).
Plane gaussian_blur_decimated(std::span<const float> plane, std::size_t w, std::size_t h, float sigma,
                              float min_coarse_sigma);

// ---- box and running-maximum filters -----------------------------------------------------------------

// Mean over the in-frame part of the (2r + 1)^2 window, r = side / 2, as a mean of row means in double
// precision. A window holding a non-finite value is NaN (or +-inf when only infinities of one sign);
// windows without one keep their exact finite mean, whatever lies outside them.
Plane box_mean(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t side);
// box_mean into w * h values of `out` (not `plane`'s storage), which need not be initialised.
void box_mean_into(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t side,
                   std::span<float> out);
// Numeric maximum over the in-frame square window, r = side / 2; a window of NaN only gives -inf.
Plane max_filter(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t side);
// max_filter into w * h values of `out`, which need not be initialised and may be `plane` itself.
void max_filter_into(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t side,
                     std::span<float> out);
// Numeric minimum over the in-frame square window: the negation of max_filter of the negated plane (a
// window of NaN only gives +inf).
Plane min_filter(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t side);
// min_filter into w * h values of `out`, which need not be initialised and may be `plane` itself.
void min_filter_into(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t side,
                     std::span<float> out);
// plane - box_mean(plane, 5), for i below min(plane.size(), w * h).
Plane box5_residual(std::span<const float> plane, std::size_t w, std::size_t h);

// ---- resampling, block maps, components --------------------------------------------------------------

// One output column (or row) of a bilinear resampling: the two grid cells it reads and the weight of i1.
struct LinearTap {
  std::size_t i0 = 0, i1 = 0;
  float f = 0;
};
// The taps of `count` outputs over `cells` grid cells; position(i) is the output's grid coordinate X >= 0:
// i0 = min(floor(X), cells - 1), i1 = i0 + 1 while floor(X) < cells - 1 (else i0), f = X - i0.
template <class Position>
std::vector<LinearTap> linear_taps(std::size_t count, std::size_t cells, Position position) {
  std::vector<LinearTap> t(count);
  for (std::size_t i = 0; i < count; ++i) {
    const float X = position(i);
    const std::size_t whole = to_size_saturating(std::floor(X));
    const std::size_t i0 = std::min(whole, cells - 1);
    t[i] = {i0, whole < cells - 1 ? i0 + 1 : i0, X - static_cast<float>(i0)};
  }
  return t;
}
// out[j][i] = (1 - fy) ((1 - fx) g[y0][x0] + fx g[y0][x1]) + fy ((1 - fx) g[y1][x0] + fx g[y1][x1]) in f32,
// rows in parallel; out is rows.size() x cols.size().
void interpolate(std::span<const float> grid, std::size_t grid_width, std::span<const LinearTap> cols,
                 std::span<const LinearTap> rows, std::span<float> out);

// Bilinear resampling with pixel-centre alignment (shrinking samples, never averages).
Plane resize_bilinear(std::span<const float> plane, std::size_t sw, std::size_t sh, std::size_t dw,
                      std::size_t dh);
// resize_bilinear into dw * dh values of `out`, which need not be initialised.
void resize_bilinear_into(std::span<const float> plane, std::size_t sw, std::size_t sh, std::size_t dw,
                          std::size_t dh, std::span<float> out);

struct OwnedPlane {
  std::vector<float> values;
  std::size_t width = 0;
  std::size_t height = 0;
};
// Mean of each c x c block (cut at the right and bottom edges): ceil(w / c) x ceil(h / c) values, each
// summed in double precision row by row and divided by the block's pixel count.
OwnedPlane block_mean(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t c);
// Numeric maximum of each 4 x 4 cell (partial at the right and bottom); a NaN-only cell is -inf.
OwnedPlane block_max4(std::span<const float> plane, std::size_t w, std::size_t h);
// Full-size robust sigma map of a zero-centred plane from B x B cells, smoothed, floored at 30 % of its
// median, plus 1e-6. `exact` asks for the full median on frames above 4,000,000 pixels.
Plane block_noise_map(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t block, bool exact);
// block_noise_map into w * h values of `map` (not `plane`'s storage), which need not be initialised.
void block_noise_map_into(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t block,
                          bool exact, std::span<float> map);

// 8-connected components of a 0/1 byte mask: each a list of ascending pixel indices; the list is sorted
// by each component's last pixel. Runs on the calling thread.
std::vector<std::vector<std::size_t>> label_components(std::span<const std::uint8_t> mask, std::size_t w,
                                                       std::size_t h);

// ---- reused planes ------------------------------------------------------------------------------------

// Frame-sized planes that one caller's passes hand back when done, for its later passes to write over
// (the *_into operations): a reused plane is already cleared and paged in, so it costs neither a fill nor
// fresh pages. Every plane has `size` values. A pool belongs to one caller and is not shared between
// threads.
struct PlanePool {
  std::size_t size = 0;
  std::vector<Plane> spare;
  // A plane of `size` values: a handed-back one (holding whatever it held), else a new one of zeros.
  Plane take();
  // Keeps p for a later take() and leaves it empty; a plane of another size is freed.
  void give(Plane&& p);
  // Adds `count` new planes of zeros, cleared side by side on the engine's pool (one plane per task), so
  // that a caller that knows how many fresh planes it needs does not clear them one after another.
  void stock(std::size_t count);
};

// ---- per-sample kernels ------------------------------------------------------------------------------

// Numeric maximum of all values, -inf for an empty or all-NaN plane (order-independent reduction).
float plane_max(std::span<const float> plane);
// 1.0 where the sample is >= threshold, 0.0 elsewhere (NaN gives 0.0).
Plane mark_at_least(std::span<const float> plane, float threshold);
// v becomes clamp(ln(v / floor), -2, 2) in place; NaN stays NaN.
void log_noise_ratio(std::span<float> map, float floor);

// ---- star-map image helpers --------------------------------------------------------------------------

// Numeric maximum over the pixels whose flag byte equals 1 (all pixels without flags); -inf when none.
float sky_max(std::span<const float> plane, const std::vector<std::uint8_t>* flags);
// Bilinear sample at real (x, y), both clamped into the frame; a NaN coordinate reads index 0 and gives NaN.
inline float bilinear_at(std::span<const float> plane, std::size_t w, std::size_t h, float x, float y) {
  x = clamp_pass_nan(x, 0.0f, static_cast<float>(w - 1));
  y = clamp_pass_nan(y, 0.0f, static_cast<float>(h - 1));
  const std::size_t x0 = to_size_saturating(std::floor(x)), y0 = to_size_saturating(std::floor(y));
  const std::size_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  return (1.0f - fy) * ((1.0f - fx) * plane[y0 * w + x0] + fx * plane[y0 * w + x1]) +
         fy * ((1.0f - fx) * plane[y1 * w + x0] + fx * plane[y1 * w + x1]);
}
// Per sample, the numeric maximum over the planes from -inf (each plane holds at least n samples).
Plane max_of_planes(std::span<const std::span<const float>> planes, std::size_t n);

// The lazy search for dark sky pixels: each next() advances to the next index i below `end` with
// A[i] + B[i] < 0.003, C[i] > t and the sky flag bit 0 set (when flags are given) and returns V[i].
struct DarkSkySearch {
  std::span<const float> a, b, c, v;
  float t = 0.0f;
  const std::vector<std::uint8_t>* flags = nullptr;
  std::size_t at = 0, end = 0;
  bool next(float& value);
};

}  // namespace quillan::imgops
