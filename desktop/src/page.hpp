#pragma once
// The app's own pages and the text helpers every page and script uses.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job.hpp"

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

// --- The scripts run in the solver's report ---

// A script resource read whole ("void 0;" when missing or unreadable).
std::string script_resource(std::string_view name);

// The start-up script (the page globals, strip-ui.js, sky-templates.js) and
// the field catalogue script, evaluated in this order once the report loaded.
std::vector<std::string> preview_scripts(const Job& job, const std::string& release_label);

// inject-field.js with "__PAYLOAD__" replaced by the job's field-dsos.json,
// parsed and written again compactly (a file written by a script is data,
// never page code); "[]" when it is missing or not a JSON array.
std::string field_catalog_js(const std::filesystem::path& job_dir);
// The same filling of a given script text.
std::string fill_field_catalog(std::string script, const std::filesystem::path& job_dir);

// inject-stars.js with "__GAIA__", "__APASS__" and "__TWOMASS__" replaced by
// the job's online star lists (at most 2500 stars each, the brightest).
std::string online_stars_js(const std::filesystem::path& job_dir);

// The script the page view runs at the start of every document: the host
// bridge, and while the report loads the "skyHide" cover. `post` is the
// statement that hands the message text m on (the app's message channel).
std::string bridge_script(std::string_view post = "window.ipc.postMessage(JSON.stringify(m))");

// --- The app's own pages ---

// The bar across the top of the window, the release label escaped.
std::string bar_html(const std::string& release_label);

// The splash page: the title and release label, an optional sub-line and
// the message; a message ending in "…" or "..." gets the progress gauge.
std::string splash_html_sub(const std::string& release_label, const std::optional<std::string>& sub_line,
                            const std::string& message);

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
// The same for a path already decoded and relative to the job folder.
SkyResponse job_file_response(const std::filesystem::path& job_dir, const std::string& path);

}  // namespace brevant::page
