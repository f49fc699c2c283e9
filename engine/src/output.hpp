// The run report of a stage run, its JSON text, and the JPEG previews of the runner.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quillan::output {

// Seconds of the steady clock since start; 0 when the clock went backwards.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0.0;
  return std::chrono::duration<double>(d).count();
}

// One timed pre or post stage (notes travel as entries with 0 seconds).
struct StageTiming {
  std::string label;
  double seconds = 0.0;
};

// Statistics of one tiled network run.
struct TilingStats {
  std::uint64_t tile = 0;
  std::uint64_t overlap = 0;
  std::uint64_t tiles_total = 0;
  std::uint64_t tiles_run = 0;
  double model_seconds = 0.0;
  double assemble_seconds = 0.0;
  double total_seconds = 0.0;
  std::uint64_t band_bytes = 0;
};

struct RunTimings {
  std::vector<StageTiming> pre;
  std::vector<TilingStats> tiling;
  std::vector<StageTiming> post;
  double post_seconds = 0.0;
  double total_seconds = 0.0;
};

struct RunReport {
  std::string stage;
  std::string model;
  std::string version;
  std::string file;
  std::string sha256;
  std::string precision;
  std::string provider;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t planes = 0;
  double read_seconds = 0.0;
  double write_seconds = 0.0;
  double wall_seconds = 0.0;
  RunTimings timings;
  std::vector<std::string> notes;
};

// Pretty-printed JSON (two-space indent), no trailing newline. Fails only on text that is not UTF-8.
std::expected<std::string, std::string> run_report_json(const RunReport& report);

// Shortest text that reads back to the same double: plain notation for decimal exponents -5..15
// (integral values end in ".0"), else exponent notation with a signed exponent; "null" when not finite.
std::string json_seconds(double value);

// An 8-bit RGB preview of one or three planes (grey for one), each sample trunc(clamp(v,0,1)*255+0.5),
// NaN as 0, written as a baseline JPEG of quality 75.
std::expected<void, std::string> write_preview_jpeg(const std::filesystem::path& path,
                                                    const std::vector<std::vector<float>>& planes,
                                                    std::size_t width, std::size_t height);

// Where an output named `path` lands: its symbolic links followed (at most 40) to the file they lead
// to, which must be a regular file the process may write, or not there yet, in an existing folder.
// Errors name `path`: "{path}: a FIFO, not a regular file", "{path}: leads to {file}, a folder, not a
// regular file", "{path}: {folder}: No such file or directory", ...
struct OutputTarget {
  std::filesystem::path file;  // links followed
  bool exists = false;
  dev_t dev = 0;         // of the file when it exists, else of its folder
  ino_t ino = 0;
  unsigned mode = 0;     // the file's permission bits when it exists
};
std::expected<OutputTarget, std::string> resolve_output(const std::filesystem::path& path);

// A temporary file beside `file`, reserved for its writer: created empty with O_EXCL|O_NOFOLLOW under the
// suite's temporary name (suite_files), so no link or file planted at the name takes the bytes; its writer
// opens it with suite_files::open_fresh. Errors name `shown`.
struct ReservedTemporary {
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;
};
std::expected<ReservedTemporary, std::string> temporary_beside(const std::filesystem::path& file,
                                                              const std::filesystem::path& shown);
// Whether the reserved file is gone or still the empty file reserved (its writer never wrote it).
bool untouched(const ReservedTemporary& temp);

// Writes the output `path` as every output is written: resolve_output first, then `write` into a
// temporary file beside the target, renamed onto it (with the permission bits it had) once `write`
// succeeded; on failure the temporary file is removed and the target left as it was. Messages that
// name the temporary file name `path` instead.
std::expected<void, std::string> write_output(
    const std::filesystem::path& path,
    const std::function<std::expected<void, std::string>(const std::filesystem::path& temporary)>& write);

}  // namespace quillan::output
