/*
 * A harness for running the real program on a private X desktop. Home makes a temporary home and
 * the environment the program starts with, and Process spawns children with their output in a file
 * and reaps them. PrivateDesktop starts a private X server, openbox, xcompmgr and a private sound
 * server once per test program; use_compositor can swap the compositor. ModelServer serves model
 * files over local HTTP with a catalogue naming them, ClipboardManager plays the desktop's
 * clipboard manager, and TestMicrophone adds a per-process speaker and microphone pair. The X
 * helpers, which share one display connection that ignores X errors, find windows, read
 * properties, send input, grab pixels and write PNGs; WebDriver starts WebKitWebDriver and drives
 * the program through one session.
 */
#include "desktop.h"

#include "private_sound_server.h"
#include "receiver.h"
#include "test_paths.h"

#include <gtest/gtest.h>

// Before Xlib, whose macros (Success, None, ...) would clash with the HTTP client's names.
#include <httplib.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <openssl/evp.h>
#include <pulse/simple.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <atomic>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

// The process environment, read whole by current_environment and filtered by Home::environment.
extern char** environ;

#if defined(__SANITIZE_THREAD__)
// The test program talks to the desktop through GLib and GDBus (the tray's host), which are not
// instrumented and synchronise in ways ThreadSanitizer cannot see: only the test's own accesses are
// checked, as in the program (see loop_gtk.cpp).
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace murel::test {

namespace fs = std::filesystem;

// Under a sanitizer the program and its pages run several times slower; the limits, which only
// guard against a hang, stretch with them.
constexpr int kSlowdown =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    4;
#else
    1;
#endif

// done is asked at least once, even with a zero timeout, and then every 20 ms until it holds or
// the deadline passes. The deadline scales with kSlowdown, so 10 s becomes 40 s under a sanitizer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout * kSlowdown;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// ---- Home ----

Home::Home() {
    // mkdtemp rewrites the Xs in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/murel-program.XXXXXX";
    root_ = mkdtemp(pattern);
    for (const char* dir : {"config", "data", "state", "runtime", "cache"}) fs::create_directories(root_ / dir);
    // 0700, because an XDG runtime directory must be readable only by its owner.
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
}

// In a sanitizer's build the program's reports (and those of the programs it starts) go to files in
// the home, "sanitizer.<pid>", whatever the test looked at: each one fails the test, with its text.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kSanitizerOptions = "ASAN_OPTIONS";
#elif defined(__SANITIZE_THREAD__)
constexpr const char* kSanitizerOptions = "TSAN_OPTIONS";
#else
constexpr const char* kSanitizerOptions = nullptr;
#endif

Home::~Home() {
    std::error_code ec;
    // The error_code iteration keeps a missing home from throwing. Every file named "sanitizer.*"
    // becomes one failure carrying its text, before the home is removed.
    for (const auto& entry : fs::directory_iterator(root_, ec)) {
        if (!entry.path().filename().string().starts_with("sanitizer.")) continue;
        std::ifstream in(entry.path());
        std::stringstream report;
        report << in.rdbuf();
        ADD_FAILURE() << "a sanitizer's report from " << entry.path().filename().string() << ":\n" << report.str();
    }
    fs::remove_all(root_, ec);
}

std::string Home::log() const {
    std::ifstream in(log_file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Home::write_settings(const Json& settings) const {
    fs::create_directories(settings_file().parent_path());
    // Creates the parent directory first and writes the JSON indented by two spaces, replacing any
    // earlier settings.
    std::ofstream(settings_file()) << settings.dump(2);
}

std::string Home::catalogue() const {
    fs::path file = root_ / "catalogue.json";
    // Written once per home and reused afterwards. The compact and detector keys share one fixed
    // entry, whose addresses name a fixed loopback port rather than a ModelServer's bound one.
    if (!fs::exists(file)) {
        Json entry = {{"file", "ggml-absent.bin"}, {"sha256", std::string(64, '0')}, {"repo", "test/absent"},
                      {"revision", std::string(40, 'a')}, {"size", 1000}, {"mirrored", true}};
        std::ofstream(file) << Json{{"maker", "http://127.0.0.1:9/maker"}, {"repository", "http://127.0.0.1:9/repo"},
                                    {"compact", entry}, {"detector", entry}}
                                   .dump();
    }
    return file.string();
}

std::vector<std::string> Home::environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env;
    // Inherited HOME, XDG_* and MUREL_* entries are dropped, so the parent's own values can never
    // reach the program.
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool ours = false;
        for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME=", "XDG_RUNTIME_DIR=",
                                 "XDG_CACHE_HOME=", "MUREL_"})
            if (entry.starts_with(name)) ours = true;
        if (!ours) env.emplace_back(entry);
    }
    if (kSanitizerOptions) {
        const std::string name = std::string(kSanitizerOptions) + "=";
        const std::string path = "log_path=" + (root_ / "sanitizer").string();
        // Sanitizer options are colon-separated, so the log path is appended to an inherited value
        // rather than replacing it.
        auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
        if (it == env.end()) env.push_back(name + path);
        else *it += ":" + path;
    }
    env.push_back("HOME=" + root_.string());
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    env.push_back("XDG_STATE_HOME=" + (root_ / "state").string());
    env.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime().string());
    // Test mode, whose switches follow, unless a test sets the gate itself (an empty value: off).
    const std::string gate = "MUREL_TEST_MODE=";
    // Each default below is added only when `extra` names no entry with that prefix, even an empty
    // one. `extra` goes last, so it is what the program sees. For example, extra
    // {"MUREL_TEST_MODE="} leaves test mode off.
    if (std::none_of(extra.begin(), extra.end(), [&](const std::string& e) { return e.starts_with(gate); }))
        env.push_back(gate + "1");
    // The sound server, starved by a busy machine, may answer late: its limit is given room
    // unless a test sets it (an empty value keeps the product's 5 s, for the tests of the limit).
    const std::string limit = "MUREL_TEST_SOUND_LIMIT=";
    if (std::none_of(extra.begin(), extra.end(), [&](const std::string& e) { return e.starts_with(limit); }))
        env.push_back(limit + "120");
    // One recognition thread unless a test says otherwise: the tests run side by side, each given
    // one or two processors, and the program's own count would take those of the tests beside.
    const std::string threads = "MUREL_TEST_ENGINE_THREADS=";
    if (std::none_of(extra.begin(), extra.end(), [&](const std::string& e) { return e.starts_with(threads); }))
        env.push_back(threads + "1");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// ---- Process ----

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output) {
    // posix_spawn takes non-const char* arrays ending in a null pointer, so argv and env are
    // copied into local strings that stay alive for the call.
    std::vector<char*> args, envp;
    std::vector<std::string> a = argv, e = env;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is opened on `output` for appending, and standard error is then made a copy
    // of it, so both streams go to one file.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path. pid_ is set only when the spawn
    // succeeds.
    if (posix_spawn(&pid, a[0].c_str(), &actions, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
    // A child still running is killed and reaped. One that running() has already seen end is left
    // alone.
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    // Returns the exit code only for a normal exit. A signal, a timeout or a failed spawn all give
    // nullopt.
    if (pid_ <= 0) return std::nullopt;
    eventually([&] { return !running(); }, timeout);
    return code_;
}

bool Process::running() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    // WNOHANG reaps without blocking. ended_ is latched because the pid cannot be waited for again
    // once it has been reaped.
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
        ended_ = true;
        if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
        return false;
    }
    return true;
}

