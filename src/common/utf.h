#pragma once
// UTF-8 helpers. Strings are UTF-8 everywhere; UTF-16 only at the Win32 boundary.
#include <filesystem>
#include <string>
#include <string_view>

namespace murel {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD. Null reads as empty.
std::string lossy_utf8(std::string_view bytes);
std::string lossy_utf8(const char* text);
// A path as UTF-8 text for messages (invalid bytes replaced as above).
std::string path_text(const std::filesystem::path& path);

// Trims Unicode white space (ASCII blanks and the common Unicode spaces) from both ends.
std::string_view trim_whitespace(std::string_view text);
std::string_view trim_whitespace_end(std::string_view text);

// Appends one code point as UTF-8 (the caller passes a valid scalar value).
void append_utf8(std::string& out, char32_t cp);
// Decodes the code point at `i` and moves `i` past it; an invalid sequence reads as one U+FFFD, as
// lossy_utf8 replaces it.
char32_t next_code_point(std::string_view text, std::size_t& i);

// ASCII letters lower-cased; every other byte (UTF-8 sequences included) as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

std::wstring to_wide(std::string_view utf8);      // for Win32 (wchar_t is UTF-16 there)
std::string from_wide(std::wstring_view wide);

}  // namespace murel
