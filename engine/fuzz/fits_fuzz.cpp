// Fuzz target: the engine's FITS reader (header and pixels) and its
// header-only reader, on one file.
#include <cstddef>
#include <cstdint>

#include "fits.hpp"
#include "scratch_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz_support::ScratchFile file("input.fits");
    const auto& path = file.write(data, size);
    if (auto image = quillan::fits::read_fits(path)) {
        if (image->planes.size() != 1 && image->planes.size() != 3) __builtin_trap();
        for (const auto& plane : image->planes)
            if (plane.size() != image->width * image->height) __builtin_trap();
    }
    (void)quillan::fits::read_fits_header(path);
    return 0;
}
