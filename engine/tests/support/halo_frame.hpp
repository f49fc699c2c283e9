// A rendered colour frame for the bright-star removal, with its truth: a nebula over a sky gradient, faint
// stars, bright saturated stars with wide halos (half of them with four diffraction spikes) and bright stars
// just outside three edges. Each bright component is kept apart per plane, with the star table, the
// bright-region mask and the frame's star profile that the stage is handed.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "fdml/starmap/record.hpp"

namespace quillan::render {

struct HaloFrameOptions {
  std::size_t width = 4000, height = 3000;
  std::size_t bright = 36;          // bright saturated stars on a jittered grid
  std::size_t faint_per_mpx = 350;  // faint stars per million pixels
  float noise = 0.002f;
  float fwhm = 3.0f;
  std::uint32_t seed = 7;
};

struct HaloFrame {
  std::size_t width = 0, height = 0;
  float noise = 0, fwhm = 0;
  std::vector<std::vector<float>> planes;  // the frame, clipped at 1
  std::vector<std::vector<float>> halo;    // light of the bright stars' cores and halos, per plane
  std::vector<std::vector<float>> spike;   // light of their spikes
  std::vector<std::vector<float>> edge;    // glow of the stars outside the frame
  std::vector<std::uint8_t> mask;          // bright-region mask (bit 0)
  std::vector<float> profile;              // 41 values of the faint stars' profile
  fdml::starmap::BrightStars table;        // the true table of the bright stars
  std::vector<std::array<float, 3>> outside;  // (x, y, amplitude) of the stars beyond the edges

