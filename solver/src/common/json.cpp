/*
 * Builds JSON fragments as strings, with no state kept between calls. Text passes through escape,
 * which quote wraps in double quotes and string_array applies to each item. The number writers are
 * independent of one another: each replaces a non-finite value first, formats the double, then
 * reshapes the digits into its own notation.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "common/text.hpp"

namespace sorvenna::json {

std::string escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        // Comparisons use the unsigned value because char may be signed, and a byte such as 0xC3
        // would then be negative and pass for a control character.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            // A byte that starts no well-formed sequence (a file name in
            // another encoding) becomes U+FFFD, so the JSON stays UTF-8.
            const std::size_t n = text::utf8_sequence_length(s, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
            } else {
                out.append(s.data() + i, n);
                // The loop's own increment covers the last byte of the sequence, so only n - 1
                // bytes are skipped here. In the invalid case i advances by a single byte, so each
                // bad byte gets its own replacement.
                i += n - 1;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", unsigned(c));
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

std::string quote(std::string_view s) { return "\"" + escape(s) + "\""; }

std::string string_array(std::span<const std::string> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += quote(items[i]);
    }
    return out + "]";
}

std::string number(double v) {
    if (!std::isfinite(v)) return "0";
    std::string s = fmt::format("{:.9f}", v);
    const auto dot = s.find('.');
    // Zeros are stripped only when there is a point, which also stops the stripping: 100.000000000
    // becomes "100." and then 100, never 1.
    if (dot != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
}

std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) v = 0.0;
    return fmt::format("{:.{}f}", v, decimals);
}

std::string shortest(double v) {
    if (!std::isfinite(v)) return "0";
    // Scientific shortest form: d[.ddd]e[+-]x, then written out positionally.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, std::size_t(r.ptr - buf));
    std::string out;
    if (!sci.empty() && sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    // atoi accepts the sign and the leading zero of the exponent, so "-07" gives -7.
    const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    // Value = 0.digits * 10^(exp + 1); point after (exp + 1) digits.
    const long point = long(exp) + 1;
    // The value is below 1: 1e-7 has digits "1" and point -6, so six zeros go between "0." and the
    // 1.
    if (point <= 0) {
        out += "0.";
        out.append(std::size_t(-point), '0');
        out += digits;
    } else if (std::size_t(point) >= digits.size()) {
        // The digits end at or before the point, so zeros fill the gap: 1.5e+03 has digits "15"
        // and point 4, giving 1500.
        out += digits;
        out.append(std::size_t(point) - digits.size(), '0');
    } else {
        // The point falls inside the digits: 1.25e+01 has digits "125" and point 2, giving 12.5.
        out += digits.substr(0, std::size_t(point));
        out += '.';
        out += digits.substr(std::size_t(point));
    }
    // Shortest digits never end in zeros after the point, except the single 0 of zero itself.
    if (out == "0." || out == "-0.") out.pop_back();
    return out;
}

std::string exponent12(double v) {
    if (!std::isfinite(v)) v = 0.0;
    std::string s = fmt::format("{:.12e}", v);  // d.dddddddddddde[+-]xx
    const auto epos = s.find('e');
    std::string mant = s.substr(0, epos);
    // Reading the exponent as an integer and printing it again drops the plus sign and the
    // padding: "e-07" becomes e-7 and "e+00" becomes e0.
    const int exp = std::atoi(s.c_str() + epos + 1);
    return fmt::format("{}e{}", mant, exp);
}

}  // namespace sorvenna::json
