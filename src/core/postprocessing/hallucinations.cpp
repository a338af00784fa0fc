/*
 * Spots text the recogniser likely invented. The catalogue is built once from the embedded JSON
 * into three normalized sets: exact phrases, prefixes from entries ending in " *", and phrases
 * heard from silence. collapse_repeats, check_last_sentence and suspect_tail judge the last
 * sentence of a text, comparing normalized forms with the numbers kept. segment_verdict judges one
 * segment first by how much of it is backed by speech, then by its confidence and compression
 * ratio. The ratio comes from one zlib stream per thread, reset for each text.
 */
#include "core/postprocessing/hallucinations.h"

#include <cmath>
#include <zlib.h>

#include "common/json.h"
#include "core/postprocessing/chars.h"
#include "core/postprocessing/joining.h"
#include "core/vad/speech.h"
#include "core/vad/trimmer.h"

namespace murel::core {

namespace {

// Sentences that are never dictated ("phrases"; an entry ending in " *" matches every sentence
// that begins with the text before it) and polite phrases the model produces from silence.
constexpr std::string_view CATALOGUE_JSON = R"({
  "version": 1,
  "phrases": {
    "ru": [
      "Продолжение следует",
      "Спасибо за просмотр",
      "Подписывайтесь на канал",
      "Субтитры сделал *",
      "Субтитры создавал *",
      "Редактор субтитров *",
      "Выстрел",
      "Тихо",
      "Тише",
      "Спасибо за внимание",
      "Субтитры подготовил *"
    ],
    "en": [
      "Thank you for watching"
    ]
  },
  "unheard": {
    "ru": [
      "Спасибо",
      "Спасибо большое",
      "Большое спасибо",
      "Спасибо вам",
      "Всем спасибо",
      "До свидания",
      "До встречи"
    ],
    "en": [
      "Thank you",
      "Thanks",
      "Thank you very much",
      "Thank you so much",
      "Bye",
      "Bye-bye"
    ],
    "pt": [
      "Obrigado",
      "Obrigada",
      "Muito obrigado",
      "Muito obrigada",
      "Tchau"
    ],
    "es": [
      "Gracias",
      "Muchas gracias",
      "Adiós"
    ]
  }
})";

// A text is repetitive when its size divided by its compressed size exceeds 2.4; texts shorter
// than MIN_COMPRESSED_BYTES are never judged by ratio, in suspect_tail and segment_verdict alike.
constexpr double MAX_COMPRESSION_RATIO = 2.4;
constexpr std::size_t MIN_COMPRESSED_BYTES = 40;
// A segment is doubtful only when both hold: no-speech probability above 0.6 and log probability
// below -1.0.
constexpr float DOUBTFUL_NO_SPEECH = 0.6f;
constexpr float DOUBTFUL_LOGPROB = -1.0f;
// A last sentence whose normalized form has fewer than 12 base characters is never checked for
// repeats.
constexpr std::size_t MIN_REPEAT_BASE_CHARS = 12;

std::string join_with_spaces(std::span<const std::string> pieces) {
    std::string joined;
    for (const std::string& piece : pieces) {
        if (!joined.empty()) joined.push_back(' ');
        joined += piece;
    }
    return joined;
}

bool doubtful(const whisper::Segment& segment) {
    return segment.no_speech_prob > DOUBTFUL_NO_SPEECH && segment.logprob < DOUBTFUL_LOGPROB;
}

