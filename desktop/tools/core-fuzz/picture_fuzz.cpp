// The picture decoders behind the cache key and the overlay fitting, and the
// Base64 payload of an overlay data URL.
#include <cstdint>
#include <span>

#include "codecs.hpp"
#include "fuzz_files.hpp"
#include "tasks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brevant;
    const std::span<const std::uint8_t> bytes(data, size);
    (void)tasks::decode_base64(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto p = fuzz_dir() / "input.tif";
    put(p, data, size);
    // Pictures that claim a large size are decoded only when small: a header
    // may legitimately ask for up to 4 GiB, more than a fuzzing run may take.
    const auto claimed = codecs::read_size(p, false);
    if (!claimed || std::uint64_t(claimed->first) * claimed->second > (1u << 20)) return 0;
    if (auto pic = codecs::decode_bytes(bytes); pic && std::uint64_t(pic->info.width) * pic->info.height < (1u << 20)) {
        (void)codecs::to_rgba8(*pic);
        (void)tasks::fit_overlay_bytes_to_target(64, 48, bytes, fuzz_dir() / "overlay.png", nullptr, false);
    }
    return 0;
}
