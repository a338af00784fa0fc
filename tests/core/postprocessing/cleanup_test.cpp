/*
 * Tests the clean-up steps applied to recognised text: repair of dialogue dashes, spacing and
 * enclosing quotes; removal of sentences that echo the decoding prompt; removal of bracketed notes
 * and catalogue phrases; and the vocabulary of whole-word replacements. Tables pair each input
 * with its expected output. The chain tests then pin down the order in which these steps run
 * together. They also check that one compiled rule set and the shared catalogue give the same
 * result when used from several threads at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/dictation/config.h"
#include "core/postprocessing/cleanup.h"
#include "core/postprocessing/prompt_echo.h"
#include "core/postprocessing/vocabulary.h"

namespace murel::core {
namespace {

// The built-in prompt wrapped as an optional, the form the echo step and the chain take.
const std::optional<std::string> PROMPT = std::string(BUILTIN_PROMPT);

TEST(FixDialogue, Table) {
    // A dash is removed at the start of the text or of a line, or after a sentence mark when an
    // upper-case word follows; before lower case or a number it stays. Runs of blanks become one
    // space, and CR LF, CR, U+2028 and U+0085 become LF, with blank lines trimmed at the ends but
    // kept inside. One matching quote pair around the whole text is removed, and a full stop after
    // it is dropped when the quote already ends in a sentence mark. Nested, mismatched, empty or
    // separate pairs stay.
    const std::pair<std::string, std::string> cases[] = {
        {"— Привет!\n— Как дела?", "Привет!\nКак дела?"},
        {"Он ушёл. — Куда?", "Он ушёл. Куда?"},
        {"Он ушёл — куда?", "Он ушёл — куда?"},               // no sentence mark before the dash
        {"Done! -Next", "Done! Next"},
        {"Так… – Ладно", "Так… Ладно"},
        {"Ok. - next", "Ok. - next"},                           // lower-case after the dash stays
        {"-привет", "привет"},
        {"- 42", "- 42"},                                       // a dash before a number stays
        {"a   b\t c", "a b c"},
        {"a\u00A0\u00A0b", "a b"},
        {"\n\n first \n\n second \n\n", "first\n\nsecond"},   // inner blank lines stay
        {"one\r\ntwo", "one\ntwo"},                             // CR LF is one line break
        {"one\r\rtwo", "one\n\ntwo"},
        {"one\u2028two\u0085three", "one\ntwo\nthree"},
        {"«Привет».", "Привет."},
        {"«Привет!».", "Привет!"},
        {"«Он сказал «да»».", "«Он сказал «да»»."},
        {"„Hallo“", "Hallo"},
        {"“Hello”", "Hello"},
        {"«Hi»", "Hi"},
        {"\"Quoted\"!", "Quoted!"},
        {"'single'", "single"},
        {"« spaced »", "spaced"},
        {"«»", "«»"},
        {"a.", "a."},
        {"«.", "«."},
        {"«Hi\"", "«Hi\""},                                     // not a pair
        {"«a» and «b»", "«a» and «b»"},
        {"«😀»", "😀"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fix_dialogue(in), out) << in;
}

TEST(DropPromptEcho, Table) {
    // A sentence whose words all come from the prompt is dropped, but a single word such as
    // "Deploy." stays, and so does a sentence with a number or with words outside the prompt. With
    // a prompt, the result is rebuilt from its sentences, which is why the spaces in "Ok.   Fine."
    // collapse even though nothing is dropped.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(BUILTIN_PROMPT), ""},
        {"Pull request.", ""},
        {"Deploy.", "Deploy."},
        {"Сделай pull request. Потом deploy.", "Сделай pull request. Потом deploy."},
        {"Pull request. Мы выкатили фичу.", "Мы выкатили фичу."},
        {"English terms deploy pull request. Готово!", "Готово!"},
        {"Русская речь с English terms.", ""},
        {"Pull request 42.", "Pull request 42."},               // a number makes it speech
        {"Шаг 2: pull request production.", "Шаг 2: pull request production."},
        {"pull  request", ""},
        {"Ok.   Fine.", "Ok. Fine."},                           // re-assembled from sentences
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(drop_prompt_echo(in, PROMPT), out) << in;
}

TEST(DropPromptEcho, NoPromptLeavesTextAlone) {
    // Without a prompt, or with an empty one, the text is returned exactly as given: it is not
    // rebuilt, so the extra spaces stay.
    EXPECT_EQ(drop_prompt_echo("Ok.   Fine.", std::nullopt), "Ok.   Fine.");
    EXPECT_EQ(drop_prompt_echo("Ok.   Fine.", std::string()), "Ok.   Fine.");
}

TEST(DropPromptEcho, GlossarySentenceOfThePromptIsAnEchoToo) {
    // The prompt's glossary words count as prompt words too, and a sentence made of just two of
    // its three names is still dropped.
    const std::optional<std::string> prompt = "Glossary: Kubernetes, Grafana, Prometheus.";
    EXPECT_EQ(drop_prompt_echo("Kubernetes, Grafana. We deployed it.", prompt), "We deployed it.");
}

TEST(CleanupText, Table) {
    const CatalogueSets& sets = load_catalogue();
    // An asterisk note with 61 characters between its stars is too long to count as a note and
    // stays; with 60 it is removed.
    const std::string star61 = "*" + std::string(61, 'x') + "*";
    const std::string star60 = "*" + std::string(60, 'x') + "*";
    // Bracketed, asterisk and music-symbol notes are removed, and spacing around punctuation is
    // repaired only when something was removed. Only trailing sentences found in the catalogue are
    // removed. A catalogue prefix removes any continuation, even with no word boundary after it or
    // with a number following. A number in a whole-phrase sentence keeps that sentence. Unheard
    // phrases such as "Спасибо." are left alone by this step.
    const std::pair<std::string, std::string> cases[] = {
        {"Привет [музыка] мир .", "Привет мир."},
        {"Hello  world .", "Hello  world ."},                  // nothing removed: no repair
        {star61, star61},
        {"a " + star60 + " b", "a b"},
        {"*смеётся* Ну ладно", "Ну ладно"},
        {"♪♪ Ла-ла ♫", "Ла-ла"},
        {"[Music]", ""},
        {"[a\nb] c", "[a\nb] c"},                               // notes never span a line break
        {"Tea , please ! [cough]", "Tea, please!"},
        {"Спасибо за внимание. Продолжение следует.", ""},
        {"Итак. Субтитры сделал кто-то.", "Итак."},
        {"Итак. Субтитры сделали DimaTorzok", "Итак."},         // prefix entry, no word boundary
        {"Тихо. Мы начинаем.", "Тихо. Мы начинаем."},           // only trailing sentences go
        {"Мы начинаем. Тихо!", "Мы начинаем."},
        {"Done. Thank you for watching!", "Done."},
        {"Done. Thank you for watching, 2!", "Done. Thank you for watching, 2!"},  // a number: dictated
        {"Итак. Выстрел 2.", "Итак. Выстрел 2."},
        {"Итак. Субтитры сделал DimaTorzok 2023", "Итак."},
        {"Спасибо.", "Спасибо."},                               // unheard phrases are not removed here
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cleanup_text(sets, in), out) << in;
}

TEST(CleanupText, EmptyCatalogueRemovesNoSentence) {
    // With empty sets, only notes can still go, so a known closing phrase survives.
    EXPECT_EQ(cleanup_text(CatalogueSets{}, "Done. Thank you for watching!"), "Done. Thank you for watching!");
}

TEST(Vocabulary, WholeWordsCaseInsensitive) {
    // One rule per non-blank entry. Matches are whole-word and case-insensitive: a letter or digit
    // touching either side, Cyrillic ё included, makes it another word, so in "githubgithub
    // github" only the last word changes.
    const std::vector<VocabularyEntry> entries{{"github", "GitHub"}};
    const auto rules = compile_vocabulary(entries);
    ASSERT_EQ(rules.size(), 1u);
    const std::pair<std::string, std::string> cases[] = {
        {"push to github now", "push to GitHub now"},
        {"Github", "GitHub"},
        {"GITHUB, github.", "GitHub, GitHub."},
        {"mygithub", "mygithub"},
        {"github2", "github2"},
        {"githubgithub github", "githubgithub GitHub"},
        {"ёgithub github", "ёgithub GitHub"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(apply_vocabulary(rules, in), out) << in;
}

TEST(Vocabulary, CyrillicAndSpecialCharacters) {
    // Four of the six entries compile: blank-only and empty `from` values are left out. `from` is
    // trimmed and matched literally, so "+" and "." are plain characters, and upper-case Ё matches
    // ё. "ёлкам" is a longer word and stays.
    const std::vector<VocabularyEntry> entries{
        {" кубер ", "Kubernetes"},   // blanks around `from` are trimmed
        {"c++", "C++"},              // pattern syntax is taken literally
        {"a.b", "A.B"},
        {"ёлка", "Ёлка"},
        {"\t \u00A0", "ignored"},    // blank: left out
        {"", "ignored"},
    };
    const auto rules = compile_vocabulary(entries);
    ASSERT_EQ(rules.size(), 4u);
    const std::pair<std::string, std::string> cases[] = {
        {"КУБЕР упал, кубернетес нет", "Kubernetes упал, кубернетес нет"},
        {"пишу на c++ и C++", "пишу на C++ и C++"},
        {"a.b axb", "A.B axb"},
        {"ЁЛКА и ёлкам", "Ёлка и ёлкам"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(apply_vocabulary(rules, in), out) << in;
}

TEST(Vocabulary, RulesApplyInOrderOnEachOthersResult) {
    // Each rule runs over the output of the rules before it, in list order, so k8s becomes kube
    // and then the full name.
    const std::vector<VocabularyEntry> entries{{"k8s", "kube"}, {"kube", "Kubernetes"}, {"x", " x "}};
    const auto rules = compile_vocabulary(entries);
    EXPECT_EQ(apply_vocabulary(rules, "k8s and kube"), "Kubernetes and Kubernetes");
    EXPECT_EQ(apply_vocabulary(rules, "x"), " x ");  // `to` is not trimmed
}

TEST(Vocabulary, MatchFollowedByCombiningMarkIsAnotherWord) {
    // A combining mark right after the match makes it part of a longer word, so that match is left
    // alone. A precomposed é is simply a different word from "cafe".
    const std::vector<VocabularyEntry> entries{{"cafe", "Cafe"}};
    const auto rules = compile_vocabulary(entries);
    EXPECT_EQ(apply_vocabulary(rules, "cafe\u0301s and cafe"), "cafe\u0301s and Cafe");
    EXPECT_EQ(apply_vocabulary(rules, "caf\u00E9 cafe."), "caf\u00E9 Cafe.");
}

TEST(CleanUpChain, StepsRunInOrder) {
    // Mapping "тихо" makes the catalogue-before-vocabulary order visible. The third row shows the
    // outer quotes removed while the inner sentences stay, and in the last row the whole text is a
    // catalogue phrase, so nothing is left.
    const auto rules = compile_vocabulary(std::vector<VocabularyEntry>{{"гитхаб", "GitHub"}, {"тихо", "quiet"}});
    const CatalogueSets& sets = load_catalogue();
    const std::pair<std::string, std::string> cases[] = {
        // dashes and spacing first, so the echoed sentence is recognised and dropped
        {"—  Pull request. Залил на гитхаб [музыка] .", "Залил на GitHub."},
        // the catalogue runs before the vocabulary: "Тихо" goes before it could become "quiet"
        {"Говори тихо. Тихо.", "Говори quiet."},
        {"«Шаг 1. Шаг 2.»", "Шаг 1. Шаг 2."},
        {"Спасибо за просмотр.", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_up_chain(in, PROMPT, sets, rules), out) << in;
}

TEST(CleanUpChain, SharedPatternsWorkFromManyThreads) {
    const auto rules = compile_vocabulary(std::vector<VocabularyEntry>{{"гитхаб", "GitHub"}});
    const std::string input = "— Залил на гитхаб [музыка] . Спасибо за внимание.";
    const std::string expected = "Залил на GitHub.";
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    // Eight threads each run the whole chain 200 times over one rule set. Each thread counts
    // failures in its own slot, so the counters need no lock, and every count must be zero after
    // the joins.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // load_catalogue is called inside the loop, so concurrent calls to it are
                // exercised as well.
                if (clean_up_chain(input, PROMPT, load_catalogue(), rules) != expected) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace murel::core
