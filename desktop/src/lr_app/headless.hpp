#pragma once
// Headless runs: the Lightroom plug-in's request of a job folder answered
// without a window (Round Stars, Reduce Noise, Annotate Sky, plate solve and
// metadata only, FITS import, metadata batch). Each ends with apply.json and
// one "HEADLESS_OK ..." line on `out`; a failure is returned to the start-up,
// which hands it back.
#include <expected>
#include <optional>
#include <ostream>
#include <string>

#include "job.hpp"
#include "paths.hpp"
#include "stars.hpp"

namespace brevant::lr_app {

// The mode argument, else the request's "mode" text, else "round".
std::expected<void, std::string> run_headless(const Job& job, const paths::Release& release,
                                              const std::optional<std::string>& mode, std::ostream& out,
                                              const std::optional<Json>& request = std::nullopt);

// The options of a Round Stars request (its "options", else the request
// itself): the star-removal parameters at full blend and the blend strength
// of the rounded picture, clamped to 0..1.
struct RoundOptions {
    stars::RemoveParams params;
    double strength = 1.0;
};
RoundOptions round_options(const Json& request);
// The blend strength of a Reduce Noise request, clamped to 0..1.
double noise_strength(const Json& request);

// "[{:5.1f}%] {text}" and a line feed.
std::string progress_line(double percent, std::string_view text);

// The overlay opacity of overlay-opacity.txt: its trimmed text as a number,
// 100 when it is missing or no number.
double overlay_opacity(const Job& job);

// The software name written into the TIFFs: "Loomstead {version} (build {build})".
std::string software_label(const paths::Release& release);

}  // namespace brevant::lr_app
