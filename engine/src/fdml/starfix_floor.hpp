// The star-fix floor: the post stage "between_floor" that repairs a network's starless planes where star
// removal went wrong: a floor under the result away from known star discs, the crowded-field fit, the
// filling of pits that removed stars leave in crowded and bright regions, the repair of pits under
// saturated cores, and the rebuild of the inside of star clusters. Ridge caps, when a ridge background is
// handed in, keep every repair from cutting into ridges and nebula edges.
//
// Planes are f32, row-major, width x height (index row * width + column). Byte masks are read at bit 0.
// Grain comes from position hashes, so results are the same on every run and at every thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "fdml/crowd.hpp"
#include "fdml/crowd_fit.hpp"
#include "fdml/ridge.hpp"
#include "fdml/starmap/record.hpp"

namespace quillan::starfix {

using Plane = std::vector<float>;
using Bytes = std::vector<std::uint8_t>;

// ---- the stage ---------------------------------------------------------------------------------------

// What the floor reads, by name.
struct FloorInputs {
  std::span<const std::span<const float>> input;  // the frame before the network, 1 or 3 planes
  std::size_t width = 0, height = 0;
  const fdml::starmap::BrightStars* stars = nullptr;   // the star maps' table (y, x, radius, spikes, scale)
  std::span<const std::array<float, 3>> clusters;      // star clusters (y, x, R)
  float sigma = 0.0f;                                  // the frame's noise sigma
  float fwhm = 0.0f;                                   // the frame's FWHM, px
  const crowd::CrowdWeight* crowding = nullptr;        // from the pre stage, else computed here
  const Bytes* bright_mask = nullptr;                  // bright extended signal (bit 0)
  bool star_fix = false;                               // STAR_FIX_ON: the saturated-pit repair
  const ridge::RidgeBackground* ridge = nullptr;       // present when ridge caps are on
};

// Repairs `starless` (one plane per input plane) in place. A noise sigma that is NaN, infinite or negative
// leaves the planes as they came. Reads STARFIX_MODE, HALO_LAW_ON, QUILLAN_FDML_PROFILE and
// QUILLAN_FDML_PIT_SALT on every call.
void star_fix_floor(const FloorInputs& in, std::vector<Plane>& starless);

// The star-disc mask of the floor's first step: 1 within 1.5 radius of every star whose centre is not
// strictly inside a cluster.
Bytes star_disc_mask(const fdml::starmap::BrightStars* stars, std::span<const std::array<float, 3>> clusters,
                     std::size_t width, std::size_t height);
// The spike exclusion zone: each spike drawn from its star outward (trunc(length) points), grown by a
// square of side trunc(6 fwhm) | 1.
Bytes spike_exclusion(const fdml::starmap::BrightStars& stars, std::size_t width, std::size_t height, float fwhm);

// ---- pit filling -------------------------------------------------------------------------------------

// The salt of the pit grain: QUILLAN_FDML_PIT_SALT as decimal digits with an optional "+", 11 otherwise.
std::uint64_t pit_salt();
// The unit-variance grain of the position hash: (h / 2^32 - 0.5) sqrt(12) of the multiply-xorshift hash of
// `h` (already mixed with the position and key).
float hash_grain(std::uint32_t h);
// The pit grain (unit variance) of pixel i of plane k for planes of n pixels: the hash of
// low32(k n + i) * 0x9E3779B1 + low32(salt).
float pit_grain(std::size_t k, std::size_t i, std::size_t n, std::uint64_t salt);

// Fills the pits the network left where it took off significant flux, in crowded and bright regions, with
// the local background plus grain (plane k's pixel i hashes k w h + i with the salt); every change is held
// within 2.5 sigma and below max(starless, H50 + sigma). An unchanged copy without crowding and bright signal.
// `input_low`, when given, holds crowd::local_sky_background(input[k], width, height, 0.2) for each plane k
// of the starless result, as the caller already computed it. `fit_sky`, when it holds a tracker per plane
// (the crowded-field fit's), gives the planes' median backgrounds by one more tracking step; it is emptied.
std::vector<Plane> fill_pits(std::span<const std::span<const float>> input, std::span<const Plane> starless,
                             std::size_t width, std::size_t height, std::span<const float> crowding,
                             const Bytes* bright_mask, std::span<const std::uint8_t> exclusion, float sigma,
                             float fwhm, std::span<const Plane> input_low = {}, crowd::FitSky* fit_sky = nullptr);

// ---- saturated-pit repair ----------------------------------------------------------------------------

// A star's window: distances from its centre and the background annulus over a clipped rectangle.
struct StarWindow {
  std::vector<float> dist;
  Bytes annulus;
  std::size_t row0 = 0, col0 = 0, cols = 0, rows = 0;
};
StarWindow star_annulus_window(float core_radius, float band, bool crowded, float fwhm, float a, float s, float row,
                               float col, std::size_t height, std::size_t width);

// Least-squares (c0, c1, c2) of value ~ c0 u0 + c1 u1 + c2 u2 (Gauss-Jordan with partial pivoting).
std::array<double, 3> solve_plane_normal_equations(std::span<const std::array<double, 3>> rows,
                                                   std::span<const double> values);

struct FitArgs {
  std::span<const Plane> starless;
  std::span<const std::span<const float>> input;
  std::size_t width = 0;
  const StarWindow* window = nullptr;
  float y = 0, x = 0;      // star centre
  float a = 0;             // core radius of the depth test
  float r = 0, band = 0;   // taper
  float fwhm = 0;
  const Bytes* valid = nullptr;
  std::uint64_t* counter = nullptr;  // advanced by 2 by a fit past the depth test
  std::uint64_t seed = 13;
  std::optional<std::pair<float, float>> limits;  // core-depth limits (lower, upper ratio)
};
// The window values of every starless plane when the star left a pit, else none.
std::optional<std::vector<std::vector<float>>> starfix_background_fit(const FitArgs& f);

// Walks the stars in order and rebuilds the pits under their cores from the annulus background.
void repair_saturated_pits(std::span<const std::span<const float>> input, std::vector<Plane>& starless,
                           std::size_t width, std::size_t height, const fdml::starmap::BrightStars& stars, float fwhm,
                           std::span<const float> crowding);

}  // namespace quillan::starfix
