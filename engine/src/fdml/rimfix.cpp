/*
 * Raises dark dips that appear near places where the planes lost light against the input, and
 * leaves other pixels as they were. rim_fix first derives blurred planes, noise and a footprint
 * shared by the planes, then closing, level and bias maps per plane. These are gathered in one
 * RimInputs view that is filled in stages: outside, variant and components have to be set before
 * rim_cells picks the 64-px cells and lift_cell computes their new values. The cell statistics
 * behind the noise and level maps work on integer keys that sort like the floats. Parallel tasks
 * write to separate planes, cells or pixels, and patches are copied in after the lifts are done.
 */
#include "fdml/rimfix.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "fdml/crowd.hpp"
#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/prof.hpp"
#include "fdml/skymask.hpp"
#include "fdml/v10z.hpp"
#include "platform.hpp"

namespace quillan::rimfix {

namespace {

using imgops::max_num;
using imgops::min_num;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::bit_cast<float>(std::uint32_t{0x7FC00000});

float clamp01(float v) { return imgops::clamp_pass_nan(v, 0.0f, 1.0f); }

// The IEEE total order as an unsigned key, and back.
std::uint32_t key_of(float v) {
  // Negative floats grow in magnitude as their bits grow, so their bits are inverted; the others
  // just get the top bit and land above them. For example -1.0 (0xBF800000) becomes 0x407FFFFF and
  // 1.0 (0x3F800000) becomes 0xBF800000, while -0 sits directly below +0.
  const auto b = std::bit_cast<std::uint32_t>(v);
  return b & 0x80000000u ? ~b : b | 0x80000000u;
}
// A set top bit marks a key made from a value without a sign bit, so clearing it restores the
// value; other keys are inverted back.
float value_of(std::uint32_t k) { return std::bit_cast<float>(k & 0x80000000u ? k & 0x7FFFFFFFu : ~k); }

// A cell's sample as total-order keys, with room to select in.
struct CellKeys {
  // The sample is in keys; a and b are scratch for select_key, which writes to them without
  // resizing, so both need at least keys.size() entries.
  std::vector<std::uint32_t> keys, a, b;
};

// The key of rank k (from 0, k < keys.size()) in ascending order: byte by byte from the top, each pass
// keeping the keys whose byte equals that of rank k. The keys are left as they are.
std::uint32_t select_key(CellKeys& s, std::size_t k) {
  // cur starts on the sample itself and moves to the scratch buffers after the first pass that
  // drops keys, so s.keys can be read again afterwards.
  const std::uint32_t* cur = s.keys.data();
  std::size_t n = s.keys.size();
  std::uint32_t* bufs[2] = {s.a.data(), s.b.data()};
  int next = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    std::uint32_t hist[256] = {};
    for (std::size_t i = 0; i < n; ++i) ++hist[(cur[i] >> shift) & 255u];
    std::uint32_t byte = 0;
    while (k >= hist[byte]) k -= hist[byte++];
    // When the remaining keys share this byte there is nothing to drop, and the copy is skipped.
    if (hist[byte] == n) continue;
    std::uint32_t* dst = bufs[next];
    // The buffers take turns, so a pass does not write into the one it is reading.
    next ^= 1;
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // The store happens for every key, but m advances only on a match, so a rejected key is
      // overwritten by the next one. As m is at most i, the write stays within n entries.
      dst[m] = cur[i];
      m += ((cur[i] >> shift) & 255u) == byte;
    }
    cur = dst;
    n = m;
  }
  // The keys left after four passes agree in all four bytes, so the first one is the answer.
  return cur[0];
}

// imgops::median_f32 of the sample.
float cell_median(CellKeys& s) {
  if (s.keys.empty()) return kNaN;
  // With an even count this takes the lower middle value and does not average: 4 keys give rank 1,
  // 5 keys give rank 2.
  return value_of(select_key(s, (s.keys.size() - 1) / 2));
}

