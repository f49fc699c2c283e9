/*
 * Turns a solve log into one sentence for the user. The last line with a refusal is quoted;
 * without one, a timeout anywhere in the log picks a fixed text, and failing both a general one is
 * used. A refusal thus outranks a timeout, even one logged later.
 */
#include "lr_app/solve_message.hpp"

#include <cctype>
#include <string_view>
#include <vector>

namespace brevant::lr_app {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string_view s) {
    const auto a = s.find_first_not_of(" \t\r\n\f\v");
    if (a == std::string_view::npos) return "";
    const auto b = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(a, b - a + 1));
}

// At most `limit` bytes, never ending inside a UTF-8 sequence.
std::string cut_bytes(std::string s, std::size_t limit) {
    if (s.size() <= limit) return s;
    // s[end] is the first byte to be dropped; if it continues a character, the cut moves back.
    // With a limit of 140 and a two-byte character at 139 and 140, 139 bytes are kept.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    s.resize(end);
    return s;
}

}  // namespace

std::string solve_failure_message(const std::string& log) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The <= lets an empty log give one empty line, which matches nothing.
    while (start <= log.size()) {
        const auto end = log.find('\n', start);
        std::string_view line = std::string_view(log).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (lower(std::string(*it)).find("refused:") != std::string::npos)
            return "Plate solve refused — " + cut_bytes(trim(*it), 140);
    if (lower(log).find("timed out") != std::string::npos)
        return "Plate solve timed out — sparse or heavily star-reduced sky.";
    return "Could not plate solve this image. A sparse field may need sharper stars.";
}

}  // namespace brevant::lr_app
