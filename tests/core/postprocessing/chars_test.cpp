/*
 * Checks the character classes and UTF-8 helpers of the text post-processing against tables of
 * code points and strings. One table gives each code point's expected answer from six class
 * predicates. The other tables cover trimming, decoding of invalid bytes, counting without
 * combining marks, and the two lower-cased comparison forms, one dropping numbers and one keeping
 * them. Each row is checked on its own and prints its input when it fails, so a single broken
 * entry is easy to find.
 */
#include <gtest/gtest.h>

#include "core/postprocessing/chars.h"

namespace murel::core {
namespace {

TEST(CharClasses, MembersOfEachClass) {
    // One row per code point. In every row that is a horizontal blank it is also white space; the
    // reverse does not hold, because the line breaks (LF, CR, U+0085, U+2028) are white space but
    // not blanks.
    struct Case {
        char32_t c;
        bool blank, white, sentence_mark, closing, upper, mark;
    };
    // The ellipsis ends a sentence but is not closing punctuation, while the full stop,
    // exclamation and question marks are both. A comma is neither. Lower-case ё is not upper case,
    // while a Roman numeral is.
    const Case cases[] = {
        {U'\t', true, true, false, false, false, false},
        {U' ', true, true, false, false, false, false},
        {U'\u00A0', true, true, false, false, false, false},
        {U'\u2007', true, true, false, false, false, false},
        {U'\u202F', true, true, false, false, false, false},
        {U'\u3000', true, true, false, false, false, false},
        {U'\n', false, true, false, false, false, false},
        {U'\r', false, true, false, false, false, false},
        {U'\u0085', false, true, false, false, false, false},
        {U'\u2028', false, true, false, false, false, false},
        {U'\u200B', false, false, false, false, false, false},  // zero width space is no white space
        {U'.', false, false, true, true, false, false},
        {U'!', false, false, true, true, false, false},
        {U'?', false, false, true, true, false, false},
        {U'\u2026', false, false, true, false, false, false},
        {U',', false, false, false, false, false, false},
        {U'A', false, false, false, false, true, false},
        {U'Ё', false, false, false, false, true, false},
        {U'ё', false, false, false, false, false, false},
        {U'Σ', false, false, false, false, true, false},
        {U'\u2160', false, false, false, false, true, false},  // Roman numeral one: Uppercase
        {U'\u0301', false, false, false, false, false, true},
        {U'\u0903', false, false, false, false, false, true},  // spacing mark (Mc)
        {U'\u20DD', false, false, false, false, false, true},  // enclosing mark (Me)
        {U'\U0001F600', false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        // The rows hold only booleans, so without this trace in hex, failures for different code
        // points would print identical messages.
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.c));
        EXPECT_EQ(is_horizontal_blank(c.c), c.blank);
        EXPECT_EQ(is_white_space(c.c), c.white);
        EXPECT_EQ(is_sentence_mark(c.c), c.sentence_mark);
        EXPECT_EQ(is_closing_punctuation(c.c), c.closing);
        EXPECT_EQ(is_upper_case(c.c), c.upper);
        EXPECT_EQ(is_mark(c.c), c.mark);
    }
}

TEST(TrimBlanks, TrimsBlanksButNotLineBreaks) {
    // Blanks go from both ends, but trimming stops at a line break: " \r\n x \r\n " loses only its
    // outer spaces. An all-blank string becomes empty, and a thin space (U+2009) at the end is
    // trimmed too.
    const std::pair<std::string, std::string> cases[] = {
        {"  hello  ", "hello"},
        {"\t\u00A0\u3000слово\u2009", "слово"},
        {"\nline\n", "\nline\n"},
        {" \r\n x \r\n ", "\r\n x \r\n"},
        {"   ", ""},
        {"", ""},
        {"a b", "a b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_blanks(in), out) << in;
}

TEST(TrimWhiteSpace, TrimsLineBreaksToo) {
    // Unlike trim_blanks, line breaks are removed from both ends as well, including U+2028 and
    // U+0085, while the inner single space stays.
    EXPECT_EQ(trim_white_space(" \r\n x y\u2028\u0085 "), "x y");
    EXPECT_EQ(trim_white_space("\n\n"), "");
}

TEST(Utf8, InvalidBytesReadAsReplacementCharacter) {
    // A lone 0xFF byte and a two-byte lead cut off at the end each decode as U+FFFD, and
    // trim_blanks writes that character back out. Valid multi-byte text round-trips unchanged.
    EXPECT_EQ(decode_chars("a\xFF" "b"), U"a\uFFFDb");
    EXPECT_EQ(trim_blanks(" a\xC3 "), "a\uFFFD");
    EXPECT_EQ(encode_chars(U"ё😀"), "ё😀");
}

TEST(CountBaseChars, MarksDoNotCount) {
    // Only code points that are not combining marks are counted: a letter plus an acute accent is
    // 1, a lone mark is 0, and spaces, punctuation and each emoji count 1.
    const std::pair<std::string, std::size_t> cases[] = {
        {"e\u0301", 1},             // letter + combining acute
        {"е\u0308лка", 4},          // Cyrillic е + combining diaeresis
        {"a b.", 4},                // spaces and punctuation count
        {"😀👍", 2},
        {"", 0},
        {"\u0301", 0},
    };
    for (const auto& [in, n] : cases) EXPECT_EQ(count_base_chars(in), n) << in;
}

TEST(NormalizeForMatch, ComparisonForm) {
    // The comparison form composes, then lower-cases with full mappings. Hyphens, tabs and line
    // breaks vanish and so join the words on either side, and remaining spaces collapse to one.
    // Punctuation, digits and emoji are dropped, so text without letters becomes empty. ß is kept
    // as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"Hello,  World! 42", "hello world"},
        {"Ёлка-палка", "ёлкапалка"},
        {"Е\u0308ЛКА", "ёлка"},                          // composed, then lower-cased
        {"ΟΔΟΣ ΟΔΟΣ.", "οδος οδος"},                       // final sigma at each word end
        {"ΣΑΣ", "σας"},
        {"line\nbreak", "linebreak"},                     // a line break joins words
        {"tab\there", "tabhere"},                         // so does a tab
        {"  leading and trailing  ", "leading and trailing"},
        {"Привет 👋 мир", "привет мир"},
        {"Straße", "straße"},
        {"İstanbul", "i\u0307stanbul"},                   // full lower-case mapping
        {"... 123 ...", ""},
        {"Cafe\u0301!", "café"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_for_match(in), out) << in;
}

TEST(NormalizeKeepingNumbers, NumbersStayAndStayApart) {
    // Digit runs stay here, and a mark between two digits becomes a space, so "3.14" gives "3 14"
    // and "1-2" gives "1 2". Between a letter and a digit a hyphen still joins ("v2beta").
    const std::pair<std::string, std::string> cases[] = {
        {"Шаг 1.", "шаг 1"},
        {"Pull request 42.", "pull request 42"},
        {"Pi is 3.14 today.", "pi is 3 14 today"},
        {"Pi is 31.4 today.", "pi is 31 4 today"},
        {"1-2", "1 2"},
        {"v2-beta", "v2beta"},
        {"Hello,  World!", "hello world"},  // without numbers: as normalize_for_match
        {"Ёлка-палка", "ёлкапалка"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_keeping_numbers(in), out) << in;
}

}  // namespace
}  // namespace murel::core
