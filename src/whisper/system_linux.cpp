// Program folder (/proc/self/exe), processor count (sysconf) and file reads (POSIX).
#include "whisper/system.h"

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace murel::whisper::sys {

std::optional<std::filesystem::path> program_folder() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

unsigned logical_processors() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 0u;
}

namespace {
int fd_of(void* handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)) - 1; }
void* handle_of(int fd) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd) + 1); }
}  // namespace

void File::close() {
    if (handle_) ::close(fd_of(std::exchange(handle_, nullptr)));
}

std::optional<File> File::open(const std::filesystem::path& path, std::string& error) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = std::system_category().message(errno);
        return std::nullopt;
    }
    File file;
    file.handle_ = handle_of(fd);
    return file;
}

File::Read File::read(void* destination, std::size_t size) {
    if (!handle_) return {0, std::system_category().message(EBADF)};
    for (;;) {
        ssize_t n = ::read(fd_of(handle_), destination, size);
        if (n >= 0) return {static_cast<std::size_t>(n), std::nullopt};
        if (errno == EINTR) continue;
        return {0, std::system_category().message(errno)};
    }
}

}  // namespace murel::whisper::sys
