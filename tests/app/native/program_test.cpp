// The whole program on the test desktop (Xvfb, openbox, a compositor): first start, second start,
// --background, a dictation from the key to the text in another window, the pages driven through
// WebDriver, the restart after the overlay's page process ends, and screenshots of both windows as
// artefacts.

// GCC 12 warns of std::regex's own internals ("may be used uninitialized") once its automaton is
// inlined into this file; the warning is about the library, not this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "desktop.h"
#include "overlay_frames.h"
#include "private_sound_server.h"
#include "receiver.h"
#include "speech.h"
#include "tray_host.h"
#include "wedged_sound_server.h"
#include "test_paths.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace murel::test {
namespace {

namespace fs = std::filesystem;

// The whole suite on a desktop of its own: the tests watch which window has the focus.
const auto* const desktop_environment = ::testing::AddGlobalTestEnvironment(private_desktop_environment());

Json read_json(const fs::path& file) {
    std::ifstream in(file);
    return Json::parse(in, nullptr, false);
}

Json done_settings() {
    return {{"hotkey", "right-ctrl"}, {"activation", "tap-or-hold"}, {"languages", {"en"}}, {"setup_done", true}};
}

// The program's record of its own steps (MUREL_TEST_TIMELINE), which a restarted instance goes on
// writing. WebKit tells of a page process's end only once the process holds its page: a test that
// kills one waits for that page's load to have finished ("page overlay finished").
struct Timeline {
    fs::path file;
    explicit Timeline(const Home& home) : file(home.root() / "timeline.txt") {}
    std::string variable() const { return "MUREL_TEST_TIMELINE=" + file.string(); }
    int count(const std::string& step) const {
        std::ifstream in(file);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.ends_with(" " + step)) ++n;
        return n;
    }
    bool reached(const std::string& step, int times = 1) const {
        return eventually([&] { return count(step) >= times; }, 240s);
    }
};

struct Started {
    Home& home;
    Process process;
    Started(Home& home, std::vector<std::string> args = {}, std::vector<std::string> env = {})
        : home(home), process(with_program(std::move(args)), home.environment(with_catalogue(home, std::move(env))),
                              home.root() / "murel.out") {}
    static std::vector<std::string> with_catalogue(const Home& home, std::vector<std::string> env) {
        env.push_back("MUREL_TEST_MODELS=" + home.catalogue());
        return env;
    }
    static std::vector<std::string> with_program(std::vector<std::string> args) {
        args.insert(args.begin(), program().string());
        return args;
    }
    // The set-up step's last act is the show-settings listener: once its socket exists, every
    // window the start makes exists.
    bool set_up() {
        return eventually([&] { return fs::exists(home.socket()); });
    }
};

// The page processes (WebKitWebProcess) among the children of `pid`.
std::vector<int> page_processes(int pid) {
    std::vector<int> pids;
    for (auto& [child, exe] : children(pid))
        if (exe == "WebKitWebProcess") pids.push_back(child);
    return pids;
}

// Ends the page processes of `pid`; how many were ended.
int kill_page_processes(int pid) {
    int killed = 0;
    for (int page : page_processes(pid)) killed += kill(page, SIGKILL) == 0;
    return killed;
}

// Waits until the window titled `title` of the process `pid` is viewable; `window` holds what was seen last.
bool shown(std::optional<Window>& window, const std::string& title, int pid) {
    return eventually([&] { return (window = find_window(title, pid)) && window->viewable; });
}

// Waits until the program in `home` is ready for dictation with its keyboard hook installed.
bool ready_to_dictate(const Home& home) {
    return eventually(
        [&] {
            auto log = home.log();
            return log.find("ready for dictation") != std::string::npos &&
                   log.find("keyboard hook installed") != std::string::npos;
        },
        240s);
}

// The whole of a file under /proc, or "" once its process has gone (reading it then fails, which
// a stream read through its buffer would throw).
std::string proc_file(const fs::path& file) {
    std::string text;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    close(fd);
    return n < 0 ? std::string() : text;
}

// The variables Murel sets in its own environment for itself and the libraries it loads.
const std::vector<std::string> kMurelsOwnVariables = {"OMP_WAIT_POLICY", "KMP_BLOCKTIME", "WEBKIT_DISABLE_DMABUF_RENDERER",
                                                      "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"};

// The "NAME=value" entries of a NUL- or line-separated environment text.
std::map<std::string, std::string> environment_entries(const std::string& text) {
    std::map<std::string, std::string> entries;
    std::string entry;
    std::istringstream in(text);
    while (std::getline(in, entry, text.find('\0') != std::string::npos ? '\0' : '\n'))
        if (const auto equals = entry.find('='); equals != std::string::npos && equals > 0)
            entries.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    return entries;
}

// The parent of the process in the /proc folder `process`, or 0 once it has gone.
int parent_of(const fs::path& process) {
    const std::string stat = proc_file(process / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    fields >> state >> parent;
    return parent;
}

// The process of an instance the program in `home` restarted, or 0: its command line is the
// program with `args` first (only those with `whole`), and it is not `other_than`. A process that
// an instance forks to start another program (a page process) shows the instance's command line
// and environment until it executes that program: one whose parent shows the same command line is
// such a copy, not an instance (a restarted instance is found once the one that started it with the
// same switches has ended).
int restarted_instance(const Home& home, const std::vector<std::string>& args = {"--restarted"}, bool whole = false,
                       int other_than = 0) {
    std::string expected = program().string();
    for (const auto& arg : args) expected += '\0' + arg;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string cmdline = proc_file(entry.path() / "cmdline");
        if (whole ? cmdline != expected + '\0' : cmdline.rfind(expected, 0) != 0) continue;
        const std::string environ = proc_file(entry.path() / "environ");
        if (environ.find("XDG_RUNTIME_DIR=" + home.runtime().string()) == std::string::npos ||
            std::stoi(entry.path().filename()) == other_than)
            continue;
        const int parent = parent_of(entry.path());
        if (parent > 0 && proc_file("/proc/" + std::to_string(parent) + "/cmdline") == cmdline) continue;
        // Still the same command line after its parent was read: it had not become another program.
        if (proc_file(entry.path() / "cmdline") == cmdline) return std::stoi(entry.path().filename());
    }
    return 0;
}

// A restarted instance is the test's to end: killed when this is dropped. It is not the test's
// child, so by then its process id may name another process: the instance is held by a pidfd taken
// as it is found, while it still runs as this program, and the signal goes through that.
class Reap {
public:
    explicit Reap(int pid) {
        if (pid <= 0 || (fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) < 0) return;
        // Opened after the process was found: still this program (the id was not taken over meanwhile).
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != fs::weakly_canonical(program(), ec)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Reap() {
        if (fd_ < 0) return;
        // Waits for the end, so the next test finds none of its windows.
        if (syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0) {
            pollfd ended{fd_, POLLIN, 0};
            poll(&ended, 1, 60'000);
        }
        close(fd_);
    }
    Reap(const Reap&) = delete;
    Reap& operator=(const Reap&) = delete;

private:
    int fd_ = -1;
};

// The program as a user who has finished the setup dictates with it: the test's own microphone
// chosen, the models from a loopback server, the dictation key watched in test mode, started in
// the background by `start`.
struct Dictating {
    Home home;
    ModelServer models;
    TestMicrophone microphone;
    std::vector<std::string> env;  // the start's environment
    std::optional<Process> run;

    Dictating() {
        Json settings = done_settings();
        settings["microphone"] = microphone.description();
        home.write_settings(settings);
    }
    // True once the program is ready for dictation with its keyboard hook installed.
    bool start(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"MUREL_TEST_KEYS=1", "MUREL_TEST_MODELS=" + models.catalogue(home)});
        env = home.environment(extra);
        run.emplace(std::vector<std::string>{program().string(), "--background"}, env, home.root() / "murel.out");
        return ready_to_dictate(home);
    }
    // Holds the dictation key while `speech` plays into the microphone; false when it did not play.
    bool dictate(const std::vector<float>& speech) const {
        press_key("Control_R", true);
        const bool played = microphone.play(speech);
        press_key("Control_R", false);
        return played;
    }
};

// Puts `text` on the desktop's clipboard, as the user's own; false when the copy could not start.
bool copy_to_clipboard(const char* text) {
    FILE* copy = popen("xclip -selection clipboard -in >/dev/null 2>&1", "w");
    if (!copy) return false;
    std::fputs(text, copy);
    pclose(copy);
    return true;
}

TEST(Program, WithoutADisplayItSaysWhyAndFails) {
    Home home;
    std::vector<std::string> env;
    for (auto& entry : home.environment({"MUREL_TEST_MODELS=" + home.catalogue()}))
        if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=")) env.push_back(entry);
    Process run({program().string()}, env, home.root() / "murel.out");
    EXPECT_EQ(run.wait(60s), 1);
    std::ifstream out(home.root() / "murel.out");
    std::string text((std::istreambuf_iterator<char>(out)), {});
    EXPECT_NE(text.find("Murel could not start: "), std::string::npos) << text;
    EXPECT_NE(home.log().find("ERROR murel: Murel could not start: "), std::string::npos) << home.log();
}

// The test switches count only with test mode's gate: without it the start names the switches it
// ignores and writes no timeline; with it the start names each switch with its value. (A start
// without a display ends right after these first steps.)
TEST(Program, TestSwitchesCountOnlyWithTheGateAndTheStartNamesThem) {
    for (const bool gate : {false, true}) {
        SCOPED_TRACE(gate ? "MUREL_TEST_MODE=1" : "no gate");
        Home home;
        const fs::path timeline = home.root() / "timeline";
        std::vector<std::string> env;
        for (auto& entry : home.environment({gate ? "MUREL_TEST_MODE=1" : "MUREL_TEST_MODE=",
                                             "MUREL_TEST_TIMELINE=" + timeline.string()}))
            if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=") &&
                !(!gate && entry.starts_with("MUREL_TEST_MODE=")))
                env.push_back(entry);
        Process run({program().string()}, env, home.root() / "murel.out");
        EXPECT_EQ(run.wait(60s), 1);
        const std::string log = home.log();
        if (gate) {
            EXPECT_NE(log.find("WARN murel: test mode is on (MUREL_TEST_MODE=1): MUREL_TEST_ENGINE_THREADS=1, "
                               "MUREL_TEST_SOUND_LIMIT=120, MUREL_TEST_TIMELINE=" + timeline.string() + "\n"),
                      std::string::npos)
                << log;
            EXPECT_TRUE(fs::exists(timeline));
        } else {
            EXPECT_NE(log.find("WARN murel: test switches are ignored without MUREL_TEST_MODE=1: "
                               "MUREL_TEST_ENGINE_THREADS, MUREL_TEST_SOUND_LIMIT, MUREL_TEST_TIMELINE\n"),
                      std::string::npos)
                << log;
            EXPECT_FALSE(fs::exists(timeline));
        }
    }
}

// A settings folder the program may not look into: the start ends with a clear error, instead of
// aborting without a word or running on defaults it could never save.
TEST(Program, AnUnreadableDataFolderEndsTheStartWithAClearError) {
    Home home;
    const fs::path folder = home.settings_file().parent_path();
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::none);
    std::vector<std::string> argv{program().string()};
    // Root may look into any folder: the program runs without that power, as a user's would.
    if (::geteuid() == 0)
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                                   "--bounding-set=-dac_override,-dac_read_search"});
    Process run(argv, home.environment({"MUREL_TEST_MODELS=" + home.catalogue()}), home.root() / "murel.out");
    const auto code = run.wait(60s);
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(code, 1);
    std::ifstream out(home.root() / "murel.out");
    std::string text((std::istreambuf_iterator<char>(out)), {});
    const std::string line = "Murel could not start: the settings folder " + folder.string() +
                             " cannot be read: Permission denied";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(home.log().find("ERROR murel: " + line), std::string::npos) << home.log();
    EXPECT_FALSE(fs::exists(home.settings_file()));
}

TEST(Program, FirstStartShowsTheSetupAtItsSizeAndWritesTheDefaults) {
    Home home;
    Started run(home);
    std::optional<Window> window;
    ASSERT_TRUE(shown(window, "Murel", run.process.pid())) << home.log();
    EXPECT_EQ(window->width, 620);
    EXPECT_EQ(window->height, 720);
    Json settings = read_json(home.settings_file());
    ASSERT_TRUE(settings.is_object()) << "settings.json was not written";
    EXPECT_EQ(settings["setup_done"], false);
    EXPECT_EQ(settings["hotkey"], "right-ctrl");
    EXPECT_NE(home.log().find("Murel 1.0.0 starting"), std::string::npos);
    EXPECT_TRUE(run.process.running());
}

