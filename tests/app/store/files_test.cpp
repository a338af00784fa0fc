// Hostile files where Murel keeps its own: links to /dev/zero, FIFOs, folders, huge and binary
// files, wrong types and links out of the folder, for every reader and writer of the store. Each
// case ends at once with a clear error or the sound behaviour, and what the user had is unchanged
// or kept beside it.
#include "app/store/logger.h"
#include "app/store/settings.h"
#include "app/store/small_file.h"
#include "app/store/speed.h"

#include "app/system/system.h"
#include "common/log_capture.h"
#include "common/utf.h"
#include "home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

using namespace murel;
using namespace murel::app;
namespace fs = std::filesystem;

namespace {

// Runs `body` and fails the whole program when it has not ended within 10 s: a reader that
// blocks on a FIFO or reads /dev/zero without end must not hang the test run.
template <class F>
auto within_seconds(F body) {
    using Result = decltype(body());
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(body));
    auto done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "a file operation did not end within 10 s\n");
        std::abort();
    }
    return done.get();
}

// What a hostile case puts at a path.
struct Hostile {
    const char* name;
    std::function<void(const fs::path&, const fs::path& outside)> make;
    FileReadError::Kind followed;  // the reader's answer when links are followed
    FileReadError::Kind refused;   // ... and when they are refused
};

void link_to(const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
}

std::vector<Hostile> hostile_cases(std::uint64_t limit) {
    using K = FileReadError::Kind;
    return {
        {"link to /dev/zero", [](const fs::path& p, const fs::path&) { link_to("/dev/zero", p); }, K::NotRegular, K::Link},
        {"FIFO",
         [](const fs::path& p, const fs::path&) {
             fs::create_directories(p.parent_path());
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         K::NotRegular, K::NotRegular},
        {"folder", [](const fs::path& p, const fs::path&) { fs::create_directories(p); }, K::Folder, K::Folder},
        {"larger than the limit",
         [limit](const fs::path& p, const fs::path&) {
             test::write_all(p, "{");
             fs::resize_file(p, limit + 1);
         },
         K::TooLarge, K::TooLarge},
        {"100 MB",
         [](const fs::path& p, const fs::path&) {
             test::write_all(p, "{");
             fs::resize_file(p, 100 * 1024 * 1024);
         },
         K::TooLarge, K::TooLarge},
        {"link out of the folder to a huge file",
         [](const fs::path& p, const fs::path& outside) {
             test::write_all(outside, "x");
             fs::resize_file(outside, 100 * 1024 * 1024);
             link_to(outside, p);
         },
         K::TooLarge, K::Link},
    };
}

}  // namespace

TEST(SmallFile, HostileFilesEndAtOnceWithTheirError) {
    test::TempHome home;
    for (auto links : {Links::Follow, Links::Refuse}) {
        for (const auto& c : hostile_cases(MARKER_FILE_LIMIT)) {
            SCOPED_TRACE(std::string(c.name) + (links == Links::Follow ? ", following links" : ", refusing links"));
            const fs::path dir = home.root() / "small" / (links == Links::Follow ? "follow" : "refuse");
            const fs::path path = dir / c.name;
            c.make(path, dir / (std::string(c.name) + ".outside"));
            auto read = within_seconds([&] { return read_small_file(path, MARKER_FILE_LIMIT, links); });
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().kind(), links == Links::Follow ? c.followed : c.refused);
        }
    }
}

