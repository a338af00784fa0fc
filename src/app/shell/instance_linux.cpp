// Single instance on Linux: an exclusive `flock` on $XDG_RUNTIME_DIR/murel/instance.lock, held by
// a close-on-exec descriptor that is closed only by release() (otherwise the kernel drops the lock
// when the process ends, which is what a restarted instance waits for). A later start's request (show the settings
// window, or quit) is a datagram to the socket show-settings.sock beside it. The folder is the
// user's own (mode 0700); without XDG_RUNTIME_DIR a private folder under /tmp stands in, checked
// to be ours.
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

int g_lock = -1;  // the descriptor that holds the lock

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
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        g_lock = fd;  // stays open until release() or the end
        return Claim::Only;
    }
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return Claim::Another;
    log::warn("murel", "single-instance lock unavailable: {}", std::strerror(err));
    return Claim::Only;
}

void release() {
    if (g_lock >= 0) close(g_lock);
    g_lock = -1;
}

std::string encode_request(const Request& request) {
    if (request.kind == Request::Kind::Quit) return "quit";
    return "show-settings\n" + request.startup_id;
}

namespace {
bool usable_startup_id(std::string_view id) {
    if (id.size() > MAX_STARTUP_ID) return false;
    for (char c : id)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}
}  // namespace

Request decode_request(std::string_view bytes) {
    Request request;
    if (bytes == "quit") {
        request.kind = Request::Kind::Quit;
        return request;
    }
    constexpr std::string_view kShow = "show-settings\n";
    if (bytes.starts_with(kShow)) {
        std::string_view id = bytes.substr(kShow.size());
        if (usable_startup_id(id)) request.startup_id = std::string(id);
    }
    return request;
}

Request merge_requests(const Request& earlier, const Request& later) {
    if (earlier.kind == Request::Kind::Quit) return earlier;
    if (later.kind == Request::Kind::Quit) return later;
    Request merged = later;
    if (merged.startup_id.empty()) merged.startup_id = earlier.startup_id;
    return merged;
}

bool send_request(const Request& request) {
    sockaddr_un address{};
    if (!socket_address(address)) return false;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::string bytes = encode_request(request);
    bool sent = sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                       sizeof(address)) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return sent;
}

void request_show_settings() { (void)send_request(Request{}); }

void listen_show_settings(const std::function<void()>& on_request) {
    listen_requests([&](const Request&) { on_request(); });
}

void listen_requests(const std::function<void(const Request&)>& on_request) {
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
    // Room for the longest request; a longer datagram is cut and its id then dropped as unusable.
    char buffer[64 + MAX_STARTUP_ID];
    for (;;) {
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return;
        }
        Request request = decode_request(std::string_view(buffer, static_cast<std::size_t>(got)));
        // Requests already queued behind this one are part of the same burst.
        while ((got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) >= 0)
            request = merge_requests(request, decode_request(std::string_view(buffer, static_cast<std::size_t>(got))));
        on_request(request);
    }
}

}  // namespace murel::app::shell::instance
