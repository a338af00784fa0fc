/*
 * Tests Murel's Linux system helpers in two groups. The rule functions (the engine's language
 * table, locale, keyboard layout and build-number parsing, theme hints, Exec quoting, XDG base
 * folders) take all their input as arguments, so each case is a plain table row. The functions
 * that read the process's variables and files come after, each run under a test::TempHome and
 * changed only through home.set. The parse_exec helper reads a generated Exec value back the way a
 * desktop launcher would, so every quoting case is also checked by a round trip to the original
 * path.
 */
#include "app/system/system.h"

#include "common/log_capture.h"
#include "home.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace murel;
using namespace murel::app::system;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(LanguageTable, HoldsTheEngineCodesInOrder) {
    std::string joined;
    // Joins the codes with single spaces, so the expected string below checks both which codes the
    // table holds and their order.
    for (auto code : LANGUAGE_CODES) joined += (joined.empty() ? "" : " ") + std::string(code);
    EXPECT_EQ(joined,
              "en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th ur hr bg "
              "lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr pa si km sn yo so "
              "af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt haw ln ha ba jw su yue");
    // The lookup is an exact, case-sensitive match against the table: "haw" is listed, while "EN",
    // the unlisted "gsw" and the empty string are not.
    EXPECT_TRUE(is_language_code("haw"));
    EXPECT_FALSE(is_language_code("EN"));
    EXPECT_FALSE(is_language_code("gsw"));
    EXPECT_FALSE(is_language_code(""));
}

// The code is the part before the first '-' or '_', lowercased, with aliases mapped: fil to tl, nb
// to no, jv to jw, iw to he. A code missing from the engine table, such as gsw, is still returned
// unchanged, and a name that is empty or starts with a separator gives "".
TEST(LanguageRules, LocaleNameToCode) {
    struct Case {
        const char* locale;
        const char* code;
    } cases[] = {
        {"de-DE", "de"}, {"en_US", "en"},   {"fil-PH", "tl"}, {"nb-NO", "no"}, {"jv-ID", "jw"},
        {"iw-IL", "he"}, {"gsw-CH", "gsw"}, {"ZH-Hans-CN", "zh"}, {"ru", "ru"},   {"", ""},
        {"-US", ""},     {"sr_RS", "sr"},   {"FIL", "tl"},    {"nn-NO", "nn"},
    };
    for (const auto& c : cases) EXPECT_EQ(locale_language_code(c.locale), c.code) << c.locale;
}

