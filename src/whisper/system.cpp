// The open file's own part, the same on every system: moving it and its end. The handle is closed
// by the system's call (system_linux.cpp, system_win32.cpp).
#include "whisper/system.h"

#include <utility>

namespace murel::whisper::sys {

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

File::~File() { close(); }

}  // namespace murel::whisper::sys
