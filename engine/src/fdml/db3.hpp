// The driver of a deblur stage whose model names the "db3" pipeline: it reads the stage's conditioning,
// picks the colour-ratio run or one run per plane and the single or two-pass variant, runs the deblur
// passes, reports progress, clamps to the unit range when the model asks, and turns the passes' statistics
// into the stage's timings and notes.
//
// The passes themselves are handed in (`DbPasses`), so the driver runs over any implementation of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fdml/manifest.hpp"
#include "fdml/pipeline.hpp"
#include "fdml/runtime.hpp"
#include "output.hpp"

namespace quillan::dbpipe {

namespace manifest = fdml::manifest;
namespace pipeline = fdml::pipeline;
namespace runtime = fdml::runtime;

using Plane = std::vector<float>;

// What the deblur passes gather over a stage: timing entries (name, seconds), one tiling record per tiled
// network run, and the spike and plateau-pixel counts.
struct PassStats {
  std::vector<std::pair<std::string, double>> timings;
  std::vector<output::TilingStats> tiling;
  std::uint64_t spikes = 0;
  std::uint64_t plateau_px = 0;
};

// The conditioning of one run of the passes.
struct DbParams {
  float d = 1.0f;      // cond "d"
  float n = 0.0f;      // cond "n"
  float grain = 0.0f;  // the stage's grain
  float k = 0.0f;      // the model's two_pass value (0 when unset)
  std::size_t tile = 0, overlap = 0;
};

// The three deblur passes. Each returns its output (three planes, or one) or an error text, and adds to
// the statistics.
struct DbPasses {
  // The colour-ratio run over three planes; `two_pass_set` says whether the model sets two_pass (the pass
  // applies the two-pass rule, k set and n > 0, itself).
  std::function<std::expected<std::vector<Plane>, std::string>(runtime::TileModel&, std::span<const std::span<const float>>,
                                                               std::size_t w, std::size_t h, bool two_pass_set,
                                                               const DbParams&, PassStats&)>
      frame;
  // One pass over one plane, no guide inputs.
  std::function<std::expected<Plane, std::string>(runtime::TileModel&, std::span<const float>, std::size_t w,
                                                  std::size_t h, const DbParams&, PassStats&)>
      single;
  // The two-pass deblur of one plane.
  std::function<std::expected<Plane, std::string>(runtime::TileModel&, std::span<const float>, std::size_t w,
                                                  std::size_t h, const DbParams&, PassStats&)>
      two_pass;
};

// Runs the whole stage. `planes` are the frame's 1 or 3 planes of w x h; tile and overlap were checked by
// the caller. The result holds the output planes, one "db3:NAME" pre timing per statistics entry, the
// tiling records, the total seconds since `run_start`, and the notes "db3: spikes {}, plateau px {}" and,
// for the two-pass variant (two_pass set and n > 0), "db3: two-pass (k {})". A pass error ends the stage
// with that error text; no final progress and no clamp then.
std::expected<pipeline::PipelineResult, std::string>
run_db3(const manifest::ModelEntry& model, const manifest::StageEntry& stage,
        std::span<const std::span<const float>> planes, std::size_t w, std::size_t h,
        runtime::TileModel& tile_model, std::size_t tile, std::size_t overlap,
        const pipeline::TileProgress& progress, pipeline::Clock::time_point run_start, const DbPasses& passes);

// Every finite value below 0 becomes 0 and above 1 becomes 1; infinities and NaN stay (on the pool).
void clamp_unit_finite(std::span<float> plane);

}  // namespace quillan::dbpipe
