/*
 * Escapes text in two ways: one for the inside of a double-quoted JSON or script string, one for
 * HTML text and quoted attributes.
 */
#include <fmt/format.h>

#include "output/html.hpp"

namespace sorvenna::html {

std::string report_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (char ch : s) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fall under
        // 0x20.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c < 0x20 || c == '<' || c == '=') {
            out += fmt::format("\\u{:04x}", unsigned(c));
        } else {
            out += ch;
        }
    }
    return out;
}

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace sorvenna::html
