// The engine's progress facility: one operation for every progress event, writing records and human lines
// only while a host has opened the process-wide sink.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillan::progress {

// Extra record members: kept in ascending byte order of their names.
using ExtraFields = std::map<std::string, nlohmann::json>;

void write_progress(std::string_view event, std::string_view message, std::optional<std::string_view> phase,
                    std::optional<std::string_view> stage, std::optional<std::uint64_t> done,
                    std::optional<std::uint64_t> of, std::optional<std::string_view> status,
                    const ExtraFields& extra, bool force_flush);

// Flushes the buffered writers unless fewer than 16 events and less than 200 ms have gone by (or forced).
void flush_progress(bool force);

// The vocabulary rewrite applied to every progress message.
std::string rewrite_progress_text(std::string_view text);

// Local time as "YYYY-MM-DD-HH-MM-SS".
std::expected<std::string, std::string> local_timestamp();
// Checks a time stamp text: 19 characters, '-' at 4, 7, 10, 13, 16, digits elsewhere (after trimming).
std::expected<std::string, std::string> validate_timestamp(std::string_view text);

// Resident memory of this process in bytes.
std::optional<std::uint64_t> process_resident_bytes();

// What a host hands over when it opens the sink.
struct SinkOptions {
  int record_fd = -1;                             // the record stream (not owned), or -1 for none
  std::optional<std::filesystem::path> human_log; // file that receives the human-readable lines
  std::optional<std::filesystem::path> run_folder;// receives the abort log and holds the run ledger
  bool echo = false;                              // also write each message on standard error
  std::size_t buffer_size = 8192;
};
// Opens the sink (replacing an open one, whose buffers are flushed first). Buffers are also flushed at exit.
void open_progress_sink(const SinkOptions& options);
// Flushes and closes the sink; later events are kept aside as while it was never opened.
void close_progress_sink();

// Closes the record stream after a failed write and records the abort in the run folder.
std::optional<std::string> abort_progress_sink(const std::error_code& error);

// The texts of "stage" events that arrived while the sink was closed (at most 64).
std::vector<std::string> pending_stage_messages();

}  // namespace quillan::progress