// imgops::quantile_f32 of the sample: the rank-k value and the numeric minimum of the values ranked after it,
// interpolated (that value itself when the minimum is not finite).
float cell_quantile(CellKeys& s, float q) {
  const std::size_t n = s.keys.size();
  if (n == 0) return kNaN;
  // For a full cell of 1024 values and q = 0.2, p is 204.6: k becomes 204, frac about 0.6, and the
  // result is 0.4 of that value plus 0.6 of the next one.
  const float p = static_cast<float>(n - 1) * q;
  const std::size_t k = std::min(imgops::to_size_saturating(std::floor(p)), n - 1);
  const std::uint32_t vk = select_key(s, k);
  const float v = value_of(vk);
  // The values ranked after k: the keys above vk, and vk again when more than k + 1 keys reach it. Numbers
  // (NaN left out) lie between the keys of -inf and +inf, in numeric order with -0 below +0.
  const std::uint32_t hi = key_of(kInf), lo = vk < hi ? std::max(vk + 1, key_of(-kInf)) : hi + 1;
  std::size_t upto = 0;
  // This start value lies above the key of +inf (0xFF800000), so it can stand for having found no
  // number after rank k.
  std::uint32_t least = 0xFFFFFFFFu;
  for (const std::uint32_t key : s.keys) {
    upto += key <= vk;
    if (key >= lo && key <= hi) least = std::min(least, key);
  }
  float next = kInf;
  // Duplicates of the rank-k value count as its successors. In 1, 2, 2, 3 with k = 1, three keys
  // are at or below 2, more than k + 1 = 2, so next is 2 and not 3.
  if (upto > k + 1 && !std::isnan(v)) next = v;
  else if (least != 0xFFFFFFFFu) next = value_of(least);
  if (!std::isfinite(next)) next = v;
  const float frac = p - static_cast<float>(k);
  return (1.0f - frac) * v + frac * next;
}

// The cell grid of a cell statistic over 32 x 32 cells: `stat` gets each cell's sample (the keys of the
// values `value(i)` at the counted positions) and gives the cell's value; cells of at most 63 sky positions
// are NaN and filled (zeros when all are NaN), then 3 x 3 box mean and bilinear back to w x h.
template <class Value, class Stat>
Plane cell_grid_map(std::size_t w, std::size_t h, const Bytes* sky, Value value, Stat stat) {
  // Partial cells at the right and bottom edges count too: w = 100 gives 4 columns, the last
  // covering 4 real pixels.
  const std::size_t gx = (w + 31) / 32, gy = (h + 31) / 32;
  std::vector<float> grid(gx * gy);
  par::for_chunks(0, gx * gy, 1, [&](std::size_t c0, std::size_t c1) {
    // The buffers belong to one chunk of cells and are reused from cell to cell; 1024 is the
    // largest sample a 32 x 32 cell can give.
    CellKeys s;
    s.keys.reserve(1024);
    s.a.resize(1024);
    s.b.resize(1024);
    for (std::size_t cell = c0; cell < c1; ++cell) {
      const std::size_t cx = cell % gx, cy = cell / gx;
      s.keys.clear();
      // Without sky flags every position counts, so the sample size is fixed and the keys can be
      // written straight in. Rows below the frame still repeat the last row.
      if (!sky && 32 * cx + 32 <= w) {
        // A whole row of the cell lies in the frame: its 32 keys side by side.
        s.keys.resize(1024);
        std::uint32_t* k = s.keys.data();
        for (std::size_t y = 32 * cy; y < 32 * cy + 32; ++y, k += 32) {
          const std::size_t row = std::min(y, h - 1) * w + 32 * cx;
          for (std::size_t x = 0; x < 32; ++x) k[x] = key_of(value(row + x));
        }
      } else {
        for (std::size_t y = 32 * cy; y < 32 * cy + 32; ++y)
          for (std::size_t x = 32 * cx; x < 32 * cx + 32; ++x) {
            // Clamping both coordinates repeats the last row and column. The repeats are counted
            // like real positions, also towards the 63 sky positions below.
            const std::size_t i = std::min(y, h - 1) * w + std::min(x, w - 1);
            if (sky && (*sky)[i] != 1) continue;
            s.keys.push_back(key_of(value(i)));
          }
      }
      grid[cell] = sky && s.keys.size() <= 63 ? kNaN : stat(s);
    }
  });
  if (sky) {
    auto filled = crowd::fill_nan_grid(std::move(grid), gx, gy);
    grid = filled ? std::move(*filled) : std::vector<float>(gx * gy, 0.0f);
  }
  // The box mean has to come after the filling, since a NaN cell would otherwise enter its
  // neighbours' means.
  return imgops::resize_bilinear(imgops::box_mean(grid, gx, gy, 3), gx, gy, w, h);
}

