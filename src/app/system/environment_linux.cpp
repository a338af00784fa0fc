// The environment the process was started with: /proc/self/environ, which keeps what the process
// was given however its environment changes later. Read once, at the first question (before any
// other thread exists: environment.h). Unreadable, it counts as empty.
#include "app/system/environment.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>

extern char** environ;

namespace murel::app::system::environment {

namespace {

std::map<std::string, std::string, std::less<>> read_started() {
    std::map<std::string, std::string, std::less<>> started;
    // Close-on-exec: nothing the program starts inherits it.
    const int fd = open("/proc/self/environ", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return started;
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    if (n < 0) return started;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view entry(text.data() + at, end - at);
        if (const auto equals = entry.find('='); equals != std::string_view::npos && equals > 0)
            started.emplace(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
        at = end + 1;
    }
    return started;
}

}  // namespace

std::optional<std::string> started_value(std::string_view name) {
    static const auto started = read_started();
    if (auto it = started.find(name); it != started.end()) return it->second;
    return std::nullopt;
}

std::vector<std::string> current() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

}  // namespace murel::app::system::environment
