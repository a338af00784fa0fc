/*
 * Tests how text that the recogniser produced without speech behind it is found and removed. This
 * covers the built-in catalogue of known phrases and the sets built from its JSON, the collapsing
 * of repeated sentences, and the checks on the last sentence against the catalogue and earlier
 * text. It also covers the tail suspicion that combines segment confidence, compression ratio and
 * unheard phrases, and the per-segment verdict from detector spans or from audio energy. Helpers
 * build segments and transcripts with chosen times and confidence, so each threshold is tested
 * from both sides.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "core/postprocessing/hallucinations.h"
#include "core/vad/speech.h"

namespace murel::core {
namespace {

using whisper::Segment;
using whisper::Transcript;

TEST(Catalogue, BuiltInSets) {
    // The built-in document yields four prefixes and eight whole phrases, all lower-cased and
    // without punctuation, plus 7 + 6 + 5 + 3 = 21 unheard phrases counted by group. The spot
    // checks show that the hyphen of "bye-bye" and the accent of "adiós" are handled as the normal
    // form keeps them.
    const CatalogueSets& sets = load_catalogue();
    EXPECT_EQ(sets.prefixes, (std::vector<std::string>{"субтитры сделал", "субтитры создавал",
                                                       "редактор субтитров", "субтитры подготовил"}));
    EXPECT_EQ(sets.phrases, (std::set<std::string>{"продолжение следует", "спасибо за просмотр",
                                                   "подписывайтесь на канал", "выстрел", "тихо", "тише",
                                                   "спасибо за внимание", "thank you for watching"}));
    EXPECT_EQ(sets.unheard.size(), 7u + 6u + 5u + 3u);
    for (const char* text : {"спасибо", "до встречи", "thank you so much", "byebye", "muito obrigada", "tchau",
                             "adiós"}) {
        EXPECT_TRUE(sets.unheard.contains(text)) << text;
    }
}

TEST(Catalogue, DocumentKeepsItsKeyOrderAndIndentation) {
    // Keys keep their written order, and dump(2) must reproduce the built-in text byte for byte,
    // so that text has to stay in this key order with two-space indentation. Raw entries keep
    // their case and the trailing " *" that marks a prefix.
    const Json document = Json::parse(builtin_catalogue_json());
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "phrases", "unheard"}));
    EXPECT_EQ(document["version"], 1);
    EXPECT_EQ(document.dump(2), builtin_catalogue_json());  // two-space indentation
    EXPECT_EQ(document["phrases"]["ru"][3], "Субтитры сделал *");
    EXPECT_EQ(document["unheard"]["es"][2], "Adiós");
}

TEST(Catalogue, EveryCopyIsEqualAndFirstUseIsSafeFromManyThreads) {
    std::vector<std::thread> threads;
    std::vector<const CatalogueSets*> seen(8, nullptr);
    // Eight threads make the first call at the same time; each must get the same object, and
    // building again from the built-in JSON must give an equal value.
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = &load_catalogue(); });
    for (auto& thread : threads) thread.join();
    for (const CatalogueSets* sets : seen) EXPECT_EQ(sets, &load_catalogue());
    EXPECT_EQ(build_catalogue(builtin_catalogue_json()), load_catalogue());
}

TEST(Catalogue, UnreadableDocumentsGiveEmptySets) {
    // A parse failure, a missing or string version, a missing section, or an entry that is not an
    // array of strings each give empty sets. A valid phrases section is not kept when unheard is
    // missing.
    const char* documents[] = {
        "",
        "not json",
        "[]",
        R"({"phrases": {}, "unheard": {}})",                          // version missing
        R"({"version": 1, "phrases": {"ru": ["Тихо"]}})",             // unheard missing
        R"({"version": "1", "phrases": {}, "unheard": {}})",
        R"({"version": 1, "phrases": {"ru": "Тихо"}, "unheard": {}})",
        R"({"version": 1, "phrases": {"ru": [1]}, "unheard": {}})",
    };
    for (const char* document : documents) EXPECT_EQ(build_catalogue(document), CatalogueSets{}) << document;
}

TEST(Catalogue, EntriesNormalisedAndEmptyOnesLeftOut) {
    // Another version number and an unknown key are accepted. Entries are normalised; those with
    // no letters left ("!!!", "...", " *") are dropped, and "Made by *" becomes the prefix "made
    // by".
    const CatalogueSets sets = build_catalogue(
        R"({"version": 2, "extra": true, "phrases": {"xx": ["Hello, World!", "!!!", "Made by *", " *", "..."]},
            "unheard": {"xx": ["BYE!", "?"]}})");
    EXPECT_EQ(sets.prefixes, std::vector<std::string>{"made by"});
    EXPECT_EQ(sets.phrases, std::set<std::string>{"hello world"});
    EXPECT_EQ(sets.unheard, std::set<std::string>{"bye"});
}

TEST(CollapseRepeats, Table) {
    // Three or more equal sentences in a row shrink to the first, while two stay. Equality is
    // judged after composing and lower-casing with numbers kept, and ё differs from е. Sentences
    // without letters are never collapsed. When something collapses, the result is rebuilt with
    // single spaces and no trailing blanks; untouched text, even all blanks, comes back as given.
    const std::pair<std::string, std::string> cases[] = {
        {"Hello. Bye. Bye. Bye.", "Hello. Bye."},
        {"Bye. Bye.", "Bye. Bye."},
        {"Bye! bye. BYE?", "Bye!"},
        {"... ... ...", "... ... ..."},
        {"Да. Да. Да. Да.  ", "Да."},
        {"Раз.  Нет. Нет. Нет.", "Раз. Нет."},
        {"Нет. Нет. Да.", "Нет. Нет. Да."},
        {"Ёлка. ЕЛКА. ёлка.", "Ёлка. ЕЛКА. ёлка."},           // ё and е are different letters
        {"Е\u0308лка. Ёлка. ёлка.", "Е\u0308лка."},           // composed before comparing
        {"Шаг 1. Шаг 2. Шаг 3.", "Шаг 1. Шаг 2. Шаг 3."},     // different numbers, different sentences
        {"Step 3.1. Step 31. Step 3.1.", "Step 3.1. Step 31. Step 3.1."},
        {"Шаг 2. Шаг 2. Шаг 2.", "Шаг 2."},
        {"1. 1. 1.", "1. 1. 1."},                              // no letters: left alone
        {"", ""},
        {"   ", "   "},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(collapse_repeats(in), out) << in;
}

TEST(CheckLastSentence, Table) {
    struct Case {
        std::string text;
        std::string before;
        std::optional<std::string> expected;
    };
    // The last sentence is returned as written when it is an unheard phrase ("Bye-bye." matches
    // after the hyphen goes), or when its words, numbers included, appear as whole words in
    // `before` or in the earlier sentences. A single word such as "Deploy." is not enough, and
    // empty text gives nothing.
    const Case cases[] = {
        {"Я закончил. Спасибо!", "", "Спасибо!"},
        {"Bye-bye.", "", "Bye-bye."},
        {"Thanks a lot.", "", std::nullopt},
        {"Deploy the service to production.", "we deploy the service to production today",
         "Deploy the service to production."},
        {"Deploy.", "we deploy the service to production today", std::nullopt},
        {"We deploy the service. Deploy the service.", "", "Deploy the service."},   // earlier sentence
        {"Redeploy the service.", "we deploy the service now", std::nullopt},        // whole words only
        {"Шаг 2 сделать деплой.", "Шаг 1 сделать деплой.", std::nullopt},            // numbers differ
        {"Шаг 1 сделать деплой.", "Шаг 1 сделать деплой.", "Шаг 1 сделать деплой."},
        {"", "anything", std::nullopt},
    };
    const CatalogueSets& sets = load_catalogue();
    for (const Case& c : cases) {
        EXPECT_EQ(check_last_sentence(c.text, c.before, sets), c.expected) << c.text << " | " << c.before;
    }
}

// Two segments with fields text, start, end, no-speech probability and log probability; the first
// is confident, and the last carries the values under test.
Transcript transcript_with_last(float no_speech, float logprob) {
    Transcript t;
    t.segments.push_back({"earlier", 0.0, 1.0, 0.0f, -0.1f});
    t.segments.push_back({"last", 1.0, 2.0, no_speech, logprob});
    return t;
}

TEST(SuspectTail, Table) {
    const CatalogueSets& sets = load_catalogue();
    const std::string repetitive = "la la la la la la la la la la la la la la la la";  // 47 bytes
    const std::string loop39 = "la la la la la la la la la la la la la.";             // 39 bytes
    ASSERT_EQ(repetitive.size(), 47u);
    ASSERT_EQ(loop39.size(), 39u);
    struct Case {
        std::string text;
        Transcript transcript;
        std::optional<std::string> expected;
    };
    // The last segment is doubtful only with no-speech strictly above 0.6 and log probability
    // strictly below -1.0 together, and then only the last sentence is returned. Repetitive text
    // long enough to compress is returned whole, even without segments, and an unheard last
    // sentence is found from the text alone.
    const Case cases[] = {
        {"Первое. Второе.", transcript_with_last(0.7f, -1.5f), "Второе."},   // doubtful last segment
        {"Первое. Второе.", transcript_with_last(0.6f, -1.5f), std::nullopt}, // "above" 0.6
        {"Первое. Второе.", transcript_with_last(0.7f, -1.0f), std::nullopt}, // "below" -1.0
        {loop39, transcript_with_last(0.5f, -0.2f), std::nullopt},            // too short to compress
        {repetitive, transcript_with_last(0.5f, -0.2f), repetitive},
        {repetitive, Transcript{}, repetitive},
        {"Это обычное предложение, которое не повторяется совсем.", Transcript{}, std::nullopt},
        {"Работа сделана. Спасибо.", Transcript{}, "Спасибо."},                // unheard
        {"", transcript_with_last(0.9f, -3.0f), std::nullopt},                // suspect, but no sentence
    };
    for (const Case& c : cases) {
        EXPECT_EQ(suspect_tail(c.text, "", c.transcript, sets), c.expected) << c.text;
    }
}

TEST(CompressionRatio, RepetitiveTextCompressesWell) {
    // A higher ratio means more repetitive text: the 47-byte loop scores above 3 and the 57-byte
    // ordinary sentence below 1. Empty text must not give a negative value.
    EXPECT_GT(compression_ratio("la la la la la la la la la la la la la la la la"), 3.0);
    const std::string ordinary = "The quick brown fox jumps over the lazy dog near a river.";
    ASSERT_EQ(ordinary.size(), 57u);
    EXPECT_LT(compression_ratio(ordinary), 1.0);
    EXPECT_GT(compression_ratio(""), 0.0 - 1e-9);
}

// Defaults are a confident, short, non-repetitive text, so only the timing decides unless a row
// overrides the rest.
Segment segment(double start, double end, std::string text = "short text", float no_speech = 0.1f,
                float logprob = -0.3f) {
    return Segment{std::move(text), start, end, no_speech, logprob};
}

// Wraps detector spans in FilteredSpeech with its first field left empty.
FilteredSpeech spans(std::vector<SpeechSpan> list) { return FilteredSpeech{{}, std::move(list)}; }

TEST(SegmentVerdict, AgainstDetectorSpans) {
    const std::string loop = "la la la la la la la la la la la la la la la la";
    const std::string ordinary = "The quick brown fox jumps over the lazy dog near a river.";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Segment seg;
        std::vector<SpeechSpan> detected;
        SegmentVerdict expected;
    };
    // Overlap with detector spans is summed: for a one-second segment, 0.2 s leaves it Unbacked
    // while 0.4 s or 0.5 s keeps it. Zero or negative length and non-finite bounds give Unbacked,
    // and a span with a NaN end is ignored while the other spans still count. Under full coverage,
    // no-speech 0.7 with log probability -1.5 gives Uncertain, -0.5 keeps it, and a loop of text
    // gives Repetitive.
    const Case cases[] = {
        {segment(1.0, 2.0), {{1.8, 3.0}}, SegmentVerdict::Unbacked},        // overlap 0.2
        {segment(1.0, 2.0), {{1.5, 3.0}}, SegmentVerdict::Keep},            // overlap 0.5
        {segment(1.0, 2.0), {{1.0, 1.2}, {1.8, 2.0}}, SegmentVerdict::Keep},    // 0.2 + 0.2 together
        {segment(1.0, 2.0), {{1.0, 1.2}, {2.0, 3.0}}, SegmentVerdict::Unbacked},
        {segment(1.0, 2.0), {}, SegmentVerdict::Unbacked},
        {segment(1.0, 1.0), {{0.0, 5.0}}, SegmentVerdict::Unbacked},        // start equals end
        {segment(2.0, 1.0), {{0.0, 5.0}}, SegmentVerdict::Unbacked},
        {segment(nan, 2.0), {{0.0, 5.0}}, SegmentVerdict::Unbacked},
        {segment(0.0, inf), {{0.0, 5.0}}, SegmentVerdict::Unbacked},
        {segment(1.0, 2.0), {{1.0, nan}, {1.0, 2.0}}, SegmentVerdict::Keep},
        {segment(1.0, 2.0, "x", 0.7f, -1.5f), {{0.0, 5.0}}, SegmentVerdict::Uncertain},
        {segment(1.0, 2.0, "x", 0.7f, -0.5f), {{0.0, 5.0}}, SegmentVerdict::Keep},
        {segment(1.0, 2.0, loop), {{0.0, 5.0}}, SegmentVerdict::Repetitive},
        {segment(1.0, 2.0, ordinary), {{0.0, 5.0}}, SegmentVerdict::Keep},
    };
    for (const Case& c : cases) {
        const FilteredSpeech speech = spans(c.detected);
        EXPECT_EQ(segment_verdict(&c.seg, &speech, {}), c.expected)
            << c.seg.start << ".." << c.seg.end << " " << c.seg.text;
    }
}

TEST(SegmentVerdict, NoSegmentIsKept) {
    const FilteredSpeech none = spans({});
    // A null segment is kept whether detector spans are given or not.
    EXPECT_EQ(segment_verdict(nullptr, &none, {}), SegmentVerdict::Keep);
    EXPECT_EQ(segment_verdict(nullptr, nullptr, {}), SegmentVerdict::Keep);
}

// The near-silent and loud amplitudes sit on either side of the energy level that the verdict uses
// without spans.
std::vector<float> quiet_then_loud() {
    // 1 s of near silence, then 1 s of a loud tone, at 16 kHz.
    std::vector<float> audio(32000, 0.0f);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double phase = 2.0 * 3.141592653589793 * 440.0 * static_cast<double>(i) / 16000.0;
        audio[i] = static_cast<float>((i < 16000 ? 0.0005 : 0.3) * std::sin(phase));
    }
    return audio;
}

TEST(SegmentVerdict, WithoutSpansTheAudioEnergyDecides) {
    // With no spans, the samples under the segment's times decide: the quiet second gives Unbacked
    // and the loud one Keep. Low confidence still turns loud audio into Uncertain, and with
    // neither spans nor audio nothing backs the segment.
    const std::vector<float> audio = quiet_then_loud();
    const Segment quiet = segment(0.1, 0.9);
    const Segment loud = segment(1.1, 1.9);
    const Segment loud_but_doubtful = segment(1.1, 1.9, "x", 0.9f, -2.0f);
    EXPECT_EQ(segment_verdict(&quiet, nullptr, audio), SegmentVerdict::Unbacked);
    EXPECT_EQ(segment_verdict(&loud, nullptr, audio), SegmentVerdict::Keep);
    EXPECT_EQ(segment_verdict(&loud_but_doubtful, nullptr, audio), SegmentVerdict::Uncertain);
    EXPECT_EQ(segment_verdict(&loud, nullptr, {}), SegmentVerdict::Unbacked);  // no audio at all
}

TEST(MostlyContained, Table) {
    struct Case {
        std::string a, b;
        bool expected;
    };
    // Words are compared case- and punctuation-insensitively, with duplicates counted. Two of
    // three short words is enough, but two of four words is not. A first text without words counts
    // as contained, and an empty second text contains no words.
    const Case cases[] = {
        {"the big elephant walks slowly", "an elephant walks", true},
        {"the big elephant walks slowly", "an elephant sleeps", false},
        {"a b c", "a b", true},        // 2 of 3 short words
        {"a b c", "a x", false},
        {"a b c", "", false},
        {"", "anything", true},        // no words at all
        {"...", "", true},
        {"Ёлка стоит. Ёлка горит.", "ёлка", false},  // duplicates count: 2 of 4
        {"Большая ёлка горит", "БОЛЬШАЯ ЁЛКА, горит!", true},
        {"Deploy to production", "deploy production", true},
    };
    for (const Case& c : cases) EXPECT_EQ(mostly_contained(c.a, c.b), c.expected) << c.a << " | " << c.b;
}

}  // namespace
}  // namespace murel::core