// Whole-frame element-wise pass on the pool.
template <class F>
void each_pixel(std::size_t n, F&& f) {
  // f runs on several threads at once, so it may write only to data of its own index.
  par::for_each(0, n, std::size_t{1} << 15, f);
}

}  // namespace

// ---- noise and level maps ----------------------------------------------------------------------------

Plane cell_scale_map(std::span<const float> x, std::size_t w, std::size_t h, const Bytes* sky) {
  const std::size_t n = w * h;
  // The factor 1.4826 turns the median of |x| into the standard deviation when x is Gaussian
  // around zero. A few strong outliers in a cell hardly move the median.
  Plane m = cell_grid_map(
      w, h, sky, [&](std::size_t i) { return std::fabs(x[i]); },
      [](CellKeys& s) { return cell_median(s) * 1.4826f; });
  float level = kNaN;
  bool have = false;
  if (sky) {
    std::vector<float> at_sky;
    // The flags may be shorter than the frame; pixels beyond their end are left out of the level.
    const std::size_t limit = std::min(sky->size(), n);
    for (std::size_t i = 0; i < limit; ++i)
      if ((*sky)[i] == 1) at_sky.push_back(m[i]);
    if (!at_sky.empty()) {
      level = imgops::median_large(at_sky);
      have = true;
    }
  }
  // With no flags, or none that mark sky, the median of the whole map takes over.
  if (!have) level = imgops::median_large(m);
  // Later steps divide by this map, so a flat cell must not sink far below the rest. With a level
  // of 0.010 the floor is 0.003, and a cell at 0.001 is raised to it.
  const float floor = 0.3f * level;
  each_pixel(n, [&](std::size_t i) { m[i] = max_num(m[i], floor); });
  return m;
}

// The low quantile keeps bright objects in a cell from pulling its level up. A pixel that falls
// clearly below this map is therefore darker than even the dim part of its surroundings.
Plane block_level_map(std::span<const float> p, std::size_t w, std::size_t h, const Bytes* sky) {
  return cell_grid_map(
      w, h, sky, [&](std::size_t i) { return p[i]; },
      [](CellKeys& s) { return cell_quantile(s, 0.2f); });
}

// ---- components, cells, lift -------------------------------------------------------------------------

bool rim_candidate(const RimInputs& in, std::size_t c, std::size_t i) {
  // The residual test finds dips narrower than the closing window, and the level test drops dips
  // that are still as bright as the surrounding sky. With noise 0.002 both differences must exceed
  // 0.006.
  const float t = 3.0f * in.noise[c][i];
  return in.maps[c].residual[i] > t && in.maps[c].level[i] - in.blurred[c][i] > t;
}