TEST(SmallFile, ReadsARegularFileUpToItsLimitAndNamesEachProblem) {
    test::TempHome home;
    const fs::path dir = home.root() / "small";
    test::write_all(dir / "exact", std::string(MARKER_FILE_LIMIT, 'a'));
    test::write_all(dir / "binary", std::string("\xff\xfe\x00\x01", 4));
    link_to(dir / "exact", dir / "link");
    EXPECT_EQ(read_small_file(dir / "exact", MARKER_FILE_LIMIT, Links::Refuse).value().size(), MARKER_FILE_LIMIT);
    EXPECT_EQ(read_small_file(dir / "binary", MARKER_FILE_LIMIT, Links::Refuse).value(), std::string("\xff\xfe\x00\x01", 4));
    EXPECT_EQ(read_small_file(dir / "link", MARKER_FILE_LIMIT, Links::Follow).value().size(), MARKER_FILE_LIMIT);
    EXPECT_EQ(read_small_file(dir / "missing", MARKER_FILE_LIMIT, Links::Refuse).error().kind(),
              FileReadError::Kind::Missing);

    using K = FileReadError::Kind;
    const std::pair<FileReadError, const char*> texts[] = {
        {FileReadError::too_large(1048576), "the file is larger than 1048576 bytes"},
        {FileReadError::of(K::Link), "the file is a link, which is not followed here"},
        {FileReadError::of(K::NotRegular), "not a regular file (a device, a pipe or a socket)"},
        {FileReadError::of(K::Folder), "a folder stands where the file should be"},
        {FileReadError::of(K::NoAccess, "Permission denied"), "the file cannot be opened: Permission denied"},
    };
    for (const auto& [error, text] : texts) EXPECT_EQ(error.display(), text);
}

// settings.json: the start ends at once, the defaults are used, and a file that is not a usable
// record is kept beside it as settings.json.unreadable-1 before the defaults take its place.
TEST(SettingsFile, HostileSettingsFilesAreKeptBesideAndReplacedByDefaults) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&, const fs::path& outside)> make;
        std::string reason;  // the start of the warning's reason
    };
    const std::string garbage = "{\"languages\": [\"de\"], \"hotkey\": \xff\xfe secret";
    const Case cases[] = {
        {"garbage", [&](const fs::path& p, const fs::path&) { test::write_all(p, garbage); },
         "parse error at line 1, column 33: syntax error while parsing value - invalid literal"},
        {"empty", [](const fs::path& p, const fs::path&) { test::write_all(p, ""); },
         "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input"},
        {"wrong type", [](const fs::path& p, const fs::path&) { test::write_all(p, "{\n  \"use_gpu\": 1\n}"); },
         "invalid type for `use_gpu`: integer `1`, expected a boolean"},
        {"binary", [](const fs::path& p, const fs::path&) { test::write_all(p, std::string("\x00\x80\xff\n", 4)); },
         "parse error at line 1, column 1"},
        {"100 MB", [](const fs::path& p, const fs::path&) {
             test::write_all(p, "{");
             fs::resize_file(p, 100 * 1024 * 1024);
         }, "the file is larger than 1048576 bytes"},
        {"link to /dev/zero", [](const fs::path& p, const fs::path&) { link_to("/dev/zero", p); },
         "not a regular file"},
        {"FIFO", [](const fs::path& p, const fs::path&) {
             fs::create_directories(p.parent_path());
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         }, "not a regular file"},
        {"link out of the folder to a damaged file", [](const fs::path& p, const fs::path& outside) {
             test::write_all(outside, "[1, 2");
             link_to(outside, p);
         }, "parse error at line 1, column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        const fs::path path = settings_path();
        const fs::path outside = home.root() / "elsewhere" / "settings.json";
        const fs::path kept = path.string() + ".unreadable-1";
        c.make(path, outside);
        const auto before = fs::symlink_status(path).type();
        const std::string outside_before = fs::exists(outside) ? test::read_all(outside) : "";
        const std::string bytes_before = fs::is_regular_file(fs::symlink_status(path)) ? test::read_all(path) : "";

        log::ScopedCapture logs;
        auto start = within_seconds([] { return startup_settings(); });
        EXPECT_FALSE(start.first_run);
        EXPECT_EQ(start.settings, default_settings());
        EXPECT_EQ(start.kept, kept);

        const auto lines = logs->lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].target, "murel::settings");
        EXPECT_TRUE(lines[0].message.starts_with("settings unreadable, using defaults: " + c.reason)) << lines[0].message;
        EXPECT_EQ(lines[1].message, "the unreadable settings file was kept as " + kept.string());
        for (const auto& line : lines) EXPECT_EQ(lossy_utf8(line.message), line.message);  // valid UTF-8
        EXPECT_EQ(lines[0].message.find("secret"), std::string::npos);  // no raw bytes of the file

        // The user's file is beside, as it was; the defaults are in place; what a link pointed to
        // is untouched.
        EXPECT_EQ(fs::symlink_status(kept).type(), before);
        if (!bytes_before.empty()) {
            EXPECT_EQ(test::read_all(kept), bytes_before);
        }
        if (!outside_before.empty()) {
            EXPECT_EQ(test::read_all(outside), outside_before);
        }
        EXPECT_EQ(test::read_all(path), pretty_settings(default_settings()));
        EXPECT_FALSE(startup_settings().first_run);
    }
}

