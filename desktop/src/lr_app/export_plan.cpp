/*
 * Gathers the optional layers of an export and derives its labels from those that qualified. A
 * layer joins only when its strength or switch, its result flag and its files on disk all agree,
 * and the labels follow the filled optionals rather than the arguments.
 */
#include "lr_app/export_plan.hpp"
#include "lr_app/message_keys.hpp"

#include <cmath>
#include <cstdlib>

namespace brevant::lr_app {

ExportPlan export_plan(const Job& job, bool include, double round, double noise, bool has_round, bool has_noise,
                       bool has_annotation) {
    ExportPlan p;
    if (round > 0 && has_round && job.has("starless.tif") && job.has("stars.tif"))
        p.round = lr_tiff::RoundStars{job.file("starless.tif"), job.file("stars.tif"), round};
    if (noise > 0 && has_noise && job.has("denoised.tif")) p.noise = lr_tiff::ReduceNoise{job.file("denoised.tif"), noise};
    if (include && has_annotation && job.has("overlay.png"))
        p.overlay = lr_tiff::Overlay{job.file("overlay.png"), overlay_opacity_number(job).value_or(100.0)};
    // With round 40 and noise 20 but no denoised.tif, n is false and the labels become "Rounded"
    // and "Round Stars".
    const bool r = p.round.has_value(), n = p.noise.has_value(), a = p.overlay.has_value();
    if (r && n && a) p.file_label = "Loomstead", p.tool_label = "Loomstead";
    else if (r && n) p.file_label = "Enhanced", p.tool_label = "Round Stars + Reduce Noise";
    else if (r && a) p.file_label = "Loomstead", p.tool_label = "Round Stars + Annotate Sky";
    else if (r) p.file_label = "Rounded", p.tool_label = "Round Stars";
    else if (n && a) p.file_label = "Loomstead", p.tool_label = "Reduce Noise + Annotate Sky";
    else if (n) p.file_label = "Denoised", p.tool_label = "Reduce Noise";
    else if (a) p.file_label = "Annotated", p.tool_label = "Annotate Sky";
    else p.file_label = "Edited", p.tool_label = "Loomstead";
    // Independent of p.overlay: an annotation counts even when include is false.
    p.plate_solved = has_annotation || job.has("sorvenna.json");
    return p;
}

}  // namespace brevant::lr_app
