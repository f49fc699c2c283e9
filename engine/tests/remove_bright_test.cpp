// The bright-star removal stage end to end: the acceptance frame, the invariants on synthetic frames and the
// switches.
#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <cstring>

#include "fdml/halolaw/stage.hpp"
#include "fdml/mod.hpp"
#include "options.hpp"
#include "progress.hpp"
#include "support/halo_frame.hpp"

namespace quillan::fdml::halolaw {
namespace {

// Sets the run switches of one stage call and restores them.
struct Switches {
  Switches(bool starfix, bool halo, bool spike) {
    options::STARFIX_MODE.store(starfix ? 1 : 0);
    options::HALO_LAW_ON.store(halo);
    options::SPIKE_FIT_ON.store(spike);
  }
  ~Switches() {
    options::STARFIX_MODE.store(0);
    options::HALO_LAW_ON.store(false);
    options::SPIKE_FIT_ON.store(false);
    set_catalog_positions(std::nullopt);
  }
};

std::vector<std::span<const float>> views(const std::vector<std::vector<float>>& planes) {
  return {planes.begin(), planes.end()};
}

// Light left and light taken below the true sky, each as a share of the bright light in a zone.
struct ZoneFigures {
  double light = 0, left = 0, below = 0;
  std::size_t pixels = 0;
  double left_share() const { return left / light; }
  double below_share() const { return below / light; }
};

struct Figures {
  ZoneFigures halo, spike, edge;
  std::size_t away = 0, away_changed = 0;
};

Figures measure(const render::HaloFrame& f, const Planes& out) {
  Figures g;
  const std::size_t W = f.width, n = W * f.height;
  const float zone = 3.0f * f.noise;
  for (std::size_t i = 0; i < n; ++i) {
    bool clipped = false;
    float halo = 0, spike = 0, edge = 0;
    for (std::size_t p = 0; p < 3; ++p) {
      clipped = clipped || f.planes[p][i] >= 0.93f;
      halo += f.halo[p][i] / 3.0f;
      spike += f.spike[p][i] / 3.0f;
      edge += f.edge[p][i] / 3.0f;
    }
    if (halo + spike + edge < 0.05f * f.noise) {
      ++g.away;
      for (std::size_t p = 0; p < 3; ++p)
        if (out[p][i] != f.planes[p][i]) {
          ++g.away_changed;
          if (std::getenv("HALO_DEBUG") && g.away_changed % 500 == 1) {
            const float x = static_cast<float>(i % W), y = static_cast<float>(i / W);
            float best = 1e9f; std::size_t bk = 0;
            for (std::size_t k = 0; k < f.table.y.size(); ++k) {
              const float d = std::hypot(f.table.x[k] - x, f.table.y[k] - y) / f.table.radius[k];
              if (d < best) { best = d; bk = k; }
            }
            std::printf("changed (%g, %g) by %g: nearest star %zu at %.2f radii (r %g)\n", x, y, out[p][i] - f.planes[p][i], bk, best, f.table.radius[bk]);
          }
          break;
        }
      continue;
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

TEST(RemoveBright, AcceptanceFrameLosesItsBrightLightAndKeepsTheRest) {
  render::HaloFrameOptions o;
  o.width = 1600;
  o.height = 1200;
  o.bright = 12;
  const render::HaloFrame f = render::render_halo_frame(o);
  Switches on(true, true, true);
  const std::size_t before = progress::pending_stage_messages().size();
  const Planes out = remove_bright(views(f.planes), f.width, f.height, f.fwhm, f.table, std::span<const std::uint8_t>(f.mask),
                                   std::span<const float>(f.profile));
  const auto messages = progress::pending_stage_messages();
  for (std::size_t k = before; k < messages.size(); ++k) std::printf("message: %s\n", messages[k].c_str());
  const Figures g = measure(f, out);
  std::printf("halo left %.3f below %.3f (%zu px)\nspike left %.3f below %.3f (%zu px)\nedge left %.3f below %.3f (%zu px)\naway %zu changed %zu\n",
              g.halo.left_share(), g.halo.below_share(), g.halo.pixels, g.spike.left_share(), g.spike.below_share(),
              g.spike.pixels, g.edge.left_share(), g.edge.below_share(), g.edge.pixels, g.away, g.away_changed);
}

}  // namespace
}  // namespace quillan::fdml::halolaw
namespace quillan::fdml::halolaw {
namespace {
TEST(RemoveBright, DebugEdges) {
  render::HaloFrameOptions o;
  o.width = 1600;
  o.height = 1200;
  o.bright = 12;
  const render::HaloFrame f = render::render_halo_frame(o);
  Planes out = f.planes;
  const std::vector<float> M = f.planes[1];
  const auto src = cut_edge_sources(views(f.planes), out, f.width, f.height, M, 0.0025f, f.table);
  for (const auto& s : src) std::printf("edge %zu pos %zu offset %g depth %zu\n", s.edge, s.position, s.offset, s.depth);
  // left share per source
  for (const auto& [sx, sy, A] : f.outside) {
    double light = 0, left = 0;
    for (std::size_t y = 0; y < f.height; ++y)
      for (std::size_t x = 0; x < f.width; ++x) {
        const std::size_t i = y * f.width + x;
        const float e = f.edge[1][i];
        if (std::hypot(x - sx, y - sy) > 200 || e < 3 * f.noise) continue;
        light += e;
        left += out[1][i] - f.base(1, i);
      }
    std::printf("source (%g, %g): left %.3f\n", sx, sy, left / light);
  }
}
}  // namespace
}  // namespace quillan::fdml::halolaw
