// The PSF cleanup post stage: the light of compact stars still present in a star-removal result is
// modelled with the frame's empirical star profile and taken out, never more than a pixel's own excess
// over its smooth background plus three noise sigmas. Also its compact-source detection and the per-star
// 41 x 41 stamp fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fdml/ridge.hpp"
#include "fdml/skymask.hpp"
#include "fdml/starmap/profile.hpp"

namespace quillan::fdml::starmap {

// ---- compact-source detection ------------------------------------------------------------------------

struct PsfDetection {
  std::vector<std::size_t> candidates;  // pixel indices, ascending
  std::vector<float> significance;      // band / local noise
  std::vector<float> band;              // small blur (1.6 k) - large blur (8 k)
};

// The compact sources of a plane at scale k and significance threshold t: local maxima of the
// significance within 2 px that reach t and whose light is concentrated at the small scale. With an active
// sky mask of the frame, both blurs average sky pixels only and only sky pixels are candidates.
PsfDetection detect_candidates(std::span<const float> plane, std::size_t width, std::size_t height, float k,
                               float t);

// ---- per-star stamp fit ------------------------------------------------------------------------------

inline constexpr std::size_t kStampSide = 41;
inline constexpr std::size_t kStampSize = kStampSide * kStampSide;

// The bright points around the candidates, on a grid of cells of side `cell`.
struct BrightNeighbours {
  std::size_t cell = 50, gx = 1, gy = 1;
  std::vector<std::vector<std::size_t>> grid;    // per cell (row-major), bright-point numbers in order
  std::vector<std::pair<float, float>> points;   // (row, col)
  float r_near = 50.0f;
};

// Everything the fits of one pass share; read only.
struct StampFitInputs {
  std::span<const std::span<const float>> planes;
  std::size_t width = 0, height = 0;
  std::span<const float> significance;
  const StarProfile* profile_a = nullptr;
  const StarProfile* profile_b = nullptr;
  float r_fit = 2.5f;
  std::optional<std::span<const std::uint8_t>> nebula;  // bit 0 = bright nebulosity
  bool ridge = false;                                   // the ridge record is present
  std::span<const std::uint8_t> ridge_flags;            // the record's protect plane, maybe empty
  const std::vector<std::vector<float>>* bearings = nullptr;                 // per candidate
  const std::unordered_map<std::size_t, std::size_t>* candidate_of = nullptr;  // pixel -> candidate
  skymask::SkyFlags sky;                                // bit 0 = sky, or none
};

// The directions (radians, atan2(dy, dx)) from a faint candidate (significance below 12) to the bright
// points more than 3 px and at most r_near away in the 3 x 3 cells around it; empty otherwise.
std::vector<float> bright_bearings(std::span<const float> significance, std::size_t width,
                                   const BrightNeighbours& nb, std::size_t pixel);

// The subtraction stamp of the candidate at `pixel`: planes x 1681 values (plane after plane, stamp order),
// all zero when the source is rejected as not star-like.
std::vector<float> fit_star_stamp(const StampFitInputs& in, std::size_t pixel);

// ---- the stage ---------------------------------------------------------------------------------------

// The cleaned planes (same count and sizes), never above the planes on entry. `input_mean` is the mean of
// the group's input planes (only in the star-fix mode with a boot FWHM), `nebula` the bright-nebula plane,
// `ridge` the ridge record when ridge caps are on, `fwhm` the frame's star FWHM (0 when unmeasured).
std::vector<std::vector<float>> psf_cleanup(std::span<const std::vector<float>> planes, std::size_t width,
                                            std::size_t height, std::optional<std::span<const float>> input_mean,
                                            std::optional<std::span<const std::uint8_t>> nebula,
                                            const ridge::RidgeBackground* ridge, float fwhm);

}  // namespace quillan::fdml::starmap
