#pragma once
// The request loop of gantrix: one JSON request per line on standard input,
// exactly one compact JSON reply line per request, in order, flushed at once.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "request.hpp"

namespace gantrix {

// The CPU-pool-only device value (either separator, any case) and the texts
// that go with it.
bool is_cpu_pool_device(std::string_view device_text);
inline constexpr const char* kCpuPoolId = "cpu-cores";
inline constexpr const char* kCpuPoolBackend = "Cores";
inline constexpr const char* kCpuPoolOnly = "cpu_cores_only";

// Serves one line (without its newline). Returns the reply line (without a
// newline), or nothing for a blank line; sets `quit` after "quit".
std::optional<std::string> serve_line(LoopState& state, std::string_view line, bool& quit);

// The longest request line served. A longer one is answered with "request
// line longer than {cap} bytes" and skipped to its end; one that has no end
// within twice the cap stops the loop.
inline constexpr uint64_t kMaxRequestLineBytes = uint64_t(16) << 20;

// Reads lines until end of input, a read failure or "quit", writing each
// reply and flushing. False when it stopped on a line without an end.
bool run_loop(LoopState& state, std::FILE* in, std::FILE* out);

// Compact JSON, keys in insertion order, never failing on odd bytes.
std::string dump_line(const Json& j);

}  // namespace gantrix
