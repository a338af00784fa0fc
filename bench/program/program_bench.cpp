// The whole program on an X desktop of the benchmark's own (a private Xvfb with openbox and a
// compositor; PulseAudio from the test services, `scripts/services start`), with the generated
// test model served from a loopback server:
//   start to the settings window painted (a first start, in a fresh home);
//   key press to the overlay visible (XTest tap of the dictation key with MUREL_TEST_KEYS);
//   CPU time of the whole process tree (web processes included) over 60 s of idling;
//   resident memory of the tree with every window closed; the model's weights (the test model's
//   file size, `model_MiB`) are counted apart.
// Run: build/bin/program_bench (each case runs a few times; the figures are in the counters).
#include "desktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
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

void KeyPressToOverlayVisible(benchmark::State& state) {
    Home home;
    ModelServer models;
    home.write_settings(done_settings());
    Process program_process({program().string(), "--background"},
                            home.environment({"MUREL_TEST_KEYS=1", "MUREL_TEST_MODELS=" + models.catalogue(home)}),
                            home.root() / "murel.out");
    if (!ready(home)) {
        state.SkipWithError("the program did not become ready");
        return;
    }
    Display* d = XOpenDisplay(nullptr);
    KeyCode key = XKeysymToKeycode(d, XStringToKeysym("Control_R"));
    KeyCode escape = XKeysymToKeycode(d, XStringToKeysym("Escape"));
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
    ModelServer models;
    home.write_settings(done_settings());
    Process program_process({program().string(), "--background"},
                            home.environment({"MUREL_TEST_MODELS=" + models.catalogue(home)}), home.root() / "murel.out");
    if (!ready(home)) {
        state.SkipWithError("the program did not become ready");
        return;
    }
    std::this_thread::sleep_for(10s);  // let the page loads settle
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
        state.counters["model_MiB"] = static_cast<double>(fs::file_size(MUREL_TEST_MODEL)) / 1048576.0;
    }
}
BENCHMARK(IdleTreeCpuAndMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace murel::test

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    murel::test::PrivateDesktop desktop;
    if (!desktop.ready()) {
        std::fprintf(stderr, "program_bench: the private desktop did not start\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
