#pragma once
// The clean-up chain every recognised text goes through: dialogue dashes and wrapping quotes,
// prompt echoes, sound notes and trailing catalogue phrases, vocabulary.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/postprocessing/hallucinations.h"
#include "core/postprocessing/vocabulary.h"

namespace murel::core {

// Tidies white space (single spaces inside lines, trimmed ends), removes dialogue dashes and
// quotes that wrap the whole text.
std::string fix_dialogue(std::string_view text);

// Removes sound notes ("[music]", "*laughs*", music signs) and trailing catalogue sentences
// (a sentence with a number is never one of those).
std::string cleanup_text(const CatalogueSets& sets, std::string_view text);

// The whole chain in its fixed order: fix_dialogue, drop_prompt_echo, cleanup_text,
// apply_vocabulary. `prompt` is the dictation's prompt as the recogniser gets it.
std::string clean_up_chain(std::string_view text, const std::optional<std::string>& prompt,
                           const CatalogueSets& sets, std::span<const VocabularyRule> rules);

}  // namespace murel::core
