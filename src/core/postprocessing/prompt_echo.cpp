#include "core/postprocessing/prompt_echo.h"

#include "core/postprocessing/chars.h"
#include "core/postprocessing/joining.h"

namespace murel::core {

std::string drop_prompt_echo(std::string_view text, const std::optional<std::string>& prompt) {
    if (!prompt || prompt->empty()) return std::string(text);
    // Numbers take part in the comparison: the built-in prompt holds none, so a sentence with a
    // number ("Pull request 42.") is genuine speech, not an echo.
    const std::string p = normalize_keeping_numbers(*prompt);
    std::string kept;
    for (const std::string& sentence : split_sentences(text)) {
        const bool long_enough = count_base_chars(normalize_for_match(sentence)) >= 12;
        if (long_enough && p.find(normalize_keeping_numbers(sentence)) != std::string::npos) continue;
        if (!kept.empty()) kept.push_back(' ');
        kept += sentence;
    }
    return trim_blanks(kept);
}

}  // namespace murel::core
