// Starting the running program again (after its overlay's page process ended): the executable of
// /proc/self/exe with the given arguments, in a new process that inherits the standard streams and
// the environment this one was started with (without the variables it set for itself, so the new
// instance starts as this one did), and is not waited for.
#include "app/shell/desktop.h"
#include "app/system/environment.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace murel::app::shell::desktop {

std::expected<void, std::string> relaunch(const std::vector<std::string>& args) {
    std::error_code ec;
    // The path the kernel knows, so a program moved or replaced since its start is not guessed at.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    std::vector<std::string> owned;
    owned.push_back(exe.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = system::environment::for_programs();
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Descriptors other than the standard streams are close-on-exec (GLib and our own files open
    // them so), so the new instance inherits no lock, socket or display connection.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a terminal's signal for the old instance does not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, owned[0].c_str(), nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    return {};
}

}  // namespace murel::app::shell::desktop