// Each unusable file is kept under a name of its own, never over an older copy (nor over a name
// taken by hand); of the copies Murel made, the newest KEPT_SETTINGS_COPIES stay. A file Murel did
// not make is never removed, whatever its name: an older version's copy under the plain name, a
// name of the copies' form taken by hand (with or without leading zeros), a link, a copy the user
// has changed since. The user's notice names the copy of this start.
TEST(SettingsFile, EachUnreadableFileIsKeptUnderItsOwnNameUpToALimitAndTheUsersFilesStay) {
    test::TempHome home;
    const fs::path folder = settings_path().parent_path();
    auto copy = [&](const std::string& suffix) { return folder / ("settings.json.unreadable" + suffix); };
    test::write_all(copy(""), "kept by an older version");
    test::write_all(copy("-notes"), "the user's own file");
    test::write_all(copy("-02"), "the user's own numbered file");
    link_to(home.root() / "elsewhere", copy("-1"));  // a link where the first copy would go
    // The copy's number follows the highest name of its form; 1 is taken by the link.
    const int numbers[] = {2, 3, 5, 6, 7, 8, 9, 10};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        if (i == 2) test::write_all(copy("-4"), "a name taken by hand");
        if (i == 5) test::write_all(copy("-3"), "the user's own words over Murel's copy");
        const std::string bytes = "damaged " + std::to_string(i);
        test::write_all(settings_path(), bytes);
        log::ScopedCapture logs;
        auto start = startup_settings();
        EXPECT_EQ(start.settings, default_settings());
        const fs::path kept = copy("-" + std::to_string(numbers[i]));
        ASSERT_EQ(start.kept, kept);
        EXPECT_EQ(test::read_all(kept), bytes);
        EXPECT_EQ(settings_reset_notice(start),
                  "Your settings could not be read, so Murel started with the default settings. The old file was "
                  "kept as " + kept.string() + ".");
        EXPECT_EQ(test::read_all(settings_path()), pretty_settings(default_settings()));
        // A good file is read with no copy and no notice.
        auto again = startup_settings();
        EXPECT_FALSE(again.kept);
        EXPECT_FALSE(settings_reset_notice(again));
    }
    // Murel made 2, 3 and 5 to 10, and 3 has been the user's since: of its own, the newest five stay.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("settings.json.unreadable"))
            left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"settings.json.unreadable", "settings.json.unreadable-02",
                                              "settings.json.unreadable-1", "settings.json.unreadable-10",
                                              "settings.json.unreadable-3", "settings.json.unreadable-4",
                                              "settings.json.unreadable-6", "settings.json.unreadable-7",
                                              "settings.json.unreadable-8", "settings.json.unreadable-9",
                                              "settings.json.unreadable-notes"}));
    EXPECT_EQ(test::read_all(copy("-10")), "damaged 7");
    EXPECT_EQ(test::read_all(copy("-6")), "damaged 3");
    EXPECT_EQ(test::read_all(copy("-3")), "the user's own words over Murel's copy");
    EXPECT_TRUE(fs::is_symlink(copy("-1")));

    // Without its record Murel knows none of the copies as its own, and removes none.
    fs::remove(folder / KEPT_SETTINGS_RECORD);
    test::write_all(settings_path(), "damaged again");
    ASSERT_EQ(startup_settings().kept, copy("-11"));
    EXPECT_TRUE(fs::exists(copy("-6")));
}

