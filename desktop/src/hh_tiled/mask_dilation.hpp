#pragma once
// City-block dilation of byte masks.
#include <cstdint>
#include <span>

namespace hh_tiled {

// out[i] = 1 where some non-zero pixel of `in` lies within city-block distance
// `iterations` (|dx| + |dy|), else 0: the same as `iterations` dilations by
// the four-neighbour cross with the outside off. Radius 0 binarises; a radius
// of at least h + w gives all ones when any pixel is set. `in` and `out` hold
// h × w bytes and must not overlap. A fixed number of passes whatever the
// radius; 16-bit distances below radius 65535, 32-bit above.
void binary_dilation_l1_u8(std::span<const uint8_t> in, std::span<uint8_t> out, uint64_t h, uint64_t w,
                           uint32_t iterations);

}  // namespace hh_tiled
