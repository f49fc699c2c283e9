// Fuzz target: the engine's FITS reader (header and pixels, as read and on
// the unit scale) and its header-only reader, on one file.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fits.hpp"
#include "scratch_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz_support::ScratchFile file("input.fits");
    const auto& path = file.write(data, size);
    if (auto image = quillan::fits::read_fits(path)) {
        if (image->planes.size() != 1 && image->planes.size() != 3) __builtin_trap();
        for (const auto& plane : image->planes)
            if (plane.size() != image->width * image->height) __builtin_trap();
        // Read onto the unit scale in one pass (when memory allows a second copy): the same bits as
        // scaling after the read.
        if (auto unit = quillan::fits::read_fits(path, quillan::fits::Scale::unit)) {
            quillan::fits::scale_to_unit(*image);
            for (std::size_t k = 0; k < image->planes.size(); ++k)
                if (unit->planes.size() != image->planes.size() ||
                    std::memcmp(unit->planes[k].data(), image->planes[k].data(),
                                image->planes[k].size() * sizeof(float)) != 0)
                    __builtin_trap();
        }
    }
    (void)quillan::fits::read_fits_header(path);
    return 0;
}
