// The JSON writer's exact text (order, escapes, floats, indentation) and the reader's limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernel/json/json.hpp"

using namespace orinth;

TEST(JsonFloat, PlainAndExponentForms) {
    struct Case { double value; const char* json; const char* expr; };
    const Case cases[] = {
        {3.0, "3.0", "3.0"},
        {0.5, "0.5", "0.5"},
        {-2.5, "-2.5", "-2.5"},
        {0.00001, "0.00001", "1e-5"},
        {0.0001, "0.0001", "0.0001"},
        {0.000025, "0.000025", "2.5e-5"},
        {1.5e-7, "1.5e-7", "1.5e-7"},
        {1e16, "1e16", "1e16"},
        {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
        {-2.5e20, "-2.5e20", "-2.5e20"},
        {1e20, "1e20", "1e20"},
        {123456.789, "123456.789", "123456.789"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {0.0, "0.0", "0.0"},
        {-0.0, "-0.0", "-0.0"},
        {5e-324, "5e-324", "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e308"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_float(c.value), c.json) << c.json;
        EXPECT_EQ(expr_float(c.value), c.expr) << c.expr;
    }
}

TEST(JsonFloat, NonFinite) {
    double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(json_float(std::nan("")), "null");
    EXPECT_EQ(json_float(inf), "null");
    EXPECT_EQ(expr_float(std::nan("")), "NaN");
    EXPECT_EQ(expr_float(inf), "inf");
    EXPECT_EQ(expr_float(-inf), "-inf");
    EXPECT_EQ(write_json(Json::array({inf, 1.0})), "[null,1.0]");
}

TEST(JsonWriter, CompactSortedAndKindsKept) {
    Json value = Json::object({{"b", 1}, {"a", Json::array({true, nullptr, -3, 2.0})}, {"A", "x"}});
    EXPECT_EQ(write_json(value), R"({"A":"x","a":[true,null,-3,2.0],"b":1})");
    EXPECT_EQ(write_json(json_int(5)), "5");
    EXPECT_TRUE(json_int(5).is_number_unsigned());
    EXPECT_TRUE(json_int(-5).is_number_integer() && !json_int(-5).is_number_unsigned());
    EXPECT_EQ(write_json(Json(18446744073709551615ull)), "18446744073709551615");
}

TEST(JsonWriter, StringEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string("nul\0", 4), R"("nul\u0000")"},
        {"\x7f", "\"\x7f\""},
        {"é→😀", "\"é→😀\""},
        {"/", "\"/\""},
        // Stray bytes from outside text (guest output) become U+FFFD rather than invalid output.
        {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(write_json(input), expected);
}

TEST(JsonWriter, IndentedForm) {
    Json value = Json::object({{"z", Json::object()}, {"a", Json::array({1, Json::array()})},
                               {"m", Json::object({{"k", "v"}})}});
    EXPECT_EQ(write_json_pretty(value),
              "{\n  \"a\": [\n    1,\n    []\n  ],\n  \"m\": {\n    \"k\": \"v\"\n  },\n  \"z\": {}\n}");
    EXPECT_EQ(write_json_pretty(Json::array()), "[]");
    EXPECT_EQ(write_json_pretty(7), "7");
}

TEST(JsonReader, ReadsKindsAndRoundTrips) {
    auto value = read_json(R"( {"u": 5, "s": -5, "f": 5.0, "t": "é\u00e9"} )");
    ASSERT_TRUE(value) << value.error();
    EXPECT_TRUE((*value)["u"].is_number_unsigned());
    EXPECT_TRUE((*value)["s"].is_number_integer());
    EXPECT_TRUE((*value)["f"].is_number_float());
    EXPECT_EQ(write_json(*value), R"({"f":5.0,"s":-5,"t":"éé","u":5})");
}

TEST(JsonReader, RefusesMalformedInput) {
    const char* bad[] = {"", "   ", "{", "[1,]", "{\"a\":1} x", "hello", "{'a':1}", "\"\xff\"", "01",
                         "[1] [2]", "NaN", "1e400"};
    for (const char* text : bad) {
        auto value = read_json(text);
        EXPECT_FALSE(value) << text;
        if (!value) {
            EXPECT_FALSE(value.error().empty());
        }
    }
}

TEST(JsonReader, NestingLimit) {
    std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(read_json(ok));
    std::string deep = std::string(129, '[') + std::string(129, ']');
    auto refused = read_json(deep);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("128"), std::string::npos);
    // A million levels must be refused without recursion trouble.
    EXPECT_FALSE(read_json(std::string(1'000'000, '[')));
    std::string objects;
    for (int i = 0; i < 200; ++i) objects += "{\"a\":";
    EXPECT_FALSE(read_json(objects + "1" + std::string(200, '}')));
}
