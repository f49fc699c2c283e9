/*
 * Turns one plane into a sharpened one by running a tile network on a stretched copy beside guide
 * maps measured from the same plane, then correcting the result step by step. The corrections run
 * in a fixed order, each on the output of the one before: protected pixels, clip guard, spike
 * guard, grain floor. The two-pass variant feeds the first result through the same pass again,
 * only on tiles that need it, and blends both by a per-pixel weight where 1 means the first
 * result. Errors come only from the tiled runs and are handed up unchanged.
 */
#include "fdml/deblur.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "fdml/dbpipe.hpp"
#include "fdml/hybrid.hpp"
#include "fdml/imgops.hpp"
#include "fdml/moffat.hpp"
#include "fdml/parallel.hpp"
#include "fdml/starmap/builder.hpp"

namespace quillan::dbpipe {

namespace tiling = fdml::tiling;
using imgops::clamp_pass_nan;
using imgops::max_num;
using imgops::min_num;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kGrain = std::size_t{1} << 14;

// body(i) over every pixel on the pool.
template <class F>
void each(std::size_t n, F&& body) {
  par::for_each(0, n, kGrain, body);
}

// f runs concurrently and in no fixed order, so it may depend only on i and on data that no one
// writes meanwhile.
template <class F>
Plane map_plane(std::size_t n, F&& f) {
  Plane out(n);
  each(n, [&](std::size_t i) { out[i] = f(i); });
  return out;
}

// Each chunk writes only its own flag, so the pool needs no locking; the early return ends just
// that chunk. 100000 samples make 2 chunks, an empty span makes none and gives false, and a NaN
// never counts as above.
bool any_above(std::span<const float> p, float t) {
  constexpr std::size_t chunk = std::size_t{1} << 16;
  const std::size_t chunks = (p.size() + chunk - 1) / chunk;
  std::vector<std::uint8_t> hit(chunks, 0);
  par::for_each(0, chunks, 1, [&](std::size_t c) {
    for (std::size_t i = c * chunk; i < std::min(p.size(), c * chunk + chunk); ++i)
      if (p[i] > t) {
        hit[c] = 1;
        return;
      }
  });
  return std::find(hit.begin(), hit.end(), 1) != hit.end();
}

// Partial counts per chunk are summed serially afterwards, so the total does not depend on
// scheduling.
std::uint64_t count_above(std::span<const float> p, float t) {
  constexpr std::size_t chunk = std::size_t{1} << 16;
  const std::size_t chunks = (p.size() + chunk - 1) / chunk;
  std::vector<std::uint64_t> part(chunks, 0);
  par::for_each(0, chunks, 1, [&](std::size_t c) {
    for (std::size_t i = c * chunk; i < std::min(p.size(), c * chunk + chunk); ++i) part[c] += p[i] > t;
  });
  std::uint64_t s = 0;
  for (auto v : part) s += v;
  return s;
}

float clamp01(float v) { return clamp_pass_nan(v, 0.0f, 1.0f); }

// Filter windows need a centre pixel: 6 becomes 7, 7 stays 7 and 0 becomes 1.
std::size_t odd(std::size_t v) { return v | 1u; }

// The maps a pass builds once and reads in each network run.
struct PassMaps {
  // `fwhm5` holds the FWHM divided by 5, while `fw` is in pixels. `protect` already includes
  // `plateau`, which is kept apart because the clip guard works from the plateaus alone.
  Plane noise, fwhm5, protect, plateau;
  WorkingStretch stretch;
  float fw = 0.0f;
};

// One tiled network run in stretched values, with the inverse stretch bringing the output back to
// the input's scale. `maps` is only read, so the sharpening run and the spike guard's run share
// it.
std::expected<Plane, std::string> net_run(fdml::runtime::TileModel& model, std::span<const float> input,
                                          std::size_t w, std::size_t h, const PassMaps& maps, float d, float n,
                                          std::size_t tile, std::size_t overlap, const TileFilter* filter,
                                          PassStats& stats) {
  const WorkingStretch s = maps.stretch;
  tiling::TileFrame frame;
  frame.width = w;
  frame.height = h;
  using Src = tiling::ChannelSource;
  // The position in this list is the channel the network sees, so entries must not be reordered or
  // dropped; the constant zeros hold their places.
  frame.sources = {Src::of_transformed(input, [s](float x) { return s.forward(x); }),
                   Src::of_constant(d),
                   Src::of_constant(n),
                   Src::of_constant(0.0f),
                   Src::of_plane(maps.noise),
                   Src::of_plane(maps.fwhm5),
                   Src::of_plane(maps.protect),
                   Src::of_constant(0.0f),
                   Src::of_constant(0.0f)};
  frame.tile_hook = [](std::span<float> block, std::size_t a) { moffat_deconvolve(block, a); };
  tiling::TileOutputSpec spec;
  spec.rules = {tiling::PassRule{true, 0}};
  spec.out_channels = 1;
  spec.transform = [s](double y) { return s.inverse(y); };
  Plane out(w * h, 0.0f);
  const tiling::AllTiles all;
  // The cast gives both branches the same type, so the reference binds to `all` or to the filter
  // itself without a copy. `all` has to live until the run ends.
  const tiling::TileSelector& selector = filter ? static_cast<const tiling::TileSelector&>(*filter) : all;
  auto r = tiling::run_tiled(frame, tile, overlap, spec, model, selector, std::span<float>(out),
                             [](std::size_t, std::size_t) {});
  if (!r) return std::unexpected(std::move(r.error()));
  stats.tiling.push_back(*r);
  // Saturated and plateau pixels take the input back, whatever the network made of them.
  each(w * h, [&](std::size_t i) {
    if (maps.protect[i] > 0.5f) out[i] = input[i];
  });
  return out;
}

// The plane minus its separable 1/16, 1/4, 3/8, 1/4, 1/16 smoothing; mirrored edges (clamped when the
// smaller side is under 3 px).
Plane detail_layer(std::span<const float> p, std::size_t w, std::size_t h) {
  // The taps sum to exactly 1, so a flat area leaves a detail of zero.
  constexpr float taps[5] = {1.0f / 16, 1.0f / 4, 3.0f / 8, 1.0f / 4, 1.0f / 16};
  // The kernel reaches 2 px past the edge, and mirroring that far needs 3 px on a side.
  const bool clamp = std::min(w, h) < 3;
  const auto idx = [clamp](std::ptrdiff_t i, std::size_t len) -> std::size_t {
    const auto n = static_cast<std::ptrdiff_t>(len);
    if (clamp) return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(i, 0, n - 1));
    return tiling::reflect(i, len);
  };
  Plane rows(w * h), out(w * h);
  par::for_each(0, h, par::grain_for(5 * w), [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      float s = 0.0f;
      for (int t = 0; t < 5; ++t) s += taps[t] * p[y * w + idx(static_cast<std::ptrdiff_t>(x) + t - 2, w)];
      rows[y * w + x] = s;
    }
  });
  // The column step reads up to two rows above and below, so the row step has to be complete
  // before it starts.
  par::for_each(0, h, par::grain_for(5 * w), [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      float s = 0.0f;
      for (int t = 0; t < 5; ++t) s += taps[t] * rows[idx(static_cast<std::ptrdiff_t>(y) + t - 2, h) * w + x];
      out[y * w + x] = p[y * w + x] - s;
    }
  });
  return out;
}

