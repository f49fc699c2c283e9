/*
 * Supplies the numeric steps from which star maps are built, mostly pure functions over flat
 * planes and byte masks. Detection blurs the frame, subtracts a local mean, estimates noise and
 * flags peaks; the width probe then picks strong unsaturated peaks from that result and measures
 * them one at a time. Saturated peaks go instead through a radial profile sampled at the shared
 * radii and angles, which are built once and then only read. Parallel loops write to separate
 * elements or cells, so they need no locks. The one state passed between calls is the caller's
 * plane pool, which detection draws from and partly refills.
 */
#include "fdml/starmap/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/v10z.hpp"
#include "platform.hpp"

namespace quillan::fdml::starmap {

namespace {

using imgops::max_num;
using imgops::min_num;

constexpr std::size_t kGrain = std::size_t{1} << 15;

// The body may run on several threads at once, so it must write nothing but the element at its own
// index.
template <class F>
void each(std::size_t n, F&& body) {
  par::for_each(0, n, kGrain, body);
}

// Other bits are ignored: a byte of 2 is not set, although mask_components4 would count it.
bool set(std::uint8_t b) { return (b & 1) != 0; }

}  // namespace

// ---- element-wise kernels ----------------------------------------------------------------------------

Plane plane_mean3(std::span<const float> p0, std::span<const float> p1, std::span<const float> p2) {
  // The first plane sets the length; the other two must be at least as long.
  Plane out = platform::large_vector<float>(p0.size());
  each(p0.size(), [&](std::size_t i) { out[i] = (p0[i] + p1[i] + p2[i]) / 3.0f; });
  return out;
}

void add_scalar(std::span<float> plane, float s) {
  each(plane.size(), [&](std::size_t i) { plane[i] = s + plane[i]; });
}

Plane plane_sub(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  Plane out = platform::large_vector<float>(n);
  each(n, [&](std::size_t i) { out[i] = a[i] - b[i]; });
  return out;
}

Plane plane_div(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  Plane out = platform::large_vector<float>(n);
  each(n, [&](std::size_t i) { out[i] = a[i] / b[i]; });
  return out;
}

Plane plane_negate(std::span<const float> a) {
  Plane out = platform::large_vector<float>(a.size());
  each(a.size(), [&](std::size_t i) { out[i] = -a[i]; });
  return out;
}

void plane_max_into(std::span<float> a, std::span<const float> b) {
  each(std::min(a.size(), b.size()), [&](std::size_t i) { a[i] = max_num(a[i], b[i]); });
}

void clamp01(std::span<float> plane) {
  each(plane.size(), [&](std::size_t i) {
    if (plane[i] < 0.0f) plane[i] = 0.0f;
    else if (plane[i] > 1.0f) plane[i] = 1.0f;
  });
}

// Converts the whole byte, not bit 0, so a byte of 3 becomes 3.0.
Plane bytes_to_f32(std::span<const std::uint8_t> mask) {
  Plane out = platform::large_vector<float>(mask.size());
  each(mask.size(), [&](std::size_t i) { out[i] = static_cast<float>(mask[i]); });
  return out;
}

Mask saturation_mask3(std::span<const float> p0, std::span<const float> p1, std::span<const float> p2, float t) {
  Mask out(p0.size());
  // One channel above t is enough here, whereas grow_saturation needs the median above t, which
  // means two of three.
  each(p0.size(), [&](std::size_t i) { out[i] = max_num(max_num(p0[i], p1[i]), p2[i]) > t ? 1 : 0; });
  return out;
}

Mask peak_equal_mask(std::span<const std::uint8_t> flags, std::span<const float> a, std::span<const float> b) {
  Mask out(flags.size());
  each(flags.size(), [&](std::size_t i) { out[i] = set(flags[i]) && a[i] == b[i] ? 1 : 0; });
  return out;
}

void priority_overlay(std::span<float> v, std::span<const std::uint8_t> A, std::span<const std::uint8_t> B,
                      std::span<const float> P, std::span<const float> Q) {
  each(v.size(), [&](std::size_t i) {
    if (set(A[i]) || set(B[i])) v[i] = max_num(v[i], P[i]);
    // Must come after the line above, since B overrides the maximum just stored. Q = 0.5 gives
    // 1860.5 + 1000 = 2860.5 whatever v and P hold.
    if (set(B[i])) v[i] = 3721.0f * Q[i] + 1000.0f;
  });
}

void grow_saturation(std::span<std::uint8_t> mask, std::span<const std::uint8_t> cells, std::size_t grid_width,
                     std::size_t width, std::span<const float> p0, std::span<const float> p1,
                     std::span<const float> p2, float t) {
  each(mask.size(), [&](std::size_t i) {
    const std::size_t x = i % width, y = i / width;
    // Pixels of unset cells keep their old mask value, while pixels of set cells are rewritten and
    // can be cleared. The stride grid_width has to be the one the cells were built with, the width
    // divided by 4 and rounded up.
    if (!set(cells[(y / 4) * grid_width + x / 4])) return;
    const float a = p0[i], b = p1[i], c = p2[i];
    // Median without sorting: for 0.9, 0.2 and 0.5 the inner part gives max(0.2, 0.5) = 0.5, and
    // min(0.9, 0.5) = 0.5.
    const float med = min_num(max_num(a, b), max_num(min_num(a, b), c));
    mask[i] = med > t ? 1 : 0;
  });
}

// ---- components, order, sky sample -------------------------------------------------------------------

CellComponents mask_components4(std::span<const std::uint8_t> mask, std::size_t width, std::size_t height) {
  // A 4 x 4 cell's maximum of the bytes as floats is above 0 exactly when one of its bytes is not 0.
  const std::size_t gw = (width + 3) / 4, gh = (height + 3) / 4;
  Mask c(gw * gh, 0);
  // Work is split by rows of cells, so the four pixel rows feeding a cell stay in one task and the
  // |= below cannot race. Cells at the right and bottom edges may cover fewer than 16 pixels.
  par::for_each(0, gh, par::grain_for(4 * width), [&](std::size_t by) {
    std::uint8_t* cells = c.data() + by * gw;
    for (std::size_t y = 4 * by; y < std::min(height, 4 * by + 4); ++y) {
      const std::uint8_t* row = mask.data() + y * width;
      for (std::size_t x = 0; x < width; ++x) cells[x / 4] |= row[x] != 0 ? 1 : 0;
    }
  });
  return {imgops::label_components(c, gw, gh), gw, gh};
}

void sort_indices_desc(std::vector<std::size_t>& indices, std::span<const float> values) {
  // Integer keys give NaN a fixed place, so the comparison stays a valid strict order where a
  // plain float comparison would not. Ties fall back to the index, which makes the result
  // independent of the incoming order.
  const auto before = [&](std::size_t a, std::size_t b) {
    const std::int32_t ka = imgops::total_key(values[a]), kb = imgops::total_key(values[b]);
    return ka != kb ? ka > kb : a < b;
  };
  // Both branches yield the same order, because the comparison leaves no ties between different
  // indices.
  if (indices.size() <= 20) {
    for (std::size_t i = 1; i < indices.size(); ++i)
      for (std::size_t j = i; j > 0 && before(indices[j], indices[j - 1]); --j) std::swap(indices[j], indices[j - 1]);
  } else {
    std::stable_sort(indices.begin(), indices.end(), before);
  }
}

std::vector<float> sky_grid_samples(std::span<const float> plane, const std::vector<std::uint8_t>* sky,
                                    std::size_t width, std::size_t height) {
  std::vector<float> out;
  // A 100 x 50 frame gives 4 rows by 7 columns, 28 samples. The result is empty when no grid point
  // lies on sky.
  for (std::size_t r = 0; r < height; r += 16)
    for (std::size_t c = 0; c < width; c += 16) {
      const std::size_t i = r * width + c;
      if (!sky || set((*sky)[i])) out.push_back(plane[i]);
    }
  return out;
}

// ---- detection at one scale --------------------------------------------------------------------------

Detection detect_at_scale(const DetectionContext& ctx, float f) {
  // The scratch plane and the two result planes, cleared side by side.
  imgops::PlanePool pool{ctx.width * ctx.height, {}};
  pool.stock(3);
  return detect_at_scale(ctx, f, pool);
}

// Pool planes are used only if the pool's size equals the frame's; otherwise storage is allocated.
// The difference and noise planes leave with the result, so one call can use up to three spares
// and returns just the blurred one.
Detection detect_at_scale(const DetectionContext& ctx, float f, imgops::PlanePool& pool) {
  const std::size_t w = ctx.width, h = ctx.height, n = w * h;
  // Converts a full width at half maximum into a Gaussian sigma, with a lower limit: f = 3 gives
  // about 1.27, while f = 1 would give 0.42 and is raised to 0.6.
  const float sd = std::max(f / 2.355f, 0.6f);
  // The blurred frame lives only in this call: a spare plane of the pool, else scratch storage that the
  // blur fills whole.
  Plane blurred_plane;
  std::unique_ptr<float[]> blurred_store;
  std::span<float> blurred;
  if (!pool.spare.empty() && pool.size == n) {
    blurred_plane = pool.take();
    blurred = blurred_plane;
  } else {
    blurred_store = platform::large_scratch<float>(n);
    blurred = std::span<float>(blurred_store.get(), n);
  }
  imgops::gaussian_blur_into(ctx.image, w, h, sd, blurred);
  Detection d;
  // blurred - its 9-pixel box mean, written over the mean's own plane.
  d.diff = pool.size == n ? pool.take() : platform::large_vector<float>(n);
  imgops::box_mean_into(blurred, w, h, 9, d.diff);
  // Overwriting in place works because each index reads its own box mean before replacing it.
  each(n, [&](std::size_t i) { d.diff[i] = blurred[i] - d.diff[i]; });
  d.noise = pool.size == n ? pool.take() : platform::large_vector<float>(n);
  imgops::block_noise_map_into(d.diff, w, h, 32, ctx.model_option, d.noise);
  if (ctx.fine) {
    std::vector<float> samples = v10z::sky_samples_strided(d.noise, w, h, 8);
    // The 10% quantile q serves as a quiet-sky noise level that stars and structure in the samples
    // barely raise.
    const float q = imgops::quantile_f32(samples, 0.1f);
    const std::span<const float> N = ctx.fine->relative;
    const float c = ctx.fine->floor;
    // The cap comes first and the lower limit last, so the limit wins. With q = 0.01, a noise of
    // 0.04 is capped at 0.015, then raised to 0.02 where N / c is 2. Pixels beyond the end of N
    // keep their block noise.
    each(std::min(d.noise.size(), N.size()),
         [&](std::size_t i) { d.noise[i] = max_num(min_num(d.noise[i], 1.5f * q), q * N[i] / c); });
  }
  imgops::SeparableKernel kernel;
  if (2.5f * sd <= 0.05f) {
    kernel.taps = {1.0f};
    kernel.radius = 0;
    kernel.clamp_edges = 0 >= std::min(w, h);
  } else {
    // Much wider than the detection blur, this kernel gives the surrounding level for the
    // compactness test below.
    kernel = imgops::separable_kernel(2.5f * sd, w, h);
  }
  d.flags.assign(n, 0);
  const float k = ctx.k;
  // Rows can run in parallel because the loop only reads the planes and writes flags of its own
  // row.
  par::for_each(0, h, par::grain_for(w * 4), [&](std::size_t y) {
    const std::size_t y0 = y >= 2 ? y - 2 : 0, y1 = std::min(y + 2, h - 1);
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      // Written as a negated comparison so that NaN is rejected. This cheap test runs before the
      // neighbourhood scan and the convolution, which are then spent on few pixels.
      if (!(d.diff[i] > k * d.noise[i])) continue;
      if (ctx.sky && !set((*ctx.sky)[i])) continue;
      const float b = blurred[i];
      const std::size_t x0 = x >= 2 ? x - 2 : 0, x1 = std::min(x + 2, w - 1);
      bool peak = true;
      for (std::size_t yy = y0; yy <= y1 && peak; ++yy)
        for (std::size_t xx = x0; xx <= x1; ++xx)
          if (blurred[yy * w + xx] > b) {
            peak = false;
            break;
          }
      if (!peak) continue;
      const bool bright = d.diff[i] > 40.0f * d.noise[i];
      // An empty saturation mask is allowed here and means that nothing is saturated.
      const bool saturated = !ctx.satmask.empty() && set(ctx.satmask[i]);
      if (!bright && !saturated) {
        const float v = ctx.image[i];
        const float around = imgops::convolve_at(kernel, ctx.image, w, h, x, y);
        // Uses the unblurred image: with v = 0.4, surroundings of 0.2 leave a drop of 0.2, above
        // 0.1, and pass, while 0.35 leaves 0.05 and fails. The tiny lower limit makes a zero or
        // negative v still need a positive drop.
        if (!(v - around > 0.25f * max_num(v, 1e-9f))) continue;
      }
      d.flags[i] = 1;
    }
  });
  // The span named blurred may view this plane, so it must not be read after this point.
  pool.give(std::move(blurred_plane));
  return d;
}

