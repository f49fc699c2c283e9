// Fuzz target: the read-back of the report's background picture: the
// converter's size answer, and the JPEG size probe on the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "output/html.hpp"
#include "starlist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto dims = sorvenna::html::parse_dimensions(text); dims && (dims->first == 0 || dims->second == 0))
        __builtin_trap();
    if (auto frame = sorvenna::jpeg_frame_size_of(std::vector<std::uint8_t>(data, data + size));
        frame && (frame->width == 0 || frame->height == 0 || frame->bytes.size() != size))
        __builtin_trap();
    return 0;
}
