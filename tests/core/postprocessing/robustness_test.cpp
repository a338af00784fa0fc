/*
 * Runs every postprocessing step over hostile inputs and checks that each text result is
 * well-formed UTF-8 and that sentence splitting yields no empty pieces. The steps that return no
 * text are only called, and their results go unchecked. A second test checks which characters the
 * comparison form from normalize_for_match may hold.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/postprocessing/chars.h"
#include "core/postprocessing/cleanup.h"
#include "core/postprocessing/hallucinations.h"
#include "core/postprocessing/joining.h"
#include "core/postprocessing/prompt_echo.h"

namespace murel::core {
namespace {

// Holds only when decoding and then re-encoding give back the very same bytes, so any input the
// decoder would alter counts as invalid.
bool valid_utf8(const std::string& text) { return encode_chars(decode_chars(text)) == text; }

// Texts an engine or a broken file could hand over: damaged UTF-8, encoded surrogates, NUL
// bytes, lone marks, long runs of the characters the steps look for.
std::vector<std::string> nasty_texts() {
    // The explicit length of 6 keeps the NUL byte and what follows it; a bare literal would end
    // the string at the NUL.
    std::vector<std::string> texts = {
        std::string("a\0b. c", 6),
        "\xED\xA0\x80 surrogate. \xF4\x90\x80\x80 beyond",
        "\xC3",
        "\u0301\u0301. \u0301",
        "«««»»»",
        "[[[[]]]] **** ♪",
        "—\n—\n— ",
        "\r\n\r\n",
        "…" + std::string(5000, '.') + "…",
        std::string(3000, '*') + "x" + std::string(3000, '*'),
    };
    std::string big;
    // Two thousand repetitions of ellipses, double spaces, dashes and guillemets make one long
    // text with many occurrences of each.
    for (int i = 0; i < 2000; ++i) big += "Шаг " + std::to_string(i) + "... Ёлка  — «да». ";
    texts.push_back(big);
    return texts;
}

TEST(Robustness, EveryStepReturnsValidUtf8) {
    const CatalogueSets& sets = load_catalogue();
    const auto rules = compile_vocabulary(std::vector<VocabularyEntry>{{"ёлка", "Ёлка"}, {"a", "b"}});
    for (const std::string& text : nasty_texts()) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_TRUE(valid_utf8(trim_blanks(text)));
        EXPECT_TRUE(valid_utf8(resolve_ellipses(text, true)));
        EXPECT_TRUE(valid_utf8(join_texts(std::vector<std::string>{text, text}, false)));
        EXPECT_TRUE(valid_utf8(fix_dialogue(text)));
        EXPECT_TRUE(valid_utf8(cleanup_text(sets, text)));
        EXPECT_TRUE(valid_utf8(clean_up_chain(text, std::string("prompt"), sets, rules)));
        for (const std::string& sentence : split_sentences(text)) {
            EXPECT_FALSE(sentence.empty());
            EXPECT_TRUE(valid_utf8(sentence));
        }
        collapse_repeats(text);
        check_last_sentence(text, text, sets);
        mostly_contained(text, text);
        compression_ratio(text);
    }
}

// A space must be neither first nor last and must be followed by a non-space. Any other character
// must be a mark or a word character other than an ASCII digit. In "a b" the space at index 1 is
// followed by 'b' and passes.
TEST(Robustness, ComparisonFormHoldsOnlyLettersMarksAndSingleSpaces) {
    for (const std::string& text : nasty_texts()) {
        const std::string form = normalize_for_match(text);
        const std::u32string chars = decode_chars(form);
        for (std::size_t i = 0; i < chars.size(); ++i) {
            if (chars[i] == U' ') {
                EXPECT_TRUE(i > 0 && i + 1 < chars.size() && chars[i + 1] != U' ') << form;
            } else {
                EXPECT_TRUE(is_mark(chars[i]) || (is_word_char(chars[i]) && !(chars[i] >= U'0' && chars[i] <= U'9')))
                    << form;
            }
        }
    }
}

}  // namespace
}  // namespace murel::core
