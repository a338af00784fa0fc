// The small-file reader on Windows. The file is opened with backup semantics so a folder opens
// too and is recognised, and with FILE_FLAG_OPEN_REPARSE_POINT where links are refused, so the
// link itself is opened and recognised by its attribute; type and size come from the open handle.
#include "app/store/small_file.h"

#include "common/system_error.h"

#include <windows.h>

#include <algorithm>

namespace murel::app {

namespace {

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

}  // namespace

std::expected<std::string, FileReadError> read_small_file(const std::filesystem::path& path, std::uint64_t limit,
                                                          Links links) {
    using Kind = FileReadError::Kind;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
    if (links == Links::Refuse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, flags, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        switch (code) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND: return std::unexpected(FileReadError::of(Kind::Missing));
            case ERROR_ACCESS_DENIED:
            case ERROR_SHARING_VIOLATION: return std::unexpected(FileReadError::of(Kind::NoAccess, system_message(code)));
            default: return std::unexpected(FileReadError::of(Kind::Failed, system_message(code)));
        }
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info))
        return std::unexpected(FileReadError::of(Kind::Failed, system_message(GetLastError())));
    if (links == Links::Refuse && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return std::unexpected(FileReadError::of(Kind::Link));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::unexpected(FileReadError::of(Kind::Folder));
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return std::unexpected(FileReadError::of(Kind::NotRegular));
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit) return std::unexpected(FileReadError::too_large(limit));
    // The file may grow while it is read: never take more than one byte past the limit.
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t done = 0;
    while (done <= limit) {
        if (done == bytes.size()) bytes.resize(std::min<std::size_t>(bytes.size() * 2, limit + 1));
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        if (!ReadFile(file.get(), bytes.data() + done, want, &got, nullptr))
            return std::unexpected(FileReadError::of(Kind::Failed, system_message(GetLastError())));
        if (got == 0) break;
        done += got;
    }
    if (done > limit) return std::unexpected(FileReadError::too_large(limit));
    bytes.resize(done);
    return bytes;
}

}  // namespace murel::app
