#pragma once
// The app's own pages and the text helpers every page and script uses.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevant::page {

// The text with "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;"
// (quotes are not touched).
std::string esc(std::string_view text);

// The text as a JSON string literal with its double quotes: '"' and '\' get a
// backslash, U+0000..U+001F become \b, \f, \n, \r, \t or \u00xx (lower-case
// hex); every other byte is unchanged, non-ASCII too.
std::string js_string(std::string_view text);

// Each "%" followed by two hexadecimal digits becomes the byte they give
// (other bytes, a lone "%" and "+" stay); the bytes are then read as UTF-8
// with invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// The content type of a path by the text after its last "." (letters folded
// to lower case); "application/octet-stream" for anything unknown.
std::string mime(std::string_view path);

// One answer of the "sky" scheme.
struct SkyResponse {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;
};

// The path of a request URL without its scheme, host, query and fragment;
// "/" when it has none.
std::string url_path(std::string_view url);

// Answers sky://localhost/{name} from the job folder: 200 with the file's
// bytes and the headers Content-Type, Content-Length,
// Access-Control-Allow-Origin "*" and Cache-Control "no-store"; 404 with no
// headers and no body for a ".." component (split at "/" and "\"), a path
// that is absolute once decoded ("%2F" at its start), or a file that cannot
// be read (missing, a folder, no permission).
SkyResponse sky_response(const std::filesystem::path& job_dir, std::string_view url);

}  // namespace brevant::page
