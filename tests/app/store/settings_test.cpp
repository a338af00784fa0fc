/*
 * Exercises the settings store: enum values to and from their strings, the settings path under a
 * temporary home, first-run start-up that writes pretty defaults, compact and pretty
 * serialization, strict parsing where any bad file yields the whole default record and one
 * warning, language clean-up on read, conversion of page content, and saves through a .tmp file
 * renamed over the path. Each file test opens a test::TempHome first so settings_path() resolves
 * inside it, and log::ScopedCapture collects the log lines that warning checks inspect. The last
 * test forks a child that saves in a loop and kills it mid-run to check the file is always a whole
 * record.
 */
#include "app/store/settings.h"

#include "app/system/system.h"
#include "common/log_capture.h"
#include "home.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace murel;
using namespace murel::app;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// Exact bytes expected after the first start: two-space indent, keys in record order, no trailing
// newline, and languages ["de", "en"], which is what default_settings() gives under the test home.
constexpr const char* GERMAN_DEFAULTS =
    "{\n"
    "  \"languages\": [\n"
    "    \"de\",\n"
    "    \"en\"\n"
    "  ],\n"
    "  \"hotkey\": \"right-ctrl\",\n"
    "  \"activation\": \"tap-or-hold\",\n"
    "  \"insert_method\": \"paste\",\n"
    "  \"launch_at_login\": true,\n"
    "  \"use_gpu\": true,\n"
    "  \"microphone\": null,\n"
    "  \"setup_done\": false\n"
    "}";

// Every field differs from the defaults, and the microphone name holds non-ASCII letters, a quote,
// a backslash and a newline, so serialization must escape each of them.
Settings sample() {
    Settings s;
    s.languages = {"ru", "en"};
    s.hotkey = Hotkey::F9;
    s.activation = Activation::WhileHeld;
    s.insert_method = InsertMethod::Type;
    s.launch_at_login = false;
    s.use_gpu = false;
    s.microphone = "Микрофон \"USB\"\\1\n";
    s.setup_done = true;
    return s;
}

}  // namespace

// ALL_HOTKEYS order must equal the enum numbering and match the parallel string and code arrays; a
// new hotkey means extending all three and the loop bound of 12.
TEST(SettingsValues, EnumerationsRoundTripExactly) {
    const char* hotkeys[] = {"right-ctrl", "right-alt", "right-shift", "caps-lock", "scroll-lock", "pause",
                             "insert",     "f8",        "f9",          "f10",       "f11",         "f12"};
    std::uint32_t codes[] = {0xA3, 0xA5, 0xA1, 0x14, 0x91, 0x13, 0x2D, 0x77, 0x78, 0x79, 0x7A, 0x7B};
    for (std::size_t i = 0; i < 12; ++i) {
        auto key = ALL_HOTKEYS[i];
        EXPECT_EQ(static_cast<std::size_t>(key), i);
        EXPECT_EQ(to_value(key), hotkeys[i]);
        EXPECT_EQ(hotkey_to_value(key), Json(hotkeys[i]));
        EXPECT_EQ(hotkey_from_value(hotkeys[i]), key);
        EXPECT_EQ(virtual_key(key), codes[i]);
    }
    // Parsing is case-sensitive: "F8" and "On-press" give nullopt instead of being folded to lower
    // case.
    EXPECT_EQ(hotkey_from_value("F8"), std::nullopt);
    EXPECT_EQ(activation_from_value("on-press"), Activation::OnPress);
    EXPECT_EQ(activation_from_value("On-press"), std::nullopt);
    EXPECT_EQ(to_value(Activation::WhileHeld), "while-held");
    EXPECT_EQ(insert_method_from_value("type"), InsertMethod::Type);
    EXPECT_EQ(to_value(InsertMethod::Paste), "paste");
}

TEST(SettingsFile, FirstStartWritesTheDefaultsInThePrettyForm) {
    test::TempHome home;
    // The path is built from the temporary home root as config/Murel/settings.json, so the test
    // never touches a real settings file.
    ASSERT_EQ(settings_path(), home.root() / "config" / "Murel" / "settings.json");
    auto start = startup_settings();
    EXPECT_TRUE(start.first_run);
    EXPECT_EQ(start.settings, default_settings());
    EXPECT_EQ(start.settings.languages, (Strings{"de", "en"}));
    EXPECT_EQ(test::read_all(settings_path()), GERMAN_DEFAULTS);
    // No .tmp is left after the first-run save, so the temporary file has been renamed into place.
    EXPECT_FALSE(fs::exists(home.root() / "config" / "Murel" / "settings.json.tmp"));

    // The second start reads the file just written: first_run is false and the record is
    // unchanged.
    auto again = startup_settings();
    EXPECT_FALSE(again.first_run);
    EXPECT_EQ(again.settings, start.settings);
}

