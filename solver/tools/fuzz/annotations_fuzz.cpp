// Fuzz target: the annotation catalogue file (annotations.csv beside the
// executable), then a name lookup against the parsed catalogue.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/annotations.hpp"
#include "target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!sorvenna::annotations::is_utf8(text)) return 0;  // the loader passes such a file over
    const auto entries = sorvenna::annotations::parse_annotations(text);
    for (const auto& e : entries) {
        // Entries point into the text they came from.
        if (!e.name.empty() && (e.name.data() < text.data() || e.name.data() + e.name.size() > text.data() + size))
            __builtin_trap();
    }
    if (!entries.empty()) {
        (void)sorvenna::parse_target_hint(entries.front().name, 6, entries);
        (void)sorvenna::parse_target_hint(entries.back().name, 6, entries);
    }
    (void)sorvenna::parse_target_hint("M 31", 6, entries);
    return 0;
}
