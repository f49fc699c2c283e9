#pragma once
// The suite's rules for values read from outside (a JSON document, a request
// line): header-only, so that each program compiles it in on its own and the
// programs still share nothing at link time.
//
// JSON nesting: a document's lists and objects are counted before it is
// parsed, in one pass that skips strings, so that no reader (nor the
// destructor or printer of what it builds) recurses or works past a bounded
// depth, and a document that nests too deep is refused with one line before
// anything is allocated for it.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace suite::values {

// Deep enough for every document the suite writes or reads (the deepest, a
// settings file, nests under ten levels).
inline constexpr std::size_t kJsonMaxDepth = 128;

// "lists and objects nested more than {limit} levels deep" when the text
// nests deeper than `limit`; nothing otherwise (whether or not it is JSON).
inline std::optional<std::string> json_too_deep(std::string_view text, std::size_t limit = kJsonMaxDepth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return "lists and objects nested more than " + std::to_string(limit) + " levels deep";
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

// The document parsed, or a discarded value when it is not JSON or nests
// deeper than `limit` (Json is nlohmann::json or nlohmann::ordered_json).
template <class Json>
Json parse_json(std::string_view text, std::size_t limit = kJsonMaxDepth) {
    if (json_too_deep(text, limit)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

// The document parsed, or why not: the nesting, or the reader's own error.
template <class Json>
std::expected<Json, std::string> parse_json_or_error(std::string_view text, std::size_t limit = kJsonMaxDepth) {
    if (auto deep = json_too_deep(text, limit)) return std::unexpected(*deep);
    try {
        return Json::parse(text);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace suite::values
