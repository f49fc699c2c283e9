// The picture decoders behind the cache key and the overlay fitting, and the
// Base64 payload of an overlay data URL.
#include <cstdint>
#include <filesystem>
#include <span>

#include "codecs.hpp"
#include "scratch_file.hpp"
#include "tasks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brevant;
    static fuzz_support::ScratchFile input("input.tif"), overlay("overlay.png");
    const std::span<const std::uint8_t> bytes(data, size);
    (void)tasks::decode_base64(std::string_view(reinterpret_cast<const char*>(data), size));
    // A header may legitimately claim up to 4 GiB of samples, more than one
    // fuzzing run may take: only pictures that claim a small size are decoded.
    const auto claimed = codecs::read_size(input.write(data, size), false);
    if (!claimed || std::uint64_t(claimed->first) * claimed->second > (1u << 20)) return 0;
    if (auto pic = codecs::decode_bytes(bytes)) {
        (void)codecs::to_rgba8(*pic);
        (void)tasks::fit_overlay_bytes_to_target(64, 48, bytes, overlay.path(), nullptr, false);
    }
    (void)codecs::decode_rows(input.path(), {}, [](std::span<const std::uint8_t>) {});
    return 0;
}
