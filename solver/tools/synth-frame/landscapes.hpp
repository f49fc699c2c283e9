#pragma once
// The landscape sets of synth-frame: Milky Way landscapes under random
// observers' skies.
//
// The sets' frames are the support library's ready-made landscapes
// (synth_scenes.hpp): arch-panorama, arch-fisheye and fisheye-landscape.
#include <cstdint>
#include <optional>
#include <string>

namespace synth {

struct LandscapeSetOptions {
    std::string out_dir;
    std::string kind;  // arch-panorama, arch-fisheye or fisheye-landscape
    int count = 20;
    std::uint64_t seed = 1;
    std::optional<std::size_t> width, height;
    std::string format = "fits";
    bool milky_way = true;
    bool lit = false;
};

bool is_landscape_kind(const std::string& kind);

// Renders the set into out_dir with truth.json and a .grid.csv per frame;
// 0 on success, else 1 after a line on standard error.
int render_landscape_set(const LandscapeSetOptions& set);

}  // namespace synth
