/*
 * Turns loosely typed input into optional values: JSON members by type, and one number from a text
 * file in the job folder. Absent or unusable input comes back as nullopt or null, so callers test
 * one thing.
 */
#include "lr_app/message_keys.hpp"

#include <cmath>
#include <cstdlib>

#include "lr_app/common.hpp"

namespace brevant::lr_app {

using detail::member;

std::optional<double> key_number(const Json& m, const char* key) {
    const Json* v = member(m, key);
    return v && v->is_number() ? std::optional(v->get<double>()) : std::nullopt;
}
std::optional<bool> key_bool(const Json& m, const char* key) {
    const Json* v = member(m, key);
    return v && v->is_boolean() ? std::optional(v->get<bool>()) : std::nullopt;
}
std::optional<std::string> key_text(const Json& m, const char* key) { return detail::text_of(m, key); }
const Json* key_object(const Json& m, const char* key) {
    const Json* v = member(m, key);
    return v && v->is_object() ? v : nullptr;
}

std::optional<double> overlay_opacity_number(const Job& job) {
    const auto text = job::read_text(job.file("overlay-opacity.txt"));
    if (!text) return std::nullopt;
    const auto a = text->find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return std::nullopt;
    // The search above found a character, so this one does too. For " 0.5\n" a is 1 and the last
    // is 3, giving 3 characters, "0.5".
    const std::string t = text->substr(a, text->find_last_not_of(" \t\r\n") - a + 1);
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // strtod stops at the first character it cannot use, so "0.5x" leaves end short of the text.
    // "inf" and "nan" parse whole and are refused by isfinite.
    if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace brevant::lr_app
