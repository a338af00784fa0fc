#pragma once
// The dictation's vocabulary: words the recogniser writes one way and the user wants written
// another. Entries are compiled once per dictation into whole-word, case-insensitive rules.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murel::core {

struct VocabularyEntry {
    std::string from;  // what the recogniser writes
    std::string to;    // how it must be written
    bool operator==(const VocabularyEntry&) const = default;
};

// A compiled matcher (a case-insensitive literal pattern); opaque so that this header stays free
// of the Unicode library. Shared read-only; safe to use from several threads.
class VocabularyMatcher;

struct VocabularyRule {
    std::shared_ptr<const VocabularyMatcher> matcher;
    std::string to;  // the entry's `to`, untrimmed
};

// Rules in entry order; entries whose `from` is blank or cannot be compiled are left out.
std::vector<VocabularyRule> compile_vocabulary(std::span<const VocabularyEntry> entries);

// Applies each rule in order to the result of the previous one; a rule replaces whole words only.
std::string apply_vocabulary(std::span<const VocabularyRule> rules, std::string_view text);

}  // namespace murel::core
