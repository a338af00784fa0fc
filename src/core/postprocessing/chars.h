#pragma once
// Character classes and the small text operations every text step of the dictation core shares.
// Texts are UTF-8 and are worked on by Unicode scalar values (characters); an invalid byte
// sequence reads as U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murel::core {

// U+0009, U+0020, U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F, U+3000 (no line breaks).
bool is_horizontal_blank(char32_t c);
// The Unicode White_Space property (line breaks included).
bool is_white_space(char32_t c);
// "." "!" "?" and the ellipsis character U+2026.
bool is_sentence_mark(char32_t c);
// "." "!" "?" (no ellipsis character).
bool is_closing_punctuation(char32_t c);
// The Unicode Uppercase property.
bool is_upper_case(char32_t c);
// General category M (Mn, Mc, Me).
bool is_mark(char32_t c);
// General category L or N (a character of a word).
bool is_word_char(char32_t c);

std::u32string decode_chars(std::string_view utf8);
std::string encode_chars(std::u32string_view chars);
// Appends one character as UTF-8; a value that is no character becomes U+FFFD.
void append_char(std::string& out, char32_t c);

// The text without leading and trailing horizontal blanks; line breaks stay.
std::string trim_blanks(std::string_view text);
std::u32string_view trim_blanks(std::u32string_view chars);
// The text without leading and trailing white space (line breaks too).
std::string trim_white_space(std::string_view text);

// Number of characters that are not marks (spaces and punctuation count).
std::size_t count_base_chars(std::string_view text);

// Comparison form: composed (NFC), fully lower-cased, everything but letters, marks and U+0020
// removed, words separated by single spaces. "Hello,  World! 42" -> "hello world".
std::string normalize_for_match(std::string_view text);

// Like normalize_for_match, but numbers stay: "Шаг 2." -> "шаг 2". Punctuation between two numbers
// becomes a space ("3.14" -> "3 14") so that different numbers never read alike. For a text
// without numbers the result equals normalize_for_match. Used wherever sentences are compared
// with each other, so that sentences that differ only in their numbers stay different.
std::string normalize_keeping_numbers(std::string_view text);

}  // namespace murel::core