std::vector<std::optional<Bytes>> rim_components(const RimInputs& in) {
  const std::size_t np = in.maps.size(), w = in.w, h = in.h, n = w * h;
  std::vector<std::optional<Bytes>> out(np);
  // The empty entries are read by rim_cells and lift_cell as no restriction to components.
  if (in.variant == Variant::Plain) return out;
  par::for_each(0, np, 1, [&](std::size_t c) {
    // The candidates in increasing order, each a component's seed unless an earlier flood reached it (2).
    const std::vector<std::size_t> seeds =
        par::indices_where(n, [&](std::size_t i) { return rim_candidate(in, c, i); });
    // In cand, 1 is a candidate not reached yet and 2 one that a flood has taken.
    Bytes cand = platform::large_vector<std::uint8_t>(n), keep = platform::large_vector<std::uint8_t>(n);
    for (const std::size_t i : seeds) cand[i] = 1;
    std::vector<std::size_t> stack, comp;
    for (const std::size_t i : seeds) {
      if (cand[i] != 1) continue;
      // A pixel is marked when it is pushed, not when it is popped, so it enters the stack once.
      cand[i] = 2;
      stack.assign(1, i);
      comp.clear();
      bool inside = true;
      while (!stack.empty()) {
        const std::size_t p = stack.back();
        stack.pop_back();
        comp.push_back(p);
        // The flood goes on after a pixel outside the footprint is met. Stopping there would leave
        // the rest of the component at 1, and a later seed could keep that remainder as a
        // component of its own.
        inside = inside && in.footprint[p] == 1;
        const std::size_t y = p / w, x = p % w;
        for (std::size_t yy = y ? y - 1 : 0; yy <= std::min(y + 1, h - 1); ++yy)
          for (std::size_t xx = x ? x - 1 : 0; xx <= std::min(x + 1, w - 1); ++xx) {
            const std::size_t q = yy * w + xx;
            if (cand[q] == 1) {
              cand[q] = 2;
              stack.push_back(q);
            }
          }
      }
      if (inside)
        for (const std::size_t p : comp) keep[p] = 1;
    }
    out[c] = std::move(keep);
  });
  return out;
}

namespace {

// Half-open pixel ranges: y1 and x1 are one past the end.
struct Rect {
  std::size_t y0, y1, x0, x1;
};

// The 64-px cell m widened by r, clipped to the frame.
Rect widened(std::size_t m, std::size_t r, std::size_t w, std::size_t h) {
  // Cells are numbered row by row. With w = 200 there are 4 per row, so m = 5 is row 1, column 1;
  // widened by 8 it spans 56 to 136 in x, and in y too if the frame is tall enough.
  const std::size_t ncx = (w + 63) / 64;
  const std::size_t cy = m / ncx, cx = m % ncx;
  // The comparison comes before the subtraction because the coordinates are unsigned and would
  // wrap below zero.
  return {64 * cy >= r ? 64 * cy - r : 0, std::min(h, 64 * cy + 64 + r), 64 * cx >= r ? 64 * cx - r : 0,
          std::min(w, 64 * cx + 64 + r)};
}

// The common-deficit quantities of one pixel over all planes.
struct Common {
  // The smallest deficit over the planes in three measures: in noise sigmas, in absolute value and
  // as a fraction of the plane's level. Infinity lets the first plane replace the start values.
  float rho = kInf, dmin = kInf, frac = kInf;
};

}  // namespace

