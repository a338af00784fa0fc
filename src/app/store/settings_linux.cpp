// Durable replacement of a small file on Linux: the new content reaches the disk before the
// rename, and the folder entry after it, so a crash leaves either the old or the new file. The
// temporary file never follows a link and is removed when the save fails (a full disk is reported
// with the system's own "No space left on device").
#include "app/store/settings.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace murel::app::detail {

namespace {
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The temporary file is always made anew, never opened through whatever stands under its name:
// a file left by an interrupted save, or a link planted there, is removed first (the link itself,
// not what it points to).
int create_fresh(const std::filesystem::path& tmp) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(tmp.c_str(), flags, 0666);
    if (fd < 0 && errno == EEXIST) {
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return -1;
        fd = ::open(tmp.c_str(), flags, 0666);
    }
    return fd;
}

}  // namespace

std::expected<void, std::error_code> replace_file_flushed(const std::filesystem::path& tmp,
                                                          const std::filesystem::path& target,
                                                          std::string_view bytes, bool durable) {
    int fd = create_fresh(tmp);
    if (fd < 0) return std::unexpected(last_error());
    // Any failure from here on removes the temporary file: a failed save leaves nothing behind.
    auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(ec);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    if (durable && ::fsync(fd) != 0) return fail(last_error());
    if (::close(std::exchange(fd, -1)) != 0) return fail(last_error());
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(last_error());
    if (!durable) return {};
    // The rename itself is made durable by flushing the folder; the new file is already in place,
    // so a failure here is not reported as a failed save.
    auto folder = target.parent_path();
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

std::expected<void, std::error_code> move_new(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
    // A file system without the flag: a second name, then the first one goes (a link fails when
    // the name is taken).
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    if (::unlink(from.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<bool, std::error_code> entry_exists(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(last_error());
}

}  // namespace murel::app::detail