// What waits for the settings page's first paint at start (the tray, the overlay's page) still
// comes, with that window and without it; the program's own steps say so.
TEST(Program, TheTrayAndTheOverlaysPageComeWithOrWithoutTheSettingsWindow) {
    struct Case {
        const char* name;
        bool window;
    } cases[] = {{"first start, settings window", true}, {"--background after the setup", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        if (!c.window) home.write_settings(done_settings());
        const fs::path timeline = home.root() / "timeline";
        Started run(home, c.window ? std::vector<std::string>{} : std::vector<std::string>{"--background"},
                    {"MUREL_TEST_TIMELINE=" + timeline.string()});
        auto has = [&](const std::string& step) {
            std::ifstream in(timeline);
            std::string line;
            while (std::getline(in, line))
                if (line.ends_with(" " + step)) return true;
            return false;
        };
        ASSERT_TRUE(eventually([&] { return has("tray built") && has("page overlay finished"); }, 180s)) << home.log();
        // On a busy machine the page can paint after the tray's and the overlay's own limit for it.
        if (c.window)
            EXPECT_TRUE(eventually([&] { return has("page settings painted"); }, 180s)) << home.log();
        else
            EXPECT_FALSE(has("page settings painted"));
        EXPECT_EQ(home.log().find("tray icon:"), std::string::npos) << home.log();
        // No tray on this desktop: the program knows (a failed insertion then points to its settings
        // window instead of the tray's menu).
        EXPECT_TRUE(eventually([&] { return home.log().find("no tray shows the icon") != std::string::npos; }))
            << home.log();
        EXPECT_EQ(home.log().find("a tray shows the icon"), std::string::npos) << home.log();
        EXPECT_TRUE(run.process.running());
    }
}

TEST(Program, SecondStartBringsTheSettingsWindowForwardAndExits) {
    Home home;
    home.write_settings(done_settings());
    Started first(home);
    ASSERT_TRUE(first.set_up()) << home.log();
    std::optional<Window> settings;
    ASSERT_TRUE(shown(settings, "Murel", first.process.pid()));
    EXPECT_EQ(settings->width, 980);
    EXPECT_EQ(settings->height, 700);

    FocusWindow other;
    ASSERT_EQ(active_window(), other.id());
    Started second(home);
    EXPECT_EQ(second.process.wait(30s), 0);
    EXPECT_TRUE(eventually([&] { return active_window() == settings->id; }, 20s));
    EXPECT_NE(home.log().find("another Murel is running; exiting"), std::string::npos);
    EXPECT_TRUE(first.process.running());

    // Started with --background, a second instance changes nothing.
    other.activate();
    Started quiet(home, {"--background"});
    EXPECT_EQ(quiet.process.wait(30s), 0);
    EXPECT_EQ(active_window(), other.id());
}

TEST(Program, BackgroundStartAfterTheSetupShowsNothing) {
    Home home;
    home.write_settings(done_settings());
    Started run(home, {"--background"});
    ASSERT_TRUE(run.set_up()) << home.log();
    auto overlay = find_window("Murel overlay", run.process.pid());
    ASSERT_TRUE(overlay) << "the overlay window is made at start";
    EXPECT_FALSE(overlay->viewable);
    auto settings = find_window("Murel", run.process.pid());
    EXPECT_FALSE(settings && settings->viewable);
}

TEST(Program, OverlayPageProcessEndingRestartsOnceThenNotRightAfter) {
    Home home;
    home.write_settings(done_settings());
    Timeline timeline(home);
    // The second failure comes once the restarted instance's page has loaded, which a busy machine
    // may take more than the minute after a restart for: the guard is an hour here.
    Started run(home, {"--background"}, {timeline.variable(), "MUREL_TEST_RESTART_GUARD=3600"});
    ASSERT_TRUE(run.set_up()) << home.log();
    ASSERT_TRUE(timeline.reached("page overlay finished")) << home.log();
    const auto started = environment_entries(proc_file("/proc/" + std::to_string(run.process.pid()) + "/environ"));
    kill_page_processes(run.process.pid());
    const std::string ended = "the panel's page process ended: Murel restarts once nothing is being dictated";
    ASSERT_TRUE(eventually([&] { return home.log().find(ended) != std::string::npos; })) << home.log();
    EXPECT_EQ(run.process.wait(60s), 0) << home.log();
    std::string log = home.log();
    EXPECT_EQ(log.find(ended), log.rfind(ended)) << "one restart for one failure";
    EXPECT_NE(log.find("restarting Murel"), std::string::npos);

    // The new instance: started with --restarted --background, it owns the lock and listens.
    int restarted = 0;
    ASSERT_TRUE(eventually([&] { return (restarted = restarted_instance(home, {"--restarted", "--background"})) != 0; }));
    Reap reap{restarted};
    // It starts as the first did: with the variables the first set for itself as it was started.
    const auto environment = environment_entries(proc_file("/proc/" + std::to_string(restarted) + "/environ"));
    for (const auto& name : kMurelsOwnVariables) {
        SCOPED_TRACE(name);
        EXPECT_EQ(environment.contains(name) ? environment.at(name) : "(none)",
                  started.contains(name) ? started.at(name) : "(none)");
    }
    ASSERT_TRUE(eventually(
        [&] { return find_window("Murel overlay", restarted).has_value() && !page_processes(restarted).empty(); }));
    ASSERT_TRUE(eventually([&] {
        auto text = home.log();
        return text.find("Murel 1.0.0 starting") != text.rfind("Murel 1.0.0 starting");
    }));
    // A second failure right after that start restarts only once the guard (an hour here) has passed.
    ASSERT_TRUE(timeline.reached("page overlay finished", 2)) << home.log();
    kill_page_processes(restarted);
    ASSERT_TRUE(eventually([&] {
        return home.log().find("the panel's page process ended again right after a restart; Murel restarts in ") !=
               std::string::npos;
    })) << home.log();
    EXPECT_EQ(kill(restarted, 0), 0) << "the restarted instance keeps running";
    log = home.log();
    EXPECT_EQ(log.find("restarting Murel"), log.rfind("restarting Murel")) << "no second restart within the guard";
}

// The process's start, in clock ticks since the machine's start (field 22 of /proc/<pid>/stat).
long long started_at(int pid) {
    const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) return std::stoll(field);
    return -1;
}

// The overlay's page process failing again right after a restart (a page that keeps failing):
// Murel does not restart in a loop, nor does it stay without its overlay, started in the
// background: once the guard has passed it restarts, and the overlay comes back.
TEST(Program, AFailureRightAfterARestartRestartsOnceTheGuardHasPassed) {
    Home home;
    home.write_settings(done_settings());
    Timeline timeline(home);
    // Long enough for the restarted instance's page to load on a busy machine (it does under
    // AddressSanitizer on two processors shared with two busy programs), short enough to wait for.
    constexpr auto guard = 45s;
    Started run(home, {"--background"}, {timeline.variable(), "MUREL_TEST_RESTART_GUARD=45"});
    ASSERT_TRUE(run.set_up()) << home.log();
    ASSERT_TRUE(timeline.reached("page overlay finished")) << home.log();
    kill_page_processes(run.process.pid());
    EXPECT_EQ(run.process.wait(60s), 0) << home.log();

    int second = 0;
    ASSERT_TRUE(eventually([&] { return (second = restarted_instance(home, {"--restarted", "--background"})) != 0; }));
    Reap reap_second{second};
    ASSERT_TRUE(timeline.reached("page overlay finished", 2)) << home.log();
    ASSERT_GT(kill_page_processes(second), 0);
    const std::string deferred = "the panel's page process ended again right after a restart; Murel restarts in ";
    const std::string plain = "the panel's page process ended: Murel restarts once nothing is being dictated";
    ASSERT_TRUE(eventually([&] {
        const auto log = home.log();
        return log.find(deferred) != std::string::npos || log.find(plain) != log.rfind(plain);
    })) << home.log();
    if (home.log().find(deferred) == std::string::npos)
        GTEST_SKIP() << "the restarted instance's page took longer than the guard to load";
    EXPECT_EQ(kill(second, 0), 0) << "the restarted instance runs on until the guard has passed";

    // The third instance, started with the same switches once the guard has passed.
    int third = 0;
    ASSERT_TRUE(eventually(
        [&] { return (third = restarted_instance(home, {"--restarted", "--background"}, false, second)) != 0; },
        guard + 120s))
        << home.log();
    Reap reap_third{third};
    const long long ticks = sysconf(_SC_CLK_TCK);
    EXPECT_GE(started_at(third) - started_at(second), guard.count() * ticks) << "restarted within the guard";
    ASSERT_TRUE(eventually(
        [&] { return find_window("Murel overlay", third).has_value() && !page_processes(third).empty(); }))
        << home.log();
    EXPECT_TRUE(timeline.reached("page overlay finished", 3)) << home.log();
}

// Page processes that end as they start, before WebKit has their process id (WebKit then ends the
// program from GLib's log writer): the library that ends them preloaded into the program, from a
// folder of the home that the page processes' sandbox is given. `live()` lets page processes live
// again.
struct DyingPages {
    fs::path folder;
    fs::path library;
    explicit DyingPages(const Home& home) : folder(home.root() / "pages"), library(folder / "libend-page.so") {
        fs::create_directories(folder);
        fs::copy_file(end_page_library(), library);
    }
    // `env` (a whole environment) with the page processes dying.
    std::vector<std::string> environment(std::vector<std::string> env) const {
        env.push_back("MUREL_TEST_WEB_EXTENSIONS=" + folder.string());
        env.push_back("LD_PRELOAD=" + library.string());
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's runtime comes first in the program anyway: it need not be told so.
        for (auto& entry : env)
            if (entry.starts_with("ASAN_OPTIONS=")) entry += ":verify_asan_link_order=0";
#endif
        return env;
    }
    void live() const {
        std::error_code ec;
        fs::remove(library, ec);
    }
};

// The program's standard error stream (every instance's: a restarted one inherits it).
std::string program_output(const Home& home) {
    std::ifstream in(home.root() / "murel.out");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// How many criticals the process `pid` has logged through GLib (MUREL_TEST_CRITICALS).
int criticals(const Home& home, int pid) {
    const std::string output = program_output(home);
    const std::string mark = "(murel:" + std::to_string(pid) + "): Murel-CRITICAL";
    int n = 0;
    for (auto at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1)) ++n;
    return n;
}

// The arguments of the process `pid` after the program's path.
std::vector<std::string> arguments_of(int pid) {
    const std::string cmdline = proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::string arg;
    std::istringstream in(cmdline);
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    if (!args.empty()) args.erase(args.begin());
    return args;
}

// The hold (in milliseconds) the process `pid` was started with, or -1.
long long hold_of(int pid) {
    for (const auto& arg : arguments_of(pid))
        if (arg.starts_with("--hold=")) return std::stoll(arg.substr(7));
    return -1;
}

