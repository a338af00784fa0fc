/*
 * Checks the UTF-8 helpers. lossy_utf8 keeps valid text and puts a replacement sequence in place
 * of each invalid part. trim_whitespace and trim_whitespace_end strip Unicode white space, not
 * only ASCII. Converting with to_wide and back with from_wide returns the same bytes.
 */
#include "common/utf.h"

#include <gtest/gtest.h>

using namespace murel;

TEST(Utf8, LossyDecodeReplacesInvalidSequences) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},  // При
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                      // cut sequence
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three maximal subparts
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},          // emoji
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
    // A null pointer gives an empty string.
    EXPECT_EQ(lossy_utf8(static_cast<const char*>(nullptr)), "");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_whitespace(" \t\xC2\xA0text\xE3\x80\x80\n"), "text");
    // Only the end is trimmed, so the leading blanks stay.
    EXPECT_EQ(trim_whitespace_end("  a b \r\n"), "  a b");
    EXPECT_EQ(trim_whitespace("   "), "");
}

TEST(Utf8, WideRoundTrip) {
    std::string s = "Murel \xD0\x81 \xF0\x9F\x98\x80";
    EXPECT_EQ(from_wide(to_wide(s)), s);
}
