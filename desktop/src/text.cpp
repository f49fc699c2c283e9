/*
 * Checks, converts, trims, splits and parses text without keeping any state between calls. One
 * strict UTF-8 decoder serves the trim, the validity check and both lossy conversions, so they
 * agree on which bytes are invalid. The trim and the line splitter return views into the caller's
 * text, which must stay alive as long as they are used; the conversions return strings of their
 * own. Malformed text is not thrown as an error: it becomes U+FFFD, ends a trim, or gives an empty
 * or shorter result.
 */
#include "text.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

namespace brevant::text {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length (0 when invalid) and
// the code point.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // min is the smallest code point that needs n bytes. It rejects overlong forms: C0 80 decodes
    // to 0, which is below 0x80.
    std::size_t n;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Tested before the loop, so a sequence cut off at the end of the text is never read past it.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t b = 0;
    // An invalid byte stops the trim and stays in the result. n is tested first because cp may be
    // unset when decoding fails.
    while (b < s.size()) {
        char32_t cp;
        const std::size_t n = decode(s, b, cp);
        if (n == 0 || !is_space(cp)) break;
        b += n;
    }
    std::size_t e = s.size();
    while (e > b) {
        // Step back to the start of the last sequence.
        std::size_t k = e - 1;
        while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
        char32_t cp;
        const std::size_t n = decode(s, k, cp);
        // The sequence must reach exactly to e. For a space followed by a stray 80 byte, the step
        // back lands on the space, but its length 1 is not 2, so nothing is cut. A final C2 A0 has
        // length 2 and goes as a whole.
        if (n != e - k || !is_space(cp)) break;
        e = k;
    }
    return s.substr(b, e - b);
}

bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const std::size_t n = decode(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const std::size_t n = decode(s, i, cp);
        // Only one byte is skipped after a failure, so a valid sequence right behind it is still
        // found. A cut-off E2 82 therefore gives two replacement characters, here as in
        // decode_utf8.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const std::size_t n = decode(s, i, cp);
        out += n == 0 ? U'\uFFFD' : cp;
        i += n == 0 ? 1 : n;
    }
    return out;
}

std::u32string decode_utf16be(std::span<const std::uint8_t> b) {
    std::u32string out;
    const std::size_t n = b.size() / 2;
    auto unit = [&](std::size_t i) { return char32_t(b[2 * i] << 8 | b[2 * i + 1]); };
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t u = unit(i);
        // The bound on i + 1 comes before the look at the next unit, so a high surrogate at the
        // very end is not read past and becomes U+FFFD.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra step then passes
            // over the second unit.
            out += 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else {
            out += u >= 0xD800 && u <= 0xDFFF ? U'\uFFFD' : u;
        }
    }
    return out;
}

std::string encode_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        // Replaced before the length is chosen, so a bad value takes the three-byte branch.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Six bits go into each trailing byte: U+20AC becomes E2 82 AC.
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool is_white_space(char32_t c) { return is_space(c); }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // A line feed at the very end adds no empty line, while one in the middle does: "a\r\n\nb\n"
    // gives "a", "" and "b". Empty text gives no lines.
    while (start < s.size()) {
        std::size_t nl = s.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? s.size() : nl;
        std::string_view line = s.substr(start, end - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::vector<std::int32_t> digit_groups(std::string_view s) {
    std::vector<std::int32_t> out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] < '0' || s[i] > '9') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        std::int32_t v = 0;
        // A run past the 32-bit range reports an error here and is left out, yet i still moves
        // behind all of it. A minus sign is no digit, so "-5" gives 5.
        const auto r = std::from_chars(s.data() + i, s.data() + j, v);
        if (r.ec == std::errc() && r.ptr == s.data() + j) out.push_back(v);
        i = j;
    }
    return out;
}

std::optional<double> parse_double(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // strtod would skip leading blanks, so the first character is checked here to refuse them.
    const char c0 = s.front();
    if (!(c0 == '+' || c0 == '-' || c0 == '.' || (c0 >= '0' && c0 <= '9') || c0 == 'i' || c0 == 'I' || c0 == 'n' ||
          c0 == 'N'))
        return std::nullopt;
    // strtod needs a terminating null, which a view does not promise. Comparing end with the full
    // length refuses trailing text such as "1.5 px".
    std::string z(s);
    char* end = nullptr;
    const double v = std::strtod(z.c_str(), &end);
    if (end != z.c_str() + z.size()) return std::nullopt;
    // strtod accepts hexadecimal forms; FITS and JSON values never use them.
    if (z.find('x') != std::string::npos || z.find('X') != std::string::npos) return std::nullopt;
    return v;
}

}  // namespace brevant::text
