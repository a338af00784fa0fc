/*
 * Compiles each vocabulary entry into a case-insensitive literal ICU pattern held in a shared
 * VocabularyMatcher. It then applies the rules in order to one UTF-16 copy of the text, and a
 * match is replaced only where it stands as a whole word.
 */
#include "core/postprocessing/vocabulary.h"

#include <unicode/regex.h>

#include "core/postprocessing/chars.h"
#include "core/postprocessing/patterns.h"

namespace murel::core {

// Holds the compiled pattern behind the opaque type of the header; the pattern is not changed
// after construction.
class VocabularyMatcher {
public:
    explicit VocabularyMatcher(std::unique_ptr<icu::RegexPattern> pattern) : pattern_(std::move(pattern)) {}
    const icu::RegexPattern& pattern() const { return *pattern_; }

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
};

std::vector<VocabularyRule> compile_vocabulary(std::span<const VocabularyEntry> entries) {
    std::vector<VocabularyRule> rules;
    for (const VocabularyEntry& entry : entries) {
        // Trimmed because a literal pattern would otherwise demand the stray blanks in the text;
        // an entry that is blank after trimming gets no rule.
        const std::string from = trim_blanks(entry.from);
        if (from.empty()) continue;
        UErrorCode status = U_ZERO_ERROR;
        UParseError parse{};
        // The literal flag: every character matches itself, nothing is pattern syntax.
        std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
            detail::to_unicode(from), UREGEX_CASE_INSENSITIVE | UREGEX_LITERAL, parse, status));
        // A pattern that fails to compile drops only this entry; later entries still become rules.
        if (U_FAILURE(status) || !pattern) continue;
        rules.push_back({std::make_shared<const VocabularyMatcher>(std::move(pattern)), entry.to});
    }
    return rules;
}

namespace {

// Scans the matches from left to right, copying the unmatched stretches and the replacement into
// `out`. A match counts only when it is non-empty and has no word character before it and neither
// a word character nor a mark after it.
icu::UnicodeString apply_rule(const VocabularyRule& rule, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(rule.matcher->pattern().matcher(text, status));
    if (U_FAILURE(status) || !matcher) return text;
    const icu::UnicodeString to = detail::to_unicode(rule.to);
    const int32_t length = text.length();
    icu::UnicodeString out;
    int32_t copied = 0;
    int32_t position = 0;
    while (matcher->find(position, status) && U_SUCCESS(status)) {
        const int32_t a = matcher->start(status);
        const int32_t b = matcher->end(status);
        if (U_FAILURE(status)) break;
        bool accepted = b > a;
        if (accepted && a > 0) {
            // Steps back one code point rather than one unit, so that a surrogate pair before the
            // match is read whole.
            accepted = !is_word_char(static_cast<char32_t>(text.char32At(text.moveIndex32(a, -1))));
        }
        if (accepted && b < length) {
            // A combining mark after the match belongs to its last letter: the text's word is
            // not the rule's word ("cafe" must not match "café" written with a separate accent).
            const auto after = static_cast<char32_t>(text.char32At(b));
            accepted = !is_word_char(after) && !is_mark(after);
        }
        if (accepted) {
            out.append(text, copied, a - copied);
            out.append(to);
            copied = b;
            // The search resumes in the original text after the match, so a replacement that
            // contains its own `from` is never rescanned.
            position = b;
        } else {
            if (a >= length) break;
            // A rejected match is retried one code point past its start. For example, with rule
            // "cat" in "concat cat", the match at 3 is preceded by "n", and the search from 4
            // finds the whole word at 7.
            position = text.moveIndex32(a, 1);
        }
    }
    out.append(text, copied, length - copied);
    return out;
}

}  // namespace

std::string apply_vocabulary(std::span<const VocabularyRule> rules, std::string_view text) {
    if (rules.empty()) return std::string(text);
    icu::UnicodeString current = detail::to_unicode(text);
    for (const VocabularyRule& rule : rules) {
        // Each rule sees the previous rule's output: rules "a"→"b" then "b"→"c" turn the word "a"
        // into "c".
        if (rule.matcher) current = apply_rule(rule, current);
    }
    return detail::to_utf8(current);
}

}  // namespace murel::core