namespace {
// Declared early for use_compositor; defined with the other X helpers below.
Display* display();
}  // namespace

// ---- PrivateDesktop ----

struct PrivateDesktop::Parts {
    // The first member, so it is destroyed last, after the compositor and window manager that use
    // its display.
    PrivateXServer server;
    std::optional<Process> window_manager;
    std::optional<Process> compositor;
    fs::path sound_folder;
    std::optional<PrivateSoundServer> sound;
    ~Parts() {
        // The destructor body runs before the members are destroyed, so the sound server and its
        // folder go before the processes and the X server.
        sound.reset();  // it removes its own socket as it ends: the folder goes after it
        std::error_code ec;
        if (!sound_folder.empty()) fs::remove_all(sound_folder, ec);
    }
};

namespace {
// A full copy of the environment, so the window manager and compositor inherit it as it is.
std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}
}  // namespace

namespace {
// Lets use_compositor swap the desktop's compositor without holding the desktop itself.
std::optional<Process>* g_compositor = nullptr;  // the private desktop's, while it runs
}  // namespace

PrivateDesktop::PrivateDesktop() {
    // Order matters. The X server (in Parts) comes up first, then openbox, which is waited for
    // until it sets _NET_SUPPORTING_WM_CHECK on the root, then the compositor, then sound. If the
    // display cannot be opened, ready_ is left as it is and nothing after that starts.
    parts_ = new Parts;
    g_compositor = &parts_->compositor;
    parts_->window_manager.emplace(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, current_environment(),
                                   "/dev/null");
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    ready_ = eventually(
        [&] {
            Atom type;
            int format;
            unsigned long count = 0, after;
            unsigned char* data = nullptr;
            // Reads one item. The count becomes 1 once the window manager has set the property.
            XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format, &count,
                               &after, &data);
            if (data) XFree(data);
            return count == 1;
        },
        30s);
    XCloseDisplay(d);
    parts_->compositor.emplace(std::vector<std::string>{"/usr/bin/xcompmgr"}, current_environment(), "/dev/null");
    // The sound: a test output and a microphone that hears it, the defaults (as the test services'
    // shared server has them), and each test's own microphones beside them.
    char pattern[] = "/tmp/murel-sound.XXXXXX";
    if (!mkdtemp(pattern)) {
        ready_ = false;
        return;
    }
    parts_->sound_folder = pattern;
    // A null sink and a remapped source that listens to its monitor, so whatever plays into the
    // sink is heard by the microphone.
    parts_->sound.emplace(parts_->sound_folder,
                          std::vector<std::string>{"module-null-sink sink_name=murel_rig "
                                                   "sink_properties='device.description=\"Test Rig Output\"'",
                                                   "module-remap-source source_name=murel_mic master=murel_rig.monitor "
                                                   "source_properties='device.description=\"Microphone (Test Rig)\" "
                                                   "device.form_factor=microphone'"});
    ready_ = ready_ && parts_->sound->start() && parts_->sound->pactl("set-default-sink murel_rig") == 0 &&
             parts_->sound->pactl("set-default-source murel_mic") == 0;
    // Set for this process and every child started afterwards, so pactl, pa_simple and the program
    // all use the private sound server.
    setenv("PULSE_SERVER", parts_->sound->address().c_str(), 1);
}

PrivateDesktop::~PrivateDesktop() {
    // Cleared before the parts are freed, so use_compositor cannot reach a compositor that no
    // longer exists.
    g_compositor = nullptr;
    delete parts_;
}

