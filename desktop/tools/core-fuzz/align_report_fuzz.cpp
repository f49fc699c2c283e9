// The aligner's readers of a solver report and of a result object, on any
// text: the model with both conversions, the star lists, the registration's
// pairings and the mesh a result describes.
#include <cstdint>
#include <string_view>

#include "align.hpp"
#include "suite_values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace align = brevant::align;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto m = align::parse_model(text)) {
        for (const double x : {0.0, 17.5, 1000.0, -3.0})
            if (const auto sky = m->pix_to_sky_warped({x, x * 0.7})) (void)m->sky_to_pix_warped(*sky);
    }
    (void)align::picture_size(text);
    const auto seen = align::seen_stars(text, 1.5);
    const auto predicted = align::predicted_stars(text);
    (void)align::measured_stars(text);
    (void)align::named_objects(text, "DSO=");
    (void)align::pairs(seen, predicted);
    (void)align::sure_pairs(text, text);
    (void)align::footprint(text, text);
    if (const auto j = suite::values::parse_json<brevant::Json>(text); !j.is_discarded()) (void)align::mesh_of(j);
    return 0;
}
