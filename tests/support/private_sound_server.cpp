#include "private_sound_server.h"

#include "session.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

extern char** environ;

namespace murel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Polls `done` every 20 ms for at most `limit` (a guard against a hang, not a wait for a time).
template <class Done>
bool poll_until(Done done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace

PrivateSoundServer::PrivateSoundServer(fs::path dir, std::vector<std::string> modules)
    : dir_(std::move(dir)), modules_(std::move(modules)) {}

PrivateSoundServer::~PrivateSoundServer() { stop(); }

std::string PrivateSoundServer::address() const { return "unix:" + (dir_ / "pulse/native").string(); }

bool PrivateSoundServer::start() {
    if (pid_ > 0) return true;
    std::error_code ec;
    fs::create_directories(dir_ / "pulse", ec);
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::permissions(dir_ / "pulse", fs::perms::owner_all, ec);
    const fs::path socket = dir_ / "pulse/native";
    fs::remove(socket, ec);

    std::vector<std::string> args{"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit=yes",
                                  "--use-pid-file=no", "-n",
                                  "--load=module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1"};
    for (const auto& module : modules_) args.push_back("--load=" + module);
    // No display and no session bus: a sound server that sees a display but no bus starts a bus on
    // that display, and one that meets another sound server on a bus (the user's, or another
    // test's) ends at once.
    std::vector<std::string> env{kNoSessionBus};
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        bool replaced = of_the_users_session(entry);
        for (const char* name : {"HOME=", "XDG_RUNTIME_DIR=", "PULSE_", "DISPLAY="})
            replaced = replaced || entry.starts_with(name);
        if (!replaced) env.emplace_back(entry);
    }
    const std::string folder = (dir_ / "pulse").string();
    for (const char* name : {"PULSE_RUNTIME_PATH=", "PULSE_STATE_PATH=", "PULSE_CONFIG_PATH="}) env.push_back(name + folder);
    env.push_back("HOME=" + dir_.string());
    env.push_back("XDG_RUNTIME_DIR=" + dir_.string());
    const std::string log = (dir_ / "pulse.log").string();

    // Everything the child needs is made before the fork: after it, only calls that are safe there.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const bool privileged = ::geteuid() == 0;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Ends with the test process, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        // Ahead of the tests (as scripts/services runs the shared one): a machine busy with tests
        // must not starve it past the limits the program keeps for its answers.
        if (privileged) ::setpriority(PRIO_PROCESS, 0, ::getpriority(PRIO_PROCESS, 0) - 11);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    pid_ = pid;
    // Up once its socket exists and it answers there; a server that ended meanwhile never will.
    const bool up = poll_until(
        [&] {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            return fs::exists(socket) && pactl("info") == 0;
        },
        120s);
    if (up && pid_ > 0) return true;
    stop();
    return false;
}

bool PrivateSoundServer::stop() {
    if (pid_ <= 0) return true;
    ::kill(pid_, SIGTERM);
    // It removes its own socket as it ends; a server that does not end within the guard is killed.
    const bool ended = poll_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 120s);
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return ended;
}

int PrivateSoundServer::pactl(const std::string& arguments, std::string* output) const {
    FILE* pipe = ::popen(("PULSE_SERVER=" + quoted(address()) + " pactl " + arguments + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    const int status = ::pclose(pipe);
    if (output) *output = text;
    return status;
}

}  // namespace murel::test
