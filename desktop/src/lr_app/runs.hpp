#pragma once
// The pieces of the window's runs that need no App.
#include <expected>
#include <optional>
#include <string>

#include "job.hpp"
#include "lr_tiff.hpp"

namespace brevant::lr_app {

// The device a run asks for: the options' "gpuDevice" text, except "auto" in
// any case (or a missing or non-text value), which asks for none.
std::optional<std::string> device_preference(const Json& options);

// starless + stars, plane by plane, each sum clamped to 0..1. Layers that
// differ in size or planes: "Round Stars layers differ in size".
std::expected<lr_tiff::Planes, std::string> sum_round_layers(const lr_tiff::Planes& starless,
                                                             const lr_tiff::Planes& stars);

}  // namespace brevant::lr_app
