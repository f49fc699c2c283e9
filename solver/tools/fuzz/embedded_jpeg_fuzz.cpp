// Fuzz target: the scan of a camera raw file for its largest embedded JPEG.
// What it returns is a piece of the input from a start marker to an end
// marker.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "picture/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto jpeg = sorvenna::image::largest_embedded_jpeg_in(bytes, 0);
    if (!jpeg) return 0;
    const auto& j = *jpeg;
    if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8 || j[2] != 0xFF || j[j.size() - 2] != 0xFF ||
        j[j.size() - 1] != 0xD9)
        __builtin_trap();
    if (std::search(bytes.begin(), bytes.end(), j.begin(), j.end()) == bytes.end()) __builtin_trap();
    return 0;
}