TEST(SettingsFile, AFileThatCannotBeReadIsNeverReplacedByDefaults) {
    test::TempHome home;
    // A directory at the file path makes reading fail; start-up must use defaults in memory
    // without flagging first_run, leave the directory in place and log nothing.
    fs::create_directories(settings_path());  // a folder where the file should be
    log::ScopedCapture capture;
    auto start = startup_settings();
    EXPECT_FALSE(start.first_run);
    EXPECT_EQ(start.settings, default_settings());
    EXPECT_TRUE(fs::is_directory(settings_path()));
    EXPECT_TRUE(capture->lines().empty());  // unreadable: no log line
}

// A settings folder that cannot be looked into (here a link to itself, which no one can enter,
// root included): start-up learns why, instead of an exception, and nothing is written.
TEST(SettingsFile, AFolderThatCannotBeLookedIntoIsReported) {
    test::TempHome home;
    const fs::path folder = settings_path().parent_path();
    fs::create_directories(folder.parent_path());
    // The link points at its own name, so every lookup through it loops and unreadable carries
    // too_many_symbolic_link_levels.
    fs::create_directory_symlink(folder.filename(), folder);
    auto start = startup_settings();
    EXPECT_TRUE(start.unreadable == std::errc::too_many_symbolic_link_levels) << start.unreadable.message();
    EXPECT_FALSE(start.first_run);
    EXPECT_EQ(start.settings, default_settings());
    EXPECT_TRUE(fs::is_symlink(folder));

    // With the link gone the folder simply does not exist, and unreadable is clear again.
    fs::remove(folder);
    EXPECT_FALSE(startup_settings().unreadable);
}

TEST(SettingsFile, CompactAndPrettyForms) {
    auto s = sample();
    // Compact form: no spaces, fixed key order, UTF-8 text kept as is while the quote, backslash
    // and newline are escaped.
    EXPECT_EQ(serialize_settings(s),
              "{\"languages\":[\"ru\",\"en\"],\"hotkey\":\"f9\",\"activation\":\"while-held\",\"insert_method\":"
              "\"type\",\"launch_at_login\":false,\"use_gpu\":false,\"microphone\":\"Микрофон \\\"USB\\\"\\\\1\\n\","
              "\"setup_done\":true}");
    s.languages.clear();
    s.microphone.reset();
    s.language = "ru";  // never written
    // An empty language list prints as [] and a reset microphone as null; the set language field
    // adds no key.
    EXPECT_EQ(pretty_settings(s),
              "{\n  \"languages\": [],\n  \"hotkey\": \"f9\",\n  \"activation\": \"while-held\",\n  \"insert_method\": "
              "\"type\",\n  \"launch_at_login\": false,\n  \"use_gpu\": false,\n  \"microphone\": null,\n  "
              "\"setup_done\": true\n}");
    Settings control;
    control.languages = {"en"};
    control.microphone = std::string("a\x01" "b");
    EXPECT_NE(serialize_settings(control).find("\"a\\u0001b\""), std::string::npos);
}

TEST(SettingsFile, SaveAndLoadRoundTrip) {
    test::TempHome home;
    auto s = sample();
    ASSERT_TRUE(write_settings(s).has_value());
    EXPECT_EQ(load_settings(), s);
    // The saved file holds exactly the pretty form, the same bytes pretty_settings returns.
    EXPECT_EQ(test::read_all(settings_path()), pretty_settings(s));
}

