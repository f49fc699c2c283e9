#pragma once
// The one number grammar of option values and text inputs.
//
// Reals: an optional sign, digits with an optional decimal point (digits may
// stand on either side of it, at least one digit in all), an optional
// exponent "e"/"E" with an optional sign and at least one digit; or "inf",
// "infinity", "nan" in any letter case with an optional sign. No blanks, no
// thousands separators, no hexadecimal.
// Unsigned integers: an optional "+", then decimal digits, at most 2^64 - 1.
#include <cstdint>
#include <optional>
#include <string_view>

namespace sorvenna::numbers {

std::optional<double> parse_f64(std::string_view s);
std::optional<std::uint64_t> parse_u64(std::string_view s);

}  // namespace sorvenna::numbers
