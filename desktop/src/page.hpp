#pragma once
// The app's own pages and the text helpers every page and script uses.
#include <string>
#include <string_view>

namespace brevant::page {

// The text with "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;"
// (quotes are not touched).
std::string esc(std::string_view text);

// The text as a JSON string literal with its double quotes: '"' and '\' get a
// backslash, U+0000..U+001F become \b, \f, \n, \r, \t or \u00xx (lower-case
// hex); every other byte is unchanged, non-ASCII too.
std::string js_string(std::string_view text);

}  // namespace brevant::page
