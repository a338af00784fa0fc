// Program folder (GetModuleFileNameW), processor count (GetSystemInfo and the process's affinity
// mask) and file reads (ReadFile).
#include "whisper/system.h"

#include <bit>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include <windows.h>

namespace murel::whisper::sys {

std::optional<std::filesystem::path> program_folder() {
    // The buffer starts at MAX_PATH characters and doubles while the name is cut: 260, 520 and so
    // on up to 16640, then 33280. If even that is cut, the result is none.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        // A count equal to the buffer's size means the name was cut, so only a smaller count holds
        // the whole path.
        if (n < buffer.size()) {
            std::filesystem::path exe(std::wstring(buffer.data(), n));
            if (!exe.has_parent_path()) return std::nullopt;
            return exe.parent_path();
        }
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

unsigned logical_processors() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    const auto all = static_cast<unsigned>(info.dwNumberOfProcessors);
    // The process's affinity mask speaks of one processor group (at most 64 processors); when the
    // process's threads are in several groups both masks are zero and the set is not known here.
    DWORD_PTR process = 0, system = 0;
    // A mask of zero, or a failed call, leaves the system's count in force.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        // Each set bit is one usable processor; a mask 0b1011 gives 3, which is returned only when
        // it is fewer than the system's count.
        const auto in_set = static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
        if (all == 0 || in_set < all) return in_set;
    }
    return all;
}

void File::close() {
    // The handle is cleared before it is closed, so a second close or the destructor after a move
    // does nothing.
    if (handle_) CloseHandle(static_cast<HANDLE>(std::exchange(handle_, nullptr)));
}

std::optional<File> File::open(const std::filesystem::path& path, std::string& error) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = std::system_category().message(static_cast<int>(GetLastError()));
        return std::nullopt;
    }
    File file;
    file.handle_ = h;
    return file;
}

File::Read File::read(void* destination, std::size_t size) {
    if (!handle_) return {0, std::system_category().message(ERROR_INVALID_HANDLE)};
    // ReadFile takes a DWORD count, so one read asks for at most 0x40000000 bytes. A larger
    // request comes back short, which one read of at most `size` allows.
    DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(static_cast<HANDLE>(handle_), destination, want, &got, nullptr)) {
        DWORD code = GetLastError();
        // ERROR_HANDLE_EOF is reported as end of file, with count 0 and no error, the same as a
        // zero-byte read.
        if (code == ERROR_HANDLE_EOF) return {0, std::nullopt};
        return {0, std::system_category().message(static_cast<int>(code))};
    }
    return {static_cast<std::size_t>(got), std::nullopt};
}

}  // namespace murel::whisper::sys
