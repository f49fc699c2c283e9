#include "lr_app/export_plan.hpp"

#include <cmath>
#include <cstdlib>

namespace brevant::lr_app {

namespace {

// The overlay opacity of an export in percent: overlay-opacity.txt's number,
// else 100.
double overlay_percent(const Job& job) {
    const auto text = job::read_text(job.file("overlay-opacity.txt"));
    if (!text) return 100.0;
    const auto a = text->find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return 100.0;
    const std::string t = text->substr(a, text->find_last_not_of(" \t\r\n") - a + 1);
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    return end == t.c_str() + t.size() && std::isfinite(v) ? v : 100.0;
}

}  // namespace

ExportPlan export_plan(const Job& job, bool include, double round, double noise, bool has_round, bool has_noise,
                       bool has_annotation) {
    ExportPlan p;
    if (round > 0 && has_round && job.has("starless.tif") && job.has("stars.tif"))
        p.round = lr_tiff::RoundStars{job.file("starless.tif"), job.file("stars.tif"), round};
    if (noise > 0 && has_noise && job.has("denoised.tif")) p.noise = lr_tiff::ReduceNoise{job.file("denoised.tif"), noise};
    if (include && has_annotation && job.has("overlay.png"))
        p.overlay = lr_tiff::Overlay{job.file("overlay.png"), overlay_percent(job)};
    const bool r = p.round.has_value(), n = p.noise.has_value(), a = p.overlay.has_value();
    if (r && n && a) p.file_label = "Loomstead", p.tool_label = "Loomstead";
    else if (r && n) p.file_label = "Enhanced", p.tool_label = "Round Stars + Reduce Noise";
    else if (r && a) p.file_label = "Loomstead", p.tool_label = "Round Stars + Annotate Sky";
    else if (r) p.file_label = "Rounded", p.tool_label = "Round Stars";
    else if (n && a) p.file_label = "Loomstead", p.tool_label = "Reduce Noise + Annotate Sky";
    else if (n) p.file_label = "Denoised", p.tool_label = "Reduce Noise";
    else if (a) p.file_label = "Annotated", p.tool_label = "Annotate Sky";
    else p.file_label = "Edited", p.tool_label = "Loomstead";
    p.plate_solved = has_annotation || job.has("sorvenna.json");
    return p;
}

}  // namespace brevant::lr_app
