// Files of the model store on Windows: reads share read, write and delete with other processes;
// writes go only to a regular file with one name; errors come back as the system's text.
#include "app/store/models.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

namespace murel::app::detail {

namespace {
std::string last_error() { return std::system_category().message(static_cast<int>(GetLastError())); }
}  // namespace

std::intptr_t open_file(const std::filesystem::path& path, OpenMode mode, std::string& error) {
    // A partial file or a marker is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT) and refused
    // when it is a link, so nothing is ever written through one.
    HANDLE file = INVALID_HANDLE_VALUE;
    constexpr DWORD kWriteFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    switch (mode) {
        case OpenMode::ReadShared:
            file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            break;
        case OpenMode::Append:
            file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, kWriteFlags, nullptr);
            break;
        case OpenMode::Truncate:
            file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, kWriteFlags, nullptr);
            break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        error = last_error();
        return -1;
    }
    if (mode != OpenMode::ReadShared) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileInformationByHandle(file, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            CloseHandle(file);
            error = "the file is a link, which is not followed";
            return -1;
        }
        // A second name (a hard link) shares the content with a file elsewhere, which a write
        // here would change.
        if (info.nNumberOfLinks > 1) {
            CloseHandle(file);
            error = OTHER_NAMES_ERROR;
            return -1;
        }
        // Truncated only once it is known to be the file itself, not a link, and its only name.
        if (mode == OpenMode::Truncate && !SetEndOfFile(file)) {
            error = last_error();
            CloseHandle(file);
            return -1;
        }
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        error = "not a regular file";
        return -1;
    }
    return reinterpret_cast<std::intptr_t>(file);
}

std::int64_t read_file(std::intptr_t file, char* buffer, std::size_t size, std::string& error) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(file), buffer, want, &got, nullptr)) {
        error = last_error();
        return -1;
    }
    return got;
}

bool write_file(std::intptr_t file, std::string_view bytes, std::string& error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(file), bytes.data() + done, chunk, &written, nullptr)) {
            error = last_error();
            return false;
        }
        done += written;
    }
    return true;
}

std::uint64_t file_length(std::intptr_t file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(file), &size)) return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool close_file(std::intptr_t file, std::string& error) {
    if (!CloseHandle(reinterpret_cast<HANDLE>(file))) {
        error = last_error();
        return false;
    }
    return true;
}

}  // namespace murel::app::detail
