// The insertion into real applications from Debian, on an X server of the test's own with openbox
// and a keyboard of two layout groups (us,ru): xterm, LXTerminal (a VTE terminal), xfce4-terminal,
// rxvt-unicode, kitty, st, alacritty and QTerminal (Qt 5), and st inside tabbed (an XEmbed host),
// each with its default settings and running a shell that writes each line it reads to a file; a
// GTK 3 text view; a text field in chromium; Notepad under Wine. One table:
// application × paste or typing × Caps Lock off or on × layout group × one-line or multi-line text,
// reading back what arrived (a literal expectation for each kind of window), the lock state and
// group afterwards, and the clipboard (text or a PNG picture) and PRIMARY that the user had,
// afterwards. A paste that no window takes is reported, with a clipboard manager running too. Each
// application is started once for all its rows.
#include "app/insert/desktop.h"
#include "app/insert/insert.h"

#include "test_paths.h"

#include <gtest/gtest.h>

#include "x_tools.h"

// After GoogleTest: Xlib's macros (None, Bool, Status) would change its declarations.
#include "receiver.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace murel;
using namespace murel::app;
using namespace murel::app::insert;
using namespace murel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A program started in a process group of its own, ended with the group (by its id) when dropped.
class Program {
public:
    // Its output is dropped, its errors too unless `errors` names a file for them.
    explicit Program(std::vector<std::string> args, const std::string& errors = "/dev/null") {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    ~Program() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::kill(-pid_, SIGKILL);  // what the group leader left behind
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Waits for the program to end by itself, at most `limit`.
    bool ended_within(std::chrono::seconds limit) {
        bool ended = eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, limit);
        if (ended) pid_ = -1;
        return ended;
    }

private:
    pid_t pid_ = -1;
};

// The test's own X connection: windows by class, focus through the window manager, the user's keys.
class Desk {
public:
    Desk() : display_(connect()) {}
    ~Desk() {
        if (display_) XCloseDisplay(display_);
    }
    Display* display() const { return display_; }

    std::vector<Window> clients() {
        std::vector<Window> windows;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), atom("_NET_CLIENT_LIST"), 0, 1024, False,
                               XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
            data && format == 32)
            windows.assign(reinterpret_cast<Window*>(data), reinterpret_cast<Window*>(data) + count);
        if (data) XFree(data);
        return windows;
    }
    std::string class_name(Window window) {
        XClassHint hint{};
        if (!XGetClassHint(display_, window, &hint)) return {};
        std::string name = hint.res_class ? hint.res_class : "";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return name;
    }
    // Whether a window of class `name` is a child of the root window (not framed by the window
    // manager), and its map state.
    std::string unframed(const std::string& name) {
        Window root = None, parent = None, *children = nullptr;
        unsigned int count = 0;
        std::string found = "none";
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count; ++i) {
                XWindowAttributes attributes;
                if (class_name(children[i]) == name && XGetWindowAttributes(display_, children[i], &attributes))
                    found = attributes.map_state == IsViewable ? "one, viewable" : "one, not viewable";
            }
        }
        if (children) XFree(children);
        return found;
    }
    // The window's title (_NET_WM_NAME).
    std::string title(Window window) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string text;
        if (XGetWindowProperty(display_, window, atom("_NET_WM_NAME"), 0, 1 << 20, False, atom("UTF8_STRING"),
                               &type, &format, &count, &after, &data) == Success &&
            data && format == 8)
            text.assign(reinterpret_cast<char*>(data), count);
        if (data) XFree(data);
        return text;
    }
    // The client window of class `name`, once the window manager lists it.
    Window find(const std::string& name) {
        Window found = 0;
        eventually([&] {
            for (Window window : clients())
                if (class_name(window) == name) found = window;
            return found != 0;
        });
        return found;
    }
    // The process (_NET_WM_PID) of a top-level window of class `name`, mapped or not; 0 without one.
    pid_t process_of(const std::string& name) {
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        pid_t pid = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return 0;
        for (unsigned int i = 0; i < count && pid == 0; ++i) {
            if (class_name(children[i]) != name) continue;
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, children[i], atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type,
                                   &format, &items, &after, &data) == Success &&
                data && format == 32 && items == 1)
                pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
            if (data) XFree(data);
        }
        if (children) XFree(children);
        return pid;
    }
    Window active() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Window window = 0;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), atom("_NET_ACTIVE_WINDOW"), 0, 1, False,
                               XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
            data && count == 1)
            window = *reinterpret_cast<Window*>(data);
        if (data) XFree(data);
        return window;
    }
    // Asks the window manager to activate the window, as a pager does, until it is active.
    bool activate(Window window) {
        return eventually([&] {
            if (active() == window) return true;
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &event);
            XSync(display_, False);
            std::this_thread::sleep_for(100ms);
            return active() == window;
        });
    }
    // A key pressed and released by the user.
    void key(KeySym sym) {
        KeyCode code = XKeysymToKeycode(display_, sym);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }
    // A key pressed with a modifier held, by the user.
    void chord(KeySym modifier, KeySym sym) {
        KeyCode held = XKeysymToKeycode(display_, modifier), code = XKeysymToKeycode(display_, sym);
        XTestFakeKeyEvent(display_, held, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XTestFakeKeyEvent(display_, held, False, CurrentTime);
        XSync(display_, False);
    }
    unsigned locked_mods() {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        return state.locked_mods;
    }
    unsigned locked_group() {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        return state.locked_group;
    }
    // The user switches to layout group `group` (0: the first).
    bool set_group(unsigned group) {
        XkbLockGroup(display_, XkbUseCoreKbd, group);
        XSync(display_, False);
        return eventually([&] { return locked_group() == group; });
    }
    // The user turns Caps Lock on or off with its key.
    bool set_caps_lock(bool on) {
        if (((locked_mods() & LockMask) != 0) != on) key(XK_Caps_Lock);
        return eventually([&] { return ((locked_mods() & LockMask) != 0) == on; });
    }

private:
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }
    Display* display_;
};