  // The frame without any bright light (noise included) where the frame is not clipped.
  float base(std::size_t p, std::size_t i) const { return planes[p][i] - halo[p][i] - spike[p][i] - edge[p][i]; }
  float bright_light(std::size_t p, std::size_t i) const { return halo[p][i] + spike[p][i] + edge[p][i]; }
};

namespace halo_detail {

// The wide profile of a bright star: A (1 + (r / 2.5)^2)^-1.5.
inline float wide(float A, float r2) { return A * std::pow(1.0f + r2 / 6.25f, -1.5f); }
// The faint stars' Moffat profile (beta 3) of the given FWHM, unit height.
inline float faint(float fwhm, float r2) {
  const float alpha = fwhm / (2.0f * std::sqrt(std::pow(2.0f, 1.0f / 3.0f) - 1.0f));
  return std::pow(1.0f + r2 / (alpha * alpha), -3.0f);
}

}  // namespace halo_detail

inline HaloFrame render_halo_frame(const HaloFrameOptions& o) {
  using namespace halo_detail;
  const std::size_t W = o.width, H = o.height, n = W * H;
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  HaloFrame f;
  f.width = W;
  f.height = H;
  f.noise = o.noise;
  f.fwhm = o.fwhm;
  const float tint[3] = {1.1f, 1.0f, 0.85f};
  std::vector<float> neb(n);
  for (std::size_t y = 0; y < H; ++y)
    for (std::size_t x = 0; x < W; ++x) neb[y * W + x] = 0.04f * static_cast<float>(x) / static_cast<float>(W);
  for (int k = 0; k < 5; ++k) {
    const float cx = unit(rng) * static_cast<float>(W), cy = unit(rng) * static_cast<float>(H);
    const float s = static_cast<float>(std::min(W, H)) * (0.08f + 0.12f * unit(rng)), a = 0.04f + 0.08f * unit(rng);
    for (std::size_t y = 0; y < H; ++y)
      for (std::size_t x = 0; x < W; ++x) {
        const float dx = (static_cast<float>(x) - cx) / s, dy = (static_cast<float>(y) - cy) / s;
        const float e = -0.5f * (dx * dx + dy * dy);
        if (e > -20.0f) neb[y * W + x] += a * std::exp(e);
      }
  }
  f.planes.assign(3, std::vector<float>(n));
  f.halo.assign(3, std::vector<float>(n, 0.0f));
  f.spike.assign(3, std::vector<float>(n, 0.0f));
  f.edge.assign(3, std::vector<float>(n, 0.0f));
  std::vector<std::vector<float>> faint_light(3, std::vector<float>(n, 0.0f));

  // Faint stars.
  const std::size_t n_faint = o.faint_per_mpx * n / 1000000;
  for (std::size_t k = 0; k < n_faint; ++k) {
    const float sx = 5.0f + unit(rng) * static_cast<float>(W - 10), sy = 5.0f + unit(rng) * static_cast<float>(H - 10);
    const float A = 0.01f * std::exp(unit(rng) * std::log(20.0f));
    const auto x0 = static_cast<std::size_t>(sx) - 5, y0 = static_cast<std::size_t>(sy) - 5;
    for (std::size_t y = y0; y < y0 + 11; ++y)
      for (std::size_t x = x0; x < x0 + 11; ++x) {
        const float dx = static_cast<float>(x) - sx, dy = static_cast<float>(y) - sy;
        const float v = A * faint(o.fwhm, dx * dx + dy * dy);
        for (std::size_t p = 0; p < 3; ++p) faint_light[p][y * W + x] += v;
      }
  }

  // Bright stars on a jittered grid, far enough from the edges and from each other.
  const auto cols = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(o.bright) * static_cast<double>(W) / static_cast<double>(H))));
  const std::size_t rows = (o.bright + cols - 1) / cols;
  const float cw = static_cast<float>(W) / static_cast<float>(cols), ch = static_cast<float>(H) / static_cast<float>(rows);
  auto& t = f.table;
  for (std::size_t k = 0; k < o.bright; ++k) {
    const float sx = cw * (static_cast<float>(k % cols) + 0.35f + 0.3f * unit(rng));
    const float sy = ch * (static_cast<float>(k / cols) + 0.35f + 0.3f * unit(rng));
    const float A = 20.0f * std::exp(unit(rng) * std::log(5.0f));
    const bool spiky = k % 2 == 0;
    const float colour = unit(rng);
    const float c3[3] = {0.8f + 0.4f * colour, 1.0f, 1.2f - 0.4f * colour};
    // Disc radius: where the halo falls to 2 noise; core radius: where the frame clips.
    float radius = 1.0f;
    while (radius < 320.0f && wide(A, radius * radius) > 2.0f * o.noise) radius += 1.0f;
    if (k % 3 == 0) {
      // A bright patch of nebula under the star.
      const float s = 120.0f, a = 0.25f;
      const auto px0 = static_cast<std::size_t>(std::max(0.0f, sx - 4 * s)), px1 = static_cast<std::size_t>(std::min(static_cast<float>(W), sx + 4 * s));
      const auto py0 = static_cast<std::size_t>(std::max(0.0f, sy - 4 * s)), py1 = static_cast<std::size_t>(std::min(static_cast<float>(H), sy + 4 * s));
      for (std::size_t y = py0; y < py1; ++y)
        for (std::size_t x = px0; x < px1; ++x) {
          const float dx = (static_cast<float>(x) - sx - 30.0f) / s, dy = (static_cast<float>(y) - sy + 20.0f) / s;
          neb[y * W + x] += a * std::exp(-0.5f * (dx * dx + dy * dy));
        }
    }
    const std::size_t centre = static_cast<std::size_t>(sy) * W + static_cast<std::size_t>(sx);
    const float room = 1.0f - (0.08f + neb[centre]);
    float rsat = 0.0f;
    while (wide(A, (rsat + 0.1f) * (rsat + 0.1f)) * 0.8f > room) rsat += 0.1f;
    const float L = std::min(6.0f * (std::sqrt(10.0f * A) - 1.0f), 400.0f);
    const float a0 = 0.35f;
    t.y.push_back(sy);
    t.x.push_back(sx);
    t.radius.push_back(radius);
    t.wide.push_back(0);
    t.scale.push_back(std::max(rsat, 1.0f));
    t.spike_radius.push_back(0.0f);
    t.star_class.push_back(0);
    if (spiky)
      for (int j = 0; j < 4; ++j) t.spikes.push_back({k, a0 + 1.5707963f * static_cast<float>(j), L});
    const float reach = std::max(radius, L) + 4.0f;
    const auto x0 = static_cast<std::size_t>(std::max(0.0f, sx - reach)), x1 = static_cast<std::size_t>(std::min(static_cast<float>(W), sx + reach));
    const auto y0 = static_cast<std::size_t>(std::max(0.0f, sy - reach)), y1 = static_cast<std::size_t>(std::min(static_cast<float>(H), sy + reach));
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = x0; x < x1; ++x) {
        const float dx = static_cast<float>(x) - sx, dy = static_cast<float>(y) - sy;
        const float halo = wide(A, dx * dx + dy * dy);
        float sp = 0.0f;
        if (spiky)
          for (int j = 0; j < 4; ++j) {
            const float a = a0 + 1.5707963f * static_cast<float>(j);
            const float along = dx * std::cos(a) + dy * std::sin(a), across = -dx * std::sin(a) + dy * std::cos(a);
            if (along <= 0.0f || along > L) continue;
            const float q = 1.0f + along / 6.0f;
            sp += 0.01f * A * std::exp(-across * across / 1.28f) / (q * q);
          }
        for (std::size_t p = 0; p < 3; ++p) {
          f.halo[p][y * W + x] += c3[p] * halo * (p == 1 ? 1.0f : 0.8f);
          f.spike[p][y * W + x] += c3[p] * sp * (p == 1 ? 1.0f : 0.8f);
        }
      }
  }

  // Stars beyond three edges: top, left and right.
  f.outside = {{0.3f * static_cast<float>(W), -12.0f, 150.0f},
               {-15.0f, 0.6f * static_cast<float>(H), 120.0f},
               {static_cast<float>(W - 1) + 18.0f, 0.3f * static_cast<float>(H), 200.0f}};
  for (const auto& [sx, sy, A] : f.outside)
    for (std::size_t y = 0; y < H; ++y) {
      const float dy = static_cast<float>(y) - sy;
      if (std::fabs(dy) > 400.0f) continue;
      for (std::size_t x = 0; x < W; ++x) {
        const float dx = static_cast<float>(x) - sx;
        if (std::fabs(dx) > 400.0f) continue;
        const float v = wide(A, dx * dx + dy * dy);
        for (std::size_t p = 0; p < 3; ++p) f.edge[p][y * W + x] += v;
      }
    }

  std::normal_distribution<float> gauss(0.0f, o.noise);
  f.mask.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    float lum = 0.0f;
    for (std::size_t p = 0; p < 3; ++p) {
      const float sky = 0.08f + neb[i] * tint[p];
      const float v = sky + faint_light[p][i] + f.halo[p][i] + f.spike[p][i] + f.edge[p][i] + gauss(rng);
      f.planes[p][i] = std::min(v, 1.0f);
      lum += f.halo[p][i] + f.edge[p][i] + neb[i] * tint[p] - 0.04f * static_cast<float>(i % W) / static_cast<float>(W);
    }
    f.mask[i] = lum / 3.0f > 6.0f * o.noise ? 1 : 0;
  }
  for (std::size_t i = 0; i < 41; ++i) {
    const float r = 0.5f * static_cast<float>(i);
    f.profile.push_back(faint(o.fwhm, r * r));
  }
  return f;
}

