// Durable replacement of a small file on Windows: the new content is flushed before the file is
// moved over the old one with a write-through move, so a crash leaves either the old or the new file.
// The temporary file is always made anew (never opened through a link planted under its name) and
// is deleted when the save fails.
#include "app/store/settings.h"

#include <windows.h>

#include <algorithm>

namespace murel::app::detail {

namespace {
std::error_code last_error() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

// CREATE_NEW never opens what stands under the name; a file left by an interrupted save, or a
// link (deleted itself, not its target), is removed first.
HANDLE create_fresh(const std::filesystem::path& tmp) {
    auto create = [&] {
        return CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    HANDLE file = create();
    if (file == INVALID_HANDLE_VALUE && (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
        if (!DeleteFileW(tmp.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return INVALID_HANDLE_VALUE;
        file = create();
    }
    return file;
}
}  // namespace

std::expected<void, std::error_code> replace_file_flushed(const std::filesystem::path& tmp,
                                                          const std::filesystem::path& target,
                                                          std::string_view bytes, bool durable) {
    HANDLE file = create_fresh(tmp);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    // Any failure from here on deletes the temporary file: a failed save leaves nothing behind.
    auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        DeleteFileW(tmp.c_str());
        return std::unexpected(ec);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) return fail(last_error());
        done += written;
    }
    if (durable && !FlushFileBuffers(file)) return fail(last_error());
    HANDLE closing = file;
    file = INVALID_HANDLE_VALUE;
    if (!CloseHandle(closing)) return fail(last_error());
    const DWORD move = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
    if (!MoveFileExW(tmp.c_str(), target.c_str(), move)) return fail(last_error());
    return {};
}

std::expected<void, std::error_code> move_new(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return std::unexpected(std::make_error_code(std::errc::file_exists));
    return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
}

std::expected<bool, std::error_code> entry_exists(const std::filesystem::path& path) {
    // The attributes of the entry itself (a link is not followed); only "no such file or folder"
    // means absent: access denied, a sharing or device error cannot tell.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return true;
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
    return std::unexpected(std::error_code(static_cast<int>(code), std::system_category()));
}

}  // namespace murel::app::detail