std::vector<std::size_t> rim_cells(const RimInputs& in) {
  const std::size_t np = in.maps.size(), w = in.w, h = in.h;
  const std::size_t cells = ((w + 63) / 64) * ((h + 63) / 64);
  // One byte per cell lets the tasks set their results without sharing an element.
  Bytes accepted(cells, 0);
  par::for_each(0, cells, 1, [&](std::size_t m) {
    // The margin of 1 matches the 3 x 3 maximum in lift_cell, through which a candidate just
    // across the border can change pixels of this cell.
    const Rect t = widened(m, 1, w, h);
    bool trigger = false;
    for (std::size_t y = t.y0; y < t.y1 && !trigger; ++y)
      for (std::size_t x = t.x0; x < t.x1 && !trigger; ++x) {
        const std::size_t i = y * w + x;
        if (in.footprint[i] != 1) continue;
        for (std::size_t c = 0; c < np && !trigger; ++c)
          trigger = rim_candidate(in, c, i) && (!in.components[c] || (*in.components[c])[i] == 1);
      }
    if (!trigger) return;
    if (in.variant == Variant::Plain) {
      accepted[m] = 1;
      return;
    }
    const Rect r = widened(m, 8, w, h);
    std::vector<float> d(np), den(np);
    for (std::size_t y = r.y0; y < r.y1; ++y)
      for (std::size_t x = r.x0; x < r.x1; ++x) {
        const std::size_t i = y * w + x;
        Common q;
        for (std::size_t c = 0; c < np; ++c) {
          const float nz = in.noise[c][i];
          const float a = in.maps[c].closed[i] - in.maps[c].bias[i];
          // The deficit is how far the blurred plane lies below its closing, after the closing's
          // usual excess (bias) is taken off.
          d[c] = max_num(a - in.blurred[c][i], 0.0f);
          den[c] = max_num(a, 3.0f * nz);
          q.rho = min_num(q.rho, d[c] / nz);
          q.dmin = min_num(q.dmin, d[c]);
          q.frac = min_num(q.frac, d[c] / den[c]);
        }
        for (std::size_t c = 0; c < np; ++c) {
          const float nz = in.noise[c][i];
          // The common part is the largest of the three estimates. With two planes of noise 0.01,
          // a = 0.2 and deficits 0.02 and 0.10, all three give 0.02; the second plane exceeds it
          // by 0.08, more than 0.03, and the cell is accepted. With a single plane the common part
          // is at least its own deficit, so the full variant accepts no cell.
          const float e = max_num(max_num(q.rho * nz, q.dmin), q.frac * den[c]);
          if (d[c] - e > 3.0f * nz) {
            accepted[m] = 1;
            return;
          }
        }
      }
  });
  std::vector<std::size_t> out;
  for (std::size_t m = 0; m < cells; ++m)
    if (accepted[m]) out.push_back(m);
  return out;
}

