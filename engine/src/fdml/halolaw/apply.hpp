// The row passes that take a star out of a plane, and the final clamps of the bright-star stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "fdml/halolaw/law.hpp"

namespace quillan::fdml::halolaw {

// The rectangle and model of one star in one plane.
struct HaloModel {
  std::size_t y_start = 0, y_end = 0;  // rows y_start .. y_end - 1, inside the frame
  std::size_t x_start = 0, x_end = 0;  // columns x_start .. x_end - 1, inside the frame
  float cx = 0.0f, cy = 0.0f;          // star centre column and row, px
  std::int64_t n_max = 0;              // largest radius of the core profile (>= 0)
  std::span<const float> core;         // core profile per integer radius 0 .. n_max
  float floor = 0.0f;                  // no pixel is taken below this unless it already was
  const HaloLaw* law = nullptr;        // the star's law, or nothing
  std::size_t plane_index = 0;         // this plane's entry in the law's per-plane lists
  float width_px = 0.0f;               // the frame's FWHM, px
};

// Subtracts the core profile from every pixel of the rectangle, never below the floor; with a law, fills the
// core zone from the angular model and blends the model out to r_ext. Rows run in parallel; the bytes do
// not depend on the thread count. A core shorter than n_max + 1, or a law without this plane, stops the
// engine.
void subtract_halo_model(std::span<float> plane, std::size_t width, const HaloModel& model);

// a[i] = clamp(min(a[i], b[i]), 0, 1) for i below the shorter length (NaN-aware minimum, NaN passes the clamp).
void min_clamp01_into(std::span<float> a, std::span<const float> b);
// As min_clamp01_into, but where bit 0 of mask[i] is set only the clamp applies; i below the shortest length.
void min_clamp01_into_unmasked(std::span<float> a, std::span<const float> b, std::span<const std::uint8_t> mask);

}  // namespace quillan::fdml::halolaw
