// Single instance on Linux: an exclusive `flock` on $XDG_RUNTIME_DIR/murel/instance.lock, held by
// a close-on-exec descriptor that is closed only by release() (otherwise the kernel drops the lock
// when the process ends, which is what a restarted instance waits for). A later start's request
// (show the settings window, or quit) is a datagram to the socket show-settings.sock beside it.
//
// The folder is the user's own (mode 0700). Without XDG_RUNTIME_DIR, /tmp/murel-<uid> stands in,
// used only when it is this user's folder with mode 0700 (made so when missing): anyone can make
// that name first, and a folder of another user's, or one others could write in, would let them
// take the lock or the socket. Otherwise Murel makes its own in the user's state folder.
#include "app/shell/instance.h"

#include "app/system/system.h"
#include "common/log.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace murel::app::shell::instance {

namespace {

int g_lock = -1;  // the descriptor that holds the lock

// Makes `dir` (mode 0700) when missing and checks that it is a folder (not a link) of this user's
// with mode 0700. A folder this call made gets that mode whatever the umask left, and so does an
// existing one when `may_repair` (a folder inside a private one, which no one else could have
// written in). The reason when it is not such a folder.
std::expected<void, std::string> private_dir(const std::string& dir, bool may_repair) {
    const bool made = mkdir(dir.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return std::unexpected(fmt::format("it cannot be made: {}", std::strerror(errno)));
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("it is not a folder"));
    if (st.st_uid != getuid()) return std::unexpected(fmt::format("it belongs to user {}", st.st_uid));
    if ((st.st_mode & 07777) == 0700) return {};
    if ((made || may_repair) && chmod(dir.c_str(), 0700) == 0) return {};
    return std::unexpected(fmt::format("its mode is {:o}, not 700", st.st_mode & 07777));
}

// The user's own stand-in for the runtime folder: "runtime" in Murel's state folder.
std::string own_folder() { return (system::logs_dir().parent_path() / "runtime").string(); }

std::optional<std::string> folder(std::string* passed_over = nullptr) {
    return detail::private_folder(std::getenv("XDG_RUNTIME_DIR"), "/tmp", own_folder(), passed_over);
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

namespace detail {

std::optional<std::string> private_folder(const char* runtime, const std::string& tmp, const std::string& own,
                                          std::string* passed_over) {
    if (runtime && runtime[0] == '/') {
        std::string dir = std::string(runtime) + "/murel";
        if (private_dir(dir, true)) return dir;
        return std::nullopt;
    }
    std::string shared = tmp + "/murel-" + std::to_string(getuid());
    auto checked = private_dir(shared, false);
    if (checked) return shared;
    if (passed_over) *passed_over = fmt::format("{}: {}", shared, checked.error());
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(own).parent_path(), ec);
    if (private_dir(own, false)) return own;
    return std::nullopt;
}

}  // namespace detail

Claim claim() {
    std::string passed_over;
    auto dir = folder(&passed_over);
    if (!passed_over.empty())
        log::warn("murel", "the runtime folder {} is not private to this user; using {}", passed_over,
                  dir ? *dir : std::string("none"));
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

std::expected<void, std::string> send_request(const Request& request) {
    sockaddr_un address{};
    if (!socket_address(address)) return std::unexpected(std::string("no private runtime folder to reach it in"));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(fmt::format("no socket: {}", std::strerror(errno)));
    std::string bytes = encode_request(request);
    const ssize_t sent = sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                                sizeof(address));
    const int err = errno;
    close(fd);
    if (sent == static_cast<ssize_t>(bytes.size())) return {};
    // No socket file, or nobody bound to it: the running instance does not listen (yet).
    if (sent < 0 && (err == ENOENT || err == ECONNREFUSED))
        return std::unexpected(fmt::format("it does not listen at {}", address.sun_path));
    return std::unexpected(fmt::format("{}: {}", address.sun_path, sent < 0 ? std::strerror(err) : "cut short"));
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
