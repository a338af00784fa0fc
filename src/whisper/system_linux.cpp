// Program folder (/proc/self/exe), processor count (sysconf and the affinity set) and file reads
// (POSIX).
#include "whisper/system.h"

#include "whisper/affinity_linux.h"

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace murel::whisper::sys {

std::optional<std::filesystem::path> program_folder() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

// Returns the processor numbers in ascending order, because the bits are scanned from 0 upwards;
// processor_times relies on that order for its binary_search. An empty mask, a failed allocation
// or any error other than EINVAL gives none. The size tried doubles from 1024 to 1<<20, so eleven
// sizes at most.
std::optional<std::vector<unsigned>> affinity_set() {
    // The set is as large as the kernel's processor mask, which may be larger than a cpu_set_t:
    // sched_getaffinity refuses a smaller one (EINVAL), so it grows until it fits.
    for (std::size_t count = 1024; count <= (1u << 20); count *= 2) {
        cpu_set_t* set = CPU_ALLOC(count);
        if (!set) return std::nullopt;
        const std::size_t size = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) != 0) {
            // errno is read before CPU_FREE, so only sched_getaffinity's own error decides whether
            // a larger set is tried.
            const bool too_small = errno == EINVAL;
            CPU_FREE(set);
            if (too_small) continue;
            return std::nullopt;
        }
        std::vector<unsigned> processors;
        // Every bit of the allocated size is checked, not only those up to the number of online
        // processors.
        for (std::size_t i = 0; i < count; ++i)
            if (CPU_ISSET_S(i, size, set)) processors.push_back(static_cast<unsigned>(i));
        CPU_FREE(set);
        if (processors.empty()) return std::nullopt;
        return processors;
    }
    return std::nullopt;
}

unsigned logical_processors() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned all = online > 0 ? static_cast<unsigned>(online) : 0u;
    const auto set = affinity_set();
    // The set counts only when it is smaller than the online count, or when sysconf gave nothing.
    // With 8 online and a set of 4 the result is 4; with a set of 8 it is 8; if sysconf fails, it
    // is the set's size.
    if (set && (all == 0 || set->size() < all)) return static_cast<unsigned>(set->size());
    return all;
}

namespace {
// The handle stores fd + 1, so descriptor 0 becomes handle 1 and a null handle always means no
// open file.
int fd_of(void* handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)) - 1; }
void* handle_of(int fd) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd) + 1); }
}  // namespace

void File::close() {
    if (handle_) ::close(fd_of(std::exchange(handle_, nullptr)));
}

std::optional<File> File::open(const std::filesystem::path& path, std::string& error) {
    int fd;
    // An open interrupted by a signal is tried again, so EINTR is never reported as a failure.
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
    // A default or moved-from File reports EBADF's text instead of reading.
    if (!handle_) return {0, std::system_category().message(EBADF)};
    for (;;) {
        ssize_t n = ::read(fd_of(handle_), destination, size);
        // A count of 0 is end of file; a short count is returned as it is, without reading on.
        if (n >= 0) return {static_cast<std::size_t>(n), std::nullopt};
        if (errno == EINTR) continue;
        return {0, std::system_category().message(errno)};
    }
}

}  // namespace murel::whisper::sys
