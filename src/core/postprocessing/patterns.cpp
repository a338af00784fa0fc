/*
 * Thin helpers over the ICU regex library: a built-in pattern either compiles or the process
 * stops, a replace-all returns the input unchanged on any ICU error, and text converts between
 * UTF-8 and ICU's UTF-16 strings.
 */
#include "core/postprocessing/patterns.h"

#include <cstdlib>
#include <string>

#include "common/log.h"

namespace murel::core::detail {

std::unique_ptr<const icu::RegexPattern> compile_builtin(std::string_view pattern, uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    std::unique_ptr<const icu::RegexPattern> compiled(
        icu::RegexPattern::compile(to_unicode(pattern), flags, parse, status));
    if (U_FAILURE(status) || !compiled) {
        log::error("murel::core", "invalid built-in pattern: {}", pattern);
        // Flushed first so that the error line is written out before abort ends the process
        // without normal cleanup.
        log::flush();
        std::abort();
    }
    return compiled;
}

icu::UnicodeString replace_all(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                               const icu::UnicodeString& replacement) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    // A failure either in making the matcher or in replacing leaves the text as it came, so a
    // caller never sees a half-replaced result.
    if (U_FAILURE(status) || !matcher) return text;
    icu::UnicodeString result = matcher->replaceAll(replacement, status);
    if (U_FAILURE(status)) return text;
    return result;
}

icu::UnicodeString to_unicode(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace murel::core::detail
