#pragma once
// One request of the loop as the operations see it: the parsed line with the
// lenient key readers (a missing key or a value of another JSON type gives
// the default, never an error), the common keys, and the process state.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "em.hpp"
#include "hh_tiled/shm.hpp"

namespace gantrix {

using Json = nlohmann::ordered_json;

// The request keys whose text names a file: set_shm's shared file, a
// filter's input and output, and the grey filters' pass between them. A key
// added that names a file is listed here, where `gantrix --list-file-keys`
// prints it for the path tests.
inline constexpr std::string_view kFileKeys[] = {"path", "in", "out", "tmp"};

class GpuCtx;
class FilterMethods;

// The loop's state for the life of the process.
struct LoopState {
    bool cpu_only = false;
    GpuCtx* gpu = nullptr;                         // GPU mode only
    FilterMethods* filters = nullptr;              // in place of the GPU context's filters (the fuzz harness)
    std::optional<hh_tiled::MappedShm> own_shm;    // the slot in CPU-pool-only mode
    EmState em;
    std::optional<hh_tiled::MappedShm>& shm_slot();
};

struct Request {
    const Json& j;
    LoopState& state;
    std::string op, in, out, mode;
    uint64_t in_offset = 0, out_offset = 0, h = 0, w = 0;

    // Non-negative JSON integers only.
    uint64_t u64(const char* key, uint64_t def = 0) const;
    bool has_u64(const char* key) const;
    // Any JSON number.
    double num(const char* key, double def) const;
    // true or false only.
    bool flag(const char* key, bool def = false) const;
    std::string text(const char* key, const std::string& def = {}) const;
    // Any JSON integer, narrowed to its low 32 bits as a signed value.
    int32_t i32(const char* key, int32_t def) const;

    // The mapped shared file, looked at once per request (a file the client
    // shortened is mapped anew); "shm not initialized" when none is mapped.
    std::expected<hh_tiled::MappedShm*, std::string> shm() const;
};

// What an operation answers: an error text, or success with an optional
// result object (its keys come before "ok" in the reply).
using OpResult = std::expected<std::optional<Json>, std::string>;

}  // namespace gantrix
