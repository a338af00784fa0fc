// The hallucination and repeat filters on any text: the input is two texts separated by U+001F,
// the earlier text of the dictation and the new one. Valid UTF-8 in gives valid UTF-8 out; a
// suspect sentence is the text's last sentence; the figures stay finite.
#include "core/postprocessing/chars.h"
#include "core/postprocessing/cleanup.h"
#include "core/postprocessing/hallucinations.h"
#include "core/postprocessing/joining.h"
#include "fuzz.h"

#include <cmath>

using namespace murel;
using namespace murel::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    const auto cut = input.find('\x1F');
    const std::string_view before = cut == std::string_view::npos ? std::string_view() : input.substr(0, cut);
    const std::string_view text = cut == std::string_view::npos ? input : input.substr(cut + 1);
    const bool valid = fuzz::valid_utf8(input);
    static const CatalogueSets& sets = load_catalogue();

    const std::string collapsed = collapse_repeats(text);
    const std::string cleaned = cleanup_text(sets, text);
    if (valid) {
        FUZZ_CHECK(fuzz::valid_utf8(collapsed));
        FUZZ_CHECK(fuzz::valid_utf8(cleaned));
    }
    // Collapsing twice changes nothing more.
    FUZZ_CHECK(collapse_repeats(collapsed) == collapsed);

    if (const auto suspect = check_last_sentence(text, before, sets)) {
        const auto sentences = split_sentences(text);
        FUZZ_CHECK(!sentences.empty());
        FUZZ_CHECK(*suspect == sentences.back());
    }
    whisper::Transcript transcript;
    transcript.text = std::string(text);
    if (const auto suspect = suspect_tail(text, before, transcript, sets)) {
        const auto sentences = split_sentences(text);
        FUZZ_CHECK(!sentences.empty());
        FUZZ_CHECK(*suspect == sentences.back());
    }
    mostly_contained(text, before);
    mostly_contained(before, text);
    const double ratio = compression_ratio(text);
    FUZZ_CHECK(std::isfinite(ratio) && ratio >= 0.0);
    return 0;
}
