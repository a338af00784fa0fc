#pragma once
// Built-in regular expressions of the text steps: each is compiled once, on first use, and then
// shared read-only by every thread (a compiled pattern is safe for concurrent use; each use makes
// its own matcher). Internal to the dictation core's text steps.
#include <memory>
#include <string_view>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace murel::core::detail {

// Compiles a built-in pattern; a pattern that does not compile is a programming error that is
// logged as "invalid built-in pattern: {pattern}" before the process ends.
std::unique_ptr<const icu::RegexPattern> compile_builtin(std::string_view pattern, uint32_t flags = 0);

// Every match of the pattern replaced ($1, $2 name the capture groups in the replacement).
icu::UnicodeString replace_all(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                               const icu::UnicodeString& replacement);

icu::UnicodeString to_unicode(std::string_view utf8);
std::string to_utf8(const icu::UnicodeString& text);

}  // namespace murel::core::detail
