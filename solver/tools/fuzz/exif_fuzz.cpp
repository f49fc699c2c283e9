// Fuzz target: the camera metadata readers. The first byte picks the path:
// an in-memory EXIF block, a picture file (JPEG APP1 scan or a TIFF file's
// structure read through positioned reads), exiftool's output line, or the
// JPEG frame-size probe.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "picture/metadata.hpp"
#include "scratch_file.hpp"
#include "starlist.hpp"

namespace {

void check(const sorvenna::solver::SolveHints& h) {
    if (h.has_scale() && !(std::isfinite(h.scale_min_aspp) && std::isfinite(h.scale_max_aspp))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvenna::metadata;
    if (size == 0) return 0;
    const std::span<const std::uint8_t> body(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            if (auto info = read_exif(body, empty_reader())) check(hints_from_exif(*info, 6000, 4000));
            break;
        case 1: {
            static fuzz_support::ScratchFile file("picture");
            if (auto info = own_exif(file.write(body.data(), body.size()))) check(hints_from_exif(*info, 5184, 3456));
            break;
        }
        case 2:
            check(hints_from_exiftool_output(
                std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), 4000, 3000));
            break;
        case 3:
            (void)sorvenna::jpeg_frame_size_of(std::vector<std::uint8_t>(body.begin(), body.end()));
            break;
    }
    return 0;
}
