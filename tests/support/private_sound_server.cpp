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
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace murel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string shell_quoted(const std::string& text) {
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

int run(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    const int status = ::pclose(pipe);
    if (output) *output = text;
    return status;
}

// This process's environment less what leads to the user's session or names another runtime
// folder, home or sound server, plus `extra`.
std::vector<std::string> server_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        bool replaced = of_the_users_session(entry);
        for (const char* name : {"HOME=", "XDG_", "PULSE_", "PIPEWIRE_", "DISPLAY="})
            replaced = replaced || entry.starts_with(name);
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Starts `args` with `env`, its output in `log`; it ends with the test process, however that ends,
// and runs ahead of the tests where the user may raise it (a machine busy with tests must not
// starve a sound server past the limits the program keeps for its answers). The process id, or -1.
int spawn(std::vector<std::string> args, std::vector<std::string> env, const std::string& log) {
    // Everything the child needs is made before the fork: after it, only calls that are safe there.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const bool privileged = ::geteuid() == 0;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        if (privileged) ::setpriority(PRIO_PROCESS, 0, ::getpriority(PRIO_PROCESS, 0) - 11);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Asks the process to end and waits for it; killed when it does not end within the guard. False
// when it had to be killed.
bool end_process(int& pid) {
    if (pid <= 0) return true;
    ::kill(pid, SIGTERM);
    const bool ended = poll_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 120s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
    return ended;
}

// True while the process runs; a process that ended is reaped and its id cleared.
bool alive(int& pid) {
    if (pid <= 0) return false;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
    }
    return true;
}

// The PipeWire runtime folder of a pipewire-pulse address ("unix:<folder>/pulse/native").
fs::path pipewire_folder(const std::string& pulse_address) {
    std::string path = pulse_address.starts_with("unix:") ? pulse_address.substr(5) : pulse_address;
    return fs::path(path).parent_path().parent_path();
}

}  // namespace

const char* sound_server_name(SoundServerKind kind) {
    return kind == SoundServerKind::PipeWire ? "PipeWire" : "PulseAudio";
}

PrivateSoundServer::PrivateSoundServer(fs::path dir, std::vector<std::string> modules, SoundServerKind kind)
    : dir_(std::move(dir)), modules_(std::move(modules)), kind_(kind) {}

PrivateSoundServer::~PrivateSoundServer() { stop(); }

std::string PrivateSoundServer::address() const { return "unix:" + (dir_ / "pulse/native").string(); }

bool PrivateSoundServer::start() {
    if (pid_ > 0) return true;
    std::error_code ec;
    fs::create_directories(dir_ / "pulse", ec);
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::permissions(dir_ / "pulse", fs::perms::owner_all, ec);
    fs::remove(dir_ / "pulse/native", ec);
    const bool up = kind_ == SoundServerKind::PipeWire ? start_pipewire() : start_pulseaudio();
    if (up && pid_ > 0) return true;
    stop();
    return false;
}

