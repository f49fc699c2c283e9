// The bright-star removal pre stage "remove_bright": before the network runs, it takes the wide halos of
// bright stars, their diffraction spikes and the glow of stars just outside the frame out of copies of the
// frame's planes, and returns the repaired planes.
//
// Planes are row-major f32, width * height values each, values normally in [0, 1]. Star positions are in
// pixels (x = column, y = row; pixel centres at integers). The stage reads the run switches STARFIX_MODE,
// HALO_LAW_ON and SPIKE_FIT_ON and the catalogue slot (fdml::catalog_positions_copy); its two report lines
// go through outcome::report_stage_message. It reports no errors on image content: a star that cannot be
// measured is left as it is. Star lists shorter than a star number it reads, a `scale` list that is neither
// empty nor complete, and spikes of stars that do not exist are programming errors that stop the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fdml/starmap/record.hpp"

namespace quillan::fdml::halolaw {

using Planes = std::vector<std::vector<float>>;
using starmap::BrightStars;

// The repaired planes, one per input plane. `bright_region_mask` (bit 0: bright extended signal) and
// `star_profile` (41 values, the frame's star profile at radius 0, 0.5 .. 20 px) are optional. After the
// stage every pixel lies in [0, 1] (NaN stays NaN) and is not above its input, except under the fill mask of
// the stars' `spike_radius` discs, where it is only clamped. With no stars the copies come back unchanged.
Planes remove_bright(std::span<const std::span<const float>> planes, std::size_t width, std::size_t height,
                     float fwhm, const BrightStars& stars, std::optional<std::span<const std::uint8_t>> bright_region_mask,
                     std::optional<std::span<const float>> star_profile);

// ---- steps of the stage (exposed for tests) -----------------------------------------------------------

// The star numbers 0 .. n - 1 sorted by radius descending in IEEE total order (a positive NaN first), ties
// by star number; then the crowding filter and the caps (200 / 3500 with a mask / 100000).
std::vector<std::size_t> candidate_list(const BrightStars& stars, bool mask_present);
// Sorts star numbers like candidate_list does.
void sort_by_radius(std::vector<std::size_t>& list, std::span<const float> radius);

// The fill mask of the stars' spike_radius discs, or nothing when spike_radius is not complete or holds no
// positive entry.
std::optional<std::vector<std::uint8_t>> fill_mask(const BrightStars& stars, std::size_t width, std::size_t height);

// One glow source found beyond a frame edge.
struct EdgeSource {
  std::size_t edge = 0;      // 0 top, 1 bottom, 2 left, 3 right
  std::size_t position = 0;  // along the edge, px
  float offset = 0.0f;       // chosen distance of the centre outside the frame, px
  std::size_t depth = 0;     // how far the bump reaches into the frame, px
};
// Finds bumps of glow along the four edges of the mean plane M, takes each one's radial profile (from the
// input planes) off the output planes, and reports "FD-ML halo-law edge-cut: {} sources". Frames below 7 px
// in either direction are not searched (0 sources, still reported).
std::vector<EdgeSource> cut_edge_sources(std::span<const std::span<const float>> input, Planes& output,
                                         std::size_t width, std::size_t height, std::span<const float> M,
                                         float sigma, const BrightStars& stars);

// The frame's unit halo profile: 301 values at 0, 0.1 .. 30 core radii, normalised between the star's
// background and its level at 1.5 core radii, with the base and top levels of the sources.
struct UnitProfile {
  std::vector<float> values;
  float base_level = 0.0f;
  float top_level = 0.0f;
};
// From the first 80 candidates with a core radius (`scale`) of at least 3 px; nothing with fewer than 3.
std::optional<UnitProfile> build_unit_profile(std::span<const std::size_t> candidates, std::span<const float> plane,
                                              std::size_t width, std::size_t height, const BrightStars& stars,
                                              std::span<const float> angles);

struct CatalogueGate {
  std::optional<std::vector<std::uint8_t>> flags;  // per star: a catalogue star within 1.5 FWHM
  std::vector<std::uint8_t> gated;                 // per star: 1 for a gated addition (empty when none)
  std::vector<std::size_t> large;                  // stars with scale >= 6 (NaN counts), in star order
};
// Reads the catalogue slot once, flags the stars, reports "FD-ML halo-law catalogue gate: ..." when the
// slot holds a list, and (with a mask) appends the flagged small saturated stars on bright signal to the
// candidate list. Non-finite catalogue entries are left out.
CatalogueGate catalogue_gate(const BrightStars& stars, float fwhm,
                             std::optional<std::span<const std::uint8_t>> bright_region_mask,
                             std::vector<std::size_t>& candidates, std::size_t width, std::size_t height);

// Caps the core band of one spike ray at the median of its side columns, row by row. `fine` selects the
// half-pixel band (mask present and the seeded star-fix mode), `seeded` the minimum rule for pixels named
// twice (else the last edit wins). w is the band scale, px.
void cap_spikes_in_band(Planes& planes, std::size_t width, std::size_t height, float y0, float x0, float angle,
                        float length, float w, bool fine, bool seeded);

}  // namespace quillan::fdml::halolaw