// An application under test: what has arrived in it so far, all of it.
class Application {
public:
    virtual ~Application() = default;
    virtual std::string name() const = 0;
    Window window() const { return window_; }
    virtual std::string arrived() = 0;
    // After a row: what the user does to hand the text on (a terminal's shell gets its line on Enter).
    virtual void finish_row(Desk&) {}
    virtual bool terminal() const { return false; }
    // The application's process (0: not known).
    virtual pid_t process() const { return 0; }
    // What is known of a start that failed.
    virtual std::string start_failure() const { return {}; }

protected:
    Window window_ = 0;
};

// A terminal running an interactive shell (bash, with its line editor) whose Enter writes the line
// being edited, whole, to a file instead of running it: a pasted text with line breaks stays one
// line being edited until Enter, as in a user's shell.
class Terminal : public Application {
public:
    Terminal(Desk& desk, const fs::path& folder, std::string name, std::string window_class,
             std::vector<std::string> command)
        : name_(std::move(name)), out_(folder / (name_ + ".txt")), errors_(folder / (name_ + ".errors")) {
        const auto rc = folder / (name_ + ".rc");
        const std::string write = R"(printf "%s\n" "$READLINE_LINE" >> "$MUREL_OUT"; READLINE_LINE="")";
        std::ofstream(rc) << "MUREL_OUT='" << out_.string() << "'\nPS1='> '\nHISTFILE=\n"
                          << "bind -x '\"\\C-m\": " << write << "'\n"
                          << "bind -x '\"\\C-j\": " << write << "'\n"
                          << ": > \"$MUREL_OUT.ready\"\n";
        for (auto arg : {std::string("bash"), std::string("--rcfile"), rc.string(), std::string("-i")})
            command.push_back(arg);
        program_ = std::make_unique<Program>(command, errors_.string());
        ready_ = eventually([&] { return fs::exists(out_.string() + ".ready"); });
        if (ready_) {
            window_ = desk.find(window_class);
            return;
        }
        running_ = ::waitpid(program_->pid(), nullptr, WNOHANG) == 0;
        for (Window window : desk.clients()) managed_ = managed_ || desk.class_name(window) == window_class;
        unframed_ = desk.unframed(window_class);
    }
    std::string name() const override { return name_; }
    std::string arrived() override { return read_file(out_); }
    void finish_row(Desk& desk) override { desk.key(XK_Return); }
    bool terminal() const override { return true; }
    pid_t process() const override { return program_ ? program_->pid() : 0; }
    std::string start_failure() const override {
        if (ready_) return fmt::format(" (its shell was ready, no window found; its errors: \"{}\")", read_file(errors_));
        return fmt::format(" (its shell never ready; the terminal {}, its window {}, unframed: {}; its errors: \"{}\")",
                           running_ ? "running" : "ended", managed_ ? "managed" : "not managed", unframed_,
                           read_file(errors_));
    }

private:
    std::string name_;
    fs::path out_, errors_;
    std::unique_ptr<Program> program_;
    bool ready_ = false, running_ = false, managed_ = false;
    std::string unframed_;
};

