// FITS header seeds.
#include <cstdint>
#include <span>

#include "tasks.hpp"

// Parses the input in place, straight from memory, and drops the seed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)brevant::tasks::fits_header_seed(std::span<const std::uint8_t>(data, size));
    return 0;
}
