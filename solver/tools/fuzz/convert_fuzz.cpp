// Fuzz target: sorvenna-convert's decoders (JPEG, PNG, TIFF through libtiff,
// camera raw through LibRaw) and its header-only size probe, on arbitrary
// bytes. The first byte says whether the name carries a raw extension; a
// small memory room keeps every accepted picture within the fuzzer's limits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool raw_named = data[0] & 1;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    try {
        (void)sorvenna_convert::probe_size(bytes, raw_named);
    } catch (const sorvenna_convert::Failure&) {
    }
    try {
        const auto pic = sorvenna_convert::decode(bytes, raw_named, {0, std::uint64_t(64) << 20});
        const std::size_t sample = pic.bits / 8;
        if (pic.data.size() != std::size_t(pic.width) * pic.height * pic.channels * sample) __builtin_trap();
    } catch (const sorvenna_convert::Failure&) {
    }
    return 0;
}
