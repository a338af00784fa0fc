// The whole program on an X desktop of the benchmark's own (a private Xvfb with openbox and a
// compositor; PulseAudio from the test services, `scripts/services start`), with the generated
// test model served from a loopback server:
//   start to the settings window painted and its content settled (its picture the same for a
//   second after its last change; a first start, in a fresh home), ten starts;
//   key press to the overlay visible and painted, and to the capsule on the screen's pixels (XTest
//   tap of the dictation key with
//   MUREL_TEST_KEYS), with the microphone closed (opened by the press) and already open (within
//   10 s of the last hand-over);
//   CPU time of the whole process tree (web processes included) over 60 s of idling;
//   memory of the tree after many showings of the overlay and after many held dictations with speech;
//   memory of the tree with every window closed (proportional set size, so pages shared between
//   the processes count once; resident size and the private pages alone beside it), in the background from the start and after
//   the settings window was opened and closed; the model's weights (the test model's file size,
//   `model_MiB`) are counted apart;
//   WebKit's floor (`floor_*`): a bare WebKitGTK view of an empty page (webkit_floor, drawn as the
//   program draws its pages), start to its first paint and the memory of its processes with the
//   window shown and hidden, so each figure above shows which part is WebKit's own.
//
// Breakdown: the program writes its own steps to the file named by MUREL_TEST_TIMELINE (one line
// "<steady-clock ns> <step>", the benchmark reads the same clock), so each figure comes with where
// its time went: exec to main, main to the loop, the set-up step, the page process, the page served,
// the first command of its script, the load finished, the page's own first frames, the tray made
// (after them), the window mapped and painted; key to the key
// message, the controller's start, the microphone ready, the recording overlay, the overlay shown,
// its window mapped (`mapped_s`, the program's map event), the page's answer that it has run the
// state (`state_run_s`), the first picture asked for, come, painted on the window and revealed, the
// window seen viewable (`visible_s`) and its picture read back (`painted_s`). Every counter is the
// median of the iterations, in seconds (`*_s`) or MiB.
// The memory figures count the tree's pages once too (`unique_MiB`, run as root), with what the
// program, its page processes and its network process each add (`program_unique_MiB`, …);
// MUREL_BENCH_MAPPINGS=1 writes those pages by process and mapping (a library, the heap, anonymous
// memory) to the error output at every sample.
//
// Dictations beside a build (DictationsBesideABuild): ten dictations, key release to text, with the
// program's own thread rule and with two threads at most, while `ninja` builds beside it.
//
// Comparison: MUREL_BENCH_OTHER=<another murel> runs that program too, interleaved start by start
// (ABAB...), and reports its figures with the prefix `other_`, so a before/after pair is measured in
// one run under the same load. MUREL_BENCH_FLOOR=1 starts WebKit's floor after every start of the
// settings window too (`floor_*` figures of StartToSettingsPainted), so both meet the same load.
// MUREL_BENCH_PROGRAM=<a murel> measures that program in place of this build's (a copy, say, so the
// build can go on meanwhile).
//
// Run: build/bin/program_bench (the figures are in the counters).
#include "desktop.h"
#include "receiver.h"
#include "speech.h"
#include "test_paths.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <unordered_set>

extern char** environ;

namespace murel::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Json done_settings() {
    return {{"hotkey", "right-ctrl"}, {"activation", "tap-or-hold"}, {"languages", {"en"}}, {"setup_done", true}};
}

