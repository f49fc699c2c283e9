#pragma once
// Overflow-checked unsigned 64-bit arithmetic for counts, sizes and offsets
// that come from a request or the shared file. Each returns nothing when the
// exact result does not fit in 64 bits.
#include <cstdint>
#include <optional>

namespace hh_tiled {

inline std::optional<uint64_t> mul_u64(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

inline std::optional<uint64_t> mul_u64(uint64_t a, uint64_t b, uint64_t c) {
    auto ab = mul_u64(a, b);
    if (!ab) return std::nullopt;
    return mul_u64(*ab, c);
}

inline std::optional<uint64_t> add_u64(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Float to 32-bit signed integer with saturation; NaN gives 0.
inline int32_t sat_i32(double v) {
    if (v != v) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int32_t>(v);
}

// Float to 64-bit signed integer with saturation; NaN gives 0.
inline int64_t sat_i64(double v) {
    if (v != v) return 0;
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// Float to unsigned 64-bit integer with saturation; NaN and negatives give 0.
inline uint64_t sat_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

}  // namespace hh_tiled
