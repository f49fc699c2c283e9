#pragma once
// The helpers of opening a picture in the Lightroom window that need no App.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "job.hpp"
#include "lr_tiff.hpp"

namespace brevant::lr_app {

// "{width} × {height}" of the job's input.tif from its header alone;
// "Unknown dimensions" when it cannot be read.
std::string input_dims_str(const std::filesystem::path& job_dir);

// The file name of the request's "source_path" when it is a text whose file
// name is valid UTF-8; "Lightroom Image" otherwise.
std::string photo_name(const Json& request);

// The name of input.tif's colour profile; empty without one (or without
// input.tif).
std::string input_color_space(const std::filesystem::path& job_dir);

// Rebuilds the annotation editor's background preview.jpg from input.tif and
// the results in force, at the long side of the preview.jpg already there
// (10000 px without one), so that label positions stay valid. Errors:
// "Missing input.tif" and the blend's own text.
std::expected<void, std::string> refresh_annotate_bg_jpeg(const std::filesystem::path& job_dir,
                                                          const std::optional<lr_tiff::RoundStars>& round,
                                                          const std::optional<lr_tiff::ReduceNoise>& noise);

}  // namespace brevant::lr_app
