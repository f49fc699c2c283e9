/*
 * Builds the HTML of the panel, canvas and setup pages from templates held in memory as byte
 * arrays. Each page function takes its template as a string view, and fill swaps the placeholders
 * for values in a single left-to-right pass. Values meant for a script go through json_safe first,
 * so that they can stand inside a script element. Nothing is kept between calls: the templates are
 * only read, and each page is a new string.
 */
#include "lr_ui.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include "suite_values.hpp"



namespace brevant::embedded {
extern const std::uint8_t lr_panel_html[];
extern const std::size_t lr_panel_html_size;
extern const std::uint8_t lr_canvas_html[];
extern const std::size_t lr_canvas_html_size;
extern const std::uint8_t lr_setup_html[];
extern const std::size_t lr_setup_html_size;
extern const std::uint8_t lr_shared_css[];
extern const std::size_t lr_shared_css_size;
}  // namespace brevant::embedded

namespace brevant::lr_ui {

namespace {

// The view borrows the bytes and takes its length from the size symbol, so the arrays need no
// closing zero.
std::string_view view(const std::uint8_t* bytes, std::size_t n) {
    return {reinterpret_cast<const char*>(bytes), n};
}

// Replaces every occurrence of `key`; text put in is never searched again.
std::string replace_all(std::string_view text, std::string_view key, std::string_view with) {
    std::string out;
    out.reserve(text.size() + with.size());
    std::size_t at = 0;
    while (true) {
        const auto hit = text.find(key, at);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(at, hit - at));
        out.append(with);
        at = hit + key.size();
    }
    out.append(text.substr(at));
    return out;
}

// Fills the placeholders in one pass in the order given, so that a value put
// in never has a later placeholder replaced inside it.
std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string>> pairs) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t best = std::string_view::npos;
        const std::pair<std::string_view, std::string>* which = nullptr;
        // The earliest hit in the text wins, whatever its place in the list: in "a __B__ __A__"
        // the key __B__ at 2 beats __A__ at 8. An absent key gives npos, which is never below
        // best, so it is never picked.
        for (const auto& p : pairs) {
            const auto hit = text.find(p.first, at);
            if (hit < best) {
                best = hit;
                which = &p;
            }
        }
        if (!which) break;
        out.append(text.substr(at, best - at));
        out.append(which->second);
        at = best + which->first.size();
    }
    if (at < text.size()) out.append(text.substr(at));
    return out;
}

// Single quotes pass through unchanged, so an attribute that holds the result must stand in double
// quotes.
std::string html_attr_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

// Invalid UTF-8 becomes the replacement character instead of throwing. JSON reads "<\/" as "</",
// so the value stays the same while a "</script>" inside it can't end the script element.
std::string json_safe(const Json& value) {
    return replace_all(value.dump(-1, ' ', false, Json::error_handler_t::replace), "</", "<\\/");
}

std::string json_safe_text(std::string_view text) {
    const Json parsed = suite::values::parse_json<Json>(text);
    // The page still gets a valid literal when the text is not JSON.
    if (parsed.is_discarded()) return "null";
    return json_safe(parsed);
}

std::string_view panel_template() { return view(embedded::lr_panel_html, embedded::lr_panel_html_size); }
std::string_view canvas_template() { return view(embedded::lr_canvas_html, embedded::lr_canvas_html_size); }
std::string_view setup_template() { return view(embedded::lr_setup_html, embedded::lr_setup_html_size); }
std::string_view shared_css() { return view(embedded::lr_shared_css, embedded::lr_shared_css_size); }

std::string loomstead_panel_html(const Json& config) {
    return fill(panel_template(),
                {{"__INIT_CFG__", json_safe(config)}, {"__ICON_URL__", std::string(kBaseUrl) + "__ui/icon.png"}});
}

std::string loomstead_canvas_html(const std::string& photo_name, const std::string& dims,
                                  const std::string& color_space, bool has_photo) {
    Json cfg = Json::object();
    cfg["photoName"] = photo_name;
    cfg["dimsStr"] = dims;
    cfg["colorSpace"] = color_space;
    cfg["hasPhoto"] = has_photo;
    cfg["baseUrl"] = kBaseUrl;
    return fill(canvas_template(), {{"__SHARED_CSS__", std::string(shared_css())}, {"__INIT_CFG__", json_safe(cfg)}});
}

std::string setup_html(const std::string& version, const std::string& catalog_gb, const std::string& screen,
                       const Json& status) {
    // The dump brings its own quotes and escapes, so the placeholder in the template stands bare,
    // without quotes round it.
    const std::string screen_json = json_safe(Json(screen));
    return fill(setup_template(), {{"__SHARED_CSS__", std::string(shared_css())},
                                   {"__VERSION__", html_attr_escape(version)},
                                   {"__CATALOG_GB__", catalog_gb},
                                   {"__SCREEN__", screen_json},
                                   {"__STATUS__", json_safe(status)}});
}

// Rounds to tenths of a decimal gigabyte before formatting, with halves going up: 1,250,000,000
// bytes give 12.5, then 13, then "1.3". Formatting 1.25 directly would give "1.2".
std::string catalog_gigabytes(unsigned long long bytes) {
    return fmt::format("{:.1f}", std::round(double(bytes) / 1e8) / 10.0);
}

}  // namespace brevant::lr_ui
