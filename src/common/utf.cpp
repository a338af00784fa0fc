/*
 * Hand-written UTF-8 validation, decoding and encoding. It serves the lossy conversion, the
 * white-space trims, code-point iteration and the UTF-16/UTF-32 wide conversions. valid_prefix is
 * the one validity rule: lossy_utf8, next_code_point and to_wide all skip the maximal invalid
 * subpart it reports, so each replaces the same bytes with one U+FFFD.
 */
#include "common/utf.h"

#include <cstdint>

namespace murel {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not valid UTF-8.
// Checks the sequence at `i`. Returns true when it is valid (its length in `n`); otherwise `n` is
// the length of its maximal invalid subpart (at least 1), which is replaced by one U+FFFD.
bool valid_prefix(std::string_view s, std::size_t i, std::size_t& n) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    n = 1;
    if (c < 0x80) return true;
    std::size_t need;
    // lo and hi bound only the second byte. They exclude overlong forms (E0 80..9F, F0 80..8F),
    // UTF-16 surrogates (ED A0..BF) and code points above U+10FFFF (F4 90..BF). Lead bytes C0, C1
    // and F5..FF fall to the final else and are invalid alone, with n = 1.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else return false;
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return false;
        unsigned char d = b(i + k);
        if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return false;
        // n counts the bytes checked so far, so a bad or missing continuation leaves it at the
        // maximal invalid subpart. For example, E0 A0 41 stops at k = 2 with n = 2, and the 41 is
        // read afterwards on its own.
        n = k + 1;
    }
    return true;
}

// 0 means invalid; callers that need the skip length call valid_prefix instead.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
    std::size_t n = 0;
    return valid_prefix(s, i, n) ? n : 0;
}

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    if (n == 1) return b(i);
    // Keeps the lead byte's payload bits for its length and shifts in six bits per continuation
    // byte: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9. n must come from a valid sequence.
    std::uint32_t cp = b(i) & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    return cp;
}

// Matches Unicode's White_Space property; zero-width space U+200B is not among them.
bool is_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // Reserves the input size only. A replacement turns as little as one byte into three, so the
    // string can still grow.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t n = valid_sequence(bytes, i);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        std::size_t bad = 1;
        // The skip length comes from valid_prefix, so a truncated E0 A0 at the end gives one
        // U+FFFD, not two.
        valid_prefix(bytes, i, bad);
        out.append("\xEF\xBF\xBD");
        i += bad;
    }
    return out;
}

// A null pointer gives an empty string.
std::string lossy_utf8(const char* text) { return text ? lossy_utf8(std::string_view(text)) : std::string(); }

std::string path_text(const std::filesystem::path& path) {
    // u8string gives the path as UTF-8 code units in char8_t; they are reinterpreted as char for
    // the byte check.
    const auto bytes = path.u8string();
    return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string_view trim_whitespace_end(std::string_view text) {
    while (!text.empty()) {
        // Walk back to the start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t n = valid_sequence(text, start);
        // Trimming stops unless the last character is a complete, valid sequence that reaches the
        // end and is a space, so an invalid or truncated tail is kept as it is.
        if (n != text.size() - start || !is_space(decode_at(text, start, n))) break;
        text.remove_suffix(n);
    }
    return text;
}

std::string_view trim_whitespace(std::string_view text) {
    // The end is trimmed first, then spaces at the front. An invalid sequence at the front stops
    // the trimming.
    text = trim_whitespace_end(text);
    while (!text.empty()) {
        std::size_t n = valid_sequence(text, 0);
        if (!n || !is_space(decode_at(text, 0, n))) break;
        text.remove_prefix(n);
    }
    return text;
}

std::wstring to_wide(std::string_view utf8) {
    // Cleaning first makes every sequence valid, so valid_sequence never returns 0 below and the
    // loop always advances.
    std::string clean = lossy_utf8(utf8);
    std::wstring out;
    std::string_view s = clean;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = valid_sequence(s, i);
        std::uint32_t cp = decode_at(s, i, n);
        i += n;
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0x10000) {
                // A code point above the Basic Multilingual Plane becomes a surrogate pair:
                // U+1F600 minus 0x10000 is 0xF600, giving D800 + 0x3D = D83D and DC00 + 0x200 =
                // DE00. Where wchar_t is four bytes, each code point is one unit.
                cp -= 0x10000;
                out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
                out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(cp));
    }
    return out;
}

char32_t next_code_point(std::string_view text, std::size_t& i) {
    std::size_t n = 0;
    // On an invalid sequence, `i` moves past its maximal invalid subpart, the same bytes
    // lossy_utf8 replaces. `i` must be below text.size() on entry, because the first byte is read
    // unchecked.
    if (!valid_prefix(text, i, n)) {
        i += n;
        return 0xFFFD;
    }
    const auto cp = static_cast<char32_t>(decode_at(text, i, n));
    i += n;
    return cp;
}

// Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so none falls in A..Z and all stay
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // Two bytes: U+044F gives 0xC0 | 0x11 = D1 and 0x80 | 0x0F = 8F.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // Four bytes for U+10000 and above. Nothing here checks the value, so surrogates or values
        // past U+10FFFF are encoded as given.
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string from_wide(std::wstring_view wide) {
    std::string out;
    auto put = [&](std::uint32_t cp) { append_utf8(out, static_cast<char32_t>(cp)); };
    for (std::size_t i = 0; i < wide.size(); ++i) {
        std::uint32_t c = static_cast<std::uint32_t>(wide[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            // A high surrogate followed by a low one joins into one code point: D83D DE00 gives
            // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
                std::uint32_t d = static_cast<std::uint32_t>(wide[i + 1]);
                if (d >= 0xDC00 && d <= 0xDFFF) {
                    put(0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
                    ++i;
                    continue;
                }
            }
            // A lone surrogate of either kind, including a high one at the very end, becomes
            // U+FFFD.
            if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = 0xFFFD;
        }
        put(c);
    }
    return out;
}

}  // namespace murel
