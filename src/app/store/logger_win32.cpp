// The log file on Windows: opened for appending with read, write and delete sharing, never through
// a link nor into a file with another name; the time from the precise system time as a file time.
#include "app/store/logger.h"

#include "common/system_error.h"

#include <windows.h>

#include <algorithm>

namespace murel::app::detail {

double log_clock_seconds() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return seconds_from_file_time(ticks);
}

std::intptr_t open_log_for_append(const std::filesystem::path& path, std::string& error) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link planted as murel.log itself, which is then refused.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = system_message(GetLastError());
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        error = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? "it is a link, which is not followed"
                                                                         : "it is not a regular file";
        return -1;
    }
    // A second name (a hard link) shares the content with a file elsewhere, which the log would
    // grow.
    if (info.nNumberOfLinks > 1) {
        CloseHandle(file);
        error = LOG_OTHER_NAMES_ERROR;
        return -1;
    }
    return reinterpret_cast<std::intptr_t>(file);
}

bool write_all(std::intptr_t file, std::string_view bytes) {
    HANDLE handle = reinterpret_cast<HANDLE>(file);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

void close_log(std::intptr_t file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }

}  // namespace murel::app::detail