// Read from the environment at each call; only the exact value "square" selects the square
// windows.
bool square_clip_guard() {
  const char* v = std::getenv("FDML_CLIP_GUARD");
  return v != nullptr && std::strcmp(v, "square") == 0;
}

}  // namespace

Plane plateau_mask(std::span<const float> plane, std::size_t w, std::size_t h, std::uint32_t min_count, float frac) {
  const std::size_t n = w * h;
  const float pk = imgops::plane_max(plane.first(n));
  const Plane mx5 = imgops::max_filter(plane, w, h, 5);
  const float top = frac * pk;
  std::vector<std::uint8_t> flag(n);
  // With a plane maximum of 1 and frac 0.5, a 0.60 pixel beside a 0.61 one is flagged (0.97 x 0.61
  // = 0.592), but beside a 0.70 one it is not (0.679).
  each(n, [&](std::size_t i) { flag[i] = plane[i] >= 0.97f * mx5[i] && plane[i] > top; });
  Plane q(n, 0.0f);
  par::for_each(0, h, par::grain_for(25 * w), [&](std::size_t y) {
    // The window shrinks at the border while min_count stays the same: a corner pixel has just 9
    // candidates instead of 25.
    const std::size_t y0 = y >= 2 ? y - 2 : 0, y1 = std::min(h, y + 3);
    for (std::size_t x = 0; x < w; ++x) {
      if (!flag[y * w + x]) continue;
      const std::size_t x0 = x >= 2 ? x - 2 : 0, x1 = std::min(w, x + 3);
      std::uint32_t c = 0;
      for (std::size_t yy = y0; yy < y1; ++yy)
        for (std::size_t xx = x0; xx < x1; ++xx) c += flag[yy * w + xx];
      if (c >= min_count) q[y * w + x] = 1.0f;
    }
  });
  return imgops::max_filter(q, w, h, 3);
}

