// What the steps of one remove_bright call share (private to the module).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fdml/halolaw/sampling.hpp"
#include "fdml/halolaw/stage.hpp"

namespace quillan::fdml::halolaw {

// Truncation toward zero into a signed 64-bit value, saturating at +-2^50 so that sums of a few stay exact;
// NaN gives 0.
inline std::int64_t trunc_i64(float v) {
  constexpr float kLimit = 1125899906842624.0f;
  if (!(v == v)) return 0;
  if (v >= kLimit) return static_cast<std::int64_t>(kLimit);
  if (v <= -kLimit) return -static_cast<std::int64_t>(kLimit);
  return static_cast<std::int64_t>(v);
}

// A star whose law was fitted: later stars inside its disc are only pulled to its levels.
struct HaloDisc {
  float row = 0.0f, col = 0.0f;
  float radius = 0.0f;        // the law's r_in + 2 fwhm
  std::vector<float> levels;  // the law's inner level per plane
};

struct StageContext {
  Planes& out;
  std::size_t width = 0, height = 0;
  float fwhm = 0.0f;
  float noise = 0.0f;  // the stage noise
  const BrightStars& stars;
  std::optional<std::span<const std::uint8_t>> mask;
  std::optional<std::span<const float>> star_profile;
  std::span<const float> mean_in;  // mean of the input planes
  std::span<const float> angles;
  AngleTable trig;
  bool starfix = false;
  bool prepared = false;  // the halo preparation ran
  const UnitProfile* unit = nullptr;
  const CatalogueGate* gate = nullptr;
  std::vector<HaloDisc> discs;
};

// Takes star s out of ctx.out (one star of the candidate list, in list order).
void remove_star_halo(StageContext& ctx, std::size_t s);

}  // namespace quillan::fdml::halolaw
