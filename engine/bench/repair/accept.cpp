// The starless-repair acceptance frame and its figures.
//
//   quillan_repair_accept --out DIR [--width W] [--height H] [--threads N]
//
// Renders a colour frame (nebula, field stars, a crowded cluster, 24 saturated stars, stars with dark rims
// in the red plane only and in all planes) with its true star-free sky, and a flawed starless result: 45 % of
// the cluster's stars missed, a third of the faint field stars taken off 1.6 times too bright (pits), dark
// pits under the saturated cores and the rims. Writes DIR/in.fits, starless.fits, stars.json, mask.fits (the
// bright-region mask) and sky.fits, then runs between_floor (star fix, star-fix mode and halo law on, with
// the mask) and rim_fix (full and plain) in-process and prints the share of each flaw that is left and the
// change of clean sky in noise sigmas, one line each.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/global_control.h>

#include "../../tests/support/render.hpp"
#include "fdml/crowd.hpp"
#include "fdml/rimfix.hpp"
#include "fdml/starfix_floor.hpp"
#include "fdml/v10z.hpp"
#include "fits.hpp"
#include "options.hpp"

namespace {

using namespace quillan;
using Plane = std::vector<float>;

// Which flaw a pixel belongs to (0: clean sky far from every star).
enum Zone : std::uint8_t { Clean = 0, Near = 1, Missed = 2, Pit = 3, SatPit = 4, RedRim = 5, GreyRim = 6 };

struct Scene {
  std::size_t w = 4000, h = 3000;
  std::vector<Plane> sky, input, starless;
  std::vector<std::uint8_t> zone;
  fdml::starmap::BrightStars table;
  std::array<float, 3> cluster{};
  std::vector<std::uint8_t> bright;
  float noise = 0.005f, fwhm = 3.5f;
};

void add_star(Scene& s, std::vector<Plane>& light, float cx, float cy, float amp, float col, float reach) {
  const auto x0 = static_cast<std::size_t>(std::max(0.0f, cx - reach));
  const auto x1 = static_cast<std::size_t>(std::min(static_cast<float>(s.w), cx + reach + 1));
  const auto y0 = static_cast<std::size_t>(std::max(0.0f, cy - reach));
  const auto y1 = static_cast<std::size_t>(std::min(static_cast<float>(s.h), cy + reach + 1));
  for (std::size_t y = y0; y < y1; ++y)
    for (std::size_t x = x0; x < x1; ++x) {
      const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
      const float v = amp * render::profile(render::Psf::Moffat, s.fwhm, 3.0f, dx * dx + dy * dy);
      const float c[3] = {0.7f + 0.6f * col, 1.0f, 1.3f - 0.6f * col};
      for (std::size_t k = 0; k < 3; ++k) light[k][y * s.w + x] += c[k] * v;
    }
}

void mark(Scene& s, float cx, float cy, float r, Zone z, bool only_clean) {
  const auto x0 = static_cast<std::size_t>(std::max(0.0f, cx - r)), y0 = static_cast<std::size_t>(std::max(0.0f, cy - r));
  const auto x1 = static_cast<std::size_t>(std::min(static_cast<float>(s.w), cx + r + 1));
  const auto y1 = static_cast<std::size_t>(std::min(static_cast<float>(s.h), cy + r + 1));
  for (std::size_t y = y0; y < y1; ++y)
    for (std::size_t x = x0; x < x1; ++x) {
      const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
      if (dx * dx + dy * dy > r * r) continue;
      std::uint8_t& zz = s.zone[y * s.w + x];
      if (!only_clean || zz == Clean) zz = z;
    }
}

Scene make_scene(std::size_t w, std::size_t h) {
  Scene s;
  s.w = w;
  s.h = h;
  const std::size_t n = w * h;
  render::Options o;
  o.width = w;
  o.height = h;
  o.stars = 0;
  o.colour = true;
  o.nebula = 0.12f;
  o.noise = s.noise;
  o.seed = 77;
  const render::Frame base = render::render(o);
  s.sky = base.planes;
  s.zone.assign(n, Clean);
  std::vector<Plane> light(3, Plane(n, 0.0f));  // stars as they are in the input
  std::vector<Plane> left(3, Plane(n, 0.0f));   // what the flawed starless keeps of them (+) or digs (-)
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);