class TextView : public Application {
public:
    TextView(Desk& desk, const fs::path& folder) : out_(folder / "text-view.txt") {
        program_ = std::make_unique<Program>(std::vector<std::string>{
            std::string(murel::test::program_dir()) + "/murel_text_view", "--out", out_.string()});
        if (!eventually([&] { return fs::exists(out_.string() + ".ready"); })) return;
        window_ = desk.find("Murel_text_view");
    }
    std::string name() const override { return "GTK 3 text view"; }
    std::string arrived() override { return read_file(out_); }

private:
    fs::path out_;
    std::unique_ptr<Program> program_;
};

// A text area in a page of chromium's, which puts what it holds into the page's title.
class Browser : public Application {
public:
    Browser(Desk& desk, const fs::path& folder) : desk_(desk) {
        const auto page = folder / "field.html";
        std::ofstream(page) << "<!doctype html><meta charset=\"utf-8\"><title>T:</title>"
                               "<textarea id=\"t\" autofocus></textarea><script>"
                               "const t = document.getElementById('t'); t.focus();"
                               "t.addEventListener('input', () => { document.title = 'T:' + "
                               "encodeURIComponent(t.value); });</script>";
        program_ = std::make_unique<Program>(std::vector<std::string>{
            "chromium", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--password-store=basic",
            "--user-data-dir=" + (folder / "chromium").string(), "--app=file://" + page.string()});
        window_ = desk.find("Chromium");
        if (window_ && !eventually([&] { return desk_.title(window_) == "T:"; }, 120s)) window_ = 0;
    }
    std::string name() const override { return "chromium text field"; }
    std::string arrived() override {
        std::string title = desk_.title(window_);
        if (title.rfind("T:", 0) != 0) return {};
        std::string text;
        for (std::size_t i = 2; i < title.size(); ++i) {
            if (title[i] == '%' && i + 2 < title.size()) {
                text += static_cast<char>(std::stoi(title.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                text += title[i];
            }
        }
        return text;
    }

private:
    Desk& desk_;
    std::unique_ptr<Program> program_;
};

// Notepad under Wine, in a Wine prefix of the test's own whose desktop process (explorer.exe, which
// reads the X clipboard for every Windows program and keeps the Windows clipboard in line with it)
// runs on the test's X server. What arrived is what Notepad saves (Ctrl+S) into the file it was
// opened with (UTF-8, which its byte-order mark makes it keep). The process a row stops is
// explorer.exe: a busy Wine, slow to see a new clipboard.
class WineNotepad : public Application {
public:
    WineNotepad(Desk& desk, const fs::path& folder) : desk_(desk), file_(folder / "notepad.txt") {
        setenv("WINEPREFIX", (folder / "wine").c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        std::ofstream(file_, std::ios::binary) << "\xEF\xBB\xBF";
        Program boot({"wineboot", "-i"});
        if (!boot.ended_within(300s)) return;
        program_ = std::make_unique<Program>(std::vector<std::string>{"wine", "notepad.exe", file_.string()});
        window_ = desk.find("notepad.exe");
    }
    ~WineNotepad() override {
        program_.reset();
        Program end({"wineserver", "-k"});
        end.ended_within(60s);
    }
    std::string name() const override { return "Wine Notepad"; }
    pid_t process() const override { return desk_.process_of("explorer.exe"); }
    std::string arrived() override {
        desk_.chord(XK_Control_L, XK_s);
        std::string text = read_file(file_);
        return text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text;
    }

private:
    Desk& desk_;
    fs::path file_;
    std::unique_ptr<Program> program_;
};

// A PNG picture of one pixel, as an image editor puts on the clipboard.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
    0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
    0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
const std::string kPicture(reinterpret_cast<const char*>(kPng), sizeof kPng);

// A dictated text and, literally, what each kind of window shows of it.
struct Text {
    std::string label;
    std::string text;
    std::string typed;     // in a text field, typed (a tab is a space there)
    std::string pasted;    // in a text field, pasted
    std::string terminal;  // in a terminal's shell line, typed or pasted
};

const Text kMixed{"mixed", "Tri Ab, É é; Ж ж Ω ω: 42 (ok)?\nNext line!", "Tri Ab, É é; Ж ж Ω ω: 42 (ok)?\nNext line!",
                  "Tri Ab, É é; Ж ж Ω ω: 42 (ok)?\nNext line!", "Tri Ab, É é; Ж ж Ω ω: 42 (ok)? Next line!"};
const Text kNonAscii{"non-ASCII", "Привіт, світе — café", "Привіт, світе — café", "Привіт, світе — café",
                     "Привіт, світе — café"};
const Text kOneLine{"one line", "warm café, Ω ok: 42$ [x] {y} <z> |~`'\"", "warm café, Ω ok: 42$ [x] {y} <z> |~`'\"",
                    "warm café, Ω ok: 42$ [x] {y} <z> |~`'\"", "warm café, Ω ok: 42$ [x] {y} <z> |~`'\""};
const Text kLines{"lines and a tab", "First line; Ж\r\nsecond\tline\n\nwarm end.", "First line; Ж\nsecond line\n\nwarm end.",
                  "First line; Ж\nsecond\tline\n\nwarm end.", "First line; Ж second line  warm end."};

struct Row {
    InsertMethod method;
    bool caps_lock;
    unsigned group;  // the locked layout group: 0 us, 1 ru
    Text text;
    bool picture;       // the user's clipboard holds a picture (else a text)
    std::string label;  // for the results table: what the row has besides
    // The insertion ends within this (zero: not checked). A bound that only a wait for an answer
    // that never comes (10 s) exceeds, whatever the machine's load.
    std::chrono::milliseconds within{0};
    // The application's process is stopped as the insertion starts and goes on after this (zero:
    // not stopped): a busy program that handles its keys late.
    std::chrono::milliseconds stopped{0};
};

std::vector<Row> rows_for(bool non_ascii) {
    // Typing first: a terminal's shell says it is ready just before its line editor starts, and the
    // editor turns on bracketed paste; keys typed meanwhile wait for it, a paste would not.
    std::vector<Row> rows{{InsertMethod::Type, false, 0, kMixed, false, ""},
                          {InsertMethod::Type, true, 0, kMixed, true, ""},
                          {InsertMethod::Paste, false, 0, kMixed, true, ""},
                          {InsertMethod::Paste, true, 0, kMixed, false, ""}};
    if (non_ascii) rows.push_back({InsertMethod::Type, true, 0, kNonAscii, false, ""});
    return rows;
}

// Every combination: typing and paste × Caps Lock off and on × the first and second layout group ×
// a one-line and a multi-line text.
std::vector<Row> every_row() {
    std::vector<Row> rows;
    bool picture = false;
    for (auto method : {InsertMethod::Type, InsertMethod::Paste})
        for (unsigned group : {0u, 1u})
            for (bool caps_lock : {false, true})
                for (const Text* text : {&kOneLine, &kLines}) {
                    rows.push_back({method, caps_lock, group, *text, picture, ""});
                    picture = !picture;
                }
    return rows;
}

class InsertIntoApplications : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new murel::test::PrivateXServer();
        folder_ = fs::temp_directory_path() / ("murel-apps-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        // The applications' settings and caches stay in the test's folder; no session bus is
        // started for them, and GTK settings come from memory.
        setenv("HOME", folder_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("LANG", "C.UTF-8", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        setenv("INPUTRC", "/dev/null", 1);
        // kitty and alacritty draw with OpenGL: Mesa's software renderer, on few threads.
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("LP_NUM_THREADS", "1", 1);
        // Xvfb starts afresh (its layout too) when its last client leaves: one connection stays open.
        keep_server_ = connect();
        window_manager_ = new Program({"openbox", "--sm-disable"});
        wait_for_the_window_manager(keep_server_);
        layout_ = run("setxkbmap -layout us,ru 2>&1 && setxkbmap -query 2>&1");
    }
    // The window manager announces itself (_NET_SUPPORTING_WM_CHECK) before it takes windows: a
    // window mapped in between was seen left unmapped and unmanaged on a heavily loaded machine (st,
    // which starts its shell only once its window is mapped, then never started). A probe window,
    // mapped again every 2 s until it is managed, says the window manager takes windows.
    static void wait_for_the_window_manager(Display* display) {
        if (!display) return;
        const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 16, 16, 0, 0, 0);
        const Atom clients = XInternAtom(display, "_NET_CLIENT_LIST", False);
        auto managed = [&] {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            bool found = false;
            if (XGetWindowProperty(display, DefaultRootWindow(display), clients, 0, 1024, False, XA_WINDOW, &type,
                                   &format, &count, &after, &data) == Success &&
                data && format == 32) {
                auto* windows = reinterpret_cast<Window*>(data);
                found = std::find(windows, windows + count, probe) != windows + count;
            }
            if (data) XFree(data);
            return found;
        };
        for (int attempt = 0; attempt < 60 && !managed(); ++attempt) {
            XUnmapWindow(display, probe);
            XMapWindow(display, probe);
            XSync(display, False);
            eventually(managed, 2s);
        }
        XDestroyWindow(display, probe);
        XSync(display, False);
    }
    static void TearDownTestSuite() {
        delete window_manager_;
        if (keep_server_) XCloseDisplay(keep_server_);
        delete server_;
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Runs the rows in `app`, each checked on its own; `note` collects the results table.
    void run_rows(Desk& desk, Application& app, const std::vector<Row>& rows) {
        ASSERT_NE(app.window(), 0u) << app.name() << " did not start" << app.start_failure();
        std::string before = app.arrived();
        int index = 0;
        for (const auto& row : rows) {
            ++index;
            const bool paste = row.method == InsertMethod::Paste;
            SCOPED_TRACE(fmt::format("{} / {} / Caps Lock {} / group {} / {}", app.name(), paste ? "paste" : "typing",
                                     row.caps_lock ? "on" : "off", row.group + 1, row.text.text));
            const std::string clipboard = row.picture ? kPicture : fmt::format("user's clipboard {}", index);
            const std::string target = row.picture ? "image/png" : "UTF8_STRING";
            const std::string primary = fmt::format("user's selection {}", index);
            xclip_copy(clipboard, "clipboard", target);
            xclip_copy(primary, "primary");
            ASSERT_TRUE(selection_holds(clipboard, "clipboard", target));
            ASSERT_TRUE(selection_holds(primary, "primary"));
            ASSERT_TRUE(desk.set_caps_lock(row.caps_lock));
            ASSERT_TRUE(desk.set_group(row.group));
            const unsigned locks = desk.locked_mods();
            ASSERT_TRUE(desk.activate(app.window()));

            std::vector<InsertMessage> shown;
            std::thread resume;
            if (row.stopped > 0ms && app.process() > 0) {
                ::kill(app.process(), SIGSTOP);
                resume = std::thread([&] {
                    std::this_thread::sleep_for(row.stopped);
                    ::kill(app.process(), SIGCONT);
                });
            }
            const auto started = Clock::now();
            insert_text([&](const InsertMessage& m) { shown.push_back(m); }, row.text.text, row.method, app.window());
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            if (resume.joinable()) resume.join();
            app.finish_row(desk);
            const std::string wanted =
                before + (app.terminal() ? row.text.terminal + "\n" : paste ? row.text.pasted : row.text.typed);
            const bool arrived = eventually([&] { return app.arrived() == wanted; });
            const bool clipboard_back = xclip_paste("clipboard", target) == clipboard;
            const bool primary_back = xclip_paste("primary") == primary;
            EXPECT_TRUE(arrived) << "arrived: \"" << app.arrived().substr(before.size()) << "\"";
            EXPECT_TRUE(clipboard_back) << "clipboard: " << xclip_paste("clipboard", target);
            EXPECT_TRUE(primary_back) << "PRIMARY: " << xclip_paste("primary");
            EXPECT_EQ(desk.locked_mods(), locks) << "the lock state changed";
            EXPECT_EQ(desk.locked_group(), row.group) << "the layout group changed";
            EXPECT_TRUE(shown.empty()) << shown.front().text;
            if (row.within > 0ms) {
                EXPECT_LT(took, row.within) << "the insertion took " << took.count() << " ms";
            }
            results_.push_back(fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} | {} |", app.name(),
                                           paste ? "paste" : "typing", row.caps_lock ? "on" : "off", row.group + 1,
                                           row.label.empty() ? row.text.label : row.label, arrived ? "yes" : "NO",
                                           clipboard_back ? "yes" : "NO", primary_back ? "yes" : "NO", took.count()));
            before = app.arrived();
        }
        ASSERT_TRUE(desk.set_caps_lock(false));
        ASSERT_TRUE(desk.set_group(0));
    }

    // A paste into a window that takes none (xmessage: Ctrl+V does nothing there) is reported, and
    // the user's clipboard comes back; a clipboard manager reading each new text does not count.
    void nobody_takes_it(Desk& desk, const std::string& label) {
        SCOPED_TRACE(label);
        Program message({"xmessage", "-name", "nobody", "Nothing here takes a paste"});
        const Window window = desk.find("Xmessage");
        ASSERT_NE(window, 0u);
        ASSERT_TRUE(desk.activate(window));
        const std::string clipboard = "user's clipboard, nobody";
        xclip_copy(clipboard);
        ASSERT_TRUE(selection_holds(clipboard));
        std::vector<InsertMessage> shown;
        set_paste_fetch_limit(PASTE_FETCH_LIMIT);
        insert_text([&](const InsertMessage& m) { shown.push_back(m); }, "Nobody takes this.", InsertMethod::Paste,
                    window);
        set_paste_fetch_limit(60s);
        const bool reported = shown == std::vector<InsertMessage>{failed_message(PASTE_NOT_TAKEN)};
        const bool clipboard_back = xclip_paste("clipboard") == clipboard;
        EXPECT_TRUE(reported);
        EXPECT_TRUE(clipboard_back) << "clipboard: " << xclip_paste("clipboard");
        results_.push_back(fmt::format("| xmessage | paste | off | 1 | nobody takes it, {} | reported: {} | {} | - | - |",
                                       label, reported ? "yes" : "NO", clipboard_back ? "yes" : "NO"));
    }

    // Texts with more different characters than the test server has spare key codes (19), typed
    // into one terminal between pastes, the terminal stopped for a second as each typing starts.
    void type_many_characters_into(const std::string& name, const std::string& window_class,
                                   const std::vector<std::string>& command) {
        Desk desk;
        ASSERT_NE(desk.display(), nullptr);
        ASSERT_NE(layout_.find("us,ru"), std::string::npos) << layout_;
        ASSERT_TRUE(eventually([&] { return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }));
        StretchedFetchLimit fetch_limit;
        const std::string greek_text = "Θέμα: αβγδ εζηθ ικλμ νξοπ ρστυ φχψω ΑΒΓΔ ΕΖΗΘ ΙΚΛΜ ΝΞΟΠ ΡΣΤΥ ΦΧΨΩ.";
        const std::string chinese_text = "今天天气很好，我们去公园散步吧。明天可能会下雨，记得带伞和外套。";
        const Text greek{"Greek, 49 letters", greek_text, greek_text, greek_text, greek_text};
        const Text chinese{"Chinese, 28 characters", chinese_text, chinese_text, chinese_text, chinese_text};
        Terminal terminal(desk, folder_, name, window_class, command);
        std::vector<Row> rows;
        for (int round = 0; round < 2; ++round) {
            rows.push_back({InsertMethod::Type, false, 0, greek, false, greek.label + ", stopped 1 s", 0ms, 1000ms});
            rows.push_back({InsertMethod::Paste, false, 0, kMixed, round == 0, ""});
            rows.push_back({InsertMethod::Type, true, 1, chinese, false, chinese.label + ", stopped 1 s", 0ms, 1000ms});
            rows.push_back({InsertMethod::Paste, true, 1, kOneLine, round == 1, ""});
            rows.push_back({InsertMethod::Type, false, 1, greek, true, ""});
        }
        run_rows(desk, terminal, rows);
        print_results();
    }

    static void print_results() {
        std::printf("| application | mode | Caps Lock | group | text | arrived | clipboard (%s) back | PRIMARY back | ms |\n",
                    "text or image/png");
        for (const auto& line : results_) std::printf("%s\n", line.c_str());
        results_.clear();
    }

    static inline murel::test::PrivateXServer* server_ = nullptr;
    static inline Program* window_manager_ = nullptr;
    static inline fs::path folder_;
    static inline std::vector<std::string> results_;
    static inline std::string layout_;  // what setting the layout said
    static inline Display* keep_server_ = nullptr;
};

}  // namespace

TEST_F(InsertIntoApplications, TextLandsAsRecognisedAndTheUsersSelectionsComeBack) {
    Desk desk;
    ASSERT_NE(desk.display(), nullptr);
    ASSERT_NE(layout_.find("us,ru"), std::string::npos) << layout_;
    ASSERT_TRUE(eventually([&] { return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }));
    StretchedFetchLimit fetch_limit;
    {
        Terminal xterm(desk, folder_, "xterm", "XTerm", {"xterm", "-u8", "-e"});
        run_rows(desk, xterm, rows_for(true));
    }
    {
        Terminal lxterminal(desk, folder_, "LXTerminal", "Lxterminal", {"lxterminal", "--no-remote", "-e"});
        run_rows(desk, lxterminal, rows_for(false));
    }
    {
        TextView view(desk, folder_);
        run_rows(desk, view, rows_for(true));
        nobody_takes_it(desk, "no clipboard manager");
        // A clipboard manager that keeps each new clipboard text. It runs once it has read a text
        // that xclip serves to one reader only.
        Program manager({"parcellite", "--no-icon"});
        ASSERT_TRUE(manager.started());
        Program once({"sh", "-c", "printf 'read once' | xclip -quiet -loops 1 -selection clipboard -in"});
        ASSERT_TRUE(once.ended_within(60s)) << "parcellite never read the clipboard";
        const Text managed{"", "Managed: Ab, é Ж?", "Managed: Ab, é Ж?", "Managed: Ab, é Ж?", ""};
        run_rows(desk, view, {{InsertMethod::Paste, false, 0, managed, true, "parcellite running"},
                              {InsertMethod::Paste, true, 1, managed, false, "parcellite running"}});
        nobody_takes_it(desk, "parcellite running");
    }
    {
        Browser browser(desk, folder_);
        auto rows = rows_for(false);
        rows.push_back({InsertMethod::Type, true, 1, kLines, false, ""});
        rows.push_back({InsertMethod::Paste, true, 1, kLines, true, ""});
        run_rows(desk, browser, rows);
    }
    print_results();
}

// Terminals that guard a multi-line paste (xfce4-terminal's dialog, urxvt's prompt), read the key
// map each in their own way (kitty through xkbcommon, st and alacritty through Xlib), or read the
// clipboard through a connection of their own (alacritty): every row of every lock and group.
TEST_F(InsertIntoApplications, EveryTerminalGetsTheWholeTextWhateverTheLocksAndGroup) {
    Desk desk;
    ASSERT_NE(desk.display(), nullptr);
    ASSERT_NE(layout_.find("us,ru"), std::string::npos) << layout_;
    ASSERT_TRUE(eventually([&] { return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }));
    StretchedFetchLimit fetch_limit;
    struct Kind {
        std::string name, window_class;
        std::vector<std::string> command;  // the shell's command line follows
    } kinds[] = {
        {"xfce4-terminal", "Xfce4-terminal", {"xfce4-terminal", "--disable-server", "-x"}},
        {"rxvt-unicode", "URxvt", {"urxvt", "-e"}},
        {"kitty", "kitty", {"kitty"}},
        {"st", "st-256color", {"st", "-e"}},
        {"alacritty", "Alacritty", {"alacritty", "-e"}},
        {"qterminal", "qterminal", {"qterminal", "-e"}},
    };
    for (const auto& kind : kinds) {
        Terminal terminal(desk, folder_, kind.name, kind.window_class, kind.command);
        run_rows(desk, terminal, every_row());
    }
    print_results();
}

// A Qt program (QTerminal) answers a ping on the root window with a mask of its own
// (StructureNotify): typing that maps a spare key code and changes the layout group or releases
// Caps Lock, or that needs more spare codes than there are, ends as soon as the program has read
// the keys, with the user's group and locks back, instead of once a wait for an answer runs out
// (10 s). Each text has characters that no other row types, so spare codes are mapped for them.
TEST_F(InsertIntoApplications, AQtProgramIsTypedIntoWithoutWaitingForAnAnswerItGave) {
    Desk desk;
    ASSERT_NE(desk.display(), nullptr);
    ASSERT_NE(layout_.find("us,ru"), std::string::npos) << layout_;
    ASSERT_TRUE(eventually([&] { return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }));
    StretchedFetchLimit fetch_limit;
    const Text russian{"Russian with ‰", "Привет ‰ мир", "Привет ‰ мир", "Привет ‰ мир", "Привет ‰ мир"};
    const Text latin{"Latin with ‱ and Ж", "Qt ‱ ok, Ж.", "Qt ‱ ok, Ж.", "Qt ‱ ok, Ж.", "Qt ‱ ok, Ж."};
    // More different characters than the test server's 19 spare codes: codes are mapped again on
    // the way, each once the program has answered a ping.
    const std::string greek = "αβγδ εζηθ ικλμ νξοπ ρστυ φχψω ΑΒΓΔ ΕΖΗΘ";
    const Text many{"Greek, more than the spare codes", greek, greek, greek, greek};
    Terminal qterminal(desk, folder_, "qterminal", "qterminal", {"qterminal", "-e"});
    run_rows(desk, qterminal,
             {{InsertMethod::Type, false, 1, russian, false, "", 5s},
              {InsertMethod::Type, true, 0, latin, true, "", 5s},
              {InsertMethod::Type, true, 1, many, false, "", 5s}});
    print_results();
}

// A paste that another process of the target's program reads: a Windows program's (Notepad under
// Wine, whose clipboard explorer.exe reads), and an embedded one's (st inside tabbed, which is the
// active window). Each is taken, not reported as a paste nobody took, and the user's clipboard comes
// back once it has been read. Wine's Ctrl+V finds nothing to paste while explorer.exe has not yet
// seen the text replace a picture the user had copied: the rows with a picture (explorer.exe stopped
// for half a second as the insertion starts in two of them) need the paste key to wait for it, as
// it does for a program seen looking at each new clipboard by itself (explorer.exe is, from the
// first row on).
const Text kWineText{"one line", "Pasted into Wine: café, Ж ok.", "", "Pasted into Wine: café, Ж ok.", ""};

TEST_F(InsertIntoApplications, APasteThatAnotherProcessOfTheTargetReadsIsTaken) {
    Desk desk;
    ASSERT_NE(desk.display(), nullptr);
    ASSERT_NE(layout_.find("us,ru"), std::string::npos) << layout_;
    ASSERT_TRUE(eventually([&] { return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }));
    StretchedFetchLimit fetch_limit;
    {
        WineNotepad notepad(desk, folder_);
        ASSERT_NE(desk.process_of("explorer.exe"), 0) << "Wine's explorer.exe is not on the test's desktop";
        run_rows(desk, notepad,
                 {{InsertMethod::Paste, false, 0, kWineText, false, ""},
                  {InsertMethod::Paste, true, 0, kWineText, true, ""},
                  {InsertMethod::Paste, false, 1, kWineText, true, "explorer.exe stopped 0.5 s", 0ms, 500ms},
                  {InsertMethod::Paste, true, 0, kWineText, true, "explorer.exe stopped 0.5 s", 0ms, 500ms}});
    }
    {
        Terminal tabbed(desk, folder_, "st in tabbed", "tabbed", {"tabbed", "-c", "-r", "2", "st", "-w", "", "-e"});
        auto rows = rows_for(false);
        rows.push_back({InsertMethod::Paste, true, 1, kLines, true, ""});
        run_rows(desk, tabbed, rows);
    }
    print_results();
}

// Texts with more different characters than the test server has spare key codes (19), typed into
// alacritty between pastes, the terminal stopped for a second as each typing starts (a busy desk: a
// program that handles its keys late, or reads the key map late): every character is exact. A spare
// code takes another character only once the terminal has shown that it handled the code's last key
// (alacritty answers pings).
TEST_F(InsertIntoApplications, TextsWithMoreCharactersThanSpareCodesArriveExactInBusyTerminals) {
    type_many_characters_into("alacritty", "Alacritty", {"alacritty", "-e"});
}

// The same rows into st, which answers no pings: a character that needs a code mapped again in the
// middle of a typing is pasted, and the codes change only once st has fetched that paste (an Xlib
// program misses now and then a key map change that comes while it is looking keys up, and then
// reads a key with the character its code held before).
TEST_F(InsertIntoApplications, TextsWithMoreCharactersThanSpareCodesArriveExactInABusySt) {
    type_many_characters_into("st", "st-256color", {"st", "-e"});
}