// A move to a name that is taken fails as such and replaces nothing (not even through a link); the
// file stays where it was. To a free name it moves.
TEST(SettingsFile, AMoveToATakenNameFailsAndReplacesNothing) {
    test::TempHome home;
    const fs::path folder = home.root() / "moves";
    fs::create_directories(folder);
    const fs::path from = folder / "from", taken = folder / "taken", link = folder / "link", outside = folder / "outside";
    test::write_all(from, "new");
    test::write_all(taken, "old");
    test::write_all(outside, "elsewhere");
    link_to(outside, link);
    for (const fs::path& to : {taken, link}) {
        SCOPED_TRACE(to.filename().string());
        auto moved = murel::app::detail::move_new(from, to);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), std::errc::file_exists);
        EXPECT_EQ(test::read_all(from), "new");
    }
    EXPECT_EQ(test::read_all(taken), "old");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::read_all(outside), "elsewhere");
    ASSERT_TRUE(murel::app::detail::move_new(from, folder / "free"));
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(test::read_all(folder / "free"), "new");
}

TEST(SettingsFile, ALinkToTheUsersOwnFileIsReadAndNeverWrittenThrough) {
    test::TempHome home;
    const fs::path outside = home.root() / "dotfiles" / "settings.json";
    Settings mine = default_settings();
    mine.languages = {"fr"};
    mine.setup_done = true;
    test::write_all(outside, pretty_settings(mine));
    link_to(outside, settings_path());
    EXPECT_EQ(load_settings(), mine);

    Settings changed = mine;
    changed.languages = {"it"};
    ASSERT_TRUE(write_settings(changed));
    EXPECT_EQ(test::read_all(outside), pretty_settings(mine));
    EXPECT_EQ(load_settings(), changed);
}

// A link planted as the temporary file is never written through, and a failed save leaves no
// temporary file behind.
TEST(SettingsFile, TheTemporaryFileNeverFollowsALinkAndNeverStays) {
    test::TempHome home;
    const fs::path tmp = settings_path().string() + ".tmp";
    const fs::path outside = home.root() / "elsewhere" / "victim";
    test::write_all(outside, "keep me");
    link_to(outside, tmp);
    auto start = startup_settings();  // the first start writes through the planted name
    EXPECT_TRUE(start.first_run);
    EXPECT_EQ(test::read_all(outside), "keep me");
    EXPECT_EQ(test::read_all(settings_path()), pretty_settings(start.settings));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));

    // A save whose rename fails (a folder with content where settings.json is).
    fs::remove(settings_path());
    test::write_all(settings_path() / "inside", "x");
    auto saved = write_settings(start.settings);
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_EQ(test::read_all(settings_path() / "inside"), "x");
}

TEST(SpeedFile, HostileSpeedFilesGiveTheEmptyRecordAtOnce) {
    for (const auto& c : hostile_cases(SETTINGS_FILE_LIMIT)) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        const fs::path outside = home.root() / "elsewhere" / "speed.json";
        c.make(speed_path(), outside);
        EXPECT_EQ(within_seconds([] { return load_speed(); }), Speed{});
    }
    test::TempHome home;
    const std::pair<const char*, Speed> texts[] = {
        {"{\"gpu\":\"1.5\"}", Speed{}}, {"\xff\xfe{}", Speed{}}, {"{\"cpu\":2}", Speed{std::nullopt, 2.0}}};
    for (const auto& [text, speed] : texts) {
        test::write_all(speed_path(), text);
        EXPECT_EQ(load_speed(), speed) << text;
    }
    // speed.json is Murel's own: a link is not followed, even to a good record.
    const fs::path outside = home.root() / "elsewhere" / "speed.json";
    test::write_all(outside, "{\"gpu\":1.0,\"cpu\":null}");
    fs::remove(speed_path());
    link_to(outside, speed_path());
    EXPECT_EQ(load_speed(), Speed{});
    // ... and its temporary file is never written through.
    link_to(outside, speed_path().string() + ".tmp");
    EXPECT_TRUE(write_speed(Speed{3.0, std::nullopt}));
    EXPECT_EQ(test::read_all(outside), "{\"gpu\":1.0,\"cpu\":null}");
    EXPECT_EQ(load_speed(), (Speed{3.0, std::nullopt}));
}

