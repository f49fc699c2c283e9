/*
 * Renders a numbered series of landscape frames and collects one JSON record for each in a string.
 * Every pass asks for a scene, renders it, writes the picture with its grid and then adds the
 * record. The string reaches truth.json only after the last frame, so a run that stops early
 * leaves its finished frames without a new list.
 */
#include "landscapes.hpp"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "frame_io.hpp"
#include "synth_scenes.hpp"

namespace synth {

namespace {

namespace sky = sorvenna::testing;

}  // namespace

bool is_landscape_kind(const std::string& kind) {
    return kind == "arch-panorama" || kind == "arch-fisheye" || kind == "fisheye-landscape";
}

int render_landscape_set(const LandscapeSetOptions& set) {
    std::error_code ec;
    // With an error code this call does not throw, and a folder that already exists is no error.
    std::filesystem::create_directories(set.out_dir, ec);
    if (ec) {
        fmt::print(stderr, "synth-frame: cannot create {}: {}\n", set.out_dir, ec.message());
        return 1;
    }
    sky::LandscapeRequest request;
    // Any kind other than the two arch names falls through to FisheyeLandscape, so callers check
    // with is_landscape_kind first.
    request.set = set.kind == "arch-panorama"  ? sky::LandscapeSet::ArchPanorama
                  : set.kind == "arch-fisheye" ? sky::LandscapeSet::ArchFisheye
                                               : sky::LandscapeSet::FisheyeLandscape;
    request.seed = set.seed;
    // 0 stands for a size that was not given.
    request.width = set.width.value_or(0);
    request.height = set.height.value_or(0);
    request.milky_way = set.milky_way;
    request.lit = set.lit;
    std::string truth = "[\n";
    for (std::size_t n = 0; n < std::size_t(set.count); ++n) {
        // Only n changes between requests; the seed stays the same for the whole set.
        request.n = n;
        const sky::LandscapeScene ls = sky::landscape_scene(request);
        const sky::Scene& s = ls.scene;
        const sky::Frame f = sky::render(s);
        const auto files = write_grid_frame(set.out_dir, n, set.format, f, s.saturation);
        // write_grid_frame has already reported the failure.
        if (!files) return 1;
        const std::string& file = files->file;
        const std::string& grid_file = files->grid_file;
        const std::size_t inside = files->stars_inside;
        const sky::Landscape& L = s.camera.landscape;
        // ls.truth goes in raw right after the law, so it must bring its own leading comma. With a
        // count of 3, records 0 and 1 end in a comma and record 2 does not, which keeps the array
        // valid JSON.
        truth += fmt::format(
            " {{\"file\": {}, \"grid\": {}, \"width\": {}, \"height\": {}, \"set\": {}, \"law\": {}{}, "
            "\"milky_way\": {:.3f}, \"ground\": {}, \"speckles\": {}, \"mag_limit\": {:.2f}, \"stars_inside\": {}}}{}\n",
            json_string(file), json_string(grid_file), s.width, s.height, json_string(set.kind), json_string(ls.law),
            ls.truth, L.milky_way, L.ground == sky::Ground::Lit ? "\"lit\"" : "\"dark\"", L.speckles, s.mag_limit,
            inside, n + 1 < std::size_t(set.count) ? "," : "");
        fmt::print("{}: {} {} {}x{}, {} stars in frame, {} sky samples\n", file, set.kind, ls.law, s.width, s.height,
                   inside, f.grid.size());
    }
    truth += "]\n";
    if (!write_text((std::filesystem::path(set.out_dir) / "truth.json").string(), truth)) {
        fmt::print(stderr, "synth-frame: cannot write truth.json\n");
        return 1;
    }
    return 0;
}

}  // namespace synth