bool use_compositor(const std::vector<std::string>& argv) {
    if (!g_compositor) return false;
    // Returns false when no private desktop is running. The selection name carries the screen
    // number, for example "_NET_WM_CM_S0". The old owner's selection must be free before a new
    // compositor starts; an empty argv only waits for that.
    g_compositor->reset();  // killed, and waited for: it gives up its selection
    Display* d = display();
    const Atom selection = XInternAtom(d, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(d))).c_str(), False);
    eventually([&] { return XGetSelectionOwner(d, selection) == None; }, 10s);
    if (argv.empty()) return XGetSelectionOwner(d, selection) == None;
    g_compositor->emplace(argv, current_environment(), "/dev/null");
    return eventually([&] { return XGetSelectionOwner(d, selection) != None; }, 30s);
}

::testing::Environment* private_desktop_environment() {
    class DesktopEnvironment : public ::testing::Environment {
    public:
        // One private desktop for the whole test program. A failed start fails the global setup.
        void SetUp() override {
            desktop_ = std::make_unique<PrivateDesktop>();
            ASSERT_TRUE(desktop_->ready()) << "the private desktop (X server, window manager, sound) did not start";
        }
        void TearDown() override { desktop_.reset(); }

    private:
        std::unique_ptr<PrivateDesktop> desktop_;
    };
    return new DesktopEnvironment;
}

std::pair<int, int> screen_size() {
    // The size of the root window, which is the screen's size.
    Display* d = display();
    XWindowAttributes attributes{};
    XGetWindowAttributes(d, DefaultRootWindow(d), &attributes);
    return {attributes.width, attributes.height};
}

// ---- ModelServer ----

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// One-shot SHA-256 through EVP. The 32 bytes become 64 lowercase hex digits, the form of the
// catalogue's sha256 field.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Used both in the served repository paths and in the catalogue's revision, so the two always
// agree.
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

struct Served {
    std::string file, repo, bytes;
};

}  // namespace

struct ModelServer::Parts {
    // An empty path serves the default test model.
    explicit Parts(const fs::path& speech_file)
        : speech{"ggml-test-model.bin", "test/models",
                 read_file(speech_file.empty() ? fs::path(murel::test::test_model()) : speech_file)} {}
    // Written by the test thread and read by the server's handler threads.
    std::atomic<bool> offline{false};
    httplib::Server server;
    std::thread thread;
    int port = 0;
    Served speech;
    Served detector{"ggml-silero-v5.1.2.bin", "test/detector",
                    read_file(fs::path(murel::test::shared_fixtures()) / "ggml-silero-v5.1.2.bin")};
};

ModelServer::ModelServer(const fs::path& speech) : parts_(new Parts(speech)) {
    Parts* p = parts_;
    // Each model under both addresses a catalogue entry can name: the maker's and the repository's.
    for (const Served* served : {&p->speech, &p->detector}) {
        for (std::string path : {"/maker/" + served->file,
                                 "/repo/" + served->repo + "/resolve/" + kRevision + "/" + served->file})
            p->server.Get(path, [p, served](const httplib::Request&, httplib::Response& res) {
                if (p->offline) {
                    // Offline answers 503 with no body for every route.
                    res.status = 503;
                    return;
                }
                res.set_content(served->bytes, "application/octet-stream");
            });
    }
    // Binds to any free loopback port before the listening thread starts. The wait below lets
    // requests made right after construction be served.
    p->port = p->server.bind_to_any_port("127.0.0.1");
    p->thread = std::thread([p] { p->server.listen_after_bind(); });
    eventually([p] { return p->server.is_running(); }, 10s);
}

ModelServer::~ModelServer() {
    // stop makes listen_after_bind return. Only after the join are the parts freed, because the
    // handlers point into them.
    parts_->server.stop();
    if (parts_->thread.joinable()) parts_->thread.join();
    delete parts_;
}

void ModelServer::set_offline(bool offline) { parts_->offline = offline; }

std::string ModelServer::catalogue(const Home& home) const {
    // The size and hash are computed from the bytes actually served. The speech model is marked
    // mirrored and the detector is not.
    auto entry = [](const Served& served, bool mirrored) {
        return Json{{"file", served.file}, {"sha256", sha256_hex(served.bytes)}, {"repo", served.repo},
                    {"revision", kRevision},  {"size", served.bytes.size()},     {"mirrored", mirrored}};
    };
    // The base URLs end in /maker and /repo, matching the routes registered in the constructor.
    const std::string base = "http://127.0.0.1:" + std::to_string(parts_->port);
    fs::path file = home.root() / "served-catalogue.json";
    std::ofstream(file) << Json{{"maker", base + "/maker"}, {"repository", base + "/repo"},
                                {"compact", entry(parts_->speech, true)}, {"detector", entry(parts_->detector, false)}}
                               .dump();
    return file.string();
}

// ---- ClipboardManager ----

struct ClipboardManager::Parts {
    // A connection of its own, used only by the run thread once it has started.
    Display* display = nullptr;
    ::Window window = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    // Guards `saved` between the run thread and ClipboardManager::saved().
    std::mutex mutex;
    std::optional<std::string> saved;

    Atom atom(const char* name) { return XInternAtom(display, name, False); }

