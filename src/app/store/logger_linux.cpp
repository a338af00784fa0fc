// The log file on Linux: appended with O_APPEND (each line one write), never through a link nor
// into a file with another name; the time from the real-time clock.
#include "app/store/logger.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <system_error>

namespace murel::app::detail {

double log_clock_seconds() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0.0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::intptr_t open_log_for_append(const std::filesystem::path& path, std::string& error) {
    // O_NOFOLLOW: a link planted as murel.log is refused; O_NONBLOCK: a FIFO without a reader is
    // refused at once instead of blocking the start (a regular file ignores it).
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = errno == ELOOP ? "it is a link, which is not followed"
                               : std::error_code(errno, std::generic_category()).message();
        return -1;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = "it is not a regular file";
        return -1;
    }
    // A second name (a hard link) shares the content with a file elsewhere, which the log would
    // grow.
    if (info.st_nlink > 1) {
        ::close(fd);
        error = LOG_OTHER_NAMES_ERROR;
        return -1;
    }
    return fd;
}

bool write_all(std::intptr_t file, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(static_cast<int>(file), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void close_log(std::intptr_t file) { ::close(static_cast<int>(file)); }

}  // namespace murel::app::detail