bool PrivateSoundServer::start_pulseaudio() {
    const fs::path socket = dir_ / "pulse/native";
    std::vector<std::string> args{"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit=yes",
                                  "--use-pid-file=no", "-n",
                                  "--load=module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1"};
    for (const auto& module : modules_) args.push_back("--load=" + module);
    // No display and no session bus: a sound server that sees a display but no bus starts a bus on
    // that display, and one that meets another sound server on a bus (the user's, or another
    // test's) ends at once.
    const std::string folder = (dir_ / "pulse").string();
    std::vector<std::string> env = server_environment(
        {kNoSessionBus, "PULSE_RUNTIME_PATH=" + folder, "PULSE_STATE_PATH=" + folder, "PULSE_CONFIG_PATH=" + folder,
         "HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string()});
    pid_ = spawn(std::move(args), std::move(env), (dir_ / "pulse.log").string());
    if (pid_ <= 0) return false;
    // Up once its socket exists and it answers there; a server that ended meanwhile never will.
    return poll_until([&] { return !alive(pid_) || (fs::exists(socket) && pactl("info") == 0); }, 120s);
}

bool PrivateSoundServer::start_pipewire() {
    // Its own runtime folder (the PipeWire socket, and pulse/ for its PulseAudio service), home and
    // session bus; no display. The session manager finds the daemon and the bus there.
    std::error_code ec;
    fs::create_directories(dir_ / "home", ec);
    const std::string bus = "unix:path=" + (dir_ / "bus").string();
    std::vector<std::string> env = server_environment(
        {"DBUS_SESSION_BUS_ADDRESS=" + bus, "HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + dir_.string(),
         "PIPEWIRE_RUNTIME_DIR=" + dir_.string(), "PULSE_RUNTIME_PATH=" + (dir_ / "pulse").string(),
         "XDG_CONFIG_HOME=" + (dir_ / "home/config").string(), "XDG_STATE_HOME=" + (dir_ / "home/state").string(),
         "XDG_DATA_HOME=" + (dir_ / "home/data").string()});
    bus_ = spawn({"/usr/bin/dbus-daemon", "--session", "--address=" + bus, "--nofork", "--nopidfile"}, env,
                 (dir_ / "dbus.log").string());
    if (bus_ <= 0 || !poll_until([&] { return !alive(bus_) || fs::exists(dir_ / "bus"); }, 120s) || bus_ <= 0) return false;
    daemon_ = spawn({"/usr/bin/pipewire"}, env, (dir_ / "pipewire.log").string());
    if (daemon_ <= 0 || !poll_until([&] { return !alive(daemon_) || fs::exists(dir_ / "pipewire-0"); }, 120s) ||
        daemon_ <= 0)
        return false;
    // The session manager opens none of the machine's sound cards, cameras or Bluetooth devices,
    // which a developer's desktop's own sound server holds.
    const fs::path wireplumber = dir_ / "home/config/wireplumber";
    fs::create_directories(wireplumber / "main.lua.d", ec);
    fs::create_directories(wireplumber / "bluetooth.lua.d", ec);
    std::ofstream(wireplumber / "main.lua.d/51-no-devices.lua")
        << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n";
    std::ofstream(wireplumber / "bluetooth.lua.d/51-no-devices.lua") << "bluez_monitor.enabled = false\n";
    session_manager_ = spawn({"/usr/bin/wireplumber"}, env, (dir_ / "wireplumber.log").string());
    pid_ = spawn({"/usr/bin/pipewire-pulse"}, env, (dir_ / "pipewire-pulse.log").string());
    if (session_manager_ <= 0 || pid_ <= 0) return false;
    if (!poll_until([&] { return !alive(pid_) || pactl("info") == 0; }, 120s) || pid_ <= 0) return false;
    // The modules through its PulseAudio service; a remapped source is ready once the session
    // manager has linked it to its master's monitor.
    for (const auto& module : modules_) {
        // The arguments as one text, quotes and all, as pulseaudio's --load takes them.
        const auto space = module.find(' ');
        const std::string arguments = space == std::string::npos ? "" : " " + shell_quoted(module.substr(space + 1));
        if (pactl("load-module " + module.substr(0, space) + arguments) != 0) return false;
        const auto master = module.find("master=");
        if (module.starts_with("module-remap-source") && master != std::string::npos) {
            std::string name = module.substr(master + 7, module.find_first_of(" \t", master) - master - 7);
            if (name.ends_with(".monitor")) name.resize(name.size() - 8);
            const std::string linked = "|<- " + name + ":monitor";
            const std::string command = "PIPEWIRE_RUNTIME_DIR=" + shell_quoted(dir_.string()) + " pw-link -l";
            const bool settled = poll_until(
                [&] {
                    std::string links;
                    return !alive(session_manager_) || (run(command, &links) == 0 && links.find(linked) != std::string::npos);
                },
                120s);
            if (!settled || session_manager_ <= 0) return false;
        }
    }
    return true;
}

bool PrivateSoundServer::stop() {
    // The service first (it removes its own socket as it ends), then the session manager, the daemon
    // and the bus.
    bool ended = end_process(pid_);
    ended = end_process(session_manager_) && ended;
    ended = end_process(daemon_) && ended;
    ended = end_process(bus_) && ended;
    return ended;
}

bool PrivateSoundServer::stop_session_manager() { return session_manager_ > 0 && end_process(session_manager_); }

int PrivateSoundServer::unlink_inputs_of(const std::string& node) const {
    return unlink_pipewire_inputs(address(), node);
}

int PrivateSoundServer::pactl(const std::string& arguments, std::string* output) const {
    return run("PULSE_SERVER=" + shell_quoted(address()) + " pactl " + arguments, output);
}

bool shared_pipewire(std::string& address) {
    const char* named = std::getenv("MUREL_TEST_PIPEWIRE_SERVER");
    const char* runtime = std::getenv("MUREL_TEST_RUNTIME");
    address = named ? named : "";
    if (address.empty() || !runtime) return true;
    // Started in the background with the services: waited for here.
    const fs::path folder(runtime);
    poll_until([&] { return fs::exists(folder / "pipewire.ready") || fs::exists(folder / "pipewire.failed"); }, 120s);
    return fs::exists(folder / "pipewire.ready");
}

int unlink_pipewire_inputs(const std::string& pulse_address, const std::string& node) {
    const std::string remote = "PIPEWIRE_RUNTIME_DIR=" + shell_quoted(pipewire_folder(pulse_address).string()) + " ";
    std::string links;
    if (run(remote + "pw-link -l", &links) != 0) return 0;
    // "node:port" lines, each followed by "  |<- source:port" lines for the links into it.
    int removed = 0;
    std::istringstream lines(links);
    std::string line, port;
    const std::string prefix = node + ":";
    while (std::getline(lines, line)) {
        if (!line.starts_with(" ")) {
            port = line;
            continue;
        }
        const auto from = line.find("|<- ");
        if (from == std::string::npos || !port.starts_with(prefix)) continue;
        const std::string source = line.substr(from + 4);
        if (run(remote + "pw-link -d " + shell_quoted(source) + " " + shell_quoted(port)) == 0) ++removed;
    }
    return removed;
}

}  // namespace murel::test
