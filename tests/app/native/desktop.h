#pragma once
// What the whole-program tests need of the test desktop: the program in a private home, the X
// windows it makes, screenshots, and a small WebDriver client for WebKitWebDriver.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murel::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Polls `done` every 20 ms until it holds or `timeout` passes (four times that in a sanitizer's
// build, where everything runs slower).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s);

// A private home: HOME, the XDG folders and a private runtime folder (so the single-instance lock
// and the show-settings socket are this test's own). DISPLAY and PULSE_SERVER are inherited (the
// private desktop's).
class Home {
public:
    Home();
    ~Home();
    std::filesystem::path root() const { return root_; }
    std::filesystem::path settings_file() const { return root_ / "config/Murel/settings.json"; }
    std::filesystem::path log_file() const { return root_ / "state/Murel/Logs/murel.log"; }
    std::filesystem::path runtime() const { return root_ / "runtime"; }
    std::filesystem::path socket() const { return runtime() / "murel/show-settings.sock"; }
    std::string log() const;
    void write_settings(const Json& settings) const;
    // A model catalogue whose sources answer nothing (a closed loopback port), so no start reaches
    // the network; `catalogue()` names it for MUREL_TEST_MODELS.
    std::string catalogue() const;
    // The environment for a process in this home, in test mode (MUREL_TEST_MODE=1 unless `extra` sets
    // it), with `extra` ("NAME=value") added.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

private:
    std::filesystem::path root_;
};

// A started process; killed (SIGKILL) when dropped unless it has ended.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& output);
    ~Process();
    Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    int pid() const { return pid_; }
    // The exit code once it has ended within `timeout`; none otherwise (or when a signal ended it).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();

private:
    int pid_ = -1;
    std::optional<int> code_;
    bool ended_ = false;
};

// A desktop of the test program's own, so no other test's windows take the focus and no other
// test's sound reaches its microphones: a private Xvfb (DISPLAY points at it from then on), the
// openbox window manager (focus, stacking, work area), the xcompmgr compositor (transparent
// windows) and a private PulseAudio (PULSE_SERVER points at it) with a test output and a
// microphone listening to it as the defaults, as on a user's desktop. It has no session bus (a
// test that wants one brings its own) and nothing else of the user's session (session.h). Made before the first X call of the test program; stopped
// when dropped.
class PrivateDesktop {
public:
    PrivateDesktop();
    ~PrivateDesktop();
    PrivateDesktop(const PrivateDesktop&) = delete;
    PrivateDesktop& operator=(const PrivateDesktop&) = delete;
    // False when the window manager or the sound server did not come up.
    bool ready() const { return ready_; }

private:
    struct Parts;
    Parts* parts_ = nullptr;
    bool ready_ = false;
};

// The private desktop's compositor replaced by the program `argv` (xcompmgr at the start), or by
// none when `argv` is empty; false when it could not be started (or stopped).
bool use_compositor(const std::vector<std::string>& argv);

// A test program's desktop as a GoogleTest environment: the PrivateDesktop made before the first
// test (and before anything opens the display), stopped after the last. Each test program adds it
// with ::testing::AddGlobalTestEnvironment.
::testing::Environment* private_desktop_environment();

// The screen's size in pixels.
std::pair<int, int> screen_size();

// The generated test speech model (or the speech model file `speech`) and the voice-detector
// fixture, served on a loopback port as the sources of a model catalogue; a start with
// `catalogue()` as MUREL_TEST_MODELS downloads them and is ready for dictation. Requests are counted.
class ModelServer {
public:
    explicit ModelServer(const std::filesystem::path& speech = {});
    ~ModelServer();
    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;
    // A catalogue file in `home` naming this server's models.
    std::string catalogue(const Home& home) const;
    // While offline every request fails (503), as a download without a network does.
    void set_offline(bool offline);

private:
    struct Parts;
    Parts* parts_ = nullptr;
};

// A microphone of the test's own in the desktop's PulseAudio: a sink and a source that presents the
// sink's monitor as a microphone (description "Microphone (Program <pid>)"); both go when dropped.
class TestMicrophone {
public:
    TestMicrophone();
    ~TestMicrophone();
    TestMicrophone(const TestMicrophone&) = delete;
    TestMicrophone& operator=(const TestMicrophone&) = delete;
    bool ok() const { return sink_module_ > 0 && source_module_ > 0; }
    const std::string& description() const { return description_; }
    // Plays 16 kHz mono samples into the microphone at real-time pace; returns once played.
    bool play(const std::vector<float>& samples) const;

private:
    std::string sink_;
    std::string description_;
    int sink_module_ = 0;
    int source_module_ = 0;
};

