// Durable replacement of a small file on Linux: the new content reaches the disk before the
// rename, and the folder entry after it, so a crash leaves either the old or the new file.
#include "app/store/settings.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace murel::app::detail {

namespace {
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }
}  // namespace

std::expected<void, std::error_code> replace_file_durably(const std::filesystem::path& tmp,
                                                          const std::filesystem::path& target,
                                                          std::string_view bytes) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_error());
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto ec = last_error();
            ::close(fd);
            return std::unexpected(ec);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        auto ec = last_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    if (::close(fd) != 0) return std::unexpected(last_error());
    if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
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

}  // namespace murel::app::detail
