// EXIF seeds: the input as a TIFF structure in memory, as a file read through
// its offsets, and behind a JPEG APP1 "Exif" segment.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "scratch_file.hpp"
#include "tasks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brevant;
    static fuzz_support::ScratchFile picture("picture");
    const tasks::ByteReader none = [](std::uint64_t, std::uint64_t, std::vector<std::uint8_t>&) { return false; };
    (void)tasks::extract_tiff_exif_seed(std::span<const std::uint8_t>(data, size), none, 6000, 4000);
    (void)tasks::exif_seed_of_file(picture.write(data, size), 6000, 4000);
    std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE1};
    const std::size_t len = std::min<std::size_t>(size + 8, 0xFFFF);
    jpeg.push_back(std::uint8_t(len >> 8));
    jpeg.push_back(std::uint8_t(len));
    for (char c : {'E', 'x', 'i', 'f', '\0', '\0'}) jpeg.push_back(std::uint8_t(c));
    jpeg.insert(jpeg.end(), data, data + std::min(size, len - 8));
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    (void)tasks::exif_seed_of_file(picture.write(jpeg.data(), jpeg.size()), 6000, 4000);
    return 0;
}
