/*
 * Feeds the JSON parser malformed, awkward and valid texts and checks the tree or the error it
 * returns. Objects are read as ordered member lists, which lets repeated keys survive. Number
 * checks go through as_unsigned, which refuses a parsed value by its range or by its type.
 */
#include <gtest/gtest.h>

#include "base/strict_json.h"

using namespace kiv::base;

TEST(StrictJson, RefusesWhatADomParserForgives) {
    struct Case {
        std::string text;
        std::string error_start;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma"},
        {"[1,]", "trailing comma"},
        {"{'a':1}", "key must be a string"},
        {"01", "invalid number"},
        {"1.", "invalid number"},
        {"\"a\tb\"", "control character"},
        {"\"\\x\"", "invalid escape"},
        {"\"\\udc00\"", "lone leading surrogate"},
        {"\"\xFF\"", "invalid unicode code point"},
        {"nul", "EOF while parsing a value"},
        {"{\"a\" 1}", "expected `:`"},
        {"{\n  \"a\": tru\n}", "expected ident at line 2 column 10"},
        {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto r = json::parse(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test and the rest of the message stays free.
        EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.text << " -> " << r.error();
    }
}

TEST(StrictJson, KeepsRepeatedMembersInOrder) {
    auto r = json::parse(R"({"a": 1, "a": "two", "b": [true, null, -3.5e2]})");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->members.size(), 3u);
    EXPECT_EQ(r->members[0].key, "a");
    EXPECT_EQ(r->members[1].value.text, "two");
    const auto& arr = r->members[2].value.items;
    ASSERT_EQ(arr.size(), 3u);
    EXPECT_TRUE(arr[0].boolean);
    EXPECT_EQ(arr[1].kind, json::Value::Kind::null);
    // A fraction or exponent makes the number non-integral even though -3.5e2 equals the whole
    // number -350.
    EXPECT_FALSE(arr[2].integral);
    EXPECT_DOUBLE_EQ(arr[2].number, -350.0);
}

TEST(StrictJson, DecodesEscapesAndSurrogatePairs) {
    // The raw literal hands the backslashes to the parser untouched. The pair d83d, de00 joins to
    // U+1F600, which is the four bytes F0 9F 98 80.
    auto r = json::parse(R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->text, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(StrictJson, UnsignedRangeAndTypes) {
    // Calling value() requires the text to parse, so the errors below come from as_unsigned and
    // not from the parser.
    auto num = [](const char* text) {
        return json::parse(text).value();
    };
    EXPECT_EQ(json::as_unsigned(num("65535"), 65535, "u16").value(), 65535u);
    EXPECT_NE(json::as_unsigned(num("65536"), 65535, "u16")
                  .error()
                  .find("invalid value: integer `65536`, expected u16"),
              std::string::npos);
    EXPECT_NE(json::as_unsigned(num("-1"), 65535, "u16").error().find("invalid value"),
              std::string::npos);
    EXPECT_NE(json::as_unsigned(num("1.0"), 65535, "u16")
                  .error()
                  .find("invalid type: floating point `1.0`"),
              std::string::npos);
    EXPECT_NE(
        json::as_unsigned(num("\"80\""), 65535, "u16").error().find("invalid type: string \"80\""),
        std::string::npos);
    // This is too large for 64 bits, yet it must be reported as out of range, not wrapped into a
    // small number.
    EXPECT_NE(json::as_unsigned(num("99999999999999999999999"), 65535, "u16")
                  .error()
                  .find("invalid value"),
              std::string::npos);
}
