#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/postprocessing/joining.h"

namespace murel::core {
namespace {

using Sentences = std::vector<std::string>;

TEST(SplitSentences, Table) {
    const std::pair<std::string, Sentences> cases[] = {
        {"Hello. World", {"Hello.", "World"}},
        {"Pi is 3.14 today.", {"Pi is 3.14 today."}},
        {"Корпус А. Этаж два. Да.", {"Корпус А. Этаж два.", "Да."}},
        {"Block A. Floor two", {"Block A. Floor two"}},
        {"see a. b.", {"see a.", "b."}},                   // lower-case initial ends the sentence
        {"Room 7. Next", {"Room 7.", "Next"}},              // a digit is no initial
        {"Wait... what?! Yes", {"Wait...", "what?!", "Yes"}},
        {"Так… Дальше", {"Так…", "Дальше"}},
        {"Кто? Я!", {"Кто?", "Я!"}},                        // only "." keeps an initial
        {"Э\u0301. Дальше", {"Э\u0301. Дальше"}},           // initial with a combining accent
        {"Ok.\nNext.", {"Ok.", "\nNext."}},                 // a line break stays with the next sentence
        {"First.\r\nSecond.", {"First.", "\r\nSecond."}},
        {"Hi 👋. Bye 🙂", {"Hi 👋.", "Bye 🙂"}},
        {"  \t  ", {}},
        {"", {}},
        {"No mark at all", {"No mark at all"}},
        {". . .", {".", ".", "."}},
        {"Ends with space. ", {"Ends with space."}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(split_sentences(in), out) << in;
}

struct JoinCase {
    std::vector<std::string> texts;
    bool drop_trailing;
    std::string expected;
};

TEST(JoinTexts, Table) {
    const JoinCase cases[] = {
        {{"Привет... ", " как дела"}, true, "Привет как дела"},
        {{"Hello...", "World"}, true, "Hello. World"},
        {{"Really?..", "Yes"}, true, "Really? Yes"},
        {{"Wait..."}, true, "Wait"},
        {{"Wait..."}, false, "Wait..."},
        {{"So…"}, false, "So..."},
        {{"So…"}, true, "So"},
        {{"", "  "}, true, ""},
        {{"", "  "}, false, ""},
        {{}, false, ""},
        {{"a  b", "c"}, true, "a b c"},                        // double spaces collapse
        {{"\r\nFirst part.\r\n", "\tsecond part"}, true, "First part. second part"},
        {{"...Начало", "текста"}, true, "Начало текста"},      // leading ellipsis disappears
        {{"Итак…", "Потом"}, false, "Итак. Потом"},
        {{"Итак…...", "потом"}, false, "Итак потом"},           // a mixed run is one ellipsis
        {{"Ну…", "…", "Да"}, false, "Ну. Да"},
        {{"A", "...", "..."}, false, "A..."},
        {{"A"}, false, "A"},
        {{"Один. Два."}, true, "Один. Два."},                  // a single full stop is ordinary
        {{"Ёлки…", "Ёжик"}, true, "Ёлки. Ёжик"},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.texts));
        EXPECT_EQ(join_texts(c.texts, c.drop_trailing), c.expected);
    }
}

// A joiner fed one piece at a time says at every step what join_texts says of the pieces so far.
TEST(TextJoiner, AgreesWithJoinTextsAfterEveryPiece) {
    const std::vector<std::vector<std::string>> cases = {
        {"Привет... ", " как дела", "Итак…", "Потом", "Ну…", "…", "Да"},
        {"Wait...", "", "  ", "what", "Really?..", "Yes..."},
        {"...", "…", "A", "...", "...", "b…", "\tC", "\r\n...\n", "end…  "},
        {"3...5", "Wait...#tag", "«Ну...»", "Так...,", "..., ладно"},
        {"\xC3", "\xE2\x80", "\xA6", "...\xF0"},  // damaged UTF-8 at the joints
    };
    for (const auto& texts : cases) {
        TextJoiner joiner;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            joiner.append(texts[i]);
            const std::vector<std::string> prefix(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            SCOPED_TRACE(testing::PrintToString(prefix));
            EXPECT_EQ(joiner.count(), prefix.size());
            EXPECT_EQ(joiner.text(true), join_texts(prefix, true));
            EXPECT_EQ(joiner.text(false), join_texts(prefix, false));
        }
    }
}

TEST(JoinTexts, EllipsisWithoutFollowingSpaceKeepsWordsApart) {
    const std::pair<std::string, std::string> cases[] = {
        {"3...5", "3 5"},
        {"Wait...What", "Wait. What"},
        {"wait...what", "wait what"},
        {"Да…Нет", "Да. Нет"},
        {"да…нет", "да нет"},
        {"Stop?..Go", "Stop? Go"},
        {"...start", "start"},
        {"Wait...😀", "Wait 😀"},
        {"Ну...(да)", "Ну (да)"},
        {"«Ну...»", "«Ну»"},               // no space before closing punctuation
        {"Так...,  ладно", "Так, ладно"},
        // A straight quote or a sign before a letter or digit begins the next word; at the end,
        // before white space or before more punctuation it closes the word before.
        {"Wait...\"Hi\"", "Wait \"Hi\""},
        {"Ну...\"да\"", "Ну \"да\""},
        {"Так...'да'", "Так 'да'"},
        {"Say...'5'", "Say '5'"},
        {"\"Ну...\"", "\"Ну\""},
        {"'Stop...'", "'Stop'"},
        {"\"Wait...\" he said", "\"Wait\" he said"},
        {"«Да...\"», ладно", "«Да\"», ладно"},
        {"\"Да...\",  сказал он", "\"Да\", сказал он"},
        {"Mail...@home", "Mail @home"},
        {"Тег...#новости", "Тег #новости"},
        {"Up...%5", "Up %5"},
        {"Tom...&Jerry", "Tom &Jerry"},
        {"Рост 50...%", "Рост 50%"},
        {"Что...?!", "Что?!"},
        {"Итак...;далее", "Итак;далее"},       // clause punctuation never begins a word
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(join_texts(std::vector<std::string>{in}, true), out) << in;
        EXPECT_EQ(resolve_ellipses(in, true), out) << in;
    }
}

TEST(ResolveEllipses, KeepsLineBreaksAndTrailingOnRequest) {
    EXPECT_EQ(resolve_ellipses("Hello...\nWorld", false), "Hello.\nWorld");
    EXPECT_EQ(resolve_ellipses("one  two   three", false), "one two three");
    EXPECT_EQ(resolve_ellipses("Ending ... ", true), "Ending...");
    EXPECT_EQ(resolve_ellipses("Ending ... ", false), "Ending");
    EXPECT_EQ(resolve_ellipses("...", true), "");
}

}  // namespace
}  // namespace murel::core
