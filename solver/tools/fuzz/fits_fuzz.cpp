// Fuzz target: the FITS reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "picture/fits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto img = sorvenna::fits::decode_image(std::span(data, size), "fuzz");
    if (img && img->data.size() != img->width * img->height) __builtin_trap();
    return 0;
}
