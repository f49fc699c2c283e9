#pragma once
// What an export of the Lightroom window composes and how it is labelled.
#include <optional>
#include <string>

#include "job.hpp"
#include "lr_tiff.hpp"

namespace brevant::lr_app {

struct ExportPlan {
    std::optional<lr_tiff::RoundStars> round;  // strength > 0, a result, both layers on disk
    std::optional<lr_tiff::ReduceNoise> noise;  // strength > 0, a result, denoised.tif on disk
    std::optional<lr_tiff::Overlay> overlay;    // included, an annotation, overlay.png on disk
    std::string file_label;                     // of the output name ("Rounded", "Edited", ...)
    std::string tool_label;                     // in the metadata and apply.json
    bool plate_solved = false;                  // an annotation, or the job holds sorvenna.json
};

// The inputs present and their labels. The overlay's opacity is
// overlay-opacity.txt's number (percent), else 100.
ExportPlan export_plan(const Job& job, bool include, double round, double noise, bool has_round, bool has_noise,
                       bool has_annotation);

}  // namespace brevant::lr_app