TEST(LogFile, ALogThatCannotBeWrittenOrRotatedIsNamedAndNothingOutsideIsTouched) {
    test::TempHome home;
    const fs::path outside = home.root() / "elsewhere" / "victim";
    test::write_all(outside, "keep me");
    {
        const fs::path folder = home.root() / "link" / "Logs";
        link_to(outside, folder / "murel.log");
        auto logger = FileLogger::open(folder);
        EXPECT_FALSE(logger->has_file());
        EXPECT_EQ(logger->problem(), "the log file " + (folder / "murel.log").string() +
                                         " cannot be opened: it is a link, which is not followed");
        EXPECT_EQ(logger->notice(), "The log file " + (folder / "murel.log").string() +
                                        " cannot be opened: it is a link, which is not followed. Murel goes on without "
                                        "a log.");
        logger->write(log::Level::Error, "murel", "line");
        EXPECT_EQ(test::read_all(outside), "keep me");
    }
    {
        const fs::path folder = home.root() / "fifo" / "Logs";
        fs::create_directories(folder);
        ASSERT_EQ(::mkfifo((folder / "murel.log").c_str(), 0600), 0);
        auto logger = within_seconds([&] { return FileLogger::open(folder); });
        EXPECT_FALSE(logger->has_file());
        EXPECT_FALSE(logger->problem().empty());
    }
    {
        // The old log is a folder: the rotation fails, is named, and the log goes on in murel.log.
        const fs::path folder = home.root() / "rotate" / "Logs";
        test::write_all(folder / "murel.log", std::string(LOG_ROTATE_ABOVE + 1, 'x'));
        test::write_all(folder / "murel.old.log" / "inside", "x");
        auto logger = FileLogger::open(folder);
        EXPECT_TRUE(logger->has_file());
        EXPECT_TRUE(logger->problem().starts_with("murel.log could not be moved to murel.old.log: ")) << logger->problem();
        // The user's sentence names the file, the reason and what follows.
        EXPECT_TRUE(logger->notice().starts_with("The log file " + (folder / "murel.log").string() +
                                                 " could not be moved to murel.old.log: "))
            << logger->notice();
        EXPECT_TRUE(logger->notice().ends_with(". It goes on growing.")) << logger->notice();
    }
    {
        const fs::path blocked = home.root() / "blocked";
        test::write_all(blocked, "a file where a folder should be");
        auto logger = FileLogger::open(blocked / "Logs");
        EXPECT_FALSE(logger->has_file());
        EXPECT_TRUE(logger->problem().starts_with("the logs folder " + (blocked / "Logs").string() + " cannot be made: "))
            << logger->problem();
        EXPECT_TRUE(logger->notice().starts_with("The logs folder " + (blocked / "Logs").string() + " cannot be made: "))
            << logger->notice();
        EXPECT_TRUE(logger->notice().ends_with(". Murel goes on without a log.")) << logger->notice();
    }
}

