// The JSON writer's exact text (order, escapes, floats, indentation) and the reader's limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernel/json/json.hpp"

using namespace orinth;

// Pins the exact text of the JSON writer and the verdicts of the reader. The first tests compare
// the results of json_float, expr_float, write_json and write_json_pretty with literal strings, so
// a change of one byte fails. The reader tests go from fixed good and bad inputs to a comparison
// with the JSON library's own parser: expect_like_reference feeds one text to both, and
// same_document compares what they built. The tests share no state and can run in any order.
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
    // The two forms differ only for small magnitudes: 0.000025 stays plain in JSON but is 2.5e-5
    // in an expression, while 1.5e-7 takes an exponent in both. At the upper end both switch
    // together: 9999999999999998.0 is plain and 1e16 is not.
    for (const Case& c : cases) {
        EXPECT_EQ(json_float(c.value), c.json) << c.json;
        EXPECT_EQ(expr_float(c.value), c.expr) << c.expr;
    }
}

// JSON has no spelling for NaN or the infinities, so json_float falls back to null, while
// expr_float keeps them apart, sign included.
TEST(JsonFloat, NonFinite) {
    double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(json_float(std::nan("")), "null");
    EXPECT_EQ(json_float(inf), "null");
    EXPECT_EQ(expr_float(std::nan("")), "NaN");
    EXPECT_EQ(expr_float(inf), "inf");
    EXPECT_EQ(expr_float(-inf), "-inf");
    // The array writer must apply the same fallback to its elements; a bare inf here would make
    // the whole text invalid JSON.
    EXPECT_EQ(write_json(Json::array({inf, 1.0})), "[null,1.0]");
}

TEST(JsonWriter, CompactSortedAndKindsKept) {
    // Keys come out in byte order, so "A" (0x41) precedes "a" (0x61) although it was given last.
    Json value = Json::object({{"b", 1}, {"a", Json::array({true, nullptr, -3, 2.0})}, {"A", "x"}});
    EXPECT_EQ(write_json(value), R"({"A":"x","a":[true,null,-3,2.0],"b":1})");
    EXPECT_EQ(write_json(json_int(5)), "5");
    EXPECT_TRUE(json_int(5).is_number_unsigned());
    // The library counts unsigned numbers as integers too, so both checks are needed to show that
    // -5 is held as signed.
    EXPECT_TRUE(json_int(-5).is_number_integer() && !json_int(-5).is_number_unsigned());
    // This is 2^64 - 1, which fits only the unsigned kind; passing through a signed integer or a
    // double would change the digits.
    EXPECT_EQ(write_json(Json(18446744073709551615ull)), "18446744073709551615");
}

TEST(JsonWriter, StringEscapes) {
    // Inputs holding a NUL need an explicit length, or the string would end before it. The literal
    // after \xff is split because a hex escape would otherwise swallow the "b" as another digit.
    // DEL, the slash and valid UTF-8 pass through unescaped, and the invalid pair C0 AF gives one
    // U+FFFD for each byte.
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

TEST(JsonWriter, EscapesAtEveryOffsetOfARun) {
    // Plain runs are scanned several bytes at a time: each byte that stops a run is put at every
    // offset of a longer plain text, and the text around it must come out unchanged.
    const std::pair<std::string, std::string> stops[] = {
        {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string(1, '\0'), "\\u0000"},
        {"\x1f", "\\u001f"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xFF", "\xEF\xBF\xBD"}, {"\xC3", "\xEF\xBF\xBD"},
    };
    const std::string plain = "abcdefghijklmnopqrstu !~\x7f";
    for (const auto& [stop, escaped] : stops) {
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            const std::string text = plain.substr(0, at) + stop + plain.substr(at);
            const std::string expected = "\"" + plain.substr(0, at) + escaped + plain.substr(at) + "\"";
            EXPECT_EQ(write_json(text), expected) << ::testing::PrintToString(text);
        }
    }
}

namespace {

// Writes `value` through JsonWriter's calls, member by member, as the program tree's writer does.
void replay(JsonWriter& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object:
            out.begin_object();
            for (const auto& [name, member] : value.items()) {
                out.key(name);
                replay(out, member);
            }
            out.end_object();
            return;
        case Json::value_t::array:
            out.begin_array();
            for (const Json& element : value) replay(out, element);
            out.end_array();
            return;
        case Json::value_t::string: out.string(value.get_ref<const std::string&>()); return;
        case Json::value_t::boolean: out.boolean(value.get<bool>()); return;
        case Json::value_t::number_float: out.number(value.get<double>()); return;
        case Json::value_t::number_integer: out.integer(value.get<std::int64_t>()); return;
        case Json::value_t::null: out.null(); return;
        default: out.json(value); return;  // unsigned integers and anything else as a document
    }
}

}  // namespace