    // Waits for the owner's answer to a conversion into `property` and reads it.
    std::optional<std::string> converted(Atom property) {
        // Polls for up to 5 s, sleeping 5 ms between checks. Events other than a SelectionNotify
        // for this window are dropped. A None property means the owner refused. Otherwise up to
        // 1<<20 units are read and the property is deleted. The byte count is count * format / 8,
        // so 8-bit text gives count bytes.
        for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type != SelectionNotify || event.xselection.requestor != window) continue;
                if (event.xselection.property == None) return std::nullopt;
                Atom type;
                int format;
                unsigned long count, after;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                       &count, &after, &data) != Success || !data)
                    return std::nullopt;
                std::string bytes(reinterpret_cast<char*>(data), count * (format / 8));
                XFree(data);
                return bytes;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    void run() {
        // Answers only SAVE_TARGETS requests, meaning a program handing its clipboard to the
        // manager. Each one is answered by converting CLIPBOARD to UTF8_STRING and storing the
        // result, or nullopt when that fails. Other requests get no reply.
        while (!stop) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type != SelectionRequest || event.xselectionrequest.target != atom("SAVE_TARGETS")) continue;
                const XSelectionRequestEvent request = event.xselectionrequest;
                Atom copy = atom("COPIED_TEXT");
                XConvertSelection(display, atom("CLIPBOARD"), atom("UTF8_STRING"), copy, window, request.time);
                auto text = converted(copy);
                {
                    std::lock_guard lock(mutex);
                    saved = text;
                }
                // The reply carries the request's own property, whatever the conversion gave.
                XSelectionEvent reply{};
                reply.type = SelectionNotify;
                reply.requestor = request.requestor;
                reply.selection = request.selection;
                reply.target = request.target;
                reply.property = request.property;
                reply.time = request.time;
                XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
                XFlush(display);
            }
            std::this_thread::sleep_for(5ms);
        }
    }
};

ClipboardManager::ClipboardManager() : parts_(new Parts) {
    Parts* p = parts_;
    p->display = XOpenDisplay(nullptr);
    if (!p->display) return;
    // A 1×1 window that exists only to own the CLIPBOARD_MANAGER selection.
    p->window = XCreateSimpleWindow(p->display, DefaultRootWindow(p->display), 0, 0, 1, 1, 0, 0, 0);
    Atom manager = p->atom("CLIPBOARD_MANAGER");
    XSetSelectionOwner(p->display, manager, p->window, CurrentTime);
    // XSync lets the ownership query see the server's state. owned_ records whether the selection
    // was actually taken, and the thread starts either way.
    XSync(p->display, False);
    owned_ = XGetSelectionOwner(p->display, manager) == p->window;
    p->thread = std::thread([p] { p->run(); });
}

ClipboardManager::~ClipboardManager() {
    // The thread is stopped and joined before the display it reads is closed.
    parts_->stop = true;
    if (parts_->thread.joinable()) parts_->thread.join();
    if (parts_->display) XCloseDisplay(parts_->display);
    delete parts_;
}

std::optional<std::string> ClipboardManager::saved() {
    // Returns a copy under the lock, so the caller never shares it with the run thread.
    std::lock_guard lock(parts_->mutex);
    return parts_->saved;
}

// ---- TestMicrophone ----

namespace {
int load_module(const std::string& arguments) {
    // pactl prints the new module's index on one line, so "42\n" gives 42. Any failure returns 0,
    // which unload_module treats as nothing to unload. pactl inherits PULSE_SERVER when it is set.
    FILE* pipe = popen(("pactl load-module " + arguments + " 2>/dev/null").c_str(), "r");
    if (!pipe) return 0;
    char buffer[64] = {};
    const bool got = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
    const int status = pclose(pipe);
    return got && status == 0 ? std::atoi(buffer) : 0;
}
void unload_module(int module) {
    if (module > 0) std::system(("pactl unload-module " + std::to_string(module) + " >/dev/null 2>&1").c_str());
}
}  // namespace

// Names carry the pid, so test programs running side by side do not collide on the sound server.
// The microphone remaps the sink's monitor, so what plays into the sink is heard by the
// microphone.
TestMicrophone::TestMicrophone()
    : sink_("murel_program_sink_" + std::to_string(getpid())),
      description_("Microphone (Program " + std::to_string(getpid()) + ")") {
    sink_module_ = load_module("module-null-sink sink_name=" + sink_ + " sink_properties=device.description=Program-Output");
    // The nested quoting keeps the description, which has spaces, as one value through the shell
    // and through pactl's own argument parsing.
    source_module_ = load_module("module-remap-source source_name=murel_program_mic_" + std::to_string(getpid()) +
                                 " master=" + sink_ + ".monitor \"source_properties='device.description=\\\"" +
                                 description_ + "\\\" device.form_factor=microphone'\"");
}

TestMicrophone::~TestMicrophone() {
    // The source is unloaded first, because it is built on the sink's monitor.
    unload_module(source_module_);
    unload_module(sink_module_);
}

// No server name, so pa_simple uses the one from the environment.
bool TestMicrophone::play(const std::vector<float>& samples) const { return play_into(std::nullopt, sink_, samples); }

bool play_into(const std::optional<std::string>& server, const std::string& sink, const std::vector<float>& samples) {
    // Mono 32-bit float at 16 kHz, so one second is 16000 samples, or 64000 bytes.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 16000, 1};
    const auto bytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
    // The whole sound is buffered before it starts, so a busy machine cannot break it up.
    pa_buffer_attr attr{bytes, bytes, bytes, static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1)};
    int error = 0;
    pa_simple* s = pa_simple_new(server ? server->c_str() : nullptr, "murel program test", PA_STREAM_PLAYBACK,
                                 sink.c_str(), "speech", &spec, nullptr, &attr, &error);
    if (!s) return false;
    // Drain waits until the sound has been played. A failed connection, write or drain gives
    // false.
    const bool ok = pa_simple_write(s, samples.data(), bytes, &error) == 0 && pa_simple_drain(s, &error) == 0;
    pa_simple_free(s);
    return ok;
}

