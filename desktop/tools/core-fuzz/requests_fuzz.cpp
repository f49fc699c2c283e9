// The request files a host hands over (align-request.json, fits-request.json),
// the catalogue manifest, a tool's result as the hand-back words it, and the
// reference's report text as Solve as Reference reads it.
#include <cstdint>
#include <string_view>

#include "main/align_flow.hpp"
#include "main/fits_flow.hpp"
#include "main/handback.hpp"
#include "setup.hpp"
#include "suite_values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto j = suite::values::parse_json<brevant::Json>(text);
    if (!j.is_discarded()) {
        (void)brevant::parse_align_request(j);
        (void)brevant::parse_fits_request(j);
        (void)brevant::setup::parse_manifest(j);
        (void)brevant::handback::closing_message(j);
        (void)brevant::reference_result("", j);
    }
    (void)brevant::reference_result(text, std::nullopt);
    return 0;
}
