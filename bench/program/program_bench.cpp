// The whole program on the test desktop (needs DISPLAY, and for the key a running key hook):
//   start to the settings window painted (a first start, in a fresh home);
//   key press to the overlay visible (XTest press of the dictation key with MUREL_TEST_KEYS);
//   CPU time of the whole process tree (web processes included) over 60 s of idling;
//   resident memory of the tree with every window closed (no model loaded).
// Run: build/bin/program_bench (each case runs once; the figures are in the counters).
#include "desktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace murel::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Json done_settings() {
    return {{"hotkey", "right-ctrl"}, {"activation", "tap-or-hold"}, {"languages", {"en"}}, {"setup_done", true}};
}

std::vector<int> tree(int pid) {
    std::vector<int> all{pid};
    for (std::size_t i = 0; i < all.size(); ++i)
        for (auto& [child, exe] : children(all[i])) all.push_back(child);
    return all;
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

long rss_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

void StartToSettingsPainted(benchmark::State& state) {
    for (auto _ : state) {
        Home home;
        auto start = Clock::now();
        Process program_process({program().string()}, home.environment({"MUREL_TEST_MODELS=" + home.catalogue()}), home.root() / "murel.out");
        std::optional<Window> window;
        bool ok = eventually([&] { return (window = find_window("Murel", program_process.pid())) && painted(window->id); },
                             120s);
        auto took = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok) state.SkipWithError("the settings window was not painted within 120 s");
        state.SetIterationTime(took);
        state.counters["seconds"] = took;
    }
}
BENCHMARK(StartToSettingsPainted)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void KeyPressToOverlayVisible(benchmark::State& state) {
    Home home;
    home.write_settings(done_settings());
    Process program_process({program().string(), "--background"}, home.environment({"MUREL_TEST_KEYS=1", "MUREL_TEST_MODELS=" + home.catalogue()}),
                            home.root() / "murel.out");
    if (!eventually([&] { return fs::exists(home.socket()); }, 120s)) {
        state.SkipWithError("the program did not start");
        return;
    }
    std::optional<Window> overlay;
    eventually([&] { return (overlay = find_window("Murel overlay", program_process.pid())).has_value(); });
    Display* d = XOpenDisplay(nullptr);
    KeyCode key = XKeysymToKeycode(d, XStringToKeysym("Control_R"));
    KeyCode escape = XKeysymToKeycode(d, XStringToKeysym("Escape"));
    std::this_thread::sleep_for(3s);  // the hook is installed in the background after the listener
    for (auto _ : state) {
        auto start = Clock::now();
        XTestFakeKeyEvent(d, key, True, CurrentTime);
        XTestFakeKeyEvent(d, key, False, CurrentTime);
        XFlush(d);
        bool ok = eventually([&] { return find_window("Murel overlay", program_process.pid())->viewable; }, 30s);
        auto took = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok) state.SkipWithError("the overlay did not show");
        state.SetIterationTime(took);
        // End whatever the press started and wait for the overlay to go.
        XTestFakeKeyEvent(d, escape, True, CurrentTime);
        XTestFakeKeyEvent(d, escape, False, CurrentTime);
        XFlush(d);
        eventually([&] { return !find_window("Murel overlay", program_process.pid())->viewable; }, 30s);
    }
    XCloseDisplay(d);
}
BENCHMARK(KeyPressToOverlayVisible)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void IdleTreeCpuAndMemory(benchmark::State& state) {
    Home home;
    home.write_settings(done_settings());
    Process program_process({program().string(), "--background"}, home.environment({"MUREL_TEST_MODELS=" + home.catalogue()}), home.root() / "murel.out");
    if (!eventually([&] { return fs::exists(home.socket()); }, 120s)) {
        state.SkipWithError("the program did not start");
        return;
    }
    std::this_thread::sleep_for(10s);  // let start-up work (model attempt, page loads) settle
    for (auto _ : state) {
        auto pids = tree(program_process.pid());
        long before = 0;
        for (int pid : pids) before += cpu_ticks(pid);
        auto start = Clock::now();
        std::this_thread::sleep_for(60s);
        long after = 0;
        pids = tree(program_process.pid());
        for (int pid : pids) after += cpu_ticks(pid);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        double cpu = static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
        long rss = 0;
        for (int pid : pids) rss += rss_kib(pid);
        state.SetIterationTime(seconds);
        state.counters["cpu_percent"] = 100.0 * cpu / seconds;
        state.counters["processes"] = static_cast<double>(pids.size());
        state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
        state.counters["program_rss_MiB"] = static_cast<double>(rss_kib(program_process.pid())) / 1024.0;
    }
}
BENCHMARK(IdleTreeCpuAndMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace murel::test

BENCHMARK_MAIN();
