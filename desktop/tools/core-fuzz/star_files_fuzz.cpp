// The files of the star runs: the raw float planes the script writes back,
// its FITS fallback, the sky mask, its log's progress lines and the request.
#include <cstdint>
#include <span>
#include <string_view>

#include "hh_tiled/raw_f32.hpp"
#include "stars.hpp"
#include "suite_values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)hh_tiled::parse_raw_f32_planes(data, size, "fuzz.f32");
    (void)brevant::stars::parse_fits(bytes, "fuzz.fits");
    (void)brevant::stars::parse_pgm(bytes);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)brevant::stars::progress_lines(text);
    const auto j = suite::values::parse_json<brevant::Json>(text);
    if (!j.is_discarded()) (void)brevant::stars::parse_star_request(j);
    return 0;
}