std::vector<std::string> words_of(std::string_view normalized) {
    std::vector<std::string> words;
    std::size_t start = 0;
    // Setting start = end + 1 with the bound start <= size skips empty pieces from doubled or
    // trailing spaces, so "a  b" gives {"a", "b"}.
    while (start <= normalized.size()) {
        std::size_t end = normalized.find(' ', start);
        if (end == std::string_view::npos) end = normalized.size();
        if (end > start) words.emplace_back(normalized.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

}  // namespace

std::string_view builtin_catalogue_json() { return CATALOGUE_JSON; }

CatalogueSets build_catalogue(std::string_view json) {
    CatalogueSets sets;
    // Bad JSON gives a discarded value instead of an exception, and the check below turns it into
    // empty sets.
    Json document = Json::parse(json.begin(), json.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("version") ||
        !document["version"].is_number() || !document.contains("phrases") ||
        !document["phrases"].is_object() || !document.contains("unheard") || !document["unheard"].is_object()) {
        // Any structural problem returns all three sets empty, so nothing is filtered.
        return sets;
    }
    // Every list must hold texts only, or the document as a whole is unreadable.
    for (const char* key : {"phrases", "unheard"}) {
        for (const auto& [language, entries] : document[key].items()) {
            if (!entries.is_array()) return sets;
            for (const Json& entry : entries) {
                if (!entry.is_string()) return sets;
            }
        }
    }
    for (const auto& [language, entries] : document["phrases"].items()) {
        for (const Json& entry : entries) {
            const std::string& text = entry.get_ref<const std::string&>();
            // An entry "X *" becomes the prefix normalize_for_match("X"). A prefix that normalizes
            // to nothing is skipped, because an empty prefix would match every sentence.
            if (text.ends_with(" *")) {
                std::string prefix = normalize_for_match(std::string_view(text).substr(0, text.size() - 2));
                if (!prefix.empty()) sets.prefixes.push_back(std::move(prefix));
            } else {
                std::string phrase = normalize_for_match(text);
                if (!phrase.empty()) sets.phrases.insert(std::move(phrase));
            }
        }
    }
    for (const auto& [language, entries] : document["unheard"].items()) {
        for (const Json& entry : entries) {
            std::string phrase = normalize_for_match(entry.get_ref<const std::string&>());
            if (!phrase.empty()) sets.unheard.insert(std::move(phrase));
        }
    }
    return sets;
}

const CatalogueSets& load_catalogue() {
    // Built on first use; initialising a function-local static is thread-safe in C++11 and later.
    static const CatalogueSets sets = build_catalogue(CATALOGUE_JSON);
    return sets;
}

std::string collapse_repeats(std::string_view text) {
    const std::vector<std::string> sentences = split_sentences(text);
    if (sentences.empty()) return std::string(text);
    // Numbers count: "Шаг 1. Шаг 2. Шаг 3." are three different sentences.
    const std::string last = normalize_keeping_numbers(sentences.back());
    // run counts the identical sentences at the end. For "Hi. Go. Go. Go." run is 3, and the
    // result keeps the first two sentences, with one copy of the repeat.
    std::size_t run = 0;
    while (run < sentences.size() &&
           normalize_keeping_numbers(sentences[sentences.size() - 1 - run]) == last) {
        ++run;
    }
    // Fewer than three copies are left alone. So is a repeat without letters, such as a run of
    // bare numbers, which normalize_for_match empties.
    if (run < 3 || normalize_for_match(sentences.back()).empty()) return std::string(text);
    // The kept sentences are joined with single spaces.
    return join_with_spaces(std::span(sentences).first(sentences.size() - run + 1));
}

std::optional<std::string> check_last_sentence(std::string_view text, std::string_view before,
                                               const CatalogueSets& sets) {
    const std::vector<std::string> sentences = split_sentences(text);
    if (sentences.empty()) return std::nullopt;
    const std::string& last = sentences.back();
    const std::string letters = normalize_for_match(last);
    // An unheard phrase matches the whole last sentence whatever its length, ahead of the length
    // gate below.
    if (sets.unheard.contains(letters)) return last;
    if (count_base_chars(letters) < MIN_REPEAT_BASE_CHARS) return std::nullopt;

    // A repeat of earlier text, as whole words; numbers count, so "Шаг 2 …" does not repeat
    // "Шаг 1 …".
    const std::string m = normalize_keeping_numbers(last);
    // The context is before plus every sentence but the last, so the repeat may come from earlier
    // phrases or from this text itself.
    std::string earlier(before);
    for (std::size_t i = 0; i + 1 < sentences.size(); ++i) {
        earlier.push_back(' ');
        earlier += sentences[i];
    }
    const std::string c = normalize_keeping_numbers(earlier);
    // Padding both strings with spaces makes this a whole-word match: "go on" is found in "let go
    // on now" but not in "ago one".
    if ((" " + c + " ").find(" " + m + " ") != std::string::npos) return last;
    return std::nullopt;
}

std::optional<std::string> suspect_tail(std::string_view text, std::string_view before,
                                        const whisper::Transcript& transcript, const CatalogueSets& sets) {
    // A catalogue or repeat hit wins outright; only then do the confidence and compression tests
    // decide.
    if (auto sentence = check_last_sentence(text, before, sets)) return sentence;
    bool suspect = false;
    if (!transcript.segments.empty() && doubtful(transcript.segments.back())) {
        suspect = true;
    } else {
        // The ratio test applies only when there are no segments or the last one is not doubtful.
        suspect = text.size() >= MIN_COMPRESSED_BYTES && compression_ratio(text) > MAX_COMPRESSION_RATIO;
    }
    if (!suspect) return std::nullopt;
    std::vector<std::string> sentences = split_sentences(text);
    if (sentences.empty()) return std::nullopt;
    // The last sentence is returned even when the suspicion came from the text as a whole.
    return std::move(sentences.back());
}

SegmentVerdict segment_verdict(const whisper::Segment* segment, const FilteredSpeech* speech,
                               std::span<const float> audio) {
    // With no segment there is nothing to judge, so the text is kept.
    if (!segment) return SegmentVerdict::Keep;
    const double a = segment->start;
    const double b = segment->end;
    if (speech) {
        // Against detected speech spans, a segment with a non-finite or empty time range cannot be
        // backed.
        if (!std::isfinite(a) || !std::isfinite(b) || a >= b) return SegmentVerdict::Unbacked;
        double overlap = 0.0;
        for (const auto& [start, end] : speech->spans) {
            const double part = std::min(end, b) - std::max(start, a);
            if (part > 0.0) overlap += part;
        }
        // At least 30% of the segment must overlap the speech spans. A segment from 1.0 to 3.0
        // with speech from 2.5 to 4.0 overlaps 0.5/2.0 = 25% and is Unbacked. The negated
        // comparison also rejects NaN.
        if (!(overlap / (b - a) >= 0.3)) return SegmentVerdict::Unbacked;
    } else if (!(speech_ratio(audio, a, b) >= 0.2)) {
        return SegmentVerdict::Unbacked;
    }
    // The checks run in order, so a segment that is unbacked is reported as Unbacked even when it
    // is also doubtful or repetitive.
    if (doubtful(*segment)) return SegmentVerdict::Uncertain;
    if (segment->text.size() < MIN_COMPRESSED_BYTES) return SegmentVerdict::Keep;
    if (compression_ratio(segment->text) > MAX_COMPRESSION_RATIO) return SegmentVerdict::Repetitive;
    return SegmentVerdict::Keep;
}

bool mostly_contained(std::string_view a, std::string_view b) {
    std::vector<std::string> words = words_of(normalize_for_match(a));
    std::vector<std::string> long_words;
    for (const std::string& word : words) {
        if (count_base_chars(word) >= 4) long_words.push_back(word);
    }
    // Only words of four or more base characters count when there are any; for "the big elephant"
    // only "elephant" counts.
    if (!long_words.empty()) words = std::move(long_words);
    // With no words at all, a counts as contained.
    if (words.empty()) return true;
    const std::vector<std::string> other = words_of(normalize_for_match(b));
    const std::set<std::string> known(other.begin(), other.end());
    std::size_t found = 0;
    for (const std::string& word : words) {
        if (known.contains(word)) ++found;
    }
    // Each word of a is counted, repeats included. For example, 5 words with 3 found in b gives 3
    // >= 3.0 and returns true; with 2 found it returns false.
    return static_cast<double>(found) >= 0.6 * static_cast<double>(words.size());
}

namespace {

// One level-6 zlib compressor per thread, reset for every text: setting one up costs far more
// than compressing a sentence.
class Compressor {
public:
    Compressor() { ready_ = deflateInit(&stream_, 6) == Z_OK; }
    ~Compressor() {
        if (ready_) deflateEnd(&stream_);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Length of the text in the zlib format, or nothing when compression failed.
    std::optional<std::size_t> compressed_length(std::string_view text) {
        // Texts over 1 GiB are refused, so that the length fits zlib's uInt counters; deflateReset
        // reuses the stream set up once per thread.
        if (!ready_ || text.size() > (1u << 30) || deflateReset(&stream_) != Z_OK) return std::nullopt;
        // deflateBound leaves room for the whole output, so one Z_FINISH call must end the stream;
        // any other outcome counts as failure.
        buffer_.resize(deflateBound(&stream_, static_cast<uLong>(text.size())));
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream_.avail_in = static_cast<uInt>(text.size());
        stream_.next_out = buffer_.data();
        stream_.avail_out = static_cast<uInt>(buffer_.size());
        if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return std::nullopt;
        // After the reset, total_out is this text's compressed size, zlib header and trailer
        // included.
        return static_cast<std::size_t>(stream_.total_out);
    }

private:
    z_stream stream_{};
    bool ready_ = false;
    std::vector<Bytef> buffer_;
};

}  // namespace

double compression_ratio(std::string_view text) {
    thread_local Compressor compressor;
    const std::optional<std::size_t> compressed = compressor.compressed_length(text);
    // A failed compression gives 0, which never exceeds MAX_COMPRESSION_RATIO, so the text is not
    // flagged.
    if (!compressed) return 0.0;
    // For example, 200 bytes that compress to 50 give 4.0, above 2.4. Taking the maximum with 1
    // only guards against division by zero.
    return static_cast<double>(text.size()) / static_cast<double>(std::max<std::size_t>(*compressed, 1));
}

}  // namespace murel::core
