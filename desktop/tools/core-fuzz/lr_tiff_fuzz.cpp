// The metadata reader of source TIFFs (our own directory walker) and the
// colour profile's name, on any bytes.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "lr_tiff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/brevant-lr-tiff-fuzz-" + std::to_string(::getpid()) + ".tif";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
    const auto meta = brevant::lr_tiff::read_tiff_meta(path);
    (void)meta.icc_profile_name();
    if (size > 0) {
        brevant::lr_tiff::TiffMeta m;
        m.icc_profile = std::vector<std::uint8_t>(data, data + size);
        (void)m.icc_profile_name();
    }
    return 0;
}