fs::path program() { return fs::path(murel::test::program_dir()) / "murel"; }

fs::path artefacts() {
    fs::path dir = fs::path(murel::test::binary_dir()) / "artefacts";
    // Created on each call, so callers can write into it right away.
    fs::create_directories(dir);
    return dir;
}

// ---- X ----

namespace {

Display* display() {
    // Opened once, on first use, through a function-local static, whose initialisation is
    // thread-safe, and never closed. XSetErrorHandler applies to the whole process, so X errors on
    // every connection are ignored from then on.
    static Display* d = [] {
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go
        return XOpenDisplay(nullptr);
    }();
    return d;
}

std::string text_property(::Window w, const char* name) {
    Atom atom = XInternAtom(display(), name, False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    // Reads up to 1024 units, and `count` characters are taken as the string. For WM_CLASS this
    // includes the null between instance and class, so a prefix test looks at the instance.
    if (XGetWindowProperty(display(), w, atom, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        out.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return out;
}

long cardinal(::Window w, const char* name) {
    Atom atom = XInternAtom(display(), name, False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    long out = -1;
    // Xlib returns 32-bit properties as longs, so the single item is read as an unsigned long. The
    // result is -1 when the property is missing or does not hold exactly one item.
    if (XGetWindowProperty(display(), w, atom, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (count == 1) out = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return out;
}

void collect(::Window w, std::vector<::Window>& out) {
    ::Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    // A depth-first, pre-order walk over every descendant. A window that vanished fails
    // XQueryTree, and its subtree is skipped.
    if (!XQueryTree(display(), w, &root, &parent, &kids, &n)) return;
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(kids[i]);
        collect(kids[i], out);
    }
    if (kids) XFree(kids);
}

}  // namespace

std::optional<Window> find_window(const std::string& title, int pid) {
    Display* d = display();
    if (!d) return std::nullopt;
    // XSync makes the tree reflect every request sent so far. The first window in tree order wins
    // that has the title under either name property, a WM_CLASS beginning "murel" and, when pid is
    // not 0, that pid.
    XSync(d, False);
    std::vector<::Window> all;
    collect(DefaultRootWindow(d), all);
    for (::Window w : all) {
        if (text_property(w, "_NET_WM_NAME") != title && text_property(w, "WM_NAME") != title) continue;
        if (text_property(w, "WM_CLASS").rfind("murel", 0) != 0) continue;
        if (pid && cardinal(w, "_NET_WM_PID") != pid) continue;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d, w, &attributes)) continue;
        ::Window child;
        int x = 0, y = 0;
        // The position is given in root coordinates, not relative to the parent frame.
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        return Window{w, x, y, attributes.width, attributes.height, attributes.map_state == IsViewable};
    }
    return std::nullopt;
}

std::optional<bool> viewable(unsigned long window) {
    Display* d = display();
    XWindowAttributes attributes;
    // nullopt when the window no longer exists.
    if (!d || !XGetWindowAttributes(d, window, &attributes)) return std::nullopt;
    return attributes.map_state == IsViewable;
}

void press_key(const char* keysym, bool down) {
    Display* d = display();
    // Sends one transition. A key press needs a call with down, then one without. XSync makes the
    // event reach the server before the function returns.
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(keysym)), down ? True : False, CurrentTime);
    XSync(d, False);
}

void move_pointer(int x, int y) {
    Display* d = display();
    // A screen of -1 moves the pointer on the current screen.
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
}

unsigned long active_window() {
    Display* d = display();
    XSync(d, False);
    // A missing property gives -1, which converts to the largest unsigned long.
    return static_cast<unsigned long>(cardinal(DefaultRootWindow(d), "_NET_ACTIVE_WINDOW"));
}

std::vector<std::string> atom_list(unsigned long window, const char* property) {
    Atom atom = XInternAtom(display(), property, False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<std::string> out;
    // Reads up to 64 atoms of type ATOM and returns their names in order. A window without the
    // property gives an empty list.
    if (XGetWindowProperty(display(), window, atom, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(display(), atoms[i]);
            if (name) {
                out.emplace_back(name);
                XFree(name);
            }
        }
        XFree(data);
    }
    return out;
}

std::optional<bool> accepts_focus(unsigned long window) {
    XWMHints* hints = XGetWMHints(display(), window);
    // nullopt when there are no WM_HINTS, or when the hints do not set the input flag.
    if (!hints) return std::nullopt;
    std::optional<bool> out;
    if (hints->flags & InputHint) out = hints->input != 0;
    XFree(hints);
    return out;
}

namespace {

// Sends a client message of `type` about `window` with two data words: to the window itself, or
// to the root window for the window manager.
void send_client_message(unsigned long window, const char* type, long first, long second, bool to_root) {
    Display* d = display();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, type, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = first;
    event.xclient.data.l[1] = second;
    // Requests to the window manager go to the root with the substructure masks, as EWMH has it.
    // Protocol messages go to the window itself.
    if (to_root)
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    else
        XSendEvent(d, window, False, NoEventMask, &event);
    XSync(d, False);
}

}  // namespace

void close_window(unsigned long window) {
    // WM_PROTOCOLS carrying WM_DELETE_WINDOW asks the program to close the window itself, as a
    // window manager's close button does.
    send_client_message(window, "WM_PROTOCOLS", static_cast<long>(XInternAtom(display(), "WM_DELETE_WINDOW", False)),
                        CurrentTime, false);
}

FocusWindow::FocusWindow() {
    Display* d = display();
    // A 300×200 window with a light grey background at (40, 40). It is raised and activated, so it
    // holds the focus when the constructor returns.
    id_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 40, 40, 300, 200, 0, 0, 0xdddddd);
    XStoreName(d, id_, "focus holder");
    XMapRaised(d, id_);
    XSync(d, False);
    activate();
}

FocusWindow::~FocusWindow() {
    XDestroyWindow(display(), id_);
    XSync(display(), False);
}

void FocusWindow::activate() {
    // A pager's request (2): the window manager grants it.
    send_client_message(id_, "_NET_ACTIVE_WINDOW", 2, CurrentTime, true);
    // Waits up to 10 s for the window manager to make this window the active one.
    eventually([&] { return active_window() == id_; }, 10s);
}

bool painted(unsigned long window, std::size_t wanted) {
    Display* d = display();
    XWindowAttributes a;
    // A window that is not viewable counts as unpainted.
    if (!XGetWindowAttributes(d, window, &a) || a.map_state != IsViewable) return false;
    XImage* image = XGetImage(d, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image) return false;
    std::set<unsigned long> colours;
    // Every fifth pixel in each direction is sampled, stopping once `wanted` distinct colours have
    // been seen. With wanted 2, a window of one flat colour gives false.
    for (int y = 0; y < a.height && colours.size() < wanted; y += 5)
        for (int x = 0; x < a.width && colours.size() < wanted; x += 5) colours.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return colours.size() >= wanted;
}

Picture Picture::part(int left, int top, int w, int h) const {
    Picture out;
    // A rectangle that is empty or not fully inside the picture gives an empty picture, not a
    // clipped one. For example, width 100, left 90 and w 20 gives an empty picture.
    if (left < 0 || top < 0 || w <= 0 || h <= 0 || left + w > width || top + h > height) return out;
    out.width = w;
    out.height = h;
    out.pixels.reserve(static_cast<std::size_t>(w) * h);
    for (int y = top; y < top + h; ++y)
        for (int x = left; x < left + w; ++x) out.pixels.push_back(at(x, y));
    return out;
}

namespace {
// The image's pixels as a picture: read in place when they are 32-bit words of 8-bit red, green and
// blue in the machine's byte order (what an X server of 24 or 32 planes gives), else pixel by pixel.
Picture pixels_of(XImage* image) {
    // Both paths take red, green and blue from bits 16–23, 8–15 and 0–7. Rows start at
    // bytes_per_line, which can be larger than width * 4.
    Picture picture;
    picture.width = image->width;
    picture.height = image->height;
    picture.pixels.reserve(static_cast<std::size_t>(image->width) * image->height);
    const bool words = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                       image->blue_mask == 0xff &&
                       image->byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
    for (int row = 0; row < image->height; ++row) {
        const char* line = image->data + static_cast<std::ptrdiff_t>(row) * image->bytes_per_line;
        for (int column = 0; column < image->width; ++column) {
            std::uint32_t pixel;
            if (words) std::memcpy(&pixel, line + static_cast<std::ptrdiff_t>(column) * 4, 4);
            else pixel = static_cast<std::uint32_t>(XGetPixel(image, column, row));
            picture.pixels.push_back({static_cast<std::uint8_t>((pixel >> 16) & 0xff),
                                      static_cast<std::uint8_t>((pixel >> 8) & 0xff),
                                      static_cast<std::uint8_t>(pixel & 0xff)});
        }
    }
    return picture;
}

// The image's pixels, taken over and destroyed; an empty picture for none.
Picture taken(XImage* image) {
    // A null image gives an empty picture.
    if (!image) return {};
    Picture picture = pixels_of(image);
    XDestroyImage(image);
    return picture;
}

// Grabs of the root window through a shared memory segment (MIT-SHM), which the server fills in
// place: a watch that grabs every few milliseconds sends no pixels through the connection. One
// segment of the last size asked for; none when the server or the system has no shared memory.
class SharedGrab {
public:
    std::optional<Picture> grab(int x, int y, int width, int height) {
        Display* d = display();
        // failed_ is latched, so after one failed attach later grabs go straight to the fallback.
        // A new size frees the old segment and attaches a new one. A failed XShmGetImage returns
        // nullopt without latching.
        if (failed_ || !XShmQueryExtension(d)) return std::nullopt;
        if (!image_ || image_->width != width || image_->height != height) {
            release();
            if (!attach(width, height)) {
                failed_ = true;
                release();
                return std::nullopt;
            }
        }
        if (!XShmGetImage(d, DefaultRootWindow(d), image_, x, y, AllPlanes)) return std::nullopt;
        return pixels_of(image_);
    }

private:
    bool attach(int width, int height) {
        Display* d = display();
        const int screen = DefaultScreen(d);
        // The image is created without data, and its data pointer is set to the shared segment,
        // sized bytes_per_line × height.
        image_ = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                                 nullptr, &info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (!image_) return false;
        info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
        if (info_.shmid < 0) return false;
        info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
            info_.shmaddr = image_->data = nullptr;
            return false;
        }
        info_.readOnly = False;
        attached_ = XShmAttach(d, &info_) != 0;
        // XSync makes the server process the attach request before the segment is marked for
        // removal below.
        XSync(d, False);
        // Marked for removal at once: it goes with the last process that has it attached.
        shmctl(info_.shmid, IPC_RMID, nullptr);
        return attached_;
    }

