#pragma once
// Small text and sky helpers shared by the files of lr_meta.
#include <algorithm>
#include <cmath>
#include <optional>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "job.hpp"
#include "text.hpp"

namespace brevant::lr_meta::detail {

inline bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}
inline std::string lower_ascii(std::string_view s) { return text::lower_ascii(s); }
inline std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }
inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The maximal runs of characters that are not Unicode white space.
std::vector<std::string> words(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep, std::size_t from = 0);

// A JSON member as a number (any JSON number form) or a string; none otherwise.
std::optional<double> number_at(const Json& obj, const char* key);
std::optional<std::string> string_at(const Json& obj, const char* key);

// The angle between two sky positions in degrees, the cosine clamped to [-1, 1].
inline double angular_distance_deg(double ra0, double dec0, double ra, double dec) {
    constexpr double d2r = std::numbers::pi / 180.0;
    double c = std::sin(dec0 * d2r) * std::sin(dec * d2r) + std::cos(dec0 * d2r) * std::cos(dec * d2r) * std::cos((ra0 - ra) * d2r);
    c = std::clamp(c, -1.0, 1.0);
    return std::acos(c) / d2r;
}

}  // namespace brevant::lr_meta::detail
