#pragma once
// Removal of sentences in which the recogniser repeats its own prompt.
#include <optional>
#include <string>
#include <string_view>

namespace murel::core {

// Drops every sentence whose comparison form has at least 12 base characters and occurs in the
// prompt's comparison form; the kept sentences are re-joined with single spaces. A sentence whose
// numbers the prompt does not hold is never an echo ("Pull request 42." stays). Without a prompt
// (absent or empty) the text is returned unchanged.
std::string drop_prompt_echo(std::string_view text, const std::optional<std::string>& prompt);

}  // namespace murel::core