// ---- FWHM probe and annulus entries ------------------------------------------------------------------

std::vector<std::size_t> fwhm_candidates(const Detection& d, std::span<const std::uint8_t> satmask,
                                         std::size_t width, std::size_t height) {
  // The test for small frames prevents unsigned wrap-around. A width of 100 admits columns 13 to
  // 87, which keeps the probe's 10-pixel reach inside the frame; below 26 pixels in either
  // direction nothing qualifies.
  const std::size_t xmax = width > 12 ? width - 12 : 0, ymax = height > 12 ? height - 12 : 0;
  return par::indices_where(d.flags.size(), [&](std::size_t i) {
    if (!set(d.flags[i]) || !(d.diff[i] > 30.0f * d.noise[i])) return false;
    const std::size_t x = i % width, y = i / width;
    // Unlike in detection, the mask is read without an empty check, so it must cover the frame.
    if (y <= 12 || set(satmask[i])) return false;
    return x > 12 && x < xmax && y < ymax;
  });
}

// Measures width by counting pixels rather than fitting a curve, so the shape of the star does not
// matter, but a bright neighbour inside the 11 x 11 window adds to the count.
float fwhm_probe(std::span<const float> plane, std::size_t width, std::size_t height, std::size_t candidate) {
  const auto x = static_cast<std::ptrdiff_t>(candidate % width), y = static_cast<std::ptrdiff_t>(candidate / width);
  const auto W = static_cast<std::ptrdiff_t>(width), H = static_cast<std::ptrdiff_t>(height);
  // Offsets beyond the frame repeat the nearest edge pixel.
  const auto at = [&](std::ptrdiff_t dy, std::ptrdiff_t dx) {
    const std::ptrdiff_t yy = std::clamp<std::ptrdiff_t>(y + dy, 0, H - 1), xx = std::clamp<std::ptrdiff_t>(x + dx, 0, W - 1);
    return plane[static_cast<std::size_t>(yy * W + xx)];
  };
  // Exactly 124 integer offsets have a squared length from 64 to 100; changing either limit
  // requires a new array size.
  float ring[124];
  std::size_t m = 0;
  for (std::ptrdiff_t dy = -10; dy <= 10; ++dy)
    for (std::ptrdiff_t dx = -10; dx <= 10; ++dx) {
      const std::ptrdiff_t r2 = dx * dx + dy * dy;
      if (r2 >= 64 && r2 <= 100) ring[m++] = at(dy, dx);
    }
  // A median keeps a neighbour that covers less than half of the ring from setting the background.
  const float bg = imgops::median_f32(std::span<float>(ring, m));
  const float F = plane[candidate];
  const float half = 0.5f * (F - bg);
  std::size_t count = 0;
  for (std::ptrdiff_t dy = -5; dy <= 5; ++dy)
    for (std::ptrdiff_t dx = -5; dx <= 5; ++dx)
      if (at(dy, dx) - bg > half) ++count;
  // Twelve pixels give 2 x sqrt(12 / pi), about 3.9, and the full window of 121 caps the result
  // near 12.4. A flat window has no pixel above half and returns 0.
  return count == 0 ? 0.0f : 2.0f * std::sqrt(static_cast<float>(count) / 3.14159265f);
}

