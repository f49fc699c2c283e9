// The nesting count that every parse of outside JSON is asked first.
#include <gtest/gtest.h>

#include <string>

#include "job.hpp"
#include "suite_values.hpp"

using brevant::Json;
using suite::values::json_too_deep;
using suite::values::parse_json;

TEST(JsonNesting, CountsListsAndObjectsOutsideStrings) {
    struct Case {
        std::string text;
        bool too_deep;
    };
    const std::string deep_objects = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s += "{\"a\":";
        return s;
    }();
    const Case cases[] = {
        {std::string(3, '[') + std::string(3, ']'), false},
        {std::string(4, '[') + std::string(4, ']'), true},
        {deep_objects, true},                                 // never closed: refused all the same
        {"[\"[[[[[[[[\", {\"k\": \"{{{{{{{{\"}]", false},      // brackets in strings do not count
        {"[\"\\\"[[[[[[[[\"]", false},                        // nor after an escaped quote
        {"[[[]],[[]],[[]],[[]]]", false},                     // siblings do not add up
        {"]]]]][[[", false},                                  // a stray close does not lower the count below 0
    };
    for (const auto& c : cases) {
        const auto deep = json_too_deep(c.text, 3);
        EXPECT_EQ(deep.has_value(), c.too_deep) << c.text.substr(0, 40);
        if (deep) EXPECT_EQ(*deep, "lists and objects nested more than 3 levels deep");
    }
}

TEST(JsonNesting, ParseRefusesTooDeepAndReadsTheRest) {
    EXPECT_TRUE(parse_json<Json>(std::string(200, '[') + std::string(200, ']')).is_discarded());
    const Json v = parse_json<Json>(R"({"parts": [{"name": "a[b"}]})");
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v["parts"][0]["name"], "a[b");
    EXPECT_TRUE(parse_json<Json>("{").is_discarded());
}
