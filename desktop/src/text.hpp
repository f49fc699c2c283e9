#pragma once
// Small text helpers shared by the modules of brevant.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::text {

// White space as the trims of the app read it: the ASCII blanks and the
// Unicode White_Space characters (next line, no-break space, the space
// separators, line and paragraph separators), decoded from UTF-8.
std::string_view trim(std::string_view s);

// True when the bytes are valid UTF-8.
bool is_utf8(std::string_view s);

// The bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The code points of UTF-8 bytes, U+FFFD for every invalid sequence.
std::u32string decode_utf8(std::string_view s);
// The code points of UTF-16 big-endian bytes (an odd last byte ignored),
// U+FFFD for every unpaired surrogate.
std::u32string decode_utf16be(std::span<const std::uint8_t> bytes);
// Code points as UTF-8 (surrogates and values past U+10FFFF as U+FFFD).
std::string encode_utf8(std::u32string_view s);
// Unicode White_Space.
bool is_white_space(char32_t c);

// ASCII lower case (other bytes unchanged).
std::string lower_ascii(std::string_view s);

// The number in fixed notation with exactly `decimals` digits after the point.
std::string fixed(double v, int decimals);

// Lines of a text: split at line feeds, a carriage return before a line feed
// dropped, a last line without line feed included.
std::vector<std::string_view> lines(std::string_view s);

// The maximal runs of ASCII digits, each read as a signed 32-bit number; a run
// too large for that is skipped. "2023:05:17 21:04:33" gives 2023, 5, 17, 21,
// 4, 33.
std::vector<std::int32_t> digit_groups(std::string_view s);

// Parses the whole text as a finite or infinite double (strtod rules, no
// surrounding blanks); nothing when it is no number.
std::optional<double> parse_double(std::string_view s);

}  // namespace brevant::text
