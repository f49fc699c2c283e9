// What the installers read from outside: a catalogue manifest and an update
// manifest or store answer (as JSON), an Info.plist's bundle identifier, and a
// panel script's build marker.
#include <cstdint>
#include <string_view>

#include "setup.hpp"
#include "updater.hpp"
#include "suite_values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto j = suite::values::parse_json<brevant::Json>(text);
    if (!j.is_discarded()) {
        (void)brevant::setup::parse_manifest(j);
        (void)brevant::updater::parse_manifest_json(j, {"1.2.0", "41"}, 1'000'000);
        (void)brevant::updater::reusable(j, {"1.2.0", "41"}, 1'000'000);
    }
    (void)brevant::setup::bundle_identifier(text);
    (void)brevant::setup::panel_build_in(text);
    return 0;
}
