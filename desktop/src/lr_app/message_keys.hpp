#pragma once
// Reading the keys of a page's message: a key of the wrong JSON type counts
// as missing, and any JSON number is read as a double.
#include <optional>
#include <string>

#include "job.hpp"

namespace brevant::lr_app {

std::optional<double> key_number(const Json& m, const char* key);
std::optional<bool> key_bool(const Json& m, const char* key);
std::optional<std::string> key_text(const Json& m, const char* key);
// The object under the key, or null.
const Json* key_object(const Json& m, const char* key);

// overlay-opacity.txt's number (trimmed), when the file holds one.
std::optional<double> overlay_opacity_number(const Job& job);

}  // namespace brevant::lr_app