  // Field stars: a third taken off 1.6 times too bright.
  for (int k = 0; k < static_cast<int>(n / 4000); ++k) {
    const float x = 20 + u(rng) * (fw - 40), y = 20 + u(rng) * (fh - 40);
    const float amp = std::exp(std::log(0.03f) + u(rng) * (std::log(0.3f) - std::log(0.03f)));
    const float col = u(rng);
    add_star(s, light, x, y, amp, col, 6 * s.fwhm);
    if (k % 3 == 0) {
      add_star(s, left, x, y, -0.6f * amp, col, 6 * s.fwhm);
      mark(s, x, y, 1.0f * s.fwhm, Pit, true);
    }
    mark(s, x, y, 4 * s.fwhm, Near, true);
  }
  // The crowded cluster: 45 % of its stars missed by the network.
  s.cluster = {0.7f * fh, 0.25f * fw, 0.08f * std::min(fw, fh)};
  std::normal_distribution<float> spread(0.0f, 0.45f * s.cluster[2]);
  for (int k = 0; k < static_cast<int>(n / 4000); ++k) {
    const float x = s.cluster[1] + spread(rng), y = s.cluster[0] + spread(rng);
    if (std::hypot(x - s.cluster[1], y - s.cluster[0]) > s.cluster[2]) continue;
    const float amp = std::exp(std::log(0.03f) + u(rng) * (std::log(0.2f) - std::log(0.03f)));
    const float col = u(rng);
    add_star(s, light, x, y, amp, col, 5 * s.fwhm);
    if (u(rng) < 0.45f) {
      add_star(s, left, x, y, amp, col, 5 * s.fwhm);
      mark(s, x, y, 1.0f * s.fwhm, Missed, true);
    }
  }
  mark(s, s.cluster[1], s.cluster[0], 1.2f * s.cluster[2], Near, true);
  // Saturated stars with pits under their cores.
  std::vector<std::array<float, 3>> sat;
  for (int k = 0; k < 24; ++k) {
    const float x = 100 + u(rng) * (fw - 200), y = 100 + u(rng) * (fh - 200);
    const float amp = 3.0f + 5.0f * u(rng);
    add_star(s, light, x, y, amp, 0.5f, 40 * s.fwhm);
    float r = 0.0f;
    while (amp * render::profile(render::Psf::Moffat, s.fwhm, 3.0f, (r + 0.05f) * (r + 0.05f)) > 0.85f) r += 0.05f;
    sat.push_back({y, x, r});
    s.table.y.push_back(y);
    s.table.x.push_back(x);
    s.table.radius.push_back(std::max(3.0f * r, 10.0f));
    s.table.scale.push_back(r);
    mark(s, x, y, r + 1.0f, SatPit, false);
    mark(s, x, y, 60 * s.fwhm, Near, true);
  }
  // Stars with dark rims: red only, then grey.
  std::vector<std::array<float, 3>> rims;
  for (int k = 0; k < 40; ++k) {
    const float x = 60 + u(rng) * (fw - 120), y = 60 + u(rng) * (fh - 120);
    const float amp = 0.5f + 0.3f * u(rng);
    add_star(s, light, x, y, amp, 0.5f, 8 * s.fwhm);
    rims.push_back({y, x, static_cast<float>(k % 2)});
    mark(s, x, y, 6 * s.fwhm, Near, true);
  }

  s.input.assign(3, Plane(n));
  s.starless.assign(3, Plane(n));
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      s.input[c][i] = std::min(s.sky[c][i] + light[c][i], 1.0f);
      s.starless[c][i] = s.sky[c][i] + left[c][i];
    }
  for (const auto& [y, x, r] : sat)
    for (std::size_t yy = static_cast<std::size_t>(y - r - 1); yy <= static_cast<std::size_t>(y + r + 1); ++yy)
      for (std::size_t xx = static_cast<std::size_t>(x - r - 1); xx <= static_cast<std::size_t>(x + r + 1); ++xx)
        if (std::hypot(static_cast<float>(xx) - x, static_cast<float>(yy) - y) <= r + 1.0f)
          for (std::size_t c = 0; c < 3; ++c) s.starless[c][yy * w + xx] = 0.35f * s.sky[c][yy * w + xx];
  for (const auto& [y, x, grey] : rims)
    for (std::size_t yy = static_cast<std::size_t>(y - 6); yy <= static_cast<std::size_t>(y + 6); ++yy)
      for (std::size_t xx = static_cast<std::size_t>(x - 6); xx <= static_cast<std::size_t>(x + 6); ++xx) {
        const float d = std::hypot(static_cast<float>(xx) - x, static_cast<float>(yy) - y);
        if (d < 2.5f || d > 5.0f) continue;
        const std::size_t i = yy * w + xx;
        s.zone[i] = grey ? GreyRim : RedRim;
        for (std::size_t c = 0; c < 3; ++c)
          if (grey || c == 0) s.starless[c][i] -= 8.0f * s.noise;
      }

  // The bright-region mask: the nebula well above the sky.
  s.bright.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) s.bright[i] = base.background[i] - o.sky > 6.0f * s.noise ? 1 : 0;
  return s;
}

// The share of the flaw left: sum over the zone's pixels (planes `planes`) of (out - sky) over
// (starless - sky), signed so that 1 means untouched and 0 means the true sky.
double left_share(const Scene& s, const std::vector<Plane>& out, Zone z, std::initializer_list<std::size_t> planes) {
  double before = 0, after = 0;
  for (std::size_t i = 0; i < s.zone.size(); ++i)
    if (s.zone[i] == z)
      for (std::size_t c : planes) {
        before += s.starless[c][i] - s.sky[c][i];
        after += out[c][i] - s.sky[c][i];
      }
  return after / before;
}

