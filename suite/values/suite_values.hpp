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
//
// A program's last line of defence: an allocation that failed or a path that
// the file system refused ends the program with one line and an exit status,
// written here once for every program's main.
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// What a program says when its work outgrew the memory it may use.
inline constexpr std::string_view kNotEnoughMemory =
    "not enough memory: the work did not fit in the memory this process may use";

// Why a guarded body stopped.
enum class Refused { memory, file_system };

// "PATH: cause" for a file-system refusal ('' for an empty path).
inline std::string file_system_cause(const std::filesystem::filesystem_error& e) {
    return (e.path1().empty() ? std::string("''") : e.path1().string()) + ": " + e.code().message();
}

// What `body()` returns; when it throws for want of memory or because the file
// system refused a path, what `fail(why, cause)` returns, with `cause` one line
// (`memory_cause`, or "PATH: cause"). The memory cause is handed over as it
// is, so that nothing is allocated on that path.
template <class Body, class Fail>
auto guarded(Body&& body, Fail&& fail, std::string_view memory_cause = kNotEnoughMemory) -> decltype(body()) {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        return std::forward<Fail>(fail)(Refused::memory, memory_cause);
    } catch (const std::filesystem::filesystem_error& e) {
        return std::forward<Fail>(fail)(Refused::file_system, std::string_view(file_system_cause(e)));
    }
}

// A program's main: what `body()` returns, or "PROGRAM: cause" on the error
// stream with exit status 1 for want of memory and `file_system_status` for a
// path the file system refused.
template <class Body>
int guarded_main(std::string_view program, int file_system_status, Body&& body,
                 std::string_view memory_cause = kNotEnoughMemory) {
    return guarded(
        std::forward<Body>(body),
        [&](Refused why, std::string_view cause) {
            std::fprintf(stderr, "%.*s: %.*s\n", int(program.size()), program.data(), int(cause.size()), cause.data());
            return why == Refused::memory ? 1 : file_system_status;
        },
        memory_cause);
}

}  // namespace suite::values
