// The clean-up chain and the joining of a dictation's pieces. The input is a flag byte (bit 0:
// drop the trailing ellipsis, bit 1: the first piece is the prompt) and pieces separated by
// U+001F. Valid UTF-8 in gives valid UTF-8 out; the joiner built piece by piece says what
// join_texts says; a joined text without its trailing ellipsis holds no ellipsis at all.
#include "core/postprocessing/cleanup.h"
#include "core/postprocessing/joining.h"
#include "fuzz.h"

#include <optional>
#include <vector>

using namespace murel;
using namespace murel::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool drop_trailing = data[0] & 1;
    const bool with_prompt = data[0] & 2;
    std::string_view rest = fuzz::as_text(data + 1, size - 1);
    std::vector<std::string> pieces;
    while (true) {
        const auto cut = rest.find('\x1F');
        pieces.emplace_back(rest.substr(0, cut));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    std::optional<std::string> prompt;
    if (with_prompt) {
        prompt = pieces.front();
        pieces.erase(pieces.begin());
    }
    bool all_valid = !prompt || fuzz::valid_utf8(*prompt);
    for (const std::string& piece : pieces) all_valid = all_valid && fuzz::valid_utf8(piece);

    static const CatalogueSets& sets = load_catalogue();
    static const std::vector<VocabularyRule> rules =
        compile_vocabulary(std::vector<VocabularyEntry>{{"кубер", "Kubernetes"}, {"pull request", "PR"}});
    std::vector<std::string> cleaned;
    for (const std::string& piece : pieces) {
        std::string text = clean_up_chain(piece, prompt, sets, rules);
        if (all_valid) FUZZ_CHECK(fuzz::valid_utf8(text));
        cleaned.push_back(std::move(text));
    }

    for (const auto* texts : {&pieces, &cleaned}) {
        TextJoiner joiner;
        for (const std::string& text : *texts) joiner.append(text);
        const std::string joined = join_texts(*texts, drop_trailing);
        FUZZ_CHECK(joiner.text(drop_trailing) == joined);
        if (all_valid) FUZZ_CHECK(fuzz::valid_utf8(joined));
        if (drop_trailing) FUZZ_CHECK(joined.find("\u2026") == std::string::npos);
        const std::string resolved = resolve_ellipses(joined, !drop_trailing);
        if (all_valid) FUZZ_CHECK(fuzz::valid_utf8(resolved));
    }
    return 0;
}