// Each locale goes through locale_language_code, codes missing from the table are dropped, and
// duplicates keep only their first position; for example "en-US", "en-GB", "EN" all give "en",
// which appears once.
TEST(LanguageRules, CandidatesBecomeEngineCodesOnceEach) {
    struct Case {
        Strings locales;
        Strings codes;
    } cases[] = {
        {{"de-DE", "ru-RU"}, {"de", "ru"}},
        {{"en-US", "en-GB", "EN"}, {"en"}},
        {{"gsw-CH", "fr-CH"}, {"fr"}},
        {{"nb-NO", "no"}, {"no"}},
        {{"", "-x", "de"}, {"de"}},
        {{"fil-PH", "tl-PH"}, {"tl"}},
        {{"xx-YY"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(languages_from_locales(c.locales), c.codes);
}

// The result is the first code other than "en" followed by "en", or just "en" when there is no
// other code; later codes such as "de" after "ru" are dropped.
TEST(LanguageRules, DefaultListIsFirstOtherLanguageThenEnglish) {
    struct Case {
        Strings codes;
        Strings defaults;
    } cases[] = {
        {{}, {"en"}},
        {{"en"}, {"en"}},
        {{"de", "ru"}, {"de", "en"}},
        {{"en", "ru", "de"}, {"ru", "en"}},
    };
    for (const auto& c : cases) EXPECT_EQ(default_languages_from(c.codes), c.defaults);
}

// The buffer is UTF-16 split at every NUL. Empty pieces, including a leading run or a double NUL
// at the end, are skipped, and the pieces after a double NUL are still read. Each piece is
// converted to UTF-8, where a lone surrogate becomes the replacement character U+FFFD and a
// surrogate pair becomes a single four-byte sequence.
TEST(MultiString, SplitsAtEveryNul) {
    struct Case {
        std::u16string buffer;
        Strings pieces;
    } cases[] = {
        {std::u16string(u"en-US\0de-DE\0\0", 13), {"en-US", "de-DE"}},
        {std::u16string(u"en-US\0de-DE", 11), {"en-US", "de-DE"}},
        {std::u16string(u"\0\0ru\0", 5), {"ru"}},
        {std::u16string(), {}},
        {std::u16string(u"a\xD800" u"b", 3), {"a\xEF\xBF\xBD" "b"}},
        {std::u16string(u"\xD83D\xDE00", 2), {"\xF0\x9F\x98\x80"}},
        {std::u16string(u"\u00E9t\u00E9", 3), {"\xC3\xA9t\xC3\xA9"}},
    };
    for (const auto& c : cases) {
        // split_multi_string appends to the vector it is given, so the "kept" entry placed first
        // must still be there in front of the new pieces.
        Strings out{"kept"};
        split_multi_string(c.buffer.data(), c.buffer.size(), out);
        Strings expected{"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected);
    }
}

// The threshold is 22000, with 21999 false. Blanks, tabs and trailing NULs around the digits are
// ignored and one leading '+' is accepted, while a '-', "+-", a space inside the number, a
// trailing letter or a value too large for the parser all give false.
TEST(BuildNumber, Windows11FromBuild22000) {
    struct Case {
        std::string text;
        bool eleven;
    } cases[] = {
        {"22000", true},          {"19045", false},  {" 22631 ", true},       {"22631a", false},
        {std::string("22631\0\0", 7), true},           {"", false},           {"+22000", true},
        {"-22000", false},        {"99999999999", false}, {"21999", false},  {"2 2000", false},
        {std::string("\t22000 \0", 8), true},          {"+-22000", false},
    };
    for (const auto& c : cases) EXPECT_EQ(build_is_windows_11(c.text), c.eleven) << c.text;
}

// A non-empty LANGUAGE list wins and its entries lose any ".codeset" suffix; in the first case
// LC_ALL's fr_FR is not added. Otherwise the first of LC_ALL, LC_MESSAGES and LANG that is set is
// used, with an "@modifier" removed. C and POSIX names give nothing, and LANGUAGE="C" falls
// through to LANG.
TEST(PosixLocales, LanguageListThenTheMessagesLocale) {
    struct Case {
        const char* language;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        Strings names;
    } cases[] = {
        {"de_DE.UTF-8:ru", "fr_FR.UTF-8", nullptr, "en_US.UTF-8", {"de_DE", "ru"}},
        {nullptr, "fr_FR.UTF-8", "de_DE", "en_US.UTF-8", {"fr_FR"}},
        {"", nullptr, "sr_RS@latin", "en_US.UTF-8", {"sr_RS"}},
        {nullptr, nullptr, nullptr, "C.UTF-8", {}},
        {"C", nullptr, nullptr, "pt_BR.UTF-8", {"pt_BR"}},
        {nullptr, nullptr, nullptr, "POSIX", {}},
        {nullptr, nullptr, nullptr, nullptr, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(posix_locale_names(c.language, c.lc_all, c.lc_messages, c.lang), c.names);
}

// Layout names are not language codes: "ee" types Estonian, "et" types Amharic and "af" types
// Persian. A variant in parentheses is ignored and the name is matched without regard to case;
// unknown or empty names give "".
TEST(KeyboardLayouts, LayoutNamesMapToTheLanguagesTheyType) {
    struct Case {
        const char* layout;
        const char* code;
    } cases[] = {
        {"us", "en"}, {"gb", "en"}, {"ua", "uk"}, {"us(intl)", "en"}, {"ru(phonetic)", "ru"}, {"ee", "et"},
        {"et", "am"}, {"af", "fa"}, {"se", "sv"}, {"cz", "cs"},       {"DE", "de"},           {"xx", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(xkb_layout_language(c.layout), c.code) << c.layout;
    // The split is at commas, with blanks trimmed and empty items dropped. keyboard_file_layouts
    // returns the unquoted XKBLAYOUT value from a keyboard file and "" when the file has no such
    // line.
    EXPECT_EQ(split_xkb_layouts("us, ru(phonetic),,de"), (Strings{"us", "ru(phonetic)", "de"}));
    EXPECT_EQ(keyboard_file_layouts("# comment\nXKBMODEL=\"pc105\"\nXKBLAYOUT=\"us,ru\"\nXKBVARIANT=\",\"\n"), "us,ru");
    EXPECT_EQ(keyboard_file_layouts("XKBMODEL=pc105\n"), "");
}

// A color-scheme of prefer-dark or prefer-light, quoted or not, decides alone; "Adwaita-dark" does
// not override prefer-light. With "default" the settings.ini decides: prefer-dark-theme set to 1
// or true, spaces allowed around '=', or a theme name ending in "-dark" means dark. A GTK_THEME
// value outranks the ini, and with no hint at all the answer is dark.
TEST(SystemTheme, HintsDecideLightOrDark) {
    struct Case {
        const char* scheme;
        const char* gtk_theme;
        const char* ini;
        const char* env;
        bool light;
    } cases[] = {
        {"prefer-dark", "Adwaita", "", "", false},
        {"'prefer-light'", "Adwaita-dark", "", "", true},
        {"default", "Adwaita", "", "", true},
        {"default", "Adwaita", "[Settings]\ngtk-application-prefer-dark-theme=1\n", "", false},
        {"default", "Adwaita", "[Settings]\ngtk-application-prefer-dark-theme = true\n", "", false},
        {"default", "Adwaita", "[Settings]\ngtk-theme-name=Yaru-dark\n", "", false},
        {"default", "Adwaita", "[Settings]\ngtk-theme-name=Greybird\n", "", true},
        {"", "", "", "Adwaita:dark", false},
        {"", "", "[Settings]\ngtk-application-prefer-dark-theme=1\n", "Adwaita", true},
        {"", "", "", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(light_theme_from_hints(c.scheme, c.gtk_theme, c.ini, c.env), c.light)
            << c.scheme << " | " << c.gtk_theme << " | " << c.ini << " | " << c.env;
}

namespace {

// Reads an Exec value back as a desktop environment does: string escapes first, then %%, then
// the quoting rules of arguments.
Strings parse_exec(const std::string& value) {
    // Pass one undoes the desktop-entry string escapes: \s, \n, \t and \r become their characters
    // and any other escaped character stands for itself.
    std::string s;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char n = value[++i];
            s.push_back(n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
        } else {
            s.push_back(value[i]);
        }
    }
    // Pass two splits arguments: a space outside quotes ends one, a double quote opens or closes a
    // quoted part, and %% gives a single %.
    Strings args;
    std::string current;
    bool in_arg = false, quoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            // Inside quotes a backslash keeps the next character literally. For example, "/a\\\\b"
            // becomes "/a\\b" after pass one and /a\b after this one.
            if (c == '\\' && i + 1 < s.size()) current.push_back(s[++i]);
            else if (c == '"') quoted = false;
            else if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') current.push_back(s[++i]);
            else current.push_back(c);
        } else if (c == '"') {
            // Setting in_arg here lets an empty pair of quotes still produce an empty argument.
            quoted = in_arg = true;
        } else if (c == ' ') {
            if (in_arg) args.push_back(current);
            current.clear();
            in_arg = false;
        } else if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') {
            current.push_back(s[++i]);
            in_arg = true;
        } else {
            current.push_back(c);
            in_arg = true;
        }
    }
    // Pushes the last argument, because the loop pushes only when a space follows.
    if (in_arg) args.push_back(current);
    return args;
}

}  // namespace

// Each path is quoted whole, and every backslash, double quote, $ and backtick in it is escaped
// twice, once for the quoting rules and once for the string escapes. A % becomes %% so it cannot
// act as a field code, and a newline becomes the two characters \n.
TEST(AutostartEntry, ExecLineQuotesEveryCharacterOfThePath) {
    struct Case {
        std::string path;
        std::string exec;
    } cases[] = {
        {"/usr/bin/murel", R"("/usr/bin/murel" --background)"},
        {"/opt/My Apps/murel", R"("/opt/My Apps/murel" --background)"},
        {"/a\"b", R"("/a\\"b" --background)"},
        {"/a$(rm -rf ~)/murel", R"("/a\\$(rm -rf ~)/murel" --background)"},
        {"/a`id`", R"("/a\\`id\\`" --background)"},
        {"/a\\b", R"("/a\\\\b" --background)"},
        {"/a%f", R"("/a%%f" --background)"},
        {"/a\nExec=evil", R"("/a\nExec=evil" --background)"},
    };
    for (const auto& c : cases) {
        auto exec = desktop_exec_line(c.path);
        EXPECT_EQ(exec, c.exec) << c.path;
        // A raw newline would let the path start a new key line in the desktop file; the escaped
        // form keeps the entry on one line.
        EXPECT_EQ(exec.find('\n'), std::string::npos);
        EXPECT_EQ(parse_exec(exec), (Strings{c.path, "--background"})) << exec;
    }
}

// The expectations show TempHome pointing the XDG config, data and state variables at root/config,
// root/data and root/state and HOME at root/home. The app's data goes under config, its models
// under data and its logs under state.
TEST(AppFolders, FollowTheXdgBaseFolders) {
    test::TempHome home;
    EXPECT_EQ(data_dir(), home.root() / "config" / "Murel");
    EXPECT_EQ(models_dir(), home.root() / "data" / "Murel" / "Models" / "whispercpp");
    EXPECT_EQ(logs_dir(), home.root() / "state" / "Murel" / "Logs");

    // Unset or relative variables fall back to the standard places under HOME.
    home.set("XDG_CONFIG_HOME", std::nullopt);
    home.set("XDG_DATA_HOME", "relative/data");
    home.set("XDG_STATE_HOME", "");
    auto user = home.root() / "home";
    EXPECT_EQ(data_dir(), user / ".config" / "Murel");
    EXPECT_EQ(models_dir(), user / ".local" / "share" / "Murel" / "Models" / "whispercpp");
    EXPECT_EQ(logs_dir(), user / ".local" / "state" / "Murel" / "Logs");
    EXPECT_FALSE(fs::exists(user / ".config"));  // nothing is created
}

// A known base just gets "Murel" appended. Without one the runtime folder from XDG_RUNTIME_DIR is
// used, and if that is unset the current directory is used, never a shared temporary folder.
TEST(AppFolders, FallBackToAPerUserFolderNeverTmp) {
    test::TempHome home;
    EXPECT_EQ(app_folder(fs::path("/known")), fs::path("/known/Murel"));
    home.set("XDG_RUNTIME_DIR", (home.root() / "run").string());
    EXPECT_EQ(app_folder(std::nullopt), home.root() / "run" / "Murel");
    home.set("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(app_folder(std::nullopt), fs::current_path() / "Murel");

    struct Case {
        const char* env;
        const char* home;
        std::optional<fs::path> base;
    } cases[] = {
        {"/x/config", "/home/u", fs::path("/x/config")},
        {"", "/home/u", fs::path("/home/u/.config")},
        {"x/config", "/home/u", fs::path("/home/u/.config")},
        {nullptr, "relative", std::nullopt},
        {nullptr, nullptr, std::nullopt},
    };
    // An absolute variable is used as is. An empty or relative one falls back to HOME plus the
    // suffix, and a relative or missing HOME gives no base at all.
    for (const auto& c : cases) EXPECT_EQ(xdg_base(c.env, c.home, ".config"), c.base);
}

TEST(AutostartEntry, DesktopEntryFollowsTheSetting) {
    test::TempHome home;
    auto entry = home.root() / "config" / "autostart" / "murel.desktop";
    // Disabling when no entry exists must leave nothing behind and must not fail.
    sync_autostart(false);
    EXPECT_FALSE(fs::exists(entry));
    sync_autostart(true);
    ASSERT_TRUE(fs::exists(entry));
    auto text = test::read_all(entry);
    // The Exec line is built from the running program's own path, read through /proc/self/exe.
    auto self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(text.find("\nExec=" + desktop_exec_line(self) + "\n"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    // Writing the entry again must give a file with byte-for-byte the same text.
    sync_autostart(true);  // idempotent
    EXPECT_EQ(test::read_all(entry), text);
    sync_autostart(false);
    EXPECT_FALSE(fs::exists(entry));
}

TEST(AutostartEntry, UnwritableFolderIsLoggedNotFatal) {
    test::TempHome home;
    // A plain file stands where the autostart folder would go, so the folder cannot be created.
    test::write_all(home.root() / "config" / "autostart", "a file where the folder should be");
    log::ScopedCapture capture;
    sync_autostart(true);
    auto lines = capture->lines();
    // The failure is reported as exactly one Warn line and the call returns normally.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].target, "murel::win");
    EXPECT_TRUE(lines[0].message.starts_with("autostart entry could not be written: ")) << lines[0].message;
}

TEST(UserLanguages, FromTheLocaleVariablesFirst) {
    test::TempHome home;
    // gsw_CH maps to gsw, which is not in the engine table, so only de and ru come from this list;
    // more codes may follow from other sources, hence only the first two are checked.
    home.set("LANGUAGE", "de_DE.UTF-8:ru:gsw_CH");
    auto codes = windows_languages();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], "de");
    EXPECT_EQ(codes[1], "ru");
    for (const auto& code : codes) EXPECT_TRUE(is_language_code(code)) << code;
    // The defaults take the first code that is not English, then "en".
    EXPECT_EQ(default_languages(), (Strings{"de", "en"}));

    home.set("LANGUAGE", std::nullopt);
    home.set("LANG", "en_US.UTF-8");
    codes = windows_languages();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes[0], "en");
}

TEST(SystemTheme, ReadsTheGtkSettingsFile) {
    test::TempHome home;  // GSettings in memory: color-scheme "default"
    // GTK_THEME is removed so that the ini file decides; it is set again below to show that it
    // outranks the file.
    home.set("GTK_THEME", std::nullopt);
    auto ini = home.root() / "config" / "gtk-3.0" / "settings.ini";
    test::write_all(ini, "[Settings]\ngtk-application-prefer-dark-theme=1\n");
    EXPECT_FALSE(system_uses_light_theme());
    test::write_all(ini, "[Settings]\ngtk-theme-name=Greybird\n");
    EXPECT_TRUE(system_uses_light_theme());
    home.set("GTK_THEME", "Adwaita:dark");
    EXPECT_FALSE(system_uses_light_theme());
}

TEST(SystemQueries, LinuxAnswers) {
    // On Linux neither Windows 11 nor a blocked microphone is ever reported.
    EXPECT_FALSE(is_windows_11());
    EXPECT_FALSE(microphone_blocked());
}

TEST(WarningBox, WithoutADisplayGoesToStandardError) {
    test::TempHome home;
    // With WAYLAND_DISPLAY removed, the expectation is that the text reaches standard error,
    // captured here by gtest.
    home.set("WAYLAND_DISPLAY", std::nullopt);
    testing::internal::CaptureStderr();
    show_warning("Murel needs something that is missing.");
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Murel needs something that is missing."), std::string::npos) << err;
}
