#pragma once
// Small helpers that the Lightroom mode's files share: the step clock of the
// timing records and the lenient reading of request members.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "job.hpp"

namespace brevant::lr_app::detail {

using Clock = std::chrono::steady_clock;

// Milliseconds since t0, for job::perf_record_ms.
inline double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The member of an object, or nullptr (no such key, or not an object).
inline const Json* member(const Json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    const auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

// A text member; nothing when it is missing or of another type.
inline std::optional<std::string> text_of(const Json& o, const char* key) {
    const Json* v = member(o, key);
    return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
}

// v held to 0 .. 1.
inline double clamp01(double v) { return std::min(std::max(v, 0.0), 1.0); }

// The tool label of plate solving without a picture.
inline constexpr const char* kMetaTool = "Plate Solve & Tag Metadata";

}  // namespace brevant::lr_app::detail