    void release() {
        Display* d = display();
        // Detached from the server before it is detached from this process.
        if (attached_) XShmDetach(d, &info_), XSync(d, False);
        attached_ = false;
        if (info_.shmaddr) shmdt(info_.shmaddr);
        // A segment that was created but never mapped here is removed now. A mapped one was
        // already marked for removal in attach.
        if (info_.shmid >= 0 && !info_.shmaddr) shmctl(info_.shmid, IPC_RMID, nullptr);
        if (image_) {
            image_->data = nullptr;  // not malloc's: XDestroyImage must not free it
            XDestroyImage(image_);
        }
        image_ = nullptr;
        info_ = {};
        info_.shmid = -1;
    }

    // A shmid of -1 means there is no segment. release restores this state.
    XShmSegmentInfo info_{.shmseg = 0, .shmid = -1, .shmaddr = nullptr, .readOnly = False};
    XImage* image_ = nullptr;
    bool attached_ = false;
    bool failed_ = false;
};
}  // namespace

Picture picture(unsigned long window) {
    Display* d = display();
    XWindowAttributes a;
    // The whole window through XGetImage. A window that is not viewable, or gone, gives an empty
    // picture.
    if (!d || !XGetWindowAttributes(d, window, &a) || a.map_state != IsViewable) return {};
    return taken(XGetImage(d, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap));
}

