/*
 * Estimates, for each result plane, a background that keeps only structure filling a line about B
 * pixels long, then limits how far a later version of that plane may fall below it.
 * ridge_background runs first: it opens the blurred planes along 20 directions, and derives a 0 to
 * 1 weight per pixel from frame edges, zero regions, bright stars, spikes and crowding. cap_planes
 * then takes each before/after pair through ridge_map, which turns the ridge into a per-pixel cap,
 * and apply_ridge_cap, which raises the after plane in place. Wide scales are computed on block
 * averages and enlarged. RIDGE_CAP_NANOS is shared state: reset by ridge_background and added to
 * by ridge_map.
 */
#include "fdml/ridge.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "fdml/dbpipe.hpp"
#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/prof.hpp"
#include "options.hpp"
#include "platform.hpp"

namespace quillan::ridge {

namespace {

using imgops::max_num;
using imgops::min_num;

constexpr float kInf = std::numeric_limits<float>::infinity();
// Marks a cell that holds no sample: mn and mx return their other operand when one is NaN, so such
// cells drop out of a window and only a window without any sample yields NaN.
constexpr float kNaN = std::bit_cast<float>(std::uint32_t{0x7FC00000});
constexpr float kPi = 3.1415927f;

// NaN-ignoring minimum and maximum with -0 below +0, as imgops' min_num / max_num, written so that the
// row loops below vectorise: equal operands combine their bits (which only differ for -0 and +0).
inline float mn(float a, float b) {
  const std::uint32_t ua = std::bit_cast<std::uint32_t>(a), ub = std::bit_cast<std::uint32_t>(b);
  // With b NaN the pick is a; with a NaN the comparison fails and the pick is b. Equal operands
  // bypass the pick, and OR keeps the sign bit, so -0 and +0 give -0.
  const std::uint32_t pick = (a < b) | (b != b) ? ua : ub;
  return std::bit_cast<float>(a == b ? (ua | ub) : pick);
}
inline float mx(float a, float b) {
  const std::uint32_t ua = std::bit_cast<std::uint32_t>(a), ub = std::bit_cast<std::uint32_t>(b);
  const std::uint32_t pick = (a > b) | (b != b) ? ua : ub;
  // AND clears a sign bit that only one of two equal operands has, so -0 and +0 give +0 here, the
  // mirror of mn.
  return std::bit_cast<float>(a == b ? (ua & ub) : pick);
}
struct Min {
  float operator()(float a, float b) const { return mn(a, b); }
};
struct Max {
  float operator()(float a, float b) const { return mx(a, b); }
};

// One padded tile buffer of R x C cells; cell (r, c) is frame pixel (y0 + r, x0 + c), signed.
struct TileBuf {
  std::size_t R = 0, C = 0;
  std::int64_t y0 = 0, x0 = 0;
  std::vector<float> v;
  float* row(std::size_t r) { return v.data() + r * C; }
};

// R x C cells read from a buffer whose rows lie `stride` floats apart; cell (r, c) is frame pixel
// (y0 + r, x0 + c), signed.
struct TileView {
  std::size_t R = 0, C = 0;
  std::int64_t y0 = 0, x0 = 0;
  const float* data = nullptr;
  std::size_t stride = 0;
  const float* row(std::size_t r) const { return data + r * stride; }
};
TileView view_of(const TileBuf& b) { return {b.R, b.C, b.y0, b.x0, b.v.data(), b.C}; }

// The centred running operation over windows of 2 n + 1 samples along (a, b) of `src`, into `dst` at the
// cells [r0, r1) x [c0, c1) (van Herk / Gil-Werman: forward and backward runs inside blocks of 2 n + 1
// samples, restarting at the buffer's edges; NaN cells pass for left-out points). g and h are scratch.
template <class Op>
void window_op(const TileView& src, TileBuf& dst, TileBuf& g, TileBuf& h, int a, int b, std::size_t n, std::size_t r0,
               std::size_t r1, std::size_t c0, std::size_t c1, Op op) {
  const std::size_t R = src.R, C = src.C, K = 2 * n + 1;
  g.v.resize(R * C);
  h.v.resize(R * C);
  if (a == 0) {
    // Lines are the rows; samples are numbered by the frame column.
    const std::int64_t off = static_cast<std::int64_t>(K) * (1 + (-src.x0 + static_cast<std::int64_t>(K)) / static_cast<std::int64_t>(K));
    // The column of the buffer's first cell within its block of K samples.
    const auto phase0 = static_cast<std::size_t>((src.x0 + off) % static_cast<std::int64_t>(K));
    for (std::size_t r = 0; r < R; ++r) {
      const float* p = src.row(r);
      float* gr = g.row(r);
      float* hr = h.row(r);
      for (std::size_t c = 0, ph = phase0; c < C; ++c) {
        gr[c] = c == 0 || ph == 0 ? p[c] : op(p[c], gr[c - 1]);
        if (++ph == K) ph = 0;
      }
      for (std::size_t c = C, ph = (phase0 + C - 1) % K; c-- > 0;) {
        hr[c] = c + 1 == C || ph == K - 1 ? p[c] : op(p[c], hr[c + 1]);
        ph = ph == 0 ? K - 1 : ph - 1;
      }
    }
    for (std::size_t r = r0; r < r1; ++r) {
      const float* hr = h.row(r);
      const float* gr = g.row(r);
      float* d = dst.row(r);
      // The window spans K samples and so crosses at most one block border: h covers its left part
      // up to the block end, g the rest. With K = 5, samples 3 to 7 are h[3] over 3 and 4 and g[7]
      // over 5 to 7.
      for (std::size_t c = c0; c < c1; ++c) d[c] = op(hr[c - n], gr[c + n]);
    }
    return;
  }
  // Lines step a rows and b columns; samples are numbered by floor(frame row / a).
  const auto A = static_cast<std::int64_t>(a), KK = static_cast<std::int64_t>(K);
  const std::int64_t off = A * KK * (1 + (-src.y0 + A * KK) / (A * KK));
  const std::size_t ab = static_cast<std::size_t>(std::abs(b));
  for (std::size_t r = 0; r < R; ++r) {
    const std::int64_t sample = (src.y0 + static_cast<std::int64_t>(r) + off) / A;
    // Rows r and r + a hold neighbouring samples of the same line, so a block border falls on all
    // a rows sharing a sample number. The first a rows restart too, as they have no predecessor
    // row in the buffer.
    const bool start = r < static_cast<std::size_t>(a) || sample % KK == 0;
    const float* p = src.row(r);
    float* gr = g.row(r);
    if (start) {
      std::copy_n(p, C, gr);
      continue;
    }
    const float* prev = g.row(r - static_cast<std::size_t>(a));
    // Cells whose predecessor column c - b lies outside the buffer restart.
    const std::size_t lo = b > 0 ? std::min(ab, C) : 0, hi = b < 0 ? (C > ab ? C - ab : 0) : C;
    for (std::size_t c = 0; c < lo; ++c) gr[c] = p[c];
    for (std::size_t c = hi; c < C; ++c) gr[c] = p[c];
    // Shifted so that q[c] is the predecessor at column c - b; the loop can then use one index for
    // both rows.
    const float* q = prev - b;
    for (std::size_t c = lo; c < hi; ++c) gr[c] = op(p[c], q[c]);
  }
  // Runs bottom up because each backward run extends the one already finished a rows below.
  for (std::size_t r = R; r-- > 0;) {
    const std::int64_t sample = (src.y0 + static_cast<std::int64_t>(r) + off) / A;
    const bool end = r + static_cast<std::size_t>(a) >= R || sample % KK == KK - 1;
    const float* p = src.row(r);
    float* hr = h.row(r);
    if (end) {
      std::copy_n(p, C, hr);
      continue;
    }
    const float* next = h.row(r + static_cast<std::size_t>(a));
    // Cells whose successor column c + b lies outside the buffer restart.
    const std::size_t lo = b < 0 ? std::min(ab, C) : 0, hi = b > 0 ? (C > ab ? C - ab : 0) : C;
    for (std::size_t c = 0; c < lo; ++c) hr[c] = p[c];
    for (std::size_t c = hi; c < C; ++c) hr[c] = p[c];
    const float* q = next + b;
    for (std::size_t c = lo; c < hi; ++c) hr[c] = op(p[c], q[c]);
  }
  const std::size_t na = n * static_cast<std::size_t>(a);
  const std::ptrdiff_t nb = static_cast<std::ptrdiff_t>(n) * b;
  for (std::size_t r = r0; r < r1; ++r) {
    // Shifted so that hr[c] is the window's first sample, n steps back, and gr[c] its last, n
    // steps ahead; the pair combines as in the row case.
    const float* hr = h.row(r - na) - nb;
    const float* gr = g.row(r + na) + nb;
    float* d = dst.row(r);
    for (std::size_t c = c0; c < c1; ++c) d[c] = op(hr[c], gr[c]);
  }
}

// Takes, per pixel, the largest of 20 line openings (a minimum along the line, then a maximum
// along it). A value survives an opening only if some full line through the pixel stays at least
// that high: with n = 1, 0 0 5 0 0 becomes all 0, while the middle of 0 5 5 5 0 stays 5. Lines are
// shortened at the frame border, not padded with values.
Plane ridge_fine(std::span<const float> plane, std::size_t w, std::size_t h, double B) {
  std::array<std::size_t, 20> steps{};
  std::size_t reach = 0;
  for (std::size_t k = 0; k < 20; ++k) {
    steps[k] = static_cast<std::size_t>(ridge_steps(B, k));
    reach = std::max(reach, static_cast<std::size_t>(kRidgeDirections[k].first) * steps[k]);
  }
  std::size_t reach_c = 0;
  for (std::size_t k = 0; k < 20; ++k)
    reach_c = std::max(reach_c, static_cast<std::size_t>(std::abs(kRidgeDirections[k].second)) * steps[k]);
  const std::size_t T = std::max<std::size_t>(128, 8 * reach), bw = 1024;
  const std::size_t bands = (h + T - 1) / T, blocks = (w + bw - 1) / bw;
  // Minus infinity is the neutral start for the running maximum over directions.
  Plane out = platform::large_vector<float>(w * h, -kInf);
  const auto W = static_cast<std::int64_t>(w), H = static_cast<std::int64_t>(h);
  // Tiles cover disjoint pixels of out, so the threads write it without locking.
  par::for_each(0, bands * blocks, 1, [&](std::size_t tile) {
    const std::size_t ty0 = (tile / blocks) * T, ty1 = std::min(h, ty0 + T);
    const std::size_t tx0 = (tile % blocks) * bw, tx1 = std::min(w, tx0 + bw);
    // Buffers kept per thread across tiles: fresh ones of this size would be mapped and zeroed each time.
    thread_local TileBuf P, E, O, g, hb;
    // One padded copy of the tile for all directions, wide enough for the farthest reach (NaN off the frame).
    {
      // Twice the reach, because the maximum reads minima up to n steps away and each of those
      // reads pixels another n steps away.
      const std::size_t pr = 2 * reach, pc = 2 * reach_c;
      P.R = (ty1 - ty0) + 2 * pr;
      P.C = (tx1 - tx0) + 2 * pc;
      P.y0 = static_cast<std::int64_t>(ty0) - static_cast<std::int64_t>(pr);
      P.x0 = static_cast<std::int64_t>(tx0) - static_cast<std::int64_t>(pc);
      P.v.resize(P.R * P.C);
      const std::size_t C = P.C;
      const auto fc0 = static_cast<std::size_t>(std::clamp<std::int64_t>(-P.x0, 0, static_cast<std::int64_t>(C)));
      const auto fc1 = static_cast<std::size_t>(std::clamp<std::int64_t>(W - P.x0, static_cast<std::int64_t>(fc0), static_cast<std::int64_t>(C)));
      for (std::size_t r = 0; r < P.R; ++r) {
        const std::int64_t y = P.y0 + static_cast<std::int64_t>(r);
        float* row = P.row(r);
        if (y < 0 || y >= H) {
          std::fill(row, row + C, kNaN);
          continue;
        }
        std::fill(row, row + fc0, kNaN);
        std::copy_n(plane.data() + y * W + (P.x0 + static_cast<std::int64_t>(fc0)), fc1 - fc0, row + fc0);
        std::fill(row + fc1, row + C, kNaN);
      }
    }
    for (std::size_t k = 0; k < 20; ++k) {
      const auto [a, b] = kRidgeDirections[k];
      const std::size_t n = steps[k], pr = 2 * n * static_cast<std::size_t>(a), pc = 2 * n * static_cast<std::size_t>(std::abs(b));
      // All four buffers share one geometry per direction, which window_op relies on when it
      // addresses rows of g and h. Their storage may still hold data from an earlier tile or
      // direction.
      E.R = O.R = g.R = hb.R = (ty1 - ty0) + 2 * pr;
      E.C = O.C = g.C = hb.C = (tx1 - tx0) + 2 * pc;
      E.y0 = O.y0 = g.y0 = hb.y0 = static_cast<std::int64_t>(ty0) - static_cast<std::int64_t>(pr);
      E.x0 = O.x0 = g.x0 = hb.x0 = static_cast<std::int64_t>(tx0) - static_cast<std::int64_t>(pc);
      const std::size_t R = E.R, C = E.C;
      E.v.resize(R * C);
      // This direction's cells of the padded copy, and their in-frame columns [fc0, fc1).
      const TileView src{R, C, E.y0, E.x0, P.v.data() + static_cast<std::size_t>(E.y0 - P.y0) * P.C + static_cast<std::size_t>(E.x0 - P.x0), P.C};
      const auto fc0 = static_cast<std::size_t>(std::clamp<std::int64_t>(-E.x0, 0, static_cast<std::int64_t>(C)));
      const auto fc1 = static_cast<std::size_t>(std::clamp<std::int64_t>(W - E.x0, static_cast<std::int64_t>(fc0), static_cast<std::int64_t>(C)));
      // Erosions on the cells within n steps of the tile; points outside the frame form none (NaN), and so
      // do the cells beyond that region.
      const std::size_t er0 = n * static_cast<std::size_t>(a), er1 = R - er0;
      const std::size_t ec0 = n * static_cast<std::size_t>(std::abs(b)), ec1 = C - ec0;
      window_op(src, E, g, hb, a, b, n, er0, er1, ec0, ec1, Min{});
      for (std::size_t r = 0; r < R; ++r) {
        const std::int64_t y = E.y0 + static_cast<std::int64_t>(r);
        float* e = E.row(r);
        // A minimum centred off the frame can still see a few frame pixels and would come out too
        // high, being taken over a shortened line. Setting it to NaN keeps it out of the maximum
        // that follows.
        if (r < er0 || r >= er1 || y < 0 || y >= H) {
          std::fill(e, e + C, kNaN);
          continue;
        }
        std::fill(e, e + std::max(ec0, fc0), kNaN);
        std::fill(e + std::min(ec1, fc1), e + C, kNaN);
      }
      O.v.resize(R * C);
      window_op(view_of(E), O, g, hb, a, b, n, pr, R - pr, pc, C - pc, Max{});
      for (std::size_t r = pr; r < R - pr; ++r) {
        const float* o = O.row(r);
        float* dst = out.data() + (ty0 + r - pr) * w + tx0;
        for (std::size_t c = pc; c < C - pc; ++c) dst[c - pc] = mx(dst[c - pc], o[c]);
      }
    }
  });
  return out;
}

float clamp01(float v) { return imgops::clamp_pass_nan(v, 0.0f, 1.0f); }

std::size_t trunc_size(double v) { return imgops::to_size_saturating(std::trunc(v)); }

}  // namespace

// Half length of the line in steps of direction k, so that 2 n + 1 samples span roughly B pixels.
// For B = 13 a step of length 1 gives 6.5, rounded to the even 6, thus 13 samples; a step of
// length 1.414 gives 4.6, thus 5. The result is at least 1, also for a NaN scale.
std::int64_t ridge_steps(double B, std::size_t k) {
  const auto [a, b] = kRidgeDirections[k];
  const double len = std::sqrt(static_cast<double>(a * a + b * b));
  const double n = std::nearbyint(0.5 * B / len);
  return n <= 1.0 || std::isnan(n) ? 1 : static_cast<std::int64_t>(n);
}

Plane ridge_scale(std::span<const float> plane, std::size_t w, std::size_t h, double B) {
  if (w == 0 || h == 0) return {};
  // Reduction factor that brings the scale down to between 33 and 49.5: B = 70 gives o = 2 and a
  // second call with 35, whose own factor is 1. The recursion therefore goes one level deep at
  // most.
  const std::size_t o = B > 33.0 ? imgops::to_size_saturating(std::floor(B / 33.0)) : 0;
  if (o <= 1) return ridge_fine(plane, w, h, B);
  const std::size_t u = (w + o - 1) / o, v = (h + o - 1) / o;
  Plane means(u * v);
  par::for_each(0, u * v, par::grain_for(o * o), [&](std::size_t cell) {
    const std::size_t i = cell % u, j = cell / u;
    float sum = 0.0f;
    std::size_t count = 0;
    for (std::size_t y = o * j; y < std::min(h, o * j + o); ++y)
      for (std::size_t x = o * i; x < std::min(w, o * i + o); ++x) {
        sum += plane[y * w + x];
        ++count;
      }
    // Cells at the right and bottom may be cut off by the frame, so the divisor is the number of
    // pixels actually summed, not o * o.
    means[cell] = sum / static_cast<float>(count);
  });
  const Plane r = ridge_scale(means, u, v, B / static_cast<double>(o));
  // Enlarged to whole cells, which can exceed the frame: w = 5 and o = 2 give 3 cells and 6
  // columns, of which the copy below keeps the first 5.
  const Plane up = imgops::resize_bilinear(r, u, v, o * u, o * v);
  Plane out = platform::large_vector<float>(w * h);
  par::for_each(0, h, par::grain_for(w), [&](std::size_t y) {
    std::copy_n(up.begin() + static_cast<std::ptrdiff_t>(y * o * u), w, out.begin() + static_cast<std::ptrdiff_t>(y * w));
  });
  return out;
}

RidgeBackground ridge_background(std::vector<output::StageTiming>& timings, std::span<const Plane> result,
                                 std::span<const std::span<const float>> input, std::size_t w, std::size_t h,
                                 const fdml::starmap::BrightStars* stars, float fwhm, std::span<const float> crowd) {
  const auto start = std::chrono::steady_clock::now();
  // Starts a new total; every later ridge_map call adds its own time to it.
  RIDGE_CAP_NANOS.store(0);
  const std::size_t n = w * h;
  // The floor of 13 also replaces a NaN fwhm and keeps L at 7 or more, so the divisions by Lf
  // below never meet zero.
  const double B = std::fmax(4.0 * static_cast<double>(fwhm), 13.0);
  const std::size_t L = imgops::to_size_saturating(std::ceil(0.5 * B));
  const auto Lf = static_cast<float>(L);
  fdml::ProfLines prof;

  RidgeBackground rb;
  rb.scale = B;
  rb.half_scale = L;
  rb.width = w;
  rb.height = h;
  for (const Plane& p : result) rb.ridge.push_back(ridge_scale(imgops::gaussian_blur(p, w, h, 0.7f), w, h, B));
  prof.line(fmt::format("ridge: B L {:.1f}", B));

  // Spike mask: lines of the dominant spike directions from every spiked star.
  const std::size_t nstars = stars ? stars->y.size() : 0;
  // Stays 0 for stars without spikes and is read again for the protection discs at the end.
  std::vector<float> spike_len(nstars, 0.0f);
  Plane spike_mask;
  if (stars && !stars->spikes.empty()) {
    std::vector<float> angles;
    for (const auto& s : stars->spikes) {
      // A spike line has no sense of direction, so angles are folded into half a turn; the drawing
      // loop adds the opposite half back.
      float a = std::fmod(s.angle, kPi);
      if (a < 0.0f) a += kPi;
      angles.push_back(a);
    }
    std::sort(angles.begin(), angles.end(), [](float x, float y) { return imgops::total_key(x) < imgops::total_key(y); });
    struct Cluster {
      float sum = 0.0f, last = 0.0f;
      std::size_t count = 0;
    };
    std::vector<Cluster> clusters;
    for (const float a : angles) {
      // Sorted angles join a cluster when they lie within three degrees of its latest member, not
      // of its mean, so a chain of close angles can grow wider than that.
      if (!clusters.empty() && a - clusters.back().last <= 0.05235988f) {
        clusters.back().sum += a;
        clusters.back().last = a;
        ++clusters.back().count;
      } else {
        clusters.push_back({a, a, 1});
      }
    }
    // Angles near 0 and near pi are the same line, so the first and last clusters may be one.
    // Members of the last are shifted by -pi before averaging: 3.13 and 0.01 sum to about -0.0016,
    // mean -0.0008, instead of a false 1.57.
    if (clusters.size() >= 2 && (angles.front() + kPi) - angles.back() <= 0.05235988f) {
      const Cluster last = clusters.back();
      clusters.pop_back();
      clusters.front().sum = (last.sum + clusters.front().sum) + static_cast<float>(last.count) * (-kPi);
      clusters.front().count += last.count;
    }
    // A direction counts as dominant with at least a tenth of all spikes, rounded up: 25 spikes
    // need 3 in the cluster.
    const float mf = std::ceil(0.1f * static_cast<float>(stars->spikes.size()));
    const std::size_t m = std::max<std::size_t>(1, imgops::to_size_saturating(mf));
    std::vector<float> dirs;
    for (const Cluster& c : clusters)
      if (c.count >= m) dirs.push_back(c.sum / static_cast<float>(c.count));
    // Each star keeps its longest spike; at() throws if a spike names a star outside the list.
    for (const auto& s : stars->spikes) spike_len.at(s.star) = max_num(spike_len.at(s.star), s.length);
    Plane S(n, 0.0f);
    for (std::size_t i = 0; i < nstars; ++i) {
      if (!(spike_len[i] > 0.0f)) continue;
      // Every spiked star is drawn along all dominant directions, not just those measured on it,
      // at the length of its own longest spike.
      const std::size_t steps = trunc_size(spike_len[i]);
      for (const float d : dirs)
        for (const float ang : {d, d + kPi}) {
          const auto s = static_cast<float>(std::sin(static_cast<double>(ang)));
          const auto c = static_cast<float>(std::cos(static_cast<double>(ang)));
          for (std::size_t t = 0; t < steps; ++t) {
            const float row = std::nearbyint(s * static_cast<float>(t) + stars->y[i]);
            const float col = std::nearbyint(c * static_cast<float>(t) + stars->x[i]);
            // Tested while still float, so a negative position is rejected before the conversion
            // to an unsigned index.
            if (row >= 0.0f && row < static_cast<float>(h) && col >= 0.0f && col < static_cast<float>(w))
              S[static_cast<std::size_t>(row) * w + static_cast<std::size_t>(col)] = 1.0f;
          }
        }
    }
    // The | 1 makes the filter width odd and hence centred: fwhm 3 gives 18, then 19.
    spike_mask = imgops::max_filter(S, w, h, trunc_size(6.0f * fwhm) | 1);
  }

  // Exclusion plane: saturated cores grown by 3.5 fwhm, the spike mask and the star discs.
  const float t = options::saturation_threshold();
  Plane M0 = platform::large_vector<float>(n);
  const auto np = static_cast<float>(input.size());
  par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t p) {
    float s = -0.0f;
    for (const auto& plane : input) s += plane[p];
    // The test uses the mean over the input planes, so one saturated plane alone need not mark a
    // pixel. Without inputs the quotient is NaN and nothing is marked.
    M0[p] = s / np >= t ? 1.0f : 0.0f;
  });
  const std::size_t kgrow = imgops::to_size_saturating(std::nearbyint(3.5 * static_cast<double>(fwhm)));
  Plane M = imgops::max_filter(M0, w, h, 2 * kgrow + 1);
  M0 = {};
  if (!spike_mask.empty())
    par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t p) { M[p] = max_num(M[p], spike_mask[p]); });
  const bool discs = nstars > 0 && stars->scale.size() == nstars;
  if (discs)
    for (std::size_t i = 0; i < nstars; ++i) {
      const double l = 3.5 * static_cast<double>(fwhm) + static_cast<double>(stars->scale[i]);
      // Holds the radius between l and 1.5 l. With fwhm 3 and scale 1.5, l is 12: a radius of 40
      // becomes 18, and one of 5 becomes 12. A NaN radius ends at 1.5 l.
      const double r = std::fmax(std::fmin(static_cast<double>(stars->radius[i]), 1.5 * l), l);
      const double cy = stars->y[i], cx = stars->x[i];
      const double r0 = std::max(0.0, std::trunc(cy - r)), c0 = std::max(0.0, std::trunc(cx - r));
      const double r1 = std::min(static_cast<double>(h), std::trunc(cy + r) + 1.0);
      const double c1 = std::min(static_cast<double>(w), std::trunc(cx + r) + 1.0);
      // Skips discs wholly off the frame; past this point both ranges are non-negative and
      // non-empty, so the casts are defined.
      if (!(r0 < r1 && c0 < c1)) continue;
      const auto r2 = static_cast<float>(r * r);
      const auto y0 = static_cast<std::size_t>(r0), y1 = static_cast<std::size_t>(r1);
      const auto x0 = static_cast<std::size_t>(c0), x1 = static_cast<std::size_t>(c1);
      par::for_each(y0, y1, 1, [&](std::size_t y) {
        const float dy = static_cast<float>(y) - stars->y[i];
        for (std::size_t x = x0; x < x1; ++x) {
          const float dx = static_cast<float>(x) - stars->x[i];
          if (dy * dy + dx * dx <= r2) M[y * w + x] = 1.0f;
        }
      });
    }
  const Plane D = dbpipe::distance_transform(M, w, h);
  M = {};

  // Exact-zero regions of at least 300 connected pixels (4-connected).
  std::vector<std::uint8_t> Z = platform::large_vector<std::uint8_t>(n);
  par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t p) {
    bool zero = true;
    // Every input plane must be exactly 0 here; a single non-zero or NaN channel keeps the pixel
    // out.
    for (const auto& plane : input) zero = zero && plane[p] == 0.0f;
    Z[p] = zero ? 1 : 0;
  });
  // Stays empty unless a large enough zero region exists; the weight and protection steps use that
  // emptiness as their flag.
  Plane D2;
  if (std::find(Z.begin(), Z.end(), std::uint8_t{1}) != Z.end()) {
    Plane E(n, 0.0f);
    bool any = false;
    std::vector<std::uint8_t> seen(n, 0);
    std::deque<std::size_t> queue;
    std::vector<std::size_t> comp;
    for (std::size_t p0 = 0; p0 < n; ++p0) {
      if (!Z[p0] || seen[p0]) continue;
      seen[p0] = 1;
      queue.assign(1, p0);
      comp.clear();
      while (!queue.empty()) {
        const std::size_t p = queue.front();
        queue.pop_front();
        comp.push_back(p);
        const std::size_t y = p / w, x = p % w;
        auto visit = [&](std::size_t q) {
          if (Z[q] && !seen[q]) {
            // Marked when queued rather than when taken out, so a pixel reached from several
            // neighbours enters the region once.
            seen[q] = 1;
            queue.push_back(q);
          }
        };
        if (y > 0) visit(p - w);
        if (y + 1 < h) visit(p + w);
        if (x > 0) visit(p - 1);
        if (x + 1 < w) visit(p + 1);
      }
      if (comp.size() >= 300) {
        any = true;
        for (const std::size_t p : comp) E[p] = 1.0f;
      }
    }
    if (any) D2 = dbpipe::distance_transform(E, w, h);
  }
  Z = {};

  rb.weights = platform::large_vector<float>(n);
  par::for_each(0, h, par::grain_for(w * 4), [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t p = y * w + x;
      const auto e = static_cast<float>(std::min({x, w - 1 - x, y, h - 1 - y}));
      // Zero up to L pixels from the frame edge, then rising to 1 at 2 L: with L = 7, a pixel 10
      // from the edge gets 3 / 7, about 0.43.
      float weight = clamp01((e - Lf) / Lf);
      if (!D2.empty()) weight = min_num(weight, clamp01((D2[p] - Lf) / Lf));
      // Unlike the edge and zero-region ramps, this one starts at the mask itself and reaches 1 at
      // distance L. The smallest ramp wins; crowding then scales the result down.
      weight = min_num(weight, clamp01(D[p] / Lf));
      if (!crowd.empty()) weight = weight * (1.0f - clamp01(crowd[p]));
      rb.weights[p] = weight;
    }
  });

  if (!D2.empty()) {
    // protect is allocated only when a zero region, star discs or crowding call for it, so readers
    // must accept an empty vector as well as one of n flags.
    rb.protect.assign(n, 0);
    par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t p) { rb.protect[p] = D2[p] <= 20.0f ? 1 : 0; });
  }
  if (discs) {
    if (rb.protect.empty()) rb.protect.assign(n, 0);
    if (!spike_mask.empty())
      par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t p) {
        if (spike_mask[p] > 0.0f) rb.protect[p] = 1;
      });
    for (std::size_t i = 0; i < nstars; ++i) {
      const float l = 3.5f * fwhm + stars->scale[i];
      // Twice the radius used for the exclusion disc, or the star's spike length if that is
      // longer.
      const float r = max_num(2.0f * max_num(min_num(stars->radius[i], 1.5f * l), l), spike_len[i]);
      const std::size_t y0 = imgops::to_size_saturating(std::trunc(max_num(stars->y[i] - r, 0.0f)));
      const std::size_t x0 = imgops::to_size_saturating(std::trunc(max_num(stars->x[i] - r, 0.0f)));
      const std::size_t y1 = std::min(h, imgops::to_size_saturating(std::trunc(stars->y[i] + r) + 1.0f));
      const std::size_t x1 = std::min(w, imgops::to_size_saturating(std::trunc(stars->x[i] + r) + 1.0f));
      if (y0 >= y1 || x0 >= x1) continue;
      const float r2 = r * r;
      par::for_each(y0, y1, 1, [&](std::size_t y) {
        const float dy = static_cast<float>(y) - stars->y[i];
        for (std::size_t x = x0; x < x1; ++x) {
          const float dx = static_cast<float>(x) - stars->x[i];
          if (dy * dy + dx * dx <= r2) rb.protect[y * w + x] = 1;
        }
      });
    }
  }
  if (!crowd.empty()) {
    if (rb.protect.empty()) rb.protect.assign(n, 0);
    par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t p) {
      if (crowd[p] > 0.5f) rb.protect[p] = 1;
    });
  }
  prof.line("ridge: weights");

  if (stars)
    for (std::size_t i = 0; i < std::min(stars->y.size(), stars->x.size()); ++i) rb.stars.emplace_back(stars->y[i], stars->x[i]);
  timings.push_back({"post:ridge_bg", output::seconds_since(start)});
  return rb;
}