// Whether the process `pid` has ended (gone, or a zombie not yet reaped).
bool ended(int pid) {
    const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// The tray item registered after the first `seen` ones, with its menu of five entries; none in time.
std::optional<std::pair<TrayHost::Item, std::vector<TrayHost::Entry>>> newer_tray_item(TrayHost& host, std::size_t seen) {
    std::optional<std::pair<TrayHost::Item, std::vector<TrayHost::Entry>>> found;
    eventually(
        [&] {
            const auto items = host.items();
            if (items.size() <= seen) return false;
            auto menu = host.menu(items.back());
            if (menu && menu->size() == 5) found.emplace(items.back(), *menu);
            return found.has_value();
        },
        120s);
    return found;
}

// A page process that dies as it starts at the first load of a start right after a restart: the
// overlay's (a start in the background), or the setup's (a first start, whose set-up step loads the
// settings page). Murel restarts at once, and the new instance holds its pages and dictations for
// what is left of the guard, with its own loop running: criticals logged on its main thread (GTK and
// GIO log theirs at times; a test switch logs one every second) end nothing, a second failure in
// that time (the settings window asked for) restarts it the same way with what is then left, and
// `murel --quit` or the tray's Quit ends it. Nothing aborts.
TEST(Program, APageThatDiesAsItStartsRestartsAtOnceAndTheNewInstanceHoldsItsPages) {
    struct Case {
        const char* name;
        bool setup_done;
        std::vector<std::string> args;
        bool tray;  // asks for the settings window and quits through the tray, else by later starts
    } cases[] = {
        {"the overlay's first load", true, {"--restarted", "--background"}, false},
        {"the setup's first load", false, {"--restarted"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        if (c.setup_done) home.write_settings(done_settings());
        DyingPages pages(home);
        std::optional<TrayHost> tray;
        if (c.tray) {
            tray.emplace(home);
            ASSERT_TRUE(tray->ready()) << "the private session bus or its watcher did not start";
        }
        std::vector<std::string> env;
        for (auto& entry : pages.environment(home.environment(
                 Started::with_catalogue(home, {"MUREL_TEST_RESTART_GUARD=3600", "MUREL_TEST_CRITICALS=1"}))))
            if (!tray || !entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.push_back(entry);
        if (tray) env.push_back(tray->bus_variable());
        Process first(Started::with_program(c.args), env, home.root() / "murel.out");
        EXPECT_EQ(first.wait(120s), 0) << home.log() << program_output(home);
        const std::string at_once = "a page process ended while it started, again right after a restart: Murel restarts "
                                    "now and holds its overlay and dictations for ";
        EXPECT_NE(home.log().find(at_once), std::string::npos) << home.log();

        // The new instance: held for what was left of the guard, its loop running.
        int held = 0;
        ASSERT_TRUE(eventually([&] { return (held = restarted_instance(home)) != 0; })) << home.log();
        Reap reap_held{held};
        const long long hold = hold_of(held);
        EXPECT_GT(hold, 3'000'000);
        EXPECT_LE(hold, 3'600'000);
        ASSERT_TRUE(eventually([&] { return criticals(home, held) >= 2; }, 120s)) << home.log() << program_output(home);
        EXPECT_FALSE(ended(held)) << home.log() << program_output(home);

        // The settings window asked for: its page dies as it starts too; restarted at once again,
        // held for what is left, shown once the hold has passed.
        std::size_t items = 0;
        if (tray) {
            auto item = newer_tray_item(*tray, 0);
            ASSERT_TRUE(item) << home.log();
            items = tray->items().size();
            ASSERT_TRUE(tray->click(item->first, item->second[3].id));
        } else {
            Started second(home);
            EXPECT_EQ(second.process.wait(60s), 0);
        }
        int again = 0;
        ASSERT_TRUE(eventually([&] { return (again = restarted_instance(home, {"--restarted"}, false, held)) != 0; }))
            << home.log();
        Reap reap_again{again};
        EXPECT_TRUE(eventually([&] { return ended(held); })) << home.log();
        const long long left = hold_of(again);
        EXPECT_GT(left, 0);
        EXPECT_LT(left, hold);
        EXPECT_EQ(arguments_of(again), (std::vector<std::string>{"--restarted", "--hold=" + std::to_string(left)}));
        ASSERT_TRUE(eventually([&] { return criticals(home, again) >= 2; }, 120s)) << home.log() << program_output(home);

        // Quit while it holds.
        if (tray) {
            auto item = newer_tray_item(*tray, items);
            ASSERT_TRUE(item) << home.log();
            tray->click(item->first, item->second[4].id);
        } else {
            Process quit({program().string(), "--quit"}, env, home.root() / "quit.out");
            EXPECT_EQ(quit.wait(60s), 0);
        }
        EXPECT_TRUE(eventually([&] { return ended(again); }, 120s)) << home.log();
        const std::string log = home.log();
        const std::string output = program_output(home);
        EXPECT_EQ(output.find("recursed"), std::string::npos) << output;
        EXPECT_EQ(log.find("ERROR"), log.find("ERROR murel: model:")) << log;
        int restarts = 0;
        for (auto at = log.find("restarting Murel"); at != std::string::npos; at = log.find("restarting Murel", at + 1))
            ++restarts;
        EXPECT_EQ(restarts, 2) << log;
    }
}

// The same failure with a short guard, and page processes that live again meanwhile: once the hold
// has passed, the held instance loads its overlay's page and dictations are back; nothing restarts.
TEST(Program, OnceTheHoldHasPassedTheOverlayComesBack) {
    Home home;
    home.write_settings(done_settings());
    Timeline timeline(home);
    DyingPages pages(home);
    const auto env = pages.environment(home.environment(
        Started::with_catalogue(home, {timeline.variable(), "MUREL_TEST_RESTART_GUARD=30"})));
    Process first({program().string(), "--restarted", "--background"}, env, home.root() / "murel.out");
    EXPECT_EQ(first.wait(120s), 0) << home.log() << program_output(home);
    int held = 0;
    ASSERT_TRUE(eventually([&] { return (held = restarted_instance(home, {"--restarted", "--background"})) != 0; }))
        << home.log();
    Reap reap{held};
    pages.live();
    EXPECT_GT(hold_of(held), 0);
    ASSERT_TRUE(timeline.reached("page overlay finished")) << home.log();
    if (ended(held)) GTEST_SKIP() << "the hold passed before the page processes could live again";
    EXPECT_TRUE(eventually(
        [&] { return find_window("Murel overlay", held).has_value() && !page_processes(held).empty(); }))
        << home.log();
    const std::string log = home.log();
    EXPECT_NE(log.find("the hold after the restart has passed: the overlay and dictations are back"), std::string::npos)
        << log;
    EXPECT_EQ(restarted_instance(home, {"--restarted"}, false, held), 0) << "no further restart\n" << log;
}

// Offline at the first start the download fails and the status says the next start retries. On a
// desktop without a tray there is no other way to quit: starting Murel again, once the network is
// back, is that next start, and the running instance loads the model. `murel --quit` (the desktop
// entry's "Quit Murel") then ends it with code 0; with nothing running it starts nothing.
TEST(Program, AFailedDownloadIsRetriedByAStartAndQuitEndsIt) {
    Home home;
    ModelServer models;
    models.set_offline(true);
    TrayHost host(home);
    ASSERT_TRUE(host.ready()) << "the private session bus or its watcher did not start";
    home.write_settings(done_settings());
    std::vector<std::string> env;
    for (auto& entry : home.environment({"MUREL_TEST_MODELS=" + models.catalogue(home)}))
        if (!entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.push_back(entry);
    env.push_back(host.bus_variable());
    Process first({program().string(), "--background"}, env, home.root() / "murel.out");
    ASSERT_TRUE(eventually([&] { return fs::exists(home.socket()); })) << home.log();
    ASSERT_TRUE(eventually([&] { return home.log().find("ERROR murel: model: ") != std::string::npos; })) << home.log();
    EXPECT_EQ(home.log().find("ready for dictation"), std::string::npos);

    // The error names the address and the server's answer: the tooltip (the item's title) carries
    // it whole, the menu's first line only its start, cut after a word (the menu was 1100 px wide).
    ASSERT_TRUE(eventually([&] { return !host.items().empty(); }, 120s)) << home.log();
    const TrayHost::Item item = host.items().front();
    std::optional<std::string> title;
    ASSERT_TRUE(eventually([&] {
        title = host.text_property(item, "Title");
        return title && title->find("status code 503") != std::string::npos;
    })) << (title ? *title : "no title");
    EXPECT_TRUE(title->starts_with("Murel\nthe model could not be downloaded: http://")) << *title;
    const auto menu = host.menu(item);
    ASSERT_TRUE(menu && !menu->empty());
    const std::string line = menu->front().label;
    std::size_t characters = 0;
    for (unsigned char c : line) characters += (c & 0xC0) != 0x80;
    EXPECT_LE(characters, 64u) << line;
    EXPECT_TRUE(line.ends_with("\u2026")) << line;
    EXPECT_EQ(line.find("http"), std::string::npos) << line;
    EXPECT_TRUE(title->substr(6).starts_with(line.substr(0, line.size() - 3))) << line;

    models.set_offline(false);
    Process again({program().string()}, env, home.root() / "again.out");
    EXPECT_EQ(again.wait(30s), 0);
    EXPECT_TRUE(eventually([&] { return home.log().find("ready for dictation") != std::string::npos; }, 120s))
        << home.log();
    EXPECT_TRUE(first.running());

    Process quit({program().string(), "--quit"}, env, home.root() / "quit.out");
    EXPECT_EQ(quit.wait(30s), 0);
    EXPECT_EQ(first.wait(30s), 0) << home.log();
    EXPECT_NE(home.log().find("asked to quit by a later start (--quit)"), std::string::npos);

    Process nothing({program().string(), "--quit"}, env, home.root() / "nothing.out");
    EXPECT_EQ(nothing.wait(30s), 0);
    EXPECT_NE(home.log().find("Murel is not running; nothing to quit"), std::string::npos);
    std::ifstream said(home.root() / "nothing.out");
    const std::string output((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
    EXPECT_NE(output.find("Murel is not running; nothing to quit"), std::string::npos) << output;
}

// A `murel --quit` whose request cannot be delivered (an instance holds the lock but does not
// listen: here the test itself) ends with code 1 and says why; a plain second start still gives
// way with code 0.
TEST(Program, AQuitThatCannotBeDeliveredFailsAndSaysWhy) {
    Home home;
    const fs::path folder = home.runtime() / "murel";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const int lock = open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    const auto env = home.environment({"MUREL_TEST_MODELS=" + home.catalogue()});

    Process quit({program().string(), "--quit"}, env, home.root() / "quit.out");
    EXPECT_EQ(quit.wait(60s), 1) << home.log();
    const std::string why = "the running Murel could not be asked to quit: it does not listen at " +
                            (folder / "show-settings.sock").string();
    EXPECT_NE(home.log().find("ERROR murel: " + why + "\n"), std::string::npos) << home.log();
    std::ifstream out(home.root() / "quit.out");
    const std::string printed((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_NE(printed.find(why), std::string::npos) << printed;

    Process again({program().string()}, env, home.root() / "again.out");
    EXPECT_EQ(again.wait(60s), 0) << home.log();
    EXPECT_NE(home.log().find("INFO murel: another Murel is running; exiting"), std::string::npos) << home.log();
    close(lock);
}

// The settings window's page process ending (a crash, the out-of-memory killer) is logged and the
// page comes back in the same window; the program does not restart for it.
TEST(Program, TheSettingsPageComesBackAfterItsProcessEnds) {
    Home home;
    home.write_settings(done_settings());
    Timeline timeline(home);
    Started run(home, {"--background"}, {timeline.variable()});
    ASSERT_TRUE(run.set_up()) << home.log();
    auto web = [&] {
        auto pids = page_processes(run.process.pid());
        return std::set<int>(pids.begin(), pids.end());
    };
    ASSERT_TRUE(eventually([&] { return !web().empty(); }));
    const std::set<int> overlay = web();
    // A second start opens the settings window, whose page gets a process of its own.
    Started second(home);
    EXPECT_EQ(second.process.wait(30s), 0);
    std::optional<Window> settings;
    ASSERT_TRUE(shown(settings, "Murel", run.process.pid()));
    ASSERT_TRUE(eventually([&] { return painted(settings->id); })) << home.log();
    std::set<int> page;
    ASSERT_TRUE(eventually([&] {
        page.clear();
        for (int pid : web())
            if (!overlay.contains(pid)) page.insert(pid);
        return !page.empty();
    }));
    ASSERT_TRUE(timeline.reached("page settings finished")) << home.log();
    for (int pid : page) kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] {
        return home.log().find("the settings window's page process ended; loading its page again") != std::string::npos;
    })) << home.log();
    auto again = find_window("Murel", run.process.pid());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, settings->id) << "the same window";
    EXPECT_EQ(again->width, settings->width);
    EXPECT_EQ(again->height, settings->height);
    EXPECT_TRUE(eventually([&] { return painted(again->id); })) << home.log();
    EXPECT_TRUE(run.process.running());
    EXPECT_EQ(home.log().find("restarting Murel"), std::string::npos);
}

// An automatic restart with the settings window open shows the new instance's window again, but
// leaves the focus in the window the user was typing in.
TEST(Program, AnAutomaticRestartLeavesTheFocusWhereItWas) {
    Home home;
    home.write_settings(done_settings());
    Timeline timeline(home);
    Started run(home, {}, {timeline.variable()});
    ASSERT_TRUE(run.set_up()) << home.log();
    std::optional<Window> window;
    ASSERT_TRUE(shown(window, "Murel", run.process.pid()));
    std::vector<int> pages;
    ASSERT_TRUE(eventually([&] { return (pages = page_processes(run.process.pid())).size() >= 2; }));
    FocusWindow other;
    ASSERT_EQ(active_window(), other.id());
    ASSERT_TRUE(timeline.reached("page overlay finished")) << home.log();
    ASSERT_TRUE(timeline.reached("page settings finished")) << home.log();
    for (int pid : pages) kill(pid, SIGKILL);
    EXPECT_EQ(run.process.wait(60s), 0) << home.log();
    // The new instance, started without --background: its window is back, the focus is not.
    int restarted = 0;
    ASSERT_TRUE(eventually([&] { return (restarted = restarted_instance(home, {"--restarted"}, true)) != 0; }))
        << home.log();
    Reap reap{restarted};
    std::optional<Window> settings;
    ASSERT_TRUE(shown(settings, "Murel", restarted)) << home.log();
    std::this_thread::sleep_for(2s);  // a window manager that was going to focus it has done so by now
    EXPECT_EQ(active_window(), other.id());
}

// The settings page in the real webview, driven as a user drives it: a click on another dictation
// key is saved to settings.json, and the "state" event that follows redraws the page.
TEST(Program, APageChangeIsSavedAndTheStateComesBack) {
    Home home;
    home.write_settings(done_settings());
    WebDriver driver(home, {"MUREL_TEST_MODELS=" + home.catalogue()});
    ASSERT_TRUE(driver.started()) << driver.error() << home.log();
    std::optional<std::string> alt;
    ASSERT_TRUE(eventually([&] { return (alt = driver.find(".key-picker .key-option[title='Right Alt']")).has_value(); }))
        << home.log();
    EXPECT_FALSE(driver.find(".key-picker .key-option.chosen[title='Right Alt']"));
    ASSERT_TRUE(driver.click(*alt));
    EXPECT_TRUE(eventually([&] {
        Json settings = read_json(home.settings_file());
        return settings.is_object() && settings["hotkey"] == "right-alt";
    })) << read_json(home.settings_file()).dump();
    EXPECT_TRUE(eventually([&] { return driver.find(".key-picker .key-option.chosen[title='Right Alt']").has_value(); }));

    // Script text put into the page is refused by the policy; the bridge cannot be replaced.
    EXPECT_EQ(driver.execute("var s = document.createElement('script'); s.textContent = 'window.__ran = true';"
                             "document.body.appendChild(s); return window.__ran === true;"),
              false);
    EXPECT_EQ(driver.execute("try { window.__MUREL__ = null; } catch (e) {} return typeof window.__MUREL__.invoke;"),
              "function");
    EXPECT_EQ(driver.url(), "murel://app/index.html");
}

// "Open folder" on the Diagnostics page starts the desktop's file manager (here a stand-in that
// records its environment, the default for folders in the test's home) with the environment Murel
// was started with: none of the variables Murel set for itself, a value the user gave one of them
// kept, everything else passed on.
TEST(Program, TheFileManagerGetsTheEnvironmentMurelWasStartedWith) {
    struct Case {
        const char* name;
        std::vector<std::string> start;  // added to the start's environment
    } cases[] = {
        {"none of them set at the start", {}},
        {"one of them the user's", {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        home.write_settings(done_settings());
        const fs::path recorded = home.root() / "file-manager-environment";
        const fs::path script = home.root() / "file-manager";
        std::ofstream(script) << "#!/bin/sh\nenv > '" << recorded.string() << ".part' && mv '" << recorded.string()
                              << ".part' '" << recorded.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        fs::create_directories(home.root() / "data/applications");
        std::ofstream(home.root() / "data/applications/murel-test-files.desktop")
            << "[Desktop Entry]\nType=Application\nName=Files\nExec=" << script.string()
            << " %u\nMimeType=inode/directory;\n";
        fs::create_directories(home.root() / "config");
        std::ofstream(home.root() / "config/mimeapps.list")
            << "[Default Applications]\ninode/directory=murel-test-files.desktop\n";

        std::vector<std::string> start = c.start;
        start.insert(start.end(), {"MUREL_TEST_MODELS=" + home.catalogue(), "FILES_TEST_MARK=passed on"});
        WebDriver driver(home, start);
        ASSERT_TRUE(driver.started()) << driver.error() << home.log();
        ASSERT_TRUE(eventually([&] { return driver.find("#logs").has_value(); })) << home.log();
        ASSERT_EQ(driver.execute("document.getElementById('logs').click(); return true;"), true);
        ASSERT_TRUE(eventually([&] { return fs::exists(recorded); })) << home.log();
        std::ifstream in(recorded);
        const auto seen = environment_entries(std::string(std::istreambuf_iterator<char>(in), {}));
        const auto started = environment_entries(proc_file("/proc/" + std::to_string(driver.program_pid()) + "/environ"));
        ASSERT_FALSE(started.empty());
        for (const auto& name : kMurelsOwnVariables) {
            SCOPED_TRACE(name);
            EXPECT_EQ(seen.contains(name), started.contains(name));
            if (started.contains(name) && seen.contains(name)) {
                EXPECT_EQ(seen.at(name), started.at(name));
            }
        }
        for (const auto& entry : c.start) {
            const auto equals = entry.find('=');
            EXPECT_EQ(seen.contains(entry.substr(0, equals)) ? seen.at(entry.substr(0, equals)) : "(none)",
                      entry.substr(equals + 1));
        }
        EXPECT_EQ(seen.contains("FILES_TEST_MARK") ? seen.at("FILES_TEST_MARK") : "", "passed on");
    }
}

// A log the program cannot open (a folder stands where murel.log should be): the start says so on
// the standard error stream and goes on, and the settings page's status line shows it.
TEST(Program, ALogThatCannotBeOpenedIsShownInTheStatusLine) {
    Home home;
    home.write_settings(done_settings());
    fs::create_directories(home.log_file());
    const std::string sentence =
        "The log file " + home.log_file().string() + " cannot be opened: Is a directory. Murel goes on without a log.";
    WebDriver driver(home, {"MUREL_TEST_MODELS=" + home.catalogue()});
    ASSERT_TRUE(driver.started()) << driver.error();
    Json shown;
    EXPECT_TRUE(eventually([&] {
        shown = driver.execute("return document.getElementById('status-text').textContent;");
        return shown.is_string() && shown.get<std::string>().find(sentence) != std::string::npos;
    })) << shown.dump();
    EXPECT_EQ(driver.execute("return document.getElementById('log-detail').textContent;"), sentence);
    std::ifstream out(home.root() / "webdriver.log");
    std::string text((std::istreambuf_iterator<char>(out)), {});
    EXPECT_NE(text.find("Murel: the log file " + home.log_file().string() + " cannot be opened: Is a directory"),
              std::string::npos)
        << text;
    EXPECT_TRUE(fs::is_directory(home.log_file()));
}

// A dictation through the whole program, as a user dictates: the models come from a loopback
// server on the first start, the dictation key is held through XTest while speech plays into the
// test microphone, and the text lands in the window that had the focus. The overlay shows while
// recording without taking the focus, and goes again. (The generated model's weights are random:
// its text means nothing, but some text comes out.)
TEST(Program, ADictationFromTheKeyLandsInTheFocusedWindow) {
    Dictating app;
    ASSERT_TRUE(app.microphone.ok()) << "the test microphone could not be made";
    const std::vector<float> speech = speak("Hello world, this is a dictation through the whole program.");

    Receiver receiver;
    ASSERT_TRUE(app.start()) << app.home.log();
    const Home& home = app.home;
    Process& run = *app.run;
    // The test desktop's one recognition thread (Home::environment) reached the engine.
    EXPECT_TRUE(std::regex_search(home.log(), std::regex("speech model loaded on CPU[^\n]*, 1 threads\n")))
        << home.log();
    std::optional<Window> overlay = find_window("Murel overlay", run.pid());
    ASSERT_TRUE(overlay);
    EXPECT_FALSE(overlay->viewable);
    const unsigned long focused = active_window();
    ASSERT_NE(focused, 0u);

    press_key("Control_R", true);
    EXPECT_TRUE(shown(overlay, "Murel overlay", run.pid())) << home.log();
    EXPECT_EQ(active_window(), focused) << "the overlay took the focus";
    EXPECT_EQ(accepts_focus(overlay->id), false);
    auto states = atom_list(overlay->id, "_NET_WM_STATE");
    for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_NE(std::find(states.begin(), states.end(), state), states.end()) << state;
    EXPECT_TRUE(app.microphone.play(speech));
    press_key("Control_R", false);

    EXPECT_TRUE(receiver.wait_for([](const auto& records) { return !received_text(records).empty(); }, 240s))
        << home.log();
    EXPECT_NE(home.log().find("microphone open: " + app.microphone.description()), std::string::npos) << home.log();
    EXPECT_NE(home.log().find("recognized "), std::string::npos) << home.log();
    EXPECT_TRUE(eventually([&] { auto o = find_window("Murel overlay", run.pid()); return o && !o->viewable; }));
    EXPECT_EQ(active_window(), focused);
    EXPECT_TRUE(run.running());
}

// Without the test desktop's one-thread cap the program's own choice runs: the load line gives the
// processors the program may use (at most eight) as the cap, and the dictation's recognition takes
// that cap, logged with the free processors measured while the user spoke.
TEST(Program, ADictationWithTheProgramsOwnThreadChoiceTakesTheCap) {
    Dictating app;
    ASSERT_TRUE(app.microphone.ok()) << "the test microphone could not be made";
    Receiver receiver;
    ASSERT_TRUE(app.start({"MUREL_TEST_ENGINE_THREADS="})) << app.home.log();  // empty: no cap
    const Home& home = app.home;
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int cap = std::min(CPU_COUNT(&set), 8);
    std::smatch loaded;
    const std::string start_log = home.log();
    ASSERT_TRUE(std::regex_search(start_log, loaded, std::regex("speech model loaded on CPU[^\n]*, (\\d+) threads\n")))
        << start_log;
    EXPECT_EQ(std::stoi(loaded[1]), cap) << start_log;

    EXPECT_TRUE(app.dictate(speak("Hello world, this is a dictation through the whole program.")));
    EXPECT_TRUE(receiver.wait_for([](const auto& records) { return !received_text(records).empty(); }, 240s))
        << home.log();
    const std::string log = home.log();
    std::smatch took;
    ASSERT_TRUE(std::regex_search(log, took,
                                  std::regex("recognizing [0-9.]+ s of audio with (\\d+) threads \\(([0-9.]+) processors free\\)\n")))
        << log;
    EXPECT_EQ(std::stoi(took[1]), cap) << took[0];
    EXPECT_LE(std::stod(took[2]), static_cast<double>(CPU_COUNT(&set)) + 0.01) << took[0];
}

// The engine's processor threads wait as the program set it in the running program, not only in
// its environment: the OpenMP runtime reads its wait policy and spin count once, as it is loaded,
// and OMP_DISPLAY_ENV makes it write what it read at that moment. Without a policy of the user's it
// read the program's (passive: no spinning), with the user's policy or spin count it read those; it
// was loaded once, in the program's only process image, which keeps the program's name.
TEST(Program, TheThreadRuntimeReadsTheWaitPolicyTheProgramSetAsItLoads) {
    struct Case {
        const char* user;      // the user's own setting, or ""
        const char* spin;      // the spin count the runtime read
        const char* policy;    // and its policy as it reports it
    };
    const Case cases[] = {
        {"", "0", "PASSIVE"},
        {"OMP_WAIT_POLICY=active", "30000000000", "ACTIVE"},
        {"GOMP_SPINCOUNT=3000", "3000", "PASSIVE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.user ? c.user : "no setting of the user's");
        Home home;
        home.write_settings(done_settings());
        ModelServer models;
        std::vector<std::string> env;
        // None of this test program's own settings of the runtime reach the start.
        for (auto& entry : home.environment({"OMP_DISPLAY_ENV=VERBOSE", "MUREL_TEST_MODELS=" + models.catalogue(home)}))
            if (!entry.starts_with("OMP_WAIT_POLICY=") && !entry.starts_with("GOMP_SPINCOUNT=")) env.push_back(entry);
        if (*c.user) env.push_back(c.user);
        Process run({program().string(), "--background"}, env, home.root() / "murel.out");
        // Ready for dictation: the speech model is loaded, and the processor back-end with it.
        ASSERT_TRUE(ready_to_dictate(home)) << home.log();
        // Each time the runtime is loaded it writes a report (the engine may load its back-end
        // more than once); every one must show the settings wanted.
        const std::string out = proc_file(home.root() / "murel.out");
        const std::regex report("OPENMP DISPLAY ENVIRONMENT BEGIN\n([\\s\\S]*?)OPENMP DISPLAY ENVIRONMENT END");
        int reports = 0;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), report); it != std::sregex_iterator(); ++it, ++reports) {
            const std::string settings = (*it)[1];
            EXPECT_NE(settings.find(std::string("GOMP_SPINCOUNT = '") + c.spin + "'"), std::string::npos) << settings;
            EXPECT_NE(settings.find(std::string("OMP_WAIT_POLICY = '") + c.policy + "'"), std::string::npos) << settings;
        }
        EXPECT_GE(reports, 1) << out;
        // Found by its name (pgrep, killall, a system monitor).
        EXPECT_EQ(proc_file("/proc/" + std::to_string(run.pid()) + "/comm"), "murel\n");
        EXPECT_EQ(home.log().find("the engine's threads wait as the thread runtime chose"), std::string::npos)
            << home.log();
    }
}

// The environment of a start in test mode (keys, the models of `models`, `extra`) whose sound
// server is `server`, not the test desktop's.
std::vector<std::string> environment_with_sound(const Home& home, const ModelServer& models, const std::string& server,
                                                std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"MUREL_TEST_KEYS=1", "MUREL_TEST_MODELS=" + models.catalogue(home)});
    std::vector<std::string> env;
    for (auto& entry : home.environment(extra))
        if (!entry.starts_with("PULSE_SERVER=")) env.push_back(entry);
    env.push_back("PULSE_SERVER=" + server);
    return env;
}

// A sound server of the test's own, not the test desktop's: the modules given, `source` its
// default source. Stopped when dropped, or by `end`, as a sound server that crashes or is
// restarted ends.
class OwnSoundServer {
public:
    OwnSoundServer(std::vector<std::string> modules, const std::string& source,
                   SoundServerKind kind = SoundServerKind::PulseAudio)
        : server_(home_.root() / "sound", std::move(modules), kind) {
        ready_ = server_.start() && server_.pactl("set-default-source " + source) == 0;
    }
    bool ready() const { return ready_; }
    std::string server() const { return server_.address(); }
    // Plays 16 kHz mono samples into `sink` at real-time pace; returns once played.
    bool play(const std::string& sink, const std::vector<float>& samples) const {
        return play_into(server_.address(), sink, samples);
    }
    bool end() { return server_.stop(); }
    PrivateSoundServer& own() { return server_; }

private:
    Home home_;
    PrivateSoundServer server_;
    bool ready_ = false;
};

// The whole-program rows of the sound server, on each of PulseAudio and PipeWire.
class OnEachServer : public ::testing::TestWithParam<SoundServerKind> {};

INSTANTIATE_TEST_SUITE_P(Program, OnEachServer,
                         ::testing::Values(SoundServerKind::PulseAudio, SoundServerKind::PipeWire),
                         [](const auto& info) { return std::string(sound_server_name(info.param)); });

// With speakers and no microphone, the speakers' monitor is not taken for one: the dictation key
// tells the user no microphone was found, and nothing is recorded.
TEST_P(OnEachServer, TheSpeakersAreNeverRecorded) {
    // Its only source is the speakers' monitor, the default source.
    OwnSoundServer sound({"module-null-sink sink_name=speakers sink_properties=device.description=Speakers"},
                         "speakers.monitor", GetParam());
    ASSERT_TRUE(sound.ready()) << "the sound server with speakers only did not start";
    Home home;
    ModelServer models;
    home.write_settings(done_settings());
    const std::vector<std::string> env = environment_with_sound(home, models, sound.server());
    Process run({program().string(), "--background"}, env, home.root() / "murel.out");
    ASSERT_TRUE(ready_to_dictate(home)) << home.log();
    press_key("Control_R", true);
    press_key("Control_R", false);
    EXPECT_TRUE(eventually([&] { return home.log().find("microphone: no microphone is connected") != std::string::npos; }))
        << home.log();
    EXPECT_EQ(home.log().find("microphone open: "), std::string::npos) << home.log();
    EXPECT_TRUE(run.running());
}

// The sound server ends while the dictation key is held: the recording ends at once, without
// waiting for the key, and what was said before is recognised and lands in the focused window
// while the key is still down. The program goes on running.
TEST_P(OnEachServer, ASoundServerThatEndsDuringAHoldEndsTheDictationAtOnce) {
    // One microphone: the monitor of an output, presented as a microphone, as the test desktop's is.
    OwnSoundServer sound({"module-null-sink sink_name=ending_out sink_properties=device.description=Ending-Output",
                          "module-remap-source source_name=ending_mic master=ending_out.monitor "
                          "source_properties='device.description=\"Microphone (Ending)\" device.form_factor=microphone'"},
                         "ending_mic", GetParam());
    ASSERT_TRUE(sound.ready()) << "the test's sound server did not start";
    Home home;
    ModelServer models;
    home.write_settings(done_settings());
    const std::vector<std::string> env = environment_with_sound(home, models, sound.server());
    const std::vector<float> speech = speak("Hello world, this is a dictation through the whole program.");

    Receiver receiver;
    Process run({program().string(), "--background"}, env, home.root() / "murel.out");
    ASSERT_TRUE(ready_to_dictate(home)) << home.log();
    press_key("Control_R", true);
    ASSERT_TRUE(eventually([&] { return home.log().find("microphone open: Microphone (Ending)") != std::string::npos; }))
        << home.log();
    EXPECT_TRUE(sound.play("ending_out", speech));
    sound.end();
    const bool inserted =
        receiver.wait_for([](const auto& records) { return !received_text(records).empty(); }, 240s);
    press_key("Control_R", false);
    EXPECT_TRUE(inserted) << "no text while the key was held\n" << home.log();
    const std::string log = home.log();
    const auto stopped = log.find("microphone stopped during a dictation");
    EXPECT_NE(stopped, std::string::npos) << log;
    EXPECT_NE(log.find("recognized ", stopped), std::string::npos) << log;
    EXPECT_TRUE(run.running());
}

// A test microphone of its own on a sound server of the given kind, and the program dictating from
// it; `cut` makes the open record stream stop sending without ending it: on PipeWire its links are
// removed (as when the session manager goes, or a patchbay unlinks it: the stream stays connected
// and a new one is linked as usual), on PulseAudio the server stops (as a hung server does) until
// `uncut`.
struct CutRig {
    SoundServerKind kind;
    OwnSoundServer sound;
    Home home;
    ModelServer models;
    std::optional<Process> run;

    explicit CutRig(SoundServerKind kind_, std::vector<std::string> extra = {})
        : kind(kind_),
          sound({"module-null-sink sink_name=cut_out sink_properties=device.description=Cut-Output",
                 "module-remap-source source_name=cut_mic master=cut_out.monitor "
                 "source_properties='device.description=\"Microphone (Cut)\" device.form_factor=microphone'"},
                "cut_mic", kind_) {
        home.write_settings(done_settings());
        if (!sound.ready()) return;
        run.emplace(std::vector<std::string>{program().string(), "--background"},
                    environment_with_sound(home, models, sound.server(), std::move(extra)), home.root() / "murel.out");
    }
    ~CutRig() { uncut(); }
    bool cut() {
        if (kind == SoundServerKind::PipeWire) return sound.own().unlink_inputs_of("Murel capture") > 0;
        return ::kill(sound.own().pid(), SIGSTOP) == 0;
    }
    void uncut() {
        if (kind == SoundServerKind::PulseAudio && sound.own().pid() > 0) ::kill(sound.own().pid(), SIGCONT);
    }
    bool play(const std::vector<float>& speech) const { return sound.play("cut_out", speech); }
    std::size_t count(const std::string& what, std::size_t from = 0) const {
        const std::string log = home.log();
        std::size_t n = 0;
        for (auto at = log.find(what, from); at != std::string::npos; at = log.find(what, at + what.size())) ++n;
        return n;
    }
    // The time (Unix seconds) of the first log line from `from` on that holds `what`; none without one.
    std::optional<double> logged_at(const std::string& what, std::size_t from = 0) const {
        const std::string log = home.log();
        const auto at = log.find(what, from);
        if (at == std::string::npos) return std::nullopt;
        const auto line = log.rfind('\n', at);
        return std::strtod(log.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr);
    }
};

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A dictation's end as the user meets it: its text landed, or a message said why not.
constexpr const char* kLanded = "recognized ";
constexpr const char* kEndedWithAMessage = "; the dictation ends";
constexpr const char* kOpenFailed = "murel::controller: microphone: ";

// The input kept open after a dictation stops sending (the reported fault: on PipeWire every
// dictation in the next 10 s recorded nothing, showed "0%" for seconds and typed nothing, and each
// started the 10 s again). Three dictations a second apart then each land, or end with the
// microphone's message no later than a second after the key's release.
TEST_P(OnEachServer, AnInputThatStopsSendingAfterADictationSwallowsNoneOfTheNext) {
    CutRig rig(GetParam());
    ASSERT_TRUE(rig.sound.ready()) << "the test's sound server did not start";
    Receiver receiver;
    ASSERT_TRUE(ready_to_dictate(rig.home)) << rig.home.log();
    const std::vector<float> speech = speak("Hello world, this is a dictation through the whole program.");
    press_key("Control_R", true);
    EXPECT_TRUE(rig.play(speech));
    press_key("Control_R", false);
    ASSERT_TRUE(receiver.wait_for([](const auto& records) { return !received_text(records).empty(); }, 240s))
        << rig.home.log();
    const std::string first = receiver.text();

    const std::size_t from = rig.home.log().size();
    ASSERT_TRUE(rig.cut()) << "the record stream could not be cut off\n" << rig.home.log();
    std::this_thread::sleep_for(1s);  // the kept stream goes without audio meanwhile
    rig.uncut();
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::size_t at = rig.home.log().size();
        const std::string before = receiver.text();
        press_key("Control_R", true);
        EXPECT_TRUE(rig.play(speech));
        press_key("Control_R", false);
        const double released = unix_now();
        ASSERT_TRUE(eventually([&] { return rig.count(kLanded, at) + rig.count(kEndedWithAMessage, at) +
                                            rig.count(kOpenFailed, at) > 0; }, 240s))
            << rig.home.log().substr(from);
        if (auto ended = rig.logged_at(kEndedWithAMessage, at).or_else([&] { return rig.logged_at(kOpenFailed, at); })) {
            EXPECT_LE(*ended, released + 1.0) << rig.home.log().substr(from);
            texts.push_back("(message)");
        } else {
            receiver.wait_for([&](const auto& records) { return received_text(records).size() > before.size(); }, 60s);
            texts.push_back(receiver.text().substr(before.size()));
        }
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(rig.count("press of 0.00 s ignored", from), 0u) << rig.home.log().substr(from);
    EXPECT_EQ(rig.count("did not arrive within", from), 0u) << rig.home.log().substr(from);
    std::printf("%s, after the cut: first text \"%s\"; then", sound_server_name(GetParam()), first.c_str());
    for (const auto& text : texts) std::printf(" \"%s\"", text.c_str());
    std::printf("\n");
    EXPECT_TRUE(rig.run->running());
}

// The input stops sending while the key is held: it is opened again at once, and the speech after
// that is recognised with what came before (the reported fault kept only the speech before, typed
// seconds after the release).
TEST_P(OnEachServer, AnInputThatStopsSendingDuringAHoldIsOpenedAgainAndTheSpeechAfterIsKept) {
    CutRig rig(GetParam());
    ASSERT_TRUE(rig.sound.ready()) << "the test's sound server did not start";
    Receiver receiver;
    ASSERT_TRUE(ready_to_dictate(rig.home)) << rig.home.log();
    const std::vector<float> before = speak("One two three.");
    const std::vector<float> after = speak("The quick brown fox jumps over the lazy dog, and then it runs far away.");
    const std::size_t from = rig.home.log().size();
    press_key("Control_R", true);
    ASSERT_TRUE(eventually([&] { return rig.count("microphone open: Microphone (Cut)", from) == 1; })) << rig.home.log();
    EXPECT_TRUE(rig.play(before));
    ASSERT_TRUE(rig.cut()) << rig.home.log();
    const double cut = unix_now();  // the links are gone (the source is suspended) from here on
    ASSERT_TRUE(eventually([&] { return rig.count("opening it again", from) == 1; })) << rig.home.log().substr(from);
    rig.uncut();
    ASSERT_TRUE(eventually([&] { return rig.count("recording again from Microphone (Cut)", from) == 1; }))
        << rig.home.log().substr(from);
    const double reopened = *rig.logged_at("recording again from", from);
    EXPECT_TRUE(rig.play(after));
    press_key("Control_R", false);
    ASSERT_TRUE(receiver.wait_for([](const auto& records) { return !received_text(records).empty(); }, 240s))
        << rig.home.log().substr(from);
    // Everything recognised (the detector keeps the speech) holds the speech after the reopen too.
    const std::string log = rig.home.log().substr(from);
    double recognised = 0;
    const std::regex line("recognizing ([0-9.]+) s of audio");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        recognised += std::stod((*it)[1]);
    const double first = before.size() / 16000.0, second = after.size() / 16000.0;
    EXPECT_GE(recognised, first + 0.6 * second) << log;
    EXPECT_EQ(rig.count(kEndedWithAMessage, from), 0u) << log;
    // The program's own view: the last audio came the stall's length before it saw the stall.
    std::smatch quiet;
    const double seen = rig.logged_at("opening it again", from).value_or(0);
    const double last_audio = std::regex_search(log, quiet, std::regex("sent no audio for (\\d+) ms"))
                                  ? seen - std::stod(quiet[1]) / 1000.0
                                  : cut;
    std::printf("%s: the input was opened again %.2f s after it was cut (%.2f s after its last audio); "
                "%.1f s recognised of %.1f s spoken\n",
                sound_server_name(GetParam()), reopened - cut, reopened - last_audio, recognised, first + second);
}

// Without its session manager PipeWire starts no recording (it waits for one to link the stream):
// a press still shows the overlay at once, and the microphone's message comes while the key is
// still held, once the sound server's answer limit has passed (the reported fault: nothing for 5 s,
// then the message after the key was up).
TEST(Program, WithoutASessionManagerAPressIsAnsweredAtOnceAndTheMessageComesWhileTheKeyIsHeld) {
    CutRig rig(SoundServerKind::PipeWire, {"MUREL_TEST_SOUND_LIMIT="});
    ASSERT_TRUE(rig.sound.ready()) << "the test's sound server did not start";
    ASSERT_TRUE(ready_to_dictate(rig.home)) << rig.home.log();
    std::optional<Window> overlay = find_window("Murel overlay", rig.run->pid());
    ASSERT_TRUE(overlay);
    ASSERT_TRUE(rig.sound.own().stop_session_manager());
    const std::size_t from = rig.home.log().size();
    const std::string message = "microphone: the microphone cannot be opened";
    press_key("Control_R", true);
    const auto pressed = std::chrono::steady_clock::now();
    EXPECT_TRUE(shown(overlay, "Murel overlay", rig.run->pid())) << rig.home.log().substr(from);
    const auto seen = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.count(message, from), 0u) << "the overlay came only with the message\n" << rig.home.log().substr(from);
    const bool told = eventually([&] { return rig.count(message, from) == 1; }, 60s);
    press_key("Control_R", false);
    EXPECT_TRUE(told) << rig.home.log().substr(from);
    std::printf("overlay %lld ms after the press; the message while the key was held\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(seen - pressed).count()));
    EXPECT_TRUE(rig.run->running());
}

// A sound server that takes the connection and never answers: the microphone list comes from a
// worker with a time limit, so the settings window goes on working and the list comes back empty.
TEST(Program, AWedgedSoundServerDoesNotFreezeTheSettingsWindow) {
    Home home;
    home.write_settings(done_settings());
    murel::test::WedgedSoundServer wedged((home.root() / "wedged.sock").string());
    ASSERT_TRUE(wedged.listening());
    // The driver starts the program with this process's environment.
    const std::string shared = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", wedged.address().c_str(), 1);
    WebDriver driver(home, {"MUREL_TEST_MODELS=" + home.catalogue(), "MUREL_TEST_SOUND_LIMIT="});
    if (shared.empty()) unsetenv("PULSE_SERVER");
    else setenv("PULSE_SERVER", shared.c_str(), 1);
    ASSERT_TRUE(driver.started()) << driver.error() << home.log();

    // The list is asked for first and the state right after it, in one go: the list cannot come
    // before its second's limit while the server is silent, and the state is answered meanwhile,
    // by a main loop that does not wait for the sound server.
    Json answer = driver.execute_async(
        "const done = arguments[arguments.length - 1]; const start = performance.now(); const settled = [];"
        "const list = window.__MUREL__.invoke('list_microphones').then("
        "  (list) => { settled.push('list_microphones'); return { list, ms: performance.now() - start }; });"
        "const state = window.__MUREL__.invoke('get_state').then((s) => { settled.push('get_state'); return s; });"
        "Promise.all([list, state]).then("
        "  ([got, s]) => done({ list: got.list, ms: got.ms, settled, state: typeof s }), (e) => done({ error: String(e) }));");
    ASSERT_TRUE(answer.contains("list")) << answer.dump() << home.log();
    EXPECT_EQ(answer["list"]["devices"], Json::array());
    EXPECT_EQ(answer["list"]["automatic"], nullptr);
    EXPECT_EQ(answer["state"], "object");
    EXPECT_EQ(answer["settled"], Json::parse(R"(["get_state","list_microphones"])"))
        << "the state waited behind the microphone list";
    // The window still answers its user: another page shows at once.
    EXPECT_EQ(driver.execute("document.querySelector('.nav-item[data-page=\"general\"]').click();"
                             "return document.querySelector('section.page.active').dataset.page;"),
              "general");
    // The answer came from the list's own limit, not from the reading, which waits for the silent
    // server: only the limit writes this line, and only when it answers first (how long that took is
    // the machine's, so it is shown, not judged).
    EXPECT_NE(home.log().find("the sound server did not list its inputs in time"), std::string::npos)
        << "answered after " << answer["ms"].get<double>() << " ms\n" << home.log();
}

// A dictation's start asks the sound server several things in a row (the default input, the inputs,
// the wanted one again, the default again). A server that takes the connection and never answers is
// waited for once: the first question gives up after its limit and the others do not wait again, so
// the user hears of the unreachable server after one limit, not one per question.
TEST(Program, AWedgedSoundServerIsWaitedForOnceAtADictationsStart) {
    Home home;
    ModelServer models;
    Json settings = done_settings();
    settings["microphone"] = "Microphone (Not Here)";  // looked for by name, then the default
    home.write_settings(settings);
    murel::test::WedgedSoundServer wedged((home.root() / "wedged.sock").string());
    ASSERT_TRUE(wedged.listening());
    const std::vector<std::string> env =
        environment_with_sound(home, models, wedged.address(), {"MUREL_TEST_SOUND_LIMIT="});
    Process run({program().string(), "--background"}, env, home.root() / "murel.out");
    ASSERT_TRUE(ready_to_dictate(home)) << home.log();
    const std::string give_up = "the sound server did not answer within 5 s (Murel)";
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    };
    const std::size_t before = home.log().size();
    const auto pressed = std::chrono::steady_clock::now();
    press_key("Control_R", true);
    press_key("Control_R", false);
    const std::string message = "microphone: the sound server cannot be reached: the sound server did not answer in time";
    ASSERT_TRUE(eventually([&] { return home.log().find(message, before) != std::string::npos; }, 120s)) << home.log();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
    const std::string start = home.log().substr(before);
    const std::string until_message = start.substr(0, start.find(message));
    EXPECT_LE(count(until_message, give_up), 1u)
        << "the start waited for the server more than once; the message came " << took.count()
        << " ms after the key was pressed\n"
        << start;
    EXPECT_EQ(home.log().find("microphone open: "), std::string::npos) << home.log();
    EXPECT_TRUE(run.running());
    std::printf("no-microphone message %lld ms after the key press\n", static_cast<long long>(took.count()));
}

// The clipboard the user had before a dictation is put back by Murel, which then serves it; at
// `--quit` it goes to the desktop's clipboard manager, so the user still has it afterwards.
TEST(Program, AtQuitTheUsersClipboardGoesToTheClipboardManager) {
    Dictating app;
    ASSERT_TRUE(app.microphone.ok()) << "the test microphone could not be made";
    const Home& home = app.home;
    const std::vector<float> speech = speak("Keep my clipboard, please.");
    ASSERT_TRUE(copy_to_clipboard("the user's own clipboard"));
    Receiver receiver;
    ASSERT_TRUE(app.start()) << home.log();
    EXPECT_TRUE(app.dictate(speech));
    ASSERT_TRUE(receiver.wait_for([](const auto& records) { return !received_text(records).empty(); }, 240s))
        << home.log();

    ClipboardManager manager;
    ASSERT_TRUE(manager.owned());
    Process quit({program().string(), "--quit"}, app.env, home.root() / "quit.out");
    EXPECT_EQ(quit.wait(30s), 0);
    EXPECT_EQ(app.run->wait(60s), 0) << home.log();
    EXPECT_EQ(manager.saved(), "the user's own clipboard") << home.log();
    EXPECT_NE(home.log().find("the clipboard was handed to the clipboard manager"), std::string::npos) << home.log();
}

// `--quit` while a dictated text is still being pasted: the program ends only once the window has
// taken the text and the user's clipboard is back (handed to the clipboard manager at the end), and
// then with exit code 0. The window takes its paste only after the quit has arrived; test mode
// stretches how long a paste may wait for its window, so no clock decides the order.
TEST(Program, QuitWaitsForTheTextBeingInserted) {
    Dictating app;
    ASSERT_TRUE(app.microphone.ok()) << "the test microphone could not be made";
    const Home& home = app.home;
    const std::vector<float> speech = speak("Quit once this text is in.");
    ASSERT_TRUE(copy_to_clipboard("the user's own clipboard"));
    const fs::path take = home.root() / "take-the-paste";
    Receiver receiver({"--paste-when", take.string()});
    ASSERT_TRUE(app.start({"MUREL_TEST_PASTE_WAIT=600"})) << home.log();
    Process& run = *app.run;
    EXPECT_TRUE(app.dictate(speech));
    auto pasting = [](const std::vector<Json>& records) {
        for (const auto& record : records)
            if (record.value("event", "") == "paste-key") return true;
        return false;
    };
    ASSERT_TRUE(receiver.wait_for(pasting, 240s)) << home.log();

    ClipboardManager manager;
    ASSERT_TRUE(manager.owned());
    Process quit({program().string(), "--quit"}, app.env, home.root() / "quit.out");
    EXPECT_EQ(quit.wait(30s), 0);
    ASSERT_TRUE(eventually([&] { return home.log().find("asked to quit by a later start (--quit)") != std::string::npos; }))
        << home.log();
    // The text is not in yet, so Murel is still there.
    EXPECT_TRUE(run.running()) << home.log();
    EXPECT_TRUE(received_text(receiver.records()).empty());

    { std::ofstream(take) << "now"; }
    EXPECT_TRUE(receiver.wait_for([](const auto& records) { return !received_text(records).empty(); }, 60s))
        << home.log();
    EXPECT_EQ(run.wait(60s), 0) << home.log();
    EXPECT_EQ(manager.saved(), "the user's own clipboard") << home.log();
    EXPECT_EQ(home.log().find("quitting while a text is still being inserted"), std::string::npos) << home.log();
    EXPECT_NE(home.log().find("test mode: a pasted text waits up to 600 s for its window"), std::string::npos);
}

// Try It in the settings page, driven as a user drives it: the microphone button starts a
// dictation, speech plays into the test microphone, the button stops it, and the text arrives in
// the field by the ordinary insertion into the focused window.
TEST(Program, TheTryItFieldReceivesADictation) {
    Dictating app;  // started by the driver, in the foreground
    ASSERT_TRUE(app.microphone.ok()) << "the test microphone could not be made";
    const Home& home = app.home;
    const std::vector<float> speech = speak("Trying the field in the settings window.");

    WebDriver driver(home, {"MUREL_TEST_MODELS=" + app.models.catalogue(home)});
    ASSERT_TRUE(driver.started()) << driver.error() << home.log();
    const int pid = driver.program_pid();
    std::optional<Window> window;
    ASSERT_TRUE(shown(window, "Murel", pid)) << home.log();
    ASSERT_TRUE(eventually([&] { return active_window() == window->id; }, 20s));
    // The page is ready for a click once it draws the ready state, as the user sees it in the
    // sidebar: before its first state the button is not yet disabled, and while the model loads the
    // model's card stands above it. A click then would hit a disabled button, or the place the button
    // leaves when the card goes.
    const std::string ready = "var b = document.querySelector('#try-mic');"
                              "return !!(b && !b.disabled) &&"
                              " document.querySelector('#status-text').textContent === 'Model ready' &&"
                              " document.querySelector('#home-model').hidden;";
    ASSERT_TRUE(eventually([&] { return driver.execute(ready) == true; }, 240s)) << home.log();

    // What the page sees of the clicks, the overlay's modes and the button's place at each state,
    // for a failure's message.
    driver.execute(
        "window.__seen = [];"
        "var b = document.querySelector('#try-mic');"
        "var place = function () { var r = b.getBoundingClientRect(); return ' (button at ' + r.x + ',' + r.y + ')'; };"
        "['mousedown', 'click'].forEach(function (n) {"
        "  window.addEventListener(n, function (e) {"
        "    __seen.push(n + ' at ' + e.clientX + ',' + e.clientY + ' on ' + (e.target.id || e.target.tagName) + place());"
        "  }, true); });"
        "var mode = null;"
        "window.__MUREL__.listen('overlay', function (e) {"
        "  if (e.payload.mode !== mode) __seen.push('overlay ' + (mode = e.payload.mode)); });"
        "window.__MUREL__.listen('state', function () { __seen.push('state' + place()); });"
        "return null;");
    auto page = [&] {
        return driver
            .execute("var b = document.querySelector('#try-mic');"
                     "return JSON.stringify({label: b.getAttribute('aria-label'), disabled: b.disabled,"
                     " status: document.querySelector('#status-text').textContent, seen: window.__seen});")
            .dump();
    };
    // The end of what the driver and the program it started wrote.
    auto output = [&] {
        std::ifstream out(home.root() / "webdriver.log");
        std::string text((std::istreambuf_iterator<char>(out)), {});
        return text.substr(text.size() - std::min<size_t>(text.size(), 6000));
    };
    auto mic = driver.find("#try-mic");
    ASSERT_TRUE(mic);
    ASSERT_TRUE(driver.click(*mic));
    // The recording starts through the page, the program and the sound server.
    ASSERT_TRUE(eventually(
        [&] {
            return driver.execute("return document.querySelector('#try-mic').getAttribute('aria-label');") ==
                   "Stop Recording";
        },
        240s))
        << page() << "\n"
        << output() << "\n"
        << home.log();
    EXPECT_TRUE(app.microphone.play(speech));
    ASSERT_TRUE(driver.click(*mic));

    const std::string field = "return document.querySelector('#try-text').value;";
    EXPECT_TRUE(eventually(
        [&] {
            Json value = driver.execute(field);
            return value.is_string() && !value.get<std::string>().empty();
        },
        240s))
        << home.log();
    EXPECT_NE(home.log().find("recognized "), std::string::npos) << home.log();
}

// The tray as a desktop's panel sees it, over a session bus of the test's own: the item registers
// with the watcher, its menu reads as the status line (greyed), a separator and the three entries,
// the status line and the title follow the state up to ready, "Settings…" opens the settings
// window, and "Quit Murel" ends the program with exit code 0.
TEST(Program, TheTrayRegistersFollowsTheStateAndItsMenuWorks) {
    Home home;
    ModelServer models;
    TrayHost host(home);
    ASSERT_TRUE(host.ready()) << "the private session bus or its watcher did not start";
    home.write_settings(done_settings());
    std::vector<std::string> env;
    for (auto& entry : home.environment({"MUREL_TEST_MODELS=" + models.catalogue(home)}))
        if (!entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.push_back(entry);
    env.push_back(host.bus_variable());
    Process run({program().string(), "--background"}, env, home.root() / "murel.out");

    ASSERT_TRUE(eventually([&] { return !host.items().empty(); }, 120s)) << home.log();
    const TrayHost::Item item = host.items().front();
    const std::string ready = "Ready \u2014 tap Right Ctrl or hold it, and speak";
    std::optional<std::vector<TrayHost::Entry>> menu;
    ASSERT_TRUE(eventually(
        [&] { return (menu = host.menu(item)) && menu->size() == 5 && menu->front().label == ready; }, 240s))
        << home.log() << (menu && !menu->empty() ? menu->front().label : std::string("no menu"));
    EXPECT_EQ(host.text_property(item, "Title"), "Murel\n" + ready);
    EXPECT_FALSE((*menu)[0].enabled);
    EXPECT_EQ((*menu)[1].type, "separator");
    EXPECT_EQ((*menu)[2].label, "Copy last dictation");
    EXPECT_EQ((*menu)[3].label, "Settings\u2026");
    EXPECT_EQ((*menu)[4].label, "Quit Murel");
    for (int i : {2, 3, 4}) EXPECT_TRUE((*menu)[i].enabled) << (*menu)[i].label;
    EXPECT_NE(home.log().find("ready for dictation"), std::string::npos) << home.log();

    // Copy before anything was dictated: nothing happens, the program goes on.
    ASSERT_TRUE(host.click(item, (*menu)[2].id));
    ASSERT_TRUE(host.click(item, (*menu)[3].id));
    std::optional<Window> window;
    EXPECT_TRUE(shown(window, "Murel", run.pid())) << home.log();
    EXPECT_EQ(window->width, 980);

    // "Quit Murel": the program may end before its answer to the click has left it (the host then
    // hears no answer), so what shows the click worked is the program's end with code 0. In an
    // AddressSanitizer build the leak check at a clean quit scans the whole program, WebKit's memory
    // and the settings window's included: on a machine busy at a load of 60 that took more than four
    // minutes.
    host.click(item, (*menu)[4].id);
    EXPECT_EQ(run.wait(120s), 0) << home.log();
}

// The first-run setup's end and a new setup, as the page asks for them: the window changes size
// (620 x 720 fixed, then 980 x 700) and the page changes with it; the record says so.
TEST(Program, TheSetupsEndAndANewSetupSwitchTheWindowsLayout) {
    Home home;
    WebDriver driver(home, {"MUREL_TEST_MODELS=" + home.catalogue()});
    ASSERT_TRUE(driver.started()) << driver.error() << home.log();
    const int pid = driver.program_pid();
    std::optional<Window> window;
    const auto sized = [&](int width, int height) {
        return eventually([&] {
            return (window = find_window("Murel", pid)) && window->viewable && window->width == width &&
                   window->height == height;
        });
    };
    const std::string setup_shown = "var s = document.querySelector('#setup'); return !!s && !s.hidden;";
    const auto size = [&] {
        return window ? std::to_string(window->width) + "x" + std::to_string(window->height) +
                            (window->viewable ? "" : " (not viewable)")
                      : std::string("no window");
    };
    ASSERT_TRUE(sized(620, 720)) << size() << "\n" << home.log();
    ASSERT_TRUE(eventually([&] { return driver.execute(setup_shown) == true; })) << home.log();

    // "Start Using Murel" ends the setup.
    EXPECT_EQ(driver.execute("document.querySelector('#setup-done').click(); return true;"), true);
    EXPECT_TRUE(sized(980, 700)) << size();
    EXPECT_TRUE(eventually([&] { return driver.execute(setup_shown) == false; }));
    EXPECT_EQ(read_json(home.settings_file())["setup_done"], true);

    // "Set Up Murel…" on the General page opens the setup again in its own layout.
    EXPECT_EQ(driver.execute("document.querySelector('#setup-again').click(); return true;"), true);
    EXPECT_TRUE(sized(620, 720)) << size();
    EXPECT_TRUE(eventually([&] { return driver.execute(setup_shown) == true; }));
}

// The restart after the overlay's page process ends, as the program wires it: while a dictation
// is on screen nothing restarts; once the overlay has gone, the program restarts at once.
TEST(Program, ARestartWaitsWhileADictationIsOnScreen) {
    Dictating app;
    ASSERT_TRUE(app.microphone.ok()) << "the test microphone could not be made";
    const Home& home = app.home;
    Timeline timeline(home);
    ASSERT_TRUE(app.start({timeline.variable()})) << home.log();
    Process& run = *app.run;
    ASSERT_TRUE(timeline.reached("page overlay finished")) << home.log();
    // A tap latches a dictation: the overlay stays while it records.
    press_key("Control_R", true);
    press_key("Control_R", false);
    std::optional<Window> overlay;
    ASSERT_TRUE(shown(overlay, "Murel overlay", run.pid())) << home.log();
    ASSERT_GT(kill_page_processes(run.pid()), 0);
    const std::string ended = "the panel's page process ended: Murel restarts once nothing is being dictated";
    ASSERT_TRUE(eventually([&] { return home.log().find(ended) != std::string::npos; })) << home.log();
    EXPECT_TRUE(run.running()) << "restarted while the overlay was shown";
    EXPECT_EQ(home.log().find("restarting Murel"), std::string::npos);

    // Esc ends the dictation; the overlay goes, and the restart follows.
    press_key("Escape", true);
    press_key("Escape", false);
    EXPECT_EQ(run.wait(60s), 0) << home.log();
    EXPECT_NE(home.log().find("restarting Murel"), std::string::npos) << home.log();
    // The new instance is this test's to end.
    Reap reap{restarted_instance(home)};
}

// Page processes that die while they start (killed the moment they appear, before they hold their
// pages): the program does not end for it. The overlay's failure restarts the program as any
// other failure of it does, and the new instance brings the settings window back with its page.
TEST(Program, PageProcessesKilledAsTheyAppearDoNotEndTheProgram) {
    Home home;
    Started run(home);  // a first start: the settings window and the overlay, each with its page
    std::set<int> killed;
    ASSERT_TRUE(eventually(
        [&] {
            for (int page : page_processes(run.process.pid()))
                if (!killed.contains(page) && kill(page, SIGKILL) == 0) killed.insert(page);
            return !killed.empty() && !run.process.running();
        },
        120s))
        << home.log();
    EXPECT_EQ(run.process.wait(1s), 0) << home.log();
    EXPECT_NE(home.log().find("restarting Murel"), std::string::npos) << home.log();

    int restarted = 0;
    ASSERT_TRUE(eventually([&] { return (restarted = restarted_instance(home)) != 0; })) << home.log();
    Reap reap{restarted};
    std::optional<Window> settings;
    EXPECT_TRUE(eventually([&] { return (settings = find_window("Murel", restarted)) && painted(settings->id); }))
        << home.log();
}

// The overlay's page process ends while the user keeps pressing the dictation key: no new dictation
// starts from then on, so the restart follows the one on screen while the presses go on.
TEST(Program, ARestartDuringAKeyStormDoesNotWaitForTheStormToEnd) {
    Dictating app;
    ASSERT_TRUE(app.microphone.ok()) << "the test microphone could not be made";
    const Home& home = app.home;
    ASSERT_TRUE(app.start()) << home.log();
    Process& run = *app.run;
    // A tap shows the overlay with its page drawn: the page process holds its page.
    press_key("Control_R", true);
    press_key("Control_R", false);
    std::optional<Window> overlay;
    ASSERT_TRUE(eventually([&] { return (overlay = find_window("Murel overlay", run.pid())) && painted(overlay->id, 8); }))
        << home.log();

    std::atomic<bool> storming{true};
    std::thread storm([&] {
        while (storming.load()) {
            press_key("Control_R", true);
            press_key("Control_R", false);
            std::this_thread::sleep_for(50ms);  // the pace of the presses, not a wait for the program
        }
    });
    struct Stop {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Stop() {
            flag.store(false);
            if (thread.joinable()) thread.join();
        }
    } stop{storming, storm};
    ASSERT_GT(kill_page_processes(run.pid()), 0);
    EXPECT_EQ(run.wait(120s), 0) << home.log();
    EXPECT_TRUE(storming.load()) << "the presses were still going on";
    const std::string log = home.log();
    EXPECT_NE(log.find("restarting Murel"), std::string::npos) << log;
    EXPECT_NE(log.find("the dictation key was pressed while Murel restarts; no dictation started"), std::string::npos)
        << log;
    storming.store(false);
    storm.join();
    int restarted = 0;
    EXPECT_TRUE(eventually([&] { return (restarted = restarted_instance(home)) != 0; })) << home.log();
    if (restarted) kill(restarted, SIGKILL);
}


// The overlay under the compositor, over the bare desktop: around the capsule and its shadow the
// window is fully transparent, every pixel the desktop's own, at a first recording and at the next
// one after a result. The pictures are kept as artefacts (overlay-composited-*.png).
TEST(Program, TheOverlayUnderACompositorShowsTheDesktopAroundTheCapsule) {
    Dictating app;
    ASSERT_TRUE(app.microphone.ok()) << "the test microphone could not be made";
    ASSERT_TRUE(app.start()) << app.home.log();
    const auto [screen_width, screen_height] = screen_size();
    const int left = (screen_width - 560) / 2, top = screen_height - 148;
    const Picture desktop = grab(left, top, 560, 124);
    for (const char* round : {"first", "second"}) {
        SCOPED_TRACE(round);
        // Held, so no tap hint shows above the capsule.
        press_key("Control_R", true);
        std::optional<Window> overlay;
        ASSERT_TRUE(eventually([&] {
            return (overlay = find_window("Murel overlay", app.run->pid())) && overlay->viewable &&
                   painted(overlay->id, 8);
        })) << app.home.log();
        // The compositor shows the window's picture a moment after the window has it. Then the
        // picture is watched through two of the badge's pulses (whatever drew there, drew again).
        Picture shown;
        std::string why;
        ASSERT_TRUE(eventually([&] {
            shown = grab(left, top, 560, 124);
            return shown.width == 560 && (desktop_around_capsule(desktop, shown, why) || why != "no capsule");
        })) << "the capsule never reached the screen";
        bool clean = true;
        for (auto end = std::chrono::steady_clock::now() + 3500ms; clean && std::chrono::steady_clock::now() < end;) {
            shown = grab(left, top, 560, 124);
            clean = desktop_around_capsule(desktop, shown, why);
        }
        write_png(shown, artefacts() / ("overlay-composited-" + std::string(round) + ".png"), 2);
        // Released: a result ("No speech detected") shows, then the overlay goes.
        press_key("Control_R", false);
        EXPECT_TRUE(clean) << why;
        ASSERT_TRUE(eventually([&] {
            auto o = find_window("Murel overlay", app.run->pid());
            return o && !o->viewable;
        })) << app.home.log();
    }
}


// How the overlay is judged on one desktop: its compositor (none when empty) set after the wallpaper
// and before the program starts, and the compositors the desktop switches to while the program runs,
// one before each showing after the first.
struct OverlaySetup {
    const char* name;
    std::vector<std::string> compositor;
    Rgb wallpaper;
    std::vector<std::vector<std::string>> switches = {};
};

// Where the window manager's frame could be seen, or a compositor's shadow of the window's whole
// rectangle: the band around the window, which must show the wallpaper alone. What differs, or "".
std::string band_around_window(int left, int top, Rgb wallpaper) {
    constexpr int band = 24;
    const Picture around = grab(left - band, top - band, 560 + 2 * band, 124 + 2 * band);
    if (around.empty()) return "the band around the window could not be read";
    for (int y = 0; y < around.height; ++y)
        for (int x = 0; x < around.width; ++x) {
            const bool inside = x >= band && x < band + 560 && y >= band && y < band + 124;
            const Rgb& p = around.at(x, y);
            if (!inside && !(p == wallpaper)) {
                write_png(around, artefacts() / "overlay-band-fault.png", 2);
                return "(" + std::to_string(x - band) + ", " + std::to_string(y - band) +
                       ") outside the window: rgb(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " +
                       std::to_string(p.b) + ") on the wallpaper";
            }
        }
    return {};
}

// Three showings in a row, each a held key without speech and its "No speech detected", then a
// dictation whose paste no window takes, with its message, and one more showing. Every frame from
// the key's press until the window is gone is judged: away from the capsule and its shadow nothing
// but the wallpaper (no black window, no earlier message, no trail of the exit), no shadow darker
// than the first showing's, and the band under the capsule as in the first showing; while a
// recording shows, the band around the window is the wallpaper's too (no shadow of the window's
// rectangle). One start of the program per desktop; a faulty frame is kept as an artefact
// (overlay-fault-*.png).
void expect_overlay_drawn_clean(const std::vector<OverlaySetup>& setups) {
    const std::vector<float> speech = speak("Hello world, this is a dictation.");
    const auto [screen_width, screen_height] = screen_size();
    const int left = (screen_width - 560) / 2, top = screen_height - 148;
    FocusWindow target;  // a plain window, which never takes a paste
    for (const OverlaySetup& setup : setups) {
        SCOPED_TRACE(setup.name);
        // The wallpaper, then the compositor, then the program, as on a user's desktop (xcompmgr
        // does not take a new wallpaper while it runs, and picom shows a window it found already
        // made, before it started, as a black box at its first map).
        set_wallpaper(setup.wallpaper);
        ASSERT_TRUE(use_compositor(setup.compositor));
        Picture desktop;
        ASSERT_TRUE(eventually([&] {
            desktop = grab(left, top, 560, 124);
            return !desktop.empty() && std::all_of(desktop.pixels.begin(), desktop.pixels.end(),
                                                   [&](const Rgb& p) { return p == setup.wallpaper; });
        })) << "the desktop never showed the wallpaper";
        Dictating app;
        ASSERT_TRUE(app.microphone.ok()) << "the test microphone could not be made";
        ASSERT_TRUE(app.start({"MUREL_TEST_PASTE_WAIT=1"})) << app.home.log();
        // Asked after every frame while the overlay goes: the window found once (a search asks the
        // server about every window), then only its state.
        std::optional<unsigned long> overlay;
        const auto overlay_viewable = [&] {
            if (overlay)
                if (auto shown = viewable(*overlay)) return *shown;
            auto o = find_window("Murel overlay", app.run->pid());
            overlay = o ? std::optional(o->id) : std::nullopt;
            return o && o->viewable;
        };
        OverlayFrames frames(desktop, setup.name, [&] {
            auto o = find_window("Murel overlay", app.run->pid());
            return std::string(!o ? "gone" : o->viewable ? "shown" : "hidden");
        });
        // Judges every frame until `done`, then until the window has been gone a moment. A frame is
        // taken every 3 ms (or as soon as the last one has been judged): every picture that a
        // display of up to 240 Hz could show (4 ms) is seen, and the time between grabs is left to
        // the program and the compositor, which need it on a small machine.
        const auto watch = [&](bool recording, const std::function<bool()>& done, std::chrono::seconds limit) {
            const auto end = std::chrono::steady_clock::now() + limit;
            for (auto next = std::chrono::steady_clock::now(); next < end && !done();) {
                const Picture frame = grab(left, top, 560, 124);
                frames.judge(frame, recording);
                if (recording) frames.keep_as_reference(frame);
                // A late wake-up makes the next wait shorter; a grab that fell behind is taken at once.
                next += 3ms;
                if (const auto now = std::chrono::steady_clock::now(); next < now) next = now;
                else std::this_thread::sleep_until(next);
            }
        };
        const auto gone = [&] {
            watch(false, [&] { return !overlay_viewable(); }, 60s);
            watch(false, [] { return false; }, 1s);
            // Nothing of the overlay stays on the screen once it has gone (a compositor may take a
            // moment on a busy machine, not until the next showing).
            Picture left_behind;
            EXPECT_TRUE(eventually([&] { return (left_behind = grab(left, top, 560, 124)) == desktop; }, 10s))
                << "the screen still shows the overlay 10 s after it was hidden";
            if (!(left_behind == desktop)) write_png(left_behind, artefacts() / ("overlay-left-" + std::string(setup.name) + ".png"), 2);
        };
        // A held key without speech; its release shows "No speech detected".
        std::size_t showings = 0;
        const auto showing = [&](const std::string& name) {
            if (showings > 0 && showings <= setup.switches.size()) {
                ASSERT_TRUE(use_compositor(setup.switches[showings - 1])) << name;
                frames.forget_reference();
            }
            ++showings;
            frames.start(name);
            press_key("Control_R", true);
            std::optional<std::chrono::steady_clock::time_point> seen;
            watch(true, [&] {
                if (!seen && frames.seen()) seen = std::chrono::steady_clock::now();
                return seen && std::chrono::steady_clock::now() - *seen > 2s;
            }, 60s);
            EXPECT_TRUE(seen) << name << ": the overlay never showed the recording";
            EXPECT_EQ(band_around_window(left, top, setup.wallpaper), "") << name;
            press_key("Control_R", false);
            gone();
        };
        for (const char* name : {"first showing", "second showing", "third showing"}) showing(name);
        // A dictation whose paste no window takes: "Could not put the text in (…). It is kept: …".
        frames.start("failed paste");
        target.activate();
        const auto log_before = app.home.log().size();
        press_key("Control_R", true);
        EXPECT_TRUE(app.microphone.play(speech));
        press_key("Control_R", false);
        watch(false, [&] {
            const std::string log = app.home.log();
            return log.find("insertion failed", log_before) != std::string::npos ||
                   log.find("no speech heard", log_before) != std::string::npos;
        }, 240s);
        gone();
        showing("showing after the failed paste");
        EXPECT_TRUE(frames.faults().empty()) << frames.frames() << " frames; the first faults:\n"
                                             << [&] {
                                                    std::string all;
                                                    for (const auto& f : frames.faults()) all += f + "\n";
                                                    return all;
                                                }();
        std::printf("%s: %d frames judged; %d black frames of the window manager's frame after an unmap\n",
                    setup.name, frames.frames(), frames.frame_flashes());
        EXPECT_NE(app.home.log().find("insertion failed: the window did not take the pasted text"), std::string::npos)
            << app.home.log();
    }
    use_compositor({"/usr/bin/xcompmgr"});
}

const std::vector<std::string> kXcompmgr{"/usr/bin/xcompmgr"};

// The overlay drawn clean under two compositors on a white and a mid-grey wallpaper (set as
// wallpaper setters set it).
TEST(Program, TheOverlayIsDrawnCleanOnEveryShowingUnderEachCompositorAndWallpaper) {
    const std::vector<std::string> picom{"/usr/bin/picom", "--backend", "xrender", "--config", "/dev/null"};
    expect_overlay_drawn_clean({
        {"xcompmgr-white", kXcompmgr, {255, 255, 255}},
        {"xcompmgr-grey", kXcompmgr, {127, 127, 127}},
        {"picom-white", picom, {255, 255, 255}},
        {"picom-grey", picom, {127, 127, 127}},
    });
}

// The same on a desktop without a compositor, where nothing of a window is transparent (its clear
// pixels are black), on one whose compositor comes and goes while the program runs, and under picom
// as its package's sample configuration sets it up: shadows (of the window's rectangle unless the
// window says where its own shadow is), windows without the focus 80% opaque. Two of its settings
// are off: vsync, which the test's X server cannot give, and fading, whose frames in between (the
// whole picture at a fraction of its opacity) the frame judge does not know.
TEST(Program, TheOverlayShowsOnlyItsCapsuleWithoutACompositorAndUnderPicomsSampleConfiguration) {
    const fs::path sample = "/usr/share/doc/picom/examples/picom.sample.conf";
    ASSERT_TRUE(fs::exists(sample)) << "picom's sample configuration is missing";
    std::ifstream in(sample);
    std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto vsync = config.find("\nvsync = true;");
    ASSERT_NE(vsync, std::string::npos) << "the sample configuration no longer turns vsync on";
    config.replace(vsync, 15, "\nvsync = false;");
    const auto fading = config.find("\nfading = true");
    ASSERT_NE(fading, std::string::npos) << "the sample configuration no longer fades";
    config.replace(fading, 14, "\nfading = false");
    const fs::path own = artefacts() / "picom-sample.conf";
    std::ofstream(own) << config;
    const std::vector<std::string> none;
    const std::vector<std::string> picom_sample{"/usr/bin/picom", "--config", own.string()};
    expect_overlay_drawn_clean({
        {"none-white", none, {255, 255, 255}},
        {"none-grey", none, {127, 127, 127}},
        {"none-then-xcompmgr-then-none", none, {127, 127, 127}, {kXcompmgr, none}},
        {"picom-sample-grey", picom_sample, {127, 127, 127}},
    });
}


// Both windows, light and dark, as artefacts: the first-run layout, the normal layout once the
// model is ready, and the overlay recording over the focused settings window (started with the
// dictation key), which it must not take the focus from.
class Screens : public ::testing::TestWithParam<const char*> {};

TEST_P(Screens, SettingsInBothLayoutsAndTheOverlay) {
    const std::string theme = GetParam();
    std::vector<std::string> env{"MUREL_TEST_KEYS=1"};
    if (theme == "dark") env.push_back("GTK_THEME=Adwaita:dark");
    {
        Home home;
        std::vector<std::string> first_env = env;
        first_env.push_back("MUREL_TEST_MODELS=" + home.catalogue());
        Process first({program().string()}, home.environment(first_env), home.root() / "murel.out");
        std::optional<Window> window;
        ASSERT_TRUE(eventually([&] { return (window = find_window("Murel", first.pid())) && painted(window->id); }))
            << home.log();
        EXPECT_EQ(window->width, 620);
        EXPECT_TRUE(screenshot(artefacts() / ("settings-first-run-" + theme + ".png")));
    }
    Home home;
    ModelServer models;
    home.write_settings(done_settings());
    env.push_back("MUREL_TEST_MODELS=" + models.catalogue(home));
    Process run({program().string()}, home.environment(env), home.root() / "murel.out");
    ASSERT_TRUE(ready_to_dictate(home)) << home.log();
    std::optional<Window> settings;
    ASSERT_TRUE(eventually([&] { return (settings = find_window("Murel", run.pid())) && painted(settings->id); }))
        << home.log();
    EXPECT_EQ(settings->width, 980);
    EXPECT_EQ(settings->height, 700);
    ASSERT_TRUE(eventually([&] { return active_window() == settings->id; }, 20s));
    // Nothing outside the page tells when the ready state has been drawn; it follows at once.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(screenshot(artefacts() / ("settings-" + theme + ".png")));

    const auto [screen_width, screen_height] = screen_size();
    const Picture before = grab((screen_width - 560) / 2, screen_height - 148, 560, 124);
    // A tap of the dictation key records: the overlay shows over the settings window. Its place is
    // read once it is viewable: while the window manager frames a window, the window sits at the
    // top left of a frame that has not been placed yet, and reads as being at (0, 0).
    press_key("Control_R", true);
    press_key("Control_R", false);
    std::optional<Window> overlay;
    ASSERT_TRUE(eventually([&] {
        return (overlay = find_window("Murel overlay", run.pid())) && overlay->viewable && painted(overlay->id, 8);
    })) << home.log();
    // The compositor shows the window's picture a moment after the window has it.
    EXPECT_TRUE(eventually([&] {
        const Picture now = grab((screen_width - 560) / 2, screen_height - 148, 560, 124);
        return now.width == 560 && !(now.at(280, 84) == before.at(280, 84));
    })) << "the capsule never reached the screen";
    EXPECT_TRUE(screenshot(artefacts() / ("overlay-" + theme + ".png")));
    EXPECT_EQ(active_window(), settings->id) << "the overlay took the focus";
    EXPECT_EQ(accepts_focus(overlay->id), false);
    auto states = atom_list(overlay->id, "_NET_WM_STATE");
    for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_NE(std::find(states.begin(), states.end(), state), states.end()) << state;
    EXPECT_EQ(overlay->width, 560);
    EXPECT_EQ(overlay->height, 124);
    EXPECT_EQ(overlay->y + overlay->height, screen_size().second - 24) << "24 px above the bottom of the work area";
    EXPECT_EQ(overlay->x, (screen_size().first - 560) / 2) << "centred";
    // Esc cancels the recording, and the overlay goes.
    press_key("Escape", true);
    press_key("Escape", false);
    EXPECT_TRUE(eventually([&] { auto o = find_window("Murel overlay", run.pid()); return o && !o->viewable; })) << home.log();
    EXPECT_TRUE(run.running());
}

INSTANTIATE_TEST_SUITE_P(Themes, Screens, ::testing::Values("light", "dark"));

// Whether a process is stopped (by a signal) now.
bool stopped(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

// A settings page that has not loaded in time (its process held as it starts, before it holds its
// page: to the program that looks as a page process that died there without a word) is loaded
// again, once, and comes; the second load of a page that was only slow is harmless. A page process
// that ends at that moment is reported, and its page comes back without waiting for that time
// (which that case puts out of reach, so a slow load on a busy machine cannot count as a wait).
// Every page process stops as it starts (a web extension of the test's own): the test ends or
// holds the settings page's process at that moment and lets the others go on.
TEST(Program, ASettingsPageThatDoesNotLoadInTimeIsLoadedAgain) {
    // The first load's limit (90 s for a user) shortened, so the held case does not wait that long;
    // each load after it may take twice as long as the one before.
    const std::string again = "the settings window's page has not loaded after 20 s; loading it again";
    const std::string ended = "the settings window's page process ended; loading its page again";
    struct Case {
        const char* name;
        bool killed;  // else held until the page is loaded again, then let go
    } cases[] = {{"held as it started", false}, {"ended as it started", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        home.write_settings(done_settings());
        Timeline timeline(home);
        std::vector<std::string> env = {timeline.variable(),
                                        std::string("MUREL_TEST_WEB_EXTENSIONS=") + murel::test::stop_page_extension()};
        env.push_back(c.killed ? "MUREL_TEST_PAGE_LOAD_LIMIT=3600" : "MUREL_TEST_PAGE_LOAD_LIMIT=20");
        Started run(home, {"--background"}, env);
        ASSERT_TRUE(run.set_up()) << home.log();
        std::set<int> seen;
        // The next page process that has stopped as it started.
        const auto next_stopped = [&] {
            int found = 0;
            eventually(
                [&] {
                    for (auto& [child, exe] : children(run.process.pid()))
                        if (exe == "WebKitWebProcess" && !seen.contains(child) && stopped(child)) found = child;
                    return found != 0;
                },
                120s);
            seen.insert(found);
            return found;
        };
        const int overlay = next_stopped();
        ASSERT_NE(overlay, 0) << home.log();
        kill(overlay, SIGCONT);
        ASSERT_TRUE(timeline.reached("page overlay finished")) << home.log();

        // A second start opens the settings window, whose page gets a process of its own.
        Started second(home);
        EXPECT_EQ(second.process.wait(30s), 0);
        const int page = next_stopped();
        ASSERT_NE(page, 0) << home.log();
        if (c.killed) {
            kill(page, SIGKILL);
            ASSERT_TRUE(eventually([&] { return home.log().find(ended) != std::string::npos; })) << home.log();
            // Every page process that stops from now on goes on (WebKit may start more than one).
            ASSERT_TRUE(eventually(
                [&] {
                    for (auto& [child, exe] : children(run.process.pid()))
                        if (exe == "WebKitWebProcess" && child != page && stopped(child)) kill(child, SIGCONT);
                    return timeline.count("page settings finished") > 0;
                },
                240s))
                << home.log();
        } else {
            ASSERT_TRUE(eventually([&] { return home.log().find(again) != std::string::npos; }, 240s)) << home.log();
            kill(page, SIGCONT);
        }
        ASSERT_TRUE(timeline.reached("page settings finished")) << home.log();
        std::optional<Window> settings;
        EXPECT_TRUE(eventually([&] { return (settings = find_window("Murel", run.process.pid())) && painted(settings->id); }))
            << home.log();
        const std::string log = home.log();
        EXPECT_EQ(log.find(again) == std::string::npos, c.killed) << log;
        EXPECT_EQ(log.find(again), log.rfind(again)) << "loaded again once\n" << log;
        EXPECT_EQ(log.find("has not loaded after 40 s"), std::string::npos) << log;
        EXPECT_TRUE(run.process.running());
        EXPECT_EQ(log.find("restarting Murel"), std::string::npos) << log;
    }
}

// The window's picture once it has stopped changing (two pictures alike 300 ms apart), with `ready`
// holding for it; empty when that does not come.
Picture settled(unsigned long window, const std::function<bool(const Picture&)>& ready = {}) {
    Picture last;
    Picture now;
    eventually([&] {
        now = picture(window);
        const bool same = !now.empty() && now == last && (!ready || ready(now));
        last = now;
        if (!same) std::this_thread::sleep_for(300ms);
        return same;
    }, 120s);
    return now == last ? now : Picture{};
}

int channel_distance(Rgb a, Rgb b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

// Whether the settings pages' sidebar is drawn: its right edge, a sharp vertical line at x = 240
// (8 px margin, 232 px wide), runs down most of the window. The setup, and the window before its
// page has drawn anything, have the window's soft backdrop there.
bool sidebar_drawn(const Picture& p) {
    if (p.width < 260 || p.height < 600) return false;
    int edge = 0;
    for (int y = 300; y < 560; ++y) edge += channel_distance(p.at(239, y), p.at(240, y)) > 30;
    return edge > 200;
}

// Whether the setup's welcome step is drawn: its main button, in the warm pink, near the lower right.
bool setup_drawn(const Picture& p) {
    if (p.width < 620 || p.height < 700) return false;
    for (int y = 560; y < 660; ++y)
        for (int x = 420; x < 610; ++x) {
            const Rgb c = p.at(x, y);
            if (c.r > 230 && c.g < 140 && c.b > 100) return true;
        }
    return false;
}

// A first start shows the setup alone: at no moment between the window's appearance and the setup's
// does it show the settings pages' sidebar (the page waits for the state that says what to show).
TEST(Program, AFirstStartShowsTheSetupWithoutTheSidebarBeforeIt) {
    Home home;
    Started run(home);
    int pictures = 0;
    int with_sidebar = 0;
    ASSERT_TRUE(eventually(
        [&] {
            auto window = find_window("Murel", run.process.pid());
            if (!window || !window->viewable) return false;
            const Picture p = picture(window->id);
            if (p.empty()) return false;
            ++pictures;
            if (sidebar_drawn(p)) {
                if (++with_sidebar == 1) {
                    EXPECT_TRUE(screenshot(artefacts() / "first-start-sidebar.png"));
                }
            }
            return setup_drawn(p);
        },
        120s))
        << home.log();
    EXPECT_EQ(with_sidebar, 0) << "of " << pictures << " pictures";
    EXPECT_GT(pictures, 0);
}

// The settings page's process ends while the user is on another page than Home: the page loaded
// again in the same window comes back on that page. The user got there with the keyboard: Tab to
// the sidebar's Sound item and Enter, which takes the focus into the page, so the sidebar shows no
// focus ring either before or after. A window closed and shown again starts on Home.
TEST(Program, AReloadedSettingsPageComesBackOnThePageTheUserWasOn) {
    Home home;
    home.write_settings(done_settings());
    Timeline timeline(home);
    Started run(home, {"--background"}, {timeline.variable()});
    ASSERT_TRUE(run.set_up()) << home.log();
    ASSERT_TRUE(timeline.reached("page overlay finished")) << home.log();
    const std::vector<int> overlay = page_processes(run.process.pid());
    Started second(home);
    EXPECT_EQ(second.process.wait(30s), 0);
    std::optional<Window> settings;
    ASSERT_TRUE(shown(settings, "Murel", run.process.pid()));
    ASSERT_TRUE(timeline.reached("page settings finished")) << home.log();
    ASSERT_TRUE(eventually([&] { return active_window() == settings->id; }, 20s));
    const auto nav = [](const Picture& p) { return p.part(8, 60, 232, 240); };
    const Picture home_page = settled(settings->id, [](const Picture& p) { return sidebar_drawn(p); });
    ASSERT_FALSE(home_page.empty()) << home.log();

    for (int i = 0; i < 4; ++i) {  // Home, Dictation, Hotkeys, Sound
        press_key("Tab", true);
        press_key("Tab", false);
    }
    press_key("Return", true);
    press_key("Return", false);
    const Picture sound_page = settled(settings->id, [&](const Picture& p) { return nav(p) != nav(home_page); });
    ASSERT_FALSE(sound_page.empty()) << "the Sound page did not show";

    std::vector<int> page;
    for (int pid : page_processes(run.process.pid()))
        if (std::find(overlay.begin(), overlay.end(), pid) == overlay.end()) page.push_back(pid);
    ASSERT_FALSE(page.empty());
    for (int pid : page) kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] {
        return home.log().find("the settings window's page process ended; loading its page again") != std::string::npos;
    })) << home.log();
    ASSERT_TRUE(timeline.reached("page settings finished", 2)) << home.log();
    Picture again;
    const bool back = eventually([&] {
        again = picture(settings->id);
        return !again.empty() && nav(again) == nav(sound_page);
    }, 120s);
    EXPECT_TRUE(back) << (nav(again) == nav(home_page) ? "back on Home" : "the sidebar differs") << "\n" << home.log();
    if (!back) {
        EXPECT_TRUE(screenshot(artefacts() / "settings-reloaded.png"));
    }
    EXPECT_EQ(home.log().find("restarting Murel"), std::string::npos);

    // A window closed and opened again is a new one: it starts on Home.
    close_window(settings->id);
    ASSERT_TRUE(eventually([&] {
        auto gone = find_window("Murel", run.process.pid());
        return !gone || !gone->viewable;
    })) << home.log();
    Started third(home);
    EXPECT_EQ(third.process.wait(30s), 0);
    ASSERT_TRUE(shown(settings, "Murel", run.process.pid()));
    ASSERT_TRUE(timeline.reached("page settings finished", 3)) << home.log();
    const Picture reopened = settled(settings->id, [&](const Picture& p) { return nav(p) == nav(home_page); });
    EXPECT_FALSE(reopened.empty()) << "the new window does not start on Home";
}

// Tab and Shift+Tab go round the settings window: from its first control Shift+Tab reaches the
// page's last one, and Tab from there the first again. The focus never leaves the page for the
// window around it, a stop where nothing shows the focus.
TEST(Program, TabGoesRoundTheSettingsWindowWithoutAStopOutsideThePage) {
    Home home;
    home.write_settings(done_settings());
    Timeline timeline(home);
    Started run(home, {}, {timeline.variable()});
    std::optional<Window> settings;
    ASSERT_TRUE(shown(settings, "Murel", run.process.pid())) << home.log();
    ASSERT_TRUE(timeline.reached("page settings finished")) << home.log();
    ASSERT_TRUE(eventually([&] { return active_window() == settings->id; }, 20s));
    const Picture nothing = settled(settings->id, [](const Picture& p) { return sidebar_drawn(p); });
    ASSERT_FALSE(nothing.empty()) << home.log();
    const auto key = [](const char* name, bool shift = false) {
        if (shift) press_key("Shift_L", true);
        press_key(name, true);
        press_key(name, false);
        if (shift) press_key("Shift_L", false);
    };

    key("Tab");
    const Picture first = settled(settings->id, [&](const Picture& p) { return p != nothing; });
    ASSERT_FALSE(first.empty()) << "the first Tab shows no focus";
    key("Tab", true);
    const Picture last = settled(settings->id, [&](const Picture& p) { return p != first; });
    ASSERT_FALSE(last.empty()) << "Shift+Tab changed nothing";
    EXPECT_NE(last, nothing) << "Shift+Tab from the first control left nothing focused";
    if (last == nothing) {
        EXPECT_TRUE(screenshot(artefacts() / "settings-tab-round.png"));
    }
    key("Tab");
    const auto nav = [](const Picture& p) { return p.part(8, 8, 232, 300); };
    EXPECT_TRUE(eventually([&] { return nav(picture(settings->id)) == nav(first); }))
        << "Tab from the last control does not come back to the first";
}

}  // namespace
}  // namespace murel::test