const ProfileTables& profile_tables() {
  // A function-local static is initialised once even when threads arrive together, and the
  // returned reference stays valid afterwards.
  static const ProfileTables tables = [] {
    ProfileTables t;
    for (int r = 1; r <= 11; ++r) t.radii.push_back(static_cast<float>(r));
    // Runs from 12 to 300 in steps of about 13.7%. The radii must stay ascending, since
    // annulus_entry searches them by bisection.
    for (int j = 0; j <= 25; ++j)
      t.radii.push_back(static_cast<float>(12.0 * std::pow(25.0, static_cast<double>(j) / 25.0)));
    for (int k = 0; k < 64; ++k) t.angles.push_back(static_cast<float>(k) * 6.2831853071795864f / 64.0f);
    return t;
  }();
  return tables;
}

std::pair<std::size_t, std::optional<AnnulusEntry>>
annulus_entry(std::span<const std::size_t> peaks, std::size_t k, std::span<const std::uint8_t> satmask2,
              std::span<const float> blob_radius, std::span<const float> lum, std::size_t width,
              std::size_t height, const ProfileTables& tables) {
  const std::size_t p = peaks[k];
  // The index k is returned even without an entry, so a caller can match results to stars whatever
  // order they finish in.
  if (!set(satmask2[p])) return {k, std::nullopt};
  const auto x = static_cast<float>(p % width), y = static_cast<float>(p / width);
  const std::vector<float>& R = tables.radii;
  std::vector<float> P(R.size()), ring(tables.angles.size());
  for (std::size_t i = 0; i < R.size(); ++i) {
    for (std::size_t a = 0; a < tables.angles.size(); ++a) {
      // Circle points outside the frame are pulled to its border, so large radii near an edge
      // sample border pixels repeatedly.
      const float X = imgops::clamp_pass_nan(x + R[i] * std::cos(tables.angles[a]), 0.0f, static_cast<float>(width - 1));
      const float Y = imgops::clamp_pass_nan(y + R[i] * std::sin(tables.angles[a]), 0.0f, static_cast<float>(height - 1));
      ring[a] = imgops::bilinear_at(lum, width, height, X, Y);
    }
    // The median around the circle suppresses narrow features such as a neighbouring star or a
    // spike.
    P[i] = imgops::median_f32(ring);
  }
  float pmin = std::numeric_limits<float>::infinity();
  for (const float v : P) pmin = min_num(pmin, v);
  const float s = max_num(blob_radius[p], 1.0f);
  const std::size_t last = R.size() - 1;
  // Keeps the radius inside the table: s = 200 would ask for 400 and gets just under 300.
  const float t = std::min(2.0f * s, R[last] - 0.001f);
  const auto j = static_cast<std::size_t>(std::lower_bound(R.begin(), R.end(), t) - R.begin());
  // Keeps a valid pair of neighbours for interpolation. With s = 3.2, t is 6.4, the search finds
  // radius 7 at index 6, and f = 0.4 blends 60% of the value at radius 6 with 40% of that at 7.
  const std::size_t hi = std::max<std::size_t>(1, std::min(j, last)), lo = hi - 1;
  const float f = (t - R[lo]) / (R[hi] - R[lo]);
  const float v = (1.0f - f) * P[lo] + f * P[hi];
  // The lower limit avoids dividing by zero on a flat profile. For P[0] = 1.0, pmin = 0.2 and v =
  // 0.4 the entry is 0.2 / 0.8 = 0.25.
  const float A = std::max(P[0] - pmin, 1e-6f);
  return {k, AnnulusEntry{s, (v - pmin) / A}};
}