TEST(JsonWriter, DirectWritingInBothFormsMatchesTheDocument) {
    // Deep enough that the indentation runs past one copy of the spaces.
    Json deep = "bottom";
    for (int i = 0; i < 150; ++i) deep = Json::array({i % 2 ? Json::object({{"k\"", deep}}) : deep});
    const Json documents[] = {
        Json::object(),
        Json::array(),
        Json("top-level \"text\"\n"),
        Json::object({{"a\"b\\c\n\x01\xC3\xA9\xFF", Json::array({1.5, -0.0, 1e300, -3, 7u, nullptr, true, false})},
                      {"e", Json::object()},
                      {"l", Json::array()},
                      {"s", "line\none\ttab \"q\" back\\slash \x7f \xE2\x86\x92"},
                      {"j", Json::object({{"z", Json::array({Json::object({{"y", "\x02"}})})}})}}),
        deep,
    };
    // Short texts are written as one block when they need no escape: every length around that
    // bound, with and without a byte that stops it at each place, as names and as values.
    Json short_texts = Json::object();
    for (std::size_t length = 0; length <= 18; ++length) {
        const std::string plain = std::string("abcdefghijklmnopqrs").substr(0, length);
        short_texts[plain] = plain;
        for (const std::string stop : {"\"", "\\", "\n", "\x1f", "\xC3\xA9", "\xFF"})
            for (std::size_t at = 0; at < length; ++at) {
                std::string text = plain;
                text.replace(at, 1, stop);
                short_texts[text] = Json::array({text, plain.substr(0, at)});
            }
    }
    std::vector<Json> all(std::begin(documents), std::end(documents));
    all.push_back(short_texts);
    for (const Json& document : all) {
        for (int indent : {0, 2, 4}) {
            std::string reference;
            append_json_at(reference, document, indent, 0);
            std::string direct;
            {
                JsonWriter out(direct, indent);
                replay(out, document);
            }
            EXPECT_EQ(direct, reference) << reference;

            std::string escaped = "\"";
            {
                JsonWriter out(escaped, indent, JsonForm::string_content);
                replay(out, document);
            }
            escaped += "\"";
            std::string expected;
            append_json_string(expected, reference);
            EXPECT_EQ(escaped, expected) << reference;
            // And the reader takes the escaped form back to the text.
            auto back = read_json(escaped);
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(back->get<std::string>(), reference);
        }
    }
}

TEST(JsonWriter, IndentedForm) {
    Json value = Json::object({{"z", Json::object()}, {"a", Json::array({1, Json::array()})},
                               {"m", Json::object({{"k", "v"}})}});
    EXPECT_EQ(write_json_pretty(value),
              "{\n  \"a\": [\n    1,\n    []\n  ],\n  \"m\": {\n    \"k\": \"v\"\n  },\n  \"z\": {}\n}");
    EXPECT_EQ(write_json_pretty(Json::array()), "[]");
    EXPECT_EQ(write_json_pretty(7), "7");
    // Indentation at every width up to well past one block of spaces, against the library's own
    // indented text (the same for documents without floats).
    Json deep = "bottom";
    for (int i = 0; i < 80; ++i) deep = i % 3 ? Json::object({{"k", deep}, {"n", i}}) : Json::array({deep, "x"});
    for (int indent : {1, 2, 4}) {
        std::string text;
        append_json_at(text, deep, indent, 0);
        EXPECT_EQ(text, deep.dump(indent));
    }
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
    // The reader is stricter than the writer about bytes: a stray \xff is refused here, not
    // replaced. 1e400 is well formed but too large for a double, and is refused as well.
    const char* bad[] = {"", "   ", "{", "[1,]", "{\"a\":1} x", "hello", "{'a':1}", "\"\xff\"", "01",
                         "[1] [2]", "NaN", "1e400"};
    for (const char* text : bad) {
        auto value = read_json(text);
        EXPECT_FALSE(value) << text;
        // EXPECT_FALSE does not stop the loop, so the error is read only when there is one.
        if (!value) {
            EXPECT_FALSE(value.error().empty());
        }
    }
}

