/*
 * Carries one deblur stage from its manifest entries to a packed result: the conditioning goes
 * into one DbParams, the planes pass through the handed-in functions, and the outputs are clamped
 * if asked and moved into the result. One PassStats is shared by the pass calls, so its numbers
 * build up over the planes. The first error returns at once, so the completion mark is reached
 * only when the passes have succeeded.
 */
#include "fdml/db3.hpp"

#include <cmath>

#include <fmt/format.h>

#include "fdml/parallel.hpp"

namespace quillan::dbpipe {

void clamp_unit_finite(std::span<float> plane) {
  par::for_each(0, plane.size(), std::size_t{1} << 16, [&](std::size_t i) {
    const float v = plane[i];
    // The isfinite test matters for infinities, which would otherwise end up as 0 or 1; NaN fails
    // both comparisons and would pass through anyway.
    if (std::isfinite(v)) plane[i] = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
  });
}

std::expected<pipeline::PipelineResult, std::string>
run_db3(const manifest::ModelEntry& model, const manifest::StageEntry& stage,
        std::span<const std::span<const float>> planes, std::size_t w, std::size_t h,
        runtime::TileModel& tile_model, std::size_t tile, std::size_t overlap,
        const pipeline::TileProgress& progress, pipeline::Clock::time_point run_start, const DbPasses& passes) {
  DbParams p;
  p.tile = tile;
  p.overlap = overlap;
  if (const auto it = stage.cond.find("d"); it != stage.cond.end()) p.d = it->second;
  if (const auto it = stage.cond.find("n"); it != stage.cond.end()) p.n = it->second;
  p.grain = stage.grain.value_or(0.0f);
  p.k = model.two_pass.value_or(0.0f);

  progress(0, 1);
  // Having two_pass set is not enough: with n at 0 the per-plane branch takes the single pass. A
  // set value of 0 still counts as set.
  const bool two_pass = model.two_pass.has_value() && p.n > 0.0f;

  PassStats stats;
  std::vector<Plane> out;
  if (planes.size() == 3 && model.rgb == "ratio") {
    auto r = passes.frame(tile_model, planes, w, h, model.two_pass.has_value(), p, stats);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
  } else {
    for (const std::span<const float> plane : planes) {
      auto r = two_pass ? passes.two_pass(tile_model, plane, w, h, p, stats)
                        : passes.single(tile_model, plane, w, h, p, stats);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
  }

  progress.mark_emitted(pipeline::Clock::now());
  pipeline::report_stage_progress(progress.label(), 1, 1, fmt::format("{} (ours) {}/{} tiles", progress.label(), 1, 1));

  if (model.clamp_unit)
    for (Plane& plane : out) clamp_unit_finite(plane);

  pipeline::PipelineResult result;
  result.planes = std::move(out);
  for (auto& [name, seconds] : stats.timings) result.pre.push_back({fmt::format("db3:{}", name), seconds});
  result.tiling = std::move(stats.tiling);
  result.notes.push_back(fmt::format("db3: spikes {}, plateau px {}", stats.spikes, stats.plateau_px));
  // {fmt} writes a float in its shortest round-trip form, without a point for whole numbers.
  if (two_pass) result.notes.push_back(fmt::format("db3: two-pass (k {})", p.k));
  result.total_seconds = output::seconds_since(run_start);
  return result;
}

}  // namespace quillan::dbpipe
