/*
 * Holds text helpers for building pages and scripts, and answers sky requests with files from the
 * job folder. sky_response cuts the path out of the URL, drops its leading slashes, decodes it
 * once and passes it to job_file_response, which checks it, reads the file and adds the headers.
 * The checks must come after the decoding, so that an encoded slash or dot is seen as what it
 * stands for. The functions share no state.
 */
#include "page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "job.hpp"
#include "text.hpp"

namespace brevant::page {

// Looks at each input byte once, so the ampersand of an entity just written is not escaped again.
// Quotes pass through, so the result suits element text, not attribute values.
std::string esc(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string js_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and wrongly pass the
        // test for control characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += fmt::format("\\u{:04x}", unsigned(c));
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

namespace {

// Answers -1 for a character that is no digit, since 0 is a valid value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be there: in "%4" i + 2 equals the size, so the text stays as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, the slash. The result is not scanned again, so
                // "%2541" becomes "%41".
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    // Read as UTF-8 only at the end, because one character may be spread over several escapes.
    return text::utf8_lossy(bytes);
}

std::string mime(std::string_view path) {
    const auto dot = path.rfind('.');
    // Without a dot the whole path is taken as the extension, so a file named just "png" is
    // image/png.
    std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
    if (ext.empty()) return "application/octet-stream";
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
    if (ext == "js") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css";
    if (ext == "json") return "application/json";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "woff2") return "font/woff2";
    if (ext == "ttf") return "font/ttf";
    return "application/octet-stream";
}

std::string url_path(std::string_view url) {
    std::string_view rest = url;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        // The host ends at the first of these marks; a query right behind it leaves an empty path,
        // answered as "/".
        const auto path_at = rest.find_first_of("/?#");
        rest = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    return rest.empty() ? std::string("/") : std::string(rest);
}

SkyResponse sky_response(const std::filesystem::path& job_dir, std::string_view url) {
    std::string raw = url_path(url);
    const auto first = raw.find_first_not_of('/');
    // A path of slashes alone becomes empty, which job_file_response answers with 404.
    raw = first == std::string::npos ? std::string() : raw.substr(first);
    return job_file_response(job_dir, percent_decode(raw));
}

SkyResponse job_file_response(const std::filesystem::path& job_dir, const std::string& path) {
    SkyResponse not_found;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find_first_of("/\\", start);
        const std::string_view part = std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Whole components are compared, so "a..b" passes and "x/../y" does not.
        if (part == "..") return not_found;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Joining an absolute path with "/" would replace job_dir instead of extending it.
    if (path.starts_with('/') || path.empty()) return not_found;
    const std::filesystem::path file = job_dir / path;
    if (!job::is_file(file)) return not_found;
    // A symbolic link in the job folder must not reach past it either.
    std::error_code ec;
    const auto root = std::filesystem::canonical(job_dir, ec);
    if (ec) return not_found;
    const auto real = std::filesystem::canonical(file, ec);
    if (ec) return not_found;
    // Compares component by component, so a sibling folder whose name merely begins with the job
    // folder's name does not count as inside it.
    const auto [r_end, f_at] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (r_end != root.end()) return not_found;
    auto bytes = job::read_text(file);
    if (!bytes) return not_found;
    SkyResponse r;
    r.status = 200;
    r.headers = {{"Content-Type", mime(path)},
                 {"Content-Length", std::to_string(bytes->size())},
                 {"Access-Control-Allow-Origin", "*"},
                 {"Cache-Control", "no-store"}};
    // Moved last, since the length header above is taken from the same bytes.
    r.body = std::move(*bytes);
    return r;
}

}  // namespace brevant::page
