// Files of the model store on Linux (POSIX descriptors; errors as the system's text). Only regular
// files are read or written, and a partial file or marker is never written through a link, nor when
// it has a second name (a hard link).
#include "app/store/models.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace murel::app::detail {

namespace {
std::string last_error() { return std::error_code(errno, std::generic_category()).message(); }
}  // namespace

std::intptr_t open_file(const std::filesystem::path& path, OpenMode mode, std::string& error) {
    // Nothing waits on a FIFO (O_NONBLOCK; a regular file ignores it), and writing never follows a
    // link planted under the name of a partial file or a marker (O_NOFOLLOW). Truncation waits until
    // the file is known to have no other name: O_TRUNC would empty a hard-linked file elsewhere.
    int flags = O_CLOEXEC;
    switch (mode) {
        case OpenMode::ReadShared: flags |= O_RDONLY | O_NONBLOCK; break;
        case OpenMode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK; break;
        case OpenMode::Truncate: flags |= O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK; break;
    }
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        error = errno == ELOOP && mode != OpenMode::ReadShared ? "the file is a link, which is not followed"
                                                               : last_error();
        return -1;
    }
    struct stat info{};
    const bool known = ::fstat(fd, &info) == 0;
    if (known && !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = S_ISDIR(info.st_mode) ? std::error_code(EISDIR, std::generic_category()).message()
                                      : "not a regular file";
        return -1;
    }
    if (mode == OpenMode::ReadShared) return fd;
    auto refuse = [&](std::string why) {
        ::close(fd);
        error = std::move(why);
        return std::intptr_t{-1};
    };
    if (!known) return refuse(last_error());
    // A second name (a hard link) shares the content with a file elsewhere, which a write here
    // would change.
    if (info.st_nlink > 1) return refuse(std::string(OTHER_NAMES_ERROR));
    if (mode == OpenMode::Truncate && ::ftruncate(fd, 0) != 0) return refuse(last_error());
    return fd;
}

std::int64_t read_file(std::intptr_t file, char* buffer, std::size_t size, std::string& error) {
    while (true) {
        ssize_t n = ::read(static_cast<int>(file), buffer, size);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        error = last_error();
        return -1;
    }
}

bool write_file(std::intptr_t file, std::string_view bytes, std::string& error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(static_cast<int>(file), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = last_error();
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint64_t file_length(std::intptr_t file) {
    struct stat info{};
    if (::fstat(static_cast<int>(file), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

bool close_file(std::intptr_t file, std::string& error) {
    if (::close(static_cast<int>(file)) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

}  // namespace murel::app::detail
