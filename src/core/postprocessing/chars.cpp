/*
 * Implements the character classes and text helpers on top of ICU. UTF-8 is decoded to scalar
 * values, with U+FFFD for invalid sequences, and is encoded back with U+FFFD for values that are
 * no character. The trim functions scan the bytes directly, then re-encode the kept range so that
 * the output is valid UTF-8. Both normalizers use composed_lower (NFC, then root-locale lower
 * case) and append_folded, which collapses spaces as characters are kept. They differ only in
 * whether numbers survive and in the space they put between numbers that punctuation separated.
 */
#include "core/postprocessing/chars.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/postprocessing/patterns.h"

namespace murel::core {

bool is_horizontal_blank(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// This is the horizontal-blank set plus U+000A..U+000D, U+0085, U+2028 and U+2029.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_sentence_mark(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

bool is_closing_punctuation(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

bool is_upper_case(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

bool is_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

bool is_word_char(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

namespace {

bool is_letter_or_mark(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0; }
bool is_number(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0; }

// NFC, then the full lower-case mapping (with the final-sigma rule).
icu::UnicodeString composed_lower(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString source = detail::to_unicode(text);
    icu::UnicodeString composed;
    // If ICU cannot supply or run the NFC normalizer, the text goes on unnormalized instead of
    // failing, and lower-casing still applies.
    if (U_SUCCESS(status) && nfc) {
        composed = nfc->normalize(source, status);
        if (U_FAILURE(status)) composed = source;
    } else {
        composed = source;
    }
    // The root locale applies no language-specific casing rules, only the default full mapping.
    composed.toLower(icu::Locale::getRoot());
    return composed;
}

// Appends a character, keeping words separated by single spaces without a leading space.
void append_folded(std::string& out, UChar32 c) {
    // A space is written only after a non-space, so runs collapse and a leading space never
    // appears; a trailing one is removed afterwards by drop_trailing_space.
    if (c == 0x20) {
        if (!out.empty() && out.back() != ' ') out.push_back(' ');
        return;
    }
    char buffer[4];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, 4, c, error);
    // A code point that U8_APPEND cannot encode, such as an unpaired surrogate from char32At, is
    // dropped without a trace.
    if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

void drop_trailing_space(std::string& out) {
    if (!out.empty() && out.back() == ' ') out.pop_back();
}

}  // namespace

std::u32string decode_chars(std::string_view utf8) {
    std::u32string out;
    // One slot per byte is an upper bound, because every character takes at least one byte.
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // Each invalid or truncated sequence becomes one U+FFFD, and decoding goes on after it.
        U8_NEXT_OR_FFFD(s, i, length, c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

void append_char(std::string& out, char32_t c) {
    char buffer[4];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, 4, static_cast<UChar32>(c), error);
    if (error) {
        out += "\xEF\xBF\xBD";
    } else {
        out.append(buffer, static_cast<std::size_t>(length));
    }
}

std::string encode_chars(std::u32string_view chars) {
    std::string out;
    // Only a lower bound: each character takes one to four bytes.
    out.reserve(chars.size());
    for (char32_t c : chars) append_char(out, c);
    return out;
}

std::u32string_view trim_blanks(std::u32string_view chars) {
    std::size_t begin = 0;
    std::size_t end = chars.size();
    while (begin < end && is_horizontal_blank(chars[begin])) ++begin;
    while (end > begin && is_horizontal_blank(chars[end - 1])) --end;
    return chars.substr(begin, end - begin);
}

namespace {

template <class Pred>
std::string trim_utf8(std::string_view text, Pred pred) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT_OR_FFFD(s, next, length, c);
        // The front scan stops at the first character the predicate rejects, so begin always rests
        // on a character boundary.
        if (!pred(static_cast<char32_t>(c))) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        // U8_PREV reads back no further than begin, so the two scans never cross; an all-blank
        // text ends with begin == end and gives an empty result.
        U8_PREV_OR_FFFD(s, begin, previous, c);
        if (!pred(static_cast<char32_t>(c))) break;
        end = previous;
    }
    // Invalid sequences are read as U+FFFD elsewhere; keep the output valid UTF-8 as well.
    return encode_chars(decode_chars(text.substr(static_cast<std::size_t>(begin),
                                                 static_cast<std::size_t>(end - begin))));
}

}  // namespace

std::string trim_blanks(std::string_view text) { return trim_utf8(text, is_horizontal_blank); }

std::string trim_white_space(std::string_view text) { return trim_utf8(text, is_white_space); }

std::size_t count_base_chars(std::string_view text) {
    std::size_t count = 0;
    for (char32_t c : decode_chars(text)) {
        // A combining mark adds nothing, so "e" followed by U+0301 counts as one character.
        if (!is_mark(c)) ++count;
    }
    return count;
}

std::string normalize_for_match(std::string_view text) {
    // Everything but letters, marks and U+0020 is removed (so a hyphen joins its neighbours,
    // and a line break joins the words around it); then words are single-spaced.
    icu::UnicodeString folded = composed_lower(text);
    std::string out;
    out.reserve(text.size());
    // folded is UTF-16, so the index advances by one or two code units per code point.
    for (int32_t i = 0; i < folded.length();) {
        UChar32 c = folded.char32At(i);
        i += U16_LENGTH(c);
        // Digits are dropped here as well. For example, "a-b 7" gives "ab": the hyphen is dropped,
        // the space is kept, the 7 is dropped and the trailing space goes below.
        if (c == 0x20 || is_letter_or_mark(c)) append_folded(out, c);
    }
    drop_trailing_space(out);
    return out;
}

std::string normalize_keeping_numbers(std::string_view text) {
    icu::UnicodeString folded = composed_lower(text);
    std::string out;
    out.reserve(text.size());
    bool after_number = false;  // the last kept character is a number
    bool dropped = false;       // characters were dropped since it
    for (int32_t i = 0; i < folded.length();) {
        UChar32 c = folded.char32At(i);
        i += U16_LENGTH(c);
        if (c == 0x20 || is_letter_or_mark(c) || is_number(c)) {
            // "3.14" and "31.4" must not both read "314".
            if (after_number && dropped && is_number(c)) append_folded(out, 0x20);
            append_folded(out, c);
            after_number = is_number(c);
            dropped = false;
        } else {
            dropped = true;
        }
    }
    drop_trailing_space(out);
    return out;
}

}  // namespace murel::core