Picture grab(int x, int y, int width, int height) {
    Display* d = display();
    // Shared memory is tried first; XGetImage is the fallback. A non-positive size gives an empty
    // picture.
    if (!d || width <= 0 || height <= 0) return {};
    // Never destroyed: at exit the test's X server may be gone, and the system removes the segment.
    static SharedGrab* const shared = new SharedGrab;
    if (auto picture = shared->grab(x, y, width, height)) return std::move(*picture);
    return taken(XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                           AllPlanes, ZPixmap));
}

bool write_png(const Picture& picture, const fs::path& file, int scale) {
    // An empty picture, or a scale below 1, writes nothing and returns false.
    if (picture.width <= 0 || picture.height <= 0 || scale < 1) return false;
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, out);
    png_set_IHDR(png, info, picture.width * scale, picture.height * scale, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<unsigned char> row(static_cast<std::size_t>(picture.width) * scale * 3);
    for (int y = 0; y < picture.height; ++y) {
        // Nearest-neighbour enlargement. Each pixel is repeated `scale` times along the row, and
        // each row is written `scale` times, so 10×5 at scale 3 becomes 30×15.
        for (int x = 0; x < picture.width * scale; ++x) {
            const Rgb& pixel = picture.at(x / scale, y);
            row[x * 3] = pixel.r;
            row[x * 3 + 1] = pixel.g;
            row[x * 3 + 2] = pixel.b;
        }
        for (int copy = 0; copy < scale; ++copy) png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    return true;
}

bool screenshot(const fs::path& file) {
    // The whole screen, grabbed and written at the default scale.
    const auto [width, height] = screen_size();
    return write_png(grab(0, 0, width, height), file);
}

void set_wallpaper(Rgb colour) {
    Display* d = display();
    const ::Window root = DefaultRootWindow(d);
    const int screen = DefaultScreen(d);
    const unsigned width = static_cast<unsigned>(DisplayWidth(d, screen));
    const unsigned height = static_cast<unsigned>(DisplayHeight(d, screen));
    // The pixmap lives as long as the test program's connection, as long as the desktop.
    const Pixmap pixmap = XCreatePixmap(d, root, width, height, static_cast<unsigned>(DefaultDepth(d, screen)));
    XGCValues values{};
    values.foreground = (static_cast<unsigned long>(colour.r) << 16) | (colour.g << 8) | colour.b;
    GC gc = XCreateGC(d, pixmap, GCForeground, &values);
    XFillRectangle(d, pixmap, gc, 0, 0, width, height);
    XFreeGC(d, gc);
    // Both root properties name the pixmap, for programs that read the desktop background from
    // them. The root's own background is set too and repainted by XClearWindow.
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
        XChangeProperty(d, root, XInternAtom(d, name, False), XA_PIXMAP, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pixmap), 1);
    XSetWindowBackgroundPixmap(d, root, pixmap);
    XClearWindow(d, root);
    XSync(d, False);
}

double contrast(Rgb a, Rgb b) {
    // The contrast ratio of two sRGB colours, from their relative luminance. It runs from 1 (the
    // same colour) to 21 (black against white): (1 + 0.05) / (0 + 0.05) = 21.
    const auto luminance = [](Rgb c) {
        const auto linear = [](std::uint8_t v) {
            const double s = v / 255.0;
            return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::vector<std::pair<int, std::string>> children(int pid) {
    std::vector<std::pair<int, std::string>> out;
    // Scans every numeric entry in /proc and keeps those whose parent is pid. Each comes with the
    // file name of its executable, which is empty when the link cannot be read.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // The command name in stat can hold spaces and parentheses, so parsing starts after the
        // last ')'. The +2 skips ") ", leaving the state and then the parent pid.
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        int parent = 0;
        rest >> state >> parent;
        if (parent != pid) continue;
        std::error_code ec;
        auto exe = fs::read_symlink(entry.path() / "exe", ec);
        out.emplace_back(std::stoi(name), exe.filename().string());
    }
    return out;
}

// ---- WebDriver ----

namespace {
int free_port() {
    // Binding to port 0 lets the kernel choose a free port, which is read back before the socket
    // is closed.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}
// The key under which WebDriver answers hold an element reference.
constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

// Whether the process `pid` holds a listening TCP socket on `port`: the port found free may have
// been taken by another process (another test's driver) before this one's driver bound it.
bool listens(int pid, int port) {
    std::set<std::string> sockets;
    // Each table line gives the local address as hex "ADDR:PORT". For example, "0100007F:1F90" is
    // port 8080. The inode of every listening socket on the port is collected, then looked for
    // among the process's descriptors, whose links read "socket:[<inode>]".
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) sockets.insert("socket:[" + inode + "]");
        }
    }
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (sockets.contains(fs::read_symlink(fd.path(), link_ec).string())) return true;
    }
    return false;
}
}  // namespace

