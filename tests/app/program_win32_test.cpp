// The Windows program whole (murel.exe, run under Wine with the recording webview in the place of
// the WebView2 layer), as a user meets it: installed in a folder with spaces and non-ASCII letters,
// it downloads the generated test model and the voice detector from the loopback test server
// (WinHTTP), the dictation key is held through SendInput while speech plays into a private
// microphone of the test services' PulseAudio (WASAPI), and the text lands in a window of this
// process with the clipboard put back; a second start is refused and brings the first one's
// settings window forward, both its windows carry Murel's icon (as the X window manager gets it) and
// it is as DPI aware as its manifest asks; "Quit Murel" chosen in the tray menu ends it with exit
// code 0.
#include "app/store/models.h"
#include "common/utf.h"

#include "remote_server.h"
#include "test_window.h"
#include "windows_test.h"
#include "test_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace murel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::CommandLine;
using testing::eventually;
using testing::linux_shell;
using testing::read_all;
using testing::RemoteServer;
using testing::TempFolder;
using testing::window_of;
using testing::write_all;

const fs::path kProgramDir = murel::test::program_dir();
const fs::path kDetector = fs::path(murel::test::shared_fixtures()) / L"ggml-silero-v5.1.2.bin";

std::string sha256_of(const fs::path& path) { return sha256_file(path).value_or(""); }

// The program as installed: murel.exe with its libraries (the engine, its processor back-end, the
// WebView2 loader, here the stand-in that reports a runtime) in a folder of its own.
class Installed {
public:
    Installed() {
        fs::create_directories(folder_);
        for (const auto& entry : fs::directory_iterator(kProgramDir)) {
            const auto name = entry.path().filename();
            if (entry.path().extension() == L".dll" || name == L"murel.exe")
                EXPECT_TRUE(fs::copy_file(entry.path(), folder_ / name)) << from_wide(name.wstring());
        }
    }
    fs::path program() const { return folder_ / L"murel.exe"; }

private:
    TempFolder root_{L"Murel Ünïcødé"};
    fs::path folder_ = root_.path() / L"Program Files" / L"Мурель диктування";
};

// A private output with a microphone listening to it, on the test services' PulseAudio.
class Microphone {
public:
    Microphone() {
        const std::string id = std::to_string(GetCurrentProcessId());
        sink_ = "murel_program_sink_" + id;
        description_ = "Microphone (Murel Program " + id + ")";
        load("module-null-sink sink_name=" + sink_ + " rate=48000 channels=2");
        load("module-remap-source source_name=murel_program_mic_" + id + " master=" + sink_ +
             ".monitor \"source_properties='device.description=\\\"" + description_ +
             "\\\" device.form_factor=microphone'\"");
    }
    ~Microphone() {
        for (int module : modules_) linux_shell("pactl unload-module " + std::to_string(module));
    }
    bool ok() const { return modules_.size() == 2; }
    const std::string& description() const { return description_; }
    // Speaks `text` into the microphone (espeak-ng, then 48 kHz mono for paplay); returns once played.
    bool speak(const std::string& text) {
        const std::string wav = testing::linux_temp_folder() + "/speech.wav";
        auto run = linux_shell("espeak-ng -w " + wav + ".raw.wav '" + text + "' && sox " + wav + ".raw.wav -r 48000 -c 1 -b 16 " +
                               wav + " && paplay --device=" + sink_ + " " + wav + "; rc=$?; rm -f " + wav + " " + wav +
                               ".raw.wav; test $rc -eq 0");
        EXPECT_EQ(run.status, 0u) << run.out;
        return run.status == 0;
    }

private:
    void load(const std::string& args) {
        auto run = linux_shell("pactl load-module " + args);
        EXPECT_EQ(run.status, 0u) << run.out;
        if (run.status == 0) modules_.push_back(std::atoi(run.out.c_str()));
    }
    std::string sink_;
    std::string description_;
    std::vector<int> modules_;
};

std::wstring clipboard_text() {
    std::wstring text;
    for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i) Sleep(20);
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
            text = chars;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

