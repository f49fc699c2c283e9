#pragma once
// Small text helpers shared by the solver's text inputs.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sorvenna::text {

// Removes Unicode white space (ASCII blanks and controls \t \n \v \f \r, and
// the UTF-8 encoded spaces such as U+00A0, U+2000..U+200A, U+3000) at both ends.
std::string_view trim(std::string_view s);

// Splits at every occurrence of sep; n separators give n + 1 fields.
std::vector<std::string_view> split(std::string_view s, char sep);

// True when s is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_utf8(std::string_view s);

// Length in bytes of the well-formed UTF-8 sequence that starts at s[i]
// (i < s.size()), or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace sorvenna::text
