/*
 * Parses whole strings into numbers and returns nullopt for text that does not fit the grammar.
 * parse_f64 checks the form by hand while recording where the first significant digit stands, then
 * leaves the conversion to from_chars and uses that record only when the result is out of range.
 * parse_u64 checks for digits first and lets from_chars detect overflow.
 */
#include "common/numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace sorvenna::numbers {

namespace {

// Only a is folded to lower case, so b must already be lower case. The folding covers ASCII
// letters and does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_f64(std::string_view s) {
    bool negative = false;
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        // from_chars does not accept a leading plus, so the sign is removed here and applied again
        // to the result.
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals(body, "nan"))
        return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();

    // Validate the decimal form ourselves; from_chars is more permissive in places.
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    bool nonzero = false;
    long long lead = 0;  // decimal exponent of the first significant digit, before the exponent part
    // Counts integer digits from the first non-zero one: "0012.5" gives 2, so its leading digit
    // stands at 10^1.
    long long int_digits = 0;
    bool seen_nonzero_int = false;
    // Counts the zeros between the point and the first significant digit: "0.0025" gives 2, so its
    // leading digit stands at 10^-3.
    long long frac_zeros = 0;
    while (i < body.size() && is_digit(body[i])) {
        if (body[i] != '0') nonzero = true;
        if (nonzero) seen_nonzero_int = true;
        if (seen_nonzero_int) ++int_digits;
        ++i, ++mantissa_digits;
    }
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) {
            if (!nonzero) {
                if (body[i] != '0') nonzero = true;
                else ++frac_zeros;
            }
            ++i, ++mantissa_digits;
        }
    }
    if (mantissa_digits == 0) return std::nullopt;
    long long exponent = 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool eneg = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) eneg = body[i++] == '-';
        std::size_t edigits = 0;
        while (i < body.size() && is_digit(body[i])) {
            // The exponent stops growing once it reaches 100000000, so it stays below 10^9 and
            // cannot overflow however many digits follow; those digits are still consumed and
            // counted.
            if (exponent < 100000000) exponent = exponent * 10 + (body[i] - '0');
            ++i, ++edigits;
        }
        if (edigits == 0) return std::nullopt;
        if (eneg) exponent = -exponent;
    }
    if (i != body.size()) return std::nullopt;

    const double zero = negative ? -0.0 : 0.0;
    // A zero mantissa is zero whatever its exponent, and keeps its sign: "-0e999" gives -0.0.
    if (!nonzero) return zero;
    double v = 0;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (ec == std::errc() && ptr == body.data() + body.size()) return negative ? -v : v;
    // from_chars reports the same error for values too large and too small, so the decimal
    // position of the leading digit decides. "1e400" gives 0 + 400 and becomes infinity;
    // "0.001e-400" gives -3 - 400 and becomes a signed zero.
    if (ec == std::errc::result_out_of_range) {
        lead = seen_nonzero_int ? int_digits - 1 : -(frac_zeros + 1);
        const bool huge = lead + exponent > 0;
        if (huge) return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return zero;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (!is_digit(c)) return std::nullopt;
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // A value above the 64-bit range, such as 18446744073709551616, is refused instead of being
    // wrapped or saturated.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace sorvenna::numbers
