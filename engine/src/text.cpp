/*
 * Checks, escapes and rewords text in memory, and opens or reads files through suite_files. The
 * two file functions return its failures with the leading "path: " cut off, since that prefix
 * would otherwise appear twice once the caller adds its own name for the file. Nothing here keeps
 * state between calls.
 */
#include "text.hpp"

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "suite_files.hpp"

namespace quillan::text {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits give the length: 0xC3 is 110 followed by 00011, so 2 bytes. A
        // stray continuation byte such as 0x80 matches no pattern, gets 0 and is refused.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // The bytes C0 80 pass the bit patterns but decode to 0, which fits in one byte, so the
        // form is overlong.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Bytes from 0x80 up are copied unchanged, so the result is valid JSON text only if s is valid
// UTF-8.
void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += ch;
        }
    }
    out += '"';
}

std::string file_kind(unsigned mode) { return suite_files::kind_of(mode_t(mode)); }

std::string system_error_text(int err) { return std::generic_category().message(err); }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (from.empty()) return text;
  // The search resumes behind the inserted text, so replacing "a" by "aa" ends and does not match
  // its own output.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A larger unit is used only when it divides the count exactly, so nothing is rounded: 1572864
// gives "1536 KiB", not "1.5 MiB".
std::string byte_size_text(std::uint64_t bytes) {
    if (bytes >= (std::uint64_t{1} << 30) && bytes % (std::uint64_t{1} << 30) == 0)
        return fmt::format("{} GiB", bytes >> 30);
    if (bytes >= (std::uint64_t{1} << 20) && bytes % (std::uint64_t{1} << 20) == 0)
        return fmt::format("{} MiB", bytes >> 20);
    if (bytes >= (std::uint64_t{1} << 10) && bytes % (std::uint64_t{1} << 10) == 0)
        return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

std::expected<int, std::string> open_regular_file(const std::filesystem::path& path) {
    auto fd = suite_files::open_input(path.string());
    if (!fd) {
        // The callers name the path themselves.
        const std::string prefix = path.string() + ": ";
        const std::string& e = fd.error();
        return std::unexpected(e.starts_with(prefix) ? e.substr(prefix.size()) : e);
    }
    return *fd;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                       std::string_view what) {
    auto text = suite_files::read_input(path.string(), max_bytes);
    if (text) return text;
    const std::string prefix = path.string() + ": ";
    const std::string& e = text.error();
    const std::string cause = e.starts_with(prefix) ? e.substr(prefix.size()) : e;
    // This test depends on the wording of the suite_files error; if that text changes, the raw
    // cause is returned instead of the readable cap.
    if (cause.starts_with("larger than "))
        return std::unexpected(fmt::format("more than the {} a {} may hold", byte_size_text(max_bytes), what));
    return std::unexpected(cause);
}

}  // namespace quillan::text
