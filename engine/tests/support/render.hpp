// Rendered test frames with their truth: a nebula-like background (smooth blobs and filaments over a sky
// gradient), stars of a known Moffat or Gaussian profile (some saturated into flat cores, some with
// diffraction spikes), Gaussian noise, optional colour and an optional burnt-in caption.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::render {

using Plane = std::vector<float>;

enum class Psf { Gaussian, Moffat };

struct Box {
  std::size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // [x0, x1) x [y0, y1)
  bool contains(float x, float y, float margin = 0.0f) const {
    return x >= static_cast<float>(x0) - margin && x < static_cast<float>(x1) + margin &&
           y >= static_cast<float>(y0) - margin && y < static_cast<float>(y1) + margin;
  }
};

struct Options {
  std::size_t width = 256, height = 256;
  std::uint32_t seed = 1;
  std::size_t stars = 100;
  Psf psf = Psf::Gaussian;
  float fwhm = 3.0f;
  float moffat_beta = 3.0f;
  float sky = 0.1f;
  float noise = 0.005f;
  float nebula = 0.0f;            // peak height of the nebula over the sky gradient (0: flat sky)
  float gradient = 0.0f;          // rise of the sky from left to right
  float peak_min = 0.02f;         // star amplitudes, log-uniform in [peak_min, peak_max]
  float peak_max = 0.5f;
  float saturated = 0.0f;         // share of stars brightened past the clip level
  float clip = 1.0f;              // every sample is clipped here (saturated cores are flat)
  float spiked = 0.0f;            // share of stars with diffraction spikes
  int spikes = 4;                 // 4 or 6 spikes per spiked star
  float spike_angle = 0.3f;       // angle of the first spike, radians
  std::size_t edge = 6;           // no star centre closer than this to the frame's border
  std::optional<Box> star_free;   // no star centre within 3 FWHM of this box
  bool colour = false;            // three planes with star colours and a tinted nebula
  std::string caption;            // burnt-in text (letters A-Z, digits, blanks)
  std::size_t caption_x = 0, caption_y = 0, caption_scale = 3;
  float caption_level = 0.9f;
};

struct Star {
  float x = 0, y = 0;         // centre (pixel coordinates of pixel centres)
  float amplitude = 0;        // profile height above the background
  float peak_pixel = 0;       // the star's largest pixel above the background, before clipping
  float fwhm = 0;
  float sat_radius = 0;       // radius of the clipped core (0 when none)
  std::vector<float> spike_angles;
};

struct Frame {
  std::size_t width = 0, height = 0;
  std::vector<Plane> planes;           // 1 or 3
  Plane background;                    // star-free, noise-free luminance background
  std::vector<Plane> background_planes;
  std::vector<std::uint8_t> caption;   // 1 on caption pixels
  std::vector<Star> stars;
  float noise = 0;
  Plane luminance() const {
    Plane l(width * height, 0.0f);
    for (const Plane& p : planes)
      for (std::size_t i = 0; i < l.size(); ++i) l[i] += p[i];
    for (float& v : l) v /= static_cast<float>(planes.size());
    return l;
  }
};

// Unit-height radial profile at squared distance r2.
inline float profile(Psf psf, float fwhm, float beta, float r2) {
  if (psf == Psf::Gaussian) {
    const float s = fwhm / 2.35482f;
    return std::exp(-r2 / (2.0f * s * s));
  }
  const float alpha = fwhm / (2.0f * std::sqrt(std::pow(2.0f, 1.0f / beta) - 1.0f));
  return std::pow(1.0f + r2 / (alpha * alpha), -beta);
}