// Cell counts round up, so a width of 100 gives 13 columns, the last one partly filled. Each task
// owns one row of cells, which keeps the writes apart.
TileFilter TileFilter::from_plane(std::span<const float> plane, std::size_t w, std::size_t h) {
  TileFilter f;
  f.w_ = w;
  f.h_ = h;
  f.bx_ = (w + 7) / 8;
  f.by_ = (h + 7) / 8;
  f.cells_.assign(f.bx_ * f.by_, 0);
  par::for_each(0, f.by_, 1, [&](std::size_t cy) {
    for (std::size_t y = 8 * cy; y < std::min(h, 8 * cy + 8); ++y)
      for (std::size_t x = 0; x < w; ++x)
        if (plane[y * w + x] > 0.01f) f.cells_[cy * f.bx_ + x / 8] = 1;
  });
  return f;
}

// Tiles may begin at negative coordinates, hence the signed arithmetic before the cut to the
// frame. The first cell rounds down and the end rounds up: x from 12 to 20 covers cells 1 and 2.
bool TileFilter::wants_tile(std::int64_t x0, std::int64_t y0, std::size_t size) const {
  const auto s = static_cast<std::int64_t>(size);
  const std::int64_t r0 = std::max<std::int64_t>(y0, 0), r1 = std::min<std::int64_t>(static_cast<std::int64_t>(h_), y0 + s);
  const std::int64_t c0 = std::max<std::int64_t>(x0, 0), c1 = std::min<std::int64_t>(static_cast<std::int64_t>(w_), x0 + s);
  if (r0 >= r1 || c0 >= c1) return false;
  const auto cy1 = std::min<std::size_t>(by_, static_cast<std::size_t>((r1 + 7) / 8));
  const auto cx1 = std::min<std::size_t>(bx_, static_cast<std::size_t>((c1 + 7) / 8));
  for (auto cy = static_cast<std::size_t>(r0) / 8; cy < cy1; ++cy)
    for (auto cx = static_cast<std::size_t>(c0) / 8; cx < cx1; ++cx)
      if (cells_[cy * bx_ + cx]) return true;
  return false;
}

bool TileFilter::any() const { return std::find(cells_.begin(), cells_.end(), 1) != cells_.end(); }

