#pragma once
// Text helpers shared by the engine's readers and JSON writers.
#include <string>
#include <string_view>

namespace quillan::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// Appends s as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view s);

}  // namespace quillan::text