// A hard link planted where Murel writes its own files, a second name of a file in another folder:
// what is written by a temporary file and a rename only replaces the name, and the log, which is
// appended to, loses that name and starts anew. The file elsewhere keeps its bytes every time.
TEST(HardLinks, FilesMurelWritesNeverChangeAFileWithAnotherName) {
    struct Case {
        const char* name;
        std::function<fs::path()> at;
        std::function<void()> write;
        std::function<void(const fs::path& at)> check;
    };
    Settings mine = default_settings();
    mine.languages = {"fr"};
    const std::vector<Case> cases = {
        {"settings.json.tmp", [] { return fs::path(settings_path().string() + ".tmp"); },
         [&] { ASSERT_TRUE(write_settings(mine).has_value()); },
         [&](const fs::path& at) {
             EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
             EXPECT_EQ(load_settings(), mine);
         }},
        {"settings.json, the user's own", [] { return settings_path(); },
         [&] { ASSERT_TRUE(write_settings(mine).has_value()); },
         [&](const fs::path&) { EXPECT_EQ(load_settings(), mine); }},
        {"speed.json.tmp", [] { return fs::path(speed_path().string() + ".tmp"); },
         [] { EXPECT_TRUE(write_speed(Speed{2.0, std::nullopt})); },
         [](const fs::path& at) {
             EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
             EXPECT_EQ(load_speed(), (Speed{2.0, std::nullopt}));
         }},
        {"the autostart entry's temporary file",
         [] { return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "murel.desktop.tmp"; },
         [] { system::sync_autostart(true); },
         [](const fs::path& at) {
             EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
             EXPECT_NE(test::read_all(at.parent_path() / "murel.desktop").find("[Desktop Entry]"), std::string::npos);
         }},
        {"murel.log", [] { return system::logs_dir() / "murel.log"; },
         [] {
             auto logger = FileLogger::open(system::logs_dir());
             ASSERT_TRUE(logger->has_file()) << logger->problem();
             EXPECT_EQ(logger->problem(), "");
             EXPECT_EQ(logger->remark(), "the log file " + (system::logs_dir() / "murel.log").string() +
                                             " had another name (a hard link); that name was removed and a new log "
                                             "started");
             logger->write(log::Level::Error, "murel", "a line of the new log");
             logger->flush();
         },
         [](const fs::path& at) {
             EXPECT_NE(test::read_all(at).find(" ERROR murel: a line of the new log\n"), std::string::npos);
             EXPECT_EQ(fs::hard_link_count(at), 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        const fs::path elsewhere = test::temp_dir("elsewhere");
        const fs::path victim = elsewhere / "victim";
        test::write_all(victim, "keep me");
        const fs::path at = c.at();
        fs::create_directories(at.parent_path());
        fs::create_hard_link(victim, at);
        c.write();
        EXPECT_EQ(test::read_all(victim), "keep me");
        EXPECT_EQ(fs::hard_link_count(victim), 1u) << "the name in Murel's folder was replaced or removed";
        c.check(at);
        fs::remove_all(elsewhere);
    }
}

TEST(PageSettings, OnlyKnownLanguageCodesAndAtMostThree) {
    Settings s = default_settings();
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, nullptr},
        {{"en", "de", "uk"}, nullptr},
        {{"en", "en"}, nullptr},
        {{"en", "de", "fr", "it"}, "at most 3 languages can be chosen, not 4"},
        {std::vector<std::string>(200000, "en"), "at most 3 languages can be chosen, not 200000"},
        {{"xx"}, "\"xx\" is not a language code"},
        {{" EN", "De "}, nullptr},  // read as the file is read
        {{"e n"}, "\"e n\" is not a language code"},
        {{std::string(100, 'a')}, "\"aaaaaaaaaaaaaaaaaaaaaaaa\u2026\" is not a language code"},
        {{"\xff\"\n"}, "\"\xef\xbf\xbd\\\"\\n\" is not a language code"},
    };
    for (const auto& [languages, error] : cases) {
        s.languages = languages;
        auto checked = check_page_settings(s);
        if (!error) {
            EXPECT_TRUE(checked.has_value()) << checked.error().message;
        } else {
            ASSERT_FALSE(checked.has_value()) << error;
            EXPECT_EQ(checked.error().message, error);
        }
    }
}
