#pragma once
// The hallucination catalogue and the tests against invented text: trailing repeats, a suspect
// last sentence, segments without speech behind them, and text that repeats itself.
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "whisper/recognizer.h"

namespace murel::core {

struct FilteredSpeech;

// The built catalogue; languages merged, every text in normalize_for_match form.
struct CatalogueSets {
    std::vector<std::string> prefixes;  // "phrases" entries ending in " *", without the " *"
    std::set<std::string> phrases;      // the other "phrases" entries
    std::set<std::string> unheard;      // polite phrases the model produces from silence
    bool operator==(const CatalogueSets&) const = default;
};

enum class SegmentVerdict {
    Keep = 0,
    Unbacked = 1,    // not backed by detected speech or audible sound
    Uncertain = 2,   // the engine itself doubts the segment
    Repetitive = 3,  // the text compresses too well
};

// The built-in catalogue document (JSON text).
std::string_view builtin_catalogue_json();

// Builds catalogue sets from a catalogue document; a document that cannot be read gives empty sets.
CatalogueSets build_catalogue(std::string_view json);

// The process-wide sets of the built-in catalogue, built once on first use (thread-safe) and
// shared read-only for the life of the process.
const CatalogueSets& load_catalogue();

// Three or more equal sentences at the end of the text are reduced to the first of them.
// Sentences are compared in normalize_keeping_numbers form: "Шаг 1. Шаг 2. Шаг 3." stays.
std::string collapse_repeats(std::string_view text);

// The last sentence when it is suspect: an "unheard" phrase, or a sentence of at least 12 base
// characters that repeats, as whole words, the earlier text or an earlier sentence of the text
// (numbers included: a sentence that differs in a number is no repeat).
std::optional<std::string> check_last_sentence(std::string_view text, std::string_view before,
                                               const CatalogueSets& sets);

// check_last_sentence, or the last sentence when the transcript's last segment is doubtful or
// the text (40 bytes or more) compresses more than 2.4 times.
std::optional<std::string> suspect_tail(std::string_view text, std::string_view before,
                                        const whisper::Transcript& transcript, const CatalogueSets& sets);

// Judges one recognised segment against the detector's spans (when `speech` is given) or the
// audio's energy, the engine's confidence and the text's compressibility. Null segment: Keep.
SegmentVerdict segment_verdict(const whisper::Segment* segment, const FilteredSpeech* speech,
                               std::span<const float> audio);

// True when at least 60 % of the words of `a` (those of 4 or more base characters, or all when
// there are none such) occur among the words of `b`.
bool mostly_contained(std::string_view a, std::string_view b);

// UTF-8 length / zlib (level 6) compressed length.
double compression_ratio(std::string_view text);

}  // namespace murel::core
