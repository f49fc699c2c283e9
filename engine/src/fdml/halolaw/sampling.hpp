// Sampling around bright stars: the ray fan of one star, the ring profiles of candidate stars in units of
// their core radius, and the roundness of a star's core.
//
// A point at radius r and angle a around (cx, cy) is x = cx + r cos a, y = cy + r sin a (x = column,
// y = row), each product and sum rounded on its own, cos and sin from one sincosf of a. Every reading is
// imgops::bilinear_at, so coordinates outside the frame read the edge pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quillan::fdml::halolaw {

// cos and sin of each angle from one sincosf call each.
struct AngleTable {
  std::vector<float> cos, sin;
};
AngleTable angle_table(std::span<const float> angles);

// The 96 fan angles k * 2 pi / 96 (k = 0 .. 95), in radians.
std::vector<float> fan_angles();

// radii.size() * angles.size() samples, radius-major: element k * angles.size() + i reads the plane at
// radius radii[k] and angle angles[i] around (cx, cy). Radii run in parallel on the engine's pool; the
// bytes do not depend on the thread count.
std::vector<float> sample_ray_grid(std::span<const float> radii, std::span<const float> angles,
                                   std::span<const float> plane, std::size_t width, std::size_t height, float cx,
                                   float cy);

// Walks the first `take` candidates and yields, for each whose core radius is at least 3 px (NaN is not),
// its position in the list and its profile: per multiplier m the lower median over the angles of the
// readings at radius core_radius * m (the multipliers in parallel on the engine's pool; the values do not
// depend on the thread count). A candidate beyond the star lists is a
// programming error that stops the engine.
class StarRingMedians {
public:
  StarRingMedians(std::span<const std::size_t> candidates, std::size_t take, std::span<const float> rows,
                  std::span<const float> cols, std::span<const float> core_radii,
                  std::span<const float> multipliers, std::span<const float> angles, std::span<const float> plane,
                  std::size_t width, std::size_t height);
  // The next (ordinal, profile) pair, or nothing when the walk is over.
  std::optional<std::pair<std::size_t, std::vector<float>>> next();

private:
  std::span<const std::size_t> candidates_;
  std::size_t take_;
  std::span<const float> rows_, cols_, core_;
  std::span<const float> multipliers_;
  AngleTable angles_;
  std::span<const float> plane_;
  std::size_t width_, height_;
  std::size_t at_ = 0;
};

// Minor-to-major axis ratio, in [0, 1], of the patch above half the peak (over the 20 % quantile as base)
// in the 41 x 41 window around (y, x), from its weighted second moments: 1.0 when no pixel rises above the
// half level. The centre is clamped into the frame first, so any position (NaN included) is measured.
// width, height >= 1 and the plane holds width * height values.
double core_axis_ratio(std::span<const float> plane, std::size_t width, std::size_t height, float y, float x);

}  // namespace quillan::fdml::halolaw
