// What the Lightroom mode reads from the plug-in's files: lr-request.json and
// batch files as JSON, the solver's result for its picture size, and the
// primary header cards of a FITS file.
#include <cstdint>
#include <string_view>

#include "lr_app/fits.hpp"
#include "lr_app/handback.hpp"
#include "lr_app/platesolve.hpp"
#include "lr_app/startup.hpp"
#include "suite_values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brevant;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)lr_app::fits_scale_hint(lr_app::parse_primary_header(bytes));
    const Json v = suite::values::parse_json<Json>(bytes);
    if (v.is_discarded()) return 0;
    (void)lr_app::batch_request(v);
    (void)lr_app::fits_settings(v, v, false);
    (void)lr_app::fits_settings(v, v, true);
    (void)lr_app::solution_fits(v, std::pair(6000u, 4000u));
    (void)lr_app::lr_apply_ok("", std::nullopt, v);
    (void)lr_app::request_output_path("/nonexistent-job", v, "Edited");
    return 0;
}