TEST(SettingsFile, BadFilesGiveTheWholeDefaultRecordAndOneWarning) {
    // Valid fields in non-default order; each case adds one fault, so the failure comes from that
    // addition alone.
    const std::string good_tail = R"("use_gpu": false, "setup_done": true, "languages": ["ru"])";
    // Faults covered: empty text, bytes before the brace, trailing text or a second value,
    // duplicate keys, wrong-case enum values, non-boolean flags including null, a numeric
    // microphone, an object hotkey with two keys, a repeated key or a non-null value, an array for
    // insert_method, bad language types, a ten-element array, a bare string or null, truncated
    // text, a comment and an invalid byte in a string.
    const std::string cases[] = {
        "",
        "\xEF\xBB\xBF{" + good_tail + "}",
        "{" + good_tail + "} x",
        "{" + good_tail + "}{}",
        "{" + good_tail + R"(, "hotkey": "f8", "hotkey": "f9"})",
        "{" + good_tail + R"(, "use_gpu": true})",
        "{" + good_tail + R"(, "hotkey": "F8"})",
        "{" + good_tail + R"(, "activation": "Tap-or-hold"})",
        "{" + good_tail + R"(, "launch_at_login": 1})",
        "{" + good_tail + R"(, "launch_at_login": "true"})",
        "{" + good_tail + R"(, "launch_at_login": null})",
        "{" + good_tail + R"(, "microphone": 5})",
        "{" + good_tail + R"(, "hotkey": {"f8": null, "f9": null}})",
        "{" + good_tail + R"(, "hotkey": {"f8": null, "f8": null}})",
        "{" + good_tail + R"(, "hotkey": {"f8": 1}})",
        "{" + good_tail + R"(, "insert_method": ["paste"]})",
        R"({"languages": "en"})",
        R"({"languages": ["en", 1]})",
        R"({"language": 7})",
        R"([["ru"], "f8", "on-press", "type", false, false, null, true, null, 1])",
        "\"settings\"",
        "null",
        "{\"use_gpu\": false",
        "{\"use_gpu\": false, /* comment */ \"setup_done\": true}",
        "{\"microphone\": \"\xFF\"}",
    };
    for (const auto& text : cases) {
        test::TempHome home;
        test::write_all(settings_path(), text);
        log::ScopedCapture capture;
        // Each case falls back to the complete default record; the valid fields of good_tail are
        // not kept.
        EXPECT_EQ(load_settings(), default_settings()) << text;
        auto lines = capture->lines();
        // Exactly one warning per bad file, at Warn level under murel::settings, and the length
        // check proves a reason follows the fixed prefix.
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_EQ(lines[0].level, log::Level::Warn);
        EXPECT_EQ(lines[0].target, "murel::settings");
        EXPECT_TRUE(lines[0].message.starts_with("settings unreadable, using defaults: ")) << lines[0].message;
        EXPECT_GT(lines[0].message.size(), std::string("settings unreadable, using defaults: ").size());
        EXPECT_EQ(test::read_all(settings_path()), text);  // the bad file stays until the next save
    }
}

// Cases run in order in one home, each overwriting the file. Entries are trimmed, lower-cased and
// de-duplicated in order, unknown codes are dropped, and the old "language" key is used only when
// languages is missing or exactly the default pair; an explicit list, even empty, wins.
TEST(SettingsFile, ReadingMigratesAndCleansTheLanguages) {
    test::TempHome home;  // default languages: ["de", "en"]
    struct Case {
        std::string text;
        Strings languages;
    } cases[] = {
        {R"({"languages": [" EN", "de", "en", "xx", "DE"]})", {"en", "de"}},
        {R"({"languages": []})", {}},
        {R"({"language": "ru"})", {"ru", "en"}},
        {R"({"language": "RU"})", {"ru"}},
        {R"({"languages": ["fr"], "language": "de"})", {"fr"}},
        {R"({"languages": [], "language": "zz"})", {}},
        {R"({"languages": ["de", "en"], "language": "ru"})", {"ru", "en"}},
        {R"({"languages": ["en", "de"], "language": "ru"})", {"en", "de"}},
        {R"({"language": null})", {"de", "en"}},
        {"{\"languages\": [\"\xE2\x84\xAAO\", \"\xC2\xA0" "de\xE2\x80\x83\", \"\xC4\xB0" "D\"]}", {"ko", "de"}},
        {"{}", {"de", "en"}},
    };
    for (const auto& c : cases) {
        test::write_all(settings_path(), c.text);
        auto s = load_settings();
        EXPECT_EQ(s.languages, c.languages) << c.text;
        // The old language key is consumed on load; the record never carries it afterwards.
        EXPECT_EQ(s.language, std::nullopt);
        EXPECT_EQ(test::read_all(settings_path()), c.text);  // nothing is written back
    }
}

// Unknown keys are ignored even when repeated, key names are case-sensitive so "Hotkey" is skipped
// rather than rejected, a hotkey may be a one-key object with null, an empty microphone stays
// distinct from null, and surrounding whitespace is allowed.
TEST(SettingsFile, AcceptedFormsOfTheRecord) {
    test::TempHome home;
    struct Case {
        std::string text;
        Hotkey hotkey;
        std::optional<std::string> microphone;
        bool setup_done;
    } cases[] = {
        {R"({"theme": "dark", "hotkey": "f8"})", Hotkey::F8, std::nullopt, false},
        {R"({"theme": 1, "theme": 2, "Hotkey": "nonsense"})", Hotkey::RightCtrl, std::nullopt, false},
        {R"({"hotkey": {"f10": null}, "microphone": ""})", Hotkey::F10, std::string(), false},
        {R"({"microphone": null, "setup_done": true})", Hotkey::RightCtrl, std::nullopt, true},
        {R"({"extra": {"a": 1, "a": 2}, "microphone": "USB"})", Hotkey::RightCtrl, std::string("USB"), false},
        {"[[\"fr\"], \"f11\", \"on-press\", \"type\", false, false, \"Mic\", true, null]", Hotkey::F11,
         std::string("Mic"), true},
        {"[[\"fr\"], \"pause\"]", Hotkey::Pause, std::nullopt, false},
        {"  {\"hotkey\": \"insert\"}\r\n\t ", Hotkey::Insert, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto s = parse_settings(c.text);
        ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().message;
        EXPECT_EQ(s->hotkey, c.hotkey) << c.text;
        EXPECT_EQ(s->microphone, c.microphone) << c.text;
        EXPECT_EQ(s->setup_done, c.setup_done) << c.text;
    }
    // In the array form the ninth element fills the old language field, and positions past the
    // hotkey may be left out.
    auto array = parse_settings("[[\"fr\"], \"f11\", \"on-press\", \"type\", false, false, \"Mic\", true, \"ru\"]");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->languages, Strings{"fr"});
    EXPECT_EQ(array->activation, Activation::OnPress);
    EXPECT_EQ(array->insert_method, InsertMethod::Type);
    EXPECT_FALSE(array->launch_at_login);
    EXPECT_FALSE(array->use_gpu);
    EXPECT_EQ(array->language, "ru");

    // An unknown key is gone after the next save.
    test::write_all(settings_path(), R"({"theme": "dark", "hotkey": "f8"})");
    ASSERT_TRUE(write_settings(load_settings()).has_value());
    EXPECT_EQ(test::read_all(settings_path()).find("theme"), std::string::npos);
}