TEST(JsonReader, NestingLimit) {
    // The limit is inclusive: 128 open arrays are accepted and the 129th is refused, with the
    // limit named in the message.
    std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(read_json(ok));
    std::string deep = std::string(129, '[') + std::string(129, ']');
    auto refused = read_json(deep);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("128"), std::string::npos);
    // A million levels must be refused without recursion trouble.
    EXPECT_FALSE(read_json(std::string(1'000'000, '[')));
    std::string objects;
    // Objects count towards the depth as arrays do; the text is balanced, so only its 200 levels
    // can cause the refusal.
    for (int i = 0; i < 200; ++i) objects += "{\"a\":";
    EXPECT_FALSE(read_json(objects + "1" + std::string(200, '}')));
}

namespace {

// The same document, kinds of numbers included (5 unsigned, -5 signed and 5.0 float differ here).
bool same_document(const Json& a, const Json& b) {
    // Types are compared first because the library's == treats 5 and 5.0 as equal.
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // The iterators advance in step, and the size check above keeps y from running past its
        // end.
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !same_document(*x, *y)) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_document(a[i], b[i])) return false;
        return true;
    }
    // -0.0 == 0.0 is true, so the sign bit has to be compared separately.
    if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
    return a == b;
}

// The reader against the library's own strict parser, which is the reference for what JSON is:
// the same verdict, and on acceptance the same document.
void expect_like_reference(std::string_view text) {
    // The last argument turns exceptions off, so malformed text gives a discarded value that can
    // be tested.
    const Json reference = Json::parse(text.begin(), text.end(), nullptr, false);
    auto value = read_json(text);
    // A failed ASSERT leaves only this helper, not the calling test; a caller that wants to stop
    // must check for it.
    ASSERT_EQ(value.has_value(), !reference.is_discarded())
        << "text: " << ::testing::PrintToString(std::string(text))
        << (value ? "" : " error: " + value.error());
    if (value) {
        EXPECT_TRUE(same_document(*value, reference)) << ::testing::PrintToString(std::string(text));
    }
}

}  // namespace

