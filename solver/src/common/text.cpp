/*
 * Finds white space, splits, checks UTF-8 and lowers case on byte strings, without using the
 * locale. Trimming decodes characters from both ends and compares code points, so a multi-byte
 * space is removed whole or not at all. Trimming and splitting return views into the caller's
 * bytes, which must outlive the results. Nothing here keeps state between calls.
 */
#include "common/text.hpp"

#include <cstdint>

namespace sorvenna::text {

namespace {

bool is_space_cp(std::uint32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the white-space character starting at s[i], 0 when none.
std::size_t space_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return std::uint32_t(static_cast<unsigned char>(s[k])); };
    const std::uint32_t c0 = b(i);
    if (c0 < 0x80) return is_space_cp(c0) ? 1 : 0;
    // The length test comes before the next byte is read, so a sequence cut off at the end counts
    // as no space. Bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, a space of length 2.
    if ((c0 & 0xE0) == 0xC0 && i + 1 < s.size())
        return is_space_cp(((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F)) ? 2 : 0;
    if ((c0 & 0xF0) == 0xE0 && i + 2 < s.size())
        return is_space_cp(((c0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F)) ? 3 : 0;
    return 0;
}

// Length of a white-space character that ends right before s[end], 0 when none.
std::size_t space_before(std::string_view s, std::size_t end) {
    // Three bytes back is enough: the highest code point in is_space_cp is 0x3000, which takes
    // three bytes.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        const std::size_t start = end - len;
        const auto c = static_cast<unsigned char>(s[start]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the character starts further back
        // The character must end exactly at `end`: for a space followed by a stray 0x80, space_at
        // gives 1 while len is 2, so nothing is trimmed.
        return space_at(s, start) == len ? len : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t a = 0, e = s.size();
    while (a < e) {
        const std::size_t n = space_at(s.substr(0, e), a);
        if (n == 0) break;
        a += n;
    }
    while (e > a) {
        // Cutting the view at `a` keeps the backward scan out of what the first loop removed.
        const std::size_t n = space_before(s.substr(a, e - a), e - a);
        if (n == 0) break;
        e -= n;
    }
    return s.substr(a, e - a);
}

// Gives one piece more than there are separators: "a,,b" gives "a", "" and "b", and an empty input
// gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// Needs i < s.size(); returns 0 for a malformed or cut-off sequence, so a caller stepping by the
// result must handle 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t len;
    // Narrowing the second byte's range refuses overlong forms (after E0, F0), surrogates (after
    // ED) and values above 0x10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else return 0;
    if (i + len > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    return len;
}

bool is_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) { ++i; continue; }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms are refused: C0 80 decodes to 0, which needs only one byte.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Bytes from 0x80 up stay as they are, so valid UTF-8 stays valid.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace sorvenna::text
