// Single instance on Linux: an exclusive `flock` on $XDG_RUNTIME_DIR/murel/instance.lock, held by
// a close-on-exec descriptor that is never closed (the kernel drops the lock when the process
// ends, which is what a restarted instance waits for). The show-settings request is a datagram to
// the socket show-settings.sock beside it. The folder is the user's own (mode 0700); without
// XDG_RUNTIME_DIR a private folder under /tmp stands in, checked to be ours.
#include "app/shell/instance.h"

#include "common/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace murel::app::shell::instance {

namespace {

// The private folder, created when missing; none when it is not a folder of ours, closed to others.
std::optional<std::string> folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && runtime[0] == '/' ? std::string(runtime)
                                                    : "/tmp/murel-" + std::to_string(getuid());
    std::string dir = runtime && runtime[0] == '/' ? base + "/murel" : base;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return std::nullopt;
    if ((st.st_mode & 0077) != 0 && chmod(dir.c_str(), 0700) != 0) return std::nullopt;
    return dir;
}

bool socket_address(sockaddr_un& address) {
    auto dir = folder();
    if (!dir) return false;
    std::string path = *dir + "/show-settings.sock";
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

Claim claim() {
    auto dir = folder();
    if (!dir) {
        log::warn("murel", "single-instance lock unavailable: no private runtime folder");
        return Claim::Only;
    }
    std::string path = *dir + "/instance.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log::warn("murel", "single-instance lock unavailable: {}", std::strerror(errno));
        return Claim::Only;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return Claim::Only;  // the descriptor stays open for life
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return Claim::Another;
    log::warn("murel", "single-instance lock unavailable: {}", std::strerror(err));
    return Claim::Only;
}

void request_show_settings() {
    sockaddr_un address{};
    if (!socket_address(address)) return;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    char byte = 1;
    (void)sendto(fd, &byte, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    close(fd);
}

void listen_show_settings(const std::function<void()>& on_request) {
    sockaddr_un address{};
    if (!socket_address(address)) return;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Only the lock holder gets here, so a socket file left by an instance that died is stale.
    unlink(address.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return;
    }
    chmod(address.sun_path, 0600);
    char buffer[16];
    for (;;) {
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Requests already queued behind this one are part of the same burst.
        while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) {
        }
        on_request();
    }
}

}  // namespace murel::app::shell::instance