// ---- grid upsampling and ray samples -----------------------------------------------------------------

Plane upsample4_max(std::span<const float> fine, std::size_t width, std::size_t height,
                    std::span<const float> coarse, std::size_t grid_width) {
  Plane out = platform::large_vector<float>(width * height);
  par::for_each(0, height, par::grain_for(width), [&](std::size_t y) {
    // Four pixel rows share one coarse row, so the coarse grid needs the height divided by 4,
    // rounded up, in rows.
    const float* g = coarse.data() + (y / 4) * grid_width;
    for (std::size_t x = 0; x < width; ++x) out[y * width + x] = max_num(g[x / 4], fine[y * width + x]);
  });
  return out;
}

void upsample4_max_into(std::span<float> fine, std::size_t width, std::size_t height, std::span<const float> coarse,
                        std::size_t grid_width) {
  par::for_each(0, height, par::grain_for(width), [&](std::size_t y) {
    const float* g = coarse.data() + (y / 4) * grid_width;
    for (std::size_t x = 0; x < width; ++x) fine[y * width + x] = max_num(fine[y * width + x], g[x / 4]);
  });
}

float ray_median_sample(const Ray& ray, std::span<const float> plane, std::size_t width, std::size_t height,
                        std::size_t a) {
  const float t = ray.step * static_cast<float>(a);
  std::vector<float> samples;
  samples.reserve(ray.use.size());
  for (const std::size_t j : ray.use) {
    const float o = ray.offsets[j];
    // The offset runs along (-s, c), at right angles to the ray. For c = 1 and s = 0 the point is
    // (x0 + t, y0 + o).
    const float X = ray.x0 + t * ray.c - o * ray.s, Y = ray.y0 + t * ray.s + o * ray.c;
    samples.push_back(imgops::bilinear_at(plane, width, height, X, Y));
  }
  return imgops::median_f32(samples);
}

}  // namespace quillan::fdml::starmap