// Returns the most that may be taken off P at each pixel. P, R and the weights must all have the
// background's width times height. The two noise levels come from medians of absolute deviations,
// so stars and other outliers hardly move them.
Plane ridge_map(const RidgeBackground& rb, std::span<const float> P, std::span<const float> R) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t w = rb.width, h = rb.height, n = w * h;
  const Plane G = imgops::gaussian_blur(P, w, h, 0.7f);
  // Limits the statistics to about two million evenly spaced pixels: 24 million give a stride of
  // 12.
  const std::size_t s = std::max<std::size_t>(1, n / 2000000);
  const std::size_t count = (n + s - 1) / s;
  std::vector<float> hp(count), u(count);
  par::for_each(0, count, std::size_t{1} << 12, [&](std::size_t j) {
    const std::size_t k = j * s, y = k / w, x = k % w;
    hp[j] = P[k] - G[k];
    double sum = 0.0;
    const std::size_t ya = y >= 2 ? y - 2 : 0, yb = std::min(h, y + 3), xa = x >= 2 ? x - 2 : 0, xb = std::min(w, x + 3);
    for (std::size_t yy = ya; yy < yb; ++yy)
      for (std::size_t xx = xa; xx < xb; ++xx) sum += P[yy * w + xx];
    const auto mean = static_cast<float>(sum / static_cast<double>((yb - ya) * (xb - xa)));
    u[j] = P[k] - mean;
  });
  const float m = imgops::median_f32(hp);
  for (float& v : hp) v = std::fabs(v - m);
  // The factor 1.4826 turns a median absolute deviation into a standard deviation for Gaussian
  // noise.
  const float sigma_hp = 1.4826f * imgops::median_f32(hp);
  const float mu = imgops::median_f32(u);
  for (float& v : u) v = std::fabs(v - mu);
  const float sigma_n = imgops::median_f32(u) * 1.4826f * 1.1f;
  // A cap this large has no effect in apply_ridge_cap; it remains where the weight is 0, and
  // everywhere if the noise estimate is NaN.
  Plane C = platform::large_vector<float>(n, 1e9f);
  if (!std::isnan(sigma_hp)) {
    const float lo = -3.0f * sigma_hp, hi = 3.0f * sigma_hp;
    par::for_each(0, n, std::size_t{1} << 15, [&](std::size_t p) {
      if (rb.weights[p] <= 0.0f) return;
      const float e = imgops::clamp_pass_nan(P[p] - G[p], lo, hi);
      // P minus this cap is R + e - 2 sigma_n, so a pixel may drop to the ridge plus its own fine
      // detail, less a noise margin. With P = 0.50, R = 0.40, e = 0.02 and sigma_n = 0.01 the cap
      // is 0.10. Detail beyond 3 sigma_hp counts as height above the ridge and may be removed.
      C[p] = max_num(2.0f * sigma_n + ((P[p] - R[p]) - e), 0.0f);
    });
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  RIDGE_CAP_NANOS.fetch_add(ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
  return C;
}

void apply_ridge_cap(std::span<const float> P, const RidgeBackground& rb, std::span<const float> C, std::span<float> Q) {
  par::for_each(0, Q.size(), std::size_t{1} << 15, [&](std::size_t p) {
    const float d = P[p] - Q[p];
    // Pixels that were not darkened, or whose difference is NaN, stay as they are.
    if (!(d > 0.0f)) return;
    const float m = min_num(d, C[p]);
    // Blends between the full removal at weight 0 and the capped one at weight 1. P = 0.50, Q =
    // 0.30, C = 0.10 and weight 0.5 give d = 0.20, m = 0.10, d2 = 0.15 and a new Q of 0.35.
    const float d2 = d + rb.weights[p] * (m - d);
    Q[p] = P[p] - d2;
  });
}

// Pairs planes by index, so before and after must follow the order of the result planes given to
// ridge_background. A null background leaves after unchanged, and surplus planes in any of the
// lists are ignored.
void cap_planes(const RidgeBackground* rb, std::span<const Plane> before, std::span<Plane> after) {
  if (!rb) return;
  const std::size_t count = std::min({before.size(), after.size(), rb->ridge.size()});
  for (std::size_t i = 0; i < count; ++i) {
    const Plane C = ridge_map(*rb, before[i], rb->ridge[i]);
    apply_ridge_cap(before[i], *rb, C, after[i]);
  }
}

}  // namespace quillan::ridge
