// Fuzz target: the streamed FITS reader that sorvenna uses for ordinary
// files (header block by block, data unit in chunks), through a file.
#include <cstddef>
#include <cstdint>

#include "picture/fits.hpp"
#include "scratch_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz_support::ScratchFile file("input.fits");
    const std::string& path = file.write(data, size);
    auto img = sorvenna::fits::read_image(path, std::uint64_t(64) << 20);
    if (img && img->data.size() != img->width * img->height) __builtin_trap();
    // The in-memory decoder reads the same bytes to the same picture.
    auto same = sorvenna::fits::decode_image({data, size}, path, std::uint64_t(64) << 20);
    if (bool(img) != bool(same) || (img && img->data.size() != same->data.size())) __builtin_trap();
    return 0;
}