// The programs compared: this build's, and the one named by MUREL_BENCH_OTHER.
struct Variant {
    std::string prefix;
    fs::path path;
};
std::vector<Variant> variants() {
    const char* own = std::getenv("MUREL_BENCH_PROGRAM");
    std::vector<Variant> all{{"", own && *own ? fs::path(own) : program()}};
    if (const char* other = std::getenv("MUREL_BENCH_OTHER"); other && *other) all.push_back({"other_", other});
    return all;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return -1.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Samples by name; each becomes one counter, the median.
class Figures {
public:
    void add(const std::string& name, double value) { samples_[name].push_back(value); }
    // With MUREL_BENCH_SAMPLES=1 every sample is written to the error output too.
    void report(benchmark::State& state) const {
        const char* all = std::getenv("MUREL_BENCH_SAMPLES");
        for (const auto& [name, values] : samples_) {
            state.counters[name] = median(values);
            if (all && std::string_view(all) == "1") {
                std::fprintf(stderr, "%s:", name.c_str());
                for (double v : values) std::fprintf(stderr, " %.4f", v);
                std::fprintf(stderr, "\n");
            }
        }
    }

private:
    std::map<std::string, std::vector<double>> samples_;
};

// The program's steps from its timeline file: the first instant of a step at or after `since`.
class Timeline {
public:
    explicit Timeline(fs::path file) : file_(std::move(file)) {}
    std::optional<Clock::time_point> first(const std::string& step, Clock::time_point since) const {
        std::ifstream in(file_);
        std::string line;
        while (std::getline(in, line)) {
            auto space = line.find(' ');
            if (space == std::string::npos || line.compare(space + 1, std::string::npos, step) != 0) continue;
            Clock::time_point at{std::chrono::nanoseconds(std::stoll(line.substr(0, space)))};
            if (at >= since) return at;
        }
        return std::nullopt;
    }
    // Adds "<prefix><name>_s", the time from `since` to the step, when the step came.
    void add(Figures& figures, const std::string& prefix, const std::string& name, const std::string& step,
             Clock::time_point since) const {
        if (auto at = first(step, since)) figures.add(prefix + name + "_s", seconds_between(since, *at));
    }

private:
    fs::path file_;
};

// Polls `done` every 5 ms until it holds or `timeout` passes; the instant it was first seen to hold.
std::optional<Clock::time_point> when(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (done()) return Clock::now();
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

std::vector<int> tree(int pid) {
    std::vector<int> all{pid};
    for (std::size_t i = 0; i < all.size(); ++i)
        for (auto& [child, exe] : children(all[i])) all.push_back(child);
    return all;
}

std::string exe_name(int pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

// User and system time of a process, in clock ticks.
long cpu_ticks(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// A field of /proc/PID/smaps_rollup ("Pss:", "Rss:"), in KiB.
long rollup_kib(int pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return 0;
}

// The kind of a process of the tree: the program, a page process or the network process.
std::string process_kind(int pid, int program_pid) {
    if (pid == program_pid) return "program";
    const std::string exe = exe_name(pid);
    if (exe.find("WebProcess") != std::string::npos) return "web";
    if (exe.find("NetworkProcess") != std::string::npos) return "network";
    return "other";
}

// What a mapping of /proc/PID/smaps holds, in a word: a file's name (a library), "[heap]", "anon",
// "memfd" or "shm" (memory shared between the processes), "gpu" (a graphics device), "[stack]".
std::string mapping_kind(const std::string& line) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    if (path.empty()) return "anon";
    if (path.rfind("/memfd:", 0) == 0) return "memfd";
    if (path.rfind("/dev/shm/", 0) == 0) return "shm";
    if (path.rfind("/dev/dri/", 0) == 0) return "gpu";
    if (path.front() == '[') return path.substr(0, path.find(']') + 1);
    return fs::path(path.substr(0, path.find(" (deleted)"))).filename().string();
}

// The resident pages of the program's tree (`pids`, the program first), each page counted once:
// what the tree holds whoever else maps the same library pages. The proportional size falls when
// other programs on the machine load the same libraries and rises when they end (by 50 MiB at one
// sample of a WebKit tree whose resident size stayed the same); this does neither. A page goes to
// the first process and mapping seen holding it, the processes taken in the order program, page
// processes, network process: so `by_process["web"]` is what the page processes add to the
// program's pages. It reads the physical frame numbers of /proc/PID/pagemap, which only root is
// given: empty for anyone else.
struct UniquePages {
    long total_kib = 0;
    std::map<std::string, long> by_process;  // "program", "web", "network", "other"
    std::map<std::string, long> by_mapping;  // "<process kind> <mapping kind>"
};
UniquePages unique_pages(std::vector<int> pids, int program_pid) {
    constexpr std::uint64_t kPresent = 1ULL << 63;
    constexpr std::uint64_t kFrame = (1ULL << 55) - 1;
    const auto page_kib = static_cast<long>(sysconf(_SC_PAGESIZE) / 1024);
    const auto page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    static const std::map<std::string, int> order{{"program", 0}, {"web", 1}, {"network", 2}, {"other", 3}};
    std::vector<std::pair<std::string, int>> kinds;
    for (int pid : pids) kinds.emplace_back(process_kind(pid, program_pid), pid);
    std::stable_sort(kinds.begin(), kinds.end(),
                     [](const auto& a, const auto& b) { return order.at(a.first) < order.at(b.first); });
    UniquePages pages;
    std::unordered_set<std::uint64_t> frames;
    std::vector<std::uint64_t> entries;
    for (const auto& [kind, pid] : kinds) {
        const std::string dir = "/proc/" + std::to_string(pid);
        const int pagemap = open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        if (pagemap < 0) continue;
        std::ifstream smaps(dir + "/smaps");
        std::string line, mapping;
        unsigned long start = 0, end = 0;
        while (std::getline(smaps, line)) {
            unsigned long from = 0, to = 0;
            if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
                start = from;
                end = to;
                mapping = kind + " " + mapping_kind(line);
                continue;
            }
            // Only the mappings with resident pages are read: the reserved address space of a page
            // process is many gigabytes.
            if (line.rfind("Rss:", 0) != 0 || std::stol(line.substr(4)) == 0) continue;
            for (unsigned long at = start; at < end;) {
                const std::size_t count = std::min<unsigned long>((end - at) / page, 65536);
                entries.resize(count);
                const auto want = static_cast<ssize_t>(count * sizeof(std::uint64_t));
                if (pread(pagemap, entries.data(), want, static_cast<off_t>(at / page * sizeof(std::uint64_t))) != want)
                    break;
                for (std::uint64_t entry : entries) {
                    if (!(entry & kPresent)) continue;
                    if ((entry & kFrame) == 0) {  // frame numbers hidden: not root
                        close(pagemap);
                        return {};
                    }
                    if (!frames.insert(entry & kFrame).second) continue;
                    pages.total_kib += page_kib;
                    pages.by_process[kind] += page_kib;
                    pages.by_mapping[mapping] += page_kib;
                }
                at += count * page;
            }
        }
        close(pagemap);
    }
    return pages;
}

// The environment of a benchmarked start: the home's, the timeline file and `extra`. The engine
// keeps the program's own thread count (an empty value leaves the tests' one thread out).
std::vector<std::string> bench_environment(const Home& home, std::vector<std::string> extra) {
    extra.push_back("MUREL_TEST_TIMELINE=" + (home.root() / "timeline").string());
    extra.push_back("MUREL_TEST_ENGINE_THREADS=");
    return home.environment(extra);
}

// Asks the window manager to close a window, as its close button does.
void close_window(unsigned long window) {
    Display* d = XOpenDisplay(nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &event);
    XSync(d, False);
    XCloseDisplay(d);
}

// The instant a window's picture last changed before it stayed the same for a second: its content
// settled (the page's state drawn, its fonts and pictures in). Watched from `painted_at` on; none
// when it kept changing for `limit`.
std::optional<Clock::time_point> settled(unsigned long window, Clock::time_point painted_at,
                                         std::chrono::milliseconds limit = 15s) {
    Picture last = picture(window);
    Clock::time_point changed = painted_at;
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
        Picture now = picture(window);
        if (now != last) {
            last = std::move(now);
            changed = Clock::now();
        } else if (Clock::now() - changed >= 1s) {
            return changed;
        }
    }
    return std::nullopt;
}

// One start of WebKit's floor (webkit_floor) to its window mapped, painted and settled, as
// `floor_*` figures; false when it was not painted within 120 s.
bool floor_start(Figures& figures) {
    Home home;
    const auto start = Clock::now();
    Process floor({murel::test::webkit_floor()}, home.environment(), home.root() / "floor.out");
    std::optional<Window> window;
    auto mapped = when([&] { return (window = find_window("WebKit floor", floor.pid())) && window->viewable; }, 120s);
    auto painted_at = mapped ? when([&] { return painted(window->id); }, 120s) : std::nullopt;
    if (!painted_at) return false;
    figures.add("floor_mapped_s", seconds_between(start, *mapped));
    figures.add("floor_painted_s", seconds_between(start, *painted_at));
    if (auto at = settled(window->id, *painted_at)) figures.add("floor_settled_s", seconds_between(start, *at));
    return true;
}

void StartToSettingsPainted(benchmark::State& state) {
    Figures figures;
    const auto programs = variants();
    for (auto _ : state) {
        double took = 0;
        for (const auto& variant : programs) {
            Home home;
            Timeline timeline(home.root() / "timeline");
            const std::string& p = variant.prefix;
            auto start = Clock::now();
            Process program_process({variant.path.string()},
                                    bench_environment(home, {"MUREL_TEST_MODELS=" + home.catalogue()}),
                                    home.root() / "murel.out");
            std::optional<Window> window;
            auto mapped = when([&] { return (window = find_window("Murel", program_process.pid())) && window->viewable; },
                               120s);
            auto painted_at = mapped ? when([&] { return painted(window->id); }, 120s) : std::nullopt;
            if (!painted_at) {
                state.SkipWithError("the settings window was not painted within 120 s");
                return;
            }
            // The page's own steps may still be on their way when the picture is there.
            eventually([&] { return timeline.first("page settings finished", start).has_value(); }, 10s);
            // This build makes its tray after the page's first frames (a build that does not says
            // nothing of either).
            if (p.empty()) eventually([&] { return timeline.first("tray built", start).has_value(); }, 15s);
            timeline.add(figures, p, "main", "main", start);
            timeline.add(figures, p, "loop", "loop", start);
            timeline.add(figures, p, "setup", "setup", start);
            timeline.add(figures, p, "setup_done", "setup done", start);
            timeline.add(figures, p, "web_process", "web process", start);
            timeline.add(figures, p, "page_committed", "page settings committed", start);
            timeline.add(figures, p, "page_served", "served /index.html to settings", start);
            timeline.add(figures, p, "first_command", "command get_state", start);
            timeline.add(figures, p, "page_finished", "page settings finished", start);
            timeline.add(figures, p, "page_painted", "page settings painted", start);
            timeline.add(figures, p, "tray", "tray", start);
            timeline.add(figures, p, "tray_built", "tray built", start);
            figures.add(p + "mapped_s", seconds_between(start, *mapped));
            figures.add(p + "painted_s", seconds_between(start, *painted_at));
            if (auto at = settled(window->id, *painted_at)) figures.add(p + "settled_s", seconds_between(start, *at));
            if (p.empty()) took = seconds_between(start, *painted_at);
        }
        // MUREL_BENCH_FLOOR=1: WebKit's floor started after every start of the programs, so both
        // meet the same load.
        if (const char* floor = std::getenv("MUREL_BENCH_FLOOR"); floor && std::string(floor) == "1" && !floor_start(figures)) {
            state.SkipWithError("the floor's window was not painted within 120 s");
            return;
        }
        state.SetIterationTime(took);
    }
    figures.report(state);
}
BENCHMARK(StartToSettingsPainted)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Started in the background with the served models; false when it did not become ready.
bool ready(const Home& home) {
    return eventually(
        [&] {
            auto log = home.log();
            return log.find("ready for dictation") != std::string::npos &&
                   log.find("keyboard hook installed") != std::string::npos;
        },
        240s);
}

bool overlay_viewable(int pid) {
    auto overlay = find_window("Murel overlay", pid);
    return overlay && overlay->viewable;
}

// One program ready for dictation in the background, for the key cases.
struct ReadyProgram {
    Home home;
    std::optional<Process> process;
    Timeline timeline{home.root() / "timeline"};
    ReadyProgram(const ModelServer& models, const fs::path& path) {
        home.write_settings(done_settings());
        process.emplace(std::vector<std::string>{path.string(), "--background"},
                        bench_environment(home, {"MUREL_TEST_KEYS=1", "MUREL_TEST_MODELS=" + models.catalogue(home)}),
                        home.root() / "murel.out");
    }
    int pid() { return process->pid(); }
};

// The overlay's place on the screen (centred, its lower edge 24 px above the bottom).
std::pair<int, int> overlay_place() {
    const auto [width, height] = screen_size();
    return {(width - 560) / 2, height - 148};
}

// Whether the screen shows the capsule: across the middle of the overlay's place (its row 84), many
// pixels far from what the same pixels were before the showing. Without a compositor the desktop
// there is the X server's own black-and-white weave, where the dark capsule changes only the white
// half of the pixels; with one it is a plain wallpaper, which the capsule darkens across its width.
bool capsule_on_screen(const Picture& before, int left, int top) {
    const Picture row = grab(left, top + 84, 560, 1);
    if (row.empty() || before.empty()) return false;
    int changed = 0;
    for (int x = 0; x < 560; ++x) {
        const Rgb& now = row.at(x, 0);
        const Rgb& was = before.at(x, 84);
        if (std::abs((now.r + now.g + now.b) - (was.r + was.g + was.b)) > 150) ++changed;
    }
    return changed > 150;
}

// Taps the dictation key and measures until the overlay is visible, then painted, and until the
// screen's pixels show the capsule (`screen_s`, grabbed every millisecond); adds the figures with
// `prefix`. The seconds to visible; none when the overlay did not show.
std::optional<double> measure_press(Display* d, ReadyProgram& program, Figures& figures, const std::string& prefix) {
    const KeyCode key = XKeysymToKeycode(d, XStringToKeysym("Control_R"));
    const auto [left, top] = overlay_place();
    const Picture before = grab(left, top, 560, 124);
    // The overlay window is made once, at the start, and only mapped and unmapped after: found
    // before the tap, so each turn below asks the server two short questions (a search among all
    // windows takes longer than the showing's own steps, and would delay the screen's grabs).
    const auto window = find_window("Murel overlay", program.pid());
    if (!window) return std::nullopt;
    auto start = Clock::now();
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    XFlush(d);
    // The screen and the window's state every millisecond.
    std::optional<Clock::time_point> on_screen, visible;
    while ((!on_screen || !visible) && Clock::now() < start + 30s) {
        if (!on_screen && capsule_on_screen(before, left, top)) on_screen = Clock::now();
        if (!visible && viewable(window->id).value_or(false)) visible = Clock::now();
        std::this_thread::sleep_for(1ms);
    }
    if (on_screen) figures.add(prefix + "screen_s", seconds_between(start, *on_screen));
    if (!visible) return std::nullopt;
    auto overlay = find_window("Murel overlay", program.pid());
    auto painted_at = when([&] { return overlay && painted(overlay->id, 16); }, 10s);
    const Timeline& t = program.timeline;
    t.add(figures, prefix, "key_message", "key message", start);
    t.add(figures, prefix, "dictation_start", "dictation start", start);
    t.add(figures, prefix, "microphone_ready", "microphone ready", start);
    t.add(figures, prefix, "recording_overlay", "recording overlay", start);
    t.add(figures, prefix, "overlay_shown", "overlay shown", start);
    t.add(figures, prefix, "mapped", "overlay mapped", start);
    t.add(figures, prefix, "state_run", "overlay state run", start);
    t.add(figures, prefix, "picture_asked", "overlay picture asked", start);
    t.add(figures, prefix, "picture", "overlay picture", start);
    t.add(figures, prefix, "picture_painted", "overlay painted", start);
    t.add(figures, prefix, "revealed", "overlay revealed", start);
    figures.add(prefix + "visible_s", seconds_between(start, *visible));
    if (painted_at) figures.add(prefix + "painted_s", seconds_between(start, *painted_at));
    return seconds_between(start, *visible);
}

void tap(Display* d, const char* keysym) {
    const KeyCode key = XKeysymToKeycode(d, XStringToKeysym(keysym));
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    XFlush(d);
}

bool wait_hidden(ReadyProgram& program) {
    return eventually([&] { return !overlay_viewable(program.pid()); }, 30s);
}

// Each iteration, for each program: a press with the microphone closed (the idle close has run),
// ended with Esc; then a dictation ended by a second press (its hand-over keeps the microphone open
// for 10 s) and a press within those 10 s, ended with Esc.
void KeyPressToOverlayVisible(benchmark::State& state) {
    ModelServer models;
    FocusWindow focus;  // whatever a dictation types lands here
    std::vector<std::pair<Variant, std::unique_ptr<ReadyProgram>>> programs;
    for (const auto& variant : variants()) {
        programs.emplace_back(variant, std::make_unique<ReadyProgram>(models, variant.path));
        if (!ready(programs.back().second->home)) {
            state.SkipWithError("the program did not become ready");
            return;
        }
    }
    Display* d = XOpenDisplay(nullptr);
    Figures figures;
    for (auto _ : state) {
        double took = 0;
        for (auto& [variant, program] : programs) {
            // Microphone closed: the idle close comes 10 s after the last hand-over at the latest.
            eventually([&] {
                auto log = program->home.log();
                auto opened = log.rfind("microphone open:");
                return opened == std::string::npos || log.find("microphone closed after idle", opened) != std::string::npos;
            }, 20s);
            auto closed = measure_press(d, *program, figures, variant.prefix + "closed_");
            if (!closed) {
                state.SkipWithError("the overlay did not show");
                break;
            }
            if (variant.prefix.empty()) took = *closed;
            tap(d, "Escape");
            wait_hidden(*program);
            // A dictation handed over, then a press with the microphone open.
            tap(d, "Control_R");
            eventually([&] { return overlay_viewable(program->pid()); }, 30s);
            std::this_thread::sleep_for(300ms);
            tap(d, "Control_R");
            wait_hidden(*program);
            if (!measure_press(d, *program, figures, variant.prefix + "open_")) {
                state.SkipWithError("the overlay did not show");
                break;
            }
            tap(d, "Escape");
            wait_hidden(*program);
        }
        state.SetIterationTime(took > 0 ? took : 1e-3);
    }
    XCloseDisplay(d);
    figures.report(state);
}

BENCHMARK(KeyPressToOverlayVisible)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The process tree's memory now: proportional and resident sizes, the program's own and the web
// processes' apart. With MUREL_BENCH_MAPPINGS=1 the pages counted once are written to the error
// output by process and mapping too (each above 1 MiB, the largest first).
void add_memory(Figures& figures, const std::string& prefix, int pid) {
    long pss = 0, rss = 0, uss = 0, program_pss = 0, web_pss = 0, network_pss = 0;
    auto pids = tree(pid);
    for (int each : pids) {
        const long p = rollup_kib(each, "Pss:");
        pss += p;
        rss += rollup_kib(each, "Rss:");
        uss += rollup_kib(each, "Private_Clean:") + rollup_kib(each, "Private_Dirty:");
        const std::string kind = process_kind(each, pid);
        if (kind == "program") program_pss = p;
        else if (kind == "web") web_pss += p;
        else if (kind == "network") network_pss += p;
    }
    figures.add(prefix + "processes", static_cast<double>(pids.size()));
    figures.add(prefix + "pss_MiB", pss / 1024.0);
    figures.add(prefix + "rss_MiB", rss / 1024.0);
    // The pages that no other process maps (they grow when other programs that mapped the same
    // library pages end).
    figures.add(prefix + "private_MiB", uss / 1024.0);
    figures.add(prefix + "program_pss_MiB", program_pss / 1024.0);
    figures.add(prefix + "web_pss_MiB", web_pss / 1024.0);
    figures.add(prefix + "network_pss_MiB", network_pss / 1024.0);
    // Its pages counted once, whatever other programs run, and what each kind of process adds.
    const UniquePages unique = unique_pages(pids, pid);
    figures.add(prefix + "unique_MiB", unique.total_kib / 1024.0);
    for (const char* kind : {"program", "web", "network"}) {
        auto it = unique.by_process.find(kind);
        figures.add(prefix + kind + "_unique_MiB", (it == unique.by_process.end() ? 0 : it->second) / 1024.0);
    }
    if (const char* mappings = std::getenv("MUREL_BENCH_MAPPINGS"); mappings && std::string_view(mappings) == "1") {
        std::vector<std::pair<long, std::string>> largest;
        for (const auto& [name, kib] : unique.by_mapping)
            if (kib >= 1024) largest.emplace_back(kib, name);
        std::sort(largest.rbegin(), largest.rend());
        std::fprintf(stderr, "%sunique: %.1f MiB\n", prefix.c_str(), unique.total_kib / 1024.0);
        for (const auto& [kib, name] : largest) std::fprintf(stderr, "  %7.1f MiB  %s\n", kib / 1024.0, name.c_str());
    }
}

// In the background from the start: idle CPU over 60 s and the memory; then the settings window is
// opened (a second start asks for it), painted, closed, and the memory is taken again 10 s later.
void IdleTreeCpuAndMemory(benchmark::State& state) {
    ModelServer models;
    Figures figures;
    for (auto _ : state) {
        for (const auto& variant : variants()) {
            ReadyProgram program(models, variant.path);
            const std::string& p = variant.prefix;
            if (!ready(program.home)) {
                state.SkipWithError("the program did not become ready");
                return;
            }
            std::this_thread::sleep_for(10s);  // let the page loads settle
            auto pids = tree(program.pid());
            long before = 0;
            for (int pid : pids) before += cpu_ticks(pid);
            auto start = Clock::now();
            std::this_thread::sleep_for(60s);
            long after = 0;
            pids = tree(program.pid());
            for (int pid : pids) after += cpu_ticks(pid);
            double seconds = seconds_between(start, Clock::now());
            double cpu = static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
            figures.add(p + "cpu_percent", 100.0 * cpu / seconds);
            add_memory(figures, p + "background_", program.pid());

            Process second({variant.path.string()}, program.home.environment(), program.home.root() / "second.out");
            second.wait(30s);
            std::optional<Window> window;
            bool shown = eventually(
                [&] { return (window = find_window("Murel", program.pid())) && painted(window->id); }, 120s);
            if (shown) {
                add_memory(figures, p + "settings_open_", program.pid());
                close_window(window->id);
                eventually([&] { return !find_window("Murel", program.pid()); }, 30s);
                std::this_thread::sleep_for(10s);
                add_memory(figures, p + "settings_closed_", program.pid());
            }
        }
        state.SetIterationTime(60);
    }
    figures.add("model_MiB", static_cast<double>(fs::file_size(murel::test::test_model())) / 1048576.0);
    figures.report(state);
}
BENCHMARK(IdleTreeCpuAndMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The overlay shown many times (MUREL_BENCH_SHOWINGS, 500 by default), each a tap of the dictation
// key ended with Esc: the tree's memory and the overlay page process's, every 50 showings
// (`showings_<n>_…`), so that a growth at each showing shows as a slope instead of a level.
void OverlayShownManyTimes(benchmark::State& state) {
    ModelServer models;
    const char* wanted = std::getenv("MUREL_BENCH_SHOWINGS");
    const int showings = wanted ? std::max(1, std::atoi(wanted)) : 500;
    Figures figures;
    for (auto _ : state) {
        for (const auto& variant : variants()) {
            ReadyProgram program(models, variant.path);
            if (!ready(program.home)) {
                state.SkipWithError("the program did not become ready");
                return;
            }
            Display* d = XOpenDisplay(nullptr);
            const auto start = Clock::now();
            for (int shown = 0; shown <= showings; ++shown) {
                if (shown % 50 == 0 || shown == showings)
                    add_memory(figures, variant.prefix + "showings_" + std::to_string(shown) + "_", program.pid());
                if (shown == showings) break;
                tap(d, "Control_R");
                if (!eventually([&] { return overlay_viewable(program.pid()); }, 30s)) {
                    state.SkipWithError("the overlay did not show");
                    break;
                }
                tap(d, "Escape");
                wait_hidden(program);
            }
            XCloseDisplay(d);
            state.SetIterationTime(seconds_between(start, Clock::now()));
        }
    }
    figures.report(state);
}
BENCHMARK(OverlayShownManyTimes)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);


// Held dictations with speech (MUREL_BENCH_DICTATIONS, 200 by default): the key held while about
// 1.7 s of speech plays into the test's microphone, released, the text waited for in a window that
// takes it, then the overlay's hiding. The tree's memory and the overlay page process's every 50
// dictations (`dictations_<n>_…`), the programs compared in turn (each its own start), so a growth
// at each dictation shows as a slope.
void DictationsManyTimes(benchmark::State& state) {
    ModelServer models;
    TestMicrophone microphone;
    if (!microphone.ok()) return state.SkipWithError("the test microphone could not be made");
    const char* wanted = std::getenv("MUREL_BENCH_DICTATIONS");
    const int dictations = wanted ? std::max(1, std::atoi(wanted)) : 200;
    const std::vector<float> speech = speak("Please send the report today.");
    Receiver receiver;
    Figures figures;
    for (auto _ : state) {
        for (const auto& variant : variants()) {
            Home home;
            Json settings = done_settings();
            settings["microphone"] = microphone.description();
            home.write_settings(settings);
            Process run({variant.path.string(), "--background"},
                        bench_environment(home, {"MUREL_TEST_KEYS=1", "MUREL_TEST_MODELS=" + models.catalogue(home)}),
                        home.root() / "murel.out");
            if (!ready(home)) return state.SkipWithError("the program did not become ready");
            const auto start = Clock::now();
            for (int done = 0; done <= dictations; ++done) {
                if (done % 50 == 0 || done == dictations)
                    add_memory(figures, variant.prefix + "dictations_" + std::to_string(done) + "_", run.pid());
                if (done == dictations) break;
                const std::size_t before = receiver.text().size();
                press_key("Control_R", true);
                microphone.play(speech);
                press_key("Control_R", false);
                if (!receiver.wait_for([before](const auto& records) { return received_text(records).size() > before; },
                                       120s))
                    return state.SkipWithError("no text came within 120 s of the release");
                if (!eventually([&] { return !overlay_viewable(run.pid()); }, 30s))
                    return state.SkipWithError("the overlay did not go");
            }
            state.SetIterationTime(seconds_between(start, Clock::now()));
        }
    }
    figures.report(state);
}
BENCHMARK(DictationsManyTimes)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// WebKit's floor: the bare view of an empty page (webkit_floor beside this program), started ten
// times to its first paint; on the last start the memory of its tree with the window shown and, 10 s
// after a close request hid it, with the view kept hidden (as the program keeps its overlay).
void WebKitFloor(benchmark::State& state) {
    Figures figures;
    int left = static_cast<int>(state.max_iterations);
    for (auto _ : state) {
        Home home;
        auto start = Clock::now();
        Process floor({murel::test::webkit_floor()}, home.environment(), home.root() / "floor.out");
        std::optional<Window> window;
        auto mapped = when([&] { return (window = find_window("WebKit floor", floor.pid())) && window->viewable; }, 120s);
        auto painted_at = mapped ? when([&] { return painted(window->id); }, 120s) : std::nullopt;
        if (!painted_at) {
            state.SkipWithError("the floor's window was not painted within 120 s");
            return;
        }
        figures.add("floor_mapped_s", seconds_between(start, *mapped));
        figures.add("floor_painted_s", seconds_between(start, *painted_at));
        state.SetIterationTime(seconds_between(start, *painted_at));
        if (--left == 0) {
            std::this_thread::sleep_for(10s);
            add_memory(figures, "floor_open_", floor.pid());
            close_window(window->id);
            eventually([&] {
                auto shown = find_window("WebKit floor", floor.pid());
                return !shown || !shown->viewable;
            }, 30s);
            std::this_thread::sleep_for(10s);
            add_memory(figures, "floor_hidden_", floor.pid());
        }
    }
    figures.report(state);
}
BENCHMARK(WebKitFloor)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// ----- Dictations beside a build ------------------------------------------------------------------

// A speech model of a real model's sizes (MUREL_BENCH_SHAPE, "base" by default) with random
// weights, generated into the build tree on first use (the file threads_bench uses too); empty when
// it could not be made.
fs::path bench_model() {
    const char* shape_env = std::getenv("MUREL_BENCH_SHAPE");
    const std::string shape = shape_env && *shape_env ? shape_env : "base";
    const fs::path path = fs::path(binary_dir()) / "bench-models" / (shape + "-random.bin");
    if (fs::exists(path)) return path;
    fs::create_directories(path.parent_path());
    fs::path written = path;
    written += '.';
    written += std::to_string(getpid());
    std::string command = "'";
    command += modelgen();
    command += "' '" + written.string() + "' 1234 " + shape;
    std::error_code ec;
    if (std::system(command.c_str()) == 0) fs::rename(written, path, ec);
    fs::remove(written, ec);
    return fs::exists(path) ? path : fs::path();
}

// A real parallel build beside the program: `ninja -j<jobs>` of the whisper.cpp source this tree
// builds (configured into bench-build/ of the build tree, no compiler cache), started again as it
// ends, on the processors this benchmark may use, bounded by `timeout` (which signals its whole
// process group when it is ended).
class BuildLoad {
public:
    explicit BuildLoad(int jobs) {
        dir_ = fs::path(binary_dir()) / "bench-build" / "program";
        dir_ += std::to_string(getpid());
        std::error_code ec;
        fs::remove_all(dir_, ec);
        fs::create_directories(dir_, ec);
        const fs::path source = fs::path(source_dir()) / ".cache" / "whisper.cpp";
        std::string configure = "env -u CCACHE_DIR cmake -S '";
        configure += source.string() + "' -B '" + dir_.string() +
                     "' -G Ninja -DCMAKE_BUILD_TYPE=Release -DGGML_CCACHE=OFF -DWHISPER_BUILD_TESTS=OFF "
                     "-DWHISPER_BUILD_EXAMPLES=OFF >'" + (dir_ / "configure.log").string() + "' 2>&1";
        if (std::system(configure.c_str()) != 0) return;
        std::string loop = "while :; do ninja -C '";
        loop += dir_.string() + "' -j" + std::to_string(jobs) + " >/dev/null 2>&1; ninja -C '" + dir_.string() +
                "' -t clean >/dev/null 2>&1; done";
        const char* argv[] = {"timeout", "3600", "sh", "-c", loop.c_str(), nullptr};
        if (posix_spawnp(&pid_, "timeout", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
        std::this_thread::sleep_for(3s);  // its compilers under way
    }
    ~BuildLoad() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool running() const { return pid_ > 0; }

private:
    fs::path dir_;
    pid_t pid_ = 0;
};

// The processors this benchmark may use.
int affinity_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Ten dictations through the whole program beside a real build (`ninja -j<processors>`, or
// MUREL_BENCH_BUILD_JOBS): from the release of the dictation key to the text in the focused window,
// with the program's own thread rule (no cap) and with MUREL_TEST_ENGINE_THREADS=2, in blocks of
// five dictations, each in a program started for it, rule first, so both see the same build. The
// speech model has a real model's sizes (bench_model). Run it under `taskset -c <list>` to confine
// the program, its desktop and the build to a set of processors. Counters: the median and each
// quartile of release-to-text per variant (rule_*, two_*), the rule's over the other's median, and
// in the label the threads and free processors each recognition logged.
void DictationsBesideABuild(benchmark::State& state) {
    const fs::path model = bench_model();
    if (model.empty()) return state.SkipWithError("the benchmark model could not be generated");
    ModelServer models(model);
    TestMicrophone microphone;
    if (!microphone.ok()) return state.SkipWithError("the test microphone could not be made");
    const char* jobs_env = std::getenv("MUREL_BENCH_BUILD_JOBS");
    const int jobs = jobs_env && *jobs_env ? std::atoi(jobs_env) : affinity_count();
    const std::vector<float> speech = [] {
        std::vector<float> audio = speak("Please send the quarterly report to the whole team by Friday.");
        const std::vector<float> more = speak("We will deploy the new version after all of the tests have passed.");
        audio.insert(audio.end(), more.begin(), more.end());
        return audio;
    }();
    Receiver receiver;
    BuildLoad build(jobs);
    if (!build.running()) return state.SkipWithError("the build could not be started");
    struct Variant {
        std::string name, threads;
    };
    const Variant variants[] = {{"rule", ""}, {"two", "2"}};
    std::map<std::string, std::vector<double>> seconds;
    std::map<std::string, std::string> logged;
    const std::regex recognizing("recognizing [0-9.]+ s of audio with (\\d+) threads \\(([0-9.]+) processors free\\)");
    for (auto _ : state) {
        for (int block = 0; block < 4; ++block) {
            const Variant& variant = variants[block % 2];
            Home home;
            Json settings = done_settings();
            settings["microphone"] = microphone.description();
            home.write_settings(settings);
            Process run({program().string(), "--background"},
                            home.environment({"MUREL_TEST_KEYS=1", "MUREL_TEST_MODELS=" + models.catalogue(home),
                                              "MUREL_TEST_ENGINE_THREADS=" + variant.threads}),
                            home.root() / "murel.out");
            if (!ready(home)) return state.SkipWithError("the program did not become ready");
            for (int i = 0; i < 5; ++i) {
                const std::size_t before = receiver.text().size();
                press_key("Control_R", true);
                microphone.play(speech);
                press_key("Control_R", false);
                const auto released = Clock::now();
                if (!receiver.wait_for([before](const auto& records) { return received_text(records).size() > before; },
                                       120s))
                    return state.SkipWithError("no text came within 120 s of the release");
                seconds[variant.name].push_back(seconds_between(released, Clock::now()));
                std::this_thread::sleep_for(1500ms);  // the overlay's message goes, the program settles
            }
            const std::string log = home.log();
            for (auto it = std::sregex_iterator(log.begin(), log.end(), recognizing); it != std::sregex_iterator(); ++it)
                logged[variant.name] += (*it)[1].str() + "@" + (*it)[2].str() + ' ';
        }
        state.SetIterationTime(1.0);
    }
    auto quantile = [](std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
    };
    for (const auto& [name, values] : seconds) {
        state.counters[name + "_median_s"] = median(values);
        state.counters[name + "_q1_s"] = quantile(values, 0.25);
        state.counters[name + "_q3_s"] = quantile(values, 0.75);
    }
    state.counters["rule_vs_two"] = median(seconds["rule"]) / median(seconds["two"]);
    state.counters["build_jobs"] = jobs;
    state.counters["processors"] = affinity_count();
    std::string label = "rule: ";
    label += logged["rule"] + "| two: " + logged["two"];
    state.SetLabel(label);
}
BENCHMARK(DictationsBesideABuild)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace murel::test

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    murel::test::PrivateDesktop desktop;
    if (!desktop.ready()) {
        std::fprintf(stderr, "program_bench: the private desktop did not start\n");
        return 1;
    }
    // MUREL_BENCH_COMPOSITOR: the desktop's compositor in place of xcompmgr ("none": without one).
    if (const char* compositor = std::getenv("MUREL_BENCH_COMPOSITOR"); compositor && *compositor) {
        std::vector<std::string> argv;
        if (std::string_view(compositor) != "none") argv.emplace_back(compositor);
        if (!murel::test::use_compositor(argv)) {
            std::fprintf(stderr, "program_bench: the compositor %s did not start\n", compositor);
            return 1;
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
