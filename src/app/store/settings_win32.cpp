// Durable replacement of a small file on Windows: the new content is flushed before the file is
// moved over the old one with a write-through move, so a crash leaves either the old or the new file.
#include "app/store/settings.h"

#include <windows.h>

#include <algorithm>

namespace murel::app::detail {

namespace {
std::error_code last_error() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }
}  // namespace

std::expected<void, std::error_code> replace_file_durably(const std::filesystem::path& tmp,
                                                          const std::filesystem::path& target,
                                                          std::string_view bytes) {
    HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) {
            auto ec = last_error();
            CloseHandle(file);
            return std::unexpected(ec);
        }
        done += written;
    }
    if (!FlushFileBuffers(file)) {
        auto ec = last_error();
        CloseHandle(file);
        return std::unexpected(ec);
    }
    if (!CloseHandle(file)) return std::unexpected(last_error());
    if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return std::unexpected(last_error());
    return {};
}

}  // namespace murel::app::detail