// Works on a patch 12 pixels larger than the cell, so that the blurs and the maximum filter see
// real neighbours at the cell border. Only the inner cell is returned, which lets neighbouring
// cells be lifted independently.
CellPatch lift_cell(const RimInputs& in, std::size_t m) {
  const std::size_t np = in.maps.size(), w = in.w, h = in.h;
  const Rect p = widened(m, 12, w, h), cell = widened(m, 0, w, h);
  const std::size_t pw = p.x1 - p.x0, ph = p.y1 - p.y0, pn = pw * ph;
  // Patch row r, position x is frame pixel row_at(r) + x: the patch is read row by row.
  const auto row_at = [&](std::size_t r) { return (p.y0 + r) * w + p.x0; };
  std::vector<std::vector<float>> nz(np, std::vector<float>(pn)), a(np, std::vector<float>(pn)),
      d(np, std::vector<float>(pn));
  for (std::size_t c = 0; c < np; ++c)
    for (std::size_t r = 0; r < ph; ++r) {
      const std::size_t g0 = row_at(r), k0 = r * pw;
      const float* noise = in.noise[c].data() + g0;
      const float* closed = in.maps[c].closed.data() + g0;
      const float* bias = in.maps[c].bias.data() + g0;
      const float* blurred = in.blurred[c].data() + g0;
      float* nzr = nz[c].data() + k0;
      float* ar = a[c].data() + k0;
      float* dr = d[c].data() + k0;
      for (std::size_t x = 0; x < pw; ++x) {
        nzr[x] = noise[x];
        ar[x] = closed[x] - bias[x];
        dr[x] = max_num(ar[x] - blurred[x], 0.0f);
      }
    }
  if (in.variant == Variant::Full) {
    std::vector<std::vector<float>> den(np, std::vector<float>(pn));
    std::vector<float> rho(pn, kInf), dmin(pn, kInf), frac(pn, kInf);
    for (std::size_t k = 0; k < pn; ++k)
      for (std::size_t c = 0; c < np; ++c) {
        den[c][k] = max_num(a[c][k], 3.0f * nz[c][k]);
        rho[k] = min_num(rho[k], d[c][k] / nz[c][k]);
        dmin[k] = min_num(dmin[k], d[c][k]);
        frac[k] = min_num(frac[k], d[c][k] / den[c][k]);
      }
    // Taking the larger of the raw and the blurred value can only raise the common part, so slight
    // misalignment between planes is less likely to pass as a deficit of one plane.
    for (std::vector<float>* q : {&rho, &dmin, &frac}) {
      const Plane b = imgops::gaussian_blur(*q, pw, ph, 0.7f);
      for (std::size_t k = 0; k < pn; ++k) (*q)[k] = max_num((*q)[k], b[k]);
    }
    for (std::size_t c = 0; c < np; ++c)
      for (std::size_t k = 0; k < pn; ++k) {
        const float e = max_num(max_num(rho[k] * nz[c][k], dmin[k]), frac[k] * den[c][k]);
        const float x = d[c][k] - e;
        // The excess fades in between 3 and 5 sigmas: at 4 sigmas half of it is kept.
        const float t = clamp01((x / nz[c][k] - 3.0f) * 0.5f);
        d[c][k] = x * t;
      }
  }
  CellPatch out{cell.y0, cell.y1, cell.x0, cell.x1, std::vector<std::vector<float>>(np)};
  for (std::size_t c = 0; c < np; ++c) {
    std::vector<float>& values = out.values[c];
    values.reserve((cell.y1 - cell.y0) * (cell.x1 - cell.x0));
    const std::span<const float> plane = in.planes[c];
    // With no deficit in the patch the working values are returned untouched and the blurs are
    // saved.
    if (std::all_of(d[c].begin(), d[c].end(), [](float v) { return v == 0.0f; })) {
      for (std::size_t y = cell.y0; y < cell.y1; ++y)
        for (std::size_t x = cell.x0; x < cell.x1; ++x) values.push_back(plane[y * w + x]);
      continue;
    }
    const std::vector<float>& dc = d[c];
    const Plane g1 = imgops::gaussian_blur(dc, pw, ph, 0.7f);
    std::vector<float> d1(pn);
    // The deficit was measured on blurred planes but is added to the unblurred one, so two
    // correction rounds restore part of the lost sharpness. With dc = 0.10 and g1 = 0.08 this
    // gives 0.12; if g2 is then 0.095, the second round gives 0.125.
    for (std::size_t k = 0; k < pn; ++k) d1[k] = max_num(dc[k] + (dc[k] - g1[k]), 0.0f);
    const Plane g2 = imgops::gaussian_blur(d1, pw, ph, 0.7f);
    std::vector<float> d2(pn);
    for (std::size_t k = 0; k < pn; ++k) d2[k] = max_num(d1[k] + (dc[k] - g2[k]), 0.0f);
    std::vector<float> W(pn, 0.0f);
    for (std::size_t r = 0, k = 0; r < ph; ++r)
      for (std::size_t g = row_at(r), end = g + pw; g < end; ++g, ++k) {
        if (in.footprint[g] != 1) continue;
        if (in.variant == Variant::Full && in.outside[g] != 0) continue;
        if (in.components[c] && (*in.components[c])[g] != 1) continue;
        const float n0 = in.noise[c][g];
        // Both rim tests return as ramps from 3 to 5 sigmas. A residual of 4.5 sigmas gives 0.75,
        // and with a level difference of 5 sigmas or more W is 0.75.
        const float u = clamp01((in.maps[c].residual[g] / n0 - 3.0f) * 0.5f);
        const float v = clamp01(((in.maps[c].level[g] - in.blurred[c][g]) / n0 - 3.0f) * 0.5f);
        W[k] = u * v;
      }
    const Plane W3 = imgops::max_filter(W, pw, ph, 3);
    for (std::size_t y = cell.y0; y < cell.y1; ++y)
      for (std::size_t x = cell.x0; x < cell.x1; ++x) {
        const std::size_t g = y * w + x, k = (y - p.y0) * pw + (x - p.x0);
        // A pixel next to a candidate gets half of the strongest weight around it, which softens
        // the edge of the lift: beside a weight of 0.8 it gets 0.4. Pixels outside the footprint
        // or the valid interior stay at 0.
        const float wgt = in.footprint[g] == 1 && in.outside[g] == 0 ? max_num(W[k], 0.5f * W3[k]) : 0.0f;
        const float v = plane[g] + wgt * d2[k];
        // The clamp applies only where the lift changed something, so working values outside 0 to
        // 1 survive elsewhere and are not reported as changed.
        values.push_back(v != plane[g] ? clamp01(v) : plane[g]);
      }
  }
  return out;
}