TEST(JsonReader, AgreesWithTheReferenceParser) {
    // No expected verdicts are listed, since the reference decides each one. For the repeated key
    // in {"a":1,"a":2}, both parsers must also keep the same value.
    const char* cases[] = {
        // white space, the byte order mark, trailing text
        " \t\r\n1 \n", "\xEF\xBB\xBF{}", "\xEF\xBB{}", "1 2", "{} ,", "\v1", "\f1", 
        // literals
        "true", "false", "null", "tru", "nul", "True", "[true false]", "nullx",
        // numbers: zero, signs, fractions, exponents, 64-bit edges, overflow and underflow
        "0", "-0", "-0.0", "00", "-", "+1", ".5", "1.", "1.e5", "1e", "1e+", "1E-2", "1e05", "-01",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "123456789012345678901234567890", "1e308", "1.8e308", "-1e400", "1e-400", "5e-324", "2.2250738585072011e-308",
        "0.1", "3.141592653589793238462643383279", "1E400", "[1,-1,1.0,-0]", "0x10", "Infinity", "-NaN",
        // strings: escapes, surrogates, control characters, UTF-8
        R"("\"\\\/\b\f\n\r\t")", R"("\u0000")", R"("\u00e9\u20AC")", R"("\ud83d\ude00")", R"("\ud83d")",
        R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u12")", R"("\u12G4")", R"("\x")", R"("\')",
        "\"a\tb\"", "\"a\nb\"", "\"\x1f\"", "\"\x7f\"", "\"\xC3\xA9\"", "\"\xC3\"", "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF0\x9D\x84\x9E\"", "\"\xE2\x82\"", "\"\xFF\"", "\"abc",
        "\"", "'a'",
        // structure
        "[]", "{}", "[[]]", "[1,]", "[,1]", "[1 2]", "[", "]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}",
        "{\"a\" : 1 , \"b\" : [ ] }", "{\"a\":1,\"a\":2}", "{\"b\":1,\"a\":{\"a\":[{}]}}", "{1:2}", "{\"a\":1}}",
        "{\"a\" 1}", "[\"a\":1]", "{\"\":0}",
    };
    // Each entry is measured up to its first NUL, so text containing one needs a view with an
    // explicit length.
    for (const char* text : cases) expect_like_reference(text);
    // A NUL byte inside a string is a control character.
    expect_like_reference(std::string_view("\"a\0b\"", 5));
}

TEST(JsonReader, NulByteAfterTheValueIsTrailingText) {
    // The reference parser stops at a NUL byte as if the text ended there; this reader does not
    // let anything but white space follow the value.
    for (std::string_view text : {std::string_view("[1]\0", 4), std::string_view("{}\0{\"a\":1}", 10),
                                  std::string_view("1 \0 ", 4)}) {
        auto value = read_json(text);
        ASSERT_FALSE(value) << ::testing::PrintToString(std::string(text));
        // Checking the message shows that the refusal came from the trailing text and not from
        // some other error.
        EXPECT_NE(value.error().find("after the value"), std::string::npos) << value.error();
    }
}

TEST(JsonReader, AgreesWithTheReferenceParserOnMutatedDocuments) {
    // Small, seeded mutations of valid and nearly valid documents: bytes replaced, removed,
    // duplicated and inserted, with the bytes that matter most to a JSON reader.
    const std::string seeds[] = {
        R"({"a":[1,2.5,-3,"x\u00e9",null,true,{"b":{}}],"c":-0.0})",
        R"([1e16,1.5e-7,-0.0,18446744073709551615,-9223372036854775808,12345678901234567890123])",
        R"(["\"\\\/\b\f\n\r\t","\ud83d\ude00","é€𝄞","\u0000"])",
        R"({"z":[[[[{"a":[]}]]]],"a":{"":0},"a\u0000b":1E40})",
        R"( {"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x","arguments":{}}} )",
    };
    // The picks below use sizeof minus one, which leaves out the closing NUL. That matters because
    // the two parsers disagree on a NUL after the value.
    const char alphabet[] = "{}[]:,\"\\/0123456789-+.eEtrufalsn \t\n\x01\x7f\xC3\xA9\xED\xFF";
    // The fixed start makes every run produce the same texts, so a failure can be repeated. It
    // must not be zero, because shifts and xors would then give zero forever. The state carries
    // over between seeds, so changing one seed can alter the mutations of those after it.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (const std::string& seed : seeds) {
        expect_like_reference(seed);
        for (int round = 0; round < 3000; ++round) {
            std::string text = seed;
            const int edits = 1 + static_cast<int>(next() % 3);
            // An erase can empty the text, and the modulo by its size would then divide by zero.
            for (int e = 0; e < edits && !text.empty(); ++e) {
                const std::size_t at = next() % text.size();
                const char byte = alphabet[next() % (sizeof alphabet - 1)];
                switch (next() % 4) {
                    case 0: text[at] = byte; break;
                    case 1: text.erase(at, 1); break;
                    case 2: text.insert(at, 1, text[at]); break;
                    case 3: text.insert(at, 1, byte); break;
                }
            }
            expect_like_reference(text);
            // Stops at the first disagreement on the verdict; without this the loop would go on
            // and could report thousands more.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}