bool set_clipboard_text(const std::wstring& text) {
    if (!OpenClipboard(nullptr)) return false;
    EmptyClipboard();
    HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    bool done = false;
    if (data) {
        std::memcpy(GlobalLock(data), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        GlobalUnlock(data);
        done = SetClipboardData(CF_UNICODETEXT, data) != nullptr;
        if (!done) GlobalFree(data);
    }
    CloseClipboard();
    return done;
}

void press_right_ctrl(bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = VK_RCONTROL;
    input.ki.wScan = 0x1D;
    input.ki.dwFlags = KEYEVENTF_EXTENDEDKEY | (down ? 0 : KEYEVENTF_KEYUP);
    SendInput(1, &input, sizeof input);
}

// Murel's icon at `size` pixels from the program file, as ARGB pixels row by row.
std::vector<std::uint32_t> icon_pixels(const fs::path& program, int size) {
    std::vector<std::uint32_t> pixels;
    HMODULE file = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    auto icon = file ? static_cast<HICON>(LoadImageW(file, MAKEINTRESOURCEW(32512), IMAGE_ICON, size, size, 0)) : nullptr;
    ICONINFO info{};
    if (icon && GetIconInfo(icon, &info)) {
        BITMAPINFO format{};
        format.bmiHeader = {sizeof(BITMAPINFOHEADER), size, -size, 1, 32, BI_RGB};
        pixels.resize(static_cast<std::size_t>(size) * size);
        HDC screen = GetDC(nullptr);
        if (!GetDIBits(screen, info.hbmColor, 0, size, pixels.data(), &format, DIB_RGB_COLORS)) pixels.clear();
        ReleaseDC(nullptr, screen);
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
    }
    if (icon) DestroyIcon(icon);
    if (file) FreeLibrary(file);
    return pixels;
}

// The icons the X window manager is given for a window (its _NET_WM_ICON: width, height and ARGB
// pixels, for each size), by width. Wine keeps the X window of a window in a property of it.
std::map<std::uint32_t, std::vector<std::uint32_t>> window_manager_icons(HWND window) {
    std::map<std::uint32_t, std::vector<std::uint32_t>> icons;
    auto x_window = reinterpret_cast<std::uintptr_t>(GetPropW(window, L"__wine_x11_whole_window"));
    if (!x_window) return icons;
    auto run = linux_shell("xprop -id " + std::to_string(x_window) + " -notype -f _NET_WM_ICON 32c _NET_WM_ICON");
    std::vector<std::uint32_t> values;
    const auto equals = run.out.find('=');
    if (equals == std::string::npos) return icons;
    for (const char* at = run.out.c_str() + equals + 1; *at;) {
        char* end = nullptr;
        unsigned long value = std::strtoul(at, &end, 10);
        if (end == at) {
            ++at;
            continue;
        }
        values.push_back(static_cast<std::uint32_t>(value));
        at = end;
    }
    for (std::size_t at = 0; at + 2 <= values.size();) {
        const std::uint32_t width = values[at], height = values[at + 1];
        const std::size_t count = static_cast<std::size_t>(width) * height;
        if (at + 2 + count > values.size()) break;
        icons[width].assign(values.begin() + static_cast<std::ptrdiff_t>(at + 2),
                            values.begin() + static_cast<std::ptrdiff_t>(at + 2 + count));
        at += 2 + count;
    }
    return icons;
}

TEST(Program, DictatesIntoAnotherWindowIsStartedOnceAndQuitsFromTheTray) {
    RemoteServer server;
    if (!server.present()) GTEST_SKIP() << "no test server (run through murel_http_server)";
    if (!testing::environment(L"PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio: start the test services";

    // The models on the test server: the generated speech model and the real voice detector.
    TempFolder work(L"murel-program");
    const fs::path model = work.path() / L"test-model.bin";
    auto generated =
        ChildProcess(CommandLine{kProgramDir / L"murel_modelgen.exe", L"\"" + model.wstring() + L"\" 4321"}).wait();
    ASSERT_EQ(generated.exit_code, 0u) << generated.output;
    const std::string model_bytes = read_all(model);
    const std::string detector_bytes = read_all(kDetector);
    ASSERT_FALSE(model_bytes.empty());
    ASSERT_FALSE(detector_bytes.empty());
    const std::string revision(40, 'b');
    server.on("/program/maker/ggml-test.bin", murel::test::honour(model_bytes));
    server.on("/program/repo/ggml-org/whisper-vad/resolve/" + revision + "/ggml-silero-v5.1.2.bin",
              murel::test::honour(detector_bytes));
    nlohmann::json catalogue = {
        {"maker", server.base() + "/program/maker"},
        {"repository", server.base() + "/program/repo"},
        {"compact", {{"file", "ggml-test.bin"}, {"sha256", sha256_of(model)}, {"repo", "test/model"},
                     {"revision", revision}, {"size", model_bytes.size()}, {"mirrored", true}}},
        {"detector", {{"file", "ggml-silero-v5.1.2.bin"}, {"sha256", sha256_of(kDetector)}, {"repo", "ggml-org/whisper-vad"},
                      {"revision", revision}, {"size", detector_bytes.size()}, {"mirrored", false}}}};
    const fs::path catalogue_file = work.path() / L"catalogue.json";
    write_all(catalogue_file, catalogue.dump());

    // The user: the setup done, the dictation key right Ctrl, the test microphone, text pasted.
    Microphone microphone;
    ASSERT_TRUE(microphone.ok());
    testing::RedirectedUserFolder user;
    fs::create_directories(user.roaming() / L"Murel");
    write_all(user.roaming() / L"Murel" / L"settings.json",
              nlohmann::json{{"hotkey", "right-ctrl"}, {"activation", "tap-or-hold"}, {"languages", {"en"}},
                             {"insert_method", "paste"}, {"microphone", microphone.description()},
                             {"setup_done", true}, {"launch_at_login", false}}
                  .dump());
    const fs::path log_file = user.local() / L"Murel" / L"Logs" / L"murel.log";
    auto log = [&] { return read_all(log_file); };

    testing::ScopedEnvironment env;
    env.set(L"MUREL_TEST_MODE", L"1");
    env.set(L"MUREL_TEST_MODELS", catalogue_file.wstring());
    env.set(L"MUREL_TEST_KEYS", L"1");
    env.set(L"MUREL_TEST_WEBVIEW2", L"120.0.2210.91");
    Installed installed;
    ChildProcess first(CommandLine{installed.program(), L"--background"});
    ASSERT_TRUE(first.started()) << first.error();
    ASSERT_TRUE(eventually([&] { return log().find("ready for dictation") != std::string::npos; }, 300s)) << log();
    ASSERT_TRUE(eventually([&] { return log().find("keyboard hook installed") != std::string::npos; })) << log();
    bool windows_agent = false;
    for (const auto& seen : server.seen())
        windows_agent |= seen.path == "/program/maker/ggml-test.bin" && seen.agent == "Murel/1.0.0 (Windows)";
    EXPECT_TRUE(windows_agent) << "the speech model was not downloaded by the program";

    // A dictation into a window of this process, with text of the user's own on the clipboard.
    testing::TestWindow target;
    ASSERT_TRUE(target.created());
    ASSERT_TRUE(target.focus());
    ASSERT_TRUE(set_clipboard_text(L"the user's own «clipboard»"));
    press_right_ctrl(true);
    EXPECT_TRUE(eventually([&] {
        HWND overlay = window_of(first.id(), L"MurelRecordingOverlay");
        return overlay && IsWindowVisible(overlay);
    })) << log();
    EXPECT_TRUE(microphone.speak("Hello world, this is a dictation through the whole program."));
    press_right_ctrl(false);
    EXPECT_TRUE(eventually([&] { return !target.text().empty(); }, 240s)) << log();
    EXPECT_NE(log().find("microphone open: " + microphone.description()), std::string::npos) << log();
    EXPECT_NE(log().find("recognized "), std::string::npos) << log();
    EXPECT_TRUE(eventually([&] { return clipboard_text() == L"the user's own «clipboard»"; }))
        << "clipboard: " << from_wide(clipboard_text()) << "\nwindow: " << target.text() << "\n" << log();
    EXPECT_TRUE(target.focused()) << "the dictation took the focus";

    // A second start gives way and the first shows its settings window in front.
    {
        ChildProcess second(CommandLine{installed.program()});
        ASSERT_TRUE(second.started()) << second.error();
        auto gave_way = second.wait();
        EXPECT_EQ(gave_way.exit_code, 0u) << gave_way.output;
    }
    EXPECT_NE(log().find("another Murel is running; exiting"), std::string::npos) << log();
    HWND settings = nullptr;
    EXPECT_TRUE(eventually([&] {
        settings = window_of(first.id(), L"MurelRecordingSettings", L"Murel");
        return settings && IsWindowVisible(settings) && GetForegroundWindow() == settings;
    })) << "the settings window did not come forward";
    ASSERT_TRUE(first.running());

    // The running program is as DPI aware as its manifest asks, and both its windows carry Murel's
    // icon, big and small, as the desktop's window manager sees it. (Wine answers WM_GETICON only
    // within the process; the port test asks there.)
    EXPECT_EQ(testing::awareness_text(GetWindowDpiAwarenessContext(settings)), testing::program_awareness());
    const std::vector<std::uint32_t> murel_icon = icon_pixels(installed.program(), 32);
    ASSERT_EQ(murel_icon.size(), 32u * 32u);
    for (HWND window : {window_of(first.id(), L"MurelRecordingOverlay"), settings}) {
        SCOPED_TRACE(window == settings ? "settings window" : "overlay");
        auto icons = window_manager_icons(window);
        ASSERT_TRUE(icons.contains(32) && icons.contains(16)) << "icon sizes: " << icons.size();
        std::size_t differing = 0;
        for (std::size_t i = 0; i < murel_icon.size(); ++i) differing += icons[32][i] != murel_icon[i];
        EXPECT_EQ(differing, 0u) << "of the 32-pixel icon's pixels differ from Murel's";
    }

    // "Quit Murel", the tray menu's last item, chosen as a user does: right click, up, Enter.
    HWND tray = nullptr;
    ASSERT_TRUE(eventually([&] { return (tray = window_of(first.id(), L"MurelTray", L"Murel")) != nullptr; }));
    constexpr UINT kTrayMessage = WM_APP + 2;
    PostMessageW(tray, kTrayMessage, 1, WM_RBUTTONUP);
    HWND menu = nullptr;
    ASSERT_TRUE(eventually([&] { return (menu = window_of(first.id(), L"#32768")) != nullptr; })) << "no tray menu";
    PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
    PostMessageW(menu, WM_KEYUP, VK_UP, 0);
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    PostMessageW(menu, WM_KEYUP, VK_RETURN, 0);
    EXPECT_EQ(first.wait().exit_code, 0u) << log();
}

}  // namespace
}  // namespace murel::app