std::expected<PassOutput, std::string>
deblur_pass(fdml::runtime::TileModel& model, std::span<const float> input, std::size_t w, std::size_t h,
            std::optional<std::pair<float, float>> level_noise, float d, float n, float grain,
            const TileFilter* filter, std::size_t tile, std::size_t overlap, PassStats& stats) {
  const std::size_t np = w * h;
  input = input.first(std::min(input.size(), np));
  auto t0 = Clock::now();
  // L and N set the stretch and the grain floor's threshold. The guide maps are measured from
  // `input` even when the caller supplies these two.
  const auto [L, N] = level_noise ? *level_noise : hybrid::level_and_noise(input, w, h);

  PassMaps maps;
  maps.stretch = WorkingStretch{L, N};
  maps.noise = noise_sigma_map(input, w, h, 1e-12f);
  maps.fwhm5 = fwhm_grid_map(input, w, h, 4).first;
  // The network's width channel is in units of 5 px, so a 5 px star reads 1.0; `fw` below
  // multiplies the median by 5 again.
  each(maps.fwhm5.size(), [&](std::size_t i) { maps.fwhm5[i] /= 5.0f; });
  maps.protect = saturation_map(input);
  maps.plateau = plateau_mask(input, w, h, 6, 0.5f);
  const std::size_t common = std::min(maps.protect.size(), maps.plateau.size());
  each(common, [&](std::size_t i) { maps.protect[i] = max_num(maps.protect[i], maps.plateau[i]); });
  maps.fw = 5.0f * imgops::median_copy(maps.fwhm5);
  const float fw = maps.fw;
  // Counted after the mask's 3 x 3 dilation, so the rims of the cores are included.
  const std::uint64_t plateau_px = count_above(maps.plateau, 0.0f);
  stats.plateau_px += plateau_px;
  stats.timings.emplace_back("maps", output::seconds_since(t0));

  t0 = Clock::now();
  auto net = net_run(model, input, w, h, maps, d, n, tile, overlap, filter, stats);
  if (!net) return std::unexpected(std::move(net.error()));
  Plane out = std::move(*net);
  stats.timings.emplace_back("net", output::seconds_since(t0));

  // Clip guard: near a flat core the network cannot rise above the brightest masked input around it, and
  // the core keeps the input.
  if (plateau_px > 0) {
    // Outer and inner reach in whole pixels: for fw = 3.4, ro is 6 and ri is 3, with square
    // windows of 13 and 7.
    const std::size_t ro = imgops::to_size_saturating(std::floor(2.0f * fw));
    const std::size_t ri = imgops::to_size_saturating(std::floor(fw));
    const std::size_t wo = 2 * ro + 1, wi = 2 * ri + 1;
    const std::size_t m = std::min(input.size(), maps.plateau.size());
    // Zero off the plateaus, so `mf` is the brightest plateau sample in reach and a bright
    // neighbour outside the mask cannot raise the cap.
    const Plane masked = map_plane(m, [&](std::size_t i) { return input[i] * maps.plateau[i]; });
    const Plane mf = imgops::max_filter(masked, w, h, wo);
    if (square_clip_guard()) {
      const Plane outer = imgops::max_filter(maps.plateau, w, h, wo);
      const Plane inner = imgops::max_filter(maps.plateau, w, h, wi);
      // The cap comes first and the inner restore second, so a pixel in both zones ends as the
      // input.
      each(np, [&](std::size_t i) {
        if (outer[i] > 0.0f) out[i] = min_num(out[i], max_num(input[i], mf[i]));
        if (inner[i] > 0.0f) out[i] = input[i];
      });
    } else {
      // Distances give round zones with soft rims. A pixel closer than ro + 1 has its nearest
      // plateau pixel at most ro columns and rows away, so the square window behind `mf` contains
      // it.
      const Plane dist = distance_transform(maps.plateau, w, h);
      const float rof = static_cast<float>(ro), rif = static_cast<float>(ri);
      each(np, [&](std::size_t i) {
        const float dd = dist[i];
        // With ro = 6 the weight is 1 up to a distance of 5.5, 0.5 at 6.25 and 0 from 7. Distance
        // zero is handled apart because with a reach of 0 the ramp would give a core pixel only
        // 0.67.
        const float w_out = dd <= 0.0f ? 1.0f : clamp01((rof + 1.0f - dd) / 1.5f);
        const float w_in = dd <= 0.0f ? 1.0f : clamp01((rif + 1.0f - dd) / 1.5f);
        const float o = out[i], x = input[i];
        const float cap = min_num(o, max_num(x, mf[i]));
        out[i] = w_in * x + (1.0f - w_in) * (w_out * cap + (1.0f - w_out) * o);
      });
    }
  }

  // Spike guard: along diffraction spikes the network's output gives way to a run without sharpening.
  t0 = Clock::now();
  Plane star_map;
  {
    // Measured afresh from `input`, since L and N may be the caller's replacements.
    const auto [L2, N2] = hybrid::level_and_noise(input, w, h);
    const float M = imgops::plane_max(input);
    // The floor of 1e-6 keeps `peak` positive on a flat plane, as it divides every sample below.
    // The stretch then puts the sky level at 0.1 and the plane's maximum at 1.
    const float peak = std::asinh(max_num(M - L2, 1e-6f) / (3.0f * N2));
    const Plane v = map_plane(np, [&](std::size_t i) {
      return clamp_pass_nan(0.9f * std::asinh((input[i] - L2) / (3.0f * N2)) / peak + 0.1f, 0.0f, 1.0f);
    });
    fdml::starmap::StarMaps sm = fdml::starmap::build_star_maps({v, v, v, w, h}, 4000, false, false);
    star_map = std::move(sm.disc_mask);
    Plane mask(np, 0.0f);
    if (sm.bright && !sm.bright->spikes.empty()) {
      const auto& b = *sm.bright;
      for (const auto& s : b.spikes) {
        const float cy = b.y[s.star], cx = b.x[s.star], r = b.radius[s.star];
        const float sa = std::sin(s.angle), ca = std::cos(s.angle);
        // The line starts half a radius from the centre and ends at one and a half spike lengths:
        // radius 20 and length 60 draw steps 10 to 89. Nothing is drawn when the start is not
        // below the end.
        const auto j0 = static_cast<std::int64_t>(0.5f * r), j1 = static_cast<std::int64_t>(1.5f * s.length);
        for (std::int64_t j = j0; j < j1; ++j) {
          const float yy = std::nearbyint(cy + sa * static_cast<float>(j));
          const float xx = std::nearbyint(cx + ca * static_cast<float>(j));
          // The bounds are tested while the values are still floats, because a negative coordinate
          // must not reach the unsigned cast.
          if (yy >= 0.0f && xx >= 0.0f && yy < static_cast<float>(h) && xx < static_cast<float>(w))
            mask[static_cast<std::size_t>(yy) * w + static_cast<std::size_t>(xx)] = 1.0f;
        }
      }
      stats.spikes += b.spikes.size();
    }
    const std::size_t win = std::max<std::size_t>(3, odd(imgops::to_size_saturating(std::floor(4.0f * fw))));
    const float sigma = max_num(0.5f * fw, 1.0f);
    const Plane blurred = imgops::gaussian_blur(imgops::max_filter(mask, w, h, win), w, h, sigma);
    // Doubling makes the weight full wherever the blurred mask reaches 0.5, so only the outer rim
    // of a spike is a mixture.
    const Plane weight = map_plane(np, [&](std::size_t i) { return std::min(1.0f, 2.0f * clamp01(blurred[i])); });
    if (any_above(weight, 0.0f)) {
      const TileFilter spikes = TileFilter::from_plane(weight, w, h);
      // Strength 0 with the same maps and noise value, restricted to tiles where the weight
      // exceeds 0.01.
      auto rerun = net_run(model, input, w, h, maps, 0.0f, n, tile, overlap, &spikes, stats);
      if (!rerun) return std::unexpected(std::move(rerun.error()));
      each(np, [&](std::size_t i) { out[i] = out[i] * (1.0f - weight[i]) + (*rerun)[i] * weight[i]; });
    }
  }
  stats.timings.emplace_back("spike_guard", output::seconds_since(t0));

  // Grain floor: fine input grain goes back into smooth sky.
  if (n > 0.0f && grain > 0.0f) {
    t0 = Clock::now();
    const Plane g_in = detail_layer(input, w, h);
    const Plane g_out = detail_layer(out, w, h);
    const Plane g_blur = imgops::gaussian_blur(g_in, w, h, 1.0f);
    // Both structure tests scale with the N this pass works with, which is the replaced one in a
    // second pass. For N = 0.01 the limits are about 0.027 on the output's detail and 0.013 on the
    // blurred input detail.
    const float tau = 0.8921916f * N;
    const Plane structure = map_plane(np, [&](std::size_t i) {
      return std::fabs(g_out[i]) > 3.0f * tau || std::fabs(g_blur[i]) > 1.5f * tau ? 1.0f : 0.0f;
    });
    // Widens the structure by 2 px on each side, so no grain is added right beside it.
    const Plane dilated = imgops::max_filter(structure, w, h, 5);
    each(np, [&](std::size_t i) {
      if (dilated[i] <= 0.0f) out[i] += grain * g_in[i];
    });
    stats.timings.emplace_back("grain_floor", output::seconds_since(t0));
  }
  return PassOutput{std::move(out), std::move(star_map)};
}

