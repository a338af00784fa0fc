// System utilities on Windows (run under Wine): the Run key with a program path that holds spaces
// and non-ASCII characters, the registry values read for the build, theme and microphone consent,
// known folders redirected to a non-ASCII user folder and the fall-back, the user's languages.
#include "app/system/system.h"

#include "windows_test.h"

#include <shlobj.h>

#include <gtest/gtest.h>

namespace murel::app::system {
namespace {

namespace fs = std::filesystem;
using testing::child_role;
using testing::read_registry_text;
using testing::run_child;
using testing::SavedRegistryValue;
using testing::ScopedEnvironment;
using testing::TempFolder;

const std::wstring RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// ---- The Run key ----

// Run by the autostart test from a copy of this program in a folder of its choosing.
TEST(AutostartChild, DISABLED_Sync) {
    auto role = child_role();
    ASSERT_TRUE(role);
    sync_autostart(*role == L"enable");
}

TEST(Autostart, RunValueQuotesTheProgramPathAndDeletingItTwiceIsHarmless) {
    SavedRegistryValue saved(HKEY_CURRENT_USER, RUN_KEY, L"Murel");
    SavedRegistryValue neighbour(HKEY_CURRENT_USER, RUN_KEY, L"Murel Neighbour");
    ASSERT_TRUE(neighbour.set_text(L"C:\\Other\\other.exe"));

    // Each case starts a copy of this program, which is slow under Wine: two paths cover it.
    const std::vector<std::wstring> folders = {
        L"Program Files\\Murel Dictation",  // spaces
        // Latin, Cyrillic, CJK, outside the BMP, characters a shell would expand
        L"Zoë Ångström\\Программы 日本語 \U0001F3A4 100% $HOME",
    };
    TempFolder root;
    for (const auto& folder : folders) {
        SCOPED_TRACE(from_wide(folder));
        fs::path program = root.path() / folder / L"Murel App.exe";
        fs::create_directories(program.parent_path());
        fs::copy_file(testing::self_path(), program, fs::copy_options::overwrite_existing);

        auto run = run_child("AutostartChild.DISABLED_Sync", {{L"MUREL_CHILD", L"enable"}}, program);
        ASSERT_EQ(run.exit_code, 0u) << run.output;
        auto value = read_registry_text(HKEY_CURRENT_USER, RUN_KEY, L"Murel");
        ASSERT_TRUE(value);
        EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
        // Exactly the quoted path, the switch and one terminating NUL.
        EXPECT_EQ(from_wide(value->text), from_wide(L"\"" + program.wstring() + L"\" --background" + std::wstring(1, L'\0')));
    }

    sync_autostart(false);
    EXPECT_FALSE(read_registry_text(HKEY_CURRENT_USER, RUN_KEY, L"Murel"));
    sync_autostart(false);  // no value: nothing happens
    EXPECT_FALSE(read_registry_text(HKEY_CURRENT_USER, RUN_KEY, L"Murel"));
    auto other = read_registry_text(HKEY_CURRENT_USER, RUN_KEY, L"Murel Neighbour");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->text, std::wstring(L"C:\\Other\\other.exe") + L'\0');
}

// ---- Registry values read as decisions ----

// One registry value and what the reader makes of it.
struct RegistryCase {
    const char* name;
    std::optional<DWORD> type;  // none: the value is absent
    std::vector<BYTE> data;
    bool expected;
};

std::vector<BYTE> text_bytes(const std::wstring& text, bool terminate = true) {
    std::vector<BYTE> bytes(reinterpret_cast<const BYTE*>(text.data()),
                            reinterpret_cast<const BYTE*>(text.data() + text.size()));
    if (terminate) bytes.insert(bytes.end(), sizeof(wchar_t), 0);
    return bytes;
}

std::vector<BYTE> dword_bytes(DWORD value) {
    return std::vector<BYTE>(reinterpret_cast<const BYTE*>(&value), reinterpret_cast<const BYTE*>(&value) + 4);
}

void apply(SavedRegistryValue& value, const RegistryCase& c) {
    if (c.type) ASSERT_TRUE(value.set(*c.type, c.data.data(), static_cast<DWORD>(c.data.size())));
    else value.remove();
}

TEST(WindowsBuild, CurrentBuildNumberDecidesWindows11) {
    SavedRegistryValue build(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                             L"CurrentBuildNumber");
    const std::vector<RegistryCase> cases = {
        {"first Windows 11 build", REG_SZ, text_bytes(L"22000"), true},
        {"later build", REG_SZ, text_bytes(L"26100"), true},
        {"Windows 10", REG_SZ, text_bytes(L"19045"), false},
        {"one below", REG_SZ, text_bytes(L"21999"), false},
        {"padded with blanks", REG_SZ, text_bytes(L" 22631 "), true},
        {"extra NULs at the end", REG_SZ, text_bytes(std::wstring(L"22631") + L'\0' + L'\0'), true},
        {"no terminating NUL", REG_SZ, text_bytes(L"22631", false), true},
        {"not a number", REG_SZ, text_bytes(L"22k"), false},
        {"empty", REG_SZ, text_bytes(L""), false},
        {"beyond 32 bits", REG_SZ, text_bytes(L"4294967296"), false},
        {"longer than the buffer", REG_SZ, text_bytes(std::wstring(40, L'2')), false},
        {"a number, not a text", REG_DWORD, dword_bytes(22631), false},
        {"absent", std::nullopt, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apply(build, c);
        EXPECT_EQ(is_windows_11(), c.expected);
    }
}

TEST(Theme, TaskbarLightThemeValue) {
    SavedRegistryValue light(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                             L"SystemUsesLightTheme");
    const std::vector<RegistryCase> cases = {
        {"light", REG_DWORD, dword_bytes(1), true},
        {"dark", REG_DWORD, dword_bytes(0), false},
        {"another number", REG_DWORD, dword_bytes(2), false},
        {"a text", REG_SZ, text_bytes(L"1"), false},
        {"absent", std::nullopt, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apply(light, c);
        EXPECT_EQ(system_uses_light_theme(), c.expected);
    }
}

TEST(MicrophoneConsent, DenyInAnyOfTheThreePlacesBlocks) {
    const std::wstring consent =
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
    struct Place {
        const char* name;
        HKEY root;
        std::wstring key;
    };
    const std::vector<Place> places = {
        {"machine", HKEY_LOCAL_MACHINE, consent},
        {"user", HKEY_CURRENT_USER, consent},
        {"user, desktop programs", HKEY_CURRENT_USER, consent + L"\\NonPackaged"},
    };
    const std::vector<RegistryCase> values = {
        {"Deny", REG_SZ, text_bytes(L"Deny"), true},
        {"DENY", REG_SZ, text_bytes(L"DENY"), true},
        {"Allow", REG_SZ, text_bytes(L"Allow"), false},
        {"Denied", REG_SZ, text_bytes(L"Denied"), false},
        {"a number", REG_DWORD, dword_bytes(0), false},
    };
    std::vector<std::unique_ptr<SavedRegistryValue>> saved;
    for (const auto& place : places) {
        saved.push_back(std::make_unique<SavedRegistryValue>(place.root, place.key, L"Value"));
        saved.back()->remove();
    }
    EXPECT_FALSE(microphone_blocked()) << "no consent value anywhere";
    for (std::size_t p = 0; p < places.size(); ++p) {
        for (const auto& value : values) {
            SCOPED_TRACE(std::string(places[p].name) + ": " + value.name);
            for (auto& other : saved) other->set_text(L"Allow");
            apply(*saved[p], value);
            EXPECT_EQ(microphone_blocked(), value.expected);
        }
    }
}

// ---- Folders ----

TEST(Folders, KnownFoldersOfANonAsciiUserFolder) {
    testing::RedirectedUserFolder user;
    EXPECT_EQ(data_dir().wstring(), (user.roaming() / L"Murel").wstring());
    EXPECT_EQ(models_dir().wstring(), (user.local() / L"Murel" / L"Models" / L"whispercpp").wstring());
    EXPECT_EQ(logs_dir().wstring(), (user.local() / L"Murel" / L"Logs").wstring());
}

TEST(Folders, WithoutAKnownFolderTheTemporaryFolderHoldsTheProductFolder) {
    TempFolder temp(L"Temp Ünïcödé 临时");
    ScopedEnvironment env;
    env.set(L"TMP", temp.path().wstring());
    env.set(L"TEMP", temp.path().wstring());
    auto folder = app_folder(std::nullopt);
    // The temporary folder as the system gives it, with or without its closing separator.
    EXPECT_EQ(fs::weakly_canonical(folder.parent_path()).wstring(), fs::weakly_canonical(temp.path()).wstring());
    EXPECT_EQ(folder.filename().wstring(), L"Murel");
    EXPECT_EQ(app_folder(fs::path(L"C:\\Users\\Zoë\\AppData\\Roaming")).wstring(),
              L"C:\\Users\\Zoë\\AppData\\Roaming\\Murel");
}

// ---- Languages ----

TEST(Languages, FromTheUsersLocaleThenKeyboardLayouts) {
    // Wine takes the user's UI language from the locale it was started in: the test runner starts
    // this program in a Ukrainian locale (LC_ALL) and names the expected defaults.
    auto expected = testing::environment(L"MUREL_TEST_LANGUAGES");
    if (!expected) GTEST_SKIP() << "run by scripts/test, which sets the locale and MUREL_TEST_LANGUAGES";
    std::vector<std::string> defaults;
    std::string text = from_wide(*expected);
    for (std::size_t at = 0; at < text.size();) {
        auto space = text.find(' ', at);
        if (space == std::string::npos) space = text.size();
        if (space > at) defaults.push_back(text.substr(at, space - at));
        at = space + 1;
    }
    ASSERT_FALSE(defaults.empty());
    auto languages = windows_languages();
    ASSERT_FALSE(languages.empty());
    EXPECT_EQ(languages.front(), defaults.front());
    for (const auto& code : languages) EXPECT_TRUE(is_language_code(code)) << code;
    EXPECT_EQ(default_languages(), defaults);
}

}  // namespace
}  // namespace murel::app::system
