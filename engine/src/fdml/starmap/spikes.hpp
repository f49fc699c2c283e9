// The tests the per-star disc measurement runs around a saturated star: diffraction spikes along circles
// (spike directions, ring periodicity, spike extent) and the shape of the core (elongated, fragmented,
// compact, evenly lit). All sample the luminance bilinearly with coordinates clamped into the frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillan::fdml::starmap {

struct AngleTable {
  std::vector<double> cos, sin;  // 720 half-degree steps
};
const AngleTable& angle_table_720();

// Whether the rings between r0 and r1 carry spikes in opposite pairs, strongly or crossing.
bool has_spike_cross(std::span<const float> L, std::size_t W, std::size_t H, float y, float x, float r0, float r1);
// The power of harmonics 0 .. 69 of the ring of radius r (0 below harmonic 4).
std::array<double, 70> ring_power_spectrum(std::span<const float> L, std::size_t W, std::size_t H, float cy,
                                           float cx, float r, const AngleTable& tables);
// How strongly one angular frequency dominates the rings between r_in and r_out.
float ring_periodicity_score(std::span<const float> L, std::size_t W, std::size_t H, float y, float x, float r_in,
                             float r_out);
// How far out the dominant spike frequency stays visible; 0 when there is none.
float spike_extent(std::span<const float> L, std::size_t W, std::size_t H, float y, float x, float s, float F);

bool elongated_single(std::span<const float> L, std::size_t W, std::size_t H, float y, float x, float r50, float F,
                      float A, float E_last);
bool core_fragmented(std::span<const std::uint8_t> satmask2, std::size_t W, std::size_t H, float y, float x, float s);
bool core_compact(std::span<const float> L, std::span<const std::uint8_t> satmask2, std::size_t W, std::size_t H,
                  float y, float x, float s, float F, float E_last, std::span<const float> angles);
bool ring_is_even(std::span<const float> L, std::size_t W, std::size_t H, float y, float x, float s,
                  std::span<const float> P, std::span<const float> angles);

}  // namespace quillan::fdml::starmap