// The minimum removes bright features narrower than r and the maximum restores the wider ones, so
// the difference holds just the narrow ones. The order matters: swapped, it would remove dark
// features.
Plane top_hat(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t r) {
  const Plane open = imgops::max_filter(imgops::min_filter(plane, w, h, r), w, h, r);
  return map_plane(w * h, [&](std::size_t i) { return plane[i] - open[i]; });
}

// `weight` is the first result's share throughout. It is built from stars and signal-to-noise
// before the second pass, so that it can choose the tiles, and is raised afterwards where that
// pass added structure.
std::expected<Plane, std::string>
run_two_pass(fdml::runtime::TileModel& model, std::span<const float> input, std::size_t w, std::size_t h,
             std::size_t tile, float d, float n, float grain, float k, std::size_t overlap, PassStats& stats) {
  const std::size_t np = w * h;
  input = input.first(std::min(input.size(), np));
  auto first = deblur_pass(model, input, w, h, std::nullopt, d, n, grain, nullptr, tile, overlap, stats);
  if (!first) return std::unexpected(std::move(first.error()));
  const Plane& p1 = first->plane;
  const auto [level_in, noise_in] = hybrid::level_and_noise(input, w, h);
  const float level1 = hybrid::level_and_noise(p1, w, h).first;
  auto t0 = Clock::now();

  const float fwhm = fwhm_grid_map(input, w, h, 4).second;
  const float sigma = fwhm / 2.355f;
  // For a FWHM of 3.4 px, t2 is 6, r2 is 7, r3 is 11 and the filter window 55. That window is odd
  // for any input: two even terms plus 17.
  const std::size_t t2 = imgops::to_size_saturating(2.0f * fwhm);
  const std::size_t r2 = odd(t2), r3 = odd(imgops::to_size_saturating(3.0f * fwhm));
  const std::size_t filter_window = 4 * t2 + 2 * r2 + 17;

  const Plane& sm = first->star_map;
  // The star map may be empty, so its size is checked before any sample is read.
  Plane star_mask = map_plane(np, [&](std::size_t i) { return sm.size() == np && sm[i] > 0.05f ? 1.0f : 0.0f; });
  {
    const Plane pl = plateau_mask(input, w, h, 6, 0.5f);
    const Plane x = top_hat(p1, w, h, r3);
    each(np, [&](std::size_t i) {
      star_mask[i] = max_num(star_mask[i], pl[i]);
      if (x[i] > 5.0f * noise_in) star_mask[i] = 1.0f;
    });
  }
  Plane weight = imgops::gaussian_blur(imgops::max_filter(star_mask, w, h, r2), w, h, sigma);
  each(np, [&](std::size_t i) { weight[i] = clamp01(weight[i]); });

  Plane bnn = imgops::block_noise_map(imgops::box5_residual(input, w, h), w, h, 32, false);
  const float m = imgops::median_copy(bnn);
  // Dividing by the median keeps only the relative variation of the noise over the frame: a
  // typical block ends at `noise_in`, and one twice as noisy at double that.
  each(np, [&](std::size_t i) { bnn[i] = noise_in * bnn[i] / m; });
  {
    const Plane q = imgops::gaussian_blur(map_plane(np, [&](std::size_t i) { return p1[i] - level_in; }), w, h, sigma);
    each(np, [&](std::size_t i) {
      const float snr = q[i] / bnn[i];
      // `a` rises from 0 at a ratio of 3 to 1 at 9, and `b` falls from 1 at 50 to 0 at 150. At a
      // ratio of 6 a weight of 0.2 becomes 1 - 0.8 x 0.5 = 0.6.
      const float a = clamp01((snr - 3.0f) / 6.0f), b = clamp01((150.0f - snr) / 100.0f);
      weight[i] = 1.0f - (1.0f - weight[i]) * a * b;
    });
  }
  // A weight of 1 needs nothing from the second pass. The wide maximum adds a margin, because the
  // top-hat comparison and its blur read the second result around each pixel they judge.
  const Plane need = map_plane(np, [&](std::size_t i) { return weight[i] < 1.0f ? 1.0f : 0.0f; });
  const TileFilter filter = TileFilter::from_plane(imgops::max_filter(need, w, h, filter_window), w, h);
  stats.timings.emplace_back("pass2_weight", output::seconds_since(t0));

  t0 = Clock::now();
  // Collected apart so the names can get their prefix. Only timings and tiling records are carried
  // over, so the spike and plateau counts stay those of the first pass.
  PassStats second_stats;
  // The first result goes in with its own level, but its noise is set to k times the original
  // input's.
  auto second = deblur_pass(model, p1, w, h, std::pair{level1, k * noise_in}, d, n, grain, &filter, tile, overlap,
                            second_stats);
  if (!second) return std::unexpected(std::move(second.error()));
  for (auto& [name, seconds] : second_stats.timings) stats.timings.emplace_back("pass2:" + name, seconds);
  for (auto& t : second_stats.tiling) stats.tiling.push_back(t);
  stats.timings.emplace_back("pass2", output::seconds_since(t0));

  t0 = Clock::now();
  const Plane& p2 = second->plane;
  {
    const Plane th2 = top_hat(p2, w, h, r2), th1 = top_hat(p1, w, h, r2);
    const Plane z = map_plane(np, [&](std::size_t i) { return th2[i] - th1[i] > 2.0f * bnn[i] ? 1.0f : 0.0f; });
    const Plane zs = imgops::gaussian_blur(imgops::max_filter(z, w, h, r2), w, h, sigma);
    // The weight can only rise here, so no pixel left out of the tile choice starts to use the
    // second result.
    each(np, [&](std::size_t i) { weight[i] = max_num(weight[i], clamp01(zs[i])); });
  }
  Plane out = map_plane(np, [&](std::size_t i) {
    const float wv = weight[i];
    // At full weight the second result is not read at all, so even a NaN there could not get into
    // the output.
    return wv >= 1.0f ? p1[i] : wv * p1[i] + (1.0f - wv) * p2[i];
  });
  stats.timings.emplace_back("pass2_blend", output::seconds_since(t0));
  return out;
}

