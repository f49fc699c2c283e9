// Fuzz target: the hints read from a FITS or XISF file's header (position,
// scale and epoch keywords). The first byte picks the format.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "picture/metadata.hpp"
#include "scratch_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvenna::metadata;
    if (size == 0) return 0;
    static fuzz_support::ScratchFile fits_file("picture.fits");
    static fuzz_support::ScratchFile xisf_file("picture.xisf");
    auto& file = data[0] % 2 ? xisf_file : fits_file;
    const auto hints = file_hints(file.write(data + 1, size - 1), 4000, 3000);
    if (hints.has_scale() && !(std::isfinite(hints.scale_min_aspp) && std::isfinite(hints.scale_max_aspp)))
        __builtin_trap();
    return 0;
}
