#pragma once
// Stand-in for the one use the settings make of ICU's UnicodeString (lower-casing a language code),
// for the Windows test programs, which have no MinGW build of ICU: the system's own invariant
// lower-case mapping (LCMapStringEx) does the work.
#include "common/utf.h"
#include "unicode/locid.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace icu {

class StringPiece {
public:
    StringPiece(const char* data, std::int32_t size) : data_(data), size_(size) {}
    std::string_view view() const { return {data_, static_cast<std::size_t>(size_)}; }

private:
    const char* data_;
    std::int32_t size_;
};

class UnicodeString {
public:
    static UnicodeString fromUTF8(StringPiece text) {
        UnicodeString out;
        out.text_ = murel::to_wide(text.view());
        return out;
    }
    UnicodeString& toLower(const Locale&) {
        if (text_.empty()) return *this;
        int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text_.c_str(), static_cast<int>(text_.size()),
                              nullptr, 0, nullptr, nullptr, 0);
        std::wstring lowered(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
        if (n > 0 && LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text_.c_str(), static_cast<int>(text_.size()),
                                   lowered.data(), n, nullptr, nullptr, 0) == n)
            text_ = std::move(lowered);
        return *this;
    }
    std::string& toUTF8String(std::string& out) const {
        out += murel::from_wide(text_);
        return out;
    }

private:
    std::wstring text_;
};

}  // namespace icu
