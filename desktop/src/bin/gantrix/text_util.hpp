/*
 * ASCII-only trimming, lower-casing and case-blind comparison with no locale involved; bytes above
 * 127 pass through unchanged, so UTF-8 text survives.
 */
#pragma once
// Small text helpers of gantrix.
#include <string>
#include <string_view>

namespace gantrix {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's bytes and must not outlive them; all-blank input gives an
// empty view.
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

inline bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view s);

}  // namespace gantrix
