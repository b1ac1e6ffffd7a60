/*
 * Checks the UTF-8 helpers on raw bytes: strict validity, replacement of bad sequences with U+FFFD
 * (EF BF BD), and counting and cutting by scalar value.
 */
#include <gtest/gtest.h>

#include "base/utf8.h"

using namespace kiv::base;

TEST(Utf8, ValidityTable) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9t\xC3\xA9", true}, // é
        {"\xF0\x9F\x98\x80", true},  // emoji
        {"\xC0\xAF", false},         // overlong '/'
        {"\xE0\x80\xAF", false},     // overlong
        {"\xED\xA0\x80", false},     // surrogate
        {"\xF4\x90\x80\x80", false}, // past U+10FFFF
        {"\xC3", false},             // truncated
        {"\x80", false},             // lone continuation
        {"ok\xFFok", false},
    };
    for (const auto& c : cases) {
        // The failing bytes are printed in escaped form, since many of them are not readable text.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one subpart, then the next byte.
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "x"),
              "\xEF\xBF\xBD"
              "x");
    // Surrogate encodings: each byte stands alone.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
    // Input cut off in the middle of a character must still give valid output.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy("\xF0\x9F\x98")));
}

TEST(Utf8, CountsAndPrefixesScalarsNotBytes) {
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z"; // a é 😀 z
    // The text is 1 + 2 + 4 + 1 = 8 bytes but 4 scalars, so a prefix of 2 is three bytes long.
    EXPECT_EQ(utf8_scalar_count(text), 4u);
    EXPECT_EQ(utf8_prefix(text, 2), "a\xC3\xA9");
    EXPECT_EQ(utf8_prefix(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
    // A limit beyond the end returns the whole text.
    EXPECT_EQ(utf8_prefix(text, 10), text);
}