// Adapts the shared parameter set to each pass's own argument order. The single pass drops its
// star map, and the frame run passes no grain and hands k on only when two passes are asked for.
DbPasses deblur_passes() {
  DbPasses p;
  p.single = [](fdml::runtime::TileModel& m, std::span<const float> plane, std::size_t w, std::size_t h,
                const DbParams& q, PassStats& s) -> std::expected<Plane, std::string> {
    auto r = deblur_pass(m, plane, w, h, std::nullopt, q.d, q.n, q.grain, nullptr, q.tile, q.overlap, s);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->plane);
  };
  p.two_pass = [](fdml::runtime::TileModel& m, std::span<const float> plane, std::size_t w, std::size_t h,
                  const DbParams& q, PassStats& s) {
    return run_two_pass(m, plane, w, h, q.tile, q.d, q.n, q.grain, q.k, q.overlap, s);
  };
  p.frame = [](fdml::runtime::TileModel& m, std::span<const std::span<const float>> planes, std::size_t w,
               std::size_t h, bool two_pass_set, const DbParams& q, PassStats& s) {
    return deblur_ratio_frame(m, planes, w, h, two_pass_set ? std::optional<float>(q.k) : std::nullopt, q.tile,
                              q.overlap, q.d, q.n, s);
  };
  return p;
}

}  // namespace quillan::dbpipe