// ---- the stage ---------------------------------------------------------------------------------------

std::size_t rim_window_side(float fwhm) {
  // The side is odd, so the window has a centre pixel: fwhm 7 gives r = 4 and side 9, fwhm 3 gives
  // the minimum of 5. A NaN fails the comparison and also ends at 5.
  const float half = fwhm * 0.5f;
  const std::size_t r = half > 0.0f ? imgops::to_size_saturating(std::round(half)) : 0;
  return 2 * std::max<std::size_t>(r, 2) + 1;
}

std::optional<RimFixResult> rim_fix(std::span<const Plane> planes, std::span<const std::span<const float>> input_planes,
                                    std::size_t w, std::size_t h, float fwhm) {
  fdml::ProfLines prof;
  const std::size_t np = planes.size(), n = w * h;
  if (n == 0 || np == 0) return std::nullopt;
  const skymask::SkyFlags flags = skymask::active_sky_mask(n);
  // sky is a bare pointer obtained from flags, so flags has to stay in scope as long as it is
  // used.
  const Bytes* sky = flags.get();
  const std::size_t k = rim_window_side(fwhm);

  // The planes are independent up to the footprint and again through their closing maps: each runs as one
  // task of its own (its operations on the pool inside it).
  std::vector<Plane> blurred_in(np), blurred(np), noise(np);
  par::for_each(0, np, 1, [&](std::size_t c) {
    blurred_in[c] = imgops::gaussian_blur(input_planes[c], w, h, 0.7f);
    blurred[c] = imgops::gaussian_blur(planes[c], w, h, 0.7f);
    Plane high = imgops::gaussian_blur(blurred[c], w, h, 3.0f);
    // Subtracting the wider blur removes slow brightness changes and leaves a plane centred near
    // zero, as cell_scale_map expects.
    each_pixel(n, [&](std::size_t i) { high[i] = blurred[c][i] - high[i]; });
    noise[c] = cell_scale_map(high, w, h, sky);
  });
  prof.line("rim: blur + noise");

  Plane removed = platform::large_vector<float>(n);
  each_pixel(n, [&](std::size_t i) {
    // A drop in one plane is enough, so the footprint is the same for all planes.
    for (std::size_t c = 0; c < np; ++c)
      if (blurred_in[c][i] - blurred[c][i] > 3.0f * noise[c][i]) {
        removed[i] = 1.0f;
        return;
      }
  });
  blurred_in = {};
  // The maximum filter grows the marked pixels by half the window, 2 pixels on each side for k =
  // 5, so the footprint also covers the surroundings of what was removed.
  imgops::max_filter_into(removed, w, h, k, removed);
  Bytes footprint = platform::large_vector<std::uint8_t>(n);
  each_pixel(n, [&](std::size_t i) { footprint[i] = removed[i] > 0.0f ? 1 : 0; });
  removed = {};
  prof.line("rim: footprint");
  if (std::find(footprint.begin(), footprint.end(), std::uint8_t{1}) == footprint.end()) return std::nullopt;

  std::vector<RimChannelMaps> maps(np);
  RimInputs in;
  // The views are set before the maps are filled. The vectors behind them keep their size from
  // here on, so rim_candidate sees the contents as soon as channel_maps has written them.
  in.maps = maps;
  in.blurred = blurred;
  in.noise = noise;
  in.footprint = footprint;
  in.planes = planes;
  in.w = w;
  in.h = h;
  // Whether a footprint pixel is a rim candidate of the plane.
  std::vector<std::uint8_t> found(np, 0);
  const auto channel_maps = [&](std::size_t c) {
    RimChannelMaps& mc = maps[c];
    // A maximum followed by a minimum of the same side is a grey closing: it fills dips narrower
    // than k and leaves wider ones.
    mc.closed = imgops::max_filter(blurred[c], w, h, k);
    imgops::min_filter_into(mc.closed, w, h, k, mc.closed);
    mc.residual = platform::large_vector<float>(n);
    each_pixel(n, [&](std::size_t i) { mc.residual[i] = mc.closed[i] - blurred[c][i]; });
    mc.level = block_level_map(blurred[c], w, h, sky);
    // The flag only ends the search early; whichever thread sets it, the answer is the same.
    std::atomic<bool> any{false};
    par::for_chunks(0, n, std::size_t{1} << 16, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi && !any.load(std::memory_order_relaxed); ++i)
        if (footprint[i] == 1 && rim_candidate(in, c, i)) any = true;
    });
    found[c] = any ? 1 : 0;
    // Noise alone makes the closing lie above the plane. Dividing the factor 1.4826 out again
    // leaves roughly the local median of that excess, which the deficits subtract.
    mc.bias = cell_scale_map(mc.residual, w, h, sky);
    each_pixel(n, [&](std::size_t i) { mc.bias[i] = mc.bias[i] / 1.4826f; });
  };
  // The input's valid interior side by side with the planes' maps.
  Bytes valid;
  par::invoke([&] { valid = v10z::valid_interior_mask(input_planes, w, h); },
              [&] { par::for_each(0, np, 1, channel_maps); });
  for (std::size_t c = 0; c < np; ++c) prof.line("rim: closing + block q + bias (channel)");
  if (std::find(found.begin(), found.end(), std::uint8_t{1}) == found.end()) return std::nullopt;

  Bytes outside = platform::large_vector<std::uint8_t>(n);
  each_pixel(n, [&](std::size_t i) { outside[i] = static_cast<std::uint8_t>(1 - valid[i]); });
  in.outside = outside;
  const char* env = std::getenv("FDML_RIM_FIX");
  in.variant = env != nullptr && std::strcmp(env, "8") == 0 ? Variant::Plain : Variant::Full;
  const std::vector<std::optional<Bytes>> components = rim_components(in);
  in.components = components;
  prof.line("rim: components");

  const std::vector<std::size_t> cells = rim_cells(in);
  prof.line("rim: cells");

  std::vector<CellPatch> patches(cells.size());
  par::for_each(0, cells.size(), 1, [&](std::size_t j) { patches[j] = lift_cell(in, cells[j]); });
  prof.line("rim: lift");

  // The closing planes, read no more, carry the result; the cells are disjoint, so the patches go in side by side.
  RimFixResult out;
  out.planes.resize(np);
  out.changed.resize(np);
  par::for_each(0, np, 1, [&](std::size_t c) {
    // From here in.maps no longer holds the closing, so the components, cells and lifts must be
    // finished.
    out.planes[c] = std::move(maps[c].closed);
    par::for_each(0, h, par::grain_for(w), [&](std::size_t y) {
      std::copy_n(planes[c].data() + y * w, w, out.planes[c].data() + y * w);
    });
    out.changed[c] = platform::large_vector<std::uint8_t>(n);
  });
  par::for_each(0, patches.size(), 1, [&](std::size_t j) {
    const CellPatch& patch = patches[j];
    for (std::size_t c = 0; c < np; ++c) {
      std::size_t at = 0;
      for (std::size_t y = patch.row_start; y < patch.row_end; ++y)
        for (std::size_t x = patch.col_start; x < patch.col_end; ++x) {
          const std::size_t g = y * w + x;
          const float v = patch.values[c][at++];
          out.planes[c][g] = v;
          out.changed[c][g] = v != planes[c][g] ? 1 : 0;
        }
    }
  });
  return out;
}

}  // namespace quillan::rimfix
