// Fuzz target: the --target text (decimal coordinates or an object name looked
// up in the built-in catalogue). The first byte picks the search radius.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr double radii[] = {-1, 0, 0.25, 6, 90, 180, 1e300,
                                       std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::infinity()};
    const double radius = radii[data[0] % std::size(radii)];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto hint = sorvenna::parse_target_hint(text, radius);
    if (hint.has_position()) {
        if (!(hint.ra_deg >= 0 && hint.ra_deg < 360 && hint.dec_deg >= -90 && hint.dec_deg <= 90)) __builtin_trap();
    }
    (void)sorvenna::object_key(text);
    return 0;
}
