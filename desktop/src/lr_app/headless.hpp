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

namespace brevant::lr_app {

// The mode argument, else the request's "mode" text, else "round".
std::expected<void, std::string> run_headless(const Job& job, const paths::Release& release,
                                              const std::optional<std::string>& mode, std::ostream& out);

// "[{:5.1f}%] {text}" and a line feed.
std::string progress_line(double percent, std::string_view text);

// The overlay opacity of overlay-opacity.txt: its trimmed text as a number,
// 100 when it is missing or no number.
double overlay_opacity(const Job& job);

// The software name written into the TIFFs: "Loomstead {version} (build {build})".
std::string software_label(const paths::Release& release);

}  // namespace brevant::lr_app
