/*
 * Checks text and number helpers against fixed cases, then the conversion of a vector to two
 * angles. Where a helper can refuse its input, the cases pair valid texts with near misses, and an
 * empty optional stands for refusal. The tests share only the infinity constant, so they can run
 * in any order. Expected strings are compared byte for byte, so a change in rounding, sign or
 * escaping shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

using namespace sorvenna;

namespace {
const double kInf = std::numeric_limits<double>::infinity();
}

TEST(NumberGrammar, Reals) {
    // An empty value means the whole text must be refused. Overflow is not refusal: 1e999 gives
    // infinity and 1e-999 gives zero.
    struct Case { const char* text; std::optional<double> value; };
    const Case cases[] = {
        {"1e2", 100.0}, {"+640", 640.0}, {"-0.25", -0.25}, {".5", 0.5}, {"5.", 5.0}, {"1E-3", 0.001},
        {"2.5e+1", 25.0}, {"inf", kInf}, {"-Infinity", -kInf}, {"+INF", kInf}, {"1e999", kInf},
        {"-1e999", -kInf}, {"1e-999", 0.0}, {"0000.000e5", 0.0},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {".", std::nullopt},
        {"e5", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"1,000", std::nullopt}, {"0x10", std::nullopt}, {"1.2.3", std::nullopt},
        {"infin", std::nullopt}, {"nan(1)", std::nullopt}, {"--1", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto v = numbers::parse_f64(c.text);
        // This has to be an assertion that ends the test, because the comparison below
        // dereferences both optionals.
        ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
        if (v) {
            EXPECT_EQ(*v, *c.value) << c.text;
        }
    }
    // NaN is unequal even to itself, so it cannot go through the table's equality check.
    EXPECT_TRUE(std::isnan(*numbers::parse_f64("nan")));
    EXPECT_TRUE(std::isnan(*numbers::parse_f64("-NaN")));
    // Negative zero compares equal to zero, so only the sign bit shows that the minus survived,
    // also after underflow.
    EXPECT_TRUE(std::signbit(*numbers::parse_f64("-0")));
    EXPECT_TRUE(std::signbit(*numbers::parse_f64("-1e-999")));
}

TEST(NumberGrammar, Unsigned) {
    EXPECT_EQ(numbers::parse_u64("+640"), 640u);
    EXPECT_EQ(numbers::parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    // The long number is one above the largest 64-bit value accepted above, so it must be refused
    // and not wrap to 0.
    for (const char* bad : {"", "+", "-640", "640.0", "18446744073709551616", "1e3", " 1", "0x1"})
        EXPECT_FALSE(numbers::parse_u64(bad).has_value()) << bad;
}

TEST(Text, TrimsUnicodeSpaceAndChecksUtf8) {
    EXPECT_EQ(text::trim(" \t12.5\r\n"), "12.5");
    EXPECT_EQ(text::trim("\u00a0\u3000x y\u2009"), "x y");
    EXPECT_EQ(text::trim("\u00e9"), "\u00e9");  // a non-space two-byte character stays
    EXPECT_EQ(text::trim("  "), "");
    EXPECT_TRUE(text::is_utf8("M31 \u00e9\u2603"));
    EXPECT_FALSE(text::is_utf8("\xff"));
    EXPECT_FALSE(text::is_utf8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(text::is_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(text::is_utf8("\xe2\x98"));      // cut short
}

TEST(Json, EscapesAsTheResultNeeds) {
    EXPECT_EQ(json::escape("a\"b\\c/d"), "a\\\"b\\\\c/d");
    EXPECT_EQ(json::escape("l1\nl2\r\t"), "l1\\nl2\\r\\t");
    // Control characters outside newline, return and tab take the four-digit form, even backspace.
    EXPECT_EQ(json::escape("\x1b[0m\b"), "\\u001b[0m\\u0008");
    EXPECT_EQ(json::escape("\x7f \u00e9"), "\x7f \u00e9");
    // Bytes of another encoding (a Latin-1 name, a cut sequence, a surrogate)
    // become U+FFFD one by one; the text stays UTF-8.
    EXPECT_EQ(json::escape("out\xe9.tif"), "out\xef\xbf\xbd.tif");
    EXPECT_EQ(json::escape("\xc3"), "\xef\xbf\xbd");
    // Three bytes go in and three replacement characters come out, each written as the bytes ef bf
    // bd.
    EXPECT_EQ(json::escape("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(json::string_array({}), "[]");
    const std::vector<std::string> two{"a", "q\""};
    EXPECT_EQ(json::string_array(two), "[\"a\",\"q\\\"\"]");
}

TEST(Json, NumberForms) {
    // The number form rounds to nine decimals and drops trailing zeros, so 4e-10 gives 0 while the
    // shortest form keeps every digit needed. Both avoid exponents and write 0 for infinity and
    // NaN, which JSON cannot express.
    struct Case { double v; const char* number; const char* shortest; };
    const Case cases[] = {
        {1.5, "1.5", "1.5"}, {2.0, "2", "2"}, {-0.25, "-0.25", "-0.25"}, {1e-10, "0", "0.0000000001"},
        {123.0, "123", "123"}, {0.1, "0.1", "0.1"}, {-0.0, "-0", "-0"}, {kInf, "0", "0"},
        {std::nan(""), "0", "0"}, {12.5, "12.5", "12.5"}, {1e-7, "0.0000001", "0.0000001"}, {4e-10, "0", "0.0000000004"}, {-1e-10, "-0", "-0.0000000001"}, {1e21, "1000000000000000000000", "1000000000000000000000"},
        {1234.5678, "1234.5678", "1234.5678"}, {3605.5512754639894, "3605.551275464", "3605.5512754639894"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::number(c.v), c.number) << c.v;
        EXPECT_EQ(json::shortest(c.v), c.shortest) << c.v;
    }
    EXPECT_EQ(json::shortest(1e-20), "0.00000000000000000001");
    EXPECT_EQ(json::fixed(-0.0, 3), "-0.000");
    EXPECT_EQ(json::fixed(kInf, 2), "0.00");
    EXPECT_EQ(json::fixed(2.675, 2), "2.67");  // correctly rounded from the binary value
    EXPECT_EQ(json::exponent12(1.234567890123e-7), "1.234567890123e-7");
    EXPECT_EQ(json::exponent12(-2500.0), "-2.500000000000e3");
    EXPECT_EQ(json::exponent12(0.0), "0.000000000000e0");
}

TEST(Numeric, VecToRadec) {
    // The negative y axis must give 270 degrees, not -90, so the first angle is not the raw atan2
    // result.
    auto [ra, dec] = numeric::vec_to_radec(0, -1, 0);
    EXPECT_DOUBLE_EQ(ra, 1.5 * std::numbers::pi);
    EXPECT_DOUBLE_EQ(dec, 0.0);
    // The length of 2 must not matter. The first angle is left unchecked because it has no meaning
    // at the pole.
    std::tie(ra, dec) = numeric::vec_to_radec(0, 0, 2);
    EXPECT_DOUBLE_EQ(dec, std::numbers::pi / 2);
    // A zero vector has no direction; the second angle must still be 0 and not NaN.
    std::tie(ra, dec) = numeric::vec_to_radec(0, 0, 0);
    EXPECT_EQ(dec, 0.0);
}