double abs_share(const Scene& s, const std::vector<Plane>& out, Zone z) {
  double before = 0, after = 0;
  for (std::size_t i = 0; i < s.zone.size(); ++i)
    if (s.zone[i] == z)
      for (std::size_t c = 0; c < 3; ++c) {
        before += std::fabs(s.starless[c][i] - s.sky[c][i]);
        after += std::fabs(out[c][i] - s.sky[c][i]);
      }
  return after / before;
}

double clean_rms(const Scene& s, const std::vector<Plane>& out) {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.zone.size(); ++i)
    if (s.zone[i] == Clean)
      for (std::size_t c = 0; c < 3; ++c) {
        const double d = out[c][i] - s.starless[c][i];
        sum += d * d;
        ++count;
      }
  return std::sqrt(sum / static_cast<double>(count)) / s.noise;
}

void write_table(const Scene& s, const std::filesystem::path& path) {
  std::ofstream f(path);
  auto list = [&](const std::vector<float>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{}", i ? "," : "", v[i]);
    return out;
  };
  f << fmt::format("{{\"y\":[{}],\"x\":[{}],\"radius\":[{}],\"scale\":[{}],\"spikes\":[],\"clusters\":[[{},{},{}]],"
                   "\"fwhm\":{},\"sigma\":{}}}\n",
                   list(s.table.y), list(s.table.x), list(s.table.radius), list(s.table.scale), s.cluster[0],
                   s.cluster[1], s.cluster[2], s.fwhm, s.noise);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  std::size_t w = 4000, h = 3000, threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--out") dir = v;
    else if (a == "--width") w = std::stoul(v);
    else if (a == "--height") h = std::stoul(v);
    else if (a == "--threads") threads = std::stoul(v);
  }
  if (dir.empty()) {
    std::fputs("usage: quillan_repair_accept --out DIR [--width W] [--height H] [--threads N]\n", stderr);
    return 2;
  }
  std::optional<tbb::global_control> limit;
  if (threads) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
  std::filesystem::create_directories(dir);
  const Scene s = make_scene(w, h);
  std::vector<Plane> mask_plane{Plane(s.bright.begin(), s.bright.end())};
  for (const auto& [name, planes] : {std::pair{"in.fits", &s.input}, {"starless.fits", &s.starless}, {"sky.fits", &s.sky},
                                     {"mask.fits", &mask_plane}})
    if (auto ok = fits::write_fits(dir / name, w, h, *planes, fits::FitsHeader{}); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      return 1;
    }
  write_table(s, dir / "stars.json");

  const std::vector<std::span<const float>> input(s.input.begin(), s.input.end());
  options::STARFIX_MODE = 1;
  options::HALO_LAW_ON = true;
  // The crowding weight as the pre stage makes it.
  const Plane lum = v10z::mean_of_planes(input, w * h, 3.0f);
  crowd::CrowdWeight cw;
  cw.peaks = crowd::star_peak_map(lum, w, h, 5.0f);
  cw.weight = crowd::crowd_weight_map(cw.peaks, w, h, s.fwhm);
  starfix::FloorInputs fi;
  fi.input = input;
  fi.width = w;
  fi.height = h;
  fi.stars = &s.table;
  fi.clusters = std::span(&s.cluster, 1);
  fi.sigma = s.noise;
  fi.fwhm = s.fwhm;
  fi.crowding = &cw;
  fi.bright_mask = &s.bright;
  fi.star_fix = true;
  std::vector<Plane> floor = s.starless;
  auto t0 = std::chrono::steady_clock::now();
  starfix::star_fix_floor(fi, floor);
  const double floor_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("between_floor: %.0f ms; missed cluster light left %.3f (goal <= 0.60), pit depth left %.3f (<= 0.50), "
              "saturated-pit error left %.3f (<= 0.40), clean sky change %.3f sigma RMS (<= 0.25)\n",
              floor_ms, left_share(s, floor, Missed, {0, 1, 2}), left_share(s, floor, Pit, {0, 1, 2}),
              abs_share(s, floor, SatPit), clean_rms(s, floor));

  for (const char* variant : {"1", "8"}) {
    setenv("FDML_RIM_FIX", variant, 1);
    t0 = std::chrono::steady_clock::now();
    const auto r = rimfix::rim_fix(s.starless, input, w, h, s.fwhm);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const std::vector<Plane> out = r ? r->planes : s.starless;
    std::size_t lifted = 0;
    if (r)
      for (std::size_t i = 0; i < w * h; ++i) lifted += r->changed[0][i] || r->changed[1][i] || r->changed[2][i];
    std::printf("rim_fix %s: %.0f ms; red rims left %.3f (goal <= 0.60), grey rims left %.3f (%s), clean sky change "
                "%.3f sigma RMS (<= 0.10), %zu px lifted\n",
                variant[0] == '8' ? "plain" : "full", ms, left_share(s, out, RedRim, {0}),
                left_share(s, out, GreyRim, {0, 1, 2}), variant[0] == '8' ? "goal <= 0.60" : "goal >= 0.90",
                clean_rms(s, out), lifted);
  }
  unsetenv("FDML_RIM_FIX");
  return 0;
}
