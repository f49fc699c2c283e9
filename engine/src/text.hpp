#pragma once
// Text helpers shared by the engine's readers and JSON writers.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillan::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// Appends s as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view s);

// Opens `path` for reading when it is a regular file (links followed). A FIFO, device, socket or folder
// is refused without blocking on it: "{kind}, not a regular file". Other failures give the system's
// error text. The caller closes the descriptor.
std::expected<int, std::string> open_regular_file(const std::filesystem::path& path);

// The whole of a regular file of at most `max_bytes` bytes, read with open_regular_file. A longer file
// (also one that grows while it is read) gives "more than the {} a {what} may hold" with the cap in
// readable units; the error texts name no path, the caller adds it.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                       std::string_view what);

// What kind of file a stat mode describes, for messages: "a folder", "a FIFO", "a character device",
// "a regular file", ...
std::string file_kind(unsigned mode);

// A byte count in the units people read ("1 MiB", "16 MiB", "1536 bytes").
std::string byte_size_text(std::uint64_t bytes);

// The system's message for an errno value.
std::string system_error_text(int err);

// `text` with every occurrence of `from` replaced by `to` (an empty `from` changes nothing); used to put
// the user's name for a file in place of its temporary name in messages.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

}  // namespace quillan::text