// The acceptance figures of a repaired frame: in each zone (pixels not clipped where the spike, the edge glow
// or the halo light exceeds 3 noise, in this order) the light left above the frame without bright light and
// the light taken below it, each as a share of the bright light there; and how many pixels away from the
// bright stars (beyond their model radius and spike bands, outside the edge glow) changed at all.
struct ZoneFigures {
  double light = 0, left = 0, below = 0;
  std::size_t pixels = 0;
  double left_share() const { return left / light; }
  double below_share() const { return below / light; }
};

struct HaloFigures {
  ZoneFigures halo, spike, edge;
  std::size_t away = 0, away_changed = 0;
};

// Away from the bright stars: beyond every star's model radius, beyond the bands of its spikes and outside
// the glow of the stars beyond the edges.
inline std::vector<std::uint8_t> away_mask(const HaloFrame& f) {
  const std::size_t W = f.width, H = f.height;
  std::vector<std::uint8_t> away(W * H, 1);
  const auto& t = f.table;
  const float band = 4.0f * std::max(2.0f * f.fwhm, 3.0f) + 2.0f;
  for (std::size_t k = 0; k < t.y.size(); ++k) {
    const float R = std::min(2.5f * t.radius[k], t.radius[k] + 300.0f) + 2.0f;
    for (std::size_t y = 0; y < H; ++y)
      for (std::size_t x = 0; x < W; ++x) {
        const float dx = static_cast<float>(x) - t.x[k], dy = static_cast<float>(y) - t.y[k];
        if (dx * dx + dy * dy <= R * R) away[y * W + x] = 0;
      }
  }
  for (const fdml::starmap::Spike& s : t.spikes) {
    const float c = std::cos(s.angle), sn = std::sin(s.angle);
    for (std::size_t y = 0; y < H; ++y)
      for (std::size_t x = 0; x < W; ++x) {
        const float dx = static_cast<float>(x) - t.x[s.star], dy = static_cast<float>(y) - t.y[s.star];
        const float along = dx * c + dy * sn, across = -dx * sn + dy * c;
        if (along >= -band && along <= s.length + band && std::fabs(across) <= band) away[y * W + x] = 0;
      }
  }
  for (std::size_t i = 0; i < W * H; ++i)
    if (f.edge[1][i] >= 0.05f * f.noise) away[i] = 0;
  return away;
}

inline HaloFigures measure_halo_frame(const HaloFrame& f, const std::vector<std::vector<float>>& out) {
  HaloFigures g;
  const std::size_t n = f.width * f.height;
  const float zone = 3.0f * f.noise;
  const std::vector<std::uint8_t> away = away_mask(f);
  for (std::size_t i = 0; i < n; ++i) {
    if (away[i]) {
      ++g.away;
      bool changed = false;
      for (std::size_t p = 0; p < 3; ++p) changed = changed || out[p][i] != f.planes[p][i];
      g.away_changed += changed;
      continue;
    }
    bool clipped = false;
    float halo = 0, spike = 0, edge = 0;
    for (std::size_t p = 0; p < 3; ++p) {
      clipped = clipped || f.planes[p][i] >= 0.93f;
      halo += f.halo[p][i] / 3.0f;
      spike += f.spike[p][i] / 3.0f;
      edge += f.edge[p][i] / 3.0f;
    }
    if (clipped) continue;
    ZoneFigures* z = spike > zone ? &g.spike : edge > zone ? &g.edge : halo > zone ? &g.halo : nullptr;
    if (!z) continue;
    ++z->pixels;
    for (std::size_t p = 0; p < 3; ++p) {
      const double base = f.base(p, i), light = f.bright_light(p, i), d = out[p][i] - base;
      z->light += light;
      if (d > 0) z->left += d;
      else z->below -= d;
    }
  }
  return g;
}

}  // namespace quillan::render