// Plays 16 kHz mono samples into `sink` of the sound server at `server` (the one PULSE_SERVER
// names when none) at real-time pace; returns once played.
bool play_into(const std::optional<std::string>& server, const std::string& sink, const std::vector<float>& samples);

// A clipboard manager of the test's own: owns CLIPBOARD_MANAGER and, asked to SAVE_TARGETS, copies
// the clipboard's text (UTF8_STRING) before it answers, as desktop clipboard managers do.
class ClipboardManager {
public:
    ClipboardManager();
    ~ClipboardManager();
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;
    bool owned() const { return owned_; }
    // The text copied at a save request; none before one.
    std::optional<std::string> saved();

private:
    struct Parts;
    Parts* parts_ = nullptr;
    bool owned_ = false;
};

// Presses or releases a key (by its key symbol name, "Control_R") through XTest.
void press_key(const char* keysym, bool down);
// Moves the pointer to (x, y) of the screen through XTest.
void move_pointer(int x, int y);

std::filesystem::path program();    // build/bin/murel
std::filesystem::path artefacts();  // build/artefacts (created)

// A part of the screen, row by row.
struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
struct Picture {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;

    bool empty() const { return pixels.empty(); }
    const Rgb& at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    // The rectangle's pixels; an empty picture when the rectangle is not inside this one.
    Picture part(int left, int top, int w, int h) const;
    bool operator==(const Picture&) const = default;
};
// The screen's pixels in the rectangle; empty when it cannot be read.
Picture grab(int x, int y, int width, int height);
// Writes the picture as a PNG file, each pixel drawn `scale` times wider and higher.
bool write_png(const Picture& picture, const std::filesystem::path& file, int scale = 1);
// The desktop's wallpaper made one colour, as wallpaper setters make it: a pixmap of the screen's
// size named by the root window's _XROOTPMAP_ID and ESETROOT_PMAP_ID and set as its background
// (compositors draw the desktop from that property).
void set_wallpaper(Rgb colour);
// The contrast ratio of two colours by their relative luminance (1 to 21).
double contrast(Rgb a, Rgb b);

// The X desktop.
struct Window {
    unsigned long id = 0;
    // Its place on the screen; only meaningful once it is viewable (a window being framed by the
    // window manager reads as being at the top left of the screen for a moment).
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};
std::optional<Window> find_window(const std::string& title, int pid = 0);
// Whether the window is viewable, in one request; none when it no longer exists.
std::optional<bool> viewable(unsigned long window);
unsigned long active_window();  // _NET_ACTIVE_WINDOW (a client window)
std::vector<std::string> atom_list(unsigned long window, const char* property);
std::optional<bool> accepts_focus(unsigned long window);  // WM_HINTS input
// Asks the window to close, as the window manager does for its title bar's close button.
void close_window(unsigned long window);
// A plain top-level window of the test's own, focused; destroyed when dropped.
class FocusWindow {
public:
    FocusWindow();
    ~FocusWindow();
    unsigned long id() const { return id_; }
    void activate();

private:
    unsigned long id_ = 0;
};
// A window counts as painted once its picture holds many colours (an empty webview is flat).
bool painted(unsigned long window, std::size_t colours = 64);
// A window's pixels as the desktop shows them; empty when it is not viewable or cannot be read.
Picture picture(unsigned long window);
// The whole screen as a PNG.
bool screenshot(const std::filesystem::path& file);
// The processes whose parent is `pid`, with their executable's base name.
std::vector<std::pair<int, std::string>> children(int pid);

// WebDriver over WebKitWebDriver, which starts the program itself.
class WebDriver {
public:
    WebDriver(const Home& home, const std::vector<std::string>& extra_env);
    ~WebDriver();
    bool started() const { return !session_.empty(); }
    // The program the driver started.
    int program_pid();
    std::string error() const { return error_; }
    std::optional<std::string> find(const std::string& css);
    bool click(const std::string& element);
    std::optional<std::string> attribute(const std::string& element, const std::string& name);
    Json execute(const std::string& script, const Json& args = Json::array());
    Json execute_async(const std::string& script, const Json& args = Json::array());
    bool navigate(const std::string& url);
    std::string url();

private:
    Json call(const char* method, const std::string& path, const Json& body = nullptr);
    std::optional<Process> driver_;
    int port_ = 0;
    std::string session_;
    std::string error_;
};

}  // namespace murel::test
