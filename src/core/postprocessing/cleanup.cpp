/*
 * Implements the clean-up chain for recognised text. fix_dialogue first tidies white space, so
 * that the later patterns see only single spaces and "\n". It then strips dashes that open a line
 * or follow a sentence end, and unwraps quotes around the whole text. cleanup_text removes sound
 * notes together with the spacing they leave behind, then drops catalogue sentences from the end.
 * clean_up_chain feeds each step the previous step's result.
 */
#include "core/postprocessing/cleanup.h"

#include <array>
#include <unicode/regex.h>

#include "core/postprocessing/chars.h"
#include "core/postprocessing/joining.h"
#include "core/postprocessing/patterns.h"
#include "core/postprocessing/prompt_echo.h"

namespace murel::core {

namespace {

// Built-in patterns. `\s` is Unicode white space; the text they run on has been tidied, so only
// "\n" remains as a line break and ICU's `\s` covers every white-space character left in it.
const icu::RegexPattern& line_start_dash() {
    // Removes a dash at the start of a line and the white space after it, keeping the letter
    // through $1: "— Yes" becomes "Yes". A dash before a non-letter stays.
    static const auto pattern = detail::compile_builtin(R"((?m)^[-–—]\s*(\p{L}))");
    return *pattern;
}

const icu::RegexPattern& sentence_end_dash() {
    // Keeps the sentence mark and the capital with one space between them: "Fine. — No" becomes
    // "Fine. No". A dash before a lower-case letter stays.
    static const auto pattern = detail::compile_builtin(R"(([.!?…])\s+[-–—]\s*(\p{Lu}))");
    return *pattern;
}

const icu::RegexPattern& sound_notes() {
    // Asterisk and bracket notes match only with 1 to 60 characters inside one line; longer notes,
    // or notes that cross a line break, stay in the text.
    static const auto pattern = detail::compile_builtin(R"(\*[^*\n]{1,60}\*|\[[^\]\n]{1,60}\]|[♪♫]+)");
    return *pattern;
}

const icu::RegexPattern& space_runs() {
    static const auto pattern = detail::compile_builtin(" {2,}");
    return *pattern;
}

const icu::RegexPattern& space_before_punctuation() {
    static const auto pattern = detail::compile_builtin(" +([.,!?…])");
    return *pattern;
}

bool is_line_separator(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_word_separator(char32_t c) { return c == 0x20 || c == 0x09 || c == 0xA0; }

// Single spaces inside every line, lines joined with "\n", white space trimmed from both ends.
std::string tidy_white_space(std::string_view text) {
    const std::u32string chars = decode_chars(text);
    std::u32string out;
    out.reserve(chars.size());
    bool pending_space = false;
    bool line_has_word = false;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (is_line_separator(c)) {
            // CR LF is one line break, as written by Windows programs (not an empty line).
            if (c == 0x0D && i + 1 < chars.size() && chars[i + 1] == 0x0A) ++i;
            out.push_back(U'\n');
            pending_space = false;
            line_has_word = false;
        } else if (is_word_separator(c)) {
            // A blank sets a pending space only once the line has a word. Leading blanks on a line
            // are therefore dropped, a run becomes one space written before the next word, and
            // trailing blanks on a line are never written.
            pending_space = line_has_word;
        } else {
            if (pending_space) out.push_back(U' ');
            pending_space = false;
            line_has_word = true;
            out.push_back(c);
        }
    }
    // trim_white_space also removes the leading and trailing empty lines that the loop keeps as
    // "\n".
    return trim_white_space(encode_chars(out));
}

struct QuotePair {
    char32_t opening;
    char32_t closing;
};

// The first pair whose opening matches is used, so a text starting with U+201C always expects
// U+201D as its closing quote.
constexpr std::array<QuotePair, 5> QUOTE_PAIRS{{
    {U'\u00AB', U'\u00BB'},
    {U'\u201C', U'\u201D'},
    {U'\u201E', U'\u201C'},
    {U'"', U'"'},
    {U'\'', U'\''},
}};

// Quotes that wrap the whole text go; a sentence mark after the closing quote moves inside
// unless the quoted text already ends with one.
std::string unwrap_quotes(std::string text) {
    const std::u32string chars = decode_chars(text);
    std::size_t n = chars.size();
    if (n == 0) return text;
    std::optional<char32_t> trailing;
    // One trailing sentence mark is set aside. For example, a quoted Hello followed by "." has its
    // inner text "Hello" and returns "Hello.", while a quoted Hi! followed by "." returns "Hi!".
    if (is_sentence_mark(chars[n - 1])) {
        // With the mark set aside, two characters or fewer leave no room for two quotes and
        // content.
        if (n <= 2) return text;
        trailing = chars[n - 1];
        --n;
    } else if (n == 1) {
        return text;
    }
    const QuotePair* pair = nullptr;
    for (const QuotePair& candidate : QUOTE_PAIRS) {
        if (chars[0] == candidate.opening) {
            pair = &candidate;
            break;
        }
    }
    if (!pair || chars[n - 1] != pair->closing) return text;
    // Another quote of the same pair inside, as in "a" and "b", means the outer quotes may not
    // wrap the whole text, so it stays as it is.
    for (std::size_t i = 1; i + 1 < n; ++i) {
        if (chars[i] == pair->opening || chars[i] == pair->closing) return text;
    }
    std::u32string inner(trim_blanks(std::u32string_view(chars).substr(1, n - 2)));
    // Quotes that hold only blanks are left in place.
    if (inner.empty()) return text;
    if (!is_sentence_mark(inner.back()) && trailing) inner.push_back(*trailing);
    return encode_chars(inner);
}

}  // namespace

std::string fix_dialogue(std::string_view text) {
    icu::UnicodeString tidied = detail::to_unicode(tidy_white_space(text));
    tidied = detail::replace_all(line_start_dash(), tidied, icu::UnicodeString(u"$1"));
    tidied = detail::replace_all(sentence_end_dash(), tidied, icu::UnicodeString(u"$1 $2"));
    return unwrap_quotes(detail::to_utf8(tidied));
}

std::string cleanup_text(const CatalogueSets& sets, std::string_view text) {
    const icu::UnicodeString original = detail::to_unicode(text);
    icu::UnicodeString stripped = detail::replace_all(sound_notes(), original, icu::UnicodeString());
    std::string cleaned;
    // Spacing is repaired only when notes were removed, so a text without notes keeps its spacing
    // exactly.
    if (stripped != original) {
        stripped = detail::replace_all(space_runs(), stripped, icu::UnicodeString(u" "));
        // Removing a note can leave "word ."; this pulls the punctuation back onto the word.
        stripped = detail::replace_all(space_before_punctuation(), stripped, icu::UnicodeString(u"$1"));
        cleaned = trim_blanks(detail::to_utf8(stripped));
    } else {
        cleaned = std::string(text);
    }

    std::vector<std::string> sentences = split_sentences(cleaned);
    // Sentences are checked from the end only: the first sentence that is not catalogued stops the
    // loop, so catalogue text earlier in the dictation stays.
    while (!sentences.empty()) {
        // Catalogue texts hold no numbers: a sentence with a number ("Выстрел 2.") is dictated.
        const std::string m = normalize_keeping_numbers(sentences.back());
        bool catalogued = sets.phrases.contains(m);
        for (std::size_t i = 0; !catalogued && i < sets.prefixes.size(); ++i) {
            // Prefixes come from the normalized catalogue entries that end in " *"; starts_with on
            // the normalized sentence matches any sentence that begins with one.
            catalogued = m.starts_with(sets.prefixes[i]);
        }
        if (!catalogued) break;
        sentences.pop_back();
    }
    std::string joined;
    for (const std::string& sentence : sentences) {
        if (!joined.empty()) joined.push_back(' ');
        joined += sentence;
    }
    return joined;
}

std::string clean_up_chain(std::string_view text, const std::optional<std::string>& prompt,
                           const CatalogueSets& sets, std::span<const VocabularyRule> rules) {
    std::string result = fix_dialogue(text);
    result = drop_prompt_echo(result, prompt);
    result = cleanup_text(sets, result);
    return apply_vocabulary(rules, result);
}

}  // namespace murel::core
