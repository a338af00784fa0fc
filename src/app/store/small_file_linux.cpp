// The small-file reader on Linux. O_NONBLOCK makes opening a FIFO return at once (a regular file
// ignores it); O_NOFOLLOW refuses a link; the type and size come from the open descriptor, so
// what is checked is what is read.
#include "app/store/small_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace murel::app {

namespace {

std::string text_of(int code) { return std::error_code(code, std::generic_category()).message(); }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::expected<std::string, FileReadError> read_small_file(const std::filesystem::path& path, std::uint64_t limit,
                                                          Links links) {
    using Kind = FileReadError::Kind;
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (links == Links::Refuse) flags |= O_NOFOLLOW;
    Descriptor file(::open(path.c_str(), flags));
    if (file.get() < 0) {
        const int code = errno;
        switch (code) {
            case ENOENT:
            case ENOTDIR: return std::unexpected(FileReadError::of(Kind::Missing));
            case ELOOP:
                return std::unexpected(links == Links::Refuse ? FileReadError::of(Kind::Link)
                                                              : FileReadError::of(Kind::Failed, text_of(code)));
            case EACCES:
            case EPERM: return std::unexpected(FileReadError::of(Kind::NoAccess, text_of(code)));
            case ENXIO: return std::unexpected(FileReadError::of(Kind::NotRegular));  // a socket
            default: return std::unexpected(FileReadError::of(Kind::Failed, text_of(code)));
        }
    }
    struct stat info{};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(FileReadError::of(Kind::Failed, text_of(errno)));
    if (S_ISDIR(info.st_mode)) return std::unexpected(FileReadError::of(Kind::Folder));
    if (!S_ISREG(info.st_mode)) return std::unexpected(FileReadError::of(Kind::NotRegular));
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > limit)
        return std::unexpected(FileReadError::too_large(limit));
    // The file may grow while it is read: never take more than one byte past the limit.
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t done = 0;
    while (done <= limit) {
        if (done == bytes.size()) bytes.resize(std::min<std::size_t>(bytes.size() * 2, limit + 1));
        ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FileReadError::of(Kind::Failed, text_of(errno)));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > limit) return std::unexpected(FileReadError::too_large(limit));
    bytes.resize(done);
    return bytes;
}

}  // namespace murel::app
