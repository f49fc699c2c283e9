// Fuzz target: star-list text (the --star-list file) through the parser and
// the crowded-patch filter, over a frame as large as the list's own extent.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "starlist.hpp"
#include "common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!sorvenna::text::is_utf8(text)) return 0;  // the loader refuses such a file
    const auto stars = sorvenna::parse_star_list(text).stars;
    double w = 1, h = 1;
    for (const auto& s : stars) {
        if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.flux)) __builtin_trap();
        w = std::max(w, std::min(s.x, 1e9));
        h = std::max(h, std::min(s.y, 1e9));
    }
    const auto kept = sorvenna::drop_crowded_patches(stars, std::uint64_t(w) + 1, std::uint64_t(h) + 1);
    if (kept.size() > stars.size()) __builtin_trap();
    return 0;
}