// A 5 x 7 bitmap per glyph, rows top to bottom, bit 4 the leftmost column.
inline const std::uint8_t* glyph(char c) {
  static const std::uint8_t font[][7] = {
      {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // A
      {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},  // B
      {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},  // C
      {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E},  // D
      {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},  // E
      {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},  // F
      {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F},  // G
      {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // H
      {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // I
      {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},  // J
      {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},  // K
      {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},  // L
      {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11},  // M
      {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},  // N
      {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // O
      {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},  // P
      {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D},  // Q
      {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},  // R
      {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},  // S
      {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // T
      {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // U
      {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},  // V
      {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A},  // W
      {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},  // X
      {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04},  // Y
      {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},  // Z
  };
  static const std::uint8_t digits[][7] = {
      {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
      {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
      {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
      {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
      {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
  };
  if (c >= 'A' && c <= 'Z') return font[c - 'A'];
  if (c >= 'a' && c <= 'z') return font[c - 'a'];
  if (c >= '0' && c <= '9') return digits[c - '0'];
  return nullptr;
}

inline Frame render(const Options& o) {
  const std::size_t w = o.width, h = o.height, n = w * h;
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Frame f;
  f.width = w;
  f.height = h;
  f.noise = o.noise;
  const std::size_t np = o.colour ? 3 : 1;
  const float tint[3][3] = {{1.0f, 1.0f, 1.0f}, {1.15f, 0.95f, 0.8f}, {0.75f, 1.0f, 1.25f}};

  // Background: the gradient plus smooth blobs and thin filaments.
  Plane bg(n);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      bg[y * w + x] = o.sky + o.gradient * static_cast<float>(x) / static_cast<float>(std::max<std::size_t>(w - 1, 1));
  if (o.nebula > 0.0f) {
    const float size = static_cast<float>(std::min(w, h));
    for (int k = 0; k < 6; ++k) {
      const float cx = unit(rng) * static_cast<float>(w), cy = unit(rng) * static_cast<float>(h);
      const float sx = size * (0.08f + 0.15f * unit(rng)), sy = size * (0.08f + 0.15f * unit(rng));
      const float a = o.nebula * (0.3f + 0.7f * unit(rng));
      for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
          const float dx = (static_cast<float>(x) - cx) / sx, dy = (static_cast<float>(y) - cy) / sy;
          bg[y * w + x] += a * std::exp(-0.5f * (dx * dx + dy * dy));
        }
    }
    for (int k = 0; k < 3; ++k) {
      const float cx = unit(rng) * static_cast<float>(w), cy = unit(rng) * static_cast<float>(h);
      const float ang = unit(rng) * 3.14159f, ca = std::cos(ang), sa = std::sin(ang);
      const float len = size * 0.3f, thick = 2.0f + 4.0f * unit(rng), a = 0.4f * o.nebula;
      for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
          const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
          const float along = dx * ca + dy * sa, across = -dx * sa + dy * ca;
          bg[y * w + x] += a * std::exp(-0.5f * (along * along / (len * len) + across * across / (thick * thick)));
        }
    }
  }
  f.background = bg;
  for (std::size_t p = 0; p < np; ++p) {
    Plane b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = o.sky + (bg[i] - o.sky) * tint[p][(p + 1) % 3];
    f.background_planes.push_back(std::move(b));
  }
  if (np == 3) {
    Plane l(n, 0.0f);
    for (const Plane& b : f.background_planes)
      for (std::size_t i = 0; i < n; ++i) l[i] += b[i];
    for (float& v : l) v /= 3.0f;
    f.background = std::move(l);
  }

  // Stars.
  std::vector<Plane> light(np, Plane(n, 0.0f));
  const float lo = std::log(o.peak_min), hi = std::log(o.peak_max);
  const float margin = static_cast<float>(o.edge);
  for (std::size_t k = 0; k < o.stars; ++k) {
    Star s;
    do {
      s.x = margin + unit(rng) * (static_cast<float>(w) - 1.0f - 2.0f * margin);
      s.y = margin + unit(rng) * (static_cast<float>(h) - 1.0f - 2.0f * margin);
    } while (o.star_free && o.star_free->contains(s.x, s.y, 3.0f * o.fwhm));
    s.amplitude = std::exp(lo + (hi - lo) * unit(rng));
    if (unit(rng) < o.saturated) s.amplitude = o.clip * (2.0f + 6.0f * unit(rng));
    s.fwhm = o.fwhm;
    const bool spiky = unit(rng) < o.spiked;
    const float col = unit(rng);
    if (spiky)
      for (int j = 0; j < o.spikes; ++j) s.spike_angles.push_back(o.spike_angle + 6.2831853f * static_cast<float>(j) / static_cast<float>(o.spikes));
    // Profile support: down to 1e-4 of the amplitude (Moffat wings reach further), at least 4 FWHM.
    float reach = 4.0f * o.fwhm;
    while (reach < 60.0f * o.fwhm && s.amplitude * profile(o.psf, o.fwhm, o.moffat_beta, reach * reach) > 1e-4f * o.noise) reach *= 1.25f;
    const float spike_len = spiky ? 12.0f * o.fwhm * std::sqrt(s.amplitude / o.clip + 1.0f) : 0.0f;
    reach = std::max(reach, spike_len);
    const auto x0 = static_cast<std::size_t>(std::max(0.0f, std::floor(s.x - reach)));
    const auto x1 = static_cast<std::size_t>(std::min(static_cast<float>(w), std::ceil(s.x + reach + 1)));
    const auto y0 = static_cast<std::size_t>(std::max(0.0f, std::floor(s.y - reach)));
    const auto y1 = static_cast<std::size_t>(std::min(static_cast<float>(h), std::ceil(s.y + reach + 1)));
    float peak = 0.0f;
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = x0; x < x1; ++x) {
        const float dx = static_cast<float>(x) - s.x, dy = static_cast<float>(y) - s.y;
        const float r2 = dx * dx + dy * dy;
        float v = s.amplitude * profile(o.psf, o.fwhm, o.moffat_beta, r2);
        for (const float a : s.spike_angles) {
          const float along = dx * std::cos(a) + dy * std::sin(a), across = -dx * std::sin(a) + dy * std::cos(a);
          if (along <= 0.0f || along > spike_len) continue;
          v += 0.08f * s.amplitude * (1.0f - along / spike_len) * std::exp(-across * across / 1.2f) /
               (1.0f + along / o.fwhm);
        }
        peak = std::max(peak, v);
        for (std::size_t p = 0; p < np; ++p) {
          const float c = np == 1 ? 1.0f : (p == 0 ? 0.7f + 0.6f * col : p == 1 ? 1.0f : 1.3f - 0.6f * col);
          light[p][y * w + x] += c * v;
        }
      }
    s.peak_pixel = peak;
    // Radius where the profile crosses the clip above the background.
    const float room = o.clip - bg[static_cast<std::size_t>(s.y) * w + static_cast<std::size_t>(s.x)];
    if (s.amplitude > room && room > 0.0f) {
      float r = 0.0f;
      while (s.amplitude * profile(o.psf, o.fwhm, o.moffat_beta, (r + 0.05f) * (r + 0.05f)) > room) r += 0.05f;
      s.sat_radius = r;
    }
    f.stars.push_back(std::move(s));
  }

  // Caption mask.
  f.caption.assign(n, 0);
  if (!o.caption.empty()) {
    std::size_t cx = o.caption_x;
    for (const char c : o.caption) {
      const std::uint8_t* g = glyph(c);
      if (g)
        for (std::size_t r = 0; r < 7; ++r)
          for (std::size_t q = 0; q < 5; ++q)
            if (g[r] & (0x10 >> q))
              for (std::size_t a = 0; a < o.caption_scale; ++a)
                for (std::size_t b = 0; b < o.caption_scale; ++b) {
                  const std::size_t x = cx + q * o.caption_scale + b, y = o.caption_y + r * o.caption_scale + a;
                  if (x < w && y < h) f.caption[y * w + x] = 1;
                }
      cx += 6 * o.caption_scale;
    }
  }

  std::normal_distribution<float> gauss(0.0f, o.noise);
  for (std::size_t p = 0; p < np; ++p) {
    Plane out(n);
    for (std::size_t i = 0; i < n; ++i) {
      float v = f.background_planes[p][i] + light[p][i] + gauss(rng);
      if (f.caption[i]) v = o.caption_level;
      out[i] = std::min(v, o.clip);
    }
    f.planes.push_back(std::move(out));
  }
  return f;
}

}  // namespace quillan::render
