// The deblur passes of the "db3" road: the plateau mask of flat clipped star cores, the first pass (guide
// maps, network run with the Moffat tile hook, clip guard, spike guard, grain floor), the two-pass
// variant, and the two frame strategies (one pass per plane, or one pass on the inverse-variance luminance
// of a colour frame carried into each plane by a colour gain).
//
// Planes are row-major f32, w x h. Every per-pixel step runs on the engine's pool over independent
// indices, so results are the same for any number of threads. Nothing outlives a call except what the
// passes add to the caller's `PassStats`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fdml/db3.hpp"
#include "fdml/runtime.hpp"
#include "fdml/tiling.hpp"

namespace quillan::dbpipe {

// 1.0 on and around flat clipped cores: pixels at least 0.97 of their 5 x 5 maximum and above frac times
// the plane's maximum, with at least min_count such pixels in their 5 x 5 window (cut to the frame, the
// pixel counted), dilated by a 3 x 3 maximum; 0.0 elsewhere.
Plane plateau_mask(std::span<const float> plane, std::size_t w, std::size_t h, std::uint32_t min_count, float frac);

// Tiles of a restricted network run: those touching an 8 x 8 cell that holds a sample above 0.01.
class TileFilter final : public fdml::tiling::TileSelector {
public:
  static TileFilter from_plane(std::span<const float> plane, std::size_t w, std::size_t h);
  // True when the tile's box, cut to the frame, touches a set cell; false for an empty box.
  bool wants_tile(std::int64_t x0, std::int64_t y0, std::size_t size) const override;
  // Whether any cell is set.
  bool any() const;

private:
  std::vector<std::uint8_t> cells_;
  std::size_t w_ = 0, h_ = 0, bx_ = 0, by_ = 0;
};

// The first pass's output and the star map of its spike guard (empty when the star maps gave none).
struct PassOutput {
  Plane plane;
  Plane star_map;
};

// One deblur pass over `input`. `level_noise` replaces the input's own level_and_noise when given; d is
// the strength (0 keeps the star width, 1 the sharpest target), n the model's noise value, grain the amount
// of fine input grain put back into smooth sky (only with n > 0). `filter` restricts the first network
// run (all tiles when null). Adds "maps", "net", "spike_guard" and, when it runs, "grain_floor" timings,
// one tiling record per network run, the spike records and the plateau pixels. The error is the tiled
// run's message.
std::expected<PassOutput, std::string>
deblur_pass(fdml::runtime::TileModel& model, std::span<const float> input, std::size_t w, std::size_t h,
            std::optional<std::pair<float, float>> level_noise, float d, float n, float grain,
            const TileFilter* filter, std::size_t tile, std::size_t overlap, PassStats& stats);

// plane - opening(plane) with a square window of odd side r (white top-hat).
Plane top_hat(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t r);

// The two-pass deblur: a first pass, a second pass over its output at k times the input's noise on the
// tiles that need it, and a per-pixel blend that keeps the first result near stars, in faint sky, on very
// bright structure and where the second pass made new small bright structure. Adds the first pass's
// timings, then "pass2_weight", the second pass's as "pass2:NAME", "pass2" and "pass2_blend".
std::expected<Plane, std::string>
run_two_pass(fdml::runtime::TileModel& model, std::span<const float> input, std::size_t w, std::size_t h,
             std::size_t tile, float d, float n, float grain, float k, std::size_t overlap, PassStats& stats);

// The luminance weights of a colour frame from its planes' noises: w_k = (1 / noise_k^2) / sum, and the
// bound of the colour gain, spread = 4 sqrt(max w / min w) + 3. An error when a weight is not finite.
struct LumaWeights {
  std::array<float, 3> w{};
  float spread = 0.0f;
};
std::expected<LumaWeights, std::string> luma_weights(const std::array<float, 3>& noise);

// The colour "ratio" strategy: one pass (or the two-pass variant, when k is set and n > 0) on the
// inverse-variance luminance with grain 0, carried into each of the three planes by a per-pixel colour
// gain, with chroma smoothing (n > 0), highlight and clipped-core guards and a core ratio blend. Adds
// "rgb1_luma" and one "rgb1_plane" per plane. Refuses planes shorter than w x h and noise estimates that
// make the weights non-finite.
std::expected<std::vector<Plane>, std::string>
deblur_ratio_frame(fdml::runtime::TileModel& model, std::span<const std::span<const float>> planes, std::size_t w,
                   std::size_t h, std::optional<float> two_pass, std::size_t tile, std::size_t overlap, float d,
                   float n, PassStats& stats);

// The real passes for run_db3.
DbPasses deblur_passes();

}  // namespace quillan::dbpipe