// Content from the page is taken as sent: no trimming, de-duplication or migration, and missing
// fields default.
TEST(SettingsFromPage, KeepsTheRecordAsSent) {
    test::TempHome home;
    auto s = settings_from_content(Json::parse(R"({"languages": ["en", "en", "XX"], "language": "de"})"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->languages, (Strings{"en", "en", "XX"}));
    EXPECT_EQ(s->language, "de");
    EXPECT_EQ(s->hotkey, Hotkey::RightCtrl);

    ASSERT_TRUE(write_settings(*s).has_value());
    // The clean-up happens only on the next load: the duplicate "en" and the unknown "XX" are
    // dropped.
    EXPECT_EQ(load_settings().languages, Strings{"en"});

    auto missing = settings_from_content(Json::object());
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->languages, (Strings{"de", "en"}));

    auto wrong_case = settings_from_content(Json::parse(R"({"hotkey": "F8"})"));
    ASSERT_FALSE(wrong_case.has_value());
    // Errors name the offending value; a non-object names the expected struct, and a ten-element
    // array is refused here as on disk.
    EXPECT_NE(wrong_case.error().message.find("F8"), std::string::npos) << wrong_case.error().message;
    auto not_record = settings_from_content(Json(42));
    ASSERT_FALSE(not_record.has_value());
    EXPECT_NE(not_record.error().message.find("struct Settings"), std::string::npos);
    auto too_long = settings_from_content(Json::parse("[[], \"f8\", \"on-press\", \"type\", true, true, null, true, null, 1]"));
    ASSERT_FALSE(too_long.has_value());
}

// A plain file named config blocks the folders, so the save returns an error with a non-empty
// message.
TEST(SettingsFile, FailedSavesReturnTheErrorAndKeepTheOldFile) {
    {
        test::TempHome home;
        test::write_all(home.root() / "config", "a file where the folder should be");
        auto r = write_settings(sample());
        ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(r.error().message().empty());
    }
    {
        test::TempHome home;
        ASSERT_TRUE(write_settings(sample()).has_value());
        auto before = test::read_all(settings_path());
        // A directory at the .tmp name blocks the temporary write, and the earlier file must keep
        // its bytes.
        fs::create_directories(home.root() / "config" / "Murel" / "settings.json.tmp");
        auto r = write_settings(Settings{});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(test::read_all(settings_path()), before);
    }
}

// The child saves b and a alternately forever until killed at a different moment each round, so a
// non-atomic write would sooner or later leave a mixed or half file.
TEST(SettingsFile, AKilledSaveLeavesTheOldOrTheNewRecord) {
    test::TempHome home;
    Settings a = sample();
    Settings b;
    b.languages = {"fr", "de", "en", "uk", "pl"};
    b.microphone = std::string(3000, 'm');  // a longer file, so a half-written one would show
    ASSERT_TRUE(write_settings(a).has_value());
    const auto pretty_a = pretty_settings(a), pretty_b = pretty_settings(b);
    for (int round = 0; round < 12; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (long i = 0;; ++i) (void)write_settings(i % 2 ? a : b);
        }
        // Delay grows by 7 ms per round: 20 ms in round 0, 97 ms in round 11.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        auto text = test::read_all(settings_path());
        EXPECT_TRUE(text == pretty_a || text == pretty_b) << "round " << round << ": " << text.size() << " bytes";
        // Whichever record survived must also parse.
        auto loaded = parse_settings(text);
        EXPECT_TRUE(loaded.has_value());
    }
}
