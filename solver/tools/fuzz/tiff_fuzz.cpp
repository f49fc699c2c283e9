// Fuzz target: the TIFF decoder on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "picture/tiff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto img = sorvenna::tiff::decode(std::span(data, size), "fuzz");
    if (img && img->luma.size() != img->width * img->height) __builtin_trap();
    return 0;
}
