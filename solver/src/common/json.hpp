#pragma once
// The solver's own compact JSON writing: escaping and number forms.
// Every writer here prints a non-finite number as 0 in its own form, so no
// output ever carries inf or NaN.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvenna::json {

// Escapes ", \, tab, LF, CR as \" \\ \t \n \r; other characters below U+0020
// as \u00xx (lower-case hex); everything else (U+007F, non-ASCII) unchanged,
// except a byte that is not part of well-formed UTF-8, which becomes U+FFFD.
std::string escape(std::string_view s);

// The text as a JSON string: a double quote, the escaped text, a double quote.
std::string quote(std::string_view s);

// ["a","b"]; [] for an empty list.
std::string string_array(std::span<const std::string> items);

// {:.9}, then trailing zeros and a trailing point removed; 0 when not finite.
// 1.5 -> 1.5, 2 -> 2, 1e-10 -> 0, -0.0 -> -0.
std::string number(double v);

// Fixed point with the given decimals ({:.N}); a non-finite value is written
// as 0 with the same decimals.
std::string fixed(double v, int decimals);

// Shortest decimal that reads back to the same double, never with an
// exponent and without a trailing ".0" (1e-7 -> 0.0000001, 3.0 -> 3,
// -0.0 -> -0); 0 when not finite.
std::string shortest(double v);

// One digit, a point, 12 digits, "e", the exponent without plus sign or
// leading zeros (1.234567890123e-7, 0.000000000000e0); 0 form when not finite.
std::string exponent12(double v);

// "true" / "false".
inline const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace sorvenna::json