WebDriver::WebDriver(const Home& home, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env = home.environment(extra_env);
    // Marks the program's start as a test under automation. The other test defaults come from the
    // home's environment.
    env.push_back("MUREL_TEST_AUTOMATION=1");
    // A driver that could not take its port (another process took it first) ends, or never listens
    // there: it is started again on another.
    bool up = false;
    // Up to five attempts, each on a newly chosen port. An attempt succeeds when the driver is
    // still running, listens on its own port, and answers /status within 20 s (scaled).
    for (int attempt = 0; attempt < 5 && !up; ++attempt) {
        driver_.reset();
        port_ = free_port();
        driver_.emplace(std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, env,
                        home.root() / "webdriver.log");
        httplib::Client probe("127.0.0.1", port_);
        bool ended = false;
        up = eventually(
            [&] {
                ended = !driver_->running();
                return ended || (listens(driver_->pid(), port_) && static_cast<bool>(probe.Get("/status")));
            },
            20s) &&
             !ended;
    }
    if (!up) {
        error_ = "WebKitWebDriver did not start";
        return;
    }
    // Asks the driver to start the program itself, with --automation, for the new session.
    Json capabilities = {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions", {{"binary", program().string()}, {"args", Json::array({"--automation"})}}}}}}}};
    Json answer = call("POST", "/session", capabilities);
    // The session id is accepted either at the top level or under "value". Any other answer is
    // kept whole as the error.
    if (answer.contains("sessionId")) session_ = answer["sessionId"];
    else if (answer.contains("value") && answer["value"].contains("sessionId")) session_ = answer["value"]["sessionId"];
    else error_ = answer.dump();
}

int WebDriver::program_pid() {
    // The first child of the driver whose executable is named murel, or 0 when there is none.
    if (!driver_) return 0;
    for (auto& [pid, exe] : children(driver_->pid()))
        if (exe == "murel") return pid;
    return 0;
}

WebDriver::~WebDriver() {
    // Ending the session leaves the program running (it is a tray program): end it here.
    const int pid = program_pid();
    if (!session_.empty()) call("DELETE", "/session/" + session_);
    if (pid > 0) kill(pid, SIGKILL);
}

Json WebDriver::call(const char* method, const std::string& path, const Json& body) {
    httplib::Client client("127.0.0.1", port_);
    // A new client for each call. The read timeout scales with kSlowdown.
    client.set_read_timeout(120 * kSlowdown, 0);  // a new session starts the program and loads its page
    std::string text = body.is_null() ? "{}" : body.dump();
    // Any method other than POST or DELETE is sent as a GET. A null body is sent as "{}".
    httplib::Result result = std::strcmp(method, "POST") == 0     ? client.Post(path, text, "application/json")
                             : std::strcmp(method, "DELETE") == 0 ? client.Delete(path)
                                                                  : client.Get(path);
    // No answer and an unparsable answer both become an object with "error", so callers only ever
    // see JSON.
    if (!result) return Json{{"error", "no answer"}};
    Json answer = Json::parse(result->body, nullptr, false);
    return answer.is_discarded() ? Json{{"error", result->body}} : answer;
}

std::optional<std::string> WebDriver::find(const std::string& css) {
    Json answer = call("POST", "/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}});
    // The first matching element's reference, or nullopt when the answer holds none.
    if (!answer.contains("value") || !answer["value"].is_object() || !answer["value"].contains(kElement))
        return std::nullopt;
    return answer["value"][kElement].get<std::string>();
}

bool WebDriver::click(const std::string& element) {
    Json answer = call("POST", "/session/" + session_ + "/element/" + element + "/click", Json::object());
    // Success is a null value, the result of a WebDriver command that returns nothing.
    return answer.contains("value") && answer["value"].is_null();
}

std::optional<std::string> WebDriver::attribute(const std::string& element, const std::string& name) {
    Json answer = call("GET", "/session/" + session_ + "/element/" + element + "/attribute/" + name);
    // nullopt when the attribute is absent or not a string.
    if (!answer.contains("value") || !answer["value"].is_string()) return std::nullopt;
    return answer["value"].get<std::string>();
}

Json WebDriver::execute(const std::string& script, const Json& args) {
    // Only the answer's "value" is returned. execute_async does the same for scripts that finish
    // through a callback.
    return call("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}})["value"];
}

Json WebDriver::execute_async(const std::string& script, const Json& args) {
    return call("POST", "/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}})["value"];
}

bool WebDriver::navigate(const std::string& url) {
    Json answer = call("POST", "/session/" + session_ + "/url", {{"url", url}});
    return answer.contains("value") && answer["value"].is_null();
}

std::string WebDriver::url() {
    Json answer = call("GET", "/session/" + session_ + "/url");
    // An empty string when the answer holds no string value.
    return answer.contains("value") && answer["value"].is_string() ? answer["value"].get<std::string>() : "";
}

}  // namespace murel::test
