/*
 * Supplies the texts shown about a job's picture, each with a fallback when the request or
 * input.tif gives none, and rebuilds preview.jpg from input.tif blended with the tool results
 * passed in. It keeps no state: each call reads the job folder or the request afresh.
 */
#include <algorithm>

#include <fmt/format.h>

#include "codecs.hpp"
#include "lr_app/open.hpp"
#include "text.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;

std::string input_dims_str(const fs::path& job_dir) {
    const auto size = codecs::read_size(job_dir / "input.tif", false);
    if (!size) return "Unknown dimensions";
    return fmt::format("{} × {}", size->first, size->second);
}

std::string photo_name(const Json& request) {
    const auto it = request.is_object() ? request.find("source_path") : request.end();
    if (!request.is_object() || it == request.end() || !it->is_string()) return "Lightroom Image";
    const std::string name = fs::path(it->get<std::string>()).filename().string();
    if (name.empty() || text::utf8_lossy(name) != name) return "Lightroom Image";
    return name;
}

std::string input_color_space(const fs::path& job_dir) {
    const fs::path input = job_dir / "input.tif";
    if (!job::is_file(input)) return "";
    const auto meta = lr_tiff::read_tiff_meta(input);
    return meta.icc_profile ? meta.icc_profile_name() : "";
}

std::expected<void, std::string> refresh_annotate_bg_jpeg(const fs::path& job_dir,
                                                          const std::optional<lr_tiff::RoundStars>& round,
                                                          const std::optional<lr_tiff::ReduceNoise>& noise) {
    const fs::path input = job_dir / "input.tif";
    if (!job::is_file(input)) return std::unexpected(std::string("Missing input.tif"));
    std::uint32_t long_side = 10000;
    // The size is taken before the write below replaces this same file. A 2400 × 1600 preview
    // gives 2400, so the new one keeps that long side.
    if (const auto size = codecs::read_size(job_dir / "preview.jpg", false))
        long_side = std::max(size->first, size->second);
    long_side = std::max<std::uint32_t>(long_side, 1);
    auto blended = lr_tiff::blend_loomstead_planes(input, round, noise);
    // Returning here leaves the preview.jpg already in the folder untouched.
    if (!blended) return std::unexpected(blended.error());
    return lr_tiff::write_preview_jpg_with_profile(blended->planes, long_side, blended->meta.icc_profile_name(),
                                                   job_dir / "preview.jpg");
}

}  // namespace brevant::lr_app
