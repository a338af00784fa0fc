/*
 * Asks the system for the message text of an error code and returns it as UTF-8, with trailing
 * line breaks and spaces removed.
 */
#include "common/system_error.h"

#include "common/utf.h"

#include <windows.h>

namespace murel {

std::string system_message(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text itself and stores its
    // pointer through the buffer argument, hence the address of `buffer`; LocalFree releases it
    // below. Language 0 lets the system choose the language. A length of 0 means there is no text,
    // and the result stays empty.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length && buffer) text = from_wide(std::wstring_view(buffer, length));
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace murel
