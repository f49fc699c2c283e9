#pragma once
// Small helpers shared by the setup module's files.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "text.hpp"

namespace brevant::setup::detail {

// "{path}: {error}".
inline std::string at(const std::filesystem::path& p, const std::error_code& ec) {
    return fmt::format("{}: {}", text::utf8_lossy(p.string()), ec.message());
}

inline std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

inline std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

inline std::string lossy(const std::filesystem::path& p) { return text::utf8_lossy(p.string()); }

// Removes the path with everything below it; the error of a failed removal
// (a missing path is no error).
inline std::error_code remove_tree(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    return ec;
}

inline bool is_dir(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

inline bool is_regular(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

inline bool exists_any(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// The length of the file, 0 when it cannot be read.
inline std::uint64_t file_length(const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

// The text of a failed write or unpack, with the disk-space advice when the
// cause is a full disk.
std::string disk_text(const std::string& own);

// The path as one word of a POSIX shell script: in single quotes, each quote
// inside written as '\'' (the bytes kept as they are).
inline std::string shell_quoted(const std::filesystem::path& p) {
    std::string quoted = "'";
    for (char c : p.native())
        if (c == '\'') quoted += "'\\''";
        else quoted.push_back(c);
    quoted += "'";
    return quoted;
}

}  // namespace brevant::setup::detail
